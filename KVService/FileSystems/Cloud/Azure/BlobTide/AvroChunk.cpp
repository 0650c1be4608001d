// The container framing of a chunk: the header and the blocks, read from the held bytes through
// the chunk's stream. Nothing is taken up before it is held whole, so a read that meets the end
// of the bytes leaves the position where the unfinished piece begins, and the next Append goes
// on from there.
#include "AvroChunk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <zlib.h>

#include "AvroRecordReader.h"
#include "AvroVarint.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'b', 'j', 1};
// Bounds on what a length in the chunk may claim. A chunk's header is a few KB and its blocks
// are written by a few hundred records; a length beyond these is corruption, which would otherwise
// wait forever for bytes that never come, or ask for the memory to hold them.
constexpr std::uint64_t kLargestHeader = 16u << 20;
constexpr std::uint64_t kLargestBlock = 64u << 20;
constexpr std::uint64_t kLargestInflatedBlock = 256u << 20;

// Reads the Avro fields of the held bytes; every read says whether the bytes went far enough.
class CFieldReader {
 public:
  CFieldReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  std::size_t Used() const { return m_used; }
  std::size_t Left() const { return m_size - m_used; }
  const std::uint8_t* Here() const { return m_data + m_used; }

  // A zig-zag variable-length long. False when the bytes end inside it; throws when it is longer
  // than a long can be.
  bool Long(std::int64_t& value) {
    const std::uint8_t* p = m_data + m_used;
    const VarLong read = ReadVarLong(p, m_data + m_size, value);
    if (read == VarLong::TooLong) throw CAvroError("Invalid variable-length number");
    if (read == VarLong::Short) return false;
    m_used = std::size_t(p - m_data);
    return true;
  }
  bool Skip(std::size_t count) {
    if (Left() < count) return false;
    m_used += count;
    return true;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_used = 0;
};

// Inflates into out, which only grows; answers the size of the block.
std::size_t Inflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  // The codec is raw deflate (no zlib header or checksum).
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw CAvroError("Cannot start inflating a block");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  if (out.size() < size * 4) out.resize(size * 4);
  std::size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kLargestInflatedBlock) {
        inflateEnd(&z);
        throw CAvroError("Inflated block is too large");
      }
      out.resize(std::min<std::size_t>(std::max<std::size_t>(out.size() * 2, 4096), kLargestInflatedBlock));
    }
    z.next_out = out.data() + produced;
    z.avail_out = uInt(out.size() - produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_out == 0)) {
      inflateEnd(&z);
      throw CAvroError(std::string("Corrupt deflated block: ") + (z.msg ? z.msg : "incomplete data"));
    }
  }
  inflateEnd(&z);
  return produced;
}

}  // namespace

CAvroChunk::CAvroChunk() : m_stream(m_bytes, m_position) {}

CAvroChunk::~CAvroChunk() = default;

void CAvroChunk::OnPassedOver(const std::string&) {}

void CAvroChunk::Restart() {
  m_bytes.clear();
  m_position = 0;
  m_dropped = 0;
  m_incoming.clear();
  m_records.reset();
  m_codec = Codec::Null;
  m_sync = {};
  m_failure.clear();
  m_buffered = CAvroRecord{};
  m_count = 0;
  m_passedOver = 0;
}

bool CAvroChunk::ReadingHeldBytes() const {
  return m_codec == Codec::Null && m_records && m_records->Remaining() > 0;
}

void CAvroChunk::Append(const std::uint8_t* data, std::size_t size) {
  if (!size) return;
  if (ReadingHeldBytes()) {
    m_incoming.insert(m_incoming.end(), data, data + size);
    return;
  }
  TakeIncoming();
  // Drop what was read once it is the larger part: the unread tail (at most one block) moves to
  // the front, and the space behind it is used again.
  if (m_position >= 64 * 1024 && m_position >= m_bytes.size() / 2) {
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_position));
    m_dropped += m_position;
    m_position = 0;
  }
  m_bytes.insert(m_bytes.end(), data, data + size);
}

void CAvroChunk::Append(std::vector<std::uint8_t>&& bytes) {
  if (m_bytes.empty() && m_incoming.empty() && m_dropped == 0) m_bytes = std::move(bytes);
  else Append(bytes.data(), bytes.size());
}

void CAvroChunk::TakeIncoming() {
  if (m_incoming.empty() || ReadingHeldBytes()) return;
  std::vector<std::uint8_t> incoming;
  incoming.swap(m_incoming);
  Append(incoming.data(), incoming.size());
  incoming.clear();
  m_incoming.swap(incoming);  // keeps its space for the next time
}

std::uint64_t CAvroChunk::GetSize() const { return m_dropped + m_bytes.size() + m_incoming.size(); }

std::uint64_t CAvroChunk::GetPendingBytes() const { return m_bytes.size() - m_position + m_incoming.size(); }

