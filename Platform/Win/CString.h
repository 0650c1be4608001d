// MFC-style CString (the CStringW the system's code is written against) over UTF-16 text, with
// the printf/scanf subset of the Windows C runtime in its wide flavour.
//
// Text is char16_t (wchar_t is 32-bit on Linux). The value is a std::u16string: copies are
// independent and a CString is as thread-safe as any value (one writer or many readers).
//
// Formatting (Format, AppendFormat, kv::Format) is type-safe: the arguments are captured into
// small tagged values (kv::FormatArg) by a variadic template, so passing a CString or a
// std::u16string for %s works, and no mismatch can read beyond what was passed. The rules the
// engine follows for mismatches are documented at kv::FormatArg.
//
// Scanning (CString::Scan, kv::Scan) follows swscanf with typed targets (kv::ScanTarget); the
// rules are documented at kv::ScanV.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Win/WinTypes.h"

class CString;

namespace kv {

// ---------------------------------------------------------------------------------------------
// Characters

// Upper/lower case of one UTF-16 code unit, as Windows' ordinal-ignore-case does it: simple
// (one-to-one) mappings over the BMP, taken from the C library's "C.UTF-8" tables when they are
// present and from a built-in table of the Latin, Greek, Cyrillic and Armenian blocks otherwise.
// Surrogates map to themselves; so does a non-ASCII unit whose mapping would be an ASCII letter
// (U+0130, U+0131, U+017F, U+212A), as on Windows, so that ASCII keys never match non-ASCII ones.
KVWIN_API char16_t ToUpperChar(char16_t c) noexcept;
KVWIN_API char16_t ToLowerChar(char16_t c) noexcept;
// Upper case of one UTF-16 unit for names compared without case where the comparison must give
// the same answer everywhere: the registry keeps names folded by it in its file, and VARIANT
// text compared with NORM_IGNORECASE uses it so that both agree. A fixed table, independent of
// the C library, of the Latin, Greek, Cyrillic and Armenian blocks; it lacks the pairs
// U+0246..U+024F that ToUpperChar has, and must keep lacking them, since registry files
// written with it would otherwise no longer find their keys.
KVWIN_API char16_t FoldNameUnit(char16_t c) noexcept;
// White space as Windows' iswspace sees it: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
KVWIN_API bool IsSpaceChar(char16_t c) noexcept;

namespace detail {
// The built-in case table alone (what ToUpperChar/ToLowerChar use when the C library has no
// Unicode tables); exposed so that tests can compare it with the C library's.
KVWIN_API char16_t BuiltinToUpper(char16_t c) noexcept;
KVWIN_API char16_t BuiltinToLower(char16_t c) noexcept;
// True when the case tables came from the C library's locale.
KVWIN_API bool CaseTablesFromLocale() noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Formatting

// One captured argument of Format. Made by MakeFormatArg from the argument's static type:
//   - integers (char, short, int, long, long long, their unsigned forms, char16_t, char32_t,
//     bool, enums): Int or UInt holding the value, with Bits = 32 for types of 4 bytes or less
//     (C's promotion to int) and 64 otherwise;
//   - float, double, long double: Double;
//   - const char16_t* (and arrays of char16_t): WStr, zero-terminated; a null pointer prints
//     "(null)" as Windows does;
//   - const char* (and char arrays, char8_t): Str, zero-terminated UTF-8;
//   - CString, std::u16string, std::u16string_view: WStr with its length;
//   - std::string, std::string_view: Str (UTF-8) with its length;
//   - any other object pointer, and nullptr: Ptr.
//   Anything else does not compile.
//
// How a conversion reads an argument (Windows x64 behaviour where it is defined there):
//   - Integer conversions (%d %i %u %x %X %o) read as many bits as the length modifier says
//     (none, l, I32: 32; h: 16; hh: 8; ll, I64, I, z, t, j: 64). A value wider than that is
//     truncated as the runtime would read it (%d of a 64-bit value prints its low 32 bits); a
//     narrower value is first widened by its own signedness, as a cast to the right type would
//     (%I64u of a 32-bit unsigned prints that value, %I64u of int -1 prints 2^64-1).
//     Pointers and strings given to integer conversions print their address bits (as "%08X" of
//     a pointer does on Windows).
//   - %p prints the address (or an integer's value) as 16 upper-case hex digits, no prefix.
//   - %s and %S print text. Both accept wide and narrow (UTF-8) strings: %s of a narrow string
//     or %S of a wide one is rendered correctly instead of as garbage. Precision counts UTF-16
//     code units.
//   - %c prints a wide character (%C, %hc: a narrow byte, taken as U+0000..U+00FF).
// Mismatches are defined and never crash:
//   - a missing argument (too few were passed) prints nothing for its conversion, padding
//     included; a missing '*' width or precision counts as not given;
//   - an argument of the wrong kind (a number for %s, a string or a number for %f, a double for
//     %d) prints nothing as well; the argument is consumed, so later ones keep their places;
//   - %n writes nothing (Windows disables it) and consumes its argument;
//   - an unknown conversion ("%y") is copied to the output as written and consumes nothing.
struct FormatArg {
  enum class Kind : std::uint8_t { Int, UInt, Double, WStr, Str, Ptr };
  static constexpr std::size_t kZeroTerminated = static_cast<std::size_t>(-1);

