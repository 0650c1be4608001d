// kvhost against moto, as a new user tries it: a bucket name the store refuses, folders and files
// that cannot be read, a volume archived by one process, restored by the next and added to by
// a third, and the commands that rename, delete and re-secure its files and then close it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

constexpr std::size_t kBlock = 5u << 20;

struct Entry {
  std::string path;
  unsigned long long size = 0, version = 0, block = 0;
};

std::map<std::string, Entry> ParseCatalogue(const std::string& out) {
  std::map<std::string, Entry> entries;
  for (const std::string& line : Lines(out)) {
    Entry e;
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    if (t3 == std::string::npos) continue;
    e.path = line.substr(0, t1);
    e.size = std::stoull(line.substr(t1 + 1, t2 - t1 - 1));
    e.version = std::stoull(line.substr(t2 + 1, t3 - t2 - 1));
    e.block = std::stoull(line.substr(t3 + 1));
    entries[e.path] = e;
  }
  return entries;
}

class KvhostMoto : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    // Small blocks: a file of a few MiB already needs several of them.
    WriteSetting(u"", u"Default Block Size", DWORD(kBlock));
  }
  std::string LastLine(const std::string& text) {
    const auto lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
  }
  // Small files f-10 ... f-49 in src, and volume v1 on an endpoint behind the proxy that takes one
  // file at a time: the files before f-20 are done while f-20 is held.
  static constexpr int kFortyFiles = 40;
  void FortyFilesBehind(pwtest::FaultProxy& proxy) {
    ASSERT_TRUE(proxy.Start());
    WriteEndpoint(proxy.Host(), "moto-1");
    WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
    for (int i = 10; i < 10 + kFortyFiles; ++i) WriteFile("src/f-" + std::to_string(i) + ".txt", Bytes(100, unsigned(i)));
    Age("src");
    ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  }
  // Starts an archive of src into the volume, with its output in .archive-out and .archive-err,
  // and does not wait for it.
  pid_t SpawnArchive(const std::string& volume) {
    return Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines", "archive", volume,
                  folder + "/src"},
                 folder + "/.archive-out", folder + "/.archive-err");
  }
};

