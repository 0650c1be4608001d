// Object operations against moto: head, metadata and tags, writes, copies, deletes, properties,
// and how failures are reported.
#include <cstring>

#include "moto_fixture.h"

using namespace pwtest;

namespace {

class Objects : public MotoTest {};

// A DACL of ten ACEs as the security items carry it ("%8.8X;%s" of the information and the SDDL).
CString TenAceDacl() {
  // Ten entries of 58 characters after a start of 14 make 594. An S3 tag value holds at most 256
  // characters, so this DACL needs three tags.
  std::string s = "80000004;D:PAI";
  for (int i = 0; i < 10; ++i)
    s += "(A;OICI;FA;;;S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1013 + i) + ")";
  return CString::FromUtf8(s);
}

}  // namespace

TEST_F(Objects, MetadataAndSecurityItemsRoundTrip) {
  auto o = MotoTest::Object("dir/file-0-1-1");
  // An item is kept either as metadata or as a tag, and its key decides which; the two questions
  // must never both be answered yes.
  EXPECT_TRUE(o->IsMetadataKey(u"Korvane_BlockNumber"));
  EXPECT_FALSE(o->IsTagKey(u"Korvane_BlockNumber"));
  EXPECT_TRUE(o->IsTagKey(u"Korvane_Dacl"));
  EXPECT_FALSE(o->IsMetadataKey(u"Korvane_Dacl"));

  o->SetMetadata(u"Korvane_BlockNumber", u"17");
  o->SetMetadata(u"Korvane_CreationTime", u"133000000000000000");
  // Metadata travels in HTTP headers, which lose spaces at the ends and are not dependable beyond
  // ASCII. The percent sign would expose an encoding that does not escape its own escape
  // character.
  o->SetMetadata(u"Korvane_Note", u" spaced, 100% \u00e9t\u00e9 ");
  const CString dacl = TenAceDacl();
  const CString owner(u"00000001;O:S-1-5-21-3623811015-3361044348-30300820-1013");
  o->SetTag(u"Korvane_Dacl", dacl);
  o->SetTag(u"Korvane_Owner", owner);
  const std::string body = "hello";
  ASSERT_TRUE(o->Write(body.data(), static_cast<std::uint32_t>(body.size())));

  // A second handle, so that the values come from the store and not from what the first handle
  // remembers.
  auto again = MotoTest::Object("dir/file-0-1-1");
  bool exists = false;
  ASSERT_TRUE(again->Exists(exists));
  ASSERT_TRUE(exists);
  EXPECT_EQ(again->GetSize(), body.size());
  std::string etag;
  again->GetContentTag(etag);
  EXPECT_FALSE(etag.empty());
  CString v;
  // Either separator and any case find the item.
  again->GetMetadata(v, u"korvane-blocknumber");
  EXPECT_EQ(v, CString(u"17"));
  again->GetMetadata(v, u"Korvane_Note");
  EXPECT_EQ(v, CString(u" spaced, 100% \u00e9t\u00e9 "));
  // Exists has already brought size, content tag and metadata; the tags take a request of their
  // own.
  ASSERT_TRUE(again->GetTagging());
  again->GetTag(v, u"Korvane_Dacl");
  EXPECT_EQ(v, dacl);
  again->GetTag(v, u"korvane_owner");
  EXPECT_EQ(v, owner);

  // Tags change in place, without rewriting the object.
  again->SetTag(u"Korvane_Group", u"00000002;G:S-1-5-32-544");
  // S3 replaces an object's whole tag set. This handle has loaded the earlier tags, so they are
  // sent along with the new one, and the DACL must still be there below.
  ASSERT_TRUE(again->PutTagging());
  auto third = MotoTest::Object("dir/file-0-1-1");
  ASSERT_TRUE(third->GetTagging());
  third->GetTag(v, u"Korvane_Group");
  EXPECT_EQ(v, CString(u"00000002;G:S-1-5-32-544"));
  third->GetTag(v, u"Korvane_Dacl");
  EXPECT_EQ(v, dacl);
}

TEST_F(Objects, SecurityItemsBeyondTheTagLimitAreRefusedBeforeSending) {
  auto o = MotoTest::Object("too-many");
  // S3 allows ten tags on an object, so these four items cannot fit.
  for (const char16_t* key : {u"Korvane_Owner", u"Korvane_Group", u"Korvane_Dacl", u"Korvane_Sacl"})
    o->SetTag(key, TenAceDacl());  // three tags each: twelve in all
  CS3Result r = o->PutTagging();
  EXPECT_FALSE(r);
  EXPECT_EQ(r.Code(), "InvalidTag");
  // Status 0 means that no reply was involved: the refusal came from the library itself.
  EXPECT_EQ(r.HttpStatus(), 0);
}

