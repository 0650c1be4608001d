// The blob file system's container and blob against azurite: the store calls and their failure
// statuses, the container's metadata as medium properties and its lock against block
// completions, blob existence, the archive-tier delete, block lists, copies and tiers. Every test
// works in a container of its own, named with a random suffix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AzureBlob.h"
#include "AzureBlobContainer.h"
#include "AzureStorage/AzureStorage.h"
#include "AzureStorage/Signing.h"
#include "BlobVaultStatus.h"
#include "KVService/Coding.h"
#include "KvTestSystem.h"
#include "blobvault_azurite_support.h"

namespace {

using namespace bvtest;

// A block identifier as the block writer makes it: Base64 of the block number, 8 bytes little-endian.
std::string BlockId(std::uint64_t number) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(number >> (8 * i));
  return azstore::Base64Encode(bytes, 8);
}

class BlobVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_AZURITE_BLOB_ENDPOINT")) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    ASSERT_TRUE(Account::Get()) << "the configured account was not made";
    system = std::make_unique<KvTestSystem>();
    name = "bv" + Suffix();
    container = Mount(name);
    bool created = false;
    ASSERT_TRUE(container->CreateIfNotExists(created).Succeeded());
    EXPECT_TRUE(created);
  }
  void TearDown() override {
    container.reset();
    if (!name.empty()) try {
        Account::Client().DeleteContainer(name);
      } catch (const std::exception&) {
      }
    system.reset();
  }

  // A container medium named n over a new handle: nothing cached.
  std::unique_ptr<CAzureBlobContainer> Mount(const std::string& n) {
    auto medium = std::make_unique<CAzureBlobContainer>(&system->System(), false);
    medium->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(n)));
    auto handle = Account::Get()->CreateBlobContainer();
    handle->Initialise(CString::FromUtf8(n));
    medium->Attach(handle);
    return medium;
  }
  refcnt_ptr<CStorageAccount::CBlockBlob> BlobHandle(const std::string& blob) {
    auto handle = Account::Get()->CreateBlobContainer();
    handle->Initialise(CString::FromUtf8(name));
    auto b = handle->CreateBlockBlob();
    b->Initialise(CString::FromUtf8(blob));
    return b;
  }
  refcnt_ptr<CCloudObject> Open(const std::string& blob) {
    refcnt_ptr<CCloudObject> o;
    EXPECT_TRUE(container->CreateObject(CString::FromUtf8(blob), o).Succeeded());
    return o;
  }
  void Put(const std::string& blob, const std::string& data, const azstore::Metadata& metadata = {}) {
    Account::Client().PutBlob(name, blob, azstore::Upload{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                              metadata);
  }
  bool Stored(const std::string& blob) { return Account::Client().GetBlobProperties(name, blob, nullptr, nullptr); }
  std::string StoredAttribute(const std::string& key) {
    azstore::Metadata metadata;
    Account::Client().GetContainerProperties(name, nullptr, &metadata);
    auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
  }

  std::unique_ptr<KvTestSystem> system;
  std::string name;
  std::unique_ptr<CAzureBlobContainer> container;
};

// ---------------------------------------------------------------------------------------------
// The container

