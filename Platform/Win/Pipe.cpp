// Named pipes over SOCK_SEQPACKET Unix sockets (see Pipe.h for the mapping).
//
// The one awkward part is waiting for a socket and an event of Win/Sync.h together: those
// events live in this process's own wait table, which poll() cannot see. A CPipeWaiter bridges
// one stop event to an eventfd: a thread waits for the event and makes the eventfd readable once
// it is set. Every pipe that waits on the same stop event shares that one waiter (the service's
// stop event is shared by the server and all its connections), so a connection costs no thread
// of its own and a stop wakes every wait at once.
#include "Win/Pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Win/ErrorCodes.h"
#include "Win/Utf.h"

namespace kv {

// --- the stop-event bridge -------------------------------------------------------------------

class CPipeWaiter {
 public:
  explicit CPipeWaiter(HANDLE event) : m_event(event), m_hold(LookupHandle(event)) {
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_fd >= 0 && m_cancel && m_hold) {
      m_thread = std::thread([this] {
        HANDLE both[2] = {m_event, m_cancel};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
          uint64_t one = 1;
          while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
          }
        }
      });
    }
  }
  ~CPipeWaiter() {
    if (m_cancel) SetEvent(m_cancel);
    if (m_thread.joinable()) m_thread.join();
    if (m_cancel) CloseHandle(m_cancel);
    if (m_fd >= 0) close(m_fd);
  }
  CPipeWaiter(const CPipeWaiter&) = delete;
  CPipeWaiter& operator=(const CPipeWaiter&) = delete;

  bool Usable() const { return m_thread.joinable(); }
  int Fd() const { return m_fd; }
  HANDLE Event() const { return m_event; }

  // The shared waiter of an event. A waiter whose eventfd fired although the event has been
  // reset since is stale (it fires once only); `stale` asks for a fresh one.
  static std::shared_ptr<CPipeWaiter> For(HANDLE event, const CPipeWaiter* stale = nullptr) {
    static std::mutex mutex;
    static auto* waiters = new std::map<HANDLE, std::weak_ptr<CPipeWaiter>>;
    std::lock_guard lk(mutex);
    for (auto it = waiters->begin(); it != waiters->end();) {
      it = it->second.expired() ? waiters->erase(it) : std::next(it);
    }
    auto& slot = (*waiters)[event];
    auto waiter = slot.lock();
    if (!waiter || waiter.get() == stale) {
      waiter = std::make_shared<CPipeWaiter>(event);
      if (!waiter->Usable()) return nullptr;
      slot = waiter;
    }
    return waiter;
  }

 private:
  HANDLE m_event;
  std::shared_ptr<CHandleObject> m_hold;  // keeps the event (and so its handle value) alive
  HANDLE m_cancel = nullptr;
  int m_fd = -1;
  std::thread m_thread;
};

namespace {

DWORD FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET:
      return ERROR_NO_DATA;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMSGSIZE:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_BAD_PATHNAME;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Milliseconds left before a deadline (INFINITE stays INFINITE), as poll wants them.
class CDeadline {
 public:
  explicit CDeadline(DWORD timeout)
      : m_infinite(timeout == INFINITE),
        m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout)) {}
  int Left() const {
    if (m_infinite) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_end - std::chrono::steady_clock::now())
                    .count();
    return left < 0 ? 0 : int(std::min<long long>(left, 1 << 30));
  }

 private:
  bool m_infinite;
  std::chrono::steady_clock::time_point m_end;
};

// Waits until `fd` shows one of `events`, the stop event is set or the time passes. `waiter`
// caches the stop event's bridge between calls.
DWORD WaitFor(int fd, short events, HANDLE stopEvent, DWORD timeout,
              std::shared_ptr<CPipeWaiter>& waiter) {
  if (stopEvent) {
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
    if (!waiter || waiter->Event() != stopEvent) waiter = CPipeWaiter::For(stopEvent);
    if (!waiter) return ERROR_NOT_ENOUGH_MEMORY;
  }
  CDeadline deadline(timeout);
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopEvent ? waiter->Fd() : -1, POLLIN, 0}};
    int n = poll(fds, stopEvent ? 2 : 1, deadline.Left());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) return WAIT_TIMEOUT;
    if (fds[0].revents) return ERROR_SUCCESS;
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
    waiter = CPipeWaiter::For(stopEvent, waiter.get());  // set and reset since: wait anew
    if (!waiter) return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool IEquals(char16_t a, char b) {
  if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
  if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
  return a == char16_t(b);
}

}  // namespace

// --- names and identities ----------------------------------------------------------------------

std::string PipeRunDirectory() {
  const char* dir = std::getenv("KORVANE_RUN_DIR");
  return dir && *dir ? dir : "/run/korvane";
}

