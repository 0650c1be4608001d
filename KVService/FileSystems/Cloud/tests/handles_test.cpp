#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TraceClock.h"
#include "refcnt_ptr.h"

namespace {

struct Tracked {
  explicit Tracked(int* deaths) : deaths(deaths) {}
  virtual ~Tracked() { ++*deaths; }
  int* deaths;
};

struct Derived : Tracked {
  using Tracked::Tracked;
  int extra = 7;
};

TEST(RefcntPtr, LastOfTwoHandlesDeletesTheObject) {
  int deaths = 0;
  auto* first = new refcnt_ptr<Tracked>(new Tracked(&deaths));
  refcnt_ptr<Tracked> second(*first);
  EXPECT_EQ(second.use_count(), 2);
  delete first;
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(second.use_count(), 1);
  second = refcnt_ptr<Tracked>();
  EXPECT_EQ(deaths, 1);
}

TEST(RefcntPtr, UnownedHandleLeavesTheObjectAlone) {
  int deaths = 0;
  Tracked onStack(&deaths);
  {
    auto a = refcnt_ptr<Tracked>::unowned(&onStack);
    refcnt_ptr<Tracked> b = a;
    EXPECT_EQ(b.get(), &onStack);
  }
  EXPECT_EQ(deaths, 0);
}

TEST(RefcntPtr, EmptyHandleSharesACountAndDeletesNothing) {
  refcnt_ptr<Tracked> empty;
  EXPECT_FALSE(empty);
  EXPECT_NE(empty.rep(), nullptr);
  refcnt_ptr<Tracked> copy = empty;
  EXPECT_EQ(empty.use_count(), 2);
}

TEST(RefcntPtr, BaseHandleDeletesTheWholeDerivedObject) {
  int deaths = 0;
  refcnt_ptr<Derived> d(new Derived(&deaths));
  {
    refcnt_ptr<Tracked> base = d;
    EXPECT_EQ(d.use_count(), 2);
    auto back = base.dynamic_as<Derived>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->extra, 7);
  }
  d = refcnt_ptr<Derived>();
  EXPECT_EQ(deaths, 1);
}

TEST(RefcntPtr, ConcurrentCopiesReleaseExactlyOnce) {
  int deaths = 0;
  {
    refcnt_ptr<Tracked> shared(new Tracked(&deaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([shared] {
        for (int i = 0; i < 20000; ++i) {
          refcnt_ptr<Tracked> local = shared;
          (void)local;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.use_count(), 1);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(FileTimeToTimeT, Table) {
  struct Case {
    std::uint64_t fileTime;
    std::time_t expected;
  } cases[] = {
      {0, 0},
      {116444736000000000ull, 0},               // 1970-01-01
      {116444736010000000ull, 1},               // one second later
      {116444735990000000ull, 0},               // before 1970: no wrap
      {1, 0},                                   // 1601
      {133801632000000000ull, 1735689600},      // 2025-01-01
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimeToTimeT(c.fileTime), c.expected) << c.fileTime;
}

TEST(TraceClock, MillisecondsAndZero) {
  EXPECT_EQ(CTraceClock::ToMilliseconds(15000, 0), 1);
  EXPECT_EQ(CTraceClock::ToMilliseconds(0, 15000), -1);
  EXPECT_EQ(CTraceClock::ToMilliseconds(20000, 0), 2);
  EXPECT_EQ(CTraceClock::Zero(), 0);
}

TEST(TraceClock, SystemClockIsUnixBased) {
  const auto now = CTraceClock::Now(true);
  const std::int64_t unixNow = std::time(nullptr);
  EXPECT_NEAR(double(now / 10000000), double(unixNow), 5.0);
  EXPECT_TRUE(CPreciseTimeSource::Instance().HasPreciseCall());
}

// A counter the test advances by hand, at 10 MHz like the system's.
std::atomic<std::int64_t> g_counter{0};
bool g_raiseResult = false;

CTimeSourceCalls FakeCalls() {
  CTimeSourceCalls c;
  c.precise = nullptr;
  c.systemTime = [](FILETIME* ft) { *ft = U64ToFileTime(CTraceClock::kUnixEpochAsFileTime + 5000000000ull); };
  c.counter = [] { return g_counter.load(); };
  c.frequency = 10000000;
  c.raiseTimer = [] { return g_raiseResult; };
  c.lowerTimer = [] {};
  return c;
}

TEST(PreciseTimeSource, InterpolatesInWholeMillisecondsWithoutDrift) {
  g_counter = 1000;
  g_raiseResult = false;
  CPreciseTimeSource source(FakeCalls());
  EXPECT_FALSE(source.TimerRaised());
  const std::uint64_t start = source.CurrentTime();
  EXPECT_EQ(start, CTraceClock::kUnixEpochAsFileTime + 5000000000ull);

  // 0.6 ms steps: each read advances by whole milliseconds only, the remainder is carried.
  std::uint64_t last = start;
  for (int i = 1; i <= 100; ++i) {
    g_counter += 6000;
    const std::uint64_t t = source.CurrentTime();
    EXPECT_GE(t, last);
    EXPECT_EQ((t - last) % 10000, 0u);
    last = t;
  }
  // 100 × 0.6 ms = 60 ms exactly: nothing was lost to rounding.
  EXPECT_EQ(last - start, 60u * 10000u);
  EXPECT_EQ(CTraceClock::Now(source, false), std::int64_t(5000000000 + 600000));
}

TEST(PreciseTimeSource, RaisedTimerUsesTheSystemTime) {
  g_raiseResult = true;
  CPreciseTimeSource source(FakeCalls());
  EXPECT_TRUE(source.TimerRaised());
  g_counter += 123456789;
  EXPECT_EQ(source.CurrentTime(), CTraceClock::kUnixEpochAsFileTime + 5000000000ull);
  g_raiseResult = false;
}

}  // namespace
