// Changes after the archive: sync, namespace changes, file properties.

#include "HostInternal.h"

using namespace hostinternal;

CStatus CArchiveHost::Writable(Volume& v) {
  if (v.inUse.Failed()) {
    CStatus busy = CErrorNumber::OsError(__FILE__, __LINE__, kSharingViolation);
    CFileListInternal* list = v.volume->GetCatalogue();
    if (list && hostfiles::MarkedServing(U(CString(list->GetFilePath().c_str()))))
      busy.GetError()->AddInsert(W("volume " + v.name + " is being written by kvhost serve, which holds it as long as it "
                                   "runs; stop kvhost serve, then try again"));
    else
      busy.GetError()->AddInsert(W("volume " + v.name + " is being written by another process"));
    return busy;
  }
  if (v.unreadable.Failed()) return v.CatalogueClosed();
  if (v.synced)
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeClosed, W(v.name),
                            CString(u"the volume is synced and takes no more changes; restores go on"));
  return {};
}

CStatus CArchiveHost::FindFile(Volume& v, const std::string& path, ArchiveHostEntry& entry) {
  std::vector<ArchiveHostEntry> entries;
  CStatus s = ReadCatalogue(v, entries);
  if (s.Failed()) return s;
  for (const auto& e : entries)
    if (e.path == path) {
      entry = e;
      return {};
    }
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path), W("volume " + v.name));
}


// Media that operations mounted on demand (the endpoint's metadata bucket, a bucket being
// recognised) are let go once the host is done with them; the connections of the host's
// mounted volumes stay as they are.
CStatus CArchiveHost::DismountOthers(CChanger* changer, CDrive* keep) {
  if (!changer) return {};
  CStatus first;
  CDriveGroup& drives = changer->GetDriveGroup();
  for (std::size_t i = 0; i < drives.Count(); ++i) {
    CDrive* d = drives.Get(i);
    CMedium* m = d ? d->GetMedium() : nullptr;
    if (!m || d == keep) continue;
    if (std::any_of(m_volumes.begin(), m_volumes.end(), [&](const auto& v) { return v->drive == d; })) continue;
    CStatus s = Run(*m_system, new CDriveOperation(d, CDriveOperation::Demount, m));
    if (first.Succeeded() && s.Failed()) first = s;
  }
  return first;
}

CStatus CArchiveHost::Sync(const std::string& volume) {
  return CatalogueDamaged(volume, Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    if (v->synced) return {};  // closed already: nothing left to do
    CStatus s = Writable(*v);
    if (s.Failed()) return s;
    s = Mount(*v);
    if (s.Failed()) return s;
    CChanger* changer = v->medium->GetLocation().pChanger;
    // The copy is taken from the catalogue's last commit.
    s = Commit(*v->volume);
    if (s.Succeeded()) s = PlaceAfterCatalogue(*v);
    if (s.Succeeded()) {
      CArchiveFileSystemOperation* op = NewOperation(*v->fileSystem, v->volume, kvkind::Sync);
      if (op) {
        op->m_nSyncCommand = 0;
        op->m_nBlockNumber = CArchiveFileSystemOperation::Unassigned;  // the sync record's block: the next one
        op->m_nBlock = 0;
      }
      s = Run(*m_system, op);
    }
    CStatus committed = Commit(*v->volume);
    if (s.Succeeded()) s = committed;
    // A sync asked while writes are outstanding is only postponed, and says success: the volume
    // is closed only when the file system says it is finalised.
    if (s.Succeeded() && (v->fileSystem->GetSyncState() != CArchiveFileSystem::SyncFinalised || v->volume->GetState() != kVolumeClosed))
      s = CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NotFinalised, W(v->name),
                           CString(u"the file system postponed the sync: writes or reservations are outstanding"));
    if (s.Succeeded() && v->medium->GetAlertStatus().Failed()) s = v->medium->GetAlertStatus();
    if (s.Succeeded()) {
      v->synced = true;
      s = SaveVolume(*v);
      if (s.Failed()) v->synced = false;
    }
    CStatus dismounted = Dismount(*v);
    CStatus others = DismountOthers(changer, nullptr);
    if (s.Succeeded()) s = dismounted;
    if (s.Succeeded()) s = others;
    return s;
  }));
}

