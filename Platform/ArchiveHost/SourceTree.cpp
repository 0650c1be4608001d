// The folder an archive reads (see SourceTree.h).

#include "SourceTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "FileStates.h"
#include "HostFiles.h"
#include "KVService/UserFile.h"
#include "Win/ErrorCodes.h"
#include "Win/Utf.h"

namespace sourcetree {

using hostfiles::Base;
using hostfiles::Errno;
using hostfiles::Parent;

namespace {

// The walk keeps open the folders of the path it is in down to this depth; below it each folder
// is opened again from the source to open its folders. Paths are seldom that deep.
constexpr std::size_t kHeldDepth = 48;
// The folders the files' opens keep open: files come in path order, and a few workers read the
// files of a few folders at a time.
constexpr std::size_t kOpenFolders = 64;
// A folder's listing is read this many bytes at a time.
constexpr std::size_t kListing = 32u << 10;
// Neither takes more than this share of the descriptors a process may have open: the uploads'
// connections and files need theirs.
constexpr std::size_t kShareOfLimit = 8;

std::size_t Bounded(std::size_t most) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(std::size_t(limit.rlim_cur) / kShareOfLimit, 2, most);
}

// The reader's look at the end and the framework's write path know a changed file by this code.
static_assert(kvhostcode::FileChanged == kvcode::SourceChanged);

CString W(const std::string& s) { return CString::FromUtf8(s); }

CStatus Changed(const std::string& relative, const std::string& what) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileChanged, W(relative),
                          W("file changed as it was read (" + what + "): not archived"));
}

// What no longer is a regular file: told by its type, which `other` takes.
CStatus NotRegular(const std::string& relative, mode_t mode, mode_t& other) {
  other = mode & S_IFMT;
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileChanged, W(relative), W("no longer a regular file"));
}

CStatus Refused(const std::string& what) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::InvalidParameter, W(what));
}

}  // namespace

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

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

CStatus Unchanged(int fd, const std::string& relative, const struct stat& was) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Errno(__FILE__, __LINE__, errno, "stat " + relative);
  std::string what;
  if (now.st_ino != was.st_ino || now.st_dev != was.st_dev)
    what = "replaced";
  else if (now.st_size != was.st_size)
    what = "size " + std::to_string(was.st_size) + " became " + std::to_string(now.st_size);
  else if (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
    what = "modified";
  else if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
    what = "changed";
  if (what.empty()) return {};
  return Changed(relative, what);
}

// ---------------------------------------------------------------------------------------------

struct CSourceTree::CEntry {
  std::string name, relative;
  struct stat st {};
  // A name the catalogue cannot keep, or one that could not be looked at: a failure of the walk.
  std::string failedPath;
  CStatus failure;
};

CSourceTree::CSourceTree() : m_heldDepth(Bounded(kHeldDepth)), m_openFolders(Bounded(kOpenFolders)) {}
CSourceTree::~CSourceTree() = default;

CStatus CSourceTree::Open(const std::string& folder) {
  std::error_code ec;
  m_root = std::filesystem::absolute(folder, ec).lexically_normal().string();
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder its user may pass but not list: the walk tells that it could not open it, as it
    // tells it of any folder below.
    m_listError = errno;
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Errno(__FILE__, __LINE__, errno, folder);
  m_fd = std::make_shared<CFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno(__FILE__, __LINE__, errno, folder);
  m_walked[""] = {st.st_dev, st.st_ino};
  return {};
}

void CSourceTree::Walk(CWalk& out, const FileFound& file) {
  if (m_listError) {
    out.failures.push_back({".", Errno(__FILE__, __LINE__, m_listError, "open folder " + Printable(m_root))});
    return;
  }
  WalkFolder(m_fd, "", 0, out, file);
}

