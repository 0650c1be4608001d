// Restore, read stream and verify of the cloud file system.
//
// A restore plans reads of the fragment's object and hands them to the volume, whose drive runs
// them through the connection's read path. A ranged request is widened to whole multiples of the
// read size rounded up to the transfer unit, so that a reader going through a file asks the store
// in large aligned pieces. In background mode the operation tells its caller the result as soon
// as the object's size is known and goes on reading ahead of the user's handle, one further read
// per ended read; the read path ends it with its last read.
//
// A restore of a whole fragment that nobody reads piece by piece is one read, and the read path
// ends it too, from the read's last range: the drive operation ends once the read's ranges are
// out, not when their data are back. The drive serves one operation at a time, so a restore that
// waited for its data there would keep every other file of the volume waiting behind it; this way
// the restores of many files share the one connection that holds the container, each with its
// ranges in flight at once.
#include <algorithm>
#include <memory>
#include <new>

#include "BlockSizing.h"
#include "CloudFileSystem.h"
#include "KVService/BlockBuffer.h"
#include "KVService/Coding.h"
#include "KVService/EventLog.h"
#include "KVService/ReadBlocksOperation.h"
#include "KVService/Records.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "OperationErrors.h"

namespace {

constexpr DWORD kTraceRestore = 0x80283;
constexpr DWORD kTraceRestoreSequential = 0x80284;
constexpr DWORD kTraceRestoreWhole = 0x80261;

// The fragment size in the fixed part of the generation information.
constexpr std::size_t kGenerationFragmentSizeAt = 40;

// Transfer-buffer kinds of the restore and the read stream.
constexpr DWORD kRestoreBufferKind = 7;
constexpr DWORD kReadStreamBufferKind = 8;

// Read modes handed to the read path.
constexpr DWORD kModeWait = 0;
constexpr DWORD kModeEndsRestore = 1;
constexpr DWORD kModeNoCompletion = 2;

using cloud::NoReplicaMedium;
using cloud::WrongState;

CCloudFileSystemOperation* CloudOp(CArchiveFileSystemOperation& op) {
  return dynamic_cast<CCloudFileSystemOperation*>(&op);
}

// Issues one read of the restore at the end of what it asked for so far; the bytes it reads (0:
// the fragment ends before, nothing issued). Called under the operation's lock.
ULONGLONG IssueRead(CCloudFileSystemOperation& op, DWORD mode) {
  const ULONGLONG p = op.m_nOffset + op.m_nIssued;
  if (p >= op.m_nFragmentFileSize) return 0;
  const ULONGLONG n = std::min(op.m_nLength, op.m_nFragmentFileSize - p);
  op.m_mapPendingRanges.emplace(std::make_pair(op.m_pTarget, p), n);
  op.m_listStatuses.push_back(op.GetVolume()->ReadBlocksOperation(op, 0, op.GetReplica(), 1, op.m_nFirstBlock, p, n,
                                                                  op.m_pReadBuffer.get(), mode, true,
                                                                  op.m_bReadFlag, op.m_hHandle, nullptr));
  return n;
}

// The size of a restore's buffer: the transfer buffer, or as many of the read's dispatched ranges
// as the dispatch count lets be in flight at once, when that is more. Each range is one block of
// the buffer, and a range goes out only once it has a block: a buffer of one transfer buffer
// would send a fragment larger than that as one range after another, whatever the count. Never
// more than the read covers, and a read shorter than the buffer and than the fragment (a ranged
// request) gets a buffer of its own length.
DWORD RestoreBufferSize(DWORD transferBuffer, DWORD dispatchSize, DWORD dispatchCount, ULONGLONG readLength,
                        ULONGLONG fragmentSize) {
  ULONGLONG size = transferBuffer;
  if (dispatchSize != 0) {
    const ULONGLONG ranges = ULONGLONG(dispatchSize) * std::max<DWORD>(dispatchCount, 1);
    // Below `ranges`, so the rounding cannot wrap.
    const ULONGLONG covered =
        readLength >= ranges ? ranges : cloud::CeilDiv(readLength, dispatchSize) * dispatchSize;
    size = std::max(size, covered);
  }
  if (readLength < size && readLength < fragmentSize) size = readLength;
  return DWORD(std::min<ULONGLONG>(size, 0xFFFFFFFFull));
}

// How the restore's reads are issued: those of a restore that the read path ends (in background
// mode, or of a whole fragment) complete at once and end the restore with the last of them; the
// others end when their data are in place.
DWORD ReadMode(const CCloudFileSystemOperation& op) {
  return op.m_bBackground || op.m_fEndedByRead ? kModeEndsRestore : kModeWait;
}

// The oldest read not yet waited for becomes the one the next state waits for.
CStatus WaitForOldest(CCloudFileSystemOperation& op, DWORD next) {
  COperationStatus oldest = std::move(op.m_listStatuses.front());
  op.m_listStatuses.pop_front();
  return op.NextState(oldest, next);
}

// Tells the target that the range is on its way.
CStatus AnnouncePending(CCloudFileSystemOperation& op, const COperationStatus& read, ULONGLONG offset,
                        ULONGLONG length) {
  return op.m_pTarget->RangeComplete(read.GetResult().GetOsError(), offset, length, 0, true);
}

}  // namespace

