// The folder a restore writes into (see RestoreTarget.h).

#include "RestoreTarget.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ArchiveHost.h"
#include "HostFiles.h"
#include "HostPermissions.h"
#include "Win/ErrorCodes.h"

namespace restoretarget {

using hostfiles::Base;
using hostfiles::Errno;
using hostfiles::Parent;

namespace {

CString W(const std::string& s) { return CString::FromUtf8(s); }

// A restore writes each file under a part file's name in the file's folder,
// ".kvhost-VOLUME-PID-N.part" (the volume id, process, worker), and renames it once whole. The
// part file is locked while its process lives (an open file description's lock, which the
// process's other descriptors of the file leave alone and its end releases, a kill's too): a part
// file nobody holds the lock of is what a restore of the volume cut short left behind, and any
// later restore of the volume into the folder may remove it. Two restores into the same folder at
// once leave each other's part files alone, and restores of other volumes never meet them.
constexpr char kPartPrefix[] = ".kvhost-";
constexpr char kPartSuffix[] = ".part";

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

// Sets the bits of the file a descriptor (O_PATH too) refers to, through the descriptor itself:
// fchmodat2 with an empty path. Linux 6.6 has it; an older kernel answers ENOSYS. The C library
// here has no wrapper for it.
int ChangeMode(int fd, mode_t mode) {
#ifdef SYS_fchmodat2
  constexpr long kFchmodat2 = SYS_fchmodat2;
#else
  constexpr long kFchmodat2 = 452;  // its number on x86-64 and arm64 alike
#endif
  return int(::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH));
}

// What stands at `name` in dir where a folder is wanted, in words; the error otherwise.
CStatus NotAFolder(int dir, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, ERROR_DIRECTORY);
      if (s.GetError())
        s.GetError()->AddInsert(W(shown + " is a symbolic link, not a folder: nothing was written through it"));
      return s;
    }
    if (!S_ISDIR(st.st_mode)) {
      CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, ERROR_DIRECTORY);
      if (s.GetError()) s.GetError()->AddInsert(W(shown + " is a file, not a folder"));
      return s;
    }
  }
  return Errno(__FILE__, __LINE__, err, shown);
}

// Only a name of a folder inside the target: an empty, "." or ".." element names the target
// again, a folder above it, or nothing. "" is the target itself.
CStatus CheckInside(const std::string& relative) {
  for (std::size_t start = 0; !relative.empty() && start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::InvalidParameter,
                              W("path \"" + relative + "\" (relative, '/' separated, no empty, . or .. element)"));
    start = end + 1;
  }
  return {};
}

}  // namespace

void CFd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

struct timespec UnixTime(ULONGLONG ticks) {
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;
  const long long since = static_cast<long long>(ticks) - static_cast<long long>(kUnixEpoch);
  long long seconds = since / 10000000, rest = since % 10000000;
  if (rest < 0) rest += 10000000, --seconds;
  return {time_t(seconds), long(rest * 100)};
}

mode_t RestoredMode(int recorded, bool folder) {
  // A folder's sticky and set-group-ID bits come back; a file's set-user-ID and set-group-ID
  // bits never do: the file comes back as the restoring user's, not its owner's.
  const mode_t bits = recorded >= 0 ? mode_t(recorded) & (folder ? 03777 : 0777)
                                    : mode_t(folder ? hostpermissions::kUsualFolderMode : hostpermissions::kUsualMode);
  if (::geteuid() == 0) return bits;
  return bits & ~hostpermissions::Umask();
}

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

long long TimePrecisionOf(const struct timespec& asked, const struct timespec& kept) {
  // Seconds apart beyond what fits in nanoseconds are as far as any beyond two seconds.
  const long long seconds = std::llabs((long long)kept.tv_sec - (long long)asked.tv_sec);
  if (seconds > 3) return 0;
  const long long delta =
      std::llabs((long long)(kept.tv_sec - asked.tv_sec) * 1000000000ll + (kept.tv_nsec - asked.tv_nsec));
  for (long long step : {1ll, 100ll, 1000ll, 1000000ll, 10000000ll, 1000000000ll, kCoarsestTimePrecision})
    if (delta < step) return step;
  return 0;
}

// ---------------------------------------------------------------------------------------------

CPartFile::CPartFile(int folder, std::string name, std::string shown)
    : m_folder(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), m_name(std::move(name)), m_shown(std::move(shown)) {}

CPartFile::~CPartFile() {
  if (m_fd < 0) return;
  if (!m_placed) ::unlinkat(m_folder.Get(), m_name.c_str(), 0);
  ::close(m_fd);
}

