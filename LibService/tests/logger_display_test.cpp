// The activity display: lines served over a real API socket come out as text, keys close it,
// and the invalid-parameter notice names the refused switch.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibService/LoggerSettings.h"
#include "LibService/ServiceAPIConnection.h"
#include "LibService/ServiceDlg.h"
#include "LibService/ServiceLogger.h"
#include "Win/Pipe.h"
#include "Win/Registry.h"
#include "logger_util.h"

extern char** environ;

namespace {

// Little-endian fields, written here from the record tables rather than taken from the code.
void Put(std::vector<BYTE>& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(BYTE(v >> (8 * i)));
}
std::uint64_t Get(const std::vector<BYTE>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = (v << 8) | b[at + std::size_t(i)];
  return v;
}

struct Line {
  std::uint64_t number;
  std::uint64_t time;
  DWORD id;
  std::uint64_t cookie;
  std::vector<BYTE> args;
};

// A service's API socket as the display meets it: answers trace reads from a fixed set of lines
// and source names from a fixed table, checking each request's layout.
class FakeApiService {
 public:
  FakeApiService(const std::string& service, std::vector<Line> lines, std::map<std::uint64_t, std::string> names)
      : m_lines(std::move(lines)), m_names(std::move(names)) {
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const CString pipe = CString(u"\\\\.\\pipe\\Korvane.") + CString(service);
    EXPECT_EQ(m_server.Listen(pipe), 0u);
    m_thread = std::thread([this] { Serve(); });
  }
  ~FakeApiService() {
    SetEvent(m_stop);
    m_thread.join();
    CloseHandle(m_stop);
  }
  int BadRequests() const { return m_bad; }

 private:
  void Serve() {
    kv::CPipe client;
    while (m_server.Accept(client, m_stop, INFINITE) == 0) {
      std::vector<BYTE> m;
      while (client.ReadMessage(m, m_stop) == 0) {
        if (m.size() < 176 || Get(m, 0, 4) != m.size() || Get(m, 4, 4) != 20 || Get(m, 28, 4) + 176 != m.size()) {
          ++m_bad;
          continue;
        }
        const std::uint64_t tag = Get(m, 8, 8);
        const DWORD code = DWORD(Get(m, 24, 4));
        const std::uint32_t output = std::uint32_t(Get(m, 32, 4));
        std::vector<BYTE> data;
        if (code == 0x930C4) {
          const std::uint64_t first = Get(m, 36 + 8, 8);
          Put(data, m_lines.empty() ? 0 : m_lines.back().number + 1, 8);
          for (const Line& l : m_lines) {
            if (l.number < first) continue;
            Put(data, l.number, 8);
            Put(data, l.time, 8);
            Put(data, l.id, 4);
            Put(data, 0, 4);
            Put(data, l.cookie, 8);
            Put(data, l.args.size(), 4);
            Put(data, 0, 4);
            data.insert(data.end(), l.args.begin(), l.args.end());
          }
          if (data.size() > output) ++m_bad;
          if (data.size() == 8) std::this_thread::sleep_for(std::chrono::milliseconds(Get(m, 36 + 16, 4)));
        } else if (code == 0x930C8) {
          data.assign(m.begin() + 36, m.begin() + 36 + output);
          const std::string& name = m_names[Get(m, 36, 8)];
          std::memcpy(&data[8], name.data(), std::min<std::size_t>(16, name.size()));
        } else {
          ++m_bad;
        }
        std::vector<BYTE> reply;
        Put(reply, tag, 8);
        Put(reply, 0, 4);
        Put(reply, data.size(), 4);
        reply.insert(reply.end(), data.begin(), data.end());
        Put(reply, 0, 8);
        client.WriteMessage(reply.data(), reply.size());
      }
    }
  }

