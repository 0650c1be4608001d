// Archive and restore.
//
// Why files are archived by a small pool of workers: one archive operation ends when its last
// upload has started, and the object store answers each request with a latency that a single
// stream of files would pay file after file. A few files in flight keep the connections busy;
// more than the endpoint has connections only queue up inside the connection.

#include "HostInternal.h"
#include "Win/Utf.h"

using namespace hostinternal;

namespace {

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
  // Archive: what the walk saw of the file, to find out whether it changed while it was read.
  struct stat seen {};
  // Archive: the bits the volume's newest descriptor of the file gives (-1: none). Restore: the
  // bits the file gets.
  int mode = -1;
};

// A name as it can be shown on one line: control characters and bytes that are not UTF-8 as
// escapes.
std::string Printable(const std::string& name) {
  std::string out;
  const bool utf8 = kv::IsUtf8(name);
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The folders a restore makes, so that a restore that fails takes away those it left empty:
// a person who mistyped the target or met a store that refused finds no empty folders behind.
// Folders that were there before are never taken away, nor one a file went into.
class CMadeFolders {
 public:
  // Makes folder and the folders above it that are missing, and notes those it made.
  std::error_code Make(const std::string& folder) {
    // Noted by their absolute names, so that a folder sorts right before those made in it.
    const std::vector<std::string> missing = hostfiles::MissingFolders(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::lock_guard<std::mutex> g(m_lock);
    for (const std::string& m : missing)
      if (std::error_code e; fs::is_directory(fs::symlink_status(m, e))) m_made.insert(m);
    return ec;
  }
  // Takes away the folders made that are empty, the deepest first.
  void RemoveEmpty() {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto m = m_made.rbegin(); m != m_made.rend(); ++m) ::rmdir(m->c_str());
  }

 private:
  std::mutex m_lock;
  std::set<std::string> m_made;  // a folder sorts before the folders in it
};

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

// Every regular file and folder under root, with failures for what cannot be read or named in
// the catalogue. Symbolic links, FIFOs, sockets and devices are skipped and told: links are not
// followed, so nothing outside the folder is archived and no loop is walked.
struct WalkResult {
  std::vector<FileItem> files;
  std::vector<std::string> folders;  // every folder below the root, parents first
  std::vector<ArchiveHostFailure> failures;
  std::vector<ArchiveHostSkip> skipped;
};

void Walk(const std::string& root, const std::string& relative, WalkResult& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    out.failures.push_back({relative.empty() ? std::string(".") : relative,
                            Errno(__FILE__, __LINE__, errno, "open folder " + Printable(folder))});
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
    if (!kv::IsUtf8(name)) {
      out.failures.push_back({Printable(rel), Invalid(__FILE__, __LINE__, "name that is not UTF-8: " + Printable(rel))});
      continue;
    }
    // The service separates a name's folders with backslashes: a backslash inside a name would
    // come back as a folder. Control characters cannot be kept in a catalogue line or an
    // object's name.
    if (name.find('\\') != std::string::npos) {
      out.failures.push_back({rel, Invalid(__FILE__, __LINE__, "name with a backslash: " + rel)});
      continue;
    }
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      out.failures.push_back({Printable(rel), Invalid(__FILE__, __LINE__,
                                                      "name with a control character (tab, newline): " + Printable(rel))});
      continue;
    }
    struct stat st {};
    if (::lstat((root + "/" + rel).c_str(), &st) != 0) {
      out.failures.push_back({rel, Errno(__FILE__, __LINE__, errno, "stat " + root + "/" + rel)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out.folders.push_back(rel);
      Walk(root, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      FileItem f;
      f.relative = rel;
      f.size = ULONGLONG(st.st_size);
      f.creationTime = kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      f.seen = st;
      out.files.push_back(f);
    } else {
      out.skipped.push_back({rel, KindOf(st.st_mode)});
    }
  }
}

// Whether the file is still what the walk saw: same file, size, modification and change times.
// A write while the file was read leaves a copy that the file never was (old bytes beside new
// ones, or the first part of a file that grew).
CStatus CheckUnchanged(const std::string& path, const FileItem& f) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return Errno(__FILE__, __LINE__, errno, "stat " + path);
  const struct stat& was = f.seen;
  std::string what;
  if (now.st_ino != was.st_ino || now.st_dev != was.st_dev) what = "replaced";
  else if (now.st_size != was.st_size)
    what = "size " + std::to_string(was.st_size) + " became " + std::to_string(now.st_size);
  else if (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
    what = "modified";
  else if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
    what = "changed";
  if (what.empty()) return {};
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileChanged, W(f.relative),
                          W("file changed as it was read (" + what + "): not archived"));
}

// How long after a file's last modification its times may still show a later save: file systems
// keep whole seconds (ext4 with small inodes, most network shares) or two (FAT), and a save in the
// same step keeps the size and modification time the file had. A version whose read began within
// this span of its file's modification time is racy: its size and time do not tell that the file
// still holds the bytes read.
constexpr ULONGLONG kRacyTicks = 2 * 10000000ull;

// Whether a read that began at `readStart` (FILETIME ticks) is racy for the file. A modification
// time after the read began (a clock set back, a time set ahead) is racy too until the clock
// passes it. An empty file has no bytes that a save could change unseen.
bool Racy(const FileItem& f, ULONGLONG readStart) { return f.size != 0 && f.creationTime + kRacyTicks > readStart; }

ULONGLONG Now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kvs::FileTimeFromUnix(now.tv_sec, now.tv_nsec);
}

