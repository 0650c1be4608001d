// Bucket operations against moto.
#include "moto_fixture.h"

using namespace pwtest;

namespace {

class Bucket : public MotoTest {};

CString W(const std::string& s) { return CString::FromUtf8(s); }

}  // namespace

TEST_F(Bucket, ExistsCreateListAndDelete) {
  bool exists = false;
  ASSERT_TRUE(bucket->Exists(exists));
  EXPECT_TRUE(exists);
  EXPECT_NE(bucket->GetCreationTime(), 0u);
  EXPECT_TRUE(bucket->CheckBucket());

  refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> list;
  endpoint->ListBuckets(list);
  ASSERT_TRUE(list);
  bool found = false;
  for (auto it = list->begin(); it != list->end(); ++it) {
    CString name;
    it->GetName(name);
    if (name == W(bucketName)) {
      found = true;
      EXPECT_NE(it->GetCreationTime(), 0u);
    }
  }
  EXPECT_TRUE(found);

  refcnt_ptr<CAWSEndpoint::CBucket> other;
  endpoint->NewBucket(other);
  other->Bind(W(UniqueBucketName("absent")), CString());
  ASSERT_TRUE(other->Exists(exists));
  EXPECT_FALSE(exists);
  CS3Result r = other->CheckBucket();
  EXPECT_FALSE(r);
  EXPECT_EQ(r.HttpStatus(), 404);
  r = other->Delete();
  EXPECT_EQ(r.HttpStatus(), 404);
  EXPECT_EQ(r.Code(), "NoSuchBucket");
}

TEST_F(Bucket, CreateOutsideUsEast1CarriesTheLocationConstraint) {
  CAWSEndpointConfig config = MotoConfig();
  config.region = "eu-west-1";
  CAWSEndpoint west(config);
  refcnt_ptr<CAWSEndpoint::CBucket> b;
  west.NewBucket(b);
  const std::string name = UniqueBucketName("west");
  b->Bind(W(name), CString());
  ASSERT_TRUE(b->Create());
  std::string region;
  CS3Client client(config);
  ASSERT_TRUE(client.GetBucketLocation(name, region));
  EXPECT_EQ(region, "eu-west-1");
  EXPECT_TRUE(b->Delete());
}

TEST_F(Bucket, AttributesTravelAsTaggingAndComeBack) {
  EXPECT_TRUE(bucket->SetAttribute(u"Korvane_VolumeID", u"{0F1E2D3C-0000-1111-2222-333344445555}"));
  EXPECT_FALSE(bucket->SetAttribute(u"Korvane_VolumeID", u"{0F1E2D3C-0000-1111-2222-333344445555}"));
  EXPECT_TRUE(bucket->SetAttribute(u"Korvane_AnchorPoint", u"C:\\Archive\\Pläne & (alt); 100%"));
  EXPECT_TRUE(bucket->SetAttribute(u"Korvane_LastWrittenBlock", u"18446744073709551615"));
  // A value longer than one tag holds goes into continuation tags.
  const CString longValue(u'x', 600);
  EXPECT_TRUE(bucket->SetAttribute(u"Korvane_Long", longValue));
  ASSERT_TRUE(bucket->UploadTagging());

  refcnt_ptr<CAWSEndpoint::CBucket> again;
  endpoint->NewBucket(again);
  again->Bind(W(bucketName), CString());
  ASSERT_TRUE(again->DownloadTagging());
  std::vector<CString> names;
  again->GetAttributeNames(names);
  EXPECT_EQ(names.size(), 4u);
  CString v;
  again->GetAttribute(v, u"Korvane_AnchorPoint");
  EXPECT_EQ(v, CString(u"C:\\Archive\\Pläne & (alt); 100%"));
  again->GetAttribute(v, u"Korvane_Long");
  EXPECT_EQ(v, longValue);
  again->GetAttribute(v, u"Korvane_Missing");
  EXPECT_TRUE(v.IsEmpty());

  // Clearing every attribute removes the tagging; reading it back gives an empty cache.
  for (const auto& n : names) again->SetAttribute(n, CString());
  ASSERT_TRUE(again->UploadTagging());
  ASSERT_TRUE(bucket->DownloadTagging());
  bucket->GetAttributeNames(names);
  EXPECT_TRUE(names.empty());
}

