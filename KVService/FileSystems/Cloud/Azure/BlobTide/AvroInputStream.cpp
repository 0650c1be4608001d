/*
 * Moves a read position that belongs to the owner, who sees each change at once.
 */
#include "AvroInputStream.h"

bool CAvroInputStream::Next(const std::uint8_t** data, std::size_t* length) {
  if (m_position >= m_bytes.size()) return false;
  *data = m_bytes.data() + m_position;
  *length = m_bytes.size() - m_position;
  m_position = m_bytes.size();
  return true;
}

// At position 4 a count of 10 subtracts 4, so nothing wraps.
void CAvroInputStream::BackUp(std::size_t count) { m_position -= count < m_position ? count : m_position; }

void CAvroInputStream::Skip(std::size_t count) {
  const std::uint64_t left = m_bytes.size() - m_position;
  m_position += count < left ? count : left;
}

void CAvroInputStream::Seek(std::int64_t position) {
  // Cast while negative, it would turn huge and land at the end.
  if (position < 0) position = 0;
  m_position = std::uint64_t(position) < m_bytes.size() ? std::uint64_t(position) : m_bytes.size();
}
