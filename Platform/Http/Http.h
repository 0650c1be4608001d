// One HTTP layer for every REST peer: a pool of reusable curl handles per client (each keeps its
// connection), a DNS and TLS-session cache the client's handles share, a limit on requests in
// flight, request bodies sent from the caller's bytes without a copy, answers received into the
// caller's buffer without running past it, verified TLS, deadlines, a retry loop and a log whose
// lines never carry a secret. What differs between services plugs in: a signer called before
// every attempt (a retried request gets a fresh date and signature), a retry policy, a hook that
// sees every response header, and the capture of headers by prefix (user metadata).
//
// Completions of asynchronous calls run on WorkPool's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define KVHTTP_API __attribute__((visibility("default")))

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Completions run here. Callers' callbacks may block (a listing's last call may wait for copies
// that complete on other workers), so the pool grows whenever no worker is idle instead of
// queueing behind a blocked one; idle workers leave after a while.
class KVHTTP_API WorkPool {
 public:
  static WorkPool& Instance();
  void Post(std::function<void()> task);
  std::size_t Threads();

 private:
  WorkPool() = default;
  void Run();
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_threads = 0;
  std::size_t m_idle = 0;
};

struct Response;
struct Attempt;
struct Verdict;

using RateCallback = void (*)(void* user, std::uint64_t bytesIn, std::uint64_t bytesOut);

struct Request {
  std::string method = "GET";
  std::string host;          // as it goes into the URL and the Host header ("name:port")
  std::string path = "/";    // already percent-encoded
  std::string query;         // already encoded, without "?"
  HeaderList headers;        // sent as given; the signer may add its own per attempt
  const std::uint8_t* body = nullptr;  // the caller's bytes, sent without a copy
  std::uint64_t bodySize = 0;
  std::string ownedBody;     // small bodies the caller builds (XML, JSON, forms)
  std::uint8_t* recvBuffer = nullptr;  // a successful answer's body goes here, bounded
  std::uint64_t recvCapacity = 0;
  // A body read through callbacks of libcurl's shape in place of `body` (its size in bodySize).
  // A retried request is rewound through seekBody; without it, a request whose body has started
  // to leave is not sent again (the bytes that left cannot be read a second time).
  std::size_t (*readBody)(char* to, std::size_t size, std::size_t count, void* stream) = nullptr;
  int (*seekBody)(void* stream, std::int64_t offset, int origin) = nullptr;
  void* bodyStream = nullptr;
  // A successful answer's body goes through this in place of recvBuffer (error documents still go
  // to Response::body). Once bytes went there the request is not sent again, unless it is a
  // resumable read (below).
  std::size_t (*writeReply)(char* from, std::size_t size, std::size_t count, void* stream) = nullptr;
  void* replyStream = nullptr;
  // When not 0, writeReply is handed the body gathered in pieces of up to this many bytes (the
  // last piece of an attempt whatever ended it) rather than in libcurl's pieces of 16 KiB at
  // most: for a stream that pays a system call or its own bookkeeping per piece, such as a file.
  std::size_t gatherReply = 0;
  // A read of object data (into recvBuffer or through writeReply) that a broken answer does not
  // start again. The client sends the range itself, in rangeHeader: from rangeOffset, rangeLength
  // bytes (0: to the end), or no range on the first attempt when rangeWhole. When an attempt fails
  // after part of a successful answer reached the caller, the next one asks for the rest only
  // (the range from the next byte) and only of the version those bytes came from (If-Match with
  // the first answer's ETag): an object replaced in between answers 412, never bytes of two
  // versions. An answer to such a request that does not start at the byte asked for is refused
  // (Response::unresumed). Without an ETag a reply into recvBuffer starts again whole, one through
  // writeReply is not sent again.
  bool resumable = false;
  std::string rangeHeader = "Range";
  std::uint64_t rangeOffset = 0;
  std::uint64_t rangeLength = 0;
  bool rangeWhole = false;
  // Asked once per attempt, before the first byte of a successful answer's body reaches
  // recvBuffer or writeReply, with the answer's status and headers (captured ones included): false
  // refuses the answer, which ends the request at once (Response::refused), never retried.
  std::function<bool(const Response&)> acceptReply;
  // A successful answer's body kept in Response::body is refused (Response::overflow) once it
  // would pass this many bytes, and at once when its Content-Length says it will (0: no bound).
  std::uint64_t replyLimit = 0;
  // Appended to the query of every attempt and never logged: a signature that may be refreshed
  // between attempts.
  std::function<std::string()> queryPerAttempt;
  RateCallback rate = nullptr;
  void* rateUser = nullptr;
  std::function<void(std::uint64_t)> progress;  // bytes of the body sent, per chunk
  bool objectData = false;       // the reply carries object data (the low-speed limit applies)
  std::uint64_t copiedBytes = 0;  // what a server-side copy moves: its deadline grows with it
  std::string capturePrefix;     // lower case; matching response headers go to Response::captured
  bool captureKeepsCase = false; // captured names as the peer spelled them, not lower-cased
  std::string logText;           // the request as the log shows it; empty: built and redacted here
  // Per request, in place of the client's (a signature over request-specific facts, say).
  std::function<void(const Request&, HeaderList&)> signer;
  std::function<Verdict(const Request&, const Response&, const Attempt&)> retryPolicy;

