// The S3 bucket against moto: attributes in the tagging and in the metadata object, the bucket's
// attributes as medium properties, deletes, and the library's refusals as statuses. Listings are
// the container listing suite's (listing_conformance.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "KVService/Coding.h"
#include "s3_moto_support.h"

using namespace s3test;

namespace {

class S3Bucket : public S3MotoTest {};

TEST_F(S3Bucket, AttributesGoOutOnlyWithTheUploadAndComeBackOnANewMount) {
  EXPECT_TRUE(medium->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1234")));
  EXPECT_FALSE(medium->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1234")));
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"1234"));
  EXPECT_TRUE(medium->GetAttribute(CString(u"Korvane_Replica")).IsEmpty());

  auto before = Remount();
  ASSERT_FALSE(before->DownloadAttributes().Failed());
  EXPECT_TRUE(before->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());

  ASSERT_FALSE(medium->UploadAttributes().Failed());
  auto after = Remount();
  ASSERT_FALSE(after->DownloadAttributes().Failed());
  EXPECT_EQ(after->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"1234"));
}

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

TEST_F(S3Bucket, RefusalsNameTheWordAndTheBucketOrObject) {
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
      {"get bucket tagging", name.c_str(), [&] { return medium->DownloadAttributes(); }},
      {"put bucket tagging", name.c_str(), [&] { return medium->UploadAttributes(); }},
      {"list multipart uploads", name.c_str(), [&] { return medium->ListMultipartUploads(); }},
      {"write bucket metadata", name.c_str(),
       [&] {
         medium->SetAttribute(CString(u"Korvane_Replica"), CString(u"1"));
         return medium->WriteMetadata();
       }},
      {"delete bucket", name.c_str(), [&] { return medium->DeleteBucket(); }},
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

// ---------------------------------------------------------------------------------------------
// Bucket attributes as medium properties

TEST_F(S3Bucket, MountedAttributesAreMediumProperties) {
  medium->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"77"));
  medium->SetAttribute(CString(u"Korvane_Replica"), CString(u"0"));
  DWORD count = 0;
  ASSERT_FALSE(medium->CountProperties(count).Failed());
  EXPECT_EQ(count, 2u);

  // Room for one record only: one is written and the rest is left alone.
  _KV_PROPERTY templ;
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 8;
  std::vector<BYTE> buffer(_KV_PROPERTY::Size + 100, 0xEE);
  BYTE* cursor = buffer.data();
  DWORD remaining = _KV_PROPERTY::Size + 100;
  ASSERT_FALSE(medium->EnumerateProperties(templ, remaining, cursor).Failed());
  EXPECT_EQ(cursor, buffer.data() + _KV_PROPERTY::Size);
  EXPECT_EQ(remaining, 100u);
  // Field by field: kind 5, the template's two fields, flag 1, the name.
  EXPECT_EQ(kv::GetU32(buffer.data()), 5u);
  EXPECT_EQ(kv::GetU64(buffer.data() + 8), 0x1122334455667788ull);
  EXPECT_EQ(kv::GetU32(buffer.data() + 16), 8u);
  EXPECT_EQ(buffer[20], 1);
  _KV_PROPERTY first;
  ASSERT_TRUE(first.Decode(buffer.data(), _KV_PROPERTY::Size));
  EXPECT_TRUE(first.Name == CString(u"Korvane_VolumeID") || first.Name == CString(u"Korvane_Replica"));
  EXPECT_EQ(buffer[_KV_PROPERTY::Size], 0xEE);

  _KV_PROPERTY property;
  property.Name = CString(u"Korvane_VolumeID");
  _KV_PROPERTY_VALUE value;
  ASSERT_FALSE(medium->GetProperty(property, value).Failed());
  EXPECT_EQ(value.Kind, _KV_PROPERTY_VALUE::Text);
  EXPECT_EQ(value.TextValue, CString(u"77"));
}

TEST_F(S3Bucket, UpdatingAPropertyUploadsOnlyAChange) {
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"Korvane_TextLabel");
  value.Kind = _KV_PROPERTY_VALUE::Text;

  // The cache already holds the value (never uploaded): the update sends nothing.
  medium->SetAttribute(CString(u"Korvane_TextLabel"), CString(u"same"));
  value.TextValue = CString(u"same");
  ASSERT_FALSE(medium->UpdateProperty(value, false).Failed());
  auto back = Remount();
  ASSERT_FALSE(back->DownloadAttributes().Failed());
  EXPECT_TRUE(back->GetAttribute(CString(u"Korvane_TextLabel")).IsEmpty());

  value.TextValue = CString(u"new");
  ASSERT_FALSE(medium->UpdateProperty(value, false).Failed());
  back = Remount();
  ASSERT_FALSE(back->DownloadAttributes().Failed());
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_TextLabel")), CString(u"new"));
}

TEST_F(S3Bucket, AFailedPropertyUploadPutsTheOldValueBack) {
  medium->SetAttribute(CString(u"Korvane_TextLabel"), CString(u"old"));
  ASSERT_TRUE(bucket->Delete());
  bucketName.clear();
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"Korvane_TextLabel");
  value.Kind = _KV_PROPERTY_VALUE::Text;
  value.TextValue = CString(u"new");
  CStatus s = medium->UpdateProperty(value, false);
  EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed);
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_TextLabel")), CString(u"old"));
}

// ---------------------------------------------------------------------------------------------
// Deletes

struct Deleted {
  pwtest::Latch done;
  std::string word, name, error;
  void* context = nullptr;
};

TEST_F(S3Bucket, ObjectsAreDeletedSynchronouslyAndInTheBackground) {
  PutText("a", "1");
  PutText("b", "2");
  ASSERT_FALSE(medium->DeleteObjectSync(CString(u"a")).Failed());
  Deleted d;
  int context = 0;
  ASSERT_FALSE(medium
                   ->DeleteObjectAsync(
                       CString(u"b"), &d,
                       [](void* user, void* ctx, const char16_t* word, const char16_t* name, const char* error) {
                         auto* del = static_cast<Deleted*>(user);
                         del->word = CString(word).ToUtf8();
                         del->name = CString(name).ToUtf8();
                         del->error = error ? error : "";
                         del->context = ctx;
                         del->done.Add();
                       },
                       &context)
                   .Failed());
  ASSERT_TRUE(d.done.WaitFor(1));
  EXPECT_EQ(d.name, "b");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.context, &context);
  for (const char16_t* name : {u"a", u"b"}) {
    bool exists = true;
    ASSERT_FALSE(Open(name)->Exists(exists).Failed());
    EXPECT_FALSE(exists);
  }
}

}  // namespace
