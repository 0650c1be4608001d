// The blob service client: every operation is one REST request through the HTTP layer, signed
// per attempt (Shared Key) or carrying the account's signature in its query (SAS), with the
// service's XML read by pugixml.
#include <algorithm>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "AzureStorage/AzureStorage.h"
#include "AzureStorage/Signing.h"
#include "Win/Ascii.h"

namespace azstore {

namespace {

// The service version every request asks for: the first with the string to sign used here.
constexpr const char* kVersion = "2021-08-06";
// AddMetadata puts this prefix before the names it sends, and the reads give it to the HTTP layer
// to pick the reply headers MetadataFromHeaders takes up, so both directions depend on the one
// spelling.
constexpr const char* kMetaPrefix = "x-ms-meta-";

// Reads the leading decimal digits and stops at the first other character, so "120 bytes" gives
// 120 and an empty or missing header gives 0. There is no error result, and a number too large for
// 64 bits wraps round.
std::uint64_t Number(const std::string& text) {
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

// Compared without case. An absent header or element arrives here as an empty text and gives
// Invalid, which is how a blob with no copy to report looks.
CopyStatus CopyStatusOf(const std::string& text) {
  const std::string s = kv::AsciiLower(text);
  if (s == "pending") return CopyStatus::Pending;
  if (s == "success") return CopyStatus::Success;
  if (s == "aborted") return CopyStatus::Aborted;
  if (s == "failed") return CopyStatus::Failed;
  return CopyStatus::Invalid;
}

// Properties from the headers of a HEAD, GET or PUT reply.
void PropertiesFromHeaders(const http::Response& rs, Properties& p) {
  p.lastModified = ParseHttpDate(rs.Header("last-modified"));
  p.etag = rs.Header("etag");
  p.contentLength = Number(rs.Header("content-length"));
  // A ranged read reports the blob's whole length after the '/' of Content-Range.
  const std::string range = rs.Header("content-range");
  // With "bytes 0-99/5000" the Content-Length of 100 taken above gives way to 5000. A total of "*"
  // means the length is not known, and a reply without the header has no slash; both keep the
  // Content-Length.
  if (const auto slash = range.rfind('/'); slash != std::string::npos && range.substr(slash + 1) != "*")
    p.contentLength = Number(range.substr(slash + 1));
  p.contentMd5 = rs.Header("content-md5");
  p.blobType = rs.Header("x-ms-blob-type");
  p.accessTier = rs.Header("x-ms-access-tier");
  p.archiveStatus = rs.Header("x-ms-archive-status");
  p.copy.id = rs.Header("x-ms-copy-id");
  p.copy.status = CopyStatusOf(rs.Header("x-ms-copy-status"));
  p.copy.source = rs.Header("x-ms-copy-source");
  p.copy.progress = rs.Header("x-ms-copy-progress");
  p.copy.description = rs.Header("x-ms-copy-status-description");
}

// Replaces what the caller's map held instead of merging into it. The entries come from
// rs.captured alone, so a request has to set capturePrefix before it is sent if its metadata are
// to be read here.
void MetadataFromHeaders(const http::Response& rs, Metadata& m) {
  m.clear();
  for (const auto& [k, v] : rs.captured) m[k] = v;
}

// Metadata travel as request headers: a line break in a name or value would end the header
// there and start another, of the caller's making. Such items are refused before anything is sent.
void AddMetadata(http::Request& rq, const Metadata& metadata) {
  // The cast to unsigned char matters: where char is signed, the bytes of a UTF-8 sequence (0x80
  // and up) would be negative, fall below 0x20 and have every non-ASCII value refused.
  auto control = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return ((unsigned char)c < 0x20 && c != '\t') || c == 0x7F; });
  };
  // All items are checked before the first header is added, so a refusal leaves the request as it
  // was. The status is 0 because no answer of the service is involved.
  for (const auto& [k, v] : metadata)
    if (control(k) || control(v))
      throw StorageError(0, "InvalidMetadata",
                         "the metadata item '" + k + "' holds a line break or another control character other than a tab");
  for (const auto& [k, v] : metadata) rq.headers.emplace_back(kMetaPrefix + k, v);
}

