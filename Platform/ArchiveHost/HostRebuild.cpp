// Volumes that outlive their host: recognition of buckets and rebuilding of catalogues.

#include "FileStates.h"
#include "HostInternal.h"

using namespace hostinternal;

namespace {

// A volume this host takes from its bucket starts with file states that hold no record: its
// versions are taken on their size and time, as another site's are (see Judge in
// HostArchive.cpp), and only states this host writes later and loses cost reads. Failing here
// costs those reads, never the recognition or the rebuild.
void StartFileStates(const std::string& pendingFolder, CVolume& volume) {
  CStatus s = CFileStates(pendingFolder + "/files.state", U(volume.GetIDAsString())).Start();
  if (s.Failed()) CEventLog::LogStatus(s);
}

}  // namespace


CStatus CArchiveHost::Recognise(const std::string& serial, std::vector<ArchiveHostRecognition>& results,
                                const std::string& only) {
  results.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    bool found = serial.empty(), listed = only.empty();
    for (auto& e : m_endpoints) {
      if (!serial.empty() && !SameNoCase(e->serial, serial)) continue;
      found = true;
      AwaitInventory(*e);
      if (e->init.Failed() || e->changer->IsFailed()) continue;
      for (CMedium* medium : e->changer->GetMediaSet().Snapshot()) {
        const std::string bucket = U(medium->GetIdentity().GetText());
        if (!only.empty() && bucket != only) continue;
        listed = true;
        if (std::any_of(m_volumes.begin(), m_volumes.end(),
                        [&](const auto& v) { return v->bucket == bucket && SameNoCase(v->serial, e->serial); }))
          continue;
        ArchiveHostRecognition r;
        r.serial = e->serial;
        r.bucket = bucket;
        r.status = Guard(__FILE__, __LINE__, [&] { return RecogniseBucket(*e, medium, r); });
        results.push_back(std::move(r));
      }
    }
    if (!found) return NoSuchStore(__FILE__, __LINE__, serial);
    // A bucket that a volume of this host uses already was found, and has nothing to offer.
    if (!listed) return NoSuchContainer(__FILE__, __LINE__, only);
    return {};
  });
}

