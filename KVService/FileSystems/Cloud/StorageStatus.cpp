/*
 * Builds the failure statuses of storage calls and ranged downloads, and picks the trace entry for
 * a failed read. Thrown exceptions and callback texts share one code, while a ranged download
 * takes its code from the HTTP status. What the store answered is attached afterwards, to a status
 * that already exists.
 */
#include "StorageStatus.h"

#include "Http/Http.h"

namespace cloud {

DWORD HttpStatusCode(unsigned httpStatus) {
  // Only the low 16 bits count, so 0x10194 is handled as 404.
  switch (httpStatus & 0xFFFF) {
    case 400:
    case 501:
      return kHttpBadRequest;
    case 401:
    case 402:
    case 403:
      return kHttpAccessDenied;
    case 404:
      return kHttpNotFound;
    case 405:
    case 406:
    case 407:
      return kHttpNotAllowed;
    case 408:
    case 504:
      return kHttpTimeout;
    case 409:
      return kHttpConflict;
    case 507:
      return kHttpInsufficientStorage;
    default:
      return kHttpOther;
  }
}

CStatus WithStoreAnswer(CStatus status, unsigned httpStatus, const std::string& storeCode,
                        const std::string& transportReason) {
  CError* e = status.GetError();
  // Without an error object there is nothing to attach the answer to.
  if (!e || (httpStatus == 0 && transportReason.empty())) return status;
  e->SetStoreAnswer(httpStatus, CString::FromUtf8(storeCode), CString::FromUtf8(transportReason));
  return status;
}

CStatus StorageCallFailed(const char* file, int line, const std::exception& e, const CString& operation,
                          const CString& name) {
  CStatus s = CErrorGenException(file, line, e, kStorageCallFailed,
                                 {CString::FromUtf8(e.what() ? e.what() : ""), operation, name});
  // A store client's exception knows what the store answered (or why nothing came).
  if (const auto* answer = dynamic_cast<const http::AnswerError*>(&e))
    s = WithStoreAnswer(std::move(s), unsigned(answer->AnswerStatus()), answer->AnswerCode(), answer->AnswerReason());
  return s;
}

CStatus StorageCallFailed(const char* file, int line, const CString& libraryText, const CString& operation,
                          const CString& name) {
  return CErrorGenMessage(file, line, kStorageCallFailed, libraryText, operation, name);
}

CStatus RangedDownloadFailed(const char* file, int line, unsigned httpStatus, const CString& libraryText,
                             const CString& displayName, const std::string& transportReason) {
  // A masked status of 0 maps to kHttpOther and keeps the transport reason; any other status means
  // the store answered, so the reason is dropped.
  return WithStoreAnswer(
      CErrorGenMessage(file, line, HttpStatusCode(httpStatus), libraryText, CString(u"download"), displayName),
      httpStatus & 0xFFFF, std::string(), (httpStatus & 0xFFFF) == 0 ? transportReason : std::string());
}

DWORD KiBPerSecond(ULONGLONG bytes, ULONGLONG milliseconds) {
  if (milliseconds == 0) return 0;
  // Multiplying first keeps the precision: 1,048,576 bytes in 500 ms give 1,024,000 / 500 = 2048.
  return DWORD((bytes * 1000 >> 10) / milliseconds);
}

void TraceReadFailure(CTrace& trace, const CTraceLoggable* connection, const CStatus& status) {
  const DWORD code = status.GetErrorCode();
  // Only the code decides, so a 403 that arrived as an exception carries kStorageCallFailed and
  // takes the other branch.
  if (code == kHttpConflict || code == kHttpAccessDenied)
    trace.Write(connection, kTraceReadRefused, status.GetFirstInsert());
  else
    trace.Write(connection, kTraceReadFailed);
}

}  // namespace cloud
