// FILETIME, SYSTEMTIME and OLE automation dates against dates whose values are known.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "Win/Time.h"

namespace {

// Compares time conversions with tables of known dates, in both directions where a value has an
// exact counterpart. St builds the expected calendar fields and ExpectSame compares them, while
// FILETIME values pass through U64ToFileTime and FileTimeToU64 so that they can be written as
// plain tick counts. The later tests cover rounding, refused input and the direct helpers between
// FILETIME and DATE, and the last one holds the live clocks against the C library's time.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st;
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Leaves out wDayOfWeek, which St does not set; the FILETIME test checks the weekday on its own.
void ExpectSame(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  EXPECT_EQ(a.wYear, b.wYear);
  EXPECT_EQ(a.wMonth, b.wMonth);
  EXPECT_EQ(a.wDay, b.wDay);
  EXPECT_EQ(a.wHour, b.wHour);
  EXPECT_EQ(a.wMinute, b.wMinute);
  EXPECT_EQ(a.wSecond, b.wSecond);
  EXPECT_EQ(a.wMilliseconds, b.wMilliseconds);
}

// Ticks are units of 100 ns counted from 1601-01-01, and dayOfWeek counts from Sunday as 0, so a
// Monday is 1.
struct FileTimeCase {
  ULONGLONG ticks;
  SYSTEMTIME st;
  WORD dayOfWeek;
};

TEST(WinTime, FileTimeAndSystemTimeAgreeOnKnownDates) {
  const FileTimeCase cases[] = {
      {0, St(1601, 1, 1), 1},                                    // a Monday
      {116444736000000000ull, St(1970, 1, 1), 4},                // Thursday
      {125911584000000000ull, St(2000, 1, 1), 6},                // Saturday
      {133536836967890000ull, St(2024, 2, 29, 12, 34, 56, 789), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    SYSTEMTIME st;
    const FILETIME ft = U64ToFileTime(c.ticks);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    ExpectSame(st, c.st);
    EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
    EXPECT_EQ(FileTimeToU64(back), c.ticks);
  }
  // Sub-millisecond ticks are dropped on the way to SYSTEMTIME.
  SYSTEMTIME st;
  // One millisecond is 10000 ticks, so 9999 extra ticks fall just short of one and must not round
  // up.
  FILETIME ft = U64ToFileTime(116444736000000000ull + 9999);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wMilliseconds, 0);
  // The largest value Windows converts, and the first it refuses.
  ft = U64ToFileTime(0x7FFFFFFFFFFFFFFFull);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  ExpectSame(st, St(30828, 9, 14, 2, 48, 5, 477));
  ft = U64ToFileTime(0x8000000000000000ull);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
}

// Each row breaks one limit. 1900 has no 29 February although it divides by 4, whereas 2000 has
// one and is accepted below. Year 30828 is refused here even though the opposite conversion can
// produce it.
TEST(WinTime, SystemTimeToFileTimeRefusesImpossibleFields) {
  const SYSTEMTIME bad[] = {
      St(2023, 0, 1),  St(2023, 13, 1),     St(2023, 1, 0),         St(2023, 2, 29),
      St(1900, 2, 29), St(2023, 4, 31),     St(2023, 1, 1, 24),     St(2023, 1, 1, 0, 60),
      St(2023, 1, 1, 0, 0, 60),             St(2023, 1, 1, 0, 0, 0, 1000),
      St(1600, 12, 31), St(30828, 1, 1),
  };
  for (const auto& st : bad) {
    SCOPED_TRACE(::testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
                                      << st.wHour << ":" << st.wMinute << ":" << st.wSecond
                                      << "." << st.wMilliseconds);
    FILETIME ft{};
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
  }
  FILETIME ft;
  SYSTEMTIME leap = St(2000, 2, 29, 23, 59, 59, 999);
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
  leap.wDayOfWeek = 6;  // ignored on input
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

// A DATE counts days from 1899-12-30, with the time of day as the fraction.
struct DateCase {
  SYSTEMTIME st;
  DATE date;
};

TEST(WinTime, OleDatesOfKnownDays) {
  const DateCase cases[] = {
      {St(1899, 12, 30), 0.0},
      {St(1900, 1, 1), 2.0},
      {St(1900, 1, 1, 6), 2.25},
      {St(1970, 1, 1), 25569.0},
      {St(2000, 1, 1, 12), 36526.5},
      {St(1899, 12, 29, 18), -1.75},  // whole days back, time of day forward
      {St(1899, 12, 29, 6), -1.25},
      {St(1899, 12, 28), -2.0},
      {St(1800, 1, 1), -36522.0},
      {St(100, 1, 1), -657434.0},
      {St(9999, 12, 31), 2958465.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // Starts far outside the valid dates, so a call that reports success without writing d fails
    // the comparison.
    DATE d = 1e9;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d));
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME st;
    // Before day zero the fraction still counts forward: -1.75 is one day back, 29 December, plus
    // 0.75 of a day, which is 18:00. Hence -1.25, at 06:00, is the earlier time though the larger
    // number.
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
    ExpectSame(st, c.st);
  }
}

TEST(WinTime, OleDatesResolveToTheSecond) {
  const double second = 1.0 / 86400;
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(36526.5 + 0.4 * second, &st));
  ExpectSame(st, St(2000, 1, 1, 12));
  ASSERT_TRUE(VariantTimeToSystemTime(36526.5 + 0.6 * second, &st));
  ExpectSame(st, St(2000, 1, 1, 12, 0, 1));
  ASSERT_TRUE(VariantTimeToSystemTime(36527.0 - 0.4 * second, &st));  // rounds into the next day
  ExpectSame(st, St(2000, 1, 2));
  // Subtracting makes the fraction larger, so 18:00:00.6 rounds up to 18:00:01.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.75 - 0.6 * second, &st));  // later in the day
  ExpectSame(st, St(1899, 12, 29, 18, 0, 1));

