// The catalogue sync service: at each site it uploads the records of the local volume catalogues
// into the records collection and applies what the other sites wrote there to the local replicas
// of their volumes, in catalogue block order, and keeps the names of volume sets, volumes and
// cartridges equal at all sites.
//
// Run reads the account, connects the change-feed processor and the label handler, registers
// every volume set, volume and cartridge, listens to the archive service's events, and then
// dispatches upload and download passes until the stop event is set. The live half of the
// download side runs as the task "ChangeFeedWorker"; every pass is a task of its own.
//
// Locks: the object lock guards the three tables; the serialiser lock the serialiser table; each
// queue has its own. The object lock is taken before a queue's locks, never while holding one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CatalogueDownloader.h"
#include "CatalogueUploader.h"
#include "CatalogueWorkQueue.h"
#include "ChangeFeedProcessor.h"
#include "ComApi.h"
#include "LabelHandler.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/ServiceApp.h"
#include "RequestSerialiser.h"
#include "Win/Registry.h"

namespace catmirror {

// Event-log messages of the service.
constexpr DWORD MSG_NO_ACCOUNT = 0x8000044C;  // (display name)

// The public document endpoint suffix of the records account's cloud.
inline constexpr char16_t kDefaultEndpointSuffix[] = u"documents.azure.com";

// The tuning values of the account key (REG_DWORD values; names compare without case).
struct CTuning {
  DWORD throughput = 400;
  DWORD uploadThreads = 1;
  DWORD downloadThreads = 1;
  DWORD uploadBatchSize = 256;
  DWORD downloadBatchSize = 256;
  DWORD downloadLogInterval = 3600;
  DWORD maxRetries = 3;
  DWORD pollInterval = 250;
};

// What one account subkey says, before the key is looked for as a secret.
struct CAccount {
  CString accountName;
  CString key;
  CString endpoint;
  CString protocol = u"https";
  CString port = u"443";
  CString suffix = kDefaultEndpointSuffix;
};

// Applies every REG_SZ and REG_DWORD value of an account subkey, in enumeration order, and takes
// a REG_BINARY value (made with `kvreg protect`) as the key, as every reader of these accounts
// takes it (ReadProtectedKey); then builds the endpoint when none was given.
// account.accountName must hold the subkey's name.
svc::CStatus ReadAccountValues(HKEY accountKey, CAccount& account, CTuning& tuning);
// The key a protected value of the account subkey holds (ReadProtectedAuthorizationKey); a value
// that cannot be unsealed is an error naming it, the account and the key store.
svc::CStatus ReadProtectedKey(HKEY accountKey, const CString& valueName, DWORD longestData, CAccount& account);

// The type code of a volume's property object.
HRESULT GetVolumeTypeCode(IVolume* volume, LONG& type);

// A sink that can be disconnected from its source.
struct CAdvisedSink : IDispatchEvents {
  virtual void Unadvise() = 0;

 protected:
  ~CAdvisedSink() override = default;
};

// A COM sink of one dispatch event interface of a source object; every event goes to the
// invoker's Handle. Advise connects it; the connection point's reference keeps it alive.
template <class Invoker, class Source, const IID& EventIID>
class CCOMEventHandler : public CAdvisedSink {
 public:
  explicit CCOMEventHandler(Invoker* invoker) : m_invoker(invoker) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == EventIID) {
      *object = static_cast<IDispatchEvents*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++m_references); }
  ULONG Release() override {
    const LONG count = --m_references;
    if (count == 0) delete this;
    return ULONG(count);
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, void*, UINT*) override {
    return m_invoker->Handle(id, parameters);
  }

  // Connects the sink to the source's event interface.
  HRESULT Advise(Source* source) {
    CInterfaceRef<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (hr != S_OK) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = container->FindConnectionPoint(EventIID, &m_point);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    hr = m_point->Advise(static_cast<IDispatchEvents*>(this), &m_cookie);
    return hr == S_OK ? S_OK : (FAILED(hr) ? hr : E_FAIL);
  }
  // Disconnects it; the connection point lets its reference go.
  void Unadvise() override {
    if (!m_point) return;
    if (m_cookie) m_point->Unadvise(m_cookie);
    m_cookie = 0;
    m_point->Release();
    m_point = nullptr;
  }

 protected:
  ~CCOMEventHandler() override { Unadvise(); }

 private:
  DWORD m_cookie = 0;
  Invoker* m_invoker;
  IConnectionPoint* m_point = nullptr;
  std::atomic<LONG> m_references{0};
};

}  // namespace catmirror

