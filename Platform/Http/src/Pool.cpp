// The library's own threads. Completions and callbacks run here.
#include <chrono>
#include <thread>

#include "Http/Http.h"

namespace http {

namespace {
// Enough for every request of several parallel uploads and listings whose callbacks block.
constexpr std::size_t kMaxThreads = 512;
constexpr auto kIdleTime = std::chrono::seconds(30);
}  // namespace

WorkPool& WorkPool::Instance() {
  // Never destroyed: workers may still be finishing when static destructors run.
  static WorkPool* pool = new WorkPool();
  return *pool;
}

std::size_t WorkPool::Threads() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_threads;
}

void WorkPool::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_tasks.push_back(std::move(task));
    if (m_idle < m_tasks.size() && m_threads < kMaxThreads) {
      ++m_threads;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      std::thread([this] { Run(); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> g(m_lock);
      --m_threads;
    }
  }
  m_cv.notify_one();
}

void WorkPool::Run() {
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    ++m_idle;
    const bool woke = m_cv.wait_for(g, kIdleTime, [this] { return !m_tasks.empty(); });
    --m_idle;
    if (!woke) {
      --m_threads;
      return;
    }
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    g.unlock();
    try {
      task();
    } catch (...) {
      // A task never throws out of the library's code; a caller's callback that does is stopped
      // here rather than ending the process.
    }
    g.lock();
  }
}

}  // namespace http