// A bucket is offered to a new file system of its endpoint's type on a volume of its own that
// no volume set holds yet, so that recognition gives it the id the bucket names (or finds one for
// a bucket that names none); only a recognised bucket becomes a volume of the host.
CStatus CArchiveHost::RecogniseBucket(Endpoint& endpoint, CMedium* medium, ArchiveHostRecognition& result) {
  CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
  std::unique_ptr<CArchiveFileSystem> fileSystem(registry ? registry->Create(W(endpoint.typeName), m_system.get())
                                                          : nullptr);
  if (!fileSystem) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(endpoint.typeName));
  auto probe = std::make_unique<CVolume>(m_system.get(), nullptr, CVolumeID(), W(result.bucket));
  CStatus s = fileSystem->SetVolume(probe.get());
  if (s.Failed()) return s;
  probe->SetFileSystem(fileSystem.get());
  probe->AddReplica(medium, 0);
  const CStatus alertBefore = medium->GetAlertStatus();

  Volume mounted;  // the bucket's connection while it is recognised
  mounted.name = result.bucket;
  mounted.serial = endpoint.serial;
  mounted.bucket = result.bucket;
  mounted.medium = medium;
  s = Mount(mounted);
  if (s.Succeeded()) {
    CArchiveFileSystemOperation* op = NewOperation(*fileSystem, probe.get(), kvkind::RecogniseMedium);
    if (op) op->m_nBlock = 0;
    s = Run(*m_system, op);
  }
  // A failure after the bucket showed its id completes the operation and is carried by the
  // bucket's alert.
  if (s.Succeeded() && medium->GetAlertStatus().Failed() && alertBefore.Succeeded()) s = medium->GetAlertStatus();
  CStatus dismounted = Dismount(mounted);
  CStatus others = DismountOthers(medium->GetLocation().pChanger, nullptr);
  if (s.Succeeded()) s = dismounted;
  if (s.Succeeded()) s = others;
  result.recognised = s.Succeeded() && fileSystem->IsRecognised(0);
  const CVolumeID id = probe->GetID();
  const bool finalised = fileSystem->GetSyncState() == CArchiveFileSystem::SyncFinalised || probe->GetState() == kVolumeClosed;

  // The probe lets go of the bucket and of what recognition opened.
  probe->CloseCatalogue().Ignored();
  probe->GetMediaSet().Remove(medium);
  medium->SetVolume(nullptr);
  probe->SetFileSystem(nullptr);
  if (!result.recognised) {
    if (alertBefore.Succeeded()) medium->SetAlertStatus(CStatus());
    return s;
  }
  result.id = U(id.ToString());
  if (m_system->GetVolumeSet().Find(id))
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists, id.ToString(),
                            CString(u"a volume of this host has the bucket's volume id"));

  // The volume takes the bucket's name; a name taken already gets a number.
  std::string name = result.bucket.substr(0, 63);
  for (int n = 2; FindVolume(name); ++n) {
    const std::string suffix = "-" + std::to_string(n);
    name = result.bucket.substr(0, 63 - suffix.size()) + suffix;
  }
  auto v = std::make_unique<Volume>();
  v->name = name;
  v->typeName = endpoint.typeName;
  v->serial = endpoint.serial;
  v->bucket = result.bucket;
  v->path = m_options.dataDirectory + "/volumes/" + result.id + ".vol";
  v->synced = finalised;
  s = m_system->CreateVolume(id.GetVolumeSetID(), id.GetNumber(), W(name), v->volume);
  if (s.Failed()) return s;
  v->fileSystem = std::move(fileSystem);
  s = v->fileSystem->SetVolume(v->volume);
  if (s.Failed()) return s;
  v->volume->SetFileSystem(v->fileSystem.get());
  v->volume->AddReplica(medium, 0);
  v->medium = medium;
  if (finalised) v->volume->ConditionallyUpdateState(kVolumeClosed, false).Ignored();
  // A synced volume opens the copy recognition fetched; any other starts with an empty catalogue
  // until it is rebuilt from its objects.
  s = v->volume->OpenCatalogue(true, false);
  if (s.Succeeded()) StartFileStates(PendingFolder(*v), *v->volume);
  if (s.Succeeded()) s = SaveVolume(*v);
  if (s.Failed()) {
    v->volume->CloseCatalogue().Ignored();
    v->volume->GetMediaSet().Remove(medium);
    medium->SetVolume(nullptr);
    v->volume->SetFileSystem(nullptr);
    result.recognised = false;
    return s;
  }
  result.volume = name;
  result.synced = finalised;
  result.awaitsRebuild = AwaitsRebuild(*v);
  if (m_options.serving) v->MarkServing();
  m_volumes.push_back(std::move(v));
  return {};
}

