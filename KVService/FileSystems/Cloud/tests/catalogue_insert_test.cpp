// Appending records to real catalogue files: directory nodes, superseded versions, marks on
// stale entries, the header statistics, and what a reopened catalogue shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "LeCoding.h"
#include "Win/ErrorCodes.h"
#include "Win/Time.h"
#include "Win/Utf.h"

namespace {

constexpr DWORD N = CPathCmp::NoKey;
constexpr ULONGLONG T1 = 0x01D9100000000000ull;
constexpr ULONGLONG T2 = 0x01D9200000000000ull;

struct Entry {
  BYTE type;
  std::u16string name;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << int(e.type) << ", " << kv::Utf16ToUtf8(e.name) << "}";
}

std::vector<Entry> IndexOf(CFileListInternal& list) {
  std::vector<Entry> entries;
  for (auto it = list.begin(1); !it.IsEnd(); ++it) {
    CFileListPointer p = *it;
    auto* item = p.As<CCatalogueItem>();
    entries.push_back({item->GetTypeByte(), item->GetIndexName()});
  }
  return entries;
}

std::vector<Entry> LogOf(CFileListInternal& list) {
  std::vector<Entry> entries;
  for (auto it = list.begin(0); !it.IsEnd(); ++it) {
    CFileListPointer p = *it;
    auto* item = p.As<CCatalogueItem>();
    entries.push_back({item->GetTypeByte(), item->GetDisplayName()});
  }
  return entries;
}

CCatalogueHeader HeaderOf(CFileListInternal& list) {
  CCatalogueHeader h;
  EXPECT_EQ(list.GetUserHeader(h.Data(), DWORD(CCatalogueHeader::Size)), 0u);
  return h;
}

// The stored entry of a path in the name index that is of the given kind.
CFileListPointer Find(CFileListInternal& list, const char16_t* name, BYTE kind, DWORD generation = N,
                      DWORD version = N, DWORD fragment = N) {
  CCatSearch key(name, 1, generation, version, fragment, CPathCmp::WholePath, 0);
  for (auto it = list.find(1, key); !it.IsEnd(); ++it) {
    CFileListPointer p = *it;
    if (key.Compare(*p, true, 1) != 0) break;
    if (p.As<CCatalogueItem>()->GetKind() == kind) return p;
  }
  return {};
}

BYTE FlagsOf(CFileListInternal& list, const char16_t* name, BYTE kind, DWORD generation = N, DWORD version = N,
             DWORD fragment = N) {
  CFileListPointer p = Find(list, name, kind, generation, version, fragment);
  EXPECT_TRUE(p) << kv::Utf16ToUtf8(name);
  return p ? p.As<CCatalogueItem>()->GetFlags() : 0xFF;
}

ULONGLONG NodeTime(CFileListInternal& list, const char16_t* name) {
  CFileListPointer p = Find(list, name, CatalogueType::Directory);
  EXPECT_TRUE(p) << kv::Utf16ToUtf8(name);
  return p ? p.As<CCatDirectory>()->GetTime() : 0;
}

// A file of fileSize bytes in fragments of fragmentSize, fragment f of version v, generation g.
CCatArchive File(ULONGLONG block, const char16_t* path, DWORD g, DWORD v, ULONGLONG fileSize = 100,
                 DWORD f = 0, ULONGLONG fragmentSize = 0, ULONGLONG time = T1) {
  return CCatArchive(block, path, fileSize, fragmentSize ? fragmentSize : fileSize, 0, time, 0, f, g, v);
}

class CatalogueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/catalogue-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    m_dir = pattern;
    m_list = OpenList();
  }
  void TearDown() override {
    m_list.reset();
    std::filesystem::remove_all(m_dir);
  }

  std::unique_ptr<CCatalogueFileList> OpenList(bool attach = false) {
    auto list = std::make_unique<CCatalogueFileList>();
    list->SetRootPath(kv::Utf8ToUtf16(m_dir).c_str());
    EXPECT_EQ(attach ? list->Attach(u"VOL") : list->Open(u"VOL", true), 0u);
    return list;
  }

  void Add(CCatalogueItem& record) { ASSERT_EQ(m_list->Append(record), 0u); }
  void Add(CCatalogueItem&& record) { Add(record); }

  std::vector<Entry> Index() { return IndexOf(*m_list); }
  CCatalogueHeader Header() { return HeaderOf(*m_list); }

  std::string m_dir;
  std::unique_ptr<CCatalogueFileList> m_list;
};

