// The archive host. Operations are built and handed to the service's scheduler exactly as the
// service does it, so the plug-ins run the same code paths they run inside the service: the file
// system's archive and restore states, the volume routing writes and reads to the connection that
// holds the bucket, the connection's write and read paths.
//
// Why files are archived by a small pool of workers: one archive operation ends when its last
// upload has started, and the object store answers each request with a latency that a single
// stream of files would pay file after file. A few files in flight keep the connections busy;
// more than the endpoint has connections only queue up inside the connection.
#include "KVService/Factory.h"
#include "ArchiveHost.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Catalogue.h"
#include "HostFiles.h"
#include "HostUnique.h"
#include "PendingWrites.h"
#include "CatalogueItem.h"
#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudEndpoint.h"
#include "BlockSizing.h"
#include "CloudFileSystem.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/EventLog.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "KVService/Persistence.h"
#include "KVService/Records.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "Win/LastError.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"
#include <cstring>

namespace fs = std::filesystem;

namespace {

using hostfiles::Errno;
using hostfiles::ReadFile;
using hostfiles::WriteAtomically;

// Every file is archived and restored through namespace 1: the catalogue keeps its paths as
// "1/<path relative to the folder>", and the object names are those paths.
constexpr DWORD kNamespace = 1;
// An operation that runs longer than this has hung: a day is more than any file takes.
constexpr DWORD kOperationLimitMs = 24u * 3600u * 1000u;
constexpr DWORD kUploadWaitMs = 600000;
// The smallest block a multi-part upload accepts for every part but the last.
constexpr DWORD kMinBlockSize = 5u << 20;
// What opening a catalogue answers while another process has it open for writing.
constexpr DWORD kSharingViolation = 32;
// The volume state of a volume a sync closed.
constexpr DWORD kVolumeClosed = 7;

const CString kName(u"Host Name");
const CString kType(u"Host Type");
const CString kSerial(u"Host Serial");
const CString kBucket(u"Host Bucket 0");
const CString kReplicas(u"Host Replicas");
const CString kSetNumber(u"Host Volume Set");
const CString kVolumeNumber(u"Host Volume Number");
const CString kNextBlock(u"Host Next Block");
// Written only for what a later process must know besides the first values: the owner of a
// volume another host made (absent: this host), and a sync that closed the volume.
const CString kSystemNumber(u"Host Volume System");
const CString kSynced(u"Host Synced");

CString W(const std::string& s) { return CString::FromUtf8(s); }
std::string U(const CString& s) { return s.ToUtf8(); }

CStatus Invalid(const char* file, int line, const std::string& what) {
  return CErrorGenMessage(file, line, kvhostcode::InvalidParameter, W(what));
}

// Runs f, turning anything thrown into a status: no exception leaves the library.
template <class F>
CStatus Guard(const char* file, int line, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return CErrorGenException(file, line, e, kvcode::WrongState);
  } catch (DWORD code) {
    return CErrorNumber::OsError(file, line, code);
  } catch (...) {
    return CErrorGenMessage(file, line, kvcode::WrongState, CString(u"unknown exception"));
  }
}

CStatus Run(CSystem& system, COperation* op) {
  if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(COperation));
  CStatus result;
  if (!system.GetScheduler().Process(op).AwaitCompletion(kOperationLimitMs, result))
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::Timeout, CString(u"operation"));
  return result;
}

// A request of the file system for the volume's first replica, as the service makes one; null when
// there is no memory (Run says so).
CArchiveFileSystemOperation* NewOperation(CArchiveFileSystem& fs, CVolume* volume, DWORD kind) {
  CArchiveFileSystemOperation* op =
      fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
  if (op) {
    op->SetKind(kind);
    op->SetReplica(0);
  }
  return op;
}

// The serial of a device record: the 64-byte text field at offset 48, up to its terminator.
std::string DeviceSerial(const _KV_DEVICE& record) {
  constexpr std::size_t offset = 48, width = 64;
  const char* field = reinterpret_cast<const char*>(record.Bytes + offset);
  return std::string(field, strnlen(field, width));
}

bool SameNoCase(const std::string& a, const std::string& b) { return W(a).CompareNoCase(W(b)) == 0; }

std::string Trimmed(const CString& s) {
  CString t = s;
  t.Trim();
  return U(t);
}

// A path as the catalogue's records show it ("<namespace>/<path>", '\\' or '/' separated, perhaps
// rooted) as the host shows it: relative and '/' separated.
std::string PlainPath(const CString& recorded) {
  CString p = recorded;
  p.Replace(u'\\', u'/');
  std::string path = U(p);
  // The namespace: the host's, or 0 for the directories a rebuild found.
  const std::size_t slash = path.find('/');
  if (slash != std::string::npos && slash > 0 && path.find_first_not_of("0123456789") == slash) path.erase(0, slash + 1);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// The 64-bit identifier by which other programs name a volume: the set's number in the high word
// and the volume's in the low one. Numbers are unique within a system only: a volume of another
// system that the host keeps (a container of another site recognised here) folds its system
// into the high word, else it would be named as the host's own volume of the same numbers.
// Volumes of this system and of unclaimed containers (system 0) keep the plain form.
ULONGLONG VolumeIdentifierOf(const CVolumeID& id, DWORD ownSystem) {
  const DWORD system = id.GetSystemID().GetValue();
  DWORD high = id.GetVolumeSetID().GetNumber();
  if (system != ownSystem && system != 0) high ^= system;
  return (ULONGLONG(high) << 32) | id.GetNumber();
}

// The new path of a rename record: kept without the namespace, perhaps rooted.
std::string NewPathOf(const CString& recorded) {
  CString p = recorded;
  p.Replace(u'\\', u'/');
  std::string path = U(p);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// The service's name of a file of the namespace: the number and the path, '\' separated.
CString ServiceName(const std::string& relative) {
  CString name = W(std::to_string(kNamespace) + "\\" + relative);
  name.Replace(u'/', u'\\');
  return name;
}

struct FileItem {
  std::string relative;
  ULONGLONG size = 0;
  ULONGLONG creationTime = 0;  // FILETIME ticks of the last change of the file's data
  DWORD version = 0;
  DWORD fragment = 0, generation = 1;
  ULONGLONG block = 0;  // where the catalogue has it (restore)
  std::string stored;   // the name of its objects (restore)
  // Archive: a write of this version that did not end, to be repeated at its blocks.
  const PendingWrite* resumed = nullptr;
};

// Every regular file under root, with failures for what cannot be read. Symbolic links are not
// followed: they are neither archived nor descended into.
void Walk(const std::string& root, const std::string& relative, std::vector<FileItem>& files,
          std::vector<ArchiveHostFailure>& failures) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    failures.push_back({relative.empty() ? std::string(".") : relative,
                        Errno(__FILE__, __LINE__, errno, "open folder " + folder)});
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    // The service separates a name's folders with backslashes: a backslash inside a name would
    // come back as a folder.
    if (name.find('\\') != std::string::npos) {
      failures.push_back({rel, Invalid(__FILE__, __LINE__, "name with a backslash: " + rel)});
      continue;
    }
    struct stat st {};
    if (::lstat((root + "/" + rel).c_str(), &st) != 0) {
      failures.push_back({rel, Errno(__FILE__, __LINE__, errno, "stat " + root + "/" + rel)});
      continue;
    }
    if (S_ISDIR(st.st_mode))
      Walk(root, rel, files, failures);
    else if (S_ISREG(st.st_mode)) {
      FileItem f;
      f.relative = rel;
      f.size = ULONGLONG(st.st_size);
      f.creationTime = kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      files.push_back(f);
    }
  }
}

