// One client's transport: a pool of reusable curl handles (each keeps its connection), a shared
// DNS and TLS-session cache, the request limit, the signer per attempt and the retry loop.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Http/Http.h"
#include "Http/NoAnswer.h"

namespace http {

namespace {

std::once_flag g_curlInit;

thread_local AnswerBound* t_answerBound = nullptr;

long RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return long(std::max<std::int64_t>(left.count(), 0));
}

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string TrimText(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t' || v[b] == '\r' || v[b] == '\n')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r' || v[e - 1] == '\n')) --e;
  return std::string(v.substr(b, e - b));
}

// The sockets a pooled handle's connections hold, kept by the handle's own open and close
// callbacks: libcurl names a transfer's socket only once the transfer is over.
struct HandleSockets {
  std::vector<curl_socket_t> open;

  static curl_socket_t Open(void* p, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s != CURL_SOCKET_BAD) static_cast<HandleSockets*>(p)->open.push_back(s);
    return s;
  }
  static int Close(void* p, curl_socket_t s) {
    auto& open = static_cast<HandleSockets*>(p)->open;
    open.erase(std::remove(open.begin(), open.end(), s), open.end());
    return ::close(s);
  }
};

struct Transfer {
  Request* request = nullptr;
  Response* response = nullptr;
  const HeaderHook* headerHook = nullptr;
  CURL* curl = nullptr;
  const std::uint8_t* body = nullptr;
  std::uint64_t bodySize = 0;
  std::uint64_t sent = 0;
  bool streamedReply = false;  // bytes went to the caller's reply stream
  long status = 0;
  // A resumed read: the first byte its answer must start at (checked once, at its first byte).
  bool checkStart = false;
  std::uint64_t expectedStart = 0;
  bool accepted = false;  // the request's acceptReply has passed this answer
  // The deadline: timeoutBaseMs plus the payload's time at timeoutRate (0: none).
  std::chrono::steady_clock::time_point started;
  std::uint64_t payload = 0;
  std::uint32_t baseMs = 0;
  std::uint32_t rate = 0;
  std::uint64_t allowedMs = 0;
  bool missedDeadline = false;
  const AnswerBound* answerBound = nullptr;  // whose stop ends the transfer
  bool stopped = false;
  // Bytes of a streamed reply gathered for writeReply (Request::gatherReply) and not handed on
  // yet; rs.received counts only what was handed on. Its memory is the thread's (below), taken
  // for the transfer and given back at its end.
  std::string held;
  // The answer's body bytes so far and its declared length (-1: unknown, -2: not asked yet), and
  // the socket's wake-up mark as this transfer last set it (1 is the socket's own).
  std::uint64_t bodyBytes = 0;
  curl_off_t declared = -2;
  int wakeMark = 1;
  const HandleSockets* sockets = nullptr;
  ~Transfer();
};

// A thread's memory for gathered replies, kept from one request to the next: fresh memory for
// every range would cost its page faults each time. A moved string keeps its memory, and a
// request made while a transfer holds it (from within a stream) simply finds none.
thread_local std::string t_heldMemory;

Transfer::~Transfer() {
  held.clear();
  if (held.capacity() > t_heldMemory.capacity()) t_heldMemory = std::move(held);
}

// Hands the held bytes to writeReply; false when it refused them.
bool HandOnHeld(Transfer& t) {
  std::string& held = t.held;
  if (held.empty() || t.response->streamRefused) return !t.response->streamRefused;
  Request& rq = *t.request;
  const std::size_t taken = rq.writeReply(held.data(), 1, held.size(), rq.replyStream);
  if (taken != held.size()) {
    t.response->streamRefused = true;
    return false;
  }
  t.response->received += taken;
  held.clear();
  return true;
}

std::uint64_t AllowedMs(const Transfer& t, std::uint64_t replyLength) {
  const std::uint64_t bytes = std::max(t.payload, replyLength);
  return t.baseMs + (t.rate ? bytes * 1000 / t.rate : 0);
}

