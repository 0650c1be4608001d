// Known-answer vectors are typed as hex text with spaces for readability.
#pragma once

#include <string_view>

#include "Win/Crypto.h"

namespace crypto_test {

inline kv::crypto::Bytes Hex(std::string_view s) {
  kv::crypto::Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(std::uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace crypto_test
