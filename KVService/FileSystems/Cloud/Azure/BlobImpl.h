// Block and append blobs inside the library, their copy states and block-list items.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockTransfer.h"
#include "ContainerImpl.h"

class CBlobRep : public Representation {
 public:
  CString name;
  std::string utf8Name;
  azstore::Properties properties;  // copy state included
  azstore::Metadata metadata;
  // The blob's first bytes as the read that loaded the properties and metadata brought them;
  // null when they were loaded otherwise, or the blob has been written since.
  std::shared_ptr<const std::vector<std::uint8_t>> beginning;
};
class CBlockBlobRep : public CBlobRep {};
class CAppendBlobRep : public CBlobRep {};

class CCopyStateRep : public Representation {
 public:
  azstore::CopyState state;
};

class CBlockListItemRep : public Representation {
 public:
  std::uint64_t blockNumber = ~std::uint64_t(0);
  std::uint64_t blockSize = 0;
};

namespace blobgate {

// The tier as "StorageTier" reads it, from the cached properties.
const char16_t* StorageTierText(const azstore::Properties& properties);
// "tier[,priority]" taken apart; std::invalid_argument("invalid property value") for a tier
// other than hot, cool or archive. The tier comes back as the service spells it.
void ParseStorageTier(const CString& text, std::string& tier, std::string& priority);
// The block number a block identifier stands for: Base64 of 8 bytes, little-endian.
// std::invalid_argument("invalid block number") otherwise.
std::uint64_t DecodeBlockNumber(const std::string& blockId);

class CBlockBlobImpl : public CStorageAccount::CBlockBlob,
                       public Implementation<CStorageAccount::CBlockBlob, CBlockBlobRep>,
                       public CBlobContainerImpl {
 public:
  using BlobImpl = Implementation<CStorageAccount::CBlockBlob, CBlockBlobRep>;

  explicit CBlockBlobImpl(const CBlobContainerImpl& container);
  CBlockBlobImpl(const CBlockBlobImpl& other);
  ~CBlockBlobImpl() override;

  void Initialise(const CString& name) override;
  bool Exists() override;
  void DownloadAttributes() override;
  CString GetName() const override;
  std::uint64_t GetSize() const override;
  CString GetEtag() const override;
  CString GetAttribute(const CString& name) const override;
  bool SetAttribute(const CString& name, const CString& value) override;
  void UploadMetadata() override;
  std::vector<std::uint8_t> Read() override;
  void Write(const void* data, std::uint32_t length) override;
  void Delete() override;
  void StartCopy(const CString& source, std::uint32_t echo, void* user, CCloudInterface::CopyCallback callback,
                 void* context) override;
  refcnt_ptr<CCopyState> CreateCopyState() override;
  refcnt_ptr<CCloudInterface::CObjectReader> CreateBlockReader() override;
  refcnt_ptr<CCloudInterface::CObjectWriter> CreateBlockWriter() override;
  refcnt_ptr<CCloudList<CBlockListItem>> DownloadBlockList() const override;
  VARIANT GetProperty(const CString& name) const override;
  void SetProperty(const CString& name, VARIANT& value) override;
  void DownloadAttributesAndBeginning(std::uint32_t maxBytes) override;

  CBlockBlobRep& Blob() { return BlobImpl::My(static_cast<CStorageAccount::CBlockBlob&>(*this)); }
  const CBlockBlobRep& Blob() const { return BlobImpl::My(static_cast<const CStorageAccount::CBlockBlob&>(*this)); }
  const std::string& BlobName() const;

 private:
  CBlobTarget Target();
};

class CAppendBlobImpl : public CStorageAccount::CAppendBlob,
                        public Implementation<CStorageAccount::CAppendBlob, CAppendBlobRep>,
                        public CBlobContainerImpl {
 public:
  using BlobImpl = Implementation<CStorageAccount::CAppendBlob, CAppendBlobRep>;

  explicit CAppendBlobImpl(const CBlobContainerImpl& container);
  ~CAppendBlobImpl() override;

  void Initialise(const CString& name) override;
  std::uint64_t GetSize() override;
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::uint64_t length) override;

  CAppendBlobRep& Blob() { return BlobImpl::My(static_cast<CStorageAccount::CAppendBlob&>(*this)); }
};

class CCopyStateImpl : public CStorageAccount::CBlockBlob::CCopyState,
                       public Implementation<CStorageAccount::CBlockBlob::CCopyState, CCopyStateRep>,
                       public CBlockBlobImpl {
 public:
  using StateImpl = Implementation<CStorageAccount::CBlockBlob::CCopyState, CCopyStateRep>;

  explicit CCopyStateImpl(const CBlockBlobImpl& blob);
  ~CCopyStateImpl() override;

  CCopyStateRep& State() { return StateImpl::My(static_cast<CStorageAccount::CBlockBlob::CCopyState&>(*this)); }
  const CCopyStateRep& State() const { return StateImpl::My(static_cast<const CStorageAccount::CBlockBlob::CCopyState&>(*this)); }
};

class CBlockListItemImpl : public CStorageAccount::CBlockBlob::CBlockListItem,
                           public Implementation<CStorageAccount::CBlockBlob::CBlockListItem, CBlockListItemRep> {
 public:
  using ItemImpl = Implementation<CStorageAccount::CBlockBlob::CBlockListItem, CBlockListItemRep>;
  CBlockListItemImpl(std::uint64_t number, std::uint64_t size);
  ~CBlockListItemImpl() override;
};

}  // namespace blobgate
