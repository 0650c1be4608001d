// Throttle waits over real threads: a waiter must return once the count is below its limit and
// not before, and no completion's wake-up may be lost between two waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "Throttle.h"

namespace {

using namespace std::chrono_literals;
using blobgate::CInFlightCount;
using blobgate::CInFlightStart;
using blobgate::CTransferCounts;

// Long enough for any loaded machine; only a broken wait ever uses it up.
constexpr auto kHang = 20s;

void WaitUntilWaiting(const CInFlightCount& count, LONG waiters) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (count.Waiting() < waiters && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(count.Waiting(), waiters);
}

TEST(Throttle, ReturnsAtOnceBelowTheLimit) {
  struct Case {
    int inFlight;
    std::uint64_t limit;
  };
  // Two listings under a limit of 3; nothing in flight under a limit of 1 with an event that was
  // never set; a large limit taken as 64 bits.
  for (const Case c : {Case{2, 3}, Case{0, 1}, Case{1, 0x100000001ull}}) {
    CTransferCounts counts;
    for (int i = 0; i < c.inFlight; ++i) counts.operations.Raise();
    auto done = std::async(std::launch::async, [&] { counts.ThrottleOperations(c.limit); });
    const bool returned = done.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.inFlight << " in flight, limit " << c.limit;
    while (!returned && counts.operations.Count() > -1) counts.operations.Lower();
  }
}

TEST(Throttle, WaitsForACompletionBelowTheLimit) {
  CTransferCounts counts;
  counts.uploads.Raise();
  counts.uploads.Raise();
  std::atomic<bool> completed{false};
  auto done = std::async(std::launch::async, [&] {
    counts.ThrottleUploads(2);
    return completed.load();
  });
  WaitUntilWaiting(counts.uploads, 1);
  // A completion of another kind of transfer wakes nobody here.
  counts.downloads.Raise();
  counts.downloads.Lower();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  completed = true;
  counts.uploads.Lower();
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(done.get()) << "returned before the completion";
  EXPECT_EQ(counts.uploads.Count(), 1);
}

TEST(Throttle, OneCompletionReleasesEveryWaiterItSatisfies) {
  // Two callers throttle at limit 1 behind one upload. Its completion sets the auto-reset event
  // once; the waiter that takes it must pass it on, or the other sleeps with nothing in flight
  // that could ever wake it.
  CInFlightCount uploads;
  uploads.Raise();
  auto first = std::async(std::launch::async, [&] { uploads.WaitBelow(1); });
  auto second = std::async(std::launch::async, [&] { uploads.WaitBelow(1); });
  WaitUntilWaiting(uploads, 2);
  uploads.Lower();
  const bool both = first.wait_for(kHang) == std::future_status::ready &&
                    second.wait_for(kHang) == std::future_status::ready;
  EXPECT_TRUE(both) << "a waiter was left asleep with nothing in flight";
  if (!both) {  // let the stranded waiter go so the test can end
    uploads.Raise();
    uploads.Lower();
  }
}

TEST(Throttle, AStartThatFailsGivesItsCountBack) {
  CInFlightCount operations;
  auto waiter = [&] {
    return std::async(std::launch::async, [&] { operations.WaitBelow(1); });
  };
  {
    CInFlightStart started(operations);
    started.Started();  // the completion will lower it
  }
  EXPECT_EQ(operations.Count(), 1);

  // A request that throws while it is being built lowers what it raised; the operation started
  // above still keeps the waiter waiting.
  auto second = waiter();
  WaitUntilWaiting(operations, 1);
  try {
    CInFlightStart failing(operations);
    EXPECT_EQ(operations.Count(), 2);
    throw std::runtime_error("request not built");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(operations.Count(), 1);
  operations.Lower();
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(operations.Count(), 0);
}

}  // namespace
