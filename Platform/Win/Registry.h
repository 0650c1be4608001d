// The registry as the system's code uses it: HKEY_LOCAL_MACHINE keys and typed values behind
// the Win32 calls and an ATL-style CRegKey, kept in one SQLite file shared by every process.
//
// Where the store lives: $KORVANE_REGISTRY, default /var/lib/korvane/registry.db (created 0600,
// its folder created when missing). With KORVANE_REGISTRY_READONLY=1, or when the file cannot be
// written, the store is opened read-only and every write answers ERROR_ACCESS_DENIED. When the
// file does not exist and cannot be created, reads find nothing and writes are refused.
//
// A handle keeps working on the store it was opened on, even after kv::RegistrySetPath or
// kv::RegistryReset point the process elsewhere; HKEY_LOCAL_MACHINE itself always means the
// current store. Handles do not survive fork(): a child opens the store afresh on first use
// and answers ERROR_INVALID_HANDLE for handles its parent opened. SQLite keeps its file locks
// per process, so a child that goes on without exec must not use a store file its parent had
// open at the fork.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/WinTypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// The predefined roots carry the numbers Windows gives them (sign-extended on 64-bit). Only
// HKEY_LOCAL_MACHINE has a store behind it; the others answer ERROR_INVALID_HANDLE.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000000ull)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000001ull)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000002ull)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000003ull)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000005ull)))

// Access rights, with the values Windows gives them.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // one view only here: accepted and ignored
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;       // READ_CONTROL | QUERY | ENUMERATE | NOTIFY
constexpr REGSAM KEY_WRITE = 0x00020006;      // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F; // standard rights (DELETE among them) | all key rights

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// RegCreateKeyExW options (all keys are kept; volatility is not modelled) and dispositions.
constexpr DWORD REG_OPTION_RESERVED = 0;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValueW type filter and flags.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// RegGetValueW's answer when the stored type is not among those asked for. ErrorCodes.h does
// not carry it; should it gain it, this line goes.
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// Longest names the store accepts, in UTF-16 units without the terminator (Windows' limits;
// callers size their enumeration buffers by them).
constexpr DWORD KV_REG_MAX_KEY_NAME = 255;
constexpr DWORD KV_REG_MAX_VALUE_NAME = 16383;

// The Win32 calls. Class names, security attributes and volatility are accepted and ignored;
// the key class reads back as empty and the security descriptor size as 0.
KVWIN_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult);
KVWIN_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                                  PHKEY phkResult, LPDWORD lpdwDisposition);
KVWIN_API LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
KVWIN_API LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
KVWIN_API LSTATUS RegCloseKey(HKEY hKey);
KVWIN_API LSTATUS RegFlushKey(HKEY hKey);
KVWIN_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                   LPBYTE lpData, LPDWORD lpcbData);
KVWIN_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                 const BYTE* lpData, DWORD cbData);
KVWIN_API LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                               LPDWORD pdwType, void* pvData, LPDWORD pcbData);
KVWIN_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Refuses (ERROR_ACCESS_DENIED) a key that still has subkeys. An empty lpSubKey deletes the key
// hKey refers to, which needs DELETE (0x00010000) in the handle's rights.
KVWIN_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
KVWIN_API LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// With lpSubKey, removes that key and everything under it; with a null or empty lpSubKey, removes
// everything under hKey and its values but keeps hKey.
KVWIN_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Too small a name buffer answers ERROR_MORE_DATA with *lpcchName set to the size needed,
// terminator included, so that a loop that grows its buffer to that size ends. The same holds
// for RegEnumValueW's name.
KVWIN_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                FILETIME* lpftLastWriteTime);
KVWIN_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
KVWIN_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                   LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                   LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                   LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                   FILETIME* lpftLastWriteTime);

