#include <gtest/gtest.h>
#include <time.h>

#include "Lib/ISOTime.h"
#include "Win/LastError.h"

namespace {

// The FILETIME of a UTC time, from the C library's own calendar.
ULONGLONG Ft(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return (ULONGLONG(timegm(&t)) + 11644473600ull) * 10000000ull;
}

TEST(ISOStringToFileTime, ReadsTimesAsUtcWithTheFraction) {
  const ULONGLONG base = Ft(2024, 10, 28, 15, 30, 0);
  struct Case {
    const char16_t* text;
    bool dateOnly;
    ULONGLONG expected;
  } cases[] = {
      {u"2024-10-28T15:30:00.1234567Z", false, base + 1234567},
      {u"2024-10-28T15:30:00Z", false, base},
      {u"2024-10-28T15:30:00+02:00", false, base},                 // offsets are not zones
      {u"2024-10-28T15:30:00.5+02:00", false, base + 5002000},      // "5+02:00": 5, 0, 2 keep places
      {u"2024-10-28T15:30:00.123456789987", false, base + 1234567}, // nine places, then 100 ns
      {u"2024-10-28T15:30:00. 25", false, base + 2500000},
      {u" 2024-10-28T15:30:00", false, base},
      {u"2024-10-28T15:30:00.5", true, Ft(2024, 10, 28)},
      {u"2024-10-28T25:99:99.9", true, Ft(2024, 10, 28)},           // the time of day is not read
      {u"1601-01-01T00:00:00", false, 0},
      {u"2024-02-29T23:59:59", false, Ft(2024, 2, 29, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    ULONGLONG result = 1;
    const svc::CStatus s = svc::ISOStringToFileTime(CString(c.text), c.dateOnly, &result);
    EXPECT_TRUE(s.Succeeded()) << CString(c.text);
    EXPECT_EQ(result, c.expected) << CString(c.text);
  }
}

// A text without its six numbers fails with ERROR_INVALID_DATA and a zero result, whatever the
// thread's last error was; an impossible date fails with the conversion's error and leaves the
// result alone.
TEST(ISOStringToFileTime, RefusesIncompleteAndImpossibleTimes) {
  struct Case {
    const char16_t* text;
    DWORD code;
    ULONGLONG result;
  } cases[] = {
      {u"2024-10-28", ERROR_INVALID_DATA, 0},
      {u"2024-10-28T15:30", ERROR_INVALID_DATA, 0},
      {u"2024/10/28T15:30:00", ERROR_INVALID_DATA, 0},
      {u"", ERROR_INVALID_DATA, 0},
      {u"67536-10-28T15:30:00", ERROR_INVALID_DATA, 0},  // past 16 bits: never cut to 2000
      {u"2024-13-01T00:00:00", ERROR_INVALID_PARAMETER, 7},
      {u"2024-10-28T24:00:00", ERROR_INVALID_PARAMETER, 7},
      {u"2023-02-29T00:00:00", ERROR_INVALID_PARAMETER, 7},
      {u"1600-12-31T23:59:59", ERROR_INVALID_PARAMETER, 7},
      {u"2024--1-28T00:00:00", ERROR_INVALID_PARAMETER, 7},
  };
  for (DWORD lastError : {DWORD(0), DWORD(ERROR_ACCESS_DENIED)}) {
    for (const Case& c : cases) {
      ULONGLONG result = 7;
      SetLastError(lastError);
      const svc::CStatus s = svc::ISOStringToFileTime(CString(c.text), false, &result);
      ASSERT_TRUE(s.Failed()) << CString(c.text);
      EXPECT_EQ(s.GetErrorCode(), c.code) << CString(c.text);
      EXPECT_EQ(result, c.result) << CString(c.text);
    }
  }
}

TEST(FileTimeToOleDate, CountsDaysFrom1899WithTheOddNegativeSide) {
  struct Case {
    ULONGLONG fileTime;
    double date;
  } cases[] = {
      {Ft(1899, 12, 30), 0.0},
      {Ft(1899, 12, 30, 6), 0.25},
      {Ft(1899, 12, 29, 18), -1.75},
      {Ft(1899, 12, 29), -1.0},
      {Ft(1899, 12, 28, 12), -2.5},
      {0, -109205.0},
      {Ft(2024, 10, 28, 12), 45593.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(svc::FileTimeToOleDate(c.fileTime), c.date) << c.fileTime;
}

}  // namespace
