// The fixture service run as a real process: installed in a folder of its own with its "Evt"
// catalogue and a notification socket that plays systemd. It needs the test's registry
// (loggertest::TestRegistry) first: its log folder is set there. The run folder, unit folder, registry
// and syslog socket are the test's (TestFolders).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LibService/ServiceAPIConnection.h"
#include "Win/Coding.h"
#include "Win/Pipe.h"
#include "Win/Registry.h"
#include "Win/Syslog.h"
#include "logger_util.h"

extern char** environ;

namespace shelltest {

namespace fs = std::filesystem;

// The event texts the fixture's events are written with.
inline constexpr char kEventCatalogue[] =
    "1 The service %1 has started.\n"
    "2 The service %1 was asked to stop.\n"
    "3 The service %1 was sent SIGHUP and goes on.\n"
    "0x8000006D The service %1 has ended by itself: %2.\n"
    "0xC0000064 System error %1: %2\n"
    "0xC000006C %3: system error %1: %2\n"
    "0xC0000070 %1 is not installed: there is no unit %2\n"
    "0xC0000072 The unit folder %1 does not exist: make it, or set KORVANE_UNIT_DIR to the folder systemd reads "
    "its units from\n"
    "0xC0000068 A task ended by an exception: %1\n"
    "0xC00A0001 The fixture body failed: %1.\n";

// The folders every process of one test shares, named to them through the environment.
class TestFolders {
 public:
  TestFolders() {
    chmod(m_dir.Path().c_str(), 0755);
    setenv("KORVANE_RUN_DIR", (m_dir.Path() + "/run").c_str(), 1);
    setenv("KORVANE_UNIT_DIR", (m_dir.Path() + "/units").c_str(), 1);
    fs::create_directories(m_dir.Path() + "/units");
  }
  std::string Units() const { return m_dir.Path() + "/units"; }

 private:
  loggertest::TempDir m_dir;
};

class FixtureService {
 public:
  explicit FixtureService(const std::string& serviceName = "KVFixture")
      : m_name(serviceName), m_root(m_dir.Path()) {
    chmod(m_root.c_str(), 0755);
    fs::create_directories(m_root + "/bin");
    m_program = m_root + "/bin/shell_fixture_service";
    fs::copy_file(SHELL_FIXTURE_SERVICE, m_program);
    std::ofstream(m_root + "/bin/Evtshell_fixture_service.msg") << kEventCatalogue;
    std::ofstream(m_root + "/bin/Trc" + m_name + ".msg") << "0x000A0001 The fixture is running.\n";
    // Trace files and dumps go to the test's folder, never to the system's log folder.
    std::u16string key = u"Software\\Korvane\\Korvane " + CString::FromUtf8(m_name).Str();
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    CString logs = CString::FromUtf8(m_root + "/log");
    RegSetValueExW(h, u"Log file directory", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(logs.GetString()),
                   DWORD((logs.GetLength() + 1) * sizeof(char16_t)));
    RegCloseKey(h);

    m_notifyPath = m_root + "/notify";
    m_notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_notifyPath.c_str());
    EXPECT_EQ(bind(m_notify, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FixtureService() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_notify);
  }

