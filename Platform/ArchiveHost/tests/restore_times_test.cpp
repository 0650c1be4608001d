// How close a file system keeps a file's modification time, as a restore learns it: the rule that
// turns a probe's asked and kept times into a precision, and the probe on a real folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "RestoreTarget.h"

namespace {

using namespace restoretarget;

// The probe asks for an odd second and a fraction that no coarse file system keeps. A file
// system that keeps the time to FAT's two seconds or closer has that precision; one that keeps
// it further off, or keeps none (the file's own time stays, or the epoch comes back), has none:
// 0, which no file's time lies within, so every file there is fetched.
TEST(TimePrecision, TheStepAFileSystemKeepsATimeToAndNoneBeyondTwoSeconds) {
  const struct timespec asked = {1000000001, 987654321};
  const struct Case {
    const char* what;
    struct timespec kept;
    long long precision;
  } cases[] = {
      {"kept whole", {1000000001, 987654321}, 1},
      {"100 ns", {1000000001, 987654300}, 100},
      {"microseconds", {1000000001, 987654000}, 1000},
      {"milliseconds", {1000000001, 987000000}, 1000000},
      {"hundredths", {1000000001, 980000000}, 10000000},
      {"whole seconds, cut", {1000000001, 0}, 1000000000},
      {"whole seconds, rounded up", {1000000002, 0}, 1000000000},
      {"two seconds, cut", {1000000000, 0}, kCoarsestTimePrecision},
      {"further than two seconds", {1000000004, 0}, 0},
      {"just two seconds off", {1000000003, 987654321}, 0},
      {"the file's own time stayed", {1766000000, 123456789}, 0},
      {"the epoch came back", {0, 0}, 0},
      {"a time far before", {LLONG_MIN / 2, 0}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TimePrecisionOf(asked, c.kept), c.precision) << c.what;
}

// The probe on a folder of a file system that keeps times (the test's temporary folder) learns a
// precision it can use, and leaves no probe file behind.
TEST(TimePrecision, AProbeOnARealFolderLearnsAPrecisionAndLeavesNothing) {
  std::string t = (std::filesystem::temp_directory_path() / "kvhost-times-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  {
    CRestoreTarget target("V1");
    ASSERT_TRUE(target.Open(t).Succeeded());
    CFd folder;
    ASSERT_TRUE(target.OpenFolder("", false, folder).Succeeded());
    const long long precision = target.TimePrecision(folder.Get());
    EXPECT_GT(precision, 0);
    EXPECT_LE(precision, kCoarsestTimePrecision);
    EXPECT_EQ(target.TimePrecision(folder.Get()), precision);
    std::vector<std::pair<std::string, CStatus>> warnings;
    target.Finish(false, warnings);
  }
  EXPECT_TRUE(std::filesystem::is_empty(t));
  std::filesystem::remove_all(t);
}

}  // namespace
