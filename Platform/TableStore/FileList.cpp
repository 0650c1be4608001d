// The paged file list.
//
// How it is built, and why:
//
// * One file per list, an array of 4096-byte slots (Format.h). Records live once, in heap pages,
//   as type byte + path + fixed part, with the extra paths a record allocates in the same page's
//   path table. Each partition is a B+tree of record ids (heap page << 32 | entry offset), so a
//   record in two partitions is one record: a type byte rewritten in place shows in both.
// * The order of a partition is whatever the records' Compare made of it when they were placed.
//   Compare is not a strict weak order (path collation has ties and odd cases), so the order
//   cannot be re-derived by sorting and no SQL index could carry it: it is kept as the tree
//   itself, and a record is placed by a binary search with its own Compare (after every record
//   it does not sort before). Searches and inserts are O(log n) compares.
// * Pages have logical numbers; a page map (a small radix tree of map pages) says which slot holds
//   each logical page. A commit never overwrites a slot that the last commit uses: changed pages
//   go to free slots, then the map pages that changed, then (after a sync) the meta record into
//   the meta slot the last commit did not use, then a sync. A crash at any byte leaves the last
//   commit whole; a torn or cut tail fails the newer meta's checks (checksum, file length) and
//   the older one is used. Slots freed by a commit are reused from the commit after next, and
//   only when no reader pins a generation that still uses them, so space stays bounded by the
//   live pages plus roughly two commits' worth of changes.
// * Commits are grouped: appends become durable at Commit, at Close, and automatically after
//   4096 appends or one second (SetCommitPolicy). A crash loses at most the uncommitted appends.
// * Opening reads the meta and the page map (a few hundred pages for a million records) and
//   nothing else: records are loaded on demand. Reads go through a read-only shared mapping of
//   the file, so clean pages sit in the system's page cache rather than in ours; each slot's
//   checksum is checked once per content written to it.
// * One writer per file (an open-file-description lock; a second open for writing gets 32).
//   Readers (Attach) take no writer lock: they read the newest meta, pin its generation with a
//   shared lock byte the writer consults before reusing slots, and check that the meta is still
//   the newest, so what they read stays that commit for as long as they hold it.
// * Everything read from the file is outside input: every page's checksum, kind, logical number
//   and generation, every length against its container. A bad record is an error for that
//   record (ERROR_INVALID_DATA), a bad meta or map an error for the open, never an overrun.
#include "TableStore/FileList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TableStore/Format.h"
#include "Win/ErrorCodes.h"
#include "Win/Utf.h"

namespace tablestore {

namespace {

[[noreturn]] void Fail(DWORD code) { throw FileListError(code); }

// Virtual address reserved per mapping: slots are mapped in chunks of this many, on first use.
constexpr std::uint32_t kChunkShift = 14;  // 16384 slots = 64 MiB
constexpr std::uint32_t kChunkSlots = 1u << kChunkShift;

}  // namespace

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
  std::shared_ptr<Pin> pin;
};

struct HandleState {
  Env* env = nullptr;
  std::shared_ptr<File> file;
  std::shared_ptr<Pin> pin;
  std::vector<std::uint8_t> metaSlot;  // the meta record of the commit, served in its own slot
  std::uint32_t metaIndex = 0;
  std::uint64_t size = 0;
};

namespace {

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

// Loaded records by id. The cache holds one reference to each; a record someone else still
// holds is never dropped, so there is at most one loaded object per stored record and a type
// byte changed through it is what every later reader of the list sees. Every comparison of a
// search goes through Find, so the index is an open-addressing table probed in place rather
// than a node-based map.
class RecordCache {
 public:
  RecordCache() { Rehash(1024); }
  ~RecordCache() { Clear(); }
  void SetLimit(std::size_t limit) { m_limit = std::max<std::size_t>(limit, 16); }

  CFileListFile* Find(std::uint64_t rid, std::uint64_t version) {
    std::size_t b = Home(rid);
    for (;;) {
      Bucket& k = m_table[b];
      if (k.rid == kEmpty) return nullptr;
      if (k.rid == rid) {
        if (k.version != version) {
          Unload(b);
          return nullptr;
        }
        k.ref = 1;
        return k.rec;
      }
      b = (b + 1) & m_mask;
    }
  }

  void Insert(std::uint64_t rid, std::uint64_t version, CFileListFile* rec) {
    rec->References();
    std::uint32_t at;
    if (!m_empty.empty()) {
      at = m_empty.back();
      m_empty.pop_back();
    } else if (m_slots.size() < m_limit || !Evict(&at)) {
      at = std::uint32_t(m_slots.size());
      m_slots.push_back(kEmpty);
    }
    m_slots[at] = rid;
    if (2 * (m_count + 1) > m_table.size()) Rehash(m_table.size() * 2);
    std::size_t b = Home(rid);
    while (m_table[b].rid != kEmpty) b = (b + 1) & m_mask;
    m_table[b] = Bucket{rid, version, rec, at, 0};
    ++m_count;
  }

  void Erase(std::uint64_t rid) {
    std::size_t b = Home(rid);
    for (; m_table[b].rid != kEmpty; b = (b + 1) & m_mask)
      if (m_table[b].rid == rid) return Unload(b);
  }

