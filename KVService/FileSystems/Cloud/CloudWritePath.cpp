// The write path: one OpWriteBlocks writes one cloud object, the data of one file version or of
// one system file staged in a block buffer, as one object or as one block per buffer block of a
// multi-part upload. The drive operation does not wait for the last request of the object: the
// writer runs it in the background and its start callback completes the drive operation.
#include "CloudWritePath.h"

#include <new>

#include "BlockSizing.h"
#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "KVService/BlockBuffer.h"
#include "KVService/WriteBlocksOperation.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "SecurityMetadata.h"
#include "StorageStatus.h"
#include "TraceClock.h"

namespace {

constexpr DWORD kTraceWriteUserData = 0x40071;
constexpr DWORD kTraceWriteSystemFile = 0x80273;
constexpr DWORD kTraceResumePartial = 0x80040071;
constexpr DWORD kTraceResumeWhole = 0x80040072;
constexpr DWORD kTraceWriteCancelled = 0x40098;
constexpr DWORD kTraceUserDataFailed = 0xC0040072;
constexpr DWORD kTraceSystemFileFailed = 0xC0080273;
constexpr DWORD kWatchWriteBuffer = 0x80001916;
// A stored "Korvane_Version" that is not two hexadecimal numbers.
constexpr DWORD kBadVersionText = 0xC00032D0;
// The sizes the out-of-memory errors name: the record of one upload request.
constexpr ULONGLONG kUploadRecordBytes = 40;

const CString kActiveObjects(u"Active Objects");

// (generation, version) pairs are compared generation first, both unsigned.
bool Newer(DWORD g1, DWORD v1, DWORD g2, DWORD v2) { return g1 != g2 ? g1 > g2 : v1 > v2; }

bool IsCancelled(const CStatus& status) {
  return status.GetErrorCode() == kvcode::Win32Cancelled || status.GetOsError() == kvcode::Win32Cancelled;
}

}  // namespace

CCloudWriteRecord::CCloudWriteRecord(CWriteBlocksOperation& op, CCloudContainer* pContainer)
    : CCloudTransferContext(op.GetBlockBuffer()),
      m_operation(&op),
      m_nKey(op.GetOperationKey()),
      m_pContainer(pContainer),
      m_nPartition(op.GetPartition()) {}

CCloudWriteRecord::~CCloudWriteRecord() = default;

void CCloudWriteRecord::BlockUploaded(CCloudConnection* pConnection, void* pUpload, const char16_t* pszOperation,
                                      const char* pszError) {
  if (pConnection)
    CCloudWritePath::BlockUploaded(*pConnection, *this, static_cast<CCloudUploadRecord*>(pUpload), pszOperation,
                                   pszError);
}

CCloudTransferContext::CBackgroundOperationContext CCloudWriteRecord::BackgroundUploadStarted(
    CCloudConnection* pConnection, const char16_t* pszObjectName, const char* pszError) {
  if (!pConnection) return {};
  return CCloudWritePath::BackgroundUploadStarted(*pConnection, *this, pszObjectName, pszError);
}

CStatus CCloudConnection::OpWriteBlocks(COperation& op) { return CCloudWritePath::WriteBlocks(*this, op); }

// A descriptor the version is written with goes on the object as the items the file system's
// security change writes, and with the content, in the same request (the object's start on a
// write of several parts): no change of the object's items follows. A write taken up again
// started its object before, without them, and leaves them to that change.
namespace {
CStatus PutDescriptor(CUserGeneration& generation, CCloudObject& object, ULONGLONG resumeCount) {
  if (generation.GetDescriptor().empty() || resumeCount != 0) return {};
  std::map<CString, CString> items;
  if (const DWORD code =
          cloud::FileSecurityItems(generation.GetDescriptorInformation(), generation.GetDescriptor(), items);
      code != 0)
    return CErrorNumber::OsError(__FILE__, __LINE__, code);
  CStatus status;
  for (auto it = items.begin(); status.Succeeded() && it != items.end(); ++it)
    status = object.SetWriteAttribute(it->first, it->second);
  if (status.Succeeded()) generation.SetDescriptorWritten();
  return status;
}
}  // namespace

