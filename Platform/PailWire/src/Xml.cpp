// Replies of the service. Every reply is outside input: a document that does not parse, or lacks
// what the operation needs, is a failure of that operation, never a crash.
#include <pugixml.hpp>

#include <cstdlib>

#include "Internal.h"

namespace pailwire {

namespace {
bool Load(pugi::xml_document& doc, const std::string& body) {
  return !body.empty() && doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

bool ToU64(const char* text, std::uint64_t& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-') return false;
  value = v;
  return true;
}

std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}
}  // namespace

bool IsErrorDocument(const std::string& body) {
  pugi::xml_document doc;
  return Load(doc, body) && doc.child("Error");
}

bool ParseError(const std::string& body, ErrorInfo& error) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto e = doc.child("Error");
  if (!e) return false;
  error.code = e.child_value("Code");
  error.message = e.child_value("Message");
  return !error.code.empty();
}

bool ParseListBuckets(const std::string& body, std::vector<std::pair<std::string, std::uint64_t>>& buckets) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("ListAllMyBucketsResult");
  if (!root) return false;
  for (auto b : root.child("Buckets").children("Bucket")) {
    const std::string name = b.child_value("Name");
    if (name.empty()) return false;
    buckets.emplace_back(name, ParseIsoTime(b.child_value("CreationDate")));
  }
  return true;
}

bool ParseListObjectsV2(const std::string& body, CS3ListPage& page) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("ListBucketResult");
  if (!root) return false;
  for (auto c : root.children("Contents")) {
    CS3ObjectInfo info;
    info.key = c.child_value("Key");
    if (info.key.empty() || !ToU64(c.child_value("Size"), info.size)) return false;
    info.lastModified = ParseIsoTime(c.child_value("LastModified"));
    info.etag = Unquote(c.child_value("ETag"));
    info.storageClass = c.child_value("StorageClass");
    page.objects.push_back(std::move(info));
  }
  for (auto p : root.children("CommonPrefixes")) page.commonPrefixes.emplace_back(p.child_value("Prefix"));
  page.truncated = std::string(root.child_value("IsTruncated")) == "true";
  page.nextContinuationToken = root.child_value("NextContinuationToken");
  // A truncated page without a way on would make the caller loop for ever.
  return !page.truncated || !page.nextContinuationToken.empty();
}

bool ParseInitiate(const std::string& body, std::string& uploadId) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  uploadId = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  return !uploadId.empty();
}

bool ParseListUploads(const std::string& body, std::vector<UploadEntry>& uploads, bool& truncated,
                      std::string& nextKey, std::string& nextUploadId) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("ListMultipartUploadsResult");
  if (!root) return false;
  for (auto u : root.children("Upload")) {
    UploadEntry e{u.child_value("Key"), u.child_value("UploadId"), u.child_value("Initiated")};
    if (e.key.empty() || e.uploadId.empty()) return false;
    uploads.push_back(std::move(e));
  }
  truncated = std::string(root.child_value("IsTruncated")) == "true";
  nextKey = root.child_value("NextKeyMarker");
  nextUploadId = root.child_value("NextUploadIdMarker");
  return !truncated || !nextKey.empty();
}

bool UploadMarkers::MovesOn(const std::string& keyMarker, const std::string& idMarker, const std::string& what,
                            CS3Result& failure) {
  if (m_seen.insert({keyMarker, idMarker}).second) return true;
  failure = Failure(200, "MalformedReply",
                    "the multipart uploads of " + what + " do not move forward: the store repeated the markers " +
                        keyMarker + " / " + idMarker);
  return false;
}

bool ParseListParts(const std::string& body, std::vector<PartEntry>& parts, bool& truncated, std::uint32_t& next) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("ListPartsResult");
  // The test server names the root differently; the content is the same.
  if (!root) root = doc.child("ListPartsResponse");
  if (!root) return false;
  for (auto p : root.children("Part")) {
    PartEntry e;
    std::uint64_t number = 0;
    if (!ToU64(p.child_value("PartNumber"), number) || number == 0 || number > 10000) return false;
    if (!ToU64(p.child_value("Size"), e.size)) return false;
    e.number = static_cast<std::uint32_t>(number);
    e.etag = Unquote(p.child_value("ETag"));
    parts.push_back(std::move(e));
  }
  truncated = std::string(root.child_value("IsTruncated")) == "true";
  std::uint64_t n = 0;
  ToU64(root.child_value("NextPartNumberMarker"), n);
  next = static_cast<std::uint32_t>(n);
  return !truncated || n > 0;
}

bool ParseLocation(const std::string& body, std::string& region) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("LocationConstraint");
  if (!root) return false;
  region = root.child_value();
  return true;
}

bool ParseCopyPart(const std::string& body, std::string& etag) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("CopyPartResult");
  if (!root) root = doc.child("CopyObjectResult");
  if (!root) return false;
  etag = Unquote(root.child_value("ETag"));
  return !etag.empty();
}

bool ParseDeleteResult(const std::string& body, std::vector<std::pair<std::string, std::string>>& errors) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return false;
  auto root = doc.child("DeleteResult");
  if (!root) return false;
  for (auto e : root.children("Error"))
    errors.emplace_back(e.child_value("Key"), std::string(e.child_value("Code")) + ": " + e.child_value("Message"));
  return true;
}

}  // namespace pailwire
