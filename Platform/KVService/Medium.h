// Media: the service's model of a removable medium, and its object-store form (the base of every
// cloud container). Every counter is guarded by the medium's own lock, since storage threads
// update them while operation threads read them.
//
// Partitions are numbered from 1 (cloud media use partition 1). Per partition the medium keeps:
// the last written block (one past the highest block written, all ones when none), the written
// bytes, the remaining-capacity counter (lowered by uploads while it is not 0, read by the free
// space query) and the capacity figure that formatting resets the counter from.
#pragma once

#include <map>
#include <mutex>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Persistence.h"
#include "KVService/Poll.h"
#include "KVService/PropertySet.h"
#include "KVService/Records.h"
#include "KVService/Resource.h"
#include "KVService/Status.h"
#include "KVService/UIObject.h"

class CSystem;
class CVolume;
class CChanger;
class CScheduler;
class COperationStatus;

class KVSERVICE_API CMedium : public CPersistable,
                              public CResource,
                              public CPropertySet,
                              public CPollable,
                              public CUIObject {
 public:
  static constexpr ULONGLONG NoBlock = ~0ull;

  // Where a medium sits: its changer and slot.
  struct CLocation {
    CLocation(CChanger* changer = nullptr, DWORD slot = 0) : pChanger(changer), nSlot(slot) {}
    CChanger* pChanger;
    DWORD nSlot;
  };

  CMedium(CSystem* system, const CMediumType& type);
  ~CMedium() override;

  CSystem* GetSystem() const { return m_pSystem; }
  const CMediumType& GetMediumType() const { return m_type; }
  // The medium type's name, the text a container's provider is recognised by.
  CString GetTypeName() override { return m_type.GetName(); }
  DWORD GetTypeCode() const { return m_type.GetCode(); }

  // The identity; the name is its text.
  CIdentity GetIdentity() const;
  void SetIdentity(const CIdentity& identity);
  CString GetName() const;

  CLocation GetLocation() const;
  void SetLocation(const CLocation& location);

  DWORD GetBlockSize() const;
  void SetBlockSize(DWORD bytes);
  DWORD GetPhysicalBlockSize() const;
  void SetPhysicalBlockSize(DWORD bytes);

  ULONGLONG GetLastWrittenBlock(DWORD partition = 1) const;
  CStatus SetLastWrittenBlock(DWORD partition, ULONGLONG block);
  ULONGLONG GetWrittenBytes(DWORD partition) const;
  void SetWrittenBytes(DWORD partition, ULONGLONG bytes);
  void IncrementWrittenBytes(DWORD partition, ULONGLONG bytes);
  // Never below 0.
  void DecrementWrittenBytes(DWORD partition, ULONGLONG bytes);

  ULONGLONG GetRemainingCapacity(DWORD partition = 1) const;
  void SetRemainingCapacity(DWORD partition, ULONGLONG bytes);
  // Lowers the counter by bytes while it is not 0 (never below 0): a counter of 0 means the
  // capacity is not tracked.
  void ConsumeRemainingCapacity(DWORD partition, ULONGLONG bytes);
  ULONGLONG GetCapacityFigure(DWORD partition = 1) const;
  void SetCapacityFigure(DWORD partition, ULONGLONG bytes);
  // Formatting: the counter starts again from the capacity figure.
  void ResetRemainingCapacity(DWORD partition);

  // The two format markers: a formatted medium has [0] = 1 and [1] = 0 ("blank" cleared).
  BYTE GetFormatMarker(int index) const;
  void SetFormatMarker(int index, BYTE value);
  void MarkFormatted() {
    SetFormatMarker(0, 1);
    SetFormatMarker(1, 0);
  }

  CStatus GetAlertStatus() const;
  void SetAlertStatus(const CStatus& status);
  void ClearAlertStatus() { SetAlertStatus(CStatus()); }

  CResourceAffinity GetDriveAffinity() const;
  void SetDriveAffinity(const CResourceAffinity& affinity);

  DWORD GetReplicaNumber() const;
  void SetReplicaNumber(DWORD replica);
  CVolume* GetVolume() const;
  void SetVolume(CVolume* volume);

  bool IsWriteProtected() const;
  void SetWriteProtect(bool on);

  // A 32-bit value the service keeps for the medium (set to 0 when an endpoint initialises it).
  DWORD GetServiceWord() const;
  void SetServiceWord(DWORD value);

  // The medium vanished from its store: it is marked exported.
  CStatus Export(bool flag);
  bool IsExported() const;
  CStatus UpdateUIUpdateState(bool flag);
  virtual void Dismounted();

  // Medium operation 0 makes the medium ready for cartridge operations: it ends with success
  // once a drive holds the medium, mounting it on a free connection of its changer when none
  // does (none free: 0xC0000C38). Other codes, and the property operation, are not offered
  // (0xC00003ED).
  COperationStatus MediumOperationOperation(const _KV_MEDIUM_OPERATION& request, CPriority priority,
                                            CResourceAffinity affinity, CScheduler& scheduler);
  COperationStatus PropertyOperationOperation(CResourceAffinity affinity, CPriority priority,
                                              CScheduler& scheduler, _KV_OBJECT_TYPE kind, DWORD code,
                                              BYTE* records, DWORD length);

 protected:
  mutable std::mutex m_mutex;

 private:
  CSystem* m_pSystem;
  CMediumType m_type;
  CIdentity m_identity;
  CLocation m_location;
  DWORD m_blockSize = 0;
  DWORD m_physicalBlockSize = 0;
  std::map<DWORD, ULONGLONG> m_lastWritten;
  std::map<DWORD, ULONGLONG> m_writtenBytes;
  std::map<DWORD, ULONGLONG> m_remaining;
  std::map<DWORD, ULONGLONG> m_capacityFigure;
  BYTE m_formatMarkers[2] = {0, 1};
  CStatus m_alertStatus;
  CResourceAffinity m_driveAffinity;
  DWORD m_replica = 0;
  CVolume* m_pVolume = nullptr;
  bool m_writeProtected = false;
  DWORD m_serviceWord = 0;
  bool m_exported = false;
};

// The medium of an object store (a cloud container).
class KVSERVICE_API CObjectStore : public CMedium {
 public:
  CObjectStore(CSystem* system, const CMediumType& type);
  ~CObjectStore() override;
  // The block size a new volume gets when nothing else decides it. The base: 0 (not decided).
  virtual DWORD GetDefaultBlockSize();
};
