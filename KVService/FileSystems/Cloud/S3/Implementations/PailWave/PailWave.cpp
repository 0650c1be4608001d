// The Lyve Cloud plug-in: the S3 core with the service's two regions and security descriptors.
#include "S3PlugIn.h"

namespace {

// Feeds the shared S3 templates through one traits struct, which supplies both classes' bases and,
// in the exported function at the end, selects what gets registered.
const CString g_strTypeName(u"Lyve");
const CString g_strDisplayName(u"Lyve Cloud");

// RegionMap keys rows by the region's name and keeps the first of equal names, so names must stay
// distinct.
const s3plugin::RegionRow g_regions[] = {
    {u"US West 1 (N. California)", u"us-west-1", u"s3.us-west-1.lyvecloud.seagate.com"},
    {u"US East 1 (Virginia)", u"us-east-1", u"s3.us-east-1.lyvecloud.seagate.com"},
};

// Declared ahead to break a cycle: the traits name these classes, whose bases take the traits as
// argument.
class CLyveCloudFileSystem;
class CLyveCloudBucket;

struct LyveCloud {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  // Part of the default volume set ID for buckets without a volume id, so changing it changes that
  // ID.
  static constexpr DWORD VolumeSetNumber = 10;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = true;
  static constexpr bool SecuritySupported = true;
  static CS3FileSystem::CRegionMap Regions() { return s3plugin::RegionMap(g_regions); }
  using FileSystem = CLyveCloudFileSystem;
  using Bucket = CLyveCloudBucket;
  using ChangerFactory = CS3EndpointSet;
};

class CLyveCloudFileSystem : public s3plugin::CVendorFileSystem<LyveCloud> {
 public:
  using CVendorFileSystem::CVendorFileSystem;
};

class CLyveCloudBucket : public s3plugin::CVendorBucket<LyveCloud> {
 public:
  using CVendorBucket::CVendorBucket;
};

}  // namespace

// Instantiated here, after both classes are complete; the traits' aliases needed only their
// declarations.
S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<LyveCloud>(); }