CStatus CCloudFileSystem::Restore(CArchiveFileSystemOperation& base) {
  CCloudFileSystemOperation* pOp = CloudOp(base);
  if (!pOp) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", base.GetKind()));
  CCloudFileSystemOperation& op = *pOp;

  switch (op.GetState()) {
    case 0: {
      CVolume* volume = op.GetVolume();
      CMedium* medium = volume ? volume->GetReplica(op.GetReplica()) : nullptr;
      if (!medium) return NoReplicaMedium(__FILE__, __LINE__, op);
      CUserGeneration* file = op.m_pFragmentFile;
      if (!file) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"fragment file"));

      CStatus s = file->GetHandleRWInfo(op.m_hHandle, op.m_handleInfo);
      if (s.Failed()) return s;
      bool direct = (op.m_handleInfo.OpenFlags & _KV_HANDLE_RW_INFO::RandomAccess) != 0;
      bool sequential = (op.m_handleInfo.OpenFlags & _KV_HANDLE_RW_INFO::SequentialScan) != 0;

      const bool whole = op.m_nLength == 0;
      ULONGLONG e = 0;
      if (whole) {
        e = m_dwBlockSize;
      } else if (direct || op.m_nLength < m_dwStreamingReadThreshold) {
        e = op.m_nLength;
        direct = true;
        sequential = false;
      } else {
        e = m_dwReadTransferSize;
      }
      const ULONGLONG unit = m_dwReadTransferUnitSize ? m_dwReadTransferUnitSize : ReadTransferUnitDefault;
      const ULONGLONG k = std::max<ULONGLONG>(cloud::CeilDiv(e, unit) * unit, unit);

      s = file->ComputeFragmentFileSize(op.m_nFragmentFileSize);
      if (s.Failed()) return s;
      BYTE info[_KV_GENERATION_INFO::Size] = {};
      s = file->GetGenerationInfo(info, DWORD(sizeof info));
      if (s.Failed()) return s;
      op.m_nFragmentStart = ULONGLONG(file->GetFragmentNumber()) * kvs::GetU64(info + kGenerationFragmentSizeAt);

      const CString archiveName = file->GetArchiveFileName(true);
      ULONGLONG c = 0;
      if (op.m_nLength != 0) {
        m_pSystem->GetTrace().Write(&GetTraceSource(), sequential ? kTraceRestoreSequential : kTraceRestore,
                                    archiveName, kv::Format(u"%I64u", op.m_nOffset),
                                    kv::Format(u"%I64u", op.m_nLength));
        const ULONGLONG skew = op.m_nOffset % k;
        op.m_nOffset -= skew;
        // A request "to the end" may carry a length near 2^64: widen it without wrapping into a
        // short read, and keep the widened length a whole number of reads.
        const ULONGLONG span = op.m_nLength > ~0ULL - skew ? ~0ULL : skew + op.m_nLength;
        const ULONGLONG reads = cloud::CeilDiv(span, k);
        op.m_nLength = reads > ~0ULL / k ? ~0ULL / k * k : reads * k;
        c = op.m_nLength;
      } else {
        m_pSystem->GetTrace().Write(&GetTraceSource(), kTraceRestoreWhole, archiveName);
        op.m_nOffset = 0;
        op.m_nLength = c = op.m_nFragmentFileSize;
      }

      const DWORD dispatchSize = GetReadDispatchSize(op.m_nFragmentFileSize, c);
      const DWORD bufferSize = RestoreBufferSize(GetTransferBufferSize(kRestoreBufferKind), dispatchSize,
                                                 m_dwReadDispatchCount, c, op.m_nFragmentFileSize);
      op.m_pReadBuffer.reset(new (std::nothrow) CBlockBuffer(m_pSystem, dispatchSize, 0, bufferSize, nullptr));
      if (!op.m_pReadBuffer) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CBlockBuffer));

      op.m_dwDispatchLimit = m_dwReadDispatchCount;
      s = op.m_pReadBuffer->Append(file, nullptr, false);
      if (s.Failed()) return s;

      s = medium->DeallocationLock(op);
      if (s.Failed()) return s;
      op.m_pTarget = file;
      op.m_pFragmentFile = nullptr;

      CSingleLock lock(&op.m_cs, TRUE);
      if (op.m_nOffset >= op.m_nFragmentFileSize) {
        // Nothing of the fragment lies at or after the offset: there is nothing to fetch.
        op.Complete(CStatus());
        return {};
      }
      if (direct) {
        const ULONGLONG n = IssueRead(op, op.m_bBackground ? kModeNoCompletion : kModeWait);
        const COperationStatus read = op.m_listStatuses.front();
        s = WaitForOldest(op, 2);
        if (s.Failed()) return s;
        if (op.m_bBackground) {
          CStatus told = AnnouncePending(op, read, op.m_nOffset + op.m_nIssued, n);
          if (told.Succeeded()) op.m_fReadsRegistered = true;
        }
        return {};
      }
      op.m_fEndedByRead = whole && !op.m_bBackground;
      const ULONGLONG n = IssueRead(op, ReadMode(op));
      if (op.m_bBackground || op.m_fEndedByRead) {
        // Counted under the restore's lock, which the read's end takes before it lowers the
        // count: the end cannot come first, however soon the read ends.
        op.m_fReadsRunning = true;
        ++op.m_dwOutstandingReads;
      }
      if (op.m_bBackground) {
        CStatus told = AnnouncePending(op, op.m_listStatuses.back(), op.m_nOffset + op.m_nIssued, n);
        if (told.Succeeded()) op.m_fReadsRegistered = true;
      }
      op.m_nIssued += op.m_nLength;
      // The drive operation's end is still waited for: a read that fails before its ranges are
      // out ends the restore through the error handler, as it ends no restore itself.
      return WaitForOldest(op, 1);
    }

    case 1: {
      CStatus s = op.m_pTarget->GetHandleRWInfo(op.m_hHandle, op.m_handleInfo);
      if (s.Failed()) return s;
      CSingleLock lock(&op.m_cs, TRUE);
      const _KV_HANDLE_RW_INFO& h = op.m_handleInfo;
      if (h.State == 0 && op.m_fReadsRunning && h.LastReadLength != 0) {
        bool nextAbsent = false;
        _KV_RANGE_INFO answer;
        CStatus q = op.m_pTarget->QueryRange(op.m_nOffset + op.m_nIssued, op.m_nLength, answer);
        CEventLog::LogStatus(q);
        nextAbsent = q.Succeeded() && answer.PresentBytes == 0;
        const ULONGLONG position = h.LastReadOffset + h.LastReadLength;
        if (nextAbsent && position >= op.m_nFragmentStart &&
            position - op.m_nFragmentStart < op.m_nFragmentFileSize) {
          const ULONGLONG f = op.m_nOffset + op.m_nIssued;
          ULONGLONG w = 2 * op.m_nLength;
          if (h.OpenFlags & _KV_HANDLE_RW_INFO::SequentialScan) w *= ULONGLONG(op.m_dwOutstandingReads) + 1;
          const ULONGLONG at = position - op.m_nFragmentStart;
          const ULONGLONG from = w >= f ? 0 : f - w;
          if (at > from && at < f) {
            const ULONGLONG n = IssueRead(op, ReadMode(op));
            if (n != 0) {
              if (op.m_bBackground) {
                ++op.m_dwOutstandingReads;
                CStatus told = AnnouncePending(op, op.m_listStatuses.back(), f, n);
                if (told.Succeeded()) op.m_fReadsRegistered = true;
              }
              op.m_nIssued += op.m_nLength;
              return WaitForOldest(op, 1);
            }
          }
        }
      }
      if (!op.m_listStatuses.empty()) return WaitForOldest(op, 1);
      // Parked: the read's last range ends the restore, with the read's result.
      if (op.m_fEndedByRead) return {};
      op.m_fReadsRunning = false;
      if (!op.m_bBackground) op.Complete(CStatus());
      return {};
    }

    case 2:
      op.Complete(CStatus());
      return {};

    default:
      return WrongState(__FILE__, __LINE__, op.GetState());
  }
}

