// The archive host. Operations are built and handed to the service's scheduler exactly as the
// service does it, so the plug-ins run the same code paths they run inside the service: the file
// system's archive and restore states, the volume routing writes and reads to the connection that
// holds the bucket, the connection's write and read paths.

#include "HostInternal.h"

#include <pwd.h>

#include "Http/Http.h"
#include "LinkContract.h"

using namespace hostinternal;

CArchiveHost::CArchiveHost(ArchiveHostOptions options) : m_options(std::move(options)) {}

CArchiveHost::~CArchiveHost() {
  // A command that did not need a store does not wait for it to answer now either.
  for (auto& e : m_endpoints) e->inventory->stopping = true;
  for (auto& e : m_endpoints)
    if (e->starting.joinable()) e->starting.join();
  // An operation a worker still runs may be in its file system's state (a listing that ended
  // its caller's wait with a failure and is on its way out, say): the file systems go only once
  // the workers are done with them. Bounded, so that a state stuck on a store does not keep the
  // program from ending.
  if (m_system) m_system->GetScheduler().WaitIdle(30000);
  // Volumes let go of their media and file systems before the endpoints and the system go.
  for (auto& v : m_volumes) {
    Guard(__FILE__, __LINE__, [&] { return Dismount(*v); }).Ignored();
    if (v->volume) {
      v->volume->CloseCatalogue().Ignored();
      v->volume->SetFileSystem(nullptr);
    }
    v->fileSystem.reset();
  }
  m_volumes.clear();
  m_endpoints.clear();
  m_factories.clear();
  m_kernels.clear();
  m_system.reset();
}

namespace {

// The owner of the path, or of the nearest folder above it that is there, when that is not this
// user: the one who can use it. Empty when it is this user's (or cannot be looked at).
std::string OtherOwner(std::string path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.empty()) return {};
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (st.st_uid == ::geteuid()) return {};
  const passwd* pw = ::getpwuid(st.st_uid);
  return pw ? std::string(pw->pw_name) : "user " + std::to_string(st.st_uid);
}

// The data folder or its host.id, which this user cannot use: what, why, and what to do.
CStatus Unusable(const char* file, int line, const std::string& what, int err, const std::string& owned) {
  const std::string owner = OtherOwner(owned);
  return CErrorGenMessage(file, line, kvhostcode::BadStateFile,
                          W(what + " (" + std::strerror(err) + "); run kvhost as " +
                            (owner.empty() ? std::string("a user that may") : "its owner (" + owner + ")") +
                            ", or give a data folder of your own with --data"));
}

// Makes host.id whole under its name, unless one is there by then: it is linked into place, which
// never replaces a file, where a rename would. False with errno's value in err when it is not
// made (EEXIST: another process made it meanwhile).
bool MakeHostId(const std::string& path, const std::string& text, int& err) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  err = written ? 0 : errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  if (err != 0) return false;
  hostfiles::SyncFolder(std::filesystem::path(path).parent_path().string());
  return true;
}

}  // namespace

