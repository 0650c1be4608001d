// INTERFACE READY
// The one seam between the file list and the file system. Every read, write, sync, size change
// and lock of a catalogue file goes through these two classes, so a test can put a file system
// underneath that tears writes or stops in the middle of a commit and then prove that what was
// committed before is still there.
#pragma once

#include <memory>
#include <string>

#include "Win/WinTypes.h"

#ifndef TABLESTORE_API
#define TABLESTORE_API __attribute__((visibility("default")))
#endif

namespace tablestore {

// One open file. Results are Win32 error codes (0 = success).
class TABLESTORE_API File {
 public:
  virtual ~File();

  // Reads up to length bytes at offset; *done is what was read (less only at the end of file).
  virtual DWORD ReadAt(ULONGLONG offset, void* buffer, size_t length, size_t* done) = 0;
  // Writes all of length bytes at offset, or fails.
  virtual DWORD WriteAt(ULONGLONG offset, const void* data, size_t length) = 0;
  // Makes every write before it durable; a commit is ordered by two of these.
  virtual DWORD Sync() = 0;
  virtual DWORD GetSize(ULONGLONG* size) = 0;
  virtual DWORD Truncate(ULONGLONG size) = 0;

  // Exclusive right to write the file, held until the file is closed. ERROR_SHARING_VIOLATION
  // when another open of the file (in this process or another) holds it.
  virtual DWORD LockWriter() = 0;
  // A reader keeps the pages of generation gen from being reused while it holds this pin.
  virtual DWORD PinGeneration(ULONGLONG gen) = 0;
  virtual void UnpinGeneration(ULONGLONG gen) = 0;
  // Whether another open of the file pins a generation below gen (the writer asks before it
  // reuses pages that were live in those generations).
  virtual bool IsPinnedBelow(ULONGLONG gen) = 0;

  // Maps length bytes at offset read-only (offset a multiple of 4096; the range may reach past the
  // end of the file, but only bytes inside the file may be read). The mapping lives until the
  // file is closed. Null when the file cannot be mapped; the list then refuses to open it.
  virtual const BYTE* Map(ULONGLONG offset, size_t length);
};

class TABLESTORE_API Env {
 public:
  virtual ~Env();

  // Opens path (UTF-8). create: make the file when missing. writable: open for writing.
  // ERROR_FILE_NOT_FOUND when missing and not created; other failures as Win32 codes.
  virtual DWORD Open(const std::string& path, bool create, bool writable, std::unique_ptr<File>* file) = 0;
  // Monotonic milliseconds, for the time-based commit.
  virtual ULONGLONG NowMilliseconds() = 0;

  // The real file system (POSIX files, open-file-description locks). Never freed.
  static Env* Default();
};

}  // namespace tablestore
