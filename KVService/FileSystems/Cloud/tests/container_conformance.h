// What every container and object must do for the framework, written once over CCloudContainer
// and CCloudObject and run against each store: the container's attributes set locally, stored by
// an upload and read back by a fresh handle, and shown as medium properties; failures and an
// unmounted container answered as statuses; deletes, synchronous and in the background; the
// object's existence and attributes fetched once per handle, its metadata stored with a write or
// an upload, the blocks a resumed upload finds again, copies, and its reader and writer made once.
// Listings through the container are the listing suite's (ContainerListing below).
//
// A back-end joins the suite by instantiating it with a type that mounts a fresh container of its
// store per test. Where the stores really differ, the type says how:
//
//   struct Backend {
//     static constexpr DWORD kNotMountedCode;          // an unmounted container's store calls
//     // BlockMatches consults the blocks ListBlocks found (true), or only the sizes (false).
//     static constexpr bool kBlockMatchesOnlyListedBlocks;
//     // An upload resumes from the committed block list (true), or from the blocks of an upload
//     // not yet committed (false).
//     static constexpr bool kResumesFromCommittedBlocks;
//     // Operation words: of the container's failed attribute download and upload and of its
//     // delete callback; of the object's failed attribute download and upload.
//     static constexpr const char* kDownloadAttributesWord, *kUploadAttributesWord, *kDeleteObjectWord;
//     static constexpr const char* kObjectDownloadWord, *kObjectUploadWord;
//     bool Available(std::string& why);   // false: the test is skipped (no server)
//     void SetUp();                       // makes and mounts the container (gtest assertions allowed)
//     void TearDown();
//     CCloudContainer& Container();       // the mounted container; its medium name is Name()
//     std::unique_ptr<CCloudContainer> Remount();  // a new container over the same store: nothing cached
//     std::string Name();
//     // Past the code under test: store an object, tell whether one is stored, remove the store.
//     void Put(const std::string& name, const std::string& data,
//              const std::map<std::string, std::string>& metadata = {});
//     bool Stored(const std::string& name);
//     void RemoveStore();
//     void BlocksLeftForResume();         // what the store needs before uploaded blocks are listed
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, ContainerConformance, ::testing::Types<Backend>);
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, ListingConformance, ::testing::Types<ContainerListing<Backend>>);
//
// ContainerObjects gives the transfer helpers' suite the container's own objects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudContainer.h"
#include "CloudObject.h"
#include "KVService/Coding.h"
#include "KVService/Records.h"
#include "StorageStatus.h"
#include "conformance_support.h"
#include "transfer_records.h"

namespace containertest {

using cloudobjecttest::Inserts;
using conformance::Latch;
using Blocks = std::map<ULONGLONG, ULONGLONG>;

// The container listing of a back-end, as the listing suite wants it.
template <class Backend>
class ContainerListing : public Backend {
 public:
  CStatus List(const CString& prefix, DWORD groups, bool metadata, DWORD format, void* user,
               CCloudInterface::ListCallback callback, void* context) {
    return this->Container().ListObjectsAsync(prefix, groups, metadata, format, user, callback, context);
  }
  void Put(const std::string& name, const std::map<std::string, std::string>& metadata = {}) {
    Backend::Put(name, name, metadata);
  }
  void BreakListing() { this->RemoveStore(); }
};

// The objects of a back-end's container, for the transfer helpers' suite (cloudobject_conformance.h).
template <class Backend>
class ContainerObjects : public Backend {
 public:
  refcnt_ptr<CCloudObject> NewObject(const std::string& name) {
    refcnt_ptr<CCloudObject> o;
    CStatus s = this->Container().CreateObject(CString::FromUtf8(name), o);
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return o;
  }
};

// The reader and writer an object holds.
struct HandlesPeek : CCloudObject {
  static CCloudInterface::CObjectReader* Reader(CCloudObject& o) { return (o.*(&HandlesPeek::m_pObjectReader)).get(); }
  static CCloudInterface::CObjectWriter* Writer(CCloudObject& o) { return (o.*(&HandlesPeek::m_pObjectWriter)).get(); }
};

// What a background delete or copy reported.
struct Reported {
  Latch done;
  std::mutex lock;
  std::string word, name, error;
  void* context = nullptr;
  std::uint32_t echo = 0;

