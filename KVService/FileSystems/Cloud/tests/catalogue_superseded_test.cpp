// Superseded versions in the catalogue header: every archived version is counted once, however
// many renames, deletes, extents and newer versions reach it, and in whatever order. Checked
// against fixed sequences and against a small model of the name index that counts each archive
// once, across close and reopen and across a crash at any byte of the last commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Catalogue.h"
#include "TableStore/Format.h"
#include "TableStore/tests/TestUtil.h"
#include "Win/Utf.h"

namespace {

// --- the operations ------------------------------------------------------------------------------

// Paths are single letters under kernel interface 0, so that no file's name is a directory's.
struct ArchiveOp {
  char path;
  DWORD gen, ver, frag;
  ULONGLONG fileSize, fragmentSize;
};
struct RenameOp {
  char from;
  DWORD oldGen, oldVer;
  char to;
  DWORD newGen, newVer;
};
struct DeleteOp {
  char path;
  DWORD gen, ver;
};
struct ExtentOp {
  char path;
  DWORD gen, ver, frag;
};
using Op = std::variant<ArchiveOp, RenameOp, DeleteOp, ExtentOp>;

std::u16string Full(char p) { return u"0/" + std::u16string(1, char16_t(p)); }
std::u16string Short(char p) { return std::u16string(1, char16_t(p)); }

DWORD Apply(CFileListInternal& list, const Op& op, ULONGLONG block) {
  if (auto* a = std::get_if<ArchiveOp>(&op)) {
    CCatArchive r(block, Full(a->path).c_str(), a->fileSize, a->fragmentSize, 0, 0, 0, a->frag, a->gen, a->ver);
    return list.Append(r);
  }
  if (auto* r = std::get_if<RenameOp>(&op)) {
    CCatRename rec(block, 0, Short(r->from).c_str(), Short(r->to).c_str(), r->oldGen, r->oldVer, r->newGen,
                   r->newVer);
    return list.Append(rec);
  }
  if (auto* d = std::get_if<DeleteOp>(&op)) {
    CCatDelete rec(block, 0, Short(d->path).c_str(), d->gen, d->ver);
    return list.Append(rec);
  }
  const auto& e = std::get<ExtentOp>(op);
  CCatExtent rec(block, Full(e.path).c_str(), 0, 0, e.frag, e.gen, e.ver);
  return list.Append(rec);
}

struct Stats {
  ULONGLONG changes = 0, archived = 0, superseded = 0, bytesArchived = 0, bytesSuperseded = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

std::ostream& operator<<(std::ostream& os, const Stats& s) {
  return os << "{changes " << s.changes << ", archived " << s.archived << "/" << s.bytesArchived << ", superseded "
            << s.superseded << "/" << s.bytesSuperseded << "}";
}

Stats StatsOf(CFileListInternal& list) {
  CCatalogueHeader h;
  EXPECT_EQ(list.GetUserHeader(h.Data(), DWORD(CCatalogueHeader::Size)), 0u);
  return {h.GetChangeCount(), h.GetVersionsArchived(), h.GetVersionsSuperseded(), h.GetBytesArchived(),
          h.GetBytesSuperseded()};
}

// --- the model -----------------------------------------------------------------------------------

// The file entries of the name index, and which archives have been counted. Entries of one path
// and generation are walked in version order, then fragment order; the generator keeps a rename
// alone at its path, generation and version, and never places two archives or extents on one
// fragment, so that the index has exactly one order for them and every search one answer.
class Model {
 public:
  // Whether op may be applied under the generator's rule.
  bool Allowed(const Op& op) const {
    if (auto* a = std::get_if<ArchiveOp>(&op)) return FreeFragment(a->path, a->gen, a->ver, a->frag);
    if (auto* e = std::get_if<ExtentOp>(&op)) return FreeFragment(e->path, e->gen, e->ver, e->frag);
    if (auto* r = std::get_if<RenameOp>(&op))
      return std::none_of(m_entries.begin(), m_entries.end(), [&](const E& x) {
        return x.path == r->to && x.gen == r->newGen && x.ver == r->newVer;
      });
    return true;
  }