// Hands out the items of a list to workers and keeps the counts the progress shows.
class CWorkQueue {
 public:
  CWorkQueue(std::vector<FileItem>& items, ULONGLONG bytes, const ArchiveHostProgressCallback& progress)
      : m_items(items), m_progress(progress), m_start(std::chrono::steady_clock::now()) {
    m_state.filesTotal = items.size();
    m_state.bytesTotal = bytes;
  }
  FileItem* Next() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_next < m_items.size() ? &m_items[m_next++] : nullptr;
  }
  void Done(const FileItem& item, const CStatus& status, ArchiveHostSummary& summary) {
    std::lock_guard<std::mutex> g(m_lock);
    if (status.Failed()) {
      ++m_state.filesFailed;
      summary.failures.push_back({item.relative, status});
    } else {
      ++m_state.filesDone;
      m_state.bytesDone += item.size;
    }
    Report(false);
  }
  // Reports every quarter second between files as well, with the bytes estimate answers for the
  // bytes of the files done so far: a large file moves the bar while it travels.
  void StartTicker(std::function<ULONGLONG(ULONGLONG done)> estimate) {
    m_estimate = std::move(estimate);
    m_ticker = std::thread([this] {
      std::unique_lock<std::mutex> g(m_lock);
      while (!m_stop) {
        m_tick.wait_for(g, std::chrono::milliseconds(250));
        if (!m_stop) Report(false);
      }
    });
  }
  // The last report, and the summary's counts from what the workers did.
  void Finish(ArchiveHostSummary& summary) {
    StopTicker();
    std::lock_guard<std::mutex> g(m_lock);
    Report(true);
    summary.files = m_state.filesDone;
    summary.bytes = m_state.bytesDone;
    summary.failed = summary.failures.size();
  }
  ~CWorkQueue() { StopTicker(); }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  void StopTicker() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_tick.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
  }
  void Report(bool finished) {
    m_state.seconds = Seconds();
    m_state.finished = finished;
    if (!m_progress) return;
    ArchiveHostProgress shown = m_state;
    if (!finished && m_estimate) {
      try {
        shown.bytesDone = std::min(shown.bytesTotal, std::max(shown.bytesDone, m_estimate(shown.bytesDone)));
      } catch (...) {
      }
    }
    try {
      m_progress(shown);
    } catch (...) {
    }
  }
  std::mutex m_lock;
  std::condition_variable m_tick;
  std::thread m_ticker;
  bool m_stop = false;
  std::function<ULONGLONG(ULONGLONG)> m_estimate;
  std::vector<FileItem>& m_items;
  std::size_t m_next = 0;
  ArchiveHostProgress m_state;
  ArchiveHostProgressCallback m_progress;
  std::chrono::steady_clock::time_point m_start;
};

// Waits until a connection lets go of a file's name: the upload of the file's last request,
// which the write runs in the background after its operation ended, has ended as well.
class CUploadWait : public CResource {
 public:
  CStatus Wait(CSystem& system, CCloudConnection* connection, const CString& name) {
    if (!connection) return {};
    m_pConnection = connection;
    m_name = name;
    auto* op = new COperation();
    op->SetResource(0, this);
    return Run(system, op);
  }
  CStatus ThreadProc(COperation& op) override {
    // Parked: the connection enters this again when the name is let go.
    if (m_pConnection->ParkIfBusy(m_name, op)) return {};
    op.Complete(CStatus());
    return {};
  }

 private:
  CCloudConnection* m_pConnection = nullptr;
  CString m_name;
};

void RunWorkers(unsigned count, const std::function<void()>& body) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(body);
  for (auto& t : threads) t.join();
}

}  // namespace

struct CArchiveHost::Endpoint {
  CChanger* changer = nullptr;  // owned below
  std::unique_ptr<CChanger> owned;
  std::string typeName;
  std::string serial;
  CStatus init;       // of the initialisation: an endpoint that failed it is never online
  CStatus inventory;  // of the inventory at the start
};

struct CArchiveHost::Volume {
  std::string name;
  std::string typeName;
  std::string serial;
  std::string bucket;
  CVolume* volume = nullptr;  // the system owns it
  std::unique_ptr<CArchiveFileSystem> fileSystem;
  CMedium* medium = nullptr;  // null while its endpoint does not show the bucket
  CDrive* drive = nullptr;    // where the medium is mounted
  std::string path;           // the state file
  // Another process writes the volume: its catalogue is read beside that writer, and archives
  // into it are refused (this failure) until that process is done.
  CStatus inUse;
  CPersistanceEngine::CNode loaded;  // the file system's values as last loaded or saved
  bool synced = false;               // closed by a sync: restores only

  CCloudFileSystem* Cloud() const { return dynamic_cast<CCloudFileSystem*>(fileSystem.get()); }
};

CArchiveHost::CArchiveHost(ArchiveHostOptions options) : m_options(std::move(options)) {}

CArchiveHost::~CArchiveHost() {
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
  if (ReadFile(path, text).Succeeded()) {
    CSystemID parsed;
    CString t = W(text);
    t.Trim();
    CStatus s = CSystemID::FromString(t, parsed);
    if (s.Failed()) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path));
    id = parsed.GetValue();
    // The data folder's volumes belong to the id it has: taking another would orphan them.
    if (given && given != id)
      return Invalid(__FILE__, __LINE__, "system id " + m_options.systemId + ": the data folder's host is " + Trimmed(t));
    return {};
  }
  // A host rebuilt after losing its data folder takes the id it had, and with it the metadata
  // bucket that holds its catalogue copies. A new host: a random id, so that two hosts on one
  // endpoint name their buckets apart.
  std::random_device rd;
  id = given;
  while (id == 0) id = DWORD(rd());
  return WriteAtomically(path, U(CSystemID(id).ToString()) + "\n");
}

CStatus CArchiveHost::Start() {
  if (m_started) return {};
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    std::error_code ec;
    if (m_options.dataDirectory.empty()) return Invalid(__FILE__, __LINE__, "data folder");
    fs::create_directories(m_options.dataDirectory + "/volumes", ec);
    if (ec) return Errno(__FILE__, __LINE__, ec.value(), "data folder " + m_options.dataDirectory);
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
  if (!dir) return Errno(__FILE__, __LINE__, errno, "plug-in folder " + folder);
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
    CStatus s = factory->Initialise();
    if (s.Failed()) {
      m_pluginFailures.emplace_back(U(name), s);
      continue;
    }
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
      // An endpoint that cannot be reached arms its reconnect poll here and comes online when
      // the poll's inventory succeeds.
      if (e->init.Succeeded()) e->inventory = m_system->CheckInventory(false, false, false, changer);
      m_endpoints.push_back(std::move(e));
    }
    m_factories.push_back(std::move(factory));
  }
  return {};
}

CArchiveHost::Endpoint* CArchiveHost::FindEndpoint(const std::string& typeName, const std::string& serial) {
  for (auto& e : m_endpoints)
    if (e->typeName == typeName && (serial.empty() || SameNoCase(e->serial, serial))) return e.get();
  return nullptr;
}

