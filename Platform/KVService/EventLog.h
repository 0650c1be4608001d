// The event log of the service: numbered events with text inserts, sent by the shared RFC 5424
// writer (Win/Syslog.h) to the local syslog socket (/dev/log, or the datagram socket named by
// $KORVANE_SYSLOG_SOCKET), and written to standard error when no socket takes them. One event
// source per program.
//
// Message shape (one datagram):
//   <PRI>1 TIMESTAMP HOST SOURCE PID EVENTID [kv@53795 code="0xC00032C9" i1="..." i2="..."] TEXT
// PRI is facility daemon (3) with the severity of the code's top two bits (error 3, warning 4,
// information 6, success 5); EVENTID is the code in eight hex digits; TEXT is the inserts joined
// by "; " after the code. Parameter values escape '"', '\' and ']' as RFC 5424 asks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class KVSERVICE_API CEventLog {
 public:
  // Reports the status and marks it handled (the caller drops it afterwards). Success logs
  // nothing.
  static void LogStatus(const CStatus& status);
  static void LogMessage(DWORD code) { LogMessageV(code, {}); }
  static void LogMessage(DWORD code, const CString& a) { LogMessageV(code, {a}); }
  static void LogMessage(DWORD code, const CString& a, const CString& b) { LogMessageV(code, {a, b}); }
  static void LogMessage(DWORD code, const CString& a, const CString& b, const CString& c) {
    LogMessageV(code, {a, b, c});
  }
  static void LogMessageV(DWORD code, std::initializer_list<CString> inserts);
  // How many events of error severity this process has logged so far: a caller learns whether a
  // step it ran reported an error (a store left out of a configuration, say).
  static std::uint64_t CountErrors();

  // The program's event source (default: the program's name).
  static void SetSource(const CString& source);
  static CString GetSource();
  // A socket path for this process in place of $KORVANE_SYSLOG_SOCKET and /dev/log; empty goes
  // back to those.
  static void SetSocketPath(const std::string& path);

  // A program a person runs at a terminal tells its events in words, not as syslog frames: with
  // a console set, an event goes to the syslog socket when there is one (never as a frame to
  // standard error), and the console is handed the event as a status (code, inserts, a store's
  // answer) together with whether syslog took it. Services leave it unset and keep their frames.
  using Console = std::function<void(const CStatus& event, bool logged)>;
  static void SetConsole(Console console);

  // The datagram that LogMessage would send (for the host's own log files and for tests).
  static std::string FormatMessage(DWORD code, const std::vector<CString>& inserts,
                                   const CString& extra = CString());
};
