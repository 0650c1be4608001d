// Operation lookup: a volume's history rebuilt from its container, and the three operations that
// only hand one cartridge operation to the container's connection (the object property, the
// background listing and the fragment-written check).
//
// The service calls GetOperation again and again with one get-operation context. The first call
// starts a listing of the container in the background, which fills the context's listing part;
// each call then hands back one operation built from what was listed: a directory before any
// file, and the security items of the object handed back last before the next object. When the
// listing has ended and everything is handed out, the catalogue is reconciled with the
// container: blocks that no record accounts for are covered by sync records, the header gets the
// container's bytes and name. The caller waits on the listing's progress event, so every way a
// listing can end (including never starting) must leave the context done or failed with its
// events set.
#include <cstring>
#include <new>

#include "CatalogueHeader.h"
#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "CloudContexts.h"
#include "CloudConnection.h"
#include "CloudFileSystem.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/Medium.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "ObjectNames.h"
#include "OperationErrors.h"
#include "SecurityMetadata.h"
#include "Win/LastError.h"

namespace {

// The medium's state changed: what the user interface is told when the reconciliation finds the
// container's last written block moved.
constexpr DWORD kUiMediumState = 0x97078;
// The medium operation that makes a container ready for cartridge operations.
constexpr DWORD kMediumReady = 0;
// What the service's listing operation carries in its word.
constexpr DWORD kListingWord = 2;
constexpr DWORD kDataPartition = 1;
constexpr DWORD kObjectFile = 4;
constexpr DWORD kObjectDirectory = 16;
constexpr DWORD kAllOnes = 0xFFFFFFFFu;

CCloudGetOperationContext* ContextOf(CArchiveFileSystemOperation& op) {
  return dynamic_cast<CCloudGetOperationContext*>(op.m_pGetOperationContext);
}

// A listed name that would not stay below its anchor once it is an anchored name.
CStatus CheckListedName(const CString& name) {
  if (cloud::IsPlainRelativePath(name)) return {};
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, name);
}

// Makes sure the context has an operation to hand back, and answers it.
CArchiveFileSystemOperation* CurrentOperation(CCloudFileSystem& fs, CArchiveFileSystemOperation& op,
                                              CCloudGetOperationContext& ctx) {
  if (!ctx.m_pCurrentOperation)
    ctx.m_pCurrentOperation =
        fs.NewOperation(op.GetPriority(), CResourceAffinity(), op.GetVolume(), refcnt_ptr<CCachedRequestOperation>());
  if (ctx.m_pCurrentOperation) ctx.m_pCurrentOperation->SetReplica(op.GetReplica());
  return ctx.m_pCurrentOperation;
}

void ReplaceCurrentOperation(CCloudGetOperationContext& ctx, CArchiveFileSystemOperation* op) {
  if (ctx.m_pCurrentOperation) ctx.m_pCurrentOperation->Release();
  ctx.m_pCurrentOperation = op;
}

// Turns the first pending security item of the current object into a security operation. False
// when the item is unusable: then none of the object's items is applied, since a descriptor
// applied in part would leave the object with parts of two descriptors.
bool TakeSecurityItem(CCloudFileSystem& fs, CCloudGetOperationContext& ctx, CArchiveFileSystemOperation& current) {
  CCloudSecurityItems& pending = ctx.m_listing.m_mapPendingItems;
  auto first = pending.begin();
  cloud::SecurityItem item;
  const bool known = ctx.m_dwObjectKind == kObjectFile || ctx.m_dwObjectKind == kObjectDirectory;
  if (!known || !cloud::ReadSecurityItem(first->first, first->second, item)) return false;
  const DWORD length = DWORD(item.descriptor.size());
  if (ctx.m_cbDescriptor < length) {
    ctx.m_pDescriptor.reset(new (std::nothrow) BYTE[length]);
    ctx.m_cbDescriptor = ctx.m_pDescriptor ? length : 0;
  }
  if (!ctx.m_pDescriptor) return false;
  std::memcpy(ctx.m_pDescriptor.get(), item.descriptor.data(), length);
  const CString text = first->second.Mid(first->second.Find(u';') + 1);

  current.ClearParameters();
  if (ctx.m_dwObjectKind == kObjectFile) {
    DWORD kernel = 0;
    CString anchored;
    if (fs.ParseWholePath(ctx.m_strName, kernel, anchored).Failed()) return false;
    current.SetKind(kvkind::SetSecurity);
    current.m_nKernelInterface = kernel;
    current.m_strAnchoredFileName = anchored;
    current.m_nGeneration = ctx.m_dwGeneration;
    current.m_nVersion = ctx.m_dwVersion;
  } else {
    current.SetKind(kvkind::SetDirectorySecurity);
    current.m_nKernelInterface = ctx.m_dwKernelInterface;
    current.m_strAnchoredFileName = ctx.m_strName;
  }
  current.m_strDescriptor = text;
  current.m_nBlockNumber = ctx.GetCurrentBlock();
  current.m_nSecurityInformation = item.information;
  current.m_cbDescriptor = length;
  current.m_pDescriptor = ctx.m_pDescriptor.get();
  pending.erase(first);
  return true;
}

