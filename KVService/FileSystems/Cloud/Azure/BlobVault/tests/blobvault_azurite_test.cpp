// What only the blob file system's container and blob do, against azurite: the container's own
// calls, its lock against block completions, the archive-tier delete, block identifiers, copy
// states and tiers. Every
// test works in a container of its own, named with a random suffix. What every container and
// object does runs here too, from the container, transfer and listing suites (instantiated at
// the end).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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
#include "cloudobject_conformance.h"
#include "container_conformance.h"
#include "listing_conformance.h"

namespace {

using azuritetest::Client;
using bvtest::Account;
using cloudobjecttest::Inserts;

// A block identifier as the block writer makes it: Base64 of the block number, 8 bytes little-endian.
std::string BlockId(std::uint64_t number) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(number >> (8 * i));
  return azstore::Base64Encode(bytes, 8);
}

// A container medium named n over a new handle: nothing cached.
std::unique_ptr<CAzureBlobContainer> MountContainer(CSystem* system, const std::string& n) {
  auto medium = std::make_unique<CAzureBlobContainer>(system, false);
  medium->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(n)));
  auto handle = Account::Get()->CreateBlobContainer();
  handle->Initialise(CString::FromUtf8(n));
  medium->Attach(handle);
  return medium;
}

class BlobVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (azuritetest::AzuriteEndpoint().empty()) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    ASSERT_TRUE(Account::Get()) << "the configured account was not made";
    system = std::make_unique<KvTestSystem>();
    name = azuritetest::UniqueContainerName("bv");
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
  std::unique_ptr<CAzureBlobContainer> Mount(const std::string& n) { return MountContainer(&system->System(), n); }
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

// The container's own calls; what every container's calls answer is the container suite's.
TEST_F(BlobVault, TheContainersOwnCallsAnswerStatuses) {
  Account::Client().DeleteContainer(name);
  CStatus status = container->DeleteContainer();
  EXPECT_EQ(status.GetErrorCode(), cloud::kStorageCallFailed);
  auto inserts = Inserts(status);
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_EQ(inserts[1], "delete container");
  EXPECT_EQ(inserts[2], name);

  container->Dismounted();
  EXPECT_FALSE(container->IsAttached());
  bool flag = false;
  const std::vector<std::pair<const char*, CStatus>> calls = {
      {"exists", container->Exists(flag)},
      {"create", container->CreateIfNotExists(flag)},
      {"delete container", container->DeleteContainer()},
  };
  for (const auto& [what, status] : calls) {
    EXPECT_EQ(status.GetErrorCode(), blobvault::kNotMounted) << what;
    EXPECT_EQ(Inserts(status), std::vector<std::string>{name}) << what;
  }
  EXPECT_EQ(container->LastModified(), 0u);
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

// A restore checks the object's version and then reads it. For a small object both come from
// one request, whose bytes are the ones the version was checked against; a larger one, an empty
// one and an archived one cost a second request, and read and check as before.
TEST_F(BlobVault, VersionCheckAndReadOfASmallObjectAreOneRequest) {
  const auto counted = azuritetest::MakeAccount(u"counted", {{u"RetryMaxAttempts", u"0"}, {u"LogLevel", u"Verbose"}});
  ASSERT_TRUE(counted);
  static std::mutex lock;
  static std::vector<std::string> lines;
  blobgate::SetLogSink([](int level, const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    if (level == 4) lines.push_back(line);
  });
  struct Case {
    const char* blob;
    std::size_t size;
    const char* tier;  // set before the read when not null
    std::size_t requests;
  };
  const Case cases[] = {
      {"small", 1000, nullptr, 1},      {"edge", 64 * 1024, nullptr, 1}, {"larger", 64 * 1024 + 1, nullptr, 2},
      {"empty", 0, nullptr, 2},         {"cool", 5000, "Cool", 1},       {"archived", 5000, "Archive", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) data[i] = char(i * 7 + i / 253);
    Put(c.blob, data, {{"Korvane_Version", "3-1A"}});
    if (c.tier) Account::Client().SetTier(name, c.blob, c.tier);
    {
      std::lock_guard<std::mutex> g(lock);
      lines.clear();
    }
    auto handle = counted->CreateBlobContainer();
    handle->Initialise(CString::FromUtf8(name));
    CAzureBlobContainer medium(&system->System(), false);
    medium.SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(name)));
    medium.Attach(handle);
    refcnt_ptr<CCloudObject> object;
    ASSERT_TRUE(medium.CreateObject(CString::FromUtf8(c.blob), object).Succeeded());
    CString version;
    ASSERT_TRUE(object->GetAttribute(CString(u"Korvane_Version"), version).Succeeded());
    EXPECT_EQ(version, CString(u"3-1A"));
    ULONGLONG size = 0;
    ASSERT_TRUE(object->DownloadAttributes(size).Succeeded());
    EXPECT_EQ(size, c.size);
    if (std::strcmp(c.blob, "archived") != 0) {
      cloudobjecttest::RecordingConnection connection;
      const auto read = cloudobjecttest::ReadBack(*object, connection, c.size, c.size ? c.size : 1);
      EXPECT_EQ(std::string(read.begin(), read.end()), data);
    }
    std::size_t requests = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      for (const std::string& line : lines) requests += line.find("/" + name + "/" + c.blob) != std::string::npos;
    }
    EXPECT_EQ(requests, c.requests);
    if (c.tier && c.requests == 1) {
      // The read reported no tier: the object asks for it when it is wanted.
      CComVariant tier;
      ASSERT_TRUE(object->GetPropertyValue(CString(u"StorageTier"), tier).Succeeded());
      ASSERT_EQ(tier.vt, VT_LPWSTR);
      EXPECT_EQ(CString(tier.pwszVal), CString(u"cool"));
    }
  }
  blobgate::SetLogSink(nullptr);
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