  void Clear() {
    for (auto& k : m_table)
      if (k.rid != kEmpty) k.rec->Release();
    m_slots.clear();
    m_empty.clear();
    m_table.clear();
    Rehash(1024);
    m_hand = 0;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  // The record pointer sits in the bucket itself: a hit costs one probe and the record.
  struct Bucket {
    std::uint64_t rid;
    std::uint64_t version;
    CFileListFile* rec;
    std::uint32_t slot;
    std::uint32_t ref;
  };

  std::size_t Home(std::uint64_t rid) const { return std::size_t((rid * 0x9E3779B97F4A7C15ull) >> m_shift); }

  void Rehash(std::size_t size) {
    std::vector<Bucket> old = std::move(m_table);
    m_table.assign(size, Bucket{kEmpty, 0, nullptr, 0, 0});
    m_mask = size - 1;
    m_shift = 64 - std::uint32_t(__builtin_ctzll(size));
    m_count = 0;
    for (const Bucket& k : old) {
      if (k.rid == kEmpty) continue;
      std::size_t b = Home(k.rid);
      while (m_table[b].rid != kEmpty) b = (b + 1) & m_mask;
      m_table[b] = k;
      ++m_count;
    }
  }

  // Drops the record of bucket b and closes the hole without tombstones: later members of the
  // probe run move back into it.
  void Unload(std::size_t hole) {
    Bucket& k = m_table[hole];
    k.rec->Release();
    m_slots[k.slot] = kEmpty;
    m_empty.push_back(k.slot);
    k.rid = kEmpty;
    --m_count;
    std::size_t b = (hole + 1) & m_mask;
    while (m_table[b].rid != kEmpty) {
      std::size_t home = Home(m_table[b].rid);
      if (((b - home) & m_mask) >= ((b - hole) & m_mask)) {
        m_table[hole] = m_table[b];
        m_table[b].rid = kEmpty;
        hole = b;
      }
      b = (b + 1) & m_mask;
    }
  }

  // Second-chance sweep for a record nobody else holds.
  bool Evict(std::uint32_t* at) {
    std::size_t n = m_slots.size();
    for (std::size_t tries = 0; tries < 2 * n; ++tries) {
      std::uint32_t i = std::uint32_t(m_hand++ % n);
      std::uint64_t rid = m_slots[i];
      if (rid == kEmpty) continue;
      std::size_t b = Home(rid);
      while (m_table[b].rid != rid) b = (b + 1) & m_mask;
      Bucket& k = m_table[b];
      if (k.ref) {
        k.ref = 0;
        continue;
      }
      if (k.rec->GetReferenceCount() > 1) continue;
      Unload(b);
      m_empty.pop_back();  // the slot Unload freed is the one handed out
      *at = i;
      return true;
    }
    return false;
  }

  std::size_t m_limit = 131072;
  std::vector<std::uint64_t> m_slots;  // rid per slot, for the sweep
  std::vector<std::uint32_t> m_empty;
  std::vector<Bucket> m_table;
  std::size_t m_mask = 0;
  std::uint32_t m_shift = 64;
  std::size_t m_count = 0;
  std::size_t m_hand = 0;
};

std::uint64_t BlobBytes(const std::u16string& s) {
  bool narrow = std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
  return 4 + (narrow ? s.size() : 2 * s.size());
}

void DecodeUnits(const std::uint8_t* src, std::uint32_t n, bool narrow, char16_t* out) {
  if (narrow)
    for (std::uint32_t i = 0; i < n; ++i) out[i] = char16_t(src[i]);
  else
    for (std::uint32_t i = 0; i < n; ++i) out[i] = char16_t(Get16(src + 2 * i));
}

void EncodeUnits(const std::u16string& s, bool narrow, std::uint8_t* out) {
  if (narrow)
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = std::uint8_t(s[i]);
  else
    for (std::size_t i = 0; i < s.size(); ++i) Put16(out + 2 * i, std::uint16_t(s[i]));
}

}  // namespace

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
  std::vector<std::uint32_t> verified;  // per slot: gen32 of the content whose checksum passed
  std::uint64_t session = 0;
  DWORD failed = 0;  // a commit failed part-way: the list takes no more changes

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
      if (!PageCrcOk(p)) Fail(ERROR_INVALID_DATA);
      verified[slot] = gen32;
    }
    if (!PageHeaderIs(p, kind, id, gen32)) Fail(ERROR_INVALID_DATA);
    return p;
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

  Pos Descend(const View& v, int p, CFileListFile& key, Bound b, std::vector<PathStep>* path) {
    const PartitionRoot& pr = v.meta->part[p];
    std::uint32_t node = pr.root;
    bool rightmost = true;
    for (std::uint32_t level = pr.height; level > 0; --level) {
      const std::uint8_t* bp = BranchAt(v, node, p, level);
      std::uint32_t lo = 0, hi = Get16(bp), n = hi;
      while (lo < hi) {
        std::uint32_t mid = (lo + hi) / 2;
        if (KeyBefore(key, v, BranchKey(bp, mid), p, b))
          hi = mid;
        else
          lo = mid + 1;
      }
      rightmost = rightmost && lo == n;
      if (path) path->push_back(PathStep{node, lo, rightmost});
      node = BranchChild(bp, lo);
    }
    const std::uint8_t* lp = LeafAt(v, node, p);
    std::uint32_t lo = 0, hi = Get16(lp);
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (KeyBefore(key, v, LeafRid(lp, mid), p, b))
        hi = mid;
      else
        lo = mid + 1;
    }
    return Pos{node, lo};
  }

  // Placing a record that does not sort before the last one: the end, found with one compare.
  // The event log takes every record this way, so its appends cost no search at all.
  bool PlaceAtEnd(const View& v, int p, CFileListFile& key, std::vector<PathStep>* path, Pos* pos) {
    const PartitionRoot& pr = v.meta->part[p];
    std::uint32_t node = pr.root;
    std::vector<PathStep> steps;
    for (std::uint32_t level = pr.height; level > 0; --level) {
      const std::uint8_t* bp = BranchAt(v, node, p, level);
      std::uint32_t n = Get16(bp);
      steps.push_back(PathStep{node, n, true});
      node = BranchChild(bp, n);
    }
    const std::uint8_t* lp = LeafAt(v, node, p);
    std::uint32_t n = Get16(lp);
    if (n == 0) return false;
    std::uint64_t last = LeafRid(lp, n - 1);
    if (TypeAt(v, last) == FILELIST_DELETED_TYPE || key.Compare(*Record(v, last), true, p) < 0) return false;
    *path = std::move(steps);
    *pos = Pos{node, n};
    return true;
  }

  // The leftmost or rightmost leaf of a partition.
  std::uint32_t EdgeLeaf(const View& v, int p, bool right) {
    const PartitionRoot& pr = v.meta->part[p];
    std::uint32_t node = pr.root;
    for (std::uint32_t level = pr.height; level > 0; --level) {
      const std::uint8_t* bp = BranchAt(v, node, p, level);
      node = BranchChild(bp, right ? Get16(bp) : 0);
    }
    return node;
  }

  // Moves pos forward to an existing entry that is not a deleted record: from pos itself when
  // `include`, else from the entry after it. False at the end.
  bool Forward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include) {
    std::uint32_t leaf = pos->leaf, slot = include ? pos->slot : pos->slot + 1;
    for (std::uint64_t guard = 0; guard <= v.meta->logicalCount; ) {
      const std::uint8_t* lp = LeafAt(v, leaf, p);
      std::uint32_t n = Get16(lp);
      for (; slot < n; ++slot) {
        std::uint64_t r = LeafRid(lp, slot);
        if (TypeAt(v, r) != FILELIST_DELETED_TYPE) {
          *pos = Pos{leaf, slot};
          *rid = r;
          return true;
        }
      }
      leaf = Get32(lp + 8);
      slot = 0;
      if (leaf == kNone) return false;
      ++guard;
    }
    Fail(ERROR_INVALID_DATA);
  }

  // The same backwards, from the entry before pos (or from pos when `include`).
  bool Backward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include) {
    std::uint32_t leaf = pos->leaf;
    std::int64_t slot = std::int64_t(pos->slot) - (include ? 0 : 1);
    for (std::uint64_t guard = 0; guard <= v.meta->logicalCount;) {
      const std::uint8_t* lp = LeafAt(v, leaf, p);
      std::int64_t n = Get16(lp);
      if (slot >= n) slot = n - 1;
      for (; slot >= 0; --slot) {
        std::uint64_t r = LeafRid(lp, std::uint32_t(slot));
        if (TypeAt(v, r) != FILELIST_DELETED_TYPE) {
          *pos = Pos{leaf, std::uint32_t(slot)};
          *rid = r;
          return true;
        }
      }
      leaf = Get32(lp + 4);
      if (leaf == kNone) return false;
      slot = std::int64_t(kLeafCapacity);
      ++guard;
    }
    Fail(ERROR_INVALID_DATA);
  }

  // Where a record an iterator stood on is now: records only ever move right (inserts before
  // them in their leaf, or a split that moves them to a new leaf after it).
  Pos Relocate(const View& v, int p, Pos pos, std::uint64_t rid) {
    if (!v.live) return pos;
    std::uint32_t leaf = pos.leaf, slot = pos.slot;
    for (std::uint64_t guard = 0; guard <= v.meta->logicalCount && leaf != kNone; ++guard) {
      const std::uint8_t* lp = LeafAt(v, leaf, p);
      std::uint32_t n = Get16(lp);
      for (; slot < n; ++slot)
        if (LeafRid(lp, slot) == rid) return Pos{leaf, slot};
      leaf = Get32(lp + 8);
      slot = 0;
    }
    Fail(ERROR_INVALID_DATA);
  }

  Pos Insert(int p, std::vector<PathStep>& path, Pos pos, std::uint64_t rid);
  void InsertSeparator(int p, std::vector<PathStep>& path, std::uint64_t sep, std::uint32_t child);

  // --- open, commit, close -----------------------------------------------------------------

  std::vector<Meta> ReadMetas(std::uint64_t fileSize, bool* slot0Blank);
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

ListState::~ListState() {
  if (loadFacade) loadFacade->Release();
}

