#include "AvroRecordReader.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "AvroError.h"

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

  auto made = std::make_shared<CSchemas>();
  if (avro_schema_from_json_length(schemaJson.data(), schemaJson.size(), &made->writer) != 0)
    FailAvro("Invalid schema: ");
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
  m_remaining = count;
}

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
