// What the service control manager does for a Windows service, done with systemd:
//
// - install / remove: a unit file "<service name>.service" in the unit folder
//   ($KORVANE_UNIT_DIR, default /etc/systemd/system) and its link in
//   "multi-user.target.wants/" (automatic start). The unit is Type=notify, runs the program by
//   its full path (quoted) as root, and is described by the service's display name.
// - the status dialogue: the sd_notify protocol. READY=1 stands for "running", STOPPING=1 for
//   "stop pending", STATUS= carries a line of text and the final error code. A process runs as a
//   service when the manager gave it a notification socket (NOTIFY_SOCKET is set).
// - the stop control: SIGTERM (and SIGINT from a terminal). Signals are taken by a thread that
//   waits for them with sigwait on a blocked set, so the stop runs as ordinary code on an
//   ordinary thread, never inside a signal handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "Win/WinTypes.h"

namespace kv {

// The unit folder: $KORVANE_UNIT_DIR, else /etc/systemd/system.
KVWIN_API std::string ServiceUnitDirectory();

// The text of the unit file for a program (exposed so tests can compare it with a table).
KVWIN_API std::string ServiceUnitText(LPCWSTR displayName, const std::string& programPath);

// Writes the unit file and its wants link (replacing those of an earlier install). Win32 code:
// ERROR_INVALID_NAME for a service name that cannot be a unit name, else the file error.
KVWIN_API DWORD InstallServiceUnit(LPCWSTR serviceName, LPCWSTR displayName,
                                   const std::string& programPath);

// Stops the running service, if any, and deletes its unit whether or not it stopped. The running
// service is the process that serves the pipe "\\.\pipe\Korvane.<service name>": it gets SIGTERM,
// and then it is given up to `stopTimeout` ms, looked at every 1000 ms (sooner when it ends).
// Neither a service that is not running nor one that does not stop is an error; a unit that is
// not installed is ERROR_SERVICE_DOES_NOT_EXIST.
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
KVWIN_API DWORD RemoveServiceUnit(LPCWSTR serviceName, DWORD stopTimeout = 30000,
                                  pid_t* stoppedPid = nullptr);

// The full path of this program (/proc/self/exe).
KVWIN_API std::string CurrentProgramPath();

// True when a service manager waits for this process's notifications (NOTIFY_SOCKET is set).
KVWIN_API bool RunningUnderServiceManager();

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...\nERRNO=..." ...); nothing when
// no manager listens. Returns what sd_notify returns (> 0 sent, 0 no manager, < 0 -errno).
KVWIN_API int NotifyServiceManager(const std::string& state);

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread it starts afterwards
// inherits the mask and the signals wait for CStopSignalThread. Call it in main before any thread
// is started (the static constructors of this library start none).
KVWIN_API void BlockStopSignals();

// The thread that turns SIGTERM and SIGINT into a call of `onStop` (with the signal number).
// The signals must be blocked (BlockStopSignals) in every thread of the process, else the kernel
// may hand them to a thread that is not waiting for them. Every signal calls onStop again; a
// stop is expected to be harmless when repeated.
class KVWIN_API CStopSignalThread {
 public:
  CStopSignalThread() = default;
  ~CStopSignalThread();
  CStopSignalThread(const CStopSignalThread&) = delete;
  CStopSignalThread& operator=(const CStopSignalThread&) = delete;

  // Blocks the signals in the calling thread too (harmless when already done) and starts the
  // thread; a second Start without End does nothing.
  void Start(std::function<void(int)> onStop);
  // Ends the thread (a signal already taken has run its onStop). Called by the destructor.
  void End();

 private:
  std::thread m_thread;
  std::function<void(int)> m_onStop;
  std::atomic<bool> m_ending{false};
};

}  // namespace kv
