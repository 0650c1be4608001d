// An upload pass walks the volume's catalogue from the highest block the records collection holds
// for the volume, in batches of at most "Upload Batch Size" new documents, and moves the volume's
// mark in the collection after each batch, so that a pass cut short anywhere starts again where
// the collection stands. A document already in the collection (a batch that failed after some of
// its documents got through, or another uploader of the volume) is not sent twice: the blocks the
// collection holds are read before each batch runs.
//
// An archive record of a file still being written is not sent before its fragment is complete:
// other sites would otherwise restore a fragment that is not all there. While the volume is busy
// the batch stops in front of such a record and the volume waits, deferred, for the upload queue
// to queue it again; otherwise the record goes once the file is no longer written.
#include "CatalogueUploader.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Catalogue.h"
#include "CatalogueRecordProcessor.h"
#include "LibService/EventLog.h"
#include "LibService/ServiceLogger.h"
#include "Win/LastError.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"

namespace catmirror {

namespace {

using svc::CStatus;

// Trace messages of the uploader (area 2).
constexpr DWORD TRC_PASS_START = 0x20064;         // volume id, from, uploaded blocks
constexpr DWORD TRC_BATCH_ONE = 0x20065;          // volume id, charge, seconds, charge per second
constexpr DWORD TRC_BATCH = 0x20066;              // count, volume id, charge, seconds, charge per second
constexpr DWORD TRC_BATCH_RETRY = 0xC0020066;     // uploaded blocks
constexpr DWORD TRC_PASS_END = 0x20067;           // volume id
constexpr DWORD TRC_PASS_FAILED = 0xC0020067;     // volume id
constexpr DWORD TRC_DEFERRED = 0x80020067;        // volume id, block
constexpr DWORD TRC_RECORD_SKIPPED = 0xC0020068;  // volume id, block, name
constexpr DWORD TRC_FILE_WAIT = 0x80020069;       // name, fragment, generation, version
constexpr DWORD TRC_FILE_COMPLETE = 0x20069;
constexpr DWORD TRC_FILE_INCOMPLETE = 0xC0020069;
constexpr DWORD TRC_RECORD = 0x20400;             // + the kind's index

// Event messages.
constexpr DWORD MSG_FILE_NOT_FOUND = 0x8000012E;       // name
constexpr DWORD MSG_FILE_INCOMPLETE_BUSY = 0x8000012C; // name, generation, version
constexpr DWORD MSG_FILE_INCOMPLETE = 0x8000012F;      // name, generation, version

// How long an inactive file's fragment is given to complete.
constexpr DWORD kInactiveWait = 5000;
// How often a wait without a bound looks whether the service is stopping.
constexpr DWORD kStopSlice = 100;
// The delays between attempts to drain the records client before a batch runs again.
constexpr DWORD kFirstRetryDelay = 100;
constexpr DWORD kLastRetryDelay = 30000;
// What WaitForEvents answers when the service is stopping.
constexpr DWORD kStopped = 0xFFFFFFFE;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double PerSecond(double charge, double seconds) { return seconds > 0 ? charge / seconds : 0; }

template <class T>
struct CRef {
  T* p = nullptr;
  CRef() = default;
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
  ~CRef() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace

// The sink of one event interface: any event sets the uploader's event. It is advised on one
// object only for the length of one wait.
class CCatalogueUploader::CWaitSink final : public IDispatchEvents {
 public:
  CWaitSink(const IID& events, HANDLE event) : m_events(events), m_event(event) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != m_events) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDispatchEvents*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++m_count); }
  ULONG Release() override {
    const long left = --m_count;
    if (left == 0) delete this;
    return ULONG(left);
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, void*, UINT*) override {
    return ::SetEvent(m_event) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  }

