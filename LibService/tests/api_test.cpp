// The API socket served in this process from a trace logger of the test's own, spoken to over
// real sockets with records laid out from the tables: trace reads, source names, refusals,
// malformed messages, another user, the stop, and a load of 64 clients.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "LibService/ServiceAPIConnection.h"
#include "LibService/ServiceLogger.h"
#include "shell_util.h"

namespace {

using shelltest::ApiReply;
using shelltest::Exchange;
using shelltest::Request;

// Two traced messages (success, area 1): one whose text takes a string and an unsigned insert,
// one without text.
constexpr DWORD kArgsMessage = 0x00010010;
constexpr DWORD kPlainMessage = 0x00010020;

// Message texts for the logger.
class CTexts : public svc::CTraceMessageSource {
 public:
  bool GetMessageText(DWORD id, CString& text) const override {
    if (id != kArgsMessage) return false;
    text = u"%s1 of %u2 bytes";
    return true;
  }
};

// A trace source that is just a name.
using Source = svc::CServiceLogger::CLoggedObject;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc::SetTraceMessageSource(std::make_shared<CTexts>());
    m_logger.SetLevel(0x0000FFFF);  // every line traced
    Register(&m_source);
    Register(&m_longSource);
    svc::CApiTraceSource source{&m_logger, [this](std::uint64_t cookie, std::string* name) {
                                  std::lock_guard lock(m_lock);
                                  auto it = m_names.find(cookie);
                                  if (it == m_names.end()) return false;
                                  *name = it->second;
                                  return true;
                                }};
    m_server = std::thread([this, source] {
      m_served = svc::CServiceAPIConnection::ServePipe(
          m_stop, u"ApiTest", [this, source](kv::CPipe&& client) {
            auto* c = new svc::CServiceAPIConnection(source, std::move(client));
            std::lock_guard lock(m_lock);
            m_connections.emplace_back([this, c] {
              svc::CStatus s = c->Run(m_stop);
              delete c;
              if (s.Failed()) ++m_failedConnections;
            });
            return svc::CStatus();
          });
    });
  }

  void TearDown() override {
    StopServer();
    svc::SetTraceMessageSource(nullptr);
  }

  void StopServer() {
    m_stop.SetEvent();
    if (m_server.joinable()) m_server.join();
    std::lock_guard lock(m_lock);
    for (auto& t : m_connections) t.join();
    m_connections.clear();
  }

  void Register(const Source* s) {
    std::lock_guard lock(m_lock);
    m_names[Cookie(s)] = s->GetTraceName();
  }
  static std::uint64_t Cookie(const svc::CTraceLoggable* s) {
    return reinterpret_cast<std::uintptr_t>(s);
  }

  void Connect(kv::CPipe& client) {
    for (int i = 0; i < 1000; ++i) {
      if (client.Connect(kPipe, 1000) != ERROR_FILE_NOT_FOUND) return;
      usleep(2000);  // the server thread is still starting
    }
  }

  // No reply comes to what was sent (a short wait proves little, so the caller follows up with
  // a request that must be the first to be answered).
  void ExpectNoReplyBefore(kv::CPipe& client, std::uint64_t tag) {
    ApiReply r = Exchange(client, shelltest::SourceNameRequest(tag, Cookie(&m_source)));
    ASSERT_EQ(r.result, ERROR_SUCCESS);
    EXPECT_EQ(r.tag, tag) << "a dropped message was answered";
  }

  static constexpr LPCWSTR kPipe = u"\\\\.\\pipe\\Korvane.ApiTest";
  shelltest::TestFolders m_folders;
  svc::CTraceLogger m_logger;
  Source m_source{"Uploader"};
  Source m_longSource{"ABCDEFGHIJKLMNOPQRST"};  // 20 characters
  CEvent m_stop{FALSE, TRUE};
  std::mutex m_lock;
  std::map<std::uint64_t, std::string> m_names;
  std::thread m_server;
  std::vector<std::thread> m_connections;
  std::atomic<int> m_failedConnections{0};
  svc::CStatus m_served;
};