  const std::uint8_t* BodyData() const {
    return body ? body : reinterpret_cast<const std::uint8_t*>(ownedBody.data());
  }
  std::uint64_t BodySize() const { return body || readBody ? bodySize : ownedBody.size(); }
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase (HTTP/2 sends none)
  std::map<std::string, std::string> headers;  // lower-case names
  HeaderList captured;  // headers under the request's capture prefix, prefix removed, in order
  std::string body;
  std::uint64_t received = 0;
  bool overflow = false;  // the answer was longer than the caller's buffer
  // A resumable read: the byte of the range this answer took up from (0: the first attempt's), and
  // whether the store answered that attempt from another byte or with the whole object.
  std::uint64_t resumedFrom = 0;
  bool unresumed = false;
  bool refused = false;  // the request's acceptReply refused the answer before its body
  // writeReply took less than it was handed: the caller's stream ended the request (a file that
  // could not be written, say), not the store or the network.
  bool streamRefused = false;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How one attempt ended, for the retry policy and the caller.
struct Attempt {
  std::uint32_t number = 1;
  bool transportOk = false;  // an HTTP answer arrived whole
  bool transportRetryable = false;  // a failure that a new attempt may not meet (reset, time-out)
  std::string transportError;
  // Why no answer came, in the words a person is told: "timed out", "connection refused", "host
  // not found", "connection reset", ...; empty when an answer came.
  std::string transportReason;
  std::uint64_t elapsedMs = 0;
  std::uint64_t bodySent = 0;  // bytes of the request's body that left in this attempt
};

struct Verdict {
  bool retry = false;
  std::int64_t waitMs = -1;  // -1: the client's back-off (BackoffMs); a Retry-After may lengthen either
  std::string note;          // appended to the attempt's log line (an error code, say)
};

// Sees the request and the headers of this attempt (the request's own first), and adds its own.
using Signer = std::function<void(const Request&, HeaderList& headers)>;
using RetryPolicy = std::function<Verdict(const Request&, const Response&, const Attempt&)>;
// Every response header, lower-case name and trimmed value, as it arrives.
using HeaderHook = std::function<void(std::string_view name, std::string_view value)>;

// What an exception of a store's client knows of the answer it failed on: code that sees only a
// std::exception (a plug-in turning it into a status) can still tell a person the store's terms.
class KVHTTP_API AnswerError {
 public:
  virtual ~AnswerError();
  virtual long AnswerStatus() const = 0;                // 0: no answer came
  virtual const std::string& AnswerCode() const = 0;    // the store's error code, empty without
  virtual const std::string& AnswerReason() const = 0;  // why no answer came (Attempt::transportReason)
};

// Retries transport failures that a new attempt may not meet and 5xx answers.
KVHTTP_API Verdict DefaultRetry(const Request&, const Response&, const Attempt&);

// The wait before a request's `retry`-th retry (1: the first): firstMs doubled for every retry
// before it, at most capMs, times a jitter drawn from 0.8 to 1.2 (and still at most capMs).
KVHTTP_API std::uint64_t BackoffMs(std::uint32_t firstMs, std::uint32_t capMs, std::uint32_t retry);
// How long the answer asks its client to wait before the next attempt, in milliseconds
// ("x-ms-retry-after-ms", "retry-after-ms", or Retry-After in seconds or as a date); -1: it says
// nothing.
KVHTTP_API std::int64_t RetryAfterMs(const Response& response);

struct ClientConfig {
  bool useTls = true;
  bool verifyTls = true;
  std::string caFile;  // trusted in place of the system's store when set
  std::uint32_t connectTimeoutMs = 10000;
  // A request's deadline is timeoutBaseMs plus its payload's time at timeoutRate bytes/s (0: none).
  std::uint32_t timeoutBaseMs = 0;
  std::uint32_t timeoutRate = 0;
  // A transfer slower than lowSpeedLimit bytes/s for lowSpeedTime s fails (0: never). Requests
  // without object data only have to keep moving.
  std::uint32_t lowSpeedLimit = 0;
  std::uint32_t lowSpeedTime = 0;
  // Attempts of one request (first included), the back-off between them (BackoffMs) and the time
  // one request may take with all its attempts and waits (0: no bound). A retry that would end
  // past that bound, or that an answer's Retry-After would push past it, is not made: the request
  // ends with its last answer.
  std::uint32_t maxAttempts = 1;
  std::uint32_t retryBaseMs = 100;
  std::uint32_t retryCapMs = 20000;
  std::uint32_t retryTotalMs = 0;
  std::uint32_t requestLimit = 0;  // requests in flight at once, 0: any number
  Signer signer;
  RetryPolicy retryPolicy;  // empty: DefaultRetry
  HeaderHook headerHook;
  // Waits between attempts; tests replace it to see the waits without waiting.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The log: the name that starts each line, whether anyone listens, and the listener.
  std::string logName = "Http";
  std::function<bool()> logEnabled;
  std::function<void(const std::string&)> log;
  // Query parameters whose values never reach the log (lower case).
  std::vector<std::string> secretQueryNames = {"sig", "x-amz-signature", "x-amz-credential",
                                               "x-amz-security-token"};
};

// Bounds the wait for a store that does not answer. While one is in force on a thread, and until a
// request the thread sends gets an HTTP answer, every request of that thread ends at the bound's
// deadline at the latest, and no attempt or back-off wait starts past it: a stalled store costs
// the caller the bound, not the client's own attempts and deadlines. Once a store has answered it
// is reachable, and a slow answer later is the client's deadlines' business again. Bounds nest on
// a thread; the innermost is in force. A bound of 0 bounds nothing. `stop`, set by another thread,
// ends the wait at once as the deadline would (within about a second): its caller is going away.
// With `refusalEnds`, a request of the thread whose connection the peer refuses is not tried
// again, whatever the bound and whether or not the store answered before: nothing listens there,
// and the bound's user tells that at once rather than wait for a store that may never come.
class KVHTTP_API AnswerBound {
 public:
  explicit AnswerBound(std::chrono::milliseconds bound, const std::atomic<bool>* stop = nullptr,
                       bool refusalEnds = false);
  ~AnswerBound();
  AnswerBound(const AnswerBound&) = delete;
  AnswerBound& operator=(const AnswerBound&) = delete;

