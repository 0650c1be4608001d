#include "StorageStatus.h"

namespace cloud {

DWORD HttpStatusCode(unsigned httpStatus) {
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

CStatus StorageCallFailed(const char* file, int line, const std::exception& e, const CString& operation,
                          const CString& name) {
  return CErrorGenException(file, line, e, kStorageCallFailed,
                            {CString::FromUtf8(e.what() ? e.what() : ""), operation, name});
}

CStatus StorageCallFailed(const char* file, int line, const CString& libraryText, const CString& operation,
                          const CString& name) {
  return CErrorGenMessage(file, line, kStorageCallFailed, libraryText, operation, name);
}

CStatus RangedDownloadFailed(const char* file, int line, unsigned httpStatus, const CString& libraryText,
                             const CString& displayName) {
  return CErrorGenMessage(file, line, HttpStatusCode(httpStatus), libraryText, CString(u"download"), displayName);
}

DWORD KiBPerSecond(ULONGLONG bytes, ULONGLONG milliseconds) {
  if (milliseconds == 0) return 0;
  return DWORD((bytes * 1000 >> 10) / milliseconds);
}

void TraceReadFailure(CTrace& trace, const CTraceLoggable* connection, const CStatus& status) {
  const DWORD code = status.GetErrorCode();
  if (code == kHttpConflict || code == kHttpAccessDenied)
    trace.Write(connection, kTraceReadRefused, status.GetFirstInsert());
  else
    trace.Write(connection, kTraceReadFailed);
}

}  // namespace cloud
