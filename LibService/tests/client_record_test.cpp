// The catalogue request's bytes, checked against the record tables of the archive service's
// interface: each kind with distinct values in every field, and the lengths of the edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "LibService/CatalogueRequest.h"

namespace {

using svc::CatalogueRecordType;
using svc::CCatalogueRequest;

// One field of the expected record: offset, width in bytes, value (little-endian).
struct Field {
  // Offset and width are in bytes. A width may be at most 8, because the value is shifted right by
  // 8 bits for each byte written.
  unsigned offset, width;
  std::uint64_t value;
};

// Starts from zeros, so a byte that no field covers is expected to be zero; this is how gaps and
// terminators get checked. A field of width 4 and value 0x11 becomes 11 00 00 00. A field that
// does not fit in the length makes at() throw instead of writing past the end.
std::vector<BYTE> Expected(std::size_t length, std::initializer_list<Field> fields) {
  std::vector<BYTE> bytes(length, 0);
  for (const Field& f : fields)
    for (unsigned i = 0; i < f.width; ++i) bytes.at(f.offset + i) = BYTE(f.value >> (8 * i));
  return bytes;
}

// Cuts the buffer to the length Build reported, so comparing the result with an expected vector
// checks the length as well as the bytes. The room check has to come before the resize, which
// would otherwise lengthen a short buffer with zeros and hide the fault.
std::vector<BYTE> Sent(const CCatalogueRequest& r) {
  std::vector<BYTE> buffer;
  DWORD length = 0;
  EXPECT_TRUE(r.Build(buffer, length));
  EXPECT_GE(buffer.size(), length + 2u) << "room for the terminator after the last name";
  buffer.resize(length);
  return buffer;
}

CCatalogueRequest Base(CatalogueRecordType type) {
  CCatalogueRequest r;
  r.Type = type;
  r.VolumeIdentifier = 0x1122334455667788ull;
  r.BlockNumber = 0x0102030405060708ull;
  return r;
}

// The length leaves out the last name's terminator. Just the low byte of each character is
// written; the high bytes, and the terminator between two names, are zeros left by Expected.
std::vector<BYTE> WithNames(std::size_t length, std::initializer_list<Field> fields,
                            std::initializer_list<std::pair<unsigned, const char*>> names) {
  std::vector<BYTE> bytes = Expected(length, fields);
  // UTF-16LE of ASCII names.
  for (const auto& [offset, text] : names)
    for (unsigned i = 0; text[i]; ++i) bytes.at(offset + 2 * i) = BYTE(text[i]);
  return bytes;
}

Field kType(DWORD t) { return {0, 4, t}; }
const Field kVolume{8, 8, 0x1122334455667788ull};
const Field kBlock{16, 8, 0x0102030405060708ull};

// Each block builds its own request, so no field carries over from the kind before, and the trace
// names the kind in a failure.
TEST(CatalogueRecord, EachKindPutsEveryFieldAtItsOffset) {
  {
    SCOPED_TRACE("Sync");
    CCatalogueRequest r = Base(CatalogueRecordType::Sync);
    r.FileSystemFlag = 1;
    r.NoCatalogueFlag = 1;
    r.Bytes = 0xA1A2A3A4A5A6A7A8ull;
    r.Generation = 0xB1B2B3B4;
    r.Name = u"ignored";
    // The name set above must leave no mark: the length stays 88, and bytes 26-31 and 44-87 are
    // expected to be zero.
    EXPECT_EQ(Sent(r), Expected(88, {kType(1), kVolume, kBlock, {24, 1, 1}, {25, 1, 1}, {32, 8, 0xA1A2A3A4A5A6A7A8ull},
                                     {40, 4, 0xB1B2B3B4}}));
  }
  {
    SCOPED_TRACE("Archive");
    CCatalogueRequest r = Base(CatalogueRecordType::Archive);
    r.Fragment = 0x11;
    r.Generation = 0x22;
    r.Version = 0x33;
    r.FileSize = 0x4444444444ull;
    r.FragmentFileSize = 0x5555555555ull;
    r.FragmentSize = 0x6666666666ull;
    r.CreationTime = 0x01D7000000000077ull;
    r.ModificationTime = 0x01D7000000000088ull;
    r.Name = u"0/a/b.txt";
    // Nine characters make 18 bytes, the value at offset 80. Bytes 36-39 are a zero gap that puts
    // the 64-bit sizes on a multiple of 8.
    EXPECT_EQ(Sent(r), WithNames(84 + 18, {kType(3), kVolume, kBlock, {24, 4, 0x11}, {28, 4, 0x22}, {32, 4, 0x33},
                                           {40, 8, 0x4444444444ull}, {48, 8, 0x5555555555ull}, {56, 8, 0x6666666666ull},
                                           {64, 8, 0x01D7000000000077ull}, {72, 8, 0x01D7000000000088ull}, {80, 4, 18}},
                                 {{84, "0/a/b.txt"}}));
  }
  {
    SCOPED_TRACE("Rename");
    CCatalogueRequest r = Base(CatalogueRecordType::Rename);
    r.KernelInterface = 0x99;
    r.OldGeneration = 1;
    r.OldVersion = 2;
    r.NewGeneration = 3;
    r.NewVersion = 4;
    r.Name = u"old";
    r.NewName = u"newer";
    // Name lengths are in bytes without terminators: 6 and 10. The second name starts at 52 + 6 +
    // 2 = 60, and the record ends at 70.
    EXPECT_EQ(Sent(r), WithNames(54 + 6 + 10, {kType(13), kVolume, kBlock, {24, 4, 0x99}, {28, 4, 1}, {32, 4, 2},
                                               {36, 4, 3}, {40, 4, 4}, {44, 4, 6}, {48, 4, 10}},
                                 {{52, "old"}, {60, "newer"}}));
  }
  {
    SCOPED_TRACE("Delete");
    CCatalogueRequest r = Base(CatalogueRecordType::Delete);
    r.KernelInterface = 7;
    r.Generation = 8;
    r.Version = 9;
    r.Name = u"gone";
    // The 8 at offset 28 is the generation; the 8 at offset 36 is the byte length of the
    // four-character name.
    EXPECT_EQ(Sent(r), WithNames(40 + 8, {kType(14), kVolume, kBlock, {24, 4, 7}, {28, 4, 8}, {32, 4, 9}, {36, 4, 8}},
                                 {{40, "gone"}}));
  }
  {
    SCOPED_TRACE("SecurityDescriptor");
    CCatalogueRequest r = Base(CatalogueRecordType::SecurityDescriptor);
    r.KernelInterface = 5;
    r.Generation = 6;
    r.Version = 7;
    r.SecurityInformation = 0x0F;
    r.DirectoryFlag = 1;
    r.Name = u"dir";
    r.SecurityDescriptor = {0x01, 0x00, 0x04, 0x80, 0xEE};
    // The descriptor's length (5) stands at offset 40 and the name's (6) at 48. The name's
    // terminator counts in the total here, since the descriptor follows it: 52 + 6 + 2 + 5 = 65.
    std::vector<BYTE> expected = WithNames(54 + 6 + 5, {kType(16), kVolume, kBlock, {24, 4, 5}, {28, 4, 6}, {32, 4, 7},
                                                        {36, 4, 0x0F}, {40, 4, 5}, {44, 1, 1}, {48, 4, 6}},
                                           {{52, "dir"}});
    // Straight after the name's terminator (52 + 6 + 2), unaligned.
    const BYTE descriptor[] = {0x01, 0x00, 0x04, 0x80, 0xEE};
    std::copy(std::begin(descriptor), std::end(descriptor), expected.begin() + 60);
    EXPECT_EQ(Sent(r), expected);
  }
  {
    SCOPED_TRACE("CreateDirectory");
    CCatalogueRequest r = Base(CatalogueRecordType::CreateDirectory);
    r.KernelInterface = 3;
    r.CreationTime = 0x01D8AABBCCDDEEFFull;
    r.Name = u"d/e";
    // Bytes 28-31 are a zero gap before the 64-bit time at offset 32.
    EXPECT_EQ(Sent(r), WithNames(44 + 6, {kType(17), kVolume, kBlock, {24, 4, 3}, {32, 8, 0x01D8AABBCCDDEEFFull},
                                          {40, 4, 6}},
                                 {{44, "d/e"}}));
  }
  {
    SCOPED_TRACE("RenameDirectory");
    CCatalogueRequest r = Base(CatalogueRecordType::RenameDirectory);
    r.KernelInterface = 4;
    r.Name = u"ab";
    r.NewName = u"xyz";
    // The second name starts at 36 + 4 + 2 = 42, and the record ends at 48.
    EXPECT_EQ(Sent(r), WithNames(38 + 4 + 6, {kType(18), kVolume, kBlock, {24, 4, 4}, {28, 4, 4}, {32, 4, 6}},
                                 {{36, "ab"}, {42, "xyz"}}));
  }
  {
    SCOPED_TRACE("DeleteDirectory");
    CCatalogueRequest r = Base(CatalogueRecordType::DeleteDirectory);
    r.KernelInterface = 2;
    r.Name = u"q";
    EXPECT_EQ(Sent(r), WithNames(32 + 2, {kType(19), kVolume, kBlock, {24, 4, 2}, {28, 4, 2}}, {{32, "q"}}));
  }
}

// Looks at the raw buffer instead of going through Sent, which would cut off the terminator that
// lies beyond the reported length.
TEST(CatalogueRecord, LengthsOfTheEdgeCases) {
  // Rename of "a" to "bc": 54 + 2 + 4, the new name at 56 behind the first terminator.
  CCatalogueRequest rename = Base(CatalogueRecordType::Rename);
  rename.Name = u"a";
  rename.NewName = u"bc";
  std::vector<BYTE> buffer;
  DWORD length = 0;
  ASSERT_TRUE(rename.Build(buffer, length));
  EXPECT_EQ(length, 60u);
  // The first name fills bytes 52-53, so its terminator begins here.
  EXPECT_EQ(buffer[54], 0);
  EXPECT_EQ(buffer[56], 'b');
  EXPECT_EQ(buffer[58], 'c');
  EXPECT_EQ(buffer[60], 0) << "terminator after the last name, beyond the length sent";

  // An empty name: length 0 and the terminator alone.
  CCatalogueRequest empty = Base(CatalogueRecordType::DeleteDirectory);
  ASSERT_TRUE(empty.Build(buffer, length));
  EXPECT_EQ(length, 32u);
  // Bytes 28-31 are the name length and 32-33 the terminator, which the reported length of 32
  // leaves out.
  EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 28, buffer.begin() + 34), std::vector<BYTE>(6, 0));

  // Sync is 88 bytes whatever it holds; an unknown type is not built.
  CCatalogueRequest sync = Base(CatalogueRecordType::Sync);
  sync.Name = u"a long name that a sync record never carries";
  sync.SecurityDescriptor.assign(100, 1);
  ASSERT_TRUE(sync.Build(buffer, length));
  EXPECT_EQ(length, 88u);
  // The value 2 falls between Sync (1) and Archive (3). The buffer and length still come from the
  // Sync build, so just the return value is checked.
  CCatalogueRequest unknown = Base(CatalogueRecordType(2));
  EXPECT_FALSE(unknown.Build(buffer, length));
}

}  // namespace