  static void Deleted(void* user, void* context, const char16_t* word, const char16_t* name, const char* error) {
    auto* r = static_cast<Reported*>(user);
    {
      std::lock_guard<std::mutex> g(r->lock);
      r->Take(context, word, name, error);
    }
    r->done.Add();
  }
  static void Copied(void* user, void* context, const char16_t* word, const char16_t* source, const char* error,
                     std::uint32_t echo, CCloudInterface::MetadataGetter, void*) {
    auto* r = static_cast<Reported*>(user);
    {
      std::lock_guard<std::mutex> g(r->lock);
      r->Take(context, word, source, error);
      r->echo = echo;
    }
    r->done.Add();
  }

 private:
  void Take(void* c, const char16_t* w, const char16_t* n, const char* e) {
    context = c;
    word = w ? CString(w).ToUtf8() : "";
    name = n ? CString(n).ToUtf8() : "";
    error = e ? e : "";
  }
};

template <class Backend>
class ContainerConformance : public conformance::BackendTest<Backend> {
 protected:
  CCloudContainer& Container() { return this->backend.Container(); }
  refcnt_ptr<CCloudObject> Open(const std::string& name) {
    refcnt_ptr<CCloudObject> o;
    CStatus s = Container().CreateObject(CString::FromUtf8(name), o);
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return o;
  }
  // The attribute as a fresh container over the same store reads it.
  std::string StoredAttribute(const char16_t* key) {
    auto fresh = this->backend.Remount();
    CStatus s = fresh->DownloadAttributes();
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return fresh->GetAttribute(CString(key)).ToUtf8();
  }
  // The object's size and one of its items, as its handle reads them.
  static void ExpectSizeAndItem(CCloudObject& o, ULONGLONG size, const char16_t* key, const char16_t* text) {
    ULONGLONG n = ~0ull;
    ASSERT_TRUE(o.DownloadAttributes(n).Succeeded());
    EXPECT_EQ(n, size);
    CString v;
    ASSERT_TRUE(o.GetAttribute(CString(key), v).Succeeded());
    EXPECT_EQ(v, CString(text)) << CString(key).ToUtf8();
  }
  // A failed store call: 0xC00032C9 with the library's text, the operation word and the name.
  static void ExpectCallFailed(const CStatus& s, const std::string& word, const std::string& name) {
    EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed) << word;
    const auto inserts = Inserts(s);
    ASSERT_EQ(inserts.size(), 3u) << word;
    EXPECT_FALSE(inserts[0].empty()) << word << ": the library's text";
    EXPECT_EQ(inserts[1], word);
    EXPECT_EQ(inserts[2], name) << word;
  }
};

TYPED_TEST_SUITE_P(ContainerConformance);

// ---------------------------------------------------------------------------------------------
// The container