void CSourceTree::WalkFolder(std::shared_ptr<CFd> self, const std::string& relative, std::size_t depth, CWalk& out,
                             const FileFound& file) {
  // Listed through its descriptor (whose position nothing else uses).
  std::vector<std::string> names;
  {
    thread_local std::unique_ptr<char[]> buffer(new char[kListing]);
    for (;;) {
      const ssize_t n = ::getdents64(self->Get(), buffer.get(), kListing);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.failures.push_back({relative.empty() ? std::string(".") : relative,
                                Errno(__FILE__, __LINE__, errno, "open folder " + Printable(Shown(relative)))});
        return;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        at += e->d_reclen;
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  // Every name is looked at before the first folder is walked into: a folder deep enough is
  // then let go while its folders are walked.
  std::vector<CEntry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    CEntry& e = entries[i];
    e.name = std::move(names[i]);
    e.relative = relative.empty() ? e.name : relative + "/" + e.name;
    if (!kv::IsUtf8(e.name)) {
      e.failedPath = Printable(e.relative);
      e.failure = Refused("name that is not UTF-8: " + Printable(e.relative));
    } else if (e.name.find('\\') != std::string::npos) {
      // The service separates a name's folders with backslashes: a backslash inside a name would
      // come back as a folder. Control characters cannot be kept in a catalogue line or an
      // object's name.
      e.failedPath = e.relative;
      e.failure = Refused("name with a backslash: " + e.relative);
    } else if (std::any_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      e.failedPath = Printable(e.relative);
      e.failure = Refused("name with a control character (tab, newline): " + Printable(e.relative));
    } else if (::fstatat(self->Get(), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.failedPath = e.relative;
      e.failure = Errno(__FILE__, __LINE__, errno, "stat " + Shown(e.relative));
    }
  }
  if (depth >= m_heldDepth) self.reset();
  for (CEntry& e : entries) {
    if (e.failure.Failed()) {
      out.failures.push_back({e.failedPath, e.failure});
    } else if (S_ISDIR(e.st.st_mode)) {
      const CFolderId id(e.st.st_dev, e.st.st_ino);
      auto child = std::make_shared<CFd>();
      struct stat st {};
      CStatus s;
      if (self) {
        s = OpenWalkedFolder(self->Get(), e.name, e.relative, id, *child, &st);
      } else {
        m_walked[e.relative] = id;
        s = Folder(e.relative, child);
        if (s.Succeeded() && ::fstat(child->Get(), &st) != 0) s = Errno(__FILE__, __LINE__, errno, Shown(e.relative));
      }
      if (s.Failed()) {
        // A link put in the folder's place after the look is passed over as the walk passes one.
        struct stat now {};
        if (self && ::fstatat(self->Get(), e.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode)) {
          s.Discard();
          out.skipped.push_back({e.relative, KindOf(now.st_mode)});
        } else {
          // A folder that is still the one looked at but cannot be opened (its bits deny it) is
          // a folder of the tree all the same, whose files fail.
          if (s.GetErrorCode() != kvhostcode::FileChanged && s.GetOsError() != ERROR_DIRECTORY) {
            out.folders.push_back(e.relative);
            out.folderStats.push_back(e.st);
          }
          out.failures.push_back({e.relative, s});
        }
        m_walked.erase(e.relative);
        continue;
      }
      m_walked[e.relative] = id;
      out.folders.push_back(e.relative);
      out.folderStats.push_back(st);
      WalkFolder(std::move(child), e.relative, depth + 1, out, file);
    } else if (S_ISREG(e.st.st_mode)) {
      file(e.relative, e.st);
    } else {
      out.skipped.push_back({e.relative, KindOf(e.st.st_mode)});
    }
  }
}

CStatus CSourceTree::OpenWalkedFolder(int parent, const std::string& name, const std::string& relative,
                                      const CFolderId& id, CFd& out, struct stat* seen) const {
  CFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    struct stat now {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(now.st_mode)) {
      CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, ERROR_DIRECTORY);
      if (s.GetError())
        s.GetError()->AddInsert(W(Shown(relative) + (S_ISLNK(now.st_mode) ? " is a symbolic link, not a folder"
                                                                           : " is no longer a folder") +
                                  " since the walk: nothing was read through it"));
      return s;
    }
    return Errno(__FILE__, __LINE__, err, "open folder " + Printable(Shown(relative)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Errno(__FILE__, __LINE__, errno, "open folder " + Printable(Shown(relative)));
  // Another folder took the name (renamed there by the tree's owner): not the one walked.
  if (CFolderId(st.st_dev, st.st_ino) != id)
    return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileChanged, W(relative),
                            W("another folder took its name while the archive ran: nothing was read from it"));
  out = std::move(fd);
  if (seen) *seen = st;
  return {};
}

std::shared_ptr<CFd> CSourceTree::Cached(const std::string& relative) {
  const auto found = m_openByPath.find(relative);
  if (found == m_openByPath.end()) return {};
  m_open.splice(m_open.begin(), m_open, found->second);
  return found->second->second;
}

void CSourceTree::Keep(const std::string& relative, std::shared_ptr<CFd> fd) {
  std::lock_guard<std::mutex> g(m_lock);
  if (Cached(relative)) return;
  m_open.emplace_front(relative, std::move(fd));
  m_openByPath[relative] = m_open.begin();
  // A folder let go here closes once no open in flight holds it.
  while (m_open.size() > m_openFolders) {
    m_openByPath.erase(m_open.back().first);
    m_open.pop_back();
  }
}

CStatus CSourceTree::Folder(const std::string& relative, std::shared_ptr<CFd>& out) {
  std::string at = relative;
  std::shared_ptr<CFd> from;
  {
    std::lock_guard<std::mutex> g(m_lock);
    while (!at.empty() && !(from = Cached(at))) at = Parent(at);
  }
  if (!from) from = m_fd;
  // Down from there one folder at a time, each the one the walk saw at its path: a descriptor
  // or two at a time, however deep the folder lies.
  for (std::size_t start = at.empty() ? 0 : at.size() + 1; start < relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start), path = relative.substr(0, end);
    start = end + 1;
    const auto walked = m_walked.find(path);
    if (walked == m_walked.end())
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileChanged, W(path),
                              W("a folder the walk did not open: nothing was read from it"));
    auto next = std::make_shared<CFd>();
    CStatus s = OpenWalkedFolder(from->Get(), name, path, walked->second, *next);
    if (s.Failed()) return s;
    from = std::move(next);
  }
  if (!relative.empty()) Keep(relative, from);
  out = std::move(from);
  return {};
}

