// The block read path of a cloud connection: a byte range of one object into a block buffer, as
// a pipeline of ranged requests of one buffer block each through the object's reader.
//
// The number of requests in flight is bounded twice: per connection by the container's download
// throttle, and per restore by the restore's dispatch limit, which counts the requests of all
// its reads together. Ranges may complete in any order; the buffer writes them to the target
// in offset order only, and a range stays in the map (done) until every range below it is done,
// so the progress reported is always that of a contiguous prefix.
#include "CloudReadPath.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "KVService/BlockBuffer.h"
#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/ReadBlocksOperation.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "ObjectNames.h"
#include "StorageStatus.h"

namespace {

constexpr DWORD kTraceReadSystemFile = 0x80272;
constexpr DWORD kTraceReadUserData = 0x40093;
constexpr DWORD kTraceReadDone = 0x4006B;
constexpr DWORD kTraceSystemFileReadDone = 0x80279;
constexpr DWORD kTraceReadCancelled = 0x40097;
constexpr DWORD kTraceSystemFileReadFailed = 0xC0080272;
constexpr DWORD kWatchReadFlush = 0x80001917;

// The generation information is read into this many bytes first; a linked name that does not
// fit makes it report the size it needs.
constexpr DWORD kGenerationInfoFirstRead = 576;

const char16_t kVersionAttribute[] = u"Korvane_Version";

// What the reader hands back for every range.
struct CRangeRecord {
  CBlockBuffer* pBuffer;
  ULONGLONG nOffset;
  DWORD nLength;
};

CStatus ReadGenerationInfo(CUserGeneration& generation, _KV_GENERATION_INFO& info) {
  std::vector<BYTE> buffer(kGenerationInfoFirstRead);
  CStatus status = generation.GetGenerationInfo(buffer.data(), DWORD(buffer.size()));
  if (status.Failed()) return status;
  const DWORD nNameBytes = kvs::GetU32(buffer.data());
  if (ULONGLONG(nNameBytes) + _KV_GENERATION_INFO::Size > buffer.size()) {
    // The size comes from the service's own record; a figure beyond any name it can hold is
    // not believed.
    if (nNameBytes > _KV_GENERATION_INFO::MaxLinkNameBytes)
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%u", nNameBytes));
    buffer.assign(std::size_t(nNameBytes) + _KV_GENERATION_INFO::Size, 0);
    status = generation.GetGenerationInfo(buffer.data(), DWORD(buffer.size()));
    if (status.Failed()) return status;
  }
  if (!info.Decode(buffer.data(), buffer.size()))
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"generation information"));
  return {};
}

CString VersionText(DWORD dwWriteStrategy, DWORD nGeneration, DWORD nVersion) {
  // Strategy 1 keeps one object per version under a versioned name: nothing to check.
  return dwWriteStrategy == 1 ? CString() : kv::Format(u"%X-%X", nGeneration, nVersion);
}

CStatus OtherVersion(const char* file, int line, const CString& strFirst, const CString& strSecond,
                     const CString& strName) {
  return CErrorGenMessage(file, line, cloud::kOtherVersion, strFirst, strSecond, strName);
}

// The object holds another version than the version text: the text's two halves and the name.
CStatus OtherVersionHalves(const char* file, int line, const CString& strVersion, const CString& strName) {
  const int nDash = strVersion.Find(u'-');
  return OtherVersion(file, line, strVersion.Left(nDash), strVersion.Mid(nDash + 1), strName);
}

// A restore counts the requests of all its reads: one fewer, and a waiting dispatch may go on.
void LowerInFlight(CCloudFileSystemOperation& restore) {
  const LONG nNow = --restore.m_nInFlightRequests;
  if (nNow <= LONG(restore.m_dwDispatchLimit)) restore.m_evDispatch.SetEvent();
}

// A range whose target takes its bytes in place: each piece goes to the file as it arrives, timed
// by the watch as a flush is.
bool WriteInPlace(void* read, std::uint64_t offset, const void* data, std::size_t length) {
  auto& context = *static_cast<CCloudReadContext*>(read);
  CSystemWatch watch(context.m_pSystem, kWatchReadFlush);
  return context.GetBlockBuffer()->WriteInPlace(offset, static_cast<const BYTE*>(data), DWORD(length)).Succeeded();
}

