// Recognition of a cloud container: the service found a container on an endpoint and asks whether
// it is a replica of a volume it knows (RecogniseReplica) or a volume it has yet to learn about
// (RecogniseMedium). Both run one state machine:
//
//   0  clear the recognised flag, take the container's deallocation lock, check the medium's
//      type (identify) and learn the container's block size
//   1  adopt the block size, load the settings, learn the last written block
//   2  read the attributes formatting wrote, give the volume its id, open and prepare; a
//      finalised container must have a local catalogue, else ask whether the endpoint keeps
//      catalogue copies
//   3  list the copies of this volume's catalogue
//   4  fetch the one copy
//   5  put it in place
//
// A copy is fetched under a staging name and moved to the catalogue's own name only once the
// whole object has arrived: a read that fails or never finishes must not leave a file that the
// next recognition would open as the volume's catalogue.
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "CatalogueHeader.h"
#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudEndpoint.h"
#include "CloudFileSystem.h"
#include "KVService/Changer.h"
#include "KVService/EventLog.h"
#include "KVService/System.h"
#include "ObjectNames.h"

namespace {

constexpr DWORD kTraceRecognisedMedium = 0x8025C;
constexpr DWORD kTraceRecognisedReplica = 0x8025E;
constexpr DWORD kForeignVolume = 0xC00032CD;
constexpr DWORD kVolumeStateFinalised = 7;
constexpr DWORD kLastState = 5;

const CString kAnchorPointKey(u"Korvane_AnchorPoint");
const CString kVolumeIdKey(u"Korvane_VolumeID");
const CString kReplicaKey(u"Korvane_Replica");
const CString kWriteStrategyKey(u"Korvane_WriteStrategy");
const CString kFinalisedKey(u"Korvane_Finalised");
const CString kCatalogueCopyType(u"KVB");

CStatus WrongState(const char* file, int line, DWORD value) {
  return CErrorGenMessage(file, line, kvcode::WrongState, kv::Format(u"0x%X", value));
}

// An attribute that holds a 32-bit count ("%u"); empty is 0.
CStatus ScanCount(const CString& text, const char16_t* what, DWORD& value) {
  value = 0;
  if (text.IsEmpty()) return {};
  DWORD scanned = 0;
  if (text.Scan(u"%u", &scanned) < 1)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotANumber, text, CString(what));
  value = scanned;
  return {};
}

CCloudEndpoint* EndpointOf(CMedium* medium) {
  return medium ? dynamic_cast<CCloudEndpoint*>(medium->GetLocation().pChanger) : nullptr;
}

// Whether no other volume of the volume's set has the volume's id, so that the catalogue may be
// opened for this recognition (that volume would own it). The volume itself does not count: a
// volume that already belongs to its set would otherwise never open its own catalogue.
bool CatalogueIsFree(CVolume* volume) {
  CVolumeSet* set = volume->GetVolumeSet();
  const CVolumeID id = volume->GetID();
  return !set || !set->GetVolumes().FindIf([&](CVolume* other) { return other != volume && other->GetID() == id; });
}

// The path of the volume's catalogue file: where CVolume::OpenCatalogue finds it.
std::filesystem::path CatalogueFilePath(CVolume* volume) {
  const std::u16string root = volume->GetCatalogue() ? volume->GetCatalogue()->GetRootPath()
                                                     : std::u16string(volume->GetCatalogueFolder().GetString());
  return std::filesystem::path(CString(root.c_str()).ToUtf8()) / (volume->GetIDAsString() + u".cat").ToUtf8();
}

void DeleteLogged(CSystemFile* file) {
  if (!file) return;
  CStatus s = file->Delete();
  if (s.Failed()) CEventLog::LogStatus(s);
}

// The volume other than this one that has the volume's id, in the volume's set or among the
// system's volumes (a volume being recognised may belong to no set yet): it owns the catalogue.
CVolume* HolderOfID(CVolume* volume) {
  const CVolumeID id = volume->GetID();
  auto other = [&](CVolume* v) { return v != volume && v->GetID() == id; };
  CVolumeSet* set = volume->GetVolumeSet();
  if (CVolume* holder = set ? set->GetVolumes().FindIf(other) : nullptr) return holder;
  CSystem* system = volume->GetSystem();
  return system ? system->GetVolumeSet().FindIf(other) : nullptr;
}

