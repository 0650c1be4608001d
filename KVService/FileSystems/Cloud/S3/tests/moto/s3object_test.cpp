// What only the S3 object does, against moto: the requests behind its once-per-object answers,
// attributes as user metadata or tags, the storage class, and the library's refusals of names and
// properties. What every object does is the container suite's
// (container_conformance.h).
#include "S3Object.h"

#include <gtest/gtest.h>

#include <atomic>

#include "CloudConnection.h"
#include "KVService/Records.h"
#include "s3_moto_support.h"

using namespace s3test;

namespace {

class S3Object : public S3MotoTest {};

TEST_F(S3Object, ExistenceIsAskedOnceAndItsAnswerBringsTheHead) {
  auto o = Open(u"late");
  RequestLog log;
  bool exists = true;
  ASSERT_FALSE(o->Exists(exists).Failed());
  PutText("late", "now here");
  ASSERT_FALSE(o->Exists(exists).Failed());
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/late"), 1);

  auto again = Open(u"late");
  ASSERT_FALSE(again->Exists(exists).Failed());
  ULONGLONG size = 0;
  ASSERT_FALSE(again->DownloadAttributes(size).Failed());
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/late"), 2);
}

// Metadata comes with the head, the security items are tags: each set is fetched once, and a tag
// changed after another was read needs no second fetch.
TEST_F(S3Object, MetadataAndTagsAreEachFetchedOnce) {
  auto o = Open(u"F-0-1-1");
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"17")).Failed());
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_Owner"), CString(u"AQAB")).Failed());
  const char data[] = "seventeen";
  ASSERT_FALSE(o->Write(data, sizeof data - 1).Failed());

  auto back = Open(u"F-0-1-1");
  RequestLog log;
  CString v;
  for (const char16_t* key : {u"Korvane_BlockNumber", u"Korvane_Owner", u"Korvane_Version", u"Korvane_Group"})
    ASSERT_FALSE(back->GetAttribute(CString(key), v).Failed());
  ASSERT_FALSE(back->SetAttribute(CString(u"Korvane_Dacl"), CString(u"AgAc")).Failed());
  ASSERT_FALSE(back->UploadAttributes().Failed());
  EXPECT_EQ(log.Count("GET /" + bucketName + "/F-0-1-1?tagging"), 1);
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/F-0-1-1"), 1);
}

TEST_F(S3Object, NamesAndPropertiesTheLibraryLacksAreRefusedAsStatuses) {
  auto o = Open(u"missing");
  // A name the store can hold neither as metadata nor as a tag.
  CString v;
  CStatus s = o->GetAttribute(CString(u"bad name"), v);
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);
  EXPECT_EQ(Inserts(s), (std::vector<std::string>{"bad name"}));
  s = o->SetAttribute(CString(u"bad name"), CString(u"x"));
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);

  // A property the library does not have.
  VARIANT var;
  VariantInit(&var);
  s = o->GetPropertyValue(CString(u"Colour"), var);
  EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed);
  auto inserts = Inserts(s);
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_EQ(inserts[1], "get property value");
  EXPECT_EQ(inserts[2], "missing");
}

TEST_F(S3Object, StorageTierIsReadAndChangedThroughTheBucket) {
  PutText("tiered", "data");
  auto o = Open(u"tiered");
  _KV_PROPERTY_VALUE request, result;
  request.Head.Name = CString(u"StorageTier[0]");
  ASSERT_FALSE(medium->GetObjectProperty(o, request, result).Failed());
  EXPECT_EQ(result.Kind, _KV_PROPERTY_VALUE::Text);
  EXPECT_EQ(result.TextValue, CString(u"STANDARD"));

  _KV_PROPERTY_VALUE change;
  change.Head.Name = CString(u"StorageTier[0]");
  change.Kind = _KV_PROPERTY_VALUE::Text;
  change.TextValue = CString(u"STANDARD_IA");
  CStatus set = medium->SetObjectProperty(Open(u"tiered"), change);
  ASSERT_FALSE(set.Failed()) << std::hex << set.GetErrorCode() << " " << ::testing::PrintToString(Inserts(set));
  ASSERT_FALSE(medium->GetObjectProperty(Open(u"tiered"), request, result).Failed());
  EXPECT_EQ(result.TextValue, CString(u"STANDARD_IA"));
}

}  // namespace
