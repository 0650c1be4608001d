// GUIDs: creation, the registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", and the
// 16-byte form in which Windows stores them (Data1, Data2 and Data3 little-endian, Data4 as is).
#pragma once

#include <string>
#include <string_view>

#include "Win/ErrorCodes.h"
#include "Win/WinTypes.h"

using UUID = GUID;
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;
using LPIID = IID*;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using RPC_STATUS = LONG;
using RPC_WSTR = char16_t*;

inline constexpr GUID GUID_NULL{};

constexpr HRESULT CO_E_CLASSSTRING = HRESULT(0x800401F3u);
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

// A random (version 4) GUID from the kernel's random source. The only failure is a random source
// that cannot be read: E_FAIL from CoCreateGuid, RPC_S_UUID_NO_ADDRESS from UuidCreate.
KVWIN_API HRESULT CoCreateGuid(GUID* guid);
KVWIN_API RPC_STATUS UuidCreate(UUID* uuid);

// Writes the braced upper-case form and its terminator (39 characters); returns 39, or 0 when
// the buffer holds fewer than 39 characters.
KVWIN_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);

// Braced form only, either case of hex digits, nothing before or after it. A bad text gives
// CO_E_CLASSSTRING (CLSIDFromString) or E_INVALIDARG (IIDFromString); a null result pointer
// gives E_INVALIDARG. A null text gives GUID_NULL, as on Windows.
KVWIN_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
KVWIN_API HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// The unbraced form of 36 characters; RPC_S_INVALID_STRING_UUID on bad text, the nil UUID for a
// null text.
KVWIN_API RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);

inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b ? TRUE : FALSE; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return a == b ? TRUE : FALSE; }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b ? TRUE : FALSE; }

namespace kv {

constexpr std::size_t kGuidBytes = 16;

// The braced upper-case form ("{...}") or, with braces false, the bare 36 characters.
KVWIN_API std::u16string GuidToString(const GUID& guid, bool braces = true);
// Accepts the braced or the bare form; false on anything else.
KVWIN_API bool GuidFromString(std::u16string_view text, GUID* guid);

KVWIN_API void GuidToBytes(const GUID& guid, BYTE out[kGuidBytes]);
// False when fewer than 16 bytes are given.
KVWIN_API bool GuidFromBytes(const BYTE* data, std::size_t size, GUID* guid);

}  // namespace kv