  // Starts the program with `args`; `underSystemd` gives it the notification socket. Its
  // standard output and error are kept for the test (Stdout, Stderr).
  void Start(const std::string& body, std::vector<std::string> args = {},
             bool underSystemd = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    }
    env.push_back("KV_FIXTURE_BODY=" + body);
    env.push_back("KV_FIXTURE_SERVICE=" + m_name);
    if (underSystemd) env.push_back("NOTIFY_SOCKET=" + m_notifyPath);
    args.insert(args.begin(), m_program);
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null (no terminal) unless SetInput named another file.
    posix_spawn_file_actions_addopen(&actions, 0, m_input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (m_root + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (m_root + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test's own signal mask must not be handed on: the program sets its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    ASSERT_EQ(posix_spawn(&m_pid, m_program.c_str(), &actions, &attr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  // Notifications until one contains `needle` (all of them are kept in Notes()).
  bool WaitForNote(const std::string& needle, int timeoutMs = 10000) {
    for (const auto& n : m_notes) {
      if (n.find(needle) != std::string::npos) return true;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{m_notify, POLLIN, 0};
      if (poll(&p, 1, int(left)) != 1) return false;
      char buf[4096];
      ssize_t n = recv(m_notify, buf, sizeof buf, 0);
      if (n <= 0) continue;
      m_notes.emplace_back(buf, size_t(n));
      if (m_notes.back().find(needle) != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& Notes() const { return m_notes; }

  // The exit code, or -1 when it did not end in time (or ended by a signal).
  int WaitForExit(int timeoutMs = 10000) {
    int pidfd = int(syscall(SYS_pidfd_open, m_pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    close(pidfd);
    if (ready != 1) return -1;
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Connects to the API socket. Running is reported before the body and its socket start (as
  // the service manager is told "running" first), so the socket may take a moment to appear.
  DWORD ConnectApi(kv::CPipe& client, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      DWORD r = client.Connect(PipeName().c_str(), 1000);
      if (r != ERROR_FILE_NOT_FOUND || std::chrono::steady_clock::now() > end) return r;
      usleep(5000);
    }
  }

  void Signal(int sig) { kill(m_pid, sig); }
  pid_t Pid() const { return m_pid; }
  std::string SocketPath() const { return kv::PipeRunDirectory() + "/Korvane." + m_name; }
  std::u16string PipeName() const {
    return u"\\\\.\\pipe\\Korvane." + CString::FromUtf8(m_name).Str();
  }
  std::string Stderr() const {
    std::ifstream in(m_root + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Stdout() const {
    std::ifstream in(m_root + "/stdout");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The environment Start gives the program (for a test that starts it its own way).
  std::vector<std::string> Environment(const std::string& body) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    }
    env.push_back("KV_FIXTURE_BODY=" + body);
    env.push_back("KV_FIXTURE_SERVICE=" + m_name);
    return env;
  }
  // Standard input of the next Start (default /dev/null), e.g. a FIFO the test holds open.
  void SetInput(const std::string& path) { m_input = path; }
  // Takes a program this test started its own way (waited for by WaitForExit, killed at the end).
  void Adopt(pid_t pid) { m_pid = pid; }
  const std::string& Root() const { return m_root; }
  const std::string& Program() const { return m_program; }

 private:
  loggertest::TempDir m_dir;
  std::string m_name;
  std::string m_root;
  std::string m_program;
  std::string m_notifyPath;
  int m_notify = -1;
  pid_t m_pid = -1;
  std::vector<std::string> m_notes;
  std::string m_input = "/dev/null";
};

// A syslog socket that is read all the time. A datagram socket holds only a few unread
// messages (net.unix.max_dgram_qlen, 10 by default) before senders block, and the services
// under test log more than that over a test.
class SyslogCollector {
 public:
  SyslogCollector() : m_path(m_dir.Path() + "/log") {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setenv("KORVANE_SYSLOG_SOCKET", m_path.c_str(), 1);
    kv::SetSyslogSocketPath(m_path);
    m_reader = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // shut down
        std::lock_guard lock(m_lock);
        m_messages.emplace_back(buf, size_t(n));
        m_cv.notify_all();
      }
    });
  }
  ~SyslogCollector() {
    kv::SetSyslogSocketPath("");
    unsetenv("KORVANE_SYSLOG_SOCKET");
    shutdown(m_fd, SHUT_RDWR);
    m_reader.join();
    close(m_fd);
  }
  // The first message that contains `needle`, waiting for it; empty when none comes in time.
  std::string Find(const std::string& needle, int timeoutMs = 10000) {
    std::unique_lock lock(m_lock);
    std::string found;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& m : m_messages) {
        if (m.find(needle) != std::string::npos) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  loggertest::TempDir m_dir;
  std::string m_path;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_messages;
};

// One request and its reply over a connected API socket: the reply's status and data.
struct ApiReply {
  DWORD result = 0;  // the pipe's result (0: a reply came)
  std::uint64_t tag = 0;
  NTSTATUS status = 0;
  std::vector<BYTE> data;
};

inline ApiReply Exchange(kv::CPipe& pipe, const std::vector<BYTE>& request,
                         DWORD timeoutMs = 10000) {
  ApiReply r;
  r.result = pipe.WriteMessage(request.data(), request.size());
  if (r.result) return r;
  std::vector<BYTE> m;
  r.result = pipe.ReadMessage(m, nullptr, timeoutMs);
  if (r.result) return r;
  EXPECT_GE(m.size(), 24u);
  if (m.size() < 24) return r;
  r.tag = kv::GetU64(&m[0]);
  r.status = NTSTATUS(kv::GetU32(&m[8]));
  DWORD length = kv::GetU32(&m[12]);
  EXPECT_EQ(m.size(), 24u + length) << "a reply is exactly 24 + data length bytes";
  r.data.assign(m.begin() + 16, m.begin() + 16 + std::min<size_t>(length, m.size() - 16));
  return r;
}

// A request message laid out from the record's table (not from the library's own builder):
// length, 20, tag, flags, 0, code, input length, output length, input, 140 zero bytes.
inline std::vector<BYTE> Request(DWORD code, std::uint64_t tag, const std::vector<BYTE>& input,
                                 DWORD outputLength) {
  std::vector<BYTE> m(176 + input.size(), 0);
  kv::PutU32(&m[0], DWORD(m.size()));
  kv::PutU32(&m[4], 20);
  kv::PutU64(&m[8], tag);
  kv::PutU32(&m[24], code);
  kv::PutU32(&m[28], DWORD(input.size()));
  kv::PutU32(&m[32], outputLength);
  std::copy(input.begin(), input.end(), m.begin() + 36);
  return m;
}

// A trace read request: first line wanted and wait time in the data area.
inline std::vector<BYTE> TraceReadRequest(std::uint64_t tag, std::uint64_t firstLine,
                                          DWORD waitMs, DWORD outputLength) {
  std::vector<BYTE> input(20, 0);
  kv::PutU64(&input[8], firstLine);
  kv::PutU32(&input[16], waitMs);
  return Request(0x930C4, tag, input, outputLength);
}

inline std::vector<BYTE> SourceNameRequest(std::uint64_t tag, std::uint64_t cookie,
                                           DWORD outputLength = 24) {
  std::vector<BYTE> input(8, 0);
  kv::PutU64(&input[0], cookie);
  return Request(0x930C8, tag, input, outputLength);
}

}  // namespace shelltest