TEST_F(KvhostMoto, NamesThatCannotBeVolumesOrBucketsAreRefusedAndNothingIsKept) {
  // "--account" names a store as "--endpoint" does.
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3", "--account", "moto-1"}).exit, 0);
  struct Case {
    std::vector<std::string> args;
    const char* error;
    int exit = 1;
  } cases[] = {
      // A name that is no volume's is the command line's error too.
      {{"create-volume", "a/b", "--type", "Core S3"}, "create-volume \"a/b\" failed: 0xC000000D", 2},
      {{"create-volume", "v1", "--type", "Core S3"}, "create-volume \"v1\" failed: 0xC00007D0 It exists already: v1"},
      // A type mistyped is the command line's error.
      {{"create-volume", "v2", "--type", "Nobody's S3"}, "create-volume \"v2\" failed: 0xC0000BC8 No plug-in offers that volume type: Nobody's S3", 2},
      {{"create-volume", "v2", "--type", "Core S3", "--endpoint", "elsewhere"}, "create-volume \"v2\" failed: 0xC00000CC No store has that serial: elsewhere (kvhost endpoints lists the stores)"},
      {{"archive", "nothing", folder}, "archive into volume \"nothing\" failed: 0xC00007D2 No such entry: there is no volume \"nothing\" on this host (kvhost volumes lists them)"},
  };
  for (const Case& c : cases) {
    const Result r = Kvhost(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.error;
    EXPECT_NE(r.err.find(std::string("kvhost: ") + c.error), std::string::npos) << r.err;
  }

  // Bucket names are 63 characters at most: the endpoint's prefix makes a longer one.
  WriteSetting(u"\\Providers\\Core S3\\moto-1", u"New Bucket Prefix", std::u16string(40, u'p'));
  const Result r = Kvhost({"create-volume", "v3", "--type", "Core S3"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: create-volume \"v3\" failed: 0xC00032CF The bucket name is too long: " + std::string(40, 'p')), std::string::npos)
      << r.err;
  const Result volumes = Kvhost({"volumes"});
  ASSERT_EQ(Lines(volumes.out).size(), 1u) << volumes.out;
  EXPECT_EQ(volumes.out.rfind("v1\tCore S3\tmoto-1\t", 0), 0u) << volumes.out;
}

// A store or container named on the command line that matches nothing is an error that names
// it, never an empty listing that exits 0; "." and ".." are refused as volume names as "a/b" is,
// on the command line and through the COM API alike.
TEST_F(KvhostMoto, ANameThatMatchesNothingOrIsAPathIsRefusedByName) {
  Result r = Kvhost({"create-volume", "v1", "--type", "Core S3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string bucket = r.out.substr(r.out.find('\t') + 1, r.out.size() - r.out.find('\t') - 2);
  const std::string invalidName = "failed: 0xC000000D An invalid parameter was passed to a service or function: volume "
                                  "name \"";
  const std::string rule = "\" (1 to 63 characters, not . or .., no '/', '\\' or control characters)";
  RunSteps({
      {{"recognise", "--bucket", "nosuchbucket"}, 1, "",
       "kvhost: recognise failed: 0xC0000178 No store that answered holds a container of that name: nosuchbucket "
       "(kvhost media lists the containers)"},
      {{"recognise", "--container", "nosuchbucket", "--endpoint", "moto-1"}, 1, "",
       "kvhost: recognise failed: 0xC0000178 No store that answered holds a container of that name: nosuchbucket"},
      {{"recognise", "--endpoint", "NOPE"}, 1, "",
       "kvhost: recognise failed: 0xC00000CC No store has that serial: NOPE (kvhost endpoints lists the stores)"},
      // Found, and a volume already: nothing to recognise, and that is said.
      {{"recognise", "--bucket", bucket}, 0, "", "kvhost: note: container " + bucket + " is a volume of this host already"},
      {{"media", "--endpoint", "NOPE"}, 1, "",
       "kvhost: media failed: 0xC00000CC No store has that serial: NOPE (kvhost endpoints lists the stores)"},
      {{"media", "--account", "nope"}, 1, "", "kvhost: media failed: 0xC00000CC No store has that serial: nope"},
      {{"unique", "--endpoint", "NOPE", "GetBlockSize"}, 1, "",
       "kvhost: unique on \"NOPE\" failed: 0xC00000CC No store has that serial: NOPE"},
      {{"unique", "--endpoint", "moto-1", "--bucket", "nosuchbucket", "GetBlockSize"}, 1, "",
       "kvhost: unique on \"moto-1\" failed: 0xC0000178 No store that answered holds a container of that name: "
       "nosuchbucket of moto-1"},
      // A call on a container without --bucket names what it lacks.
      {{"unique", "--endpoint", "moto-1", "GetBlockSize"}, 1,
       "GetBlockSize\t0xC00007D7 The operation does not fit the state, kind or value it met: block size; the drive "
       "holds no container: the call needs --bucket NAME (kvhost media --endpoint moto-1 lists the containers)\n",
       ""},
      // One wording for a serial that matches nothing, whichever command is given it; a store of
      // another type is named as one.
      {{"create-volume", "v2", "--type", "Core S3", "--endpoint", "PLAY-S4"}, 1, "",
       "kvhost: create-volume \"v2\" failed: 0xC00000CC No store has that serial: PLAY-S4 (kvhost endpoints lists "
       "the stores)\n"},
      {{"create-volume", "v2", "--type", "Azure", "--endpoint", "moto-1"}, 1, "",
       "kvhost: create-volume \"v2\" failed: 0xC00000CC No store has that serial: moto-1 of type Azure: moto-1 is a "
       "store of type Core S3 (kvhost endpoints lists the stores)\n"},
      {{"create-volume", ".", "--type", "Core S3"}, 2, "", "kvhost: create-volume \".\" " + invalidName + "." + rule},
      {{"create-volume", "..", "--type", "Core S3"}, 2, "", "kvhost: create-volume \"..\" " + invalidName + ".." + rule},
      {{"create-volume", "../up", "--type", "Core S3"}, 2, "", "kvhost: create-volume \"../up\" " + invalidName},
  });
  r = Kvhost({"volumes"});
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
}

// A forgotten volume's bucket stays in the store, named after the volume's id: the volumes made
// after it take numbers of their own, and each one is made and takes files as any other.
TEST_F(KvhostMoto, VolumesMadeAfterAForgottenOneGetBucketsOfTheirOwn) {
  WriteFile("src/a.txt", "kept apart");
  Result r = Kvhost({"create-volume", "FA", "--type", "Core S3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string forgotten = r.out.substr(3, r.out.size() - 4);  // "FA\tBUCKET\n"
  ASSERT_EQ(Kvhost({"forget", "FA"}).exit, 0);
  for (const std::string name : {"FB", "FC"}) {
    SCOPED_TRACE(name);
    r = Kvhost({"create-volume", name, "--type", "Core S3"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.find(forgotten), std::string::npos) << r.out;
    r = Kvhost({"archive", name, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = Kvhost({"restore", name, folder + "/back-" + name});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(folder + "/back-" + name + "/a.txt"), "kept apart");
  }
  // The forgotten bucket is there still, no volume's, for recognise to take back.
  r = Kvhost({"media", "--endpoint", "moto-1"});
  EXPECT_NE(r.out.find("moto-1\t" + forgotten + "\t-\n"), std::string::npos) << r.out;
}

TEST_F(KvhostMoto, WhatCannotBeReadOrNamedIsReportedAndTheRestIsArchived) {
  WriteFile("src/ok.txt", "fine");
  WriteFile("src/sub/also.bin", Bytes(3000, 1));
  WriteFile("src/locked/hidden.txt", "never seen");
  WriteFile("src/secret.txt", "not for you");
  // Folders travel as backslashes in the service's names: this one would come back as a folder.
  WriteFile("src/back\\slash.txt", "ambiguous");
  // Names the catalogue cannot keep as they are: a tab, a newline, bytes that are not UTF-8.
  WriteFile("src/tab\there", "t");
  WriteFile("src/new\nline", "n");
  WriteFile("src/latin\xE9.txt", "l");
  // What is not a regular file is passed over and told: nothing outside the folder is read.
  ASSERT_EQ(::symlink("/etc/hostname", (folder + "/src/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/src/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((folder + "/src/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((folder + "/src/secret.txt").c_str(), 0), 0);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);

  const Result r = Kvhost({"archive", "v1", folder + "/src"});
  EXPECT_EQ(r.exit, 1);
  for (const char* line : {
           "kvhost: archive of \"locked\" failed: 0x00000005 Access is denied",
           "kvhost: archive of \"secret.txt\" failed: 0x00000005 Access is denied",
           "kvhost: archive of \"back\\slash.txt\" failed: 0xC000000D",
           "kvhost: archive of \"tab\\x09here\" failed: 0xC000000D An invalid parameter was passed to a service or function: name with a control character (tab, newline): tab\\x09here",
           "kvhost: archive of \"new\\x0Aline\" failed: 0xC000000D An invalid parameter was passed to a service or function: name with a control character",
           "kvhost: archive of \"latin\\xE9.txt\" failed: 0xC000000D An invalid parameter was passed to a service or function: name that is not UTF-8: latin\\xE9.txt",
           "kvhost: skipped \"link\": symbolic link",
           "kvhost: skipped \"pipe\": FIFO",
       })
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 2, bytes 3004, failed 6, skipped 2, unchanged 0, seconds ", 0), 0u) << r.out;
  // The progress counts every file the summary counts, those refused for their names as failed.
  std::string progress;
  for (const std::string& line : Lines(r.err))
    if (line.rfind("archive: ", 0) == 0) progress = line;
  EXPECT_NE(progress.find(" files 8/8 (6 failed) "), std::string::npos) << r.err;

  const Result c = Kvhost({"catalogue", "v1"});
  ASSERT_EQ(c.exit, 0) << c.err;
  const auto entries = ParseCatalogue(c.out);
  ASSERT_EQ(entries.size(), 2u) << c.out;
  EXPECT_EQ(entries.at("ok.txt").size, 4u);
  EXPECT_EQ(entries.at("sub/also.bin").size, 3000u);
}

// What is passed over is there again at every run: -q counts it in the summary and names none of
// it, and without -q each is named again, even when nothing changed.
TEST_F(KvhostMoto, QuietCountsSkippedFilesWithoutNamingThem) {
  WriteFile("src/ok.txt", "fine");
  ASSERT_EQ(::symlink("ok.txt", (folder + "/src/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/src/pipe").c_str(), 0644), 0);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  struct Run {
    bool quiet;
    const char* summary;
  } runs[] = {
      {true, "Summary: files 1, bytes 4, failed 0, skipped 2, unchanged 0, "},
      {true, "Summary: files 0, bytes 0, failed 0, skipped 2, unchanged 1, "},
      {false, "Summary: files 0, bytes 0, failed 0, skipped 2, unchanged 1, "},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.summary);
    std::vector<std::string> args = {"archive", "v1", folder + "/src"};
    if (run.quiet) args.push_back("-q");
    const Result r = Kvhost(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(LastLine(r.out).rfind(run.summary, 0), 0u) << r.out;
    std::vector<std::string> told, named;
    for (const std::string& line : Lines(r.err))
      if (line.rfind("archive: ", 0) != 0) told.push_back(line);
    std::sort(told.begin(), told.end());
    if (!run.quiet) named = {"kvhost: skipped \"link\": symbolic link", "kvhost: skipped \"pipe\": FIFO"};
    EXPECT_EQ(told, named) << r.err;
  }
}

TEST_F(KvhostMoto, ArchiveRestoreAndArchiveMoreInLaterProcesses) {
  const std::map<std::string, std::string> files = {
      {"big.bin", Bytes(2 * kBlock + 77, 2)},  // three blocks, a multi-part upload
      {"small.txt", "hello"},
      {"empty", ""},
      {"deep/er/name with space.dat", Bytes(kBlock, 3)},
  };
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);
  // One object per file version, and one object per file.
  for (const std::string strategy : {"1", "2"}) {
    SCOPED_TRACE("write strategy " + strategy);
    const std::string volume = "s" + strategy;
    WriteFile("src/big.bin", files.at("big.bin"));
    Age("src");
    Result r = Kvhost({"create-volume", volume, "--type", "Core S3", "--write-strategy", strategy});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = Kvhost({"archive", volume, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Progress and nothing else: no event was logged (an empty file once logged a refused release).
    for (const std::string& line : Lines(r.err)) EXPECT_EQ(line.rfind("archive: ", 0), 0u) << line;
    EXPECT_EQ(LastLine(r.out).rfind("Summary: files 4, bytes " + std::to_string(3 * kBlock + 82) + ", failed 0, ", 0),
              0u)
        << r.out;

    const std::string out = folder + "/out" + strategy;
    r = Kvhost({"restore", volume, out});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << name;

    // A new version of a changed file goes after every block handed out so far: of one whose
    // size changed, and of one whose modification time did; the others are held unchanged.
    const auto first = ParseCatalogue(Kvhost({"catalogue", volume}).out);
    ASSERT_EQ(first.size(), 4u);
    unsigned long long end = 0;
    for (const auto& [name, e] : first) end = std::max(end, e.block + (e.size + kBlock - 1) / kBlock);
    const std::string changed = Bytes(kBlock + 1, 4);
    WriteFile("src/big.bin", changed);
    struct stat small {};
    ASSERT_EQ(::stat((folder + "/src/small.txt").c_str(), &small), 0);
    const struct timespec earlier[2] = {small.st_atim, {small.st_mtim.tv_sec - 3600, small.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/src/small.txt").c_str(), earlier, 0), 0);
    r = Kvhost({"archive", volume, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(LastLine(r.out).rfind("Summary: files 2, bytes " + std::to_string(kBlock + 1 + 5) +
                                        ", failed 0, skipped 0, unchanged 2, ",
                                    0),
              0u)
        << r.out;
    const auto second = ParseCatalogue(Kvhost({"catalogue", volume}).out);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second.at("big.bin").version, 2u);
    EXPECT_EQ(second.at("big.bin").size, changed.size());
    EXPECT_GE(second.at("big.bin").block, end);
    EXPECT_EQ(second.at("small.txt").version, 2u);
    EXPECT_GE(second.at("small.txt").block, end);
    EXPECT_EQ(second.at("empty").version, 1u);
    EXPECT_EQ(second.at("deep/er/name with space.dat").version, 1u);

    const std::string again = folder + "/again" + strategy;
    r = Kvhost({"restore", volume, again, "--prefix", "big.bin"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(ReadAll(again + "/big.bin") == changed);
    EXPECT_FALSE(std::filesystem::exists(again + "/small.txt"));
  }
}

// A file's modification time set to whole seconds since 1970, as a file system of whole seconds
// keeps it; its access time stays.
void SetModified(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The marks of racily read versions anywhere in a data folder.
std::vector<std::string> RacyMarks(const std::string& data) {
  std::vector<std::string> marks;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec); it != decltype(it)(); it.increment(ec))
    if (it->path().extension() == ".racy") marks.push_back(it->path().string());
  return marks;
}

// A version whose read began less than two seconds after its file's modification time does not
// vouch for the file: a save of the same size in the same step of a coarse clock keeps both. The
// next run sends the file again, as a file sent, until a run reads it two seconds or more after
// its modification, which is trusted again. A file modified earlier than that is unchanged.
TEST_F(KvhostMoto, AVersionReadWithinTwoSecondsOfItsModificationIsSentAgain) {
  const std::string fresh = folder + "/src/fresh.txt", old = folder + "/src/old.txt";
  WriteFile("src/fresh.txt", "first bytes");
  WriteFile("src/old.txt", "older");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  SetModified(old, ::time(nullptr) - 10);
  // The file modified in the second the run starts in. The run must end within two seconds of
  // that, so that its read certainly began within them: a loaded machine can take longer to start
  // kvhost, and the file then gets a later time and goes again.
  time_t now = 0;
  bool quick = false;
  for (int attempt = 0; attempt < 5 && !quick; ++attempt) {
    now = ::time(nullptr);
    SetModified(fresh, now);
    const Result r = Kvhost({"archive", "v1", folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    struct timespec ended {};
    ::clock_gettime(CLOCK_REALTIME, &ended);
    quick = ended.tv_sec < now + 2;
  }
  if (!quick) GTEST_SKIP() << "no archive here ended within two seconds of its start";
  auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  const unsigned long long version = catalogue["fresh.txt"].version;

  // Saved again within the second: the same size and modification time.
  WriteFile("src/fresh.txt", "later bytes");
  SetModified(fresh, now);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes 11, failed 0, skipped 0, unchanged 1, ", 0), 0u) << r.out;
  catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(catalogue["fresh.txt"].version, version + 1);
  EXPECT_EQ(catalogue["old.txt"].version, 1u);
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(folder + "/back/fresh.txt"), "later bytes");

  // Read long enough after its modification, the version is trusted, and no mark is left.
  SetModified(fresh, now - 10);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes 11, failed 0, skipped 0, unchanged 1, ", 0), 0u) << r.out;
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2, ", 0), 0u) << r.out;
  EXPECT_EQ(RacyMarks(data), std::vector<std::string>());
}

// On a file system of whole seconds (ext4 with 128-byte inodes), a save of the same size in the
// second the archive read the file leaves the file's size and times as they were: the next
// archive still sends the file, and a restore gives the later bytes.
TEST_F(KvhostMoto, ASaveInTheSecondOfTheReadOnAFileSystemOfWholeSecondsIsSentAgain) {
  const std::string mount = folder + "/src";
  WholeSecondsMount seconds(folder + "/seconds.img", mount);
  if (!seconds.Unavailable().empty()) GTEST_SKIP() << seconds.Unavailable();
  ASSERT_EQ(Kvhost({"create-volume", "w1", "--type", "Core S3"}).exit, 0);

  // The first save, the archive and the second save within one second: each attempt starts as a
  // second begins, with a file of its own (the last attempt's is gone).
  bool sameSecond = false;
  std::string name;
  double quickest = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; attempt < 10 && !sameSecond && std::chrono::steady_clock::now() < giveUp; ++attempt) {
    if (!name.empty()) std::filesystem::remove(mount + "/" + name);
    name = "doc" + std::to_string(attempt) + ".txt";
    const std::string doc = mount + "/" + name;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec + 20000000));
    WriteFile("src/" + name, "first save");
    struct stat first {}, second {};
    ASSERT_EQ(::stat(doc.c_str(), &first), 0);
    ASSERT_EQ(first.st_mtim.tv_nsec, 0) << "not a file system of whole seconds";
    const auto began = std::chrono::steady_clock::now();
    const Result r = Kvhost({"archive", "w1", mount});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    quickest = attempt == 0 ? took : std::min(quickest, took);
    ASSERT_EQ(r.exit, 0) << r.err;
    WriteFile("src/" + name, "later save");
    ASSERT_EQ(::stat(doc.c_str(), &second), 0);
    sameSecond = second.st_mtim.tv_sec == first.st_mtim.tv_sec && second.st_size == first.st_size;
  }
  if (!sameSecond)
    GTEST_SKIP() << "no archive here ended within the second it began (the quickest took " << quickest << " s)";

  Result r = Kvhost({"archive", "w1", mount});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes 10, failed 0, skipped 0, unchanged 0, ", 0), 0u) << r.out;
  r = Kvhost({"restore", "w1", folder + "/back", "--prefix", name});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(folder + "/back/" + name), "later save");
}

// The part files (".kvhost-VOLUME-PID-N.part", and names like them) anywhere under a folder.
std::vector<std::string> PartFiles(const std::string& root) {
  std::vector<std::string> parts;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != decltype(it)(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".kvhost-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
      parts.push_back(it->path().string());
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

// A restore killed in the middle of a file leaves no part of it under the file's name: the file
// takes its name once whole, and the next restore brings it. A restore removes the part files that
// no live restore holds in the folders it restores into: a killed run's, also one beside a file
// it does not bring again. A live restore's part file stays, and a restore beside it still brings
// every file whole.
TEST_F(KvhostMoto, ARestoreKilledMidFileLeavesNoPartOfItAndTheNextRestoreRemovesItsPartFiles) {
  // The store sends half of the first object a restore reads and then holds the connection: that
  // restore is in the middle of a file until it is killed. Later requests pass.
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  const std::map<std::string, std::string> files = {
      {"big.bin", Bytes(kBlock + 3, 5)},
      {"one/two.bin", Bytes(300000, 6)},
      {"one/three.txt", "three"},
  };
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);
  WriteFile("src/old/gone.txt", "gone");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  ASSERT_EQ(Kvhost({"delete", "v1", "old/gone.txt"}).exit, 0);
  // Part files that a run of the volume which died left in a folder the volume's files go into.
  // A folder it holds no file of is not the restore's: what is named like a part file there is
  // someone else's, as is one of another volume or one named as part files were once named.
  std::string id = Lines(Kvhost({"volumes"}).out).at(0);
  for (int skip = 0; skip < 3; ++skip) id.erase(0, id.find('\t') + 1);
  id = id.substr(0, id.find('\t'));
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  ASSERT_EQ(id.size(), 26u) << id;
  const std::string out = folder + "/out";
  const std::vector<std::string> notMine = {
      out + "/old/.kvhost-" + id + "-4194301-0.part",
      out + "/one/.kvhost-4194301-0.part",
      out + "/one/.kvhost-00000000-00000001-00000001-4194301-0.part",
  };
  for (const std::string& path : notMine) WriteFile(path.substr(folder.size() + 1), "someone else's");
  WriteFile("out/one/.kvhost-" + id + "-4194301-0.part", "left by a dead run");
  WriteFile("out/.kvhost-" + id + "-4194301-1.part", "left by a dead run");

  proxy.Mode("cutheld");
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "none",
                           "restore", "v1", out},
                          folder + "/.restore-out", folder + "/.restore-err");
  // The cut file's part file, once the restore's other files, whose requests pass, are in place:
  // a part file seen earlier may be one of theirs, about to take its name. Whether the cut file's
  // half has reached its part file yet depends on which object was read first (a short answer is
  // gathered before it is written), so the part file may still be empty: the file is cut all
  // the same.
  const std::string mine = ".kvhost-" + id + "-" + std::to_string(pid) + "-";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string held;
  while (held.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> parts;
    for (const std::string& part : PartFiles(out))
      if (part.find(mine) != std::string::npos) parts.push_back(part);
    std::size_t placed = 0;
    for (const auto& entry : files) placed += std::filesystem::exists(out + "/" + entry.first);
    if (parts.size() == 1 && placed == files.size() - 1)
      held = parts[0];
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool alive = ::waitpid(pid, nullptr, WNOHANG) == 0;
  if (held.empty() || !alive) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(held.empty()) << ReadAll(folder + "/.restore-err");
  ASSERT_TRUE(alive) << ReadAll(folder + "/.restore-err");
  for (const auto& [name, bytes] : files) {
    if (std::filesystem::exists(out + "/" + name)) {
      EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << "a part of " << name;
    }
  }

  // Another restore into the folder meanwhile: every file whole, the live restore's part files
  // (the cut one, and any other of its files in flight) untouched.
  Result r = Kvhost({"restore", "v1", out});
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << name;
  const std::vector<std::string> left = PartFiles(out);
  EXPECT_NE(std::find(left.begin(), left.end(), held), left.end());
  for (const std::string& part : left)
    EXPECT_TRUE(part.find(mine) != std::string::npos ||
                std::find(notMine.begin(), notMine.end(), part) != notMine.end())
        << part;

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  proxy.Mode("pass");
  r = Kvhost({"restore", "v1", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << name;
  std::vector<std::string> kept = notMine;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(PartFiles(out), kept);
  for (const std::string& path : notMine) EXPECT_EQ(ReadAll(path), "someone else's") << path;
}

// Two restores of two volumes into one folder at once: neither meets the other's part files,
// and both bring every file.
TEST_F(KvhostMoto, RestoresOfTwoVolumesIntoOneFolderAtOnceBothBringEveryFile) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = (i % 2 ? "a/" : "b/") + std::to_string(i) + ".bin";
    files[name] = Bytes(20000 + i, unsigned(i));
    WriteFile("src/" + name, files[name]);
  }
  for (const char* volume : {"v1", "v2"}) {
    ASSERT_EQ(Kvhost({"create-volume", volume, "--type", "Core S3"}).exit, 0);
    ASSERT_EQ(Kvhost({"archive", volume, folder + "/src"}).exit, 0);
  }
  const std::string out = folder + "/out";
  std::vector<pid_t> pids;
  for (const char* volume : {"v1", "v2"})
    pids.push_back(Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "none", "restore",
                          volume, out, "--all"},
                         folder + "/." + volume + "-out", folder + "/." + volume + "-err"));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    const std::string volume = i == 0 ? "v1" : "v2";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(folder + "/." + volume + "-err");
    EXPECT_EQ(LastLine(ReadAll(folder + "/." + volume + "-out")).rfind("Summary: files 40, ", 0), 0u);
  }
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << name;
  EXPECT_EQ(PartFiles(out), std::vector<std::string>{});
}

// A restore gives each file its bytes, its modification time and its permission bits as archived
// (less the umask of a user other than root; not its owner), fetches again only what the folder
// does not hold as the restore leaves it, and takes --prefix as a path.
TEST_F(KvhostMoto, ARestoreKeepsTheBitsFetchesOnlyWhatDiffersAndTakesAPrefixAsAPath) {
  struct File {
    std::string bytes;
    mode_t mode;
  };
  std::map<std::string, File> files = {
      {"run.sh", {"#!/bin/sh\necho ran\n", 0755}},
      {"notes.txt", {"notes", 0644}},
      {"d1/a.txt", {"a", 0640}},
      {"d1/sub/b.bin", {Bytes(300000, 7), 0600}},
      {"d10/c.txt", {"c", 0664}},
      {"d1-old/d.txt", {"d", 0444}},
  };
  unsigned long long total = 0;
  for (const auto& [name, f] : files) {
    WriteFile("src/" + name, f.bytes);
    ASSERT_EQ(::chmod((folder + "/src/" + name).c_str(), f.mode), 0);
    total += f.bytes.size();
  }
  // Old enough that the archive's later runs trust what it read.
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string back = folder + "/back";
  // kvhost runs as another user than root here: the bits come back less its umask.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  auto expectAsArchived = [&](const std::string& root, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      struct stat was {}, is {};
      ASSERT_EQ(::stat((folder + "/src/" + name).c_str(), &was), 0) << name;
      ASSERT_EQ(::stat((root + "/" + name).c_str(), &is), 0) << name;
      EXPECT_TRUE(ReadAll(root + "/" + name) == files.at(name).bytes) << name;
      EXPECT_EQ(is.st_mode & 07777, was.st_mode & 07777 & ~umask) << name;
      EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec) << name;
    }
  };
  auto summary = [&](const std::string& text) { return LastLine(text).substr(0, LastLine(text).find(", seconds")); };
  std::vector<std::string> all;
  for (const auto& entry : files) all.push_back(entry.first);
  r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  expectAsArchived(back, all);
  EXPECT_EQ(std::system(("'" + back + "/run.sh' > '" + folder + "/.ran' 2>&1").c_str()), 0)
      << ReadAll(folder + "/.ran");
  EXPECT_EQ(ReadAll(folder + "/.ran"), "ran\n");

  // Again into the same folder: nothing to fetch.
  r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(summary(r.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 6");
  // A file that differs is fetched again; bits that differ alone are set back without a fetch.
  WriteFile("back/notes.txt", "Notes");
  ASSERT_EQ(::chmod((back + "/d1/a.txt").c_str(), 0777), 0);
  r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(summary(r.out), "Summary: files 1, bytes 5, failed 0, skipped 0, unchanged 5");
  expectAsArchived(back, all);
  // Bits changed alone in the source: the archive records them without sending the file, and
  // the restore sets them.
  ASSERT_EQ(::chmod((folder + "/src/run.sh").c_str(), 0700), 0);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(summary(r.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 6");
  r = Kvhost({"restore", "v1", back});
  EXPECT_EQ(summary(r.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 6");
  expectAsArchived(back, all);
  // An unchanged rerun of the archive adds nothing to the catalogue.
  const std::string records = Kvhost({"catalogue", "v1", "--records"}).out;
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  EXPECT_EQ(Kvhost({"catalogue", "v1", "--records"}).out, records);
  // --all fetches every file anew.
  r = Kvhost({"restore", "v1", back, "--all"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(summary(r.out), "Summary: files 6, bytes " + std::to_string(total) + ", failed 0, skipped 0, unchanged 0");
  expectAsArchived(back, all);

  // A prefix is a path: d1 is d1 and what lies under it, with or without its slash.
  for (const std::string prefix : {"d1", "d1/", "d1/sub/b.bin"}) {
    SCOPED_TRACE(prefix);
    const std::string part = folder + "/part" + std::to_string(prefix.size());
    r = Kvhost({"restore", "v1", part, "--prefix", prefix});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> there;
    for (const auto& e : std::filesystem::recursive_directory_iterator(part))
      if (e.is_regular_file()) there.push_back(std::filesystem::relative(e.path(), part).string());
    std::sort(there.begin(), there.end());
    const std::vector<std::string> expected =
        prefix == "d1/sub/b.bin" ? std::vector<std::string>{"d1/sub/b.bin"} : std::vector<std::string>{"d1/a.txt", "d1/sub/b.bin"};
    EXPECT_EQ(there, expected);
    expectAsArchived(part, expected);
  }
  r = Kvhost({"restore", "v1", folder + "/none", "--prefix", "d"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: restore from volume \"v1\" failed: 0xC000000F The file does not exist: d"),
            std::string::npos)
      << r.err;

  // Later changes, each brought into the same folder: a private folder, a folder renamed in the
  // volume and on disk with a file edited in it, and a save that put its file's size and time
  // back.
  WriteFile("src/private/key.txt", "key");
  ASSERT_EQ(::chmod((folder + "/src/private").c_str(), 0700), 0);
  ASSERT_EQ(Kvhost({"mvdir", "v1", "d1", "e1"}).exit, 0);
  std::filesystem::rename(folder + "/src/d1", folder + "/src/e1");
  WriteFile("src/e1/a.txt", "A!");
  struct stat before {};
  ASSERT_EQ(::stat((folder + "/src/notes.txt").c_str(), &before), 0);
  WriteFile("src/notes.txt", "NOTES");
  const struct timespec kept[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/src/notes.txt").c_str(), kept, 0), 0);
  files.erase("d1/a.txt");
  files["e1/sub/b.bin"] = files.at("d1/sub/b.bin");
  files.erase("d1/sub/b.bin");
  files["e1/a.txt"] = {"A!", 0640};
  files["notes.txt"].bytes = "NOTES";
  files["private/key.txt"] = {"key", 0644};
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(summary(r.out), "Summary: files 3, bytes 10, failed 0, skipped 0, unchanged 4");
  const auto catalogue = Lines(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(std::count_if(catalogue.begin(), catalogue.end(),
                          [](const std::string& line) { return line.rfind("e1/a.txt\t", 0) == 0; }),
            1);
  // The folder renamed and the private one come back in full; notes.txt is fetched each time, as
  // its two versions have one size and time.
  for (const char* expected : {"Summary: files 4, bytes 300010, failed 0, skipped 0, unchanged 3",
                               "Summary: files 1, bytes 5, failed 0, skipped 0, unchanged 6"}) {
    r = Kvhost({"restore", "v1", back});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(summary(r.out), expected);
    std::vector<std::string> now;
    for (const auto& entry : files) now.push_back(entry.first);
    expectAsArchived(back, now);
    struct stat privateFolder {};
    ASSERT_EQ(::stat((back + "/private").c_str(), &privateFolder), 0);
    EXPECT_EQ(privateFolder.st_mode & 07777, 0700u);
  }
}

// The progress of an archive counts a file's bytes as its blocks go to the store, not only once
// the file is whole: a file that takes seconds to send shows its share and a time left before
// it ends.
TEST_F(KvhostMoto, ArchiveProgressCountsTheBytesOfAFileAsTheyAreSent) {
  // A store that answers each request after a while, one request at a time: the file's blocks
  // take seconds, and progress lines come once a second.
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
  WriteSetting(u"", u"Requests Per Connection", DWORD(1));
  WriteFile("src/big.bin", Bytes(24u << 20, 6));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  proxy.Mode("delay 500");
  const Result r = Kvhost({"archive", "v1", folder + "/src"});
  proxy.Mode("pass");
  ASSERT_EQ(r.exit, 0) << r.err;
  int during = 0, withTimeLeft = 0;
  for (const std::string& line : Lines(r.err)) {
    // "archive:  37%  9.0 MiB / 24.0 MiB  files 0/1  ...  left 0:03"
    if (line.rfind("archive: ", 0) != 0 || line.find("files 0/1") == std::string::npos) continue;
    const int percent = std::stoi(line.substr(9, 3));
    if (percent > 0 && percent < 100) {
      ++during;
      if (line.find("left --:--") == std::string::npos) ++withTimeLeft;
    }
  }
  EXPECT_GT(during, 0) << r.err;
  EXPECT_GT(withTimeLeft, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes " + std::to_string(24u << 20) + ", failed 0, ", 0), 0u)
      << r.out;
}

// Ctrl-C during an archive or a restore starts no further file: those in flight end, the summary
// counts what was done, and the exit status is 130. The catalogue holds exactly the files the
// summary counts, the restore's folder exactly those it restored, and the next run does the rest:
// the next archive sends only the files the volume does not hold, and counts the others as
// unchanged; with --all it sends every file anew.
TEST_F(KvhostMoto, CtrlCEndsARunWithItsSummaryAndTheNextRunDoesTheRest) {
  // A store that holds back or slows down requests, so that the runs last while a signal comes.
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(2));
  constexpr int kFiles = 12, kEarly = 4;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    // Files go in name order: the early ones first.
    const std::string name = (i < kEarly ? "early-" : "late-") + std::to_string(10 + i) + ".bin";
    files[name] = Bytes(1u << 20, unsigned(10 + i));
    WriteFile("src/" + name, files[name]);
  }
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);

  // Runs the command with the proxy in the mode given and interrupts it once its progress shows
  // `done` files done; its result and how many files its summary counts.
  auto interrupted = [&](const std::vector<std::string>& command, const std::string& mode, int done, int& counted) {
    std::vector<std::string> argv = {KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines"};
    argv.insert(argv.end(), command.begin(), command.end());
    // Files of the command's own: one left by an earlier command would be read as this one's.
    const std::string out = folder + "/." + command[0] + "-out", err = folder + "/." + command[0] + "-err";
    proxy.Mode(mode);
    const pid_t pid = Spawn(argv, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto enoughDone = [&] {
      const std::string text = ReadAll(err);
      for (int k = done; k <= kFiles; ++k)
        if (text.find(" files " + std::to_string(k) + "/") != std::string::npos) return true;
      return false;
    };
    while (!enoughDone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    // Requests held back go now: their connections close unanswered and are asked again.
    proxy.Mode("pass");
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    counted = -1;
    const std::string summary = LastLine(r.out);
    if (summary.rfind("Summary: files ", 0) == 0) counted = std::stoi(summary.substr(15));
    return r;
  };

  // The files whose objects went to the store since the proxy's last mode change, and how many
  // uploads each took.
  auto uploaded = [&] {
    std::map<std::string, int> sent;
    for (const std::string& line : Lines(proxy.Control("/__log")))
      for (const auto& [name, bytes] : files)
        if ((line.rfind("PUT ", 0) == 0 || line.rfind("POST ", 0) == 0) && line.find(name) != std::string::npos)
          ++sent[name];
    return sent;
  };
  // The catalogue shows every file at the version, and holds one archive record per file and
  // version.
  auto expectVersions = [&](unsigned long long version) {
    const auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
    EXPECT_EQ(int(catalogue.size()), kFiles);
    for (const auto& [name, e] : catalogue) EXPECT_EQ(e.version, version) << name;
    int archives = 0;
    for (const std::string& line : Lines(Kvhost({"catalogue", "v1", "--records"}).out))
      archives += line.find("\tarchive\t") != std::string::npos;
    EXPECT_EQ(archives, kFiles * int(version));
  };

  // Once the stop is asked, the progress counts down to the files in flight, not to the whole
  // folder; its last line then shows what the run did of the whole list, files and bytes alike,
  // and what it did not start.
  auto expectLastProgressCounts = [&](const std::string& err, const std::string& command, int counted) {
    std::string last;
    for (const std::string& line : Lines(err))
      if (line.rfind(command + ": ", 0) == 0) last = line;
    const std::string n = std::to_string(counted), all = std::to_string(kFiles);
    EXPECT_NE(last.find(" " + n + ".0 MiB / " + all + ".0 MiB  files " + n + "/" + all + " (" +
                        std::to_string(kFiles - counted) + " not started) "),
              std::string::npos)
        << err;
  };

  // The late files wait in the proxy until the signal came: the early ones are done, and those in
  // flight end after the signal.
  int archived = 0;
  Result r = interrupted({"archive", "v1", folder + "/src"}, "hold late-", kEarly, archived);
  EXPECT_EQ(r.exit, 130) << r.err;
  EXPECT_NE(r.err.find("kvhost: interrupted: the archive ends with the files in flight"), std::string::npos) << r.err;
  EXPECT_GE(archived, kEarly) << r.out;
  EXPECT_LT(archived, kFiles) << r.out;
  EXPECT_NE(LastLine(r.out).find(", failed 0, skipped 0, unchanged 0, "), std::string::npos) << r.out;
  // What it did not reach is told, in the summary's last field and in words.
  const std::string notStarted = std::to_string(kFiles - archived);
  EXPECT_TRUE(LastLine(r.out).ends_with(", not started " + notStarted)) << r.out;
  EXPECT_NE(r.err.find("kvhost: stopped: " + notStarted + (kFiles - archived == 1 ? " file" : " files") +
                       " not started; the next archive of the folder does "),
            std::string::npos)
      << r.err;
  expectLastProgressCounts(r.err, "archive", archived);
  const auto first = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(int(first.size()), archived);

  // The next run sends the files the first one did not, each once, and its progress counts
  // those only.
  const int rest = kFiles - archived;
  proxy.Mode("pass");
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto sent = uploaded();
  EXPECT_EQ(int(sent.size()), rest);
  for (const auto& [name, count] : sent) {
    EXPECT_EQ(first.count(name), 0u) << name << " was stored already and went again";
    EXPECT_EQ(count, 1) << name;
  }
  const std::string all = std::to_string(kFiles), left = std::to_string(rest);
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files " + left + ", bytes " + std::to_string(rest << 20) +
                                      ", failed 0, skipped 0, unchanged " + std::to_string(archived) + ", ",
                                  0),
            0u)
      << r.out;
  EXPECT_NE(LastLine(r.err).find(" / " + left + ".0 MiB  files " + left + "/" + left + " "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("not started"), std::string::npos) << r.out;
  expectVersions(1);

  // --all: every file again, as its next version.
  proxy.Mode("pass");
  r = Kvhost({"archive", "v1", folder + "/src", "--all"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(int(uploaded().size()), kFiles);
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files " + all + ", bytes " + std::to_string(kFiles << 20) +
                                      ", failed 0, skipped 0, unchanged 0, ",
                                  0),
            0u)
      << r.out;
  expectVersions(2);
  // The two versions have the same sizes and times, which then do not tell a restore which of
  // them a file in place holds: a later save gives each file a version of its own.
  for (const auto& entry : files) SetModified(folder + "/src/" + entry.first, ::time(nullptr) - 100);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);

  const std::string back = folder + "/back";
  int restored = 0;
  r = interrupted({"restore", "v1", back}, "delay 250", 1, restored);
  EXPECT_EQ(r.exit, 130) << r.err;
  EXPECT_GE(restored, 1) << r.out;
  EXPECT_LT(restored, kFiles) << r.out;
  EXPECT_TRUE(LastLine(r.out).ends_with(", not started " + std::to_string(kFiles - restored))) << r.out;
  EXPECT_NE(r.err.find("not started; the next restore into the folder does "), std::string::npos) << r.err;
  expectLastProgressCounts(r.err, "restore", restored);
  int there = 0;
  for (const auto& e : std::filesystem::directory_iterator(back)) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_TRUE(ReadAll(e.path().string()) == files[name]) << name;
    ++there;
  }
  EXPECT_EQ(there, restored);

  // The next restore fetches the files the first one did not bring, and counts the others as
  // unchanged.
  r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(back + "/" + name) == bytes) << name;
  const int fetched = kFiles - restored;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files " + std::to_string(fetched) + ", bytes " +
                                      std::to_string(fetched << 20) + ", failed 0, skipped 0, unchanged " +
                                      std::to_string(restored) + ", ",
                                  0),
            0u)
      << r.out;
}

// Ctrl-C at a terminal stops the loopback store with kvhost: a store that then refuses
// connections ends the files in flight at once, each told and counted as failed, rather than
// retried with back-off while the user waits.
TEST_F(KvhostMoto, CtrlCWithTheStoreGoneEndsTheFilesInFlightAsFailed) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  // Retries for half an hour and more: a run that waited for a refusing store would not end.
  CRegKey e;
  ASSERT_EQ(e.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\P\\E1"), 0);
  e.SetDWORDValue(u"Max Attempts", 100);
  e.SetDWORDValue(u"Retry First Delay", 2000);
  e.SetDWORDValue(u"Retry Delay Cap", 20000);
  e.SetDWORDValue(u"Retry Time Limit", 0);
  e.Close();
  WriteFile("src/gone.bin", Bytes(1u << 20, 40));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);

  proxy.Mode("hold gone.bin");
  const std::string out = folder + "/.archive-out", err = folder + "/.archive-err";
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines", "archive",
                           "v1", folder + "/src"},
                          out, err);
  // The file's upload reached the store, which holds it unanswered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proxy.Control("/__log").find("gone.bin") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(proxy.Control("/__log").find("gone.bin"), std::string::npos);
  // The store goes, and the signal comes: nothing listens at the store's port any more.
  proxy.Stop();
  ::kill(pid, SIGINT);

  // A bound for a hang, not a measure of speed.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the archive did not end within 60 s of Ctrl-C with its store gone: " << ReadAll(err);
  }
  const std::string said = ReadAll(err), summary = LastLine(ReadAll(out));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << said;
  EXPECT_NE(said.find("kvhost: interrupted: the archive ends with the files in flight"), std::string::npos) << said;
  std::string failed;
  for (const std::string& line : Lines(said))
    if (line.rfind("kvhost: archive of \"gone.bin\" failed: ", 0) == 0) failed = line;
  EXPECT_NE(failed.find("connection refused"), std::string::npos) << said;
  EXPECT_EQ(summary.rfind("Summary: files 0, bytes 0, failed 1, ", 0), 0u) << summary;
}

// A file the walk saw that is a FIFO or a link by the time it is read is skipped and told as the
// walk tells one: nothing waits for a writer of the FIFO, and no link is followed.
TEST_F(KvhostMoto, AFileReplacedByAFifoOrALinkAfterTheWalkIsSkipped) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(2));
  // Files go in name order: both workers hold a "held-" file in the proxy while the later ones
  // are swapped, before any of those is opened.
  for (const std::string name : {"held-1.bin", "held-2.bin", "zz-fifo", "zz-link", "zz-plain.txt"})
    WriteFile("src/" + name, "was a file: " + name);
  WriteFile("outside.txt", "not the folder's");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);

  proxy.Mode("hold held-");
  const std::string out = folder + "/.archive-out", err = folder + "/.archive-err";
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines", "archive",
                           "v1", folder + "/src"},
                          out, err);
  const bool held = ProxyLogged(proxy, "held-", 2);
  const std::string src = folder + "/src/";
  EXPECT_EQ(::unlink((src + "zz-fifo").c_str()), 0);
  EXPECT_EQ(::mkfifo((src + "zz-fifo").c_str(), 0666), 0);
  EXPECT_EQ(::unlink((src + "zz-link").c_str()), 0);
  EXPECT_EQ(::symlink((folder + "/outside.txt").c_str(), (src + "zz-link").c_str()), 0);
  proxy.Mode("pass");
  // A bound for a hang, not a measure of speed.
  const int exit = WaitBounded(pid, std::chrono::seconds(60));
  ASSERT_TRUE(held) << ReadAll(err);
  ASSERT_NE(exit, -1) << "the archive did not end within 60 s: it waits on the FIFO\n" << ReadAll(err);
  const std::string said = ReadAll(err), summary = LastLine(ReadAll(out));
  EXPECT_EQ(exit, 0) << said;
  EXPECT_NE(said.find("kvhost: skipped \"zz-fifo\": FIFO\n"), std::string::npos) << said;
  EXPECT_NE(said.find("kvhost: skipped \"zz-link\": symbolic link\n"), std::string::npos) << said;
  EXPECT_EQ(summary.rfind("Summary: files 3, ", 0), 0u) << summary;
  EXPECT_NE(summary.find(", failed 0, skipped 2, "), std::string::npos) << summary;
  const auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue.count("zz-fifo") + catalogue.count("zz-link"), 0u);
}

