#include "CloudFileSystem.h"

#include <new>

#include "CatalogueHeader.h"
#include "CatalogueItem.h"
#include "CatalogueRecords.h"
#include "CloudContainer.h"
#include "KVService/EventLog.h"
#include "ObjectNames.h"
#include "SecurityMetadata.h"

namespace {

constexpr DWORD TraceReserve = 0x40080258;
constexpr DWORD TraceRelease = 0x40080259;
constexpr DWORD TraceFreeSpace = 0x4008025A;
constexpr DWORD UiFileSystemProperty = 0x9719C;
constexpr DWORD VolumeStateExempt = 5;

const char16_t* const kReadTransferSize = u"ReadTransferSize";
const char16_t* const kReadDispatchCount = u"ReadDispatchCount";
const char16_t* const kReadDispatchSize = u"ReadDispatchSize";
const char16_t* const kWriteStrategy = u"WriteStrategy";
const char16_t* const kBlockSize = u"BlockSize";

CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }

// A medium's last written block as a count of blocks it holds: "none written" (all ones) holds
// nothing. Compared raw, all ones would rank an empty medium above every written one.
ULONGLONG WrittenEnd(const CMedium* medium) {
  if (!medium) return 0;
  const ULONGLONG last = medium->GetLastWrittenBlock(1);
  return last == CMedium::NoBlock ? 0 : last;
}

