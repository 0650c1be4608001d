// Document rules shared by the back-ends. A write is checked whole before anything is written; a
// row read back is checked the same way, since a file or database can be changed behind the
// store's back (by hand, or by an older program), and a bad row must be reported, not believed.
#include "DocStore/Rules.h"

#include <utility>
#include <vector>

#include <sys/random.h>

#include <chrono>
#include <cstdio>

namespace docstore {
namespace {

// Whether the value's arrays and objects nest at most kMaxJsonDepth deep, found without
// recursion: writing out a deeper value recurses once a level.
bool WithinDepth(const nlohmann::json& value) {
  // Each entry pairs a value with its depth, the root counting as 1. In {"a":[1]} the object is at
  // 1 and the array at 2; the number is skipped, so scalars never count as a level.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copied rather than bound by reference, because pop_back destroys the entry and the
    // emplace_back below may move the rest.
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > kMaxJsonDepth) return false;
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

// Characters, not bytes: continuation bytes of UTF-8 do not count.
std::size_t CountCharacters(const std::string& text) {
  std::size_t n = 0;
  // Adds 1 for each byte that does not have the form 10xxxxxx: "é" is the bytes C3 A9, of which
  // only C3 counts, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsSystemField(const std::string& name) {
  return name == "_etag" || name == "_lsn" || name == "_ts" || name == "_rid" || name == "_self";
}

// The value at a partition-key path, as text: strings as they are, integers in decimal.
Result PartitionValue(const nlohmann::json& body, const std::string& path, const std::string& id,
                      std::string& value) {
  // Walks down the body by pointer, without copying. The path must already have passed
  // CheckPartitionKeyPath. For "/a/b", start is 1 and end 2, giving "a"; then start is 3 and end
  // 4, the path's size, giving "b"; start becomes 5 and the loop ends.
  const nlohmann::json* at = &body;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    // Both tests must come before the lookup: operator[] on a const json value has undefined
    // behaviour when the key is absent.
    if (!at->is_object() || !at->contains(name)) {
      return Result::Bad(id, path, "the document has no partition-key value");
    }
    at = &(*at)[name];
    start = end + 1;
  }
  if (at->is_string()) {
    value = at->get<std::string>();
  } else if (at->is_number_integer()) {
    value = at->dump();
  } else {
    return Result::Bad(id, path, "the partition-key value is neither a string nor an integer");
  }
  // The limit counts bytes, unlike the id's, which counts characters.
  if (value.empty() || value.size() > 1024) {
    return Result::Bad(id, path, "the partition-key value must have 1-1024 bytes");
  }
  return Result::Success();
}

}  // namespace

// The document argument only names the culprit in the error. In valid UTF-8 an id of 255
// characters can take up to 1020 bytes.
Result CheckId(const std::string& id, const std::string& document) {
  std::size_t n = CountCharacters(id);
  if (n < 1 || n > 255) return Result::Bad(document, "id", "an id has 1-255 characters");
  if (id.find_first_of("/\\?#") != std::string::npos) {
    return Result::Bad(document, "id", "an id may not hold '/', '\\', '?' or '#'");
  }
  return Result::Success();
}

Result CheckContainerName(const std::string& name) {
  // Bytes can be counted here because every permitted character is a single ASCII byte.
  if (name.empty() || name.size() > 255 ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
          std::string::npos) {
    return Result::Make(Code::StoreError, "a container name has 1-255 letters, digits, '-', '_' or '.'");
  }
  return Result::Success();
}

Result CheckPartitionKeyPath(const std::string& path) {
  // Refusing a trailing '/' and "//" keeps the path walkers from meeting an empty name. Refusing
  // '"' and '\\' lets JsonPathOf put names between quotes without escaping them.
  if (path.size() < 2 || path.size() > 255 || path[0] != '/' || path.back() == '/' ||
      path.find("//") != std::string::npos || path.find_first_of("\"\\") != std::string::npos) {
    return Result::Make(Code::StoreError, "a partition-key path is \"/\" followed by field names, e.g. \"/id\"");
  }
  return Result::Success();
}

