// Operations: state machines that the scheduler enters once per state on its worker threads.
//
// The scheduler runs an operation by calling ThreadProc of the operation's first resource (a
// file system for file-system operations, a drive for drive operations) with the operation; that
// call runs the operation's current state and returns a status. What the call did decides what
// happens next:
//   1. it named sub-operations with NextState(sub, next) and returned success: when every named
//      sub-operation has ended the operation is entered again in state `next`. When one of them
//      failed, the first resource's ErrorHandler(op, failure) is called first (on a worker):
//      true = taken over, the next state is entered; false = the operation ends with that
//      failure and the next state is not entered;
//   2. it called Complete(status) (here or on any other thread, before or after returning): the
//      operation ends with that status; later Complete calls are ignored;
//   3. it returned a failure without completing: the operation ends with it;
//   4. it returned success and did neither: the operation is parked until Reschedule (which
//      enters the same state again) or Complete arrives from another thread. Reschedule or
//      Complete that arrive while the state call is still running are kept and acted on when it
//      returns, so a fast storage callback is never lost.
// A state call that named sub-operations AND returned a failure: the failure is kept, the named
// sub-operations are waited for (nothing they use may go away under them), and then the
// operation ends with the kept failure without entering the next state.
//
// Ending an operation: its result is stored, the deallocation locks still held for it are
// released, CompletionCallback is called, operations waiting on it go back to the workers and
// every AwaitCompletion returns. A completion that arrives on a storage thread never runs another
// operation's state on that thread.
//
// Lifetime: an operation is counted. It starts with one reference, which CScheduler::Process
// takes over; every COperationStatus holds one more. The last release deletes it through its
// virtual destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Records.h"
#include "KVService/Status.h"
#include "refcnt_ptr.h"

class CResource;
class CScheduler;
class COperation;

// The caller's view of a scheduled operation.
class KVSERVICE_API COperationStatus {
 public:
  // An empty status stands for an operation that ended at once with success.
  COperationStatus() = default;
  explicit COperationStatus(COperation* op);
  COperationStatus(const COperationStatus& o);
  COperationStatus(COperationStatus&& o) noexcept : m_op(o.m_op) { o.m_op = nullptr; }
  COperationStatus& operator=(COperationStatus o) noexcept {
    std::swap(m_op, o.m_op);
    return *this;
  }
  ~COperationStatus();

  // A status of an operation that could not even be started: it has ended with `result`.
  static COperationStatus Finished(const CStatus& result);

  // Blocks the calling thread until the operation ends (or sends its result early with
  // SendResultToCaller) and answers the result.
  CStatus AwaitCompletion() const;
  // The same with a time limit; false when it ran out.
  bool AwaitCompletion(DWORD milliseconds, CStatus& result) const;
  // The completion actions are configured when the operation is handed to the scheduler, so
  // there is nothing to wait for.
  CStatus AwaitCompletionActionConfigured() const { return {}; }
  bool IsComplete() const;
  // The result once complete; success before.
  CStatus GetResult() const;
  bool IsCancelled() const;
  // The caller gets `status` as its result now; the operation itself goes on.
  void SendResultToCaller(const CStatus& status, bool flag, DWORD reserved, void* none);
  // The caller no longer cares about the result: it is not propagated.
  void Discard();
  // The counting request this operation serves; the service keeps no such requests here.
  void* GetCompletionWaiter(DWORD) const { return nullptr; }
  COperation* GetOperation() const { return m_op; }
  bool IsEmpty() const { return m_op == nullptr; }

 private:
  COperation* m_op = nullptr;
};

class KVSERVICE_API COperation {
 public:
  COperation(CPriority priority = CPriority(), CResourceAffinity affinity = CResourceAffinity());
  COperation(const COperation&) = delete;
  COperation& operator=(const COperation&) = delete;

  // Virtual operations, in the order of the service's operation table.
  virtual ~COperation();
  virtual CStatus AsyncNotification(refcnt_ptr<_KV_ASYNC_UPDATE> update);
  virtual void CompletionCallback(const CStatus& status);
  virtual bool MoreProcessingRequired();
  virtual bool HasCancelHandler();
  virtual DWORD HoldTime();
  virtual bool PerformBefore(const COperation& other);

  DWORD GetState() const { return m_nState.load(); }
  void SetState(DWORD state) { m_nState.store(state); }

  // Re-enter this operation in state `next` when `sub` has ended (see the top of this file).
  // May be called several times in one state; the operation waits for all named.
  CStatus NextState(const COperationStatus& sub, DWORD next);
  // Ends the operation with status (from any thread). The first call wins.
  void Complete(const CStatus& status);
  // Runs a parked operation's current state again (from any thread).
  CStatus Reschedule();
  // Events of the operation for the service's watchers; recorded (GetEventsFired) only.
  CStatus FireEvent(DWORD event);
  ULONGLONG GetEventsFired() const { return m_eventsFired.load(); }
  void Cancel() { m_bCancelled.store(true); }
  bool IsCancelled() const { return m_bCancelled.load(); }