TYPED_TEST_P(ContainerConformance, AttributesGoOutOnlyWithTheUploadAndAFreshHandleReadsThem) {
  CCloudContainer& c = this->Container();
  EXPECT_TRUE(c.SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1234")));
  EXPECT_FALSE(c.SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1234")));
  EXPECT_EQ(c.GetAttribute(CString(u"Korvane_VolumeID")), CString(u"1234"));
  EXPECT_TRUE(c.GetAttribute(CString(u"Korvane_Replica")).IsEmpty());
  EXPECT_EQ(this->StoredAttribute(u"Korvane_VolumeID"), "");

  ASSERT_TRUE(c.UploadAttributes().Succeeded());
  EXPECT_EQ(this->StoredAttribute(u"Korvane_VolumeID"), "1234");
  // A download replaces the local copy by what is stored.
  ASSERT_TRUE(c.DownloadAttributes().Succeeded());
  EXPECT_EQ(c.GetAttribute(CString(u"Korvane_VolumeID")), CString(u"1234"));
}

TYPED_TEST_P(ContainerConformance, MountedAttributesAreMediumProperties) {
  DWORD base = 0;
  ASSERT_TRUE(this->Container().CountProperties(base).Succeeded());
  ASSERT_TRUE(this->Container().SetAttribute(CString(u"Korvane_VolumeID"), CString(u"77")));
  ASSERT_TRUE(this->Container().SetAttribute(CString(u"Korvane_Replica"), CString(u"0")));
  ASSERT_TRUE(this->Container().UploadAttributes().Succeeded());

  auto medium = this->backend.Remount();
  ASSERT_TRUE(medium->DownloadAttributes().Succeeded());
  DWORD count = 0;
  ASSERT_TRUE(medium->CountProperties(count).Succeeded());
  EXPECT_EQ(count, base + 2);

  // Room for the medium's own records and one item: one is written and the rest is left alone.
  _KV_PROPERTY templ;
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 8;
  const std::size_t room = _KV_PROPERTY::Size * (base + 1) + 100;
  std::vector<BYTE> buffer(room + 1, 0xEE);
  BYTE* cursor = buffer.data();
  DWORD remaining = DWORD(room);
  ASSERT_TRUE(medium->EnumerateProperties(templ, remaining, cursor).Succeeded());
  EXPECT_EQ(cursor, buffer.data() + _KV_PROPERTY::Size * (base + 1));
  EXPECT_EQ(remaining, 100u);
  EXPECT_EQ(buffer[room - 100], 0xEE);
  // The item's record field by field: kind 5, the template's two fields, flag 1, the name.
  const BYTE* mine = buffer.data() + _KV_PROPERTY::Size * base;
  EXPECT_EQ(kv::GetU32(mine), 5u);
  EXPECT_EQ(kv::GetU64(mine + 8), 0x1122334455667788ull);
  EXPECT_EQ(kv::GetU32(mine + 16), 8u);
  EXPECT_EQ(mine[20], 1);
  _KV_PROPERTY record;
  ASSERT_TRUE(record.Decode(mine, _KV_PROPERTY::Size));
  EXPECT_TRUE(record.Name == CString(u"Korvane_VolumeID") || record.Name == CString(u"Korvane_Replica"))
      << record.Name.ToUtf8();

  const std::vector<std::pair<const char16_t*, const char16_t*>> values = {
      {u"Korvane_VolumeID", u"77"}, {u"Korvane_Replica", u"0"}, {u"Korvane_Absent", u""}};
  for (const auto& [name, text] : values) {
    record.Name = CString(name);
    _KV_PROPERTY_VALUE value;
    ASSERT_TRUE(medium->GetProperty(record, value).Succeeded()) << record.Name.ToUtf8();
    EXPECT_EQ(value.Kind, _KV_PROPERTY_VALUE::Text);
    EXPECT_EQ(value.TextValue, CString(text)) << record.Name.ToUtf8();
  }
}

TYPED_TEST_P(ContainerConformance, APropertyUpdateUploadsOnlyAChangeAndAFailedUploadKeepsTheOldValue) {
  CCloudContainer& c = this->Container();
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"Korvane_TextLabel");
  value.Kind = _KV_PROPERTY_VALUE::Text;

  c.SetAttribute(CString(u"Korvane_TextLabel"), CString(u"same"));  // local, never uploaded
  value.TextValue = CString(u"same");
  ASSERT_TRUE(c.UpdateProperty(value, false).Succeeded());
  EXPECT_EQ(this->StoredAttribute(u"Korvane_TextLabel"), "");

  value.TextValue = CString(u"new");
  ASSERT_TRUE(c.UpdateProperty(value, false).Succeeded());
  EXPECT_EQ(this->StoredAttribute(u"Korvane_TextLabel"), "new");

  this->backend.RemoveStore();
  value.TextValue = CString(u"newer");
  CStatus s = c.UpdateProperty(value, false);
  EXPECT_EQ(s.GetErrorCode(), cloud::kStorageCallFailed);
  EXPECT_EQ(c.GetAttribute(CString(u"Korvane_TextLabel")), CString(u"new"));
}

// A delete is not among them: one store refuses it in a removed container, the other answers that
// the object is gone, as it is.
TYPED_TEST_P(ContainerConformance, StoreFailuresNameTheWordAndTheContainer) {
  this->backend.RemoveStore();
  CCloudContainer& c = this->Container();
  const std::string name = this->backend.Name();
  this->ExpectCallFailed(c.DownloadAttributes(), TypeParam::kDownloadAttributesWord, name);
  this->ExpectCallFailed(c.UploadAttributes(), TypeParam::kUploadAttributesWord, name);
}

TYPED_TEST_P(ContainerConformance, WithoutAHandleStoreCallsAnswerAStatus) {
  CCloudContainer& c = this->Container();
  c.Dismounted();
  refcnt_ptr<CCloudObject> object;
  Reported deleted;
  const std::vector<std::pair<const char*, CStatus>> calls = {
      {"create object", c.CreateObject(CString(u"o"), object)},
      {"download", c.DownloadAttributes()},
      {"upload", c.UploadAttributes()},
      {"list", c.ListObjectsAsync(CString(u""), 0, false, 0, nullptr, nullptr, nullptr)},
      {"delete", c.DeleteObjectSync(CString(u"o"))},
      {"delete async", c.DeleteObjectAsync(CString(u"o"), &deleted, &Reported::Deleted, nullptr)},
  };
  for (const auto& [what, status] : calls) {
    EXPECT_EQ(status.GetErrorCode(), TypeParam::kNotMountedCode) << what;
    EXPECT_EQ(Inserts(status), std::vector<std::string>{this->backend.Name()}) << what;
  }
  EXPECT_FALSE(object);
  EXPECT_EQ(deleted.done.Count(), 0);
  EXPECT_TRUE(c.GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
  EXPECT_FALSE(c.SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1")));
  // Nothing to wait for.
  c.ThrottleUploads(1);
  c.ThrottleUploadBytes(1, 1);
  c.ThrottleDownloads(1);
  c.ThrottleDownloadBytes(1, 1);
  c.ThrottleOperations(1);
}

TYPED_TEST_P(ContainerConformance, ObjectsAreDeletedSynchronouslyAndInTheBackground) {
  CCloudContainer& c = this->Container();
  this->backend.Put("a", "1");
  this->backend.Put("b", "2");
  // Throttles with nothing in flight return at once.
  c.ThrottleUploads(1);
  c.ThrottleUploadBytes(1, 100);
  c.ThrottleDownloads(1);
  c.ThrottleDownloadBytes(1, 100);
  c.ThrottleOperations(1);

  ASSERT_TRUE(c.DeleteObjectSync(CString(u"a")).Succeeded());
  // An object that is not there is deleted already.
  ASSERT_TRUE(c.DeleteObjectSync(CString(u"never")).Succeeded());
  Reported deleted, absent;
  int context = 0;
  ASSERT_TRUE(c.DeleteObjectAsync(CString(u"b"), &deleted, &Reported::Deleted, &context).Succeeded());
  ASSERT_TRUE(c.DeleteObjectAsync(CString(u"never"), &absent, &Reported::Deleted, nullptr).Succeeded());
  ASSERT_TRUE(deleted.done.WaitFor(1));
  ASSERT_TRUE(absent.done.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(deleted.lock);
    EXPECT_EQ(deleted.word, TypeParam::kDeleteObjectWord);
    EXPECT_EQ(deleted.name, "b");
    EXPECT_EQ(deleted.error, "");
    EXPECT_EQ(deleted.context, &context);
    std::lock_guard<std::mutex> g2(absent.lock);
    EXPECT_EQ(absent.name, "never");
    EXPECT_EQ(absent.error, "");
  }
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(this->backend.Stored(name)) << name;
    bool exists = true;
    ASSERT_TRUE(this->Open(name)->Exists(exists).Succeeded());
    EXPECT_FALSE(exists) << name;
  }
  EXPECT_EQ(deleted.done.Count(), 1);
  EXPECT_EQ(absent.done.Count(), 1);
}

TYPED_TEST_P(ContainerConformance, BusyWhileBackgroundOperationsAreCounted) {
  CCloudContainer& c = this->Container();
  EXPECT_FALSE(c.IsBusy());
  c.GetBackgroundOperationCounter()->fetch_add(1);
  c.Dismounted();
  EXPECT_TRUE(c.IsBusy()) << "still counted after the dismount";
  c.GetBackgroundOperationCounter()->fetch_sub(1);
  EXPECT_FALSE(c.IsBusy());
}

TYPED_TEST_P(ContainerConformance, OnlyStorageTierIsAnObjectProperty) {
  const std::vector<std::pair<const char16_t*, CCloudContainer::ePropertyType>> rows = {
      {u"StorageTier", CCloudContainer::Object},
      {u"storagetier", CCloudContainer::Object},
      {u"Tier", CCloudContainer::None},
      {u"StorageTiers", CCloudContainer::None},
  };
  for (const auto& [n, type] : rows)
    EXPECT_EQ(this->Container().GetObjectPropertyType(CString(n)), type) << CString(n).ToUtf8();
}

// ---------------------------------------------------------------------------------------------
// The object

TYPED_TEST_P(ContainerConformance, ExistenceAndAttributesAreFetchedOncePerObject) {
  auto late = this->Open("late");
  bool exists = true;
  ASSERT_TRUE(late->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
  this->backend.Put("late", "now here", {{"Korvane_BlockNumber", "3"}});
  ASSERT_TRUE(late->Exists(exists).Succeeded());
  EXPECT_FALSE(exists) << "an absent object stays absent for its handle";

  auto o = this->Open("late");
  EXPECT_EQ(o->GetName(), CString(u"late"));
  ASSERT_TRUE(o->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(this->Container().DeleteObjectSync(CString(u"late")).Succeeded());
  // The handle answers from what it fetched with the existence.
  this->ExpectSizeAndItem(*o, 8, u"Korvane_BlockNumber", u"3");

  ASSERT_TRUE(this->Open("late")->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
}

TYPED_TEST_P(ContainerConformance, RefusalsOfAMissingObjectNameTheWordAndTheObject) {
  auto o = this->Open("missing");
  CString value;
  ULONGLONG size = 0;
  this->ExpectCallFailed(o->DownloadAttributes(size), TypeParam::kObjectDownloadWord, "missing");
  this->ExpectCallFailed(this->Open("missing")->GetAttribute(CString(u"Korvane_Version"), value),
                         TypeParam::kObjectDownloadWord, "missing");
  this->ExpectCallFailed(this->Open("missing")->UploadAttributes(), TypeParam::kObjectUploadWord, "missing");
}

TYPED_TEST_P(ContainerConformance, MetadataGoesOutWithTheWriteAndTheUpload) {
  auto o = this->Open("F-0-1-1");
  ASSERT_TRUE(o->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"17")).Succeeded());
  ASSERT_TRUE(o->SetAttribute(CString(u"Korvane_Owner"), CString(u"AQAB")).Succeeded());
  ASSERT_TRUE(o->Write("seventeen", 9).Succeeded());
  bool exists = false;
  ASSERT_TRUE(o->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  EXPECT_TRUE(this->backend.Stored("F-0-1-1"));

  auto back = this->Open("F-0-1-1");
  CString v;
  ASSERT_TRUE(back->GetAttribute(CString(u"Korvane_BlockNumber"), v).Succeeded());
  EXPECT_EQ(v, CString(u"17"));
  ASSERT_TRUE(back->GetAttribute(CString(u"Korvane_Owner"), v).Succeeded());
  EXPECT_EQ(v, CString(u"AQAB"));
  // Unset items read as empty.
  for (const char16_t* unset : {u"Korvane_Version", u"Korvane_Group"}) {
    ASSERT_TRUE(back->GetAttribute(CString(unset), v).Succeeded());
    EXPECT_TRUE(v.IsEmpty()) << CString(unset).ToUtf8();
  }
  // One more item, stored by an upload without a write.
  ASSERT_TRUE(back->SetAttribute(CString(u"Korvane_Dacl"), CString(u"AgAc")).Succeeded());
  ASSERT_TRUE(back->UploadAttributes().Succeeded());

  auto third = this->Open("F-0-1-1");
  const std::vector<std::pair<const char16_t*, const char16_t*>> stored = {
      {u"Korvane_Dacl", u"AgAc"}, {u"Korvane_Owner", u"AQAB"}, {u"Korvane_BlockNumber", u"17"}};
  for (const auto& [key, text] : stored) {
    ASSERT_TRUE(third->GetAttribute(CString(key), v).Succeeded());
    EXPECT_EQ(v, CString(text)) << CString(key).ToUtf8();
  }
  ULONGLONG size = 0;
  ASSERT_TRUE(third->DownloadAttributes(size).Succeeded());
  EXPECT_EQ(size, 9u);
}

TYPED_TEST_P(ContainerConformance, AnEmptyWriteMakesAnEmptyObjectWithItsMetadata) {
  auto o = this->Open("dir/");
  ASSERT_TRUE(o->SetAttribute(CString(u"Korvane_CreationTime"), CString(u"42")).Succeeded());
  ASSERT_TRUE(o->Write(nullptr, 0).Succeeded());
  this->ExpectSizeAndItem(*this->Open("dir/"), 0, u"Korvane_CreationTime", u"42");
}

// The write path deletes before it writes: an absent object is no failure, and an object in the
// store's default class stays to be written over.
TYPED_TEST_P(ContainerConformance, DeleteBeforeAWriteKeepsADefaultObjectAndAcceptsAnAbsentOne) {
  this->backend.Put("d", "data");
  EXPECT_TRUE(this->Open("d")->Delete().Succeeded());
  EXPECT_TRUE(this->backend.Stored("d"));
  EXPECT_TRUE(this->Open("none")->Delete().Succeeded());
}

TYPED_TEST_P(ContainerConformance, AOneBlockObjectStandsForTheBlockItNames) {
  auto o = this->Open("one");
  ASSERT_TRUE(o->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"17")).Succeeded());
  const std::string data(1000, 'x');
  ASSERT_TRUE(o->Write(data.data(), DWORD(data.size())).Succeeded());

  const struct {
    const char* object;
    ULONGLONG first, count;
    bool found;
  } rows[] = {{"one", 17, 1, true}, {"one", 17, 0, true}, {"one", 18, 1, false}, {"one", 1, 1, false},
              {"absent", 17, 1, false}, {"absent", 17, 3, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.object << " " << row.first << "/" << row.count);
    auto h = this->Open(row.object);
    Blocks blocks;
    ASSERT_TRUE(h->ListBlocks(row.first, row.count, blocks).Succeeded());
    if (row.found) {
      EXPECT_EQ(blocks, (Blocks{{row.first, 1000}}));
      EXPECT_TRUE(h->BlockMatches(row.first, 1000, 1000, nullptr));
      EXPECT_FALSE(h->BlockMatches(row.first, 1000, 999, nullptr));
    } else {
      EXPECT_TRUE(blocks.empty());
      EXPECT_EQ(h->BlockMatches(row.first, 1000, 1000, nullptr), !TypeParam::kBlockMatchesOnlyListedBlocks);
    }
  }
}

// Blocks of an upload that did not end are found again by their numbers, so that the upload
// written again sends only what is missing.
TYPED_TEST_P(ContainerConformance, BlocksOfAnUploadToResumeAreFoundByTheirNumbers) {
  const std::string first(1024, 'p'), second(512, 'q');
  {
    auto o = this->Open("multi");
    cloudobjecttest::RecordingConnection connection;
    cloudobjecttest::RecordingContext context;
    ASSERT_TRUE(o->UploadBlock(&context, 20, 20, 2, first.data(), first.size(), nullptr, &connection, nullptr, 2, 0)
                    .Succeeded());
    ASSERT_TRUE(o->UploadBlock(&context, 21, 20, 2, second.data(), second.size(), nullptr, &connection, nullptr, 2, 0)
                    .Succeeded());
    ASSERT_TRUE(context.uploadLatch.WaitFor(2));
    if (TypeParam::kResumesFromCommittedBlocks) {
      ASSERT_TRUE(o->CommitBlocks(&context, 20, 2, &connection, 2, 0).Succeeded());
      ASSERT_TRUE(connection.finishedLatch.WaitFor(1));
    }
    std::lock_guard<std::mutex> g(context.lock);
    for (const auto& u : context.uploads) EXPECT_EQ(u.error, "");
  }
  this->backend.BlocksLeftForResume();

  auto o = this->Open("multi");
  Blocks blocks;
  ASSERT_TRUE(o->ListBlocks(20, 2, blocks).Succeeded());
  EXPECT_EQ(blocks, (Blocks{{20, 1024}, {21, 512}}));
  EXPECT_TRUE(o->BlockMatches(21, 512, 512, nullptr));
  EXPECT_FALSE(o->BlockMatches(21, 512, 511, nullptr));
  EXPECT_EQ(o->BlockMatches(22, 512, 512, nullptr), !TypeParam::kBlockMatchesOnlyListedBlocks);

  // Nothing stored under another name, and that is no failure.
  blocks.clear();
  ASSERT_TRUE(this->Open("other")->ListBlocks(20, 2, blocks).Succeeded());
  EXPECT_TRUE(blocks.empty());
}

// A copy (a rename's first phase) carries the metadata set on the target, hands back the echo
// value, and is complete when it calls back.
TYPED_TEST_P(ContainerConformance, ACopyCarriesTheNewMetadataAndIsCompleteWhenItCallsBack) {
  this->backend.Put("src", "copied bytes", {{"Korvane_Version", "1-1"}});
  auto o = this->Open("dst");
  ASSERT_TRUE(o->SetAttribute(CString(u"Korvane_Version"), CString(u"1-2")).Succeeded());
  Reported copied;
  int context = 0;
  ASSERT_TRUE(o->StartCopy(CString(u"src"), 77, &copied, &Reported::Copied, &context).Succeeded());
  ASSERT_TRUE(copied.done.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(copied.lock);
    EXPECT_EQ(copied.name, "src");
    EXPECT_EQ(copied.error, "");
    EXPECT_EQ(copied.echo, 77u);
    EXPECT_EQ(copied.context, &context);
  }
  EXPECT_TRUE(o->GetCopyStatus(CString(u"src"), CString(u"dst")).Succeeded());
  this->ExpectSizeAndItem(*this->Open("dst"), 12, u"Korvane_Version", u"1-2");
  EXPECT_EQ(copied.done.Count(), 1);
}

TYPED_TEST_P(ContainerConformance, TheReaderAndTheWriterAreMadeOnce) {
  auto o = this->Open("rw");
  EXPECT_FALSE(o->HasReader());
  CCloudTransferContext first, second;
  ASSERT_TRUE(o->CreateObjectWriter(&first).Succeeded());
  ASSERT_TRUE(o->CreateObjectReader(&first).Succeeded());
  auto* writer = HandlesPeek::Writer(*o);
  auto* reader = HandlesPeek::Reader(*o);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(o->CreateObjectWriter(&second).Succeeded());
  ASSERT_TRUE(o->CreateObjectReader(&second).Succeeded());
  EXPECT_EQ(HandlesPeek::Writer(*o), writer);
  EXPECT_EQ(HandlesPeek::Reader(*o), reader);
  EXPECT_TRUE(o->HasReader());
}

REGISTER_TYPED_TEST_SUITE_P(ContainerConformance, AttributesGoOutOnlyWithTheUploadAndAFreshHandleReadsThem,
                            MountedAttributesAreMediumProperties,
                            APropertyUpdateUploadsOnlyAChangeAndAFailedUploadKeepsTheOldValue,
                            StoreFailuresNameTheWordAndTheContainer, WithoutAHandleStoreCallsAnswerAStatus,
                            ObjectsAreDeletedSynchronouslyAndInTheBackground, BusyWhileBackgroundOperationsAreCounted,
                            OnlyStorageTierIsAnObjectProperty, ExistenceAndAttributesAreFetchedOncePerObject,
                            RefusalsOfAMissingObjectNameTheWordAndTheObject, MetadataGoesOutWithTheWriteAndTheUpload,
                            AnEmptyWriteMakesAnEmptyObjectWithItsMetadata,
                            DeleteBeforeAWriteKeepsADefaultObjectAndAcceptsAnAbsentOne,
                            AOneBlockObjectStandsForTheBlockItNames, BlocksOfAnUploadToResumeAreFoundByTheirNumbers,
                            ACopyCarriesTheNewMetadataAndIsCompleteWhenItCallsBack,
                            TheReaderAndTheWriterAreMadeOnce);

}  // namespace containertest
