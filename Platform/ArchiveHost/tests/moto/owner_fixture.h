// kvhost run as root over folders another user ("nobody") owns, while that user renames what
// lies in them from a process of its own: a restore into such a folder, an archive of such a tree.
// Each case makes the volume v1 on moto first, as that user (the fixture's kvhost); KvhostAsRoot
// runs kvhost as root.
#pragma once

#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kvhost_fixture.h"

namespace hosttest {

class KvhostOwnerTest : public KvhostTest {
 protected:
  // Why the case takes root, as a skipped case says it.
  virtual std::string TakesRoot() const = 0;

  void SetUp() override {
    previousUmask = ::umask(022);
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << TakesRoot();
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  }
  void TearDown() override {
    StopOwners();
    ::umask(previousUmask);
    KvhostTest::TearDown();
  }

  Result KvhostAsRoot(const std::vector<std::string>& args) {
    asRoot = true;
    Result r = Kvhost(args);
    asRoot = false;
    return r;
  }

  // A folder of "nobody"'s, as its owner has it.
  void OwnersFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // The owner at work in a process of its own: exchanges the names a and b (renameat2 with
  // RENAME_EXCHANGE), over and over until StopOwners, or once when once is set.
  void StartOwner(const std::string& a, const std::string& b, bool once = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(126);
      do
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(1);
      while (!once);
      _exit(0);
    }
    owners.push_back(pid);
  }
  // Ends the owner's processes.
  void StopOwners() {
    for (pid_t pid : owners) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    owners.clear();
  }
  // Waits for the owner's processes to end; whether each exchanged what it was given.
  bool OwnersDone() {
    bool done = true;
    for (pid_t pid : owners) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      done = done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    owners.clear();
    return done;
  }

  static int Bits(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  static int Bits(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int(st.st_mode & 07777) : -1;
  }

  mode_t previousUmask = 022;
  std::vector<pid_t> owners;
};

}  // namespace hosttest
