#include "TraceClock.h"

#include <chrono>

#include "Win/Time.h"

namespace {

std::int64_t SteadyCounter() {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CTimeSourceCalls CTimeSourceCalls::System() {
  CTimeSourceCalls c;
  // Linux always has a precise wall clock; the coarse and interpolated paths stay for systems
  // (and tests) without one.
  c.precise = [](FILETIME* ft) { GetSystemTimePreciseAsFileTime(ft); };
  c.systemTime = [](FILETIME* ft) { GetSystemTimeAsFileTime(ft); };
  c.counter = &SteadyCounter;
  c.frequency = 10000000;
  c.raiseTimer = [] { return false; };
  c.lowerTimer = [] {};
  return c;
}

CPreciseTimeSource::CPreciseTimeSource(const CTimeSourceCalls& calls) : m_calls(calls) {
  m_baseCounter = m_calls.counter();
  FILETIME ft;
  m_calls.systemTime(&ft);
  m_baseTime = FileTimeToU64(ft);
  if (!m_calls.precise && m_calls.raiseTimer) m_timerRaised = m_calls.raiseTimer();
}

CPreciseTimeSource::~CPreciseTimeSource() {
  if (m_timerRaised && m_calls.lowerTimer) m_calls.lowerTimer();
}

std::uint64_t CPreciseTimeSource::CurrentTime() {
  FILETIME ft;
  if (m_calls.precise) {
    m_calls.precise(&ft);
    return FileTimeToU64(ft);
  }
  if (m_timerRaised) {
    m_calls.systemTime(&ft);
    return FileTimeToU64(ft);
  }
  return InterpolatedTime();
}

std::uint64_t CPreciseTimeSource::InterpolatedTime() {
  std::lock_guard<std::mutex> lock(m_lock);
  const std::int64_t c = m_calls.counter();
  const std::int64_t e = c - m_baseCounter;
  if (m_calls.frequency <= 0 || e <= 0) return m_baseTime;
  // Whole milliseconds are e × 1000 / frequency exactly. Dividing by frequency / 1000 instead
  // runs fast whenever the frequency is not a multiple of 1000 (152 ppm at 3,579,545 Hz), and
  // carrying the rest in whole ticks would lose the fraction of a tick each time. The product
  // takes 128 bits so that a long gap between reads cannot wrap it.
  const unsigned __int128 scaled = (unsigned __int128)std::uint64_t(e) * 1000u + m_carry;
  const auto frequency = std::uint64_t(m_calls.frequency);
  const auto ms = std::uint64_t(scaled / frequency);
  m_carry = std::uint64_t(scaled % frequency);
  m_baseCounter = c;
  m_baseTime += ms * 10000u;
  return m_baseTime;
}

CPreciseTimeSource& CPreciseTimeSource::Instance() {
  static CPreciseTimeSource source(CTimeSourceCalls::System());
  return source;
}

CTraceClock::time_point CTraceClock::Now(CPreciseTimeSource& source, bool precise) {
  const std::uint64_t t = precise ? source.CurrentTime() : source.InterpolatedTime();
  return time_point(t - kUnixEpochAsFileTime);
}

CTraceClock::time_point CTraceClock::Now(bool precise) { return Now(CPreciseTimeSource::Instance(), precise); }
