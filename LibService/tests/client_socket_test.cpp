// The archive-service client against a scripted archive service on a real socket: the test plays
// the service, reading the client's requests whole and answering with exactly the bytes a case
// needs (replies cut short or too long, notifications, a service that goes away and comes back).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibService/KVServiceInterface.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/Sync.h"

namespace {

using Bytes = std::vector<BYTE>;
using svc::CKVServiceInterface;

constexpr auto kPatience = std::chrono::seconds(10);

// The service side of the socket "Korvane.KVService" in a folder of the test's own.
class ScriptedService {
 public:
  explicit ScriptedService(const std::string& folder) : m_path(folder + "/Korvane.KVService") { Listen(); }
  ~ScriptedService() { Stop(); }

  void Listen() {
    m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, m_path.c_str());
    ::unlink(m_path.c_str());
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 16), 0);
  }
  // The service goes away: its socket and every connection.
  void Stop() {
    for (int fd : m_clients) ::close(fd);
    m_clients.clear();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
    ::unlink(m_path.c_str());
  }
  int Accept() {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return -1;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    m_clients.push_back(fd);
    return fd;
  }
  // Nothing more waits to be accepted.
  bool NoNewConnection() {
    pollfd p{m_listen, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  static Bytes Read(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return {};
    const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size <= 0) return {};
    Bytes b(std::size_t(size), 0);
    EXPECT_EQ(::recv(fd, b.data(), b.size(), 0), size);
    return b;
  }
  static void Send(int fd, const Bytes& message) {
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
  }
  // A reply of the record layout: tag, status, data length, data, eight zero bytes.
  static Bytes Reply(ULONGLONG tag, DWORD status, const Bytes& data) {
    Bytes m(24 + data.size(), 0);
    kv::PutU64(m.data(), tag);
    kv::PutU32(m.data() + 8, status);
    kv::PutU32(m.data() + 12, DWORD(data.size()));
    std::copy(data.begin(), data.end(), m.begin() + 16);
    return m;
  }
  static Bytes Notification(DWORD type, ULONGLONG id, DWORD size) {
    Bytes record(size, 0);
    kv::PutU32(record.data(), size);
    kv::PutU32(record.data() + 4, type);
    kv::PutU64(record.data() + 8, id);
    return Reply(0, 0, record);
  }
  static ULONGLONG Tag(const Bytes& request) { return kv::GetU64(request.data() + 8); }
  static DWORD Code(const Bytes& request) { return kv::GetU32(request.data() + 24); }
  // The ids of a subscription request.
  static std::vector<ULONGLONG> Ids(const Bytes& request) {
    std::vector<ULONGLONG> ids;
    const DWORD count = kv::GetU32(request.data() + 36 + 8);
    for (DWORD i = 0; i < count; ++i) ids.push_back(kv::GetU64(request.data() + 36 + 16 + 8 * i));
    return ids;
  }

 private:
  std::string m_path;
  int m_listen = -1;
  std::vector<int> m_clients;
};

// What the callbacks saw, in order.
struct Seen {
  std::mutex lock;
  std::vector<std::pair<std::string, Bytes>> calls;  // context name, record (id as delivered)
  void Add(const char* who, const BYTE* record, DWORD size) {
    std::lock_guard<std::mutex> g(lock);
    calls.emplace_back(who, Bytes(record, record + size));
  }
  // Waits until at least n calls arrived.
  bool WaitFor(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (calls.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::pair<std::string, DWORD>> Types() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::pair<std::string, DWORD>> out;
    for (auto& [who, r] : calls) out.emplace_back(who, kv::GetU32(r.data() + 4));
    return out;
  }
};

struct Subscriber {
  const char* name;
  Seen* seen;
};

void OnRecord(ULONGLONG id, void* context, DWORD type, DWORD size, BYTE* record) {
  auto* s = static_cast<Subscriber*>(context);
  EXPECT_EQ(kv::GetU64(record + 8), id) << "each callback sees its own id";
  EXPECT_EQ(kv::GetU32(record + 4), type);
  s->seen->Add(s->name, record, size);
}

class ClientSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "kvclient-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    folder = t;
    ::setenv("KORVANE_RUN_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0, returned = 0;
    Bytes output;
  };
  // A request on its own thread, as a service thread sends it.
  static std::future<Outcome> Send(CKVServiceInterface& client, DWORD code, Bytes input, DWORD outputLength) {
    return std::async(std::launch::async, [&client, code, input, outputLength] {
      Outcome o;
      o.output.assign(outputLength, 0xCC);
      SetLastError(0);
      o.ok = client.Request(0, code, input.data(), DWORD(input.size()), outputLength ? o.output.data() : nullptr,
                            outputLength, &o.returned);
      o.error = GetLastError();
      return o;
    });
  }
  static Outcome Get(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(kPatience), std::future_status::ready);
    return f.get();
  }

  std::string folder;
};

