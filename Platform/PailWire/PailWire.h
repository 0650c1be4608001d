// The S3 access library: providers and endpoints from configuration, buckets, objects, upload
// parts, object readers and writers, listings and the log hook, over libcurl with AWS Signature
// Version 4.
//
// No exception leaves a public call or a callback. Every call that can reach the service answers
// a CS3Result: the HTTP status (0 for a transport failure), the service's error code and this
// library's message text. Calls that only read or change what a handle already holds answer their
// value directly.
//
// Where attributes travel (see Codec.h for the encodings and their limits):
//   * object attributes whose names are the seven security items ("Korvane_Owner", "Korvane_Group",
//     "Korvane_Dacl", "Korvane_Sacl", "Korvane_SaclLabel", "Korvane_SaclAttribute",
//     "Korvane_SaclScope") are object tags, because tags can be rewritten in place while user
//     metadata can only be replaced by copying the object;
//   * every other object attribute is user metadata, sent as x-amz-meta- and the name in lower
//     case with "_" as "-", matched ignoring case and either separator;
//   * bucket attributes are the bucket's tagging (or the bucket's metadata object, by choice of
//     the caller).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloudInterface.h"
#include "Win/CString.h"
#include "Win/Variant.h"
#include "refcnt_ptr.h"

#define PAILWIRE_API __attribute__((visibility("default")))

namespace pailwire {
struct EndpointCore;
struct BucketState;
struct ObjectState;
}  // namespace pailwire

// The outcome of one call that reached (or tried to reach) the service.
class PAILWIRE_API CS3Result {
 public:
  CS3Result() = default;
  CS3Result(std::uint16_t httpStatus, std::string code, std::string message, std::string transportReason = {})
      : m_ok(false),
        m_status(httpStatus),
        m_code(std::move(code)),
        m_message(std::move(message)),
        m_transportReason(std::move(transportReason)) {}
  static CS3Result Success() { return CS3Result(); }

  bool ok() const { return m_ok; }
  explicit operator bool() const { return m_ok; }
  // 0 when no HTTP answer arrived (connection refused, time-out, reset).
  std::uint16_t HttpStatus() const { return m_status; }
  // The service's code ("NoSuchKey", "SlowDown", ...), or this library's own ("ShortRead").
  const std::string& Code() const { return m_code; }
  // This library's text: code, service message, HTTP status and the request line.
  const std::string& Message() const { return m_message; }
  const char* What() const { return m_ok ? nullptr : m_message.c_str(); }
  // Why no HTTP answer arrived, in words ("timed out", "connection refused"); empty otherwise.
  const std::string& TransportReason() const { return m_transportReason; }
  // The service answered that the bucket or object does not exist (a HEAD answer has no body to
  // name the error, so the status alone decides).
  bool NotFound() const { return !m_ok && m_status == 404; }

 private:
  bool m_ok = true;
  std::uint16_t m_status = 200;
  std::string m_code;
  std::string m_message;
  std::string m_transportReason;
};

// One endpoint's settings. Credentials live here and nowhere else; nothing logs them.
struct PAILWIRE_API CAWSEndpointConfig {
  std::string typeName;     // file-system type of the plug-in the endpoint serves
  std::string serial;       // configured serial, may be empty
  std::string host;         // host[:port]
  std::string region = "us-east-1";
  bool virtualHosted = false;  // bucket.host/key instead of host/bucket/key
  bool useTls = true;
  bool verifyTls = true;
  std::string caFile;       // extra trust anchors, empty for the system's
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::string bucketName;   // the one bucket of a single-bucket endpoint
  std::string nameSuffix;   // last part of the names of this endpoint's metadata buckets
  std::uint32_t requestLimit = 0;  // requests in flight at once; 0 means no limit
  // Retries of 5xx, SlowDown and transport failures (http::BackoffMs): the first wait, doubling
  // up to the cap with a jitter of +-20%, a Retry-After the store sends honoured, and no retry
  // that would take the request with its attempts and waits past retryTotalMs (0: no bound).
  std::uint32_t maxAttempts = 10;  // first try included
  std::uint32_t retryBaseMs = 100;
  std::uint32_t retryCapMs = 20000;
  std::uint32_t retryTotalMs = 120000;
  bool signPayloadOverTls = false; // over plain HTTP every payload is signed
  // Deadlines of each attempt of a request; one that is missed fails the attempt like a broken
  // connection (retried, then reported). A transfer of object data slower than lowSpeedLimit
  // bytes/s for lowSpeedTime seconds fails; any other request fails when no byte moves for
  // lowSpeedTime seconds. Every attempt ends at the latest after timeoutBaseMs plus the time its
  // payload (bytes sent, the reply's length, or the bytes a server-side copy moves) takes at
  // timeoutRate bytes/s. 0 turns the check off.
  std::uint32_t lowSpeedLimit = 1024;
  std::uint32_t lowSpeedTime = 60;
  std::uint32_t timeoutBaseMs = 300000;
  std::uint32_t timeoutRate = 64 * 1024;
  std::uint64_t copyPartSize = 512ull << 20;      // part size of a multipart copy
  std::uint64_t multipartCopyThreshold = 5ull << 30;  // above this a copy goes by parts
  std::uint32_t listPageSize = 1000;
  // When the caller gives a block's MD5, the ETag the store answers is compared with it as well:
  // a store that ignores Content-MD5 would otherwise keep damaged data silently. Turn it off for
  // buckets encrypted with KMS keys, whose ETags are not MD5 digests.
  bool verifyDigestByETag = true;

