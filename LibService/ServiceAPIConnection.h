// The service's API socket, "\\.\pipe\Korvane." + service name (Win/Pipe.h): local clients,
// above all the activity display, read the newest trace lines from memory and turn trace-source
// cookies into names. The server is the framework task "APIServer" (ServePipe); each client is
// served by a task "APIConnection" of its own (Run).
//
// Request message (little-endian), exactly 176 + input length bytes:
//   0 u32 total length   4 u32 20   8 u64 tag   16 u32 flags   20 u32 0
//   24 u32 control code  28 u32 input length    32 u32 output length
//   36 input data, then 140 zero bytes
// Reply message, exactly 24 + data length bytes:
//   0 u64 tag (the request's)   8 i32 status (0, or the failing error's code)
//   12 u32 data length   16 data, then 8 zero bytes
//
// Served codes: 0x930C4 trace read, 0x930C8 trace source name; any other code is refused with
// 0xC000000D and the data area sent back. A code with bit 0x4000 (read access) is refused with
// 0xC0000022 to a client that is not an administrator (Win/Pipe.h: uid 0 or the
// KORVANE_ADMIN_GROUP group). A message shorter than 176 bytes, or whose length is not its
// input length + 176, is dropped without a reply and the connection goes on. Requests whose
// output length passes kMaxOutputLength, or whose message passes kMaxRequestLength, and trace
// reads whose output length is below 8 (too small for the next line number), are refused with
// 0xC000000D and no data: the reply could not be built, or not be sent whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LibService/Status.h"
#include "LibService/TraceLogger.h"
#include "Win/CString.h"
#include "Win/NtStatus.h"
#include "Win/Pipe.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

namespace svc {

constexpr DWORD IOCTL_API_TRACE_READ = 0x930C4;
constexpr DWORD IOCTL_API_TRACE_SOURCE_NAME = 0x930C8;
// The read-access bit of a control code: such codes are for administrators only.
constexpr DWORD API_CODE_ADMIN_BIT = 0x4000;

// Field offsets and sizes of the two records.
constexpr DWORD kApiRequestHeader = 36;    // the data area starts here
constexpr DWORD kApiRequestTrailer = 140;  // zero bytes after the input
constexpr DWORD kApiRequestFixed = kApiRequestHeader + kApiRequestTrailer;  // 176
constexpr DWORD kApiReplyHeader = 16;
constexpr DWORD kApiReplyTrailer = 8;
constexpr DWORD kApiTraceRecordHeader = 40;  // per trace record, before its packed arguments

// The largest output length a request may ask for, and the largest request message: a reply of
// 24 + kMaxOutputLength bytes still goes as one message.
constexpr DWORD kMaxOutputLength = 64 * 1024;
constexpr DWORD kMaxRequestLength = kApiRequestFixed + 64 * 1024;

// The most clients served at once; more wait in the socket's queue until one leaves.
constexpr DWORD kMaxApiConnections = 255;

// A request as read from a message (no check that it is well formed beyond its header).
struct CApiRequest {
  DWORD length = 0;
  std::uint64_t tag = 0;
  DWORD flags = 0;
  DWORD code = 0;
  DWORD inputLength = 0;
  DWORD outputLength = 0;
};

// Builds a request message (clients).
std::vector<BYTE> BuildApiRequest(DWORD code, std::uint64_t tag, const BYTE* input,
                                  DWORD inputLength, DWORD outputLength, DWORD flags = 0);
// Builds a reply message.
std::vector<BYTE> BuildApiReply(std::uint64_t tag, NTSTATUS status, const BYTE* data,
                                DWORD dataLength);
// Reads the header fields of a request message; false when it is shorter than the header.
bool ParseApiRequestHeader(const std::vector<BYTE>& message, CApiRequest* request);

// What the trace reads and name look-ups are served from: the service's trace logger and the
// registry of its named sources (cookie to name; false when the cookie names none).
struct CApiTraceSource {
  CTraceLogger* logger = nullptr;
  std::function<bool(std::uint64_t cookie, std::string* name)> sourceName;
};

// The process's trace source for the API socket: the service logger, once it has started (a
// source without logger refuses trace reads with 0xC000000D).
void SetProcessApiTraceSource(const CApiTraceSource& source);
CApiTraceSource DefaultApiTraceSource();

// Hands a connected client to whoever runs it (CServiceApp's NewConnection in a service).
using CApiConnectionSink = std::function<CStatus(kv::CPipe&& client)>;

class CServiceAPIConnection {
 public:
  CServiceAPIConnection(const CApiTraceSource& source, kv::CPipe&& client);
  virtual ~CServiceAPIConnection();
  CServiceAPIConnection(const CServiceAPIConnection&) = delete;
  CServiceAPIConnection& operator=(const CServiceAPIConnection&) = delete;

  // The server loop: listens on "\\.\pipe\Korvane." + serviceName and hands each client to
  // `sink` until the stop event is set (success) or the socket fails (an error with message
  // 0xC000006A and the pipe name). At most kMaxApiConnections clients are served at once.
  static CStatus ServePipe(HANDLE stopEvent, const CString& serviceName,
                           const CApiConnectionSink& sink);
  // The same in two steps: listen (the 0xC000006A error when that fails), then serve on the
  // server listened on, which is closed when serving ends.
  static CStatus ListenPipe(const CString& serviceName, kv::CPipeServer* server);
  static CStatus ServePipe(HANDLE stopEvent, kv::CPipeServer& server, const CString& serviceName,
                           const CApiConnectionSink& sink);

  // Serves this client until it leaves or the stop event is set (both success).
  CStatus Run(HANDLE stopEvent);

  // The next request message; an empty one with m_bClosed set when the client left or the
  // service stops. A message longer than kMaxRequestLength comes back cut to that length
  // with *tooLong set.
  CStatus ReadRequest(HANDLE stopEvent, bool* tooLong);
  // Sends one reply; failures are only logged (a client that is closing is no failure).
  void WriteReply(std::uint64_t tag, NTSTATUS status, DWORD dataLength, const BYTE* data);

  // Connections alive in this process (for the limit and for tests).
  static LONG GetLiveCount();

 private:
  // Answers one well-formed request: the reply's status and data.
  NTSTATUS Serve(const CApiRequest& request, HANDLE stopEvent, std::vector<BYTE>* data);
  NTSTATUS TraceRead(const CApiRequest& request, HANDLE stopEvent, std::vector<BYTE>* data);
  NTSTATUS TraceSourceName(const CApiRequest& request, std::vector<BYTE>* data);

  CApiTraceSource m_source;
  kv::CPipe m_pipe;
  bool m_bAdministrator = false;
  bool m_bPeerKnown = false;
  std::vector<BYTE> m_buffer;  // the current request message
  bool m_bClosed = false;
  HANDLE m_hStop = nullptr;  // Run's stop event: also ends a reply stuck behind a client that
                             // does not read
};

// The reply status for a failed status: its code, or (for an error that carries none, such as a
// message error) its message id, so that a failure never reads as success.
NTSTATUS ApiReplyStatus(const CStatus& status);

}  // namespace svc
