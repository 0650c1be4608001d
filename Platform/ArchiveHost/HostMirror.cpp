// What the catalogue mirror asks of a volume.

#include "HostInternal.h"

using namespace hostinternal;


DWORD CArchiveHost::GetSystemNumber() const { return m_system ? m_system->GetSystemID().GetValue() : 0; }

bool CArchiveHost::IsLocal(Volume& v) const {
  // The volumes of unclaimed containers (system 0) are made here from what the change-feed
  // services report: their catalogues are this host's too.
  const DWORD system = v.volume->GetID().GetSystemID().GetValue();
  return system == GetSystemNumber() || system == 0;
}

CStatus CArchiveHost::ReadCatalogueState(Volume& v, ArchiveHostCatalogueState& state) {
  state = ArchiveHostCatalogueState();
  state.local = IsLocal(v);
  CFileListInternal* list = v.volume->GetCatalogue();
  if (!list || !v.volume->IsCatalogueOpen()) return v.CatalogueClosed();
  state.file = U(CString(list->GetFilePath().c_str()));
  if (list->IsReadOnly()) {
    const DWORD rc = list->Refresh();
    if (rc) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  }
  if (CCloudFileSystem* cloud = v.Cloud()) {
    const ULONGLONG next = cloud->GetNextBlock();
    state.storeNext = next == CCloudFileSystem::NoBlock ? 0 : next;
  }
  try {
    CFileListIterator first = list->begin(0), end = list->end(0);
    if (first == end) return {};
    CFileListIterator last = end;
    --last;
    auto* low = (*first).As<CCatalogueItem>();
    auto* high = (*last).As<CCatalogueItem>();
    if (!low || !high) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
    state.any = true;
    state.first = low->GetBlockNumber();
    state.last = high->GetBlockNumber();
    // The block after the furthest block the records of the last number took, as the blocks
    // were handed out: the next record (of this host, or of the site that writes the volume) has
    // it.
    CStatus s = v.volume->GetCatalogueLastBlock(state.next, [&](CFileListFile& r) { return RecordBlocks(v, r); });
    if (s.Failed()) return s;
  } catch (DWORD error) {
    return CErrorNumber::OsError(__FILE__, __LINE__, error);
  }
  return {};
}

// The blocks a record took: as the file system counts them (an archive its fragment's blocks, a
// sync its bytes in whole blocks, any other record one), and one at least, since a record made
// from a catalogue request is given a block of its own even when it counts none (a change-feed
// service's archive records carry no fragment size).
ULONGLONG CArchiveHost::RecordBlocks(Volume& v, CFileListFile& record) {
  CCloudFileSystem* cloud = v.Cloud();
  return std::max<ULONGLONG>(1, cloud ? cloud->CatalogueRecordBlocks(record) : 1);
}

// The file system finds its next block from the catalogue's end by its own count, which gives a
// record without blocks (a change-feed service's archive) none: the block of such a last record
// would be handed out again, to the next record or archive of a process that starts after it.
// Before a process hands out the first block of a volume, the counter goes past the end as this
// host counts the records; from then on it only grows. The counting of the file system itself
// stays as it is: an empty file archived by it takes no block, and its catalogues say so.
CStatus CArchiveHost::PlaceAfterCatalogue(Volume& v) {
  CCloudFileSystem* cloud = v.Cloud();
  if (!cloud || v.placed) return {};
  ULONGLONG next = 0, end = 0;
  CStatus s = cloud->AllocateBlocks(v.volume, v.medium, 0, next);
  if (s.Succeeded()) s = v.volume->GetCatalogueLastBlock(end, [&](CFileListFile& r) { return RecordBlocks(v, r); });
  if (s.Succeeded() && end > next) s = cloud->AllocateBlocks(v.volume, v.medium, end - next, next);
  if (s.Succeeded()) v.placed = true;
  return s;
}

CStatus CArchiveHost::CatalogueState(ULONGLONG identifier, ArchiveHostCatalogueState& state) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    std::string name;
    CStatus s = FindVolume(identifier, name);
    if (s.Failed()) return s;
    return ReadCatalogueState(*FindVolume(name), state);
  });
}

CStatus CArchiveHost::RenameVolume(const std::string& name, const std::string& newName) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(name);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, name);
    if (CStatus bad = CheckVolumeName(__FILE__, __LINE__, newName); bad.Failed()) return bad;
    if (newName == name) return {};
    if (FindVolume(newName)) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists, W(newName));
    const std::string old = v->name;
    v->name = newName;
    CStatus s = SaveVolume(*v);
    if (s.Failed()) {
      v->name = old;
      return s;
    }
    v->volume->SetName(W(newName));
    return {};
  });
}

