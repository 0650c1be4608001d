// Inflating and reading CloudTrail log objects. See LogRecords.h.
#include "LogRecords.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <simdjson.h>

#include "LogScanner.h"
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
    case DecodeResult::TooDeep: return "arrays and objects nested past the depth bound";
    case DecodeResult::RecordTooLarge: return "a record over the size bound";
    case DecodeResult::TooManyRecords: return "more records than the bound";
  }
  return "unknown";
}

namespace {

// A gzip stream inflated piece by piece, its members one after another as gunzip reads them.
class CInflater {
 public:
  ~CInflater() {
    if (m_open) inflateEnd(&m_z);
  }

  DecodeResult Start(std::string_view object) {
    if (inflateInit2(&m_z, 15 + 16) != Z_OK) return DecodeResult::MemError;
    m_open = true;
    m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.data()));
    m_z.avail_in = static_cast<uInt>(object.size());
    return DecodeResult::Ok;
  }

  // Fills up to `room` bytes of `out`; `ended` when the text is complete.
  DecodeResult Next(char* out, std::size_t room, std::size_t& produced, bool& ended) {
    produced = 0;
    ended = false;
    while (produced < room) {
      const std::size_t ask = std::min<std::size_t>(room - produced, 1u << 30);
      m_z.next_out = reinterpret_cast<Bytef*>(out + produced);
      m_z.avail_out = static_cast<uInt>(ask);
      const int rc = inflate(&m_z, Z_NO_FLUSH);
      produced += ask - m_z.avail_out;
      if (rc == Z_STREAM_END) {
        if (m_z.avail_in == 0) {
          ended = true;
          return DecodeResult::Ok;
        }
        if (inflateReset(&m_z) != Z_OK) return DecodeResult::StreamError;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && m_z.avail_out == 0) continue;  // the output is full
      switch (rc) {
        case Z_NEED_DICT: return DecodeResult::NeedDict;
        case Z_STREAM_ERROR: return DecodeResult::StreamError;
        case Z_DATA_ERROR: return DecodeResult::DataError;
        case Z_MEM_ERROR: return DecodeResult::MemError;
        case Z_BUF_ERROR: return DecodeResult::BufError;  // input ended before the trailer
        default: return DecodeResult::OtherInflate;
      }
    }
    return DecodeResult::Ok;
  }

 private:
  z_stream m_z{};
  bool m_open = false;
};

// A buffer followed by simdjson's padding.
struct CPadded {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;  // usable bytes, padding excluded
  std::size_t length = 0;

  bool Reserve(std::size_t want) {
    if (want <= capacity) return true;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[want + simdjson::SIMDJSON_PADDING]);
    if (!grown) return false;
    if (length) std::memcpy(grown.get(), data.get(), length);
    data = std::move(grown);
    capacity = want;
    return true;
  }
  bool Append(const char* bytes, std::size_t n) {
    if (length + n > capacity && !Reserve(std::max(length + n, capacity * 2))) return false;
    std::memcpy(data.get() + length, bytes, n);
    length += n;
    return true;
  }
  // simdjson reads up to the padding past the text; it must hold no stale bytes of a longer text.
  void ClearPadding() { std::memset(data.get() + length, 0, simdjson::SIMDJSON_PADDING); }
};

}  // namespace

struct CLogDecoder::State : CLogScanner::CSink {
  // A window of records is read once it holds this much text: large enough that simdjson's set-up
  // per window is nothing beside the records, small enough that its index stays a few MiB.
  static constexpr std::size_t kWindowBytes = 1u << 20;

  simdjson::ondemand::parser parser;
  CPadded text;    // the whole text, or the piece just inflated when it is read in windows
  CPadded window;  // "[" and entries of "Records" joined by ",", while they are read in windows
  bool whole = true;
  std::size_t hold = 0;  // bytes of `text` in use: a record's bound, or less
  CLogScanner scanner{0};
  std::size_t recordsMember = 0;

  // The check: how many entries the last "Records" array seen has, and the longest of them.
  std::size_t entryMember = 0, entries = 0;
  std::uint64_t entryBegin = 0, longestEntry = 0;