// A missing element gives an empty string: pugixml lets null nodes be asked for children and text.
// The parsers below rely on this for optional elements and do not test for them.
std::string Child(const pugi::xml_node& n, const char* name) { return n.child(name).text().as_string(); }

// The error carries the reply's own status, so a caller can meet a StorageError with status 200
// and code "InvalidXml". An empty body counts as no XML too. The document keeps its own copy of
// the text and does not depend on rs afterwards.
void LoadXml(pugi::xml_document& doc, const http::Response& rs, const char* what) {
  if (!doc.load_buffer(rs.body.data(), rs.body.size()))
    throw StorageError(rs.status, "InvalidXml", std::string("the ") + what + " is not XML");
}

// The source of a copy as the log may show it: without its query (a signature, maybe).
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Adapts a vector to the write callback of Download. The stream pointer must be the VectorSink
// itself, not the vector, and both must live until the transfer ends. Answering the full size *
// count tells the caller of the callback that everything was taken.
struct VectorSink {
  std::vector<std::uint8_t>* bytes;
  static std::size_t Write(char* from, std::size_t size, std::size_t count, void* p) {
    auto* v = static_cast<VectorSink*>(p)->bytes;
    v->insert(v->end(), reinterpret_cast<std::uint8_t*>(from), reinterpret_cast<std::uint8_t*>(from) + size * count);
    return size * count;
  }
};

}  // namespace

// Judges one finished attempt and keeps no state. It looks at neither the number of attempts nor
// the time spent, since those limits go to the HTTP client separately in the BlobClient
// constructor. When the transport failed, the status is not consulted and the transport's own
// judgement decides.
http::Verdict StorageRetry(const http::Request&, const http::Response& rs, const http::Attempt& a) {
  http::Verdict v;
  if (!a.transportOk) {
    v.retry = a.transportRetryable;
    return v;
  }
  switch (rs.status) {
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
      v.retry = true;
      v.note = rs.Header("x-ms-error-code");
      break;
    default:
      break;
  }
  return v;
}

// The state behind a BlobClient and the steps its operations share: NewRequest builds a request,
// Send runs it, Sign is called back during the run and Fail turns a bad outcome into StorageError.
// The HTTP client's callbacks hold a plain pointer to this object, so it must not move while the
// client lives. `http` is declared after `account` and `options` and is therefore destroyed before
// them, while those callbacks could still read both.
struct BlobClient::Impl {
  AccountInfo account;
  ClientOptions options;
  std::unique_ptr<http::Client> http;
  // Normalised once in the constructor. It stays unused while options.sasSource is set, which
  // takes precedence wherever a signature is needed.
  std::string sas;  // the account's signature as it goes on the wire

  // A lower number is more severe: with logLevel 2, lines of level 1 and 2 go out and those of 3
  // and 4 are dropped.
  void Log(int level, const std::string& line) const {
    if (options.log && options.logLevel >= level) options.log(level, line);
  }

  // With basePath "/acct", container "c1" and blob "a.txt" this gives "/acct/c1/a.txt"; a
  // host-style account has an empty basePath and gets "/c1/a.txt". An empty blob name gives the
  // path of the container itself.
  std::string Path(const std::string& container, const std::string& blob = {}) const {
    std::string p = account.basePath + "/" + PercentEncode(container);
    if (!blob.empty()) p += "/" + PercentEncode(blob, true);
    return p;
  }

  // `q` must already hold at least one item, because everything added here begins with '&'. An
  // empty marker asks for the first page; for the next one the caller passes the nextMarker of the
  // page before, with the same prefix.
  std::string ListingQuery(std::string q, const std::string& prefix, const std::string& marker) const {
    if (!marker.empty()) q += "&marker=" + PercentEncode(marker);
    if (options.listPageSize) q += "&maxresults=" + std::to_string(options.listPageSize);
    if (!prefix.empty()) q += "&prefix=" + PercentEncode(prefix);
    return q;
  }

