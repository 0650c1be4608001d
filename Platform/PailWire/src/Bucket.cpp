// Buckets: existence, creation, tagging as attributes, lifecycle, the metadata object, deletes.

#include "Internal.h"

using namespace pailwire;

namespace {

// The object that holds a bucket's attributes when the caller keeps them there instead of in
// the bucket's tagging.
const char kMetadataObject[] = ".korvane-bucket-attributes";

// No key is set, so the request addresses the bucket itself; ObjectRequest is the counterpart for
// a key inside it.
HttpRequest BucketRequest(const std::string& method, const BucketState& b) {
  HttpRequest rq;
  rq.method = method;
  rq.bucket = b.name;
  return rq;
}

// The digest has to be taken before the last line moves the string away, or it would cover
// whatever the move left behind. Callers pass md5 as true for lifecycle, tagging and batched
// deletes, where S3 expects a checksum of the body.
void SetXmlBody(HttpRequest& rq, std::string xml, bool md5) {
  if (md5) rq.headers.emplace_back("content-md5", Base64Md5(xml.data(), xml.size()));
  rq.headers.emplace_back("content-type", "application/xml");
  rq.ownedBody = std::move(xml);
}

// Status 0 marks a failure raised here, before a request was sent, so it cannot be mistaken for an
// answer of the store.
CS3Result Unbound() { return Failure(0, "InvalidBucketName", "the bucket handle is not bound to a bucket"); }

}  // namespace

namespace pailwire {

// Lives outside the unnamed namespace because CS3Client::HeadObject in Client.cpp builds its
// request with it too.
HttpRequest ObjectRequest(const std::string& method, const BucketState& bucket, const std::string& key) {
  HttpRequest rq;
  rq.method = method;
  rq.bucket = bucket.name;
  rq.key = key;
  return rq;
}

}  // namespace pailwire

// The state is shared rather than owned by the handle: objects opened from the bucket, listings
// and queued deletes are given the same pointer. The name stays empty until Bind, and until then
// the methods that send requests answer Unbound().
CAWSEndpoint::CBucket::CBucket(std::shared_ptr<EndpointCore> core) : m_state(std::make_shared<BucketState>()) {
  m_state->core = std::move(core);
}
CAWSEndpoint::CBucket::~CBucket() = default;

void CAWSEndpoint::CBucket::Bind(const CString& name, const CString& nameSuffix) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->name = Utf8(name);
  m_state->suffix = nameSuffix;
}

// Exists asks for the bucket list only while the time is 0, so a time set here saves that second
// request.
void CAWSEndpoint::CBucket::SetCreationTime(std::uint64_t time) { m_state->creationTime = time; }

// A missing bucket is a successful call with exists false. Any other failure, such as a 403, is
// returned as an error and also leaves exists false, so the result must be tested before the flag
// is believed.
CS3Result CAWSEndpoint::CBucket::Exists(bool& exists) {
  exists = false;
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("HEAD", *m_state);
  HttpResponse rs;
  CS3Result r = m_state->core->Execute(rq, rs);
  if (!r && r.HttpStatus() == 404) return CS3Result::Success();
  if (!r) return r;
  exists = true;
  // 0 stands for "not known yet". The lookup does not affect the result: if the list fails, cannot
  // be parsed or lacks this name, the time stays 0, the next call tries again, and the caller
  // still gets the outcome of the HEAD.
  if (m_state->creationTime == 0) {
    // Only the account's bucket list tells when a bucket was made.
    HttpRequest list;
    HttpResponse lrs;
    if (m_state->core->Execute(list, lrs)) {
      std::vector<std::pair<std::string, std::uint64_t>> buckets;
      if (ParseListBuckets(lrs.body, buckets))
        for (const auto& [n, t] : buckets)
          if (n == m_state->name) m_state->creationTime = t;
    }
  }
  return r;
}

