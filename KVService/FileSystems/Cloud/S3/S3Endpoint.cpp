#include "S3Endpoint.h"

#include <exception>
#include <utility>

#include "KVService/Configuration.h"
#include "KVService/Drive.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/Records.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "PailLink.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"
#include "S3Status.h"
#include "StorageStatus.h"

namespace {

const char16_t* const Section = u"PailCore";
const char16_t* const BucketNamesInsert = u"bucket names";

std::vector<CString> Parts(const CString& text) {
  std::vector<CString> parts;
  int start = 0;
  for (CString part = text.Tokenize(u"-", start); start >= 0; part = text.Tokenize(u"-", start))
    if (!part.IsEmpty()) parts.push_back(part);
  return parts;
}

}  // namespace

CS3Endpoint::CS3Endpoint(CSystem* system, BYTE changerNumber, const refcnt_ptr<CAWSEndpoint>& endpoint)
    : CCloudEndpoint(system, changerNumber), CPollable(system), m_pEndpoint(endpoint) {}

CS3Endpoint::~CS3Endpoint() {
  // Lookups by file systems on other threads must not find an endpoint that is going away.
  CS3EndpointSet::RemoveEndpoint(this);
  PreDestruct();
  // The library's handle outlives the endpoint while connections or buckets hold it; its
  // network-error callable must not call into a destroyed endpoint.
  if (m_pEndpoint) m_pEndpoint->SetRequestLimit(0, nullptr);
  RemoveConnections(m_links);
  DetachMetadata(m_pMetadataFileSystem.get());
}

CString CS3Endpoint::GetSerial() {
  CString serial;
  m_pEndpoint->GetSerial(serial);
  return serial;
}

CStatus CS3Endpoint::GetDeviceData(_KV_DEVICE& device) {
  CString strVendor;
  m_pEndpoint->GetTypeName(strVendor);
  FillDeviceData(device, strVendor, GetProductName(), GetSerial());
  return {};
}

CString CS3Endpoint::GetFileSystemTypeName() {
  CString typeName;
  m_pEndpoint->GetTypeName(typeName);
  return typeName;
}

bool CS3Endpoint::IsFailed() { return GetReconnectInterval() != 0; }

DWORD CS3Endpoint::GetReconnectInterval() {
  CSingleLock lock(&m_csInterval, TRUE);
  return m_dwReconnectInterval;
}

CStatus CS3Endpoint::Initialise() {
  // A URL pasted as the host would only fail later as a name no resolver knows ("http").
  const std::string& host = m_pEndpoint->Config().host;
  if (host.find("://") != std::string::npos)
    return CErrorGenMessage(__FILE__, __LINE__, BadSetting,
                            CString::FromUtf8("\"Host\" of endpoint " + GetSerial().ToUtf8() + " is \"" + host +
                                              "\": it takes name[:port] without a scheme (\"Use TLS\" chooses "
                                              "https or http)"));
  CSystem* system = GetSystem();
  CConfiguration& config = system->GetConfiguration();
  CStatus s = config.GetValue(CString(Section), CString(u"Connections Per Endpoint"), m_nConnections, m_nConnections);
  if (s.Failed()) return s;
  DWORD requests = 0;
  s = config.GetValue(CString(Section), CString(u"Requests Per Connection"), requests, 0);
  if (s.Failed()) return s;
  m_pEndpoint->SetRequestLimit(requests, [this] { HandleNetworkError(); });

  s = AddConnections(m_nConnections, m_links, [&](BYTE number) {
    return new (std::nothrow) CPailLink(system, number, m_pEndpoint);
  });
  if (s.Succeeded()) s = Initialise2();
  return s;
}

