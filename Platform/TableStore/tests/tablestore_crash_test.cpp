// Crash safety: a file cut anywhere in its last commit, a crash at any byte of a commit, writes
// and syncs that fail, and space that stays bounded while commits rewrite pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

namespace {

std::u16string U(const std::string& s) { return kv::Utf8ToUtf16(s); }

// What a reader sees: ids in both partitions, the header's first byte, every type byte.
struct State {
  std::vector<std::u16string> log, names;
  std::vector<int> types;
  int header = -1;
  bool operator==(const State&) const = default;
};

State Read(const std::string& path) {
  List list;
  State s;
  EXPECT_EQ(0u, list.AttachPath(kv::Utf8ToUtf16(path).c_str()));
  if (!list.IsOpen()) return s;
  for (auto it = list.begin(0); it != list.end(0); ++it) {
    s.log.push_back(it->Second());
    s.types.push_back(it->Type());
  }
  for (auto it = list.begin(1); it != list.end(1); ++it) s.names.push_back(it->Second());
  Header h;
  EXPECT_EQ(0u, list.GetUserHeader(h));
  s.header = h.bytes[0];
  return s;
}

void AppendNumbered(CFileListInternal& list, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    Rec r(kBoth, U("d/" + std::to_string((i * 7919) % 1000)), std::uint64_t(i), U("r" + std::to_string(i)));
    ASSERT_EQ(0u, list.Append(r));
  }
}

void SetHeader(CFileListInternal& list, int value) {
  Header h{};
  ASSERT_EQ(0u, list.GetUserHeader(&h, sizeof h));
  h.bytes[0] = std::uint8_t(value);
  ASSERT_EQ(0u, list.SetUserHeader(&h, sizeof h));
}

TEST(CrashTest, AFileCutAtEveryLengthInsideItsLastCommitIsRefusedNotOpenedAtTheCommitBefore) {
  TempDir dir;
  std::string path = dir.file("cut.cat");
  std::uint64_t before = 0, after = 0;
  {
    List list;
    ASSERT_EQ(0u, list.OpenPath(kv::Utf8ToUtf16(path).c_str(), true));
    list.SetCommitPolicy(0, 0);
    AppendNumbered(list, 0, 20);
    SetHeader(list, 20);
    ASSERT_EQ(0u, list.Commit());
    before = FileSize(path);
    Rec last(kBoth, u"d/last", 1000, u"last");
    ASSERT_EQ(0u, list.Append(last));
    SetHeader(list, 21);
    ASSERT_EQ(0u, list.Close());
    after = FileSize(path);
  }
  ASSERT_GT(after, before);  // the last commit's new pages are the file's tail
  const auto whole = ReadAll(path);
  ASSERT_EQ(21u, Read(path).log.size());

  // A commit's record is written only once its pages are durable, so no crash leaves a file
  // shorter than its newest record says: such a file was cut afterwards, and the commit before
  // would open without the last one's records.
  for (std::uint64_t len = after - 1; len >= before; --len) {
    ASSERT_EQ(0, truncate(path.c_str(), off_t(len)));
    List reader, writer;
    ASSERT_EQ(ERROR_FILE_CORRUPT, reader.AttachPath(kv::Utf8ToUtf16(path).c_str())) << "cut at " << len;
    ASSERT_EQ(ERROR_FILE_CORRUPT, writer.OpenPath(kv::Utf8ToUtf16(path).c_str(), false)) << "cut at " << len;
    ASSERT_EQ(FileListDamage::CutShort, writer.GetDamage().kind);
    ASSERT_EQ(len, writer.GetDamage().offset);
    ASSERT_EQ(after, writer.GetDamage().expected);
  }
  // Given its bytes back, the file opens whole: the refusals changed nothing.
  WriteAll(path, whole);
  State full = Read(path);
  EXPECT_EQ(21u, full.log.size());
  EXPECT_EQ(21, full.header);
}

// The base file, and the change whose commit is interrupted: three appends, a header change and
// a type byte rewritten in place on an old record.
void Change(CFileListInternal& list) {
  AppendNumbered(list, 100, 3);
  SetHeader(list, 33);
  Rec key(kBoth, u"", 5);
  CFileListPointer p = *list.find(0, key);
  ASSERT_TRUE(list.SetObjectType(p, BYTE(kBoth | 0x40)));
}

