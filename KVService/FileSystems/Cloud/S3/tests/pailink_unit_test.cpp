// The S3 connection without a server: the identity it gives its drive, its settings and the
// answers of the vendor-unique operations that need no bucket.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KvTestSystem.h"
#include "PailLink.h"
#include "S3Bucket.h"

namespace {

class PailLinkUnit : public ::testing::Test {
 protected:
  PailLinkUnit() {
    CAWSEndpointConfig config;
    config.typeName = "Generic S3";
    config.host = "127.0.0.1:9";  // never contacted
    endpoint = refcnt_ptr<CAWSEndpoint>(new CAWSEndpoint(config));
  }
  // Made as an endpoint makes its connections: numbered by the drives the system has.
  CPailLink& NewConnection() {
    links.push_back(std::make_unique<CPailLink>(&t.System(), BYTE(t.System().GetDriveSet().Count()), endpoint));
    EXPECT_TRUE(t.System().AddDrive(links.back().get()).Succeeded());
    return *links.back();
  }

  KvTestSystem t;
  refcnt_ptr<CAWSEndpoint> endpoint;
  std::vector<std::unique_ptr<CPailLink>> links;
};

TEST_F(PailLinkUnit, TheFourthConnectionIdentifiesItselfAsDriveThree) {
  for (int i = 0; i < 3; ++i) NewConnection();
  CPailLink& link = NewConnection();
  link.SetUICookie(0x1122334455667788ull);
  ASSERT_TRUE(link.InitialiseDeviceIdentity().Succeeded());

  // The service's device record: type, vendor, product, revision, cookie and serial.
  std::vector<std::uint8_t> expected(144, 0);
  auto put = [&](std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), expected.begin() + long(at)); };
  expected[4] = 17;
  put(5, "Korvane ");
  put(13, "PailLink        ");
  put(29, "7.28");
  put(40, "\x88\x77\x66\x55\x44\x33\x22\x11");
  put(48, "1234ABCD-003");
  const _KV_DEVICE& record = link.GetDeviceIdentity();
  EXPECT_EQ(std::vector<std::uint8_t>(record.Bytes, record.Bytes + 144), expected);
}

TEST_F(PailLinkUnit, SettingsAndAnswersThatNeedNoBucket) {
  CPailLink& link = NewConnection();
  EXPECT_EQ(link.GetTypeName(), CString(u"PailLink"));
  EXPECT_TRUE(link.LBPEnabledByDefault());
  EXPECT_EQ(link.GetFileSystemTypeName(), CString(u"Generic S3"));
  std::string traceName;
  endpoint->GetTraceName(traceName);
  EXPECT_EQ(link.GetTraceName(), CString::FromUtf8(traceName));
  EXPECT_EQ(link.GetUploadRate(), 0u);
  EXPECT_EQ(link.GetDownloadRate(), 0u);

  DWORD size = 0;
  ASSERT_TRUE(link.GetDefaultBlockSize(size).Succeeded());
  EXPECT_EQ(size, 104857600u);
  t.Config().SetValue(CString(u"PailCore"), CString(u"Default Block Size"), DWORD(0x200000));
  ASSERT_TRUE(link.GetDefaultBlockSize(nullptr, size).Succeeded());
  EXPECT_EQ(size, 0x200000u);

  ULONGLONG capacity = 7, remaining = 7;
  ASSERT_TRUE(link.GetMediumCapacity(capacity, &remaining).Succeeded());
  EXPECT_EQ(capacity, 0u);
  EXPECT_EQ(remaining, 0u);
  ASSERT_TRUE(link.GetMediumCapacity(capacity, nullptr).Succeeded());

  // Only deleting the bucket is offered; nothing is mounted either.
  CS3Bucket bucket(&t.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
  const CStatus refused = link.MediumOperation(&bucket, 3);
  EXPECT_EQ(refused.GetErrorCode(), 0xC00007D7u);
  EXPECT_EQ(refused.GetFirstInsert(), CString(u"3"));
  EXPECT_EQ(link.GetMountedMedium(), nullptr);
  EXPECT_TRUE(link.GetMediumBlockSize(size).Failed());
}

}  // namespace
