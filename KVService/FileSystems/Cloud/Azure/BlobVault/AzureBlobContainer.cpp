/*
 * Passes container operations to the storage library through one reference-counted handle, which
 * Attach sets and Dismounted clears. Calls that read or change the container's metadata keep the
 * lock until the library returns. Throttles, listings, deletions and object creation instead copy
 * the handle under the lock and work on the copy after releasing it, so a slow request there does
 * not hold up the metadata. Without a handle, calls that return a status answer NotMounted, and
 * the others give an empty, false or zero result or do nothing.
 */
#include "AzureBlobContainer.h"

#include <new>
#include <vector>

#include "AzureBlob.h"
#include "BlobVaultStatus.h"

using blobvault::Guarded;

CAzureBlobContainer::CAzureBlobContainer(CSystem* pSystem, bool bMetadata)
    : CCloudContainer(pSystem, CMediumType(CString(u"Azure"), CMediumType::Cloud)), m_bMetadata(bMetadata) {}

CAzureBlobContainer::~CAzureBlobContainer() {
  // The lock is a local, so it is released at the end of this body, before the critical section it
  // refers to is destroyed as a member.
  CSingleLock lock(&m_csMetadata, TRUE);
  m_pContainer = refcnt_ptr<CStorageAccount::CBlobContainer>();
}

// Replaces whatever handle was there, waiting first for a metadata call in progress. Calls that
// already copied the old handle finish on that one.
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

// The returned copy is made before the lock is released and holds its own reference. Dismounted
// may clear the member straight afterwards without ending the container under the caller.
refcnt_ptr<CStorageAccount::CBlobContainer> CAzureBlobContainer::Handle() const {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer;
}

CStatus CAzureBlobContainer::NotMounted(const char* file, int line) const {
  return CErrorGenMessage(file, line, blobvault::kNotMounted, GetName());
}

// pObject is assigned only on success; on each failure the caller's reference stays as it was.
CStatus CAzureBlobContainer::CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  refcnt_ptr<CStorageAccount::CBlockBlob> pBlob;
  CStatus status = Guarded(__FILE__, __LINE__, u"create object", strName, [&] {
    pBlob = pContainer->CreateBlockBlob();
    // A null blob is let through here without an error, so that the check after the status can
    // report it as a memory failure.
    if (pBlob) pBlob->Initialise(strName);
  });
  if (status.Failed()) return status;
  if (!pBlob) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CStorageAccount::CBlockBlob));
  // The nothrow form gives null instead of an exception, so running out of memory also ends in a
  // status.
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

// The lock covers this one call. Another thread may change the map before UploadAttributes runs,
// so a caller that needs both as one step has to hold the framework's attribute lock around them.
bool CAzureBlobContainer::SetAttribute(const CString& strKey, const CString& strValue) {
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer && m_pContainer->SetAttribute(strKey, strValue);
}

// The throttles wait for the account's requests in flight; they must not hold the lock meanwhile.
void CAzureBlobContainer::ThrottleUploads(DWORD dwLimit) {
  // A limit set while unmounted is dropped: it is not stored here, and Attach does not apply it
  // later. The same holds for the four throttles below.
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
  // The service keeps the "\" of a name as "/" (the blob of "a\b" is "a/b") and lists by the
  // prefix as given: the blobs of a name in a folder are found under the name they were kept as.
  CString strListed = strPrefix;
  strListed.Replace(u'\\', u'/');
  return Guarded(__FILE__, __LINE__, u"list blobs", GetName(), [&] {
    pContainer->ListBlobsAsync(strListed, dwGroupCount, bMetadata, dwNameFormat, pUser, pfnCallback, pContext);
  });
}

CStatus CAzureBlobContainer::DeleteObjectSync(const CString& strName) {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"delete blob", strName, [&] { pContainer->DeleteBlobSync(strName); });
}

// When not mounted, the error comes back only as the returned status; pfnCallback is never handed
// on, so the caller must not wait for it.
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
  // bExists is written only when the library answers; after a failed status it still has the
  // caller's value.
  return Guarded(__FILE__, __LINE__, u"exists", GetName(), [&] { bExists = m_pContainer->Exists(); });
}

ULONGLONG CAzureBlobContainer::LastModified() {
  CSingleLock lock(&m_csMetadata, TRUE);
  // CAzureFileSystem turns this time into the foreign volume ID, and a 0 from here gives the ID 0.
  return m_pContainer ? m_pContainer->LastModified() : 0;
}

CStatus CAzureBlobContainer::CreateIfNotExists(bool& bCreated) {
  CSingleLock lock(&m_csMetadata, TRUE);
  if (!m_pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"create if not exists", GetName(),
                 [&] { bCreated = m_pContainer->CreateIfNotExists(); });
}

// The handle stays attached after the deletion, so IsAttached remains true until Dismounted.
CStatus CAzureBlobContainer::DeleteContainer() {
  auto pContainer = Handle();
  if (!pContainer) return NotMounted(__FILE__, __LINE__);
  return Guarded(__FILE__, __LINE__, u"delete container", GetName(), [&] { pContainer->DeleteContainer(); });
}

// ---------------------------------------------------------------------------------------------
// Container metadata as medium properties

std::vector<CString> CAzureBlobContainer::ListAttributeNames() const {
  // The names are a snapshot, used after the lock is released; an item may be changed by another
  // thread before its value is read.
  CSingleLock lock(&m_csMetadata, TRUE);
  return m_pContainer ? m_pContainer->ListAttributes() : std::vector<CString>();
}

CStatus CAzureBlobContainer::CountProperties(DWORD& count) { return CountAttributeProperties(count); }

CStatus CAzureBlobContainer::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  return EnumerateAttributeProperties(templ, remaining, cursor);
}

CStatus CAzureBlobContainer::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  return GetAttributeProperty(property, value);
}

// The metadata lock is not taken here: an update holds the framework's attribute lock, which must
// come first, and taking them the other way round could deadlock with a block completion.
CStatus CAzureBlobContainer::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) {
  return UpdateAttributeProperty(value, flag);
}
