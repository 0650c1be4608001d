// Records in heap pages: writing a record's entry (type byte, path, fixed part) and the extra
// paths it allocates into the page's path table, and loading a stored record back through the
// record maker, every length checked against its page.
#include "TableStore/ListState.h"

namespace tablestore {

ListState::~ListState() {
  if (loadFacade) loadFacade->Release();
}

// The returned page is borrowed: the list's reference keeps it alive, and the next load may point
// the same object at another heap page.
CFileListPage* ListState::LoadFacade(const View& v, std::uint32_t logical, const HeapRef& h) {
  // One facade serves every load; a record that keeps a reference to it gets to keep it, and the
  // next load makes a new one.
  if (loadFacade && loadFacade->References() > 2) {
    // The probe above lifts the count from 1 to 2 when the list alone holds the page, so 3 or more
    // means a record kept it. Both releases are the list's: the probe's and its own.
    loadFacade->Release();
    loadFacade->Release();
    loadFacade = nullptr;
  } else if (loadFacade) {
    loadFacade->Release();
  }
  if (!loadFacade) {
    loadFacade = PageAccess::NewPage(this, v.snap, logical);
    loadFacade->References();
  }
  PageImpl& impl = PageAccess::Impl(*loadFacade);
  impl.view = v.snap;
  impl.logical = logical;
  impl.cur = h;
  impl.loading = true;
  return loadFacade;
}

// The high half of `rid` is the logical page and the low half the byte offset in it:
// 0x0000000500000040 is offset 64 of page 5. The record is returned without being put in the
// cache.
CFileListFile* ListState::Materialize(const View& v, std::uint64_t rid) {
  std::uint32_t logical = std::uint32_t(rid >> 32), off = std::uint32_t(rid);
  HeapRef h = HeapAt(v, logical);
  std::uint32_t used = Get32(h.base + 4);
  // `used` comes from the page itself, so it is checked against the page size before it bounds the
  // offset; only then may the type byte be read.
  if (used > h.size || off < kHeapHeader || off >= used) Fail(ERROR_INVALID_DATA);
  BYTE type = h.base[off];
  if (type == FILELIST_DELETED_TYPE) Fail(ERROR_DELETE_PENDING);
  CFileListFile* rec = nullptr;
  try {
    rec = maker(type);
  } catch (FileListError) {
    throw;
  } catch (const std::bad_alloc&) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!rec) Fail(ERROR_NOT_ENOUGH_MEMORY);
  CFileListPage* page = LoadFacade(v, logical, h);
  bool ok = false;
  try {
    ok = rec->LoadCompressed(*page, const_cast<BYTE*>(h.base + off));
  } catch (...) {
    PageAccess::Impl(*page).loading = false;
    delete rec;
    throw;
  }
  PageAccess::Impl(*page).loading = false;
  // The facade outlives this load, so it lets go of the heap bytes it was reading.
  PageAccess::Impl(*page).cur = HeapRef{};
  if (!ok) {
    delete rec;
    Fail(ERROR_INVALID_DATA);
  }
  PageAccess::Place(*rec, logical, off);
  return rec;
}

