#include "KVService/UniqueOps.h"

namespace {

// The index of the entry at a byte offset, or count when the offset is no entry's.
std::size_t IndexOf(std::size_t offset, std::size_t first, std::size_t count) {
  if (offset < first || (offset - first) % sizeof(void (*)()) != 0) return count;
  const std::size_t index = (offset - first) / sizeof(void (*)());
  return index < count ? index : count;
}

}  // namespace

CDrive::CDriveUniqueOps::CDriveUniqueOps() {
  for (Entry& e : m_entries) e = nullptr;
}
CDrive::CDriveUniqueOps::~CDriveUniqueOps() = default;

CDrive::CDriveUniqueOps::Entry CDrive::CDriveUniqueOps::GetEntry(std::size_t offset) const {
  const std::size_t i = IndexOf(offset, FirstEntry, EntryCount);
  return i < EntryCount ? m_entries[i] : nullptr;
}

void CDrive::CDriveUniqueOps::Store(std::size_t offset, Entry entry) {
  const std::size_t i = IndexOf(offset, FirstEntry, EntryCount);
  if (i < EntryCount) m_entries[i] = entry;
}

CSCSIDevice::CSCSIUniqueOps::CSCSIUniqueOps() {
  for (Entry& e : m_entries) e = nullptr;
}
CSCSIDevice::CSCSIUniqueOps::~CSCSIUniqueOps() = default;

CSCSIDevice::CSCSIUniqueOps::Entry CSCSIDevice::CSCSIUniqueOps::GetEntry(std::size_t offset) const {
  const std::size_t i = IndexOf(offset, FirstEntry, EntryCount);
  return i < EntryCount ? m_entries[i] : nullptr;
}

void CSCSIDevice::CSCSIUniqueOps::Store(std::size_t offset, Entry entry) {
  const std::size_t i = IndexOf(offset, FirstEntry, EntryCount);
  if (i < EntryCount) m_entries[i] = entry;
}
