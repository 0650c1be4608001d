/*
 * Turns event codes and failed statuses into syslog messages and sends them, handing each event to
 * a console as well when one is set. Both logging calls count the event first, then build the
 * message with MakeMessage and send it inside a try block, so an exception on the way does not
 * reach the caller. The source name and the console share one mutex; the error count is atomic and
 * needs none.
 */
#include "KVService/EventLog.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Win/Syslog.h"

namespace {

std::mutex g_mutex;
CString g_source;              // guarded by g_mutex
CEventLog::Console g_console;  // guarded by g_mutex
std::atomic<std::uint64_t> g_errors{0};

void CountIfError(DWORD code) {
  // The top two bits hold the severity, and 3 is error: 0xC00032C9 >> 30 is 3 and counts,
  // 0x80000001 >> 30 is 2 and does not.
  if (code >> 30 == 3) g_errors.fetch_add(1, std::memory_order_relaxed);
}

CEventLog::Console TheConsole() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A copy is returned so that the console runs with g_mutex free and may itself call SetConsole
  // or GetSource without a deadlock.
  return g_console;
}

// The message goes to syslog; a program with a console tells the event there instead of writing
// the frame to standard error.
void Send(const kv::SyslogMessage& message, const CStatus& event) {
  const CEventLog::Console console = TheConsole();
  if (!console) {
    kv::WriteSyslog(message);
    return;
  }
  const bool logged = kv::SendSyslog(message);
  console(event, logged);
}

CString DefaultSource() {
  return CString(program_invocation_short_name ? program_invocation_short_name : "korvane");
}

// Code 0xC00032C9 with inserts "a" and "b" and extra "x" gives the text "0xC00032C9: a; b (x)".
kv::SyslogMessage MakeMessage(DWORD code, const std::vector<CString>& inserts, const CString& extra) {
  kv::SyslogMessage m;
  m.severity = kv::SyslogSeverityOfCode(code);
  m.appName = CEventLog::GetSource().ToUtf8();
  char id[16];
  std::snprintf(id, sizeof id, "%08X", code);
  m.msgId = id;
  m.sdId = "kv@53795";
  m.params.push_back({"code", std::string("0x") + id});
  for (std::size_t i = 0; i < inserts.size(); ++i)
    m.params.push_back({"i" + std::to_string(i + 1), inserts[i].ToUtf8()});
  m.text = std::string("0x") + id;
  for (std::size_t i = 0; i < inserts.size(); ++i) m.text += (i ? "; " : ": ") + inserts[i].ToUtf8();
  if (!extra.IsEmpty()) m.text += " (" + extra.ToUtf8() + ")";
  return m;
}

}  // namespace

std::string CEventLog::FormatMessage(DWORD code, const std::vector<CString>& inserts, const CString& extra) {
  return kv::FormatSyslog(MakeMessage(code, inserts, extra));
}

void CEventLog::LogStatus(const CStatus& status) {
  CError* e = status.GetError();
  if (!e) return;
  // Marked and counted before the try block, so a message that cannot be built still leaves the
  // status handled.
  status.MarkHandled();
  CountIfError(e->GetCode());
  try {
    CString extra = e->GetExceptionText();
    if (!extra.IsEmpty()) extra += u"; ";
    extra.AppendFormat(u"%s:%d", e->GetFile(), e->GetLine());
    Send(MakeMessage(e->GetCode(), e->GetInserts(), extra), status);
  } catch (...) {
    // Logging never fails the caller.
  }
}

void CEventLog::LogMessageV(DWORD code, std::initializer_list<CString> inserts) {
  CountIfError(code);
  try {
    const kv::SyslogMessage message = MakeMessage(code, std::vector<CString>(inserts), CString());
    // Without a console no status need be built. Send reads the console again, so one cleared in
    // between still ends in a plain syslog write.
    if (!TheConsole()) {
      kv::WriteSyslog(message);
      return;
    }
    CStatus event = kvs::MakeError(CError::Kind::Message, code, __FILE__, __LINE__, inserts);
    event.MarkHandled();
    Send(message, event);
  } catch (...) {
  }
}

std::uint64_t CEventLog::CountErrors() { return g_errors.load(std::memory_order_relaxed); }

void CEventLog::SetSource(const CString& source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = source;
}

CString CEventLog::GetSource() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_source.IsEmpty() ? DefaultSource() : g_source;
}

void CEventLog::SetConsole(Console console) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_console = std::move(console);
}

void CEventLog::SetSocketPath(const std::string& path) { kv::SetSyslogSocketPath(path); }