CStatus CCloudWritePath::WriteBlocks(CCloudConnection& conn, COperation& op) {
  // 1. What is written, where, under which settings.
  auto* pWrite = dynamic_cast<CWriteBlocksOperation*>(&op);
  CBlockBuffer* pBuffer = pWrite ? pWrite->GetBlockBuffer() : nullptr;
  CCloudContainer* pContainer = CCloudConnection::ContainerOf(op);
  if (!pWrite || !pBuffer || !pContainer)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"write operation"));
  CFragmentFile* pFile = pBuffer->GetFragmentFile();
  auto* pGeneration = dynamic_cast<CUserGeneration*>(pFile);
  CSystemFile* pSystemFile = pBuffer->GetSystemFile();
  CVolume* pVolume = pContainer->GetVolume();
  auto* pFileSystem = pVolume ? dynamic_cast<CCloudFileSystem*>(pVolume->GetFileSystem()) : nullptr;
  if ((!pGeneration && !pSystemFile) || !pFileSystem)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"write operation"));
  const bool bUserData = pGeneration != nullptr;
  const DWORD dwStrategy = pFileSystem->GetWriteStrategy();
  const DWORD dwKeepCount = pFileSystem->GetKeepOldFileVersions();
  const ULONGLONG nFirstBlock = pWrite->GetFirstBlock();
  ULONGLONG nResumeCount = pWrite->GetResumeCount();
  const DWORD nPartition = pWrite->GetPartition();
  const refcnt_ptr<CCachedOperation>& cachedWrite = pWrite->GetCachedWrite();

  // 2. Names.
  DWORD dwGeneration = 0, dwVersion = 0;
  CString strVersion, strObjectName, strBusyName;
  if (bUserData) {
    dwGeneration = pGeneration->GetGeneration();
    dwVersion = pGeneration->GetVersion();
    if (dwStrategy != 1) strVersion = kv::Format(u"%X-%X", dwGeneration, dwVersion);
    strObjectName = pFileSystem->GetArchiveObjectName(*pGeneration).GetName();
    strBusyName = pGeneration->GetAnchoredName();
  } else {
    strObjectName = pSystemFile->GetArchiveFileName();
  }

  // 3. One object per file: a second write of the same file waits for the first.
  if (bUserData && dwStrategy != 1 && conn.ParkIfBusy(strBusyName, op)) return {};

  // 4. The run.
  conn.SetLogicalBlockProtection(pBuffer);
  const ULONGLONG nBytes = pBuffer->GetByteCount();
  const DWORD nBlockSize = pBuffer->GetBlockSize();
  const ULONGLONG nBlockCount = nBlockSize ? cloud::CeilDiv(nBytes, nBlockSize) : 0;
  CTrace& trace = conn.GetSystem()->GetTrace();
  const CTraceLoggable* pSource = &conn;
  if (nResumeCount != 0)
    trace.Write(pSource, nResumeCount < nBlockCount ? kTraceResumePartial : kTraceResumeWhole, nBlockCount,
                nFirstBlock);
  else
    trace.Write(pSource, bUserData ? kTraceWriteUserData : kTraceWriteSystemFile, nBlockCount, nFirstBlock);

  CStatus status;
  bool bCreateFailed = false;
  bool bSourceChanged = false;
  bool bEntryAdded = false;
  bool bBusyAdded = false;
  bool bRequestTaken = false;
  std::shared_ptr<CCloudWriteRecord> pRecord;
  refcnt_ptr<CCloudObject> pObject;
  CMedium* pMedium = pContainer;

  CSingleLock opLock(&conn.GetOperationLock(), TRUE);
  const CTraceClock::time_point tStart = CTraceClock::Now();

  // 5. The object.
  status = pContainer->CreateObject(strObjectName, pObject);
  if (status.Failed()) {
    bCreateFailed = true;
    if (cachedWrite) cachedWrite->Failed(status);
  } else {
    conn.GetCachedOperations().CachedWrite(cachedWrite, nFirstBlock, nBlockCount, nBlockSize, nBytes);
  }

  // 6. One object per file: an older version never replaces a newer one.
  bool bSkip = false;
  if (status.Succeeded() && bUserData && dwStrategy == 2) {
    DWORD dwNewestGeneration = 0, dwNewestVersion = 0;
    status = pGeneration->GetFileInfo(dwNewestGeneration, dwNewestVersion);
    if (status.Succeeded() && Newer(dwNewestGeneration, dwNewestVersion, dwGeneration, dwVersion)) {
      bool bExists = false;
      status = pObject->Exists(bExists);
      if (status.Succeeded() && bExists) {
        CString strStored;
        status = pObject->GetAttribute(CString(cloud::VersionKey), strStored);
        DWORD dwStoredGeneration = 0, dwStoredVersion = 0;
        if (status.Succeeded() && strStored.Scan(u"%X-%X", &dwStoredGeneration, &dwStoredVersion) != 2)
          status = CErrorGenMessage(__FILE__, __LINE__, kBadVersionText, strStored);
        if (status.Succeeded() && Newer(dwStoredGeneration, dwStoredVersion, dwGeneration, dwVersion)) bSkip = true;
      }
    }
    if (status.Succeeded() && bSkip) {
      if (nFirstBlock != 0 && nBlockCount != 0) {
        const ULONGLONG nLast = nFirstBlock + nBlockCount - 1;
        CStatus s = pContainer->BeginBlockUpload(nLast);
        if (s.Succeeded()) s = pContainer->EndBlockUpload(nLast);
        if (s.Failed()) CEventLog::LogStatus(s);
      }
      conn.GetCachedOperations().CacheFlushed(nFirstBlock, nBlockCount);
      op.Complete(CStatus());
    }
    if (status.Succeeded() && !bSkip && pFileSystem->SetSecuritySupported() && dwNewestGeneration == dwGeneration) {
      // The stored security items go with the new content: reading one loads them all into the
      // handle, which writes them again.
      bool bExists = false;
      status = pObject->Exists(bExists);
      if (status.Succeeded() && bExists) {
        CString strOwner;
        status = pObject->GetAttribute(CString(u"Korvane_Owner"), strOwner);
      }
    }
    if (status.Succeeded() && !bSkip && (dwGeneration != 0 || dwVersion > 1)) status = pObject->Delete();
  }

  std::map<ULONGLONG, ULONGLONG> mapParts;
  if (status.Succeeded() && !bSkip) {
    // 7. The drive shows the write; a resumed write finds the parts already stored.
    conn.SetOperationParams(&op, nBytes);
    status = conn.NotifyOperation(CCloudConnection::NotifyWrite);
    if (status.Succeeded() && nResumeCount != 0) {
      status = pObject->ListBlocks(nFirstBlock, nBlockCount, mapParts);
      nResumeCount = mapParts.size();
    }
  }

  // 8. The upload entry, which the completions and the demount find by the operation's key.
  if (status.Succeeded() && !bSkip) {
    pRecord = std::make_shared<CCloudWriteRecord>(*pWrite, pContainer);
    CSingleLock maps(&conn.m_csMaps, TRUE);
    CCloudConnection::CActiveUpload entry;
    entry.nTotalBytes = nBytes;
    entry.strBusyName = strBusyName;
    entry.tStart = tStart;
    entry.pObject = pObject;
    entry.pRecord = pRecord;
    if (!conn.m_mapActiveUploads.emplace(pRecord->GetKey(), std::move(entry)).second) {
      status = cloud::SetDuplicate(__FILE__, __LINE__, kActiveObjects);
    } else {
      bEntryAdded = true;
    }
  }
  if (bEntryAdded && !strBusyName.IsEmpty()) {
    conn.AddBusyName(strBusyName);
    bBusyAdded = true;
    // What an earlier write of the file left untaken is not this write's outcome.
    conn.TakeUploadFailure(strBusyName).Ignored();
  }

  // 9. Metadata.
  if (bEntryAdded) {
    if (status.Succeeded() && nFirstBlock != 0)
      status = pObject->SetAttribute(CString(cloud::BlockNumberKey), kv::Format(u"%I64u", nFirstBlock));
    if (status.Succeeded()) {
      const ULONGLONG nTime = bUserData ? pGeneration->GetCreationTime() : pSystemFile->GetModificationTime();
      status = pObject->SetAttribute(CString(cloud::CreationTimeKey), kv::Format(u"%I64u", nTime));
    }
    if (status.Succeeded() && !strVersion.IsEmpty()) status = pObject->SetAttribute(CString(cloud::VersionKey), strVersion);
    if (status.Succeeded() && bUserData) status = PutDescriptor(*pGeneration, *pObject, nResumeCount);
  }

  // 10. Blocks, each sent as soon as the buffer has it.
  const bool bProtect = conn.GetLBPMethod() != 0 && conn.LBPEnabled();
  CCloudTransferContext* pContext = pRecord.get();
  ULONGLONG nOffset = 0;
  ULONGLONG i = nFirstBlock;
  // Empty data is one empty object and takes no block: without that request nothing would
  // complete the write, and its entry would hold up the demount for good.
  const bool bEmpty = nBytes == 0;
  while (bEntryAdded && status.Succeeded() && (nOffset < nBytes || (bEmpty && i == nFirstBlock))) {
    BYTE* pData = nullptr;
    DWORD nLength = 0;
    if (!bEmpty) {
      CSystemWatch watch(conn.GetSystem(), kWatchWriteBuffer);
      status = pBuffer->GetWriteBuffer(nOffset, 0, pData, nLength);
      bSourceChanged = status.Failed() && status.GetErrorCode() == kvcode::SourceChanged;
      if (status.Succeeded() && nLength == 0)
        status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"write buffer"));
    }
    if (status.Failed()) break;
    if (nFirstBlock != 0 && !bEmpty) {
      status = pContainer->BeginBlockUpload(i);
      if (status.Failed()) break;
    }
    const BYTE* pProtection = bProtect && pData ? pData + nLength : nullptr;

    auto part = nResumeCount != 0 ? mapParts.find(i) : mapParts.end();
    if (part != mapParts.end() && pObject->BlockMatches(i, part->second, nLength, pProtection)) {
      // The stored part stands for the block.
      pMedium->DecrementWrittenBytes(nPartition, nLength);
      CStatus s = pBuffer->ReleaseData(nOffset, nLength);
      if (s.Failed()) CEventLog::LogStatus(s);
      s = pContainer->EndBlockUpload(i);
      if (s.Failed()) CEventLog::LogStatus(s);
      if (nBlockCount == 1) {
        CCloudConnection::CBackgroundOperationContext context =
            CCloudConnection::OnBackgroundUploadStarted(&conn, strObjectName.GetString(), nullptr, pContext);
        CCloudConnection::OnBackgroundUploadCompleted(&conn, strObjectName, nullptr, std::move(context), i, 1,
                                                      dwStrategy, dwKeepCount);
      } else {
        status = pObject->AddUploadedBlock(pContext, i);
      }
    } else {
      pContainer->ThrottleUploads(conn.m_nRequestsPerConnection);
      {
        CSingleLock maps(&conn.m_csMaps, TRUE);
        auto found = conn.m_mapActiveUploads.find(pRecord->GetKey());
        if (found != conn.m_mapActiveUploads.end()) ++found->second.nPendingUploads;
      }
      auto* pUpload = new (std::nothrow) CCloudUploadRecord{pBuffer, nOffset, nLength, pMedium, i};
      if (!pUpload) {
        status = CErrorGenMemory(__FILE__, __LINE__, kUploadRecordBytes);
      } else if (nBlockCount <= 1) {
        status = pObject->UploadObject(pContext, i, pData, nLength, pProtection, &conn, pUpload, dwStrategy,
                                       dwKeepCount);
      } else {
        status = pObject->UploadBlock(pContext, i, nFirstBlock, nBlockCount, pData, nLength, pProtection, &conn,
                                      pUpload, dwStrategy, dwKeepCount);
      }
      if (status.Failed()) {
        // No callback runs for a request that was not taken.
        delete pUpload;
        {
          CSingleLock maps(&conn.m_csMaps, TRUE);
          auto found = conn.m_mapActiveUploads.find(pRecord->GetKey());
          if (found != conn.m_mapActiveUploads.end()) --found->second.nPendingUploads;
        }
        conn.m_evtChanged.SetEvent();
        break;
      }
      bRequestTaken = true;
    }

    nOffset += nLength;
    conn.SetOperationProgress(nOffset);
    pMedium->IncrementWrittenBytes(nPartition, nLength);
    if (cachedWrite) cachedWrite->NotifyProgress(pMedium, nPartition, nLength);
    ++i;
  }

  // 11. The last request of a multi-part object: the commit, in the background.
  if (bEntryAdded && status.Succeeded() && nBlockCount > 1)
    status = pObject->CommitBlocks(pContext, nFirstBlock, nBlockCount, &conn, dwStrategy, dwKeepCount);

  // 12. End.
  if (!bCreateFailed) {
    conn.SetOperationParams(nullptr, 0);
    conn.NotifyIdle();
  }
  if (status.Failed() && conn.GetCachedOperations().FailAllCachedOperations(status))
    conn.ConditionallySaveStatus(status, pMedium);
  opLock.Unlock();

  if (status.Failed()) {
    // A source that changed while it was read fails its own file, and the store has nothing of
    // it: the write ended at the block the source refused, before its single request or its
    // commit went. Other files' writes go on and count.
    if (!bSourceChanged) pContainer->FailUploads(status);
    if (bEntryAdded) {
      CSingleLock maps(&conn.m_csMaps, TRUE);
      for (;;) {
        auto found = conn.m_mapActiveUploads.find(pRecord->GetKey());
        if (found == conn.m_mapActiveUploads.end()) break;
        if (found->second.nPendingUploads == 0) {
          conn.m_mapActiveUploads.erase(found);
          // A writer that took a request still reports the object's end, with this record.
          if (bRequestTaken) conn.m_mapRetiredRecords[pRecord->GetKey()] = pRecord;
          break;
        }
        maps.Unlock();
        conn.m_evtChanged.Lock(INFINITE);
        maps.Lock();
      }
      maps.Unlock();
      conn.m_evtChanged.SetEvent();
    }
    if (bBusyAdded) conn.ReleaseBusyName(strBusyName);
    trace.Write(pSource,
                IsCancelled(status) ? kTraceWriteCancelled : bUserData ? kTraceUserDataFailed : kTraceSystemFileFailed);
  }
  return status;
}

