#include "KVService/Operation.h"

#include <algorithm>
#include <chrono>

#include "KVService/EventLog.h"
#include "KVService/Resource.h"

namespace kvs {
std::mutex& OperationLock() {
  static auto* m = new std::mutex;
  return *m;
}
}  // namespace kvs

namespace {

std::atomic<ULONGLONG> g_sequence{0};
constexpr unsigned kMaxWorkers = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------
// COperationStatus

COperationStatus::COperationStatus(COperation* op) : m_op(op) {
  if (m_op) m_op->AddRef();
}

COperationStatus::COperationStatus(const COperationStatus& o) : m_op(o.m_op) {
  if (m_op) m_op->AddRef();
}

COperationStatus::~COperationStatus() {
  if (m_op) m_op->Release();
}

COperationStatus COperationStatus::Finished(const CStatus& result) {
  auto* op = new COperation();
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    op->m_phase = COperation::Phase::Done;
    op->m_result = result;
  }
  COperationStatus s(op);
  op->Release();  // the creator's reference; the status keeps the operation
  return s;
}

CStatus COperationStatus::AwaitCompletion() const {
  if (!m_op) return {};
  std::unique_lock<std::mutex> lock(kvs::OperationLock());
  ++m_op->m_nCallersWaiting;
  m_op->m_doneCv.wait(lock, [&] { return m_op->m_phase == COperation::Phase::Done || m_op->m_bResultSent; });
  --m_op->m_nCallersWaiting;
  return m_op->m_bResultSent ? m_op->m_callerResult : m_op->m_result;
}

bool COperationStatus::AwaitCompletion(DWORD milliseconds, CStatus& result) const {
  if (!m_op) {
    result = CStatus();
    return true;
  }
  std::unique_lock<std::mutex> lock(kvs::OperationLock());
  ++m_op->m_nCallersWaiting;
  const bool done = m_op->m_doneCv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
    return m_op->m_phase == COperation::Phase::Done || m_op->m_bResultSent;
  });
  --m_op->m_nCallersWaiting;
  if (done) result = m_op->m_bResultSent ? m_op->m_callerResult : m_op->m_result;
  return done;
}

bool COperationStatus::IsComplete() const { return !m_op || m_op->IsComplete(); }
CStatus COperationStatus::GetResult() const { return m_op ? m_op->GetResult() : CStatus(); }
bool COperationStatus::IsCancelled() const { return m_op && m_op->IsCancelled(); }

void COperationStatus::SendResultToCaller(const CStatus& status, bool, DWORD, void*) {
  if (!m_op) return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    if (m_op->m_bResultSent || m_op->HasEnded()) return;
    m_op->m_callerResult = status;
    m_op->m_bResultSent = true;
    wake = m_op->m_nCallersWaiting != 0;
  }
  // This status holds a reference, so the operation outlives the wake-up.
  if (wake) m_op->m_doneCv.notify_all();
}

void COperationStatus::Discard() {
  if (!m_op) return;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    if (m_op->HasEnded()) m_op->m_result.MarkHandled();
  }
  m_op->Release();
  m_op = nullptr;
}

// ---------------------------------------------------------------------------------------------
// COperation

COperation::COperation(CPriority priority, CResourceAffinity affinity)
    : m_priority(priority), m_affinity(affinity), m_sequence(++g_sequence) {}

COperation::~COperation() = default;

CStatus COperation::AsyncNotification(refcnt_ptr<_KV_ASYNC_UPDATE>) { return {}; }
void COperation::CompletionCallback(const CStatus&) {}
bool COperation::MoreProcessingRequired() { return false; }
bool COperation::HasCancelHandler() { return false; }
DWORD COperation::HoldTime() { return 0; }
bool COperation::PerformBefore(const COperation& other) { return *this < other; }

bool COperation::operator<(const COperation& o) const {
  if (m_priority.GetValue() != o.m_priority.GetValue()) return m_priority.GetValue() > o.m_priority.GetValue();
  return m_sequence < o.m_sequence;
}

