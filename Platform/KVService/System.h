// The system object handed to every object of the storage model: configuration, identity,
// trace, scheduler, poll engine, data directory, and the sets of volumes, media and drives the
// host made.
//
// The 30-second watch: a blocking wait inside an operation is bracketed by RegisterWatch(code)
// and RemoveWatch; when a wait lasts longer than the watch limit (30000 ms) the code is traced
// (source "Watch", insert the milliseconds waited) and logged to the event log once.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KVService/Configuration.h"
#include "KVService/ETWTrace.h"
#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/Poll.h"
#include "KVService/Set.h"
#include "KVService/Status.h"
#include "KVService/Trace.h"
#include "Win/Sync.h"

class CVolume;
class CVolumeSet;
class CMedium;
class CDrive;
class CChanger;
class CKernelInterface;

class KVSERVICE_API CSystem {
 public:
  static constexpr DWORD WatchLimitMilliseconds = 30000;
  static constexpr std::size_t MaxDrives = 127;

  struct Options {
    CSystemID id;
    std::string dataDirectory;  // UTF-8 path; created when missing
    CPollClock* pollClock = nullptr;  // null = steady clock
    unsigned workers = 4;
  };
  explicit CSystem(const Options& options);
  ~CSystem();
  CSystem(const CSystem&) = delete;
  CSystem& operator=(const CSystem&) = delete;

  CConfiguration& GetConfiguration() { return m_configuration; }
  const CSystemID& GetSystemID() const { return m_id; }
  CTrace& GetTrace() { return m_trace; }
  // Where plug-ins register for the events of other libraries (the storage client's, say).
  CETWTrace& GetETWTrace() { return *m_etwTrace; }
  CScheduler& GetScheduler() { return *m_scheduler; }
  CPollEngine& GetPollEngine() { return *m_pollEngine; }
  CString GetDataDirectory() const { return m_dataDirectory; }
  std::string GetDataDirectoryUtf8() const { return m_dataDirectory.ToUtf8(); }

  // The transfer buffer in 512-byte sectors (default 2048, 1 MiB).
  DWORD GetTransferBufferSectorCount() const { return m_transferSectors.load(); }
  void SetTransferBufferSectorCount(DWORD sectors) { m_transferSectors.store(sectors); }
  // Set when files are opened without overlapped and random-access flags.
  bool GetSuppressOpenFlags() const { return m_suppressOpenFlags.load(); }
  void SetSuppressOpenFlags(bool on) { m_suppressOpenFlags.store(on); }

  // Bytes handed to a data mover (recorded per id; read back by the host).
  void UpdateDataMover(DWORD id, ULONGLONG bytes);
  ULONGLONG GetDataMoverBytes(DWORD id) const;
  // The service's inventory check of a changer: the changer finds its media (InventoryMedia)
  // on the calling thread and its status is the check's. Counted, with or without a changer.
  CStatus CheckInventory(bool a, bool b, bool c, CChanger* changer);
  ULONGLONG GetInventoryChecks() const { return m_inventoryChecks.load(); }
  // Every inventory check of a changer (the host's and the changers' own reconnect polls) runs
  // through the runner, which calls `inventory` on the calling thread and answers its status or
  // one of its own: the host bounds there how long a store that does not answer is waited for,
  // and keeps what each check found. Empty (the default): the inventory is called directly.
  using InventoryRunner = std::function<CStatus(CChanger* changer, const std::function<CStatus()>& inventory)>;
  void SetInventoryRunner(InventoryRunner runner);
  // The namespaces of user files. A new one lives in folder (UTF-8), or when that is empty in
  // "<data directory>/kernel-<number>"; null when the number or the identity is taken already.
  CKernelInterface* AddKernelInterface(DWORD number, const CString& identity, std::string folder = {});
  CKernelInterface* FindKernelInterface(const CString& identity);
  CKernelInterface* FindKernelInterface(DWORD number);

  // The system lock (held while connections are made and added) and its drive lock.
  CCriticalSection& GetLock() { return m_lock; }
  CCriticalSection& GetDriveLock() { return m_driveLock; }

  // Drives: at most 127; adding one more fails with 0xC0000C38.
  CSet<CDrive>& GetDriveSet() { return m_drives; }
  CStatus AddDrive(CDrive* drive);

  // Volumes and volume sets the system owns.
  CIDSet<CVolume, CVolumeID>& GetVolumeSet() { return m_volumes; }
  CVolumeSet* FindOrCreateVolumeSet(const CVolumeSetID& id);
  // A new volume (0xC00007D0 with the id text when the id is taken).
  CStatus CreateVolume(const CVolumeSetID& set, DWORD number, const CString& name, CVolume*& volume);
  // Media the system owns from now on (deleted through their virtual destructor at the end).
  CMedium* AdoptMedium(CMedium* medium);
  CSet<CMedium>& GetMediaSet() { return m_media; }

  // The 30-second watch. A token of 0 means the watch could not be registered.
  ULONGLONG RegisterWatch(DWORD code);
  void RemoveWatch(ULONGLONG token);
  // For tests: a shorter limit than 30000 ms.
  void SetWatchLimit(DWORD milliseconds);

 private:
  void WatchThread();

  CSystemID m_id;
  CString m_dataDirectory;
  CConfiguration m_configuration;
  CTrace m_trace;
  std::unique_ptr<CETWTrace> m_etwTrace;
  std::unique_ptr<CPollEngine> m_pollEngine;
  std::unique_ptr<CScheduler> m_scheduler;
  std::atomic<DWORD> m_transferSectors{2048};
  std::atomic<bool> m_suppressOpenFlags{false};
  mutable std::mutex m_mutex;
  std::map<DWORD, ULONGLONG> m_dataMovers;
  std::atomic<ULONGLONG> m_inventoryChecks{0};
  std::shared_ptr<const InventoryRunner> m_inventoryRunner;  // guarded by m_mutex
  CCriticalSection m_lock;
  CCriticalSection m_driveLock;
  CSet<CDrive> m_drives;
  CIDSet<CVolume, CVolumeID> m_volumes;
  std::vector<std::unique_ptr<CVolumeSet>> m_volumeSets;
  std::vector<std::unique_ptr<CVolume>> m_ownedVolumes;
  std::vector<std::unique_ptr<CKernelInterface>> m_kernels;
  CSet<CMedium> m_media;

  struct Watch {
    DWORD code;
    std::chrono::steady_clock::time_point start;
    bool reported;
  };
  std::mutex m_watchMutex;
  std::condition_variable m_watchCv;
  std::map<ULONGLONG, Watch> m_watches;
  ULONGLONG m_nextWatch = 1;
  // When the watch thread wakes next on its own: a watch due later needs no wake-up of it.
  std::chrono::steady_clock::time_point m_watchWake = std::chrono::steady_clock::time_point::min();
  DWORD m_watchLimit = WatchLimitMilliseconds;
  bool m_watchStop = false;
  std::thread m_watchThread;
};

// Registers the system's watch for a scope.
class CSystemWatch {
 public:
  CSystemWatch(CSystem* system, DWORD code) : m_pSystem(system), m_token(system ? system->RegisterWatch(code) : 0) {}
  ~CSystemWatch() {
    if (m_pSystem) m_pSystem->RemoveWatch(m_token);
  }
  CSystemWatch(const CSystemWatch&) = delete;
  CSystemWatch& operator=(const CSystemWatch&) = delete;

 private:
  CSystem* m_pSystem;
  ULONGLONG m_token;
};
