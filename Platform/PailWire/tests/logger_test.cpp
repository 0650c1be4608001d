// The log hook replaced while other threads log: a call always gets the context given with its
// own function, and replacing the hook waits until calls of the old one have returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "PailWire/PailWire.h"

namespace {

struct HookState {
  std::atomic<int> running{0};
  std::atomic<int> calls{0};
  std::atomic<bool> slow{false};
};
HookState g_a, g_b;
std::atomic<int> g_mismatches{0};

void Hook(HookState& self, void* context) {
  if (context != &self) ++g_mismatches;
  ++self.running;
  ++self.calls;
  if (self.slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  --self.running;
}
void HookA(void* context, const char*) { Hook(g_a, context); }
void HookB(void* context, const char*) { Hook(g_b, context); }

void ClearsItself(void* context, const char*) {
  ++static_cast<HookState*>(context)->calls;
  CAWSLogger::SetLogFunction(nullptr, nullptr);
}

}  // namespace

TEST(LogHook, ConcurrentReplacementKeepsFunctionAndContextTogether) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i)
    loggers.emplace_back([&] {
      while (!stop) CAWSLogger::Log("line");
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) {
    CAWSLogger::SetLogFunction(HookA, &g_a);
    CAWSLogger::SetLogFunction(HookB, &g_b);
    CAWSLogger::SetLogFunction(nullptr, nullptr);
  }
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(g_mismatches.load(), 0);
  EXPECT_GT(g_a.calls.load() + g_b.calls.load(), 0);
}

TEST(LogHook, ClearingWaitsForCallsInProgress) {
  g_a.slow = true;
  g_a.calls = 0;
  CAWSLogger::SetLogFunction(HookA, &g_a);
  std::thread logger([] { CAWSLogger::Log("slow line"); });
  while (g_a.calls.load() == 0) std::this_thread::yield();
  CAWSLogger::SetLogFunction(nullptr, nullptr);
  // The call that had started has returned, and none starts after.
  EXPECT_EQ(g_a.running.load(), 0);
  CAWSLogger::Log("after");
  EXPECT_EQ(g_a.calls.load(), 1);
  logger.join();
  g_a.slow = false;

  // A hook that clears itself does not wait for its own call.
  HookState self;
  CAWSLogger::SetLogFunction(ClearsItself, &self);
  CAWSLogger::Log("once");
  CAWSLogger::Log("not any more");
  EXPECT_EQ(self.calls.load(), 1);
}
