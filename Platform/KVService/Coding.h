// Field coding of the records the service hands to the plug-ins: the numbers of the system's
// one little-endian coding module, and the fixed-length UTF-16 text fields of the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Win/Coding.h"

namespace kvs {

using kv::GetU16;
using kv::GetU32;
using kv::GetU64;
using kv::GetU8;
using kv::PutU16;
using kv::PutU32;
using kv::PutU64;
using kv::PutU8;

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
