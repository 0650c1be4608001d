// The vendor-unique operation tables of a drive type. The service does not know every drive's
// special operations (a medium's block size or capacity, deleting a medium, a text label, ...);
// a drive type offers them in a library of its own, which hands out one drive table and one SCSI
// table. The position of an entry is its meaning: the service calls the entry at a byte offset,
// with the arguments that offset stands for, and treats a null entry as an operation the type
// does not offer.
//
// Drive table (392 bytes): the table's own virtual-table pointer at 0, a 32-bit word that is 0
// at 8 (then 4 bytes of padding), and 47 entry pointers from 16. SCSI table (112 bytes): the
// virtual-table pointer, then 13 entry pointers from 8. The base constructors leave every entry
// null; a drive type's table stores its entries in its own constructor.
#pragma once

#include <cstddef>

#include "KVService/Drive.h"
#include "KVService/KVServiceApi.h"
#include "KVService/SCSIDevice.h"
#include "KVService/Status.h"

class CMedium;

namespace kvunique {

// The entry pointers of a table, the first at byte offset First of the table object.
template <std::size_t First, std::size_t Count>
class CEntries {
 public:
  using Entry = void (*)();
  CEntries() {
    for (Entry& e : m_entries) e = nullptr;
  }
  // Null when the offset holds none or is not an entry's.
  Entry Get(std::size_t offset) const {
    const std::size_t i = Index(offset);
    return i < Count ? m_entries[i] : nullptr;
  }
  void Store(std::size_t offset, Entry entry) {
    const std::size_t i = Index(offset);
    if (i < Count) m_entries[i] = entry;
  }

 private:
  static std::size_t Index(std::size_t offset) {
    if (offset < First || (offset - First) % sizeof(Entry) != 0) return Count;
    const std::size_t index = (offset - First) / sizeof(Entry);
    return index < Count ? index : Count;
  }

  Entry m_entries[Count];
};

}  // namespace kvunique

class KVSERVICE_API CDrive::CDriveUniqueOps {
 public:
  // Entries are stored and read as this type and called as the type of their offset.
  using Entry = void (*)();
  static constexpr std::size_t Size = 392;
  static constexpr std::size_t FirstEntry = 16;
  static constexpr std::size_t EntryCount = 47;

  // The entries the cloud drives fill, by byte offset, and what each is called with.
  static constexpr std::size_t GetBlockSizeAt = 64;
  static constexpr std::size_t EnableLBPAt = 96;
  static constexpr std::size_t DeleteMediumAt = 152;
  static constexpr std::size_t GetCapacityAt = 184;
  static constexpr std::size_t GetFileSystemNameAt = 256;
  static constexpr std::size_t GetTextLabelAt = 304;
  static constexpr std::size_t SetTextLabelAt = 312;
  static constexpr std::size_t ReadAttributesAt = 336;
  static constexpr std::size_t WriteAttributesAt = 344;
  using GetBlockSizeEntry = CStatus (*)(CDrive* drive, DWORD* blockSize);
  using EnableLBPEntry = CStatus (*)(CDrive* drive);
  using DeleteMediumEntry = CStatus (*)(CDrive* drive, CMedium* medium);
  // The second argument is the service's and means nothing to these drives; remaining may be
  // null when the caller does not want it.
  using GetCapacityEntry = CStatus (*)(CDrive* drive, DWORD unused, ULONGLONG* capacity, ULONGLONG* remaining);
  using GetFileSystemNameEntry = CStatus (*)(CDrive* drive, CString* name);
  using GetTextLabelEntry = CStatus (*)(CDrive* drive, CString* label);
  // changed: one byte, set to whether the label differed from the one kept.
  using SetTextLabelEntry = CStatus (*)(CDrive* drive, CString label, BYTE* changed);
  using ReadAttributesEntry = CStatus (*)(CDrive* drive);
  using WriteAttributesEntry = CStatus (*)(CDrive* drive);

  CDriveUniqueOps();
  virtual ~CDriveUniqueOps();
  CDriveUniqueOps(const CDriveUniqueOps&) = delete;
  CDriveUniqueOps& operator=(const CDriveUniqueOps&) = delete;

  // The entry at a byte offset; null when it holds none or when the offset is not an entry's.
  Entry GetEntry(std::size_t offset) const { return m_entries.Get(offset); }

 protected:
  template <class R, class... A>
  void SetEntry(std::size_t offset, R (*entry)(A...)) {
    m_entries.Store(offset, reinterpret_cast<Entry>(entry));
  }

 private:
  DWORD m_dwReserved = 0;
  kvunique::CEntries<FirstEntry, EntryCount> m_entries;
};

class KVSERVICE_API CSCSIDevice::CSCSIUniqueOps {
 public:
  using Entry = void (*)();
  static constexpr std::size_t Size = 112;
  static constexpr std::size_t FirstEntry = 8;
  static constexpr std::size_t EntryCount = 13;

  static constexpr std::size_t SetFeaturesAt = 8;
  using SetFeaturesEntry = CStatus (*)(CSCSIDevice* device);

  CSCSIUniqueOps();
  virtual ~CSCSIUniqueOps();
  CSCSIUniqueOps(const CSCSIUniqueOps&) = delete;
  CSCSIUniqueOps& operator=(const CSCSIUniqueOps&) = delete;

  Entry GetEntry(std::size_t offset) const { return m_entries.Get(offset); }

 protected:
  template <class R, class... A>
  void SetEntry(std::size_t offset, R (*entry)(A...)) {
    m_entries.Store(offset, reinterpret_cast<Entry>(entry));
  }

 private:
  kvunique::CEntries<FirstEntry, EntryCount> m_entries;
};

static_assert(sizeof(CDrive::CDriveUniqueOps) == CDrive::CDriveUniqueOps::Size);
static_assert(sizeof(CSCSIDevice::CSCSIUniqueOps) == CSCSIDevice::CSCSIUniqueOps::Size);

// What a drive type's library exports (with C linkage) so that the service finds its tables.
using GetDriveOpsEntry = CDrive::CDriveUniqueOps* (*)();
using GetSCSIOpsEntry = CSCSIDevice::CSCSIUniqueOps* (*)();
