// One endpoint's transport: a pool of reusable curl handles (each keeps its connection), a shared
// DNS and TLS-session cache, the request limit, signing and the retry loop.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "Internal.h"

namespace pailwire {

namespace {

std::once_flag g_curlInit;

std::string AmzDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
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

struct Transfer {
  HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  const std::uint8_t* body = nullptr;
  std::uint64_t bodySize = 0;
  std::uint64_t sent = 0;
  long status = 0;
  // The deadline: timeoutBaseMs plus the payload's time at timeoutRate (0: none).
  std::chrono::steady_clock::time_point started;
  std::uint64_t payload = 0;
  std::uint32_t baseMs = 0;
  std::uint32_t rate = 0;
  std::uint64_t allowedMs = 0;
  bool missedDeadline = false;
};

std::uint64_t AllowedMs(const Transfer& t, std::uint64_t replyLength) {
  const std::uint64_t bytes = std::max(t.payload, replyLength);
  return t.baseMs + (t.rate ? bytes * 1000 / t.rate : 0);
}

int OnProgress(void* p, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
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
    t->response->metaHeaders.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = LowerAscii(std::string(line.substr(0, colon)));
  std::string value = TrimText(line.substr(colon + 1));
  if (name.rfind("x-amz-meta-", 0) == 0) t->response->metaHeaders.emplace_back(name.substr(11), value);
  t->response->headers[name] = std::move(value);
  return len;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  HttpRequest& rq = *t->request;
  HttpResponse& rs = *t->response;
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
  // Error documents are small; anything bigger than this is not one and is cut off.
  if (!rq.recvBuffer || rs.body.size() < (1u << 20)) rs.body.append(data, len);
  rs.received += len;
  return len;
}

std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::uint64_t left = t->bodySize - t->sent;
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
  if (len == 0) return 0;
  std::memcpy(data, t->body + t->sent, len);
  t->sent += len;
  if (t->request->rate) t->request->rate(t->request->rateUser, 0, len);
  if (t->request->progress) t->request->progress(len);
  return len;
}

int OnSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 || std::uint64_t(offset) > t->bodySize) return CURL_SEEKFUNC_CANTSEEK;
  t->sent = std::uint64_t(offset);
  return CURL_SEEKFUNC_OK;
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

}  // namespace

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<EndpointCore*>(p)->m_shareLocks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* p) { static_cast<EndpointCore*>(p)->m_shareLocks[data].unlock(); }

CS3Result Failure(std::uint16_t status, const std::string& code, const std::string& text) {
  return CS3Result(status, code, text);
}

EndpointCore::EndpointCore(const CAWSEndpointConfig& c)
    : config(c), signer(c.accessKeyId, c.secretAccessKey, c.region, "s3"), m_limit(c.requestLimit) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_share = curl_share_init();
  if (m_share) {
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
  }
  // The secret lives in the signer only.
  std::fill(config.secretAccessKey.begin(), config.secretAccessKey.end(), '\0');
  config.secretAccessKey.clear();
}

EndpointCore::~EndpointCore() {
  for (CURL* c : m_idle) curl_easy_cleanup(c);
  if (m_share) curl_share_cleanup(m_share);
}

CURL* EndpointCore::Acquire() {
  {
    std::lock_guard<std::mutex> g(m_poolLock);
    if (!m_idle.empty()) {
      CURL* c = m_idle.back();
      m_idle.pop_back();
      // Reset keeps the connection and caches of the handle, which is the point of the pool.
      curl_easy_reset(c);
      return c;
    }
  }
  return curl_easy_init();
}

void EndpointCore::Release(CURL* curl) {
  std::lock_guard<std::mutex> g(m_poolLock);
  m_idle.push_back(curl);
}

void EndpointCore::SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError) {
  {
    std::lock_guard<std::mutex> g(m_limitLock);
    m_limit = limit;
    m_onNetworkError = std::move(onNetworkError);
  }
  m_limitCv.notify_all();
}

void EndpointCore::AcquireSlot() {
  std::unique_lock<std::mutex> g(m_limitLock);
  m_limitCv.wait(g, [this] { return m_limit == 0 || m_inFlight < m_limit; });
  ++m_inFlight;
}