namespace {

// The catalogue record of a file version that a rebuild found in the bucket. Written as the
// archive writes it, under the host's namespace.
CCatArchive RebuiltArchiveRecord(const CArchiveFileSystemOperation& op, const std::string& path) {
  const std::string catalogueName = std::to_string(kNamespace) + "/" + path;
  return CCatArchive(op.m_nBlockNumber, W(catalogueName).GetString(), op.m_nFileSize, op.m_nFragmentSize, op.m_nLength,
                     op.m_nCreationTime, 0, op.m_nFragmentNumber, op.m_nGeneration, op.m_nVersion);
}

// A name that a bucket's object gave: relative, plain elements only, or it would reach outside
// the folder a restore writes into.
CStatus CheckObjectPath(const std::string& path) {
  CStatus s = CheckPath(path);
  if (s.Failed()) {
    s.Discard();
    return CErrorGenMessage(__FILE__, __LINE__, 0xC00007EF, W(path));
  }
  return s;
}

// The descriptor of one object as the bucket keeps it: a part (owner, group, DACL, ...) in each
// item, which the file system hands back one by one. They go into the catalogue as the one
// record they were set as, whose bits a restore reads from its owner, group and DACL together.
class CObjectDescriptor {
 public:
  bool Empty() const { return m_parts.empty(); }
  // Whether the security operation is of the object held.
  bool Of(const CArchiveFileSystemOperation& op) const {
    return op.GetKind() == m_kind && op.m_strAnchoredFileName == m_name && op.m_nBlockNumber == m_block &&
           op.m_nGeneration == m_generation && op.m_nVersion == m_version;
  }
  void Add(const CArchiveFileSystemOperation& op) {
    if (Empty()) {
      m_kind = op.GetKind();
      m_name = op.m_strAnchoredFileName;
      m_kernel = op.m_nKernelInterface;
      m_block = op.m_nBlockNumber;
      m_generation = op.m_nGeneration;
      m_version = op.m_nVersion;
      m_information = 0;
    }
    m_information |= op.m_nSecurityInformation;
    // SDDL's order: owner, group, DACL, SACL; a part is known by its lowest bit.
    const DWORD part = op.m_nSecurityInformation & 0xFFFF;
    m_parts[part & (~part + 1)] = op.m_strDescriptor;
  }
  // Runs the held descriptor as a deferred change that the catalogue does not hold yet: the file
  // system records it and leaves the bucket, which holds it already, alone.
  CStatus Record(CSystem& system, CArchiveFileSystem& fileSystem, CVolume* volume) {
    CString text;
    for (const auto& [part, sddl] : m_parts) text += sddl;
    m_parts.clear();
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.GetString(), SDDL_REVISION_1, &converted, &size)) {
      CStatus bad = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
      if (bad.GetError()) bad.GetError()->AddInsert(CString(u"SDDL ") + text);
      return bad;
    }
    const std::vector<BYTE> descriptor(static_cast<const BYTE*>(converted), static_cast<const BYTE*>(converted) + size);
    LocalFree(converted);
    CArchiveFileSystemOperation* record = NewOperation(fileSystem, volume, m_kind);
    if (record) {
      record->m_nKernelInterface = m_kernel;
      record->m_nBlockNumber = m_block;
      record->m_strAnchoredFileName = m_name;
      record->m_nGeneration = m_generation;
      record->m_nVersion = m_version;
      record->m_nSecurityInformation = m_information;
      record->m_cbDescriptor = DWORD(descriptor.size());
      record->m_pDescriptor = descriptor.data();
      record->m_strDescriptor = text;
      record->m_bDeferred = true;
      record->m_bCatalogued = false;
    }
    return Run(system, record);
  }

 private:
  DWORD m_kind = 0, m_kernel = 0, m_generation = 0, m_version = 0, m_information = 0;
  CString m_name;
  ULONGLONG m_block = 0;
  std::map<DWORD, CString> m_parts;
};

}  // namespace