CArchiveHost::Endpoint* CArchiveHost::EndpointOf(CChanger* changer) {
  for (auto& e : m_endpoints)
    if (e->changer == changer) return e.get();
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

CArchiveHost::Volume* CArchiveHost::FindVolume(const std::string& name) {
  for (auto& v : m_volumes)
    if (v->name == name) return v.get();
  return nullptr;
}

CStatus CArchiveHost::LoadVolumes() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::directory_iterator it(m_options.dataDirectory + "/volumes", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".vol") paths.push_back(it->path().string());
  if (ec) return Errno(__FILE__, __LINE__, ec.value(), m_options.dataDirectory + "/volumes");
  std::sort(paths.begin(), paths.end());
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
  s = v->volume->OpenCatalogue(true, false);
  if (s.GetErrorCode() == kSharingViolation) {
    v->inUse = s;
    s = v->volume->OpenCatalogue(false, true);
  }
  if (s.Failed()) return s;
  s = v->fileSystem->SetVolume(v->volume);
  if (s.Failed()) return s;
  v->volume->SetFileSystem(v->fileSystem.get());
  Resolve(*v);
  m_volumes.push_back(std::move(v));
  return {};
}

// The bucket is found among the media of its endpoint. An endpoint that was offline when the
// host started shows its buckets once its reconnect poll has inventoried them.
void CArchiveHost::Resolve(Volume& v) {
  if (v.medium) return;
  Endpoint* e = FindEndpoint(v.typeName, v.serial);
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
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(name));
    Describe(*v, volume);
    return {};
  });
}

CStatus CArchiveHost::ListEndpoints(std::vector<ArchiveHostEndpoint>& endpoints) {
  endpoints.clear();
  for (auto& e : m_endpoints) {
    ArchiveHostEndpoint out;
    out.typeName = e->typeName;
    out.serial = e->serial;
    out.online = e->init.Succeeded() && !e->changer->IsFailed();
    if (e->init.Failed())
      out.status = e->init;
    else if (!out.online)
      out.status = e->inventory.Failed() ? e->inventory
                                         : CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed,
                                                            CString(u"the endpoint does not answer"), W(e->serial));
    out.media = e->changer->GetMediaSet().Count();
    endpoints.push_back(out);
  }
  return {};
}

CStatus CArchiveHost::ListMedia(std::vector<ArchiveHostMedium>& media, const std::string& serial) {
  media.clear();
  for (auto& e : m_endpoints) {
    if (!serial.empty() && !SameNoCase(e->serial, serial)) continue;
    for (CMedium* medium : e->changer->GetMediaSet().Snapshot()) {
      ArchiveHostMedium m;
      m.serial = e->serial;
      m.bucket = U(medium->GetIdentity().GetText());
      for (auto& v : m_volumes)
        if (v->bucket == m.bucket && SameNoCase(v->serial, e->serial)) m.volume = v->name;
      media.push_back(m);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Mounting

CStatus CArchiveHost::Mount(Volume& v) {
  if (v.drive) return {};
  Resolve(v);
  if (!v.medium)
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v.name), W(v.bucket), W(v.serial));
  CChanger* changer = v.medium->GetLocation().pChanger;
  if (!changer) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v.name), W(v.bucket));
  CDriveGroup& drives = changer->GetDriveGroup();
  CDrive* free = nullptr;
  for (std::size_t i = 0; i < drives.Count() && !free; ++i)
    if (!drives.Get(i)->GetMedium()) free = drives.Get(i);
  if (!free) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFreeConnection, W(v.serial));
  CStatus s = Run(*m_system, new CDriveOperation(free, CDriveOperation::Mount, v.medium));
  if (s.Succeeded()) v.drive = free;
  return s;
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

// ---------------------------------------------------------------------------------------------
// Creating a volume

CStatus CArchiveHost::CreateVolume(const std::string& name, const ArchiveHostVolumeOptions& options,
                                   ArchiveHostVolume& created) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    if (name.empty() || name.size() > 63 ||
        std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || (unsigned char)c < 0x20; }))
      return Invalid(__FILE__, __LINE__, "volume name \"" + name + "\" (1 to 63 characters, no '/', '\\' or control characters)");
    if (FindVolume(name)) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists, W(name));
    if (options.writeStrategy > 2)
      return Invalid(__FILE__, __LINE__, "write strategy " + std::to_string(options.writeStrategy) + " (1 or 2)");
    if (options.blockSize != 0 && options.blockSize < kMinBlockSize)
      return Invalid(__FILE__, __LINE__, "block size " + std::to_string(options.blockSize) + " (5242880 bytes at least)");

    CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
    auto v = std::make_unique<Volume>();
    v->name = name;
    v->typeName = options.typeName;
    v->fileSystem.reset(registry ? registry->Create(W(options.typeName), m_system.get()) : nullptr);
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(options.typeName));
    if (options.writeStrategy) cloud->SetWriteStrategy(options.writeStrategy);

    // The next number of the type's volume set.
    const DWORD setNumber = cloud->GetDefaultVolumeSetID(nullptr).GetNumber();
    DWORD number = 1;
    for (auto& other : m_volumes) {
      const CVolumeID id = other->volume->GetID();
      if (id.GetVolumeSetID().GetNumber() == setNumber) number = std::max(number, id.GetNumber() + 1);
    }
    const CVolumeID id(CVolumeSetID(m_system->GetSystemID(), setNumber), number);

    CMedium* medium = nullptr;
    CStatus s = v->fileSystem->AllocateMedium(id, W(options.serial), 0, 1, medium);
    if (s.Failed()) return s;
    if (!medium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium, id.ToString());
    CChanger* changer = medium->GetLocation().pChanger;
    Endpoint* endpoint = EndpointOf(changer);
    auto forget = [&] {
      if (changer) changer->Forget(medium).Ignored();
    };
    if (!endpoint) {
      forget();
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(name));
    }
    v->serial = endpoint->serial;
    v->bucket = U(medium->GetIdentity().GetText());
    v->medium = medium;
    v->path = m_options.dataDirectory + "/volumes/" + U(id.ToString()) + ".vol";

    s = m_system->CreateVolume(id.GetVolumeSetID(), id.GetNumber(), W(name), v->volume);
    if (s.Succeeded()) s = v->fileSystem->SetVolume(v->volume);
    if (s.Failed()) {
      forget();
      return s;
    }
    v->volume->SetFileSystem(v->fileSystem.get());
    v->volume->AddReplica(medium, 0);
    // The first volume of a set lets its file system give the set what it keeps of it.
    CVolumeSet* set = v->volume->GetVolumeSet();
    if (set && set->GetVolumes().Count() == 1) s = v->fileSystem->InitialiseNewVolumeSet(set, v->volume);
    if (s.Failed()) {
      v->volume->SetFileSystem(nullptr);
      forget();
      return s;
    }

    s = Mount(*v);
    if (s.Succeeded()) {
      s = Run(*m_system, NewOperation(*v->fileSystem, v->volume, kvkind::Format));
    }
    // A block size of the volume's own replaces the setting's, in the bucket as well.
    if (s.Succeeded() && options.blockSize) {
      cloud->SetFileSystemBlockSize(options.blockSize);
      if (auto* container = dynamic_cast<CCloudContainer*>(medium)) {
        container->SetAttribute(CString(u"Korvane_BlockSize"), kv::Format(u"%u", options.blockSize));
        s = container->UploadAttributes();
      }
    }
    CStatus d = Dismount(*v);
    if (s.Succeeded()) s = d;
    if (s.Succeeded()) s = v->volume->OpenCatalogue(true, false);
    if (s.Succeeded()) s = SaveVolume(*v);
    if (s.Failed()) {
      // Nothing is kept of a volume that is not usable: the host forgets it (a bucket made in
      // the store stays, empty or half formatted, for the administrator to remove).
      v->volume->CloseCatalogue().Ignored();
      v->volume->SetFileSystem(nullptr);
      forget();
      v->medium = nullptr;
      return s;
    }
    Volume* kept = v.get();
    m_volumes.push_back(std::move(v));
    Describe(*kept, created);
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// The catalogue

