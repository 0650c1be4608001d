#include "AzureBlob.h"

#include "BlobVaultStatus.h"
#include "KVService/PropertySet.h"
#include "KVService/Records.h"

namespace {

// The item by which a one-block blob names the block it holds.
constexpr const char16_t* kBlockNumberAttribute = u"Korvane_BlockNumber";

// How much of a blob comes with its attributes when an attribute is the first thing asked of it:
// a small file's whole object, so that its restore reads nothing more.
constexpr std::uint32_t kBeginningBytes = 64 * 1024;

}  // namespace

using blobvault::Guarded;

CAzureBlob::CAzureBlob(const refcnt_ptr<CStorageAccount::CBlockBlob>& pBlob) : m_pBlob(pBlob) {}

// The copy state and the blob go first; the base then lets go of the writer and the reader.
CAzureBlob::~CAzureBlob() {
  m_pCopyState = refcnt_ptr<CStorageAccount::CBlockBlob::CCopyState>();
  m_pBlob = refcnt_ptr<CStorageAccount::CBlockBlob>();
}

CStatus CAzureBlob::Exists(bool& bExists) {
  if (m_nExistence != Unknown) {
    bExists = m_nExistence == Present;
    return {};
  }
  bool bAnswer = false;
  CStatus status = Guarded(__FILE__, __LINE__, u"exists", GetName(), [&] { bAnswer = m_pBlob->Exists(); });
  if (status.Failed()) return status;
  // The answer of an existing blob carries its properties and metadata.
  m_nExistence = bAnswer ? Present : Absent;
  if (bAnswer) {
    m_bAttributesLoaded = true;
    m_bTierUnknown = false;
  }
  bExists = bAnswer;
  return {};
}

CString CAzureBlob::GetName() { return m_pBlob->GetName(); }

CStatus CAzureBlob::LoadAttributes(const char16_t* word) {
  if (m_bAttributesLoaded) return {};
  CStatus status = Guarded(__FILE__, __LINE__, word, GetName(), [&] { m_pBlob->DownloadAttributes(); });
  if (status.Failed()) return status;
  m_bAttributesLoaded = true;
  m_nExistence = Present;
  return {};
}

CStatus CAzureBlob::DownloadAttributes(ULONGLONG& nSize) {
  CStatus status = LoadAttributes(u"download attributes");
  if (status.Failed()) return status;
  nSize = m_pBlob->GetSize();
  return {};
}

CStatus CAzureBlob::GetAttribute(const CString& strKey, CString& strValue) {
  CStatus status;
  if (!m_bAttributesLoaded) {
    // An item asked for before anything else: the object may be about to be read. Its first
    // bytes come in the same request as the metadata, and a read inside them asks the service
    // nothing more. The blob's existence stays unknown here, as the tier does: Exists (and
    // Delete, which needs the tier) still ask the service.
    status = Guarded(__FILE__, __LINE__, u"download attributes", GetName(),
                     [&] { m_pBlob->DownloadAttributesAndBeginning(kBeginningBytes); });
    if (status.Failed()) return status;
    m_bAttributesLoaded = true;
    m_bTierUnknown = true;
  }
  return Guarded(__FILE__, __LINE__, u"download attributes", GetName(),
                 [&] { strValue = m_pBlob->GetAttribute(strKey); });
}

CStatus CAzureBlob::SetAttribute(const CString& strKey, const CString& strValue) {
  return Guarded(__FILE__, __LINE__, u"set attribute", GetName(), [&] { m_pBlob->SetAttribute(strKey, strValue); });
}

CStatus CAzureBlob::UploadAttributes() {
  return Guarded(__FILE__, __LINE__, u"upload metadata", GetName(), [&] { m_pBlob->UploadMetadata(); });
}

CStatus CAzureBlob::Write(const void* pData, DWORD cbData) {
  CStatus status = Guarded(__FILE__, __LINE__, u"write", GetName(), [&] { m_pBlob->Write(pData, cbData); });
  if (status.Succeeded()) {
    m_nExistence = Present;
    m_bDeleted = false;
  }
  return status;
}

CStatus CAzureBlob::Delete() {
  bool bExists = false;
  CStatus status = Exists(bExists);
  if (status.Failed() || !bExists) return status;
  bool bDeleted = false;
  status = Guarded(__FILE__, __LINE__, u"delete", GetName(), [&] {
    VARIANT tier = m_pBlob->GetProperty(CString(u"StorageTier"));
    // The library lends the text; it is neither copied nor freed.
    if (tier.vt == VT_LPWSTR && tier.pwszVal && CString(tier.pwszVal) == CString(u"archive")) {
      m_pBlob->Delete();
      bDeleted = true;
    }
  });
  // The blob is gone, and with it its blocks: a later ListBlocks must not offer them for reuse,
  // or a rewrite would send nothing and the file would be lost. The metadata already loaded stays
  // with the object, so that the items it carried go on into the new blob.
  if (bDeleted) {
    m_nExistence = Absent;
    m_bDeleted = true;
  }
  return status;
}

