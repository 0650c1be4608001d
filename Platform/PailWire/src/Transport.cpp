// One endpoint's requests over the HTTP layer: S3 addressing, a fresh Signature V4 for every
// attempt, and the service's own retry rules (5xx, SlowDown, error documents in a 200 answer).

#include <algorithm>
#include <ctime>

#include "Internal.h"

namespace pailwire {

namespace {

// Turns an S3 request into an HTTP one, sends it and turns the outcome into a CS3Result. An
// EndpointCore holds the configuration, signer and HTTP client that its requests share. Execute
// settles the payload hash, address and body, then gives the client two callbacks: one signs, the
// other judges an answer and says whether to retry. Both work on Execute's local variables by
// reference, so they are valid only until it returns, and the error the second one leaves there
// becomes the result's code and text.
std::string AmzDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC is required, because the format below ends in a literal Z. The signer takes the first
  // eight characters of the result as the day.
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

// Copies transport settings only; the keys and the session token stay out of the HTTP client's
// configuration.
http::ClientConfig ClientConfigOf(const CAWSEndpointConfig& c) {
  http::ClientConfig h;
  h.useTls = c.useTls;
  h.verifyTls = c.verifyTls;
  h.caFile = c.caFile;
  h.timeoutBaseMs = c.timeoutBaseMs;
  h.timeoutRate = c.timeoutRate;
  h.lowSpeedLimit = c.lowSpeedLimit;
  h.lowSpeedTime = c.lowSpeedTime;
  h.maxAttempts = c.maxAttempts;
  h.retryBaseMs = c.retryBaseMs;
  h.retryCapMs = c.retryCapMs;
  h.retryTotalMs = c.retryTotalMs;
  h.requestLimit = c.requestLimit;
  h.logName = "PailWire";
  h.logEnabled = LogEnabled;
  h.log = LogLine;
  return h;
}

}  // namespace

CS3Result Failure(std::uint16_t status, const std::string& code, const std::string& text) {
  return CS3Result(status, code, text);
}

EndpointCore::EndpointCore(const CAWSEndpointConfig& c)
    : config(c),
      signer(c.accessKeyId, c.secretAccessKey, c.region, "s3"),
      client(std::make_unique<http::Client>(ClientConfigOf(c))) {
  // The secret lives in the signer only.
  std::fill(config.secretAccessKey.begin(), config.secretAccessKey.end(), '\0');
  // The signer took its own copy from the constructor's argument, so emptying this one does not
  // affect signing.
  config.secretAccessKey.clear();
}

void EndpointCore::SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError) {
  client->SetRequestLimit(limit, std::move(onNetworkError));
}

// Text for logs and error messages, not for the wire: the key and query are left unencoded, as in
// "PUT /b/a b?partNumber=2".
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

