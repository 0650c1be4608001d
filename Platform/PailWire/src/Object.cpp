// Objects: head, metadata and tags, whole writes, copies, stored parts, properties.

#include <atomic>
#include <condition_variable>

#include "Internal.h"
#include "Lists.h"

using namespace pailwire;

namespace pailwire {

// Turns operations on one stored object into HTTP requests and keeps what is known of the object
// in a shared ObjectState. The free functions build a request, run it through the bucket's core
// and read the reply; the CObject methods convert names to UTF-8 and lock the state while they
// change it. Metadata and tags are set locally and travel with the next whole write or copy, while
// tags can also be fetched and sent alone. A large copy starts an upload, copies ranges in
// parallel on the WorkPool, then completes the upload or aborts it.
void AddMetadataHeaders(HttpRequest& rq, const ObjectState& o, CS3Result& result) {
  std::size_t total = 0;
  for (const auto& [norm, entry] : o.metadata) {
    const std::string value = EncodeMetadataValue(entry.second);
    total += norm.size() + value.size();
    rq.headers.emplace_back("x-amz-meta-" + norm, value);
  }
  if (total > kMetadataLimit)
    result = Failure(0, "MetadataTooLarge",
                     "the object's metadata needs " + std::to_string(total) + " bytes; the store keeps at most " +
                         std::to_string(kMetadataLimit));
  if (!o.tags.empty()) {
    const std::string tagging = TaggingHeader(o.tags, result);
    if (result && !tagging.empty()) rq.headers.emplace_back("x-amz-tagging", tagging);
  }
}

// Overwrites the size, date, ETag, storage class and metadata with those of a HEAD reply. The
// metadata map is emptied first, so a caller that wants to keep local values must save them before
// and lay them over afterwards. Tags are left alone, because they come from a request of their
// own.
void TakeHead(ObjectState& o, const HttpResponse& rs) {
  o.size = std::strtoull(rs.Header("content-length").c_str(), nullptr, 10);
  o.lastModified = ParseHttpTime(rs.Header("last-modified"));
  o.etag = rs.Header("etag");
  // The state keeps ETags bare: a quoted "abc" has five characters and becomes the three in the
  // middle. A value that does not begin with a quote stays whole.
  if (o.etag.size() >= 2 && o.etag.front() == '"') o.etag = o.etag.substr(1, o.etag.size() - 2);
  o.storageClass = rs.Header("x-amz-storage-class");
  o.metadata.clear();
  // The normalised name is the key and the name as received is kept beside the value. Of two
  // headers that normalise alike, the later one wins.
  for (const auto& [name, value] : rs.captured) o.metadata[NormaliseName(name)] = {name, DecodeMetadataValue(value)};
  o.headLoaded = true;
}

// Takes no lock itself, so the caller must hold o.lock across the whole request, as GetTagging
// does.
CS3Result FetchTags(ObjectState& o) {
  HttpRequest rq = ObjectRequest("GET", *o.bucket, o.key);
  rq.query = {{"tagging", ""}};
  HttpResponse rs;
  CS3Result r = o.bucket->core->Execute(rq, rs);
  std::map<std::string, std::pair<std::string, std::string>> tags;
  if (!r) {
    // A 404 for anything but the bucket counts as an object without tags: the empty map is stored
    // and marked as loaded. Any other failure returns here with the earlier tags still in place.
    if (r.HttpStatus() != 404 || r.Code() == "NoSuchBucket") return r;
  } else if (!ParseTagging(rs.body, tags)) {
    return Failure(200, "MalformedReply", "the tags of " + o.key + " could not be read");
  }
  o.tags = std::move(tags);
  o.tagsLoaded = true;
  return CS3Result::Success();
}

// The getter hands out bare pointers, so the text has to live in the state. It stays valid until
// the same normalised name is asked for again or the state goes. The caller holds o.lock.
const char16_t* GetterText(ObjectState& o, const std::string& norm, const std::string& value) {
  auto& slot = o.getterTexts[norm];
  slot = Wide(value);
  return slot.GetString();
}

// Reads one value for a copy callback, from the tags for security items and from the metadata for
// all other names. A null argument or an unknown name gives an empty text, never null. It takes
// the state's lock, so it must not be called by a thread that already holds it.
const char16_t* ObjectMetadataGetter(void* item, const char16_t* key) {
  auto* o = static_cast<ObjectState*>(item);
  if (!o || !key) return u"";
  const std::string norm = NormaliseName(Utf8(CString(key)));
  std::lock_guard<std::mutex> g(o->lock);
  auto& map = IsSecurityItem(norm) ? o->tags : o->metadata;
  auto it = map.find(norm);
  return GetterText(*o, norm, it == map.end() ? std::string() : it->second.second);
}

// Sends the whole local tag set, which replaces the one in the store. Tags with an empty value are
// dropped first, and if none remain the request becomes a DELETE. The caller holds o.lock.
CS3Result PutTags(ObjectState& o) {
  std::map<std::string, std::pair<std::string, std::string>> tags;
  for (const auto& [k, v] : o.tags)
    if (!v.second.empty()) tags[k] = v;
  HttpRequest rq = ObjectRequest(tags.empty() ? "DELETE" : "PUT", *o.bucket, o.key);
  rq.query = {{"tagging", ""}};
  if (!tags.empty()) {
    CS3Result bad;
    std::string xml = TaggingXml(tags, bad, kObjectTagLimit);
    if (!bad) return bad;
    // The digest has to be taken before the text is moved into the request below.
    rq.headers.emplace_back("content-md5", Base64Md5(xml.data(), xml.size()));
    rq.headers.emplace_back("content-type", "application/xml");
    rq.ownedBody = std::move(xml);
  }
  HttpResponse rs;
  return o.bucket->core->Execute(rq, rs);
}

// Fills out only when the request succeeds; on failure it is untouched.
CS3Result HeadOf(BucketState& b, const std::string& key, ObjectState& out) {
  HttpRequest rq = ObjectRequest("HEAD", b, key);
  HttpResponse rs;
  CS3Result r = b.core->Execute(rq, rs);
  if (r) TakeHead(out, rs);
  return r;
}

// Copies source to target.key within the same bucket and waits for the result. With replace, the
// copy gets target's metadata and tags; without it, only the key and storage class of target are
// used. The HEAD comes first because the size decides between one request and a multipart copy.
CS3Result CopyObject(BucketState& b, const std::string& source, ObjectState& target, bool replace) {
  ObjectState src;
  CS3Result r = HeadOf(b, source, src);
  if (!r) return r;
  const std::string copySource = "/" + b.name + "/" + UriEncode(source, true);
  const auto& cfg = b.core->config;
  if (src.size <= cfg.multipartCopyThreshold) {
    HttpRequest rq = ObjectRequest("PUT", b, target.key);
    rq.headers.emplace_back("x-amz-copy-source", copySource);
    rq.copiedBytes = src.size;
    if (replace) {
      // Without these directives the service carries over the source's metadata and tags and
      // ignores the ones sent along.
      rq.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
      rq.headers.emplace_back("x-amz-tagging-directive", "REPLACE");
      CS3Result bad;
      AddMetadataHeaders(rq, target, bad);
      if (!bad) return bad;
    }
    if (!target.storageClass.empty()) rq.headers.emplace_back("x-amz-storage-class", target.storageClass);
    // The service can answer a copy with status 200 and still report an error in the body, so the
    // status alone does not prove success.
    rq.errorIn200 = true;
    HttpResponse rs;
    return b.core->Execute(rq, rs);
  }

  // Too big for one copy request: copy by ranges into a multipart upload.
  HttpRequest init = ObjectRequest("POST", b, target.key);
  init.query = {{"uploads", ""}};
  CS3Result bad;
  // A multipart upload inherits no metadata from the source of its parts, so it must be given when
  // the upload starts: target's when replacing, otherwise what the HEAD just read.
  AddMetadataHeaders(init, replace ? target : src, bad);
  if (!bad) return bad;
  if (!target.storageClass.empty()) init.headers.emplace_back("x-amz-storage-class", target.storageClass);
  HttpResponse irs;
  r = b.core->Execute(init, irs);
  if (!r) return r;
  std::string uploadId;
  if (!ParseInitiate(irs.body, uploadId)) return Failure(200, "MalformedReply", "no upload id for the copy");

  // Parts other than the last must be at least 5 MiB, so a smaller setting is raised. The count
  // rounds up: 12 MiB in parts of 5 MiB gives 3, the last holding 2 MiB. Only a size above the
  // threshold gets here, so there is at least one part.
  const std::uint64_t partSize = std::max<std::uint64_t>(cfg.copyPartSize, 5ull << 20);
  const std::uint32_t count = std::uint32_t((src.size + partSize - 1) / partSize);
  std::map<std::uint32_t, std::string> etags;
  std::mutex lock;
  std::condition_variable cv;
  std::uint32_t pending = count;
  CS3Result first;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The task uses this function's locals by reference, so the function must not return before
    // every task has finished; the wait below sees to that. Only i is copied, as it changes with
    // each round.
    WorkPool::Instance().Post([&, i] {
      const std::uint64_t from = std::uint64_t(i) * partSize;
      // The range includes its last byte. With 5 MiB parts the first covers 0 to 5242879 and the
      // second begins at 5242880; the last is cut at the object's size.
      const std::uint64_t to = std::min(src.size, from + partSize) - 1;
      HttpRequest rq = ObjectRequest("PUT", b, target.key);
      rq.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", uploadId}};
      rq.headers.emplace_back("x-amz-copy-source", copySource);
      rq.headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
      rq.copiedBytes = to - from + 1;
      rq.errorIn200 = true;
      HttpResponse rs;
      CS3Result pr = b.core->Execute(rq, rs);
      std::string etag;
      if (pr && !ParseCopyPart(rs.body, etag)) pr = Failure(200, "MalformedReply", "a copied part has no ETag");
      // The lock covers the results and the countdown. The notification is sent while it is held,
      // so the waiting thread cannot wake and destroy cv before the call is over.
      std::lock_guard<std::mutex> g(lock);
      if (pr)
        etags[i + 1] = etag;
      else if (first)
        first = pr;
      if (--pending == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return pending == 0; });
  }
  // A failed part does not stop the others; all have ended by now, so none can still add to the
  // upload being aborted. The first failure recorded is returned, and the outcome of the abort is
  // dropped.
  if (!first) {
    AbortUpload(b, target.key, uploadId);
    return first;
  }
  r = CompleteUpload(b, target.key, uploadId, etags);
  // Parts of an unfinished upload stay stored until it is aborted, so a failed completion ends
  // with an abort too. The caller still gets the completion's error.
  if (!r) AbortUpload(b, target.key, uploadId);
  return r;
}

// Collects the unfinished uploads of exactly this key, page by page, oldest first. If a later page
// fails, found may already hold entries, so it counts only when the result is a success.
CS3Result ListUploadsOf(BucketState& b, const std::string& key, std::vector<UploadEntry>& found) {
  found.clear();
  std::string keyMarker, idMarker;
  UploadMarkers markers;
  for (;;) {
    HttpRequest rq;
    rq.bucket = b.name;
    rq.query = {{"uploads", ""}, {"prefix", key}};
    if (!keyMarker.empty()) rq.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) rq.query.emplace_back("upload-id-marker", idMarker);
    HttpResponse rs;
    CS3Result r = b.core->Execute(rq, rs);
    if (!r) return r;
    std::vector<UploadEntry> uploads;
    bool truncated = false;
    if (!ParseListUploads(rs.body, uploads, truncated, keyMarker, idMarker))
      return Failure(200, "MalformedReply", "the multipart uploads of " + key + " could not be read");
    // The prefix also selects longer keys.
    for (auto& u : uploads)
      if (u.key == key) found.push_back(std::move(u));
    if (!truncated) break;
    // A truncated page is followed only if its markers move on; otherwise the loop could ask for
    // the same page for ever. The reason is left in r.
    if (!markers.MovesOn(keyMarker, idMarker, key, r)) return r;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const UploadEntry& a, const UploadEntry& c) { return a.initiated < c.initiated; });
  return CS3Result::Success();
}