  // The reading in windows: the piece being scanned, and where the entry being read was copied to.
  bool reading = false;
  std::uint64_t pieceStart = 0, copiedTo = 0;
  bool inEntry = false;
  const std::function<void(const CLogRecord&)>* onRecord = nullptr;
  DecodeResult readResult = DecodeResult::Ok;

  void OnEntryBegin(std::size_t member, std::uint64_t begin) override {
    if (!reading) {
      if (member != entryMember) entryMember = member, longestEntry = 0, entries = 0;
      entryBegin = begin;
      ++entries;
      return;
    }
    if (member != recordsMember) return;
    if (window.length > 1) Copy(",", 1);
    copiedTo = begin;
    inEntry = true;
  }

  void OnEntryEnd(std::size_t member, std::uint64_t end) override {
    if (!reading) {
      longestEntry = std::max(longestEntry, end - entryBegin);
      return;
    }
    if (member != recordsMember) return;
    CopyPiece(end);
    inEntry = false;
    if (window.length > kWindowBytes) ReadWindow();
  }

  void Copy(const char* bytes, std::size_t n) {
    if (!window.Append(bytes, n) && readResult == DecodeResult::Ok) readResult = DecodeResult::MemError;
  }
  // The entry's bytes of the current piece up to `end`.
  void CopyPiece(std::uint64_t end) {
    if (end > copiedTo) Copy(text.data.get() + (copiedTo - pieceStart), std::size_t(end - copiedTo));
    copiedTo = end;
  }

  // Offers the records of the window and empties it.
  void ReadWindow() {
    if (window.length > 1 && readResult == DecodeResult::Ok) {
      Copy("]", 1);
      window.ClearPadding();
      simdjson::ondemand::document doc;
      simdjson::ondemand::array records;
      if (parser.iterate(window.data.get(), window.length, window.capacity + simdjson::SIMDJSON_PADDING).get(doc) ||
          doc.get_array().get(records) || OfferAll(records))
        readResult = DecodeResult::NotJson;
    }
    window.length = 1;
  }

