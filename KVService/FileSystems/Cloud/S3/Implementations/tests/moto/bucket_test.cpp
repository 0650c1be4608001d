// The vendors' bucket overrides against moto. Amazon S3 gives every new bucket the lifecycle rule
// that aborts unfinished multipart uploads after 7 days, and deletes a bucket whose rule cannot be
// set; the rule's failure is real: a fault proxy in front of moto refuses lifecycle requests and
// passes everything else. Wasabi keeps bucket attributes in the metadata object.
#include "plugin_support.h"

#include <curl/curl.h>

#include "KvTestSystem.h"
#include "moto_fixture.h"

using namespace plugtest;

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain request to moto, which takes unsigned requests.
std::string Request(const std::string& host, const std::string& path, const std::string& body = std::string()) {
  CURL* c = curl_easy_init();
  std::string out;
  const std::string url = "http://" + host + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return out;
}

class VendorBucket : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LoadAll();
    ASSERT_TRUE(proxy.Start());
    proxied = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig(proxy.Host()));
  }
  void TearDown() override {
    for (const std::string& name : created) {
      refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(*endpoint, name);
      (void)h->Delete();
    }
    proxy.Stop();
    pwtest::MotoTest::TearDown();
  }

  static refcnt_ptr<CAWSEndpoint::CBucket> Handle(CAWSEndpoint& on, const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CBucket> h;
    on.NewBucket(h);
    h->Bind(CString::FromUtf8(name), CString());
    return h;
  }
  // A new bucket medium of the plug-in's type, mounted on a handle of `name` through `on`.
  std::unique_ptr<CS3Bucket> Medium(const char16_t* typeName, CAWSEndpoint& on, const std::string& name) {
    std::unique_ptr<CMedium> m(CFactory<CMedium>::Factory->Create(CString(typeName), &t.System()));
    auto* bucket = dynamic_cast<CS3Bucket*>(m.get());
    if (!bucket) return nullptr;
    m.release();
    bucket->Attach(Handle(on, name));
    created.push_back(name);
    return std::unique_ptr<CS3Bucket>(bucket);
  }
  bool ExistsOnMoto(const std::string& name) {
    bool exists = false;
    EXPECT_TRUE(bool(Handle(*endpoint, name)->Exists(exists)));
    return exists;
  }

  KvTestSystem t;
  pwtest::FaultProxy proxy;
  std::shared_ptr<CAWSEndpoint> proxied;
  std::vector<std::string> created;
};

}  // namespace

TEST_F(VendorBucket, ANewBucketAbortsUnfinishedUploadsAfterSevenDays) {
  const std::string name = pwtest::UniqueBucketName("amazon-rule");
  auto bucket = Medium(u"Amazon", *endpoint, name);
  ASSERT_TRUE(bucket);
  CStatus s = bucket->CreateBucket();
  ASSERT_FALSE(s.Failed()) << s.Describe().ToUtf8();
  EXPECT_TRUE(ExistsOnMoto(name));
  const std::string rules = Request(pwtest::MotoHost(), "/" + name + "?lifecycle");
  EXPECT_NE(rules.find("AbortIncompleteMultipartUpload"), std::string::npos) << rules;
  EXPECT_NE(rules.find("<DaysAfterInitiation>7</DaysAfterInitiation>"), std::string::npos) << rules;
}

TEST_F(VendorBucket, ABucketWhoseRuleFailsIsDeletedAgain) {
  proxy.Mode("faillifecycle");
  const std::string name = pwtest::UniqueBucketName("amazon-norule");
  auto bucket = Medium(u"Amazon", *proxied, name);
  ASSERT_TRUE(bucket);
  CStatus s = bucket->CreateBucket();
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  const std::string text = s.Describe().ToUtf8();
  EXPECT_NE(text.find("abort incomplete multipart upload"), std::string::npos) << text;
  EXPECT_NE(text.find(name), std::string::npos) << text;
  EXPECT_FALSE(ExistsOnMoto(name));

  // The generic plug-in sets no rule, so the same proxy lets its bucket be made.
  const std::string plain = pwtest::UniqueBucketName("plain-norule");
  auto generic = Medium(u"Core S3", *proxied, plain);
  ASSERT_TRUE(generic);
  s = generic->CreateBucket();
  EXPECT_FALSE(s.Failed()) << s.Describe().ToUtf8();
  EXPECT_TRUE(ExistsOnMoto(plain));
}

TEST_F(VendorBucket, ABucketThatCannotBeCreatedIsReportedAsTheCreation) {
  const std::string name = pwtest::UniqueBucketName("amazon-taken");
  // The store refuses the creation itself: no rule is tried and nothing is deleted.
  proxy.Mode("fail400");
  auto bucket = Medium(u"Amazon", *proxied, name);
  ASSERT_TRUE(bucket);
  CStatus s = bucket->CreateBucket();
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  const std::string text = s.Describe().ToUtf8();
  EXPECT_NE(text.find("create bucket"), std::string::npos) << text;
  EXPECT_EQ(text.find("abort incomplete"), std::string::npos) << text;
}

// Wasabi keeps a bucket's attributes in the bucket's metadata object: what one Wasabi bucket
// uploads, a fresh one reads back, while the bucket's tagging (where the core keeps them) stays
// empty.
TEST_F(VendorBucket, WasabiAttributesTravelInTheMetadataObject) {
  auto wasabi = Medium(u"Wasabi", *endpoint, bucketName);
  created.pop_back();  // the fixture's bucket: the fixture removes it
  ASSERT_TRUE(wasabi);
  ASSERT_TRUE(wasabi->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"0000ABCD-00000001-00000002")));
  CStatus s = wasabi->UploadAttributes();
  ASSERT_FALSE(s.Failed()) << s.Describe().ToUtf8();

  auto again = Medium(u"Wasabi", *endpoint, bucketName);
  created.pop_back();
  s = again->DownloadAttributes();
  ASSERT_FALSE(s.Failed()) << s.Describe().ToUtf8();
  EXPECT_EQ(again->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"0000ABCD-00000001-00000002"));

  auto tagged = Medium(u"Core S3", *endpoint, bucketName);
  created.pop_back();
  s = tagged->DownloadAttributes();
  ASSERT_FALSE(s.Failed()) << s.Describe().ToUtf8();
  EXPECT_TRUE(tagged->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
}