CCloudFileSystemOperation* ServedRestore(const COperationStatus& served) {
  auto* pOp = dynamic_cast<CCloudFileSystemOperation*>(served.GetOperation());
  return pOp && pOp->GetKind() == kvkind::Restore ? pOp : nullptr;
}

}  // namespace

CCloudReadContext::CCloudReadContext(COperation& op, CBlockBuffer* pBuffer, ULONGLONG nStart, ULONGLONG nCount,
                                     DWORD dwMode, bool bSystemFile, const CString& strDisplayName,
                                     COperationStatus served, CCloudFileSystemOperation* pRestore)
    : CCloudTransferContext(pBuffer),
      m_pOperation(&op),
      m_operation(&op),
      m_nStart(nStart),
      m_nCount(nCount),
      m_dwMode(dwMode),
      m_bSystemFile(bSystemFile),
      m_strDisplayName(strDisplayName),
      m_served(std::move(served)),
      m_pRestore(pRestore) {}

CCloudReadContext::~CCloudReadContext() = default;

void CCloudReadContext::ByteRangeDownloaded(CCloudConnection* pConnection, void* pRange, const char* pszError,
                                            std::uint16_t nHttpStatus) {
  if (pConnection) pConnection->ByteRangeDownloaded(*this, pRange, pszError, nHttpStatus);
}

std::int32_t CCloudReadContext::ObjectDownloaded(CCloudConnection* pConnection) {
  return pConnection ? pConnection->ObjectDownloaded(*this) : 0;
}

