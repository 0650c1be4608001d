// Service registration, status reports and the stop control over systemd (see ServiceControl.h).
#include "Win/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Win/ErrorCodes.h"
#include "Win/Pipe.h"
#include "Win/Registry.h"
#include "Win/Utf.h"

extern char** environ;

namespace kv {

namespace {

DWORD FileError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_WRITE_FAULT;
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

// One word of a unit line, quoted: systemd reads C-style escapes inside double quotes and "%"
// specifiers everywhere, so both are escaped. In the arguments of a command line (`variables`)
// "$" would start a variable and is doubled; in the program path and in Environment= values it
// stays as it is.
std::string QuoteForUnit(const std::string& word, bool variables = false) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '$': out += variables ? "$$" : "$"; break;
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

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool Within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The variables whose values are paths: a relative one means the folder install ran in, which a
// service does not run in.
bool NamesAPath(const std::string& name) {
  static const char* const kPaths[] = {"KORVANE_REGISTRY", "KORVANE_KEYSTORE", "KORVANE_RUN_DIR",
                                       "KORVANE_LOG_DIR",  "KORVANE_HOST_DATA", "KORVANE_PLUGINS",
                                       "KORVANE_DOCSTORE", "KORVANE_SYSLOG_SOCKET"};
  for (const char* p : kPaths)
    if (name == p) return true;
  return false;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Where systemd makes a service's folders itself (and keeps them across reboots, or makes them
// again at each start under /run): the unit names them relative to these roots.
struct ManagedRoot {
  const char* root;
  const char* setting;
};
constexpr ManagedRoot kManagedRoots[] = {
    {"/var/lib", "StateDirectory"},
    {"/var/log", "LogsDirectory"},
    {"/var/cache", "CacheDirectory"},
    {"/run", "RuntimeDirectory"},
};

const ManagedRoot* ManagedRootOf(const std::string& folder) {
  // /run/user/<uid> belongs to a user's session, which systemd's service folders are not part of.
  if (Within(folder, "/run/user")) return nullptr;
  for (const ManagedRoot& m : kManagedRoots)
    if (folder.size() > std::strlen(m.root) + 1 && Within(folder, m.root)) return &m;
  return nullptr;
}

// The writable folders, absolute, without those inside another of them.
std::vector<std::string> WritableRoots(const std::vector<std::string>& writable) {
  std::vector<std::string> all;
  for (const std::string& w : writable)
    if (!w.empty()) all.push_back(Absolute(w));
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> roots;
  for (const std::string& f : all) {
    bool inside = false;
    for (const std::string& r : roots) inside = inside || Within(f, r);
    if (!inside) roots.push_back(f);
  }
  return roots;
}

// Every absolute path the service uses: its program, path arguments, environment and folders.
std::vector<std::string> PathsOf(const ServiceUnit& unit) {
  std::vector<std::string> paths;
  for (const std::string& c : unit.command)
    if (!c.empty() && c[0] == '/') paths.push_back(c);
  for (const auto& [name, value] : unit.environment)
    if (!value.empty() && value[0] == '/') paths.push_back(value);
  for (const std::string& w : WritableRoots(unit.writable)) paths.push_back(w);
  return paths;
}

bool AnyWithin(const std::vector<std::string>& paths, std::initializer_list<const char*> folders) {
  for (const std::string& p : paths)
    for (const char* f : folders)
      if (Within(p, f)) return true;
  return false;
}

}  // namespace

std::string ServiceUnitDirectory() {
  const char* dir = std::getenv("KORVANE_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string ServiceUnitPath(const std::string& name) { return ServiceUnitDirectory() + "/" + name + ".service"; }

std::string CurrentProgramPath() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(size_t(n));
  return path;
}

ServiceUnit StandardServiceUnit(const std::string& name, const std::string& description,
                                std::vector<std::string> command) {
  ServiceUnit unit;
  unit.name = name;
  unit.description = description;
  unit.command = std::move(command);
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.compare(0, 8, "KORVANE_") != 0) continue;
    const std::string variable = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (variable == "KORVANE_UNIT_DIR" || value.empty()) continue;
    if (NamesAPath(variable)) value = Absolute(value);
    unit.environment.emplace_back(variable, value);
  }
  std::sort(unit.environment.begin(), unit.environment.end());
  const std::string registry = Absolute(RegistryPath());
  const std::size_t slash = registry.rfind('/');
  // SQLite writes its journal beside the store, so the store's folder is written, not only the file.
  if (slash != std::string::npos && slash > 0) unit.writable.push_back(registry.substr(0, slash));
  unit.writable.push_back(Absolute(EnvOr("KORVANE_KEYSTORE", "/var/lib/korvane/keys")));
  unit.writable.push_back(Absolute(PipeRunDirectory()));
  return unit;
}

std::string ServiceUnitText(const ServiceUnit& unit, const std::vector<std::string>& absent) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + UnitValue(unit.description) + "\n";
  // The stores are reached over the network; a service that needs another starts after it and
  // stops before it.
  for (const std::string& r : unit.needs) text += "Requires=" + UnitValue(r) + "\n";
  std::string after;
  for (const std::string& r : unit.needs) after += UnitValue(r) + " ";
  text += "After=" + after + "network-online.target\n";
  text += "Wants=network-online.target\n";

