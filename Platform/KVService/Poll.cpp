/*
 * Runs delayed, one-shot calls of CPollable::Poll on a single engine thread. AddPoll files an
 * entry under its due time; Run takes the first due one, gives up the mutex for the call and logs
 * a failure. The queue, the wake flag and the running pointer are shared under the engine's mutex,
 * and one condition variable serves both the engine thread and callers waiting in Remove.
 */
#include "KVService/Poll.h"

#include <chrono>

#include "KVService/EventLog.h"
#include "KVService/System.h"

CPollClock::~CPollClock() = default;

void CPollClock::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_waker = std::move(waker);
}

// Calls a copy outside the clock's lock because the engine's waker takes the engine's mutex, which
// Run holds while it asks the clock for the time.
void CPollClock::Wake() {
  std::function<void()> w;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    w = m_waker;
  }
  if (w) w();
}

ULONGLONG CSteadyPollClock::NowMilliseconds() {
  return ULONGLONG(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
}

CPollable::CPollable(CSystem* system) : m_pEngine(system ? &system->GetPollEngine() : nullptr) {}

CPollable::~CPollable() {
  // A derived destructor should have ended the polls already; this is the last safety net for
  // classes that do not poll at all.
  PreDestruct();
}

CStatus CPollable::Poll(const std::atomic<bool>*) { return {}; }

CStatus CPollable::AddPoll(DWORD delayMilliseconds, const CString& name) {
  if (!m_pEngine) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported, name);
  return m_pEngine->AddPoll(this, delayMilliseconds, name, false);
}

// A derived destructor has to call this while its own Poll and members still exist; calling it
// again is harmless.
void CPollable::PreDestruct() {
  if (m_pEngine) m_pEngine->Remove(this);
}

CPollEngine::CPollEngine(CPollClock* clock) : m_pClock(clock) {
  if (!m_pClock) {
    m_ownClock = std::make_unique<CSteadyPollClock>();
    m_pClock = m_ownClock.get();
  }
  m_pClock->SetWaker([this] {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = true;
    m_cv.notify_all();
  });
  m_thread = std::thread([this] { Run(); });
}

CPollEngine::~CPollEngine() { Shutdown(); }

void CPollEngine::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop.exchange(true)) return;
    m_pending.clear();
    m_cv.notify_all();
  }
  // Joined without the mutex, which Run needs in order to leave its loop. A poll must not call
  // Shutdown, as the thread would join itself.
  if (m_thread.joinable()) m_thread.join();
  m_pClock->SetWaker(nullptr);
}

CStatus CPollEngine::AddPoll(CPollable* pollable, DWORD delayMilliseconds, const CString& name, bool) {
  if (!pollable) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, name);
  const ULONGLONG due = m_pClock->NowMilliseconds() + delayMilliseconds;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported, name);
  m_pending.emplace(due, Entry{pollable, name});
  // The new entry may be due before the one Run is waiting for, so Run has to work out its wait
  // again.
  m_wake = true;
  m_cv.notify_all();
  return {};
}

void CPollEngine::Remove(CPollable* pollable) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (auto it = m_pending.begin(); it != m_pending.end();)
    it = it->second.pollable == pollable ? m_pending.erase(it) : std::next(it);
  // Waiting here would never end, since m_pRunning is cleared only after the poll returns. Other
  // threads do wait, so they must not hold a lock that the running Poll needs.
  if (std::this_thread::get_id() == m_pollThread) return;  // a poll ending its own object
  m_cv.wait(lock, [&] { return m_pRunning != pollable; });
}

std::size_t CPollEngine::CountPending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

std::size_t CPollEngine::CountPending(const CString& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t n = 0;
  for (const auto& [due, e] : m_pending) n += e.name == name;
  return n;
}

void CPollEngine::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_pollThread = std::this_thread::get_id();
  while (!m_stop) {
    const ULONGLONG now = m_pClock->NowMilliseconds();
    auto first = m_pending.begin();
    if (first != m_pending.end() && first->first <= now) {
      // Copied and erased before unlocking, because Poll may add or remove entries, including a
      // new one for its own object.
      Entry e = first->second;
      m_pending.erase(first);
      m_pRunning = e.pollable;
      ++m_pollsRun;
      lock.unlock();
      CStatus s = KvCatchAll(__FILE__, __LINE__, [&] { return e.pollable->Poll(&m_stop); });
      if (s.Failed()) CEventLog::LogStatus(s);
      lock.lock();
      m_pRunning = nullptr;
      m_cv.notify_all();
      continue;
    }
    // Loses no wake-up: queue and clock were read under this same hold of the mutex, and both
    // AddPoll and the waker need it to set the flag.
    m_wake = false;
    if (first == m_pending.end()) {
      m_cv.wait(lock, [&] { return m_stop || m_wake; });
    } else {
      // A manual clock wakes the engine when it moves; the real one by the time passing. Either
      // way the wait is short enough that a steady clock never oversleeps by much.
      const ULONGLONG wait = std::min<ULONGLONG>(first->first - now, 1000);
      m_cv.wait_for(lock, std::chrono::milliseconds(wait), [&] { return m_stop || m_wake; });
    }
  }
}
