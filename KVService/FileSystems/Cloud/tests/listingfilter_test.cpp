#include <gtest/gtest.h>

#include "ListingFilter.h"

namespace {

TEST(ListingFilter, DeliversOnlyTheObjectsOfTheListedFile) {
  struct Case {
    const char16_t* name;
    std::uint32_t groups, format;
    bool delivered;
  } cases[] = {
      // Versioned objects (format 1): exactly N groups of "-" and hex digits after the prefix.
      {u"dir/F-0-1-1", 3, 1, true},
      {u"dir/F-A-1F-2", 3, 1, true},
      {u"dir/F-a-1f-ABCDEF0123456789", 3, 1, true},
      {u"dir/F-0-1", 3, 1, false},
      {u"dir/F-0-1-1-1", 3, 1, false},
      {u"dir/F-0-1-x", 3, 1, false},
      {u"dir/F", 3, 1, false},
      {u"dir/F.old-0-1-1", 3, 1, false},
      {u"dir/F0-1-1", 3, 1, false},
      {u"dir/F-0-1-1/", 3, 1, false},
      {u"dir/F--1-1", 3, 1, true},  // an empty group still counts; the writers never make one
      // Superseded versions of one upload: two groups after the object's own name.
      {u"dir/F-0-1-1-2-5", 2, 1, false},
      // Other formats: the object named exactly as the prefix.
      {u"dir/F", 3, 2, true},
      {u"dir/F-0-1-1", 3, 2, false},
      {u"dir/F.old", 3, 2, false},
      {u"dir/F", 3, 0, true},
      // Group count 0: everything under the prefix.
      {u"dir/F", 0, 1, true},
      {u"dir/F.old", 0, 1, true},
      {u"dir/F-0-1-1", 0, 2, true},
      // Outside the prefix: never, whatever the filter.
      {u"dir/G-0-1-1", 3, 1, false},
      {u"dir/f-0-1-1", 3, 1, false},
      {u"dir/", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << CString(c.name) << " N=" << c.groups << " M=" << c.format);
    EXPECT_EQ(cloud::PassesNameFilter(c.name, u"dir/F", c.groups, c.format), c.delivered);
  }
  // The superseded versions of "dir/F-0-1-1" are listed with it as the prefix.
  EXPECT_TRUE(cloud::PassesNameFilter(u"dir/F-0-1-1-2-5", u"dir/F-0-1-1", 2, 1));
  EXPECT_FALSE(cloud::PassesNameFilter(u"dir/F-0-1-1", u"dir/F-0-1-1", 2, 1));
}

}  // namespace
