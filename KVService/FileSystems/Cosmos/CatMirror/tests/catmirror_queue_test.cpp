// The work queue with a worker type of the test's own: passes that can be held open, counted per
// volume, run on threads that the test's dispatcher starts as the service's dispatch loop would.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CatalogueWorkQueue.h"

namespace catmirror {
namespace {

// A volume as far as the queue reads it: its information block (the identifier first) and busy.
class FakeVolume : public IVolume, public ICommandInterface {
 public:
  explicit FakeVolume(ULONGLONG id) : id(id) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_ICommandInterface) {
      *object = static_cast<ICommandInterface*>(this);
    } else if (iid == IID_IVolume || iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<IVolume*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++references); }
  ULONG Release() override { return ULONG(--references); }  // lives on the test's stack
  HRESULT GetInformation(BYTE* information, DWORD length) override {
    if (length < KV_VOLUME_INFORMATION_SIZE) return E_INVALIDARG;
    std::memset(information, 0, length);
    std::memcpy(information, &id, sizeof id);
    return S_OK;
  }
  HRESULT ExecuteCommand(DWORD, const BYTE*, DWORD, BYTE*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetName(BSTR*) override { return E_NOTIMPL; }
  HRESULT SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT GetIdentifier(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetBusy(VARIANT_BOOL* value) override {
    if (busyFails) return E_FAIL;
    *value = busy ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT SetBusy(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT GetEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT GetProperties(IDispatch**) override { return E_NOTIMPL; }
  HRESULT GetCartridges(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT GetCatalogue(ICatalogue**) override { return E_NOTIMPL; }
  HRESULT GetVolumeSet(IVolumeSet**) override { return E_NOTIMPL; }
  HRESULT GetMedium(IMedium**) override { return E_NOTIMPL; }

  const ULONGLONG id;
  std::atomic<bool> busy{false};
  bool busyFails = false;
  std::atomic<long> references{1};
};

// What every pass of the test's workers did, and a gate that holds passes open.
struct Passes {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  std::map<IVolume*, int> done;     // passes ended, per volume
  std::map<IVolume*, int> running;  // passes running now, per volume
  int runningNow = 0, mostAtOnce = 0, mostOfOneVolume = 0;

  void Run(IVolume* volume) {
    std::unique_lock<std::mutex> l(lock);
    ++runningNow;
    mostAtOnce = std::max(mostAtOnce, runningNow);
    mostOfOneVolume = std::max(mostOfOneVolume, ++running[volume]);
    changed.notify_all();
    changed.wait(l, [&] { return !held; });
    --running[volume];
    --runningNow;
    ++done[volume];
    changed.notify_all();
  }
  template <class P>
  bool WaitFor(P predicate) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::seconds(20), predicate);
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> l(lock);
    held = h;
    changed.notify_all();
  }
};
Passes* g_passes = nullptr;

// Constructed as the queue constructs an uploader.
class FakeWorker {
 public:
  FakeWorker(const svc::CKVServiceInterface&, ISystem*, IVolume* volume, DWORD, DWORD) : m_volume(volume) {}
  svc::CStatus Connect(DWORD, const CString&, const CString&, LONG) { return {}; }
  IVolume* GetVolume() const { return m_volume; }
  svc::CStatus Upload(const KeepRunning&) {
    g_passes->Run(m_volume);
    if (failures > 0) {
      --failures;
      return SVC_OS_ERROR(21);  // the archive service is not ready
    }
    return {};
  }
  std::atomic<int> failures{0};  // how many passes fail before they work again
  bool IsDeferred() const { return m_deferred.load(); }
  void SetDeferred(bool deferred) { m_deferred.store(deferred); }

 private:
  IVolume* m_volume;
  std::atomic<bool> m_deferred{false};
};

using Queue = CCatalogueWorkQueue<FakeWorker>;

// Starts a worker's pass on a thread of its own, as the framework starts a task.
struct Dispatcher {
  explicit Dispatcher(Queue& q) : queue(q) {}
  Queue& queue;
  std::function<std::optional<bool>(IVolume*)> predicate = [](IVolume*) { return true; };
  std::vector<std::thread> threads;
  ~Dispatcher() {
    for (std::thread& t : threads) t.join();
  }
  template <class M>
  svc::CStatus StartThread(const char*, M, std::shared_ptr<FakeWorker> worker) {
    threads.emplace_back([this, worker] { queue.RunWorker(worker, [] { return true; }, predicate); });
    return {};
  }
  svc::CStatus Dispatch(LONG limit) { return queue.Dispatch(*this, "UploadWorker", nullptr, limit); }
};

class WorkQueue : public ::testing::Test {
 protected:
  void SetUp() override { g_passes = &passes; }
  void TearDown() override {
    passes.Hold(false);
    g_passes = nullptr;
  }
  svc::CStatus Register(FakeVolume& volume) {
    return queue.Register(svc::CKVServiceInterface(), nullptr, 1, &volume, volume.id, nullptr, u"sqlite:none", u"k",
                          400, 16, 3);
  }
  // Dispatches until every queued pass has ended (the dispatch loop, woken by the queue event).
  void DrainWith(Dispatcher& dispatcher, LONG limit) {
    for (;;) {
      ASSERT_FALSE(dispatcher.Dispatch(limit).Failed());
      if (queue.PendingCount() == 0 && queue.ActiveCount() == 0) return;
      ASSERT_EQ(WaitForSingleObject(queue.GetEvent(), 20000), WAIT_OBJECT_0);
    }
  }
  int Done(FakeVolume& v) {
    std::lock_guard<std::mutex> l(passes.lock);
    return passes.done[&v];
  }

  Passes passes;
  Queue queue;
};

TEST_F(WorkQueue, AVolumeQueuedWhilePendingRunsOnePassAndOneMoreWhenQueuedWhileRunning) {
  FakeVolume v(7);
  ASSERT_FALSE(Register(v).Failed());  // the registration's pass
  queue.EnqueueVolume(7);
  queue.EnqueueVolume(7);
  EXPECT_EQ(queue.PendingCount(), 1u);
  {
    Dispatcher d(queue);
    DrainWith(d, 1);
  }
  EXPECT_EQ(Done(v), 1);

  // Queued three times while its pass runs: one more pass, after the running one.
  passes.Hold(true);
  Dispatcher d(queue);
  queue.EnqueueVolume(7);
  ASSERT_FALSE(d.Dispatch(-1).Failed());
  ASSERT_TRUE(passes.WaitFor([&] { return passes.runningNow == 1; }));
  for (int i = 0; i < 3; ++i) queue.EnqueueVolume(7);
  ASSERT_FALSE(d.Dispatch(-1).Failed());
  EXPECT_EQ(queue.PendingCount(), 1u) << "a running worker stays pending, not started beside itself";
  passes.Hold(false);
  DrainWith(d, -1);
  EXPECT_EQ(Done(v), 3);
  EXPECT_EQ(passes.mostOfOneVolume, 1);
}

// A pass that fails is run again after a back-off, without any notification, until one works;
// then the queue is quiet again.
TEST_F(WorkQueue, AFailedPassIsRunAgainUntilOneWorks) {
  FakeVolume v(11);
  ASSERT_FALSE(Register(v).Failed());
  queue.Find(11)->failures = 3;
  {
    Dispatcher d(queue);
    DrainWith(d, -1);
  }
  EXPECT_EQ(Done(v), 4) << "three failed passes and the one that worked";
  EXPECT_EQ(queue.PendingCount(), 0u);
  EXPECT_EQ(queue.ActiveCount(), 0u);
}

TEST_F(WorkQueue, AThreadLimitOfTwoRunsTwoOfFivePendingAndEachEndLetsTheNextStart) {
  std::vector<std::unique_ptr<FakeVolume>> volumes;
  for (ULONGLONG id = 1; id <= 5; ++id) {
    volumes.push_back(std::make_unique<FakeVolume>(id));
    ASSERT_FALSE(Register(*volumes.back()).Failed());
  }
  passes.Hold(true);
  Dispatcher d(queue);
  ASSERT_FALSE(d.Dispatch(2).Failed());
  ASSERT_TRUE(passes.WaitFor([&] { return passes.runningNow == 2; }));
  EXPECT_EQ(queue.PendingCount(), 3u);
  ASSERT_FALSE(d.Dispatch(2).Failed());
  EXPECT_EQ(queue.ActiveCount(), 2u) << "no third pass while two run";
  passes.Hold(false);
  DrainWith(d, 2);
  for (auto& v : volumes) EXPECT_EQ(Done(*v), 1);
  EXPECT_EQ(passes.mostAtOnce, 2);
}

TEST_F(WorkQueue, AVolumeThePredicateRefusesAfterAPassIsUnregistered) {
  FakeVolume keep(1), drop(2);
  ASSERT_FALSE(Register(keep).Failed());
  ASSERT_FALSE(Register(drop).Failed());
  {
    Dispatcher d(queue);
    d.predicate = [&](IVolume* volume) { return volume != &drop; };
    DrainWith(d, -1);
  }
  EXPECT_TRUE(queue.IsRegistered(1));
  EXPECT_FALSE(queue.IsRegistered(2));
  queue.EnqueueVolume(2);
  EXPECT_EQ(queue.PendingCount(), 0u) << "an unregistered volume is queued by nothing";
  EXPECT_EQ(drop.references.load(), 1) << "the queue keeps no reference to a volume it forgot";
}

// After a pass, a predicate that cannot tell (the archive service that answers it is away) keeps
// the volume: dropped, it would never be followed again, though nothing about it changed. The
// worker is queued again by the next notification.
TEST_F(WorkQueue, AVolumeWhoseEligibilityCannotBeToldAfterAPassStaysRegistered) {
  FakeVolume v(3);
  ASSERT_FALSE(Register(v).Failed());
  {
    Dispatcher d(queue);
    d.predicate = [](IVolume*) -> std::optional<bool> { return std::nullopt; };
    DrainWith(d, -1);
  }
  EXPECT_TRUE(queue.IsRegistered(3));
  queue.EnqueueVolume(3);
  EXPECT_EQ(queue.PendingCount(), 1u);
  EXPECT_TRUE(catmirror::IsArchiveServiceAway(HRESULT_FROM_WIN32(ERROR_NOT_READY)));
  EXPECT_TRUE(catmirror::IsArchiveServiceAway(HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE)));
  EXPECT_FALSE(catmirror::IsArchiveServiceAway(E_NOINTERFACE));
  EXPECT_FALSE(catmirror::IsArchiveServiceAway(HRESULT(0x80070490u)));
}

// A volume registered again while its worker is still in the map (a notification forgot it from
// the service's table only) must not get a second worker whose pass runs beside the first's.
TEST_F(WorkQueue, RegisteringAKnownVolumeAgainQueuesItsMappedWorkerNotASecondOne) {
  FakeVolume v(9);
  ASSERT_FALSE(Register(v).Failed());
  const std::shared_ptr<FakeWorker> mapped = queue.Find(9);
  passes.Hold(true);
  Dispatcher d(queue);
  ASSERT_FALSE(d.Dispatch(-1).Failed());
  ASSERT_TRUE(passes.WaitFor([&] { return passes.runningNow == 1; }));

  ASSERT_FALSE(Register(v).Failed());
  EXPECT_EQ(queue.Find(9), mapped);
  ASSERT_FALSE(d.Dispatch(-1).Failed());
  EXPECT_EQ(queue.ActiveCount(), 1u);
  EXPECT_EQ(queue.PendingCount(), 1u) << "the mapped worker waits for its own pass to end";
  passes.Hold(false);
  DrainWith(d, -1);
  EXPECT_EQ(passes.mostOfOneVolume, 1);
  EXPECT_EQ(Done(v), 2);
}

TEST_F(WorkQueue, MarkReadyQueuesADeferredUploaderOnceItsVolumeIsNoLongerBusy) {
  struct Case {
    const char* what;
    bool deferred, busy, busyFails;
    bool queued;
  } const cases[] = {
      {"deferred, idle", true, false, false, true},
      {"deferred, busy", true, true, false, false},
      {"deferred, busy unreadable", true, false, true, true},
      {"not deferred", false, false, false, false},
  };
  ULONGLONG id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVolume v(++id);
    ASSERT_FALSE(Register(v).Failed());
    {
      Dispatcher d(queue);
      DrainWith(d, -1);
    }
    queue.Find(id)->SetDeferred(c.deferred);
    v.busy = c.busy;
    v.busyFails = c.busyFails;
    ASSERT_FALSE(queue.MarkReady(&v).Failed());
    EXPECT_EQ(queue.PendingCount(), c.queued ? 1u : 0u);
    EXPECT_EQ(queue.Find(id)->IsDeferred(), c.deferred && !c.queued) << "the flag is cleared when it queues";
    ASSERT_TRUE(queue.Unregister(&v).Succeeded());
    Dispatcher d(queue);
    DrainWith(d, -1);
  }
}

}  // namespace
}  // namespace catmirror
