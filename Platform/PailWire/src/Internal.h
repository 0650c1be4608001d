// What the library's parts share: the endpoint core (configuration, signer, HTTP client), the
// attribute encodings and small XML helpers. Nothing here is exported.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Http/Http.h"
#include "PailWire/PailWire.h"
#include "PailWire/SigV4.h"

namespace pailwire {

using http::WorkPool;

// x-amz-meta-* headers arrive in `captured`, in order, the prefix removed.
using HttpResponse = http::Response;

struct HttpRequest {
  std::string method = "GET";
  std::string bucket;        // empty: the service itself
  std::string key;           // raw UTF-8
  HeaderList query;          // raw names and values
  HeaderList headers;        // lower-case names
  const std::uint8_t* body = nullptr;  // the caller's bytes, sent without a copy
  std::uint64_t bodySize = 0;
  std::string ownedBody;     // small bodies the library builds (XML)
  std::string payloadHash;   // precomputed, else computed when the signature needs it
  std::uint8_t* recvBuffer = nullptr;  // a successful answer's body goes here, bounded
  std::uint64_t recvCapacity = 0;
  // In place of recvBuffer: a successful answer's body goes through this (http::Request's).
  std::size_t (*writeReply)(char* from, std::size_t size, std::size_t count, void* stream) = nullptr;
  void* replyStream = nullptr;
  std::size_t gatherReply = 0;  // http::Request::gatherReply
  std::function<bool(const HttpResponse&)> acceptReply;  // http::Request::acceptReply
  std::uint64_t replyLimit = 0;  // a reply kept in the response's body beyond this fails (0: none)
  CCloudInterface::RateCallback rate = nullptr;
  void* rateUser = nullptr;
  std::function<void(std::uint64_t)> progress;  // bytes of the body sent so far, per chunk
  bool objectData = false;     // the reply carries object data (the low-speed limit applies)
  // A ranged read that a broken reply does not start again (http::Request::resumable): the range
  // goes as the "range" header of every attempt, the rest asked for with If-Match.
  bool resumable = false;
  std::uint64_t rangeOffset = 0;
  std::uint64_t rangeLength = 0;
  std::uint64_t copiedBytes = 0;  // what a server-side copy moves: its deadline grows with it
  // Completions and copies may answer 200 with an error document: that is then their answer, and
  // a transient one (InternalError, SlowDown, ServiceUnavailable) is retried like a 5xx.
  bool errorIn200 = false;
};

// One endpoint: its configuration, the signer and the HTTP client that carries its requests.
struct EndpointCore {
  explicit EndpointCore(const CAWSEndpointConfig& c);

  // Sends the request, retrying 5xx, SlowDown and transport failures with back-off. A 2xx answer
  // is success; anything else is a result carrying status, code and text.
  CS3Result Execute(HttpRequest& request, HttpResponse& response);
  void SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError);
  std::string ResourceText(const HttpRequest& request) const;

  CAWSEndpointConfig config;
  SigV4Signer signer;
  std::unique_ptr<http::Client> client;
};

CS3Result Failure(std::uint16_t status, const std::string& code, const std::string& text);
void LogLine(const std::string& line);
bool LogEnabled();

// ---- names and encodings (Codec.cpp) ------------------------------------------------------------
std::string Utf8(const CString& s);
CString Wide(std::string_view s);
// Lower case with "_" as "-": how metadata names travel and how they are compared.
std::string NormaliseName(std::string_view name);
bool IsSecurityItem(std::string_view utf8Name);
std::string EncodeMetadataValue(std::string_view value);
std::string DecodeMetadataValue(std::string_view value);
std::string EncodeTagValue(std::string_view value);
bool DecodeTagValue(std::string_view value, std::string& out);
// A value longer than one tag holds goes into continuation tags "name.2", "name.3", ...
constexpr std::size_t kTagValueLimit = 256;
constexpr std::size_t kTagKeyLimit = 128;
constexpr std::size_t kObjectTagLimit = 10;
constexpr std::size_t kBucketTagLimit = 50;
constexpr std::size_t kMetadataLimit = 2048;
std::vector<std::pair<std::string, std::string>> SplitTag(const std::string& name, const std::string& value);
// Joins continuation tags back; names keep the spelling of the first tag. False when a value does
// not decode or a continuation lacks its first part.
bool JoinTags(const std::vector<std::pair<std::string, std::string>>& tags,
              std::map<std::string, std::pair<std::string, std::string>>& out);
std::string TaggingXml(const std::map<std::string, std::pair<std::string, std::string>>& tags, CS3Result& result,
                       std::size_t limit);
std::string TaggingHeader(const std::map<std::string, std::pair<std::string, std::string>>& tags, CS3Result& result);
bool ParseTagging(const std::string& xml, std::map<std::string, std::pair<std::string, std::string>>& out);
std::string Base64Md5(const void* data, std::size_t size);
std::string Base64(const std::uint8_t* data, std::size_t size);
std::uint64_t ParseIsoTime(std::string_view text);  // FILETIME ticks, 0 when not a time
std::uint64_t ParseHttpTime(std::string_view text);
std::string XmlEscape(std::string_view s);