  std::vector<Line> m_lines;
  std::map<std::uint64_t, std::string> m_names;
  kv::CPipeServer m_server;
  HANDLE m_stop = nullptr;
  std::thread m_thread;
  std::atomic<int> m_bad{0};
};

class RunDirectory {
 public:
  RunDirectory() { setenv("KORVANE_RUN_DIR", m_dir.Path().c_str(), 1); }
  ~RunDirectory() { unsetenv("KORVANE_RUN_DIR"); }

 private:
  loggertest::TempDir m_dir;
};

// The display running on a thread, its keys and screen being pipes of the test.
class DisplayRun {
 public:
  explicit DisplayRun(svc::CServiceDlg& dlg) {
    EXPECT_EQ(pipe2(m_keys, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(m_screen, O_CLOEXEC), 0);
    m_thread = std::thread([this, &dlg] {
      m_result = dlg.Run(m_keys[0], m_screen[1]);
      close(m_screen[1]);
    });
  }
  ~DisplayRun() {
    if (m_thread.joinable()) Close("q");
    close(m_keys[0]);
    close(m_screen[0]);
  }
  // What the display has written once `needle` is among it (or after 10 s).
  std::string ScreenUntil(const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_screenText.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{m_screen[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(m_screen[0], buf, sizeof buf);
        if (n <= 0) break;
        m_screenText.append(buf, std::size_t(n));
      }
    }
    return m_screenText;
  }
  // Sends keys (an empty text closes the input) and waits for the display to end.
  int Close(const std::string& keys) {
    if (keys.empty()) {
      close(m_keys[1]);
    } else {
      EXPECT_EQ(write(m_keys[1], keys.data(), keys.size()), ssize_t(keys.size()));
      close(m_keys[1]);
    }
    m_thread.join();
    return m_result;
  }

 private:
  int m_keys[2] = {-1, -1};
  int m_screen[2] = {-1, -1};
  std::thread m_thread;
  int m_result = -1;
  std::string m_screenText;
};

std::vector<BYTE> Bytes(std::initializer_list<int> b) { return std::vector<BYTE>(b.begin(), b.end()); }

TEST(ActivityDisplay, ShowsTheServiceLinesWithTheirSourcesAndTexts) {
  RunDirectory run;
  // 1970-01-01 00:00:01.234 UTC and three lines later; sources by cookie, one nameless line.
  FakeApiService service("KVDisplayTest",
                         {{0, 1234, 0x40010000, 0x10, Bytes({1, 0, 3, 'a', 'b', 'c'})},
                          {1, 1300, 0xC0010002, 0x20, {}},
                          {2, 1400, 0xFFFFFFFF, 0, {}}},
                         {{0x10, "BlobTide"}, {0x20, "AVeryLongSourceNameIndeed"}});
  svc::CServiceDlg dlg(CString(u"KVDisplayTest"));
  dlg.SetRenderer([](DWORD id, const BYTE*, std::size_t length) {
    return CString(std::string("message ") + std::to_string(id) + " with " + std::to_string(length) + " bytes\nof arguments");
  });
  setenv("TZ", "UTC", 1);
  tzset();
  DisplayRun display(dlg);
  const std::string screen = display.ScreenUntil("0xFFFFFFFF");
  EXPECT_NE(screen.find("00:00:01.234  BlobTide  message 1073807360 with 6 bytes of arguments\n"), std::string::npos)
      << screen;
  // A name comes back as its first 16 characters.
  EXPECT_NE(screen.find("00:00:01.300  AVeryLongSourceN  message 3221291010 with 0 bytes of arguments\n"),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("00:00:01.400  -  0xFFFFFFFF\n"), std::string::npos) << screen;
  EXPECT_EQ(display.Close("q"), 1);
  EXPECT_EQ(service.BadRequests(), 0);
}

// In debug mode the display runs in the service's own process, whose logger knows the names of
// its sources. A service that fails at start has closed its socket by the time its display asks
// for a name, and gets none (here: an empty one); its lines still name their source.
TEST(ActivityDisplay, InDebugModeTheLinesNameTheirSourceFromTheServicesOwnLogger) {
  RunDirectory run;
  const std::uint64_t cookie =
      svc::CServiceLogger::CookieOf(svc::CServiceLogger::Get().RegisterSource("PailTide"));
  FakeApiService service("KVDisplayDebug", {{0, 1234, 0xC0010003, cookie, {}}}, {});
  svc::CServiceDlg dlg(CString(u"KVDisplayDebug"));
  dlg.SetInProcess(true);
  dlg.SetRenderer([](DWORD, const BYTE*, std::size_t) { return CString(u"The service has failed"); });
  setenv("TZ", "UTC", 1);
  tzset();
  DisplayRun display(dlg);
  const std::string screen = display.ScreenUntil("has failed");
  EXPECT_NE(screen.find("00:00:01.234  PailTide  The service has failed\n"), std::string::npos) << screen;
  EXPECT_EQ(display.Close("q"), 1);
  EXPECT_EQ(service.BadRequests(), 0);
}

// A service's own API socket server over its service logger, in this process; its trace
// catalogue lies beside the program, where the display finds it.
class LiveService {
 public:
  explicit LiveService(const std::string& service) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program(exe, std::size_t(n > 0 ? n : 0));
    m_catalogue = program.substr(0, program.rfind('/') + 1) + "Trc" + service + ".msg";
    std::ofstream(m_catalogue) << "0x00010005 Reading %s1 of %I64u2 bytes\n0x00010006 Done\n";
    EXPECT_EQ(svc::LoadTraceMessageLibrary(CString(("Trc" + service).c_str())), 0u);

    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    svc::CApiTraceSource source;
    source.logger = &m_logger;
    source.sourceName = [this](std::uint64_t cookie, std::string* name) { return m_logger.FindSource(cookie, name); };
    m_server = std::thread([this, source, service] {
      svc::CServiceAPIConnection::ServePipe(m_stop, CString(service.c_str()), [this, source](kv::CPipe&& client) {
        auto* connection = new svc::CServiceAPIConnection(source, std::move(client));
        std::lock_guard<std::mutex> hold(m_lock);
        m_connections.emplace_back([this, connection] {
          connection->Run(m_stop);
          delete connection;
        });
        return svc::CStatus();
      });
    });
  }
  ~LiveService() {
    SetEvent(m_stop);
    m_server.join();
    for (auto& t : m_connections) t.join();
    CloseHandle(m_stop);
    std::remove(m_catalogue.c_str());
    svc::SetTraceMessageSource(nullptr);
  }
  svc::CServiceLogger& Logger() { return m_logger; }