CStatus CArchiveHost::LoadSystemId(DWORD& id) {
  const std::string path = m_options.dataDirectory + "/host.id";
  std::string text;
  DWORD given = 0;
  if (!m_options.systemId.empty()) {
    CSystemID parsed;
    CStatus s = CSystemID::FromString(W(m_options.systemId), parsed);
    if (s.Failed() || parsed.GetValue() == 0) {
      s.Discard();
      return Invalid(__FILE__, __LINE__, "system id \"" + m_options.systemId + "\" (eight hex digits, not all zero)");
    }
    given = parsed.GetValue();
  }
  CStatus read = ReadFile(path, text);
  // A host that is there is never replaced, whether or not this user can read its id: its
  // volumes belong to that id.
  struct stat st {};
  if (read.Failed() && ::lstat(path.c_str(), &st) == 0) {
    const int err = ::access(path.c_str(), R_OK) != 0 ? errno : EIO;
    read.Discard();
    return Unusable(__FILE__, __LINE__,
                    "the host id file " + path + " cannot be read, and a host that is there is not replaced", err, path);
  }
  if (read.Succeeded()) {
    CSystemID parsed;
    CString t = W(text);
    t.Trim();
    CStatus s = CSystemID::FromString(t, parsed);
    if (s.Failed()) {
      s.Discard();
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile,
                              W("the host id file " + path +
                                " is damaged: it does not hold a system id (eight hex digits); write the host's id "
                                "into it, or remove it and give the id with --system-id"));
    }
    id = parsed.GetValue();
    // The data folder's volumes belong to the id it has: taking another would orphan them.
    if (given && given != id)
      return Invalid(__FILE__, __LINE__, "system id " + m_options.systemId + ": the data folder's host is " + Trimmed(t));
    return {};
  }
  read.Discard();
  // A host rebuilt after losing its data folder takes the id it had, and with it the metadata
  // bucket that holds its catalogue copies. A new host: a random id, so that two hosts on one
  // endpoint name their buckets apart.
  std::random_device rd;
  id = given;
  while (id == 0) id = DWORD(rd());
  int err = 0;
  if (MakeHostId(path, U(CSystemID(id).ToString()) + "\n", err)) return {};
  // Made meanwhile by another process: that host is the folder's.
  if (err == EEXIST) return LoadSystemId(id);
  return Unusable(__FILE__, __LINE__,
                  "the host id file " + path + " cannot be made in the data folder " + m_options.dataDirectory, err,
                  m_options.dataDirectory);
}

CStatus CArchiveHost::Start() {
  if (m_started) return {};
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    std::error_code ec;
    if (m_options.dataDirectory.empty()) return Invalid(__FILE__, __LINE__, "data folder");
    fs::create_directories(m_options.dataDirectory + "/volumes", ec);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system)
      return Unusable(__FILE__, __LINE__, "the data folder " + m_options.dataDirectory + " cannot be written by this user",
                      ec.value(), m_options.dataDirectory);
    if (ec)
      return Errno(__FILE__, __LINE__, ec.value(), "data folder " + m_options.dataDirectory,
                   m_options.dataDirectory + "/volumes");
    DWORD id = 0;
    CStatus s = LoadSystemId(id);
    if (s.Failed()) return s;
    CSystem::Options o;
    o.id = CSystemID(id);
    o.dataDirectory = m_options.dataDirectory;
    o.workers = m_options.workers;
    m_system = std::make_unique<CSystem>(o);
    CVolume::SetDefaultCatalogueTraits(CloudCatalogueTraits());
    // The namespace that every file goes through: the connection finds it by its number when it
    // makes a file's objects follow a rename, delete or security change.
    if (!m_system->AddKernelInterface(kNamespace, W("kvhost")))
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"namespace"));
    s = LoadPlugIns();
    if (s.Succeeded()) s = MakeEndpoints();
    if (s.Succeeded()) s = LoadVolumes();
    if (s.Succeeded()) m_started = true;
    return s;
  });
}

CStatus CArchiveHost::LoadPlugIns() {
  const std::string& folder = m_options.pluginDirectory;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Errno(__FILE__, __LINE__, errno, "plug-in folder " + folder, folder);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 6 && name.compare(0, 3, "lib") == 0 && name.compare(name.size() - 3, 3, ".so") == 0)
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::size_t loaded = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    CStatus s = CPlugInLoader::Load(path);
    // The vendor-unique operation library of a drive type registers nothing: it is looked for
    // when a drive of its type needs it, and is no failed plug-in.
    if (s.Failed() && CPlugInLoader::GetEntry(path, "GetDriveOps0728"))
      s.Discard();
    else if (s.Failed())
      m_pluginFailures.emplace_back(path, s);
    else
      ++loaded;
  }
  if (loaded == 0) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoPlugins, W(folder));
  return {};
}

