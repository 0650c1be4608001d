// kvhost restores into folders as a user has them: links where folders or files should be, files
// it cannot change the bits of, versions that size and time cannot tell apart, a directory
// renamed in the volume, a file system of whole seconds, folders with bits of their own, the
// user's umask, a run that fails half-way, prefixes written as people write paths and a system
// without /proc.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <tuple>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

class KvhostRestore : public KvhostTest {
 protected:
  void SetUp() override {
    // kvhost takes the test's umask: the bits asserted here are those of the usual one.
    previousUmask = ::umask(022);
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  }
  void TearDown() override {
    ::umask(previousUmask);
    KvhostTest::TearDown();
  }

  // kvhost run under another umask, as a user with a stricter or a looser one runs it.
  Result KvhostUnder(mode_t mask, const std::vector<std::string>& args) {
    const mode_t was = ::umask(mask);
    Result r = Kvhost(args);
    ::umask(was);
    return r;
  }

  // The summary line without its time and rate.
  static std::string Summary(const std::string& out) {
    const auto lines = Lines(out);
    const std::string last = lines.empty() ? std::string() : lines.back();
    return last.substr(0, last.find(", seconds"));
  }

  // The permission bits of a path itself (a link's own, not its target's); -1 when it is not there.
  static int Bits(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }

  static void SetTime(const std::string& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // The regular files under root, by their paths relative to it.
  static std::vector<std::string> FilesUnder(const std::string& root) {
    std::vector<std::string> there;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != decltype(it)(); it.increment(ec))
      if (it->is_regular_file()) there.push_back(std::filesystem::relative(it->path(), root).string());
    std::sort(there.begin(), there.end());
    return there;
  }

  mode_t previousUmask = 022;
};

// What a folder holds as a restore could change it: every entry's kind, bits, modification time
// and, for a file, bytes; a link is seen as itself.
using Shot = std::map<std::string, std::tuple<mode_t, long long, long, std::string>>;
Shot Snapshot(const std::string& root) {
  Shot shot;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    shot[std::filesystem::relative(e.path(), root).string()] = {
        st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, S_ISREG(st.st_mode) ? ReadAll(e.path()) : std::string()};
  }
  return shot;
}

