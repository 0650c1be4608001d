#include "DeviceRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Win/Coding.h"

namespace cloud {
namespace {

constexpr std::size_t kTypeOffset = 4;
constexpr std::size_t kVendorOffset = 5;
constexpr std::size_t kVendorWidth = 8;
constexpr std::size_t kProductOffset = 13;
constexpr std::size_t kProductWidth = 16;
constexpr std::size_t kRevisionOffset = 29;
constexpr std::size_t kRevisionWidth = 4;
constexpr std::size_t kCookieOffset = 40;
constexpr std::size_t kSerialOffset = 48;
constexpr std::size_t kSerialWidth = 64;
constexpr std::size_t kPresentOffset = 112;
constexpr std::size_t kStateOffset = 113;
constexpr std::size_t kFailedOffset = 120;

constexpr std::uint8_t kDeviceType = 17;
constexpr std::uint32_t kEndpointFailed = 3;
constexpr const char* kRevision = "7.28";

// A blank-padded field without terminator: the text goes in only as far as it is long, and
// never past the field.
void PutPadded(std::uint8_t* pField, std::size_t nWidth, const std::string& strText) {
  std::memset(pField, ' ', nWidth);
  std::memcpy(pField, strText.data(), std::min(strText.size(), nWidth));
}

}  // namespace

CString DefaultDeviceSerial(const CSystemID& systemId, DWORD nNumber) {
  return kv::Format(u"%s-%3.3d", systemId.ToString(), int(nNumber));
}

CStatus WriteDeviceRecord(_KV_DEVICE& record, const CDeviceIdentity& identity) {
  std::uint8_t* p = record.Bytes;
  std::memset(p, 0, _KV_DEVICE::Size);
  kv::PutU8(p + kTypeOffset, kDeviceType);
  PutPadded(p + kVendorOffset, kVendorWidth, identity.strVendor.ToUtf8());
  PutPadded(p + kProductOffset, kProductWidth, identity.strProduct.ToUtf8());
  std::memcpy(p + kRevisionOffset, kRevision, kRevisionWidth);
  kv::PutU64(p + kCookieOffset, identity.nCookie);

  // The serial is the key by which a device is found again; one cut short could name another
  // device, so a serial that does not fit is refused rather than shortened.
  const std::string strSerial = identity.strSerial.ToUtf8();
  if (strSerial.size() >= kSerialWidth) return CErrorNumber::OsError(__FILE__, __LINE__, ERANGE);
  std::memcpy(p + kSerialOffset, strSerial.c_str(), strSerial.size() + 1);
  return {};
}

CStatus WriteEndpointRecord(_KV_DEVICE& record, const CDeviceIdentity& identity, const CEndpointState& state) {
  CStatus status = WriteDeviceRecord(record, identity);
  std::uint8_t* p = record.Bytes;
  kv::PutU8(p + kPresentOffset, 1);
  kv::PutU8(p + kStateOffset, state.nChangerState);
  kv::PutU32(p + kFailedOffset, state.bFailed ? kEndpointFailed : 0);
  return status;
}

CString ReadDeviceSerial(const _KV_DEVICE& record) {
  const char* pField = reinterpret_cast<const char*>(record.Bytes + kSerialOffset);
  return CString::FromUtf8(std::string_view(pField, strnlen(pField, kSerialWidth)));
}

}  // namespace cloud