CStatus CArchiveHost::MakeEndpoints() {
  DWORD answerTimeoutMs = kStoreAnswerTimeoutMs;
  CStatus setting = m_system->GetConfiguration().GetValue(CString(kStoreAnswerTimeout), answerTimeoutMs,
                                                          kStoreAnswerTimeoutMs);
  if (setting.Failed()) return setting;
  CFactory<CChangerFactory>* registry = CFactory<CChangerFactory>::Factory;
  if (!registry) return {};
  // One changer factory per registered name; each takes the next provider of the registry.
  std::vector<CString> names;
  for (const CString& n : registry->m_names)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  BYTE changerNumber = 1;
  for (const CString& name : names) {
    std::unique_ptr<CChangerFactory> factory(registry->Create(name, m_system.get()));
    if (!factory) continue;
    const std::uint64_t errorsBefore = CEventLog::CountErrors();
    CStatus s = factory->Initialise();
    if (s.Failed()) {
      m_setUpFailures.emplace_back(U(name), s);
      continue;
    }
    // Its event named the store it refused and why; the listing is not whole without it.
    if (CEventLog::CountErrors() != errorsBefore) m_storesLeftOut.push_back(U(name));
    const ULONGLONG count = factory->Count();
    for (ULONGLONG i = 0; i < count && changerNumber < 255; ++i) {
      CChanger* changer = factory->New(m_system.get(), DWORD(i), changerNumber++);
      if (!changer) continue;
      auto e = std::make_unique<Endpoint>();
      e->owned.reset(changer);
      e->changer = changer;
      e->typeName = U(name);
      if (auto* cloud = dynamic_cast<CCloudEndpoint*>(changer)) {
        const CString type = cloud->GetFileSystemTypeName();
        if (!type.IsEmpty()) e->typeName = U(type);
      }
      e->init = changer->Initialise();
      _KV_DEVICE record{};
      if (changer->GetDeviceData(record).Succeeded()) e->serial = Trimmed(W(DeviceSerial(record)));
      m_endpoints.push_back(std::move(e));
    }
    m_factories.push_back(std::move(factory));
  }
  StartInventories(answerTimeoutMs, m_options.refusalEnds);
  return {};
}

namespace {

std::string Duration(DWORD milliseconds) {
  return milliseconds % 1000 ? std::to_string(milliseconds) + " ms" : std::to_string(milliseconds / 1000) + " s";
}

// One inventory under the bound on the store's first answer. A store that the bound cut off is
// reported as timed out, with what its library said of the request it ended.
CStatus BoundedInventory(DWORD answerTimeoutMs, bool refusalEnds, const std::atomic<bool>* stop,
                         const std::function<CStatus()>& inventory) {
  CStatus s;
  bool missed = false, refused = false;
  {
    http::AnswerBound bound{std::chrono::milliseconds(answerTimeoutMs), stop, refusalEnds};
    s = inventory();
    missed = bound.Missed();
    refused = bound.Refused();
  }
  // The store's own words say that it refused; that it was asked once only is said here.
  if (s.Failed() && refused && s.GetError())
    s.GetError()->AddInsert(CString(u"not asked again: nothing takes connections there (is the store running?)"));
  if (s.Succeeded() || !missed) return s;
  const CString said = s.GetFirstInsert();
  s.Discard();
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::Timeout,
                          W("timed out: the store did not answer within " + Duration(answerTimeoutMs)), said);
}

}  // namespace