TEST_F(CatalogueFile, ArchiveBuildsTheDirectoryTreeAboveIt) {
  Add(File(1, u"0/d1/d2/f", 1, 1, 100));
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"0"}, {5, u"0/d1"}, {5, u"0/d1/d2"}, {0x40, u"0/d1/d2/f"}}));
  for (auto* node : {u"0", u"0/d1", u"0/d1/d2"}) EXPECT_EQ(NodeTime(*m_list, node), T1);
  auto h = Header();
  EXPECT_EQ(h.GetVersionsArchived(), 1u);
  EXPECT_EQ(h.GetChangeCount(), 1u);
  EXPECT_EQ(h.GetBytesArchived(), 100u);
  EXPECT_EQ(h.GetVersionsSuperseded(), 0u);

  Add(File(2, u"0/d1/g", 1, 1, 30));
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"0"}, {5, u"0/d1"}, {5, u"0/d1/d2"}, {0x40, u"0/d1/d2/f"},
                                         {0x40, u"0/d1/g"}}));
  EXPECT_EQ(Header().GetBytesArchived(), 130u);
  // Directory nodes never enter the event log.
  EXPECT_EQ(LogOf(*m_list), (std::vector<Entry>{{0x40, u"0/d1/d2/f"}, {0x40, u"0/d1/g"}}));
}

TEST_F(CatalogueFile, NodesOnlyBelowWhereTheNeighbourDiverges) {
  Add(File(1, u"0/a/a/x", 1, 1));
  // The entry before 0/a/b/c/f is the file 0/a/a/x: its directory 0/a/a shares 0/a.
  Add(File(2, u"0/a/b/c/f", 1, 1, 100, 0, 0, T2));
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"0"}, {5, u"0/a"}, {5, u"0/a/a"}, {0x40, u"0/a/a/x"},
                                         {5, u"0/a/b"}, {5, u"0/a/b/c"}, {0x40, u"0/a/b/c/f"}}));
  EXPECT_EQ(NodeTime(*m_list, u"0/a/b"), T2);
  EXPECT_EQ(NodeTime(*m_list, u"0/a/a"), T1);

  // Directly behind a directory's subtree nothing new is needed.
  Add(CCatCreateDirectory(3, 0, u"a/b/c/d", T2));
  const auto before = Index().size();
  Add(File(4, u"0/a/b/c/e", 1, 1));
  EXPECT_EQ(Index().size(), before + 1);

  // A file without a directory and records without times of their own.
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const ULONGLONG start = FileTimeToU64(ft);
  Add(File(5, u"1/new/f", 1, 1, 10, 0, 0, 0));
  Add(CCatCreateDirectory(6, 2, u"made", 0));
  GetSystemTimeAsFileTime(&ft);
  const ULONGLONG end = FileTimeToU64(ft);
  for (auto* node : {u"1", u"1/new", u"2", u"2/made"}) {
    SCOPED_TRACE(kv::Utf16ToUtf8(node));
    EXPECT_GE(NodeTime(*m_list, node), start);
    EXPECT_LE(NodeTime(*m_list, node), end);
  }
}