// One trace record as the table lays it out.
struct Record {
  std::uint64_t line, time;
  DWORD id, zero1;
  std::uint64_t cookie;
  DWORD n, zero2;
  std::vector<BYTE> args;
};

std::vector<Record> Records(const std::vector<BYTE>& data, std::uint64_t* next) {
  std::vector<Record> out;
  EXPECT_GE(data.size(), 8u);
  if (data.size() < 8) return out;
  *next = kv::GetU64(&data[0]);
  size_t at = 8;
  while (at + 40 <= data.size()) {
    Record r;
    const BYTE* p = &data[at];
    r.line = kv::GetU64(p);
    r.time = kv::GetU64(p + 8);
    r.id = kv::GetU32(p + 16);
    r.zero1 = kv::GetU32(p + 20);
    r.cookie = kv::GetU64(p + 24);
    r.n = kv::GetU32(p + 32);
    r.zero2 = kv::GetU32(p + 36);
    EXPECT_LE(at + 40 + r.n, data.size());
    r.args.assign(p + 40, p + 40 + std::min<size_t>(r.n, data.size() - at - 40));
    out.push_back(r);
    at += 40 + r.n;
  }
  EXPECT_EQ(at, data.size()) << "records fill the data exactly";
  return out;
}

TEST_F(ApiTest, TraceReadReturnsRecordsAsTheTableLaysThemOut) {
  m_logger.Trace(&m_source, kArgsMessage, u"abc", 256u);
  m_logger.Trace(&m_longSource, kPlainMessage);  // no text: no arguments
  kv::CPipe client;
  Connect(client);

  // The reply message itself: tag, status, data length, data, 8 zero bytes.
  ASSERT_EQ(client.WriteMessage(shelltest::TraceReadRequest(0x1122334455667788, 0, 0, 4096).data(),
                                176 + 20),
            ERROR_SUCCESS);
  std::vector<BYTE> m;
  ASSERT_EQ(client.ReadMessage(m, nullptr, 5000), ERROR_SUCCESS);
  ASSERT_GE(m.size(), 24u);
  EXPECT_EQ(kv::GetU64(&m[0]), 0x1122334455667788u);
  EXPECT_EQ(kv::GetU32(&m[8]), 0u);
  DWORD length = kv::GetU32(&m[12]);
  ASSERT_EQ(m.size(), 24u + length);
  EXPECT_TRUE(std::all_of(m.end() - 8, m.end(), [](BYTE b) { return b == 0; }));

  std::uint64_t next = 0;
  auto records = Records(std::vector<BYTE>(m.begin() + 16, m.end() - 8), &next);
  EXPECT_EQ(next, 2u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].line, 0u);
  EXPECT_EQ(records[0].id, kArgsMessage);
  EXPECT_EQ(records[0].cookie, Cookie(&m_source));
  EXPECT_EQ(records[0].zero1 | records[0].zero2, 0u);
  // "abc" as an 8-bit string (1, length 3 big-endian), 256 as two unsigned bytes (13, 00 01).
  EXPECT_EQ(records[0].args, (std::vector<BYTE>{1, 0, 3, 'a', 'b', 'c', 13, 0x00, 0x01}));
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(double(records[0].time), double(now), 60000.0);
  EXPECT_EQ(records[1].line, 1u);
  EXPECT_EQ(records[1].id, 0xFFFFFFFFu);  // a message without text
  EXPECT_EQ(records[1].cookie, Cookie(&m_longSource));
  EXPECT_EQ(records[1].n, 0u);
}

