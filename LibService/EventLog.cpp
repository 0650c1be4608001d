/*
 * Turns errors and numbered messages into syslog events. LogStatus and LogFailure go through
 * LogError, while numbered messages go through LogMessageV; both paths check the mask, gather the
 * inserts and meet in ReportEvent, which builds the text and sends it. Texts come from a catalogue
 * loaded on first use or by Register, and an event without a text falls back to its id and
 * inserts. The catalogue, source name and terminal flag are process-wide state under one mutex.
 * Logging works before Register; events then carry the program's own short name.
 */
#include "LibService/EventLog.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "Win/MessageCatalogue.h"
#include "Win/Registry.h"
#include "Win/Syslog.h"

namespace svc {
namespace {

// The mutex guards all the other fields. It is not recursive, so code that holds it must not call
// Catalogue(), Source() or CataloguePath(), which lock it themselves.
struct State {
  std::mutex mutex;
  std::string programPath;  // empty: /proc/self/exe
  bool loaded = false;      // the catalogue has been looked for
  // Shared, so that a thread still formatting a text keeps its catalogue alive when Register or
  // SetProgramPath replaces this one.
  std::shared_ptr<const kv::CMessageCatalogue> catalogue;
  std::string source;       // the registered name; empty until Register
  bool terminal = false;    // SetTerminal
};

State& TheState() {
  static State* state = new State;  // outlives every thread that may still log at exit
  return *state;
}

// The load runs under the lock, so threads that arrive together wait for one result. A failed load
// also sets loaded: callers then get null without another attempt until Register or SetProgramPath
// changes the state.
std::shared_ptr<const kv::CMessageCatalogue> Catalogue() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.loaded) {
    DWORD error = 0;
    s.catalogue = kv::CMessageCatalogue::Load(kv::CMessageCatalogue::PathBesideProgram("Evt", s.programPath), &error);
    s.loaded = true;
  }
  return s.catalogue;
}

std::string Source() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.source.empty()) return s.source;
  return program_invocation_short_name ? program_invocation_short_name : "";
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    default: return "success";
  }
}

int Severity(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return kv::kSyslogError;
    case EVENTLOG_WARNING_TYPE: return kv::kSyslogWarning;
    case EVENTLOG_INFORMATION_TYPE: return kv::kSyslogInformational;
    default: return kv::kSyslogNotice;
  }
}

// A log line stays one line.
std::string OneLine(std::string s) {
  // Each break becomes one space, so "a\r\nb" gets two. Working on bytes is sound for UTF-8, whose
  // multi-byte sequences contain no CR or LF byte.
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// Inserts go to the log without line breaks and without one final full stop, since the
// message's own text puts its punctuation around them.
CString CleanInsert(CString s) {
  // The breaks go first, since a full stop before a line end is not yet the last character:
  // "Access denied.\r\n" becomes "Access denied".
  s.Remove(u'\r');
  s.Remove(u'\n');
  if (s.GetLength() > 0 && s[s.GetLength() - 1] == u'.') s.Truncate(s.GetLength() - 1);
  return s;
}

// The inserts a message takes: as many as its text uses, missing ones empty; all that were
// given when there is no text to say.
std::vector<CString> TakeInserts(DWORD messageId, std::span<const CString> inserts) {
  std::vector<CString> v(inserts.begin(), inserts.end());
  const auto catalogue = Catalogue();
  // If the text's highest insert is %3, one given insert is filled up with two empty ones and five
  // are cut to three.
  if (catalogue && catalogue->Find(messageId)) v.resize(CEventLog::CountInserts(messageId));
  return v;
}

// Asks for the size, then for the data. On false, *result holds the registry error, which lets
// Register tell a missing value from a real failure.
bool ReadValue(HKEY key, const char16_t* name, DWORD* type, std::vector<BYTE>* data, LSTATUS* result) {
  DWORD size = 0;
  *result = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (*result != ERROR_SUCCESS) return false;
  data->resize(size);
  *result = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  // The second call reports the size it delivered, which may be smaller than the one asked for.
  data->resize(size);
  return *result == ERROR_SUCCESS;
}

}  // namespace