// A file rewritten while its next version is sent: the run fails it ("changed as it was read")
// before the store's object of the file is replaced, so the store still holds the version the
// catalogue lists, and a restore brings that back. Both ways a version goes: a file of several
// blocks (a multi-part upload, whose first block is held in the proxy while the file is rewritten:
// the buffer holds one block, so the last one is read after the rewrite), and a file of one
// request (rewritten before it is read, while the run's one worker waits on the first file).
// The run goes on: a file after them is archived.
TEST_F(KvhostMoto, AFileRewrittenWhileItIsSentKeepsTheVersionTheCatalogueLists) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectRewrittenWhileSentKeepsTheListedVersions(proxy, "v1", kBlock));
  // Held still, the files are sent as they are now.
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", folder + "/again"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(ReadAll(folder + "/again/a-big.bin") == Bytes(2 * kBlock + 4096, 3));
  EXPECT_TRUE(ReadAll(folder + "/again/b-small.bin") == Bytes(64u << 10, 3));
}

// A file sent after another file's upload was refused: the refusal puts the bucket in alert, yet
// the file's own upload ends well and its object replaces the version before it, so the run lists
// it. Left out, the catalogue would list a version the store no longer holds and the restore would
// fail it. The refused file keeps its version before. One worker: the refusal comes first.
TEST_F(KvhostMoto, AFileSentAfterAnotherWasRefusedIsListedAndRestoresAsSent) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
  const std::size_t small = 5000, big = 2 * kBlock + 1;  // one request; a multi-part upload
  WriteFile("src/a-refused.bin", Bytes(small, 1));
  WriteFile("src/b-sent.bin", Bytes(big, 1));
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  WriteFile("src/a-refused.bin", Bytes(small, 2));
  WriteFile("src/b-sent.bin", Bytes(big, 2));
  Age("src");
  proxy.Mode("failput a-refused");
  r = Kvhost({"archive", "v1", folder + "/src"});
  proxy.Mode("pass");
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("kvhost: archive of \"a-refused.bin\" failed: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("b-sent.bin"), std::string::npos) << r.err;
  const auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue.at("a-refused.bin").version, 1u);
  EXPECT_EQ(catalogue.at("b-sent.bin").version, 2u);

  r = Kvhost({"restore", "v1", folder + "/back"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(ReadAll(folder + "/back/a-refused.bin") == Bytes(small, 1)) << "a-refused.bin is not the version listed";
  EXPECT_TRUE(ReadAll(folder + "/back/b-sent.bin") == Bytes(big, 2)) << "b-sent.bin is not the version sent";
}

// Folders go to the store side by side: the one folder whose object the store refuses is told,
// and no folder sent beside it, though the refusal puts the bucket in alert while they are out.
TEST_F(KvhostMoto, AFolderTheStoreRefusesIsTheOnlyFolderTold) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(4));
  // Empty folders with bits of their own: each is an object of its own.
  for (int i = 10; i < 50; ++i) {
    const std::string path = folder + "/src/f" + std::to_string(i);
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  }
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  proxy.Mode("failput f13/");
  const Result r = Kvhost({"archive", "v1", folder + "/src"});
  proxy.Mode("pass");
  EXPECT_EQ(r.exit, 1) << r.err;
  std::vector<std::string> told;
  for (const std::string& line : Lines(r.err))
    if (line.rfind("kvhost: archive of ", 0) == 0) told.push_back(line);
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_EQ(told[0].rfind("kvhost: archive of \"f13\" failed: ", 0), 0u) << told[0];
}