TEST_F(ApiTest, TraceReadOutputLengths) {
  m_logger.Trace(&m_source, kArgsMessage, u"abc", 256u);  // a record of 40 + 9 bytes
  m_logger.Trace(&m_source, kArgsMessage, u"abc", 256u);
  kv::CPipe client;
  Connect(client);
  struct Case {
    DWORD output;
    NTSTATUS status;
    size_t dataLength;
    size_t records;
  } cases[] = {
      {8, 0, 8, 0},                             // only the next line number
      {7, STATUS_INVALID_PARAMETER, 0, 0},       // no room for it
      {0, STATUS_INVALID_PARAMETER, 0, 0},
      {8 + 49, 0, 8, 0},                        // would fill the room exactly: not sent
      {8 + 50, 0, 8 + 49, 1},
      {8 + 49 + 49, 0, 8 + 49, 1},              // the second would fill what is left exactly
      {8 + 49 + 50, 0, 8 + 98, 2},
      {svc::kMaxOutputLength, 0, 8 + 98, 2},
      {svc::kMaxOutputLength + 1, STATUS_INVALID_PARAMETER, 0, 0},  // past the bound
  };
  std::uint64_t tag = 0;
  for (const auto& c : cases) {
    ApiReply r = Exchange(client, shelltest::TraceReadRequest(++tag, 0, 0, c.output));
    ASSERT_EQ(r.result, ERROR_SUCCESS) << c.output;
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.data.size(), c.dataLength) << c.output;
    if (r.data.size() >= 8) {
      std::uint64_t next = 0;
      EXPECT_EQ(Records(r.data, &next).size(), c.records) << c.output;
      EXPECT_EQ(next, 2u);
    }
  }
}

TEST_F(ApiTest, TraceReadPastTheNewestLineWaits) {
  m_logger.Trace(&m_source, kPlainMessage);
  kv::CPipe client;
  Connect(client);
  // Nothing comes: only the next line number, after the wait.
  auto start = std::chrono::steady_clock::now();
  ApiReply r = Exchange(client, shelltest::TraceReadRequest(1, 1, 150, 4096));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 8u);

  // A line traced while the read waits is returned. (Traced before the read looks, it is
  // returned just the same; the pause only makes the waiting path the likely one.)
  ASSERT_EQ(client.WriteMessage(shelltest::TraceReadRequest(2, 1, 20000, 4096).data(), 196),
            ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_logger.Trace(&m_source, kPlainMessage);
  std::vector<BYTE> m;
  ASSERT_EQ(client.ReadMessage(m, nullptr, 5000), ERROR_SUCCESS);
  std::uint64_t next = 0;
  auto records = Records(std::vector<BYTE>(m.begin() + 16, m.end() - 8), &next);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line, 1u);
  EXPECT_EQ(next, 2u);
}

TEST_F(ApiTest, SourceNamesAndRefusedCodes) {
  kv::CPipe client;
  Connect(client);
  // The name in bytes 8-23: zero-filled when short, its first 16 characters without a
  // terminator when longer; the data length is the output length.
  ApiReply r = Exchange(client, shelltest::SourceNameRequest(1, Cookie(&m_source), 32));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 32u);
  std::vector<BYTE> expected(32, 0);
  kv::PutU64(&expected[0], Cookie(&m_source));
  std::memcpy(&expected[8], "Uploader", 8);
  EXPECT_EQ(r.data, expected);
  r = Exchange(client, shelltest::SourceNameRequest(2, Cookie(&m_longSource)));
  ASSERT_EQ(r.data.size(), 24u);
  EXPECT_EQ(std::string(r.data.begin() + 8, r.data.end()), "ABCDEFGHIJKLMNOP");

  // An unknown cookie is an error the client sees, not a success with an empty name.
  r = Exchange(client, shelltest::SourceNameRequest(3, 0xDEAD));
  EXPECT_EQ(r.status, STATUS_NOT_FOUND);
  EXPECT_TRUE(r.data.empty());

  // Any other code: 0xC000000D with the data area as received (input, then zeros).
  r = Exchange(client, Request(0x12345678 & ~0x4000u, 4, {1, 2, 3}, 6));
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.data, (std::vector<BYTE>{1, 2, 3, 0, 0, 0}));
  // The test runs as root, an administrator: a code with the read-access bit is only unknown.
  if (geteuid() == 0) {
    r = Exchange(client, Request(0x4000, 5, {}, 0));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  }
}

