// A list file that does not read back whole is refused, by the writer and by a reader alike, and
// says what is wrong and where: cut short of its last commit (to nothing, inside its commit
// records, by a page, by a byte) or with its commit records or page map damaged, at the open;
// with bytes flipped in any other page of the list, at the first read that reaches that page,
// which the open itself does not make. Bytes flipped where nothing of the list lives (a free
// page) change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

namespace {

constexpr std::size_t kSlot = 4096;

// A list of a few hundred records written in many commits, so that both meta slots hold a
// record, pages were rewritten (free slots hold stale pages) and the map has its pages.
std::vector<std::uint8_t> MakeList(const std::string& path) {
  {
    List list;
    EXPECT_EQ(0u, list.OpenPath(kv::Utf8ToUtf16(path).c_str(), true));
    list.SetCommitPolicy(40, 0);
    for (int i = 0; i < 400; ++i) {
      Rec r(kBoth, kv::Utf8ToUtf16("d" + std::to_string(i % 13) + "/f" + std::to_string(i)), std::uint64_t(i),
            kv::Utf8ToUtf16("r" + std::to_string(i)));
      EXPECT_EQ(0u, list.Append(r));
    }
    EXPECT_EQ(0u, list.Close());
  }
  return ReadAll(path);
}

// The user header and every record in both partitions, or the failure met on the way.
std::string ReadBack(CFileListInternal& list) {
  std::string out;
  Header header;
  if (DWORD e = list.GetUserHeader(&header, sizeof header)) return "header error " + std::to_string(e);
  try {
    for (int p = 0; p < 2; ++p)
      for (auto it = list.begin(p); it != list.end(p); ++it) out += kv::Utf16ToUtf8(R(*it)->Second()) + ",";
  } catch (FileListError e) {
    out += "error " + std::to_string(e);
  }
  return out;
}

// Opened by a reader and by the writer, each read back whole when it opened; the damage each
// names after its open and its reads.
struct Outcome {
  DWORD writer = 0, reader = 0;
  FileListDamage writerDamage, readerDamage;
  std::string records, readerRecords;
};

Outcome Open(const std::string& path, bool create = false) {
  Outcome o;
  {
    List reader;
    o.reader = reader.AttachPath(kv::Utf8ToUtf16(path).c_str());
    if (o.reader == 0) o.readerRecords = ReadBack(reader);
    o.readerDamage = reader.GetDamage();
  }
  List writer;
  o.writer = writer.OpenPath(kv::Utf8ToUtf16(path).c_str(), create);
  if (o.writer == 0) o.records = ReadBack(writer);
  o.writerDamage = writer.GetDamage();
  return o;
}

std::vector<std::uint8_t> Flipped(std::vector<std::uint8_t> bytes, std::size_t at, std::size_t n = 64) {
  for (std::size_t i = at; i < at + n && i < bytes.size(); ++i) bytes[i] ^= 0xFF;
  return bytes;
}

TEST(IntegrityTest, AFileCutShortOfItsLastCommitIsRefusedWithTheLengthItHasAndTheOneItNeeds) {
  TempDir dir;
  const std::string path = dir.file("cut.cat");
  const auto whole = MakeList(path);
  const std::size_t size = whole.size();
  ASSERT_EQ(0u, size % kSlot);
  const std::string all = Open(path).records;
  ASSERT_EQ(std::string::npos, all.find("error"));

  struct Case {
    const char* what;
    std::size_t length;
    FileListDamage::Kind kind;
    std::uint64_t expected;  // the size the damage names as needed; ~0: not checked
  } cases[] = {
      {"to nothing", 0, FileListDamage::NoCommit, 0},
      {"inside the first commit record", 1000, FileListDamage::CutShort, 0},
      {"inside the second commit record", kSlot + 1000, FileListDamage::CutShort, ~0ull},
      {"to half", size / 2, FileListDamage::CutShort, size},
      {"by a page", size - kSlot, FileListDamage::CutShort, size},
      {"by a few bytes", size - 3, FileListDamage::CutShort, size},
      {"by one byte", size - 1, FileListDamage::CutShort, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(c.length)));
    const Outcome o = Open(path);
    EXPECT_EQ(ERROR_FILE_CORRUPT, o.writer);
    EXPECT_EQ(ERROR_FILE_CORRUPT, o.reader);
    for (const FileListDamage& d : {o.writerDamage, o.readerDamage}) {
      EXPECT_EQ(c.kind, d.kind);
      EXPECT_EQ(c.length, d.offset);
      if (c.expected != ~0ull) {
        EXPECT_EQ(c.expected, d.expected);
      }
    }
    // A refused file is left as it was: nothing is cut off or started again.
    EXPECT_EQ(c.length, FileSize(path));
  }

