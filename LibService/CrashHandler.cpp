// Fatal signals: the handler, the crash watcher and the dump request (see CrashHandler.h).
#include "LibService/CrashHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "LibService/EventLog.h"
#include "Win/ErrorCodes.h"

extern char** environ;

namespace svc {

// --- CCException -------------------------------------------------------------------------------

CCException::CCException(const CString& text) : m_text(text), m_utf8(text.ToUtf8()) {}

CCException::~CCException() = default;

BOOL CCException::GetErrorMessage(LPWSTR buffer, UINT maxChars, UINT* helpContext) const {
  if (helpContext) *helpContext = 0;
  if (!buffer || maxChars == 0) return FALSE;
  std::size_t n = std::min<std::size_t>(std::size_t(m_text.GetLength()), maxChars - 1);
  std::memcpy(buffer, m_text.GetString(), n * sizeof(char16_t));
  buffer[n] = 0;
  return TRUE;
}

const char* CCException::what() const noexcept { return m_utf8.c_str(); }

// --- codes and texts ---------------------------------------------------------------------------

DWORD CrashCodeOfSignal(int signo, int code) noexcept {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005;
    case SIGILL:
      return 0xC000001D;
    case SIGFPE:
      if (code == FPE_INTDIV) return 0xC0000094;
      if (code == FPE_INTOVF) return 0xC0000095;
      return 0xC0000090;
    case SIGTRAP:
      return 0x80000003;
    case SIGABRT:
      return 0x40000015;
    case SIGSYS:
      return 0xC000001C;
    default:
      return 0xC0000001;
  }
}

namespace {

std::string Hex(std::uint64_t v, const char* format = "%llX") {
  char buf[24];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string CrashTimeText(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

std::string CrashDumpFileName(const CCrashDumpRequest& request) {
  std::string name = request.folder;
  if (name.empty() || name.back() != '/') name += '/';
  name += request.service;
  name += request.timeText;
  name += request.invalidParameter ? std::string("InvalidParameter") : Hex(request.code);
  name += ".dmp";
  return name;
}

std::vector<std::string> CrashDumpArguments(const CCrashDumpRequest& request) {
  return {request.program,
          "-p", Hex(request.processId),
          "-t", Hex(request.threadId),
          "-e", "0x" + Hex(request.invalidParameter ? 0 : request.record, "%016llX"),
          "-f", CrashDumpFileName(request)};
}

std::string CrashReportText(DWORD code, std::uint64_t address, const std::vector<std::uint64_t>& params,
                            std::uint64_t ip, const std::vector<CCrashFrame>& frames) {
  // The event's one insert was a 1024-character buffer; the text keeps within it.
  constexpr std::size_t kLimit = 1023;
  std::string text = "0x" + Hex(code) + "@0x" + Hex(address, "%016llX") + " (";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) text += ", ";
    text += "0x" + Hex(params[i]);
  }
  text += ")\nRIP: 0x" + Hex(ip) + "\n";
  for (std::size_t i = 0; i < frames.size() && i < 10; ++i) {
    text += "0x" + Hex(frames[i].frame) + " 0x" + Hex(frames[i].returnAddress) + "\n";
  }
  if (text.size() > kLimit) text.resize(kLimit);
  return text;
}

std::vector<CCrashFrame> WalkFramesOfThisProcess(std::uint64_t fp) {
  // The stack being walked belongs to a thread that has just faulted, so any link may point
  // anywhere: the reads go through process_vm_readv, which answers EFAULT where a plain load
  // would fault again.
  std::vector<CCrashFrame> frames;
  const pid_t self = getpid();
  while (fp != 0 && frames.size() < 10) {
    std::uint64_t pair[2];
    iovec local{pair, sizeof pair};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(fp)), sizeof pair};
    if (process_vm_readv(self, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof pair)) break;
    frames.push_back({fp, pair[1]});
    if (pair[0] <= fp) break;  // a frame further down the stack lies above this one
    fp = pair[0];
  }
  return frames;
}

// --- the crash block ---------------------------------------------------------------------------