  std::string Scheme() const { return useTls ? "https" : "http"; }
};

// A provider: one account with one or more endpoints.
struct PAILWIRE_API CAWSProviderConfig {
  std::string name;
  std::vector<CAWSEndpointConfig> endpoints;
};

// The log hook. Lines are request lines with status and timing; never a credential, a signature
// or a presigned URL.
class PAILWIRE_API CAWSLogger {
 public:
  using LogFunction = void (*)(void* context, const char* text);
  // Replaces function and context together. Returns once no call of the previous hook is running
  // (a hook that replaces itself does not wait for its own call); none starts afterwards.
  static void SetLogFunction(LogFunction function, void* context);
  static void Log(const char* text);
};

// A page of ListObjectsV2.
struct PAILWIRE_API CS3ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::uint64_t lastModified = 0;  // FILETIME ticks
  std::string etag;
  std::string storageClass;
};
struct PAILWIRE_API CS3ListPage {
  std::vector<CS3ObjectInfo> objects;
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string nextContinuationToken;
};
struct PAILWIRE_API CS3HeadInfo {
  std::uint64_t size = 0;
  std::uint64_t lastModified = 0;
  std::string etag;
  std::string storageClass;
  std::map<std::string, std::string> metadata;  // names as received (lower case), values decoded
};

// A fixed set of threads on which asynchronous completions run, shared by several clients.
// Tasks run in the order posted, each on whichever thread is free first. Tasks may post further
// tasks. The destructor runs everything still queued (and what those post), then joins; it must
// not run on one of the executor's own threads.
class PAILWIRE_API CS3Executor {
 public:
  explicit CS3Executor(std::uint32_t threads);
  ~CS3Executor();
  CS3Executor(const CS3Executor&) = delete;
  CS3Executor& operator=(const CS3Executor&) = delete;
  void Post(std::function<void()> task);
  std::uint32_t Threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// A plain S3 client over one endpoint configuration: what a reader of CloudTrail logs needs, in
// blocking forms and in asynchronous forms whose callbacks run on the client's executor.
//
// With no host configured the client talks to the region's own S3 host (the global host for
// us-east-1). config.requestLimit bounds this client's requests in flight (0: none); a request
// beyond it waits for a slot on the thread that runs it. Keys go on the wire exactly as given:
// every byte outside the unreserved set is percent-encoded once, and the signature covers that
// same spelling.
class PAILWIRE_API CS3Client {
 public:
  explicit CS3Client(const CAWSEndpointConfig& config);
  // Completions of the asynchronous forms run on `executor` (the library's pool when null). The
  // executor must outlive every request started through this client.
  CS3Client(const CAWSEndpointConfig& config, std::shared_ptr<CS3Executor> executor);
  // A client over an endpoint's transport (same connections, limit and credentials).
  explicit CS3Client(std::shared_ptr<pailwire::EndpointCore> core);
  ~CS3Client();
  CS3Client(const CS3Client&) = delete;
  CS3Client& operator=(const CS3Client&) = delete;

