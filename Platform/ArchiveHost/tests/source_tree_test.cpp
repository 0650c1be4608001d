// The folder an archive reads, in-process on real folders: the walk lists each folder through its
// own descriptor, and a file is read only as the regular file the walk saw, in the folder the walk
// saw: what takes a name after the walk (a link where a folder was, a FIFO or a link where a file
// was, another file) is never read through, and a FIFO is never waited on. A deep tree costs few
// descriptors, and the read of a file's end tells a file that changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "ArchiveHost.h"
#include "KVService/UserFile.h"
#include "SourceTree.h"
#include "Win/ErrorCodes.h"

namespace {

using sourcetree::CFd;
using sourcetree::CSourceFile;
using sourcetree::CSourceTree;
using sourcetree::CWalk;

struct Walked {
  CWalk walk;
  std::vector<std::pair<std::string, struct stat>> files;
};

class SourceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "source-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    folder = t;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void Put(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path p = std::filesystem::path(folder) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static Walked Walk(CSourceTree& tree) {
    Walked w;
    tree.Walk(w.walk, [&](const std::string& relative, const struct stat& st) { w.files.push_back({relative, st}); });
    return w;
  }
  static const struct stat& Seen(const Walked& w, const std::string& relative) {
    for (const auto& [path, st] : w.files)
      if (path == relative) return st;
    static struct stat none {};
    ADD_FAILURE() << relative << " was not walked";
    return none;
  }
  static std::string Insert(const CStatus& s) {
    std::string all;
    if (s.GetError())
      for (const CString& insert : s.GetError()->GetInserts()) all += insert.ToUtf8() + "; ";
    return all;
  }
  std::string folder;
};

// Files in name order, each folder's before the next name; folders parents first, with what the
// walk saw of each; links, FIFOs and sockets skipped by what they are; a folder that cannot be
// listed fails and the rest goes on.
TEST_F(SourceTree, TheWalkListsFilesAndFoldersInOrderAndSkipsWhatIsNoFile) {
  Put("src/b/inner/deep.txt", "deep");
  Put("src/b/z.txt", "z");
  Put("src/a.txt", "a");
  Put("src/c.txt", "c");
  Put("src/locked/hidden.txt", "h");
  ASSERT_EQ(::symlink("/etc", (folder + "/src/b/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/src/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((folder + "/src/locked").c_str(), 0), 0);
  CSourceTree tree;
  ASSERT_TRUE(tree.Open(folder + "/src/").Succeeded());
  EXPECT_EQ(tree.Root(), folder + "/src");
  const Walked w = Walk(tree);
  std::vector<std::string> files;
  for (const auto& [path, st] : w.files) files.push_back(path);
  // Root reads a folder whatever its bits.
  std::vector<std::string> expected = {"a.txt", "b/inner/deep.txt", "b/z.txt", "c.txt"};
  if (::geteuid() == 0) expected.push_back("locked/hidden.txt");
  EXPECT_EQ(files, expected);
  EXPECT_EQ(w.walk.folders, (std::vector<std::string>{"b", "b/inner", "locked"}));
  ASSERT_EQ(w.walk.folderStats.size(), 3u);
  struct stat inner {};
  ASSERT_EQ(::lstat((folder + "/src/b/inner").c_str(), &inner), 0);
  EXPECT_EQ(w.walk.folderStats[1].st_ino, inner.st_ino);
  ASSERT_EQ(w.walk.skipped.size(), 2u);
  EXPECT_EQ(w.walk.skipped[0].path, "b/link");
  EXPECT_EQ(w.walk.skipped[0].kind, "symbolic link");
  EXPECT_EQ(w.walk.skipped[1].path, "fifo");
  EXPECT_EQ(w.walk.skipped[1].kind, "FIFO");
  if (::geteuid() != 0) {
    ASSERT_EQ(w.walk.failures.size(), 1u);
    EXPECT_EQ(w.walk.failures[0].path, "locked");
    EXPECT_EQ(w.walk.failures[0].status.GetOsError(), DWORD(ERROR_ACCESS_DENIED));
  }
  ::chmod((folder + "/src/locked").c_str(), 0755);
}

// A folder of the walk swapped for a link (to a folder holding a file of the same name) is never
// read through: the file's open fails and names the link; another folder put under the name fails
// as a change. The folder itself, moved back, is read again.
TEST_F(SourceTree, AFolderSwappedForALinkAfterTheWalkIsNotFollowed) {
  Put("src/d/f", "the tree's");
  Put("elsewhere/f", "not the tree's");
  CSourceTree tree;
  ASSERT_TRUE(tree.Open(folder + "/src").Succeeded());
  const Walked w = Walk(tree);
  const struct stat seen = Seen(w, "d/f");
  ASSERT_EQ(::rename((folder + "/src/d").c_str(), (folder + "/src/d.away").c_str()), 0);
  ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), (folder + "/src/d").c_str()), 0);
  CFd fd;
  mode_t other = 0;
  CStatus s = tree.OpenFile("d/f", seen, fd, other);
  EXPECT_TRUE(s.Failed());
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(s.GetOsError(), DWORD(ERROR_DIRECTORY));
  EXPECT_NE(Insert(s).find("/src/d is a symbolic link, not a folder since the walk"), std::string::npos) << Insert(s);

  ASSERT_EQ(::unlink((folder + "/src/d").c_str()), 0);
  Put("src/d/f", "another folder's");
  s = tree.OpenFile("d/f", seen, fd, other);
  EXPECT_EQ(s.GetErrorCode(), kvhostcode::FileChanged);
  EXPECT_FALSE(fd.Valid());

  std::filesystem::remove_all(folder + "/src/d");
  ASSERT_EQ(::rename((folder + "/src/d.away").c_str(), (folder + "/src/d").c_str()), 0);
  ASSERT_TRUE(tree.OpenFile("d/f", seen, fd, other).Succeeded());
  char bytes[32] = {};
  EXPECT_EQ(std::string(bytes, std::size_t(::pread(fd.Get(), bytes, sizeof bytes, 0))), "the tree's");
}

