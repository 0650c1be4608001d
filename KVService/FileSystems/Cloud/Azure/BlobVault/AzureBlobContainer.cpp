#include "AzureBlobContainer.h"

#include <new>
#include <vector>

#include "AzureBlob.h"
#include "BlobVaultStatus.h"
#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "KVService/Operation.h"
#include "KVService/PropertySet.h"
#include "KVService/System.h"

using blobvault::Guarded;

CAzureBlobContainer::CAzureBlobContainer(CSystem* pSystem, bool bMetadata)
    : CCloudContainer(pSystem, CMediumType(CString(u"Azure"), CMediumType::Cloud)), m_bMetadata(bMetadata) {}

CAzureBlobContainer::~CAzureBlobContainer() {
  CSingleLock lock(&m_csMetadata, TRUE);
  m_pContainer = refcnt_ptr<CStorageAccount::CBlobContainer>();
}

void CAzureBlobContainer::Attach(const refcnt_ptr<CStorageAccount::CBlobContainer>& pContainer) {
  CSingleLock lock(&m_csMetadata, TRUE);
  m_pContainer = pContainer;
}

bool CAzureBlobContainer::IsAttached() const { return bool(Handle()); }

void CAzureBlobContainer::Dismounted() {
  CMedium::Dismounted();
  // A block completion may still be storing the attributes; it keeps its own reference.
  CSingleLock lock(&m_csMetadata, TRUE);
  m_pContainer = refcnt_ptr<CStorageAccount::CBlobContainer>();
}

refcnt_ptr<CStorageAccount::CBlobContainer> CAzureBlobContainer::Handle() const {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer;
}

CStatus CAzureBlobContainer::NotMounted(const char* file, int line) const {
  return CErrorGenMessage(file, line, blobvault::kNotMounted, GetName());
}

CStatus CAzureBlobContainer::CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  refcnt_ptr<CStorageAccount::CBlockBlob> pBlob;
  CStatus status = Guarded(__FILE__, __LINE__, u"create object", strName, [&] {
    pBlob = pContainer->CreateBlockBlob();
    if (pBlob) pBlob->Initialise(strName);
  });
  if (status.Failed()) return status;
  if (!pBlob) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CStorageAccount::CBlockBlob));
  CAzureBlob* pNew = new (std::nothrow) CAzureBlob(pBlob);
  if (!pNew) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAzureBlob));
  pObject = refcnt_ptr<CCloudObject>(pNew);
  return {};
}

CStatus CAzureBlobContainer::DownloadAttributes() {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"download attributes", GetName(), [&] { m_pContainer->DownloadAttributes(); });
}

CStatus CAzureBlobContainer::UploadAttributes() {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"upload metadata", GetName(), [&] { m_pContainer->UploadMetadata(); });
}

CString CAzureBlobContainer::GetAttribute(const CString& strKey) const {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer ? m_pContainer->GetAttribute(strKey) : CString();
}

bool CAzureBlobContainer::SetAttribute(const CString& strKey, const CString& strValue) {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer && m_pContainer->SetAttribute(strKey, strValue);
}

// The throttles wait for the account's requests in flight; they must not hold the lock meanwhile.
void CAzureBlobContainer::ThrottleUploads(DWORD dwLimit) {
  if (auto p = Handle()) p->ThrottleUploads(dwLimit);
}
void CAzureBlobContainer::ThrottleUploadBytes(DWORD dwRate, ULONGLONG nBytes) {
  if (auto p = Handle()) p->ThrottleUploadBytes(dwRate, nBytes);
}
void CAzureBlobContainer::ThrottleDownloads(DWORD dwLimit) {
  if (auto p = Handle()) p->ThrottleDownloads(dwLimit);
}
void CAzureBlobContainer::ThrottleDownloadBytes(DWORD dwRate, ULONGLONG nBytes) {
  if (auto p = Handle()) p->ThrottleDownloadBytes(dwRate, nBytes);
}
void CAzureBlobContainer::ThrottleOperations(DWORD dwLimit) {
  if (auto p = Handle()) p->ThrottleOperations(dwLimit);
}

CStatus CAzureBlobContainer::ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata,
                                              DWORD dwNameFormat, void* pUser,
                                              CCloudInterface::ListCallback pfnCallback, void* pContext) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"list blobs", GetName(), [&] {
    pContainer->ListBlobsAsync(strPrefix, dwGroupCount, bMetadata, dwNameFormat, pUser, pfnCallback, pContext);
  });
}

CStatus CAzureBlobContainer::DeleteObjectSync(const CString& strName) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"delete blob", strName, [&] { pContainer->DeleteBlobSync(strName); });
}

