// The process clock of traces and transfer rates: 100-ns units, finer than the system tick.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "Win/WinTypes.h"

// The calls the time source is built on. The system's own are used in production; tests hand in
// their own counter and clock to drive the interpolation path, which a system that offers a
// precise call never takes.
struct CTimeSourceCalls {
  void (*precise)(FILETIME*) = nullptr;     // precise system time, none when the system lacks it
  void (*systemTime)(FILETIME*) = nullptr;  // coarse system time
  std::int64_t (*counter)() = nullptr;      // performance counter
  std::int64_t frequency = 0;               // counts per second of the counter
  bool (*raiseTimer)() = nullptr;           // raise the timer resolution to 1 ms; false when refused
  void (*lowerTimer)() = nullptr;

  static CTimeSourceCalls System();
};

class CPreciseTimeSource {
 public:
  explicit CPreciseTimeSource(const CTimeSourceCalls& calls);
  ~CPreciseTimeSource();
  CPreciseTimeSource(const CPreciseTimeSource&) = delete;
  CPreciseTimeSource& operator=(const CPreciseTimeSource&) = delete;

  // Current system time as a FILETIME count: the precise call, else the system time when the
  // timer resolution could be raised, else the interpolated time.
  std::uint64_t CurrentTime();

  // System time advanced by the performance counter in whole milliseconds since the last call;
  // the part of a millisecond not yet counted is carried into the next call, so the clock does
  // not drift from the counter however often it is read: it is never ahead of the counter and
  // never a whole millisecond behind it, whatever the counter's frequency.
  std::uint64_t InterpolatedTime();

  bool HasPreciseCall() const { return m_calls.precise != nullptr; }
  bool TimerRaised() const { return m_timerRaised; }

  // The process-wide source, made when the library loads.
  static CPreciseTimeSource& Instance();

 private:
  CTimeSourceCalls m_calls;
  bool m_timerRaised = false;
  std::int64_t m_baseCounter = 0;
  std::uint64_t m_baseTime = 0;
  // Counter ticks × 1000 not yet counted as a millisecond: always below the frequency.
  std::uint64_t m_carry = 0;
  std::mutex m_lock;
};

// Time points are signed 100-ns counts from 1970-01-01 00:00 UTC.
class CTraceClock {
 public:
  using time_point = std::int64_t;
  using duration = std::int64_t;

  static constexpr std::uint64_t kUnixEpochAsFileTime = 0x19DB1DED53E8000ull;

  static time_point Now(bool precise = true);
  static time_point Now(CPreciseTimeSource& source, bool precise);
  // Any two time points: their difference needs 65 bits, its millisecond count fits 64.
  static std::int64_t ToMilliseconds(time_point a, time_point b) {
    return std::int64_t((__int128(a) - __int128(b)) / 10000);
  }
  static time_point Zero() { return 0; }
};

// Unix seconds of a FILETIME count. Times at or before 1970 give 0 rather than wrapping round
// to a date far in the future.
inline std::time_t FileTimeToTimeT(std::uint64_t fileTime) {
  if (fileTime <= CTraceClock::kUnixEpochAsFileTime) return 0;
  return std::time_t(fileTime / 10000000ull - 11644473600ull);
}
inline std::time_t FileTimeToTimeT(const FILETIME& ft) { return FileTimeToTimeT(FileTimeToU64(ft)); }
