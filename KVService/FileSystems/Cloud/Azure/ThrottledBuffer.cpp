/*
 * Moves bytes between a caller's region and the transport through one position that reading and
 * writing share. Bytes taken out are counted in TakeOut, whether they were copied by Read or used
 * in place between Acquire and Release. Bytes put in are counted in PutIn, after a Write or after
 * the in-place pair Alloc and Commit. A write that does not fit goes through Refuse, which leaves
 * a lasting mark and a text for the transfer to find.
 */
#include "ThrottledBuffer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace blobgate {

// A null region counts as size 0 whatever size came with it, so reads find nothing and a write of
// one byte or more is refused.
CThrottledBuffer::CThrottledBuffer(std::uint8_t* region, std::uint64_t size, unsigned mode,
                                   CCloudInterface::RateCallback rate, Progress progress, void* user,
                                   std::string* overflowText)
    : m_region(region),
      m_size(region ? size : 0),
      m_rate(rate),
      m_progress(std::move(progress)),
      m_user(user),
      m_overflowText(overflowText),
      m_mode(mode) {}

void CThrottledBuffer::TakeOut(std::uint64_t n) {
  if (m_rate) m_rate(m_user, 0, n);
  const std::uint64_t end = m_position + n;
  // Only bytes past the furthest point reached are reported. After 100 bytes, a rewind to 0 and a
  // read of 60 reports nothing; the next 60 end at 120 and report 20.
  if (end > m_reported) {
    if (m_progress) m_progress(end - m_reported);
    m_reported = end;
  }
  m_position = end;
}

void CThrottledBuffer::PutIn(std::uint64_t n) {
  m_position += n;
  if (m_rate) m_rate(m_user, n, 0);
}

void CThrottledBuffer::Refuse() {
  m_overflowed = true;
  if (m_overflowText) *m_overflowText = kOverflowText;
}

std::size_t CThrottledBuffer::Read(void* to, std::size_t n) {
  const std::size_t count = Peek(to, n);
  if (count) TakeOut(count);
  return count;
}

std::size_t CThrottledBuffer::Peek(void* to, std::size_t n) const {
  if (!CanRead()) return 0;
  // The minimum is taken in 64 bits, so narrowing to size_t cannot cut a large remainder short.
  const std::size_t count = std::size_t(std::min<std::uint64_t>(n, Available()));
  if (count) std::memcpy(to, m_region + m_position, count);
  return count;
}

int CThrottledBuffer::GetByte() {
  std::uint8_t byte;
  return Read(&byte, 1) ? byte : kEof;
}

int CThrottledBuffer::PeekByte() const {
  std::uint8_t byte;
  return Peek(&byte, 1) ? byte : kEof;
}

const std::uint8_t* CThrottledBuffer::Acquire(std::size_t& count) const {
  count = CanRead() ? std::size_t(Available()) : 0;
  return count ? m_region + m_position : nullptr;
}

void CThrottledBuffer::Release(std::size_t n) {
  // Never past the end, whatever the caller claims to have used.
  n = std::size_t(std::min<std::uint64_t>(n, CanRead() ? Available() : 0));
  if (n) TakeOut(n);
}

std::size_t CThrottledBuffer::Write(const void* from, std::size_t n) {
  // Answering 0 for a non-empty piece makes libcurl fail the transfer at once, unlike a refusal,
  // which answers n.
  if (!CanWrite()) return 0;
  if (n > Room()) {
    Refuse();
    return n;
  }
  if (n) {
    std::memcpy(m_region + m_position, from, n);
    PutIn(n);
  }
  return n;
}

int CThrottledBuffer::PutByte(std::uint8_t byte) {
  // Room is tested before Write, so a full region answers kEof without recording an overflow.
  if (!CanWrite() || Room() == 0) return kEof;
  Write(&byte, 1);
  return byte;
}

std::uint8_t* CThrottledBuffer::Alloc(std::size_t n) {
  if (!CanWrite() || n > Room()) return nullptr;
  return m_region + m_position;
}

void CThrottledBuffer::Commit(std::size_t n) {
  if (!CanWrite() || n > Room()) {
    Refuse();
    throw std::runtime_error(kOverflowText);
  }
  if (n) PutIn(n);
}

std::int64_t CThrottledBuffer::Position(Direction direction) const {
  return IsOpen(direction) ? std::int64_t(m_position) : -1;
}

std::int64_t CThrottledBuffer::Seek(std::int64_t offset, int origin, Direction direction) {
  std::int64_t base;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = std::int64_t(m_position); break;
    case SEEK_END: base = std::int64_t(m_size); break;
    default: return -1;
  }
  std::int64_t target;
  // An offset near the 64-bit limit added to a non-zero base must fail here, not wrap to a
  // valid-looking position.
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  return SeekTo(target, direction);
}

std::int64_t CThrottledBuffer::SeekTo(std::int64_t position, Direction direction) {
  if (!IsOpen(direction) || position < 0) return -1;
  // A position equal to the size is allowed and reads 0 bytes. Seeking leaves m_reported and
  // m_overflowed alone, so a rewind neither repeats progress nor lifts a refusal.
  if (direction == Direction::Read && std::uint64_t(position) > m_size) return -1;
  m_position = std::uint64_t(position);
  return position;
}

std::size_t CThrottledBuffer::ReadCallback(char* data, std::size_t size, std::size_t count, void* buffer) {
  return static_cast<CThrottledBuffer*>(buffer)->Read(data, size * count);
}

std::size_t CThrottledBuffer::WriteCallback(char* data, std::size_t size, std::size_t count, void* buffer) {
  return static_cast<CThrottledBuffer*>(buffer)->Write(data, size * count);
}

// curl_easy_setopt takes the callback as a variadic argument, so a mismatched offset type would
// otherwise go unnoticed.
static_assert(std::is_same_v<curl_off_t, std::int64_t>, "SeekCallback must have libcurl's form");

int CThrottledBuffer::SeekCallback(void* buffer, std::int64_t offset, int origin) {
  auto* self = static_cast<CThrottledBuffer*>(buffer);
  const Direction direction = self->CanRead() ? Direction::Read : Direction::Write;
  return self->Seek(offset, origin, direction) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

CThrottledBuffer::Progress RunningProgress(CCloudInterface::ProgressReporter reporter) {
  if (!reporter) return {};
  // The total is shared because std::function may be copied, and the copies must go on from the
  // same sum.
  auto total = std::make_shared<std::uint64_t>(0);
  return [reporter = std::move(reporter), total](std::uint64_t bytes) {
    reporter(*total, bytes);
    *total += bytes;
  };
}

}  // namespace blobgate
