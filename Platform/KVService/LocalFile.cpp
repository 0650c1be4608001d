#include "LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace kvs {

DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EINVAL: case EFBIG: case EOVERFLOW: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_INVALID_FUNCTION;
  }
}

CStatus ErrnoStatus(const char* file, int line, int e) { return CErrorNumber::OsError(file, line, Win32FromErrno(e)); }

namespace {
// Offsets beyond what off_t holds would wrap to negative positions.
bool FitsOffset(ULONGLONG offset, ULONGLONG length) {
  constexpr ULONGLONG limit = ULONGLONG(INT64_MAX);
  return offset <= limit && length <= limit - offset;
}
}  // namespace

CStatus CLocalFile::Open(const std::string& path, bool forWrite, bool create, std::shared_ptr<CLocalFile>& file) {
  if (path.empty()) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_NAME);
  if (create) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  }
  int flags = (forWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (forWrite && create) flags |= O_CREAT;
  // A file read is read where it is: a link put in its place is not followed, and a FIFO or a
  // device opens at once (to be refused below) rather than waiting for a writer.
  if (!forWrite) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder or a device under a user's name is not a file the service reads or fills.
    ::close(fd);
    return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  }
  file.reset(new CLocalFile(fd, forWrite));
  return {};
}

CStatus CLocalFile::FromDescriptor(int fd, std::shared_ptr<CLocalFile>& file) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  if (!S_ISREG(st.st_mode)) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  file.reset(new CLocalFile(own, (flags & O_ACCMODE) != O_RDONLY));
  return {};
}

CStatus CLocalFile::FromReadDescriptor(int fd, std::shared_ptr<CLocalFile>& file) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  file.reset(new CLocalFile(own, false));
  return {};
}

CLocalFile::~CLocalFile() { ::close(m_fd); }

void CLocalFile::CheckAtEnd(ULONGLONG end, std::function<CStatus()> atEnd) {
  m_end = end;
  m_atEnd = std::move(atEnd);
}

CStatus CLocalFile::ReadAt(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read) {
  read = 0;
  if (!FitsOffset(offset, length)) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  ssize_t n;
  do {
    n = ::pread(m_fd, buffer, length, off_t(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  // A read that ends short has met the file's end: it is checked as the last one is. Every read
  // after the end was met is checked too: a block read again (a retry) must not bring bytes
  // written after the check.
  if (m_atEnd && (m_ended.load(std::memory_order_acquire) || offset + ULONGLONG(n) >= m_end || DWORD(n) < length)) {
    m_ended.store(true, std::memory_order_release);
    CStatus s = m_atEnd();
    if (s.Failed()) return s;
  }
  read = DWORD(n);
  return {};
}

CStatus CLocalFile::ReadFully(ULONGLONG offset, BYTE* buffer, DWORD length) {
  DWORD done = 0;
  while (done < length) {
    DWORD n = 0;
    CStatus s = ReadAt(offset + done, buffer + done, length - done, n);
    if (s.Failed()) return s;
    if (n == 0) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_HANDLE_EOF);
    done += n;
  }
  return {};
}

CStatus CLocalFile::WriteAt(ULONGLONG offset, const BYTE* data, DWORD length) {
  if (!m_writable) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  if (!FitsOffset(offset, length)) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(m_fd, data + done, length - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(__FILE__, __LINE__, errno);
    }
    done += DWORD(n);
  }
  return {};
}

CStatus CLocalFile::GetSize(ULONGLONG& size) const {
  struct stat st{};
  if (fstat(m_fd, &st) != 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  size = ULONGLONG(st.st_size);
  return {};
}

bool CLocalFile::GetModificationTime(struct timespec& time) const {
  struct stat st{};
  if (fstat(m_fd, &st) != 0) return false;
  time = st.st_mtim;
  return true;
}

CStatus CLocalFile::SetSize(ULONGLONG size) {
  if (!m_writable) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  if (!FitsOffset(size, 0)) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  if (::ftruncate(m_fd, off_t(size)) != 0) return ErrnoStatus(__FILE__, __LINE__, errno);
  return {};
}

}  // namespace kvs
