// kvhost restores as root into a folder another user owns. That user may rename what lies in
// it while the restore runs, root's own files among them: the bits a restore sets go only on the
// file or folder it looked at, never on one swapped in under its name. And as root, folders keep
// their sticky and set-group-ID bits, while files never get set-user-ID or set-group-ID bits back.
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <filesystem>

#include "owner_fixture.h"

namespace {

using namespace hosttest;

class KvhostRestoreAsRoot : public KvhostOwnerTest {
 protected:
  std::string TakesRoot() const override { return "a restore as root into another user's folder takes root"; }
};

// The owner keeps its own copy of the volume's file in the target, with the version's size and
// time and other bits, so that the restore holds it unchanged and sets its bits. Beside it lies
// a 0600 file of root's, and the owner swaps the two names over and over while the restore runs.
// Root's file keeps its bits through every restore. The first file a restore looks at is the
// one whose look takes longest (it learns the file system's precision of time then): the swap
// lands inside that look in one restore in a few on code that looks twice.
TEST_F(KvhostRestoreAsRoot, AFileHeldUnchangedGetsBitsOnlyIfItIsTheFileLookedAt) {
  const std::string archived = folder + "/src/key";
  WriteFile("src/key", "the owner's key");
  ASSERT_EQ(::chmod(archived.c_str(), 0755), 0);
  // A time the catalogue keeps exactly (it counts in 100 ns), so that the owner's copy has it.
  const struct timespec then[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 100, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, archived.c_str(), then, 0), 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string own = folder + "/own", target = own + "/t";
  const std::string mine = target + "/key", secret = own + "/secret";
  OwnersFolder(own);
  OwnersFolder(target);
  constexpr int kRestores = 40;
  for (int run = 1; run <= kRestores && !HasFailure(); ++run) {
    ::unlink(mine.c_str());
    ::unlink(secret.c_str());
    std::filesystem::copy_file(archived, mine);
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, mine.c_str(), then, 0), 0);
    WriteFile("own/secret", "root's secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const int root = ::open(secret.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(root, 0);
    StartOwner(mine, secret);
    r = KvhostAsRoot({"restore", "v1", target});
    StopOwners();
    struct stat st {};
    EXPECT_EQ(::fstat(root, &st), 0);
    ::close(root);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "root's secret got the key's bits in restore " << run << ": " << r.out
                                         << r.err;
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// The owner swaps two folders of root's that a first restore made, one private and one open,
// once the second restore has walked them (while it fetches a file elsewhere). The private
// folder stays private: the restore sets no folder's bits through a name that now holds another
// folder, and names each it left.
TEST_F(KvhostRestoreAsRoot, FolderBitsGoOnlyOnTheFolderTheRestoreWalked) {
  WriteFile("src/private/key.txt", "kept private");
  WriteFile("src/pub/readme.txt", "for everyone");
  WriteFile("src/fetch/big.bin", Bytes(8u << 20, 3));
  ASSERT_EQ(::chmod((folder + "/src/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((folder + "/src/pub").c_str(), 0775), 0);
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string own = folder + "/own", target = own + "/t";
  OwnersFolder(own);
  OwnersFolder(target);
  r = KvhostAsRoot({"restore", "v1", target});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(Bits(target + "/private"), 0700);
  ASSERT_EQ(Bits(target + "/pub"), 0775);
  const int privateFolder = ::open((target + "/private").c_str(), O_PATH | O_CLOEXEC);
  const int pubFolder = ::open((target + "/pub").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(privateFolder, 0);
  ASSERT_GE(pubFolder, 0);

  // Fetched again: its part file tells that the restore has walked the folders.
  ASSERT_EQ(::unlink((target + "/fetch/big.bin").c_str()), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (target + "/fetch").c_str(), IN_CREATE), 0);
  asRoot = true;
  const pid_t restore = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines",
                               "restore", "v1", target},
                              folder + "/.out", folder + "/.err");
  asRoot = false;
  struct pollfd p = {watch, POLLIN, 0};
  const bool fetching = ::poll(&p, 1, 30000) == 1;
  if (fetching) {
    StartOwner(target + "/private", target + "/pub", true);
    EXPECT_TRUE(OwnersDone());
  }
  int status = 0;
  ::waitpid(restore, &status, 0);
  ::close(watch);
  const std::string out = ReadAll(folder + "/.out"), err = ReadAll(folder + "/.err");
  ASSERT_TRUE(fetching) << "the restore fetched nothing: " << out << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(Bits(privateFolder), 0700) << "root's private folder was opened: " << err;
  EXPECT_EQ(Bits(pubFolder), 0775) << err;
  for (const char* name : {"private", "pub"})
    EXPECT_NE(err.find(std::string("kvhost: warning: restore of \"") + name + "\": "), std::string::npos) << err;
  EXPECT_EQ(ReadAll(target + "/fetch/big.bin"), Bytes(8u << 20, 3));
  ::close(privateFolder);
  ::close(pubFolder);
}

// Root restoring into a folder another user owns, or below one, is told so once before the run
// starts: whose folder, and what to do instead; -q hides it no more than it hides a warning. Into
// folders of root's own it says nothing.
TEST_F(KvhostRestoreAsRoot, ARestoreIntoAnotherUsersFolderSaysWhoseOnce) {
  WriteFile("src/a.txt", "a");
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  // Root's own, outside the test's folder, which the fixture gives to the unprivileged user.
  const ScratchFolder scratch("kvhost-owner");
  ASSERT_FALSE(scratch.path.empty());
  const std::string& at = scratch.path;
  OwnersFolder(at + "/others");
  OwnersFolder(at + "/under");
  std::filesystem::create_directories(at + "/mine");
  const std::string advice =
      " can rename what lies in it before the run, root's own files and folders among them: the restore would then "
      "give those the bits the volume records for others; restore into a folder only root can write, then move "
      "what it holds into place";
  const struct {
    std::string target;
    bool quiet;
    std::string told;  // empty: nothing
  } cases[] = {
      {at + "/others", false, "restoring as root into " + at + "/others, whose owner (nobody)" + advice},
      {at + "/others", true, "restoring as root into " + at + "/others, whose owner (nobody)" + advice},
      {at + "/under/t", false,
       "restoring as root into " + at + "/under/t, below " + at + "/under, whose owner (nobody)" + advice},
      {at + "/mine", false, ""},
      {at + "/mine/new", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.quiet ? " -q" : ""));
    const Result r =
        c.quiet ? KvhostAsRoot({"-q", "restore", "v1", c.target}) : KvhostAsRoot({"restore", "v1", c.target});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(c.target + "/a.txt"), "a");
    const auto lines = Lines(r.err);
    const auto told = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("restoring as root") != std::string::npos;
    });
    if (c.told.empty()) {
      EXPECT_EQ(told, 0) << r.err;
      continue;
    }
    EXPECT_EQ(told, 1) << r.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "kvhost: warning: " + c.told) << "not told first";
  }
}

