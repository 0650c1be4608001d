// The inner state of one open list, shared by the files of the implementation: the page map and
// the changed pages of the writer, the snapshots of readers, the mapping of the file, the caches,
// and the access the implementation has to the private parts of the public classes.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "TableStore/FileList.h"
#include "TableStore/Format.h"
#include "TableStore/RecordCache.h"
#include "Win/ErrorCodes.h"

namespace tablestore {

[[noreturn]] inline void Fail(DWORD code) { throw FileListError(code); }

// Virtual address reserved per mapping: slots are mapped in chunks of this many, on first use.
constexpr std::uint32_t kChunkShift = 14;  // 16384 slots = 64 MiB
constexpr std::uint32_t kChunkSlots = 1u << kChunkShift;

struct MapEntry {
  std::uint32_t slot = 0;
  std::uint32_t gen = 0;
};

// Pins are counted per generation here because the lock bytes of one open file description are
// not counted by the kernel: the last holder of a generation unlocks it, not the first.
class PinTable {
 public:
  explicit PinTable(std::shared_ptr<File> file) : m_file(std::move(file)) {}
  DWORD Acquire(std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(m_mu);
    int& n = m_counts[gen];
    if (n == 0) {
      DWORD e = m_file->PinGeneration(gen);
      if (e) {
        m_counts.erase(gen);
        return e;
      }
    }
    ++n;
    return 0;
  }
  void Release(std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_counts.find(gen);
    if (it == m_counts.end()) return;
    if (--it->second == 0) {
      m_file->UnpinGeneration(gen);
      m_counts.erase(it);
    }
  }
  const std::shared_ptr<File>& file() const { return m_file; }

 private:
  std::shared_ptr<File> m_file;
  std::mutex m_mu;
  std::map<std::uint64_t, int> m_counts;
};

struct Pin {
  Pin(std::shared_ptr<PinTable> t, std::uint64_t g) : table(std::move(t)), gen(g) {}
  ~Pin() { table->Release(gen); }
  std::shared_ptr<PinTable> table;
  std::uint64_t gen;
};

// A state of the list that positions refer to. The writer has one live snapshot per open (its
// pages change under it, and its iterators follow their records); a reader has one per commit
// it has looked at, each holding its pin.
struct Snapshot {
  std::uint64_t session = 0;
  bool live = false;
  Meta meta;
  std::shared_ptr<const std::vector<MapEntry>> map;
  std::shared_ptr<const std::vector<std::vector<MapEntry>>> levels;  // where the map pages are
  std::shared_ptr<Pin> pin;
};

// What one slot of a commit holds, as its map says: the page id and generation that its header
// must carry (gen 0: the commit does not use the slot, whatever is there).
struct SlotExpect {
  std::uint32_t id = 0;
  std::uint32_t gen = 0;
  bool map = false;  // a page of the map itself
};

struct HandleState {
  Env* env = nullptr;
  std::shared_ptr<File> file;
  std::shared_ptr<Pin> pin;
  std::vector<std::uint8_t> metaSlot;  // the meta record of the commit, served in its own slot
  std::uint32_t metaIndex = 0;
  std::uint64_t size = 0;
  // Every page of the commit is checked as the copy reads it (an open checks only what it reads,
  // so a page nobody searched may never have been): a damaged catalogue is not carried away as
  // a whole one.
  std::vector<SlotExpect> expect;
};

// Whether slot, read into p for a copy, holds what the handle's commit says it does: 0, or
// ERROR_FILE_CORRUPT for a page whose checksum fails or which is not the page the map names.
DWORD CheckCopiedSlot(const HandleState& h, std::uint32_t slot, const std::uint8_t* p);

struct DirtyPage {
  Kind kind;
  std::uint32_t pages;
  std::vector<std::uint8_t> payload;
};

// Pages changed since the last commit, by logical number. Looked up on every page access of
// the writer, so a plain array beside the page map rather than a hash table.
class DirtyTable {
 public:
  DirtyPage* Get(std::uint32_t logical) const { return logical < m_at.size() ? m_at[logical].get() : nullptr; }
  DirtyPage* Put(std::uint32_t logical, std::unique_ptr<DirtyPage> d) {
    if (logical >= m_at.size()) m_at.resize(std::size_t(logical) + 1);
    if (!m_at[logical]) m_keys.push_back(logical);
    m_at[logical] = std::move(d);
    return m_at[logical].get();
  }
  void Erase(std::uint32_t logical) {
    if (!Get(logical)) return;
    m_at[logical].reset();
    m_keys.erase(std::find(m_keys.begin(), m_keys.end(), logical));
  }
  void Clear() {
    for (std::uint32_t k : m_keys) m_at[k].reset();
    m_keys.clear();
  }
  bool Empty() const { return m_keys.empty(); }
  const std::vector<std::uint32_t>& Keys() const { return m_keys; }

