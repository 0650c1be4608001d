// Retries and the request limit, with a fault-injecting proxy in front of moto.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <sstream>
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
  // The object `key` of the test's bucket through another endpoint.
  refcnt_ptr<CAWSEndpoint::CObject> ObjectVia(CAWSEndpoint& on, const char16_t* key) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    BucketHandle(on, bucketName)->OpenObject(o, key);
    return o;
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

// A listing with metadata keeps the head and tag requests of several objects in flight across its
// small pages and still hands the objects on in the store's order; an object the store refuses
// ends the listing with the store's answer, after every object before it and none after.
TEST_F(Retry, ListingsWithMetadataAskForSeveralObjectsAtOnceInTheStoresOrder) {
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m-%02d", i);
    all.push_back(name);
    PutText(name, name);
  }
  struct Case {
    const char* mode;
    std::size_t delivered;
    const char* error;
  } cases[] = {{"delay 30", all.size(), nullptr}, {"deny m-13", 13, "403"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    proxy.Control("/__mode", c.mode);
    Listed l;
    ASSERT_TRUE(proxied->ListObjectsAsync(u"m-", 0, true, 1, &l, OnListed, &l));
    ASSERT_TRUE(l.final.WaitFor(1));
    std::lock_guard<std::mutex> g(l.lock);
    EXPECT_EQ(l.names, std::vector<std::string>(all.begin(), all.begin() + c.delivered));
    EXPECT_EQ(l.finals, 1);
    if (c.error) {
      ASSERT_EQ(l.errors.size(), 1u);
      EXPECT_NE(l.errors[0].find(c.error), std::string::npos) << l.errors[0];
    } else {
      EXPECT_TRUE(l.errors.empty());
      // More objects at once than two pages hold.
      EXPECT_GT(Stats().second, 6);
    }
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
      // Until the reply's headers are in, only the base counts: it has room for a slow store to
      // answer on a loaded machine, while the size's share (4 s) is what lets the 2 s body through.
      {"within a ceiling scaled by the reply's size", "trickle 200", 0, 0, 3000, 100, true},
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
    refcnt_ptr<CAWSEndpoint::CObject> o = ObjectVia(slow, u"slow");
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

namespace {

std::vector<std::chrono::steady_clock::time_point> g_attempts;
void TimeAttempt(void*, const char* text) {
  if (!std::strstr(text, ", attempt ")) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_attempts.push_back(std::chrono::steady_clock::now());
}
std::vector<std::int64_t> AttemptGaps() {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < g_attempts.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(g_attempts[i] - g_attempts[i - 1]).count());
  g_attempts.clear();
  return gaps;
}

std::string QuotedMd5(const std::vector<std::uint8_t>& data) {
  unsigned char d[16];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s = "\"";
  for (unsigned i = 0; i < len; ++i) s += {hex[d[i] >> 4], hex[d[i] & 15]};
  return s + "\"";
}

// The proxy's /__ranges: request, range and If-Match of each request since the mode changed.
std::vector<std::vector<std::string>> SentRanges(FaultProxy& proxy) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(proxy.Control("/__ranges"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    fields.resize(3);
    out.push_back(fields);
  }
  return out;
}

}  // namespace

// Six answers of 503 are waited out with waits that double (each at least 0.8 of its bound, which
// no load can shorten); a Retry-After is waited out though the back-off would be far shorter; a
// store busy for longer than the request's time bound ends it with the store's status.
TEST_F(Retry, ABusyStoreIsWaitedOutWithGrowingWaitsWithinTheTimeBound) {
  PutText("k", "payload");
  CAWSLogger::SetLogFunction(TimeAttempt, nullptr);
  struct Case {
    const char* mode;
    std::uint32_t baseMs, totalMs;
    bool ok;
  } cases[] = {{"fail503 6", 20, 120000, true}, {"busy 1", 1, 120000, true}, {"fail503 1000", 20, 300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CAWSEndpointConfig config = ProxiedConfig();
    config.retryBaseMs = c.baseMs;
    config.retryCapMs = 20000;
    config.retryTotalMs = c.totalMs;
    config.maxAttempts = 100;
    CAWSEndpoint patient(config);
    refcnt_ptr<CAWSEndpoint::CObject> o = ObjectVia(patient, u"k");
    AttemptGaps();
    proxy.Mode(c.mode);
    std::string body;
    CS3Result r = o->ReadAll(body);
    const auto gaps = AttemptGaps();
    EXPECT_EQ(bool(r), c.ok) << r.Message();
    if (!c.ok) {
      EXPECT_EQ(r.HttpStatus(), 503);
      EXPECT_EQ(r.Code(), "SlowDown");
      EXPECT_GE(gaps.size(), 1u);
      EXPECT_LT(gaps.size(), 9u);
    } else if (c.baseMs == 1) {
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_GE(gaps[0], 1000) << "Retry-After: 1";
    } else {
      EXPECT_EQ(body, "payload");
      ASSERT_EQ(gaps.size(), 6u);
      for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 16 << i) << i;
    }
  }
}

// A ranged read broken off mid-body is taken up from its next byte, of the same version only; an
// object replaced in between fails the read, with none of the new version's bytes delivered.
TEST_F(Retry, ABrokenRangedReadCarriesOnFromItsNextByteOfTheSameVersion) {
  const auto data = RandomBytes(300000, 17);
  Put("r", data);
  const std::uint64_t offset = 1000, length = 200000;
  for (const char* how : {"reset", "short"}) {
    SCOPED_TRACE(how);
    proxy.Mode(std::string("cutonce ") + how);
    refcnt_ptr<CAWSEndpoint::CObject> o;
    proxied->OpenObject(o, u"r");
    std::vector<std::uint8_t> got(length);
    CS3Result r = o->Read(got.data(), offset, length);
    ASSERT_TRUE(r) << r.Message();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + offset));
    const auto sent = SentRanges(proxy);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][1], "bytes=1000-200999");
    EXPECT_EQ(sent[0][2], "-");
    const std::uint64_t resumed = std::stoull(sent[1][1].substr(6));
    EXPECT_GT(resumed, offset);
    EXPECT_LE(resumed, offset + length / 2);
    EXPECT_EQ(sent[1][1], "bytes=" + std::to_string(resumed) + "-200999");
    EXPECT_EQ(sent[1][2], QuotedMd5(data));
  }

  proxy.Mode("cutheld");
  refcnt_ptr<CAWSEndpoint::CObject> o;
  proxied->OpenObject(o, u"r");
  std::vector<std::uint8_t> got(length, 0);
  auto reading = std::async(std::launch::async, [&] { return o->Read(got.data(), offset, length); });
  for (int i = 0; i < 1500 && proxy.Control("/__log").find("GET") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Put("r", RandomBytes(300000, 18));
  proxy.Mode("pass");
  const CS3Result r = reading.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 412);
  EXPECT_NE(r.Message().find("changed while it was read"), std::string::npos) << r.Message();
  // What arrived is the old version's, and nothing was written past it.
  std::size_t arrived = 0;
  while (arrived < length && got[arrived] == data[offset + arrived]) ++arrived;
  EXPECT_GT(arrived, 0u);
  EXPECT_LE(arrived, length / 2 + 64);
  EXPECT_TRUE(std::all_of(got.begin() + length / 2 + 64, got.end(), [](std::uint8_t b) { return b == 0; }));
}