CFileListPage* ListState::LoadFacade(const View& v, std::uint32_t logical, const HeapRef& h) {
  // One facade serves every load; a record that keeps a reference to it gets to keep it, and the
  // next load makes a new one.
  if (loadFacade && loadFacade->References() > 2) {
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

CFileListFile* ListState::Materialize(const View& v, std::uint64_t rid) {
  std::uint32_t logical = std::uint32_t(rid >> 32), off = std::uint32_t(rid);
  HeapRef h = HeapAt(v, logical);
  std::uint32_t used = Get32(h.base + 4);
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
  PageAccess::Impl(*page).cur = HeapRef{};
  if (!ok) {
    delete rec;
    Fail(ERROR_INVALID_DATA);
  }
  PageAccess::Place(*rec, logical, off);
  return rec;
}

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
    if (Get32(h.base) == 1 && used <= h.size && dir <= h.size - used) {
      std::uint64_t room = h.size - used - dir;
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
  if (!rec.Save(fixed, std::uint32_t(fixedSize))) {
    UndoHeap(*undo, kNone);
    return ERROR_INVALID_DATA;
  }
  std::uint32_t at = used + std::uint32_t(entry);
  for (const auto& s : staged) {
    bool n8 = std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
    Put32(b + at, std::uint32_t(s.size()) | (n8 ? kBlobNarrow : 0));
    EncodeUnits(s, n8, b + at + 4);
    Put32(b + size - 4 * (paths + 1), at);
    at += std::uint32_t(BlobBytes(s));
    ++paths;
  }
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
  if (undo.fresh && undo.logical + undo.pages == meta.logicalCount) {
    dirtyPages -= dp->pages;
    dirty.Erase(undo.logical);
    meta.logicalCount -= undo.pages;
    lmap.resize(meta.logicalCount);
    meta.heapTail = undo.oldTail;
  }
}

Pos ListState::Insert(int p, std::vector<PathStep>& path, Pos pos, std::uint64_t rid) {
  PartitionRoot& pr = meta.part[p];
  if (pr.root == kNone) {
    std::uint32_t leaf = NewPage(kLeaf);
    std::uint8_t* lp = dirty.Get(leaf)->payload.data();
    Put16(lp, 1);
    Put16(lp + 2, std::uint16_t(p));
    Put32(lp + 4, kNone);
    Put32(lp + 8, kNone);
    Put64(lp + kTreeHeader, rid);
    pr.root = leaf;
    pr.height = 0;
    return Pos{leaf, 0};
  }
  std::uint8_t* lp = Mutable(pos.leaf, kLeaf);
  std::uint32_t n = Get16(lp);
  if (pos.slot > n) Fail(ERROR_INVALID_DATA);
  if (n < kLeafCapacity) {
    std::memmove(lp + kTreeHeader + 8 * (pos.slot + 1), lp + kTreeHeader + 8 * pos.slot, 8 * (n - pos.slot));
    Put64(lp + kTreeHeader + 8 * pos.slot, rid);
    Put16(lp, std::uint16_t(n + 1));
    return pos;
  }
  std::vector<std::uint64_t> all(n + 1);
  for (std::uint32_t i = 0, j = 0; i <= n; ++i) all[i] = (i == pos.slot) ? rid : LeafRid(lp, j++);
  std::uint32_t next = Get32(lp + 8);
  // Appending at the very end of the partition (the event log's usual case) leaves the full leaf
  // full and starts a new one, so an ordered load packs leaves instead of leaving them half empty.
  std::uint32_t leftCount = (next == kNone && pos.slot == n) ? n : (n + 1) / 2;
  std::uint32_t right = NewPage(kLeaf);
  std::uint8_t* rp = dirty.Get(right)->payload.data();
  for (std::uint32_t i = 0; i < leftCount; ++i) Put64(lp + kTreeHeader + 8 * i, all[i]);
  std::memset(lp + kTreeHeader + 8 * leftCount, 0, 8 * (n - leftCount));
  Put16(lp, std::uint16_t(leftCount));
  Put16(rp, std::uint16_t(n + 1 - leftCount));
  Put16(rp + 2, std::uint16_t(p));
  Put32(rp + 4, pos.leaf);
  Put32(rp + 8, next);
  for (std::uint32_t i = leftCount; i <= n; ++i) Put64(rp + kTreeHeader + 8 * (i - leftCount), all[i]);
  if (next != kNone) Put32(Mutable(next, kLeaf) + 4, right);
  Put32(lp + 8, right);
  InsertSeparator(p, path, all[leftCount], right);
  return pos.slot < leftCount ? pos : Pos{right, pos.slot - leftCount};
}

void ListState::InsertSeparator(int p, std::vector<PathStep>& path, std::uint64_t sep, std::uint32_t child) {
  PartitionRoot& pr = meta.part[p];
  for (;;) {
    if (path.empty()) {
      std::uint32_t root = NewPage(kBranch);
      std::uint8_t* bp = dirty.Get(root)->payload.data();
      Put16(bp, 1);
      Put16(bp + 2, std::uint16_t(p));
      Put32(bp + 4, pr.height + 1);
      Put32(bp + 8, pr.root);
      Put64(bp + kTreeHeader, sep);
      Put32(bp + kTreeHeader + 8, child);
      pr.root = root;
      pr.height += 1;
      return;
    }
    PathStep st = path.back();
    path.pop_back();
    std::uint8_t* bp = Mutable(st.node, kBranch);
    std::uint32_t n = Get16(bp), j = st.index;
    if (j > n) Fail(ERROR_INVALID_DATA);
    if (n < kBranchCapacity) {
      std::uint8_t* at = bp + kTreeHeader + 12 * j;
      std::memmove(at + 12, at, 12 * (n - j));
      Put64(at, sep);
      Put32(at + 8, child);
      Put16(bp, std::uint16_t(n + 1));
      return;
    }
    std::vector<std::uint64_t> keys(n + 1);
    std::vector<std::uint32_t> kids(n + 2);
    kids[0] = Get32(bp + 8);
    for (std::uint32_t i = 0, k = 0; i <= n; ++i) {
      if (i == j) {
        keys[i] = sep;
        kids[i + 1] = child;
      } else {
        keys[i] = BranchKey(bp, k);
        kids[i + 1] = BranchChild(bp, k + 1);
        ++k;
      }
    }
    std::uint32_t left = (st.rightmost && j == n) ? n : (n + 1) / 2;
    std::uint32_t level = Get32(bp + 4);
    std::uint32_t right = NewPage(kBranch);
    std::uint8_t* rp = dirty.Get(right)->payload.data();
    Put32(bp + 8, kids[0]);
    for (std::uint32_t i = 0; i < left; ++i) {
      Put64(bp + kTreeHeader + 12 * i, keys[i]);
      Put32(bp + kTreeHeader + 12 * i + 8, kids[i + 1]);
    }
    std::memset(bp + kTreeHeader + 12 * left, 0, 12 * (n - left));
    Put16(bp, std::uint16_t(left));
    std::uint32_t rcount = n - left;  // keys after the one that moves up
    Put16(rp, std::uint16_t(rcount));
    Put16(rp + 2, std::uint16_t(p));
    Put32(rp + 4, level);
    Put32(rp + 8, kids[left + 1]);
    for (std::uint32_t i = 0; i < rcount; ++i) {
      Put64(rp + kTreeHeader + 12 * i, keys[left + 1 + i]);
      Put32(rp + kTreeHeader + 12 * i + 8, kids[left + 2 + i]);
    }
    sep = keys[left];
    child = right;
  }
}

// --- open, commit, close -------------------------------------------------------------------------

std::vector<Meta> ListState::ReadMetas(std::uint64_t fileSize, bool* slot0Blank) {
  std::vector<Meta> out;
  if (slot0Blank) *slot0Blank = true;
  std::vector<std::uint8_t> buf(kSlotSize);
  for (std::uint32_t s = 0; s < kFirstPageSlot; ++s) {
    if (fileSize < std::uint64_t(s + 1) * kSlotSize) {
      continue;
    }
    std::size_t done = 0;
    if (file->ReadAt(std::uint64_t(s) * kSlotSize, buf.data(), kSlotSize, &done) || done != kSlotSize) continue;
    if (s == 0 && slot0Blank)
      *slot0Blank = std::all_of(buf.begin(), buf.end(), [](std::uint8_t c) { return c == 0; });
    Meta m;
    if (DecodeMeta(buf.data(), &m) && std::uint64_t(m.fileEnd) * kSlotSize <= fileSize) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) { return a.gen > b.gen; });
  return out;
}

DWORD ListState::LoadMap(const Meta& m, std::vector<MapEntry>* flat, std::vector<std::vector<MapEntry>>* lv) {
  try {
    std::vector<std::uint32_t> counts;
    counts.push_back(std::max<std::uint32_t>(1, (m.logicalCount + kMapFanout - 1) / kMapFanout));
    while (counts.back() > 1) counts.push_back((counts.back() + kMapFanout - 1) / kMapFanout);
    if (counts.size() != m.mapDepth) return ERROR_INVALID_DATA;
    std::uint32_t depth = m.mapDepth;
    std::vector<std::vector<MapEntry>> levelsOut(depth);
    levelsOut[depth - 1] = {MapEntry{m.mapRootSlot, m.mapRootGen}};
    flat->clear();
    flat->reserve(m.logicalCount);
    for (std::int64_t level = depth - 1; level >= 0; --level) {
      std::uint32_t children = level == 0 ? m.logicalCount : counts[level - 1];
      std::vector<MapEntry>& out = level == 0 ? *flat : levelsOut[level - 1];
      for (std::uint32_t j = 0; j < counts[level]; ++j) {
        const MapEntry& e = levelsOut[level][j];
        const std::uint8_t* p =
            PagePtr(e.slot, m.fileEnd, kMap, MapPageId(std::uint32_t(level), j), e.gen) + kPageHeader;
        std::uint32_t n = std::min(kMapFanout, children - j * kMapFanout);
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(MapEntry{Get32(p + 8 * i), Get32(p + 8 * i + 4)});
      }
    }
    if (lv) *lv = std::move(levelsOut);
    return 0;
  } catch (FileListError e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD ListState::Initialize() {
  meta = Meta{};
  meta.headerSize = headerSize;
  meta.partitions = std::uint32_t(partitions);
  meta.logicalCount = 0;
  lmap.clear();
  levels.clear();
  dirty.Clear();
  dirtyPages = 0;
  freeSlots.clear();
  pending.clear();
  nextSlot = kFirstPageSlot;
  for (std::uint32_t i = 0; i < HeaderPages(headerSize); ++i) NewPage(kUserHeader);
  metaDirty = true;
  return Commit();
}

DWORD ListState::OpenWriter(const std::u16string& filePath, bool create) {
  std::unique_ptr<File> f;
  DWORD e = env->Open(kv::Utf16ToUtf8(filePath), create, true, &f);
  if (e) return e;
  file = std::shared_ptr<File>(std::move(f));
  if ((e = file->LockWriter())) {
    file.reset();
    return e;
  }
  isOpen = true;
  readOnly = false;
  path = filePath;
  ++session;
  current = std::make_shared<Snapshot>();
  current->session = session;
  current->live = true;
  failed = 0;

  ULONGLONG size = 0;
  if ((e = file->GetSize(&size))) return e;
  bool slot0Blank = true;
  std::vector<Meta> metas = ReadMetas(size, &slot0Blank);
  if (metas.empty()) {
    // A list that never finished its first commit (the first meta goes to slot 1, the second to
    // slot 0) holds nothing: start it again. Anything else without a usable meta is not ours
    // to overwrite.
    if (size != 0 && !slot0Blank) return ERROR_INVALID_DATA;
    if ((e = file->Truncate(0))) return e;
    return Initialize();
  }
  // The newest meta whose map reads back whole; an older one only when the newer one's pages
  // are damaged (its commit never reached the disk whole).
  for (const Meta& m : metas) {
    if (m.headerSize != headerSize || m.partitions != std::uint32_t(partitions)) return ERROR_INVALID_DATA;
    chunks.clear();
    verified.clear();
    if (LoadMap(m, &lmap, &levels) != 0) continue;
    meta = m;
    nextSlot = m.fileEnd;
    // Every slot below the file end that the map does not use is free; a slot used twice means
    // the map is not to be trusted.
    std::vector<bool> used(m.fileEnd, false);
    used[0] = used[1] = true;
    bool bad = false;
    auto mark = [&](std::uint32_t s) {
      if (s < kFirstPageSlot || s >= m.fileEnd || used[s])
        bad = true;
      else
        used[s] = true;
    };
    for (const auto& lvl : levels)
      for (const auto& me : lvl) mark(me.slot);
    for (const auto& me : lmap) mark(me.slot);
    if (bad) continue;
    std::vector<std::uint32_t> freed;
    for (std::uint32_t s = kFirstPageSlot; s < m.fileEnd; ++s)
      if (!used[s]) freed.push_back(s);
    freeSlots.clear();
    pending.clear();
    // Not live now, but perhaps in a generation a reader still pins.
    if (!freed.empty()) pending.emplace_back(m.gen, std::move(freed));
    if (size > std::uint64_t(m.fileEnd) * kSlotSize) {
      // The torn tail of a commit that never completed.
      if ((e = file->Truncate(std::uint64_t(m.fileEnd) * kSlotSize))) return e;
    }
    return 0;
  }
  return ERROR_INVALID_DATA;
}

DWORD ListState::AcquireSnapshot(std::shared_ptr<Snapshot>* out) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ULONGLONG size = 0;
    DWORD e = file->GetSize(&size);
    if (e) return e;
    std::vector<Meta> metas = ReadMetas(size, nullptr);
    if (metas.empty()) return ERROR_INVALID_DATA;
    const Meta m = metas[0];
    if (m.headerSize != headerSize || m.partitions != std::uint32_t(partitions)) return ERROR_INVALID_DATA;
    if (current && !current->live && current->meta.gen == m.gen) {
      *out = current;
      return 0;
    }
    if ((e = pins->Acquire(m.gen))) return e;
    auto pin = std::make_shared<Pin>(pins, m.gen);
    // The pin protects the generation only if the writer had not yet moved past it: a writer
    // reuses a commit's pages only two commits later, after looking for pins.
    if ((e = file->GetSize(&size))) return e;
    metas = ReadMetas(size, nullptr);
    if (metas.empty() || metas[0].gen != m.gen) continue;
    auto map = std::make_shared<std::vector<MapEntry>>();
    if ((e = LoadMap(m, map.get(), nullptr))) return e;
    auto snap = std::make_shared<Snapshot>();
    snap->session = session;
    snap->live = false;
    snap->meta = m;
    snap->map = std::move(map);
    snap->pin = std::move(pin);
    *out = std::move(snap);
    return 0;
  }
  return ERROR_SHARING_VIOLATION;
}

DWORD ListState::OpenReader(const std::u16string& filePath) {
  std::unique_ptr<File> f;
  DWORD e = env->Open(kv::Utf16ToUtf8(filePath), false, false, &f);
  if (e) return e;
  file = std::shared_ptr<File>(std::move(f));
  pins = std::make_shared<PinTable>(file);
  isOpen = true;
  readOnly = true;
  path = filePath;
  ++session;
  current.reset();
  std::shared_ptr<Snapshot> snap;
  if ((e = AcquireSnapshot(&snap))) return e;
  current = std::move(snap);
  return 0;
}

DWORD ListState::Refresh() {
  if (!isOpen) return ERROR_INVALID_HANDLE;
  if (!readOnly) return 0;
  std::shared_ptr<Snapshot> snap;
  DWORD e = AcquireSnapshot(&snap);
  if (e) return e;
  current = std::move(snap);
  return 0;
}

DWORD ListState::Commit() {
  if (!isOpen) return ERROR_INVALID_HANDLE;
  if (readOnly) return 0;
  if (failed) return failed;
  if (dirty.Empty() && !metaDirty) return 0;
  try {
    const std::uint64_t gen = meta.gen + 1;
    const std::uint32_t gen32 = std::uint32_t(gen);
    // Slots freed by earlier commits, once no reader pins a generation that still uses them.
    while (!pending.empty() && !file->IsPinnedBelow(pending.front().first)) {
      freeSlots.insert(pending.front().second.begin(), pending.front().second.end());
      pending.pop_front();
    }
    struct Out {
      std::uint32_t slot;
      Kind kind;
      std::uint32_t id;
      const std::uint8_t* payload;
    };
    std::vector<Out> outs;
    std::vector<std::uint32_t> freed;
    std::vector<std::vector<std::uint8_t>> mapPayloads;

    std::vector<std::uint32_t> order = dirty.Keys();
    std::sort(order.begin(), order.end());
    std::set<std::uint32_t> dirtyMap0;
    for (std::uint32_t logical : order) {
      const DirtyPage& d = *dirty.Get(logical);
      for (std::uint32_t i = 0; i < d.pages; ++i) {
        std::uint32_t l = logical + i;
        std::uint32_t slot = AllocSlot();
        Kind k = (d.kind == kHeap && i > 0) ? kHeapMore : d.kind;
        outs.push_back(Out{slot, k, l, d.payload.data() + std::size_t(i) * kPayload});
        if (lmap[l].slot) freed.push_back(lmap[l].slot);
        lmap[l] = MapEntry{slot, gen32};
        dirtyMap0.insert(l / kMapFanout);
      }
    }
    // The map pages that changed, bottom up; a deeper map when the pages outgrew it.
    std::vector<std::uint32_t> counts;
    counts.push_back(std::max<std::uint32_t>(1, (meta.logicalCount + kMapFanout - 1) / kMapFanout));
    while (counts.back() > 1) counts.push_back((counts.back() + kMapFanout - 1) / kMapFanout);
    if (levels.size() < counts.size()) levels.resize(counts.size());
    std::set<std::uint32_t> dirtyHere = std::move(dirtyMap0);
    for (std::uint32_t level = 0; level < counts.size(); ++level) {
      std::vector<MapEntry>& loc = levels[level];
      if (loc.size() < counts[level]) {
        for (std::uint32_t j = std::uint32_t(loc.size()); j < counts[level]; ++j) dirtyHere.insert(j);
        loc.resize(counts[level]);
      }
      const std::vector<MapEntry>& below = level == 0 ? lmap : levels[level - 1];
      std::uint32_t children = level == 0 ? meta.logicalCount : counts[level - 1];
      std::set<std::uint32_t> dirtyUp;
      for (std::uint32_t j : dirtyHere) {
        if (j >= counts[level]) continue;
        mapPayloads.emplace_back(kPayload, 0);
        std::uint8_t* p = mapPayloads.back().data();
        std::uint32_t n = std::min(kMapFanout, children - j * kMapFanout);
        for (std::uint32_t i = 0; i < n; ++i) {
          Put32(p + 8 * i, below[j * kMapFanout + i].slot);
          Put32(p + 8 * i + 4, below[j * kMapFanout + i].gen);
        }
        std::uint32_t slot = AllocSlot();
        outs.push_back(Out{slot, kMap, MapPageId(level, j), p});
        if (loc[j].slot) freed.push_back(loc[j].slot);
        loc[j] = MapEntry{slot, gen32};
        dirtyUp.insert(j / kMapFanout);
      }
      dirtyHere = std::move(dirtyUp);
    }
    // A map that grew deeper leaves its old top level in `levels` below the new top; it is part
    // of the tree again, so nothing is lost. A shallower map never happens (pages only grow).
    levels.resize(counts.size());

    std::sort(outs.begin(), outs.end(), [](const Out& a, const Out& b) { return a.slot < b.slot; });
    std::vector<std::uint8_t> image(outs.size() * std::size_t(kSlotSize));
    for (std::size_t i = 0; i < outs.size(); ++i) {
      std::uint8_t* s = image.data() + i * kSlotSize;
      std::memcpy(s + kPageHeader, outs[i].payload, kPayload);
      SealPage(s, outs[i].kind, outs[i].id, gen32);
    }
    // Runs of neighbouring slots go out as one write.
    for (std::size_t i = 0; i < outs.size();) {
      std::size_t j = i + 1;
      while (j < outs.size() && outs[j].slot == outs[j - 1].slot + 1) ++j;
      DWORD e = file->WriteAt(std::uint64_t(outs[i].slot) * kSlotSize, image.data() + i * kSlotSize,
                              (j - i) * std::size_t(kSlotSize));
      if (e) Fail(e);
      i = j;
    }
    if (DWORD e = file->Sync()) Fail(e);

    Meta next = meta;
    next.gen = gen;
    next.fileEnd = nextSlot;
    next.mapDepth = std::uint32_t(counts.size());
    next.mapRootSlot = levels.back()[0].slot;
    next.mapRootGen = levels.back()[0].gen;
    std::vector<std::uint8_t> metaSlot(kSlotSize);
    EncodeMeta(next, metaSlot.data());
    if (DWORD e = file->WriteAt(std::uint64_t(gen % 2) * kSlotSize, metaSlot.data(), kSlotSize)) Fail(e);
    if (DWORD e = file->Sync()) Fail(e);

    meta = next;
    if (verified.size() < nextSlot) verified.resize(nextSlot, 0);
    for (const Out& o : outs) verified[o.slot] = gen32;
    if (!freed.empty()) pending.emplace_back(gen, std::move(freed));
    dirty.Clear();
    dirtyPages = 0;
    metaDirty = false;
    appendsSinceCommit = 0;
    return 0;
  } catch (FileListError e) {
    failed = e;
  } catch (const std::bad_alloc&) {
    failed = ERROR_NOT_ENOUGH_MEMORY;
  }
  return failed;
}

DWORD ListState::MaybeCommit() {
  if (appendsSinceCommit == 0 && dirtyPages == 0) return 0;
  bool due = (commitAppends && appendsSinceCommit >= commitAppends) || dirtyPages > pageLimit ||
             (commitMillis && appendsSinceCommit && env->NowMilliseconds() - firstUncommittedMs >= commitMillis);
  return due ? Commit() : 0;
}

void ListState::Reset() {
  if (loadFacade) loadFacade->Release();
  loadFacade = nullptr;
  records.Clear();
  groups.clear();
  groupOrder.clear();
  groupPages = 0;
  dirty.Clear();
  dirtyPages = 0;
  lmap.clear();
  levels.clear();
  freeSlots.clear();
  pending.clear();
  current.reset();
  chunks.clear();
  verified.clear();
  pins.reset();
  file.reset();
  isOpen = false;
  readOnly = false;
  path.clear();
  meta = Meta{};
  metaDirty = false;
  appendsSinceCommit = 0;
  failed = 0;
}

DWORD ListState::Close() {
  if (!isOpen) return 0;
  DWORD e = failed;
  if (!readOnly && !failed) e = Commit();
  Reset();
  return e;
}

}  // namespace tablestore