  // A writer that may make the list starts an empty file again (a list whose first commit never
  // happened); that is the caller's choice, not the open's.
  WriteAll(path, {});
  const Outcome fresh = Open(path, true);
  EXPECT_EQ(0u, fresh.writer);
  EXPECT_EQ("", fresh.records);

  // Bytes past the end of the last commit are a commit that a crash cut off: passed over, and
  // the writer cuts them away.
  auto longer = whole;
  longer.resize(size + kSlot + 100, 0x5A);
  WriteAll(path, longer);
  const Outcome tail = Open(path);
  EXPECT_EQ(0u, tail.reader);
  EXPECT_EQ(0u, tail.writer);
  EXPECT_EQ(all, tail.records);
  EXPECT_EQ(size, FileSize(path));
}

TEST(IntegrityTest, FlippedBytesAreRefusedAtThePageTheyDamageUnlessNothingOfTheListIsThere) {
  TempDir dir;
  const std::string path = dir.file("flip.cat");
  const auto whole = MakeList(path);
  const std::string all = Open(path).records;
  // The newest commit's logical pages (u32 at payload offset 28 of its meta record) and the one
  // map page that locates them.
  auto gen = [&](int slot) { return Le64(whole.data() + kSlot * slot + 16 + 16); };
  const std::uint8_t* newest = whole.data() + kSlot * (gen(0) > gen(1) ? 0 : 1);
  const std::size_t live = Le32(newest + 16 + 28) + 1;
  ASSERT_EQ(1u, Le32(newest + 16 + 32)) << "one map level";

  const std::size_t map = std::size_t(Le32(newest + 16 + 36)) * kSlot;

  // Every page: flipped bytes in its middle refuse the open when they are in the map, fail the
  // read that reaches them (the walk of every record and the user header does) when they are in
  // another page of the list, naming that page either way, or were in a page no longer used,
  // which changes nothing.
  std::size_t refused = 0;
  for (std::size_t s = 2; s < whole.size() / kSlot; ++s) {
    SCOPED_TRACE("page at " + std::to_string(s * kSlot));
    WriteAll(path, Flipped(whole, s * kSlot + 2000));
    const Outcome o = Open(path);
    EXPECT_EQ(o.writer, o.reader);
    EXPECT_EQ(o.records, o.readerRecords);
    if (o.writer == 0 && o.records == all) continue;
    ++refused;
    if (s * kSlot == map) {
      EXPECT_EQ(ERROR_FILE_CORRUPT, o.writer);
    } else {
      EXPECT_EQ(0u, o.writer);
      EXPECT_NE(std::string::npos, o.records.find("error " + std::to_string(ERROR_FILE_CORRUPT))) << o.records;
    }
    for (const FileListDamage& d : {o.writerDamage, o.readerDamage}) {
      EXPECT_EQ(FileListDamage::Checksum, d.kind);
      EXPECT_EQ(s * kSlot, d.offset);
    }
  }
  EXPECT_EQ(live, refused);

  // The two commit records: flipped bytes anywhere in either are no torn write, whichever
  // record they hit (the newest, the one before, or both at once).
  for (std::size_t at = 0; at < 2 * kSlot; at += 64) {
    for (std::size_t shift : {std::size_t(0), std::size_t(32)}) {
      if (at + shift + 64 > 2 * kSlot) continue;
      SCOPED_TRACE("commit records at " + std::to_string(at + shift));
      WriteAll(path, Flipped(whole, at + shift));
      const Outcome o = Open(path);
      EXPECT_EQ(ERROR_FILE_CORRUPT, o.writer);
      EXPECT_EQ(ERROR_FILE_CORRUPT, o.reader);
      for (const FileListDamage& d : {o.writerDamage, o.readerDamage}) {
        EXPECT_EQ(FileListDamage::CommitRecord, d.kind);
        EXPECT_GE(d.offset, at + shift);
        EXPECT_LT(d.offset, at + shift + 64);
      }
    }
  }
}