  void Apply(const Op& op) {
    if (auto* a = std::get_if<ArchiveOp>(&op)) {
      const ULONGLONG bytes = FragmentBytes(*a);
      m_entries.push_back({'A', a->path, a->gen, a->ver, a->frag, 0, 0, 0, bytes, false});
      if (a->ver > 1) {
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
          const E& x = m_entries[i];
          if (x.path == a->path && x.gen == a->gen && x.ver == a->ver - 1 && (x.kind == 'R' || x.frag == a->frag)) {
            CountSuperseded(i);
            break;
          }
        }
      }
      ++m_stats.changes;
      ++m_stats.archived;
      m_stats.bytesArchived += bytes;
    } else if (auto* r = std::get_if<RenameOp>(&op)) {
      for (std::size_t i : Walk(r->from, r->oldGen, kAny))
        if (m_entries[i].kind != 'E') ++m_stats.changes;
      m_entries.push_back({'R', r->to, r->newGen, r->newVer, 0, r->from, r->oldGen, r->oldVer, 0, false});
      ++m_stats.changes;
    } else if (auto* d = std::get_if<DeleteOp>(&op)) {
      for (std::size_t i : Walk(d->path, d->gen, kAny))
        if (m_entries[i].kind != 'E') CountSuperseded(i);
    } else {
      const auto& e = std::get<ExtentOp>(op);
      m_entries.push_back({'E', e.path, e.gen, e.ver, e.frag, 0, 0, 0, 0, false});
      ++m_stats.changes;
    }
  }

  const Stats& stats() const { return m_stats; }

 private:
  static constexpr DWORD kAny = ~0u;
  struct E {
    char kind;  // 'A' archive, 'R' rename (at its new path), 'E' extent
    char path;
    DWORD gen, ver, frag;
    char oldPath;
    DWORD oldGen, oldVer;  // a rename's: the version it renamed
    ULONGLONG bytes;
    bool counted;
  };

  // The bytes of one fragment, straight from the record's definition.
  static ULONGLONG FragmentBytes(const ArchiveOp& a) {
    const ULONGLONG s = a.fileSize == a.fragmentSize ? 0 : a.fileSize, f = a.fragmentSize;
    if (f == 0) return s;
    if (s == 0) return f;
    if (f * a.frag < s) return std::min(f, s - f * a.frag);
    return s;
  }

  bool FreeFragment(char path, DWORD gen, DWORD ver, DWORD frag) const {
    return std::none_of(m_entries.begin(), m_entries.end(), [&](const E& x) {
      return x.path == path && x.gen == gen && x.ver == ver && (x.kind == 'R' || x.frag == frag);
    });
  }

  // The entries of a path and generation (and version) in index order.
  std::vector<std::size_t> Walk(char path, DWORD gen, DWORD ver) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      const E& x = m_entries[i];
      if (x.path == path && x.gen == gen && (ver == kAny || x.ver == ver)) out.push_back(i);
    }
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(m_entries[a].ver, m_entries[a].frag) < std::pair(m_entries[b].ver, m_entries[b].frag);
    });
    return out;
  }

  // The not yet counted archive an entry stands for, or none.
  const E* Resolve(std::size_t i) {
    E& e = m_entries[i];
    if (e.kind == 'A') return e.counted ? nullptr : &e;
    char path = e.kind == 'R' ? e.oldPath : e.path;
    DWORD gen = e.kind == 'R' ? e.oldGen : e.gen;
    const DWORD ver = e.kind == 'R' ? kAny : e.ver;
    // A rename stands for the versions up to the one it renamed, never for later ones at its old
    // path.
    DWORD newest = e.kind == 'R' ? e.oldVer : kAny;
    std::set<std::size_t> seen;
    for (bool again = true; again;) {
      again = false;
      for (std::size_t j : Walk(path, gen, ver)) {
        const E& c = m_entries[j];
        if (newest != kAny && c.ver > newest) return nullptr;
        if (!seen.insert(j).second) return nullptr;
        if (c.kind == 'A' && !c.counted) return &c;
        if (c.kind == 'R' && e.kind == 'R') {
          path = c.oldPath;
          gen = c.oldGen;
          newest = c.oldVer;
          again = true;
          break;
        }
      }
    }
    return nullptr;
  }

  void CountSuperseded(std::size_t i) {
    const E* a = Resolve(i);
    if (!a) return;
    const_cast<E*>(a)->counted = true;
    ++m_stats.changes;
    ++m_stats.superseded;
    m_stats.bytesSuperseded += a->bytes;
  }

  std::vector<E> m_entries;
  Stats m_stats;
};