  text += "\n[Service]\n";
  // The program tells the manager itself when it runs (READY=1) and when it stops (STOPPING=1).
  text += "Type=notify\n";
  std::string exec;
  for (std::size_t i = 0; i < unit.command.size(); ++i)
    exec += (i ? " " : "") + QuoteForUnit(unit.command[i], i > 0);
  text += "ExecStart=" + exec + "\n";
  for (const auto& [name, value] : unit.environment) text += "Environment=" + QuoteForUnit(name + "=" + value) + "\n";
  // A service that failed (a store away at start, a crash) is started again; one that stopped
  // because it was asked to is not.
  text += "Restart=on-failure\n";
  text += "RestartSec=5s\n";

  // What it may write: folders under /var/lib, /var/log, /var/cache and /run are made by systemd
  // with the service's start (those under /run again after a reboot, and kept while the other
  // services still use them); any other folder is named as it is.
  const std::vector<std::string> roots = WritableRoots(unit.writable);
  for (const ManagedRoot& m : kManagedRoots) {
    std::string names;
    for (const std::string& r : roots)
      if (ManagedRootOf(r) == &m) names += (names.empty() ? "" : " ") + UnitValue(r.substr(std::strlen(m.root) + 1));
    if (names.empty()) continue;
    text += std::string(m.setting) + "=" + names + "\n";
    if (std::strcmp(m.setting, "RuntimeDirectory") == 0) text += "RuntimeDirectoryPreserve=yes\n";
  }
  for (const std::string& r : roots) {
    if (ManagedRootOf(r)) continue;
    // "-": a folder missing at the start is left out rather than failing the start.
    const bool missing = std::find(absent.begin(), absent.end(), r) != absent.end();
    text += "ReadWritePaths=" + QuoteForUnit((missing ? "-" : "") + r) + "\n";
  }

