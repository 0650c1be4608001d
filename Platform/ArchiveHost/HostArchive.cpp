// Archive and restore.
//
// Why files are archived by a small pool of workers: one archive operation ends when its last
// upload has started, and the object store answers each request with a latency that a single
// stream of files would pay file after file. A few files in flight keep the connections busy;
// more than the endpoint has connections only queue up inside the connection.

#include "HostInternal.h"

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
