// The single-bucket plug-in: volumes in buckets that exist already, one configured per endpoint.
// A volume set of such a bucket belongs to no system, so every system that sees the bucket may
// write it (writable buckets 2); the bucket's identity names its volume set, and the plug-in
// never counts objects against a limit nor keeps security descriptors.
#include "S3PlugIn.h"

namespace {

const CString g_strTypeName(u"Bucket");
const CString g_strDisplayName(u"S3 Bucket");

constexpr DWORD WritableByAnySystem = 0x2;

class CSingleBucketS3FileSystem;
class CSingleBucketS3Bucket;

struct SingleBucket {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 0;  // unused: the bucket's identity gives the number
  static constexpr DWORD BaseFlags = 0x244;
  static constexpr bool WritableRule = false;
  static constexpr bool SecuritySupported = false;
  static CS3FileSystem::CRegionMap Regions() { return {}; }
  using FileSystem = CSingleBucketS3FileSystem;
  using Bucket = CSingleBucketS3Bucket;
  using ChangerFactory = CS3EndpointSet;
};

// 64-bit FNV-1a over the UTF-16LE units of text, without terminator.
ULONGLONG IdentityHash(const CString& text) {
  ULONGLONG h = 0xcbf29ce484222325ull;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t unit = text[i];
    for (BYTE b : {BYTE(unit & 0xFF), BYTE(unit >> 8)}) {
      h ^= b;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

CString IdentityText(CMedium* medium, bool upper) {
  CString text = medium ? medium->GetIdentity().AsUserVisibleString() : CString();
  if (upper)
    text.MakeUpper();
  else
    text.MakeLower();
  return text;
}

class CSingleBucketS3FileSystem : public s3plugin::CVendorFileSystem<SingleBucket> {
 public:
  explicit CSingleBucketS3FileSystem(CSystem* system) : CVendorFileSystem(system) {
    SetWritableBuckets(WritableByAnySystem);
  }

  DWORD GetMaxObjectCount(CVolume*) override { return 0; }
  // The same bucket maps to the same numbers whatever case its identity is written in.
  DWORD GetForeignVolumeID(CCloudContainer* container) override {
    return DWORD(IdentityHash(IdentityText(container, true)) & 0xFFFFFFFFull);
  }
  CVolumeSetID GetDefaultVolumeSetID(CMedium* medium) override {
    const ULONGLONG h = IdentityHash(IdentityText(medium, false));
    return CVolumeSetID(CSystemID(), DWORD(h & 0xFFFFFF) | 0x80000000u);
  }
};

class CSingleBucketS3Bucket : public s3plugin::CVendorBucket<SingleBucket> {
 public:
  using CVendorBucket::CVendorBucket;
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<SingleBucket>(); }
