// Renames, deletes, security and directory changes of a cloud volume.
//
// The six operations that change the namespace share one shape: the request is traced, gets a
// block number, and its catalogue record is appended; then either the change is deferred (the
// record says so and the container is brought into line later) or the connection holding the
// container is asked to make the objects follow, and the operation ends when it has. Nothing here
// touches an object: the container's namespace operations do, on the connection's thread, where
// they are serialised with the uploads of the names they touch. A directory that is created
// needs no object until something is stored under it, so CreateDirectory writes nothing at all.
#include <memory>

#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "CloudConnection.h"
#include "CloudFileSystem.h"
#include "KVService/Medium.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "OperationErrors.h"

namespace {

constexpr DWORD kTraceRename = 0x80264;
constexpr DWORD kTraceDelete = 0x80265;
constexpr DWORD kTraceSecurity = 0x80266;
constexpr DWORD kTraceRenameDirectory = 0x8026C;
constexpr DWORD kTraceDeleteDirectory = 0x8026D;

// A directory's descriptor belongs to no version of a file.
constexpr DWORD kNoVersion = 0xFFFFFFFFu;

// The catalogue builds its directory tree on "/"; the service may hand names over with "\".
CString CataloguePath(const CString& name) {
  CString path = name;
  path.Replace(u'\\', u'/');
  return path;
}

// What one member of the family does differently from the others.
struct CNamespaceMember {
  DWORD dwOpcode;
  bool bKeepCount;  // a rename or delete keeps the configured number of superseded versions
  void (*pfnTrace)(CTrace& trace, const CTraceSource* source, const CArchiveFileSystemOperation& op);
  std::unique_ptr<CCatalogueItem> (*pfnRecord)(const CArchiveFileSystemOperation& op);
};

const CNamespaceMember kRename{
    cloudop::FileRename, true,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceRename, op.AnchoredFileName(), op.AnchoredTargetName());
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      return std::make_unique<CCatRename>(op.m_nBlockNumber, op.m_nKernelInterface,
                                          CataloguePath(op.AnchoredFileName()).GetString(),
                                          CataloguePath(op.AnchoredTargetName()).GetString(), op.m_nOldGeneration,
                                          op.m_nOldVersion, op.m_nNewGeneration, op.m_nNewVersion);
    }};

const CNamespaceMember kDelete{
    cloudop::FileDelete, true,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceDelete, op.AnchoredFileName());
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      return std::make_unique<CCatDelete>(op.m_nBlockNumber, op.m_nKernelInterface,
                                          CataloguePath(op.AnchoredFileName()).GetString(), op.m_nGeneration,
                                          op.m_nVersion);
    }};

const CNamespaceMember kSetSecurity{
    cloudop::FileSecurity, false,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceSecurity, op.AnchoredFileName(), op.m_strDescriptor);
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      return std::make_unique<CCatSecurityDescriptor>(
          0, op.m_nBlockNumber, op.m_nKernelInterface, CataloguePath(op.AnchoredFileName()).GetString(),
          op.m_nGeneration, op.m_nVersion, op.m_nSecurityInformation, op.m_cbDescriptor, op.m_pDescriptor);
    }};

const CNamespaceMember kRenameDirectory{
    cloudop::DirectoryRename, false,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceRenameDirectory, op.AnchoredFileName(), op.AnchoredTargetName());
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      return std::make_unique<CCatRenameDirectory>(op.m_nBlockNumber, op.m_nKernelInterface,
                                                   CataloguePath(op.AnchoredFileName()).GetString(),
                                                   CataloguePath(op.AnchoredTargetName()).GetString());
    }};

const CNamespaceMember kDeleteDirectory{
    cloudop::DirectoryDelete, false,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceDeleteDirectory, op.AnchoredFileName());
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      return std::make_unique<CCatDeleteDirectory>(op.m_nBlockNumber, op.m_nKernelInterface,
                                                   CataloguePath(op.AnchoredFileName()).GetString());
    }};

