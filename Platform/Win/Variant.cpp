/*
 * Implements counted strings, tagged values and multidimensional arrays on the C heap, with the
 * ownership rules that tie them together. A by-value VARIANT owns its BSTR, interface reference or
 * array, while a by-reference one only borrows. Type changes run from Deref through Convert to one
 * of the To functions, and the finished result replaces the destination last. Array elements
 * follow the same rules, so copying and clearing recurse between VARIANT and SAFEARRAY. A nonzero
 * lock count makes an array refuse destruction and resizing.
 */
#include "Win/Variant.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Win/Ascii.h"
#include "Win/CString.h"
#include "Win/Utf.h"

namespace {

// --- BSTR storage ---------------------------------------------------------------------------

constexpr std::size_t kPrefix = 4;
// Keeps a byte count and everything behind it (prefix, terminator) inside 32 bits.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

// Steps back from the text to the start of the allocation, which is the pointer that free needs.
BYTE* Base(BSTR b) { return reinterpret_cast<BYTE*>(b) - kPrefix; }

// The byte count alone sets the length, so embedded zeros survive. Null data gives a zero-filled
// string of the requested size, which BstrFromAscii then fills in.
BSTR AllocBytes(const void* data, UINT bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Three zero bytes after the data: a full zero character follows the text even when the
  // byte count is odd.
  auto* p = static_cast<BYTE*>(std::malloc(kPrefix + std::size_t(bytes) + 4));
  if (!p) return nullptr;
  // The count is stored low byte first, and SysStringByteLen reads it back in the same order: 300
  // bytes become 2C 01 00 00.
  p[0] = BYTE(bytes);
  p[1] = BYTE(bytes >> 8);
  p[2] = BYTE(bytes >> 16);
  p[3] = BYTE(bytes >> 24);
  if (data)
    std::memcpy(p + kPrefix, data, bytes);
  else
    std::memset(p + kPrefix, 0, bytes);
  std::memset(p + kPrefix + bytes, 0, 4);
  return reinterpret_cast<BSTR>(p + kPrefix);
}

// Copies by byte length, which preserves odd lengths. A null result from a non-null source means
// the allocation failed; callers test for that pair, because null is also a valid string.
BSTR CopyBstr(BSTR b) {
  return b ? AllocBytes(b, SysStringByteLen(b)) : nullptr;
}

BSTR BstrFromAscii(std::string_view s) {
  BSTR b = AllocBytes(nullptr, UINT(s.size() * 2));
  // The cast through unsigned char prevents sign extension when a byte is widened.
  if (b)
    for (std::size_t i = 0; i < s.size(); ++i) b[i] = char16_t(static_cast<unsigned char>(s[i]));
  return b;
}

// A null BSTR reads as empty text, so callers need no null test. The view borrows the string's
// memory.
std::u16string_view ViewOf(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : u""; }

// --- type classes ------------------------------------------------------------------------------

bool IsScalarType(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT:
    case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL:
    case VT_ERROR:
      return true;
    default:
      return false;
  }
}

// Arrays can hold whole VARIANTs, but not the empty, null or borrowed-text types.
bool IsElementType(VARTYPE t) {
  return IsScalarType(t) || t == VT_BSTR || t == VT_VARIANT || t == VT_UNKNOWN ||
         t == VT_DISPATCH;
}

// Types a VARIANT may hold by value.
bool IsValueType(VARTYPE t) {
  // VT_VARIANT is absent because it is accepted only with VT_BYREF or as an array element.
  // VT_LPWSTR is a borrowed pointer: copying a VARIANT duplicates the pointer, and clearing does
  // not free it.
  return IsScalarType(t) || t == VT_EMPTY || t == VT_NULL || t == VT_BSTR || t == VT_UNKNOWN ||
         t == VT_DISPATCH || t == VT_LPWSTR;
}

bool IsNumericType(VARTYPE t) {
  return IsScalarType(t) && t != VT_DATE && t != VT_BOOL && t != VT_ERROR;
}