TEST_F(Objects, MissingObjectHasNoTagsAndReportsNotFound) {
  auto o = MotoTest::Object("absent");
  // Starts as true so that the check proves Exists has written the answer.
  bool exists = true;
  ASSERT_TRUE(o->Exists(exists));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(o->GetTagging());
  CString v;
  o->GetTag(v, u"Korvane_Dacl");
  EXPECT_TRUE(v.IsEmpty());
  char buf[4];
  CS3Result r = o->Read(buf, 0, sizeof buf);
  EXPECT_EQ(r.HttpStatus(), 404);
  EXPECT_EQ(r.Code(), "NoSuchKey");
  EXPECT_NE(r.Message().find("absent"), std::string::npos);
  // A HEAD reply has no body and so no error document, which leaves only the status to check.
  r = o->Head();
  EXPECT_EQ(r.HttpStatus(), 404);
}

TEST_F(Objects, RangesPastTheEnd) {
  PutText("ten", "0123456789");
  auto o = MotoTest::Object("ten");
  char buf[8];
  // Starting past the end: the service refuses the range.
  CS3Result r = o->Read(buf, 20, 4);
  EXPECT_EQ(r.HttpStatus(), 416);
  // Starting inside and ending past the end: fewer bytes come back, which must be a failure.
  std::memset(buf, 'Z', sizeof buf);
  r = o->Read(buf, 6, 8);
  EXPECT_FALSE(r);
  // Bytes 6 to 13 are asked for and the object ends at 9, so four of the eight arrive. The store
  // counts that as success; the library has to turn it into this failure.
  EXPECT_EQ(r.Code(), "ShortRead");
  EXPECT_EQ(r.HttpStatus(), 416);
  // The arguments are offset and length, not first and last byte: 2 and 3 give bytes 2 to 4.
  ASSERT_TRUE(o->Read(buf, 2, 3));
  EXPECT_EQ(std::string(buf, 3), "234");
}

TEST_F(Objects, EmptyObjectAndDeletes) {
  auto o = MotoTest::Object("folder/");
  o->SetMetadata(u"Korvane_CreationTime", u"1");
  ASSERT_TRUE(o->Write(nullptr, 0));
  bool exists = false;
  ASSERT_TRUE(MotoTest::Object("folder/")->Exists(exists));
  EXPECT_TRUE(exists);

  PutText("a", "1");
  PutText("b", "2");
  PutText("c", "3");
  ASSERT_TRUE(bucket->DeleteObject(u"folder/"));
  std::vector<std::pair<CString, std::string>> failed;
  // S3 answers the deletion of a key that does not exist as a success, so "never-there" must not
  // appear among the failures.
  ASSERT_TRUE(bucket->DeleteObjects({u"a", u"b", u"never-there"}, failed));
  EXPECT_TRUE(failed.empty());
  Latch done;
  // Tells a callback that never ran from one that reported no error, which leaves the string
  // empty.
  std::string error = "unset";
  struct Ctx {
    Latch* latch;
    std::string* error;
  } ctx{&done, &error};
  ASSERT_TRUE(bucket->DeleteObjectAsync(
      u"c", &ctx,
      [](void* user, void*, const char16_t* word, const char16_t* name, const char* e) {
        auto* c = static_cast<Ctx*>(user);
        *c->error = e ? e : "";
        EXPECT_EQ(CString(word), CString(u"delete object"));
        EXPECT_EQ(CString(name), CString(u"c"));
        // Counted last: the waiting test reads the error as soon as the latch lets it go.
        c->latch->Add();
      },
      nullptr));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(error, "");
  for (const char* k : {"folder/", "a", "b", "c"}) {
    ASSERT_TRUE(MotoTest::Object(k)->Exists(exists));
    EXPECT_FALSE(exists) << k;
  }
}

namespace {
// Collects what OnCopied receives. It must outlive the copy, since the callback writes into it
// through the user pointer.
struct CopyResult {
  Latch latch;
  std::string error = "unset";
  CString source;
  std::uint32_t echo = 0;
  CString dacl;
};
void OnCopied(void* user, void*, const char16_t*, const char16_t* source, const char* error, std::uint32_t echo,
              CCloudInterface::MetadataGetter get, void* item) {
  auto* r = static_cast<CopyResult*>(user);
  r->error = error ? error : "";
  r->source = source;
  r->echo = echo;
  // The target's attributes are reached through the getter and the item handed to the callback, so
  // they are fetched while it runs.
  r->dacl = get(item, u"Korvane_Dacl");
  r->latch.Add();
}
}  // namespace

