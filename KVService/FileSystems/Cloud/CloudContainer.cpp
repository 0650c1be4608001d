#include "CloudContainer.h"

#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "KVService/Operation.h"
#include "KVService/PropertySet.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "StorageStatus.h"
#include "Win/Variant.h"

namespace {

// The property a request names, without the index in brackets that follows it ("StorageTier[0]"
// names "StorageTier"). A name without an index names no object property: the empty name.
CString PropertyBaseName(const _KV_PROPERTY_VALUE& value) {
  const int bracket = value.Head.Name.Find(u'[');
  return bracket < 0 ? CString() : value.Head.Name.Left(bracket);
}

CStatus ContainerPropertyRefused(const char* file, int line) {
  return CErrorGenMessage(file, line, kvcode::WrongState, CString(u"type::Container"));
}

}  // namespace

CCloudReferenceCountedObject::~CCloudReferenceCountedObject() = default;

CCloudContainer::CCloudContainer(CSystem* system, const CMediumType& type) : CObjectStore(system, type) {}

CCloudContainer::~CCloudContainer() = default;

CCloudContainer::ePropertyType CCloudContainer::GetObjectPropertyType(const CString&) const { return None; }

bool CCloudContainer::IsBusy() {
  if (GetBackgroundOperationCount() != 0) return true;
  return CMedium::IsBusy();
}

// ---------------------------------------------------------------------------------------------
// The container's attributes as medium properties

CStatus CCloudContainer::ForwardPropertyRequest(DWORD dwCode, BYTE* pRecords, DWORD cbRecords) {
  return PropertyOperationOperation(GetDriveAffinity(), CPriority(CPriority::BasePriority), GetSystem()->GetScheduler(),
                                    _KV_PROPERTY::MediumAttribute, dwCode, pRecords, cbRecords)
      .AwaitCompletion();
}

CStatus CCloudContainer::CountAttributeProperties(DWORD& count) {
  if (!IsAttached()) {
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
  count += static_cast<DWORD>(ListAttributeNames().size());
  return {};
}

CStatus CCloudContainer::EnumerateAttributeProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  if (!IsAttached()) {
    CStatus status = ForwardPropertyRequest(PropertyEnumerateRequest, cursor, remaining);
    if (status.Failed()) CEventLog::LogStatus(status);
    return {};
  }
  CStatus status = CPropertySet::EnumerateProperties(templ, remaining, cursor);
  if (status.Failed()) return status;
  for (const CString& name : ListAttributeNames())
    if (!AppendProperty(templ, _KV_PROPERTY::MediumAttribute, 1, name, remaining, cursor)) break;
  return {};
}

CStatus CCloudContainer::GetAttributeProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  if (!IsAttached()) {
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Head = property;
    value.Encode(record.data());
    CStatus status = ForwardPropertyRequest(PropertyGetRequest, record.data(), DWORD(record.size()));
    if (status.Failed()) return status;
    if (!value.Decode(record.data(), record.size()))
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, property.Name);
    return {};
  }
  return CPropertySet::GetPropertyValue(GetAttribute(property.Name), value);
}

CStatus CCloudContainer::UpdateAttributeProperty(const _KV_PROPERTY_VALUE& value, bool flag) {
  if (!IsAttached()) {
    (void)flag;
    std::vector<BYTE> record(_KV_PROPERTY_VALUE::Size);
    value.Encode(record.data());
    return ForwardPropertyRequest(PropertyUpdateRequest, record.data(), DWORD(record.size()));
  }
  CString strNew;
  CStatus status = CPropertySet::UpdatePropertyValue(value, strNew);
  if (status.Failed()) return status;
  // A block completion stores the attributes from a storage thread; under the same lock it
  // can neither send the new value before the update has decided to keep it nor be undone by
  // the restore of a refused one.
  CSingleLock lock(&m_csAttributes, TRUE);
  const CString& strName = value.Head.Name;
  const CString strPrevious = GetAttribute(strName);
  if (!SetAttribute(strName, strNew)) return {};
  status = UploadAttributes();
  if (status.Failed()) SetAttribute(strName, strPrevious);
  return status;
}

