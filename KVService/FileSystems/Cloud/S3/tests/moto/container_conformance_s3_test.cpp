// The container and object cases every store keeps, and the container's listing, on S3: a bucket
// medium over a fresh moto bucket.
#include <map>
#include <memory>
#include <string>

#include "KvTestSystem.h"
#include "S3Bucket.h"
#include "container_conformance.h"
#include "listing_conformance.h"
#include "moto_fixture.h"

namespace {

class S3Container {
 public:
  static constexpr DWORD kNotMountedCode = kvcode::WrongState;
  // The library matches a block against the part it registered for it when the parts were listed.
  static constexpr bool kBlockMatchesOnlyListedBlocks = true;
  // Parts belong to a multipart upload not yet completed; a completed one has none.
  static constexpr bool kResumesFromCommittedBlocks = false;
  static constexpr const char* kDownloadAttributesWord = "get bucket tagging";
  static constexpr const char* kUploadAttributesWord = "put bucket tagging";
  static constexpr const char* kDeleteObjectWord = "delete object";
  static constexpr const char* kObjectDownloadWord = "head object";
  static constexpr const char* kObjectUploadWord = "put object tagging";

  bool Available(std::string& why) {
    why = "KV_MOTO_ENDPOINT is not set";
    return !pwtest::MotoHost().empty();
  }
  void SetUp() {
    m_endpoint = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
    m_name = pwtest::UniqueBucketName("container");
    m_bucket = pwtest::BucketHandle(*m_endpoint, m_name);
    ASSERT_TRUE(m_bucket);
    CS3Result r = m_bucket->Create();
    ASSERT_TRUE(r) << r.Message();
    m_medium = Mount();
  }
  void TearDown() {
    m_medium.reset();
    if (m_bucket && !m_name.empty()) pwtest::RemoveBucket(*m_endpoint, *m_bucket, m_name);
  }

  CCloudContainer& Container() { return *m_medium; }
  std::unique_ptr<CCloudContainer> Remount() { return Mount(); }
  std::string Name() const { return m_name; }

  void Put(const std::string& name, const std::string& data, const std::map<std::string, std::string>& metadata = {}) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    m_bucket->OpenObject(o, CString::FromUtf8(name));
    for (const auto& [key, value] : metadata) o->SetMetadata(CString::FromUtf8(key), CString::FromUtf8(value));
    CS3Result r = o->Write(data.data(), std::uint32_t(data.size()));
    ASSERT_TRUE(r) << r.Message();
  }
  bool Stored(const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    m_bucket->OpenObject(o, CString::FromUtf8(name));
    bool exists = false;
    EXPECT_TRUE(bool(o->Exists(exists)));
    return exists;
  }
  // A bucket that is gone answers every request with an error.
  void RemoveStore() {
    pwtest::RemoveBucket(*m_endpoint, *m_bucket, m_name);
    bool exists = true;
    ASSERT_TRUE(bool(m_bucket->Exists(exists)));
    ASSERT_FALSE(exists);
  }
  // The bucket learns of the uploads in progress, whose parts its objects then list.
  void BlocksLeftForResume() { ASSERT_TRUE(static_cast<CS3Bucket&>(*m_medium).ListMultipartUploads().Succeeded()); }

 private:
  // A bucket medium over a new handle of the bucket, named as the bucket: nothing cached.
  std::unique_ptr<CS3Bucket> Mount() {
    auto medium = std::make_unique<CS3Bucket>(&m_system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    medium->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(m_name)));
    medium->Attach(pwtest::BucketHandle(*m_endpoint, m_name));
    return medium;
  }

  KvTestSystem m_system;
  std::shared_ptr<CAWSEndpoint> m_endpoint;
  refcnt_ptr<CAWSEndpoint::CBucket> m_bucket;
  std::string m_name;
  std::unique_ptr<CS3Bucket> m_medium;
};

}  // namespace

namespace containertest {
INSTANTIATE_TYPED_TEST_SUITE_P(S3, ContainerConformance, ::testing::Types<S3Container>);
}  // namespace containertest

namespace listingtest {
INSTANTIATE_TYPED_TEST_SUITE_P(S3, ListingConformance, ::testing::Types<containertest::ContainerListing<S3Container>>);
}  // namespace listingtest
