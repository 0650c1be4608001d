// The service shell: command line, the service manager's dialogue and the terminal forms.
#include "LibService/WinService.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <thread>

#include "LibService/EventLog.h"
#include "LibService/LoggerSettings.h"
#include "LibService/ServiceAPIConnection.h"
#include "LibService/ServiceLogger.h"
#include "LibService/ServiceDlg.h"
#include "LibService/ThreadSet.h"
#include "Win/Ascii.h"
#include "Win/ErrorCodes.h"
#include "Win/Registry.h"

namespace svc {

namespace {

CWinService* g_app = nullptr;

// How long a "remove" gives the running service to stop before the unit goes anyway.
constexpr DWORD kRemoveStopTimeout = 30000;

std::string HexCode(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

}  // namespace

// --- command line ------------------------------------------------------------------------------

void CWinService::CServiceCommandLineInfo::ParseParam(const CString& param, bool flag, bool) {
  // A service takes no file names: a word without its "-" ("debug" for "-debug") is a switch
  // mistyped, and taking it for nothing would show the display of an installed service instead.
  if (!flag) {
    m_nShellCommand = FileNothing;
    if (m_strBadParam.IsEmpty()) m_strBadParam = param;
    return;
  }
  CString word = param;
  word.MakeLower();
  if (word == u"install") {
    m_bRunAsService = false;
    m_nShellCommand = AppRegister;
  } else if (word == u"remove") {
    m_bRunAsService = false;
    m_nShellCommand = AppUnregister;
  } else if (word == u"debug") {
    m_bRunAsService = false;
    m_bDebug = true;
  } else if (word == u"help" || word == u"-help" || word == u"h" || word == u"?") {
    // Also "--help", the form every other program of the system takes.
    m_bShowHelp = true;
  } else if (word == u"version" || word == u"-version") {
    m_bShowVersion = true;
  } else {
    // No platform switches remain here (no printing, no DDE), so any other switch is refused;
    // the first one is the one named.
    m_nShellCommand = FileNothing;
    if (m_strBadParam.IsEmpty()) m_strBadParam = param;
  }
}

void CWinService::CServiceCommandLineInfo::ParseCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool flag = arg[0] == '-' || arg[0] == '/';
    const bool refusedBefore = !m_strBadParam.IsEmpty();
    ParseParam(CString::FromUtf8(flag ? arg + 1 : arg), flag, i == argc - 1);
    // The refused switch is named as it was typed ("--bogus", not "-bogus"), so that the user
    // finds it on the line.
    if (!refusedBefore && !m_strBadParam.IsEmpty()) m_strBadParam = CString::FromUtf8(arg);
  }
}

// --- the application object --------------------------------------------------------------------

CWinService::CWinService(const CString& serviceName, const CString& displayName,
                         const std::vector<CString>& privileges)
    : m_strServiceName(serviceName), m_strDisplayName(displayName), m_privileges(privileges) {
  g_app = this;
}

CWinService::~CWinService() {
  if (g_app == this) g_app = nullptr;
}

CWinService* CWinService::GetApp() { return g_app; }

void CWinService::ServiceMainEntry(int argc, const char* const* argv) {
  if (g_app) g_app->ServiceMain(argc, argv);
}

