/*
 * Maps single UTF-16 code units between cases and builds the wide string class on top of that.
 * Upper and lower case come from two lookup tables, filled on first use from a UTF-8 locale of the
 * C library or, if none will do, from the fixed name fold; ASCII is answered before any table is
 * touched. Case mapping is one unit to one unit, so changing case never changes a string's length.
 * String operations work on m_str, pull out-of-range positions and counts back into range or
 * answer -1, and build their result aside where an argument may point into the same string.
 */
#include "Win/CString.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <ostream>
#include <wctype.h>

#include "Win/Utf.h"

// ---------------------------------------------------------------------------------------------
// Characters

namespace kv {

// The registry keeps names folded by this table in its files: any change would lose their keys.
char16_t FoldNameUnit(char16_t c) noexcept {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
  if (c < 0x100) {
    // 0xE9 becomes 0xC9. 0xF7 is the division sign, which sits among the letters but has no case,
    // and 0xDF stays below the range because its capital is not a single unit here.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;  // the micro sign is the Greek small mu
    return c;
  }
  // In blocks that pair a capital with the small letter after it, the capital's parity tells how
  // to find it: with even capitals 0x101 gives 0x100, with odd ones 0x13A gives 0x139. A capital
  // gives itself in both.
  auto evenCapital = [](char16_t ch) { return char16_t(ch & ~1u); };
  auto oddCapital = [](char16_t ch) { return (ch & 1u) ? ch : char16_t(ch - 1); };
  if (c <= 0x24F) {
    // The gaps matter: 0x130 and 0x131 are the dotted and dotless i, which are not a pair, and
    // 0x138 and 0x149 have no partner in the block. After 0x178 the capitals turn odd, hence the
    // second list.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
        (c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233))
      return evenCapital(c);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x1CD && c <= 0x1DC))
      return oddCapital(c);
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    // 0x3C2 is left out because subtracting 0x20 would give 0x3A2, which is no letter. The
    // accented vowels below have capitals at irregular distances: 0x3AD - 0x25 is 0x388, and 0x3CD
    // - 0x3F is 0x38E.
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return char16_t(c - 0x20);
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return char16_t(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return char16_t(c - 0x3F);
    if (c >= 0x3D8 && c <= 0x3EF) return evenCapital(c);
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return evenCapital(c);
    if (c >= 0x4C1 && c <= 0x4CE) return oddCapital(c);
    // The small form stands at the end of its block, away from its capital, so the parity rule
    // before it cannot reach it.
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  if (c >= 0x561 && c <= 0x586) return char16_t(c - 0x30);  // Armenian
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return evenCapital(c);
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);  // full-width Latin
  // Everything else folds to itself, surrogates included, so characters outside the basic plane
  // keep their case.
  return c;
}

namespace detail {

namespace {

// Simple upper-case mapping of the blocks that the built-in table covers; 0 = no mapping. It is the
// stored name fold plus the Latin Extended-B pairs U+0246..U+024F, which that fold lacks (see
// FoldNameUnit) and the C library's tables have.
char16_t BuiltinUpperOrZero(char16_t c) noexcept {
  // Even units here are the capitals and answer 0, while 0x247 gives 0x246. Zero can mean "no
  // mapping" because no unit folds to U+0000 except itself.
  if (c >= 0x246 && c <= 0x24F) return (c & 1) ? char16_t(c - 1) : 0;
  const char16_t f = FoldNameUnit(c);
  return f != c ? f : 0;
}

// Indexed directly by code unit, so a lookup needs no bounds check. The two arrays take 256 KiB
// together, which is why instances are made on the heap and not on a stack.
struct CaseTables {
  char16_t upper[0x10000];
  char16_t lower[0x10000];
  bool fromLocale = false;
};

// Loads a locale object of its own, so the process's current locale is neither read nor changed.
// On false the tables have not been written and must not be used.
bool FillFromLocale(CaseTables& t) {
  static const char* const kNames[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};
  locale_t loc = static_cast<locale_t>(0);
  for (const char* name : kNames) {
    loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc) break;
  }
  if (!loc) return false;
  // A locale without Unicode tables maps nothing past ASCII.
  if (towupper_l(0xE9, loc) != 0xC9 || towupper_l(0x3B1, loc) != 0x391 ||
      towupper_l(0x430, loc) != 0x410 || towlower_l(0x410, loc) != 0x430) {
    freelocale(loc);
    return false;
  }
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    char16_t up = char16_t(c), lo = char16_t(c);
    // Half of a surrogate pair is not a character; both halves keep the identity mapping so that
    // pairs survive a case change.
    if (c < 0xD800 || c > 0xDFFF) {
      const wint_t u = towupper_l(wint_t(c), loc);
      const wint_t l = towlower_l(wint_t(c), loc);
      // One code unit to one code unit, and never from non-ASCII into ASCII.
      if (u < 0x10000 && !(c >= 0x80 && u < 0x80)) up = char16_t(u);
      // For example the Kelvin sign U+212A has the small letter k (0x6B) in Unicode, but here
      // stays 0x212A. Otherwise non-ASCII text could turn into an ASCII word.
      if (l < 0x10000 && !(c >= 0x80 && l < 0x80)) lo = char16_t(l);
    }
    t.upper[c] = up;
    t.lower[c] = lo;
  }
  freelocale(loc);
  return true;
}

