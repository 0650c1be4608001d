// The storage client's lines as events of the client's provider, against azurite: a system that
// registers for them (twice, as every file system object it makes does) hears each line the client
// logs exactly once, and no event carries the account key, an Authorization header, a signature or
// a shared access signature, neither for a Shared Key account nor for a SAS account, neither on
// success nor when the service refuses the request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "AccountImpl.h"
#include "AzureStorage/tests/TestSas.h"
#include "KVService/System.h"
#include "Win/Guid.h"
#include "Win/Ascii.h"

using namespace blobgate;

namespace {

constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr const char* kWrongKey = "d3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbg==";
constexpr DWORD kClientEventMessage = 0x100CD;

std::mutex g_lock;
std::vector<std::pair<int, std::string>> g_lines;  // what the client logged, through the sink

// What the blob file system's callback does with an event: its text, as UTF-16 characters, traced
// as one message of the system.
void OnClientEvent(CSystem* system, const CETWTrace::CEventRecord* e) {
  GUID expected;
  kv::GuidFromString(u"{EE5D17C5-1B3E-4792-B0F9-F8C5FC6AC22A}", &expected);
  EXPECT_TRUE(e->ProviderId == expected);
  EXPECT_GE(e->Level, 2);
  EXPECT_LE(e->Level, 5);
  const CString text(static_cast<const char16_t*>(e->UserData), int(e->UserDataLength / 2));
  system->GetTrace().WriteV(CString(u"BlobVault"), kClientEventMessage, {text, kv::Format(u"%u", e->Level)});
}

std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

class ClientEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
    if (!endpoint) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    endpoint_ = std::string(endpoint) + "/" + kAccount;
    system_ = std::make_unique<CSystem>(CSystem::Options{CSystemID(), {}, nullptr, 1});
    GUID provider;
    ASSERT_TRUE(kv::GuidFromString(ClientEventProvider, &provider));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(system_->GetETWTrace()
                      .RegisterUserModeTrace(provider, 0, 0xF0010000000003FFull, 0, &OnClientEvent)
                      .Succeeded());
    SetLogSink([](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(g_lock);
      g_lines.emplace_back(level, line);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.clear();
  }

  refcnt_ptr<CStorageAccount> Account(const char16_t* secretName, const std::string& secret) {
    SettingsMap settings;
    SetSetting(settings, u"AccountName", CString(kAccount));
    SetSetting(settings, secretName, CString(secret));
    SetSetting(settings, u"BlobEndpoint", CString(endpoint_));
    SetSetting(settings, u"RetryMaxAttempts", u"0");
    SetSetting(settings, u"LogLevel", u"Verbose");
    auto account = MakeHandle<CStorageAccount, CConnectionStringStorageAccountImpl>(CString(u"events"), settings);
    account->Initialise();
    return account;
  }

  // A container made, a blob written, read and deleted, the container gone; then one request
  // the service refuses through an account with a wrong secret.
  void Exercise(const refcnt_ptr<CStorageAccount>& account, const refcnt_ptr<CStorageAccount>& refused) {
    auto container = account->CreateBlobContainer();
    container->Initialise(CString("ev" + Suffix()));
    ASSERT_TRUE(container->CreateIfNotExists());
    auto blob = container->CreateBlockBlob();
    blob->Initialise(u"a/b c.txt");
    blob->SetAttribute(u"colour", u"blue");
    const std::string data = "seven bytes";
    blob->Write(data.data(), std::uint32_t(data.size()));
    ASSERT_TRUE(blob->Exists());
    EXPECT_EQ(blob->Read().size(), data.size());
    blob->Delete();
    container->DeleteContainer();
    EXPECT_THROW(refused->ListContainers(), azstore::StorageError);
  }

  // Every line the client logged reached the system's trace once, in order, and no secret did.
  void CheckEvents(const std::vector<std::string>& secrets) {
    std::vector<std::pair<int, std::string>> lines;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      lines = g_lines;
    }
    const auto traced = system_->GetTrace().Find(kClientEventMessage);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(traced.size(), lines.size());
    bool sawFailure = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(traced[i].inserts.size(), 2u);
      const std::string text = traced[i].inserts[0].ToUtf8();
      EXPECT_EQ(text, lines[i].second);
      EXPECT_EQ(traced[i].inserts[1].ToUtf8(), std::to_string(lines[i].first + 1));
      sawFailure |= lines[i].first == 1;
      const std::string lower = kv::AsciiLower(text);
      EXPECT_EQ(lower.find("authorization:"), std::string::npos) << text;  // the header, not the word
      EXPECT_EQ(lower.find("sharedkey"), std::string::npos) << text;
      for (std::size_t at = lower.find("sig="); at != std::string::npos; at = lower.find("sig=", at + 1))
        EXPECT_EQ(lower.compare(at, 14, "sig=<redacted>"), 0) << text;
      for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find(http::PercentEncode(secret)), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(sawFailure) << "the refused request logs an error line";
  }

  std::string endpoint_;
  std::unique_ptr<CSystem> system_;
};

TEST_F(ClientEvents, SharedKeyAccountEachLineOnceWithoutTheKey) {
  auto account = Account(u"AccountKey", kKey);
  auto refused = Account(u"AccountKey", kWrongKey);
  Exercise(account, refused);
  CheckEvents({kKey, kWrongKey});
}

TEST_F(ClientEvents, SasAccountEachLineOnceWithoutTheSignature) {
  const auto sas = azstore::test::MakeAccountSas(kAccount, kKey);
  auto wrong = azstore::test::MakeAccountSas(kAccount, kWrongKey);
  auto account = Account(u"SharedAccessSignature", sas.query);
  auto refused = Account(u"SharedAccessSignature", wrong.query);
  Exercise(account, refused);
  // The signatures, and the shared access signatures whole (their other fields may show).
  CheckEvents({sas.signature, wrong.signature, sas.query, wrong.query, kKey});
}

}  // namespace
