// The client against a small HTTP/1.1 server on a loopback socket that answers from a script and
// records what it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Http/Http.h"

namespace {

struct Received {
  std::string head;  // request line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class ScriptServer {
 public:
  // Each answer is sent whole, as given, to one request; later requests get the last one.
  explicit ScriptServer(std::vector<std::string> answers) : m_answers(std::move(answers)) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_listen, 8);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptServer() {
    shutdown(m_listen, SHUT_RDWR);
    close(m_listen);
    m_thread.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
  }
  // Answers go out in writes of `bytes` with `pause` between them, as a busy server sends them.
  void Pace(std::size_t bytes, std::chrono::milliseconds pause) {
    m_pauseMs = int(pause.count());
    m_paceBytes = bytes;
  }
  int Connections() const { return m_connections; }
  // Until `until`, every connection is reset as soon as it is taken, as a store that restarts
  // behind its address does.
  void DropUntil(std::chrono::steady_clock::time_point until) {
    std::lock_guard<std::mutex> g(m_lock);
    m_dropUntil = until;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept(m_listen, nullptr, nullptr);
      if (c < 0) return;
      ++m_connections;
      bool drop;
      {
        std::lock_guard<std::mutex> g(m_lock);
        drop = std::chrono::steady_clock::now() < m_dropUntil;
      }
      if (drop) {
        const linger reset{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c);
        continue;
      }
      std::string buffer;
      char chunk[65536];
      for (bool open = true; open;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = read(c, chunk, sizeof chunk);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(chunk, std::size_t(n));
        }
        if (!open) break;
        Received r;
        r.head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        const std::size_t length = std::stoull("0" + r.Header("Content-Length"));
        while (buffer.size() < length) {
          const ssize_t n = read(c, chunk, sizeof chunk);
          if (n <= 0) break;
          buffer.append(chunk, std::size_t(n));
        }
        r.body = buffer.substr(0, length);
        buffer.erase(0, std::min(length, buffer.size()));
        std::string answer;
        {
          std::lock_guard<std::mutex> g(m_lock);
          answer = m_answers[std::min(m_received.size(), m_answers.size() - 1)];
          m_received.push_back(std::move(r));
        }
        if (!Send(c, answer)) break;
        // An answer that says so ends its connection (one cut short of its promised length, say).
        if (answer.find("\r\nConnection: close\r\n") != std::string::npos) break;
      }
      close(c);
    }
  }

  bool Send(int c, const std::string& answer) {
    const std::size_t piece = m_paceBytes ? m_paceBytes.load() : answer.size();
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      if (at) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs.load()));
      if (write(c, answer.data() + at, std::min(piece, answer.size() - at)) < 0) return false;
    }
    return true;
  }

  std::vector<std::string> m_answers;
  std::atomic<std::size_t> m_paceBytes{0};
  std::atomic<int> m_pauseMs{0};
  std::atomic<int> m_connections{0};
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<Received> m_received;
  std::chrono::steady_clock::time_point m_dropUntil;
};

std::string Answer(int status, const std::string& body = "", const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

http::ClientConfig Plain() {
  http::ClientConfig c;
  c.useTls = false;
  c.maxAttempts = 4;
  return c;
}

TEST(HttpClient, EveryAttemptIsSignedAfreshAndThePolicyChoosesTheWaits) {
  ScriptServer server({Answer(503), Answer(503), Answer(200, "done")});
  http::ClientConfig config = Plain();
  std::vector<std::int64_t> waits;
  config.sleep = [&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
  int signatures = 0;
  config.signer = [&](const http::Request&, http::HeaderList& headers) {
    headers.emplace_back("authorization", "attempt " + std::to_string(++signatures));
  };
  config.retryPolicy = [](const http::Request&, const http::Response& r, const http::Attempt& a) {
    http::Verdict v;
    v.retry = a.transportOk && r.status == 503;
    v.waitMs = 3000 * a.number;
    return v;
  };
  http::Client client(config);
  http::Request rq;
  rq.host = server.Host();
  rq.headers.emplace_back("x-own", "kept");
  http::Response rs;
  http::Attempt last;
  ASSERT_TRUE(client.Execute(rq, rs, last));
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "done");
  EXPECT_EQ(last.number, 3u);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{3000, 6000}));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Header("authorization"), "attempt " + std::to_string(i + 1));
    EXPECT_EQ(got[i].Header("x-own"), "kept");
  }
}

