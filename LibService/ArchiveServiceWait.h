// Calls a companion service makes to the archive service while that service may be away for a
// moment: restarting, its socket not there yet, the connection broken. An init system starts the
// services together and restarts the archive service on its own, so a companion service that
// meets it away waits for it instead of ending.
#pragma once
#include <functional>

#include "LibService/Status.h"
#include "Win/Sync.h"

namespace svc {

// Whether a call failed because the archive service is away rather than because it answered no.
bool IsArchiveServiceAway(HRESULT hr);
bool IsArchiveServiceAway(const CStatus& status);

// Runs `call` again, after a back-off that doubles from 100 ms to 20 s, for as long as it fails
// because the archive service is away; the first such failure is logged. `stopped` is set when
// the stop event ended a wait: the result is then the last failure.
CStatus WhenArchiveServiceAnswers(const std::function<CStatus()>& call, HANDLE stopEvent, bool& stopped);

}  // namespace svc
