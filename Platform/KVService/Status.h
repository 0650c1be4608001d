// The status every operation of the service and of its plug-ins returns, and the makers of its
// errors.
//
// An empty CStatus is success. Otherwise it holds a counted CError: the 32-bit code, the source
// file and line it was raised at, its text inserts and, for errors made from a caught exception,
// that exception's text. Copies share the one error, so marking it handled through any copy marks
// it for all of them.
//
// An error that nobody handled is not lost silently: when the last status holding it goes, the
// error is written to the trace (source "Unpropagated") unless it was discarded, ignored, marked
// not to be propagated or handled. The event log is not used for that, since many such errors
// are expected outcomes the caller chose to drop.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "KVService/KVServiceApi.h"
#include "Win/CString.h"
#include "Win/WinTypes.h"

// Status codes raised by the service itself and by the callers, by the names the service gives
// them where it names them.
namespace kvcode {
constexpr DWORD NotSupported = 0xC00003ED;        // the operation is not offered here
constexpr DWORD BadPropertyRequest = 0xC00003EE;  // property id or parameter length not accepted
constexpr DWORD CatalogueCopyOpen = 0xC00003F1;
constexpr DWORD ReadCancelled = 0xC00003F6;
constexpr DWORD DuplicateEntry = 0xC00007D0;
constexpr DWORD MissingEntry = 0xC00007D2;
constexpr DWORD MissingRead = 0xC00007D4;
constexpr DWORD WrongState = 0xC00007D7;  // a state, kind or value the operation does not have
constexpr DWORD NoVersionSuffix = 0xC00007EF;
constexpr DWORD CatalogueBehindMedium = 0xC0000807;
constexpr DWORD NoCatalogue = 0xC0000818;
constexpr DWORD NotANumber = 0xC0000898;
constexpr DWORD NoMediumType = 0xC0000BC8;
constexpr DWORD TooManyDrives = 0xC0000C38;
constexpr DWORD NoReplicaMedium = 0xC0000FA2;
constexpr DWORD NotObjectProperty = 0xC00013C6;
constexpr DWORD ReadOnlyProperty = 0xC00013C9;
constexpr DWORD IncompatibleMedium = 0xC0001B73;
constexpr DWORD StorageCallFailed = 0xC00032C9;
// Chosen by this library where the service's own code is not known: a property name that no
// set of properties holds, and a record that is too short or malformed.
constexpr DWORD PropertyNotFound = 0xC0000225;  // STATUS_NOT_FOUND
constexpr DWORD BadRecord = 0xC000000D;         // STATUS_INVALID_PARAMETER
constexpr DWORD InvalidParameter = 0xC000000D;  // a null or unusable argument
constexpr DWORD NoMemory = 0xC0000017;          // STATUS_NO_MEMORY
constexpr DWORD DeviceNotReady = 0xC00000A3;    // STATUS_DEVICE_NOT_READY: the drive is disabled
// Win32 error of a cancelled request, as the read and write paths compare it.
constexpr DWORD Win32Cancelled = 1223;
// A source file that changed while it was read, as its reader's look at the file's end found it
// (CUserFile::SetLocalFile): the file's own failure. The write that read it commits nothing, so
// the store holds what it held, and no medium is put in alert for it.
constexpr DWORD SourceChanged = 0xC0000467;
}  // namespace kvcode

class KVSERVICE_API CError {
 public:
  enum class Kind : BYTE { Message, Exception, Memory, OsError, FileSystem, BCrypt, HResult };

  CError(Kind kind, DWORD code, const char* file, int line);
  ~CError();
  CError(const CError&) = delete;
  CError& operator=(const CError&) = delete;

  Kind GetKind() const { return m_kind; }
  // The code as raised: an NT-style status for messages, the Win32 code for OsError, the
  // NTSTATUS for BCrypt and the HRESULT for HResult errors.
  DWORD GetCode() const { return m_code; }
  const char* GetFile() const { return m_file; }
  int GetLine() const { return m_line; }
  const std::vector<CString>& GetInserts() const { return m_inserts; }
  void AddInsert(CString text) { m_inserts.push_back(std::move(text)); }
  // The text of the exception an error was made from (empty for the others).
  const CString& GetExceptionText() const { return m_exceptionText; }
  void SetExceptionText(CString text) { m_exceptionText = std::move(text); }

  // What a store answered when it failed the call, so that a person is told why in the store's
  // own terms while callers go on comparing the code: the HTTP status and the store's error code
  // ("AccessDenied", "SlowDown"), or, when no answer came, why not in words ("timed out",
  // "connection refused"). An error that stands for another's failure (a volume offline because
  // its store refused the listing) takes that error's answer over with TakeStoreAnswer.
  void SetStoreAnswer(DWORD httpStatus, CString storeCode, CString transportFailure = CString());
  void TakeStoreAnswer(const CError& cause);
  bool HasStoreAnswer() const { return m_httpStatus != 0 || !m_transportFailure.IsEmpty(); }
  DWORD GetHttpStatus() const { return m_httpStatus; }
  const CString& GetStoreCode() const { return m_storeCode; }
  const CString& GetTransportFailure() const { return m_transportFailure; }
  // The answer in words: "the store refused the request (HTTP 403 AccessDenied)", "the store
  // did not answer: timed out"; empty without one.
  CString DescribeStoreAnswer() const;

