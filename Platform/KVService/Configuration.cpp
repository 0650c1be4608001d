#include "KVService/Configuration.h"

#include <vector>

#include "KVService/Coding.h"
#include "Win/Registry.h"

namespace {

// Reads one value. Found: 0 with type and bytes; not there (key or value): ERROR_FILE_NOT_FOUND.
LONG ReadValue(const CString& section, const CString& name, DWORD* type, std::vector<BYTE>* data) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CConfiguration::KeyPath(section), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = kv::RegQueryValueBytes(key, name.View(), type, data);
  RegCloseKey(key);
  return rc;
}

LONG WriteValue(const CString& section, const CString& name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, CConfiguration::KeyPath(section), 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return rc;
}

bool NotThere(LONG rc) { return rc == LONG(ERROR_FILE_NOT_FOUND) || rc == LONG(ERROR_PATH_NOT_FOUND); }

}  // namespace

CConfiguration::~CConfiguration() = default;

CString CConfiguration::KeyPath(const CString& section) {
  CString path(RootKey);
  if (!section.IsEmpty()) {
    path += u"\\";
    path += section;
  }
  return path;
}

CStatus CConfiguration::GetValue(const CString& section, const CString& name, DWORD& value,
                                 DWORD defaultValue) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = ReadValue(section, name, &type, &data);
  if (NotThere(rc)) {
    value = defaultValue;
    return {};
  }
  if (rc != ERROR_SUCCESS) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  if (type != REG_DWORD || data.size() != 4) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
  value = kvs::GetU32(data.data());
  return {};
}

CStatus CConfiguration::GetValue(const CString& section, const CString& name, ULONGLONG& value,
                                 ULONGLONG defaultValue) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = ReadValue(section, name, &type, &data);
  if (NotThere(rc)) {
    value = defaultValue;
    return {};
  }
  if (rc != ERROR_SUCCESS) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  if (type == REG_QWORD && data.size() == 8) {
    value = kvs::GetU64(data.data());
    return {};
  }
  if (type == REG_DWORD && data.size() == 4) {
    value = kvs::GetU32(data.data());
    return {};
  }
  return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
}

CStatus CConfiguration::GetValue(const CString& section, const CString& name, CString& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = ReadValue(section, name, &type, &data);
  if (NotThere(rc)) return {};
  if (rc != ERROR_SUCCESS) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || data.size() % 2 != 0)
    return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
  value = CString(kv::RegDataText(data));
  return {};
}

CStatus CConfiguration::GetValue(const CString& section, const CString& name, CString& value,
                                 const CString& defaultValue) const {
  CString v = defaultValue;
  CStatus s = GetValue(section, name, v);
  if (s.Succeeded()) value = v;
  return s;
}

CStatus CConfiguration::GetValue(const CString& name, DWORD& value, DWORD defaultValue) const {
  return GetValue(CString(), name, value, defaultValue);
}
CStatus CConfiguration::GetValue(const CString& name, ULONGLONG& value, ULONGLONG defaultValue) const {
  return GetValue(CString(), name, value, defaultValue);
}
CStatus CConfiguration::GetValue(const CString& name, CString& value) const {
  return GetValue(CString(), name, value);
}

bool CConfiguration::ValueExists(const CString& section, const CString& name) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  return ReadValue(section, name, &type, &data) == ERROR_SUCCESS;
}

CStatus CConfiguration::SetValue(const CString& section, const CString& name, DWORD value) const {
  BYTE b[4];
  kvs::PutU32(b, value);
  const LONG rc = WriteValue(section, name, REG_DWORD, b, 4);
  return rc == ERROR_SUCCESS ? CStatus() : CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
}

CStatus CConfiguration::SetValue(const CString& section, const CString& name, ULONGLONG value) const {
  BYTE b[8];
  kvs::PutU64(b, value);
  const LONG rc = WriteValue(section, name, REG_QWORD, b, 8);
  return rc == ERROR_SUCCESS ? CStatus() : CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
}

CStatus CConfiguration::SetValue(const CString& section, const CString& name, const CString& value) const {
  std::vector<BYTE> b(std::size_t(value.GetLength() + 1) * 2);
  for (int i = 0; i < value.GetLength(); ++i) kvs::PutU16(&b[std::size_t(i) * 2], value[i]);
  const LONG rc = WriteValue(section, name, REG_SZ, b.data(), DWORD(b.size()));
  return rc == ERROR_SUCCESS ? CStatus() : CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
}