// The catalogue's event log is replayed in block order: archives make versions, renames move a
// file (or every file under a directory) to its new path, deletes remove it. What is left is the
// newest version of every file as it stands now, and the directories that were made. Files are
// kept by the name their objects have: the records of file renames and deletes name the objects,
// and a directory rename moves the names that the catalogue shows, not the objects.
CStatus CArchiveHost::ReadCatalogue(Volume& v, std::vector<ArchiveHostEntry>& entries,
                                    std::vector<std::string>* directories) {
  entries.clear();
  if (directories) directories->clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    CFileListInternal* list = v.volume->GetCatalogue();
    if (!list || !v.volume->IsCatalogueOpen())
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v.name));
    std::map<std::string, ArchiveHostEntry> files;
    std::set<std::string> made;
    auto under = [](const std::string& path, const std::string& folder) {
      return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    };
    for (auto it = list->begin(0), end = list->end(0); !(it == end); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      const std::string path = PlainPath(CString(item->GetDisplayName()));
      switch (item->GetKind()) {
        case CatalogueType::Archive: {
          auto* record = static_cast<CCatArchive*>(item);
          const DWORD g = record->GetGeneration(), ver = record->GetVersion();
          auto found = files.find(path);
          if (found != files.end() &&
              (found->second.generation != g ? found->second.generation > g : found->second.version > ver))
            break;
          ArchiveHostEntry& e = files[path];
          e.path = e.stored = path;
          e.size = record->FragmentFileSize();
          e.version = ver;
          e.generation = g;
          e.block = record->GetBlockNumber();
          break;
        }
        case CatalogueType::Rename: {
          // A rename's keys are the file's generation and version under its new name.
          auto found = files.find(path);
          if (found == files.end()) break;
          ArchiveHostEntry moved = found->second;
          files.erase(found);
          moved.path = moved.stored = NewPathOf(CString(item->GetNewPath()));
          moved.generation = item->GetGenerationKey();
          moved.version = item->GetVersionKey();
          files[moved.stored] = moved;
          break;
        }
        case CatalogueType::Delete:
          files.erase(path);
          break;
        case CatalogueType::CreateDirectory:
          made.insert(path);
          break;
        case CatalogueType::RenameDirectory: {
          const std::string target = NewPathOf(CString(item->GetNewPath()));
          for (auto& [stored, e] : files)
            if (under(e.path, path)) e.path = target + e.path.substr(path.size());
          std::set<std::string> dirs;
          for (const std::string& d : made)
            dirs.insert(d == path ? target : under(d, path) ? target + d.substr(path.size()) : d);
          made = std::move(dirs);
          break;
        }
        case CatalogueType::DeleteDirectory:
          made.erase(path);
          break;
        default:
          break;
      }
    }
    for (auto& [stored, e] : files) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const ArchiveHostEntry& a, const ArchiveHostEntry& b) { return a.path < b.path; });
    if (directories) directories->assign(made.begin(), made.end());
    return {};
  });
}

CStatus CArchiveHost::Catalogue(const std::string& volume, std::vector<ArchiveHostEntry>& entries) {
  Volume* v = FindVolume(volume);
  if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
  return ReadCatalogue(*v, entries);
}

CStatus CArchiveHost::CatalogueRecords(const std::string& volume, std::vector<ArchiveHostRecordLine>& records) {
  records.clear();
  Volume* v = FindVolume(volume);
  if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    CFileListInternal* list = v->volume->GetCatalogue();
    if (!list || !v->volume->IsCatalogueOpen())
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v->name));
    static const char* const kKinds[] = {"archive", "rename", "delete", "security", "sync",
                                         "directory", "mkdir", "mvdir", "rmdir", "extent"};
    for (auto it = list->begin(0), end = list->end(0); !(it == end); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      ArchiveHostRecordLine line;
      line.block = item->GetBlockNumber();
      const BYTE kind = item->GetKind();
      line.kind = kind < std::size(kKinds) ? kKinds[kind] : std::to_string(kind);
      if (kind != CatalogueType::Sync) line.path = PlainPath(CString(item->GetDisplayName()));
      if (LPCWSTR target = item->GetNewPath()) line.newPath = NewPathOf(CString(target));
      if (kind != CatalogueType::Sync) line.recorded = U(CString(item->GetDisplayName()));
      if (item->GetGenerationKey() != CPathCmp::NoKey && kind != CatalogueType::Sync) {
        line.generation = item->GetGenerationKey();
        line.version = item->GetVersionKey();
      }
      if (kind == CatalogueType::Archive) {
        auto* archive = static_cast<CCatArchive*>(item);
        line.size = archive->GetFileSize();
        line.time = archive->GetCreationTime();
      } else if (kind == CatalogueType::CreateDirectory) {
        line.time = static_cast<CCatCreateDirectory*>(item)->GetCreationTime();
      }
      records.push_back(std::move(line));
    }
    return CStatus();
  });
}

