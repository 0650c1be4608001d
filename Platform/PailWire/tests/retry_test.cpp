// Retries and the request limit, with a fault-injecting proxy in front of moto.
#include <curl/curl.h>

#include <thread>

#include "moto_fixture.h"

using namespace pwtest;

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;
void Capture(void*, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_lines.emplace_back(text);
}

// What a listing delivered. After 50 names the callback stops the listing, so that a listing
// that goes round for ever still ends.
struct Listed {
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<std::string> errors;
  int finals = 0;
  Latch final;
};

bool OnListed(void* user, void*, const char16_t*, const char16_t* name, const char* error, std::uint32_t,
              std::uint64_t, CCloudInterface::TimesGetter, CCloudInterface::MetadataGetter,
              CCloudInterface::MetadataSetter, CCloudInterface::MetadataUploader, void*) {
  auto* l = static_cast<Listed*>(user);
  {
    std::lock_guard<std::mutex> g(l->lock);
    if (name && !error) {
      l->names.push_back(CString(name).ToUtf8());
      return l->names.size() >= 50;
    }
    ++l->finals;
    if (error) l->errors.emplace_back(error);
  }
  l->final.Add();
  return false;
}

class Retry : public MotoTest {
 protected:
  void SetUp() override {
    MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(proxy.Start());
    viaProxy = std::make_shared<CAWSEndpoint>(ProxiedConfig());
    viaProxy->NewBucket(proxied);
    proxied->Bind(CString::FromUtf8(bucketName), CString());
  }
  // Small pages, and copies by parts from 5 MiB on, so that the tests can reach those paths.
  CAWSEndpointConfig ProxiedConfig() {
    CAWSEndpointConfig c = MotoConfig(proxy.Host());
    c.listPageSize = 3;
    c.multipartCopyThreshold = 5u << 20;
    c.copyPartSize = 5u << 20;
    return c;
  }
  void TearDown() override {
    CAWSLogger::SetLogFunction(nullptr, nullptr);
    proxy.Stop();
    MotoTest::TearDown();
  }
  std::pair<int, int> Stats() {
    const std::string s = proxy.Control("/__stats");
    int requests = 0, concurrent = 0;
    std::sscanf(s.c_str(), "%d %d", &requests, &concurrent);
    return {requests, concurrent};
  }

  FaultProxy proxy;
  std::shared_ptr<CAWSEndpoint> viaProxy;
  refcnt_ptr<CAWSEndpoint::CBucket> proxied;
};

}  // namespace

TEST_F(Retry, SlowDownTwiceThenSuccess) {
  PutText("k", "payload");
  proxy.Control("/__mode", "fail503 2");
  refcnt_ptr<CAWSEndpoint::CObject> o;
  proxied->OpenObject(o, u"k");
  std::string body;
  CS3Result r = o->ReadAll(body);
  ASSERT_TRUE(r) << r.Message();
  EXPECT_EQ(body, "payload");
  EXPECT_EQ(Stats().first, 3);

  // An upload is retried the same way: its body is sent again from the caller's buffer.
  proxy.Control("/__mode", "fail503 2");
  refcnt_ptr<CAWSEndpoint::CObject> w;
  proxied->OpenObject(w, u"k2");
  ASSERT_TRUE(w->Write("again", 5));
  EXPECT_EQ(Stats().first, 3);
  ASSERT_TRUE(Object("k2")->ReadAll(body));
  EXPECT_EQ(body, "again");
}

TEST_F(Retry, ServerErrorsBeyondTheAttemptsFail) {
  proxy.Control("/__mode", "fail503 100");
  bool exists;
  CS3Result r = proxied->Exists(exists);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 503);
  EXPECT_EQ(Stats().first, int(MotoConfig().maxAttempts));
}

TEST_F(Retry, ClientErrorIsNotRetried) {
  proxy.Control("/__mode", "fail400");
  refcnt_ptr<CAWSEndpoint::CObject> o;
  proxied->OpenObject(o, u"k");
  char buf[4];
  CS3Result r = o->Read(buf, 0, 4);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 400);
  EXPECT_EQ(r.Code(), "InvalidArgument");
  EXPECT_EQ(Stats().first, 1);
}

