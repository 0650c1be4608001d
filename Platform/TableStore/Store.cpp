// The file under a list: choosing the newest whole commit when a file is opened, the page map,
// readers' pinned snapshots, and the commit that writes changed pages to free slots before the
// meta record that makes them the list.
#include "TableStore/ListState.h"
#include "Win/Utf.h"

namespace tablestore {

// --- open, commit, close -------------------------------------------------------------------------

DWORD ListState::LoadMap(const Meta& m, std::vector<MapEntry>* flat, std::vector<std::vector<MapEntry>>* lv) {
  try {
    std::vector<std::uint32_t> counts;
    counts.push_back(MapPagesFor(m.logicalCount));
    while (counts.back() > 1) counts.push_back(MapPagesFor(counts.back()));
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

  MetaScan scan;
  if ((e = ScanMetas(&scan))) return e;
  if (!scan.found) {
    // A list that never finished its first commit holds nothing. A caller that may make the
    // list starts it again; one that expects a list is told that this file holds none.
    if (!create) {
      damage = FileListDamage{FileListDamage::NoCommit, scan.size, 0};
      return ERROR_FILE_CORRUPT;
    }
    if ((e = file->Truncate(0))) return e;
    return Initialize();
  }
  // The newest whole commit, and only that one: its pages were durable before its record was
  // written, so a page of it that does not read back is damage, not a crash, and an older
  // commit would quietly lose the records after it. Its map is read and checked here; its other
  // pages are checked when they are first read, so an open costs the map and not the file.
  const Meta& m = scan.newest;
  chunks.clear();
  verified.clear();
  if ((e = LoadMap(m, &lmap, &levels))) return e;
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
  if (bad) return ERROR_INVALID_DATA;
  std::vector<std::uint32_t> freed;
  for (std::uint32_t s = kFirstPageSlot; s < m.fileEnd; ++s)
    if (!used[s]) freed.push_back(s);
  freeSlots.clear();
  pending.clear();
  // Not live now, but perhaps in a generation a reader still pins.
  if (!freed.empty()) pending.emplace_back(m.gen, std::move(freed));
  if (scan.size > std::uint64_t(m.fileEnd) * kSlotSize) {
    // The torn tail of a commit that never completed.
    if ((e = file->Truncate(std::uint64_t(m.fileEnd) * kSlotSize))) return e;
  }
  return 0;
}

DWORD ListState::AcquireSnapshot(std::shared_ptr<Snapshot>* out) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    MetaScan scan;
    DWORD e = ScanMetas(&scan);
    if (e) return e;
    if (!scan.found) {
      damage = FileListDamage{FileListDamage::NoCommit, scan.size, 0};
      return ERROR_FILE_CORRUPT;
    }
    // The newest commit, as open chooses it.
    const Meta& m = scan.newest;
    if (current && !current->live && current->meta.gen == m.gen) {
      *out = current;
      return 0;
    }
    if ((e = pins->Acquire(m.gen))) return e;
    auto pin = std::make_shared<Pin>(pins, m.gen);
    // The pin protects the generation only if the writer had not yet moved past the newest
    // commit: a writer reuses a commit's pages only two commits later, after looking for pins.
    MetaScan now;
    if ((e = ScanMetas(&now))) return e;
    if (!now.found || now.newest.gen != m.gen) continue;
    auto map = std::make_shared<std::vector<MapEntry>>();
    auto mapLevels = std::make_shared<std::vector<std::vector<MapEntry>>>();
    if ((e = LoadMap(m, map.get(), mapLevels.get()))) return e;
    auto snap = std::make_shared<Snapshot>();
    snap->session = session;
    snap->live = false;
    snap->meta = m;
    snap->map = std::move(map);
    snap->levels = std::move(mapLevels);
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
    counts.push_back(MapPagesFor(meta.logicalCount));
    while (counts.back() > 1) counts.push_back(MapPagesFor(counts.back()));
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
