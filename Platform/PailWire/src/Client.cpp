// The plain client and the executor its completions run on.
//
// A reader of CloudTrail logs keeps hundreds of listings and downloads in flight across several
// clients (one per region). Their completions run on one fixed pool that the caller sizes, so
// that the number of threads is the caller's decision and does not grow with the number of
// clients; each client bounds its own requests in flight on top of that.
#include <condition_variable>
#include <thread>

#include "Internal.h"

using namespace pailwire;

// ---- CS3Executor ----------------------------------------------------------------------------------

struct CS3Executor::Impl {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  bool stopping = false;

  void Run() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      cv.wait(g, [this] { return stopping || !tasks.empty(); });
      if (tasks.empty()) return;  // stopping, and nothing left that could post more
      auto task = std::move(tasks.front());
      tasks.pop_front();
      g.unlock();
      try {
        task();
      } catch (...) {
        // A caller's callback that throws is stopped here rather than ending the process.
      }
      g.lock();
    }
  }
};

CS3Executor::CS3Executor(std::uint32_t threads) : m_impl(std::make_unique<Impl>()) {
  const std::uint32_t n = threads ? threads : 1;
  m_impl->threads.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) m_impl->threads.emplace_back([impl = m_impl.get()] { impl->Run(); });
}

CS3Executor::~CS3Executor() {
  {
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->stopping = true;
  }
  m_impl->cv.notify_all();
  // A worker leaves only once the queue is empty, and a running task's follow-ups are queued
  // before its worker looks again: everything posted is run before the join returns.
  for (auto& t : m_impl->threads) t.join();
}

void CS3Executor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->tasks.push_back(std::move(task));
  }
  m_impl->cv.notify_one();
}

std::uint32_t CS3Executor::Threads() const { return static_cast<std::uint32_t>(m_impl->threads.size()); }

// ---- CS3Client ------------------------------------------------------------------------------------

namespace {

CAWSEndpointConfig WithHost(CAWSEndpointConfig config) {
  if (config.host.empty()) config.host = CS3Client::RegionalHost(config.region);
  return config;
}

CS3Result NoHost(const CAWSEndpointConfig& config) {
  return Failure(0, "InvalidRegion", "no S3 host is known for the region \"" + config.region + "\"");
}

bool SameName(const CString& a, const char16_t* b) { return a.CompareNoCase(b) == 0; }

}  // namespace

CS3Client::CS3Client(const CAWSEndpointConfig& config) : CS3Client(config, nullptr) {}

CS3Client::CS3Client(const CAWSEndpointConfig& config, std::shared_ptr<CS3Executor> executor)
    : m_core(std::make_shared<EndpointCore>(WithHost(config))), m_executor(std::move(executor)) {}

CS3Client::CS3Client(std::shared_ptr<pailwire::EndpointCore> core) : m_core(std::move(core)) {}

CS3Client::~CS3Client() = default;

CAWSEndpointConfig CS3Client::DefaultConfig(const std::string& region) {
  CAWSEndpointConfig c;
  c.region = region;
  c.host.clear();
  c.virtualHosted = true;
  c.useTls = true;
  c.verifyTls = true;
  return c;
}

std::string CS3Client::RegionalHost(const std::string& region) {
  // Region names are words of lower-case letters and digits joined by single "-" ("us-east-1",
  // "ap-southeast-2", "us-gov-west-1"). Anything else is refused rather than put into a host name.
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return std::string();
  for (std::size_t i = 0; i < region.size(); ++i) {
    const char c = region[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && !(c == '-' && region[i - 1] != '-')) return std::string();
  }
  if (region == "us-east-1") return "s3.amazonaws.com";
  return "s3." + region + ".amazonaws.com";
}

bool CS3Client::ApplySetting(CAWSEndpointConfig& config, const CString& name, const CString& text) {
  if (SameName(name, u"Host")) {
    config.host = Utf8(text);
  } else if (SameName(name, u"Addressing")) {
    const std::string a = NormaliseName(Utf8(text));
    if (a != "virtual" && a != "path") return false;
    config.virtualHosted = a == "virtual";
  } else if (SameName(name, u"CA File")) {
    config.caFile = Utf8(text);
  } else {
    return false;
  }
  return true;
}

bool CS3Client::ApplySetting(CAWSEndpointConfig& config, const CString& name, std::uint32_t value) {
  if (SameName(name, u"Use TLS"))
    config.useTls = value != 0;
  else if (SameName(name, u"Verify TLS"))
    config.verifyTls = value != 0;
  else if (SameName(name, u"Max Attempts"))
    config.maxAttempts = value;
  else if (SameName(name, u"Retry First Delay"))
    config.retryBaseMs = value;
  else if (SameName(name, u"Retry Delay Cap"))
    config.retryCapMs = value;
  else if (SameName(name, u"Retry Time Limit"))
    config.retryTotalMs = value;
  else
    return false;
  return true;
}

const CAWSEndpointConfig& CS3Client::Config() const { return m_core->config; }

void CS3Client::Post(std::function<void()> task) {
  if (m_executor)
    m_executor->Post(std::move(task));
  else
    WorkPool::Instance().Post(std::move(task));
}