void EndpointCore::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> g(m_limitLock);
    --m_inFlight;
  }
  m_limitCv.notify_one();
}

std::string EndpointCore::ResourceText(const HttpRequest& rq) const {
  std::string s = rq.method + " /";
  if (!rq.bucket.empty()) {
    s += rq.bucket;
    if (!rq.key.empty()) s += '/' + rq.key;
  }
  bool first = true;
  for (const auto& [k, v] : rq.query) {
    s += first ? '?' : '&';
    first = false;
    s += k;
    // Signed-URL parameters would be secrets; this library sends none, but never logs them.
    const std::string lk = LowerAscii(k);
    if (lk == "x-amz-signature" || lk == "x-amz-credential" || lk == "x-amz-security-token") {
      s += "=<redacted>";
    } else if (!v.empty()) {
      s += '=' + v;
    }
  }
  return s;
}

bool EndpointCore::PerformOnce(CURL* curl, HttpRequest& rq, HttpResponse& rs, const std::string& payloadHash,
                               CURLcode& code, std::string& curlError) {
  rs = HttpResponse();
  const bool hasBody = rq.body != nullptr || !rq.ownedBody.empty() || rq.method == "PUT" || rq.method == "POST";
  Transfer t;
  t.request = &rq;
  t.response = &rs;
  t.curl = curl;
  t.body = rq.body ? rq.body : reinterpret_cast<const std::uint8_t*>(rq.ownedBody.data());
  t.bodySize = rq.body ? rq.bodySize : rq.ownedBody.size();
  t.started = std::chrono::steady_clock::now();
  t.payload = std::max({t.bodySize, rq.recvCapacity, rq.copiedBytes});
  t.baseMs = config.timeoutBaseMs;
  t.rate = config.timeoutRate;
  t.allowedMs = AllowedMs(t, 0);

  // Address. The host goes into the URL, the Host header and the signature in one spelling.
  std::string host = CanonicalHost(config.host, config.useTls);
  std::string path = "/";
  if (!rq.bucket.empty()) {
    if (config.virtualHosted) {
      host = rq.bucket + "." + host;
      path += UriEncode(rq.key, true);
    } else {
      path += rq.bucket;
      if (!rq.key.empty()) path += "/" + UriEncode(rq.key, true);
    }
  }
  std::string queryText;
  for (const auto& [k, v] : rq.query) {
    queryText += queryText.empty() ? "?" : "&";
    queryText += UriEncode(k, false);
    if (!v.empty()) queryText += "=" + UriEncode(v, false);
  }
  const std::string url = config.Scheme() + "://" + host + path + queryText;

  // Signed headers: everything sent except what curl itself adds and the signature.
  SigV4Request sig;
  sig.method = rq.method;
  sig.encodedPath = path;
  sig.query = rq.query;
  const std::string date = AmzDate();
  sig.headers.emplace_back("host", host);
  sig.headers.emplace_back("x-amz-date", date);
  sig.headers.emplace_back("x-amz-content-sha256", payloadHash);
  if (!config.sessionToken.empty()) sig.headers.emplace_back("x-amz-security-token", config.sessionToken);
  for (const auto& h : rq.headers) sig.headers.push_back(h);
  sig.payloadHash = payloadHash;
  const std::string authorization = signer.Authorization(sig, date);

  curl_slist* list = nullptr;
  for (const auto& [k, v] : sig.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, ("authorization: " + authorization).c_str());
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (hasBody) list = curl_slist_append(list, "Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // A slow or stalled transfer is a transport failure (and retried), not a hang. Requests without
  // object data only have to keep moving: a copy or a completion may think long between the
  // bytes it sends to keep the connection open.
  const bool objectData = rq.body != nullptr || rq.recvBuffer != nullptr || rq.objectData;
  if (config.lowSpeedTime) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(objectData && config.lowSpeedLimit ? config.lowSpeedLimit : 1));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(config.lowSpeedTime));
  }
  if (config.timeoutBaseMs) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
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
  if (m_share) curl_easy_setopt(curl, CURLOPT_SHARE, m_share);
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
  curl_slist_free_all(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &rs.status);
  if (t.missedDeadline) {
    code = CURLE_OPERATION_TIMEDOUT;
    curlError = "the request missed its deadline of " + std::to_string(t.allowedMs) + " ms";
  } else if (code != CURLE_OK) {
    curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  return code == CURLE_OK;
}