// A folder renamed while the store refuses tag sets sent on their own: the moved object carries
// the folder's bits in the request that makes it, and the old one goes only after, so the rename
// ends well and a rebuilt catalogue gives the folder its bits under its new name.
TEST_F(KvhostMoto, AFolderRenamedWhileTheStoreRefusesTagSetsKeepsItsBits) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  std::filesystem::create_directories(folder + "/src/kept");
  ASSERT_EQ(::chmod((folder + "/src/kept").c_str(), 0750), 0);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  proxy.Mode("failtagging kept-moved");
  r = Kvhost({"mvdir", "v1", "kept", "kept-moved"});
  proxy.Mode("pass");
  EXPECT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"rebuild", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(folder + "/back/kept"));
  struct stat st {};
  ASSERT_EQ(::lstat((folder + "/back/kept-moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A store that goes away for good during an archive: once a file fails with the store lost, the
// run starts no further file, since each would only wait out its retries and fail. The files in
// flight end as failed, the summary counts the files not started, the exit status is 1, and the
// next archive, the store back, sends what this one did not.
TEST_F(KvhostMoto, AStoreGoneForGoodEndsTheArchiveWithTheFilesNotStarted) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(FortyFilesBehind(proxy));
  const Result r = RunAsTheStoreGoes(proxy, "f-20.", {"archive", "v1", folder + "/src"});
  ASSERT_NE(r.exit, -1) << "the archive did not end within 60 s of its store's going\n" << r.err;
  const std::string summary = LastLine(r.out);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(summary.rfind("Summary: files 10, bytes 1000, failed 1, skipped 0, unchanged 0, ", 0), 0u) << summary;
  EXPECT_TRUE(summary.ends_with(", not started 29")) << summary;
  EXPECT_NE(r.err.find("kvhost: archive of \"f-20.txt\" failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kvhost: stopped: 29 files not started; the next archive"), std::string::npos) << r.err;
  ExpectStoreGoneTold(r.err, "archive");

  // The store back (at its own address): the next archive sends what the first did not.
  WriteEndpoint(MotoHost(), "moto-1");
  const Result again = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(LastLine(again.out).rfind("Summary: files 30, bytes 3000, failed 0, skipped 0, unchanged 10, ", 0), 0u)
      << again.out;
  EXPECT_EQ(ParseCatalogue(Kvhost({"catalogue", "v1"}).out).size(), std::size_t(kFortyFiles));
}

// A restore whose store goes away ends the same way: the file in flight fails because the store
// does not answer, and no file ended well since it started, so no further file starts. That the
// store did not answer is told as it happens, and each failed file once.
TEST_F(KvhostMoto, AStoreGoneForGoodEndsTheRestoreWithTheFilesNotStarted) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(FortyFilesBehind(proxy));
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  const Result r = RunAsTheStoreGoes(proxy, "f-20.", {"restore", "v1", folder + "/back"});
  ASSERT_NE(r.exit, -1) << "the restore did not end within 60 s of its store's going\n" << r.err;
  const std::string summary = LastLine(r.out);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(summary.rfind("Summary: files 10, bytes 1000, failed 1, skipped 0, unchanged 0, ", 0), 0u) << summary;
  EXPECT_TRUE(summary.ends_with(", not started 29")) << summary;
  EXPECT_NE(r.err.find("kvhost: stopped: 29 files not started; the next restore into the folder does them"),
            std::string::npos)
      << r.err;
  ExpectStoreGoneTold(r.err, "restore");
}

// The folders an archive records go to the store as its files do, side by side, and each in one
// request besides the look whether its object is there: a tree of empty folders, or of folders
// with bits of their own (a umask of 002), costs no wait per folder. A folder made and with bits
// of its own comes back from a rebuilt catalogue with both. A file's bits go with its content,
// in the same request, and come back from a rebuilt catalogue too.
TEST_F(KvhostMoto, AnArchiveSendsItsFoldersAndBitsSideBySideEachFolderInOneRequest) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WriteEndpoint(proxy.Host(), "moto-1");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(2));
  // Empty folders with bits of their own, and folders with a file whose bits are recorded alone
  // (bits a restore's umask leaves as they are).
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {"held0", 0750}, {"held1", 0711}, {"held2", 0700}, {"held3", 0705}, {"kept", 0750}, {"kept/in", 0710}};
  for (const auto& [path, mode] : folders) std::filesystem::create_directories(folder + "/src/" + path);
  WriteFile("src/kept/in/f.txt", "bytes");
  for (const auto& [path, mode] : folders) ASSERT_EQ(::chmod((folder + "/src/" + path).c_str(), mode), 0) << path;
  // Files whose bits are recorded: each worker records those of the file it sent.
  for (const std::string name : {"bits-a.txt", "bits-b.txt"}) {
    WriteFile("src/" + name, "bytes of " + name);
    ASSERT_EQ(::chmod((folder + "/src/" + name).c_str(), 0600), 0);
  }
  for (const std::string volume : {"v1", "v2", "v3"})
    ASSERT_EQ(Kvhost({"create-volume", volume, "--type", "Core S3"}).exit, 0);

  proxy.Mode("pass");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> requests = Lines(proxy.Control("/__log"));
  // The requests for an object, a listing of its name among them.
  auto requestsFor = [&](const std::string& object) {
    return std::count_if(requests.begin(), requests.end(), [&](const std::string& line) {
      return line.substr(0, line.find('?')).ends_with("/" + object) ||
             line.find("prefix=" + object) != std::string::npos;
    });
  };
  for (const auto& [path, mode] : folders) {
    // The folder's object, "/" after its name, whose folders the bucket separates with "\".
    std::string object = path + "/";
    std::replace(object.begin(), object.end() - 1, '/', '\\');
    EXPECT_EQ(requestsFor(object), 2) << path << "\n" << proxy.Control("/__log");
  }
  // A file's bits go with its content, in the request that stores it.
  for (const std::string name : {"bits-a.txt", "bits-b.txt"})
    EXPECT_EQ(requestsFor(name), 1) << name << "\n" << proxy.Control("/__log");

  r = Kvhost({"rebuild", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const auto& [path, mode] : folders) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/back/" + path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  for (const std::string name : {"bits-a.txt", "bits-b.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/back/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // The store answers none of the requests that hold `text`: a second one is sent all the same,
  // and the archive ends well once the store answers again.
  auto twoAtOnce = [&](const std::string& volume, const std::string& text) {
    proxy.Mode("hold " + text);
    const pid_t pid = SpawnArchive(volume);
    const bool two = ProxyLogged(proxy, text, 2);
    proxy.Mode("pass");
    EXPECT_EQ(WaitBounded(pid, std::chrono::seconds(60)), 0) << ReadAll(folder + "/.archive-err");
    return two;
  };
  EXPECT_TRUE(twoAtOnce("v2", "held"));
  // The files, which carry their bits.
  EXPECT_TRUE(twoAtOnce("v3", "bits-"));
}

