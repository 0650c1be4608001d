// The S3 object against moto: answers cached once per object, attributes as user metadata or
// tags, the blocks of an interrupted upload found again, and the library's refusals as statuses.
#include "S3Object.h"

#include <gtest/gtest.h>

#include <atomic>

#include "CloudConnection.h"
#include "KVService/Records.h"
#include "s3_moto_support.h"

using namespace s3test;

namespace {

class S3Object : public S3MotoTest {};

TEST_F(S3Object, ExistenceIsAskedOnceAndAnAbsentObjectStaysAbsentForItsHandle) {
  auto o = Open(u"late");
  RequestLog log;
  bool exists = true;
  ASSERT_FALSE(o->Exists(exists).Failed());
  EXPECT_FALSE(exists);
  PutText("late", "now here");
  ASSERT_FALSE(o->Exists(exists).Failed());
  EXPECT_FALSE(exists);
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/late"), 1);

  // A new handle asks again; its head came with the answer, so the size needs no request.
  auto again = Open(u"late");
  ASSERT_FALSE(again->Exists(exists).Failed());
  EXPECT_TRUE(exists);
  ULONGLONG size = 0;
  ASSERT_FALSE(again->DownloadAttributes(size).Failed());
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/late"), 2);
  EXPECT_EQ(again->GetName(), CString(u"late"));
}

TEST_F(S3Object, MetadataAndTagsTravelWithTheObjectAndAreReadBack) {
  auto o = Open(u"F-0-1-1");
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"17")).Failed());
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_Owner"), CString(u"AQAB")).Failed());
  const char data[] = "seventeen";
  ASSERT_FALSE(o->Write(data, sizeof data - 1).Failed());

  auto back = Open(u"F-0-1-1");
  RequestLog log;
  CString v;
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_BlockNumber"), v).Failed());
  EXPECT_EQ(v, CString(u"17"));
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_Owner"), v).Failed());
  EXPECT_EQ(v, CString(u"AQAB"));
  // Unset items read as empty, from what was fetched already.
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_Version"), v).Failed());
  EXPECT_TRUE(v.IsEmpty());
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_Group"), v).Failed());
  EXPECT_TRUE(v.IsEmpty());
  // Another tag changed after reading one: the tags were fetched once.
  ASSERT_FALSE(back->SetAttribute(CString(u"Korvane_Dacl"), CString(u"AgAc")).Failed());
  ASSERT_FALSE(back->UploadAttributes().Failed());
  EXPECT_EQ(log.Count("GET /" + bucketName + "/F-0-1-1?tagging"), 1);
  EXPECT_EQ(log.Count("HEAD /" + bucketName + "/F-0-1-1"), 1);

  auto third = Open(u"F-0-1-1");
  ASSERT_FALSE(third->GetAttribute(CString(u"Korvane_Dacl"), v).Failed());
  EXPECT_EQ(v, CString(u"AgAc"));
  ASSERT_FALSE(third->GetAttribute(CString(u"Korvane_Owner"), v).Failed());
  EXPECT_EQ(v, CString(u"AQAB"));
}

TEST_F(S3Object, AnEmptyWriteMakesAnEmptyObjectWithItsMetadata) {
  auto o = Open(u"dir/");
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_CreationTime"), CString(u"42")).Failed());
  ASSERT_FALSE(o->Write(nullptr, 0).Failed());
  auto back = Open(u"dir/");
  ULONGLONG size = 1;
  ASSERT_FALSE(back->DownloadAttributes(size).Failed());
  EXPECT_EQ(size, 0u);
  CString v;
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_CreationTime"), v).Failed());
  EXPECT_EQ(v, CString(u"42"));
}

TEST_F(S3Object, RefusalsBecomeStatusesWithTheWordAndTheObjectName) {
  auto o = Open(u"missing");
  // A name the store can hold neither as metadata nor as a tag.
  CString v;
  CStatus s = o->GetAttribute(CString(u"bad name"), v);
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);
  EXPECT_EQ(Inserts(s), (std::vector<std::string>{"bad name"}));
  s = o->SetAttribute(CString(u"bad name"), CString(u"x"));
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);

  const struct {
    const char* word;
    std::function<CStatus()> call;
  } cases[] = {
      {"head object",
       [&] {
         ULONGLONG n;
         return o->DownloadAttributes(n);
       }},
      {"head object", [&] { return o->GetAttribute(CString(u"Korvane_Version"), v); }},
      {"put object tagging", [&] { return o->UploadAttributes(); }},
      {"get property value",
       [&] {
         VARIANT var;
         VariantInit(&var);
         return o->GetPropertyValue(CString(u"Colour"), var);
       }},
  };
  for (const auto& c : cases) {
    s = c.call();
    EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed) << c.word;
    auto inserts = Inserts(s);
    EXPECT_NE(std::find(inserts.begin(), inserts.end(), c.word), inserts.end()) << c.word;
    EXPECT_NE(std::find(inserts.begin(), inserts.end(), "missing"), inserts.end()) << c.word;
  }
}

