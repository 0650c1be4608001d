// The byte layout of the catalogue request. Every field is written at its offset, little-endian,
// into a zero-filled buffer; names are UTF-16LE with a terminating 0 after each. In the two-name
// kinds the first terminator lies between the names and is sent; the one after the last name is
// written but not sent, which is why the buffer is a little longer than what goes out.
#include "LibService/CatalogueRequest.h"

#include <limits>

#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace svc {

namespace {

using kv::PutU32;
using kv::PutU64;
using kv::PutU8;

// Writes name at offset with its terminator; returns its length in bytes.
DWORD PutName(BYTE* at, const CString& name) {
  const DWORD bytes = DWORD(name.GetLength()) * 2;
  const char16_t* text = name.GetString();
  for (int i = 0; i < name.GetLength(); ++i) kv::PutU16(at + 2 * i, std::uint16_t(text[i]));
  kv::PutU16(at + bytes, 0);
  return bytes;
}

}  // namespace

DWORD CCatalogueRequest::FixedLength(CatalogueRecordType type) {
  switch (type) {
    case CatalogueRecordType::Sync: return 88;
    case CatalogueRecordType::Archive: return 84;
    case CatalogueRecordType::Rename: return 54;
    case CatalogueRecordType::Delete: return 40;
    case CatalogueRecordType::SecurityDescriptor: return 54;
    case CatalogueRecordType::CreateDirectory: return 44;
    case CatalogueRecordType::RenameDirectory: return 38;
    case CatalogueRecordType::DeleteDirectory: return 32;
  }
  return 0;
}

BOOL CCatalogueRequest::Build(std::vector<BYTE>& buffer, DWORD& length) const {
  buffer.clear();
  length = 0;
  const DWORD fixed = FixedLength(Type);
  if (fixed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool twoNames = Type == CatalogueRecordType::Rename || Type == CatalogueRecordType::RenameDirectory;
  const std::uint64_t n = std::uint64_t(Name.GetLength()) * 2;
  const std::uint64_t b = twoNames ? std::uint64_t(NewName.GetLength()) * 2 : 0;
  const std::uint64_t s = Type == CatalogueRecordType::SecurityDescriptor ? SecurityDescriptor.size() : 0;
  // The record travels behind a 176-byte request header whose lengths are 32-bit.
  std::uint64_t sent = fixed;
  if (Type != CatalogueRecordType::Sync) sent += n + b + s;
  if (sent + 176 + 90 > std::numeric_limits<DWORD>::max()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  buffer.assign(std::size_t(twoNames ? 90 + n + b : 88 + n + s), 0);
  BYTE* r = buffer.data();
  PutU32(r + 0, DWORD(Type));
  PutU64(r + 8, VolumeIdentifier);
  PutU64(r + 16, BlockNumber);
  switch (Type) {
    case CatalogueRecordType::Sync:
      PutU8(r + 24, FileSystemFlag);
      PutU8(r + 25, NoCatalogueFlag);
      PutU64(r + 32, Bytes);
      PutU32(r + 40, Generation);
      break;
    case CatalogueRecordType::Archive:
      PutU32(r + 24, Fragment);
      PutU32(r + 28, Generation);
      PutU32(r + 32, Version);
      PutU64(r + 40, FileSize);
      PutU64(r + 48, FragmentFileSize);
      PutU64(r + 56, FragmentSize);
      PutU64(r + 64, CreationTime);
      PutU64(r + 72, ModificationTime);
      PutU32(r + 80, PutName(r + 84, Name));
      break;
    case CatalogueRecordType::Rename: {
      PutU32(r + 24, KernelInterface);
      PutU32(r + 28, OldGeneration);
      PutU32(r + 32, OldVersion);
      PutU32(r + 36, NewGeneration);
      PutU32(r + 40, NewVersion);
      const DWORD a = PutName(r + 52, Name);
      PutU32(r + 44, a);
      PutU32(r + 48, PutName(r + 54 + a, NewName));
      break;
    }
    case CatalogueRecordType::Delete:
      PutU32(r + 24, KernelInterface);
      PutU32(r + 28, Generation);
      PutU32(r + 32, Version);
      PutU32(r + 36, PutName(r + 40, Name));
      break;
    case CatalogueRecordType::SecurityDescriptor: {
      PutU32(r + 24, KernelInterface);
      PutU32(r + 28, Generation);
      PutU32(r + 32, Version);
      PutU32(r + 36, SecurityInformation);
      PutU32(r + 40, DWORD(s));
      PutU8(r + 44, DirectoryFlag);
      const DWORD name = PutName(r + 52, Name);
      PutU32(r + 48, name);
      // Straight after the terminator: the archive service reads it there, unaligned.
      std::copy(SecurityDescriptor.begin(), SecurityDescriptor.end(), r + 54 + name);
      break;
    }
    case CatalogueRecordType::CreateDirectory:
      PutU32(r + 24, KernelInterface);
      PutU64(r + 32, CreationTime);
      PutU32(r + 40, PutName(r + 44, Name));
      break;
    case CatalogueRecordType::RenameDirectory: {
      PutU32(r + 24, KernelInterface);
      const DWORD a = PutName(r + 36, Name);
      PutU32(r + 28, a);
      PutU32(r + 32, PutName(r + 38 + a, NewName));
      break;
    }
    case CatalogueRecordType::DeleteDirectory:
      PutU32(r + 24, KernelInterface);
      PutU32(r + 28, PutName(r + 32, Name));
      break;
  }
  length = DWORD(sent);
  return TRUE;
}

BOOL CCatalogueRequest::Send(CKVServiceInterface& client) const {
  std::vector<BYTE> record;
  DWORD length = 0;
  if (!Build(record, length)) return FALSE;
  return client.Request(0, KV_CATALOGUE_REQUEST, record.data(), length, nullptr, 0, nullptr);
}

}  // namespace svc