CStatus CArchiveHost::FindVolume(ULONGLONG identifier, std::string& name) {
  for (auto& v : m_volumes) {
    if (identifier != 0 && VolumeIdentifierOf(v->volume->GetID(), GetSystemNumber()) == identifier) {
      name = v->name;
      return {};
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%016llX", (unsigned long long)identifier);
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(text));
}


// ---------------------------------------------------------------------------------------------
// Archive and restore

CStatus CArchiveHost::Archive(const std::string& volume, const std::string& folder, ArchiveHostSummary& summary,
                              const ArchiveHostProgressCallback& progress) {
  summary = ArchiveHostSummary();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    CStatus writable = Writable(*v);
    if (writable.Failed()) return writable;
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(v->typeName));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Errno(__FILE__, __LINE__, errno, folder);
    if (!S_ISDIR(st.st_mode)) return Errno(__FILE__, __LINE__, ENOTDIR, folder);

    std::vector<FileItem> files;
    std::string root = fs::absolute(folder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    Walk(root, "", files, summary.failures);
    // Each archive of a path is its next version.
    std::vector<ArchiveHostEntry> entries;
    CStatus s = ReadCatalogue(*v, entries);
    if (s.Failed()) return s;
    std::map<std::string, DWORD> versions;
    std::map<std::string, std::string> movedAway;  // object name -> where a directory rename shows it
    for (const auto& e : entries) {
      versions[e.path] = e.version;
      if (e.stored != e.path) movedAway[e.stored] = e.path;
    }
    // Writes an earlier run left unfinished: one whose file is unchanged is written again as the
    // same version at its own blocks; any other is dropped.
    CPendingWrites pending(PendingFolder(*v), U(v->volume->GetIDAsString()));
    std::vector<PendingWrite> unfinished;
    std::vector<CStatus> setAside;
    s = pending.Load(unfinished, setAside);
    if (s.Failed()) return s;
    // A record that cannot be read costs its resume only: its file is written anew.
    for (const CStatus& bad : setAside) CEventLog::LogStatus(bad);
    std::map<std::string, const PendingWrite*> resumable;
    for (const PendingWrite& w : unfinished) resumable[w.path] = &w;
    ULONGLONG bytes = 0;
    for (auto f = files.begin(); f != files.end();) {
      // The objects of this name hold a file that a directory rename showed elsewhere: a new
      // version here would write over them.
      if (auto taken = movedAway.find(f->relative); taken != movedAway.end()) {
        summary.failures.push_back({f->relative, CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists,
                                                                  W(f->relative), W("objects of " + taken->second))});
        f = files.erase(f);
        continue;
      }
      f->version = versions[f->relative] + 1;
      if (auto w = resumable.find(f->relative); w != resumable.end()) {
        const PendingWrite& p = *w->second;
        // The version the catalogue does not hold yet, of the same file.
        if (p.SameFile(f->relative, f->size, f->creationTime) && p.version == f->version &&
            p.generation == f->generation)
          f->resumed = &p;
      }
      bytes += f->size;
      ++f;
    }
    std::set<const PendingWrite*> kept;
    for (const FileItem& f : files)
      if (f.resumed) kept.insert(f.resumed);

    s = Mount(*v);
    if (s.Failed()) return s;
    // An upload that failed in an earlier run put the bucket in alert, and that run reported it
    // with its files: this run starts clean, and an alert raised now is one of its own uploads.
    if (v->medium->GetAlertStatus().Failed()) {
      v->medium->SetAlertStatus(CStatus());
      v->volume->SetAlert(false);
    }
    s = PlaceNextBlock(*v, unfinished);
    if (s.Failed()) {
      Dismount(*v).Ignored();
      return s;
    }
    // Dropped writes leave their blocks behind, unlisted: the next block is past them already.
    for (const PendingWrite& w : unfinished)
      if (!kept.count(&w)) pending.Remove(w);
    auto kernel = std::make_unique<CKernelInterface>(W("Archive " + root), kNamespace, root);
    CWorkQueue queue(files, bytes, progress);
    const unsigned workers = std::min<unsigned>(Parallelism(*v), unsigned(std::max<std::size_t>(files.size(), 1)));
    // The waiters are resources of the scheduler: they live as long as the host, and later
    // archives use them again.
    while (m_resources.size() < workers) m_resources.push_back(std::make_unique<CUploadWait>());
    std::vector<CUploadWait*> waiters;
    for (unsigned i = 0; i < workers; ++i) waiters.push_back(static_cast<CUploadWait*>(m_resources[i].get()));
    std::mutex catalogueLock;
    std::vector<PendingWrite> done;  // under catalogueLock
    std::atomic<unsigned> nextWorker{0};
    // A file counts when the store holds it: what is handed to the store ahead of that (a whole
    // object at once) would show a rate the store never reached.
    queue.StartTicker([](ULONGLONG done) { return done; });
    RunWorkers(workers, [&] {
      const unsigned worker = nextWorker++;
      while (FileItem* f = queue.Next()) {
        CStatus r = Guard(__FILE__, __LINE__, [&]() -> CStatus {
          // A write of several blocks that the store may hold in part is recorded with its run
          // of blocks, so that a write cut short is repeated at the same blocks and sends only
          // what the store shows it lacks (its resume count comes from what the medium holds past
          // its first block). A repeat runs at its recorded first block. A new write is left to
          // the archive operation, which hands out its run and derives no resume count: only a
          // true repeat may take parts the store lists for the object (an upload another write of
          // the name left open holds other bytes of the same lengths). The record is made as
          // soon as the run is known, once its blocks are handed to the store and before the
          // object is committed. A write of one block is one request, which stored the object or
          // did not: repeating it costs what resuming it would, so it takes no record.
          PendingWrite write;
          write.first = CArchiveFileSystemOperation::Unassigned;
          const DWORD blockSize = cloud->GetBlockSize(f->size);
          const bool recorded = f->resumed || (blockSize && f->size > blockSize);
          if (f->resumed) write = *f->resumed;
          CUserGeneration file(kernel.get(), ServiceName(f->relative), f->fragment, f->generation, f->version);
          CArchiveFileSystemOperation* op = v->fileSystem->NewOperation(CPriority(), CResourceAffinity(), v->volume,
                                                                        refcnt_ptr<CCachedRequestOperation>());
          if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CArchiveFileSystemOperation));
          op->SetKind(kvkind::Archive);
          op->m_pFragment = &file;
          file.SetCreationTime(f->creationTime);
          op->m_nFileSize = op->m_nFragmentSize = op->m_nLength = f->size;
          // The host writes the catalogue record itself, once the store holds the whole file: a
          // file whose read or upload fails must not be listed as archived.
          op->m_bNoAccounting = true;
          op->m_nRequestedBlock = write.first;
          CStatus r = Run(*m_system, op);
          if (r.Succeeded() && recorded && !f->resumed) {
            write.path = f->relative;
            write.generation = f->generation;
            write.version = f->version;
            write.size = f->size;
            write.modified = f->creationTime;
            write.first = file.GetPropagatedInfo().StartBlock;
            write.count = cloud::CeilDiv(f->size, blockSize);
            // Without its record the write is only not resumable: a cut makes the next archive
            // send the file whole.
            CStatus a = pending.Add(write);
            if (a.Failed()) {
              CEventLog::LogStatus(a);
              write.first = CArchiveFileSystemOperation::Unassigned;
            }
          }
          if (r.Succeeded()) r = waiters[worker]->Wait(*m_system, dynamic_cast<CCloudConnection*>(v->drive),
                                                       file.GetAnchoredName());
          // A failed upload puts the bucket in alert; from then on nothing counts as stored.
          if (r.Succeeded() && v->medium) r = v->medium->GetAlertStatus();
          if (r.Failed()) return r;
          CString path = file.GetCatalogueFileName();
          path.Replace(u'\\', u'/');
          // One fragment holds the whole file: its fragment size is what the volume counts the
          // file's blocks by when it finds where the next archive starts.
          CCatArchive record(file.GetPropagatedInfo().StartBlock, path.GetString(), f->size, f->size, f->size,
                             f->creationTime, 0, f->fragment, f->generation, f->version);
          std::lock_guard<std::mutex> g(catalogueLock);
          r = v->volume->AppendCatalogue(record);
          if (r.Succeeded() && write.first != CArchiveFileSystemOperation::Unassigned) done.push_back(write);
          return r;
        });
        queue.Done(*f, r, summary);
      }
    });
    CStatus uploads = WaitForUploads(*v);
    summary.seconds = queue.Seconds();
    CStatus committed;
    if (CFileListInternal* list = v->volume->GetCatalogue()) {
      const DWORD rc = list->Commit();
      if (rc) committed = CErrorNumber::OsError(__FILE__, __LINE__, rc);
    }
    // Only a committed catalogue holds the files: until then their writes stay pending.
    if (committed.Succeeded())
      for (const PendingWrite& w : done) pending.Remove(w);
    CStatus saved = SaveVolume(*v);
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (uploads.Failed()) return uploads;
    if (committed.Failed()) return committed;
    if (saved.Failed()) return saved;
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  });
}

std::string CArchiveHost::PendingFolder(Volume& v) {
  return m_options.dataDirectory + "/pending/" + U(v.volume->GetIDAsString());
}