  // Hardening that takes nothing the services use: the file system read-only but for the
  // folders above, no new privileges, no kernel, clock or device access, native system calls.
  const std::vector<std::string> paths = PathsOf(unit);
  text += "ProtectSystem=strict\n";
  // Home folders are hidden unless the service's program or files live there; then they are
  // read-only, and its writable folders there stay writable.
  text += AnyWithin(paths, {"/home", "/root", "/run/user"}) ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  // A private /tmp would hide the service's files when they are kept in the machine's own.
  if (!AnyWithin(paths, {"/tmp", "/var/tmp"})) text += "PrivateTmp=yes\n";
  text +=
      "PrivateDevices=yes\n"
      "NoNewPrivileges=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "PrivateMounts=yes\n"
      "ProtectProc=invisible\n"
      "SystemCallArchitectures=native\n"
      // A call outside the set fails rather than ending the service.
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      // Sockets of the local machine and the network only: name resolution does without
      // netlink (the C library then takes both address families to be there).
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      // What it makes (traces, dumps, catalogues, stores) is its own; the API socket is opened to
      // every local user by the service itself.
      "UMask=0077\n";
  // Only the capabilities its own privileges stand for; an empty list leaves it none. The crash
  // dump program, its child, reads it as the same user without a capability of its own.
  std::string capabilities;
  for (const std::string& c : unit.capabilities) capabilities += (capabilities.empty() ? "" : " ") + UnitValue(c);
  text += "CapabilityBoundingSet=" + capabilities + "\n";

  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

DWORD InstallServiceUnit(const ServiceUnit& unitSpec, ServiceInstallReport* report) {
  ServiceInstallReport ignored;
  ServiceInstallReport& r = report ? *report : ignored;
  r = ServiceInstallReport{};
  if (!ValidUnitName(Utf8ToUtf16(unitSpec.name))) return ERROR_INVALID_NAME;
  const std::string unitName = unitSpec.name + ".service";
  const std::string dir = ServiceUnitDirectory();
  const std::string unit = dir + "/" + unitName;
  r.unitPath = unit;
  auto fail = [&r](const std::string& path, int e) {
    r.failedPath = path;
    return FileError(e);
  };
  // A unit folder that is not there is a mistyped KORVANE_UNIT_DIR or a machine without systemd:
  // nothing is made for a unit that cannot be written.
  struct stat unitFolder;
  if (stat(dir.c_str(), &unitFolder) != 0 && errno == ENOENT) {
    r.unitFolderMissing = true;
    return fail(dir, ENOENT);
  }
  // A folder systemd does not make itself must be there before the service starts, or the
  // service could write nothing of it.
  std::vector<std::string> absent;
  for (const std::string& folder : WritableRoots(unitSpec.writable)) {
    if (ManagedRootOf(folder)) continue;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) continue;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      absent.push_back(folder);
      r.absentFolders.emplace_back(folder, ec.message());
      continue;
    }
    // Each of these holds secrets or state of its own service, but the socket folder, which
    // every local client must pass through.
    chmod(folder.c_str(), folder == Absolute(PipeRunDirectory()) ? 0755 : 0700);
    r.madeFolders.push_back(folder);
  }
  // Written beside and renamed, so a reader never sees half a unit.
  const std::string tmp = unit + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(unit, errno);
    out << ServiceUnitText(unitSpec, absent);
    out.close();
    if (!out) {
      int e = errno;
      unlink(tmp.c_str());
      return fail(unit, e);
    }
  }
  chmod(tmp.c_str(), 0644);
  if (rename(tmp.c_str(), unit.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return fail(unit, e);
  }
  const std::string wants = WantsDirectory();
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return fail(wants, errno);
  const std::string link = wants + "/" + unitName;
  unlink(link.c_str());
  if (symlink(unit.c_str(), link.c_str()) != 0) return fail(link, errno);
  return ERROR_SUCCESS;
}

