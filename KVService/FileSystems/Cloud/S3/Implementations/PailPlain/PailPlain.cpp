// The generic S3 plug-in: any S3-compatible service that has no plug-in of its own. It is the S3
// core as it stands, under the type name "Core S3", with no regions to offer and no security
// descriptors.
#include "S3PlugIn.h"

namespace {

const CString g_strTypeName(u"Core S3");
const CString g_strDisplayName(u"Generic S3");

class CGenericS3FileSystem;
class CGenericS3Bucket;

struct GenericS3 {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 8;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = true;
  static constexpr bool SecuritySupported = false;
  static CS3FileSystem::CRegionMap Regions() { return {}; }
  using FileSystem = CGenericS3FileSystem;
  using Bucket = CGenericS3Bucket;
  using ChangerFactory = CS3EndpointSet;
};

class CGenericS3FileSystem : public s3plugin::CVendorFileSystem<GenericS3> {
 public:
  using CVendorFileSystem::CVendorFileSystem;
};

class CGenericS3Bucket : public s3plugin::CVendorBucket<GenericS3> {
 public:
  using CVendorBucket::CVendorBucket;
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<GenericS3>(); }