CStatus CArchiveHost::RunNamespace(Volume& v, DWORD kind, const std::string& path, const std::string& target,
                                   const ArchiveHostEntry* file, const std::vector<BYTE>* descriptor, DWORD information,
                                   const std::string& sddl) {
  CStatus s = Mount(v);
  if (s.Failed()) return s;
  s = PlaceAfterCatalogue(v);
  if (s.Failed()) {
    Dismount(v).Ignored();
    return s;
  }
  CChanger* changer = v.medium->GetLocation().pChanger;
  if (v.medium->GetAlertStatus().Failed()) {
    v.medium->SetAlertStatus(CStatus());
    v.volume->SetAlert(false);
  }
  CArchiveFileSystemOperation* op = NewOperation(*v.fileSystem, v.volume, kind);
  if (op) {
    op->m_nKernelInterface = kNamespace;
    op->m_nBlockNumber = CArchiveFileSystemOperation::Unassigned;
    // A file's objects are named by where they were archived or last renamed to.
    op->m_strAnchoredFileName = Anchored(file && !file->stored.empty() ? file->stored : path);
    if (!target.empty()) op->m_strAnchoredTargetName = op->m_strTargetName = Anchored(target);
    if (file) {
      // A renamed file keeps its generation and version under the new name.
      op->m_nGeneration = op->m_nOldGeneration = op->m_nNewGeneration = file->generation;
      op->m_nVersion = op->m_nOldVersion = op->m_nNewVersion = file->version;
    }
    if (descriptor) {
      op->m_nSecurityInformation = information;
      op->m_cbDescriptor = DWORD(descriptor->size());
      op->m_pDescriptor = descriptor->data();
      op->m_strDescriptor = W(sddl);
    }
  }
  s = Run(*m_system, op);
  // The objects follow after the record: a store that refused them puts the bucket in alert.
  if (s.Succeeded() && v.medium->GetAlertStatus().Failed()) s = v.medium->GetAlertStatus();
  CStatus committed = Commit(*v.volume);
  CStatus saved = SaveVolume(v);
  CStatus dismounted = Dismount(v);
  CStatus others = DismountOthers(changer, nullptr);
  for (CStatus* next : {&committed, &saved, &dismounted, &others})
    if (s.Succeeded()) s = *next;
  return s;
}

// Runs a change of a volume's files: the volume must be known and writable here.
CStatus CArchiveHost::Change(const std::string& volume, const std::function<CStatus(Volume*)>& change) {
  return CatalogueDamaged(volume, Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    CStatus s = Writable(*v);
    if (s.Failed()) return s;
    return change(v);
  }));
}

CStatus CArchiveHost::CheckNewPath(const std::string& path) { return CheckPath(path); }

CStatus CArchiveHost::Rename(const std::string& volume, const std::string& path, const std::string& newPath) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckNewPath(newPath);
    ArchiveHostEntry file;
    if (s.Succeeded()) s = FindFile(*v, path, file);
    if (s.Failed()) return s;
    ArchiveHostEntry taken;
    if (newPath == path || FindFile(*v, newPath, taken).Succeeded())
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists, W(newPath), W("volume " + v->name));
    return RunNamespace(*v, kvkind::Rename, path, newPath, &file, nullptr, 0, {});
  });
}

CStatus CArchiveHost::Delete(const std::string& volume, const std::string& path) {
  return Change(volume, [&](Volume* v) -> CStatus {
    ArchiveHostEntry file;
    CStatus s = FindFile(*v, path, file);
    if (s.Failed()) return s;
    return RunNamespace(*v, kvkind::Delete, path, {}, &file, nullptr, 0, {});
  });
}

// Directories: a path names one when a file lies under it or a directory was made there.
namespace {
struct Tree {
  std::vector<ArchiveHostEntry> files;
  std::vector<std::string> made;
  bool IsFile(const std::string& path) const {
    return std::any_of(files.begin(), files.end(), [&](const ArchiveHostEntry& e) { return e.path == path; });
  }
  bool HoldsFiles(const std::string& path) const {
    return std::any_of(files.begin(), files.end(), [&](const ArchiveHostEntry& e) { return IsUnder(e.path, path); });
  }
  bool IsDirectory(const std::string& path) const {
    return HoldsFiles(path) ||
           std::any_of(made.begin(), made.end(), [&](const std::string& d) { return d == path || IsUnder(d, path); });
  }
};
}  // namespace

