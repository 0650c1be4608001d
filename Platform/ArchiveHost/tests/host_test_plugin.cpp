// A stand-in for the generic S3 plug-in while the vendor plug-ins are not built: the S3 core's
// own classes under the type name "Core S3", registered the way every plug-in registers.
#include "KVService/Factory.h"
#include "KVService/FileSystem.h"
#include "S3Bucket.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"

namespace {

constexpr const char16_t* kType = u"Core S3";

class CHostTestFileSystem : public CS3FileSystem {
 public:
  explicit CHostTestFileSystem(CSystem* system) : CS3FileSystem(system, CString(kType)) {}
  CString GetRegisteredTypeName() override { return CString(kType); }
  CStatus GetFileSystemInfo(CStatus& status, CVolume*, BYTE*) override { return status; }
  CString GetProviderName() override { return CString(kType); }
  CVolumeSetID GetDefaultVolumeSetID(CMedium*) override { return CVolumeSetID(CSystemID(), 1); }
  CRegionMap GetRegionMap() override { return {}; }
};

class CHostTestBucket : public CS3Bucket {
 public:
  explicit CHostTestBucket(CSystem* system) : CS3Bucket(system, CMediumType(CString(kType), CMediumType::Cloud)) {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD RegisterFactory0728() {
  try {
    const CString name(kType);
    CFactory<CArchiveFileSystem>::Get().Register(name, new CInstance<CArchiveFileSystem, CHostTestFileSystem>(name));
    CFactory<CMedium>::Get().Register(name, new CInstance<CMedium, CHostTestBucket>(name));
    CFactory<CChangerFactory>::Get().Register(name, new CInstance<CChangerFactory, CS3EndpointSet>(name));
    return 0;
  } catch (...) {
    return 14;
  }
}