LONG COperation::Release() {
  const LONG left = m_refs.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

bool COperation::IsComplete() const {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  return m_phase == Phase::Done;
}

CStatus COperation::GetResult() const {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  return m_phase == Phase::Done ? m_result : CStatus();
}

void COperation::AddDeallocationLock(CResource* resource) {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  m_deallocLocks.push_back(resource);
}

bool COperation::RemoveDeallocationLock(CResource* resource) {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  auto it = std::find(m_deallocLocks.begin(), m_deallocLocks.end(), resource);
  if (it == m_deallocLocks.end()) return false;
  m_deallocLocks.erase(it);
  return true;
}

CStatus COperation::FireEvent(DWORD) {
  m_eventsFired.fetch_add(1);
  return {};
}

CStatus COperation::NextState(const COperationStatus& sub, DWORD next) {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  if (HasEnded()) return {};
  m_bNextCalled = true;
  m_nNextState = next;
  COperation* s = sub.GetOperation();
  if (s && s->m_phase != Phase::Done) {
    AddRef();  // held by the sub-operation's waiter list
    s->m_waiters.push_back(this);
    ++m_nAwaiting;
  } else if (s && s->m_result.Failed() && m_subFailure.Succeeded()) {
    m_subFailure = s->m_result;
  }
  // A parked operation that names a sub-operation from another thread goes on as any other.
  if (m_phase == Phase::Parked && m_pScheduler) {
    m_phase = Phase::Waiting;
    if (m_nAwaiting == 0) m_pScheduler->Push(this, true);
  }
  return {};
}

void COperation::Complete(const CStatus& status) {
  CScheduler::Ending locks;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    if (m_phase == Phase::Done || m_bCompleteRequested) {
      status.MarkHandled();  // a second completion has nowhere to go
      return;
    }
    m_bCompleteRequested = true;
    m_result = status;
    if (m_phase == Phase::Running) return;  // the worker ends it when the state call returns
    if (!m_pScheduler) {
      // Never scheduled: it simply ends.
      m_phase = Phase::Done;
      m_result.MarkHandled();
      if (m_nCallersWaiting) m_doneCv.notify_all();
      return;
    }
    m_pScheduler->FinishLocked(this, status, locks);
  }
  m_pScheduler->AfterFinish(this, locks);
}

CStatus COperation::Reschedule() {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  switch (m_phase) {
    case Phase::Parked:
      m_pScheduler->Push(this, false);
      break;
    case Phase::Running:
      m_bRescheduleRequested = true;
      break;
    default:
      break;  // queued already, waiting for sub-operations, or ended
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// CScheduler

CScheduler::CScheduler(unsigned workers) {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    ++m_idle;  // counted idle from the start, so a burst of work does not spawn extra workers
    m_threads.emplace_back([this] { Worker(); });
  }
}

CScheduler::~CScheduler() { Shutdown(); }

void CScheduler::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    if (m_stop && m_threads.empty()) return;
    m_stop = true;
    threads.swap(m_threads);
    m_workCv.notify_all();
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  while (!m_ready.empty()) {
    COperation* op = m_ready.top().op;
    m_ready.pop();
    op->m_refs.fetch_sub(1);  // the queue's reference; the operation's owners still hold theirs
  }
}

unsigned CScheduler::GetWorkerCount() const {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  return unsigned(m_threads.size());
}

std::size_t CScheduler::CountActive() const {
  std::lock_guard<std::mutex> lock(kvs::OperationLock());
  return m_active;
}

COperationStatus CScheduler::Process(COperation* op) {
  if (!op) return COperationStatus::Finished(CErrorGenMemory(__FILE__, __LINE__, sizeof(COperation)));
  bool handedOverBefore;
  {
    COperationStatus status(op);
    std::unique_lock<std::mutex> lock(kvs::OperationLock());
    handedOverBefore = op->m_pScheduler != nullptr;
    if (!handedOverBefore && !m_stop) {
      op->m_pScheduler = this;
      ++m_active;
      Push(op, false, false);
      lock.unlock();
      Wake();
      return status;
    }
  }
  // Handed over twice, or after the end: refuse rather than run a state twice at once. The refusal
  // is made outside the operation lock, which making a finished status takes again. An operation
  // refused on its first hand-over never runs, so the creator's reference Process took goes here.
  CStatus refusal = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"0x%X", op->GetState()));
  if (!handedOverBefore) op->Release();
  return COperationStatus::Finished(refusal);
}

void CScheduler::Push(COperation* op, bool continuation, bool wake) {
  op->m_phase = COperation::Phase::Queued;
  op->AddRef();  // the queue's reference
  m_ready.push(Item{op, continuation});
  if (m_idle <= m_ready.size() - 1 && !m_stop && m_threads.size() < kMaxWorkers) {
    ++m_idle;
    m_threads.emplace_back([this] { Worker(); });
  }
  if (wake) m_workCv.notify_one();
}

bool CScheduler::WaitIdle(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(kvs::OperationLock());
  return m_idleCv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return m_ready.empty() && m_running == 0; });
}

void CScheduler::Worker() {
  std::unique_lock<std::mutex> lock(kvs::OperationLock());
  bool first = true;  // the spawner counted this worker idle already
  for (;;) {
    if (!first) ++m_idle;
    first = false;
    m_workCv.wait(lock, [&] { return m_stop || !m_ready.empty(); });
    --m_idle;
    if (m_stop) return;
    Item item = m_ready.top();
    m_ready.pop();
    COperation* op = item.op;
    if (op->m_phase != COperation::Phase::Queued) {
      // Ended while it sat in the queue (Complete from another thread).
      lock.unlock();
      op->Release();
      lock.lock();
      continue;
    }
    op->m_phase = COperation::Phase::Running;
    ++m_running;
    lock.unlock();
    RunState(op, item.continuation);
    op->Release();  // the queue's reference
    lock.lock();
    --m_running;
    if (m_ready.empty() && m_running == 0) m_idleCv.notify_all();
  }
}