void CArchiveHost::StartInventories(DWORD answerTimeoutMs, bool refusalEnds) {
  // Every inventory of the system, whoever asks for it (the start, a rescan, an endpoint's
  // reconnect poll), is bounded the same way and leaves its status with its endpoint. The
  // runner outlives the endpoints (the system holds it): it reaches their records through
  // this map, which is complete before any inventory starts and never changes.
  auto records = std::make_shared<std::map<CChanger*, std::shared_ptr<HostInventory>>>();
  for (auto& e : m_endpoints) (*records)[e->changer] = e->inventory;
  m_system->SetInventoryRunner(
      [records = std::shared_ptr<const std::map<CChanger*, std::shared_ptr<HostInventory>>>(records),
       answerTimeoutMs, refusalEnds](CChanger* changer, const std::function<CStatus()>& inventory) {
        auto it = records->find(changer);
        CStatus s = BoundedInventory(answerTimeoutMs, refusalEnds, it != records->end() ? &it->second->stopping : nullptr,
                                     inventory);
        if (it != records->end()) {
          std::lock_guard<std::mutex> lock(it->second->lock);
          it->second->status = s;
        }
        return s;
      });
  CSystem* system = m_system.get();
  for (auto& e : m_endpoints) {
    std::shared_ptr<HostInventory> record = e->inventory;
    if (e->init.Failed()) {
      std::lock_guard<std::mutex> lock(record->lock);
      record->first = true;
      continue;
    }
    // An S3 endpoint that cannot be reached arms its reconnect poll here and comes online when
    // the poll's inventory succeeds.
    CChanger* changer = e->changer;
    e->starting = std::thread([system, changer, record] {
      CStatus s = KvCatchAll(__FILE__, __LINE__, [&] { return system->CheckInventory(false, false, false, changer); });
      std::lock_guard<std::mutex> lock(record->lock);
      // A runner that did not run (an exception before it) leaves the status here.
      if (s.Failed() && record->status.Succeeded()) record->status = s;
      record->first = true;
      record->ended.notify_all();
    });
  }
}

void CArchiveHost::AwaitInventory(Endpoint& endpoint) {
  std::unique_lock<std::mutex> lock(endpoint.inventory->lock);
  endpoint.inventory->ended.wait(lock, [&] { return endpoint.inventory->first; });
}

CStatus CArchiveHost::WhyOffline(Endpoint& endpoint) {
  AwaitInventory(endpoint);
  if (endpoint.init.Failed()) return endpoint.init;
  CStatus inventory;
  {
    std::lock_guard<std::mutex> lock(endpoint.inventory->lock);
    inventory = endpoint.inventory->status;
  }
  // Usable: its containers could be listed, and (an S3 endpoint) no request has lost contact
  // with it since.
  if (inventory.Failed()) return inventory;
  if (endpoint.changer->IsFailed())
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed, CString(u"the endpoint does not answer"),
                            W(endpoint.serial));
  return {};
}

CArchiveHost::Endpoint* CArchiveHost::FindEndpoint(const std::string& typeName, const std::string& serial) {
  for (auto& e : m_endpoints)
    if (e->typeName == typeName && (serial.empty() || SameNoCase(e->serial, serial))) {
      AwaitInventory(*e);
      return e.get();
    }
  return nullptr;
}

CArchiveHost::Endpoint* CArchiveHost::EndpointOf(CChanger* changer) {
  for (auto& e : m_endpoints)
    if (e->changer == changer) {
      AwaitInventory(*e);
      return e.get();
    }
  return nullptr;
}

