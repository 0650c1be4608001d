// Archive and write stream of the cloud file system.
//
// An archive stages one fragment of a file version in a block buffer, takes its run of block
// numbers from the volume's next-block counter, records the fragment in the volume catalogue and
// hands the buffer to the volume, whose drive uploads it through the connection's write path.
// The run, the accounting, the catalogue record and the scheduling of the write happen under the
// file system's lock, so concurrent archives of one volume get their runs and their records in
// the same order. A deferred archive only stages the data and ends at once. Cloud volumes offer
// no write stream.
#include <memory>
#include <new>

#include "CatalogueRecords.h"
#include "CloudFileSystem.h"
#include "KVService/BlockBuffer.h"
#include "KVService/EventLog.h"
#include "KVService/Records.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "OperationErrors.h"

namespace {

constexpr DWORD kTraceArchive = 0x80260;
// Only the one-object-per-fragment strategy can hold a file in several fragments.
constexpr DWORD kFragmentNeedsVersionedObjects = 0xC00032D1;
// Logged with the file's display name when its catalogue record could not be written.
constexpr DWORD kEventCatalogueRecordFailed = 0x80000FAA;
// The transfer-buffer kind of an archive.
constexpr DWORD kArchiveBufferKind = 4;
// The kind of fragment information an archive makes.
constexpr BYTE kArchiveInfoFlags = 5;
// The partition user data is written to.
constexpr DWORD kDataPartition = 1;

using cloud::WrongState;

// The volume's values that travel in the fragment information: the low byte of its state, then
// its id as the volume holds it (owning system, volume set number, volume number).
void FillVolumeValues(CVolume& volume, _KV_FRAGMENT_INFO& info) {
  const CVolumeID id = volume.GetID();
  info.VolumeByte = BYTE(volume.GetState() & 0xFF);
  info.VolumeValues[0] = id.GetSystemID().GetValue();
  info.VolumeValues[1] = id.GetVolumeSetID().GetNumber();
  info.VolumeValues[2] = id.GetNumber();
}

// The catalogue separates the elements of a path with '/' (its directory tree is built on them);
// the service's catalogue name of a file may carry '\'.
CCatArchive ArchiveRecord(const CArchiveFileSystemOperation& op, const CUserFragment& fragment, ULONGLONG first,
                          ULONGLONG bytes, ULONGLONG creationTime) {
  CString path = fragment.GetCatalogueFileName();
  path.Replace(u'\\', u'/');
  return CCatArchive(first, path.GetString(), op.m_nFileSize, op.m_nFragmentSize, bytes, creationTime, 0,
                     fragment.GetFragmentNumber(), fragment.GetGeneration(), fragment.GetVersion());
}

}  // namespace

