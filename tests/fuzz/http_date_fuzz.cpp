// A date in a response header (Last-Modified, Date) from the blob service: a field out of its
// range is no date (0), and a date that is one survives being written out and read again.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "AzureStorage/Signing.h"
#include "Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t filetime = azstore::ParseHttpDate(text);
  if (filetime == 0) return 0;
  // 100-nanosecond units since 1601: whole seconds, and no later than the end of year 9999.
  KV_FUZZ_CHECK(filetime % 10000000 == 0, "a date of whole seconds");
  constexpr std::uint64_t kEndOf9999 = (253402300800ull + 11644473600ull) * 10000000ull;
  KV_FUZZ_CHECK(filetime <= kEndOf9999 + 31ull * 86400 * 10000000ull, "a date after the year 9999");
  const std::time_t unix = std::time_t(filetime / 10000000 - 11644473600ull);
  const std::string written = azstore::HttpDate(unix);
  KV_FUZZ_CHECK(azstore::ParseHttpDate(written) == filetime, "\"" + written + "\" reads back as another date");
  return 0;
}
