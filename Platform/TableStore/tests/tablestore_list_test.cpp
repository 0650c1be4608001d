// The list as the catalogue uses it: order in both partitions, searches, iterators, the user
// header, the insert hooks (nested appends, searches and type rewrites from inside them), the
// path table, open result codes and records that cannot be loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

namespace {

std::u16string U(const std::string& s) { return kv::Utf8ToUtf16(s); }

// What the list should hold, kept by the rule the list places by: after every record the new one
// does not sort before (the test records' Compare is a plain order, so std::upper_bound says
// where that is).
struct Model {
  struct Item {
    std::uint64_t number;
    std::u16string path;
    std::u16string id;
  };
  std::vector<Item> part[2];

  void Add(const Item& it, bool in0, bool in1) {
    if (in0)
      part[0].insert(std::upper_bound(part[0].begin(), part[0].end(), it,
                                      [](const Item& a, const Item& b) { return a.number < b.number; }),
                     it);
    if (in1)
      part[1].insert(std::upper_bound(part[1].begin(), part[1].end(), it,
                                      [](const Item& a, const Item& b) { return a.path < b.path; }),
                     it);
  }
};

std::vector<std::u16string> Walk(CFileListInternal& list, int p) {
  std::vector<std::u16string> ids;
  for (auto it = list.begin(p); it != list.end(p); ++it) ids.push_back(R(*it)->Second());
  return ids;
}

std::vector<std::u16string> WalkBack(CFileListInternal& list, int p) {
  std::vector<std::u16string> ids;
  auto b = list.begin(p);
  auto it = list.end(p);
  while (it != b) {
    --it;
    ids.push_back(R(*it)->Second());
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<std::u16string> Ids(const std::vector<Model::Item>& v) {
  std::vector<std::u16string> ids;
  for (const auto& i : v) ids.push_back(i.id);
  return ids;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = std::make_unique<List>(dir.u16().c_str());
    ASSERT_EQ(0u, list->Open(u"vol", true));
  }
  void Reopen() {
    ASSERT_EQ(0u, list->Close());
    list = std::make_unique<List>(dir.u16().c_str());
    ASSERT_EQ(0u, list->Open(u"vol", false));
  }

  TempDir dir;
  std::unique_ptr<List> list;
};

TEST_F(ListTest, BothPartitionsKeepTheirOrderThroughSplitsCommitsAndReopen) {
  std::mt19937 rng(7);
  Model model;
  list->SetCommitPolicy(700, 0);
  for (int i = 0; i < 6000; ++i) {
    // Few distinct numbers and paths, so that runs of equal records cross leaf boundaries.
    std::uint64_t number = rng() % 900;
    std::u16string path = U("3/p/" + std::to_string(rng() % 1500));
    std::u16string id = U("id" + std::to_string(i));
    BYTE kind = i % 7 == 0 ? kLogOnly : i % 11 == 0 ? kNameOnly : kBoth;
    Rec r(kind, path, number, id);
    ASSERT_EQ(0u, list->Append(r));
    model.Add({number, path, id}, kind != kNameOnly, kind != kLogOnly);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(model.part[p].size(), list->GetCount(p));
      EXPECT_EQ(Ids(model.part[p]), Walk(*list, p));
      EXPECT_EQ(Ids(model.part[p]), WalkBack(*list, p));
    }
    // Searches land where the model says, for keys present, absent and at both ends.
    for (std::uint64_t key : {0ull, 1ull, 450ull, 899ull, 900ull, 5000ull}) {
      Rec k(kBoth, u"", key);
      auto lo = std::lower_bound(model.part[0].begin(), model.part[0].end(), key,
                                 [](const Model::Item& a, std::uint64_t n) { return a.number < n; });
      auto hi = std::upper_bound(model.part[0].begin(), model.part[0].end(), key,
                                 [](std::uint64_t n, const Model::Item& a) { return n < a.number; });
      auto at = [&](List::iterator it) { return it == list->end(0) ? std::u16string(u"end") : it->Second(); };
      auto want = [&](std::vector<Model::Item>::iterator it) {
        return it == model.part[0].end() ? std::u16string(u"end") : it->id;
      };
      EXPECT_EQ(want(lo), at(list->lower_bound(0, k))) << key;
      EXPECT_EQ(want(hi), at(list->upper_bound(0, k))) << key;
      EXPECT_EQ(lo != hi ? want(lo) : u"end", at(list->find(0, k))) << key;
    }
    for (const char* name : {"3/p/0", "3/p/1000", "3/p/999", "3/p/99x", "0", "9"}) {
      Rec k(kBoth, U(name), 0);
      auto lo = std::lower_bound(model.part[1].begin(), model.part[1].end(), k.GetPathString(),
                                 [](const Model::Item& a, const std::u16string& s) { return a.path < s; });
      auto it = list->lower_bound(1, k);
      EXPECT_EQ(lo == model.part[1].end() ? u"end" : lo->id, it == list->end(1) ? u"end" : it->Second()) << name;
    }
    Reopen();
  }
}

TEST(ListDeepTest, ThreeLevelsOfTreeKeepOrderForAppendsAtTheEndAndInTheMiddle) {
  TempDir dir;
  List list(dir.u16().c_str());
  ASSERT_EQ(0u, list.Open(u"deep", true));
  // Ascending appends pack leaves full; then inserts all over the middle split leaves and
  // branches until the root splits into a third level.
  for (std::uint64_t i = 0; i < 100000; ++i) {
    Rec r(kLogOnly, u"", 2 * i);
    ASSERT_EQ(0u, list.Append(r));
  }
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> odd;
  for (int i = 0; i < 90000; ++i) odd.push_back(2 * (rng() % 100000) + 1);
  for (std::uint64_t n : odd) {
    Rec r(kLogOnly, u"", n);
    ASSERT_EQ(0u, list.Append(r));
  }
  ASSERT_EQ(0u, list.Close());
  ASSERT_EQ(0u, list.Open(u"deep", false));
  EXPECT_EQ(190000u, list.GetCount(0));
  std::uint64_t prev = 0, n = 0;
  for (auto it = list.begin(0); it != list.end(0); ++it, ++n) {
    ASSERT_LE(prev, it->Number());
    prev = it->Number();
  }
  EXPECT_EQ(190000u, n);
  for (int i = 0; i < 200; ++i) {
    std::uint64_t want = odd[rng() % odd.size()];
    Rec k(kLogOnly, u"", want);
    auto it = list.find(0, k);
    ASSERT_NE(list.end(0), it);
    EXPECT_EQ(want, it->Number());
    auto before = it;
    --before;
    EXPECT_LT(before->Number(), want);
  }
  auto last = list.end(0);
  --last;
  EXPECT_EQ(199998u, last->Number());
  Rec beyond(kLogOnly, u"", 199998);
  EXPECT_EQ(list.end(0), list.upper_bound(0, beyond));
}

TEST_F(ListTest, IteratorsFollowTheirRecordWhileRecordsAreInsertedBeforeIt) {
  for (int i = 0; i < 100; ++i) {
    Rec r(kLogOnly, u"", 1000 + i, U("n" + std::to_string(i)));
    ASSERT_EQ(0u, list->Append(r));
  }
  Rec key(kLogOnly, u"", 1050);
  auto it = list->find(0, key);
  ASSERT_NE(list->end(0), it);
  // Enough inserts in front of it to split its leaf several times.
  for (int i = 0; i < 3000; ++i) {
    Rec r(kLogOnly, u"", 1050 - 1 - (i % 40), U("x" + std::to_string(i)));
    ASSERT_EQ(0u, list->Append(r));
  }
  EXPECT_EQ(u"n50", it->Second());
  ++it;
  EXPECT_EQ(u"n51", it->Second());
  --it;
  --it;
  EXPECT_EQ(1049u, it->Number());
}

TEST_F(ListTest, EmptyPartitionsAndTheEdgesOfAWalk) {
  EXPECT_EQ(list->begin(0), list->end(0));
  Rec k(kBoth, u"a", 1);
  EXPECT_EQ(list->end(1), list->find(1, k));
  auto e = list->end(0);
  EXPECT_THROW(--e, FileListError);
  EXPECT_THROW(*list->end(0), FileListError);
  EXPECT_THROW(list->begin(2), FileListError);
  Rec r(kBoth, u"a", 1, u"only");
  ASSERT_EQ(0u, list->Append(r));
  auto b = list->begin(0);
  EXPECT_THROW(--b, FileListError);
  auto end = list->end(0);
  --end;
  EXPECT_EQ(list->begin(0), end);
  ++end;
  ++end;  // stepping past the end stays there
  EXPECT_EQ(list->end(0), end);
}

TEST_F(ListTest, UserHeaderIsWholeSizedAndSurvivesReopen) {
  Header h{};
  ASSERT_EQ(0u, list->GetUserHeader(h));
  EXPECT_TRUE(std::all_of(std::begin(h.bytes), std::end(h.bytes), [](std::uint8_t c) { return c == 0; }));
  for (int i = 0; i < 100; ++i) h.bytes[i] = std::uint8_t(i * 3);
  ASSERT_EQ(0u, list->SetUserHeader(h));
  std::uint8_t small[10];
  EXPECT_EQ(ERROR_INVALID_PARAMETER, list->SetUserHeader(small, sizeof small));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, list->GetUserHeader(small, sizeof small));
  Reopen();
  Header back{};
  ASSERT_EQ(0u, list->GetUserHeader(back));
  EXPECT_EQ(0, std::memcmp(h.bytes, back.bytes, sizeof h.bytes));