// A restore writes nothing through a symbolic link it meets inside the folder it restores into,
// whether the file would be fetched or held unchanged (when only its bits would be set). A link
// standing where a folder goes is named and left as it is; a link standing where a file goes is
// replaced by the file. The folder the user names may itself be a link: that one is theirs.
TEST_F(KvhostRestore, LinksInsideTheTargetAreNeverFollowed) {
  WriteFile("src/d/victim.txt", "archived victim");
  WriteFile("src/d/other.txt", "archived other");
  // Times the catalogue keeps exactly (it counts in 100 ns), so that a file outside can match them.
  const time_t then = ::time(nullptr) - 100;
  for (const char* name : {"d/victim.txt", "d/other.txt"}) {
    ASSERT_EQ(::chmod((folder + "/src/" + name).c_str(), 0666), 0);
    SetTime(folder + "/src/" + name, then, 500000000);
  }
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  struct stat victim {}, other {};
  ASSERT_EQ(::stat((folder + "/src/d/victim.txt").c_str(), &victim), 0);
  ASSERT_EQ(::stat((folder + "/src/d/other.txt").c_str(), &other), 0);

  const struct Case {
    const char* name;
    bool parentIsLink;  // else the file itself is
    bool looksRestored;  // the file outside has the archived file's size and time
  } cases[] = {
      {"a link as a parent folder, the file fetched", true, false},
      {"a link as a parent folder, the file held unchanged", true, true},
      {"the file a link, the file fetched", false, false},
      {"the file a link, the file held unchanged", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = "t" + std::to_string(n), outside = "outside" + std::to_string(n);
    ++n;
    // The user's own files outside the target; kvhost's user may write them.
    WriteFile(outside + "/victim.txt", c.looksRestored ? "VICTIM'S BYTES!" : "victim's own bytes");
    WriteFile(outside + "/other.txt", c.looksRestored ? "OTHER'S BYTES!" : "other's");
    ASSERT_EQ(::chmod((folder + "/" + outside + "/victim.txt").c_str(), 0600), 0);
    if (c.looksRestored) {
      SetTime(folder + "/" + outside + "/victim.txt", victim.st_mtim.tv_sec, victim.st_mtim.tv_nsec);
      SetTime(folder + "/" + outside + "/other.txt", other.st_mtim.tv_sec, other.st_mtim.tv_nsec);
    }
    if (c.parentIsLink) {
      std::filesystem::create_directories(folder + "/" + t);
      ASSERT_EQ(::symlink(("../" + outside).c_str(), (folder + "/" + t + "/d").c_str()), 0);
    } else {
      std::filesystem::create_directories(folder + "/" + t + "/d");
      ASSERT_EQ(::symlink(("../../" + outside + "/other.txt").c_str(), (folder + "/" + t + "/d/other.txt").c_str()), 0);
    }
    const Shot before = Snapshot(folder + "/" + outside);

    r = Kvhost({"restore", "v1", folder + "/" + t});
    EXPECT_EQ(Snapshot(folder + "/" + outside), before) << "written through a link";
    if (c.parentIsLink) {
      EXPECT_EQ(r.exit, 1) << r.err;
      const std::string words = " is a symbolic link, not a folder: nothing was written through it";
      // The link is named, not the file under it nor the folder it points to.
      const auto at = r.err.find(words);
      std::string named = r.err.substr(0, at == std::string::npos ? 0 : at);
      while (!named.empty() && (named.back() == '"' || named.back() == ' ')) named.pop_back();
      const std::string link = "/" + t + "/d";
      EXPECT_TRUE(named.size() >= link.size() && named.compare(named.size() - link.size(), link.size(), link) == 0)
          << r.err;
      EXPECT_TRUE(std::filesystem::is_symlink(folder + "/" + t + "/d"));
    } else {
      EXPECT_EQ(r.exit, 0) << r.err;
      // The archived bits less the umask, as kvhost's user is no administrator here.
      for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"d/other.txt", "archived other"},
                                        {"d/victim.txt", "archived victim"}}) {
        const std::string local = folder + "/" + t + "/" + name;
        EXPECT_FALSE(std::filesystem::is_symlink(local)) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(local)) << name;
        EXPECT_EQ(ReadAll(local), bytes) << name;
        EXPECT_EQ(Bits(local), 0644) << name;
      }
    }
  }

  // The target named by a link: the files go where it points.
  std::filesystem::create_directories(folder + "/real");
  ASSERT_EQ(::symlink("real", (folder + "/linked").c_str()), 0);
  r = Kvhost({"restore", "v1", folder + "/linked"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/linked"));
  EXPECT_EQ(FilesUnder(folder + "/real"), (std::vector<std::string>{"d/other.txt", "d/victim.txt"}));
  EXPECT_EQ(ReadAll(folder + "/real/d/victim.txt"), "archived victim");
}

// A file held unchanged whose bits its user may not set (another user's file) is still the
// file: the restore warns and goes on, and counts no failure.
TEST_F(KvhostRestore, BitsThatCannotBeSetOnAFileHeldUnchangedAreAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner takes root";
  WriteFile("src/secret.txt", "secret");
  ASSERT_EQ(::chmod((folder + "/src/secret.txt").c_str(), 0600), 0);
  WriteFile("src/plain.txt", "plain");
  Age("src");
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  const ScratchFolder scratch("kvhost-restore");
  ASSERT_FALSE(scratch.path.empty());
  const std::string& elsewhere = scratch.path;
  ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
  const std::string r = elsewhere + "/r";
  Result run = Kvhost({"restore", "v1", r});
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_EQ(Bits(r + "/secret.txt"), 0600);

  ASSERT_EQ(::chown((r + "/secret.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((r + "/secret.txt").c_str(), 0644), 0);
  run = Kvhost({"restore", "v1", r});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Summary(run.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2") << run.out;
  const auto lines = Lines(run.err);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("kvhost: warning: restore of \"secret.txt\": ", 0) == 0;
  })) << run.err;
  EXPECT_EQ(ReadAll(r + "/secret.txt"), "secret");
}

// A file of the user's own held unchanged gets its bits back even when its bits keep its user
// from reading it (0200, 0000): where the kernel sets bits through the descriptor the restore
// judged the file by, in place; on a kernel without that call (one before 6.6, played here by a
// filter that answers ENOSYS for it), by fetching the file anew.
TEST_F(KvhostRestore, AUsersOwnFileItCannotReadGetsItsBitsBack) {
  WriteFile("src/f", "mine");
  ASSERT_EQ(::chmod((folder + "/src/f").c_str(), 0640), 0);
  Age("src");
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  const std::string back = folder + "/r";
  Result r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(Bits(back + "/f"), 0640);
  const std::function<bool()> withoutFchmodat2 = [] {
    static struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  };
  // This machine's kernel may itself be one without it, and a container may allow no filter.
  const int probe = ::open((back + "/f").c_str(), O_PATH | O_CLOEXEC);
  const bool hasFchmodat2 = ::syscall(452, probe, "", 0640, AT_EMPTY_PATH) == 0;
  ::close(probe);
  const pid_t filtered = ::fork();
  if (filtered == 0) _exit(withoutFchmodat2() ? 0 : 1);
  int status = 0;
  ::waitpid(filtered, &status, 0);
  const bool canFilter = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string inPlace = "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 1";
  const std::string fetched = "Summary: files 1, bytes 4, failed 0, skipped 0, unchanged 0";
  const struct {
    mode_t bits;
    bool oldKernel;
  } cases[] = {{0200, false}, {0000, false}, {0200, true}, {0000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.oldKernel || !hasFchmodat2 ? " without fchmodat2" : ""));
    if (c.oldKernel && !canFilter) {
      std::printf("no filter of system calls can be set here: the kernel's own answer alone is tried\n");
      continue;
    }
    ASSERT_EQ(::chmod((back + "/f").c_str(), c.bits), 0);
    if (c.oldKernel) beforeExec = withoutFchmodat2;
    r = Kvhost({"restore", "v1", back});
    beforeExec = nullptr;
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(Summary(r.out), c.oldKernel || !hasFchmodat2 ? fetched : inPlace) << r.out;
    EXPECT_EQ(Bits(back + "/f"), 0640);
    EXPECT_EQ(ReadAll(back + "/f"), "mine");
  }
}

// Two versions of a file with the same size and modification time cannot be told apart by
// them: a folder that holds the older one gets the newer one's bytes, and every later restore
// fetches the file again rather than trust what size and time cannot tell.
TEST_F(KvhostRestore, ARestoreDoesNotKeepTheBytesOfAnOlderVersionOfTheSameSizeAndTime) {
  const std::string a = folder + "/src/a.txt";
  const time_t then = ::time(nullptr) - 100;
  WriteFile("src/a.txt", "AAAA");
  SetTime(a, then, 250000000);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string back = folder + "/r";
  r = Kvhost({"restore", "v1", back});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(ReadAll(back + "/a.txt"), "AAAA");

  WriteFile("src/a.txt", "BBBB");
  SetTime(a, then, 250000000);
  r = Kvhost({"archive", "v1", folder + "/src", "--all"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* run : {"second", "third"}) {
    SCOPED_TRACE(std::string(run) + " restore");
    r = Kvhost({"restore", "v1", back});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Summary(r.out), "Summary: files 1, bytes 4, failed 0, skipped 0, unchanged 0") << r.out;
    EXPECT_EQ(ReadAll(back + "/a.txt"), "BBBB");
  }
}

// A file written anew under a directory renamed in the volume is one path with one entry: the
// catalogue lists it once, and every restore gives its newest bytes and bits, whichever
// version the workers meet first.
TEST_F(KvhostRestore, AfterADirectoryRenameAndAnEditOnePathHasOneEntry) {
  WriteFile("src/a/x.sh", "echo 1");
  ASSERT_EQ(::chmod((folder + "/src/a/x.sh").c_str(), 0755), 0);
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"mvdir", "v1", "a", "b"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::filesystem::rename(folder + "/src/a", folder + "/src/b");
  WriteFile("src/b/x.sh", "echo 22");
  ASSERT_EQ(Bits(folder + "/src/b/x.sh"), 0755);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  r = Kvhost({"catalogue", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::size_t listed = 0;
  for (const std::string& line : Lines(r.out)) listed += line.rfind("b/x.sh\t", 0) == 0;
  EXPECT_EQ(listed, 1u) << r.out;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("restore " + std::to_string(i));
    const std::string back = folder + "/back" + std::to_string(i);
    r = Kvhost({"restore", "v1", back});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Summary(r.out).rfind("Summary: files 1, ", 0), 0u) << r.out;
    EXPECT_EQ(ReadAll(back + "/b/x.sh"), "echo 22");
    EXPECT_EQ(Bits(back + "/b/x.sh"), 0755);
  }
}

// On a file system of whole seconds a restored file keeps its modification time only to the
// second: the next restore takes such a file for the one it restored and fetches nothing.
TEST_F(KvhostRestore, ARestoreIntoAFileSystemOfWholeSecondsFetchesNothingTheSecondTime) {
  const std::string mount = folder + "/back";
  WholeSecondsMount seconds(folder + "/seconds.img", mount);
  if (!seconds.Unavailable().empty()) GTEST_SKIP() << seconds.Unavailable();
  ASSERT_EQ(::chmod(mount.c_str(), 0777), 0);

  const time_t then = ::time(nullptr) - 100;
  WriteFile("src/one.txt", "one");
  WriteFile("src/sub/two.bin", Bytes(5000, 9));
  SetTime(folder + "/src/one.txt", then, 123456789);
  SetTime(folder + "/src/sub/two.bin", then - 1, 987654321);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", mount});
  ASSERT_EQ(r.exit, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((mount + "/one.txt").c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "not a file system of whole seconds";
  r = Kvhost({"restore", "v1", mount});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Summary(r.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2") << r.out;
}

// Two saves of a file of one size within one second leave nothing on a file system of whole
// seconds that tells them apart: a restore there fetches the newer bytes rather than take the
// older ones in place for them.
TEST_F(KvhostRestore, OnAFileSystemOfWholeSecondsTwoSavesWithinASecondAreToldApart) {
  const std::string mount = folder + "/back";
  WholeSecondsMount seconds(folder + "/seconds.img", mount);
  if (!seconds.Unavailable().empty()) GTEST_SKIP() << seconds.Unavailable();
  ASSERT_EQ(::chmod(mount.c_str(), 0777), 0);

  const std::string cfg = folder + "/src/cfg";
  const time_t then = ::time(nullptr) - 100;
  WriteFile("src/cfg", "AAAA");
  SetTime(cfg, then, 200000000);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", mount});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(ReadAll(mount + "/cfg"), "AAAA");

  WriteFile("src/cfg", "BBBB");
  SetTime(cfg, then, 700000000);
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", mount});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Summary(r.out), "Summary: files 1, bytes 4, failed 0, skipped 0, unchanged 0") << r.out;
  EXPECT_EQ(ReadAll(mount + "/cfg"), "BBBB");
}

// A folder comes back with the bits it was archived with: a private one stays private, and one
// without write access still gets its files and then its bits. A second restore keeps them.
TEST_F(KvhostRestore, FoldersComeBackWithTheirBits) {
  WriteFile("src/private/key.txt", "key");
  WriteFile("src/ro/f.txt", "read only");
  WriteFile("src/open/g.txt", "open");
  ASSERT_EQ(::chmod((folder + "/src/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((folder + "/src/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((folder + "/src/open").c_str(), 0755), 0);
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string back = folder + "/back";
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(std::string(run) + " restore");
    r = Kvhost({"restore", "v1", back});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Bits(back + "/private"), 0700);
    EXPECT_EQ(Bits(back + "/ro"), 0555);
    EXPECT_EQ(Bits(back + "/open"), 0755);
    EXPECT_EQ(ReadAll(back + "/ro/f.txt"), "read only");
    EXPECT_EQ(ReadAll(back + "/private/key.txt"), "key");
  }
}

// The user's umask holds for what a restore makes, as it does for any new file: recorded bits
// come back less the umask, and a file archived with the usual bits (no record) gets them less
// the umask, never more than the usual. A file in place that is not fetched, with no bits
// recorded, is left with the bits it has, under any umask.
TEST_F(KvhostRestore, TheUmaskLimitsTheBitsAFileIsGivenAndAFileWithoutARecordKeepsItsOwn) {
  WriteFile("src/plain.txt", "plain");
  WriteFile("src/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((folder + "/src/plain.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((folder + "/src/run.sh").c_str(), 0755), 0);
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  const struct Case {
    const char* name;
    mode_t umask;
    int plain, run;
  } fresh[] = {{"077", 077, 0600, 0700}, {"000", 000, 0644, 0755}};
  for (const Case& c : fresh) {
    SCOPED_TRACE(std::string("a fresh restore under umask ") + c.name);
    const std::string back = folder + "/fresh" + c.name;
    r = KvhostUnder(c.umask, {"restore", "v1", back});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Bits(back + "/plain.txt"), c.plain);
    EXPECT_EQ(Bits(back + "/run.sh"), c.run);
  }

  const std::string kept = folder + "/kept";
  r = Kvhost({"restore", "v1", kept});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(Bits(kept + "/plain.txt"), 0644);
  for (const Case& c : fresh) {
    SCOPED_TRACE(std::string("restored again under umask ") + c.name);
    r = KvhostUnder(c.umask, {"restore", "v1", kept});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Summary(r.out), "Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 2") << r.out;
    EXPECT_EQ(Bits(kept + "/plain.txt"), 0644);
  }
}

// A restore that fails for one file keeps what it restored: its folders, empty ones too, stay
// with the files it brought.
TEST_F(KvhostRestore, AFailedRestoreKeepsTheFoldersItRestored) {
  std::filesystem::create_directories(folder + "/src/emptydir");
  WriteFile("src/sub/a", "a");
  WriteFile("src/b", "bee");
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A folder where the file sub/a goes, with a file of the user's in it.
  WriteFile("back/sub/a/mine.txt", "mine");
  r = Kvhost({"restore", "v1", folder + "/back"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("kvhost: restore of \"sub/a\" failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/back/emptydir"));
  EXPECT_EQ(ReadAll(folder + "/back/b"), "bee");
  EXPECT_EQ(ReadAll(folder + "/back/sub/a/mine.txt"), "mine");
}

// --prefix names a path of the volume as people write one: "./d1" and "/d1" are d1. A path
// that climbs out ("..") names nothing in the volume and is refused before anything is
// restored.
TEST_F(KvhostRestore, APrefixIsAPathOfTheVolumeAndOneThatClimbsOutIsRefused) {
  WriteFile("src/d1/a.txt", "a");
  WriteFile("src/d1/sub/b.txt", "b");
  WriteFile("src/d10/c.txt", "c");
  WriteFile("src/top.txt", "top");
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  int n = 0;
  for (const std::string prefix : {"./d1", "/d1"}) {
    SCOPED_TRACE(prefix);
    const std::string part = folder + "/part" + std::to_string(n++);
    r = Kvhost({"restore", "v1", part, "--prefix", prefix});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(FilesUnder(part), (std::vector<std::string>{"d1/a.txt", "d1/sub/b.txt"}));
  }
  for (const std::string prefix : {"../d1", "d1/../x"}) {
    SCOPED_TRACE(prefix);
    const std::string none = folder + "/none" + std::to_string(n++);
    r = Kvhost({"restore", "v1", none, "--prefix", prefix});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("path \"" + prefix + "\" is not a path inside the volume: names separated by '/', none of "
                         "them empty, . or .., and no '\\' or control character"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(FilesUnder(none), std::vector<std::string>());
  }
}

// A restore needs no /proc (a chroot or a container may have none): the bytes go into each file
// through the descriptor the restore holds, the files come back whole, and nothing is made or
// written where /proc would be. Here /proc is an empty folder that kvhost's user may write, bound
// over /proc in a mount namespace of kvhost's own: whatever it makes there stays to be seen.
TEST_F(KvhostRestore, WithoutProcARestoreWritesItsFilesAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own with an empty /proc takes root";
  const std::string proc = folder + "/empty-proc";
  std::filesystem::create_directories(proc);
  const std::function<bool()> withoutProc = [proc] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(proc.c_str(), "/proc", nullptr, MS_BIND, nullptr) == 0;
  };
  const pid_t probe = ::fork();
  if (probe == 0) _exit(withoutProc() && ::access("/proc/self", F_OK) != 0 ? 0 : 1);
  int status = 0;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "a mount namespace of its own with an empty /proc cannot be made here";

  WriteFile("src/a.txt", "alpha");
  WriteFile("src/sub/b.bin", Bytes(300000, 7));
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The loader finds the programs' libraries relative to the program through /proc/self/exe:
  // without /proc it is told their folder, as a container without /proc is set up.
  const std::string libraries =
      (std::filesystem::path(Staged(KVHOST_BINARY)).parent_path().parent_path() / "lib").string();
  const char* was = std::getenv("LD_LIBRARY_PATH");
  const std::string previous = was ? was : "";
  ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
  beforeExec = withoutProc;
  r = Kvhost({"restore", "v1", folder + "/back"});
  beforeExec = nullptr;
  if (was) ::setenv("LD_LIBRARY_PATH", previous.c_str(), 1); else ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Summary(r.out), "Summary: files 2, bytes 300005, failed 0, skipped 0, unchanged 0") << r.out;
  EXPECT_EQ(ReadAll(folder + "/back/a.txt"), "alpha");
  EXPECT_TRUE(ReadAll(folder + "/back/sub/b.bin") == Bytes(300000, 7)) << "sub/b.bin is not whole";
  EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r.err;
  std::vector<std::string> madeThere;
  for (const auto& e : std::filesystem::recursive_directory_iterator(proc)) madeThere.push_back(e.path().string());
  EXPECT_EQ(madeThere, std::vector<std::string>()) << "written where /proc would be";
}

}  // namespace