  // A request under this bound ended because its deadline came (or its stop).
  bool Missed() const { return m_missed; }
  bool Stopped() const { return m_stop && m_stop->load(); }
  // A request under this bound (with refusalEnds) met a refused connection and was not tried again.
  bool Refused() const { return m_refused; }
  // The bound in force on this thread (null when none is, or when its store answered already).
  static AnswerBound* Current();

 private:
  friend class Client;
  std::chrono::steady_clock::time_point m_deadline;
  std::chrono::milliseconds m_bound;
  const std::atomic<bool>* m_stop;
  bool m_answered = false;
  bool m_missed = false;
  bool m_refusalEnds;
  bool m_refused = false;
  AnswerBound* m_outer;
};

// A stop its user asked for is under way in this process (Ctrl-C or SIGTERM to a run that ends
// with its requests in flight). From then on a request whose connection the store refuses is not
// tried again, and a back-off wait after an attempt without an answer ends early for one more
// attempt: a store that refuses connections is gone (often stopped by the same Ctrl-C), and the
// user waits for the run to end, not for the store to come back. A store that answers is retried
// as before; outside such a stop, retries are as the policy says.
KVHTTP_API void SetUserStop(bool stopping);
KVHTTP_API bool UserStop();

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~"), in upper-case hex;
// '/' stays too when keepSlash (a path).
KVHTTP_API std::string PercentEncode(std::string_view text, bool keepSlash = false);
// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is, and so does '+'.
KVHTTP_API std::string PercentDecode(std::string_view text);

// The request line as the log may show it: the values of secret query parameters replaced.
KVHTTP_API std::string RedactedText(const Request& request, const std::vector<std::string>& secretQueryNames);

class KVHTTP_API Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request until the policy stops retrying. True when an HTTP answer arrived whole
  // (whatever its status); false for a transport failure or an answer longer than the caller's
  // buffer (response.overflow), with what happened in `last`.
  bool Execute(Request& request, Response& response, Attempt& last);
  void SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError);
  const ClientConfig& Config() const { return m_config; }

  struct Impl;

 private:
  ClientConfig m_config;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace http
