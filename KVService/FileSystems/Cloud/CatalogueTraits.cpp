#include "Catalogue.h"

#include "KVService/FileSystem.h"

namespace {

// "<kernel interface>/<anchored name>" for kinds that keep the number in the path; the kinds
// that keep it apart give it and their path as they are.
void TakeNames(const CCatalogueItem& item, CArchiveFileSystemOperation& op) {
  op.m_nKernelInterface = item.GetKernelInterface();
  CString path(item.GetPath());
  if (op.m_nKernelInterface == CPathCmp::NoKey) {
    DWORD number = 0;
    CString anchored;
    CStatus split = CArchiveFileSystem::ParseWholePath(path, number, anchored);
    if (split.Succeeded()) {
      op.m_nKernelInterface = number;
      path = anchored;
    }
    split.Discard();  // a path without the number is taken whole
  }
  op.m_strAnchoredFileName = path;
  if (item.GetNewPath()) op.m_strAnchoredTargetName = CString(item.GetNewPath());
}

// What a record of the event log stands for, with what the file system counts its blocks by:
// an archive's fragment size and a sync's bytes. Records of the name index alone are no
// operation.
CStatus OperationOf(CFileListFile& record, CArchiveFileSystemOperation& op) {
  auto* item = dynamic_cast<CCatalogueItem*>(&record);
  if (!item) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, CString(u"catalogue record"));
  op.m_nBlockNumber = item->GetBlockNumber();
  TakeNames(*item, op);
  switch (item->GetKind()) {
    case CatalogueType::Archive: {
      auto& archive = static_cast<CCatArchive&>(*item);
      op.SetKind(kvkind::Archive);
      op.m_nLength = op.m_nFragmentSize = archive.GetFragmentSize();
      // A file archived as one fragment keeps no file size of its own: it is the fragment's.
      op.m_nFileSize = archive.GetFileSize() ? archive.GetFileSize() : archive.GetFragmentSize();
      op.m_nFragmentNumber = archive.GetFragment();
      op.m_nGeneration = archive.GetGeneration();
      op.m_nVersion = archive.GetVersion();
      op.m_nCreationTime = archive.GetCreationTime();
      op.m_nModifiedTime = archive.GetModificationTime();
      return {};
    }
    case CatalogueType::Sync: {
      auto& sync = static_cast<CCatSync&>(*item);
      op.SetKind(kvkind::Sync);
      op.m_nSize = sync.GetBytes();
      op.m_nGeneration = sync.GetGeneration();
      return {};
    }
    case CatalogueType::Rename: {
      auto& rename = static_cast<CCatRename&>(*item);
      op.SetKind(kvkind::Rename);
      op.m_nOldGeneration = rename.GetOldGeneration();
      op.m_nOldVersion = rename.GetOldVersion();
      op.m_nNewGeneration = rename.GetNewGeneration();
      op.m_nNewVersion = rename.GetNewVersion();
      return {};
    }
    case CatalogueType::Delete: {
      auto& deleted = static_cast<CCatDelete&>(*item);
      op.SetKind(kvkind::Delete);
      op.m_nGeneration = deleted.GetGeneration();
      op.m_nVersion = deleted.GetVersion();
      return {};
    }
    case CatalogueType::SecurityDescriptor: {
      auto& security = static_cast<CCatSecurityDescriptor&>(*item);
      op.SetKind(security.IsDirectory() ? kvkind::SetDirectorySecurity : kvkind::SetSecurity);
      op.m_nGeneration = security.GetGeneration();
      op.m_nVersion = security.GetVersion();
      op.m_nSecurityInformation = security.GetSecurityInformation();
      return {};
    }
    case CatalogueType::CreateDirectory:
      op.SetKind(kvkind::CreateDirectory);
      return {};
    case CatalogueType::RenameDirectory:
      op.SetKind(kvkind::RenameDirectory);
      return {};
    case CatalogueType::DeleteDirectory:
      op.SetKind(kvkind::DeleteDirectory);
      return {};
    default:
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, kv::Format(u"record kind %u", DWORD(item->GetKind())));
  }
}

}  // namespace

CCatalogueTraits CloudCatalogueTraits() {
  CCatalogueTraits traits;
  traits.maker = &CCatalogueItem::Allocator;
  traits.headerSize = DWORD(CCatalogueHeader::Size);
  traits.partitions = 2;
  traits.blockNumberOf = [](CFileListFile& record) -> ULONGLONG {
    // Every record of a catalogue list is a catalogue item; anything else is a damaged list.
    auto* item = dynamic_cast<CCatalogueItem*>(&record);
    if (!item) throw DWORD(ERROR_INVALID_DATA);
    return item->GetBlockNumber();
  };
  traits.operationOf = &OperationOf;
  return traits;
}