TEST_F(ClientSocket, RequestRecordRepliesAndStatuses) {
  {
    CKVServiceInterface client;
    SetLastError(0);
    EXPECT_FALSE(client.Request(0, 0x1234, nullptr, 0, nullptr, 0, nullptr)) << "no archive service";
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(client.IsConnected());
  }
  ScriptedService service(folder);
  CKVServiceInterface client;
  auto f = Send(client, 0x9718C, {1, 2, 3}, 64);
  const int fd = service.Accept();
  ASSERT_GE(fd, 0);
  const Bytes request = ScriptedService::Read(fd);
  // The request record: 176 + input length bytes, fields at their offsets, zeros behind the input.
  ASSERT_EQ(request.size(), 179u);
  EXPECT_EQ(kv::GetU32(request.data()), 179u);
  EXPECT_EQ(kv::GetU32(request.data() + 4), 20u);
  EXPECT_NE(ScriptedService::Tag(request), 0u);
  EXPECT_EQ(kv::GetU32(request.data() + 16), 0u);
  EXPECT_EQ(kv::GetU32(request.data() + 20), 0u);
  EXPECT_EQ(ScriptedService::Code(request), 0x9718Cu);
  EXPECT_EQ(kv::GetU32(request.data() + 28), 3u);
  EXPECT_EQ(kv::GetU32(request.data() + 32), 64u);
  EXPECT_EQ(Bytes(request.begin() + 36, request.begin() + 39), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(request.begin() + 39, request.end()), Bytes(140, 0));
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, {9, 8, 7, 6, 5}));
  Outcome o = Get(f);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.returned, 5u);
  EXPECT_EQ(Bytes(o.output.begin(), o.output.begin() + 6), (Bytes{9, 8, 7, 6, 5, 0xCC}));
  EXPECT_TRUE(client.IsConnected());

  // Statuses: an NT status is translated, a positive one is the Win32 error itself.
  const struct {
    DWORD status, error;
  } statuses[] = {{0xC0000022, ERROR_ACCESS_DENIED}, {0xC000000D, ERROR_INVALID_PARAMETER},
                  {0xC0000225, ERROR_NOT_FOUND}, {2, ERROR_FILE_NOT_FOUND}};
  for (const auto& c : statuses) {
    auto g = Send(client, 1, {}, 0);
    const Bytes r = ScriptedService::Read(fd);
    ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(r), c.status, {}));
    Outcome out = Get(g);
    EXPECT_FALSE(out.ok) << std::hex << c.status;
    EXPECT_EQ(out.error, c.error) << std::hex << c.status;
  }
  EXPECT_TRUE(service.NoNewConnection());
}

TEST_F(ClientSocket, RepliesCutShortOrTooLongFailTheirRequestAndTheConnectionServesOn) {
  ScriptedService service(folder);
  CKVServiceInterface client;
  int fd = -1;
  // Each reply below is answered to a request with room for 8 bytes of data.
  const struct {
    const char* what;
    std::function<Bytes(ULONGLONG tag)> reply;
  } cases[] = {
      {"tag only", [](ULONGLONG tag) { Bytes b(8); kv::PutU64(b.data(), tag); return b; }},
      {"23 bytes", [](ULONGLONG tag) { Bytes b = ScriptedService::Reply(tag, 0, {}); b.pop_back(); return b; }},
      {"data longer than the output", [](ULONGLONG tag) { return ScriptedService::Reply(tag, 0, Bytes(9, 1)); }},
      {"data length past the message",
       [](ULONGLONG tag) {
         Bytes b = ScriptedService::Reply(tag, 0, Bytes(4, 1));
         kv::PutU32(b.data() + 12, 8);  // 28 bytes that claim 8 bytes of data
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Send(client, 7, {}, 8);
    if (fd < 0) fd = service.Accept();
    const Bytes request = ScriptedService::Read(fd);
    ASSERT_FALSE(request.empty());
    ScriptedService::Send(fd, c.reply(ScriptedService::Tag(request)));
    Outcome o = Get(f);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, ERROR_INVALID_DATA);
    EXPECT_EQ(o.output, Bytes(8, 0xCC)) << "nothing copied";
  }
  // A reply far larger than the reader's first buffer arrives whole over the same connection.
  auto f = Send(client, 8, {}, 100000);
  const Bytes request = ScriptedService::Read(fd);
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = BYTE(i * 7);
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, big));
  Outcome o = Get(f);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.returned, 100000u);
  EXPECT_EQ(o.output, big);
  EXPECT_TRUE(service.NoNewConnection()) << "the first connection served every request";
}

