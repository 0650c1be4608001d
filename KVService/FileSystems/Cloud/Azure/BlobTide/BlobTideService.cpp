// The service's run loop and the application of one change-feed event to its volume.
#include "BlobTideService.h"

#include <chrono>

#include "FeedVolumes.h"
#include "Http/Http.h"
#include "Lib/ISOTime.h"
#include "LibService/ArchiveServiceWait.h"
#include "LibService/EventLog.h"
#include "LibService/ServiceLogger.h"
#include "Win/Coding.h"

using svc::CEventLog;
using svc::CStatus;

namespace {

constexpr const char16_t* kSettingsKey = u"Software\\Korvane\\Korvane BlobTide";
constexpr const char16_t* kFeedContainer = u"$blobchangefeed";

// An interface reference that releases itself.
template <class I>
class CRef {
 public:
  CRef() = default;
  ~CRef() { Reset(); }
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
  I** operator&() {
    Reset();
    return &m_p;
  }
  I* operator->() const { return m_p; }
  I* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void Reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }

 private:
  I* m_p = nullptr;
};

bool ReadHex(std::u16string_view text, DWORD* value) {
  if (text.empty() || text.size() > 8) return false;
  DWORD v = 0;
  for (char16_t c : text) {
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return false;
    v = v * 16 + DWORD(digit);
  }
  *value = v;
  return true;
}

void ReadSetting(HKEY key, const char16_t* name, DWORD* value, DWORD traceId, const svc::CTraceLoggable* source) {
  DWORD type = 0, v = 0;
  ULONG size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return;
  *value = v;
  svc::CServiceLogger::Get().Trace(source, traceId, v);
}

}  // namespace

CBlobTideService::CBlobTideService() : CBlobTideApp<CBlobTideService>(u"KVBlobTide", u"Korvane BlobTide") {}

CBlobTideService::~CBlobTideService() {
  m_readers.clear();
  if (m_volumeSet) m_volumeSet->Release();
  if (m_system) m_system->Release();
}

CStatus CBlobTideService::ParseSubject(const CString& subject, CString* container, CString* path) {
  const CStatus bad = SVC_MESSAGE_ERROR(blobtide::MSG_BAD_SUBJECT, subject);
  static const char16_t* const kFixed[] = {u"blobServices", u"default", u"containers"};
  std::u16string_view rest = subject.View();
  // The next part, leading and repeated separators skipped.
  auto next = [&rest]() {
    while (!rest.empty() && rest.front() == u'/') rest.remove_prefix(1);
    const std::size_t slash = rest.find(u'/');
    const std::u16string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::u16string_view::npos ? rest.size() : slash);
    return part;
  };
  for (const char16_t* fixed : kFixed)
    if (CString(next()).CompareNoCase(fixed) != 0) return bad;
  const std::u16string_view name = next();
  if (name.empty()) return bad;
  if (CString(next()).CompareNoCase(u"blobs") != 0) return bad;
  if (rest.empty()) return bad;
  rest.remove_prefix(1);  // the separator behind "blobs"
  if (rest.empty()) return bad;
  // Every element must name something below the container; a final "/" marks a directory.
  std::u16string_view elements = rest;
  if (elements.back() == u'/') elements.remove_suffix(1);
  for (;;) {
    const std::size_t slash = elements.find(u'/');
    const std::u16string_view element = elements.substr(0, slash);
    if (element.empty() || element == u"." || element == u"..") return bad;
    if (slash == std::u16string_view::npos) break;
    elements.remove_prefix(slash + 1);
  }
  *container = CString(name);
  *path = CString(rest);
  return {};
}

CStatus CBlobTideService::ParseObjectName(const CString& path, CString* cataloguePath, DWORD* fragment,
                                          DWORD* generation, DWORD* version) {
  std::u16string_view rest = path.View();
  DWORD* targets[] = {version, generation, fragment};
  for (DWORD* target : targets) {
    const std::size_t dash = rest.rfind(u'-');
    if (dash == std::u16string_view::npos || !ReadHex(rest.substr(dash + 1), target))
      return SVC_MESSAGE_ERROR(blobtide::MSG_BAD_OBJECT_NAME, path);
    rest = rest.substr(0, dash);
  }
  *cataloguePath = CString(rest);
  return {};
}