 private:
  std::vector<std::unique_ptr<DirtyPage>> m_at;
  std::vector<std::uint32_t> m_keys;
};

// The payload of a heap page or group as it is to be read now.
struct HeapRef {
  const std::uint8_t* base = nullptr;
  std::uint32_t size = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> keep;  // for groups assembled from several slots
};

struct View {
  std::shared_ptr<const Snapshot> snap;
  const Meta* meta;
  const std::vector<MapEntry>* map;
  bool live;
};

struct PathStep {
  std::uint32_t node;
  std::uint32_t index;
  bool rightmost;
};

struct Pos {
  std::uint32_t leaf = kNone;
  std::uint32_t slot = 0;
};

enum class Bound { Lower, Upper };

inline std::uint64_t BlobBytes(const std::u16string& s) {
  bool narrow = std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
  return 4 + (narrow ? s.size() : 2 * s.size());
}

inline void DecodeUnits(const std::uint8_t* src, std::uint32_t n, bool narrow, char16_t* out) {
  if (narrow)
    for (std::uint32_t i = 0; i < n; ++i) out[i] = char16_t(src[i]);
  else
    for (std::uint32_t i = 0; i < n; ++i) out[i] = char16_t(Get16(src + 2 * i));
}

inline void EncodeUnits(const std::u16string& s, bool narrow, std::uint8_t* out) {
  if (narrow)
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = std::uint8_t(s[i]);
  else
    for (std::size_t i = 0; i < s.size(); ++i) Put16(out + 2 * i, std::uint16_t(s[i]));
}

struct PageImpl {
  struct ListState* st = nullptr;
  std::shared_ptr<const Snapshot> view;
  std::uint32_t logical = kNone;
  HeapRef cur;
  bool loading = false;  // the load facade: cur is the page being loaded
};

struct ListState {
  CFileListInternal* owner = nullptr;
  std::u16string root;
  std::uint32_t headerSize = 0;
  int partitions = 1;
  FileListRecordMaker maker = nullptr;
  Env* env = nullptr;
  std::uint32_t commitAppends = 4096;
  std::uint32_t commitMillis = 1000;
  std::uint32_t pageLimit = 8192;

  std::recursive_mutex mu;
  int queryDepth = 0;

  bool isOpen = false;
  bool readOnly = false;
  std::u16string path;
  std::shared_ptr<File> file;
  std::shared_ptr<PinTable> pins;
  std::vector<const std::uint8_t*> chunks;
  // Per slot: gen32 of the content whose checksum passed. A page is checked the first time it is
  // read (again only when its slot holds newer content), so an open reads no page it does not
  // need and a hot page is not checksummed at every read.
  std::vector<std::uint32_t> verified;
  std::uint64_t session = 0;
  DWORD failed = 0;  // a commit failed part-way: the list takes no more changes
  FileListDamage damage;  // why the file was last refused as not whole; kept past a failed open

