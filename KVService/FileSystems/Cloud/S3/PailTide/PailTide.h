// The reader of one region's CloudTrail logs in the log bucket: "AWSLogs/<account>/CloudTrail/
// <region>/" followed by year, month and day folders. Each pass walks the folders from the stored
// restart day on, downloads every log object it has not read, maps its records to changes
// (LogRecords.h) and queues them in event-time order. The service drains the queue once the pass
// is idle, hands each change over and then commits the pass.
//
// What a pass read and what was handed over must survive a restart of the service: otherwise a
// restart reads the same logs again, and a creation applied a second time to the object's current
// state gives a version with a stale time. So beside "Restart" the feed's key keeps the processed
// keys of the days from the restart day on ("Processed") and the event ids handed over since the
// last commit (the values of the subkey "Handed Over"); both are skipped when met again.
//
// Failures of a pass come in two kinds. Transport failures (a listing, a download or a HeadObject
// that did not answer) hold the pass: its first error is kept, the pass is not committed and its
// objects are read again next time. A mirrored bucket that refuses a HeadObject (403) holds back
// only its own changes: the rest of the pass may be handed over, but it is not committed, so that
// the refused bucket's changes are read again and the others skipped as handed over. A log object whose content is bad (not gzip, truncated, not
// JSON, no "Records", over a size bound) will never get better: it is reported once with bucket and
// key, and its key counts as read, so that it does not hold back the region for ever. Records
// without a valid time, bucket or key are reported and dropped the same way.
//
// Threads: S3 callbacks run on the client's threads, several at once; the service's thread touches
// a reader only while its idle event is set, apart from StartPass.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "LibService/Status.h"
#include "LogRecords.h"
#include "PailWire/PailWire.h"
#include "Win/CString.h"
#include "Win/Registry.h"
#include "Win/Sync.h"

class CPailTide {
 public:
  // Message ids of the reader's reports.
  static constexpr DWORD MSG_LIST_FAILED = 0xC00007D1;      // (log bucket, S3 message)
  static constexpr DWORD MSG_HEAD_FAILED = 0xC00007D2;      // (log bucket, key, S3 message)
  static constexpr DWORD MSG_GET_FAILED = 0xC00007D3;       // (log bucket, key, S3 message)
  static constexpr DWORD MSG_NEED_DICT = 0xC00007D4;        // (bucket/key)
  static constexpr DWORD MSG_STREAM_ERROR = 0xC00007D5;
  static constexpr DWORD MSG_DATA_ERROR = 0xC00007D6;
  static constexpr DWORD MSG_MEM_ERROR = 0xC00007D7;
  static constexpr DWORD MSG_BUF_ERROR = 0xC00007D8;
  static constexpr DWORD MSG_BAD_CONTENT = 0xC00007D9;      // (bucket/key[, what])
  static constexpr DWORD MSG_EMPTY_OBJECT = 0xC00007DA;     // (log bucket, key)
  static constexpr DWORD MSG_LOG_BUCKET_RECORD = 0x800005DC;  // (log bucket, "arn:aws:s3:::<bucket>/")
  static constexpr DWORD MSG_READ_ONLY_EVENT = 0x800005DD;
  static constexpr DWORD MSG_RECORD_DROPPED = 0x800005DE;   // (bucket/key of the log, event id, why)

  // One queued change. Texts are UTF-8 as CloudTrail wrote them.
  class CChange {
   public:
    std::string eventTime;  // ISO 8601 UTC, e.g. 2024-10-28T12:34:56Z
    std::int32_t sequence = 0;
    std::string kind;       // "CreateObject", "StorageClass", "RestoreObject", "DeleteObject", "DeleteObjects"
    std::string bucket;
    std::string key;        // "DeleteObjects": the request's "delete" text
    std::string storageClass;
    std::uint64_t lastModified = 0;  // FILETIME ticks; "CreateObject" only
    std::uint64_t size = 0;          // "CreateObject" only
    std::string eventId;    // the record's "eventID": what "Handed Over" remembers
  };
  // The queue's order: event time (ordinal), then sequence.
  using QueueKey = std::pair<std::string, std::int32_t>;

  // Seconds since 1970 (UTC): the time Commit dates "Restart" from.
  using Clock = std::function<std::time_t()>;

  CPailTide(std::string bucket, std::string prefix);
  virtual ~CPailTide();
  CPailTide(const CPailTide&) = delete;
  CPailTide& operator=(const CPailTide&) = delete;

  // Builds the regional client (the caller's configuration names the region and credentials; its
  // completions run on `executor`, the library's pool when null), opens or creates the feed's
  // subkey below `logsKey` and reads "Restart", "Processed" and "Handed Over".
  svc::CStatus Open(HKEY logsKey, const CAWSEndpointConfig& regional,
                    std::shared_ptr<CS3Executor> executor = nullptr);