int OnProgress(void* p, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->answerBound && t->answerBound->Stopped()) {
    t->stopped = true;
    return 1;
  }
  if (t->baseMs == 0) return 0;
  // The reply's length is known once its headers are in; the deadline then allows for it too.
  t->allowedMs = AllowedMs(*t, downloadTotal > 0 ? std::uint64_t(downloadTotal) : 0);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->started).count();
  if (std::uint64_t(elapsed) <= t->allowedMs) return 0;
  t->missedDeadline = true;
  return 1;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue, say) starts the headers afresh.
    t->response->headers.clear();
    t->response->captured.clear();
    // "HTTP/1.1 503 Service Unavailable": the words after the code.
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->response->reason = reason == std::string_view::npos ? std::string() : TrimText(line.substr(reason + 1));
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = LowerAscii(std::string(line.substr(0, colon)));
  std::string value = TrimText(line.substr(colon + 1));
  if (*t->headerHook) (*t->headerHook)(name, value);
  const std::string& prefix = t->request->capturePrefix;
  if (!prefix.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
    t->response->captured.emplace_back(
        t->request->captureKeepsCase ? std::string(line.substr(prefix.size(), colon - prefix.size()))
                                     : name.substr(prefix.size()),
        value);
  t->response->headers[name] = std::move(value);
  return len;
}

// "bytes 100-199/1000": does the answer's range begin at `first`?
bool RangeStartsAt(const std::string& contentRange, std::uint64_t first) {
  if (contentRange.rfind("bytes ", 0) != 0) return false;
  char* end = nullptr;
  const unsigned long long start = std::strtoull(contentRange.c_str() + 6, &end, 10);
  return end && *end == '-' && start == first;
}

// Only where the handle holds one connection, which is then the transfer's.
void SetWakeMark(Transfer& t, int mark) {
  if (mark == t.wakeMark || !t.sockets || t.sockets->open.size() != 1) return;
  if (setsockopt(t.sockets->open.front(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) t.wakeMark = mark;
}

// A long body wakes the transfer's thread once a good piece of it is in, not for every segment the
// server sends: each wake-up costs a poll, a receive and a thread switch, and a server that writes
// 16 KiB at a time would cost one per 16 KiB. The mark never asks for more than the body still
// owes less a TLS record's worth, which the TLS library may hold already read from the socket, so
// the last bytes always wake it; it is back at 1 for the rest and for the connection's next
// request. Only for HTTP/1 bodies of a declared length as sent (a compressed body's bytes on the
// wire are fewer than its length).
constexpr std::uint64_t kWakeMark = 256 * 1024;
constexpr std::uint64_t kWakeSlack = 32 * 1024;

void PaceBody(Transfer& t, std::size_t len) {
  t.bodyBytes += len;
  if (t.declared == -2) {
    long version = 0;
    curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
    const std::string encoding = t.response->Header("content-encoding");
    t.declared = -1;
    if ((version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) &&
        (encoding.empty() || encoding == "identity"))
      curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.declared);
  }
  if (t.declared < 0) return;
  const std::uint64_t owed = std::uint64_t(t.declared) > t.bodyBytes ? std::uint64_t(t.declared) - t.bodyBytes : 0;
  const std::uint64_t mark = owed > kWakeSlack ? std::min(owed - kWakeSlack, kWakeMark) : 1;
  SetWakeMark(t, int(mark));
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 200 && t->status < 300) PaceBody(*t, len);
  Request& rq = *t->request;
  Response& rs = *t->response;
  if (t->checkStart && t->status >= 200 && t->status < 300) {
    // The rest of a broken answer must follow its bytes exactly; a store that ignored the range
    // would have this answer splice the object's start into the middle of the caller's data.
    t->checkStart = false;
    if (t->status != 206 || !RangeStartsAt(rs.Header("content-range"), t->expectedStart)) {
      rs.unresumed = true;
      return 0;
    }
  }
  if (rq.acceptReply && !t->accepted && t->status >= 200 && t->status < 300) {
    t->accepted = true;
    if (!rq.acceptReply(rs)) {
      rs.refused = true;
      return 0;
    }
  }
  if (rq.writeReply && t->status >= 200 && t->status < 300) {
    t->streamedReply = true;
    const std::size_t gather = rq.gatherReply;
    std::string& held = t->held;
    if (held.size() + len > gather && !HandOnHeld(*t)) return 0;
    if (held.empty() && len >= gather) {
      if (rq.writeReply(data, 1, len, rq.replyStream) != len) {
        rs.streamRefused = true;
        return 0;
      }
      rs.received += len;
    } else {
      if (held.empty()) {
        // Room for the whole answer when it is short, so that a small one costs no more memory.
        curl_off_t declared = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        held.reserve(declared > 0 ? std::min<std::size_t>(gather, std::size_t(declared)) : gather);
      }
      held.append(data, len);
    }
    if (rq.rate) rq.rate(rq.rateUser, len, 0);
    return len;
  }
  if (rq.recvBuffer && t->status >= 200 && t->status < 300) {
    // The caller's buffer is exactly the range asked for: more bytes than that is a failure, never
    // a write past its end.
    if (rs.received + len > rq.recvCapacity) {
      rs.overflow = true;
      return 0;
    }
    std::memcpy(rq.recvBuffer + rs.received, data, len);
    rs.received += len;
    if (rq.rate) rq.rate(rq.rateUser, len, 0);
    return len;
  }
  if (rq.replyLimit && t->status >= 200 && t->status < 300) {
    // The declared length is judged before the first byte is kept: a reply that will not fit
    // costs neither the memory nor the time of reading it.
    if (rs.received == 0) {
      const std::string declared = rs.Header("content-length");
      char* end = nullptr;
      const unsigned long long n = declared.empty() ? 0 : std::strtoull(declared.c_str(), &end, 10);
      if (!declared.empty() && end && *end == '\0') {
        if (n > rq.replyLimit) {
          rs.overflow = true;
          return 0;
        }
        rs.body.reserve(static_cast<std::size_t>(n));
      }
    }
    if (rs.received + len > rq.replyLimit) {
      rs.overflow = true;
      return 0;
    }
    rs.body.append(data, len);
    rs.received += len;
    return len;
  }
  // Error documents are small; anything bigger than this is not one and is cut off.
  if (!(rq.recvBuffer || rq.replyLimit) || rs.body.size() < (1u << 20)) rs.body.append(data, len);
  rs.received += len;
  return len;
}