// A container without a volume id gets one from the default set of foreign volumes: the number
// the container is known by, or the next free one. A number whose catalogue lists this medium
// among the replicas is this container's own; one whose catalogue lists only others is taken,
// and so is one that a volume of the set has on another medium (containers made within the same
// second are known by the same number).
CStatus SearchForeignVolumeID(CCloudFileSystem& fs, CVolume* volume, CCloudContainer* container) {
  fs.SetWriteStrategy(0);
  const CVolumeSetID setId = fs.GetDefaultVolumeSetID(container);
  DWORD number = fs.GetForeignVolumeID(container);
  const std::u16string mediumName(container->GetName().GetString());
  for (;;) {
    volume->SetID(CVolumeID(setId, number));
    bool opened = false;
    bool taken = false;
    if (CVolume* holder = HolderOfID(volume)) {
      if (holder->GetMediaSet().FindIf([&](CMedium* m) { return m->GetName().GetString() == mediumName; }))
        return {};
      taken = true;
    } else {
      CStatus s = volume->OpenCatalogue(false, false);
      opened = s.Succeeded();
      s.Discard();
    }
    if (!taken) {
      if (!volume->IsCatalogueOpen()) return {};
      CCatalogueHeader header;
      const DWORD rc = volume->GetCatalogue()->GetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size));
      if (rc) {
        if (opened) volume->CloseCatalogue().Discard();
        return CErrorNumber::OsError(__FILE__, __LINE__, rc);
      }
      for (unsigned r = 0; r < CCatalogueHeader::ReplicaCount; ++r)
        if (header.GetReplicaName(r) == mediumName) return {};
    }
    if (opened) volume->CloseCatalogue().Discard();
    if (number == 0xFFFFFFFFu)
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"0x%X", number));
    ++number;
  }
}

}  // namespace

CStatus CCloudFileSystem::CheckAnchorPoint(const CString& anchor) {
  // No anchor is no anchor; one that is given must stay a plain relative path, and hold no
  // drive letter or control character either.
  bool bad = !anchor.IsEmpty() && !cloud::IsPlainRelativePath(anchor);
  for (int i = 0; i < anchor.GetLength() && !bad; ++i) bad = anchor[i] < 0x20 || anchor[i] == u':';
  if (bad) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotANumber, anchor, CString(u"anchor point"));
  return {};
}

CCloudContainer* CCloudFileSystem::RecognitionContainer(CCloudFileSystemOperation& op) {
  CVolume* volume = op.GetVolume();
  return volume ? dynamic_cast<CCloudContainer*>(volume->GetReplica(op.GetReplica())) : nullptr;
}

CStatus CCloudFileSystem::RecogniseReplica(CArchiveFileSystemOperation& op) {
  return RecogniseContainer(static_cast<CCloudFileSystemOperation&>(op), false);
}

CStatus CCloudFileSystem::RecogniseMedium(CArchiveFileSystemOperation& op) {
  return RecogniseContainer(static_cast<CCloudFileSystemOperation&>(op), true);
}

CCloudFileSystem::RecognitionEnd CCloudFileSystem::BeginRecognition(CCloudFileSystemOperation& op, bool identify,
                                                                    bool resetPhysicalBlockSize, CStatus& result) {
  CCloudContainer* container = RecognitionContainer(op);
  if (!container) {
    result = CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium, kv::Format(u"%u", op.GetReplica()));
    return RecognitionEnd::Recognised;
  }
  SetRecognised(op.GetReplica(), false);
  result = container->DeallocationLock(op);
  if (result.Failed()) return RecognitionEnd::Recognised;
  op.m_fDeallocationLocked = true;
  if (!identify) return RecogniseBlockSize(op, identify, resetPhysicalBlockSize, result);
  // Only a container of the medium type this file system makes can hold one of its volumes. The
  // provider name is no stand-in for that type: it names the plug-in's settings, and a back-end
  // whose provider is named apart from its medium type ("BlobVault" and "Azure") would otherwise
  // recognise none of its own containers.
  if (container->GetIdentity().GetKind() != CIdentity::ByName ||
      container->GetTypeName().CompareNoCase(GetMediumType().GetName()) != 0)
    return RecognitionEnd::NotRecognised;
  result = op.NextState(op.GetVolume()->GetBlockSizeOperation(op, op.GetReplica(), 1), 1);
  return RecognitionEnd::Continue;
}

