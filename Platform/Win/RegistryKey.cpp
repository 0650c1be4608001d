// CRegKey: the key wrapper the system's classes use, over the Win32 calls. Typed reads go
// through kv::RegQueryValueBytes so that type, size and bytes come from one transaction.
#include <cstring>
#include <string_view>

#include "Win/Registry.h"
#include "Win/Utf.h"

namespace {

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(s, kv::WcsLen(s)) : std::u16string_view(); }

std::vector<BYTE> EncodeText(const char16_t* s, std::size_t units) {
  std::vector<BYTE> out(units * 2);
  for (std::size_t i = 0; i < units; ++i) {
    out[2 * i] = BYTE(s[i] & 0xFF);
    out[2 * i + 1] = BYTE(s[i] >> 8);
  }
  return out;
}

// Text values handed back to the caller, terminated (twice for a list) even when the writer
// left the terminator out.
LONG QueryText(HKEY key, LPCWSTR name, bool multi, LPWSTR out, ULONG* pnChars) {
  if (!pnChars) return ERROR_INVALID_PARAMETER;
  ULONG capacity = *pnChars;
  *pnChars = 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = kv::RegQueryValueBytes(key, View(name), &type, &data);
  if (rc != ERROR_SUCCESS) return rc;
  bool typeOk = multi ? type == REG_MULTI_SZ : (type == REG_SZ || type == REG_EXPAND_SZ);
  if (!typeOk || data.size() % 2) return ERROR_INVALID_DATA;
  std::u16string text = kv::RegDataUnits(data);
  if (text.empty() || text.back() != 0) text.push_back(0);
  if (multi && (text.size() < 2 || text[text.size() - 2] != 0)) text.push_back(0);
  *pnChars = ULONG(text.size());
  if (!out) return ERROR_SUCCESS;
  if (capacity < text.size()) return ERROR_MORE_DATA;
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  return ERROR_SUCCESS;
}

LONG QueryFixed(HKEY key, LPCWSTR name, DWORD wantType, std::size_t size, ULONGLONG* value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = kv::RegQueryValueBytes(key, View(name), &type, &data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != wantType || data.size() != size) return ERROR_INVALID_DATA;
  ULONGLONG v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | data[i];
  *value = v;
  return ERROR_SUCCESS;
}

LONG SetFixed(HKEY key, LPCWSTR name, DWORD type, std::size_t size, ULONGLONG value) {
  BYTE bytes[8];
  for (std::size_t i = 0; i < size; ++i) bytes[i] = BYTE(value >> (8 * i));
  return RegSetValueExW(key, name, 0, type, bytes, DWORD(size));
}

}  // namespace

CRegKey& CRegKey::operator=(CRegKey& key) noexcept {
  if (this != &key) Attach(key.Detach());
  return *this;
}

CRegKey& CRegKey::operator=(CRegKey&& key) noexcept {
  if (this != &key) Attach(key.Detach());
  return *this;
}

CRegKey::~CRegKey() { Close(); }

void CRegKey::Attach(HKEY hKey) noexcept {
  if (m_hKey && m_hKey != hKey) Close();
  m_hKey = hKey;
}

HKEY CRegKey::Detach() noexcept {
  HKEY h = m_hKey;
  m_hKey = nullptr;
  return h;
}

LONG CRegKey::Close() noexcept {
  if (!m_hKey) return ERROR_SUCCESS;
  LONG rc = RegCloseKey(m_hKey);
  m_hKey = nullptr;
  return rc;
}

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &h);
  if (rc == ERROR_SUCCESS) Attach(h);
  return rc;
}

LONG CRegKey::Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass, DWORD dwOptions, REGSAM samDesired,
                     const void* lpSecAttr, LPDWORD lpdwDisposition) noexcept {
  HKEY h = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr, &h,
                            &disposition);
  if (rc == ERROR_SUCCESS) {
    Attach(h);
    if (lpdwDisposition) *lpdwDisposition = disposition;
  }
  return rc;
}

