// Field coding of the file: the system's little-endian numbers under the short names the
// store's code uses, and a bounded reader. Every page, meta record and entry is read and
// written field by field, never by laying a struct over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Win/Coding.h"

namespace tablestore {

inline void Put16(std::uint8_t* p, std::uint16_t v) { kv::PutU16(p, v); }
inline void Put32(std::uint8_t* p, std::uint32_t v) { kv::PutU32(p, v); }
inline void Put64(std::uint8_t* p, std::uint64_t v) { kv::PutU64(p, v); }
inline std::uint16_t Get16(const std::uint8_t* p) { return kv::GetU16(p); }
inline std::uint32_t Get32(const std::uint8_t* p) { return kv::GetU32(p); }
inline std::uint64_t Get64(const std::uint8_t* p) { return kv::GetU64(p); }

// Reads fields in order from a bounded buffer. A read past the end yields zeros and sets the
// failure flag once, so a decoder can read a whole record and check Ok() at the end instead of
// checking every field; nothing is ever read outside [data, data + size).
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}
  bool Ok() const { return m_ok; }
  std::size_t Left() const { return std::size_t(m_end - m_p); }
  const std::uint8_t* Here() const { return m_p; }

  std::uint8_t U8() { return Take(1) ? m_p[-1] : 0; }
  std::uint16_t U16() { return Take(2) ? Get16(m_p - 2) : 0; }
  std::uint32_t U32() { return Take(4) ? Get32(m_p - 4) : 0; }
  std::uint64_t U64() { return Take(8) ? Get64(m_p - 8) : 0; }
  // The next n bytes, or null (and failure) when fewer are left.
  const std::uint8_t* Bytes(std::size_t n) { return Take(n) ? m_p - n : nullptr; }

 private:
  bool Take(std::size_t n) {
    if (!m_ok || Left() < n) {
      m_ok = false;
      m_p = m_end;
      return false;
    }
    m_p += n;
    return true;
  }
  const std::uint8_t* m_p;
  const std::uint8_t* m_end;
  bool m_ok = true;
};

// Writes fields in order into a buffer the caller sized; writing past the end is a bug in the
// caller, so it is refused (nothing written) and reported by Ok().
class Writer {
 public:
  Writer(std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}
  bool Ok() const { return m_ok; }
  std::uint8_t* Here() const { return m_p; }

  void U8(std::uint8_t v) {
    if (Take(1)) m_p[-1] = v;
  }
  void U16(std::uint16_t v) {
    if (Take(2)) Put16(m_p - 2, v);
  }
  void U32(std::uint32_t v) {
    if (Take(4)) Put32(m_p - 4, v);
  }
  void U64(std::uint64_t v) {
    if (Take(8)) Put64(m_p - 8, v);
  }
  void Bytes(const void* src, std::size_t n) {
    if (n && Take(n)) std::memcpy(m_p - n, src, n);
  }

 private:
  bool Take(std::size_t n) {
    if (!m_ok || std::size_t(m_end - m_p) < n) {
      m_ok = false;
      return false;
    }
    m_p += n;
    return true;
  }
  std::uint8_t* m_p;
  std::uint8_t* m_end;
  bool m_ok = true;
};

}  // namespace tablestore
