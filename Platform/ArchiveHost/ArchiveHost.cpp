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
#include <sstream>
#include <thread>

#include "Catalogue.h"
#include "CatalogueItem.h"
#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "KVService/Persistence.h"
#include "KVService/Records.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "S3Endpoint.h"
#include <cstring>

namespace fs = std::filesystem;

namespace {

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

const CString kName(u"Host Name");
const CString kType(u"Host Type");
const CString kSerial(u"Host Serial");
const CString kBucket(u"Host Bucket 0");
const CString kReplicas(u"Host Replicas");
const CString kSetNumber(u"Host Volume Set");
const CString kVolumeNumber(u"Host Volume Number");
const CString kNextBlock(u"Host Next Block");

CString W(const std::string& s) { return CString::FromUtf8(s); }
std::string U(const CString& s) { return s.ToUtf8(); }

CStatus Invalid(const char* file, int line, const std::string& what) {
  return CErrorGenMessage(file, line, kvhostcode::InvalidParameter, W(what));
}

CStatus Errno(const char* file, int line, int err, const std::string& what) {
  // The Win32 codes of what goes wrong with local files.
  DWORD code = 31;  // ERROR_GEN_FAILURE
  switch (err) {
    case ENOENT: code = 2; break;
    case ENOTDIR: code = 3; break;
    case EACCES: case EPERM: code = 5; break;
    case ENOSPC: code = 112; break;
    case EEXIST: code = 183; break;
    case ENAMETOOLONG: code = 206; break;
    default: break;
  }
  CStatus s = CErrorNumber::OsError(file, line, code);
  if (s.GetError()) {
    s.GetError()->AddInsert(W(what));
    s.GetError()->AddInsert(W(std::strerror(err)));
  }
  return s;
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

// Writes text to path through a temporary file and a rename, so that a crash leaves the old
// file or the new one, never a part of either.
CStatus WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(__FILE__, __LINE__, errno, temp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Errno(__FILE__, __LINE__, err, temp);
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Errno(__FILE__, __LINE__, err, temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Errno(__FILE__, __LINE__, err, path);
  }
  // The rename itself is made durable with the folder.
  const int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

CStatus ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errno(__FILE__, __LINE__, errno ? errno : ENOENT, path);
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return {};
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

// The catalogue's path of a file: "<namespace>/<relative path>"; the namespace part is dropped.
std::string RelativeOf(const CString& display) {
  std::string path = U(display);
  const std::string head = std::to_string(kNamespace) + "/";
  if (path.compare(0, head.size(), head) == 0) path.erase(0, head.size());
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
    else if (S_ISREG(st.st_mode))
      files.push_back({rel, ULONGLONG(st.st_size), kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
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
  if (ReadFile(path, text).Succeeded()) {
    CSystemID parsed;
    CString t = W(text);
    t.Trim();
    CStatus s = CSystemID::FromString(t, parsed);
    if (s.Failed()) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path));
    id = parsed.GetValue();
    return {};
  }
  // A new host: a random id, so that two hosts on one endpoint name their buckets apart.
  std::random_device rd;
  do id = DWORD(rd()); while (id == 0);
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
    if (s.Failed())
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
      if (auto* s3 = dynamic_cast<CS3Endpoint*>(changer)) {
        CString type;
        s3->GetEndpointHandle()->GetTypeName(type);
        e->typeName = U(type);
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

  auto v = std::make_unique<Volume>();
  v->name = U(name);
  v->typeName = U(type);
  v->serial = U(serial);
  v->bucket = U(bucket);
  v->path = path;
  CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
  v->fileSystem.reset(registry ? registry->Create(type, m_system.get()) : nullptr);
  if (!v->fileSystem) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, type, name);
  s = v->fileSystem->Load(m_system.get(), node);
  if (s.Failed()) return s;
  v->loaded = node;
  s = m_system->CreateVolume(CVolumeSetID(m_system->GetSystemID(), setNumber), number, name, v->volume);
  if (s.Failed()) return s;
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
  if (s.Succeeded() && v.Cloud()) s = node.WriteValue(kNextBlock, v.Cloud()->GetNextBlock());
  if (s.Failed()) return s;
  s = WriteAtomically(v.path, node.SaveDocument());
  if (s.Succeeded()) v.loaded = node;
  return s;
}

void CArchiveHost::Describe(Volume& v, ArchiveHostVolume& out) {
  out = ArchiveHostVolume();
  out.name = v.name;
  out.id = U(v.volume->GetIDAsString());
  out.typeName = v.typeName;
  out.serial = v.serial;
  out.bucket = v.bucket;
  Resolve(v);
  out.online = v.medium != nullptr;
  if (CCloudFileSystem* c = v.Cloud()) {
    out.writeStrategy = c->GetWriteStrategy();
    out.blockSize = c->GetFileSystemBlockSize();
  }
  std::vector<ArchiveHostEntry> entries;
  if (ReadCatalogue(v, entries).Succeeded()) {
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

    s = Mount(*v);
    if (s.Succeeded()) {
      CArchiveFileSystemOperation* op =
          v->fileSystem->NewOperation(CPriority(), CResourceAffinity(), v->volume, refcnt_ptr<CCachedRequestOperation>());
      if (op) {
        op->SetKind(kvkind::Format);
        op->SetReplica(0);
      }
      s = Run(*m_system, op);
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

CStatus CArchiveHost::ReadCatalogue(Volume& v, std::vector<ArchiveHostEntry>& entries) {
  entries.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    CFileListInternal* list = v.volume->GetCatalogue();
    if (!list || !v.volume->IsCatalogueOpen())
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, W(v.name));
    struct Newest {
      DWORD generation = 0, version = 0;
      ArchiveHostEntry entry;
    };
    std::map<std::string, Newest> newest;
    for (auto it = list->begin(0), end = list->end(0); !(it == end); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item || item->GetKind() != CatalogueType::Archive) continue;
      auto* record = static_cast<CCatArchive*>(item);
      const std::string path = RelativeOf(CString(record->GetDisplayName()));
      auto found = newest.find(path);
      const DWORD g = record->GetGeneration(), ver = record->GetVersion();
      if (found != newest.end() &&
          (found->second.generation != g ? found->second.generation > g : found->second.version > ver))
        continue;
      Newest n;
      n.generation = g;
      n.version = ver;
      n.entry.path = path;
      n.entry.size = record->FragmentFileSize();
      n.entry.version = ver;
      n.entry.block = record->GetBlockNumber();
      newest[path] = n;
    }
    for (auto& [path, n] : newest) entries.push_back(n.entry);
    return {};
  });
}

CStatus CArchiveHost::Catalogue(const std::string& volume, std::vector<ArchiveHostEntry>& entries) {
  Volume* v = FindVolume(volume);
  if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
  return ReadCatalogue(*v, entries);
}

// ---------------------------------------------------------------------------------------------
// Archive and restore

CStatus CArchiveHost::Archive(const std::string& volume, const std::string& folder, ArchiveHostSummary& summary,
                              const ArchiveHostProgressCallback& progress) {
  summary = ArchiveHostSummary();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(volume));
    if (v->inUse.Failed()) {
      CStatus busy = CErrorNumber::OsError(__FILE__, __LINE__, kSharingViolation);
      busy.GetError()->AddInsert(W("volume " + volume + " is being written by another process"));
      return busy;
    }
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
    for (const auto& e : entries) versions[e.path] = e.version;
    ULONGLONG bytes = 0;
    for (FileItem& f : files) {
      f.version = versions[f.relative] + 1;
      bytes += f.size;
    }

    s = Mount(*v);
    if (s.Failed()) return s;
    // An upload that failed in an earlier run put the bucket in alert, and that run reported it
    // with its files: this run starts clean, and an alert raised now is one of its own uploads.
    if (v->medium->GetAlertStatus().Failed()) {
      v->medium->SetAlertStatus(CStatus());
      v->volume->SetAlert(false);
    }
    auto kernel = std::make_unique<CKernelInterface>(W("Archive " + root), kNamespace, root);
    CWorkQueue queue(files, bytes, progress);
    const unsigned workers = std::min<unsigned>(Parallelism(*v), unsigned(std::max<std::size_t>(files.size(), 1)));
    // The waiters are resources of the scheduler: they live as long as the host, and later
    // archives use them again.
    while (m_resources.size() < workers) m_resources.push_back(std::make_unique<CUploadWait>());
    std::vector<CUploadWait*> waiters;
    for (unsigned i = 0; i < workers; ++i) waiters.push_back(static_cast<CUploadWait*>(m_resources[i].get()));
    std::mutex catalogueLock;
    std::atomic<unsigned> nextWorker{0};
    // A file counts when the store holds it: what is handed to the store ahead of that (a whole
    // object at once) would show a rate the store never reached.
    queue.StartTicker([](ULONGLONG done) { return done; });
    RunWorkers(workers, [&] {
      const unsigned worker = nextWorker++;
      while (FileItem* f = queue.Next()) {
        CStatus r = Guard(__FILE__, __LINE__, [&]() -> CStatus {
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
          CStatus r = Run(*m_system, op);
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
          return v->volume->AppendCatalogue(record);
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
      f.block = e.block;
      files.push_back(f);
      bytes += e.size;
    }
    // Generations and fragments as the catalogue recorded them (one fragment, generation 1 here).
    s = Mount(*v);
    if (s.Failed()) return s;
    auto kernel = std::make_unique<CKernelInterface>(W("Restore " + root), kNamespace, root);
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
          CUserGeneration target(kernel.get(), ServiceName(f->relative), f->fragment, f->generation, f->version);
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
            if (::stat(local.c_str(), &st) != 0) return Errno(__FILE__, __LINE__, errno, local);
            if (ULONGLONG(st.st_size) != f->size) {
              ::unlink(local.c_str());
              return CErrorGenMessage(__FILE__, __LINE__, kvcode::MissingRead, W(f->relative),
                                      kv::Format(u"%I64u of %I64u bytes", ULONGLONG(st.st_size), f->size));
            }
          } else {
            ::unlink(local.c_str());
          }
          return result;
        });
        queue.Done(*f, r, summary);
      }
    });
    summary.seconds = queue.Seconds();
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  });
}
