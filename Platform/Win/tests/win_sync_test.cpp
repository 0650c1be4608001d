// Events, waits, locks, interlocked calls and the thread-local last error. Threads meet through
// events and kv::WaiterCount, so that a signal is only given once the waiter is known to be
// blocked; the time-outs below are safety nets that a correct build never reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "Win/LastError.h"
#include "Win/Sync.h"

namespace {

constexpr DWORD kSafety = 10000;  // ms

// Polls until pred holds; false only when something is broken and the safety time ran out.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafety);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// A thread that waits on some handles and records the result.
class Waiter {
 public:
  Waiter(std::vector<HANDLE> handles, BOOL waitAll = FALSE)
      : m_thread([this, handles, waitAll] {
          result = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), waitAll, kSafety);
          done = true;
        }) {}
  ~Waiter() {
    if (m_thread.joinable()) m_thread.join();
  }
  DWORD Join() {
    m_thread.join();
    return result;
  }
  std::atomic<DWORD> result{0xDEAD};
  std::atomic<bool> done{false};

 private:
  std::thread m_thread;
};

TEST(WinSyncEvent, ManualResetReleasesBothWaitersAndStaysSet) {
  CEvent ev(FALSE, TRUE);
  Waiter a({ev}), b({ev});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(ev) == 2; }));
  ASSERT_TRUE(ev.SetEvent());
  EXPECT_EQ(a.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(b.Join(), WAIT_OBJECT_0);
  EXPECT_TRUE(IsSet(ev));
  EXPECT_TRUE(IsSet(ev));  // a wait does not reset a manual event
  ev.ResetEvent();
  EXPECT_FALSE(IsSet(ev));
}

TEST(WinSyncEvent, AutoResetReleasesExactlyOneWaiterPerSet) {
  CEvent ev;  // auto-reset, not signalled
  Waiter a({ev}), b({ev});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(ev) == 2; }));
  ASSERT_TRUE(ev.SetEvent());
  ASSERT_TRUE(Eventually([&] { return a.done || b.done; }));
  // The set went to one waiter and was consumed by it: the other still waits, the event is reset.
  EXPECT_EQ(kv::WaiterCount(ev), 1u);
  EXPECT_EQ(int(a.done) + int(b.done), 1);
  ASSERT_TRUE(ev.SetEvent());
  EXPECT_EQ(a.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(b.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(ev));
}

TEST(WinSyncEvent, TwoQuickSetsOfAnAutoResetEventReleaseTwoBlockedWaiters) {
  // Each set is handed over at once, so the second cannot fall on an event still set.
  CEvent ev;
  Waiter a({ev}), b({ev});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(ev) == 2; }));
  ev.SetEvent();
  ev.SetEvent();
  EXPECT_EQ(a.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(b.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(ev));
}

TEST(WinSyncEvent, SetBeforeTheWaitIsNotLost) {
  HANDLE autoEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manualEv = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // created signalled
  ASSERT_NE(autoEv, nullptr);
  ASSERT_TRUE(SetEvent(autoEv));
  Waiter late({autoEv});
  EXPECT_EQ(late.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(autoEv));  // consumed by that wait
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(autoEv));
  EXPECT_TRUE(CloseHandle(manualEv));
}

TEST(WinSyncEvent, PulseReleasesOnlyTheCurrentWaitersAndLeavesTheEventReset) {
  CEvent manual(FALSE, TRUE);
  EXPECT_TRUE(manual.PulseEvent());  // nobody waits: nothing happens
  EXPECT_FALSE(IsSet(manual));
  Waiter a({manual}), b({manual});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(manual) == 2; }));
  manual.PulseEvent();
  EXPECT_EQ(a.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(b.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(manual));

  CEvent autoEv;
  Waiter c({autoEv}), d({autoEv});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(autoEv) == 2; }));
  autoEv.PulseEvent();
  ASSERT_TRUE(Eventually([&] { return c.done || d.done; }));
  EXPECT_EQ(kv::WaiterCount(autoEv), 1u);
  autoEv.SetEvent();  // lets the other one go
}

TEST(WinSyncWait, LowestSignalledIndexWinsAndOnlyThatObjectIsTaken) {
  HANDLE h[3];
  for (auto& e : h) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(h[2]);
  SetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(IsSet(h[1]));
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 20), WAIT_TIMEOUT);
  for (auto& e : h) CloseHandle(e);
}

TEST(WinSyncWait, WaiterOnTwoEventsIsWokenByTheSecondAndLeavesTheFirstAlone) {
  CEvent first, second;
  Waiter w({first, second});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(second) == 1; }));
  second.SetEvent();
  EXPECT_EQ(w.Join(), WAIT_OBJECT_0 + 1);
  // The finished wait is gone from the first event too: a later set stays for the next waiter.
  EXPECT_EQ(kv::WaiterCount(first), 0u);
  first.SetEvent();
  EXPECT_TRUE(IsSet(first));
}