  HRESULT Advise(IUnknown* source) {
    CRef<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.out());
    if (FAILED(hr)) return hr;
    IConnectionPoint* point = nullptr;
    hr = container.p->FindConnectionPoint(m_events, &point);
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = point->Advise(static_cast<IDispatchEvents*>(this), &cookie);
    if (FAILED(hr)) {
      point->Release();
      return hr;
    }
    m_point = point;
    m_cookie = cookie;
    return S_OK;
  }
  void Unadvise() {
    if (m_point && m_cookie) m_point->Unadvise(m_cookie);
    m_cookie = 0;
    if (m_point) m_point->Release();
    m_point = nullptr;
  }

 private:
  ~CWaitSink() override { Unadvise(); }

  std::atomic<long> m_count{1};
  const IID m_events;
  HANDLE m_event;
  IConnectionPoint* m_point = nullptr;
  DWORD m_cookie = 0;
};

CCatalogueUploader::CCatalogueUploader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                       DWORD batchSize, DWORD retryCount)
    : CCatalogueWorker(client, system, volume, batchSize, retryCount) {}

CCatalogueUploader::~CCatalogueUploader() {
  if (m_activeSink) m_activeSink->Release();
  if (m_fragmentSink) m_fragmentSink->Release();
}

CStatus CCatalogueUploader::Upload(KeepRunning keepRunning) {
  m_keepRunning = std::move(keepRunning);
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  CStatus s = ReadVolumeIdText(m_volumeIdText);
  if (s.Failed()) {
    m_keepRunning = nullptr;
    return s;
  }
  CCatalogueFileList list;
  m_list = &list;
  double total = 0;
  ULONGLONG from = 0;
  if (const DWORD e = list.Attach(m_client, m_volumeIdentifier)) s = SVC_OS_ERROR(e);
  double charge = 0;
  if (s.Succeeded()) s = GetHighestBlock(from, charge);
  total += charge;
  if (s.Succeeded()) s = ReadAnchorPoint();
  if (s.Succeeded()) s = LoadUploadedBlocks(from);
  if (s.Succeeded()) trace.Trace(this, TRC_PASS_START, m_volumeIdText, from, ULONGLONG(m_uploaded.size()));

  bool progress = true;
  while (s.Succeeded() && progress) {
    const auto began = std::chrono::steady_clock::now();
    ULONGLONG to = from;
    CBatch batch;
    s = UploadRecords(from, to, batch);
    for (DWORD attempt = 0; s.Failed() && attempt < m_retryCount;) {
      const CStatus failure = s;
      if (DrainAndReload(from, total).Failed()) {
        s = failure;
        break;
      }
      ++attempt;
      trace.Trace(this, TRC_BATCH_RETRY, ULONGLONG(m_uploaded.size()));
      to = from;
      batch = CBatch();
      s = UploadRecords(from, to, batch);
    }
    progress = s.Succeeded() && to > from;
    if (!progress) break;
    VARIANT result;
    VariantInit(&result);
    s = m_cosmos.UpdateVolumeCatalogueRecord(to, result);
    if (s.Succeeded()) {
      const HRESULT hr = VariantChangeType(&result, &result, 0, VT_R8);
      if (FAILED(hr)) s = SVC_HRESULT_ERROR(hr);
    }
    if (s.Succeeded()) {
      const double batchTotal = result.dblVal + batch.charge;
      total += batchTotal;
      const double seconds = Seconds(began);
      if (batch.count == 1)
        trace.Trace(this, TRC_BATCH_ONE, m_volumeIdText, batchTotal, seconds, PerSecond(batchTotal, seconds));
      else
        trace.Trace(this, TRC_BATCH, batch.count, m_volumeIdText, batchTotal, seconds, PerSecond(batchTotal, seconds));
      from = to;
    }
    VariantClear(&result);
  }

  trace.Trace(this, s.Succeeded() ? TRC_PASS_END : TRC_PASS_FAILED, m_volumeIdText);
  list.Close();
  m_list = nullptr;
  m_keepRunning = nullptr;
  return s;
}