std::string PipeSocketPath(LPCWSTR pipeName, DWORD* error) {
  DWORD ignored;
  DWORD& err = error ? *error : ignored;
  err = ERROR_INVALID_NAME;
  static const char prefix[] = "\\\\.\\pipe\\";
  if (!pipeName) return {};
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (!pipeName[i] || !IEquals(pipeName[i], prefix[i])) return {};
  }
  std::u16string name(pipeName + i);
  if (name.empty() || name == u"." || name == u".." ||
      name.find_first_of(u"/\\") != std::u16string::npos) {
    return {};
  }
  std::string path = PipeRunDirectory() + "/" + Utf16ToUtf8(name);
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    err = ERROR_BAD_PATHNAME;
    return {};
  }
  err = ERROR_SUCCESS;
  return path;
}

bool PipeAdministratorGroup(gid_t* gid) {
  const char* name = std::getenv("KORVANE_ADMIN_GROUP");
  if (!name || !*name) return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(name, &end, 10);
  if (*end == 0) {
    *gid = gid_t(number);
    return true;
  }
  group grp;
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name, &grp, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

bool IsPipeAdministrator(const PipePeer& peer) {
  if (peer.uid == 0) return true;
  gid_t admins;
  if (!PipeAdministratorGroup(&admins)) return false;
  if (peer.gid == admins) return true;
  for (gid_t g : peer.groups) {
    if (g == admins) return true;
  }
  return false;
}

// --- one end of a pipe -------------------------------------------------------------------------

CPipe::~CPipe() { Close(); }

CPipe::CPipe(CPipe&& other) noexcept : m_fd(other.m_fd), m_waiter(std::move(other.m_waiter)) {
  other.m_fd = -1;
}

CPipe& CPipe::operator=(CPipe&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
    m_waiter = std::move(other.m_waiter);
  }
  return *this;
}

void CPipe::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

DWORD CPipe::Wait(short events, HANDLE stopEvent, DWORD timeout) {
  return WaitFor(m_fd, events, stopEvent, timeout, m_waiter);
}

DWORD CPipe::Connect(LPCWSTR pipeName, DWORD timeout) {
  Close();
  DWORD err;
  std::string path = PipeSocketPath(pipeName, &err);
  if (path.empty()) return err;
  sockaddr_un addr;
  MakeAddress(path, &addr);
  CDeadline deadline(timeout);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return FromErrno(errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      m_fd = fd;
      return ERROR_SUCCESS;
    }
    int e = errno;
    close(fd);
    // A full queue of waiting clients answers EAGAIN on a non-blocking socket: busy, as a
    // pipe with no free instance is; try again in short steps until the time-out.
    if (e != EAGAIN && e != EINTR) return FromErrno(e);
    int left = deadline.Left();
    if (left == 0) return ERROR_PIPE_BUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
  }
}