void CScheduler::RunState(COperation* op, bool continuation) {
  CResource* resource = op->m_pResource[0];
  if (continuation) {
    // The named sub-operations have ended: hand a failure to the error handler, or end with
    // the failure the state returned, before entering the next state.
    CStatus subFailure, kept;
    DWORD next;
    {
      std::lock_guard<std::mutex> lock(kvs::OperationLock());
      subFailure = op->m_subFailure;
      kept = op->m_failAfterWait;
      next = op->m_nNextState;
      op->m_subFailure = CStatus();
      op->m_failAfterWait = CStatus();
      op->m_bNextCalled = false;
    }
    CStatus end;
    if (kept.Failed()) {
      subFailure.MarkHandled();
      end = kept;
    } else if (subFailure.Failed()) {
      bool takenOver = false;
      if (resource) {
        CStatus s = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
          takenOver = resource->ErrorHandler(*op, subFailure);
          return {};
        });
        if (s.Failed()) CEventLog::LogStatus(s);
      }
      if (!takenOver) end = subFailure;
    }
    if (end.Failed()) {
      CScheduler::Ending locks;
      bool finished = false;
      {
        std::lock_guard<std::mutex> lock(kvs::OperationLock());
        if (!op->HasEnded()) {
          // A Complete during the error handler wins over the failure.
          FinishLocked(op, op->m_bCompleteRequested ? op->m_result : end, locks);
          finished = true;
        }
      }
      if (finished) AfterFinish(op, locks);
      return;
    }
    op->SetState(next);
  }

  for (;;) {
    CStatus s = resource ? KvCatchAll(__FILE__, __LINE__, [&] { return resource->ThreadProc(*op); })
                         : CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
    CScheduler::Ending locks;
    bool finished = false;
    {
      std::lock_guard<std::mutex> lock(kvs::OperationLock());
      if (op->m_bCompleteRequested) {
        s.MarkHandled();
        FinishLocked(op, op->m_result, locks);
        finished = true;
      } else if (op->m_bNextCalled) {
        if (s.Failed()) op->m_failAfterWait = s;
        op->m_phase = COperation::Phase::Waiting;
        // Nothing to wait for: this worker takes the next state up itself as it goes back to the
        // queue, and no other needs waking for it.
        if (op->m_nAwaiting == 0) Push(op, true, false);
        return;
      } else if (s.Failed()) {
        FinishLocked(op, s, locks);
        finished = true;
      } else if (op->m_bRescheduleRequested) {
        op->m_bRescheduleRequested = false;
        op->m_phase = COperation::Phase::Running;
        continue;  // run the same state again on this worker
      } else {
        op->m_phase = COperation::Phase::Parked;
        return;
      }
    }
    if (finished) AfterFinish(op, locks);
    return;
  }
}

void CScheduler::FinishLocked(COperation* op, const CStatus& result, Ending& ending) {
  op->m_phase = COperation::Phase::Ending;
  op->m_result = result;
  op->m_bCompleteRequested = true;
  ending.locks.swap(op->m_deallocLocks);
}

void CScheduler::AfterFinish(COperation* op, Ending& ending) {
  for (CResource* r : ending.locks) r->ReleaseLockOfEndedOperation();
  CStatus result;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    result = op->m_result;
  }
  CStatus s = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    op->CompletionCallback(result);
    return {};
  });
  if (s.Failed()) CEventLog::LogStatus(s);

  // Only now is the end visible: a waiter that wakes finds the locks given back and whatever the
  // callback did.
  std::vector<COperation*> releases;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(kvs::OperationLock());
    op->m_phase = COperation::Phase::Done;
    // The waiting operations take the failure over: it is theirs to end with or to hand on.
    if (result.Failed() && !op->m_waiters.empty()) op->m_result.MarkHandled();
    for (COperation* w : op->m_waiters) {
      releases.push_back(w);  // released outside the lock: it may be the last reference
      if (w->HasEnded()) continue;
      if (result.Failed() && w->m_subFailure.Succeeded()) w->m_subFailure = result;
      if (--w->m_nAwaiting == 0 && w->m_phase == COperation::Phase::Waiting) w->m_pScheduler->Push(w, true);
    }
    op->m_waiters.clear();
    if (m_active) --m_active;
    wake = op->m_nCallersWaiting != 0;
  }
  // Outside the lock, so that a waiter woken takes it at once; the reference Process took keeps
  // the operation until below.
  if (wake) op->m_doneCv.notify_all();
  for (COperation* w : releases) w->Release();
  op->Release();  // the reference Process took over
}