using tablestore::Fail;
using tablestore::ListState;
using tablestore::PageAccess;
using tablestore::PageImpl;

// --- CFileListFile ---------------------------------------------------------------------------------

CFileListFile::CFileListFile(const char16_t* path) : m_path(path ? path : u"") {}
CFileListFile::CFileListFile(std::u16string path) : m_path(std::move(path)) {}
CFileListFile::CFileListFile(const CFileListFile& other) : CFileListPointee(other), m_path(other.m_path) {}
CFileListFile& CFileListFile::operator=(const CFileListFile& other) {
  m_path = other.m_path;
  return *this;
}
CFileListFile::~CFileListFile() = default;

DWORD CFileListFile::ReservedQuery1() { return 0; }
DWORD CFileListFile::ReservedQuery2() { return 0; }

bool CFileListFile::Save(BYTE* dest, DWORD capacity) {
  DWORD n = GetFixedSize();
  if (capacity < n) return false;
  if (n == 0) return true;
  const BYTE* src = GetFixedData();
  if (!src || !dest) return false;
  std::memcpy(dest, src, n);
  return true;
}

bool CFileListFile::Load(const BYTE* src, DWORD length) {
  DWORD n = GetFixedSize();
  if (length < n) return false;
  if (n == 0) return true;
  BYTE* dst = GetFixedData();
  if (!dst || !src) return false;
  std::memcpy(dst, src, n);
  return true;
}