TEST_F(S3Object, OneBlockObjectStandsForTheBlockItNames) {
  auto o = Open(u"one");
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"17")).Failed());
  const std::string data(1000, 'x');
  ASSERT_FALSE(o->Write(data.data(), DWORD(data.size())).Failed());

  const struct {
    ULONGLONG first, count;
    bool found;
  } cases[] = {{17, 1, true}, {17, 0, true}, {18, 1, false}, {1, 1, false}};
  for (const auto& c : cases) {
    auto h = Open(u"one");
    std::map<ULONGLONG, ULONGLONG> parts;
    ASSERT_FALSE(h->ListBlocks(c.first, c.count, parts).Failed());
    if (c.found) {
      EXPECT_EQ(parts, (std::map<ULONGLONG, ULONGLONG>{{c.first, 1000}})) << c.first;
      EXPECT_TRUE(h->BlockMatches(c.first, 1000, 1000, nullptr));
      EXPECT_FALSE(h->BlockMatches(c.first, 1000, 999, nullptr));
    } else {
      EXPECT_TRUE(parts.empty()) << c.first;
      EXPECT_FALSE(h->BlockMatches(c.first, 1000, 1000, nullptr));
    }
  }

  std::map<ULONGLONG, ULONGLONG> parts;
  ASSERT_FALSE(Open(u"absent")->ListBlocks(17, 1, parts).Failed());
  EXPECT_TRUE(parts.empty());
}

TEST_F(S3Object, StoredPartsOfAnInterruptedUploadAreFoundByTheirBlocks) {
  const std::string data(1024, 'p');
  {
    auto o = Object("multi");
    refcnt_ptr<CCloudInterface::CObjectWriter> w;
    ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
    pwtest::Latch done;
    auto onDone = [](void*, void* latch, const char16_t*, const char*, void*) {
      static_cast<pwtest::Latch*>(latch)->Add();
    };
    for (ULONGLONG b : {20ull, 21ull})
      ASSERT_TRUE(w->WriteBlockAsync(b, 20, 4, data.data(), data.size(), nullptr, nullptr, nullptr, {}, onDone, &done,
                                     nullptr, nullptr, 0, 0));
    ASSERT_TRUE(done.WaitFor(2));
  }
  ASSERT_FALSE(medium->ListMultipartUploads().Failed());
  auto o = Open(u"multi");
  std::map<ULONGLONG, ULONGLONG> parts;
  ASSERT_FALSE(o->ListBlocks(20, 4, parts).Failed());
  EXPECT_EQ(parts, (std::map<ULONGLONG, ULONGLONG>{{20, 1024}, {21, 1024}}));
  EXPECT_TRUE(o->BlockMatches(21, 1024, 1024, nullptr));
  EXPECT_FALSE(o->BlockMatches(22, 1024, 1024, nullptr));

  // No unfinished upload: nothing stored yet, and that is no failure.
  parts.clear();
  ASSERT_FALSE(Open(u"other")->ListBlocks(1, 3, parts).Failed());
  EXPECT_TRUE(parts.empty());
}

// Shows which reader and writer an object holds.
class PeekObject : public CS3Object {
 public:
  using CS3Object::CS3Object;
  CCloudInterface::CObjectReader* Reader() const { return m_pObjectReader.get(); }
  CCloudInterface::CObjectWriter* Writer() const { return m_pObjectWriter.get(); }
};

TEST_F(S3Object, TheFirstReaderAndWriterAreKept) {
  PeekObject o(Object("w"));
  CCloudTransferContext first, second;
  ASSERT_FALSE(o.CreateObjectWriter(&first).Failed());
  ASSERT_FALSE(o.CreateObjectReader(&first).Failed());
  auto* writer = o.Writer();
  auto* reader = o.Reader();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_FALSE(o.CreateObjectWriter(&second).Failed());
  ASSERT_FALSE(o.CreateObjectReader(&second).Failed());
  EXPECT_EQ(o.Writer(), writer);
  EXPECT_EQ(o.Reader(), reader);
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

struct CopyWait {
  pwtest::Latch done;
  std::string word, source, error;
  std::uint32_t echo = 0;
};

TEST_F(S3Object, ServerSideCopyCarriesTheNewMetadataAndIsCompleteWhenItCallsBack) {
  PutText("src", "copied bytes");
  auto o = Open(u"dst");
  ASSERT_FALSE(o->SetAttribute(CString(u"Korvane_Version"), CString(u"1-2")).Failed());
  CopyWait wait;
  ASSERT_FALSE(o->StartCopy(
                    CString(u"src"), 77, &wait,
                    [](void* user, void*, const char16_t* word, const char16_t* source, const char* error,
                       std::uint32_t echo, CCloudInterface::MetadataGetter, void*) {
                      auto* w = static_cast<CopyWait*>(user);
                      w->word = CString(word).ToUtf8();
                      w->source = CString(source).ToUtf8();
                      w->error = error ? error : "";
                      w->echo = echo;
                      w->done.Add();
                    },
                    nullptr)
                   .Failed());
  ASSERT_TRUE(wait.done.WaitFor(1));
  EXPECT_EQ(wait.source, "src");
  EXPECT_EQ(wait.error, "");
  EXPECT_EQ(wait.echo, 77u);
  EXPECT_FALSE(o->GetCopyStatus(CString(u"src"), CString(u"dst")).Failed());
  auto back = Open(u"dst");
  CString v;
  ASSERT_FALSE(back->GetAttribute(CString(u"Korvane_Version"), v).Failed());
  EXPECT_EQ(v, CString(u"1-2"));
  ULONGLONG size = 0;
  ASSERT_FALSE(back->DownloadAttributes(size).Failed());
  EXPECT_EQ(size, 12u);
}

}  // namespace
