// A blob container inside the library: its cached properties and metadata, the in-flight counts
// every blob, reader and writer made from it shares, and the objects a listing hands its callback.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "AccountImpl.h"
#include "Throttle.h"

class CBlobContainerRep : public Representation {
 public:
  CString name;
  std::string utf8Name;
  azstore::Properties properties;
  azstore::Metadata metadata;
  blobgate::CTransferCounts counts;
};

namespace blobgate {

// Metadata as the facades change it locally: an empty value removes the item. True when the
// metadata changed.
bool SetMetadataItem(azstore::Metadata& metadata, const CString& name, const CString& value);
// The value as wide text, empty when not set.
CString MetadataItem(const azstore::Metadata& metadata, const CString& name);

// Runs the request of an asynchronous operation on its worker: the failure's text for the
// operation's callback, or none.
std::optional<std::string> FailureOf(const std::function<void()>& request);

// Whether a listed name passes the group rule of a listing (only asked when groupCount > 0).
bool NameMatchesGroups(std::u16string_view name, std::size_t prefixLength, std::uint32_t groupCount,
                       std::uint32_t nameFormat);

// The blob handle a listing or a copy callback receives: the blob as listed, valid during the call.
struct CListedBlob {
  std::shared_ptr<azstore::BlobClient> client;
  std::string container;
  azstore::BlobItem item;
  // Texts handed out by the metadata getter; they stay until the handle goes.
  std::list<std::u16string> texts;

  static void Times(void* blob, std::uint64_t* size, std::uint64_t* lastModified);
  static const char16_t* GetMetadata(void* blob, const char16_t* name);
  static void SetMetadata(void* blob, const char16_t* name, const char16_t* value);
  static void UploadMetadata(void* user, void* context, void* blob, CCloudInterface::CompletionCallback completion);
};

class CBlobContainerImpl : public CStorageAccount::CBlobContainer,
                           public Implementation<CStorageAccount::CBlobContainer, CBlobContainerRep>,
                           public CStorageAccountImpl {
 public:
  using ContainerImpl = Implementation<CStorageAccount::CBlobContainer, CBlobContainerRep>;

  explicit CBlobContainerImpl(const CStorageAccountImpl& account);
  CBlobContainerImpl(const CBlobContainerImpl& other);
  ~CBlobContainerImpl() override;

  // The account's operations stay reachable through the account part.
  using CStorageAccountImpl::Account;

  void Initialise(const CString& name) override;
  bool Exists() override;
  bool CreateIfNotExists() override;
  void DownloadAttributes() override;
  std::uint64_t LastModified() const override;
  std::vector<CString> ListAttributes() const override;
  CString GetAttribute(const CString& name) const override;
  bool SetAttribute(const CString& name, const CString& value) override;
  void UploadMetadata() override;
  refcnt_ptr<CStorageAccount::CBlockBlob> CreateBlockBlob() override;
  refcnt_ptr<CStorageAccount::CAppendBlob> CreateAppendBlob() override;
  void ThrottleUploads(std::uint64_t limit) override;
  void ThrottleUploadBytes(std::uint32_t, std::uint64_t) override;
  void ThrottleDownloads(std::uint64_t limit) override;
  void ThrottleDownloadBytes(std::uint32_t, std::uint64_t) override;
  void ThrottleOperations(std::uint64_t limit) override;
  void ListBlobsAsync(const CString& prefix, std::uint32_t groupCount, bool withMetadata, std::uint32_t nameFormat,
                      void* user, CCloudInterface::ListCallback callback, void* context) override;
  void DeleteBlobSync(const CString& name) override;
  void DeleteBlobAsync(const CString& name, void* user, CCloudInterface::CompletionCallback callback,
                       void* context) override;
  void DeleteContainer() override;

  CBlobContainerRep& Container() { return ContainerImpl::My(static_cast<CStorageAccount::CBlobContainer&>(*this)); }
  const CBlobContainerRep& Container() const {
    return ContainerImpl::My(static_cast<const CStorageAccount::CBlobContainer&>(*this));
  }
  // The container's name; std::logic_error while the facade is unbound.
  const std::string& ContainerName() const;

 private:
  void ListPages(std::shared_ptr<CBlobContainerImpl> self, std::u16string prefix, std::uint32_t groupCount,
                 bool withMetadata, std::uint32_t nameFormat, void* user, CCloudInterface::ListCallback callback,
                 void* context);
};

}  // namespace blobgate
