// The device records of cloud drives and endpoints, byte for byte against the service's layout
// of the 144-byte record: the record writer, and what every endpoint and connection puts in it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CloudEndpoint.h"
#include "DeviceRecords.h"
#include "cloudfs_backend.h"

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

// --- what the endpoints and connections of every back-end write

// An endpoint that shows the vendor, product and serial its store gives it.
class CNamedEndpoint : public CCloudEndpoint {
 public:
  using CCloudEndpoint::CCloudEndpoint;
  CStatus GetDeviceData(_KV_DEVICE& device) override {
    FillDeviceData(device, vendor, product, serial);
    return {};
  }
  CStatus Initialise() override { return {}; }
  CStatus Shutdown() override { return {}; }
  CStatus InventoryMedia() override { return {}; }
  CString GetUITypeName() const override { return CString(u"Named"); }
  bool IsFailed() override { return failed; }

  CString vendor, product, serial;
  bool failed = false;
};

Field Cookie(ULONGLONG cookie) {
  Field f{40, {}};
  for (int i = 0; i < 8; ++i) f.bytes.push_back(std::uint8_t(cookie >> (8 * i)));
  return f;
}

TEST(DeviceRecords, AnEndpointShowsItsStoresNameOrElseTheSystemAndChangerNumber) {
  // The test system's identity is 1234ABCD.
  const struct {
    const char16_t* vendor;
    const char16_t* product;
    const char16_t* serial;
    BYTE state;
    bool failed;
    const char* vendorField;
    const char* productField;
    const char* serialField;
    std::uint8_t failedByte;
  } cases[] = {
      {u"Azure", u"Azure Account", u"devstoreaccount1", 2, false, "Azure   ", "Azure Account   ", "devstoreaccount1", 0},
      {u"Azure", u"Azure Account", u"", 0, false, "Azure   ", "Azure Account   ", "1234ABCD-007", 0},
      {u"Core S3", u"S3 Endpoint", u"s3.lab", 1, true, "Core S3 ", "S3 Endpoint     ", "s3.lab", 3},
  };
  KvTestSystem t;
  for (const auto& c : cases) {
    CNamedEndpoint endpoint(&t.System(), 7);
    endpoint.vendor = CString(c.vendor);
    endpoint.product = CString(c.product);
    endpoint.serial = CString(c.serial);
    endpoint.failed = c.failed;
    endpoint.SetChangerStateByte(c.state);
    _KV_DEVICE record = Dirty();
    ASSERT_TRUE(endpoint.GetDeviceData(record).Succeeded());
    EXPECT_EQ(Bytes(record), Expected({{4, {17}},
                                       Text(5, c.vendorField),
                                       Text(13, c.productField),
                                       Text(29, "7.28"),
                                       Cookie(endpoint.GetUICookie()),
                                       Text(48, c.serialField),
                                       {112, {1, c.state}},
                                       {120, {c.failedByte, 0, 0, 0}}}))
        << c.serialField;
  }
}

TEST(DeviceRecords, AnAccountNameTooLongLeavesTheSerialEmptyAndTheChangerShown) {
  KvTestSystem t;
  CNamedEndpoint endpoint(&t.System(), 1);
  endpoint.vendor = CString(u"Azure");
  endpoint.product = CString(u"Azure Account");
  endpoint.serial = CString::FromUtf8(std::string(64, 'a'));
  _KV_DEVICE record = Dirty();
  ASSERT_TRUE(endpoint.GetDeviceData(record).Succeeded());
  EXPECT_TRUE(cloud::ReadDeviceSerial(record).IsEmpty());
  EXPECT_EQ(record.Bytes[112], 1);
}

// A connection whose identity is the framework's, under the given type name.
class CNamedConnection : public CTestCloudConnection {
 public:
  CNamedConnection(CSystem* system, BYTE number, const char16_t* type)
      : CTestCloudConnection(system, number), m_type(type) {}
  CString GetTypeName() override { return m_type; }
  CStatus InitialiseDeviceIdentity() override { return FillDeviceIdentity(); }

 private:
  CString m_type;
};

TEST(DeviceRecords, AConnectionIsKorvanesWithItsTypeNameAndTheSystemAndDriveNumber) {
  const struct {
    const char16_t* type;
    BYTE number;
    const char* productField;
    const char* serialField;
  } cases[] = {{u"BlobLink", 0, "BlobLink        ", "1234ABCD-000"}, {u"PailLink", 12, "PailLink        ", "1234ABCD-012"}};
  KvTestSystem t;
  for (const auto& c : cases) {
    CNamedConnection connection(&t.System(), c.number, c.type);
    std::memset(connection.GetDeviceIdentity().Bytes, 0xA5, _KV_DEVICE::Size);
    ASSERT_TRUE(connection.InitialiseDeviceIdentity().Succeeded());
    EXPECT_EQ(Bytes(connection.GetDeviceIdentity()), Expected({{4, {17}},
                                                              Text(5, "Korvane "),
                                                              Text(13, c.productField),
                                                              Text(29, "7.28"),
                                                              Cookie(connection.GetUICookie()),
                                                              Text(48, c.serialField)}))
        << c.serialField;
  }
}

}  // namespace
