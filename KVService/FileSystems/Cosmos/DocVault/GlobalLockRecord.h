// The per-file lock record the kernel file system keeps for the lock provider: which system
// holds the file's global lock, with what share access, and the etag of the lock document that
// this system's last successful claim got. Always 72 bytes, little-endian:
//   0  u32  holder's system identity (0 = no lock recorded)
//   4  u16  holder's share access
//   6  66   etag as single-byte characters (at most 64), zero-filled
#pragma once

#include <array>
#include <string>

#include "Win/WinTypes.h"

struct GlobalLockRecord {
  static constexpr DWORD Size = 72;
  static constexpr std::size_t MaxEtagLength = 64;

  DWORD systemId = 0;
  WORD shareAccess = 0;
  std::string etag;

  // False when the etag is longer than MaxEtagLength or holds a character beyond one byte.
  bool Encode(std::array<BYTE, Size>& bytes) const;
  // Reads the etag up to its first zero byte.
  static GlobalLockRecord Decode(const std::array<BYTE, Size>& bytes);
};