  // Decides how the request will be authorised. A sasSource comes first, even if the account has a
  // key; next, an account without a key uses its stored signature; otherwise no query is added per
  // attempt and Sign produces an Authorization header. Sign tests the same two conditions, so a
  // change to one needs the same change in the other.
  http::Request NewRequest(const std::string& method, std::string path, std::string query) const {
    http::Request rq;
    rq.method = method;
    rq.host = account.host;
    rq.path = path.empty() ? "/" : std::move(path);
    rq.query = std::move(query);
    rq.headers.emplace_back("x-ms-version", kVersion);
    if (!options.userAgent.empty()) rq.headers.emplace_back("User-Agent", options.userAgent);
    if (options.sasSource) {
      auto source = options.sasSource;
      // The source is asked inside the callback and not here, so a retry after a token was
      // refreshed goes out with the new one. The lambda owns a copy of the function.
      rq.queryPerAttempt = [source] { return NormaliseSas(source()); };
    } else if (account.key.empty()) {
      const std::string s = sas;
      rq.queryPerAttempt = [s] { return s; };
    }
    return rq;
  }

  // Installed as the HTTP client's signer. The date has to be added before the string to sign is
  // built, since the signature covers the x-ms- headers, and Authorization can only follow once
  // that string is complete. Accounts that use a shared access signature get the date and nothing
  // more.
  void Sign(const http::Request& rq, http::HeaderList& headers) const {
    headers.emplace_back("x-ms-date", HttpDate(std::time(nullptr)));
    if (account.key.empty() || options.sasSource) return;
    // A PUT or POST counts as having a body even when it sends no bytes, as SetTier and the
    // metadata calls do.
    const bool hasBody = rq.body || rq.readBody || !rq.ownedBody.empty() || rq.method == "PUT" || rq.method == "POST";
    const std::string text =
        SharedKeyStringToSign(rq.method, account.name, rq.path, rq.query, headers, rq.BodySize(), hasBody);
    headers.emplace_back("Authorization", "SharedKey " + account.name + ":" + HmacSha256Base64(account.key, text));
  }

  // Turns a failed outcome into a logged StorageError and never returns. Overflow is tested before
  // the transport, so a reply too long for its buffer keeps the status the service sent even if
  // the transfer was also reported as broken.
  [[noreturn]] void Fail(const http::Request& rq, const http::Response& rs, const http::Attempt& a) const {
    long status = rs.status;
    std::string code, message, reason;
    if (rs.overflow) {
      code = "BufferOverflow";
      message = "the reply is longer than the buffer it was read into";
    } else if (!a.transportOk) {
      // Whatever status may have been received before the transfer broke is dropped: 0 is the mark
      // by which callers recognise that no complete answer arrived.
      status = 0;
      message = a.transportError.empty() ? "the request failed on its way" : a.transportError;
      reason = a.transportReason.empty() ? "no answer" : a.transportReason;
    } else {
      // The header is asked first because the answer to a HEAD request has no body to read a code
      // from. The XML only fills in what is still missing, and a body that is not XML is passed
      // over without an error of its own.
      code = rs.Header("x-ms-error-code");
      pugi::xml_document doc;
      if (!rs.body.empty() && doc.load_buffer(rs.body.data(), rs.body.size())) {
        const pugi::xml_node error = doc.child("Error");
        if (code.empty()) code = Child(error, "Code");
        message = Child(error, "Message");
        // The service adds its request id and time on further lines; the first says what failed.
        message = message.substr(0, message.find('\n'));
      }
      // For a HEAD refused with 403 and the code "AuthenticationFailed" this reads "the blob
      // service answered 403 AuthenticationFailed".
      if (message.empty())
        message = "the blob service answered " + std::to_string(status) + (code.empty() ? "" : " " + code);
    }
    // The request is written through RedactedText with the client's list of secret query names,
    // which the constructor extends by the items of a shared access signature.
    Log(1, "AzureStorage: " + http::RedactedText(rq, http->Config().secretQueryNames) + " failed: " +
               (status ? std::to_string(status) + " " : std::string()) + (code.empty() ? "" : code + ": ") + message);
    throw StorageError(status, code, message, reason);
  }