std::vector<BYTE> CBlobTideService::TierRequest(const CString& tier, DWORD fragment, DWORD generation,
                                                DWORD version) {
  const std::size_t chars = std::size_t(tier.GetLength());
  const std::uint16_t variable = std::uint16_t(176 + 2 * chars);
  std::vector<BYTE> block(696 + std::size_t(variable), 0);
  BYTE* b = block.data();
  kv::PutU32(b + 0, blobtide::kTierRequestCode);
  kv::PutU32(b + 24, 8);
  const char16_t property[] = u"StorageTier[0]";
  for (std::size_t i = 0; i < 14; ++i) kv::PutU16(b + 30 + 2 * i, property[i]);
  kv::PutU32(b + 160, fragment);
  kv::PutU32(b + 164, generation);
  kv::PutU32(b + 168, version);
  kv::PutU16(b + 172, variable);
  std::copy(b + 8, b + 160, b + 174);
  kv::PutU16(b + 326, 8);
  // Where the text lies, as the in-process call knows it; the receiver reads the text at its
  // offset and does not follow the address.
  kv::PutU64(b + 334, std::uint64_t(reinterpret_cast<std::uintptr_t>(b + blobtide::kTierTextOffset)));
  for (std::size_t i = 0; i < chars; ++i) kv::PutU16(b + blobtide::kTierTextOffset + 2 * i, tier.GetAt(int(i)));
  return block;
}

bool CBlobTideService::IsEventFault(const CStatus& status) {
  const svc::CError* e = status.GetError();
  if (!e) return false;
  switch (e->GetMessageId()) {
    case blobtide::MSG_BAD_SUBJECT:
    case blobtide::MSG_BAD_VERSION:
    case blobtide::MSG_BAD_OBJECT_NAME:
    case svc::MSG_NAME_NOT_FOUND:
      return true;
    case svc::MSG_OS_ERROR:
      // A time that is no ISO 8601 time, or a catalogue entry that does not exist.
      if (e->GetHRESULT() == KV_E_NO_ENTRY && std::string(e->GetKind()) == "HRESULT") return true;
      return std::string(e->GetKind()) == "System" &&
             (e->GetErrorCode() == ERROR_INVALID_DATA || e->GetErrorCode() == ERROR_INVALID_PARAMETER);
    default:
      return false;
  }
}

void CBlobTideService::TraceNotHandled(const CBlobTide::CFeedEvent& event) {
  svc::CServiceLogger::Get().Trace(this, blobtide::TRC_EVENT_NOT_HANDLED, event.eventTime, event.eventType,
                                   event.subject);
}

CStatus CBlobTideService::ChangeFeedVolume(const CString& container, IVolume** found, IMedium** foundMedium) {
  *found = nullptr;
  *foundMedium = nullptr;
  if (!m_volumeSet) {
    CComBSTR id(KV_FOREIGN_VOLUME_SET);
    const HRESULT hr = m_system->GetVolumeSetById(id, &m_volumeSet);
    if (hr == KV_E_NOT_FOUND || (SUCCEEDED(hr) && !m_volumeSet)) return {};
    if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  }
  return ForEachFeedVolume(m_volumeSet, [&](IVolume* volume, IMedium* medium, const CString& name) {
    if (name != container) return false;
    volume->AddRef();
    medium->AddRef();
    *found = volume;
    *foundMedium = medium;
    return true;
  });
}

