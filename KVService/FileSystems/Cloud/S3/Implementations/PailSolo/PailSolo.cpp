// The single-bucket plug-in: volumes in buckets that exist already, one configured per endpoint.
// A volume set of such a bucket belongs to no system, so every system that sees the bucket may
// write it (writable buckets 2); the bucket's identity names its volume set, and the plug-in
// never counts objects against a limit nor keeps security descriptors.
//
// The plug-in never lists, creates or tags buckets: the administrator made the bucket and may
// have granted no more than object access to it. Its endpoints come from the access library's
// second provider registry, each offering its configured bucket as its one medium.
// The plug-in header brings the factory header first, which declares the service classes with
// their export marker before anything defines them.
#include "S3PlugIn.h"

#include <new>

#include "KVService/Volume.h"
#include "S3Endpoint.h"

namespace {

const CString g_strTypeName(u"Bucket");
const CString g_strDisplayName(u"S3 Bucket");

constexpr DWORD WritableByAnySystem = 0x2;
// Refused bucket creation: the insert is the requested name, cut and upper-cased.
constexpr DWORD CreateBucketRefused = 0xC0003333;
constexpr int CreateBucketInsertUnits = 17;
constexpr DWORD SingleBucketConnections = 1;
// The volume set's property that says where its replica lives, and the bounds of a property
// record's name and text value.
const CString g_strReplicaLocation(u"ReplicaLocation0");
constexpr int PropertyNameUnits = 64;
constexpr int PropertyTextUnits = 512;
constexpr DWORD ErrorInsufficientBuffer = 122;

class CSingleBucketS3FileSystem;
class CSingleBucketS3Bucket;
class CSingleBucketS3EndpointSet;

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
  using ChangerFactory = CSingleBucketS3EndpointSet;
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
  // A new volume set remembers the endpoint (by its device serial) that holds its bucket.
  CStatus InitialiseNewVolumeSet(CVolumeSet* set, CVolume* volume) override {
    CMedium* medium = volume ? volume->GetReplica(0) : nullptr;
    CChanger* endpoint = medium ? medium->GetLocation().pChanger : nullptr;
    CS3EndpointDirectory* directory = GetEndpointDirectory();
    if (!set || !endpoint || !directory)
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium,
                              volume ? volume->GetIDAsString() : CString(), CString(u"0"));
    CString serial;
    CStatus s = directory->GetSerial(endpoint, serial);
    if (s.Failed()) return s;
    if (g_strReplicaLocation.GetLength() >= PropertyNameUnits || serial.GetLength() >= PropertyTextUnits)
      return CErrorNumber::OsError(__FILE__, __LINE__, ErrorInsufficientBuffer);
    _KV_PROPERTY_VALUE value;
    value.Head.ValueType = _KV_PROPERTY::TextValueType;
    value.Head.Name = g_strReplicaLocation;
    value.Kind = _KV_PROPERTY_VALUE::Text;
    value.TextValue = serial;
    return set->UpdateProperty(value, false);
  }
  // The per-endpoint values live beside the bucket's configuration, not the providers'.
  CString GetEndpointValuesKey() override { return CString(u"Buckets"); }
};

class CSingleBucketS3Bucket : public s3plugin::CVendorBucket<SingleBucket> {
 public:
  using CVendorBucket::CVendorBucket;

  // The credentials may allow no listing of buckets: the bucket exists when it can be reached.
  CStatus Exists(bool& bExists) override {
    bExists = false;
    if (!Handle()) return NotMounted(__FILE__, __LINE__);
    CStatus s = Checked(__FILE__, __LINE__, Handle()->CheckBucket(), u"exists", BucketName());
    if (s.Succeeded()) bExists = true;
    return s;
  }
  // The bucket's tagging is the administrator's, not the volume's.
  CStatus DownloadAttributes() override { return {}; }
  CStatus UploadAttributes() override { return {}; }
};

class CSingleBucketS3Endpoint : public CS3Endpoint {
 public:
  CSingleBucketS3Endpoint(CSystem* system, BYTE changerNumber, const refcnt_ptr<CAWSEndpoint>& endpoint)
      : CS3Endpoint(system, changerNumber, endpoint) {
    SetConnectionCount(SingleBucketConnections);
  }
  ~CSingleBucketS3Endpoint() override { CS3EndpointSet::RemoveEndpoint(this); }

  using CS3Endpoint::CreateBucket;
  CString GetUITypeName() const override { return CString(u"S3Bucket"); }
  // The one bucket is there from Initialise on; nothing is ever listed.
  CStatus InventoryMedia() override { return {}; }
  CStatus CreateBucket(const CString& name, CMedium*& medium) override {
    medium = nullptr;
    CString insert = name.Left(CreateBucketInsertUnits);
    insert.MakeUpper();
    return CErrorGenMessage(__FILE__, __LINE__, CreateBucketRefused, insert);
  }
  bool IsMetadataBucket(const CString&) override { return false; }
  // The configured bucket becomes the endpoint's medium; there is no metadata bucket.
  CStatus Initialise2() override {
    CString name;
    GetEndpointHandle()->GetBucketName(name);
    CMedium* medium = nullptr;
    return CS3Endpoint::CreateBucket(name, medium);
  }

 protected:
  CString GetProductName() override { return CString(u"S3 Bucket"); }
};

// Endpoint sets of this plug-in take the providers of the second registry in turn.
ULONGLONG g_nNextProvider = 0;

class CSingleBucketS3EndpointSet : public CS3EndpointSet {
 public:
  explicit CSingleBucketS3EndpointSet(CSystem* system) : CS3EndpointSet(system) {}

  CStatus Initialise() override {
    ULONGLONG provider = 0;
    {
      CSingleLock lock(&m_csEndpoints, TRUE);
      provider = g_nNextProvider++;
    }
    SetProviderIndex(provider);
    if (provider != 0) return {};
    const std::uint32_t rc = CAWSProviders<1>::InitialiseProviders();
    if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
    ReportInvalidProviders(&CAWSProviders<1>::InvalidProvider, &CAWSProviders<1>::InvalidProviderReason);
    return {};
  }
  ULONGLONG Count() override {
    const ULONGLONG provider = GetProviderIndex();
    if (provider == NoProvider || provider >= CAWSProviders<1>::CountProviders()) return 0;
    return CAWSProviders<1>::CountEndpoints(provider);
  }
  CChanger* New(CSystem* system, DWORD index, BYTE changerNumber) override {
    if (GetProviderIndex() == NoProvider) return nullptr;
    CSingleLock lock(&m_csEndpoints, TRUE);
    return RecordNewEndpoint<CSingleBucketS3Endpoint>(system, changerNumber,
                                                      CAWSProviders<1>::NewEndpoint(GetProviderIndex(), index));
  }
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<SingleBucket>(); }
