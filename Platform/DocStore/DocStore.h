// The shared document store: containers of JSON documents with etags, a change feed per container
// and leased locks, kept either in one SQLite file (several processes on one host) or in a
// PostgreSQL database (several hosts). Both back-ends keep this one contract, and one conformance
// suite (tests/) runs the same cases against each.
//
// Every call returns a Result; no exception leaves the library. A Store may be called from any
// thread; calls on one Store are served one at a time (one database connection each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define KV_DOCSTORE_API __attribute__((visibility("default")))

namespace docstore {

enum class Code {
  Ok,
  NotFound,            // no such container, document or lock
  Conflict,            // an id that exists already, an If-Match that no longer matches, a lock held by another
  PreconditionFailed,  // a container that exists with another partition-key path
  BadDocument,         // input (or a stored row) that breaks the document rules; names document and field
  StoreError,          // the database failed or refused; text says why
};

KV_DOCSTORE_API const char* CodeName(Code code);

struct KV_DOCSTORE_API Result {
  Code code = Code::Ok;
  std::string text;      // what happened, for people; never holds a key or password
  std::string document;  // BadDocument: id of the document at fault (empty when it has none)
  std::string field;     // BadDocument: the field at fault

  bool Ok() const { return code == Code::Ok; }
  explicit operator bool() const { return Ok(); }
  // "conflict: ..." / "bad document "x" field "id": ..." for traces and messages.
  std::string Describe() const;

  static Result Success() { return {}; }
  static Result Make(Code code, std::string text) { return {code, std::move(text), {}, {}}; }
  static Result Bad(std::string document, std::string field, std::string text) {
    return {Code::BadDocument, std::move(text), std::move(document), std::move(field)};
  }
};

struct Options {
  std::size_t maxDocumentBytes = 2u << 20;  // serialised JSON of one document, system fields excluded
  std::int64_t lockLeaseMs = 30'000;        // how long a claim holds without renewal
  int busyTimeoutMs = 10'000;               // how long a call waits for another process's write
  // An embedded store file that is not there is refused by name, and neither it nor its folder is
  // made: a tool that only reads or deletes what the store's owners made must not leave a new
  // store behind at a mistyped endpoint. (A PostgreSQL database is never made by the client.)
  bool mustExist = false;
  // Test seam: called inside every document write's transaction, its feed record made, just
  // before the commit; a test holds a writer there to show that no later write overtakes it.
  std::function<void()> beforeCommit;
};

// A stored document. The body carries the caller's fields and, as the store returns it, "_etag",
// "_lsn" and "_ts" as well (fields of the caller's own named so are dropped on write).
struct Document {
  std::string id;
  std::string partitionKey;  // the value at the container's partition-key path, as text
  nlohmann::json body;
  std::string etag;          // ASCII, at most 64 characters, new for every write
  std::int64_t lsn = 0;      // position of the document's last write in its container's feed
  std::int64_t ts = 0;       // seconds since 1970 of the last write, on the store's clock
};

// A condition on the field at a path ("/a/b"); a query matches documents meeting all of its
// conditions. Equality compares a JSON string, number or boolean; Prefix a string's start; Range
// a number with inclusive bounds (either may be absent).
struct Condition {
  enum class Kind { Equal, Prefix, Range };
  Kind kind = Kind::Equal;
  std::string path;
  nlohmann::json value;  // Equal: string, number or boolean; Prefix: string
  std::optional<double> low, high;

  static Condition Equal(std::string path, nlohmann::json value) {
    return {Kind::Equal, std::move(path), std::move(value), {}, {}};
  }
  static Condition Prefix(std::string path, std::string prefix) {
    return {Kind::Prefix, std::move(path), nlohmann::json(std::move(prefix)), {}, {}};
  }
  static Condition Range(std::string path, std::optional<double> low, std::optional<double> high) {
    return {Kind::Range, std::move(path), nullptr, low, high};
  }
};

struct Query {
  std::vector<Condition> all;
  std::optional<std::string> partitionKey;  // one partition, or all of them
  std::size_t pageSize = 256;
  std::string continuation;  // empty for the first page, then the previous page's
};

struct QueryPage {
  std::vector<Document> documents;  // in (partition key, id) order
  std::vector<Result> faults;       // stored rows that break the document rules, skipped
  std::string continuation;         // empty when there are no more pages
};

// One committed write as the change feed returns it.
struct FeedRecord {
  std::int64_t lsn = 0;
  std::string id;
  std::string partitionKey;
  bool deleted = false;  // a tombstone: body holds "id" and the system fields only
  nlohmann::json body;   // with "_etag", "_lsn", "_ts"
  std::string text;      // the body as stored (for a faulty record, the raw text)
  Result fault;          // not Ok when the stored record breaks the document rules
};

// Reads one container's change feed as one reader identity. Every committed write comes once, in
// commit order. The position lives in the store: a reader identity seen for the first time starts
// at the end of the feed. A record counts as taken only when the reader asks for the next one, and
// what is taken is saved when a new page is fetched, when the feed runs dry and on Close; after a
// crash, a reader of the same identity gets the unsaved tail again, in order. A call that fails
// moves nothing. Must not outlive its Store.
class KV_DOCSTORE_API FeedReader {
 public:
  virtual ~FeedReader();
  // The next record, or no record when none is waiting.
  virtual Result Next(std::optional<FeedRecord>& record) = 0;
  // Saves the position, the last record handed out counted as taken. The destructor closes too
  // (ignoring failure).
  virtual Result Close() = 0;
};

// A lock's state as a claim leaves it.
struct LockHolding {
  std::string holder;    // identity of the holder
  std::string etag;      // the holding's etag (that of the claim that took it)
  nlohmann::json data;   // what the holder stored with the claim
  std::int64_t expiresMs = 0;  // end of the lease, milliseconds since 1970 on the store's clock
};

class KV_DOCSTORE_API Store {
 public:
  virtual ~Store();