LONG CFileListFile::Release() {
  LONG n = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

LONG CFileListFile::References() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CFileListFile::SetType(BYTE) { return false; }
bool CFileListFile::Allocate(const FileListPathStore&) { return true; }
void CFileListFile::SetCompressedSaveDataSize(DWORD size) { m_compressedSize = size; }
bool CFileListFile::QueryInsert(int) { return true; }
void CFileListFile::PreInsert(CFileListInternal&, int) {}
void CFileListFile::PostInsert(CFileListInternal&, CFileListPointer, const CFileListIterator&, int) {}

bool CFileListFile::LoadCompressed(CFileListPage& page, BYTE* data) {
  PageImpl& impl = PageAccess::Impl(page);
  tablestore::HeapRef h = impl.cur;
  if (!impl.loading) {
    std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
    try {
      h = impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical);
    } catch (FileListError) {
      return false;
    }
  }
  using namespace tablestore;
  if (!h.base || !data || data < h.base || data >= h.base + h.size) return false;
  std::uint32_t used = Get32(h.base + 4);
  std::uint32_t off = std::uint32_t(data - h.base);
  if (used > h.size || off < kHeapHeader || off >= used) return false;
  Reader r(data, used - off);
  r.U8();
  std::uint8_t flags = r.U8();
  r.U16();
  std::uint32_t n = r.U32();
  std::uint32_t fixedLen = r.U32();
  bool narrow = (flags & kEntryNarrowPath) != 0;
  const std::uint8_t* units = r.Bytes(narrow ? std::size_t(n) : 2 * std::size_t(n));
  const std::uint8_t* fixed = r.Bytes(fixedLen);
  if (!r.Ok()) return false;
  std::u16string path(n, u'\0');
  DecodeUnits(units, n, narrow, path.data());
  PageAccess::SetLoadedPath(*this, std::move(path));
  SetCompressedSaveDataSize(fixedLen);
  return Load(fixed, fixedLen);
}

