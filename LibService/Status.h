// Statuses and errors of the service programs. Every operation returns a CStatus: empty on
// success, else a shared holder of one CError that says what failed, where it was raised and
// which event message describes it. Errors travel as values and are never thrown.
//
// Exit codes: a failed status always ends a program with exit code 1 (CStatus::GetExitCode),
// whatever kind of error it holds. A message error carries no Win32 or NT code of its own, and an
// exit code of 0 would read as success to systemd and to scripts; the error's own number
// (CStatus::GetReportCode) goes to the log and to systemd's STATUS= line instead.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Win/CString.h"
#include "Win/ErrorCodes.h"
#include "Win/WinTypes.h"

namespace svc {

// Event-message ids of the framework's own messages (texts in the "Evt" catalogue).
constexpr DWORD MSG_SERVICE_STARTED = 1;
constexpr DWORD MSG_SERVICE_STOP_REQUESTED = 2;
// SIGHUP, which daemons take as "read your settings again": these read them when they start.
constexpr DWORD MSG_SERVICE_HANGUP_IGNORED = 3;
constexpr DWORD MSG_PRIVILEGE_NOT_ENABLED = 0x8000006B;
// A service body that ended with success although nobody asked the service to stop: the service
// is over and is not restarted ("The service %1 has ended by itself: %2."), a warning, so that a
// person at the terminal and the journal read why.
constexpr DWORD MSG_SERVICE_ENDED_BY_ITSELF = 0x8000006D;
constexpr DWORD MSG_OS_ERROR = 0xC0000064;
constexpr DWORD MSG_OUT_OF_MEMORY = 0xC0000065;
constexpr DWORD MSG_STRUCTURED_EXCEPTION = 0xC0000067;
constexpr DWORD MSG_TASK_EXCEPTION = 0xC0000068;
constexpr DWORD MSG_NAME_NOT_FOUND = 0xC0000069;
constexpr DWORD MSG_PIPE_FAILED = 0xC000006A;
// An OS error about a file, folder or setting, which the third insert names ("%3: system error
// %1: %2"); made with CErrorNumber's extra insert.
constexpr DWORD MSG_OS_ERROR_AT = 0xC000006C;
// A remove of a service that is not installed ("%1 is not installed: there is no unit %2"): the
// line says all there is to know, so no system error follows it.
constexpr DWORD MSG_SERVICE_NOT_INSTALLED = 0xC0000070;
// The archive service holds the secret a service asked for but its key store cannot unseal it
// ("%1" the secret's name, %2 the key store's status in hex, %3 why, naming the key store).
constexpr DWORD MSG_SECRET_NOT_UNSEALED = 0xC0000071;
// An install into a unit folder that does not exist ("The unit folder %1 does not exist: ..."),
// with what to do; nothing was made for the unit.
constexpr DWORD MSG_UNIT_FOLDER_MISSING = 0xC0000072;
// A companion service that meets the archive service away, and waits for it ("%1" its socket),
// and the archive service answering again: a warning, so that a person at the terminal reads
// what the service waits for, and then the news that it goes on.
constexpr DWORD MSG_ARCHIVE_SERVICE_AWAITED = 0x80000073;
constexpr DWORD MSG_ARCHIVE_SERVICE_REACHED = 0x00000074;
// Resource text used when a message has no text of its own.
constexpr DWORD IDS_ERROR_MESSAGE = 10005;  // "Error message %d"

class CError {
 public:
  CError(const char* file, unsigned line) : m_file(file ? file : ""), m_line(line) {}
  virtual ~CError() = default;
  CError(const CError&) = delete;
  CError& operator=(const CError&) = delete;

  // The Win32 or NT code the error carries (0 for a message error).
  virtual DWORD GetErrorCode() const = 0;
  // The number of the event message that describes the error.
  virtual DWORD GetMessageId() const = 0;
  virtual DWORD GetParameterCount() const = 0;
  // Insert `index` of the message; empty past the last.
  virtual CString GetParameter(DWORD index) const = 0;
  // The whole message text.
  virtual CString GetText() const = 0;
  virtual const char* GetKind() const = 0;
  // Default: a positive code as a Win32 HRESULT (0x8007xxxx), anything else as itself.
  virtual HRESULT GetHRESULT() const;

  const std::string& GetFile() const { return m_file; }
  unsigned GetLine() const { return m_line; }

 private:
  std::string m_file;
  unsigned m_line;
};

class CStatus {
 public:
  CStatus() noexcept = default;
  // Takes ownership of the error (nullptr: success).
  CStatus(CError* error);
  CStatus(const CStatus& other) noexcept;
  CStatus(CStatus&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
  CStatus& operator=(const CStatus& other) noexcept;
  CStatus& operator=(CStatus&& other) noexcept;
  ~CStatus() { InternalDestructor(); }

  // Makes this status hold the error (nullptr clears). A sole owner reuses its representation;
  // a shared one is left to the other copies unchanged.
  void InternalAssign(CError* error);
  void InternalDestructor() noexcept;

  bool Succeeded() const noexcept { return !GetError(); }
  bool Failed() const noexcept { return GetError() != nullptr; }
  CError* GetError() const noexcept { return m_rep ? m_rep->error : nullptr; }

  // 0 on success, else the error's Win32 or NT code (0 for a message error).
  DWORD GetErrorCode() const { return Failed() ? GetError()->GetErrorCode() : 0; }
  // 0 on success, else the error's code, or its message id when it carries no code: a number
  // that is never 0 for a failure, for STATUS= lines and logs.
  DWORD GetReportCode() const;
  // The process exit code for this status: 0 on success, 1 on any failure.
  int GetExitCode() const { return Failed() ? 1 : 0; }
  // How many statuses share this one's representation (0 when it has none); for tests.
  long ShareCount() const noexcept { return m_rep ? m_rep->count.load() : 0; }

 private:
  struct Rep {
    std::atomic<long> count{1};
    CError* error = nullptr;
  };
  Rep* m_rep = nullptr;
};

// An operating-system error: a Win32 error or an NT status, with the system's text.
class CErrorNumber : public CError {
 public:
  CErrorNumber(const char* file, unsigned line, DWORD messageId, DWORD code,
               const CString& extra = CString());
  // A CErrorNumber with message 0xC0000064 and no extra insert.
  static CStatus OsError(const char* file, unsigned line, DWORD code);