  List reader(dir.u16().c_str());
  ASSERT_EQ(0u, reader.Attach(u"vol"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reader.SetUserHeader(h));
  Header seen{};
  ASSERT_EQ(0u, reader.GetUserHeader(seen));
  EXPECT_EQ(0, std::memcmp(h.bytes, seen.bytes, sizeof h.bytes));
}

// The catalogue's use of the hooks in small: a file record's PostInsert in the name partition
// adds a node for its folder when the folder has none (a nested append, found by a search from
// inside the hook) and counts files in the header (read, change, write); a "gone" record's
// PreInsert marks the entries of its path with flag 0x10 by rewriting their stored type bytes.
TEST_F(ListTest, HooksSearchAppendAndRewriteTypesFromInsideAnAppend) {
  std::vector<std::string> calls;
  Hooks hooks;
  hooks.pre = [&](CFileListInternal& l, Rec& r, int p) {
    calls.push_back("pre" + std::to_string(p) + ":" + kv::Utf16ToUtf8(r.GetPathString()));
    if (r.Type() != kLogOnly || p != 1) return;
    Rec key(kNameOnly, r.GetPathString(), 0);
    for (auto it = l.find(1, key); it != l.end(1) && it->GetPathString() == r.GetPathString(); ++it) {
      CFileListPointer stored = *it;
      EXPECT_TRUE(l.SetObjectType(stored, BYTE(R(stored)->Type() | 0x10)));
      EXPECT_FALSE(l.SetObjectType(stored, kNameOnly));  // another kind: refused, nothing changes
    }
  };
  hooks.post = [&](CFileListInternal& l, Rec& r, CFileListPointer stored, const CFileListIterator& where, int p) {
    calls.push_back("post" + std::to_string(p) + ":" + kv::Utf16ToUtf8(r.GetPathString()));
    EXPECT_EQ(stored, *where);
    EXPECT_NE(&r, stored.get());  // the stored copy, not the caller's object
    if (p != 1 || r.Type() != kBoth) return;
    std::u16string path = r.GetPathString();
    std::u16string folder = path.substr(0, path.rfind(u'/'));
    Rec key(kNameOnly, folder, 0);
    if (l.find(1, key) == l.end(1)) {
      Rec node(kNameOnly, folder, 0, u"node:" + folder);
      ASSERT_EQ(0u, l.Append(node));
    }
    Header h;
    ASSERT_EQ(0u, l.GetUserHeader(&h, sizeof h));
    h.bytes[0] += 1;
    ASSERT_EQ(0u, l.SetUserHeader(&h, sizeof h));
  };
  g_hooks = &hooks;
  struct Reset {
    ~Reset() { g_hooks = nullptr; }
  } reset;

  Rec a(kBoth, u"d/f", 1, u"f1");
  ASSERT_EQ(0u, list->Append(a));
  EXPECT_EQ((std::vector<std::string>{"pre0:d/f", "pre1:d/f", "post0:d/f", "post1:d/f", "pre0:d", "pre1:d",
                                      "post1:d"}),
            calls);
  Rec b(kBoth, u"d/g", 2, u"g1");
  ASSERT_EQ(0u, list->Append(b));  // the folder node exists: no nested append
  Rec c(kBoth, u"d/f", 3, u"f2");
  ASSERT_EQ(0u, list->Append(c));
  Rec gone(kLogOnly, u"d/f", 4, u"gone");
  ASSERT_EQ(0u, list->Append(gone));
  g_hooks = nullptr;

  Reopen();
  std::vector<std::string> names;
  for (auto it = list->begin(1); it != list->end(1); ++it)
    names.push_back(kv::Utf16ToUtf8(it->Second()) + "/" + std::to_string(it->Type()));
  EXPECT_EQ((std::vector<std::string>{"node:d/3", "f1/17", "f2/17", "g1/1"}), names);
  // One stored record per append: the flag set through the name partition shows in the log too.
  std::vector<std::string> log;
  for (auto it = list->begin(0); it != list->end(0); ++it)
    log.push_back(kv::Utf16ToUtf8(it->Second()) + "/" + std::to_string(it->Type()));
  EXPECT_EQ((std::vector<std::string>{"f1/17", "g1/1", "f2/17", "gone/2"}), log);
  Header h;
  ASSERT_EQ(0u, list->GetUserHeader(h));
  EXPECT_EQ(3, h.bytes[0]);
}

TEST_F(ListTest, PathTableAndLargeRecordsRoundTrip) {
  std::u16string wide = u"\u00e9t\u00e9/\u4e2d\u6587/" + std::u16string(3000, u'\u0416');
  std::u16string narrow(6000, u'x');
  Rec big(kBoth, wide, 1, narrow);  // about 12 KB: a record over several pages
  ASSERT_EQ(0u, list->Append(big));
  for (int i = 0; i < 50; ++i) {
    Rec r(kBoth, U("p" + std::to_string(i)), 10 + i, u"\u00fc" + U(std::to_string(i)));
    ASSERT_EQ(0u, list->Append(r));
  }
  Reopen();
  Rec key(kBoth, u"", 1);
  auto it = list->find(0, key);
  ASSERT_NE(list->end(0), it);
  EXPECT_EQ(wide, it->GetPathString());
  EXPECT_EQ(narrow, it->Second());
  Rec k2(kBoth, u"", 33);
  CFileListPointer p = *list->find(0, k2);
  EXPECT_EQ(u"\u00fc23", R(p)->Second());

  CFileListPageRef page = list->GetPage(p->GetPageIndex());
  char16_t* copy = page->GetPath(R(p)->Index());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(std::u16string(u"\u00fc23"), copy);
  std::free(copy);
  EXPECT_EQ(nullptr, page->GetPath(100000));
  ASSERT_NE(nullptr, page->GetData(p->GetDataOffset(), false));
  EXPECT_EQ(R(p)->Type(), page->GetData(p->GetDataOffset(), false)[0]);
  EXPECT_EQ(nullptr, page->GetData(page->GetSize(), false));
  EXPECT_THROW(list->GetPage(0), FileListError);  // the user header, not a page of records
}

TEST_F(ListTest, OpenAnswersTheResultCodesTheCallersExpect) {
  List other(dir.u16().c_str());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Open(u"missing", false));
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(ERROR_SHARING_VIOLATION, other.Open(u"vol", false));  // this fixture's list writes it
  EXPECT_EQ(0u, other.Attach(u"vol"));                            // readers are welcome
  EXPECT_EQ(ERROR_INVALID_FUNCTION, other.Attach(u"vol"));
  Rec r(kBoth, u"a", 1);
  EXPECT_EQ(ERROR_ACCESS_DENIED, other.Append(r));
  EXPECT_EQ(0u, other.Close());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Attach(u"missing"));

  for (const char16_t* bad : {u"", u"a/b", u"..", u"a..b", u"a\\b", u"tab\tname", u"c:x", u"/abs"}) {
    EXPECT_EQ(ERROR_INVALID_NAME, other.Open(bad, true)) << kv::Utf16ToUtf8(bad);
    EXPECT_EQ(ERROR_INVALID_NAME, other.Attach(bad)) << kv::Utf16ToUtf8(bad);
  }
  EXPECT_EQ(ERROR_INVALID_NAME, other.Open(nullptr, true));

  // A list of another shape, and a file that is not a list at all.
  CFileListInternal shaped(dir.u16().c_str(), 64, 2, &Rec::Make);
  EXPECT_EQ(ERROR_INVALID_DATA, shaped.Attach(u"vol"));
  WriteAll(dir.file("junk.cat"), std::vector<std::uint8_t>(3 * 4096, 0x5A));
  EXPECT_EQ(ERROR_INVALID_DATA, other.Open(u"junk", false));
  EXPECT_EQ(ERROR_INVALID_DATA, other.Attach(u"junk"));

  EXPECT_EQ(0u, list->Close());
  EXPECT_EQ(0u, other.Open(u"vol", false));  // the first writer is gone
  EXPECT_EQ(ERROR_INVALID_FUNCTION, other.Open(u"vol", false));
}