DWORD CWinService::HandlerExEntry(DWORD control, DWORD eventType, void* eventData, void*) {
  return g_app ? g_app->HandlerEx(control, eventType, eventData) : ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CWinService::OnDeviceEvent(DWORD, void*) { return 0; }

SERVICE_STATUS CWinService::GetStatus() {
  CSingleLock lock(&m_statusLock, TRUE);
  return m_status;
}

void CWinService::ReportStatus(DWORD state, DWORD controls, DWORD exitCode, DWORD checkPoint,
                               DWORD waitHint) {
  {
    CSingleLock lock(&m_statusLock, TRUE);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = state;
    m_status.dwControlsAccepted = controls;
    m_status.dwWin32ExitCode = exitCode;
    m_status.dwCheckPoint = checkPoint;
    m_status.dwWaitHint = waitHint;
  }
  switch (state) {
    case SERVICE_START_PENDING:
      kv::NotifyServiceManager("STATUS=Starting");
      break;
    case SERVICE_RUNNING:
      kv::NotifyServiceManager("READY=1\nSTATUS=Running");
      break;
    case SERVICE_STOP_PENDING:
      kv::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
      break;
    default:
      break;
  }
}

void CWinService::ReportStopped(DWORD exitCode, const CStatus& status) {
  ReportStatus(SERVICE_STOPPED, 0, exitCode, 0, 0);
  const CString endReason = GetEndReason();
  if (status.Failed()) {
    // systemd shows this line in the unit's status; the exit code (1) only says "failed". The
    // whole message, so that it names the file or setting it is about.
    std::string text = CEventLog::Describe(status.GetError()).ToUtf8();
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    kv::NotifyServiceManager("STATUS=Failed: " + HexCode(exitCode) + " " + text);
  } else if (!endReason.IsEmpty()) {
    kv::NotifyServiceManager("STATUS=Stopped: ended by itself: " + endReason.ToUtf8());
  } else {
    kv::NotifyServiceManager("STATUS=Stopped");
  }
}

void TraceFrameworkMessage(const CTraceLoggable* source, DWORD messageId) {
  CServiceLogger::Get().Trace(source, messageId);
}

void TraceFrameworkMessage(const CTraceLoggable* source, DWORD messageId, const CString& text) {
  CServiceLogger::Get().Trace(source, messageId, text);
}

CStatus CWinService::InitialiseLogger() {
  return CServiceLogger::Get().Initialise(m_strServiceName, m_strDisplayName);
}

// --- the service run -----------------------------------------------------------------------------

CStatus CWinService::RunService(bool asService) {
  std::setlocale(LC_ALL, "");
  // Registering the event source would make the store; a service without its settings has
  // nothing to run with, and systemd restarts it once the registry is there.
  if (!kv::RegistryExists()) {
    std::string text = kv::RegistryMissingText();
    text[0] = kv::AsciiUpperChar(text[0]);
    return SVC_OS_ERROR_AT(ERROR_FILE_NOT_FOUND, CString::FromUtf8(text));
  }
  CStatus status = CEventLog::Register(m_strDisplayName);
  if (status.Failed()) return status;
  status = InitialiseLogger();
  if (status.Failed()) return status;
  if (asService) {
    const char* argv[] = {nullptr};
    ServiceMainEntry(0, argv);
    return CStatus();
  }
  status = Start();
  return status;
}

void CWinService::ServiceMain(int, const char* const*) {
  // The stop control: SIGTERM from systemd (or SIGINT), taken by a thread of its own. SIGHUP
  // would ask a daemon to read its settings again; this one reads them when it starts, so it
  // goes on and says so.
  kv::CStopSignalThread signals;
  signals.Start([this](int sig) {
    if (sig == SIGHUP) {
      CEventLog::LogMessage(nullptr, MSG_SERVICE_HANGUP_IGNORED, m_strDisplayName);
      return;
    }
    HandlerExEntry(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  });

  DWORD checkPoint;
  {
    CSingleLock lock(&m_statusLock, TRUE);
    checkPoint = m_dwCheckPoint++;
  }
  ReportStatus(SERVICE_START_PENDING, 0, 0, checkPoint, 3000);
  // Running tells clients they may connect: the API socket must already be there.
  OpenApi();
  // Running is reported before the body starts, as the service control manager was told.
  ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0);
  CStatus status = Start();
  DWORD exitCode;
  if (status.Failed()) {
    exitCode = status.GetReportCode();
  } else {
    exitCode = WaitForExit(INFINITE);
    status = GetExitStatus();
  }
  signals.End();
  ReportStopped(exitCode, status);
  m_processExitCode = status.GetExitCode();
}

DWORD CWinService::HandlerEx(DWORD control, DWORD eventType, void* eventData) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      DWORD checkPoint;
      {
        CSingleLock lock(&m_statusLock, TRUE);
        checkPoint = m_dwCheckPoint++;
      }
      ReportStatus(SERVICE_STOP_PENDING, 0, 0, checkPoint, 0);
      Stop();
      return 0;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      CSingleLock lock(&m_statusLock, TRUE);
      DWORD state = m_status.dwCurrentState;
      m_status.dwControlsAccepted =
          state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
      m_status.dwWin32ExitCode = 0;
      m_status.dwCheckPoint =
          state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : m_dwCheckPoint++;
      return 0;
    }
    case SERVICE_CONTROL_DEVICEEVENT:
      return OnDeviceEvent(eventType, eventData);
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// --- install, remove and the terminal ------------------------------------------------------------

