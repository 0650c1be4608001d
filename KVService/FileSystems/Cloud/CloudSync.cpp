// Sync: brings a cloud volume to a closed state another host can take over. The catalogue gets a
// sync record, the catalogue file itself is stored as one object of the endpoint's metadata
// container (the copy recognition fetches, found by the volume id text its name begins with),
// and only then is the volume's container finalised with its last written block. The order is
// what makes a finalised container trustworthy: the writer stores an object in the background
// after its drive operation has ended, so the finalisation waits for the copy's own outcome
// rather than for the write; a container finalised without its copy would be recognised by
// another host as a volume without a catalogue.
#include <new>

#include "CatalogueRecords.h"
#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudEndpoint.h"
#include "CloudFileSystem.h"
#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "OperationErrors.h"
#include "Win/Coding.h"

namespace {

constexpr DWORD kTraceSync = 0x80267;
constexpr DWORD kVolumeSyncing = 6;
constexpr DWORD kVolumeFinalised = 7;
const CString kCatalogueCopyType(u"KVB");

// Enter state 1 (copy written), 2 (copy stored, container finalised) and 3 (volume closed).
enum : DWORD { StateStart = 0, StateWriteCopy = 1, StateFinalise = 2, StateEnd = 3 };

// The copy's upload outcome is awaited in steps so that a cancelled sync does not wait for a
// stalled upload; the uploader's own timeouts and retries end a stalled upload anyway.
constexpr DWORD kCopyWaitStep = 1000;

CCloudEndpoint* EndpointOf(CMedium* medium) {
  return medium ? dynamic_cast<CCloudEndpoint*>(medium->GetLocation().pChanger) : nullptr;
}

CStatus NoMetadataContainer(const char* file, int line, CMedium* container) {
  return CErrorGenMessage(file, line, kvcode::WrongState,
                          CString(u"metadata container of ") + (container ? container->GetName() : CString()));
}

// Both run on a connection of the endpoint's drive group that holds the metadata container,
// which is mounted on a free one first.
COperationStatus MetadataCartridgeOperation(CArchiveFileSystemOperation& op, CCloudEndpoint& endpoint, DWORD opcode) {
  return endpoint.GetDriveGroup().CartridgeOperationOperation(op, endpoint.GetMetadataMedium(), opcode, 1, 1, nullptr,
                                                              nullptr);
}
COperationStatus MetadataWrite(CArchiveFileSystemOperation& op, CCloudEndpoint& endpoint) {
  return endpoint.GetDriveGroup().WriteBlocksOperation(op, op.m_nBlock, endpoint.GetMetadataMedium(), true, 1, 1, 0, 0,
                                                       op.m_pBlockBuffer, op.m_cachedOperation);
}

}  // namespace

void CCloudFileSystem::SyncFailed(CArchiveFileSystemOperation& op) {
  if (op.m_bCopyOnly || (op.m_nSyncCommand != 0 && op.m_nSyncCommand != 1)) return;
  CSingleLock lock(&GetBaseLock(), TRUE);
  SetSyncState(SyncIdle);
}

