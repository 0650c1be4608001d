#include "KVService/EventLog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
std::string g_socketPath;  // guarded by g_mutex
CString g_source;          // guarded by g_mutex

CString DefaultSource() {
  return CString(program_invocation_short_name ? program_invocation_short_name : "korvane");
}

int Severity(DWORD code) {
  switch (code >> 30) {
    case 3: return 3;  // error
    case 2: return 4;  // warning
    case 1: return 6;  // informational
    default: return 5; // notice
  }
}

// RFC 5424 header fields are printable US-ASCII without spaces; anything else becomes '_'.
std::string HeaderToken(const std::string& s, std::size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= max) break;
    out.push_back(c > 32 && c < 127 ? char(c) : '_');
  }
  return out.empty() ? std::string("-") : out;
}

std::string ParamValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, long(ts.tv_nsec / 1000));
  return buf;
}

std::string SocketPath() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_socketPath.empty()) return g_socketPath;
  }
  const char* env = std::getenv("KORVANE_SYSLOG_SOCKET");
  return env && *env ? std::string(env) : std::string("/dev/log");
}

bool SendDatagram(const std::string& path, const std::string& message) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(fd);
  return n == ssize_t(message.size());
}

void Emit(const std::string& message) {
  if (SendDatagram(SocketPath(), message)) return;
  // No syslog to take it: standard error is the log of last resort (a service's journal).
  std::string line = message + "\n";
  const ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

std::string CEventLog::FormatMessage(DWORD code, const std::vector<CString>& inserts, const CString& extra) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string m = "<" + std::to_string(3 * 8 + Severity(code)) + ">1 " + Timestamp() + " " +
                  HeaderToken(host, 255) + " " + HeaderToken(GetSource().ToUtf8(), 48) + " " +
                  std::to_string(getpid()) + " ";
  char id[16];
  std::snprintf(id, sizeof id, "%08X", code);
  m += id;
  m += " [kv@53795 code=\"0x";
  m += id;
  m += "\"";
  for (std::size_t i = 0; i < inserts.size(); ++i)
    m += " i" + std::to_string(i + 1) + "=\"" + ParamValue(inserts[i].ToUtf8()) + "\"";
  m += "] 0x";
  m += id;
  for (std::size_t i = 0; i < inserts.size(); ++i) m += (i ? "; " : ": ") + inserts[i].ToUtf8();
  if (!extra.IsEmpty()) m += " (" + extra.ToUtf8() + ")";
  return m;
}

void CEventLog::LogStatus(const CStatus& status) {
  CError* e = status.GetError();
  if (!e) return;
  status.MarkHandled();
  try {
    CString extra = e->GetExceptionText();
    if (!extra.IsEmpty()) extra += u"; ";
    extra.AppendFormat(u"%s:%d", e->GetFile(), e->GetLine());
    Emit(FormatMessage(e->GetCode(), e->GetInserts(), extra));
  } catch (...) {
    // Logging never fails the caller.
  }
}

void CEventLog::LogMessageV(DWORD code, std::initializer_list<CString> inserts) {
  try {
    Emit(FormatMessage(code, std::vector<CString>(inserts)));
  } catch (...) {
  }
}

void CEventLog::SetSource(const CString& source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = source;
}

CString CEventLog::GetSource() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_source.IsEmpty() ? DefaultSource() : g_source;
}

void CEventLog::SetSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_socketPath = path;
}