CMedium* CArchiveHost::FindBucket(Endpoint& endpoint, const std::string& bucket) {
  // A snapshot: the endpoint's reconnect poll may be taking its inventory on another thread. The
  // system owns the media, so what the snapshot holds stays valid.
  for (CMedium* m : endpoint.changer->GetMediaSet().Snapshot())
    if (U(m->GetIdentity().GetText()) == bucket) return m;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Volumes

CStatus CArchiveHost::CatalogueDamaged(const std::string& volume, CStatus s) {
  if (s.Succeeded() || s.GetOsError() != ERROR_FILE_CORRUPT) return s;
  // Said already, with the file and the way back (the refusal of its open, or of a read before).
  if (s.GetError() && !s.GetError()->GetInserts().empty()) return s;
  Volume* v = FindVolume(volume);
  if (!v) return s;
  if (v->unreadable.Succeeded()) {
    CFileListInternal* list = v->volume->GetCatalogue();
    if (!list || list->GetDamage().kind == FileListDamage::None) return s;
    v->Refuse(v->volume->CatalogueFailure(ERROR_FILE_CORRUPT));
  }
  return v->CatalogueClosed();
}

CStatus CArchiveHost::CatalogueDamaged(const std::string& volume, CStatus s, ArchiveHostSummary& summary) {
  for (ArchiveHostFailure& f : summary.failures) f.status = CatalogueDamaged(volume, f.status);
  return CatalogueDamaged(volume, s);
}

CArchiveHost::Volume* CArchiveHost::FindVolume(const std::string& name) {
  for (auto& v : m_volumes)
    if (v->name == name) return v.get();
  return nullptr;
}

CStatus CArchiveHost::VolumeStateFiles(std::vector<std::string>& paths) {
  paths.clear();
  std::error_code ec;
  for (fs::directory_iterator it(m_options.dataDirectory + "/volumes", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".vol") paths.push_back(it->path().string());
  if (ec) return Errno(__FILE__, __LINE__, ec.value(), m_options.dataDirectory + "/volumes");
  std::sort(paths.begin(), paths.end());
  return {};
}

CStatus CArchiveHost::LoadVolumes() {
  std::vector<std::string> paths;
  CStatus listed = VolumeStateFiles(paths);
  if (listed.Failed()) return listed;
  for (const std::string& p : paths) {
    CStatus s = LoadVolume(p);
    if (s.Failed()) return s;
  }
  return {};
}

CStatus CArchiveHost::LoadVolume(const std::string& path) {
  std::string text;
  CStatus s = ReadFile(path, text);
  if (s.Failed()) return s;
  CPersistanceEngine::CNode node;
  s = node.LoadDocument(text);
  CString name, type, serial, bucket;
  DWORD setNumber = 0, number = 0;
  if (s.Succeeded()) s = node.ReadValue(kName, name);
  if (s.Succeeded()) s = node.ReadValue(kType, type);
  if (s.Succeeded()) s = node.ReadValue(kSerial, serial);
  if (s.Succeeded()) s = node.ReadValue(kBucket, bucket);
  if (s.Succeeded()) s = node.ReadValue(kSetNumber, setNumber);
  if (s.Succeeded()) s = node.ReadValue(kVolumeNumber, number);
  if (s.Failed()) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path), s.Describe());

  DWORD systemNumber = m_system->GetSystemID().GetValue(), synced = 0;
  if (node.ReadValue(kSystemNumber, systemNumber).Failed()) systemNumber = m_system->GetSystemID().GetValue();
  if (node.ReadValue(kSynced, synced).Failed()) synced = 0;

  auto v = std::make_unique<Volume>();
  v->name = U(name);
  v->typeName = U(type);
  v->serial = U(serial);
  v->bucket = U(bucket);
  v->path = path;
  v->synced = synced != 0;
  CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
  v->fileSystem.reset(registry ? registry->Create(type, m_system.get()) : nullptr);
  if (!v->fileSystem) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, type, name);
  s = v->fileSystem->Load(m_system.get(), node);
  if (s.Failed()) return s;
  v->loaded = node;
  s = m_system->CreateVolume(CVolumeSetID(CSystemID(systemNumber), setNumber), number, name, v->volume);
  if (s.Failed()) return s;
  // A synced volume is closed (state 7): a sync asked again has nothing to do.
  if (v->synced) v->volume->ConditionallyUpdateState(kVolumeClosed, false).Ignored();
  // The catalogue was made with the volume (and made again by a recognition): it is opened,
  // never made here, so a file lost or emptied is not taken for a new volume's.
  s = v->volume->OpenCatalogue(false, false);
  if (s.GetErrorCode() == kSharingViolation) {
    v->inUse = s;
    s = v->volume->OpenCatalogue(false, true);
  }
  if (s.Failed()) {
    // One volume whose catalogue cannot be read does not keep the host from the others, nor
    // from the rebuild that makes it again.
    v->Refuse(s);
    s = CStatus();
  }
  s = v->fileSystem->SetVolume(v->volume);
  if (s.Failed()) return s;
  v->volume->SetFileSystem(v->fileSystem.get());
  Resolve(*v, false);
  if (m_options.serving) v->MarkServing();
  m_volumes.push_back(std::move(v));
  return {};
}

