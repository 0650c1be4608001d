// Listings against moto: pages with a small page size, the caller's name filter, metadata per
// object, the one final call, and metadata changed through the listing.
#include <algorithm>
#include <mutex>

#include "moto_fixture.h"

using namespace pwtest;

namespace {

struct Listed {
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<std::string> errors;
  int finals = 0;
  int stopAfter = -1;
  Latch final;
  std::vector<std::string> versions;  // "Korvane_Version" of each object
  std::vector<std::string> dacls;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> values;
  // Set a tag and a metadata item on each object and store them through the uploader.
  bool change = false;
  Latch uploads;
  std::vector<std::string> uploadErrors;
};

void OnUploaded(void* user, void*, const char16_t*, const char16_t*, const char* error) {
  auto* l = static_cast<Listed*>(user);
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->uploadErrors.emplace_back(error ? error : "");
  }
  l->uploads.Add();
}

bool OnListed(void* user, void* context, const char16_t* word, const char16_t* name, const char* error,
              std::uint32_t, std::uint64_t value, CCloudInterface::TimesGetter times, CCloudInterface::MetadataGetter get,
              CCloudInterface::MetadataSetter set, CCloudInterface::MetadataUploader upload, void* item) {
  auto* l = static_cast<Listed*>(user);
  EXPECT_EQ(context, l);
  EXPECT_NE(word, nullptr);
  if (error || !name) {
    {
      std::lock_guard<std::mutex> g(l->lock);
      EXPECT_EQ(l->finals, 0) << "a second final call";
      ++l->finals;
      if (error) l->errors.emplace_back(error);
    }
    // Signalled last: once the test sees it, the callback no longer touches the record, which
    // the test then reads and destroys.
    l->final.Add();
    return false;
  }
  std::lock_guard<std::mutex> g(l->lock);
  EXPECT_EQ(l->finals, 0) << "a call after the final call";
  l->names.push_back(CString(name).ToUtf8());
  l->values.push_back(value);
  std::uint64_t size = 0, modified = 0;
  times(item, &size, &modified);
  l->sizes.push_back(size);
  EXPECT_NE(modified, 0u);
  l->versions.push_back(CString(get(item, u"Korvane_Version")).ToUtf8());
  l->dacls.push_back(CString(get(item, u"Korvane_Dacl")).ToUtf8());
  if (l->change) {
    set(item, u"Korvane_Dacl", u"00000004;D:(A;;FA;;;WD)");
    set(item, u"Korvane_Version", u"9-9");
    upload(l, context, item, OnUploaded);
  }
  return l->stopAfter >= 0 && int(l->names.size()) >= l->stopAfter;
}

class Listing : public MotoTest {
 protected:
  void Configure(CAWSEndpointConfig& c) override { c.listPageSize = 3; }
  void List(Listed& l, const std::string& prefix, std::uint32_t groups, bool metadata, std::uint32_t format,
            CAWSEndpoint::CBucket::NameFilter filter = {}) {
    CS3Result r = bucket->ListObjectsAsync(CString::FromUtf8(prefix), groups, metadata, format, &l, OnListed, &l,
                                           std::move(filter));
    ASSERT_TRUE(r) << r.Message();
    ASSERT_TRUE(l.final.WaitFor(1, 60000));
    EXPECT_EQ(l.finals, 1);
  }
};

}  // namespace