CStatus CWinService::Install() {
  const std::string path = kv::CurrentProgramPath();
  if (path.empty()) return SVC_OS_ERROR_AT(ERROR_FILE_NOT_FOUND, u"This program's own path (/proc/self/exe) cannot be read");
  kv::ServiceUnit unit =
      kv::StandardServiceUnit(m_strServiceName.ToUtf8(), m_strDisplayName.ToUtf8(), {path});
  unit.needs.push_back(kv::kArchiveHostUnit);
  // The unit lets it hold the capabilities of the privileges it enables on its threads, and no
  // other.
  for (const CString& privilege : m_privileges) {
    const std::string capability = CapabilityNameOf(privilege);
    if (!capability.empty() &&
        std::find(unit.capabilities.begin(), unit.capabilities.end(), capability) == unit.capabilities.end())
      unit.capabilities.push_back(capability);
  }
  // The log folder as the service will find it: its own setting, else the system's. A registry
  // that is not there is not made by reading it (the install says it is missing).
  const bool registryThere = kv::RegistryExists();
  unit.writable.push_back(
      (registryThere ? ReadLoggerSettings(m_strDisplayName).directory : DefaultLogDirectory()).ToUtf8());
  for (const std::string& folder : GetUnitFolders()) unit.writable.push_back(folder);
  kv::ServiceInstallReport report;
  const DWORD err = kv::InstallServiceUnit(unit, &report);
  if (err == ERROR_INVALID_NAME)
    return SVC_OS_ERROR_AT(err, u"The service name " + m_strServiceName + u" cannot name a systemd unit");
  if (report.unitFolderMissing)
    return SVC_MESSAGE_ERROR(MSG_UNIT_FOLDER_MISSING, CString::FromUtf8(report.failedPath));
  if (err != ERROR_SUCCESS) {
    const std::string what = report.failedPath == report.unitPath
                                 ? "Cannot write the unit " + report.failedPath
                                 : "Cannot make " + report.failedPath + " for the unit " + report.unitPath;
    return SVC_OS_ERROR_AT(err, CString::FromUtf8(what));
  }
  std::string said;
  const kv::ServiceReload reload = kv::ReloadServiceManager(&said);
  const std::string text = kv::ServiceInstalledText(unit, report, reload, said);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return CStatus();
}

CStatus CWinService::Remove() {
  pid_t stopped = 0;
  std::string failed;
  const DWORD err = kv::RemoveServiceUnit(m_strServiceName, kRemoveStopTimeout, &stopped, &failed);
  if (err == kv::ERROR_SERVICE_DOES_NOT_EXIST)
    return SVC_MESSAGE_ERROR(MSG_SERVICE_NOT_INSTALLED, m_strServiceName, CString::FromUtf8(failed));
  if (err == ERROR_INVALID_NAME)
    return SVC_OS_ERROR_AT(err, u"The service name " + m_strServiceName + u" cannot name a systemd unit");
  if (err != ERROR_SUCCESS) return SVC_OS_ERROR_AT(err, CString::FromUtf8("Cannot delete " + failed));
  std::string said;
  const kv::ServiceReload reload = kv::ReloadServiceManager(&said);
  const std::string text = kv::ServiceRemovedText(m_strServiceName.ToUtf8(), stopped, reload, said);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return CStatus();
}