CStatus CCloudFileSystem::Sync(CArchiveFileSystemOperation& base) {
  auto* op = dynamic_cast<CCloudFileSystemOperation*>(&base);
  if (!op) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"sync operation"));
  CVolume* volume = op->GetVolume();
  const DWORD replica = op->GetReplica();
  auto* container = volume ? dynamic_cast<CCloudContainer*>(volume->GetReplica(replica)) : nullptr;
  CCloudEndpoint* endpoint = EndpointOf(container);

  CStatus status;
  switch (op->GetState()) {
    case StateStart: {
      switch (op->m_nSyncCommand) {
        case 0:
          break;
        case 2: case 5: case 6: case 7: case 8: case 9:
          op->Complete(status);
          return status;
        case 3:
        case 4:
          SetAlertOverride(op->m_nSyncCommand == 3);
          if (container) container->SetAlertOverride(op->m_nSyncCommand == 3);
          op->Complete(status);
          return status;
        default:
          status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"0x%X", op->m_nSyncCommand));
          op->Complete(status);
          SyncFailed(*op);
          return status;
      }
      if (!container) status = cloud::NoReplicaMedium(__FILE__, __LINE__, *op);
      // Without a metadata container there is no place for the copy, and a container finalised
      // without one would say that the volume is complete when its catalogue cannot be found.
      const bool copyPlace = endpoint && endpoint->GetMetadataMedium();
      if (status.Succeeded() && op->m_bCopyOnly && !copyPlace)
        status = NoMetadataContainer(__FILE__, __LINE__, container);
      if (status.Succeeded() && !op->m_bCopyOnly) {
        // 2. Nothing to do for a closed volume.
        if (volume->GetState() == kVolumeFinalised) {
          op->Complete(status);
          return status;
        }
        status = volume->ConditionallyUpdateState(kVolumeSyncing, false);
        // 3. Writes still on their way: the sync is asked for again once they are done.
        bool pending = false;
        if (status.Succeeded()) {
          pending = CountWriteRequests() != 0;
          if (!pending) {
            CSingleLock lock(&m_cs, TRUE);
            pending = m_nReservedBytes != 0 || m_dwPendingReservations != 0;
          }
        }
        if (status.Succeeded() && pending) {
          {
            CSingleLock lock(&GetBaseLock(), TRUE);
            SetSyncState(SyncPostponed);
          }
          op->Complete(status);
          return status;
        }
        if (status.Succeeded() && !copyPlace) status = NoMetadataContainer(__FILE__, __LINE__, container);
        // 4. One sync at a time; a finished one stays finished.
        if (status.Succeeded()) {
          CSingleLock lock(&GetBaseLock(), TRUE);
          const DWORD state = GetSyncState();
          if (state == SyncRunning || state == SyncFinalised) {
            lock.Unlock();
            op->Complete(status);
            return status;
          }
          SetSyncState(SyncRunning);
        }
        // 5. The sync record's block.
        if (status.Succeeded() && op->m_nBlockNumber == NoBlock)
          status = AllocateBlocks(volume, container, 1, op->m_nBlockNumber);
        // 6. The sync record.
        if (status.Succeeded()) {
          CCatSync record(0, op->m_nBlockNumber, 0, 0);
          status = UpdateReplication(volume, false, record);
        }
        if (status.Succeeded() && op->m_bUI) status = container->UpdateUIUpdateState(true);
      } else if (status.Succeeded() && op->m_nBlockNumber == NoBlock) {
        // Only the copy: no record takes a block, and the container is finalised with the end it
        // has now. All ones would tell whoever reads the container that nothing was written.
        op->m_nBlockNumber = container->GetLastWrittenBlock(1);
      }
      // 7.–9. The catalogue's committed bytes, staged for the copy.
      if (status.Succeeded()) {
        m_pSystem->GetTrace().Write(&GetTraceSource(), kTraceSync, volume->GetName());
        CFileListInternal* catalogue = volume->GetCatalogue();
        if (!catalogue || !volume->IsCatalogueOpen())
          status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, volume->GetName());
        std::unique_ptr<CSystemFile> file;
        if (status.Succeeded()) {
          file.reset(new (std::nothrow) CSystemFile(m_pSystem, volume->GetIDAsString(), kCatalogueCopyType));
          if (!file) status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CSystemFile));
        }
        ULONGLONG size = 0;
        if (status.Succeeded()) status = file->Attach(catalogue->Handle());
        if (status.Succeeded()) status = file->GetFileSize(size);
        if (status.Succeeded()) {
          // The buffer lives as long as the operation: the upload reads from it after the write's
          // drive operation has ended.
          op->m_pArchiveBuffer.reset(new (std::nothrow) CBlockBuffer(
              m_pSystem, GetBlockSize(size), 0, GetTransferBufferSize(kvkind::Archive), nullptr));
          if (!op->m_pArchiveBuffer) status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CBlockBuffer));
        }
        if (status.Succeeded()) status = op->m_pArchiveBuffer->Append(file.get(), container);
        if (status.Succeeded()) file.release();
        op->m_pBlockBuffer = op->m_pArchiveBuffer.get();
      }
      // 10. The metadata container is made when the endpoint has none yet.
      if (status.Succeeded()) {
        status = op->NextState(MetadataCartridgeOperation(*op, *endpoint, cloudop::CreateContainer), StateWriteCopy);
      }
      if (status.Failed()) SyncFailed(*op);
      return status;
    }

    case StateWriteCopy:
      if (!endpoint || !endpoint->GetMetadataMedium() || !op->m_pBlockBuffer) {
        status = NoMetadataContainer(__FILE__, __LINE__, container);
        SyncFailed(*op);
        return status;
      }
      // The write hands its outcome to the cached operation once the object is stored; the
      // finalisation waits for that.
      if (!op->m_cachedOperation) op->m_cachedOperation = refcnt_ptr<CCachedOperation>(new CCachedOperation);
      status = op->NextState(MetadataWrite(*op, *endpoint), StateFinalise);
      if (status.Failed()) SyncFailed(*op);
      return status;

    case StateFinalise: {
      if (!container) status = cloud::NoReplicaMedium(__FILE__, __LINE__, *op);
      // The copy must be stored before the container says the volume is complete.
      while (status.Succeeded() && op->m_cachedOperation) {
        CStatus failure;
        if (op->m_cachedOperation->AwaitOutcome(kCopyWaitStep, failure)) {
          status = failure;
          break;
        }
        if (op->IsCancelled()) status = CErrorNumber::OsError(__FILE__, __LINE__, kvcode::Win32Cancelled);
      }
      if (status.Succeeded()) {
        // The request is the block number's eight bytes; they live in the operation, which
        // outlives the cartridge operation (the lookup's word: a sync never runs a lookup).
        op->m_cbAnswer = 8;
        kv::PutU64(reinterpret_cast<std::uint8_t*>(&op->m_nLookupWord), op->m_nBlockNumber);
        status = container->DeallocationLock(*op);
      }
      if (status.Succeeded()) {
        status = op->NextState(volume->CartridgeOperationOperation(*op, cloudop::Finalise, replica, 1, 1,
                                                                   &op->m_nLookupWord, &op->m_cbAnswer),
                               StateEnd);
      }
      if (status.Failed()) SyncFailed(*op);
      return status;
    }

    case StateEnd:
      if (!op->m_bCopyOnly) {
        CSingleLock lock(&GetBaseLock(), TRUE);
        SetSyncState(SyncFinalised);
      }
      status = volume ? volume->ConditionallyUpdateState(kVolumeFinalised, false)
                      : cloud::NoReplicaMedium(__FILE__, __LINE__, *op);
      op->Complete(status);
      return status;

    default:
      status = cloud::WrongState(__FILE__, __LINE__, op->GetState());
      SyncFailed(*op);
      return status;
  }
}
