// The record kinds on their own: fixed parts byte for byte, the record maker's table of type
// bytes, which type bytes a stored record takes, the value constructors and the names.
// Expected bytes are built from the field tables of the catalogue format (offset, width,
// value), never from the record code.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <vector>

#include "Catalogue.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {

// All ones marks a value that is not set. Records fresh from the allocator hold it in many of
// their fields, and a rename carries it as the index of its new path until Allocate has run.
constexpr ULONGLONG ONES64 = ~0ull;
constexpr DWORD ONES32 = 0xFFFFFFFFu;

// One expected field of a fixed part. The width may be at most 8 bytes, because Layout shifts the
// 64-bit value by 8 bits per byte.
struct Field {
  std::size_t offset;
  std::size_t width;
  ULONGLONG value;
};

// A fixed part as the catalogue file holds it: each field little-endian at its offset.
std::vector<BYTE> Layout(std::size_t size, std::initializer_list<Field> fields) {
  std::vector<BYTE> bytes(size, 0xCC);  // a byte no field covers would show up as 0xCC
  // The lowest byte goes first: {24, 4, 2} puts 02 00 00 00 at offsets 24 to 27. A field that
  // reaches past the size makes at() throw instead of writing outside the vector, and a later
  // field overwrites an earlier one where they overlap.
  for (const auto& f : fields)
    for (std::size_t b = 0; b < f.width; ++b) bytes.at(f.offset + b) = BYTE(f.value >> (8 * b));
  return bytes;
}

// Takes the bytes by two routes, Save into a buffer of exactly GetFixedSize bytes and the record's
// own GetFixedData, and expects them to agree. The size must therefore be right before the call;
// for a security descriptor it includes the descriptor bytes.
std::vector<BYTE> Saved(CCatalogueItem& record) {
  std::vector<BYTE> bytes(record.GetFixedSize());
  EXPECT_TRUE(record.Save(bytes.data(), DWORD(bytes.size())));
  EXPECT_EQ(std::memcmp(bytes.data(), record.GetFixedData(), bytes.size()), 0);
  return bytes;
}

// Hands ownership to the caller. For a type byte that is not accepted the allocator throws a
// DWORD, so no record comes back and the exception passes through to the test.
std::unique_ptr<CCatalogueItem> Make(BYTE type) {
  return std::unique_ptr<CCatalogueItem>(static_cast<CCatalogueItem*>(CCatalogueItem::Allocator(type)));
}

// A record made by the allocator and loaded from bytes, as TableStore loads it.
template <class T>
std::unique_ptr<T> Loaded(BYTE type, const std::vector<BYTE>& bytes) {
  // The cast at the end is unchecked, so T has to be the class that belongs to the kind in the
  // type byte. A failed Load is only reported; the record is returned all the same.
  auto record = Make(type);
  EXPECT_TRUE(record->Load(bytes.data(), DWORD(bytes.size())));
  return std::unique_ptr<T>(static_cast<T*>(record.release()));
}