CStatus CAzureBlob::ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount,
                               std::map<ULONGLONG, ULONGLONG>& mapParts) {
  if (nBlockCount < 2) {
    // A one-block object is written whole: the blob itself stands for the block when it says it
    // holds that block.
    bool bExists = false;
    CStatus status = Exists(bExists);
    if (status.Failed() || !bExists) return status;
    CString strBlock;
    status = GetAttribute(CString(kBlockNumberAttribute), strBlock);
    if (status.Failed()) return status;
    if (strBlock == kv::Format(u"%I64u", nFirstBlock)) mapParts.emplace(nFirstBlock, m_pBlob->GetSize());
    return {};
  }
  // A blob this object removed has no blocks left, whatever the service still lists for the name.
  // One that does not exist (yet) may: a write cut short staged blocks for it and committed none.
  if (m_bDeleted) return {};

  refcnt_ptr<CCloudList<CStorageAccount::CBlockBlob::CBlockListItem>> pBlocks;
  CStatus status =
      Guarded(__FILE__, __LINE__, u"download block list", GetName(), [&] { pBlocks = m_pBlob->DownloadBlockList(); });
  if (status.Failed()) return status;
  if (!pBlocks)
    return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudList<CStorageAccount::CBlockBlob::CBlockListItem>));
  return Guarded(__FILE__, __LINE__, u"download block list", GetName(), [&] {
    // The first entry for a block number counts; a later one does not replace it.
    for (auto it = pBlocks->begin(); it != pBlocks->end(); ++it) mapParts.emplace((*it).BlockNumber(), (*it).BlockSize());
  });
}

bool CAzureBlob::BlockMatches(ULONGLONG, ULONGLONG nPartSize, DWORD cbLength, const void*) {
  return nPartSize == cbLength;
}

CStatus CAzureBlob::StartCopy(const CString& strSource, DWORD dwEcho, void* pUser,
                              CCloudInterface::CopyCallback pfnCallback, void* pContext) {
  return Guarded(__FILE__, __LINE__, u"start copy", GetName(),
                 [&] { m_pBlob->StartCopy(strSource, dwEcho, pUser, pfnCallback, pContext); });
}

CString CAzureBlob::CopyStatusText(int nStatus) {
  switch (nStatus) {
    case CStorageAccount::CBlockBlob::CCopyState::Invalid:
      return CString(u"invalid");
    case CStorageAccount::CBlockBlob::CCopyState::Pending:
      return CString(u"pending");
    case CStorageAccount::CBlockBlob::CCopyState::Success:
      return CString();
    case CStorageAccount::CBlockBlob::CCopyState::Aborted:
      return CString(u"aborted");
    case CStorageAccount::CBlockBlob::CCopyState::Failed:
      return CString(u"failed");
    default:
      return kv::Format(u"unknown (%d)", nStatus);
  }
}

CStatus CAzureBlob::CopyStatusResult(const char* file, int line, int nStatus, const CString& strSourceName,
                                     const CString& strTargetName) {
  const CString strText = CopyStatusText(nStatus);
  if (strText.IsEmpty()) return {};
  return CErrorGenMessage(file, line, blobvault::kCopyNotSuccessful, strSourceName, strTargetName, strText);
}

CStatus CAzureBlob::GetCopyStatus(const CString& strSourceName, const CString& strTargetName) {
  if (!m_pCopyState) {
    CStatus status =
        Guarded(__FILE__, __LINE__, u"create copy state", GetName(), [&] { m_pCopyState = m_pBlob->CreateCopyState(); });
    if (status.Failed()) return status;
    if (!m_pCopyState) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CStorageAccount::CBlockBlob::CCopyState));
  }
  int nStatus = 0;
  CStatus status = Guarded(__FILE__, __LINE__, u"download attributes", GetName(), [&] {
    m_pCopyState->Refresh();
    nStatus = int(m_pCopyState->Status());
  });
  if (status.Failed()) return status;
  return CopyStatusResult(__FILE__, __LINE__, nStatus, strSourceName, strTargetName);
}

CStatus CAzureBlob::GetPropertyValue(const CString& strName, VARIANT& value) {
  VARIANT v;
  VariantInit(&v);
  CStatus status = Guarded(__FILE__, __LINE__, u"get property value", GetName(), [&] {
    if (m_bTierUnknown) {
      m_pBlob->DownloadAttributes();
      m_bTierUnknown = false;
    }
    v = m_pBlob->GetProperty(strName);
  });
  if (status.Failed()) return status;
  // The caller takes the value over as it is: a text the library lends stays the library's.
  VariantClear(&value);
  value = v;
  return {};
}

CStatus CAzureBlob::SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) {
  if (!pValue) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, strName);
  CString strValue;
  CStatus status = CPropertySet::UpdatePropertyValue(*pValue, strValue);
  if (status.Failed()) return status;
  return Guarded(__FILE__, __LINE__, u"set property value", GetName(), [&] {
    CComVariant value(strValue.GetString());
    m_pBlob->SetProperty(strName, value);
  });
}

CStatus CAzureBlob::CreateObjectReader(CCloudTransferContext* pContext, DWORD) {
  return CreateObjectReaderOnce(pContext, u"create block reader",
                                [&](refcnt_ptr<CCloudInterface::CObjectReader>& pReader) -> CStatus {
                                  pReader = m_pBlob->CreateBlockReader();
                                  return {};
                                });
}

CStatus CAzureBlob::CreateObjectWriter(CCloudTransferContext* pContext, DWORD) {
  return CreateObjectWriterOnce(pContext, u"create block writer",
                                [&](refcnt_ptr<CCloudInterface::CObjectWriter>& pWriter) -> CStatus {
                                  pWriter = m_pBlob->CreateBlockWriter();
                                  return {};
                                });
}