CStatus CPartFile::Create(mode_t mode) {
  if (!m_folder.Valid()) return Errno(__FILE__, __LINE__, errno, m_shown);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::openat(m_folder.Get(), m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST && RemoveIfUnowned(m_folder.Get(), m_name.c_str())) continue;
      return Errno(__FILE__, __LINE__, err, m_shown);
    }
    // A file system that keeps no locks takes the file unlocked: no sweep removes it there
    // either, as a sweep removes only what it could lock.
    LockWholeFile(fd, F_WRLCK, true);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlinkat(m_folder.Get(), m_name.c_str(), 0);
      return Errno(__FILE__, __LINE__, err, m_shown);
    }
    // A sweep of another restore removed the name between the open and the lock: made again.
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    m_fd = fd;
    return {};
  }
  return Errno(__FILE__, __LINE__, EEXIST, m_shown);
}

// A power cut leaves the old file or the whole new one under the name, never a part: the bytes
// are flushed before the rename. Until then the file is its owner's alone. The name itself is
// made durable with the folder, which the caller flushes once for all the files it put there.
CStatus CPartFile::PutInPlace(const std::string& name, ULONGLONG modified, mode_t mode) {
  CStatus s;
  if (modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, UnixTime(modified)};
    if (::futimens(m_fd, times) != 0) s = Errno(__FILE__, __LINE__, errno, m_shown);
  }
  if (s.Succeeded() && ::fchmod(m_fd, mode) != 0) s = Errno(__FILE__, __LINE__, errno, m_shown);
  if (s.Succeeded() && ::fsync(m_fd) != 0) s = Errno(__FILE__, __LINE__, errno, m_shown);
  if (s.Succeeded() && ::renameat(m_folder.Get(), m_name.c_str(), m_folder.Get(), name.c_str()) != 0) {
    // A folder is never replaced by a file: the person moves it or restores elsewhere.
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
      s = CErrorGenMessage(__FILE__, __LINE__, kvhostcode::FileExists,
                           W(m_shown + " is a folder where the restored file goes; move it away or "
                                       "restore into another folder"));
    else
      s = Errno(__FILE__, __LINE__, errno, m_shown);
  }
  m_placed = s.Succeeded();
  return s;
}

// ---------------------------------------------------------------------------------------------

CRestoreTarget::~CRestoreTarget() = default;

CStatus CRestoreTarget::Open(const std::string& folder) {
  std::error_code ec;
  m_root = std::filesystem::absolute(folder, ec).lexically_normal().string();
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
  // Walked from the root one element at a time, following links as the path the user gave does
  // (and asking only search of the folders on the way, as a path does). A folder missing is
  // made in the one above it and noted with that folder's descriptor: a failed run removes what
  // it made there, whatever the names above it became meanwhile.
  CFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return Errno(__FILE__, __LINE__, errno, folder);
  const bool root = ::geteuid() == 0;
  for (std::size_t start = 1; start < m_root.size();) {
    const std::size_t end = std::min(m_root.find('/', start), m_root.size());
    const std::string name = m_root.substr(start, end - start);
    start = end + 1;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = ::openat(at.Get(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      const bool made = ::mkdirat(at.Get(), name.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) return Errno(__FILE__, __LINE__, errno, folder);
      fd = ::openat(at.Get(), name.c_str(), flags);
      struct stat st {};
      if (made && fd >= 0 && ::fstat(fd, &st) == 0)
        m_madeAbove.push_back({CFd(::fcntl(at.Get(), F_DUPFD_CLOEXEC, 0)), name, {st.st_dev, st.st_ino}});
    }
    if (fd < 0) return Errno(__FILE__, __LINE__, errno, folder);
    at.Reset(fd);
    if (struct stat st {}; root && ::fstat(fd, &st) == 0 && st.st_uid != 0)
      m_otherOwner = {m_root.substr(0, end), st.st_uid};
  }
  m_fd.Reset(::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!m_fd.Valid()) return Errno(__FILE__, __LINE__, errno, folder);
  return {};
}

void CRestoreTarget::Passed(const std::string& relative, const std::vector<std::pair<std::string, CFolderId>>& met) {
  std::lock_guard<std::mutex> g(m_lock);
  for (std::string p = relative; !p.empty() && m_passed.insert(p).second; p = Parent(p)) {
  }
  for (const auto& [path, id] : met)
    if (const auto [known, first] = m_found.insert({path, id}); !first && known->second != id) m_moved.insert(path);
}

CStatus CRestoreTarget::Walk(const std::string& relative, bool make, CFd& out,
                             std::vector<std::pair<std::string, CFolderId>>* met) {
  if (CStatus outside = CheckInside(relative); outside.Failed()) return outside;
  CFd at(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!at.Valid()) return Errno(__FILE__, __LINE__, errno, m_root);
  std::string walked;
  for (std::size_t start = 0; start < relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    walked = walked.empty() ? name : walked + "/" + name;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at.Get(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.Get(), name.c_str(), 0700) == 0) {
        std::lock_guard<std::mutex> g(m_lock);
        m_made.insert(walked);
      } else if (errno != EEXIST) {
        return Errno(__FILE__, __LINE__, errno, Shown(walked));
      }
      fd = ::openat(at.Get(), name.c_str(), flags);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return Errno(__FILE__, __LINE__, err, Shown(walked));
      return NotAFolder(at.Get(), name, Shown(walked), err);
    }
    at.Reset(fd);
    if (struct stat st {}; met && ::fstat(fd, &st) == 0) met->push_back({walked, {st.st_dev, st.st_ino}});
  }
  out = std::move(at);
  return {};
}