CS3Result EndpointCore::Execute(HttpRequest& rq, HttpResponse& rs) {
  std::string payloadHash = rq.payloadHash;
  // A non-null body wins over ownedBody even when its size is 0, so a caller can send an
  // explicitly empty body.
  const std::uint64_t size = rq.body ? rq.bodySize : rq.ownedBody.size();
  // A hash given by the caller is used as it is; the choices below apply only without one.
  if (payloadHash.empty()) {
    if (size == 0)
      payloadHash = kEmptyPayloadHash;
    else if (config.useTls && !config.signPayloadOverTls)
      payloadHash = kUnsignedPayload;  // TLS protects the payload; hashing it would cost a pass over it
    else
      payloadHash = HexSha256(rq.body ? rq.body : reinterpret_cast<const std::uint8_t*>(rq.ownedBody.data()),
                              static_cast<std::size_t>(size));
  }

  http::Request h;
  h.method = rq.method;
  // Address. The host goes into the URL, the Host header and the signature in one spelling.
  h.host = CanonicalHost(config.host, config.useTls);
  h.path = "/";
  if (!rq.bucket.empty()) {
    // For bucket "b" and key "a b" this gives host "b.<host>" and path "/a%20b"; the other form
    // keeps the host and gives "/b/a%20b". Slashes in the key stay separators in both.
    if (config.virtualHosted) {
      h.host = rq.bucket + "." + h.host;
      h.path += UriEncode(rq.key, true);
    } else {
      h.path += rq.bucket;
      if (!rq.key.empty()) h.path += "/" + UriEncode(rq.key, true);
    }
  }
  // The URL keeps the caller's order and omits "=" for an empty value. CanonicalQuery sorts and
  // adds it on its own, so the two texts may differ and still agree.
  for (const auto& [k, v] : rq.query) {
    if (!h.query.empty()) h.query += "&";
    h.query += UriEncode(k, false);
    if (!v.empty()) h.query += "=" + UriEncode(v, false);
  }
  h.headers = rq.headers;
  h.body = rq.body;
  h.bodySize = rq.bodySize;
  // Moved to avoid a copy, and handed back to rq once the client is done, whatever the outcome.
  h.ownedBody = std::move(rq.ownedBody);
  h.recvBuffer = rq.recvBuffer;
  h.recvCapacity = rq.recvCapacity;
  h.writeReply = rq.writeReply;
  h.replyStream = rq.replyStream;
  h.gatherReply = rq.gatherReply;
  h.acceptReply = rq.acceptReply;
  h.replyLimit = rq.replyLimit;
  h.rate = rq.rate;
  h.rateUser = rq.rateUser;
  h.progress = rq.progress;
  h.objectData = rq.objectData;
  h.resumable = rq.resumable;
  h.rangeHeader = "range";
  h.rangeOffset = rq.rangeOffset;
  h.rangeLength = rq.rangeLength;
  h.copiedBytes = rq.copiedBytes;
  h.capturePrefix = "x-amz-meta-";
  h.logText = ResourceText(rq);

  // Signed headers: everything sent except what curl itself adds and the signature. A retried
  // request is signed afresh: its date moves on.
  h.signer = [&](const http::Request& r, http::HeaderList& headers) {
    SigV4Request sig;
    sig.method = r.method;
    sig.encodedPath = r.path;
    // The raw pairs, not h.query: CanonicalQuery encodes them itself, and encoded text would be
    // escaped twice.
    sig.query = rq.query;
    // Read once, since the x-amz-date header and the signature must carry the same second.
    const std::string date = AmzDate();
    sig.headers.emplace_back("host", r.host);
    sig.headers.emplace_back("x-amz-date", date);
    sig.headers.emplace_back("x-amz-content-sha256", payloadHash);
    if (!config.sessionToken.empty()) sig.headers.emplace_back("x-amz-security-token", config.sessionToken);
    for (const auto& hd : headers) sig.headers.push_back(hd);
    sig.payloadHash = payloadHash;
    const std::string authorization = signer.Authorization(sig, date);
    // The client sends exactly the set that was signed. The authorization header is added
    // afterwards, as it cannot be part of what it signs.
    headers = std::move(sig.headers);
    headers.emplace_back("authorization", authorization);
  };

  ErrorInfo error;
  bool errorDocument = false;  // a 2xx answer that carries an error
  h.retryPolicy = [&](const http::Request&, const http::Response& r, const http::Attempt& a) {
    // Cleared for each attempt, or the error of a failed try would still be there after a later
    // one succeeded.
    error = ErrorInfo();
    errorDocument = false;
    http::Verdict v;
    if (!a.transportOk) {
      v.retry = a.transportRetryable;
    } else if (r.status >= 300) {
      ParseError(r.body, error);
      // Asks for a retry on 503, or on any status from 300 up whose code is SlowDown; a plain 404
      // is final.
      v.retry = r.status >= 500 || error.code == "SlowDown";
    } else if (rq.errorIn200 && IsErrorDocument(r.body)) {
      errorDocument = true;
      ParseError(r.body, error);
      // The status says 200 here, so only the code in the document can tell a passing fault from a
      // final one.
      v.retry = error.code == "InternalError" || error.code == "SlowDown" || error.code == "ServiceUnavailable";
    }
    v.note = error.code;
    return v;
  };

  http::Attempt last;
  const bool done = client->Execute(h, rs, last);
  rq.ownedBody = std::move(h.ownedBody);
  if (rs.overflow)
    return Failure(uint16_t(rs.status), "Overflow",
                   "the service sent more data than the requested range (" + h.logText + ")");
  // Status 0 marks a request that got no usable HTTP answer, which callers can tell from a refusal
  // by the service.
  if (!done)
    return CS3Result(0, "NetworkError", "transport failure: " + last.transportError + " (" + h.logText + ")",
                     last.transportReason);
  if (rs.status >= 200 && rs.status < 300 && !errorDocument) return CS3Result::Success();
  // An answer may have no error document, as with HEAD, which has no body; the code is then taken
  // from the status.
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
  text += " (HTTP " + std::to_string(rs.status) + ", " + h.logText + ")";
  return Failure(static_cast<std::uint16_t>(rs.status), error.code, text);
}

}  // namespace pailwire
