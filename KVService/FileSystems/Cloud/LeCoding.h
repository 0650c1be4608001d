// Little-endian coding of the numeric fields of catalogue records and the catalogue header.
// The catalogue file is read on machines other than the one that wrote it (it travels to the
// cloud and back), so every field is put and got byte by byte at its fixed offset; a struct laid
// over the bytes would tie the file to one compiler's packing and one machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace catcoding {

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

inline std::uint8_t GetU8(const std::uint8_t* p) { return p[0]; }

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | (std::uint16_t(p[1]) << 8));
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace catcoding
