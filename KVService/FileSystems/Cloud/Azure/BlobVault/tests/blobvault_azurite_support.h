// What the blob file system's tests against azurite share: the one development account of the
// process (made as the file system makes it, retries off: a case that removes its container
// wants the failure at once), the tests' own client beside the facades, random container names
// and the inserts of a status.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "azurite_account.h"
#include "transfer_records.h"

namespace bvtest {

using azuritetest::BlobEndpoint;
using azuritetest::kAccountKey;
using azuritetest::kAccountName;
using cloudobjecttest::Inserts;

// Ten random lower-case letters and digits, for container names of this run.
inline std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[random() % 36];
  return s;
}

struct Account {
  static refcnt_ptr<CStorageAccount> Get() {
    static const refcnt_ptr<CStorageAccount> account =
        azuritetest::MakeAccount(u"blobvault", {{u"RetryMaxAttempts", u"0"}});
    return account;
  }
  static azstore::BlobClient& Client() { return azuritetest::Client(); }
};

}  // namespace bvtest
