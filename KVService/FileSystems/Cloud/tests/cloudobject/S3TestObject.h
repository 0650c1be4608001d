// A cloud object over one object handle of the S3 library, as much of one as the transfer
// helpers need: its name, its size, whole-object writes and the reader and writer made once.
// Operations the helpers never reach answer 0xC00003ED.
#pragma once

#include "CloudObject.h"
#include "PailWire/PailWire.h"

class CS3TestObject : public CCloudObject {
 public:
  explicit CS3TestObject(refcnt_ptr<CAWSEndpoint::CObject> object) : m_object(std::move(object)) {}

  CStatus Exists(bool& bExists) override;
  CString GetName() override;
  CStatus DownloadAttributes(ULONGLONG& nSize) override;
  CStatus GetAttribute(const CString& strKey, CString& strValue) override;
  CStatus SetAttribute(const CString& strKey, const CString& strValue) override;
  CStatus UploadAttributes() override;
  CStatus Write(const void* pData, DWORD cbData) override;
  CStatus Delete() override { return {}; }
  CStatus ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount, std::map<ULONGLONG, ULONGLONG>& mapParts) override;
  bool BlockMatches(ULONGLONG nBlock, ULONGLONG, DWORD cbLength, const void* pProtection) override {
    return m_object->PartMatches(nBlock, pProtection, cbLength);
  }
  CStatus StartCopy(const CString& strSource, DWORD dwEcho, void* pUser, CCloudInterface::CopyCallback pfnCallback,
                    void* pContext) override;
  CStatus GetCopyStatus(const CString&, const CString&) override { return {}; }
  CStatus GetPropertyValue(const CString& strName, VARIANT& value) override;
  CStatus SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) override;
  CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;
  CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags = 0) override;

  CCloudInterface::CObjectReader* Reader() const { return m_pObjectReader.get(); }
  CCloudInterface::CObjectWriter* Writer() const { return m_pObjectWriter.get(); }

 private:
  refcnt_ptr<CAWSEndpoint::CObject> m_object;
};