Result CheckIdentity(const std::string& identity) {
  if (identity.empty() || identity.size() > 64) {
    return Result::Make(Code::BadDocument, "a lock holder's identity has 1-64 characters");
  }
  // No character other than '0' was found, so "0" and "00000000" are refused while "00000001"
  // passes.
  if (identity.find_first_not_of('0') == std::string::npos) {
    return Result::Make(Code::BadDocument, "the identity " + identity + " cannot hold a lock");
  }
  return Result::Success();
}

Result CheckBody(const nlohmann::json& body, const std::string& partitionKeyPath, std::size_t maxBytes,
                 CheckedBody& checked) {
  // Cleared first so that nothing from an earlier call survives. A failure can still leave some
  // members filled, so they are meaningful only on success.
  checked = CheckedBody{};
  if (!body.is_object()) return Result::Bad("", "body", "a document is a JSON object");
  auto idField = body.find("id");
  if (idField == body.end() || !idField->is_string()) {
    return Result::Bad("", "id", "a document has a string \"id\"");
  }
  checked.id = idField->get<std::string>();
  Result result = CheckId(checked.id, checked.id);
  if (!result) return result;
  result = PartitionValue(body, partitionKeyPath, checked.id, checked.partitionKey);
  if (!result) return result;
  // Must come before dump and before the member copies below, since both recurse into nested
  // values.
  if (!WithinDepth(body)) {
    return Result::Bad(checked.id, "body", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }

  // A body without system fields (what writers send) is written as it is, without a copy.
  bool system = false;
  // Looks at top-level names only and stops at the first match; a "_ts" inside a nested object is
  // ordinary data and is kept.
  for (auto it = body.begin(); it != body.end() && !system; ++it) system = IsSystemField(it.key());
  try {
    if (!system) {
      checked.text = body.dump();
    } else {
      // Builds a second object instead of erasing from the caller's const body: {"id":"a","_ts":5}
      // is written as {"id":"a"}.
      nlohmann::json kept = nlohmann::json::object();
      for (auto it = body.begin(); it != body.end(); ++it) {
        if (!IsSystemField(it.key())) kept[it.key()] = it.value();
      }
      checked.text = kept.dump();
    }
  } catch (const nlohmann::json::exception&) {
    return Result::Bad(checked.id, "body", "the document holds text that is not UTF-8");
  }
  // Measures the compact text that will be stored, so system fields and the caller's original
  // spacing do not count towards the limit.
  if (checked.text.size() > maxBytes) {
    return Result::Bad(checked.id, "body",
                       std::to_string(checked.text.size()) + " bytes, over the limit of " + std::to_string(maxBytes));
  }
  return Result::Success();
}

Result LoadStored(const std::string& id, const std::string& partitionKey, const std::string& text,
                  const std::string& partitionKeyPath, const std::string& etag, std::int64_t lsn, std::int64_t ts,
                  Document& document) {
  Result result = CheckId(id, id);
  if (!result) return result;
  nlohmann::json body;
  if (!ParseJson(text.data(), text.size(), body) || !body.is_object()) {
    return Result::Bad(id, "body", "the stored document is not a JSON object");
  }
  auto idField = body.find("id");
  // The order matters: the string type is confirmed before get<std::string>, which throws on any
  // other type.
  if (idField == body.end() || !idField->is_string() || idField->get<std::string>() != id) {
    return Result::Bad(id, "id", "the stored document's \"id\" differs from its key");
  }
  std::string value;
  // Derives the key again just as CheckBody did for the write, so a stored 42 gives "42" and can
  // be compared with the key column as text.
  result = PartitionValue(body, partitionKeyPath, id, value);
  if (!result) return result;
  if (value != partitionKey) {
    return Result::Bad(id, partitionKeyPath, "the stored document's partition-key value differs from its key");
  }
  // The permitted set has neither space nor backslash, and no control or non-ASCII bytes.
  if (etag.empty() || etag.size() > 64 || etag.find_first_not_of(
          "!#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~\"") !=
          std::string::npos) {
    return Result::Bad(id, "_etag", "a stored etag has 1-64 printable ASCII characters");
  }
  // The columns are the authority for these three fields: assignment replaces any member of the
  // same name in the stored text. The output document is filled only after every check has passed.
  body["_etag"] = etag;
  body["_lsn"] = lsn;
  body["_ts"] = ts;
  document.id = id;
  document.partitionKey = partitionKey;
  document.body = std::move(body);
  document.etag = etag;
  document.lsn = lsn;
  document.ts = ts;
  return Result::Success();
}

void LoadFeedRecord(FeedRow&& row, const std::string& partitionKeyPath, FeedRecord& record) {
  record = FeedRecord{};
  record.lsn = row.lsn;
  record.id = std::move(row.id);
  record.partitionKey = std::move(row.partitionKey);
  record.deleted = row.deleted;
  if (row.deleted) {
    // A tombstone has no stored body to compare, so only its id is checked. The record is filled
    // in even when that check fails.
    record.fault = CheckId(record.id, record.id);
    record.body = {{"id", record.id}, {"_etag", row.etag}, {"_lsn", record.lsn}, {"_ts", row.ts}};
    // A bad row's id may not be valid UTF-8, on which a plain dump would throw; the replace
    // handler substitutes the invalid bytes instead.
    record.text = nlohmann::json{{"id", record.id}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  Document document;
  record.fault = LoadStored(record.id, record.partitionKey, row.text, partitionKeyPath, row.etag, record.lsn, row.ts,
                            document);
  // A Result converts to true on success, so the body is set only when fault holds no failure. The
  // raw text is moved out afterwards, once LoadStored has finished reading it.
  if (record.fault) record.body = std::move(document.body);
  record.text = std::move(row.text);
}

bool SameBody(const std::string& stored, const std::string& text) {
  // Identical text needs no parsing.
  if (stored == text) return true;
  // The PostgreSQL back-end keeps bodies as jsonb, which orders members and spaces them its own
  // way: the values are compared, not the texts.
  nlohmann::json a, b;
  if (!ParseJson(stored.data(), stored.size(), a) || !ParseJson(text.data(), text.size(), b)) return false;
  // Member order does not matter, so {"a":1,"b":2} equals {"b":2,"a":1}, but array order does.
  // ParseJson's depth limit also bounds this recursive comparison.
  return a == b;
}

std::string NewEtag() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal, so the loop
    // continues from the bytes already received.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  char text[33];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator lands at index 32, hence the 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, 32);
}

// This is wall-clock time and can step backwards when the host's clock is set, so it does not
// order events.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result JsonPathOf(const std::string& path, std::string& jsonPath) {
  if (!CheckPartitionKeyPath(path)) {
    return Result::Make(Code::BadDocument, "a field path is \"/\" followed by field names, e.g. \"/FileName\"");
  }
  jsonPath = "$";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // The quotes keep a name with a dot in one piece: "/a.b" gives $."a.b", one member rather than
    // two.
    jsonPath += ".\"" + path.substr(start, end - start) + "\"";
    start = end + 1;
  }
  return Result::Success();
}

std::string EncodeContinuation(const std::string& partitionKey, const std::string& id) {
  // JSON escaping keeps the two strings apart whatever characters they contain, with no separator
  // to reserve.
  return nlohmann::json::array({partitionKey, id}).dump();
}

Result DecodeContinuation(const std::string& text, std::string& partitionKey, std::string& id) {
  // With exceptions turned off, malformed text yields a discarded value. The size test below
  // precedes the indexing, and the outputs are assigned only once the whole shape has been
  // confirmed.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array() || value.size() != 2 || !value[0].is_string() ||
      !value[1].is_string()) {
    return Result::Make(Code::BadDocument, "the continuation is not one this store gave");
  }
  partitionKey = value[0].get<std::string>();
  id = value[1].get<std::string>();
  return Result::Success();
}

}  // namespace docstore