CStatus CCloudContainer::GetObjectProperty(refcnt_ptr<CCloudObject> pObject, const _KV_PROPERTY_VALUE& request,
                                           _KV_PROPERTY_VALUE& result) {
  const CString strName = PropertyBaseName(request);
  switch (GetObjectPropertyType(strName)) {
    case None:
      result = _KV_PROPERTY_VALUE();
      return {};
    case Container:
      return ContainerPropertyRefused(__FILE__, __LINE__);
    case Object: {
      VARIANT value;
      VariantInit(&value);
      CStatus status = pObject->GetPropertyValue(strName, value);
      if (status.Succeeded()) {
        if (value.vt == VT_BSTR) {
          status = CPropertySet::GetPropertyValue(
              value.bstrVal ? CString(value.bstrVal, int(SysStringLen(value.bstrVal))) : CString(), result);
        } else if (value.vt == VT_LPWSTR) {
          status = CPropertySet::GetPropertyValue(CString(value.pwszVal), result);
        } else {
          status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"0x%X", DWORD(value.vt)));
        }
      }
      // A wide text belongs to the provider that handed it out: forget it rather than free it.
      if (value.vt == VT_LPWSTR) value.vt = VT_EMPTY;
      VariantClear(&value);
      return status;
    }
  }
  return {};
}

CStatus CCloudContainer::SetObjectProperty(refcnt_ptr<CCloudObject> pObject, const _KV_PROPERTY_VALUE& value) {
  const CString strName = PropertyBaseName(value);
  switch (GetObjectPropertyType(strName)) {
    case None:
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotObjectProperty, value.Head.Name);
    case Container:
      return ContainerPropertyRefused(__FILE__, __LINE__);
    case Object:
      return pObject->SetPropertyValue(strName, &value);
  }
  return {};
}

CStatus CCloudContainer::BeginBlockUpload(ULONGLONG nBlock) {
  // A medium in alert takes no more blocks, so there is nothing for its last written block to
  // wait for; the sync of a volume in alert turns the override on to record its blocks anyway.
  if (GetAlertStatus().Failed() && !m_bAlertOverride.load()) return {};
  CSingleLock lock(&m_csBlockUploads, TRUE);
  if (!m_mapBlockUploads.emplace(nBlock, false).second)
    return cloud::SetDuplicate(__FILE__, __LINE__, CString(u"Block Uploads"));
  m_nBlockUploads.store(m_mapBlockUploads.size());
  return {};
}

CStatus CCloudContainer::EndBlockUpload(ULONGLONG nBlock) {
  CStatus status;
  bool bUpload = false;
  {
    CSingleLock lock(&m_csBlockUploads, TRUE);
    auto found = m_mapBlockUploads.find(nBlock);
    if (found == m_mapBlockUploads.end()) return {};
    found->second = true;

    // Blocks finish out of order; the medium may only claim a block once every block below it
    // is stored too, so only the stored run at the bottom of the map leaves it.
    bool bRemoved = false;
    ULONGLONG nNext = 0;
    while (!m_mapBlockUploads.empty() && m_mapBlockUploads.begin()->second) {
      nNext = m_mapBlockUploads.begin()->first + 1;
      m_mapBlockUploads.erase(m_mapBlockUploads.begin());
      bRemoved = true;
    }
    m_nBlockUploads.store(m_mapBlockUploads.size());

    if (bRemoved) {
      const ULONGLONG nLast = GetLastWrittenBlock(1);
      if (nLast == NoBlock || nLast < nNext) {
        status = SetLastWrittenBlock(1, nNext);
        SetAttribute(CString(LastWrittenBlockAttribute), kv::Format(u"%I64u", nNext));
      }
    }
    bUpload = status.Succeeded() && m_mapBlockUploads.empty();
  }

  if (bUpload) {
    // A block begun meanwhile will store the attributes when it ends, with a later value.
    CSingleLock lock(&m_csAttributes, TRUE);
    if (m_nBlockUploads.load() == 0) status = UploadAttributes();
  }
  if (status.Failed()) FailUploads(status);
  return status;
}

void CCloudContainer::FailUploads(CStatus status) {
  m_bAlertOverride.store(false);
  bool bAlertRaised = false;
  {
    CSingleLock lock(&m_csBlockUploads, TRUE);
    m_mapBlockUploads.clear();
    m_nBlockUploads.store(0);
    if (GetAlertStatus().Succeeded()) {
      SetAlertStatus(status);
      if (CVolume* pVolume = GetVolume()) pVolume->SetAlert(true);
      bAlertRaised = true;
    }
  }
  if (bAlertRaised) {
    // Keep what the store already has: the last written block reached before the failure.
    CSingleLock lock(&m_csAttributes, TRUE);
    CEventLog::LogStatus(UploadAttributes());
  }
  status.NotPropagated();
}

bool CCloudContainer::IsBlockUploadInFlight(ULONGLONG nBlock) {
  CSingleLock lock(&m_csBlockUploads, TRUE);
  return m_mapBlockUploads.count(nBlock) != 0;
}
