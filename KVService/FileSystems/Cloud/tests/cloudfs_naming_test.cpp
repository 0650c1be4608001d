// Block sizing and read dispatch as the file system's settings feed them, object names under each
// write strategy, and the security metadata of listed objects.
#include <gtest/gtest.h>

#include <vector>

#include "cloudfs_backend.h"

namespace {

struct Naming : ::testing::Test {
  KvTestSystem t;
  CTestCloudFileSystem fs{&t.System()};
};

TEST_F(Naming, BlockSizeUsesTheThresholdTheBlockSizeAndTheBlockLimit) {
  // Threshold and block size differ so that a setting read from the wrong member shows.
  fs.m_dwBlockUploadThreshold = 0x800000;
  fs.m_dwBlockSize = 0x6400000;
  fs.m_dwMaxBlocksPerObject = 10000;
  const ULONGLONG max = 10000ull * 0x6400000;
  struct Case {
    ULONGLONG bytes;
    DWORD expected;
  } cases[] = {
      {0, 0x100000},
      {0x100001, 0x200000},
      {0x7FFFFF, 0x800000},
      {0x800000, 0x6400000},
      {max, 0x6400000},
      {max + 1, 0x6500000},  // 10001 blocks of the block size would be refused by the store
      {2000000000000ull, 0xBF00000},
      {42949672960000ull, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    const DWORD b = fs.GetBlockSize(c.bytes);
    EXPECT_EQ(b, c.expected) << c.bytes;
    if (c.bytes <= 10000ull * 0xFFFFFFFF) {
      EXPECT_LE((c.bytes + b - 1) / b, 10000u) << c.bytes;
    }
  }
}

TEST_F(Naming, ReadDispatchSizeFollowsTheReadSettingsAsTheyAreChanged) {
  fs.m_dwReadTransferUnitSize = 0x40000;
  fs.m_dwReadTransferSize = 0x2000000;
  fs.m_dwReadDispatchCount = 8;
  fs.m_dwBlockSize = 0x6400000;
  const ULONGLONG total = 0x6400000;
  EXPECT_EQ(fs.GetReadDispatchSize(total, 0x100000), 0x40000u);
  EXPECT_EQ(fs.GetReadDispatchSize(total, 0x4000000), 0x400000u);
  EXPECT_EQ(fs.GetReadDispatchSize(total, total), 0xC80000u);

  _KV_PROPERTY_VALUE v;
  v.Head.Name = u"ReadDispatchSize";
  v.Kind = _KV_PROPERTY_VALUE::Number32;
  v.Number = 1000000;
  ASSERT_TRUE(fs.UpdateProperty(v, false).Succeeded());
  EXPECT_EQ(fs.GetReadDispatchSize(total, 0x2000000), 0x100000u);
  EXPECT_EQ(fs.GetReadDispatchSize(total, total), 0x100000u);

  // A refused transfer size leaves the dispatch as it was.
  v.Head.Name = u"ReadTransferSize";
  v.Number = 0;
  CStatus s = fs.UpdateProperty(v, false);
  EXPECT_TRUE(s.Failed());
  s.Discard();
  EXPECT_EQ(fs.GetReadDispatchSize(total, 0x100000), 0x40000u);
}

TEST_F(Naming, ObjectNamesUnderEachWriteStrategy) {
  CUserFragment fragment(u"3\\dir\\report.doc", 0, 0x1A, 3);
  CKorvaneFragmentImpl stream(u"3\\dir\\report.doc", 0, 0x1A, 3);
  CUserFragment bare(u"report.doc", 2, 1, 0xB);
  struct Case {
    DWORD strategy;
    const char16_t* name;
    const char16_t* bareName;
  } cases[] = {
      {1, u"dir\\report.doc-0-1A-3", u"report.doc-2-1-B"},
      {2, u"dir\\report.doc", u"report.doc"},
      {0, u"dir\\report.doc", u"report.doc"},
      {3, u"dir\\report.doc", u"report.doc"},
  };
  for (const Case& c : cases) {
    fs.m_dwWriteStrategy = c.strategy;
    EXPECT_EQ(fs.GetArchiveObjectName(fragment).GetName(), CString(c.name)) << c.strategy;
    // The read side must find the object the write side named.
    EXPECT_EQ(fs.GetArchiveObjectName(stream).GetName(), CString(c.name)) << c.strategy;
    EXPECT_EQ(fs.GetArchiveObjectName(bare).GetName(), CString(c.bareName)) << c.strategy;
  }
  CUserFragment slashed(u"7/a/b", 0, 1, 1);
  fs.m_dwWriteStrategy = 2;
  EXPECT_EQ(fs.GetArchiveObjectName(slashed).GetName(), CString(u"a/b"));
}

class FailingInfoFile : public CFragmentFile {
 public:
  using CFragmentFile::CFragmentFile;
  CStatus GetFragmentInfo(_KV_FRAGMENT_INFO&) override { return CErrorNumber::OsError(__FILE__, __LINE__, 6); }
};

TEST_F(Naming, StoredObjectNamesAreVersionedOnlyForWrittenFragments) {
  fs.m_dwWriteStrategy = 1;
  CFragmentFile file(u"3\\dir\\f.txt", 0, 2, 5);
  _KV_FRAGMENT_INFO info;
  CFileName name;

  info.StartBlock = 17;
  file.SetFragmentInfo(info);
  ASSERT_TRUE(fs.GetStoredObjectName(file, name).Succeeded());
  EXPECT_EQ(name.GetName(), CString(u"dir\\f.txt-0-2-5"));

  info.StartBlock = 0;
  file.SetFragmentInfo(info);
  ASSERT_TRUE(fs.GetStoredObjectName(file, name).Succeeded());
  EXPECT_EQ(name.GetName(), CString(u"dir\\f.txt"));

  fs.m_dwWriteStrategy = 2;
  info.StartBlock = 17;
  file.SetFragmentInfo(info);
  ASSERT_TRUE(fs.GetStoredObjectName(file, name).Succeeded());
  EXPECT_EQ(name.GetName(), CString(u"dir\\f.txt"));

  FailingInfoFile broken(u"3\\x", 0, 1, 1);
  name = CFileName(u"kept");
  CStatus s = fs.GetStoredObjectName(broken, name);
  EXPECT_EQ(s.GetOsError(), 6u);
  EXPECT_EQ(name.GetName(), CString(u"kept"));
  s.Discard();
}

TEST_F(Naming, SecurityMetadataHoldsTheSevenKeysThatHaveAValue) {
  std::vector<std::pair<ULONGLONG, CString>> asked;
  auto lookup = [&](ULONGLONG context, const CString& key) {
    asked.emplace_back(context, key);
    if (key == CString(u"Korvane_Owner")) return CString(u"00000001;O:BA");
    if (key == CString(u"Korvane_Dacl")) return CString(u"00000004;D:(A;;FA;;;WD)");
    if (key == CString(u"Korvane_SaclScope")) return CString(u"00000040;S:");
    return CString();
  };
  CCloudSecurityItems items{{CString(u"stale"), CString(u"x")}};
  CCloudSecurityItems& out = CCloudFileSystem::CollectSecurityMetadata(items, 0x1234, lookup);
  EXPECT_EQ(&out, &items);
  const char16_t* keys[] = {u"Korvane_Owner",     u"Korvane_Group",         u"Korvane_Dacl",     u"Korvane_Sacl",
                            u"Korvane_SaclLabel", u"Korvane_SaclAttribute", u"Korvane_SaclScope"};
  ASSERT_EQ(asked.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(asked[i].first, 0x1234u);
    EXPECT_EQ(asked[i].second, CString(keys[i]));
  }
  CCloudSecurityItems expected{{CString(u"Korvane_Dacl"), CString(u"00000004;D:(A;;FA;;;WD)")},
                               {CString(u"Korvane_Owner"), CString(u"00000001;O:BA")},
                               {CString(u"Korvane_SaclScope"), CString(u"00000040;S:")}};
  EXPECT_EQ(items, expected);
}

TEST_F(Naming, ContainerNameIsTheMediumTypeName) {
  EXPECT_EQ(fs.GetContainerName(t.MakeMedium(u"bucket-1", u"Korvane")), CString(u"Korvane"));
}

}  // namespace
