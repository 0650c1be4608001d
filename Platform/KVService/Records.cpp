#include "KVService/Records.h"

#include <cstring>

#include "KVService/Coding.h"

using namespace kvs;

void _KV_PROPERTY::Encode(BYTE* out) const {
  std::memset(out, 0, Size);
  PutU32(out + 0, ObjectType);
  PutU64(out + 8, Value);
  PutU32(out + 16, ValueType);
  PutU8(out + 20, Flag);
  PutText16(out + 22, NameUnits, Name.View());
}

bool _KV_PROPERTY::Decode(const BYTE* in, std::size_t size) {
  if (!in || size < Size) return false;
  ObjectType = GetU32(in + 0);
  Value = GetU64(in + 8);
  ValueType = GetU32(in + 16);
  Flag = in[20];
  Name = CString(GetText16(in + 22, NameUnits));
  return true;
}

void _KV_PROPERTY_VALUE::Encode(BYTE* out) const {
  std::memset(out, 0, Size);
  Head.Encode(out);
  PutU32(out + 152, Kind);
  BYTE* p = out + PayloadOffset;
  switch (Kind) {
    case Number32:
      PutU32(out + 156, 4);
      PutU32(p, DWORD(Number));
      break;
    case Number64:
      PutU32(out + 156, 8);
      PutU64(p, Number);
      break;
    case Text: {
      const std::size_t units = PayloadCapacity / 2;
      const std::size_t n = std::size_t(TextValue.GetLength()) < units ? TextValue.GetLength() : units - 1;
      PutText16(p, n + 1, TextValue.View());
      PutU32(out + 156, DWORD((n + 1) * 2));
      break;
    }
    default:
      break;
  }
}

bool _KV_PROPERTY_VALUE::Decode(const BYTE* in, std::size_t size) {
  if (!in || size < Size || !Head.Decode(in, size)) return false;
  const DWORD kind = GetU32(in + 152);
  const DWORD length = GetU32(in + 156);
  const BYTE* p = in + PayloadOffset;
  switch (kind) {
    case None:
      Number = 0;
      TextValue.Empty();
      break;
    case Number32:
      if (length != 4) return false;
      Number = GetU32(p);
      break;
    case Number64:
      if (length != 8) return false;
      Number = GetU64(p);
      break;
    case Text:
      if (length > PayloadCapacity || length % 2 != 0) return false;
      TextValue = CString(GetText16(p, length / 2));
      break;
    default:
      return false;
  }
  Kind = kind;
  return true;
}

void _KV_FRAGMENT_INFO::Encode(BYTE* out) const {
  std::memset(out, 0, Size);
  PutU8(out + 0, Flags);
  PutU8(out + 1, VolumeByte);
  PutU32(out + 4, VolumeValues[0]);
  PutU32(out + 8, VolumeValues[1]);
  PutU32(out + 12, VolumeValues[2]);
  PutU64(out + 16, StartBlock);
  PutU32(out + 24, DataMover);
  PutU32(out + 28, FragmentIdentifier);
}

bool _KV_FRAGMENT_INFO::Decode(const BYTE* in, std::size_t size) {
  if (!in || size < Size) return false;
  Flags = in[0];
  VolumeByte = in[1];
  VolumeValues[0] = GetU32(in + 4);
  VolumeValues[1] = GetU32(in + 8);
  VolumeValues[2] = GetU32(in + 12);
  StartBlock = GetU64(in + 16);
  DataMover = GetU32(in + 24);
  FragmentIdentifier = GetU32(in + 28);
  return true;
}

void _KV_ASYNC_UPDATE::Encode(BYTE* out) const {
  std::memset(out, 0, Size);
  PutU32(out + 0, RecordSize);
  PutU32(out + 4, Kind);
  PutU64(out + 8, Value);
  PutU32(out + 16, SubKind);
  PutU64(out + 24, Value2);
}

bool _KV_ASYNC_UPDATE::Decode(const BYTE* in, std::size_t size) {
  if (!in || size < Size) return false;
  RecordSize = GetU32(in + 0);
  Kind = GetU32(in + 4);
  Value = GetU64(in + 8);
  SubKind = GetU32(in + 16);
  Value2 = GetU64(in + 24);
  return true;
}

std::size_t _KV_GENERATION_INFO::EncodedSize() const {
  // The name travels with both kinds of link: another version, or the file's current name.
  return Size + (Flags & (VersionLink | Current) ? std::size_t(LinkName.GetLength()) * 2 : 0);
}

void _KV_GENERATION_INFO::Encode(BYTE* out, std::size_t size) const {
  const std::size_t nameBytes = EncodedSize() - Size;
  std::memset(out, 0, Size);
  PutU32(out + 0, DWORD(nameBytes));
  PutU32(out + 4, Flags);
  PutU32(out + 8, Generation);
  PutU32(out + 12, Version);
  PutU32(out + 16, LastVersion);
  PutU32(out + 20, LinkGeneration);
  PutU32(out + 24, LinkVersion);
  PutU64(out + 32, CreationTime);
  PutU64(out + 40, FragmentSize);
  PutU64(out + 48, FileSize);
  if (nameBytes && size >= Size + nameBytes) {
    const std::u16string_view name = LinkName.View();
    for (std::size_t i = 0; i < name.size(); ++i) PutU16(out + Size + 2 * i, std::uint16_t(name[i]));
  }
}

std::size_t _KV_GENERATION_INFO::RequiredSize(const BYTE* in, std::size_t size) {
  if (!in || size < 4) return 0;
  return Size + GetU32(in);
}

bool _KV_GENERATION_INFO::Decode(const BYTE* in, std::size_t size) {
  if (!in || size < Size) return false;
  const DWORD nameBytes = GetU32(in + 0);
  if (nameBytes % 2 != 0 || nameBytes > MaxLinkNameBytes || size - Size < nameBytes) return false;
  Flags = GetU32(in + 4);
  Generation = GetU32(in + 8);
  Version = GetU32(in + 12);
  LastVersion = GetU32(in + 16);
  LinkGeneration = GetU32(in + 20);
  LinkVersion = GetU32(in + 24);
  CreationTime = GetU64(in + 32);
  FragmentSize = GetU64(in + 40);
  FileSize = GetU64(in + 48);
  std::u16string name;
  for (DWORD i = 0; i < nameBytes / 2; ++i) name.push_back(char16_t(GetU16(in + Size + 2 * i)));
  LinkName = CString(name);
  return true;
}
