// The queue of one kind of volume worker (uploaders or downloaders) and the bounded pool of
// threads that runs their passes. A worker is queued when it has something to do; the service's
// dispatch loop, woken by the queue event, starts a pass of each pending worker while fewer
// passes than the thread limit run. A worker is pending at most once and never runs on two
// threads at once: queued again while its pass runs, it gets exactly one more pass after it.
//
// The queue that has an owner (the upload queue) follows its volumes' archive-service
// notifications; the callback's context is the queue.
//
// Lock order: the map lock before the pending lock; neither is held while the archive-service
// client registers or unregisters a callback.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include "CatalogueWorker.h"
#include "InterfaceRef.h"
#include "LibService/ArchiveServiceWait.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/Status.h"
#include "RequestSerialiser.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/Sync.h"

namespace catmirror {

// The volume identifier of a volume: the first 64-bit word of its information block.
inline svc::CStatus ReadVolumeIdentifier(IVolume* volume, ULONGLONG& identifier) {
  CInterfaceRef<ICommandInterface> command;
  HRESULT hr = volume->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
  if (FAILED(hr) || !command) return SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_NOINTERFACE);
  BYTE information[KV_VOLUME_INFORMATION_SIZE] = {};
  hr = command->GetInformation(information, sizeof information);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  std::memcpy(&identifier, information, sizeof identifier);
  return {};
}

using svc::IsArchiveServiceAway;

template <class Worker>
class CCatalogueWorkQueue {
 public:
  using WorkerRef = std::shared_ptr<Worker>;
  // A volume predicate: may the worker stay registered after a successful pass. No answer (the
  // archive service that would tell is away) keeps it: a volume dropped for that would never be
  // followed again, though nothing about it changed.
  using VolumePredicate = std::function<std::optional<bool>(IVolume*)>;

  // owner: null for a queue that follows no notifications; callback: what the client calls with
  // this queue as context for every notification of a registered volume.
  explicit CCatalogueWorkQueue(void* owner = nullptr, svc::KVNotificationCallback callback = nullptr)
      : m_owner(owner), m_callback(callback) {}

  ~CCatalogueWorkQueue() {
    if (m_owner) {
      for (const auto& [identifier, worker] : m_map) m_client.UnregisterCallback(identifier, this, m_callback);
    }
  }
  CCatalogueWorkQueue(const CCatalogueWorkQueue&) = delete;
  CCatalogueWorkQueue& operator=(const CCatalogueWorkQueue&) = delete;

  void* GetOwner() const { return m_owner; }
  HANDLE GetEvent() const { return m_event; }
  CCriticalSection& GetMapLock() { return m_mapLock; }

  svc::CStatus Register(const svc::CKVServiceInterface& client, ISystem* system, DWORD systemId, IVolume* volume,
                        ULONGLONG volumeId, std::shared_ptr<CRequestSerialiser> serialiser, const CString& endpoint,
                        const CString& key, LONG throughput, DWORD batchSize, DWORD retryCount) {
    {
      CSingleLock mapLock(&m_mapLock, TRUE);
      m_client = client;
    }
    WorkerRef worker;
    if constexpr (std::is_constructible_v<Worker, const svc::CKVServiceInterface&, ISystem*, IVolume*,
                                          std::shared_ptr<CRequestSerialiser>, DWORD, DWORD>)
      worker = std::make_shared<Worker>(client, system, volume, std::move(serialiser), batchSize, retryCount);
    else
      worker = std::make_shared<Worker>(client, system, volume, batchSize, retryCount);
    svc::CStatus status = worker->Connect(systemId, endpoint, key, throughput);
    if (status.Failed()) return status;

    CSingleLock mapLock(&m_mapLock, TRUE);
    auto [it, inserted] = m_map.emplace(volumeId, worker);
    // A volume registered again (after a notification forgot it while its worker was still in
    // the map) keeps its worker: queueing the new one would let two passes of one volume run at
    // once.
    WorkerRef queued = it->second;
    svc::CKVServiceInterface shared = m_client;
    mapLock.Unlock();
    if (inserted && m_owner && !shared.RegisterCallback(volumeId, this, m_callback))
      status = SVC_OS_ERROR(GetLastError());
    if (status.Succeeded()) Enqueue(queued);
    return status;
  }

