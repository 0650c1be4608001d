// The host's files in its data folder.
#include "HostFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Win/ErrorCodes.h"

namespace hostfiles {

namespace {
CString W(const std::string& s) { return CString::FromUtf8(s); }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

std::string FileInTheWay(const std::string& path) {
  std::filesystem::path along;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    along /= part;
    struct stat st {};
    if (::stat(along.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return along.string();
  }
  return {};
}

CStatus Errno(const char* file, int line, int err, const std::string& what, const std::string& path) {
  if (err == ENOTDIR) {
    const std::string inTheWay = FileInTheWay(path.empty() ? what : path);
    if (!inTheWay.empty()) {
      CStatus s = CErrorNumber::OsError(file, line, ERROR_DIRECTORY);
      if (s.GetError())
        s.GetError()->AddInsert(
            W((EndsWith(what, inTheWay) ? what : what + ": " + inTheWay) + " is a file, not a folder"));
      return s;
    }
  }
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

std::string Parent(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string Base(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::vector<std::string> MissingFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  std::vector<std::string> missing;
  struct stat st {};
  for (; !ec && p.has_relative_path() && ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
       p = p.parent_path())
    missing.push_back(p.string());
  return missing;
}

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
  SyncFolder(std::filesystem::path(path).parent_path().string());
  return {};
}

void SyncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

CStatus ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errno(__FILE__, __LINE__, errno ? errno : ENOENT, path);
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return {};
}

CDataFolderLock::CDataFolderLock(const std::string& folder, const std::function<void()>& waiting) {
  bool told = false;
  // A first run that took its host away may take the folder with it while this one waits: the
  // lock is then on a folder without a name, and the folder is made and locked anew. Bounded,
  // as a folder removed again and again could otherwise keep this run here.
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_missing = MissingFolders(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const int fd = ec ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if ((ec ? ec.value() : errno) == ENOENT) continue;
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && !told && waiting) {
        told = true;
        waiting();
      }
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        ::close(fd);
        return;
      }
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      m_fd = fd;
      return;
    }
    ::close(fd);
  }
}

void CDataFolderLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

namespace {
// Below the table store's writer lock (1 << 62) and its generation pins above it.
constexpr off_t kServingByte = off_t(1) << 61;

struct flock ServingByte(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kServingByte;
  fl.l_len = 1;
  return fl;
}
}  // namespace

int MarkServing(const std::string& catalogue) {
  const int fd = ::open(catalogue.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  // An open-file-description lock: closing the process's other descriptors of the file (the
  // table store's, a reader's) leaves it alone, as it leaves the table store's own.
  struct flock fl = ServingByte(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return fd;
  ::close(fd);
  return -1;
}

bool MarkedServing(const std::string& catalogue) {
  const int fd = ::open(catalogue.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = ServingByte(F_RDLCK);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace hostfiles
