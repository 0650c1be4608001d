// The pool on which every framework task of a service program runs: the main task, the API
// socket server and its connections, and the tasks a service body starts.
//
// Pool threads are made on demand, named after the task they run ("None" while idle), reused
// while idle (the most recently idled first, so that surplus threads age out) and end after an
// idle time (10 s unless the constructor says otherwise). Each pool thread enables the service's
// listed privileges once when it starts; a privilege that cannot be enabled is logged once per
// process (0x8000006B) and otherwise ignored. A task that ends by a C++ exception is logged as
// 0xC0000068 with the exception's message and the thread stays usable.
//
// Privileges are thread capabilities here (see EnablePrivilege). Lock order: the set lock, then
// the idle list's lock.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

namespace svc {

using TaskEntry = void (*)(void* context);

class CThreadSet {
 public:
  static constexpr DWORD kDefaultIdleMilliseconds = 10000;

  struct Core;

  class CThread {
   public:
    explicit CThread(CThreadSet* set);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    CThreadSet* m_pSet;  // valid while the set lives
    std::shared_ptr<Core> m_core;
    std::thread m_thread;
    bool m_bStop = false;
    // Set by a task that prepared per-thread state which must be undone when the thread ends;
    // kept for the main task, which reads it through the running map.
    bool m_bCOM = false;
    TaskEntry m_pEntry = nullptr;
    void* m_pContext = nullptr;
    const char* m_pszName = nullptr;  // not owned: a literal of the caller
    CEvent m_evWork;                  // auto-reset, one wake per task handed over

    // Idle-list link.
    CThread* m_pPrev = nullptr;
    CThread* m_pNext = nullptr;
    bool m_bIdle = false;
  };

  // idleMilliseconds: how long an idle pool thread waits for work before it ends.
  explicit CThreadSet(const std::vector<CString>& privileges = {},
                      DWORD idleMilliseconds = kDefaultIdleMilliseconds);
  // Stops and waits for the idle threads. Threads running a task are not waited for: they end
  // when their task returns. What they share with the set lives until the last of them has
  // ended, so a task may end (and signal its caller) a moment before its thread lets go of it.
  virtual ~CThreadSet();
  CThreadSet(const CThreadSet&) = delete;
  CThreadSet& operator=(const CThreadSet&) = delete;

  // Runs entry(context) on a pool thread. name: a literal (it is not copied).
  CStatus Start(TaskEntry entry, void* context, const char* name);

  // The set lock, which guards the running map; hold it while using GetCurrentThreadRecord.
  CCriticalSection& GetLock();
  // The record of the calling thread when it runs a task of this set, else nullptr.
  CThread* GetCurrentThreadRecord();

  // Pool threads in existence, and those among them now idle.
  LONG GetThreadCount();
  DWORD GetIdleCount();

 private:
  static void ThreadProc(CThread* thread);

  std::shared_ptr<Core> m_core;
};

// Enables or disables a privilege on the calling thread. Privileges map to Linux capabilities
// in the thread's effective set (SeBackupPrivilege = CAP_DAC_READ_SEARCH,
// SeRestorePrivilege = CAP_DAC_OVERRIDE, SeTakeOwnershipPrivilege = CAP_FOWNER,
// SeSecurityPrivilege = CAP_AUDIT_CONTROL, SeDebugPrivilege = CAP_SYS_PTRACE,
// SeShutdownPrivilege = CAP_SYS_BOOT, SeSystemtimePrivilege = CAP_SYS_TIME,
// SeIncreaseQuotaPrivilege = CAP_SYS_RESOURCE, SeImpersonatePrivilege = CAP_SETUID,
// SeTcbPrivilege and SeManageVolumePrivilege = CAP_SYS_ADMIN; SeChangeNotifyPrivilege needs
// none). TRUE when the capability is now as asked; FALSE with the last error
// ERROR_NOT_ALL_ASSIGNED when the thread's permitted set lacks it, ERROR_NO_SUCH_PRIVILEGE for
// an unknown name. Other threads keep their own capabilities.
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
BOOL EnablePrivilege(LPCWSTR privilegeName, BOOL enable);

// The capability a privilege stands for, named as systemd names it ("CAP_DAC_READ_SEARCH"):
// what a service's unit lets it hold so that it may enable that privilege. Empty for a privilege
// that needs none and for an unknown name.
std::string CapabilityNameOf(LPCWSTR privilegeName);

// Names the calling thread (as ps and the debugger show it; Linux keeps the first 15 bytes).
void SetThreadName(const char* name);
// The calling thread's name, or that of thread `tid` of this process.
std::string GetThreadName(DWORD tid = 0);

}  // namespace svc
