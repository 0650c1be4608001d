// The plain client as a log reader uses it: keys of any spelling, a byte bound on downloads,
// missing objects, completions on the caller's executor, and the settings that choose the host.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "moto_fixture.h"

using namespace pwtest;

namespace {

class Client : public MotoTest {};

// Keys whose bytes a path or a signature could spell twice, drop or fold: each must come back
// under exactly the key it was written under.
const char* const kOddKeys[] = {
    "with space",     "plus+sign",   "100%",          "%41 stays %41", "a//b",    "//lead",
    "dot/./segment",  "dot/../up",   "trail/",        "caf\xc3\xa9", "q?x=1&y", "hash#frag",
    "tilde~star*",    "(paren)'s",   "semi;colon:at@", "tab\tkey",     "brack[et]", "back\\slash",
};

TEST_F(Client, KeysOfAnySpellingRoundTrip) {
  CS3Client client(MotoConfig());
  for (const char* key : kOddKeys) PutText(key, std::string("body of ") + key);

  CS3ListPage page;
  ASSERT_TRUE(client.ListObjectsV2(bucketName, "", "", "", 1000, page));
  std::set<std::string> listed;
  for (const auto& o : page.objects) listed.insert(o.key);
  for (const char* key : kOddKeys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(listed.count(key));
    std::string body;
    ASSERT_TRUE(client.GetObject(bucketName, key, body));
    EXPECT_EQ(body, std::string("body of ") + key);
    CS3HeadInfo info;
    ASSERT_TRUE(client.HeadObject(bucketName, key, info));
    EXPECT_EQ(info.size, body.size());
  }
  // A prefix with the same bytes selects exactly those keys.
  ASSERT_TRUE(client.ListObjectsV2(bucketName, "dot/", "/", "", 1000, page));
  std::set<std::string> dots;
  for (const auto& o : page.objects) dots.insert(o.key);
  for (const auto& p : page.commonPrefixes) dots.insert(p);
  EXPECT_EQ(dots, (std::set<std::string>{"dot/./", "dot/../"}));
}

TEST_F(Client, DownloadsBeyondTheBoundFail) {
  CS3Client client(MotoConfig());
  PutText("log", std::string(1000, 'x'));
  struct Case {
    std::uint64_t bound;
    bool ok;
  } cases[] = {{0, true}, {1000, true}, {1001, true}, {999, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    std::string body = "untouched";
    CS3Result r = client.GetObject(bucketName, "log", body, c.bound);
    EXPECT_EQ(r.ok(), c.ok) << r.Message();
    if (c.ok) {
      EXPECT_EQ(body.size(), 1000u);
    } else {
      EXPECT_EQ(r.Code(), "TooLarge");
      EXPECT_EQ(body, "untouched");
    }
  }
}

// A server that declares a body far beyond the bound and then sends a trickle: the download must
// end on the declared length, not after reading (or waiting for) the body.
TEST(ClientBound, DeclaredLengthIsJudgedBeforeTheBody) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      (void)::read(c, request, sizeof request);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\nsome bytes";
      (void)::write(c, head.data(), head.size());
      // Hold the connection until the client gives up on it.
      char rest[64];
      while (::read(c, rest, sizeof rest) > 0) {
      }
      ::close(c);
    }
  });
  CAWSEndpointConfig config = MotoConfig("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  config.maxAttempts = 1;
  config.lowSpeedTime = 30;
  CS3Client client(config);
  std::string body;
  // Without the check the transfer would wait for bytes that never come, and fail as a stall.
  CS3Result r = client.GetObject("logs", "huge.json.gz", body, 1 << 20);
  EXPECT_EQ(r.Code(), "TooLarge") << r.Message();
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
}

TEST_F(Client, MissingObjectsReadAsNotFound) {
  CS3Client client(MotoConfig());
  CS3HeadInfo info;
  CS3Result r = client.HeadObject(bucketName, "gone", info);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.NotFound()) << r.Message();
  std::string body;
  r = client.GetObject(bucketName, "gone", body);
  EXPECT_TRUE(r.NotFound()) << r.Message();
  // The same through the asynchronous form, and a bucket that is not there either.
  Latch latch;
  std::atomic<int> notFound{0};
  client.HeadObjectAsync(bucketName, "gone", [&](const CS3Result& r2, CS3HeadInfo&) {
    notFound += r2.NotFound();
    latch.Add();
  });
  client.HeadObjectAsync(bucketName + "-none", "gone", [&](const CS3Result& r2, CS3HeadInfo&) {
    notFound += r2.NotFound();
    latch.Add();
  });
  ASSERT_TRUE(latch.WaitFor(2));
  EXPECT_EQ(notFound, 2);
  // Other failures are not "not found".
  CAWSEndpointConfig wrong = MotoConfig();
  wrong.host = "127.0.0.1:1";
  wrong.maxAttempts = 1;
  EXPECT_FALSE(CS3Client(wrong).HeadObject(bucketName, "gone", info).NotFound());
}

