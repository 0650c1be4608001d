// The blob service of a storage account over the HTTP layer: accounts from connection strings,
// Shared Key and shared-access-signature signing, containers, block and append blobs, segmented
// listings, metadata, tiers, server-side copies, block lists and ranged reads.
//
// Every call is synchronous and runs on the caller's thread; callers that want it in the
// background post it to http::WorkPool. A refused or failed request raises StorageError; bad
// arguments (an unusable connection string, say) raise std::invalid_argument.
//
// Names, metadata names and values are UTF-8 here; the callers convert.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Http/Http.h"

#define KVAZURE_API __attribute__((visibility("default")))

namespace azstore {

// One failure of the service or of the way to it: the HTTP status (0 when no answer arrived),
// the service's error code (empty when it sent none) and the message (the service's, or the
// transport's). what() is the message.
class KVAZURE_API StorageError : public std::runtime_error, public http::AnswerError {
 public:
  StorageError(long status, std::string code, const std::string& message, std::string transportReason = {});
  long Status() const { return m_status; }
  const std::string& Code() const { return m_code; }
  // Why no answer arrived, in words ("timed out", "connection refused"); empty when one did.
  const std::string& TransportReason() const { return m_transportReason; }
  long AnswerStatus() const override { return m_status; }
  const std::string& AnswerCode() const override { return m_code; }
  const std::string& AnswerReason() const override { return m_transportReason; }

 private:
  long m_status;
  std::string m_code;
  std::string m_transportReason;
};

// A connection string taken apart ("Name=value;Name=value"; names as the service documents them,
// compared without case). Exactly one credential: AccountKey or SharedAccessSignature.
struct KVAZURE_API AccountInfo {
  std::string name;          // AccountName; for a SAS account without one, taken from the endpoint
  std::string key;           // AccountKey as configured (Base64), empty without
  std::string sas;           // SharedAccessSignature as configured, without a leading '?'
  std::string scheme;        // "https" or "http"
  std::string host;          // host[:port] as it goes into URLs
  std::string basePath;      // "" for host-style endpoints, "/<account>" for path-style ones
  std::string BlobEndpoint() const { return scheme + "://" + host + basePath; }
  // Throws std::invalid_argument naming what is wrong (no credential, an endpoint that is not a
  // URL, a key that is not Base64, ...). Never puts the key or the signature into the message.
  static AccountInfo Parse(const std::string& connectionString);
};

using Metadata = std::map<std::string, std::string>;  // names compared exactly

enum class CopyStatus { Invalid = 0, Pending = 1, Success = 2, Aborted = 3, Failed = 4 };

struct CopyState {
  std::string id;
  CopyStatus status = CopyStatus::Invalid;
  std::string source;
  std::string progress;     // "copied/total" as sent
  std::string description;  // the service's text for a failed or aborted copy
};

struct Properties {
  std::uint64_t lastModified = 0;  // 100-ns intervals since 1601-01-01 UTC; 0: unknown
  std::string etag;                // as the service sends it, quotes included
  std::uint64_t contentLength = 0;
  std::string contentMd5;          // Base64 as sent, empty when none
  std::string blobType;            // "BlockBlob", "AppendBlob", "PageBlob"
  std::string accessTier;          // "Hot", "Cool", "Archive", ... ; empty when not reported
  std::string archiveStatus;       // "rehydrate-pending-to-hot", "rehydrate-pending-to-cool" or empty
  CopyState copy;
};

struct BlobItem {
  std::string name;
  Properties properties;
  Metadata metadata;  // filled when the listing asked for it
};

struct BlobPage {
  std::vector<BlobItem> blobs;
  std::vector<std::string> prefixes;  // name prefixes (never for flat listings)
  std::string nextMarker;             // empty on the last page
};

struct ContainerPage {
  std::vector<std::string> names;
  std::string nextMarker;  // empty on the last page
};

struct BlockItem {
  std::string id;  // Base64 as the service lists it
  std::uint64_t size = 0;
};

// Where an upload's body comes from: the caller's bytes, or a stream read through callbacks of
// libcurl's shape (a retried request is rewound through `seek`; without it a request whose body
// has started to leave is not retried).
struct Upload {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::size_t (*read)(char* to, std::size_t size, std::size_t count, void* stream) = nullptr;
  int (*seek)(void* stream, std::int64_t offset, int origin) = nullptr;
  void* stream = nullptr;
};

// Where a download's body goes: the caller's buffer (bounded; longer answers fail), or a stream
// written through a callback of libcurl's shape.
struct Download {
  std::uint8_t* buffer = nullptr;
  std::uint64_t capacity = 0;
  std::size_t (*write)(char* from, std::size_t size, std::size_t count, void* stream) = nullptr;
  void* stream = nullptr;
  std::size_t gather = 0;  // http::Request::gatherReply for `write`
  // Sees each answer's metadata before any byte of it is handed on; false refuses the answer and the
  // read fails (a StorageError) without retrying.
  std::function<bool(const Metadata&)> accept;
};

struct ClientOptions {
  std::string userAgent;          // sent as "User-Agent" with every request
  http::RetryPolicy retryPolicy;  // empty: StorageRetry
  // The policy decides within these bounds: attempts of one request (first included), and the
  // time it may take with its attempts and waits (0: none). Where the policy leaves the wait to
  // the layer, it is http::BackoffMs from the first delay doubling up to the cap; a Retry-After
  // of the service lengthens it.
  std::uint32_t maxAttempts = 10;
  std::uint32_t retryFirstDelayMs = 100;
  std::uint32_t retryDelayCapMs = 20000;
  std::uint32_t retryTimeLimitMs = 120000;
  // An attempt whose transfer moves no byte for this long fails (and is retried; a read goes on
  // from the bytes it has). 0: no limit.
  std::uint32_t stallTimeoutSeconds = 60;
  std::function<void(std::chrono::milliseconds)> sleep;  // tests see the waits without waiting
  std::string caFile;             // trusted in place of the system's store when set
  std::uint32_t listPageSize = 0; // "maxresults" of listings, 0: the service's own page size
  std::uint32_t requestLimit = 0; // requests in flight at once, 0: any number
  // Signature of every request of a key-vault account: asked before every attempt, used in
  // place of AccountInfo::sas (a token refreshed while the account lives).
  std::function<std::string()> sasSource;
  // The log: 0 off, 1 error, 2 warning, 3 informational, 4 verbose. A line never holds the key,
  // a signature, a shared access signature or a token.
  int logLevel = 0;
  std::function<void(int level, const std::string& line)> log;
};

// What the layer retries by itself when no policy is given: transport failures a new attempt may
// not meet, 408, 500, 502, 503 and 504.
KVAZURE_API http::Verdict StorageRetry(const http::Request&, const http::Response&, const http::Attempt&);

class KVAZURE_API BlobClient {
 public:
  BlobClient(AccountInfo account, ClientOptions options);
  ~BlobClient();
  BlobClient(const BlobClient&) = delete;
  BlobClient& operator=(const BlobClient&) = delete;