bool SameName(const CString& a, const char16_t* b) { return a.CompareNoCase(b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// CCloudFileSystemOperation

CCloudFileSystemOperation::CCloudFileSystemOperation(CPriority priority, CResourceAffinity affinity,
                                                     CVolume* volume,
                                                     refcnt_ptr<CCachedRequestOperation> cachedRequest)
    : CArchiveFileSystemOperation(priority, affinity, volume, std::move(cachedRequest)) {}

CCloudFileSystemOperation::~CCloudFileSystemOperation() {
  // Only recognition keeps a listing context of its own; other kinds may carry the pointer of
  // a context that someone else owns.
  const DWORD kind = GetKind();
  if ((kind == kvkind::RecogniseReplica || kind == kvkind::RecogniseMedium) && m_pListContext)
    delete m_pListContext;
  // Normally gone at the end already; an operation that was never scheduled has no end.
  DiscardCatalogueCopy();
  if ((kind == kvkind::RecogniseReplica || kind == kvkind::RecogniseMedium) && m_pBlockBuffer) {
    delete m_pBlockBuffer;
    m_pBlockBuffer = nullptr;
  }
  m_pListContext = nullptr;
  m_statusStep.NotPropagated();
}

void CCloudFileSystemOperation::DiscardCatalogueCopy() {
  // A recognition that ends before its catalogue-copy read was taken in (state 5 takes the buffer
  // over) leaves the staging file behind in its buffer: it is no catalogue, so it goes when the
  // operation ends. Not later, when the last holder lets go of the operation: the read's reader
  // callbacks may hold it well past its end, and whoever saw the end must find the file gone.
  // The buffer object itself stays until the destructor, for a late callback of the read; once
  // cleared it has no target and refuses every write.
  const DWORD kind = GetKind();
  if ((kind != kvkind::RecogniseReplica && kind != kvkind::RecogniseMedium) || !m_pBlockBuffer) return;
  if (CSystemFile* file = m_pBlockBuffer->GetSystemFile()) {
    CStatus s = file->Delete();
    if (s.Failed()) CEventLog::LogStatus(s);
  }
  m_pBlockBuffer->Clear();
}

CStatus CCloudFileSystemOperation::AsyncNotification(refcnt_ptr<_KV_ASYNC_UPDATE> update) {
  CStatus s;
  const DWORD kind = GetKind();
  switch (kind) {
    case 0: case 1: case 2: case 3: case 4: case 5:
    case 8:
    case 10: case 11: case 12: case 13:
    case 15: case 16: case 17: case 18: case 19: case 20:
    case 22:
    case kvkind::InternalListing:
    case kvkind::InternalFragmentCheck:
      break;
    case kvkind::Restore:
      if (update) s = RestoreSizeHandler(*update);
      break;
    default:
      s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", kind));
      break;
  }
  if (s.Succeeded()) s = COperation::AsyncNotification(std::move(update));
  return s;
}

// ---------------------------------------------------------------------------------------------
// CCloudFileSystem: construction and persistence

CCloudFileSystem::CCloudFileSystem(CSystem* system, const CString& sectionName, const CString& typeName)
    : CArchiveFileSystem(system, CTraceSource(sectionName)),
      m_pSystem(system),
      m_strSectionName(sectionName),
      m_strTypeName(typeName) {}

CCloudFileSystem::~CCloudFileSystem() = default;

CStatus CCloudFileSystem::Save(CSystem* system, CPersistanceEngine::CNode& node) {
  CStatus s = CArchiveFileSystem::Save(system, node);
  if (s.Succeeded()) s = node.WriteValue(CString(kWriteStrategy), m_dwWriteStrategy);
  if (s.Succeeded()) s = node.WriteValue(CString(kBlockSize), m_dwBlockSize);
  return s;
}

CStatus CCloudFileSystem::Load(CSystem* system, CPersistanceEngine::CNode& node) {
  CStatus s = CArchiveFileSystem::Load(system, node);
  if (s.Failed()) return s;
  // Volumes saved before the setting was persisted were all written one object per version.
  DWORD strategy = 1;
  if (node.HasValue(CString(kWriteStrategy))) {
    s = node.ReadValue(CString(kWriteStrategy), strategy);
    if (s.Failed()) return s;
  }
  m_dwWriteStrategy = strategy;
  DWORD blockSize = 0;
  s = node.ReadValue(CString(kBlockSize), blockSize);
  if (s.Failed()) return s;
  m_dwBlockSize = blockSize;
  return {};
}

CArchiveFileSystemOperation* CCloudFileSystem::NewOperation(CPriority priority, CResourceAffinity affinity,
                                                            CVolume* volume,
                                                            refcnt_ptr<CCachedRequestOperation> cachedRequest) {
  auto* op = new (std::nothrow) CCloudFileSystemOperation(priority, affinity, volume, std::move(cachedRequest));
  if (!op) return nullptr;
  op->SetResource(0, this);
  op->SetResource(1, volume);
  return op;
}

CStatus CCloudFileSystem::CopyMediaAttributes(CArchiveFileSystem* other) {
  if (auto* cloud = dynamic_cast<CCloudFileSystem*>(other)) m_dwWriteStrategy = cloud->m_dwWriteStrategy;
  return {};
}

ULONGLONG CCloudFileSystem::ArchiveAllocationBytes(CVolume*, DWORD, ULONGLONG bytes) { return bytes; }
ULONGLONG CCloudFileSystem::CreateDirectoryAllocationBytes(CVolume*, DWORD, ULONGLONG) { return 0; }

// ---------------------------------------------------------------------------------------------
// Space and reservations

CStatus CCloudFileSystem::Reserve(ULONGLONG bytes) {
  CSingleLock lock(&m_cs, TRUE);
  if (m_pSystem) m_pSystem->GetTrace().Write(&GetTraceSource(), TraceReserve, bytes);
  m_nReservedBytes += bytes;
  return {};
}

CStatus CCloudFileSystem::Release(CVolume*, ULONGLONG bytes) {
  CSingleLock lock(&m_cs, TRUE);
  if (m_pSystem) m_pSystem->GetTrace().Write(&GetTraceSource(), TraceRelease, bytes);
  m_nReservedBytes = m_nReservedBytes > bytes ? m_nReservedBytes - bytes : 0;
  return {};
}

void CCloudFileSystem::IncrementPendingReservations() {
  CSingleLock lock(&m_cs, TRUE);
  ++m_dwPendingReservations;
}

void CCloudFileSystem::DecrementPendingReservations(CVolume*) {
  CSingleLock lock(&m_cs, TRUE);
  --m_dwPendingReservations;
}

ULONGLONG CCloudFileSystem::ReservedBytes() {
  CSingleLock lock(&m_cs, TRUE);
  return m_nReservedBytes;
}

ULONGLONG CCloudFileSystem::FreeSpace(CVolume* volume) {
  CSingleLock lock(&m_cs, TRUE);
  CMedium* medium = volume ? volume->GetPrimaryReplica() : nullptr;
  if (!medium) return 0;
  const ULONGLONG capacity = medium->GetRemainingCapacity(1);
  ULONGLONG r = capacity > m_nReservedBytes ? capacity - m_nReservedBytes : 0;
  // Bytes the primary held when it was prepared and no longer shows (a superseded object
  // deleted in the background, say) are not yet free in the store's own accounting.
  const ULONGLONG p = m_nPrimaryWrittenBytes, w = medium->GetWrittenBytes(1);
  if (p != 0 && w < p) r = p - w < r ? r - (p - w) : 0;
  if (m_pSystem) m_pSystem->GetTrace().Write(&GetTraceSource(), TraceFreeSpace, r);
  return r;
}

ULONGLONG CCloudFileSystem::CloudSpaceUsed(CVolume* volume) {
  return volume ? volume->GetCatalogueUsedSpace() : 0;
}

ULONGLONG CCloudFileSystem::ObjectCount(CVolume* volume) {
  CFileListInternal* list = volume ? volume->GetCatalogue() : nullptr;
  if (!list) return 0;
  CCatalogueHeader header;
  if (list->GetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size)) != 0) return 0;
  return header.GetLiveVersions();
}

