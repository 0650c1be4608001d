// Signature checking against a moto of its own with authentication turned on: the first three
// actions (making an IAM user, its key and its policy) pass unchecked, every later request must
// carry a valid Signature V4. Its own server, because switching authentication on would break the
// other tests sharing the common one.
#include <curl/curl.h>

#include <pugixml.hpp>

#include <ctime>
#include <mutex>

#include "PailWire/SigV4.h"
#include "moto_fixture.h"

using namespace pwtest;

namespace {

std::size_t Collect(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One IAM action as a signed form POST.
std::string Iam(const std::string& host, const std::string& form) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  pailwire::SigV4Request rq;
  rq.method = "POST";
  rq.encodedPath = "/";
  rq.headers = {{"host", host}, {"x-amz-date", date}, {"content-type", "application/x-www-form-urlencoded"}};
  rq.payloadHash = pailwire::HexSha256(form.data(), form.size());
  pailwire::SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "bootstrap", "us-east-1", "iam");
  const std::string auth = signer.Authorization(rq, date);
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  for (auto& [k, v] : rq.headers) h = curl_slist_append(h, (k + ": " + v).c_str());
  h = curl_slist_append(h, ("authorization: " + auth).c_str());
  std::string out;
  const std::string url = "http://" + host + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return out;
}

std::mutex g_lock;
std::string g_log;
void Capture(void*, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_log += text;
  g_log += '\n';
}

class SignatureChecking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    const int port = FreePort();
    ASSERT_TRUE(moto.Start({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port)},
                           {"INITIAL_NO_AUTH_ACTION_COUNT=3"}));
    ASSERT_TRUE(WaitForPort(port, 30000));
    host = "127.0.0.1:" + std::to_string(port);
    Iam(host, "Action=CreateUser&UserName=pailwire&Version=2010-05-08");
    const std::string key = Iam(host, "Action=CreateAccessKey&UserName=pailwire&Version=2010-05-08");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(key.c_str())) << key;
    auto k = doc.child("CreateAccessKeyResponse").child("CreateAccessKeyResult").child("AccessKey");
    keyId = k.child_value("AccessKeyId");
    secret = k.child_value("SecretAccessKey");
    ASSERT_FALSE(keyId.empty()) << key;
    Iam(host,
        "Action=PutUserPolicy&UserName=pailwire&PolicyName=all&Version=2010-05-08&PolicyDocument="
        "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Action%22%3A%22"
        "s3%3A%2A%22%2C%22Resource%22%3A%22%2A%22%7D%5D%7D");
  }
  void TearDown() override {
    CAWSLogger::SetLogFunction(nullptr, nullptr);
    moto.Stop();
  }
  CAWSEndpointConfig Config(const std::string& secretKey) {
    CAWSEndpointConfig c = MotoConfig(host);
    c.accessKeyId = keyId;
    c.secretAccessKey = secretKey;
    c.maxAttempts = 1;
    return c;
  }

  Child moto;
  std::string host, keyId, secret;
};

}  // namespace

TEST_F(SignatureChecking, RightSecretIsAcceptedWrongSecretRefused) {
  CAWSLogger::SetLogFunction(Capture, nullptr);
  CAWSEndpoint good(Config(secret));
  refcnt_ptr<CAWSEndpoint::CBucket> b;
  good.NewBucket(b);
  b->Bind(u"signed-bucket", CString());
  CS3Result r = b->Create();
  ASSERT_TRUE(r) << r.Message();

  // Each kind of request the library signs: payload, query, metadata and tag headers, ranges.
  // The test server rebuilds the path it checks with '+', '(' and the like left unescaped, where
  // the service escapes every byte but the unreserved ones (the published example's '$' shows
  // it), so keys and query values here keep to characters both spell alike.
  refcnt_ptr<CAWSEndpoint::CObject> o;
  b->OpenObject(o, u"dir/a key_with.odd~chars");
  o->SetMetadata(u"Korvane_BlockNumber", u"1");
  o->SetTag(u"Korvane_Owner", u"00000001;O:BA");
  ASSERT_TRUE(r = o->Write("signed payload", 14)) << r.Message();
  char buf[6];
  ASSERT_TRUE(r = o->Read(buf, 7, 6)) << r.Message();
  EXPECT_EQ(std::string(buf, 6), "payloa");
  ASSERT_TRUE(r = o->GetTagging()) << r.Message();
  ASSERT_TRUE(r = b->SetAbortIncompleteUploads(3)) << r.Message();
  CS3Client client(good.Core());
  CS3ListPage page;
  ASSERT_TRUE(r = client.ListObjectsV2("signed-bucket", "dir", "", "", 10, page)) << r.Message();
  ASSERT_EQ(page.objects.size(), 1u);

  CAWSEndpoint bad(Config(secret + "x"));
  refcnt_ptr<CAWSEndpoint::CBucket> b2;
  bad.NewBucket(b2);
  b2->Bind(u"signed-bucket", CString());
  refcnt_ptr<CAWSEndpoint::CObject> o2;
  b2->OpenObject(o2, u"dir/a key_with.odd~chars");
  r = o2->Read(buf, 0, 6);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 403);
  EXPECT_EQ(r.Code(), "SignatureDoesNotMatch");

  // The log saw the requests, but never the secret or a signature.
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_NE(g_log.find("PUT /signed-bucket"), std::string::npos);
  EXPECT_EQ(g_log.find(secret), std::string::npos) << secret << "\n" << g_log;
  EXPECT_EQ(g_log.find("Signature="), std::string::npos);
  EXPECT_EQ(g_log.find("AWS4-HMAC-SHA256"), std::string::npos);
}

// A host configured with its scheme's default port reaches the store through a proxy that writes
// the Host header without that port, as proxies do. The signature must then still hold: the
// library sends and signs the host in that same normal form.
TEST_F(SignatureChecking, DefaultPortIsNeitherSentNorSigned) {
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(host));
  const int port = proxy.Port();
  // libcurl takes its proxy from the environment; this process runs one test.
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
  setenv("http_proxy", proxyUrl.c_str(), 1);
  setenv("no_proxy", "", 1);
  unsetenv("NO_PROXY");
  CAWSEndpointConfig c = Config(secret);
  c.host = "localhost:80";
  CAWSEndpoint viaProxy(c);
  refcnt_ptr<CAWSEndpoint::CBucket> b;
  viaProxy.NewBucket(b);
  b->Bind(u"default-port", CString());
  CS3Result r = b->Create();
  EXPECT_TRUE(r) << r.Message();
  refcnt_ptr<CAWSEndpoint::CObject> o;
  b->OpenObject(o, u"k");
  EXPECT_TRUE(r = o->Write("through a proxy", 15)) << r.Message();
  std::string body;
  EXPECT_TRUE(r = o->ReadAll(body)) << r.Message();
  EXPECT_EQ(body, "through a proxy");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}
