// Archive and restore.
//
// Why files are archived by a small pool of workers: one archive operation ends when its last
// upload has started, and the object store answers each request with a latency that a single
// stream of files would pay file after file. A few files in flight keep the connections busy;
// more than the endpoint has connections only queue up inside the connection.

#include "FileStates.h"
#include "HostInternal.h"
#include "RestoreTarget.h"
#include "SourceTree.h"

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
  // Archive: the file holds the bytes of its newest version in the volume.
  bool unchanged = false;
  // Archive: the type of what had the file's name in place of the walk's regular file when the
  // file was opened to be read (a FIFO, a link swapped in): it is skipped. 0: the file was there.
  mode_t other = 0;
  // Archive: the bits the volume's newest descriptor of the file gives (-1: none). Restore: the
  // bits the file gets.
  int mode = -1;
};

using sourcetree::KindOf;

// Every regular file and folder under the source, with failures for what cannot be read or
// named in the catalogue, and what was skipped (CSourceTree::Walk).
struct WalkResult : sourcetree::CWalk {
  std::vector<FileItem> files;
};

FileItem Walked(const std::string& relative, const struct stat& st) {
  FileItem f;
  f.relative = relative;
  f.size = ULONGLONG(st.st_size);
  f.creationTime = kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  f.seen = st;
  return f;
}

// Opens the file the walk saw (`other`: what holds its name instead) and reads its digest.
CStatus Read(sourcetree::CSourceFile& source, FileItem& f, std::string& digest) {
  CStatus s = source.Open();
  f.other = source.Other();
  if (s.Succeeded()) s = source.Hash(digest);
  return s;
}