TEST(IntegrityTest, APageMovedWholeIntoAnotherPlaceIsRefusedThoughItsChecksumHolds) {
  TempDir dir;
  const std::string path = dir.file("moved.cat");
  auto bytes = MakeList(path);
  // The newest user header page copied over the newest heap page: a sealed page, but not the
  // one the map names there.
  std::size_t header = 0, heap = 0;
  for (std::size_t s = 2; s < bytes.size() / kSlot; ++s) {
    const std::uint8_t* p = bytes.data() + s * kSlot;
    if (Crc32cRef(p + 4, 4092) != Le32(p)) continue;
    if (p[4] == 7 && (!header || Le32(p + 12) > Le32(bytes.data() + header * kSlot + 12))) header = s;
    if (p[4] == 3 && (!heap || Le32(p + 12) > Le32(bytes.data() + heap * kSlot + 12))) heap = s;
  }
  ASSERT_TRUE(header && heap);
  std::copy_n(bytes.begin() + std::ptrdiff_t(header * kSlot), kSlot, bytes.begin() + std::ptrdiff_t(heap * kSlot));
  WriteAll(path, bytes);
  const Outcome o = Open(path);
  // Every page the last commit wrote is in use, the newest heap page among them: the open takes
  // the file, the read that reaches that page refuses it.
  EXPECT_EQ(0u, o.writer);
  EXPECT_NE(std::string::npos, o.records.find("error " + std::to_string(ERROR_FILE_CORRUPT))) << o.records;
  EXPECT_EQ(FileListDamage::PageHeader, o.writerDamage.kind);
  EXPECT_EQ(heap * kSlot, o.writerDamage.offset);
}

}  // namespace

namespace {

// Where the newest commit of a list keeps things, read from the file as the format lays it out:
// its commit record, its one map page, each logical page's slot, the rightmost leaf of the
// block order (partition 0) and the newest heap page.
struct Layout {
  std::size_t meta = 0, map = 0, lastLeaf = 0, heapTail = 0;
};

Layout LayoutOf(const std::vector<std::uint8_t>& f) {
  Layout l;
  l.meta = Le64(f.data() + 32) > Le64(f.data() + kSlot + 32) ? 0 : kSlot;
  const std::uint8_t* meta = f.data() + l.meta + 16;
  EXPECT_EQ(1u, Le32(meta + 32)) << "one map level";
  l.map = std::size_t(Le32(meta + 36)) * kSlot;
  auto slotOf = [&](std::uint32_t logical) { return std::size_t(Le32(f.data() + l.map + 16 + 8 * logical)) * kSlot; };
  l.heapTail = slotOf(Le32(meta + 56));
  for (std::uint32_t i = 0; i < Le32(meta + 28); ++i) {
    const std::uint8_t* page = f.data() + slotOf(i);
    if (page[4] == 5 && (page[16 + 2] | page[16 + 3] << 8) == 0 && Le32(page + 16 + 8) == 0xFFFFFFFFu)
      l.lastLeaf = slotOf(i);
  }
  return l;
}

std::uint64_t Number(const CFileListIterator& it) { return R(*it)->Number(); }

}  // namespace

