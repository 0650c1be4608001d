#include "LibService/ArchiveServiceWait.h"

#include <algorithm>

#include "LibService/EventLog.h"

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

CStatus WhenArchiveServiceAnswers(const std::function<CStatus()>& call, HANDLE stopEvent, bool& stopped) {
  stopped = false;
  DWORD delay = 0;
  for (;;) {
    CStatus status = call();
    if (!IsArchiveServiceAway(status)) return status;
    if (delay == 0) CEventLog::LogStatus(status);
    delay = delay == 0 ? 100 : std::min<DWORD>(delay * 2, 20'000);
    if (WaitForSingleObject(stopEvent, delay) != WAIT_TIMEOUT) {
      stopped = true;
      return status;
    }
  }
}

}  // namespace svc
