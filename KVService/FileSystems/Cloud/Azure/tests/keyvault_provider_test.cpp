// Key-vault providers and accounts up to the blob client, against the loopback vault: what a
// vault that lacks a setting or cannot be reached does to the provider, account names, and the
// blob endpoint an account builds when the vault's settings name none.
#include <gtest/gtest.h>

#include "KeyVaultProvider.h"
#include "VaultPeer.h"

using namespace blobgate;
using vaulttest::json;

namespace {

class KeyVaultProviderTest : public vaulttest::PeerSuite {
 protected:

  static json Secret(const std::string& name, bool withExpiry = true) {
    json s = {{"name", name}, {"value", "sv=1&sig=x"}, {"contentType", "application/vnd.ms-sastoken-storage"}};
    if (withExpiry) s["exp"] = 4102444800;
    return s;
  }

  SettingsMap Settings() {
    SettingsMap s;
    SetSetting(s, u"ApplicationID", u"client-1");
    SetSetting(s, u"ApplicationKey", u"secret");
    SetSetting(s, u"KeyVaultEndpoint", CString::FromUtf8(Peer().Endpoint()));
    SetSetting(s, u"CAFile", CString::FromUtf8(Peer().CaFile()));
    return s;
  }

  static std::vector<std::string> InvalidFrom(std::uint64_t first) {
    std::vector<std::string> names;
    for (std::uint64_t i = first; CStorageAccount::InvalidAccount(i); ++i)
      names.push_back(CString(CStorageAccount::InvalidAccount(i)).ToUtf8());
    return names;
  }
  static std::uint64_t InvalidCount() { return InvalidFrom(0).size(); }
};

}  // namespace

TEST_F(KeyVaultProviderTest, AVaultWithoutASettingIsListedInvalidOnEveryCall) {
  Peer().Reset({{"secrets", {Secret("a")}}});
  for (const char16_t* missing : {u"ApplicationID", u"ApplicationKey", u"KeyVaultEndpoint"}) {
    SCOPED_TRACE(CString(missing).ToUtf8());
    SettingsMap settings = Settings();
    SetSetting(settings, missing, u"");
    CKeyVaultProvider provider(u"Lacking", settings);
    const std::uint64_t before = InvalidCount();
    EXPECT_EQ(provider.CountAccounts(), 0u);
    EXPECT_EQ(provider.NewAccount(0), nullptr);
    EXPECT_EQ(InvalidFrom(before), (std::vector<std::string>{"Lacking", "Lacking"}));
  }
  EXPECT_TRUE(Peer().Requests().empty());
}

TEST_F(KeyVaultProviderTest, AFailedConnectionIsTriedAgainAndSecretsNameTheAccounts) {
  Peer().Reset({{"discoveryStatus", 403}, {"secrets", {Secret("acct1-sas-x"), Secret("acct2")}}});
  CKeyVaultProvider provider(u"Vault", Settings());
  try {
    provider.CountAccounts();
    ADD_FAILURE() << "a vault answering 403 connected";
  } catch (const CHTTPException& e) {
    EXPECT_EQ(e.Status(), 403);
  }
  Peer().Set({{"discoveryStatus", 401}});
  ASSERT_EQ(provider.CountAccounts(), 2u);
  ASSERT_EQ(provider.CountAccounts(), 2u);  // connected once: the names are not listed again
  EXPECT_EQ(Peer().Requests("https", "GET", "/secrets").size(), 1u + 2u);

  refcnt_ptr<CStorageAccount> first(provider.NewAccount(0)), second(provider.NewAccount(1));
  EXPECT_EQ(first->GetAccountName().ToUtf8(), "acct1");
  EXPECT_EQ(second->GetAccountName().ToUtf8(), "acct2");
  EXPECT_EQ(Peer().Requests("https", "GET", "/secrets/").size(), 0u);  // secrets are read by Initialise
}

// Without "BlobEndpoint" the account's endpoint is built from the protocol, its name and the
// suffix, each defaulted; with one, that is used and the other two are dropped.
TEST_F(KeyVaultProviderTest, AccountsBuildTheirBlobEndpoint) {
  Peer().Reset({{"secrets", {Secret("acct-sas"), Secret("noexp-sas", false)}}});
  struct Case {
    std::vector<std::pair<const char16_t*, const char16_t*>> settings;
    std::string endpoint;
  } cases[] = {
      {{}, "https://acct.blob.core.windows.net"},
      {{{u"DefaultEndpointsProtocol", u"http"}, {u"EndpointSuffix", u"example.net"}}, "http://acct.blob.example.net"},
      {{{u"BlobEndpoint", u"http://127.0.0.1:1/acct"}, {u"EndpointSuffix", u"example.net"}}, "http://127.0.0.1:1/acct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    SettingsMap settings = Settings();
    for (const auto& [name, value] : c.settings) SetSetting(settings, name, value);
    CKeyVaultProvider provider(u"Vault", settings);
    ASSERT_EQ(provider.CountAccounts(), 2u);
    refcnt_ptr<CStorageAccount> account(provider.NewAccount(0));
    account->Initialise();
    auto& impl = dynamic_cast<CStorageAccountImpl&>(*account);
    EXPECT_EQ(impl.Client().Account().BlobEndpoint(), c.endpoint);
    EXPECT_EQ(ConnectionString(impl.Account().settings), "");

    // A secret without an expiry fails its account's Initialise.
    refcnt_ptr<CStorageAccount> noexp(provider.NewAccount(1));
    EXPECT_ANY_THROW(noexp->Initialise());
  }
}