CStatus CS3Endpoint::Initialise2() {
  CSystem* system = GetSystem();
  auto fs = std::make_unique<CS3MetadataFileSystem>(system);
  CString typeName;
  m_pEndpoint->GetTypeName(typeName);
  CString metadataName;
  m_pEndpoint->GetMetadataBucketName(metadataName, system->GetSystemID().ToString());

  // One metadata volume per endpoint: the changer number tells the endpoints' volumes apart in
  // the one volume set of metadata volumes.
  CVolume* volume = nullptr;
  CStatus s = system->CreateVolume(CVolumeSetID(CSystemID(), CS3MetadataFileSystem::DefaultVolumeSetNumber),
                                   GetChangerNumber(), metadataName, volume);
  if (s.Failed()) return s;
  SetMetadataVolume(volume);

  CMedium* medium = CS3EndpointSet::CreateMediumOfType(system, typeName);
  if (!medium) return CErrorGenMessage(__FILE__, __LINE__, NoMediumOfType, typeName);
  system->AdoptMedium(medium);
  medium->SetServiceWord(0);
  {
    CSingleLock lock(&GetNamesLock(), TRUE);
    medium->SetLocation(CMedium::CLocation(this, TakeNextSlot()));
  }
  s = IdentifyMedium(medium, metadataName);
  if (s.Succeeded()) s = AttachMetadata(fs.get(), volume, medium);
  if (s.Failed()) return s;
  SetMetadataMedium(medium);
  m_pMetadataFileSystem = std::move(fs);
  return s;
}

CStatus CS3Endpoint::Shutdown() { return {}; }

CStatus CS3Endpoint::CreateBucket(const CString& name, DWORD replica, CMedium*& medium) {
  CString replicaName;
  replicaName.Format(u"%s-%2.2d", name.GetString(), int(replica));
  return CreateBucket(replicaName, medium);
}

CStatus CS3Endpoint::CreateBucket(const CString& name, CMedium*& medium) {
  CString typeName;
  m_pEndpoint->GetTypeName(typeName);
  medium = CS3EndpointSet::CreateMediumOfType(GetSystem(), typeName);
  if (!medium) return CErrorGenMessage(__FILE__, __LINE__, NoMediumOfType, typeName);
  GetSystem()->AdoptMedium(medium);
  CSingleLock lock(&GetNamesLock(), TRUE);
  return PlaceNewMedium(medium, name, CString(BucketNamesInsert));
}

bool CS3Endpoint::IsMetadataBucket(const CString& name) {
  CString metadataName;
  m_pEndpoint->GetMetadataBucketName(metadataName, GetSystem()->GetSystemID().ToString());
  const std::vector<CString> parts = Parts(name);
  const std::vector<CString> metadataParts = Parts(metadataName);
  if (parts.size() != metadataParts.size()) return false;
  CString suffix;
  m_pEndpoint->GetNameSuffix(suffix);
  const std::size_t k = Parts(suffix).size();
  const std::size_t n = parts.size();
  if (n <= k) return false;
  // The part before the suffix names the archive system: another system's metadata bucket is
  // still no volume of this one.
  for (std::size_t i = 0; i < n; ++i)
    if (i != n - k - 1 && parts[i].CompareNoCase(metadataParts[i]) != 0) return false;
  return true;
}

