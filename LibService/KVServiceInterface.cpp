// The archive-service client: one connection shared by every copy of a client, a reader thread
// that routes whole messages, and a dispatcher thread that calls the notification callbacks.
//
// Messages are read whole (the pipe layer grows the buffer to the next message), so no reply or
// notification is cut at a buffer's size and no size ends the connection. Whatever the reader cannot go on from (the peer closed, a read failed) closes the
// connection as a broken pipe: pending requests fail with ERROR_BROKEN_PIPE, the callbacks get
// the connection-lost record, and the next request connects afresh. A reader that stopped but
// left the socket open would let later requests be written and then fail for ever.
//
// The archive service forgets a client's subscriptions with its connection. So when a connection
// breaks while callbacks are registered, the dispatcher connects again by itself, sends the list
// of ids again and then delivers the resynchronise record: the subscribers learn that records
// may have been missed while the connection was down, and notifications flow again without any
// request of theirs.
//
// Locks: the connection lock (socket, pending requests) is always taken before the callbacks
// lock (callbacks, contexts, subscription block, queue); no request is sent while the callbacks
// lock is held, since the reply needs the reader, and the reader needs the connection lock.
#include "LibService/KVServiceInterface.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/NtStatus.h"
#include "Win/Pipe.h"
#include "Win/Sync.h"

namespace svc {

namespace {

constexpr DWORD kRequestHeader = 36;    // request fields before the input
constexpr DWORD kRequestTrailer = 140;  // zero bytes after the input
constexpr DWORD kReplyHeader = 16;      // tag, status, data length
constexpr DWORD kReplyMinimum = 24;     // header and the trailing zero bytes
constexpr DWORD kConnectWait = 10000;   // ms for a free place in the service's queue

// One open connection; requesters and the reader keep it alive while they use it, so its socket
// is never closed under a write and reused by another open. Requests are written by any thread,
// one at a time.
struct Connection {
  kv::CPipe pipe;
  std::mutex write;
};

struct Callback {
  void* context;
  KVNotificationCallback function;
};

}  // namespace

class CKVServiceInterfaceImpl {
 public:
  class CRep;
  explicit CKVServiceInterfaceImpl(CRep* rep);
  virtual ~CKVServiceInterfaceImpl();
  CRep* m_rep;
};

class CKVServiceInterfaceImpl::CRep {
 public:
  CRep() = default;
  virtual ~CRep();
  CRep(const CRep&) = delete;
  CRep& operator=(const CRep&) = delete;

  void AddRef() { m_count.fetch_add(1); }
  void Release() {
    if (m_count.fetch_sub(1) == 1) delete this;
  }

  BOOL IsConnected();
  BOOL Request(DWORD flags, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
               DWORD* returned);
  BOOL CancelWait(DWORD threadId);
  BOOL RegisterCallback(ULONGLONG id, void* context, KVNotificationCallback function);
  BOOL UnregisterCallback(ULONGLONG id, void* context, KVNotificationCallback function);

 private:
  struct Pending {
    std::vector<BYTE> reply;  // the whole reply message
    bool done = false;
    DWORD error = 0;  // the connection ended before a reply
    std::condition_variable replied;
  };

  // Opens the socket when it is closed; the connection lock is held.
  void Connect();
  void ReaderThread(std::shared_ptr<Connection> connection);
  // The reader is done with its connection: fail what waits on it and tell the subscribers.
  void EndConnection(const std::shared_ptr<Connection>& connection, DWORD code);
  // Sends the list of ids when the number of distinct ids changed; the callbacks lock is held
  // once by the caller and released while the list is sent.
  BOOL Subscribe(std::unique_lock<std::recursive_mutex>& callbacks);
  BOOL SendSubscriptions(bool* sentIds);
  void QueueNotification(const BYTE* record, DWORD size);
  void StartDispatcher();
  void DispatchThread();
  void Deliver(std::vector<BYTE>& record);

  std::atomic<long> m_count{1};
  const std::u16string m_pipeName = u"Korvane.KVService";
  // Set when the connection is destroyed: ends the reader's read and any write that waits.
  HANDLE m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // Connection lock: the socket, the reader and the pending requests.
  std::mutex m_connection;
  std::shared_ptr<Connection> m_socket;
  std::thread m_reader;
  std::map<ULONGLONG, Pending*> m_pending;