TEST(HttpClient, TheDefaultPolicyRetries5xxOnlyAndARequestsOwnPolicyWins) {
  struct Case {
    int status;
    bool ownPolicyStops;
    std::size_t requests;
  } cases[] = {{500, false, 4}, {404, false, 1}, {200, false, 1}, {503, true, 1}};
  for (const auto& c : cases) {
    ScriptServer server({Answer(c.status)});
    http::ClientConfig config = Plain();
    config.sleep = [](std::chrono::milliseconds) {};
    http::Client client(config);
    http::Request rq;
    rq.host = server.Host();
    if (c.ownPolicyStops) rq.retryPolicy = [](const http::Request&, const http::Response&, const http::Attempt&) {
      return http::Verdict{};
    };
    http::Response rs;
    http::Attempt last;
    EXPECT_TRUE(client.Execute(rq, rs, last)) << c.status;
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(server.Requests().size(), c.requests) << c.status;
  }
}

TEST(HttpClient, HeadersReachTheHookAndThoseUnderThePrefixAreCapturedInOrder) {
  ScriptServer server({Answer(200, "", "X-Meta-Zeta: 1\r\nX-Other: 2\r\nx-meta-alpha:  three \r\nX-Meta-: 4\r\n")});
  http::ClientConfig config = Plain();
  std::vector<std::string> seen;
  config.headerHook = [&](std::string_view n, std::string_view v) { seen.push_back(std::string(n) + "=" + std::string(v)); };
  http::Client client(config);
  http::Request rq;
  rq.host = server.Host();
  rq.capturePrefix = "x-meta-";
  http::Response rs;
  http::Attempt last;
  ASSERT_TRUE(client.Execute(rq, rs, last));
  EXPECT_EQ(rs.captured, (http::HeaderList{{"zeta", "1"}, {"alpha", "three"}}));
  EXPECT_EQ(rs.Header("x-other"), "2");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "x-other=2"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "x-meta-alpha=three"), seen.end());
}

TEST(HttpClient, AnAnswerLongerThanTheCallersBufferFailsWithoutWritingPastIt) {
  for (const std::size_t sent : {8u, 9u}) {
    ScriptServer server({Answer(200, std::string(sent, 'a'))});
    http::Client client(Plain());
    std::uint8_t buffer[9];
    std::memset(buffer, 'z', sizeof buffer);
    std::uint64_t counted = 0;
    http::Request rq;
    rq.host = server.Host();
    rq.recvBuffer = buffer;
    rq.recvCapacity = 8;
    rq.rate = [](void* user, std::uint64_t in, std::uint64_t) { *static_cast<std::uint64_t*>(user) += in; };
    rq.rateUser = &counted;
    http::Response rs;
    http::Attempt last;
    const bool ok = client.Execute(rq, rs, last);
    EXPECT_EQ(ok, sent == 8) << sent;
    EXPECT_EQ(rs.overflow, sent > 8);
    EXPECT_EQ(buffer[8], 'z') << "the byte after the buffer";
    if (ok) {
      EXPECT_EQ(counted, 8u);
    }
    // An overlong answer is the peer's fault: sending again would get the same.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpClient, TheBodyGoesFromTheCallersBytesAndProgressCountsEachByteOnce) {
  ScriptServer server({Answer(201)});
  http::Client client(Plain());
  std::vector<std::uint8_t> data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + (i >> 12));
  std::uint64_t progressed = 0;
  http::Request rq;
  rq.method = "PUT";
  rq.host = server.Host();
  rq.path = "/a%20b";
  rq.body = data.data();
  rq.bodySize = data.size();
  rq.progress = [&](std::uint64_t n) { progressed += n; };
  http::Response rs;
  http::Attempt last;
  ASSERT_TRUE(client.Execute(rq, rs, last));
  EXPECT_EQ(rs.status, 201);
  EXPECT_EQ(progressed, data.size());
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.substr(0, 15), "PUT /a%20b HTTP");
  EXPECT_TRUE(got[0].body == std::string(data.begin(), data.end()));
}

