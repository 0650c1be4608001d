// Named pipes as the services and their clients use them: a message-mode, duplex, local channel
// with a server that accepts many clients and a way to tell who the client is.
//
// A pipe "\\.\pipe\<name>" is a Unix SOCK_SEQPACKET socket "<run dir>/<name>", where the run
// dir is $KORVANE_RUN_DIR (default /run/korvane). SEQPACKET keeps message boundaries and
// order, as a message-mode pipe does, and tells the reader when the peer has gone.
//
// Every read returns one whole message. The length of the next message is peeked before it is
// taken, so a message larger than the caller's buffer is never split the way ERROR_MORE_DATA
// splits it on Windows: the buffer grows first, up to the caller's bound. A larger message is
// still taken off the socket whole (so a stream of requests never falls out of step); the
// caller gets its first bytes and ERROR_MORE_DATA, enough to answer it with an error.
//
// Waits take a stop event (a manual-reset event of Win/Sync.h; nullptr for none) and a time-out
// in milliseconds, and end with ERROR_OPERATION_ABORTED when the event is set first.
//
// Who may do what: the client's uid, gid and groups come from the kernel (SO_PEERCRED,
// SO_PEERGROUPS) at connect time. The Windows check "member of the local Administrators
// group" becomes: uid 0, or a member (primary or supplementary) of the group named by the
// environment setting KORVANE_ADMIN_GROUP (a group name or a numeric gid; unset or unknown: no
// group, so only root is an administrator).
//
// Results are Win32 codes (0 on success): ERROR_FILE_NOT_FOUND when no server listens on a
// name, ERROR_PIPE_BUSY when it answers no connection within the time-out, ERROR_BROKEN_PIPE
// when the peer went away, ERROR_NO_DATA when writing to a peer that is closing,
// WAIT_TIMEOUT, ERROR_OPERATION_ABORTED, ERROR_INVALID_NAME for a name that is not a pipe
// name; see each call.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

constexpr DWORD ERROR_PIPE_LISTENING = 536;

namespace kv {

// The folder of the sockets: $KORVANE_RUN_DIR, else /run/korvane.
KVWIN_API std::string PipeRunDirectory();

// The socket path of a pipe name "\\.\pipe\X" (the prefix is compared without case; X may not
// be empty, nor contain "/" or "\"). Empty with ERROR_INVALID_NAME for anything else, and
// ERROR_BAD_PATHNAME when the path would not fit a socket address.
KVWIN_API std::string PipeSocketPath(LPCWSTR pipeName, DWORD* error = nullptr);

// Who the peer of a connected pipe is, as the kernel saw it when it connected.
struct PipePeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The gid that KORVANE_ADMIN_GROUP names, read at each call (so tests may set it); false when it
// is unset or names no group.
KVWIN_API bool PipeAdministratorGroup(gid_t* gid);

// Administrator: uid 0, or the group of PipeAdministratorGroup among its gid and groups.
KVWIN_API bool IsPipeAdministrator(const PipePeer& peer);

class CPipeWaiter;

// One connected end of a pipe: made by CPipeServer::Accept or by Connect. Not copyable; a
// closed (or never opened) pipe answers ERROR_INVALID_HANDLE. One thread reads and one writes
// at a time; reading and writing may go on at once on different threads.
class KVWIN_API CPipe {
 public:
  CPipe() = default;
  ~CPipe();
  CPipe(CPipe&& other) noexcept;
  CPipe& operator=(CPipe&& other) noexcept;
  CPipe(const CPipe&) = delete;
  CPipe& operator=(const CPipe&) = delete;

  // Client side: connects to the server of the pipe name, waiting up to `timeout` ms while the
  // server's queue of waiting clients is full (ERROR_PIPE_BUSY after that). No server:
  // ERROR_FILE_NOT_FOUND at once.
  DWORD Connect(LPCWSTR pipeName, DWORD timeout = 0);

  // Reads one whole message into `message` (resized to its length; capacity is kept between
  // calls). A message longer than maxLength is taken whole but only its first maxLength bytes
  // are kept: ERROR_MORE_DATA.
  // The peer gone: ERROR_BROKEN_PIPE. Stop event set first: ERROR_OPERATION_ABORTED, nothing
  // taken. Nothing within the time-out: WAIT_TIMEOUT.
  DWORD ReadMessage(std::vector<BYTE>& message, HANDLE stopEvent = nullptr,
                    DWORD timeout = INFINITE, size_t maxLength = kMaxMessage);

  // Sends one message whole, or nothing: ERROR_NO_DATA when the peer is closing or gone,
  // ERROR_INVALID_PARAMETER when it is longer than kMaxMessage. Blocks while the peer's
  // queue is full; a stop event set meanwhile ends the wait with ERROR_OPERATION_ABORTED.
  DWORD WriteMessage(const void* data, size_t length, HANDLE stopEvent = nullptr);

  // The peer as the kernel saw it at connect time.
  DWORD GetPeer(PipePeer* peer) const;
  // IsPipeAdministrator of the peer; false when the peer cannot be told.
  bool PeerIsAdministrator() const;

  // Ends this side: the peer's reads then answer ERROR_BROKEN_PIPE.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }

  // The largest message either side sends or takes (the socket layer's own limit is near this).
  static constexpr size_t kMaxMessage = 128 * 1024;

 private:
  friend class CPipeServer;
  explicit CPipe(int fd) : m_fd(fd) {}
  DWORD Wait(short events, HANDLE stopEvent, DWORD timeout);

  int m_fd = -1;
  std::shared_ptr<CPipeWaiter> m_waiter;  // the stop event of the last wait, kept for the next
};

// The listening side of a pipe name. Listen once, then Accept as often as wanted; Close (or the
// destructor) removes the socket file unless another server has taken the name since.
class KVWIN_API CPipeServer {
 public:
  CPipeServer() = default;
  ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  // Creates the run folder when missing and listens on the pipe name with room for
  // `maxWaiting` clients queued before they are accepted. The socket file is open to every local
  // user (mode 0666). A socket file left by a server that is gone (nobody answers on it) is
  // replaced; when a server does answer, ERROR_PIPE_BUSY and nothing changes (LastErrorText
  // says which socket).
  DWORD Listen(LPCWSTR pipeName, int maxWaiting = 255);

  // Waits for the next client: 0 with `client` connected, ERROR_OPERATION_ABORTED when the stop
  // event comes first, WAIT_TIMEOUT when the time-out passes.
  DWORD Accept(CPipe& client, HANDLE stopEvent = nullptr, DWORD timeout = INFINITE);

  void Close();
  bool IsListening() const { return m_fd >= 0; }
  const std::string& SocketPath() const { return m_path; }
  // A sentence for logs about the last failure of Listen.
  const std::string& LastErrorText() const { return m_errorText; }

 private:
  int m_fd = -1;
  std::string m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::string m_errorText;
  std::shared_ptr<CPipeWaiter> m_waiter;
};

}  // namespace kv
