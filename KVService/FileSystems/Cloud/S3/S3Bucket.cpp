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

CS3Bucket::~CS3Bucket() { m_pBucket = refcnt_ptr<CAWSEndpoint::CBucket>(); }

void CS3Bucket::Attach(const refcnt_ptr<CAWSEndpoint::CBucket>& pBucket) { m_pBucket = pBucket; }

void CS3Bucket::Dismounted() {
  CMedium::Dismounted();
  m_pBucket = refcnt_ptr<CAWSEndpoint::CBucket>();
}

CStatus CS3Bucket::NotMounted(const char* file, int line) const {
  return CErrorGenMessage(file, line, kvcode::WrongState, GetName());
}

CStatus CS3Bucket::Checked(const char* file, int line, const CS3Result& result, const char16_t* word,
                           const CString& name) {
  return result ? CStatus() : s3core::CallFailed(file, line, result, word, name);
}

CString CS3Bucket::BucketName() const {
  CString strName;
  if (Handle()) Handle()->GetName(strName);
  return strName;
}

bool CS3Bucket::IsMetadataContainer() const {
  CVolume* pVolume = GetVolume();
  if (!pVolume) return false;
  CArchiveFileSystem* pFileSystem = pVolume->GetFileSystem();
  return pFileSystem && pFileSystem->GetRegisteredTypeName() == CString(MetadataFileSystemTypeName);
}

bool CS3Bucket::IsBusy() {
  if (GetBackgroundOperationCount() != 0) return true;
  return CMedium::IsBusy();
}

CStatus CS3Bucket::CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  refcnt_ptr<CAWSEndpoint::CObject> pHandle;
  Handle()->OpenObject(pHandle, strName);
  if (!pHandle) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAWSEndpoint::CObject));
  pHandle->SetKey(strName);
  CS3Object* pNew = new (std::nothrow) CS3Object(pHandle);
  if (!pNew) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CS3Object));
  pObject = refcnt_ptr<CCloudObject>(pNew);
  return {};
}

CStatus CS3Bucket::DownloadAttributes() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->DownloadTagging(), u"get bucket tagging", BucketName());
}

CStatus CS3Bucket::UploadAttributes() {
  if (!Handle()) return NotMounted(__FILE__, __LINE__);
  return Checked(__FILE__, __LINE__, Handle()->UploadTagging(), u"put bucket tagging", BucketName());
}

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

CCloudContainer::ePropertyType CS3Bucket::GetObjectPropertyType(const CString& strName) const {
  return strName.CompareNoCase(u"StorageTier") == 0 ? Object : None;
}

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
  const std::string text = strText.ToUtf8();
  if (text.empty()) return {};
  return Checked(__FILE__, __LINE__,
                 Handle()->WriteMetadataObject(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               static_cast<std::uint32_t>(text.size())),
                 u"write bucket metadata", BucketName());
}

// ---------------------------------------------------------------------------------------------
// Bucket attributes as medium properties

CStatus CS3Bucket::ForwardPropertyRequest(DWORD dwCode, BYTE* pRecords, DWORD cbRecords) {
  return PropertyOperationOperation(GetDriveAffinity(), CPriority(CPriority::BasePriority), GetSystem()->GetScheduler(),
                                    _KV_PROPERTY::MediumAttribute, dwCode, pRecords, cbRecords)
      .AwaitCompletion();
}

CStatus CS3Bucket::CountProperties(DWORD& count) {
  if (!Handle()) {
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
  std::vector<CString> names;
  Handle()->GetAttributeNames(names);
  count += static_cast<DWORD>(names.size());
  return {};
}

CStatus CS3Bucket::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  if (!Handle()) {
    CStatus status = ForwardPropertyRequest(PropertyEnumerateRequest, cursor, remaining);
    if (status.Failed()) CEventLog::LogStatus(status);
    return {};
  }
  CStatus status = CPropertySet::EnumerateProperties(templ, remaining, cursor);
  if (status.Failed()) return status;
  std::vector<CString> names;
  Handle()->GetAttributeNames(names);
  for (const CString& name : names)
    if (!AppendProperty(templ, _KV_PROPERTY::MediumAttribute, 1, name, remaining, cursor)) break;
  return {};
}

CStatus CS3Bucket::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  if (!Handle()) {
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Head = property;
    value.Encode(record.data());
    CStatus status = ForwardPropertyRequest(PropertyGetRequest, record.data(), DWORD(record.size()));
    if (status.Failed()) return status;
    if (!value.Decode(record.data(), record.size()))
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, property.Name);
    return {};
  }
  CString strValue;
  Handle()->GetAttribute(strValue, property.Name);
  return CPropertySet::GetPropertyValue(strValue, value);
}

CStatus CS3Bucket::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) {
  if (!Handle()) {
    (void)flag;
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Encode(record.data());
    return ForwardPropertyRequest(PropertyUpdateRequest, record.data(), DWORD(record.size()));
  }
  const CString& strName = value.Head.Name;
  CString strPrevious;
  Handle()->GetAttribute(strPrevious, strName);
  CString strNew;
  CStatus status = CPropertySet::UpdatePropertyValue(value, strNew);
  if (status.Failed()) return status;
  if (!Handle()->SetAttribute(strName, strNew)) return {};
  // Through the virtual operation, so a bucket that keeps its attributes elsewhere stores them
  // there; a value the bucket could not take must not stay in the cache.
  status = UploadAttributes();
  if (status.Failed()) Handle()->SetAttribute(strName, strPrevious);
  return status;
}
