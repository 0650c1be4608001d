// Avro's zig-zag variable-length long, read from bytes held in memory: the one decoding of it that
// the chunk's framing and the walk over a datum share.
#pragma once

#include <cstdint>

enum class VarLong { Read, Short, TooLong };

// Reads one number at p and moves p past it. Short: the bytes end inside it (p is then at end);
// TooLong: more than the ten bytes a long can take.
inline VarLong ReadVarLong(const std::uint8_t*& p, const std::uint8_t* end, std::int64_t& value) {
  std::uint64_t bits = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return VarLong::Short;
    const std::uint8_t b = *p++;
    bits |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      value = std::int64_t(bits >> 1) ^ -std::int64_t(bits & 1);
      return VarLong::Read;
    }
  }
  return VarLong::TooLong;
}