LONG CRegKey::QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept {
  return RegQueryValueExW(m_hKey, pszValueName, nullptr, pdwType, static_cast<LPBYTE>(pData), pnBytes);
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
  ULONGLONG v = 0;
  LONG rc = QueryFixed(m_hKey, pszValueName, REG_DWORD, 4, &v);
  if (rc == ERROR_SUCCESS) dwValue = DWORD(v);
  return rc;
}

LONG CRegKey::QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept {
  ULONGLONG v = 0;
  LONG rc = QueryFixed(m_hKey, pszValueName, REG_QWORD, 8, &v);
  if (rc == ERROR_SUCCESS) qwValue = v;
  return rc;
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept {
  if (!pnBytes) return ERROR_INVALID_PARAMETER;
  ULONG capacity = *pnBytes;
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = kv::RegQueryValueBytes(m_hKey, View(pszValueName), &type, &data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_BINARY) return ERROR_INVALID_DATA;
  *pnBytes = ULONG(data.size());
  if (!pValue) return ERROR_SUCCESS;
  if (capacity < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(pValue, data.data(), data.size());
  return ERROR_SUCCESS;
}

LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
  return QueryText(m_hKey, pszValueName, false, pszValue, pnChars);
}

LONG CRegKey::QueryMultiStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
  return QueryText(m_hKey, pszValueName, true, pszValue, pnChars);
}

LONG CRegKey::SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept {
  return RegSetValueExW(m_hKey, pszValueName, 0, dwType, static_cast<const BYTE*>(pValue), nBytes);
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
  return SetFixed(m_hKey, pszValueName, REG_DWORD, 4, dwValue);
}

LONG CRegKey::SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept {
  return SetFixed(m_hKey, pszValueName, REG_QWORD, 8, qwValue);
}

LONG CRegKey::SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept {
  return RegSetValueExW(m_hKey, pszValueName, 0, REG_BINARY, static_cast<const BYTE*>(pValue), nBytes);
}

LONG CRegKey::SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType) noexcept {
  if (!pszValue || (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) return ERROR_INVALID_PARAMETER;
  try {
    auto bytes = EncodeText(pszValue, kv::WcsLen(pszValue) + 1);  // stored with its terminator
    return RegSetValueExW(m_hKey, pszValueName, 0, dwType, bytes.data(), DWORD(bytes.size()));
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LONG CRegKey::SetMultiStringValue(LPCWSTR pszValueName, LPCWSTR pszValue) noexcept {
  if (!pszValue) return ERROR_INVALID_PARAMETER;
  const char16_t* p = pszValue;
  while (*p) p += kv::WcsLen(p) + 1;
  try {
    auto bytes = EncodeText(pszValue, std::size_t(p - pszValue) + 1);  // the items and the empty one
    return RegSetValueExW(m_hKey, pszValueName, 0, REG_MULTI_SZ, bytes.data(), DWORD(bytes.size()));
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LONG CRegKey::SetKeyValue(LPCWSTR lpszKeyName, LPCWSTR lpszValue, LPCWSTR lpszValueName) noexcept {
  CRegKey key;
  LONG rc = key.Create(m_hKey, lpszKeyName);
  if (rc != ERROR_SUCCESS) return rc;
  return key.SetStringValue(lpszValueName, lpszValue);
}

LONG CRegKey::DeleteValue(LPCWSTR lpszValue) noexcept { return RegDeleteValueW(m_hKey, lpszValue); }

LONG CRegKey::DeleteSubKey(LPCWSTR lpszSubKey) noexcept { return RegDeleteKeyW(m_hKey, lpszSubKey); }

LONG CRegKey::RecurseDeleteKey(LPCWSTR lpszKey) noexcept {
  // An empty name would empty this key itself; the caller means a subkey.
  if (!lpszKey || !*lpszKey) return ERROR_INVALID_PARAMETER;
  return RegDeleteTreeW(m_hKey, lpszKey);
}

LONG CRegKey::EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength, FILETIME* pftLastWriteTime) noexcept {
  return RegEnumKeyExW(m_hKey, iIndex, pszName, pnNameLength, nullptr, nullptr, nullptr, pftLastWriteTime);
}