  // The configuration an S3 client starts from when nothing is set: no host (the region's own),
  // virtual-hosted addressing, TLS verified against the system's trust anchors.
  static CAWSEndpointConfig DefaultConfig(const std::string& region);
  // The region's S3 host: "s3.amazonaws.com" for us-east-1, else "s3.<region>.amazonaws.com".
  // Empty when the text is not a region name (lower-case letters, digits and inner "-" only),
  // so that no outside text becomes a host name.
  static std::string RegionalHost(const std::string& region);
  // Connection settings of a registry key, recognised by name without regard to case: "Host",
  // "Addressing" ("path" or "virtual") and "CA File" as text, "Use TLS" and "Verify TLS" as
  // numbers (0 off). False, with the configuration unchanged, for any other name or a text
  // setting given as a number (or the reverse).
  static bool ApplySetting(CAWSEndpointConfig& config, const CString& name, const CString& text);
  static bool ApplySetting(CAWSEndpointConfig& config, const CString& name, std::uint32_t value);

  const CAWSEndpointConfig& Config() const;

  CS3Result GetBucketLocation(const std::string& bucket, std::string& region);
  CS3Result ListObjectsV2(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                          const std::string& continuationToken, std::uint32_t maxKeys, CS3ListPage& page);
  // The whole object. maxBytes (0: no bound) caps what is accepted: a declared Content-Length
  // above it fails before any of the body is read, and a body without one is cut off there. The
  // failure's code is "TooLarge".
  CS3Result GetObject(const std::string& bucket, const std::string& key, std::string& body,
                      std::uint64_t maxBytes = 0);
  // A missing object answers a failure whose NotFound() is true.
  CS3Result HeadObject(const std::string& bucket, const std::string& key, CS3HeadInfo& info);

  void ListObjectsV2Async(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                          const std::string& continuationToken, std::uint32_t maxKeys,
                          std::function<void(const CS3Result&, CS3ListPage&)> done);
  void GetObjectAsync(const std::string& bucket, const std::string& key,
                      std::function<void(const CS3Result&, std::string&)> done);
  void GetObjectAsync(const std::string& bucket, const std::string& key, std::uint64_t maxBytes,
                      std::function<void(const CS3Result&, std::string&)> done);
  void HeadObjectAsync(const std::string& bucket, const std::string& key,
                       std::function<void(const CS3Result&, CS3HeadInfo&)> done);

  std::shared_ptr<pailwire::EndpointCore> Core() const { return m_core; }

 private:
  void Post(std::function<void()> task);
  std::shared_ptr<pailwire::EndpointCore> m_core;
  std::shared_ptr<CS3Executor> m_executor;
};

class PAILWIRE_API CAWSEndpoint {
 public:
  class CBucket;
  class CObject;
  class CUploadPart;

  explicit CAWSEndpoint(const CAWSEndpointConfig& config);
  virtual ~CAWSEndpoint();

  // Requests in flight at once (0: no limit), and what to call when a request meets a network
  // failure (after its retries).
  virtual void SetRequestLimit(std::uint32_t limit, std::function<void()> onNetworkError);
  virtual void NewBucket(refcnt_ptr<CBucket>& bucket);
  // An empty handle when the buckets cannot be listed.
  virtual void ListBuckets(refcnt_ptr<CCloudList<CBucket>>& list);
  // The same, with what the service answered when they cannot be.
  CS3Result ListBuckets(refcnt_ptr<CCloudList<CBucket>>& list, int);
  virtual void GetTypeName(CString& name);
  virtual void GetSerial(CString& serial);
  virtual void GetBucketName(CString& name);
  virtual void GetNameSuffix(CString& suffix);
  virtual void GetMetadataBucketName(CString& name, const CString& systemId);
  virtual void GetTraceName(std::string& name);

  // Not in the table of the callers, but what tests and tools use.
  CS3Result ListBucketNames(std::vector<std::pair<std::string, std::uint64_t>>& buckets);
  const CAWSEndpointConfig& Config() const;
  std::shared_ptr<pailwire::EndpointCore> Core() const { return m_core; }

 private:
  std::shared_ptr<pailwire::EndpointCore> m_core;
};

// A stored part of an unfinished multipart upload, or a whole object standing for one block.
class PAILWIRE_API CAWSEndpoint::CUploadPart {
 public:
  CUploadPart(std::uint32_t number, std::uint64_t size, std::string etag)
      : m_number(number), m_size(size), m_etag(std::move(etag)) {}
  virtual ~CUploadPart();
  virtual CUploadPart& operator=(CUploadPart&&) { return *this; }
  virtual CUploadPart& operator=(const CUploadPart&) { return *this; }
  virtual std::uint32_t GetPartNumber() const { return m_number; }
  virtual std::uint64_t GetSize() const { return m_size; }
  virtual const std::string& GetETag() const { return m_etag; }

