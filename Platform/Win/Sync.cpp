#include "Win/Sync.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Win/LastError.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handle table. A handle is the address of its object; the table holds one reference, and
// every wait holds another for as long as it runs, so closing a handle that a thread is waiting
// on leaves that thread with a live object instead of freed memory.
std::mutex g_tableMutex;
std::unordered_map<HANDLE, std::shared_ptr<kv::CHandleObject>>& Table() {
  static auto* table = new std::unordered_map<HANDLE, std::shared_ptr<kv::CHandleObject>>;
  return *table;  // never destroyed: handles may still be closed by other static destructors
}

// Every waitable object's state and every waiter list is guarded by this one lock. It keeps
// WaitForMultipleObjects with waitAll simple and right (the objects are checked and taken in one
// step) and it is held only for a few instructions at a time.
std::mutex& WaitMutex() {
  static auto* m = new std::mutex;
  return *m;
}

class CWaitObject;

// One thread's wait: the objects in index order and, once the wait is satisfied, the index it
// was satisfied with. The thread sleeps on its own condition variable, and whoever satisfies the
// wait wakes it; a waiter therefore never wakes to find its object taken by someone else.
struct WaitBlock {
  std::condition_variable cv;
  std::vector<CWaitObject*> objects;
  bool waitAll = false;
  DWORD tid = 0;
  bool satisfied = false;
  DWORD index = 0;
};

class CWaitObject : public kv::CHandleObject {
 public:
  enum class Kind { Event, Mutex };
  CWaitObject(Kind kind, bool manualReset, bool signaled)
      : kind(kind), manualReset(manualReset), signaled(signaled) {}

  const Kind kind;
  const bool manualReset;  // events only
  bool signaled;           // events only
  DWORD owner = 0;         // mutexes only: thread id, 0 when free
  DWORD recursion = 0;
  std::vector<WaitBlock*> waiters;  // in the order the waits began

  bool IsSignaledFor(DWORD tid) const {
    if (kind == Kind::Event) return signaled;
    return owner == 0 || owner == tid;
  }
  void TakeFor(DWORD tid) {
    if (kind == Kind::Event) {
      if (!manualReset) signaled = false;
    } else {
      owner = tid;
      ++recursion;
    }
  }
};

// Under WaitMutex: gives the waiter what it waits for when it can have it now.
bool TrySatisfy(WaitBlock& wb) {
  if (wb.waitAll) {
    for (CWaitObject* o : wb.objects)
      if (!o->IsSignaledFor(wb.tid)) return false;
    for (CWaitObject* o : wb.objects) o->TakeFor(wb.tid);
    wb.index = 0;
  } else {
    std::size_t i = 0;
    while (i < wb.objects.size() && !wb.objects[i]->IsSignaledFor(wb.tid)) ++i;
    if (i == wb.objects.size()) return false;
    wb.objects[i]->TakeFor(wb.tid);
    wb.index = DWORD(i);
  }
  wb.satisfied = true;
  return true;
}

void Unregister(WaitBlock& wb) {
  for (CWaitObject* o : wb.objects) {
    auto it = std::find(o->waiters.begin(), o->waiters.end(), &wb);
    if (it != o->waiters.end()) o->waiters.erase(it);
  }
}

// Under WaitMutex, after the object became signalled: hands it on to the waiters that can take
// it, first come first served. An auto-reset event stops after the first; a manual-reset event
// goes on to all of them.
void Signal(CWaitObject& o) {
  std::vector<WaitBlock*> snapshot = o.waiters;
  for (WaitBlock* wb : snapshot) {
    if (!o.IsSignaledFor(wb->tid)) {
      if (o.kind == CWaitObject::Kind::Event) break;  // taken: nobody else can have it
      continue;  // a mutex now owned by a thread other than this waiter's
    }
    if (TrySatisfy(*wb)) {
      Unregister(*wb);
      wb->cv.notify_one();
    }
  }
}

std::shared_ptr<CWaitObject> LookupWaitable(HANDLE h) {
  auto object = kv::LookupHandle(h);
  return std::dynamic_pointer_cast<CWaitObject>(object);
}