// The identity pass must finish first: the second pass reads lower[u] == u as "no small letter
// recorded yet". Units are visited in ascending order, so without the exclusions 0xB5 would claim
// 0x39C before 0x3BC does, and 0x3C2 would claim 0x3A3 before 0x3C3.
void FillBuiltin(CaseTables& t) {
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    t.upper[c] = char16_t(c);
    t.lower[c] = char16_t(c);
  }
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    const char16_t u = BuiltinUpperOrZero(char16_t(c));
    if (!u) continue;
    t.upper[c] = u;
    // The reverse mapping: the first lower-case form wins, except that the micro sign and the
    // final sigma are never the lower case of anything.
    if (t.lower[u] == u && c != 0xB5 && c != 0x3C2) t.lower[u] = char16_t(c);
  }
}

// A function-local static, so the first caller fills the tables once even when several threads
// arrive together, and they then stay unchanged.
const CaseTables& BuiltinTables() {
  static const std::unique_ptr<CaseTables> tables = [] {
    auto t = std::make_unique<CaseTables>();
    FillBuiltin(*t);
    return t;
  }();
  return *tables;
}

// The outcome of the locale attempt is kept either way: a null pointer records the failure, so the
// locales are tried only once and later calls go straight to the built-in tables.
const CaseTables& Tables() {
  static const std::unique_ptr<CaseTables> locale = [] {
    auto t = std::make_unique<CaseTables>();
    t->fromLocale = FillFromLocale(*t);
    if (!t->fromLocale) t.reset();
    return t;
  }();
  return locale ? *locale : BuiltinTables();
}

}  // namespace

// These two answer from the built-in tables even when the locale's tables serve ToUpperChar and
// ToLowerChar.
char16_t BuiltinToUpper(char16_t c) noexcept { return BuiltinTables().upper[c]; }
char16_t BuiltinToLower(char16_t c) noexcept { return BuiltinTables().lower[c]; }

bool CaseTablesFromLocale() noexcept { return Tables().fromLocale; }

}  // namespace detail

char16_t ToUpperChar(char16_t c) noexcept {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
  return detail::Tables().upper[c];
}

char16_t ToLowerChar(char16_t c) noexcept {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 0x20) : c;
  return detail::Tables().lower[c];
}

// Decides what the argument-free trims remove. It does not ask the locale: tab to carriage return,
// the space, U+0085 and the Unicode spaces count, while the zero-width space U+200B does not.
bool IsSpaceChar(char16_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kv

// ---------------------------------------------------------------------------------------------
// CString

namespace {

// Null reads as empty text. The view owns nothing and ends at the first null unit, so it must not
// outlive the caller's buffer or a change to it.
std::u16string_view ViewOf(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

int Sign(int v) { return (v > 0) - (v < 0); }

// Orders by code unit, not by code point: a surrogate pair sorts before U+E000 to U+FFFF.
int CompareOrdinal(std::u16string_view a, std::u16string_view b) noexcept {
  return Sign(a.compare(b));
}

// Order is decided by the upper-case forms, so an underscore (0x5F) sorts after "a", which is
// compared as 0x41. If one text is a prefix of the other, the shorter comes first.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = a[i], y = b[i];
    if (x == y) continue;
    const char16_t ux = kv::ToUpperChar(x), uy = kv::ToUpperChar(y);
    if (ux != uy) return ux < uy ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool InSet(char16_t c, std::u16string_view set) { return set.find(c) != std::u16string_view::npos; }

// Clamps a start/count pair as MFC's Mid does; the result lies inside [0, len].
void ClampRange(int len, long long& first, long long& count) {
  // first must be settled before count is cut against it: with len 10, first 7 and count 5, count
  // becomes 3. The wide type keeps first + count from overflowing when count is the largest int.
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > len) first = len;
  if (first + count > len) count = len - first;
}

}  // namespace

CString::CString(const char* utf8) {
  if (utf8) m_str = kv::Utf8ToUtf16(utf8);
}

CString::CString(std::string_view utf8) : m_str(kv::Utf8ToUtf16(utf8)) {}

// Only ever grows the text, padding it with null units that become part of its length until
// ReleaseBuffer cuts them off. The pointer holds until the string next changes its storage.
LPWSTR CString::GetBuffer(int minLength) {
  if (minLength > 0 && std::size_t(minLength) > m_str.size()) m_str.resize(std::size_t(minLength));
  return m_str.data();
}

LPWSTR CString::GetBufferSetLength(int length) {
  m_str.resize(length > 0 ? std::size_t(length) : 0);
  return m_str.data();
}

// A negative length means "up to the first null"; if the caller filled the whole buffer there is
// none and the length stays. A length beyond the present one is ignored, never padded.
void CString::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    const std::size_t z = m_str.find(char16_t(0));
    if (z != std::u16string::npos) m_str.resize(z);
  } else if (std::size_t(newLength) < m_str.size()) {
    m_str.resize(std::size_t(newLength));
  }
}

