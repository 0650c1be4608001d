// The plug-in of the maker's own S3 service. Each of its buckets names the type of another file
// system registered with the service, whose media-size answers it borrows; the file system keeps
// that remote type, empty until a bucket is recognised.
#include "S3PlugIn.h"

namespace {

const CString g_strTypeName(u"Korvane");
const CString g_strDisplayName(u"Korvane (S3)");

class CKorvaneS3FileSystem;
class CKorvaneS3Bucket;

struct KorvaneS3 {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 8;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = false;
  static constexpr bool SecuritySupported = false;
  static CS3FileSystem::CRegionMap Regions() { return {}; }
  using FileSystem = CKorvaneS3FileSystem;
  using Bucket = CKorvaneS3Bucket;
  using ChangerFactory = CS3EndpointSet;
};

class CKorvaneS3FileSystem : public s3plugin::CVendorFileSystem<KorvaneS3> {
 public:
  explicit CKorvaneS3FileSystem(CSystem* system) : CVendorFileSystem(system), m_strRemoteFileSystem(u"") {}

  const CString& GetRemoteFileSystemType() const { return m_strRemoteFileSystem; }

 private:
  CString m_strRemoteFileSystem;
};

class CKorvaneS3Bucket : public s3plugin::CVendorBucket<KorvaneS3> {
 public:
  using CVendorBucket::CVendorBucket;
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<KorvaneS3>(); }