// Whether the volume holds the file as it is: its newest version there is whole, has the file's
// size and modification time, and was not read racily (`racy`: the first blocks of the versions
// that were). The host records a version only once the store holds all of it; a write cut short
// (Ctrl-C twice, a kill, a failure) has its pending record and no version, and is taken up or
// written anew. A version recorded without a time is never taken for the file.
bool HeldUnchanged(const ArchiveHostEntry& held, const FileItem& f, const std::set<ULONGLONG>& racy) {
  return held.whole && held.modified != 0 && held.size == f.size && held.modified == f.creationTime &&
         !(held.size != 0 && racy.count(held.block));
}

// The walked folders that no file lies under, of this archive or of the catalogue, and that the
// catalogue does not hold as made already.
std::vector<std::string> FoldersWithoutFiles(const std::vector<std::string>& folders, const std::vector<FileItem>& files,
                                             const std::vector<ArchiveHostEntry>& entries,
                                             const std::vector<std::string>& made) {
  std::set<std::string> held(made.begin(), made.end());
  auto addParents = [&](const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      held.insert(path.substr(0, slash));
  };
  for (const FileItem& f : files) addParents(f.relative);
  for (const ArchiveHostEntry& e : entries) {
    addParents(e.path);
    held.insert(e.path);  // a file of that name: not a folder to make
  }
  std::vector<std::string> out;
  for (const std::string& f : folders)
    if (!held.count(f)) out.push_back(f);
  return out;
}

// A restore writes each file under a part file's name in the file's folder,
// ".kvhost-VOLUME-PID-N.part" (the volume id, process, worker), and renames it once whole. The
// part file is locked while its process lives (an open file description's lock, which the
// process's other descriptors of the file leave alone and its end releases, a kill's too): a part
// file nobody holds the lock of is what a restore of the volume cut short left behind, and any
// later restore of the volume into the folder may remove it. Two restores into the same folder at
// once leave each other's part files alone, and restores of other volumes never meet them.
constexpr char kPartPrefix[] = ".kvhost-";
constexpr char kPartSuffix[] = ".part";

std::string PartFileName(const std::string& volumeId, unsigned worker) {
  return kPartPrefix + volumeId + "-" + std::to_string(::getpid()) + "-" + std::to_string(worker) + kPartSuffix;
}

// A part file name of the volume: its prefix, then the process and worker numbers.
bool IsPartFileName(const std::string& name, const std::string& volumeId) {
  const std::string prefix = kPartPrefix + volumeId + "-";
  const std::size_t suffix = sizeof kPartSuffix - 1;
  if (name.size() <= prefix.size() + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kPartSuffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix);
  const std::size_t dash = middle.find('-');
  auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

// Takes a lock of the whole file (F_RDLCK or F_WRLCK) for the open file description of fd.
bool LockWholeFile(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Removes the part file `name` in the folder of dir when no process holds its lock. The lock is
// held while the name is checked and removed: a writer that opened the file meanwhile waits for
// it and then finds its file without a name.
bool RemoveIfUnowned(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {}, named {};
  if (LockWholeFile(fd, F_RDLCK, false) && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
      named.st_dev == held.st_dev)
    removed = ::unlinkat(dir, name, 0) == 0;
  ::close(fd);
  return removed;
}

// Removes the part files of the volume that no live restore holds in one folder (not the folders
// below it), a link not followed. What cannot be read or removed stays: it costs disk space only,
// never a file.
void RemoveUnownedPartFiles(const std::string& folder, const std::string& volumeId) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  std::vector<std::string> parts;
  while (dirent* e = ::readdir(d))
    if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && IsPartFileName(e->d_name, volumeId))
      parts.push_back(e->d_name);
  // RemoveIfUnowned removes regular files only.
  for (const std::string& name : parts) RemoveIfUnowned(::dirfd(d), name.c_str());
  ::closedir(d);
}

