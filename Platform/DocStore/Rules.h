// The document rules both back-ends apply before writing and when reading a stored row back:
// one place, so that the two cannot drift apart.
#pragma once

#include <cstdint>
#include <string>

#include "DocStore/DocStore.h"

namespace docstore {

// An id of 1-255 characters without '/', '\\', '?' or '#'.
KV_DOCSTORE_API Result CheckId(const std::string& id, const std::string& document);
// A container name: 1-255 characters of letters, digits, '-', '_' and '.'.
KV_DOCSTORE_API Result CheckContainerName(const std::string& name);
// A partition-key path: "/" followed by one or more '/'-separated field names, none empty.
KV_DOCSTORE_API Result CheckPartitionKeyPath(const std::string& path);
// A lock holder's identity: not empty, at most 64 characters, not all zeros ("00000000").
KV_DOCSTORE_API Result CheckIdentity(const std::string& identity);

// Checks a body for writing and gives its id, its partition-key value (a string, or an integer as
// decimal text) and its text without system fields ("_etag", "_lsn", "_ts", "_rid", "_self").
struct CheckedBody {
  std::string id;
  std::string partitionKey;
  std::string text;
};
KV_DOCSTORE_API Result CheckBody(const nlohmann::json& body, const std::string& partitionKeyPath,
                                 std::size_t maxBytes, CheckedBody& checked);

// Rebuilds a stored document from its columns, checking them as a write would; a row planted
// behind the store's back gives BadDocument naming it and the field.
KV_DOCSTORE_API Result LoadStored(const std::string& id, const std::string& partitionKey,
                                  const std::string& text, const std::string& partitionKeyPath,
                                  const std::string& etag, std::int64_t lsn, std::int64_t ts, Document& document);

// One change-feed row as fetched. A page of rows is kept as text and each record built only when
// it is handed out: a page of large documents is then held once, not twice, and one record's
// memory is given back before the next is made.
struct FeedRow {
  std::int64_t lsn = 0;
  std::string id;
  std::string partitionKey;
  bool deleted = false;
  std::string text;  // the stored body (empty for a tombstone)
  std::string etag;
  std::int64_t ts = 0;
};
// The record of a row: a tombstone from its id alone, a version from its stored text, checked as a
// read would check it (a planted row comes with its fault and its raw text).
KV_DOCSTORE_API void LoadFeedRecord(FeedRow&& row, const std::string& partitionKeyPath, FeedRecord& record);

// How deeply a document's arrays and objects may nest. Documents are compared and written out by
// recursive code; real ones nest a few levels.
constexpr std::size_t kMaxJsonDepth = 256;

// Reads JSON text to the value nlohmann::json::parse gives, or false (and null) where it refuses
// the text, at a small part of its cost on long strings: stored bodies are read back for every
// feed record, read and query row. Text nested deeper than kMaxJsonDepth is refused too.
KV_DOCSTORE_API bool ParseJson(const char* text, std::size_t size, nlohmann::json& value);

// Whether a stored body and a new one (both without system fields) hold the same JSON value; a
// stored text that is not JSON differs from everything.
KV_DOCSTORE_API bool SameBody(const std::string& stored, const std::string& text);

// A new etag: 32 lower-case hex digits from the system's random source.
KV_DOCSTORE_API std::string NewEtag();
// The host's clock, milliseconds since 1970.
KV_DOCSTORE_API std::int64_t NowMs();

// The JSON path text ("$.\"a\".\"b\"") of a field path ("/a/b"), for the SQL JSON functions; the
// text is bound as a parameter, never spliced into SQL. Names with '"' or '\\' are refused.
KV_DOCSTORE_API Result JsonPathOf(const std::string& path, std::string& jsonPath);

// Query continuations: the last (partition key, id) of a page.
KV_DOCSTORE_API std::string EncodeContinuation(const std::string& partitionKey, const std::string& id);
KV_DOCSTORE_API Result DecodeContinuation(const std::string& text, std::string& partitionKey, std::string& id);

}  // namespace docstore