CStatus CCatalogueUploader::LoadUploadedBlocks(ULONGLONG from) {
  m_uploaded.clear();
  CStatus s = m_cosmos.CreateQueryFromBlockNumber(from);
  BSTR text = nullptr;
  while (s.Succeeded() && KeepRunningNow()) {
    s = m_cosmos.GetQueryRecord(text);
    if (s.Failed() || !text || SysStringLen(text) == 0) break;
    const CRecord document(BstrText(text));
    ULONGLONG block = 0;
    s = document.GetULongLong(u"BlockNumber", block);
    if (s.Succeeded()) m_uploaded.insert(block);
  }
  SysFreeString(text);
  return s;
}

CStatus CCatalogueUploader::UploadRecords(ULONGLONG from, ULONGLONG& to, CBatch& batch) {
  if (!m_list) return SVC_HRESULT_ERROR(E_POINTER);
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  DWORD uploaded = 0;
  ULONGLONG last = from;
  if (const DWORD e = m_list->BeginQuery()) return SVC_OS_ERROR(e);
  CStatus s;
  try {
    // The key sorts after every record of block `from` and before those of the blocks after it.
    CCatSearch key(u"", 1, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::WholePath, from);
    const CFileListIterator end = m_list->end(0);
    for (CFileListIterator it = m_list->upper_bound(0, key);
         s.Succeeded() && KeepRunningNow() && uploaded < m_batchSize && it != end; ++it) {
      CFileListPointer pointer = *it;
      auto* item = dynamic_cast<CCatalogueItem*>(&*pointer);
      const BYTE kind = item ? item->GetKind() : BYTE(CatalogueType::Search);
      if (kind > CatalogueType::Extent) {
        s = SVC_OS_ERROR(ERROR_INTERNAL_ERROR);
        break;
      }
      // Directory nodes and extents are the catalogue's own bookkeeping, not events of the volume.
      if (kind == CatalogueType::Directory || kind == CatalogueType::Extent) continue;
      const ULONGLONG block = item->GetBlockNumber();
      if (m_uploaded.count(block)) {
        last = block;
        continue;
      }
      bool stopped = false;
      s = UploadRecord(*item, stopped);
      if (stopped) break;
      if (s.Succeeded()) {
        ++uploaded;
        last = block;
        continue;
      }
      const DWORD id = s.GetError()->GetMessageId();
      const DWORD severity = id >> 30;
      if (severity < 2) {
        svc::CEventLog::LogStatus(s);
        s = CStatus();
      } else if (id == MSG_FILE_INCOMPLETE_BUSY) {
        trace.Trace(this, TRC_DEFERRED, m_volumeIdText, block);
        s = CStatus();
        m_deferred.store(true);
        break;
      } else if (severity == 2) {
        trace.Trace(this, TRC_RECORD_SKIPPED, m_volumeIdText, block, CString(item->GetDisplayName()));
        svc::CEventLog::LogStatus(s);
        s = CStatus();
      }
    }
  } catch (DWORD thrown) {
    s = SVC_OS_ERROR(thrown);
  }
  const DWORD ended = m_list->EndQuery();
  if (s.Succeeded() && ended) s = SVC_OS_ERROR(ended);
  if (s.Succeeded() && uploaded > 0) {
    double charge = 0;
    s = m_cosmos.AwaitCompletion(charge);
    if (s.Succeeded()) {
      batch.charge = charge;
      batch.count = uploaded;
    }
  }
  if (s.Succeeded()) to = last;
  return s;
}

