// The service body, its account, the queues' passes and the archive service's events. See
// CatMirrorService.h.
#include "CatMirrorService.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "LibService/ArchiveServiceWait.h"
#include "LibService/EncryptedSecret.h"
#include "LibService/EventLog.h"

using catmirror::CAccount;
using catmirror::CRequestSerialiser;
using catmirror::CTuning;
using svc::CEventLog;
using svc::CStatus;

namespace {

constexpr ULONG kLocaleUserDefault = 0x0400;

// An array of dispatch elements as the COM API gives them out; freed at the end.
struct CArray {
  SAFEARRAY* p = nullptr;
  ~CArray() {
    if (p) SafeArrayDestroy(p);
  }
};

// Calls each(element as I) for the elements of a dispatch array, in order, until one fails.
template <class I, class F>
CStatus ForEachElement(SAFEARRAY* array, const IID& iid, F each) {
  VARTYPE type = VT_EMPTY;
  if (!array || FAILED(SafeArrayGetVartype(array, &type)) ||
      !(type == VT_DISPATCH || (type == VT_UNKNOWN && (array->fFeatures & FADF_DISPATCH))))
    return SVC_HRESULT_ERROR(E_INVALIDARG);
  HRESULT hr = SafeArrayLock(array);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  LONG low = 0, high = -1;
  CStatus status;
  if (SafeArrayGetDim(array) >= 1) {
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
  }
  for (LONG i = low; i <= high && status.Succeeded(); ++i) {
    void* slot = nullptr;
    hr = SafeArrayPtrOfIndex(array, &i, &slot);
    IUnknown* element = SUCCEEDED(hr) && slot ? *static_cast<IUnknown**>(slot) : nullptr;
    if (!element) {
      status = SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_POINTER);
      break;
    }
    I* object = nullptr;
    hr = element->QueryInterface(iid, reinterpret_cast<void**>(&object));
    if (FAILED(hr) || !object) {
      status = SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_NOINTERFACE);
      break;
    }
    status = each(object);
    object->Release();
  }
  SafeArrayUnlock(array);
  return status;
}

// The event's object: the first argument, converted to a dispatch reference and asked for I.
// S_FALSE when the event carries no argument.
template <class I>
HRESULT EventArgument(DISPPARAMS* parameters, const IID& iid, I** object) {
  *object = nullptr;
  if (!parameters || !parameters->rgvarg || parameters->cArgs == 0) return S_FALSE;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &parameters->rgvarg[0]);
  if (SUCCEEDED(hr)) hr = VariantChangeType(&copy, &copy, 0, VT_DISPATCH);
  if (SUCCEEDED(hr))
    hr = copy.pdispVal ? copy.pdispVal->QueryInterface(iid, reinterpret_cast<void**>(object)) : E_POINTER;
  VariantClear(&copy);
  return hr;
}

bool NamesDiffer(const CString& a, const CString& b) {
  const CComBSTR left(a.View()), right(b.View());
  return VarBstrCmp(left, right, kLocaleUserDefault, 0) != VARCMP_EQ;
}

}  // namespace

// --- Account ----------------------------------------------------------------------------------

