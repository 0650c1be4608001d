// The activity display and the invalid-parameter notice (see ServiceDlg.h).
#include "LibService/ServiceDlg.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Win/Coding.h"

namespace svc {

// --- invalid parameter -------------------------------------------------------------------------

CString InvalidParameterText(const CString& parameter) {
  CString text(u"You have supplied an invalid command line parameter '");
  text += parameter;
  text += u"'.\n"
          u"\n"
          u"Allowed parameters are:\n"
          u"  -install (to install the service)\n"
          u"  -remove (to remove the service)\n"
          u"  -debug (to run in debugging mode)";
  return text;
}

int CInvalidParameterDlg::DoModal(std::FILE* err) const {
  std::string text = InvalidParameterText(m_parameter).ToUtf8();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return kInvalidParameterExitCode;
}

// --- API records ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kRequestHeader = 36;
constexpr std::size_t kRequestTail = 140;
constexpr std::size_t kReplyHeader = 16;
constexpr std::size_t kReplyTail = 8;
constexpr std::size_t kTraceRecordHeader = 40;

// Room asked for in each trace read: many lines per round trip, well inside a message.
constexpr DWORD kTraceReadOutput = 64 * 1024;
// How long a trace read waits at the service for a new line; also how soon a key is noticed.
constexpr DWORD kTraceReadWaitMs = 200;
// Slack on top of a request's own wait before a silent service counts as gone.
constexpr DWORD kReplySlackMs = 10000;
// Pause between attempts to reach a service that is not there.
constexpr int kReconnectMs = 500;

}  // namespace

std::vector<BYTE> MakeApiRequest(DWORD code, std::uint64_t tag, const std::vector<BYTE>& input,
                                 DWORD outputLength) {
  std::vector<BYTE> request(kRequestHeader + input.size() + kRequestTail, 0);
  kv::PutU32(&request[0], static_cast<std::uint32_t>(kRequestHeader + kRequestTail + input.size()));
  kv::PutU32(&request[4], 20);
  kv::PutU64(&request[8], tag);
  kv::PutU32(&request[24], code);
  kv::PutU32(&request[28], static_cast<std::uint32_t>(input.size()));
  kv::PutU32(&request[32], outputLength);
  if (!input.empty()) std::memcpy(&request[kRequestHeader], input.data(), input.size());
  return request;
}

bool ParseTraceReadReply(const BYTE* data, std::size_t length, std::uint64_t* nextLine,
                         std::vector<CTraceRecord>* records) {
  records->clear();
  if (length < 8) return false;
  *nextLine = kv::GetU64(data);
  std::size_t at = 8;
  while (at < length) {
    if (length - at < kTraceRecordHeader) return false;
    CTraceRecord r;
    r.line = kv::GetU64(data + at);
    r.time = kv::GetU64(data + at + 8);
    r.messageId = kv::GetU32(data + at + 16);
    r.cookie = kv::GetU64(data + at + 24);
    std::uint32_t n = kv::GetU32(data + at + 32);
    at += kTraceRecordHeader;
    if (n > length - at) return false;
    r.args.assign(data + at, data + at + n);
    at += n;
    records->push_back(std::move(r));
  }
  return true;
}

DWORD CServiceApiClient::Connect(const CString& serviceName) {
  m_pipe.Close();
  CString name = CString(u"\\\\.\\pipe\\Korvane.") + serviceName;
  return m_pipe.Connect(name, 1000);
}

DWORD CServiceApiClient::Exchange(DWORD code, const std::vector<BYTE>& input, DWORD outputLength,
                                  std::vector<BYTE>* data) {
  const std::uint64_t tag = ++m_tag;
  std::vector<BYTE> request = MakeApiRequest(code, tag, input, outputLength);
  DWORD rc = m_pipe.WriteMessage(request.data(), request.size());
  if (rc != 0) return rc;
  const DWORD wait = code == kApiTraceRead && input.size() >= 20 ? kv::GetU32(&input[16]) : 0;
  for (;;) {
    rc = m_pipe.ReadMessage(m_reply, nullptr, wait + kReplySlackMs);
    if (rc != 0) return rc;
    if (m_reply.size() < kReplyHeader + kReplyTail) return ERROR_INVALID_DATA;
    if (kv::GetU64(&m_reply[0]) != tag) continue;  // an answer to a request given up on
    const std::uint32_t status = kv::GetU32(&m_reply[8]);
    const std::uint32_t length = kv::GetU32(&m_reply[12]);
    if (length > m_reply.size() - kReplyHeader - kReplyTail) return ERROR_INVALID_DATA;
    if (status != 0) return status;
    data->assign(m_reply.begin() + kReplyHeader, m_reply.begin() + kReplyHeader + length);
    return 0;
  }
}

DWORD CServiceApiClient::ReadTrace(std::uint64_t firstLine, DWORD waitMs, DWORD outputLength,
                                   std::uint64_t* nextLine, std::vector<CTraceRecord>* records) {
  std::vector<BYTE> input(20, 0);
  kv::PutU64(&input[8], firstLine);
  kv::PutU32(&input[16], waitMs);
  std::vector<BYTE> data;
  DWORD rc = Exchange(kApiTraceRead, input, outputLength, &data);
  if (rc != 0) return rc;
  return ParseTraceReadReply(data.data(), data.size(), nextLine, records) ? 0 : ERROR_INVALID_DATA;
}

