// The Amazon S3 plug-in. Beyond the S3 core it offers the service's regions, shows the storage
// tiers of every archived file as path properties, and gives every bucket it creates a lifecycle
// rule that aborts multipart uploads left unfinished, so that a failed upload does not keep
// costing storage.
#include "S3PlugIn.h"
#include "S3Status.h"
#include "TierProperties.h"

namespace {

const CString g_strTypeName(u"Amazon");
const CString g_strDisplayName(u"Amazon S3");

// The host stays empty: the library addresses the region's endpoint from its code.
const s3plugin::RegionRow g_regions[] = {
    {u"US West 1 (N. California)", u"us-west-1", u""},
    {u"US West 2 (Oregon)", u"us-west-2", u""},
    {u"US East 1 (N. Virginia)", u"us-east-1", u""},
    {u"US East 2 (Ohio)", u"us-east-2", u""},
    {u"Canada (Central)", u"ca-central-1", u""},
    {u"South America East 1 (S\u00e3o Paulo)", u"sa-east-1", u""},
    {u"Africa South 1 (Cape Town)", u"af-south-1", u""},
    {u"EU North 1 (Stockholm)", u"eu-north-1", u""},
    {u"EU West 1 (Ireland)", u"eu-west-1", u""},
    {u"EU West 2 (London)", u"eu-west-2", u""},
    {u"EU West 3 (Paris)", u"eu-west-3", u""},
    {u"EU Central 1 (Frankfurt)", u"eu-central-1", u""},
    {u"Europe South 1 (Milan)", u"eu-south-1", u""},
    {u"Middle East South 1 (Bahrain)", u"me-south-1", u""},
    {u"China North 1 (Beijing)", u"cn-north-1", u""},
    {u"China Northwest 1 (Ningxia)", u"cn-northwest-1", u""},
    {u"Asia Pacific Northeast 1 (Tokyo)", u"ap-northeast-1", u""},
    {u"Asia Pacific Northeast 2 (Seoul)", u"ap-northeast-2", u""},
    {u"Asia Pacific Northeast 3 (Osaka)", u"ap-northeast-3", u""},
    {u"Asia Pacific Southeast 1 (Singapore)", u"ap-southeast-1", u""},
    {u"Asia Pacific Southeast 2 (Sydney)", u"ap-southeast-2", u""},
    {u"Asia Pacific Southeast 3 (Jakarta)", u"ap-southeast-3", u""},
    {u"Asia Pacific South 1 (Mumbai)", u"ap-south-1", u""},
    {u"Asia Pacific East 1 (Hong Kong)", u"ap-east-1", u""},
};

const CTierPathProperties& Tiers() {
  static const CTierPathProperties tiers(
      {CString(u"Standard"), CString(u"Standard-IA"), CString(u"One Zone-IA"), CString(u"Intelligent-Tiering"),
       CString(u"Glacier"), CString(u"Glacier Deep Archive")},
      CString(u"{\"OfflineTiers\": ["
              u"{\"Name\": \"Glacier\",\"RehydrationTiers\": [\"Restore\"],"
              u"\"Priority\": [\"Standard\",\"Bulk\",\"Expedited\"],\"RestoreDuration\": \"1\"},"
              u"{\"Name\": \"Glacier Deep Archive\",\"RehydrationTiers\": [\"Restore\"],"
              u"\"Priority\": [\"Standard\",\"Bulk\"],\"RestoreDuration\": \"1\"},"
              u"{\"Name\": \"Intelligent-Tier Archive\",\"RehydrationTiers\": [\"Restore\"],"
              u"\"Priority\": [\"Standard\",\"Bulk\",\"Expedited\"]},"
              u"{\"Name\": \"Intelligent-Tier Deep Archive\",\"RehydrationTiers\": [\"Restore\"],"
              u"\"Priority\": [\"Standard\",\"Bulk\"]}]}"));
  return tiers;
}

class CAmazonS3FileSystem;
class CAmazonS3Bucket;

struct AmazonS3 {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 4;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = true;
  static constexpr bool SecuritySupported = true;
  static CS3FileSystem::CRegionMap Regions() { return s3plugin::RegionMap(g_regions); }
  using FileSystem = CAmazonS3FileSystem;
  using Bucket = CAmazonS3Bucket;
  using ChangerFactory = CS3EndpointSet;
};

class CAmazonS3FileSystem : public CTieredFileSystem<s3plugin::CVendorFileSystem<AmazonS3>> {
 public:
  using CTieredFileSystem::CTieredFileSystem;

 protected:
  const CTierPathProperties& GetTierPathProperties() const override { return Tiers(); }
};

class CAmazonS3Bucket : public s3plugin::CVendorBucket<AmazonS3> {
 public:
  static constexpr std::uint32_t AbortIncompleteUploadDays = 7;

  using CVendorBucket::CVendorBucket;

  CStatus CreateBucket() override {
    if (!Handle()) return NotMounted(__FILE__, __LINE__);
    const CString name = BucketName();
    CStatus s = Checked(__FILE__, __LINE__, Handle()->Create(), u"create bucket", name);
    if (s.Failed()) return s;
    const CS3Result rule = Handle()->SetAbortIncompleteUploads(AbortIncompleteUploadDays);
    if (rule) return {};
    // A bucket without the rule would keep the parts of every failed upload: it goes again,
    // and the caller sees the rule's failure, not whether the delete worked.
    (void)Handle()->Delete();
    return Checked(__FILE__, __LINE__, rule, u"abort incomplete multipart upload", name);
  }
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<AmazonS3>(); }