CStatus CBlobTideService::DispatchEvent(const refcnt_ptr<CStorageAccount>& account,
                                        const CBlobTide::CFeedEvent& event) {
  const CString type = event.GetEventType();
  const CString subject = event.GetSubject();
  CString container, path;
  CStatus status = ParseSubject(subject, &container, &path);
  if (status.Failed()) return status;

  CString upper = container;
  upper.MakeUpper();
  CRef<IVolume> volume;
  HRESULT hr;
  {
    CComBSTR name(upper.View());
    hr = m_system->GetVolumeByName(name, &volume);
  }
  if (SUCCEEDED(hr) && volume) {
    // An ordinary archive volume: it takes tier changes only.
    if (type.CompareNoCase(u"BlobTierChanged") == 0) {
      CRef<IMedium> medium;
      if ((hr = volume->GetMedium(&medium)) != S_OK) return SVC_HRESULT_ERROR(hr);
      return ChangeTier(volume.get(), medium.get(), account, path, event.GetEtag(), event.GetBlobTier());
    }
    if (type != u"BlobCreated" && type != u"BlobDeleted" && type != u"BlobPropertiesUpdated/SetBlobMetadata")
      TraceNotHandled(event);
    return {};
  }
  if (hr != KV_E_NOT_FOUND && FAILED(hr)) return SVC_HRESULT_ERROR(hr);

  CRef<IVolume> feedVolume;
  CRef<IMedium> medium;
  status = ChangeFeedVolume(container, &feedVolume, &medium);
  if (status.Failed() || !feedVolume) return status;
  if (type == u"BlobCreated") {
    ULONGLONG time = 0;
    status = svc::ISOStringToFileTime(CString(event.eventTime), false, &time);
    if (status.Failed()) return status;
    return AddObject(this, m_client, feedVolume.get(), path, event.contentLength, time);
  }
  if (type == u"BlobDeleted") return DeleteObject(this, m_client, feedVolume.get(), path);
  if (type == u"BlobTierChanged")
    return ChangeTier(feedVolume.get(), medium.get(), account, path, event.GetEtag(), event.GetBlobTier());
  if (type != u"BlobPropertiesUpdated/SetBlobMetadata") TraceNotHandled(event);
  return {};
}