CStatus CS3Endpoint::InventoryMedia() {
  refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> list;
  CS3Result answer;
  try {
    list = ListBuckets(answer);
  } catch (const std::exception& e) {
    return cloud::StorageCallFailed(__FILE__, __LINE__, e, CString(u"list buckets"), GetSerial());
  }
  // Without a listing nothing is known of the buckets: the media stay as they are, or every
  // volume of the endpoint would go offline at the first network blip.
  if (!list)
    return answer ? cloud::StorageCallFailed(__FILE__, __LINE__, CString(u"the bucket list could not be read"),
                                             CString(u"list buckets"), GetSerial())
                  : s3core::CallFailed(__FILE__, __LINE__, answer, CString(u"list buckets"), GetSerial());

  CString typeName;
  m_pEndpoint->GetTypeName(typeName);
  CSingleLock lock(&GetNamesLock(), TRUE);
  CSet<CMedium> previous;
  std::map<CString, DWORD> oldNames;
  BeginInventory(previous, oldNames);

  // A listed bucket whose check fails is in an unknown state, not gone: its medium stays as it
  // was, in its slot, or one failed request would take its volume offline.
  auto keepPrevious = [&](const CString& name) {
    auto old = oldNames.find(name);
    if (old == oldNames.end() || !KeepContainerName(name, old->second)) return;
    for (std::size_t i = 0; i < previous.Count(); ++i)
      if (previous.Get(i)->GetIdentity().GetText() == name) {
        GetMediaSet().Add(previous.Get(i));
        break;
      }
  };
  CStatus s;
  for (auto it = list->begin(); s.Succeeded() && !(it == list->end()); ++it) {
    CString name;
    try {
      CAWSEndpoint::CBucket& bucket = *it;
      bool exists = false;
      bucket.GetName(name);
      CS3Result r = bucket.Exists(exists);
      if (!r) {
        CEventLog::LogMessage(BucketFailed, name, CString::FromUtf8(r.Message()));
        keepPrevious(name);
        continue;
      }
      if (!exists || IsMetadataBucket(name)) continue;
      CMedium* medium = CS3EndpointSet::CreateMediumOfType(GetSystem(), typeName);
      if (!medium) {
        s = CErrorGenMessage(__FILE__, __LINE__, NoMediumOfType, typeName);
        break;
      }
      GetSystem()->AdoptMedium(medium);
      s = PlaceListedMedium(medium, name, oldNames, CString(BucketNamesInsert));
    } catch (const std::exception& e) {
      CEventLog::LogMessage(BucketFailed, name, CString::FromUtf8(e.what()));
      if (!name.IsEmpty() && !HasContainerName(name)) keepPrevious(name);
    }
  }

  if (s.Succeeded()) s = ExportVanishedMedia(previous);
  return s;
}

refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> CS3Endpoint::ListBuckets(CS3Result& answer) {
  refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> list;
  answer = m_pEndpoint->ListBuckets(list, 0);
  CSingleLock lock(&m_csInterval, TRUE);
  if (list) {
    m_dwReconnectInterval = 0;
    m_bAnswered = true;
    m_bPollFailureTold = false;
  } else {
    m_dwReconnectInterval = m_dwReconnectInterval == 0 ? m_dwFirstInterval : m_dwReconnectInterval * 2;
    if (m_dwReconnectInterval > MaxReconnectInterval) m_dwReconnectInterval = MaxReconnectInterval;
    AddPoll(m_dwReconnectInterval, CString(ReconnectPollName));
  }
  return list;
}

void CS3Endpoint::HandleNetworkError() {
  CSingleLock lock(&m_csInterval, TRUE);
  if (m_dwReconnectInterval != 0) return;
  m_dwReconnectInterval = m_dwFirstInterval;
  // A store that never answered was not lost: the request that failed says why it did not answer.
  if (m_bAnswered) {
    m_bLostTold = true;
    CEventLog::LogMessage(ContactLost, GetSerial());
  }
  CStatus s = UpdateUI(UIUpdateCode, true, 0);
  if (s.Failed()) CEventLog::LogStatus(s);
  AddPoll(m_dwReconnectInterval, CString(ReconnectPollName));
}

CStatus CS3Endpoint::Poll(const std::atomic<bool>*) {
  CStatus s = CheckChangerInventory();
  // While the store stays away each poll fails as the first did. A store that answered before is
  // told away once, with the first failed listing's reason; one that never answered was told by
  // the request that failed. Later polls go on quietly until the store is back.
  if (IsFailed()) {
    bool tell = false;
    {
      CSingleLock lock(&m_csInterval, TRUE);
      tell = m_bAnswered && !m_bPollFailureTold;
      m_bPollFailureTold = true;
    }
    if (tell && s.Failed()) return s;
    s.Discard();
    return {};
  }
  if (s.Failed()) return s;
  bool told = false;
  {
    CSingleLock lock(&m_csInterval, TRUE);
    std::swap(told, m_bLostTold);
  }
  // Its return is news only to whom its loss was told.
  if (told) CEventLog::LogMessage(ContactRegained, GetSerial());
  return UpdateUI(UIUpdateCode, true, 0);
}
