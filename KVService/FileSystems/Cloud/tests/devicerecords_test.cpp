// The device records of cloud drives and endpoints, byte for byte against the service's layout
// of the 144-byte record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceRecords.h"

namespace {

// One field of the record as the layout fixes it: its offset and its bytes.
struct Field {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

Field Text(std::size_t offset, const std::string& text) { return {offset, {text.begin(), text.end()}}; }

// The whole record: the fields given, every other byte 0.
std::vector<std::uint8_t> Expected(const std::vector<Field>& fields) {
  std::vector<std::uint8_t> record(144, 0);
  for (const Field& f : fields)
    for (std::size_t i = 0; i < f.bytes.size(); ++i) record.at(f.offset + i) = f.bytes[i];
  return record;
}

std::vector<std::uint8_t> Bytes(const _KV_DEVICE& record) { return {record.Bytes, record.Bytes + 144}; }

// A record that held something else before.
_KV_DEVICE Dirty() {
  _KV_DEVICE record;
  std::memset(record.Bytes, 0xA5, sizeof record.Bytes);
  return record;
}

cloud::CDeviceIdentity Identity(const char16_t* vendor, const char16_t* product, const CString& serial) {
  cloud::CDeviceIdentity identity;
  identity.strVendor = CString(vendor);
  identity.strProduct = CString(product);
  identity.nCookie = 0x0102030405060708ull;
  identity.strSerial = serial;
  return identity;
}

const Field kCookie{40, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}};

TEST(DeviceRecords, DriveRecordFollowsTheLayout) {
  _KV_DEVICE record = Dirty();
  const CString serial = cloud::DefaultDeviceSerial(CSystemID(0x1234ABCD), 3);
  EXPECT_EQ(serial, CString(u"1234ABCD-003"));
  ASSERT_TRUE(cloud::WriteDeviceRecord(record, Identity(u"Korvane ", u"PailLink", serial)).Succeeded());
  EXPECT_EQ(Bytes(record), Expected({{4, {17}},
                                     Text(5, "Korvane "),
                                     Text(13, "PailLink        "),
                                     Text(29, "7.28"),
                                     kCookie,
                                     Text(48, "1234ABCD-003")}));
  EXPECT_EQ(cloud::ReadDeviceSerial(record), serial);
}

TEST(DeviceRecords, EndpointRecordAddsPresenceStateAndFailure) {
  const struct {
    BYTE state;
    bool failed;
    std::uint8_t failedByte;
  } cases[] = {{0, false, 0}, {0x42, true, 3}};
  for (const auto& c : cases) {
    _KV_DEVICE record = Dirty();
    ASSERT_TRUE(cloud::WriteEndpointRecord(record, Identity(u"Generic", u"S3 Endpoint", CString(u"lab-7")),
                                           {c.state, c.failed})
                    .Succeeded());
    EXPECT_EQ(Bytes(record), Expected({{4, {17}},
                                       Text(5, "Generic "),
                                       Text(13, "S3 Endpoint     "),
                                       Text(29, "7.28"),
                                       kCookie,
                                       Text(48, "lab-7"),
                                       {112, {1, c.state}},
                                       {120, {c.failedByte, 0, 0, 0}}}))
        << int(c.state);
  }
}

TEST(DeviceRecords, TextsNeverReachTheNextField) {
  _KV_DEVICE record = Dirty();
  ASSERT_TRUE(cloud::WriteDeviceRecord(record, Identity(u"Verylongvendor", u"A product name too long", CString(u"s")))
                  .Succeeded());
  EXPECT_EQ(Bytes(record), Expected({{4, {17}},
                                     Text(5, "Verylong"),
                                     Text(13, "A product name t"),
                                     Text(29, "7.28"),
                                     kCookie,
                                     Text(48, "s")}));
}

TEST(DeviceRecords, SerialMustFitWithItsTerminator) {
  const std::string fits(63, 'x');
  _KV_DEVICE record = Dirty();
  ASSERT_TRUE(cloud::WriteDeviceRecord(record, Identity(u"V", u"P", CString::FromUtf8(fits))).Succeeded());
  EXPECT_EQ(record.Bytes[48 + 63], 0);
  EXPECT_EQ(cloud::ReadDeviceSerial(record).ToUtf8(), fits);

  // One more character: refused, not cut, and the other fields are still written.
  _KV_DEVICE refused = Dirty();
  const CStatus status = cloud::WriteEndpointRecord(refused, Identity(u"V", u"P", CString::FromUtf8(fits + "y")), {7, false});
  ASSERT_TRUE(status.Failed());
  EXPECT_EQ(status.GetOsError(), DWORD(ERANGE));
  EXPECT_EQ(Bytes(refused), Expected({{4, {17}},
                                      Text(5, "V       "),
                                      Text(13, "P               "),
                                      Text(29, "7.28"),
                                      kCookie,
                                      {112, {1, 7}}}));
  EXPECT_TRUE(cloud::ReadDeviceSerial(refused).IsEmpty());
}

TEST(DeviceRecords, SerialOfARecordWithoutTerminatorStopsAtItsField) {
  _KV_DEVICE record;
  std::memset(record.Bytes, 'z', sizeof record.Bytes);
  EXPECT_EQ(cloud::ReadDeviceSerial(record).ToUtf8(), std::string(64, 'z'));
}

}  // namespace