  // The writer's live state.
  Meta meta;
  std::vector<MapEntry> lmap;
  std::vector<std::vector<MapEntry>> levels;  // map page locations per level; the top has one
  DirtyTable dirty;
  std::size_t dirtyPages = 0;
  std::set<std::uint32_t> freeSlots;
  std::deque<std::pair<std::uint64_t, std::vector<std::uint32_t>>> pending;
  std::uint32_t nextSlot = kFirstPageSlot;
  bool metaDirty = false;
  std::uint64_t appendsSinceCommit = 0;
  std::uint64_t firstUncommittedMs = 0;
  int appendDepth = 0;

  // The writer's live token, or a reader's current snapshot.
  std::shared_ptr<Snapshot> current;

  RecordCache records;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::shared_ptr<std::vector<std::uint8_t>>> groups;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> groupOrder;
  std::size_t groupPages = 0;
  CFileListPage* loadFacade = nullptr;

  ~ListState();

  // --- views and pages ---------------------------------------------------------------------

  View ViewOf(const std::shared_ptr<const Snapshot>& s) {
    if (!isOpen || !s || s->session != session) Fail(ERROR_INVALID_HANDLE);
    if (s->live) return View{s, &meta, &lmap, true};
    return View{s, &s->meta, s->map.get(), false};
  }
  View CurrentView() { return ViewOf(current); }