  // Makes the container, or finds it made. Racing processes end up with one container. The
  // partition-key path ("/id") is fixed at creation: asking again with another gives
  // PreconditionFailed.
  virtual Result CreateContainer(const std::string& container, const std::string& partitionKeyPath) = 0;
  virtual Result GetPartitionKeyPath(const std::string& container, std::string& path) = 0;

  // Writes check the body first (a JSON object with a valid "id", a valid partition-key value,
  // within the size limit); bad input writes nothing. `stored` (optional) receives the document
  // as written, with its new etag.
  virtual Result Create(const std::string& container, const nlohmann::json& body, Document* stored = nullptr) = 0;
  virtual Result Upsert(const std::string& container, const nlohmann::json& body, Document* stored = nullptr) = 0;
  // Empty ifMatch: unconditional. A document that is absent: NotFound; an etag that differs: Conflict.
  virtual Result Replace(const std::string& container, const nlohmann::json& body, const std::string& ifMatch = {},
                         Document* stored = nullptr) = 0;
  virtual Result Delete(const std::string& container, const std::string& id, const std::string& partitionKey,
                        const std::string& ifMatch = {}) = 0;
  // Creates the documents in one transaction: all of them or none. A document whose id exists
  // already with the same body (system fields aside) is left as it is and adds nothing to the
  // feed, so a batch sent again after a lost answer changes nothing; one whose stored body
  // differs refuses the whole batch with Conflict naming its id. Bad input writes nothing.
  virtual Result CreateAll(const std::string& container, const std::vector<nlohmann::json>& bodies) = 0;
  // Deletes the documents of one partition in one transaction: all of them or none. Each is
  // deleted only while it still has the etag given (empty: any), so a document changed since the
  // caller chose it refuses the whole batch with Conflict; one already gone gives NotFound.
  struct Deletion {
    std::string id;
    std::string etag;
  };
  virtual Result DeleteAll(const std::string& container, const std::string& partitionKey,
                           const std::vector<Deletion>& deletions) = 0;
  virtual Result Read(const std::string& container, const std::string& id, const std::string& partitionKey,
                      Document& document) = 0;

  virtual Result RunQuery(const std::string& container, const Query& query, QueryPage& page) = 0;

  // batchSize: records fetched per page (at least 1).
  virtual Result OpenFeed(const std::string& container, const std::string& reader, std::size_t batchSize,
                          std::unique_ptr<FeedReader>& feed) = 0;

  // Locks have one live holder. A claim on a free or expired lock takes it with a new etag; on the
  // claimant's own lock it renews the lease and keeps the etag (and data); on another's lock it
  // changes nothing and gives Conflict with `holding` naming the holder. The identity "00000000"
  // (and the empty one) cannot claim. Locks write nothing to the change feed.
  virtual Result ClaimLock(const std::string& container, const std::string& lock, const std::string& identity,
                           const nlohmann::json& data, LockHolding& holding) = 0;
  // With the holding's etag the lock is removed; with another etag (or no lock) nothing changes
  // and the call succeeds.
  virtual Result ReleaseLock(const std::string& container, const std::string& lock, const std::string& etag) = 0;
  // Renews the leases of every lock the identity holds in the container.
  virtual Result RenewLocks(const std::string& container, const std::string& identity) = 0;
  virtual Result ReadLock(const std::string& container, const std::string& lock, LockHolding& holding) = 0;

  const Options& GetOptions() const { return m_options; }

 protected:
  explicit Store(const Options& options) : m_options(options) {}
  Options m_options;
};

// Opens the store an endpoint text names (see Endpoint.h): "postgresql://..." (the key is the
// password), "sqlite:<path>", or "http(s)://host[:port][/...]" for the embedded file
// $KORVANE_DOCSTORE/<host>.db. The key must be given; an SQLite file remembers a salted digest of
// the first key it was opened with and refuses any other.
KV_DOCSTORE_API Result Open(const std::string& endpoint, const std::string& key, std::unique_ptr<Store>& store,
                            const Options& options = {});

}  // namespace docstore
