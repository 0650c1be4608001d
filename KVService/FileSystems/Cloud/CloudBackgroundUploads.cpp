// The end of an upload, which the writer runs in the background: the completion that closes the
// write's upload entry, the removal of superseded object versions (one object per file version),
// and the busy names through which uploads and namespace operations on one file wait for each
// other.
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "CloudContainer.h"
#include "CloudWritePath.h"
#include "KVService/EventLog.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "StorageStatus.h"
#include "TraceClock.h"

namespace {

constexpr DWORD kTraceUserDataUploaded = 0x40072;
constexpr DWORD kTraceSystemFileUploaded = 0x8027A;
constexpr DWORD kTraceUserDataFailed = 0xC0040072;
constexpr DWORD kTraceSystemFileFailed = 0xC0080273;
// Listing mode of the scan: groups of 2, no metadata, plain names.
constexpr DWORD kScanGroupCount = 2;
constexpr bool kScanMetadata = false;
constexpr DWORD kScanNameFormat = 1;
constexpr ULONGLONG kScanContextBytes = 64;

// The scan for older versions of one uploaded file version.
struct CVersionScan {
  CString strPrefix;
  // Keeps the container counted as busy until the scan ends.
  CCloudConnection::CBackgroundOperationContext context;
  DWORD dwGeneration = 0;
  DWORD dwVersion = 0;
  DWORD dwKeepCount = 0;
  // Older versions found so far, in text order.
  std::set<CString> names;
  CCloudContainer* pContainer = nullptr;
};

void LogFailure(const CStatus& status) {
  if (status.Failed()) CEventLog::LogStatus(status);
}

// The hexadecimal number of a "-" field; false when it does not start with one.
bool ScanHex(const CString& strField, DWORD& dwValue) { return strField.Scan(u"%X", &dwValue) == 1; }

}  // namespace

bool CCloudWritePath::ParseVersionSuffix(const CString& strName, DWORD& dwGeneration, DWORD& dwVersion,
                                         CString* pPrefix, CStatus& status) {
  const int nLast = strName.ReverseFind(u'-');
  if (nLast < 0 || !ScanHex(strName.Mid(nLast + 1), dwVersion)) {
    status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, strName);
    return false;
  }
  const CString strBefore = strName.Left(nLast);
  const int nSecond = strBefore.ReverseFind(u'-');
  if (nSecond < 0) return false;
  if (!ScanHex(strBefore.Mid(nSecond + 1), dwGeneration)) {
    status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, strName);
    return false;
  }
  if (pPrefix) *pPrefix = strBefore.Left(nSecond);
  return true;
}