namespace {
// A descriptor that gives no part (owner, group or ACL): set with no security information, it
// makes a directory's object and puts nothing on it.
const std::vector<BYTE> kNoParts = {1, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}  // namespace

// A descriptor goes as the format keeps it: the file system writes its catalogue record and has
// the connection put it on the bucket's objects (a file version's, or the object a directory is
// kept as, made where there is none), where a rebuild finds it. `block`: the block of a record
// the catalogue holds already, which the objects then carry and no record is written for;
// Unassigned: a new record. The objects follow after the record, and the operation ends with what
// the store said of them. Descriptors go side by side, so the bucket's alert, which a refusal
// raises, says nothing of this one: another's refusal may have raised it meanwhile.
CStatus CArchiveHost::RunSecurity(Volume& v, bool directory, const std::string& name, DWORD generation, DWORD version,
                                  const std::vector<BYTE>& descriptor, DWORD information, ULONGLONG block) {
  CArchiveFileSystemOperation* op =
      NewOperation(*v.fileSystem, v.volume, directory ? kvkind::SetDirectorySecurity : kvkind::SetSecurity);
  if (op) {
    op->m_nKernelInterface = kNamespace;
    op->m_nBlockNumber = block;
    op->m_bCatalogued = block != CArchiveFileSystemOperation::Unassigned;
    op->m_strAnchoredFileName = Anchored(name);
    op->m_nGeneration = generation;
    op->m_nVersion = version;
    op->m_nSecurityInformation = information;
    op->m_cbDescriptor = DWORD(descriptor.size());
    op->m_pDescriptor = descriptor.data();
  }
  return Run(*m_system, op);
}

// The file system keeps no directory of its own (its creation completes at once and writes
// nothing); the creation is the catalogue's, as the service records it, under a block of its own.
CStatus CArchiveHost::AppendDirectoryRecord(Volume& v, const std::string& path, ULONGLONG& block) {
  CArchiveFileSystemOperation* op = NewOperation(*v.fileSystem, v.volume, kvkind::CreateDirectory);
  if (op) {
    op->m_nKernelInterface = kNamespace;
    op->m_strAnchoredFileName = Anchored(path);
  }
  CStatus s = Run(*m_system, op);
  block = 0;
  if (s.Succeeded()) s = PlaceAfterCatalogue(v);
  if (s.Succeeded() && v.Cloud()) s = v.Cloud()->AllocateBlocks(v.volume, v.medium, 1, block);
  if (s.Failed()) return s;
  CCatCreateDirectory record(block, kNamespace, W(path).GetString(), CCatalogueItem::CurrentTime());
  return v.volume->AppendCatalogue(record);
}

// A descriptor's record, as the file system writes it, under a block of its own: a directory's,
// or that of a file's version.
CStatus CArchiveHost::AppendSecurityRecord(Volume& v, bool directory, const std::string& path, DWORD generation,
                                           DWORD version, const std::vector<BYTE>& descriptor, DWORD information,
                                           ULONGLONG& block) {
  block = 0;
  CStatus s = v.Cloud() ? v.Cloud()->AllocateBlocks(v.volume, v.medium, 1, block) : CStatus();
  if (s.Failed()) return s;
  // A directory's descriptor belongs to no version of a file.
  CCatSecurityDescriptor record(directory ? CatalogueType::DirectoryFlag : 0, block, kNamespace,
                                W(path).GetString(), directory ? 0xFFFFFFFFu : generation,
                                directory ? 0xFFFFFFFFu : version, information, DWORD(descriptor.size()),
                                descriptor.data());
  return v.volume->AppendCatalogue(record);
}

// The bucket keeps a directory as an object that a directory descriptor makes: one set with no
// part (an empty descriptor here) makes it and puts nothing on it. The object carries `block`,
// that of a record the catalogue holds already, where a rebuild finds the directory.
CStatus CArchiveHost::SendDirectory(Volume& v, const std::string& path, ULONGLONG block,
                                    const std::vector<BYTE>& descriptor, DWORD information) {
  if (!v.Cloud()) return {};
  if (descriptor.empty()) return RunSecurity(v, true, path, 0, 0, kNoParts, 0, block);
  return RunSecurity(v, true, path, 0, 0, descriptor, information, block);
}

CStatus CArchiveHost::AppendDirectory(Volume& v, const std::string& path) {
  ULONGLONG block = 0;
  CStatus s = AppendDirectoryRecord(v, path, block);
  if (s.Succeeded()) s = SendDirectory(v, path, block, {}, 0);
  return s;
}

CStatus CArchiveHost::CreateDirectory(const std::string& volume, const std::string& path) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckNewPath(path);
    Tree tree;
    if (s.Succeeded()) s = ReadCatalogue(*v, tree.files, &tree.made);
    if (s.Failed()) return s;
    if (tree.IsFile(path) || tree.IsDirectory(path))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists, W(path), W("volume " + v->name));
    s = Mount(*v);
    if (s.Failed()) return s;
    s = AppendDirectory(*v, path);
    CStatus committed = Commit(*v->volume);
    CStatus saved = SaveVolume(*v);
    CStatus dismounted = Dismount(*v);
    for (CStatus* next : {&committed, &saved, &dismounted})
      if (s.Succeeded()) s = *next;
    return s;
  });
}