DWORD RemoveServiceUnit(LPCWSTR serviceName, DWORD stopTimeout, pid_t* stoppedPid, std::string* failedPath) {
  std::u16string name = serviceName ? serviceName : u"";
  if (!ValidUnitName(name)) return ERROR_INVALID_NAME;
  if (stoppedPid) *stoppedPid = 0;
  std::string unitName = Utf16ToUtf8(name) + ".service";
  std::string unit = ServiceUnitDirectory() + "/" + unitName;
  if (failedPath) *failedPath = unit;
  struct stat st;
  if (lstat(unit.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : FileError(errno);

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
  const std::string link = WantsDirectory() + "/" + unitName;
  if (unlink(link.c_str()) != 0 && errno != ENOENT) {
    if (failedPath) *failedPath = link;
    return FileError(errno);
  }
  if (unlink(unit.c_str()) != 0 && errno != ENOENT) return FileError(errno);
  if (failedPath) failedPath->clear();
  return ERROR_SUCCESS;
}

namespace {

// The folders systemd reads units from by itself.
bool ReadBySystemd(const std::string& folder) {
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(folder, ec).string();
  for (const char* f : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                        "/usr/lib/systemd/system", "/lib/systemd/system"})
    if ((ec ? folder : real) == f) return true;
  return false;
}

}  // namespace

ServiceReload ReloadServiceManager(std::string* said) {
  if (said) said->clear();
  if (sd_booted() <= 0) return ServiceReload::NoManager;
  if (!ReadBySystemd(ServiceUnitDirectory())) return ServiceReload::OtherFolder;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ServiceReload::Failed;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The signals this process keeps blocked for its signal thread are not the child's business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char program[] = "systemctl";
  char verb[] = "daemon-reload";
  char* argv[] = {program, verb, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, std::size_t(n));
  }
  close(out[0]);
  if (spawned != 0) {
    if (said) *said = std::string("systemctl could not be started: ") + std::strerror(spawned);
    return ServiceReload::Failed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ServiceReload::Reloaded;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (said) *said = text.empty() ? "systemctl daemon-reload failed" : text;
  return ServiceReload::Failed;
}

namespace {

// removed: the unit is gone, so there is nothing to copy and nothing to start afterwards.
std::string ReloadText(ServiceReload reload, const std::string& said, bool removed) {
  switch (reload) {
    case ServiceReload::Reloaded:
      return "systemd has read its units again (systemctl daemon-reload).\n";
    case ServiceReload::Failed:
      return "systemctl daemon-reload failed: " + said + "\nRun it again once that is mended.\n";
    case ServiceReload::NoManager:
      return removed ? "systemd does not run here; where it runs, run systemctl daemon-reload so that it "
                       "forgets the unit.\n"
                     : "systemd does not run here; where it runs, run systemctl daemon-reload first.\n";
    case ServiceReload::OtherFolder:
      return "systemd does not read units from " + ServiceUnitDirectory() + " (KORVANE_UNIT_DIR): " +
             (removed ? "delete the unit from /etc/systemd/system too, then run systemctl daemon-reload.\n"
                      : "copy the unit to /etc/systemd/system and run systemctl daemon-reload.\n");
  }
  return {};
}

}  // namespace

std::string ServiceInstalledText(const ServiceUnit& unit, const ServiceInstallReport& report, ServiceReload reload,
                                 const std::string& said) {
  std::string text = "Installed " + unit.name + ": " + report.unitPath + " (started at boot";
  for (const std::string& r : unit.needs) text += ", after " + r;
  text += ")\n";
  for (const std::string& f : report.madeFolders) text += "Made the folder " + f + ", which it writes.\n";
  for (const auto& [f, why] : report.absentFolders)
    text += "The folder " + f + ", which it writes, could not be made (" + why + "): make it before the service starts.\n";
  struct stat st;
  const std::string registry = RegistryPath();
  if (stat(registry.c_str(), &st) != 0)
    text += "The registry " + registry + " does not exist yet: the service reads its settings there, so make it "
            "(kvreg import) before the service starts.\n";
  text += ReloadText(reload, said, false);
  text += "Start it with: systemctl start " + unit.name + "\n";
  return text;
}

std::string ServiceRemovedText(const std::string& name, pid_t stoppedPid, ServiceReload reload,
                               const std::string& said) {
  std::string text = "Removed " + name + ": " + ServiceUnitPath(name) + "\n";
  if (stoppedPid > 0) text += "Stopped the running service (process " + std::to_string(stoppedPid) + ").\n";
  return text + ReloadText(reload, said, true);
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
  sigaddset(&set, SIGHUP);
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