  // Sends the request; any status outside 2xx and the `accepted` ones raises StorageError, after
  // the answer went to `refused` when given.
  http::Response Send(http::Request& rq, std::initializer_list<long> accepted = {},
                      http::Response* refused = nullptr) const {
    // Tested here as well as in Log, to spare building the line when nobody wants it. This runs
    // before Execute, so the headers Sign adds, Authorization among them, are not in the list yet.
    if (options.log && options.logLevel >= 4) {
      std::string line = "AzureStorage: " + http::RedactedText(rq, http->Config().secretQueryNames);
      for (const auto& [k, v] : rq.headers) {
        const std::string name = kv::AsciiLower(k);
        line += " | " + k + ": " + (name == "x-ms-copy-source" ? WithoutQuery(v) : v);
      }
      Log(4, line);
    }
    http::Response rs;
    http::Attempt a;
    const bool ok = http->Execute(rq, rs, a);
    // The accepted statuses count only when the transport succeeded. They come back as ordinary
    // replies, and the caller must look at rs.status to tell them from success.
    if (ok && rs.status >= 200 && rs.status < 300) return rs;
    if (ok)
      for (const long s : accepted)
        if (rs.status == s) return rs;
    // Has to be filled before Fail, which throws; GetRange reads from it what the exception does
    // not carry.
    if (refused) *refused = rs;
    Fail(rq, rs, a);
  }

  // Only pointers are handed over, so the caller's bytes or stream must stay valid until Send
  // returns. A read callback takes precedence over `data`, and `size` must be the exact length in
  // either case, as it becomes the body size that is signed.
  void SetBody(http::Request& rq, const Upload& body) const {
    rq.bodySize = body.size;
    if (body.read) {
      rq.readBody = body.read;
      rq.seekBody = body.seek;
      rq.bodyStream = body.stream;
    } else {
      rq.body = body.data;
      // An empty upload still goes as a body of length 0.
      if (!rq.body) rq.ownedBody.clear();
    }
    rq.objectData = true;
  }
};