TEST_F(ApiTest, MalformedMessagesGetNoReplyAndTheConnectionGoesOn) {
  kv::CPipe client;
  Connect(client);
  std::vector<BYTE> shortOne = shelltest::SourceNameRequest(100, Cookie(&m_source));
  shortOne.resize(175);
  kv::PutU32(&shortOne[0], 175);
  std::vector<BYTE> wrongLength = Request(0x930C8, 101, {1, 2, 3, 4, 5}, 24);
  kv::PutU32(&wrongLength[28], 6);  // input length no longer matches the message
  std::vector<BYTE> empty;
  for (const auto* m : {&shortOne, &wrongLength, &empty}) {
    ASSERT_EQ(client.WriteMessage(m->data(), m->size()), ERROR_SUCCESS);
  }
  ExpectNoReplyBefore(client, 102);

  // Longer than the bound: answered 0xC000000D from its header, and the next one is served.
  std::vector<BYTE> huge = Request(0x930C8, 103, std::vector<BYTE>(svc::kMaxRequestLength, 7), 24);
  ApiReply r = Exchange(client, huge);
  ASSERT_EQ(r.result, ERROR_SUCCESS);
  EXPECT_EQ(r.tag, 103u);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  ExpectNoReplyBefore(client, 104);
  EXPECT_EQ(m_failedConnections, 0);
}

// The kernel says who the client is: a child that becomes an ordinary user is refused a code
// with the read-access bit, and is served otherwise.
TEST_F(ApiTest, AnotherUserIsRefusedAdministratorCodes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  unsetenv("KORVANE_ADMIN_GROUP");
  kv::CPipe probe;
  Connect(probe);  // the server is up
  probe.Close();
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    kv::CPipe c;
    if (c.Connect(kPipe, 5000) != ERROR_SUCCESS) _exit(11);
    ApiReply denied = Exchange(c, Request(0x930C8 | 0x4000, 1, std::vector<BYTE>(8, 0), 24));
    ApiReply served = Exchange(c, shelltest::SourceNameRequest(2, Cookie(&m_source)));
    NTSTATUS got[2] = {denied.status, served.status};
    if (write(results[1], got, sizeof got) != sizeof got) _exit(12);
    _exit(denied.data.empty() ? 0 : 13);
  }
  close(results[1]);
  NTSTATUS got[2] = {1, 1};
  ASSERT_EQ(read(results[0], got, sizeof got), ssize_t(sizeof got));
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got[0], STATUS_ACCESS_DENIED);
  EXPECT_EQ(got[1], 0);
}

TEST_F(ApiTest, ClientsComeAndGoAndTheStopEndsEverything) {
  // Clients that leave, with or without a request, end their connections quietly; the
  // connections do not pile up.
  for (int i = 0; i < 300; ++i) {
    kv::CPipe c;
    Connect(c);
    if (i % 2) {
      ASSERT_EQ(Exchange(c, shelltest::SourceNameRequest(i, Cookie(&m_source))).status, 0);
    }
  }
  kv::CPipe last;
  Connect(last);
  EXPECT_EQ(Exchange(last, shelltest::SourceNameRequest(1, Cookie(&m_source))).status, 0);
  EXPECT_EQ(m_failedConnections, 0);

  // A client waiting in a trace read, and the server, both end on the stop event.
  ASSERT_EQ(last.WriteMessage(shelltest::TraceReadRequest(2, 1000, INFINITE, 4096).data(), 196),
            ERROR_SUCCESS);
  StopServer();
  EXPECT_TRUE(m_served.Succeeded());
  EXPECT_EQ(svc::CServiceAPIConnection::GetLiveCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(kv::PipeSocketPath(kPipe)));
  std::vector<BYTE> m;
  DWORD end = last.ReadMessage(m, nullptr, 5000);
  // The read may be answered (with no records) before the connection closes.
  if (end == ERROR_SUCCESS) end = last.ReadMessage(m, nullptr, 5000);
  EXPECT_EQ(end, ERROR_BROKEN_PIPE);
}

