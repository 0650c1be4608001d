// The folder an archive reads, and everything the archive reads under it.
//
// An archive often runs as root over a tree another user owns (a home folder: the usual backup),
// and that owner may rename what lies in the tree while the archive runs: exchange one of its
// folders with a symbolic link to a folder only root may read (renameat2 RENAME_EXCHANGE, in a
// loop). A walk, an open or a look that goes by path follows such a link at whatever element it
// meets it: root's private files would be archived under the tree's names, and a restore would
// give them back with the usual bits, to be read by the tree's owner. So nothing under the source
// is reached by path. The source is opened once (a link the user named as the source itself is
// followed: that is the user's choice); every folder below it is opened from its parent's
// descriptor with O_NOFOLLOW, taken only as the folder the parent's listing saw (its device and
// inode), and listed through its own descriptor. A file is opened from its folder's descriptor
// with O_NOFOLLOW | O_NONBLOCK and taken only as the regular file the walk saw; its bytes for the
// digest and the upload, and every look at it after the walk, come from that one descriptor. What
// holds a name by then is never read through: a link or a FIFO in a file's place is skipped as
// the walk skips one, without waiting on the FIFO; a link or another folder where a walked folder
// was fails the files below it.
//
// A tree of any size costs a bounded number of descriptors: the walk keeps open the folders of
// the path it is in, to a depth (deeper ones are opened again from the source); files are opened
// one by one as they are read, from their folders, which are opened again from the source, each
// element checked to be the folder the walk saw there, and kept in a small cache. Neither bound
// takes more than an eighth of the process's limit of open descriptors (RLIMIT_NOFILE).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ArchiveHost.h"
#include "RestoreTarget.h"

class CUserFragment;

namespace sourcetree {

using restoretarget::CFd;

// What a walk calls a name that is no regular file or folder: "symbolic link", "FIFO", ...
const char* KindOf(mode_t mode);
// A name as it can be shown on one line: control characters and bytes that are not UTF-8 as
// escapes.
std::string Printable(const std::string& name);

// Whether the file open as fd is still what the walk saw (`seen`): the same file, size,
// modification and change times. A write while the file is read leaves a copy that the file
// never was (old bytes beside new ones, or the first part of a file that grew): it fails with
// kvhostcode::FileChanged, naming `relative` and what moved.
CStatus Unchanged(int fd, const std::string& relative, const struct stat& seen);

// What a walk found besides the regular files.
struct CWalk {
  std::vector<std::string> folders;      // every folder below the root, parents first
  std::vector<struct stat> folderStats;  // what the walk saw of each of folders, from its descriptor
  std::vector<ArchiveHostFailure> failures;
  std::vector<ArchiveHostSkip> skipped;
};

class CSourceTree {
 public:
  CSourceTree();
  ~CSourceTree();
  CSourceTree(const CSourceTree&) = delete;
  CSourceTree& operator=(const CSourceTree&) = delete;

  // Opens the source folder (its path followed as the user gave it).
  CStatus Open(const std::string& folder);
  // The source's absolute path, for messages.
  const std::string& Root() const { return m_root; }
  std::string Shown(const std::string& relative) const { return relative.empty() ? m_root : m_root + "/" + relative; }

  // Walks the source: every folder below it into `out`, and every regular file to `file` with
  // its path ('/' separated, names in byte order, each folder's files before the next name) and
  // what the walk saw of it. What cannot be read or named in the catalogue is a failure; symbolic
  // links (never followed), FIFOs, sockets and devices are skipped. Once, before any file is
  // opened.
  using FileFound = std::function<void(const std::string& relative, const struct stat& seen)>;
  void Walk(CWalk& out, const FileFound& file);

  // Opens for reading the regular file `relative` that the walk saw as `seen`, through its
  // folder, never following a link, never waiting on a FIFO nor taking a terminal. Anything else
  // now under the name is not kept open: a link, a FIFO, a socket or a device fails with `other`
  // its type (S_IFLNK, S_IFIFO, ...), for the caller to skip it as the walk skips it; another
  // regular file fails as a file changed, and a folder on the way that is no longer the one the
  // walk saw (a link or another folder in its place) fails the file, `other` 0 for both. Safe
  // from several threads at once.
  CStatus OpenFile(const std::string& relative, const struct stat& seen, CFd& out, mode_t& other);

 private:
  using CFolderId = std::pair<dev_t, ino_t>;
  struct CEntry;
  void WalkFolder(std::shared_ptr<CFd> self, const std::string& relative, std::size_t depth, CWalk& out,
                  const FileFound& file);
  // The folder `relative` the walk saw, open, from the deepest folder of its path open already.
  CStatus Folder(const std::string& relative, std::shared_ptr<CFd>& out);
  // Opens `name` in parent as the folder `relative` that the walk saw as `id`; what it is now into
  // `seen`, when given.
  CStatus OpenWalkedFolder(int parent, const std::string& name, const std::string& relative, const CFolderId& id,
                           CFd& out, struct stat* seen = nullptr) const;
  std::shared_ptr<CFd> Cached(const std::string& relative);  // m_lock held
  void Keep(const std::string& relative, std::shared_ptr<CFd> fd);

  const std::size_t m_heldDepth;    // the walk keeps its path's folders open to this depth
  const std::size_t m_openFolders;  // the files' opens keep this many folders open
  std::string m_root;
  std::shared_ptr<CFd> m_fd;
  int m_listError = 0;  // why the source itself cannot be listed (it is open without reading)
  // Every folder the walk opened, by path ("" the source); written by the walk only.
  std::unordered_map<std::string, CFolderId> m_walked;
  // Folders open for the files' opens, the most recently used first.
  std::mutex m_lock;
  std::list<std::pair<std::string, std::shared_ptr<CFd>>> m_open;
  std::unordered_map<std::string, decltype(m_open)::iterator> m_openByPath;
};

// One regular file of the walk, read through one descriptor: its digest, its upload and the
// looks after them all come from it.
class CSourceFile {
 public:
  CSourceFile(CSourceTree& tree, std::string relative, const struct stat& seen);
  // Opens the file (CSourceTree::OpenFile); Other() then says what holds its name instead.
  CStatus Open();
  mode_t Other() const { return m_other; }
  // The SHA-256 of its bytes (HashFile).
  CStatus Hash(std::string& digest) const;
  // Whether it is still what the walk saw (Unchanged).
  CStatus Unchanged() const;
  // Gives the open file to the user file of its upload: the upload reads it through a
  // descriptor of its own, never by path, and only as many bytes as the walk saw (its byte
  // count), and the read that reaches them looks at the file once more (Unchanged). A file that
  // changed while it was read fails that read, and the write path commits nothing of it: the
  // store's object for the file (the version before, under one object per file) stays. A file
  // written after that read is the next run's: the store holds it as the walk saw it.
  CStatus GiveTo(CUserFragment& file);
  // Whether a read of the upload reached the file's end and found it as the walk saw it there.
  bool Judged() const { return m_state->judged.load(); }

 private:
  struct CState {
    CFd fd;
    std::string relative;
    struct stat seen {};
    std::atomic<bool> judged{false};
  };
  CSourceTree& m_tree;
  std::shared_ptr<CState> m_state;
  mode_t m_other = 0;
};

}  // namespace sourcetree