TEST(WinSyncWait, WaitAllTakesEveryObjectAtOnceOrNone) {
  CEvent a, b;
  Waiter w({a, b}, TRUE);
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(b) == 1; }));
  a.SetEvent();
  EXPECT_EQ(kv::WaiterCount(a), 1u);  // still waiting, a left as it is
  EXPECT_FALSE(w.done);
  b.SetEvent();
  EXPECT_EQ(w.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(a));
  EXPECT_FALSE(IsSet(b));

  a.SetEvent();  // with waitAll and one object missing, a zero wait takes nothing
  HANDLE both[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(IsSet(a));
}

TEST(WinSyncWait, BadArgumentsFailWithTheLastErrorSet) {
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE twice[2] = {h, h};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, 0), WAIT_FAILED);

  EXPECT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(WinSyncWait, ClosingAHandleWhileAThreadWaitsOnItKeepsTheObjectAlive) {
  HANDLE doomed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CEvent wake;
  Waiter w({doomed, wake});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(wake) == 1; }));
  EXPECT_TRUE(CloseHandle(doomed));
  wake.SetEvent();
  EXPECT_EQ(w.Join(), WAIT_OBJECT_0 + 1);
}

TEST(WinSyncLock, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  CCriticalSection cs;
  ASSERT_TRUE(cs.Lock());
  ASSERT_TRUE(cs.Lock());  // the owner enters again
  cs.Unlock();
  std::atomic<int> tryResult{-1};
  std::thread([&] { tryResult = cs.Lock(0); }).join();
  EXPECT_EQ(tryResult, FALSE);  // still held once
  cs.Unlock();
  std::thread([&] {
    tryResult = cs.Lock(0);
    if (tryResult) cs.Unlock();
  }).join();
  EXPECT_EQ(tryResult, TRUE);
}

TEST(WinSyncLock, CriticalSectionSerialisesIncrements) {
  CCriticalSection cs;
  long counter = 0;  // deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CSingleLock lock(&cs, TRUE);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(WinSyncLock, SingleLockReleasesAtScopeEndAndBalancesARepeatedLock) {
  CCriticalSection cs;
  auto otherThreadCanTake = [&] {
    BOOL got = FALSE;
    std::thread([&] {
      got = cs.Lock(0);
      if (got) cs.Unlock();
    }).join();
    return got == TRUE;
  };
  {
    CSingleLock lock(&cs);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Lock());  // already held: nothing more is taken
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_FALSE(otherThreadCanTake());
  }
  EXPECT_TRUE(otherThreadCanTake());
  {
    CSingleLock lock(&cs, TRUE);
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(otherThreadCanTake());
  }
}

TEST(WinSyncLock, SingleLockOnAnEventWaitsForIt) {
  CEvent ev;
  CSingleLock lock(&ev);
  EXPECT_FALSE(lock.Lock(0));
  ev.SetEvent();
  EXPECT_TRUE(lock.Lock(0));
  EXPECT_FALSE(IsSet(ev));  // the lock consumed the auto-reset event
}

TEST(WinSyncLock, MutexBelongsToOneThreadAndCountsItsTakes) {
  CMutex mutex(TRUE);
  EXPECT_TRUE(mutex.Lock(0));  // second take by the owner
  std::atomic<DWORD> other{0};
  std::atomic<BOOL> released{TRUE};
  std::thread([&] {
    other = WaitForSingleObject(mutex, 0);
    released = ReleaseMutex(mutex);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(released);
  EXPECT_TRUE(mutex.Unlock());
  Waiter w({mutex});
  ASSERT_TRUE(Eventually([&] { return kv::WaiterCount(mutex) == 1; }));
  EXPECT_TRUE(mutex.Unlock());  // last release hands it to the waiter
  EXPECT_EQ(w.Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(mutex.Unlock());  // the waiter's thread owns it now
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(WinSyncMisc, InterlockedCallsReturnWhatWindowsReturns) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  LONGLONG w = 0x100000000LL;
  EXPECT_EQ(InterlockedIncrement64(&w), 0x100000001LL);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 0, 0x100000001LL), 0x100000001LL);
  EXPECT_EQ(w, 0);

  volatile LONG shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) InterlockedIncrement(&shared);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 200000);
}

TEST(WinSyncMisc, LastErrorAndThreadIdBelongToTheThread) {
  SetLastError(5);
  const DWORD mine = GetCurrentThreadId();
  DWORD seen = 99, theirs = 0;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(7);
    theirs = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  EXPECT_NE(mine, 0u);
}

TEST(WinSyncMisc, TickCountAdvancesWithSleep) {
  const ULONGLONG before = GetTickCount64();
  Sleep(20);
  EXPECT_GE(GetTickCount64() - before, 20u);
}

}  // namespace
