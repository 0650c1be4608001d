/*
 * Makes the errors that a CStatus carries, gathers details on them and turns them into Win32 codes
 * or text. The makers at the end go through kvs::MakeError, which hands back a status holding a
 * counted CError. Callers may then attach a store's answer, and Describe joins what was gathered
 * into one line. The handled flag links the two classes: Discard sets it through the status, and
 * the error's destructor reads it to decide whether to write a trace.
 */
#include "KVService/Status.h"

#include "KVService/Trace.h"
#include "Win/NtStatus.h"

namespace {

// NT-style codes of the service whose Win32 meaning callers compare (a cancelled read is
// ERROR_CANCELLED to the read path, as any cancelled request).
DWORD ServiceCodeToWin32(DWORD code) {
  // The listed codes are mapped by hand before the general NT table is asked, so ReadCancelled
  // comes out as 1223.
  switch (code) {
    case kvcode::ReadCancelled:
      return kvcode::Win32Cancelled;
    case kvcode::NoMemory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case kvcode::NotSupported:
      return ERROR_NOT_SUPPORTED;
    default:
      return RtlNtStatusToDosError(NTSTATUS(code));
  }
}

}  // namespace

// The file name is kept as a pointer, not copied, so it must outlive the error, as a __FILE__
// literal does.
CError::CError(Kind kind, DWORD code, const char* file, int line)
    : m_kind(kind), m_code(code), m_file(file ? file : ""), m_line(line) {}

CError::~CError() {
  if (!IsHandled()) {
    // Nobody took this error as a result and nobody reported it: leave a trace of it so that a
    // lost failure can still be found.
    std::vector<CString> inserts = m_inserts;
    // File and line go after the error's own inserts, whose positions stay the same.
    inserts.push_back(CString(m_file));
    inserts.push_back(kv::Format(u"%d", m_line));
    CTrace::Process().WriteV(CString(u"Unpropagated"), m_code, std::move(inserts));
  }
}

DWORD CError::GetOsError() const {
  switch (m_kind) {
    case Kind::OsError:
      return m_code;
    case Kind::Memory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case Kind::HResult:
      // A Win32 error carried in an HRESULT gives its own code back.
      if ((m_code & 0xFFFF0000u) == 0x80070000u) return m_code & 0xFFFFu;
      // Other HRESULTs have no Win32 code inside: 0x80070005 gives 5 above, while 0x80004005 ends
      // here as ERROR_INTERNAL_ERROR.
      return m_code ? ERROR_INTERNAL_ERROR : 0;
    // Message, Exception, FileSystem and BCrypt errors are all read as NT-style codes.
    default:
      return ServiceCodeToWin32(m_code);
  }
}

// Replaces any earlier answer as a whole. HasStoreAnswer is true afterwards whatever was passed.
void CError::SetStoreAnswer(DWORD httpStatus, CString storeCode, CString transportFailure) {
  m_httpStatus = httpStatus;
  m_storeCode = std::move(storeCode);
  m_transportFailure = std::move(transportFailure);
  // No answer and no reason would say nothing; a transport failure says at least that much.
  if (m_httpStatus == 0 && m_transportFailure.IsEmpty()) m_transportFailure = CString(u"no answer");
}

void CError::TakeStoreAnswer(const CError& cause) {
  // A cause without an answer leaves the one already held here untouched.
  if (!cause.HasStoreAnswer()) return;
  m_httpStatus = cause.m_httpStatus;
  m_storeCode = cause.m_storeCode;
  m_transportFailure = cause.m_transportFailure;
}

CString CError::DescribeStoreAnswer() const {
  if (!HasStoreAnswer()) return CString();
  if (m_httpStatus == 0) return CString(u"the store did not answer: ") + m_transportFailure;
  const CString code = m_storeCode;
  const auto is = [&](const char16_t* c) { return code.CompareNoCase(CString(c)) == 0; };
  // The first match wins, so single statuses are tested before the ranges: 503 is busy, not
  // failed. A 400 with the code SlowDown is busy too, but a 403 with it stays refused. Statuses
  // below 400 reach the last branch.
  const char16_t* words;
  if (m_httpStatus == 401 || m_httpStatus == 403)
    words = u"the store refused the request";
  else if (m_httpStatus == 404)
    words = u"the store does not hold what was asked for";
  else if (m_httpStatus == 408 || m_httpStatus == 504)
    words = u"the store timed out";
  else if (m_httpStatus == 409 || m_httpStatus == 412)
    words = u"the store holds something else than expected";
  else if (m_httpStatus == 429 || m_httpStatus == 503 || is(u"SlowDown") || is(u"ServerBusy"))
    words = u"the store is busy";
  else if (m_httpStatus >= 500)
    words = u"the store failed the request";
  else if (m_httpStatus >= 400)
    words = u"the store did not take the request";
  else
    words = u"the store's answer could not be used";
  CString s(words);
  // A 503 with SlowDown reads "the store is busy (HTTP 503 SlowDown)"; without a store code the
  // bracket closes after the number.
  s.AppendFormat(u" (HTTP %u", unsigned(m_httpStatus));
  if (!m_storeCode.IsEmpty()) s += CString(u" ") + m_storeCode;
  s += CString(u")");
  return s;
}