// Prepares Impl completely before creating the HTTP client, whose callbacks reach back into it for
// logging and signing.
BlobClient::BlobClient(AccountInfo account, ClientOptions options) : m_impl(std::make_unique<Impl>()) {
  Impl& im = *m_impl;
  im.account = std::move(account);
  im.options = std::move(options);
  im.sas = NormaliseSas(im.account.sas);
  http::ClientConfig config;
  // Every scheme but "http" uses TLS. AccountInfo::Parse lets only the two through, but an
  // AccountInfo filled in by hand does not pass that check.
  config.useTls = im.account.scheme != "http";
  config.caFile = im.options.caFile;
  // A configured 0 would allow no attempt at all, so it is raised to 1.
  config.maxAttempts = std::max<std::uint32_t>(1, im.options.maxAttempts);
  config.retryBaseMs = im.options.retryFirstDelayMs;
  config.retryCapMs = im.options.retryDelayCapMs;
  config.retryTotalMs = im.options.retryTimeLimitMs;
  config.requestLimit = im.options.requestLimit;
  // A policy of the caller replaces StorageRetry entirely; the two are not combined.
  config.retryPolicy = im.options.retryPolicy ? im.options.retryPolicy : http::RetryPolicy(StorageRetry);
  config.sleep = im.options.sleep;
  // Together with the next line: a transfer slower than one byte a second for stallTimeoutSeconds
  // is given up, which amounts to one that moves nothing.
  config.lowSpeedLimit = 1;
  config.lowSpeedTime = im.options.stallTimeoutSeconds;
  config.logName = "AzureStorage";
  // The callbacks capture the heap object and not the BlobClient. Its address stays the same for
  // the client's whole life, as m_impl is never reassigned and copying is deleted.
  Impl* self = m_impl.get();
  config.logEnabled = [self] { return self->options.log && self->options.logLevel >= 3; };
  config.log = [self](const std::string& line) { self->Log(3, line); };
  config.signer = [self](const http::Request& rq, http::HeaderList& headers) { self->Sign(rq, headers); };
  // Appended to the list the configuration starts with, so the names already there stay in force.
  config.secretQueryNames.insert(config.secretQueryNames.end(), {"sv", "se", "st", "sp", "ss", "srt", "sr", "spr", "sip", "skoid", "sktid", "sks", "skv", "skt", "ske"});
  im.http = std::make_unique<http::Client>(std::move(config));
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
BlobClient::~BlobClient() = default;

const AccountInfo& BlobClient::Account() const { return m_impl->account; }
const ClientOptions& BlobClient::Options() const { return m_impl->options; }

ContainerPage BlobClient::ListContainers(const std::string& prefix, const std::string& marker) {
  const Impl& im = *m_impl;
  // The listing of an account is asked at its root: "/" for a host-style endpoint, "/acct/" for a
  // path-style one with basePath "/acct".
  http::Request rq = im.NewRequest("GET", im.account.basePath + "/", im.ListingQuery("comp=list", prefix, marker));
  const http::Response rs = im.Send(rq);
  pugi::xml_document doc;
  LoadXml(doc, rs, "container listing");
  const pugi::xml_node root = doc.child("EnumerationResults");
  ContainerPage page;
  for (const pugi::xml_node c : root.child("Containers").children("Container")) page.names.push_back(Child(c, "Name"));
  page.nextMarker = Child(root, "NextMarker");
  return page;
}

// Either pointer may be null. On 404 neither target is touched, so earlier contents remain. Of the
// properties only the time and the ETag are filled; the rest keep their defaults.
bool BlobClient::GetContainerProperties(const std::string& container, Properties* properties, Metadata* metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("HEAD", im.Path(container), "restype=container");
  rq.capturePrefix = kMetaPrefix;
  // Metadata names are compared exactly in the map, so their case must survive the trip through
  // the headers.
  rq.captureKeepsCase = true;
  const http::Response rs = im.Send(rq, {404});
  if (rs.status == 404) return false;
  if (properties) {
    *properties = Properties();
    properties->lastModified = ParseHttpDate(rs.Header("last-modified"));
    properties->etag = rs.Header("etag");
  }
  if (metadata) MetadataFromHeaders(rs, *metadata);
  return true;
}

bool BlobClient::CreateContainer(const std::string& container) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container), "restype=container");
  const http::Response rs = im.Send(rq, {409});
  if (rs.status != 409) return true;
  const std::string code = rs.Header("x-ms-error-code");
  // A 409 can mean something other than an existing container, for example
  // "ContainerBeingDeleted", and reporting that as "existed already" would mislead the caller. A
  // 409 without any code is taken as existing.
  if (code.empty() || code == "ContainerAlreadyExists") return false;
  // Send accepted the 409 and kept its Attempt to itself, so one is made up here. Without
  // transportOk, Fail would report a transport failure with status 0 and lose the service's code.
  http::Attempt a;
  a.transportOk = true;
  im.Fail(rq, rs, a);
}

// The service replaces the whole set with what is sent, so items missing from the map are removed
// and an empty map clears them all. To change one item, read the set first and send it back
// complete.
void BlobClient::SetContainerMetadata(const std::string& container, const Metadata& metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container), "restype=container&comp=metadata");
  AddMetadata(rq, metadata);
  im.Send(rq);
}

// A missing container raises StorageError with status 404 here, unlike DeleteBlob, which answers
// false.
void BlobClient::DeleteContainer(const std::string& container) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("DELETE", im.Path(container), "restype=container");
  im.Send(rq);
}

