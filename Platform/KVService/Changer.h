// Changers and changer factories. The changer's operations after those of CResource are
// declared in the order of the service's changer table. Slots the table leaves unnamed carry the
// name of what they are for where that is plain, else ChangerSlotNN after their position in the
// table (the destructor being 0).
//
// The base answers: operations that return a status fail with 0xC00003ED unless said otherwise,
// queries answer "no", "none" or 0, and the changer state byte is the one kept here.
#pragma once

#include <atomic>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/Resource.h"
#include "KVService/Set.h"
#include "KVService/Status.h"

class CSystem;
class CMedium;
class CDrive;
class CBlockBuffer;
class CCachedOperation;
// The device record of drives and changers (144 bytes); its fields belong to the connections and
// endpoints that fill it.
struct _KV_DEVICE;

// The drives of a changer (an endpoint's connections).
class KVSERVICE_API CDriveGroup : public CSet<CDrive> {
 public:
  // Operations on a medium of the group's changer that belongs to no volume the caller routes
  // through (an endpoint's metadata container). Each runs on the group's drive that holds the
  // medium, mounting it on a free one of the group first (none free: 0xC0000C38), and its status
  // ends when the drive operation ends. The cartridge operation carries the caller's request
  // record (and its length when given); the write writes the buffer's run into partition
  // `partition` from block firstBlock (0 for a system file).
  COperationStatus CartridgeOperationOperation(COperation& op, CMedium* medium, DWORD opcode, DWORD flag,
                                               DWORD count, void* buffer, DWORD* length);
  COperationStatus WriteBlocksOperation(COperation& op, ULONGLONG block, CMedium* medium, bool flag, DWORD partition,
                                        DWORD b, ULONGLONG firstBlock, ULONGLONG resumeCount, CBlockBuffer* buffer,
                                        refcnt_ptr<CCachedOperation> cached);
  // Demounts the medium from every drive of the group that holds it (none given: every medium the
  // group's drives hold) and waits for the demounts; the first failure is the result. Media that
  // routing mounted on demand stay mounted until this is called for them.
  CStatus DismountAll(CMedium* medium);
};

class KVSERVICE_API CChanger : public CResourceGroupAllocator, public CResource {
 public:
  CChanger(CSystem* system, BYTE changerNumber);
  ~CChanger() override;
  virtual CStatus PostAllocationOperation();
  virtual CStatus AllocateOperation();
  virtual CStatus PreDeallocateOperation();
  virtual CStatus GetDeviceData(_KV_DEVICE& device);
  virtual CString GetChangerText();
  virtual DWORD ChangerSlot12();
  virtual DWORD ChangerSlot13();
  virtual bool IsChangerPresent();
  virtual CStatus EnableChanger();
  virtual CStatus DisableChanger();
  virtual BYTE GetChangerStateByte();
  virtual bool IsFailed();
  virtual bool IsCheckingInventory();
  // Drives of the changer's drive group that hold no medium.
  virtual DWORD CountEmptyDrives();
  virtual DWORD GetEmptyDriveWear();
  virtual CResourceAffinity GetChangerAffinity();
  virtual CStatus ChangerSlot23();
  virtual bool ChangerSlot24();
  virtual CStatus ChangerSlot25();
  // Takes the medium out of the changer's media set; 0xC00007D2 when it is not there.
  virtual CStatus Forget(CMedium* medium);
  virtual CStatus ChangerSlot27();
  virtual CStatus ChangerSlot28();
  virtual CStatus CheckChangerInventory();
  virtual CStatus ChangerSlot30();
  virtual CStatus DeallocateDrive(CDrive* drive, BYTE flag);
  virtual CStatus DeduceMediumAttributes();
  virtual CStatus Initialise();
  virtual CStatus Shutdown();
  // The base has no media to find: success, nothing changes.
  virtual CStatus InventoryMedia();
  virtual CStatus ChangerSlot36();
  virtual CStatus ChangerSlot37();
  virtual CStatus OpInitialise(COperation& op);
  virtual CStatus OpAllocate(COperation& op);
  virtual CStatus OpPreDeallocate(COperation& op);
  virtual CStatus OpBuildMediaMap(COperation& op);
  virtual CStatus OpShutdown(COperation& op);

  CSystem* GetSystem() const { return m_pSystem; }
  BYTE GetChangerNumber() const { return m_changerNumber; }
  CSet<CMedium>& GetMediaSet() { return m_media; }
  CDriveGroup& GetDriveGroup() { return m_drives; }
  CResourceGroup& GetResourceGroup() { return m_group; }
  // The cookie under which the service's user interface knows the changer (unique in the
  // process, never 0).
  ULONGLONG GetSetCookie() const { return m_setCookie; }
  void SetChangerStateByte(BYTE state) { m_stateByte.store(state); }

 private:
  CSystem* m_pSystem;
  BYTE m_changerNumber;
  ULONGLONG m_setCookie;
  std::atomic<BYTE> m_stateByte{0};
  CSet<CMedium> m_media;
  CDriveGroup m_drives;
  CResourceGroup m_group;
};

class KVSERVICE_API CChangerFactory {
 public:
  explicit CChangerFactory(CSystem* system) : m_pSystem(system) {}
  virtual ~CChangerFactory();
  virtual CStatus Initialise() = 0;
  virtual ULONGLONG Count() = 0;
  virtual CChanger* New(CSystem* system, DWORD index, BYTE changerNumber) = 0;
  CSystem* GetSystem() const { return m_pSystem; }

 private:
  CSystem* m_pSystem;
};