// The type byte is not part of the fixed part, so each block checks it separately through
// GetType(true). The field values are mostly distinct within a record, which makes two exchanged
// fields visible.
TEST(CatalogueRecords, FixedPartsOfEveryKindByteForByte) {
  {
    SCOPED_TRACE("archive with creation time");
    // The creation time is not 0, so the type gains 0x40 and 8 bytes are added to the 36 that any
    // archive has. The argument 0x5A reaches neither the type byte nor the stored bytes.
    CCatArchive a(0x1122334455667788ull, u"0/d/f", 250, 100, 0, 0x01D9000000000001ull, 0x5A, 2, 7, 3);
    EXPECT_EQ(a.GetType(true), 0x40);
    EXPECT_EQ(Saved(a), Layout(44, {{0, 8, 0x1122334455667788ull}, {8, 8, 250}, {16, 8, 100}, {24, 4, 2},
                                    {28, 4, 7}, {32, 4, 3}, {36, 8, 0x01D9000000000001ull}}));
  }
  {
    SCOPED_TRACE("archive without times");
    // A time of 0 is not stored: the flag 0x40 is absent and the part ends at 36. The file fits
    // one fragment exactly, so its size is stored as 0 and only the fragment size says 70.
    CCatArchive a(5, u"0/f", 70, 70, 0, 0, 0, 0, 1, 1);
    EXPECT_EQ(a.GetType(true), 0x00);
    EXPECT_EQ(Saved(a), Layout(36, {{0, 8, 5}, {8, 8, 0}, {16, 8, 70}, {24, 4, 0}, {28, 4, 1}, {32, 4, 1}}));
  }
  {
    SCOPED_TRACE("rename");
    CCatRename r(9, 3, u"a/old", u"/b/new", 11, 12, 13, 14);
    EXPECT_EQ(r.GetType(true), 0x01);
    EXPECT_EQ(Saved(r), Layout(32, {{0, 8, 9}, {8, 4, 3}, {12, 4, ONES32}, {16, 4, 11}, {20, 4, 12},
                                    {24, 4, 13}, {28, 4, 14}}));
    // The new path lives outside the fixed part. Allocate passes it to the callback, already
    // without its leading slash, and writes the returned index at offset 12; saving before that
    // stores all ones there.
    EXPECT_TRUE(r.Allocate([](const char16_t* path) {
      EXPECT_EQ(std::u16string(path), u"b/new");
      return DWORD(0x0A0B0C0D);
    }));
    EXPECT_EQ(Saved(r), Layout(32, {{0, 8, 9}, {8, 4, 3}, {12, 4, 0x0A0B0C0D}, {16, 4, 11}, {20, 4, 12},
                                    {24, 4, 13}, {28, 4, 14}}));
    // A callback that could not store the path returns FILELIST_NO_INDEX, and Allocate must report
    // that as failure.
    EXPECT_FALSE(r.Allocate([](const char16_t*) { return FILELIST_NO_INDEX; }));
  }
  {
    SCOPED_TRACE("delete");
    CCatDelete d(0x0102030405060708ull, 4, u"x", 21, 22);
    EXPECT_EQ(d.GetType(true), 0x02);
    EXPECT_EQ(Saved(d), Layout(20, {{0, 8, 0x0102030405060708ull}, {8, 4, 4}, {12, 4, 21}, {16, 4, 22}}));
  }
  {
    SCOPED_TRACE("security descriptor of a directory");
    const BYTE sd[5] = {1, 0, 4, 0x80, 0x14};
    // The flag 0x80 joins kind 3 to give 0x83. A directory has no generation or version here, so
    // both are passed and stored as all ones.
    CCatSecurityDescriptor s(0x80, 77, 2, u"dir", ONES32, ONES32, 0x0F, 5, sd);
    EXPECT_EQ(s.GetType(true), 0x83);
    // The descriptor follows the 28 bytes of fields directly: 28 + 5 = 33. Those last five bytes
    // are still 0xCC after Layout and are filled in by the copy.
    auto expected = Layout(33, {{0, 8, 77}, {8, 4, 2}, {12, 4, ONES32}, {16, 4, ONES32}, {20, 4, 0x0F}, {24, 4, 5}});
    std::memcpy(expected.data() + 28, sd, 5);
    EXPECT_EQ(Saved(s), expected);
  }
  {
    SCOPED_TRACE("security descriptor of 0 bytes");
    // With a length of 0 the data pointer may be null, and the part ends right after the length
    // field.
    CCatSecurityDescriptor s(0, 78, 2, u"f", 1, 1, 4, 0, nullptr);
    EXPECT_EQ(s.GetType(true), 0x03);
    EXPECT_EQ(Saved(s), Layout(28, {{0, 8, 78}, {8, 4, 2}, {12, 4, 1}, {16, 4, 1}, {20, 4, 4}, {24, 4, 0}}));
  }
  {
    SCOPED_TRACE("sync with counts");
    // The counts add the flag 0x20 by themselves: 0x40 was passed, and 0x40 + 0x20 + 4 gives 0x64.
    // That flag tells a reader that 12 more bytes follow the block number.
    CCatSync s(0x40, 100, 0x0000000500000006ull, 9);
    EXPECT_EQ(s.GetType(true), 0x64);
    EXPECT_EQ(Saved(s), Layout(20, {{0, 8, 100}, {8, 8, 0x0000000500000006ull}, {16, 4, 9}}));
  }
  {
    SCOPED_TRACE("plain sync");
    // With both counts 0 the flag 0x20 stays off and only the 8-byte block number is stored.
    CCatSync plain(0, 101, 0, 0), fs(0x40, 102, 0, 0);
    EXPECT_EQ(plain.GetType(true), 0x04);
    EXPECT_EQ(fs.GetType(true), 0x44);
    EXPECT_EQ(Saved(plain), Layout(8, {{0, 8, 101}}));
    EXPECT_EQ(Saved(fs), Layout(8, {{0, 8, 102}}));
    EXPECT_EQ(std::u16string(plain.GetPath()), u"Sync");
  }
  {
    SCOPED_TRACE("directory node");
    CCatDirectory n(u"0/d", 0x1234);
    // A node belongs to no block: setting a number has no effect, and its fixed part is the time
    // alone.
    n.SetBlockNumber(55);
    EXPECT_EQ(n.GetBlockNumber(), 0u);
    EXPECT_EQ(n.GetType(true), 0x05);
    EXPECT_EQ(Saved(n), Layout(8, {{0, 8, 0x1234}}));
  }
  {
    SCOPED_TRACE("create directory");
    // Four bytes of 0 at offset 12 sit between the volume number and the time, which starts at 16.
    CCatCreateDirectory c(12, 6, u"d", 0x01D9AABBCCDDEEFFull);
    EXPECT_EQ(c.GetType(true), 0x06);
    EXPECT_EQ(Saved(c), Layout(24, {{0, 8, 12}, {8, 4, 6}, {12, 4, 0}, {16, 8, 0x01D9AABBCCDDEEFFull}}));
  }
  {
    SCOPED_TRACE("rename directory");
    CCatRenameDirectory r(13, 6, u"d", u"/e");
    EXPECT_EQ(r.GetType(true), 0x07);
    EXPECT_EQ(Saved(r), Layout(16, {{0, 8, 13}, {8, 4, 6}, {12, 4, ONES32}}));
    // Allocate works as for the file rename, with the index also at offset 12.
    EXPECT_TRUE(r.Allocate([](const char16_t*) { return DWORD(3); }));
    EXPECT_EQ(Saved(r), Layout(16, {{0, 8, 13}, {8, 4, 6}, {12, 4, 3}}));
  }
  {
    SCOPED_TRACE("delete directory");
    CCatDeleteDirectory d(14, 6, u"d");
    EXPECT_EQ(d.GetType(true), 0x08);
    EXPECT_EQ(Saved(d), Layout(12, {{0, 8, 14}, {8, 4, 6}}));
  }
  {
    SCOPED_TRACE("extent");
    // The bytes of the two large values all differ, so a wrong byte order or a shifted field would
    // show.
    CCatExtent e(15, u"0/f", 0x0807060504030201ull, 0xA1A2A3A4u, 1, 2, 3);
    EXPECT_EQ(e.GetType(true), 0x09);
    EXPECT_EQ(Saved(e), Layout(32, {{0, 8, 15}, {8, 8, 0x0807060504030201ull}, {16, 4, 0xA1A2A3A4u}, {20, 4, 1},
                                    {24, 4, 2}, {28, 4, 3}}));
  }
  {
    SCOPED_TRACE("search key");
    CCatSearch k(u"", 1, 2, 3, 4, ONES64, 16);
    EXPECT_EQ(k.GetType(false), 10);
    EXPECT_EQ(k.GetFixedSize(), 33u);
  }
}