void CCloudWritePath::BlockUploaded(CCloudConnection& conn, CCloudWriteRecord& record, CCloudUploadRecord* pUpload,
                                    const char16_t* pszOperation, const char* pszError) {
  if (!pUpload) return;
  std::unique_ptr<CCloudUploadRecord> upload(pUpload);
  // The upload of an empty object took nothing from the buffer: there is nothing to give back,
  // and a release of no bytes is refused.
  if (upload->nLength != 0) {
    CStatus s = upload->pBuffer->ReleaseData(upload->nOffset, upload->nLength);
    if (s.Failed()) CEventLog::LogStatus(s);
  }

  CString strBusyName, strObjectName;
  {
    CSingleLock maps(&conn.m_csMaps, TRUE);
    auto found = conn.m_mapActiveUploads.find(record.GetKey());
    if (found != conn.m_mapActiveUploads.end()) {
      if (found->second.nPendingUploads) --found->second.nPendingUploads;
      strBusyName = found->second.strBusyName;
      if (found->second.pObject) strObjectName = found->second.pObject->GetName();
    }
  }
  conn.m_evtChanged.SetEvent();

  CCloudContainer* pContainer = record.GetContainer();
  if (pszError && *pszError) {
    // The block's failure is the file's, and names the file's object: the write that waits for
    // the file tells it, and the container keeps the first of all as its alert.
    const CStatus failure = cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(pszError),
                                                     CString(pszOperation ? pszOperation : u""),
                                                     strObjectName.IsEmpty() ? strBusyName : strObjectName);
    conn.KeepUploadFailure(strBusyName, failure);
    if (pContainer) pContainer->FailUploads(failure);
    return;
  }
  if (upload->pMedium) upload->pMedium->ConsumeRemainingCapacity(record.GetPartition(), upload->nLength);
  if (pContainer && upload->nBlock != 0) {
    CStatus s = pContainer->EndBlockUpload(upload->nBlock);
    if (s.Failed()) CEventLog::LogStatus(s);
  }
}

CCloudConnection::CBackgroundOperationContext CCloudWritePath::BackgroundUploadStarted(CCloudConnection& conn,
                                                                                       CCloudWriteRecord& record,
                                                                                       const char16_t* pszObjectName,
                                                                                       const char* pszError) {
  CCloudContainer* pContainer = record.GetContainer();
  CCloudConnection::CBackgroundOperationContext context(
      record.GetKey(), pContainer ? pContainer->GetBackgroundOperationCounter() : nullptr);
  CStatus status;
  if (pszError && *pszError)
    status = cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(pszError), CString(u"upload fragment"),
                                      CString(pszObjectName ? pszObjectName : u""));
  conn.NotifyIdle();
  record.GetOperation().Complete(status);
  status.MarkHandled();
  return context;
}
