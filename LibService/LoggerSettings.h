// The service logger's settings, read once at start from HKLM "Software\Korvane\<display name>":
//
//   "Log file directory"  REG_SZ or REG_EXPAND_SZ, taken as written (not expanded): the folder of
//                         the trace files and crash dumps; default DefaultLogDirectory()
//   "Log level"           REG_DWORD: the trace level mask; default the trace library's
//   "Log size"            REG_DWORD: trace lines kept; default the trace library's
//
// A missing key or value, or a value of another type, leaves the default: a bad setting never
// keeps a service from starting.
#pragma once

#include "Win/CString.h"
#include "Win/WinTypes.h"

namespace svc {

// The folder a service logs to when its key names none: $KORVANE_LOG_DIR when set (as the other
// folders of the system are: a test run keeps its trace files and dumps in its own place), else
// kDefaultLogDirectory. (On Windows this was "\KorvaneLog", a folder at the root of the system
// drive; here logs belong under /var/log.)
inline constexpr char16_t kDefaultLogDirectory[] = u"/var/log/korvane";
CString DefaultLogDirectory();

struct CLoggerSettings {
  CString directory = DefaultLogDirectory();
  bool hasLevel = false;
  DWORD level = 0;
  bool hasSize = false;
  DWORD size = 0;
};

// The registry key of a service's settings: "Software\Korvane\" + display name.
CString ServiceSettingsKey(const CString& displayName);
CLoggerSettings ReadLoggerSettings(const CString& displayName);

}  // namespace svc