CStatus CCatalogueUploader::UploadRecord(CCatalogueItem& item, bool& stopped) {
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  const ULONGLONG block = item.GetBlockNumber();
  const BYTE kind = item.GetKind();
  const CString name(item.GetPath());
  const DWORD traced = TRC_RECORD + kind - (kind > CatalogueType::Directory ? 1 : 0);
  switch (kind) {
    case CatalogueType::Archive: {
      auto& r = static_cast<CCatArchive&>(item);
      const DWORD fragment = r.GetFragment(), generation = r.GetGeneration(), version = r.GetVersion();
      trace.Trace(this, traced, name, fragment, generation, version);
      CStatus s = WaitForFile(AnchoredName(name, m_anchorPoint), fragment, generation, version, stopped);
      if (s.Failed() || stopped) return s;
      const ULONGLONG S = r.GetFileSize(), F = r.GetFragmentSize();
      return m_cosmos.AddArchiveRecord(block, name, ArchiveTotalSize(S, F, fragment), F,
                                       ArchiveFragmentSize(S, F, fragment), r.GetCreationTime(),
                                       r.GetModificationTime(), fragment, generation, version);
    }
    case CatalogueType::Rename: {
      auto& r = static_cast<CCatRename&>(item);
      const CString newName(r.GetNewPath());
      trace.Trace(this, traced, name, newName);
      return m_cosmos.AddRenameRecord(block, r.GetKernelInterface(), name, newName, r.GetOldGeneration(),
                                      r.GetOldVersion(), r.GetNewGeneration(), r.GetNewVersion());
    }
    case CatalogueType::Delete: {
      auto& r = static_cast<CCatDelete&>(item);
      trace.Trace(this, traced, name);
      return m_cosmos.AddDeleteRecord(block, r.GetKernelInterface(), name, r.GetGeneration(), r.GetVersion());
    }
    case CatalogueType::SecurityDescriptor: {
      auto& r = static_cast<CCatSecurityDescriptor&>(item);
      trace.Trace(this, traced, name);
      const std::span<const BYTE> descriptor(r.GetDescriptor(), r.GetDescriptorSize());
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      if (!kv::GetSecurityDescriptorControl(descriptor, &control, &revision)) return SVC_OS_ERROR(GetLastError());
      LPWSTR text = nullptr;
      if (!kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, revision,
                                                                    r.GetSecurityInformation(), &text, nullptr))
        return SVC_OS_ERROR(GetLastError());
      const CString sddl(text);
      LocalFree(text);
      return m_cosmos.AddSecurityDescriptorRecord(block, r.GetKernelInterface(), name, r.IsDirectory(),
                                                  r.GetGeneration(), r.GetVersion(), r.GetSecurityInformation(),
                                                  sddl);
    }
    case CatalogueType::Sync: {
      auto& r = static_cast<CCatSync&>(item);
      const bool counts = r.HasCounts();
      const ULONGLONG bytes = counts ? r.GetBytes() : 0;
      const DWORD generation = counts ? r.GetGeneration() : 0;
      trace.Trace(this, traced, block, bytes, generation);
      return m_cosmos.AddSyncRecord(block, r.IsFileSystemSync(), r.IsNoCatalogue(), bytes, generation);
    }
    case CatalogueType::CreateDirectory: {
      auto& r = static_cast<CCatCreateDirectory&>(item);
      trace.Trace(this, traced, name);
      return m_cosmos.AddCreateDirectoryRecord(block, r.GetKernelInterface(), name, r.GetCreationTime());
    }
    case CatalogueType::RenameDirectory: {
      auto& r = static_cast<CCatRenameDirectory&>(item);
      const CString newName(r.GetNewPath());
      trace.Trace(this, traced, name, newName);
      return m_cosmos.AddRenameDirectoryRecord(block, r.GetKernelInterface(), name, newName);
    }
    case CatalogueType::DeleteDirectory: {
      auto& r = static_cast<CCatDeleteDirectory&>(item);
      trace.Trace(this, traced, name);
      return m_cosmos.AddDeleteDirectoryRecord(block, r.GetKernelInterface(), name);
    }
    default:
      return SVC_OS_ERROR(ERROR_INTERNAL_ERROR);
  }
}

ULONGLONG ArchiveFragmentSize(ULONGLONG S, ULONGLONG F, DWORD n) {
  if (F == 0) return S;
  if (S == 0) return F;
  // n·F may pass 64 bits for a damaged record; the comparison is meant over whole numbers.
  const unsigned __int128 start = static_cast<unsigned __int128>(F) * n;
  if (S <= start) return S;
  return std::min<ULONGLONG>(ULONGLONG(S - start), F);
}

