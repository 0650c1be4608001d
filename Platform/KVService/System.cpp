/*
 * Holds the objects the storage model shares and runs a background thread that reports waits
 * lasting too long. m_mutex guards the data mover totals, the inventory runner and the owning
 * lists of kernel interfaces, volume sets and volumes; the pointer sets lock themselves, and the
 * watches have their own mutex. A new volume is first stored with its owner and then entered in
 * the sets where it is looked up. Teardown stops events, the watch thread, the scheduler and the
 * poll engine before it touches volumes and media.
 */
#include "KVService/System.h"

#include <filesystem>

#include "KVService/Changer.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"

CSystem::CSystem(const Options& options)
    : m_id(options.id),
      m_dataDirectory(CString::FromUtf8(options.dataDirectory)),
      m_etwTrace(std::make_unique<CETWTrace>(this)) {
  // The error code overload keeps a failed creation from throwing; the result is not looked at.
  std::error_code ec;
  if (!options.dataDirectory.empty()) std::filesystem::create_directories(options.dataDirectory, ec);
  m_pollEngine = std::make_unique<CPollEngine>(options.pollClock);
  m_scheduler = std::make_unique<CScheduler>(options.workers);
  // Started last, since the thread uses the watch members and the trace at once.
  m_watchThread = std::thread([this] { WatchThread(); });
}

CSystem::~CSystem() {
  // No event may reach a callback once the objects it traces through start to go.
  m_etwTrace.reset();
  {
    // Set under the mutex, so the thread cannot miss it between testing the flag and starting to
    // wait.
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_watchStop = true;
    m_watchCv.notify_all();
  }
  m_watchThread.join();
  // Operations and polls refer to the objects below: stop them first.
  m_scheduler->Shutdown();
  m_pollEngine->Shutdown();
  for (CVolume* v : m_volumes.Snapshot()) v->CloseCatalogue().Discard();
  // The set holds bare pointers, so adopted media are deleted by hand. Volumes, volume sets and
  // kernel interfaces go later, with the members.
  for (CMedium* m : m_media.Snapshot()) delete m;
  m_media.Clear();
}

void CSystem::UpdateDataMover(DWORD id, ULONGLONG bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dataMovers[id] += bytes;
}

ULONGLONG CSystem::GetDataMoverBytes(DWORD id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_dataMovers.find(id);
  return it == m_dataMovers.end() ? 0 : it->second;
}

CStatus CSystem::CheckInventory(bool, bool, bool, CChanger* changer) {
  m_inventoryChecks.fetch_add(1);
  if (!changer) return {};
  // Taken, not borrowed: a runner replaced meanwhile stays alive for the check that uses it.
  std::shared_ptr<const InventoryRunner> runner;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    runner = m_inventoryRunner;
  }
  // Null means no runner was ever set, and an empty function means it was set back to none. Either
  // way the mutex is free again before the changer is called.
  if (!runner || !*runner) return changer->InventoryMedia();
  return (*runner)(changer, [changer] { return changer->InventoryMedia(); });
}

void CSystem::SetInventoryRunner(InventoryRunner runner) {
  auto next = std::make_shared<const InventoryRunner>(std::move(runner));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inventoryRunner = std::move(next);
}

CKernelInterface* CSystem::AddKernelInterface(DWORD number, const CString& identity, std::string folder) {
  if (folder.empty()) folder = GetDataDirectoryUtf8() + "/kernel-" + std::to_string(number);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked and added under one lock, so two callers cannot both get the same number or identity.
  for (auto& k : m_kernels)
    if (k->GetNumber() == number || k->GetIdentity() == identity) return nullptr;
  m_kernels.push_back(std::make_unique<CKernelInterface>(identity, number, std::move(folder)));
  // The pointer stays valid as the vector grows, because the vector moves only the owning
  // pointers.
  return m_kernels.back().get();
}

CKernelInterface* CSystem::FindKernelInterface(const CString& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& k : m_kernels)
    if (k->GetIdentity() == identity) return k.get();
  return nullptr;
}

CKernelInterface* CSystem::FindKernelInterface(DWORD number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& k : m_kernels)
    if (k->GetNumber() == number) return k.get();
  return nullptr;
}