// Finds the upload to resume: the one in the bucket's loaded map, or else the one started last.
// Success with an empty uploadId means that the key has no upload. The bucket's lock is released
// before any request goes out.
CS3Result FindUpload(BucketState& b, const std::string& key, std::string& uploadId) {
  uploadId.clear();
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (b.uploadsLoaded) {
      auto it = b.uploads.find(key);
      if (it != b.uploads.end()) {
        uploadId = it->second;
        return CS3Result::Success();
      }
    }
  }
  // Not loaded, or started after the load: ask for this key only.
  std::vector<UploadEntry> uploads;
  CS3Result r = ListUploadsOf(b, key, uploads);
  if (r && !uploads.empty()) uploadId = uploads.back().uploadId;
  return r;
}

// Joins the uploaded parts into the object. The quotes around each ETag are added here, so the map
// must hold bare ones; part 1 with tag abc is sent as number 1 and "abc".
CS3Result CompleteUpload(BucketState& b, const std::string& key, const std::string& uploadId,
                         const std::map<std::uint32_t, std::string>& parts) {
  HttpRequest rq = ObjectRequest("POST", b, key);
  rq.query = {{"uploadId", uploadId}};
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The service wants the parts in ascending order; the map keeps them so.
  for (const auto& [number, etag] : parts)
    xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" + XmlEscape(etag) +
           "\"</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  rq.headers.emplace_back("content-type", "application/xml");
  rq.ownedBody = std::move(xml);
  rq.errorIn200 = true;
  HttpResponse rs;
  CS3Result r = b.core->Execute(rq, rs);
  if (r) {
    std::lock_guard<std::mutex> g(b.lock);
    auto it = b.uploads.find(key);
    // The entry goes only if it still names this upload, since another upload of the same key may
    // have been recorded meanwhile.
    if (it != b.uploads.end() && it->second == uploadId) b.uploads.erase(it);
  }
  return r;
}