// Random operations on a few paths, generations, versions and fragments, so that renames meet
// their own path and lower versions, and deletes, extents and newer versions meet renamed files.
Op RandomOp(std::mt19937& rng) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char path = char('a' + pick(3));
  const DWORD gen = DWORD(1 + pick(2)), ver = DWORD(1 + pick(3)), frag = DWORD(pick(3));
  switch (pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3: {
      static constexpr ULONGLONG sizes[] = {100, 150, 250, 300};
      return ArchiveOp{path, gen, ver, frag, sizes[pick(4)], 100};
    }
    case 4:
    case 5:
      return RenameOp{path, gen, DWORD(1 + pick(3)), char('a' + pick(3)), DWORD(1 + pick(2)), ver};
    case 6:
    case 7:
      return DeleteOp{path, gen, ver};
    default:
      return ExtentOp{path, gen, ver, frag};
  }
}

// A sequence that the model can follow exactly, with the model's statistics after each step.
struct Sequence {
  std::vector<Op> ops;
  std::vector<Stats> after;
};

Sequence MakeSequence(unsigned seed, std::size_t length) {
  std::mt19937 rng(seed);
  Model model;
  Sequence s;
  while (s.ops.size() < length) {
    Op op = RandomOp(rng);
    if (!model.Allowed(op)) continue;
    model.Apply(op);
    s.ops.push_back(op);
    s.after.push_back(model.stats());
  }
  return s;
}

// --- fixture -------------------------------------------------------------------------------------

class Superseded : public ::testing::Test {
 protected:
  // Real files; only the disk flushes are left out (a crash of the process keeps what reached
  // the file), which keeps thousands of reopens quick.
  std::unique_ptr<CCatalogueFileList> Open(tablestore::Env* env = nullptr) {
    auto list = std::make_unique<CCatalogueFileList>();
    list->SetEnv(env ? env : &m_noFlush);
    list->SetCommitPolicy(0, 0);
    EXPECT_EQ(list->OpenPath(m_file16.c_str(), true), 0u);
    return list;
  }
  void Run(CFileListInternal& list, const Sequence& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      ASSERT_EQ(Apply(list, s.ops[i], 1 + i), 0u) << "step " << i;
      const Stats got = StatsOf(list);
      ASSERT_EQ(got, s.after[i]) << "step " << i;
      ASSERT_LE(got.superseded, got.archived);
      ASSERT_LE(got.bytesSuperseded, got.bytesArchived);
    }
  }

  tstest::FaultEnv m_noFlush{tstest::FaultEnv::Mode::CrashAfterBytes, ~0ull};
  tstest::TempDir m_dir;
  std::string m_file = m_dir.file("VOL.cat");
  std::u16string m_file16 = kv::Utf8ToUtf16(m_file);
};

// --- cases ---------------------------------------------------------------------------------------

TEST_F(Superseded, OneArchiveReachedAgainAndAgainIsCountedOnce) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    ULONGLONG superseded, bytes;
  };
  const std::vector<Case> cases = {
      {"renamed twice, deleted at the last path and then at the middle one",
       {ArchiveOp{'a', 1, 1, 0, 100, 100}, RenameOp{'a', 1, 1, 'b', 1, 1}, RenameOp{'b', 1, 1, 'c', 1, 1},
        DeleteOp{'c', 1, 1}, DeleteOp{'b', 1, 1}},
       1, 100},
      {"renamed, deleted at the new path and then at the old one",
       {ArchiveOp{'a', 1, 1, 0, 100, 100}, RenameOp{'a', 1, 1, 'b', 1, 1}, DeleteOp{'b', 1, 1}, DeleteOp{'a', 1, 1}},
       1, 100},
      {"reached through an extent and then as the previous version of its own fragment",
       {ArchiveOp{'f', 1, 1, 0, 200, 100}, ExtentOp{'f', 1, 1, 1}, ArchiveOp{'f', 1, 2, 1, 200, 100},
        ArchiveOp{'f', 1, 2, 0, 200, 100}},
       1, 100},
      {"a version archived at the old path after the rename, then the new path deleted",
       {ArchiveOp{'a', 1, 1, 0, 100, 100}, RenameOp{'a', 1, 1, 'b', 1, 1}, ArchiveOp{'a', 1, 2, 0, 120, 120},
        DeleteOp{'b', 1, 1}},
       1, 100},
      {"a newer version through a rename, then the old path deleted",
       {ArchiveOp{'a', 1, 1, 0, 100, 100}, RenameOp{'a', 1, 1, 'b', 1, 1}, ArchiveOp{'b', 1, 2, 0, 70, 70},
        DeleteOp{'a', 1, 1}},
       1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_file);
    auto list = Open();
    for (std::size_t i = 0; i < c.ops.size(); ++i) ASSERT_EQ(Apply(*list, c.ops[i], 1 + i), 0u);
    Stats s = StatsOf(*list);
    EXPECT_EQ(s.superseded, c.superseded);
    EXPECT_EQ(s.bytesSuperseded, c.bytes);
    // What was counted is remembered by the file: the same deletes again count nothing.
    ASSERT_EQ(list->Close(), 0u);
    list = Open();
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      if (!std::holds_alternative<DeleteOp>(c.ops[i])) continue;
      ASSERT_EQ(Apply(*list, c.ops[i], 100 + i), 0u);
    }
    EXPECT_EQ(StatsOf(*list).superseded, c.superseded);
  }
}