namespace {

// How long a faulting thread waits for the watcher before it ends the process anyway: a dump of
// a process whose heap is broken may never finish.
constexpr int kCrashWaitMs = 60000;
// How long the dump program may run before it is given up (and killed), leaving the watcher time
// to log the crash within the faulting thread's wait.
constexpr int kDumpProgramMs = 30000;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct CrashBlock {
  std::mutex lock;  // guards the names; held by the watcher while it handles a crash
  std::string program;
  std::string folder;
  std::string service;
  int wake[2] = {-1, -1};
  int done[2] = {-1, -1};
  bool watcherStarted = false;
  std::atomic<long> watcherThread{0};
  std::atomic<bool> watcherRunning{false};
  std::atomic<int> crashing{0};
  std::uint64_t record[crashrecord::kWords] = {};
};

// Made once and never destroyed, so that a fault during process exit still finds it.
std::atomic<CrashBlock*> g_block{nullptr};

CrashBlock* Block() {
  static CrashBlock* block = [] {
    auto* b = new CrashBlock;
    g_block.store(b);
    return b;
  }();
  return block;
}

long ThisThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void FillRecord(CrashBlock* b, int signo, const siginfo_t* info, const void* context) {
  std::uint64_t* r = b->record;
  std::uint64_t ip = 0, sp = 0, fp = 0, err = 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) {
    ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    fp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
    err = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
  }
#elif defined(__aarch64__)
  if (uc) {
    ip = uc->uc_mcontext.pc;
    sp = uc->uc_mcontext.sp;
    fp = uc->uc_mcontext.regs[29];
  }
#endif
  r[crashrecord::kCode] = CrashCodeOfSignal(signo, info ? info->si_code : 0);
  r[crashrecord::kAddress] = ip;
  r[crashrecord::kSignal] = static_cast<std::uint64_t>(signo);
  r[crashrecord::kSigCode] = static_cast<std::uint64_t>(static_cast<std::int64_t>(info ? info->si_code : 0));
  r[crashrecord::kThread] = static_cast<std::uint64_t>(ThisThreadId());
  r[crashrecord::kStack] = sp;
  r[crashrecord::kFrame] = fp;
  if ((signo == SIGSEGV || signo == SIGBUS) && info) {
    // As an access violation reports it: what the access was, then the address touched. The
    // page-fault error code has bit 1 for a write and bit 4 for an instruction fetch.
    r[crashrecord::kParamCount] = 2;
    r[crashrecord::kParam0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
    r[crashrecord::kParam1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
  } else {
    r[crashrecord::kParamCount] = 0;
  }
  r[crashrecord::kMagic] = crashrecord::kMagicValue;
}

// Only calls that are safe in a signal handler from here on.
void OnFatalSignal(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  CrashBlock* b = g_block.load();
  int expected = 0;
  // With no watcher to run it, no dump is asked for: the process just ends by its signal.
  if (b && !b->watcherRunning.load()) b = nullptr;
  if (b && b->watcherThread.load() != ThisThreadId() && b->crashing.compare_exchange_strong(expected, 1)) {
    FillRecord(b, signo, info, context);
    const char wake = 1;
    if (write(b->wake[1], &wake, 1) == 1) {
      pollfd done{b->done[0], POLLIN, 0};
      int left = kCrashWaitMs;
      while (left > 0) {
        int n = poll(&done, 1, 1000);
        if (n > 0) break;
        if (n == 0 || errno == EINTR) left -= 1000;
        else break;
      }
    }
  } else if (b && b->watcherThread.load() != ThisThreadId()) {
    // Another thread's fault is being handled; the process ends when that is done.
    for (;;) pause();
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  // Blocked while this handler runs, so it arrives, with the default action, as the handler
  // returns; a fault that is not repeated (a raised or sent signal) ends the process the same way.
  raise(signo);
  errno = savedErrno;
}

void RunDumpProgram(const CCrashDumpRequest& request) {
  if (request.program.empty() || access(request.program.c_str(), X_OK) != 0) return;
  std::vector<std::string> args = CrashDumpArguments(request);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ) == 0) {
    int status = 0;
    for (int waited = 0;; waited += 20) {
      const pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child || (done < 0 && errno != EINTR)) break;
      if (waited >= kDumpProgramMs) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      usleep(20 * 1000);
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

// The last word of a crashing process: one error event with the description as its only insert,
// under the event source the service registered (its display name).
void WriteCrashEvent(const CString& text) {
  const CString inserts[] = {text};
  CEventLog::ReportEvent(nullptr, kCrashEventId, EVENTLOG_ERROR_TYPE, nullptr, 0, inserts);
}

void HandleCrash(CrashBlock* b) {
  std::lock_guard<std::mutex> hold(b->lock);
  const std::uint64_t* r = b->record;
  CCrashDumpRequest request;
  request.program = b->program;
  request.folder = b->folder;
  request.service = b->service;
  request.processId = static_cast<DWORD>(getpid());
  request.threadId = static_cast<DWORD>(r[crashrecord::kThread]);
  request.record = reinterpret_cast<std::uintptr_t>(b->record);
  request.code = static_cast<DWORD>(r[crashrecord::kCode]);
  request.timeText = CrashTimeText(static_cast<std::int64_t>(std::time(nullptr)));
  RunDumpProgram(request);

  std::vector<std::uint64_t> params;
  for (std::uint64_t i = 0; i < r[crashrecord::kParamCount] && i < 2; ++i) {
    params.push_back(r[crashrecord::kParam0 + i]);
  }
  std::string text = CrashReportText(request.code, r[crashrecord::kAddress], params,
                                     r[crashrecord::kAddress], WalkFramesOfThisProcess(r[crashrecord::kFrame]));
  WriteCrashEvent(CString(text));
}

void WatcherMain(CrashBlock* b) {
  // Signals meant for the process (SIGTERM and the like) are taken by other threads.
  sigset_t all;
  sigfillset(&all);
  for (int s : kFatalSignals) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  b->watcherThread.store(ThisThreadId());
  for (;;) {
    char c = 0;
    ssize_t n = read(b->wake[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    HandleCrash(b);
    const char done = 1;
    (void)!write(b->done[1], &done, 1);
  }
  b->watcherRunning.store(false);
  b->watcherThread.store(0);
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = 0;
  std::string s(path);
  std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

thread_local struct CrashStack {
  void* memory = nullptr;
  ~CrashStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
} t_crashStack;

}  // namespace

void InstallCrashStackForThisThread() {
  if (t_crashStack.memory) return;
  // Room for the handler and what the kernel puts on the stack with the signal.
  const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(SIGSTKSZ) * 4);
  void* memory = std::malloc(size);
  if (!memory) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(memory);
    return;
  }
  t_crashStack.memory = memory;
}

DWORD ArmCrashHandling(const CString& serviceName, const CString& dumpFolder) {
  CrashBlock* b = Block();
  tzset();  // the watcher formats local time; have the zone read before any crash
  std::lock_guard<std::mutex> hold(b->lock);
  b->service = serviceName.ToUtf8();
  b->folder = dumpFolder.ToUtf8();
  std::string folder = ProgramFolder();
  if (folder.empty()) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
  b->program = folder + kCrashDumpProgramName;

  if (!b->watcherStarted) {
    if (pipe2(b->wake, O_CLOEXEC) != 0) return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    if (pipe2(b->done, O_CLOEXEC) != 0) {
      close(b->wake[0]);
      close(b->wake[1]);
      b->wake[0] = b->wake[1] = -1;
      return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    }
    b->watcherRunning.store(true);
    try {
      std::thread(WatcherMain, b).detach();
    } catch (const std::exception&) {
      b->watcherRunning.store(false);
      return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    }
    b->watcherStarted = true;
    // The dump program, a child of this process, reads its memory as the same user. Where the
    // kernel lets only a process's ancestors do that, this process names itself as the one whose
    // descendants may, so the dump program needs no capability to read processes in general
    // (the service's unit gives it none). Without that kernel check the call fails, harmlessly.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(getpid()), 0, 0, 0);
  }

  InstallCrashStackForThisThread();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) {
    if (sigaction(s, &sa, nullptr) != 0) return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  }
  return 0;
}

std::string CrashDumpProgramPath() {
  CrashBlock* b = g_block.load();
  if (!b) return std::string();
  std::lock_guard<std::mutex> hold(b->lock);
  return b->program;
}

}  // namespace svc
