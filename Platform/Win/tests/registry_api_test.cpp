// The Win32 registry calls and CRegKey as the system's code relies on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Win/Registry.h"
#include "Win/Variant.h"
#include "registry_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::RawValue;
using kvtest::RegistryTest;
using kvtest::SubkeyNames;
using kvtest::ValueNames;
using ::testing::ElementsAre;

// Returns the path as the store spells it, without the root's name. A failed call is recorded as a
// test failure and normally leaves the string empty, so the caller's comparison fails too instead
// of stopping here.
std::u16string KeyPath(HKEY h) {
  std::u16string p;
  EXPECT_EQ(kv::RegQueryKeyPath(h, &p), ERROR_SUCCESS);
  return p;
}

// Two handles, a and b, are opened on one key under different spellings. Whatever is written
// through one must be visible through the other, and both the key and the value must keep the
// spelling they were first given.
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheFirstSpelling) {
  DWORD disp = 0;
  HKEY a = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &a, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
  HKEY b = nullptr;
  // The trailing backslash is part of the check: it is accepted at the end of a path, while a
  // leading or doubled one is refused in ResultCodes.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvane\\TESSALINE\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &b, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  // The handle was opened with the second spelling, so getting the first one back shows that the
  // path comes from the store and not from the caller's argument.
  EXPECT_EQ(KeyPath(b), u"Software\\Korvane\\Tessaline");

  ASSERT_EQ(RegSetValueExW(a, u"Port", 0, REG_DWORD, Bytes({1, 0, 0, 0}).data(), 4), ERROR_SUCCESS);
  // PORT replaces the data of Port and adds no second value: the bytes read back are 2, 0, 0, 0
  // and the list still holds one name.
  ASSERT_EQ(RegSetValueExW(b, u"PORT", 0, REG_DWORD, Bytes({2, 0, 0, 0}).data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(RawValue(a, u"port"), Bytes({2, 0, 0, 0}));
  EXPECT_THAT(ValueNames(a), ElementsAre(u"Port"));
  RegCloseKey(a);
  RegCloseKey(b);

  // Letters beyond ASCII fold as Windows folds them; what does not fold stays distinct.
  struct Case {
    // The key is made under the first name and then looked up under the second; same says whether
    // the lookup must find it.
    std::u16string created, opened;
    bool same;
  };
  const Case cases[] = {
      {u"été", u"ÉTÉ", true},         {u"ÿ", u"Ÿ", true},           {u"Łódź", u"łÓDŹ", true},
      {u"Ωμέγας", u"ΩΜΈΓΑΣ", true},   {u"привет", u"ПРИВЕТ", true}, {u"ёж", u"ЁЖ", true},
      {u"ß", u"SS", false},           {u"a", u"b", false},          {u"ｆｕｌｌ", u"ＦＵＬＬ", true},
  };
  // The keys pile up under Fold until the test ends. A row with same set to false therefore needs
  // an opened name that folds onto no key created by an earlier row, or the lookup would find that
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(kvtest::U8(c.created));
    HKEY created = Make(u"Fold\\" + c.created);
    HKEY opened = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"Fold\\" + c.opened).c_str(), 0, KEY_READ, &opened);
    if (c.same) {
      // A fatal assertion, because the lines after it use the opened handle. The created handle
      // needs no closing here, since Make has listed it for TearDown.
      ASSERT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(KeyPath(opened), KeyPath(created));
      RegCloseKey(opened);
    } else {
      EXPECT_EQ(rc, LONG(ERROR_FILE_NOT_FOUND));
    }
  }
}

// A value name found in the registry and the same two names compared as VARIANT text without
// case must give one answer: the code checks names both ways. The micro sign folds onto capital
// mu and the Latin Extended-B caron pair folds; the pair U+0247/U+0246 stays distinct, as the
// registry has always kept it.
TEST_F(RegistryTest, NameLookupAndVariantCompareWithoutCaseAgree) {
  // One expectation serves both checks: the registry lookup and the VARIANT comparison are each
  // held against same, so a row passes only when the two agree with the table and thus with each
  // other.
  struct Case {
    std::u16string stored, asked;
    bool same;
  };
  const Case cases[] = {
      {u"\u00B5", u"\u039C", true},   // micro sign, capital mu
      {u"\u00B5", u"\u03BC", true},   // micro sign, small mu
      {u"\u01CE", u"\u01CD", true},   // a with caron
      {u"\u01DF", u"\u01DE", true},   // a with diaeresis and macron
      {u"\u0247", u"\u0246", false},  // e with stroke
      {u"\u01C6", u"\u01C4", false},  // dz with caron: a three-form letter, not folded
  };
  HKEY key = Make(u"FoldAgree");
  for (const auto& c : cases) {
    SCOPED_TRACE(kvtest::U8(c.stored) + " / " + kvtest::U8(c.asked));
    ASSERT_EQ(RegSetValueExW(key, c.stored.c_str(), 0, REG_DWORD, Bytes({1, 0, 0, 0}).data(), 4), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // With a null data pointer the call just looks the value up and reports its size, so the
    // return code alone tells whether the name was found.
    const LONG rc = RegQueryValueExW(key, c.asked.c_str(), nullptr, &type, nullptr, &size);
    EXPECT_EQ(rc == ERROR_SUCCESS, c.same);
    CComBSTR stored(c.stored), asked(c.asked);
    EXPECT_EQ(VarBstrCmp(stored, asked, LOCALE_USER_DEFAULT, NORM_IGNORECASE) == VARCMP_EQ, c.same);
    // The value goes before the next row, so that each lookup can match nothing but its own stored
    // name. The first two rows both store the micro sign and would otherwise share one value.
    ASSERT_EQ(RegDeleteValueW(key, c.stored.c_str()), ERROR_SUCCESS);
  }
}

// The unnamed value can be addressed by a null name or by an empty one. It is written through
// null, read through both, and deleted through the empty name, after which null no longer finds
// it.
TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  HKEY h = Make(u"Software\\D");
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, REG_SZ, Bytes({'x', 0, 0, 0}).data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(RawValue(h, u""), Bytes({'x', 0, 0, 0}));
  EXPECT_EQ(RawValue(h, nullptr), Bytes({'x', 0, 0, 0}));
  // Enumeration reports the default value like any other, with a name of length zero.
  EXPECT_THAT(ValueNames(h), ElementsAre(u""));
  EXPECT_EQ(RegDeleteValueW(h, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_FILE_NOT_FOUND));
}

