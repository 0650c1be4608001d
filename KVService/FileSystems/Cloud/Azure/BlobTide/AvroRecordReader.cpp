#include "AvroRecordReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AvroError.h"
#include "AvroVarint.h"

namespace {

// No length in a chunk can ask for more than a block holds, and a block is bounded before it
// is decoded (AvroChunk.cpp). avro-c allocates a string's length before it reads it, so a corrupt
// length would otherwise reach malloc with any 63-bit value; refusing such requests turns it into
// a decoding failure.
constexpr std::size_t kLargestAllocation = std::size_t(1) << 30;

void* Allocate(void*, void* ptr, std::size_t, std::size_t size) {
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (size > kLargestAllocation) return nullptr;
  return std::realloc(ptr, size);
}

// avro-c keeps the text of its latest error in one buffer for the whole process, and writes it
// also where nothing failed for us (a field looked up that the schema lacks, the read that proves
// a block used up). Chunks are decoded on several threads at once (count restores on the listing
// threads, the service thread's reading), so every use of avro-c that may write or read that
// buffer holds this lock; uncontended, it costs little beside decoding a record.
std::mutex& AvroState() {
  static std::mutex lock;
  return lock;
}

[[noreturn]] void Fail(const std::string& text) { throw CAvroError(text); }

// Named types may refer to themselves; a walk deeper than this is refused rather than followed.
constexpr int kDeepestSchema = 64;

// The fewest bytes a datum of the schema takes. A schema whose datums may take none (null, a
// record of nulls) lets a block's record count stand for any number of records in no bytes.
std::size_t LeastDatumBytes(avro_schema_t schema, int depth = 0) {
  if (depth > kDeepestSchema) return 1;
  switch (avro_typeof(schema)) {
    case AVRO_NULL: return 0;
    case AVRO_FLOAT: return 4;
    case AVRO_DOUBLE: return 8;
    case AVRO_FIXED: return std::size_t(avro_schema_fixed_size(schema));
    case AVRO_RECORD: {
      std::size_t sum = 0;
      for (std::size_t i = 0; i < avro_schema_record_size(schema); ++i)
        sum += LeastDatumBytes(avro_schema_record_field_get_by_index(schema, int(i)), depth + 1);
      return sum;
    }
    case AVRO_LINK: return LeastDatumBytes(avro_schema_link_target(schema), depth + 1);
    default: return 1;  // a boolean, a varint, a length, a count, a union's branch number
  }
}

// Walks one datum of the writer's schema over the bytes without allocating anything, and gives
// its length: every length and count a datum claims is checked against the bytes the block still
// holds before avro-c, which allocates a claimed length before it reads it (and keeps that memory
// when the read then fails), sees the datum. An empty text when the datum fits; else why not.
class CDatumWalk {
 public:
  CDatumWalk(const std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size), m_start(data) {}

  std::string Walk(avro_schema_t schema) {
    m_why.clear();
    Value(schema, 0);
    return m_why;
  }
  std::size_t Length() const { return std::size_t(m_p - m_start); }

 private:
  bool Refuse(std::string why) {
    if (m_why.empty()) m_why = std::move(why);
    return false;
  }
  std::size_t Left() const { return std::size_t(m_end - m_p); }

  bool Long(std::int64_t& value) {
    switch (ReadVarLong(m_p, m_end, value)) {
      case VarLong::Read: return true;
      case VarLong::Short: return Refuse("the datum runs past the end of its block");
      case VarLong::TooLong: break;
    }
    return Refuse("a number longer than ten bytes");
  }
  bool Bytes(std::int64_t length, const char* what) {
    if (length < 0 || std::uint64_t(length) > Left())
      return Refuse(std::string(what) + " of " + std::to_string(length) + " bytes where the block holds " +
                    std::to_string(Left()));
    m_p += length;
    return true;
  }