CStatus CAzureBlobContainer::DeleteObjectAsync(const CString& strName, void* pUser,
                                               CCloudInterface::CompletionCallback pfnCallback, void* pContext) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"delete blob", strName,
                 [&] { pContainer->DeleteBlobAsync(strName, pUser, pfnCallback, pContext); });
}

CCloudContainer::ePropertyType CAzureBlobContainer::GetObjectPropertyType(const CString& strName) const {
  return strName.CompareNoCase(u"StorageTier") == 0 ? Object : None;
}

// Exists loads the container's properties and metadata with its answer, so it changes the map too.
CStatus CAzureBlobContainer::Exists(bool& bExists) {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"exists", GetName(), [&] { bExists = m_pContainer->Exists(); });
}

ULONGLONG CAzureBlobContainer::LastModified() {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer ? m_pContainer->LastModified() : 0;
}

CStatus CAzureBlobContainer::CreateIfNotExists(bool& bCreated) {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"create if not exists", GetName(),
                 [&] { bCreated = m_pContainer->CreateIfNotExists(); });
}

CStatus CAzureBlobContainer::DeleteContainer() {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"delete container", GetName(), [&] { pContainer->DeleteContainer(); });
}

// ---------------------------------------------------------------------------------------------
// Container metadata as medium properties

CStatus CAzureBlobContainer::ForwardPropertyRequest(DWORD dwCode, BYTE* pRecords, DWORD cbRecords) {
  return PropertyOperationOperation(GetDriveAffinity(), CPriority(CPriority::BasePriority), GetSystem()->GetScheduler(),
                                    _KV_PROPERTY::MediumAttribute, dwCode, pRecords, cbRecords)
      .AwaitCompletion();
}

bool CAzureBlobContainer::AttributeNames(std::vector<CString>& names) const {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return false;
  names = m_pContainer->ListAttributes();
  return true;
}

CStatus CAzureBlobContainer::CountProperties(DWORD& count) {
  std::vector<CString> names;
  const bool bMounted = AttributeNames(names);
  if (!bMounted) {
    BYTE record[4] = {};
    CStatus status = ForwardPropertyRequest(PropertyCountRequest, record, sizeof record);
    if (status.Failed())
      CEventLog::LogStatus(status);
    else
      count += kvs::GetU32(record);
    return {};
  }
  CStatus status = CPropertySet::CountProperties(count);
  if (status.Failed()) return status;
  count += static_cast<DWORD>(names.size());
  return {};
}

CStatus CAzureBlobContainer::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  std::vector<CString> names;
  const bool bMounted = AttributeNames(names);
  if (!bMounted) {
    CStatus status = ForwardPropertyRequest(PropertyEnumerateRequest, cursor, remaining);
    if (status.Failed()) CEventLog::LogStatus(status);
    return {};
  }
  CStatus status = CPropertySet::EnumerateProperties(templ, remaining, cursor);
  if (status.Failed()) return status;
  for (const CString& name : names)
    if (!AppendProperty(templ, _KV_PROPERTY::MediumAttribute, 1, name, remaining, cursor)) break;
  return {};
}

CStatus CAzureBlobContainer::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  CString strValue;
  bool bMounted = false;
  {
    CSingleLock lock(&m_csMetadata, TRUE);
    bMounted = bool(m_pContainer);
    if (bMounted) strValue = m_pContainer->GetAttribute(property.Name);
  }
  if (!bMounted) {
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Head = property;
    value.Encode(record.data());
    CStatus status = ForwardPropertyRequest(PropertyGetRequest, record.data(), DWORD(record.size()));
    if (status.Failed()) return status;
    if (!value.Decode(record.data(), record.size()))
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, property.Name);
    return {};
  }
  return CPropertySet::GetPropertyValue(strValue, value);
}

CStatus CAzureBlobContainer::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool) {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) {
    // The drive's operation may need this container's lock on another thread.
    lock.Unlock();
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Encode(record.data());
    return ForwardPropertyRequest(PropertyUpdateRequest, record.data(), DWORD(record.size()));
  }
  const CString& strName = value.Head.Name;
  const CString strPrevious = m_pContainer->GetAttribute(strName);
  CString strNew;
  CStatus status = CPropertySet::UpdatePropertyValue(value, strNew);
  if (status.Failed()) return status;
  if (!m_pContainer->SetAttribute(strName, strNew)) return {};
  // The change and its upload are one step for every other user of the metadata: a block
  // completion in between would store the new value or lose it.
  status = UploadAttributes();
  if (status.Failed()) m_pContainer->SetAttribute(strName, strPrevious);
  return status;
}