// Whether the file holds the bytes of `digest`, and was still what the walk saw after the read.
bool Holds(sourcetree::CSourceTree& tree, FileItem& f, const std::string& digest) {
  sourcetree::CSourceFile source(tree, f.relative, f.seen);
  std::string read;
  CStatus s = Read(source, f, read);
  if (s.Succeeded()) s = source.Unchanged();
  const bool same = s.Succeeded() && read == digest;
  s.Ignored();
  return same;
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

// What the volume's newest version of a file says of the file as the walk saw it.
enum class Held {
  Changed,    // sent as the next version
  Unchanged,  // the version is the file
  Compare,    // read the file: the same bytes as the version's digest are the version
};

// Whether the volume holds the file as it is. Its newest version there must be whole and have the
// file's size and modification time: the host records a version only once the store holds all of
// it (a write cut short has its pending record and no version, and is taken up or written anew),
// and a version recorded without a time is never taken for the file. A size and a time are what
// a person can put back (touch -r, cp -p, an editor that keeps the time), so the version's
// `state` (FileStates.h) must find the inode and change time as it left them; where they moved,
// the bytes may have changed or only the bits, and the file is compared with the version's
// digest. A version read racily (`marked`) vouches by its digest alone, its mark's: a save in the
// same step of a coarse clock keeps every time the file shows. `digest` is the one there is to
// compare with, the mark's or the state's; without one the file is sent.
//
// A version with no state: where the states were read whole and hold nothing of the path, the
// version is one this host never judged (another site's, a rebuilt catalogue's) and is taken on
// its size and time, as before states were kept. Where the state is lost (the file missing, cut
// short or damaged, or holding a state of another version of the path, as when its save failed),
// nothing tells that the file was left alone, and size and time are what a person puts back: the
// version is the file only when the file's change time is not after its modification time, which
// is the version's (a write moves both to one time; whatever comes after, a time put back, a
// chmod, a rename, moves the change time alone). The rest are compared or sent. A file of a
// volume archived before states were kept is lost so too, once: its next run records its state.
Held Judge(const ArchiveHostEntry& held, const FileItem& f, const FileState* state, bool marked,
           const std::string& digest, bool stateLost) {
  if (!held.whole || held.modified == 0 || held.size != f.size || held.modified != f.creationTime)
    return Held::Changed;
  // An empty file holds no bytes that a change could leave unseen.
  if (f.size == 0) return Held::Unchanged;
  const bool alone = kvs::FileTimeFromUnix(f.seen.st_ctim.tv_sec, f.seen.st_ctim.tv_nsec) <= f.creationTime;
  if (!marked && (state ? state->Untouched(f.seen) : !stateLost || alone)) return Held::Unchanged;
  return digest.empty() ? Held::Changed : Held::Compare;
}

// The state known of the file's newest version `e`, null for none; `lost`: there was one to know
// and it is gone (see Judge). `whole`: the states were read whole.
const FileState* KnownState(const std::map<std::string, FileState>& states, bool whole, const ArchiveHostEntry& e,
                            bool& lost) {
  const auto known = states.find(e.path);
  const bool of = known != states.end() && known->second.Of(e.block, e.generation, e.version);
  lost = !whole || (known != states.end() && !of);
  return of ? &known->second : nullptr;
}

// The state of a version of the file as the walk saw it, read from `readStart` on. Its change
// time vouches only when it lies two seconds or more before the read: a change in the same step
// of a coarse clock keeps it, and the next run compares the bytes once more.
FileState StateOf(const FileItem& f, ULONGLONG block, DWORD generation, DWORD version, ULONGLONG readStart,
                  std::string digest) {
  FileState s;
  s.block = block;
  s.generation = generation;
  s.version = version;
  s.timed = kvs::FileTimeFromUnix(f.seen.st_ctim.tv_sec, f.seen.st_ctim.tv_nsec) + kRacyTicks <= readStart;
  s.changedSeconds = std::int64_t(f.seen.st_ctim.tv_sec);
  s.changedNanoseconds = std::uint32_t(f.seen.st_ctim.tv_nsec);
  s.inode = ULONGLONG(f.seen.st_ino);
  s.device = ULONGLONG(f.seen.st_dev);
  s.digest = std::move(digest);
  return s;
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

// Whether the store of the medium has stopped answering: its endpoint counts as failed from a
// request that failed for the network after all its retries until a listing succeeds again. An
// endpoint that keeps no such count says nothing here; the files' own failures still tell.
std::function<bool()> StoreLost(CMedium* medium) {
  CChanger* changer = medium ? medium->GetLocation().pChanger : nullptr;
  if (!changer) return {};
  return [changer] { return changer->IsFailed(); };
}

// Whether a file failed because its store did not answer, after the retries of its request: no
// answer came at all (a connection refused or reset, a time-out), or a gateway in front of the
// store answered that the store did not. An upload's failure reaches the host as the storage
// library's text alone, which says "transport failure" for a request that got no answer. A store
// that answered with a refusal, and a file that could not be read or written here, fail that
// file alone.
bool NoAnswer(const CStatus& status) {
  const CError* e = status.GetError();
  if (!e) return false;
  if (e->HasStoreAnswer()) {
    const DWORD http = e->GetHttpStatus();
    return http == 0 || http == 502 || http == 504;
  }
  const std::vector<CString>& inserts = e->GetInserts();
  return !inserts.empty() && inserts.front().ToUtf8().rfind("transport failure: ", 0) == 0;
}

// Hands out the items of a list to workers and keeps the counts the progress shows. Once `stop`
// is set no further item is handed out; those handed out already end as they would. From then on
// the progress tells the files not started, and what is left is the files in flight: the bar
// stays measured on the whole list, so it neither jumps nor shows the run whole while files still
// travel. The same holds once the store has gone: each file after it would only wait out its
// retries and fail, for as long as the store stays away. The store counts as gone once a file
// failed because it did not answer, and no file ended well since that file started (another
// file's success says the store answers, and the failure was the file's own bad luck); or once a
// file failed while `storeLost` says the store's endpoint lost contact. A file that fails while
// the store answers (a refusal, a file that cannot be read) stops nothing. `refused`: files that
// failed before the list was made (their names), counted as failed in the progress as in the
// summary.
class CWorkQueue {
 public:
  CWorkQueue(std::vector<FileItem>& items, ULONGLONG bytes, const ArchiveHostProgressCallback& progress,
             const std::atomic<bool>& stop, std::size_t refused = 0, std::function<bool()> storeLost = {})
      : m_items(items), m_bytes(bytes), m_refused(refused), m_storeLost(std::move(storeLost)),
        m_doneAtStart(items.size()), m_progress(progress), m_stop(stop), m_start(std::chrono::steady_clock::now()) {
    m_state.filesFailed = refused;
    Totals(false);
  }
  FileItem* Next() {
    std::lock_guard<std::mutex> g(m_lock);
    if (HoldsBack()) m_stopped = true;
    if (m_next >= m_items.size() || m_stopped) return nullptr;
    m_doneAtStart[m_next] = m_state.filesDone;
    return &m_items[m_next++];
  }
  bool Stopped() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_stopped;
  }
  void Done(const FileItem& item, const CStatus& status, ArchiveHostSummary& summary) {
    std::lock_guard<std::mutex> g(m_lock);
    if (status.Failed() && item.other) {
      // Not a regular file any more: passed over as the walk passes it over, and out of the
      // counts, as it would have been had the walk seen it so.
      summary.skipped.push_back({item.relative, KindOf(item.other)});
      ++m_skipped;
      m_bytes -= item.size;
    } else if (status.Failed()) {
      ++m_failedHere;
      ++m_state.filesFailed;
      summary.failures.push_back({item.relative, status});
      if (NoAnswer(status) && m_doneAtStart[std::size_t(&item - m_items.data())] == m_state.filesDone)
        m_storeGone = true;
    } else {
      ++m_state.filesDone;
      m_state.bytesDone += item.size;
      m_storeGone = false;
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
    summary.notStarted = m_stopped ? m_items.size() - m_next : 0;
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
  // Whether the items not handed out yet stay so: the run was asked to stop, or its store is gone.
  bool HoldsBack() const {
    return m_next < m_items.size() &&
           (m_stopped || m_stop.load() || m_storeGone || (m_failedHere && m_storeLost && m_storeLost()));
  }
  // The totals the progress counts towards: the list, less what was skipped. Once nothing more
  // starts, the files not started are told, and the files in flight are what is left.
  void Totals(bool finished) {
    m_state.filesTotal = m_items.size() - m_skipped + m_refused;
    m_state.bytesTotal = m_bytes;
    const bool stopping = finished ? m_stopped : HoldsBack();
    m_state.filesNotStarted = stopping ? m_items.size() - m_next : 0;
    m_state.filesInFlight = m_next - m_skipped + m_refused - m_state.filesDone - m_state.filesFailed;
  }
  void Report(bool finished) {
    m_state.seconds = Seconds();
    m_state.finished = finished;
    Totals(finished);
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
  ULONGLONG m_bytes;  // of the items, less those skipped
  std::size_t m_refused;
  std::function<bool()> m_storeLost;
  bool m_storeGone = false;  // an item failed for want of an answer, and none ended well since it started
  std::vector<ULONGLONG> m_doneAtStart;  // per item handed out: the items done when it was
  std::size_t m_failedHere = 0;  // items that failed
  std::size_t m_skipped = 0;     // items skipped, handed out already
  std::size_t m_next = 0;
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
    sourcetree::CSourceTree tree;
    if (CStatus opened = tree.Open(folder); opened.Failed()) return opened;
    if (CStatus there = CheckContainer(*v); there.Failed()) return there;

    const std::string& root = tree.Root();
    WalkResult walked;
    // A change time the walk saw vouches only when it lies far enough before the walk.
    const ULONGLONG walkStart = Now();
    tree.Walk(walked, [&](const std::string& rel, const struct stat& st) { walked.files.push_back(Walked(rel, st)); });
    summary.failures = std::move(walked.failures);
    summary.skipped = std::move(walked.skipped);
    // Each archive of a path is its next version.
    std::vector<ArchiveHostEntry> entries;
    std::vector<std::string> made;
    CatalogueExtras extras;
    CStatus s = ReadCatalogue(*v, entries, &made, &extras);
    if (s.Failed()) return s;
    // Folders that no file of the catalogue or of this archive lies under are made as the
    // catalogue's directories, so that a restore brings them back.
    const std::vector<std::string> emptyFolders = FoldersWithoutFiles(walked.folders, walked.files, entries, made);
    std::map<std::string, const ArchiveHostEntry*> newest;  // by the path the catalogue shows
    // object name -> where a directory rename shows it
    const std::map<std::string, std::string>& movedAway = extras.movedAway;
    for (const auto& e : entries) newest[e.path] = &e;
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
    // What earlier runs knew of the files they held. Lost or damaged, it costs only reads and
    // sends (see Judge).
    CFileStates stateFile(PendingFolder(*v) + "/files.state", U(v->volume->GetIDAsString()));
    std::map<std::string, FileState> states;
    bool statesWhole = false;
    if (CStatus loaded = stateFile.Load(states, &statesWhole); loaded.Failed()) CEventLog::LogStatus(loaded);
    // The states this run learns, by path: of the versions it found the files to be, and (under
    // catalogueLock) of those it sends.
    std::map<std::string, FileState> learned;
    // The marks that a read outside the racy span found the bytes of: they go with the commit.
    std::set<ULONGLONG> racyDone;
    {
      struct Comparison {
        FileItem* f;
        const ArchiveHostEntry* held;
        std::string digest;
        bool marked;
        bool same = false;
        ULONGLONG readStart = 0;
      };
      std::vector<Comparison> comparisons;
      for (FileItem& f : walked.files) {
        const auto held = newest.find(f.relative);
        if (options.all || held == newest.end() || movedAway.count(f.relative)) continue;
        const ArchiveHostEntry& e = *held->second;
        bool lost = false;
        const FileState* state = KnownState(states, statesWhole, e, lost);
        const bool marked = e.size != 0 && racy.count(e.block);
        std::string digest = marked ? pending.RacyDigest(e.block) : state ? state->digest : std::string();
        switch (Judge(e, f, state, marked, digest, lost)) {
          case Held::Unchanged:
            f.unchanged = true;
            if (!state) learned[f.relative] = StateOf(f, e.block, e.generation, e.version, walkStart, {});
            break;
          case Held::Compare:
            comparisons.push_back({&f, &e, std::move(digest), marked});
            break;
          case Held::Changed:
            break;
        }
      }
      // Read side by side, as uploads are: a chmod of a whole tree moves every change time. A
      // file that cannot be read or changes meanwhile is sent, and its upload tells what fails.
      std::atomic<std::size_t> next{0};
      RunWorkers(std::min<unsigned>(Parallelism(*v), unsigned(comparisons.size())), [&] {
        for (std::size_t i; (i = next++) < comparisons.size();) {
          Comparison& c = comparisons[i];
          c.readStart = Now();
          c.same = Holds(tree, *c.f, c.digest);
        }
      });
      for (Comparison& c : comparisons) {
        if (!c.same) continue;
        c.f->unchanged = true;
        const ArchiveHostEntry& e = *c.held;
        learned[c.f->relative] = StateOf(*c.f, e.block, e.generation, e.version, c.readStart, c.digest);
        // Still racy at this read, the mark stays for the next run to read the file again.
        if (c.marked && !Racy(*c.f, c.readStart)) racyDone.insert(e.block);
      }
    }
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
      if (held != newest.end() && !options.all && f.unchanged) {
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
        // The version the catalogue does not hold yet, of the same file, untouched since its
        // write began: a change whose size and time were put back moves the change time, and the
        // blocks the store holds would be of other bytes than the file's.
        const ULONGLONG changed = kvs::FileTimeFromUnix(f.seen.st_ctim.tv_sec, f.seen.st_ctim.tv_nsec);
        if (p.SameFile(f.relative, f.size, f.creationTime) && p.version == f.version && p.generation == f.generation &&
            changed < p.recorded)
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
    CWorkQueue queue(files, bytes, progress, m_interrupted, summary.failures.size(), StoreLost(v->medium));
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
    // Records the file's bits as its security descriptor, in the catalogue and on the version's
    // objects.
    auto descriptorOf = [](const struct stat& st) {
      return hostpermissions::DescriptorOfMode(st.st_mode, st.st_uid, st.st_gid);
    };
    auto appendMode = [&](const std::string& path, DWORD generation, DWORD version, const struct stat& st) {
      return RunSecurity(*v, false, path, generation, version, descriptorOf(st), hostpermissions::kInformation,
                         CArchiveFileSystemOperation::Unassigned);
    };
    // Whether a file's bits go with its new version: the newest descriptor does not give them.
    auto recordsMode = [](const FileItem& f) {
      return hostpermissions::RecordsMode(f.mode, int(f.seen.st_mode & 0777));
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
          // A write taken up had its first bytes read after its record was made.
          const ULONGLONG readStart = f->resumed && f->resumed->recorded ? std::min(Now(), f->resumed->recorded) : Now();
          // The digest the version is known by later is of the bytes read before the upload reads
          // them: a change between the two that no time shows leaves a file whose bytes are not
          // the digest's, and the next run sends it again; a digest read after could be of bytes
          // the store never had, and vouch for them.
          sourcetree::CSourceFile source(tree, f->relative, f->seen);
          CUserGeneration file(kernel.get(), ServiceName(f->relative), f->fragment, f->generation, f->version);
          std::string digest;
          CStatus hashed = Read(source, *f, digest);
          if (hashed.Succeeded()) hashed = source.GiveTo(file);
          if (hashed.Failed()) return hashed;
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
          if (recordsMode(*f)) file.SetDescriptor(descriptorOf(f->seen), hostpermissions::kInformation);
          op->m_nFileSize = op->m_nFragmentSize = op->m_nLength = f->size;
          // The host writes the catalogue record itself, once the store holds the whole file: a
          // file whose read or upload fails must not be listed as archived.
          op->m_bNoAccounting = true;
          op->m_nRequestedBlock = write.first;
          auto* connection = dynamic_cast<CCloudConnection*>(v->drive);
          CStatus r = Run(*m_system, op);
          if (r.Succeeded()) r = waiters[worker]->Wait(*m_system, connection, file.GetAnchoredName());
          // How the file's own upload ended, which the connection learnt after the operation. It
          // alone decides: an alert another file's failure raised meanwhile says nothing of this
          // file, whose object has replaced the version before it, and a catalogue that left it
          // out would list a version the store no longer holds.
          if (r.Succeeded() && connection) r = connection->TakeUploadFailure(file.GetAnchoredName());
          // The upload's read of the file's end judged it before the store took it (see GiveTo).
          if (r.Succeeded() && f->size != 0 && !source.Judged()) r = source.Unchanged();
          if (r.Failed()) {
            // What the store keeps of a failed write goes now, not with a later run, and its
            // record with it: nothing is left to take up. A store that keeps it longer (the
            // abort failed too) leaves it to the next run, which takes it up or cleans it.
            if (recorded) {
              auto* container = dynamic_cast<CCloudContainer*>(v->medium);
              CStatus a = container ? container->AbortUnfinishedUploads(cloud->GetArchiveObjectName(file).GetName())
                                    : CStatus();
              if (a.Succeeded() && written) pending.Remove(write);
              // The file's own failure is told; an abort the store did not take (it is gone, as
              // the file's line says) leaves the upload to the next run, not to the person.
              a.Ignored();
            }
            return r;
          }
          const ULONGLONG start = file.GetPropagatedInfo().StartBlock;
          // The mark is on disk before the version can be in the catalogue (which may commit
          // with any append): without it the version goes unrecorded, and is sent again.
          const bool racyRead = Racy(*f, readStart);
          if (racyRead) {
            r = pending.AddRacy(start, f->relative, f->generation, f->version, digest);
            if (r.Failed()) return r;
          }
          CString path = file.GetCatalogueFileName();
          path.Replace(u'\\', u'/');
          // One fragment holds the whole file: its fragment size is what the volume counts the
          // file's blocks by when it finds where the next archive starts.
          CCatArchive record(start, path.GetString(), f->size, f->size, f->size, f->creationTime, 0, f->fragment,
                             f->generation, f->version);
          {
            std::lock_guard<std::mutex> g(catalogueLock);
            r = v->volume->AppendCatalogue(record);
          }
          // The bits go with the version when the newest descriptor does not give them already.
          // The object took them with its content where the store keeps descriptors: the
          // catalogue's record is all that is left. Otherwise they go to the store as a change
          // of their own, outside the lock, or a tree of files with other bits than the usual
          // ones (a umask of 002) would send them one file at a time.
          if (r.Succeeded() && file.DescriptorWritten()) {
            std::lock_guard<std::mutex> g(catalogueLock);
            ULONGLONG block = 0;
            r = AppendSecurityRecord(*v, false, f->relative, f->generation, f->version, file.GetDescriptor(),
                                     file.GetDescriptorInformation(), block);
          } else if (r.Succeeded() && recordsMode(*f)) {
            r = appendMode(f->relative, f->generation, f->version, f->seen);
          }
          std::lock_guard<std::mutex> g(catalogueLock);
          if (r.Succeeded() && written) done.push_back(write);
          if (r.Succeeded()) {
            appended.insert(f->relative);
            if (racyRead) racyNow.insert(start);
            learned[f->relative] = StateOf(*f, start, f->generation, f->version, readStart, std::move(digest));
          }
          return r;
        });
        queue.Done(*f, r, summary);
      }
    });
    CStatus uploads = WaitForUploads(*v);
    // An interrupted run adds nothing more; the next run makes the folders and records the bits.
    for (const auto& [e, st] : queue.Stopped() ? decltype(rechmodded)() : rechmodded) {
      CStatus m = appendMode(e->stored, e->generation, e->version, st);
      if (m.Failed()) summary.failures.push_back({e->path, m});
    }
    if (!queue.Stopped())
      ArchiveFolders(*v, walked.folders, walked.folderStats, emptyFolders, extras.folderModes, catalogueLock, summary);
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
      // own: the next version starts there), unless a read outside the racy span found the file
      // holding its bytes. A mark this run made for a version that did not go into the catalogue
      // goes with the next run.
      std::set<ULONGLONG> keep = racyNow;
      for (const ArchiveHostEntry& e : entries)
        if (e.size != 0 && !appended.count(e.path) && !racyDone.count(e.block)) keep.insert(e.block);
      for (ULONGLONG block : racy)
        if (!keep.count(block)) pending.RemoveRacy(block);
      // The states of the versions the catalogue now holds: those learned, and those known that
      // still name the newest version of their file.
      std::map<std::string, FileState> kept = learned;
      for (const auto& [path, state] : states) {
        const auto held = newest.find(path);
        if (!appended.count(path) && held != newest.end() &&
            state.Of(held->second->block, held->second->generation, held->second->version))
          kept.emplace(path, state);
      }
      if (kept != states) {
        CStatus written = stateFile.Save(kept);
        if (written.Failed()) CEventLog::LogStatus(written);
      }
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

// The records of the walked folders, after their files: each folder that no file lies under is
// made, as the catalogue's directory, and a folder's bits go as a file's do, as a directory
// descriptor when the folder's newest one does not give them already (with none, when they are
// not the usual rwxr-xr-x). The records go into the catalogue one after another under the
// catalogue lock, in the walk's order (a folder before the folders in it); the folders' objects
// then go to the store side by side, as many at once as files go: one at a time, a tree of
// folders with bits of their own (a umask of 002) or of empty folders would wait out a request
// per folder. A folder made here that has bits of its own is made with them, in one request.
void CArchiveHost::ArchiveFolders(Volume& v, const std::vector<std::string>& folders,
                                  const std::vector<struct stat>& folderStats,
                                  const std::vector<std::string>& emptyFolders,
                                  const std::map<std::string, int>& folderModes, std::mutex& catalogueLock,
                                  ArchiveHostSummary& summary) {
  struct Folder {
    const std::string* path = nullptr;
    ULONGLONG block = 0;  // of the record the folder's object carries
    std::vector<BYTE> descriptor;  // none: the folder is made without one
    CStatus status;
  };
  std::vector<Folder> sends;
  const std::set<std::string> made(emptyFolders.begin(), emptyFolders.end());
  {
    std::lock_guard<std::mutex> g(catalogueLock);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string& path = folders[i];
      const struct stat& st = folderStats[i];
      const auto recorded = folderModes.find(path);
      const bool bits = hostpermissions::RecordsFolderMode(recorded == folderModes.end() ? -1 : recorded->second,
                                                           hostpermissions::RecordedBits(st.st_mode));
      const bool make = made.count(path) != 0;
      if (!bits && !make) continue;
      Folder f;
      f.path = &path;
      if (make) f.status = AppendDirectoryRecord(v, path, f.block);
      if (f.status.Succeeded() && bits) {
        f.descriptor = hostpermissions::DescriptorOfMode(st.st_mode, st.st_uid, st.st_gid);
        // The object of a folder made here carries its creation's block; the descriptor's record
        // has a block of its own.
        ULONGLONG block = 0;
        f.status = AppendSecurityRecord(v, true, path, 0, 0, f.descriptor, hostpermissions::kInformation, block);
        if (!make) f.block = block;
      }
      sends.push_back(std::move(f));
    }
  }
  std::atomic<std::size_t> next{0};
  RunWorkers(std::min<unsigned>(Parallelism(v), unsigned(sends.size())), [&] {
    for (std::size_t i; (i = next++) < sends.size();) {
      Folder& f = sends[i];
      if (f.status.Succeeded())
        f.status = SendDirectory(v, *f.path, f.block, f.descriptor, hostpermissions::kInformation);
    }
  });
  for (Folder& f : sends)
    if (f.status.Failed()) summary.failures.push_back({*f.path, f.status});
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

CStatus CArchiveHost::RestorePrefix(const std::string& path, std::string& prefix) {
  // A path: "d1" is d1 and what lies under d1/, never d10. The volume's paths start at its
  // root, so "./d1" and "/d1" are d1 too; anything else that is no plain path is refused.
  prefix = path;
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (; prefix.rfind("./", 0) == 0; trimmed = true) prefix.erase(0, 2);
    for (; !prefix.empty() && prefix.front() == '/'; trimmed = true) prefix.erase(0, 1);
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty())
    if (CStatus bad = CheckPath(prefix); bad.Failed()) return bad;
  return {};
}

CStatus CArchiveHost::Restore(const std::string& volume, const std::string& folder, const std::string& path,
                              ArchiveHostSummary& summary, const ArchiveHostProgressCallback& progress,
                              const ArchiveHostRestoreOptions& options) {
  using restoretarget::CFd;
  summary = ArchiveHostSummary();
  std::unique_ptr<restoretarget::CRestoreTarget> target;
  CStatus restored = Guard(__FILE__, __LINE__, [&]() -> CStatus {
    Volume* v = FindVolume(volume);
    if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
    std::string prefix;
    if (CStatus bad = RestorePrefix(path, prefix); bad.Failed()) return bad;
    if (CStatus there = CheckContainer(*v); there.Failed()) return there;
    const std::string volumeId = U(v->volume->GetIDAsString());
    target = std::make_unique<restoretarget::CRestoreTarget>(volumeId);
    CStatus s = target->Open(folder);
    if (s.Failed()) return s;
    const std::string& root = target->Root();
    if (const auto& other = target->OtherOwner(); !other.folder.empty() && options.intoOthersFolder)
      options.intoOthersFolder(root, other.folder, other.uid);

    std::vector<ArchiveHostEntry> entries;
    std::vector<std::string> directories;
    CatalogueExtras extras;
    s = ReadCatalogue(*v, entries, &directories, &extras);
    if (s.Failed()) return s;
    target->SetFolderModes(std::move(extras.folderModes));
    auto selected = [&](const std::string& p) { return prefix.empty() || p == prefix || IsUnder(p, prefix); };
    auto parentOf = [](const std::string& p) {
      const std::size_t slash = p.rfind('/');
      return slash == std::string::npos ? std::string() : p.substr(0, slash);
    };
    std::vector<FileItem> files;
    ULONGLONG bytes = 0;
    std::size_t found = 0;
    // The folder of the file looked at last, open: files come in path order, so those of a
    // folder come one after another. Each folder is swept once for what restores of this volume
    // cut short, whether or not this one brings the file of a part again.
    std::string openPath;
    std::set<std::string> swept;
    CFd open;
    CStatus openStatus;
    bool opened = false;
    for (const auto& e : entries) {
      if (!selected(e.path)) continue;
      ++found;
      const std::string parent = parentOf(e.path);
      if (!opened || parent != openPath) {
        opened = true;
        openPath = parent;
        openStatus = target->OpenFolder(parent, false, open);
        if (openStatus.Succeeded() && swept.insert(parent).second) target->RemoveUnownedPartFiles(open.Get());
      }
      // A link or a file where a folder goes: nothing is written below it.
      if (openStatus.Failed() && openStatus.GetOsError() == ERROR_DIRECTORY) {
        summary.failures.push_back({e.path, openStatus});
        continue;
      }
      // A file in place as the restore leaves it (a regular file with the version's size and
      // modification time, as close as its file system keeps a time) is not fetched again; bits
      // that differ alone are set, and only those the catalogue records. A size and time that
      // another version of the path has too do not tell which one is there.
      CStatus bits;
      if (!options.all && !e.ambiguous && e.modified != 0 && openStatus.Succeeded() &&
          target->InPlace(open.Get(), e.path, e.size, e.modified, e.mode, bits)) {
        ++summary.unchanged;
        // The bytes are there: bits that cannot be set are told, not a failed file.
        if (bits.Failed()) summary.warnings.push_back({e.path, bits});
        continue;
      }
      FileItem f;
      f.relative = e.path;
      f.size = e.size;
      f.version = e.version;
      f.generation = e.generation;
      f.block = e.block;
      f.stored = e.stored;
      f.creationTime = e.modified;
      f.mode = int(restoretarget::RestoredMode(e.mode, false));
      files.push_back(f);
      bytes += e.size;
    }
    open.Reset();
    std::size_t folders = 0;
    for (const std::string& d : directories) {
      if (!selected(d)) continue;
      ++folders;
      target->Hold(d);
    }
    if (!prefix.empty() && found == 0 && folders == 0)
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchFile, W(path),
                              W("volume " + v->name + " holds no file or directory at that path or under it"));
    // Generations and fragments as the catalogue recorded them (one fragment per file).
    s = Mount(*v);
    if (s.Failed()) return s;
    auto kernel = std::make_unique<CKernelInterface>(W("Restore " + root), kNamespace, root);
    // The folders that files took their names in, flushed once at the end.
    std::mutex namedLock;
    std::set<std::string> named;
    CWorkQueue queue(files, bytes, progress, m_interrupted, 0, StoreLost(v->medium));
    const unsigned workers = std::min<unsigned>(Parallelism(*v), unsigned(std::max<std::size_t>(files.size(), 1)));
    // What the files in flight hold on disk so far counts for the progress: their part files.
    std::mutex currentLock;
    std::vector<int> current(workers, -1);
    queue.StartTicker([&](ULONGLONG done) {
      std::lock_guard<std::mutex> g(currentLock);
      ULONGLONG partial = 0;
      for (int fd : current) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) partial += ULONGLONG(st.st_size);
      }
      return done + partial;
    });
    std::atomic<unsigned> nextWorker{0};
    RunWorkers(workers, [&] {
      const unsigned worker = nextWorker++;
      // The folder of this worker's last file, open.
      std::string folderPath;
      CFd folder;
      while (FileItem* f = queue.Next()) {
        CStatus r = Guard(__FILE__, __LINE__, [&]() -> CStatus {
          const std::string parent = parentOf(f->relative);
          const std::string name = f->relative.substr(parent.empty() ? 0 : parent.size() + 1);
          if (!folder.Valid() || parent != folderPath) {
            folder.Reset();
            CStatus o = target->OpenFolder(parent, true, folder);
            if (o.Failed()) return o;
            folderPath = parent;
          }
          // The file is written under a temporary name beside its own and takes its name once
          // whole: a restore cut short leaves no part of a file under the file's name.
          restoretarget::CPartFile part(folder.Get(), target->PartFileName(worker), root + "/" + f->relative);
          // The owner's alone while it is written; its own bits come with its name.
          CStatus made = part.Create(0600);
          if (made.Failed()) return made;
          struct CCurrent {
            std::mutex& lock;
            int& slot;
            CCurrent(std::mutex& l, int& s, int fd) : lock(l), slot(s) {
              std::lock_guard<std::mutex> g(lock);
              slot = fd;
            }
            ~CCurrent() {
              std::lock_guard<std::mutex> g(lock);
              slot = -1;
            }
          } currentFile(currentLock, current[worker], part.Fd());
          auto putInPlace = [&] {
            CStatus placed = part.PutInPlace(name, f->creationTime, mode_t(f->mode));
            if (placed.Succeeded()) {
              std::lock_guard<std::mutex> g(namedLock);
              named.insert(parent);
            }
            return placed;
          };
          if (f->size == 0) return putInPlace();
          // A file whose directory was renamed is read under its objects' name.
          const bool moved = !f->stored.empty() && f->stored != f->relative;
          CUserGeneration file(kernel.get(), ServiceName(moved ? f->stored : f->relative), f->fragment,
                               f->generation, f->version);
          // The bytes go into the part file itself, whatever becomes of its folder or name;
          // messages name the file as the person knows it.
          if (CStatus given = file.SetLocalFile(part.Fd(), root + "/" + f->relative); given.Failed()) return given;
          file.SetByteCount(f->size);
          // A written fragment: under write strategy 1 its object's name carries its version.
          _KV_FRAGMENT_INFO info;
          info.StartBlock = f->block;
          file.SetFragmentInfo(info);
          CArchiveFileSystemOperation* op = v->fileSystem->NewOperation(CPriority(), CResourceAffinity(), v->volume,
                                                                        refcnt_ptr<CCachedRequestOperation>());
          if (!op) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CArchiveFileSystemOperation));
          op->SetKind(kvkind::Restore);
          op->m_pFragmentFile = &file;
          op->m_nOffset = 0;
          op->m_nLength = 0;  // the whole fragment
          op->m_hHandle = &file;
          CStatus result = Run(*m_system, op);
          file.Close();
          if (result.Succeeded()) {
            struct stat st {};
            if (::fstat(part.Fd(), &st) != 0) return Errno(__FILE__, __LINE__, errno, root + "/" + f->relative);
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
    // The directories the catalogue holds come back too, empty ones included.
    for (const std::string& d : directories) {
      if (!selected(d)) continue;
      CFd made;
      CStatus m = target->OpenFolder(d, true, made);
      if (m.Failed()) summary.failures.push_back({d, m});
    }
    for (const std::string& folder : named) {
      CFd f;
      if (target->OpenFolder(folder, false, f).Succeeded()) ::fsync(f.Get());
    }
    summary.seconds = queue.Seconds();
    CStatus dismounted = Dismount(*v);
    queue.Finish(summary);
    if (!summary.failures.empty()) return summary.failures.front().status;
    return dismounted;
  });
  if (target) {
    std::vector<std::pair<std::string, CStatus>> warnings;
    target->Finish(restored.Failed(), warnings);
    for (auto& [p, w] : warnings) summary.warnings.push_back({p, w});
  }
  return CatalogueDamaged(volume, restored, summary);
}