// Folders keep their sticky and set-group-ID bits through an archive and a restore, by the
// user's own restore and by root's; a file's set-user-ID and set-group-ID bits do not come back,
// as its owner does not.
TEST_F(KvhostRestoreAsRoot, FoldersKeepTheirStickyAndSetGroupBitsFilesLoseTheirSetIdBits) {
  WriteFile("src/shared/a.txt", "a");
  WriteFile("src/team/b.txt", "b");
  WriteFile("src/tool", "#!/bin/sh\n");
  GiveAway(folder);
  // Given away first: a change of owner takes a file's set-id bits away.
  ASSERT_EQ(::chmod((folder + "/src/shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((folder + "/src/team").c_str(), 02775), 0);
  ASSERT_EQ(::chmod((folder + "/src/tool").c_str(), 06755), 0);
  Age("src");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "restored by root" : "restored by the user");
    const std::string back = folder + (root ? "/back-root" : "/back-user");
    r = root ? KvhostAsRoot({"restore", "v1", back}) : Kvhost({"restore", "v1", back});
    EXPECT_EQ(r.exit, 0) << r.err;
    // The user's umask (022) holds for it, as for any bits.
    EXPECT_EQ(Bits(back + "/shared"), root ? 01777 : 01755);
    EXPECT_EQ(Bits(back + "/team"), root ? 02775 : 02755);
    EXPECT_EQ(Bits(back + "/tool"), 0755);
    EXPECT_EQ(ReadAll(back + "/team/b.txt"), "b");
  }
}

}  // namespace