// The steps run from catalogue to registry to source name, so a registry failure leaves the
// earlier name in use, though the new catalogue stays.
CStatus CEventLog::Register(const CString& name) {
  const std::string path = CataloguePath();
  DWORD error = 0;
  auto catalogue = kv::CMessageCatalogue::Load(path, &error);
  if (!catalogue) return CErrorNumber::OsError(__FILE__, __LINE__, error);
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.catalogue = catalogue;
    s.loaded = true;
  }

  HKEY key = nullptr;
  const CString keyPath = CString(kEventLogKey) + name + u"\\" + name;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return CStatus(new CErrorHRESULT(__FILE__, __LINE__, HRESULT(r)));

  CStatus status;
  // The catalogue path as REG_EXPAND_SZ: UTF-16 with its terminator.
  const CString file = CString::FromUtf8(path);
  std::vector<BYTE> data;
  DWORD type = 0;
  // A missing value is no error: r stays ERROR_FILE_NOT_FOUND, which makes the comparison below
  // false and so causes the value to be written.
  if (!ReadValue(key, u"EventMessageFile", &type, &data, &r) && r != ERROR_FILE_NOT_FOUND) {
    status = CErrorNumber::OsError(__FILE__, __LINE__, DWORD(r));
  } else {
    // The size counts the terminator: a path of 10 UTF-16 units takes 22 bytes.
    const std::size_t bytes = (std::size_t(file.GetLength()) + 1) * sizeof(char16_t);
    const bool same = r == ERROR_SUCCESS && type == REG_EXPAND_SZ &&
                      CString(reinterpret_cast<const char16_t*>(data.data()), int(data.size() / 2)).Compare(file) == 0;
    if (!same) {
      r = RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(file.GetString()), DWORD(bytes));
      if (r != ERROR_SUCCESS) status = CStatus(new CErrorHRESULT(__FILE__, __LINE__, HRESULT(r)));
    }
  }
  if (status.Succeeded()) {
    if (!ReadValue(key, u"TypesSupported", &type, &data, &r) && r != ERROR_FILE_NOT_FOUND) {
      status = CErrorNumber::OsError(__FILE__, __LINE__, DWORD(r));
    } else {
      // The bytes are joined lowest first, matching the {31, 0, 0, 0} written below. The size test
      // comes first, so that no byte is read from shorter data.
      const bool same = r == ERROR_SUCCESS && type == REG_DWORD && data.size() == 4 &&
                        (data[0] | data[1] << 8 | data[2] << 16 | DWORD(data[3]) << 24) == 31;
      if (!same) {
        const BYTE types[4] = {31, 0, 0, 0};
        r = RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD, types, sizeof types);
        if (r != ERROR_SUCCESS) status = CStatus(new CErrorHRESULT(__FILE__, __LINE__, HRESULT(r)));
      }
    }
  }
  if (status.Succeeded()) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.source = name.ToUtf8();
  }
  // Failures after the key was opened are kept in status instead of returned at once, so that this
  // close is reached.
  RegCloseKey(key);
  return status;
}

void CEventLog::SetTerminal(bool terminal) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.terminal = terminal;
}

CString CEventLog::Describe(const CError* error) {
  if (!error) return CString();
  std::vector<CString> inserts;
  for (DWORD i = 0; i < error->GetParameterCount(); ++i) inserts.push_back(CleanInsert(error->GetParameter(i)));
  CString text;
  if (FormatMessageText(error->GetMessageId(), inserts, &text)) return CString::FromUtf8(OneLine(text.ToUtf8()));
  char id[16];
  // Without a text, inserts "disk" and "full" of message 0x80070005 give "0x80070005: disk; full".
  std::snprintf(id, sizeof id, "0x%08X", error->GetMessageId());
  std::string out = id;
  for (std::size_t i = 0; i < inserts.size(); ++i) out += (i ? "; " : ": ") + OneLine(inserts[i].ToUtf8());
  return CString::FromUtf8(out);
}

void CEventLog::LogStatus(const CStatus& status) { LogStatus(status.GetError()); }

void CEventLog::LogStatus(const CError* error) { LogError(error, false); }

void CEventLog::LogFailure(const CStatus& status) { LogError(status.GetError(), true); }

void CEventLog::LogError(const CError* error, bool failure) {
  if (!error) return;
  try {
    const DWORD id = error->GetMessageId();
    // An id such as 0x80070005 has warning severity by its top bits; failure overrides that.
    const WORD type = failure ? EVENTLOG_ERROR_TYPE : EventType(id);
    if (!Allowed(type)) return;
    std::vector<CString> inserts;
    const DWORD count = error->GetParameterCount();
    for (DWORD i = 0; i < count; ++i) inserts.push_back(CleanInsert(error->GetParameter(i)));
    const std::string& file = error->GetFile();
    // Either slash counts as a separator, so "LibService/EventLog.cpp" is logged as
    // "EventLog.cpp"; a name without one is kept whole.
    const std::size_t cut = file.find_last_of("\\/");
    const std::string source = cut == std::string::npos ? file : file.substr(cut + 1);
    ReportEvent(nullptr, id, type, source.empty() ? nullptr : source.c_str(), error->GetLine(), inserts);
  } catch (...) {
    // Logging never fails its caller.
  }
}

