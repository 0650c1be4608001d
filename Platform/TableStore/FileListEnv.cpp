// The real file system under the file list: POSIX files, read-only shared mappings for reading,
// and open-file-description locks for the writer's exclusivity and the readers' pins. Those
// locks belong to one open of the file, not to the process, so a second open in the same
// process is refused like another process would be, and closing one descriptor never drops
// another's locks (which plain POSIX record locks would).
#include "TableStore/FileListEnv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "Win/ErrorCodes.h"

namespace tablestore {

File::~File() = default;
const BYTE* File::Map(ULONGLONG, size_t) { return nullptr; }
Env::~Env() = default;

namespace {

// Lock bytes live far beyond any real file size, so they never overlap data and a lock never
// needs the bytes to exist.
constexpr off_t kWriterLockByte = off_t(1) << 62;
constexpr off_t kPinBase = (off_t(1) << 62) + 4096;

DWORD FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    default:
      return ERROR_CANTWRITE;
  }
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override {
    for (auto& m : m_maps) munmap(m.first, m.second);
    close(m_fd);
  }

  DWORD ReadAt(ULONGLONG offset, void* buffer, size_t length, size_t* done) override {
    size_t total = 0;
    while (total < length) {
      ssize_t n = pread(m_fd, static_cast<char*>(buffer) + total, length - total, off_t(offset + total));
      if (n < 0) {
        if (errno == EINTR) continue;
        *done = total;
        return ERROR_CANTREAD;
      }
      if (n == 0) break;
      total += size_t(n);
    }
    *done = total;
    return 0;
  }

  DWORD WriteAt(ULONGLONG offset, const void* data, size_t length) override {
    size_t total = 0;
    while (total < length) {
      ssize_t n = pwrite(m_fd, static_cast<const char*>(data) + total, length - total, off_t(offset + total));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      total += size_t(n);
    }
    return 0;
  }

  DWORD Sync() override { return fdatasync(m_fd) == 0 ? 0 : FromErrno(errno); }

  DWORD GetSize(ULONGLONG* size) override {
    struct stat st;
    if (fstat(m_fd, &st) != 0) return FromErrno(errno);
    *size = ULONGLONG(st.st_size);
    return 0;
  }

  DWORD Truncate(ULONGLONG size) override { return ftruncate(m_fd, off_t(size)) == 0 ? 0 : FromErrno(errno); }

  DWORD LockWriter() override {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kWriterLockByte;
    fl.l_len = 1;
    if (fcntl(m_fd, F_OFD_SETLK, &fl) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION : FromErrno(errno);
  }

  DWORD PinGeneration(ULONGLONG gen) override {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPinBase + off_t(gen);
    fl.l_len = 1;
    // A shared lock is only refused while someone holds the byte exclusively, which no one does.
    return fcntl(m_fd, F_OFD_SETLK, &fl) == 0 ? 0 : FromErrno(errno);
  }

  void UnpinGeneration(ULONGLONG gen) override {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPinBase + off_t(gen);
    fl.l_len = 1;
    fcntl(m_fd, F_OFD_SETLK, &fl);
  }

  bool IsPinnedBelow(ULONGLONG gen) override {
    if (gen == 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPinBase;
    fl.l_len = off_t(gen);
    // When the question cannot be asked, answer as if pinned: keeping pages a little longer
    // costs space, reusing a page a reader still reads would cost its view.
    if (fcntl(m_fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
  }

  const BYTE* Map(ULONGLONG offset, size_t length) override {
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd, off_t(offset));
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_maps.emplace_back(p, length);
    return static_cast<const BYTE*>(p);
  }

 private:
  int m_fd;
  std::mutex m_mapLock;
  std::vector<std::pair<void*, size_t>> m_maps;
};

class PosixEnv final : public Env {
 public:
  DWORD Open(const std::string& path, bool create, bool writable, std::unique_ptr<File>* file) override {
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0640);
    // Windows tells a missing folder from a missing file, and so do the callers.
    if (fd < 0) return (errno == ENOENT && create) ? ERROR_PATH_NOT_FOUND : FromErrno(errno);
    file->reset(new PosixFile(fd));
    return 0;
  }
  ULONGLONG NowMilliseconds() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1000000;
  }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace tablestore