CStatus CArchiveHost::Rescan(const std::string& serial, std::vector<ArchiveHostRecognition>& results) {
  results.clear();
  // Volumes another process made meanwhile come first: recognition would otherwise take their
  // buckets for buckets of no volume and make second volumes of them.
  std::vector<std::string> loaded;
  CStatus s = LoadNewVolumes(loaded);
  if (s.Failed()) return s;
  std::vector<ArchiveHostRecognition> found;
  for (const std::string& name : loaded) {
    Volume* v = FindVolume(name);
    ArchiveHostRecognition r;
    r.serial = v->serial;
    r.bucket = v->bucket;
    r.recognised = true;
    r.volume = v->name;
    r.id = U(v->volume->GetIDAsString());
    r.synced = v->synced;
    found.push_back(std::move(r));
  }
  s = Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    for (auto& e : m_endpoints) {
      if (!SameNoCase(e->serial, serial)) continue;
      AwaitInventory(*e);
      if (e->init.Failed() || e->changer->IsFailed()) return e->init.Failed() ? e->init : CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(serial));
      return m_system->CheckInventory(false, false, false, e->changer);
    }
    return Invalid(__FILE__, __LINE__, "endpoint " + serial + " (see kvhost endpoints)");
  });
  if (s.Failed()) return s;
  s = Recognise(serial, results);
  results.insert(results.begin(), found.begin(), found.end());
  return s;
}

CStatus CArchiveHost::LoadNewVolumes(std::vector<std::string>& names) {
  names.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    std::vector<std::string> paths;
    CStatus listed = VolumeStateFiles(paths);
    if (listed.Failed()) return listed;
    for (const std::string& p : paths) {
      if (std::any_of(m_volumes.begin(), m_volumes.end(), [&](const auto& v) { return v->path == p; })) continue;
      const std::size_t before = m_volumes.size();
      CStatus s = LoadVolume(p);
      // One volume that cannot be loaded does not keep the others from the host.
      if (s.Failed()) {
        CEventLog::LogStatus(s);
        continue;
      }
      if (m_volumes.size() > before) names.push_back(m_volumes.back()->name);
    }
    return {};
  });
}

CStatus CArchiveHost::CatalogueAppends(ULONGLONG identifier, ULONGLONG after, std::vector<ArchiveHostAppend>& appends) {
  appends.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    std::string name;
    CStatus s = FindVolume(identifier, name);
    if (s.Failed()) return s;
    Volume* v = FindVolume(name);
    CFileListInternal* list = v->volume->GetCatalogue();
    if (!list || !v->volume->IsCatalogueOpen()) return v->CatalogueClosed();
    // A reader beside another writer moves to that writer's last commit.
    if (list->IsReadOnly()) {
      const DWORD rc = list->Refresh();
      if (rc) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
    }
    // The request type of each record kind, in the order of the kinds.
    static constexpr DWORD kRequestTypes[] = {ArchiveHostCatalogueRecord::Archive, ArchiveHostCatalogueRecord::Rename,
                                              ArchiveHostCatalogueRecord::Delete,
                                              ArchiveHostCatalogueRecord::SecurityDescriptor,
                                              ArchiveHostCatalogueRecord::Sync, 0,
                                              ArchiveHostCatalogueRecord::CreateDirectory,
                                              ArchiveHostCatalogueRecord::RenameDirectory,
                                              ArchiveHostCatalogueRecord::DeleteDirectory};
    // From the end back to the first record at or below `after`: the new ones are few.
    for (CFileListIterator first = list->begin(0), it = list->end(0); !(it == first);) {
      --it;
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      if (item->GetBlockNumber() <= after) break;
      const BYTE kind = item->GetKind();
      appends.push_back({item->GetBlockNumber(), kind < std::size(kRequestTypes) ? kRequestTypes[kind] : 0});
    }
    std::reverse(appends.begin(), appends.end());
    return CStatus();
  });
}

CStatus CArchiveHost::ForgetVolume(const std::string& name) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    auto it = std::find_if(m_volumes.begin(), m_volumes.end(), [&](const auto& v) { return v->name == name; });
    if (it == m_volumes.end()) return NoSuchVolume(__FILE__, __LINE__, name);
    Volume& v = **it;
    // The catalogue of a volume another process writes is that process's to keep.
    if (v.inUse.Failed()) return Writable(v);
    const std::string id = U(v.volume->GetIDAsString());
    std::string catalogue;
    if (CFileListInternal* list = v.volume->GetCatalogue()) catalogue = U(CString(list->GetFilePath().c_str()));
    CStatus s = Dismount(v);
    if (s.Failed()) return s;
    // The state file goes first: a host that stops half way finds no volume to load.
    std::error_code ec;
    if (!fs::remove(v.path, ec) && ec) return Errno(__FILE__, __LINE__, ec.value(), v.path);
    v.volume->CloseCatalogue().Ignored();
    if (v.medium) {
      v.volume->GetMediaSet().Remove(v.medium);
      v.medium->SetVolume(nullptr);
    }
    v.volume->SetFileSystem(nullptr);
    // The system keeps the volume object (what it handed out may still point at it), not in its
    // sets: the volume is found no more, and its id is free for a recognition of its bucket.
    m_system->GetVolumeSet().Remove(v.volume);
    if (CVolumeSet* set = v.volume->GetVolumeSet()) set->GetVolumes().Remove(v.volume);
    m_volumes.erase(it);
    for (const std::string& path : {catalogue, m_options.dataDirectory + "/tiers/" + id + ".tiers",
                                    m_options.dataDirectory + "/pending/" + id})
      if (!path.empty()) fs::remove_all(path, ec);
    return {};
  });
}