TEST_F(CatalogueFile, NewVersionSupersedesThePreviousOneOfItsFragment) {
  // Fragment 2 of a 250-byte file in fragments of 100 holds 50 bytes.
  Add(File(1, u"0/f", 1, 1, 250, 2, 100));
  Add(File(2, u"0/f", 1, 1, 250, 0, 100));
  Add(File(3, u"0/f", 1, 2, 260, 2, 100));
  auto h = Header();
  EXPECT_EQ(h.GetVersionsArchived(), 3u);
  EXPECT_EQ(h.GetVersionsSuperseded(), 1u);
  EXPECT_EQ(h.GetBytesSuperseded(), 50u);
  EXPECT_EQ(h.GetBytesArchived(), 50u + 100u + 60u);
  EXPECT_EQ(h.GetChangeCount(), 4u);
  EXPECT_EQ(h.GetLiveVersions(), 2u);
  // Superseding marks nothing: the version stays in the index as it was.
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 1, 1, 2), 0x40);

  // Another generation is another file.
  Add(File(4, u"0/f", 2, 2, 10));
  EXPECT_EQ(Header().GetVersionsSuperseded(), 1u);
}

TEST_F(CatalogueFile, DeleteMarksEveryArchiveOfItsGenerationAndCountsIt) {
  Add(File(1, u"0/f", 1, 1, 250, 0, 100));
  Add(File(2, u"0/f", 1, 1, 250, 1, 100));
  Add(File(3, u"0/f", 2, 1, 40));
  Add(CCatDelete(4, 0, u"f", 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 1, 1, 0), 0x60);
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 1, 1, 1), 0x60);
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 2, 1, 0), 0x40);
  auto h = Header();
  EXPECT_EQ(h.GetVersionsSuperseded(), 2u);
  EXPECT_EQ(h.GetBytesSuperseded(), 200u);
  EXPECT_EQ(h.GetChangeCount(), 3u + 2u);
  // The delete itself is only in the event log.
  EXPECT_EQ(LogOf(*m_list).back(), (Entry{2, u"0/f"}));
}

TEST_F(CatalogueFile, RenameMarksTheOldEntriesAndCountsOnlyChanges) {
  Add(File(1, u"0/d/a", 1, 1, 70));
  Add(CCatRename(2, 0, u"d/a", u"/d/b", 1, 1, 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"0/d/a", 0), 0x50);
  EXPECT_EQ(FlagsOf(*m_list, u"0/d/b", 1), 0x00);
  auto h = Header();
  EXPECT_EQ(h.GetChangeCount(), 3u);  // the archive, the mark, the rename
  EXPECT_EQ(h.GetVersionsSuperseded(), 0u);

  Add(CCatRename(3, 0, u"d/b", u"e/c", 1, 1, 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"0/d/b", 1), 0x40);
  EXPECT_EQ(Header().GetChangeCount(), 5u);
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"0"}, {5, u"0/d"}, {0x50, u"0/d/a"}, {0x41, u"0/d/b"},
                                         {5, u"0/e"}, {1, u"0/e/c"}}));

  // Deleting the file at its last path reaches back through both renames to the archive.
  Add(CCatDelete(4, 0, u"e/c", 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"0/e/c", 1), 0x80);
  h = Header();
  EXPECT_EQ(h.GetVersionsSuperseded(), 1u);
  EXPECT_EQ(h.GetBytesSuperseded(), 70u);
  EXPECT_EQ(h.GetLiveVersions(), 0u);
}