void CCloudConnection::BackgroundUploadCompleted(const CString& strObjectName, const char* pszError,
                                                 CBackgroundOperationContext context, std::uint64_t nFirstBlock,
                                                 std::uint64_t nBlockCount, std::uint32_t dwWriteStrategy,
                                                 std::uint32_t dwKeepCount) {
  // 1. The write's entry leaves the map; what it kept alive goes at the end of this call.
  CStatus status;
  refcnt_ptr<CCloudObject> pObject;
  std::shared_ptr<CCloudTransferContext> pRecord;
  CTraceClock::time_point tStart = 0;
  CString strBusyName;
  ULONGLONG nBytes = 0;
  const bool bError = pszError && *pszError;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    auto found = m_mapActiveUploads.find(context.Key());
    if (found == m_mapActiveUploads.end()) {
      if (!bError) status = cloud::SetMissing(__FILE__, __LINE__, CString(u"Active Objects"));
    } else {
      pObject = found->second.pObject;
      pRecord = found->second.pRecord;
      tStart = found->second.tStart;
      strBusyName = found->second.strBusyName;
      nBytes = found->second.nTotalBytes;
      m_mapActiveUploads.erase(found);
    }
    auto retired = m_mapRetiredRecords.find(context.Key());
    if (retired != m_mapRetiredRecords.end()) {
      if (!pRecord) pRecord = retired->second;
      m_mapRetiredRecords.erase(retired);
    }
  }
  m_evtChanged.SetEvent();

  auto* pWriteRecord = dynamic_cast<CCloudWriteRecord*>(pRecord.get());
  CCloudContainer* pContainer =
      pWriteRecord ? pWriteRecord->GetContainer() : dynamic_cast<CCloudContainer*>(GetMedium());

  // 2. The writer's failure. A file's is its own, for whoever waits for the file to tell with it;
  // the container's alert keeps only the first of all.
  bool bKept = false;
  if (bError && status.Succeeded()) {
    status = cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(pszError), CString(u"upload fragment"),
                                      strObjectName);
    bKept = KeepUploadFailure(strBusyName, status);
    if (pContainer) pContainer->FailUploads(status);
  }

  CTrace& trace = GetSystem()->GetTrace();
  const CTraceLoggable* pSource = this;
  if (status.Failed()) {
    // 3. The write was already completed by the start; what the drive cached with it fails now.
    trace.Write(pSource, strBusyName.IsEmpty() ? kTraceSystemFileFailed : kTraceUserDataFailed);
    if (GetCachedOperations().FailAllCachedOperations(status)) ConditionallySaveStatus(status, pContainer);
  } else {
    // 4. Stored.
    GetCachedOperations().CacheFlushed(nFirstBlock, nBlockCount);
    const std::int64_t nElapsed = CTraceClock::ToMilliseconds(CTraceClock::Now(), tStart);
    const ULONGLONG nMilliseconds = nElapsed > 0 ? ULONGLONG(nElapsed) : 0;
    const DWORD dwRate = cloud::KiBPerSecond(nBytes, nMilliseconds);
    if (!strBusyName.IsEmpty()) {
      trace.Write(pSource, kTraceUserDataUploaded, nMilliseconds, dwRate);
      if (dwWriteStrategy == 1)
        status = CCloudWritePath::RemoveSupersededVersions(*this, pContainer, strObjectName, context, dwKeepCount);
    } else {
      trace.Write(pSource, kTraceSystemFileUploaded, DWORD(1), nMilliseconds, dwRate);
    }
  }

  // 5. The file is free for the next write or namespace operation.
  if (!strBusyName.IsEmpty()) ReleaseBusyName(strBusyName);

  // 6. The object, the record and the context go as this call returns.
  if (!bKept) LogFailure(status);
}

CStatus CCloudWritePath::RemoveSupersededVersions(CCloudConnection& conn, CCloudContainer* pContainer,
                                                  const CString& strObjectName,
                                                  const CCloudConnection::CBackgroundOperationContext& context,
                                                  DWORD dwKeepCount) {
  if (!pContainer) return {};
  DWORD dwGeneration = 0, dwVersion = 0;
  CString strPrefix;
  CStatus status;
  if (!ParseVersionSuffix(strObjectName, dwGeneration, dwVersion, &strPrefix, status)) return status;
  // Nothing is older than a first version.
  if (dwVersion <= 1) return {};

  auto* pScan = new (std::nothrow) CVersionScan;
  if (!pScan) return CErrorGenMemory(__FILE__, __LINE__, kScanContextBytes);
  pScan->strPrefix = strPrefix;
  pScan->context = context;
  pScan->dwGeneration = dwGeneration;
  pScan->dwVersion = dwVersion;
  pScan->dwKeepCount = dwKeepCount;
  pScan->pContainer = pContainer;

  pContainer->ThrottleOperations(conn.m_nRequestsPerConnection);
  status = pContainer->ListObjectsAsync(strPrefix, kScanGroupCount, kScanMetadata, kScanNameFormat, &conn,
                                        &CCloudConnection::OnVersionListed, pScan);
  // A listing that did not start calls nothing back.
  if (status.Failed()) delete pScan;
  return status;
}