CStatus CRestoreTarget::OpenFolder(const std::string& relative, bool make, CFd& out) {
  std::vector<std::pair<std::string, CFolderId>> met;
  CStatus s = Walk(relative, make, out, &met);
  if (s.Succeeded()) Passed(relative, met);
  return s;
}

bool CRestoreTarget::InPlace(int folder, const std::string& relative, ULONGLONG size, ULONGLONG modified,
                             int recorded, CStatus& bits) {
  const std::string name = Base(relative);
  // Looked at through a descriptor of its own, which follows no link and opens nothing (a FIFO
  // or a device is only looked at): what is judged is what gets the bits, whatever holds the
  // name by then.
  CFd look(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!look.Valid() || ::fstat(look.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ULONGLONG(st.st_size) != size)
    return false;
  const struct timespec t = UnixTime(modified);
  const long long apart = (long long)(st.st_mtim.tv_sec - t.tv_sec) * 1000000000ll + (st.st_mtim.tv_nsec - t.tv_nsec);
  if (std::llabs(apart) >= TimePrecision(folder)) return false;
  const mode_t mode = RestoredMode(recorded, false);
  if (recorded < 0 || (st.st_mode & 07777) == mode) return true;
  // Bits belong to the file, not to a name: a file of other names (a hard link) would take them
  // at names outside the target too. It is fetched anew, and its other names keep theirs.
  if (st.st_nlink != 1) return false;
  // The bits go through the descriptor judged, with no name looked up again: a chmod by a path
  // (the descriptor's in /proc too) could meet another file. Setting them asks ownership, not
  // reading, so a user's own file of 0200 or 0000 gets its bits back as well.
  if (ChangeMode(look.Get(), mode) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) {
    bits = Errno(__FILE__, __LINE__, errno, "set the bits of " + Shown(relative));
    return true;
  }
  // A kernel before 6.6 has no such call, and a filter of system calls may answer EPERM for it,
  // as the kernel does to a user that does not own the file (the fchmod below then says so). The
  // name is opened once more, for reading, following no link, never blocking on a FIFO nor taking
  // a terminal, and the bits go through that descriptor only when it is the very file looked at
  // (its device and inode, which the first descriptor keeps from being reused). Anything else now
  // under the name is fetched over. Not for writing: that would tell watchers of the file that it
  // was written, and keep it from being run meanwhile.
  CFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A file its user may not read (its owner's bits deny it) is fetched anew: the new file takes
  // the bits when it is renamed over this one.
  if (!file.Valid()) return false;
  struct stat now {};
  if (::fstat(file.Get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  if (::fchmod(file.Get(), mode) != 0) bits = Errno(__FILE__, __LINE__, errno, "set the bits of " + Shown(relative));
  return true;
}

void CRestoreTarget::Hold(const std::string& relative) {
  std::lock_guard<std::mutex> g(m_lock);
  m_held.insert(relative);
}

std::string CRestoreTarget::PartFileName(unsigned worker) const {
  return kPartPrefix + m_volume + "-" + std::to_string(::getpid()) + "-" + std::to_string(worker) + kPartSuffix;
}

long long CRestoreTarget::TimePrecision(int folder) {
  struct stat st {}, top {};
  if (::fstat(folder, &st) != 0) return 1;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (auto known = m_precision.find(st.st_dev); known != m_precision.end()) return known->second;
  }
  // An odd second and a fraction no coarse file system keeps: what comes back says how much of
  // it the file system keeps. The probe goes into the folder, or into the target on the same
  // file system when the folder takes no file (its bits came back without write).
  auto probe = [&](int where, long long& precision) {
    CPartFile file(where, PartFileName(~0u - 1), m_root);
    if (file.Create(0600).Failed()) return false;
    const struct timespec asked = {1000000001, 987654321};
    const struct timespec times[2] = {{0, UTIME_OMIT}, asked};
    struct stat back {};
    if (::futimens(file.Fd(), times) != 0 || ::fstat(file.Fd(), &back) != 0) return false;
    // A file system that takes the time and keeps none (or one far coarser than FAT's) would
    // otherwise take any file of the right size for the restored one.
    precision = TimePrecisionOf(asked, back.st_mtim);
    return true;
  };
  long long precision = 1;
  const bool learnt = probe(folder, precision) || (::fstat(m_fd.Get(), &top) == 0 && top.st_dev == st.st_dev &&
                                                   probe(m_fd.Get(), precision));
  // Nowhere to learn it: a time is compared whole, and a later folder of that file system may
  // still tell.
  if (!learnt) return 1;
  std::lock_guard<std::mutex> g(m_lock);
  m_precision[st.st_dev] = precision;
  return precision;
}

void CRestoreTarget::RemoveUnownedPartFiles(int folder) {
  const int dir = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  std::vector<std::string> parts;
  while (dirent* e = ::readdir(d))
    if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && IsPartFileName(e->d_name, m_volume))
      parts.push_back(e->d_name);
  // RemoveIfUnowned removes regular files only.
  for (const std::string& name : parts) RemoveIfUnowned(::dirfd(d), name.c_str());
  ::closedir(d);
}

void CRestoreTarget::Finish(bool failed, std::vector<std::pair<std::string, CStatus>>& warnings) {
  // The workers are done: nothing else uses the sets now. The folders are walked to again
  // without counting as passed.
  auto same = [this](const std::string& relative, const struct stat& st) {
    const auto found = m_found.find(relative);
    return found != m_found.end() && !m_moved.count(relative) && found->second == CFolderId(st.st_dev, st.st_ino);
  };
  std::set<std::string> gone;
  if (failed) {
    // A folder sorts before those made in it: the deepest go first.
    for (auto m = m_made.rbegin(); m != m_made.rend(); ++m) {
      if (m_held.count(*m)) continue;
      CFd parent;
      struct stat st {};
      if (Walk(Parent(*m), false, parent, nullptr).Succeeded() &&
          ::fstatat(parent.Get(), Base(*m).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same(*m, st) &&
          ::unlinkat(parent.Get(), Base(*m).c_str(), AT_REMOVEDIR) == 0)
        gone.insert(*m);
    }
  }
  // Once their files are in: a folder without write or search bits takes no file after that.
  std::set<std::string> folders = m_made;
  for (const std::string& p : m_passed)
    if (m_folderModes.count(p)) folders.insert(p);
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    if (gone.count(*f)) continue;
    const auto recorded = m_folderModes.find(*f);
    const mode_t mode = RestoredMode(recorded == m_folderModes.end() ? -1 : recorded->second, true);
    CFd folder;
    CStatus s = Walk(*f, false, folder, nullptr);
    struct stat st {};
    if (s.Succeeded() && ::fstat(folder.Get(), &st) != 0) s = Errno(__FILE__, __LINE__, errno, Shown(*f));
    // The path may hold another folder than the one the run found there (the target's owner
    // renamed one away and another to it): that one's bits are not these.
    if (s.Succeeded() && !same(*f, st)) {
      s = CErrorNumber::OsError(__FILE__, __LINE__, ERROR_DIRECTORY);
      if (s.GetError())
        s.GetError()->AddInsert(W(Shown(*f) + " is another folder than the restore found there (moved or replaced "
                                              "while it ran): its bits were left as they are"));
    } else if (s.Succeeded() && (st.st_mode & 07777) != mode && ::fchmod(folder.Get(), mode) != 0) {
      s = Errno(__FILE__, __LINE__, errno, Shown(*f));
    }
    if (s.Failed()) warnings.push_back({*f, s});
  }
  if (failed) {
    m_fd.Reset();
    // Through the folders they were made in, each only if it is still the folder made there.
    for (auto m = m_madeAbove.rbegin(); m != m_madeAbove.rend(); ++m) {
      struct stat st {};
      if (::fstatat(m->parent.Get(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          CFolderId(st.st_dev, st.st_ino) == m->id)
        ::unlinkat(m->parent.Get(), m->name.c_str(), AT_REMOVEDIR);
    }
  }
}

}  // namespace restoretarget