// Where the next run starts. The file system finds it from the catalogue's end the first time it
// hands out blocks, and refuses to go on when the medium holds blocks past that end, since going
// on from the catalogue would write over them. Past the catalogue's end lie only the host's own
// writes that did not end (cut short by a kill, or failed): their runs are in the pending
// records, and the medium's last written block says how far the store got. The counter is set
// from the catalogue first, before the medium's block is known, and then moved past both: no
// block is handed out twice and no refusal is needed. The medium's last written block is read
// from the store (the container's attribute), as a repeated write's resume count depends on it:
// a process that did not write the blocks knows nothing of them otherwise.
CStatus CArchiveHost::PlaceNextBlock(Volume& v, const std::vector<PendingWrite>& pending) {
  CCloudFileSystem* cloud = v.Cloud();
  ULONGLONG next = 0;
  CStatus s = cloud->AllocateBlocks(v.volume, v.medium, 0, next);
  if (s.Succeeded()) s = Run(*m_system, new CDriveOperation(v.drive, CDriveOperation::ReadLastWrittenBlock, v.medium));
  if (s.Failed()) return s;
  ULONGLONG end = next;
  const ULONGLONG last = v.medium->GetLastWrittenBlock(1);
  if (last != CMedium::NoBlock) end = std::max(end, last);
  for (const PendingWrite& w : pending) end = std::max(end, w.first + w.count);
  ULONGLONG skipped = 0;
  return end > next ? cloud->AllocateBlocks(v.volume, v.medium, end - next, skipped) : CStatus();
}

CStatus CArchiveHost::Restore(const std::string& volume, const std::string& folder, const std::string& prefix,
                              ArchiveHostSummary& summary, const ArchiveHostProgressCallback& progress) {
  summary = ArchiveHostSummary();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Errno(__FILE__, __LINE__, ec.value(), folder);
    std::string root = fs::absolute(folder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    std::vector<ArchiveHostEntry> entries;
    CStatus s = ReadCatalogue(*v, entries);
    if (s.Failed()) return s;
    std::vector<FileItem> files;
    ULONGLONG bytes = 0;
    for (const auto& e : entries) {
      if (e.path.compare(0, prefix.size(), prefix) != 0) continue;
      FileItem f;
      f.relative = e.path;
      f.size = e.size;
      f.version = e.version;
      f.generation = e.generation;
      f.block = e.block;
      f.stored = e.stored;
      files.push_back(f);
      bytes += e.size;
    }
    // Generations and fragments as the catalogue recorded them (one fragment per file).
    s = Mount(*v);
    if (s.Failed()) return s;
    auto kernel = std::make_unique<CKernelInterface>(W("Restore " + root), kNamespace, root);
    // A file whose directory was renamed is read under its objects' name into a staging folder
    // of its own and then moved to the name the catalogue shows.
    const std::string staging = root + "/.kvhost-moved";
    auto movedKernel = std::make_unique<CKernelInterface>(W("Restore moved " + root), kNamespace, staging);
    CWorkQueue queue(files, bytes, progress);
    const unsigned workers = std::min<unsigned>(Parallelism(*v), unsigned(std::max<std::size_t>(files.size(), 1)));
    // What the files in flight hold on disk so far counts for the progress.
    std::mutex currentLock;
    std::vector<std::string> current(workers);
    queue.StartTicker([&](ULONGLONG done) {
      std::lock_guard<std::mutex> g(currentLock);
      ULONGLONG partial = 0;
      for (const std::string& path : current) {
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) partial += ULONGLONG(st.st_size);
      }
      return done + partial;
    });
    std::atomic<unsigned> nextWorker{0};
    RunWorkers(workers, [&] {
      const unsigned worker = nextWorker++;
      while (FileItem* f = queue.Next()) {
        CStatus r = Guard(__FILE__, __LINE__, [&]() -> CStatus {
          const std::string local = root + "/" + f->relative;
          struct CCurrent {
            std::mutex& lock;
            std::string& slot;
            CCurrent(std::mutex& l, std::string& s, const std::string& path) : lock(l), slot(s) {
              std::lock_guard<std::mutex> g(lock);
              slot = path;
            }
            ~CCurrent() {
              std::lock_guard<std::mutex> g(lock);
              slot.clear();
            }
          } currentFile(currentLock, current[worker], local);
          std::error_code e;
          fs::create_directories(fs::path(local).parent_path(), e);
          if (e) return Errno(__FILE__, __LINE__, e.value(), fs::path(local).parent_path().string());
          // What is there goes: a longer old file would keep its tail otherwise.
          if (::unlink(local.c_str()) != 0 && errno != ENOENT) return Errno(__FILE__, __LINE__, errno, local);
          if (f->size == 0) {
            const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return Errno(__FILE__, __LINE__, errno, local);
            ::close(fd);
            return {};
          }
          const bool moved = !f->stored.empty() && f->stored != f->relative;
          const std::string written = moved ? staging + "/" + f->stored : local;
          CUserGeneration target(moved ? movedKernel.get() : kernel.get(), ServiceName(moved ? f->stored : f->relative),
                                 f->fragment, f->generation, f->version);
          target.SetByteCount(f->size);
          // A written fragment: under write strategy 1 its object's name carries its version.
          _KV_FRAGMENT_INFO info;
          info.StartBlock = f->block;
          target.SetFragmentInfo(info);
          CArchiveFileSystemOperation* op = v->fileSystem->NewOperation(CPriority(), CResourceAffinity(), v->volume,
                                                                        refcnt_ptr<CCachedRequestOperation>());
          if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CArchiveFileSystemOperation));
          op->SetKind(kvkind::Restore);
          op->m_pFragmentFile = &target;
          op->m_nOffset = 0;
          op->m_nLength = 0;  // the whole fragment
          op->m_hHandle = &target;
          CStatus result = Run(*m_system, op);
          target.Close();
          if (result.Succeeded()) {
            struct stat st {};
            if (::stat(written.c_str(), &st) != 0) return Errno(__FILE__, __LINE__, errno, written);
            if (ULONGLONG(st.st_size) != f->size) {
              ::unlink(written.c_str());
              return CErrorGenMessage(__FILE__, __LINE__, kvcode::MissingRead, W(f->relative),
                                      kv::Format(u"%I64u of %I64u bytes", ULONGLONG(st.st_size), f->size));
            }
            if (moved && ::rename(written.c_str(), local.c_str()) != 0) {
              const int err = errno;
              ::unlink(written.c_str());
              return Errno(__FILE__, __LINE__, err, local);
            }
          } else {
            ::unlink(written.c_str());
          }
          return result;
        });
        queue.Done(*f, r, summary);
      }
    });
    summary.seconds = queue.Seconds();
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  });
}

// ---------------------------------------------------------------------------------------------
// Changes after the archive: sync, namespace changes, file properties

