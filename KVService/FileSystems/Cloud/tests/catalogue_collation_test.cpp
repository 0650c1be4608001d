// The name-index collation on its own: character maps, weights, bounded keys and tie-breaks.
// Expected values are worked out by hand from the maps (A a B b ... Z z, then [ \ ] ^ _ `),
// the weights (end 0, '/' 1, anything else its mapped value + 1, in 16 bits) and the key order
// (generation, version, fragment; a missing key ends the comparison as equal).
#include <gtest/gtest.h>

#include "PathCmp.h"

namespace {

constexpr DWORD N = CPathCmp::NoKey;

struct Keyed : CPathCmp {
  Keyed(DWORD f = N, DWORD g = N, DWORD v = N, ULONGLONG len = WholePath, bool exact = true)
      : f(f), g(g), v(v), len(len), exact(exact) {}
  DWORD GetFragmentKey() const override { return f; }
  DWORD GetGenerationKey() const override { return g; }
  DWORD GetVersionKey() const override { return v; }
  ULONGLONG GetCompareLength() const override { return len; }
  bool IsExactCase() const override { return exact; }
  DWORD f, g, v;
  ULONGLONG len;
  bool exact;
};

int Sign(LONG r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

TEST(CatalogueCollation, CharacterMaps) {
  struct Row {
    char16_t c;
    WORD interleaved, folded;
  };
  const Row rows[] = {
      {u'A', 65, 65},   {u'a', 66, 65},   {u'B', 67, 67},   {u'b', 68, 67},
      {u'Z', 115, 115}, {u'z', 116, 115}, {u'[', 117, 117}, {u'\\', 118, 118},
      {u']', 119, 119}, {u'^', 120, 120}, {u'_', 121, 121}, {u'`', 122, 122},
      {u'{', 123, 123}, {u'/', 47, 47},   {u'0', 48, 48},   {u'@', 64, 64},
      {0x00E9, 0x00E9, 0x00E9},           {0x00C9, 0x00C9, 0x00C9},
      {0xFFFF, 0xFFFF, 0xFFFF},           {0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.c));
    EXPECT_EQ(CPathCmp::InterleavedUnit(r.c), r.interleaved);
    EXPECT_EQ(CPathCmp::CaseFoldedUnit(r.c), r.folded);
    EXPECT_EQ(CPathCmp::RawUnit(r.c), r.c);
  }
}

TEST(CatalogueCollation, CollateReturnsTheWeightDifference) {
  struct Row {
    const char16_t* p;
    const char16_t* q;
    ULONGLONG n;
    CPathCmp::CharMap map;
    LONG expected;
  };
  const auto raw = &CPathCmp::RawUnit;
  const auto il = &CPathCmp::InterleavedUnit;
  const auto cf = &CPathCmp::CaseFoldedUnit;
  const Row rows[] = {
      {u"a", u"b", ~0ull, raw, 98 - 99},
      {u"ab", u"a", ~0ull, raw, 99 - 0},      // longer name after its prefix
      {u"a", u"ab", ~0ull, raw, 0 - 99},
      {u"a/b", u"a0", ~0ull, raw, 1 - 49},    // '/' before every other character
      {u"a/b", u"ab", ~0ull, il, 1 - 69},
      {u"a", u"a/", ~0ull, raw, 0 - 1},       // end of name before '/'
      {u"A", u"a", ~0ull, il, 66 - 67},
      {u"a", u"B", ~0ull, il, 67 - 68},
      {u"B", u"a", ~0ull, raw, 67 - 98},      // raw units: upper case first
      {u"A", u"a", ~0ull, cf, 0},
      {u"Z", u"_", ~0ull, il, 116 - 122},
      {u"z", u"[", ~0ull, il, 117 - 118},
      {u"`", u"{", ~0ull, il, 123 - 124},
      {u"[", u"a", ~0ull, raw, 92 - 98},      // raw: '[' before the lower-case letters
      {u"abc", u"abd", 2, raw, 0},            // only two units looked at
      {u"abc", u"abd", 3, raw, 100 - 101},
      {u"x", u"y", 0, raw, 0},
      {u"a\uFFFF", u"a", ~0ull, raw, 0},      // 0xFFFF weighs like the end of a name
      {u"a", u"a\uFFFF", ~0ull, il, 0},
      {u"a\uFFFFz", u"a", ~0ull, cf, 0},
      {u"\u00e9", u"\u00c9", ~0ull, raw, 0xEA - 0xCA},
      {u"\u00e9", u"\u00c9", ~0ull, il, 0xEA - 0xCA},
      {u"\u00e9", u"\u00c9", ~0ull, cf, 0xEA - 0xCA},  // non-ASCII letters never fold
      {u"", u"", ~0ull, raw, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
    EXPECT_EQ(CPathCmp::Collate(r.p, r.q, r.n, r.map), r.expected);
  }
}

TEST(CatalogueCollation, SubtreeFollowsItsDirectory) {
  const char16_t* ordered[] = {u"0", u"0/dir", u"0/dir/file", u"0/dir/file/x", u"0/dir0",
                               u"0/dirA", u"0/dira", u"0/dirB", u"0/dir_", u"0/dir{"};
  Keyed k;
  for (bool flag : {false, true})
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
      if (!flag && i >= 5) break;  // raw units order A B a, checked below
      SCOPED_TRACE(testing::Message() << "flag " << flag << " at " << i);
      EXPECT_LT(k.ComparePath(k, ordered[i], ordered[i + 1], flag), 0);
      EXPECT_GT(k.ComparePath(k, ordered[i + 1], ordered[i], flag), 0);
    }
}

TEST(CatalogueCollation, MapFollowsFlagAndBothSidesExactness) {
  Keyed exact(N, N, N), folding(N, N, N, CPathCmp::WholePath, false);
  EXPECT_LT(exact.ComparePath(exact, u"A", u"a", true), 0);
  EXPECT_EQ(exact.ComparePath(folding, u"A", u"a", true), 0);  // either side may ask to fold
  EXPECT_EQ(folding.ComparePath(exact, u"a", u"A", true), 0);
  EXPECT_LT(folding.ComparePath(exact, u"B", u"a", false), 0);  // flag false: raw units
  EXPECT_NE(folding.ComparePath(folding, u"\u00e9", u"\u00c9", true), 0);
}

TEST(CatalogueCollation, TieBreakKeys) {
  struct Row {
    Keyed mine, theirs;
    int sign;
  };
  const Row rows[] = {
      {Keyed(0, 1, 1), Keyed(0, 2, 1), -1},          // generation first
      {Keyed(9, 1, 9), Keyed(0, 2, 0), -1},          // ... whatever the other keys say
      {Keyed(0, 2, 1), Keyed(0, 2, 2), -1},          // then version
      {Keyed(9, 2, 1), Keyed(0, 2, 2), -1},
      {Keyed(1, 2, 2), Keyed(0, 2, 2), 1},           // then fragment
      {Keyed(1, 2, 2), Keyed(1, 2, 2), 0},
      {Keyed(5, 2, N), Keyed(0, 2, 7), 0},           // no version: equal from there on
      {Keyed(5, 2, 7), Keyed(0, 2, N), 0},
      {Keyed(N, N, N), Keyed(3, 4, 5), 0},           // no keys at all matches any entry
      {Keyed(0, 0xFFFFFFFE, 0), Keyed(0, 1, 0), 1},  // keys are unsigned
      {Keyed(N, 3, 1), Keyed(0, 4, 1), -1},          // no fragment key, generation decides
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
    EXPECT_EQ(Sign(r.mine.ComparePath(r.theirs, u"0/f", u"0/f", true)), r.sign);
  }
  // The keys only break ties: a different path decides first.
  EXPECT_LT(Keyed(0, 9, 9).ComparePath(Keyed(0, 1, 1), u"0/a", u"0/b", true), 0);
}

TEST(CatalogueCollation, BoundedKeyIsAPrefixSearch) {
  Keyed dirKey(N, N, N, 5);  // "0/dir" is five units
  // Equal over the bound and the bound is the key's whole name: the key sorts first, also
  // against the name itself, so a lower bound lands on the first entry of the prefix.
  EXPECT_EQ(dirKey.ComparePath(Keyed(), u"0/dir", u"0/dir", true), -1);
  EXPECT_EQ(dirKey.ComparePath(Keyed(), u"0/dir", u"0/dir/f", true), -1);
  EXPECT_GT(dirKey.ComparePath(Keyed(), u"0/dir", u"0/a", true), 0);
  // A bound shorter than the key's name: equal over the bound, so the whole key name decides,
  // and a name that begins with the whole key compares equal.
  Keyed shortKey(N, N, N, 3);
  EXPECT_EQ(shortKey.ComparePath(Keyed(), u"0/dir", u"0/dir/f", true), 0);
  EXPECT_LT(shortKey.ComparePath(Keyed(), u"0/dir", u"0/diz", true), 0);
  // Bounded keys never reach the tie-break keys.
  EXPECT_EQ(Keyed(1, 1, 1, 3).ComparePath(Keyed(2, 2, 2), u"0/f", u"0/f/", true), -1);
  // A bound of zero on an empty key is the very first position.
  EXPECT_EQ(Keyed(N, N, N, 0).ComparePath(Keyed(), u"", u"", true), -1);
}

}  // namespace