  svc::CStatus Unregister(IVolume* volume) {
    ULONGLONG volumeId = 0;
    svc::CStatus status = ReadVolumeIdentifier(volume, volumeId);
    if (status.Failed()) return status;
    CSingleLock mapLock(&m_mapLock, TRUE);
    auto it = m_map.find(volumeId);
    if (it == m_map.end()) return {};
    WorkerRef worker = std::move(it->second);
    m_map.erase(it);
    svc::CKVServiceInterface shared = m_client;
    mapLock.Unlock();
    if (!shared.UnregisterCallback(volumeId, this, m_callback)) return SVC_OS_ERROR(GetLastError());
    return {};
  }

  svc::CStatus MarkReady(IVolume* volume) {
    ULONGLONG volumeId = 0;
    svc::CStatus status = ReadVolumeIdentifier(volume, volumeId);
    if (status.Failed()) return status;
    CSingleLock mapLock(&m_mapLock, TRUE);
    if constexpr (requires(Worker& w) { w.IsDeferred(); }) {
      auto it = m_map.find(volumeId);
      // The pass that defers sets the flag before it reads busy, so a volume that went idle in
      // between is seen here with the flag set; clearing it before the volume is queued lets the
      // pass it starts defer again.
      if (it == m_map.end() || !it->second->IsDeferred()) return {};
      VARIANT_BOOL busy = VARIANT_FALSE;
      if (FAILED(it->second->GetVolume()->GetBusy(&busy))) busy = VARIANT_FALSE;
      if (busy) return {};
      it->second->SetDeferred(false);
      EnqueueVolume(volumeId);
    }
    return {};
  }

  void Enqueue(const WorkerRef& worker) {
    CSingleLock lock(&m_pendingLock, TRUE);
    if (m_pendingSet.insert(worker.get()).second) {
      m_pending.push_back(worker);
      m_event.SetEvent();
    }
  }

  void EnqueueVolume(ULONGLONG volumeId) {
    CSingleLock mapLock(&m_mapLock, TRUE);
    auto it = m_map.find(volumeId);
    if (it != m_map.end()) Enqueue(it->second);
  }

  // Every registered worker, queued in map order (the archive service's resynchronise).
  void EnqueueAll() {
    CSingleLock mapLock(&m_mapLock, TRUE);
    for (const auto& [identifier, worker] : m_map) Enqueue(worker);
  }

  // Starts a pass of each pending worker that is not running while fewer than limit run (a
  // negative limit sets none). app.StartThread(name, member, worker) starts the task.
  template <class App, class Member>
  svc::CStatus Dispatch(App& app, const char* name, Member member, LONG limit) {
    CSingleLock lock(&m_pendingLock, TRUE);
    svc::CStatus status;
    for (auto it = m_pending.begin(); it != m_pending.end() && status.Succeeded();) {
      if (limit >= 0 && LONG(m_active.size()) >= limit) break;
      if (m_active.count(it->get())) {
        ++it;
        continue;
      }
      WorkerRef worker = *it;
      m_pendingSet.erase(worker.get());
      it = m_pending.erase(it);
      m_active.insert(worker.get());
      status = app.StartThread(name, member, worker);
      // A task that never started never ends its pass: the worker waits for the next dispatch.
      if (status.Failed()) {
        m_active.erase(worker.get());
        if (m_pendingSet.insert(worker.get()).second) m_pending.push_front(worker);
      }
    }
    return status;
  }