TEST_F(KvhostMoto, AVolumeAnotherProcessWritesIsReadBesideItAndRefusesArchives) {
  WriteFile("src/a.txt", "a");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  // Another writer holds the catalogue: the table store's writer lock, a lock on one byte far
  // beyond the data of the file.
  std::string catalogue;
  for (const auto& e : std::filesystem::directory_iterator(data + "/Catalogues"))
    if (e.path().extension() == ".cat") catalogue = e.path().string();
  ASSERT_FALSE(catalogue.empty());
  const int fd = ::open(catalogue.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(1) << 62;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

  Result r = Kvhost({"catalogue", "v1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ParseCatalogue(r.out).size(), 1u);
  r = Kvhost({"archive", "v1", folder + "/src"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: archive into volume \"v1\" failed: 0x00000020 The process cannot access the file because it is being used by another process: volume v1 is being written by another process"),
            std::string::npos)
      << r.err;
  ::close(fd);
  EXPECT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
}

TEST_F(KvhostMoto, NamespaceCommandsChangeWhatTheCatalogueShowsUntilASyncClosesTheVolume) {
  WriteFile("src/a.txt", "a");
  WriteFile("src/docs/b.txt", "bb");
  WriteFile("src/c.txt", "ccc");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  RunSteps({
      {{"rename", "v1", "a.txt", "z.txt"}, 0, "", ""},
      {{"delete", "v1", "c.txt"}, 0, "", ""},
      {{"mkdir", "v1", "empty"}, 0, "", ""},
      {{"security", "v1", "empty", "O:BA", "--directory"}, 0, "", ""},
      {{"rmdir", "v1", "empty"}, 0, "", ""},
      {{"mvdir", "v1", "docs", "papers"}, 0, "", ""},
      {{"security", "v1", "z.txt", "O:BAG:SY"}, 0, "", ""},
      {{"property", "v1", "z.txt", "--set", "STANDARD_IA"}, 0, "z.txt\tSTANDARD_IA\n", ""},
      {{"property", "v1", "z.txt"}, 0, "z.txt\tSTANDARD_IA\n", ""},
      {{"rename", "v1", "nothing", "x"}, 1, "", "kvhost: rename of \"nothing\" in \"v1\" failed: 0xC000000F The file does not exist: nothing"},
      {{"rmdir", "v1", "papers"}, 1, "", "kvhost: rmdir of \"papers\" in \"v1\" failed: 0xC0000101 The directory trying to be deleted is not empty: papers"},
  });
  Result r = Kvhost({"catalogue", "v1"});
  const auto entries = ParseCatalogue(r.out);
  ASSERT_EQ(entries.size(), 2u) << r.out;
  EXPECT_EQ(entries.at("z.txt").size, 1u);
  EXPECT_EQ(entries.at("papers/b.txt").size, 2u);

  r = Kvhost({"sync", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "v1\tsynced\n");
  const std::string shown = LastLine(Kvhost({"volumes"}).out);
  EXPECT_EQ(shown.substr(shown.rfind('\t') + 1), "synced") << shown;
  r = Kvhost({"rename", "v1", "z.txt", "y.txt"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("failed: 0xC00000A2 The disk cannot be written to because it is write-protected: v1"), std::string::npos) << r.err;
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(folder + "/back/z.txt"), "a");
  EXPECT_EQ(ReadAll(folder + "/back/papers/b.txt"), "bb");
}

// Nothing undoes a sync: a person at a terminal is asked first, and anything but yes leaves the
// volume open; --yes, or input that is no terminal (a script), asks nothing.
TEST_F(KvhostMoto, ASyncAtATerminalAsksFirstAndChangesNothingUnlessTheAnswerIsYes) {
  WriteFile("src/a.txt", "a");
  for (const char* v : {"v1", "v2", "v3"}) {
    ASSERT_EQ(Kvhost({"create-volume", v, "--type", "Core S3"}).exit, 0);
    ASSERT_EQ(Kvhost({"archive", v, folder + "/src"}).exit, 0);
  }
  // kvhost with a terminal's end as its input; `answer` is typed once the question is on
  // standard error (at once when none is expected: a question asked then takes it and fails).
  auto atTerminal = [&](const std::vector<std::string>& args, const std::string& answer, bool asked) {
    Result r;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return r;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    std::vector<std::string> argv = {KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = folder + "/.tty-out", err = folder + "/.tty-err";
    const pid_t pid = Spawn(argv, out, err, slave);
    ::close(slave);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (asked && ReadAll(err).find("[y/N] ") == std::string::npos && ::waitpid(pid, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(master, answer.data(), answer.size()), ssize_t(answer.size()));
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "kvhost did not end: " << ReadAll(err);
    }
    ::close(master);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  };
  auto state = [&](const std::string& volume) {
    for (const std::string& line : Lines(Kvhost({"volumes"}).out))
      if (line.rfind(volume + "\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
    return std::string("not listed");
  };
  const std::string question =
      "kvhost: close volume v1 for writing for good? Archives and changes into it will be refused; restores go on. "
      "[y/N] ";

  for (const std::string no : {"n\n", "\n", "yeah, no\n"}) {
    SCOPED_TRACE(no);
    const Result r = atTerminal({"sync", "v1"}, no, true);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, question + "kvhost: volume v1 not synced; nothing changed\n");
    EXPECT_EQ(state("v1"), "open");
  }
  EXPECT_EQ(Kvhost({"archive", "v1", folder + "/src", "--all"}).exit, 0);

  Result r = atTerminal({"sync", "v1"}, "y\n", true);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "v1\tsynced\n");
  EXPECT_EQ(r.err, question);
  EXPECT_EQ(state("v1"), "synced");
  // Closed already: nothing to ask about.
  r = atTerminal({"sync", "v1"}, "n\n", false);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "v1\tsynced\n");

  r = atTerminal({"sync", "v2", "--yes"}, "n\n", false);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "v2\tsynced\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state("v2"), "synced");

  r = Kvhost({"sync", "v3"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "v3\tsynced\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state("v3"), "synced");
}

// A file's size and modification time are what a person puts back (touch -r, cp -p, an editor
// that keeps the time): an archive knows a file by its inode and change time as well, and where
// those moved it compares the bytes with those it sent. A file changed in place or replaced by a
// copy, its time put back, is sent; one whose bits alone changed, or that an identical copy
// replaced, is not.
TEST_F(KvhostMoto, AChangeWhoseSizeAndTimeArePutBackIsSentAndABitsChangeAloneIsNot) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string bytes;  // what the file holds after the change
    bool sent;
  };
  auto putBack = [](const std::string& path, const std::function<void()>& change) {
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    change();
    const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // A copy written beside the file with the file's time, renamed over it.
  auto replace = [&](const std::string& path, const std::string& bytes) {
    const std::string copy = path + ".new";
    std::ofstream(copy, std::ios::binary) << bytes;
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"in-place.txt",
       [&](const std::string& p) { putBack(p, [&] { std::ofstream(p, std::ios::binary) << "version-2"; }); },
       "version-2", true},
      {"replaced.txt", [&](const std::string& p) { replace(p, "version-2"); }, "version-2", true},
      {"same-copy.txt", [&](const std::string& p) { replace(p, "version-1"); }, "version-1", false},
      {"bits.txt", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, "version-1", false},
      {"untouched.txt", [](const std::string&) {}, "version-1", false},
  };
  for (const Case& c : cases) WriteFile("src/" + c.name, "version-1");
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  // Progress and nothing else: what the run knew of the files was kept without a word.
  for (const std::string& line : Lines(r.err)) EXPECT_EQ(line.rfind("archive: ", 0), 0u) << line;

  for (const Case& c : cases) c.change(folder + "/src/" + c.name);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 2, bytes 18, failed 0, skipped 0, unchanged 3, ", 0), 0u) << r.out;
  const auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue.at(c.name).version, c.sent ? 2u : 1u);
  }
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const Case& c : cases) EXPECT_EQ(ReadAll(folder + "/back/" + c.name), c.bytes) << c.name;
  struct stat bits {};
  ASSERT_EQ(::stat((folder + "/back/bits.txt").c_str(), &bits), 0);
  EXPECT_EQ(bits.st_mode & 0777, 0600u);

  // Found the same, the files stay unchanged in later runs.
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 5, ", 0), 0u) << r.out;
}

// What an archive knew of its files (files.state in its data folder) lost, cut short or damaged
// costs reads and sends, never a change: a file whose size and time were put back after an edit
// is sent by the next run, and the run after it finds it unchanged.
TEST_F(KvhostMoto, AChangeWhoseSizeAndTimeArePutBackIsSentWhenWhatTheArchiveKnewIsLost) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> harm;
  };
  const std::vector<Case> cases = {
      {"damaged",
       [](const std::string& p) {
         std::string bytes = ReadAll(p);
         ASSERT_GT(bytes.size(), 40u);
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"cut", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1); }},
      {"lost", [](const std::string& p) { ASSERT_TRUE(std::filesystem::remove(p)); }},
  };
  const std::string original = Bytes(200000, 70), edited = Bytes(200000, 71);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own for each case: one volume, one state file.
    data = folder + "/data-" + c.name;
    const std::string src = "src-" + c.name, path = folder + "/" + src + "/big.bin";
    WriteFile(src + "/big.bin", original);
    Age(src);
    ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
    Result r = Kvhost({"archive", "v1", folder + "/" + src});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string states;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data))
      if (e.path().filename() == "files.state") states = e.path().string();
    ASSERT_FALSE(states.empty());

    // The edit keeps the file's size and modification time.
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    c.harm(states);

    r = Kvhost({"archive", "v1", folder + "/" + src});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes 200000, failed 0, skipped 0, unchanged 0, ", 0), 0u)
        << r.out;
    r = Kvhost({"archive", "v1", folder + "/" + src});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(LastLine(r.out).rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 1, ", 0), 0u) << r.out;
    EXPECT_EQ(ParseCatalogue(Kvhost({"catalogue", "v1"}).out).at("big.bin").version, 2u);
    r = Kvhost({"restore", "v1", folder + "/back-" + c.name});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(ReadAll(folder + "/back-" + c.name + "/big.bin") == edited);
  }
}