  const std::uint8_t* SlotPtr(std::uint32_t slot) {
    std::uint32_t c = slot >> kChunkShift;
    if (c >= chunks.size()) chunks.resize(c + 1, nullptr);
    if (!chunks[c]) {
      chunks[c] = file->Map(std::uint64_t(c) << (kChunkShift + 12), std::size_t(kChunkSlots) * kSlotSize);
      if (!chunks[c]) Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return chunks[c] + std::size_t(slot & (kChunkSlots - 1)) * kSlotSize;
  }

  const std::uint8_t* PagePtr(std::uint32_t slot, std::uint32_t fileEnd, Kind kind, std::uint32_t id,
                              std::uint32_t gen32) {
    if (slot < kFirstPageSlot || slot >= fileEnd) Fail(ERROR_INVALID_DATA);
    const std::uint8_t* p = SlotPtr(slot);
    if (slot >= verified.size()) verified.resize(std::max<std::size_t>(slot + 1, fileEnd), 0);
    if (verified[slot] != gen32 || gen32 == 0) {
      if (!PageCrcOk(p)) Damaged(FileListDamage::Checksum, slot);
      verified[slot] = gen32;
    }
    if (!PageHeaderIs(p, kind, id, gen32)) Damaged(FileListDamage::PageHeader, slot);
    return p;
  }

  [[noreturn]] void Damaged(FileListDamage::Kind kind, std::uint32_t slot) {
    damage = FileListDamage{kind, std::uint64_t(slot) * kSlotSize, 0};
    // A writer that meets a damaged page takes no more changes: an append stopped there may have
    // placed its record in one partition and not in the next, and a commit would keep that, on
    // top of a file that has to be made again anyway.
    if (!readOnly) failed = ERROR_FILE_CORRUPT;
    Fail(ERROR_FILE_CORRUPT);
  }

  const std::uint8_t* Payload(const View& v, std::uint32_t logical, Kind kind) {
    if (v.live) {
      if (DirtyPage* d = dirty.Get(logical)) {
        if (d->kind != kind) Fail(ERROR_INVALID_DATA);
        return d->payload.data();
      }
    }
    if (logical >= v.map->size()) Fail(ERROR_INVALID_DATA);
    const MapEntry& e = (*v.map)[logical];
    return PagePtr(e.slot, v.meta->fileEnd, kind, logical, e.gen) + kPageHeader;
  }

  std::uint64_t VersionOf(const View& v, std::uint32_t logical) {
    if (logical >= v.map->size()) Fail(ERROR_INVALID_DATA);
    const MapEntry& e = (*v.map)[logical];
    return (std::uint64_t(e.slot) << 32) | e.gen;
  }

  HeapRef HeapAt(const View& v, std::uint32_t logical) {
    if (v.live) {
      if (DirtyPage* d = dirty.Get(logical)) {
        if (d->kind != kHeap) Fail(ERROR_INVALID_DATA);
        return HeapRef{d->payload.data(), std::uint32_t(d->payload.size()), nullptr};
      }
    }
    const std::uint8_t* first = Payload(v, logical, kHeap);
    std::uint32_t k = Get32(first);
    if (k == 0 || std::uint64_t(logical) + k > v.meta->logicalCount ||
        std::uint64_t(k) * kPayload > kMaxEntryBytes + 2 * kPayload)
      Fail(ERROR_INVALID_DATA);
    if (k == 1) return HeapRef{first, kPayload, nullptr};
    auto key = std::make_pair(logical, VersionOf(v, logical));
    auto it = groups.find(key);
    if (it != groups.end()) return HeapRef{it->second->data(), std::uint32_t(it->second->size()), it->second};
    auto buf = std::make_shared<std::vector<std::uint8_t>>(std::size_t(k) * kPayload);
    for (std::uint32_t i = 0; i < k; ++i)
      std::memcpy(buf->data() + std::size_t(i) * kPayload, Payload(v, logical + i, i == 0 ? kHeap : kHeapMore),
                  kPayload);
    groups[key] = buf;
    groupOrder.push_back(key);
    groupPages += k;
    while (groupPages > pageLimit && groupOrder.size() > 1) {
      auto old = groupOrder.front();
      groupOrder.pop_front();
      auto g = groups.find(old);
      if (g != groups.end()) {
        groupPages -= g->second->size() / kPayload;
        groups.erase(g);
      }
    }
    return HeapRef{buf->data(), std::uint32_t(buf->size()), buf};
  }

  // --- the writer's changes ----------------------------------------------------------------

  std::uint32_t NewPage(Kind kind, std::uint32_t pages = 1) {
    if (std::uint64_t(meta.logicalCount) + pages >= kNone) Fail(ERROR_DISK_FULL);
    std::uint32_t logical = meta.logicalCount;
    meta.logicalCount += pages;
    lmap.resize(meta.logicalCount);
    auto d = std::make_unique<DirtyPage>();
    d->kind = kind;
    d->pages = pages;
    d->payload.assign(std::size_t(pages) * kPayload, 0);
    dirty.Put(logical, std::move(d));
    dirtyPages += pages;
    return logical;
  }

  std::uint8_t* Mutable(std::uint32_t logical, Kind kind) {
    if (DirtyPage* d = dirty.Get(logical)) {
      if (d->kind != kind) Fail(ERROR_INVALID_DATA);
      return d->payload.data();
    }
    View v = CurrentView();
    const std::uint8_t* src = Payload(v, logical, kind);
    auto d = std::make_unique<DirtyPage>();
    d->kind = kind;
    d->pages = 1;
    d->payload.assign(src, src + kPayload);
    dirtyPages += 1;
    return dirty.Put(logical, std::move(d))->payload.data();
  }

  std::uint8_t* MutableHeap(std::uint32_t logical, std::uint32_t* size) {
    DirtyPage* dp = dirty.Get(logical);
    if (!dp) {
      View v = CurrentView();
      HeapRef h = HeapAt(v, logical);
      auto d = std::make_unique<DirtyPage>();
      d->kind = kHeap;
      d->pages = h.size / kPayload;
      d->payload.assign(h.base, h.base + h.size);
      dirtyPages += d->pages;
      dp = dirty.Put(logical, std::move(d));
    } else if (dp->kind != kHeap) {
      Fail(ERROR_INVALID_DATA);
    }
    *size = std::uint32_t(dp->payload.size());
    return dp->payload.data();
  }

  // --- records -----------------------------------------------------------------------------

  CFileListPage* LoadFacade(const View& v, std::uint32_t logical, const HeapRef& h);
  CFileListFile* Materialize(const View& v, std::uint64_t rid);

  CFileListFile* Record(const View& v, std::uint64_t rid) {
    std::uint64_t version = v.live ? 0 : VersionOf(v, std::uint32_t(rid >> 32));
    if (CFileListFile* r = records.Find(rid, version)) return r;
    CFileListFile* r = Materialize(v, rid);
    records.Insert(rid, version, r);
    return r;
  }

  BYTE TypeAt(const View& v, std::uint64_t rid) {
    HeapRef h = HeapAt(v, std::uint32_t(rid >> 32));
    std::uint32_t off = std::uint32_t(rid);
    std::uint32_t used = Get32(h.base + 4);
    if (used > h.size || off < kHeapHeader || off >= used) Fail(ERROR_INVALID_DATA);
    return h.base[off];
  }

  struct HeapUndo {
    std::uint32_t logical = kNone;
    std::uint32_t used = 0;
    std::uint32_t paths = 0;
    bool fresh = false;
    std::uint32_t pages = 0;
    std::uint32_t oldTail = kNone;
  };
  DWORD HeapWrite(CFileListFile& rec, std::uint64_t* rid, HeapUndo* undo);
  void UndoHeap(const HeapUndo& undo, std::uint64_t rid);

  // --- trees -------------------------------------------------------------------------------

  const std::uint8_t* LeafAt(const View& v, std::uint32_t logical, int p) {
    const std::uint8_t* lp = Payload(v, logical, kLeaf);
    if (Get16(lp) > kLeafCapacity || Get16(lp + 2) != p) Fail(ERROR_INVALID_DATA);
    return lp;
  }
  const std::uint8_t* BranchAt(const View& v, std::uint32_t logical, int p, std::uint32_t level) {
    const std::uint8_t* bp = Payload(v, logical, kBranch);
    if (Get16(bp) > kBranchCapacity || Get16(bp + 2) != p || Get32(bp + 4) != level) Fail(ERROR_INVALID_DATA);
    return bp;
  }
  static std::uint64_t LeafRid(const std::uint8_t* lp, std::uint32_t i) { return Get64(lp + kTreeHeader + 8 * i); }
  static std::uint64_t BranchKey(const std::uint8_t* bp, std::uint32_t i) {
    return Get64(bp + kTreeHeader + 12 * i);
  }
  static std::uint32_t BranchChild(const std::uint8_t* bp, std::uint32_t i) {  // child i of count + 1
    return i == 0 ? Get32(bp + 8) : Get32(bp + kTreeHeader + 12 * (i - 1) + 8);
  }

  bool KeyBefore(CFileListFile& key, const View& v, std::uint64_t rid, int p, Bound b) {
    int c = key.Compare(*Record(v, rid), true, p);
    return b == Bound::Upper ? c < 0 : c <= 0;
  }

  Pos Descend(const View& v, int p, CFileListFile& key, Bound b, std::vector<PathStep>* path);

  // Placing a record that does not sort before the last one: the end, found with one compare.
  // The event log takes every record this way, so its appends cost no search at all.
  bool PlaceAtEnd(const View& v, int p, CFileListFile& key, std::vector<PathStep>* path, Pos* pos);

  // The leftmost or rightmost leaf of a partition.
  std::uint32_t EdgeLeaf(const View& v, int p, bool right);

  // Moves pos forward to an existing entry that is not a deleted record: from pos itself when
  // `include`, else from the entry after it. False at the end.
  bool Forward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include);