const CNamespaceMember kSetDirectorySecurity{
    cloudop::DirectorySecurity, false,
    [](CTrace& t, const CTraceSource* s, const CArchiveFileSystemOperation& op) {
      t.Write(s, kTraceSecurity, op.AnchoredFileName(), op.m_strDescriptor);
    },
    [](const CArchiveFileSystemOperation& op) -> std::unique_ptr<CCatalogueItem> {
      // Whatever the request's version fields hold, the record must read as a directory's.
      return std::make_unique<CCatSecurityDescriptor>(
          CatalogueType::DirectoryFlag, op.m_nBlockNumber, op.m_nKernelInterface,
          CataloguePath(op.AnchoredFileName()).GetString(), kNoVersion, kNoVersion, op.m_nSecurityInformation,
          op.m_cbDescriptor, op.m_pDescriptor);
    }};

CStatus RunNamespaceOperation(CCloudFileSystem& fs, CArchiveFileSystemOperation& op, const CNamespaceMember& member) {
  const DWORD state = op.GetState();
  CVolume* volume = op.GetVolume();
  if (state == 1) {
    // The connection has run the change; a failure of it went to the error handler, which left
    // it to the service.
    fs.WriteOperationComplete(volume, op);
    op.Complete(CStatus());
    return {};
  }
  if (state != 0) return cloud::WrongState(__FILE__, __LINE__, state);
  if (!volume) return cloud::NoReplicaMedium(__FILE__, __LINE__, op);

  CMedium* container = volume->GetReplica(op.GetReplica());
  const bool deferred = op.m_bDeferred;
  // Traced before anything is checked, so that a request that fails still leaves its line.
  member.pfnTrace(fs.GetSystem()->GetTrace(), &fs.GetTraceSource(), op);
  if (!container) return cloud::NoReplicaMedium(__FILE__, __LINE__, op);

  CStatus s;
  if (op.m_nBlockNumber == CArchiveFileSystemOperation::Unassigned) {
    ULONGLONG first = 0;
    s = fs.AllocateBlocks(volume, container, 1, first);
    if (s.Failed()) return s;
    op.m_nBlockNumber = first;
  }
  if (member.bKeepCount) {
    op.m_nKeepCount = fs.GetKeepOldFileVersions();
    if (auto* cloudOp = dynamic_cast<CCloudFileSystemOperation*>(&op)) cloudOp->m_dwKeepCount = op.m_nKeepCount;
  }
  // A closed catalogue is no error: the container is still brought into line.
  if (!op.m_bCatalogued && volume->IsCatalogueOpen()) {
    std::unique_ptr<CCatalogueItem> record = member.pfnRecord(op);
    s = fs.UpdateReplication(volume, deferred, *record);
    if (s.Succeeded() && deferred) s = container->UpdateUIUpdateState(true);
  }
  if (s.Failed()) return s;

  if (deferred) {
    fs.WriteOperationComplete(volume, op);
    op.Complete(s);
    return {};
  }
  refcnt_ptr<CCachedRequestOperation>& cached = op.GetCachedRequest();
  if (cached) cached->FinalWriteScheduled();
  s = container->DeallocationLock(op);
  if (s.Failed()) return s;
  return op.NextState(
      volume->CartridgeOperationOperation(op, member.dwOpcode, op.GetReplica(), 1, 1, &op, nullptr), 1);
}

}  // namespace

CStatus CCloudFileSystem::Rename(CArchiveFileSystemOperation& op) { return RunNamespaceOperation(*this, op, kRename); }
CStatus CCloudFileSystem::Delete(CArchiveFileSystemOperation& op) { return RunNamespaceOperation(*this, op, kDelete); }
CStatus CCloudFileSystem::SetSecurity(CArchiveFileSystemOperation& op) {
  return RunNamespaceOperation(*this, op, kSetSecurity);
}
CStatus CCloudFileSystem::RenameDirectory(CArchiveFileSystemOperation& op) {
  return RunNamespaceOperation(*this, op, kRenameDirectory);
}
CStatus CCloudFileSystem::DeleteDirectory(CArchiveFileSystemOperation& op) {
  return RunNamespaceOperation(*this, op, kDeleteDirectory);
}
CStatus CCloudFileSystem::SetDirectorySecurity(CArchiveFileSystemOperation& op) {
  return RunNamespaceOperation(*this, op, kSetDirectorySecurity);
}

CStatus CCloudFileSystem::CreateDirectory(CArchiveFileSystemOperation& op) {
  const DWORD state = op.GetState();
  if (state != 0) return cloud::WrongState(__FILE__, __LINE__, state);
  op.Complete(CStatus());
  return {};
}