CStatus CCloudConnection::OpReadBlocks(COperation& op) {
  auto* pRead = dynamic_cast<CReadBlocksOperation*>(&op);
  if (!pRead || !pRead->GetBlockBuffer())
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"ReadBlocks"));
  CBlockBuffer* pBuffer = pRead->GetBlockBuffer();
  const ULONGLONG nStart = pRead->GetStartOffset();
  const ULONGLONG nCount = pRead->GetByteCount();
  const DWORD dwMode = pRead->GetMode();
  const COperationStatus& served = pRead->GetServedOperation();
  CStatus status = COperationStatus(&op).AwaitCompletionActionConfigured();
  if (status.Succeeded()) status = served.AwaitCompletionActionConfigured();
  if (status.Failed()) return status;

  CSystemFile* pSystemFile = pBuffer->GetSystemFile();
  auto* pGeneration = dynamic_cast<CUserGeneration*>(pBuffer->GetFragmentFile());
  CBlockBuffer::CStream* pStream = pBuffer->GetStream();
  CKorvaneFragmentImpl* pFragmentStream = pStream ? pStream->GetFragment() : nullptr;
  const bool bSystemFile = pSystemFile != nullptr;
  CTrace& trace = GetSystem()->GetTrace();
  const CTraceLoggable* pSource = this;
  if (bSystemFile)
    trace.Write(pSource, kTraceReadSystemFile);
  else
    trace.Write(pSource, kTraceReadUserData, nCount, nStart);

  CSingleLock lock(&GetOperationLock(), TRUE);
  const CTraceClock::time_point tStart = CTraceClock::Now();

  CCloudFileSystemOperation* pRestore = ServedRestore(served);
  if (pRestore && pGeneration) {
    CSingleLock restoreLock(&pRestore->m_cs, TRUE);
    pRestore->m_mapPendingRanges.erase({pGeneration, nStart});
  }

  auto* pContext = new (std::nothrow) CCloudReadContext(
      op, pBuffer, nStart, nCount, dwMode, bSystemFile,
      pGeneration       ? pGeneration->GetDisplayName()
      : bSystemFile     ? pSystemFile->GetArchiveFileName()
      : pFragmentStream ? pFragmentStream->GetFileName().GetName()
                        : CString(),
      served, pRestore);
  if (!pContext) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudReadContext));
  pContext->m_tStart = tStart;
  pContext->m_pSystem = GetSystem();

  CCloudContainer* pContainer = ContainerOf(op);
  refcnt_ptr<CCloudObject> pObject;
  CString strName;
  CString strVersion;
  bool bEntered = false;
  bool bFinishCalled = false;

  status = [&]() -> CStatus {
    if (!pContainer) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"medium"));
    CCloudFileSystem* pFileSystem = nullptr;
    if (pGeneration || pFragmentStream) {
      CVolume* pVolume = pContainer->GetVolume();
      pFileSystem = pVolume ? dynamic_cast<CCloudFileSystem*>(pVolume->GetFileSystem()) : nullptr;
      if (!pFileSystem) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"FileSystem"));
    }
    if (pGeneration) {
      strVersion = VersionText(pFileSystem->GetWriteStrategy(), pGeneration->GetGeneration(), pGeneration->GetVersion());
      CFileName name;
      CStatus s = pFileSystem->GetStoredObjectName(*pGeneration, name);
      if (s.Failed()) return s;
      strName = name.GetName();
    } else if (bSystemFile) {
      strName = pSystemFile->GetArchiveFileName();
    } else if (pFragmentStream) {
      strVersion = VersionText(pFileSystem->GetWriteStrategy(), pFragmentStream->GetGeneration(),
                               pFragmentStream->GetVersion());
      strName = pFileSystem->GetArchiveObjectName(*pFragmentStream).GetName();
    } else {
      // A stream that is no archived fragment has no object to be read from.
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
    }
    CStatus s = pContainer->CreateObject(strName, pObject);
    if (s.Failed()) return s;
    if (!pObject) return CErrorGenMemory(__FILE__, __LINE__, 0);

    if (pGeneration) {
      _KV_GENERATION_INFO info;
      s = ReadGenerationInfo(*pGeneration, info);
      if (s.Failed()) return s;
      if (info.Flags & _KV_GENERATION_INFO::VersionLink) {
        // The version asked for may share its data with another version (a link made when the
        // data did not change): follow the links until an object holds one of them.
        _KV_GENERATION_INFO current = info;
        const CString strAskedName = strName;
        for (;;) {
          bool bExists = false;
          s = pObject->Exists(bExists);
          if (s.Failed()) return s;
          bool bFound = bExists;
          if (bExists && !strVersion.IsEmpty()) {
            CString strStored;
            s = pObject->GetAttribute(CString(kVersionAttribute), strStored);
            if (s.Failed()) return s;
            bFound = strStored == strVersion;
          }
          if (bFound) break;
          if (!(current.Flags & _KV_GENERATION_INFO::VersionLink))
            return OtherVersion(__FILE__, __LINE__, kv::Format(u"%d", pGeneration->GetGeneration()),
                                kv::Format(u"%d", pGeneration->GetVersion()), strAskedName);
          CLocalFragmentFile linked(pGeneration->GetKernelInterface(), current.LinkName, 0, current.LinkGeneration,
                                    current.LinkVersion);
          strVersion = VersionText(pFileSystem->GetWriteStrategy(), current.LinkGeneration, current.LinkVersion);
          CFileName name;
          s = pFileSystem->GetStoredObjectName(linked, name);
          if (s.Failed()) return s;
          strName = name.GetName();
          pObject = refcnt_ptr<CCloudObject>();
          s = pContainer->CreateObject(strName, pObject);
          if (s.Failed()) return s;
          if (!pObject) return CErrorGenMemory(__FILE__, __LINE__, 0);
          s = ReadGenerationInfo(linked, current);
          if (s.Failed()) return s;
        }
      }
    }

    if (!strVersion.IsEmpty()) {
      // Every answer of the ranged requests carries the object's metadata: the version is checked
      // there, before any byte of the answer reaches the buffer's file, and asks the store for
      // nothing of its own. An object that holds another version fails the read in its range
      // callback, as it failed here when the version was fetched first.
      pObject->RequireAttribute(CString(kVersionAttribute), strVersion);
      pContext->m_strVersion = strVersion;
      pContext->m_strObjectName = strName;
    }

    SetOperationParams(&op, nCount);
    s = NotifyOperation(NotifyRead);
    if (s.Failed()) return s;

    {
      CSingleLock maps(&m_csMaps, TRUE);
      if (m_mapActiveReads.count(&op)) return cloud::SetDuplicate(__FILE__, __LINE__, CString(u"Active Objects"));
      CActiveRead& entry = m_mapActiveReads[&op];
      entry.tStart = tStart;
      entry.servedOperation = served;
      entry.driveOperation = COperationStatus(&op);
      entry.pObject = pObject;
      bEntered = true;
    }

    // A file the read restores takes each range's bytes as they arrive: no block memory holds
    // them on the way, and the file is written while the range is still coming.
    const bool bInPlace = pBuffer->TakesDataInPlace();
    const CCloudInterface::CReadSink sink{&WriteInPlace, pContext};
    ULONGLONG nDispatched = 0;
    while (nDispatched < nCount) {
      if (pObject->ReaderHasFailed()) break;
      if (pRestore) {
        // Every request of the restore counts; the limit holds across all its reads. The count
        // is looked at again after each wake: a wake-up left from earlier must not let one more
        // request through.
        const LONG nNow = ++pRestore->m_nInFlightRequests;
        if (pRestore->m_dwDispatchLimit != 0 && nNow > LONG(pRestore->m_dwDispatchLimit)) {
          // The restore waits for a range of its own: the drive serves other reads meanwhile, so
          // that the files of a volume restore side by side. The rest of this read goes out
          // without the lock; its entry among the active reads still holds back a demount.
          if (lock.IsLocked()) lock.Unlock();
          while (pRestore->m_nInFlightRequests.load() > LONG(pRestore->m_dwDispatchLimit))
            pRestore->m_evDispatch.Lock(INFINITE);
        }
      }
      pContainer->ThrottleDownloads(m_nRequestsPerConnection);
      if (pRead->GetCancelCheck() && op.IsCancelled()) {
        if (pRestore) LowerInFlight(*pRestore);
        return CErrorGenMessage(__FILE__, __LINE__, cloud::kReadCancelled);
      }
      const ULONGLONG nOffset = nStart + nDispatched;
      BYTE* pData = nullptr;
      DWORD nLength = 0;
      s = bInPlace ? pBuffer->GetReadRange(nOffset, nLength)
                   : pBuffer->GetReadBuffer(nOffset, CBlockBuffer::AnyNode, pData, nLength);
      if (s.Failed()) {
        if (pRestore) LowerInFlight(*pRestore);
        return s;
      }
      // The last block may reach past the read. Its bytes there are not cleared: the buffer
      // writes out only the bytes that arrived, so nothing reads them.
      const ULONGLONG nLeft = nCount - nDispatched;
      if (nLength > nLeft) nLength = DWORD(nLeft);
      {
        CSingleLock maps(&m_csMaps, TRUE);
        const CByteRangeKey key(pBuffer, nOffset);
        if (m_mapByteRangeDownloads.count(key)) s = cloud::SetDuplicate(__FILE__, __LINE__, CString(u"Byte Range Downloads"));
        auto* pRange = s.Succeeded() ? new (std::nothrow) CRangeRecord{pBuffer, nOffset, nLength} : nullptr;
        if (s.Succeeded() && !pRange) s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CRangeRecord));
        if (s.Succeeded()) {
          CByteRange& range = m_mapByteRangeDownloads[key];
          range.nLength = nLength;
          // The reader keeps the record as its context until its finish callback has run (a
          // failed reader may have run it already: it will not run again).
          const bool bFirst = !pContext->m_bReaderHolds && !pContext->m_bFinished;
          if (bFirst) {
            pContext->AddRef();
            pContext->m_bReaderHolds = true;
            ReaderHolds();
          }
          // The range keeps the record, and holds back the read's end, until its callback is
          // through.
          pContext->AddRef();
          ++pContext->m_nRangesOut;
          // Issued under the map lock: a range that ends at once finds its entry.
          s = bInPlace ? pObject->DownloadTo(pContext, sink, nOffset, nLength, this, pRange)
                       : pObject->Download(pContext, pData, nOffset, nLength, this, pRange);
          if (s.Failed()) {
            --pContext->m_nRangesOut;
            pContext->Release();  // not the last: the drive operation holds its own
            m_mapByteRangeDownloads.erase(key);
            delete pRange;
            if (bFirst && !pObject->HasReader()) {
              // No reader was made: no callback will ever come for the record.
              pContext->m_bReaderHolds = false;
              pContext->Release();
              ReaderLetGo();
            }
          }
        }
      }
      if (s.Failed()) {
        // The block will never be filled; it goes back unwritten.
        pBuffer->ReleaseData(nOffset, nLength).Discard();
        if (pRestore) LowerInFlight(*pRestore);
        return s;
      }
      nDispatched += nLength;
      SetOperationProgress(nDispatched);
    }

    {
      CSingleLock maps(&m_csMaps, TRUE);
      if (!pContext->m_bReaderHolds && !pContext->m_bFinished) {
        // Nothing was requested (an empty range): the reader gets the record now, for the finish.
        pContext->AddRef();
        pContext->m_bReaderHolds = true;
        ReaderHolds();
      }
    }
    bFinishCalled = true;
    s = pObject->DownloadByteRange(pContext, this);
    if (s.Failed()) {
      if (!pObject->HasReader()) {
        CSingleLock maps(&m_csMaps, TRUE);
        const bool bHeld = pContext->m_bReaderHolds;
        pContext->m_bReaderHolds = false;
        pContext->Release();
        if (bHeld) ReaderLetGo();
      }
      return s;
    }
    if (dwMode == CReadBlocksOperation::Synchronous) {
      s = AwaitByteRangeDownloads(op);
      if (s.Succeeded()) {
        const LONGLONG nMs = CTraceClock::ToMilliseconds(CTraceClock::Now(), tStart);
        const DWORD dwRate = cloud::KiBPerSecond(nCount, ULONGLONG(nMs));
        if (bSystemFile)
          trace.Write(pSource, kTraceSystemFileReadDone, DWORD(1), ULONGLONG(nMs), dwRate);
        else
          trace.Write(pSource, kTraceReadDone, ULONGLONG(nMs), dwRate);
      }
    }
    return s;
  }();

  // No further range goes out. A failure is this operation's own result: the finish callback
  // that may still come reports nothing more.
  bool bEndHere = false;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    pContext->m_bDispatching = false;
    if (status.Failed())
      pContext->m_bAbandoned = true;
    else
      bEndHere = pContext->TakeEnd();
  }
  if (bEndHere) EndOfRead(*pContext);

  // A read that let the drive go shows no activity of its own any more, unless nothing else took
  // the drive meanwhile.
  ULONGLONG nShown = 0;
  if (lock.IsLocked() || (lock.Lock(0) && GetOperationParams(nShown) == &op)) {
    SetOperationParams(nullptr, 0);
    NotifyIdle();
  }
  if (status.Succeeded()) {
    pContext->Release();
    op.Complete(status);
    return status;
  }

  if (status.GetOsError() == kvcode::Win32Cancelled)
    trace.Write(pSource, kTraceReadCancelled);
  else if (bSystemFile)
    trace.Write(pSource, kTraceSystemFileReadFailed);
  else
    cloud::TraceReadFailure(trace, pSource, status);
  if (pGeneration) {
    CStatus report = pBuffer->UpdateRestoreProgress(status.GetOsError(), nStart, nCount);
    if (report.Failed()) CEventLog::LogStatus(report);
  }
  if (bEntered) {
    CStatus drained = AwaitByteRangeDownloads(op);
    if (drained.Failed()) CEventLog::LogStatus(drained);
  }
  bool bReaderHolds = false;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    bReaderHolds = pContext->m_bReaderHolds;
  }
  if (bReaderHolds && !bFinishCalled) {
    // The series was never ended: end it, so that the reader lets the record go.
    if (pObject->DownloadByteRange(pContext, this).Failed()) {
      CSingleLock maps(&m_csMaps, TRUE);
      const bool bHeld = pContext->m_bReaderHolds;
      pContext->m_bReaderHolds = false;
      pContext->Release();
      if (bHeld) ReaderLetGo();
    }
  }
  pContext->Release();
  return status;
}