namespace {

// The service's anchored name of a path of the namespace: without the namespace, '\' separated,
// as the archive names the file's objects.
CString Anchored(const std::string& relative) {
  CString name = W(relative);
  name.Replace(u'/', u'\\');
  return name;
}

// Paths given by the user name something inside the volume: relative, plain elements only.
CStatus CheckPath(const std::string& path) {
  bool bad = path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos;
  for (std::size_t start = 0; !bad && start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string element = path.substr(start, end - start);
    bad = element.empty() || element == "." || element == ".." ||
          std::any_of(element.begin(), element.end(), [](char c) { return (unsigned char)c < 0x20; });
    start = end + 1;
  }
  if (bad) return Invalid(__FILE__, __LINE__, "path \"" + path + "\" (relative, '/' separated, no empty, . or .. element)");
  return {};
}

bool IsUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The security information an SDDL text asks to set: one bit per part it holds (owner, group,
// DACL, SACL). Parts are told by their letter and colon outside the ACEs' parentheses.
DWORD SddlInformation(const std::string& sddl) {
  DWORD information = 0;
  int depth = 0;
  for (std::size_t i = 0; i < sddl.size(); ++i) {
    const char c = sddl[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth != 0 || i + 1 >= sddl.size() || sddl[i + 1] != ':') continue;
    switch (c) {
      case 'O': information |= OWNER_SECURITY_INFORMATION; break;
      case 'G': information |= GROUP_SECURITY_INFORMATION; break;
      case 'D': information |= DACL_SECURITY_INFORMATION; break;
      case 'S': information |= SACL_SECURITY_INFORMATION; break;
      default: break;
    }
  }
  return information;
}

CStatus Commit(CVolume& volume) {
  CFileListInternal* list = volume.GetCatalogue();
  if (!list || !list->IsOpen()) return {};
  const DWORD rc = list->Commit();
  return rc ? CErrorNumber::OsError(__FILE__, __LINE__, rc) : CStatus();
}

}  // namespace

CStatus CArchiveHost::Writable(Volume& v) {
  if (v.inUse.Failed()) {
    CStatus busy = CErrorNumber::OsError(__FILE__, __LINE__, kSharingViolation);
    busy.GetError()->AddInsert(W("volume " + v.name + " is being written by another process"));
    return busy;
  }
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

// ---------------------------------------------------------------------------------------------
// Vendor-unique operations

CStatus CArchiveHost::CallUniqueOperations(const ArchiveHostUniqueTarget& target,
                                           const std::vector<ArchiveHostUniqueCall>& calls,
                                           std::vector<ArchiveHostUniqueOutcome>& outcomes) {
  outcomes.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    auto findStore = [&](const std::string& serial) -> Endpoint* {
      for (auto& e : m_endpoints)
        if (SameNoCase(e->serial, serial)) return e.get();
      return nullptr;
    };
    auto findMedium = [&](const std::string& serial, const std::string& bucket, CMedium*& medium) -> CStatus {
      Endpoint* e = findStore(serial);
      if (!e) return Invalid(__FILE__, __LINE__, "store \"" + serial + "\"");
      medium = FindBucket(*e, bucket);
      if (!medium) return Invalid(__FILE__, __LINE__, "container \"" + bucket + "\" of \"" + serial + "\"");
      return {};
    };
    Endpoint* e = findStore(target.serial);
    if (!e) return Invalid(__FILE__, __LINE__, "store \"" + target.serial + "\"");
    CMedium* medium = nullptr;
    if (!target.bucket.empty()) {
      CStatus s = findMedium(target.serial, target.bucket, medium);
      if (s.Failed()) return s;
    }
    // Other media in the store's drives are none of these calls' business: let them go first,
    // so that a drive is free and the container is in none.
    CStatus s = DismountOthers(e->changer, nullptr);
    if (s.Failed()) return s;
    CDriveGroup& drives = e->changer->GetDriveGroup();
    CDrive* drive = nullptr;
    for (std::size_t i = 0; i < drives.Count() && !drive; ++i)
      if (!drives.Get(i)->GetMedium()) drive = drives.Get(i);
    if (!drive) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFreeConnection, W(target.serial));

    HostUniqueTables tables;
    s = LoadUniqueTables(m_options.pluginDirectory, target.library.empty() ? U(drive->GetTypeName()) : target.library,
                         tables);
    if (s.Failed()) return s;
    if (medium) {
      s = Run(*m_system, new CDriveOperation(drive, CDriveOperation::Mount, medium));
      if (s.Failed()) return s;
    }
    for (const ArchiveHostUniqueCall& call : calls) {
      outcomes.emplace_back();
      CMedium* argument = drive->GetMedium();
      if (!call.mediumBucket.empty()) {
        CStatus found = findMedium(call.mediumSerial, call.mediumBucket, argument);
        if (found.Failed()) {
          outcomes.back().status = found;
          continue;
        }
      }
      outcomes.back().status = Guard(__FILE__, __LINE__, [&]() -> CStatus {
        CallUniqueEntry(tables, drive, argument, call, outcomes.back());
        return outcomes.back().status;
      });
    }
    return medium ? Run(*m_system, new CDriveOperation(drive, CDriveOperation::Demount, medium)) : CStatus();
  });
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
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    if (v->synced) return {};  // closed already: nothing left to do
    CStatus s = Writable(*v);
    if (s.Failed()) return s;
    s = Mount(*v);
    if (s.Failed()) return s;
    CChanger* changer = v->medium->GetLocation().pChanger;
    // The copy is taken from the catalogue's last commit.
    s = Commit(*v->volume);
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
  });
}

CStatus CArchiveHost::RunNamespace(Volume& v, DWORD kind, const std::string& path, const std::string& target,
                                   const ArchiveHostEntry* file, const std::vector<BYTE>* descriptor, DWORD information,
                                   const std::string& sddl) {
  CStatus s = Mount(v);
  if (s.Failed()) return s;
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
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    CStatus s = Writable(*v);
    if (s.Failed()) return s;
    return change(v);
  });
}

CStatus CArchiveHost::Rename(const std::string& volume, const std::string& path, const std::string& newPath) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckPath(newPath);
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

CStatus CArchiveHost::CreateDirectory(const std::string& volume, const std::string& path) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckPath(path);
    Tree tree;
    if (s.Succeeded()) s = ReadCatalogue(*v, tree.files, &tree.made);
    if (s.Failed()) return s;
    if (tree.IsFile(path) || tree.IsDirectory(path))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists, W(path), W("volume " + v->name));
    s = Mount(*v);
    if (s.Failed()) return s;
    // The file system keeps no directory of its own (it completes at once and writes nothing);
    // the creation is the catalogue's, as the service records it, under a block of its own.
    CArchiveFileSystemOperation* op = NewOperation(*v->fileSystem, v->volume, kvkind::CreateDirectory);
    if (op) {
      op->m_nKernelInterface = kNamespace;
      op->m_strAnchoredFileName = Anchored(path);
    }
    s = Run(*m_system, op);
    ULONGLONG block = 0;
    if (s.Succeeded() && v->Cloud()) s = v->Cloud()->AllocateBlocks(v->volume, v->medium, 1, block);
    if (s.Succeeded()) {
      CCatCreateDirectory record(block, kNamespace, W(path).GetString(), CCatalogueItem::CurrentTime());
      s = v->volume->AppendCatalogue(record);
    }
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

CStatus CArchiveHost::RenameDirectory(const std::string& volume, const std::string& path, const std::string& newPath) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s = CheckPath(newPath);
    Tree tree;
    if (s.Succeeded()) s = ReadCatalogue(*v, tree.files, &tree.made);
    if (s.Failed()) return s;
    if (!tree.IsDirectory(path))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path), W("volume " + v->name));
    if (newPath == path || IsUnder(newPath, path) || tree.IsFile(newPath) || tree.IsDirectory(newPath))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists, W(newPath), W("volume " + v->name));
    return RunNamespace(*v, kvkind::RenameDirectory, path, newPath, nullptr, nullptr, 0, {});
  });
}