std::shared_ptr<CWaitObject> LookupKind(HANDLE h, CWaitObject::Kind kind) {
  auto o = LookupWaitable(h);
  if (!o || o->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

HANDLE NewObject(CWaitObject::Kind kind, bool manualReset, bool signaled, LPCWSTR name) {
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  try {
    return kv::RegisterHandle(std::make_shared<CWaitObject>(kind, manualReset, signaled));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

}  // namespace

namespace kv {

CHandleObject::~CHandleObject() = default;

HANDLE RegisterHandle(std::shared_ptr<CHandleObject> object) {
  if (!object) return nullptr;
  HANDLE h = object.get();
  std::lock_guard lk(g_tableMutex);
  Table()[h] = std::move(object);
  return h;
}

std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle) {
  std::lock_guard lk(g_tableMutex);
  auto it = Table().find(handle);
  return it == Table().end() ? nullptr : it->second;
}

DWORD WaiterCount(HANDLE handle) {
  auto o = LookupWaitable(handle);
  if (!o) return 0;
  std::lock_guard lk(WaitMutex());
  return DWORD(o->waiters.size());
}

}  // namespace kv

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<kv::CHandleObject> last;
  {
    std::lock_guard lk(g_tableMutex);
    auto it = Table().find(handle);
    if (it == Table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    last = std::move(it->second);
    Table().erase(it);
  }
  return TRUE;  // `last` is dropped outside the table lock: a destructor may close handles too
}

HANDLE CreateEventW(const void*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return NewObject(CWaitObject::Kind::Event, manualReset != FALSE, initialState != FALSE, name);
}

BOOL SetEvent(HANDLE event) {
  auto o = LookupKind(event, CWaitObject::Kind::Event);
  if (!o) return FALSE;
  std::lock_guard lk(WaitMutex());
  o->signaled = true;
  Signal(*o);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto o = LookupKind(event, CWaitObject::Kind::Event);
  if (!o) return FALSE;
  std::lock_guard lk(WaitMutex());
  o->signaled = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto o = LookupKind(event, CWaitObject::Kind::Event);
  if (!o) return FALSE;
  std::lock_guard lk(WaitMutex());
  o->signaled = true;
  Signal(*o);
  o->signaled = false;
  return TRUE;
}

HANDLE CreateMutexW(const void*, BOOL initialOwner, LPCWSTR name) {
  HANDLE h = NewObject(CWaitObject::Kind::Mutex, false, false, name);
  if (h && initialOwner) {
    auto o = LookupWaitable(h);
    std::lock_guard lk(WaitMutex());
    o->TakeFor(GetCurrentThreadId());
  }
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto o = LookupKind(mutex, CWaitObject::Kind::Mutex);
  if (!o) return FALSE;
  std::lock_guard lk(WaitMutex());
  if (o->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--o->recursion == 0) {
    o->owner = 0;
    Signal(*o);
  }
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // These references keep the objects alive for the whole wait, even if a handle is closed.
  std::vector<std::shared_ptr<CWaitObject>> held;
  held.reserve(count);
  WaitBlock wb;
  wb.objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto o = LookupWaitable(handles[i]);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll && std::find(wb.objects.begin(), wb.objects.end(), o.get()) != wb.objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    wb.objects.push_back(o.get());
    held.push_back(std::move(o));
  }
  wb.waitAll = waitAll != FALSE;
  wb.tid = GetCurrentThreadId();

  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lk(WaitMutex());
  if (!TrySatisfy(wb)) {
    if (milliseconds == 0) return WAIT_TIMEOUT;
    for (CWaitObject* o : wb.objects) o->waiters.push_back(&wb);
    if (milliseconds == INFINITE) {
      wb.cv.wait(lk, [&] { return wb.satisfied; });
    } else if (!wb.cv.wait_until(lk, deadline, [&] { return wb.satisfied; })) {
      Unregister(wb);
      return WAIT_TIMEOUT;
    }
  }
  return WAIT_OBJECT_0 + wb.index;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
  return ULONGLONG(std::chrono::duration_cast<std::chrono::milliseconds>(
                       Clock::now().time_since_epoch())
                       .count());
}

DWORD GetTickCount() { return DWORD(GetTickCount64()); }

DWORD GetCurrentThreadId() {
  thread_local const DWORD tid = DWORD(::gettid());
  return tid;
}

// --- MFC classes ---------------------------------------------------------------------------------

CSyncObject::~CSyncObject() {
  if (m_hObject) CloseHandle(m_hObject);
}

BOOL CSyncObject::Lock(DWORD timeout) {
  return WaitForSingleObject(m_hObject, timeout) == WAIT_OBJECT_0;
}

CCriticalSection::CCriticalSection() = default;
CCriticalSection::~CCriticalSection() = default;

BOOL CCriticalSection::Lock(DWORD timeout) {
  if (timeout == INFINITE) {
    m_mutex.lock();
    return TRUE;
  }
  if (timeout == 0) return m_mutex.try_lock() ? TRUE : FALSE;
  return m_mutex.try_lock_for(std::chrono::milliseconds(timeout)) ? TRUE : FALSE;
}

BOOL CCriticalSection::Unlock() {
  m_mutex.unlock();
  return TRUE;
}

CMutex::CMutex(BOOL initiallyOwn) {
  m_hObject = CreateMutexW(nullptr, initiallyOwn, nullptr);
  if (!m_hObject) throw std::bad_alloc();
}

CMutex::~CMutex() = default;

BOOL CMutex::Unlock() { return ReleaseMutex(m_hObject); }

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset) {
  m_hObject = CreateEventW(nullptr, manualReset, initiallyOwn, nullptr);
  if (!m_hObject) throw std::bad_alloc();
}

CEvent::~CEvent() = default;

BOOL CEvent::SetEvent() { return ::SetEvent(m_hObject); }
BOOL CEvent::ResetEvent() { return ::ResetEvent(m_hObject); }
BOOL CEvent::PulseEvent() { return ::PulseEvent(m_hObject); }
BOOL CEvent::Unlock() { return TRUE; }

CSingleLock::CSingleLock(CSyncObject* object, BOOL initialLock) : m_pObject(object) {
  if (initialLock) Lock();
}

CSingleLock::~CSingleLock() { Unlock(); }

BOOL CSingleLock::Lock(DWORD timeout) {
  if (m_bAcquired) return TRUE;
  if (!m_pObject) return FALSE;
  m_bAcquired = m_pObject->Lock(timeout) ? TRUE : FALSE;
  return m_bAcquired;
}

BOOL CSingleLock::Unlock() {
  if (m_bAcquired && m_pObject) m_bAcquired = m_pObject->Unlock() ? FALSE : TRUE;
  return !m_bAcquired;
}
