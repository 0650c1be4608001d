// The records of writes the host started and has not seen end, on real files: what is written
// comes back whole, a record that cannot be used is kept aside with a reason and never read
// again, and nothing the host could resume from is lost on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ArchiveHost.h"
#include "FileStates.h"
#include "KVService/UserFile.h"
#include "PendingWrites.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool Same(const PendingWrite& a, const PendingWrite& b) {
  return a.path == b.path && a.generation == b.generation && a.version == b.version && a.size == b.size &&
         a.modified == b.modified && a.first == b.first && a.count == b.count;
}

class PendingWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kvpending.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
  }
  void TearDown() override { fs::remove_all(root); }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root;
  std::string folder() const { return root + "/pending/VOL-1"; }
};

TEST_F(PendingWrites, WhatIsAddedComesBackWholeInBlockOrderAndGoesWhenRemoved) {
  CPendingWrites records(folder(), "VOL-1");
  // Texts the document form must carry through: separators, a line feed, non-ASCII.
  const PendingWrite big{"docs/a=b\\c\nd é.bin", 3, 7, 10485883, 133497000000000001ull, 0x1234567890ull, 3};
  const PendingWrite small{"x", 1, 1, 1, 0, 5, 1};
  ASSERT_TRUE(records.Add(big).Succeeded());
  ASSERT_TRUE(records.Add(small).Succeeded());
  // A write of no block has nothing to resume.
  ASSERT_TRUE(records.Add(PendingWrite{"empty", 1, 1, 0, 0, 9, 0}).Succeeded());
  EXPECT_EQ(Names(), (std::vector<std::string>{"0000000000000005.write", "0000001234567890.write"}));

  // Read by another process: a new object over the same folder.
  CPendingWrites again(folder(), "VOL-1");
  std::vector<PendingWrite> loaded;
  std::vector<CStatus> aside;
  ASSERT_TRUE(again.Load(loaded, aside).Succeeded());
  EXPECT_TRUE(aside.empty());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(Same(loaded[0], small));
  EXPECT_TRUE(Same(loaded[1], big));

  again.Remove(small);
  ASSERT_TRUE(again.Load(loaded, aside).Succeeded());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(Same(loaded[0], big));
}

TEST_F(PendingWrites, AFolderNotMadeYetHoldsNothingAndATemporaryFileIsNoRecord) {
  CPendingWrites records(folder(), "VOL-1");
  std::vector<PendingWrite> loaded{PendingWrite{}};
  std::vector<CStatus> aside;
  ASSERT_TRUE(records.Load(loaded, aside).Succeeded());
  EXPECT_TRUE(loaded.empty());

  // A record whose rename never happened: its write never started.
  ASSERT_TRUE(records.Add(PendingWrite{"a", 1, 1, 10, 1, 2, 1}).Succeeded());
  fs::rename(folder() + "/0000000000000002.write", folder() + "/0000000000000002.write.tmp");
  ASSERT_TRUE(records.Load(loaded, aside).Succeeded());
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(aside.empty());
  EXPECT_TRUE(Names().empty());
}

