// The container and object cases every store keeps, run over BlobGate on azurite: a blob
// container of a connection-string account configured in the registry (the emulator's documented
// development account), readers and writers made by block blob facades, and listings by the
// container facade. Setup and checks go straight to the blob service through a client of their
// own, so that what the facades did is seen from outside them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AzureStorage/AzureStorage.h"
#include "BlobGate.h"
#include "CloudObject.h"
#include "StorageStatus.h"
#include "azurite_account.h"
#include "cloudobject_conformance.h"
#include "listing_conformance.h"
#include "transfer_conformance.h"

namespace {

using azuritetest::AzuriteEndpoint;
using azuritetest::Client;

constexpr const char16_t* kRegistryAccount = u"conformance";

// Request lines of every account of the process, when the account logs verbosely.
std::mutex g_logLock;
std::vector<std::string> g_lines;

// The account the facades work on, made once per process. Every request is logged, so that a case
// can see which were sent; listings go over pages of two.
struct Account {
  static refcnt_ptr<CStorageAccount> Get() {
    static const refcnt_ptr<CStorageAccount> account = [] {
      blobgate::SetLogSink([](int, const std::string& line) {
        std::lock_guard<std::mutex> g(g_logLock);
        g_lines.push_back(line);
      });
      return azuritetest::MakeAccount(kRegistryAccount, {{u"LogLevel", u"Verbose"}, {u"ListPageSize", u"2"}});
    }();
    return account;
  }
};

// A fresh container of the account per test, removed with its blobs afterwards.
class AzuriteContainer {
 public:
  bool Available(std::string& why) {
    why = "KV_AZURITE_BLOB_ENDPOINT is not set";
    return !AzuriteEndpoint().empty();
  }
  void SetUp() {
    ASSERT_TRUE(Account::Get()) << "the configured account was not found";
    m_name = azuritetest::UniqueContainerName("conf");
    m_container = Account::Get()->CreateBlobContainer();
    ASSERT_TRUE(m_container);
    m_container->Initialise(CString::FromUtf8(m_name));
    ASSERT_TRUE(m_container->CreateIfNotExists());
  }
  void TearDown() {
    m_container = refcnt_ptr<CStorageAccount::CBlobContainer>();
    if (m_name.empty()) return;
    try {
      Client().DeleteContainer(m_name);
    } catch (const std::exception&) {
      // Already gone (a case that breaks the listing removes it).
    }
  }

