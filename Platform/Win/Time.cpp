/*
 * Converts between FILETIME ticks, calendar fields and OLE dates by passing through whole days
 * since 1970-01-01, and reads the wall and steady clocks. DaysFromCivil and CivilFromDays do the
 * calendar arithmetic; each public conversion shifts their day count to its own epoch and handles
 * the time of day separately. Calendar input goes through ValidFields before any arithmetic. The
 * two FILETIME/SYSTEMTIME conversions set the last error on failure, while the OLE functions
 * report failure only through their return value.
 */
#include "Win/Time.h"

#include <time.h>

#include <chrono>
#include <cmath>

#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {

constexpr LONGLONG kTicksPerSecond = 10'000'000;
constexpr LONGLONG kTicksPerDay = kTicksPerSecond * 86400;
constexpr LONGLONG kSecondsPerDay = 86400;
// Days from 1601-01-01 to 1970-01-01 and from 1899-12-30 to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134774;
constexpr LONGLONG kDays1899To1970 = 25569;
// Days from 1601-01-01 to 1899-12-30.
constexpr LONGLONG kDays1601To1899 = kDays1601To1970 - kDays1899To1970;
// The OLE range: 0100-01-01 and 9999-12-31 as days since 1899-12-30.
constexpr LONGLONG kFirstOleDay = -657434;
constexpr LONGLONG kLastOleDay = 2958465;

// Proleptic Gregorian calendar <-> days since 1970-01-01, exact for every year used here.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day is the last day of its year. 1970-01-01
  // becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: year -1
  // gives era -1, which keeps yoe within 0..399.
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Months count from March = 0. The -3 wraps in unsigned arithmetic and still gives m - 3. For
  // April, (153 * 1 + 2) / 5 = 31, the days of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + LONGLONG(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras.