// SafeArrayCreate checks IsElementType first, because it divides by this size and 0 means
// unsupported.
ULONG ElementSize(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// --- numbers -------------------------------------------------------------------------------

struct Num {
  // The kind says which one of the three fields is valid. Integers stay out of double so that
  // 64-bit values keep all their digits.
  enum Kind { Int, UInt, Real } kind = Int;
  LONGLONG i = 0;
  ULONGLONG u = 0;
  double d = 0;
};

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' ||
         c == 0xA0;
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Created on the first call and then kept, so parsing does not build a locale each time.
locale_t CLocale() {
  // strtod would follow the process locale's decimal point; values here never do.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// Accepts a sign, digits with an optional point and an optional exponent, so "5." and ".5" both
// pass. The text is checked and copied to ASCII while the integer value is built exactly; strtod_l
// is used only for a point, an exponent or an integer out of range. The output is written only on
// success.
HRESULT ParseNumber(std::u16string_view text, Num* out) {
  const std::u16string_view s = Trim(text);
  std::string ascii;
  ascii.reserve(s.size());
  std::size_t pos = 0;
  bool negative = false;
  // The sign is kept out of the ASCII copy and applied at the end.
  if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) negative = s[pos++] == u'-';
  std::size_t digits = 0;
  bool real = false;
  ULONGLONG magnitude = 0;
  bool wide = false;  // more than 64 bits of integer
  auto isDigit = [&](std::size_t p) { return p < s.size() && s[p] >= u'0' && s[p] <= u'9'; };
  for (; isDigit(pos); ++pos, ++digits) {
    const unsigned v = unsigned(s[pos] - u'0');
    // Tested before multiplying. With 1844674407370955161 so far, a next digit of 5 just fits 64
    // bits and a 6 sets wide. The magnitude may wrap after that, but it is no longer used.
    if (magnitude > (std::numeric_limits<ULONGLONG>::max() - v) / 10) wide = true;
    magnitude = magnitude * 10 + v;
    ascii.push_back(char(s[pos]));
  }
  if (pos < s.size() && s[pos] == u'.') {
    real = true;
    ascii.push_back('.');
    for (++pos; isDigit(pos); ++pos, ++digits) ascii.push_back(char(s[pos]));
  }
  // Digits on either side of the point count, so empty text, a lone sign and "." are refused here.
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (pos < s.size() && (s[pos] == u'e' || s[pos] == u'E')) {
    real = true;
    ascii.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) ascii.push_back(char(s[pos++]));
    // An exponent mark needs at least one digit, so "1e" and "1e+" fail.
    if (!isDigit(pos)) return DISP_E_TYPEMISMATCH;
    for (; isDigit(pos); ++pos) ascii.push_back(char(s[pos]));
  }
  if (pos != s.size()) return DISP_E_TYPEMISMATCH;

  constexpr ULONGLONG kMinMagnitude = 0x8000000000000000ull;  // of INT64_MIN
  if (!real && !wide) {
    if (!negative) {
      if (magnitude <= ULONGLONG(std::numeric_limits<LONGLONG>::max())) {
        out->kind = Num::Int;
        out->i = LONGLONG(magnitude);
      } else {
        out->kind = Num::UInt;
        out->u = magnitude;
      }
      return S_OK;
    }
    // The negative range reaches one further than the positive. Anything below it, such as
    // -9223372036854775809, goes on to strtod_l and becomes a Real.
    if (magnitude <= kMinMagnitude) {
      out->kind = Num::Int;
      // The lowest value is a special case because its magnitude does not fit a LONGLONG and so
      // cannot be negated.
      out->i = magnitude == kMinMagnitude ? std::numeric_limits<LONGLONG>::min()
                                          : -LONGLONG(magnitude);
      return S_OK;
    }
  }
  const double d = strtod_l(ascii.c_str(), nullptr, CLocale());
  if (std::isinf(d)) return DISP_E_OVERFLOW;  // beyond any target, even VT_R8
  out->kind = Num::Real;
  out->d = negative ? -d : d;
  return S_OK;
}