// The result reflects the mask alone: an exception while writing is swallowed and still gives
// true.
bool CEventLog::LogMessageV(const uid_t* uid, DWORD messageId, std::span<const CString> inserts) {
  const WORD type = EventType(messageId);
  if (!Allowed(type)) return false;
  try {
    ReportEvent(uid, messageId, type, nullptr, 0, TakeInserts(messageId, inserts));
  } catch (...) {
  }
  return true;
}

// Does not consult the mask; LogError and LogMessageV do that before calling.
void CEventLog::ReportEvent(const uid_t* uid, DWORD eventId, WORD type, const char* sourceFile, unsigned line,
                            std::span<const CString> inserts) {
  try {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", eventId);
    kv::SyslogMessage m;
    m.severity = Severity(type);
    m.appName = Source();
    m.msgId = id;
    m.sdId = "kv@53795";
    m.params.push_back({"id", std::string("0x") + id});
    m.params.push_back({"type", TypeName(type)});
    // The event is about the given user, else the calling thread's own (effective) user.
    m.params.push_back({"uid", std::to_string(uid ? *uid : geteuid())});
    // Names count from 1, so that i1 is the insert that %1 stands for.
    for (std::size_t i = 0; i < inserts.size(); ++i)
      m.params.push_back({"i" + std::to_string(i + 1), inserts[i].ToUtf8()});
    if ((type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE) && sourceFile && *sourceFile)
      m.params.push_back({"src", std::string(sourceFile) + " " + std::to_string(line)});
    CString text;
    if (FormatMessageText(eventId, inserts, &text)) {
      m.text = OneLine(text.ToUtf8());
    } else {
      m.text = std::string("0x") + id;
      for (std::size_t i = 0; i < inserts.size(); ++i) m.text += (i ? "; " : ": ") + OneLine(inserts[i].ToUtf8());
    }
    bool terminal;
    {
      // The flag is copied out so that the lock is not held during the output below.
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      terminal = s.terminal;
    }
    if (!terminal) {
      kv::WriteSyslog(m);
      return;
    }
    const bool logged = kv::SendSyslog(m);
    // Success and information events stay off the terminal once syslog has taken them; errors and
    // warnings go on to standard error as well.
    if (logged && type != EVENTLOG_ERROR_TYPE && type != EVENTLOG_WARNING_TYPE) return;
    const std::string line = std::string(program_invocation_short_name ? program_invocation_short_name : "") +
                             ": " + (type == EVENTLOG_WARNING_TYPE ? "warning: " : "") + m.text + "\n";
    const ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
  } catch (...) {
  }
}

DWORD CEventLog::CountInserts(DWORD messageId) {
  // This reference must outlive the use of text, which points into the catalogue.
  const auto catalogue = Catalogue();
  const CString* text = catalogue ? catalogue->Find(messageId) : nullptr;
  return text ? kv::CMessageCatalogue::CountInserts(*text) : 0;
}

// On false, *text is left untouched, and callers build the id form themselves.
bool CEventLog::FormatMessageText(DWORD messageId, std::span<const CString> inserts, CString* text) {
  const auto catalogue = Catalogue();
  const CString* t = catalogue ? catalogue->Find(messageId) : nullptr;
  if (!t) return false;
  *text = kv::CMessageCatalogue::Format(*t, inserts);
  return true;
}

WORD CEventLog::EventType(DWORD messageId) {
  // The top two bits decide: 0xC0000005 >> 30 is 3, an error, and 0x40000001 >> 30 is 1,
  // information.
  switch (messageId >> 30) {
    case 3: return EVENTLOG_ERROR_TYPE;
    case 2: return EVENTLOG_WARNING_TYPE;
    case 1: return EVENTLOG_INFORMATION_TYPE;
    default: return EVENTLOG_SUCCESS;
  }
}

bool CEventLog::Allowed(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return (kReportMask & 0x2) != 0;
    case EVENTLOG_WARNING_TYPE: return (kReportMask & 0x4) != 0;
    default: return (kReportMask & 0x8) != 0;
  }
}

void CEventLog::SetProgramPath(const std::string& path) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.programPath = path;
  // Makes the next Catalogue() call search beside the new path, even after Register had loaded
  // one.
  s.loaded = false;
  s.catalogue.reset();
}

std::string CEventLog::CataloguePath() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return kv::CMessageCatalogue::PathBesideProgram("Evt", s.programPath);
}

}  // namespace svc