// What takes a file's name after the walk is not read: a FIFO opens without waiting for a writer
// and is told as one, a link is told as one and not followed, another regular file is a change.
TEST_F(SourceTree, WhatTakesAFilesNameAfterTheWalkIsToldAndNeverWaitedOn) {
  Put("src/sub/fifo", "was a file");
  Put("src/sub/link", "was a file");
  Put("src/sub/other", "was a file");
  Put("outside", "not the tree's");
  CSourceTree tree;
  ASSERT_TRUE(tree.Open(folder + "/src").Succeeded());
  const Walked w = Walk(tree);
  const std::string sub = folder + "/src/sub/";
  ASSERT_EQ(::unlink((sub + "fifo").c_str()), 0);
  ASSERT_EQ(::mkfifo((sub + "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::unlink((sub + "link").c_str()), 0);
  ASSERT_EQ(::symlink((folder + "/outside").c_str(), (sub + "link").c_str()), 0);
  // Made while the first is there: another inode.
  Put("src/sub/other.new", "another file");
  ASSERT_EQ(::rename((sub + "other.new").c_str(), (sub + "other").c_str()), 0);
  const struct {
    const char* name;
    mode_t other;
    DWORD code;
  } cases[] = {{"fifo", S_IFIFO, kvhostcode::FileChanged},
               {"link", S_IFLNK, kvhostcode::FileChanged},
               {"other", 0, kvhostcode::FileChanged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("sub/") + c.name;
    CSourceFile file(tree, relative, Seen(w, relative));
    auto opened = std::async(std::launch::async, [&] { return file.Open(); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the open waits";
    const CStatus s = opened.get();
    EXPECT_EQ(s.GetErrorCode(), c.code);
    EXPECT_EQ(file.Other(), c.other);
  }
}

// However deep the tree, the walk and the files' opens hold a few descriptors: under a limit of 64
// open descriptors, a tree 150 folders deep is walked whole and its deepest file opened.
TEST_F(SourceTree, ADeepTreeIsWalkedAndReadWithFewDescriptors) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "d" + std::to_string(i % 10) + "/";
  Put("src/" + deep + "bottom.txt", "at the bottom");
  Put("src/" + deep.substr(0, 60) + "middle.txt", "in the middle");
  Put("src/top.txt", "at the top");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Walked w;
  CStatus opened;
  std::string bottom;
  {
    CSourceTree tree;
    opened = tree.Open(folder + "/src");
    if (opened.Succeeded()) {
      w = Walk(tree);
      CSourceFile file(tree, deep + "bottom.txt", Seen(w, deep + "bottom.txt"));
      opened = file.Open();
      if (opened.Succeeded()) opened = file.Unchanged();
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(opened.Succeeded()) << Insert(opened);
  EXPECT_TRUE(w.walk.failures.empty())
      << w.walk.failures.front().path << ": " << Insert(w.walk.failures.front().status);
  EXPECT_EQ(w.files.size(), 3u);
  EXPECT_EQ(w.walk.folders.size(), 150u);
}

// The file's bytes go to its upload through the walk's descriptor, as many as the walk saw; the
// read of the last of them looks at the file once more. A file written while it is read fails
// that read as a file changed; one left alone is judged unchanged there.
TEST_F(SourceTree, TheReadOfAFilesEndTellsAFileThatChanged) {
  Put("src/still.bin", "0123456789");
  Put("src/written.bin", "0123456789");
  CSourceTree tree;
  ASSERT_TRUE(tree.Open(folder + "/src").Succeeded());
  const Walked w = Walk(tree);
  for (const bool written : {false, true}) {
    const std::string name = written ? "written.bin" : "still.bin";
    SCOPED_TRACE(name);
    CSourceFile file(tree, name, Seen(w, name));
    ASSERT_TRUE(file.Open().Succeeded());
    std::string digest;
    ASSERT_TRUE(file.Hash(digest).Succeeded());
    EXPECT_EQ(digest.size(), 32u);
    CUserGeneration upload(nullptr, CString::FromUtf8(name), 0, 1, 1);
    ASSERT_TRUE(file.GiveTo(upload).Succeeded());
    EXPECT_EQ(upload.GetByteCount(), 10u);
    BYTE bytes[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(upload.ReadData(0, bytes, 6, read).Succeeded());
    if (written) {
      // Another time than the walk saw, as a write a moment later has.
      const struct timespec later[2] = {{0, UTIME_OMIT}, {Seen(w, name).st_mtim.tv_sec + 5, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/src/" + name).c_str(), later, 0), 0);
    }
    const CStatus last = upload.ReadData(6, bytes + 6, 4, read);
    if (!written) {
      EXPECT_TRUE(last.Succeeded());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 10), "0123456789");
      EXPECT_TRUE(file.Judged());
    } else {
      EXPECT_EQ(last.GetErrorCode(), kvhostcode::FileChanged);
      EXPECT_NE(Insert(last).find("file changed as it was read (modified)"), std::string::npos) << Insert(last);
      EXPECT_FALSE(file.Judged());
      EXPECT_EQ(file.Unchanged().GetErrorCode(), kvhostcode::FileChanged);
    }
  }
}

}  // namespace
