/*
 * Packs a lock record into bytes and back; Encode's zero fill marks the etag's end for Decode.
 */
#include "GlobalLockRecord.h"

#include <cstring>

#include "Win/Coding.h"

bool GlobalLockRecord::Encode(std::array<BYTE, Size>& bytes) const {
  // Checked first, so a refusal leaves the caller's bytes untouched.
  if (etag.size() > MaxEtagLength) return false;
  bytes.fill(0);
  kv::PutU32(bytes.data(), systemId);
  kv::PutU16(bytes.data() + 4, shareAccess);
  std::memcpy(bytes.data() + 6, etag.data(), etag.size());
  return true;
}

GlobalLockRecord GlobalLockRecord::Decode(const std::array<BYTE, Size>& bytes) {
  GlobalLockRecord r;
  r.systemId = kv::GetU32(bytes.data());
  r.shareAccess = kv::GetU16(bytes.data() + 4);
  const char* text = reinterpret_cast<const char*>(bytes.data() + 6);
  // Stops after 72 - 6 = 66 bytes if no zero is found.
  r.etag.assign(text, strnlen(text, Size - 6));
  return r;
}