// ---- XML replies (Xml.cpp) ---------------------------------------------------------------------
struct ErrorInfo {
  std::string code;
  std::string message;
};
bool ParseError(const std::string& body, ErrorInfo& error);
bool ParseListBuckets(const std::string& body, std::vector<std::pair<std::string, std::uint64_t>>& buckets);
bool ParseListObjectsV2(const std::string& body, CS3ListPage& page);
bool ParseInitiate(const std::string& body, std::string& uploadId);
struct UploadEntry {
  std::string key;
  std::string uploadId;
  std::string initiated;
};
bool ParseListUploads(const std::string& body, std::vector<UploadEntry>& uploads, bool& truncated,
                      std::string& nextKey, std::string& nextUploadId);
// Remembers the markers of an upload listing's pages; false (with a failure) when a page leads
// back to where an earlier one did, which would make the listing go round for ever.
class UploadMarkers {
 public:
  bool MovesOn(const std::string& keyMarker, const std::string& idMarker, const std::string& what, CS3Result& failure);

 private:
  std::set<std::pair<std::string, std::string>> m_seen;
};
struct PartEntry {
  std::uint32_t number = 0;
  std::uint64_t size = 0;
  std::string etag;
};
bool ParseListParts(const std::string& body, std::vector<PartEntry>& parts, bool& truncated, std::uint32_t& next);
bool ParseLocation(const std::string& body, std::string& region);
bool ParseCopyPart(const std::string& body, std::string& etag);
bool ParseDeleteResult(const std::string& body, std::vector<std::pair<std::string, std::string>>& errors);
// A 200 answer whose body is an <Error> document (complete and copy may answer so).
bool IsErrorDocument(const std::string& body);

// ---- shared state of handles -------------------------------------------------------------------
struct BucketState {
  std::shared_ptr<EndpointCore> core;
  std::string name;
  CString suffix;
  std::mutex lock;
  std::atomic<std::uint64_t> creationTime{0};
  // name -> value, in the spelling the caller gave the name
  std::map<CString, CString> attributes;
  std::map<std::string, std::string> uploads;  // key -> newest unfinished upload id
  bool uploadsLoaded = false;
};

struct ObjectState {
  std::shared_ptr<BucketState> bucket;
  std::string key;
  CString keyW;
  std::mutex lock;
  bool headLoaded = false;
  std::uint64_t size = 0;
  std::uint64_t lastModified = 0;
  std::string etag;
  std::string storageClass;
  // normalised name -> (name as given, value)
  std::map<std::string, std::pair<std::string, std::string>> metadata;
  std::map<std::string, std::pair<std::string, std::string>> tags;
  bool tagsLoaded = false;
  std::map<std::uint64_t, refcnt_ptr<CAWSEndpoint::CUploadPart>> parts;
  std::string resumeUploadId;  // the unfinished upload ListParts found
  // Texts handed out by metadata getters stay alive as long as the state.
  std::map<std::string, CString> getterTexts;
};
const char16_t* GetterText(ObjectState& object, const std::string& norm, const std::string& value);
const char16_t* ObjectMetadataGetter(void* item, const char16_t* key);

// Requests every part uses.
HttpRequest ObjectRequest(const std::string& method, const BucketState& bucket, const std::string& key);
void AddMetadataHeaders(HttpRequest& request, const ObjectState& object, CS3Result& result);
void TakeHead(ObjectState& object, const HttpResponse& response);
CS3Result FetchTags(ObjectState& object);
CS3Result PutTags(ObjectState& object);
CS3Result HeadOf(BucketState& bucket, const std::string& key, ObjectState& out);
CS3Result CopyObject(BucketState& bucket, const std::string& source, ObjectState& target, bool replaceAttributes);
CS3Result FindUpload(BucketState& bucket, const std::string& key, std::string& uploadId);
CS3Result CompleteUpload(BucketState& bucket, const std::string& key, const std::string& uploadId,
                         const std::map<std::uint32_t, std::string>& parts);
CS3Result AbortUpload(BucketState& bucket, const std::string& key, const std::string& uploadId);
// The ids of every unfinished upload of exactly this key, newest last.
CS3Result ListUploadsOf(BucketState& bucket, const std::string& key, std::vector<UploadEntry>& uploads);

// One range of an object into the caller's buffer, or through the sink when the buffer is null;
// fewer or more bytes than asked is a failure. accept, when given, sees each answer's metadata items
// (names as sent, values encoded) before any byte of it is handed on, and may refuse it.
CS3Result RangedGet(ObjectState& object, void* buffer, std::uint64_t offset, std::uint64_t length,
                    CCloudInterface::RateCallback rate, void* rateUser,
                    const std::function<bool(const HeaderList&)>& accept = {},
                    const CCloudInterface::CReadSink* sink = nullptr);
refcnt_ptr<CCloudInterface::CObjectReader> MakeReader(std::shared_ptr<ObjectState> object);
refcnt_ptr<CCloudInterface::CObjectWriter> MakeWriter(std::shared_ptr<ObjectState> object);
CS3Result StartListing(std::shared_ptr<BucketState> bucket, const CString& prefix,
                       CAWSEndpoint::CBucket::NameFilter filter, bool metadata, std::uint32_t nameFormat,
                       void* user, CCloudInterface::ListCallback callback, void* context);

}  // namespace pailwire
