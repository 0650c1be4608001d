/*
 * Turns the header's raw bytes into names and numbers and back, with each accessor working at an
 * offset into one byte array through the catcoding helpers.
 */
#include "CatalogueHeader.h"

#include "LeCoding.h"

std::u16string CCatalogueHeader::GetReplicaName(unsigned replica) const {
  std::u16string name;
  if (replica >= ReplicaCount) return name;
  const BYTE* p = m_bytes.data() + ReplicaNameOffset + 2 * ReplicaNameUnits * replica;
  for (unsigned i = 0; i < ReplicaNameUnits; ++i) {
    const char16_t c = char16_t(catcoding::GetU16(p + 2 * i));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

void CCatalogueHeader::SetReplicaName(unsigned replica, std::u16string_view name) {
  if (replica >= ReplicaCount) return;
  // Slots are 128 bytes: replica 2 starts at 8 + 256 = 264, and replica 15 ends at 2056, where the
  // change count begins.
  BYTE* p = m_bytes.data() + ReplicaNameOffset + 2 * ReplicaNameUnits * replica;
  // Zeroing the rest of the slot keeps the tail of a longer earlier name from showing.
  for (unsigned i = 0; i < ReplicaNameUnits; ++i)
    catcoding::PutU16(p + 2 * i, i < name.size() ? WORD(name[i]) : 0);
}

DWORD CCatalogueHeader::U32(std::size_t offset) const {
  return catcoding::GetU32(m_bytes.data() + offset);
}

ULONGLONG CCatalogueHeader::U64(std::size_t offset) const {
  return catcoding::GetU64(m_bytes.data() + offset);
}

void CCatalogueHeader::PutU32(std::size_t offset, DWORD v) {
  catcoding::PutU32(m_bytes.data() + offset, v);
}

void CCatalogueHeader::PutU64(std::size_t offset, ULONGLONG v) {
  catcoding::PutU64(m_bytes.data() + offset, v);
}