CS3Result CS3Client::GetBucketLocation(const std::string& bucket, std::string& region) {
  if (m_core->config.host.empty()) return NoHost(m_core->config);
  HttpRequest rq;
  rq.bucket = bucket;
  rq.query = {{"location", ""}};
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
  if (!ParseLocation(rs.body, region)) return Failure(200, "MalformedReply", "the bucket location could not be read");
  return r;
}

CS3Result CS3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                                   const std::string& token, std::uint32_t maxKeys, CS3ListPage& page) {
  if (m_core->config.host.empty()) return NoHost(m_core->config);
  HttpRequest rq;
  rq.bucket = bucket;
  rq.query = {{"list-type", "2"}};
  if (!prefix.empty()) rq.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) rq.query.emplace_back("delimiter", delimiter);
  if (!token.empty()) rq.query.emplace_back("continuation-token", token);
  if (maxKeys) rq.query.emplace_back("max-keys", std::to_string(maxKeys));
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
  page = CS3ListPage();
  if (!ParseListObjectsV2(rs.body, page))
    return Failure(200, "MalformedReply", "the object listing of " + bucket + " could not be read");
  return r;
}

CS3Result CS3Client::GetObject(const std::string& bucket, const std::string& key, std::string& body,
                               std::uint64_t maxBytes) {
  if (m_core->config.host.empty()) return NoHost(m_core->config);
  HttpRequest rq;
  rq.bucket = bucket;
  rq.key = key;
  rq.objectData = true;
  rq.replyLimit = maxBytes;
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) {
    if (maxBytes && rs.overflow)
      return Failure(uint16_t(rs.status), "TooLarge",
                     "the object " + key + " is larger than the " + std::to_string(maxBytes) + " bytes accepted");
    return r;
  }
  const auto shortRead = [&](const std::string& expected) {
    return Failure(uint16_t(rs.status), "ShortRead",
                   "the object " + key + " arrived incomplete: " + std::to_string(rs.body.size()) + " of " + expected +
                       " bytes");
  };
  const std::string length = rs.Header("content-length");
  if (!length.empty()) {
    if (length != std::to_string(rs.body.size())) return shortRead(length);
  } else {
    // Without a declared length, a connection that closes early looks like the end of the body:
    // the object's size decides.
    CS3HeadInfo info;
    CS3Result h = HeadObject(bucket, key, info);
    if (!h)
      return Failure(h.HttpStatus(), h.Code(),
                     "the object " + key + " arrived without its length, which could not be checked: " + h.Message());
    std::string etag = rs.Header("etag");
    if (etag.size() >= 2 && etag.front() == '"') etag = etag.substr(1, etag.size() - 2);
    if (!etag.empty() && !info.etag.empty() && etag != info.etag)
      return Failure(uint16_t(rs.status), "ShortRead", "the object " + key + " changed while it was read");
    if (info.size != rs.body.size()) return shortRead(std::to_string(info.size));
  }
  body = std::move(rs.body);
  return r;
}

CS3Result CS3Client::HeadObject(const std::string& bucket, const std::string& key, CS3HeadInfo& info) {
  if (m_core->config.host.empty()) return NoHost(m_core->config);
  BucketState b;
  b.core = m_core;
  b.name = bucket;
  HttpRequest rq = ObjectRequest("HEAD", b, key);
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
  ObjectState o;
  TakeHead(o, rs);
  info.size = o.size;
  info.lastModified = o.lastModified;
  info.etag = o.etag;
  info.storageClass = o.storageClass;
  info.metadata.clear();
  for (const auto& [norm, entry] : o.metadata) info.metadata[norm] = entry.second;
  return r;
}

// The asynchronous forms run the blocking ones on the executor. A task holds the endpoint core,
// never the client or the executor, so neither has to outlive a task that has already started.
void CS3Client::ListObjectsV2Async(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                                   const std::string& token, std::uint32_t maxKeys,
                                   std::function<void(const CS3Result&, CS3ListPage&)> done) {
  Post([core = m_core, bucket, prefix, delimiter, token, maxKeys, done = std::move(done)] {
    CS3ListPage page;
    CS3Client client(core);
    CS3Result r = client.ListObjectsV2(bucket, prefix, delimiter, token, maxKeys, page);
    done(r, page);
  });
}

void CS3Client::GetObjectAsync(const std::string& bucket, const std::string& key,
                               std::function<void(const CS3Result&, std::string&)> done) {
  GetObjectAsync(bucket, key, 0, std::move(done));
}

void CS3Client::GetObjectAsync(const std::string& bucket, const std::string& key, std::uint64_t maxBytes,
                               std::function<void(const CS3Result&, std::string&)> done) {
  Post([core = m_core, bucket, key, maxBytes, done = std::move(done)] {
    std::string body;
    CS3Client client(core);
    CS3Result r = client.GetObject(bucket, key, body, maxBytes);
    done(r, body);
  });
}

void CS3Client::HeadObjectAsync(const std::string& bucket, const std::string& key,
                                std::function<void(const CS3Result&, CS3HeadInfo&)> done) {
  Post([core = m_core, bucket, key, done = std::move(done)] {
    CS3HeadInfo info;
    CS3Client client(core);
    CS3Result r = client.HeadObject(bucket, key, info);
    done(r, info);
  });
}