CS3Result AbortUpload(BucketState& b, const std::string& key, const std::string& uploadId) {
  HttpRequest rq = ObjectRequest("DELETE", b, key);
  rq.query = {{"uploadId", uploadId}};
  HttpResponse rs;
  CS3Result r = b.core->Execute(rq, rs);
  // Gone already (aborted by another, or completed meanwhile): nothing is left to abort.
  if (!r && r.HttpStatus() == 404 && r.Code() == "NoSuchUpload") return CS3Result::Success();
  return r;
}

}  // namespace pailwire

CAWSEndpoint::CObject::CObject(std::shared_ptr<BucketState> bucket) : m_state(std::make_shared<ObjectState>()) {
  m_state->bucket = std::move(bucket);
}
CAWSEndpoint::CObject::~CObject() = default;

// Both forms are set together: GetKey returns the wide text as given, while requests use the UTF-8
// one.
void CAWSEndpoint::CObject::SetKey(const CString& name) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->keyW = name;
  m_state->key = Utf8(name);
}

// A 404 is an answer, not an error: it gives success with exists false. On any other failure
// exists is false as well, so the result must be checked first.
CS3Result CAWSEndpoint::CObject::Exists(bool& exists) {
  exists = false;
  HttpRequest rq = ObjectRequest("HEAD", *m_state->bucket, m_state->key);
  HttpResponse rs;
  CS3Result r = m_state->bucket->core->Execute(rq, rs);
  if (!r && r.HttpStatus() == 404) return CS3Result::Success();
  if (!r) return r;
  std::lock_guard<std::mutex> g(m_state->lock);
  // Metadata set locally before the question keeps its newer values.
  auto local = m_state->metadata;
  TakeHead(*m_state, rs);
  // Names already in the map win over the reply, which adds only those that were not there. With a
  // local "owner" of "b" and a stored one of "a", "b" remains.
  for (auto& [k, v] : local) m_state->metadata[k] = v;
  exists = true;
  return r;
}