DWORD CPipe::ReadMessage(std::vector<BYTE>& message, HANDLE stopEvent, DWORD timeout,
                         size_t maxLength) {
  message.clear();
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  for (;;) {
    DWORD w = Wait(POLLIN, stopEvent, timeout);
    if (w != ERROR_SUCCESS) return w;
    // Peek at the next message's true length first (MSG_TRUNC makes recv report it even for
    // an empty buffer), so the message is taken whole or not at all.
    ssize_t length = recv(m_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errno == ECONNRESET ? ERROR_BROKEN_PIPE : FromErrno(errno);
    }
    if (length == 0) {
      // Either an empty message or the end of the stream: an empty message with the peer still
      // there; the end when the peer has hung up and nothing is queued.
      pollfd pf = {m_fd, POLLIN | POLLRDHUP, 0};
      poll(&pf, 1, 0);
      char dummy;
      ssize_t r = recv(m_fd, &dummy, 0, MSG_DONTWAIT);
      if (r == 0 && (pf.revents & (POLLHUP | POLLRDHUP))) return ERROR_BROKEN_PIPE;
      if (r < 0 && errno != EAGAIN && errno != EINTR) return ERROR_BROKEN_PIPE;
      return ERROR_SUCCESS;  // an empty message
    }
    const bool tooLong = size_t(length) > maxLength;
    try {
      message.resize(tooLong ? maxLength : size_t(length));
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ssize_t r = recv(m_fd, message.data(), message.size(), MSG_DONTWAIT);
    if (r < 0) {
      message.clear();
      if (errno == EAGAIN || errno == EINTR) continue;
      return errno == ECONNRESET ? ERROR_BROKEN_PIPE : FromErrno(errno);
    }
    // A SEQPACKET receive takes the whole message off the socket even when it keeps only the
    // part that fits.
    message.resize(std::min(size_t(r), message.size()));
    return tooLong ? ERROR_MORE_DATA : ERROR_SUCCESS;
  }
}

DWORD CPipe::WriteMessage(const void* data, size_t length, HANDLE stopEvent) {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  if (length > kMaxMessage) return ERROR_INVALID_PARAMETER;
  for (;;) {
    ssize_t r = send(m_fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return ERROR_SUCCESS;  // a SEQPACKET message goes whole or not at all
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return FromErrno(errno);
    DWORD w = Wait(POLLOUT, stopEvent, INFINITE);
    if (w != ERROR_SUCCESS) return w;
  }
}

DWORD CPipe::GetPeer(PipePeer* peer) const {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return FromErrno(errno);
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->groups.assign(64, 0);
  for (;;) {
    len = socklen_t(peer->groups.size() * sizeof(gid_t));
    if (getsockopt(m_fd, SOL_SOCKET, SO_PEERGROUPS, peer->groups.data(), &len) == 0) {
      peer->groups.resize(len / sizeof(gid_t));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) return FromErrno(errno);
    peer->groups.resize(len / sizeof(gid_t) + 1);
  }
}

bool CPipe::PeerIsAdministrator() const {
  PipePeer peer;
  return GetPeer(&peer) == ERROR_SUCCESS && IsPipeAdministrator(peer);
}

// --- the listening side ------------------------------------------------------------------------

CPipeServer::~CPipeServer() { Close(); }

DWORD CPipeServer::Listen(LPCWSTR pipeName, int maxWaiting) {
  Close();
  DWORD err;
  std::string path = PipeSocketPath(pipeName, &err);
  if (path.empty()) {
    m_errorText = "not a pipe name";
    return err;
  }
  std::string dir = PipeRunDirectory();
  if (mkdir(dir.c_str(), 0755) == 0) {
    // Every local client passes through it, whatever the umask of this process (a service's is
    // 0077).
    chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    m_errorText = "cannot create " + dir + ": " + std::strerror(errno);
    return FromErrno(errno);
  } else if (struct stat st {}; stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A mistyped KORVANE_RUN_DIR that names a file would fail the bind with a bare "Not a
    // directory" below.
    m_errorText = dir + " is a file, not a folder (KORVANE_RUN_DIR names the socket folder)";
    return ERROR_DIRECTORY;
  }
  sockaddr_un addr;
  MakeAddress(path, &addr);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FromErrno(errno);

  // The folder's lock makes "is anybody there? then replace the file" one step among servers
  // that start together, so two of them never both take over one stale name.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) flock(dirFd, LOCK_EX);
  auto done = [&](DWORD result, const std::string& text) {
    if (dirFd >= 0) close(dirFd);  // also drops the lock
    if (result != ERROR_SUCCESS) {
      close(fd);
      m_errorText = text;
    }
    return result;
  };

  // bind() creates the file with the process's umask; the mode is set afterwards so every
  // local user may connect.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      int e = errno;
      return done(FromErrno(e), "cannot bind " + path + ": " + std::strerror(e));
    }
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool answered = probe >= 0 &&
                    (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                     errno == EAGAIN);
    if (probe >= 0) close(probe);
    if (answered) {
      return done(ERROR_PIPE_BUSY, "another server is listening on " + path);
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      return done(FromErrno(e), "cannot replace the stale socket " + path + ": " + strerror(e));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      return done(FromErrno(e), "cannot bind " + path + ": " + std::strerror(e));
    }
  }
  struct stat st;
  if (chmod(path.c_str(), 0666) != 0 || stat(path.c_str(), &st) != 0 ||
      listen(fd, maxWaiting) != 0) {
    int e = errno;
    unlink(path.c_str());
    return done(FromErrno(e), "cannot listen on " + path + ": " + std::strerror(e));
  }
  done(ERROR_SUCCESS, "");
  m_fd = fd;
  m_path = path;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  m_errorText.clear();
  return ERROR_SUCCESS;
}

DWORD CPipeServer::Accept(CPipe& client, HANDLE stopEvent, DWORD timeout) {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  CDeadline deadline(timeout);
  for (;;) {
    int left = deadline.Left();
    DWORD w = WaitFor(m_fd, POLLIN, stopEvent, left < 0 ? INFINITE : DWORD(left), m_waiter);
    if (w != ERROR_SUCCESS) return w;
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      client = CPipe(fd);
      return ERROR_SUCCESS;
    }
    // A client that gave up between poll and accept, or a signal: wait again.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return FromErrno(errno);
  }
}

void CPipeServer::Close() {
  if (m_fd < 0) return;
  // Remove the name only while it is still ours: a server that replaced it (after this one
  // stopped answering) keeps its own file.
  struct stat st;
  if (stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
    unlink(m_path.c_str());
  }
  close(m_fd);
  m_fd = -1;
}

}  // namespace kv
