#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/MessageCatalogue.h"

namespace {

using kv::CMessageCatalogue;

class CatalogueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvcatXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string m_dir;
};

TEST_F(CatalogueFile, EntriesCommentsEscapesAndRepeats) {
  const std::string path = Write("EvtBlobTide.msg",
                                 "# event messages\r\n"
                                 "\n"
                                 "1 The service %1 has started.\r\n"
                                 "0xC0000064 System error %1:\\n%2\\\\%3\\q\n"
                                 "  0x8000006b    two blanks\tkept\n"
                                 "7 first\n"
                                 "7 second\n"
                                 "9\n");
  DWORD error = 99;
  const auto cat = CMessageCatalogue::Load(path, &error);
  ASSERT_TRUE(cat);
  EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
  EXPECT_EQ(cat->Size(), 5u);
  ASSERT_TRUE(cat->Find(1));
  EXPECT_EQ(*cat->Find(1), CString(u"The service %1 has started."));
  EXPECT_EQ(*cat->Find(0xC0000064), CString(u"System error %1:\n%2\\%3\\q"));
  EXPECT_EQ(*cat->Find(0x8000006B), CString(u"   two blanks\tkept"));
  EXPECT_EQ(*cat->Find(7), CString(u"second"));
  EXPECT_EQ(*cat->Find(9), CString(u""));
  EXPECT_EQ(cat->Find(2), nullptr);
}

TEST_F(CatalogueFile, UnreadableCataloguesSayWhy) {
  struct Case {
    const char* text;
  } bad[] = {{"1 fine\nx2 not an id\n"}, {"0x 1\n"}, {"0x1FFFFFFFF too big\n"}, {"12a text\n"}};
  for (const Case& c : bad) {
    DWORD error = 0;
    EXPECT_FALSE(CMessageCatalogue::Load(Write("bad.msg", c.text), &error)) << c.text;
    EXPECT_EQ(error, DWORD(ERROR_INVALID_DATA)) << c.text;
  }
  DWORD error = 0;
  EXPECT_FALSE(CMessageCatalogue::Load(m_dir + "/missing.msg", &error));
  EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Catalogue, FormatFillsInsertsAndNeverReadsPastThem) {
  const std::vector<CString> two = {CString(u"%2 100%s"), CString(u"b")};
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {
      {u"%1 and %2", u"%2 100%s and b"},      // an insert is never itself a format
      {u"%2%1%2", u"b%2 100%sb"},
      {u"[%3] [%9] [%42]", u"[] [] []"},      // inserts not given are "no value"
      {u"%1!s! and %2!d!", u"%2 100%s and b"}, // printf specs are skipped
      {u"100%% sure%.", u"100% sure."},
      {u"a%nb%rc%td%!e% f", u"a\r\nb\rc\td!e f"},
      {u"kept%0 cut", u"kept"},
      {u"odd %x and trailing %", u"odd %x and trailing %"},
      {u"%12", u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CMessageCatalogue::Format(CString(c.text), two), CString(c.expected)) << CString(c.text);
  EXPECT_EQ(CMessageCatalogue::Format(CString(u"x%1y"), {}), CString(u"xy"));
}

TEST(Catalogue, CountInsertsIsTheHighestInsertNumber) {
  struct Case {
    const char16_t* text;
    DWORD count;
  } cases[] = {{u"", 0},         {u"no inserts", 0}, {u"%1 %3", 3},  {u"%3 %1", 3},
               {u"%%5 %1", 1},   {u"%12!d!", 12},    {u"%0 %n", 0},  {u"100%", 0}};
  for (const Case& c : cases) EXPECT_EQ(CMessageCatalogue::CountInserts(CString(c.text)), c.count) << CString(c.text);
}

TEST(Catalogue, CataloguesLieBesideTheProgram) {
  EXPECT_EQ(CMessageCatalogue::PathBesideProgram("Evt", "/opt/korvane/BlobTide"), "/opt/korvane/EvtBlobTide.msg");
  EXPECT_EQ(CMessageCatalogue::PathInProgramFolder("TrcCatalogue Sync.msg", "/opt/korvane/CatMirror"),
            "/opt/korvane/TrcCatalogue Sync.msg");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string self(exe);
  const std::size_t slash = self.rfind('/');
  EXPECT_EQ(CMessageCatalogue::PathBesideProgram("Evt"),
            self.substr(0, slash) + "/Evt" + self.substr(slash + 1) + ".msg");
  EXPECT_EQ(CMessageCatalogue::PathInProgramFolder("TrcX.msg"), self.substr(0, slash) + "/TrcX.msg");
}

TEST(Catalogue, SystemTextsOfWin32CodesAndTheirHresults) {
  EXPECT_EQ(kv::SystemMessageText(ERROR_ACCESS_DENIED), CString(u"Access is denied."));
  EXPECT_EQ(kv::SystemMessageText(0x80070005), CString(u"Access is denied."));
  EXPECT_TRUE(kv::SystemMessageText(0xC0000225).IsEmpty());
  EXPECT_TRUE(kv::SystemMessageText(0x80004005).IsEmpty());
}

// Whatever a status carries, a Win32 error however it travels or an NT status, has the system's
// text; the service's own codes have none here (their programs' catalogues hold them).
TEST(Catalogue, SystemTextsOfEveryKindOfStatusCode) {
  struct {
    DWORD code;
    const char16_t* text;
  } cases[] = {
      {5, u"Access is denied."},
      {0x80070005, u"Access is denied."},
      {0xC0070070, u"There is not enough space on the disk."},
      {0xC000000D, u"An invalid parameter was passed to a service or function."},
      {0xC0000101, u"The directory trying to be deleted is not empty."},
      {0xC00032C9, u""},
      {0x80004005, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::StatusMessageText(c.code), CString(c.text)) << std::hex << c.code;
}

}  // namespace