  // Starts one pass with the client of the log bucket's region; returns at once. `buckets`: the
  // medium names of the change-feed volumes; changes of other buckets are dropped before any
  // request (null: keep every bucket).
  void StartPass(CS3Client& main, std::shared_ptr<const std::set<std::string>> buckets = nullptr);

  // Set when no request of the pass is outstanding.
  CEvent& IdleEvent() { return m_idle; }
  // The first transport failure of the current pass; empty when none.
  svc::CStatus FirstError();
  // Mirrored buckets that refused this pass a HeadObject (403), each with its first failure. Their
  // changes are held back; the others may go through, but the pass is not committed.
  std::map<std::string, svc::CStatus> RefusedBuckets();
  bool Refused(const std::string& bucket);

  bool QueueEmpty();
  std::size_t QueueSize();
  // The change with the smallest key; the queue must not be empty.
  CChange FrontChange();
  void Erase(const std::string& eventTime, std::int32_t sequence);
  // Remembers that the change went through, before it leaves the queue: a later pass (also after a
  // restart) skips its record. Fails when the registry cannot be written.
  svc::CStatus NoteHandedOver(const CChange& change);

  // Ends a pass whose changes were all handed over: its keys join the processed keys, "Restart"
  // becomes the day before today, keys of days before it are dropped, and the handed-over ids are
  // forgotten.
  svc::CStatus Commit();

  // Test and service seams.
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  void SetLimits(const pailtide::CLogLimits& limits) { m_limits = limits; }
  void SetPageSize(std::uint32_t keys) { m_pageSize = keys; }
  const std::string& StartKey() const { return m_startKey; }
  const std::string& Bucket() const { return m_bucket; }
  const std::string& Prefix() const { return m_prefix; }
  std::set<std::string> ProcessedKeys();
  // The subkey name of a prefix: without its final "/", every "/" as "_".
  static CString SubkeyName(const std::string& prefix);
  // Whether the level filter walks the folder `folder` (ends with "/") for the start key.
  static bool WalksFolder(const std::string& startKey, const std::string& folder);

  // The pass's steps; each runs as the callback of its request.
  void OnYearList(const CS3Result& result, CS3ListPage& page);
  void OnMonthList(const CS3Result& result, CS3ListPage& page);
  void OnDayList(const CS3Result& result, CS3ListPage& page);
  void OnObjectList(const std::string& dayPrefix, const CS3Result& result, CS3ListPage& page);
  void OnLogObject(const std::string& key, const CS3Result& result, std::string& body);

  // Maps the records of one log object's content into the queue (the decode-and-map a download
  // runs). Content failures are reported and the key counts as read; a failure of this host
  // (memory) is the pass's first error.
  void ReadLogContent(const std::string& key, std::string_view object);

 private:
  void QueueChange(CChange change);
  void QueueCreateObject(std::string eventTime, std::string eventId, std::string bucket, std::string key);
  void MapOne(const std::string& logKey, const pailtide::CLogRecord& record);
  void ListLevel(const std::string& prefix, const char* delimiter,
                 void (CPailTide::*next)(const CS3Result&, CS3ListPage&));
  void ListObjects(const std::string& dayPrefix, const std::string& token);
  // A folder level's listing: each folder the level filter lets through is handed to `walk`.
  void WalkLevel(const CS3Result& result, CS3ListPage& page, const std::function<void(const std::string&)>& walk);
  void RequestStarted();
  void RequestDone();
  void RequestFailed(DWORD messageId, const std::string& text, const CS3Result& error);
  void SetError(const svc::CStatus& status);
  svc::CStatus WriteList(const char16_t* name, const std::set<std::string>& values);
  bool Wanted(const std::string& bucket) const;

  const std::string m_bucket;
  const std::string m_prefix;
  std::string m_startKey;
  std::unique_ptr<CS3Client> m_regional;
  CS3Client* m_main = nullptr;
  std::shared_ptr<const std::set<std::string>> m_buckets;
  pailtide::CLogLimits m_limits;
  std::uint32_t m_pageSize = 1000;
  Clock m_clock;
  CRegKey m_key;
  CRegKey m_handedKey;  // "Handed Over", once a change of this commit went through

  svc::CStatus m_firstError;
  std::map<std::string, svc::CStatus> m_refused;
  std::set<std::string> m_processed;
  std::set<std::string> m_seen;
  std::set<std::string> m_handedOver;  // event ids
  std::map<QueueKey, CChange> m_queue;
  std::int32_t m_outstanding = 0;
  std::atomic<std::int32_t> m_sequence{0};
  // A trail that logs its own deliveries has a record about the log bucket in every log: one
  // report a pass says it, one per record would drown the event log.
  std::atomic<bool> m_logBucketReported{false};
  CEvent m_idle{FALSE, TRUE};
  CCriticalSection m_requestLock;
  CCriticalSection m_keyLock;
  CCriticalSection m_queueLock;
};

// Once per program run: the warning about other read-only events is not repeated.
namespace pailtide {
extern std::atomic<bool> g_readOnlyReported;
}
