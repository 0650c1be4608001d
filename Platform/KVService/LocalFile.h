// Local files as the user files, system files and block buffers use them: one descriptor shared
// by everything that reads or writes the file, positioned reads and writes only, so that threads
// never race over a file position. Internal to the library.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "KVService/Status.h"
#include "Win/ErrorCodes.h"

namespace kvs {

DWORD Win32FromErrno(int e);
CStatus ErrnoStatus(const char* file, int line, int e);

class CLocalFile {
 public:
  // forWrite opens read-write; create also makes the file (mode 0600) and its missing parent
  // folders. The caller has checked the path: nothing here looks at its elements.
  static CStatus Open(const std::string& path, bool forWrite, bool create, std::shared_ptr<CLocalFile>& file);
  // The regular file a caller has open as fd, through a descriptor of its own (fd stays the
  // caller's): nothing is opened by path. Writable when fd was opened for writing.
  static CStatus FromDescriptor(int fd, std::shared_ptr<CLocalFile>& file);
  ~CLocalFile();
  CLocalFile(const CLocalFile&) = delete;
  CLocalFile& operator=(const CLocalFile&) = delete;

  bool IsWritable() const { return m_writable; }
  // One positioned read of up to length bytes; read is 0 at the end of the file.
  CStatus ReadAt(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read);
  // Fills buffer completely; ERROR_HANDLE_EOF when the file ends first.
  CStatus ReadFully(ULONGLONG offset, BYTE* buffer, DWORD length);
  // Writes all of data.
  CStatus WriteAt(ULONGLONG offset, const BYTE* data, DWORD length);
  CStatus GetSize(ULONGLONG& size) const;
  // The file's modification time; false when it cannot be read.
  bool GetModificationTime(struct timespec& time) const;
  CStatus SetSize(ULONGLONG size);

 private:
  CLocalFile(int fd, bool writable) : m_fd(fd), m_writable(writable) {}
  int m_fd;
  bool m_writable;
};

}  // namespace kvs
