// What only the S3 bucket does, against moto: attributes in the metadata object, the bucket's own
// calls and their refusals as statuses. What every container does is the container suite's
// (container_conformance.h, run here by container_conformance_s3_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "s3_moto_support.h"

using namespace s3test;

namespace {

class S3Bucket : public S3MotoTest {};

TEST_F(S3Bucket, AttributesKeptInTheMetadataObject) {
  // Nothing to write and nothing stored: both succeed and the cache stays as it was.
  ASSERT_FALSE(medium->WriteMetadata().Failed());
  medium->SetAttribute(CString(u"Korvane_Finalised"), CString(u"0"));
  ASSERT_FALSE(Remount()->ReadMetadata().Failed());
  ASSERT_FALSE(medium->ReadMetadata().Failed());
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_Finalised")), CString(u"0"));

  medium->SetAttribute(CString(u"Korvane_BlockSize"), CString(u"1048576"));
  medium->SetAttribute(CString(u"Korvane_Label"), CString(u"Zürich ✓"));
  ASSERT_FALSE(medium->WriteMetadata().Failed());
  auto back = Remount();
  ASSERT_FALSE(back->ReadMetadata().Failed());
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_BlockSize")), CString(u"1048576"));
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_Label")), CString(u"Zürich ✓"));
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_Finalised")), CString(u"0"));
}

TEST_F(S3Bucket, RefusalsOfAGoneBucketNameTheWordAndTheBucketOrObject) {
  PutText("o", "x");
  // The bucket goes away under the medium.
  ASSERT_TRUE(bucket->DeleteObject(CString(u"o")));
  ASSERT_TRUE(bucket->Delete());
  const std::string name = bucketName;
  bucketName.clear();  // nothing left for the fixture to remove

  bool exists = true;
  ASSERT_FALSE(medium->Exists(exists).Failed());
  EXPECT_FALSE(exists);

  const struct {
    const char* word;
    const char* insert;
    std::function<CStatus()> call;
  } cases[] = {
      {"list multipart uploads", name.c_str(), [&] { return medium->ListMultipartUploads(); }},
      {"write bucket metadata", name.c_str(),
       [&] {
         medium->SetAttribute(CString(u"Korvane_Replica"), CString(u"1"));
         return medium->WriteMetadata();
       }},
      {"delete bucket", name.c_str(), [&] { return medium->DeleteBucket(); }},
      // A blob store answers this one as done; S3 refuses it.
      {"delete object", "gone", [&] { return medium->DeleteObjectSync(CString(u"gone")); }},
  };
  for (const auto& c : cases) {
    CStatus s = c.call();
    EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed) << c.word;
    auto inserts = Inserts(s);
    EXPECT_NE(std::find(inserts.begin(), inserts.end(), c.word), inserts.end()) << c.word;
    EXPECT_NE(std::find(inserts.begin(), inserts.end(), c.insert), inserts.end()) << c.word;
  }
}

TEST_F(S3Bucket, BucketsAreCreatedAndDeleted) {
  refcnt_ptr<CAWSEndpoint::CBucket> handle;
  endpoint->NewBucket(handle);
  const std::string name = pwtest::UniqueBucketName("created");
  handle->Bind(CString::FromUtf8(name), CString());
  CS3Bucket fresh(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
  fresh.Attach(handle);
  bool exists = true;
  ASSERT_FALSE(fresh.Exists(exists).Failed());
  EXPECT_FALSE(exists);
  ASSERT_FALSE(fresh.CreateBucket().Failed());
  ASSERT_FALSE(fresh.Exists(exists).Failed());
  EXPECT_TRUE(exists);
  ASSERT_FALSE(fresh.DeleteBucket().Failed());
  ASSERT_FALSE(fresh.Exists(exists).Failed());
  EXPECT_FALSE(exists);
}

}  // namespace