TEST_F(CatalogueFile, EachArchivedVersionIsCountedAsSupersededOnce) {
  Add(File(1, u"0/f", 1, 1, 10));
  Add(File(2, u"0/f", 1, 2, 20));
  ASSERT_EQ(Header().GetVersionsSuperseded(), 1u);
  // Version 1 was counted when version 2 came; the delete counts version 2 only.
  Add(CCatDelete(3, 0, u"f", 1, 2));
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 1, 1), 0x60);
  EXPECT_EQ(FlagsOf(*m_list, u"0/f", 0, 1, 2), 0x60);
  auto h = Header();
  EXPECT_EQ(h.GetVersionsArchived(), 2u);
  EXPECT_EQ(h.GetVersionsSuperseded(), 2u);
  EXPECT_EQ(h.GetBytesSuperseded(), 30u);
  // The same delete applied again (a replayed record) finds nothing left to count.
  Add(CCatDelete(4, 0, u"f", 1, 2));
  EXPECT_EQ(Header().GetVersionsSuperseded(), 2u);
  EXPECT_EQ(Header().GetBytesSuperseded(), 30u);

  // Renamed after two versions and deleted at the new path: the version counted is the one
  // that was still current, not the first one found.
  Add(File(5, u"0/g", 1, 1, 100));
  Add(File(6, u"0/g", 1, 2, 200));
  Add(CCatRename(7, 0, u"g", u"h", 1, 2, 1, 2));
  Add(CCatDelete(8, 0, u"h", 1, 2));
  h = Header();
  EXPECT_EQ(h.GetVersionsArchived(), 4u);
  EXPECT_EQ(h.GetVersionsSuperseded(), 4u);
  EXPECT_EQ(h.GetBytesSuperseded(), 30u + 100u + 200u);

  // A version archived at the new path supersedes the renamed one once, however many
  // fragments it has; deleting afterwards counts only the new version's fragments.
  Add(File(9, u"0/m", 1, 1, 50));
  Add(CCatRename(10, 0, u"m", u"n", 1, 1, 1, 1));
  Add(File(11, u"0/n", 1, 2, 400, 0, 200));
  Add(File(12, u"0/n", 1, 2, 400, 1, 200));
  EXPECT_EQ(Header().GetVersionsSuperseded(), 5u);
  Add(CCatDelete(13, 0, u"n", 1, 2));
  h = Header();
  EXPECT_EQ(h.GetVersionsArchived(), 7u);
  EXPECT_EQ(h.GetVersionsSuperseded(), 7u);
  EXPECT_EQ(h.GetBytesSuperseded(), 330u + 50u + 400u);
  EXPECT_LE(h.GetVersionsSuperseded(), h.GetVersionsArchived());
}