TEST(CatalogueRecords, LoadedFixedPartsReadBackFieldByField) {
  // Archives with the modification time: at 36 alone, at 44 behind the creation time.
  const auto modOnly = Layout(44, {{0, 8, 1}, {8, 8, 0}, {16, 8, 9}, {24, 4, 0}, {28, 4, 1}, {32, 4, 1},
                                   {36, 8, 0x01D9000000000077ull}});
  // Only the type byte tells which time the 8 bytes at 36 are. The same 44 bytes loaded as 0x40
  // would hold a creation time; as 0x80 they hold the modification time, which then also serves as
  // the record time.
  auto a = Loaded<CCatArchive>(0x80, modOnly);
  EXPECT_EQ(a->GetFixedSize(), 44u);
  EXPECT_EQ(a->GetModificationTime(), 0x01D9000000000077ull);
  EXPECT_EQ(a->GetCreationTime(), 0u);
  EXPECT_EQ(a->GetRecordTime(), 0x01D9000000000077ull);
  EXPECT_EQ(Saved(*a), modOnly);

  const auto both = Layout(52, {{0, 8, 2}, {8, 8, 0}, {16, 8, 9}, {24, 4, 0}, {28, 4, 1}, {32, 4, 1},
                                {36, 8, 0x01D9000000000011ull}, {44, 8, 0x01D9000000000022ull}});
  auto b = Loaded<CCatArchive>(0xC0, both);
  EXPECT_EQ(b->GetCreationTime(), 0x01D9000000000011ull);
  EXPECT_EQ(b->GetModificationTime(), 0x01D9000000000022ull);
  // When both times are there and the creation time is not 0, the creation time is the record
  // time.
  EXPECT_EQ(b->GetRecordTime(), 0x01D9000000000011ull);

  // A creation time of 0 gives way to the modification time.
  const auto zeroCreation = Layout(52, {{0, 8, 2}, {8, 8, 0}, {16, 8, 9}, {24, 4, 0}, {28, 4, 1}, {32, 4, 1},
                                        {36, 8, 0}, {44, 8, 0x01D9000000000022ull}});
  EXPECT_EQ(Loaded<CCatArchive>(0xC0, zeroCreation)->GetRecordTime(), 0x01D9000000000022ull);

  // The reserved bytes of a create-directory record are carried as they were found.
  const auto create = Layout(24, {{0, 8, 3}, {8, 4, 1}, {12, 4, 0xDEADBEEF}, {16, 8, 0}});
  EXPECT_EQ(Saved(*Loaded<CCatCreateDirectory>(6, create)), create);

  // A fixed part shorter than the kind's is refused, not half-read.
  const auto shortDelete = Layout(19, {{0, 8, 1}, {8, 4, 1}, {12, 4, 1}});
  // A delete needs 20 bytes. With 19 the version at offsets 16 to 19 would lack its last byte.
  EXPECT_FALSE(Make(2)->Load(shortDelete.data(), DWORD(shortDelete.size())));
}