TEST_F(ClientSocket, ABrokenConnectionFailsWhatWaitsTellsTheCallbacksAndTheNextRequestReconnects) {
  ScriptedService service(folder);
  CKVServiceInterface client;
  CKVServiceInterface copy(client);  // shares the connection
  Seen seen;
  Subscriber a{"a", &seen};
  auto f = Send(client, 5, {}, 0);
  int fd = service.Accept();
  const Bytes first = ScriptedService::Read(fd);
  ASSERT_FALSE(first.empty());
  // A notification for nobody, and a reply for a tag nobody waits for, are dropped quietly.
  ScriptedService::Send(fd, ScriptedService::Notification(1, 77, 56));
  ScriptedService::Send(fd, ScriptedService::Reply(12345, 0, {}));
  ::shutdown(fd, SHUT_RDWR);
  Outcome o = Get(f);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, ERROR_BROKEN_PIPE);

  auto g = Send(copy, 6, {}, 0);
  fd = service.Accept();
  ASSERT_GE(fd, 0) << "a new connection";
  const Bytes again = ScriptedService::Read(fd);
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(again), 0, {}));
  EXPECT_TRUE(Get(g).ok);

  // With a callback registered the broken connection is announced as type 9999.
  auto r = std::async(std::launch::async, [&] { return copy.RegisterCallback(42, &a, OnRecord); });
  const Bytes subscribe = ScriptedService::Read(fd);
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(subscribe), 0, {}));
  EXPECT_TRUE(r.get());
  ::shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.Types().front(), std::make_pair(std::string("a"), DWORD(9999)));
}

TEST_F(ClientSocket, SubscriptionsFollowTheDistinctIdsAndRecordsReachTheirCallbacks) {
  ScriptedService service(folder);
  CKVServiceInterface client;
  Seen seen;
  Subscriber a{"a", &seen}, b{"b", &seen}, c{"c", &seen};
  int fd = -1;
  // Each step: the call, and the ids it sends (none: nothing is sent).
  auto step = [&](std::function<BOOL()> call, std::vector<ULONGLONG> ids, bool sends) {
    auto done = std::async(std::launch::async, call);
    if (sends) {
      if (fd < 0) fd = service.Accept();
      const Bytes request = ScriptedService::Read(fd);
      ASSERT_FALSE(request.empty());
      EXPECT_EQ(ScriptedService::Code(request), svc::KV_SUBSCRIBE);
      EXPECT_EQ(kv::GetU32(request.data() + 28), 16 + 8 * ids.size());
      EXPECT_EQ(kv::GetU64(request.data() + 36), 0u) << "cursor";
      EXPECT_EQ(ScriptedService::Ids(request), ids);
      ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, {}));
    }
    EXPECT_TRUE(done.get());
  };
  step([&] { return client.RegisterCallback(20, &a, OnRecord); }, {20}, true);
  step([&] { return client.RegisterCallback(20, &b, OnRecord); }, {}, false);
  step([&] { return client.RegisterCallback(10, &c, OnRecord); }, {10, 20}, true);
  step([&] { return client.RegisterCallback(20, &c, OnRecord); }, {}, false);
  ASSERT_GE(fd, 0);

  // Delivery: id 20 to its callbacks in registration order, id 0 to every one; records too short
  // or longer than their message are dropped.
  ScriptedService::Send(fd, ScriptedService::Notification(1, 20, 56));
  Bytes shortRecord = ScriptedService::Notification(1, 20, 16);
  kv::PutU32(shortRecord.data() + 16, 15);
  ScriptedService::Send(fd, shortRecord);
  Bytes longRecord = ScriptedService::Notification(1, 20, 16);
  kv::PutU32(longRecord.data() + 16, 17);
  ScriptedService::Send(fd, longRecord);
  ScriptedService::Send(fd, Bytes(12, 0));  // tag 0, no room for a data length
  ScriptedService::Send(fd, ScriptedService::Notification(3, 0, 32));
  ASSERT_TRUE(seen.WaitFor(7));
  // Id 0 goes to the registrations in id order: c for 10, then a, b and c for 20.
  const std::vector<std::pair<std::string, DWORD>> expected = {{"a", 1}, {"b", 1}, {"c", 1}, {"c", 3},
                                                                {"a", 3}, {"b", 3}, {"c", 3}};
  EXPECT_EQ(seen.Types(), expected);
  {
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.calls[0].second.size(), 56u);
    EXPECT_EQ(kv::GetU64(seen.calls[3].second.data() + 8), 10u);
    EXPECT_EQ(kv::GetU64(seen.calls[4].second.data() + 8), 20u);
    seen.calls.clear();
  }

  // Unregistering: one registration of c goes; b's context leaves the set, so b's call is skipped
  // even though a pair that was never registered removes no callback.
  step([&] { return client.UnregisterCallback(10, &c, OnRecord); }, {20}, true);
  step([&] { return client.UnregisterCallback(99, &b, OnRecord); }, {}, false);
  ScriptedService::Send(fd, ScriptedService::Notification(1, 20, 56));
  // Calls go in order, so b's would have come before c's.
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Types(), (std::vector<std::pair<std::string, DWORD>>{{"a", 1}, {"c", 1}}));
  step([&] { return client.UnregisterCallback(20, &a, OnRecord); }, {}, false);
  step([&] { return client.UnregisterCallback(20, &b, OnRecord); }, {}, false);
  step([&] { return client.UnregisterCallback(20, &c, OnRecord); }, {}, true);
}