TEST_F(ListTest, ARecordTheMakerCannotBringBackIsNotStored) {
  Rec keep(kBoth, u"k", 5, u"keep");
  ASSERT_EQ(0u, list->Append(keep));
  Rec noMemory(0x10, u"x", 6);   // the maker answers null for kind 0
  Rec refused(0x0F, u"y", 7);    // and throws 13 for 0x0F
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, list->Append(noMemory));
  EXPECT_EQ(ERROR_INVALID_DATA, list->Append(refused));
  Rec after(kBoth, u"z", 8, u"after");
  ASSERT_EQ(0u, list->Append(after));
  Reopen();
  EXPECT_EQ((std::vector<std::u16string>{u"keep", u"after"}), Walk(*list, 0));
  EXPECT_EQ((std::vector<std::u16string>{u"keep", u"after"}), Walk(*list, 1));
}

// A record entry whose lengths run past its page (a damaged or hostile copy of a list) is an
// error for that record; its neighbours still read, and walks step over it.
TEST_F(ListTest, AStoredRecordWhoseLengthsDoNotFitIsAnErrorForThatRecordOnly) {
  for (int i = 0; i < 5; ++i) {
    Rec r(kLogOnly, U("p" + std::to_string(i)), i, U("r" + std::to_string(i)));
    ASSERT_EQ(0u, list->Append(r));
  }
  Rec key(kLogOnly, u"", 2);
  CFileListPointer victim = *list->find(0, key);
  std::uint32_t page = victim->GetPageIndex(), offset = victim->GetDataOffset();
  victim.Reset();
  ASSERT_EQ(0u, list->Close());

  // Find the heap page in the file (kind 3 with that logical number) and break the entry's
  // path length, then seal the page again so only the entry is wrong.
  std::string path = dir.file("vol.cat");
  auto bytes = ReadAll(path);
  bool patched = false;
  for (std::size_t s = 2; s * 4096 < bytes.size() && !patched; ++s) {
    std::uint8_t* slot = bytes.data() + s * 4096;
    if (slot[4] == 3 && Le32(slot + 8) == page && Crc32cRef(slot + 4, 4092) == Le32(slot)) {
      SetLe32(slot + 16 + offset + 4, 0x7FFFFFF0u);
      Reseal(slot);
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  WriteAll(path, bytes);

  List reader(dir.u16().c_str());
  ASSERT_EQ(0u, reader.Attach(u"vol"));
  std::vector<std::string> seen;
  for (auto it = reader.begin(0); it != reader.end(0); ++it) {
    try {
      seen.push_back(kv::Utf16ToUtf8(it->Second()));
    } catch (FileListError e) {
      seen.push_back("error " + std::to_string(e));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"r0", "r1", "error 13", "r3", "r4"}), seen);
  // A search that has to compare against it fails with the same code.
  EXPECT_THROW(
      {
        try {
          reader.find(0, key);
        } catch (FileListError e) {
          EXPECT_EQ(ERROR_INVALID_DATA, e);
          throw;
        }
      },
      FileListError);
}

TEST_F(ListTest, APageWhoseChecksumFailsRefusesTheReadThatReachesItAndIsNamed) {
  for (int i = 0; i < 3; ++i) {
    Rec r(kLogOnly, u"p", i, U("r" + std::to_string(i)));
    ASSERT_EQ(0u, list->Append(r));
  }
  ASSERT_EQ(0u, list->Close());
  std::string path = dir.file("vol.cat");
  auto bytes = ReadAll(path);
  std::size_t damaged = 0;
  for (std::size_t s = 2; s * 4096 < bytes.size(); ++s)
    if (bytes[s * 4096 + 4] == 3) {  // every heap page
      bytes[s * 4096 + 100] ^= 0xFF;
      if (!damaged) damaged = s * 4096;
    }
  WriteAll(path, bytes);
  List reader(dir.u16().c_str());
  ASSERT_EQ(0u, reader.Attach(u"vol"));
  EXPECT_EQ(3u, reader.GetCount(0));
  EXPECT_THROW(
      {
        try {
          reader.begin(0)->Second();
        } catch (FileListError e) {
          EXPECT_EQ(ERROR_FILE_CORRUPT, e);
          throw;
        }
      },
      FileListError);
  EXPECT_EQ(FileListDamage::Checksum, reader.GetDamage().kind);
  EXPECT_EQ(damaged, reader.GetDamage().offset);
}

TEST_F(ListTest, AppendsFromSeveralThreadsAreSerialisedBesideSearchesAndWalks) {
  list->SetCommitPolicy(500, 0);
  const int perThread = 1500;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Rec r(kBoth, U("t" + std::to_string(t) + "/" + std::to_string(i)), std::uint64_t(t) * 100000 + i,
              U(std::to_string(t) + ":" + std::to_string(i)));
        if (list->Append(r) != 0) failed = true;
      }
    });
  threads.emplace_back([&] {
    // A walk bracketed by BeginQuery sees no append half done: both partitions agree.
    for (int round = 0; round < 30; ++round) {
      if (list->BeginQuery() != 0) failed = true;
      std::uint64_t n0 = 0, n1 = 0;
      for (auto it = list->begin(0); it != list->end(0); ++it) ++n0;
      for (auto it = list->begin(1); it != list->end(1); ++it) ++n1;
      if (n0 != n1 || n0 != list->GetCount(0)) failed = true;
      list->EndQuery();
      Rec key(kBoth, u"t1/7", 0);
      auto it = list->find(1, key);
      if (it != list->end(1) && it->Number() != 100007) failed = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  Reopen();
  EXPECT_EQ(3u * perThread, list->GetCount(0));
  std::uint64_t prev = 0;
  for (auto it = list->begin(0); it != list->end(0); ++it) {
    EXPECT_LE(prev, it->Number());
    prev = it->Number();
  }
}

}  // namespace