  void Put(const std::string& name, const std::vector<std::uint8_t>& data, const azstore::Metadata& metadata = {}) {
    try {
      Client().PutBlob(m_name, name, azstore::Upload{data.data(), data.size()}, metadata);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
  bool Get(const std::string& name, std::string& body) {
    try {
      if (!Client().GetBlobProperties(m_name, name, nullptr, nullptr)) return false;
      const auto bytes = Client().Read(m_name, name, UINT64_MAX, 0);
      body.assign(bytes.begin(), bytes.end());
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
      return false;
    }
  }
  std::string Metadata(const std::string& name, const std::string& key) {
    azstore::Metadata metadata;
    try {
      EXPECT_TRUE(Client().GetBlobProperties(m_name, name, nullptr, &metadata));
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  }
  // A block blob facade of the container, with its local metadata set.
  refcnt_ptr<CStorageAccount::CBlockBlob> Blob(const std::string& name, const transfertest::Meta& metadata = {}) {
    auto blob = m_container->CreateBlockBlob();
    EXPECT_TRUE(blob);
    if (!blob) return blob;
    blob->Initialise(CString::FromUtf8(name));
    for (const auto& [key, value] : metadata) blob->SetAttribute(CString::FromUtf8(key), CString::FromUtf8(value));
    return blob;
  }
  CStorageAccount::CBlobContainer& Container() { return *m_container; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  refcnt_ptr<CStorageAccount::CBlobContainer> m_container;
};

// --- readers and writers -------------------------------------------------------------------------

class BlobTransferBackend : public AzuriteContainer {
 public:
  static constexpr const char16_t* kWholeObjectWord = u"upload from stream";
  // The service takes blocks of any size; the cases keep the size the S3 run needs for the same data.
  static constexpr std::size_t kBlockSize = 5u << 20;

  void Put(const std::string& name, const std::vector<std::uint8_t>& data) { AzuriteContainer::Put(name, data); }
  refcnt_ptr<CCloudInterface::CObjectReader> NewReader(const std::string& name, void* context) {
    auto blob = Blob(name);
    if (!blob) return {};
    auto reader = blob->CreateBlockReader();
    if (reader) reader->SetContext(context);
    return reader;
  }
  refcnt_ptr<CCloudInterface::CObjectWriter> NewWriter(const std::string& name, const transfertest::Meta& metadata) {
    auto blob = Blob(name, metadata);
    return blob ? blob->CreateBlockWriter() : refcnt_ptr<CCloudInterface::CObjectWriter>();
  }
  // Uncommitted blocks stay with the blob; a new writer needs nothing but their numbers, which the
  // case enters. The blob's metadata goes with the block list, so the write path sets it again.
  refcnt_ptr<CCloudInterface::CObjectWriter> ResumeWriter(const std::string& name, std::uint64_t,
                                                          const std::vector<std::uint64_t>&, std::size_t,
                                                          const transfertest::Meta& metadata) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_lines.clear();
    return NewWriter(name, metadata);
  }
  // Only the missing block was sent (block 42: the Base64 of its eight little-endian bytes), then
  // one block list. An answered request logs one line with its status.
  void ResumeEnded() {
    std::lock_guard<std::mutex> g(g_logLock);
    std::vector<std::string> blocks;
    int lists = 0;
    for (const auto& l : g_lines) {
      if (l.find(" -> ") == std::string::npos) continue;
      if (l.find("?comp=blocklist") != std::string::npos) ++lists;
      if (l.find("?comp=block&") != std::string::npos) blocks.push_back(l.substr(l.find("blockid=") + 8, 14));
    }
    EXPECT_EQ(blocks, std::vector<std::string>{"KgAAAAAAAAA%3D"});
    EXPECT_EQ(lists, 1);
  }
};

// --- listings ------------------------------------------------------------------------------------

class BlobListingBackend : public AzuriteContainer {
 public:
  CStatus List(const CString& prefix, DWORD groups, bool metadata, DWORD format, void* user,
               CCloudInterface::ListCallback callback, void* context) {
    try {
      Container().ListBlobsAsync(prefix, groups, metadata, format, user, callback, context);
      return {};
    } catch (const std::exception& e) {
      return CErrorGenMessage(__FILE__, __LINE__, cloud::kStorageCallFailed, CString::FromUtf8(e.what()), u"list blobs",
                              CString::FromUtf8(Name()));
    }
  }
  void Put(const std::string& name, const std::map<std::string, std::string>& metadata = {}) {
    AzuriteContainer::Put(name, std::vector<std::uint8_t>(name.begin(), name.end()),
                          azstore::Metadata(metadata.begin(), metadata.end()));
  }
  // A container that is gone answers every listing request with an error.
  void BreakListing() { Client().DeleteContainer(Name()); }
};

// --- cloud objects -------------------------------------------------------------------------------

// The least cloud object over a block blob that the transfer helpers need: its name, its size and
// its reader and writer from the blob facade. The blob file system's own object does the rest.
class BlobObject : public CCloudObject {
 public:
  explicit BlobObject(refcnt_ptr<CStorageAccount::CBlockBlob> blob) : m_blob(std::move(blob)) {}

  CStatus Exists(bool& bExists) override {
    return Call(u"exists", [&] { bExists = m_blob->Exists(); });
  }
  CString GetName() override { return m_blob->GetName(); }
  CStatus DownloadAttributes(ULONGLONG& nSize) override {
    return Call(u"download attributes", [&] {
      m_blob->DownloadAttributes();
      nSize = m_blob->GetSize();
    });
  }
  CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD) override {
    return CreateObjectReaderOnce(pContext, u"create object reader", [&](refcnt_ptr<CCloudInterface::CObjectReader>& r) {
      r = m_blob->CreateBlockReader();
      return CStatus();
    });
  }
  CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD) override {
    return CreateObjectWriterOnce(pContext, u"create object writer", [&](refcnt_ptr<CCloudInterface::CObjectWriter>& w) {
      w = m_blob->CreateBlockWriter();
      return CStatus();
    });
  }

  // Not needed by the transfer helpers.
  CStatus GetAttribute(const CString&, CString&) override { return NotHere(); }
  CStatus SetAttribute(const CString&, const CString&) override { return NotHere(); }
  CStatus UploadAttributes() override { return NotHere(); }
  CStatus Write(const void*, DWORD) override { return NotHere(); }
  CStatus Delete() override { return NotHere(); }
  CStatus ListBlocks(ULONGLONG, ULONGLONG, std::map<ULONGLONG, ULONGLONG>&) override { return NotHere(); }
  bool BlockMatches(ULONGLONG, ULONGLONG, DWORD, const void*) override { return false; }
  CStatus StartCopy(const CString&, DWORD, void*, CCloudInterface::CopyCallback, void*) override { return NotHere(); }
  CStatus GetCopyStatus(const CString&, const CString&) override { return NotHere(); }
  CStatus GetPropertyValue(const CString&, VARIANT&) override { return NotHere(); }
  CStatus SetPropertyValue(const CString&, const _KV_PROPERTY_VALUE*) override { return NotHere(); }

 private:
  template <class F>
  CStatus Call(const char16_t* word, F&& f) {
    try {
      f();
      return {};
    } catch (const std::exception& e) {
      return CErrorGenMessage(__FILE__, __LINE__, cloud::kStorageCallFailed, CString::FromUtf8(e.what()), word, GetName());
    }
  }
  static CStatus NotHere() { return CErrorNumber::OsError(__FILE__, __LINE__, 50); }

  refcnt_ptr<CStorageAccount::CBlockBlob> m_blob;
};

class BlobObjectBackend : public AzuriteContainer {
 public:
  static constexpr const char16_t* kWholeObjectWord = u"upload from stream";
  static constexpr std::size_t kBlockSize = 5u << 20;
  // The block list is committed in the order the blocks were added (the block numbers only name
  // them), so the blocks of an object go up in order.
  static constexpr bool kBlocksInAnyOrder = false;

  std::unique_ptr<CCloudObject> NewObject(const std::string& name) {
    auto blob = Blob(name);
    return blob ? std::make_unique<BlobObject>(blob) : nullptr;
  }
};

}  // namespace

namespace transfertest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobGate, TransferConformance, ::testing::Types<BlobTransferBackend>);
}  // namespace transfertest

namespace listingtest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobGate, ListingConformance, ::testing::Types<BlobListingBackend>);
}  // namespace listingtest

namespace cloudobjecttest {
INSTANTIATE_TYPED_TEST_SUITE_P(BlobGate, CloudObjectConformance, ::testing::Types<BlobObjectBackend>);
}  // namespace cloudobjecttest