bool CFileListFile::SetObjectType(BYTE type, BYTE* data) {
  if (!data) return false;
  if (!SetType(type)) return false;
  data[0] = type;
  return true;
}

// --- CFileListPage ---------------------------------------------------------------------------------

CFileListPage::~CFileListPage() { PageAccess::DeleteImpl(*this); }

LONG CFileListPage::References() noexcept { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
LONG CFileListPage::Release() noexcept {
  LONG n = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

BYTE* CFileListPage::GetData(DWORD offset, bool forWrite) {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    ListState& st = *impl.st;
    tablestore::View v = st.ViewOf(impl.view);
    if (forWrite) {
      if (!v.live || st.readOnly || st.failed) return nullptr;
      std::uint32_t size = 0;
      BYTE* b = st.MutableHeap(impl.logical, &size);
      impl.cur = tablestore::HeapRef{b, size, nullptr};
      return offset < size ? b + offset : nullptr;
    }
    if (!impl.loading) impl.cur = st.HeapAt(v, impl.logical);
    return offset < impl.cur.size ? const_cast<BYTE*>(impl.cur.base) + offset : nullptr;
  } catch (...) {
    return nullptr;
  }
}

DWORD CFileListPage::GetSize() const noexcept {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    if (impl.loading) return impl.cur.size;
    return impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical).size;
  } catch (...) {
    return 0;
  }
}

DWORD CFileListPage::GetIndex() const noexcept { return PageAccess::Impl(*this).logical; }
void CFileListPage::DataLock() { PageAccess::Impl(*this).st->mu.lock(); }
void CFileListPage::DataUnlock() { PageAccess::Impl(*this).st->mu.unlock(); }

void CFileListPage::Written() {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    ListState& st = *impl.st;
    if (!st.ViewOf(impl.view).live || st.readOnly) return;
    std::uint32_t size = 0;
    st.MutableHeap(impl.logical, &size);
  } catch (...) {
  }
}

char16_t* CFileListPage::GetPath(DWORD index) {
  using namespace tablestore;
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    HeapRef h = impl.loading ? impl.cur : impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical);
    std::uint32_t used = Get32(h.base + 4), paths = Get32(h.base + 8);
    if (used > h.size || index >= paths || 4ull * paths > h.size - used) return nullptr;
    std::uint32_t blob = Get32(h.base + h.size - 4 * (index + 1));
    if (blob < kHeapHeader || blob >= used) return nullptr;
    Reader r(h.base + blob, used - blob);
    std::uint32_t head = r.U32();
    std::uint32_t n = head & ~kBlobNarrow;
    bool narrow = (head & kBlobNarrow) != 0;
    const std::uint8_t* units = r.Bytes(narrow ? std::size_t(n) : 2 * std::size_t(n));
    if (!r.Ok()) return nullptr;
    auto* out = static_cast<char16_t*>(std::malloc((std::size_t(n) + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    DecodeUnits(units, n, narrow, out);
    out[n] = 0;
    return out;
  } catch (...) {
    return nullptr;
  }
}

// --- CFileListIterator -----------------------------------------------------------------------------

CFileListIterator::CFileListIterator(const CFileListIterator&) = default;
CFileListIterator::CFileListIterator(CFileListIterator&&) noexcept = default;
CFileListIterator& CFileListIterator::operator=(const CFileListIterator&) = default;
CFileListIterator& CFileListIterator::operator=(CFileListIterator&&) noexcept = default;
CFileListIterator::~CFileListIterator() = default;

CFileListPointer CFileListIterator::operator*() const {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  if (IsEnd()) Fail(ERROR_NO_MORE_ITEMS);
  return CFileListPointer(st.Record(v, m_record));
}

CFileListFile* CFileListIterator::operator->() const {
  m_current = **this;
  return m_current.get();
}

CFileListIterator& CFileListIterator::operator++() {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  if (IsEnd()) return *this;
  tablestore::Pos pos = st.Relocate(v, m_partition, tablestore::Pos{m_leaf, m_slot}, m_record);
  std::uint64_t rid = 0;
  if (st.Forward(v, m_partition, &pos, &rid, false))
    PageAccess::Move(*this, pos, rid);
  else
    PageAccess::SetEnd(*this);
  return *this;
}

CFileListIterator CFileListIterator::operator++(int) {
  CFileListIterator t(*this);
  ++*this;
  return t;
}

CFileListIterator& CFileListIterator::operator--() {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  std::uint64_t rid = 0;
  tablestore::Pos pos;
  bool found;
  if (IsEnd()) {
    if (v.meta->part[m_partition].root == tablestore::kNone) Fail(ERROR_NO_MORE_ITEMS);
    pos.leaf = st.EdgeLeaf(v, m_partition, true);
    pos.slot = tablestore::kLeafCapacity;
    found = st.Backward(v, m_partition, &pos, &rid, true);
  } else {
    pos = st.Relocate(v, m_partition, tablestore::Pos{m_leaf, m_slot}, m_record);
    found = st.Backward(v, m_partition, &pos, &rid, false);
  }
  if (!found) Fail(ERROR_NO_MORE_ITEMS);
  PageAccess::Move(*this, pos, rid);
  return *this;
}

CFileListIterator CFileListIterator::operator--(int) {
  CFileListIterator t(*this);
  --*this;
  return t;
}

bool CFileListIterator::operator==(const CFileListIterator& o) const noexcept {
  return m_list == o.m_list && m_partition == o.m_partition && m_record == o.m_record;
}

// --- CFileListHandle -------------------------------------------------------------------------------

ULONGLONG CFileListHandle::GetSize() const noexcept { return m_state ? m_state->size : 0; }

DWORD CFileListHandle::Read(ULONGLONG offset, void* buffer, DWORD length, DWORD* read) const {
  using namespace tablestore;
  if (read) *read = 0;
  if (!m_state) return ERROR_INVALID_HANDLE;
  const HandleState& s = *m_state;
  auto* out = static_cast<std::uint8_t*>(buffer);
  DWORD total = 0;
  while (total < length && offset < s.size) {
    std::uint64_t slot = offset / kSlotSize;
    std::uint64_t within = offset % kSlotSize;
    std::uint64_t n = std::min<std::uint64_t>(length - total, s.size - offset);
    if (slot < kFirstPageSlot) {
      // The meta slots come from the handle's own commit: the file's may already say later ones.
      n = std::min<std::uint64_t>(n, kSlotSize - within);
      if (slot == s.metaIndex)
        std::memcpy(out + total, s.metaSlot.data() + within, n);
      else
        std::memset(out + total, 0, n);
    } else {
      std::size_t done = 0;
      DWORD e = s.file->ReadAt(offset, out + total, n, &done);
      if (e) return e;
      if (done != n) return ERROR_HANDLE_EOF;
    }
    total += DWORD(n);
    offset += n;
  }
  if (read) *read = total;
  return 0;
}

DWORD CFileListHandle::CopyTo(const char16_t* path) const {
  if (!m_state) return ERROR_INVALID_HANDLE;
  if (!path) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<tablestore::File> out;
  DWORD e = m_state->env->Open(kv::Utf16ToUtf8(path), true, true, &out);
  if (e) return e;
  if ((e = out->Truncate(0))) return e;
  std::vector<std::uint8_t> buf(1 << 20);
  for (ULONGLONG off = 0; off < m_state->size;) {
    DWORD got = 0;
    if ((e = Read(off, buf.data(), DWORD(buf.size()), &got))) return e;
    if (got == 0) break;
    if ((e = out->WriteAt(off, buf.data(), got))) return e;
    off += got;
  }
  return out->Sync();
}

// --- CFileListInternal -----------------------------------------------------------------------------

namespace {

// A volume-id text becomes a file name: nothing that could leave the root directory or name
// something other than one plain file.
bool PlainFileName(const char16_t* name) {
  if (!name || !*name) return false;
  std::u16string s(name);
  if (s.size() > 200 || s == u"." || s.find(u"..") != std::u16string::npos) return false;
  for (char16_t c : s)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u':') return false;
  return true;
}

}  // namespace

