// The shell every service program is: it installs itself as a service, removes itself, runs
// under the service manager, or runs in a terminal for diagnosis.
//
// Here the service manager is systemd (Win/ServiceControl.h): "install" writes the unit,
// "remove" stops the running service and deletes the unit, a run under systemd (NOTIFY_SOCKET
// set) reports its states with sd_notify, and SIGTERM (or SIGINT) is the stop control, taken by a
// signal thread. Started from a terminal without a switch the program shows the activity display
// (CServiceDlg) of the installed service; with "debug" it runs the service in the same process
// while the display is open.
//
// Command line: switches start with "-" or "/" and are compared without regard to case:
//   install   write the unit        remove   stop and delete the unit
//   debug     run in this process   help      the switches (also --help, h, ?), exit code 0
//   version   the program's version (also --version), exit code 0
//   (anything else: the invalid-parameter notice, exit code 2, also beside help or version)
// install and remove say on standard output what they did and what to run next; any run that is
// not a service's tells its errors on standard error in words too (CEventLog::SetTerminal).
//
// The unit needs the archive host's (kvhost serve), carries the KORVANE_* environment of the
// install, and lets the service write only the registry's folder, the key store, the socket
// folder, its log folder and the folders GetUnitFolders adds.
//
// SIGHUP: a service run ignores it (and logs that it did), as it reads its settings only when it
// starts; the terminal forms take it as the end of their terminal and stop as for SIGTERM.
//
// Service states and what systemd is told:
//   start pending  STATUS=Starting          running   READY=1
//   stop pending   STOPPING=1               stopped   STATUS= with the result; on failure the
//                                                     error's code and text
// The process ends with exit code 0 when the service stopped without error, 1 when its start or
// its body failed (the error is in the event log and in the STATUS= line), 2 for a refused
// command line. "Was asked to stop" is logged only for a stop control (SIGTERM, SIGINT, the
// display closed): a body that ends by itself logs its error, or, when it ended with success,
// why it had nothing more to do (also in the STATUS= line). A run refuses a registry file that
// does not exist, as its first use would make an empty one.
#pragma once

#include <string>
#include <vector>

#include "LibService/Status.h"
#include "LibService/TraceLogger.h"
#include "Win/CString.h"
#include "Win/Pipe.h"
#include "Win/ServiceControl.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

namespace svc {

// Service states, controls and the status record, as the service control manager knows them.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// Traces one of the framework's messages (no inserts) for `source` through the process's service
// logger.
void TraceFrameworkMessage(const CTraceLoggable* source, DWORD messageId);
// The same with one text insert.
void TraceFrameworkMessage(const CTraceLoggable* source, DWORD messageId, const CString& text);

class CWinService : public CTraceLoggable {
 public:
  // What the command line asks for.
  class CServiceCommandLineInfo {
   public:
    enum Command { FileNew, FileNothing, AppRegister, AppUnregister };

    explicit CServiceCommandLineInfo(bool runAsService) : m_bRunAsService(runAsService) {}
    // One argument; `flag` says it was a switch (its prefix already taken off).
    void ParseParam(const CString& param, bool flag, bool last);
    // All of argv after the program name.
    void ParseCommandLine(int argc, const char* const* argv);

    Command m_nShellCommand = FileNew;
    bool m_bRunAsService;
    bool m_bDebug = false;
    bool m_bShowHelp = false;     // -help, --help, -h, -?
    bool m_bShowVersion = false;  // -version, --version
    CString m_strBadParam;  // the first argument not understood, a switch without its prefix
  };

  CWinService(const CString& serviceName, const CString& displayName,
              const std::vector<CString>& privileges);
  virtual ~CWinService();
  CWinService(const CWinService&) = delete;
  CWinService& operator=(const CWinService&) = delete;

  // The one application object of the process (nullptr when there is none).
  static CWinService* GetApp();

  // The program's whole life; main returns what this returns.
  int InitInstance(int argc, const char* const* argv);

  // Runs the service: under systemd (`asService`), or in this process for debug mode.
  CStatus RunService(bool asService);

  virtual CStatus Start() = 0;
  virtual void Stop() = 0;
  // Waits for every framework task to end; the exit code (0 when the service ended without
  // error, else the failing error's code or, for an error without one, its message id).
  virtual DWORD WaitForExit(DWORD milliseconds) = 0;
  virtual DWORD OnDeviceEvent(DWORD eventType, void* eventData);
  // The service run under the service manager (on the thread that runs the program).
  virtual void ServiceMain(int argc, const char* const* argv);
  // A control from the service manager; a Win32 code.
  virtual DWORD HandlerEx(DWORD control, DWORD eventType, void* eventData);
  // A client of the API socket; the connection runs as a task of its own.
  virtual CStatus NewConnection(kv::CPipe&& client) = 0;
  // Opens the API socket, so that a client that learns the service runs finds it there.
  virtual void OpenApi() {}
  // The service logger's start (trace catalogue, settings, crash handling); a program or a test
  // may put its own in place.
  virtual CStatus InitialiseLogger();
  // How the service ended: empty, or the error that ended it (valid after WaitForExit).
  virtual CStatus GetExitStatus() = 0;
  // Why a service that nobody asked to stop ended with success (valid after WaitForExit); empty
  // when a stop was asked or the service failed.
  virtual CString GetEndReason() { return CString(); }
  // Folders the service writes besides those every service writes; its unit lets it write them.
  virtual std::vector<std::string> GetUnitFolders() { return {}; }

  const CString& GetServiceName() const { return m_strServiceName; }
  const CString& GetDisplayName() const { return m_strDisplayName; }
  SERVICE_STATUS GetStatus();

  static void ServiceMainEntry(int argc, const char* const* argv);
  static DWORD HandlerExEntry(DWORD control, DWORD eventType, void* eventData, void* context);

 protected:
  // Reports a state to the service manager (and remembers it for interrogation).
  void ReportStatus(DWORD state, DWORD controls, DWORD exitCode, DWORD checkPoint,
                    DWORD waitHint);
  // The stopped state, with the STATUS= line that ends a run.
  void ReportStopped(DWORD exitCode, const CStatus& status);
  // install and remove.
  CStatus Install();
  CStatus Remove();
  // The activity display, with the service running in this process when `debug`; its exit code.
  int RunDisplay(bool debug);

  CString m_strServiceName;
  CString m_strDisplayName;
  std::vector<CString> m_privileges;
  SERVICE_STATUS m_status;
  CCriticalSection m_statusLock;
  DWORD m_dwCheckPoint = 1;
  int m_processExitCode = 0;
};

}  // namespace svc
