// What the blob file system's tests against azurite share: the emulator's development account,
// made once per process as the file system makes it, the process's own client beside the
// facades, random container names and the inserts of a status.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "AzureStorage/AzureStorage.h"
#include "BlobGate.h"
#include "KVService/Status.h"
#include "Win/Registry.h"

namespace bvtest {

// The emulator's documented development account.
constexpr const char* kAccountName = "devstoreaccount1";
constexpr const char* kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::string BlobEndpoint() {
  const char* e = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  std::string s = e ? e : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/" + kAccountName;
}

inline std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[random() % 36];
  return s;
}

inline std::vector<std::string> Inserts(const CStatus& s) {
  std::vector<std::string> out;
  if (s.GetError())
    for (const auto& i : s.GetError()->GetInserts()) out.push_back(i.ToUtf8());
  return out;
}

// The account, made once per process from a temporary registry as the file system makes it: the
// providers are read once, and a second reading would add them again.
class Account {
 public:
  static refcnt_ptr<CStorageAccount> Get() {
    static Account account;
    return account.m_account;
  }
  // The process's own view of the service, beside the facades.
  static azstore::BlobClient& Client() {
    static azstore::BlobClient client(
        azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=" + std::string(kAccountName) +
                                    ";AccountKey=" + kAccountKey + ";BlobEndpoint=" + BlobEndpoint()),
        azstore::ClientOptions{});
    return client;
  }

 private:
  Account() {
    char folder[] = "/tmp/blobvault-test-XXXXXX";
    if (!mkdtemp(folder)) return;
    m_folder = folder;
    kv::RegistrySetPath(m_folder + "/registry.db");
    CRegKey k;
    if (k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\blobvault") != 0)
      return;
    k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
    k.SetStringValue(u"AccountName", CString::FromUtf8(kAccountName).GetString());
    k.SetStringValue(u"AccountKey", CString::FromUtf8(kAccountKey).GetString());
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(BlobEndpoint()).GetString());
    k.SetStringValue(u"RetryMaxAttempts", u"0");
    if (CStorageAccount::InitialiseProviders() == 0)
      for (std::uint64_t p = 0; p < CStorageAccount::CountProviders() && !m_account; ++p) {
        if (CStorageAccount::CountAccounts(p) != 1) continue;
        auto account = CStorageAccount::NewAccount(p, 0);
        if (account && account->GetAccountName() == CString(u"blobvault")) m_account = account;
      }
    if (m_account) m_account->Initialise();
    // Each test's system takes a registry of its own.
    kv::RegistryReset();
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }

  std::string m_folder;
  refcnt_ptr<CStorageAccount> m_account;
};

}  // namespace bvtest