CStatus CArchiveHost::SetSecurity(const std::string& volume, const std::string& path, const std::string& sddl,
                                  bool directory) {
  return Change(volume, [&](Volume* v) -> CStatus {
    CStatus s;
    const DWORD information = SddlInformation(sddl);
    if (information == 0) return Invalid(__FILE__, __LINE__, "SDDL \"" + sddl + "\" (no O:, G:, D: or S: part)");
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    const CString text = W(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.GetString(), SDDL_REVISION_1, &converted, &size)) {
      CStatus bad = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
      if (bad.GetError()) bad.GetError()->AddInsert(W("SDDL " + sddl));
      return bad;
    }
    std::vector<BYTE> descriptor(static_cast<const BYTE*>(converted), static_cast<const BYTE*>(converted) + size);
    LocalFree(converted);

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
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    return FileProperty(*v, path, false, tier);
  });
}

CStatus CArchiveHost::SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier) {
  return SetStorageTier(volume, path, tier, std::string());
}

CStatus CArchiveHost::SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier,
                                     const std::string& priority) {
  return Change(volume, [&](Volume* v) -> CStatus {
    if (tier.empty() || tier.find(',') != std::string::npos)
      return Invalid(__FILE__, __LINE__, "storage tier \"" + tier + "\"");
    // The store takes the priority with the tier change as "tier,priority", in the words its
    // rehydration header knows.
    std::string value = tier;
    if (!priority.empty()) {
      if (SameNoCase(priority, "standard"))
        value += ",Standard";
      else if (SameNoCase(priority, "high"))
        value += ",High";
      else
        return Invalid(__FILE__, __LINE__, "rehydration priority \"" + priority + "\" (standard or high)");
    }
    return FileProperty(*v, path, true, value);
  });
}

// ---------------------------------------------------------------------------------------------
// Volumes that outlive their host: recognition of buckets and rebuilding of catalogues

CStatus CArchiveHost::Recognise(const std::string& serial, std::vector<ArchiveHostRecognition>& results,
                                const std::string& only) {
  results.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    bool found = serial.empty();
    for (auto& e : m_endpoints) {
      if (!serial.empty() && !SameNoCase(e->serial, serial)) continue;
      found = true;
      if (e->init.Failed() || e->changer->IsFailed()) continue;
      for (CMedium* medium : e->changer->GetMediaSet().Snapshot()) {
        const std::string bucket = U(medium->GetIdentity().GetText());
        if (!only.empty() && bucket != only) continue;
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
    if (!found) return Invalid(__FILE__, __LINE__, "endpoint " + serial + " (see kvhost endpoints)");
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

}  // namespace

CStatus CArchiveHost::Rebuild(const std::string& volume, ArchiveHostRebuild& counts) {
  counts = ArchiveHostRebuild();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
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
    if (s.Failed()) return s;
    bool hadOld = false;
    if (::rename(file.c_str(), aside.c_str()) == 0)
      hadOld = true;
    else if (errno != ENOENT)
      s = Errno(__FILE__, __LINE__, errno, file);
    if (s.Succeeded()) s = v->volume->OpenCatalogue(true, false);

    CGetOperationContext* context = s.Succeeded() ? v->fileSystem->NewGetOperationContext(v->volume, v->medium) : nullptr;
    if (s.Succeeded() && !context) s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CGetOperationContext));
    while (s.Succeeded()) {
      CArchiveFileSystemOperation* op = NewOperation(*v->fileSystem, v->volume, kvkind::GetOperation);
      if (op) op->m_pGetOperationContext = context;
      s = Run(*m_system, op);
      if (s.Failed() || context->IsFinished()) break;
      CArchiveFileSystemOperation* found = context->m_pCurrentOperation;
      if (!found) {
        s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"GetOperation"));
        break;
      }
      ++counts.operations;
      CString anchored = found->m_strAnchoredFileName;
      anchored.Replace(u'\\', u'/');
      const std::string path = U(anchored);
      switch (found->GetKind()) {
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
        case kvkind::SetSecurity:
        case kvkind::SetDirectorySecurity: {
          // Run as a deferred change that the catalogue does not hold yet: the file system
          // records it and leaves the bucket, which holds it already, alone.
          CArchiveFileSystemOperation* record = NewOperation(*v->fileSystem, v->volume, found->GetKind());
          if (record) {
            record->m_nKernelInterface = found->m_nKernelInterface;
            record->m_nBlockNumber = found->m_nBlockNumber;
            record->m_strAnchoredFileName = found->m_strAnchoredFileName;
            record->m_strAnchoredTargetName = found->m_strAnchoredTargetName;
            record->m_nGeneration = found->m_nGeneration;
            record->m_nVersion = found->m_nVersion;
            record->m_nSecurityInformation = found->m_nSecurityInformation;
            record->m_cbDescriptor = found->m_cbDescriptor;
            record->m_pDescriptor = found->m_pDescriptor;
            record->m_strDescriptor = found->m_strDescriptor;
            record->m_bDeferred = true;
            record->m_bCatalogued = false;
          }
          s = Run(*m_system, record);
          ++counts.securities;
          break;
        }
        default:
          s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%u", found->GetKind()));
          break;
      }
    }
    if (context) {
      context->Cancel();
      delete context;
    }
    if (s.Succeeded()) s = Commit(*v->volume);
    // The next block goes on from the rebuilt catalogue.
    if (s.Succeeded()) s = v->fileSystem->PrepareForUse(v->medium, true, v->volume);
    if (s.Succeeded() && hadOld && ::unlink(aside.c_str()) != 0) s = Errno(__FILE__, __LINE__, errno, aside);
    if (s.Failed()) {
      // Nothing is lost: the half-built catalogue goes and the old one comes back.
      v->volume->CloseCatalogue().Ignored();
      ::unlink(file.c_str());
      if (hadOld) ::rename(aside.c_str(), file.c_str());
      v->volume->OpenCatalogue(true, false).Ignored();
    }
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
      if (state.any && r.originBlock < state.next)
        return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BlockTaken, W(std::to_string(r.originBlock)));
      block = r.originBlock;
    } else {
      // The next block is known once the volume was written from this data folder; the first
      // time it comes from the bucket. The record takes the blocks the catalogue's end counts
      // for it, so that the block the catalogue expects next is the one the next record gets.
      Resolve(*v);
      if (!v->medium && cloud->GetNextBlock() == CCloudFileSystem::NoBlock)
        return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(v->name));
      s = cloud->AllocateBlocks(v->volume, v->medium, RecordBlocks(*v, *record), block);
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

// ---------------------------------------------------------------------------------------------
// What the catalogue mirror asks of a volume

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
  if (!list || !v.volume->IsCatalogueOpen()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v.name));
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
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(name));
    if (newName.empty() || newName.size() > 63 ||
        std::any_of(newName.begin(), newName.end(),
                    [](char c) { return c == '/' || c == '\\' || (unsigned char)c < 0x20; }))
      return Invalid(__FILE__, __LINE__, "volume name \"" + newName + "\" (1 to 63 characters, no '/', '\\' or control characters)");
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
    std::error_code ec;
    for (fs::directory_iterator it(m_options.dataDirectory + "/volumes", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".vol") paths.push_back(it->path().string());
    if (ec) return Errno(__FILE__, __LINE__, ec.value(), m_options.dataDirectory + "/volumes");
    std::sort(paths.begin(), paths.end());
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
    if (!list || !v->volume->IsCatalogueOpen())
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v->name));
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
    if (it == m_volumes.end()) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(name));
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