  // Offers each element of "Records". True on a parse error.
  bool OfferAll(simdjson::ondemand::array& records) {
    for (auto element : records) {
      simdjson::ondemand::value e;
      if (element.get(e)) return true;
      CLogRecord r;
      if (!ReadRecord(e, r)) {
        r = CLogRecord{};
        r.notARecord = true;
      }
      (*onRecord)(r);
    }
    return false;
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

  // Checks the whole text as it is inflated, holding it whole when it fits in a record's bound.
  DecodeResult Check(std::string_view object, const CLogLimits& limits) {
    CInflater inflater;
    DecodeResult result = inflater.Start(object);
    if (result != DecodeResult::Ok) return result;
    scanner = CLogScanner(limits.maxDepth);
    scanner.Reset(this);
    reading = false;
    entryMember = entries = 0;
    longestEntry = 0;
    text.length = 0;
    whole = true;
    // The buffer may have grown for other limits before: only `hold` bytes of it are used.
    hold = std::max<std::size_t>(1, std::min(limits.maxRecordBytes, limits.maxInflatedBytes));
    std::uint64_t total = 0;
    CLogScanner::Result scan = CLogScanner::Result::Ok;
    for (bool ended = false; !ended;) {
      if (whole && text.length == std::min(text.capacity, hold)) {
        if (text.length < hold) {
          // Log text is typically 10 to 20 times its gzip size: start there and double.
          const std::size_t want = text.capacity ? text.capacity * 2 : std::max(kChunk, object.size() * 16);
          if (!text.Reserve(std::min(want, hold))) return DecodeResult::MemError;
        } else {
          whole = false;  // from here on the buffer holds the piece just inflated
        }
      }
      char* out = whole ? text.data.get() + text.length : text.data.get();
      std::size_t produced = 0;
      const std::size_t room = std::min(text.capacity, hold);
      result = inflater.Next(out, whole ? room - text.length : room, produced, ended);
      // A damaged stream is told as such, even when its text went wrong before.
      if (result != DecodeResult::Ok) return result;
      total += produced;
      if (total > limits.maxInflatedBytes) return DecodeResult::InflatedTooLarge;
      if (whole) text.length += produced;
      if (scan == CLogScanner::Result::Ok) scan = scanner.Feed(out, produced);
      // Told at once: the rest of such a text is not worth inflating.
      if (entries > limits.maxRecords) return DecodeResult::TooManyRecords;
    }
    whole = whole || total == text.length;
    if (scan == CLogScanner::Result::Ok) scan = scanner.Finish();
    if (scan == CLogScanner::Result::TooDeep) return DecodeResult::TooDeep;
    if (scan != CLogScanner::Result::Ok) return DecodeResult::NotJson;
    recordsMember = scanner.RecordsMember();
    if (recordsMember == 0 || !scanner.RecordsIsArray()) return DecodeResult::NoRecords;
    if (entryMember == recordsMember && longestEntry > limits.maxRecordBytes) return DecodeResult::RecordTooLarge;
    return DecodeResult::Ok;
  }

  // Offers the records of a text held whole, already checked.
  DecodeResult ReadWhole() {
    text.ClearPadding();
    simdjson::ondemand::document doc;
    simdjson::ondemand::object top;
    if (parser.iterate(text.data.get(), text.length, text.capacity + simdjson::SIMDJSON_PADDING).get(doc) ||
        doc.get_object().get(top))
      return DecodeResult::NotJson;
    std::size_t member = 0;
    for (auto field : top) {
      simdjson::ondemand::value v;
      if (field.value().get(v)) return DecodeResult::NotJson;
      if (++member != recordsMember) continue;
      simdjson::ondemand::array records;
      if (v.get_array().get(records) || OfferAll(records)) return DecodeResult::NotJson;
      break;
    }
    return DecodeResult::Ok;
  }

  // Offers the records of a text too long to hold, already checked: it is inflated again, and its
  // records are read a window at a time.
  DecodeResult ReadInWindows(std::string_view object) {
    CInflater inflater;
    DecodeResult result = inflater.Start(object);
    if (result != DecodeResult::Ok) return result;
    scanner.Reset(this);
    reading = true;
    inEntry = false;
    readResult = DecodeResult::Ok;
    pieceStart = 0;
    if (!window.Reserve(kWindowBytes + 64)) return DecodeResult::MemError;
    window.data[0] = '[';
    window.length = 1;
    for (bool ended = false; !ended && readResult == DecodeResult::Ok;) {
      std::size_t produced = 0;
      result = inflater.Next(text.data.get(), std::min(text.capacity, hold), produced, ended);
      if (result != DecodeResult::Ok) break;
      scanner.Feed(text.data.get(), produced);
      if (inEntry) CopyPiece(pieceStart + produced);
      pieceStart += produced;
    }
    ReadWindow();
    reading = false;
    return result != DecodeResult::Ok ? result : readResult;
  }
};

CLogDecoder::CLogDecoder(CLogLimits limits) : m_state(std::make_unique<State>()), m_limits(limits) {}
CLogDecoder::~CLogDecoder() = default;

DecodeResult CLogDecoder::Decode(std::string_view object, const std::function<void(const CLogRecord&)>& onRecord) {
  State& state = *m_state;
  state.text.length = 0;
  state.whole = true;
  if (object.size() > m_limits.maxObjectBytes) return DecodeResult::ObjectTooLarge;
  const DecodeResult checked = state.Check(object, m_limits);
  if (checked != DecodeResult::Ok) return checked;
  state.onRecord = &onRecord;
  return state.whole ? state.ReadWhole() : state.ReadInWindows(object);
}

std::string_view CLogDecoder::Text() const {
  const State& state = *m_state;
  return state.whole && state.text.data ? std::string_view(state.text.data.get(), state.text.length)
                                        : std::string_view();
}

bool CLogDecoder::ReadInWindows() const { return !m_state->whole; }

}  // namespace pailtide
