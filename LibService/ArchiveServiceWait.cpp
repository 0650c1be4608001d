/*
 * Repeats a call while it fails with one of a fixed set of pipe and connection errors. The outcome
 * of each attempt goes through one process-wide flag, and only a change of that flag writes an
 * event log line, so concurrent tasks share one notice.
 */
#include "LibService/ArchiveServiceWait.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "LibService/EventLog.h"
#include "Win/Pipe.h"

namespace svc {

bool IsArchiveServiceAway(HRESULT hr) {
  for (DWORD code : {DWORD(ERROR_NOT_READY), DWORD(ERROR_BROKEN_PIPE), DWORD(ERROR_PIPE_BUSY), DWORD(ERROR_NO_DATA),
                     DWORD(ERROR_PIPE_NOT_CONNECTED), DWORD(ERROR_CONNECTION_REFUSED)})
    if (hr == HRESULT_FROM_WIN32(code)) return true;
  return false;
}

bool IsArchiveServiceAway(const CStatus& status) {
  const CError* error = status.GetError();
  return error && IsArchiveServiceAway(error->GetHRESULT());
}

namespace {

// Whether the wait was told and its end not yet; the lock keeps the two lines in the order of the
// calls that caused them.
std::mutex g_awayLock;
std::atomic<bool> g_away{false};

}  // namespace

std::string ArchiveServiceSocket() { return kv::PipeSocketPath(u"\\\\.\\pipe\\Korvane.KVService"); }

bool WaitingForArchiveService(const CStatus& status) {
  if (!IsArchiveServiceAway(status)) return false;
  std::lock_guard<std::mutex> lock(g_awayLock);
  if (!g_away.exchange(true)) CEventLog::LogMessage(nullptr, MSG_ARCHIVE_SERVICE_AWAITED, ArchiveServiceSocket());
  return true;
}

void ArchiveServiceReached() {
  // Skips the lock when no wait was told; the exchange below decides again, since another thread
  // may have cleared the flag meanwhile.
  if (!g_away.load()) return;
  std::lock_guard<std::mutex> lock(g_awayLock);
  if (g_away.exchange(false)) CEventLog::LogMessage(nullptr, MSG_ARCHIVE_SERVICE_REACHED, ArchiveServiceSocket());
}

CStatus WhenArchiveServiceAnswers(const std::function<CStatus()>& call, HANDLE stopEvent, bool& stopped) {
  stopped = false;
  DWORD delay = 0;
  for (;;) {
    CStatus status = call();
    // Success and any unrelated failure both count as an answer and return at once.
    if (!WaitingForArchiveService(status)) {
      ArchiveServiceReached();
      return status;
    }
    // Delays run 100, 200, 400 up to 12800 ms, then 25600 is capped to 20000.
    delay = delay == 0 ? 100 : std::min<DWORD>(delay * 2, 20'000);
    // A failed wait also ends the loop, not only a signalled event.
    if (WaitForSingleObject(stopEvent, delay) != WAIT_TIMEOUT) {
      stopped = true;
      return status;
    }
  }
}

}  // namespace svc
