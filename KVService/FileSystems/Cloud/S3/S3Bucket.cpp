/*
 * Adapts one bucket handle of the S3 library to the container interface of the archive service.
 * Attach supplies the handle and Dismounted drops it; in between, operations that talk to S3 test
 * it first and answer NotMounted without it, while simple getters fall back to an empty or zero
 * value. Library results pass through Checked, which turns a failure into an error naming the
 * operation and the bucket or object. Bucket attributes are held in the handle, which is filled
 * from the bucket's tagging or from a metadata object and written back the same two ways. The
 * property methods at the end hand their work to shared attribute helpers.
 */
#include "S3Bucket.h"

#include <new>
#include <string>
#include <vector>

#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "KVService/FileSystem.h"
#include "KVService/Operation.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "ListingFilter.h"
#include "S3Object.h"
#include "S3Status.h"

CS3Bucket::CS3Bucket(CSystem* pSystem, const CMediumType& type) : CCloudContainer(pSystem, type) {}

// The reference is dropped in the destructor's body, so before any member or base class is
// destroyed.
CS3Bucket::~CS3Bucket() { m_pBucket = refcnt_ptr<CAWSEndpoint::CBucket>(); }

// Replaces whatever handle was held before. An empty pointer is accepted and leaves the bucket
// unattached.
void CS3Bucket::Attach(const refcnt_ptr<CAWSEndpoint::CBucket>& pBucket) { m_pBucket = pBucket; }

// The base class is told first, while the handle is still held; after the reset, operations are
// refused until Attach is called again.
void CS3Bucket::Dismounted() {
  CMedium::Dismounted();
  m_pBucket = refcnt_ptr<CAWSEndpoint::CBucket>();
}

// The file and line are the caller's, so the error points at the refused operation. GetName() is
// used because BucketName() has nothing to return without a handle.
CStatus CS3Bucket::NotMounted(const char* file, int line) const {
  return CErrorGenMessage(file, line, kvcode::WrongState, GetName());
}

// A result that tests true becomes an empty status, which means success. Otherwise the word and
// name go into the error text, so the name should be that of the item acted on: the object's for a
// delete, the bucket's for a listing.
CStatus CS3Bucket::Checked(const char* file, int line, const CS3Result& result, const char16_t* word,
                           const CString& name) {
  return result ? CStatus() : s3core::CallFailed(file, line, result, word, name);
}

// Empty without a handle, so callers that want the name in an error test the handle first.
CString CS3Bucket::BucketName() const {
  CString strName;
  if (Handle()) Handle()->GetName(strName);
  return strName;
}

// A bucket without a volume, or whose volume has no file system, counts as an ordinary one.
bool CS3Bucket::IsMetadataContainer() const {
  CVolume* pVolume = GetVolume();
  if (!pVolume) return false;
  CArchiveFileSystem* pFileSystem = pVolume->GetFileSystem();
  return pFileSystem && pFileSystem->GetRegisteredTypeName() == CString(MetadataFileSystemTypeName);
}

// A missing library handle is reported as lack of memory, since OpenObject's outcome is judged by
// the pointer alone. pObject is assigned in the last step, so on failure the caller's pointer
// keeps its old value.
CStatus CS3Bucket::CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  refcnt_ptr<CAWSEndpoint::CObject> pHandle;
  Handle()->OpenObject(pHandle, strName);
  if (!pHandle) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAWSEndpoint::CObject));
  pHandle->SetKey(strName);
  // The non-throwing new lets a failed allocation come back as a status, like the other errors
  // here.
  CS3Object* pNew = new (std::nothrow) CS3Object(pHandle);
  if (!pNew) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CS3Object));
  pObject = refcnt_ptr<CCloudObject>(pNew);
  return {};
}

// GetAttribute requests no download itself, so stored tags have to be fetched with this call
// first.
CStatus CS3Bucket::DownloadAttributes() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->DownloadTagging(), u"get bucket tagging", BucketName());
}

CStatus CS3Bucket::UploadAttributes() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->UploadTagging(), u"put bucket tagging", BucketName());
}

// An empty answer can also mean that no handle is attached.
CString CS3Bucket::GetAttribute(const CString& strKey) const {
  CString strValue;
  if (Handle()) Handle()->GetAttribute(strValue, strKey);
  return strValue;
}

bool CS3Bucket::SetAttribute(const CString& strKey, const CString& strValue) {
  return Handle() && Handle()->SetAttribute(strKey, strValue);
}

CStatus CS3Bucket::ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata, DWORD dwNameFormat,
                                    void* pUser, CCloudInterface::ListCallback pfnCallback, void* pContext) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  // The names are filtered by the framework's grammar, before any object's metadata is fetched.
  auto filter = [strPrefix, dwGroupCount, dwNameFormat](const CString& strName) {
    // The lambda captures copies, so it stays valid if the listing goes on after this method
    // returns; a reference to strPrefix could dangle by then.
    return cloud::PassesNameFilter(strName, strPrefix, dwGroupCount, dwNameFormat);
  };
  return Checked(__FILE__, __LINE__,
                 Handle()->ListObjectsAsync(strPrefix, dwGroupCount, bMetadata, dwNameFormat, pUser, pfnCallback,
                                            pContext, filter),
                 u"list fragments", BucketName());
}