TEST(CatalogueRecords, AllocatorTable) {
  struct Accepted {
    std::initializer_list<int> bytes;
    BYTE kind;
  };
  // The flags combine only in certain ways. Kind 0 takes none or one of 16 and 32, each with any
  // mix of 64 and 128, which makes 12 bytes. Kind 4 takes any mix of 32, 64 and 128. Kind 5 takes
  // at most one of 32 and 64, with or without 128, so 101 and 229 are missing.
  const Accepted accepted[] = {
      {{0, 16, 32, 64, 80, 96, 128, 144, 160, 192, 208, 224}, 0},
      {{1, 65, 129}, 1},
      {{2}, 2},
      {{3, 131}, 3},
      {{4, 36, 68, 100, 132, 164, 196, 228}, 4},
      {{5, 37, 69, 133, 165, 197}, 5},
      {{6}, 6},
      {{7}, 7},
      {{8}, 8},
      {{9}, 9},
  };
  std::set<int> listed;
  for (const auto& row : accepted)
    for (int type : row.bytes) {
      SCOPED_TRACE(type);
      listed.insert(type);
      auto record = Make(BYTE(type));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->GetType(false), row.kind);
      EXPECT_EQ(record->GetType(true), type);
      // The block number is unset until a stored part is loaded; a directory node answers 0
      // instead.
      EXPECT_EQ(record->GetBlockNumber(), row.kind == 5 ? 0u : ONES64);
      EXPECT_EQ(record->GetKind() == 4 ? std::u16string(u"Sync") : std::u16string(), record->GetPath());
    }
  for (int type = 0; type < 256; ++type) {
    if (listed.count(type)) continue;
    SCOPED_TRACE(type);
    // The last error is cleared for each byte, so a value left by the previous one cannot satisfy
    // the check below.
    SetLastError(0);
    // Type byte 255 has an error of its own, which lets a caller tell it from plain invalid data.
    const DWORD expected = type == 255 ? ERROR_DELETE_PENDING : ERROR_INVALID_DATA;
    try {
      Make(BYTE(type));
      ADD_FAILURE() << "accepted";
    } catch (DWORD code) {
      // The code arrives twice, as the thrown DWORD and as the last error, and both must agree.
      EXPECT_EQ(code, expected);
      EXPECT_EQ(GetLastError(), expected);
    }
  }
  // These two lines check the table above, not the allocator: the loop has just shown that a byte
  // missing from the table is refused.
  EXPECT_FALSE(listed.count(48)) << "both archive state flags together";
  EXPECT_FALSE(listed.count(10)) << "a search key is never stored";
}