// ---------------------------------------------------------------------------------------------
// Preparation, next block and replication

CGetOperationContext* CCloudFileSystem::NewGetOperationContext(CVolume* volume, CMedium* medium) {
  return new (std::nothrow) CCloudGetOperationContext(volume, medium);
}

CReplicationContext* CCloudFileSystem::NewReplicationContext(CMedium* medium) {
  if (!medium) return nullptr;
  return new (std::nothrow) CCloudReplicationContext(medium->GetWrittenBytes(1), medium->GetLastWrittenBlock(1));
}

bool CCloudFileSystem::IsWritableHere() {
  const CSystemID owner = GetVolumeID().GetSystemID();
  if (m_pSystem && owner == m_pSystem->GetSystemID()) return true;
  const bool defaultOwner = owner == CSystemID();
  return ((m_dwWritableBuckets & 0x1) && !defaultOwner) || ((m_dwWritableBuckets & 0x2) && defaultOwner);
}

CStatus CCloudFileSystem::PrepareForUse(CMedium* medium, bool primary, CVolume* volume) {
  if (!medium || !volume) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  // The owner is read before the lock: the volume id sits under the base lock, which is not
  // taken together with this one. Under AllocateBlocks this lock is held already; the base lock
  // is then held only for the copy of the id and nothing is taken under it, so no order of the
  // two can form a cycle.
  const bool writable = IsWritableHere();
  CSingleLock lock(&m_cs, TRUE);
  if (primary) m_nPrimaryWrittenBytes = medium->GetWrittenBytes(1);

  CStatus s = m_pSystem->GetConfiguration().GetValue(m_strSectionName, CString(u"Block Upload Threshold"),
                                                     m_dwBlockUploadThreshold, m_dwBlockSize);
  if (s.Failed()) return s;

  ULONGLONG catalogueLast = 0;
  if (volume->IsCatalogueOpen()) {
    s = volume->GetCatalogueLastBlock(catalogueLast, [this](CFileListFile& r) { return CatalogueRecordBlocks(r); });
    if (s.Failed()) return s;
  }
  if (catalogueLast == 0) {
    // Nothing to go by but the medium (an unopened catalogue says nothing either).
    if (primary) m_nNextBlock = medium->GetLastWrittenBlock(1);
  } else {
    const ULONGLONG mediumLast = medium->GetLastWrittenBlock(1);
    if (writable && mediumLast != CMedium::NoBlock && mediumLast > catalogueLast) {
      // Blocks beyond the catalogue's end are on the medium: going on from the catalogue would
      // write over them. A volume being recovered (state 5) is left to the recovery.
      if (volume->GetState() != VolumeStateExempt) {
        s = CErrorGenMessage(__FILE__, __LINE__, kvcode::CatalogueBehindMedium, medium->GetName());
        medium->SetAlertStatus(s);
        volume->SetAlert(true);
      }
    } else {
      m_nNextBlock = catalogueLast;
    }
  }
  if (s.Succeeded() && (m_nNextBlock == 0 || m_nNextBlock == NoBlock)) m_nNextBlock = 1;
  return s;
}