  // The Win32 error this error stands for (the "system error code").
  DWORD GetOsError() const;
  // One line for logs: code, inserts, where it was raised.
  CString Describe() const;

  void MarkHandled() { m_handled.store(true, std::memory_order_release); }
  bool IsHandled() const { return m_handled.load(std::memory_order_acquire); }

 private:
  Kind m_kind;
  DWORD m_code;
  const char* m_file;
  int m_line;
  std::vector<CString> m_inserts;
  CString m_exceptionText;
  DWORD m_httpStatus = 0;
  CString m_storeCode;
  CString m_transportFailure;
  std::atomic<bool> m_handled{false};
};

class KVSERVICE_API CStatus {
 public:
  CStatus() noexcept = default;
  explicit CStatus(std::shared_ptr<CError> error) noexcept : m_error(std::move(error)) {}
  CStatus(const CStatus&) = default;
  CStatus(CStatus&&) noexcept = default;
  CStatus& operator=(const CStatus&) = default;
  CStatus& operator=(CStatus&&) noexcept = default;

  bool IsEmpty() const noexcept { return !m_error; }
  // Any error held counts as a failure, whatever the severity bits of its code say.
  bool Failed() const noexcept { return m_error != nullptr; }
  bool Succeeded() const noexcept { return !m_error; }

  // 0 for success.
  DWORD GetErrorCode() const noexcept { return m_error ? m_error->GetCode() : 0; }
  // The Win32 error the status stands for; 0 for success.
  DWORD GetOsError() const noexcept { return m_error ? m_error->GetOsError() : 0; }
  // The first insert, empty when there is none.
  CString GetFirstInsert() const;
  CError* GetError() const noexcept { return m_error.get(); }
  CString Describe() const;

  // The caller drops the status on purpose: it is neither reported nor propagated.
  void Discard() noexcept;
  // The failure is of no consequence to the caller.
  void Ignored() noexcept { Discard(); }
  // The caller has reported the failure itself; releasing it reports nothing more.
  void NotPropagated() noexcept { Discard(); }
  // The failure was dealt with (an operation took it as its result, a log reported it).
  void MarkHandled() const noexcept {
    if (m_error) m_error->MarkHandled();
  }

 private:
  std::shared_ptr<CError> m_error;
};

namespace kvs {
// Builds a message error; the inserts are added in order.
KVSERVICE_API CStatus MakeError(CError::Kind kind, DWORD code, const char* file, int line,
                                std::initializer_list<CString> inserts = {});
}  // namespace kvs

// The error makers, each taking the source file and line first as the callers pass them.
inline CStatus CErrorGenMessage(const char* file, int line, DWORD code) {
  return kvs::MakeError(CError::Kind::Message, code, file, line);
}
inline CStatus CErrorGenMessage(const char* file, int line, DWORD code, const CString& a) {
  return kvs::MakeError(CError::Kind::Message, code, file, line, {a});
}
inline CStatus CErrorGenMessage(const char* file, int line, DWORD code, const CString& a,
                                const CString& b) {
  return kvs::MakeError(CError::Kind::Message, code, file, line, {a, b});
}
inline CStatus CErrorGenMessage(const char* file, int line, DWORD code, const CString& a,
                                const CString& b, const CString& c) {
  return kvs::MakeError(CError::Kind::Message, code, file, line, {a, b, c});
}

// The exception's own text becomes part of the error (converted from its narrow text); the
// inserts follow as with CErrorGenMessage.
KVSERVICE_API CStatus CErrorGenException(const char* file, int line, const std::exception& e,
                                         DWORD code, std::initializer_list<CString> inserts = {});
// An out-of-memory status naming the size of what could not be allocated.
KVSERVICE_API CStatus CErrorGenMemory(const char* file, int line, ULONGLONG bytes);
// A failure of the file system of a volume, naming the volume's identity and one insert.
KVSERVICE_API CStatus CErrorGenFileSystem(const char* file, int line, DWORD code,
                                          const CString& identity, const CString& insert = CString());
KVSERVICE_API CStatus CErrorGenBCrypt(const char* file, int line, NTSTATUS status);
KVSERVICE_API CStatus CErrorHRESULT(const char* file, int line, HRESULT hr);

struct KVSERVICE_API CErrorNumber {
  // A Win32 error code as a status; GetErrorCode and GetOsError both answer the code.
  static CStatus OsError(const char* file, int line, DWORD win32);
};

// Runs a callable and turns anything it throws into a status: no exception may leave the
// service towards a plug-in or come back from one.
template <class F>
CStatus KvCatchAll(const char* file, int line, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CErrorGenMemory(file, line, 0);
  } catch (const std::exception& e) {
    return CErrorGenException(file, line, e, 0xC00000E5 /* STATUS_INTERNAL_ERROR */);
  } catch (DWORD code) {
    return CErrorNumber::OsError(file, line, code);
  } catch (...) {
    return kvs::MakeError(CError::Kind::Message, 0xC00000E5, file, line, {CString(u"unknown exception")});
  }
}
