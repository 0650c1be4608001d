// The service's API socket: the server loop and one connection's request/reply loop.
#include "LibService/ServiceAPIConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "LibService/EventLog.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace svc {

namespace {

std::atomic<LONG> g_liveConnections{0};
// Set whenever a connection ends, so a server at the limit looks again.
CEvent& SlotFreed() {
  static CEvent* event = new CEvent(FALSE, FALSE);
  return *event;
}

// A trace read waits for new lines in slices of this length: the logger's new-line event wakes
// one waiter per line, so with several readers the others would otherwise sleep through a line
// until their whole wait time had passed; and a slice also bounds how long a stop waits.
constexpr DWORD kTraceWaitSlice = 100;

}  // namespace

std::vector<BYTE> BuildApiRequest(DWORD code, std::uint64_t tag, const BYTE* input,
                                  DWORD inputLength, DWORD outputLength, DWORD flags) {
  std::vector<BYTE> m(size_t(kApiRequestFixed) + inputLength, 0);
  kv::PutU32(&m[0], DWORD(m.size()));
  kv::PutU32(&m[4], 20);
  kv::PutU64(&m[8], tag);
  kv::PutU32(&m[16], flags);
  kv::PutU32(&m[24], code);
  kv::PutU32(&m[28], inputLength);
  kv::PutU32(&m[32], outputLength);
  if (inputLength) std::memcpy(&m[kApiRequestHeader], input, inputLength);
  return m;
}

std::vector<BYTE> BuildApiReply(std::uint64_t tag, NTSTATUS status, const BYTE* data,
                                DWORD dataLength) {
  std::vector<BYTE> m(size_t(kApiReplyHeader) + dataLength + kApiReplyTrailer, 0);
  kv::PutU64(&m[0], tag);
  kv::PutU32(&m[8], DWORD(status));
  kv::PutU32(&m[12], dataLength);
  if (dataLength) std::memcpy(&m[kApiReplyHeader], data, dataLength);
  return m;
}

bool ParseApiRequestHeader(const std::vector<BYTE>& message, CApiRequest* request) {
  if (message.size() < kApiRequestHeader) return false;
  const BYTE* p = message.data();
  request->length = kv::GetU32(p + 0);
  request->tag = kv::GetU64(p + 8);
  request->flags = kv::GetU32(p + 16);
  request->code = kv::GetU32(p + 24);
  request->inputLength = kv::GetU32(p + 28);
  request->outputLength = kv::GetU32(p + 32);
  return true;
}

namespace {
std::mutex g_sourceMutex;
CApiTraceSource* g_source = nullptr;
}  // namespace

void SetProcessApiTraceSource(const CApiTraceSource& source) {
  std::lock_guard lock(g_sourceMutex);
  if (!g_source) g_source = new CApiTraceSource;  // lives as long as the process
  *g_source = source;
}

CApiTraceSource DefaultApiTraceSource() {
  std::lock_guard lock(g_sourceMutex);
  return g_source ? *g_source : CApiTraceSource();
}

NTSTATUS ApiReplyStatus(const CStatus& status) { return NTSTATUS(status.GetReportCode()); }

LONG CServiceAPIConnection::GetLiveCount() { return g_liveConnections.load(); }

CServiceAPIConnection::CServiceAPIConnection(const CApiTraceSource& source, kv::CPipe&& client)
    : m_source(source), m_pipe(std::move(client)) {
  ++g_liveConnections;
}

CServiceAPIConnection::~CServiceAPIConnection() {
  m_pipe.Close();
  --g_liveConnections;
  SlotFreed().SetEvent();
}

namespace {
CString ApiPipeName(const CString& serviceName) {
  return CString(u"\\\\.\\pipe\\Korvane.") + serviceName;
}
}  // namespace

CStatus CServiceAPIConnection::ServePipe(HANDLE stopEvent, const CString& serviceName,
                                         const CApiConnectionSink& sink) {
  kv::CPipeServer server;
  CStatus status = ListenPipe(serviceName, &server);
  if (status.Failed()) return status;
  return ServePipe(stopEvent, server, serviceName, sink);
}

CStatus CServiceAPIConnection::ListenPipe(const CString& serviceName, kv::CPipeServer* server) {
  const CString pipeName = ApiPipeName(serviceName);
  DWORD err = server->Listen(pipeName, int(kMaxApiConnections));
  if (err != ERROR_SUCCESS) {
    return CStatus(new CErrorNumber(__FILE__, __LINE__, MSG_PIPE_FAILED, err,
                                    pipeName + u" (" + CString::FromUtf8(server->LastErrorText()) +
                                        u")"));
  }
  return CStatus();
}

