// The activity display and the invalid-parameter notice (see ServiceDlg.h).
#include "LibService/ServiceDlg.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "LibService/ServiceAPIConnection.h"
#include "LibService/ServiceApp.h"
#include "LibService/ServiceLogger.h"
#include "LibService/TraceLogger.h"
#include "Win/Coding.h"
#include "Win/ProgramVersion.h"
#include "Win/ServiceControl.h"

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
          u"  -debug (to run in debugging mode)\n"
          u"  -help (to see what each does)";
  return text;
}

int CInvalidParameterDlg::DoModal(std::FILE* err) const {
  std::string text = InvalidParameterText(m_parameter).ToUtf8();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return kInvalidParameterExitCode;
}

// --- help and version ----------------------------------------------------------------------------

std::string ServiceHelpText(const std::string& program, const CString& service, const CString& display) {
  const std::string unit = service.ToUtf8() + ".service";
  return "Usage: " + program + " [-install | -remove | -debug | -help | -version]\n"
         "\n"
         "The service " + service.ToUtf8() + " (" + display.ToUtf8() + ").\n"
         "  (none)     show the activity of the running service until q or Ctrl-C\n"
         "  -install   write and enable its systemd unit " + unit + "\n"
         "  -remove    stop the service and delete its unit\n"
         "  -debug     run the service in this program, showing its activity\n"
         "  -help      this help; -version the program's version\n"
         "Started by systemd, the program runs the service. Switches begin with - or / in any case.\n"
         "Exit status: 0 done, 1 failure, 2 a command line not understood.\n";
}

std::string ServiceVersionText(const std::string& program) {
  return program + " " + kv::kProgramVersion + "\n";
}

// --- API records ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kReplyHeader = 16;
constexpr std::size_t kReplyTail = 8;
constexpr std::size_t kTraceRecordHeader = 40;

// Room asked for in each trace read: many lines per round trip, well inside a message and
// inside what a service accepts.
constexpr DWORD kTraceReadOutput = 32 * 1024;
// How long a trace read waits at the service for a new line; also how soon a key is noticed.
constexpr DWORD kTraceReadWaitMs = 200;
// Slack on top of a request's own wait before a silent service counts as gone.
constexpr DWORD kReplySlackMs = 10000;
// Pause between attempts to reach a service that is not there.
constexpr int kReconnectMs = 500;

}  // namespace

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
  std::vector<BYTE> request =
      BuildApiRequest(code, tag, input.data(), static_cast<DWORD>(input.size()), outputLength);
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

enum class Keys { None, Close };

// Where the display's keys come from. On a terminal: single-key mode while the display runs
// (keys come one by one, unechoed, and Ctrl-C arrives as a key rather than as a signal, so that
// closing is the display's own doing), but only while the display's process group is the
// terminal's foreground one: a job in the background neither changes the terminal's mode nor
// reads from it, which would stop it (SIGTTOU, SIGTTIN). A job brought to the foreground takes
// its keys from then on. Its end (a hang-up) closes the display.
// Not a terminal: keys are read as they come. The end of a pipe or socket closes the display (the
// one who fed it went); the end of anything else (/dev/null, a file, as a script's background
// job has) only ends the keys, and the display goes on until its stop event.
class CKeyInput {
 public:
  explicit CKeyInput(int fd) : m_fd(fd) {
    m_terminal = isatty(fd) && tcgetattr(fd, &m_saved) == 0;
    struct stat st {};
    m_closesAtEnd = m_terminal || (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
  }
  ~CKeyInput() { Leave(); }
  CKeyInput(const CKeyInput&) = delete;
  CKeyInput& operator=(const CKeyInput&) = delete;

  // Waits up to waitMs for keys; Close for "q", "Q", Ctrl-C or an end that closes the display.
  Keys Read(int waitMs) {
    if (m_ended || (m_terminal && !Foreground())) {
      if (m_terminal) Leave();
      poll(nullptr, 0, waitMs);
      return Keys::None;
    }
    if (m_terminal) Enter();
    pollfd p{m_fd, POLLIN, 0};
    int n = poll(&p, 1, waitMs);
    if (n <= 0) return Keys::None;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL) && !(p.revents & POLLIN)) return End();
    char buf[64];
    ssize_t got = read(m_fd, buf, sizeof buf);
    if (got == 0) return End();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return Keys::None;
      return End();
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == 3) return Keys::Close;
    }
    return Keys::None;
  }

 private:
  Keys End() {
    if (m_closesAtEnd) return Keys::Close;
    m_ended = true;
    return Keys::None;
  }

  // A terminal that is not the process's controlling one has no foreground to lose.
  bool Foreground() const {
    const pid_t group = tcgetpgrp(m_fd);
    return group < 0 || group == getpgrp();
  }

  // Sets single-key mode, and sets it again when the shell put its own mode back while the job
  // was stopped. SIGTTOU is held meanwhile, so that a job sent to the background between the
  // look and the change is not stopped by it.
  void Enter() {
    termios now{};
    if (tcgetattr(m_fd, &now) != 0) return;
    if (m_active && !(now.c_lflag & (ICANON | ECHO | ISIG))) return;
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    CHoldTtou hold;
    if (Foreground()) m_active = tcsetattr(m_fd, TCSANOW, &raw) == 0;
  }

  // Puts the terminal's mode back, also from the background (SIGTTOU held).
  void Leave() {
    if (!m_active) return;
    CHoldTtou hold;
    tcsetattr(m_fd, TCSANOW, &m_saved);
    m_active = false;
  }

  class CHoldTtou {
   public:
    CHoldTtou() {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTTOU);
      pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~CHoldTtou() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

   private:
    sigset_t m_old;
  };

  int m_fd;
  bool m_terminal = false;
  bool m_closesAtEnd = false;
  bool m_ended = false;
  bool m_active = false;
  termios m_saved{};
};

}  // namespace