 private:
  std::uint32_t m_number;
  std::uint64_t m_size;
  std::string m_etag;
};

class PAILWIRE_API CAWSEndpoint::CBucket {
 public:
  explicit CBucket(std::shared_ptr<pailwire::EndpointCore> core);
  virtual ~CBucket();

  // Binds the handle to the bucket named `name`; the suffix is kept for the caller.
  virtual void Bind(const CString& name, const CString& nameSuffix);
  virtual CS3Result Exists(bool& exists);
  // Succeeds only when the bucket can be reached with these credentials.
  virtual CS3Result CheckBucket();
  // Creates the bucket in the endpoint's region.
  virtual CS3Result Create();
  // Loads the unfinished multipart uploads (key -> newest upload id).
  virtual CS3Result ListMultipartUploads();
  // Aborts every unfinished multipart upload of the key, whichever process started it, with the
  // parts it holds; an upload already gone counts as aborted. A writer of the key starts a new
  // upload afterwards.
  virtual CS3Result AbortMultipartUploads(const CString& key);
  // A lifecycle rule that aborts multipart uploads left unfinished for `days` days.
  virtual CS3Result SetAbortIncompleteUploads(std::uint32_t days);
  virtual void GetName(CString& name);
  virtual std::uint64_t GetCreationTime();
  virtual CS3Result DownloadTagging();
  virtual CS3Result UploadTagging();
  virtual CS3Result GetMetadataObjectSize(std::uint32_t& size);
  virtual CS3Result ReadMetadataObject(std::uint8_t* buffer, std::uint32_t size);
  virtual CS3Result WriteMetadataObject(const std::uint8_t* buffer, std::uint32_t size);
  virtual void GetAttributeNames(std::vector<CString>& names);
  virtual void GetAttribute(CString& value, const CString& name);
  virtual bool SetAttribute(const CString& name, const CString& value);
  virtual void FormatAttributes(CString& text);
  // False (cache unchanged) when the text is not in the form FormatAttributes writes.
  virtual bool ParseAttributes(const CString& text);
  // An empty handle only when no handle can be made.
  virtual void OpenObject(refcnt_ptr<CObject>& object, const CString& name);
  // Starts a listing; its outcome arrives through the callback (see CloudInterface.h). Every
  // object whose name begins with the prefix is delivered: which names a caller wants (the group
  // count and name format of the archive's object names) is the caller's grammar, not the
  // store's, and reaches the listing as a filter.
  virtual CS3Result ListObjectsAsync(const CString& prefix, std::uint32_t groupCount, bool metadataWanted,
                                     std::uint32_t nameFormat, void* user, CCloudInterface::ListCallback callback,
                                     void* context);
  // The same, delivering only the names the filter accepts; it is asked once per listed name,
  // on a library thread, before the object's metadata is fetched.
  using NameFilter = std::function<bool(const CString& name)>;
  CS3Result ListObjectsAsync(const CString& prefix, std::uint32_t groupCount, bool metadataWanted,
                             std::uint32_t nameFormat, void* user, CCloudInterface::ListCallback callback,
                             void* context, NameFilter filter);
  virtual CS3Result DeleteObject(const CString& name);
  virtual CS3Result DeleteObjectAsync(const CString& name, void* user, CCloudInterface::CompletionCallback completion,
                                      void* context);
  virtual CS3Result Delete();

  // Deletes many objects in batches of up to 1000; `failed` receives the names the service kept
  // with their error texts.
  CS3Result DeleteObjects(const std::vector<CString>& names, std::vector<std::pair<CString, std::string>>& failed);
  // Unfinished uploads loaded by ListMultipartUploads.
  std::map<std::string, std::string> MultipartUploads();
  std::shared_ptr<pailwire::BucketState> State() const { return m_state; }

  void SetCreationTime(std::uint64_t time);

 private:
  std::shared_ptr<pailwire::BucketState> m_state;
};

class PAILWIRE_API CAWSEndpoint::CObject {
 public:
  explicit CObject(std::shared_ptr<pailwire::BucketState> bucket);
  virtual ~CObject();