TEST_F(PendingWrites, ARecordThatCannotBeUsedIsKeptAsideWithItsReasonAndTheRestStillLoad) {
  CPendingWrites records(folder(), "VOL-1");
  const PendingWrite good{"good", 1, 2, 100, 7, 40, 2};
  ASSERT_TRUE(records.Add(good).Succeeded());
  const std::string valid = Slurp(records.FileOf(good));
  auto without = [&](const std::string& line) {
    std::string t = valid;
    const std::size_t at = t.find(line);
    if (at == std::string::npos) return t;
    const std::size_t start = t.rfind('\n', at) == std::string::npos ? 0 : t.rfind('\n', at) + 1;
    return t.erase(start, t.find('\n', at) + 1 - start);
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = valid;
    const std::size_t at = t.find(from);
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string name;  // under the folder
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not a document", "0000000000000001.write", "\x01\x02 garbage"},
      {"empty", "0000000000000003.write", ""},
      {"a value missing", "0000000000000028.write", without("Block Count")},
      {"another volume's", "0000000000000028.write", replaced("VOL-1", "VOL-2")},
      {"named after another block", "0000000000000050.write", valid},
      {"no block", "0000000000000028.write", replaced("Q Block Count=2", "Q Block Count=0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    ASSERT_TRUE(records.Add(PendingWrite{"other", 1, 1, 5, 5, 90, 1}).Succeeded());
    Put(folder() + "/" + c.name, c.text);

    std::vector<PendingWrite> loaded;
    std::vector<CStatus> aside;
    ASSERT_TRUE(records.Load(loaded, aside).Succeeded());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].path, "other");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].GetErrorCode(), kvhostcode::BadStateFile);
    EXPECT_NE(aside[0].Describe().ToUtf8().find(c.name), std::string::npos) << aside[0].Describe().ToUtf8();
    // Kept as it was, under a name no load reads again.
    EXPECT_EQ(Slurp(folder() + "/" + c.name + ".bad"), c.text);
    ASSERT_TRUE(records.Load(loaded, aside).Succeeded());
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(aside.empty());
  }
}

// The marks of racily read versions live beside the records: each is known by its version's
// first block, whatever its file holds, a mark whose rename never happened is none (its version
// never went into the catalogue), and the records' load passes them over.
TEST_F(PendingWrites, RacyMarksAreKnownByTheirFirstBlockAndLeaveTheRecordsAlone) {
  CPendingWrites records(folder(), "VOL-1");
  std::set<ULONGLONG> blocks{99};
  ASSERT_TRUE(records.LoadRacy(blocks).Succeeded());
  EXPECT_TRUE(blocks.empty());

  ASSERT_TRUE(records.AddRacy(0x1234567890ull, "docs/a.txt", 1, 3).Succeeded());
  ASSERT_TRUE(records.AddRacy(7, "b", 1, 1).Succeeded());
  ASSERT_TRUE(records.AddRacy(9, "c", 1, 2).Succeeded());
  ASSERT_TRUE(records.Add(PendingWrite{"d", 1, 1, 10, 1, 20, 1}).Succeeded());
  EXPECT_EQ(Names(), (std::vector<std::string>{"0000000000000007.racy", "0000000000000009.racy",
                                               "0000000000000014.write", "0000001234567890.racy"}));
  Put(folder() + "/0000000000000007.racy", "\x01 damaged");
  fs::rename(folder() + "/0000000000000009.racy", folder() + "/0000000000000009.racy.tmp");
  Put(folder() + "/notes.racy", "not the host's");

  CPendingWrites again(folder(), "VOL-1");
  ASSERT_TRUE(again.LoadRacy(blocks).Succeeded());
  EXPECT_EQ(blocks, (std::set<ULONGLONG>{7, 0x1234567890ull}));
  std::vector<PendingWrite> loaded;
  std::vector<CStatus> aside;
  ASSERT_TRUE(again.Load(loaded, aside).Succeeded());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].path, "d");
  EXPECT_TRUE(aside.empty());
  // A record comes back with when it was made: a write taken up had its first bytes read after.
  struct stat st {};
  ASSERT_EQ(::stat(again.FileOf(loaded[0]).c_str(), &st), 0);
  EXPECT_EQ(loaded[0].recorded, kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  again.RemoveRacy(7);
  ASSERT_TRUE(again.LoadRacy(blocks).Succeeded());
  EXPECT_EQ(blocks, (std::set<ULONGLONG>{0x1234567890ull}));
}