CStatus CSourceTree::OpenFile(const std::string& relative, const struct stat& seen, CFd& out, mode_t& other) {
  other = 0;
  std::shared_ptr<CFd> folder;
  CStatus s = Folder(Parent(relative), folder);
  if (s.Failed()) return s;
  const std::string name = Base(relative);
  // Non-blocking: a FIFO opens at once (and is then refused) where a plain open waits for a
  // writer for good. A regular file reads as ever.
  CFd fd(::openat(folder->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!fd.Valid()) {
    const int err = errno;
    // A link (refused as one), a socket (no open at all) or a device that would not open: told
    // by what the name is, as the walk tells it.
    if (::fstatat(folder->Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode))
      return NotRegular(relative, now.st_mode, other);
    return Errno(__FILE__, __LINE__, err, Shown(relative));
  }
  if (::fstat(fd.Get(), &now) != 0) return Errno(__FILE__, __LINE__, errno, Shown(relative));
  if (!S_ISREG(now.st_mode)) return NotRegular(relative, now.st_mode, other);
  if (now.st_ino != seen.st_ino || now.st_dev != seen.st_dev) return Changed(relative, "replaced");
  out = std::move(fd);
  return {};
}

// ---------------------------------------------------------------------------------------------

CSourceFile::CSourceFile(CSourceTree& tree, std::string relative, const struct stat& seen)
    : m_tree(tree), m_state(std::make_shared<CState>()) {
  m_state->relative = std::move(relative);
  m_state->seen = seen;
}

CStatus CSourceFile::Open() { return m_tree.OpenFile(m_state->relative, m_state->seen, m_state->fd, m_other); }

CStatus CSourceFile::Hash(std::string& digest) const {
  return HashFile(m_state->fd.Get(), m_tree.Shown(m_state->relative), digest);
}

CStatus CSourceFile::Unchanged() const {
  return sourcetree::Unchanged(m_state->fd.Get(), m_state->relative, m_state->seen);
}

CStatus CSourceFile::GiveTo(CUserFragment& file) {
  // The look holds the file's descriptor for as long as the upload may read.
  std::shared_ptr<CState> state = m_state;
  const ULONGLONG size = ULONGLONG(state->seen.st_size);
  CStatus s = file.SetLocalFile(state->fd.Get(), m_tree.Shown(state->relative), size, [state] {
    CStatus unchanged = sourcetree::Unchanged(state->fd.Get(), state->relative, state->seen);
    state->judged.store(unchanged.Succeeded());
    return unchanged;
  });
  if (s.Succeeded()) file.SetByteCount(size);
  return s;
}

}  // namespace sourcetree