// The stored bytes are what Windows stores for each type, written out by hand here.
TEST_F(RegistryTest, EachTypeIsStoredAsWindowsStoresItAndReadsBack) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Types"), ERROR_SUCCESS);
  // The text takes 5 units with its terminator: A, é, two surrogates for U+1F600 and the zero.
  // That is why the table below expects 10 bytes.
  ASSERT_EQ(key.SetStringValue(u"sz", u"A\u00E9\U0001F600"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"expand", u"%T%", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"dword", 0x0A0B0C0D), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQWORDValue(u"qword", 0x0102030405060708ull), ERROR_SUCCESS);
  const BYTE bin[] = {0x00, 0x01, 0xFF};
  ASSERT_EQ(key.SetBinaryValue(u"binary", bin, 3), ERROR_SUCCESS);
  // The literal's own closing zero serves as the list's second one. In memory it reads a, b, 0, c,
  // 0, 0, which makes 6 units or 12 bytes; without the written \0 after c the list would lack its
  // end.
  ASSERT_EQ(key.SetMultiStringValue(u"multi", u"ab\0c\0"), ERROR_SUCCESS);
  // Null data is accepted because the size is 0; ResultCodes shows that null with a size of 4 is
  // refused.
  ASSERT_EQ(key.SetValue(u"none", REG_NONE, nullptr, 0), ERROR_SUCCESS);

  struct Expect {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // Numbers and text units are stored low byte first: 0x0A0B0C0D becomes 0D 0C 0B 0A, and U+1F600,
  // the units D83D DE00, becomes 3D D8 00 DE.
  const Expect table[] = {
      {u"sz", REG_SZ, Bytes({0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0})},
      {u"expand", REG_EXPAND_SZ, Bytes({'%', 0, 'T', 0, '%', 0, 0, 0})},
      {u"dword", REG_DWORD, Bytes({0x0D, 0x0C, 0x0B, 0x0A})},
      {u"qword", REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {u"binary", REG_BINARY, Bytes({0x00, 0x01, 0xFF})},
      {u"multi", REG_MULTI_SZ, Bytes({'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0})},
      {u"none", REG_NONE, {}},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(kvtest::U8(e.name));
    // Starts at a number that no row expects, so a call that leaves the type unwritten fails even
    // for REG_NONE, whose value is 0.
    DWORD type = 99;
    EXPECT_EQ(RawValue(key, e.name, &type), e.bytes);
    EXPECT_EQ(type, e.type);
  }

  char16_t text[16];
  // The count goes in as the room in units and comes back as the units used, terminator included.
  // It has to be set to 16 again before each further read, or the next one would see only the
  // previous length as its room.
  ULONG chars = 16;
  ASSERT_EQ(key.QueryStringValue(u"sz", text, &chars), ERROR_SUCCESS);
  EXPECT_EQ(chars, 5u);
  EXPECT_EQ(std::u16string(text), u"A\u00E9\U0001F600");
  chars = 16;
  ASSERT_EQ(key.QueryStringValue(u"expand", text, &chars), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"%T%");
  chars = 16;
  ASSERT_EQ(key.QueryMultiStringValue(u"multi", text, &chars), ERROR_SUCCESS);
  // The length must be passed here: built from the pointer alone, the string would stop at the
  // zero after ab. The 6 units counted include both closing zeros.
  EXPECT_EQ(std::u16string(text, chars), std::u16string(u"ab\0c\0\0", 6));
  DWORD dw = 0;
  ASSERT_EQ(key.QueryDWORDValue(u"dword", dw), ERROR_SUCCESS);
  EXPECT_EQ(dw, 0x0A0B0C0Du);
  ULONGLONG qw = 0;
  ASSERT_EQ(key.QueryQWORDValue(u"qword", qw), ERROR_SUCCESS);
  EXPECT_EQ(qw, 0x0102030405060708ull);
  BYTE got[8];
  // For binary data the count is in bytes, not units: 8 go in and 3 come back.
  ULONG n = sizeof got;
  ASSERT_EQ(key.QueryBinaryValue(u"binary", got, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(got, got + n), Bytes({0x00, 0x01, 0xFF}));

  // A typed read of the wrong type is refused rather than reinterpreted.
  EXPECT_EQ(key.QueryDWORDValue(u"qword", dw), LONG(ERROR_INVALID_DATA));
  EXPECT_EQ(key.QueryStringValue(u"dword", text, &chars), LONG(ERROR_INVALID_DATA));
  EXPECT_EQ(key.QueryBinaryValue(u"sz", got, &n), LONG(ERROR_INVALID_DATA));
  // The type argument of SetStringValue is checked before anything can be stored under it: a type
  // that is not text is refused as a bad parameter.
  EXPECT_EQ(key.SetStringValue(u"x", u"y", REG_BINARY), LONG(ERROR_INVALID_PARAMETER));

  // Text written without its terminator still comes back terminated through CRegKey.
  ASSERT_EQ(RegSetValueExW(key, u"bare", 0, REG_SZ, Bytes({'h', 0, 'i', 0}).data(), 4), ERROR_SUCCESS);
  chars = 16;
  ASSERT_EQ(key.QueryStringValue(u"bare", text, &chars), ERROR_SUCCESS);
  // The 4 stored bytes are the two units h and i; the third unit counted is the terminator added
  // on reading.
  EXPECT_EQ(chars, 3u);
  EXPECT_EQ(std::u16string(text), u"hi");
}

// Each size here is both input and output. After ERROR_MORE_DATA it holds what the call needs, so
// the retries pass the same variable again without setting it. Value data is measured in bytes,
// names and CRegKey text in units.
TEST_F(RegistryTest, TooSmallBuffersAnswerMoreDataWithTheSizeNeeded) {
  HKEY h = Make(u"Software\\Sizes");
  const auto hello = Bytes({'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0, 0});
  ASSERT_EQ(RegSetValueExW(h, u"greeting", 0, REG_SZ, hello.data(), DWORD(hello.size())), ERROR_SUCCESS);
  Make(u"Software\\Sizes\\a-rather-long-subkey");

  DWORD type = 0, cb = 0;
  // A null buffer turns the call into a question about the size and succeeds. The answer is 12
  // bytes: five letters and the terminator at 2 bytes each.
  ASSERT_EQ(RegQueryValueExW(h, u"greeting", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 12u);
  BYTE buf[64];
  // Room for 4 bytes where 12 are needed. The refused call still reports the type and raises cb to
  // 12, which is exactly what the next call relies on.
  cb = 4;
  EXPECT_EQ(RegQueryValueExW(h, u"greeting", nullptr, &type, buf, &cb), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 12u);
  EXPECT_EQ(type, DWORD(REG_SZ));
  ASSERT_EQ(RegQueryValueExW(h, u"greeting", nullptr, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + cb), hello);

  // Enumeration: the name's buffer, then the data's.
  char16_t name[64];
  // Room for 3 units is too little for the name while the data buffer is large enough, so the name
  // alone causes the refusal.
  DWORD cch = 3;
  cb = sizeof buf;
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, &type, buf, &cb), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cch, 9u);  // "greeting" and its terminator
  // The name now has its 9 units from the refused call, so this time the data alone is too large:
  // 12 bytes against 2. Both sizes are right afterwards and the third call succeeds.
  cb = 2;
  EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, &type, buf, &cb), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 12u);
  ASSERT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, &type, buf, &cb), ERROR_SUCCESS);
  // A successful call counts the name without its terminator, 8, where the refused one asked for 9
  // to include it. Passing the 8 on as a buffer size would be one unit short.
  EXPECT_EQ(cch, 8u);
  EXPECT_EQ(std::u16string(name), u"greeting");
  cch = 20;  // exactly the name without room for the terminator
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cch, 21u);
  ASSERT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"a-rather-long-subkey");

  // The object takes over a handle that Make has already listed for closing in TearDown, so it
  // must give the handle up again with Detach before its destructor runs.
  CRegKey key(h);
  ULONG chars = 2;
  EXPECT_EQ(key.QueryStringValue(u"greeting", name, &chars), LONG(ERROR_MORE_DATA));
  // CRegKey reports the need in units with the terminator: hello takes 6, where the raw call above
  // said 12 bytes.
  EXPECT_EQ(chars, 6u);
  ULONG n = 1;
  // Stores only the first 5 bytes of the text. As binary data an odd size is fine, and the one
  // byte of room in n is then too little.
  ASSERT_EQ(RegSetValueExW(h, u"blob", 0, REG_BINARY, hello.data(), 5), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryBinaryValue(u"blob", buf, &n), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(n, 5u);
  key.Detach();
}

// Subkeys come back sorted by their upper-case form, whatever the order of creation, while values
// keep the order in which they were first written.
TEST_F(RegistryTest, SubkeysEnumerateInFoldedOrderAndValuesInWritingOrder) {
  HKEY h = Make(u"Order");
  // Created out of order on purpose. Digits (0x30) sort before letters (0x41 and up), and Alpha
  // comes before ALPHA2 because its folded form is the beginning of the other's.
  for (auto n : {u"beta", u"Alpha", u"gamma", u"_under", u"ALPHA2", u"Zulu", u"\u00E4tsch", u"0num"})
    Make(std::u16string(u"Order\\") + n);
  // Upper-case folding puts "_" (0x5F) after every letter and "ä" (Ä, 0xC4) after "_".
  EXPECT_THAT(SubkeyNames(h),
              ElementsAre(u"0num", u"Alpha", u"ALPHA2", u"beta", u"gamma", u"Zulu", u"_under", u"\u00E4tsch"));

  const auto one = Bytes({1, 0, 0, 0});
  // The fourth name, A, folds onto a and overwrites it in place, so four writes leave three values
  // and the spelling a.
  for (auto n : {u"z", u"a", u"M", u"A"}) ASSERT_EQ(RegSetValueExW(h, n, 0, REG_DWORD, one.data(), 4), ERROR_SUCCESS);
  EXPECT_THAT(ValueNames(h), ElementsAre(u"z", u"a", u"M"));
  // Deleting gives up the value's place: z was first in the list and, once written again, comes
  // last.
  ASSERT_EQ(RegDeleteValueW(h, u"Z"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"z", 0, REG_DWORD, one.data(), 4), ERROR_SUCCESS);
  EXPECT_THAT(ValueNames(h), ElementsAre(u"a", u"M", u"z"));

  char16_t name[8];
  DWORD cch = 8;
  // Three values have the indexes 0 to 2, so 3 is the first one past the end. The eight subkeys
  // end in the same way at index 8.
  EXPECT_EQ(RegEnumValueW(h, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
  cch = 8;
  EXPECT_EQ(RegEnumKeyExW(h, 8, name, &cch, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
}

// The shared value loop hands over each value whole, in writing order, stops when asked, and
// reads a value that grew after the buffers were sized (here by the callback itself) in full
// rather than failing.
TEST_F(RegistryTest, ForEachValueReadsEveryValueWholeEvenOneThatGrew) {
  // The three values start with 4 bytes each. The second grows to 4096 bytes while the loop is
  // already running, which makes any size measured at the start too small.
  HKEY h = Make(u"Each");
  const auto one = Bytes({1, 0, 0, 0});
  ASSERT_EQ(RegSetValueExW(h, u"first", 0, REG_DWORD, one.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"second", 0, REG_BINARY, one.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"third", 0, REG_DWORD, one.data(), 4), ERROR_SUCCESS);
  const std::vector<BYTE> grown(4096, 0xAB);
  std::vector<std::pair<std::u16string, std::vector<BYTE>>> seen;
  ASSERT_EQ(kv::RegForEachValue(h,
                                [&](const kv::RegValue& v) {
                                  // seen is empty only during the first call, so the write happens
                                  // once, before the loop reaches the value second. Overwriting
                                  // keeps its place in the order, and the names still come as
                                  // first, second, third.
                                  if (seen.empty()) {
                                    EXPECT_EQ(RegSetValueExW(h, u"second", 0, REG_BINARY, grown.data(),
                                                             DWORD(grown.size())),
                                              ERROR_SUCCESS);
                                  }
                                  // Name and data are copied, so the checks after the loop do not
                                  // depend on what the callback was handed.
                                  seen.emplace_back(v.name, std::vector<BYTE>(v.data.begin(), v.data.end()));
                                  return true;
                                }),
            ERROR_SUCCESS);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::u16string(u"first"), one));
  EXPECT_EQ(seen[1], std::make_pair(std::u16string(u"second"), grown));
  EXPECT_EQ(seen[2], std::make_pair(std::u16string(u"third"), one));

  int calls = 0;
  // The first call returns 1 < 2, true, and the loop goes on; the second returns 2 < 2, false, and
  // ends it before third. Stopping early still counts as success.
  EXPECT_EQ(kv::RegForEachValue(h, [&](const kv::RegValue&) { return ++calls < 2; }), ERROR_SUCCESS);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kv::RegForEachValue(nullptr, [](const kv::RegValue&) { return true; }), LONG(ERROR_INVALID_HANDLE));
}

// Text data as the readers of settings take it: UTF-16LE units up to the first zero, the whole
// data when the writer left the terminator out, and never half a character.
TEST(RegistryText, TextDataEndsAtItsFirstZeroOrWithTheData) {
  // Two bytes make one unit, low byte first, and a last odd byte is dropped: 5 bytes give the 2
  // units of ab, a single byte gives no text. A zero byte alone ends nothing; in the last row 00
  // 01 is the unit U+0100.
  struct Case {
    const char* what;
    std::vector<BYTE> data;
    std::u16string text;
  } const cases[] = {
      {"no data", {}, u""},
      {"one byte", {'a'}, u""},
      {"terminated", {'a', 0, 'b', 0, 0, 0}, u"ab"},
      {"without terminator", {'a', 0, 'b', 0}, u"ab"},
      {"several zeros", {'a', 0, 0, 0, 0, 0}, u"a"},
      {"text behind a zero", {'a', 0, 0, 0, 'b', 0, 0, 0}, u"a"},
      {"odd last byte", {'a', 0, 'b', 0, 'c'}, u"ab"},
      {"little-endian units", {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x01}, u"\u00E9\U0001F600\u0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kv::RegDataText(c.data), c.text);
  }
  // These 11 bytes hold five whole units and a lone x. RegDataUnits keeps the zeros that
  // RegDataText would stop at and drops the x, and the expected string needs its explicit length
  // for the same zeros.
  const std::vector<BYTE> list = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0, 'x'};
  EXPECT_EQ(kv::RegDataUnits(list), std::u16string(u"a\0b\0\0", 5)) << "every unit, zeros too";
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndLongestNamesInUnits) {
  HKEY h = Make(u"Info");
  // All counters start at 9, so an output that the call leaves unwritten on the empty key makes
  // the sum differ from 0.
  DWORD subkeys = 9, maxSub = 9, values = 9, maxName = 9, maxData = 9;
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys + maxSub + values + maxName + maxData, 0u);

  Make(u"Info\\ab");
  Make(u"Info\\\U0001F600xyzw");  // a surrogate pair counts as two units: 6 in all
  Make(u"Info\\abcde");
  std::vector<BYTE> data(100, 7);
  // The default value has the largest data, 100 bytes, but a name of length 0, while name12345 has
  // the longest name, 9 units, and only 4 bytes. Each maximum must therefore be found on its own.
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, REG_BINARY, data.data(), 100), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"name12345", 0, REG_BINARY, data.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"\U0001F600", 0, REG_BINARY, data.data(), 0), ERROR_SUCCESS);
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  // The names have 2, 6 and 5 units. Counted in characters the longest would be 5, and in UTF-8
  // bytes 8, so 6 shows that units are counted.
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 9u);
  EXPECT_EQ(maxData, 100u);
  // A FILETIME counts steps of 100 ns from 1601; the bound is 13.2 billion seconds, or about 418
  // years, later.
  EXPECT_GT(FileTimeToU64(ft), 132000000000000000ull);  // written after 2019
}