// The store delivers every name of the prefix, in key order, across pages; which of them a caller
// wants is its own filter's answer, never the group count's.
TEST_F(Listing, EveryNameOfThePrefixOrThoseTheFilterTakesOverSeveralPages) {
  const char* names[] = {"F", "F-0-1-1", "F-A-1F-2", "F-0-1", "F.old", "F-b-c-d", "G-0-1-1", "F-1-2-3", "F-2-3-4"};
  for (const char* n : names) PutText(n, n);
  {
    Listed l;
    List(l, "F", 3, false, 1);
    EXPECT_TRUE(l.errors.empty());
    EXPECT_EQ(l.names, (std::vector<std::string>{"F", "F-0-1", "F-0-1-1", "F-1-2-3", "F-2-3-4", "F-A-1F-2",
                                                 "F-b-c-d", "F.old"}));
  }
  Listed l;
  std::mutex askedLock;
  std::vector<std::string> asked;
  List(l, "F", 3, true, 1, [&](const CString& name) {
    std::lock_guard<std::mutex> g(askedLock);
    asked.push_back(name.ToUtf8());
    return name.GetLength() == 7;
  });
  EXPECT_TRUE(l.errors.empty());
  EXPECT_EQ(l.names, (std::vector<std::string>{"F-0-1-1", "F-1-2-3", "F-2-3-4", "F-b-c-d"}));
  // Asked once per name of the prefix, whatever it answered.
  EXPECT_EQ(asked.size(), 8u);
}

TEST_F(Listing, MetadataPerObjectAndChangesThroughTheListing) {
  for (int i = 0; i < 5; ++i) {
    auto o = Object("obj-" + std::to_string(i));
    o->SetMetadata(u"Korvane_Version", CString::FromUtf8("1-" + std::to_string(i)));
    o->SetTag(u"Korvane_Dacl", u"00000004;D:P(A;;FA;;;SY)");
    const std::string body(i * 10, 'b');
    ASSERT_TRUE(o->Write(body.data(), static_cast<std::uint32_t>(body.size())));
  }
  Listed l;
  l.change = true;
  List(l, "obj-", 0, true, 2);
  ASSERT_EQ(l.names.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(l.versions[i], "1-" + std::to_string(i));
    EXPECT_EQ(l.dacls[i], "00000004;D:P(A;;FA;;;SY)");
    EXPECT_EQ(l.sizes[i], std::uint64_t(i * 10));
  }
  ASSERT_TRUE(l.uploads.WaitFor(5, 60000));
  for (auto& e : l.uploadErrors) EXPECT_EQ(e, "");
  for (int i = 0; i < 5; ++i) {
    auto o = Object("obj-" + std::to_string(i));
    ASSERT_TRUE(o->Head());
    ASSERT_TRUE(o->GetTagging());
    CString v;
    o->GetMetadata(v, u"Korvane_Version");
    EXPECT_EQ(v, CString(u"9-9"));
    o->GetTag(v, u"Korvane_Dacl");
    EXPECT_EQ(v, CString(u"00000004;D:(A;;FA;;;WD)"));
    std::string body;
    ASSERT_TRUE(o->ReadAll(body));
    EXPECT_EQ(body, std::string(i * 10, 'b'));
  }
}

TEST_F(Listing, EmptyStoppedAndFailedListingsEndWithOneFinalCall) {
  {
    Listed l;
    List(l, "nothing", 0, true, 1);
    EXPECT_TRUE(l.names.empty());
    EXPECT_TRUE(l.errors.empty());
  }
  for (int i = 0; i < 7; ++i) PutText("s-" + std::to_string(i), "x");
  {
    Listed l;
    l.stopAfter = 4;
    List(l, "s-", 0, false, 1);
    EXPECT_EQ(l.names.size(), 4u);
    EXPECT_TRUE(l.errors.empty());
  }
  {
    refcnt_ptr<CAWSEndpoint::CBucket> gone;
    endpoint->NewBucket(gone);
    gone->Bind(CString::FromUtf8(UniqueBucketName("gone")), CString());
    Listed l;
    ASSERT_TRUE(gone->ListObjectsAsync(u"", 0, false, 1, &l, OnListed, &l));
    ASSERT_TRUE(l.final.WaitFor(1));
    EXPECT_EQ(l.finals, 1);
    ASSERT_EQ(l.errors.size(), 1u);
    EXPECT_NE(l.errors[0].find("NoSuchBucket"), std::string::npos);
  }
}
