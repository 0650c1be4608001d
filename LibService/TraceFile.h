// Trace files and their buffers: where the logger's lines live, in memory and on disk.
//
// A CTraceFile groups up to eight CTraceBuffers of one 16 KB block each, with the tables the
// lines refer to (source names, properties); each buffer keeps its own table of message ids.
// Files are written to disk as ".KVT" files, each marked buffer coded on its own by
// CHuffmanCoder, behind a header of the file's tables. All of it runs under the logger lock.
//
// Block (little-endian):
//   0    u16   0 while the buffer is written; when the block is closed for saving, the offset
//              of the end of the line records
//   2    line records, one after another
//   end of records: u32 message id of each message index, written when the block is closed
// Line record:
//   0    u8    message index in this buffer
//   1    u8    source index in this file
//   2    u16   bits 12-0: packed argument length; bits 15-13: time bytes - 1
//   4    time: milliseconds since the previous line of the buffer (the first: since 1970),
//        little-endian in the fewest bytes (1 to 8)
//   4 + time bytes: the packed arguments (TraceLogger.h)
// ".KVT" file:
//   u8 count of sources + properties; per source in index order: u8 length, name bytes; per
//   property in key order: u8 length, key "::" value; then per marked buffer in line order:
//   u64 first line number, the coded block (offset 0 to the end of the message-id table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Win/WinTypes.h"

namespace svc {

class CTraceLogger;
class CTraceLoggable;
class CTraceLine;
class CTraceBuffer;

class CTraceFile {
 public:
  static constexpr std::size_t kMaxBuffers = 8;
  static constexpr std::size_t kMaxHeaderEntries = 255;
  static constexpr std::size_t kMaxHeaderText = 255;

  class CRep;

  CTraceFile();  // no file
  CTraceFile(CTraceLogger* logger, ULONGLONG firstLine, DWORD fileIndex);
  explicit operator bool() const { return m_rep != nullptr; }

  // Space for the packed arguments of line `line`, or nullptr when the file is full.
  BYTE* Append(DWORD messageId, const CTraceLoggable* source, ULONGLONG time, DWORD length,
               ULONGLONG line, CTraceBuffer* buffer = nullptr);
  CTraceLine ReadLine(CTraceLogger* logger, ULONGLONG line) const;
  ULONGLONG GetFirstLine() const;
  DWORD GetFileIndex() const;
  ULONGLONG GetLineCount() const;
  void MarkLines(ULONGLONG first, ULONGLONG count);
  bool IsSaveFlagSet() const;
  // Writes the file when it is marked; returns 0 or the Win32 code of the first failure
  // (the file then stays marked). The file is written to a temporary name and renamed over
  // the old copy, so a save cut short leaves the previous copy whole.
  DWORD Save();
  // The file's ".KVT" form (what Save writes).
  std::vector<BYTE> Serialise();

 private:
  std::shared_ptr<CRep> m_rep;
};

class CTraceBuffer {
 public:
  static constexpr std::size_t kBlockSize = 16384;
  static constexpr std::size_t kMaxMessages = 255;
  static constexpr std::size_t kReadPositions = 8;

  class CRep;

  CTraceBuffer();  // no buffer
  CTraceBuffer(ULONGLONG firstLine, CTraceFile::CRep* file);
  explicit operator bool() const { return m_rep != nullptr; }

  // Space for a line's packed arguments, or nullptr when the buffer is full (or the length
  // can never fit a record).
  BYTE* Append(DWORD messageId, BYTE sourceIndex, ULONGLONG time, DWORD length);
  CTraceLine ReadLine(CTraceLogger* logger, ULONGLONG line) const;
  ULONGLONG GetFirstLine() const;
  DWORD GetLineCount() const;
  void Mark(ULONGLONG first, ULONGLONG count);
  bool IsMarked() const;
  // Closes the block for saving (records' end at offset 0, the message-id table behind the
  // records) and returns it; appends may go on afterwards.
  const BYTE* GetData();
  DWORD GetDataLength() const;

 private:
  friend class CTraceFile;
  std::shared_ptr<CRep> m_rep;
};

}  // namespace svc