CStatus catmirror::ReadAccountValues(HKEY accountKey, CAccount& account, CTuning& tuning) {
  struct {
    const char16_t* name;
    DWORD CTuning::*value;
  } const numbers[] = {
      {u"Throughput", &CTuning::throughput},
      {u"Upload Threads", &CTuning::uploadThreads},
      {u"Download Threads", &CTuning::downloadThreads},
      {u"Upload Batch Size", &CTuning::uploadBatchSize},
      {u"Download Batch Size", &CTuning::downloadBatchSize},
      {u"Download Log Interval", &CTuning::downloadLogInterval},
      {u"Max Retries", &CTuning::maxRetries},
      {u"Poll Interval", &CTuning::pollInterval},
  };
  CStatus status;
  const LSTATUS rc = kv::RegForEachValue(accountKey, [&](const kv::RegValue& v) {
    const CString valueName(v.name);
    if (v.type == REG_SZ) {
      CString value(kv::RegDataText(v.data));
      if (valueName.CompareNoCase(u"AccountName") == 0) {
        account.accountName = value;
      } else if (valueName.CompareNoCase(u"AuthorizationKey") == 0) {
        account.key = value;
      } else if (valueName.CompareNoCase(u"Endpoint") == 0) {
        account.endpoint = value;
      } else if (valueName.CompareNoCase(u"DefaultEndpointsProtocol") == 0) {
        account.protocol = value;
        if (value.CompareNoCase(u"http") == 0) account.port = u"80";
        if (value.CompareNoCase(u"https") == 0) account.port = u"443";
      } else if (valueName.CompareNoCase(u"EndpointSuffix") == 0) {
        account.suffix = value;
      } else if (valueName.CompareNoCase(u"Port") == 0) {
        account.port = value;
      }
      if (!value.IsEmpty()) OPENSSL_cleanse(value.GetBuffer(), std::size_t(value.GetLength()) * 2);
    } else if (v.type == REG_BINARY) {
      status = ReadProtectedKey(accountKey, valueName, v.longestData, account);
    } else if (v.type == REG_DWORD && v.data.size() == sizeof(DWORD)) {
      DWORD value = 0;
      std::memcpy(&value, v.data.data(), sizeof value);
      for (const auto& n : numbers)
        if (valueName.CompareNoCase(n.name) == 0) tuning.*n.value = value;
    }
    return status.Succeeded();
  });
  if (rc != ERROR_SUCCESS && status.Succeeded()) status = SVC_OS_ERROR(DWORD(rc));
  if (account.endpoint.IsEmpty())
    account.endpoint = account.protocol + u"://" + account.accountName + u"." + account.suffix + u":" + account.port;
  return status;
}

HRESULT catmirror::GetVolumeTypeCode(IVolume* volume, LONG& type) {
  CInterfaceRef<IDispatch> properties;
  HRESULT hr = volume->GetProperties(&properties);
  if (FAILED(hr)) return hr;
  if (!properties) return E_POINTER;
  CInterfaceRef<IDevice> device;
  hr = properties->QueryInterface(IID_IDevice, reinterpret_cast<void**>(&device));
  if (FAILED(hr)) return hr;
  if (!device) return E_NOINTERFACE;
  return device->GetTypeCode(&type);
}

// --- The service ------------------------------------------------------------------------------

CCatMirrorService::CCatMirrorService()
    : CCatMirrorApp<CCatMirrorService>(u"KVSyncService", u"Korvane Sync Service", {u"SeBackupPrivilege"}),
      m_uploadQueue(this, &CCatMirrorService::OnNotificationEntry) {}

CCatMirrorService::~CCatMirrorService() {
  {
    std::lock_guard<std::mutex> lock(m_sinksLock);
    for (catmirror::CAdvisedSink* sink : m_sinks) {
      sink->Unadvise();
      sink->Release();
    }
    m_sinks.clear();
  }
  if (m_systemSink) {
    m_systemSink->Unadvise();
    m_systemSink->Release();
  }
  WaitForTasks();
  m_serialisers.clear();
  m_changeFeed.reset();
  m_labels.reset();
  m_downloadQueue.Clear();
  m_uploadQueue.Clear();
  for (auto& [id, entry] : m_cartridges) entry.first->Release();
  for (auto& [id, entry] : m_volumes) entry.first->Release();
  for (auto& [id, entry] : m_volumeSets) entry.first->Release();
  if (m_system) m_system->Release();
  if (!m_key.IsEmpty()) OPENSSL_cleanse(m_key.GetBuffer(), std::size_t(m_key.GetLength()) * 2);
}

bool CCatMirrorService::KeepRunning() const { return WaitForSingleObject(GetStopEvent(), 0) == WAIT_TIMEOUT; }

template <class... A>
CStatus CCatMirrorService::StartTask(const char* name, A&&... args) {
  {
    std::lock_guard<std::mutex> lock(m_tasksLock);
    ++m_tasks;
  }
  CStatus status = StartThread(name, std::forward<A>(args)...);
  if (status.Failed()) TaskEnded();
  return status;
}

void CCatMirrorService::TaskEnded() {
  std::lock_guard<std::mutex> lock(m_tasksLock);
  if (--m_tasks == 0) m_tasksIdle.notify_all();
}

CCatMirrorService::CEventInProgress::CEventInProgress(CCatMirrorService& s) : service(s) {
  std::lock_guard<std::mutex> lock(service.m_tasksLock);
  ++service.m_tasks;
}

