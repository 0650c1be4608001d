#include "LibService/ThreadSet.h"

#include <pthread.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cxxabi.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <unordered_map>

#include "LibService/EventLog.h"
#include "Win/Ascii.h"
#include "Win/LastError.h"

namespace svc {
namespace {

constexpr DWORD kStartAttempts = 101;
constexpr DWORD kStartRetryMilliseconds = 100;
constexpr std::size_t kMaxExceptionText = 1024;

// Each privilege that cannot be enabled is reported once per process, however many pool threads
// (of however many sets) try it.
std::mutex g_reportedMutex;
std::set<std::u16string>& Reported() {
  static auto* reported = new std::set<std::u16string>;
  return *reported;
}

void LogTaskException(const char* what) {
  std::string text(what ? what : "");
  if (text.size() > kMaxExceptionText) text.resize(kMaxExceptionText);
  CEventLog::LogStatus(CErrorGenMessage(__FILE__, __LINE__)(MSG_TASK_EXCEPTION, CString::FromUtf8(text)));
}

// The capability that stands for a privilege: -1 when the privilege needs none, -2 when the
// name is unknown.
int CapabilityOf(LPCWSTR name) {
  static const struct {
    const char16_t* name;
    int cap;
  } table[] = {
      {u"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
      {u"SeRestorePrivilege", CAP_DAC_OVERRIDE},
      {u"SeTakeOwnershipPrivilege", CAP_FOWNER},
      {u"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
      {u"SeDebugPrivilege", CAP_SYS_PTRACE},
      {u"SeShutdownPrivilege", CAP_SYS_BOOT},
      {u"SeSystemtimePrivilege", CAP_SYS_TIME},
      {u"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
      {u"SeImpersonatePrivilege", CAP_SETUID},
      {u"SeTcbPrivilege", CAP_SYS_ADMIN},
      {u"SeManageVolumePrivilege", CAP_SYS_ADMIN},
      {u"SeChangeNotifyPrivilege", -1},
  };
  if (!name) return -2;
  for (const auto& e : table)
    if (CString(e.name).CompareNoCase(name) == 0) return e.cap;
  return -2;
}

}  // namespace

// --- the state a set shares with its threads ---------------------------------------------

// What the pool threads use of their set. The set and each of its threads hold it, so a thread
// that finishes its task after the set has gone still finds its lock and its lists.
struct CThreadSet::Core {
  Core(const std::vector<CString>& privileges, DWORD idleMilliseconds)
      : privileges(privileges), idleMilliseconds(idleMilliseconds) {}

  void UnlinkIdle(CThread* t) {  // caller holds idleLock
    if (!t->m_bIdle) return;
    (t->m_pPrev ? t->m_pPrev->m_pNext : idleHead) = t->m_pNext;
    (t->m_pNext ? t->m_pNext->m_pPrev : idleTail) = t->m_pPrev;
    t->m_pPrev = t->m_pNext = nullptr;
    t->m_bIdle = false;
    --idleCount;
  }
  void AppendIdle(CThread* t) {  // caller holds idleLock
    t->m_pPrev = idleTail;
    t->m_pNext = nullptr;
    (idleTail ? idleTail->m_pNext : idleHead) = t;
    idleTail = t;
    t->m_bIdle = true;
    ++idleCount;
  }
  void EnableListedPrivileges() {
    for (const CString& privilege : privileges) {
      if (EnablePrivilege(privilege, TRUE)) continue;
      bool first;
      {
        std::lock_guard<std::mutex> lock(g_reportedMutex);
        first = Reported().insert(privilege.Str()).second;
      }
      if (first) CEventLog::LogMessage(nullptr, MSG_PRIVILEGE_NOT_ENABLED, privilege);
    }
  }

  CCriticalSection lock;  // the set lock: thread creation, the running map, idle decisions
  LONG threadCount = 0;
  CCriticalSection idleLock;
  CThread* idleHead = nullptr;
  CThread* idleTail = nullptr;
  DWORD idleCount = 0;
  std::unordered_map<DWORD, CThread*> running;
  const std::vector<CString> privileges;
  const DWORD idleMilliseconds;
  bool closed = false;  // the set has been destroyed: threads end after their task
};

// --- CThread -------------------------------------------------------------------------------

CThreadSet::CThread::CThread(CThreadSet* set) : m_pSet(set), m_core(set->m_core), m_evWork(FALSE, FALSE) {}

CThreadSet::CThread::~CThread() {
  // A thread that ends by itself deletes its own record, so it cannot be joined.
  if (m_thread.joinable()) m_thread.detach();
}

// --- CThreadSet ----------------------------------------------------------------------------

CThreadSet::CThreadSet(const std::vector<CString>& privileges, DWORD idleMilliseconds)
    : m_core(std::make_shared<Core>(privileges, idleMilliseconds)) {}

CThreadSet::~CThreadSet() {
  // The idle threads are told to stop under the set lock, but waited for outside it: a thread
  // whose idle time has just run out takes the set lock before it ends.
  std::vector<CThread*> stopping;
  {
    CSingleLock lock(&m_core->lock, TRUE);
    m_core->closed = true;
    CSingleLock idle(&m_core->idleLock, TRUE);
    while (CThread* t = m_core->idleTail) {
      m_core->UnlinkIdle(t);
      t->m_bStop = true;
      t->m_evWork.SetEvent();
      stopping.push_back(t);
    }
  }
  for (CThread* t : stopping) {
    if (t->m_thread.joinable()) t->m_thread.join();
    delete t;
  }
}

CCriticalSection& CThreadSet::GetLock() { return m_core->lock; }

CStatus CThreadSet::Start(TaskEntry entry, void* context, const char* name) {
  Core& core = *m_core;
  CSingleLock lock(&core.lock, TRUE);
  std::unique_ptr<CThread> made;
  CThread* chosen = nullptr;
  for (DWORD attempt = 1;; ++attempt) {
    {
      CSingleLock idle(&core.idleLock, TRUE);
      if (core.idleTail) {
        // The most recently idled thread, so that the others age out.
        chosen = core.idleTail;
        core.UnlinkIdle(chosen);
      }
    }
    if (chosen) break;
    if (!made) {
      made.reset(new (std::nothrow) CThread(this));
      if (!made) return CErrorGenMessage(__FILE__, __LINE__)(MSG_OUT_OF_MEMORY, sizeof(CThread));
    }
    try {
      made->m_thread = std::thread(ThreadProc, made.get());
      chosen = made.get();
      break;
    } catch (const std::system_error&) {
      if (attempt >= kStartAttempts) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    // Threads that finish their tasks meanwhile go idle under the set lock: let them.
    lock.Unlock();
    Sleep(kStartRetryMilliseconds);
    lock.Lock();
  }
  chosen->m_pEntry = entry;
  chosen->m_pContext = context;
  chosen->m_pszName = name;
  chosen->m_evWork.SetEvent();
  if (made && chosen == made.get()) {
    made.release();
    ++core.threadCount;
  }
  return CStatus();
}

CThreadSet::CThread* CThreadSet::GetCurrentThreadRecord() {
  CSingleLock lock(&m_core->lock, TRUE);
  const auto it = m_core->running.find(GetCurrentThreadId());
  return it == m_core->running.end() ? nullptr : it->second;
}

LONG CThreadSet::GetThreadCount() {
  CSingleLock lock(&m_core->lock, TRUE);
  return m_core->threadCount;
}

DWORD CThreadSet::GetIdleCount() {
  CSingleLock lock(&m_core->idleLock, TRUE);
  return m_core->idleCount;
}

void CThreadSet::ThreadProc(CThread* t) {
  const std::shared_ptr<Core> core = t->m_core;
  SetThreadName("None");
  core->EnableListedPrivileges();
  for (;;) {
    if (WaitForSingleObject(t->m_evWork, core->idleMilliseconds) != WAIT_OBJECT_0) {
      CSingleLock lock(&core->lock, TRUE);
      // A task handed over between the time-out and this lock is still run.
      if (WaitForSingleObject(t->m_evWork, 0) != WAIT_OBJECT_0) {
        {
          CSingleLock idle(&core->idleLock, TRUE);
          core->UnlinkIdle(t);
        }
        --core->threadCount;
        lock.Unlock();
        delete t;  // detaches this thread: nobody waits for it
        return;
      }
    }
    // Stopped by the set's destructor, which joins this thread and deletes the record.
    if (t->m_bStop) return;

    SetThreadName(t->m_pszName);
    {
      CSingleLock lock(&core->lock, TRUE);
      core->running[GetCurrentThreadId()] = t;
    }
    try {
      t->m_pEntry(t->m_pContext);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind
    } catch (const std::exception& e) {
      LogTaskException(e.what());
    } catch (...) {
      LogTaskException("unknown exception");
    }
    t->m_pEntry = nullptr;
    t->m_pContext = nullptr;
    t->m_pszName = nullptr;
    SetThreadName("None");
    {
      CSingleLock lock(&core->lock, TRUE);
      core->running.erase(GetCurrentThreadId());
      if (core->closed) {
        --core->threadCount;
        lock.Unlock();
        delete t;
        return;
      }
      CSingleLock idle(&core->idleLock, TRUE);
      core->AppendIdle(t);
    }
  }
}

// --- privileges and names ------------------------------------------------------------------

BOOL EnablePrivilege(LPCWSTR privilegeName, BOOL enable) {
  const int cap = CapabilityOf(privilegeName);
  if (cap == -2) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  if (cap == -1) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Capabilities are per thread: cap_get_proc and cap_set_proc work on the calling thread only.
  cap_t caps = cap_get_proc();
  if (!caps) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const cap_value_t value = cap;
  cap_flag_value_t permitted = CAP_CLEAR;
  cap_get_flag(caps, value, CAP_PERMITTED, &permitted);
  BOOL ok = FALSE;
  if (enable && permitted != CAP_SET) {
    SetLastError(ERROR_NOT_ALL_ASSIGNED);
  } else if (cap_set_flag(caps, CAP_EFFECTIVE, 1, &value, enable ? CAP_SET : CAP_CLEAR) != 0 ||
             cap_set_proc(caps) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    SetLastError(ERROR_SUCCESS);
    ok = TRUE;
  }
  cap_free(caps);
  return ok;
}

std::string CapabilityNameOf(LPCWSTR privilegeName) {
  const int cap = CapabilityOf(privilegeName);
  if (cap < 0) return {};
  char* name = cap_to_name(static_cast<cap_value_t>(cap));
  if (!name) return {};
  std::string text = kv::AsciiUpper(name);
  cap_free(name);
  return text;
}

void SetThreadName(const char* name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string s(name ? name : "");
  if (s.size() > 15) s.resize(15);
  pthread_setname_np(pthread_self(), s.c_str());
}

std::string GetThreadName(DWORD tid) {
  if (tid == 0) tid = GetCurrentThreadId();
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace svc
