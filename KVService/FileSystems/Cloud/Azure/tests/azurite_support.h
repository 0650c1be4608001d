// What the tests against azurite share: the emulator's documented development account, the
// blob endpoint scripts/test exported for it, and a random suffix that keeps one test's
// containers apart from every other test's on the same server.
#pragma once

#include <cstdlib>
#include <random>
#include <string>

namespace azuritetest {

inline constexpr const char* kAccountName = "devstoreaccount1";
inline constexpr const char* kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The account's path-style endpoint; empty before the account name when azurite is not running.
inline std::string BlobEndpoint() {
  const char* e = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  std::string s = e ? e : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/" + kAccountName;
}

// Ten random lower-case letters and digits, valid in container names.
inline std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[random() % 36];
  return s;
}

}  // namespace azuritetest