TEST(CrashTest, ACrashAtAnyByteOfACommitLeavesTheCommitBeforeIt) {
  TempDir dir;
  std::string path = dir.file("crash.cat");
  std::u16string path16 = kv::Utf8ToUtf16(path);
  {
    List list;
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), true));
    AppendNumbered(list, 0, 30);
    SetHeader(list, 30);
  }
  const auto base = ReadAll(path);
  const State old = Read(path);

  // How many bytes the commit writes, and what it leaves when it completes.
  std::uint64_t total = 0;
  State changed;
  {
    FaultEnv env(FaultEnv::Mode::CrashAfterBytes, ~0ull);
    List list;
    list.SetEnv(&env);
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), false));
    Change(list);
    ASSERT_EQ(0u, list.Commit());
    total = env.written();
    ASSERT_EQ(0u, list.Close());
    changed = Read(path);
  }
  ASSERT_EQ(33, changed.header);
  ASSERT_NE(old, changed);

  // Every page boundary and the bytes either side, and a stride through the rest.
  std::set<std::uint64_t> cuts;
  for (std::uint64_t n = 0; n < total; n += 29) cuts.insert(n);
  for (std::uint64_t n = 0; n <= total; n += 4096)
    for (std::uint64_t d : {0, 1, 4095})
      if (n + d < total) cuts.insert(n + d);
  for (std::uint64_t n = total - 64; n < total; ++n) cuts.insert(n);  // the end of the meta record

  for (std::uint64_t n : cuts) {
    WriteAll(path, base);
    {
      FaultEnv env(FaultEnv::Mode::CrashAfterBytes, n);
      List list;
      list.SetEnv(&env);
      ASSERT_EQ(0u, list.OpenPath(path16.c_str(), false));
      Change(list);
      EXPECT_NE(0u, list.Commit()) << n;
      ASSERT_TRUE(env.crashed());
      // The dead list takes nothing more.
      Rec more(kBoth, u"x", 9999);
      EXPECT_NE(0u, list.Append(more));
    }
    // The meta record is written last. Cut inside it, the commit counts only if every byte
    // that differs from what the slot held already made it (its tail is mostly zeros in both).
    State now = Read(path);
    if (n >= total - 4096 && now == changed) continue;
    ASSERT_EQ(old, now) << "crash after " << n << " of " << total << " bytes";
  }
  // After a crash half-way through the pages a writer carries on normally.
  WriteAll(path, base);
  {
    FaultEnv env(FaultEnv::Mode::CrashAfterBytes, total / 2);
    List list;
    list.SetEnv(&env);
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), false));
    Change(list);
  }
  {
    List list;
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), false));
    Change(list);
  }
  EXPECT_EQ(changed, Read(path));
}

TEST(CrashTest, AFailedWriteOrSyncFailsTheCommitAndTheListKeepsAWholeCommit) {
  struct Case {
    FaultEnv::Mode mode;
    std::uint64_t which;
    bool mayBeNew;  // the meta record was written before the failure: either state is whole
  } cases[] = {
      {FaultEnv::Mode::ShortWriteNumber, 1, false},
      {FaultEnv::Mode::ShortWriteNumber, 2, false},
      {FaultEnv::Mode::FailSyncNumber, 1, false},
      {FaultEnv::Mode::FailSyncNumber, 2, true},
  };
  TempDir dir;
  std::string path = dir.file("fail.cat");
  std::u16string path16 = kv::Utf8ToUtf16(path);
  {
    List list;
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), true));
    AppendNumbered(list, 0, 30);
    SetHeader(list, 30);
  }
  const auto base = ReadAll(path);
  const State old = Read(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.mode)) + "/" + std::to_string(c.which));
    WriteAll(path, base);
    DWORD failure = 0;
    {
      FaultEnv env(c.mode, c.which);
      List list;
      list.SetEnv(&env);
      ASSERT_EQ(0u, list.OpenPath(path16.c_str(), false));
      Change(list);
      failure = list.Commit();
      EXPECT_NE(0u, failure);
      Rec more(kBoth, u"x", 9999);
      EXPECT_EQ(failure, list.Append(more));
      EXPECT_EQ(failure, list.Close());
    }
    State now = Read(path);
    if (!(c.mayBeNew && now.header == 33)) {
      EXPECT_EQ(old, now);
    }
  }
}

TEST(CrashTest, CommitsThatRewritePagesReuseTheirSpace) {
  TempDir dir;
  std::mt19937 rng(3);
  std::vector<std::u16string> paths;
  for (int i = 0; i < 20000; ++i) paths.push_back(U("3/c" + std::to_string(rng() % 300) + "/f" + std::to_string(i)));
  auto build = [&](const std::string& name, DWORD perCommit) {
    List list(dir.u16().c_str());
    EXPECT_EQ(0u, list.Open(kv::Utf8ToUtf16(name).c_str(), true));
    list.SetCommitPolicy(perCommit, 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Rec r(kBoth, paths[i], i);
      EXPECT_EQ(0u, list.Append(r));
    }
    EXPECT_EQ(0u, list.Close());
    return FileSize(dir.file(name + ".cat"));
  };
  std::uint64_t once = build("once", 0);
  std::uint64_t often = build("often", 50);  // 400 commits, each rewriting most name leaves
  EXPECT_LT(often, once * 2) << once << " vs " << often;
}

}  // namespace