CStatus CCloudFileSystem::AllocateBlocks(CVolume* volume, CMedium* medium, ULONGLONG count, ULONGLONG& first) {
  // One lock over the whole call, the preparation included, so that two archives never get
  // overlapping runs.
  CSingleLock lock(&m_cs, TRUE);
  first = m_nNextBlock;
  CStatus s;
  if (m_nNextBlock == NoBlock) {
    s = PrepareForUse(medium, true, volume);
    if (s.Succeeded()) first = m_nNextBlock;
  }
  if (s.Succeeded()) m_nNextBlock += count;
  return s;
}

ULONGLONG CCloudFileSystem::GetNextBlock() {
  CSingleLock lock(&m_cs, TRUE);
  return m_nNextBlock;
}

ULONGLONG CCloudFileSystem::GetPrimaryWrittenBytes() {
  CSingleLock lock(&m_cs, TRUE);
  return m_nPrimaryWrittenBytes;
}

void CCloudFileSystem::SetPrimaryWrittenBytes(ULONGLONG v) {
  CSingleLock lock(&m_cs, TRUE);
  m_nPrimaryWrittenBytes = v;
}

DWORD CCloudFileSystem::GetPendingReservations() {
  CSingleLock lock(&m_cs, TRUE);
  return m_dwPendingReservations;
}

bool CCloudFileSystem::GetReplicationRequired(CVolume* volume, CMedium* medium) {
  ULONGLONG catalogueLast = 0;
  CStatus s = volume ? volume->GetCatalogueLastBlock(catalogueLast, [this](CFileListFile& r) { return CatalogueRecordBlocks(r); })
                     : CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  if (s.Failed()) {
    CEventLog::LogStatus(s);
    return false;
  }
  // A medium with no block written needs every block the catalogue knows.
  return WrittenEnd(medium) < catalogueLast;
}

ULONGLONG CCloudFileSystem::GetReplicationCost(CMedium* medium, CReplicationContext* context) {
  auto* cloud = dynamic_cast<CCloudReplicationContext*>(context);
  const ULONGLONG have = cloud ? cloud->m_nWrittenBytes : medium ? medium->GetWrittenBytes(1) : 0;
  const ULONGLONG primary = GetPrimaryWrittenBytes();
  // A replica that holds more than the primary (superseded objects not yet deleted there) costs
  // nothing to bring up to date, not the wrapped difference.
  return primary > have ? primary - have : 0;
}

ULONGLONG CCloudFileSystem::GetReplicationLimit(CVolume*) { return ~0ull; }

ULONGLONG CCloudFileSystem::GetLastWrittenBlock(CMedium* medium) {
  if (!medium) return CMedium::NoBlock;
  const ULONGLONG last = medium->GetLastWrittenBlock(1);
  return last == 0 ? 1 : last;
}

