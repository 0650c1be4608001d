// Readers beside a writer: another process walking the event log while this one appends, a
// reader that keeps its commit while the writer reuses space, and the committed file's bytes
// handed out for upload.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

namespace {

std::u16string U(const std::string& s) { return kv::Utf8ToUtf16(s); }

void SetCount(CFileListInternal& list, std::uint32_t n) {
  Header h{};
  ASSERT_EQ(0u, list.GetUserHeader(&h, sizeof h));
  std::memcpy(h.bytes, &n, sizeof n);
  ASSERT_EQ(0u, list.SetUserHeader(&h, sizeof h));
}

// Appends records numbered from..to-1 and commits them together with the header's count.
void AppendBatch(CFileListInternal& list, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    Rec r(kBoth, U("3/c" + std::to_string(i % 97) + "/f" + std::to_string(i)), i + 1, U("r" + std::to_string(i)));
    ASSERT_EQ(0u, list.Append(r));
  }
  SetCount(list, to);
  ASSERT_EQ(0u, list.Commit());
}

// The reader's side of the two-process case; answers a process exit code.
int WalkWhileTheOtherProcessAppends(const std::u16string& root, std::uint32_t last) {
  List writer(root.c_str());
  if (writer.Open(u"shared", false) != ERROR_SHARING_VIOLATION) return 10;
  List list(root.c_str());
  if (list.Attach(u"shared") != 0) return 11;
  std::uint32_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int walks = 0;
  while (seen < last) {
    if (std::chrono::steady_clock::now() > deadline) return 12;
    if (list.BeginQuery() != 0) return 13;
    Header h{};
    if (list.GetUserHeader(h) != 0) return 14;
    std::uint32_t count;
    std::memcpy(&count, h.bytes, sizeof count);
    // The log from block 0 on must be exactly blocks 1..count: the commit's records and its
    // header, nothing half-written, nothing missing.
    Rec from(kBoth, u"", 0);
    std::uint32_t n = 0;
    try {
      for (auto it = list.upper_bound(0, from); it != list.end(0); ++it) {
        if (it->Number() != n + 1) return 15;
        ++n;
      }
    } catch (FileListError) {
      return 16;
    }
    list.EndQuery();
    if (n != count || n < seen) return 17;
    seen = n;
    ++walks;
  }
  return walks > 1 ? 0 : 18;
}

TEST(ReaderTest, AnotherProcessWalksTheLogWhileThisOneAppends) {
  TempDir dir;
  List list(dir.u16().c_str());
  ASSERT_EQ(0u, list.Open(u"shared", true));
  list.SetCommitPolicy(0, 0);
  AppendBatch(list, 0, 100);
  const std::uint32_t last = 3000;
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) _exit(WalkWhileTheOtherProcessAppends(dir.u16(), last));
  for (std::uint32_t n = 100; n < last; n += 50) {
    AppendBatch(list, n, n + 50);
    usleep(2000);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ReaderTest, AReaderKeepsItsCommitWhileTheWriterReusesSpace) {
  TempDir dir;
  List writer(dir.u16().c_str());
  ASSERT_EQ(0u, writer.Open(u"v", true));
  writer.SetCommitPolicy(0, 0);
  AppendBatch(writer, 0, 2000);
  List reader(dir.u16().c_str());
  ASSERT_EQ(0u, reader.Attach(u"v"));
  auto it = reader.begin(1);  // holds the commit of 2000 records
  std::vector<std::u16string> expected;
  for (auto i = it; i != reader.end(1); ++i) expected.push_back(i->Second());

  std::uint64_t pinnedGrowth = FileSize(dir.file("v.cat"));
  ASSERT_EQ(0u, reader.BeginQuery());  // inside the bracket the reader stays on one commit
  for (std::uint32_t n = 2000; n < 4000; n += 100) AppendBatch(writer, n, n + 100);
  pinnedGrowth = FileSize(dir.file("v.cat")) - pinnedGrowth;
  EXPECT_EQ(2000u, reader.GetCount(1));
  ASSERT_EQ(0u, reader.EndQuery());

  std::vector<std::u16string> walked;
  for (; it != reader.end(1); ++it) walked.push_back(it->Second());
  EXPECT_EQ(expected, walked);
  EXPECT_EQ(4000u, reader.GetCount(1));  // outside it, the newest commit
  EXPECT_EQ(4000, std::distance(reader.begin(0), reader.end(0)));

  // Without the old pin the same amount of work reuses what the writer freed.
  it = List::iterator();
  ASSERT_EQ(0u, reader.Close());
  std::uint64_t freeGrowth = FileSize(dir.file("v.cat"));
  for (std::uint32_t n = 4000; n < 6000; n += 100) AppendBatch(writer, n, n + 100);
  freeGrowth = FileSize(dir.file("v.cat")) - freeGrowth;
  EXPECT_LT(freeGrowth, pinnedGrowth);
}

TEST(ReaderTest, TheHandleGivesTheBytesOfItsCommitWhileTheWriterGoesOn) {
  TempDir dir;
  List writer(dir.u16().c_str());
  ASSERT_EQ(0u, writer.Open(u"v", true));
  writer.SetCommitPolicy(0, 0);
  AppendBatch(writer, 0, 500);
  Rec uncommitted(kBoth, u"3/late", 501, u"late");
  ASSERT_EQ(0u, writer.Append(uncommitted));  // the handle commits first
  CFileListHandle handle = writer.Handle();
  ASSERT_TRUE(handle.IsValid());
  for (std::uint32_t n = 501; n < 1500; n += 100) AppendBatch(writer, n, n + 100);

  ASSERT_EQ(0u, handle.CopyTo(dir.file16("copy.cat").c_str()));
  EXPECT_EQ(handle.GetSize(), FileSize(dir.file("copy.cat")));
  std::uint8_t byte = 0;
  DWORD read = 1;
  EXPECT_EQ(0u, handle.Read(handle.GetSize(), &byte, 1, &read));
  EXPECT_EQ(0u, read);

  List copy(dir.u16().c_str());
  ASSERT_EQ(0u, copy.Attach(u"copy"));
  EXPECT_EQ(501u, copy.GetCount(0));
  auto last = copy.end(0);
  --last;
  EXPECT_EQ(u"late", last->Second());
  Header h{};
  ASSERT_EQ(0u, copy.GetUserHeader(h));
  std::uint32_t count;
  std::memcpy(&count, h.bytes, sizeof count);
  EXPECT_EQ(500u, count);
  // The copy is a list like any other: a writer can take it on.
  ASSERT_EQ(0u, copy.Close());
  ASSERT_EQ(0u, copy.Open(u"copy", false));
  AppendBatch(copy, 501, 510);
  EXPECT_EQ(510u, copy.GetCount(1));

  // A reader's handle is the reader's commit.
  List reader(dir.u16().c_str());
  ASSERT_EQ(0u, reader.Attach(u"v"));
  CFileListHandle fromReader = reader.Handle();
  ASSERT_EQ(0u, fromReader.CopyTo(dir.file16("copy2.cat").c_str()));
  List copy2(dir.u16().c_str());
  ASSERT_EQ(0u, copy2.Attach(u"copy2"));
  EXPECT_EQ(writer.GetCount(0), copy2.GetCount(0));
}

}  // namespace
