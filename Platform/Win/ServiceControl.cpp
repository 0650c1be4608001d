// Service registration, status reports and the stop control over systemd (see ServiceControl.h).
#include "Win/ServiceControl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Win/ErrorCodes.h"
#include "Win/Pipe.h"
#include "Win/Utf.h"

namespace kv {

namespace {

DWORD FileError(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_CANTWRITE;
  }
}

// A unit name may hold letters, digits and ":-_.\"; the service names of this system are plain
// words, and anything else is refused rather than escaped.
bool ValidUnitName(const std::u16string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char16_t c : name) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              c == u'-' || c == u'_' || c == u'.' || c == u':';
    if (!ok) return false;
  }
  return true;
}

// The program path of ExecStart, quoted: systemd reads C-style escapes inside double quotes and
// "%" specifiers everywhere, so both are escaped. "$" variables are expanded only in the
// arguments, never in the program path, so a "$" stays as it is.
std::string QuoteForUnit(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Values other than command lines take "%" specifiers only; a line break would end the value.
std::string UnitValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string WantsDirectory() { return ServiceUnitDirectory() + "/multi-user.target.wants"; }

}  // namespace

std::string ServiceUnitDirectory() {
  const char* dir = std::getenv("KORVANE_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string CurrentProgramPath() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(size_t(n));
  return path;
}

std::string ServiceUnitText(LPCWSTR displayName, const std::string& programPath) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + UnitValue(Utf16ToUtf8(displayName ? displayName : u"")) + "\n";
  text += "\n[Service]\n";
  // The program tells the manager itself when it runs (READY=1) and when it stops (STOPPING=1).
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteForUnit(programPath) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

DWORD InstallServiceUnit(LPCWSTR serviceName, LPCWSTR displayName,
                         const std::string& programPath) {
  std::u16string name = serviceName ? serviceName : u"";
  if (!ValidUnitName(name)) return ERROR_INVALID_NAME;
  std::string unitName = Utf16ToUtf8(name) + ".service";
  std::string dir = ServiceUnitDirectory();
  std::string unit = dir + "/" + unitName;
  // Written beside and renamed, so a reader never sees half a unit.
  std::string tmp = unit + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return FileError(errno);
    out << ServiceUnitText(displayName, programPath);
    out.close();
    if (!out) {
      int e = errno;
      unlink(tmp.c_str());
      return FileError(e);
    }
  }
  chmod(tmp.c_str(), 0644);
  if (rename(tmp.c_str(), unit.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return FileError(e);
  }
  std::string wants = WantsDirectory();
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return FileError(errno);
  std::string link = wants + "/" + unitName;
  unlink(link.c_str());
  if (symlink(unit.c_str(), link.c_str()) != 0) return FileError(errno);
  return ERROR_SUCCESS;
}

DWORD RemoveServiceUnit(LPCWSTR serviceName, DWORD stopTimeout, pid_t* stoppedPid) {
  std::u16string name = serviceName ? serviceName : u"";
  if (!ValidUnitName(name)) return ERROR_INVALID_NAME;
  if (stoppedPid) *stoppedPid = 0;
  std::string unitName = Utf16ToUtf8(name) + ".service";
  std::string unit = ServiceUnitDirectory() + "/" + unitName;
  struct stat st;
  if (lstat(unit.c_str(), &st) != 0) return ERROR_SERVICE_DOES_NOT_EXIST;

  // The running service is whoever serves its API pipe; the kernel names that process.
  CPipe pipe;
  PipePeer peer;
  std::u16string pipeName = u"\\\\.\\pipe\\Korvane." + name;
  if (pipe.Connect(pipeName.c_str(), 1000) == ERROR_SUCCESS &&
      pipe.GetPeer(&peer) == ERROR_SUCCESS && peer.pid > 0) {
    pipe.Close();
    // A process descriptor tells when the process has ended, even when it is not our child,
    // and cannot be fooled by a reused pid.
    int pidfd = int(syscall(SYS_pidfd_open, peer.pid, 0));
    if (kill(peer.pid, SIGTERM) == 0) {
      if (stoppedPid) *stoppedPid = peer.pid;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopTimeout);
      while (std::chrono::steady_clock::now() < end) {
        if (pidfd >= 0) {
          pollfd pf = {pidfd, POLLIN, 0};
          if (poll(&pf, 1, 1000) > 0) break;
        } else {
          usleep(1000 * 1000);
          if (kill(peer.pid, 0) != 0) break;
        }
      }
    }
    if (pidfd >= 0) close(pidfd);
  }

  // Deleted whether or not the service stopped, as the service control manager deletes it.
  unlink((WantsDirectory() + "/" + unitName).c_str());
  if (unlink(unit.c_str()) != 0 && errno != ENOENT) return FileError(errno);
  return ERROR_SUCCESS;
}

bool RunningUnderServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && *s;
}

int NotifyServiceManager(const std::string& state) { return sd_notify(0, state.c_str()); }

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CStopSignalThread::~CStopSignalThread() { End(); }

void CStopSignalThread::Start(std::function<void(int)> onStop) {
  if (m_thread.joinable()) return;
  BlockStopSignals();
  m_onStop = std::move(onStop);
  m_ending = false;
  m_thread = std::thread([this] {
    sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (m_ending.load()) return;
      if (m_onStop) m_onStop(sig);
    }
  });
}

void CStopSignalThread::End() {
  if (!m_thread.joinable()) return;
  m_ending = true;
  // Directed at this thread, which waits for exactly this signal.
  pthread_kill(m_thread.native_handle(), SIGTERM);
  m_thread.join();
}

}  // namespace kv