namespace kv {

// Points the process at another store file (tests, tools); an empty path goes back to
// $KORVANE_REGISTRY. RegistryReset forgets the current store so that the next use reads the
// environment again (path and KORVANE_REGISTRY_READONLY).
KVWIN_API void RegistrySetPath(const std::string& path);
KVWIN_API void RegistryReset();
// The file the next use of HKEY_LOCAL_MACHINE goes to.
KVWIN_API std::string RegistryPath();
// Whether that file is there. A program that only reads its settings must refuse to run without
// it: its first use would make an empty store, so a mistyped KORVANE_REGISTRY would leave a stray
// file behind and read as "nothing is configured".
KVWIN_API bool RegistryExists();
// What such a program says then: "the registry PATH does not exist (is KORVANE_REGISTRY right?
// kvreg import or kvreg set make it)".
KVWIN_API std::string RegistryMissingText();
// Empty when the file is a registry SQLite can read; else what a person is told: "the registry
// file PATH is not a registry (file is not a database): is KORVANE_REGISTRY right? ...".
KVWIN_API std::string RegistryUnusableText();

// Counted-text forms of the calls above, for names that come from files and may hold anything
// (an embedded zero answers ERROR_INVALID_PARAMETER). Paths are relative to hKey.
KVWIN_API LSTATUS RegOpenPath(HKEY hKey, std::u16string_view path, REGSAM samDesired, PHKEY phkResult);
KVWIN_API LSTATUS RegCreatePath(HKEY hKey, std::u16string_view path, REGSAM samDesired, PHKEY phkResult,
                                LPDWORD lpdwDisposition);
KVWIN_API LSTATUS RegSetValueBytes(HKEY hKey, std::u16string_view name, DWORD type, const void* data,
                                   DWORD size);
// Reads type and data in one transaction, so no writer can slip in between asking the size and
// reading the bytes.
KVWIN_API LSTATUS RegQueryValueBytes(HKEY hKey, std::u16string_view name, DWORD* type,
                                     std::vector<BYTE>* data);
// The key's full path below HKEY_LOCAL_MACHINE in its stored spelling ("" for the root).
KVWIN_API LSTATUS RegQueryKeyPath(HKEY hKey, std::u16string* path);

// One value of a key as RegForEachValue hands it over. The data is valid during the call only;
// `longestData` is the longest data of any value of the key, for a caller that sizes a buffer for
// what a value decodes to.
struct RegValue {
  std::u16string_view name;
  DWORD type = 0;
  std::span<const BYTE> data;
  DWORD longestData = 0;
};

// Calls each(value) for the values of hKey in their order until it answers false. Buffers are
// sized from RegQueryInfoKeyW; a value that a writer grows meanwhile is read again with larger
// ones. The data buffer is wiped before it is freed, since values may hold secrets. Answers
// ERROR_SUCCESS, or the code of the call that failed.
KVWIN_API LSTATUS RegForEachValue(HKEY hKey, const std::function<bool(const RegValue&)>& each);

// The UTF-16LE units of text data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as stored, zeros
// included, read unit by unit whatever the machine's byte order; an odd last byte is no character.
KVWIN_API std::u16string RegDataUnits(std::span<const BYTE> data);
// The text of REG_SZ or REG_EXPAND_SZ data: its units up to the first zero, or all of them when
// the writer left the terminator out ("" for no data). What follows a zero is never text.
KVWIN_API std::u16string RegDataText(std::span<const BYTE> data);

}  // namespace kv

// The ATL-style key wrapper the system's classes keep as members. It owns m_hKey: Close and the
// destructor close it, Detach gives it away, copying hands it over as ATL does.
class KVWIN_API CRegKey {
 public:
  HKEY m_hKey = nullptr;

  CRegKey() noexcept = default;
  explicit CRegKey(HKEY hKey) noexcept : m_hKey(hKey) {}
  CRegKey(CRegKey& key) noexcept : m_hKey(key.Detach()) {}
  CRegKey(CRegKey&& key) noexcept : m_hKey(key.Detach()) {}
  CRegKey& operator=(CRegKey& key) noexcept;
  CRegKey& operator=(CRegKey&& key) noexcept;
  ~CRegKey();

  operator HKEY() const noexcept { return m_hKey; }

  void Attach(HKEY hKey) noexcept;
  HKEY Detach() noexcept;
  LONG Close() noexcept;

  // On success the wrapper closes what it held and keeps the new key; on failure it is unchanged.
  LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
  LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
              DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
              const void* lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept;

  LONG QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept;
  // Wrong type or size answers ERROR_INVALID_DATA.
  LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
  LONG QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept;
  // *pnBytes in: buffer size; out: the value's size (also with ERROR_MORE_DATA).
  LONG QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept;
  // *pnChars in: buffer size in characters; out: characters with the terminator(s), also with
  // ERROR_MORE_DATA. A stored text that lacks its terminator is handed back terminated.
  LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
  LONG QueryMultiStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;

  LONG SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept;
  LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
  LONG SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept;
  LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept;
  // dwType is REG_SZ or REG_EXPAND_SZ; anything else answers ERROR_INVALID_PARAMETER.
  LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept;
  // pszValue is a list of zero-terminated items ended by an empty item ("a\0b\0\0").
  LONG SetMultiStringValue(LPCWSTR pszValueName, LPCWSTR pszValue) noexcept;
  // Creates (or opens) lpszKeyName under this key and sets its value lpszValueName to text.
  LONG SetKeyValue(LPCWSTR lpszKeyName, LPCWSTR lpszValue, LPCWSTR lpszValueName = nullptr) noexcept;

  LONG DeleteValue(LPCWSTR lpszValue) noexcept;
  LONG DeleteSubKey(LPCWSTR lpszSubKey) noexcept;
  LONG RecurseDeleteKey(LPCWSTR lpszKey) noexcept;
  LONG EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength,
               FILETIME* pftLastWriteTime = nullptr) noexcept;
};
