// A CloudTrail log object from a bucket: the decoder must offer records only from a text that
// parses whole, and then exactly the entries of its (last) "Records" array with the fields they
// hold. A general JSON parser judges the text independently. A second decoder whose record bound
// is a few hundred bytes reads most texts in windows of records: it must offer exactly what the
// first one offers, or refuse the log for a record over its bound. The input is the log's text, gzipped
// here as S3 would hold it; an input that is already a gzip stream goes in as it is.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "LogRecords.h"

namespace {

using json = nlohmann::json;

std::string Gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(size)) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// How deeply the value's arrays and objects nest (an object holding a number: 1).
std::size_t Depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string_view TextField(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

struct Offered {
  std::string eventName, eventTime, bucketName, key, deleteText;
  bool notARecord;
  bool operator==(const Offered&) const = default;
};

pailtide::DecodeResult Decode(pailtide::CLogDecoder& decoder, const std::string& object, std::vector<Offered>& offered) {
  return decoder.Decode(object, [&](const pailtide::CLogRecord& r) {
    offered.push_back({std::string(r.eventName), std::string(r.eventTime), std::string(r.bucketName),
                       std::string(r.key), std::string(r.deleteText), r.notARecord});
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool gzipped = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
  const std::string object = gzipped ? std::string(reinterpret_cast<const char*>(data), size) : Gzip(data, size);
  // Reused as the service reuses its decoders.
  static pailtide::CLogDecoder decoder;
  static pailtide::CLogDecoder windows([] {
    pailtide::CLogLimits limits;
    limits.maxRecordBytes = 300;
    return limits;
  }());
  std::vector<Offered> offered, inWindows;
  const pailtide::DecodeResult result = Decode(decoder, object, offered);
  if (result != pailtide::DecodeResult::Ok) KV_FUZZ_CHECK(offered.empty(), "records offered from a log that failed");
  const pailtide::DecodeResult windowed = Decode(windows, object, inWindows);
  if (windowed == pailtide::DecodeResult::RecordTooLarge) {
    KV_FUZZ_CHECK(result == pailtide::DecodeResult::Ok, "a log refused for a long record failed otherwise whole");
    KV_FUZZ_CHECK(inWindows.empty(), "records offered from a log refused for a long record");
  } else {
    KV_FUZZ_CHECK(windowed == result, std::string("read in windows: ") + pailtide::DecodeResultText(windowed) +
                                          ", whole: " + pailtide::DecodeResultText(result));
    KV_FUZZ_CHECK(inWindows == offered, "read in windows, the log offered other records");
  }
  if (gzipped) return 0;

  // The text as a general parser reads it. It ends the text at a NUL byte and refuses numbers
  // beyond a double, where the decoder refuses the first and takes the second unread.
  json value;
  bool parsed = true, overflow = false;
  try {
    value = json::parse(data, data + size);
  } catch (const json::exception& e) {
    parsed = false;
    overflow = std::strstr(e.what(), "number overflow") != nullptr;
  }
  if (result == pailtide::DecodeResult::Ok)
    KV_FUZZ_CHECK(parsed || overflow, "a log the general parser refuses was read");
  if (!parsed || std::memchr(data, 0, size)) return 0;

  if (value.is_object() && Depth(value) > pailtide::CLogLimits{}.maxDepth) {
    KV_FUZZ_CHECK(result == pailtide::DecodeResult::TooDeep, "a log nested past the depth bound was not refused as such");
    return 0;
  }
  if (!value.is_object()) {
    KV_FUZZ_CHECK(result == pailtide::DecodeResult::NotJson, "a text that is no object was not refused as such");
    return 0;
  }
  const auto records = value.find("Records");
  if (records == value.end() || !records->is_array()) {
    KV_FUZZ_CHECK(result == pailtide::DecodeResult::NoRecords, "a log without a Records array was not told so");
    return 0;
  }
  KV_FUZZ_CHECK(result == pailtide::DecodeResult::Ok,
                std::string("a sound log was refused: ") + pailtide::DecodeResultText(result));
  KV_FUZZ_CHECK(offered.size() == records->size(), "offered " + std::to_string(offered.size()) + " records of " +
                                                       std::to_string(records->size()));
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const json& entry = (*records)[i];
    const Offered& o = offered[i];
    KV_FUZZ_CHECK(o.notARecord == !entry.is_object(), "entry " + std::to_string(i) + " misjudged as (no) record");
    if (!entry.is_object()) continue;
    KV_FUZZ_CHECK(o.eventName == TextField(entry, "eventName"), "entry " + std::to_string(i) + ": eventName");
    KV_FUZZ_CHECK(o.eventTime == TextField(entry, "eventTime"), "entry " + std::to_string(i) + ": eventTime");
    const auto params = entry.find("requestParameters");
    if (params != entry.end() && params->is_object()) {
      KV_FUZZ_CHECK(o.bucketName == TextField(*params, "bucketName"), "entry " + std::to_string(i) + ": bucketName");
      KV_FUZZ_CHECK(o.key == TextField(*params, "key"), "entry " + std::to_string(i) + ": key");
    }
  }
  return 0;
}
