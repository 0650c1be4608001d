// An account shared access signature made with the account's key, for tests that need a SAS
// account against azurite. Header only: tests of other components include it as it is.
#pragma once

#include <ctime>
#include <string>

#include "AzureStorage/Signing.h"

namespace azstore::test {

struct AccountSas {
  std::string query;      // as stored in a connection string, raw (the signature's '+' and '/' unencoded)
  std::string signature;  // the Base64 signature alone
};

inline std::string SasTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Blob service, every resource type; `permissions` in the service's order ("rwdlacup" at most).
// `expiry` seconds from now; `start` (may be empty) lets callers vary the signature, e.g. until
// it holds a '+'.
inline AccountSas MakeAccountSas(const std::string& account, const std::string& base64Key,
                                 const std::string& permissions = "rwdlacup", long expiry = 3600,
                                 const std::string& start = {}) {
  const std::string version = "2021-08-06";
  const std::string se = SasTime(std::time(nullptr) + expiry);
  // From version 2020-12-06 the string ends with the encryption scope and a final newline.
  const std::string toSign = account + "\n" + permissions + "\nb\nsco\n" + start + "\n" + se + "\n\nhttp,https\n" +
                             version + "\n\n";
  AccountSas sas;
  sas.signature = HmacSha256Base64(base64Key, toSign);
  sas.query = "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + se +
              (start.empty() ? "" : "&st=" + start) + "&spr=http,https&sig=" + sas.signature;
  return sas;
}

}  // namespace azstore::test