std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::uint64_t left = t->bodySize - t->sent;
  std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
  if (len == 0) return 0;
  const Request& rq = *t->request;
  if (rq.readBody) {
    // Never asked for more than the declared size, so a stream that holds more cannot make the
    // request longer than its Content-Length.
    len = rq.readBody(data, 1, len, rq.bodyStream);
    if (len == CURL_READFUNC_ABORT || len == CURL_READFUNC_PAUSE) return len;
    if (len > left) return CURL_READFUNC_ABORT;
  } else {
    std::memcpy(data, t->body + t->sent, len);
  }
  t->sent += len;
  if (t->request->rate) t->request->rate(t->request->rateUser, 0, len);
  if (t->request->progress) t->request->progress(len);
  return len;
}

int OnSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 || std::uint64_t(offset) > t->bodySize) return CURL_SEEKFUNC_CANTSEEK;
  const Request& rq = *t->request;
  if (rq.readBody) {
    if (!rq.seekBody) return CURL_SEEKFUNC_CANTSEEK;
    const int r = rq.seekBody(rq.bodyStream, std::int64_t(offset), SEEK_SET);
    if (r != CURL_SEEKFUNC_OK) return r;
  }
  t->sent = std::uint64_t(offset);
  return CURL_SEEKFUNC_OK;
}

// curl's failures as a person would say them. Why a connection could not be made is the
// system's error of the last connect (curl's own text does not always say).
std::string TransportReason(CURLcode c, long osError) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_COULDNT_CONNECT:
      switch (osError) {
        case ECONNREFUSED: return "connection refused";
        case ETIMEDOUT: return "timed out";
        case EHOSTUNREACH:
        case ENETUNREACH: return "host unreachable";
        default: return "could not connect";
      }
    case CURLE_COULDNT_RESOLVE_HOST: return "host not found";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy not found";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "connection reset";
    case CURLE_GOT_NOTHING: return "connection closed without an answer";
    case CURLE_PARTIAL_FILE: return "answer cut short";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "secure connection failed";
    default: return curl_easy_strerror(c);
  }
}

bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// An answer this side could not take or would not take: longer than the caller's buffer, a read
// the store would not take up from its next byte, a reply refused by its headers, a body the
// caller's stream refused. The fault lies with the answer or with the caller, not with the
// network: such an attempt is not tried again and is not reported as lost contact.
bool RefusedHere(const Response& rs) { return rs.overflow || rs.unresumed || rs.refused || rs.streamRefused; }

}  // namespace