 private:
  std::string m_catalogue;
  svc::CServiceLogger m_logger;
  HANDLE m_stop = nullptr;
  std::thread m_server;
  std::mutex m_lock;
  std::vector<std::thread> m_connections;
};

using loggertest::Named;

TEST(ActivityDisplay, FollowsALiveServiceThroughItsApiSocket) {
  RunDirectory run;
  LiveService service("KVDisplayLive");
  Named reader("Reader"), main("BlobTide");
  service.Logger().Trace(&reader, 0x00010005, CString(u"abc.txt"), ULONGLONG(1234));
  service.Logger().Trace(&main, 0x00010006);

  svc::CServiceDlg dlg(CString(u"KVDisplayLive"));
  DisplayRun display(dlg);
  std::string screen = display.ScreenUntil("Done");
  EXPECT_NE(screen.find("  Reader  Reading abc.txt of 1234 bytes\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  BlobTide  Done\n"), std::string::npos) << screen;
  // A line traced while the display waits shows up too.
  service.Logger().Trace(&reader, 0x00010005, CString(u"later.bin"), ULONGLONG(1) << 40);
  screen = display.ScreenUntil("later.bin");
  EXPECT_NE(screen.find("  Reader  Reading later.bin of 1099511627776 bytes\n"), std::string::npos) << screen;
  EXPECT_EQ(display.Close("q"), 1);
}

TEST(ActivityDisplay, ClosesOnItsKeysAndWaitsForAnAbsentService) {
  RunDirectory run;
  for (const char* keys : {"q", "xQ", "\x03", ""}) {
    SCOPED_TRACE(testing::PrintToString(std::string(keys)));
    svc::CServiceDlg dlg(CString(u"KVNobody"));
    DisplayRun display(dlg);
    EXPECT_NE(display.ScreenUntil("Waiting").find("Waiting for the service KVNobody"), std::string::npos);
    EXPECT_EQ(display.Close(keys), 1);
  }
}

TEST(InvalidParameter, NamesTheSwitchAsTextAndEndsWithExitCodeTwo) {
  for (const char16_t* parameter : {u"bogus", u"%d%s%n", u""}) {
    svc::CInvalidParameterDlg dlg;
    dlg.m_parameter = parameter;
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(dlg.DoModal(err), 2);
    std::rewind(err);
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, n),
              "You have supplied an invalid command line parameter '" + CString(parameter).ToUtf8() + "'.\n"
              "\n"
              "Allowed parameters are:\n"
              "  -install (to install the service)\n"
              "  -remove (to remove the service)\n"
              "  -debug (to run in debugging mode)\n"
              "  -help (to see what each does)\n");
  }
}