TEST_F(RegistryTest, ResultCodes) {
  HKEY h = Make(u"Codes");
  Make(u"Codes\\Child");
  // The handle is closed right away to give the table a stale one. It stays in the fixture's list,
  // where the second close in TearDown fails without effect on the test.
  HKEY closed = Make(u"Codes\\Closed");
  RegCloseKey(closed);
  BYTE buf[8];
  DWORD cb = 8;
  const auto four = Bytes({1, 2, 3, 4});
  HKEY out = nullptr;
  // One unit more than the 255 that a key name may have.
  const std::u16string longName(256, u'k');
  // The explicit length keeps the zero inside the name. The Win32 calls take names that end at
  // their first zero, so such a name can only be tried through the kv functions that accept a
  // counted string.
  const std::u16string withZero(u"a\0b", 3);

  struct Case {
    const char* what;
    // The call is stored and run later in the loop. The lambdas capture by reference, so they see
    // the locals as they are at that moment, and the table can be built before the value dw
    // exists.
    std::function<LONG()> call;
    DWORD expected;
  };
  const Case cases[] = {
      {"open a missing key", [&] { return RegOpenKeyExW(h, u"Nope", 0, KEY_READ, &out); }, ERROR_FILE_NOT_FOUND},
      {"query a missing value", [&] { return RegQueryValueExW(h, u"nope", nullptr, nullptr, nullptr, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"delete a missing value", [&] { return RegDeleteValueW(h, u"nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete a missing key", [&] { return RegDeleteKeyW(h, u"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete a missing tree", [&] { return RegDeleteTreeW(h, u"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete the root", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""); }, ERROR_ACCESS_DENIED},
      {"null result pointer", [&] { return RegOpenKeyExW(h, u"Child", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"data without size", [&] { return RegQueryValueExW(h, u"v", nullptr, nullptr, buf, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"REG_DWORD of 3 bytes", [&] { return RegSetValueExW(h, u"v", 0, REG_DWORD, four.data(), 3); },
       ERROR_INVALID_PARAMETER},
      {"REG_QWORD of 4 bytes", [&] { return RegSetValueExW(h, u"v", 0, REG_QWORD, four.data(), 4); },
       ERROR_INVALID_PARAMETER},
      {"REG_SZ of odd size", [&] { return RegSetValueExW(h, u"v", 0, REG_SZ, four.data(), 3); },
       ERROR_INVALID_PARAMETER},
      {"null data with a size", [&] { return RegSetValueExW(h, u"v", 0, REG_BINARY, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"path starting with \\", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Codes", 0, KEY_READ, &out); },
       ERROR_INVALID_PARAMETER},
      {"empty path component", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Codes\\\\Child", 0, KEY_READ, &out); },
       ERROR_INVALID_PARAMETER},
      {"key name over 255", [&] { return RegCreateKeyExW(h, longName.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"value name with a zero", [&] { return kv::RegSetValueBytes(h, withZero, REG_BINARY, buf, 1); },
       ERROR_INVALID_PARAMETER},
      {"key name with a zero", [&] { return kv::RegCreatePath(h, withZero, KEY_READ, &out, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"buffer too small", [&] { cb = 1; return RegQueryValueExW(h, u"dw", nullptr, nullptr, buf, &cb); },
       ERROR_MORE_DATA},
      {"null handle", [&] { return RegQueryValueExW(nullptr, u"dw", nullptr, nullptr, nullptr, nullptr); },
       ERROR_INVALID_HANDLE},
      {"closed handle", [&] { return RegQueryValueExW(closed, u"dw", nullptr, nullptr, nullptr, nullptr); },
       ERROR_INVALID_HANDLE},
      {"made-up handle", [&] { return RegCloseKey(reinterpret_cast<HKEY>(std::uintptr_t(0x12345))); },
       ERROR_INVALID_HANDLE},
      {"another root", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &out); },
       ERROR_INVALID_HANDLE},
  };
  // Must come before the loop: the row with the too small buffer needs a value of 4 bytes to
  // answer ERROR_MORE_DATA for its 1 byte of room.
  ASSERT_EQ(RegSetValueExW(h, u"dw", 0, REG_DWORD, four.data(), 4), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // Cleared for each row, so that the close below acts only on a handle this row produced, which
    // happens when a call expected to fail succeeds.
    out = nullptr;
    EXPECT_EQ(c.call(), LONG(c.expected)) << c.what;
    if (out) RegCloseKey(out);
  }
}

// Runs the same eight operations through handles opened with different rights on one key. The
// operations must leave the key as they found it in all that matters to later rows.
TEST_F(RegistryTest, HandlesAnswerAccessDeniedForRightsTheyLack) {
  Make(u"Rights\\Existing");
  ASSERT_EQ(RegSetValueExW(Make(u"Rights"), u"v", 0, REG_BINARY, Bytes({1}).data(), 1), ERROR_SUCCESS);
  using Op = std::function<LONG(HKEY)>;
  char16_t name[300];
  // The position of an operation in this list is its column in the strings of rows, so adding or
  // moving one means changing every string.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"query", [](HKEY k) { return RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, nullptr); }},
      {"set", [](HKEY k) { return RegSetValueExW(k, u"v", 0, REG_BINARY, Bytes({2}).data(), 1); }},
      {"delete value", [](HKEY k) { return RegDeleteValueW(k, u"missing"); }},
      {"enum keys",
       [&](HKEY k) {
         DWORD cch = 300;
         return RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
      {"enum values",
       [&](HKEY k) {
         DWORD cch = 300;
         return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
      {"query info", [](HKEY k) { return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"create new subkey",
       [](HKEY k) {
         HKEY o = nullptr;
         LONG rc = RegCreateKeyExW(k, u"New", 0, nullptr, 0, KEY_READ, nullptr, &o, nullptr);
         if (o) {
           RegCloseKey(o);
           // A new subkey is removed at once. Otherwise the next row would merely open New, which
           // needs no right to create, and its column would show nothing.
           RegDeleteKeyW(k, u"New");
         }
         return rc;
       }},
      {"create existing subkey",
       [](HKEY k) {
         HKEY o = nullptr;
         // On a subkey that exists, the create call only opens it. That needs no right on the
         // parent handle, which is why the last column is x even for access 0.
         LONG rc = RegCreateKeyExW(k, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &o, nullptr);
         if (o) RegCloseKey(o);
         return rc;
       }},
  };
  // What each right allows; 'x' = allowed, '-' = ERROR_ACCESS_DENIED, in the order of ops above.
  // "delete value" of a missing name answers 2 when allowed.
  struct Row {
    REGSAM sam;
    const char* allowed;
  };
  // Read by column: KEY_SET_VALUE with -xx----x may set a value, delete a value and open the
  // existing subkey, and is denied the other five.
  const Row rows[] = {
      {KEY_READ, "x--xxx-x"},
      {KEY_WRITE, "-xx---xx"},
      {KEY_ALL_ACCESS | KEY_WOW64_64KEY, "xxxxxxxx"},
      {KEY_QUERY_VALUE, "x---xx-x"},
      {KEY_SET_VALUE, "-xx----x"},
      {KEY_ENUMERATE_SUB_KEYS, "---x---x"},
      {KEY_CREATE_SUB_KEY, "------xx"},
      {0, "-------x"},
  };
  for (const auto& row : rows) {
    HKEY k = Open(u"Rights", row.sam);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      LONG rc = ops[i].second(k);
      bool allowed = row.allowed[i] == 'x';
      // Only the denial is compared. Any other code counts as allowed, so the deletion of a
      // missing value passes with its not-found answer.
      EXPECT_EQ(rc == LONG(ERROR_ACCESS_DENIED), !allowed)
          << "access 0x" << std::hex << row.sam << " " << ops[i].first << " answered " << std::dec << rc;
    }
  }
  // Deleting a key through its own handle needs DELETE, which KEY_ALL_ACCESS carries.
  EXPECT_EQ(RegDeleteKeyW(Open(u"Rights\\Existing", KEY_READ | KEY_WRITE), u""), LONG(ERROR_ACCESS_DENIED));
  // The empty name stands for the key behind the handle. This deletion comes last because the loop
  // above needs the subkey Existing in each row.
  EXPECT_EQ(RegDeleteKeyW(Open(u"Rights\\Existing", KEY_ALL_ACCESS), u""), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeletingKeys) {
  HKEY parent = Make(u"Del\\Parent");
  // One call creates the whole chain. The handles stay open until TearDown, and the deletions
  // below succeed all the same: an open handle does not hold its key.
  Make(u"Del\\Parent\\Child\\Grandchild");
  ASSERT_EQ(RegSetValueExW(parent, u"v", 0, REG_BINARY, Bytes({1}).data(), 1), ERROR_SUCCESS);

  // A key with subkeys stays, as on Windows.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\Parent"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_THAT(SubkeyNames(parent), ElementsAre(u"Child"));
  // Working from the bottom up succeeds: once Grandchild is gone, Child has no subkeys and can be
  // deleted, here under another spelling.
  EXPECT_EQ(RegDeleteKeyW(parent, u"Child\\Grandchild"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(parent, u"CHILD"), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(parent).empty());

  // A tree goes whole; with no subkey named, only what is under the key goes.
  Make(u"Del\\Parent\\A\\B\\C");
  Make(u"Del\\Parent\\D");
  EXPECT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(parent).empty());
  EXPECT_TRUE(ValueNames(parent).empty());
  // The parent itself must have survived the null subkey; had it been deleted, its handle would
  // answer ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  Make(u"Del\\Parent\\A\\B\\C");
  // With a subkey named, that key goes along with all below it, so Del cannot be opened
  // afterwards.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Del"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Del", 0, KEY_READ, &gone), LONG(ERROR_FILE_NOT_FOUND));
}

// A handle belongs to the key it was opened on and not to the path. Writing through an old handle
// must not reach the new key that has the same path.
TEST_F(RegistryTest, HandleOfADeletedKeyAnswersKeyDeleted) {
  HKEY h = Make(u"Gone\\Key");
  HKEY child = Make(u"Gone\\Key\\Child");
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Gone"), ERROR_SUCCESS);
  // Recreating the same path makes a new key; the old handles stay dead.
  Make(u"Gone\\Key\\Child");

  const auto one = Bytes({1});
  HKEY out = nullptr;
  DWORD cch = 10;
  char16_t name[10];
  // Covers both the key inside the deleted tree and its descendant. Reading, writing, enumerating,
  // opening and creating below them all give the same answer.
  for (HKEY k : {h, child}) {
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, nullptr), LONG(ERROR_KEY_DELETED));
    EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_BINARY, one.data(), 1), LONG(ERROR_KEY_DELETED));
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_KEY_DELETED));
    // The empty subkey name asks for the same key again, so a dead handle cannot be used to get a
    // live one.
    EXPECT_EQ(RegOpenKeyExW(k, u"", 0, KEY_READ, &out), LONG(ERROR_KEY_DELETED));
    EXPECT_EQ(RegCreateKeyExW(k, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
              LONG(ERROR_KEY_DELETED));
    EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              LONG(ERROR_KEY_DELETED));
  }
  // Closing is the exception: a handle whose key is gone is still an open handle and closes
  // normally.
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

// Names from outside (object prefixes, blob paths) are text, never SQL and never file paths.
TEST_F(RegistryTest, NamesAreOpaqueText) {
  // No name may contain a backslash, which would split it into several keys, and no two may fold
  // to the same text, or the count of subkeys at the end would fall short.
  const std::u16string names[] = {
      u"'; DROP TABLE keys; --", u"\" OR 1=1 --", u"..", u"../../etc/passwd", u"/tmp/x", u"%", u"_", u"a_c",
      u"*", u"[x]", u"s3://bucket/prefix/", u"x' || (SELECT name FROM sqlite_master) || '",
  };
  HKEY root = Make(u"Opaque");
  for (const auto& n : names) {
    SCOPED_TRACE(kvtest::U8(n));
    HKEY k = Make(u"Opaque\\" + n);
    ASSERT_NE(k, nullptr);
    // Value names are not paths, so backslashes in them are ordinary characters and the name comes
    // back whole.
    const std::u16string valueName = n + u"\\with\\backslashes";
    std::vector<BYTE> data;
    // Keeps the low byte of each unit, which loses nothing because the names are plain ASCII.
    for (char16_t c : n) data.push_back(BYTE(c));
    ASSERT_EQ(RegSetValueExW(k, valueName.c_str(), 0, REG_BINARY, data.data(), DWORD(data.size())), ERROR_SUCCESS);
    EXPECT_EQ(RawValue(k, valueName.c_str()), data);
    EXPECT_EQ(kvtest::ValueNames(k), std::vector<std::u16string>{valueName});
  }
  EXPECT_EQ(SubkeyNames(root).size(), std::size(names));
  // Wildcards of LIKE match nothing but themselves.
  HKEY out = nullptr;
  // If stored names were used as patterns, a_c would match abc, and % or * would match both names
  // tried here.
  EXPECT_EQ(RegOpenKeyExW(root, u"abc", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegOpenKeyExW(root, u"anything", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
  // Nothing but the store is on disk.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("registry.db")) << entry.path();
}

TEST_F(RegistryTest, CRegKeyOwnsItsHandle) {
  // Kept outside the scope so that the handle's number is still known after its owner is
  // destroyed.
  HKEY raw = nullptr;
  {
    CRegKey key;
    DWORD disp = 0;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Owned", nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
    // The conversion only reads the handle; key still owns it.
    raw = key;
    // A failed Open leaves the key it had.
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Missing"), LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key.m_hKey, raw);
    CRegKey taken(key);  // ATL hands the handle over on copy
    EXPECT_EQ(key.m_hKey, nullptr);
    EXPECT_EQ(taken.m_hKey, raw);
    // Creates both levels of the path and writes the value there. Sub then has a subkey of its
    // own, so DeleteSubKey refuses it and RecurseDeleteKey is needed.
    ASSERT_EQ(taken.SetKeyValue(u"Sub\\Deeper", u"text", u"name"), ERROR_SUCCESS);
    EXPECT_EQ(taken.DeleteSubKey(u"Sub"), LONG(ERROR_ACCESS_DENIED));
    char16_t name[32];
    DWORD cch = 32;
    ASSERT_EQ(taken.EnumKey(0, name, &cch), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Sub");
    EXPECT_EQ(taken.RecurseDeleteKey(u"Sub"), ERROR_SUCCESS);
    cch = 32;
    EXPECT_EQ(taken.EnumKey(0, name, &cch), LONG(ERROR_NO_MORE_ITEMS));
  }
  EXPECT_EQ(RegCloseKey(raw), LONG(ERROR_INVALID_HANDLE));  // the destructor closed it

  CRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Owned", KEY_READ), ERROR_SUCCESS);
  // Detach hands the handle to the caller without closing it. The object is empty until Attach
  // returns the ownership, and closing it while empty succeeds.
  HKEY detached = key.Detach();
  EXPECT_EQ(key.m_hKey, nullptr);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  key.Attach(detached);
  EXPECT_EQ(static_cast<HKEY>(key), detached);
  EXPECT_EQ(key.SetDWORDValue(u"x", 1), LONG(ERROR_ACCESS_DENIED));  // opened for reading only
}

TEST_F(RegistryTest, GetValueFiltersTypesAndExpandsEnvironment) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Get"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"dw", 42), ERROR_SUCCESS);
  // Stored before the environment is set up: the text is kept with its variables and expanded when
  // it is read.
  ASSERT_EQ(key.SetStringValue(u"path", u"%KV_REG_TEST_DIR%\\x;%KV_REG_UNSET%", REG_EXPAND_SZ), ERROR_SUCCESS);
  setenv("KV_REG_TEST_DIR", "/opt/kv", 1);
  unsetenv("KV_REG_UNSET");

  DWORD v = 0, cb = 4, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Get", u"dw", RRF_RT_REG_DWORD, &type, &v, &cb), ERROR_SUCCESS);
  EXPECT_EQ(v, 42u);
  // The filter is checked even when no data is asked for, so a DWORD requested as text is refused
  // with all three outputs null.
  EXPECT_EQ(RegGetValueW(key, nullptr, u"dw", RRF_RT_REG_SZ, nullptr, nullptr, nullptr), LONG(ERROR_UNSUPPORTED_TYPE));

  char16_t text[64];
  cb = sizeof text;
  // An expandable string passes the filter for REG_SZ because it is expanded first, and its type
  // is then reported as REG_SZ. The unset variable stays in the text with its percent signs, and
  // the backslash is not turned into a slash.
  ASSERT_EQ(RegGetValueW(key, nullptr, u"path", RRF_RT_REG_SZ, &type, text, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::u16string(text), u"/opt/kv\\x;%KV_REG_UNSET%");
  cb = sizeof text;
  // RRF_NOEXPAND gives the stored text and the stored type. cb is in bytes and was set again just
  // before, as the previous call had replaced it.
  ASSERT_EQ(RegGetValueW(key, nullptr, u"path", RRF_RT_ANY | RRF_NOEXPAND, &type, text, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(std::u16string(text), u"%KV_REG_TEST_DIR%\\x;%KV_REG_UNSET%");
  // The environment belongs to the whole process, so the variable must not stay behind for later
  // tests.
  unsetenv("KV_REG_TEST_DIR");
}

}  // namespace