CCatMirrorService::CEventInProgress::~CEventInProgress() { service.TaskEnded(); }

void CCatMirrorService::WaitForTasks() {
  std::unique_lock<std::mutex> lock(m_tasksLock);
  m_tasksIdle.wait(lock, [this] { return m_tasks == 0; });
}

std::vector<std::string> CCatMirrorService::GetUnitFolders() {
  const char* folder = std::getenv("KORVANE_DOCSTORE");
  return {folder && *folder ? folder : "/var/lib/korvane/docstore"};
}

CStatus CCatMirrorService::ReadAccount(HKEY serviceKey, CAccount& account) {
  CRegKey accounts;
  LONG rc = accounts.Create(serviceKey, u"CosmosDB Accounts", nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  DWORD longestSubkey = 0;
  rc = RegQueryInfoKeyW(accounts, nullptr, nullptr, nullptr, nullptr, &longestSubkey, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  if (longestSubkey == 0) return {};
  std::vector<char16_t> name(std::size_t(longestSubkey) + 1);
  DWORD chars = DWORD(name.size());
  rc = RegEnumKeyExW(accounts, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  account.accountName = CString(name.data(), int(chars));
  CRegKey subkey;
  rc = subkey.Open(accounts, account.accountName.GetString(), KEY_READ);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  return catmirror::ReadAccountValues(subkey, account, m_tuning);
}

CStatus CCatMirrorService::ReadConfiguration() {
  HRESULT hr = CreateSystem(&m_system);
  if (hr != S_OK) return SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_FAIL);

  CAccount account;
  CRegKey serviceKey;
  // Opened so that the accounts key can be made in it for the administrator to fill.
  if (serviceKey.Open(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\" + GetDisplayName()).GetString(),
                      KEY_READ | KEY_WRITE) == ERROR_SUCCESS) {
    CStatus status = ReadAccount(serviceKey, account);
    if (status.Succeeded() && !account.endpoint.IsEmpty()) {
      CInterfaceRef<ICommandInterface> command;
      hr = m_system->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
      if (FAILED(hr) || !command) status = SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    if (status.Succeeded() && !account.endpoint.IsEmpty() && account.key.IsEmpty())
      status = svc::GetEncryptedSecret(
          GetDisplayName() + u"\\CosmosDB Accounts\\" + account.accountName + u"\\AuthorizationKey", account.key);
    m_endpoint = account.endpoint;
    m_key = account.key;
    if (!account.key.IsEmpty()) OPENSSL_cleanse(account.key.GetBuffer(), std::size_t(account.key.GetLength()) * 2);
    if (status.Failed()) return status;
  }
  if (m_endpoint.IsEmpty()) return SVC_MESSAGE_ERROR(catmirror::MSG_NO_ACCOUNT, GetDisplayName());

  CInterfaceRef<ISystemIdentity> identity;
  hr = m_system->GetIdentity(&identity);
  if (FAILED(hr) || !identity) return SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_POINTER);
  LONG id = 0;
  hr = identity->GetSystemID(&id);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  m_systemId = DWORD(id);
  return {};
}

CStatus CCatMirrorService::ConnectLabelHandler() {
  m_labels = std::make_unique<catmirror::CLabelHandler>();
  return m_labels->Connect(m_systemId, m_endpoint, m_key, LONG(m_tuning.throughput));
}

CStatus CCatMirrorService::Run() {
  // A failed try leaves no system object behind for the next one.
  bool stopped = false;
  CStatus status = svc::WhenArchiveServiceAnswers(
      [this] {
        if (m_system) {
          m_system->Release();
          m_system = nullptr;
        }
        return ReadConfiguration();
      },
      GetStopEvent(), stopped);
  if (stopped) return {};
  if (status.Succeeded()) {
    m_changeFeed.reset();
    m_changeFeed = std::make_unique<catmirror::CChangeFeedProcessor>(
        [this](const CString& identifier) { return FindCartridge(identifier); }, m_system, m_tuning.pollInterval,
        m_tuning.downloadLogInterval);
    status = m_changeFeed->Connect(m_systemId, m_endpoint, m_key, LONG(m_tuning.throughput),
                                   LONG(m_tuning.downloadBatchSize));
  }
  if (status.Succeeded()) status = StartTask("ChangeFeedWorker", &CCatMirrorService::RunChangeFeed);
  if (status.Succeeded()) status = ConnectLabelHandler();
  if (status.Succeeded()) {
    CArray sets;
    HRESULT hr = m_system->GetVolumeSets(&sets.p);
    if (FAILED(hr)) status = SVC_HRESULT_ERROR(hr);
    if (status.Succeeded())
      status = ForEachElement<IVolumeSet>(sets.p, IID_IVolumeSet, [&](IVolumeSet* set) {
        CStatus s = RegisterVolumeSet(set);
        if (s.Failed()) return s;
        CArray volumes;
        const HRESULT h = set->GetVolumes(&volumes.p);
        if (FAILED(h)) return SVC_HRESULT_ERROR(h);
        return ForEachElement<IVolume>(volumes.p, IID_IVolume,
                                       [&](IVolume* volume) { return RegisterVolume(volume, true); });
      });
  }
  if (status.Succeeded()) {
    m_systemSink = new (std::nothrow) CSystemEventHandler(&m_systemInvoker);
    if (!m_systemSink) {
      status = SVC_MESSAGE_ERROR(svc::MSG_OUT_OF_MEMORY, DWORD(sizeof(CSystemEventHandler)));
    } else {
      m_systemSink->AddRef();
      const HRESULT hr = m_systemSink->Advise(m_system);
      if (hr != S_OK) status = SVC_HRESULT_ERROR(hr);
    }
  }

  CCountedTasks tasks{*this};
  const HANDLE handles[] = {m_uploadQueue.GetEvent(), m_downloadQueue.GetEvent(), GetStopEvent()};
  while (status.Succeeded()) {
    if (WaitForSingleObject(GetStopEvent(), 0) != WAIT_TIMEOUT) break;
    const DWORD result = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      status = m_uploadQueue.Dispatch(tasks, "UploadWorker", &CCatMirrorService::RunUploadWorker,
                                      LONG(m_tuning.uploadThreads));
    } else if (result == WAIT_OBJECT_0 + 1) {
      status = m_downloadQueue.Dispatch(tasks, "DownloadWorker", &CCatMirrorService::RunDownloadWorker,
                                        LONG(m_tuning.downloadThreads));
    } else if (result == WAIT_FAILED) {
      status = SVC_OS_ERROR(GetLastError());
    }
  }

  // The change-feed task and the passes use the processor, the queues and the serialisers: they
  // are told to stop (a failed body ends the service anyway) and waited for before those go.
  SetEvent(GetStopEvent());
  WaitForTasks();
  m_changeFeed.reset();
  m_downloadQueue.Clear();
  m_uploadQueue.Clear();
  return status;
}

CStatus CCatMirrorService::RunChangeFeed() {
  CStatus status = m_changeFeed->Process(
      [this] { return KeepRunning(); },
      [this](const catmirror::CRecord& record, IVolume* volume, ULONGLONG volumeId, const svc::CTraceLoggable* target,
             WORD area) { return GetRequestSerialiser(volume, volumeId)->Submit(record, true, target, area); },
      GetStopEvent());
  TaskEnded();
  return status;
}

// --- Eligibility, queues and passes -----------------------------------------------------------

std::optional<bool> CCatMirrorService::VolumeEligibility(IVolume* volume) {
  // A call that failed because the archive service is away tells nothing of the volume.
  HRESULT hr = S_OK;
  const auto no = [&hr]() -> std::optional<bool> {
    if (catmirror::IsArchiveServiceAway(hr)) return std::nullopt;
    return false;
  };
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (FAILED(hr = volume->GetEnabled(&enabled)) || !enabled) return no();
  LONG type = 0;
  if (FAILED(hr = catmirror::GetVolumeTypeCode(volume, type))) return no();
  if (type != KV_TYPE_OBJECT_STORAGE) {
    CInterfaceRef<IVolumeSet> set;
    if (FAILED(hr = volume->GetVolumeSet(&set)) || !set) return no();
    CComBSTR identifier;
    if (FAILED(hr = set->GetIdentifier(&identifier))) return no();
    CRegKey sets, listed;
    if (sets.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\Korvane S3 Service\\VolumeSets\\", KEY_READ) !=
            ERROR_SUCCESS ||
        listed.Open(sets, CString(identifier.View()).GetString(), KEY_READ) != ERROR_SUCCESS)
      return false;
  }
  CInterfaceRef<IDispatch> properties;
  if (FAILED(hr = volume->GetProperties(&properties)) || !properties) return no();
  CInterfaceRef<IDevice> device;
  if (FAILED(hr = properties->QueryInterface(IID_IDevice, reinterpret_cast<void**>(&device))) || !device) return no();
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (SUCCEEDED(hr = device->GetFlagB(&flag)) && flag) return true;
  if (catmirror::IsArchiveServiceAway(hr)) return std::nullopt;
  flag = VARIANT_FALSE;
  if (FAILED(hr = device->GetFlagA(&flag))) return no();
  return bool(flag);
}

std::shared_ptr<CRequestSerialiser> CCatMirrorService::GetRequestSerialiser(IVolume* volume, ULONGLONG volumeId) {
  CSingleLock lock(&m_serialiserLock, TRUE);
  auto it = m_serialisers.find(volumeId);
  if (it != m_serialisers.end()) return it->second;
  auto serialiser = std::make_shared<CRequestSerialiser>(m_client, volume, volumeId);
  m_serialisers.emplace(volumeId, serialiser);
  return serialiser;
}

CStatus CCatMirrorService::RunUploadWorker(std::shared_ptr<CUploader> worker) {
  CStatus status = m_uploadQueue.RunWorker(worker, [this] { return KeepRunning(); },
                                           [this](IVolume* volume) { return VolumeEligibility(volume); });
  worker.reset();
  TaskEnded();
  return status;
}

CStatus CCatMirrorService::RunDownloadWorker(std::shared_ptr<CDownloader> worker) {
  CStatus status =
      m_downloadQueue.RunWorker(worker, [this] { return KeepRunning(); }, [](IVolume* volume) -> std::optional<bool> {
        LONG type = 0;
        const HRESULT hr = catmirror::GetVolumeTypeCode(volume, type);
        if (catmirror::IsArchiveServiceAway(hr)) return std::nullopt;
        return SUCCEEDED(hr) && type == KV_TYPE_OBJECT_STORAGE;
      });
  worker.reset();
  TaskEnded();
  return status;
}

// --- Tables and registration ------------------------------------------------------------------

template <class Handler, class Invoker, class Source>
CStatus CCatMirrorService::AdviseSink(Invoker* invoker, Source* source) {
  Handler* sink = new (std::nothrow) Handler(invoker);
  if (!sink) return SVC_MESSAGE_ERROR(svc::MSG_OUT_OF_MEMORY, DWORD(sizeof(Handler)));
  sink->AddRef();
  const HRESULT hr = sink->Advise(source);
  if (hr != S_OK) {
    sink->Release();
    return SVC_HRESULT_ERROR(hr);
  }
  // Kept (with the creator's reference) until the service goes.
  std::lock_guard<std::mutex> lock(m_sinksLock);
  m_sinks.push_back(sink);
  return {};
}

CStatus CCatMirrorService::RegisterVolumeSet(IVolumeSet* set) {
  CStatus status = AdviseSink<CVolumeSetEventHandler>(&m_volumeSetInvoker, set);
  if (status.Failed()) return status;
  CComBSTR local;
  HRESULT hr = set->GetName(&local);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  {
    CSingleLock lock(&m_objectLock, TRUE);
    if (m_volumeSets.count(set)) return {};
    set->AddRef();
    m_volumeSets.emplace(set, std::make_pair(set, CString(local.View())));
  }
  CComBSTR identifier, stored;
  hr = set->GetIdentifier(&identifier);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  status = m_labels->GetObjectName(u"VolumeSetName", CString(identifier.View()), stored.m_str);
  if (status.Failed()) return status;
  if (stored.Length() && NamesDiffer(CString(stored.View()), CString(local.View()))) {
    hr = set->SetName(stored.m_str);
    if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
    CSingleLock lock(&m_objectLock, TRUE);
    auto it = m_volumeSets.find(set);
    if (it != m_volumeSets.end()) it->second.second = CString(stored.View());
  }
  return {};
}

CStatus CCatMirrorService::RegisterVolume(IVolume* volume, bool forDownload) {
  ULONGLONG volumeId = 0;
  CStatus status = catmirror::ReadVolumeIdentifier(volume, volumeId);
  if (status.Failed()) return status;
  CComBSTR local;
  HRESULT hr = volume->GetName(&local);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  bool known;
  {
    CSingleLock lock(&m_objectLock, TRUE);
    known = m_volumes.count(volumeId) != 0;
    if (!known) {
      volume->AddRef();
      m_volumes.emplace(volumeId, std::make_pair(volume, CString(local.View())));
    }
  }
  if (!known) {
    status = AdviseSink<CVolumeEventHandler>(&m_volumeInvoker, volume);
    if (status.Failed()) return status;
    CComBSTR identifier, stored;
    hr = volume->GetIdentifier(&identifier);
    if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
    status = m_labels->GetObjectName(u"VolumeName", CString(identifier.View()), stored.m_str);
    if (status.Failed()) return status;
    if (stored.Length() && NamesDiffer(CString(stored.View()), CString(local.View()))) {
      hr = volume->SetName(stored.m_str);
      if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
      CSingleLock lock(&m_objectLock, TRUE);
      auto it = m_volumes.find(volumeId);
      if (it != m_volumes.end()) it->second.second = CString(stored.View());
    }
    if (IsVolumeEligible(volume))
      status = m_uploadQueue.Register(m_client, m_system, m_systemId, volume, volumeId, nullptr, m_endpoint, m_key,
                                      LONG(m_tuning.throughput), m_tuning.uploadBatchSize, m_tuning.maxRetries);
    LONG type = 0;
    if (status.Succeeded() && forDownload && SUCCEEDED(catmirror::GetVolumeTypeCode(volume, type)) &&
        type == KV_TYPE_OBJECT_STORAGE)
      status = m_downloadQueue.Register(m_client, m_system, m_systemId, volume, volumeId,
                                        GetRequestSerialiser(volume, volumeId), m_endpoint, m_key,
                                        LONG(m_tuning.throughput), m_tuning.downloadBatchSize, m_tuning.maxRetries);
    if (status.Failed()) return status;
  }
  return RegisterCartridges(volume);
}

CStatus CCatMirrorService::RegisterCartridges(IVolume* volume) {
  CArray cartridges;
  const HRESULT hr = volume->GetCartridges(&cartridges.p);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  return ForEachElement<ICartridge>(cartridges.p, IID_ICartridge, [&](ICartridge* cartridge) -> CStatus {
    CComBSTR identifier, local, stored;
    HRESULT h = cartridge->GetIdentifier(&identifier);
    if (SUCCEEDED(h)) h = cartridge->GetName(&local);
    if (FAILED(h)) return SVC_HRESULT_ERROR(h);
    const std::u16string key(CString(identifier.View()).GetString(), std::size_t(CString(identifier.View()).GetLength()));
    {
      CSingleLock lock(&m_objectLock, TRUE);
      if (m_cartridges.count(key)) return {};
      cartridge->AddRef();
      m_cartridges.emplace(key, std::make_pair(cartridge, CString(local.View())));
    }
    CStatus status = AdviseSink<CCartridgeEventHandler>(&m_cartridgeInvoker, cartridge);
    if (status.Succeeded()) status = m_labels->GetObjectName(u"CartridgeName", CString(identifier.View()), stored.m_str);
    if (status.Failed()) return status;
    if (stored.Length() && NamesDiffer(CString(stored.View()), CString(local.View()))) {
      h = cartridge->SetName(stored.m_str);
      if (FAILED(h)) return SVC_HRESULT_ERROR(h);
      CSingleLock lock(&m_objectLock, TRUE);
      m_cartridges[key].second = CString(stored.View());
    }
    return {};
  });
}

// --- Events -----------------------------------------------------------------------------------

HRESULT CCatMirrorService::Report(const CStatus& status) {
  if (status.Succeeded()) return S_OK;
  CEventLog::LogStatus(status);
  const svc::CError* error = status.GetError();
  if (dynamic_cast<const svc::CErrorHRESULT*>(error)) return error->GetHRESULT();
  const DWORD code = status.GetReportCode();
  return LONG(code) > 0 ? HRESULT(0x80070000u | (code & 0xFFFF)) : HRESULT(code);
}

CStatus CCatMirrorService::ReadVolumeSets(ISystem* system) {
  CArray array;
  HRESULT hr = system->GetVolumeSets(&array.p);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  std::set<IVolumeSet*> sets;
  CStatus status = ForEachElement<IVolumeSet>(array.p, IID_IVolumeSet, [&](IVolumeSet* set) {
    if (sets.insert(set).second) set->AddRef();
    return CStatus();
  });
  if (status.Succeeded()) {
    CSingleLock lock(&m_objectLock, TRUE);
    std::map<IVolumeSet*, std::pair<IVolumeSet*, CString>> gone = m_volumeSets;
    for (IVolumeSet* set : sets) {
      if (status.Failed()) break;
      if (gone.erase(set) == 0) status = RegisterVolumeSet(set);
    }
    if (status.Succeeded())
      for (auto& [key, entry] : gone) {
        m_volumeSets.erase(key);
        entry.first->Release();
      }
  }
  for (IVolumeSet* set : sets) set->Release();
  return status;
}

HRESULT CCatMirrorService::OnSystemEvent(DISPID, DISPPARAMS* parameters) {
  const CEventInProgress counted(*this);
  CInterfaceRef<ISystem> system;
  const HRESULT hr = EventArgument<ISystem>(parameters, IID_ISystem, &system);
  if (hr == S_FALSE) return Report(SVC_HRESULT_ERROR(E_INVALIDARG));
  if (FAILED(hr)) return Report(SVC_HRESULT_ERROR(hr));
  return Report(ReadVolumeSets(system.get()));
}

HRESULT CCatMirrorService::OnVolumeSetEvent(DISPID, DISPPARAMS* parameters) {
  const CEventInProgress counted(*this);
  CInterfaceRef<IVolumeSet> set;
  const HRESULT hr = EventArgument<IVolumeSet>(parameters, IID_IVolumeSet, &set);
  if (hr == S_FALSE) return Report(SVC_HRESULT_ERROR(E_INVALIDARG));
  if (FAILED(hr)) return Report(SVC_HRESULT_ERROR(hr));
  return Report(UpdateVolumeSetRecord(set.get()));
}

HRESULT CCatMirrorService::OnVolumeEvent(DISPID id, DISPPARAMS* parameters) {
  const CEventInProgress counted(*this);
  CInterfaceRef<IVolume> volume;
  const HRESULT hr = EventArgument<IVolume>(parameters, IID_IVolume, &volume);
  if (hr == S_FALSE) return S_OK;
  if (FAILED(hr)) return Report(SVC_HRESULT_ERROR(hr));
  return id == KV_DISPID_CHANGED ? Report(UpdateVolumeRecord(volume.get())) : S_OK;
}

HRESULT CCatMirrorService::OnCartridgeEvent(DISPID id, DISPPARAMS* parameters) {
  const CEventInProgress counted(*this);
  CInterfaceRef<ICartridge> cartridge;
  const HRESULT hr = EventArgument<ICartridge>(parameters, IID_ICartridge, &cartridge);
  if (hr == S_FALSE) return S_OK;
  if (FAILED(hr)) return Report(SVC_HRESULT_ERROR(hr));
  return id == KV_DISPID_CHANGED ? Report(UpdateCartridgeRecord(cartridge.get())) : S_OK;
}

CStatus CCatMirrorService::UpdateVolumeSetRecord(IVolumeSet* set) {
  CArray volumes;
  HRESULT hr = set->GetVolumes(&volumes.p);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  CStatus status =
      ForEachElement<IVolume>(volumes.p, IID_IVolume, [&](IVolume* volume) { return RegisterVolume(volume, false); });
  if (status.Failed()) return status;
  CSingleLock lock(&m_objectLock, TRUE);
  auto it = m_volumeSets.find(set);
  if (it == m_volumeSets.end()) return {};
  CComBSTR current, identifier;
  hr = set->GetName(&current);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (CString(current.View()) == it->second.second) return {};
  hr = set->GetIdentifier(&identifier);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  it->second.second = CString(current.View());
  lock.Unlock();
  return m_labels->GetRecords().UpdateVolumeSetRecord(CString(identifier.View()), CString(current.View()));
}

CStatus CCatMirrorService::UpdateVolumeRecord(IVolume* volume) {
  CStatus status;
  if (IsVolumeEligible(volume)) status = m_uploadQueue.MarkReady(volume);
  LONG type = 0;
  if (status.Succeeded() && SUCCEEDED(catmirror::GetVolumeTypeCode(volume, type)) && type == KV_TYPE_OBJECT_STORAGE)
    status = m_downloadQueue.MarkReady(volume);
  if (status.Failed()) return status;
  ULONGLONG volumeId = 0;
  status = catmirror::ReadVolumeIdentifier(volume, volumeId);
  if (status.Failed()) return status;
  CSingleLock lock(&m_objectLock, TRUE);
  auto it = m_volumes.find(volumeId);
  if (it == m_volumes.end()) return {};
  CComBSTR current, identifier;
  HRESULT hr = volume->GetName(&current);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (CString(current.View()) == it->second.second) return {};
  hr = volume->GetIdentifier(&identifier);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  it->second.second = CString(current.View());
  lock.Unlock();
  return m_labels->GetRecords().UpdateVolumeRecord(CString(identifier.View()), CString(current.View()));
}

CStatus CCatMirrorService::UpdateCartridgeRecord(ICartridge* cartridge) {
  CComBSTR identifier;
  HRESULT hr = cartridge->GetIdentifier(&identifier);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  const std::u16string key(CString(identifier.View()).GetString(), std::size_t(CString(identifier.View()).GetLength()));
  CSingleLock lock(&m_objectLock, TRUE);
  auto it = m_cartridges.find(key);
  if (it == m_cartridges.end()) return {};
  CComBSTR current, again;
  hr = cartridge->GetName(&current);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (CString(current.View()) == it->second.second) return {};
  hr = cartridge->GetIdentifier(&again);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  it->second.second = CString(current.View());
  lock.Unlock();
  return m_labels->GetRecords().UpdateCartridgeRecord(CString(again.View()), CString(current.View()));
}

// --- Notifications ----------------------------------------------------------------------------

void CCatMirrorService::OnNotificationEntry(ULONGLONG volumeId, void* context, DWORD type, DWORD size, BYTE* record) {
  auto* queue = static_cast<CUploadQueue*>(context);
  static_cast<CCatMirrorService*>(queue->GetOwner())->OnNotification(volumeId, type, size, record);
}

void CCatMirrorService::OnNotification(ULONGLONG, DWORD type, DWORD size, BYTE* record) {
  if (type == svc::KV_NOTIFY_RESYNCHRONISE) {
    m_uploadQueue.EnqueueAll();
  } else if (type == 1 && size >= 56) {
    ULONGLONG volumeId = 0;
    std::memcpy(&volumeId, record + 8, sizeof volumeId);
    m_uploadQueue.EnqueueVolume(volumeId);
  } else if (type == 3 && size >= 32) {
    ULONGLONG volumeId = 0;
    DWORD state = 0;
    std::memcpy(&volumeId, record + 8, sizeof volumeId);
    std::memcpy(&state, record + 16, sizeof state);
    CSingleLock lock(&m_objectLock, TRUE);
    auto it = m_volumes.find(volumeId);
    if (it == m_volumes.end() || state != 4) return;
    CStatus status = m_uploadQueue.Unregister(it->second.first);
    if (status.Succeeded()) status = m_downloadQueue.Unregister(it->second.first);
    it->second.first->Release();
    m_volumes.erase(it);
    lock.Unlock();
    if (status.Failed()) CEventLog::LogStatus(status);
  }
}

ICartridge* CCatMirrorService::FindCartridge(const CString& identifier) {
  const std::u16string key(identifier.GetString(), std::size_t(identifier.GetLength()));
  CSingleLock lock(&m_objectLock, TRUE);
  auto it = m_cartridges.find(key);
  if (it == m_cartridges.end()) return nullptr;
  it->second.first->AddRef();
  return it->second.first;
}

CString CCatMirrorService::TableVolumeName(ULONGLONG volumeId) {
  CSingleLock lock(&m_objectLock, TRUE);
  auto it = m_volumes.find(volumeId);
  return it == m_volumes.end() ? CString() : it->second.second;
}

std::size_t CCatMirrorService::VolumeSetCount() {
  CSingleLock lock(&m_objectLock, TRUE);
  return m_volumeSets.size();
}