// Unlike Exists, this reports a 404 as a failure and does not look up the creation time.
CS3Result CAWSEndpoint::CBucket::CheckBucket() {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("HEAD", *m_state);
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

CS3Result CAWSEndpoint::CBucket::Create() {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("PUT", *m_state);
  // With an empty region or us-east-1 the PUT goes out without a body; "eu-west-1", for example,
  // is sent as the LocationConstraint.
  const std::string& region = m_state->core->config.region;
  // us-east-1 is the one region the service wants no location constraint for.
  if (!region.empty() && region != "us-east-1")
    SetXmlBody(rq,
               "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
                   XmlEscape(region) + "</LocationConstraint></CreateBucketConfiguration>",
               false);
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

// Collects every page into a local map and replaces the shared one only at the end, so a failure
// on any page leaves the uploads known before, and uploadsLoaded, as they were.
CS3Result CAWSEndpoint::CBucket::ListMultipartUploads() {
  if (m_state->name.empty()) return Unbound();
  std::map<std::string, std::pair<std::string, std::string>> newest;  // key -> (initiated, id)
  std::string keyMarker, idMarker;
  UploadMarkers markers;
  for (;;) {
    HttpRequest rq = BucketRequest("GET", *m_state);
    rq.query = {{"uploads", ""}};
    if (!keyMarker.empty()) rq.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) rq.query.emplace_back("upload-id-marker", idMarker);
    HttpResponse rs;
    CS3Result r = m_state->core->Execute(rq, rs);
    if (!r) return r;
    std::vector<UploadEntry> uploads;
    bool truncated = false;
    if (!ParseListUploads(rs.body, uploads, truncated, keyMarker, idMarker))
      return Failure(200, "MalformedReply", "the multipart uploads of " + m_state->name + " could not be read");
    for (auto& u : uploads) {
      auto& slot = newest[u.key];
      // An empty id means that operator[] has just created the slot. The start times are compared
      // as text, which is also time order for ISO stamps of one layout: "2024-01-02T..." sorts
      // before "2024-01-10T...". On a tie the upload listed later wins.
      if (slot.second.empty() || u.initiated >= slot.first) slot = {u.initiated, u.uploadId};
    }
    if (!truncated) break;
    // ParseListUploads has overwritten both markers, and they are the loop's only progress:
    // markers that stood still would fetch the same page without end. When MovesOn refuses them
    // the listing ends with r.
    if (!markers.MovesOn(keyMarker, idMarker, m_state->name, r)) return r;
  }
  // The lock is taken only now, so it is not held during the requests, and readers see either the
  // old map or the complete new one. The flag is set for an empty result too, which tells "no
  // uploads" from "not listed yet".
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->uploads.clear();
  for (auto& [key, entry] : newest) m_state->uploads[key] = entry.second;
  m_state->uploadsLoaded = true;
  return CS3Result::Success();
}

// Works from a fresh listing of the key, because the shared map keeps just one upload per key and
// older ones would be missed.
CS3Result CAWSEndpoint::CBucket::AbortMultipartUploads(const CString& name) {
  if (m_state->name.empty()) return Unbound();
  const std::string key = Utf8(name);
  std::vector<UploadEntry> uploads;
  CS3Result r = ListUploadsOf(*m_state, key, uploads);
  // The first failed abort ends the loop; the remaining uploads are not tried and the entry in the
  // shared map stays.
  for (std::size_t i = 0; r && i < uploads.size(); ++i) r = AbortUpload(*m_state, key, uploads[i].uploadId);
  if (!r) return r;
  // A writer of the key must not take up an upload that is gone.
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->uploads.erase(key);
  return r;
}

// Hands out a copy made under the lock, so the caller can walk it while a new listing replaces the
// original. It is empty before the first listing as well as when there are no uploads.
std::map<std::string, std::string> CAWSEndpoint::CBucket::MultipartUploads() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->uploads;
}

