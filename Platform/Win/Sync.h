// Threads, waits and locks as the system's code uses them: MFC's CCriticalSection, CSingleLock,
// CMutex and CEvent, the waitable HANDLE with WaitForSingleObject / WaitForMultipleObjects, and
// the small thread, tick and interlocked calls.
//
// Waitable objects behave as Windows kernel objects do. Every wait and every state change runs
// under one process-wide lock; a set hands the object to the waiters it can satisfy at that very
// moment (in the order they began to wait) and wakes them, so neither a set that comes before
// the wait nor one that comes while a thread waits on several objects is ever lost, and a waiter
// never returns without having been given an object. An auto-reset event goes to exactly one
// waiter per set and is reset by that hand-over; a manual-reset event releases every waiter and
// stays set. Timed waits run on the steady clock, so a change of the wall clock moves no deadline.
#pragma once

#include <memory>
#include <mutex>

#include "Win/ErrorCodes.h"
#include "Win/WinTypes.h"

// A HANDLE names a kernel-style object of this process. The value is opaque: only the calls
// below (and layers that register their own objects, see kv::RegisterHandle) may look inside.
using HANDLE = void*;
using LPHANDLE = HANDLE*;

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD ERROR_NOT_OWNER = 288;

// --- raw handles -----------------------------------------------------------------------------

// Creates an unnamed event. Attributes are accepted for the callers' sake and ignored; a name
// gives nullptr with ERROR_NOT_SUPPORTED, since events are never shared between processes here.
KVWIN_API HANDLE CreateEventW(const void* attributes, BOOL manualReset, BOOL initialState,
                              LPCWSTR name);
KVWIN_API BOOL SetEvent(HANDLE event);
KVWIN_API BOOL ResetEvent(HANDLE event);
// Releases the waiters that are waiting at this moment (all of them for a manual-reset event,
// at most one for an auto-reset event) and leaves the event reset.
KVWIN_API BOOL PulseEvent(HANDLE event);

// An unnamed mutex that the owning thread may take again; each take needs its own release.
KVWIN_API HANDLE CreateMutexW(const void* attributes, BOOL initialOwner, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
KVWIN_API BOOL ReleaseMutex(HANDLE mutex);

// Closes any handle of this process (events, mutexes and objects that other layers register).
// The object lives on until the last wait on it has returned.
KVWIN_API BOOL CloseHandle(HANDLE handle);

// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with the last error set: ERROR_INVALID_HANDLE for a
// handle that names no waitable object).
KVWIN_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// With waitAll FALSE, WAIT_OBJECT_0 + the lowest index among the objects signalled when the wait
// is satisfied; with waitAll TRUE, WAIT_OBJECT_0 once all of them could be taken together (they
// are taken at once, never one by one). 1 to MAXIMUM_WAIT_OBJECTS handles; with waitAll the same
// object may not appear twice (ERROR_INVALID_PARAMETER).
KVWIN_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds);

// --- threads and time ------------------------------------------------------------------------

KVWIN_API void Sleep(DWORD milliseconds);
// Milliseconds of the steady clock; the 32-bit form wraps as it does on Windows.
KVWIN_API ULONGLONG GetTickCount64();
KVWIN_API DWORD GetTickCount();
// The kernel's thread id, the same number the logs and `ps -L` show.
KVWIN_API DWORD GetCurrentThreadId();

// --- interlocked arithmetic (each returns what Windows returns: the new value for increment
// and decrement, the old value for exchange, exchange-add and compare-exchange) ---------------

inline LONG InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;  // on failure the builtin stored the value it found
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* target, LONGLONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange,
                                             LONGLONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange,
                                               void* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// --- MFC synchronisation classes ---------------------------------------------------------------

class KVWIN_API CSyncObject {
 public:
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;
  virtual ~CSyncObject();

  // Waits for the object's handle; TRUE when it was obtained within the time-out.
  virtual BOOL Lock(DWORD timeout = INFINITE);
  virtual BOOL Unlock() = 0;

  // The waitable handle, for WaitForSingleObject / WaitForMultipleObjects; a critical section
  // has none (nullptr), as in MFC.
  operator HANDLE() const { return m_hObject; }

  HANDLE m_hObject = nullptr;

 protected:
  CSyncObject() = default;
};

// A recursive lock: the owning thread may take it again, and each Lock needs its Unlock.
class KVWIN_API CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();
  ~CCriticalSection() override;
  // With a time-out other than INFINITE the lock gives up (FALSE) when another thread still
  // holds it at the deadline.
  BOOL Lock(DWORD timeout = INFINITE) override;
  BOOL Unlock() override;

 private:
  std::recursive_timed_mutex m_mutex;
};

class KVWIN_API CMutex : public CSyncObject {
 public:
  explicit CMutex(BOOL initiallyOwn = FALSE);
  ~CMutex() override;
  BOOL Unlock() override;
};

class KVWIN_API CEvent : public CSyncObject {
 public:
  // initiallyOwn: the event starts signalled (MFC's name for it).
  explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE);
  ~CEvent() override;
  BOOL SetEvent();
  BOOL ResetEvent();
  BOOL PulseEvent();
  // An event has nothing to give back.
  BOOL Unlock() override;
};

// Holds one synchronisation object for a scope; the destructor releases what Lock took.
class KVWIN_API CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* object, BOOL initialLock = FALSE);
  ~CSingleLock();
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  // Taking a lock that this CSingleLock already holds returns TRUE and takes nothing more, so
  // the destructor's single release always balances.
  BOOL Lock(DWORD timeout = INFINITE);
  // TRUE when nothing is held afterwards.
  BOOL Unlock();
  BOOL IsLocked() const { return m_bAcquired; }

 private:
  CSyncObject* m_pObject;
  BOOL m_bAcquired = FALSE;
};

// --- handles of other layers -------------------------------------------------------------------

namespace kv {

// Base of every object that a HANDLE can name. Other layers (files, pipes, threads) derive from
// it and register their objects so that the one CloseHandle of the process closes them too;
// a layer that needs its object to be waitable (a thread that ends, say) keeps an event for it.
class KVWIN_API CHandleObject {
 public:
  virtual ~CHandleObject();
};

// Gives the object a handle of its own; CloseHandle drops the table's reference.
KVWIN_API HANDLE RegisterHandle(std::shared_ptr<CHandleObject> object);
// The live object behind a handle, or nullptr when the handle is closed or was never given out.
KVWIN_API std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle);

// How many threads are blocked in a wait that includes this object at this moment (0 for a
// handle that is not waitable). For diagnostics, and for tests that must know a thread is
// waiting before they signal.
KVWIN_API DWORD WaiterCount(HANDLE handle);

}  // namespace kv