CStatus CCloudFileSystem::SetLastWrittenBlock(CMedium* medium, ULONGLONG block) {
  if (!medium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  CStatus s = medium->SetLastWrittenBlock(1, block);
  if (s.Succeeded()) {
    CSingleLock lock(&m_cs, TRUE);
    if (m_nNextBlock < block) m_nNextBlock = block;
  }
  return s;
}

int CCloudFileSystem::GetMostUpToDateReplica(CMedium* a, CMedium* b) {
  const ULONGLONG la = WrittenEnd(a), lb = WrittenEnd(b);
  return la > lb ? 1 : la == lb ? 0 : -1;
}

bool CCloudFileSystem::Contains(CMedium* medium, CFragmentFile* file, const _KV_FRAGMENT_INFO& info) {
  if (info.StartBlock == 0) return (info.Flags & _KV_FRAGMENT_INFO::NotWrittenAnswer) != 0;
  if (!medium || !file) return false;
  ULONGLONG size = 0;
  CStatus s = file->ComputeFragmentFileSize(size);
  if (s.Failed()) {
    CEventLog::LogStatus(s);
    return false;
  }
  const ULONGLONG b = GetBlockSize(size);
  const ULONGLONG last = info.StartBlock + cloud::CeilDiv(size, b) - 1;
  if (auto* container = dynamic_cast<CCloudContainer*>(medium)) {
    if (container->IsBlockUploadInFlight(last)) return true;
  }
  return last < WrittenEnd(medium);
}

bool CCloudFileSystem::MoreRecent(ULONGLONG a, ULONGLONG b) { return a > b; }

CStatus CCloudFileSystem::GetMediaSize(CMedium* medium, CArchiveFileSystemOperation& op, ULONGLONG& blocks,
                                       ULONGLONG& bytes, bool& flag) {
  const ULONGLONG a = m_dwBlockSize ? m_dwBlockSize : medium ? medium->GetBlockSize() : 0;
  blocks = 0;
  bytes = 0;
  flag = false;
  switch (op.GetKind()) {
    case kvkind::None:
      return {};
    case kvkind::Format:
    case kvkind::Rename:
    case kvkind::Delete:
    case kvkind::SetSecurity:
    case kvkind::CreateDirectory:
    case kvkind::RenameDirectory:
    case kvkind::DeleteDirectory:
    case kvkind::SetDirectorySecurity:
      blocks = 1;
      return {};
    case kvkind::Archive: {
      const ULONGLONG length = op.m_nLength;
      const ULONGLONG b = GetBlockSize(length);
      blocks = cloud::CeilDiv(length, b);
      bytes = length;
      return {};
    }
    case kvkind::Sync:
      // A volume that was never formatted has no block size to count in.
      blocks = a ? op.m_nSize / a : 0;
      return {};
    default:
      return NotSupported();
  }
}

ULONGLONG CCloudFileSystem::CatalogueRecordBlocks(CFileListFile& record) {
  auto* item = dynamic_cast<CCatalogueItem*>(&record);
  if (!item) return 1;
  switch (item->GetKind()) {
    case CatalogueType::Archive: {
      // The size comes from a catalogue that may have travelled: a ceiling written as
      // (length + b - 1) / b would wrap for sizes near 2^64 and count almost no blocks.
      const ULONGLONG length = static_cast<CCatArchive*>(item)->GetFragmentSize();
      const ULONGLONG b = GetBlockSize(length);
      return b ? length / b + (length % b != 0) : 0;
    }
    case CatalogueType::Sync: {
      const ULONGLONG a = m_dwBlockSize;
      return a ? static_cast<CCatSync*>(item)->GetBytes() / a : 0;
    }
    default:
      return 1;
  }
}

DWORD CCloudFileSystem::GetTransferBufferSize(DWORD kind) {
  if (kind == kvkind::ReadStream) return m_dwReadTransferSize;
  return CArchiveFileSystem::GetTransferBufferSize(kind);
}

bool CCloudFileSystem::DeferredWriteEnabled() { return true; }

DWORD CCloudFileSystem::IncompatibleMedium(CMedium* medium) {
  return medium && medium->GetTypeCode() == CMediumType::Cloud ? 0 : kvcode::IncompatibleMedium;
}

CStatus CCloudFileSystem::CheckFragmentWritten(CFileListFile* record, CUserFragment* fragment, CVolume* volume,
                                               DWORD replica, bool& answer) {
  auto* item = dynamic_cast<CCatalogueItem*>(record);
  if (!item || !volume) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  CMedium* medium = volume->GetReplica(replica);
  if (!medium)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium, volume->GetIDAsString(),
                            kv::Format(u"%d", replica));
  refcnt_ptr<CCachedRequestOperation> cachedRequest;
  CArchiveFileSystemOperation* op =
      NewOperation(CPriority(CPriority::BasePriority), medium->GetDriveAffinity(), volume, cachedRequest);
  if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudFileSystemOperation));
  op->SetKind(kvkind::InternalFragmentCheck);
  op->SetReplica(replica);
  op->m_pFragment = fragment;
  op->m_nFirstBlock = item->GetBlockNumber();
  op->m_pAnswer = &answer;
  COperationStatus status = m_pSystem->GetScheduler().Process(op);
  return status.AwaitCompletion();
}