// A file stamped in the future is racy until the clock passes its time: each run reads it again
// and compares its bytes with those sent, and sends it only when they differ. The mark of its
// version stays while a run still reads it within two seconds of its time, and goes with the first
// run that reads it later and finds the same bytes.
TEST_F(KvhostMoto, AFileStampedInTheFutureIsComparedByItsBytesAndSentOnlyWhenTheyChange) {
  const std::string ahead = folder + "/src/ahead.txt", soon = folder + "/src/soon.txt";
  WriteFile("src/ahead.txt", "future bytes");
  WriteFile("src/soon.txt", "soon bytes");
  const time_t hour = ::time(nullptr) + 3600, shortly = ::time(nullptr) + 2;
  SetModified(ahead, hour);
  SetModified(soon, shortly);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const Result r = Kvhost({"archive", "v1", folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    if (run > 0) {
      EXPECT_EQ(LastLine(r.out).rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2, ", 0), 0u) << r.out;
    }
  }
  auto catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(catalogue.at("ahead.txt").version, 1u);
  EXPECT_EQ(catalogue.at("soon.txt").version, 1u);

  // Once the clock is two seconds past a file's time, a run that finds its bytes takes its mark
  // away; the file still ahead keeps its own.
  while (::time(nullptr) < shortly + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2, ", 0), 0u) << r.out;
  EXPECT_EQ(RacyMarks(data).size(), 1u);

  // The same size and the same time in the future, other bytes: the next version.
  WriteFile("src/ahead.txt", "FUTURE bytes");
  SetModified(ahead, hour);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LastLine(r.out).rfind("Summary: files 1, bytes 12, failed 0, skipped 0, unchanged 1, ", 0), 0u) << r.out;
  catalogue = ParseCatalogue(Kvhost({"catalogue", "v1"}).out);
  EXPECT_EQ(catalogue.at("ahead.txt").version, 2u);
  EXPECT_EQ(RacyMarks(data).size(), 1u);
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(folder + "/back/ahead.txt"), "FUTURE bytes");
}

// The paths of the security records of a catalogue as `catalogue --records` lists it.
std::vector<std::string> SecurityRecords(const std::string& records) {
  std::vector<std::string> paths;
  for (const std::string& line : Lines(records)) {
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t2 != std::string::npos && line.substr(t1 + 1, t2 - t1 - 1) == "security")
      paths.push_back(line.substr(t2 + 1, line.find('\t', t2 + 1) - t2 - 1));
  }
  return paths;
}

