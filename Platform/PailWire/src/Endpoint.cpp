// Endpoints and the plain client.
#include "Internal.h"
#include "Lists.h"

using namespace pailwire;

// ---- CS3Client ------------------------------------------------------------------------------------

CS3Client::CS3Client(const CAWSEndpointConfig& config) : m_core(std::make_shared<EndpointCore>(config)) {}
CS3Client::~CS3Client() = default;

CS3Result CS3Client::GetBucketLocation(const std::string& bucket, std::string& region) {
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

CS3Result CS3Client::GetObject(const std::string& bucket, const std::string& key, std::string& body) {
  HttpRequest rq;
  rq.bucket = bucket;
  rq.key = key;
  rq.objectData = true;
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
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

void CS3Client::ListObjectsV2Async(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                                   const std::string& token, std::uint32_t maxKeys,
                                   std::function<void(const CS3Result&, CS3ListPage&)> done) {
  auto core = m_core;
  WorkPool::Instance().Post([core, bucket, prefix, delimiter, token, maxKeys, done = std::move(done)] {
    CS3ListPage page;
    CS3Client client(core);
    CS3Result r = client.ListObjectsV2(bucket, prefix, delimiter, token, maxKeys, page);
    done(r, page);
  });
}

void CS3Client::GetObjectAsync(const std::string& bucket, const std::string& key,
                               std::function<void(const CS3Result&, std::string&)> done) {
  auto core = m_core;
  WorkPool::Instance().Post([core, bucket, key, done = std::move(done)] {
    std::string body;
    CS3Client client(core);
    CS3Result r = client.GetObject(bucket, key, body);
    done(r, body);
  });
}

void CS3Client::HeadObjectAsync(const std::string& bucket, const std::string& key,
                                std::function<void(const CS3Result&, CS3HeadInfo&)> done) {
  auto core = m_core;
  WorkPool::Instance().Post([core, bucket, key, done = std::move(done)] {
    CS3HeadInfo info;
    CS3Client client(core);
    CS3Result r = client.HeadObject(bucket, key, info);
    done(r, info);
  });
}

CS3Client::CS3Client(std::shared_ptr<pailwire::EndpointCore> core) : m_core(std::move(core)) {}

// ---- CAWSEndpoint ---------------------------------------------------------------------------------

CAWSEndpoint::CAWSEndpoint(const CAWSEndpointConfig& config) : m_core(std::make_shared<EndpointCore>(config)) {}
CAWSEndpoint::~CAWSEndpoint() = default;

const CAWSEndpointConfig& CAWSEndpoint::Config() const { return m_core->config; }

void CAWSEndpoint::SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError) {
  m_core->SetRequestLimit(limit, std::move(onNetworkError));
}

void CAWSEndpoint::NewBucket(refcnt_ptr<CBucket>& bucket) {
  CBucket* b = new (std::nothrow) CBucket(m_core);
  bucket = b ? refcnt_ptr<CBucket>(b) : refcnt_ptr<CBucket>();
}

CS3Result CAWSEndpoint::ListBucketNames(std::vector<std::pair<std::string, std::uint64_t>>& buckets) {
  HttpRequest rq;
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
  buckets.clear();
  if (!ParseListBuckets(rs.body, buckets)) return Failure(200, "MalformedReply", "the bucket list could not be read");
  return r;
}

void CAWSEndpoint::ListBuckets(refcnt_ptr<CCloudList<CBucket>>& list) {
  list = refcnt_ptr<CCloudList<CBucket>>();
  std::vector<std::pair<std::string, std::uint64_t>> names;
  if (!ListBucketNames(names)) return;
  std::vector<refcnt_ptr<CBucket>> buckets;
  for (const auto& [name, created] : names) {
    refcnt_ptr<CBucket> b(new CBucket(m_core));
    b->Bind(Wide(name), Wide(m_core->config.nameSuffix));
    b->SetCreationTime(created);
    buckets.push_back(std::move(b));
  }
  list = refcnt_ptr<CCloudList<CBucket>>(new VectorList<CBucket>(std::move(buckets)));
}

void CAWSEndpoint::GetTypeName(CString& name) { name = Wide(m_core->config.typeName); }
void CAWSEndpoint::GetSerial(CString& serial) { serial = Wide(m_core->config.serial); }
void CAWSEndpoint::GetBucketName(CString& name) { name = Wide(m_core->config.bucketName); }

void CAWSEndpoint::GetNameSuffix(CString& suffix) {
  // Without a configured suffix the region tells endpoints of one account apart.
  suffix = Wide(m_core->config.nameSuffix.empty() ? m_core->config.region : m_core->config.nameSuffix);
}

void CAWSEndpoint::GetMetadataBucketName(CString& name, const CString& systemId) {
  CString suffix;
  GetNameSuffix(suffix);
  std::string id = NormaliseName(Utf8(systemId));
  std::string s = "korvane-meta-" + id + "-" + NormaliseName(Utf8(suffix));
  name = Wide(s);
}

void CAWSEndpoint::GetTraceName(std::string& name) {
  name = "PailWire " + (m_core->config.serial.empty() ? m_core->config.host : m_core->config.serial);
}

CAWSEndpoint::CUploadPart::~CUploadPart() = default;