void CCloudConnection::ByteRangeDownloaded(CCloudReadContext& read, void* pRange, const char* pszError,
                                           std::uint16_t nHttpStatus) {
  std::unique_ptr<CRangeRecord> pRecord(static_cast<CRangeRecord*>(pRange));
  if (!pRecord) return;
  bool bEnd = false;
  CBlockBuffer* pBuffer = pRecord->pBuffer;
  const ULONGLONG nOffset = pRecord->nOffset;
  const DWORD nLength = pRecord->nLength;

  CStatus status = pBuffer->ReleaseReadBuffer(nOffset, nLength);
  if (status.Succeeded() && !pszError) {
    CSystemWatch watch(GetSystem(), kWatchReadFlush);
    status = pBuffer->FlushBlocks(nOffset);
  }
  CStatus released = pBuffer->ReleaseData(nOffset, nLength);
  if (status.Succeeded()) status = released;

  // Removes the done ranges at the bottom of the buffer's ranges; reports the progress of an
  // asynchronous read that has data to show.
  auto removeDonePrefix = [&](CActiveRead* pEntry) {
    auto it = m_mapByteRangeDownloads.lower_bound(CByteRangeKey(pBuffer, 0));
    ULONGLONG nFirst = 0;
    ULONGLONG nRemoved = 0;
    bool bAny = false;
    while (it != m_mapByteRangeDownloads.end() && it->first.first == pBuffer && it->second.bDone) {
      if (!bAny) nFirst = it->first.second;
      bAny = true;
      nRemoved += it->second.nLength;
      it = m_mapByteRangeDownloads.erase(it);
    }
    if (!bAny) return;
    m_evtChanged.SetEvent();
    // Reads of one restore share its buffer, so the contiguous data can run past this read's own
    // range (into a later read's ranges) or still end below it: the progress reported is this
    // read's part of it, which is all a read's progress may cover.
    const ULONGLONG nEnd = nFirst + nRemoved;
    if (!pszError && read.m_dwMode != CReadBlocksOperation::Synchronous && pEntry && nEnd > read.m_nStart) {
      CStatus report = pBuffer->UpdateRestoreProgress(pEntry->status.GetOsError(), read.m_nStart, read.m_nCount,
                                                      std::min(nEnd, read.m_nStart + read.m_nCount));
      if (report.Failed()) CEventLog::LogStatus(report);
    }
  };

  {
    CSingleLock maps(&m_csMaps, TRUE);
    auto itRead = m_mapActiveReads.find(read.m_pOperation);
    auto itRange = m_mapByteRangeDownloads.find(CByteRangeKey(pBuffer, nOffset));
    CActiveRead* pEntry = itRead != m_mapActiveReads.end() ? &itRead->second : nullptr;
    CCloudFileSystemOperation* pRestore = read.m_pRestore;
    bool bLowered = false;
    if (status.Succeeded()) {
      if (!pEntry) {
        status = CErrorGenMessage(__FILE__, __LINE__, cloud::kSetMissingRead, CString(u"Active Downloads"));
      } else if (itRange == m_mapByteRangeDownloads.end()) {
        status = cloud::SetDuplicate(__FILE__, __LINE__, CString(u"Byte Range Downloads"));
      } else {
        // A range that failed because its file did not take its bytes fails for that reason.
        const CStatus written = pszError ? pBuffer->GetTargetError() : CStatus();
        if (written.Failed() && pEntry->status.Succeeded()) {
          pEntry->status = written;
          if (pRestore) {
            CSingleLock restoreLock(&pRestore->m_cs, TRUE);
            pRestore->m_fReadsRunning = false;
          }
        } else if (pszError && pEntry->status.Succeeded()) {
          const bool bOtherVersion = pEntry->pObject && !pEntry->pObject->ReaderOtherAttribute().IsEmpty();
          pEntry->status = bOtherVersion ? OtherVersionHalves(__FILE__, __LINE__, read.m_strVersion, read.m_strObjectName)
                                         : cloud::RangedDownloadFailed(
                                               __FILE__, __LINE__, nHttpStatus, CString::FromUtf8(pszError),
                                               read.m_strDisplayName,
                                               pEntry->pObject ? pEntry->pObject->ReaderTransportReason() : std::string());
          if (pEntry->status.Failed() && pRestore) {
            CSingleLock restoreLock(&pRestore->m_cs, TRUE);
            pRestore->m_fReadsRunning = false;
          }
        }
        itRange->second.bDone = true;
        if (pRestore) {
          LowerInFlight(*pRestore);
          bLowered = true;
        }
        removeDonePrefix(pEntry);
      }
    }
    if (status.Failed()) {
      if (pEntry && pEntry->status.Succeeded()) pEntry->status = status;
      if (pRestore && !bLowered) LowerInFlight(*pRestore);
      itRange = m_mapByteRangeDownloads.find(CByteRangeKey(pBuffer, nOffset));
      if (itRange != m_mapByteRangeDownloads.end()) {
        itRange->second.bDone = true;
        removeDonePrefix(pEntry);
      }
    }
    if (read.m_nRangesOut) --read.m_nRangesOut;
    bEnd = read.TakeEnd();
  }
  if (status.Failed()) CEventLog::LogStatus(status);
  pRecord.reset();
  if (bEnd) EndOfRead(read);
  // The range's count on the record goes last.
  read.Release();
}