TEST_F(Retry, TransportFailuresAreRetriedAndReported) {
  CAWSEndpointConfig c = MotoConfig("127.0.0.1:" + std::to_string(FreePort()));
  c.maxAttempts = 3;
  CAWSEndpoint dead(c);
  std::atomic<int> networkErrors{0};
  dead.SetRequestLimit(0, [&] { ++networkErrors; });
  CAWSLogger::SetLogFunction(Capture, nullptr);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.clear();
  }
  std::vector<std::pair<std::string, std::uint64_t>> buckets;
  CS3Result r = dead.ListBucketNames(buckets);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 0);
  EXPECT_EQ(r.Code(), "NetworkError");
  EXPECT_EQ(networkErrors.load(), 1);
  {
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_lines.size(), 3u);
  }
  refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> list;
  dead.ListBuckets(list);
  EXPECT_FALSE(list);
}

TEST_F(Retry, RequestLimitBoundsRequestsInFlight) {
  for (int i = 0; i < 8; ++i) PutText("r" + std::to_string(i), "0123456789");
  proxy.Control("/__mode", "delay 100");
  viaProxy->SetRequestLimit(2, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      refcnt_ptr<CAWSEndpoint::CObject> o;
      proxied->OpenObject(o, CString::FromUtf8("r" + std::to_string(i)));
      char buf[10];
      if (o->Read(buf, 0, 10)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const auto [requests, concurrent] = Stats();
  EXPECT_EQ(requests, 8);
  EXPECT_LE(concurrent, 2);
  EXPECT_GE(concurrent, 1);
}

// A whole object read succeeds only with every byte of the object: a reply without a length is
// checked against the object's size, and a declared length that is not met is a failure.
TEST_F(Retry, WholeObjectReadsSucceedOnlyWithEveryByte) {
  const auto data = RandomBytes(300000, 11);
  Put("whole", data);
  const std::string expected(data.begin(), data.end());
  struct Case {
    const char* mode;
    bool ok;
  };
  const Case cases[] = {{"pass", true}, {"nolength", true}, {"truncate", false}, {"short", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    proxy.Control("/__mode", c.mode);
    refcnt_ptr<CAWSEndpoint::CObject> o;
    proxied->OpenObject(o, u"whole");
    std::string body;
    CS3Result r = o->ReadAll(body);
    EXPECT_EQ(bool(r), c.ok) << r.Message() << " with " << body.size() << " bytes";
    EXPECT_TRUE(c.ok ? body == expected : body.empty());

    CS3Client client(viaProxy->Core());
    Latch done;
    CS3Result asyncResult;
    std::size_t asyncSize = 0;
    client.GetObjectAsync(bucketName, "whole", [&](const CS3Result& result, std::string& b) {
      asyncResult = result;
      asyncSize = b.size();
      done.Add();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(bool(asyncResult), c.ok) << asyncResult.Message();
    EXPECT_EQ(asyncSize, c.ok ? data.size() : 0u);
  }
}

// A store that answers every page as if it were the first (the same continuation token, the same
// upload markers) ends the listings with a failure instead of making them go round for ever.
TEST_F(Retry, ListingsThatDoNotMoveForwardFail) {
  for (int i = 0; i < 7; ++i) PutText("n-" + std::to_string(i), "x");
  // An unfinished upload, for the upload listings.
  refcnt_ptr<CCloudInterface::CObjectWriter> w;
  ASSERT_TRUE(Object("unfinished")->NewWriter(w, nullptr, 0));
  const auto part = RandomBytes(1024, 1);
  Latch written;
  ASSERT_TRUE(w->WriteBlockAsync(
      1, 1, 3, part.data(), part.size(), nullptr, nullptr, nullptr, {},
      [](void*, void* latch, const char16_t*, const char*, void*) { static_cast<Latch*>(latch)->Add(); }, &written,
      nullptr, nullptr, 0, 0));
  ASSERT_TRUE(written.WaitFor(1));
  proxy.Control("/__mode", "repeat");

  Listed l;
  ASSERT_TRUE(proxied->ListObjectsAsync(u"n-", 0, false, 1, &l, OnListed, &l));
  ASSERT_TRUE(l.final.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(l.lock);
    EXPECT_EQ(l.names, (std::vector<std::string>{"n-0", "n-1", "n-2"}));
    EXPECT_EQ(l.finals, 1);
    ASSERT_EQ(l.errors.size(), 1u);
    EXPECT_NE(l.errors[0].find("does not move forward"), std::string::npos) << l.errors[0];
  }

  proxy.Control("/__mode", "repeat");
  CS3Result r = proxied->ListMultipartUploads();
  EXPECT_FALSE(r);
  EXPECT_NE(r.Message().find("do not move forward"), std::string::npos) << r.Message();
  EXPECT_EQ(Stats().first, 2);

  // The parts of one object look for its upload the same way.
  refcnt_ptr<CAWSEndpoint::CBucket> fresh;
  viaProxy->NewBucket(fresh);
  fresh->Bind(CString::FromUtf8(bucketName), CString());
  refcnt_ptr<CAWSEndpoint::CObject> o;
  fresh->OpenObject(o, u"unfinished");
  refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> parts;
  r = o->ListParts(parts);
  EXPECT_FALSE(r);
  EXPECT_NE(r.Message().find("do not move forward"), std::string::npos) << r.Message();
}

// Every attempt has a deadline: a transfer below the low-speed limit fails, and so does one that
// outlasts its ceiling, which grows with the size of the reply. A missed deadline is retried.
TEST_F(Retry, SlowTransfersMissTheirDeadlines) {
  const auto data = RandomBytes(400, 5);
  Put("slow", data);
  struct Case {
    const char* what;
    const char* mode;
    std::uint32_t lowSpeedLimit, lowSpeedTime, timeoutBaseMs, timeoutRate;
    bool ok;
  };
  const Case cases[] = {
      {"below the low-speed limit", "trickle 20", 100, 1, 0, 0, false},
      {"past the ceiling", "trickle 200", 0, 0, 1000, 1u << 20, false},
      {"within a ceiling scaled by the reply's size", "trickle 200", 0, 0, 500, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAWSEndpointConfig config = ProxiedConfig();
    config.maxAttempts = 2;
    config.lowSpeedLimit = c.lowSpeedLimit;
    config.lowSpeedTime = c.lowSpeedTime;
    config.timeoutBaseMs = c.timeoutBaseMs;
    config.timeoutRate = c.timeoutRate;
    CAWSEndpoint slow(config);
    refcnt_ptr<CAWSEndpoint::CBucket> b;
    slow.NewBucket(b);
    b->Bind(CString::FromUtf8(bucketName), CString());
    refcnt_ptr<CAWSEndpoint::CObject> o;
    b->OpenObject(o, u"slow");
    proxy.Control("/__mode", c.mode);
    std::string body;
    CS3Result r = o->ReadAll(body);
    EXPECT_EQ(bool(r), c.ok) << r.Message();
    if (c.ok) {
      EXPECT_TRUE(body == std::string(data.begin(), data.end()));
      EXPECT_EQ(Stats().first, 1);
    } else {
      EXPECT_EQ(r.Code(), "NetworkError");
      EXPECT_EQ(Stats().first, 2);
    }
  }
}

// A completion answered 200 with an InternalError document is a transient failure: retried like a
// 500, and reported with its code when it persists.
TEST_F(Retry, CompletionAnsweredWithInternalErrorIsRetried) {
  const auto data = RandomBytes((5u << 20) + 1, 13);
  Put("source", data);
  struct Copied {
    std::string error;
    Latch latch;
  };
  const auto onCopied = [](void* user, void*, const char16_t*, const char16_t*, const char* error, std::uint32_t,
                           CCloudInterface::MetadataGetter, void*) {
    auto* c = static_cast<Copied*>(user);
    c->error = error ? error : "";
    c->latch.Add();
  };
  struct Case {
    const char* mode;
    bool ok;
  };
  const Case cases[] = {{"complete500 2", true}, {"complete500 100", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    proxy.Control("/__mode", c.mode);
    refcnt_ptr<CAWSEndpoint::CObject> target;
    proxied->OpenObject(target, u"copy");
    Copied copied;
    ASSERT_TRUE(target->StartCopy(u"source", 0, &copied, onCopied, nullptr));
    ASSERT_TRUE(copied.latch.WaitFor(1, 60000));
    if (c.ok) {
      EXPECT_EQ(copied.error, "");
      std::string body;
      ASSERT_TRUE(Object("copy")->ReadAll(body));
      EXPECT_TRUE(body == std::string(data.begin(), data.end()));
    } else {
      EXPECT_NE(copied.error.find("InternalError"), std::string::npos) << copied.error;
    }
  }
  // The failed copy left no unfinished upload behind.
  ASSERT_TRUE(bucket->ListMultipartUploads());
  EXPECT_TRUE(bucket->MultipartUploads().empty());
}