CStatus CArchiveHost::DeleteDirectory(const std::string& volume, const std::string& path) {
  return Change(volume, [&](Volume* v) -> CStatus {
    Tree tree;
    CStatus s = ReadCatalogue(*v, tree.files, &tree.made);
    if (s.Failed()) return s;
    if (!tree.IsDirectory(path))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path), W("volume " + v->name));
    // Files under it would stay in the bucket with no directory to reach them by.
    if (tree.HoldsFiles(path) ||
        std::any_of(tree.made.begin(), tree.made.end(), [&](const std::string& d) { return IsUnder(d, path); }))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::DirectoryNotEmpty, W(path), W("volume " + v->name));
    return RunNamespace(*v, kvkind::DeleteDirectory, path, {}, nullptr, nullptr, 0, {});
  });
}

CStatus CArchiveHost::CheckDirectoryMove(const std::string& volume, const std::string& path,
                                         const std::string& newPath) {
  if (CStatus bad = CheckNewPath(newPath); bad.Failed()) return bad;
  if (IsUnder(newPath, path))
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::InvalidParameter,
                            W(newPath + " is under " + path + ": a directory cannot move into itself"),
                            W("volume " + volume));
  return {};
}

CStatus CArchiveHost::RenameDirectory(const std::string& volume, const std::string& path, const std::string& newPath) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckDirectoryMove(v->name, path, newPath);
    Tree tree;
    if (s.Succeeded()) s = ReadCatalogue(*v, tree.files, &tree.made);
    if (s.Failed()) return s;
    if (!tree.IsDirectory(path))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path), W("volume " + v->name));
    if (newPath == path || tree.IsFile(newPath) || tree.IsDirectory(newPath))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists, W(newPath), W("volume " + v->name));
    return RunNamespace(*v, kvkind::RenameDirectory, path, newPath, nullptr, nullptr, 0, {});
  });
}

namespace {

// The parts an SDDL text sets and the descriptor it converts to.
CStatus ConvertSddl(const std::string& sddl, DWORD& information, std::vector<BYTE>& descriptor) {
  information = SddlInformation(sddl);
  if (information == 0) return Invalid(__FILE__, __LINE__, "SDDL \"" + sddl + "\" (no O:, G:, D: or S: part)");
  PSECURITY_DESCRIPTOR converted = nullptr;
  ULONG size = 0;
  const CString text = W(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.GetString(), SDDL_REVISION_1, &converted, &size)) {
    CStatus bad = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
    if (bad.GetError()) bad.GetError()->AddInsert(W("SDDL " + sddl));
    return bad;
  }
  descriptor.assign(static_cast<const BYTE*>(converted), static_cast<const BYTE*>(converted) + size);
  LocalFree(converted);
  return {};
}

}  // namespace

CStatus CArchiveHost::CheckSecurity(const std::string& sddl) {
  DWORD information = 0;
  std::vector<BYTE> descriptor;
  return ConvertSddl(sddl, information, descriptor);
}