struct Client::Impl {
  std::mutex poolLock;
  std::vector<CURL*> idle;
  std::unordered_map<CURL*, std::unique_ptr<HandleSockets>> handleSockets;  // every handle made
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  std::mutex limitLock;
  std::condition_variable limitCv;
  std::uint32_t limit = 0;
  std::uint32_t inFlight = 0;
  std::function<void()> onNetworkError;

  static void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareLocks[data].lock();
  }
  static void ShareUnlock(CURL*, curl_lock_data data, void* p) { static_cast<Impl*>(p)->shareLocks[data].unlock(); }

  CURL* Acquire() {
    std::lock_guard<std::mutex> g(poolLock);
    CURL* c = nullptr;
    if (!idle.empty()) {
      c = idle.back();
      idle.pop_back();
      // Reset keeps the connection and caches of the handle, which is the point of the pool.
      curl_easy_reset(c);
    } else if ((c = curl_easy_init()) != nullptr) {
      handleSockets[c] = std::make_unique<HandleSockets>();
    }
    if (c) {
      // A connection keeps the close callback it was opened with, so the record outlives it; the
      // handle carries it to its transfers.
      HandleSockets* sockets = handleSockets[c].get();
      curl_easy_setopt(c, CURLOPT_PRIVATE, sockets);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, HandleSockets::Open);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, sockets);
      curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, HandleSockets::Close);
      curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, sockets);
    }
    return c;
  }
  void Release(CURL* curl) {
    std::lock_guard<std::mutex> g(poolLock);
    idle.push_back(curl);
  }
  void AcquireSlot() {
    std::unique_lock<std::mutex> g(limitLock);
    limitCv.wait(g, [this] { return limit == 0 || inFlight < limit; });
    ++inFlight;
  }
  void ReleaseSlot() {
    {
      std::lock_guard<std::mutex> g(limitLock);
      --inFlight;
    }
    limitCv.notify_one();
  }
  bool PerformOnce(const ClientConfig& config, CURL* curl, Request& rq, Response& rs, const HeaderList& headers,
                   std::uint64_t resumeAt, CURLcode& code, Attempt& attempt, bool& streamedReply);
};

AnswerError::~AnswerError() = default;

namespace {
std::atomic<bool> g_userStop{false};
std::mutex g_noAnswerLock;
std::shared_ptr<const NoAnswerListener> g_noAnswer;  // under g_noAnswerLock

void TellNoAnswer(const std::string& host, const std::string& reason) {
  std::shared_ptr<const NoAnswerListener> listener;
  {
    std::lock_guard<std::mutex> g(g_noAnswerLock);
    listener = g_noAnswer;
  }
  if (listener) (*listener)(host, reason);
}
}  // namespace

void SetUserStop(bool stopping) { g_userStop.store(stopping); }
bool UserStop() { return g_userStop.load(); }

void SetNoAnswerListener(NoAnswerListener listener) {
  auto held = listener ? std::make_shared<const NoAnswerListener>(std::move(listener)) : nullptr;
  std::lock_guard<std::mutex> g(g_noAnswerLock);
  g_noAnswer = std::move(held);
}

Verdict DefaultRetry(const Request&, const Response& rs, const Attempt& a) {
  Verdict v;
  v.retry = a.transportOk ? rs.status >= 500 : a.transportRetryable;
  return v;
}

std::string RedactedText(const Request& rq, const std::vector<std::string>& secretNames) {
  std::string s = rq.method + " " + rq.path;
  std::string_view q = rq.query;
  bool first = true;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    s += first ? '?' : '&';
    first = false;
    const auto eq = item.find('=');
    const std::string name(item.substr(0, eq));
    s += name;
    if (eq == std::string_view::npos) continue;
    const std::string lower = LowerAscii(name);
    if (std::find(secretNames.begin(), secretNames.end(), lower) != secretNames.end())
      s += "=<redacted>";
    else
      s += "=" + std::string(item.substr(eq + 1));
  }
  return s;
}

Client::Client(ClientConfig config) : m_config(std::move(config)), m_impl(std::make_unique<Impl>()) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_impl->limit = m_config.requestLimit;
  CURLSH* share = curl_share_init();
  if (share) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, Impl::ShareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, Impl::ShareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, m_impl.get());
  }
  m_impl->share = share;
}

Client::~Client() {
  for (CURL* c : m_impl->idle) curl_easy_cleanup(c);
  if (m_impl->share) curl_share_cleanup(m_impl->share);
}

