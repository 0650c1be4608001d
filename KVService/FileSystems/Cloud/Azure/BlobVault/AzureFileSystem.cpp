// The factory header first: it declares the service classes it names before they are defined.
#include "KVService/Factory.h"
#include "AzureFileSystem.h"

#include <string_view>

#include "AzureBlobContainer.h"
#include "AzureStorageAccount.h"
#include "DeviceRecords.h"
#include "KVService/Coding.h"
#include "KVService/ETWTrace.h"
#include "KVService/EventLog.h"
#include "KVService/Records.h"
#include "KVService/Trace.h"
#include "KVService/Volume.h"
#include "Win/Guid.h"

namespace {

// The name under which the file systems and BlobGate's client events are traced, one object for
// the library. Each system a file system is made for takes it into its set of trace sources.
class CBlobVaultTraceName : public CTraceLoggable {
 public:
  CString GetTraceName() const override { return CTraceName<CAzureFileSystem>::Name(); }
};

CBlobVaultTraceName& TraceNameObject() {
  static CBlobVaultTraceName* name = new CBlobVaultTraceName();
  return *name;
}

// BlobGate's events carry their text as UTF-16 user data; the system trace takes it as it is.
void ClientEventCallback(CSystem* system, const CETWTrace::CEventRecord* event) {
  if (!system || !event) return;
  const auto* units = static_cast<const char16_t*>(event->UserData);
  const std::size_t count = units ? event->UserDataLength / 2 : 0;
  system->GetTrace().Write(&TraceNameObject(), CAzureFileSystem::TraceClientEvent,
                           CString(std::u16string(units ? units : u"", count).c_str()));
}

const CTierPathProperties& Tiers() {
  static const CTierPathProperties tiers(
      {CString(u"hot"), CString(u"cool"), CString(u"archive")},
      CString(u"{\"OfflineTiers\": [{\"Name\": \"archive\",\"RehydrationTiers\": [\"hot\", \"cool\"],"
              u"\"Priority\": [\"standard\", \"high\"]}]}"));
  return tiers;
}

void SetContainerObjectCount(CMedium* medium, DWORD count) {
  if (auto* container = dynamic_cast<CAzureBlobContainer*>(medium)) container->SetMaxObjectCount(count);
}

constexpr DWORD kDescriptorBaseFlags = 0x240;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and settings

CAzureFileSystem::CAzureFileSystem(CSystem* system)
    : CTieredFileSystem<CCloudFileSystem>(system, CString(SectionName), CString(TypeName)) {
  GetTraceSource().SetSourceName(CTraceName<CAzureFileSystem>::Name());
  // A system that has the name already keeps it once.
  if (system) system->GetTrace().AddLoggable(&TraceNameObject());
  m_dwWriteStrategy = DefaultWriteStrategy;
  m_dwMaxBlocksPerObject = DefaultMaxBlocksPerBlob;
  ReadConstructionSetting(u"Write Strategy", m_dwWriteStrategy, DefaultWriteStrategy);
  ReadConstructionSetting(u"Writable Containers", m_dwWritableBuckets, m_dwWritableBuckets);
  ReadConstructionSetting(u"Maximum Blocks Per Blob", m_dwMaxBlocksPerObject, DefaultMaxBlocksPerBlob);
  if (!system) return;
  // Every file system asks; the system keeps one registration per provider and callback, so
  // each event is traced once however many file systems there are.
  GUID provider{};
  if (!kv::GuidFromString(std::u16string_view(EventProvider), &provider)) return;
  CStatus s = system->GetETWTrace().RegisterUserModeTrace(provider, CETWTrace::LevelAlways, EventMatchAnyKeyword, 0,
                                                          &ClientEventCallback);
  if (s.Failed()) CEventLog::LogStatus(s);
}

CAzureFileSystem::~CAzureFileSystem() = default;

CStatus CAzureFileSystem::LoadConfigurationParameters() { return LoadReadSettings(); }

CStatus CAzureFileSystem::Load(CSystem* system, CPersistanceEngine::CNode& node) {
  // The framework takes a node without "WriteStrategy" as write strategy 1.
  CStatus s = CCloudFileSystem::Load(system, node);
  if (s.Succeeded()) s = LoadConfigurationParameters();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Answers of the file system

CString CAzureFileSystem::GetRegisteredTypeName() { return CString(TypeName); }
CMediumType CAzureFileSystem::GetMediumType() { return CMediumType(CString(TypeName), MediumTypeNumber); }
CString CAzureFileSystem::GetProviderName() { return CString(ProviderName); }

ULONGLONG CAzureFileSystem::GetMaxFragmentSize() {
  return m_dwWriteStrategy == 1 ? ULONGLONG(m_dwMaxBlocksPerObject) * m_dwBlockSize : 0;
}

DWORD CAzureFileSystem::GetMaxObjectCount(CVolume* volume) {
  if (volume)
    if (auto* container = dynamic_cast<CAzureBlobContainer*>(volume->GetPrimaryReplica()))
      return container->GetMaxObjectCount();
  return ReadObjectCountSetting(u"Container Object Count", DefaultContainerObjectCount);
}

bool CAzureFileSystem::SetSecuritySupported() { return true; }
bool CAzureFileSystem::CreateDirectorySupported() { return false; }

DWORD CAzureFileSystem::CheckValidName(const CFileName& name, bool flag) {
  CString text = name.GetName();
  text.Replace(u'\\', u'/');
  // Escaped length with the terminating null: the limit leaves room for one more character
  // when the flag is clear.
  const int length = EscapedNameLength(text) + 1;
  if (length > (flag ? MaxEscapedNameLength : MaxEscapedNameLength + 1)) return NameTooLong;
  // The blob of a fragment written under strategy 1 carries its version after the name; a name
  // that leaves no room for the longest version could be archived but never stored.
  if (!flag && m_dwWriteStrategy == 1 && length + VersionSuffixLength > MaxEscapedNameLength) return NameTooLong;
  // Only what follows a colon (a stream name) is examined character by character.
  const int colon = text.Find(u':');
  if (colon < 0) return 0;
  for (int i = colon; i < text.GetLength(); ++i) {
    const char16_t c = text[i];
    if (c < 0x20) return NameControlCharacter;
    if (c == 0x7F) return NameDeleteCharacter;
    if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) return NameC1Character;
    if (c >= 0xFDD0 && c <= 0xFDEF) return NameNonCharacter;
  }
  return 0;
}

CStatus CAzureFileSystem::GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) {
  status = FillFileSystemDescriptor(descriptor, CString(TypeName), CString(DisplayName),
                                    GetDescriptorFlags(volume, kDescriptorBaseFlags, true), GetMaxObjectCount(volume));
  return status;
}