// --- the same order through the records ----------------------------------------------------------

#include "CatalogueRecords.h"

namespace {

CCatArchive Archive(ULONGLONG block, const char16_t* path, DWORD fragment, DWORD generation, DWORD version) {
  return CCatArchive(block, path, 10, 10, 0, 0, 0, fragment, generation, version);
}

TEST(CatalogueRecordOrder, EventLogOrdersByBlockNumberAlone) {
  auto a = Archive(7, u"0/z", 0, 1, 1);
  CCatSync s(0, 8, 0, 0);
  CCatSearch atSeven(u"", 1, N, N, N, CPathCmp::WholePath, 7);
  CCatSearch big(u"", 1, N, N, N, CPathCmp::WholePath, 0x8000000000000000ull);
  EXPECT_EQ(atSeven.Compare(a, true, 0), 0);
  EXPECT_EQ(a.Compare(s, true, 0), -1);
  EXPECT_EQ(s.Compare(a, false, 0), 1);
  EXPECT_EQ(big.Compare(s, true, 0), 1);  // unsigned 64-bit
}

TEST(CatalogueRecordOrder, NameIndexEdgeCases) {
  auto upperA = Archive(1, u"A", 0, 1, 1), lowerA = Archive(2, u"a", 0, 1, 2), upperB = Archive(3, u"B", 0, 1, 1);
  EXPECT_LT(upperA.Compare(lowerA, true, 1), 0);
  EXPECT_LT(lowerA.Compare(upperB, true, 1), 0);
  // A folding key finds A and a alike; the keys decide between them.
  CCatSearch folding(u"a", 0, 1, 1, 0, CPathCmp::WholePath, 0);
  EXPECT_EQ(folding.Compare(upperA, true, 1), 0);
  EXPECT_LT(folding.Compare(lowerA, true, 1), 0);

  // A key without a version matches every version and fragment of its generation.
  CCatSearch anyVersion(u"0/f", 1, 4, N, N, CPathCmp::WholePath, 0);
  for (DWORD v : {1u, 2u, 77u})
    for (DWORD f : {0u, 5u}) EXPECT_EQ(anyVersion.Compare(Archive(1, u"0/f", f, 4, v), true, 1), 0);
  EXPECT_LT(anyVersion.Compare(Archive(1, u"0/f", 0, 5, 1), true, 1), 0);

  auto v1 = Archive(1, u"0/f", 3, 1, 1), v2 = Archive(2, u"0/f", 0, 1, 2), v2f1 = Archive(3, u"0/f", 1, 1, 2);
  EXPECT_LT(v1.Compare(v2, true, 1), 0);
  EXPECT_LT(v2.Compare(v2f1, true, 1), 0);

  // Renames stand under their new path with the new generation and version and no fragment.
  CCatRename moved(9, 0, u"old", u"/f", 1, 1, 1, 2);
  EXPECT_EQ(moved.Compare(v2f1, true, 1), 0);
  EXPECT_GT(moved.Compare(v1, true, 1), 0);

  // A sync without counts has generation key 0; with counts its generation.
  EXPECT_EQ(CCatSync(0, 1, 0, 0).GetGenerationKey(), 0u);
  EXPECT_EQ(CCatSync(0, 1, 0, 6).GetGenerationKey(), 6u);
  EXPECT_EQ(CCatSync(0, 1, 0, 6).GetVersionKey(), N);
  EXPECT_EQ(CCatDirectory(u"0", 0).GetGenerationKey(), N);
}

}  // namespace
