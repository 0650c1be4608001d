// Local files as the user files, system files and block buffers use them: one descriptor shared
// by everything that reads or writes the file, positioned reads and writes only, so that threads
// never race over a file position. Internal to the library.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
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
  // The same for a descriptor the caller opened for reading and knows to be of a regular file (it
  // looked at it through fd): taken as it is, without another look.
  static CStatus FromReadDescriptor(int fd, std::shared_ptr<CLocalFile>& file);
  ~CLocalFile();
  CLocalFile(const CLocalFile&) = delete;
  CLocalFile& operator=(const CLocalFile&) = delete;

  // Set before the file is shared, for a file read as its reader saw it, `end` bytes long: the
  // read that reaches that end (or finds the file's end before it), and every read after one did,
  // runs `atEnd` once its bytes are in and, when that fails, fails with its status and gives none
  // of them. The reader looks at the file once more there (through a descriptor of its own): a
  // file that changed while it was read is told by the read of its last byte, before anything
  // that read it has used all of it.
  void CheckAtEnd(ULONGLONG end, std::function<CStatus()> atEnd);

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
  ULONGLONG m_end = 0;
  std::function<CStatus()> m_atEnd;
  std::atomic<bool> m_ended{false};  // a read reached the end
};

}  // namespace kvs
