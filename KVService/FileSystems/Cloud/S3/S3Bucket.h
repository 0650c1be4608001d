// One S3 bucket as a medium of the archive service. The connection attaches the S3 access
// library's bucket handle on every mount and the bucket hands the framework's container
// operations to it, turning every refusal of the library into a status. The vendor plug-ins
// derive their buckets from this class.
#pragma once

#include <cstdint>

#include "CloudContainer.h"
#include "LinkContract.h"
#include "PailCoreApi.h"
#include "PailWire/PailWire.h"

class PAILCORE_API CS3Bucket : public CCloudContainer, public ILinkMedium {
 public:
  // Objects a bucket may hold unless its attributes or the settings say otherwise.
  static constexpr DWORD DefaultMaxObjectCount = 0x100000;
  // The registered type name of the file system that keeps an endpoint's metadata.
  static constexpr const char16_t* MetadataFileSystemTypeName = u"S3 Metadata";

  CS3Bucket(CSystem* pSystem, const CMediumType& type);
  ~CS3Bucket() override;

  // The medium left its drive: the library's handle goes with it.
  void Dismounted() override;

  bool IsMetadataContainer() const override;
  CStatus CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) override;
  CStatus DownloadAttributes() override;
  CStatus UploadAttributes() override;
  CString GetAttribute(const CString& strKey) const override;
  bool SetAttribute(const CString& strKey, const CString& strValue) override;
  // S3 transfers are not throttled by the container.
  void ThrottleUploads(DWORD) override {}
  void ThrottleUploadBytes(DWORD, ULONGLONG) override {}
  void ThrottleDownloads(DWORD) override {}
  void ThrottleDownloadBytes(DWORD, ULONGLONG) override {}
  void ThrottleOperations(DWORD) override {}
  CStatus ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata, DWORD dwNameFormat,
                           void* pUser, CCloudInterface::ListCallback pfnCallback, void* pContext) override;
  CStatus DeleteObjectSync(const CString& strName) override;
  CStatus DeleteObjectAsync(const CString& strName, void* pUser, CCloudInterface::CompletionCallback pfnCallback,
                            void* pContext) override;
  // "StorageTier" (any case) is a property of each object; nothing else is a property.
  ePropertyType GetObjectPropertyType(const CString& strName) const override;

  CStatus Exists(bool& bExists) override;
  virtual CStatus CreateBucket();
  virtual CStatus ListMultipartUploads();
  CStatus ListUnfinishedUploads(std::vector<CString>& names) override;
  CStatus AbortUnfinishedUploads(const CString& strName) override;
  // The bucket's creation time in FILETIME ticks.
  virtual ULONGLONG CreationTime();

  // The bucket's attributes as medium properties. Mounted, they are the attribute cache of the
  // handle; unmounted, the request goes to the drive that can mount the bucket.
  CStatus CountProperties(DWORD& count) override;
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override;
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override;

  // Makes pBucket the bucket's handle (on mount).
  void Attach(const refcnt_ptr<CAWSEndpoint::CBucket>& pBucket);
  // The attribute cache kept in the bucket's metadata object instead of its tagging.
  CStatus ReadMetadata();
  CStatus WriteMetadata();
  CStatus DeleteBucket();
  DWORD GetMaxObjectCount() const { return m_nMaxObjectCount.load(); }
  void SetMaxObjectCount(DWORD nCount) { m_nMaxObjectCount.store(nCount); }

 protected:
  bool IsAttached() const override;
  std::vector<CString> ListAttributeNames() const override;

  // What a vendor's bucket needs to override an operation the way this class does it.
  // The attached handle, or null when the bucket is not mounted.
  CAWSEndpoint::CBucket* Handle() const { return m_pBucket.get(); }
  // The failure of an operation called on a bucket that is not mounted.
  CStatus NotMounted(const char* file, int line) const;
  CString BucketName() const;
  // Success, or the library's refusal with the operation word and the bucket or object name.
  static CStatus Checked(const char* file, int line, const CS3Result& result, const char16_t* word,
                         const CString& name);

 private:
  refcnt_ptr<CAWSEndpoint::CBucket> m_pBucket;
  std::atomic<DWORD> m_nMaxObjectCount{DefaultMaxObjectCount};
};