// Puts a failure of the listing into its context as the listing's own end would.
void FailListing(CCloudListObjectsContext& listing, const CStatus& status) {
  {
    CSingleLock lock(&listing.m_cs, TRUE);
    if (listing.m_status.Succeeded()) listing.m_status = status;
    listing.m_bDone = true;
    listing.m_nContinuation = 0;
    listing.m_evItem.SetEvent();
  }
  listing.m_evFinished.SetEvent();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The internal operations and the property operation

void CCloudFileSystemOperation::CompletionCallback(const CStatus& status) {
  // A listing that was served ended itself through its callback before the connection
  // returned; only one that never got that far ends with a failure here.
  if (GetKind() == kvkind::InternalListing && status.Failed() && m_nData != 0)
    FailListing(*reinterpret_cast<CCloudListObjectsContext*>(static_cast<std::uintptr_t>(m_nData)), status);
  DiscardCatalogueCopy();
  CArchiveFileSystemOperation::CompletionCallback(status);
}

namespace {

// The one state machine of the three: the cartridge operation on the replica's container, then
// completion. What the cartridge operation found reaches the caller through the request.
CStatus RunCartridgeRequest(CArchiveFileSystemOperation& op, DWORD opcode, void* request) {
  const DWORD state = op.GetState();
  if (state == 1) {
    op.Complete(CStatus());
    return {};
  }
  if (state != 0) return cloud::WrongState(__FILE__, __LINE__, state);
  CVolume* volume = op.GetVolume();
  CMedium* container = volume ? volume->GetReplica(op.GetReplica()) : nullptr;
  if (!container) return cloud::NoReplicaMedium(__FILE__, __LINE__, op);
  CStatus s = container->DeallocationLock(op);
  if (s.Failed()) return s;
  return op.NextState(volume->CartridgeOperationOperation(op, opcode, op.GetReplica(), 0, 1, request, nullptr), 1);
}

}  // namespace

CStatus CCloudFileSystem::FragmentPropertyOp(CArchiveFileSystemOperation& op) {
  return RunCartridgeRequest(op, cloudop::ObjectProperty, op.m_pPropertyParameters);
}

CStatus CCloudFileSystem::InternalListing(CCloudFileSystemOperation& op) {
  return RunCartridgeRequest(op, cloudop::ObjectScan,
                             reinterpret_cast<CCloudListObjectsContext*>(static_cast<std::uintptr_t>(op.m_nData)));
}

CStatus CCloudFileSystem::InternalFragmentCheck(CCloudFileSystemOperation& op) {
  if (op.GetState() == 0) {
    op.m_fragmentCheck.File = dynamic_cast<CUserGeneration*>(op.m_pFragment);
    op.m_fragmentCheck.FirstBlock = op.m_nFirstBlock;
    op.m_fragmentCheck.Result = static_cast<bool*>(op.m_pAnswer);
  }
  return RunCartridgeRequest(op, cloudop::FragmentCheck, &op.m_fragmentCheck);
}

COperationStatus CCloudFileSystem::StartInternalListing(CArchiveFileSystemOperation& caller,
                                                        CCloudListObjectsContext* listing) {
  CArchiveFileSystemOperation* op = NewOperation(caller.GetPriority(), caller.GetAffinity(), caller.GetVolume(),
                                                 refcnt_ptr<CCachedRequestOperation>());
  if (!op) {
    const CStatus s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudFileSystemOperation));
    if (listing) FailListing(*listing, s);
    return COperationStatus::Finished(s);
  }
  op->SetKind(kvkind::InternalListing);
  op->m_nWord = kListingWord;
  op->SetReplica(caller.GetReplica());
  op->m_nData = static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(listing));
  return m_pSystem->GetScheduler().Process(op);
}