// ---------------------------------------------------------------------------------------------
// Resource side

CStatus CCloudFileSystem::ThreadProc(COperation& operation) {
  if (auto* op = dynamic_cast<CCloudFileSystemOperation*>(&operation)) {
    if (op->GetKind() == kvkind::InternalListing) return InternalListing(*op);
    if (op->GetKind() == kvkind::InternalFragmentCheck) return InternalFragmentCheck(*op);
  }
  return CArchiveFileSystem::ThreadProc(operation);
}

bool CCloudFileSystem::ErrorHandler(COperation& operation, const CStatus& status) {
  auto* op = dynamic_cast<CCloudFileSystemOperation*>(&operation);
  if (!op) return false;
  switch (op->GetKind()) {
    case kvkind::RecogniseMedium:
      // Recognition looks at the failure in its next state and decides there.
      if (op->m_fDeallocationLocked) CEventLog::LogStatus(status);
      op->m_statusStep = status;
      return true;
    case kvkind::Restore: {
      CSingleLock lock(&op->m_cs, TRUE);
      if (!op->m_fReadsRegistered) return false;
      // The reader waits on these ranges: tell it that they will not come.
      CUserGeneration* target = op->m_pTarget;
      for (auto it = op->m_mapPendingRanges.begin(); it != op->m_mapPendingRanges.end();) {
        if (it->first.first != target) {
          ++it;
          continue;
        }
        if (target) {
          CStatus s = target->RangeComplete(status.GetOsError(), it->first.second, it->second, 0, false);
          CEventLog::LogStatus(s);
        }
        it = op->m_mapPendingRanges.erase(it);
      }
      return false;
    }
    case kvkind::GetOperation:
      if (op->m_pGetOperationContext) op->m_pGetOperationContext->Cancel();
      return false;
    case kvkind::Sync:
      SyncFailed(*op);
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Properties

CStatus CCloudFileSystem::CountProperties(DWORD& count) {
  CStatus s = CArchiveFileSystem::CountProperties(count);
  if (s.Succeeded()) count += 3;
  return s;
}

CStatus CCloudFileSystem::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  CStatus s = CArchiveFileSystem::EnumerateProperties(templ, remaining, cursor);
  if (s.Failed()) return s;
  for (const char16_t* name : {kReadTransferSize, kReadDispatchCount, kWriteStrategy}) {
    if (!AppendProperty(templ, _KV_PROPERTY::FileSystemProperty, 0, CString(name), remaining, cursor)) break;
  }
  return {};
}

CStatus CCloudFileSystem::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  if (SameName(property.Name, kReadTransferSize)) return GetPropertyValue(m_dwReadTransferSize, value);
  if (SameName(property.Name, kReadDispatchCount)) return GetPropertyValue(m_dwReadDispatchCount, value);
  if (SameName(property.Name, kWriteStrategy)) return GetPropertyValue(m_dwWriteStrategy, value);
  return CArchiveFileSystem::GetProperty(property, value);
}

CStatus CCloudFileSystem::SetReadSetting(DWORD& member, DWORD value, bool valid, const CString& name) {
  if (!valid) return CErrorGenMessage(__FILE__, __LINE__, kvcode::ReadOnlyProperty, name);
  member = value;
  return {};
}