// The block numbers of a committed list written by another client: the identifiers' layout is the
// store's, so it is checked against blocks this code did not write.
TEST_F(BlobVault, ListBlocksReadsTheNumbersOfACommittedBlockList) {
  const std::vector<std::pair<std::uint64_t, const char*>> parts = {{3, "aaaa"}, {4, "bbbbbb"}, {5, "c"}};
  std::vector<std::string> ids;
  for (const auto& [number, data] : parts) {
    Account::Client().PutBlock(name, "many", BlockId(number),
                               azstore::Upload{reinterpret_cast<const std::uint8_t*>(data), std::strlen(data)});
    ids.push_back(BlockId(number));
  }
  Account::Client().PutBlockList(name, "many", ids, {});
  std::map<ULONGLONG, ULONGLONG> blocks;
  ASSERT_TRUE(Open("many")->ListBlocks(3, 3, blocks).Succeeded());
  EXPECT_EQ(blocks, (std::map<ULONGLONG, ULONGLONG>{{3, 4}, {4, 6}, {5, 1}}));
}

// A write cut short before its commit: the blob does not exist, its staged blocks do, and a
// repeat of the write takes them up even after asking whether the blob exists.
TEST_F(BlobVault, ListBlocksReadsTheStagedBlocksOfABlobNeverCommitted) {
  for (const auto& [number, data] : std::vector<std::pair<std::uint64_t, const char*>>{{3, "aaaa"}, {4, "bbbbbb"}})
    Account::Client().PutBlock(name, "cut", BlockId(number),
                               azstore::Upload{reinterpret_cast<const std::uint8_t*>(data), std::strlen(data)});
  auto object = Open("cut");
  bool exists = true;
  ASSERT_TRUE(object->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
  std::map<ULONGLONG, ULONGLONG> blocks;
  ASSERT_TRUE(object->ListBlocks(3, 3, blocks).Succeeded());
  EXPECT_EQ(blocks, (std::map<ULONGLONG, ULONGLONG>{{3, 4}, {4, 6}}));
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

// A blob that was never the target of a copy has no valid copy state.
TEST_F(BlobVault, ABlobThatWasNeverCopiedHasAnInvalidCopyState) {
  Put("dst", "old");
  CStatus status = Open("dst")->GetCopyStatus(CString(u"src"), CString(u"dst"));
  EXPECT_EQ(status.GetErrorCode(), blobvault::kCopyNotSuccessful);
  EXPECT_EQ(Inserts(status), (std::vector<std::string>{"src", "dst", "invalid"}));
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

// ---------------------------------------------------------------------------------------------
// The cases every container and object keeps, over a fresh mounted container

class BlobVaultContainer {
 public:
  static constexpr DWORD kNotMountedCode = blobvault::kNotMounted;
  // A committed block stands for the wanted one when the sizes agree; nothing is registered.
  static constexpr bool kBlockMatchesOnlyListedBlocks = false;
  // A blob's block list is the committed one.
  static constexpr bool kResumesFromCommittedBlocks = true;
  static constexpr const char* kDownloadAttributesWord = "download attributes";
  static constexpr const char* kUploadAttributesWord = "upload metadata";
  static constexpr const char* kDeleteObjectWord = "delete blob";
  static constexpr const char* kObjectDownloadWord = "download attributes";
  static constexpr const char* kObjectUploadWord = "upload metadata";
  // For the transfer helpers' suite: a whole blob is uploaded from a stream, blocks may be of any
  // size (the S3 run's size keeps the data the same), and the block list goes in the order added.
  static constexpr const char16_t* kWholeObjectWord = u"upload from stream";
  static constexpr std::size_t kBlockSize = 5u << 20;
  static constexpr bool kBlocksInAnyOrder = false;

  bool Available(std::string& why) {
    why = "azurite is not running (scripts/test starts it)";
    return !azuritetest::AzuriteEndpoint().empty();
  }
  void SetUp() {
    ASSERT_TRUE(Account::Get()) << "the configured account was not made";
    m_system = std::make_unique<KvTestSystem>();
    m_name = azuritetest::UniqueContainerName("conf");
    m_container = MountContainer(&m_system->System(), m_name);
    bool created = false;
    ASSERT_TRUE(m_container->CreateIfNotExists(created).Succeeded());
    ASSERT_TRUE(created);
  }
  void TearDown() {
    m_container.reset();
    if (!m_name.empty()) try {
        Client().DeleteContainer(m_name);
      } catch (const std::exception&) {
      }
    m_system.reset();
  }

  CCloudContainer& Container() { return *m_container; }
  std::unique_ptr<CCloudContainer> Remount() { return MountContainer(&m_system->System(), m_name); }
  std::string Name() const { return m_name; }

  void Put(const std::string& blob, const std::string& data, const std::map<std::string, std::string>& metadata = {}) {
    Client().PutBlob(m_name, blob, azstore::Upload{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                     azstore::Metadata(metadata.begin(), metadata.end()));
  }
  bool Stored(const std::string& blob) { return Client().GetBlobProperties(m_name, blob, nullptr, nullptr); }
  void RemoveStore() { Client().DeleteContainer(m_name); }
  void BlocksLeftForResume() {}

 private:
  std::unique_ptr<KvTestSystem> m_system;
  std::string m_name;
  std::unique_ptr<CAzureBlobContainer> m_container;
};

}  // namespace

namespace containertest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobVault, ContainerConformance, ::testing::Types<BlobVaultContainer>);
}  // namespace containertest

namespace cloudobjecttest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobVault, CloudObjectConformance,
                               ::testing::Types<containertest::ContainerObjects<BlobVaultContainer>>);
}  // namespace cloudobjecttest

namespace listingtest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobVault, ListingConformance,
                               ::testing::Types<containertest::ContainerListing<BlobVaultContainer>>);
}  // namespace listingtest