// FILETIME ticks (100 ns since 1601) as the time of a file.
struct timespec UnixTime(ULONGLONG ticks) {
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;
  const long long since = static_cast<long long>(ticks) - static_cast<long long>(kUnixEpoch);
  long long seconds = since / 10000000, rest = since % 10000000;
  if (rest < 0) rest += 10000000, --seconds;
  return {time_t(seconds), long(rest * 100)};
}

// The part file a worker writes one file into, locked from before its first byte until it has
// its name or is gone. One that does not get its name goes at the end, still locked: no sweep
// meets it unlocked.
class CPartFile {
 public:
  explicit CPartFile(std::string path) : m_path(std::move(path)) {}
  ~CPartFile() {
    if (m_fd < 0) return;
    if (!m_placed) ::unlink(m_path.c_str());
    ::close(m_fd);
  }
  CPartFile(const CPartFile&) = delete;
  CPartFile& operator=(const CPartFile&) = delete;
  const std::string& Path() const { return m_path; }

  // Makes the file new under its name and locks it. A file of that name that no process holds
  // is a dead run's (its process had this one's id) and goes. A sweep of another restore can
  // remove the name between the open and the lock: the file is then made again.
  CStatus Create(mode_t mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) {
        const int err = errno;
        const std::string folder = fs::path(m_path).parent_path().string();
        const int dir = err == EEXIST ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        const bool removed = dir >= 0 && RemoveIfUnowned(dir, fs::path(m_path).filename().c_str());
        if (dir >= 0) ::close(dir);
        if (removed) continue;
        return Errno(__FILE__, __LINE__, err, m_path);
      }
      // A file system that keeps no locks takes the file unlocked: no sweep removes it there
      // either, as a sweep removes only what it could lock.
      LockWholeFile(fd, F_WRLCK, true);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(m_path.c_str());
        return Errno(__FILE__, __LINE__, err, m_path);
      }
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      m_fd = fd;
      return {};
    }
    return Errno(__FILE__, __LINE__, EEXIST, m_path);
  }

  // Gives the whole file its modification time from the catalogue and its permission bits,
  // flushes its bytes to the disk and then gives it its name, replacing what had it: a power cut
  // leaves the old file or the whole new one under the name, never a part. Until then the file
  // is its owner's alone. The name itself is made durable with the folder, which the caller
  // flushes once for all the files it put there.
  CStatus PutInPlace(const std::string& local, ULONGLONG modified, mode_t mode) {
    CStatus s;
    if (modified) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, UnixTime(modified)};
      if (::futimens(m_fd, times) != 0) s = Errno(__FILE__, __LINE__, errno, local);
    }
    if (s.Succeeded() && ::fchmod(m_fd, mode) != 0) s = Errno(__FILE__, __LINE__, errno, local);
    if (s.Succeeded() && ::fsync(m_fd) != 0) s = Errno(__FILE__, __LINE__, errno, local);
    if (s.Succeeded() && ::rename(m_path.c_str(), local.c_str()) != 0) {
      // A folder is never replaced by a file: the person moves it or restores elsewhere.
      if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
        s = CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists,
                             W(Printable(local) + " is a folder where the restored file goes; move it away or "
                                                  "restore into another folder"));
      else
        s = Errno(__FILE__, __LINE__, errno, local);
    }
    m_placed = s.Succeeded();
    return s;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_placed = false;
};