  bool Value(avro_schema_t schema, int depth) {
    if (depth > kDeepestSchema) return Refuse("the schema nests too deeply");
    std::int64_t n = 0;
    switch (avro_typeof(schema)) {
      case AVRO_NULL: return true;
      case AVRO_BOOLEAN: return Bytes(1, "a boolean");
      case AVRO_INT32:
      case AVRO_INT64: return Long(n);
      case AVRO_FLOAT: return Bytes(4, "a float");
      case AVRO_DOUBLE: return Bytes(8, "a double");
      case AVRO_STRING:
      case AVRO_BYTES: return Long(n) && Bytes(n, "a text");
      case AVRO_FIXED: return Bytes(avro_schema_fixed_size(schema), "a fixed value");
      case AVRO_ENUM:
        if (!Long(n)) return false;
        if (n < 0 || n >= avro_schema_enum_number_of_symbols(schema)) return Refuse("Invalid enum value " + std::to_string(n));
        return true;
      case AVRO_UNION:
        if (!Long(n)) return false;
        if (n < 0 || std::uint64_t(n) >= avro_schema_union_size(schema))
          return Refuse("Invalid union discriminant value " + std::to_string(n));
        return Value(avro_schema_union_branch(schema, int(n)), depth + 1);
      case AVRO_RECORD:
        for (std::size_t i = 0; i < avro_schema_record_size(schema); ++i)
          if (!Value(avro_schema_record_field_get_by_index(schema, int(i)), depth + 1)) return false;
        return true;
      case AVRO_ARRAY: return Items(avro_schema_array_items(schema), false, depth);
      case AVRO_MAP: return Items(avro_schema_map_values(schema), true, depth);
      case AVRO_LINK: return Value(avro_schema_link_target(schema), depth + 1);
    }
    return Refuse("a type the reader does not know");
  }

  // Blocks of items, each a count (negative: followed by the block's byte size) until a zero.
  // Every item is counted as at least one byte, so no count can outrun the bytes.
  bool Items(avro_schema_t items, bool map, int depth) {
    const std::size_t least = std::max<std::size_t>(1, LeastDatumBytes(items) + (map ? 1 : 0));
    for (;;) {
      std::int64_t count = 0;
      if (!Long(count)) return false;
      if (count == 0) return true;
      if (count < 0) {
        std::int64_t bytes = 0;
        if (count == INT64_MIN || !Long(bytes)) return Refuse("a bad item count");
        if (bytes < 0 || std::uint64_t(bytes) > Left()) return Refuse("a bad item block size");
        count = -count;
      }
      if (std::uint64_t(count) > Left() / least)
        return Refuse(std::to_string(count) + " items where the block holds " + std::to_string(Left()) + " bytes");
      for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t key = 0;
        if (map && !(Long(key) && Bytes(key, "a key"))) return false;
        if (!Value(items, depth + 1)) return false;
      }
    }
  }

  const std::uint8_t* m_p;
  const std::uint8_t* m_end;
  const std::uint8_t* m_start;
  std::string m_why;
};
[[noreturn]] void FailAvro(const char* what) { Fail(std::string(what) + avro_strerror()); }
[[noreturn]] void MissingField(const char* name) { Fail(std::string("Invalid field name: ") + name); }
[[noreturn]] void WrongType(const char* name) { Fail(std::string("Invalid field type: ") + name); }

// A union stands for its current branch.
avro_value_t Branch(avro_value_t value) {
  while (avro_value_get_type(&value) == AVRO_UNION) {
    avro_value_t branch;
    if (avro_value_get_current_branch(&value, &branch) != 0) FailAvro("Cannot read union branch: ");
    value = branch;
  }
  return value;
}

bool Field(avro_value_t& record, int index, avro_value_t& out) {
  if (index < 0) return false;
  if (avro_value_get_by_index(&record, index, &out, nullptr) != 0) return false;
  out = Branch(out);
  return true;
}

avro_value_t Required(avro_value_t& record, int index, const char* name) {
  avro_value_t out;
  if (!Field(record, index, out)) MissingField(name);
  return out;
}

void String(avro_value_t& value, const char* name, std::string& out) {
  const char* text = nullptr;
  std::size_t size = 0;
  if (avro_value_get_type(&value) != AVRO_STRING || avro_value_get_string(&value, &text, &size) != 0)
    WrongType(name);
  out.assign(text, size ? size - 1 : 0);  // the size counts the terminating NUL
}

bool Symbol(avro_value_t& value, std::string& out) {
  int index = -1;
  if (avro_value_get_type(&value) != AVRO_ENUM || avro_value_get_enum(&value, &index) != 0) return false;
  const avro_schema_t schema = avro_value_get_schema(&value);
  // Checked here: the library's own lookup of an index out of range answers garbage.
  if (index < 0 || index >= avro_schema_enum_number_of_symbols(schema)) return false;
  const char* symbol = avro_schema_enum_get(schema, index);
  if (!symbol) return false;
  out = symbol;
  return true;
}

constexpr const char* kEventFields[] = {"schemaVersion", "subject", "eventType", "eventTime", "data"};
constexpr const char* kDataFields[] = {"api", "etag", "blobTier", "contentLength"};
enum { kSchemaVersion, kSubject, kEventType, kEventTime, kData };
enum { kApi, kEtag, kBlobTier, kContentLength };

}  // namespace

