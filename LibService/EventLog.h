// The service programs' event log: errors and numbered messages go to syslog through the shared
// RFC 5424 writer (Win/Syslog.h), named after the program's display name.
//
// Each event is one datagram:
//   <PRI>1 TIME HOST NAME PID ID [kv@53795 id="0xID" type="error" uid="0" i1="..." src="f.cpp 42"] TEXT
// PRI is facility daemon with the event type's severity (error 3, warning 4, information 6,
// success 5); ID is the message id in eight hex digits; TEXT is the message's catalogue text with
// the inserts filled in, or, when the catalogue has none, "0xID" followed by the inserts. The
// "src" parameter is given for error and warning events raised at a known place.
//
// Texts come from the "Evt" catalogue beside the program (Win/MessageCatalogue.h), read on first
// use. One object serves the whole process; every member is static and safe from any thread.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/WinTypes.h"

namespace svc {

// Event types, with the numbers the event log gives them.
constexpr WORD EVENTLOG_SUCCESS = 0;
constexpr WORD EVENTLOG_ERROR_TYPE = 1;
constexpr WORD EVENTLOG_WARNING_TYPE = 2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;

// The registry key below which Register describes the event source.
inline constexpr const char16_t* kEventLogKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

class CEventLog {
 public:
  // Report-mask bits: 0x2 lets error events through, 0x4 warnings, 0x8 information and success.
  static constexpr DWORD kReportMask = 0xF;

  // Makes the program an event source named `name` (the service's display name): loads the
  // "Evt" catalogue beside the program (a missing or unreadable one is an OS error) and
  // describes the source in the registry (EventMessageFile, TypesSupported = 31).
  static CStatus Register(const CString& name);

  // For a program a person runs at a terminal (install, remove, debug mode, the display): an
  // event goes to syslog when there is one, never as a frame on standard error, and is told on
  // standard error as a line in words ("<program>: <text>"): every error and warning, and any
  // event that syslog did not take. Services run by systemd keep writing frames.
  static void SetTerminal(bool terminal);

  // An error as a person reads it: its message's text with the inserts, else "0xID: inserts".
  static CString Describe(const CError* error);

  // Writes one error; report and forget. A successful status writes nothing.
  static void LogStatus(const CStatus& status);
  static void LogStatus(const CError* error);
  // The error that ends a service or a program: an error whatever its message's own severity
  // (a message kept as a warning elsewhere), since the process fails with it.
  static void LogFailure(const CStatus& status);

  // Writes a numbered message with as many inserts as its text uses; missing ones are empty.
  // uid: the user the event is about, nullptr for the calling thread's user. True when the
  // event type is let through.
  template <class... A>
  static bool LogMessage(const uid_t* uid, DWORD messageId, const A&... inserts) {
    const std::vector<CString> v{detail::ToInsert(inserts)...};
    return LogMessageV(uid, messageId, v);
  }
  static bool LogMessageV(const uid_t* uid, DWORD messageId, std::span<const CString> inserts);

  // The common writer. type is one of EVENTLOG_*; sourceFile may be null.
  static void ReportEvent(const uid_t* uid, DWORD eventId, WORD type, const char* sourceFile,
                          unsigned line, std::span<const CString> inserts);

  // The highest insert number (%n) in the message's text; 0 when the catalogue or the message
  // is missing or the text uses none.
  static DWORD CountInserts(DWORD messageId);
  // The message's text with the inserts filled in; false when the catalogue lacks it.
  static bool FormatMessageText(DWORD messageId, std::span<const CString> inserts, CString* text);

  // The event type of a message id by its severity bits, and whether the mask lets it through.
  static WORD EventType(DWORD messageId);
  static bool Allowed(WORD type);

  // For tests and tools: the program the catalogue is found beside (empty: /proc/self/exe),
  // forgetting any catalogue already read.
  static void SetProgramPath(const std::string& path);
  // The catalogue path Register and the texts use.
  static std::string CataloguePath();

 private:
  // LogStatus and LogFailure: a failure is written as an error.
  static void LogError(const CError* error, bool failure);
};

}  // namespace svc