// Hands out the items of a list to workers and keeps the counts the progress shows. Once `stop`
// is set no further item is handed out; those handed out already end as they would, and the
// progress counts down to them: its totals become what is done and what is in flight.
class CWorkQueue {
 public:
  CWorkQueue(std::vector<FileItem>& items, ULONGLONG bytes, const ArchiveHostProgressCallback& progress,
             const std::atomic<bool>& stop)
      : m_items(items), m_progress(progress), m_stop(stop), m_start(std::chrono::steady_clock::now()) {
    m_state.filesTotal = items.size();
    m_state.bytesTotal = bytes;
  }
  FileItem* Next() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_next < m_items.size() && m_stop.load()) m_stopped = true;
    if (m_next >= m_items.size() || m_stopped) return nullptr;
    m_handedBytes += m_items[m_next].size;
    return &m_items[m_next++];
  }
  bool Stopped() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_stopped;
  }
  void Done(const FileItem& item, const CStatus& status, ArchiveHostSummary& summary) {
    std::lock_guard<std::mutex> g(m_lock);
    if (status.Failed()) {
      ++m_state.filesFailed;
      m_failedBytes += item.size;
      summary.failures.push_back({item.relative, status});
    } else {
      ++m_state.filesDone;
      m_state.bytesDone += item.size;
    }
    Report(false);
  }
  // Reports every quarter second between files as well, with the bytes estimate answers for the
  // bytes of the files done so far: a large file moves the bar while it travels. Nobody to report
  // to, no ticker: it would wake four times a second for nothing.
  void StartTicker(std::function<ULONGLONG(ULONGLONG done)> estimate) {
    if (!m_progress) return;
    m_estimate = std::move(estimate);
    m_ticker = std::thread([this] {
      std::unique_lock<std::mutex> g(m_lock);
      while (!m_tickerStop) {
        m_tick.wait_for(g, std::chrono::milliseconds(250));
        if (!m_tickerStop) Report(false);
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
    summary.interrupted = m_stopped;
  }
  ~CWorkQueue() { StopTicker(); }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  void StopTicker() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_tickerStop = true;
    }
    m_tick.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
  }
  void Report(bool finished) {
    m_state.seconds = Seconds();
    m_state.finished = finished;
    if (m_stop.load()) {
      // Nothing more starts: what is left to wait for is the files in flight, not the list.
      m_state.filesTotal = m_next;
      m_state.bytesTotal = m_handedBytes - m_failedBytes;
    }
    if (!m_progress) return;
    ArchiveHostProgress shown = m_state;
    if (!finished && m_estimate) {
      try {
        shown.bytesDone = std::min(shown.bytesTotal, std::max(shown.bytesDone, m_estimate(shown.bytesDone)));
      } catch (...) {
      }
      // A file that ends leaves the estimate a moment before the counts take it: the bar does
      // not step back meanwhile.
      shown.bytesDone = m_shownBytes = std::max(m_shownBytes, shown.bytesDone);
    }
    try {
      m_progress(shown);
    } catch (...) {
    }
  }
  std::mutex m_lock;
  std::condition_variable m_tick;
  std::thread m_ticker;
  bool m_tickerStop = false;
  std::function<ULONGLONG(ULONGLONG)> m_estimate;
  std::vector<FileItem>& m_items;
  std::size_t m_next = 0;
  ULONGLONG m_handedBytes = 0;  // of the items handed out
  ULONGLONG m_failedBytes = 0;  // of those among them that failed
  ArchiveHostProgress m_state;
  ULONGLONG m_shownBytes = 0;
  ArchiveHostProgressCallback m_progress;
  const std::atomic<bool>& m_stop;
  bool m_stopped = false;  // an item was held back for m_stop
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

// The name of the objects of a version of a file, as the write path names them.
CString ObjectName(CCloudFileSystem& cloud, CKernelInterface* kernel, const FileItem& f, DWORD version) {
  CUserGeneration file(kernel, ServiceName(f.relative), f.fragment, f.generation, version);
  return cloud.GetArchiveObjectName(file).GetName();
}

// Multi-part writes the store keeps open that no write of this run takes up: a changed file's, a
// failed one's, one whose record was lost. They go before any write starts: a write at its run
// asks the store what it holds of its object, and must find its own blocks only.
CStatus AbortStaleUploads(CMedium* medium, const std::set<CString>& resumed) {
  auto* container = dynamic_cast<CCloudContainer*>(medium);
  if (!container) return {};
  std::vector<CString> open;
  CStatus s = container->ListUnfinishedUploads(open);
  for (std::size_t i = 0; s.Succeeded() && i < open.size(); ++i)
    if (!resumed.count(open[i])) s = container->AbortUnfinishedUploads(open[i]);
  return s;
}

void RunWorkers(unsigned count, const std::function<void()>& body) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(body);
  for (auto& t : threads) t.join();
}


}  // namespace


