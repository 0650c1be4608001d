// What the service control manager does for a Windows service, done with systemd:
//
// - install / remove: a unit file "<service name>.service" in the unit folder
//   ($KORVANE_UNIT_DIR, default /etc/systemd/system) and its link in
//   "multi-user.target.wants/" (automatic start). The unit is Type=notify, runs the program by
//   its full path (quoted) as root with the KORVANE_* environment it was installed with, is
//   restarted when it fails, and may write only the folders the system keeps its state, sockets
//   and logs in (the rest of the file system is read-only to it). systemd is told to read its
//   units again when it runs and reads that folder.
// - the status dialogue: the sd_notify protocol. READY=1 stands for "running", STOPPING=1 for
//   "stop pending", STATUS= carries a line of text and the final error code. A process runs as a
//   service when the manager gave it a notification socket (NOTIFY_SOCKET is set).
// - the stop control: SIGTERM (and SIGINT from a terminal). Signals are taken by a thread that
//   waits for them with sigwait on a blocked set, so the stop runs as ordinary code on an
//   ordinary thread, never inside a signal handler. SIGHUP is taken by the same thread, so that
//   it never ends a service by its default action; what it means is the caller's choice.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Win/WinTypes.h"

namespace kv {

// The unit folder: $KORVANE_UNIT_DIR, else /etc/systemd/system.
KVWIN_API std::string ServiceUnitDirectory();
// The unit file of a service: "<unit folder>/<name>.service".
KVWIN_API std::string ServiceUnitPath(const std::string& name);

// The unit of the archive host (kvhost serve), which every service of the system needs.
inline constexpr char kArchiveHostUnit[] = "KVService.service";

// A unit as this system writes it for one of its services.
struct ServiceUnit {
  std::string name;                  // the service name; the unit is "<name>.service"
  std::string description;           // one line
  std::vector<std::string> command;  // the program by its full path, then its arguments
  // Units this one needs running first (Requires= and After=).
  std::vector<std::string> needs;
  // Folders the service writes; everything else of the file system is read-only to it.
  std::vector<std::string> writable;
  // The environment it runs with, as name and value.
  std::vector<std::pair<std::string, std::string>> environment;
  // The capabilities it may hold ("CAP_DAC_READ_SEARCH"); none unless named. The service runs as
  // root, and its files are root's, so owning them is all it needs to read and write them.
  std::vector<std::string> capabilities;
};

// A unit with what every service of the system shares: the KORVANE_* variables of this process
// (those that name paths made absolute, KORVANE_UNIT_DIR left out, as it means nothing to a
// running service) and, as writable folders, the registry's folder, the key store and the
// socket folder.
KVWIN_API ServiceUnit StandardServiceUnit(const std::string& name, const std::string& description,
                                          std::vector<std::string> command);

// The text of the unit file (exposed so tests can read what a unit says). Writable folders in
// `absent` are named so that the service starts without them (and cannot write them until they
// are made).
KVWIN_API std::string ServiceUnitText(const ServiceUnit& unit, const std::vector<std::string>& absent = {});

// What install did, for the person who asked.
struct ServiceInstallReport {
  std::string unitPath;
  std::vector<std::string> madeFolders;  // writable folders that were missing and were made
  // Writable folders that were missing and could not be made: each with why.
  std::vector<std::pair<std::string, std::string>> absentFolders;
  std::string failedPath;  // on failure, the file that could not be written (the unit folder: it is not there)
  bool unitFolderMissing = false;  // the failure: the unit folder is not there, and nothing was made
};

// Writes the unit file and its wants link (replacing those of an earlier install), and makes the
// writable folders that systemd does not make itself (one that cannot be made is reported, not
// an error: the administrator may make it before the service starts). Win32 code:
// ERROR_INVALID_NAME for a service name that cannot be a unit name, else the file error
// (report->failedPath names the file).
KVWIN_API DWORD InstallServiceUnit(const ServiceUnit& unit, ServiceInstallReport* report = nullptr);

// Stops the running service, if any, and deletes its unit whether or not it stopped. The running
// service is the process that serves the pipe "\\.\pipe\Korvane.<service name>": it gets SIGTERM,
// and then it is given up to `stopTimeout` ms, looked at every 1000 ms (sooner when it ends).
// Neither a service that is not running nor one that does not stop is an error; a unit that is
// not installed is ERROR_SERVICE_DOES_NOT_EXIST. `failedPath`, when given, names the file that
// could not be deleted (or the unit that is not there).
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
KVWIN_API DWORD RemoveServiceUnit(LPCWSTR serviceName, DWORD stopTimeout = 30000,
                                  pid_t* stoppedPid = nullptr, std::string* failedPath = nullptr);

// Whether systemd was asked to read its units again after an install or a remove.
enum class ServiceReload {
  Reloaded,     // systemctl daemon-reload ran
  Failed,       // it ran and failed (what it said is kept)
  NoManager,    // systemd does not run on this machine
  OtherFolder,  // the unit folder is not one systemd reads
};
// Runs "systemctl daemon-reload" when systemd runs and reads the unit folder; `said` receives
// what systemctl wrote when it failed.
KVWIN_API ServiceReload ReloadServiceManager(std::string* said = nullptr);

// What a person is told after an install or a remove: where the unit is, whether systemd read
// it, and the commands that start (or stopped) the service. Lines end in "\n".
KVWIN_API std::string ServiceInstalledText(const ServiceUnit& unit, const ServiceInstallReport& report,
                                           ServiceReload reload, const std::string& said);
KVWIN_API std::string ServiceRemovedText(const std::string& name, pid_t stoppedPid, ServiceReload reload,
                                         const std::string& said);

// The full path of this program (/proc/self/exe).
KVWIN_API std::string CurrentProgramPath();

// True when a service manager waits for this process's notifications (NOTIFY_SOCKET is set).
KVWIN_API bool RunningUnderServiceManager();

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...\nERRNO=..." ...); nothing when
// no manager listens. Returns what sd_notify returns (> 0 sent, 0 no manager, < 0 -errno).
KVWIN_API int NotifyServiceManager(const std::string& state);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that every thread it starts
// afterwards inherits the mask and the signals wait for CStopSignalThread. Call it in main before any thread
// is started (the static constructors of this library start none).
KVWIN_API void BlockStopSignals();

// The thread that turns SIGTERM, SIGINT and SIGHUP into a call of `onStop` (with the signal
// number; a caller that is not stopped by SIGHUP looks at it).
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