TEST_F(Bucket, AttributesInTheMetadataObject) {
  std::uint32_t size = 99;
  ASSERT_TRUE(bucket->GetMetadataObjectSize(size));
  EXPECT_EQ(size, 0u);
  bucket->SetAttribute(u"Korvane_Replica", u"1");
  bucket->SetAttribute(u"Korvane_Odd", u"a=b\r\nc%");
  CString text;
  bucket->FormatAttributes(text);
  const std::string bytes = text.ToUtf8();
  ASSERT_TRUE(bucket->WriteMetadataObject(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          static_cast<std::uint32_t>(bytes.size())));
  refcnt_ptr<CAWSEndpoint::CBucket> again;
  endpoint->NewBucket(again);
  again->Bind(W(bucketName), CString());
  ASSERT_TRUE(again->GetMetadataObjectSize(size));
  ASSERT_EQ(size, bytes.size());
  std::string read(size, '\0');
  ASSERT_TRUE(again->ReadMetadataObject(reinterpret_cast<std::uint8_t*>(read.data()), size));
  ASSERT_TRUE(again->ParseAttributes(CString::FromUtf8(read)));
  CString v;
  again->GetAttribute(v, u"Korvane_Odd");
  EXPECT_EQ(v, CString(u"a=b\r\nc%"));
  EXPECT_FALSE(again->ParseAttributes(u"no separator here"));
  again->GetAttribute(v, u"Korvane_Replica");
  EXPECT_EQ(v, CString(u"1"));
}

TEST_F(Bucket, LifecycleRuleAndUnfinishedUploads) {
  ASSERT_TRUE(bucket->SetAbortIncompleteUploads(7));

  // Leave one upload unfinished.
  auto o = Object("unfinished");
  refcnt_ptr<CCloudInterface::CObjectWriter> w;
  ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
  auto data = RandomBytes(1024, 1);
  Latch done;
  ASSERT_TRUE(w->WriteBlockAsync(
      1, 1, 3, data.data(), data.size(), nullptr, nullptr, nullptr, {},
      [](void*, void* latch, const char16_t*, const char*, void*) { static_cast<Latch*>(latch)->Add(); }, &done,
      nullptr, nullptr, 0, 0));
  ASSERT_TRUE(done.WaitFor(1));

  ASSERT_TRUE(bucket->ListMultipartUploads());
  auto uploads = bucket->MultipartUploads();
  ASSERT_EQ(uploads.count("unfinished"), 1u);
  EXPECT_FALSE(uploads["unfinished"].empty());
}

TEST_F(Bucket, AbortsEveryUnfinishedUploadOfOneKey) {
  // Two uploads of one key (a second writer started anew), one of a key it begins, one of another.
  auto data = RandomBytes(1024, 1);
  Latch done;
  std::vector<refcnt_ptr<CCloudInterface::CObjectWriter>> writers;
  for (const char* key : {"cut", "cut", "cut.more", "other"}) {
    refcnt_ptr<CCloudInterface::CObjectWriter> w;
    ASSERT_TRUE(Object(key)->NewWriter(w, nullptr, 0));
    ASSERT_TRUE(w->WriteBlockAsync(
        1, 1, 3, data.data(), data.size(), nullptr, nullptr, nullptr, {},
        [](void*, void* latch, const char16_t*, const char*, void*) { static_cast<Latch*>(latch)->Add(); }, &done,
        nullptr, nullptr, 0, 0));
    ASSERT_TRUE(done.WaitFor(int(writers.size()) + 1));
    writers.push_back(w);
  }
  ASSERT_TRUE(bucket->ListMultipartUploads());
  ASSERT_EQ(bucket->MultipartUploads().size(), 3u);

  CS3Result r = bucket->AbortMultipartUploads(u"cut");
  ASSERT_TRUE(r) << r.Message();
  // Gone from the handle too: a writer of the key starts a new upload.
  EXPECT_EQ(bucket->MultipartUploads().count("cut"), 0u);
  ASSERT_TRUE(bucket->ListMultipartUploads());
  auto uploads = bucket->MultipartUploads();
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.count("cut.more"), 1u);
  EXPECT_EQ(uploads.count("other"), 1u);
  refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> parts;
  ASSERT_TRUE(Object("cut")->ListParts(parts));
  EXPECT_EQ(parts->begin(), parts->end());
  // Nothing left to abort is no failure.
  r = bucket->AbortMultipartUploads(u"cut");
  EXPECT_TRUE(r) << r.Message();
}