TEST_F(ClientSocket, AServiceThatComesBackGetsTheSubscriptionsAgainAndTheCallbacksResynchronise) {
  auto service = std::make_unique<ScriptedService>(folder);
  CKVServiceInterface client;
  Seen seen;
  Subscriber a{"a", &seen};
  auto r = std::async(std::launch::async, [&] { return client.RegisterCallback(31, &a, OnRecord); });
  int fd = service->Accept();
  Bytes request = ScriptedService::Read(fd);
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, {}));
  ASSERT_TRUE(r.get());

  service->Stop();
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.Types().back().second, 9999u);
  // No request of the subscriber's: the client comes back by itself once the service listens.
  service->Listen();
  fd = service->Accept();
  ASSERT_GE(fd, 0) << "the client did not reconnect";
  request = ScriptedService::Read(fd);
  EXPECT_EQ(ScriptedService::Code(request), svc::KV_SUBSCRIBE);
  EXPECT_EQ(ScriptedService::Ids(request), std::vector<ULONGLONG>{31});
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, {}));
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Types().back().second, 0u) << "resynchronise after the list went out again";
  ScriptedService::Send(fd, ScriptedService::Notification(1, 31, 56));
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ(seen.Types().back().second, 1u);
}

TEST_F(ClientSocket, CancelWaitEndsTheWaitOfThatThreadOnly) {
  ScriptedService service(folder);
  CKVServiceInterface client;
  std::atomic<DWORD> waiter{0};
  auto f = std::async(std::launch::async, [&] {
    waiter = GetCurrentThreadId();
    SetLastError(0);
    const BOOL ok = client.Request(0, 3, nullptr, 0, nullptr, 0, nullptr);
    return std::make_pair(ok, GetLastError());
  });
  const int fd = service.Accept();
  const Bytes request = ScriptedService::Read(fd);  // written: the requester now waits
  ASSERT_FALSE(request.empty());
  EXPECT_TRUE(client.CancelWait(waiter + 1000000));  // nobody: nothing happens
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(client.CancelWait(waiter));
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  const auto [ok, error] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  // The late reply is dropped, and the connection serves the next request.
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(request), 0, {}));
  auto g = Send(client, 4, {}, 0);
  const Bytes next = ScriptedService::Read(fd);
  ScriptedService::Send(fd, ScriptedService::Reply(ScriptedService::Tag(next), 0, {}));
  EXPECT_TRUE(Get(g).ok);
}

}  // namespace