CCloudFileSystem::RecognitionEnd CCloudFileSystem::RecogniseBlockSize(CCloudFileSystemOperation& op, bool identify,
                                                                      bool resetPhysicalBlockSize, CStatus& result) {
  if (op.m_statusStep.Failed()) return RecognitionEnd::Recognised;
  CCloudContainer* container = RecognitionContainer(op);
  if (identify) m_dwBlockSize = container->GetBlockSize();
  if (resetPhysicalBlockSize) container->SetPhysicalBlockSize(0);
  result = LoadConfigurationParameters();
  if (result.Failed()) return RecognitionEnd::Recognised;
  result = op.NextState(op.GetVolume()->FindLastWrittenBlockOperation(op, op.GetReplica(), 1), 2);
  return RecognitionEnd::Continue;
}

CStatus CCloudFileSystem::RecogniseAnchorPoint(CCloudFileSystemOperation& op) {
  CCloudContainer* container = RecognitionContainer(op);
  CString anchor;
  CStatus s = GetRegistryValue(container->GetLocation().pChanger, CString(u"Anchor Point"), anchor);
  if (s.Failed()) return s;
  if (anchor.IsEmpty()) {
    // The registry is the administrator's; the attribute comes with the container.
    anchor = container->GetAttribute(kAnchorPointKey);
    s = CheckAnchorPoint(anchor);
    if (s.Failed()) return s;
  }
  if (!anchor.IsEmpty()) SetAnchorPoint(CFileName(anchor));
  return {};
}

bool CCloudFileSystem::RecogniseVolumeID(CCloudFileSystemOperation& op, bool identify, CStatus& result) {
  CCloudContainer* container = RecognitionContainer(op);
  CVolume* volume = op.GetVolume();
  const CString idText = container->GetAttribute(kVolumeIdKey);
  if (idText.IsEmpty()) return false;

  CVolumeID id;
  result = id.FromString(idText);
  DWORD replica = 0;
  if (result.Succeeded()) {
    const CString replicaText = container->GetAttribute(kReplicaKey);
    result = ScanCount(replicaText, u"replica number", replica);
    // The catalogue header names the media of 16 replicas; a higher number has no slot.
    if (result.Succeeded() && replica >= CCatalogueHeader::ReplicaCount)
      result = CErrorGenMessage(__FILE__, __LINE__, kvcode::NotANumber, replicaText, CString(u"replica number"));
  }
  if (result.Succeeded()) {
    if (identify) {
      volume->SetID(id);
      if (GetVolume() == volume) SetVolumeID(id);
    } else if (volume->GetID() != id) {
      // Another volume's container in the place of a known replica: it stays unrecognised.
      result = CErrorGenFileSystem(__FILE__, __LINE__, kForeignVolume, GetVolumeID().ToString(), idText);
    }
  }
  if (result.Succeeded()) {
    op.m_fRecognised = true;
    SetRecognised(replica, true);
    // The volume finds its replicas by the media's numbers: the operation follows its medium.
    container->SetReplicaNumber(replica);
    op.SetReplica(replica);
  }
  if (identify && result.Succeeded()) {
    DWORD strategy = 0;
    result = ScanCount(container->GetAttribute(kWriteStrategyKey), u"write strategy", strategy);
    if (result.Succeeded()) m_dwWriteStrategy = strategy;
  }
  container->MarkFormatted();

  bool opened = false;
  if (result.Succeeded() && identify && CatalogueIsFree(volume)) {
    CStatus s = volume->OpenCatalogue(false, false);
    opened = s.Succeeded();
    s.Discard();
  }
  if (result.Succeeded()) result = PrepareForUse(container, container == volume->GetPrimaryReplica(), volume);
  if (opened) volume->CloseCatalogue().Discard();
  return true;
}