TEST_F(BlobVault, ContainerIsCreatedOnceFoundAndDeleted) {
  bool created = true;
  ASSERT_TRUE(container->CreateIfNotExists(created).Succeeded());
  EXPECT_FALSE(created);
  bool exists = false;
  ASSERT_TRUE(container->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  EXPECT_NE(container->LastModified(), 0u) << "Exists loads the properties";
  EXPECT_FALSE(container->IsMetadataContainer());
  EXPECT_TRUE(CAzureBlobContainer(&system->System(), true).IsMetadataContainer());

  ASSERT_TRUE(container->DeleteContainer().Succeeded());
  ASSERT_TRUE(Mount(name)->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
}

TEST_F(BlobVault, WithoutAHandleStoreCallsAnswerAStatus) {
  container->Dismounted();
  EXPECT_FALSE(container->IsAttached());
  bool flag = false;
  refcnt_ptr<CCloudObject> object;
  const std::vector<std::pair<const char*, CStatus>> calls = {
      {"exists", container->Exists(flag)},
      {"create", container->CreateIfNotExists(flag)},
      {"delete container", container->DeleteContainer()},
      {"download", container->DownloadAttributes()},
      {"upload", container->UploadAttributes()},
      {"create object", container->CreateObject(CString(u"o"), object)},
      {"list", container->ListObjectsAsync(CString(u""), 0, false, 0, nullptr, nullptr, nullptr)},
      {"delete", container->DeleteObjectSync(CString(u"o"))},
      {"delete async", container->DeleteObjectAsync(CString(u"o"), nullptr, nullptr, nullptr)},
  };
  for (const auto& [what, status] : calls) {
    EXPECT_EQ(status.GetErrorCode(), blobvault::kNotMounted) << what;
    EXPECT_EQ(Inserts(status), std::vector<std::string>{name}) << what;
  }
  EXPECT_FALSE(object);
  EXPECT_TRUE(container->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
  EXPECT_FALSE(container->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1")));
  EXPECT_EQ(container->LastModified(), 0u);
  container->ThrottleUploads(1);  // nothing to wait for
}

TEST_F(BlobVault, StorageFailuresNameTheWordAndTheContainerOrBlob) {
  Account::Client().DeleteContainer(name);
  struct Row {
    const char* word;
    std::string name;
    CStatus status;
  };
  const std::vector<Row> rows = {
      {"download attributes", name, container->DownloadAttributes()},
      {"upload metadata", name, container->UploadAttributes()},
      {"delete container", name, container->DeleteContainer()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.status.GetErrorCode(), cloud::kStorageCallFailed) << row.word;
    auto inserts = Inserts(row.status);
    ASSERT_EQ(inserts.size(), 3u) << row.word;
    EXPECT_FALSE(inserts[0].empty()) << "the library's text";
    EXPECT_EQ(inserts[1], row.word);
    EXPECT_EQ(inserts[2], row.name);
  }
}

TEST_F(BlobVault, OnlyStorageTierIsAnObjectProperty) {
  const std::vector<std::pair<const char16_t*, CCloudContainer::ePropertyType>> rows = {
      {u"StorageTier", CCloudContainer::Object},
      {u"storagetier", CCloudContainer::Object},
      {u"Tier", CCloudContainer::None},
      {u"StorageTiers", CCloudContainer::None},
  };
  for (const auto& [n, type] : rows) EXPECT_EQ(container->GetObjectPropertyType(CString(n)), type) << CString(n).ToUtf8();
}

TEST_F(BlobVault, BusyWhileBackgroundOperationsAreCounted) {
  EXPECT_FALSE(container->IsBusy());
  container->GetBackgroundOperationCounter()->fetch_add(1);
  container->Dismounted();
  EXPECT_TRUE(container->IsBusy()) << "still counted after the dismount";
  container->GetBackgroundOperationCounter()->fetch_sub(1);
  EXPECT_FALSE(container->IsBusy());
}

TEST_F(BlobVault, ContainerMetadataItemsAreMediumProperties) {
  ASSERT_TRUE(container->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"77")));
  EXPECT_FALSE(container->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"77")));
  ASSERT_TRUE(container->UploadAttributes().Succeeded());

  auto medium = Mount(name);
  ASSERT_TRUE(medium->DownloadAttributes().Succeeded());
  DWORD base = 0;
  ASSERT_TRUE(CAzureBlobContainer(&system->System(), false).CPropertySet::CountProperties(base).Succeeded());
  DWORD count = 0;
  ASSERT_TRUE(medium->CountProperties(count).Succeeded());
  EXPECT_EQ(count, base + 1);

  _KV_PROPERTY templ;
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 8;
  std::vector<BYTE> buffer(_KV_PROPERTY::Size * (base + 1) + 100, 0xEE);
  BYTE* cursor = buffer.data();
  DWORD remaining = DWORD(buffer.size());
  ASSERT_TRUE(medium->EnumerateProperties(templ, remaining, cursor).Succeeded());
  EXPECT_EQ(remaining, 100u);
  // The last record is the item's: kind 5, the template's two fields, flag 1, the name.
  const BYTE* mine = buffer.data() + _KV_PROPERTY::Size * base;
  EXPECT_EQ(kv::GetU32(mine), 5u);
  EXPECT_EQ(kv::GetU64(mine + 8), 0x1122334455667788ull);
  EXPECT_EQ(kv::GetU32(mine + 16), 8u);
  EXPECT_EQ(mine[20], 1);
  _KV_PROPERTY record;
  ASSERT_TRUE(record.Decode(mine, _KV_PROPERTY::Size));
  EXPECT_EQ(record.Name, CString(u"Korvane_VolumeID"));

  _KV_PROPERTY_VALUE value;
  ASSERT_TRUE(medium->GetProperty(record, value).Succeeded());
  EXPECT_EQ(value.TextValue, CString(u"77"));
  record.Name = CString(u"Korvane_Absent");
  ASSERT_TRUE(medium->GetProperty(record, value).Succeeded());
  EXPECT_TRUE(value.TextValue.IsEmpty());
}