// The empty prefix makes the rule cover the whole bucket. S3 replaces the complete lifecycle
// configuration with the one sent, so rules set by other means do not survive this call.
CS3Result CAWSEndpoint::CBucket::SetAbortIncompleteUploads(std::uint32_t days) {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("PUT", *m_state);
  rq.query = {{"lifecycle", ""}};
  SetXmlBody(rq,
             "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule><ID>abort-incomplete-"
             "uploads</ID><Filter><Prefix></Prefix></Filter><Status>Enabled</Status><AbortIncompleteMultipartUpload>"
             "<DaysAfterInitiation>" +
                 std::to_string(days) + "</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>",
             true);
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

void CAWSEndpoint::CBucket::GetName(CString& name) { name = Wide(m_state->name); }
// 0 until SetCreationTime or a successful lookup in Exists has filled it in.
std::uint64_t CAWSEndpoint::CBucket::GetCreationTime() { return m_state->creationTime; }

CS3Result CAWSEndpoint::CBucket::DownloadTagging() {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("GET", *m_state);
  rq.query = {{"tagging", ""}};
  HttpResponse rs;
  CS3Result r = m_state->core->Execute(rq, rs);
  std::map<std::string, std::pair<std::string, std::string>> tags;
  // NoSuchBucket is a 404 as well and has to stay an error. For a missing tag set the code runs on
  // with tags empty, which clears the attributes below.
  if (!r) {
    // A bucket without tags answers 404 NoSuchTagSet: that is an empty set.
    if (r.HttpStatus() != 404 || r.Code() == "NoSuchBucket") return r;
  } else if (!ParseTagging(rs.body, tags)) {
    return Failure(200, "MalformedReply", "the tagging of " + m_state->name + " could not be read");
  }
  // The downloaded set replaces the attributes as a whole, so local changes not yet uploaded are
  // lost. On the error returns above they are kept.
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->attributes.clear();
  for (const auto& [norm, entry] : tags) m_state->attributes[Wide(entry.first)] = Wide(entry.second);
  return CS3Result::Success();
}

CS3Result CAWSEndpoint::CBucket::UploadTagging() {
  if (m_state->name.empty()) return Unbound();
  std::map<std::string, std::pair<std::string, std::string>> tags;
  {
    // The attributes are copied inside this block so that the lock is released before the request
    // is sent.
    std::lock_guard<std::mutex> g(m_state->lock);
    for (const auto& [name, value] : m_state->attributes) {
      const std::string n = Utf8(name);
      // Names that differ only in case or in "_" against "-" share one tag: "My_Name" and
      // "my-name" both become "my-name", and the one later in map order replaces the other.
      tags[NormaliseName(n)] = {n, Utf8(value)};
    }
  }
  // An empty set is sent as a DELETE of the tagging rather than as a PUT with no tags.
  HttpRequest rq = BucketRequest(tags.empty() ? "DELETE" : "PUT", *m_state);
  rq.query = {{"tagging", ""}};
  if (!tags.empty()) {
    CS3Result bad;
    // The limit counts tags after long values are split: 600 characters that need no escape take
    // three tags (256 + 256 + 88). If the set does not fit, the reason arrives in bad and nothing
    // is sent.
    std::string xml = TaggingXml(tags, bad, kBucketTagLimit);
    if (!bad) return bad;
    SetXmlBody(rq, std::move(xml), true);
  }
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

// A missing object counts as success with size 0, so the caller cannot tell it from an empty one.
CS3Result CAWSEndpoint::CBucket::GetMetadataObjectSize(std::uint32_t& size) {
  size = 0;
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = ObjectRequest("HEAD", *m_state, kMetadataObject);
  HttpResponse rs;
  CS3Result r = m_state->core->Execute(rq, rs);
  if (!r) return r.HttpStatus() == 404 ? CS3Result::Success() : r;
  const std::string len = rs.Header("content-length");
  char* end = nullptr;
  const unsigned long long v = std::strtoull(len.c_str(), &end, 10);
  // The end pointer catches trailing characters, as in "12x", and the range check catches what
  // does not fit 32 bits. It also catches numbers too long for strtoull, which come back as its
  // maximum.
  if (len.empty() || *end || v > 0xFFFFFFFFull)
    return Failure(200, "MalformedReply", "the size of the bucket's metadata object could not be read");
  size = static_cast<std::uint32_t>(v);
  return r;
}

// The buffer must have room for size bytes, normally the value from GetMetadataObjectSize. A
// missing object is a failure here, though it was size 0 there. After a failure the buffer may be
// partly written.
CS3Result CAWSEndpoint::CBucket::ReadMetadataObject(std::uint8_t* buffer, std::uint32_t size) {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = ObjectRequest("GET", *m_state, kMetadataObject);
  rq.recvBuffer = buffer;
  rq.recvCapacity = size;
  HttpResponse rs;
  CS3Result r = m_state->core->Execute(rq, rs);
  if (r && rs.received != size)
    return Failure(uint16_t(rs.status), "ShortRead", "the bucket's metadata object changed size while it was read");
  return r;
}

// The request is given the caller's pointer, not a string of its own as in SetXmlBody, so the
// buffer must stay unchanged until Execute returns; the checksum is taken from the same bytes.
CS3Result CAWSEndpoint::CBucket::WriteMetadataObject(const std::uint8_t* buffer, std::uint32_t size) {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = ObjectRequest("PUT", *m_state, kMetadataObject);
  rq.body = buffer;
  rq.bodySize = size;
  rq.headers.emplace_back("content-md5", Base64Md5(buffer, size));
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

void CAWSEndpoint::CBucket::GetAttributeNames(std::vector<CString>& names) {
  std::lock_guard<std::mutex> g(m_state->lock);
  names.clear();
  for (const auto& [name, value] : m_state->attributes) names.push_back(name);
}

void CAWSEndpoint::CBucket::GetAttribute(CString& value, const CString& name) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto it = m_state->attributes.find(name);
  value = it == m_state->attributes.end() ? CString() : it->second;
}

// Answers whether the attributes changed, which lets a caller skip an upload that would alter
// nothing. An empty value removes the attribute.
bool CAWSEndpoint::CBucket::SetAttribute(const CString& name, const CString& value) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto it = m_state->attributes.find(name);
  if (it != m_state->attributes.end() && it->second == value) return false;
  // Removing a name that is not there changes nothing. This return also keeps the erase below from
  // being reached with the end iterator.
  if (it == m_state->attributes.end() && value.IsEmpty()) return false;
  if (value.IsEmpty())
    m_state->attributes.erase(it);
  else
    m_state->attributes[name] = value;
  return true;
}

void CAWSEndpoint::CBucket::FormatAttributes(CString& text) {
  // One "name=value" line per attribute; the value is escaped as metadata values are, so that a
  // line break or a '%' in a value cannot change the layout.
  std::lock_guard<std::mutex> g(m_state->lock);
  std::string s;
  // A value "50% off" under the name "note" becomes the line "note=50%25%20off".
  for (const auto& [name, value] : m_state->attributes)
    s += EncodeMetadataValue(Utf8(name)) + "=" + EncodeMetadataValue(Utf8(value)) + "\r\n";
  text = Wide(s);
}

// Reads what FormatAttributes writes, also with bare line feeds or without a final line break. It
// is all or nothing: one line without a name or "=" answers false and leaves the current
// attributes alone. For a repeated name the last line wins.
bool CAWSEndpoint::CBucket::ParseAttributes(const CString& text) {
  const std::string s = Utf8(text);
  std::map<CString, CString> parsed;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    parsed[Wide(DecodeMetadataValue(line.substr(0, eq)))] = Wide(DecodeMetadataValue(line.substr(eq + 1)));
  }
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->attributes = std::move(parsed);
  return true;
}