CFileListInternal::CFileListInternal(const char16_t* rootPath, DWORD userHeaderSize, int partitions,
                                     FileListRecordMaker maker)
    : m_state(std::make_unique<ListState>()) {
  m_state->owner = this;
  m_state->root = rootPath ? rootPath : u"";
  m_state->headerSize = userHeaderSize;
  m_state->partitions = partitions;
  m_state->maker = maker;
  m_state->env = tablestore::Env::Default();
}

CFileListInternal::~CFileListInternal() { Close(); }

void CFileListInternal::SetRootPath(const char16_t* rootPath) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->root = rootPath ? rootPath : u"";
}

std::u16string CFileListInternal::GetRootPath() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->root;
}

void CFileListInternal::SetEnv(tablestore::Env* env) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->env = env ? env : tablestore::Env::Default();
}

static std::u16string ListFilePath(const std::u16string& root, const char16_t* volumeIdText) {
  std::u16string p = root;
  if (!p.empty() && p.back() != u'/') p += u'/';
  p += volumeIdText;
  p += u".cat";
  return p;
}

static DWORD CheckShape(const ListState& st) {
  if (!st.maker || st.partitions < 1 || st.partitions > tablestore::kMaxPartitions ||
      st.headerSize > tablestore::kMaxUserHeader)
    return ERROR_INVALID_PARAMETER;
  return 0;
}

DWORD CFileListInternal::Open(const char16_t* volumeIdText, bool create) {
  if (!PlainFileName(volumeIdText)) return ERROR_INVALID_NAME;
  return OpenPath(ListFilePath(GetRootPath(), volumeIdText).c_str(), create);
}

DWORD CFileListInternal::OpenPath(const char16_t* filePath, bool create) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (st.isOpen) return ERROR_INVALID_FUNCTION;
  if (!filePath || !*filePath) return ERROR_INVALID_NAME;
  if (DWORD e = CheckShape(st)) return e;
  DWORD e;
  try {
    e = st.OpenWriter(filePath, create);
  } catch (FileListError code) {
    e = code;
  } catch (const std::bad_alloc&) {
    e = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (e) st.Reset();
  return e;
}

DWORD CFileListInternal::Attach(const char16_t* volumeIdText) {
  if (!PlainFileName(volumeIdText)) return ERROR_INVALID_NAME;
  return AttachPath(ListFilePath(GetRootPath(), volumeIdText).c_str());
}

DWORD CFileListInternal::AttachPath(const char16_t* filePath) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (st.isOpen) return ERROR_INVALID_FUNCTION;
  if (!filePath || !*filePath) return ERROR_INVALID_NAME;
  if (DWORD e = CheckShape(st)) return e;
  DWORD e;
  try {
    e = st.OpenReader(filePath);
  } catch (FileListError code) {
    e = code;
  } catch (const std::bad_alloc&) {
    e = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (e) st.Reset();
  return e;
}

DWORD CFileListInternal::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Close();
}

bool CFileListInternal::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->isOpen;
}

bool CFileListInternal::IsReadOnly() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->readOnly;
}

std::u16string CFileListInternal::GetFilePath() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->path;
}

CFileListHandle CFileListInternal::Handle() {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return CFileListHandle();
  try {
    auto hs = std::make_shared<HandleState>();
    hs->env = st.env;
    Meta m;
    if (st.readOnly) {
      m = st.current->meta;
      hs->file = st.file;
      hs->pin = st.current->pin;
    } else {
      if (st.Commit()) return CFileListHandle();
      m = st.meta;
      // Its own open of the file, so that the writer sees the handle's pin like any reader's.
      std::unique_ptr<File> f;
      if (st.env->Open(kv::Utf16ToUtf8(st.path), false, false, &f)) return CFileListHandle();
      hs->file = std::shared_ptr<File>(std::move(f));
      auto table = std::make_shared<PinTable>(hs->file);
      if (table->Acquire(m.gen)) return CFileListHandle();
      hs->pin = std::make_shared<Pin>(table, m.gen);
    }
    hs->metaSlot.resize(kSlotSize);
    EncodeMeta(m, hs->metaSlot.data());
    hs->metaIndex = std::uint32_t(m.gen % 2);
    hs->size = std::uint64_t(m.fileEnd) * kSlotSize;
    return PageAccess::MakeHandle(std::move(hs));
  } catch (...) {
    return CFileListHandle();
  }
}

DWORD CFileListInternal::GetUserHeader(void* buffer, DWORD size) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (size != st.headerSize || (size && !buffer)) return ERROR_INVALID_PARAMETER;
  try {
    View v = st.CurrentView();
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0, done = 0; done < size; ++i) {
      std::uint32_t n = std::min(kPayload, size - done);
      std::memcpy(out + done, st.Payload(v, v.meta->headerFirst + i, kUserHeader), n);
      done += n;
    }
    return 0;
  } catch (FileListError e) {
    return e;
  }
}