std::string ServiceWaitingText(const std::string& program, const CString& service) {
  const std::string name = service.ToUtf8();
  return "This display shows the activity of the running service " + name + ", and none is running.\n"
         "Start it in a terminal of its own, where it shows its activity too:\n"
         "    " + program + " -debug\n"
         "or under systemd, as root (sudo -E keeps the KORVANE_* settings):\n"
         "    sudo -E " + program + " -install\n"
         "    sudo systemctl start " + name + "\n"
         "This display follows it once it runs; q closes it.\n";
}

std::string ServiceGoneText(const CString& service, DWORD endMessageId) {
  std::string how;
  switch (endMessageId) {
    case TRC_SERVICE_STOPPING: how = "it was asked to stop"; break;
    case TRC_SERVICE_ENDED_BY_ITSELF: how = "it ended by itself, with exit status 0"; break;
    case TRC_SERVICE_FAILED:
    case TRC_SERVICE_START_FAILED: how = "it failed, with exit status 1 (the line before says why)"; break;
    default: how = "the connection was lost without a word from it, as when it is killed or crashes"; break;
  }
  return "The service " + service.ToUtf8() + " has gone: " + how + ".\n";
}

namespace {

// This program as the commands that start it name it: as it was started when that names a file,
// else (found on the PATH, which sudo may not search) by its full path.
std::string ProgramForCommands() {
  const std::string typed = program_invocation_name ? program_invocation_name : "";
  if (typed.find('/') != std::string::npos) return typed;
  const std::string path = kv::CurrentProgramPath();
  return path.empty() ? typed : path;
}

// In debug mode, with the service's socket gone: true once the service's end (the stop event)
// or a key has closed the display, false when neither came within a reply's slack.
bool ClosedWhileEnding(HANDLE stopEvent, CKeyInput& keys) {
  for (DWORD waited = 0; waited < kReplySlackMs; waited += kTraceReadWaitMs) {
    if (stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return true;
    if (keys.Read(int(kTraceReadWaitMs)) == Keys::Close) return true;
  }
  return false;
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
  // In debug mode the service's logger is in this process and knows its names itself: a service
  // that fails at start has closed its socket before its lines are shown, and asking it fails.
  const bool known = cookie != 0 && m_inProcess && CServiceLogger::Get().FindSource(cookie, &name);
  if (!known && cookie != 0 && m_client.ReadSourceName(cookie, &name) != 0) name.clear();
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
    switch (r.messageId) {
      case TRC_SERVICE_STOPPING:
      case TRC_SERVICE_ENDED_BY_ITSELF:
      case TRC_SERVICE_FAILED:
      case TRC_SERVICE_START_FAILED: m_endMessageId = r.messageId; break;
      default: break;
    }
  }
  return text.empty() || WriteAll(outFd, text);
}

int CServiceDlg::DoModal() { return Run(STDIN_FILENO, STDOUT_FILENO); }

int CServiceDlg::Run(int inFd, int outFd) {
  if (!m_renderer) {
    // In debug mode the service in this process has the catalogue loaded already, and loading it
    // again would leave its tracing without texts for a moment. Without its catalogue a line
    // still shows, by its message id.
    if (!CServiceLogger::Get().HasCatalogue()) LoadTraceMessageLibrary(CString(u"Trc") + m_serviceName);
    m_renderer = CTraceLine::FormatMessageText;
  }
  CKeyInput keys(inFd);
  const std::string name = m_serviceName.ToUtf8();
  WriteAll(outFd, "Activity Display: " + name + " (q to close)\n");
  bool waitingShown = false;
  bool answered = false;  // the service on this connection has answered a read
  // No service to show: says so once, with how to start one, and looks again after a pause.
  // True when a key closed the display meanwhile.
  const auto waitForService = [&] {
    if (!waitingShown)
      WriteAll(outFd, "Waiting for the service " + name + "...\n" +
                          ServiceWaitingText(ProgramForCommands(), m_serviceName));
    waitingShown = true;
    return keys.Read(kReconnectMs) == Keys::Close;
  };
  for (;;) {
    if (m_stopEvent && WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0) break;
    if (!m_client.IsConnected()) {
      if (m_client.Connect(m_serviceName) != 0) {
        // A service in this process whose socket is closed already is ending.
        if (m_inProcess && ClosedWhileEnding(m_stopEvent, keys)) break;
        if (waitForService()) break;
        continue;
      }
      answered = false;
      // A service started anew numbers its lines from 0 and its sources afresh.
      m_nextLine = 0;
      m_sources.clear();
      m_endMessageId = 0;
    }
    if (!ShowNewLines(outFd)) {
      m_client.Close();
      // A service that ends in this process (debug mode) closes the display once its tasks are
      // done, which may come a moment after its API socket closed.
      if (m_inProcess ? ClosedWhileEnding(m_stopEvent, keys)
                      : m_stopEvent && WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0)
        break;
      // A socket that takes the connection but never answers (a service that is ending, before
      // its process has closed the socket) is no running service: its going was told already.
      if (answered) {
        WriteAll(outFd, ServiceGoneText(m_serviceName, m_endMessageId));
      } else if (waitForService()) {
        break;
      }
      continue;
    }
    answered = true;
    waitingShown = false;
    if (keys.Read(0) == Keys::Close) break;
  }
  m_client.Close();
  return 1;
}

}  // namespace svc
