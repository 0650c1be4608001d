// The caller's memory as the stream a transfer moves its bytes through, without a copy of its own.
//
// An upload takes the bytes of the region out (by copy into the transport's buffer, or in place
// through Acquire/Release); a download puts the arriving bytes in (by copy, or in place through
// Alloc/Commit). Every piece that passes goes to the caller's rate callback, which may block to
// hold the transfer to a configured rate. Uploads also tell a progress reporter how much has
// left, and it hears of each byte of the region once, whichever path took it and however often a
// retry rewound the buffer and sent the byte again: the rate callback paces what the wire
// carries, the progress reporter counts what is done.
//
// ReadCallback, WriteCallback and SeekCallback have the form of libcurl's callbacks, with the
// buffer as their user pointer, so the transport can hand the buffer over as it is.
//
// A buffer is used by one transfer at a time; its region must stay valid and unchanged until the
// transfer's context is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "CloudInterface.h"

namespace blobgate {

class CThrottledBuffer {
 public:
  // Mode bits: open for taking data out (an upload's body) and for putting data in (a download).
  static constexpr unsigned kRead = 1;
  static constexpr unsigned kWrite = 2;
  static constexpr int kEof = -1;
  // What every refused write records or raises.
  static constexpr const char* kOverflowText = "Writing past the end of the buffer";

  using Progress = std::function<void(std::uint64_t bytes)>;
  enum class Direction { Read, Write };

  // `overflowText` (may be null) receives kOverflowText when a write does not fit; the transfer
  // owns it and turns it into its failure at completion.
  CThrottledBuffer(std::uint8_t* region, std::uint64_t size, unsigned mode, CCloudInterface::RateCallback rate,
                   Progress progress, void* user, std::string* overflowText);
  CThrottledBuffer(const CThrottledBuffer&) = delete;
  CThrottledBuffer& operator=(const CThrottledBuffer&) = delete;

  bool CanRead() const { return (m_mode & kRead) != 0; }
  bool CanWrite() const { return (m_mode & kWrite) != 0; }
  std::uint64_t Size() const { return m_size; }
  // Bytes between the position and the end of the region.
  std::uint64_t Available() const { return m_position < m_size ? m_size - m_position : 0; }
  bool Overflowed() const { return m_overflowed; }

  // --- taking data out (uploads) ---------------------------------------------------------------
  // Copies up to n bytes and advances; 0 at the end.
  std::size_t Read(void* to, std::size_t n);
  // Copies up to n bytes and stays where it is. The bytes are counted when they are read.
  std::size_t Peek(void* to, std::size_t n) const;
  int GetByte();         // the byte, or kEof
  int PeekByte() const;  // the byte, or kEof
  // The region at the position and how many bytes remain there; null and 0 when none do.
  const std::uint8_t* Acquire(std::size_t& count) const;
  // Done with n of the acquired bytes: counts them and advances past them.
  void Release(std::size_t n);

  // --- putting data in (downloads) -------------------------------------------------------------
  // Copies n bytes in and advances. Bytes that do not fit are refused whole: nothing is copied,
  // the overflow text is recorded and n is still answered, so the transport reads its reply to
  // the end and the transfer fails at completion. Once a write was refused every later one is
  // too: the bytes after a gap would land in the wrong place.
  std::size_t Write(const void* from, std::size_t n);
  // kEof at the end of the region (or after a refused write), else the byte.
  int PutByte(std::uint8_t byte);
  // The region at the position when n bytes fit there, else null.
  std::uint8_t* Alloc(std::size_t n);
  // n bytes were written in place at the position. Throws std::runtime_error(kOverflowText)
  // when they do not fit.
  void Commit(std::size_t n);

  // --- positions -------------------------------------------------------------------------------
  // The position, or -1 for a direction the buffer is not open for.
  std::int64_t Position(Direction direction) const;
  // origin is SEEK_SET, SEEK_CUR or SEEK_END (the end is the region's size). The new position,
  // or -1 with the position unchanged: reading must stay within [0, size]; writing may go past
  // the end (the next write is then refused).
  std::int64_t Seek(std::int64_t offset, int origin, Direction direction);
  std::int64_t SeekTo(std::int64_t position, Direction direction);

  // libcurl's read, write and seek callbacks (CURLOPT_READFUNCTION, CURLOPT_WRITEFUNCTION,
  // CURLOPT_SEEKFUNCTION) with the buffer as user pointer. The seek rewinds an upload for a
  // resent request: CURL_SEEKFUNC_OK, or CURL_SEEKFUNC_CANTSEEK outside the region.
  static std::size_t ReadCallback(char* data, std::size_t size, std::size_t count, void* buffer);
  static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* buffer);
  static int SeekCallback(void* buffer, std::int64_t offset, int origin);

 private:
  bool IsOpen(Direction direction) const { return direction == Direction::Read ? CanRead() : CanWrite(); }
  // Bytes that can be written at the position: none past the end or after a refusal.
  std::uint64_t Room() const { return m_overflowed ? 0 : Available(); }
  // Counts n bytes taken out at the position (rate, then progress) and advances past them.
  void TakeOut(std::uint64_t n);
  void PutIn(std::uint64_t n);
  void Refuse();

  std::uint8_t* m_region;
  std::uint64_t m_size;
  std::uint64_t m_position = 0;
  CCloudInterface::RateCallback m_rate;
  Progress m_progress;
  void* m_user;
  std::string* m_overflowText;
  unsigned m_mode;
  // How far into the region progress has been reported: a rewound retry sends bytes again but
  // they were reported already.
  std::uint64_t m_reported = 0;
  bool m_overflowed = false;
};

// The writer's progress: wraps the caller's reporter so that each call also carries what the
// transfer reported before it, (0, 30) then (30, 70) for pieces of 30 and 70 bytes.
CThrottledBuffer::Progress RunningProgress(CCloudInterface::ProgressReporter reporter);

}  // namespace blobgate