CStatus CArchiveHost::SetSecurity(const std::string& volume, const std::string& path, const std::string& sddl,
                                  bool directory) {
  return Change(volume, [&](Volume* v) -> CStatus {
    DWORD information = 0;
    std::vector<BYTE> descriptor;
    CStatus s = ConvertSddl(sddl, information, descriptor);
    if (s.Failed()) return s;

    ArchiveHostEntry file;
    if (directory) {
      Tree tree;
      s = ReadCatalogue(*v, tree.files, &tree.made);
      if (s.Succeeded() && !tree.IsDirectory(path))
        s = CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path), W("volume " + v->name));
    } else {
      s = FindFile(*v, path, file);
    }
    if (s.Failed()) return s;
    return RunNamespace(*v, directory ? kvkind::SetDirectorySecurity : kvkind::SetSecurity, path, {},
                        directory ? nullptr : &file, &descriptor, information, sddl);
  });
}

CStatus CArchiveHost::FileProperty(Volume& v, const std::string& path, bool set, std::string& tier) {
  ArchiveHostEntry file;
  CStatus s = FindFile(v, path, file);
  if (s.Failed()) return s;
  s = Mount(v);
  if (s.Failed()) return s;
  // The version's object is found as a restore finds it: by name, generation, version and the
  // block it was written at.
  const std::string stored = file.stored.empty() ? path : file.stored;
  CUserGeneration target(m_system->FindKernelInterface(kNamespace), ServiceName(stored), 0, file.generation,
                         file.version);
  _KV_FRAGMENT_INFO info;
  info.StartBlock = file.block;
  target.SetFragmentInfo(info);
  _KV_OBJECT_PROPERTY_REQUEST request;
  request.PropertyId = set ? _KV_OBJECT_PROPERTY_REQUEST::SetProperty : _KV_OBJECT_PROPERTY_REQUEST::GetProperty;
  request.Property.Head.Name = CString(u"StorageTier[0]");
  if (set) {
    request.Property.Kind = _KV_PROPERTY_VALUE::Text;
    request.Property.TextValue = W(tier);
  }
  _KV_PROPERTY_VALUE value;
  DWORD resultSize = 0;
  request.File = &target;
  request.Value = &value;
  request.ResultSize = &resultSize;
  CArchiveFileSystemOperation* op = NewOperation(*v.fileSystem, v.volume, kvkind::FragmentPropertyOp);
  if (op) {
    op->m_nKernelInterface = kNamespace;
    op->m_strAnchoredFileName = Anchored(stored);
    op->m_nGeneration = file.generation;
    op->m_nVersion = file.version;
    op->m_nBlockNumber = file.block;
    op->m_nWord = request.PropertyId;
    op->m_pPropertyParameters = &request;
  }
  s = Run(*m_system, op);
  if (s.Succeeded() && !set) tier = U(value.TextValue);
  CStatus dismounted = Dismount(v);
  if (s.Succeeded()) s = dismounted;
  return s;
}

CStatus CArchiveHost::GetStorageTier(const std::string& volume, const std::string& path, std::string& tier) {
  return CatalogueDamaged(volume, Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    return FileProperty(*v, path, false, tier);
  }));
}

CStatus CArchiveHost::SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier) {
  return SetStorageTier(volume, path, tier, std::string());
}

namespace {

// The store takes the priority with the tier change as "tier,priority", in the words its
// rehydration header knows.
CStatus TierValue(const std::string& tier, const std::string& priority, std::string& value) {
  if (tier.empty() || tier.find(',') != std::string::npos)
    return Invalid(__FILE__, __LINE__, "storage tier \"" + tier + "\"");
  value = tier;
  if (priority.empty()) return {};
  if (SameNoCase(priority, "standard"))
    value += ",Standard";
  else if (SameNoCase(priority, "high"))
    value += ",High";
  else
    return Invalid(__FILE__, __LINE__, "rehydration priority \"" + priority + "\" (standard or high)");
  return {};
}

}  // namespace

CStatus CArchiveHost::CheckStorageTier(const std::string& tier, const std::string& priority) {
  std::string value;
  return TierValue(tier, priority, value);
}

CStatus CArchiveHost::SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier,
                                     const std::string& priority) {
  return Change(volume, [&](Volume* v) -> CStatus {
    std::string value;
    if (CStatus bad = TierValue(tier, priority, value); bad.Failed()) return bad;
    return FileProperty(*v, path, true, value);
  });
}