  DWORD GetErrorCode() const override { return m_code; }
  DWORD GetMessageId() const override { return m_messageId; }
  DWORD GetParameterCount() const override { return m_extra.IsEmpty() ? 2 : 3; }
  // 0: the code in decimal; 1: GetText; 2: the extra insert.
  CString GetParameter(DWORD index) const override;
  // The system's text for the code, else "Error message <code>".
  CString GetText() const override;
  const char* GetKind() const override { return m_kind; }

 private:
  const char* m_kind = "System";
  DWORD m_messageId;
  DWORD m_code;
  CString m_extra;
};

class CErrorHRESULT : public CError {
 public:
  CErrorHRESULT(const char* file, unsigned line, HRESULT hr) : CError(file, line), m_hr(hr) {}

  DWORD GetErrorCode() const override { return DWORD(m_hr) & 0xFFFF; }
  DWORD GetMessageId() const override { return MSG_OS_ERROR; }
  DWORD GetParameterCount() const override { return 2; }
  // 0: "0x%8.8X" of the HRESULT; 1: GetText.
  CString GetParameter(DWORD index) const override;
  // The system's text, else "HRESULT 0x%8.8X.".
  CString GetText() const override;
  const char* GetKind() const override { return "HRESULT"; }
  HRESULT GetHRESULT() const override { return m_hr; }

 private:
  HRESULT m_hr;
};

namespace detail {
// Inserts are text. A null pointer is "no value" and becomes empty; numbers are written in
// decimal.
inline CString ToInsert(const CString& s) { return s; }
inline CString ToInsert(const char16_t* s) { return CString(s); }
inline CString ToInsert(std::u16string_view s) { return CString(s); }
inline CString ToInsert(const char* s) { return CString(s); }
inline CString ToInsert(const std::string& s) { return CString::FromUtf8(s); }
inline CString ToInsert(std::string_view s) { return CString::FromUtf8(s); }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
inline CString ToInsert(T v) {
  return CString::FromUtf8(std::to_string(v));
}
}  // namespace detail

// An error told by a numbered event message and its inserts.
//
// The message's text decides how many inserts it takes (CEventLog::CountInserts): inserts past
// that number are dropped, and inserts the text uses but the caller did not give are empty
// ("no value"). When the catalogue has no text for the message, the given inserts are kept as
// they are, so that the log still shows them.
class CErrorMessage : public CError {
 public:
  template <class... A>
  CErrorMessage(const char* file, unsigned line, DWORD messageId, const A&... inserts)
      : CErrorMessage(file, line, messageId, std::vector<CString>{detail::ToInsert(inserts)...}) {}
  CErrorMessage(const char* file, unsigned line, DWORD messageId, std::vector<CString> inserts);

  DWORD GetErrorCode() const override { return 0; }
  DWORD GetMessageId() const override { return m_messageId; }
  DWORD GetParameterCount() const override { return DWORD(m_inserts.size()); }
  CString GetParameter(DWORD index) const override;
  // The catalogue text with the inserts, else "Error message <id>".
  CString GetText() const override;
  const char* GetKind() const override { return "Message"; }
  HRESULT GetHRESULT() const override { return 0; }

 private:
  DWORD m_messageId;
  std::vector<CString> m_inserts;
};

// Records where an error is raised: CErrorGenMessage(__FILE__, __LINE__)(id, inserts...).
class CErrorGenMessage {
 public:
  CErrorGenMessage(const char* file, unsigned line) : m_file(file), m_line(line) {}
  template <class... A>
  CStatus operator()(DWORD messageId, const A&... inserts) const {
    return CStatus(new CErrorMessage(m_file, m_line, messageId, inserts...));
  }

 private:
  const char* m_file;
  unsigned m_line;
};

// The usual makers, recording the caller's file and line.
#define SVC_OS_ERROR(code) ::svc::CErrorNumber::OsError(__FILE__, __LINE__, (code))
// An OS error naming what it is about: SVC_OS_ERROR_AT(5, u"Cannot write /x").
#define SVC_OS_ERROR_AT(code, what) \
  ::svc::CStatus(new ::svc::CErrorNumber(__FILE__, __LINE__, ::svc::MSG_OS_ERROR_AT, (code), (what)))
#define SVC_HRESULT_ERROR(hr) ::svc::CStatus(new ::svc::CErrorHRESULT(__FILE__, __LINE__, (hr)))
#define SVC_MESSAGE_ERROR ::svc::CErrorGenMessage(__FILE__, __LINE__)

}  // namespace svc
