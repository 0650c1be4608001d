// BSTR layout, VARIANT copies and conversions, and SAFEARRAY bounds and element ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Win/Variant.h"

namespace {

// A counted object on the stack: tests read its count, and it never deletes itself.
class Counted : public IDispatch {
 public:
  // A successful query hands out a counted reference that the caller must release. A refused one
  // sets the pointer to null and leaves the count alone.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ~Counted() override = default;
  // The first reference stands for the test's own variable, so a test that gives back all it took
  // ends at 1.
  ULONG refs = 1;
};

// Refuses IDispatch, which lets a test see a conversion to VT_DISPATCH fail and check that the
// failure kept no reference.
class UnknownOnly : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ~UnknownOnly() override = default;
  ULONG refs = 1;
};

// Takes the length from the BSTR and not from the first zero, so embedded zeros survive. A null
// BSTR reads as empty text, so tests that care about null compare the pointer itself.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u""; }

// The result owns a fresh BSTR that has no destructor to free it, so whoever calls this must pass
// it to VariantClear.
VARIANT Str(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// Copies the raw bytes to the start of the union, where its members share one address. T must
// therefore be the type that vt names and no larger than the eight bytes of llVal. Nothing is
// allocated, so the result needs no clearing.
template <class T>
VARIANT Val(VARTYPE vt, T value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  std::memcpy(&v.llVal, &value, sizeof value);
  return v;
}

// Brings the numeric types to one type that can be compared with a table value. A type not listed
// gives NaN, which equals nothing, so an unexpected vt makes the comparison fail.
long double ValueOf(const VARIANT& v) {
  switch (v.vt) {
    // The cast keeps negative values negative even where plain char is unsigned.
    case VT_I1: return static_cast<signed char>(v.cVal);
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_INT: return v.intVal;
    case VT_UINT: return v.uintVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return v.ullVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_BOOL: return v.boolVal;
    default: return std::nanl("");
  }
}

TEST(WinBstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"abc");
  // The length sits in the four bytes before the pointer and counts bytes without the terminator,
  // so three characters give 6.
  const auto* raw = reinterpret_cast<const BYTE*>(b) - 4;
  const BYTE expected[] = {6, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(raw, expected, sizeof expected));
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);

  // The pointer may move into the text it replaces.
  ASSERT_TRUE(SysReAllocString(&b, b + 1));
  EXPECT_EQ(Text(b), u"bc");
  SysFreeString(b);

  BSTR odd = SysAllocStringByteLen("xyz", 3);
  const auto* oddRaw = reinterpret_cast<const BYTE*>(odd) - 4;
  const BYTE oddExpected[] = {3, 0, 0, 0, 'x', 'y', 'z', 0, 0};
  EXPECT_EQ(0, std::memcmp(oddRaw, oddExpected, sizeof oddExpected));
  // Three bytes hold one whole 16-bit character, so the odd byte is left out of this length though
  // the prefix still counts it.
  EXPECT_EQ(SysStringLen(odd), 1u);
  // This reads bytes 4 and 5 of the text, one byte further than the comparison above reached.
  EXPECT_EQ(odd[2], 0);  // a whole zero character after the bytes
  SysFreeString(odd);

  BSTR inner = SysAllocStringLen(u"a\0b", 3);
  // The length comes from the argument, so the zero in the middle does not end the text.
  EXPECT_EQ(SysStringLen(inner), 3u);
  EXPECT_EQ(Text(inner), std::u16string(u"a\0b", 3));
  SysFreeString(inner);

  // With no source text the call still allocates room for two characters, to be filled in later.
  BSTR blank = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(blank[0], 0);
  EXPECT_EQ(SysStringLen(blank), 2u);
  SysFreeString(blank);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(WinBstr, CompareWithAndWithoutCase) {
  CComBSTR abc(u"abc"), ABC(u"ABC"), abd(u"ABD"), ab(u"ab"), empty(u"");
  EXPECT_EQ(VarBstrCmp(abc, ABC, LOCALE_USER_DEFAULT, 0), VARCMP_GT);  // 'a' after 'A'
  EXPECT_EQ(VarBstrCmp(abc, ABC, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(abc, abd, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(ab, abc, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(abc, ab, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  // A null BSTR and an empty one count as the same text.
  EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  // Cyrillic and accented Latin letters, and the Polish and Latvian ones below, show that ignoring
  // case must reach beyond ASCII.
  CComBSTR lower(u"\u043f\u0440\u0438\u0432\u0435\u0442 \u00e9t\u00e9"),
      upper(u"\u041f\u0420\u0418\u0412\u0415\u0422 \u00c9T\u00c9");
  EXPECT_EQ(VarBstrCmp(lower, upper, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_EQ);
  CComBSTR city(u"\u0142\u00f3d\u017a \u0101"), CITY(u"\u0141\u00d3D\u0179 \u0100");
  EXPECT_EQ(VarBstrCmp(city, CITY, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(city, CITY, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
}

// The value is read only when hr is S_OK; failing rows carry a 0 that is never compared.
struct TextToNumber {
  const char16_t* text;
  VARTYPE vt;
  HRESULT hr;
  long double value;
};

// Rounding comes before the range check, so "-0.5" fits an unsigned byte as 0 while "-1" overflows
// VT_UI4. Where a limit is tested, the row beside it often lies just one past, as
// 18446744073709551615 and 18446744073709551616 do for VT_UI8. Text that is not wholly a number is
// a type mismatch, not an overflow.
TEST(WinVariant, TextToNumbers) {
  const TextToNumber cases[] = {
      {u" 42 ", VT_I4, S_OK, 42},
      {u"-17", VT_I2, S_OK, -17},
      {u"+5", VT_UI1, S_OK, 5},
      {u"\t7\r\n", VT_UI2, S_OK, 7},
      {u"3.5", VT_I4, S_OK, 4},
      {u"2.5", VT_I4, S_OK, 2},  // halves go to the even neighbour
      {u"-2.5", VT_I8, S_OK, -2},
      {u"1e3", VT_UINT, S_OK, 1000},
      {u"0.1", VT_R8, S_OK, 0.1},
      {u"-0.5", VT_UI1, S_OK, 0},
      {u"-2147483648", VT_I4, S_OK, -2147483648.0L},
      {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {u"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {u"-1", VT_UI4, DISP_E_OVERFLOW, 0},
      {u"-129", VT_I1, DISP_E_OVERFLOW, 0},
      {u"18446744073709551615", VT_UI8, S_OK, 18446744073709551615.0L},
      {u"18446744073709551616", VT_UI8, DISP_E_OVERFLOW, 0},
      {u"-9223372036854775808", VT_I8, S_OK, -9223372036854775808.0L},
      {u"9223372036854775808", VT_I8, DISP_E_OVERFLOW, 0},
      {u"3.5e38", VT_R4, DISP_E_OVERFLOW, 0},
      {u"1e400", VT_R8, DISP_E_OVERFLOW, 0},
      {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"   ", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"0x10", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"1 2", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"--1", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"1e", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u".", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"\uff11", VT_I4, DISP_E_TYPEMISMATCH, 0},  // a full-width digit is not a digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text case " << (&c - cases) << " vt " << c.vt);
    // dest starts with a known number, so the failure branch can tell an untouched variant from
    // one that was cleared.
    CComVariant src(c.text), dest(int32_t(7));
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, c.vt), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(dest.vt, c.vt);
      EXPECT_EQ(ValueOf(dest), c.value);
    } else {
      EXPECT_EQ(dest.vt, VT_I4);  // a failed conversion leaves dest as it was
      EXPECT_EQ(dest.lVal, 7);
    }
  }
}

// The rows are built with Val and own no memory, so the table is not cleared; a row made with Str
// would have to be.
struct ToText {
  VARIANT src;
  USHORT flags;
  const char16_t* text;
};

// Doubles are written with up to 15 significant digits and floats with up to 7, so 1.0 / 3 ends
// after fifteen threes. 16777217 does not fit a float and is stored as 16777216, which seven
// digits show as 1.677722E+07.
TEST(WinVariant, ValuesToText) {
  const ToText cases[] = {
      {Val<LONG>(VT_I4, -123), 0, u"-123"},
      {Val<BYTE>(VT_UI1, 255), 0, u"255"},
      {Val<ULONGLONG>(VT_UI8, ~0ull), 0, u"18446744073709551615"},
      {Val<LONGLONG>(VT_I8, std::numeric_limits<LONGLONG>::min()), 0, u"-9223372036854775808"},
      {Val<double>(VT_R8, 0.1), 0, u"0.1"},
      {Val<double>(VT_R8, 2.5), 0, u"2.5"},
      {Val<double>(VT_R8, 1.0 / 3), 0, u"0.333333333333333"},
      {Val<double>(VT_R8, 1e20), 0, u"1E+20"},
      {Val<double>(VT_R8, 123456789012345678.0), 0, u"1.23456789012346E+17"},
      {Val<double>(VT_R8, 1e-5), 0, u"1E-05"},
      {Val<double>(VT_R8, -0.0), 0, u"0"},
      {Val<float>(VT_R4, 0.1f), 0, u"0.1"},
      {Val<float>(VT_R4, 16777217.0f), 0, u"1.677722E+07"},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), VARIANT_ALPHABOOL, u"True"},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE), VARIANT_ALPHABOOL, u"False"},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), 0, u"-1"},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE), 0, u"0"},
      {Val<DATE>(VT_DATE, 36526.5), 0, u"2000-01-01 12:00:00"},
      {Val<DATE>(VT_DATE, -1.75), 0, u"1899-12-29 18:00:00"},
      {Val<DATE>(VT_DATE, 0.0), 0, u"1899-12-30 00:00:00"},
      {Val<int>(VT_EMPTY, 0), 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value case " << (&c - cases));
    CComVariant dest;
    ASSERT_EQ(VariantChangeType(&dest, &c.src, c.flags, VT_BSTR), S_OK);
    ASSERT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(Text(dest.bstrVal), c.text);
  }
}

// Unlike the rows of ToText, src may own a BSTR here, which the test frees after its last use.
struct Change {
  VARIANT src;
  VARTYPE vt;
  HRESULT hr;
  long double value;
};

// Halves go to the even neighbour before the range check: 255.5 becomes 256 and overflows a byte,
// while 254.5 becomes 254 and fits. VARIANT_TRUE is -1, so an unsigned target gets all bits set,
// 255 for VT_UI1. A date goes to an integer by the same rule, 36526.5 giving 36526.
TEST(WinVariant, NumbersBooleansAndDates) {
  const Change cases[] = {
      {Val<LONG>(VT_I4, 300), VT_UI1, DISP_E_OVERFLOW, 0},
      {Val<double>(VT_R8, 255.5), VT_UI1, DISP_E_OVERFLOW, 0},  // rounds to 256
      {Val<double>(VT_R8, 254.5), VT_UI1, S_OK, 254},
      {Val<double>(VT_R8, std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {Val<ULONGLONG>(VT_UI8, ~0ull), VT_I8, DISP_E_OVERFLOW, 0},
      {Val<LONGLONG>(VT_I8, 1LL << 40), VT_I4, DISP_E_OVERFLOW, 0},
      {Val<LONGLONG>(VT_I8, -1), VT_UI8, DISP_E_OVERFLOW, 0},
      {Val<double>(VT_R8, 1e300), VT_R4, DISP_E_OVERFLOW, 0},
      {Val<LONG>(VT_I4, 123456), VT_R8, S_OK, 123456},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), VT_I4, S_OK, -1},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), VT_UI1, S_OK, 255},
      {Val<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), VT_UI8, S_OK, 18446744073709551615.0L},
      {Val<LONG>(VT_I4, 5), VT_BOOL, S_OK, VARIANT_TRUE},
      {Val<double>(VT_R8, 0.0), VT_BOOL, S_OK, VARIANT_FALSE},
      {Str(u"true"), VT_BOOL, S_OK, VARIANT_TRUE},
      {Str(u" FALSE "), VT_BOOL, S_OK, VARIANT_FALSE},
      {Str(u"2"), VT_BOOL, S_OK, VARIANT_TRUE},
      {Str(u"0"), VT_BOOL, S_OK, VARIANT_FALSE},
      {Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {Str(u"2000-01-01 12:00:00"), VT_DATE, S_OK, 36526.5},
      {Str(u"2000-01-01"), VT_DATE, S_OK, 36526.0},
      {Str(u"2000-01-01T06:00"), VT_DATE, S_OK, 36526.25},
      {Str(u"1899-12-29 18:00:00"), VT_DATE, S_OK, -1.75},
      {Str(u"2000-13-01"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {Str(u"2000-02-30"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {Str(u"2000-01-01 25:00"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {Str(u"yesterday"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {Val<DATE>(VT_DATE, 36526.5), VT_R8, S_OK, 36526.5},
      {Val<DATE>(VT_DATE, 36526.5), VT_I4, S_OK, 36526},
      {Val<LONG>(VT_I4, 2), VT_DATE, S_OK, 2.0},
      {Val<double>(VT_R8, 3e6), VT_DATE, DISP_E_OVERFLOW, 0},
      {Val<int>(VT_EMPTY, 0), VT_I4, S_OK, 0},
      {Val<int>(VT_EMPTY, 0), VT_BOOL, S_OK, VARIANT_FALSE},
      {Val<int>(VT_NULL, 0), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Val<int>(VT_NULL, 0), VT_BSTR, DISP_E_TYPEMISMATCH, 0},
      {Val<LONG>(VT_ERROR, 5), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Val<LONG>(VT_I4, 1), VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, 0},
      {Val<LONG>(VT_I4, 1), 0x7F, DISP_E_BADVARTYPE, 0},
      {Val<LONG>(VT_I4, 1), VT_I4 | VT_ARRAY, DISP_E_TYPEMISMATCH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "change case " << (&c - cases));
    CComVariant dest;
    EXPECT_EQ(VariantChangeType(&dest, &c.src, 0, c.vt), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(dest.vt, c.vt);
      EXPECT_EQ(ValueOf(dest), c.value);
    } else {
      EXPECT_EQ(dest.vt, VT_EMPTY);
    }
  }
  for (const auto& c : cases) {
    // The struct copy shares the row's BSTR pointer, so clearing the copy frees the row's text. It
    // is needed because the table is const, and it must follow the loop that reads the rows.
    VARIANT src = c.src;
    VariantClear(&src);
  }
}

TEST(WinVariant, ConvertsInPlaceAndThroughReferences) {
  CComVariant v(u" 42");
  // Source and destination are the same variant, so the old text must be read before it is
  // released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  ASSERT_EQ(v.ChangeType(VT_BSTR), S_OK);
  EXPECT_EQ(Text(v.bstrVal), u"42");
  EXPECT_EQ(v.ChangeType(VT_DATE), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_BSTR);  // unchanged by the failure

  LONG target = 1234;
  VARIANT ref;
  VariantInit(&ref);
  // A reference variant points at the caller's variable: conversion reads through it, and clearing
  // must leave the variable alone.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  CComVariant text;
  ASSERT_EQ(VariantChangeType(&text, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(text.bstrVal), u"1234");
  EXPECT_EQ(VariantClear(&ref), S_OK);  // owns nothing
  EXPECT_EQ(target, 1234);

  CComBSTR owned(u"7");
  VARIANT refText;
  VariantInit(&refText);
  refText.vt = VT_BYREF | VT_BSTR;
  // The address of the BSTR inside owned is borrowed, so owned still frees the text at the end of
  // the test.
  refText.pbstrVal = &owned.m_str;
  CComVariant number;
  ASSERT_EQ(VariantChangeType(&number, &refText, 0, VT_UI2), S_OK);
  EXPECT_EQ(number.uiVal, 7);
}

TEST(WinVariant, InterfacesAreCountedAcrossCopyClearAndChange) {
  Counted obj;
  {
    CComVariant a(static_cast<IDispatch*>(&obj));
    EXPECT_EQ(obj.refs, 2u);
    CComVariant b(a);
    EXPECT_EQ(obj.refs, 3u);
    CComVariant unk;
    // The converted variant holds a reference of its own beside those of obj, a and b, which makes
    // four.
    ASSERT_EQ(VariantChangeType(&unk, &a, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(unk.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs, 4u);
    // The query adds a reference and the replaced VT_UNKNOWN value gives one up, so the count
    // stays at 4.
    ASSERT_EQ(unk.ChangeType(VT_DISPATCH), S_OK);  // back through QueryInterface
    EXPECT_EQ(obj.refs, 4u);
    EXPECT_EQ(b.Clear(), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    // The failed change must keep a's reference, since a still releases it at the end of the
    // block; 3 then falls to 1 as a and unk go.
    EXPECT_EQ(a.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(obj.refs, 1u);

  UnknownOnly plain;
  CComVariant u(static_cast<IUnknown*>(&plain));
  CComVariant d;
  EXPECT_EQ(VariantChangeType(&d, &u, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  // One reference is the test's and one is u's, so the failed query left none behind.
  EXPECT_EQ(plain.refs, 2u);
}

TEST(WinVariant, CopyIsDeepAndUnknownTypesAreRefused) {
  VARIANT a = Str(u"hello"), b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // Different pointers show that the text itself was copied, which is why b can outlive the
  // clearing of a.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  VariantClear(&a);
  EXPECT_EQ(Text(b.bstrVal), u"hello");
  // Copying a variant onto itself must not free the text first.
  EXPECT_EQ(VariantCopy(&b, &b), S_OK);
  EXPECT_EQ(Text(b.bstrVal), u"hello");
  VariantClear(&b);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&b, &bad), DISP_E_BADVARTYPE);

  // A borrowed wide text is neither copied nor freed.
  char16_t constant[] = u"archive";
  VARIANT w;
  VariantInit(&w);
  w.vt = VT_LPWSTR;
  w.pwszVal = constant;
  CComVariant copy(w);
  // This compares addresses, not characters: the copy borrows the same array.
  EXPECT_EQ(copy.pwszVal, constant);
  CComVariant asText;
  // Conversion to VT_BSTR, by contrast, makes a text that asText owns.
  ASSERT_EQ(VariantChangeType(&asText, &w, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(asText.bstrVal), u"archive");
  EXPECT_EQ(VariantClear(&w), S_OK);
  EXPECT_EQ(w.vt, VT_EMPTY);
}

TEST(WinSafeArray, VectorBoundsAndElementSizes) {
  const struct {
    VARTYPE vt;
    UINT size;
  } kinds[] = {{VT_UI1, 1}, {VT_I4, 4}, {VT_I8, 8}, {VT_BSTR, sizeof(void*)},
               {VT_VARIANT, sizeof(VARIANT)}, {VT_UNKNOWN, sizeof(void*)}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.vt);
    // Five elements from -2 run up to -2 + 5 - 1 = 2.
    SAFEARRAY* psa = SafeArrayCreateVector(k.vt, -2, 5);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), k.size);
    LONG lb = 0, ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    EXPECT_EQ(ub, 2);
    // Dimensions are numbered from 1, so for a vector both 2 and 0 are refused.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, k.vt);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG ub = 0;
  ASSERT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
  // With no elements the upper bound lies one below the lower, 0 + 0 - 1 = -1, and index 0 is
  // already outside.
  EXPECT_EQ(ub, -1);
  LONG zero = 0;
  LONG out;
  EXPECT_EQ(SafeArrayGetElement(empty, &zero, &out), DISP_E_BADINDEX);
  SafeArrayDestroy(empty);
  // Types that cannot be elements give a null array instead of an error code.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_LPWSTR, 0, 1), nullptr);
}

TEST(WinSafeArray, ElementsOfAnI4VectorLieInOrderAndIndexesAreChecked) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 1, 3);
  for (LONG i = 1; i <= 3; ++i) {
    LONG value = i * 100;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &value), S_OK);
  }
  // 0 and 4 lie just outside the bounds 1 to 3. The smallest LONG also catches a check that
  // subtracts the lower bound in 32 bits, where the result would wrap.
  for (LONG bad : {0, 4, std::numeric_limits<LONG>::min()}) {
    LONG value = 0;
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &value), DISP_E_BADINDEX);
  }
  void* data = nullptr;
  // Access holds a lock until the matching unaccess, so the destroy below is refused and leaves
  // the array usable.
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  const LONG* values = static_cast<const LONG*>(data);
  EXPECT_EQ(values[0], 100);
  EXPECT_EQ(values[2], 300);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // No lock is left to give back, so a second unaccess is an error.
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(WinSafeArray, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR mine = SysAllocString(u"first");
  LONG i0 = 0, i1 = 1;
  // For a BSTR element the pointer itself is passed, not its address as with a LONG; reading an
  // element back does take the address.
  ASSERT_EQ(SafeArrayPutElement(psa, &i0, mine), S_OK);
  SysFreeString(mine);  // the array keeps its own copy
  ASSERT_EQ(SafeArrayPutElement(psa, &i0, CComBSTR(u"second")), S_OK);  // old one freed
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i0, &got), S_OK);
  EXPECT_EQ(Text(got), u"second");
  BSTR* inside = nullptr;
  ASSERT_EQ(SafeArrayPtrOfIndex(psa, &i0, reinterpret_cast<void**>(&inside)), S_OK);
  // The text handed out is a copy separate from the one in the array, so the caller frees it.
  EXPECT_NE(*inside, got);
  SysFreeString(got);
  ASSERT_EQ(SafeArrayGetElement(psa, &i1, &got), S_OK);  // never set: a null text
  EXPECT_EQ(got, nullptr);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // The source goes first, so the reads that follow prove the copy owns its texts.
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  ASSERT_EQ(SafeArrayGetElement(copy, &i0, &got), S_OK);
  EXPECT_EQ(Text(got), u"second");
  SysFreeString(got);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(WinSafeArray, VariantAndInterfaceElementsAreOwned) {
  Counted obj;
  SAFEARRAY* args = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  LONG i0 = 0, i1 = 1;
  CComVariant text(u"name"), held(static_cast<IDispatch*>(&obj));
  ASSERT_EQ(SafeArrayPutElement(args, &i0, &text), S_OK);
  ASSERT_EQ(SafeArrayPutElement(args, &i1, &held), S_OK);
  // The three are the test's own reference, held and the variant stored in the array.
  EXPECT_EQ(obj.refs, 3u);
  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(args, &i0, &out), S_OK);
  EXPECT_EQ(Text(out.bstrVal), u"name");
  EXPECT_NE(out.bstrVal, text.bstrVal);
  VariantClear(&out);

  SAFEARRAY* units = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
  // Interface elements, like BSTRs, are passed as the pointer itself, and the array adds its own
  // reference.
  ASSERT_EQ(SafeArrayPutElement(units, &i0, static_cast<IDispatch*>(&obj)), S_OK);
  EXPECT_EQ(obj.refs, 4u);
  IDispatch* back = nullptr;
  ASSERT_EQ(SafeArrayGetElement(units, &i0, &back), S_OK);
  EXPECT_EQ(back, &obj);
  // Reading the element adds a reference for the caller, which the Release below returns, leaving
  // 4.
  EXPECT_EQ(obj.refs, 5u);
  back->Release();

  // A VARIANT holding the arrays frees them, and what they hold, when cleared.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // From here v owns args, so no separate destroy may follow.
  v.parray = args;
  CComVariant deep(v);
  EXPECT_NE(deep.parray, args);
  // The copied array takes its own reference to obj, raising 4 to 5.
  EXPECT_EQ(obj.refs, 5u);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(deep.Clear(), S_OK);
  // Clearing both variants dropped one reference each; what remains is the test's own, held and
  // units.
  EXPECT_EQ(obj.refs, 3u);
  EXPECT_EQ(SafeArrayDestroy(units), S_OK);
  EXPECT_EQ(obj.refs, 2u);
}

TEST(WinSafeArray, TwoDimensionsRunFirstIndexFastest) {
  // Each bound is a count and then a lower index, so the first index runs from 0 to 1 and the
  // second from 10 to 12.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};
  SAFEARRAY* psa = SafeArrayCreate(VT_UI1, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(psa, 2, &lb);
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(lb, 10);
  EXPECT_EQ(ub, 12);
  EXPECT_EQ(SafeArrayGetLBound(psa, 3, &lb), DISP_E_BADINDEX);
  LONG at[2] = {1, 11};
  BYTE value = 0x5A;
  ASSERT_EQ(SafeArrayPutElement(psa, at, &value), S_OK);
  // With the lower bounds taken off, {1, 11} becomes 1 and 1; each step of the second index skips
  // the two elements of the first, so the offset is 1 + 2 * 1 = 3.
  EXPECT_EQ(static_cast<BYTE*>(psa->pvData)[1 + 2 * 1], 0x5A);
  LONG outside[2] = {2, 10};
  EXPECT_EQ(SafeArrayPutElement(psa, outside, &value), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(WinSafeArray, RedimGrowsWithEmptyElementsAndFreesWhatItDrops) {
  Counted obj;
  SAFEARRAYBOUND none{0, 0};
  SAFEARRAY* args = SafeArrayCreate(VT_VARIANT, 1, &none);
  ASSERT_NE(args, nullptr);
  for (LONG i = 0; i < 3; ++i) {
    SAFEARRAYBOUND grow{ULONG(i + 1), 0};
    ASSERT_EQ(SafeArrayRedim(args, &grow), S_OK);
    VARIANT* slot = nullptr;
    // The slot address is fetched anew on each pass, because resizing may move the elements.
    ASSERT_EQ(SafeArrayPtrOfIndex(args, &i, reinterpret_cast<void**>(&slot)), S_OK);
    EXPECT_EQ(slot->vt, VT_EMPTY);
    CComVariant value = i == 1 ? CComVariant(static_cast<IDispatch*>(&obj)) : CComVariant(u"text");
    ASSERT_EQ(VariantCopy(slot, &value), S_OK);
  }
  // The temporary variants of the loop have released their references, so only the test and slot 1
  // still count.
  EXPECT_EQ(obj.refs, 2u);
  LONG ub = 0;
  SafeArrayGetUBound(args, 1, &ub);
  EXPECT_EQ(ub, 2);

  SAFEARRAYBOUND shrink{1, 0};
  // Keeps slot 0 and must clear slots 1 and 2, which releases obj.
  ASSERT_EQ(SafeArrayRedim(args, &shrink), S_OK);
  EXPECT_EQ(obj.refs, 1u);
  SafeArrayLock(args);
  // A lock refuses the resize even though the size would stay the same.
  EXPECT_EQ(SafeArrayRedim(args, &shrink), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(args);
  // The fixed-size flag is set by hand; it refuses resizing but does not stop the destroy below.
  args->fFeatures |= FADF_FIXEDSIZE;
  EXPECT_EQ(SafeArrayRedim(args, &shrink), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(args), S_OK);
}

TEST(WinVariant, CopyIndFollowsTheReference) {
  BSTR text = SysAllocString(u"by reference");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text;
  CComVariant copy;
  // The copy loses the VT_BYREF flag and owns its own text, independent of the variable that ref
  // points to.
  ASSERT_EQ(VariantCopyInd(&copy, &ref), S_OK);
  EXPECT_EQ(copy.vt, VT_BSTR);
  EXPECT_NE(copy.bstrVal, text);
  EXPECT_EQ(Text(copy.bstrVal), u"by reference");
  // ref only borrowed the text, so it is freed here by hand, while copy frees its own.
  SysFreeString(text);
}

}  // namespace