CStatus CS3Bucket::DeleteObjectSync(const CString& strName) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->DeleteObject(strName), u"delete object", strName);
}

CStatus CS3Bucket::DeleteObjectAsync(const CString& strName, void* pUser,
                                     CCloudInterface::CompletionCallback pfnCallback, void* pContext) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->DeleteObjectAsync(strName, pUser, pfnCallback, pContext),
                 u"delete object", strName);
}

// The name is compared without regard to case: "storagetier" gives Object, "StorageTiers" gives
// None.
CCloudContainer::ePropertyType CS3Bucket::GetObjectPropertyType(const CString& strName) const {
  return strName.CompareNoCase(u"StorageTier") == 0 ? Object : None;
}

// Check the status before bExists: without a handle, bExists is not written.
CStatus CS3Bucket::Exists(bool& bExists) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->Exists(bExists), u"exists", BucketName());
}

CStatus CS3Bucket::CreateBucket() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->Create(), u"create bucket", BucketName());
}

CStatus CS3Bucket::ListMultipartUploads() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->ListMultipartUploads(), u"list multipart uploads", BucketName());
}

// The list is cleared first, so a failure leaves it empty rather than stale. ListMultipartUploads
// has already tested the handle and left its findings there for the loop. Upload ids are dropped,
// as AbortUnfinishedUploads works by object name.
CStatus CS3Bucket::ListUnfinishedUploads(std::vector<CString>& names) {
  names.clear();
  CStatus status = ListMultipartUploads();
  if (status.Failed()) return status;
  for (const auto& [key, id] : Handle()->MultipartUploads()) names.push_back(CString::FromUtf8(key));
  return {};
}

CStatus CS3Bucket::AbortUnfinishedUploads(const CString& strName) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->AbortMultipartUploads(strName), u"abort multipart upload", strName);
}

// Zero stands for no handle, as there is no status to carry the error.
ULONGLONG CS3Bucket::CreationTime() { return Handle() ? Handle()->GetCreationTime() : 0; }

CStatus CS3Bucket::DeleteBucket() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->Delete(), u"delete bucket", BucketName());
}

// The metadata object holds the attribute text in this system's narrow code page (UTF-8 here).
CStatus CS3Bucket::ReadMetadata() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  std::uint32_t cbSize = 0;
  CS3Result r = Handle()->GetMetadataObjectSize(cbSize);
  if (!r) return Checked(__FILE__, __LINE__, r, u"read bucket metadata", BucketName());
  // An empty object is a success with nothing to parse; attributes already in the handle stay.
  if (cbSize == 0) return {};
  std::string text(cbSize, '\0');
  r = Handle()->ReadMetadataObject(reinterpret_cast<std::uint8_t*>(text.data()), cbSize);
  if (!r) return Checked(__FILE__, __LINE__, r, u"read bucket metadata", BucketName());
  // A text the library cannot take leaves the cache as it was; the caller must not go on as if
  // the bucket's attributes had been read.
  if (!Handle()->ParseAttributes(CString::FromUtf8(text)))
    return cloud::StorageCallFailed(__FILE__, __LINE__,
                                    CString(u"the bucket's metadata object is not an attribute text"),
                                    u"put bucket attributes", BucketName());
  return {};
}

CStatus CS3Bucket::WriteMetadata() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  CString strText;
  Handle()->FormatAttributes(strText);
  // Converted before it is measured, because the size passed below counts bytes: "é" is one UTF-16
  // unit but two bytes in UTF-8.
  const std::string text = strText.ToUtf8();
  // Empty text succeeds without a request.
  if (text.empty()) return {};
  return Checked(__FILE__, __LINE__,
                 Handle()->WriteMetadataObject(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               static_cast<std::uint32_t>(text.size())),
                 u"write bucket metadata", BucketName());
}

// ---------------------------------------------------------------------------------------------
// Bucket attributes as medium properties

bool CS3Bucket::IsAttached() const { return Handle() != nullptr; }

std::vector<CString> CS3Bucket::ListAttributeNames() const {
  std::vector<CString> names;
  if (Handle()) Handle()->GetAttributeNames(names);
  return names;
}

// The property methods neither test the handle nor use Checked; the helper's status is returned
// unchanged.
CStatus CS3Bucket::CountProperties(DWORD& count) { return CountAttributeProperties(count); }

// The count and cursor are passed on by reference, so the helper's changes reach the caller.
CStatus CS3Bucket::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  return EnumerateAttributeProperties(templ, remaining, cursor);
}

CStatus CS3Bucket::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  return GetAttributeProperty(property, value);
}

CStatus CS3Bucket::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) {
  return UpdateAttributeProperty(value, flag);
}