// If the allocation fails the caller gets an empty pointer and has to test for it; no error is
// reported otherwise.
void CAWSEndpoint::CBucket::OpenObject(refcnt_ptr<CObject>& object, const CString& name) {
  CObject* o = new (std::nothrow) CObject(m_state);
  object = o ? refcnt_ptr<CObject>(o) : refcnt_ptr<CObject>();
  if (o) o->SetKey(name);
}

CS3Result CAWSEndpoint::CBucket::ListObjectsAsync(const CString& prefix, std::uint32_t groupCount, bool metadataWanted,
                                                  std::uint32_t nameFormat, void* user,
                                                  CCloudInterface::ListCallback callback, void* context) {
  return ListObjectsAsync(prefix, groupCount, metadataWanted, nameFormat, user, callback, context, NameFilter());
}

CS3Result CAWSEndpoint::CBucket::ListObjectsAsync(const CString& prefix, std::uint32_t, bool metadataWanted,
                                                  std::uint32_t nameFormat, void* user,
                                                  CCloudInterface::ListCallback callback, void* context,
                                                  NameFilter filter) {
  // Both refusals are returned directly, before a listing starts, so the callback is not called
  // for them.
  if (m_state->name.empty()) return Unbound();
  if (!callback) return Failure(0, "InvalidArgument", "a listing needs a callback");
  return StartListing(m_state, prefix, std::move(filter), metadataWanted, nameFormat, user, callback, context);
}