// Appends to the tail page when the entry and its extra paths fit there, otherwise to fresh pages.
// Entries and path blobs grow up from the page header, while the directory of 4-byte blob offsets
// grows down from the page end.
DWORD ListState::HeapWrite(CFileListFile& rec, std::uint64_t* rid, HeapUndo* undo) {
  BYTE type = rec.GetType(true);
  const std::u16string path = rec.GetPathString();
  bool narrow = std::all_of(path.begin(), path.end(), [](char16_t c) { return c <= 0xFF; });
  std::uint64_t pathBytes = narrow ? path.size() : 2 * path.size();
  std::uint64_t fixedSize = rec.GetFixedSize();
  std::uint64_t entry = kEntryHeader + pathBytes + fixedSize;
  if (entry > kMaxEntryBytes || path.size() > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;

  std::vector<std::u16string> staged;
  std::uint64_t stagedBytes = 0;
  // Runs the record's Allocate against a path table whose next index is `base` and which has
  // `room` bytes left (blobs plus their directory entries).
  auto stage = [&](std::uint32_t base, std::uint64_t room) {
    staged.clear();
    stagedBytes = 0;
    FileListPathStore store = [&](const char16_t* p) -> DWORD {
      if (!p) return FILELIST_NO_INDEX;
      std::u16string s(p);
      // The 4 is the blob's directory entry. With `base` 3, the first path stored gets index 3 and
      // the next 4.
      std::uint64_t need = BlobBytes(s) + 4;
      if (s.size() > 0x7FFFFFFFu || stagedBytes + need > room) return FILELIST_NO_INDEX;
      staged.push_back(std::move(s));
      stagedBytes += need;
      return base + std::uint32_t(staged.size() - 1);
    };
    return rec.Allocate(store);
  };

  View v = CurrentView();
  std::uint32_t logical = kNone;
  undo->oldTail = meta.heapTail;
  if (meta.heapTail != kNone) {
    HeapRef h = HeapAt(v, meta.heapTail);
    std::uint32_t used = Get32(h.base + 4), paths = Get32(h.base + 8);
    std::uint64_t dir = 4ull * paths;
    // `used` is checked first because `h.size - used` is unsigned and would wrap.
    if (Get32(h.base) == 1 && used <= h.size && dir <= h.size - used) {
      std::uint64_t room = h.size - used - dir;
      // If Allocate fails here it runs again below with base 0; stage clears the first attempt, so
      // the paths are numbered afresh.
      if (entry <= room && stage(paths, room - entry)) logical = meta.heapTail;
    }
  }
  if (logical == kNone) {
    if (!stage(0, kMaxEntryBytes - entry)) return ERROR_NOT_ENOUGH_MEMORY;
    std::uint64_t total = kHeapHeader + entry + stagedBytes;
    std::uint32_t pages = std::uint32_t((total + kPayload - 1) / kPayload);
    logical = NewPage(kHeap, pages);
    std::uint8_t* b = dirty.Get(logical)->payload.data();
    Put32(b, pages);
    Put32(b + 4, kHeapHeader);
    Put32(b + 8, 0);
    // A multi-page heap never becomes the tail, so the old tail keeps filling.
    if (pages == 1) meta.heapTail = logical;
    undo->fresh = true;
    undo->pages = pages;
  }

  std::uint32_t size = 0;
  std::uint8_t* b = MutableHeap(logical, &size);
  std::uint32_t used = Get32(b + 4), paths = Get32(b + 8);
  undo->logical = logical;
  undo->used = used;
  undo->paths = paths;

  Writer w(b + used, size - used - 4ull * paths);
  w.U8(type);
  w.U8(narrow ? kEntryNarrowPath : 0);
  w.U16(0);
  w.U32(std::uint32_t(path.size()));
  w.U32(std::uint32_t(fixedSize));
  std::uint8_t* units = w.Here();
  if (!w.Ok() || std::uint64_t(size - used) < entry) {
    UndoHeap(*undo, kNone);
    return ERROR_INTERNAL_ERROR;
  }
  EncodeUnits(path, narrow, units);
  std::uint8_t* fixed = units + pathBytes;
  // Save follows Allocate, so the path indexes are already handed out when the fixed part is
  // written.
  if (!rec.Save(fixed, std::uint32_t(fixedSize))) {
    UndoHeap(*undo, kNone);
    return ERROR_INVALID_DATA;
  }
  std::uint32_t at = used + std::uint32_t(entry);
  for (const auto& s : staged) {
    bool n8 = std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
    Put32(b + at, std::uint32_t(s.size()) | (n8 ? kBlobNarrow : 0));
    EncodeUnits(s, n8, b + at + 4);
    // Directory entry i sits at size - 4 * (i + 1): in an 8000-byte page, entry 0 is at 7996 and
    // entry 1 at 7992.
    Put32(b + size - 4 * (paths + 1), at);
    at += std::uint32_t(BlobBytes(s));
    ++paths;
  }
  // The counts go last; until then the header describes the page without this record.
  Put32(b + 4, at);
  Put32(b + 8, paths);
  *rid = (std::uint64_t(logical) << 32) | used;
  return 0;
}

void ListState::UndoHeap(const HeapUndo& undo, std::uint64_t rid) {
  if (rid != kNone) records.Erase(rid);
  DirtyPage* dp = dirty.Get(undo.logical);
  if (!dp) return;
  std::uint8_t* b = dp->payload.data();
  std::uint32_t size = std::uint32_t(dp->payload.size());
  std::uint32_t used = Get32(b + 4), paths = Get32(b + 8);
  if (used > undo.used && used <= size) std::memset(b + undo.used, 0, used - undo.used);
  for (std::uint32_t i = undo.paths; i < paths && 4ull * (i + 1) <= size; ++i) Put32(b + size - 4 * (i + 1), 0);
  Put32(b + 4, undo.used);
  Put32(b + 8, undo.paths);
  // Pages are given back only from the end of the list: 3 pages at logical 12 go when the count is
  // 15. Otherwise the page stays, with its old counts.
  if (undo.fresh && undo.logical + undo.pages == meta.logicalCount) {
    // Read before the Erase, which removes the page `dp` points to.
    dirtyPages -= dp->pages;
    dirty.Erase(undo.logical);
    meta.logicalCount -= undo.pages;
    lmap.resize(meta.logicalCount);
    meta.heapTail = undo.oldTail;
  }
}

}  // namespace tablestore
