// The account the tests use against the azurite that scripts/test starts: the emulator's documented
// development account, and where the emulator listens.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace azstore::test {

inline const std::string kAccount = "devstoreaccount1";
inline const std::string kKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The offset of a read of the whole blob.
constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();

// "http://host:port", empty when azurite is not running.
inline std::string Endpoint() {
  const char* e = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  return e ? e : "";
}

}  // namespace azstore::test
