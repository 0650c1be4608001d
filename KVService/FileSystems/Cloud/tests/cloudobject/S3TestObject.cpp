#include "S3TestObject.h"

#include "StorageStatus.h"

namespace {

CStatus NotOffered() { return CErrorGenMessage(__FILE__, __LINE__, cloud::kNotSupported); }

}  // namespace

CStatus CS3TestObject::Exists(bool& bExists) {
  CS3Result r = m_object->Exists(bExists);
  return r ? CStatus() : cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(r.Message()), u"exists", GetName());
}

CString CS3TestObject::GetName() {
  CString name;
  m_object->GetKey(name);
  return name;
}

CStatus CS3TestObject::DownloadAttributes(ULONGLONG& nSize) {
  CS3Result r = m_object->Head();
  if (!r) return cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(r.Message()), u"head object", GetName());
  nSize = m_object->GetSize();
  return {};
}

CStatus CS3TestObject::GetAttribute(const CString&, CString&) { return NotOffered(); }
CStatus CS3TestObject::SetAttribute(const CString&, const CString&) { return NotOffered(); }
CStatus CS3TestObject::UploadAttributes() { return NotOffered(); }

CStatus CS3TestObject::Write(const void* pData, DWORD cbData) {
  CS3Result r = m_object->Write(pData, cbData);
  return r ? CStatus() : cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(r.Message()), u"write", GetName());
}

CStatus CS3TestObject::ListBlocks(ULONGLONG, ULONGLONG, std::map<ULONGLONG, ULONGLONG>&) { return NotOffered(); }

CStatus CS3TestObject::StartCopy(const CString&, DWORD, void*, CCloudInterface::CopyCallback, void*) {
  return NotOffered();
}

CStatus CS3TestObject::GetPropertyValue(const CString&, VARIANT&) { return NotOffered(); }
CStatus CS3TestObject::SetPropertyValue(const CString&, const _KV_PROPERTY_VALUE*) { return NotOffered(); }

CStatus CS3TestObject::CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags) {
  return CreateObjectReaderOnce(pContext, u"create object reader",
                                [&](refcnt_ptr<CCloudInterface::CObjectReader>& reader) -> CStatus {
                                  CS3Result r = m_object->NewReader(reader, pContext, dwFlags);
                                  if (r) return {};
                                  return cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(r.Message()),
                                                                  u"create object reader", GetName());
                                });
}

CStatus CS3TestObject::CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags) {
  return CreateObjectWriterOnce(pContext, u"create object writer",
                                [&](refcnt_ptr<CCloudInterface::CObjectWriter>& writer) -> CStatus {
                                  CS3Result r = m_object->NewWriter(writer, pContext, dwFlags);
                                  if (r) return {};
                                  return cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(r.Message()),
                                                                  u"create object writer", GetName());
                                });
}
