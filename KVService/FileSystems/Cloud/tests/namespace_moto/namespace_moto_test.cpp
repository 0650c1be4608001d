// The namespace operations over a real S3 bucket (moto): server-side copies, listings with
// metadata, metadata uploads from a listing and deletes, as the S3 library carries them out.
#include <gtest/gtest.h>

#include "KVService/FileSystem.h"
#include "SecurityMetadata.h"
#include "s3_moto_support.h"
#include "sddl_descriptor.h"

namespace {

using Metadata = std::map<CString, CString>;

class NamespaceOnS3 : public s3test::S3MotoTest {
 protected:
  void Put(const char16_t* name, const Metadata& metadata) {
    auto o = Open(name);
    for (const auto& [key, value] : metadata) ASSERT_FALSE(o->SetAttribute(key, value).Failed());
    ASSERT_FALSE(o->Write("x", 1).Failed());
  }
  bool Exists(const char16_t* name) {
    bool exists = false;
    EXPECT_FALSE(Open(name)->Exists(exists).Failed());
    return exists;
  }
  CString Item(const char16_t* name, const char16_t* key) {
    auto o = Open(name);
    ULONGLONG size = 0;
    CString value;
    EXPECT_FALSE(o->DownloadAttributes(size).Failed()) << CString(name).ToUtf8();
    EXPECT_FALSE(o->GetAttribute(CString(key), value).Failed());
    return value;
  }
};

TEST_F(NamespaceOnS3, AFileIsRenamedDeletedAndSecuredThroughTheBucket) {
  Put(u"dir/f-0-5-1", {{u"Korvane_Owner", u"00000001;O:BA"}, {u"Korvane_BlockNumber", u"3"}});
  Put(u"dir/f-0-5-2", {{u"Korvane_Owner", u"00000001;O:SY"}, {u"Korvane_BlockNumber", u"8"}});

  CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), nullptr, {});
  op.m_strAnchoredFileName = u"dir/f";
  op.m_strAnchoredTargetName = u"dir/g";
  op.m_strTargetName = u"1/dir/g";
  op.m_nOldGeneration = 5;
  op.m_nNewGeneration = 6;
  op.m_nNewVersion = 1;
  CKernelInterface kernel(CString(u"k"), 1);
  CStatus status = medium->RenameObjects(&kernel, op, 1);
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_Owner"), CString(u"00000001;O:SY"));
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_BlockNumber"), CString(u"8"));

  status = medium->DeleteObjects(20, u"dir/f", 1, 5, 0);
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_FALSE(Exists(u"dir/f-0-5-1"));
  EXPECT_FALSE(Exists(u"dir/f-0-5-2"));
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 21u);

  status = medium->SetObjectSecurity(21, u"dir/g", 1, 6, 0, 0x5, DescriptorFromSddl(u"O:BAG:SYD:(A;;FA;;;SY)"));
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_Owner"), CString(u"00000001;O:BA"));
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_Dacl"), CString(u"00000004;D:(A;;FA;;;SY)"));
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_BlockNumber"), CString(u"8"));
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 22u);
  EXPECT_TRUE(medium->GetAlertStatus().Succeeded());
}

TEST_F(NamespaceOnS3, ADirectoryObjectIsSecuredRenamedAndDeleted) {
  CStatus status = medium->SetDirectorySecurity(30, u"d", 0x1, DescriptorFromSddl(u"O:BA"));
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_EQ(Item(u"d/", u"Korvane_BlockNumber"), CString(u"30"));
  EXPECT_EQ(Item(u"d/", u"Korvane_Owner"), CString(u"00000001;O:BA"));

  status = medium->RenameDirectoryObjects(31, u"d", u"e");
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_FALSE(Exists(u"d/"));
  EXPECT_EQ(Item(u"e/", u"Korvane_Owner"), CString(u"00000001;O:BA"));

  status = medium->DeleteDirectoryObjects(32, u"e");
  ASSERT_FALSE(status.Failed()) << status.Describe().ToUtf8();
  EXPECT_FALSE(Exists(u"e/"));
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 33u);
}

}  // namespace
