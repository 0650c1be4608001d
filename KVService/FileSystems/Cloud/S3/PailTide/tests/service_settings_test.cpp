// What the service makes of its settings before it reads any log: the region folders it accepts,
// and how far a run gets with the "Bucket" values an administrator wrote (no S3 server is reached:
// the one host named is a closed port).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "LibService/EncryptedSecret.h"
#include "PailTideService.h"
#include "Win/Registry.h"

namespace {

TEST(PailTideRegions, OnlyDocumentedRegionNamesAreRead) {
  struct Case {
    const char* name;
    bool region;
  } cases[] = {
      {"us-east-1", true},       {"eu-central-2", true},   {"ap-southeast-4", true},
      {"us-gov-west-1", true},   {"cn-northwest-1", true}, {"il-central-1", true},
      {"", false},               {"US-EAST-1", false},     {"us-east", false},
      {"us-east-1a", false},     {"us--1", false},         {"-east-1", false},
      {"us-east-1-", false},     {"u-east-1", false},      {"use-east-1", false},
      {"us-east-100", false},    {"us.east.1", false},     {"evil.example.com", false},
      {"us-east-1/x", false},    {"a-b-c-d-1", false},     {"us-east-1\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pailtide::IsRegionName(c.name), c.region) << '"' << c.name << '"';
}

class PailTideSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "pailtide-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    kv::RegistrySetPath(folder + "/registry.db");
    // No archive service answers here: the secret request fails as it would with kvhost away.
    ::setenv("KORVANE_RUN_DIR", (folder + "/run").c_str(), 1);
  }
  void TearDown() override {
    kv::RegistryReset();
    kv::RegistrySetPath("");
    std::filesystem::remove_all(folder);
  }
  std::string folder;
};

TEST_F(PailTideSettings, BucketValuesDecideHowFarARunGets) {
  // The port of a socket that was closed again: nothing listens there.
  const std::string closed = "127.0.0.1:9";
  struct Value {
    const char16_t* name;
    DWORD type;
    std::u16string text;
  };
  struct Case {
    const char* what;
    bool bucketKey;
    std::vector<Value> values;
    DWORD win32;     // the run's error code, 0: none
    DWORD message;   // its message id, 0: none
  } cases[] = {
      {"no Bucket key", false, {}, ERROR_FILE_NOT_FOUND, 0},
      {"no secret", true, {{u"AccessKeyID", REG_SZ, u"AKID"}, {u"Bucket", REG_SZ, u"logs"}}, 0, 0},
      {"empty bucket", true,
       {{u"AccessKeyID", REG_SZ, u"AKID"}, {u"Bucket", REG_SZ, u""}, {u"SecretKey", REG_SZ, u"s"}}, 0, 0},
      // All three, in any case of their names: the run goes on to the log bucket's location.
      {"names in any case", true,
       {{u"accesskeyid", REG_SZ, u"AKID"}, {u"BUCKET", REG_SZ, u"logs"}, {u"secretKEY", REG_SZ, u"s"},
        {u"Host", REG_SZ, CString::FromUtf8(closed).Str()}, {u"Use TLS", REG_DWORD, u""},
        {u"Ignored", REG_SZ, u"x"}},
       0, pailtide::MSG_NO_BUCKET_LOCATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRegKey service;
    ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide"), 0);
    RegDeleteTreeW(service, u"Bucket");
    if (c.bucketKey) {
      CRegKey bucket;
      ASSERT_EQ(bucket.Create(service, u"Bucket"), 0);
      for (const Value& v : c.values) {
        if (v.type == REG_DWORD)
          bucket.SetDWORDValue(v.name, 0);
        else if (v.type == REG_BINARY)
          bucket.SetBinaryValue(v.name, v.text.data(), ULONG(v.text.size() * 2));
        else
          bucket.SetStringValue(v.name, v.text.c_str());
      }
    }
    CPailTideService service_;
    const svc::CStatus s = service_.Run();
    if (!c.win32 && !c.message) {
      EXPECT_TRUE(s.Succeeded()) << s.GetError()->GetText().ToUtf8();
      continue;
    }
    ASSERT_TRUE(s.Failed());
    if (c.message) {
      EXPECT_EQ(s.GetError()->GetMessageId(), c.message) << s.GetError()->GetText().ToUtf8();
    }
    if (c.win32) {
      const svc::CError* e = s.GetError();
      EXPECT_TRUE(e->GetErrorCode() == c.win32 || e->GetHRESULT() == HRESULT_FROM_WIN32(c.win32))
          << e->GetText().ToUtf8();
    }
    // The administrator is told which key to make, not only that a file was not found.
    if (!c.bucketKey) {
      EXPECT_EQ(s.GetError()->GetMessageId(), svc::MSG_OS_ERROR_AT);
      EXPECT_NE(s.GetError()->GetParameter(2).ToUtf8().find(
                    "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane PailTide\\Bucket"),
                std::string::npos)
          << s.GetError()->GetParameter(2).ToUtf8();
    }
  }

  // A protected marker: the archive service is asked for the secret, and while it is away the run
  // waits for it (an init system starts both at once) until the service is stopped.
  CRegKey service;
  ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide"), 0);
  RegDeleteTreeW(service, u"Bucket");
  CRegKey bucket;
  ASSERT_EQ(bucket.Create(service, u"Bucket"), 0);
  bucket.SetStringValue(u"AccessKeyID", u"AKID");
  bucket.SetStringValue(u"Bucket", u"logs");
  const std::u16string marker = u"\x0001";
  bucket.SetBinaryValue(u"SecretKey", marker.data(), ULONG(marker.size() * 2));
  CPailTideService waiting;
  std::atomic<bool> ended{false};
  svc::CStatus result;
  std::thread run([&] {
    result = waiting.Run();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended) << "the run ended while the archive service was away";
  SetEvent(waiting.GetStopEvent());
  run.join();
  EXPECT_TRUE(result.Succeeded()) << result.GetError()->GetText().ToUtf8();
}

}  // namespace