void Client::SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError) {
  {
    std::lock_guard<std::mutex> g(m_impl->limitLock);
    m_impl->limit = limit;
    m_impl->onNetworkError = std::move(onNetworkError);
  }
  m_impl->limitCv.notify_all();
}

bool Client::Impl::PerformOnce(const ClientConfig& config, CURL* curl, Request& rq, Response& rs,
                               const HeaderList& headers, std::uint64_t resumeAt, CURLcode& code, Attempt& attempt,
                               bool& streamedReply) {
  rs = Response();
  // A resumed read goes on counting (and filling the caller's buffer) where the last attempt left.
  rs.received = resumeAt;
  rs.resumedFrom = resumeAt;
  std::string& curlError = attempt.transportError;
  const bool hasBody = rq.body != nullptr || rq.readBody != nullptr || !rq.ownedBody.empty() || rq.method == "PUT" ||
                       rq.method == "POST";
  Transfer t;
  t.request = &rq;
  t.response = &rs;
  t.headerHook = &config.headerHook;
  t.curl = curl;
  t.body = rq.BodyData();
  t.bodySize = rq.BodySize();
  t.started = std::chrono::steady_clock::now();
  t.payload = std::max({t.bodySize, rq.recvCapacity, rq.copiedBytes});
  t.baseMs = config.timeoutBaseMs;
  t.rate = config.timeoutRate;
  t.allowedMs = AllowedMs(t, 0);
  t.checkStart = resumeAt > 0;
  t.expectedStart = rq.rangeOffset + resumeAt;
  if (rq.gatherReply) t.held = std::move(t_heldMemory);
  void* sockets = nullptr;
  curl_easy_getinfo(curl, CURLINFO_PRIVATE, &sockets);
  t.sockets = static_cast<const HandleSockets*>(sockets);

  std::string url = (config.useTls ? "https://" : "http://") + rq.host + rq.path;
  std::string query = rq.query;
  if (rq.queryPerAttempt) {
    const std::string more = rq.queryPerAttempt();
    if (!more.empty()) query += (query.empty() ? "" : "&") + more;
  }
  if (!query.empty()) url += "?" + query;

  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (hasBody) list = curl_slist_append(list, "Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(config.connectTimeoutMs));
  // A slow or stalled transfer is a transport failure (and retried), not a hang. Requests without
  // object data only have to keep moving: a copy or a completion may think long between the
  // bytes it sends to keep the connection open.
  const bool objectData = rq.body != nullptr || rq.readBody != nullptr || rq.recvBuffer != nullptr ||
                          rq.writeReply != nullptr || rq.objectData;
  if (config.lowSpeedTime) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(objectData && config.lowSpeedLimit ? config.lowSpeedLimit : 1));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(config.lowSpeedTime));
  }
  t.answerBound = AnswerBound::Current();
  if (config.timeoutBaseMs || t.answerBound) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  } else {
    // A handle that served a bounded request before would call back into a transfer gone.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024L * 1024L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, config.verifyTls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, config.verifyTls ? 2L : 0L);
  if (!config.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.caFile.c_str());
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  if (rq.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodySize));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    if (rq.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  } else if (rq.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }

  code = curl_easy_perform(curl);
  SetWakeMark(t, 1);  // a transfer that ended early leaves the kept connection as it found it
  // What arrived is handed on whatever ended the attempt: a resumed read asks only for the rest.
  if (!HandOnHeld(t)) {
    code = CURLE_WRITE_ERROR;
    errorBuffer[0] = '\0';
  }
  attempt.bodySent = t.sent;
  streamedReply = t.streamedReply;
  curl_slist_free_all(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &rs.status);
  if (rs.unresumed) {
    curlError = "the store did not answer the rest of the read from byte " + std::to_string(t.expectedStart);
  } else if (rs.refused) {
    curlError = "the answer was refused before its body";
  } else if (t.stopped) {
    code = CURLE_OPERATION_TIMEDOUT;
    curlError = "stopped";
  } else if (t.missedDeadline) {
    code = CURLE_OPERATION_TIMEDOUT;
    curlError = "the request missed its deadline of " + std::to_string(t.allowedMs) + " ms";
  } else if (code != CURLE_OK) {
    curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  if (code != CURLE_OK) {
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    attempt.transportReason = TransportReason(code, osError);
    // Where it could not connect tells a store that is not running from a mistyped address.
    if (code == CURLE_COULDNT_CONNECT && !rq.host.empty()) attempt.transportReason += " at " + rq.host;
  }
  return code == CURLE_OK;
}

