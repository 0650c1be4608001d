// Little-endian field coding of the records the service hands to the plug-ins. Records are
// written and read field by field through these helpers, never by laying a struct over a
// buffer, so a record reads the same whatever the host and whatever the compiler pads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvs {

inline void PutU8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t GetU16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return std::uint64_t(GetU32(p)) | (std::uint64_t(GetU32(p + 4)) << 32);
}

// A UTF-16 text field of `units` code units: the text cut to units - 1 and zero-terminated,
// the rest of the field zero, so a field never leaks what the buffer held before.
inline void PutText16(std::uint8_t* p, std::size_t units, std::u16string_view text) {
  if (units == 0) return;
  const std::size_t n = text.size() < units - 1 ? text.size() : units - 1;
  for (std::size_t i = 0; i < units; ++i) PutU16(p + 2 * i, i < n ? std::uint16_t(text[i]) : 0);
}
// Reads up to the first zero or the end of the field, whichever comes first: a stored field
// without its terminator must not run into the next field.
inline std::u16string GetText16(const std::uint8_t* p, std::size_t units) {
  std::u16string s;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t c = char16_t(GetU16(p + 2 * i));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

}  // namespace kvs
