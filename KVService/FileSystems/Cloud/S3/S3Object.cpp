#include "S3Object.h"

#include "KVService/PropertySet.h"
#include "KVService/Records.h"
#include "S3Status.h"

namespace {

// The item by which a one-block object names the block it holds.
constexpr const char16_t* kBlockNumberAttribute = u"Korvane_BlockNumber";

}  // namespace

CS3Object::CS3Object(const refcnt_ptr<CAWSEndpoint::CObject>& pObject) : m_pObject(pObject) {}

// The object handle goes first; the base then lets go of the writer and the reader.
CS3Object::~CS3Object() { m_pObject = refcnt_ptr<CAWSEndpoint::CObject>(); }

CStatus CS3Object::Checked(const char* file, int line, const CS3Result& result, const char16_t* word) {
  return result ? CStatus() : s3core::CallFailed(file, line, result, word, GetName());
}

CS3Result CS3Object::LoadHead() {
  if (m_bHeadLoaded) return CS3Result::Success();
  CS3Result r = m_pObject->Head();
  if (r) {
    m_bHeadLoaded = true;
    m_nExistence = Present;
  }
  return r;
}

CS3Result CS3Object::LoadTags() {
  if (m_bTagsLoaded) return CS3Result::Success();
  // An object found not to be there has no tags to keep: those set go out with its write.
  if (m_nExistence == Absent) {
    m_bTagsLoaded = true;
    return CS3Result::Success();
  }
  CS3Result r = m_pObject->GetTagging();
  if (r) m_bTagsLoaded = true;
  return r;
}

CStatus CS3Object::Exists(bool& bExists) {
  if (m_nExistence != Unknown) {
    bExists = m_nExistence == Present;
    return {};
  }
  bool bAnswer = false;
  CS3Result r = m_pObject->Exists(bAnswer);
  if (!r) return Checked(__FILE__, __LINE__, r, u"exists");
  // An object found to exist arrives with its head, so the head is not fetched again.
  m_nExistence = bAnswer ? Present : Absent;
  if (bAnswer) m_bHeadLoaded = true;
  bExists = bAnswer;
  return {};
}

CString CS3Object::GetName() {
  CString strName;
  m_pObject->GetKey(strName);
  return strName;
}

CStatus CS3Object::DownloadAttributes(ULONGLONG& nSize) {
  CS3Result r = LoadHead();
  if (!r) return Checked(__FILE__, __LINE__, r, u"head object");
  nSize = m_pObject->GetSize();
  return {};
}

CStatus CS3Object::GetAttribute(const CString& strKey, CString& strValue) {
  if (m_pObject->IsMetadataKey(strKey)) {
    CS3Result r = LoadHead();
    if (!r) return Checked(__FILE__, __LINE__, r, u"head object");
    m_pObject->GetMetadata(strValue, strKey);
    return {};
  }
  if (m_pObject->IsTagKey(strKey)) {
    CS3Result r = LoadTags();
    if (!r) return Checked(__FILE__, __LINE__, r, u"get object tagging");
    m_pObject->GetTag(strValue, strKey);
    return {};
  }
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, strKey);
}

CStatus CS3Object::SetAttribute(const CString& strKey, const CString& strValue) {
  if (m_pObject->IsMetadataKey(strKey)) {
    // User metadata goes out with the next write of the object; nothing is fetched for it.
    m_pObject->SetMetadata(strKey, strValue);
    return {};
  }
  if (m_pObject->IsTagKey(strKey)) {
    // Tags are stored as one set, so the others must be known before one of them changes.
    CS3Result r = LoadTags();
    if (!r) return Checked(__FILE__, __LINE__, r, u"get object tagging");
    m_pObject->SetTag(strKey, strValue);
    return {};
  }
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, strKey);
}

// The write sends the tags as one set with the object: the stored set is not needed.
CStatus CS3Object::SetWriteAttribute(const CString& strKey, const CString& strValue) {
  if (!m_pObject->IsTagKey(strKey)) return SetAttribute(strKey, strValue);
  m_pObject->SetTag(strKey, strValue);
  return {};
}

CStatus CS3Object::UploadAttributes() {
  return Checked(__FILE__, __LINE__, m_pObject->PutTagging(), u"put object tagging");
}