namespace {

// The range and condition of a resumable read's attempt, once `delivered` bytes of it arrived.
void AddRangeHeaders(const Request& rq, std::uint64_t delivered, const std::string& etag, HeaderList& headers) {
  if (delivered == 0 && rq.rangeWhole) return;
  const std::uint64_t first = rq.rangeOffset + delivered;
  std::string range = "bytes=" + std::to_string(first) + "-";
  if (rq.rangeLength) range += std::to_string(rq.rangeOffset + rq.rangeLength - 1);
  headers.emplace_back(rq.rangeHeader, range);
  if (delivered > 0) headers.emplace_back("If-Match", etag);
}

}  // namespace

AnswerBound::AnswerBound(std::chrono::milliseconds bound, const std::atomic<bool>* stop, bool refusalEnds)
    : m_deadline(std::chrono::steady_clock::now() + bound),
      m_bound(bound),
      m_stop(stop),
      m_refusalEnds(refusalEnds),
      m_outer(t_answerBound) {
  t_answerBound = this;
}

AnswerBound::~AnswerBound() { t_answerBound = m_outer; }

AnswerBound* AnswerBound::Current() {
  AnswerBound* b = t_answerBound;
  return b && b->m_bound.count() > 0 && !b->m_answered ? b : nullptr;
}

