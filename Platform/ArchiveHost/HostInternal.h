// What the archive host's parts share: the values its state files hold, the conversions between
// the host's strings and the service's, the runs of operations, and the host's records of its
// endpoints and volumes.
#pragma once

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
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Catalogue.h"
#include "HostFiles.h"
#include "HostPermissions.h"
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

namespace hostinternal {

using hostfiles::Errno;
using hostfiles::ReadFile;
using hostfiles::WriteAtomically;

// Every file is archived and restored through namespace 1: the catalogue keeps its paths as
// "1/<path relative to the folder>", and the object names are those paths.
constexpr DWORD kNamespace = 1;
// An operation that runs longer than this has hung: a day is more than any file takes.
constexpr DWORD kOperationLimitMs = 24u * 3600u * 1000u;
constexpr DWORD kUploadWaitMs = 600000;
// The service's setting (milliseconds) of how long a store's inventory waits for the store's
// first answer: long enough for a store far away, short enough that a command does not hang on
// a store that stalled.
constexpr const char16_t* kStoreAnswerTimeout = u"Store Answer Timeout";
constexpr DWORD kStoreAnswerTimeoutMs = 10000;
// The smallest block a multi-part upload accepts for every part but the last.
constexpr DWORD kMinBlockSize = 5u << 20;
// What opening a catalogue answers while another process has it open for writing.
constexpr DWORD kSharingViolation = 32;
// The volume state of a volume a sync closed.
constexpr DWORD kVolumeClosed = 7;

inline const CString kName(u"Host Name");
inline const CString kType(u"Host Type");
inline const CString kSerial(u"Host Serial");
inline const CString kBucket(u"Host Bucket 0");
inline const CString kReplicas(u"Host Replicas");
inline const CString kSetNumber(u"Host Volume Set");
inline const CString kVolumeNumber(u"Host Volume Number");
inline const CString kNextBlock(u"Host Next Block");
// Written only for what a later process must know besides the first values: the owner of a
// volume another host made (absent: this host), and a sync that closed the volume.
inline const CString kSystemNumber(u"Host Volume System");
inline const CString kSynced(u"Host Synced");

inline CString W(const std::string& s) { return CString::FromUtf8(s); }
inline std::string U(const CString& s) { return s.ToUtf8(); }

inline CStatus Invalid(const char* file, int line, const std::string& what) {
  return CErrorGenMessage(file, line, kvhostcode::InvalidParameter, W(what));
}

// A volume's name, wherever one is given (create-volume, a rename through the COM API): the
// services and the catalogue copies show it as one element of a path, so it is no path itself,
// neither a separator nor the folder itself or its parent.
inline CStatus CheckVolumeName(const char* file, int line, const std::string& name) {
  if (name.empty() || name.size() > 63 || name == "." || name == ".." ||
      std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || (unsigned char)c < 0x20; }))
    return Invalid(file, line,
                   "volume name \"" + name + "\" (1 to 63 characters, not . or .., no '/', '\\' or control characters)");
  return {};
}

// A volume named on the command line that this host does not have.
inline CStatus NoSuchVolume(const char* file, int line, const std::string& name) {
  return CErrorGenMessage(file, line, kvhostcode::NoSuchVolume,
                          W("there is no volume \"" + name + "\" on this host (kvhost volumes lists them)"));
}

// A store or a container named on the command line that the stores do not have.
inline CStatus NoSuchStore(const char* file, int line, const std::string& serial) {
  return CErrorGenMessage(file, line, kvhostcode::NoSuchStore, W(serial + " (kvhost endpoints lists the stores)"));
}
inline CStatus NoSuchContainer(const char* file, int line, const std::string& bucket) {
  return CErrorGenMessage(file, line, kvhostcode::NoSuchContainer, W(bucket + " (kvhost media lists the containers)"));
}

// Runs f, turning anything thrown into a status: no exception leaves the library.
template <class F>
inline CStatus Guard(const char* file, int line, F&& f) {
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

inline CStatus Run(CSystem& system, COperation* op) {
  if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(COperation));
  CStatus result;
  if (!system.GetScheduler().Process(op).AwaitCompletion(kOperationLimitMs, result))
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::Timeout, CString(u"operation"));
  return result;
}

// A request of the file system for the volume's first replica, as the service makes one; null when
// there is no memory (Run says so).
inline CArchiveFileSystemOperation* NewOperation(CArchiveFileSystem& fs, CVolume* volume, DWORD kind) {
  CArchiveFileSystemOperation* op =
      fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
  if (op) {
    op->SetKind(kind);
    op->SetReplica(0);
  }
  return op;
}

// The serial of a device record: the 64-byte text field at offset 48, up to its terminator.
inline std::string DeviceSerial(const _KV_DEVICE& record) {
  constexpr std::size_t offset = 48, width = 64;
  const char* field = reinterpret_cast<const char*>(record.Bytes + offset);
  return std::string(field, strnlen(field, width));
}

inline bool SameNoCase(const std::string& a, const std::string& b) { return W(a).CompareNoCase(W(b)) == 0; }

inline std::string Trimmed(const CString& s) {
  CString t = s;
  t.Trim();
  return U(t);
}