// ---------------------------------------------------------------------------------------------
// Rebuild

bool CCloudFileSystem::RebuildOperation(CArchiveFileSystemOperation& op, CStatus& status) {
  CCloudGetOperationContext* ctx = ContextOf(op);
  if (!ctx) {
    status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"get-operation context"));
    return false;
  }
  CCloudListObjectsContext& listing = ctx->m_listing;
  CSingleLock lock(&listing.m_cs, TRUE);
  CArchiveFileSystemOperation* current = CurrentOperation(*this, op, *ctx);
  if (!current) {
    status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudFileSystemOperation));
    return false;
  }

  bool produced = false;
  if (!listing.m_mapPendingItems.empty()) {
    produced = TakeSecurityItem(*this, *ctx, *current);
    if (!produced) listing.m_mapPendingItems.clear();
  }
  if (!produced && (current->GetKind() == kvkind::SetSecurity || current->GetKind() == kvkind::SetDirectorySecurity)) {
    current->m_cbDescriptor = 0;
    current->m_pDescriptor = nullptr;
  }

  if (!produced && !listing.m_listDirectories.empty()) {
    std::unique_ptr<CCloudDirectory> entry = std::move(listing.m_listDirectories.front());
    listing.m_listDirectories.pop_front();
    produced = true;
    status = CheckListedName(entry->m_strName);
    if (status.Succeeded()) {
      listing.m_mapPendingItems = std::move(entry->m_mapSecurityItems);
      ctx->m_dwObjectKind = kObjectDirectory;
      ctx->m_strName = entry->m_strName;
      ctx->m_dwGeneration = ctx->m_dwVersion = kAllOnes;
      ctx->m_dwKernelInterface = 0;
      current->SetKind(kvkind::CreateDirectory);
      current->ClearParameters();
      current->m_strAnchoredFileName = entry->m_strName;
      current->m_nKernelInterface = 0;
      current->m_nBlockNumber = entry->m_nBlockNumber;
      current->m_nCreationTime = entry->m_nTime;
      ctx->SetCurrentBlock(entry->m_nBlockNumber);
    }
  } else if (!produced && !listing.m_listFragments.empty()) {
    std::unique_ptr<CCloudFragment> fragment = std::move(listing.m_listFragments.front());
    listing.m_listFragments.pop_front();
    produced = true;
    status = CheckListedName(fragment->GetName());
    if (status.Succeeded()) {
      listing.m_mapPendingItems = std::move(fragment->m_mapSecurityItems);
      ctx->m_dwObjectKind = kObjectFile;
      ctx->m_strName = fragment->GetArchiveName().GetName();
      ctx->m_dwGeneration = fragment->m_generation;
      ctx->m_dwVersion = fragment->m_version;
      ctx->m_dwKernelInterface = kAllOnes;
      CArchiveFileSystemOperation* built = nullptr;
      status = CArchiveFileSystemOperation::CreateFromArchiveFileFragment(m_pSystem, *fragment, this, &built);
      if (status.Succeeded() && built) {
        built->SetReplica(op.GetReplica());
        ReplaceCurrentOperation(*ctx, built);
        current = built;
        ctx->SetCurrentBlock(fragment->GetBlockNumber());
      } else if (built) {
        built->Release();
      }
    }
    // Whatever was pending belongs to an object that is not handed back.
    if (status.Failed()) listing.m_mapPendingItems.clear();
  }

  if (produced && status.Succeeded()) {
    CVolume* volume = op.GetVolume();
    ULONGLONG blocks = 0, bytes = 0;
    bool flag = false;
    status = GetMediaSize(volume ? volume->GetReplica(op.GetReplica()) : nullptr, *current, blocks, bytes, flag);
    if (status.Succeeded()) {
      ULONGLONG total = 0;
      ctx->GetBlockTotal(total);
      ctx->m_nBlockTotal = total + blocks;
    }
  }
  return produced;
}

