// Endpoints.
#include "Internal.h"
#include "Lists.h"

using namespace pailwire;

// ---- CAWSEndpoint ---------------------------------------------------------------------------------

CAWSEndpoint::CAWSEndpoint(const CAWSEndpointConfig& config) : m_core(std::make_shared<EndpointCore>(config)) {}
CAWSEndpoint::~CAWSEndpoint() = default;

const CAWSEndpointConfig& CAWSEndpoint::Config() const { return m_core->config; }

void CAWSEndpoint::SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError) {
  m_core->SetRequestLimit(limit, std::move(onNetworkError));
}

void CAWSEndpoint::NewBucket(refcnt_ptr<CBucket>& bucket) {
  // A failed allocation gives null here instead of throwing, and the caller's reference is then
  // reset to empty, so it has to be tested before use.
  CBucket* b = new (std::nothrow) CBucket(m_core);
  bucket = b ? refcnt_ptr<CBucket>(b) : refcnt_ptr<CBucket>();
}

CS3Result CAWSEndpoint::ListBucketNames(std::vector<std::pair<std::string, std::uint64_t>>& buckets) {
  // Left at its defaults the request is a GET with no bucket and no key, which addresses the
  // service itself.
  HttpRequest rq;
  HttpResponse rs;
  CS3Result r = m_core->Execute(rq, rs);
  if (!r) return r;
  // Cleared only once the request has succeeded: a failed one leaves the caller's entries as they
  // were.
  buckets.clear();
  // This failure carries status 200, so the status alone does not tell success.
  if (!ParseListBuckets(rs.body, buckets)) return Failure(200, "MalformedReply", "the bucket list could not be read");
  return r;
}

// The result is dropped, so a failure shows only as a null list. The int of the other overload
// merely selects it.
void CAWSEndpoint::ListBuckets(refcnt_ptr<CCloudList<CBucket>>& list) { ListBuckets(list, 0).ok(); }

CS3Result CAWSEndpoint::ListBuckets(refcnt_ptr<CCloudList<CBucket>>& list, int) {
  // Reset first, so a failure never leaves an earlier list behind; an account without buckets
  // gives a list with no entries, not null.
  list = refcnt_ptr<CCloudList<CBucket>>();
  std::vector<std::pair<std::string, std::uint64_t>> names;
  CS3Result r = ListBucketNames(names);
  if (!r) return r;
  std::vector<refcnt_ptr<CBucket>> buckets;
  for (const auto& [name, created] : names) {
    refcnt_ptr<CBucket> b(new CBucket(m_core));
    // Takes the configured suffix as it is, even when empty, without the region fallback of
    // GetNameSuffix.
    b->Bind(Wide(name), Wide(m_core->config.nameSuffix));
    b->SetCreationTime(created);
    buckets.push_back(std::move(b));
  }
  list = refcnt_ptr<CCloudList<CBucket>>(new VectorList<CBucket>(std::move(buckets)));
  return r;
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
  // With id "Sys_01", no configured suffix and region "eu-west-1" this gives
  // "korvane-meta-sys-01-eu-west-1".
  std::string s = "korvane-meta-" + id + "-" + NormaliseName(Utf8(suffix));
  name = Wide(s);
}

void CAWSEndpoint::GetTraceName(std::string& name) {
  // The host stands in when no serial is configured.
  name = "PailWire " + (m_core->config.serial.empty() ? m_core->config.host : m_core->config.serial);
}

CAWSEndpoint::CUploadPart::~CUploadPart() = default;