TEST(CatalogueRecords, EmptyRecordsFromTheAllocator) {
  {
    // 0xC0 carries both time flags, so both times exist and start as all ones, and the size is 36
    // + 8 + 8 = 52. Without the flags, as in the plain archive below, a time reads as 0.
    std::unique_ptr<CCatArchive> a(static_cast<CCatArchive*>(Make(0xC0).release()));
    EXPECT_EQ(a->GetFileSize(), 0u);
    EXPECT_EQ(a->GetFragmentSize(), ONES64);
    EXPECT_EQ(a->GetFragment(), ONES32);
    EXPECT_EQ(a->GetGeneration(), ONES32);
    EXPECT_EQ(a->GetVersion(), ONES32);
    EXPECT_EQ(a->GetCreationTime(), ONES64);
    EXPECT_EQ(a->GetModificationTime(), ONES64);
    EXPECT_EQ(a->GetFixedSize(), 52u);
    std::unique_ptr<CCatArchive> plain(static_cast<CCatArchive*>(Make(0x00).release()));
    EXPECT_EQ(plain->GetCreationTime(), 0u);
    EXPECT_EQ(plain->GetModificationTime(), 0u);
  }
  {
    std::unique_ptr<CCatRename> r(static_cast<CCatRename*>(Make(0x41).release()));
    EXPECT_EQ(std::u16string(r->GetNewPath()), u"");
    EXPECT_EQ(r->GetNewNameIndex(), ONES32);
    EXPECT_EQ(r->GetOldGeneration(), ONES32);
    EXPECT_EQ(r->GetNewVersion(), ONES32);
  }
  {
    // The length starts at 0, not at all ones like the generation, so an empty record claims no
    // descriptor bytes. 131 is 0x83, and its 0x80 is what makes it a directory's descriptor.
    std::unique_ptr<CCatSecurityDescriptor> s(static_cast<CCatSecurityDescriptor*>(Make(131).release()));
    EXPECT_EQ(s->GetFixedSize(), 28u);
    EXPECT_EQ(s->GetLength(), 0u);
    EXPECT_EQ(s->GetGeneration(), ONES32);
    EXPECT_TRUE(s->IsDirectory());
  }
  {
    // 0xE4 is kind 4 with 0x80, 0x40 and 0x20 set. The counts start at 0 even though 0x20 says
    // that they are present.
    std::unique_ptr<CCatSync> s(static_cast<CCatSync*>(Make(0xE4).release()));
    EXPECT_EQ(s->GetBytes(), 0u);
    EXPECT_EQ(s->GetGeneration(), 0u);
    EXPECT_TRUE(s->IsFileSystemSync());
    EXPECT_TRUE(s->IsNoCatalogue());
  }
  {
    std::unique_ptr<CCatDirectory> d(static_cast<CCatDirectory*>(Make(0xC5).release()));
    EXPECT_EQ(d->GetTime(), 0u);
  }
}