  const AccountInfo& Account() const;
  const ClientOptions& Options() const;

  // --- the account -----------------------------------------------------------------------------
  ContainerPage ListContainers(const std::string& prefix, const std::string& marker);

  // --- containers ------------------------------------------------------------------------------
  // False when the container does not exist (404); else fills what is asked for.
  bool GetContainerProperties(const std::string& container, Properties* properties, Metadata* metadata);
  // False when it existed already (409 ContainerAlreadyExists). No public access.
  bool CreateContainer(const std::string& container);
  void SetContainerMetadata(const std::string& container, const Metadata& metadata);
  void DeleteContainer(const std::string& container);
  // One page of a flat listing (no delimiter) of the blobs whose names begin with the prefix.
  BlobPage ListBlobs(const std::string& container, const std::string& prefix, const std::string& marker,
                     bool withMetadata);

  // --- blobs -----------------------------------------------------------------------------------
  // False when the blob does not exist (404); else properties (tier, archive and copy state
  // included) and metadata.
  bool GetBlobProperties(const std::string& container, const std::string& blob, Properties* properties,
                         Metadata* metadata);
  void SetBlobMetadata(const std::string& container, const std::string& blob, const Metadata& metadata);
  // The whole block blob in one request. contentMd5 (Base64, may be empty) is sent for the
  // service to check. Answers the properties the reply carries (ETag, Last-Modified, Content-MD5).
  Properties PutBlob(const std::string& container, const std::string& blob, const Upload& body,
                     const Metadata& metadata, const std::string& contentMd5 = {});
  void PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                const Upload& body, const std::string& contentMd5 = {});
  Properties PutBlockList(const std::string& container, const std::string& blob,
                          const std::vector<std::string>& blockIds, const Metadata& metadata);
  // The committed blocks, then with uncommitted the blocks staged and not yet committed (a blob
  // that has only those still answers); a missing blob raises StorageError with status 404.
  std::vector<BlockItem> GetBlockList(const std::string& container, const std::string& blob,
                                      bool uncommitted = false);
  // Reads [offset, offset + length): offset UINT64_MAX reads the whole blob, length 0 reads from
  // the offset to the end. Answers the bytes received; a reply longer than a bounded buffer raises
  // StorageError (status 200, code "BufferOverflow"). Fills properties and metadata from the reply
  // when asked (a read's reply reports no tier and no archive state). A reply broken off is taken
  // up from its next byte, of the same version of the blob only: a blob replaced meanwhile raises
  // StorageError with status 412 and says so, and nothing of the new version has been delivered.
  std::uint64_t GetRange(const std::string& container, const std::string& blob, std::uint64_t offset,
                         std::uint64_t length, const Download& into, Properties* properties = nullptr,
                         Metadata* metadata = nullptr);
  std::vector<std::uint8_t> Read(const std::string& container, const std::string& blob, std::uint64_t offset,
                                 std::uint64_t length, Properties* properties = nullptr,
                                 Metadata* metadata = nullptr);
  // A server-side copy of a blob of this account into `blob`, with the given metadata. Answers
  // the copy state the reply reports (pending or success).
  CopyState StartCopy(const std::string& container, const std::string& blob, const std::string& sourceContainer,
                      const std::string& sourceBlob, const Metadata& metadata);
  // tier "Hot", "Cool" or "Archive"; the priority header goes with this request only, when given.
  void SetTier(const std::string& container, const std::string& blob, const std::string& tier,
               const std::string& rehydratePriority = {});
  // False when the blob did not exist. Snapshots are not deleted.
  bool DeleteBlob(const std::string& container, const std::string& blob);
  void CreateAppendBlob(const std::string& container, const std::string& blob, const Metadata& metadata);
  void AppendBlock(const std::string& container, const std::string& blob, const Upload& body);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace azstore
