// The fixed records that travel between the service and the plug-ins, each with its byte layout
// written and read field by field (little-endian) by the codecs below. The structs are the
// fields as values; only the codecs know offsets.
//
// _KV_PROPERTY (152 bytes)
//   @0   u32  object type (2 file-system or path property, 5 medium attribute)
//   @8   u64  value the requester chose (copied from the template into every record)
//   @16  u32  value type the requester chose (8: a text-valued property)
//   @20  u8   flag
//   @22  128  name, 64 UTF-16 units, zero-terminated (63 units at most)
//   @150 2    zero
// _KV_PROPERTY_VALUE (1200 bytes)
//   @0..149   the same head as _KV_PROPERTY
//   @152 u32  payload kind: 0 none, 1 32-bit number, 2 64-bit number, 3 text
//   @156 u32  payload length in bytes
//   @160      payload: u32, u64, or UTF-16 text with its terminator (519 units at most)
// _KV_FRAGMENT_INFO (32 bytes)
//   @0 u8 flags, @1 u8 volume byte, @2 u16 zero, @4 @8 @12 u32 volume values, @16 u64 start
//   block (0 = not written), @24 u32 data-mover id, @28 u32 fragment identifier
// _KV_ASYNC_UPDATE (32 bytes)
//   @0 u32 size (32), @4 u32 kind (2 = size update), @8 u64 value, @16 u32 sub-kind, @24 u64 value
// _KV_GENERATION_INFO (56 bytes, then the linked file name)
//   @0 u32 bytes of the linked name that follow the 56, @4 u32 flags, @8 u32 generation,
//   @12 u32 version, @16 u32 last version number of the generation, @20 u32 linked generation,
//   @24 u32 linked version, @28 u32 zero, @32 u64 creation time, @40 u64 fragment size,
//   @48 u64 file size, @56 the linked file name in UTF-16 without terminator
#pragma once

#include <cstddef>
#include <string>

#include "KVService/KVServiceApi.h"
#include "Win/CString.h"

struct KVSERVICE_API _KV_PROPERTY {
  static constexpr std::size_t Size = 152;
  static constexpr std::size_t NameUnits = 64;
  static constexpr DWORD FileSystemProperty = 2;
  static constexpr DWORD MediumAttribute = 5;
  static constexpr DWORD TextValueType = 8;

  DWORD ObjectType = 0;
  ULONGLONG Value = 0;
  DWORD ValueType = 0;
  BYTE Flag = 0;
  CString Name;

  // Writes the 152 bytes at out (the caller has checked the room).
  void Encode(BYTE* out) const;
  // False when fewer than 152 bytes are given; the name ends at its first zero or at 64 units.
  bool Decode(const BYTE* in, std::size_t size);
};

struct KVSERVICE_API _KV_PROPERTY_VALUE {
  static constexpr std::size_t Size = 1200;
  static constexpr std::size_t PayloadOffset = 160;
  static constexpr std::size_t PayloadCapacity = Size - PayloadOffset;
  enum PayloadKind : DWORD { None = 0, Number32 = 1, Number64 = 2, Text = 3 };

  _KV_PROPERTY Head;
  DWORD Kind = None;
  ULONGLONG Number = 0;
  CString TextValue;

  void Encode(BYTE* out) const;
  // False (a bad record) for fewer than 1200 bytes, an unknown payload kind or a payload length
  // that does not fit or does not match its kind.
  bool Decode(const BYTE* in, std::size_t size);
};

// What CountProperties and CountPathProperties fill.
struct KVSERVICE_API _KV_COUNT_PROPERTIES {
  DWORD Count = 0;
};

struct KVSERVICE_API _KV_FRAGMENT_INFO {
  static constexpr std::size_t Size = 32;
  static constexpr BYTE NotWrittenAnswer = 0x04;

  BYTE Flags = 0;
  BYTE VolumeByte = 0;
  DWORD VolumeValues[3] = {0, 0, 0};
  ULONGLONG StartBlock = 0;
  DWORD DataMover = 0;
  DWORD FragmentIdentifier = 0;

