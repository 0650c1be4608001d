// The activity display: lines served over a real API socket come out as text, keys close it,
// and the invalid-parameter notice names the refused switch.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LibService/ServiceDlg.h"
#include "Win/Pipe.h"
#include "logger_util.h"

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
              "  -debug (to run in debugging mode)\n");
  }
}

}  // namespace