  // Callbacks lock: the callbacks, the contexts, the subscription block and the queue.
  std::recursive_mutex m_callbacks;
  std::multimap<ULONGLONG, Callback> m_callbackMap;
  std::multiset<void*> m_contexts;
  std::vector<BYTE> m_block;  // empty: none built yet
  std::deque<std::vector<BYTE>> m_queue;
  std::condition_variable_any m_queued;
  std::thread m_dispatcher;
  // The connection broke while ids were subscribed: the dispatcher sends them again.
  bool m_resubscribe = false;
  // Subscription lists go out one at a time, each the newest, so the last one the archive
  // service receives is the current one.
  std::mutex m_subscriptionSend;

  std::atomic<bool> m_stopping{false};
};

// ---------------------------------------------------------------------------------------------
// The connection

void CKVServiceInterfaceImpl::CRep::Connect() {
  if (m_socket || m_stopping) return;
  // A reader that ended has done all its work under this lock; only its return is left.
  if (m_reader.joinable()) m_reader.join();
  auto connection = std::make_shared<Connection>();
  if (connection->pipe.Connect((u"\\\\.\\pipe\\" + m_pipeName).c_str(), kConnectWait) != ERROR_SUCCESS) return;
  m_socket = connection;
  try {
    m_reader = std::thread(&CRep::ReaderThread, this, m_socket);
  } catch (...) {
    m_socket.reset();
  }
}

BOOL CKVServiceInterfaceImpl::CRep::IsConnected() {
  std::lock_guard<std::mutex> lock(m_connection);
  return m_socket ? TRUE : FALSE;
}

BOOL CKVServiceInterfaceImpl::CRep::Request(DWORD flags, DWORD code, const void* input, DWORD inputLength,
                                            void* output, DWORD outputLength, DWORD* returned) {
  const std::uint64_t messageLength = std::uint64_t(kRequestHeader) + inputLength + kRequestTrailer;
  if (messageLength > 0xFFFFFFFFu || (inputLength && !input) || (outputLength && !output)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> message;
  try {
    message.assign(std::size_t(messageLength), 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const ULONGLONG tag = GetCurrentThreadId();
  BYTE* m = message.data();
  kv::PutU32(m + 0, DWORD(messageLength));
  kv::PutU32(m + 4, 20);
  kv::PutU64(m + 8, tag);
  kv::PutU32(m + 16, flags);
  kv::PutU32(m + 24, code);
  kv::PutU32(m + 28, inputLength);
  kv::PutU32(m + 32, outputLength);
  if (inputLength) std::memcpy(m + kRequestHeader, input, inputLength);

  Pending pending;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(m_connection);
    Connect();
    if (!m_socket) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    if (m_pending.count(tag)) return FALSE;  // this thread waits already: last error unchanged
    m_pending[tag] = &pending;
    connection = m_socket;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(m_connection);
    m_pending.erase(tag);
  };

  DWORD written;
  {
    std::lock_guard<std::mutex> one(connection->write);
    written = connection->pipe.WriteMessage(m, message.size(), m_stopEvent);
  }
  if (written != ERROR_SUCCESS) {
    forget();
    SetLastError(written);
    return FALSE;
  }

  std::unique_lock<std::mutex> lock(m_connection);
  if (m_stopping) {
    m_pending.erase(tag);
    return FALSE;
  }
  pending.replied.wait(lock, [&] { return pending.done; });
  m_pending.erase(tag);
  lock.unlock();

  if (pending.error) {
    SetLastError(pending.error);
    return FALSE;
  }
  const std::vector<BYTE>& reply = pending.reply;
  if (reply.size() < kReplyMinimum) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const LONG status = LONG(kv::GetU32(reply.data() + 8));
  const DWORD dataLength = kv::GetU32(reply.data() + 12);
  if (dataLength > outputLength || std::uint64_t(kReplyMinimum) + dataLength > reply.size()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (status < 0) {
    SetLastError(RtlNtStatusToDosError(NTSTATUS(status)));
    return FALSE;
  }
  if (status > 0) {
    SetLastError(DWORD(status));
    return FALSE;
  }
  if (dataLength) std::memcpy(output, reply.data() + kReplyHeader, dataLength);
  if (returned) *returned = dataLength;
  return TRUE;
}

BOOL CKVServiceInterfaceImpl::CRep::CancelWait(DWORD threadId) {
  std::lock_guard<std::mutex> lock(m_connection);
  auto found = m_pending.find(threadId);
  if (found != m_pending.end() && !found->second->done) {
    Pending& p = *found->second;
    p.reply.assign(kReplyMinimum, 0);
    kv::PutU64(p.reply.data(), threadId);
    kv::PutU32(p.reply.data() + 8, DWORD(STATUS_CANCELLED));
    p.done = true;
    p.replied.notify_one();
  }
  return TRUE;
}

void CKVServiceInterfaceImpl::CRep::ReaderThread(std::shared_ptr<Connection> connection) {
  std::vector<BYTE> buffer;
  for (;;) {
    // One whole message, whatever its size. One longer than any reply the pipe layer takes comes
    // cut to that size, and fails the request it answers.
    const DWORD read = connection->pipe.ReadMessage(buffer, m_stopEvent);
    if (read != ERROR_SUCCESS && read != ERROR_MORE_DATA) break;
    const ssize_t size = ssize_t(buffer.size());
    const BYTE* b = buffer.data();

    std::lock_guard<std::mutex> lock(m_connection);
    if (size >= 8) {
      const ULONGLONG tag = kv::GetU64(b);
      if (tag != 0) {
        // A reply nobody waits for any more (cancelled, failed) is dropped.
        auto found = m_pending.find(tag);
        if (found != m_pending.end() && !found->second->done) {
          Pending& p = *found->second;
          p.reply.assign(b, b + size);
          p.done = true;
          p.replied.notify_one();
        }
      } else if (size >= ssize_t(kReplyHeader)) {
        // A notification: its record must fit the data, and the data the message.
        const DWORD dataLength = kv::GetU32(b + 12);
        if (dataLength >= KV_NOTIFICATION_HEADER && std::uint64_t(kReplyHeader) + dataLength <= std::uint64_t(size)) {
          const DWORD recordSize = kv::GetU32(b + kReplyHeader);
          if (recordSize >= KV_NOTIFICATION_HEADER && recordSize <= dataLength)
            QueueNotification(b + kReplyHeader, recordSize);
        }
      }
    }
    if (m_stopping) break;
  }
  EndConnection(connection, m_stopping ? ERROR_PROCESS_ABORTED : ERROR_BROKEN_PIPE);
}

void CKVServiceInterfaceImpl::CRep::EndConnection(const std::shared_ptr<Connection>& connection, DWORD code) {
  // Whatever ended the reader, the connection ends with it: the service sees it go, and
  // requesters still holding it see their writes fail from now on.
  ::shutdown(connection->pipe.Descriptor(), SHUT_RDWR);
  std::lock_guard<std::mutex> lock(m_connection);
  if (m_socket == connection) m_socket.reset();
  for (auto& [tag, p] : m_pending) {
    if (p->done) continue;
    p->error = code;
    p->done = true;
    p->replied.notify_one();
  }
  if (m_stopping) return;
  BYTE lost[KV_NOTIFICATION_HEADER] = {};
  kv::PutU32(lost, KV_NOTIFICATION_HEADER);
  kv::PutU32(lost + 4, KV_NOTIFY_CONNECTION_LOST);
  std::lock_guard<std::recursive_mutex> callbacks(m_callbacks);
  QueueNotification(lost, sizeof lost);
  // The archive service forgot the ids with the connection.
  if (!m_callbackMap.empty()) m_resubscribe = true;
}

// ---------------------------------------------------------------------------------------------
// Subscriptions and notifications

BOOL CKVServiceInterfaceImpl::CRep::RegisterCallback(ULONGLONG id, void* context, KVNotificationCallback function) {
  std::unique_lock<std::recursive_mutex> lock(m_callbacks);
  m_callbackMap.emplace(id, Callback{context, function});  // after the entries of the same id
  m_contexts.insert(context);
  return Subscribe(lock);
}

BOOL CKVServiceInterfaceImpl::CRep::UnregisterCallback(ULONGLONG id, void* context, KVNotificationCallback function) {
  std::unique_lock<std::recursive_mutex> lock(m_callbacks);
  auto context_it = m_contexts.find(context);
  if (context_it != m_contexts.end()) m_contexts.erase(context_it);
  auto [first, last] = m_callbackMap.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second.context == context && it->second.function == function) {
      m_callbackMap.erase(it);
      break;
    }
  }
  return Subscribe(lock);
}

BOOL CKVServiceInterfaceImpl::CRep::Subscribe(std::unique_lock<std::recursive_mutex>& callbacks) {
  std::set<ULONGLONG> ids;
  for (const auto& entry : m_callbackMap) ids.insert(entry.first);
  const bool built = !m_block.empty();
  if (built && kv::GetU32(m_block.data() + 8) == ids.size()) return TRUE;
  if (!built && ids.empty()) return TRUE;
  m_block.assign(KV_NOTIFICATION_HEADER + 8 * ids.size(), 0);
  kv::PutU32(m_block.data() + 8, DWORD(ids.size()));
  BYTE* at = m_block.data() + 16;
  for (ULONGLONG id : ids) {
    kv::PutU64(at, id);
    at += 8;
  }
  callbacks.unlock();
  const BOOL sent = SendSubscriptions(nullptr);
  callbacks.lock();
  return sent;
}

// Sends the newest block; sentIds tells whether it held any id.
BOOL CKVServiceInterfaceImpl::CRep::SendSubscriptions(bool* sentIds) {
  std::lock_guard<std::mutex> one(m_subscriptionSend);
  std::vector<BYTE> block;
  {
    std::lock_guard<std::recursive_mutex> lock(m_callbacks);
    block = m_block;
  }
  if (sentIds) *sentIds = block.size() > KV_NOTIFICATION_HEADER;
  if (block.empty()) return TRUE;
  return Request(0, KV_SUBSCRIBE, block.data(), DWORD(block.size()), nullptr, 0, nullptr);
}

void CKVServiceInterfaceImpl::CRep::QueueNotification(const BYTE* record, DWORD size) {
  std::lock_guard<std::recursive_mutex> lock(m_callbacks);
  try {
    m_queue.emplace_back(record, record + size);
  } catch (const std::bad_alloc&) {
    return;
  }
  StartDispatcher();
  m_queued.notify_one();
}

void CKVServiceInterfaceImpl::CRep::StartDispatcher() {
  if (m_dispatcher.joinable() || m_stopping) return;
  try {
    m_dispatcher = std::thread(&CRep::DispatchThread, this);
  } catch (...) {
  }
}

// Calls the callbacks of the record's id (all of them for id 0), each with its own id in the
// record, outside the lock; a context unregistered meanwhile is skipped.
void CKVServiceInterfaceImpl::CRep::Deliver(std::vector<BYTE>& record) {
  const ULONGLONG id = kv::GetU64(record.data() + 8);
  std::vector<std::pair<ULONGLONG, Callback>> calls;
  {
    std::lock_guard<std::recursive_mutex> lock(m_callbacks);
    for (const auto& entry : m_callbackMap)
      if (id == 0 || entry.first == id) calls.push_back(entry);
  }
  for (const auto& [callId, callback] : calls) {
    {
      std::lock_guard<std::recursive_mutex> lock(m_callbacks);
      if (!m_contexts.count(callback.context)) continue;
    }
    kv::PutU64(record.data() + 8, callId);
    callback.function(callId, callback.context, kv::GetU32(record.data() + 4), DWORD(record.size()), record.data());
  }
}

void CKVServiceInterfaceImpl::CRep::DispatchThread() {
  auto retry = std::chrono::milliseconds(20);
  std::unique_lock<std::recursive_mutex> lock(m_callbacks);
  while (!m_stopping) {
    if (!m_queue.empty()) {
      std::vector<BYTE> record = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      Deliver(record);
      lock.lock();
      continue;
    }
    if (m_resubscribe) {
      m_resubscribe = false;
      lock.unlock();
      bool hadIds = false;
      const BOOL sent = SendSubscriptions(&hadIds);
      // Only a missing or broken connection is worth another try; a refusal stays one.
      const DWORD error = sent ? 0 : GetLastError();
      if (sent && hadIds) {
        retry = std::chrono::milliseconds(20);
        std::vector<BYTE> resynchronise(KV_NOTIFICATION_HEADER, 0);
        kv::PutU32(resynchronise.data(), KV_NOTIFICATION_HEADER);
        kv::PutU32(resynchronise.data() + 4, KV_NOTIFY_RESYNCHRONISE);
        Deliver(resynchronise);
      }
      lock.lock();
      if (!sent && !m_stopping && (error == ERROR_NOT_READY || error == ERROR_BROKEN_PIPE)) {
        // No archive service yet (restarting): try again a little later, less often each time.
        m_resubscribe = true;
        m_queued.wait_for(lock, retry, [&] { return m_stopping || !m_queue.empty(); });
        retry = std::min(retry * 2, std::chrono::milliseconds(1000));
      }
      continue;
    }
    m_queued.wait(lock, [&] { return m_stopping || m_resubscribe || !m_queue.empty(); });
  }
  m_queue.clear();
}

CKVServiceInterfaceImpl::CRep::~CRep() {
  m_stopping = true;
  // The archive service stops addressing this client: an empty list over the connection still
  // open, if ids were subscribed. It goes out directly, not after a list that the dispatcher may
  // be waiting to have answered; the connection ends right after it anyway.
  std::vector<BYTE> last;
  {
    std::lock_guard<std::recursive_mutex> lock(m_callbacks);
    m_callbackMap.clear();
    m_contexts.clear();
    if (m_block.size() > KV_NOTIFICATION_HEADER) {
      m_block.assign(KV_NOTIFICATION_HEADER, 0);
      last = m_block;
    }
    m_queued.notify_all();
  }
  bool connected;
  {
    std::lock_guard<std::mutex> lock(m_connection);
    connected = m_socket != nullptr;
  }
  if (connected && !last.empty()) Request(0, KV_SUBSCRIBE, last.data(), DWORD(last.size()), nullptr, 0, nullptr);
  SetEvent(m_stopEvent);
  if (m_reader.joinable()) m_reader.join();
  std::thread dispatcher;
  {
    std::lock_guard<std::recursive_mutex> lock(m_callbacks);
    dispatcher = std::move(m_dispatcher);
    m_queued.notify_all();
  }
  if (dispatcher.joinable()) dispatcher.join();
  CloseHandle(m_stopEvent);
}

// ---------------------------------------------------------------------------------------------
// Handles

CKVServiceInterfaceImpl::CKVServiceInterfaceImpl(CRep* rep) : m_rep(rep) {}
CKVServiceInterfaceImpl::~CKVServiceInterfaceImpl() { m_rep->Release(); }

CKVServiceInterface::CKVServiceInterface()
    : m_impl(new CKVServiceInterfaceImpl(new CKVServiceInterfaceImpl::CRep)) {}

CKVServiceInterface::CKVServiceInterface(const CKVServiceInterface& other)
    : m_impl(new CKVServiceInterfaceImpl(other.m_impl->m_rep)) {
  m_impl->m_rep->AddRef();
}

CKVServiceInterface& CKVServiceInterface::operator=(const CKVServiceInterface& other) {
  // The other's count goes up first, so assigning a client to itself never frees its connection.
  CKVServiceInterfaceImpl::CRep* rep = other.m_impl->m_rep;
  rep->AddRef();
  m_impl->m_rep->Release();
  m_impl->m_rep = rep;
  return *this;
}

CKVServiceInterface::~CKVServiceInterface() { delete m_impl; }

BOOL CKVServiceInterface::IsConnected() { return m_impl->m_rep->IsConnected(); }
BOOL CKVServiceInterface::ReservedQuery() { return FALSE; }
BOOL CKVServiceInterface::Request(DWORD flags, DWORD code, const void* input, DWORD inputLength, void* output,
                                  DWORD outputLength, DWORD* returned) {
  return m_impl->m_rep->Request(flags, code, input, inputLength, output, outputLength, returned);
}
BOOL CKVServiceInterface::CancelWait(DWORD threadId) { return m_impl->m_rep->CancelWait(threadId); }
BOOL CKVServiceInterface::RegisterCallback(ULONGLONG id, void* context, KVNotificationCallback function) {
  return m_impl->m_rep->RegisterCallback(id, context, function);
}
BOOL CKVServiceInterface::UnregisterCallback(ULONGLONG id, void* context, KVNotificationCallback function) {
  return m_impl->m_rep->UnregisterCallback(id, context, function);
}

}  // namespace svc
