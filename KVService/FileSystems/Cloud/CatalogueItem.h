// The base of every record of a volume catalogue. A catalogue is a TableStore file list of two
// partitions: partition 0 is the volume's event log in block order, partition 1 the name index in
// path order. The records themselves decide both orders (Compare), which partitions they go into
// (QueryInsert) and what an append does to the rest of the catalogue (PreInsert, PostInsert).
//
// Failures are Win32 error codes thrown as a plain DWORD, the same value TableStore throws from a
// walk, so that the code which opens or appends to a catalogue has one thing to catch.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "CatalogueTypes.h"
#include "CloudFrameworkApi.h"
#include "PathCmp.h"
#include "TableStore/FileList.h"
#include "Win/Sync.h"

class CCatalogueHeader;

class CLOUDFRAMEWORK_API CCatalogueItem : public CFileListFile, public CPathCmp {
 public:
  ~CCatalogueItem() override;

  // The TableStore record operations, in the order the list relies on.
  bool SetType(BYTE type) override;
  INT Compare(const CFileListFile& other, bool caseFlag, int partition) override;
  BYTE GetType(bool withFlags) override;
  bool Load(const BYTE* src, DWORD length) override;
  bool QueryInsert(int partition) override;

  virtual ULONGLONG GetBlockNumber() const = 0;
  virtual void SetBlockNumber(ULONGLONG blockNumber) = 0;
  // The record's full catalogue path, "<kernel interface>/<path>" for the kinds that keep the
  // kernel interface apart.
  virtual LPCWSTR GetDisplayName() const;
  // The path the record stands under in the name index: the new path of a rename, else the
  // record path.
  virtual LPCWSTR GetIndexName() const;

  // The first path component of the kinds that keep it apart; all ones for the others.
  virtual DWORD GetKernelInterface() const { return NoKey; }
  // The new path of the two rename kinds (without the kernel interface); null for the others.
  virtual LPCWSTR GetNewPath() const { return nullptr; }

  BYTE GetTypeByte() const { return m_type.load(std::memory_order_relaxed); }
  BYTE GetKind() const { return CatalogueType::KindOf(GetTypeByte()); }
  BYTE GetFlags() const { return CatalogueType::FlagsOf(GetTypeByte()); }

  // Makes the empty record that a stored type byte stands for; TableStore then loads its path and
  // fixed part into it. Throws ERROR_DELETE_PENDING for a removed record and ERROR_INVALID_DATA
  // for a byte no kind stores; null when there is no memory for the record. Typed as TableStore's
  // record maker so that a list can be made with it directly; the record is a CCatalogueItem.
  static CFileListFile* Allocator(BYTE type);

  // The system time as a FILETIME count, given to directory nodes made for records that carry
  // no time of their own.
  static ULONGLONG CurrentTime();

 protected:
  CCatalogueItem(BYTE type, const char16_t* path);

  void SetTypeByte(BYTE type) { m_type.store(type, std::memory_order_relaxed); }

  virtual bool KeepsKernelInterfaceApart() const { return false; }
  // The cached names depend on the path, the kernel interface and the new path; whoever changes
  // one of those calls this.
  void ForgetNames() { m_namesBuilt.store(false, std::memory_order_release); }

 private:
  friend class CCatalogueInsert;
  void BuildNames() const;
  // Read-change-write of the catalogue header under this record's lock. Nothing is written when
  // the header cannot be read: a guess would overwrite the replica names. True when written.
  bool UpdateHeader(CFileListInternal& list, const std::function<void(CCatalogueHeader&)>& change);

  std::atomic<BYTE> m_type;
  // Held while this record changes the catalogue header, and while the cached names are built.
  mutable CCriticalSection m_lock;
  // Names are built on first use: comparisons during a search ask for them many times, and a
  // loaded record may be compared on several threads at once.
  mutable std::atomic<bool> m_namesBuilt{false};
  mutable std::u16string m_displayName;
  mutable std::u16string m_indexName;
};
