/*
 * Drives the scheduler with resources whose states are lambdas, and then a file system through the
 * same scheduler. A worker calls the resource's ThreadProc with the operation's current state;
 * that call may complete the operation, name sub-operations to wait for and a next state, return a
 * failure, or return success with neither, which parks the operation until some thread completes
 * or reschedules it. The tests wait until the scheduler is idle before they touch a parked
 * operation from outside, as otherwise the state call might still be running. The file system part
 * checks how an operation's kind selects the method that handles it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "KVService/FileSystem.h"
#include "KVService/Operation.h"
#include "KVService/Resource.h"
#include "KvTestSystem.h"

namespace {

// A resource whose states are the test's own lambdas, one per state number.
class ScriptedResource : public CResource {
 public:
  using State = std::function<CStatus(COperation&)>;
  // The index is the state number, so states[0] is where a new operation begins.
  std::vector<State> states;
  // Returning true means that the handler has dealt with the failed sub-operation and the parent
  // goes on to its next state. Without a handler the answer is false and the failure ends the
  // parent.
  std::function<bool(COperation&, const CStatus&)> onError;
  std::atomic<int> errorCalls{0};
  std::vector<DWORD> entered;  // written on workers; read after the operation ends
  std::mutex mutex;

  CStatus ThreadProc(COperation& op) override {
    {
      // The lock covers only the log entry and is gone before the state runs. States may block or
      // be run by several workers at once, so holding it longer would make them wait for each
      // other.
      std::lock_guard<std::mutex> l(mutex);
      entered.push_back(op.GetState());
    }
    // A state number without a lambda turns into a WrongState failure instead of an access past
    // the end of the vector.
    if (op.GetState() >= states.size()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState);
    return states[op.GetState()](op);
  }
  bool ErrorHandler(COperation& op, const CStatus& status) override {
    ++errorCalls;
    return onError ? onError(op, status) : false;
  }
};

// Slot 0 holds the resource whose ThreadProc the scheduler calls. The raw pointer is handed to
// Process, and no test deletes it.
COperation* NewOp(CResource* r) {
  auto* op = new COperation();
  op->SetResource(0, r);
  return op;
}

CStatus Fail(DWORD code) { return CErrorGenMessage(__FILE__, __LINE__, code); }

// The parent waits for two sub-operations that both lead to state 1. It must be entered once after
// both have ended, not once for each, so the log reads 0, 1.
TEST(Scheduler, StatesAreReEnteredAfterSubOperationsAndCompleteEndsTheOperation) {
  CScheduler sched(2);
  ScriptedResource child, parent;
  child.states = {[](COperation& op) {
    op.Complete(CStatus());
    return CStatus();
  }};
  parent.states = {
      [&](COperation& op) {
        COperationStatus a = sched.Process(NewOp(&child));
        COperationStatus b = sched.Process(NewOp(&child));
        op.NextState(a, 1);
        op.NextState(b, 1);
        return CStatus();
      },
      [](COperation& op) {
        // The state returns success, yet the operation ends with 0xC0001111: once Complete is
        // called, its argument is the result.
        op.Complete(Fail(0xC0001111));
        return CStatus();
      }};
  COperationStatus st = sched.Process(NewOp(&parent));
  CStatus r = st.AwaitCompletion();
  EXPECT_EQ(r.GetErrorCode(), 0xC0001111u);
  EXPECT_EQ(parent.entered, (std::vector<DWORD>{0, 1}));
  r.Discard();
}

// A refused hand-over answers at once: the refusal is built without the operation lock held.
TEST(Scheduler, AnOperationHandedOverAfterShutdownIsRefused) {
  CScheduler sched(1);
  sched.Shutdown();
  ScriptedResource r;
  CStatus refused = sched.Process(NewOp(&r)).AwaitCompletion();
  EXPECT_EQ(refused.GetErrorCode(), kvcode::WrongState);
  // The empty log shows that the refused operation never reached its resource.
  EXPECT_TRUE(r.entered.empty());
  refused.Discard();
}

TEST(Scheduler, ReturnedFailureEndsAndParkedOperationWaitsForCompleteFromAnotherThread) {
  CScheduler sched(2);
  ScriptedResource failing;
  // A failure returned from a state ends the operation by itself, with no call to Complete.
  failing.states = {[](COperation&) { return Fail(0xC00007D7); }};
  CStatus r = sched.Process(NewOp(&failing)).AwaitCompletion();
  EXPECT_EQ(r.GetErrorCode(), 0xC00007D7u);
  r.Discard();

  // A drive operation parks (success, no next state, no completion) and a storage thread
  // completes it later.
  ScriptedResource parking;
  std::atomic<COperation*> parked{nullptr};
  parking.states = {[&](COperation& op) {
    parked = &op;
    return CStatus();
  }};
  COperationStatus st = sched.Process(NewOp(&parking));
  CStatus dummy;
  // The timed overload answers false when the time runs out first. That holds here whether the
  // worker has already parked the operation or not yet picked it up.
  EXPECT_FALSE(st.AwaitCompletion(50, dummy));
  while (!parked.load()) std::this_thread::yield();
  // A parked operation does not count as work, so the scheduler becomes idle while it is still
  // open. Once that is so, the state call has returned and the completion really meets a parked
  // operation.
  ASSERT_TRUE(sched.WaitIdle(5000));
  std::thread storage([&] { parked.load()->Complete(CStatus()); });
  storage.join();
  EXPECT_TRUE(st.AwaitCompletion().Succeeded());
  // Completing from outside ends the operation directly, without another run of its state.
  EXPECT_EQ(parking.entered.size(), 1u);
}

TEST(Scheduler, RescheduleRunsTheParkedStateAgainAndIsNotLostWhileItRuns) {
  CScheduler sched(2);
  ScriptedResource r;
  std::atomic<int> runs{0};
  r.states = {[&](COperation& op) {
    // Run 1 reschedules itself and returns, run 2 does nothing and parks, and run 3 completes. If
    // the request made during run 1 were dropped, run 2 would never come and the loop below would
    // not end.
    const int n = ++runs;
    if (n == 1) op.Reschedule();  // arrives while the state call is still running
    if (n == 3) op.Complete(CStatus());
    return CStatus();
  }};
  COperationStatus st = sched.Process(NewOp(&r));
  // Second run parks; a reschedule from outside makes the third.
  ASSERT_TRUE(sched.WaitIdle(5000));
  while (runs.load() < 2) std::this_thread::yield();
  // The counter reaches 2 at the start of the second run, so this wait lets that run return. Only
  // then does the count of 2 prove that one request causes exactly one more run.
  ASSERT_TRUE(sched.WaitIdle(5000));
  EXPECT_EQ(runs.load(), 2);
  st.GetOperation()->Reschedule();
  EXPECT_TRUE(st.AwaitCompletion().Succeeded());
  EXPECT_EQ(runs.load(), 3);
}

TEST(Scheduler, FailedSubOperationGoesToTheErrorHandler) {
  struct Case {
    bool takeOver;
    std::vector<DWORD> entered;
    DWORD result;
  } cases[] = {{true, {0, 1}, 0}, {false, {0}, 0xC0002222}};
  for (const Case& c : cases) {
    CScheduler sched(2);
    ScriptedResource child, parent;
    child.states = {[](COperation&) { return Fail(0xC0002222); }};
    CStatus seen;
    // The handler runs on a worker and writes to a local of the test; it is read only after the
    // parent has ended.
    parent.onError = [&](COperation&, const CStatus& s) {
      seen = s;
      return c.takeOver;
    };
    parent.states = {[&](COperation& op) { return op.NextState(sched.Process(NewOp(&child)), 1); },
                     [](COperation& op) {
                       op.Complete(CStatus());
                       return CStatus();
                     }};
    CStatus r = sched.Process(NewOp(&parent)).AwaitCompletion();
    EXPECT_EQ(r.GetErrorCode(), c.result);
    EXPECT_EQ(parent.errorCalls.load(), 1);
    EXPECT_EQ(seen.GetErrorCode(), 0xC0002222u);
    EXPECT_EQ(parent.entered, c.entered);
    r.Discard();
    seen.Discard();
  }
}

TEST(Scheduler, FailureReturnedWithNextStateEndsAfterTheSubOperationWithoutReEntry) {
  CScheduler sched(2);
  ScriptedResource child, parent;
  std::atomic<bool> childDone{false};
  child.states = {[&](COperation& op) {
    // The delay makes it likely that the child is still running when the parent returns its
    // failure. An operation that ended at once would then be seen with childDone still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    childDone = true;
    op.Complete(CStatus());
    return CStatus();
  }};
  parent.states = {[&](COperation& op) {
    // The wait is registered before the failure is returned, so both apply: the parent ends with
    // 0xC0003333, but only after the child, and state 1 is never entered.
    op.NextState(sched.Process(NewOp(&child)), 1);
    return Fail(0xC0003333);
  }};
  CStatus r = sched.Process(NewOp(&parent)).AwaitCompletion();
  EXPECT_EQ(r.GetErrorCode(), 0xC0003333u);
  EXPECT_TRUE(childDone.load());
  EXPECT_EQ(parent.entered, (std::vector<DWORD>{0}));
  r.Discard();
}

TEST(Scheduler, AStateThatBlocksOnASubOperationDoesNotStarveTheWorkers) {
  CScheduler sched(1);  // one worker to begin with
  ScriptedResource child, parent;
  child.states = {[](COperation& op) {
    op.Complete(CStatus());
    return CStatus();
  }};
  parent.states = {[&](COperation& op) {
    // The only worker blocks here while the child still needs one to run on. The scheduler has to
    // add a worker for the wait, which is why at least two are counted at the end.
    CStatus s = sched.Process(NewOp(&child)).AwaitCompletion();
    op.Complete(s);
    return CStatus();
  }};
  CStatus r;
  // The bounded wait reports a stuck pair of operations as false, where an unbounded one would
  // hang the test at this point.
  ASSERT_TRUE(sched.Process(NewOp(&parent)).AwaitCompletion(10000, r));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_GE(sched.GetWorkerCount(), 2u);
}

TEST(Scheduler, DeallocationLocksAreReleasedWhenTheOperationEndsAndResultCanBeSentEarly) {
  CScheduler sched(2);
  ScriptedResource medium, r;
  CEvent release(FALSE, TRUE);
  r.states = {[&](COperation& op) {
    // The lock is taken in the name of the operation, so it outlasts the state call. No state
    // gives it back; ending the operation does.
    medium.DeallocationLock(op);
    return CStatus();  // parks holding the lock
  }};
  COperationStatus st = sched.Process(NewOp(&r));
  ASSERT_TRUE(sched.WaitIdle(5000));
  EXPECT_EQ(medium.GetDeallocationLockCount(), 1);
  EXPECT_TRUE(medium.IsBusy());
  // A result can go to the waiting caller before the operation ends. AwaitCompletion then returns
  // 0xC0004444 although IsComplete is still false, and the lock is checked as released only after
  // the real completion.
  st.SendResultToCaller(Fail(0xC0004444), true, 0, nullptr);
  CStatus early = st.AwaitCompletion();
  EXPECT_EQ(early.GetErrorCode(), 0xC0004444u);
  early.Discard();
  EXPECT_FALSE(st.IsComplete());
  st.GetOperation()->Complete(CStatus());
  EXPECT_TRUE(st.IsComplete());
  EXPECT_EQ(medium.GetDeallocationLockCount(), 0);
}

// Leaves a mark in its completion callback, and notes what others could see of it then.
class MarkingOperation : public COperation {
 public:
  explicit MarkingOperation(CResource* held) : m_held(held) {}
  void CompletionCallback(const CStatus&) override {
    // The question is asked as an outsider would ask it, through a status object. It must be
    // answered with no, because the operation may not look complete until this callback has
    // returned.
    endedBeforeCallback = COperationStatus(this).IsComplete();
    locksAtCallback = m_held->GetDeallocationLockCount();
    // Widens the window in which a waiter woken too early would look.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    marked = true;
  }
  std::atomic<bool> marked{false};
  std::atomic<bool> endedBeforeCallback{false};
  // No real count is negative, so -1 left in place would show that the callback never ran.
  std::atomic<LONG> locksAtCallback{-1};

 private:
  CResource* m_held;
};

// The required order is: release the locks, run the completion callback, then let waiters see the
// end. Each waiter notes the mark and the lock count when it wakes, and has to find the mark set
// and a count of 0.
TEST(Scheduler, WaitersWakeOnlyAfterTheLocksAreReleasedAndTheCompletionCallbackRan) {
  CScheduler sched(2);
  ScriptedResource medium, drive, parent;
  drive.states = {[&](COperation& op) {
    medium.DeallocationLock(op);
    return CStatus();  // parks holding the lock until a storage thread completes it
  }};
  auto* marking = new MarkingOperation(&medium);
  marking->SetResource(0, &drive);
  COperationStatus st = sched.Process(marking);

  // One waiter re-entered by the scheduler, one blocked in AwaitCompletion.
  struct Seen {
    // The start values are the opposite of what is expected, so a waiter that never ran fails the
    // checks as well.
    std::atomic<bool> marked{false};
    std::atomic<LONG> locks{-1};
  } byState, byAwait;
  parent.states = {[&](COperation& op) { return op.NextState(st, 1); },
                   [&](COperation& op) {
                     byState.marked = marking->marked.load();
                     byState.locks = medium.GetDeallocationLockCount();
                     op.Complete(CStatus());
                     return CStatus();
                   }};
  COperationStatus parentStatus = sched.Process(NewOp(&parent));
  std::thread awaiting([&] {
    EXPECT_TRUE(st.AwaitCompletion().Succeeded());
    byAwait.marked = marking->marked.load();
    byAwait.locks = medium.GetDeallocationLockCount();
  });
  ASSERT_TRUE(sched.WaitIdle(5000));
  // The lock must be held at this point, or the zero counts noted later would prove nothing about
  // its release.
  ASSERT_EQ(medium.GetDeallocationLockCount(), 1);

  std::thread storage([&] { st.GetOperation()->Complete(CStatus()); });
  storage.join();
  EXPECT_TRUE(parentStatus.AwaitCompletion().Succeeded());
  awaiting.join();

  EXPECT_FALSE(marking->endedBeforeCallback.load());
  EXPECT_EQ(marking->locksAtCallback.load(), 0);
  EXPECT_TRUE(byState.marked.load());
  EXPECT_EQ(byState.locks.load(), 0);
  EXPECT_TRUE(byAwait.marked.load());
  EXPECT_EQ(byAwait.locks.load(), 0);
}

TEST(Scheduler, CompletionsFromManyThreadsEndEveryOperationOnce) {
  CScheduler sched(2);
  ScriptedResource r;
  std::mutex m;
  std::vector<COperation*> parked;
  r.states = {[&](COperation& op) {
    // Two or more workers run this state at once, and all of them append to the same vector.
    std::lock_guard<std::mutex> l(m);
    parked.push_back(&op);
    return CStatus();
  }};
  std::vector<COperationStatus> all;
  for (int i = 0; i < 200; ++i) all.push_back(sched.Process(NewOp(&r)));
  ASSERT_TRUE(sched.WaitIdle(10000));
  // No state runs once the scheduler is idle, so the vector can be read without the mutex from
  // here on.
  ASSERT_EQ(parked.size(), 200u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The four threads make 800 calls for 200 operations. Whichever call comes first ends an
      // operation and the other three must change nothing, or the count of active operations would
      // not come out as exactly 0.
      for (COperation* op : parked) op->Complete(CStatus());  // each op completed four times
    });
  for (auto& t : threads) t.join();
  for (auto& s : all) EXPECT_TRUE(s.AwaitCompletion().Succeeded());
  EXPECT_EQ(sched.CountActive(), 0u);
}

// A file system of the test with the base dispatch, recording the slot each kind reached.
class DispatchFs : public CArchiveFileSystem {
 public:
  explicit DispatchFs(CSystem* s) : CArchiveFileSystem(s, CTraceSource(CString(u"TestFs"))) {}
  CString GetRegisteredTypeName() override { return CString(u"TestFs"); }
  CMediumType GetMediumType() override { return CMediumType(CString(u"Test"), 17); }
  ULONGLONG GetMaxFragmentSize() override { return 0; }
  DWORD GetMaxObjectCount(CVolume*) override { return 0; }
  bool SetSecuritySupported() override { return false; }
  bool CreateDirectorySupported() override { return false; }
  DWORD CheckValidName(const CFileName&, bool) override { return 0; }
  CStatus GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG, BYTE*) override { return {}; }
  CStatus GetFileSystemInfo(CStatus&, CVolume*, BYTE*) override { return {}; }
  // Three slots are replaced so that arriving there can be seen. A kind whose slot is not
  // replaced, such as 4, falls through to the base class and its NotSupported.
  CStatus Format(CArchiveFileSystemOperation& op) override { return Done(op, u"Format"); }
  CStatus Sync(CArchiveFileSystemOperation& op) override { return Done(op, u"Sync"); }
  CStatus FragmentPropertyOp(CArchiveFileSystemOperation& op) override { return Done(op, u"FragmentPropertyOp"); }
  CString reached;

 private:
  CStatus Done(CArchiveFileSystemOperation& op, const char16_t* slot) {
    // The name is stored before Complete, because the waiting test may read it as soon as the
    // operation ends.
    reached = slot;
    op.Complete(CStatus());
    return {};
  }
};

TEST(FileSystem, BaseThreadProcDispatchesKindsToTheirSlots) {
  KvTestSystem t;
  DispatchFs fs(&t.System());
  CVolume* v = t.MakeVolume(CString(u"V"), 1, 0, KvTestRecord::Traits(), false);
  struct Case {
    DWORD kind;
    const char16_t* slot;
    DWORD code;
  } cases[] = {{3, u"Format", 0}, {20, u"Sync", 0}, {22, u"FragmentPropertyOp", 0},
               {4, u"", kvcode::NotSupported}, {0, u"", kvcode::WrongState}, {23, u"", kvcode::WrongState}};
  for (const Case& c : cases) {
    // Emptied for each case, since the refused kinds expect no slot and would otherwise see the
    // one reached before.
    fs.reached.Empty();
    CArchiveFileSystemOperation* op = fs.NewOperation(CPriority(), CResourceAffinity::None(), v,
                                                      refcnt_ptr<CCachedRequestOperation>());
    ASSERT_NE(op, nullptr);
    // The file system sits in slot 0 and so is the resource that runs the operation; the volume it
    // works on comes second.
    EXPECT_EQ(op->GetResource(0), &fs);
    EXPECT_EQ(op->GetResource(1), v);
    op->SetKind(c.kind);
    CStatus r = t.System().GetScheduler().Process(op).AwaitCompletion();
    EXPECT_EQ(r.GetErrorCode(), c.code) << c.kind;
    EXPECT_EQ(fs.reached, CString(c.slot));
    if (c.code == kvcode::WrongState) {
      // The refused kind travels in the message as its first insert, for instance 23 as decimal
      // text.
      EXPECT_EQ(r.GetFirstInsert(), kv::Format(u"%d", c.kind));
    }
    r.Discard();
  }
}

TEST(FileSystem, SaveAndLoadKeepTheVolumeIdAndSyncStateLivesUnderTheBaseLock) {
  KvTestSystem t;
  DispatchFs fs(&t.System());
  // The 3 and the 7 become the volume set and volume parts of the id, as the text
  // 1234ABCD-00000003-00000007 shows below.
  CVolume* v = t.MakeVolume(CString(u"V"), 3, 7, KvTestRecord::Traits(), false);
  fs.SetVolume(v);
  CPersistanceEngine::CNode node;
  ASSERT_TRUE(fs.Save(&t.System(), node).Succeeded());
  DispatchFs other(&t.System());
  CPersistanceEngine::CNode loaded;
  // The node goes through its document text instead of being handed over directly, so the id has
  // to survive being written and parsed too.
  ASSERT_TRUE(loaded.LoadDocument(node.SaveDocument()).Succeeded());
  ASSERT_TRUE(other.Load(&t.System(), loaded).Succeeded());
  EXPECT_EQ(other.GetVolumeID(), v->GetID());
  EXPECT_EQ(other.GetVolumeID().ToString(), CString(u"1234ABCD-00000003-00000007"));
  fs.SetSyncState(CArchiveFileSystem::SyncRunning);
  EXPECT_EQ(fs.GetSyncState(), 3u);
  EXPECT_EQ(fs.GetTransferBufferSize(4), 2048u * 512);
  // The result is an error code, with 0 for a medium that can be used. This medium shares the type
  // name Test with the file system but has 3 where the file system has 17, so an equal name alone
  // is not enough.
  EXPECT_EQ(fs.IncompatibleMedium(t.MakeMedium(CString(u"m"), CString(u"Test"), 3)), kvcode::IncompatibleMedium);
  EXPECT_EQ(fs.IncompatibleMedium(t.MakeMedium(CString(u"n"))), 0u);
}

}  // namespace
