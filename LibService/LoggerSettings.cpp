/*
 * Starts from a settings object already filled with defaults and overwrites only the fields whose
 * registry values can be read, so the caller gets no error code.
 */
#include "LibService/LoggerSettings.h"

#include <cstdlib>
#include <vector>

#include "Win/Registry.h"

namespace svc {

CString ServiceSettingsKey(const CString& displayName) {
  return CString(u"Software\\Korvane\\") + displayName;
}

CString DefaultLogDirectory() {
  const char* folder = std::getenv("KORVANE_LOG_DIR");
  // A variable set to an empty string counts as unset.
  return folder && *folder ? CString::FromUtf8(folder) : CString(kDefaultLogDirectory);
}

CLoggerSettings ReadLoggerSettings(const CString& displayName) {
  // The member initialiser calls DefaultLogDirectory here, so the environment is consulted before
  // the registry.
  CLoggerSettings settings;
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, ServiceSettingsKey(displayName), KEY_READ) != ERROR_SUCCESS) {
    return settings;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  if (kv::RegQueryValueBytes(key, u"Log file directory", &type, &data) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    settings.directory = CString(kv::RegDataText(data));
  }
  DWORD value = 0;
  // hasLevel tells a stored 0 from no value at all.
  if (key.QueryDWORDValue(u"Log level", value) == ERROR_SUCCESS) {
    settings.hasLevel = true;
    settings.level = value;
  }
  if (key.QueryDWORDValue(u"Log size", value) == ERROR_SUCCESS) {
    settings.hasSize = true;
    settings.size = value;
  }
  return settings;
}

}  // namespace svc