// "-debug" from a terminal: the service runs in the program while the display shows its lines;
// one "q" (no Enter: the terminal is in single-key mode) closes the display and stops the
// service, the program ends with exit code 0 and the terminal is as it was.
TEST(ActivityDisplay, DebugRunOnATerminalShowsTheServiceAndStopsItOnQ) {
  loggertest::TestRegistry registry;
  loggertest::SyslogReceiver syslog;
  RunDirectory run;
  loggertest::TempDir place;
  // A service runs only with a registry; its trace files go to the test's folder.
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, svc::ServiceSettingsKey(u"Korvane Logger Fixture")), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"Log file directory", CString(place.Path())), ERROR_SUCCESS);
  const std::string program = place.Path() + "/service";
  std::filesystem::copy_file(LOGGER_CRASH_FIXTURE, program);
  std::ofstream(place.Path() + "/Evtservice.msg") << "\n";
  std::ofstream(place.Path() + "/TrcKVLoggerFixture.msg") << "0x00010005 Reading %s1 of %I64u2 bytes\n";

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  std::string debug = "-Debug";
  char* argv[] = {const_cast<char*>(program.c_str()), debug.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string screen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (screen.find("Reading fixture.dat of 42 bytes") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, std::size_t(n));
    }
  }
  EXPECT_NE(screen.find("  Fixture  Reading fixture.dat of 42 bytes"), std::string::npos) << screen;
  ASSERT_EQ(write(master, "q", 1), 1);

  // Keep the terminal drained while the program ends.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || std::chrono::steady_clock::now() > end + std::chrono::seconds(10)) break;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      (void)!read(master, buf, sizeof buf);
    }
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end after q";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(slave);
  close(master);
}

// The whole program, refusing a switch: the notice on standard error, nothing on standard
// output, exit code 2; the first refused switch is the one named, as it was typed.
TEST(InvalidParameter, AServiceProgramRefusesAnUnknownSwitch) {
  loggertest::TempDir place;
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Case& c : {Case{{"-bogus"}, "-bogus"}, Case{{"/%s%d", "-other"}, "/%s%d"}, Case{{"-x", "-y"}, "-x"}}) {
    std::string command = std::string(LOGGER_CRASH_FIXTURE);
    for (const auto& a : c.args) command += " '" + a + "'";
    command += " </dev/null >" + place.Path() + "/out 2>" + place.Path() + "/err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 2) << command;
    std::ifstream err(place.Path() + "/err"), out(place.Path() + "/out");
    std::string first, rest;
    std::getline(err, first);
    EXPECT_EQ(first, "You have supplied an invalid command line parameter '" + c.named + "'.") << command;
    std::getline(out, rest);
    EXPECT_TRUE(rest.empty()) << rest;
  }
}

}  // namespace
