// The client against azurite behind the fault proxy: replies broken off mid-body (a reset, a
// short body, a stall) are taken up from their next byte, of the same version of the blob only;
// a busy service is waited out with growing waits, a Retry-After honoured, up to the request's
// time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

#include "AzureStorage/AzureStorage.h"
#include "AzuriteAccount.h"
#include "moto_fixture.h"

namespace {

using namespace azstore;
using Clock = std::chrono::steady_clock;

using test::Endpoint;
using test::kAccount;
using test::kKey;
using test::kWhole;

std::string Connection(const std::string& host) {
  return "AccountName=" + kAccount + ";AccountKey=" + kKey + ";BlobEndpoint=http://" + host + "/" + kAccount;
}

Upload Bytes(const std::string& s) {
  Upload u;
  u.data = reinterpret_cast<const std::uint8_t*>(s.data());
  u.size = s.size();
  return u;
}

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// One line of the proxy's /__ranges: the request, its range and its If-Match.
struct Sent {
  std::string request, range, ifMatch;
};
std::vector<Sent> Ranges(pwtest::FaultProxy& proxy) {
  std::vector<Sent> out;
  std::istringstream lines(proxy.Control("/__ranges"));
  for (std::string line; std::getline(lines, line);) {
    Sent s;
    std::istringstream fields(line);
    std::getline(fields, s.request, '\t');
    std::getline(fields, s.range, '\t');
    std::getline(fields, s.ifMatch, '\t');
    out.push_back(s);
  }
  return out;
}

std::uint64_t RangeStart(const std::string& range) {
  return range.rfind("bytes=", 0) == 0 ? std::stoull(range.substr(6)) : 0;
}

class AzureFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Endpoint().empty()) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set";
    direct = std::make_unique<BlobClient>(AccountInfo::Parse(Connection(Endpoint().substr(Endpoint().find("//") + 2))),
                                          ClientOptions{});
    container = "faults-" + std::to_string(std::random_device{}() % 1000000000);
    ASSERT_TRUE(direct->CreateContainer(container));
    // One proxy for the suite: the interpreter takes seconds to start on a loaded machine.
    if (!proxyStarted) {
      proxyStarted = true;
      proxyUp = proxy.Start(Endpoint().substr(Endpoint().find("//") + 2));
    }
    ASSERT_TRUE(proxyUp);
  }
  static void TearDownTestSuite() { proxy.Stop(); }
  void TearDown() override {
    if (!direct) return;
    try {
      direct->DeleteContainer(container);
    } catch (const StorageError&) {
    }
  }
  // A client through the proxy whose waits are short, and whose attempt lines are timed.
  std::unique_ptr<BlobClient> Proxied(ClientOptions options) {
    options.logLevel = 3;
    options.log = [this](int, const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      attempts.emplace_back(Clock::now(), line);
    };
    return std::make_unique<BlobClient>(AccountInfo::Parse(Connection(proxy.Host())), std::move(options));
  }
  std::vector<std::int64_t> Gaps() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i)
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].first - attempts[i - 1].first).count());
    return gaps;
  }

  std::unique_ptr<BlobClient> direct;
  std::string container;
  static inline pwtest::FaultProxy proxy;
  static inline bool proxyStarted = false, proxyUp = false;
  std::mutex lock;
  std::vector<std::pair<Clock::time_point, std::string>> attempts;
};

