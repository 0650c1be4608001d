// The folder a restore writes into, and everything the restore does under it.
//
// A restore often runs as root into a folder whose owner may plant a symbolic link in it while
// the restore runs: a write or a chmod that follows such a link changes a file outside the
// target. So nothing under the target is written by path. The target is opened once (a link
// the user named as the target itself is followed: that is the user's choice) and every folder
// below it is walked from there, one element at a time, with O_NOFOLLOW: a link where a folder
// goes fails the files below it, and nothing is written through it. Files are made under a part
// file's name in their folder and renamed within it; bits and times are set on the open file.
//
// The owner may also rename what lies in the target while the restore runs, root's files and
// folders among them: bits are set only on the file or folder the restore looked at, never on
// whatever holds its name by then.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KVService/Status.h"

namespace restoretarget {

// A file descriptor that closes itself.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() { Reset(); }
  CFd(CFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  CFd& operator=(CFd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = o.m_fd;
      o.m_fd = -1;
    }
    return *this;
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// The bits a restored file (or folder) gets from the bits its descriptor records (-1: none):
// as root exactly those (a folder's sticky and set-group-ID bits too, never a file's set-id
// bits), as another user those less the umask, as careful extractors do; with
// none recorded the usual rw-r--r-- (rwxr-xr-x for a folder) under the same rule, so that an
// ordinary file comes back the same under any umask.
mode_t RestoredMode(int recorded, bool folder);

// FILETIME ticks (100 ns since 1601) as the time of a file.
struct timespec UnixTime(ULONGLONG ticks);

// A part file name of the volume: ".kvhost-VOLUME-PID-N.part".
bool IsPartFileName(const std::string& name, const std::string& volumeId);

// The coarsest precision (nanoseconds) at which a file system still keeps a usable modification
// time: FAT's two seconds. A file system that keeps times coarser than that, or none at all
// (some network and FUSE file systems take a time and drop it), tells nothing by a file's time.
constexpr long long kCoarsestTimePrecision = 2000000000ll;

// The precision a file system keeps a modification time at, from the time a probe asked for and
// the one the file system kept (see CRestoreTarget::TimePrecision): the least of the usual steps
// (1 ns, 100 ns, 1 us, 1 ms, 10 ms, 1 s, 2 s) that the two lie closer than; 0 when they lie
// kCoarsestTimePrecision or more apart, for a file system that keeps no usable time.
long long TimePrecisionOf(const struct timespec& asked, const struct timespec& kept);

class CRestoreTarget;

// The part file a worker writes one file into, in the file's folder, locked from before its first
// byte until it has its name or is gone. One that does not get its name goes at the end, still
// locked: no sweep meets it unlocked.
class CPartFile {
 public:
  // folder: the descriptor of the file's folder, kept open (dup'd) while the part file lives.
  CPartFile(int folder, std::string name, std::string shown);
  ~CPartFile();
  CPartFile(const CPartFile&) = delete;
  CPartFile& operator=(const CPartFile&) = delete;

  // Makes the file new under its name and locks it. A file of that name that no process holds
  // is a dead run's (its process had this one's id) and goes.
  CStatus Create(mode_t mode);
  // The file, open for reading and writing: its bytes go in through this descriptor, whatever
  // its folder or its name meanwhile became.
  int Fd() const { return m_fd; }
  // Gives the whole file its modification time and bits, flushes it to the disk and renames it
  // to `name` in its folder, replacing what had the name (a link there too, never followed).
  CStatus PutInPlace(const std::string& name, ULONGLONG modified, mode_t mode);

 private:
  CFd m_folder;
  std::string m_name;
  std::string m_shown;  // the file's path as a person knows it, for messages
  int m_fd = -1;
  bool m_placed = false;
};

class CRestoreTarget {
 public:
  CRestoreTarget(std::string volumeId) : m_volume(std::move(volumeId)) {}
  ~CRestoreTarget();

  // Opens the target, making it and the folders above it that are missing.
  CStatus Open(const std::string& folder);
  // The target's absolute path, for messages.
  const std::string& Root() const { return m_root; }
  std::string Shown(const std::string& relative) const { return relative.empty() ? m_root : m_root + "/" + relative; }

  // A folder on the way to the target that another user than root owns, with that user, when
  // the restore runs as root: the one nearest the target, the target itself first. That user
  // can rename what lies in it before the run, root's own files and folders among them, and
  // the restore then gives one of those the bits the volume records for another name: the run
  // is only as safe as that user lets it be. Judged through the descriptors Open walked with.
  // Empty folder: none, or not run as root.
  struct COtherOwner {
    std::string folder;
    uid_t uid = 0;
  };
  const COtherOwner& OtherOwner() const { return m_otherOwner; }

  // Opens the folder `relative` ("" the target itself, '/' separated) through the target's
  // descriptor, never following a link; with make, the folders missing are made (private to
  // the restore's user until Finish gives them their bits). A folder missing without make is
  // ERROR_FILE_NOT_FOUND (2); a path with an empty, "." or ".." element names no folder inside
  // the target and is refused (kvhostcode::InvalidParameter). A folder opened is one the run
  // passed through: Finish gives it the bits the catalogue records for it, if it is still the
  // folder first found at its path.
  CStatus OpenFolder(const std::string& relative, bool make, CFd& out);

  // Whether the file `relative`, in `folder` (its folder, as OpenFolder gave it), is in place as
  // the restore leaves it: a regular file with `size` bytes and the modification time `modified`,
  // as close as its file system keeps a time. When it is and the bits recorded for it
  // (`recorded`, -1: none) give it other bits than it has, they are set on that very file;
  // bits that cannot be set go into `bits` (the bytes are there: a warning, not a failed file).
  bool InPlace(int folder, const std::string& relative, ULONGLONG size, ULONGLONG modified, int recorded,
               CStatus& bits);

  // The volume holds this folder: it stays when a failed run takes away the empty folders it
  // made.
  void Hold(const std::string& relative);
  // The bits the catalogue records for folders, by path.
  void SetFolderModes(std::map<std::string, int> modes) { m_folderModes = std::move(modes); }

  // How close (in nanoseconds) the file system of `folder` keeps a modification time: 1 where it
  // keeps it whole, a second or two on those that keep whole seconds, 0 where it keeps no usable
  // time (no time lies closer than 0 to another: every file there is fetched). Learnt once per
  // file system with a probe file the restore makes (a part file's name) and removes.
  long long TimePrecision(int folder);

  // Removes the part files of the volume that no live restore holds in the folder.
  void RemoveUnownedPartFiles(int folder);
  std::string PartFileName(unsigned worker) const;

  // Sets the bits of the folders the run made or passed through that have recorded bits (and
  // the usual bits of those it made without), the deepest first, each through its own
  // descriptor once its files are in; a failed run first takes away the empty folders it made
  // that the volume does not hold. Bits that cannot be set are warnings (path, status), and so
  // is a folder whose path holds another folder than the run found there: its bits are left.
  void Finish(bool failed, std::vector<std::pair<std::string, CStatus>>& warnings);

 private:
  // A folder as the file system knows it, whatever its name.
  using CFolderId = std::pair<dev_t, ino_t>;
  // Walks to `relative` as OpenFolder does; each folder met, with its path, into `met` when given.
  CStatus Walk(const std::string& relative, bool make, CFd& out,
               std::vector<std::pair<std::string, CFolderId>>* met);
  void Passed(const std::string& relative, const std::vector<std::pair<std::string, CFolderId>>& met);

  std::string m_volume;
  std::string m_root;
  CFd m_fd;
  // The target and the folders above it that Open made, top first: each with the folder it was
  // made in, the name it was made under and what it is.
  struct CMadeAbove {
    CFd parent;
    std::string name;
    CFolderId id;
  };
  std::vector<CMadeAbove> m_madeAbove;
  COtherOwner m_otherOwner;
  std::mutex m_lock;
  std::set<std::string> m_made;    // relative
  std::set<std::string> m_held;    // relative
  std::set<std::string> m_passed;  // relative: folders files went into, and those above them
  // The folder first found at each path passed, and the paths where a later walk found another.
  std::map<std::string, CFolderId> m_found;
  std::set<std::string> m_moved;
  std::map<std::string, int> m_folderModes;
  std::map<dev_t, long long> m_precision;
};

}  // namespace restoretarget
