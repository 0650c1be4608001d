// One object (key) of an S3 bucket as the framework sees a cloud object, over an object handle of
// the S3 access library.
//
// Existence and the head (properties and user metadata) are fetched at most once per CS3Object,
// and so are the tags: every user of an object makes a new one when it wants fresh answers.
// Whether an attribute travels as user metadata or as a tag is the library's decision.
#pragma once

#include "CloudObject.h"
#include "PailWire/PailWire.h"

class CS3Object : public CCloudObject {
 public:
  explicit CS3Object(const refcnt_ptr<CAWSEndpoint::CObject>& pObject);
  ~CS3Object() override;

  CStatus Exists(bool& bExists) override;
  CString GetName() override;
  CStatus DownloadAttributes(ULONGLONG& nSize) override;
  CStatus GetAttribute(const CString& strKey, CString& strValue) override;
  CStatus SetAttribute(const CString& strKey, const CString& strValue) override;
  CStatus SetWriteAttribute(const CString& strKey, const CString& strValue) override;
  CStatus UploadAttributes() override;
  CStatus Write(const void* pData, DWORD cbData) override;
  // An S3 object is simply written over: nothing to remove first.
  CStatus Delete() override { return {}; }
  CStatus ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount, std::map<ULONGLONG, ULONGLONG>& mapParts) override;
  // The library decides from what it registered for the block; the stored size is not needed.
  bool BlockMatches(ULONGLONG nBlock, ULONGLONG nPartSize, DWORD cbLength, const void* pProtection) override;
  CStatus StartCopy(const CString& strSource, DWORD dwEcho, void* pUser, CCloudInterface::CopyCallback pfnCallback,
                    void* pContext) override;
  // An S3 copy has finished when its request completes.
  CStatus GetCopyStatus(const CString&, const CString&) override { return {}; }
  CStatus GetPropertyValue(const CString& strName, VARIANT& value) override;
  CStatus SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) override;
  CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;
  CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;

 private:
  enum eExistence : std::uint32_t { Unknown = 0, Present = 1, Absent = 2 };

  // Fetch the head or the tags unless this object already holds them.
  CS3Result LoadHead();
  CS3Result LoadTags();

  // Success, or the library's refusal with the operation word and the object's name.
  CStatus Checked(const char* file, int line, const CS3Result& result, const char16_t* word);

  refcnt_ptr<CAWSEndpoint::CObject> m_pObject;
  std::uint32_t m_nExistence = Unknown;
  bool m_bHeadLoaded = false;
  bool m_bTagsLoaded = false;
};