// ---------------------------------------------------------------------------------------------
// GetOperation

namespace {

// One gap record: the blocks [first, first + count) that the catalogue has no record for.
CStatus AppendGap(CFileListInternal& list, ULONGLONG first, ULONGLONG count, DWORD blockSize, DWORD& running) {
  CCatSync record(CatalogueType::FileSystemFlag, first, count * blockSize, running++);
  const DWORD code = list.Append(record);
  return code ? CErrorNumber::OsError(__FILE__, __LINE__, code) : CStatus();
}

// Covers with sync records the blocks below `last` that no record of the catalogue accounts for,
// walking partition 0 (block order). Each gap's record gets the next running number.
CStatus WriteGapRecords(CCloudFileSystem& fs, CVolume& volume, CMedium* container, ULONGLONG last) {
  CFileListInternal* list = volume.GetCatalogue();
  if (!list) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, volume.GetName());
  DWORD code = list->BeginQuery();
  if (code) return CErrorNumber::OsError(__FILE__, __LINE__, code);
  CStatus s;
  try {
    CLocalFragmentFile file(nullptr, CString(), 0, 0, 0);
    ULONGLONG v = 1;
    DWORD running = 0;
    while (s.Succeeded() && v < last) {
      // The next record from block v on that takes blocks; an empty file takes none and
      // neither starts nor ends a gap.
      bool found = false;
      ULONGLONG w = 0, n = 0;
      {
        CCatSearch key(u"", 1, kAllOnes, kAllOnes, kAllOnes, ~0ull, v);
        const CFileListIterator end = list->end(0);
        for (CFileListIterator it = list->lower_bound(0, key); it != end && !found; ++it) {
          CFileListPointer pointer = *it;
          CFileListFile& record = *pointer;
          auto* item = dynamic_cast<CCatalogueItem*>(&record);
          w = item ? item->GetBlockNumber() : 0;
          CArchiveFileSystemOperation* made = nullptr;
          s = CArchiveFileSystemOperation::CreateFromCatalogueItem(fs.GetSystem(), record, 0, &file, &made);
          ULONGLONG bytes = 0;
          bool flag = false;
          if (s.Succeeded()) s = made ? fs.GetMediaSize(container, *made, n, bytes, flag)
                                      : CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"record"));
          if (made) made->Release();
          if (s.Failed()) break;
          found = n != 0;
        }
      }
      if (s.Failed()) break;
      if (!found) {
        if (last > v) s = AppendGap(*list, v, last - v, fs.GetFileSystemBlockSize(), running);
        break;
      }
      if (w > v) s = AppendGap(*list, v, w - v, fs.GetFileSystemBlockSize(), running);
      v = w + n;
    }
  } catch (DWORD thrown) {
    s = CErrorNumber::OsError(__FILE__, __LINE__, thrown);
  }
  code = list->EndQuery();
  if (s.Succeeded() && code) s = CErrorNumber::OsError(__FILE__, __LINE__, code);
  return s;
}

}  // namespace