// A racy version's mark keeps the digest of the bytes sent; an older mark, or one damaged, keeps
// none that can be read, and still marks its version.
TEST_F(PendingWrites, ARacyMarkKeepsTheDigestOfItsBytesAndADamagedOneNone) {
  CPendingWrites records(folder(), "VOL-1");
  const std::string digest(32, '\xA5');
  ASSERT_TRUE(records.AddRacy(5, "a", 1, 1, digest).Succeeded());
  ASSERT_TRUE(records.AddRacy(6, "b", 1, 1).Succeeded());
  ASSERT_TRUE(records.AddRacy(7, "c", 1, 1, std::string("\x00\x01\xFF", 3) + std::string(29, 'z')).Succeeded());
  CPendingWrites again(folder(), "VOL-1");
  EXPECT_EQ(again.RacyDigest(5), digest);
  EXPECT_EQ(again.RacyDigest(6), "");
  EXPECT_EQ(again.RacyDigest(7), std::string("\x00\x01\xFF", 3) + std::string(29, 'z'));
  EXPECT_EQ(again.RacyDigest(8), "");
  Put(folder() + "/0000000000000005.racy", "\x01 damaged");
  EXPECT_EQ(again.RacyDigest(5), "");
  std::set<ULONGLONG> blocks;
  ASSERT_TRUE(again.LoadRacy(blocks).Succeeded());
  EXPECT_EQ(blocks, (std::set<ULONGLONG>{5, 6, 7}));
}

// The states of the files an archive holds come back as saved, by a new reader; a file cut short,
// damaged or of another volume holds none and says why, and the next save replaces it.
TEST_F(PendingWrites, FileStatesComeBackAsSavedAndADamagedFileHoldsNone) {
  const std::string path = root + "/files.state";
  CFileStates states(path, "VOL-1");
  std::map<std::string, FileState> loaded{{"x", FileState{}}};
  ASSERT_TRUE(states.Load(loaded).Succeeded());
  EXPECT_TRUE(loaded.empty());

  FileState a;
  a.block = 0x1234567890ull;
  a.generation = 2;
  a.version = 7;
  a.timed = true;
  a.changedSeconds = -5;  // before 1970
  a.changedNanoseconds = 999999999;
  a.inode = ~0ull;
  a.device = 0x801;
  a.digest = std::string(32, '\0');
  FileState b;
  b.block = 3;
  b.version = 1;
  const std::map<std::string, FileState> saved = {{"docs/a=b\\c\nd é.bin", a}, {"b", b}, {"", FileState{}}};
  ASSERT_TRUE(states.Save(saved).Succeeded());
  ASSERT_TRUE(CFileStates(path, "VOL-1").Load(loaded).Succeeded());
  EXPECT_TRUE(loaded == saved);

  const std::string valid = Slurp(path);
  std::string flipped = valid;
  flipped[valid.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string text;
    std::string volume = "VOL-1";
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", valid.substr(0, valid.size() - 1)},
      {"a byte changed", flipped},
      {"not ours", std::string(100, 'x')},
      {"another volume's", valid, "VOL-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, c.text);
    CFileStates reader(path, c.volume);
    loaded = saved;
    const CStatus s = reader.Load(loaded);
    EXPECT_TRUE(loaded.empty());
    ASSERT_TRUE(s.Failed());
    EXPECT_EQ(s.GetErrorCode(), kvhostcode::BadStateFile);
    EXPECT_NE(s.Describe().ToUtf8().find(path), std::string::npos) << s.Describe().ToUtf8();
  }
  ASSERT_TRUE(states.Save({{"b", b}}).Succeeded());
  ASSERT_TRUE(states.Load(loaded).Succeeded());
  EXPECT_TRUE(loaded == (std::map<std::string, FileState>{{"b", b}}));
}

// The digest of a file is the SHA-256 of all its bytes, also of a file longer than one read, read
// from its start whatever the descriptor's position. (What the file may be by the time it is read
// is the source tree's: source_tree_test.cpp.)
TEST_F(PendingWrites, AFilesDigestIsTheSha256OfAllItsBytes) {
  auto sha256 = [](const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), n);
  };
  std::string large(3u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char(i * 131 + (i >> 20));
  for (const std::string& bytes : {std::string(), std::string("abc"), large}) {
    SCOPED_TRACE(bytes.size());
    Put(root + "/f", bytes);
    const int fd = ::open((root + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);
    std::string digest;
    EXPECT_TRUE(HashFile(fd, root + "/f", digest).Succeeded());
    ::close(fd);
    EXPECT_EQ(digest, sha256(bytes));
  }
}

}  // namespace