DWORD CAzureFileSystem::FileTimeToForeignVolumeID(ULONGLONG fileTime) {
  if (fileTime == 0) return 0;
  return DWORD(fileTime / 10000000ull - 11644473600ull);
}

DWORD CAzureFileSystem::GetForeignVolumeID(CCloudContainer* container) {
  auto* blobContainer = dynamic_cast<CAzureBlobContainer*>(container);
  return FileTimeToForeignVolumeID(blobContainer ? blobContainer->LastModified() : 0);
}

CVolumeSetID CAzureFileSystem::GetDefaultVolumeSetID(CMedium*) { return CVolumeSetID(CSystemID(), VolumeSetNumber); }

const CTierPathProperties& CAzureFileSystem::GetTierPathProperties() const { return Tiers(); }

CStatus CAzureFileSystem::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  // Text requests are the tiers'; the rest the framework's settings and then the base's.
  return CTieredFileSystem<CCloudFileSystem>::GetProperty(property, value);
}

// ---------------------------------------------------------------------------------------------
// Containers of new volumes and per-account values

CString CAzureFileSystem::AccountSection(const CString& account) {
  return CString(SectionName) + u"\\" + CString(AccountsKey) + u"\\" + account;
}

CString CAzureFileSystem::ContainerName(const CString& prefix, const CString& volumeText, DWORD replica,
                                        DWORD replicas) {
  CString name = prefix + volumeText;
  // Container names are lower case in the store.
  name.MakeLower();
  if (replicas >= 2) name += kv::Format(u"-%2.2d", int(replica));
  return name;
}

CStatus CAzureFileSystem::AllocateMedium(const CVolumeID& id, const CString& account, DWORD replica, DWORD replicas,
                                         CMedium*& medium) {
  // The replicas of one volume must not land on whichever account comes first.
  if (replicas >= 2 && account.IsEmpty()) return CErrorGenMessage(__FILE__, __LINE__, ReplicasNeedAccount);
  auto matches = [&](CAzureStorageAccount* candidate) {
    if (account.IsEmpty()) return true;
    _KV_DEVICE record{};
    if (candidate->GetDeviceData(record).Failed()) return false;
    CString serial = cloud::ReadDeviceSerial(record);
    serial.Trim();
    return serial.CompareNoCase(account) == 0;
  };
  // The account is used under the account-list lock: it cannot be destroyed meanwhile.
  return CAzureStorageAccountSet::WithAccount(matches, [&](CAzureStorageAccount* found) -> CStatus {
    if (!found)
      return account.IsEmpty() ? CErrorGenMessage(__FILE__, __LINE__, NoAccount)
                               : CErrorGenMessage(__FILE__, __LINE__, NamedAccountMissing, account);
    CString prefix;
    CStatus s = GetRegistryValue(found, CString(u"New Container Prefix"), prefix);
    if (s.Failed()) return s;
    return found->CreateContainerMedium(ContainerName(prefix, id.ToString(), replica, replicas), medium);
  });
}

CStatus CAzureFileSystem::GetRegistryValue(CChanger* changer, const CString& name, CString& value) {
  if (!changer) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  _KV_DEVICE record{};
  CStatus s = changer->GetDeviceData(record);
  if (s.Failed()) return s;
  if (!m_pSystem) return {};
  return m_pSystem->GetConfiguration().GetValue(AccountSection(cloud::ReadDeviceSerial(record)), name, value);
}

// ---------------------------------------------------------------------------------------------
// Formatting a container as a volume replica

CStatus CAzureFileSystem::Format(CArchiveFileSystemOperation& op) {
  static const CFormatRules rules{VolumeWriteProtected, false, u"Container Object Count", DefaultContainerObjectCount,
                                  &SetContainerObjectCount};
  return FormatReplica(op, rules);
}