TEST(HttpClient, TheLogNeverShowsASecretQueryValue) {
  ScriptServer server({Answer(200)});
  http::ClientConfig config = Plain();
  std::vector<std::string> lines;
  config.logName = "Test";
  config.log = [&](const std::string& line) { lines.push_back(line); };
  http::Client client(config);
  http::Request rq;
  rq.host = server.Host();
  rq.path = "/c/b";
  rq.query = "comp=list&SIG=abc%2Bdef&sv=2021&X-Amz-Credential=key";
  http::Response rs;
  http::Attempt last;
  ASSERT_TRUE(client.Execute(rq, rs, last));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Test: GET /c/b?comp=list&SIG=<redacted>&sv=2021&X-Amz-Credential=<redacted> -> 200", 0),
            0u)
      << lines[0];
  EXPECT_NE(server.Requests().at(0).head.find("?comp=list&SIG=abc%2Bdef&"), std::string::npos) << "sent as given";
}

TEST(HttpClient, ATransportFailureIsRetriedThenReportedOnce) {
  int port;
  {
    ScriptServer closed({Answer(200)});
    port = std::stoi(closed.Host().substr(10));
  }
  http::ClientConfig config = Plain();
  int waits = 0;
  config.sleep = [&](std::chrono::milliseconds) { ++waits; };
  http::Client client(config);
  int reported = 0;
  client.SetRequestLimit(2, [&] { ++reported; });
  http::Request rq;
  rq.host = "127.0.0.1:" + std::to_string(port);
  http::Response rs;
  http::Attempt last;
  EXPECT_FALSE(client.Execute(rq, rs, last));
  EXPECT_TRUE(last.transportRetryable);
  EXPECT_FALSE(last.transportError.empty());
  EXPECT_EQ(last.number, 4u);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(reported, 1);
}

// Once its user asked the process to stop, a store that refuses connections is given up on at
// the first refusal, and a back-off under way after a refusal ends then. Any other store keeps
// its back-off: one that answers, and one that resets connections for a moment (a restart).
TEST(HttpClient, AUserStopEndsRetriesOfARefusedConnectionOnly) {
  int port;
  {
    ScriptServer closed({Answer(200)});
    port = std::stoi(closed.Host().substr(10));
  }
  // The servers outlive the clients, whose connections they serve until they close.
  ScriptServer busy({Answer(503), Answer(200)});
  http::ClientConfig config = Plain();
  int waits = 0;
  config.sleep = [&](std::chrono::milliseconds) { ++waits; };
  http::Client client(config);
  http::Request rq;
  rq.host = "127.0.0.1:" + std::to_string(port);
  http::Response rs;
  http::Attempt last;
  http::SetUserStop(true);
  EXPECT_FALSE(client.Execute(rq, rs, last));
  EXPECT_EQ(last.transportError.rfind("connection refused (", 0), 0u) << last.transportError;
  EXPECT_EQ(last.number, 1u);
  EXPECT_EQ(waits, 0);

  rq.host = busy.Host();
  EXPECT_TRUE(client.Execute(rq, rs, last)) << last.transportError;
  EXPECT_EQ(rs.status, 200);

  // Connections reset for a second, the stop set all along: the back-off carries the request
  // past the restart.
  {
    ScriptServer restarting({Answer(200, "back")});
    restarting.DropUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    http::ClientConfig real = Plain();
    real.maxAttempts = 10;
    http::Client steady(real);
    rq.host = restarting.Host();
    EXPECT_TRUE(steady.Execute(rq, rs, last)) << last.transportError;
    EXPECT_EQ(rs.status, 200);
    EXPECT_GT(last.number, 1u);
  }
  http::SetUserStop(false);

  // A wait of a minute after a refusal, and the stop comes while it runs: the next refusal ends
  // the request.
  http::ClientConfig patient = Plain();
  patient.retryBaseMs = patient.retryCapMs = 60000;
  http::Client waiting(patient);
  rq.host = "127.0.0.1:" + std::to_string(port);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    http::SetUserStop(true);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting.Execute(rq, rs, last));
  // Not a measure of speed: the back-off alone would last a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  stopper.join();
  http::SetUserStop(false);
  EXPECT_EQ(last.number, 2u);
  EXPECT_EQ(last.transportError.rfind("connection refused (", 0), 0u) << last.transportError;
}