int CString::Compare(LPCWSTR s) const noexcept { return CompareOrdinal(m_str, ViewOf(s)); }
int CString::Compare(const CString& s) const noexcept { return CompareOrdinal(m_str, s.m_str); }
int CString::CompareNoCase(LPCWSTR s) const noexcept {
  return CompareIgnoreCase(m_str, ViewOf(s));
}
int CString::CompareNoCase(const CString& s) const noexcept {
  return CompareIgnoreCase(m_str, s.m_str);
}

CString& CString::MakeUpper() {
  for (char16_t& c : m_str) c = kv::ToUpperChar(c);
  return *this;
}

CString& CString::MakeLower() {
  for (char16_t& c : m_str) c = kv::ToLowerChar(c);
  return *this;
}

CString& CString::MakeReverse() {
  std::reverse(m_str.begin(), m_str.end());
  return *this;
}

CString CString::Left(int count) const {
  // Must come before the cast below, where a negative count would turn into a huge one.
  if (count <= 0) return CString();
  if (std::size_t(count) >= m_str.size()) return *this;
  return CString(std::u16string_view(m_str).substr(0, std::size_t(count)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  long long f = first, n = count;
  ClampRange(GetLength(), f, n);
  if (f == 0 && n == GetLength()) return *this;
  return CString(std::u16string_view(m_str).substr(std::size_t(f), std::size_t(n)));
}

CString CString::Right(int count) const {
  if (count <= 0) return CString();
  if (std::size_t(count) >= m_str.size()) return *this;
  return CString(std::u16string_view(m_str).substr(m_str.size() - std::size_t(count)));
}

// An empty or null set gives an empty result, since the first unit already falls outside it.
// SpanExcluding gives the whole string in that case.
CString CString::SpanIncluding(LPCWSTR charSet) const {
  const std::size_t n = m_str.find_first_not_of(ViewOf(charSet));
  return n == std::u16string::npos ? *this : Left(int(n));
}

CString CString::SpanExcluding(LPCWSTR charSet) const {
  const std::u16string_view set = ViewOf(charSet);
  if (set.empty()) return *this;
  const std::size_t n = m_str.find_first_of(set);
  return n == std::u16string::npos ? *this : Left(int(n));
}

// start is the cursor between calls and becomes -1 when no token is left. For "a,,b" split at a
// comma: start 0 gives "a" and start 2; then the second comma is skipped, giving "b" and start 5;
// the next call gives an empty string and -1. Runs of delimiters therefore never yield empty
// tokens.
CString CString::Tokenize(LPCWSTR delimiters, int& start) const {
  const std::u16string_view set = ViewOf(delimiters);
  const int len = GetLength();
  if (start >= 0 && start < len) {
    if (set.empty()) {
      CString rest = Mid(start);
      start = len;
      return rest;
    }
    const std::size_t from = m_str.find_first_not_of(set, std::size_t(start));
    if (from != std::u16string::npos) {
      std::size_t to = m_str.find_first_of(set, from);
      if (to == std::u16string::npos) to = m_str.size();
      start = int(to) + 1;
      return CString(std::u16string_view(m_str).substr(from, to - from));
    }
  }
  start = -1;
  return CString();
}

int CString::Find(char16_t ch, int start) const noexcept {
  if (start < 0 || start >= GetLength()) return -1;
  const std::size_t p = m_str.find(ch, std::size_t(start));
  if (p != std::u16string::npos) return int(p);
  // A search for the null unit finds the terminator if the text holds none: in "ab" the answer is
  // 2. A start at the end has already answered -1 above.
  return ch == 0 ? GetLength() : -1;
}

// Unlike the search for one unit, a start equal to the length is allowed, so an empty sub is found
// there.
int CString::Find(LPCWSTR sub, int start) const noexcept {
  if (!sub || start < 0 || start > GetLength()) return -1;
  const std::size_t p = m_str.find(sub, std::size_t(start));
  return p == std::u16string::npos ? -1 : int(p);
}

int CString::ReverseFind(char16_t ch) const noexcept {
  const std::size_t p = m_str.rfind(ch);
  if (p != std::u16string::npos) return int(p);
  return ch == 0 ? GetLength() : -1;
}

int CString::FindOneOf(LPCWSTR charSet) const noexcept {
  const std::u16string_view set = ViewOf(charSet);
  if (set.empty()) return -1;
  const std::size_t p = m_str.find_first_of(set);
  return p == std::u16string::npos ? -1 : int(p);
}

int CString::Replace(char16_t oldCh, char16_t newCh) {
  // Answers 0 even if the unit occurs, because nothing would change.
  if (oldCh == newCh) return 0;
  int n = 0;
  for (char16_t& c : m_str) {
    if (c == oldCh) {
      c = newCh;
      ++n;
    }
  }
  return n;
}

// Searches only the old text, never what was put in: "aaa" with "aa" replaced by "a" gives "aa"
// and a count of 1. A null newText deletes the matches.
int CString::Replace(LPCWSTR oldText, LPCWSTR newText) {
  const std::u16string_view from = ViewOf(oldText);
  if (from.empty()) return 0;
  std::size_t p = m_str.find(from);
  if (p == std::u16string::npos) return 0;
  // The texts may point into this string: build the result aside.
  const std::u16string_view to = ViewOf(newText);
  std::u16string out;
  // Room for four growing replacements is a guess; more of them only cost a reallocation.
  out.reserve(m_str.size() + (to.size() > from.size() ? 4 * (to.size() - from.size()) : 0));
  std::size_t done = 0;
  int n = 0;
  while (p != std::u16string::npos) {
    out.append(m_str, done, p - done);
    out.append(to);
    done = p + from.size();
    ++n;
    p = m_str.find(from, done);
  }
  out.append(m_str, done, std::u16string::npos);
  // The first moment m_str changes; from and to may have pointed into it and are not read after
  // this.
  m_str.swap(out);
  return n;
}

int CString::Remove(char16_t ch) {
  const std::size_t before = m_str.size();
  std::erase(m_str, ch);
  return int(before - m_str.size());
}

// A negative index inserts at the front and one past the end appends, so no position is refused.
int CString::Insert(int index, char16_t ch) {
  const std::size_t at = index < 0 ? 0 : std::min<std::size_t>(std::size_t(index), m_str.size());
  m_str.insert(at, 1, ch);
  return GetLength();
}

int CString::Insert(int index, LPCWSTR s) {
  const std::size_t at = index < 0 ? 0 : std::min<std::size_t>(std::size_t(index), m_str.size());
  if (s) m_str.insert(at, s);  // libstdc++ copes with s pointing into this string
  return GetLength();
}

// A negative index counts as 0 without shortening count: Delete(-2, 3) removes the first three
// units. An index at or past the end removes nothing.
int CString::Delete(int index, int count) {
  long long f = index, n = count;
  if (f < 0) f = 0;
  if (n < 0) n = 0;
  if (f < GetLength()) {
    if (f + n > GetLength()) n = GetLength() - f;
    m_str.erase(std::size_t(f), std::size_t(n));
  }
  return GetLength();
}

namespace {

template <class Pred>
void TrimLeftIf(std::u16string& s, Pred pred) {
  // The scan ends before the single erase, so the predicate always sees the text unchanged, even
  // when its set points into it.
  std::size_t i = 0;
  while (i < s.size() && pred(s[i])) ++i;
  s.erase(0, i);
}

template <class Pred>
void TrimRightIf(std::u16string& s, Pred pred) {
  std::size_t n = s.size();
  while (n > 0 && pred(s[n - 1])) --n;
  s.resize(n);
}

}  // namespace

CString& CString::TrimLeft() {
  TrimLeftIf(m_str, kv::IsSpaceChar);
  return *this;
}
CString& CString::TrimLeft(char16_t ch) {
  TrimLeftIf(m_str, [ch](char16_t c) { return c == ch; });
  return *this;
}
CString& CString::TrimLeft(LPCWSTR charSet) {
  const std::u16string_view set = ViewOf(charSet);
  TrimLeftIf(m_str, [set](char16_t c) { return InSet(c, set); });
  return *this;
}
CString& CString::TrimRight() {
  TrimRightIf(m_str, kv::IsSpaceChar);
  return *this;
}
CString& CString::TrimRight(char16_t ch) {
  TrimRightIf(m_str, [ch](char16_t c) { return c == ch; });
  return *this;
}
CString& CString::TrimRight(LPCWSTR charSet) {
  // The set may point into this string: copy it before changing anything.
  const std::u16string set(ViewOf(charSet));
  TrimRightIf(m_str, [&set](char16_t c) { return InSet(c, set); });
  return *this;
}
// The right end goes first, so that the erase at the front has fewer units to move.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(char16_t ch) { return TrimRight(ch).TrimLeft(ch); }
CString& CString::Trim(LPCWSTR charSet) {
  // The left pass runs after the right one has already changed the text, so both need a set that
  // does not live in it.
  const std::u16string set(ViewOf(charSet));
  TrimRightIf(m_str, [&set](char16_t c) { return InSet(c, set); });
  TrimLeftIf(m_str, [&set](char16_t c) { return InSet(c, set); });
  return *this;
}

namespace {

// Formatting goes through one buffer per thread, so that the arguments (or the format) may be
// the string being formatted, and so that steady use allocates nothing.
std::u16string& FormatScratch() {
  thread_local std::u16string scratch;
  // Clearing keeps the capacity. The buffer is shared by all formatting on this thread, so a
  // reference to it is good only until the next call here.
  scratch.clear();
  return scratch;
}

// One very long result should not hold its memory for the life of the thread. The text is cleared
// first because shrinking goes no lower than the current size.
void ReleaseScratch(std::u16string& scratch) {
  if (scratch.capacity() > 16384) {
    scratch.clear();
    scratch.shrink_to_fit();
  }
}

}  // namespace

void CString::FormatV(LPCWSTR fmt, std::span<const kv::FormatArg> args) {
  std::u16string& tmp = FormatScratch();
  kv::AppendFormatted(tmp, fmt, args);
  // Copied, not moved, so that the scratch buffer keeps its storage. m_str is written only now,
  // when the arguments have been read.
  m_str.assign(tmp);
  ReleaseScratch(tmp);
}

void CString::AppendFormatV(LPCWSTR fmt, std::span<const kv::FormatArg> args) {
  std::u16string& tmp = FormatScratch();
  kv::AppendFormatted(tmp, fmt, args);
  m_str.append(tmp);
  ReleaseScratch(tmp);
}

std::string CString::ToUtf8() const { return kv::Utf16ToUtf8(m_str); }

CString CString::FromUtf8(std::string_view utf8) { return CString(kv::Utf8ToUtf16(utf8)); }

CString operator+(const CString& a, const CString& b) {
  std::u16string s;
  s.reserve(a.Str().size() + b.Str().size());
  s.append(a.Str()).append(b.Str());
  return CString(std::move(s));
}

// A null pointer adds nothing, here and in the overload with the operands reversed.
CString operator+(const CString& a, LPCWSTR b) {
  const std::u16string_view v = ViewOf(b);
  std::u16string s;
  s.reserve(a.Str().size() + v.size());
  s.append(a.Str()).append(v);
  return CString(std::move(s));
}

CString operator+(LPCWSTR a, const CString& b) {
  const std::u16string_view v = ViewOf(a);
  std::u16string s;
  s.reserve(v.size() + b.Str().size());
  s.append(v).append(b.Str());
  return CString(std::move(s));
}

CString operator+(const CString& a, char16_t b) {
  std::u16string s;
  s.reserve(a.Str().size() + 1);
  s.append(a.Str()).push_back(b);
  return CString(std::move(s));
}

CString operator+(char16_t a, const CString& b) {
  std::u16string s;
  s.reserve(b.Str().size() + 1);
  s.push_back(a);
  s.append(b.Str());
  return CString(std::move(s));
}

// The stream receives UTF-8 bytes, so a field width set on it counts bytes, not characters.
std::ostream& operator<<(std::ostream& os, const CString& s) { return os << s.ToUtf8(); }