namespace {

bool Wanted(const char* name, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(name, names[i]) == 0) return true;
  return false;
}

// The schema cut down to the fields of the event (the event record, or the records of a union),
// and within "data" to the fields of the data record. A new reference, or null when avro-c
// refuses to build it.
avro_schema_t CutDown(avro_schema_t schema, bool data) {
  if (is_avro_union(schema)) {
    avro_schema_t out = avro_schema_union();
    for (std::size_t i = 0; out && i < avro_schema_union_size(schema); ++i) {
      avro_schema_t branch = CutDown(avro_schema_union_branch(schema, int(i)), data);
      if (!branch || avro_schema_union_append(out, branch) != 0) {
        avro_schema_decref(out);
        out = nullptr;
      }
      if (branch) avro_schema_decref(branch);
    }
    return out;
  }
  if (!is_avro_record(schema)) return avro_schema_incref(schema);
  avro_schema_t out = avro_schema_record(avro_schema_name(schema), avro_schema_namespace(schema));
  for (std::size_t i = 0; out && i < avro_schema_record_size(schema); ++i) {
    const char* name = avro_schema_record_field_name(schema, int(i));
    if (!(data ? Wanted(name, kDataFields, 4) : Wanted(name, kEventFields, 5))) continue;
    avro_schema_t field = avro_schema_record_field_get_by_index(schema, int(i));
    avro_schema_t kept = !data && std::strcmp(name, "data") == 0 ? CutDown(field, true) : avro_schema_incref(field);
    if (!kept || avro_schema_record_field_append(out, name, kept) != 0) {
      avro_schema_decref(out);
      out = nullptr;
    }
    if (kept) avro_schema_decref(kept);
  }
  return out;
}

}  // namespace

// The writer's schema, the cut-down one the values have, their class, and the resolver that fills
// such a value from a datum of the writer's (absent when the writer's schema is read whole).
struct CAvroRecordReader::CSchemas {
  avro_schema_t writer = nullptr;
  avro_schema_t wanted = nullptr;
  avro_value_iface_t* values = nullptr;
  avro_value_iface_t* resolver = nullptr;
  std::size_t minDatum = 0;  // the fewest bytes a datum of the writer's schema takes

  CSchemas() = default;
  CSchemas(const CSchemas&) = delete;
  CSchemas& operator=(const CSchemas&) = delete;
  ~CSchemas() {
    if (resolver) avro_value_iface_decref(resolver);
    if (values) avro_value_iface_decref(values);
    if (wanted) avro_schema_decref(wanted);
    if (writer) avro_schema_decref(writer);
  }
};

std::shared_ptr<const CAvroRecordReader::CSchemas> CAvroRecordReader::SchemasFor(const std::string& schemaJson) {
  static std::once_flag allocator;
  std::call_once(allocator, [] { avro_set_allocator(Allocate, nullptr); });
  // A feed has one schema text, or a few over its life; the newest few are kept.
  static std::vector<std::pair<std::string, std::shared_ptr<const CSchemas>>> known;
  std::lock_guard<std::mutex> guard(AvroState());
  for (const auto& [text, schemas] : known)
    if (text == schemaJson) return schemas;

  // The library keeps part of what it built of a schema text it refuses: a text refused once is
  // refused from here on without being parsed again, so that a damaged chunk read at every pass
  // costs its memory once.
  static std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& [text, why] : refused)
    if (text == schemaJson) Fail(why);

  auto made = std::make_shared<CSchemas>();
  // The parser may leave its out-parameter at a schema it freed when it fails: only a schema it
  // answered for is kept.
  avro_schema_t parsed = nullptr;
  if (avro_schema_from_json_length(schemaJson.data(), schemaJson.size(), &parsed) != 0) {
    std::string why = std::string("Invalid schema: ") + avro_strerror();
    if (refused.size() == 8) refused.erase(refused.begin());
    refused.emplace_back(schemaJson, why);
    Fail(why);
  }
  made->writer = parsed;
  made->minDatum = LeastDatumBytes(made->writer);
  if (made->minDatum == 0) Fail("Unsupported schema: its datums may take no bytes, so no record count is bounded");
  made->wanted = CutDown(made->writer, false);
  if (made->wanted) made->resolver = avro_resolved_writer_new(made->writer, made->wanted);
  if (!made->resolver) {
    if (made->wanted) avro_schema_decref(made->wanted);
    made->wanted = avro_schema_incref(made->writer);
  }
  made->values = avro_generic_class_from_schema(made->wanted);
  if (!made->values) FailAvro("Unsupported schema: ");
  if (known.size() == 8) known.erase(known.begin());
  known.emplace_back(schemaJson, made);
  return made;
}

