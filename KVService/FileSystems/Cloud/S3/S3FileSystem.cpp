// The factory header first: it declares the service classes it names before they are defined.
#include "KVService/Factory.h"
#include "S3FileSystem.h"

#include <atomic>
#include <mutex>
#include <string>

#include "CloudContainer.h"
#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "PailWire/PailWire.h"
#include "S3Bucket.h"
#include "S3EndpointSet.h"

namespace {

const char16_t* const kWriteStrategy = u"WriteStrategy";
const char16_t* const kBlockSize = u"BlockSize";

std::atomic<CS3EndpointDirectory*> g_pEndpointDirectory{nullptr};

// The library's log hook names one system; it stays installed while an S3 file system lives and
// goes with the last one, so the library never traces into a system that has been destroyed.
std::mutex g_hookMutex;
int g_nLiveFileSystems = 0;

// The name under which the S3 core traces, one object for the process: it is one of the
// system's trace-loggable objects from the first S3 file system on.
class CS3TraceName : public CTraceLoggable {
 public:
  CString GetTraceName() const override { return CString(CS3FileSystem::TraceName); }
};

CS3TraceName& TraceNameObject() {
  static CS3TraceName* name = new CS3TraceName();
  return *name;
}

}  // namespace

CS3EndpointDirectory::~CS3EndpointDirectory() = default;

// ---------------------------------------------------------------------------------------------
// CS3Region

CS3FileSystem::CS3Region::CS3Region(const CString& displayName, const CString& code, const CString& host)
    : m_strName(CString(u"Region:") + displayName), m_strValue(code + CString(u";") + host) {}

CS3FileSystem::CS3Region::CS3Region(const CS3Region& other) = default;
CS3FileSystem::CS3Region::~CS3Region() = default;
CS3FileSystem::CS3Region& CS3FileSystem::CS3Region::operator=(const CS3Region& other) = default;

// ---------------------------------------------------------------------------------------------
// Construction and settings

CS3FileSystem::CS3FileSystem(CSystem* system, const CString& typeName)
    : CCloudFileSystem(system, CString(SectionName), typeName) {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    ++g_nLiveFileSystems;
    CAWSLogger::SetLogFunction(&CS3FileSystem::LogFunction, system);
  }
  // Already in the set from an earlier file system of this system: nothing to add.
  if (system) system->GetTrace().AddLoggable(&TraceNameObject());
  m_dwWriteStrategy = DefaultWriteStrategy;
  m_dwMaxBlocksPerObject = DefaultMaxBlocksPerObject;
  ReadConstructionSetting(u"Write Strategy", m_dwWriteStrategy, DefaultWriteStrategy);
  ReadConstructionSetting(u"Writable Buckets", m_dwWritableBuckets, m_dwWritableBuckets);
  ReadConstructionSetting(u"Maximum Blocks Per Object", m_dwMaxBlocksPerObject, DefaultMaxBlocksPerObject);
  if (system) {
    ULONGLONG v = DefaultMaxBlockSize;
    CStatus s = system->GetConfiguration().GetValue(CString(SectionName), CString(u"Maximum Block Size"), v,
                                                    DefaultMaxBlockSize);
    if (s.Failed())
      CEventLog::LogStatus(s);
    else
      m_nMaxBlockSize = v;
  }
}

CS3FileSystem::~CS3FileSystem() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (--g_nLiveFileSystems == 0) CAWSLogger::SetLogFunction(nullptr, nullptr);
}

CStatus CS3FileSystem::LoadConfigurationParameters() { return LoadReadSettings(); }

CStatus CS3FileSystem::Save(CSystem* system, CPersistanceEngine::CNode& node) {
  // The cloud file system keeps "WriteStrategy" and "BlockSize" after the base's values.
  return CCloudFileSystem::Save(system, node);
}

CStatus CS3FileSystem::Load(CSystem* system, CPersistanceEngine::CNode& node) {
  // A node without "WriteStrategy" comes from before the setting was kept: strategy 1.
  CStatus s = CCloudFileSystem::Load(system, node);
  if (s.Succeeded()) s = LoadConfigurationParameters();
  return s;
}

void CS3FileSystem::LogFunction(void* context, const char* text) {
  auto* system = static_cast<CSystem*>(context);
  if (!system || !text) return;
  system->GetTrace().Write(&TraceNameObject(), TraceLibraryLog, CString::FromUtf8(text));
}

void CS3FileSystem::SetEndpointDirectory(CS3EndpointDirectory* directory) { g_pEndpointDirectory.store(directory); }
CS3EndpointDirectory* CS3FileSystem::GetEndpointDirectory() {
  CS3EndpointDirectory* directory = g_pEndpointDirectory.load();
  return directory ? directory : &CS3EndpointSet::Directory();
}

// ---------------------------------------------------------------------------------------------
// Answers of the file system

CMediumType CS3FileSystem::GetMediumType() { return CMediumType(m_strTypeName, CMediumType::Cloud); }

ULONGLONG CS3FileSystem::GetMaxFragmentSize() {
  return m_dwWriteStrategy == 1 ? ULONGLONG(m_dwMaxBlocksPerObject) * m_nMaxBlockSize : 0;
}