CStatus CArchiveHost::Archive(const std::string& volume, const std::string& folder, ArchiveHostSummary& summary,
                              const ArchiveHostProgressCallback& progress, const ArchiveHostArchiveOptions& options) {
  summary = ArchiveHostSummary();
  return CatalogueDamaged(volume, Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    CStatus writable = Writable(*v);
    if (writable.Failed()) return writable;
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(v->typeName));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Errno(__FILE__, __LINE__, errno, folder);
    if (!S_ISDIR(st.st_mode)) return Errno(__FILE__, __LINE__, ENOTDIR, folder);
    if (CStatus there = CheckContainer(*v); there.Failed()) return there;

    std::string root = fs::absolute(folder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    WalkResult walked;
    Walk(root, "", walked);
    summary.failures = std::move(walked.failures);
    summary.skipped = std::move(walked.skipped);
    // Each archive of a path is its next version.
    std::vector<ArchiveHostEntry> entries;
    std::vector<std::string> made;
    CStatus s = ReadCatalogue(*v, entries, &made);
    if (s.Failed()) return s;
    // Folders that no file of the catalogue or of this archive lies under are made as the
    // catalogue's directories, so that a restore brings them back.
    const std::vector<std::string> emptyFolders = FoldersWithoutFiles(walked.folders, walked.files, entries, made);
    std::map<std::string, const ArchiveHostEntry*> newest;  // by the path the catalogue shows
    std::map<std::string, std::string> movedAway;  // object name -> where a directory rename shows it
    for (const auto& e : entries) {
      newest[e.path] = &e;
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
    // The versions read racily are sent again. Their marks are made before their versions go
    // into the catalogue, so a version without its mark is one whose read was not racy; only a
    // mark removed by hand (or a data folder lost) leaves a racy version trusted again.
    std::set<ULONGLONG> racy;
    s = pending.LoadRacy(racy);
    if (s.Failed()) return s;
    std::map<std::string, const PendingWrite*> resumable;
    for (const PendingWrite& w : unfinished) resumable[w.path] = &w;
    // The files to send; the progress and the time left count these only.
    std::vector<FileItem> files;
    // Files held unchanged whose bits are not those of their newest descriptor.
    std::vector<std::pair<const ArchiveHostEntry*, struct stat>> rechmodded;
    ULONGLONG bytes = 0;
    for (FileItem& f : walked.files) {
      // The objects of this name hold a file that a directory rename showed elsewhere: a new
      // version here would write over them.
      if (auto taken = movedAway.find(f.relative); taken != movedAway.end()) {
        summary.failures.push_back({f.relative, CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists,
                                                                 W(f.relative), W("objects of " + taken->second))});
        continue;
      }
      const auto held = newest.find(f.relative);
      if (held != newest.end() && !options.all && HeldUnchanged(*held->second, f, racy)) {
        ++summary.unchanged;
        // Bits changed alone (chmod) are recorded without the file; a descriptor made elsewhere
        // is not replaced by one of an unchanged file.
        const ArchiveHostEntry& e = *held->second;
        if ((e.mode < 0 || e.modeOnly) && hostpermissions::RecordsMode(e.mode, int(f.seen.st_mode & 0777)))
          rechmodded.push_back({&e, f.seen});
        continue;
      }
      if (held != newest.end()) f.mode = held->second->mode;
      f.version = (held != newest.end() ? held->second->version : 0) + 1;
      if (auto w = resumable.find(f.relative); w != resumable.end()) {
        const PendingWrite& p = *w->second;
        // The version the catalogue does not hold yet, of the same file.
        if (p.SameFile(f.relative, f.size, f.creationTime) && p.version == f.version && p.generation == f.generation)
          f.resumed = &p;
      }
      bytes += f.size;
      files.push_back(std::move(f));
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
    std::set<CString> resumedNames;
    for (const FileItem& f : files)
      if (f.resumed) resumedNames.insert(ObjectName(*cloud, kernel.get(), f, f.resumed->version));
    s = AbortStaleUploads(v->medium, resumedNames);
    if (s.Failed()) {
      Dismount(*v).Ignored();
      return s;
    }
    CWorkQueue queue(files, bytes, progress, m_interrupted);
    const unsigned workers = std::min<unsigned>(Parallelism(*v), unsigned(std::max<std::size_t>(files.size(), 1)));
    // The waiters are resources of the scheduler: they live as long as the host, and later
    // archives use them again.
    while (m_resources.size() < workers) m_resources.push_back(std::make_unique<CUploadWait>());
    std::vector<CUploadWait*> waiters;
    for (unsigned i = 0; i < workers; ++i) waiters.push_back(static_cast<CUploadWait*>(m_resources[i].get()));
    std::mutex catalogueLock;
    std::vector<PendingWrite> done;  // under catalogueLock
    // Under catalogueLock: the files this run put a version of in the catalogue, and the first
    // blocks of those versions that were read racily.
    std::set<std::string> appended;
    std::set<ULONGLONG> racyNow;
    // Records the file's bits as its security descriptor, under a block of its own, as the
    // catalogue's other records that hold no data; the catalogue lock is held.
    auto appendMode = [&](const std::string& path, DWORD generation, DWORD version, const struct stat& st) {
      const std::vector<BYTE> descriptor = hostpermissions::DescriptorOfMode(st.st_mode, st.st_uid, st.st_gid);
      ULONGLONG block = 0;
      CStatus a = cloud->AllocateBlocks(v->volume, v->medium, 1, block);
      if (a.Failed()) return a;
      CCatSecurityDescriptor record(0, block, kNamespace, W(path).GetString(), generation, version,
                                    hostpermissions::kInformation, DWORD(descriptor.size()), descriptor.data());
      return v->volume->AppendCatalogue(record);
    };
    std::atomic<unsigned> nextWorker{0};
    // A file counts once the store holds it; until then, what its blocks have sent to the store
    // counts for the progress (the store's library reports the bytes of each request as they
    // go), so that a large file moves the bar and the time left while it travels. Blocks sent
    // side by side report out of order: a file's count only grows.
    struct CInFlight {
      const CUserFragment* file = nullptr;
      ULONGLONG sent = 0;
    };
    std::mutex currentLock;
    std::vector<CInFlight> current(workers);
    queue.StartTicker([&](ULONGLONG done) {
      std::lock_guard<std::mutex> g(currentLock);
      ULONGLONG partial = 0;
      for (CInFlight& c : current) {
        if (!c.file) continue;
        ULONGLONG sent = 0, total = 0;
        c.file->GetArchiveProgress(sent, total);
        c.sent = std::max(c.sent, sent);
        partial += c.sent;
      }
      return done + partial;
    });
    RunWorkers(workers, [&] {
      const unsigned worker = nextWorker++;
      while (FileItem* f = queue.Next()) {
        CStatus r = Guard(__FILE__, __LINE__, [&]() -> CStatus {
          // A write of several blocks that the store may hold in part is recorded with its run
          // of blocks before its first block goes, so that a write cut short is repeated at the
          // same blocks and sends only what the store shows it lacks: a write at a requested
          // block asks the store for the blocks of its run. A new write takes its run here; a
          // repeat runs at its recorded first block. The stale uploads are gone by now, so a new
          // write finds nothing of another run (an upload another write of the name left open
          // would hold other bytes of the same lengths). A write of one block is one request,
          // which stored the object or did not: repeating it costs what resuming it would, so it
          // takes no record and its run is the archive operation's.
          PendingWrite write;
          write.first = CArchiveFileSystemOperation::Unassigned;
          const DWORD blockSize = cloud->GetBlockSize(f->size);
          const bool recorded = f->resumed || (blockSize && f->size > blockSize);
          bool written = false;  // a record of this write is on disk
          if (f->resumed) {
            write = *f->resumed;
            written = true;
          } else if (recorded) {
            write.path = f->relative;
            write.generation = f->generation;
            write.version = f->version;
            write.size = f->size;
            write.modified = f->creationTime;
            write.count = cloud::CeilDiv(f->size, blockSize);
            CStatus a = cloud->AllocateBlocks(v->volume, v->medium, write.count, write.first);
            if (a.Failed()) return a;
            // Without its record the write is only not resumable: a cut makes the next archive
            // send the file whole.
            a = pending.Add(write);
            written = a.Succeeded();
            if (a.Failed()) CEventLog::LogStatus(a);
          }
          CUserGeneration file(kernel.get(), ServiceName(f->relative), f->fragment, f->generation, f->version);
          // In the progress while it travels; out of it before it goes.
          struct CCurrent {
            std::mutex& lock;
            CInFlight& slot;
            CCurrent(std::mutex& l, CInFlight& s, const CUserFragment* file) : lock(l), slot(s) {
              std::lock_guard<std::mutex> g(lock);
              slot = {file, 0};
            }
            ~CCurrent() {
              std::lock_guard<std::mutex> g(lock);
              slot = {};
            }
          } currentFile(currentLock, current[worker], &file);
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
          // A write taken up had its first bytes read after its record was made.
          const ULONGLONG readStart = f->resumed && f->resumed->recorded ? std::min(Now(), f->resumed->recorded) : Now();
          CStatus r = Run(*m_system, op);
          if (r.Succeeded()) r = waiters[worker]->Wait(*m_system, dynamic_cast<CCloudConnection*>(v->drive),
                                                       file.GetAnchoredName());
          // The store's copy is what was read: a file written meanwhile is not listed as archived.
          if (r.Succeeded()) r = CheckUnchanged(root + "/" + f->relative, *f);
          // A failed upload puts the bucket in alert; from then on nothing counts as stored.
          if (r.Succeeded() && v->medium) r = v->medium->GetAlertStatus();
          if (r.Failed()) {
            // What the store keeps of a failed write goes now, not with a later run, and its
            // record with it: nothing is left to take up. A store that keeps it longer (the
            // abort failed too) leaves it to the next run, which takes it up or cleans it.
            if (recorded) {
              auto* container = dynamic_cast<CCloudContainer*>(v->medium);
              CStatus a = container ? container->AbortUnfinishedUploads(cloud->GetArchiveObjectName(file).GetName())
                                    : CStatus();
              if (a.Succeeded() && written) pending.Remove(write);
              if (a.Failed()) CEventLog::LogStatus(a);
            }
            return r;
          }
          const ULONGLONG start = file.GetPropagatedInfo().StartBlock;
          // The mark is on disk before the version can be in the catalogue (which may commit
          // with any append): without it the version goes unrecorded, and is sent again.
          const bool racyRead = Racy(*f, readStart);
          if (racyRead) {
            r = pending.AddRacy(start, f->relative, f->generation, f->version);
            if (r.Failed()) return r;
          }
          CString path = file.GetCatalogueFileName();
          path.Replace(u'\\', u'/');
          // One fragment holds the whole file: its fragment size is what the volume counts the
          // file's blocks by when it finds where the next archive starts.
          CCatArchive record(start, path.GetString(), f->size, f->size, f->size, f->creationTime, 0, f->fragment,
                             f->generation, f->version);
          std::lock_guard<std::mutex> g(catalogueLock);
          r = v->volume->AppendCatalogue(record);
          // The bits go with the version when the newest descriptor does not give them already.
          if (r.Succeeded() && hostpermissions::RecordsMode(f->mode, int(f->seen.st_mode & 0777)))
            r = appendMode(f->relative, f->generation, f->version, f->seen);
          if (r.Succeeded() && written) done.push_back(write);
          if (r.Succeeded()) {
            appended.insert(f->relative);
            if (racyRead) racyNow.insert(start);
          }
          return r;
        });
        queue.Done(*f, r, summary);
      }
    });
    CStatus uploads = WaitForUploads(*v);
    // An interrupted run adds nothing more; the next run makes the folders and records the bits.
    for (const std::string& folder : queue.Stopped() ? std::vector<std::string>() : emptyFolders) {
      CStatus d = AppendDirectory(*v, folder);
      if (d.Failed()) summary.failures.push_back({folder, d});
    }
    for (const auto& [e, st] : queue.Stopped() ? decltype(rechmodded)() : rechmodded) {
      CStatus m = appendMode(e->stored, e->generation, e->version, st);
      if (m.Failed()) summary.failures.push_back({e->path, m});
    }
    summary.seconds = queue.Seconds();
    CStatus committed;
    if (CFileListInternal* list = v->volume->GetCatalogue()) {
      const DWORD rc = list->Commit();
      if (rc) committed = CErrorNumber::OsError(__FILE__, __LINE__, rc);
    }
    // Only a committed catalogue holds the files: until then their writes stay pending, and the
    // marks of the versions they follow stay too.
    if (committed.Succeeded()) {
      for (const PendingWrite& w : done) pending.Remove(w);
      // A mark stays while its version is the newest of its file: one this run read racily, or
      // one of a file this run did not send again (an empty file's version has no block of its
      // own: the next version starts there). A mark this run made for a version that did not go
      // into the catalogue goes with the next run.
      std::set<ULONGLONG> keep = racyNow;
      for (const ArchiveHostEntry& e : entries)
        if (e.size != 0 && !appended.count(e.path)) keep.insert(e.block);
      for (ULONGLONG block : racy)
        if (!keep.count(block)) pending.RemoveRacy(block);
    }
    CStatus saved = SaveVolume(*v);
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (uploads.Failed()) return uploads;
    if (committed.Failed()) return committed;
    if (saved.Failed()) return saved;
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  }), summary);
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
  CStatus s = PlaceAfterCatalogue(v);
  if (s.Succeeded()) s = cloud->AllocateBlocks(v.volume, v.medium, 0, next);
  if (s.Succeeded()) s = Run(*m_system, new CDriveOperation(v.drive, CDriveOperation::ReadLastWrittenBlock, v.medium));
  if (s.Failed()) return s;
  ULONGLONG end = next;
  const ULONGLONG last = v.medium->GetLastWrittenBlock(1);
  if (last != CMedium::NoBlock) end = std::max(end, last);
  for (const PendingWrite& w : pending) end = std::max(end, w.first + w.count);
  ULONGLONG skipped = 0;
  return end > next ? cloud->AllocateBlocks(v.volume, v.medium, end - next, skipped) : CStatus();
}