ULONGLONG ArchiveTotalSize(ULONGLONG S, ULONGLONG F, DWORD n) {
  if (F == 0) return S;
  if (S == 0) return F;
  if (S == F) return 0;
  return S > static_cast<unsigned __int128>(F) * n ? S : 0;
}

CStatus CCatalogueUploader::ReadAnchorPoint() {
  m_anchorPoint = CString();
  CRef<IDispatch> object;
  HRESULT hr = m_volume->GetProperties(&object.p);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!object.p) return SVC_HRESULT_ERROR(E_POINTER);
  CRef<INamedProperties> properties;
  hr = object.p->QueryInterface(IID_INamedProperties, properties.out());
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  const CComBSTR name(u"AnchorPoint");
  VARIANT value;
  VariantInit(&value);
  hr = properties.p->GetNamedProperty(name, &value);
  if (SUCCEEDED(hr) && value.vt != VT_EMPTY) {
    hr = VariantChangeType(&value, &value, 0, VT_BSTR);
    if (SUCCEEDED(hr)) m_anchorPoint = BstrText(value.bstrVal);
  }
  VariantClear(&value);
  return FAILED(hr) ? SVC_HRESULT_ERROR(hr) : CStatus();
}

CString AnchoredName(const CString& name, const CString& anchorPoint) {
  if (anchorPoint.IsEmpty()) return name;
  const std::u16string_view text = name.View();
  const std::size_t p = text.find_first_of(u"\\/");
  // A name without a separator has no namespace to put the anchor point behind: it is looked up
  // as it stands.
  if (p == std::u16string_view::npos) return name;
  std::u16string anchored(text.substr(0, p + 1));
  anchored += anchorPoint.View();
  anchored += text.substr(p);
  return CString(anchored);
}

DWORD CCatalogueUploader::WaitForEvents(DWORD milliseconds) {
  const HANDLE handles[2] = {m_fragmentEvent, m_activeEvent};
  const ULONGLONG deadline = milliseconds == INFINITE ? 0 : GetTickCount64() + milliseconds;
  for (;;) {
    if (!KeepRunningNow()) return kStopped;
    DWORD slice = kStopSlice;
    if (milliseconds != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return WAIT_TIMEOUT;
      slice = DWORD(std::min<ULONGLONG>(deadline - now, kStopSlice));
    }
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, slice);
    if (r != WAIT_TIMEOUT) return r;
  }
}