bool Client::Execute(Request& rq, Response& rs, Attempt& a) {
  const ClientConfig& config = m_config;
  const std::uint32_t attempts = std::max<std::uint32_t>(1, config.maxAttempts);
  const std::string resource = !rq.logText.empty() ? rq.logText : RedactedText(rq, config.secretQueryNames);
  const bool resumable = rq.resumable && (rq.recvBuffer || rq.writeReply);
  CURLcode code = CURLE_OK;
  // A resumable read: how much of the answer reached the caller, and of which version.
  std::uint64_t delivered = 0;
  std::string etag;
  // Time of the attempts and of the waits between them, against retryTotalMs.
  std::uint64_t spentMs = 0;
  for (std::uint32_t attempt = 1;; ++attempt) {
    a = Attempt();
    a.number = attempt;
    const auto started = std::chrono::steady_clock::now();
    AnswerBound* answerBound = AnswerBound::Current();
    const long boundMs = answerBound ? RemainingMs(answerBound->m_deadline) : 0;
    if (answerBound && (boundMs == 0 || answerBound->Stopped())) {
      answerBound->m_missed = true;
      a.transportError = "timed out: no answer within " + std::to_string(answerBound->m_bound.count()) + " ms";
      return false;
    }
    CURL* curl = m_impl->Acquire();
    if (!curl) {
      a.transportError = "no transfer handle could be made";
      return false;
    }
    // 0 on a handle that served a bounded request before: no bound.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, boundMs);
    m_impl->AcquireSlot();
    // Signed once the request may go: a wait for a slot must not age its signature.
    HeaderList headers = rq.headers;
    if (resumable) AddRangeHeaders(rq, delivered, etag, headers);
    if (rq.signer)
      rq.signer(rq, headers);
    else if (config.signer)
      config.signer(rq, headers);
    bool streamedReply = false;
    a.transportOk = m_impl->PerformOnce(config, curl, rq, rs, headers, delivered, code, a, streamedReply);
    bool refused = false;
    if (code == CURLE_COULDNT_CONNECT) {
      // curl says only that it could not connect; whether the peer refused is what a person needs.
      long osError = 0;
      refused = curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError == ECONNREFUSED;
      if (refused) a.transportError = "connection refused (" + a.transportError + ")";
    }
    if (answerBound && a.transportOk) {
      answerBound->m_answered = true;
    } else if (answerBound && code == CURLE_OPERATION_TIMEDOUT &&
               // curl's own clock may end the attempt a little before the bound's.
               (answerBound->Stopped() ||
                std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= answerBound->m_deadline)) {
      answerBound->m_missed = true;
      a.transportError = "timed out: no answer within " + std::to_string(answerBound->m_bound.count()) + " ms";
    }
    m_impl->ReleaseSlot();
    m_impl->Release(curl);
    a.elapsedMs = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    spentMs += a.elapsedMs;
    a.transportRetryable = !a.transportOk && !RefusedHere(rs) && RetryableCurl(code);
    const bool answered = rs.status >= 200 && rs.status < 300 && !rs.unresumed;
    if (resumable && answered) {
      if (delivered == 0) etag = rs.Header("etag");
      delivered = rs.received;
    }

    const Verdict v = rq.retryPolicy     ? rq.retryPolicy(rq, rs, a)
                      : config.retryPolicy ? config.retryPolicy(rq, rs, a)
                                           : DefaultRetry(rq, rs, a);
    if (config.log && (!config.logEnabled || config.logEnabled())) {
      std::string line = config.logName + ": " + resource + " -> ";
      line += a.transportOk ? std::to_string(rs.status) : ("transport failure: " + a.transportError);
      if (!v.note.empty()) line += " " + v.note;
      line += " (" + std::to_string(a.elapsedMs) + " ms, attempt " + std::to_string(attempt) + ")";
      config.log(line);
    }
    if (!a.transportOk && !RefusedHere(rs) && !(answerBound && answerBound->Stopped()))
      TellNoAnswer(rq.host, a.transportReason.empty() ? a.transportError : a.transportReason);
    // An answer longer than the caller's buffer is the service's fault, not the network's. A
    // streamed body goes again only from its start. Bytes of a reply that reached the caller are
    // never sent to it twice: a resumable read asks for the rest of the same version, a reply
    // into the caller's buffer without a version to hold to starts again whole, and any other
    // streamed reply is not asked for again.
    // The innermost bound of the thread, not only one still waiting for a first answer: a refusal
    // under a bound that ends on it is final even after the store answered once.
    const bool refusalEnds = refused && t_answerBound && t_answerBound->m_refusalEnds;
    if (refusalEnds) t_answerBound->m_refused = true;
    bool again = v.retry && !RefusedHere(rs) && attempt < attempts && !(refused && (UserStop() || refusalEnds));
    if (again && delivered > 0 && etag.empty()) {
      again = rq.recvBuffer != nullptr;
      delivered = 0;
    }
    if (again && streamedReply && !resumable) again = false;
    if (again && rq.readBody && a.bodySent > 0)
      again = rq.seekBody && rq.seekBody(rq.bodyStream, 0, SEEK_SET) == CURL_SEEKFUNC_OK;
    std::uint64_t wait = 0;
    if (again) {
      wait = v.waitMs >= 0 ? std::uint64_t(v.waitMs) : BackoffMs(config.retryBaseMs, config.retryCapMs, attempt);
      // A store that says when it will be ready again is not asked sooner.
      const std::int64_t after = a.transportOk ? RetryAfterMs(rs) : -1;
      if (after > 0 && std::uint64_t(after) > wait) wait = std::uint64_t(after);
      if (config.retryTotalMs && spentMs + wait >= config.retryTotalMs) again = false;
      // A store that has not answered yet is not waited for past its bound: the failure in hand is
      // the answer.
      if (answerBound && !answerBound->m_answered &&
          (answerBound->Stopped() ||
           std::chrono::steady_clock::now() + std::chrono::milliseconds(wait) >= answerBound->m_deadline))
        again = false;
    }
    if (again) {
      if (config.sleep) {
        config.sleep(std::chrono::milliseconds(wait));
      } else {
        // In steps, so that a stop is not kept waiting for the back-off. A store that refused
        // the connection is tried once more at once when its user stops the process, and given
        // up on if it refuses again: it has gone. Any other failure keeps its back-off (a store
        // that resets or stalls for a moment, a name or a handshake that failed once): the files
        // in flight end as in any run, within the retries' bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        for (auto now = std::chrono::steady_clock::now();
             now < until && !(answerBound && answerBound->Stopped()) && !(refused && UserStop());
             now = std::chrono::steady_clock::now())
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
      }
      spentMs += wait;
      continue;
    }
    // A transfer its caller stopped (a host ending while a store had not answered yet) was given
    // up, not cut off: the store may be well, and nobody is to be told that contact was lost.
    if (!a.transportOk && !RefusedHere(rs) && !(answerBound && answerBound->Stopped())) {
      std::function<void()> notify;
      {
        std::lock_guard<std::mutex> g(m_impl->limitLock);
        notify = m_impl->onNetworkError;
      }
      if (notify) notify();
    }
    return a.transportOk && !rs.overflow;
  }
}

}  // namespace http