CStatus CCloudFileSystem::GetOperation(CArchiveFileSystemOperation& base) {
  auto* pOp = dynamic_cast<CCloudFileSystemOperation*>(&base);
  CCloudGetOperationContext* ctx = ContextOf(base);
  CVolume* volume = base.GetVolume();
  if (!pOp || !ctx || !volume)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"get operation"));
  CCloudFileSystemOperation& op = *pOp;
  CCloudListObjectsContext& listing = ctx->m_listing;
  const DWORD state = op.GetState();
  const DWORD replica = op.GetReplica();

  // Something was handed back: it can only be kept in a catalogue that is there.
  auto produced = [&](CStatus result) {
    if (result.Succeeded() && !volume->IsCatalogueOpen())
      result = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, volume->GetName());
    op.Complete(result);
    return CStatus();
  };

  if (state == 0) {
    CStatus result;
    if (RebuildOperation(op, result)) return produced(result);
    {
      CSingleLock lock(&listing.m_cs, TRUE);
      if (RebuildOperation(op, result)) {
        lock.Unlock();
        return produced(result);
      }
      result = CStatus();
      if (!ctx->m_bListingStarted.load()) {
        CMedium* container = volume->GetReplica(replica);
        result = container ? container->DeallocationLock(op) : cloud::NoReplicaMedium(__FILE__, __LINE__, op);
        if (result.Succeeded()) {
          _KV_MEDIUM_OPERATION request;
          request.Code = kMediumReady;
          result = container
                       ->MediumOperationOperation(request, CPriority(CPriority::BasePriority),
                                                  container->GetDriveAffinity(), m_pSystem->GetScheduler())
                       .AwaitCompletion();
        }
        if (result.Succeeded()) {
          // Set before the listing can run: Cancel waits for a started listing to end.
          ctx->m_bListingStarted.store(true);
          StartInternalListing(op, &listing).Discard();
        }
      }
      if (result.Succeeded()) result = listing.m_status;
      if (result.Succeeded() && !listing.m_bDone) listing.m_evItem.ResetEvent();
    }
    if (result.Succeeded()) {
      // The listing sets the event for every entry, its failure and its end, and ends one way or
      // another however it goes (see CompletionCallback), so this wait ends.
      if (WaitForSingleObject(listing.m_evItem, INFINITE) != WAIT_OBJECT_0)
        result = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
    }
    bool done = false;
    if (result.Succeeded()) {
      CSingleLock lock(&listing.m_cs, TRUE);
      result = listing.m_status;
      done = listing.m_bDone;
    }
    bool made = false;
    if (result.Succeeded()) made = RebuildOperation(op, result);
    if (result.Failed()) {
      op.Complete(result);
      return {};
    }
    if (made) return produced(result);
    if (!done) {
      CSingleLock lock(&listing.m_cs, TRUE);
      done = listing.m_bDone;
    }
    if (!done) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"GetOperation"));
    CMedium* container = volume->GetReplica(replica);
    if (!container) return cloud::NoReplicaMedium(__FILE__, __LINE__, op);
    op.m_nLookupWord = container->GetLastWrittenBlock(kDataPartition);
    return op.NextState(volume->FindLastWrittenBlockOperation(op, replica, kDataPartition), 1);
  }
  if (state != 1) return cloud::WrongState(__FILE__, __LINE__, state);

  // Reconciliation.
  CMedium* container = volume->GetReplica(replica);
  CStatus result = container ? CStatus() : cloud::NoReplicaMedium(__FILE__, __LINE__, op);
  const ULONGLONG last = container ? container->GetLastWrittenBlock(kDataPartition) : CMedium::NoBlock;
  if (result.Succeeded() && last != op.m_nLookupWord) result = container->SaveAndUpdateUI(kUiMediumState);
  if (result.Succeeded() && last != CMedium::NoBlock) result = WriteGapRecords(*this, *volume, container, last);
  if (result.Succeeded()) {
    CFileListInternal* list = volume->GetCatalogue();
    CCatalogueHeader header;
    DWORD code = list ? list->GetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size)) : ERROR_INVALID_HANDLE;
    if (code) result = CErrorNumber::OsError(__FILE__, __LINE__, code);
    if (result.Succeeded()) {
      container->SetWrittenBytes(kDataPartition, header.GetBytesArchived());
      result = volume->UpdateCloudSpace();
    }
    // The header has a slot for each of the first 16 replicas only.
    if (result.Succeeded() && replica < CCatalogueHeader::ReplicaCount) {
      const std::u16string name(container->GetName().GetString());
      const std::u16string kept =
          name.substr(0, std::min<std::size_t>(name.size(), CCatalogueHeader::ReplicaNameUnits));
      if (header.GetReplicaName(replica) != kept) {
        header.SetReplicaName(replica, name);
        code = list->SetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size));
        if (code) result = CErrorNumber::OsError(__FILE__, __LINE__, code);
      }
    }
  }
  {
    CSingleLock lock(&listing.m_cs, TRUE);
    ctx->m_bFinished = true;
    if (ctx->m_pCurrentOperation) {
      ctx->m_pCurrentOperation->SetKind(kvkind::None);
      ctx->m_pCurrentOperation->ClearParameters();
    }
  }
  op.Complete(result);
  return {};
}