DWORD CFileListInternal::SetUserHeader(const void* buffer, DWORD size) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (st.readOnly) return ERROR_ACCESS_DENIED;
  if (st.failed) return st.failed;
  if (size != st.headerSize || (size && !buffer)) return ERROR_INVALID_PARAMETER;
  try {
    View v = st.CurrentView();
    auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0, done = 0; done < size; ++i) {
      std::uint32_t n = std::min(kPayload, size - done);
      std::uint32_t logical = st.meta.headerFirst + i;
      // An unchanged page stays out of the next commit.
      if (std::memcmp(st.Payload(v, logical, kUserHeader), in + done, n) != 0)
        std::memcpy(st.Mutable(logical, kUserHeader), in + done, n);
      done += n;
    }
    return 0;
  } catch (FileListError e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CFileListInternal::GetUserHeaderSize() const { return m_state->headerSize; }
int CFileListInternal::GetPartitionCount() const { return m_state->partitions; }
FileListRecordMaker CFileListInternal::GetRecordMaker() const { return m_state->maker; }

DWORD CFileListInternal::Append(CFileListFile& record) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (st.readOnly) return ERROR_ACCESS_DENIED;
  if (st.failed) return st.failed;

  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(st.appendDepth);

  const int parts = st.partitions;
  for (int p = 0; p < parts; ++p) record.PreInsert(*this, p);
  bool want[kMaxPartitions] = {};
  bool any = false;
  for (int p = 0; p < parts; ++p) any |= (want[p] = record.QueryInsert(p));
  if (!any) return 0;

  std::uint64_t rid = 0;
  CFileListPointer storedRef;
  Pos placed[kMaxPartitions];
  try {
    ListState::HeapUndo undo;
    if (DWORD e = st.HeapWrite(record, &rid, &undo)) return e;
    std::vector<PathStep> paths[kMaxPartitions];
    Pos pos[kMaxPartitions];
    try {
      View v = st.CurrentView();
      // Read back what was stored before placing it anywhere: a record that cannot be loaded
      // again must not reach the order, where every later search would trip over it.
      // Held from here on: the searches below load other records and could push it out of
      // the cache before the hooks get it.
      storedRef = CFileListPointer(st.Record(v, rid));
      for (int p = 0; p < parts; ++p)
        if (want[p] && st.meta.part[p].root != kNone && !st.PlaceAtEnd(v, p, record, &paths[p], &pos[p]))
          pos[p] = st.Descend(v, p, record, Bound::Upper, &paths[p]);
    } catch (...) {
      st.UndoHeap(undo, rid);
      throw;
    }
    for (int p = 0; p < parts; ++p) {
      if (!want[p]) continue;
      placed[p] = st.Insert(p, paths[p], pos[p], rid);
      st.meta.part[p].count += 1;
    }
  } catch (FileListError e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (st.appendsSinceCommit++ == 0) st.firstUncommittedMs = st.env->NowMilliseconds();

  for (int p = 0; p < parts; ++p) {
    if (!want[p]) continue;
    record.PostInsert(*this, storedRef, PageAccess::MakeIterator(this, st.current, p, placed[p], rid), p);
  }
  if (st.appendDepth == 1) return st.MaybeCommit();
  return 0;
}

DWORD CFileListInternal::Commit() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Commit();
}

void CFileListInternal::SetCommitPolicy(DWORD appends, DWORD milliseconds) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->commitAppends = appends;
  m_state->commitMillis = milliseconds;
}

void CFileListInternal::SetCacheLimits(DWORD pages, DWORD records) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->pageLimit = std::max<DWORD>(pages, 64);
  m_state->records.SetLimit(records);
}

ULONGLONG CFileListInternal::GetCount(int partition) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen || partition < 0 || partition >= st.partitions) return 0;
  return st.readOnly ? st.current->meta.part[partition].count : st.meta.part[partition].count;
}

DWORD CFileListInternal::BeginQuery() {
  m_state->mu.lock();
  ++m_state->queryDepth;
  if (m_state->isOpen && m_state->readOnly && m_state->queryDepth == 1) {
    DWORD e = m_state->Refresh();
    if (e) {
      --m_state->queryDepth;
      m_state->mu.unlock();
      return e;
    }
  }
  return 0;
}

DWORD CFileListInternal::EndQuery() {
  if (m_state->queryDepth <= 0) return ERROR_INVALID_FUNCTION;
  --m_state->queryDepth;
  m_state->mu.unlock();
  return 0;
}

DWORD CFileListInternal::Refresh() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Refresh();
}

namespace {

// A reader outside a BeginQuery bracket moves to the newest commit at every search, so a reader
// that keeps the list attached still sees what the writer committed since.
tablestore::View SearchView(ListState& st, int partition) {
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (partition < 0 || partition >= st.partitions) Fail(ERROR_INVALID_PARAMETER);
  if (st.readOnly && st.queryDepth == 0) st.Refresh();
  return st.CurrentView();
}

}  // namespace

CFileListIterator CFileListInternal::begin(int partition) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  View v = SearchView(st, partition);
  CFileListIterator it = PageAccess::MakeIterator(this, v.snap, partition, Pos{0, 0}, ~0ull);
  if (v.meta->part[partition].root == kNone) return it;
  Pos pos{st.EdgeLeaf(v, partition, false), 0};
  std::uint64_t rid = 0;
  if (st.Forward(v, partition, &pos, &rid, true)) PageAccess::Move(it, pos, rid);
  return it;
}

CFileListIterator CFileListInternal::end(int partition) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (partition < 0 || partition >= st.partitions) Fail(ERROR_INVALID_PARAMETER);
  return PageAccess::MakeIterator(this, st.current, partition, tablestore::Pos{0, 0}, ~0ull);
}

namespace {

CFileListIterator Search(CFileListInternal* list, ListState& st, int partition, CFileListFile& key,
                         tablestore::Bound bound, bool exact) {
  using namespace tablestore;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  View v = SearchView(st, partition);
  CFileListIterator it = PageAccess::MakeIterator(list, v.snap, partition, Pos{0, 0}, ~0ull);
  if (v.meta->part[partition].root == kNone) return it;
  Pos pos = st.Descend(v, partition, key, bound, nullptr);
  std::uint64_t rid = 0;
  if (!st.Forward(v, partition, &pos, &rid, true)) return it;
  if (exact && key.Compare(*st.Record(v, rid), true, partition) != 0) return it;
  PageAccess::Move(it, pos, rid);
  return it;
}

}  // namespace

CFileListIterator CFileListInternal::find(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Lower, true);
}
CFileListIterator CFileListInternal::lower_bound(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Lower, false);
}
CFileListIterator CFileListInternal::upper_bound(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Upper, false);
}

CFileListPageRef CFileListInternal::GetPage(DWORD index) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.CurrentView();
  st.HeapAt(v, index);  // a heap page, or the failure is thrown
  return CFileListPageRef(PageAccess::NewPage(&st, v.snap, index));
}

bool CFileListInternal::SetObjectType(const CFileListPointer& stored, BYTE type) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (st.readOnly) Fail(ERROR_ACCESS_DENIED);
  if (st.failed) Fail(st.failed);
  CFileListFile* rec = stored.get();
  if (!rec || rec->GetPageIndex() == FILELIST_NO_INDEX) Fail(ERROR_INVALID_PARAMETER);
  CFileListPageRef page = GetPage(rec->GetPageIndex());
  page->DataLock();
  struct Unlock {
    CFileListPage* p;
    ~Unlock() { p->DataUnlock(); }
  } unlock{page.get()};
  BYTE* data = page->GetData(rec->GetDataOffset(), true);
  if (!data) Fail(ERROR_INVALID_DATA);
  if (!rec->SetObjectType(type, data)) return false;
  page->Written();
  return true;
}