bool CAvroChunk::ReadHeader() {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!m_stream.Next(&data, &size)) return false;
  CFieldReader in(data, size);
  std::string schema;
  std::string codec = "null";
  auto incomplete = [&] {
    if (size > kLargestHeader) throw CAvroError("Invalid header: longer than " + std::to_string(kLargestHeader));
    m_stream.BackUp(size);
    return false;
  };
  if (size < sizeof kMagic) return incomplete();
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) throw CAvroError("Invalid header: not an Avro container");
  in.Skip(sizeof kMagic);
  // The metadata map: blocks of entries, a negative count followed by the block's byte size.
  for (;;) {
    std::int64_t count = 0;
    if (!in.Long(count)) return incomplete();
    if (count == 0) break;
    if (count < 0) {
      if (count == INT64_MIN) throw CAvroError("Invalid header: bad metadata count");
      std::int64_t bytes = 0;
      if (!in.Long(bytes)) return incomplete();
      count = -count;
    }
    // Every entry takes at least two bytes (its two lengths).
    if (std::uint64_t(count) > kLargestHeader) throw CAvroError("Invalid header: bad metadata count");
    for (std::int64_t i = 0; i < count; ++i) {
      std::int64_t keyLength = 0, valueLength = 0;
      if (!in.Long(keyLength)) return incomplete();
      if (keyLength < 0 || std::uint64_t(keyLength) > kLargestHeader)
        throw CAvroError("Invalid header: bad metadata key");
      const char* key = reinterpret_cast<const char*>(in.Here());
      if (!in.Skip(std::size_t(keyLength))) return incomplete();
      if (!in.Long(valueLength)) return incomplete();
      if (valueLength < 0 || std::uint64_t(valueLength) > kLargestHeader)
        throw CAvroError("Invalid header: bad metadata value");
      const char* value = reinterpret_cast<const char*>(in.Here());
      if (!in.Skip(std::size_t(valueLength))) return incomplete();
      const std::string_view name(key, std::size_t(keyLength));
      if (name == "avro.schema") schema.assign(value, std::size_t(valueLength));
      else if (name == "avro.codec") codec.assign(value, std::size_t(valueLength));
    }
  }
  if (in.Left() < m_sync.size()) return incomplete();
  std::memcpy(m_sync.data(), in.Here(), m_sync.size());
  in.Skip(m_sync.size());
  if (schema.empty()) throw CAvroError("Invalid header: no avro.schema");
  if (codec == "null") m_codec = Codec::Null;
  else if (codec == "deflate") m_codec = Codec::Deflate;
  else throw CAvroError("Unsupported codec: " + codec);
  m_records = std::make_unique<CAvroRecordReader>(schema);
  m_stream.BackUp(in.Left());
  return true;
}

bool CAvroChunk::ReadBlock() {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!m_stream.Next(&data, &size)) return false;
  CFieldReader in(data, size);
  std::int64_t count = 0, bytes = 0;
  if (!in.Long(count) || !in.Long(bytes)) {
    m_stream.BackUp(size);
    return false;
  }
  if (count < 0 || bytes < 0 || std::uint64_t(bytes) > kLargestBlock)
    throw CAvroError("Invalid block header: " + std::to_string(count) + " records in " + std::to_string(bytes) +
                     " bytes");
  const std::uint8_t* payload = in.Here();
  if (!in.Skip(std::size_t(bytes)) || in.Left() < m_sync.size()) {
    m_stream.BackUp(size);
    return false;
  }
  if (std::memcmp(in.Here(), m_sync.data(), m_sync.size()) != 0) throw CAvroError("Invalid sync marker");
  in.Skip(m_sync.size());

  const std::uint8_t* records = payload;  // read where it lies
  std::size_t length = std::size_t(bytes);
  if (m_codec == Codec::Deflate) {
    length = Inflate(payload, std::size_t(bytes), m_block);
    records = m_block.data();
  }
  // No record takes less than the schema's fewest bytes: a count beyond what the block can hold
  // would have the reader decode records of nothing for years.
  if (std::uint64_t(count) > length / m_records->MinDatumBytes())
    throw CAvroError("Invalid block header: " + std::to_string(count) + " records in " + std::to_string(length) +
                     " bytes");
  m_records->SetBlock(records, length, std::uint64_t(count));
  m_stream.BackUp(in.Left());
  return true;
}

CAvroRecord CAvroChunk::ReadRecord() {
  if (!m_failure.empty()) throw CAvroError(m_failure);
  try {
    for (;;) {
      if (!m_records) {
        TakeIncoming();
        if (!ReadHeader()) return {};
        continue;
      }
      if (m_records->Remaining() == 0) {
        TakeIncoming();
        if (!ReadBlock()) return {};
        continue;
      }
      CAvroRecord record;
      std::string reason;
      if (m_records->Next(record, reason)) return record;
      ++m_passedOver;
      OnPassedOver(reason);
    }
  } catch (const CAvroError& e) {
    m_failure = e.what();
    throw;
  }
}

bool CAvroChunk::ReadAhead() {
  if (!m_buffered.IsEvent()) m_buffered = ReadRecord();
  return m_buffered.IsEvent();
}

CAvroRecord CAvroChunk::NextRecord() {
  if (!m_buffered.IsEvent()) m_buffered = ReadRecord();
  if (m_buffered.IsEvent()) ++m_count;
  return std::exchange(m_buffered, CAvroRecord{});
}

CFeedEvent CAvroChunk::TakeEvent() { return CFeedEvent(NextRecord()); }
