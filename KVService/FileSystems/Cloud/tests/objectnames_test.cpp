#include <gtest/gtest.h>

#include "ObjectNames.h"

namespace {

TEST(ObjectNames, FirstPathElementIsRemoved) {
  struct Case {
    const char16_t* name;
    const char16_t* expected;
  } cases[] = {
      {u"3\\dir\\file.txt", u"dir\\file.txt"},
      {u"3/dir/file.txt", u"dir/file.txt"},
      {u"7\\a/b", u"a/b"},
      {u"file.txt", u"file.txt"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::WithoutFirstPathElement(c.name), CString(c.expected));
}

TEST(ObjectNames, OnlyRelativePathsOfPlainElementsStayBelowTheirAnchor) {
  struct Case {
    const char16_t* path;
    bool plain;
  } cases[] = {
      {u"a", true},         {u"a/b\\c", true},   {u"..a/b..", true}, {u".hidden", true}, {u"a/...", true},
      {u"", false},         {u"..", false},       {u".", false},      {u"a/../b", false}, {u"a\\..", false},
      {u"/a", false},       {u"\\a", false},     {u"a//b", false},   {u"a/", false},     {u"a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::IsPlainRelativePath(c.path), c.plain) << CString(c.path).ToUtf8();
}

TEST(ObjectNames, VersionedNames) {
  struct Case {
    const char16_t* name;
    bool ok;
    const char16_t* base;
    std::uint32_t fragment, generation, version;
  } cases[] = {
      {u"report.doc-0-1A-3", true, u"report.doc", 0, 0x1A, 3},
      {u"a-b-c-d", true, u"a", 0xB, 0xC, 0xD},
      {u"x-1-2-3z", true, u"x", 1, 2, 3},                  // leading hex digits only
      {u"my-file-name-0-FFFFFFFF-10", true, u"my-file-name", 0, 0xFFFFFFFF, 0x10},
      {u"report-2.doc", false, u"unchanged", 0, 0, 0},     // too few fields
      {u"a-b-c-zz", false, u"unchanged", 0, 0, 0},         // version not hexadecimal
      {u"plain", false, u"unchanged", 0, 0, 0},
  };
  for (const auto& c : cases) {
    CString base = u"unchanged";
    cloud::VersionFields f;
    EXPECT_EQ(cloud::SplitVersionedName(c.name, base, f), c.ok) << CString(c.name).ToUtf8();
    EXPECT_EQ(base, CString(c.base));
    if (c.ok) {
      EXPECT_EQ(f.fragment, c.fragment);
      EXPECT_EQ(f.generation, c.generation);
      EXPECT_EQ(f.version, c.version);
    }
  }
}

TEST(ObjectNames, FieldsReadBeforeAFailureKeepTheirValues) {
  CString base = u"unchanged";
  cloud::VersionFields f;
  EXPECT_FALSE(cloud::SplitVersionedName(u"report-2.doc", base, f));
  EXPECT_EQ(f.version, 2u);  // "2.doc" reads as 2 before the name runs out of fields
  EXPECT_EQ(base, CString(u"unchanged"));
}

}  // namespace