BlobPage BlobClient::ListBlobs(const std::string& container, const std::string& prefix, const std::string& marker,
                               bool withMetadata) {
  const Impl& im = *m_impl;
  const std::string q = withMetadata ? "restype=container&comp=list&include=metadata" : "restype=container&comp=list";
  http::Request rq = im.NewRequest("GET", im.Path(container), im.ListingQuery(q, prefix, marker));
  const http::Response rs = im.Send(rq);
  pugi::xml_document doc;
  LoadXml(doc, rs, "blob listing");
  const pugi::xml_node root = doc.child("EnumerationResults");
  BlobPage page;
  const pugi::xml_node blobs = root.child("Blobs");
  for (const pugi::xml_node b : blobs.children("Blob")) {
    BlobItem item;
    item.name = Child(b, "Name");
    const pugi::xml_node p = b.child("Properties");
    Properties& pr = item.properties;
    pr.lastModified = ParseHttpDate(Child(p, "Last-Modified"));
    pr.etag = Child(p, "Etag");
    pr.contentLength = Number(Child(p, "Content-Length"));
    pr.contentMd5 = Child(p, "Content-MD5");
    pr.blobType = Child(p, "BlobType");
    pr.accessTier = Child(p, "AccessTier");
    pr.archiveStatus = Child(p, "ArchiveStatus");
    pr.copy.id = Child(p, "CopyId");
    pr.copy.status = CopyStatusOf(Child(p, "CopyStatus"));
    pr.copy.source = Child(p, "CopySource");
    pr.copy.progress = Child(p, "CopyProgress");
    pr.copy.description = Child(p, "CopyStatusDescription");
    // The element's name is the metadata name: <Metadata><color>red</color></Metadata> gives
    // metadata["color"] = "red". Without include=metadata in the query the element is absent and
    // the loop does nothing.
    for (const pugi::xml_node m : b.child("Metadata").children())
      if (m.type() == pugi::node_element) item.metadata[m.name()] = m.text().as_string();
    page.blobs.push_back(std::move(item));
  }
  // The query sets no delimiter, and the service groups names into prefixes only for one, so this
  // stays empty for the listings asked for here.
  for (const pugi::xml_node bp : blobs.children("BlobPrefix")) page.prefixes.push_back(Child(bp, "Name"));
  page.nextMarker = Child(root, "NextMarker");
  return page;
}

// Uses HEAD, so no content is transferred. On 404 the targets are left untouched; otherwise each
// one given is replaced completely.
bool BlobClient::GetBlobProperties(const std::string& container, const std::string& blob, Properties* properties,
                                   Metadata* metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("HEAD", im.Path(container, blob), "");
  rq.capturePrefix = kMetaPrefix;
  rq.captureKeepsCase = true;
  const http::Response rs = im.Send(rq, {404});
  if (rs.status == 404) return false;
  if (properties) {
    *properties = Properties();
    PropertiesFromHeaders(rs, *properties);
  }
  if (metadata) MetadataFromHeaders(rs, *metadata);
  return true;
}

// As for containers, the map replaces all metadata of the blob.
void BlobClient::SetBlobMetadata(const std::string& container, const std::string& blob, const Metadata& metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "comp=metadata");
  AddMetadata(rq, metadata);
  im.Send(rq);
}

Properties BlobClient::PutBlob(const std::string& container, const std::string& blob, const Upload& body,
                               const Metadata& metadata, const std::string& contentMd5) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "");
  rq.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  if (!contentMd5.empty()) rq.headers.emplace_back("Content-MD5", contentMd5);
  AddMetadata(rq, metadata);
  im.SetBody(rq, body);
  const http::Response rs = im.Send(rq);
  Properties p;
  p.lastModified = ParseHttpDate(rs.Header("last-modified"));
  p.etag = rs.Header("etag");
  p.contentMd5 = rs.Header("content-md5");
  // Taken from the upload, because the Content-Length of this reply describes the reply's own body
  // and not the blob. That is also why PropertiesFromHeaders is not used.
  p.contentLength = body.size;
  p.blobType = "BlockBlob";
  return p;
}

// Only stages the block: the blob's content does not change until PutBlockList names the id.
void BlobClient::PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                          const Upload& body, const std::string& contentMd5) {
  const Impl& im = *m_impl;
  // A Base64 id may contain '+', '/' and '=', which have meanings of their own in a query; "QUI="
  // has to travel as "QUI%3D".
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "comp=block&blockid=" + PercentEncode(blockId));
  if (!contentMd5.empty()) rq.headers.emplace_back("Content-MD5", contentMd5);
  im.SetBody(rq, body);
  im.Send(rq);
}

