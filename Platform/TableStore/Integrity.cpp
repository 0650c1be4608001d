// Whether a list file reads back whole: at its open, and page by page as it is read.
//
// A commit writes its pages, makes them durable, and only then writes the meta record that makes
// them the list, into the meta slot that the commit before it does not use (Store.cpp). Whatever
// a crash leaves is therefore one of: pages of the unfinished commit past the end or in free
// slots, which no record names; or that commit's meta record torn, which fails its checksum while
// the other slot still holds the commit before. Neither touches the newest record whose checksum
// holds nor any page it names. So a file whose newest whole record counts more bytes than the
// file has, names a page whose checksum fails or which is not the page named, or has a meta slot
// that no torn write of a record could leave, was cut or damaged after its commit: opening it at
// an older commit would quietly lose what came after, and opening it at the newest would read
// damage. It is refused with what was found (FileListDamage), and the caller decides what to do.
//
// Where each is paid for: the two meta slots, the file's length and the page map at every open
// and every move of a reader to a newer commit (a few pages, whatever the size of the list); any
// other page when it is first read (ListState::PagePtr), which then fails with the same error
// and damage; and every page of a commit when a copy of it is read for upload (CheckCopiedSlot),
// since a copy carries pages that nobody may have read here.
#include <string>

#include "TableStore/ListState.h"