  svc::CStatus RunWorker(const WorkerRef& worker, const KeepRunning& keepRunning, const VolumePredicate& predicate) {
    IVolume* volume = worker->GetVolume();
    if (volume) volume->AddRef();
    svc::CStatus status;
    if constexpr (requires(Worker& w) { w.Upload(keepRunning); })
      status = worker->Upload(keepRunning);
    else
      status = worker->Download(keepRunning);
    if (status.Succeeded() && volume && !predicate(volume).value_or(true)) status = Unregister(volume);
    if (volume) volume->Release();
    // A pass that failed (the archive service away for a moment, the store out of reach) is run
    // again after a back-off that doubles from 100 ms to 20 s while it keeps failing: nothing else
    // may come to start it, and the records it did not move would wait for the next change of the
    // volume. The worker stays active meanwhile, so that no other pass of it starts beside it.
    DWORD retry = 0;
    {
      CSingleLock lock(&m_pendingLock, TRUE);
      DWORD& delay = m_retryDelay[worker.get()];
      if (status.Succeeded()) {
        m_retryDelay.erase(worker.get());
      } else {
        delay = delay == 0 ? kFirstRetryMs : std::min(delay * 2, kLongestRetryMs);
        retry = delay;
      }
    }
    bool again = false;
    if (retry != 0) {
      for (DWORD waited = 0; waited < retry && keepRunning(); waited += kRetrySliceMs) Sleep(kRetrySliceMs);
      // Only a worker still registered runs again (the map's lock before the queue's, as always).
      CSingleLock mapLock(&m_mapLock, TRUE);
      for (const auto& [identifier, mapped] : m_map) again = again || mapped.get() == worker.get();
      again = again && keepRunning();
    }
    CSingleLock lock(&m_pendingLock, TRUE);
    m_active.erase(worker.get());
    if (again && m_pendingSet.insert(worker.get()).second) m_pending.push_back(worker);
    m_event.SetEvent();
    return status;
  }

  // Forgets every volume (service shutdown); a running pass keeps its worker until it ends.
  void Clear() {
    std::map<ULONGLONG, WorkerRef> map;
    svc::CKVServiceInterface shared;
    {
      CSingleLock mapLock(&m_mapLock, TRUE);
      map.swap(m_map);
      shared = m_client;
    }
    if (m_owner)
      for (const auto& [identifier, worker] : map) shared.UnregisterCallback(identifier, this, m_callback);
    CSingleLock lock(&m_pendingLock, TRUE);
    m_pending.clear();
    m_pendingSet.clear();
    m_retryDelay.clear();
  }

  // For tests and the notification handler.
  bool IsRegistered(ULONGLONG volumeId) {
    CSingleLock mapLock(&m_mapLock, TRUE);
    return m_map.count(volumeId) != 0;
  }
  WorkerRef Find(ULONGLONG volumeId) {
    CSingleLock mapLock(&m_mapLock, TRUE);
    auto it = m_map.find(volumeId);
    return it == m_map.end() ? WorkerRef() : it->second;
  }
  std::size_t PendingCount() {
    CSingleLock lock(&m_pendingLock, TRUE);
    return m_pending.size();
  }
  std::size_t ActiveCount() {
    CSingleLock lock(&m_pendingLock, TRUE);
    return m_active.size();
  }

 private:
  static constexpr DWORD kFirstRetryMs = 100;
  static constexpr DWORD kLongestRetryMs = 20'000;
  static constexpr DWORD kRetrySliceMs = 50;

  void* m_owner;
  svc::KVNotificationCallback m_callback;
  std::map<ULONGLONG, WorkerRef> m_map;
  std::list<WorkerRef> m_pending;
  std::set<Worker*> m_pendingSet;
  std::set<Worker*> m_active;
  std::map<Worker*, DWORD> m_retryDelay;  // the next back-off of a worker whose passes fail
  CEvent m_event{FALSE, FALSE};
  svc::CKVServiceInterface m_client;
  CCriticalSection m_pendingLock;
  CCriticalSection m_mapLock;
};

}  // namespace catmirror
