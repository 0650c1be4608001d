// The store file: its permissions, read-only use, and several processes and threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Win/Registry.h"
#include "registry_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::RawValue;
using kvtest::RegistryTest;

// Exercises the store file behind the Registry API from this process, from forked children and
// from threads. Tests write numbers as little-endian bytes with Dword and read them back with
// ReadDword, so 1000 travels as E8 03 00 00. RegistrySetPath chooses the store that later calls on
// HKEY_LOCAL_MACHINE reach, while open handles keep their own. Forked children cannot report
// through the parent's test framework, so they return failures in their exit code, which the
// parent checks after waitpid.
std::vector<BYTE> Dword(DWORD v) { return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

// Data of any size but 4 gives 0xFFFFFFFF, so the tests store only smaller numbers. The top byte
// is widened before the shift because as an int it could run into the sign bit.
DWORD ReadDword(HKEY h, LPCWSTR name) {
  auto d = RawValue(h, name);
  return d.size() == 4 ? DWORD(d[0] | (d[1] << 8) | (d[2] << 16) | (DWORD(d[3]) << 24)) : 0xFFFFFFFFu;
}

TEST_F(RegistryTest, StoreFileIsPrivateAndItsFolderIsMade) {
  const std::string nested = dir_ + "/a/b/registry.db";
  kv::RegistrySetPath(nested);
  // With no umask, the modes below come from the store's own calls alone. The umask belongs to the
  // whole process, so it is put back once the files exist.
  mode_t old = umask(0);  // the store must not rely on the caller's umask
  HKEY h = Make(u"Software\\Mode");
  ASSERT_EQ(RegSetValueExW(h, u"secret", 0, REG_BINARY, Bytes({1, 2}).data(), 2), ERROR_SUCCESS);
  umask(old);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b"));
  // The log and its shared-memory index exist while the store is open. The log can hold the same
  // secrets as the main file, so it needs the same mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat((nested + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(RegistryTest, ReadOnlyStoreReadsAndRefusesEveryWrite) {
  {
    // The block ends the writable handle before the store is switched to read-only.
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\RO\\Sub"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(u"v", 7), ERROR_SUCCESS);
  }
  // The variable must be in place before the path is set again, so that the store is next opened
  // under it.
  setenv("KORVANE_REGISTRY_READONLY", "1", 1);
  kv::RegistrySetPath(path_);

  HKEY h = Open(u"Software\\RO\\Sub");  // asking for every right is allowed; using them is not
  EXPECT_EQ(ReadDword(h, u"v"), 7u);
  HKEY out = nullptr;
  // Creating a key that exists only opens it, so this succeeds even here; the next call, which
  // would really add a key, is refused.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RO\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(out);
  EXPECT_EQ(RegCreateKeyExW(h, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, Dword(8).data(), 4), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueW(h, u"v"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\RO\\Sub"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadDword(h, u"v"), 7u);

  // A read-only process on a machine without a store finds nothing and makes no file.
  kv::RegistrySetPath(dir_ + "/none/registry.db");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            LONG(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));
}

// Checks made by a process that may not write the file; one bit per failed check.
int ChecksWithoutWriteRight() {
  // Each failed check sets its own bit, so 6 means that the value read wrong and that setting it
  // was not refused. Without the key none of the others can run, hence the early return. The sum
  // stays small enough for an exit code.
  int failed = 0;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Perm", 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return 1;
  if (ReadDword(h, u"v") != 5) failed |= 2;
  if (RegSetValueExW(h, u"v", 0, REG_DWORD, Dword(6).data(), 4) != LONG(ERROR_ACCESS_DENIED)) failed |= 4;
  HKEY out = nullptr;
  if (RegCreateKeyExW(h, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr) != LONG(ERROR_ACCESS_DENIED))
    failed |= 8;
  RegCloseKey(h);
  return failed;
}

TEST_F(RegistryTest, StoreTheProcessMayNotWriteIsReadOnly) {
  HKEY h = Make(u"Perm");
  ASSERT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, Dword(5).data(), 4), ERROR_SUCCESS);
  RegCloseKey(h);
  opened_.clear();
  kv::RegistryReset();  // closes the file, so its -wal and -shm go away with the checkpoint
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  if (geteuid() != 0) {
    kv::RegistrySetPath(path_);
    EXPECT_EQ(ChecksWithoutWriteRight(), 0);
    return;
  }
  // Root writes whatever the mode says: the checks run as an ordinary user who owns the file.
  constexpr uid_t kNobody = 65534;
  // The folder changes owner along with the file, so that only the file's mode stands between the
  // child and a write.
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user is no longer root, changing the group would be refused.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    // Set only after the rights are dropped, so that the store is opened as the ordinary user.
    kv::RegistrySetPath(path_);
    _exit(ChecksWithoutWriteRight());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryTest, HandlesStayOnTheStoreTheyWereOpenedOn) {
  HKEY first = Make(u"Stay");
  kv::RegistrySetPath(dir_ + "/other.db");
  // The path already points elsewhere, yet this write must land in the first store, where it is
  // read back below.
  ASSERT_EQ(RegSetValueExW(first, u"v", 0, REG_DWORD, Dword(1).data(), 4), ERROR_SUCCESS);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Stay", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
  Make(u"OnlyInOther");
  kv::RegistrySetPath(path_);
  EXPECT_EQ(ReadDword(Open(u"Stay"), u"v"), 1u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"OnlyInOther", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
}

// One writer process: distinct values, keys the other process creates too, and a counter both
// bump under a file lock (the registry has no atomic increment, so callers lock around it).
int WriterProcess(int child, int count, const std::string& lockPath) {
  int failures = 0;
  HKEY values = nullptr, shared = nullptr;
  // Both processes run this at about the same time; whichever comes second opens what the first
  // made. 99 is kept for a failure here.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared\\Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &values,
                      nullptr) != ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &shared, nullptr) !=
          ERROR_SUCCESS)
    return 99;
  // Opened in each child and not before the fork: flock locks belong to the open file, so an
  // inherited descriptor would be one lock shared by both.
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  for (int i = 0; i < count; ++i) {
    std::u16string name = kv::Utf8ToUtf16("c" + std::to_string(child) + "-" + std::to_string(i));
    // Child 0 writes 0 to 299 and child 1 writes 1000 to 1299, so a value that ended up under the
    // wrong name shows.
    if (RegSetValueExW(values, name.c_str(), 0, REG_DWORD, Dword(DWORD(child * 1000 + i)).data(), 4) != ERROR_SUCCESS)
      ++failures;
    if (i % 10 == 0) {
      HKEY k = nullptr;
      std::u16string path = kv::Utf8ToUtf16("Shared\\Keys\\k" + std::to_string(i));
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
          ERROR_SUCCESS)
        ++failures;
      RegCloseKey(k);
    }
    // The lock covers both the read and the write. Without it both children could read 41 and both
    // write 42, losing one step.
    flock(lock, LOCK_EX);
    // Zeroed because the first reader finds no counter: it then starts from 0 and stores 1.
    BYTE bytes[4] = {};
    DWORD cb = 4;
    LONG rc = RegQueryValueExW(shared, u"counter", nullptr, nullptr, bytes, &cb);
    if (rc != ERROR_SUCCESS && rc != LONG(ERROR_FILE_NOT_FOUND)) ++failures;
    DWORD counter = DWORD(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (DWORD(bytes[3]) << 24));
    if (RegSetValueExW(shared, u"counter", 0, REG_DWORD, Dword(counter + 1).data(), 4) != ERROR_SUCCESS) ++failures;
    flock(lock, LOCK_UN);
  }
  close(lock);
  RegCloseKey(values);
  RegCloseKey(shared);
  // An exit code keeps only 8 bits, so 256 failures would look like 0. The cap also keeps 99 free
  // for the failed start.
  return failures > 98 ? 98 : failures;
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerChild = 300;
  // The children open the store themselves; this process touches it only after they are done.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      // A child that kept its own writing end open would never see the pipe close. At the close
      // read returns 0, so only a negative result is an error.
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) < 0) _exit(97);  // start together when the pipe closes
      _exit(WriterProcess(c, kPerChild, dir_ + "/counter.lock"));
    }
  }
  close(go[0]);
  close(go[1]);
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  HKEY values = Open(u"Shared\\Values", KEY_READ);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(values, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 2u * kPerChild);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kPerChild; ++i) {
      std::u16string name = kv::Utf8ToUtf16("c" + std::to_string(c) + "-" + std::to_string(i));
      ASSERT_EQ(ReadDword(values, name.c_str()), DWORD(c * 1000 + i));
    }
  EXPECT_EQ(ReadDword(Open(u"Shared", KEY_READ), u"counter"), 2u * kPerChild);
  // Both children make the same 30 keys, k0 to k290, so 60 creations must leave 30.
  EXPECT_EQ(kvtest::SubkeyNames(Open(u"Shared\\Keys", KEY_READ)).size(), size_t(kPerChild / 10));
}

TEST_F(RegistryTest, ThreadsShareTheStore) {
  constexpr int kThreads = 4, kPerThread = 100;
  Make(u"Threads");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      // Each thread opens its own handle and only counts failures; the result is judged after all
      // have been joined.
      HKEY h = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Threads", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
          ERROR_SUCCESS) {
        ++failures;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        std::u16string name = kv::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
        if (RegSetValueExW(h, name.c_str(), 0, REG_DWORD, Dword(DWORD(i)).data(), 4) != ERROR_SUCCESS) ++failures;
        // Reads back its own write at once, while the other threads are writing to the same key.
        if (ReadDword(h, name.c_str()) != DWORD(i)) ++failures;
      }
      RegCloseKey(h);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The thread number in each name keeps them distinct, so 4 times 100 values must all be there.
  EXPECT_EQ(kvtest::ValueNames(Open(u"Threads", KEY_READ)).size(), size_t(kThreads * kPerThread));
}

}  // namespace