// Under an answer bound a store that takes the connection and never answers costs the bound, not
// the client's attempts; a refusal is told as one; a store that answered is no longer bounded.
TEST(HttpClient, AnAnswerBoundEndsTheWaitForAStoreThatNeverAnswers) {
  // Connections complete in the backlog and nobody ever reads them.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
  ASSERT_EQ(listen(silent, 8), 0);
  int closedPort;
  {
    ScriptServer closed({Answer(200)});
    closedPort = std::stoi(closed.Host().substr(10));
  }

  http::ClientConfig config = Plain();
  config.lowSpeedLimit = 1;
  config.lowSpeedTime = 60;
  int waits = 0;
  config.sleep = [&](std::chrono::milliseconds) { ++waits; };
  http::Client client(config);
  http::Response rs;
  http::Attempt last;
  {
    http::AnswerBound bound(std::chrono::milliseconds(300));
    http::Request rq;
    rq.host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Execute(rq, rs, last));
    // Not a measure of speed: without the bound the attempt alone would last a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(bound.Missed());
    EXPECT_EQ(last.transportError, "timed out: no answer within 300 ms");
    EXPECT_EQ(last.number, 1u);
  }
  {
    // A caller going away does not wait for the deadline.
    std::atomic<bool> stop{false};
    http::AnswerBound bound(std::chrono::seconds(60), &stop);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
    });
    http::Request rq;
    rq.host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Execute(rq, rs, last));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    stopper.join();
    EXPECT_TRUE(bound.Missed());
    EXPECT_EQ(last.number, 1u);
  }
  close(silent);
  // A refusal keeps the client's attempts, unless the bound ends on one (a caller that tells it
  // at once).
  for (const bool refusalEnds : {false, true}) {
    SCOPED_TRACE(refusalEnds ? "a refusal ends the request" : "a refusal is tried again");
    http::AnswerBound bound(std::chrono::seconds(60), nullptr, refusalEnds);
    http::Request rq;
    rq.host = "127.0.0.1:" + std::to_string(closedPort);
    EXPECT_FALSE(client.Execute(rq, rs, last));
    EXPECT_EQ(last.transportError.rfind("connection refused (", 0), 0u) << last.transportError;
    EXPECT_FALSE(bound.Missed());
    EXPECT_EQ(bound.Refused(), refusalEnds);
    EXPECT_EQ(last.number, refusalEnds ? 1u : config.maxAttempts);
  }

  // The first answer (a 503) comes within the bound; the retry goes after the bound has passed.
  ScriptServer busy({Answer(503), Answer(200)});
  http::ClientConfig slow = Plain();
  slow.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  http::Client answering(slow);
  http::AnswerBound bound(std::chrono::milliseconds(200));
  http::Request rq;
  rq.host = busy.Host();
  EXPECT_TRUE(answering.Execute(rq, rs, last)) << last.transportError;
  EXPECT_EQ(rs.status, 200);
  EXPECT_FALSE(bound.Missed());
  EXPECT_EQ(http::AnswerBound::Current(), nullptr);
}

}  // namespace