  Kind kind = Kind::Int;
  std::uint8_t bits = 32;   // Int, UInt: 32 or 64
  std::size_t len = 0;      // WStr, Str: length in code units, or kZeroTerminated
  union {
    std::int64_t i;         // Int (sign-extended)
    std::uint64_t u;        // UInt
    double d;               // Double
    const void* p;          // WStr (const char16_t*), Str (const char*), Ptr
  };

  constexpr FormatArg() : i(0) {}
};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using D = std::remove_cv_t<T>;
  FormatArg a;
  if constexpr (std::is_array_v<D>) {
    using E = std::remove_cv_t<std::remove_extent_t<D>>;
    static_assert(std::is_same_v<E, char16_t> || std::is_same_v<E, char> ||
                      std::is_same_v<E, char8_t>,
                  "Format: arrays other than char16_t/char text cannot be formatted");
    a.kind = std::is_same_v<E, char16_t> ? FormatArg::Kind::WStr : FormatArg::Kind::Str;
    a.p = static_cast<const void*>(&v[0]);
    a.len = FormatArg::kZeroTerminated;
  } else if constexpr (std::is_enum_v<D>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    a.bits = sizeof(D) > 4 ? 64 : 32;
    if constexpr (std::is_signed_v<D> || sizeof(D) < 4) {
      a.kind = FormatArg::Kind::Int;
      a.i = static_cast<std::int64_t>(v);
    } else {
      a.kind = FormatArg::Kind::UInt;
      a.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::Double;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_null_pointer_v<D>) {
    a.kind = FormatArg::Kind::Ptr;
    a.p = nullptr;
  } else if constexpr (std::is_pointer_v<D>) {
    using E = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_same_v<E, char16_t>) {
      a.kind = FormatArg::Kind::WStr;
      a.p = v;
      a.len = FormatArg::kZeroTerminated;
    } else if constexpr (std::is_same_v<E, char> || std::is_same_v<E, char8_t>) {
      a.kind = FormatArg::Kind::Str;
      a.p = v;
      a.len = FormatArg::kZeroTerminated;
    } else if constexpr (std::is_function_v<E>) {
      a.kind = FormatArg::Kind::Ptr;
      a.p = reinterpret_cast<const void*>(v);
    } else {
      a.kind = FormatArg::Kind::Ptr;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (std::is_base_of_v<::CString, D>) {
    a.kind = FormatArg::Kind::WStr;
    a.p = v.GetString();
    a.len = static_cast<std::size_t>(v.GetLength());
  } else if constexpr (std::is_convertible_v<const D&, std::u16string_view>) {
    std::u16string_view s = v;
    a.kind = FormatArg::Kind::WStr;
    a.p = s.data();
    a.len = s.size();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    std::string_view s = v;
    a.kind = FormatArg::Kind::Str;
    a.p = s.data();
    a.len = s.size();
  } else {
    static_assert(kAlwaysFalse<D>, "Format: this argument type cannot be formatted");
  }
  return a;
}

// The engine: appends the formatted text to `out` (which it never clears). A null format appends
// nothing. Arguments are used in order; see FormatArg for the rules.
KVWIN_API void AppendFormatted(std::u16string& out, const char16_t* fmt,
                               std::span<const FormatArg> args);

// Formats into a new string: kv::Format(u"%s=%I64u", name, value).
template <class... A>
CString Format(LPCWSTR fmt, const A&... args);

// ---------------------------------------------------------------------------------------------
// Scanning

// A char16_t buffer of known size for %s, %[ and %c (as swscanf_s takes it): a field that does
// not fit (with its terminator, for %s and %[) fails the conversion and leaves the buffer empty.
struct ScanBuffer {
  char16_t* data;
  std::size_t size;  // in char16_t, terminator included
};

// One typed target of Scan, made by MakeScanTarget from a pointer:
//   - pointers to integers (signed or unsigned, 1, 2, 4 or 8 bytes; char counts as an 8-bit
//     integer) for %d %i %u %x %X %o %n (and %c, which stores the character's code);
//   - float*, double*, long double* for %e %f %g %E %G;
//   - CString*, std::u16string* (assigned) and std::string* (assigned as UTF-8) for %s %[ %c;
//   - char16_t* (a buffer of unknown size: without a width in the format a long field overruns
//     it, exactly as with swscanf; give a width such as %31s, or better a CString* or a
//     ScanBuffer) and ScanBuffer for %s %[ %c.
// Anything else does not compile.
struct ScanTarget {
  enum class Kind : std::uint8_t { Int, Float, CStr, U16Str, Utf8Str, WBuf };
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  Kind kind = Kind::Int;
  std::uint8_t size = 0;  // Int: 1, 2, 4, 8; Float: sizeof the floating type
  bool isSigned = false;  // Int
  void* p = nullptr;
  std::size_t cap = kUnknownSize;  // WBuf: capacity in char16_t
};

template <class T>
ScanTarget MakeScanTarget(T* p) {
  using D = std::remove_cv_t<T>;
  static_assert(!std::is_const_v<T>, "Scan: a target must be writable");
  ScanTarget t;
  t.p = static_cast<void*>(p);
  if constexpr (std::is_same_v<D, char16_t>) {
    t.kind = ScanTarget::Kind::WBuf;
  } else if constexpr (std::is_same_v<D, bool>) {
    static_assert(kAlwaysFalse<D>, "Scan: bool is not a target");
  } else if constexpr (std::is_integral_v<D>) {
    static_assert(sizeof(D) == 1 || sizeof(D) == 2 || sizeof(D) == 4 || sizeof(D) == 8);
    t.kind = ScanTarget::Kind::Int;
    t.size = sizeof(D);
    t.isSigned = std::is_signed_v<D>;
  } else if constexpr (std::is_floating_point_v<D>) {
    t.kind = ScanTarget::Kind::Float;
    t.size = sizeof(D);
  } else if constexpr (std::is_same_v<D, ::CString>) {
    t.kind = ScanTarget::Kind::CStr;
  } else if constexpr (std::is_same_v<D, std::u16string>) {
    t.kind = ScanTarget::Kind::U16Str;
  } else if constexpr (std::is_same_v<D, std::string>) {
    t.kind = ScanTarget::Kind::Utf8Str;
  } else {
    static_assert(kAlwaysFalse<D>, "Scan: this target type is not supported");
  }
  return t;
}

inline ScanTarget MakeScanTarget(ScanBuffer b) {
  ScanTarget t;
  t.kind = ScanTarget::Kind::WBuf;
  t.p = b.data;
  t.cap = b.size;
  return t;
}

// The engine, as the Windows C runtime's swscanf:
//   - white space in the format matches any amount of white space in the input, none included;
//   - an ordinary character must match the input exactly; %% matches '%';
//   - conversions: %d %i %u %x %X %o (integers; %i takes 0x.. as hex and 0.. as octal; %x
//     accepts a 0x prefix), %e %f %g %E %G (decimal floating point, inf, nan), %c (exactly
//     `width` characters, default 1, no skipping of white space; fewer at the end of the input
//     are taken as they are), %s (a run of non-white-space), %[set] and %[^set] (ranges a-z
//     allowed; ']' first in the set is literal), %n (characters consumed so far; not counted);
//     '*' suppresses the assignment; a width limits the characters read (sign and prefix
//     included); length modifiers h hh l ll L I I32 I64 j z t w are accepted: the TARGET's type
//     decides the width stored, so they cannot overrun anything;
//   - numeric conversions, %s and %% skip leading white space;
//   - characters after the format is used up are ignored;
//   - a number ends at the first character that cannot continue it ("0x" not followed by a hex
//     digit reads as 0, leaving the "x");
//   - overflow: digits accumulate modulo 2^64, a leading '-' negates modulo 2^64, and the value
//     stored wraps modulo the width of the target (as the Windows runtime does), so "-1" read by
//     %u into a 32-bit target gives 4294967295 and "4294967297" read by %d gives 1;
//   - returns the number of fields assigned, or -1 (EOF) when the input ends before the first
//     conversion has completed.
// Defined behaviour for misuse: a missing target, a target of the wrong kind for its conversion
// (say %d into a CString*), an unknown conversion or a ScanBuffer too small for its field stops
// the scan there, and the count so far is returned.
KVWIN_API int ScanV(std::u16string_view input, const char16_t* fmt,
                    std::span<const ScanTarget> targets);

template <class... T>
int Scan(LPCWSTR input, LPCWSTR fmt, T&&... targets) {
  const std::array<ScanTarget, sizeof...(T)> t{{MakeScanTarget(targets)...}};
  return ScanV(input ? std::u16string_view(input) : std::u16string_view(), fmt, t);
}
template <class... T>
int Scan(std::u16string_view input, LPCWSTR fmt, T&&... targets) {
  const std::array<ScanTarget, sizeof...(T)> t{{MakeScanTarget(targets)...}};
  return ScanV(input, fmt, t);
}

}  // namespace kv

// ---------------------------------------------------------------------------------------------

class KVWIN_API CString {
 public:
  using XCHAR = char16_t;
  using PXSTR = char16_t*;
  using PCXSTR = const char16_t*;

