// The folder a restore writes into, in-process on real folders: no path of the catalogue leads
// out of it, whatever its callers check, a failed run takes away the folders it made above it,
// not others that took their names meanwhile, and bits go only on a file it held in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ArchiveHost.h"
#include "RestoreTarget.h"

namespace {

using restoretarget::CFd;
using restoretarget::CRestoreTarget;

class RestoreTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "restore-target-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    folder = t;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
};

// ".", ".." and empty elements name the target, a folder above it or nothing: each is refused,
// with or without making, and nothing is made for it.
TEST_F(RestoreTarget, APathWithADotADotDotOrAnEmptyElementIsRefused) {
  std::filesystem::create_directories(folder + "/t/a");
  CRestoreTarget target("v");
  ASSERT_TRUE(target.Open(folder + "/t").Succeeded());
  for (const char* path : {".", "..", "../made", "a/..", "a/../../made", "a/./b", "a//b", "/a", "a/", "//",
                           "made/../.."}) {
    for (const bool make : {false, true}) {
      SCOPED_TRACE(std::string(path) + (make ? ", making" : ""));
      CFd fd;
      const CStatus s = target.OpenFolder(path, make, fd);
      EXPECT_TRUE(s.Failed());
      EXPECT_EQ(s.GetErrorCode(), kvhostcode::InvalidParameter);
      EXPECT_FALSE(fd.Valid());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/made"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/t/made"));
  std::vector<std::pair<std::string, CStatus>> warnings;
  target.Finish(false, warnings);
  EXPECT_TRUE(warnings.empty());
  // What is no such element still opens.
  CRestoreTarget again("v");
  ASSERT_TRUE(again.Open(folder + "/t").Succeeded());
  for (const char* path : {"", "a", "a/b..", "a/.b/c"}) {
    SCOPED_TRACE(path);
    CFd fd;
    EXPECT_TRUE(again.OpenFolder(path, true, fd).Succeeded());
    EXPECT_TRUE(fd.Valid());
  }
}

// A failed run removes the folders it made above the target through the folders they were made
// in: moved away meanwhile they still go, and empty folders that took their names are left.
TEST_F(RestoreTarget, AFailedRunRemovesTheFoldersItMadeAboveTheTargetAndNoOthers) {
  std::filesystem::create_directories(folder + "/there");
  CRestoreTarget target("v");
  ASSERT_TRUE(target.Open(folder + "/there/a/b/t").Succeeded());
  ASSERT_TRUE(std::filesystem::is_directory(folder + "/there/a/b/t"));
  std::filesystem::rename(folder + "/there/a", folder + "/there/moved");
  std::filesystem::create_directories(folder + "/there/a/b/t");
  std::vector<std::pair<std::string, CStatus>> warnings;
  target.Finish(true, warnings);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/there/a/b/t")) << "another's empty folder was removed";
  EXPECT_FALSE(std::filesystem::exists(folder + "/there/moved/b")) << "a folder the run made was left";
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/there"));

  // Nothing moved: all that the run made goes, and what was there stays.
  CRestoreTarget plain("v");
  ASSERT_TRUE(plain.Open(folder + "/there/c/d").Succeeded());
  warnings.clear();
  plain.Finish(true, warnings);
  EXPECT_FALSE(std::filesystem::exists(folder + "/there/c"));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/there"));
}

// A file is held in place only when what stands at its name is a regular file of one name with
// the version's size and time; bits recorded for it go on that file and on nothing else: not
// through a link, not on a FIFO, not on a file whose other names lie elsewhere.
TEST_F(RestoreTarget, AFileIsHeldInPlaceAndGivenBitsOnlyAsARegularFileOfOneName) {
  const mode_t was = ::umask(022);
  constexpr time_t kSeconds = 1700000000;
  constexpr long kNanoseconds = 123456700;  // whole 100 ns, as a catalogue keeps a time
  const ULONGLONG modified = (ULONGLONG(kSeconds) + 11644473600ull) * 10000000ull + kNanoseconds / 100;
  auto make = [&](const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSeconds, kNanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  auto bits = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  std::filesystem::create_directories(folder + "/t");
  make(folder + "/outside", "12345", 0600);
  make(folder + "/t/plain", "12345", 0600);
  make(folder + "/t/short", "1234", 0600);
  make(folder + "/t/linked", "12345", 0600);
  ASSERT_EQ(::link((folder + "/t/linked").c_str(), (folder + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (folder + "/t/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/t/fifo").c_str(), 0600), 0);
  const struct Case {
    const char* name;
    bool held;
    int after;  // its bits after, or the bits of what it leads to
    const char* seen;
  } cases[] = {
      {"plain", true, 0640, "t/plain"},       {"short", false, 0600, "t/short"},
      {"linked", false, 0600, "elsewhere"},   {"link", false, 0600, "outside"},
      {"fifo", false, 0600, "t/fifo"},        {"missing", false, -1, "t/missing"},
  };
  CRestoreTarget target("v");
  ASSERT_TRUE(target.Open(folder + "/t").Succeeded());
  CFd at;
  ASSERT_TRUE(target.OpenFolder("", false, at).Succeeded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStatus told;
    EXPECT_EQ(target.InPlace(at.Get(), c.name, 5, modified, 0640, told), c.held);
    EXPECT_TRUE(told.Succeeded());
    EXPECT_EQ(bits(folder + "/" + c.seen), c.after);
  }
  // No bits recorded: held as it is.
  CStatus told;
  EXPECT_TRUE(target.InPlace(at.Get(), "linked", 5, modified, -1, told));
  EXPECT_EQ(bits(folder + "/elsewhere"), 0600);
  ::umask(was);
}

}  // namespace
