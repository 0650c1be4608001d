// The vault client against a key vault and token issuer speaking the documented protocol over
// TLS on loopback (VaultPeer). Clock, resend waits and background jobs go through the client's
// seams, so nothing here waits for real time.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "KeyVault.h"
#include "VaultPeer.h"

using namespace blobgate;
using vaulttest::json;

namespace {

const char16_t* const kSasType = u"application/vnd.ms-sastoken-storage";

class KeyVaultTest : public vaulttest::PeerSuite {
 protected:
  void SetUp() override { Peer().Reset(); }

  SettingsMap Settings(const std::string& key = "client-secret") {
    SettingsMap s;
    SetSetting(s, u"ApplicationID", u"client-1");
    SetSetting(s, u"ApplicationKey", CString::FromUtf8(key));
    SetSetting(s, u"KeyVaultEndpoint", CString::FromUtf8(Peer().Endpoint()));
    return s;
  }

  VaultEnvironment Environment() {
    VaultEnvironment env;
    env.caFile = Peer().CaFile();
    env.now = [this] { return m_now.load(); };
    env.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> g(m_lock);
      m_waits.push_back(ms.count());
    };
    env.post = [this](std::function<void()> job) {
      std::lock_guard<std::mutex> g(m_lock);
      m_jobs.push_back(std::move(job));
    };
    return env;
  }

  std::shared_ptr<CAzureKeyVault> Vault(const std::string& key = "client-secret") {
    auto vault = CAzureKeyVault::Create(Environment());
    vault->Initialise(Settings(key));
    return vault;
  }

  std::size_t Jobs() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_jobs.size();
  }
  void RunJobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> g(m_lock);
      jobs.swap(m_jobs);
    }
    for (auto& job : jobs) job();
  }

  std::atomic<std::int64_t> m_now{1000000};
  std::mutex m_lock;
  std::vector<std::int64_t> m_waits;
  std::vector<std::function<void()>> m_jobs;
};

std::vector<std::string> Utf8(const std::vector<CString>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.ToUtf8());
  return out;
}

json Secret(const std::string& name, const char* contentType = "application/vnd.ms-sastoken-storage") {
  json s = {{"name", name}, {"value", "sv=1&sig=" + name}, {"exp", 2000000}};
  if (contentType) s["contentType"] = contentType;
  return s;
}

}  // namespace