TEST_F(Superseded, RandomSequencesAgreeWithTheModelAcrossReopen) {
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Sequence s = MakeSequence(seed, 60);
    std::filesystem::remove(m_file);
    const std::size_t half = s.ops.size() / 2;
    {
      auto list = Open();
      Run(*list, s, 0, half);
      ASSERT_EQ(list->Close(), 0u);
    }
    auto list = Open();
    ASSERT_EQ(StatsOf(*list), s.after[half - 1]);
    // Marks made before the reopen decide what the rest of the sequence counts.
    Run(*list, s, half, s.ops.size());
    if (HasFatalFailure()) return;
  }
}

TEST_F(Superseded, ACrashAtAnyByteOfTheLastCommitKeepsCountsAndMarksTogether) {
  for (unsigned seed : {7u, 19u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Sequence s = MakeSequence(seed, 48);
    const std::size_t committed = 30, crashed = 40;
    std::filesystem::remove(m_file);
    {
      auto list = Open();
      Run(*list, s, 0, committed);
      ASSERT_EQ(list->Close(), 0u);
    }
    const std::vector<std::uint8_t> base = tstest::ReadAll(m_file);

    // How many bytes the commit of the next steps writes.
    std::uint64_t commitBytes = 0;
    {
      tstest::FaultEnv env(tstest::FaultEnv::Mode::CrashAfterBytes, ~0ull);
      auto list = Open(&env);
      Run(*list, s, committed, crashed);
      ASSERT_EQ(list->Commit(), 0u);
      commitBytes = env.written();
      list.reset();
    }
    ASSERT_GT(commitBytes, 0u);

    // A cut inside a page tears that page whatever the byte, so the test cuts at every page
    // boundary and the bytes beside it and samples the bytes between; CATALOGUE_CRASH_STRIDE=1
    // tries every byte (minutes).
    std::uint64_t stride = 251;
    if (const char* v = std::getenv("CATALOGUE_CRASH_STRIDE")) stride = std::max(1ull, std::strtoull(v, nullptr, 10));
    std::vector<std::uint64_t> cuts;
    for (std::uint64_t cut = 0; cut <= commitBytes; ++cut) {
      const std::uint64_t inPage = cut % tablestore::kSlotSize;
      if (cut % stride == 0 || inPage <= 1 || inPage == tablestore::kSlotSize - 1 || cut == commitBytes)
        cuts.push_back(cut);
    }
    for (const std::uint64_t cut : cuts) {
      tstest::WriteAll(m_file, base);
      {
        tstest::FaultEnv env(tstest::FaultEnv::Mode::CrashAfterBytes, cut);
        auto list = Open(&env);
        for (std::size_t i = committed; i < crashed; ++i) ASSERT_EQ(Apply(*list, s.ops[i], 1 + i), 0u);
        const DWORD result = list->Commit();
        ASSERT_EQ(result == 0, cut == commitBytes) << "cut " << cut;
        list.reset();
      }
      // The file holds one of the two commits whole; from there on the sequence goes on to agree
      // with the model, which it would not if a mark had been lost or kept without its count.
      auto list = Open();
      const Stats got = StatsOf(*list);
      std::size_t next;
      if (got == s.after[committed - 1]) {
        next = committed;
      } else {
        ASSERT_EQ(got, s.after[crashed - 1]) << "cut " << cut;
        next = crashed;
      }
      Run(*list, s, next, s.ops.size());
      if (HasFatalFailure()) {
        ADD_FAILURE() << "cut " << cut;
        return;
      }
    }
  }
}

}  // namespace
