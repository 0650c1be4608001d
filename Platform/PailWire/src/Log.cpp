// The log hook. Only request lines reach it (see EndpointCore::ResourceText).
//
// The function and its context are one value, replaced as a whole, so that a call never pairs
// one hook's function with another's context. Replacing the hook waits until the calls of the old
// one have returned: once SetLogFunction(nullptr, ...) is back, the old hook neither runs nor will
// run, and its context may go.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Internal.h"

namespace {

struct Hook {
  CAWSLogger::LogFunction function;
  void* context;
  int calls = 0;  // in progress, guarded by g_lock
};

std::mutex g_lock;
std::condition_variable g_idle;
Hook* g_hook = nullptr;
std::atomic<bool> g_enabled{false};
// The hooks this thread is calling now: a hook that replaces itself must not wait for itself.
thread_local std::vector<const Hook*> t_calling;

}  // namespace

void CAWSLogger::SetLogFunction(LogFunction function, void* context) {
  Hook* next = function ? new Hook{function, context} : nullptr;
  std::unique_lock<std::mutex> g(g_lock);
  Hook* old = g_hook;
  g_hook = next;
  g_enabled.store(next != nullptr);
  if (!old) return;
  const int own = int(std::count(t_calling.begin(), t_calling.end(), old));
  g_idle.wait(g, [&] { return old->calls == own; });
  if (own == 0) {
    delete old;
  } else {
    // Calls of this thread still on the stack finish with the old hook, which goes with the last
    // of them: a retired hook counts them as a negative number.
    old->calls = -old->calls;
  }
}

void CAWSLogger::Log(const char* text) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  Hook* hook;
  {
    std::lock_guard<std::mutex> g(g_lock);
    hook = g_hook;
    if (!hook) return;
    ++hook->calls;
  }
  t_calling.push_back(hook);
  hook->function(hook->context, text);
  t_calling.pop_back();
  std::lock_guard<std::mutex> g(g_lock);
  if (hook->calls > 0) {
    if (--hook->calls == 0) g_idle.notify_all();
  } else if (++hook->calls == 0) {
    delete hook;
  }
}

namespace pailwire {
bool LogEnabled() { return g_enabled.load(std::memory_order_relaxed); }
void LogLine(const std::string& line) { CAWSLogger::Log(line.c_str()); }
}  // namespace pailwire