CStatus CCloudFileSystem::RecogniseContainer(CCloudFileSystemOperation& op, bool identify) {
  const DWORD state = op.GetState();
  if (state > kLastState) return EndRecognition(op, identify, RecognitionEnd::Recognised, WrongState(__FILE__, __LINE__, state));
  if (state >= 1 && state <= 4 && op.m_statusStep.Failed())
    return EndRecognition(op, identify, RecognitionEnd::Recognised, CStatus());

  CStatus result;
  CVolume* volume = op.GetVolume();
  CCloudContainer* container = RecognitionContainer(op);
  if (state > 0 && !container)
    return EndRecognition(op, identify, RecognitionEnd::Recognised,
                          CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium,
                                           kv::Format(u"%u", op.GetReplica())));
  CCloudEndpoint* endpoint = EndpointOf(container);

  switch (state) {
    case 0: {
      const RecognitionEnd end = BeginRecognition(op, identify, true, result);
      return EndRecognition(op, identify, end, result);
    }
    case 1: {
      const RecognitionEnd end = RecogniseBlockSize(op, identify, true, result);
      return EndRecognition(op, identify, end, result);
    }
    case 2: {
      if (identify) {
        result = RecogniseAnchorPoint(op);
        if (result.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      }
      if (!RecogniseVolumeID(op, identify, result)) {
        // A container without a volume id: a known replica takes it as replica 0; a new medium
        // gets an id of the foreign volumes.
        if (identify) result = SearchForeignVolumeID(*this, volume, container);
        if (result.Succeeded()) {
          op.m_fRecognised = true;
          container->SetReplicaNumber(0);
          op.SetReplica(0);
          SetRecognised(0, true);
          container->MarkFormatted();
        }
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      }
      if (result.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      if (!identify && !op.m_bParameter) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      if (container->GetAttribute(kFinalisedKey) == CString(u"1")) {
        SetSyncState(SyncFinalised);
        result = volume->ConditionallyUpdateState(kVolumeStateFinalised, false);
        if (result.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
        CStatus open = volume->OpenCatalogue(false, false);
        const DWORD code = open.Failed() ? open.GetOsError() : 0;
        open.Discard();
        if (code == 0 || code == ERROR_SHARING_VIOLATION)
          return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
        if (code != ERROR_FILE_NOT_FOUND) {
          volume->CloseCatalogue().Discard();
          result = CErrorGenMessage(__FILE__, __LINE__, kvcode::CatalogueCopyOpen, kv::Format(u"%u", code),
                                    volume->GetIDAsString());
          return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
        }
      }
      // The copy step may take long; the container need not stay allocated for it.
      container->DeallocationUnlock(op);
      if (!endpoint || !endpoint->GetMetadataMedium())
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      op.m_cbAnswer = 1;
      op.m_fCatalogueCopyPossible = false;
      result = op.NextState(endpoint->GetDriveGroup().CartridgeOperationOperation(
                                op, endpoint->GetMetadataMedium(), cloudop::ContainerExists, 1, 1,
                                &op.m_fCatalogueCopyPossible, &op.m_cbAnswer),
                            3);
      return EndRecognition(op, identify, RecognitionEnd::Continue, result);
    }
    case 3: {
      if (!op.m_fCatalogueCopyPossible || !endpoint || !endpoint->GetMetadataMedium())
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      delete op.m_pListContext;
      op.m_pListContext = new (std::nothrow) CCloudListObjectsContext();
      if (!op.m_pListContext)
        return EndRecognition(op, identify, RecognitionEnd::Recognised,
                              CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudListObjectsContext)));
      op.m_pListContext->m_strPrefix = volume->GetIDAsString();
      result = op.NextState(endpoint->GetDriveGroup().CartridgeOperationOperation(
                                op, endpoint->GetMetadataMedium(), cloudop::ObjectScan, 0, 1, op.m_pListContext,
                                nullptr),
                            4);
      return EndRecognition(op, identify, RecognitionEnd::Continue, result);
    }
    case 4: {
      CCloudListObjectsContext* ctx = op.m_pListContext;
      if (!ctx || !endpoint || !endpoint->GetMetadataVolume())
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      ULONGLONG size = 0;
      {
        CSingleLock lock(&ctx->m_cs, TRUE);
        const std::size_t listed = ctx->m_listFragments.size() + ctx->m_listDirectories.size();
        if (listed == 0 || ctx->m_status.Failed()) {
          result = ctx->m_status;
          return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
        }
        if (listed > 1 || ctx->m_listFragments.empty())
          return EndRecognition(op, identify, RecognitionEnd::Recognised,
                                CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState,
                                                 kv::Format(u"%d", int(listed))));
        size = ctx->m_listFragments.front()->m_nSize;
      }
      // Someone else put the catalogue in place meanwhile: it wins.
      std::error_code ec;
      if (std::filesystem::exists(CatalogueFilePath(volume), ec))
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);

      // The staging file keeps the copy's own name, under which the read finds its object. One
      // left by a fetch that died with its process is stale: it starts again from nothing.
      auto file = std::unique_ptr<CSystemFile>(new (std::nothrow)
                                                   CSystemFile(m_pSystem, volume->GetIDAsString(), kCatalogueCopyType));
      if (!file)
        return EndRecognition(op, identify, RecognitionEnd::Recognised,
                              CErrorGenMemory(__FILE__, __LINE__, sizeof(CSystemFile)));
      result = file->Create();
      if (result.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      result = file->SetFileSize(0);
      if (result.Succeeded()) result = file->SetFileSize(size);
      std::unique_ptr<CBlockBuffer> buffer;
      if (result.Succeeded()) {
        const DWORD blockSize = GetReadDispatchSize(size, size);
        buffer.reset(new (std::nothrow)
                         CBlockBuffer(m_pSystem, blockSize, 0, GetTransferBufferSize(kvkind::Restore), nullptr));
        if (!buffer) result = CErrorGenMemory(__FILE__, __LINE__, sizeof(CBlockBuffer));
      }
      if (result.Succeeded()) {
        result = buffer->Append(file.get(), endpoint->GetMetadataMedium());
        if (result.Succeeded()) file.release();  // the buffer owns it now
      }
      if (result.Failed()) {
        DeleteLogged(buffer && buffer->GetSystemFile() ? buffer->GetSystemFile() : file.get());
        return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      }
      op.m_pBlockBuffer = buffer.release();
      op.m_nSize = size;
      result = op.NextState(endpoint->GetMetadataVolume()->ReadBlocksOperation(
                                op, op.m_nBlock, 0, 1, 0, 0, op.m_pBlockBuffer->GetByteCount(), op.m_pBlockBuffer, 0,
                                false, false, nullptr, nullptr),
                            5);
      return EndRecognition(op, identify, RecognitionEnd::Continue, result);
    }
    default: {
      std::unique_ptr<CBlockBuffer> buffer(op.m_pBlockBuffer);
      op.m_pBlockBuffer = nullptr;
      CString message;
      if (buffer) {
        CSystemFile* file = buffer->GetSystemFile();
        // A read that reports success but fell short is no copy either.
        if (op.m_statusStep.Succeeded() && buffer->GetFlushedBytes() != op.m_nSize)
          result = CErrorNumber::OsError(__FILE__, __LINE__, ERROR_HANDLE_EOF);
        if (op.m_statusStep.Succeeded() && result.Succeeded()) {
          volume->CloseCatalogue().Discard();
          const std::filesystem::path target = CatalogueFilePath(volume);
          std::error_code ec;
          std::filesystem::create_directories(target.parent_path(), ec);
          std::filesystem::rename(file->GetPath(), target, ec);
          if (ec) result = CErrorNumber::OsError(__FILE__, __LINE__, DWORD(ec.value() ? ec.value() : 1));
        }
        if (op.m_statusStep.Failed() || result.Failed())
          DeleteLogged(file);
        else
          message = kv::Format(u"found file system %s and read catalog", volume->GetIDAsString().GetString());
        buffer->Clear();
      }
      volume->CloseCatalogue().Discard();
      return EndRecognition(op, identify, RecognitionEnd::Recognised, result, message);
    }
  }
}

