// What the tests against azurite share: the emulator's documented development account, a client of
// the tests' own that sees the service from outside the code under test, container names that no
// other test of the run uses, and the one storage account of the process made as the file system
// makes it: from the registry, whose providers are read once (a second reading would add them
// again).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AzureStorage/AzureStorage.h"
#include "BlobGate.h"
#include "Win/Registry.h"

namespace azuritetest {

constexpr const char* kAccountName = "devstoreaccount1";
constexpr const char* kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Empty when azurite is not running (scripts/test starts it for the tests labelled "azurite").
inline std::string AzuriteEndpoint() {
  const char* e = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  return e && *e ? std::string(e) : std::string();
}

// The account's path-style blob endpoint.
inline std::string BlobEndpoint() {
  std::string e = AzuriteEndpoint();
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e + "/" + kAccountName;
}

inline azstore::BlobClient& Client() {
  static azstore::BlobClient client(
      azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=" + std::string(kAccountName) +
                                  ";AccountKey=" + kAccountKey + ";BlobEndpoint=" + BlobEndpoint()),
      azstore::ClientOptions{});
  return client;
}

// A container name of the process (lower-case letters, digits and dashes, as the service wants).
inline std::string UniqueContainerName(const std::string& stem) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(salt % 100000) + "-" +
         std::to_string(counter++);
}

using Settings = std::vector<std::pair<std::u16string, std::u16string>>;

// Configures the account `name` with the development key and the extra settings in a temporary
// registry, reads the providers and answers the initialised account (empty when it was not made).
// The registry goes again afterwards: each test system takes one of its own.
inline refcnt_ptr<CStorageAccount> MakeAccount(const std::u16string& name, const Settings& extra = {}) {
  refcnt_ptr<CStorageAccount> found;
  char folder[] = "/tmp/azurite-account-XXXXXX";
  if (!mkdtemp(folder)) return found;
  kv::RegistrySetPath(std::string(folder) + "/registry.db");
  CRegKey k;
  if (k.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + name).c_str()) ==
      0) {
    k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
    k.SetStringValue(u"AccountName", CString::FromUtf8(kAccountName).GetString());
    k.SetStringValue(u"AccountKey", CString::FromUtf8(kAccountKey).GetString());
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(BlobEndpoint()).GetString());
    for (const auto& [key, value] : extra) k.SetStringValue(key.c_str(), value.c_str());
    if (CStorageAccount::InitialiseProviders() == 0)
      for (std::uint64_t p = 0; p < CStorageAccount::CountProviders() && !found; ++p) {
        if (CStorageAccount::CountAccounts(p) != 1) continue;
        auto account = CStorageAccount::NewAccount(p, 0);
        if (account && account->GetAccountName() == CString(name.c_str())) found = account;
      }
    if (found) found->Initialise();
  }
  kv::RegistryReset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return found;
}

}  // namespace azuritetest