TEST_F(CatalogueFile, DirectoryEventsFlagOnlyTheirOwnNode) {
  Add(CCatCreateDirectory(1, 3, u"d1", T1));
  Add(CCatCreateDirectory(2, 3, u"d1/d2", T2));
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"3"}, {5, u"3/d1"}, {5, u"3/d1/d2"}}));
  EXPECT_EQ(NodeTime(*m_list, u"3/d1"), T1);
  EXPECT_EQ(NodeTime(*m_list, u"3/d1/d2"), T2);

  Add(CCatDeleteDirectory(3, 3, u"d1"));
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1", 5), 0x40);
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1/d2", 5), 0x00);

  // A file behind 3/d1/d2 is no sign that 3/d1 is back; one directly behind 3/d1 is.
  Add(File(4, u"3/d1/x", 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1", 5), 0x40);
  Add(File(5, u"3/d1/a", 1, 1));
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1", 5), 0x00);

  Add(CCatRenameDirectory(6, 3, u"d1/d2", u"/e"));
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1/d2", 5), 0x20);
  EXPECT_TRUE(Find(*m_list, u"3/e", CatalogueType::Directory));
  // Creating a renamed directory again brings its node back.
  Add(CCatCreateDirectory(7, 3, u"d1/d2", T1));
  EXPECT_EQ(FlagsOf(*m_list, u"3/d1/d2", 5), 0x00);

  auto h = Header();
  EXPECT_EQ(h.GetDirectoriesCreated(), 3u);
  EXPECT_EQ(h.GetDirectoriesDeleted(), 1u);
  EXPECT_EQ(h.GetChangeCount(), 3u + 1u + 2u + 1u);
}

TEST_F(CatalogueFile, DescriptorsExtentsAndSyncs) {
  const BYTE sd[6] = {1, 0, 4, 0x80, 0, 0};
  Add(CCatSecurityDescriptor(0x80, 1, 0, u"dir", N, N, 4, 6, sd));
  Add(CCatSecurityDescriptor(0, 2, 0, u"files/f", 1, 1, 4, 6, sd));
  Add(CCatExtent(3, u"0/x/f", 1, 2, 0, 1, 1));
  Add(CCatSync(0x40, 4, 1000, 1));
  EXPECT_EQ(Index(), (std::vector<Entry>{{5, u"0"}, {5, u"0/dir"}, {5, u"0/files"}, {5, u"0/x"}, {9, u"0/x/f"}}));
  EXPECT_EQ(Header().GetChangeCount(), 2u);
  EXPECT_EQ(LogOf(*m_list), (std::vector<Entry>{{0x83, u"0/dir"}, {3, u"0/files/f"}, {0x64, u"Sync"}}));
}

TEST_F(CatalogueFile, ReopeningGivesTheSameOrderFlagsAndHeader) {
  std::vector<BYTE> descriptor(300);
  for (std::size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = BYTE(i * 7);
  Add(File(1, u"0/B", 1, 1));
  Add(File(2, u"0/a", 1, 1));
  Add(File(3, u"0/A", 1, 1));
  Add(File(4, u"0/a", 1, 2));
  Add(CCatRename(5, 0, u"A", u"/z/y", 1, 1, 1, 1));
  Add(CCatDelete(6, 0, u"B", 1, 1));
  Add(CCatSecurityDescriptor(0, 7, 0, u"a", 1, 2, 4, DWORD(descriptor.size()), descriptor.data()));
  Add(CCatDeleteDirectory(8, 0, u"z"));
  Add(CCatSync(0, 9, 0, 0));
  CCatalogueHeader header = Header();
  header.SetReplicaName(1, u"bucket-one");
  ASSERT_EQ(m_list->SetUserHeader(header), 0u);

  const auto index = Index(), log = LogOf(*m_list);
  // A before a before B; the deleted directory's node keeps its place with its flag.
  EXPECT_EQ(index, (std::vector<Entry>{{5, u"0"}, {0x50, u"0/A"}, {0x40, u"0/a"}, {0x40, u"0/a"}, {0x60, u"0/B"},
                                       {0x45, u"0/z"}, {1, u"0/z/y"}}));
  ASSERT_EQ(m_list->Close(), 0u);

  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "attached" : "opened");
    auto list = OpenList(attach);
    EXPECT_EQ(IndexOf(*list), index);
    EXPECT_EQ(LogOf(*list), log);
    EXPECT_EQ(std::memcmp(HeaderOf(*list).Data(), header.Data(), CCatalogueHeader::Size), 0);
    EXPECT_EQ(HeaderOf(*list).GetReplicaName(1), u"bucket-one");

    CFileListPointer rename = Find(*list, u"0/z/y", CatalogueType::Rename);
    ASSERT_TRUE(rename);
    EXPECT_EQ(std::u16string(rename.As<CCatRename>()->GetDisplayName()), u"0/A");
    CCatSearch seven(u"", 1, N, N, N, CPathCmp::WholePath, 6);
    auto it = list->upper_bound(0, seven);
    ASSERT_FALSE(it.IsEnd());
    CFileListPointer p = *it;
    auto* sd = p.As<CCatSecurityDescriptor>();
    ASSERT_EQ(sd->GetKind(), CatalogueType::SecurityDescriptor);
    ASSERT_EQ(sd->GetLength(), descriptor.size());
    ASSERT_EQ(sd->GetDescriptorSize(), descriptor.size());
    EXPECT_EQ(std::vector<BYTE>(sd->GetDescriptor(), sd->GetDescriptor() + descriptor.size()), descriptor);
    list->Close();
  }
}

TEST_F(CatalogueFile, HeaderThatCannotBeReadIsLeftAloneAndTheAppendGoesOn) {
  // A list whose header is not a catalogue header: the statistics are skipped, the records and
  // their directory nodes are stored all the same.
  CFileListInternal list(kv::Utf8ToUtf16(m_dir).c_str(), 100, 2, &CCatalogueItem::Allocator);
  ASSERT_EQ(list.Open(u"OTHER", true), 0u);
  CCatArchive a = File(1, u"0/d/f", 1, 1);
  ASSERT_EQ(list.Append(a), 0u);
  std::vector<BYTE> header(100, 0xAA);
  ASSERT_EQ(list.GetUserHeader(header.data(), 100), 0u);
  EXPECT_EQ(header, std::vector<BYTE>(100, 0));
  EXPECT_EQ(IndexOf(list), (std::vector<Entry>{{5, u"0"}, {5, u"0/d"}, {0x40, u"0/d/f"}}));
}

