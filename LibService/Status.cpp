/*
 * Implements a reference-counted result and the kinds of error it can carry. A status points to a
 * shared Rep that owns one error; copies raise its atomic count, and the last holder to let go
 * deletes both. A null Rep and a Rep with a null error both mean success. The errors look up their
 * text by code or message id and fall back to the bare number.
 */
#include "LibService/Status.h"

#include "LibService/EventLog.h"
#include "Win/MessageCatalogue.h"

namespace svc {
namespace {

CString ErrorMessageText(DWORD number) {
  CString text;
  text.Format(u"Error message %d", int(number));
  return text;
}

}  // namespace

HRESULT CError::GetHRESULT() const {
  return HRESULT_FROM_WIN32(GetErrorCode());
}

// --- CStatus -------------------------------------------------------------------------------

CStatus::CStatus(CError* error) {
  if (error) {
    m_rep = new Rep;
    m_rep->error = error;
  }
}

CStatus::CStatus(const CStatus& other) noexcept : m_rep(other.m_rep) {
  if (m_rep) m_rep->count.fetch_add(1);
}

CStatus& CStatus::operator=(const CStatus& other) noexcept {
  // Statuses that already share a Rep, self-assignment included, leave the count alone.
  if (m_rep != other.m_rep) {
    if (other.m_rep) other.m_rep->count.fetch_add(1);
    InternalDestructor();
    m_rep = other.m_rep;
  }
  return *this;
}

CStatus& CStatus::operator=(CStatus&& other) noexcept {
  if (this != &other) {
    // If both sides share a Rep with count 2, this lowers it to 1, and the pointer taken over
    // below carries that remaining share.
    InternalDestructor();
    m_rep = other.m_rep;
    other.m_rep = nullptr;
  }
  return *this;
}

void CStatus::InternalAssign(CError* error) {
  if (m_rep && m_rep->count.load() == 1) {
    // Sole owner: the representation is reused in place, also to hold nothing.
    CError* old = m_rep->error;
    m_rep->error = error;
    if (old != error) delete old;
    return;
  }
  // Gives up only this status's share; the other holders keep the old error.
  InternalDestructor();
  if (error) {
    m_rep = new Rep;
    m_rep->error = error;
  }
}

void CStatus::InternalDestructor() noexcept {
  Rep* rep = m_rep;
  // Cleared first, so the destructor finds nothing to release after an explicit call.
  m_rep = nullptr;
  if (rep && rep->count.fetch_sub(1) == 1) {
    delete rep->error;
    delete rep;
  }
}

DWORD CStatus::GetReportCode() const {
  const CError* e = GetError();
  if (!e) return 0;
  const DWORD code = e->GetErrorCode();
  // HRESULT 0x80040000 has 0 in its low 16 bits, so its error code is 0 and MSG_OS_ERROR is
  // reported.
  return code ? code : e->GetMessageId();
}

// --- CErrorNumber --------------------------------------------------------------------------

CErrorNumber::CErrorNumber(const char* file, unsigned line, DWORD messageId, DWORD code, const CString& extra)
    : CError(file, line), m_messageId(messageId), m_code(code), m_extra(extra) {}

CStatus CErrorNumber::OsError(const char* file, unsigned line, DWORD code) {
  return CStatus(new CErrorNumber(file, line, MSG_OS_ERROR, code));
}

CString CErrorNumber::GetParameter(DWORD index) const {
  switch (index) {
    case 0: {
      CString s;
      // The code prints as signed: 0xC0000005 gives -1073741819.
      s.Format(u"%d", int(m_code));
      return s;
    }
    case 1: return GetText();
    case 2: return m_extra;
    default: return CString();
  }
}

CString CErrorNumber::GetText() const {
  CString text = kv::SystemMessageText(m_code);
  return text.IsEmpty() ? ErrorMessageText(m_code) : text;
}

// --- CErrorHRESULT -------------------------------------------------------------------------

CString CErrorHRESULT::GetParameter(DWORD index) const {
  if (index == 0) {
    CString s;
    s.Format(u"0x%8.8X", DWORD(m_hr));
    return s;
  }
  return index == 1 ? GetText() : CString();
}

CString CErrorHRESULT::GetText() const {
  CString text = kv::SystemMessageText(DWORD(m_hr));
  if (text.IsEmpty()) text.Format(u"HRESULT 0x%8.8X.", DWORD(m_hr));
  return text;
}

// --- CErrorMessage -------------------------------------------------------------------------

CErrorMessage::CErrorMessage(const char* file, unsigned line, DWORD messageId, std::vector<CString> inserts)
    : CError(file, line), m_messageId(messageId), m_inserts(std::move(inserts)) {
  CString text;
  // Formatting without inserts only tests whether the catalogue has a text; the result is
  // discarded. With a text taking two inserts, three given are cut to two, and one given gains an
  // empty second.
  if (CEventLog::FormatMessageText(messageId, {}, &text)) m_inserts.resize(CEventLog::CountInserts(messageId));
}

CString CErrorMessage::GetParameter(DWORD index) const {
  return index < m_inserts.size() ? m_inserts[index] : CString();
}

CString CErrorMessage::GetText() const {
  CString text;
  if (CEventLog::FormatMessageText(m_messageId, m_inserts, &text)) return text;
  return ErrorMessageText(m_messageId);
}

}  // namespace svc