// The order of blockIds is the order of the content. The metadata belong to this commit, so those
// the blob had before are not kept unless passed again. The properties answered hold no length, as
// the reply does not tell it.
Properties BlobClient::PutBlockList(const std::string& container, const std::string& blob,
                                    const std::vector<std::string>& blockIds, const Metadata& metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "comp=blocklist");
  AddMetadata(rq, metadata);
  pugi::xml_document doc;
  // pugixml writes a declaration of its own only when the document has none, so adding this one
  // fixes its encoding attribute and keeps it single.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node list = doc.append_child("BlockList");
  // "Latest" makes the service take the staged block of that id if there is one and the committed
  // block otherwise, so a list may mix new blocks with ones already in the blob.
  for (const auto& id : blockIds) list.append_child("Latest").text().set(id.c_str());
  struct Writer : pugi::xml_writer {
    std::string* out;
    void write(const void* data, std::size_t size) override { out->append(static_cast<const char*>(data), size); }
  } writer;
  // The document is written straight into the request's own body. This has to be finished before
  // Send, since the body's size goes into the signature.
  writer.out = &rq.ownedBody;
  doc.save(writer, "", pugi::format_raw);
  const http::Response rs = im.Send(rq);
  Properties p;
  p.lastModified = ParseHttpDate(rs.Header("last-modified"));
  p.etag = rs.Header("etag");
  p.blobType = "BlockBlob";
  return p;
}

std::vector<BlockItem> BlobClient::GetBlockList(const std::string& container, const std::string& blob,
                                                 bool uncommitted) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("GET", im.Path(container, blob),
                                   uncommitted ? "blocklisttype=all&comp=blocklist" : "blocklisttype=committed&comp=blocklist");
  const http::Response rs = im.Send(rq);
  pugi::xml_document doc;
  LoadXml(doc, rs, "block list");
  std::vector<BlockItem> blocks;
  // Committed blocks come first, in the order they make up the blob. BlockItem does not say which
  // list an entry came from, and an id that is both committed and staged again appears twice when
  // uncommitted is set.
  for (const pugi::xml_node b : doc.child("BlockList").child("CommittedBlocks").children("Block"))
    blocks.push_back(BlockItem{Child(b, "Name"), Number(Child(b, "Size"))});
  if (uncommitted)
    for (const pugi::xml_node b : doc.child("BlockList").child("UncommittedBlocks").children("Block"))
      blocks.push_back(BlockItem{Child(b, "Name"), Number(Child(b, "Size"))});
  return blocks;
}

std::uint64_t BlobClient::GetRange(const std::string& container, const std::string& blob, std::uint64_t offset,
                                   std::uint64_t length, const Download& into, Properties* properties,
                                   Metadata* metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("GET", im.Path(container, blob), "");
  // The accept callback needs the metadata too, so they are captured for it even when the caller
  // wants none returned.
  if (metadata || into.accept) {
    rq.capturePrefix = kMetaPrefix;
    rq.captureKeepsCase = true;
  }
  if (into.accept)
    rq.acceptReply = [&into](const http::Response& answer) {
      Metadata held;
      MetadataFromHeaders(answer, held);
      return into.accept(held);
    };
  // The layer sends the range itself, so that a reply broken off is asked for from its next byte.
  rq.resumable = true;
  rq.rangeHeader = "x-ms-range";
  // Offset 100 with length 50 asks for bytes 100 to 149. For the whole blob both numbers are set
  // to 0, so the marker value never goes on as an offset.
  rq.rangeWhole = offset == std::numeric_limits<std::uint64_t>::max();
  rq.rangeOffset = rq.rangeWhole ? 0 : offset;
  rq.rangeLength = rq.rangeWhole ? 0 : length;
  if (into.write) {
    rq.writeReply = into.write;
    rq.replyStream = into.stream;
    rq.gatherReply = into.gather;
  } else {
    rq.recvBuffer = into.buffer;
    rq.recvCapacity = into.capacity;
    // Without a buffer nothing may arrive: an empty buffer still bounds the reply.
    static std::uint8_t none;
    // The byte only supplies an address that is not null; a null buffer has to come with capacity
    // 0, so that nothing is written to it.
    if (!rq.recvBuffer) rq.recvBuffer = &none;
  }
  rq.objectData = true;
  http::Response rs, refused;
  try {
    rs = im.Send(rq, {}, &refused);
  } catch (const StorageError& e) {
    // Only a 412 on a continued read means the blob changed midway; resumedFrom tells how many
    // bytes had arrived by then. With 0 the very first request was refused, and the service's own
    // error passes on unchanged.
    if (e.Status() != 412 || refused.resumedFrom == 0) throw;
    throw StorageError(412, e.Code(),
                       "the blob changed while it was read: " + std::to_string(refused.resumedFrom) +
                           " bytes had arrived when the rest no longer matched their version (" + blob + ")");
  }
  if (properties) {
    *properties = Properties();
    // For a partial read contentLength becomes the length of the whole blob, from Content-Range;
    // the number of bytes delivered is the return value.
    PropertiesFromHeaders(rs, *properties);
  }
  if (metadata) MetadataFromHeaders(rs, *metadata);
  return rs.received;
}

