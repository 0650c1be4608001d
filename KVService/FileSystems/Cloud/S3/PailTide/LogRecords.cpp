// Inflating and reading CloudTrail log objects. See LogRecords.h.
#include "LogRecords.h"

#include <zlib.h>

#include <cstring>
#include <simdjson.h>
#include <vector>

#include "ObjectNames.h"
#include "Win/CString.h"

namespace pailtide {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool IsDigits(std::string_view s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int Number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Bucket names become host names and signing scopes: only the characters S3 has ever allowed in
// them (older buckets of us-east-1 may hold upper case and "_").
bool IsBucketName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsObjectEvent(std::string_view name) {
  return name == "PutObject" || name == "CompleteMultipartUpload" || name == "CopyObject" ||
         name == "RestoreObject" || name == "DeleteObject" || name == "DeleteObjects";
}

}  // namespace

bool IsCloudTrailTime(std::string_view t) {
  // yyyy-mm-ddThh:mm:ss[.f+]Z
  if (t.size() < 20 || t.back() != 'Z') return false;
  if (!IsDigits(t, 0, 4) || t[4] != '-' || !IsDigits(t, 5, 2) || t[7] != '-' || !IsDigits(t, 8, 2) || t[10] != 'T' ||
      !IsDigits(t, 11, 2) || t[13] != ':' || !IsDigits(t, 14, 2) || t[16] != ':' || !IsDigits(t, 17, 2))
    return false;
  if (t.size() > 20) {
    if (t[19] != '.' || t.size() == 21 || !IsDigits(t, 20, t.size() - 21)) return false;
  }
  // A day the calendar does not have, or a leap second, would be queued and then fail the
  // hand-over's conversion at the queue's front for good.
  const int year = Number(t, 0, 4), month = Number(t, 5, 2), day = Number(t, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (Number(t, 11, 2) > 23 || Number(t, 14, 2) > 59 || Number(t, 17, 2) > 59) return false;
  return true;
}

bool IsArchivableKey(std::string_view key) {
  if (key.size() > 1024) return false;  // longer than S3 allows: not a key of any object
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  std::string_view path = key;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return cloud::IsPlainRelativePath(CString::FromUtf8(path));
}

RecordAction MapRecord(const CLogRecord& r, std::string_view logBucket) {
  if (r.notARecord) return RecordAction::NotARecord;
  if (r.bucketName == logBucket) return RecordAction::LogBucket;
  if (!IsObjectEvent(r.eventName)) return r.readOnly ? RecordAction::ReadOnly : RecordAction::Ignore;
  if (!IsCloudTrailTime(r.eventTime)) return RecordAction::BadTime;
  if (!IsBucketName(r.bucketName)) return RecordAction::BadBucket;
  if (r.eventName == "DeleteObjects") return RecordAction::DeleteObjects;
  if (!IsArchivableKey(r.key)) return RecordAction::BadKey;
  if (r.eventName == "RestoreObject") return RecordAction::RestoreObject;
  if (r.eventName == "DeleteObject") return RecordAction::DeleteObject;
  if (r.eventName == "CopyObject") {
    // An object copied onto itself is how S3 changes an object's storage class.
    const std::size_t n = r.bucketName.size();
    const std::string_view src = r.copySource;
    if (src.size() == n + 1 + r.key.size() && src.substr(0, n) == r.bucketName && src[n] == '/' &&
        src.substr(n + 1) == r.key)
      return RecordAction::StorageClass;
  }
  return RecordAction::HeadThenCreate;
}

const char* DecodeResultText(DecodeResult result) {
  switch (result) {
    case DecodeResult::Ok: return "ok";
    case DecodeResult::NeedDict: return "Z_NEED_DICT";
    case DecodeResult::StreamError: return "Z_STREAM_ERROR";
    case DecodeResult::DataError: return "Z_DATA_ERROR";
    case DecodeResult::MemError: return "Z_MEM_ERROR";
    case DecodeResult::BufError: return "Z_BUF_ERROR";
    case DecodeResult::OtherInflate: return "inflate failed";
    case DecodeResult::ObjectTooLarge: return "object over the size bound";
    case DecodeResult::InflatedTooLarge: return "inflated text over the size bound";
    case DecodeResult::NotJson: return "not JSON";
    case DecodeResult::NoRecords: return "no Records array";
  }
  return "unknown";
}

struct CLogDecoder::State {
  simdjson::ondemand::parser parser;
  std::unique_ptr<char[]> buffer;  // the inflated text, followed by simdjson's padding
  std::size_t capacity = 0;        // usable bytes, padding excluded
  std::size_t length = 0;

  // Each executor thread keeps a decoder for the life of the service: after an unusually large log
  // its buffers go back, so that one such log does not hold that much memory per thread for good.
  void Trim() {
    constexpr std::size_t kKeep = 64u << 20;
    if (capacity <= kKeep) return;
    buffer.reset();
    capacity = length = 0;
    parser = simdjson::ondemand::parser();
  }

  bool Reserve(std::size_t want) {
    if (want <= capacity) return true;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[want + simdjson::SIMDJSON_PADDING]);
    if (!grown) return false;
    if (length) std::memcpy(grown.get(), buffer.get(), length);
    buffer = std::move(grown);
    capacity = want;
    return true;
  }

  DecodeResult Inflate(std::string_view object, std::size_t limit) {
    length = 0;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return DecodeResult::MemError;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.data()));
    z.avail_in = static_cast<uInt>(object.size());
    DecodeResult result = DecodeResult::Ok;
    for (;;) {
      if (length == capacity) {
        if (length >= limit) {
          result = DecodeResult::InflatedTooLarge;
          break;
        }
        // Log text is typically 10 to 20 times its gzip size: start there and double.
        std::size_t want = capacity ? capacity * 2 : std::max(kChunk, object.size() * 16);
        if (want > limit) want = limit;
        if (!Reserve(want)) {
          result = DecodeResult::MemError;
          break;
        }
      }
      const std::size_t room = std::min<std::size_t>(capacity - length, 1u << 30);
      z.next_out = reinterpret_cast<Bytef*>(buffer.get() + length);
      z.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z, Z_NO_FLUSH);
      length += room - z.avail_out;
      if (rc == Z_STREAM_END) {
        // Further gzip members continue the text, as gunzip reads them.
        if (z.avail_in == 0) break;
        if (inflateReset(&z) != Z_OK) {
          result = DecodeResult::StreamError;
          break;
        }
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;  // the output is full: grow and go on
      switch (rc) {
        case Z_NEED_DICT: result = DecodeResult::NeedDict; break;
        case Z_STREAM_ERROR: result = DecodeResult::StreamError; break;
        case Z_DATA_ERROR: result = DecodeResult::DataError; break;
        case Z_MEM_ERROR: result = DecodeResult::MemError; break;
        case Z_BUF_ERROR: result = DecodeResult::BufError; break;  // input ended before the trailer
        default: result = DecodeResult::OtherInflate; break;
      }
      break;
    }
    inflateEnd(&z);
    return result;
  }

  // Reads one record's fields. False when the element is not an object or does not parse.
  static bool ReadRecord(simdjson::ondemand::value element, CLogRecord& r) {
    simdjson::ondemand::object object;
    if (element.get_object().get(object)) return false;
    for (auto field : object) {
      std::string_view name;
      if (field.unescaped_key().get(name)) return false;
      simdjson::ondemand::value v;
      if (field.value().get(v)) return false;
      if (name == "eventTime") {
        if (TextOf(v, r.eventTime)) return false;
      } else if (name == "eventName") {
        if (TextOf(v, r.eventName)) return false;
      } else if (name == "eventID") {
        if (TextOf(v, r.eventId)) return false;
      } else if (name == "readOnly") {
        bool b = false;
        simdjson::ondemand::json_type type;
        if (v.type().get(type)) return false;
        if (type == simdjson::ondemand::json_type::boolean) {
          if (v.get_bool().get(b)) return false;
          r.readOnly = b;
        }
      } else if (name == "requestParameters") {
        // A member named twice counts by its last occurrence, as JSON readers take it: a later
        // requestParameters replaces what an earlier one gave, whole.
        r.bucketName = r.key = r.copySource = r.storageClass = r.deleteText = std::string_view();
        simdjson::ondemand::json_type type;
        if (v.type().get(type)) return false;
        if (type != simdjson::ondemand::json_type::object) continue;
        simdjson::ondemand::object params;
        if (v.get_object().get(params)) return false;
        for (auto p : params) {
          std::string_view pname;
          if (p.unescaped_key().get(pname)) return false;
          simdjson::ondemand::value pv;
          if (p.value().get(pv)) return false;
          if (pname == "bucketName") {
            if (TextOf(pv, r.bucketName)) return false;
          } else if (pname == "key") {
            if (TextOf(pv, r.key)) return false;
          } else if (pname == "x-amz-copy-source") {
            if (TextOf(pv, r.copySource)) return false;
          } else if (pname == "x-amz-storage-class") {
            if (TextOf(pv, r.storageClass)) return false;
          } else if (pname == "delete") {
            if (RawText(pv, r.deleteText)) return false;
          }
        }
      }
    }
    return true;
  }

  // A string field's text; any other type reads as empty. True on a parse error.
  static bool TextOf(simdjson::ondemand::value& v, std::string_view& out) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return true;
    if (type != simdjson::ondemand::json_type::string) {
      out = {};
      return false;
    }
    return v.get_string().get(out) != simdjson::SUCCESS;
  }

  // A value's JSON text as written (a string's text without quotes). True on a parse error.
  static bool RawText(simdjson::ondemand::value& v, std::string_view& out) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return true;
    if (type == simdjson::ondemand::json_type::string) return v.get_string().get(out) != simdjson::SUCCESS;
    if (type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object o;
      return v.get_object().get(o) != simdjson::SUCCESS || o.raw_json().get(out) != simdjson::SUCCESS;
    }
    if (type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array a;
      return v.get_array().get(a) != simdjson::SUCCESS || a.raw_json().get(out) != simdjson::SUCCESS;
    }
    out = v.raw_json_token();
    return false;
  }

  // A JSON number as the grammar has it; the token may carry the whitespace that follows it.
  static bool IsNumberToken(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0')
      ++i;
    else if (!digits())
      return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == t.size();
  }

  // Reads every token of the value, so that a syntax error anywhere in it is found: the on-demand
  // parser steps over what it is not asked for without checking it. Nesting is bounded by the
  // parser's depth limit.
  static bool IsSound(simdjson::ondemand::value v) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
      case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object o;
        if (v.get_object().get(o)) return false;
        for (auto field : o) {
          std::string_view name;
          simdjson::ondemand::value member;
          if (field.unescaped_key().get(name) || field.value().get(member) || !IsSound(member)) return false;
        }
        return true;
      }
      case simdjson::ondemand::json_type::array: {
        simdjson::ondemand::array a;
        if (v.get_array().get(a)) return false;
        for (auto element : a) {
          simdjson::ondemand::value item;
          if (element.get(item) || !IsSound(item)) return false;
        }
        return true;
      }
      case simdjson::ondemand::json_type::string: {
        std::string_view text;
        return v.get_string().get(text) == simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::number: {
        std::string_view token = v.raw_json_token();
        return IsNumberToken(token);
      }
      case simdjson::ondemand::json_type::boolean: {
        bool b = false;
        return v.get_bool().get(b) == simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::null: {
        bool null = false;
        return v.is_null().get(null) == simdjson::SUCCESS && null;
      }
    }
    return false;
  }

  // The whole text is checked first and nothing is offered from a text that does not parse;
  // then the records are read again and offered one at a time, so that what a log holds in
  // memory does not grow with its number of records. An entry of "Records" that is not an object
  // is offered as such, for the caller to pass over with a warning; the others still count.
  DecodeResult Parse(const std::function<void(const CLogRecord&)>& onRecord) {
    simdjson::ondemand::document doc;
    if (parser.iterate(buffer.get(), length, capacity + simdjson::SIMDJSON_PADDING).get(doc))
      return DecodeResult::NotJson;
    simdjson::ondemand::object top;
    if (doc.get_object().get(top)) return DecodeResult::NotJson;
    std::size_t member = 0, recordsMember = 0;
    bool found = false, array = false;
    for (auto field : top) {
      std::string_view name;
      simdjson::ondemand::value v;
      if (field.unescaped_key().get(name) || field.value().get(v)) return DecodeResult::NotJson;
      ++member;
      if (name == "Records") {
        // A repeated member: the last one counts, as in most readers.
        simdjson::ondemand::json_type type;
        if (v.type().get(type)) return DecodeResult::NotJson;
        found = true;
        array = type == simdjson::ondemand::json_type::array;
        recordsMember = member;
      }
      if (!IsSound(v)) return DecodeResult::NotJson;
    }
    // Nothing may follow the top-level object.
    const char* after = nullptr;
    if (doc.current_location().get(after) == simdjson::SUCCESS) return DecodeResult::NotJson;
    if (!found || !array) return DecodeResult::NoRecords;

    doc.rewind();
    if (doc.get_object().get(top)) return DecodeResult::NotJson;
    member = 0;
    for (auto field : top) {
      simdjson::ondemand::value v;
      if (field.value().get(v)) return DecodeResult::NotJson;
      if (++member != recordsMember) continue;
      simdjson::ondemand::array records;
      if (v.get_array().get(records)) return DecodeResult::NotJson;
      for (auto element : records) {
        simdjson::ondemand::value e;
        if (element.get(e)) return DecodeResult::NotJson;
        CLogRecord r;
        if (!ReadRecord(e, r)) {
          r = CLogRecord{};
          r.notARecord = true;
        }
        onRecord(r);
      }
      break;
    }
    return DecodeResult::Ok;
  }
};

CLogDecoder::CLogDecoder(CLogLimits limits) : m_state(std::make_unique<State>()), m_limits(limits) {}
CLogDecoder::~CLogDecoder() = default;

DecodeResult CLogDecoder::Decode(std::string_view object, const std::function<void(const CLogRecord&)>& onRecord) {
  m_state->length = 0;
  if (object.size() > m_limits.maxObjectBytes) return DecodeResult::ObjectTooLarge;
  DecodeResult result = m_state->Inflate(object, m_limits.maxInflatedBytes);
  if (result == DecodeResult::Ok) {
    // simdjson reads up to the padding past the text; it must hold no stale bytes of a longer text.
    std::memset(m_state->buffer.get() + m_state->length, 0, simdjson::SIMDJSON_PADDING);
    result = m_state->Parse(onRecord);
  }
  m_state->Trim();
  return result;
}

std::string_view CLogDecoder::Text() const {
  return m_state->buffer ? std::string_view(m_state->buffer.get(), m_state->length) : std::string_view();
}

}  // namespace pailtide