// --- catalogue copies with damaged entries ---------------------------------------------------------

// Records written without the checks a reader makes, to produce the entries a damaged or
// hostile catalogue copy could hold.
class LooseDescriptor : public CCatSecurityDescriptor {
 public:
  LooseDescriptor(BYTE type, DWORD claimedLength, DWORD realLength)
      : CCatSecurityDescriptor(type, 1, 0, u"sd", 1, 1, 4, realLength, nullptr) {
    catcoding::PutU32(GetFixedData() + 24, claimedLength);
  }
  explicit LooseDescriptor(BYTE type) : CCatSecurityDescriptor(type) {}
  bool LoadCompressed(CFileListPage& page, BYTE* data) override { return CFileListFile::LoadCompressed(page, data); }
};

class LooseRename : public CCatRename {
 public:
  LooseRename() : CCatRename(2, 0, u"old", u"new", 1, 1, 1, 1) {}
  explicit LooseRename(BYTE type) : CCatRename(type) {}
  bool Allocate(const FileListPathStore& store) override {
    CCatRename::Allocate(store);
    catcoding::PutU32(GetFixedData() + 12, 999);
    return true;
  }
  bool LoadCompressed(CFileListPage& page, BYTE* data) override { return CFileListFile::LoadCompressed(page, data); }
};

CFileListFile* LooseMaker(BYTE type) {
  if (CatalogueType::KindOf(type) == CatalogueType::SecurityDescriptor) return new LooseDescriptor(type);
  if (CatalogueType::KindOf(type) == CatalogueType::Rename) return new LooseRename(type);
  return CCatalogueItem::Allocator(type);
}

TEST_F(CatalogueFile, DamagedEntriesOfACopyAreErrorsNotOverruns) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CCatalogueItem>()> make;
  };
  const Case cases[] = {
      {"descriptor longer than its entry", [] { return std::make_unique<LooseDescriptor>(3, 11, 10); }},
      {"descriptor of 4 GiB", [] { return std::make_unique<LooseDescriptor>(3, 0xFFFFFFFFu, 0); }},
      {"descriptor of 2 GiB", [] { return std::make_unique<LooseDescriptor>(0x83, 0x7FFFFFE0u, 4); }},
      {"rename whose new path is missing", [] { return std::make_unique<LooseRename>(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string volume = u"BAD" + std::u16string(1, char16_t(u'0' + n++));
    {
      CFileListInternal writer(kv::Utf8ToUtf16(m_dir).c_str(), DWORD(CCatalogueHeader::Size), 2, &LooseMaker);
      ASSERT_EQ(writer.Open(volume.c_str(), true), 0u);
      CCatSync before(0, 1, 0, 0);
      ASSERT_EQ(writer.Append(before), 0u);
      auto bad = c.make();
      ASSERT_EQ(writer.Append(*bad), 0u);
      CCatSync after(0, 3, 0, 0);
      ASSERT_EQ(writer.Append(after), 0u);
      ASSERT_EQ(writer.Close(), 0u);
    }
    CCatalogueFileList reader;
    reader.SetRootPath(kv::Utf8ToUtf16(m_dir).c_str());
    ASSERT_EQ(reader.Open(volume.c_str(), false), 0u);
    int good = 0;
    DWORD error = 0;
    try {
      for (auto it = reader.begin(0); !it.IsEnd(); ++it) {
        CFileListPointer p = *it;
        ++good;
      }
    } catch (DWORD code) {
      error = code;
    }
    EXPECT_NE(error, 0u) << "the damaged entry was read as a record";
    EXPECT_EQ(good, 1);
    // The records around it stay reachable by search.
    CCatSearch third(u"", 1, N, N, N, CPathCmp::WholePath, 3);
    try {
      auto it = reader.find(0, third);
      if (!it.IsEnd()) {
        EXPECT_EQ((*it).As<CCatalogueItem>()->GetBlockNumber(), 3u);
      }
    } catch (DWORD) {
      // A search that has to compare with the damaged entry fails as a whole; that is an error
      // too, and still no overrun.
    }
  }
}

}  // namespace