  DATE d;
  const SYSTEMTIME withMs = St(2000, 1, 1, 12, 0, 0, 999);
  ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
  EXPECT_EQ(d, 36526.5);  // milliseconds ignored

  // The two finite values lie one day beyond the first and last dates of the table above.
  for (double bad : {-657435.0, 2958466.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(VariantTimeToSystemTime(bad, &st)) << bad;
  const SYSTEMTIME year99 = St(99, 12, 31), month13 = St(2000, 13, 1);
  EXPECT_FALSE(SystemTimeToVariantTime(&year99, &d));
  EXPECT_FALSE(SystemTimeToVariantTime(&month13, &d));
}

TEST(WinTime, FileTimeAndDateHelpers) {
  EXPECT_EQ(kv::FileTimeToDate(U64ToFileTime(0)), kv::kFileTimeEpochAsDate);
  EXPECT_EQ(kv::FileTimeToDate(U64ToFileTime(116444736000000000ull)), 25569.0);
  // 1899-12-29 18:00 and 06:00
  const ULONGLONG dec29 = 94353120000000000ull - 864000000000ull;
  // 648000000000 ticks are 64800 seconds, or 18 hours, and the 216000000000 below are 6 hours.
  EXPECT_EQ(kv::FileTimeToDate(U64ToFileTime(dec29 + 648000000000ull)), -1.75);
  EXPECT_EQ(kv::FileTimeToDate(U64ToFileTime(dec29 + 216000000000ull)), -1.25);

  FILETIME ft;
  ASSERT_TRUE(kv::DateToFileTime(-1.75, &ft));
  EXPECT_EQ(FileTimeToU64(ft), dec29 + 648000000000ull);
  ASSERT_TRUE(kv::DateToFileTime(kv::kFileTimeEpochAsDate, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 0u);
  // A day before 1601 would need a negative tick count, so it is refused.
  EXPECT_FALSE(kv::DateToFileTime(kv::kFileTimeEpochAsDate - 1, &ft));
  EXPECT_FALSE(kv::DateToFileTime(std::nan(""), &ft));

  // Sub-second times survive the round trip to within the few microseconds a double keeps.
  const ULONGLONG t = 133536836967891234ull;
  ASSERT_TRUE(kv::DateToFileTime(kv::FileTimeToDate(U64ToFileTime(t)), &ft));
  // The unsigned difference is cast to signed before the absolute value, so an error in either
  // direction counts. The limit of 100 ticks is 10 microseconds.
  EXPECT_LE(std::llabs(LONGLONG(FileTimeToU64(ft) - t)), 100);
}

TEST(WinTime, ClocksReadTheSystem) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // Ten million ticks make a second, and 11644473600 seconds lie between 1601 and 1970. The two
  // clocks are read one after the other, so a small difference is allowed.
  const LONGLONG unixSeconds = LONGLONG(FileTimeToU64(ft) / 10000000) - 11644473600LL;
  EXPECT_LE(std::llabs(unixSeconds - LONGLONG(std::time(nullptr))), 2);
  GetSystemTimeAsFileTime(&ft);
  EXPECT_LE(std::llabs(LONGLONG(FileTimeToU64(ft) / 10000000) - 11644473600LL -
                       LONGLONG(std::time(nullptr))),
            2);

  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Two reads can fall within the same 100 ns unit, so equal values are accepted.
  EXPECT_GE(b.QuadPart, a.QuadPart);
}

}  // namespace
