// System time as FILETIME and SYSTEMTIME, OLE automation dates, and the performance counter.
//
// A FILETIME counts 100-ns units since 1601-01-01 00:00 UTC. An OLE automation date (DATE) is a
// double counting days since 1899-12-30 00:00, its fraction the time of day. Before that day the
// whole days count backwards while the fraction still runs forwards from midnight, so -1.25 is
// 1899-12-29 06:00 and -1.75 is 1899-12-29 18:00; the value is not a straight number line there.
#pragma once

#include "Win/WinTypes.h"

using DATE = double;

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;  // 1 = January
  WORD wDayOfWeek = 0;  // 0 = Sunday; filled by the conversions, ignored on input
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};
using LPSYSTEMTIME = SYSTEMTIME*;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

KVWIN_API void GetSystemTimeAsFileTime(FILETIME* result);
KVWIN_API void GetSystemTimePreciseAsFileTime(FILETIME* result);
KVWIN_API void GetSystemTime(SYSTEMTIME* result);

// FALSE (ERROR_INVALID_PARAMETER) for a FILETIME at or above 0x8000000000000000, which Windows
// refuses as well.
KVWIN_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// FALSE (ERROR_INVALID_PARAMETER) unless year 1601..30827, month 1..12, the day exists in that
// month, hour < 24, minute < 60, second < 60 and milliseconds < 1000.
KVWIN_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// OLE automation dates resolve to whole seconds. SystemTimeToVariantTime ignores the
// milliseconds; VariantTimeToSystemTime rounds to the nearest second (half a second up) and
// gives milliseconds 0. Both accept the OLE range, years 100 to 9999, and fail (FALSE) outside it.
KVWIN_API INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime);
KVWIN_API INT VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime);

// Steady clock, 10,000,000 ticks per second, so a tick difference is directly a FILETIME span.
KVWIN_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
KVWIN_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

namespace kv {

// The day 1601-01-01 (FILETIME 0) as an OLE date.
constexpr DATE kFileTimeEpochAsDate = -109205.0;

// FILETIME <-> DATE without rounding to seconds: the date keeps what a double can hold (a few
// microseconds today). DateToFileTime rounds to the nearest 100 ns and fails for dates before
// 1601-01-01, after 9999-12-31 and for values that are not numbers.
KVWIN_API DATE FileTimeToDate(const FILETIME& fileTime);
KVWIN_API bool DateToFileTime(DATE date, FILETIME* fileTime);

}  // namespace kv