  CString() noexcept = default;
  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  ~CString() = default;

  CString(const char16_t* s) : m_str(s ? s : u"") {}  // null = empty
  CString(const char16_t* s, int length)
      : m_str(s && length > 0 ? std::u16string(s, std::size_t(length)) : std::u16string()) {}
  CString(std::u16string_view s) : m_str(s) {}
  CString(std::u16string s) noexcept : m_str(std::move(s)) {}
  CString(std::nullptr_t) noexcept {}
  explicit CString(char16_t ch, int repeat = 1)
      : m_str(repeat > 0 ? std::size_t(repeat) : 0, ch) {}
  // UTF-8 text (invalid sequences become U+FFFD); a null pointer is empty.
  explicit CString(const char* utf8);
  explicit CString(std::string_view utf8);

  CString& operator=(const char16_t* s) {
    if (s) m_str.assign(s); else m_str.clear();
    return *this;
  }
  CString& operator=(char16_t ch) {
    m_str.assign(1, ch);
    return *this;
  }

  // --- access
  operator LPCWSTR() const noexcept { return m_str.c_str(); }
  LPCWSTR GetString() const noexcept { return m_str.c_str(); }
  int GetLength() const noexcept { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const noexcept { return m_str.empty(); }
  void Empty() noexcept { m_str.clear(); }
  // Index 0..GetLength()-1; GetAt(GetLength()) is the terminator 0, as in MFC. Other indexes
  // (MFC throws) give 0 here.
  char16_t GetAt(int i) const noexcept {
    return i >= 0 && std::size_t(i) < m_str.size() ? m_str[std::size_t(i)] : char16_t(0);
  }
  char16_t operator[](int i) const noexcept { return GetAt(i); }
  // Out-of-range indexes are ignored.
  void SetAt(int i, char16_t ch) noexcept {
    if (i >= 0 && std::size_t(i) < m_str.size()) m_str[std::size_t(i)] = ch;
  }
  void SetString(LPCWSTR s) { *this = s; }
  void SetString(LPCWSTR s, int length) { *this = CString(s, length); }

  // The value as the standard library sees it.
  const std::u16string& Str() const noexcept { return m_str; }
  std::u16string_view View() const noexcept { return m_str; }

  // --- buffer access
  // A writable buffer of at least max(minLength, GetLength()) characters plus a terminator,
  // holding the current text. Until ReleaseBuffer the length is that of the buffer.
  LPWSTR GetBuffer(int minLength);
  LPWSTR GetBuffer() { return m_str.data(); }
  // Sets the length to `length` (clamped at 0) and returns the buffer.
  LPWSTR GetBufferSetLength(int length);
  // newLength < 0: the length becomes the position of the first 0 in the buffer (its length
  // when there is none); otherwise newLength, clamped to the buffer's length.
  void ReleaseBuffer(int newLength = -1);
  void ReleaseBufferSetLength(int newLength) { ReleaseBuffer(newLength < 0 ? 0 : newLength); }
  void Preallocate(int length) {
    if (length > 0) m_str.reserve(std::size_t(length));
  }
  void FreeExtra() { m_str.shrink_to_fit(); }
  void Truncate(int length) {
    if (length >= 0 && std::size_t(length) < m_str.size()) m_str.resize(std::size_t(length));
  }

  // --- appending
  void Append(const CString& s) { m_str.append(s.m_str); }
  void Append(LPCWSTR s) {
    if (s) m_str.append(s);
  }
  void Append(LPCWSTR s, int length) {
    if (s && length > 0) m_str.append(s, std::size_t(length));
  }
  void AppendChar(char16_t ch) { m_str.push_back(ch); }
  CString& operator+=(const CString& s) { Append(s); return *this; }
  CString& operator+=(LPCWSTR s) { Append(s); return *this; }
  CString& operator+=(char16_t ch) { AppendChar(ch); return *this; }

  // --- comparison (ordinal, by UTF-16 code unit); results are -1, 0 or 1. Null = empty.
  int Compare(LPCWSTR s) const noexcept;
  int CompareNoCase(LPCWSTR s) const noexcept;
  int Compare(const CString& s) const noexcept;
  int CompareNoCase(const CString& s) const noexcept;
  // MFC's locale collation; ordinal here.
  int Collate(LPCWSTR s) const noexcept { return Compare(s); }
  int CollateNoCase(LPCWSTR s) const noexcept { return CompareNoCase(s); }

  friend bool operator==(const CString& a, const CString& b) noexcept { return a.m_str == b.m_str; }
  friend bool operator==(const CString& a, LPCWSTR b) noexcept { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const CString& a, const CString& b) noexcept {
    return a.Compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const CString& a, LPCWSTR b) noexcept {
    return a.Compare(b) <=> 0;
  }

  // --- case and order
  CString& MakeUpper();
  CString& MakeLower();
  // Reverses the code units (as _wcsrev: a surrogate pair comes out reversed).
  CString& MakeReverse();

  // --- extraction; out-of-range arguments are clamped as MFC does
  CString Left(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Right(int count) const;
  CString SpanIncluding(LPCWSTR charSet) const;
  CString SpanExcluding(LPCWSTR charSet) const;
  // MFC's Tokenize: skips leading delimiters, returns the next token and sets start past its
  // delimiter; at the end returns empty and sets start to -1. Empty or null delimiters return the
  // rest of the text and set start to its end (MFC leaves start unchanged there, which loops
  // forever). A negative start returns empty and -1.
  CString Tokenize(LPCWSTR delimiters, int& start) const;

  // --- searching; -1 when not found
  // MFC: start outside 0..GetLength()-1 gives -1; Find(0) gives GetLength().
  int Find(char16_t ch, int start = 0) const noexcept;
  // MFC: start outside 0..GetLength() gives -1; an empty substring is found at start.
  int Find(LPCWSTR sub, int start = 0) const noexcept;
  int ReverseFind(char16_t ch) const noexcept;
  int FindOneOf(LPCWSTR charSet) const noexcept;

  // --- editing
  // Replaces every occurrence; returns how many were replaced (0 when old == new, as MFC).
  int Replace(char16_t oldCh, char16_t newCh);
  // Non-overlapping, left to right; an empty or null old text replaces nothing; a null new
  // text is empty.
  int Replace(LPCWSTR oldText, LPCWSTR newText);
  int Remove(char16_t ch);
  // Index is clamped to 0..GetLength(); returns the new length.
  int Insert(int index, char16_t ch);
  int Insert(int index, LPCWSTR s);
  // Index < 0 is 0, count < 0 is 0, past the end is clamped; returns the new length.
  int Delete(int index, int count = 1);
  CString& Trim();
  CString& Trim(char16_t ch);
  CString& Trim(LPCWSTR charSet);
  CString& TrimLeft();
  CString& TrimLeft(char16_t ch);
  CString& TrimLeft(LPCWSTR charSet);
  CString& TrimRight();
  CString& TrimRight(char16_t ch);
  CString& TrimRight(LPCWSTR charSet);

  // --- formatting (see kv::FormatArg for the rules). The arguments may be this string itself.
  template <class... A>
  void Format(LPCWSTR fmt, const A&... args) {
    const std::array<kv::FormatArg, sizeof...(A)> a{{kv::MakeFormatArg(args)...}};
    FormatV(fmt, a);
  }
  template <class... A>
  void AppendFormat(LPCWSTR fmt, const A&... args) {
    const std::array<kv::FormatArg, sizeof...(A)> a{{kv::MakeFormatArg(args)...}};
    AppendFormatV(fmt, a);
  }
  void FormatV(LPCWSTR fmt, std::span<const kv::FormatArg> args);
  void AppendFormatV(LPCWSTR fmt, std::span<const kv::FormatArg> args);

  // --- scanning (see kv::ScanV for the rules). A target may be this string itself.
  template <class... T>
  int Scan(LPCWSTR fmt, T&&... targets) const {
    const std::array<kv::ScanTarget, sizeof...(T)> t{{kv::MakeScanTarget(targets)...}};
    for (const kv::ScanTarget& x : t) {
      if (x.p == static_cast<const void*>(this) && x.kind == kv::ScanTarget::Kind::CStr) {
        const std::u16string copy = m_str;  // the input must outlive the assignment
        return kv::ScanV(copy, fmt, t);
      }
    }
    return kv::ScanV(m_str, fmt, t);
  }

  // --- conversions
  std::string ToUtf8() const;
  static CString FromUtf8(std::string_view utf8);

 private:
  std::u16string m_str;
};

// --- concatenation
KVWIN_API CString operator+(const CString& a, const CString& b);
KVWIN_API CString operator+(const CString& a, LPCWSTR b);
KVWIN_API CString operator+(LPCWSTR a, const CString& b);
KVWIN_API CString operator+(const CString& a, char16_t b);
KVWIN_API CString operator+(char16_t a, const CString& b);
inline CString operator+(CString&& a, const CString& b) { a += b; return std::move(a); }
inline CString operator+(CString&& a, LPCWSTR b) { a += b; return std::move(a); }
inline CString operator+(CString&& a, char16_t b) { a += b; return std::move(a); }

// UTF-8 text of the string (for logs and test messages).
KVWIN_API std::ostream& operator<<(std::ostream& os, const CString& s);

template <>
struct std::hash<CString> {
  std::size_t operator()(const CString& s) const noexcept {
    return std::hash<std::u16string_view>()(s.View());
  }
};

namespace kv {
template <class... A>
CString Format(LPCWSTR fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> a{{MakeFormatArg(args)...}};
  std::u16string out;
  AppendFormatted(out, fmt, a);
  return CString(std::move(out));
}

inline std::string ToUtf8(const CString& s) { return s.ToUtf8(); }
}  // namespace kv