void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460 is the leap day ending the
  // fourth year: 1460 / 365 would give 4, but (1460 - 1) / 365 gives 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher.
  y = LONGLONG(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1..12, because it indexes the table.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The month is tested before the day, since DaysInMonth relies on it. The weekday is not looked
// at, and second 60 is refused.
bool ValidFields(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear, bool checkMs) {
  return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
         st.wMinute < 60 && st.wSecond < 60 && (!checkMs || st.wMilliseconds < 1000);
}

// Fills a SYSTEMTIME from days since 1970-01-01 and the milliseconds of that day.
void FillSystemTime(LONGLONG days1970, LONGLONG msOfDay, SYSTEMTIME* st) {
  LONGLONG y;
  unsigned m, d;
  CivilFromDays(days1970, y, m, d);
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  // 1970-01-01 was a Thursday; the modulo is kept non-negative for days before it.
  st->wDayOfWeek = WORD(((days1970 % 7) + 7 + 4) % 7);
  // The milliseconds must lie within 0..86,399,999; callers carry any excess into the day count
  // first.
  st->wHour = WORD(msOfDay / 3'600'000);
  st->wMinute = WORD(msOfDay / 60'000 % 60);
  st->wSecond = WORD(msOfDay / 1000 % 60);
  st->wMilliseconds = WORD(msOfDay % 1000);
}

// Rounds toward minus infinity: -1 / 86400 is 0 in C++, but second -1 belongs to day -1.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) {
  LONGLONG q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Moves Unix time to the 1601 epoch while still in seconds, then scales to ticks; nanoseconds
// below 100 are dropped.
ULONGLONG RealtimeTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ULONGLONG(ts.tv_sec + kDays1601To1970 * kSecondsPerDay) * kTicksPerSecond +
         ULONGLONG(ts.tv_nsec) / 100;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* result) {
  if (result) *result = U64ToFileTime(RealtimeTicks());
}

void GetSystemTimePreciseAsFileTime(FILETIME* result) {
  if (result) *result = U64ToFileTime(RealtimeTicks());
}

void GetSystemTime(SYSTEMTIME* result) {
  if (!result) return;
  FILETIME ft = U64ToFileTime(RealtimeTicks());
  FileTimeToSystemTime(&ft, result);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG ticks = FileTimeToU64(*fileTime);
  // With the top bit clear, the signed casts below cannot turn negative.
  if (ticks >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONGLONG days1601 = LONGLONG(ticks / kTicksPerDay);
  // Ticks below a millisecond are cut off, so converting back may give an earlier FILETIME.
  const LONGLONG msOfDay = LONGLONG(ticks % kTicksPerDay) / 10'000;
  FillSystemTime(days1601 - kDays1601To1970, msOfDay, systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (!systemTime || !fileTime || !ValidFields(*systemTime, 1601, 30827, true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& st = *systemTime;
  // Not negative, because validation starts at 1601. The upper limit of year 30827 keeps the tick
  // total below the bound that FileTimeToSystemTime refuses.
  const LONGLONG days1601 = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  const LONGLONG seconds = days1601 * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 +
                           st.wSecond;
  *fileTime = U64ToFileTime(ULONGLONG(seconds) * kTicksPerSecond +
                            ULONGLONG(st.wMilliseconds) * 10'000);
  return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime) {
  if (!systemTime || !variantTime || !ValidFields(*systemTime, 100, 9999, false)) return FALSE;
  const SYSTEMTIME& st = *systemTime;
  // For days before the OLE epoch the fraction is subtracted below: 1899-12-29 06:00 is day -1
  // with fraction 0.25, giving -1.25.
  const LONGLONG day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1899To1970;
  const double fraction = double(st.wHour * 3600 + st.wMinute * 60 + st.wSecond) /
                          double(kSecondsPerDay);
  *variantTime = day >= 0 ? double(day) + fraction : double(day) - fraction;
  return TRUE;
}

INT VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime) {
  // The limits are exclusive and one day outside the range, because the first day also has a time
  // of day: -657434.75 is still within 0100-01-01.
  if (!systemTime || !std::isfinite(variantTime) ||
      variantTime <= double(kFirstOleDay - 1) || variantTime >= double(kLastOleDay + 1))
    return FALSE;
  // Back to a straight count of days, where rounding and day carries behave.
  double linear = variantTime;
  if (variantTime < 0) {
    const double whole = std::trunc(variantTime);
    // For -1.75, whole is -1 and linear is -0.25. That is -21600 seconds, which FloorDiv splits
    // into day -1 and 64800 seconds, or 18:00.
    linear = whole + (whole - variantTime);
  }
  const LONGLONG seconds = LONGLONG(std::floor(linear * double(kSecondsPerDay) + 0.5));
  const LONGLONG day = FloorDiv(seconds, kSecondsPerDay);
  if (day < kFirstOleDay || day > kLastOleDay) return FALSE;  // rounded past 9999-12-31
  FillSystemTime(day - kDays1899To1970, (seconds - day * kSecondsPerDay) * 1000, systemTime);
  return TRUE;
}

// The steady clock's epoch is unspecified, so only differences between two counts mean anything.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  count->QuadPart = LONGLONG(ns.count() / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

namespace kv {

DATE FileTimeToDate(const FILETIME& fileTime) {
  const ULONGLONG ticks = FileTimeToU64(fileTime);
  // Whole days and the time of day apart, so that the fraction keeps every bit it can.
  const LONGLONG day = LONGLONG(ticks / kTicksPerDay) - kDays1601To1899;
  // The remainder is below 2^53, so it converts to double exactly before the division.
  const double fraction = double(ticks % kTicksPerDay) / double(kTicksPerDay);
  return day >= 0 ? double(day) + fraction : double(day) - fraction;
}

bool DateToFileTime(DATE date, FILETIME* fileTime) {
  if (!fileTime || !std::isfinite(date) || date >= double(kLastOleDay + 1)) return false;
  double whole, fraction;
  if (date >= 0) {
    whole = std::floor(date);
    fraction = date - whole;
  } else {
    whole = std::trunc(date);
    // Measured away from zero, so the fraction is positive on both branches: -1.25 gives whole -1
    // and fraction 0.25.
    fraction = whole - date;
  }
  const LONGLONG days1601 = LONGLONG(whole) + kDays1601To1899;
  if (days1601 < 0) return false;
  // Rounding may produce a full day of ticks; the addition then carries it into the next midnight.
  const LONGLONG ticks =
      days1601 * kTicksPerDay + std::llround(fraction * double(kTicksPerDay));
  *fileTime = U64ToFileTime(ULONGLONG(ticks));
  return true;
}

}  // namespace kv