  bool IsComplete() const;
  CStatus GetResult() const;

  // The two resources of the operation: [0] runs it (ThreadProc, ErrorHandler), [1] is the
  // volume of a file-system operation.
  void SetResource(int index, CResource* resource) {
    if (index == 0 || index == 1) m_pResource[index] = resource;
  }
  CResource* GetResource(int index) const { return index == 0 || index == 1 ? m_pResource[index] : nullptr; }
  CPriority GetPriority() const { return m_priority; }
  CResourceAffinity GetAffinity() const { return m_affinity; }
  CScheduler* GetScheduler() const { return m_pScheduler; }
  // Order of parked operations: priority first, then the order they were made in.
  bool operator<(const COperation& o) const;

  LONG AddRef() { return m_refs.fetch_add(1) + 1; }
  LONG Release();

  // Deallocation locks held for this operation (the service releases them when it ends).
  void AddDeallocationLock(CResource* resource);
  bool RemoveDeallocationLock(CResource* resource);

 private:
  friend class CScheduler;
  friend class COperationStatus;
  // Ending: the result is fixed, but the locks, the completion callback and the waiters are
  // still being dealt with; to everyone else the operation has not ended yet.
  enum class Phase : BYTE { Created, Queued, Running, Waiting, Parked, Ending, Done };
  bool HasEnded() const { return m_phase == Phase::Ending || m_phase == Phase::Done; }

  std::atomic<DWORD> m_nState{0};
  CPriority m_priority;
  CResourceAffinity m_affinity;
  CResource* m_pResource[2] = {nullptr, nullptr};
  std::atomic<LONG> m_refs{1};
  std::atomic<bool> m_bCancelled{false};
  std::atomic<ULONGLONG> m_eventsFired{0};
  ULONGLONG m_sequence;

  // Guarded by the scheduler's operation lock (kvs::OperationLock()).
  CScheduler* m_pScheduler = nullptr;
  Phase m_phase = Phase::Created;
  bool m_bCompleteRequested = false;
  bool m_bRescheduleRequested = false;
  bool m_bNextCalled = false;
  bool m_bResultSent = false;
  int m_nAwaiting = 0;
  DWORD m_nNextState = 0;
  CStatus m_result;
  CStatus m_callerResult;
  CStatus m_subFailure;
  CStatus m_failAfterWait;
  std::vector<COperation*> m_waiters;      // operations whose NextState named this one
  std::vector<CResource*> m_deallocLocks;  // one entry per lock taken
  // Threads blocked in AwaitCompletion on this operation, woken by its own end (or early
  // result) only: a wake-up shared by all operations would rouse every waiter at every end.
  unsigned m_nCallersWaiting = 0;
  std::condition_variable m_doneCv;
};

// The worker pool that runs operations. Workers are real threads; the pool starts with
// `workers` of them and adds one whenever work is queued and no worker is idle (up to 256), so
// a state that blocks (AwaitCompletion of a sub-operation, a buffer wait) can never starve the
// operations it waits for. Workers stay until the scheduler goes.
class KVSERVICE_API CScheduler {
 public:
  explicit CScheduler(unsigned workers = 4);
  ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  // Takes over the operation's first reference and queues its current state.
  COperationStatus Process(COperation* op);
  // Waits until no operation is queued or running (parked and waiting ones do not count);
  // false when the time ran out.
  bool WaitIdle(DWORD milliseconds);
  unsigned GetWorkerCount() const;
  // Operations processed and not yet ended.
  std::size_t CountActive() const;
  // Ends the workers; operations still queued are dropped without running.
  void Shutdown();

 private:
  friend class COperation;
  struct Item {
    COperation* op;
    bool continuation;
  };
  struct Before {
    bool operator()(const Item& a, const Item& b) const { return *b.op < *a.op; }
  };
  // What ending an operation leaves to do outside the operation lock.
  struct Ending {
    std::vector<CResource*> locks;
  };
  // Under the operation lock. With wake false the caller wakes a worker itself (Wake) once it
  // has given the lock back, so that the worker does not wake only to wait for the lock.
  void Push(COperation* op, bool continuation, bool wake = true);
  void Wake() { m_workCv.notify_one(); }
  void Worker();
  void RunState(COperation* op, bool continuation);
  // Fixes op's result under the lock and takes its deallocation locks out; AfterFinish then
  // releases them and runs the completion callback outside the lock, and only then marks the
  // operation done, so that whoever it wakes sees both.
  void FinishLocked(COperation* op, const CStatus& result, Ending& ending);
  void AfterFinish(COperation* op, Ending& ending);

  std::priority_queue<Item, std::vector<Item>, Before> m_ready;
  std::vector<std::thread> m_threads;
  unsigned m_idle = 0;
  unsigned m_running = 0;
  std::size_t m_active = 0;
  bool m_stop = false;
  std::condition_variable m_workCv;
  std::condition_variable m_idleCv;
};

namespace kvs {
// The one lock under which every operation's scheduling state changes.
KVSERVICE_API std::mutex& OperationLock();
}  // namespace kvs