CAvroRecordReader::CAvroRecordReader(const std::string& schemaJson) : m_schemas(SchemasFor(schemaJson)) {
  std::lock_guard<std::mutex> guard(AvroState());
  if (avro_generic_value_new(m_schemas->values, &m_value) != 0) FailAvro("Cannot make a record value: ");
  if (m_schemas->resolver) {
    if (avro_resolved_writer_new_value(m_schemas->resolver, &m_resolved) != 0) {
      avro_value_decref(&m_value);
      FailAvro("Cannot make a record value: ");
    }
    avro_resolved_writer_set_dest(&m_resolved, &m_value);
  } else {
    m_resolved = m_value;
  }
  m_reader = avro_reader_memory(nullptr, 0);
}

CAvroRecordReader::~CAvroRecordReader() {
  avro_reader_free(m_reader);
  if (m_schemas->resolver) avro_value_decref(&m_resolved);
  avro_value_decref(&m_value);
}

void CAvroRecordReader::SetBlock(const std::uint8_t* data, std::size_t size, std::uint64_t count) {
  avro_reader_memory_set_source(m_reader, reinterpret_cast<const char*>(data), std::int64_t(size));
  m_block = data;
  m_blockSize = size;
  m_offset = 0;
  m_remaining = count;
}

std::size_t CAvroRecordReader::MinDatumBytes() const { return m_schemas->minDatum; }

const CAvroRecordReader::CFields& CAvroRecordReader::FieldsOf(avro_value_t& record, CFields& cache,
                                                              const char* const* names, int count) {
  const avro_schema_t schema = avro_value_get_schema(&record);
  if (cache.schema != schema) {
    cache.schema = schema;
    for (int i = 0; i < count; ++i) cache.index[i] = avro_schema_record_field_get_index(schema, names[i]);
  }
  return cache;
}

bool CAvroRecordReader::Next(CAvroRecord& record, std::string& reason) {
  if (m_remaining == 0) Fail("No record left in the block");
  std::lock_guard<std::mutex> guard(AvroState());
  --m_remaining;
  CDatumWalk walk(m_block + m_offset, m_blockSize - m_offset);
  const std::string why = walk.Walk(m_schemas->writer);
  if (!why.empty()) Fail("Cannot decode record: " + why);
  m_offset += walk.Length();
  if (avro_value_read(m_reader, &m_resolved) != 0) FailAvro("Cannot decode record: ");
  if (m_remaining == 0) {
    // The records must fill the block exactly; anything behind them means the counts are wrong.
    char extra;
    if (avro_read(m_reader, &extra, 1) == 0) Fail("Block holds more bytes than its records");
  }

  avro_value_t event = Branch(m_value);
  if (avro_value_get_type(&event) != AVRO_RECORD) {
    reason = "datum is not a record";
    return false;
  }
  const CFields& e = FieldsOf(event, m_event, kEventFields, 5);
  Required(event, e.index[kSchemaVersion], "schemaVersion");
  avro_value_t v = Required(event, e.index[kSubject], "subject");
  String(v, "subject", record.subject);
  v = Required(event, e.index[kEventType], "eventType");
  if (!Symbol(v, record.eventType)) WrongType("eventType");
  v = Required(event, e.index[kEventTime], "eventTime");
  String(v, "eventTime", record.eventTime);
  avro_value_t data = Required(event, e.index[kData], "data");
  if (avro_value_get_type(&data) != AVRO_RECORD) WrongType("data");

  const CFields& d = FieldsOf(data, m_data, kDataFields, 4);
  std::string api;
  if (Field(data, d.index[kApi], v) && Symbol(v, api) && record.eventType == "BlobPropertiesUpdated")
    record.eventType += "/" + api;
  v = Required(data, d.index[kEtag], "etag");
  String(v, "etag", record.etag);
  record.blobTier.clear();
  if (Field(data, d.index[kBlobTier], v)) Symbol(v, record.blobTier);
  v = Required(data, d.index[kContentLength], "contentLength");
  std::int64_t length = 0;
  if (avro_value_get_type(&v) != AVRO_INT64 || avro_value_get_long(&v, &length) != 0 || length < 0)
    WrongType("contentLength");
  record.contentLength = std::uint64_t(length);

  if (record.eventTime.empty()) {
    reason = "record has no eventTime";
    return false;
  }
  return true;
}