std::int32_t CCloudConnection::ObjectDownloaded(CCloudReadContext& read) {
  bool bEnd = false;
  bool bHeld = false;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    bHeld = read.m_bReaderHolds;
    read.m_bReaderHolds = false;
    read.m_bFinished = true;
    bEnd = read.TakeEnd();
  }
  if (bEnd) EndOfRead(read);
  m_evtChanged.SetEvent();
  // The reader's count goes next to last: nothing of the record is used after it; and the
  // connection's own count last: nothing of the connection is used after that.
  read.Release();
  if (bHeld) ReaderLetGo();
  return 0;
}

void CCloudConnection::EndOfRead(CCloudReadContext& read) {
  CStatus status;
  bool bReadsRemain = false;
  bool bReport = false;
  bool bHandedOn = false;  // the restore ended with status
  refcnt_ptr<CCloudObject> pObject;
  {
    CSingleLock maps(&m_csMaps, TRUE);
    if (!read.m_bAbandoned && read.m_dwMode != CReadBlocksOperation::Synchronous) {
      bReport = true;
      auto it = m_mapActiveReads.find(read.m_pOperation);
      if (it == m_mapActiveReads.end()) {
        status = cloud::SetMissing(__FILE__, __LINE__, CString(u"Active Downloads"));
      } else {
        status = it->second.status;
        pObject = std::move(it->second.pObject);
        m_mapActiveReads.erase(it);
      }
      if (read.m_dwMode == CReadBlocksOperation::CompleteServed && read.m_pRestore) {
        CSingleLock restoreLock(&read.m_pRestore->m_cs, TRUE);
        if (read.m_pRestore->m_dwOutstandingReads) --read.m_pRestore->m_dwOutstandingReads;
        if (read.m_pRestore->m_dwOutstandingReads == 0) read.m_pRestore->m_fReadsRunning = false;
        bReadsRemain = read.m_pRestore->m_dwOutstandingReads != 0;
      }
    }
  }

  if (bReport) {
    CTrace& trace = GetSystem()->GetTrace();
    const CTraceLoggable* pSource = this;
    CBlockBuffer* pBuffer = read.GetBlockBuffer();
    if (status.Failed()) {
      cloud::TraceReadFailure(trace, pSource, status);
      CStatus report = pBuffer->UpdateRestoreProgress(status.GetOsError(), read.m_nStart, read.m_nCount);
      if (report.Failed()) CEventLog::LogStatus(report);
    } else {
      const LONGLONG nMs = CTraceClock::ToMilliseconds(CTraceClock::Now(), read.m_tStart);
      trace.Write(pSource, kTraceReadDone, ULONGLONG(nMs), cloud::KiBPerSecond(read.m_nCount, ULONGLONG(nMs)));
      if (!bReadsRemain) status = pBuffer->UpdateRestoreProgress(0, read.m_nStart, read.m_nCount);
    }
    if (read.m_dwMode == CReadBlocksOperation::CompleteServed && read.m_pRestore && !bReadsRemain) {
      CSingleLock restoreLock(&read.m_pRestore->m_cs, TRUE);
      if (!read.m_pRestore->m_fReadsRunning) {
        read.m_pRestore->Complete(status);
        bHandedOn = true;
      }
    }
  }

  m_evtChanged.SetEvent();
  // A failure the restore ends with is told by whoever ran the restore, naming its file: an
  // event as well would tell it twice. One that went nowhere else (a read of several that did
  // not end the restore, a read nobody waits for) is told here.
  if (status.Failed() && !bHandedOn) CEventLog::LogStatus(status);
}

CStatus CCloudConnection::AwaitByteRangeDownloads(COperation& op) {
  CStatus status;
  CSingleLock maps(&m_csMaps, TRUE);
  for (;;) {
    auto it = m_mapActiveReads.find(&op);
    if (it == m_mapActiveReads.end()) break;
    auto* pRead = dynamic_cast<CReadBlocksOperation*>(&op);
    CBlockBuffer* pBuffer = pRead ? pRead->GetBlockBuffer() : nullptr;
    auto itRange = m_mapByteRangeDownloads.lower_bound(CByteRangeKey(pBuffer, 0));
    if (itRange == m_mapByteRangeDownloads.end() || itRange->first.first != pBuffer) {
      status = it->second.status;
      m_mapActiveReads.erase(it);
      break;
    }
    maps.Unlock();
    m_evtChanged.Lock(INFINITE);
    maps.Lock();
  }
  return status;
}