CStatus CS3Object::Write(const void* pData, DWORD cbData) {
  return Checked(__FILE__, __LINE__, m_pObject->Write(pData, cbData), u"write");
}

CStatus CS3Object::ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount, std::map<ULONGLONG, ULONGLONG>& mapParts) {
  if (nBlockCount < 2) {
    // A one-block object is written whole, so there are no parts to list: the object itself
    // stands for the block when it says it holds that block.
    bool bExists = false;
    CStatus status = Exists(bExists);
    if (status.Failed() || !bExists) return status;
    CString strBlock;
    status = GetAttribute(CString(kBlockNumberAttribute), strBlock);
    if (status.Failed()) return status;
    if (strBlock != kv::Format(u"%I64u", nFirstBlock)) return {};
    std::string strTag;
    m_pObject->GetContentTag(strTag);
    refcnt_ptr<CAWSEndpoint::CUploadPart> pPart;
    m_pObject->MakePart(pPart, 0, m_pObject->GetSize(), strTag);
    if (!pPart) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAWSEndpoint::CUploadPart));
    mapParts[nFirstBlock] = pPart->GetSize();
    m_pObject->AddPart(nFirstBlock, pPart);
    return {};
  }

  refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> pParts;
  CS3Result r = m_pObject->ListParts(pParts);
  if (!r) return Checked(__FILE__, __LINE__, r, u"list parts");
  if (!pParts) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudList<CAWSEndpoint::CUploadPart>));
  for (auto it = pParts->begin(); it != pParts->end(); ++it) {
    // Parts are numbered from 1 and hold the run's blocks in order.
    const ULONGLONG nBlock = nFirstBlock + it->GetPartNumber() - 1;
    mapParts[nBlock] = it->GetSize();
    // The writer reuses the part it is given; the list's entry lives only as long as the list.
    refcnt_ptr<CAWSEndpoint::CUploadPart> pPart;
    m_pObject->MakePart(pPart, it->GetPartNumber(), it->GetSize(), it->GetETag());
    if (!pPart) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAWSEndpoint::CUploadPart));
    m_pObject->AddPart(nBlock, pPart);
  }
  return {};
}

bool CS3Object::BlockMatches(ULONGLONG nBlock, ULONGLONG, DWORD cbLength, const void* pProtection) {
  return m_pObject->PartMatches(nBlock, pProtection, cbLength);
}

CStatus CS3Object::StartCopy(const CString& strSource, DWORD dwEcho, void* pUser,
                             CCloudInterface::CopyCallback pfnCallback, void* pContext) {
  return Checked(__FILE__, __LINE__, m_pObject->StartCopy(strSource, dwEcho, pUser, pfnCallback, pContext),
                 u"copy object");
}

CStatus CS3Object::GetPropertyValue(const CString& strName, VARIANT& value) {
  VARIANT v;
  VariantInit(&v);
  CS3Result r = m_pObject->GetPropertyValue(v, strName);
  if (!r) {
    VariantClear(&v);
    return Checked(__FILE__, __LINE__, r, u"get property value");
  }
  // The caller takes the value over as it is: a text the library lends stays the library's.
  VariantClear(&value);
  value = v;
  return {};
}

CStatus CS3Object::SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) {
  if (!pValue) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, strName);
  CString strValue;
  CStatus status = CPropertySet::UpdatePropertyValue(*pValue, strValue);
  if (status.Failed()) return status;
  return Checked(__FILE__, __LINE__, m_pObject->SetPropertyValue(strName, strValue), u"set property value");
}

CStatus CS3Object::CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags) {
  return CreateObjectReaderOnce(pContext, u"create object reader",
                                [&](refcnt_ptr<CCloudInterface::CObjectReader>& pReader) -> CStatus {
                                  CS3Result r = m_pObject->NewReader(pReader, pContext, dwFlags);
                                  if (r) return {};
                                  return Checked(__FILE__, __LINE__, r, u"create object reader");
                                });
}

CStatus CS3Object::CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags) {
  return CreateObjectWriterOnce(pContext, u"create object writer",
                                [&](refcnt_ptr<CCloudInterface::CObjectWriter>& pWriter) -> CStatus {
                                  CS3Result r = m_pObject->NewWriter(pWriter, pContext, dwFlags);
                                  if (r) return {};
                                  return Checked(__FILE__, __LINE__, r, u"create object writer");
                                });
}