// Works like Exists, but a missing object is a failure here and the state stays as it was.
CS3Result CAWSEndpoint::CObject::Head() {
  HttpRequest rq = ObjectRequest("HEAD", *m_state->bucket, m_state->key);
  HttpResponse rs;
  CS3Result r = m_state->bucket->core->Execute(rq, rs);
  if (!r) return r;
  std::lock_guard<std::mutex> g(m_state->lock);
  auto local = m_state->metadata;
  TakeHead(*m_state, rs);
  for (auto& [k, v] : local) m_state->metadata[k] = v;
  return r;
}

void CAWSEndpoint::CObject::GetKey(CString& name) { name = m_state->keyW; }
std::uint64_t CAWSEndpoint::CObject::GetSize() { return m_state->size; }
void CAWSEndpoint::CObject::GetContentTag(std::string& tag) { tag = m_state->etag; }
std::string CAWSEndpoint::CObject::LastModifiedText() { return std::to_string(m_state->lastModified); }

// Accepts names that can become the end of a metadata header. Security items are turned away
// because they are kept as tags, and so is any name with a space, a colon or a byte beyond ASCII
// letters.
bool CAWSEndpoint::CObject::IsMetadataKey(const CString& name) {
  const std::string n = Utf8(name);
  if (n.empty() || IsSecurityItem(n)) return false;
  // Header names are tokens: letters, digits and a few marks.
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

bool CAWSEndpoint::CObject::IsTagKey(const CString& name) { return IsSecurityItem(Utf8(name)); }

void CAWSEndpoint::CObject::GetMetadata(CString& value, const CString& name) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto it = m_state->metadata.find(NormaliseName(Utf8(name)));
  value = it == m_state->metadata.end() ? CString() : Wide(it->second.second);
}

