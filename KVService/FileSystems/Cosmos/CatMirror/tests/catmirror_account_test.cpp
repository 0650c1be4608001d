// The records account as the service reads it from its registry key: the values of the first
// account subkey in their enumeration order, the endpoint built from its parts when none is
// given, and the tuning values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CatMirrorService.h"
#include "KVService/RegistrySecret.h"
#include "LibService/EncryptedSecret.h"

namespace catmirror {
namespace {

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// REG_SZ data as written by a well-behaved writer: the text and its terminating NUL.
Value Text(std::u16string name, std::u16string text, bool terminated = true) {
  if (terminated) text.push_back(u'\0');
  std::vector<BYTE> data(text.size() * 2);
  if (!data.empty()) std::memcpy(data.data(), text.data(), data.size());
  return {std::move(name), REG_SZ, std::move(data)};
}
Value Number(std::u16string name, DWORD n) {
  std::vector<BYTE> data(sizeof n);
  std::memcpy(data.data(), &n, sizeof n);
  return {std::move(name), REG_DWORD, std::move(data)};
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("catmirror-account-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath((folder / "registry.db").string());
  }
  void TearDown() override {
    ::unsetenv("KORVANE_KEYSTORE");
    kv::RegistrySetPath("");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
};

using AccountValues = RegistryTest;

TEST_F(AccountValues, TheValuesOfTheSubkeyMakeTheEndpointKeyAndTuning) {
  struct Case {
    const char* what;
    std::vector<Value> values;
    const char16_t* endpoint;
    const char16_t* key;
  } const cases[] = {
      {"no values: every part defaulted", {}, u"https://acct.documents.azure.com:443", u""},
      {"protocol after port resets the port",
       {Text(u"Port", u"8081"), Text(u"DefaultEndpointsProtocol", u"HTTP")},
       u"HTTP://acct.documents.azure.com:80",
       u""},
      {"port after protocol is kept",
       {Text(u"defaultendpointsprotocol", u"http"), Text(u"PORT", u"8081")},
       u"http://acct.documents.azure.com:8081",
       u""},
      {"an endpoint given stands as it is",
       {Text(u"Endpoint", u"sqlite:/var/lib/records.db"), Text(u"Port", u"1"), Text(u"EndpointSuffix", u"x")},
       u"sqlite:/var/lib/records.db",
       u""},
      {"account name and suffix replace theirs",
       {Text(u"AccountName", u"other"), Text(u"EndpointSuffix", u"example.net")},
       u"https://other.example.net:443",
       u""},
      // A writer that stores the text without its NUL must not lose the text's last character.
      {"text without its terminating NUL keeps its last unit",
       {Text(u"AuthorizationKey", u"c2VjcmV0", false), Text(u"Endpoint", u"postgresql://h/db", false)},
       u"postgresql://h/db",
       u"c2VjcmV0"},
      {"an empty text without NUL is empty", {Text(u"AuthorizationKey", u"", false)},
       u"https://acct.documents.azure.com:443", u""},
      {"values of other types and names are ignored",
       {Number(u"Endpoint", 5), Text(u"Unknown", u"x")},
       u"https://acct.documents.azure.com:443",
       u""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRegKey key;
    const std::u16string path = std::u16string(u"Software\\Test\\Account") + CString::FromUtf8(std::to_string(++n)).GetString();
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
    for (const Value& v : c.values)
      ASSERT_EQ(key.SetValue(v.name.c_str(), v.type, v.data.data(), ULONG(v.data.size())), ERROR_SUCCESS);
    CAccount account;
    account.accountName = u"acct";
    CTuning tuning;
    ASSERT_TRUE(ReadAccountValues(key, account, tuning).Succeeded());
    EXPECT_EQ(account.endpoint.ToUtf8(), CString(c.endpoint).ToUtf8());
    EXPECT_EQ(account.key.ToUtf8(), CString(c.key).ToUtf8());
  }
}

// A value protected with `kvreg protect` is the key, read as DocTool reads it: opened once more
// when it carries the inner protection of authorization keys. One the key store cannot unseal is
// an error that names the value, the account and the key store.
TEST_F(AccountValues, AProtectedValueIsTheKey) {
  const std::string keys = (folder / "keys").string();
  ::setenv("KORVANE_KEYSTORE", keys.c_str(), 1);
  CString wrapped;
  ASSERT_TRUE(svc::WrapAuthorizationKey(CString(u"c2VjcmV0IGtleQ=="), wrapped));
  const struct {
    const char* what;
    CString sealed;  // empty: four bytes no key store sealed
    const char* key;
  } cases[] = {
      {"a key", CString(u"plain-key-4711"), "plain-key-4711"},
      {"a key under the inner protection", wrapped, "c2VjcmV0IGtleQ=="},
      {"a value the machine key does not open", CString(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Test\\Protected"), ERROR_SUCCESS);
    if (c.sealed.IsEmpty()) {
      const BYTE garbage[] = {1, 2, 3, 4};
      ASSERT_EQ(key.SetValue(u"AuthorizationKey", REG_BINARY, garbage, sizeof garbage), ERROR_SUCCESS);
    } else {
      CRegistrySecret secret(key);
      ASSERT_EQ(secret.SetSecret(u"AuthorizationKey", c.sealed.GetString(), DWORD(c.sealed.GetLength())), 0u);
    }
    CAccount account;
    account.accountName = u"acct";
    CTuning tuning;
    const svc::CStatus s = ReadAccountValues(key, account, tuning);
    if (c.key) {
      ASSERT_TRUE(s.Succeeded()) << s.GetError()->GetText().ToUtf8();
      EXPECT_EQ(account.key.ToUtf8(), c.key);
    } else {
      ASSERT_TRUE(s.Failed());
      EXPECT_EQ(s.GetError()->GetParameter(2).ToUtf8(),
                "The protected value AuthorizationKey of the records account acct cannot be unsealed: the machine "
                "key in the key store " + keys + " does not open it (it was protected with another machine key)");
      EXPECT_EQ(account.key.ToUtf8(), "");
    }
  }
}

TEST_F(AccountValues, TuningValuesAreReadWithoutCaseAndOnlyAsDwords) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Test\\Tuning"), ERROR_SUCCESS);
  const Value values[] = {Number(u"throughput", 1000), Number(u"UPLOAD THREADS", 0), Number(u"Download Threads", 4),
                          Number(u"Upload Batch Size", 17), Number(u"Download Batch Size", 18),
                          Number(u"Download Log Interval", 60), Number(u"Max Retries", 9),
                          Text(u"Poll Interval", u"5")};
  for (const Value& v : values)
    ASSERT_EQ(key.SetValue(v.name.c_str(), v.type, v.data.data(), ULONG(v.data.size())), ERROR_SUCCESS);
  CAccount account;
  CTuning tuning;
  ASSERT_TRUE(ReadAccountValues(key, account, tuning).Succeeded());
  EXPECT_EQ(tuning.throughput, 1000u);
  EXPECT_EQ(tuning.uploadThreads, 0u);
  EXPECT_EQ(tuning.downloadThreads, 4u);
  EXPECT_EQ(tuning.uploadBatchSize, 17u);
  EXPECT_EQ(tuning.downloadBatchSize, 18u);
  EXPECT_EQ(tuning.downloadLogInterval, 60u);
  EXPECT_EQ(tuning.maxRetries, 9u);
  EXPECT_EQ(tuning.pollInterval, 250u) << "a REG_SZ tuning value is not read";
}

// Without an account the service has nothing to do: it says so. The accounts key is made when the
// service key exists (for the administrator to fill), and nothing is made when it does not.
using ServiceAccount = RegistryTest;

TEST_F(ServiceAccount, NoAccountSubkeyIsTheNoAccountMessage) {
  const std::u16string service = u"Software\\Korvane\\Korvane Sync Service";
  for (bool serviceKeyExists : {false, true}) {
    SCOPED_TRACE(serviceKeyExists ? "service key present" : "service key missing");
    if (serviceKeyExists) {
      CRegKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, service.c_str()), ERROR_SUCCESS);
    }
    CCatMirrorService app;
    const svc::CStatus status = app.ReadConfiguration();
    ASSERT_TRUE(status.Failed());
    EXPECT_EQ(status.GetError()->GetMessageId(), MSG_NO_ACCOUNT);
    EXPECT_EQ(status.GetError()->GetParameter(0).ToUtf8(), "Korvane Sync Service");
    CRegKey accounts;
    EXPECT_EQ(accounts.Open(HKEY_LOCAL_MACHINE, (service + u"\\CosmosDB Accounts").c_str(), KEY_READ) == ERROR_SUCCESS,
              serviceKeyExists);
  }
}

}  // namespace
}  // namespace catmirror