// The bucket is found among the media of its endpoint. An endpoint that was offline when the
// host started shows its buckets once its reconnect poll has inventoried them.
void CArchiveHost::Resolve(Volume& v, bool wait) {
  if (v.medium) return;
  Endpoint* e = nullptr;
  if (wait) {
    e = FindEndpoint(v.typeName, v.serial);
  } else {
    for (auto& c : m_endpoints)
      if (!e && c->typeName == v.typeName && (v.serial.empty() || SameNoCase(c->serial, v.serial))) e = c.get();
    if (e) {
      std::lock_guard<std::mutex> lock(e->inventory->lock);
      if (!e->inventory->first) return;
    }
  }
  if (!e) return;
  v.medium = FindBucket(*e, v.bucket);
  if (v.medium) v.volume->AddReplica(v.medium, 0);
}

CStatus CArchiveHost::SaveVolume(Volume& v) {
  CPersistanceEngine::CNode node;
  CStatus s = v.fileSystem->Save(m_system.get(), node);
  const CVolumeID id = v.volume->GetID();
  if (s.Succeeded()) s = node.WriteValue(kName, W(v.name));
  if (s.Succeeded()) s = node.WriteValue(kType, W(v.typeName));
  if (s.Succeeded()) s = node.WriteValue(kSerial, W(v.serial));
  if (s.Succeeded()) s = node.WriteValue(kBucket, W(v.bucket));
  if (s.Succeeded()) s = node.WriteValue(kReplicas, DWORD(1));
  if (s.Succeeded()) s = node.WriteValue(kSetNumber, id.GetVolumeSetID().GetNumber());
  if (s.Succeeded()) s = node.WriteValue(kVolumeNumber, id.GetNumber());
  if (s.Succeeded() && id.GetSystemID() != m_system->GetSystemID())
    s = node.WriteValue(kSystemNumber, id.GetSystemID().GetValue());
  if (s.Succeeded() && v.synced) s = node.WriteValue(kSynced, DWORD(1));
  if (s.Succeeded() && v.Cloud()) s = node.WriteValue(kNextBlock, v.Cloud()->GetNextBlock());
  if (s.Failed()) return s;
  s = WriteAtomically(v.path, node.SaveDocument());
  if (s.Succeeded()) v.loaded = node;
  return s;
}

void CArchiveHost::Describe(Volume& v, ArchiveHostVolume& out, bool counts) {
  out = ArchiveHostVolume();
  out.name = v.name;
  out.id = U(v.volume->GetIDAsString());
  out.identifier = VolumeIdentifierOf(v.volume->GetID(), GetSystemNumber());
  out.typeName = v.typeName;
  out.serial = v.serial;
  out.bucket = v.bucket;
  Resolve(v);
  out.online = v.medium != nullptr;
  out.missing = ContainerGone(v);
  // Not reached and not missing: its store could not be asked, and why is told with it.
  if (!out.online && !out.missing) {
    if (Endpoint* e = FindEndpoint(v.typeName, v.serial)) {
      out.offline = WhyOffline(*e);
    } else {
      for (const auto& [factory, failure] : m_setUpFailures)
        if (out.offline.Succeeded() && SameNoCase(factory, v.typeName)) out.offline = failure;
      if (out.offline.Succeeded()) out.offline = NoSuchStore(__FILE__, __LINE__, v.serial);
    }
  }
  out.synced = v.synced;
  out.writtenElsewhere = v.inUse.Failed();
  if (CCloudFileSystem* c = v.Cloud()) {
    out.writeStrategy = c->GetWriteStrategy();
    out.blockSize = c->GetFileSystemBlockSize();
  }
  std::vector<ArchiveHostEntry> entries;
  if (counts && ReadCatalogue(v, entries).Succeeded()) {
    out.files = entries.size();
    for (const auto& e : entries) out.bytes += e.size;
  }
  out.awaitsRebuild = counts && AwaitsRebuild(v);
}