// S3 also reports success for a key that does not exist, so the result does not tell whether the
// object was there.
CS3Result CAWSEndpoint::CBucket::DeleteObject(const CString& name) {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = ObjectRequest("DELETE", *m_state, Utf8(name));
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}

// Success here means only that the delete was queued. Its outcome goes to the completion, on a
// pool thread, so user and context must stay valid until then; without a completion the outcome is
// dropped.
CS3Result CAWSEndpoint::CBucket::DeleteObjectAsync(const CString& name, void* user,
                                                   CCloudInterface::CompletionCallback completion, void* context) {
  if (m_state->name.empty()) return Unbound();
  // The task captures the shared state instead of this, so the handle may be destroyed before the
  // task runs.
  auto state = m_state;
  WorkPool::Instance().Post([state, name, user, completion, context] {
    HttpRequest rq = ObjectRequest("DELETE", *state, Utf8(name));
    HttpResponse rs;
    CS3Result r = state->core->Execute(rq, rs);
    // The name pointer belongs to the task's own copy and is valid only during the callback.
    if (completion) completion(user, context, u"delete object", name.GetString(), r.What());
  });
  return CS3Result::Success();
}

CS3Result CAWSEndpoint::CBucket::DeleteObjects(const std::vector<CString>& names,
                                               std::vector<std::pair<CString, std::string>>& failed) {
  if (m_state->name.empty()) return Unbound();
  failed.clear();
  // S3 accepts at most 1000 keys in one request: 2500 names go out as 0-999, 1000-1999 and
  // 2000-2499. An empty list sends nothing and succeeds.
  for (std::size_t first = 0; first < names.size(); first += 1000) {
    const std::size_t last = std::min(names.size(), first + 1000);
    // In quiet mode the reply names only the keys that failed, so a reply without errors means the
    // whole batch succeeded.
    std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
    for (std::size_t i = first; i < last; ++i) xml += "<Object><Key>" + XmlEscape(Utf8(names[i])) + "</Key></Object>";
    xml += "</Delete>";
    HttpRequest rq = BucketRequest("POST", *m_state);
    rq.query = {{"delete", ""}};
    SetXmlBody(rq, std::move(xml), true);
    HttpResponse rs;
    CS3Result r = m_state->core->Execute(rq, rs);
    // A request that fails as a whole ends the call: earlier batches are already deleted, later
    // ones are not tried, and failed holds only the errors of the earlier ones.
    if (!r) return r;
    std::vector<std::pair<std::string, std::string>> errors;
    if (!ParseDeleteResult(rs.body, errors))
      return Failure(200, "MalformedReply", "the answer to a batched delete could not be read");
    for (auto& [key, text] : errors) failed.emplace_back(Wide(key), text);
  }
  // Errors for single keys do not stop later batches; they are gathered and turned into one
  // failure here. The status is 200 because every request was itself answered.
  if (!failed.empty())
    return Failure(200, "DeleteFailed", std::to_string(failed.size()) + " objects could not be deleted, the first " +
                                            Utf8(failed.front().first) + ": " + failed.front().second);
  return CS3Result::Success();
}

// S3 refuses to delete a bucket that still holds objects. The local state keeps its name and
// attributes after a successful delete.
CS3Result CAWSEndpoint::CBucket::Delete() {
  if (m_state->name.empty()) return Unbound();
  HttpRequest rq = BucketRequest("DELETE", *m_state);
  HttpResponse rs;
  return m_state->core->Execute(rq, rs);
}
