// The bytes of a list file against the format's tables: page header and checksum, the meta
// record, a heap entry (narrow and wide paths, the path table), a leaf. The expected values are
// written from the format description, not read back through the library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TableStore/Coding.h"
#include "TestRecord.h"
#include "TestUtil.h"

using namespace tstest;

namespace {

struct Field {
  const char* name;
  std::size_t offset;  // in the slot
  int width;
  std::uint64_t value;
};

std::uint64_t At(const std::uint8_t* slot, const Field& f) {
  switch (f.width) {
    case 1:
      return slot[f.offset];
    case 2:
      return std::uint64_t(slot[f.offset]) | (std::uint64_t(slot[f.offset + 1]) << 8);
    case 4:
      return Le32(slot + f.offset);
    default:
      return Le64(slot + f.offset);
  }
}

void ExpectFields(const std::uint8_t* slot, const std::vector<Field>& fields) {
  for (const Field& f : fields) EXPECT_EQ(f.value, At(slot, f)) << f.name;
}

std::vector<const std::uint8_t*> SlotsOfKind(const std::vector<std::uint8_t>& file, std::uint8_t kind) {
  std::vector<const std::uint8_t*> out;
  for (std::size_t s = 2; (s + 1) * 4096 <= file.size(); ++s)
    if (file[s * 4096 + 4] == kind) out.push_back(file.data() + s * 4096);
  return out;
}

TEST(FormatTest, IndependentChecksumAgreesWithTheKnownVector) {
  const char* text = "123456789";
  EXPECT_EQ(0xE3069283u, Crc32cRef(reinterpret_cast<const std::uint8_t*>(text), 9));
}

TEST(FormatTest, AFreshListIsTwoMetaSlotsAndSealedPages) {
  TempDir dir;
  {
    CFileListInternal list(dir.u16().c_str(), 5000, 3, &Rec::Make);  // a header over two pages
    ASSERT_EQ(0u, list.Open(u"fresh", true));
  }
  auto file = ReadAll(dir.file("fresh.cat"));
  ASSERT_EQ(0u, file.size() % 4096);
  // The first commit is generation 1, in slot 1; slot 0 has never been written.
  EXPECT_TRUE(std::all_of(file.begin(), file.begin() + 4096, [](std::uint8_t c) { return c == 0; }));
  const std::uint8_t* meta = file.data() + 4096;
  EXPECT_EQ(0, std::memcmp(meta + 16, "KVFLIST\0", 8));
  ExpectFields(meta, {
                         {"crc", 0, 4, Crc32cRef(meta + 4, 4092)},
                         {"kind", 4, 1, 1},
                         {"version", 5, 1, 1},
                         {"id", 8, 4, 0},
                         {"gen32", 12, 4, 1},
                         {"format", 24, 4, 1},
                         {"slot size", 28, 4, 4096},
                         {"generation", 32, 8, 1},
                         {"file end", 40, 4, file.size() / 4096},
                         {"logical pages", 44, 4, 2},
                         {"map depth", 48, 4, 1},
                         {"header size", 60, 4, 5000},
                         {"first header page", 64, 4, 0},
                         {"partitions", 68, 4, 3},
                         {"heap tail", 72, 4, 0xFFFFFFFFu},
                         {"partition 0 root", 80, 4, 0xFFFFFFFFu},
                         {"partition 0 height", 84, 4, 0},
                         {"partition 0 count", 88, 8, 0},
                     });
  // Every other slot is a sealed page: its checksum covers bytes 4..4095.
  for (std::size_t s = 2; s * 4096 < file.size(); ++s) {
    const std::uint8_t* slot = file.data() + s * 4096;
    EXPECT_EQ(Crc32cRef(slot + 4, 4092), Le32(slot)) << s;
    EXPECT_EQ(1u, slot[5]) << s;
    EXPECT_EQ(1u, Le32(slot + 12)) << s;
  }
  EXPECT_EQ(2u, SlotsOfKind(file, 7).size());  // user header pages
  auto map = SlotsOfKind(file, 2);
  ASSERT_EQ(1u, map.size());
  EXPECT_EQ(0u, Le32(map[0] + 8));  // level 0, index 0
  // Map entries (slot, gen32) for logical pages 0 and 1: the two header pages.
  for (int i = 0; i < 2; ++i) {
    std::uint32_t slot = Le32(map[0] + 16 + 8 * i);
    ASSERT_LT(std::size_t(slot) * 4096, file.size());
    EXPECT_EQ(7u, file[slot * 4096 + 4]);
    EXPECT_EQ(std::uint32_t(i), Le32(file.data() + slot * 4096 + 8));
    EXPECT_EQ(1u, Le32(map[0] + 16 + 8 * i + 4));
  }
}

TEST(FormatTest, RecordEntriesPathTableAndLeavesAreLaidOutFieldByField) {
  TempDir dir;
  {
    List list(dir.u16().c_str());
    ASSERT_EQ(0u, list.Open(u"v", true));
    Rec narrow(kBoth | 0x20, u"ab", 0x0102030405060708ull);
    ASSERT_EQ(0u, list.Append(narrow));
    Rec wide(kLogOnly, u"\u4e2d", 9, u"z\u00e9");  // a second path in the path table
    ASSERT_EQ(0u, list.Append(wide));
  }
  auto file = ReadAll(dir.file("v.cat"));
  auto heaps = SlotsOfKind(file, 3);
  ASSERT_EQ(1u, heaps.size());
  const std::uint8_t* h = heaps[0];
  // Entry 1 at 16: 12-byte head, "ab" one byte a unit, 12-byte fixed part.
  // Entry 2 at 42: head, one wide unit, fixed part; then the path blob at 68.
  ExpectFields(h, {
                      {"pages in group", 16 + 0, 4, 1},
                      {"used", 16 + 4, 4, 16 + 26 + 26 + 6},
                      {"paths", 16 + 8, 4, 1},
                      {"1 type", 16 + 16, 1, 0x21},
                      {"1 flags (narrow)", 16 + 17, 1, 1},
                      {"1 path length", 16 + 20, 4, 2},
                      {"1 fixed length", 16 + 24, 4, 12},
                      {"1 path", 16 + 28, 2, 'a' | ('b' << 8)},
                      {"1 number", 16 + 30, 8, 0x0102030405060708ull},
                      {"1 second path index", 16 + 38, 4, 0xFFFFFFFFu},
                      {"2 type", 16 + 42, 1, kLogOnly},
                      {"2 flags (wide)", 16 + 43, 1, 0},
                      {"2 path length", 16 + 46, 4, 1},
                      {"2 fixed length", 16 + 50, 4, 12},
                      {"2 path", 16 + 54, 2, 0x4e2d},
                      {"2 number", 16 + 56, 8, 9},
                      {"2 second path index", 16 + 64, 4, 0},
                      {"blob length, narrow", 16 + 68, 4, 0x80000002u},
                      {"blob units", 16 + 72, 2, 'z' | (0xe9 << 8)},
                      {"path 0 offset", 16 + 4080 - 4, 4, 68},
                  });
  // Partition 0 holds both records, partition 1 the first: record ids are heap page << 32 | offset.
  std::uint64_t heapLogical = Le32(h + 8);
  std::vector<std::vector<std::uint64_t>> leaves(2);
  for (const std::uint8_t* l : SlotsOfKind(file, 5)) {
    std::uint16_t count = std::uint16_t(l[16] | (l[17] << 8));
    std::uint16_t part = std::uint16_t(l[18] | (l[19] << 8));
    ASSERT_LT(part, 2);
    EXPECT_EQ(0xFFFFFFFFu, Le32(l + 20));  // no previous leaf
    EXPECT_EQ(0xFFFFFFFFu, Le32(l + 24));  // no next leaf
    for (int i = 0; i < count; ++i) leaves[part].push_back(Le64(l + 32 + 8 * i));
  }
  // Number 9 sorts before 0x0102030405060708.
  EXPECT_EQ((std::vector<std::uint64_t>{heapLogical << 32 | 42, heapLogical << 32 | 16}), leaves[0]);
  EXPECT_EQ((std::vector<std::uint64_t>{heapLogical << 32 | 16}), leaves[1]);
}

TEST(FormatTest, TheFieldReaderNeverReadsPastItsBuffer) {
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  tablestore::Reader r(bytes, sizeof bytes);
  EXPECT_EQ(0x04030201u, r.U32());
  EXPECT_EQ(0u, r.U32());  // only two bytes left: zero, and the reader fails for good
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(0u, r.U8());
  EXPECT_EQ(nullptr, r.Bytes(0x7FFFFFFF));
  tablestore::Reader big(bytes, sizeof bytes);
  EXPECT_EQ(nullptr, big.Bytes(~std::size_t(0)));
  EXPECT_FALSE(big.Ok());
}

}  // namespace
