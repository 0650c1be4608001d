// The type byte that TableStore keeps beside every catalogue record: the kind in the low four
// bits, flags whose meaning depends on the kind in the high four.
#pragma once

#include "Win/WinTypes.h"

namespace CatalogueType {

enum Kind : BYTE {
  Archive = 0,
  Rename = 1,
  Delete = 2,
  SecurityDescriptor = 3,
  Sync = 4,
  Directory = 5,
  CreateDirectory = 6,
  RenameDirectory = 7,
  DeleteDirectory = 8,
  Extent = 9,
  Search = 10,
};

// A record removed from the log keeps its place with this type byte.
constexpr BYTE Deleted = 255;

constexpr BYTE KindMask = 0x0F;
constexpr BYTE FlagMask = 0xF0;

// Archive: the version was later moved away by a rename, or removed by a delete (never both);
// the creation and modification times are present in the fixed part.
constexpr BYTE ArchiveRenamed = 0x10;
constexpr BYTE ArchiveDeleted = 0x20;
constexpr BYTE ArchiveCreationTime = 0x40;
constexpr BYTE ArchiveModificationTime = 0x80;

// Rename: the file was later moved away from, or deleted at, the new path.
constexpr BYTE RenameRenamed = 0x40;
constexpr BYTE RenameDeleted = 0x80;

// Security descriptor of a directory.
constexpr BYTE DirectoryFlag = 0x80;

// Sync: bytes and generation present; written by the file system; no catalogue.
constexpr BYTE SyncCounts = 0x20;
constexpr BYTE FileSystemFlag = 0x40;
constexpr BYTE NoCatalogueFlag = 0x80;

// Directory node: later renamed or deleted; 0x80 is carried as loaded and never set here.
constexpr BYTE DirectoryRenamed = 0x20;
constexpr BYTE DirectoryDeleted = 0x40;
constexpr BYTE DirectoryHeld = 0x80;

constexpr BYTE KindOf(BYTE type) { return BYTE(type & KindMask); }
constexpr BYTE FlagsOf(BYTE type) { return BYTE(type & FlagMask); }

// Type bytes that a stored record may carry. Anything else in a file is damage or a record of a
// newer build, and must not be read as something it is not; an archive with both state flags
// would be a version both renamed away and deleted.
constexpr bool IsStorable(BYTE type) {
  switch (type) {
    case 0: case 16: case 32: case 64: case 80: case 96:
    case 128: case 144: case 160: case 192: case 208: case 224:  // archive
    case 1: case 65: case 129:                                    // rename
    case 2:                                                       // delete
    case 3: case 131:                                             // security descriptor
    case 4: case 36: case 68: case 100: case 132: case 164: case 196: case 228:  // sync
    case 5: case 37: case 69: case 133: case 165: case 197:       // directory node
    case 6: case 7: case 8: case 9:
      return true;
    default:
      return false;
  }
}

// Type bytes that may be written over a stored record's type byte: only the state flags of
// archives, renames and directory nodes change after a record was written, and a node that
// carries 0x80 is left as it was found.
constexpr bool IsRewritable(BYTE type) {
  switch (KindOf(type)) {
    case Archive:
    case Rename:
      return IsStorable(type);
    case Directory:
      return type == 5 || type == 37 || type == 69;
    default:
      return false;
  }
}

// Which partitions hold a kind: 0 is the volume's event log, 1 the name index.
constexpr bool InPartition(BYTE kind, DWORD partition) {
  if (partition == 0) return kind != Directory && kind != Extent && kind != Search;
  if (partition == 1) return kind == Archive || kind == Rename || kind == Directory || kind == Extent;
  return false;
}

}  // namespace CatalogueType