// Changes the local state only; the value is sent with the next Write or StartCopy.
void CAWSEndpoint::CObject::SetMetadata(const CString& name, const CString& value) {
  std::lock_guard<std::mutex> g(m_state->lock);
  const std::string n = Utf8(name);
  m_state->metadata[NormaliseName(n)] = {n, Utf8(value)};
}

CS3Result CAWSEndpoint::CObject::GetTagging() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return FetchTags(*m_state);
}

// The stored set is replaced as a whole, so call GetTagging first if tags that were not set here
// are to survive.
CS3Result CAWSEndpoint::CObject::PutTagging() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return PutTags(*m_state);
}

void CAWSEndpoint::CObject::GetTag(CString& value, const CString& name) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto it = m_state->tags.find(NormaliseName(Utf8(name)));
  value = it == m_state->tags.end() ? CString() : Wide(it->second.second);
}

// An empty value removes the tag, so PutTagging and Write no longer send it.
void CAWSEndpoint::CObject::SetTag(const CString& name, const CString& value) {
  std::lock_guard<std::mutex> g(m_state->lock);
  const std::string n = Utf8(name);
  if (value.IsEmpty())
    m_state->tags.erase(NormaliseName(n));
  else
    m_state->tags[NormaliseName(n)] = {n, Utf8(value)};
}