template <class T>
HRESULT NumTo(const Num& n, T* out) {
  using L = std::numeric_limits<T>;
  // Each kind is range-checked in its own type before the cast, so no value wraps and the output
  // stays unwritten on overflow.
  switch (n.kind) {
    case Num::Int:
      if constexpr (L::is_signed) {
        if (n.i < LONGLONG(L::min()) || n.i > LONGLONG(L::max())) return DISP_E_OVERFLOW;
      } else {
        // The sign is tested first; a negative value cast to ULONGLONG would look like a huge
        // positive one.
        if (n.i < 0 || ULONGLONG(n.i) > ULONGLONG(L::max())) return DISP_E_OVERFLOW;
      }
      *out = T(n.i);
      return S_OK;
    case Num::UInt:
      if (n.u > ULONGLONG(L::max())) return DISP_E_OVERFLOW;
      *out = T(n.u);
      return S_OK;
    case Num::Real: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      // Automation rounds halves to the even neighbour, the FPU's default rounding.
      const double r = std::nearbyint(n.d);
      // A power of two is exact in double, whereas the largest LONGLONG is not. For an unsigned
      // byte the limit is 256: 255.4 rounds to 255 and passes, 255.5 rounds to 256 and overflows.
      const double limit = std::ldexp(1.0, L::digits);  // first value above the range
      const double low = L::is_signed ? -limit : 0.0;
      if (r < low || r >= limit) return DISP_E_OVERFLOW;
      *out = T(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Integers beyond 2^53 may be rounded to the nearest double here.
double NumToDouble(const Num& n) {
  switch (n.kind) {
    case Num::Int: return double(n.i);
    case Num::UInt: return double(n.u);
    case Num::Real: return n.d;
  }
  return 0;
}

Num FromInt(LONGLONG v) {
  Num n;
  n.i = v;
  return n;
}

// --- text forms ---------------------------------------------------------------------------

BSTR FormatInteger(const Num& n) {
  char buf[32];
  auto r = n.kind == Num::UInt ? std::to_chars(buf, buf + sizeof buf, n.u)
                               : std::to_chars(buf, buf + sizeof buf, n.i);
  return BstrFromAscii(std::string_view(buf, std::size_t(r.ptr - buf)));
}

template <class F>
BSTR FormatReal(F value, int precision) {
  if (value == 0) return BstrFromAscii("0");  // also -0
  char buf[64];
  // The general form drops trailing zeros and switches to an exponent for large or tiny values:
  // 1e20 at 15 digits gives "1e+20", which is then put in upper case.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  return BstrFromAscii(kv::AsciiUpper(std::string_view(buf, std::size_t(r.ptr - buf))));
}

bool DateToText(DATE date, std::string* text) {
  // The time is written even at midnight, in a form TextToDate reads back. Fails for dates that
  // VariantTimeToSystemTime refuses.
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return false;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear,
                              st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  text->assign(buf, std::size_t(n));
  return true;
}

// "YYYY-MM-DD", then optionally ' ' or 'T' and "HH:MM" or "HH:MM:SS".
HRESULT TextToDate(std::u16string_view text, DATE* date) {
  const std::u16string_view s = Trim(text);
  std::size_t pos = 0;
  // Takes at most maxDigits digits and leaves pos behind them. A longer run therefore fails at the
  // separator expected next: "20245-01-01" stops at the 5.
  auto number = [&](std::size_t minDigits, std::size_t maxDigits, WORD* value) {
    std::size_t n = 0;
    unsigned v = 0;
    while (pos < s.size() && n < maxDigits && s[pos] >= u'0' && s[pos] <= u'9') {
      v = v * 10 + unsigned(s[pos++] - u'0');
      ++n;
    }
    *value = WORD(v);
    return n >= minDigits;
  };
  // Moves pos forward even on a mismatch, which does no harm because each caller then gives up.
  auto expect = [&](char16_t c) { return pos < s.size() && s[pos++] == c; };
  SYSTEMTIME st{};
  if (!number(4, 4, &st.wYear) || !expect(u'-') || !number(1, 2, &st.wMonth) || !expect(u'-') ||
      !number(1, 2, &st.wDay))
    return DISP_E_TYPEMISMATCH;
  if (pos < s.size()) {
    if (s[pos] != u' ' && s[pos] != u'T') return DISP_E_TYPEMISMATCH;
    ++pos;
    while (pos < s.size() && s[pos] == u' ') ++pos;
    if (!number(1, 2, &st.wHour) || !expect(u':') || !number(1, 2, &st.wMinute))
      return DISP_E_TYPEMISMATCH;
    if (pos < s.size() && (!expect(u':') || !number(1, 2, &st.wSecond)))
      return DISP_E_TYPEMISMATCH;
    if (pos != s.size()) return DISP_E_TYPEMISMATCH;
  }
  // The parser checks only the shape of the text; the calendar check happens here. "2023-02-29"
  // parses but has no such day, so it ends as a type mismatch.
  return SystemTimeToVariantTime(&st, date) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Folds unit by unit, so texts of different length can be ruled out at once.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kv::FoldNameUnit(a[i]) != kv::FoldNameUnit(b[i])) return false;
  return true;
}

// The same exclusive limits as VariantTimeToSystemTime. NaN fails both comparisons and so counts
// as out of range.
bool InDateRange(double d) { return d > -657435.0 && d < 2958466.0; }

// --- VARIANT internals ----------------------------------------------------------------------

void Zero(VARIANT* v) { std::memset(static_cast<void*>(v), 0, sizeof *v); }

// A deep copy of src into dst, which holds nothing yet.
HRESULT CopyInto(VARIANT* dst, const VARIANT* src) {
  const VARTYPE vt = src->vt;
  if (vt & VT_BYREF) {
    // A by-reference value is copied as a pointer, and its target stays with its owner. The tag is
    // still checked, so unknown types are refused.
    if (!IsValueType(vt & ~(VT_BYREF | VT_ARRAY)) && (vt & ~(VT_BYREF | VT_ARRAY)) != VT_VARIANT)
      return DISP_E_BADVARTYPE;
    *dst = *src;
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    if (!IsElementType(vt & ~VT_ARRAY)) return DISP_E_BADVARTYPE;
    // If the array copy fails, dst is left empty rather than with a stray pointer.
    Zero(dst);
    SAFEARRAY* copy = nullptr;
    if (src->parray) {
      HRESULT hr = SafeArrayCopy(src->parray, &copy);
      if (FAILED(hr)) return hr;
    }
    dst->vt = vt;
    dst->parray = copy;
    return S_OK;
  }
  if (!IsValueType(vt)) return DISP_E_BADVARTYPE;
  *dst = *src;
  // The plain assignment above made both VARIANTs point at the same string. It must be duplicated
  // here, or clearing both would free it twice.
  if (vt == VT_BSTR && src->bstrVal) {
    dst->bstrVal = CopyBstr(src->bstrVal);
    if (!dst->bstrVal) {
      // Drops the tag along with the pointer, so dst does not pass for a null string after a
      // failure.
      Zero(dst);
      return E_OUTOFMEMORY;
    }
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && src->punkVal) {
    // Interfaces are shared, not cloned: the copy holds its own reference, which VariantClear
    // later releases.
    src->punkVal->AddRef();
  }
  return S_OK;
}

// A shallow view of the value a by-reference VARIANT points at.
HRESULT Deref(const VARIANT* src, VARIANT* view, int depth = 0) {
  // The view owns nothing and must not be cleared; strings, arrays and interfaces in it still
  // belong to the source.
  if (!(src->vt & VT_BYREF)) {
    *view = *src;
    return S_OK;
  }
  // Depth limits chains of references to VARIANTs. A reference may lead to another, but the third
  // level must be a plain value, so a VARIANT that refers to itself ends in an error instead of
  // endless recursion.
  if (!src->byref || depth > 1) return E_INVALIDARG;
  const VARTYPE base = VARTYPE(src->vt & ~VT_BYREF);
  Zero(view);
  view->vt = base;
  if (base & VT_ARRAY) {
    view->parray = *src->pparray;
    return S_OK;
  }
  switch (base) {
    case VT_VARIANT: return Deref(src->pvarVal, view, depth + 1);
    // Types of equal width share one read, because the union members overlap and only the bits
    // need to move.
    case VT_I1: case VT_UI1: view->bVal = *src->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: view->iVal = *src->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR:
      view->lVal = *src->plVal;
      break;
    case VT_R4: view->fltVal = *src->pfltVal; break;
    case VT_I8: case VT_UI8: view->llVal = *src->pllVal; break;
    case VT_R8: view->dblVal = *src->pdblVal; break;
    case VT_DATE: view->date = *src->pdate; break;
    case VT_BSTR: view->bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: view->punkVal = *src->ppunkVal; break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// The numeric value of a scalar source.
HRESULT SourceNumber(const VARIANT& in, Num* n) {
  // Null, error codes and interfaces have no numeric value and fail, while an empty VARIANT counts
  // as 0.
  switch (in.vt) {
    case VT_EMPTY: *n = FromInt(0); return S_OK;
    // The cast makes the sign independent of whether plain char is signed on the platform.
    case VT_I1: *n = FromInt(static_cast<signed char>(in.cVal)); return S_OK;
    case VT_UI1: *n = FromInt(in.bVal); return S_OK;
    case VT_I2: *n = FromInt(in.iVal); return S_OK;
    case VT_UI2: *n = FromInt(in.uiVal); return S_OK;
    case VT_I4: *n = FromInt(in.lVal); return S_OK;
    case VT_INT: *n = FromInt(in.intVal); return S_OK;
    case VT_UI4: *n = FromInt(in.ulVal); return S_OK;
    case VT_UINT: *n = FromInt(in.uintVal); return S_OK;
    case VT_I8: *n = FromInt(in.llVal); return S_OK;
    case VT_UI8:
      n->kind = Num::UInt;
      n->u = in.ullVal;
      return S_OK;
    // True is stored as -1, so it converts to -1 in signed and floating-point targets.
    case VT_BOOL: *n = FromInt(in.boolVal); return S_OK;
    case VT_R4:
      n->kind = Num::Real;
      n->d = in.fltVal;
      return S_OK;
    case VT_R8:
      n->kind = Num::Real;
      n->d = in.dblVal;
      return S_OK;
    case VT_DATE:
      n->kind = Num::Real;
      n->d = in.date;
      return S_OK;
    case VT_BSTR: return ParseNumber(ViewOf(in.bstrVal), n);
    case VT_LPWSTR:
      return ParseNumber(in.pwszVal ? std::u16string_view(in.pwszVal) : u"", n);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Only for the two text types; with another tag it would take an unrelated union member for a
// pointer.
std::u16string_view SourceText(const VARIANT& in) {
  return in.vt == VT_BSTR ? ViewOf(in.bstrVal)
                          : (in.pwszVal ? std::u16string_view(in.pwszVal) : u"");
}

HRESULT ToNumber(const VARIANT& in, VARTYPE vt, VARIANT* out) {
  Num n;
  HRESULT hr = SourceNumber(in, &n);
  if (FAILED(hr)) return hr;
  // True is all bits set, whatever the width, when it lands in an unsigned type.
  if (in.vt == VT_BOOL && n.i == -1 && (vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 ||
                                        vt == VT_UINT || vt == VT_UI8)) {
    out->vt = vt;
    // Clears all eight bytes first, so that nothing is left above a narrower value.
    out->ullVal = 0;
    switch (vt) {
      case VT_UI1: out->bVal = 0xFF; break;
      case VT_UI2: out->uiVal = 0xFFFF; break;
      case VT_UI4: case VT_UINT: out->ulVal = 0xFFFFFFFFu; break;
      default: out->ullVal = ~0ull; break;
    }
    return S_OK;
  }
  switch (vt) {
    case VT_I1: {
      // The range is checked as signed char, so it is -128..127 even where plain char is unsigned.
      signed char v = 0;
      hr = NumTo(n, &v);
      out->cVal = CHAR(v);
      break;
    }
    case VT_UI1: hr = NumTo(n, &out->bVal); break;
    case VT_I2: hr = NumTo(n, &out->iVal); break;
    case VT_UI2: hr = NumTo(n, &out->uiVal); break;
    case VT_I4: hr = NumTo(n, &out->lVal); break;
    case VT_INT: hr = NumTo(n, &out->intVal); break;
    case VT_UI4: hr = NumTo(n, &out->ulVal); break;
    case VT_UINT: hr = NumTo(n, &out->uintVal); break;
    case VT_I8: hr = NumTo(n, &out->llVal); break;
    case VT_UI8: hr = NumTo(n, &out->ullVal); break;
    case VT_R4: {
      const double d = NumToDouble(n);
      // Only finite values can overflow: 1e39 is refused, while infinity and NaN carry over to
      // float.
      if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
        return DISP_E_OVERFLOW;
      out->fltVal = float(d);
      break;
    }
    case VT_R8: out->dblVal = NumToDouble(n); break;
    case VT_DATE: {
      const double d = NumToDouble(n);
      if (!InDateRange(d)) return DISP_E_OVERFLOW;
      out->date = d;
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  // The tag is set last, so a failed conversion leaves out still marked as empty.
  out->vt = vt;
  return S_OK;
}

// Integers take the default branch, and the other supported types have a form of their own. The
// result is a new BSTR that out owns.
HRESULT ToText(const VARIANT& in, USHORT flags, VARIANT* out) {
  BSTR b = nullptr;
  switch (in.vt) {
    case VT_EMPTY: b = AllocBytes(nullptr, 0); break;
    case VT_LPWSTR: {
      const std::u16string_view s = SourceText(in);
      b = AllocBytes(s.data(), UINT(s.size() * 2));
      break;
    }
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        b = BstrFromAscii(in.boolVal ? "True" : "False");
      else
        b = BstrFromAscii(in.boolVal ? "-1" : "0");
      break;
    case VT_R4: b = FormatReal(in.fltVal, 7); break;
    // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 becomes "0.3". The text may
    // therefore not convert back to the identical double.
    case VT_R8: b = FormatReal(in.dblVal, 15); break;
    case VT_DATE: {
      std::string text;
      if (!DateToText(in.date, &text)) return DISP_E_OVERFLOW;
      b = BstrFromAscii(text);
      break;
    }
    default: {
      if (!IsNumericType(in.vt)) return DISP_E_TYPEMISMATCH;
      Num n;
      HRESULT hr = SourceNumber(in, &n);
      if (FAILED(hr)) return hr;
      b = FormatInteger(n);
      break;
    }
  }
  // Each branch that gets here has tried to create a string, even an empty one, so null means that
  // the allocation failed.
  if (!b) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

bool IsNonZero(const Num& n) {
  return n.kind == Num::Int ? n.i != 0 : n.kind == Num::UInt ? n.u != 0 : n.d != 0;
}

// The words are tried before numbers, ignoring case and outer blanks. Numbers are not rounded
// first, so 0.4 is true here although it would convert to the integer 0.
HRESULT ToBool(const VARIANT& in, VARIANT* out) {
  bool value;
  Num n;
  if (in.vt == VT_BSTR || in.vt == VT_LPWSTR) {
    const std::u16string_view s = Trim(SourceText(in));
    if (EqualsNoCase(s, u"true"))
      value = true;
    else if (EqualsNoCase(s, u"false"))
      value = false;
    else if (SUCCEEDED(ParseNumber(s, &n)))
      value = IsNonZero(n);
    else
      return DISP_E_TYPEMISMATCH;
  } else {
    HRESULT hr = SourceNumber(in, &n);
    if (FAILED(hr)) return hr;
    value = IsNonZero(n);
  }
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// An empty VARIANT and a null pointer both give a null interface of the wanted type.
HRESULT ToInterface(const VARIANT& in, VARTYPE vt, VARIANT* out) {
  if (in.vt == VT_EMPTY) {
    out->vt = vt;
    out->punkVal = nullptr;
    return S_OK;
  }
  if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  if (!in.punkVal) {
    out->vt = vt;
    out->punkVal = nullptr;
    return S_OK;
  }
  void* p = nullptr;
  // QueryInterface hands back a pointer that already carries a reference. It passes to out, so
  // there is no AddRef here.
  if (FAILED(in.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)) ||
      !p)
    return DISP_E_TYPEMISMATCH;
  out->vt = vt;
  if (vt == VT_DISPATCH)
    out->pdispVal = static_cast<IDispatch*>(p);
  else
    out->punkVal = static_cast<IUnknown*>(p);
  return S_OK;
}

// The order of these tests matters, since each later one relies on the cases already ruled out.
// The input is a borrowed view from Deref, and out must start empty.
HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT* out) {
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  // Has to come first: it allows plain copies of null, error, array and VT_LPWSTR values, which
  // the tests below would refuse as conversions.
  if (in.vt == vt) return CopyInto(out, &in);
  if ((vt & VT_ARRAY) || (in.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  // VT_LPWSTR can be a source but not a target, because a VARIANT would not own the text made for
  // it.
  if (!IsValueType(vt) || vt == VT_LPWSTR) return DISP_E_BADVARTYPE;
  if (!IsValueType(in.vt)) return DISP_E_BADVARTYPE;
  if (in.vt == VT_NULL || vt == VT_NULL || vt == VT_EMPTY || in.vt == VT_ERROR ||
      vt == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return ToInterface(in, vt, out);
  if (in.vt == VT_UNKNOWN || in.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) return ToText(in, flags, out);
  if (vt == VT_BOOL) return ToBool(in, out);
  // Text going to a date must have the calendar form. A number in text such as "45000" is refused,
  // although the same value as a number converts.
  if (vt == VT_DATE && (in.vt == VT_BSTR || in.vt == VT_LPWSTR)) {
    DATE d;
    HRESULT hr = TextToDate(SourceText(in), &d);
    if (FAILED(hr)) return hr;
    out->vt = VT_DATE;
    out->date = d;
    return S_OK;
  }
  return ToNumber(in, vt, out);
}

// --- SAFEARRAY internals --------------------------------------------------------------------

// The descriptor sits behind a small header that keeps the element type, so that
// SafeArrayGetVartype needs no guessing from the feature bits.
constexpr std::size_t kHeader = 16;
constexpr UINT kMaxDims = 64;

// The structure already includes one bound, so only the others are added. With dims at 0 the
// subtraction would wrap.
std::size_t DescriptorSize(UINT dims) {
  return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
}

SAFEARRAYBOUND& Bound(SAFEARRAY* psa, UINT i) { return psa->rgsabound[i]; }

// Reads in front of the descriptor, so it works only for arrays made by SafeArrayCreate.
VARTYPE StoredType(SAFEARRAY* psa) {
  VARTYPE vt;
  std::memcpy(&vt, reinterpret_cast<BYTE*>(psa) - kHeader, sizeof vt);
  return vt;
}

// One dimension without elements makes the whole count 0.
std::size_t ElementCount(SAFEARRAY* psa) {
  std::size_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) n *= Bound(psa, i).cElements;
  return n;
}

// Frees what the slot owns but leaves a string or interface pointer in place, so the caller must
// overwrite the slot or give up its memory.
void ReleaseElement(VARTYPE vt, BYTE* p) {
  switch (vt) {
    case VT_BSTR: {
      BSTR b;
      std::memcpy(&b, p, sizeof b);
      SysFreeString(b);
      break;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      IUnknown* u;
      std::memcpy(&u, p, sizeof u);
      if (u) u->Release();
      break;
    }
    case VT_VARIANT: VariantClear(reinterpret_cast<VARIANT*>(p)); break;
    default: break;
  }
}

// The first index varies fastest. With bounds of 3 elements from 1 and 4 from 0, indices {2, 1}
// give 1 * 1 + 1 * 3 = offset 4.
HRESULT ElementAt(SAFEARRAY* psa, const LONG* indices, BYTE** element) {
  if (!psa || !indices) return E_INVALIDARG;
  std::size_t offset = 0, stride = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    const SAFEARRAYBOUND& b = Bound(psa, i);
    // Subtracted in 64 bits, since two extreme LONG values could overflow 32.
    const LONGLONG rel = LONGLONG(indices[i]) - b.lLbound;
    // In an array with an empty dimension no index passes, so its null data pointer is never used.
    if (rel < 0 || rel >= LONGLONG(b.cElements)) return DISP_E_BADINDEX;
    offset += std::size_t(rel) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

}  // namespace

// --- BSTR ---------------------------------------------------------------------------------------

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  const std::size_t n = kv::WcsLen(text);
  // Checked in characters, so that doubling the length cannot wrap a UINT.
  if (n > kMaxBytes / 2) return nullptr;
  return AllocBytes(text, UINT(n * 2));
}

// Takes exactly length characters, zeros included, so the text needs no terminator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxBytes / 2) return nullptr;
  return AllocBytes(text, length * 2);
}

// The length may be odd; SysStringLen then rounds down, and 5 bytes count as 2 characters.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocBytes(bytes, length); }

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE;
  // The new string is built before the old one is freed, because text may point into the old one.
  // A failure also leaves *bstr as it was. Null text gives an empty string, not a null one.
  BSTR fresh = text ? SysAllocString(text) : AllocBytes(nullptr, 0);
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (!bstr) return FALSE;
  BSTR fresh = SysAllocStringLen(text, length);
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(Base(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  const BYTE* p = Base(bstr);
  return UINT(p[0]) | UINT(p[1]) << 8 | UINT(p[2]) << 16 | UINT(p[3]) << 24;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

// Compares code units, not by any language's sorting rules, and the locale is unused. Null equals
// empty, and a prefix sorts first: "ab" is less than "abc".
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG flags) {
  const std::u16string_view a = ViewOf(left), b = ViewOf(right);
  const bool fold = (flags & NORM_IGNORECASE) != 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = fold ? kv::FoldNameUnit(a[i]) : a[i];
    const char16_t y = fold ? kv::FoldNameUnit(b[i]) : b[i];
    if (x != y) return x < y ? VARCMP_LT : VARCMP_GT;
  }
  if (a.size() == b.size()) return VARCMP_EQ;
  return a.size() < b.size() ? VARCMP_LT : VARCMP_GT;
}

// --- VARIANT ------------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  // Releases nothing, so it is for fresh memory; on a VARIANT that owns something it would leak.
  if (v) Zero(v);
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  const VARTYPE vt = v->vt;
  // The target of a reference belongs to someone else, so it is only forgotten, not freed.
  if (vt & VT_BYREF) {
    const VARTYPE base = VARTYPE(vt & ~(VT_BYREF | VT_ARRAY));
    if (!IsValueType(base) && base != VT_VARIANT) return DISP_E_BADVARTYPE;
  } else if (vt & VT_ARRAY) {
    if (!IsElementType(VARTYPE(vt & ~VT_ARRAY))) return DISP_E_BADVARTYPE;
    HRESULT hr = SafeArrayDestroy(v->parray);
    // A locked array cannot be destroyed; the VARIANT then keeps it and stays unchanged.
    if (FAILED(hr)) return hr;
  } else if (!IsValueType(vt)) {
    return DISP_E_BADVARTYPE;
  } else if (vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && v->punkVal) {
    v->punkVal->Release();
  }
  // Leaves an empty VARIANT, so clearing it again does nothing.
  Zero(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT copy;
  // Copied before dest is cleared, since src may live inside something dest owns, such as an
  // element of its array.
  HRESULT hr = CopyInto(&copy, src);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    // Clearing dest can fail, for instance on a locked array, and the new copy then has no other
    // owner.
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  // Borrowed from src, so it is not cleared on any path; only the deep copy made from it owns
  // anything.
  VARIANT view;
  HRESULT hr = Deref(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  if (FAILED(hr = CopyInto(&copy, &view))) return hr;
  // dest may be src: the value is read before dest is cleared.
  if (FAILED(hr = VariantClear(dest))) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_INVARIANT, flags, vt);
}

// The locale is ignored, so numbers and dates have the same text form everywhere. The old content
// of dest is released, so dest must already be a valid VARIANT.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT in;
  HRESULT hr = Deref(src, &in);
  if (FAILED(hr)) return hr;
  // The result is built apart and put in place last, so that dest == src works and a failed
  // conversion leaves dest untouched.
  VARIANT out;
  Zero(&out);
  hr = Convert(in, flags, vt, &out);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  *dest = out;
  return S_OK;
}

// --- SAFEARRAY ----------------------------------------------------------------------------------

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (!IsElementType(vt) || dims == 0 || dims > kMaxDims || !bounds) return nullptr;
  const ULONG size = ElementSize(vt);
  std::size_t count = 1;
  for (UINT i = 0; i < dims; ++i) {
    const ULONG n = bounds[i].cElements;
    // Dividing the limit avoids overflowing the product being tested, and a zero count is skipped
    // because it would be the divisor.
    if (n != 0 && count > std::numeric_limits<std::size_t>::max() / size / n) return nullptr;
    count *= n;
  }
  void* data = nullptr;
  if (count != 0) {
    // Zeroed memory is a valid start for each element type: null strings and interfaces, empty
    // VARIANTs. Cleaning up a half-filled array depends on this.
    data = std::calloc(count, size);
    if (!data) return nullptr;
  }
  auto* block = static_cast<BYTE*>(std::calloc(1, kHeader + DescriptorSize(dims)));
  if (!block) {
    std::free(data);
    return nullptr;
  }
  // Stored at the start of the header, where StoredType looks for it.
  std::memcpy(block, &vt, sizeof vt);
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  psa->cDims = USHORT(dims);
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->pvData = data;
  psa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
  if (vt == VT_UNKNOWN) psa->fFeatures |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) psa->fFeatures |= FADF_DISPATCH;
  if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
  for (UINT i = 0; i < dims; ++i) Bound(psa, i) = bounds[i];
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  // Null counts as success, which lets VariantClear handle an array VARIANT without an array.
  if (!psa) return S_OK;
  if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  const VARTYPE vt = StoredType(psa);
  if (psa->pvData) {
    const std::size_t n = ElementCount(psa);
    auto* p = static_cast<BYTE*>(psa->pvData);
    // Elements go before the block, because their pointers are stored in it.
    for (std::size_t i = 0; i < n; ++i) ReleaseElement(vt, p + i * psa->cbElements);
    std::free(psa->pvData);
  }
  std::free(reinterpret_cast<BYTE*>(psa) - kHeader);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = StoredType(psa);
  // The copy starts unlocked, whatever the lock count of the source.
  SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  const std::size_t n = ElementCount(psa);
  auto* from = static_cast<BYTE*>(psa->pvData);
  auto* to = static_cast<BYTE*>(copy->pvData);
  for (std::size_t i = 0; i < n; ++i) {
    BYTE* s = from + i * psa->cbElements;
    BYTE* d = to + i * psa->cbElements;
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
      BSTR b;
      std::memcpy(&b, s, sizeof b);
      BSTR c = CopyBstr(b);
      if (b && !c) hr = E_OUTOFMEMORY;
      // Stored even when the copy failed: the slot then holds null, which the clean-up below can
      // release.
      std::memcpy(d, &c, sizeof c);
    } else if (vt == VT_VARIANT) {
      hr = CopyInto(reinterpret_cast<VARIANT*>(d), reinterpret_cast<VARIANT*>(s));
    } else {
      std::memcpy(d, s, psa->cbElements);
      if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        IUnknown* u;
        std::memcpy(&u, s, sizeof u);
        // The copied pointer is a second owner of the same object, so it needs its own reference.
        if (u) u->AddRef();
      }
    }
    if (FAILED(hr)) {
      // Releases the elements copied so far; slots not yet reached are zero and own nothing.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & FADF_FIXEDSIZE) return E_INVALIDARG;
  const VARTYPE vt = StoredType(psa);
  // Only the last dimension can change. It varies slowest, so growing or shrinking it touches just
  // the end of the block: 3 x 4 to 3 x 5 keeps elements 0..11 and adds 12..14.
  SAFEARRAYBOUND& last = Bound(psa, psa->cDims - 1u);
  std::size_t inner = 1;
  for (UINT i = 0; i + 1u < psa->cDims; ++i) inner *= Bound(psa, i).cElements;
  const std::size_t oldCount = inner * last.cElements;
  if (bound->cElements != 0 && inner != 0 &&
      inner > std::numeric_limits<std::size_t>::max() / psa->cbElements / bound->cElements)
    return E_OUTOFMEMORY;
  const std::size_t newCount = inner * bound->cElements;
  auto* data = static_cast<BYTE*>(psa->pvData);
  if (newCount > oldCount) {
    // An array that was empty has null data, which realloc treats as a new allocation. On failure
    // the old block and the descriptor remain valid.
    auto* grown = static_cast<BYTE*>(std::realloc(data, newCount * psa->cbElements));
    if (!grown) return E_OUTOFMEMORY;
    data = grown;
    // New slots must be zero before they are read or released as strings, interfaces or VARIANTs.
    std::memset(data + oldCount * psa->cbElements, 0, (newCount - oldCount) * psa->cbElements);
  } else {
    // A smaller array keeps its block: nothing can fail once elements are freed.
    for (std::size_t i = newCount; i < oldCount; ++i)
      ReleaseElement(vt, data + i * psa->cbElements);
    if (newCount == 0) {
      std::free(data);
      // Null data is how SafeArrayCreate marks an empty array too.
      data = nullptr;
    }
  }
  psa->pvData = data;
  // Takes over the lower bound as well, so the same elements may be reached by other indices
  // afterwards.
  last = *bound;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  // Dimensions are numbered from 1 here but stored from 0.
  if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
  *bound = Bound(psa, dim - 1).lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive: 3 elements from 1 end at 3, and an empty dimension from 0 ends
  // at -1.
  const SAFEARRAYBOUND& b = Bound(psa, dim - 1);
  *bound = LONG(LONGLONG(b.lLbound) + LONGLONG(b.cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = StoredType(psa);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // One more lock would wrap the count to 0 and make the array look unlocked.
  if (psa->cLocks == 0xFFFFFFFFu) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// The lock keeps the block from being resized or destroyed while the pointer is in use, so each
// success needs a SafeArrayUnaccessData. The pointer is null for an array without elements.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Gives a pointer into the array without taking a lock; a later resize or destruction can leave it
// dangling.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element) {
  if (!element) return E_INVALIDARG;
  BYTE* p;
  HRESULT hr = ElementAt(psa, indices, &p);
  if (FAILED(hr)) return hr;
  *element = p;
  return S_OK;
}

// The caller receives an independent copy, or a reference of its own for interfaces, and must
// release it. The old content of out is overwritten without being freed.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out) {
  if (!out) return E_INVALIDARG;
  BYTE* p;
  HRESULT hr = ElementAt(psa, indices, &p);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = StoredType(psa);
  if (vt == VT_BSTR) {
    BSTR b;
    std::memcpy(&b, p, sizeof b);
    BSTR c = CopyBstr(b);
    if (b && !c) return E_OUTOFMEMORY;
    std::memcpy(out, &c, sizeof c);
  } else if (vt == VT_VARIANT) {
    return CopyInto(static_cast<VARIANT*>(out), reinterpret_cast<VARIANT*>(p));
  } else {
    std::memcpy(out, p, psa->cbElements);
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      IUnknown* u;
      std::memcpy(&u, p, sizeof u);
      if (u) u->AddRef();
    }
  }
  return S_OK;
}

// For strings and interfaces, value is the BSTR or interface pointer itself; for other types it
// points at the data. The array stores its own copy or reference, and the caller keeps what it
// passed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
  BYTE* p;
  HRESULT hr = ElementAt(psa, indices, &p);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = StoredType(psa);
  if (vt == VT_BSTR) {
    BSTR source = static_cast<BSTR>(value);
    // Copied before the old element is released, because the caller may pass the very string
    // stored in that slot.
    BSTR c = CopyBstr(source);
    if (source && !c) return E_OUTOFMEMORY;
    ReleaseElement(vt, p);
    std::memcpy(p, &c, sizeof c);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    auto* u = static_cast<IUnknown*>(value);
    if (u) u->AddRef();  // before the release: the new value may be the old one
    ReleaseElement(vt, p);
    std::memcpy(p, &u, sizeof u);
  } else if (vt == VT_VARIANT) {
    if (!value) return E_INVALIDARG;
    // VariantCopy also clears the old element, and does nothing when value is that same element.
    return VariantCopy(reinterpret_cast<VARIANT*>(p), static_cast<VARIANT*>(value));
  } else {
    if (!value) return E_INVALIDARG;
    std::memcpy(p, value, psa->cbElements);
  }
  return S_OK;
}