CStatus CBlobTideService::ChangeTier(IVolume* volume, IMedium* medium, const refcnt_ptr<CStorageAccount>& account,
                                     const CString& path, const CString& etag, const CString& tier) {
  // The volume's write strategy says where the catalogue numbers of the object are.
  CRef<IDispatch> properties;
  HRESULT hr = volume->GetProperties(&properties);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!properties) return SVC_HRESULT_ERROR(E_POINTER);
  CRef<INamedProperties> named;
  if (FAILED(hr = properties->QueryInterface(IID_INamedProperties, reinterpret_cast<void**>(&named))))
    return SVC_HRESULT_ERROR(hr);
  VARIANT value, converted;
  VariantInit(&value);
  VariantInit(&converted);
  {
    CComBSTR name(u"WriteStrategy");
    hr = named->GetNamedProperty(name, &value);
  }
  if (SUCCEEDED(hr)) hr = VariantChangeType(&converted, &value, 0, VT_UI4);
  VariantClear(&value);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  const DWORD strategy = converted.ulVal;
  VariantClear(&converted);

  CString cataloguePath = path;
  DWORD fragment = 0, generation = 0, version = 0;
  if (strategy == 1) {
    CStatus status = ParseObjectName(path, &cataloguePath, &fragment, &generation, &version);
    if (status.Failed()) return status;
  }

  // The tier change must still be that of the blob there now.
  CComBSTR containerName;
  if (FAILED(hr = medium->GetName(&containerName))) return SVC_HRESULT_ERROR(hr);
  refcnt_ptr<CStorageAccount::CBlockBlob> blob;
  try {
    auto container = account->CreateBlobContainer();
    container->Initialise(CString(containerName.View()));
    blob = container->CreateBlockBlob();
    blob->Initialise(path);
    if (!blob->Exists()) {
      svc::CServiceLogger::Get().Trace(this, blobtide::TRC_TIER_BLOB_GONE, path, tier);
      return {};
    }
    CString current = blob->GetEtag();
    if (current.GetLength() >= 2 && current.GetAt(0) == u'"') current = current.Mid(1, current.GetLength() - 2);
    if (current != etag) {
      svc::CServiceLogger::Get().Trace(this, blobtide::TRC_TIER_ETAG_DIFFERS, path, tier);
      return {};
    }
  } catch (const std::exception& e) {
    return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"download blob attributes", path);
  }

  CRef<ICatalogue> root;
  if ((hr = volume->GetCatalogue(&root)) != S_OK) return SVC_HRESULT_ERROR(hr);
  CRef<ICatalogueEntry> entry;
  {
    CComBSTR name(cataloguePath.View());
    hr = root->FindEntry(name, &entry);
  }
  if (hr != S_OK) return SVC_HRESULT_ERROR(hr);
  auto fromEntry = [&]() -> HRESULT {
    ULONG g = 0, v = 0;
    HRESULT r = entry->GetGeneration(&g);
    if (r == S_OK) r = entry->GetVersion(g, &v);
    generation = g;
    version = v;
    return r;
  };
  switch (strategy) {
    case 0:
      if ((hr = fromEntry()) != S_OK) return SVC_HRESULT_ERROR(hr);
      break;
    case 1:
      break;
    case 2: {
      CString stored;
      try {
        stored = blob->GetAttribute(u"Korvane_Version");
      } catch (const std::exception& e) {
        return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"get blob attributes", path);
      }
      if (stored.IsEmpty()) {
        if ((hr = fromEntry()) != S_OK) return SVC_HRESULT_ERROR(hr);
      } else {
        const int dash = stored.Find(u'-');
        if (dash < 0 || !ReadHex(stored.View().substr(0, std::size_t(dash)), &generation) ||
            !ReadHex(stored.View().substr(std::size_t(dash) + 1), &version))
          return SVC_MESSAGE_ERROR(blobtide::MSG_BAD_VERSION, stored);
      }
      break;
    }
    default:
      return SVC_MESSAGE_ERROR(svc::MSG_NAME_NOT_FOUND, std::to_string(strategy));
  }

  CRef<IEntryControl> control;
  if (FAILED(hr = entry->QueryInterface(IID_IEntryControl, reinterpret_cast<void**>(&control))))
    return SVC_HRESULT_ERROR(hr);
  std::vector<BYTE> block = TierRequest(tier, fragment, generation, version);
  svc::CServiceLogger::Get().Trace(this, blobtide::TRC_TIER_REQUEST, path, tier);
  hr = control->Control(KV_CONTROL_FRAGMENT_PROPERTY, block.data(), DWORD(block.size()), nullptr, 0, nullptr);
  if (hr != S_OK) return SVC_HRESULT_ERROR(hr);
  return {};
}

CStatus CBlobTideService::ReadFeed(CBlobTide& reader) {
  CStatus status;
  reader.ListingDone().Lock();
  while (reader.NextEvent(&status)) {
    CStatus applied = DispatchEvent(reader.GetAccount(), reader.Event());
    if (applied.Failed() && !IsEventFault(applied)) return applied;
    svc::ArchiveServiceReached();
    // Applied, or never applicable: the event is done with and its chunk's count moves past it.
    if (applied.Failed()) CEventLog::LogStatus(applied);
    reader.DropEvent();
    status = reader.SaveCount();
    if (status.Failed()) return status;
  }
  return status;
}

CStatus CBlobTideService::CreateRoot() {
  const HRESULT hr = CreateSystem(&m_system);
  return hr == S_OK ? CStatus() : SVC_HRESULT_ERROR(hr);
}

void CBlobTideService::AddReader(std::unique_ptr<CBlobTide> reader) { m_readers.insert(std::move(reader)); }

