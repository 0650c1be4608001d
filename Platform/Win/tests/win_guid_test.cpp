// GUID text and byte forms against values Windows documents, and random GUID creation.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>

#include "Win/Guid.h"
#include "Win/Unknown.h"

namespace {

// Checks GUID conversions to and from text and bytes, then the making of new GUIDs. kSample is the
// common reference value: its sixteen bytes all differ, so a swapped or misplaced byte shows in
// the text as well as in the byte form. The text tests run it through the Windows calls and the kv
// helpers, which differ in whether they take or write braces. The last test has no fixed value to
// compare with, so it checks the version bits, a text round trip and uniqueness.
const GUID kSample{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

TEST(WinGuid, RegistryTextFormAndBufferSize) {
  char16_t buf[39];
  ASSERT_EQ(StringFromGUID2(IID_IDispatch, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00020400-0000-0000-C000-000000000046}");
  ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The braced text has 38 characters and needs a 39th for the terminator, so this buffer is one
  // short and the call returns 0.
  char16_t small[38];
  EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
  EXPECT_EQ(kv::GuidToString(IID_IUnknown), u"{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(kv::GuidToString(kSample, false), u"00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(WinGuid, ParsesEitherCaseAndRoundTrips) {
  GUID g;
  ASSERT_EQ(CLSIDFromString(u"{00112233-4455-6677-8899-aabbccddeeff}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  ASSERT_EQ(IIDFromString(u"{00020400-0000-0000-C000-000000000046}", &g), S_OK);
  EXPECT_TRUE(IsEqualIID(g, IID_IDispatch));
  ASSERT_EQ(UuidFromStringW(const_cast<RPC_WSTR>(u"00112233-4455-6677-8899-AABBCCDDEEFF"), &g),
            RPC_S_OK);
  EXPECT_EQ(g, kSample);
  // A null text is not an error but gives GUID_NULL; g held kSample until now, so the next check
  // proves it was written.
  ASSERT_EQ(CLSIDFromString(nullptr, &g), S_OK);
  EXPECT_EQ(g, GUID_NULL);
  ASSERT_TRUE(kv::GuidFromString(u"00020400-0000-0000-C000-000000000046", &g));
  EXPECT_EQ(g, IID_IDispatch);
}

TEST(WinGuid, BadTextsAreRefused) {
  const char16_t* bad[] = {
      u"",
      u"00112233-4455-6677-8899-AABBCCDDEEFF",      // braces missing
      u"{00112233-4455-6677-8899-AABBCCDDEEF}",     // one digit short
      u"{00112233-4455-6677-8899-AABBCCDDEEFF0}",   // one digit too many
      u"{00112233-4455-6677-8899-AABBCCDDEEFG}",    // not hex
      u"{001122334-455-6677-8899-AABBCCDDEEFF}",    // dash out of place
      u"{00112233-4455-6677-8899AABBCCDDEEFF-}",
      u"{00112233-4455-6677-8899-AABBCCDDEEFF} ",   // trailing space
      u" {00112233-4455-6677-8899-AABBCCDDEEFF}",
      u"(00112233-4455-6677-8899-AABBCCDDEEFF)",
      u"{+0112233-4455-6677-8899-AABBCCDDEEFF}",
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    const char16_t* text = bad[i];
    GUID g = kSample;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG);
    // Index 1 is the row without braces, so a row added before it must move this number too.
    if (i != 1) {  // the helper also takes the bare form
      EXPECT_FALSE(kv::GuidFromString(text, &g));
    }
  }
  GUID g;
  EXPECT_EQ(UuidFromStringW(const_cast<RPC_WSTR>(u"{00112233-4455-6677-8899-AABBCCDDEEFF}"), &g),
            RPC_S_INVALID_STRING_UUID);
  EXPECT_EQ(CLSIDFromString(u"{00112233-4455-6677-8899-AABBCCDDEEFF}", nullptr), E_INVALIDARG);
}

TEST(WinGuid, BytesAreStoredAsWindowsStoresThem) {
  // The first three fields are stored low byte first, so 0x00112233 becomes 33 22 11 00, while the
  // last eight bytes keep their order.
  const BYTE expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  BYTE bytes[16];
  kv::GuidToBytes(kSample, bytes);
  EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
  GUID g;
  ASSERT_TRUE(kv::GuidFromBytes(expected, 16, &g));
  EXPECT_EQ(g, kSample);
  EXPECT_FALSE(kv::GuidFromBytes(expected, 15, &g));
}

TEST(WinGuid, CreatedGuidsAreRandomVersionFour) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    // Odd passes use CoCreateGuid and even ones UuidCreate; the cast gives both branches one type
    // to compare with S_OK.
    ASSERT_EQ(i % 2 ? CoCreateGuid(&g) : HRESULT(UuidCreate(&g)), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The top two bits must be 10, so this byte ranges from 0x80 to 0xBF.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    const std::u16string text = kv::GuidToString(g);
    GUID back;
    ASSERT_EQ(CLSIDFromString(text.c_str(), &back), S_OK);
    EXPECT_EQ(back, g);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