CS3Result EndpointCore::Execute(HttpRequest& rq, HttpResponse& rs) {
  const std::uint8_t* body = rq.body ? rq.body : reinterpret_cast<const std::uint8_t*>(rq.ownedBody.data());
  const std::uint64_t size = rq.body ? rq.bodySize : rq.ownedBody.size();
  std::string payloadHash = rq.payloadHash;
  if (payloadHash.empty()) {
    if (size == 0)
      payloadHash = kEmptyPayloadHash;
    else if (config.useTls && !config.signPayloadOverTls)
      payloadHash = kUnsignedPayload;  // TLS protects the payload; hashing it would cost a pass over it
    else
      payloadHash = HexSha256(body, static_cast<std::size_t>(size));
  }

  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint32_t attempts = std::max<std::uint32_t>(1, config.maxAttempts);
  const std::string resource = ResourceText(rq);
  CURLcode code = CURLE_OK;
  std::string curlError;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    CURL* curl = Acquire();
    if (!curl) return Failure(0, "OutOfMemory", "no transfer handle could be made (" + resource + ")");
    AcquireSlot();
    curlError.clear();
    const bool done = PerformOnce(curl, rq, rs, payloadHash, code, curlError);
    ReleaseSlot();
    Release(curl);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    ErrorInfo error;
    bool retry = false;
    bool errorDocument = false;  // a 2xx answer that carries an error
    if (!done && !rs.overflow) {
      retry = RetryableCurl(code);
    } else if (done && rs.status >= 300) {
      ParseError(rs.body, error);
      retry = rs.status >= 500 || error.code == "SlowDown";
    } else if (done && rq.errorIn200 && IsErrorDocument(rs.body)) {
      errorDocument = true;
      ParseError(rs.body, error);
      retry = error.code == "InternalError" || error.code == "SlowDown" || error.code == "ServiceUnavailable";
    }
    if (LogEnabled()) {
      std::string line = "PailWire: " + resource + " -> ";
      line += done ? std::to_string(rs.status) : ("transport failure: " + curlError);
      if (!error.code.empty()) line += " " + error.code;
      line += " (" + std::to_string(ms) + " ms, attempt " + std::to_string(attempt) + ")";
      LogLine(line);
    }
    if (retry && attempt < attempts) {
      // Full jitter: a random wait up to an exponentially growing bound.
      const std::uint64_t bound =
          std::min<std::uint64_t>(config.retryCapMs, std::uint64_t(config.retryBaseMs) << std::min(attempt - 1, 20u));
      const std::uint64_t wait = bound ? rng() % (bound + 1) : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      continue;
    }
    if (rs.overflow)
      return Failure(uint16_t(rs.status), "Overflow",
                     "the service sent more data than the requested range (" + resource + ")");
    if (!done) {
      std::function<void()> notify;
      {
        std::lock_guard<std::mutex> g(m_limitLock);
        notify = m_onNetworkError;
      }
      if (notify) notify();
      return Failure(0, "NetworkError", "transport failure: " + curlError + " (" + resource + ")");
    }
    if (rs.status >= 200 && rs.status < 300 && !errorDocument) return CS3Result::Success();
    if (error.code.empty()) {
      switch (rs.status) {
        case 404: error.code = "NotFound"; break;
        case 403: error.code = "Forbidden"; break;
        case 400: error.code = "BadRequest"; break;
        case 416: error.code = "InvalidRange"; break;
        case 301: error.code = "PermanentRedirect"; break;
        default: error.code = "HttpError"; break;
      }
    }
    std::string text = error.code;
    if (!error.message.empty()) text += ": " + error.message;
    text += " (HTTP " + std::to_string(rs.status) + ", " + resource + ")";
    return Failure(static_cast<std::uint16_t>(rs.status), error.code, text);
  }
}

}  // namespace pailwire
