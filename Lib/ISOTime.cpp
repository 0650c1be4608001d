#include "Lib/ISOTime.h"

#include <cmath>
#include <string_view>

#include "Win/LastError.h"
#include "Win/Time.h"

namespace svc {
namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// One unsigned 16-bit number as the scanner of the text's pattern reads it: white space, an
// optional sign, decimal digits. A number past 16 bits is refused rather than cut down, so that
// year 67536 never reads as 2000.
bool ReadNumber(std::u16string_view s, std::size_t* pos, WORD* value) {
  std::size_t i = *pos;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  const std::size_t first = i;
  unsigned long v = 0;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    v = v * 10 + (s[i++] - u'0');
    if (v > 0xFFFF) return false;
  }
  if (i == first) return false;
  // A negative number wraps as an unsigned conversion does; the date check refuses it.
  *value = WORD(negative ? (0x10000 - v) & 0xFFFF : v);
  *pos = i;
  return true;
}

bool Expect(std::u16string_view s, std::size_t* pos, char16_t c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

}  // namespace

CStatus ISOStringToFileTime(const CString& text, bool dateOnly, ULONGLONG* result) {
  const std::u16string_view s = text.View();
  WORD n[6] = {};
  static constexpr char16_t kSeparators[5] = {u'-', u'-', u'T', u':', u':'};
  std::size_t pos = 0;
  int read = 0;
  while (read < 6 && ReadNumber(s, &pos, &n[read])) {
    ++read;
    if (read < 6 && !Expect(s, &pos, kSeparators[read - 1])) break;
  }
  if (read < 6) {
    *result = 0;
    // The text itself is at fault: say so, whatever the thread's last error happens to be.
    return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
  }

  ULONGLONG nanoseconds = 0;
  if (dateOnly) {
    n[3] = n[4] = n[5] = 0;
  } else if (Expect(s, &pos, u'.')) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    std::size_t end = pos;
    while (end < s.size() && end - pos < 15 && !IsSpace(s[end])) ++end;
    const std::u16string_view field = s.substr(pos, end - pos);
    ULONGLONG place = 100000000;
    for (std::size_t i = 0; i < 9; ++i, place /= 10) {
      if (i < field.size() && field[i] >= u'0' && field[i] <= u'9') nanoseconds += (field[i] - u'0') * place;
    }
  }

  SYSTEMTIME st;
  st.wYear = n[0];
  st.wMonth = n[1];
  st.wDay = n[2];
  st.wHour = n[3];
  st.wMinute = n[4];
  st.wSecond = n[5];
  st.wMilliseconds = 0;
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
  *result = FileTimeToU64(ft) + nanoseconds / 100;
  return CStatus();
}

double FileTimeToOleDate(ULONGLONG fileTime) {
  // Whole days and the time of day are split in integers and only then made a double: the count
  // of 100 ns units does not fit a double's mantissa, and dividing it as a double lost up to a
  // few microseconds, so that a time written as a date read back a microsecond short.
  constexpr long long kUnitsPerDay = 864'000'000'000;
  const long long units = static_cast<long long>(fileTime) - 109'205LL * kUnitsPerDay;
  long long days = units / kUnitsPerDay, rest = units % kUnitsPerDay;
  if (rest < 0) rest += kUnitsPerDay, --days;
  const double fraction = double(rest) / double(kUnitsPerDay);
  // Before 1899-12-30 the whole days count backwards and the time of day forwards.
  return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

}  // namespace svc