CStatus CServiceAPIConnection::ServePipe(HANDLE stopEvent, kv::CPipeServer& server,
                                         const CString& serviceName,
                                         const CApiConnectionSink& sink) {
  const CString pipeName = ApiPipeName(serviceName);
  struct Closer {
    kv::CPipeServer& server;
    ~Closer() { server.Close(); }
  } closer{server};
  DWORD err;
  for (;;) {
    // At the limit, clients wait in the socket's queue (or are told it is busy) until one of
    // the served ones leaves, as a pipe with no free instance does.
    while (GetLiveCount() >= LONG(kMaxApiConnections)) {
      HANDLE both[2] = {stopEvent, SlotFreed()};
      DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) return CStatus();
      if (w == WAIT_FAILED) return SVC_OS_ERROR(GetLastError());
    }
    kv::CPipe client;
    err = server.Accept(client, stopEvent, INFINITE);
    if (err == ERROR_OPERATION_ABORTED) return CStatus();
    if (err != ERROR_SUCCESS) {
      return CStatus(new CErrorNumber(__FILE__, __LINE__, MSG_PIPE_FAILED, err, pipeName));
    }
    CStatus status = sink(std::move(client));
    if (status.Failed()) return status;
  }
}

CStatus CServiceAPIConnection::ReadRequest(HANDLE stopEvent, bool* tooLong) {
  *tooLong = false;
  DWORD err = m_pipe.ReadMessage(m_buffer, stopEvent, INFINITE, kMaxRequestLength);
  switch (err) {
    case ERROR_SUCCESS:
      return CStatus();
    case ERROR_MORE_DATA:
      *tooLong = true;
      return CStatus();
    case ERROR_BROKEN_PIPE:
    case ERROR_OPERATION_ABORTED:
      m_bClosed = true;
      m_buffer.clear();
      return CStatus();
    case ERROR_NOT_ENOUGH_MEMORY:
      return SVC_MESSAGE_ERROR(MSG_OUT_OF_MEMORY, kMaxRequestLength);
    default:
      return SVC_OS_ERROR(err);
  }
}

void CServiceAPIConnection::WriteReply(std::uint64_t tag, NTSTATUS status, DWORD dataLength,
                                       const BYTE* data) {
  std::vector<BYTE> reply;
  try {
    reply = BuildApiReply(tag, status, data, dataLength);
  } catch (const std::bad_alloc&) {
    CEventLog::LogStatus(SVC_MESSAGE_ERROR(MSG_OUT_OF_MEMORY, 24 + dataLength));
    return;
  }
  if (m_bClosed) return;
  DWORD err = m_pipe.WriteMessage(reply.data(), reply.size(), m_hStop);
  if (err != ERROR_SUCCESS && err != ERROR_NO_DATA && err != ERROR_BROKEN_PIPE &&
      err != ERROR_OPERATION_ABORTED) {
    CEventLog::LogStatus(SVC_OS_ERROR(err));
  }
}

CStatus CServiceAPIConnection::Run(HANDLE stopEvent) {
  m_hStop = stopEvent;
  while (!m_bClosed) {
    bool tooLong = false;
    CStatus status = ReadRequest(stopEvent, &tooLong);
    if (status.Failed()) return status;
    if (m_bClosed) break;

    // Who the client is: the kernel told us when it connected, so one look is enough.
    if (!m_bPeerKnown) {
      kv::PipePeer peer;
      DWORD err = m_pipe.GetPeer(&peer);
      if (err != ERROR_SUCCESS) return SVC_OS_ERROR(err);
      m_bAdministrator = kv::IsPipeAdministrator(peer);
      m_bPeerKnown = true;
    }

    CApiRequest request;
    if (tooLong) {
      // Too long to serve whole; its header is still there to answer it with.
      ParseApiRequestHeader(m_buffer, &request);
      WriteReply(request.tag, STATUS_INVALID_PARAMETER, 0, nullptr);
      continue;
    }
    // Malformed: no reply at all, the client may go on.
    if (m_buffer.size() < kApiRequestFixed || !ParseApiRequestHeader(m_buffer, &request) ||
        std::uint64_t(request.inputLength) + kApiRequestFixed != m_buffer.size()) {
      continue;
    }
    std::vector<BYTE> data;
    NTSTATUS result = Serve(request, stopEvent, &data);
    WriteReply(request.tag, result, DWORD(data.size()), data.data());
  }
  return CStatus();
}