TEST(CatalogueRecords, StoredRecordsTakeOnlyTheirOwnStateFlags) {
  // Per record made from a type byte: the bytes it takes as its new type.
  struct Row {
    BYTE made;
    std::initializer_list<int> takes;
  };
  // An empty list means that SetType refuses every byte, even the one the record already has. For
  // an archive, 0x40 and 0x80 cannot change: switching them would make the part 36, 44 or 52 bytes
  // long while the bytes already stored stay the same.
  const Row rows[] = {
      {0x00, {0, 16, 32}},
      {0x20, {0, 16, 32}},
      {0x40, {64, 80, 96}},      // the times it carries stay: they size its stored part
      {0x80, {128, 144, 160}},
      {0xC0, {192, 208, 224}},
      {0x01, {1, 65, 129}},
      {0x81, {1, 65, 129}},
      {0x05, {5, 37, 69}},
      {0x45, {5, 37, 69}},
      {0x85, {5, 37, 69}},       // the node takes no byte with 0x80, so it can never get it back
      {0x02, {}}, {0x03, {}}, {0x04, {}}, {0x06, {}}, {0x07, {}}, {0x08, {}}, {0x09, {}},
  };
  for (const auto& row : rows)
    for (int type = 0; type < 256; ++type) {
      SCOPED_TRACE(testing::Message() << "made " << int(row.made) << " asked " << type);
      // A new record is made for each question, since an accepted byte would change the starting
      // point of the next one.
      auto record = Make(row.made);
      const bool takes = std::set<int>(row.takes).count(type) > 0;
      EXPECT_EQ(record->SetType(BYTE(type)), takes);
      // A refused byte must leave the old type in place, flags included.
      EXPECT_EQ(record->GetType(true), takes ? type : row.made);
    }
  CCatSearch key(u"", 1, ONES32, ONES32, ONES32, ONES64, 0);
  // The key refuses even its own kind, 10.
  EXPECT_FALSE(key.SetType(10));
}

TEST(CatalogueRecords, ValueConstructorRules) {
  // The first three values go to the constructor in that order; the last two are what the record
  // must then return.
  struct Sizes {
    ULONGLONG s, f, z;
    ULONGLONG fileSize, fragmentSize;
  };
  // The third value counts only when the first is 0: 0, 100, 250 gives a file size of 250, while
  // the 999 beside 250 is ignored. If the size equals the fragment size, as with 70 and 70, it is
  // kept as 0. With both sizes 0 the fragment size becomes 0 too.
  const Sizes sizes[] = {
      {250, 100, 0, 250, 100}, {250, 100, 999, 250, 100}, {70, 70, 0, 0, 70},
      {0, 100, 250, 250, 100}, {0, 100, 0, 0, 0},         {0, 0, 0, 0, 0},
  };
  for (const auto& r : sizes) {
    SCOPED_TRACE(testing::Message() << r.s << "," << r.f << "," << r.z);
    CCatArchive a(1, u"0/f", r.s, r.f, r.z, 0, 0, 0, 1, 1);
    EXPECT_EQ(a.GetFileSize(), r.fileSize);
    EXPECT_EQ(a.GetFragmentSize(), r.fragmentSize);
  }

  struct NewPath {
    const char16_t* given;
    const char16_t* kept;
  };
  // Exactly one leading slash is dropped, so //a keeps its second one. Both rename kinds must
  // follow the same rule.
  const NewPath paths[] = {{u"/a/b", u"a/b"}, {u"a/b", u"a/b"}, {u"//a", u"/a"}, {u"", u""}};
  for (const auto& p : paths) {
    CCatRename r(1, 0, u"x", p.given, 1, 1, 1, 1);
    CCatRenameDirectory d(1, 0, u"x", p.given);
    EXPECT_EQ(std::u16string(r.GetNewPath()), p.kept);
    EXPECT_EQ(std::u16string(d.GetNewPath()), p.kept);
  }

  // Only the bits a stored record of the kind can carry are taken.
  EXPECT_EQ(CCatSecurityDescriptor(0xFF, 1, 0, u"x", 1, 1, 0, 0, nullptr).GetType(true), 0x83);
  // 0x10 is no flag of a sync, so it is dropped and plain kind 4 remains.
  EXPECT_EQ(CCatSync(0x10, 1, 0, 0).GetType(true), 0x04);
  // One count is enough to add 0x20: the bytes are 0 and the generation is 3, so 0x80 + 0x20 + 4
  // gives 0xA4 and the part grows from 8 to 20 bytes.
  EXPECT_EQ(CCatSync(0x80, 1, 0, 3).GetType(true), 0xA4);
  EXPECT_EQ(CCatSync(0x80, 1, 0, 3).GetFixedSize(), 20u);
}