template <class T>
class CCatMirrorApp : public svc::CServiceApp<T> {
 public:
  using svc::CServiceApp<T>::CServiceApp;
};

class CCatMirrorService : public CCatMirrorApp<CCatMirrorService> {
 public:
  using CUploader = catmirror::CCatalogueUploader;
  using CDownloader = catmirror::CCatalogueDownloader;
  using CUploadQueue = catmirror::CCatalogueWorkQueue<CUploader>;
  using CDownloadQueue = catmirror::CCatalogueWorkQueue<CDownloader>;

  struct CSystemEventInvoker {
    CCatMirrorService* service;
    HRESULT Handle(DISPID id, DISPPARAMS* p) { return service->OnSystemEvent(id, p); }
  };
  struct CVolumeSetEventInvoker {
    CCatMirrorService* service;
    HRESULT Handle(DISPID id, DISPPARAMS* p) { return service->OnVolumeSetEvent(id, p); }
  };
  struct CVolumeEventInvoker {
    CCatMirrorService* service;
    HRESULT Handle(DISPID id, DISPPARAMS* p) { return service->OnVolumeEvent(id, p); }
  };
  struct CCartridgeEventInvoker {
    CCatMirrorService* service;
    HRESULT Handle(DISPID id, DISPPARAMS* p) { return service->OnCartridgeEvent(id, p); }
  };
  using CSystemEventHandler = catmirror::CCOMEventHandler<CSystemEventInvoker, ISystem, DIID__ISystemEvents>;
  using CVolumeSetEventHandler =
      catmirror::CCOMEventHandler<CVolumeSetEventInvoker, IVolumeSet, DIID__IVolumeSetEvents>;
  using CVolumeEventHandler = catmirror::CCOMEventHandler<CVolumeEventInvoker, IVolume, DIID__IVolumeEvents>;
  using CCartridgeEventHandler =
      catmirror::CCOMEventHandler<CCartridgeEventInvoker, ICartridge, DIID__ICartridgeEvents>;

  CCatMirrorService();
  ~CCatMirrorService() override;

  std::string GetTraceName() const override { return "Sync"; }
  // The records account of the embedded document store is a file in the store's folder.
  std::vector<std::string> GetUnitFolders() override;
  svc::CStatus Run() override;
  svc::CStatus RunChangeFeed();

  // Volume eligibility, queues and passes.
  bool IsVolumeEligible(IVolume* volume) { return VolumeEligibility(volume).value_or(false); }
  // Whether the volume is uploaded; nothing when the archive service that tells is away.
  std::optional<bool> VolumeEligibility(IVolume* volume);
  std::shared_ptr<catmirror::CRequestSerialiser> GetRequestSerialiser(IVolume* volume, ULONGLONG volumeId);
  svc::CStatus RunUploadWorker(std::shared_ptr<CUploader> worker);
  svc::CStatus RunDownloadWorker(std::shared_ptr<CDownloader> worker);

  // Tables, registration, events and notifications.
  svc::CStatus RegisterVolumeSet(IVolumeSet* set);
  svc::CStatus RegisterVolume(IVolume* volume, bool forDownload);
  HRESULT OnSystemEvent(DISPID id, DISPPARAMS* parameters);
  HRESULT OnVolumeSetEvent(DISPID id, DISPPARAMS* parameters);
  HRESULT OnVolumeEvent(DISPID id, DISPPARAMS* parameters);
  HRESULT OnCartridgeEvent(DISPID id, DISPPARAMS* parameters);
  svc::CStatus UpdateVolumeSetRecord(IVolumeSet* set);
  svc::CStatus UpdateVolumeRecord(IVolume* volume);
  svc::CStatus UpdateCartridgeRecord(ICartridge* cartridge);
  static void OnNotificationEntry(ULONGLONG volumeId, void* context, DWORD type, DWORD size, BYTE* record);
  void OnNotification(ULONGLONG volumeId, DWORD type, DWORD size, BYTE* record);
  ICartridge* FindCartridge(const CString& identifier);