CString CError::Describe() const {
  CString s = kv::Format(u"0x%8.8X", m_code);
  for (const CString& i : m_inserts) s.AppendFormat(u" [%s]", i);
  if (HasStoreAnswer()) s.AppendFormat(u" {%s}", DescribeStoreAnswer());
  if (!m_exceptionText.IsEmpty()) s.AppendFormat(u" (%s)", m_exceptionText);
  s.AppendFormat(u" at %s:%d", m_file, m_line);
  return s;
}

CString CStatus::GetFirstInsert() const {
  if (!m_error || m_error->GetInserts().empty()) return CString();
  return m_error->GetInserts().front();
}

CString CStatus::Describe() const { return m_error ? m_error->Describe() : CString(u"success"); }

void CStatus::Discard() noexcept {
  // Marked before the release, because the reset may destroy the error and its destructor would
  // then trace it.
  if (m_error) m_error->MarkHandled();
  m_error.reset();
}

namespace kvs {
CStatus MakeError(CError::Kind kind, DWORD code, const char* file, int line,
                  std::initializer_list<CString> inserts) {
  try {
    auto e = std::make_shared<CError>(kind, code, file, line);
    for (const CString& s : inserts) e->AddInsert(s);
    return CStatus(std::move(e));
  } catch (...) {
    // Out of memory while making an error: a shared, preallocated memory error is all that is
    // left to say it.
    static const std::shared_ptr<CError> memory = [] {
      // Made once and marked handled, so its own destruction traces nothing. The code, place and
      // inserts the caller asked for are not in it.
      auto m = std::make_shared<CError>(CError::Kind::Memory, kvcode::NoMemory, __FILE__, __LINE__);
      m->MarkHandled();
      return m;
    }();
    return CStatus(memory);
  }
}
}  // namespace kvs

CStatus CErrorGenException(const char* file, int line, const std::exception& e, DWORD code,
                           std::initializer_list<CString> inserts) {
  CStatus s = kvs::MakeError(CError::Kind::Exception, code, file, line, inserts);
  if (CError* err = s.GetError()) {
    // A failed conversion costs only the text. KvCatchAll calls this from a noexcept function,
    // where an exception getting out would end the process.
    try {
      err->SetExceptionText(CString(e.what()));
    } catch (...) {
    }
  }
  return s;
}

CStatus CErrorGenMemory(const char* file, int line, ULONGLONG bytes) {
  // The size is the only insert; KvCatchAll passes 0, as a bad_alloc does not tell it.
  return kvs::MakeError(CError::Kind::Memory, kvcode::NoMemory, file, line, {kv::Format(u"%I64u", bytes)});
}

CStatus CErrorGenFileSystem(const char* file, int line, DWORD code, const CString& identity,
                            const CString& insert) {
  // An empty insert is left out instead of stored, and the identity is the first insert either
  // way.
  if (insert.IsEmpty()) return kvs::MakeError(CError::Kind::FileSystem, code, file, line, {identity});
  return kvs::MakeError(CError::Kind::FileSystem, code, file, line, {identity, insert});
}

CStatus CErrorGenBCrypt(const char* file, int line, NTSTATUS status) {
  return kvs::MakeError(CError::Kind::BCrypt, DWORD(status), file, line);
}

CStatus CErrorHRESULT(const char* file, int line, HRESULT hr) {
  return kvs::MakeError(CError::Kind::HResult, DWORD(hr), file, line);
}

CStatus CErrorNumber::OsError(const char* file, int line, DWORD win32) {
  // A code of 0 still makes an error, so the status counts as failed.
  return kvs::MakeError(CError::Kind::OsError, win32, file, line);
}