TEST_F(Objects, ServerSideCopyCarriesTheTargetsAttributes) {
  auto src = MotoTest::Object("source");
  src->SetMetadata(u"Korvane_Version", u"1-1");
  const auto data = RandomBytes(1000, 7);
  ASSERT_TRUE(src->Write(data.data(), static_cast<std::uint32_t>(data.size())));

  auto dst = MotoTest::Object("target");
  // Source and target carry different versions, so the check at the end shows whose metadata the
  // copy kept.
  dst->SetMetadata(u"Korvane_Version", u"2-1");
  dst->SetTag(u"Korvane_Dacl", TenAceDacl());
  CopyResult result;
  ASSERT_TRUE(dst->StartCopy(u"source", 42, &result, OnCopied, nullptr));
  ASSERT_TRUE(result.latch.WaitFor(1));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.source, CString(u"source"));
  EXPECT_EQ(result.echo, 42u);
  EXPECT_EQ(result.dacl, TenAceDacl());

  auto check = MotoTest::Object("target");
  std::string body;
  ASSERT_TRUE(check->ReadAll(body));
  EXPECT_EQ(body, std::string(data.begin(), data.end()));
  ASSERT_TRUE(check->Head());
  CString v;
  check->GetMetadata(v, u"Korvane_Version");
  EXPECT_EQ(v, CString(u"2-1"));

  CopyResult missing;
  // Starting the copy succeeds even without a source; the store's 404 arrives only through the
  // callback.
  ASSERT_TRUE(MotoTest::Object("t2")->StartCopy(u"no-such-source", 1, &missing, OnCopied, nullptr));
  ASSERT_TRUE(missing.latch.WaitFor(1));
  EXPECT_NE(missing.error.find("404"), std::string::npos) << missing.error;
}

class ObjectSmallCopyParts : public MotoTest {
  void Configure(CAWSEndpointConfig& c) override {
    // 5 MiB is the smallest size S3 accepts for a part other than the last, so the test data can
    // stay small.
    c.multipartCopyThreshold = 5u << 20;
    c.copyPartSize = 5u << 20;
  }
};

TEST_F(ObjectSmallCopyParts, CopyAboveTheThresholdGoesByParts) {
  // Cut into parts of 5 MiB this gives 5 MiB, 5 MiB and a last part of 2 MiB and 3 bytes, so a
  // wrong range at the uneven end would show.
  const auto data = RandomBytes((12u << 20) + 3, 11);
  Put("big", data);
  auto dst = Object("big-copy");
  dst->SetMetadata(u"Korvane_BlockNumber", u"5");
  CopyResult result;
  ASSERT_TRUE(dst->StartCopy(u"big", 0, &result, OnCopied, nullptr));
  ASSERT_TRUE(result.latch.WaitFor(1, 60000));
  ASSERT_EQ(result.error, "");
  auto check = Object("big-copy");
  std::string body;
  ASSERT_TRUE(check->ReadAll(body));
  ASSERT_EQ(body.size(), data.size());
  EXPECT_TRUE(std::memcmp(body.data(), data.data(), data.size()) == 0);
  ASSERT_TRUE(check->Head());
  CString v;
  check->GetMetadata(v, u"Korvane_BlockNumber");
  EXPECT_EQ(v, CString(u"5"));
}

TEST_F(Objects, StorageClassIsAProperty) {
  auto o = MotoTest::Object("tiered");
  o->SetMetadata(u"Korvane_BlockNumber", u"3");
  ASSERT_TRUE(o->Write("x", 1));
  VARIANT value;
  ASSERT_TRUE(o->GetPropertyValue(value, u"storagetier"));
  EXPECT_EQ(CString(reinterpret_cast<const char16_t*>(value.bstrVal)), CString(u"STANDARD"));
  // The value owns its string, which has to be freed before the variable is filled again.
  VariantClear(&value);
  ASSERT_TRUE(o->SetPropertyValue(u"StorageTier", u"STANDARD_IA"));
  auto again = MotoTest::Object("tiered");
  ASSERT_TRUE(again->GetPropertyValue(value, u"StorageTier"));
  EXPECT_EQ(CString(reinterpret_cast<const char16_t*>(value.bstrVal)), CString(u"STANDARD_IA"));
  VariantClear(&value);
  CString v;
  again->GetMetadata(v, u"Korvane_BlockNumber");
  // S3 changes the class of a stored object by copying it onto itself, which could drop the
  // metadata; the block number must survive.
  EXPECT_EQ(v, CString(u"3"));
  EXPECT_FALSE(again->GetPropertyValue(value, u"Colour"));
}