// Stores the whole object in one request, with the local metadata and tags. Null data writes an
// empty object whatever length says, and kNothing then gives the digest and the request a real
// address. The body points into the caller's buffer, which must stay unchanged until the call
// returns.
CS3Result CAWSEndpoint::CObject::Write(const void* data, std::uint32_t length) {
  HttpRequest rq = ObjectRequest("PUT", *m_state->bucket, m_state->key);
  static const std::uint8_t kNothing = 0;
  rq.body = data ? static_cast<const std::uint8_t*>(data) : &kNothing;
  rq.bodySize = data ? length : 0;
  rq.headers.emplace_back("content-md5", Base64Md5(rq.body, rq.bodySize));
  CS3Result bad;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    AddMetadataHeaders(rq, *m_state, bad);
    if (!m_state->storageClass.empty() && m_state->storageClass != "STANDARD")
      rq.headers.emplace_back("x-amz-storage-class", m_state->storageClass);
  }
  if (!bad) return bad;
  HttpResponse rs;
  CS3Result r = m_state->bucket->core->Execute(rq, rs);
  if (r) {
    std::lock_guard<std::mutex> g(m_state->lock);
    // The state now describes what was just written, without another HEAD; the modification time
    // is not updated.
    m_state->size = rq.bodySize;
    m_state->etag = rs.Header("etag");
    if (m_state->etag.size() >= 2 && m_state->etag.front() == '"')
      m_state->etag = m_state->etag.substr(1, m_state->etag.size() - 2);
  }
  return r;
}

// Returns success at once, since the copy runs on the WorkPool and its outcome reaches only the
// callback. The task holds the state by shared pointer, so this object may go before the copy
// ends.
CS3Result CAWSEndpoint::CObject::StartCopy(const CString& source, std::uint32_t echo, void* user,
                                           CCloudInterface::CopyCallback callback, void* context) {
  auto state = m_state;
  WorkPool::Instance().Post([state, source, echo, user, callback, context] {
    CS3Result r;
    {
      // The copy works on a snapshot, so the lock is not held during the requests and later local
      // changes do not affect it.
      ObjectState snapshot;
      {
        std::lock_guard<std::mutex> g(state->lock);
        snapshot.key = state->key;
        snapshot.metadata = state->metadata;
        snapshot.tags = state->tags;
        snapshot.storageClass = state->storageClass;
      }
      r = CopyObject(*state->bucket, Utf8(source), snapshot, true);
    }
    // The lock is free here, which the callback needs: ObjectMetadataGetter takes it for each
    // value it reads from the state.
    if (callback) callback(user, context, u"copy object", source.GetString(), r.What(), echo, ObjectMetadataGetter,
                           state.get());
  });
  return CS3Result::Success();
}

CS3Result CAWSEndpoint::CObject::NewReader(refcnt_ptr<CCloudInterface::CObjectReader>& reader, void* context,
                                           std::uint32_t) {
  reader = MakeReader(m_state);
  if (reader) reader->SetContext(context);
  return reader ? CS3Result::Success() : Failure(0, "OutOfMemory", "no reader could be made");
}

CS3Result CAWSEndpoint::CObject::NewWriter(refcnt_ptr<CCloudInterface::CObjectWriter>& writer, void* context,
                                           std::uint32_t) {
  writer = MakeWriter(m_state);
  if (writer) writer->SetContext(context);
  return writer ? CS3Result::Success() : Failure(0, "OutOfMemory", "no writer could be made");
}

// Lists the parts already stored for the key's unfinished upload and remembers that upload's id
// for resuming. Without an upload the list is empty, the remembered id is cleared and the call
// still succeeds.
CS3Result CAWSEndpoint::CObject::ListParts(refcnt_ptr<CCloudList<CUploadPart>>& list) {
  std::string uploadId;
  CS3Result r = FindUpload(*m_state->bucket, m_state->key, uploadId);
  if (!r) return r;
  std::vector<refcnt_ptr<CUploadPart>> parts;
  std::uint32_t marker = 0;
  while (!uploadId.empty()) {
    HttpRequest rq = ObjectRequest("GET", *m_state->bucket, m_state->key);
    rq.query = {{"uploadId", uploadId}};
    if (marker) rq.query.emplace_back("part-number-marker", std::to_string(marker));
    HttpResponse rs;
    r = m_state->bucket->core->Execute(rq, rs);
    if (!r) return r;
    std::vector<PartEntry> entries;
    bool truncated = false;
    std::uint32_t next = 0;
    // The next page begins after part number next, so a truncated page must raise the marker.
    // After marker 1000, a next of 1000 would fetch the same page again and is refused.
    if (!ParseListParts(rs.body, entries, truncated, next) || (truncated && next <= marker))
      return Failure(200, "MalformedReply", "the parts of " + m_state->key + " could not be read");
    for (auto& e : entries) parts.emplace_back(new CUploadPart(e.number, e.size, e.etag));
    if (!truncated) break;
    marker = next;
  }
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->resumeUploadId = uploadId;
  }
  list = refcnt_ptr<CCloudList<CUploadPart>>(new VectorList<CUploadPart>(std::move(parts)));
  return CS3Result::Success();
}

