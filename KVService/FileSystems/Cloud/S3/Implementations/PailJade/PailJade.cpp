// The Wasabi plug-in. The service refuses object names that carry UTF-16 surrogates (characters
// beyond the basic plane), so such file names are refused before they are archived; and it keeps
// a bucket's attributes in the bucket's metadata object rather than in bucket tagging.
#include "S3PlugIn.h"

namespace {

const CString g_strTypeName(u"Wasabi");
const CString g_strDisplayName(u"Wasabi");

const s3plugin::RegionRow g_regions[] = {
    {u"US East 1 (Ashburn, VA)", u"us-east-1", u"s3.wasabisys.com"},
    {u"US East 2 (Manassas, VA)", u"us-east-2", u"s3.us-east-2.wasabisys.com"},
    {u"US Central 1 (`Plano, TX)", u"us-central-1", u"s3.us-central-1.wasabisys.com"},
    {u"US West 1 (Hillsboro, OR)", u"us-west-1", u"s3.us-west-1.wasabisys.com"},
    {u"CA Central 1 (Toronto)", u"ca-central-1", u"s3.ca-central-1.wasabisys.com"},
    {u"EU West 1 (London)", u"eu-west-1", u"s3.eu-west-1.wasabisys.com"},
    {u"EU West 2 (Paris)", u"eu-west-2", u"s3.eu-west-2.wasabisys.com"},
    {u"EU Central 1 (Amsterdam)", u"eu-central-1", u"s3.eu-central-1.wasabisys.com"},
    {u"EU Central 2 (Frankfurt)", u"eu-central-2", u"s3.eu-central-2.wasabisys.com"},
    {u"AP Northeast 1 (Tokyo)", u"ap-northeast-1", u"s3.ap-northeast-1.wasabisys.com"},
    {u"AP Northeast 2 (Osaka)", u"ap-northeast-2", u"s3.ap-northeast-2.wasabisys.com"},
    {u"AP Southeast-1 (Singapore)", u"ap-southeast-1", u"s3.ap-southeast-1.wasabisys.com"},
    {u"AP Southeast 2 (Sydney)", u"ap-southeast-2", u"s3.ap-southeast-2.wasabisys.com"},
};

class CWasabiFileSystem;
class CWasabiBucket;

struct Wasabi {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 5;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = true;
  static constexpr bool SecuritySupported = false;
  static CS3FileSystem::CRegionMap Regions() { return s3plugin::RegionMap(g_regions); }
  using FileSystem = CWasabiFileSystem;
  using Bucket = CWasabiBucket;
  using ChangerFactory = CS3EndpointSet;
};

class CWasabiFileSystem : public s3plugin::CVendorFileSystem<Wasabi> {
 public:
  static constexpr DWORD InvalidName = 0xC0003337;

  using CVendorFileSystem::CVendorFileSystem;

  DWORD CheckValidName(const CFileName& name, bool flag) override {
    const CString& text = name.GetName();
    for (int i = 0; i < text.GetLength(); ++i) {
      const char16_t unit = text[i];
      if (unit >= 0xD800 && unit <= 0xDFFF) return InvalidName;
    }
    return CVendorFileSystem::CheckValidName(name, flag);
  }
};

class CWasabiBucket : public s3plugin::CVendorBucket<Wasabi> {
 public:
  using CVendorBucket::CVendorBucket;

  CStatus DownloadAttributes() override { return ReadMetadata(); }
  CStatus UploadAttributes() override { return WriteMetadata(); }
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<Wasabi>(); }
