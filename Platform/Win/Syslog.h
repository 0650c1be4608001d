// The one writer of RFC 5424 messages for every event log of the system: the archive service's
// core library and the service framework both hand their events here.
//
// A message goes as one datagram to the local syslog socket: the path set by
// kv::SetSyslogSocketPath, else $KORVANE_SYSLOG_SOCKET, else /dev/log. When no socket takes it,
// the message goes to standard error as one line, which under systemd is the service's journal.
//
// Message shape:
//   <PRI>1 TIMESTAMP HOST APP-NAME PROCID MSGID [SD-ID name="value" ...] TEXT
// PRI = facility * 8 + severity. Header fields are printable US-ASCII without spaces (anything
// else becomes '_'; an empty field is "-") and cut to the lengths RFC 5424 allows. Parameter
// values escape '"', '\' and ']' with a backslash. Without an SD-ID the structured data is "-".
#pragma once

#include <string>
#include <vector>

#include "Win/WinTypes.h"

namespace kv {

// Facilities and severities with the numbers RFC 5424 gives them.
constexpr int kSyslogFacilityDaemon = 3;
constexpr int kSyslogError = 3;
constexpr int kSyslogWarning = 4;
constexpr int kSyslogNotice = 5;
constexpr int kSyslogInformational = 6;

struct SyslogParam {
  std::string name;   // PARAM-NAME: printable ASCII without '=', ' ', ']', '"' (others become '_')
  std::string value;  // UTF-8
};

struct SyslogMessage {
  int facility = kSyslogFacilityDaemon;
  int severity = kSyslogInformational;
  std::string timestamp;  // empty: now, as 2026-01-02T03:04:05.123456Z
  std::string appName;    // empty: the program's short name
  std::string procId;     // empty: this process's id
  std::string msgId;
  std::string sdId;       // empty: no structured data
  std::vector<SyslogParam> params;
  std::string text;       // UTF-8; line breaks are kept
};

// The severity of an NT-style status or event-message id by its top two bits: error, warning,
// informational, and notice for success.
KVWIN_API int SyslogSeverityOfCode(DWORD code);

// The datagram for the message, exactly as it is sent.
KVWIN_API std::string FormatSyslog(const SyslogMessage& message);

// Sends the message; true when the syslog socket took it, false when it went to standard error
// instead. Never throws.
KVWIN_API bool WriteSyslog(const SyslogMessage& message);

// Sends the message to the syslog socket only; false when no socket took it. Never throws. For a
// program a person runs, which tells the person in words rather than with a frame.
KVWIN_API bool SendSyslog(const SyslogMessage& message);

// A socket path for this process in place of $KORVANE_SYSLOG_SOCKET and /dev/log; empty goes back
// to those.
KVWIN_API void SetSyslogSocketPath(const std::string& path);
KVWIN_API std::string SyslogSocketPath();

}  // namespace kv
