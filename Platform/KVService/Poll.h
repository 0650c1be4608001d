// Polls: one-shot delayed calls of CPollable::Poll on the poll engine's thread. A poll that wants
// to run again re-arms itself (AddPoll from inside Poll). The engine's clock is a seam: the
// steady clock in service, a manual clock in tests, which moves only when the test says so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class CSystem;
class CPollEngine;

class KVSERVICE_API CPollClock {
 public:
  virtual ~CPollClock();
  virtual ULONGLONG NowMilliseconds() = 0;
  // The engine asks to be woken when the time moves other than by itself passing (a manual
  // clock); the steady clock never calls it.
  void SetWaker(std::function<void()> waker);

 protected:
  void Wake();

 private:
  std::mutex m_mutex;
  std::function<void()> m_waker;
};

class KVSERVICE_API CSteadyPollClock : public CPollClock {
 public:
  ULONGLONG NowMilliseconds() override;
};

class KVSERVICE_API CManualPollClock : public CPollClock {
 public:
  explicit CManualPollClock(ULONGLONG start = 0) : m_now(start) {}
  ULONGLONG NowMilliseconds() override { return m_now.load(); }
  void Advance(ULONGLONG milliseconds) {
    m_now.fetch_add(milliseconds);
    Wake();
  }

 private:
  std::atomic<ULONGLONG> m_now;
};

class KVSERVICE_API CPollable {
 public:
  explicit CPollable(CPollEngine* engine = nullptr) : m_pEngine(engine) {}
  explicit CPollable(CSystem* system);
  virtual ~CPollable();

  // Called on the poll thread when a poll of this object is due. stop is set when the engine
  // shuts down; a long poll looks at it. A failure is reported to the event log.
  virtual CStatus Poll(const std::atomic<bool>* stop);

  // Arms one poll of this object after delay milliseconds.
  CStatus AddPoll(DWORD delayMilliseconds, const CString& name);
  // Ends this object's polls: pending ones are dropped, and a poll running on another thread is
  // waited for. Destructors of derived classes call it first, before their members go.
  void PreDestruct();

  void SetPollEngine(CPollEngine* engine) { m_pEngine = engine; }
  CPollEngine* GetPollEngine() const { return m_pEngine; }

 private:
  CPollEngine* m_pEngine;
};

class KVSERVICE_API CPollEngine {
 public:
  // clock: null = the steady clock. The engine does not own a clock it is given.
  explicit CPollEngine(CPollClock* clock = nullptr);
  ~CPollEngine();
  CPollEngine(const CPollEngine&) = delete;
  CPollEngine& operator=(const CPollEngine&) = delete;

  // Arms one poll of pollable after delay milliseconds of the engine's clock. flag: reserved
  // (false at every caller).
  CStatus AddPoll(CPollable* pollable, DWORD delayMilliseconds, const CString& name, bool flag);
  // Drops the pending polls of pollable and waits for its running poll unless that poll is the
  // caller itself.
  void Remove(CPollable* pollable);
  std::size_t CountPending() const;
  std::size_t CountPending(const CString& name) const;
  // Polls started so far.
  ULONGLONG GetPollsRun() const { return m_pollsRun.load(); }
  // Stops the thread (pending polls are dropped); the destructor does it too.
  void Shutdown();

 private:
  struct Entry {
    CPollable* pollable;
    CString name;
  };
  void Run();

  CPollClock* m_pClock;
  std::unique_ptr<CPollClock> m_ownClock;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::multimap<ULONGLONG, Entry> m_pending;  // by due time, then in the order armed
  CPollable* m_pRunning = nullptr;
  std::thread::id m_pollThread;
  std::atomic<bool> m_stop{false};
  std::atomic<ULONGLONG> m_pollsRun{0};
  bool m_wake = false;
  std::thread m_thread;
};