  // The same backwards, from the entry before pos (or from pos when `include`).
  bool Backward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include);

  // Where a record an iterator stood on is now: records only ever move right (inserts before
  // them in their leaf, or a split that moves them to a new leaf after it).
  Pos Relocate(const View& v, int p, Pos pos, std::uint64_t rid);

  Pos Insert(int p, std::vector<PathStep>& path, Pos pos, std::uint64_t rid);
  void InsertSeparator(int p, std::vector<PathStep>& path, std::uint64_t sep, std::uint32_t child);

  // --- open, commit, close -----------------------------------------------------------------

  // The newest whole commit of the file, as its two meta slots and its size tell it (Integrity.cpp).
  struct MetaScan {
    bool found = false;  // false: no commit was ever completed (the file may be empty)
    Meta newest;
    std::uint64_t size = 0;
  };
  DWORD ScanMetas(MetaScan* out);
  // What every slot of a commit holds, for a copy that checks each page it reads.
  static std::vector<SlotExpect> ExpectedSlots(const Meta& m, const std::vector<MapEntry>& map,
                                               const std::vector<std::vector<MapEntry>>& levels);
  DWORD LoadMap(const Meta& m, std::vector<MapEntry>* flat, std::vector<std::vector<MapEntry>>* lv);
  DWORD OpenWriter(const std::u16string& filePath, bool create);
  DWORD OpenReader(const std::u16string& filePath);
  DWORD Initialize();
  DWORD AcquireSnapshot(std::shared_ptr<Snapshot>* out);
  DWORD Refresh();
  DWORD Commit();
  DWORD MaybeCommit();
  DWORD Close();
  void Reset();
  std::uint32_t AllocSlot() {
    if (!freeSlots.empty()) {
      std::uint32_t s = *freeSlots.begin();
      freeSlots.erase(freeSlots.begin());
      return s;
    }
    if (nextSlot == kNone) Fail(ERROR_DISK_FULL);
    return nextSlot++;
  }
};