// The block the volume's file system would write next, as last saved, is past the first one
// only when its container holds blocks beyond its label: a catalogue that holds no record then
// is one that was never fetched (a recognition without a catalogue copy), not a volume that is
// empty. Nothing is asked of the store.
bool CArchiveHost::AwaitsRebuild(Volume& v) {
  ULONGLONG next = CCloudFileSystem::NoBlock;
  if (v.synced || v.unreadable.Failed() || v.loaded.ReadValue(kNextBlock, next).Failed()) return false;
  if (next == CCloudFileSystem::NoBlock || next <= 1) return false;
  ArchiveHostCatalogueState state;
  return ReadCatalogueState(v, state).Succeeded() && !state.any;
}

CStatus CArchiveHost::ListVolumes(std::vector<ArchiveHostVolume>& volumes) {
  volumes.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    for (auto& v : m_volumes) {
      volumes.emplace_back();
      Describe(*v, volumes.back());
    }
    return {};
  });
}

CStatus CArchiveHost::ListVolumeSummaries(std::vector<ArchiveHostVolume>& volumes) {
  volumes.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    for (auto& v : m_volumes) {
      volumes.emplace_back();
      Describe(*v, volumes.back(), false);
    }
    return {};
  });
}

CStatus CArchiveHost::GetVolume(const std::string& name, ArchiveHostVolume& volume) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(name);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, name);
    Describe(*v, volume);
    return {};
  });
}

CStatus CArchiveHost::ListEndpoints(std::vector<ArchiveHostEndpoint>& endpoints, const std::string& serial) {
  endpoints.clear();
  for (auto& e : m_endpoints) {
    if (!serial.empty() && !SameNoCase(e->serial, serial)) continue;
    ArchiveHostEndpoint out;
    out.typeName = e->typeName;
    out.serial = e->serial;
    out.status = WhyOffline(*e);
    out.online = out.status.Succeeded();
    out.media = e->changer->GetMediaSet().Count();
    endpoints.push_back(out);
  }
  return {};
}

CStatus CArchiveHost::ListMedia(std::vector<ArchiveHostMedium>& media, const std::string& serial,
                                std::vector<ArchiveHostVolume>* gone) {
  media.clear();
  if (gone) gone->clear();
  if (!serial.empty() &&
      std::none_of(m_endpoints.begin(), m_endpoints.end(), [&](const auto& e) { return SameNoCase(e->serial, serial); }))
    return NoSuchStore(__FILE__, __LINE__, serial);
  for (auto& e : m_endpoints) {
    if (!serial.empty() && !SameNoCase(e->serial, serial)) continue;
    AwaitInventory(*e);
    for (CMedium* medium : e->changer->GetMediaSet().Snapshot()) {
      ArchiveHostMedium m;
      m.serial = e->serial;
      m.bucket = U(medium->GetIdentity().GetText());
      for (auto& v : m_volumes)
        if (v->bucket == m.bucket && SameNoCase(v->serial, e->serial)) m.volume = v->name;
      media.push_back(m);
    }
    if (!gone) continue;
    for (auto& v : m_volumes)
      if (v->typeName == e->typeName && SameNoCase(v->serial, e->serial) && ContainerGone(*v)) {
        gone->emplace_back();
        Describe(*v, gone->back(), false);
      }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Mounting

CStatus CArchiveHost::Mount(Volume& v) {
  if (v.drive) return {};
  Resolve(v);
  if (!v.medium) {
    // The endpoint's own failure says why: what its store answered when it was last asked.
    CStatus offline = CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v.name), W(v.bucket), W(v.serial));
    if (Endpoint* e = FindEndpoint(v.typeName, v.serial)) {
      // A store that could not be set up was never asked: why it could not (a setting that is
      // wrong, named) is the answer, not a drive that is not ready.
      if (e->init.Failed()) return e->init;
      CStatus cause;
      {
        std::lock_guard<std::mutex> g(e->inventory->lock);
        cause = e->inventory->status;
      }
      if (CError* error = cause.GetError()) offline.GetError()->TakeStoreAnswer(*error);
      // A store the bound on its first answer gave up on sent no answer at all: the bound's
      // reason ("timed out: the store did not answer within 10 s") is why, as endpoints says.
      if (cause.GetErrorCode() == kvhostcode::Timeout && !offline.GetError()->HasStoreAnswer())
        offline.GetError()->SetStoreAnswer(0, CString(), cause.GetFirstInsert());
    } else {
      // No store of the type was made at all: its plug-in could not read its settings, and that
      // is why, not a drive that is not ready.
      for (const auto& [factory, failure] : m_setUpFailures)
        if (SameNoCase(factory, v.typeName)) return failure;
    }
    return offline;
  }
  CChanger* changer = v.medium->GetLocation().pChanger;
  if (!changer) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v.name), W(v.bucket));
  CDriveGroup& drives = changer->GetDriveGroup();
  CDrive* free = nullptr;
  for (std::size_t i = 0; i < drives.Count() && !free; ++i)
    if (!drives.Get(i)->GetMedium()) free = drives.Get(i);
  if (!free) {
    // A store that could not be set up has no connection at all: why it could not is the answer.
    if (Endpoint* e = FindEndpoint(v.typeName, v.serial); e && e->init.Failed()) return e->init;
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFreeConnection, W(v.serial));
  }
  CStatus s = Run(*m_system, new CDriveOperation(free, CDriveOperation::Mount, v.medium));
  if (s.Succeeded()) v.drive = free;
  return s;
}

