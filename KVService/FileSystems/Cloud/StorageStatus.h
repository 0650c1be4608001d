// How failures of the storage libraries and of the connection's own bookkeeping become status
// codes, so that every back-end reports the same code for the same kind of failure.
#pragma once

#include <exception>

#include "KVService/Status.h"
#include "KVService/Trace.h"
#include "Win/CString.h"

namespace cloud {

// A call into a storage library failed.
constexpr DWORD kStorageCallFailed = 0xC00032C9;

// Ranged-download failures by HTTP status.
constexpr DWORD kHttpNotFound = 0xC00032FA;
constexpr DWORD kHttpBadRequest = 0xC00032FB;
constexpr DWORD kHttpConflict = 0xC00032FC;
constexpr DWORD kHttpInsufficientStorage = 0xC00032FE;
constexpr DWORD kHttpOther = 0xC00032FF;
constexpr DWORD kHttpAccessDenied = 0xC0003300;
constexpr DWORD kHttpTimeout = 0xC0003301;
constexpr DWORD kHttpNotAllowed = 0xC0003302;

// Bookkeeping of the connection and the container.
constexpr DWORD kSetDuplicate = 0xC00007D0;
constexpr DWORD kSetMissing = 0xC00007D2;
constexpr DWORD kSetMissingRead = 0xC00007D4;
constexpr DWORD kNoVersionSuffix = 0xC00007EF;
constexpr DWORD kNotANumber = 0xC0000898;
constexpr DWORD kBadVersionText = 0xC00032D0;
constexpr DWORD kOtherVersion = 0xC00032D3;
constexpr DWORD kNotSupported = 0xC00003ED;
constexpr DWORD kBadObjectProperty = 0xC00003EE;
constexpr DWORD kReadCancelled = 0xC00003F6;

// Trace ids of the read path's failures.
constexpr DWORD kTraceReadRefused = 0x80040097;
constexpr DWORD kTraceReadFailed = 0xC004006B;

// Status code of a failed ranged download; the status is taken as a 16-bit number, and every
// status the table does not name (those below 400 included) is "other".
DWORD HttpStatusCode(unsigned httpStatus);

// A storage library threw: the exception's text, the operation word and the object or container
// name travel with 0xC00032C9.
CStatus StorageCallFailed(const char* file, int line, const std::exception& e, const CString& operation,
                          const CString& name);
// A storage library reported the failure to a callback as text.
CStatus StorageCallFailed(const char* file, int line, const CString& libraryText, const CString& operation,
                          const CString& name);
// The store's answer (Status.h: CError::SetStoreAnswer) on a failure status: HTTP status, the
// store's error code, and why no answer came when none did. Nothing is added for a status 0
// without a reason (the library's own refusal, which no store answered) or to a success.
CStatus WithStoreAnswer(CStatus status, unsigned httpStatus, const std::string& storeCode,
                        const std::string& transportReason);

// A ranged download failed with an HTTP status, or with none (0) and the reason no answer came.
CStatus RangedDownloadFailed(const char* file, int line, unsigned httpStatus, const CString& libraryText,
                             const CString& displayName, const std::string& transportReason = std::string());

// An in-memory set did not hold what the step expected; the insert names the set.
inline CStatus SetDuplicate(const char* file, int line, const CString& set) {
  return CErrorGenMessage(file, line, kSetDuplicate, set);
}
inline CStatus SetMissing(const char* file, int line, const CString& set) {
  return CErrorGenMessage(file, line, kSetMissing, set);
}

// Transfer rate of the finish traces: KiB per second in integer arithmetic, 0 for 0 ms.
DWORD KiBPerSecond(ULONGLONG bytes, ULONGLONG milliseconds);

// The read path's failure trace: refusals (access denied, conflict) are warnings that carry the
// library's text, every other failure an alert.
void TraceReadFailure(CTrace& trace, const CTraceLoggable* connection, const CStatus& status);

}  // namespace cloud