TEST_F(BlobVault, UpdatingAPropertyUploadsOnlyAChangeAndAFailedUploadPutsTheOldValueBack) {
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"Korvane_TextLabel");
  value.Kind = _KV_PROPERTY_VALUE::Text;

  container->SetAttribute(CString(u"Korvane_TextLabel"), CString(u"same"));  // never uploaded
  value.TextValue = CString(u"same");
  ASSERT_TRUE(container->UpdateProperty(value, false).Succeeded());
  EXPECT_EQ(StoredAttribute("Korvane_TextLabel"), "");

  value.TextValue = CString(u"new");
  ASSERT_TRUE(container->UpdateProperty(value, false).Succeeded());
  EXPECT_EQ(StoredAttribute("Korvane_TextLabel"), "new");

  Account::Client().DeleteContainer(name);
  value.TextValue = CString(u"newer");
  CStatus status = container->UpdateProperty(value, false);
  EXPECT_EQ(status.GetErrorCode(), cloud::kStorageCallFailed);
  EXPECT_EQ(container->GetAttribute(CString(u"Korvane_TextLabel")), CString(u"new"));
}

// Block completions on storage threads set and store the last written block while operation
// threads read, set and store other items of the same metadata. Without one lock over all of
// them the map is changed while it is read or sent (a sanitizer reports it; without one the
// process may crash), and a value set in between may never be stored.
TEST_F(BlobVault, BlockCompletionsAndPropertyWorkShareTheMetadataSafely) {
  constexpr int kBlocks = 24;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> storage;
  std::atomic<int> next{0};
  for (int t = 0; t < 3; ++t)
    storage.emplace_back([&] {
      for (int b; (b = next.fetch_add(1)) < kBlocks;) {
        ASSERT_TRUE(container->BeginBlockUpload(ULONGLONG(b)).Succeeded());
        ASSERT_TRUE(container->EndBlockUpload(ULONGLONG(b)).Succeeded());
      }
    });
  std::vector<std::thread> operations;
  for (int t = 0; t < 2; ++t)
    operations.emplace_back([&, t] {
      _KV_PROPERTY_VALUE value;
      value.Head.Name = CString::FromUtf8("Korvane_Label" + std::to_string(t));
      value.Kind = _KV_PROPERTY_VALUE::Text;
      for (int i = 0; !stop.load() || i < 3; ++i) {
        container->GetAttribute(CString(CCloudContainer::LastWrittenBlockAttribute));
        DWORD count = 0;
        container->CountProperties(count);
        value.TextValue = kv::Format(u"%d", i);
        ASSERT_TRUE(container->UpdateProperty(value, false).Succeeded());
        reads.fetch_add(1);
      }
    });
  for (auto& th : storage) th.join();
  stop.store(true);
  for (auto& th : operations) th.join();

  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(container->GetLastWrittenBlock(1), ULONGLONG(kBlocks));
  EXPECT_EQ(StoredAttribute("Korvane_LastWrittenBlock"), std::to_string(kBlocks));
  // Every item is stored as last set: the final uploads carried them all.
  ASSERT_TRUE(container->UploadAttributes().Succeeded());
  auto medium = Mount(name);
  ASSERT_TRUE(medium->DownloadAttributes().Succeeded());
  for (int t = 0; t < 2; ++t) {
    const CString key = CString::FromUtf8("Korvane_Label" + std::to_string(t));
    EXPECT_EQ(medium->GetAttribute(key), container->GetAttribute(key));
  }
}