DWORD CServiceApiClient::ReadSourceName(std::uint64_t cookie, std::string* name) {
  std::vector<BYTE> input(8, 0);
  kv::PutU64(&input[0], cookie);
  std::vector<BYTE> data;
  DWORD rc = Exchange(kApiTraceSourceName, input, 24, &data);
  if (rc != 0) return rc;
  if (data.size() < 24) return ERROR_INVALID_DATA;
  const char* text = reinterpret_cast<const char*>(&data[8]);
  name->assign(text, strnlen(text, 16));
  return 0;
}

// --- the activity display ------------------------------------------------------------------------

namespace {

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Single-key mode for the time the display runs: keys come one by one, unechoed, and Ctrl-C
// arrives as a key rather than as a signal, so that closing is the display's own doing.
class CSingleKeyMode {
 public:
  explicit CSingleKeyMode(int fd) : m_fd(fd) {
    if (!isatty(fd) || tcgetattr(fd, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_active = tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~CSingleKeyMode() {
    if (m_active) tcsetattr(m_fd, TCSANOW, &m_saved);
  }
  CSingleKeyMode(const CSingleKeyMode&) = delete;
  CSingleKeyMode& operator=(const CSingleKeyMode&) = delete;

 private:
  int m_fd;
  termios m_saved{};
  bool m_active = false;
};

enum class Keys { None, Close };

// Reads what keys are waiting (up to waitMs for the first); Close for "q", "Q", Ctrl-C or the
// end of the input.
Keys ReadKeys(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, waitMs);
  if (n <= 0) return Keys::None;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL) && !(p.revents & POLLIN)) return Keys::Close;
  char buf[64];
  ssize_t got = read(fd, buf, sizeof buf);
  if (got == 0) return Keys::Close;
  if (got < 0) return errno == EINTR || errno == EAGAIN ? Keys::None : Keys::Close;
  for (ssize_t i = 0; i < got; ++i) {
    if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == 3) return Keys::Close;
  }
  return Keys::None;
}

}  // namespace

CServiceDlg::CServiceDlg(const CString& serviceName) : m_serviceName(serviceName) {}

std::string CServiceDlg::FormatLine(const CTraceRecord& record, const std::string& source) const {
  std::time_t seconds = static_cast<std::time_t>(record.time / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<unsigned>(record.time % 1000));
  std::string text;
  if (m_renderer && record.messageId != 0xFFFFFFFF) {
    text = m_renderer(record.messageId, record.args.data(), record.args.size()).ToUtf8();
  }
  if (text.empty()) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", record.messageId);
    text = id;
  }
  // A line is one line on the screen: breaks inside a message become spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string line = stamp;
  line += "  ";
  line += source.empty() ? std::string("-") : source;
  line += "  ";
  line += text;
  line += '\n';
  return line;
}

const std::string& CServiceDlg::SourceName(std::uint64_t cookie) {
  auto found = m_sources.find(cookie);
  if (found != m_sources.end()) return found->second;
  std::string name;
  if (cookie != 0 && m_client.ReadSourceName(cookie, &name) != 0) name.clear();
  return m_sources.emplace(cookie, name).first->second;
}

bool CServiceDlg::ShowNewLines(int outFd) {
  std::uint64_t next = 0;
  std::vector<CTraceRecord> records;
  DWORD rc = m_client.ReadTrace(m_nextLine, kTraceReadWaitMs, kTraceReadOutput, &next, &records);
  if (rc != 0) return false;
  std::string text;
  for (const CTraceRecord& r : records) {
    text += FormatLine(r, SourceName(r.cookie));
    m_nextLine = r.line + 1;
  }
  return text.empty() || WriteAll(outFd, text);
}

int CServiceDlg::DoModal() { return Run(STDIN_FILENO, STDOUT_FILENO); }

int CServiceDlg::Run(int inFd, int outFd) {
  CSingleKeyMode keys(inFd);
  const std::string name = m_serviceName.ToUtf8();
  WriteAll(outFd, "Activity Display: " + name + " (q to close)\n");
  bool waitingShown = false;
  for (;;) {
    if (m_stopEvent && WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0) break;
    if (!m_client.IsConnected()) {
      if (m_client.Connect(m_serviceName) != 0) {
        if (!waitingShown) WriteAll(outFd, "Waiting for the service " + name + "...\n");
        waitingShown = true;
        if (ReadKeys(inFd, kReconnectMs) == Keys::Close) break;
        continue;
      }
      waitingShown = false;
      // A service started anew numbers its lines from 0 and its sources afresh.
      m_nextLine = 0;
      m_sources.clear();
    }
    if (!ShowNewLines(outFd)) {
      m_client.Close();
      WriteAll(outFd, "The service " + name + " has gone.\n");
      continue;
    }
    if (ReadKeys(inFd, 0) == Keys::Close) break;
  }
  m_client.Close();
  return 1;
}

}  // namespace svc
