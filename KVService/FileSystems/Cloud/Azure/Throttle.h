// How many asynchronous transfers and requests of one container are in flight, and the waits
// that let a caller hold back until fewer are.
//
// The blob file system and the change-feed service hand the storage service work faster than it
// can take it; before starting more they wait here. A count is raised when a transfer or request
// starts and lowered when it completes (or fails to start), and each lowering sets an auto-reset
// event. A waiter tests the count again on every wake-up, so a wake-up that finds the count still
// too high costs one more wait and nothing else.
#pragma once

#include <cstdint>

#include "Win/Sync.h"

namespace blobgate {

class CInFlightCount {
 public:
  CInFlightCount() = default;
  CInFlightCount(const CInFlightCount&) = delete;
  CInFlightCount& operator=(const CInFlightCount&) = delete;

  // At the start of a transfer or request.
  void Raise() { InterlockedIncrement(&m_count); }
  // At its completion, or when it could not be started after Raise: wakes one waiter.
  void Lower();
  LONG Count() const { return __atomic_load_n(&m_count, __ATOMIC_SEQ_CST); }
  // Threads in WaitBelow that found the count too high and are waiting (or about to).
  LONG Waiting() const { return __atomic_load_n(&m_waiting, __ATOMIC_SEQ_CST); }

  // Returns once fewer than `limit` are in flight; no time limit. A limit of 0 could never be
  // met, so it waits as for 1: until nothing is in flight.
  void WaitBelow(std::uint64_t limit);

 private:
  volatile LONG m_count = 0;
  volatile LONG m_waiting = 0;
  CEvent m_event;  // auto-reset: one wake-up per completion
};

// Raises a count for an operation about to start and, unless Started() hands it to the
// operation's completion, lowers it again on leaving the scope: a start that fails, by an error
// or an exception, must not leave a count behind, or every later throttle wait would hang on it.
class CInFlightStart {
 public:
  explicit CInFlightStart(CInFlightCount& count) : m_count(&count) { count.Raise(); }
  CInFlightStart(const CInFlightStart&) = delete;
  CInFlightStart& operator=(const CInFlightStart&) = delete;
  ~CInFlightStart() {
    if (m_count) m_count->Lower();
  }
  // The operation is under way; its completion lowers the count.
  void Started() { m_count = nullptr; }

 private:
  CInFlightCount* m_count;
};

// The three counts every container keeps.
struct CTransferCounts {
  CInFlightCount uploads;
  CInFlightCount downloads;
  CInFlightCount operations;  // listing pages, deletions, copies

  void ThrottleUploads(std::uint64_t limit) { uploads.WaitBelow(limit); }
  void ThrottleDownloads(std::uint64_t limit) { downloads.WaitBelow(limit); }
  void ThrottleOperations(std::uint64_t limit) { operations.WaitBelow(limit); }
  // Bytes in flight are not bounded: the callers' rate callbacks pace them.
  void ThrottleUploadBytes(std::uint64_t) {}
  void ThrottleDownloadBytes(std::uint64_t) {}
};

}  // namespace blobgate