CStatus CCloudFileSystem::SetReadTransferUnitSize(DWORD v) {
  return SetReadSetting(m_dwReadTransferUnitSize, v, cloud::IsValidTransferUnit(v),
                        CString(u"Read Transfer Unit Size"));
}

CStatus CCloudFileSystem::SetReadTransferSize(DWORD v) {
  return SetReadSetting(m_dwReadTransferSize, v, cloud::IsValidTransferSize(v), CString(u"Read Transfer Size"));
}

CStatus CCloudFileSystem::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) {
  // A text-valued request names a property of another set.
  const CString name = value.Head.ValueType == _KV_PROPERTY::TextValueType ? CString() : value.Head.Name;
  CStatus s;
  if (SameName(name, kReadTransferSize)) {
    DWORD v = 0;
    s = UpdatePropertyValue(value, v);
    // Reads are counted and split in units of this size: 0 would divide by zero.
    if (s.Succeeded()) s = SetReadSetting(m_dwReadTransferSize, v, cloud::IsValidTransferSize(v), value.Head.Name);
  } else if (SameName(name, kReadDispatchSize)) {
    s = UpdatePropertyValue(value, m_dwReadDispatchSize);
  } else if (SameName(name, kReadDispatchCount)) {
    s = UpdatePropertyValue(value, m_dwReadDispatchCount);
  } else if (SameName(name, kWriteStrategy)) {
    // The objects already in the containers are named by the strategy they were written with.
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::ReadOnlyProperty, value.Head.Name);
  } else {
    return CArchiveFileSystem::UpdateProperty(value, flag);
  }
  if (s.Succeeded()) UpdateUI(UiFileSystemProperty, true, 0).Discard();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Block sizing, read dispatch and object names

DWORD CCloudFileSystem::GetBlockSize(ULONGLONG bytes) {
  return cloud::ObjectBlockSize(bytes, cloud::BlockSizing{m_dwBlockUploadThreshold, m_dwBlockSize,
                                                          m_dwMaxBlocksPerObject});
}

DWORD CCloudFileSystem::GetReadDispatchSize(ULONGLONG total, ULONGLONG length) {
  return cloud::ReadDispatchSize(total, length,
                                 cloud::ReadDispatch{m_dwReadTransferUnitSize, m_dwReadTransferSize,
                                                     m_dwReadDispatchSize, m_dwReadDispatchCount, m_dwBlockSize});
}

CFileName CCloudFileSystem::GetArchiveObjectName(const CUserFragment& fragment) {
  return CFileName(cloud::WithoutFirstPathElement(fragment.GetArchiveFileName(m_dwWriteStrategy == 1)));
}

CFileName CCloudFileSystem::GetArchiveObjectName(const CKorvaneFragmentImpl& fragment) {
  const CFileName name = m_dwWriteStrategy == 1 ? fragment.GetArchiveFileName() : fragment.GetFileName();
  return CFileName(cloud::WithoutFirstPathElement(name));
}

CStatus CCloudFileSystem::GetStoredObjectName(CFragmentFile& file, CFileName& name) {
  _KV_FRAGMENT_INFO info;
  CStatus s = file.GetFragmentInfo(info);
  if (s.Failed()) return s;
  // A fragment not yet written has no versioned object of its own, whatever the strategy.
  name = info.StartBlock != 0 ? GetArchiveObjectName(static_cast<const CUserFragment&>(file))
                              : CFileName(cloud::WithoutFirstPathElement(file.GetArchiveFileName(false)));
  return {};
}

CCloudSecurityItems& CCloudFileSystem::CollectSecurityMetadata(CCloudSecurityItems& items, ULONGLONG context,
                                                               const SecurityLookup& lookup) {
  items.clear();
  for (const char16_t* key : cloud::SecurityMetadataKeys()) {
    const CString k(key);
    CString text = lookup(context, k);
    if (!text.IsEmpty()) items.emplace(k, std::move(text));
  }
  return items;
}

CString CCloudFileSystem::GetContainerName(CMedium* medium) {
  return medium ? medium->GetMediumType().GetName() : CString();
}