// A path as the catalogue's records show it ("<namespace>/<path>", '\\' or '/' separated, perhaps
// rooted) as the host shows it: relative and '/' separated.
inline std::string PlainPath(const CString& recorded) {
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
inline ULONGLONG VolumeIdentifierOf(const CVolumeID& id, DWORD ownSystem) {
  const DWORD system = id.GetSystemID().GetValue();
  DWORD high = id.GetVolumeSetID().GetNumber();
  if (system != ownSystem && system != 0) high ^= system;
  return (ULONGLONG(high) << 32) | id.GetNumber();
}

// The new path of a rename record: kept without the namespace, perhaps rooted.
inline std::string NewPathOf(const CString& recorded) {
  CString p = recorded;
  p.Replace(u'\\', u'/');
  std::string path = U(p);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// The service's name of a file of the namespace: the number and the path, '\' separated.
inline CString ServiceName(const std::string& relative) {
  CString name = W(std::to_string(kNamespace) + "\\" + relative);
  name.Replace(u'/', u'\\');
  return name;
}

// The service's anchored name of a path of the namespace: without the namespace, '\' separated,
// as the archive names the file's objects.
inline CString Anchored(const std::string& relative) {
  CString name = W(relative);
  name.Replace(u'/', u'\\');
  return name;
}

// Paths given by the user name something inside the volume: from its root, plain elements only.
inline CStatus CheckPath(const std::string& path) {
  bool bad = path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos;
  for (std::size_t start = 0; !bad && start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string element = path.substr(start, end - start);
    bad = element.empty() || element == "." || element == ".." ||
          std::any_of(element.begin(), element.end(), [](char c) { return (unsigned char)c < 0x20; });
    start = end + 1;
  }
  if (bad)
    return Invalid(__FILE__, __LINE__,
                   "path \"" + path +
                       "\" is not a path inside the volume: names separated by '/', none of them empty, . or .., "
                       "and no '\\' or control character");
  return {};
}

inline bool IsUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The security information an SDDL text asks to set: one bit per part it holds (owner, group,
// DACL, SACL). Parts are told by their letter and colon outside the ACEs' parentheses.
inline DWORD SddlInformation(const std::string& sddl) {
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

inline CStatus Commit(CVolume& volume) {
  CFileListInternal* list = volume.GetCatalogue();
  if (!list || !list->IsOpen()) return {};
  const DWORD rc = list->Commit();
  return rc ? CErrorNumber::OsError(__FILE__, __LINE__, rc) : CStatus();
}

}  // namespace hostinternal

// What the host knows of the inventories of one endpoint: whether the one the start began has
// ended, and what the last one to end found. The system's inventory runner writes it from
// whichever thread inventories (the start's own thread, a command's rescan, the endpoint's
// reconnect poll), so it is shared with that runner and guarded by its own lock.
struct HostInventory {
  std::mutex lock;
  std::condition_variable ended;
  bool first = false;  // the start's inventory has ended
  CStatus status;      // of the last inventory that ended
  // The host is going: a store still not answering is not waited for any longer.
  std::atomic<bool> stopping{false};
};

struct CArchiveHost::Endpoint {
  CChanger* changer = nullptr;  // owned below
  std::unique_ptr<CChanger> owned;
  std::string typeName;
  std::string serial;
  CStatus init;  // of the initialisation: an endpoint that failed it is never online
  std::shared_ptr<HostInventory> inventory = std::make_shared<HostInventory>();
  // The start's inventory, one thread per endpoint, so that no store waits for another.
  std::thread starting;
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
  // The volume's catalogue file would not open (cut short, damaged, missing): what the open
  // said, with the way back. The volume is kept, so that a rebuild can make the catalogue
  // again; everything that reads or changes the catalogue answers this meanwhile.
  CStatus unreadable;
  CPersistanceEngine::CNode loaded;  // the file system's values as last loaded or saved
  bool synced = false;               // closed by a sync: restores only
  // The file system's next block was moved past the catalogue's end as the host counts it (see
  // PlaceAfterCatalogue); once a process has done so, its counter only grows.
  bool placed = false;
  // Holds the mark of a serving host on the catalogue (hostfiles::MarkServing); -1: none.
  int servingMark = -1;

  Volume() = default;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume() {
    if (servingMark >= 0) ::close(servingMark);
  }

  CCloudFileSystem* Cloud() const { return dynamic_cast<CCloudFileSystem*>(fileSystem.get()); }

  // Marks the catalogue, open for writing here, as one that a serving host writes; the mark
  // goes with the volume or with the next call (a rebuild's new file is marked anew).
  void MarkServing() {
    if (servingMark >= 0) ::close(servingMark);
    servingMark = -1;
    CFileListInternal* list = volume ? volume->GetCatalogue() : nullptr;
    if (list && inUse.Succeeded() && volume->IsCatalogueOpen())
      servingMark = hostfiles::MarkServing(CString(list->GetFilePath().c_str()).ToUtf8());
  }

  // Keeps s, the refusal of the catalogue's file, as the answer of everything that reads or
  // changes the catalogue from now on, with the way back for a file that is damaged or gone.
  void Refuse(CStatus s) {
    const DWORD code = s.GetOsError();
    if ((code == ERROR_FILE_CORRUPT || code == ERROR_FILE_NOT_FOUND || code == ERROR_INVALID_DATA) && s.GetError())
      s.GetError()->AddInsert(hostinternal::W("\"kvhost rebuild " + name + "\" makes it again from the bucket's objects"));
    s.MarkHandled();
    unreadable = s;
  }

  // Why the catalogue is not open: the refusal of its file, as a status of its own for each
  // caller (callers add to what they are given), or else that the volume has none.
  CStatus CatalogueClosed() const {
    if (unreadable.Succeeded())
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, hostinternal::W(name));
    CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, unreadable.GetOsError());
    if (CError* e = s.GetError())
      for (const CString& insert : unreadable.GetError()->GetInserts()) e->AddInsert(insert);
    return s;
  }
};