CStatus CArchiveHost::Restore(const std::string& volume, const std::string& folder, const std::string& path,
                              ArchiveHostSummary& summary, const ArchiveHostProgressCallback& progress,
                              const ArchiveHostRestoreOptions& options) {
  summary = ArchiveHostSummary();
  CMadeFolders made;
  CStatus restored = Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    if (CStatus there = CheckContainer(*v); there.Failed()) return there;
    std::error_code ec = made.Make(folder);
    if (ec) return Errno(__FILE__, __LINE__, ec.value(), folder);
    std::string root = fs::absolute(folder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    std::vector<ArchiveHostEntry> entries;
    std::vector<std::string> directories;
    CStatus s = ReadCatalogue(*v, entries, &directories);
    if (s.Failed()) return s;
    // A path: "d1" is d1 and what lies under d1/, never d10.
    std::string prefix = path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    auto selected = [&](const std::string& p) { return prefix.empty() || p == prefix || IsUnder(p, prefix); };
    const mode_t fresh = hostpermissions::DefaultFileMode();
    std::vector<FileItem> files;
    ULONGLONG bytes = 0;
    std::size_t found = 0;
    // The folders the files go into, each swept once for what restores of the volume cut short.
    std::set<std::string> parents;
    for (const auto& e : entries) {
      if (!selected(e.path)) continue;
      ++found;
      const std::string local = root + "/" + e.path;
      parents.insert(fs::path(local).parent_path().string());
      const mode_t mode = e.mode >= 0 ? mode_t(e.mode) : fresh;
      // A file in place as the restore leaves it (a regular file with the version's size and
      // modification time) is not fetched again; bits that differ alone are set.
      struct stat st {};
      if (!options.all && e.modified != 0 && ::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ULONGLONG(st.st_size) == e.size) {
        const struct timespec t = UnixTime(e.modified);
        if (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec == t.tv_nsec) {
          ++summary.unchanged;
          if ((st.st_mode & 07777) != mode && ::chmod(local.c_str(), mode) != 0)
            summary.failures.push_back({e.path, Errno(__FILE__, __LINE__, errno, local)});
          continue;
        }
      }
      FileItem f;
      f.relative = e.path;
      f.size = e.size;
      f.version = e.version;
      f.generation = e.generation;
      f.block = e.block;
      f.stored = e.stored;
      f.creationTime = e.modified;
      f.mode = int(mode);
      files.push_back(f);
      bytes += e.size;
    }
    // The directories the catalogue holds come back too, empty ones included.
    std::size_t folders = 0;
    for (const std::string& d : directories) {
      if (!selected(d)) continue;
      ++folders;
      ec = made.Make(root + "/" + d);
      if (ec) summary.failures.push_back({d, Errno(__FILE__, __LINE__, ec.value(), root + "/" + d)});
    }
    if (!prefix.empty() && found == 0 && folders == 0)
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path),
                              W("volume " + v->name + " holds no file or directory at that path or under it"));
    // What restores of this volume cut short left goes first, in the folders its files go into,
    // whether or not this one brings the file of a part again.
    const std::string volumeId = U(v->volume->GetIDAsString());
    for (const std::string& parent : parents) RemoveUnownedPartFiles(parent, volumeId);
    // Generations and fragments as the catalogue recorded them (one fragment per file).
    s = Mount(*v);
    if (s.Failed()) return s;
    auto kernel = std::make_unique<CKernelInterface>(W("Restore " + root), kNamespace, root);
    // The folders that files took their names in, flushed once at the end.
    std::mutex namedLock;
    std::set<std::string> named;
    CWorkQueue queue(files, bytes, progress, m_interrupted);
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
          const std::string parent = fs::path(local).parent_path().string();
          // The file is written under a temporary name beside its own and takes its name once
          // whole: a restore cut short leaves no part of a file under the file's name.
          CPartFile part(parent + "/" + PartFileName(volumeId, worker));
          const std::string& written = part.Path();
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
          } currentFile(currentLock, current[worker], written);
          const std::error_code e = made.Make(parent);
          if (e) return Errno(__FILE__, __LINE__, e.value(), parent);
          // The owner's alone while it is written; its own bits come with its name.
          CStatus made = part.Create(0600);
          if (made.Failed()) return made;
          auto putInPlace = [&] {
            CStatus placed = part.PutInPlace(local, f->creationTime, mode_t(f->mode));
            if (placed.Succeeded()) {
              std::lock_guard<std::mutex> g(namedLock);
              named.insert(parent);
            }
            return placed;
          };
          if (f->size == 0) return putInPlace();
          // A file whose directory was renamed is read under its objects' name.
          const bool moved = !f->stored.empty() && f->stored != f->relative;
          CUserGeneration target(kernel.get(), ServiceName(moved ? f->stored : f->relative), f->fragment,
                                 f->generation, f->version);
          target.SetLocalPath(written);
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
            if (ULONGLONG(st.st_size) != f->size)
              return CErrorGenMessage(__FILE__, __LINE__, kvcode::MissingRead, W(f->relative),
                                      kv::Format(u"%I64u of %I64u bytes", ULONGLONG(st.st_size), f->size));
            return putInPlace();
          }
          return result;
        });
        queue.Done(*f, r, summary);
      }
    });
    for (const std::string& folder : named) hostfiles::SyncFolder(folder);
    summary.seconds = queue.Seconds();
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  });
  if (restored.Failed()) made.RemoveEmpty();
  return CatalogueDamaged(volume, restored, summary);
}
