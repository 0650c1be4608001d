#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

TEST(TraceClock, MillisecondsOfExtremeTimePoints) {
  // The difference of two time points can exceed 64 bits; its millisecond count cannot, so
  // every pair has an exact answer (truncated towards zero).
  constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    std::int64_t a, b, expected;
  } cases[] = {
      {kMax, kMin, 1844674407370955},   // (2^64 − 1) / 10000
      {kMin, kMax, -1844674407370955},
      {kMax, -1, 922337203685477},      // 2^63 / 10000
      {kMin, 1, -922337203685477},      // −(2^63 + 1) / 10000
      {kMin, kMin, 0},
      {kMax, kMax - 9999, 0},
      {kMin + 10000, kMin, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CTraceClock::ToMilliseconds(c.a, c.b), c.expected) << c.a << " " << c.b;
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

CTimeSourceCalls FakeCalls(std::int64_t frequency = 10000000) {
  CTimeSourceCalls c;
  c.precise = nullptr;
  c.systemTime = [](FILETIME* ft) { *ft = U64ToFileTime(CTraceClock::kUnixEpochAsFileTime + 5000000000ull); };
  c.counter = [] { return g_counter.load(); };
  c.frequency = frequency;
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

// Counters whose frequency is not a multiple of 1000 (the ACPI timer's, the PIT's) and 10 MHz.
// After any sequence of reads the clock has advanced by exactly the whole milliseconds the
// counter has counted since the start: never ahead of it, never a millisecond behind.
TEST(PreciseTimeSource, InterpolationFollowsTheCounterAtAnyFrequency) {
  for (const std::int64_t f : {std::int64_t(3579545), std::int64_t(1193182), std::int64_t(10000000)}) {
    const std::int64_t origin = 777;
    g_counter = origin;
    g_raiseResult = false;
    CPreciseTimeSource source(FakeCalls(f));
    const std::uint64_t start = source.CurrentTime();
    auto countedMs = [&] { return std::uint64_t((unsigned __int128)(g_counter - origin) * 1000u / f); };

    // Steps from one tick to two hours, read after each; a few hundred hours in all.
    std::uint64_t step = 1, last = start;
    for (int i = 0; i < 2000; ++i) {
      step = step * 6364136223846793005ull + 1442695040888963407ull;
      const std::int64_t ticks = i % 3 == 0 ? std::int64_t(step % 97) + 1 : std::int64_t(step % (f * 7200)) + 1;
      g_counter += ticks;
      const std::uint64_t t = source.CurrentTime();
      ASSERT_GE(t, last) << f;
      ASSERT_EQ((t - last) % 10000, 0u) << f;
      ASSERT_EQ((t - start) / 10000, countedMs()) << f << " after " << i + 1 << " reads";
      last = t;
    }
    // One gap of 2^55 ticks: e × 1000 needs more than 64 bits.
    g_counter += std::int64_t(1) << 55;
    EXPECT_EQ((source.CurrentTime() - start) / 10000, countedMs()) << f;
  }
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
