// The archive file system of an Azure blob volume: the cloud file system made concrete for blob
// containers. It reads the plug-in's settings (section "BLOBVAULT"), allocates and formats
// containers as volume replicas, checks file names against what the blob service accepts, shows
// the blob tiers as file-system and path properties, and forwards BlobGate's client events into
// the system trace.
#pragma once

#include "CloudFileSystem.h"
#include "TierProperties.h"

class CAzureBlobContainer;
class CChanger;
class CMedium;

class CAzureFileSystem : public CTieredFileSystem<CCloudFileSystem> {
 public:
  // The one name of the file system, the medium and the changer factory.
  static constexpr const char16_t* TypeName = u"Azure";
  static constexpr const char16_t* DisplayName = u"Azure";
  static constexpr const char16_t* ProviderName = u"BlobVault";
  static constexpr const char16_t* TraceName = u"BlobVault";
  static constexpr const char16_t* SectionName = u"BLOBVAULT";
  // Per-account values: SectionName "\" AccountsKey "\" <account name>.
  static constexpr const char16_t* AccountsKey = u"Storage Accounts";
  // BlobGate's client events arrive as events of this provider.
  static constexpr const char16_t* EventProvider = u"{EE5D17C5-1B3E-4792-B0F9-F8C5FC6AC22A}";
  static constexpr ULONGLONG EventMatchAnyKeyword = 0xF0010000000003FFull;
  static constexpr DWORD VolumeSetNumber = 3;
  static constexpr DWORD MediumTypeNumber = 17;

  static constexpr DWORD DefaultWriteStrategy = 2;
  static constexpr DWORD DefaultMaxBlocksPerBlob = 0xC000;
  static constexpr DWORD DefaultReadTransferSize = 0x2000000;
  static constexpr DWORD DefaultReadDispatchCount = 8;
  static constexpr DWORD DefaultBlockSize = 0x6400000;
  static constexpr DWORD DefaultContainerObjectCount = 0x100000;

  // The longest blob name the service takes, in escaped bytes with the terminating null.
  static constexpr int MaxEscapedNameLength = 1024;
  // Under write strategy 1 a blob's name carries "-%X-%X-%X" after the fragment's name: three
  // 32-bit numbers of up to eight hex digits, each after a dash.
  static constexpr int VersionSuffixLength = 3 * (1 + 8);

  // Status codes of the file system's own reports.
  static constexpr DWORD NameTooLong = 0xC00032CA;
  static constexpr DWORD NoAccount = 0xC00032CB;
  static constexpr DWORD ReplicasNeedAccount = 0xC00032CC;
  static constexpr DWORD VolumeWriteProtected = 0xC00032D2;
  static constexpr DWORD NamedAccountMissing = 0xC00032D4;
  static constexpr DWORD NameControlCharacter = 0xC00032D6;
  static constexpr DWORD NameC1Character = 0xC00032D7;
  static constexpr DWORD NameDeleteCharacter = 0xC00032D8;
  static constexpr DWORD NameNonCharacter = 0xC00032D9;
  static constexpr DWORD TraceClientEvent = 0x100CD;
  static constexpr DWORD TraceFormat = 0x8025F;
  // Cartridge operations formatting starts on the connection that holds the container.
  static constexpr DWORD OpcodeCreateContainer = 101;
  static constexpr DWORD OpcodeWriteLabel = 6;

  explicit CAzureFileSystem(CSystem* system);
  ~CAzureFileSystem() override;

  // --- CArchiveFileSystem
  // Save is the framework's: the base's values, then "WriteStrategy" and "BlockSize".
  CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
  CString GetRegisteredTypeName() override;
  CMediumType GetMediumType() override;
  ULONGLONG GetMaxFragmentSize() override;
  DWORD GetMaxObjectCount(CVolume* volume) override;
  bool SetSecuritySupported() override;
  bool CreateDirectorySupported() override;
  DWORD CheckValidName(const CFileName& name, bool flag) override;
  CStatus GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) override;
  CStatus AllocateMedium(const CVolumeID& id, const CString& account, DWORD replica, DWORD replicas,
                         CMedium*& medium) override;
  CStatus Format(CArchiveFileSystemOperation& op) override;

  // --- CCloudFileSystem
  CString GetProviderName() override;
  DWORD GetForeignVolumeID(CCloudContainer* container) override;
  CVolumeSetID GetDefaultVolumeSetID(CMedium* medium) override;
  CStatus LoadConfigurationParameters() override;
  // The text value `name` of the changer's account section; `value` is the default.
  CStatus GetRegistryValue(CChanger* changer, const CString& name, CString& value) override;

  // --- CPropertySet
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;

  // The account section of an account name: "BLOBVAULT\Storage Accounts\<name>".
  static CString AccountSection(const CString& account);
  // A container's last-modification time (a Windows file time) as 32-bit Unix seconds; 0 stays 0.
  static DWORD FileTimeToForeignVolumeID(ULONGLONG fileTime);
  // The container name of a new replica: prefix + volume text, in lower case, then "-%2.2d" of
  // the replica number when the volume has several replicas.
  static CString ContainerName(const CString& prefix, const CString& volumeText, DWORD replica, DWORD replicas);

 protected:
  const CTierPathProperties& GetTierPathProperties() const override;

};
