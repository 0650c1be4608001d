// Resources: what operations run on and hold (file systems, volumes, media, drives, changers).
// The virtual operations are those of the service's resource table, in its order.
//
// A deallocation lock keeps a resource allocated (a medium mounted) on an operation's behalf.
// It is taken for an operation and released either by DeallocationUnlock or by the scheduler
// when the operation ends, whichever comes first.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class COperation;

class KVSERVICE_API CResource {
 public:
  CResource() = default;
  CResource(const CResource&) = delete;
  CResource& operator=(const CResource&) = delete;

  virtual ~CResource();
  // Resources that make operations of their own override it; the base makes none.
  virtual COperation* NewOperation(CPriority priority, CResourceAffinity affinity);
  // A sub-operation of op failed with status. True: the resource took the failure over and the
  // operation's next state runs; false: the operation ends with the failure.
  virtual bool ErrorHandler(COperation& op, const CStatus& status);
  // Runs op's current state. The base runs nothing: 0xC00003ED.
  virtual CStatus ThreadProc(COperation& op);
  // Milliseconds an idle resource stays allocated; the base: 0.
  virtual DWORD GetIdleDeallocationTime();
  // Busy while a deallocation lock is held on it.
  virtual bool IsBusy();
  virtual bool IsIdle();

  CStatus DeallocationLock(COperation& op);
  // Releases one lock op holds on this resource; nothing when it holds none.
  void DeallocationUnlock(COperation& op);
  LONG GetDeallocationLockCount() const { return m_locks.load(); }

 private:
  friend class CScheduler;
  // The scheduler's release at the end of an operation.
  void ReleaseLockOfEndedOperation() { m_locks.fetch_sub(1); }
  std::atomic<LONG> m_locks{0};
};

// A member of a resource group (a drive of a changer).
class KVSERVICE_API CResourceGroupMember {
 public:
  virtual ~CResourceGroupMember();
  bool IsEnabled() const { return m_enabled.load(); }
  void SetEnabled(bool e) { m_enabled.store(e); }

 private:
  std::atomic<bool> m_enabled{true};
};

// Resources allocated together (a changer's drives and media). The stand-in keeps the enabled
// flag and the deallocation requests; allocation policy is the host's.
class KVSERVICE_API CResourceGroup {
 public:
  // One request to deallocate: the member whose allocation goes (none: whichever the group
  // chooses), the resource (none: any) and the caller's flag.
  struct CDeallocation {
    CResourceGroupMember* member = nullptr;
    CResource* resource = nullptr;
    BYTE flag = 0;
  };

  CStatus Enable();
  CStatus Disable();
  bool IsEnabled() const { return m_enabled.load(); }
  // Recorded for the host, which frees the allocation; success.
  CStatus Deallocate(CResourceGroupMember* member, CResource* resource, BYTE flag);
  CStatus RemoveAllocation(CResource* resource);
  ULONGLONG GetDeallocationCount() const;
  // The latest request (all empty before the first).
  CDeallocation GetLastDeallocation() const;

 private:
  std::atomic<bool> m_enabled{true};
  mutable std::mutex m_mutex;
  ULONGLONG m_deallocations = 0;
  CDeallocation m_last;
};

class KVSERVICE_API CResourceGroupAllocator {
 public:
  virtual ~CResourceGroupAllocator();
};

// A try-lock guard: Lock answers at once whether it got the lock.
class KVSERVICE_API CSingleEx {
 public:
  bool Lock() { return !m_held.exchange(true); }
  void Unlock() { m_held.store(false); }

 private:
  std::atomic<bool> m_held{false};
};
