// The uploader's rules that need no peer: the sizes an archive document carries and the path a
// record's file is looked up by.
#include <gtest/gtest.h>

#include "CatalogueUploader.h"

namespace {

using catmirror::AnchoredName;
using catmirror::ArchiveFragmentSize;
using catmirror::ArchiveTotalSize;

// S: the record's file size field, F: its fragment size field, n: the fragment number.
TEST(UploadRules, ArchiveSizes) {
  const struct {
    ULONGLONG S, F;
    DWORD n;
    ULONGLONG fragment, total;
  } cases[] = {
      {1000, 0, 0, 1000, 1000},    // no fragment size: the file size is the fragment's
      {0, 700, 0, 700, 700},       // one fragment: the record keeps only its size
      {700, 700, 0, 700, 0},       // the file is exactly one fragment long
      {2500, 1000, 0, 1000, 2500}, // first of three fragments
      {2500, 1000, 1, 1000, 2500},
      {2500, 1000, 2, 500, 2500},  // the last, shorter one
      {2000, 1000, 2, 2000, 0},    // a fragment past the end
      {2500, 1000, 3, 2500, 0},
      // n·F past 64 bits is still past the end of the file.
      {5, 0x8000000000000000ULL, 4, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "S " << c.S << " F " << c.F << " n " << c.n);
    EXPECT_EQ(ArchiveFragmentSize(c.S, c.F, c.n), c.fragment);
    EXPECT_EQ(ArchiveTotalSize(c.S, c.F, c.n), c.total);
  }
}

// A name without '\' or '/' has no namespace to put the anchor point behind: it is looked up as
// it stands, neither cut at an index that is not there nor glued to the anchor point.
TEST(UploadRules, AnchoredNames) {
  const struct {
    const char16_t *name, *anchor, *looked;
  } cases[] = {
      {u"0/dir/f", u"", u"0/dir/f"},
      {u"0/dir/f", u"A", u"0/A/dir/f"},
      {u"0\\dir\\f", u"A", u"0\\A\\dir\\f"},
      {u"0/f", u"A/B", u"0/A/B/f"},
      {u"file", u"A", u"file"},
      {u"", u"A", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.name).ToUtf8());
    EXPECT_EQ(AnchoredName(CString(c.name), CString(c.anchor)).ToUtf8(), CString(c.looked).ToUtf8());
  }
}

}  // namespace