  virtual void SetKey(const CString& name);
  // When the object exists its properties and metadata are then held by the handle.
  virtual CS3Result Exists(bool& exists);
  virtual CS3Result Head();
  virtual void GetKey(CString& name);
  virtual std::uint64_t GetSize();
  virtual void GetContentTag(std::string& tag);
  virtual bool IsMetadataKey(const CString& name);
  virtual void GetMetadata(CString& value, const CString& name);
  virtual void SetMetadata(const CString& name, const CString& value);
  virtual bool IsTagKey(const CString& name);
  // A missing object has no tags: that is an empty set, not a failure.
  virtual CS3Result GetTagging();
  virtual CS3Result PutTagging();
  virtual void GetTag(CString& value, const CString& name);
  virtual void SetTag(const CString& name, const CString& value);
  // Stores the whole object with the handle's metadata and tags.
  virtual CS3Result Write(const void* data, std::uint32_t length);
  // Server-side copy of `source` (same bucket) into this object with this handle's metadata and
  // tags; the callback runs once on a library thread.
  virtual CS3Result StartCopy(const CString& source, std::uint32_t echo, void* user,
                              CCloudInterface::CopyCallback callback, void* context);
  virtual CS3Result NewReader(refcnt_ptr<CCloudInterface::CObjectReader>& reader, void* context, std::uint32_t flags);
  virtual CS3Result NewWriter(refcnt_ptr<CCloudInterface::CObjectWriter>& writer, void* context, std::uint32_t flags);
  // The parts already stored for the object's newest unfinished multipart upload; an empty list
  // when there is none. The writer then continues that upload.
  virtual CS3Result ListParts(refcnt_ptr<CCloudList<CUploadPart>>& parts);
  virtual void MakePart(refcnt_ptr<CUploadPart>& part, std::uint32_t number, std::uint64_t size, const std::string& tag);
  virtual void AddPart(std::uint64_t block, const refcnt_ptr<CUploadPart>& part);
  // True when the part registered for the block has the block's length. The protection code is
  // not kept by the store, so it cannot take part in the decision.
  virtual bool PartMatches(std::uint64_t block, const void* protection, std::uint32_t length);
  // "StorageTier": the storage class as a text VARIANT.
  virtual CS3Result GetPropertyValue(VARIANT& value, const CString& name);
  virtual CS3Result SetPropertyValue(const CString& name, const CString& value);

  // Blocking forms used by tests and tools.
  CS3Result Read(void* buffer, std::uint64_t offset, std::uint64_t length);
  CS3Result ReadAll(std::string& body);
  CS3Result Delete();
  std::string LastModifiedText();
  std::shared_ptr<pailwire::ObjectState> State() const { return m_state; }

 private:
  std::shared_ptr<pailwire::ObjectState> m_state;
};

// The provider registries: <0> serves the S3 plug-ins, <1> the single-bucket plug-in. Each is
// read from the registry key "Software\Korvane\Tessaline\PailWire\Providers" (<0>) or
// "...\PailWire\Bucket Providers" (<1>) of HKEY_LOCAL_MACHINE: one subkey per provider with the
// value "Type Name", and below it one subkey per endpoint with "Host", "Region", "Serial",
// "Addressing" ("path" or "virtual"), "Access Key Id", "Secret Access Key", "Use TLS",
// "Verify TLS", "CA File", "Bucket" and "Name Suffix".
template <int N>
class PAILWIRE_API CAWSProviders {
 public:
  static std::uint32_t InitialiseProviders();
  static std::uint64_t CountProviders();
  static std::uint64_t CountEndpoints(std::uint64_t provider);
  static refcnt_ptr<CAWSEndpoint> NewEndpoint(std::uint64_t provider, std::uint64_t endpoint);
  // The name of the index-th provider whose configuration was refused, null after the last.
  static const char16_t* InvalidProvider(std::uint64_t index);
  // Why it was refused, naming the value that is missing and where it goes: 'no "Type Name"
  // value (registry key HKLM\...\Providers\Demo)'; null after the last.
  static const char16_t* InvalidProviderReason(std::uint64_t index);

  // Replaces the registry's providers by these (tests and tools); refused ones are reported.
  static void SetProviders(const std::vector<CAWSProviderConfig>& providers);
};

extern template class CAWSProviders<0>;
extern template class CAWSProviders<1>;