// Next-page links and the places they may lead: a vault's own links name its port 443 outright.
TEST(VaultUrlTest, LinksThatStayOnTheVault) {
  struct Case {
    const char* base;
    const char* link;
    bool on;
  } cases[] = {
      {"https://v.vault.example", "https://v.vault.example/secrets?x=1", true},
      {"https://v.vault.example", "https://V.Vault.Example:443/secrets?x=1", true},
      {"https://v.vault.example:8443/base", "https://v.vault.example:8443/base/secrets", true},
      {"https://v.vault.example", "http://v.vault.example/secrets", false},
      {"https://v.vault.example", "https://v.vault.example:444/secrets", false},
      {"https://v.vault.example", "https://v.vault.example.elsewhere/secrets", false},
      {"https://v.vault.example", "https://v.vault.example@elsewhere/secrets", false},
      {"https://v.vault.example/base", "https://v.vault.example/basement/secrets", false},
      {"https://v.vault.example", "https://v.vault.example /secrets", false},
      {"https://v.vault.example", "/secrets?x=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiesOn(c.base, c.link), c.on) << c.base << " " << c.link;
}

// The issuer is where the client secret goes: anything but an https URL with a host, or no
// usable challenge at all, fails discovery before a secret leaves.
TEST_F(KeyVaultTest, ChallengesThatNameNoHttpsIssuerFailDiscovery) {
  struct Case {
    const char* label;
    long status;
    json challenge;
    long wantStatus;   // of the CHTTPException; 0: another failure
    const char* says;  // what the message of another failure names
  } cases[] = {
      {"no header", 401, nullptr, 0, "WWW-Authenticate"},
      {"one word", 401, "Bearer", 0, "WWW-Authenticate"},
      {"http issuer", 401, "Bearer authorization=\"" + Peer().PlainBase() + "/tenant\", resource=\"https://vault\"", 0,
       "https URL"},
      {"not a URL", 401, "Bearer authorization=login.example/tenant, resource=\"https://vault\"", 0, "https URL"},
      {"no host", 401, "Bearer authorization=\"https:///tenant\", resource=\"https://vault\"", 0, "https URL"},
      {"user info", 401, "Bearer authorization=\"https://login.example@127.0.0.1/t\", resource=\"https://vault\"", 0,
       "https URL"},
      {"empty second word", 401, "Bearer  authorization=\"" + Peer().Endpoint() + "/tenant\"", 0, "https URL"},
      {"200", 200, Peer().Challenge(), 200, ""},
      {"403", 403, Peer().Challenge(), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Peer().Reset({{"challenge", c.challenge}, {"discoveryStatus", c.status}});
    auto vault = CAzureKeyVault::Create(Environment());
    try {
      vault->Initialise(Settings());
      ADD_FAILURE() << "discovery succeeded";
    } catch (const CHTTPException& e) {
      EXPECT_EQ(e.Status(), c.wantStatus);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.wantStatus, 0) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(Peer().TokenRequests(), 0u);
    EXPECT_TRUE(Peer().Requests("http").empty());
  }
}

TEST_F(KeyVaultTest, TokenRequestFormEncodesEveryValue) {
  const std::string key = "p+q&r=s%25t u~/\xc3\xa9";
  Peer().Reset({{"secrets", {Secret("acct-sas")}}});
  auto vault = Vault(key);
  EXPECT_EQ(vault->Authority(), Peer().Endpoint() + "/tenant");
  EXPECT_EQ(vault->Resource(), "https://vault.azure.net");
  EXPECT_EQ(Utf8(vault->ListSecrets(kSasType)), std::vector<std::string>{"acct-sas"});

  const auto requests = Peer().Requests("https");
  ASSERT_EQ(requests.size(), 3u);
  // Discovery asks without a token.
  EXPECT_EQ(requests[0]["path"], "/secrets");
  EXPECT_EQ(requests[0]["query"], "api-version=2016-10-01");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));

  const json& token = requests[1];
  EXPECT_EQ(token["path"], "/tenant/oauth2/token");
  EXPECT_EQ(token["form"]["client_secret"], key);
  EXPECT_EQ(token["form"]["client_id"], "client-1");
  EXPECT_EQ(token["form"]["resource"], "https://vault.azure.net");
  EXPECT_EQ(token["form"]["grant_type"], "client_credentials");
  EXPECT_EQ(token["form"].size(), 4u);
  EXPECT_EQ(token["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(token["headers"]["user-agent"], "APN/1.0 Korvane/1.0 Tessaline/7.28");
  EXPECT_FALSE(token["headers"].contains("authorization"));

  const json& listing = requests[2];
  EXPECT_EQ(listing["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(listing["headers"]["accept"], "application/json");
  EXPECT_EQ(listing["headers"]["return-client-request-id"], "true");
  const std::string id = listing["headers"]["client-request-id"];
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(id.front(), '{');
  EXPECT_EQ(id.back(), '}');
}

// Every page is read; only secrets of exactly the storage-token type whose ids lie below the
// vault's "/secrets/" become names.
TEST_F(KeyVaultTest, ListingFollowsPagesAndKeepsOnlyTheVaultsTokenSecrets) {
  json secrets = {Secret("acct1-sas"),
                  Secret("other", "application/x-pkcs12"),
                  Secret("cased", "Application/vnd.ms-sastoken-storage"),
                  Secret("untyped", nullptr),
                  Secret("nulltyped"),
                  Secret("foreign"),
                  Secret("sideways"),
                  Secret("acct2")};
  secrets[4]["contentType"] = nullptr;
  // Another vault whose URL is as long as this one's, and a path that only starts alike.
  std::string other = Peer().Endpoint();
  other.replace(other.find("127.0.0.1"), 9, "127.0.0.2");
  secrets[5]["id"] = other + "/secrets/foreign";
  secrets[6]["id"] = Peer().Endpoint() + "/secretsXsideways";
  Peer().Reset({{"secrets", secrets}, {"pageSize", 3}});
  auto vault = Vault();
  EXPECT_EQ(Utf8(vault->ListSecrets(kSasType)), (std::vector<std::string>{"acct1-sas", "acct2"}));
  EXPECT_EQ(Peer().Requests("https", "GET", "/secrets").size(), 1u + 3u);  // discovery, three pages
}

// The next request carries the token, so a link off the vault fails the listing unfollowed.
TEST_F(KeyVaultTest, ListingRefusesANextLinkOffTheVault) {
  const std::string links[] = {
      Peer().PlainBase() + "/secrets?api-version=2016-10-01&$skiptoken={skip}",
      "https://localhost:" + Peer().Endpoint().substr(Peer().Endpoint().rfind(':') + 1) + "/secrets?$skiptoken={skip}",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    Peer().Reset({{"secrets", {Secret("a"), Secret("b")}}, {"pageSize", 1}, {"nextLink", link}});
    auto vault = Vault();
    EXPECT_THROW(vault->ListSecrets(kSasType), std::runtime_error);
    EXPECT_TRUE(Peer().Requests("http").empty());
    EXPECT_EQ(Peer().Requests("https", "GET", "/secrets").size(), 2u);  // discovery and the first page
  }
}

// Busy answers are resent after n times the base delay; other failures are not resent.
TEST_F(KeyVaultTest, BusyAnswersAreResentAfterGrowingWaits) {
  struct Case {
    long status;
    int count;
    long failsWith;  // 0: the listing succeeds
    std::vector<std::int64_t> waits;
  } cases[] = {
      {503, 3, 0, {3000, 6000, 9000}},
      {503, 4, 503, {3000, 6000, 9000}},
      {408, 1, 0, {3000}},
      {500, 1, 0, {3000}},
      {502, 1, 0, {3000}},
      {504, 2, 0, {3000, 6000}},
      {404, 1, 404, {}},
      {429, 1, 429, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.count));
    Peer().Reset({{"secrets", {Secret("a")}},
                  {"failures", {{{"method", "GET"}, {"prefix", "/secrets"}, {"status", c.status}, {"count", c.count}}}}});
    auto vault = Vault();
    m_waits.clear();
    try {
      EXPECT_EQ(vault->ListSecrets(kSasType).size(), 1u);
      EXPECT_EQ(c.failsWith, 0);
    } catch (const CHTTPException& e) {
      EXPECT_EQ(e.Status(), c.failsWith);
      if (c.status == 503) {
        EXPECT_EQ(e.Reason(), "Service Unavailable");
      }
    }
    EXPECT_EQ(m_waits, c.waits);
  }
}

// A 401 to a request that carried a token gets one new token and one resend; a second 401 is the
// answer.
TEST_F(KeyVaultTest, A401IsReauthenticatedOnce) {
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    Peer().Reset({{"secrets", {Secret("a")}},
                  {"failures", {{{"method", "GET"}, {"prefix", "/secrets"}, {"status", 401}, {"count", count}}}}});
    auto vault = Vault();
    if (count == 1) {
      EXPECT_EQ(vault->ListSecrets(kSasType).size(), 1u);
      EXPECT_EQ(Peer().Requests("https", "GET", "/secrets").back()["headers"]["authorization"], "Bearer tok-2");
    } else {
      try {
        vault->ListSecrets(kSasType);
        ADD_FAILURE() << "the second 401 was not the answer";
      } catch (const CHTTPException& e) {
        EXPECT_EQ(e.Status(), 401);
      }
    }
    EXPECT_EQ(Peer().TokenRequests(), 2u);
  }
}

// First use reads and waits; between the refresh time (90% of the remaining life) and the expiry
// (120 s before "exp") the stored value is used and one background read started, whoever asks;
// after the expiry the read is waited for again.
TEST_F(KeyVaultTest, SecretRefreshesOnceInTheBackgroundBetweenItsThresholds) {
  const std::int64_t start = 1000000, exp = start + 10000;
  json secret = {{"name", "acct-sas"}, {"value", "sig=one%2B"}, {"exp", exp}, {"contentType", "x"}};
  Peer().Reset({{"secrets", {secret}}});
  auto vault = Vault();
  auto s = vault->NewSecret(u"acct-sas");
  EXPECT_EQ(Peer().Requests("", "GET", "/secrets/").size(), 0u);  // made without a request

  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=one+");
  EXPECT_EQ(s->RefreshTime(), exp - 1000);
  EXPECT_EQ(s->ExpiryTime(), exp - 120);
  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=one+");  // before the refresh time: stored
  EXPECT_EQ(Jobs(), 0u);

  secret["value"] = "sig=two";
  secret["exp"] = exp + 10000;
  Peer().Set({{"secrets", {secret}}});
  m_now = exp - 500;
  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=one+");
  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=one+");
  EXPECT_EQ(Jobs(), 1u);
  EXPECT_EQ(Peer().Requests("", "GET", "/secrets/").size(), 1u);
  RunJobs();
  EXPECT_EQ(Peer().Requests("", "GET", "/secrets/").size(), 2u);
  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=two");
  EXPECT_EQ(Jobs(), 0u);

  secret["value"] = "sig=three";
  Peer().Set({{"secrets", {secret}}});
  m_now = exp + 10000 - 100;  // past the new expiry: read and waited for
  EXPECT_EQ(s->GetValue().ToUtf8(), "sig=three");
  EXPECT_EQ(Jobs(), 0u);
}

// A failed background read keeps the stored value; a secret without an expiry fails its read.
TEST_F(KeyVaultTest, SecretReadFailures) {
  const std::int64_t exp = m_now + 10000;
  Peer().Reset({{"secrets", {{{"name", "good"}, {"value", "v"}, {"exp", exp}}, {{"name", "noexp"}, {"value", "v"}}}}});
  auto vault = Vault();
  EXPECT_THROW(vault->NewSecret(u"noexp")->GetValue(), std::exception);
  try {
    vault->NewSecret(u"absent")->GetValue();
    ADD_FAILURE() << "an absent secret was read";
  } catch (const CHTTPException& e) {
    EXPECT_EQ(e.Status(), 404);
  }

  auto s = vault->NewSecret(u"good");
  EXPECT_EQ(s->GetValue().ToUtf8(), "v");
  Peer().Set({{"failures", {{{"prefix", "/secrets/good"}, {"status", 503}, {"count", 1}}}}});
  m_now = exp - 500;
  EXPECT_EQ(s->GetValue().ToUtf8(), "v");
  m_waits.clear();
  RunJobs();  // background reads are not resent
  EXPECT_TRUE(m_waits.empty());
  EXPECT_EQ(s->GetValue().ToUtf8(), "v");
  EXPECT_EQ(Jobs(), 1u);  // the failed refresh cleared its mark: the next use tries again
}

// The same on the real work pool, asked from many threads at once: one background read in all.
TEST_F(KeyVaultTest, ConcurrentUsesStartOneBackgroundRead) {
  const std::int64_t exp = m_now + 10000;
  json secret = {{"name", "acct-sas"}, {"value", "one"}, {"exp", exp}};
  Peer().Reset({{"secrets", {secret}}});
  VaultEnvironment env = Environment();
  env.post = nullptr;
  auto vault = CAzureKeyVault::Create(env);
  vault->Initialise(Settings());
  auto s = vault->NewSecret(u"acct-sas");
  ASSERT_EQ(s->GetValue().ToUtf8(), "one");

  secret["value"] = "two";
  Peer().Set({{"secrets", {secret}}});
  m_now = exp - 500;
  std::vector<std::thread> users;
  std::atomic<int> stale{0};
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&] {
      if (s->GetValue().ToUtf8() == "one") ++stale;
    });
  for (auto& t : users) t.join();
  EXPECT_GE(stale.load(), 1);  // the first use at least answers before its background read ends
  std::string now;
  for (int i = 0; i < 2000 && (now = s->GetValue().ToUtf8()) != "two"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(now, "two");
  EXPECT_EQ(Peer().Requests("", "GET", "/secrets/").size(), 2u);
}
