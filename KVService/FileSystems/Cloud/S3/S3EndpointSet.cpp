// Factory.h declares the service classes with their export marker, so it comes before them.
#include "KVService/Factory.h"
#include "S3EndpointSet.h"

#include "DeviceRecords.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/Records.h"
#include "S3Endpoint.h"
#include "S3FileSystem.h"

// Connects the access library's provider registry to the service's changers: each set takes one
// provider number, reports how many endpoints that provider has and makes them on request. New
// endpoints go into a process-wide multimap keyed by type name, which the static lookups read, so
// the map and its lock are shared by all sets. Initialise has to run before Count or New, because
// it assigns the number both of them use.
ULONGLONG CS3EndpointSet::m_nProviders = 0;
std::multimap<CString, CS3Endpoint*> CS3EndpointSet::m_mapS3Endpoints;
CCriticalSection CS3EndpointSet::m_csEndpoints;

namespace {

// Holds no state of its own. The bucket calls cast the changer first, so a null pointer or a
// changer of another class gets NotSupported and medium is left untouched.
class CEndpointSetDirectory : public CS3EndpointDirectory {
 public:
  CChanger* GetEndpoint(const CString& typeName, const CString& serial) override {
    return CS3EndpointSet::GetEndpoint(typeName, serial);
  }
  CStatus CreateBucket(CChanger* endpoint, const CString& name, CMedium*& medium) override {
    auto* s3 = dynamic_cast<CS3Endpoint*>(endpoint);
    if (!s3) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
    return s3->CreateBucket(name, medium);
  }
  CStatus CreateBucket(CChanger* endpoint, const CString& name, DWORD replica, CMedium*& medium) override {
    auto* s3 = dynamic_cast<CS3Endpoint*>(endpoint);
    if (!s3) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
    return s3->CreateBucket(name, replica, medium);
  }
  // Needs no cast, since it reads the device record. On failure serial keeps its old value.
  CStatus GetSerial(CChanger* changer, CString& serial) override {
    _KV_DEVICE record{};
    CStatus s = changer->GetDeviceData(record);
    if (s.Succeeded()) serial = cloud::ReadDeviceSerial(record);
    return s;
  }
};

}  // namespace

CS3EndpointSet::CS3EndpointSet(CSystem* system) : CChangerFactory(system) {}
CS3EndpointSet::~CS3EndpointSet() = default;

CS3EndpointDirectory& CS3EndpointSet::Directory() {
  // Built on the first call and shared by every caller afterwards.
  static CEndpointSetDirectory directory;
  return directory;
}

CStatus CS3EndpointSet::Initialise() {
  // Sets are initialised one after another: the n-th serves provider n.
  m_nProvider = m_nProviders++;
  // Only the set numbered 0 loads the registry; with three sets, numbers 1 and 2 return here and
  // rely on that load.
  if (m_nProvider != 0) return {};
  const std::uint32_t rc = CAWSProviders<0>::InitialiseProviders();
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  ReportInvalidProviders(&CAWSProviders<0>::InvalidProvider, &CAWSProviders<0>::InvalidProviderReason);
  return {};
}

ULONGLONG CS3EndpointSet::Count() {
  // NoProvider is the largest ULONGLONG, so a set not yet initialised also ends here, as does set
  // 2 when there are two providers.
  if (m_nProvider >= CAWSProviders<0>::CountProviders()) return 0;
  return CAWSProviders<0>::CountEndpoints(m_nProvider);
}

CChanger* CS3EndpointSet::New(CSystem* system, DWORD index, BYTE changerNumber) {
  // AddEndpoint takes this lock again on the same thread, which works because a critical section
  // is re-entrant. Holding it throughout keeps map order equal to creation order.
  CSingleLock lock(&m_csEndpoints, TRUE);
  return RecordNewEndpoint<CS3Endpoint>(system, changerNumber, CAWSProviders<0>::NewEndpoint(m_nProvider, index));
}

void CS3EndpointSet::AddEndpoint(const CString& typeName, CS3Endpoint* endpoint) {
  CSingleLock lock(&m_csEndpoints, TRUE);
  // A multimap inserts after the entries of an equal key: lookups see endpoints in the order made.
  m_mapS3Endpoints.emplace(typeName, endpoint);
}

void CS3EndpointSet::RemoveEndpoint(CS3Endpoint* endpoint) {
  CSingleLock lock(&m_csEndpoints, TRUE);
  // Compares addresses only and never dereferences the endpoint, so a destructor may call it, even
  // for an endpoint never recorded.
  for (auto it = m_mapS3Endpoints.begin(); it != m_mapS3Endpoints.end();)
    it = it->second == endpoint ? m_mapS3Endpoints.erase(it) : std::next(it);
}

CS3Endpoint* CS3EndpointSet::GetEndpoint(const CString& typeName, const CString& serial) {
  CSingleLock lock(&m_csEndpoints, TRUE);
  auto [first, last] = m_mapS3Endpoints.equal_range(typeName);
  for (auto it = first; it != last; ++it) {
    if (serial.IsEmpty()) return it->second;
    _KV_DEVICE record{};
    // An endpoint whose record cannot be read is passed over, and the search goes on.
    if (it->second->GetDeviceData(record).Failed()) continue;
    CString recorded = cloud::ReadDeviceSerial(record);
    recorded.Trim();
    if (recorded.CompareNoCase(serial) == 0) return it->second;
  }
  return nullptr;
}

void CS3EndpointSet::ReportInvalidProviders(const char16_t* (*invalidProvider)(std::uint64_t),
                                            const char16_t* (*invalidReason)(std::uint64_t)) {
  for (std::uint64_t i = 0;; ++i) {
    const char16_t* name = invalidProvider(i);
    if (!name) break;
    // The name alone leaves a person guessing which of the provider's values is wrong.
    const char16_t* reason = invalidReason ? invalidReason(i) : nullptr;
    if (reason)
      CEventLog::LogMessage(InvalidProviderEvent, CString(name), CString(reason));
    else
      CEventLog::LogMessage(InvalidProviderEvent, CString(name));
  }
}

CMedium* CS3EndpointSet::CreateMediumOfType(CSystem* system, const CString& typeName) {
  CFactory<CMedium>* factory = CFactory<CMedium>::Factory;
  if (!factory) return nullptr;
  return factory->Create(typeName, system);
}
