// The listing contract on S3: a bucket medium over a fresh moto bucket.
#include <memory>

#include "KvTestSystem.h"
#include "S3Bucket.h"
#include "listing_conformance.h"
#include "moto_fixture.h"

namespace {

class S3ListingBackend {
 public:
  bool Available(std::string& why) {
    why = "KV_MOTO_ENDPOINT is not set";
    return !pwtest::MotoHost().empty();
  }
  void SetUp() {
    m_endpoint = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
    m_endpoint->NewBucket(m_bucket);
    ASSERT_TRUE(m_bucket);
    m_name = pwtest::UniqueBucketName("listing");
    m_bucket->Bind(CString::FromUtf8(m_name), CString());
    CS3Result r = m_bucket->Create();
    ASSERT_TRUE(r) << r.Message();
    m_medium = std::make_unique<CS3Bucket>(&m_system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    m_medium->Attach(m_bucket);
  }
  void TearDown() {
    m_medium.reset();
    if (!m_bucket || m_name.empty()) return;
    std::vector<std::pair<CString, std::string>> failed;
    if (!m_names.empty()) m_bucket->DeleteObjects(m_names, failed);
    m_bucket->Delete();
  }
  CStatus List(const CString& prefix, DWORD groups, bool metadata, DWORD format, void* user,
               CCloudInterface::ListCallback callback, void* context) {
    return m_medium->ListObjectsAsync(prefix, groups, metadata, format, user, callback, context);
  }
  void Put(const std::string& name, const std::map<std::string, std::string>& metadata = {}) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    m_bucket->OpenObject(o, CString::FromUtf8(name));
    for (const auto& [key, value] : metadata) o->SetMetadata(CString::FromUtf8(key), CString::FromUtf8(value));
    CS3Result r = o->Write(name.data(), std::uint32_t(name.size()));
    ASSERT_TRUE(r) << r.Message();
    m_names.push_back(CString::FromUtf8(name));
  }
  // A bucket that is gone answers every listing request with an error.
  void BreakListing() {
    std::vector<std::pair<CString, std::string>> failed;
    m_bucket->DeleteObjects(m_names, failed);
    m_names.clear();
    ASSERT_TRUE(bool(m_bucket->Delete()));
    m_name.clear();
  }

 private:
  KvTestSystem m_system;
  std::shared_ptr<CAWSEndpoint> m_endpoint;
  refcnt_ptr<CAWSEndpoint::CBucket> m_bucket;
  std::string m_name;
  std::vector<CString> m_names;
  std::unique_ptr<CS3Bucket> m_medium;
};

}  // namespace

namespace listingtest {
INSTANTIATE_TYPED_TEST_SUITE_P(S3, ListingConformance, ::testing::Types<S3ListingBackend>);
}  // namespace listingtest
