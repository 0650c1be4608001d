// Changers and changer factories. The changer's operations after those of CResource are
// declared in the order of the service's changer table; slots the table leaves unnamed carry
// the name of what the cloud endpoint answers there, or ChangerSlotNN after their position.
//
// Not yet used by this stand-in's callers beyond the members the endpoints keep (media set,
// drive group, resource group, changer number): every slot answers 0xC00003ED.
#pragma once

#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/Resource.h"
#include "KVService/Set.h"
#include "KVService/Status.h"

class CSystem;
class CMedium;
class CDrive;

class KVSERVICE_API CDriveGroup : public CSet<CDrive> {};

class KVSERVICE_API CChanger : public CResourceGroupAllocator, public CResource {
 public:
  CChanger(CSystem* system, BYTE changerNumber) : m_pSystem(system), m_changerNumber(changerNumber) {}
  ~CChanger() override;
  virtual CStatus PostAllocationOperation();
  virtual CStatus AllocateOperation();
  virtual CStatus PreDeallocateOperation();
  virtual CStatus GetDeviceData();
  virtual CStatus GetChangerText();
  virtual CStatus GetChangerCounts();
  virtual CStatus IsChangerPresent();
  virtual CStatus EnableChanger();
  virtual CStatus DisableChanger();
  virtual CStatus GetChangerStateByte();
  virtual CStatus IsFailed();
  virtual CStatus IsCheckingInventory();
  virtual CStatus CountEmptyDrives();
  virtual CStatus GetEmptyDriveWear();
  virtual CStatus GetChangerAffinity();
  virtual CStatus ChangerSlot21();
  virtual CStatus ChangerSlot22();
  virtual CStatus ChangerSlot23();
  virtual CStatus Forget();
  virtual CStatus ChangerSlot25();
  virtual CStatus ChangerSlot26();
  virtual CStatus CheckChangerInventory();
  virtual CStatus ChangerSlot28();
  virtual CStatus DeallocateDrive();
  virtual CStatus DeduceMediumAttributes();
  virtual CStatus Initialise();
  virtual CStatus Shutdown();
  virtual CStatus InventoryMedia();
  virtual CStatus ChangerSlot34();
  virtual CStatus ChangerSlot35();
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

 private:
  CSystem* m_pSystem;
  BYTE m_changerNumber;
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
