// The object scan's listing callback over a real S3 bucket (moto): the entries it builds from the
// names, metadata, sizes and last-modified times the S3 library lists.
#include <gtest/gtest.h>

#include <cstring>

#include "CloudConnection.h"
#include "CloudContexts.h"
#include "s3_moto_support.h"

namespace {

using Metadata = std::map<CString, CString>;

class ScanOnS3 : public s3test::S3MotoTest {
 protected:
  void Put(const char16_t* name, const Metadata& metadata, const char* data) {
    auto o = Open(name);
    for (const auto& [key, value] : metadata) ASSERT_FALSE(o->SetAttribute(key, value).Failed());
    ASSERT_FALSE(o->Write(data, DWORD(std::strlen(data))).Failed());
  }
  // Lists the prefix into ctx as the scan does and waits for the listing's end.
  void Scan(CCloudListObjectsContext& ctx) {
    CStatus status =
        medium->ListObjectsAsync(ctx.m_strPrefix, 0, true, 2, nullptr, &CCloudConnection::OnObjectListed, &ctx);
    ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
    ASSERT_EQ(WaitForSingleObject(ctx.m_evFinished, 30000), WAIT_OBJECT_0) << "the listing never ended";
  }
};

TEST_F(ScanOnS3, ListedObjectsBecomeFragmentsAndDirectories) {
  Put(u"d/", {{u"Korvane_BlockNumber", u"4"}, {u"Korvane_Owner", u"00000001;O:BA"}}, "");
  Put(u"d/f-0-2-3", {{u"Korvane_BlockNumber", u"7"}, {u"Korvane_CreationTime", u"9"}}, "abcde");
  Put(u"d/g", {{u"Korvane_Version", u"5-2"}}, "xyz");
  Put(u"other", {}, "x");

  CCloudListObjectsContext ctx;
  ctx.m_strPrefix = u"d/";
  Scan(ctx);
  ASSERT_TRUE(ctx.m_status.Succeeded()) << ctx.m_status.Describe().ToUtf8();
  EXPECT_TRUE(ctx.m_bDone);

  ASSERT_EQ(ctx.m_listDirectories.size(), 1u);
  const CCloudDirectory& d = *ctx.m_listDirectories.front();
  EXPECT_EQ(d.m_strName, CString(u"d"));
  EXPECT_EQ(d.m_nBlockNumber, 4u);
  EXPECT_NE(d.m_nTime, 0u) << "no creation time: the last-modified time";
  EXPECT_EQ(d.m_mapSecurityItems, (CCloudSecurityItems{{u"Korvane_Owner", u"00000001;O:BA"}}));

  ASSERT_EQ(ctx.m_listFragments.size(), 2u);
  const CCloudFragment& f = *ctx.m_listFragments.front();
  EXPECT_EQ(f.GetName(), CString(u"d/f"));
  EXPECT_EQ(f.m_generation, 2u);
  EXPECT_EQ(f.m_version, 3u);
  EXPECT_EQ(f.m_nBlockNumber, 7u);
  EXPECT_EQ(f.m_nCreationTime, 9u);
  EXPECT_EQ(f.m_nSize, 5u);
  EXPECT_NE(f.m_nModifiedTime, 0u);
  const CCloudFragment& g = *ctx.m_listFragments.back();
  EXPECT_EQ(g.GetName(), CString(u"d/g"));
  EXPECT_EQ(g.m_generation, 5u);
  EXPECT_EQ(g.m_version, 2u);
  EXPECT_EQ(g.m_nSize, 3u);
}

TEST_F(ScanOnS3, BadMetadataIsTheContextsStatusAndTheListingGoesOn) {
  Put(u"e/a", {{u"Korvane_BlockNumber", u"seven"}}, "1");
  Put(u"e/b", {}, "2");
  CCloudListObjectsContext ctx;
  ctx.m_strPrefix = u"e/";
  Scan(ctx);
  EXPECT_EQ(ctx.m_status.GetErrorCode(), 0xC0000898u);
  EXPECT_EQ(s3test::Inserts(ctx.m_status), (std::vector<std::string>{"seven", "BlockNumber"}));
  EXPECT_TRUE(ctx.m_bDone);
  ASSERT_EQ(ctx.m_listFragments.size(), 1u);
  EXPECT_EQ(ctx.m_listFragments.front()->GetName(), CString(u"e/b"));
}

}  // namespace