CStatus CArchiveHost::Rebuild(const std::string& volume, ArchiveHostRebuild& counts,
                             const ArchiveHostRebuildCallback& progress) {
  counts = ArchiveHostRebuild();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    if (v->inUse.Failed()) return Writable(*v);
    const auto start = std::chrono::steady_clock::now();
    CStatus s = Mount(*v);
    if (s.Failed()) return s;
    CChanger* changer = v->medium->GetLocation().pChanger;

    // The old catalogue goes aside, whole, until the new one is complete.
    CFileListInternal* list = v->volume->GetCatalogue();
    if (!list) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v->name));
    const std::string file = U(v->volume->GetCatalogueFolder()) + "/" + U(v->volume->GetIDAsString()) + ".cat";
    const std::string aside = file + ".before-rebuild";
    s = v->volume->CloseCatalogue();
    // A catalogue that met a damaged page takes no more changes and closes with that failure;
    // the rebuild is what it waits for.
    if (s.Failed() && v->unreadable.Succeeded()) return s;
    s = CStatus();
    bool hadOld = false;
    if (::rename(file.c_str(), aside.c_str()) == 0)
      hadOld = true;
    else if (errno != ENOENT)
      s = Errno(__FILE__, __LINE__, errno, file);
    if (s.Succeeded()) s = v->volume->OpenCatalogue(true, false);

    CGetOperationContext* context = s.Succeeded() ? v->fileSystem->NewGetOperationContext(v->volume, v->medium) : nullptr;
    if (s.Succeeded() && !context) s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CGetOperationContext));
    // What is still to be handed back (entries listed and queued, the rest of the listing's page)
    // counts as listed and not read.
    auto report = [&](bool finished) {
      if (!progress) return;
      ArchiveHostRebuildProgress p;
      p.objectsRead = counts.archives + counts.directories;
      p.objectsListed = p.objectsRead + (!finished && context ? context->GetProgress() : 0);
      p.records = counts.archives + counts.directories + counts.securities;
      p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      p.finished = finished;
      progress(p);
    };
    CObjectDescriptor descriptor;
    auto recordDescriptor = [&]() -> CStatus {
      if (descriptor.Empty()) return {};
      ++counts.securities;
      return descriptor.Record(*m_system, *v->fileSystem, v->volume);
    };
    while (s.Succeeded()) {
      CArchiveFileSystemOperation* op = NewOperation(*v->fileSystem, v->volume, kvkind::GetOperation);
      if (op) op->m_pGetOperationContext = context;
      s = Run(*m_system, op);
      if (s.Failed()) break;
      if (context->IsFinished()) {
        s = recordDescriptor();
        break;
      }
      CArchiveFileSystemOperation* found = context->m_pCurrentOperation;
      if (!found) {
        s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"GetOperation"));
        break;
      }
      ++counts.operations;
      const DWORD kind = found->GetKind();
      // The parts of an object's descriptor come one after another, before the next object.
      if (kind == kvkind::SetSecurity || kind == kvkind::SetDirectorySecurity) {
        if (!descriptor.Of(*found)) s = recordDescriptor();
        descriptor.Add(*found);
        continue;
      }
      s = recordDescriptor();
      if (s.Failed()) break;
      CString anchored = found->m_strAnchoredFileName;
      anchored.Replace(u'\\', u'/');
      const std::string path = U(anchored);
      switch (kind) {
        case kvkind::Archive: {
          s = CheckObjectPath(path);
          if (s.Succeeded()) {
            CCatArchive record = RebuiltArchiveRecord(*found, path);
            s = v->volume->AppendCatalogue(record);
          }
          ++counts.archives;
          break;
        }
        case kvkind::CreateDirectory: {
          s = CheckObjectPath(path);
          if (s.Succeeded()) {
            CCatCreateDirectory record(found->m_nBlockNumber, found->m_nKernelInterface, W(path).GetString(),
                                       found->m_nCreationTime);
            s = v->volume->AppendCatalogue(record);
          }
          ++counts.directories;
          break;
        }
        default:
          s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%u", kind));
          break;
      }
      report(false);
    }
    if (context) {
      context->Cancel();
      delete context;
    }
    if (s.Succeeded()) s = Commit(*v->volume);
    report(true);
    // The next block goes on from the rebuilt catalogue.
    if (s.Succeeded()) s = v->fileSystem->PrepareForUse(v->medium, true, v->volume);
    v->placed = false;
    if (s.Succeeded() && hadOld && ::unlink(aside.c_str()) != 0) s = Errno(__FILE__, __LINE__, errno, aside);
    if (s.Succeeded()) {
      v->unreadable = CStatus();
      StartFileStates(PendingFolder(*v), *v->volume);
    }
    if (s.Failed()) {
      // Nothing is lost: the half-built catalogue goes and the old one comes back, as it was
      // (a catalogue that was refused stays refused, a missing one missing).
      v->volume->CloseCatalogue().Ignored();
      ::unlink(file.c_str());
      if (hadOld) ::rename(aside.c_str(), file.c_str());
      if (v->unreadable.Succeeded()) v->volume->OpenCatalogue(false, false).Ignored();
    }
    if (m_options.serving) v->MarkServing();
    CStatus saved = s.Succeeded() ? SaveVolume(*v) : CStatus();
    CStatus dismounted = Dismount(*v);
    CStatus others = DismountOthers(changer, nullptr);
    for (CStatus* next : {&saved, &dismounted, &others})
      if (s.Succeeded()) s = *next;
    std::vector<ArchiveHostEntry> entries;
    if (ReadCatalogue(*v, entries).Succeeded()) counts.files = entries.size();
    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s;
  });
}

namespace {

// Whether the catalogue ends with this record: same kind, block, names and fixed values (a
// rename's fixed part holds where its new path is kept, which only the stored record knows).
bool IsLastRecord(CVolume& volume, CCatalogueItem& record) {
  CFileListInternal* list = volume.GetCatalogue();
  if (!list) return false;
  CFileListIterator first = list->begin(0), end = list->end(0);
  if (first == end) return false;
  CFileListIterator last = end;
  --last;
  CFileListPointer p = *last;
  auto* held = p.As<CCatalogueItem>();
  if (!held || held->GetTypeByte() != record.GetTypeByte() || held->GetBlockNumber() != record.GetBlockNumber())
    return false;
  auto same = [](LPCWSTR a, LPCWSTR b) {
    return std::u16string_view(a ? a : u"") == std::u16string_view(b ? b : u"");
  };
  if (!same(held->GetDisplayName(), record.GetDisplayName()) || !same(held->GetNewPath(), record.GetNewPath()))
    return false;
  const BYTE kind = record.GetKind();
  if (kind == CatalogueType::Rename || kind == CatalogueType::RenameDirectory) return true;
  return held->GetFixedSize() == record.GetFixedSize() &&
         std::memcmp(held->GetFixedData(), record.GetFixedData(), record.GetFixedSize()) == 0;
}

}  // namespace

