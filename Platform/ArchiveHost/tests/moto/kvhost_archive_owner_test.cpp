// kvhost archives as root a tree another user owns: the usual backup of a home folder. That user
// may exchange a folder of the tree with a symbolic link to a folder only root may enter, over and
// over while the archive runs. Nothing of root's folder is archived under any name, and so nothing
// of it comes back in a restore for the tree's owner to read.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "owner_fixture.h"

namespace {

using namespace hosttest;

class KvhostArchiveAsRoot : public KvhostOwnerTest {
 protected:
  std::string TakesRoot() const override { return "an archive as root of another user's tree takes root"; }
};

// The owner's folder tree/d and its link tree/dl to root's private folder trade names all the
// while root archives the tree, each run sending every file anew. On a walk, a read or a look by
// path, runs archived root's files as d/secret-N or dl/secret-N.
TEST_F(KvhostArchiveAsRoot, AFolderSwappedForALinkToRootsFolderArchivesNothingOfIt) {
  ScratchFolder scratch("kvhost-root");
  ASSERT_FALSE(scratch.path.empty());
  const std::string mine = scratch.path + "/private";
  ASSERT_TRUE(std::filesystem::create_directory(mine));
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  const std::string own = folder + "/own", tree = own + "/tree";
  OwnersFolder(own);
  OwnersFolder(tree);
  OwnersFolder(tree + "/d");
  for (int i = 1; i <= 9; ++i) {
    const std::string n = std::to_string(i);
    std::ofstream(mine + "/secret-" + n) << "SECRET-" << n << " of root's";
    ASSERT_EQ(::chmod((mine + "/secret-" + n).c_str(), 0600), 0);
    WriteFile("own/tree/d/owners-" + n, "the owner's " + n);
    ASSERT_EQ(::chown((tree + "/d/owners-" + n).c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::symlink(mine.c_str(), (tree + "/dl").c_str()), 0);
  ASSERT_EQ(::lchown((tree + "/dl").c_str(), kNobody, kNobody), 0);

  StartOwner(tree + "/d", tree + "/dl");
  constexpr int kRuns = 15;
  std::string said;
  for (int run = 1; run <= kRuns; ++run) said += KvhostAsRoot({"archive", "v1", tree, "--all"}).err;
  StopOwners();

  const Result records = KvhostAsRoot({"catalogue", "v1", "--records"});
  ASSERT_EQ(records.exit, 0) << records.err;
  EXPECT_EQ(records.out.find("secret"), std::string::npos) << "root's files were archived:\n" << records.out;
  // The owner's own files were archived, under one name or the other.
  EXPECT_NE(records.out.find("/owners-1"), std::string::npos) << records.out << said;
  const Result restored = KvhostAsRoot({"restore", "v1", folder + "/back"});
  EXPECT_EQ(restored.exit, 0) << restored.err;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "/back")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadAll(e.path().string()).find("SECRET"), std::string::npos) << "restored " << e.path();
  }
}

}  // namespace
