// The archive file system of an S3 volume: the cloud file system made concrete for S3 buckets.
// Every S3 vendor file system derives from it and adds only its type name, display name,
// default volume set, region list and a few overrides. This class fixes the settings of section
// "PailCore" and their defaults, the name check, the allocation of buckets for new volumes and
// replicas, the per-endpoint registry values, the file-system properties (one per region), the
// formatting of a bucket as a volume replica, and routes the S3 library's log text into the
// system trace.
#pragma once

#include <map>

#include "CloudFileSystem.h"
#include "PailCoreApi.h"

class CChanger;
class CMedium;
class CS3Bucket;

// What the file system needs of the S3 endpoints of its type: finding one by serial, making the
// medium of a new bucket on it, and the serial in its device record. The endpoint set answers
// unless another directory is installed (SetEndpointDirectory; tests install their own).
class PAILCORE_API CS3EndpointDirectory {
 public:
  virtual ~CS3EndpointDirectory();
  // The first endpoint registered under typeName when serial is empty, else the one whose
  // device-record serial equals serial ignoring case; null when there is none.
  virtual CChanger* GetEndpoint(const CString& typeName, const CString& serial) = 0;
  // A new bucket medium named name on the endpoint (the bucket is created in the store when
  // the volume is formatted).
  virtual CStatus CreateBucket(CChanger* endpoint, const CString& name, CMedium*& medium) = 0;
  // The same for replica `replica` of a volume of several replicas: name + "-%2.2d".
  virtual CStatus CreateBucket(CChanger* endpoint, const CString& name, DWORD replica, CMedium*& medium) = 0;
  // The serial field of the changer's device record, as narrow text widened.
  virtual CStatus GetSerial(CChanger* changer, CString& serial) = 0;
};

class PAILCORE_API CS3FileSystem : public CCloudFileSystem {
 public:
  // One region a vendor offers, as a file-system property: "Region:" + display name, whose
  // value is the region code, ";" and the endpoint host.
  class PAILCORE_API CS3Region {
   public:
    CS3Region(const CString& displayName, const CString& code, const CString& host);
    CS3Region(const CS3Region& other);
    ~CS3Region();
    CS3Region& operator=(const CS3Region& other);

    const CString& GetName() const { return m_strName; }
    const CString& GetValue() const { return m_strValue; }

   private:
    CString m_strName;
    CString m_strValue;
  };

  // Region property name -> region, names ordered ignoring case.
  struct RegionNameLess {
    bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
  };
  using CRegionMap = std::map<CString, CS3Region, RegionNameLess>;

  static constexpr const char16_t* SectionName = u"PailCore";
  // The trace name under which the file systems and the S3 library's log text are traced.
  static constexpr const char16_t* TraceName = u"PailCore";
  static constexpr ULONGLONG DefaultMaxBlockSize = 0x140000000ull;
  static constexpr DWORD DefaultWriteStrategy = 2;
  static constexpr DWORD DefaultMaxBlocksPerObject = 10000;
  static constexpr DWORD DefaultReadTransferSize = 0x2000000;
  static constexpr DWORD DefaultReadDispatchCount = 8;
  static constexpr DWORD DefaultBucketObjectCount = 0x100000;
  static constexpr DWORD DefaultBlockSize = 0x6400000;
  // The longest name an object may have in a bucket, in escaped bytes.
  static constexpr int MaxObjectNameLength = 1024;
  // Under write strategy 1 an object's name carries "-%X-%X-%X" after the fragment's name:
  // three 32-bit numbers of up to eight hex digits, each after a dash.
  static constexpr int VersionSuffixLength = 3 * (1 + 8);
  static constexpr DWORD NameTooLong = 0xC000332D;
  static constexpr DWORD NoEndpointOfType = 0xC000332E;
  static constexpr DWORD NoEndpointSerial = 0xC000332F;
  static constexpr DWORD VolumeWriteProtected = 0xC0003330;
  static constexpr DWORD NoEndpointWithSerial = 0xC0003331;
  static constexpr DWORD TraceLibraryLog = 0x100CD;
  static constexpr DWORD TraceFormat = 0x8025F;
  // Cartridge operations formatting starts on the connection that holds the bucket.
  static constexpr DWORD OpcodeCreateBucket = 101;
  static constexpr DWORD OpcodeWriteLabel = 6;

  CS3FileSystem(CSystem* system, const CString& typeName);
  ~CS3FileSystem() override;

  // --- CArchiveFileSystem
  CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
  CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
  CMediumType GetMediumType() override;
  ULONGLONG GetMaxFragmentSize() override;
  DWORD GetMaxObjectCount(CVolume* volume) override;
  ULONGLONG CreateDirectoryAllocationBytes(CVolume* volume, DWORD replica, ULONGLONG bytes) override;
  bool SetSecuritySupported() override;
  bool CreateDirectorySupported() override;
  bool DeferredWriteEnabled() override;
  DWORD CheckValidName(const CFileName& name, bool flag) override;
  CStatus AllocateMedium(const CVolumeID& id, const CString& serial, DWORD replica, DWORD replicas,
                         CMedium*& medium) override;
  CStatus Format(CArchiveFileSystemOperation& op) override;

  // --- CCloudFileSystem
  DWORD GetForeignVolumeID(CCloudContainer* container) override;
  CStatus LoadConfigurationParameters() override;
  CStatus GetRegistryValue(CChanger* changer, const CString& name, CString& value) override;

  // The vendor's regions.
  virtual CRegionMap GetRegionMap() = 0;
  // The subkey of the section under which a vendor keeps its per-endpoint values.
  virtual CString GetEndpointValuesKey() { return CString(u"Providers"); }

  // --- CPropertySet
  CStatus CountProperties(DWORD& count) override;
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override;
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;

  ULONGLONG GetMaxBlockSize() const { return m_nMaxBlockSize; }

  // A directory in place of the endpoint set's; null returns to the endpoint set.
  static void SetEndpointDirectory(CS3EndpointDirectory* directory);
  static CS3EndpointDirectory* GetEndpointDirectory();

 protected:
  ULONGLONG m_nMaxBlockSize = DefaultMaxBlockSize;

 private:
  void LoadRegions();
  static void LogFunction(void* context, const char* text);

  CRegionMap m_mapRegions;  // guarded by m_csRegions
  CCriticalSection m_csRegions;
};

// The file system of an endpoint's own metadata bucket: an S3 file system with a fixed type
// name and no regions.
class CS3MetadataFileSystem : public CS3FileSystem {
 public:
  static constexpr const char16_t* TypeName = u"S3 Metadata";
  static constexpr DWORD DefaultVolumeSetNumber = 8;
  static constexpr DWORD DescriptorFlags = 0x204;

  explicit CS3MetadataFileSystem(CSystem* system);

  CString GetRegisteredTypeName() override;
  CStatus GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) override;
  CString GetProviderName() override;
  CVolumeSetID GetDefaultVolumeSetID(CMedium* medium) override;
  CRegionMap GetRegionMap() override;
};