CStatus CArchiveHost::AppendCatalogueRecord(ULONGLONG identifier, const ArchiveHostCatalogueRecord& r,
                                           ULONGLONG& block) {
  block = 0;
  std::string name;
  CStatus s = FindVolume(identifier, name);
  if (s.Failed()) return s;
  return Change(name, [&](Volume* v) -> CStatus {
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(v->typeName));
    const char16_t* path = r.path.c_str();
    const char16_t* target = r.newPath.c_str();
    using K = ArchiveHostCatalogueRecord;
    std::unique_ptr<CCatalogueItem> record;
    switch (r.kind) {
      case K::Sync: {
        const BYTE flags = BYTE((r.fileSystemFlag ? CatalogueType::FileSystemFlag : 0) |
                                (r.noCatalogueFlag ? CatalogueType::NoCatalogueFlag : 0));
        record = std::make_unique<CCatSync>(flags, 0, r.bytes, r.generation);
        break;
      }
      case K::Archive:
        record = std::make_unique<CCatArchive>(0, path, r.fileSize, r.fragmentSize, r.fragmentFileSize, r.creationTime,
                                               0, r.fragment, r.generation, r.version);
        break;
      case K::Rename:
        record = std::make_unique<CCatRename>(0, r.kernelInterface, path, target, r.oldGeneration, r.oldVersion,
                                              r.newGeneration, r.newVersion);
        break;
      case K::Delete:
        record = std::make_unique<CCatDelete>(0, r.kernelInterface, path, r.generation, r.version);
        break;
      case K::SecurityDescriptor:
        record = std::make_unique<CCatSecurityDescriptor>(r.directoryFlag ? CatalogueType::DirectoryFlag : 0, 0,
                                                          r.kernelInterface, path, r.generation, r.version,
                                                          r.securityInformation, DWORD(r.descriptor.size()),
                                                          r.descriptor.data());
        break;
      case K::CreateDirectory:
        record = std::make_unique<CCatCreateDirectory>(0, r.kernelInterface, path, r.creationTime);
        break;
      case K::RenameDirectory:
        record = std::make_unique<CCatRenameDirectory>(0, r.kernelInterface, path, target);
        break;
      case K::DeleteDirectory:
        record = std::make_unique<CCatDeleteDirectory>(0, r.kernelInterface, path);
        break;
      default:
        return Invalid(__FILE__, __LINE__, "catalogue record kind " + std::to_string(r.kind));
    }
    CStatus s;
    if (r.originBlock != 0 && !IsLocal(*v)) {
      // A replica keeps the blocks of the site that writes the volume; a block it holds already
      // (or one below it) would put the catalogue out of that site's order.
      ArchiveHostCatalogueState state;
      s = ReadCatalogueState(*v, state);
      if (s.Failed()) return s;
      if (state.any && r.originBlock < state.next) {
        // The same record sent again, its answer lost when the service ended after keeping it:
        // it is there already.
        record->SetBlockNumber(r.originBlock);
        if (r.originBlock == state.last && IsLastRecord(*v->volume, *record)) {
          block = r.originBlock;
          return {};
        }
        return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BlockTaken, W(std::to_string(r.originBlock)));
      }
      block = r.originBlock;
    } else {
      // The next block is known once the volume was written from this data folder; the first
      // time it comes from the bucket. The record takes the blocks the catalogue's end counts
      // for it, so that the block the catalogue expects next is the one the next record gets.
      Resolve(*v);
      if (!v->medium && cloud->GetNextBlock() == CCloudFileSystem::NoBlock)
        return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v->name));
      s = PlaceAfterCatalogue(*v);
      if (s.Succeeded()) s = cloud->AllocateBlocks(v->volume, v->medium, RecordBlocks(*v, *record), block);
      if (s.Failed()) return s;
    }
    record->SetBlockNumber(block);
    s = v->volume->AppendCatalogue(*record);
    CStatus committed = Commit(*v->volume);
    CStatus saved = SaveVolume(*v);
    for (CStatus* next : {&committed, &saved})
      if (s.Succeeded()) s = *next;
    return s;
  });
}