CStatus CBlobTideService::Setup() {
  CStatus status = CreateRoot();
  if (status.Failed()) return status;
  LONG rc = m_settings.Create(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS)
    rc = m_segments.Create(m_settings, u"Segments", nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  ReadSetting(m_settings, u"Poll Interval", &m_pollInterval, blobtide::TRC_POLL_INTERVAL, this);
  ReadSetting(m_settings, u"Requests Per Connection", &m_requestsPerConnection, blobtide::TRC_REQUESTS_PER_CONNECTION,
              this);

  // A value that cannot be read (a protected AccountKey the key store does not open) is told with
  // which value and why, not as a bare system error.
  CStorageAccount::ProviderFailure failure;
  const long initialised = CStorageAccount::InitialiseProviders(&failure);
  status = initialised == 0  ? CStatus()
           : failure.code    ? SVC_MESSAGE_ERROR(blobtide::MSG_ACCOUNT_EXCEPTION, failure.text)
                             : SVC_OS_ERROR(DWORD(initialised));
  if (initialised == 0) {
    const std::uint64_t providers = CStorageAccount::CountProviders();
    for (std::uint64_t p = 0; p < providers; ++p) {
      try {
        const std::uint64_t accounts = CStorageAccount::CountAccounts(p);
        for (std::uint64_t i = 0; i < accounts; ++i) {
          auto start = std::make_unique<CAccountStart>();
          start->account = CStorageAccount::NewAccount(p, i);
          start->account->Initialise();
          start->container = start->account->CreateBlobContainer();
          start->container->Initialise(kFeedContainer);
          m_starts.push_back(std::move(start));
        }
      } catch (const std::exception& e) {
        CEventLog::LogStatus(SVC_MESSAGE_ERROR(blobtide::MSG_ACCOUNT_EXCEPTION, e.what()));
      }
    }
  }
  for (std::uint64_t i = 0;; ++i) {
    const char16_t* name = CStorageAccount::InvalidAccount(i);
    if (!name) break;
    CEventLog::LogMessage(nullptr, blobtide::MSG_INVALID_ACCOUNT, CString(name));
  }
  if (status.Failed()) return status;
  // Looked at side by side: a store that does not answer costs its own account the account's
  // retries, not every account after it.
  for (const auto& start : m_starts) {
    status = StartThread("AccountLook", &CBlobTideService::LookAtAccount, start.get());
    if (status.Failed()) return status;
  }
  return status;
}

CStatus CBlobTideService::LookAtAccount(CAccountStart* start) {
  for (std::uint32_t look = 1;; ++look) {
    bool has = false;
    const CStatus status = HasFeed(*start->account, *start->container, &has);
    if (m_stopping.load()) return {};
    {
      CSingleLock lock(&m_startLock, TRUE);
      start->looked = true;
      start->lookedOnce = true;
      start->has = has;
      start->status = status;
    }
    m_looked.SetEvent();
    // Only a store that did not answer may answer later; a refused key stays refused.
    const svc::CError* error = status.GetError();
    if (!error || error->GetMessageId() != blobtide::MSG_ACCOUNT_UNREACHABLE) return {};
    // Each look already waited through the account's own retries; the waits between looks go
    // on growing to the same cap, so that a store that fails at once is not asked without pause.
    if (WaitForSingleObject(GetStopEvent(), DWORD(http::BackoffMs(100, 20000, look))) != WAIT_TIMEOUT) return {};
  }
}

CStatus CBlobTideService::TakeLooks(std::vector<CStatus>* failures) {
  for (const auto& start : m_starts) {
    bool has = false;
    CStatus status;
    {
      CSingleLock lock(&m_startLock, TRUE);
      if (!start->looked) continue;
      start->looked = false;
      has = start->has;
      status = start->status;
    }
    if (status.Failed()) {
      failures->push_back(status);
      continue;
    }
    if (!has) continue;
    auto reader =
        std::make_unique<CBlobTide>(start->account, kFeedContainer, start->container, m_requestsPerConnection);
    status = reader->RestoreCursor(m_segments, start->account->GetAccountName());
    AddReader(std::move(reader));
    if (status.Failed()) return status;
  }
  return {};
}

bool CBlobTideService::AllLookedAtOnce() {
  CSingleLock lock(&m_startLock, TRUE);
  for (const auto& start : m_starts)
    if (!start->lookedOnce) return false;
  return true;
}

CStatus CBlobTideService::HasFeed(CStorageAccount& account, CStorageAccount::CBlobContainer& container, bool* has) {
  *has = false;
  try {
    // The account's own retries wait for a store that does not answer (a tenth of a second,
    // doubling up to 20 s, within its time limit); the bound only lets a stop, or the end of the
    // run, end them.
    http::AnswerBound bound{std::chrono::hours(1), &m_stopping};
    *has = container.Exists();
    return {};
  } catch (const std::exception& e) {
    if (m_stopping.load()) return {};
    const auto* answer = dynamic_cast<const http::AnswerError*>(&e);
    const long status = answer ? answer->AnswerStatus() : 0;
    if (status == 401 || status == 403)
      return SVC_MESSAGE_ERROR(blobtide::MSG_KEY_REFUSED, account.GetAccountName(), e.what());
    return SVC_MESSAGE_ERROR(blobtide::MSG_ACCOUNT_UNREACHABLE, account.GetAccountName(), e.what());
  }
}

void CBlobTideService::Stop() {
  m_stopping = true;
  CBlobTideApp<CBlobTideService>::Stop();
}

void CBlobTideService::Pass() {
  // Each reader's pass is its own: an account that is away, or a chunk that does not read, holds
  // back its own feed only.
  std::vector<CBlobTide*> listing;
  for (const auto& reader : m_readers) {
    const CStatus status = reader->Refresh();
    if (status.Failed())
      CEventLog::LogStatus(status);
    else
      listing.push_back(reader.get());
  }
  for (CBlobTide* reader : listing) {
    const CStatus status = ReadFeed(*reader);
    // The event waits, first of its feed, for the archive service: told once, not at every pass.
    if (status.Failed() && !svc::WaitingForArchiveService(status)) CEventLog::LogStatus(status);
  }
}

CStatus CBlobTideService::Run() {
  // However the run ends, the tasks still looking at accounts end with it.
  struct EndLooks {
    std::atomic<bool>& stopping;
    ~EndLooks() { stopping = true; }
  } endLooks{m_stopping};

  CStatus status = Setup();
  if (status.Failed()) return status;
  // The start lasts until one account's feed is followed, or until every account was looked at
  // once: only then is it known that none can be.
  std::vector<CStatus> failures;
  for (;;) {
    if (m_stopping.load()) return {};
    // Asked before the looks are taken: a look that ends in between is then taken, not missed.
    const bool allLooked = AllLookedAtOnce();
    status = TakeLooks(&failures);
    if (status.Failed()) return status;
    if (!m_readers.empty() || allLooked) break;
    const HANDLE events[] = {GetStopEvent(), m_looked};
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
  if (m_readers.empty()) {
    // Nothing to follow. A failure ends the service with an error, so that systemd starts it
    // again; the first account's is the service's, the others' are told beside it.
    if (!failures.empty()) {
      for (std::size_t i = 1; i < failures.size(); ++i) CEventLog::LogStatus(failures[i]);
      return failures.front();
    }
    // Accounts or feeds added later are seen only by a new start, so the service is over.
    SetEndReason(u"no storage account has a change feed: nothing to follow (a change feed is the container " +
                 CString(kFeedContainer) + u" of an account)");
    return {};
  }
  for (;;) {
    // The service goes on for the other accounts: a store that did not answer is told as one
    // that is looked at again, not as the end of the service.
    for (const CStatus& failure : failures) {
      const svc::CError* error = failure.GetError();
      if (error->GetMessageId() == blobtide::MSG_ACCOUNT_UNREACHABLE)
        CEventLog::LogStatus(
            SVC_MESSAGE_ERROR(blobtide::MSG_ACCOUNT_AWAY, error->GetParameter(0), error->GetParameter(1)));
      else
        CEventLog::LogStatus(failure);
    }
    failures.clear();
    Pass();
    if (WaitForSingleObject(GetStopEvent(), m_pollInterval) == WAIT_OBJECT_0) return {};
    status = TakeLooks(&failures);
    if (status.Failed()) return status;
  }
}