namespace tablestore {

namespace {

enum class SlotState {
  Missing,    // the file ends before the slot does
  Blank,      // all zeros: never written (the first commit uses slot 1; copies leave the other blank)
  Valid,      // checksum and fields hold
  Unchecked,  // the checksum fails: torn or damaged, as its unchanging bytes tell
  Nonsense,   // the checksum holds but the fields do not: written so, never torn
};

struct SlotRead {
  SlotState state = SlotState::Missing;
  Meta meta;
  bool magic = false;  // the record's magic is there, whatever else is
  bool zero = true;    // every byte there is zero
  // The first byte that every meta record of the list has alike and this slot does not; the
  // second allows zeros as well, for a slot that held nothing before its torn write.
  std::uint32_t strictBad = kNone;
  std::uint32_t looseBad = kNone;
};

// The slot as it reads; its unchanging bytes are compared (against `shape`, a record of the
// list with every changing field empty) only when its checksum fails, so that the open of a
// whole file, which readers repeat before each search, pays nothing for it.
void ReadSlot(const std::uint8_t* slot, std::size_t have, const std::uint8_t* shape, std::uint32_t partitions,
              SlotRead* r) {
  r->magic = have >= kPageHeader + 8 && std::memcmp(slot + kPageHeader, kMagic, 8) == 0;
  r->zero = std::all_of(slot, slot + have, [](std::uint8_t c) { return c == 0; });
  if (have < kSlotSize) return;
  if (r->zero) {
    r->state = SlotState::Blank;
    return;
  }
  if (PageCrcOk(slot)) {
    r->state = DecodeMeta(slot, &r->meta) ? SlotState::Valid : SlotState::Nonsense;
    return;
  }
  r->state = SlotState::Unchecked;
  for (std::uint32_t i = 0; i < kSlotSize; ++i) {
    if (MetaByteVaries(i, partitions) || slot[i] == shape[i]) continue;
    if (r->strictBad == kNone) r->strictBad = i;
    if (slot[i] != 0) {
      r->looseBad = i;
      break;
    }
  }
}

bool IsPageKind(std::uint8_t kind) {
  return kind == kHeap || kind == kHeapMore || kind == kLeaf || kind == kBranch || kind == kUserHeader;
}

}  // namespace

DWORD ListState::ScanMetas(MetaScan* out) {
  *out = MetaScan{};
  damage = FileListDamage{};
  auto refuse = [&](FileListDamage::Kind kind, std::uint64_t offset, std::uint64_t expected) -> DWORD {
    damage = FileListDamage{kind, offset, expected};
    return ERROR_FILE_CORRUPT;
  };
  std::vector<std::uint8_t> buf(std::size_t(kFirstPageSlot + 2) * kSlotSize, 0);
  std::uint8_t* shape = buf.data() + std::size_t(kFirstPageSlot + 1) * kSlotSize;
  Meta empty;
  empty.headerSize = headerSize;
  empty.partitions = std::uint32_t(partitions);
  EncodeMeta(empty, shape);
  SlotRead slots[kFirstPageSlot];
  for (std::uint32_t s = 0; s < kFirstPageSlot; ++s) {
    std::uint8_t* p = buf.data() + std::size_t(s) * kSlotSize;
    std::size_t have = 0;
    if (DWORD e = file->ReadAt(std::uint64_t(s) * kSlotSize, p, kSlotSize, &have)) return e;
    ReadSlot(p, have, shape, std::uint32_t(partitions), &slots[s]);
  }
  // Taken after the records: a writer grows the file before it writes the record that counts
  // the growth, so a reader beside it never sees a record newer than the size.
  ULONGLONG size = 0;
  if (DWORD e = file->GetSize(&size)) return e;
  out->size = size;

  const SlotRead* newest = nullptr;
  for (const SlotRead& r : slots) {
    if (r.state != SlotState::Valid) continue;
    if (r.meta.headerSize != headerSize || r.meta.partitions != std::uint32_t(partitions)) return ERROR_INVALID_DATA;
    if (!newest || r.meta.gen > newest->meta.gen) newest = &r;
  }
  // The first two commits write into slots that held nothing, so there a torn record may show
  // zeros where its write did not reach.
  const bool mayBeBlank = !newest || newest->meta.gen <= 1;
  auto badAt = [&](const SlotRead& r) { return mayBeBlank ? r.looseBad : r.strictBad; };

  if (!newest) {
    if (size == 0) return 0;
    // The first commit cut off: slot 0 never written, slot 1 nothing or a torn first record.
    const SlotRead& s0 = slots[0];
    const SlotRead& s1 = slots[1];
    if (s0.state == SlotState::Blank &&
        (s1.state == SlotState::Blank || (s1.state == SlotState::Unchecked && s1.looseBad == kNone)))
      return 0;
    // Not a list at all unless something of one is there: a record's magic, a sealed page
    // where the first page goes, or nothing but zeros.
    bool ours = s0.magic || s1.magic || (s0.zero && s1.zero);
    if (!ours) {
      std::uint8_t* page = buf.data() + std::size_t(kFirstPageSlot) * kSlotSize;
      std::size_t have = 0;
      if (DWORD e = file->ReadAt(std::uint64_t(kFirstPageSlot) * kSlotSize, page, kSlotSize, &have)) return e;
      ours = have == kSlotSize && PageCrcOk(page) && page[5] == kFormatVersion && IsPageKind(page[4]);
    }
    if (!ours) return ERROR_INVALID_DATA;
    if (size < std::uint64_t(kFirstPageSlot) * kSlotSize) return refuse(FileListDamage::CutShort, size, 0);
    for (std::uint32_t s = 0; s < kFirstPageSlot; ++s)
      if (slots[s].state != SlotState::Blank && badAt(slots[s]) != kNone)
        return refuse(FileListDamage::CommitRecord, std::uint64_t(s) * kSlotSize + badAt(slots[s]), 0);
    const std::uint32_t s = s0.state == SlotState::Blank ? 1 : 0;
    return refuse(FileListDamage::CommitRecord, std::uint64_t(s) * kSlotSize, 0);
  }

  if (std::uint64_t(newest->meta.fileEnd) * kSlotSize > size)
    return refuse(FileListDamage::CutShort, size, std::uint64_t(newest->meta.fileEnd) * kSlotSize);
  for (std::uint32_t s = 0; s < kFirstPageSlot; ++s) {
    const SlotRead& r = slots[s];
    if (r.state == SlotState::Nonsense)
      return refuse(FileListDamage::CommitRecord, std::uint64_t(s) * kSlotSize + kPageHeader, 0);
    if (r.state == SlotState::Unchecked && badAt(r) != kNone)
      return refuse(FileListDamage::CommitRecord, std::uint64_t(s) * kSlotSize + badAt(r), 0);
  }
  out->found = true;
  out->newest = newest->meta;
  return 0;
}

std::vector<SlotExpect> ListState::ExpectedSlots(const Meta& m, const std::vector<MapEntry>& map,
                                                 const std::vector<std::vector<MapEntry>>& levels) {
  std::vector<SlotExpect> out(m.fileEnd);
  auto place = [&](const MapEntry& e, std::uint32_t id, bool isMap) {
    if (e.slot >= kFirstPageSlot && e.slot < m.fileEnd) out[e.slot] = SlotExpect{id, e.gen, isMap};
  };
  for (std::uint32_t l = 0; l < m.logicalCount && l < map.size(); ++l) place(map[l], l, false);
  for (std::uint32_t level = 0; level < levels.size(); ++level)
    for (std::uint32_t j = 0; j < levels[level].size(); ++j) place(levels[level][j], MapPageId(level, j), true);
  return out;
}

DWORD CheckCopiedSlot(const HandleState& h, std::uint32_t slot, const std::uint8_t* p) {
  if (slot >= h.expect.size() || h.expect[slot].gen == 0) return 0;
  const SlotExpect& x = h.expect[slot];
  if (!PageCrcOk(p)) return ERROR_FILE_CORRUPT;
  const bool kindOk = x.map ? p[4] == kMap : IsPageKind(p[4]);
  if (!kindOk || p[5] != kFormatVersion || Get32(p + 8) != x.id || Get32(p + 12) != x.gen) return ERROR_FILE_CORRUPT;
  return 0;
}

}  // namespace tablestore

std::string FileListDamage::Describe() const {
  const std::string at = std::to_string(offset);
  switch (kind) {
    case None:
      return {};
    case NoCommit:
      return offset == 0 ? "is empty (it holds no commit)"
                         : "holds no commit (its " + at + " bytes end before its first commit was complete)";
    case CutShort:
      if (expected == 0) return "is cut short: it has " + at + " bytes, fewer than the commit records it begins with";
      return "is cut short: it has " + at + " bytes of the " + std::to_string(expected) + " its last commit wrote";
    case Checksum:
      return "is damaged at byte " + at + " (checksum of the page there)";
    case PageHeader:
      return "is damaged at byte " + at + " (the page there is not the one the list's map names)";
    case CommitRecord:
      return "is damaged at byte " + at + " (commit record)";
  }
  return "is damaged at byte " + at;
}