// Collects the reply through GetRange's callback form, so no capacity bounds it and a whole-blob
// read holds the entire blob in memory. If GetRange throws, the bytes gathered so far are
// discarded with the vector.
std::vector<std::uint8_t> BlobClient::Read(const std::string& container, const std::string& blob,
                                           std::uint64_t offset, std::uint64_t length, Properties* properties,
                                           Metadata* metadata) {
  std::vector<std::uint8_t> bytes;
  VectorSink sink{&bytes};
  Download into;
  into.write = VectorSink::Write;
  into.stream = &sink;
  GetRange(container, blob, offset, length, into, properties, metadata);
  return bytes;
}

CopyState BlobClient::StartCopy(const std::string& container, const std::string& blob,
                                const std::string& sourceContainer, const std::string& sourceBlob,
                                const Metadata& metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "");
  std::string source = im.account.scheme + "://" + im.account.host + im.Path(sourceContainer, sourceBlob);
  // The service reads the source with the signature the URL carries; a key account's own blobs
  // need none.
  if (im.options.sasSource) {
    // Asked once, here: the header keeps this signature for all attempts, while the request's own
    // query is renewed for each.
    const std::string s = NormaliseSas(im.options.sasSource());
    if (!s.empty()) source += "?" + s;
  } else if (im.account.key.empty() && !im.sas.empty()) {
    source += "?" + im.sas;
  }
  rq.headers.emplace_back("x-ms-copy-source", source);
  AddMetadata(rq, metadata);
  const http::Response rs = im.Send(rq);
  CopyState c;
  c.id = rs.Header("x-ms-copy-id");
  c.status = CopyStatusOf(rs.Header("x-ms-copy-status"));
  // The query is cut off so that the signature does not travel on in the returned state. Progress
  // and description stay empty; GetBlobProperties reports them while a copy is pending.
  c.source = WithoutQuery(source);
  return c;
}

// Any 2xx counts as done, including the 202 by which the service accepts a change it has yet to
// carry out. Reading an archived blob back takes time, and archiveStatus shows it meanwhile.
void BlobClient::SetTier(const std::string& container, const std::string& blob, const std::string& tier,
                         const std::string& rehydratePriority) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "comp=tier");
  rq.headers.emplace_back("x-ms-access-tier", tier);
  if (!rehydratePriority.empty()) rq.headers.emplace_back("x-ms-rehydrate-priority", rehydratePriority);
  im.Send(rq);
}

// A missing container also answers 404 and so gives false. A blob that still has snapshots is
// refused by the service, and that raises StorageError.
bool BlobClient::DeleteBlob(const std::string& container, const std::string& blob) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("DELETE", im.Path(container, blob), "");
  const http::Response rs = im.Send(rq, {404});
  return rs.status != 404;
}

// Creates the blob empty, and its content then comes through AppendBlock. No condition is sent, so
// an existing blob of that name is replaced.
void BlobClient::CreateAppendBlob(const std::string& container, const std::string& blob, const Metadata& metadata) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "");
  rq.headers.emplace_back("x-ms-blob-type", "AppendBlob");
  AddMetadata(rq, metadata);
  im.Send(rq);
}

// The blob must exist already as an append blob; any refusal, 404 included, raises StorageError.
// The request names no position, so the service puts the bytes at the current end.
void BlobClient::AppendBlock(const std::string& container, const std::string& blob, const Upload& body) {
  const Impl& im = *m_impl;
  http::Request rq = im.NewRequest("PUT", im.Path(container, blob), "comp=appendblock");
  im.SetBody(rq, body);
  im.Send(rq);
}

}  // namespace azstore
