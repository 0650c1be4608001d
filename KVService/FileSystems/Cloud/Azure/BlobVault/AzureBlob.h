// One block blob of a blob container as the framework's cloud object, over BlobGate's block-blob
// handle. Existence, properties and metadata are fetched at most once per object; whoever wants
// fresh answers makes a new object.
#pragma once

#include <cstdint>

#include "BlobGate.h"
#include "CloudObject.h"

class CAzureBlob : public CCloudObject {
 public:
  explicit CAzureBlob(const refcnt_ptr<CStorageAccount::CBlockBlob>& pBlob);
  ~CAzureBlob() override;

  CStatus Exists(bool& bExists) override;
  CString GetName() override;
  CStatus DownloadAttributes(ULONGLONG& nSize) override;
  CStatus GetAttribute(const CString& strKey, CString& strValue) override;
  // Local until UploadAttributes or a write sends it.
  CStatus SetAttribute(const CString& strKey, const CString& strValue) override;
  CStatus UploadAttributes() override;
  CStatus Write(const void* pData, DWORD cbData) override;
  // A blob in the archive tier cannot be written over, so it goes; any other stays to be
  // overwritten.
  CStatus Delete() override;
  CStatus ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount, std::map<ULONGLONG, ULONGLONG>& mapParts) override;
  // A committed block stands for the wanted one when the sizes agree.
  bool BlockMatches(ULONGLONG nBlock, ULONGLONG nPartSize, DWORD cbLength, const void* pProtection) override;
  CStatus StartCopy(const CString& strSource, DWORD dwEcho, void* pUser, CCloudInterface::CopyCallback pfnCallback,
                    void* pContext) override;
  CStatus GetCopyStatus(const CString& strSourceName, const CString& strTargetName) override;
  CStatus GetPropertyValue(const CString& strName, VARIANT& value) override;
  CStatus SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) override;
  CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;
  CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;

  // The word a copy status stands for in a failed copy's status; empty for a successful copy.
  static CString CopyStatusText(int nStatus);
  // Success for a successful copy, otherwise 0xC00032CE with the source, the target and the text.
  static CStatus CopyStatusResult(const char* file, int line, int nStatus, const CString& strSourceName,
                                  const CString& strTargetName);

 private:
  enum eExistence : std::uint32_t { Unknown = 0, Present = 1, Absent = 2 };

  // Loads the properties and metadata unless this object holds them already.
  CStatus LoadAttributes(const char16_t* word);

  refcnt_ptr<CStorageAccount::CBlockBlob> m_pBlob;
  refcnt_ptr<CStorageAccount::CBlockBlob::CCopyState> m_pCopyState;
  std::uint32_t m_nExistence = Unknown;
  // Deleted through this handle: whatever blocks the service still lists for the name are gone.
  bool m_bDeleted = false;
  bool m_bAttributesLoaded = false;
  // The attributes came with a read of the blob's first bytes, which does not report the tier.
  bool m_bTierUnknown = false;
};