// Leaves part null when memory runs out, so the caller must test it.
void CAWSEndpoint::CObject::MakePart(refcnt_ptr<CUploadPart>& part, std::uint32_t number, std::uint64_t size,
                                     const std::string& tag) {
  CUploadPart* p = new (std::nothrow) CUploadPart(number, size, tag);
  part = p ? refcnt_ptr<CUploadPart>(p) : refcnt_ptr<CUploadPart>();
}

// A second part for the same block replaces the first.
void CAWSEndpoint::CObject::AddPart(std::uint64_t block, const refcnt_ptr<CUploadPart>& part) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->parts[block] = part;
}

// A block matches when a part is recorded for it with exactly this length; the data itself is not
// looked at.
bool CAWSEndpoint::CObject::PartMatches(std::uint64_t block, const void*, std::uint32_t length) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto it = m_state->parts.find(block);
  return it != m_state->parts.end() && it->second && it->second->GetSize() == length;
}

// Gives the storage class as a new BSTR that the caller must free. The head is loaded first if it
// has not been, so the call may send a request and fail with its error.
CS3Result CAWSEndpoint::CObject::GetPropertyValue(VARIANT& value, const CString& name) {
  if (CString(name).CompareNoCase(u"StorageTier") != 0)
    return Failure(0, "InvalidArgument", "the object has no property " + Utf8(name));
  if (!m_state->headLoaded) {
    CS3Result r = Head();
    if (!r) return r;
  }
  std::string cls;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    // The service leaves the storage class header out for standard objects, so an empty class is
    // reported as STANDARD.
    cls = m_state->storageClass.empty() ? "STANDARD" : m_state->storageClass;
  }
  // VariantInit releases nothing, so value must not own a string or an object on entry.
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(Wide(cls).GetString()));
  return CS3Result::Success();
}

CS3Result CAWSEndpoint::CObject::SetPropertyValue(const CString& name, const CString& value) {
  if (CString(name).CompareNoCase(u"StorageTier") != 0)
    return Failure(0, "InvalidArgument", "the object has no property " + Utf8(name));
  // A storage class changes by copying the object onto itself; its metadata and tags stay.
  ObjectState target;
  target.key = m_state->key;
  target.storageClass = Utf8(value);
  CS3Result r = CopyObject(*m_state->bucket, m_state->key, target, false);
  if (r) {
    std::lock_guard<std::mutex> g(m_state->lock);
    // The local class changes only after the copy succeeded, so a failure leaves the state in step
    // with the store.
    m_state->storageClass = target.storageClass;
  }
  return r;
}

CS3Result CAWSEndpoint::CObject::Read(void* buffer, std::uint64_t offset, std::uint64_t length) {
  return RangedGet(*m_state, buffer, offset, length, nullptr, nullptr);
}

CS3Result CAWSEndpoint::CObject::ReadAll(std::string& body) {
  CS3Client client(m_state->bucket->core);
  return client.GetObject(m_state->bucket->name, m_state->key, body);
}

CS3Result CAWSEndpoint::CObject::Delete() {
  HttpRequest rq = ObjectRequest("DELETE", *m_state->bucket, m_state->key);
  HttpResponse rs;
  return m_state->bucket->core->Execute(rq, rs);
}
