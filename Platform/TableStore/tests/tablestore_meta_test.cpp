// The meta record read back from a file that may have travelled: a record whose checksum is
// right but whose page count cannot be true for the file is refused, by the writer and by a
// reader alike, and nothing is sized by it. And the marks a list keeps beside its records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

// The largest single allocation while a test watches, so that a test can show a file was not
// allowed to size a buffer.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Watch {
  Watch() {
    g_largest = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
};

TEST(MetaTest, APageCountTheFileCannotHoldIsRefusedByWriterAndReader) {
  TempDir dir;
  const std::string path = dir.file("meta.cat");
  const std::u16string path16 = dir.file16("meta.cat");
  {
    List list;
    list.SetCommitPolicy(0, 0);
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), true));
    Rec a(kBoth, u"a", 1);
    ASSERT_EQ(0u, list.Append(a));
    ASSERT_EQ(0u, list.Commit());
    Rec b(kBoth, u"b", 2);
    ASSERT_EQ(0u, list.Append(b));
    ASSERT_EQ(0u, list.Close());
  }
  std::vector<std::uint8_t> file = ReadAll(path);
  ASSERT_GE(file.size(), 2u * 4096);

  // The meta records sit in slots 0 and 1; the newer generation (u64 at payload offset 0 + 16,
  // the payload starting after the 16-byte page header) is the last commit. Its logical page
  // count (u32 at payload offset 28) becomes one that wraps a 32-bit ceiling of count / 510 to
  // a single map page, and the slot is sealed again so that only the numbers can tell.
  auto gen = [&](int slot) { return Le64(file.data() + 4096 * slot + 16 + 16); };
  const int newest = gen(0) > gen(1) ? 0 : 1;
  std::uint8_t* meta = file.data() + 4096 * newest;
  ASSERT_EQ(0, std::memcmp(meta + 16, "KVFLIST\0", 8));
  ASSERT_EQ(Le32(meta + 16 + 32), 1u) << "one map level";
  SetLe32(meta + 16 + 28, 0xFFFFFFF0u);
  Reseal(meta);
  ASSERT_EQ(Le32(meta), Crc32cRef(meta + 4, 4092));

  // Not opened at the commit before it either: that one lacks the record of the last commit.
  WriteAll(path, file);
  {
    Watch watch;
    List reader;
    EXPECT_EQ(ERROR_FILE_CORRUPT, reader.AttachPath(path16.c_str()));
    EXPECT_EQ(FileListDamage::CommitRecord, reader.GetDamage().kind);
    EXPECT_EQ(4096u * newest + 16, reader.GetDamage().offset);
    EXPECT_LT(g_largest.load(), std::size_t(16) << 20);
  }
  {
    Watch watch;
    List writer;
    EXPECT_EQ(ERROR_FILE_CORRUPT, writer.OpenPath(path16.c_str(), false));
    EXPECT_EQ(FileListDamage::CommitRecord, writer.GetDamage().kind);
    EXPECT_LT(g_largest.load(), std::size_t(16) << 20);
  }
  EXPECT_EQ(file, ReadAll(path));
}

TEST(MarksTest, MarksStayBesideTheRecordAndAreCommittedWithTheList) {
  TempDir dir;
  const std::string path = dir.file("marks.cat");
  const std::u16string path16 = dir.file16("marks.cat");
  std::vector<std::uint8_t> before;
  {
    List list;
    list.SetCommitPolicy(0, 0);
    ASSERT_EQ(0u, list.OpenPath(path16.c_str(), true));
    Rec a(kBoth, u"a", 7, u"second");
    ASSERT_EQ(0u, list.Append(a));
    CFileListPointer stored = *list.begin(1);
    EXPECT_EQ(list.GetObjectMarks(stored), 0u);
    ASSERT_EQ(0u, list.Commit());
    before = ReadAll(path);
    list.SetObjectMarks(stored, 0xA501);
    EXPECT_EQ(list.GetObjectMarks(stored), 0xA501u);
    // Not committed yet: a reader beside the writer does not see the mark.
    List reader;
    ASSERT_EQ(0u, reader.AttachPath(path16.c_str()));
    EXPECT_EQ(reader.GetObjectMarks(*reader.begin(1)), 0u);
    ASSERT_EQ(0u, list.Close());
  }
  List list;
  ASSERT_EQ(0u, list.AttachPath(path16.c_str()));
  CFileListPointer p = *list.begin(0);
  EXPECT_EQ(list.GetObjectMarks(p), 0xA501u);
  // The record itself reads back as it was written.
  EXPECT_EQ(R(p)->Type(), kBoth);
  EXPECT_EQ(R(p)->Number(), 7u);
  EXPECT_EQ(R(p)->Second(), u"second");
  EXPECT_EQ(p->GetPathString(), u"a");
  EXPECT_THROW(list.SetObjectMarks(p, 1), FileListError);
}

}  // namespace