CStatus CSystem::AddDrive(CDrive* drive) {
  CSingleLock lock(&m_driveLock, TRUE);
  // The drive lock makes the count and the add one step between callers of this method: with 126
  // drives one more fits, with 127 it is refused.
  if (m_drives.Count() >= MaxDrives) return CErrorGenMessage(__FILE__, __LINE__, kvcode::TooManyDrives);
  m_drives.Add(drive);
  return {};
}

CVolumeSet* CSystem::FindOrCreateVolumeSet(const CVolumeSetID& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& s : m_volumeSets)
    if (s->GetID() == id) return s.get();
  m_volumeSets.push_back(std::make_unique<CVolumeSet>(id));
  return m_volumeSets.back().get();
}

CStatus CSystem::CreateVolume(const CVolumeSetID& setId, DWORD number, const CString& name, CVolume*& volume) {
  const CVolumeID id(setId, number);
  if (m_volumes.Find(id))
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::DuplicateEntry, id.ToString());
  // Takes m_mutex itself, which is not recursive, so that lock is held only around the push below.
  CVolumeSet* set = FindOrCreateVolumeSet(setId);
  auto v = std::make_unique<CVolume>(this, set, id, name);
  volume = v.get();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ownedVolumes.push_back(std::move(v));
  }
  m_volumes.Add(volume);
  set->GetVolumes().Add(volume);
  return {};
}

CMedium* CSystem::AdoptMedium(CMedium* medium) {
  // The set refuses a pointer it already has, so a medium adopted twice is still deleted once.
  m_media.Add(medium);
  return medium;
}

ULONGLONG CSystem::RegisterWatch(DWORD code) {
  std::lock_guard<std::mutex> lock(m_watchMutex);
  // Tokens start at 1, which leaves 0 free for a watch that was not registered.
  const ULONGLONG token = m_nextWatch++;
  const auto now = std::chrono::steady_clock::now();
  m_watches[token] = Watch{code, now, false};
  // Watches are short and many (one per write of a restore's data): the thread is woken only when
  // this one falls due before it would look again.
  if (now + std::chrono::milliseconds(m_watchLimit) < m_watchWake) m_watchCv.notify_all();
  return token;
}

void CSystem::RemoveWatch(ULONGLONG token) {
  std::lock_guard<std::mutex> lock(m_watchMutex);
  // An unknown token, such as 0, erases nothing. The thread is not woken and simply finds the
  // entry gone.
  m_watches.erase(token);
}

void CSystem::SetWatchLimit(DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(m_watchMutex);
  m_watchLimit = milliseconds;
  // Due times are worked out from the start at each pass, so the new limit also applies to waits
  // already running.
  m_watchCv.notify_all();
}

void CSystem::WatchThread() {
  std::unique_lock<std::mutex> lock(m_watchMutex);
  while (!m_watchStop) {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(m_watchLimit);
    // The longest sleep when no unreported watch is pending.
    auto next = now + std::chrono::hours(1);
    std::vector<std::pair<DWORD, ULONGLONG>> overdue;
    for (auto& [token, w] : m_watches) {
      if (w.reported) continue;
      if (now - w.start >= limit) {
        // Marked while the lock is still held, so a wait is reported once even though its entry
        // stays until RemoveWatch.
        w.reported = true;
        overdue.emplace_back(
            w.code, ULONGLONG(std::chrono::duration_cast<std::chrono::milliseconds>(now - w.start).count()));
      } else {
        next = std::min(next, w.start + limit);
      }
    }
    if (!overdue.empty()) {
      // Reported outside the lock: the trace hook and the event log may block.
      lock.unlock();
      for (auto& [code, ms] : overdue) {
        m_trace.WriteV(CString(u"Watch"), code, {kv::Format(u"%I64u", ms)});
        CEventLog::LogMessage(code, kv::Format(u"%I64u", ms));
      }
      lock.lock();
      // Scans again instead of sleeping: watches added or a stop requested while the lock was open
      // would otherwise go unseen, as nobody was waiting for the signal.
      continue;
    }
    m_watchWake = next;
    m_watchCv.wait_until(lock, next);
    // Back to the minimum, so registrations made while the thread is awake skip the signal.
    m_watchWake = std::chrono::steady_clock::time_point::min();
  }
}