// A folder's bits are archived as a file's are: a directory descriptor when they differ from
// those the folder's newest one gives, or from the usual rwxr-xr-x when it has none.
TEST_F(KvhostMoto, AFoldersBitsAreArchivedWhenTheyAreNotThoseItsNewestDescriptorGives) {
  WriteFile("src/private/a.txt", "a");
  WriteFile("src/open/b.txt", "b");
  std::filesystem::create_directories(folder + "/src/private/empty");
  ASSERT_EQ(::chmod((folder + "/src/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((folder + "/src/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/src/private/empty").c_str(), 0750), 0);
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string records = Kvhost({"catalogue", "v1", "--records"}).out;
  EXPECT_EQ(SecurityRecords(records), (std::vector<std::string>{"private", "private/empty"})) << records;

  // Unchanged: nothing more.
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Kvhost({"catalogue", "v1", "--records"}).out, records);

  // Changed bits go again, also back to the usual ones.
  ASSERT_EQ(::chmod((folder + "/src/private").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/src/open").c_str(), 0711), 0);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(SecurityRecords(Kvhost({"catalogue", "v1", "--records"}).out),
            (std::vector<std::string>{"private", "private/empty", "open", "private"}));
}

// Two first runs on one fresh data folder at once: B's store fails it, A's store answers. Each
// store holds the requests the test names until it lets them go: B is at its store, with a host
// made for its run, when A starts; A is at its store, or waits for B, when B's store fails. B
// takes away only what is its own and no other run uses, and A's volume stays with its host.
TEST_F(KvhostMoto, TwoFirstRunsAtOnceKeepTheHostOfTheOneThatMadeAVolume) {
  pwtest::FaultProxy good, bad;
  ASSERT_TRUE(good.Start());
  ASSERT_TRUE(bad.Start());
  WriteEndpoint(good.Host(), "good");
  pwtest::WriteProviderEndpoint(u"P", u"E2", u"Core S3", bad.Host(), "bad");
  // A's bucket is the only one named so: only its making is held at the good store.
  WriteSetting(u"\\Providers\\Core S3\\good", u"New Bucket Prefix", u"first-run-a-");
  good.Mode("hold first-run-a-");
  bad.Mode("hold /");
  auto waitFor = [](const std::function<bool()>& seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return seen();
  };
  auto start = [&](const std::string& name, const std::string& serial) {
    return Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "create-volume", name, "--type",
                  "Core S3", "--endpoint", serial},
                 folder + "/." + name + ".out", folder + "/." + name + ".err");
  };
  auto end = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  const pid_t b = start("vb", "bad");
  const bool bAtItsStore = waitFor([&] { return !bad.Control("/__log").empty(); });
  const pid_t a = start("va", "good");
  const bool aAtItsStoreOrWaiting = waitFor([&] {
    return good.Control("/__log").find("first-run-a-") != std::string::npos ||
           ReadAll(folder + "/.va.err").find("kvhost: note: waiting: another kvhost is making a host in " + data) !=
               std::string::npos;
  });
  bad.Mode("fail400");
  const int bExit = end(b);
  good.Mode("pass");
  const int aExit = end(a);
  bad.Mode("pass");
  ASSERT_TRUE(bAtItsStore);
  ASSERT_TRUE(aAtItsStoreOrWaiting) << ReadAll(folder + "/.va.err");
  EXPECT_EQ(bExit, 1) << ReadAll(folder + "/.vb.err");
  EXPECT_NE(ReadAll(folder + "/.vb.err").find("kvhost: create-volume \"vb\" failed: "), std::string::npos)
      << ReadAll(folder + "/.vb.err");
  EXPECT_EQ(aExit, 0) << ReadAll(folder + "/.va.err");
  EXPECT_TRUE(std::filesystem::exists(data + "/host.id")) << "the host of a volume was taken away";
  const Result listed = Kvhost({"volumes"});
  EXPECT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("va\tCore S3\tgood\tfirst-run-a-", 0), 0u) << listed.out;
}

}  // namespace
