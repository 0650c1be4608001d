// OLE automation values as the COM and .NET boundaries of the system pass them: BSTR, VARIANT
// and SAFEARRAY, with the conversions between value types that callers ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Win/ErrorCodes.h"
#include "Win/Guid.h"
#include "Win/Time.h"
#include "Win/Unknown.h"
#include "Win/WinTypes.h"

using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using FLOAT = float;
using DOUBLE = double;
using PVOID = void*;
using LCID = DWORD;
using SCODE = LONG;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;

// A BSTR points at its first character. Four bytes before it hold the length in bytes, little-
// endian, without the terminator; a zero character follows the text. A null BSTR is the empty
// text to every call here. A BSTR may hold zero characters inside.
using BSTR = OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_CY = 6;  // known by number only: no value of this type is made here
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_DECIMAL = 14;  // known by number only
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
// A wide text that belongs to whoever made the value (member pwszVal): VariantClear forgets it
// without freeing it and VariantCopy copies the pointer. The storage libraries hand out
// constant texts this way.
constexpr VARTYPE VT_LPWSTR = 31;
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_BYREF = 0x4000;
constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;

constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr ULONG NORM_IGNORECASE = 0x00000001;

constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;

constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = HRESULT(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = HRESULT(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = HRESULT(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = HRESULT(0x8002000Du);

struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    LPWSTR pwszVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    PVOID byref;
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Dimension 1 (the first bound given to SafeArrayCreate, the first index of an element) is
// rgsabound[0], and it varies fastest in the data, as in the arrays of automation clients.
// The descriptor is allocated with room for cDims bounds.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// --- BSTR -------------------------------------------------------------------------------------

// nullptr for a null text or when memory runs out.
KVWIN_API BSTR SysAllocString(const OLECHAR* text);
// `length` characters; a null text gives that many zero characters.
KVWIN_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes (odd counts allowed); a null source gives zero bytes.
KVWIN_API BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// Replaces *bstr by a copy of the text (which may point into *bstr); FALSE when memory runs out,
// leaving *bstr as it was. A null text gives an empty BSTR.
KVWIN_API INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
KVWIN_API INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
KVWIN_API void SysFreeString(BSTR bstr);
KVWIN_API UINT SysStringLen(BSTR bstr);
KVWIN_API UINT SysStringByteLen(BSTR bstr);

// Compares two texts character by character (UTF-16 code units, not a linguistic order). With
// NORM_IGNORECASE in flags, letters of the Latin, Greek and Cyrillic alphabets compare without
// case. A null BSTR equals an empty one. Returns VARCMP_LT, VARCMP_EQ or VARCMP_GT.
KVWIN_API HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags);

// --- VARIANT ----------------------------------------------------------------------------------

KVWIN_API void VariantInit(VARIANT* v);
// Frees what the value owns (BSTR, interface reference, array) and leaves VT_EMPTY. A by-reference
// value owns nothing. DISP_E_BADVARTYPE for an unknown type, DISP_E_ARRAYISLOCKED for an array
// that is still locked; the value is left as it was in both cases.
KVWIN_API HRESULT VariantClear(VARIANT* v);
// A deep copy: a new BSTR, an AddRef on interfaces, a copy of arrays; by-reference values copy the
// reference. The old value of dest is cleared; dest == src does nothing.
KVWIN_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a by-reference source is copied as the value it refers to.
KVWIN_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);

// Converts src to type vt into dest (which may be src). On failure dest is unchanged.
// - Numbers (VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8) convert among themselves with range
//   checks (DISP_E_OVERFLOW); fractions round to the nearest integer, halves to the even one.
// - Text -> number: white space around, an optional sign, decimal digits with an optional
//   fraction and exponent, '.' as the decimal point whatever the locale. Anything else is
//   DISP_E_TYPEMISMATCH; a value outside the target's range is DISP_E_OVERFLOW.
// - Number -> text: integers in decimal; VT_R8 with up to 15 significant digits and VT_R4 with up
//   to 7, in C's "%G" form ("0.1", "1E+20", "1E-05"); '.' as the decimal point.
// - VT_BOOL -> text: "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL, "-1"/"0"
//   without. Text -> VT_BOOL: "True"/"False" in any case, or a number (non-zero is true).
//   VT_BOOL -> number: -1 or 0, and all bits set for true in an unsigned type.
// - VT_DATE <-> text: "YYYY-MM-DD HH:MM:SS", rounded to the second; text may also omit the
//   seconds or the whole time, or put 'T' between date and time. VT_DATE <-> number: the day
//   count itself, DISP_E_OVERFLOW outside the years 100 to 9999.
// - VT_EMPTY converts to 0, false, the empty text and date 0; VT_NULL converts to nothing else.
// - VT_UNKNOWN <-> VT_DISPATCH through QueryInterface; arrays only to their own type.
// - A by-reference source is converted from the value it refers to; VT_BYREF targets and types
//   not listed are DISP_E_BADVARTYPE.
KVWIN_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
// The locale does not change any conversion: values always travel in the invariant form.
KVWIN_API HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags,
                                      VARTYPE vt);

// --- SAFEARRAY --------------------------------------------------------------------------------

// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8,
// VT_R4, VT_R8, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH. The
// elements start zeroed (null texts and interfaces, VT_EMPTY variants). nullptr for another type,
// no dimensions or too large a size.
KVWIN_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
KVWIN_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees the elements (texts, interface references, variants) and the array. DISP_E_ARRAYISLOCKED
// while it is locked; a null array is S_OK.
KVWIN_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KVWIN_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
// Changes the bound of the last dimension (the one that varies slowest) to *bound: new elements
// start zeroed, dropped ones are freed. DISP_E_ARRAYISLOCKED while locked; E_INVALIDARG for a
// fixed-size array.
KVWIN_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* bound);
KVWIN_API UINT SafeArrayGetDim(SAFEARRAY* psa);
KVWIN_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// dim counts from 1; DISP_E_BADINDEX for a dimension the array does not have.
KVWIN_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound);
KVWIN_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound);
KVWIN_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
KVWIN_API HRESULT SafeArrayLock(SAFEARRAY* psa);
// E_UNEXPECTED when the array is not locked.
KVWIN_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array and gives its data; each call needs its SafeArrayUnaccessData.
KVWIN_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
KVWIN_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KVWIN_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element);
// Copies an element out: a new BSTR, an AddRef'd interface, a deep VARIANT copy. `out` is taken
// as uninitialised storage for the element type. DISP_E_BADINDEX for an index outside the bounds.
KVWIN_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out);
// Stores a copy, freeing the element's old value. For VT_BSTR, VT_UNKNOWN and VT_DISPATCH `value`
// is the BSTR or interface pointer itself (it may be null); for the others it points at the value.
KVWIN_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value);

// --- small owners -----------------------------------------------------------------------------

// Owns one BSTR.
class CComBSTR {
 public:
  BSTR m_str = nullptr;

  CComBSTR() = default;
  CComBSTR(const OLECHAR* text) : m_str(SysAllocString(text)) {}
  CComBSTR(UINT length, const OLECHAR* text) : m_str(SysAllocStringLen(text, length)) {}
  explicit CComBSTR(std::u16string_view text)
      : m_str(SysAllocStringLen(text.data(), UINT(text.size()))) {}
  CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
  CComBSTR(CComBSTR&& other) noexcept : m_str(other.Detach()) {}
  CComBSTR& operator=(const CComBSTR& other) {
    if (this != std::addressof(other)) {
      BSTR copy = other.Copy();
      SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& other) noexcept {
    if (this != std::addressof(other)) Attach(other.Detach());
    return *this;
  }
  ~CComBSTR() { SysFreeString(m_str); }

  operator BSTR() const { return m_str; }
  // For out-parameters, as ATL offers it: the BSTR must be empty first or it leaks.
  BSTR* operator&() { return &m_str; }
  bool operator!() const { return m_str == nullptr; }

  UINT Length() const { return SysStringLen(m_str); }
  std::u16string_view View() const { return {m_str ? m_str : u"", Length()}; }
  BSTR Copy() const {
    return m_str ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), SysStringByteLen(m_str))
                 : nullptr;
  }
  void Attach(BSTR bstr) {
    if (bstr != m_str) SysFreeString(m_str);
    m_str = bstr;
  }
  BSTR Detach() {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() { Attach(nullptr); }
};

// Owns one VARIANT; the value is cleared on destruction.
class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const VARIANT& other) {
    VariantInit(this);
    VariantCopy(this, &other);
  }
  CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
  CComVariant(CComVariant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
  CComVariant(const OLECHAR* text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text);
  }
  CComVariant(bool value) { Set(VT_BOOL).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
  CComVariant(std::int16_t value) { Set(VT_I2).iVal = value; }
  CComVariant(std::uint16_t value) { Set(VT_UI2).uiVal = value; }
  CComVariant(std::uint8_t value) { Set(VT_UI1).bVal = value; }
  CComVariant(std::int32_t value) { Set(VT_I4).lVal = value; }
  CComVariant(std::uint32_t value) { Set(VT_UI4).ulVal = value; }
  CComVariant(std::int64_t value) { Set(VT_I8).llVal = value; }
  CComVariant(std::uint64_t value) { Set(VT_UI8).ullVal = value; }
  CComVariant(float value) { Set(VT_R4).fltVal = value; }
  CComVariant(double value) { Set(VT_R8).dblVal = value; }
  CComVariant(IDispatch* value) {
    Set(VT_DISPATCH).pdispVal = value;
    if (value) value->AddRef();
  }
  CComVariant(IUnknown* value) {
    Set(VT_UNKNOWN).punkVal = value;
    if (value) value->AddRef();
  }
  ~CComVariant() { VariantClear(this); }

  CComVariant& operator=(const CComVariant& other) {
    VariantCopy(this, &other);
    return *this;
  }
  CComVariant& operator=(CComVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = other;
      VariantInit(&other);
    }
    return *this;
  }

  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
  // Converts in place, or from src when one is given.
  HRESULT ChangeType(VARTYPE type, const VARIANT* src = nullptr) {
    return VariantChangeType(this, src ? src : this, 0, type);
  }
  // Moves the value out into dest (whose old value is cleared) and leaves this one empty.
  HRESULT Detach(VARIANT* dest) {
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    *dest = *this;
    VariantInit(this);
    return S_OK;
  }
  // Takes over src's value and leaves src empty.
  HRESULT Attach(VARIANT* src) {
    HRESULT hr = VariantClear(this);
    if (FAILED(hr)) return hr;
    static_cast<VARIANT&>(*this) = *src;
    VariantInit(src);
    return S_OK;
  }

 private:
  VARIANT& Set(VARTYPE type) {
    VariantInit(this);
    vt = type;
    return *this;
  }
};
