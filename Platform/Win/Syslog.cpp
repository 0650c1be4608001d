/*
 * Builds a syslog message as a string and hands it to a local Unix datagram socket. WriteSyslog
 * and SendSyslog take the same path: FormatSyslog cleans and joins the fields, SyslogSocketPath
 * picks the destination, and SendDatagram opens a socket for that one message and closes it again.
 * They differ only when the socket does not take the message: WriteSyslog then tries descriptor 2.
 * The shared state is the path override behind g_mutex, read afresh for each message.
 */
#include "Win/Syslog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv {
namespace {

std::mutex g_mutex;
std::string g_socketPath;  // guarded by g_mutex

// RFC 5424 header fields are printable US-ASCII without spaces; anything else becomes '_'.
std::string HeaderToken(const std::string& s, std::size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= max) break;
    // Works on bytes, so a two-byte UTF-8 letter becomes two underscores and counts twice towards
    // max.
    out.push_back(c > 32 && c < 127 ? char(c) : '_');
  }
  return out.empty() ? std::string("-") : out;
}

std::string ParamName(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= 32) break;
    out.push_back(c > 32 && c < 127 && c != '=' && c != ']' && c != '"' ? char(c) : '_');
  }
  return out.empty() ? std::string("_") : out;
}

std::string ParamValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0. Dividing nanoseconds by 1000 gives the six digits:
  // 123456789 becomes 123456.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, long(ts.tv_nsec / 1000));
  return buf;
}

bool SendDatagram(const std::string& path, const std::string& message) {
  sockaddr_un addr{};
  // The path and its terminating null must both fit in sun_path; a longer path is refused rather
  // than cut, since a cut one would name another socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(fd);
  return n == ssize_t(message.size());
}

}  // namespace

int SyslogSeverityOfCode(DWORD code) {
  // The shift leaves the top two bits: 0xC0000005 gives 3, an error, and 0x40000001 gives 1,
  // informational.
  switch (code >> 30) {
    case 3: return kSyslogError;
    case 2: return kSyslogWarning;
    case 1: return kSyslogInformational;
    default: return kSyslogNotice;
  }
}

std::string FormatSyslog(const SyslogMessage& m) {
  char host[256] = {};
  // The last byte is never offered to the call, so host stays null-terminated; on failure it is
  // emptied and the header shows "-".
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  // Out-of-range values fall back to the defaults, which keeps PRI within 0 to 191; the defaults
  // give 3 * 8 + 6 = 30.
  const int facility = m.facility >= 0 && m.facility < 24 ? m.facility : kSyslogFacilityDaemon;
  const int severity = m.severity >= 0 && m.severity < 8 ? m.severity : kSyslogInformational;
  std::string out = "<" + std::to_string(facility * 8 + severity) + ">1 ";
  out += m.timestamp.empty() ? Now() : HeaderToken(m.timestamp, 64);
  out += " " + HeaderToken(host, 255);
  out += " " + HeaderToken(m.appName.empty() ? std::string(program_invocation_short_name ? program_invocation_short_name : "")
                                             : m.appName, 48);
  out += " " + HeaderToken(m.procId.empty() ? std::to_string(getpid()) : m.procId, 128);
  out += " " + HeaderToken(m.msgId, 32);
  // Without an sdId the params are left out too.
  if (m.sdId.empty()) {
    out += " -";
  } else {
    out += " [" + ParamName(m.sdId);
    for (const SyslogParam& p : m.params) out += " " + ParamName(p.name) + "=\"" + ParamValue(p.value) + "\"";
    out += "]";
  }
  if (!m.text.empty()) out += " " + m.text;
  return out;
}

bool WriteSyslog(const SyslogMessage& message) {
  try {
    const std::string datagram = FormatSyslog(message);
    if (SendDatagram(SyslogSocketPath(), datagram)) return true;
    // No syslog to take it: standard error is the log of last resort (a service's journal).
    const std::string line = datagram + "\n";
    const ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
  } catch (...) {
    // Logging never fails its caller.
  }
  return false;
}

bool SendSyslog(const SyslogMessage& message) {
  try {
    return SendDatagram(SyslogSocketPath(), FormatSyslog(message));
  } catch (...) {
    return false;
  }
}

void SetSyslogSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_socketPath = path;
}

std::string SyslogSocketPath() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy made under the lock, so the caller can use the path while another thread
    // replaces it.
    if (!g_socketPath.empty()) return g_socketPath;
  }
  const char* env = std::getenv("KORVANE_SYSLOG_SOCKET");
  return env && *env ? std::string(env) : std::string("/dev/log");
}

}  // namespace kv
