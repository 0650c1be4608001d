// The order of a partition: a B+tree of record ids whose order is whatever the records' Compare
// made of it when each was placed. Searches are binary searches with the key's Compare at every
// level; inserts split full pages and keep leaves linked both ways for iterators.
#include "TableStore/ListState.h"

namespace tablestore {

Pos ListState::Descend(const View& v, int p, CFileListFile& key, Bound b, std::vector<PathStep>* path) {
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
bool ListState::PlaceAtEnd(const View& v, int p, CFileListFile& key, std::vector<PathStep>* path, Pos* pos) {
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
std::uint32_t ListState::EdgeLeaf(const View& v, int p, bool right) {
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
bool ListState::Forward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include) {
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
bool ListState::Backward(const View& v, int p, Pos* pos, std::uint64_t* rid, bool include) {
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
Pos ListState::Relocate(const View& v, int p, Pos pos, std::uint64_t rid) {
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

}  // namespace tablestore