std::string CArchiveHost::ContainerGoneText(const std::string& volume, const std::string& typeName,
                                            const std::string& bucket, const std::string& serial) {
  const std::string kind = SameNoCase(typeName, "Azure") ? "container" : "bucket";
  return "its " + kind + " " + bucket + " is gone from the store " + serial + "; kvhost forget " + volume +
         " drops the volume, or kvhost recognise finds the " + kind + " where it moved";
}

bool CArchiveHost::ContainerGone(Volume& v) {
  Resolve(v);
  if (v.medium) return false;
  // A store that could not be set up, or did not answer, said nothing of its containers.
  Endpoint* e = FindEndpoint(v.typeName, v.serial);
  if (!e || e->init.Failed() || e->changer->IsFailed()) return false;
  std::lock_guard<std::mutex> g(e->inventory->lock);
  return e->inventory->status.Succeeded();
}

CStatus CArchiveHost::CheckContainer(Volume& v) {
  const auto gone = [&] {
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchContainer,
                            W(ContainerGoneText(v.name, v.typeName, v.bucket, v.serial)));
  };
  if (ContainerGone(v)) return gone();
  if (!v.medium) return {};
  // Listed when the host took its inventory, which a long-running host took long ago: the store
  // is asked once more, so that a run with nothing to send does not succeed into a container
  // that is no longer there. The run mounts the container anyway; the mount stays for it.
  CStatus s = Mount(v);
  if (s.Failed()) return s;
  auto* link = dynamic_cast<ILinkMedium*>(v.medium);
  if (!link) return {};
  bool exists = true;
  s = link->Exists(exists);
  if (s.Failed()) {
    // Not an answer about the container: the run meets the store's failure and tells it.
    s.Discard();
    return {};
  }
  if (exists) return {};
  Dismount(v).Ignored();
  return gone();
}

CStatus CArchiveHost::Dismount(Volume& v) {
  if (!v.drive) return {};
  CDrive* drive = v.drive;
  v.drive = nullptr;
  return Run(*m_system, new CDriveOperation(drive, CDriveOperation::Demount, v.medium));
}

CStatus CArchiveHost::WaitForUploads(Volume& v) {
  auto* container = dynamic_cast<CCloudContainer*>(v.medium);
  if (!container) return {};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUploadWaitMs);
  while (container->GetBackgroundOperationCount() > 0 || container->IsBusy()) {
    if (std::chrono::steady_clock::now() > limit)
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::Timeout, CString(u"background uploads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return container->GetAlertStatus();
}

unsigned CArchiveHost::Parallelism(Volume& v) {
  CChanger* changer = v.medium ? v.medium->GetLocation().pChanger : nullptr;
  const std::size_t n = changer ? changer->GetDriveGroup().Count() : 1;
  return unsigned(std::clamp<std::size_t>(n, 1, 32));
}