// The open pays for the commit records, the file's length and the map; a page is checked when a
// read first reaches it. So a page damaged away from the first search's path leaves the open and
// that search alone, and the read that reaches it fails with the error and the damage an open
// would have named: a search, a walk, an append, the copy of the file for upload, by the writer
// and by a reader.
TEST(IntegrityTest, DamageIsRefusedAtTheOpenOrAtTheFirstReadThatReachesIt) {
  TempDir dir;
  const std::string path = dir.file("far.cat");
  constexpr int kRecords = 2000;  // several leaves and heap pages under one branch
  {
    List list;
    ASSERT_EQ(0u, list.OpenPath(kv::Utf8ToUtf16(path).c_str(), true));
    for (int i = 0; i < kRecords; ++i) {
      Rec r(kBoth, kv::Utf8ToUtf16("f" + std::to_string(i)), std::uint64_t(i), kv::Utf8ToUtf16("r" + std::to_string(i)));
      ASSERT_EQ(0u, list.Append(r));
    }
    ASSERT_EQ(0u, list.Close());
  }
  const auto whole = ReadAll(path);
  const Layout l = LayoutOf(whole);
  ASSERT_TRUE(l.lastLeaf && l.heapTail && l.lastLeaf != l.heapTail);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool atOpen;
    FileListDamage::Kind kind;
    std::uint64_t offset;
  } cases[] = {
      {"a byte flipped in the last leaf of the block order", Flipped(whole, l.lastLeaf + 2000, 1), false,
       FileListDamage::Checksum, l.lastLeaf},
      {"a byte flipped in the newest page of records", Flipped(whole, l.heapTail + 3000, 1), false,
       FileListDamage::Checksum, l.heapTail},
      {"a byte flipped in the page map", Flipped(whole, l.map + 100, 1), true, FileListDamage::Checksum, l.map},
      {"a byte flipped in the last commit record's magic", Flipped(whole, l.meta + 16, 1), true,
       FileListDamage::CommitRecord, l.meta + 16},
      {"cut by a page", std::vector<std::uint8_t>(whole.begin(), whole.end() - kSlot), true, FileListDamage::CutShort,
       whole.size() - kSlot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(path, c.bytes);
    const std::u16string file = kv::Utf8ToUtf16(path);
    const FileListDamage expected{c.kind, c.offset, c.kind == FileListDamage::CutShort ? whole.size() : 0};
    auto same = [&](const FileListDamage& d) {
      EXPECT_EQ(expected.kind, d.kind);
      EXPECT_EQ(expected.offset, d.offset);
      EXPECT_EQ(expected.Describe(), d.Describe());
    };
    auto fails = [&](auto&& read) {
      try {
        read();
        ADD_FAILURE() << "read through the damage";
      } catch (FileListError e) {
        EXPECT_EQ(ERROR_FILE_CORRUPT, e);
      }
    };
    Rec first(kBoth, u"", 0), last(kBoth, u"", kRecords - 1);
    {
      List writer;
      const DWORD opened = writer.OpenPath(file.c_str(), false);
      if (c.atOpen) {
        EXPECT_EQ(ERROR_FILE_CORRUPT, opened);
        same(writer.GetDamage());
        List reader;
        EXPECT_EQ(ERROR_FILE_CORRUPT, reader.AttachPath(file.c_str()));
        same(reader.GetDamage());
        EXPECT_EQ(c.bytes, ReadAll(path));
        continue;
      }
      ASSERT_EQ(0u, opened);
      EXPECT_EQ(FileListDamage::None, writer.GetDamage().kind);
      // The copy for upload reads every page of the commit: it does not carry the damage away.
      EXPECT_EQ(ERROR_FILE_CORRUPT, writer.Handle().CopyTo(dir.file16("copy.cat").c_str()));
      EXPECT_EQ(0u, Number(writer.find(0, first)));
      EXPECT_EQ(FileListDamage::None, writer.GetDamage().kind);
      fails([&] { return Number(writer.find(0, last)); });
      same(writer.GetDamage());
      // An append has to read the end of the order: refused, and nothing more is committed.
      Rec next(kBoth, u"next", kRecords);
      EXPECT_EQ(ERROR_FILE_CORRUPT, writer.Append(next));
      EXPECT_EQ(ERROR_FILE_CORRUPT, writer.Commit());
    }
    EXPECT_EQ(c.bytes, ReadAll(path));
    List reader;
    ASSERT_EQ(0u, reader.AttachPath(file.c_str()));
    EXPECT_EQ(0u, Number(reader.find(0, first)));
    fails([&] {
      for (auto it = reader.begin(0); it != reader.end(0); ++it) Number(it);
    });
    same(reader.GetDamage());
    EXPECT_EQ(ERROR_FILE_CORRUPT, reader.Handle().CopyTo(dir.file16("copy.cat").c_str()));
  }
}
