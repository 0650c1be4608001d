// The seekable byte stream the chunk reader reads a change-feed chunk through. It looks at the
// chunk's own byte vector and read position, which grow and move under it, and owns neither:
// the chunk is held in memory once and only extended, and the stream hands out everything after
// the read position in one piece, so reading copies nothing.
//
// Every move of the position is kept inside the bytes held: a corrupt length that asks to skip,
// back up or seek past either end stops there instead of pointing outside the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CAvroInputStream {
 public:
  CAvroInputStream(const std::vector<std::uint8_t>& bytes, std::uint64_t& position)
      : m_bytes(bytes), m_position(position) {}
  CAvroInputStream(const CAvroInputStream&) = delete;
  CAvroInputStream& operator=(const CAvroInputStream&) = delete;

  // The bytes from the read position to the end; the position moves to the end. False when
  // nothing is left.
  bool Next(const std::uint8_t** data, std::size_t* length);
  // Moves the position back by count, but not before the first byte.
  void BackUp(std::size_t count);
  // Moves the position forward by count, but not beyond the bytes held.
  void Skip(std::size_t count);
  std::uint64_t ByteCount() const { return m_position; }
  // Sets the read position, but not beyond the bytes held.
  void Seek(std::int64_t position);

  std::uint64_t Available() const { return m_bytes.size() - m_position; }

 private:
  const std::vector<std::uint8_t>& m_bytes;
  std::uint64_t& m_position;
};