namespace {

// A body stream of libcurl's shape over a string, counting its rewinds.
struct StringStream {
  std::string data;
  std::size_t at = 0;
  int rewinds = 0;
  static std::size_t Read(char* to, std::size_t size, std::size_t count, void* p) {
    auto* s = static_cast<StringStream*>(p);
    const std::size_t n = std::min(size * count, s->data.size() - s->at);
    std::memcpy(to, s->data.data() + s->at, n);
    s->at += n;
    return n;
  }
  static int Seek(void* p, std::int64_t offset, int origin) {
    auto* s = static_cast<StringStream*>(p);
    if (origin != SEEK_SET || offset < 0 || std::size_t(offset) > s->data.size()) return 2;
    s->at = std::size_t(offset);
    ++s->rewinds;
    return 0;
  }
  static std::size_t Write(char* from, std::size_t size, std::size_t count, void* p) {
    auto* s = static_cast<StringStream*>(p);
    std::size_t n = size * count;
    s->pieces.push_back(n);
    if (s->data.size() + n > s->limit) n = s->limit - s->data.size();
    s->data.append(from, n);
    return n;
  }
  std::vector<std::size_t> pieces;  // the size of each hand-on
  std::size_t limit = std::size_t(-1);  // bytes it takes before refusing
};

TEST(HttpClient, AStreamedBodyIsRewoundForARetryAndNotSentAgainWithoutASeek) {
  for (const bool seekable : {true, false}) {
    ScriptServer server({Answer(503), Answer(201)});
    http::ClientConfig config = Plain();
    config.sleep = [](std::chrono::milliseconds) {};
    http::Client client(config);
    StringStream body;
    for (int i = 0; i < 100000; ++i) body.data += char('a' + i % 26);
    std::uint64_t progressed = 0;
    http::Request rq;
    rq.method = "PUT";
    rq.host = server.Host();
    rq.readBody = StringStream::Read;
    rq.seekBody = seekable ? StringStream::Seek : nullptr;
    rq.bodyStream = &body;
    rq.bodySize = body.data.size();
    rq.progress = [&](std::uint64_t n) { progressed += n; };
    http::Response rs;
    http::Attempt last;
    ASSERT_TRUE(client.Execute(rq, rs, last));
    const auto got = server.Requests();
    if (seekable) {
      EXPECT_EQ(rs.status, 201);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_GE(body.rewinds, 1);
      EXPECT_TRUE(got[1].body == body.data) << "the retry sends the whole body from its start";
    } else {
      EXPECT_EQ(rs.status, 503) << "the bytes that left cannot be read again";
      ASSERT_EQ(got.size(), 1u);
    }
    EXPECT_TRUE(got[0].body == body.data);
    EXPECT_EQ(last.bodySent, body.data.size());
  }
}

TEST(HttpClient, ASuccessfulReplyGoesToTheStreamAndAnErrorDocumentToTheResponse) {
  struct Case {
    int status;
    bool streamed;
  } cases[] = {{200, true}, {206, true}, {404, false}};
  for (const auto& c : cases) {
    ScriptServer server({Answer(c.status, "<reply of " + std::to_string(c.status) + ">")});
    http::Client client(Plain());
    StringStream into;
    http::Request rq;
    rq.host = server.Host();
    rq.writeReply = StringStream::Write;
    rq.replyStream = &into;
    http::Response rs;
    http::Attempt last;
    ASSERT_TRUE(client.Execute(rq, rs, last));
    const std::string text = "<reply of " + std::to_string(c.status) + ">";
    EXPECT_EQ(into.data, c.streamed ? text : "") << c.status;
    EXPECT_EQ(rs.body, c.streamed ? "" : text) << c.status;
  }
}

TEST(HttpClient, AStreamedReplyIsNeverWrittenTwice) {
  // The answer promises more bytes than it sends: a transport failure after some of the body
  // reached the caller's stream.
  ScriptServer server({"HTTP/1.1 200 X\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd"});
  http::ClientConfig config = Plain();
  config.sleep = [](std::chrono::milliseconds) {};
  http::Client client(config);
  StringStream into;
  http::Request rq;
  rq.host = server.Host();
  rq.writeReply = StringStream::Write;
  rq.replyStream = &into;
  http::Response rs;
  http::Attempt last;
  EXPECT_FALSE(client.Execute(rq, rs, last));
  EXPECT_EQ(into.data, "abcd");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A successful answer's body into the caller's buffer or through a stream.
void ReplyInto(http::Request& rq, bool intoBuffer, std::string& buffer, StringStream& into) {
  if (intoBuffer) {
    rq.recvBuffer = reinterpret_cast<std::uint8_t*>(buffer.data());
    rq.recvCapacity = buffer.size();
  } else {
    rq.writeReply = StringStream::Write;
    rq.replyStream = &into;
  }
}

// A client that does not wait between attempts and counts in `lost` the times it reports lost
// contact.
std::unique_ptr<http::Client> CountingLostContact(int& lost) {
  http::ClientConfig config = Plain();
  config.sleep = [](std::chrono::milliseconds) {};
  auto client = std::make_unique<http::Client>(config);
  client->SetRequestLimit(0, [&lost] { ++lost; });
  return client;
}

// 1 MiB of text that shows a byte out of place.
std::string LongBody() {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// A long body through a stream that gathers it: every byte once, in order, in pieces of at most
// the size asked for and far fewer than libcurl's own; a stream that refuses a piece fails the
// request at once, which is not sent again, with only what it took written.
TEST(HttpClient, AGatheredReplyReachesTheStreamInPiecesOfTheSizeAskedFor) {
  const std::string body = LongBody();
  constexpr std::size_t gather = 256 * 1024;
  for (const std::size_t limit : {std::size_t(-1), std::size_t(300 * 1024)}) {
    SCOPED_TRACE(limit == std::size_t(-1) ? "taken whole" : "refused after 300 KiB");
    ScriptServer server({Answer(200, body)});
    int lost = 0;
    auto client = CountingLostContact(lost);
    StringStream into;
    into.limit = limit;
    http::Request rq;
    rq.host = server.Host();
    rq.writeReply = StringStream::Write;
    rq.replyStream = &into;
    rq.gatherReply = gather;
    http::Response rs;
    http::Attempt last;
    EXPECT_EQ(client->Execute(rq, rs, last), limit == std::size_t(-1));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(lost, 0);
    ASSERT_FALSE(into.pieces.empty());
    for (const std::size_t piece : into.pieces) EXPECT_LE(piece, gather);
    if (limit == std::size_t(-1)) {
      EXPECT_TRUE(into.data == body);
      EXPECT_EQ(rs.received, body.size());
      EXPECT_LE(into.pieces.size(), 2 * body.size() / gather) << "gathered, not handed on as it came";
    } else {
      EXPECT_TRUE(into.data == body.substr(0, limit));
      EXPECT_EQ(into.pieces.size(), 2u) << "nothing after the refused piece";
    }
  }
}

// A long body arrives whole however thinly the server spreads it, and its connection then serves
// the next request: the client waits for a body in large pieces, but never for a byte the body
// does not owe (a read waiting for more would stall until the low-speed bound failed it).
TEST(HttpClient, ALongBodySentInSmallPiecesArrivesWholeAndItsConnectionServesTheNext) {
  const std::string body = LongBody();
  for (const bool intoBuffer : {true, false}) {
    SCOPED_TRACE(intoBuffer ? "into the caller's buffer" : "through a stream");
    ScriptServer server({Answer(200, body), Answer(200, "next")});
    server.Pace(16 * 1024 + 5, std::chrono::milliseconds(1));
    http::ClientConfig config = Plain();
    config.maxAttempts = 1;
    config.lowSpeedLimit = 1;
    config.lowSpeedTime = 10;
    http::Client client(config);
    std::string buffer(body.size(), '\0');
    StringStream into;
    http::Request rq;
    rq.host = server.Host();
    ReplyInto(rq, intoBuffer, buffer, into);
    http::Response rs;
    http::Attempt last;
    ASSERT_TRUE(client.Execute(rq, rs, last)) << last.transportError;
    EXPECT_TRUE((intoBuffer ? buffer : into.data) == body);
    http::Request next;
    next.host = server.Host();
    http::Response nextAnswer;
    ASSERT_TRUE(client.Execute(next, nextAnswer, last)) << last.transportError;
    EXPECT_EQ(nextAnswer.body, "next");
    EXPECT_EQ(server.Connections(), 1);
  }
}

// The caller judges an answer by its headers before its body: a refused answer hands no byte to
// the stream or the buffer, is not asked for again and is no lost contact; an accepted one goes
// on as usual.
TEST(HttpClient, AnAnswerRefusedByItsHeadersHandsOnNoByteAndIsNotRetried) {
  for (const bool intoBuffer : {false, true}) {
    for (const bool accept : {false, true}) {
      SCOPED_TRACE(std::string(intoBuffer ? "buffer" : "stream") + (accept ? ", accepted" : ", refused"));
      ScriptServer server({Answer(200, "0123456789", "x-amz-meta-version: 2\r\n")});
      int lost = 0;
      auto client = CountingLostContact(lost);
      StringStream into;
      std::string buffer(10, '.');
      http::Request rq;
      rq.host = server.Host();
      rq.capturePrefix = "x-amz-meta-";
      ReplyInto(rq, intoBuffer, buffer, into);
      std::vector<std::string> seen;
      rq.acceptReply = [&](const http::Response& answer) {
        for (const auto& [name, value] : answer.captured) seen.push_back(name + "=" + value);
        return accept;
      };
      http::Response rs;
      http::Attempt last;
      EXPECT_EQ(client->Execute(rq, rs, last), accept);
      EXPECT_EQ(seen, std::vector<std::string>{"version=2"});
      EXPECT_EQ(rs.refused, !accept);
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(intoBuffer ? buffer : into.data, accept ? "0123456789" : (intoBuffer ? ".........." : ""));
      EXPECT_EQ(lost, 0);
    }
  }
}

TEST(HttpClient, TheQueryOfEachAttemptIsAskedForAndNeverLogged) {
  ScriptServer server({Answer(503), Answer(200)});
  http::ClientConfig config = Plain();
  config.sleep = [](std::chrono::milliseconds) {};
  std::vector<std::string> lines;
  config.log = [&](const std::string& line) { lines.push_back(line); };
  http::Client client(config);
  int asked = 0;
  http::Request rq;
  rq.host = server.Host();
  rq.query = "comp=list";
  rq.queryPerAttempt = [&] { return "sig=secret" + std::to_string(++asked); };
  http::Response rs;
  http::Attempt last;
  ASSERT_TRUE(client.Execute(rq, rs, last));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].head.substr(0, 30), "GET /?comp=list&sig=secret1 HT");
  EXPECT_EQ(got[1].head.substr(0, 30), "GET /?comp=list&sig=secret2 HT");
  for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace

namespace {

// A GET of a server's root through a client of the given configuration, whose waits are seen
// through the sleep seam and not slept.
struct Waited {
  std::vector<std::int64_t> ms;
  http::Response rs;
  http::Attempt last;
  bool Get(const ScriptServer& server, http::ClientConfig config) {
    config.sleep = [this](std::chrono::milliseconds w) { ms.push_back(w.count()); };
    http::Client client(config);
    http::Request rq;
    rq.host = server.Host();
    return client.Execute(rq, rs, last);
  }
};

TEST(HttpBackoff, WaitsDoubleFromTheFirstUpToTheCapWithinTheirJitter) {
  ScriptServer server({Answer(503), Answer(503), Answer(503), Answer(503), Answer(503), Answer(503), Answer(200)});
  http::ClientConfig config = Plain();
  config.maxAttempts = 10;
  config.retryBaseMs = 100;
  config.retryCapMs = 1000;
  Waited w;
  ASSERT_TRUE(w.Get(server, config));
  EXPECT_EQ(w.rs.status, 200);
  EXPECT_EQ(w.last.number, 7u);
  const std::int64_t bounds[] = {100, 200, 400, 800, 1000, 1000};
  ASSERT_EQ(w.ms.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GE(w.ms[i], bounds[i] * 8 / 10) << i;
    EXPECT_LE(w.ms[i], std::min<std::int64_t>(bounds[i] * 12 / 10, 1000)) << i;
  }
}

TEST(HttpBackoff, AnAnswersRetryAfterIsWaitedOut) {
  char date[64];
  const std::time_t in = std::time(nullptr) + 30;
  std::tm tm{};
  gmtime_r(&in, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    std::string header;
    std::int64_t low, high;
  } cases[] = {{"Retry-After: 7\r\n", 7000, 7000},
               {"x-ms-retry-after-ms: 1500\r\n", 1500, 1500},
               {std::string("Retry-After: ") + date + "\r\n", 28000, 30000},
               {"Retry-After: soon\r\n", 80, 120}};  // not a time: the back-off alone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ScriptServer server({Answer(503, "", c.header), Answer(200)});
    Waited w;
    ASSERT_TRUE(w.Get(server, Plain()));
    EXPECT_EQ(w.rs.status, 200);
    ASSERT_EQ(w.ms.size(), 1u);
    EXPECT_GE(w.ms[0], c.low);
    EXPECT_LE(w.ms[0], c.high);
  }
}

// A request that keeps failing ends with its last answer once another wait would take it past its
// time bound, however many attempts remain; so does one whose Retry-After asks for longer.
TEST(HttpBackoff, ARequestGivesUpWithItsLastAnswerAtItsTimeBound) {
  struct Case {
    const char* what;
    std::string answer;
    std::size_t maxWaits;
  } cases[] = {{"back-off", Answer(503, "busy"), 100}, {"Retry-After", Answer(503, "busy", "Retry-After: 120\r\n"), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptServer server({c.answer});
    http::ClientConfig config = Plain();
    config.maxAttempts = 100;
    config.retryBaseMs = 100;
    config.retryCapMs = 20000;
    config.retryTotalMs = 60000;
    Waited w;
    ASSERT_TRUE(w.Get(server, config));
    EXPECT_EQ(w.rs.status, 503);
    EXPECT_EQ(w.rs.body, "busy");
    EXPECT_LE(w.ms.size(), c.maxWaits);
    std::int64_t waited = 0;
    for (const auto ms : w.ms) waited += ms;
    EXPECT_LT(waited, 60000);
    // No wait is longer than the cap, so the one not made began within 20 s of the bound (less
    // the attempts' own time, a few milliseconds on loopback).
    if (c.maxWaits) {
      EXPECT_GE(w.ms.size(), 5u);
      EXPECT_GE(waited, 35000) << "gave up well before the bound";
    }
    EXPECT_EQ(server.Requests().size(), w.ms.size() + 1);
  }
}

std::string Partial(int status, const std::string& range, const std::string& etag, std::size_t declared,
                    const std::string& sent) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + (range.empty() ? "" : "Content-Range: " + range + "\r\n") +
         "ETag: " + etag + "\r\nContent-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + sent;
}

// A read broken off is taken up at its next byte, of the same version only; an answer that does
// not carry on exactly there is refused rather than spliced into the caller's bytes.
TEST(HttpResume, ABrokenReadGoesOnFromItsNextByteOfTheSameVersion) {
  const std::string object = "0123456789abcdefghijklmnopqrstuvwxyz";  // bytes 10..29 are read
  const std::string first = Partial(206, "bytes 10-29/36", "\"v1\"", 20, object.substr(10, 8));
  struct Case {
    const char* what;
    bool whole;  // the first attempt asks for the whole object
    std::vector<std::string> answers;
    bool ok;
    long status;
    std::string delivered;
  } cases[] = {
      {"carried on", false, {first, Partial(206, "bytes 18-29/36", "\"v1\"", 12, object.substr(18, 12))}, true, 206,
       object.substr(10, 20)},
      {"broken twice", false,
       {first, Partial(206, "bytes 18-29/36", "\"v1\"", 12, object.substr(18, 5)),
        Partial(206, "bytes 23-29/36", "\"v1\"", 7, object.substr(23, 7))},
       true, 206, object.substr(10, 20)},
      {"whole object", true,
       {Partial(200, "", "\"v1\"", 36, object.substr(0, 8)), Partial(206, "bytes 8-35/36", "\"v1\"", 28, object.substr(8))},
       true, 206, object},
      {"replaced meanwhile", false, {first, Answer(412, "<Error/>")}, true, 412, object.substr(10, 8)},
      {"range ignored", false, {first, Partial(200, "", "\"v1\"", 36, object)}, false, 200, object.substr(10, 8)},
      {"another start", false, {first, Partial(206, "bytes 10-29/36", "\"v1\"", 20, object.substr(10, 20))}, false,
       206, object.substr(10, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int way : {0, 1, 2}) {
      const bool intoBuffer = way == 1;
      SCOPED_TRACE(way == 0 ? "into a stream" : way == 1 ? "into a buffer" : "into a stream, gathered");
      ScriptServer server(c.answers);
      http::ClientConfig config = Plain();
      config.sleep = [](std::chrono::milliseconds) {};
      http::Client client(config);
      StringStream into;
      std::string buffer(c.whole ? object.size() : 20, '.');
      http::Request rq;
      rq.host = server.Host();
      rq.resumable = true;
      rq.rangeHeader = "x-ms-range";
      rq.rangeWhole = c.whole;
      rq.rangeOffset = c.whole ? 0 : 10;
      rq.rangeLength = c.whole ? 0 : 20;
      ReplyInto(rq, intoBuffer, buffer, into);
      if (way == 2) rq.gatherReply = 6;  // less than the bytes of every attempt
      http::Response rs;
      http::Attempt last;
      EXPECT_EQ(client.Execute(rq, rs, last), c.ok) << last.transportError;
      EXPECT_EQ(rs.status, c.status);
      const std::string got = intoBuffer ? buffer.substr(0, c.delivered.size()) : into.data;
      EXPECT_EQ(got, c.delivered);
      if (intoBuffer) {
        EXPECT_EQ(buffer.substr(c.delivered.size()), std::string(buffer.size() - c.delivered.size(), '.'))
            << "nothing of another answer was written";
      }
      EXPECT_EQ(rs.unresumed, !c.ok);
      const auto requests = server.Requests();
      ASSERT_EQ(requests.size(), c.answers.size());
      EXPECT_EQ(requests[0].Header("x-ms-range"), c.whole ? "" : "bytes=10-29");
      EXPECT_EQ(requests[0].Header("If-Match"), "");
      EXPECT_EQ(requests[1].Header("x-ms-range"), c.whole ? "bytes=8-" : "bytes=18-29");
      EXPECT_EQ(requests[1].Header("If-Match"), "\"v1\"");
      if (requests.size() > 2) {
        EXPECT_EQ(requests[2].Header("x-ms-range"), "bytes=23-29");
      }
    }
  }
}

}  // namespace
