// One blob container of a storage account as a medium of the archive service: a replica of a
// volume, or the account's metadata volume. The connection attaches BlobGate's container handle
// on mount; the container passes the framework's operations to it and publishes the container's
// metadata as medium properties.
//
// The handle's metadata is one map that operation threads read and change (properties, mounts,
// recognition) while block completions on the storage library's threads set the last written
// block in it and upload it. BlobGate does not guard that map, so every attribute read, change,
// download and upload of the container, and the handle itself, go under one lock here.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "BlobGate.h"
#include "CloudContainer.h"
#include "LinkContract.h"

class CAzureBlobContainer : public CCloudContainer, public ILinkMedium {
 public:
  static constexpr DWORD DefaultMaxObjectCount = 0x100000;

  CAzureBlobContainer(CSystem* pSystem, bool bMetadata);
  ~CAzureBlobContainer() override;

  // The medium left its drive: the handle goes with it.
  void Dismounted() override;

  bool IsMetadataContainer() const override { return m_bMetadata; }
  CStatus CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) override;
  CStatus DownloadAttributes() override;
  CStatus UploadAttributes() override;
  CString GetAttribute(const CString& strKey) const override;
  bool SetAttribute(const CString& strKey, const CString& strValue) override;
  void ThrottleUploads(DWORD dwLimit) override;
  void ThrottleUploadBytes(DWORD dwRate, ULONGLONG nBytes) override;
  void ThrottleDownloads(DWORD dwLimit) override;
  void ThrottleDownloadBytes(DWORD dwRate, ULONGLONG nBytes) override;
  void ThrottleOperations(DWORD dwLimit) override;
  CStatus ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata, DWORD dwNameFormat,
                           void* pUser, CCloudInterface::ListCallback pfnCallback, void* pContext) override;
  CStatus DeleteObjectSync(const CString& strName) override;
  CStatus DeleteObjectAsync(const CString& strName, void* pUser, CCloudInterface::CompletionCallback pfnCallback,
                            void* pContext) override;
  // "StorageTier" (any case) is a property of each blob; nothing else is.
  ePropertyType GetObjectPropertyType(const CString& strName) const override;

  // The vendor-unique operation library reaches Exists and the attributes through ILinkMedium.
  CStatus Exists(bool& bExists) override;
  // 100-ns intervals since 1601-01-01 UTC, 0 before the properties were fetched or unmounted.
  virtual ULONGLONG LastModified();

  CStatus CreateIfNotExists(bool& bCreated);
  CStatus DeleteContainer();

  // Mounted, the container's metadata items are extra properties of the medium; unmounted, the
  // request goes to the drive that can mount the container.
  CStatus CountProperties(DWORD& count) override;
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override;
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override;

  // Makes pContainer the container's handle (on mount).
  void Attach(const refcnt_ptr<CStorageAccount::CBlobContainer>& pContainer);
  bool IsAttached() const override;

  DWORD GetMaxObjectCount() const { return m_nMaxObjectCount.load(); }
  void SetMaxObjectCount(DWORD nCount) { m_nMaxObjectCount.store(nCount); }

 private:
  // The handle as it is now; empty when not mounted.
  refcnt_ptr<CStorageAccount::CBlobContainer> Handle() const;
  CStatus NotMounted(const char* file, int line) const;
  // The names of the metadata items, read under the lock; none when not mounted.
  std::vector<CString> ListAttributeNames() const override;

  // Guards the handle and its metadata (see above). The framework's attribute lock, which a
  // property update and the uploads of block completions hold, is always taken before it.
  mutable CCriticalSection m_csMetadata;
  refcnt_ptr<CStorageAccount::CBlobContainer> m_pContainer;
  const bool m_bMetadata;
  std::atomic<DWORD> m_nMaxObjectCount{DefaultMaxObjectCount};
};
