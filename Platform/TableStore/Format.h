// The list file, page by page. Everything here is this library's own format; nothing else
// reads it except through the library, and the file may have travelled (a catalogue copy from
// the cloud), so every field read back is checked against its container before use.
//
// The file is an array of 4096-byte slots. Slots 0 and 1 hold the two meta records; every other
// slot holds one page. Each page starts with a 16-byte header:
//   0  u32  CRC-32C of bytes 4..4095 of the slot
//   4  u8   kind (Kind below)
//   5  u8   format version (1)
//   6  u16  0
//   8  u32  id: the logical page number (map pages: level << 24 | index; meta: 0)
//   12 u32  low 32 bits of the generation (commit number) that wrote the slot
// and 4080 bytes of payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "TableStore/Coding.h"
#include "TableStore/Crc32c.h"

namespace tablestore {

constexpr std::uint32_t kSlotSize = 4096;
constexpr std::uint32_t kPageHeader = 16;
constexpr std::uint32_t kPayload = kSlotSize - kPageHeader;  // 4080
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kMaxPartitions = 8;
// Logical pages are numbered from 0; physical slots 0 and 1 are the meta records.
constexpr std::uint32_t kFirstPageSlot = 2;

enum Kind : std::uint8_t {
  kMeta = 1,
  kMap = 2,        // part of the logical-to-physical page map
  kHeap = 3,       // stored records and their path table (first page of a heap group)
  kHeapMore = 4,   // further pages of a heap group that holds one large record
  kLeaf = 5,       // partition order, bottom level: record ids
  kBranch = 6,     // partition order, upper levels: separator record ids and children
  kUserHeader = 7,
};

// --- Page header ------------------------------------------------------------------------------

inline void SealPage(std::uint8_t* slot, Kind kind, std::uint32_t id, std::uint32_t gen32) {
  slot[4] = kind;
  slot[5] = kFormatVersion;
  Put16(slot + 6, 0);
  Put32(slot + 8, id);
  Put32(slot + 12, gen32);
  Put32(slot, Crc32c(0, slot + 4, kSlotSize - 4));
}

inline bool PageCrcOk(const std::uint8_t* slot) { return Get32(slot) == Crc32c(0, slot + 4, kSlotSize - 4); }

inline bool PageHeaderIs(const std::uint8_t* slot, Kind kind, std::uint32_t id, std::uint32_t gen32) {
  return slot[4] == kind && slot[5] == kFormatVersion && Get32(slot + 8) == id && Get32(slot + 12) == gen32;
}

// --- Map pages --------------------------------------------------------------------------------
// 510 entries of (u32 slot, u32 gen32). Level 0 entries locate logical pages; level k entries
// locate map pages of level k-1. A slot of 0 means "never written".
constexpr std::uint32_t kMapFanout = kPayload / 8;  // 510
inline std::uint32_t MapPageId(std::uint32_t level, std::uint32_t index) { return (level << 24) | index; }
// Map pages that hold n entries, at least one. Counted in 64 bits: n + 509 would wrap for
// counts near 2^32 and make a huge count look like one page.
inline std::uint32_t MapPagesFor(std::uint32_t n) {
  return std::max<std::uint32_t>(1, std::uint32_t((std::uint64_t(n) + kMapFanout - 1) / kMapFanout));
}

// --- Heap pages -------------------------------------------------------------------------------
// Payload (of a single page, or the payloads of a group's pages put end to end):
//   0  u32 pages in the group (1 for an ordinary page)
//   4  u32 used: end of the entry area, which grows up from 16
//   8  u32 number of paths in the path table
//   12 u32 0
//   16 entries and path blobs
//   the path directory grows down from the end: u32 offset of path i at size - 4 * (i + 1)
// Record entry:
//   0 u8 type byte   1 u8 flags (bit 0: path stored one byte per code unit)
//   2 u16 marks: the owner's side bits (CFileListInternal::SetObjectMarks), 0 when written
//   4 u32 path length in code units   8 u32 fixed-part length in bytes
//   12 path (1 or 2 bytes per code unit, little-endian), then the fixed part
// Path blob: u32 length in code units, bit 31 set when stored one byte per code unit; the units.
constexpr std::uint32_t kHeapHeader = 16;
constexpr std::uint32_t kEntryHeader = 12;
constexpr std::uint8_t kEntryNarrowPath = 1;
constexpr std::uint32_t kBlobNarrow = 0x80000000u;
constexpr std::uint32_t kEntryMarks = 2;
// Largest record entry (with its extra paths) the library stores: bounds a heap group.
constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;

// --- Tree pages -------------------------------------------------------------------------------
// Leaf payload: u16 count, u16 partition, u32 previous leaf, u32 next leaf, u32 0, then count
// record ids (u64: logical heap page << 32 | entry offset).
// Branch payload: u16 count, u16 partition, u32 level (1 = just above the leaves), u32 first
// child, u32 0, then count pairs (u64 separator record id, u32 child). The separator is the first
// record of the child after it.
constexpr std::uint32_t kTreeHeader = 16;
constexpr std::uint32_t kLeafCapacity = (kPayload - kTreeHeader) / 8;     // 508
constexpr std::uint32_t kBranchCapacity = (kPayload - kTreeHeader) / 12;  // 338
constexpr std::uint32_t kMaxTreeHeight = 24;

// --- Meta record ------------------------------------------------------------------------------
// Payload of slots 0 and 1; a commit writes generation g into slot g % 2, so the record of the
// commit before it is never touched while a commit is under way.
//   0  "KVFLIST\0"    8  u32 format version   12 u32 slot size
//   16 u64 generation 24 u32 slots in use (file end)   28 u32 logical pages
//   32 u32 map depth  36 u32 map root slot   40 u32 map root gen32
//   44 u32 user header size   48 u32 first user header page   52 u32 partitions
//   56 u32 heap tail page (kNone: none)   60 u32 0
//   64 + 16 p: u32 root page (kNone: empty), u32 height (branch levels), u64 records
constexpr char kMagic[8] = {'K', 'V', 'F', 'L', 'I', 'S', 'T', 0};
constexpr std::uint32_t kMaxUserHeader = 16u << 20;

struct PartitionRoot {
  std::uint32_t root = kNone;
  std::uint32_t height = 0;
  std::uint64_t count = 0;
};

struct Meta {
  std::uint64_t gen = 0;
  std::uint32_t fileEnd = kFirstPageSlot;
  std::uint32_t logicalCount = 0;
  std::uint32_t mapDepth = 1;
  std::uint32_t mapRootSlot = 0;
  std::uint32_t mapRootGen = 0;
  std::uint32_t headerSize = 0;
  std::uint32_t headerFirst = 0;
  std::uint32_t partitions = 1;
  std::uint32_t heapTail = kNone;
  PartitionRoot part[kMaxPartitions];
};

inline std::uint32_t HeaderPages(std::uint32_t headerSize) { return (headerSize + kPayload - 1) / kPayload; }

// Whether byte `offset` of a meta slot may differ between two commits of one list: the checksum,
// the generation in the page header and the record's changing fields. The page kind, version
// and id, the magic, format version, slot size, header size, partition count, the reserved word,
// the entries of partitions the list does not have and the rest of the slot are the same in
// every meta record a list writes. A write of one record torn at a crash leaves every byte as the
// record before it had it or as the new one has it, so those bytes are still right; a slot whose
// checksum fails and whose unchanging bytes are wrong was damaged, not torn.
inline bool MetaByteVaries(std::uint32_t offset, std::uint32_t partitions) {
  if (offset < 4 || (offset >= 12 && offset < 16)) return true;  // checksum, gen32
  if (offset < kPageHeader) return false;
  const std::uint32_t p = offset - kPageHeader;
  return (p >= 16 && p < 44) ||                         // generation .. map root gen32
         (p >= 48 && p < 52) ||                         // first user header page
         (p >= 56 && p < 60) ||                         // heap tail
         (p >= 64 && p < 64 + 16 * std::uint64_t(partitions));  // the partitions' roots
}

inline void EncodeMeta(const Meta& m, std::uint8_t* slot) {
  std::memset(slot, 0, kSlotSize);
  Writer w(slot + kPageHeader, kPayload);
  w.Bytes(kMagic, 8);
  w.U32(kFormatVersion);
  w.U32(kSlotSize);
  w.U64(m.gen);
  w.U32(m.fileEnd);
  w.U32(m.logicalCount);
  w.U32(m.mapDepth);
  w.U32(m.mapRootSlot);
  w.U32(m.mapRootGen);
  w.U32(m.headerSize);
  w.U32(m.headerFirst);
  w.U32(m.partitions);
  w.U32(m.heapTail);
  w.U32(0);
  for (const auto& p : m.part) {
    w.U32(p.root);
    w.U32(p.height);
    w.U64(p.count);
  }
  SealPage(slot, kMeta, 0, std::uint32_t(m.gen));
}

// Decodes and checks a meta slot: checksum, magic, version, and every field against the others,
// so that what passes can be used without further checks of its own numbers.
inline bool DecodeMeta(const std::uint8_t* slot, Meta* out) {
  if (!PageCrcOk(slot) || slot[4] != kMeta || slot[5] != kFormatVersion) return false;
  Reader r(slot + kPageHeader, kPayload);
  const std::uint8_t* magic = r.Bytes(8);
  if (!magic || std::memcmp(magic, kMagic, 8) != 0) return false;
  if (r.U32() != kFormatVersion || r.U32() != kSlotSize) return false;
  Meta m;
  m.gen = r.U64();
  m.fileEnd = r.U32();
  m.logicalCount = r.U32();
  m.mapDepth = r.U32();
  m.mapRootSlot = r.U32();
  m.mapRootGen = r.U32();
  m.headerSize = r.U32();
  m.headerFirst = r.U32();
  m.partitions = r.U32();
  m.heapTail = r.U32();
  r.U32();
  for (auto& p : m.part) {
    p.root = r.U32();
    p.height = r.U32();
    p.count = r.U64();
  }
  if (!r.Ok() || Get32(slot + 12) != std::uint32_t(m.gen) || m.gen == 0) return false;
  if (m.fileEnd < kFirstPageSlot || m.mapDepth < 1 || m.mapDepth > 4) return false;
  // Every logical page has a slot of its own below the file end (the caller checks the file end
  // against the file's size), so the count is bounded by the file before anything is sized by it.
  if (m.logicalCount > m.fileEnd - kFirstPageSlot) return false;
  if (m.mapRootSlot < kFirstPageSlot || m.mapRootSlot >= m.fileEnd) return false;
  if (m.partitions < 1 || m.partitions > std::uint32_t(kMaxPartitions) || m.headerSize > kMaxUserHeader) return false;
  std::uint64_t headerEnd = std::uint64_t(m.headerFirst) + HeaderPages(m.headerSize);
  if (headerEnd > m.logicalCount) return false;
  if (m.heapTail != kNone && m.heapTail >= m.logicalCount) return false;
  for (std::uint32_t p = 0; p < kMaxPartitions; ++p) {
    const auto& pr = m.part[p];
    if (pr.root == kNone) {
      if (pr.height != 0 || pr.count != 0) return false;
    } else if (p >= m.partitions || pr.root >= m.logicalCount || pr.height > kMaxTreeHeight || pr.count == 0) {
      return false;
    }
  }
  *out = m;
  return true;
}

}  // namespace tablestore