TEST(CatalogueRecords, FragmentFileSize) {
  struct Row {
    ULONGLONG fileSize, fragmentSize;
    DWORD fragment;
    ULONGLONG bytes;
  };
  // A fragment holds what is left after its start, at most one fragment size: fragment 2 of 250 by
  // 100 starts at 200 and holds 50. If the start is at or past the end, as 300 of 250 or 200 of
  // 200, the whole file size comes back. A file size of 0 gives the fragment size, and a fragment
  // size of 0 gives the file size.
  const Row rows[] = {
      {250, 100, 2, 50},  {250, 100, 0, 100}, {250, 100, 1, 100}, {0, 70, 0, 70},
      {250, 0, 5, 250},   {250, 100, 3, 250}, {200, 100, 2, 200}, {0, 0, 0, 0},
      {1000, 1ull << 33, 1u << 31, 1000},  // the start wraps to 0 in 64 bits
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.fileSize << "/" << r.fragmentSize << "/" << r.fragment);
    EXPECT_EQ(CCatArchive::FragmentFileSize(r.fileSize, r.fragmentSize, r.fragment), r.bytes);
  }
  EXPECT_EQ(CCatArchive(1, u"0/f", 250, 100, 0, 0, 0, 2, 1, 1).FragmentFileSize(), 50u);
  // The record keeps 70 of 70 as file size 0, so this relies on the rule that a file size of 0
  // gives the fragment size.
  EXPECT_EQ(CCatArchive(1, u"0/f", 70, 70, 0, 0, 0, 0, 1, 1).FragmentFileSize(), 70u);
}

TEST(CatalogueRecords, DisplayAndIndexNames) {
  CCatDelete d(1, 3, u"dir/f", 1, 1);
  // The display name puts the volume number and a slash before the path. A delete's index name
  // lacks that prefix, but a delete never enters the name index.
  EXPECT_EQ(std::u16string(d.GetDisplayName()), u"3/dir/f");
  EXPECT_EQ(std::u16string(d.GetIndexName()), u"dir/f");
  CCatRename r(1, 12, u"a", u"/b/c", 1, 1, 1, 1);
  // A rename is shown under its old path and indexed under its new one, both with the volume
  // number in front. Searching the index for the new path is what finds it.
  EXPECT_EQ(std::u16string(r.GetDisplayName()), u"12/a");
  EXPECT_EQ(std::u16string(r.GetIndexName()), u"12/b/c");
  CCatRenameDirectory rd(1, ONES32, u"a", u"b");
  EXPECT_EQ(std::u16string(rd.GetDisplayName()), u"-1/a");  // printed signed
  EXPECT_EQ(std::u16string(rd.GetIndexName()), u"-1/b");
  CCatArchive a(1, u"0/x", 1, 1, 0, 0, 0, 0, 1, 1);
  // An archive's path already begins with its volume number, so nothing is put in front of it.
  EXPECT_EQ(std::u16string(a.GetDisplayName()), u"0/x");
  EXPECT_EQ(std::u16string(CCatSecurityDescriptor(0, 1, 7, u"s", 1, 1, 0, 0, nullptr).GetDisplayName()), u"7/s");
  EXPECT_EQ(std::u16string(CCatCreateDirectory(1, 8, u"c", 0).GetDisplayName()), u"8/c");
  EXPECT_EQ(std::u16string(CCatDeleteDirectory(1, 9, u"e").GetDisplayName()), u"9/e");
}

TEST(CatalogueRecords, PartitionsOfEachKind) {
  // Partition 0 is the event log and partition 1 the name index. Archives and renames go into
  // both, nodes and extents only into the index, and the remaining kinds only into the log.
  struct Row {
    BYTE type;
    bool log, index;
  };
  const Row rows[] = {{0, true, true},  {1, true, true},  {2, true, false}, {3, true, false},
                      {4, true, false}, {5, false, true}, {6, true, false}, {7, true, false},
                      {8, true, false}, {9, false, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.type));
    auto record = Make(r.type);
    EXPECT_EQ(record->QueryInsert(0), r.log);
    EXPECT_EQ(record->QueryInsert(1), r.index);
  }
  CCatSearch key(u"", 1, ONES32, ONES32, ONES32, ONES64, 0);
  // Both partitions turn the search key away, so it can be compared with entries but not become
  // one.
  EXPECT_FALSE(key.QueryInsert(0));
  EXPECT_FALSE(key.QueryInsert(1));
}

}  // namespace
