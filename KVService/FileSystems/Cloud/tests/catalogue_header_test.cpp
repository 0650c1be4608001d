#include <gtest/gtest.h>

#include <cstring>

#include "CatalogueHeader.h"

namespace {

// Offsets and widths of the header's fields as the catalogue file has them.
struct HeaderField {
  const char* name;
  std::size_t offset;
  std::size_t width;
};
constexpr HeaderField kHeaderFields[] = {
    {"change count", 2056, 4},       {"versions archived", 2060, 4},
    {"versions superseded", 2064, 4}, {"bytes archived", 2072, 8},
    {"bytes superseded", 2080, 8},   {"directories created", 2088, 4},
    {"directories deleted", 2092, 4},
};

void SetField(CCatalogueHeader& h, std::size_t offset, ULONGLONG v) {
  switch (offset) {
    case 2056: h.SetChangeCount(DWORD(v)); break;
    case 2060: h.SetVersionsArchived(DWORD(v)); break;
    case 2064: h.SetVersionsSuperseded(DWORD(v)); break;
    case 2072: h.SetBytesArchived(v); break;
    case 2080: h.SetBytesSuperseded(v); break;
    case 2088: h.SetDirectoriesCreated(DWORD(v)); break;
    case 2092: h.SetDirectoriesDeleted(DWORD(v)); break;
  }
}

ULONGLONG GetField(const CCatalogueHeader& h, std::size_t offset) {
  switch (offset) {
    case 2056: return h.GetChangeCount();
    case 2060: return h.GetVersionsArchived();
    case 2064: return h.GetVersionsSuperseded();
    case 2072: return h.GetBytesArchived();
    case 2080: return h.GetBytesSuperseded();
    case 2088: return h.GetDirectoriesCreated();
    case 2092: return h.GetDirectoriesDeleted();
  }
  return 0;
}

TEST(CatalogueHeader, IsExactly2096Bytes) { EXPECT_EQ(sizeof(CCatalogueHeader), 2096u); }

TEST(CatalogueHeader, CountersSitLittleEndianAtTheirOffsetsAndLeaveOtherBytesAlone) {
  CCatalogueHeader h;
  for (std::size_t i = 0; i < CCatalogueHeader::Size; ++i) h.Data()[i] = BYTE(0xA5 ^ i);
  BYTE before[CCatalogueHeader::Size];
  std::memcpy(before, h.Data(), sizeof before);

  for (const auto& f : kHeaderFields) {
    SCOPED_TRACE(f.name);
    const ULONGLONG value = f.width == 8 ? 0x0102030405060708ull : 0x01020304ull;
    SetField(h, f.offset, value);
    for (std::size_t b = 0; b < f.width; ++b)
      EXPECT_EQ(h.Data()[f.offset + b], BYTE(value >> (8 * b))) << "byte " << b;
    EXPECT_EQ(GetField(h, f.offset), value);
  }
  for (std::size_t i = 0; i < CCatalogueHeader::Size; ++i) {
    bool named = false;
    for (const auto& f : kHeaderFields) named |= i >= f.offset && i < f.offset + f.width;
    if (!named) {
      EXPECT_EQ(h.Data()[i], before[i]) << "unnamed byte " << i << " changed";
    }
  }
}

TEST(CatalogueHeader, ReplicaNamesAreSixtyFourUnitSlotsFromOffsetEight) {
  CCatalogueHeader h;
  std::memset(h.Data(), 0xEE, CCatalogueHeader::Size);
  h.SetReplicaName(0, u"Bucket-\u00e9");
  h.SetReplicaName(15, std::u16string(70, u'x'));  // cut to its slot
  h.SetReplicaName(16, u"nowhere");                 // no such replica: nothing written

  const BYTE* r0 = h.Data() + 8;
  EXPECT_EQ(r0[0], 'B');
  EXPECT_EQ(r0[1], 0);
  EXPECT_EQ(r0[14], 0xE9);
  EXPECT_EQ(r0[15], 0x00);
  for (int b = 16; b < 128; ++b) EXPECT_EQ(r0[b], 0) << "padding byte " << b;
  EXPECT_EQ(h.GetReplicaName(0), u"Bucket-\u00e9");

  const BYTE* r15 = h.Data() + 8 + 128 * 15;
  EXPECT_EQ(r15[126], 'x');
  EXPECT_EQ(h.Data()[2056], 0xEE) << "a full slot must not spill into the counters";
  EXPECT_EQ(h.GetReplicaName(15), std::u16string(64, u'x'));
  EXPECT_EQ(h.Data()[7], 0xEE);
  EXPECT_EQ(h.GetReplicaName(16), u"");
}

TEST(CatalogueHeader, LiveVersionsNeverGoBelowZero) {
  CCatalogueHeader h;
  h.SetVersionsArchived(5);
  h.SetVersionsSuperseded(2);
  EXPECT_EQ(h.GetLiveVersions(), 3u);
  h.SetVersionsSuperseded(7);
  EXPECT_EQ(h.GetLiveVersions(), 0u);
}

}  // namespace