bool CCloudConnection::OnVersionListed(void* pUser, void* pContext, const char16_t* pszOperation,
                                       const char16_t* pszObjectName, const char* pszError, std::uint32_t,
                                       std::uint64_t, CCloudInterface::TimesGetter, CCloudInterface::MetadataGetter,
                                       CCloudInterface::MetadataSetter, CCloudInterface::MetadataUploader, void*) {
  auto* pConnection = static_cast<CCloudConnection*>(pUser);
  auto* pScan = static_cast<CVersionScan*>(pContext);
  if (!pConnection || !pScan) return false;
  CStatus status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    const bool bError = pszError && *pszError;
    bool bEnd = bError || !pszObjectName;
    CStatus result;
    if (!bError && pszObjectName) {
      const CString strName(pszObjectName);
      DWORD dwGeneration = 0, dwVersion = 0;
      if (!CCloudWritePath::ParseVersionSuffix(strName, dwGeneration, dwVersion, nullptr, result)) {
        if (result.Succeeded()) result = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, strName);
      } else if (pScan->dwGeneration != dwGeneration ? pScan->dwGeneration > dwGeneration
                                                     : pScan->dwVersion > dwVersion) {
        if (!pScan->names.insert(strName).second) result = cloud::SetDuplicate(__FILE__, __LINE__, CString(u"Fragments"));
      }
      if (pScan->names.size() > pScan->dwKeepCount) {
        // Names are compared as text: the first is the one to go.
        const CString strOldest = *pScan->names.begin();
        pScan->pContainer->ThrottleOperations(pConnection->m_nRequestsPerConnection);
        CStatus deleted = pScan->pContainer->DeleteObjectAsync(strOldest, pConnection, &CCloudConnection::OnVersionDeleted,
                                                               pScan);
        LogFailure(deleted);
        pScan->names.erase(pScan->names.begin());
      }
    }
    if (bError)
      result = cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(pszError),
                                        CString(pszOperation ? pszOperation : u""),
                                        CString(pszObjectName ? pszObjectName : u""));
    if (bEnd) delete pScan;
    return result;
  });
  LogFailure(status);
  return false;
}

void CCloudConnection::OnVersionDeleted(void*, void*, const char16_t* pszOperation, const char16_t* pszObjectName,
                                        const char* pszError) {
  if (!pszError || !*pszError) return;
  CStatus status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    return cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(pszError),
                                    CString(pszOperation ? pszOperation : u""),
                                    CString(pszObjectName ? pszObjectName : u""));
  });
  LogFailure(status);
}

// ---------------------------------------------------------------------------------------------
// Busy names

void CCloudConnection::AddBusyName(const CString& strName) {
  CSingleLock maps(&m_csMaps, TRUE);
  m_mapBusyNames.emplace(strName, CParkedOperations());
}

bool CCloudConnection::ParkIfBusy(const CString& strName, COperation& op) {
  CSingleLock maps(&m_csMaps, TRUE);
  auto found = m_mapBusyNames.find(strName);
  if (found == m_mapBusyNames.end()) return false;
  found->second.insert(&op);
  return true;
}

void CCloudConnection::ReleaseBusyName(const CString& strName) {
  CParkedOperations parked;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    auto found = m_mapBusyNames.find(strName);
    if (found == m_mapBusyNames.end()) return;
    parked.swap(found->second);
    m_mapBusyNames.erase(found);
    // Another holder keeps the name: its release runs them.
    auto other = m_mapBusyNames.find(strName);
    if (other != m_mapBusyNames.end()) {
      other->second.insert(parked.begin(), parked.end());
      parked.clear();
    }
  }
  for (COperation* op : parked) LogFailure(op->Reschedule());
}

bool CCloudConnection::KeepUploadFailure(const CString& strName, const CStatus& status) {
  if (strName.IsEmpty() || status.Succeeded()) return false;
  CSingleLock maps(&m_csMaps, TRUE);
  m_mapUploadFailures.emplace(strName, status);
  return true;
}

CStatus CCloudConnection::TakeUploadFailure(const CString& strName) {
  CSingleLock maps(&m_csMaps, TRUE);
  auto found = m_mapUploadFailures.find(strName);
  if (found == m_mapUploadFailures.end()) return {};
  CStatus status = found->second;
  m_mapUploadFailures.erase(found);
  return status;
}

bool CCloudConnection::ParkIfBusyOrAncestorBusy(CKernelInterface* pKernel, const CString& strName,
                                                DWORD dwGeneration, COperation& op) {
  CString strCurrent = strName;
  DWORD dwCurrent = dwGeneration;
  while (!strCurrent.IsEmpty()) {
    if (ParkIfBusy(strCurrent, op)) return true;
    if (!pKernel) break;
    CString strParent;
    DWORD dwParent = 0;
    CStatus status = CUserFile(pKernel, strCurrent).GetAncestor(dwCurrent, strParent, dwParent);
    if (status.Failed()) {
      LogFailure(status);
      break;
    }
    strCurrent = strParent;
    dwCurrent = dwParent;
  }
  return false;
}
