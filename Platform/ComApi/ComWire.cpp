// The field coding of the COM calls on the archive service's socket.
#include "ComWire.h"

#include <cstring>

#include "Win/Coding.h"

namespace kvcom {

// Turns the COM calls' values into little-endian bytes and back. The writer appends to one growing
// vector and returns itself, so a chained call lays the fields down in the order written. The
// reader must ask for them in that same order, since nothing in the bytes marks a field's type.
// Its reads pass through Take, whose failure sticks, so a caller can decode a whole record and
// check Good or Done once at the end.
CWireWriter& CWireWriter::U8(BYTE v) {
  m_bytes.push_back(v);
  return *this;
}

CWireWriter& CWireWriter::U32(DWORD v) {
  const std::size_t at = m_bytes.size();
  m_bytes.resize(at + 4);
  kv::PutU32(m_bytes.data() + at, v);
  return *this;
}

CWireWriter& CWireWriter::U64(ULONGLONG v) {
  const std::size_t at = m_bytes.size();
  m_bytes.resize(at + 8);
  kv::PutU64(m_bytes.data() + at, v);
  return *this;
}

CWireWriter& CWireWriter::Text(const std::u16string& text) {
  U32(DWORD(text.size()));
  for (char16_t c : text) {
    const std::size_t at = m_bytes.size();
    m_bytes.resize(at + 2);
    kv::PutU16(m_bytes.data() + at, std::uint16_t(c));
  }
  return *this;
}

CWireWriter& CWireWriter::Bytes(const BYTE* data, DWORD length) {
  U32(length);
  // With length 0 only the count is written and data is not touched, so it may be null.
  if (length) m_bytes.insert(m_bytes.end(), data, data + length);
  return *this;
}

CWireWriter& CWireWriter::Volume(const VolumeData& v) {
  return U64(v.identifier).Text(v.name).Text(v.id).Text(v.medium).Text(v.set).U32(v.writeStrategy);
}

CWireWriter& CWireWriter::Entry(const EntryData& e) {
  ULONGLONG time = 0;
  static_assert(sizeof time == sizeof e.time);
  // Copies the bits of the floating-point date; a cast would drop its fraction, the time of day.
  std::memcpy(&time, &e.time, sizeof time);
  U8(e.deleted ? 1 : 0).U64(e.size).U64(time).U32(e.generation).U32(DWORD(e.versions.size()));
  for (const auto& [generation, version] : e.versions) U32(generation).U32(version);
  return *this;
}

bool CWireReader::Take(std::size_t bytes) {
  // Compares with what is left, as offset plus bytes could wrap. With length 10 and offset 8, a
  // U32 finds 2 bytes and fails.
  if (!m_good || m_length - m_offset < bytes) {
    m_good = false;
    return false;
  }
  return true;
}

BYTE CWireReader::U8() {
  if (!Take(1)) return 0;
  return m_data[m_offset++];
}

DWORD CWireReader::U32() {
  if (!Take(4)) return 0;
  const DWORD v = kv::GetU32(m_data + m_offset);
  m_offset += 4;
  return v;
}

ULONGLONG CWireReader::U64() {
  if (!Take(8)) return 0;
  const ULONGLONG v = kv::GetU64(m_data + m_offset);
  m_offset += 8;
  return v;
}

std::u16string CWireReader::Text() {
  const DWORD count = U32();
  // Checked before the string is allocated, so a huge count costs no memory.
  if (!Take(std::size_t(count) * 2)) return {};
  std::u16string text(count, u'\0');
  for (DWORD i = 0; i < count; ++i) text[i] = char16_t(kv::GetU16(m_data + m_offset + 2 * std::size_t(i)));
  m_offset += std::size_t(count) * 2;
  return text;
}

const BYTE* CWireReader::Bytes(DWORD length) {
  if (!Take(length)) return nullptr;
  // Points into the caller's buffer, so it is valid only as long as that is.
  const BYTE* at = m_data + m_offset;
  m_offset += length;
  return at;
}

VolumeData CWireReader::Volume() {
  VolumeData v;
  v.identifier = U64();
  v.name = Text();
  v.id = Text();
  v.medium = Text();
  v.set = Text();
  v.writeStrategy = U32();
  return v;
}

EntryData CWireReader::Entry() {
  EntryData e;
  e.deleted = U8() != 0;
  e.size = U64();
  const ULONGLONG time = U64();
  std::memcpy(&e.time, &time, sizeof time);
  e.generation = U32();
  const DWORD count = U32();
  // Each pair is eight bytes: a count that the bytes cannot hold is refused before anything is
  // made of it.
  if (!Take(std::size_t(count) * 8)) return e;
  for (DWORD i = 0; i < count; ++i) {
    // Read in its own statement because the evaluation order of two U32 calls as arguments is
    // unspecified, which could swap the pair.
    const ULONG generation = U32();
    e.versions.emplace_back(generation, U32());
  }
  return e;
}

}  // namespace kvcom