// As a pipe has at most 255 instances: the 256th client waits, unanswered, until one leaves.
TEST_F(ApiTest, AtMost255ClientsAreServedAtOnce) {
  std::vector<kv::CPipe> served(svc::kMaxApiConnections);
  for (auto& c : served) {
    Connect(c);
    ASSERT_EQ(Exchange(c, shelltest::SourceNameRequest(1, Cookie(&m_source))).status, 0);
  }
  kv::CPipe waiting;
  Connect(waiting);
  auto request = shelltest::SourceNameRequest(2, Cookie(&m_source));
  ASSERT_EQ(waiting.WriteMessage(request.data(), request.size()), ERROR_SUCCESS);
  std::vector<BYTE> m;
  EXPECT_EQ(waiting.ReadMessage(m, nullptr, 200), WAIT_TIMEOUT);
  served.back().Close();
  ASSERT_EQ(waiting.ReadMessage(m, nullptr, 10000), ERROR_SUCCESS);
  EXPECT_EQ(kv::GetU64(&m[0]), 2u);
}

// A client that sends and never reads fills its socket; the connection then waits to write
// its reply, and the stop must still end it.
TEST_F(ApiTest, AClientThatDoesNotReadDoesNotHoldUpTheStop) {
  kv::CPipe client;
  Connect(client);
  auto request = shelltest::SourceNameRequest(1, Cookie(&m_source));
  for (;;) {
    if (send(client.Descriptor(), request.data(), request.size(), MSG_DONTWAIT) >= 0) continue;
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{client.Descriptor(), POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;  // the server has stopped reading: it is stuck writing
  }
  auto stopped = std::async(std::launch::async, [this] { StopServer(); });
  bool ended = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited for a client that does not read";
  client.Close();  // lets a stuck connection go, so the test can end
  stopped.wait();
}

TEST_F(ApiTest, ASecondServerOnTheSameNameFailsClearly) {
  kv::CPipe probe;
  Connect(probe);
  CEvent stop(FALSE, TRUE);
  svc::CStatus s = svc::CServiceAPIConnection::ServePipe(
      stop, u"ApiTest", [](kv::CPipe&&) { return svc::CStatus(); });
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetError()->GetMessageId(), svc::MSG_PIPE_FAILED);
  EXPECT_EQ(s.GetErrorCode(), DWORD(ERROR_PIPE_BUSY));
  EXPECT_NE(s.GetError()->GetParameter(2).ToUtf8().find("Korvane.ApiTest"), std::string::npos);
}

// 64 clients for 10 seconds, each with one request in flight at a time: every request is
// answered with its own tag. Latency is printed, not judged.
TEST_F(ApiTest, LoadOf64Clients) {
  for (int i = 0; i < 100; ++i) m_logger.Trace(&m_source, kArgsMessage, u"load", unsigned(i));
  constexpr int kClients = 64;
  // KV_LOAD_SECONDS makes a longer run (bench/sockets); the test run keeps ten seconds.
  const char* seconds = std::getenv("KV_LOAD_SECONDS");
  const auto duration = std::chrono::seconds(seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 10);
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> sent{0}, answered{0}, wrong{0};
  std::vector<std::thread> clients;
  const auto end = std::chrono::steady_clock::now() + duration;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      kv::CPipe c;
      Connect(c);
      std::uint64_t tag = std::uint64_t(i) << 32;
      while (std::chrono::steady_clock::now() < end) {
        ++tag;
        auto request = (tag & 1) ? shelltest::SourceNameRequest(tag, Cookie(&m_source))
                                 : shelltest::TraceReadRequest(tag, 0, 0, 1024);
        auto t0 = std::chrono::steady_clock::now();
        ++sent;
        ApiReply r = Exchange(c, request);
        auto t1 = std::chrono::steady_clock::now();
        if (r.result != ERROR_SUCCESS || r.tag != tag || r.status != 0) {
          ++wrong;
          return;
        }
        ++answered;
        latencies[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(sent.load(), answered.load());
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  std::printf("API socket load: %d clients, %ld requests in %lld s, p50 %.0f us, p99 %.0f us\n",
              kClients, answered.load(), (long long)duration.count(),
              all[all.size() / 2], all[all.size() * 99 / 100]);
}

}  // namespace