CStatus CCloudFileSystem::EndRecognition(CCloudFileSystemOperation& op, bool identify, RecognitionEnd end,
                                         CStatus result, CString message) {
  const bool stepFailed = op.m_statusStep.Failed();
  const bool failed = stepFailed || result.Failed();
  if (!failed) {
    switch (end) {
      case RecognitionEnd::Continue:
        return result;
      case RecognitionEnd::NotRecognised:
        op.Complete(CStatus());
        return {};
      case RecognitionEnd::Recognised:
        break;
      default:
        result = WrongState(__FILE__, __LINE__, DWORD(end));
        break;
    }
  }
  CVolume* volume = op.GetVolume();
  if (op.m_fRecognised && message.IsEmpty() && volume)
    message = kv::Format(u"found file system %s", volume->GetIDAsString().GetString());
  bool trace = !failed;
  if (failed) {
    if ((op.GetKind() == kvkind::RecogniseReplica || op.m_fDeallocationLocked) && volume) volume->SetAlert(true);
    if (CCloudContainer* container = RecognitionContainer(op))
      container->SetAlertStatus(stepFailed ? op.m_statusStep : result);
    if (op.m_fRecognised) {
      message += u" (in alert state)";
      trace = true;
    }
  }
  if (trace)
    m_pSystem->GetTrace().Write(&GetTraceSource(), identify ? kTraceRecognisedMedium : kTraceRecognisedReplica,
                                message);
  if (result.Failed()) return result;
  op.Complete(result);
  return {};
}