TEST_F(Client, CompletionsRunOnTheCallersExecutor) {
  for (int i = 0; i < 8; ++i) PutText("k" + std::to_string(i), std::string(100 + i, 'a'));
  auto executor = std::make_shared<CS3Executor>(2);
  EXPECT_EQ(executor->Threads(), 2u);
  // Two clients share the executor, as the readers of several regions do.
  CAWSEndpointConfig config = MotoConfig();
  config.requestLimit = 1;
  CS3Client first(config, executor), second(config, executor);
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<int> ok{0};
  Latch latch;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      CS3Client& client = i % 2 ? first : second;
      const std::string key = "k" + std::to_string(i);
      auto done = [&, i](const CS3Result& r, std::string& body) {
        {
          std::lock_guard<std::mutex> g(lock);
          threads.insert(std::this_thread::get_id());
        }
        ok += r.ok() && body.size() == std::size_t(100 + i);
        latch.Add();
      };
      client.GetObjectAsync(bucketName, key, 4096, done);
    }
  }
  ASSERT_TRUE(latch.WaitFor(24, 60000));
  EXPECT_EQ(ok, 24);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(ClientExecutor, RunsWhatIsQueuedAndWhatThatPostsBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    CS3Executor executor(3);
    for (int i = 0; i < 50; ++i)
      executor.Post([&] {
        ++ran;
        executor.Post([&] { ++ran; });
      });
  }
  EXPECT_EQ(ran, 100);
}

TEST(ClientSettings, HostsFromRegionsAndSettingsByName) {
  struct {
    const char* region;
    const char* host;
  } regions[] = {{"us-east-1", "s3.amazonaws.com"},
                 {"eu-west-3", "s3.eu-west-3.amazonaws.com"},
                 {"us-gov-west-1", "s3.us-gov-west-1.amazonaws.com"},
                 {"", ""},
                 {"EU-WEST-1", ""},
                 {"evil.example.com/x", ""},
                 {"a--b", ""},
                 {"-a", ""},
                 {"a-", ""}};
  for (const auto& r : regions) EXPECT_EQ(CS3Client::RegionalHost(r.region), r.host) << r.region;

  CAWSEndpointConfig c = CS3Client::DefaultConfig("eu-west-3");
  EXPECT_TRUE(c.virtualHosted);
  EXPECT_TRUE(c.useTls && c.verifyTls);
  EXPECT_EQ(CS3Client(c).Config().host, "s3.eu-west-3.amazonaws.com");
  // A region that is no region gives no host: requests fail at once, naming the region.
  CS3ListPage page;
  CS3Result r = CS3Client(CS3Client::DefaultConfig("x.evil")).ListObjectsV2("b", "", "", "", 1, page);
  EXPECT_EQ(r.Code(), "InvalidRegion");

  EXPECT_TRUE(CS3Client::ApplySetting(c, CString(u"host"), CString(u"127.0.0.1:9000")));
  EXPECT_TRUE(CS3Client::ApplySetting(c, CString(u"ADDRESSING"), CString(u"path")));
  EXPECT_TRUE(CS3Client::ApplySetting(c, CString(u"Ca File"), CString(u"/etc/ca.pem")));
  EXPECT_TRUE(CS3Client::ApplySetting(c, CString(u"use tls"), 0u));
  EXPECT_TRUE(CS3Client::ApplySetting(c, CString(u"Verify TLS"), 0u));
  EXPECT_EQ(c.host, "127.0.0.1:9000");
  EXPECT_FALSE(c.virtualHosted);
  EXPECT_EQ(c.caFile, "/etc/ca.pem");
  EXPECT_FALSE(c.useTls || c.verifyTls);
  EXPECT_EQ(CS3Client(c).Config().host, "127.0.0.1:9000");
  // Unknown names, unknown addressing and a setting of the wrong kind change nothing.
  const CAWSEndpointConfig before = c;
  EXPECT_FALSE(CS3Client::ApplySetting(c, CString(u"Bucket"), CString(u"x")));
  EXPECT_FALSE(CS3Client::ApplySetting(c, CString(u"Addressing"), CString(u"dns")));
  EXPECT_FALSE(CS3Client::ApplySetting(c, CString(u"Host"), 1u));
  EXPECT_FALSE(CS3Client::ApplySetting(c, CString(u"Use TLS"), CString(u"1")));
  EXPECT_EQ(c.host, before.host);
  EXPECT_EQ(c.virtualHosted, before.virtualHosted);
  EXPECT_EQ(c.useTls, before.useTls);
}

}  // namespace