DWORD CS3FileSystem::GetMaxObjectCount(CVolume* volume) {
  if (volume)
    if (auto* bucket = dynamic_cast<CS3Bucket*>(volume->GetPrimaryReplica())) return bucket->GetMaxObjectCount();
  return ReadObjectCountSetting(u"Bucket Object Count", DefaultBucketObjectCount);
}

ULONGLONG CS3FileSystem::CreateDirectoryAllocationBytes(CVolume*, DWORD, ULONGLONG) { return 0; }
bool CS3FileSystem::SetSecuritySupported() { return true; }
bool CS3FileSystem::CreateDirectorySupported() { return false; }
bool CS3FileSystem::DeferredWriteEnabled() { return true; }

DWORD CS3FileSystem::CheckValidName(const CFileName& name, bool flag) {
  CString text = name.GetName();
  text.Replace(u'\\', u'/');
  const int length = EscapedNameLength(text);
  if (length > (flag ? MaxObjectNameLength - 1 : MaxObjectNameLength)) return NameTooLong;
  // The object of a fragment written under strategy 1 carries its version after the name; a
  // name that leaves no room for the longest version could be archived but never stored.
  if (!flag && m_dwWriteStrategy == 1 && length + VersionSuffixLength > MaxObjectNameLength) return NameTooLong;
  return 0;
}

DWORD CS3FileSystem::GetForeignVolumeID(CCloudContainer* container) {
  auto* bucket = dynamic_cast<CS3Bucket*>(container);
  const ULONGLONG ticks = bucket ? bucket->CreationTime() : 0;
  if (ticks == 0) return 0;
  return DWORD(ticks / 10000000ull - 11644473600ull);
}

// ---------------------------------------------------------------------------------------------
// Buckets of new volumes and per-endpoint values

CStatus CS3FileSystem::AllocateMedium(const CVolumeID& id, const CString& serial, DWORD replica, DWORD replicas,
                                      CMedium*& medium) {
  // The replicas of one volume must not land on whichever endpoint comes first.
  if (replicas >= 2 && serial.IsEmpty()) return CErrorGenMessage(__FILE__, __LINE__, NoEndpointSerial);
  CS3EndpointDirectory* directory = GetEndpointDirectory();
  CChanger* endpoint = directory ? directory->GetEndpoint(GetRegisteredTypeName(), serial) : nullptr;
  if (!endpoint)
    return serial.IsEmpty() ? CErrorGenMessage(__FILE__, __LINE__, NoEndpointOfType)
                            : CErrorGenMessage(__FILE__, __LINE__, NoEndpointWithSerial, serial);
  CString prefix;
  CStatus s = GetRegistryValue(endpoint, CString(u"New Bucket Prefix"), prefix);
  if (s.Failed()) return s;
  // Bucket names are lower case in every S3 store.
  CString name = prefix + id.ToString();
  name.MakeLower();
  if (replicas <= 1) return directory->CreateBucket(endpoint, name, medium);
  return directory->CreateBucket(endpoint, name, replica, medium);
}

CStatus CS3FileSystem::GetRegistryValue(CChanger* changer, const CString& name, CString& value) {
  CS3EndpointDirectory* directory = GetEndpointDirectory();
  if (!changer || !directory) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  CString serial;
  CStatus s = directory->GetSerial(changer, serial);
  if (s.Failed()) return s;
  const CString section =
      CString(SectionName) + u"\\" + GetEndpointValuesKey() + u"\\" + GetRegisteredTypeName() + u"\\" + serial;
  if (!m_pSystem) return {};
  return m_pSystem->GetConfiguration().GetValue(section, name, value);
}

// ---------------------------------------------------------------------------------------------
// Properties: those of the cloud file system, then one per region

void CS3FileSystem::LoadRegions() {
  CSingleLock lock(&m_csRegions, TRUE);
  if (m_mapRegions.empty()) m_mapRegions = GetRegionMap();
}

CStatus CS3FileSystem::CountProperties(DWORD& count) {
  CStatus s = CCloudFileSystem::CountProperties(count);
  if (s.Failed()) return s;
  LoadRegions();
  CSingleLock lock(&m_csRegions, TRUE);
  count += DWORD(m_mapRegions.size());
  return {};
}

CStatus CS3FileSystem::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  CStatus s = CCloudFileSystem::EnumerateProperties(templ, remaining, cursor);
  if (s.Failed()) return s;
  LoadRegions();
  CSingleLock lock(&m_csRegions, TRUE);
  for (const auto& [name, region] : m_mapRegions)
    if (!AppendProperty(templ, _KV_PROPERTY::FileSystemProperty, 0, region.GetName(), remaining, cursor)) break;
  return {};
}

CStatus CS3FileSystem::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  LoadRegions();
  CString regionValue;
  bool isRegion = false;
  {
    CSingleLock lock(&m_csRegions, TRUE);
    auto it = m_mapRegions.find(property.Name);
    if (it != m_mapRegions.end()) {
      isRegion = true;
      regionValue = it->second.GetValue();
    }
  }
  if (isRegion) return GetPropertyValue(regionValue, value);
  return CCloudFileSystem::GetProperty(property, value);
}