int CWinService::RunDisplay(bool debug) {
  // The display closes on "q", Ctrl-C, the end of a terminal or pipe it reads, SIGTERM, SIGINT
  // or SIGHUP (its terminal went), and in debug mode when the service ends by itself.
  CEvent close(FALSE, TRUE);
  kv::CStopSignalThread signals;
  signals.Start([&close](int) { close.SetEvent(); });
  std::thread watcher;
  std::atomic<bool> ended{false};
  if (debug) {
    watcher = std::thread([this, &close, &ended] {
      WaitForExit(INFINITE);
      ended = true;
      close.SetEvent();
    });
  }
  CServiceDlg dlg(m_strServiceName);
  dlg.SetStopEvent(close);
  dlg.SetInProcess(debug);
  dlg.DoModal();
  signals.End();
  if (!debug) return 0;
  // A service that ended by itself was not asked to stop, and its log must not say it was.
  if (!ended) Stop();
  watcher.join();
  WaitForExit(INFINITE);
  return GetExitStatus().GetExitCode();
}

// --- the program's life --------------------------------------------------------------------------

int CWinService::InitInstance(int argc, const char* const* argv) {
  // Before any thread exists, so every thread inherits the mask and only the signal thread
  // takes SIGTERM, SIGINT and SIGHUP.
  kv::BlockStopSignals();

  // systemd gives a service its notification socket; a terminal start has none.
  CServiceCommandLineInfo info(kv::RunningUnderServiceManager());
  info.ParseCommandLine(argc, argv);
  // A person at a terminal reads what went wrong there, whether or not syslog takes it too.
  if (!info.m_bRunAsService) CEventLog::SetTerminal(true);
  // An argument not understood runs nothing: neither the service (also under systemd) nor the
  // debug run of a "-debug" beside it.
  if (info.m_nShellCommand == CServiceCommandLineInfo::FileNothing) {
    CInvalidParameterDlg dlg;
    dlg.m_parameter = info.m_strBadParam;
    return dlg.DoModal();
  }
  // Help and the version are all that such a run does, beside whatever other switch is given.
  if (info.m_bShowHelp || info.m_bShowVersion) {
    std::string program = argc > 0 && argv[0] ? argv[0] : "";
    program = program.substr(program.rfind('/') + 1);
    if (program.empty()) program = m_strServiceName.ToUtf8();
    const std::string text = info.m_bShowHelp ? ServiceHelpText(program, m_strServiceName, m_strDisplayName)
                                              : ServiceVersionText(program);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  CStatus status;
  int exitCode = 0;
  if (info.m_bDebug) status = RunService(false);

  if (info.m_bRunAsService) {
    status = RunService(true);
    // Failed before the service ran (no registry, no catalogue): systemd's status line says why.
    if (status.Failed()) ReportStopped(status.GetReportCode(), status);
    exitCode = m_processExitCode;
  } else {
    switch (info.m_nShellCommand) {
      case CServiceCommandLineInfo::FileNew:
        if (info.m_bDebug && status.Failed()) break;
        exitCode = RunDisplay(info.m_bDebug);
        break;
      case CServiceCommandLineInfo::AppRegister:
        status = Install();
        break;
      case CServiceCommandLineInfo::AppUnregister:
        status = Remove();
        break;
      default: {
        CInvalidParameterDlg dlg;
        dlg.m_parameter = info.m_strBadParam;
        return dlg.DoModal();
      }
    }
  }
  if (status.Failed()) {
    CEventLog::LogFailure(status);
    return 1;
  }
  return exitCode;
}

}  // namespace svc