  // True while the stop event is not set.
  bool KeepRunning() const;

  // Set-up steps 1 to 7 of Run: the system object, the account, the key and the system
  // identifier. Public for the tests, which then connect the label handler with
  // ConnectLabelHandler and drive the registration and the events themselves.
  svc::CStatus ReadConfiguration();
  svc::CStatus ConnectLabelHandler();

  const catmirror::CTuning& GetTuning() const { return m_tuning; }
  const CString& GetEndpoint() const { return m_endpoint; }
  DWORD GetSystemIdentifier() const { return m_systemId; }
  CUploadQueue& GetUploadQueue() { return m_uploadQueue; }
  CDownloadQueue& GetDownloadQueue() { return m_downloadQueue; }
  // Names in the tables, for tests.
  CString TableVolumeName(ULONGLONG volumeId);
  std::size_t VolumeSetCount();

 private:
  svc::CStatus ReadAccount(HKEY serviceKey, catmirror::CAccount& account);
  template <class Handler, class Invoker, class Source>
  svc::CStatus AdviseSink(Invoker* invoker, Source* source);
  svc::CStatus RegisterCartridges(IVolume* volume);
  svc::CStatus ReadVolumeSets(ISystem* system);
  // A handler's failure: logged, and given back to the source as an HRESULT.
  static HRESULT Report(const svc::CStatus& status);
  // Counts a task of this service from before it starts until its body ends.
  template <class... A>
  svc::CStatus StartTask(const char* name, A&&... args);
  void TaskEnded();
  void WaitForTasks();
  // Counts an event handler while it runs, so that the service's end waits for it too.
  struct CEventInProgress {
    explicit CEventInProgress(CCatMirrorService& s);
    ~CEventInProgress();
    CCatMirrorService& service;
  };
  // What the queues start their passes through: counted tasks of this service.
  struct CCountedTasks {
    CCatMirrorService& service;
    template <class M, class W>
    svc::CStatus StartThread(const char* name, M member, W worker) {
      return service.StartTask(name, member, std::move(worker));
    }
  };

  CString m_endpoint;
  CString m_key;
  DWORD m_systemId = 0xFFFFFFFF;
  catmirror::CTuning m_tuning;
  ISystem* m_system = nullptr;
  CSystemEventHandler* m_systemSink = nullptr;
  CSystemEventInvoker m_systemInvoker{this};
  std::map<IVolumeSet*, std::pair<IVolumeSet*, CString>> m_volumeSets;
  std::map<ULONGLONG, std::pair<IVolume*, CString>> m_volumes;
  std::map<std::u16string, std::pair<ICartridge*, CString>> m_cartridges;
  CVolumeSetEventInvoker m_volumeSetInvoker{this};
  CVolumeEventInvoker m_volumeInvoker{this};
  CCartridgeEventInvoker m_cartridgeInvoker{this};
  svc::CKVServiceInterface m_client;
  CUploadQueue m_uploadQueue;
  CDownloadQueue m_downloadQueue;
  std::unique_ptr<catmirror::CLabelHandler> m_labels;
  std::unique_ptr<catmirror::CChangeFeedProcessor> m_changeFeed;
  std::map<ULONGLONG, std::shared_ptr<catmirror::CRequestSerialiser>> m_serialisers;
  CCriticalSection m_objectLock;
  CCriticalSection m_serialiserLock;
  // The sinks advised on volume sets, volumes and cartridges: disconnected when the service goes,
  // so that no event reaches a service that is gone.
  std::vector<catmirror::CAdvisedSink*> m_sinks;
  std::mutex m_sinksLock;
  // The service's own tasks still running (change feed, passes).
  std::mutex m_tasksLock;
  std::condition_variable m_tasksIdle;
  int m_tasks = 0;
};
