// Key-vault accounts end to end: the vault (VaultPeer) holds account signatures made with
// azurite's development key, the provider turns them into accounts, and the accounts work on
// azurite with them. A signature holding '+' must reach azurite as '%2B', however the vault
// stored it: sent as a bare '+' it would arrive as a space and the request would be refused.
#include <stdlib.h>

#include <random>

#include <gtest/gtest.h>

#include "AzureStorage/tests/TestSas.h"
#include "KeyVaultProvider.h"
#include "VaultPeer.h"

using namespace blobgate;
using vaulttest::json;
using vaulttest::VaultPeer;

namespace {

const char* const kAccount = "devstoreaccount1";
const char* const kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

std::string Encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

}  // namespace

TEST(KeyVaultAzurite, SignaturesHoldingPlusSignAuthoriseTheVaultsAccounts) {
  const char* blob = getenv("KV_AZURITE_BLOB_ENDPOINT");
  ASSERT_NE(blob, nullptr) << "azurite is not running (scripts/test starts it)";
  VaultPeer peer;

  // Vary the start time until the signature holds a '+'.
  azstore::test::AccountSas sas;
  for (int back = 60; sas.signature.find('+') == std::string::npos; ++back)
    sas = azstore::test::MakeAccountSas(kAccount, kKey, "rwdlacup", 3600,
                                        azstore::test::SasTime(std::time(nullptr) - back));
  std::string broken = sas.query;
  broken[broken.size() - 2] = broken[broken.size() - 2] == 'A' ? 'B' : 'A';
  const std::string sigAt = "sig=";
  std::string storedEncoded = sas.query.substr(0, sas.query.find(sigAt) + sigAt.size()) + Encoded(sas.signature);

  const long exp = long(std::time(nullptr)) + 86400;
  auto secret = [&](const std::string& name, const std::string& value) {
    return json{{"name", name}, {"value", value}, {"exp", exp}, {"contentType", "application/vnd.ms-sastoken-storage"}};
  };
  peer.Reset({{"secrets",
               {secret(std::string(kAccount) + "-raw", sas.query), secret(std::string(kAccount) + "-encoded", storedEncoded),
                secret(std::string(kAccount) + "-broken", broken)}}});

  SettingsMap settings;
  SetSetting(settings, u"ApplicationID", u"client-1");
  SetSetting(settings, u"ApplicationKey", u"client+secret");
  SetSetting(settings, u"KeyVaultEndpoint", CString::FromUtf8(peer.Endpoint()));
  SetSetting(settings, u"CAFile", CString::FromUtf8(peer.CaFile()));
  SetSetting(settings, u"BlobEndpoint", CString::FromUtf8(std::string(blob) + "/" + kAccount));
  CKeyVaultProvider provider(u"TestVault", settings);
  ASSERT_EQ(provider.CountAccounts(), 3u);

  const std::string container = "vault-" + Suffix();
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    refcnt_ptr<CStorageAccount> account(provider.NewAccount(i));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->GetAccountName().ToUtf8(), kAccount);
    account->Initialise();
    // The vault's own settings stay out of the connection string.
    const std::string rest = ConnectionString(dynamic_cast<CStorageAccountImpl&>(*account).Account().settings);
    EXPECT_EQ(rest, "");

    auto facade = account->CreateBlobContainer();
    facade->Initialise(CString::FromUtf8(container));
    if (i == 2) {
      EXPECT_ANY_THROW(facade->CreateIfNotExists());  // a signature azurite does not accept
      continue;
    }
    EXPECT_EQ(facade->CreateIfNotExists(), i == 0);
    bool listed = false;
    auto list = account->ListContainers();
    for (auto it = list->begin(); it != list->end(); ++it) listed |= it->ToUtf8() == container;
    EXPECT_TRUE(listed);
  }
  // Each account read its secret once: requests reuse the stored value until it ages.
  EXPECT_EQ(peer.Requests("https", "GET", "/secrets/").size(), 3u);

  azstore::BlobClient cleanup(azstore::AccountInfo::Parse(std::string("AccountName=") + kAccount + ";AccountKey=" +
                                                          kKey + ";BlobEndpoint=" + blob + "/" + kAccount),
                              azstore::ClientOptions());
  cleanup.DeleteContainer(container);
}
