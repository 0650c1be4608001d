// Calls a companion service makes to the archive service while that service may be away for a
// moment: restarting, its socket not there yet, the connection broken. An init system starts the
// services together and restarts the archive service on its own, so a companion service that
// meets it away waits for it instead of ending.
#pragma once
#include <functional>
#include <string>

#include "LibService/Status.h"
#include "Win/Sync.h"

namespace svc {

// Whether a call failed because the archive service is away rather than because it answered no.
bool IsArchiveServiceAway(HRESULT hr);
bool IsArchiveServiceAway(const CStatus& status);

// What a person reads while the archive service is away: one line that the service waits for
// kvhost serve at its socket, when a call first meets it away, and one line when it answers again.
// The state is the process's: its tasks wait for the same archive service, and a line per task
// or per retry, each with the raw error, would say no more. WaitingForArchiveService answers
// whether the status is a failure because the archive service is away, telling the wait when it
// is news; ArchiveServiceReached is called after a call that the archive service answered.
bool WaitingForArchiveService(const CStatus& status);
void ArchiveServiceReached();
// The socket the services reach the archive service at.
std::string ArchiveServiceSocket();

// Runs `call` again, after a back-off that doubles from 100 ms to 20 s, for as long as it fails
// because the archive service is away, telling the wait and its end as above. `stopped` is set
// when the stop event ended a wait: the result is then the last failure.
CStatus WhenArchiveServiceAnswers(const std::function<CStatus()>& call, HANDLE stopEvent, bool& stopped);

}  // namespace svc
