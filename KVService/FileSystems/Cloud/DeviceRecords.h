// The device records of the cloud back-ends' drives and endpoints, written in one place.
//
// The service shows every drive and changer through a 144-byte device record whose fields a
// device fills for itself. The connections and endpoints of every provider fill the same fields
// the same way, and the endpoint set and the per-endpoint settings find an endpoint again by the
// serial it wrote, so the layout lives here and nowhere else:
//
//   @0   u32  0
//   @4   u8   device type (17)
//   @5   8    vendor, ASCII, blank-padded, no terminator
//   @13  16   product, ASCII, blank-padded, no terminator
//   @29  4    product revision "7.28"
//   @40  u64  the user-interface cookie of the device object
//   @48  64   serial number, ASCII, zero-terminated
//   @112 u8   endpoints only: 1
//   @113 u8   endpoints only: the changer state byte
//   @120 u32  endpoints only: 3 while the endpoint is failed, else 0
//
// Every other byte is 0.
#pragma once

#include "KVService/Ids.h"
#include "KVService/Records.h"
#include "KVService/Status.h"
#include "Win/CString.h"

namespace cloud {

// What a drive or an endpoint says of itself.
struct CDeviceIdentity {
  CString strVendor;   // at most 8 characters are kept
  CString strProduct;  // at most 16 characters are kept
  ULONGLONG nCookie = 0;
  CString strSerial;   // at most 63 characters, with the terminator in the 64-byte field
};

// What an endpoint adds to its record.
struct CEndpointState {
  BYTE nChangerState = 0;
  bool bFailed = false;
};

// The serial of a device that has none of its own: "<system identity>-<number>", the number
// with three digits.
CString DefaultDeviceSerial(const CSystemID& systemId, DWORD nNumber);

// Clears the record and writes a drive's fields. A serial that does not fit its field leaves
// the field empty and fails with the copy's error (the other fields stay written).
CStatus WriteDeviceRecord(_KV_DEVICE& record, const CDeviceIdentity& identity);
// WriteDeviceRecord followed by the endpoint's own fields.
CStatus WriteEndpointRecord(_KV_DEVICE& record, const CDeviceIdentity& identity, const CEndpointState& state);

// The serial as written: the 64-byte field up to its terminator (the whole field when a record
// made elsewhere has none).
CString ReadDeviceSerial(const _KV_DEVICE& record);

}  // namespace cloud