CStatus CCloudFileSystem::Archive(CArchiveFileSystemOperation& base) {
  auto* pOp = dynamic_cast<CCloudFileSystemOperation*>(&base);
  if (!pOp) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", base.GetKind()));
  CCloudFileSystemOperation& op = *pOp;
  CVolume* volume = op.GetVolume();
  CUserFragment* fragment = op.m_pFragment;
  const DWORD state = op.GetState();
  if (state > 1) return WrongState(__FILE__, __LINE__, state);
  if (!volume || !fragment) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"fragment"));

  if (state == 1) {
    // The volume's write has ended.
    CStatus s;
    if (op.m_bNotify) {
      s = fragment->PropagateArchiveNotification();
      if (s.Succeeded() && volume->IsCatalogueOpen()) {
        const ULONGLONG bytes = fragment->GetByteCount();
        CCatArchive record =
            ArchiveRecord(op, *fragment, op.m_archiveInfo.StartBlock, bytes, fragment->GetCreationTime());
        s = volume->AppendCatalogue(record);
      }
    } else {
      s = fragment->PropagateFragmentInfo(op.m_archiveInfo);
    }
    if (op.m_pArchiveBuffer) op.m_pArchiveBuffer->Clear();
    WriteOperationComplete(volume, op);
    // The service keeps no counting request for an archive to add its file and bytes to
    // (COperationStatus::GetCompletionWaiter answers none), so there is nothing to count here.
    op.Complete(s);
    return {};
  }

  // State 0: stage, allocate, record, schedule the write.
  m_pSystem->GetTrace().Write(&GetTraceSource(), kTraceArchive, fragment->GetArchiveFileName(true).GetName());

  // Until the fragment is staged the operation does not keep it: a failure lets go of it.
  CMedium* medium = volume->GetReplica(op.GetReplica());
  if (!medium) {
    op.m_pFragment = nullptr;
    return cloud::NoReplicaMedium(__FILE__, __LINE__, op);
  }

  const ULONGLONG reserved = op.m_bReserved ? op.m_nLength : 0;
  DWORD mover = 0xFFFFFFFFu;
  ULONGLONG bytes = 0;
  CStatus s;
  if (auto* file = dynamic_cast<CFragmentFile*>(fragment)) s = file->GetDataMover(mover);
  if (s.Succeeded()) s = fragment->ComputeFragmentFileSize(bytes);
  if (s.Succeeded()) {
    op.m_pArchiveBuffer.reset(new (std::nothrow) CBlockBuffer(m_pSystem, GetBlockSize(bytes), 0,
                                                              GetTransferBufferSize(kArchiveBufferKind), nullptr));
    if (!op.m_pArchiveBuffer) s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CBlockBuffer));
    op.m_pBlockBuffer = op.m_pArchiveBuffer.get();
  }
  if (s.Succeeded()) {
    const DWORD flags =
        m_pSystem->GetSuppressOpenFlags() || op.m_bDeferred ? 0 : CUserFragment::OpenOverlappedRandom;
    s = fragment->Open(0, !op.m_bDeferred, flags);
  }
  if (s.Succeeded())
    s = op.m_bDeferred ? op.m_pArchiveBuffer->Append(fragment, nullptr, false)
                       : op.m_pArchiveBuffer->Append(fragment, medium, op.m_bReserved);
  if (s.Failed()) {
    op.m_pFragment = nullptr;
    return s;
  }

  // From here on the fragment stays with the operation and its buffer.
  if (m_dwWriteStrategy != 1 && fragment->GetFragmentNumber() != 0)
    return CErrorGenMessage(__FILE__, __LINE__, kFragmentNeedsVersionedObjects);
  s = op.FireEvent(0);
  if (s.Failed()) return s;

  CBlockBuffer* buffer = op.m_pArchiveBuffer.get();
  const ULONGLONG blockSize = buffer->GetBlockSize();
  const ULONGLONG count = blockSize ? cloud::CeilDiv(bytes, blockSize) : 0;
  {
    CSingleLock lock(&m_cs, TRUE);
    ULONGLONG first = 0;
    ULONGLONG resume = 0;
    if (op.m_nRequestedBlock == CArchiveFileSystemOperation::Unassigned) {
      s = AllocateBlocks(volume, medium, count, first);
    } else {
      // A write asked for at a given block may repeat an earlier attempt cut short, whose blocks
      // the store holds in part: the connection asks the store which. The medium's last written
      // block cannot tell: it passes a block only once every block below it is stored, and the
      // container keeps it only while no block is in flight, so a multi-part write cut short
      // leaves stored blocks far beyond it.
      first = op.m_nRequestedBlock;
      resume = count;
    }
    // Bytes are accounted only for a run that was handed out.
    if (s.Succeeded() && !op.m_bNoAccounting) {
      m_nReservedBytes = m_nReservedBytes > reserved ? m_nReservedBytes - reserved : 0;
      m_nPrimaryWrittenBytes += bytes;
    }

    if (s.Succeeded() && !op.m_bNoAccounting && volume->IsCatalogueOpen() && !op.m_bNotify) {
      CCatArchive record = ArchiveRecord(op, *fragment, first, bytes, fragment->GetCreationTime());
      s = UpdateReplication(volume, op.m_bDeferred, record);
      if (s.Succeeded() && op.m_bDeferred) s = medium->UpdateUIUpdateState(true);
      if (s.Failed()) CEventLog::LogMessage(kEventCatalogueRecordFailed, fragment->GetDisplayName());
    }

    if (s.Succeeded()) {
      _KV_FRAGMENT_INFO info;
      info.Flags = kArchiveInfoFlags;
      FillVolumeValues(*volume, info);
      info.StartBlock = first;
      info.DataMover = mover;
      op.m_archiveInfo = info;
      refcnt_ptr<CCachedRequestOperation>& cached = op.GetCachedRequest();
      if (cached) cached->GetFragmentInfo() = info;

      if (op.m_bDeferred) {
        if (!op.m_bNotify) s = fragment->PropagateFragmentInfo(info);
        WriteOperationComplete(volume, op);
        op.Complete(s);
      } else {
        if (cached) cached->FinalWriteScheduled();
        s = medium->DeallocationLock(op);
        if (s.Succeeded())
          s = op.NextState(volume->WriteBlocksOperation(op, bytes, op.GetReplica(), false, kDataPartition, 1, first,
                                                        resume, buffer, cached.get()),
                           1);
      }
    }
  }
  if (reserved != 0 && mover != 0) m_pSystem->UpdateDataMover(mover, reserved);
  return s;
}

CStatus CCloudFileSystem::WriteStream(CArchiveFileSystemOperation& op) {
  const DWORD state = op.GetState();
  if (state == 0) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  return WrongState(__FILE__, __LINE__, state);
}