CStatus CCatalogueUploader::WaitForFile(const CString& name, DWORD fragment, DWORD generation, DWORD version,
                                        bool& stopped) {
  stopped = false;
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  CRef<IFile> file;
  {
    const CComBSTR path(name.View());
    const HRESULT hr = m_system ? m_system->FindFile(path, fragment, &file.p) : E_POINTER;
    // Only the service's answer that no volume holds the file passes the record over; any other
    // failure (the service away or restarting) fails the pass, which is run again.
    if (hr == KV_E_NO_ENTRY || (SUCCEEDED(hr) && !file.p)) return SVC_MESSAGE_ERROR(MSG_FILE_NOT_FOUND, name);
    if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  }
  CRef<IFragment> object;
  HRESULT hr = file.p->GetFragment(generation, version, fragment, &object.p);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  VARIANT_BOOL complete = VARIANT_FALSE;
  hr = object.p->GetComplete(&complete);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (complete != VARIANT_FALSE) return {};

  CRef<IActiveFile> active;
  hr = file.p->QueryInterface(IID_IActiveFile, active.out());
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!m_activeSink) {
    m_activeSink = new (std::nothrow) CWaitSink(DIID__IActiveFileEvents, m_activeEvent);
    if (!m_activeSink) return SVC_MESSAGE_ERROR(svc::MSG_OUT_OF_MEMORY, kv::Format(u"%d", int(sizeof(CWaitSink))));
  }
  if (!m_fragmentSink) {
    m_fragmentSink = new (std::nothrow) CWaitSink(DIID__IFragmentEvents, m_fragmentEvent);
    if (!m_fragmentSink)
      return SVC_MESSAGE_ERROR(svc::MSG_OUT_OF_MEMORY, kv::Format(u"%d", int(sizeof(CWaitSink))));
  }
  CStatus s;
  hr = m_activeSink->Advise(active.p);
  if (SUCCEEDED(hr)) hr = m_fragmentSink->Advise(object.p);
  // Read after advising, so that a change in between is not missed.
  VARIANT_BOOL isActive = VARIANT_FALSE;
  if (SUCCEEDED(hr)) hr = active.p->GetActive(&isActive);
  if (SUCCEEDED(hr)) hr = object.p->GetComplete(&complete);
  if (FAILED(hr)) s = SVC_HRESULT_ERROR(hr);

  if (s.Succeeded() && complete == VARIANT_FALSE && isActive != VARIANT_FALSE) {
    trace.Trace(this, TRC_FILE_WAIT, name, fragment, generation, version);
    bool waitedInactive = false;
    while (s.Succeeded() && complete == VARIANT_FALSE && !(isActive == VARIANT_FALSE && waitedInactive)) {
      // The file may stay active for as long as its writer likes: a stop must not wait for it.
      const DWORD r = WaitForEvents(isActive != VARIANT_FALSE ? INFINITE : kInactiveWait);
      if (r == kStopped) {
        stopped = true;
        break;
      }
      if (r == WAIT_OBJECT_0) {
        hr = object.p->GetComplete(&complete);
      } else if (r == WAIT_OBJECT_0 + 1) {
        hr = active.p->GetActive(&isActive);
      } else if (r == WAIT_FAILED) {
        s = SVC_OS_ERROR(GetLastError());
      } else if (r == WAIT_TIMEOUT) {
        waitedInactive = isActive == VARIANT_FALSE;
      }
      if (FAILED(hr)) s = SVC_HRESULT_ERROR(hr);
    }
  }

  if (s.Succeeded() && !stopped) {
    if (complete != VARIANT_FALSE) {
      trace.Trace(this, TRC_FILE_COMPLETE, name, fragment, generation, version);
    } else {
      trace.Trace(this, TRC_FILE_INCOMPLETE, name, fragment, generation, version);
      // Deferred before the busy flag is read: a volume event that comes between the read and
      // the end of the batch must find the flag set, or nothing would queue the volume again.
      m_deferred.store(true);
      bool busy = false;
      s = ReadBusy(busy);
      const CString g = kv::Format(u"%d", int(generation)), v = kv::Format(u"%d", int(version));
      if (s.Succeeded() && busy) {
        s = SVC_MESSAGE_ERROR(MSG_FILE_INCOMPLETE_BUSY, name, g, v);
      } else {
        m_deferred.store(false);
        if (s.Succeeded()) svc::CEventLog::LogMessage(nullptr, MSG_FILE_INCOMPLETE, name, g, v);
      }
    }
  }
  m_activeSink->Unadvise();
  m_fragmentSink->Unadvise();
  return s;
}

bool CCatalogueUploader::Pause(DWORD milliseconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (KeepRunningNow()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                              std::chrono::milliseconds(kStopSlice)));
  }
  return false;
}

CStatus CCatalogueUploader::DrainAndReload(ULONGLONG from, double& total) {
  DWORD delay = kFirstRetryDelay;
  CStatus s;
  for (;;) {
    if (!KeepRunningNow()) return s.Failed() ? s : SVC_OS_ERROR(ERROR_OPERATION_ABORTED);
    double charge = 0;
    s = m_cosmos.AwaitCompletion(charge);
    if (s.Succeeded()) {
      total += charge;
      s = LoadUploadedBlocks(from);
      // A set read only in part, because the service is stopping, must not steer a batch.
      if (s.Succeeded() && !KeepRunningNow()) return SVC_OS_ERROR(ERROR_OPERATION_ABORTED);
      if (s.Succeeded()) return s;
      svc::CEventLog::LogStatus(s);
    }
    if (!Pause(delay)) return s;
    delay = std::min(delay * 2, kLastRetryDelay);
  }
}

}  // namespace catmirror