// --- access to the private parts of the public classes ------------------------------------------

struct PageAccess {
  static CFileListPage* NewPage(ListState* st, std::shared_ptr<const Snapshot> view, std::uint32_t logical) {
    auto* page = new CFileListPage();
    auto* impl = new PageImpl();
    impl->st = st;
    impl->view = std::move(view);
    impl->logical = logical;
    page->m_impl = impl;
    return page;
  }
  static PageImpl& Impl(const CFileListPage& page) { return *static_cast<PageImpl*>(page.m_impl); }
  static void DeleteImpl(CFileListPage& page) { delete static_cast<PageImpl*>(page.m_impl); }
  static void Place(CFileListFile& rec, std::uint32_t page, std::uint32_t offset) {
    rec.m_pageIndex = page;
    rec.m_dataOffset = offset;
  }
  static void SetLoadedPath(CFileListFile& rec, std::u16string path) { rec.m_path = std::move(path); }
  static ListState& State(const CFileListInternal& list) { return *list.m_state; }

  static CFileListIterator MakeIterator(CFileListInternal* list, std::shared_ptr<const Snapshot> view, int p, Pos pos,
                                        std::uint64_t rid) {
    CFileListIterator it;
    it.m_list = list;
    it.m_view = std::move(view);
    it.m_partition = p;
    it.m_leaf = pos.leaf;
    it.m_slot = pos.slot;
    it.m_record = rid;
    return it;
  }
  static CFileListInternal* List(const CFileListIterator& it) { return it.m_list; }
  static const std::shared_ptr<const Snapshot>& ViewOf(const CFileListIterator& it) { return it.m_view; }
  static Pos PosOf(const CFileListIterator& it) { return Pos{it.m_leaf, it.m_slot}; }
  static std::uint64_t Rid(const CFileListIterator& it) { return it.m_record; }
  static void Move(CFileListIterator& it, Pos pos, std::uint64_t rid) {
    it.m_leaf = pos.leaf;
    it.m_slot = pos.slot;
    it.m_record = rid;
    it.m_current.Reset();
  }
  static void SetEnd(CFileListIterator& it) {
    it.m_leaf = 0;
    it.m_slot = 0;
    it.m_record = CFileListIterator::kEnd;
    it.m_current.Reset();
  }
  static CFileListPointer& Current(const CFileListIterator& it) { return it.m_current; }
  static CFileListHandle MakeHandle(std::shared_ptr<HandleState> s) {
    CFileListHandle h;
    h.m_state = std::move(s);
    return h;
  }
  static const std::shared_ptr<HandleState>& HandleOf(const CFileListHandle& h) { return h.m_state; }
};

}  // namespace tablestore
