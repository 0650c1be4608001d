// The content of one CloudTrail log object, from the bytes S3 returns to the changes they name.
//
// A log object is a gzip stream whose text is a JSON document with a top-level array "Records".
// Both the stored size and the inflated size are bounded: a log object is outside input, and a few
// kilobytes of a crafted stream inflate to gigabytes. What a log holds in memory is bounded too,
// whatever its inflated size: a text of up to one record's bound is inflated whole; a longer one
// is inflated twice, piece by piece, and only a window of whole records is held at a time.
//
// The whole text is checked first, as it is inflated, by a scanner that reads every token without
// recursion and refuses nesting past a fixed depth (LogScanner.h); only a text that passes offers
// records. They are then read with simdjson's on-demand parser, only the fields the mapping asks
// for, in place, each record offered as it is read.
//
// Everything here is free of S3 and of the reader's state, so that the benchmark and the tests drive
// the same decode-and-map that a pass runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pailtide {

struct CLogLimits {
  // CloudTrail delivers a region's events every few minutes, in objects of a few megabytes.
  std::size_t maxObjectBytes = 128u << 20;     // stored (compressed) size
  std::size_t maxInflatedBytes = 1024u << 20;  // size of the JSON text
  // The largest record, and so the most text held at once: a text up to this size is held whole,
  // a longer one is read in windows of whole records. CloudTrail's records are a few kilobytes.
  std::size_t maxRecordBytes = 8u << 20;
  // Arrays and objects nested in each other, the top-level object counting 1. A record CloudTrail
  // writes nests about ten deep.
  std::size_t maxDepth = 128;
  // Entries of a "Records" array. CloudTrail's records take several hundred bytes each, so the text
  // bound holds at most a few million of them; more is no log CloudTrail wrote, and reading a
  // billion empty entries would keep a thread busy for a minute to no end.
  std::size_t maxRecords = 4u << 20;
};

// One record's fields that the mapping reads, as views into the decoder's buffer (valid during the
// callback only). A field that is missing or not of its type is empty (readOnly false); `present`
// says which of the required ones were there with the right type.
struct CLogRecord {
  std::string_view eventTime;
  std::string_view eventName;
  std::string_view eventId;
  std::string_view bucketName;
  std::string_view key;
  std::string_view copySource;
  std::string_view storageClass;
  std::string_view deleteText;  // "DeleteObjects": requestParameters "delete" as JSON text
  bool readOnly = false;
  bool notARecord = false;  // an entry of "Records" that is not an object: no field is set
};

// What the mapping makes of one record.
enum class RecordAction {
  Ignore,          // not about an object change, nothing to report
  LogBucket,       // about the log bucket itself: warning per record
  ReadOnly,        // another read-only event: warning once per run
  HeadThenCreate,  // "PutObject", "CompleteMultipartUpload", a copy to another object
  StorageClass,    // an object copied onto itself
  RestoreObject,
  DeleteObject,
  DeleteObjects,
  BadTime,         // an object change whose "eventTime" is not a UTC time CloudTrail writes
  BadBucket,       // an object change without a usable bucket name
  BadKey,          // an object change whose key no archive volume can hold
  NotARecord,      // an entry of "Records" that is not an object
};

// The mapping of one record read from a log of `logBucket`.
RecordAction MapRecord(const CLogRecord& record, std::string_view logBucket);

// True for "yyyy-mm-ddThh:mm:ssZ", optionally with a fraction of a second before the "Z": the
// forms that sort like their times.
bool IsCloudTrailTime(std::string_view text);

// True for a key that names an object or (ending in "/") a directory of an archive volume: the
// rule volume recognition applies to listed names (relative, no empty, "." or ".." element), and
// no NUL or other control character, and no longer than S3's 1024 bytes.
bool IsArchivableKey(std::string_view key);

// Results of decoding one object. Inflate results keep zlib's numbers.
enum class DecodeResult {
  Ok = 0,
  NeedDict = 2,       // Z_NEED_DICT
  StreamError = -2,   // Z_STREAM_ERROR
  DataError = -3,     // Z_DATA_ERROR
  MemError = -4,      // Z_MEM_ERROR: this host, not the object, failed
  BufError = -5,      // Z_BUF_ERROR, also a stream that ends before its trailer
  OtherInflate = -100,
  ObjectTooLarge = -101,
  InflatedTooLarge = -102,
  NotJson = -103,     // the text does not parse
  NoRecords = -104,   // no top-level array "Records"
  TooDeep = -105,     // arrays and objects nested past CLogLimits::maxDepth
  RecordTooLarge = -106,  // an entry of "Records" over CLogLimits::maxRecordBytes
  TooManyRecords = -107,  // a "Records" array of more than CLogLimits::maxRecords entries
};

// Text for reports ("not JSON", "Z_DATA_ERROR", ...).
const char* DecodeResultText(DecodeResult result);

// Inflates and parses log objects, one at a time, reusing its buffers. Not thread-safe: each
// thread keeps its own.
class CLogDecoder {
 public:
  explicit CLogDecoder(CLogLimits limits = {});
  ~CLogDecoder();
  CLogDecoder(const CLogDecoder&) = delete;
  CLogDecoder& operator=(const CLogDecoder&) = delete;

  // Inflates `object` (a whole gzip stream) and calls `onRecord` for each element of "Records" in
  // order, as it is read. Records are offered only when the whole text parses: a syntax error
  // anywhere, inside a record included, offers nothing, so a damaged object never applies a part
  // of itself. An element that is not an object is offered with `notARecord` set.
  DecodeResult Decode(std::string_view object, const std::function<void(const CLogRecord&)>& onRecord);

  void SetLimits(const CLogLimits& limits) { m_limits = limits; }
  // The inflated text of the last Decode (for tests; empty after a text read in windows).
  std::string_view Text() const;
  // Whether the last Decode read its text in windows (for tests).
  bool ReadInWindows() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
  CLogLimits m_limits;
};

}  // namespace pailtide