CStatus CCloudFileSystemOperation::RestoreSizeHandler(const _KV_ASYNC_UPDATE& update) {
  if (update.Kind != _KV_ASYNC_UPDATE::SizeUpdate) return {};
  if (update.RecordSize != _KV_ASYNC_UPDATE::Size)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"Object size"));
  if (m_fSizeKnown || update.SubKind != 1 || !m_pTarget) return {};

  CStatus s = m_pTarget->OpenForRestore(true, 0, 0);
  if (s.Succeeded()) {
    m_fSizeKnown = true;
    s = m_pTarget->BeginRestore();
  }
  if (s.Succeeded()) s = m_pTarget->ReserveSpace(m_nFragmentFileSize);
  _KV_VERSION_INFO version;
  if (s.Succeeded()) {
    CUserVersion user(m_pTarget->GetKernelInterface(), m_pTarget->GetName(), m_pTarget->GetGeneration(),
                      m_pTarget->GetVersion());
    s = user.GetVersionInfo(version);
  }
  if (s.Succeeded() && version.Size != 0) s = m_pTarget->SetFileSize(version.Size);
  if (s.Succeeded() && m_bBackground) COperationStatus(this).SendResultToCaller(s, true, 0, nullptr);
  return s;
}

CStatus CCloudFileSystem::ReadStream(CArchiveFileSystemOperation& base) {
  CCloudFileSystemOperation* pOp = CloudOp(base);
  if (!pOp) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", base.GetKind()));
  CCloudFileSystemOperation& op = *pOp;
  switch (op.GetState()) {
    case 0: {
      CVolume* volume = op.GetVolume();
      if (!volume || !volume->GetReplica(op.GetReplica())) return NoReplicaMedium(__FILE__, __LINE__, op);
      auto* stream = static_cast<CBlockBuffer::CStream*>(op.m_hHandle);
      if (!stream) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"stream"));
      const ULONGLONG length = stream->GetLength();
      op.m_pReadBuffer.reset(new (std::nothrow) CBlockBuffer(m_pSystem, GetReadDispatchSize(length, length), 0,
                                                             GetTransferBufferSize(kReadStreamBufferKind), nullptr));
      if (!op.m_pReadBuffer) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CBlockBuffer));
      CStatus s = op.m_pReadBuffer->Append(stream);
      if (s.Failed()) return s;
      return op.NextState(volume->ReadBlocksOperation(op, 0, op.GetReplica(), 1, op.m_nFirstBlock, 0, length,
                                                      op.m_pReadBuffer.get(), kModeWait, true, false, nullptr,
                                                      nullptr),
                          1);
    }
    case 1:
      op.Complete(CStatus());
      return {};
    default:
      return WrongState(__FILE__, __LINE__, op.GetState());
  }
}

CStatus CCloudFileSystem::Verify(CArchiveFileSystemOperation& op) {
  // Cloud volumes offer no verify of their own: the store checks its objects.
  if (op.GetState() == 0) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  return WrongState(__FILE__, __LINE__, op.GetState());
}