TEST_F(AzureFaults, ABrokenReadCarriesOnFromItsNextByteOfTheSameVersion) {
  const std::string data = RandomText(300000, 7);
  const Properties put = direct->PutBlob(container, "b", Bytes(data), {});
  struct Case {
    const char* how;
    std::uint64_t offset, length;
    bool intoBuffer;
  } cases[] = {{"reset", kWhole, 0, false}, {"short", 1000, 200000, true}, {"stall", 5000, 0, false}};
  ClientOptions options;
  options.retryFirstDelayMs = 1;
  options.stallTimeoutSeconds = 1;
  auto client = Proxied(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    proxy.Mode(std::string("cutonce ") + c.how);
    const std::uint64_t first = c.offset == kWhole ? 0 : c.offset;
    const std::string expected = data.substr(first, c.length ? c.length : std::string::npos);
    std::string got;
    try {
      if (c.intoBuffer) {
        got.assign(expected.size(), '\0');
        Download into;
        into.buffer = reinterpret_cast<std::uint8_t*>(got.data());
        into.capacity = got.size();
        EXPECT_EQ(client->GetRange(container, "b", c.offset, c.length, into), expected.size());
      } else {
        const auto bytes = client->Read(container, "b", c.offset, c.length);
        got.assign(bytes.begin(), bytes.end());
      }
    } catch (const StorageError& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    const auto sent = Ranges(proxy);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ifMatch, "-");
    // The second asks for what the first did not bring, of the version it came from.
    const std::uint64_t resumed = RangeStart(sent[1].range);
    EXPECT_GT(resumed, first);
    EXPECT_LE(resumed, first + expected.size() / 2);
    EXPECT_EQ(sent[1].range, "bytes=" + std::to_string(resumed) + "-" +
                                 (c.length ? std::to_string(c.offset + c.length - 1) : std::string()));
    EXPECT_EQ(sent[1].ifMatch, put.etag);
  }
}

TEST_F(AzureFaults, ABlobReplacedBetweenTheAttemptsFailsTheReadWithoutSplicing) {
  const std::string before = RandomText(200000, 1), after = RandomText(200000, 2);
  direct->PutBlob(container, "b", Bytes(before), {});
  ClientOptions options;
  options.retryFirstDelayMs = 1;
  auto client = Proxied(options);
  proxy.Mode("cutheld");
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    Download into;
    into.write = [](char* from, std::size_t size, std::size_t count, void* p) {
      static_cast<std::string*>(p)->append(from, size * count);
      return size * count;
    };
    into.stream = &got;
    try {
      client->GetRange(container, "b", kWhole, 0, into);
      return std::make_pair(got, std::string("no failure"));
    } catch (const StorageError& e) {
      return std::make_pair(got, std::to_string(e.Status()) + " " + e.what());
    }
  });
  // The first half is with the reader; the blob is replaced before the rest is asked for.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (proxy.Control("/__log").find("GET") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  direct->PutBlob(container, "b", Bytes(after), {});
  proxy.Mode("pass");
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [got, failure] = reading.get();
  EXPECT_EQ(failure.rfind("412 the blob changed while it was read", 0), 0u) << failure;
  EXPECT_LE(got.size(), before.size() / 2);
  EXPECT_TRUE(got == before.substr(0, got.size())) << "only bytes of the first version";
}

// Six answers of 503 are waited out with waits that double (each at least 0.8 of its bound, which
// no load can shorten); a Retry-After is waited out though the back-off would be far shorter.
TEST_F(AzureFaults, ABusyServiceIsWaitedOutWithGrowingWaits) {
  direct->PutBlob(container, "b", Bytes("payload"), {});
  ClientOptions options;
  options.retryFirstDelayMs = 20;
  auto client = Proxied(options);
  proxy.Mode("fail503 6");
  EXPECT_TRUE(client->GetBlobProperties(container, "b", nullptr, nullptr));
  auto gaps = Gaps();
  ASSERT_EQ(gaps.size(), 6u);
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 16 << i) << i;

  attempts.clear();
  options.retryFirstDelayMs = 1;
  auto patient = Proxied(options);
  proxy.Mode("busy 1");
  EXPECT_TRUE(patient->GetBlobProperties(container, "b", nullptr, nullptr));
  gaps = Gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_GE(gaps[0], 1000) << "Retry-After: 1";
}

TEST_F(AzureFaults, AServiceBusyForLongerThanTheTimeBoundEndsTheRequestWithItsStatus) {
  ClientOptions options;
  options.retryFirstDelayMs = 20;
  options.retryTimeLimitMs = 300;
  options.maxAttempts = 100;
  auto client = Proxied(options);
  proxy.Mode("fail503 1000");
  try {
    client->GetBlobProperties(container, "b", nullptr, nullptr);
    ADD_FAILURE() << "a busy service answered";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.Status(), 503);
  }
  const std::size_t made = Gaps().size() + 1;
  EXPECT_GE(made, 2u);
  EXPECT_LT(made, 10u);
}

}  // namespace