// ---------------------------------------------------------------------------------------------
// The blob

TEST_F(BlobVault, ExistenceAndAttributesAreFetchedOncePerObject) {
  Put("f/1", "hello", {{"Korvane_BlockNumber", "3"}});
  auto object = Open("f/1");
  bool exists = false;
  ASSERT_TRUE(object->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  EXPECT_EQ(object->GetName(), CString(u"f/1"));
  Account::Client().DeleteBlob(name, "f/1");  // the object keeps what it loaded
  ULONGLONG size = 0;
  ASSERT_TRUE(object->DownloadAttributes(size).Succeeded());
  EXPECT_EQ(size, 5u);
  CString value;
  ASSERT_TRUE(object->GetAttribute(CString(u"Korvane_BlockNumber"), value).Succeeded());
  EXPECT_EQ(value, CString(u"3"));

  auto missing = Open("f/1");
  ASSERT_TRUE(missing->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
  CStatus status = Open("f/1")->GetAttribute(CString(u"Korvane_BlockNumber"), value);
  EXPECT_EQ(status.GetErrorCode(), cloud::kStorageCallFailed);
  auto inserts = Inserts(status);
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_EQ(inserts[1], "download attributes");
  EXPECT_EQ(inserts[2], "f/1");
}

TEST_F(BlobVault, WrittenAttributesAndMetadataGoOut) {
  auto object = Open("w");
  ASSERT_TRUE(object->SetAttribute(CString(u"Korvane_BlockNumber"), CString(u"9")).Succeeded());
  ASSERT_TRUE(object->Write("abc", 3).Succeeded());
  bool exists = false;
  ASSERT_TRUE(object->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(object->SetAttribute(CString(u"Korvane_Extra"), CString(u"x")).Succeeded());
  ASSERT_TRUE(object->UploadAttributes().Succeeded());
  CString value;
  auto again = Open("w");
  ASSERT_TRUE(again->GetAttribute(CString(u"Korvane_Extra"), value).Succeeded());
  EXPECT_EQ(value, CString(u"x"));
  ASSERT_TRUE(again->GetAttribute(CString(u"Korvane_BlockNumber"), value).Succeeded());
  EXPECT_EQ(value, CString(u"9"));
}

TEST_F(BlobVault, DeleteRemovesOnlyAnArchiveTierBlob) {
  struct Row {
    const char* tier;  // null: no blob
    bool kept;
  };
  const std::vector<Row> rows = {{"Hot", true}, {"Cool", true}, {"Archive", false}, {nullptr, false}};
  for (const auto& row : rows) {
    const std::string blob = std::string("d/") + (row.tier ? row.tier : "none");
    if (row.tier) {
      Put(blob, "data");
      Account::Client().SetTier(name, blob, row.tier);
    }
    EXPECT_TRUE(Open(blob)->Delete().Succeeded()) << blob;
    EXPECT_EQ(Stored(blob), row.kept) << blob;
  }
}

// A file rewritten over its archive-tier blob: Delete removes the blob, and the rewrite asks
// which of its blocks are stored already. The removed blob's block must not be offered, or the
// rewrite sends nothing, reports success and the file is gone.
TEST_F(BlobVault, ARemovedBlobReadsAsAbsentAndKeepsItsMetadata) {
  Put("a/7", "block seven", {{"Korvane_BlockNumber", "7"}, {"Korvane_Owner", "S-1-5-18"}});
  Account::Client().SetTier(name, "a/7", "Archive");
  auto object = Open("a/7");
  ASSERT_TRUE(object->Delete().Succeeded());
  ASSERT_FALSE(Stored("a/7"));

  bool exists = true;
  ASSERT_TRUE(object->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
  std::map<ULONGLONG, ULONGLONG> blocks;
  ASSERT_TRUE(object->ListBlocks(7, 1, blocks).Succeeded());
  EXPECT_TRUE(blocks.empty());
  blocks.clear();
  ASSERT_TRUE(object->ListBlocks(7, 3, blocks).Succeeded());
  EXPECT_TRUE(blocks.empty());
  // The items it carried go on into the new blob.
  CString owner;
  ASSERT_TRUE(object->GetAttribute(CString(u"Korvane_Owner"), owner).Succeeded());
  EXPECT_EQ(owner, CString(u"S-1-5-18"));
  ASSERT_TRUE(object->Write("block seven", 11).Succeeded());
  azstore::Metadata metadata;
  ASSERT_TRUE(Account::Client().GetBlobProperties(name, "a/7", nullptr, &metadata));
  EXPECT_EQ(metadata["Korvane_Owner"], "S-1-5-18");
}

TEST_F(BlobVault, ListBlocksOfOneBlockAndOfManyBlockBlobs) {
  Put("one", "12345", {{"Korvane_BlockNumber", "7"}});
  const std::vector<std::pair<std::uint64_t, const char*>> parts = {{3, "aaaa"}, {4, "bbbbbb"}, {5, "c"}};
  std::vector<std::string> ids;
  for (const auto& [number, data] : parts) {
    Account::Client().PutBlock(name, "many", BlockId(number),
                               azstore::Upload{reinterpret_cast<const std::uint8_t*>(data), std::strlen(data)});
    ids.push_back(BlockId(number));
  }
  Account::Client().PutBlockList(name, "many", ids, {});

  using Map = std::map<ULONGLONG, ULONGLONG>;
  struct Row {
    const char* blob;
    ULONGLONG first, count;
    Map expected;
  };
  const std::vector<Row> rows = {
      {"one", 7, 1, {{7, 5}}},  {"one", 8, 1, {}},           {"one", 7, 0, {{7, 5}}},
      {"none", 7, 1, {}},       {"many", 3, 3, {{3, 4}, {4, 6}, {5, 1}}},
      {"none", 3, 3, {}},
  };
  for (const auto& row : rows) {
    Map blocks;
    ASSERT_TRUE(Open(row.blob)->ListBlocks(row.first, row.count, blocks).Succeeded()) << row.blob;
    EXPECT_EQ(blocks, row.expected) << row.blob << " " << row.first << "/" << row.count;
  }
}

TEST_F(BlobVault, ABlockIsReusableExactlyWhenTheSizesAgree) {
  auto object = Open("r");
  EXPECT_TRUE(object->BlockMatches(1, 4194304, 4194304, nullptr));
  EXPECT_FALSE(object->BlockMatches(1, 4194304, 4194303, nullptr));
  EXPECT_FALSE(object->BlockMatches(1, 0, 1, nullptr));
}

TEST_F(BlobVault, CopyStatusTexts) {
  struct Row {
    int status;
    const char* text;  // null: success
  };
  const std::vector<Row> rows = {{0, "invalid"}, {1, "pending"}, {2, nullptr},
                                 {3, "aborted"}, {4, "failed"},  {9, "unknown (9)"}};
  for (const auto& row : rows) {
    CStatus s = CAzureBlob::CopyStatusResult(__FILE__, __LINE__, row.status, CString(u"src"), CString(u"dst"));
    if (!row.text) {
      EXPECT_TRUE(s.Succeeded()) << row.status;
      continue;
    }
    EXPECT_EQ(s.GetErrorCode(), blobvault::kCopyNotSuccessful) << row.status;
    EXPECT_EQ(Inserts(s), (std::vector<std::string>{"src", "dst", row.text})) << row.status;
  }
}

struct Copied {
  std::mutex lock;
  std::condition_variable done;
  bool called = false;
  std::string error;
};

TEST_F(BlobVault, ACopyIsStartedAndItsStatusRead) {
  Put("src", "copy me");
  auto target = Open("dst");
  // A blob that was never the target of a copy has no valid copy state.
  Put("dst", "old");
  CStatus status = target->GetCopyStatus(CString(u"src"), CString(u"dst"));
  EXPECT_EQ(Inserts(status), (std::vector<std::string>{"src", "dst", "invalid"}));

  Copied copied;
  ASSERT_TRUE(target
                  ->StartCopy(CString(u"src"), 5, &copied,
                              [](void* user, void*, const char16_t*, const char16_t*, const char* error, std::uint32_t,
                                 CCloudInterface::MetadataGetter, void*) {
                                auto* c = static_cast<Copied*>(user);
                                std::lock_guard<std::mutex> g(c->lock);
                                c->called = true;
                                c->error = error ? error : "";
                                c->done.notify_all();
                              },
                              nullptr)
                  .Succeeded());
  {
    std::unique_lock<std::mutex> g(copied.lock);
    ASSERT_TRUE(copied.done.wait_for(g, std::chrono::seconds(30), [&] { return copied.called; }));
    EXPECT_EQ(copied.error, "");
  }
  EXPECT_TRUE(target->GetCopyStatus(CString(u"src"), CString(u"dst")).Succeeded());
  EXPECT_EQ(Account::Client().Read(name, "dst", UINT64_MAX, 0).size(), 7u);
}

TEST_F(BlobVault, TheStorageTierIsReadAndSet) {
  Put("t", "tiered");
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"StorageTier");
  value.Kind = _KV_PROPERTY_VALUE::Text;
  value.TextValue = CString(u"cool");
  ASSERT_TRUE(Open("t")->SetPropertyValue(CString(u"StorageTier"), &value).Succeeded());
  // The tier is read from the properties the object loaded, as the framework's callers do first.
  auto object = Open("t");
  ULONGLONG size = 0;
  ASSERT_TRUE(object->DownloadAttributes(size).Succeeded());
  CComVariant tier;
  ASSERT_TRUE(object->GetPropertyValue(CString(u"StorageTier"), tier).Succeeded());
  ASSERT_EQ(tier.vt, VT_LPWSTR);
  EXPECT_EQ(CString(tier.pwszVal), CString(u"cool"));

  value.TextValue = CString(u"lukewarm");
  CStatus status = Open("t")->SetPropertyValue(CString(u"StorageTier"), &value);
  EXPECT_EQ(status.GetErrorCode(), cloud::kStorageCallFailed);
  EXPECT_EQ(Inserts(status).at(1), "set property value");
  EXPECT_EQ(Open("t")->SetPropertyValue(CString(u"StorageTier"), nullptr).GetErrorCode(), kvcode::BadRecord);
}

// The reader and the writer are made once: a second call keeps the first and its context.
class ExposedBlob : public CAzureBlob {
 public:
  using CAzureBlob::CAzureBlob;
  CCloudInterface::CObjectReader* Reader() { return m_pObjectReader.get(); }
  CCloudInterface::CObjectWriter* Writer() { return m_pObjectWriter.get(); }
};

TEST_F(BlobVault, TheReaderAndTheWriterAreMadeOnce) {
  ExposedBlob blob(BlobHandle("rw"));
  auto* first = reinterpret_cast<CCloudTransferContext*>(0x10);
  auto* second = reinterpret_cast<CCloudTransferContext*>(0x20);
  ASSERT_TRUE(blob.CreateObjectReader(first).Succeeded());
  auto* reader = blob.Reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(blob.CreateObjectReader(second).Succeeded());
  EXPECT_EQ(blob.Reader(), reader);
  ASSERT_TRUE(blob.CreateObjectWriter(first).Succeeded());
  auto* writer = blob.Writer();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(blob.CreateObjectWriter(second).Succeeded());
  EXPECT_EQ(blob.Writer(), writer);
}

}  // namespace