NTSTATUS CServiceAPIConnection::Serve(const CApiRequest& request, HANDLE stopEvent,
                                      std::vector<BYTE>* data) {
  if ((request.code & API_CODE_ADMIN_BIT) && !m_bAdministrator) return STATUS_ACCESS_DENIED;
  if (request.outputLength > kMaxOutputLength) return STATUS_INVALID_PARAMETER;
  // The data area: the input as received, then zero bytes up to the output length.
  data->assign(request.outputLength, 0);
  const DWORD kept = std::min(request.inputLength, request.outputLength);
  if (kept) std::memcpy(data->data(), m_buffer.data() + kApiRequestHeader, kept);
  switch (request.code) {
    case IOCTL_API_TRACE_READ:
      return TraceRead(request, stopEvent, data);
    case IOCTL_API_TRACE_SOURCE_NAME:
      return TraceSourceName(request, data);
    default:
      return STATUS_INVALID_PARAMETER;  // with the data area as received
  }
}

NTSTATUS CServiceAPIConnection::TraceRead(const CApiRequest& request, HANDLE stopEvent,
                                          std::vector<BYTE>* data) {
  // The reply starts with the next line number: an output of less than 8 bytes cannot hold it.
  if (request.outputLength < 8) {
    data->clear();
    return STATUS_INVALID_PARAMETER;
  }
  const BYTE* input = m_buffer.data() + kApiRequestHeader;
  std::uint64_t wanted = request.inputLength >= 16 ? kv::GetU64(input + 8) : 0;
  DWORD waitMs = request.inputLength >= 20 ? kv::GetU32(input + 16) : 0;
  CTraceLogger* logger = m_source.logger;
  if (!logger) {
    data->clear();
    return STATUS_INVALID_PARAMETER;
  }

  std::uint64_t first = logger->GetFirstLine();
  std::uint64_t line = std::max(first, wanted);
  DWORD room = request.outputLength - 8;
  DWORD used = 8;
  bool written = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    CTraceLine traced = logger->ReadLine(line);
    if (!traced.IsEmpty()) {
      DWORD n = 0;
      const BYTE* args = traced.GetArgs(n);
      // Strictly smaller: a record that would fill the room exactly is not sent.
      if (kApiTraceRecordHeader + n >= room) break;
      BYTE* r = data->data() + used;
      kv::PutU64(r + 0, line);
      kv::PutU64(r + 8, traced.GetTime());
      kv::PutU32(r + 16, traced.GetMessageId());
      kv::PutU32(r + 20, 0);
      kv::PutU64(r + 24, reinterpret_cast<std::uintptr_t>(traced.GetSource()));
      kv::PutU32(r + 32, n);
      kv::PutU32(r + 36, 0);
      if (n) std::memcpy(r + kApiTraceRecordHeader, args, n);
      used += kApiTraceRecordHeader + n;
      room -= kApiTraceRecordHeader + n;
      written = true;
      ++line;
      continue;
    }
    if (written) break;
    std::uint64_t oldest = logger->GetFirstLine();
    if (oldest > first) {  // older lines were dropped meanwhile: start at the oldest held
      first = line = oldest;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) break;
    logger->WaitForNewLine(DWORD(std::min<long long>(left, kTraceWaitSlice)));
  }
  kv::PutU64(data->data(), first + logger->GetLineCount());
  data->resize(used);
  return 0;
}

NTSTATUS CServiceAPIConnection::TraceSourceName(const CApiRequest& request,
                                                std::vector<BYTE>* data) {
  std::uint64_t cookie = 0;
  if (request.inputLength >= 8) cookie = kv::GetU64(m_buffer.data() + kApiRequestHeader);
  std::string name;
  if (!m_source.sourceName || !m_source.sourceName(cookie, &name)) {
    // An unknown cookie is a failure the client must be able to see.
    data->clear();
    return STATUS_NOT_FOUND;
  }
  // Bytes 8-23: the first 16 characters, zero-filled, without a terminator when 16 or more.
  BYTE field[16] = {};
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), 16));
  if (data->size() > 8) {
    std::memcpy(data->data() + 8, field, std::min<size_t>(16, data->size() - 8));
  }
  return 0;
}

}  // namespace svc