  void Encode(BYTE* out) const;
  bool Decode(const BYTE* in, std::size_t size);
};

struct KVSERVICE_API _KV_ASYNC_UPDATE {
  static constexpr std::size_t Size = 32;
  static constexpr DWORD SizeUpdate = 2;

  DWORD RecordSize = Size;
  DWORD Kind = 0;
  ULONGLONG Value = 0;
  DWORD SubKind = 0;
  ULONGLONG Value2 = 0;

  virtual ~_KV_ASYNC_UPDATE() = default;  // travels in a counted handle
  void Encode(BYTE* out) const;
  bool Decode(const BYTE* in, std::size_t size);
};

// What a file version says about its generation. A reader that gave too small a buffer learns
// from the first field how many more bytes the linked name needs and reads again with 56 more.
struct KVSERVICE_API _KV_GENERATION_INFO {
  static constexpr std::size_t Size = 56;
  static constexpr DWORD Written = 0x1;        // with Current: the fragment object is complete
  static constexpr DWORD Current = 0x2;        // names the file's current name and generation
  static constexpr DWORD VersionLink = 0x4;    // names another file version (name, generation, version)
  static constexpr DWORD MaxLinkNameBytes = 0x10000;

  DWORD Flags = 0;
  DWORD Generation = 0;
  DWORD Version = 0;
  DWORD LastVersion = 0;
  DWORD LinkGeneration = 0;
  DWORD LinkVersion = 0;
  ULONGLONG CreationTime = 0;
  ULONGLONG FragmentSize = 0;
  ULONGLONG FileSize = 0;
  CString LinkName;

  // Bytes the whole record takes: 56 and the linked name.
  std::size_t EncodedSize() const;
  // Writes what fits in size bytes: the fixed part always (size must be at least 56), the name
  // only when it fits whole. The first field tells a reader the name's length either way.
  void Encode(BYTE* out, std::size_t size) const;
  // False for fewer than 56 bytes, a name length that is odd or beyond MaxLinkNameBytes, or a
  // record whose name does not fit in size (RequiredSize then says how much to read).
  bool Decode(const BYTE* in, std::size_t size);
  // 56 plus the name length the record announces; 0 when fewer than 4 bytes are given.
  static std::size_t RequiredSize(const BYTE* in, std::size_t size);
};

// How the user's handle of a file was opened and what it read last.
struct KVSERVICE_API _KV_HANDLE_RW_INFO {
  static constexpr DWORD RandomAccess = 0x10000000;
  static constexpr DWORD SequentialScan = 0x08000000;
  DWORD OpenFlags = 0;
  BYTE State = 0;  // not 0: the reader wants no read-ahead
  ULONGLONG LastReadOffset = 0;
  ULONGLONG LastReadLength = 0;
};

// A file version: its creation time and its size (the second 64-bit field), generation, version.
struct KVSERVICE_API _KV_VERSION_INFO {
  ULONGLONG CreationTime = 0;
  ULONGLONG Size = 0;
  DWORD Generation = 0;
  DWORD Version = 0;
};

// The answer of a restore target's range query: the first byte of the range that is present
// and how many bytes of the range are present (0: none of it).
struct KVSERVICE_API _KV_RANGE_INFO {
  ULONGLONG FirstPresent = 0;
  ULONGLONG PresentBytes = 0;
};

// A medium operation request; only the value 0 is used.
struct KVSERVICE_API _KV_MEDIUM_OPERATION {
  DWORD Code = 0;
};

// The device record of a drive or changer (144 bytes). Its fields are those of the device that
// fills it, and the cloud back-ends share one writer of them; the service keeps only the bytes.
struct KVSERVICE_API _KV_DEVICE {
  static constexpr std::size_t Size = 144;
  BYTE Bytes[Size] = {};
};

using _KV_OBJECT_TYPE = DWORD;
