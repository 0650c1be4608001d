// One cloud account or endpoint as the archive service's changer: its media are the account's
// containers, its drives the connections that mount them.
//
// Each back-end derives its endpoint from CCloudEndpoint and fills in the device data (through
// FillDeviceData, with its own vendor, product and account name), initialisation, shutdown and
// inventory. The base answers the changer operations an account
// has no use for (moving, importing and exporting media and the like) with "not supported",
// hands enabling, disabling and deallocation to the changer's resource group, and runs an
// inventory check on request, one at a time.
#pragma once

#include "CloudFrameworkApi.h"
#include "KVService/Changer.h"
#include "KVService/Resource.h"
#include "KVService/UIObject.h"

class CVolume;

class CLOUDFRAMEWORK_API CCloudEndpoint : public CChanger, public CUIObject {
 public:
  CCloudEndpoint(CSystem* system, BYTE changerNumber);
  ~CCloudEndpoint() override;

  CStatus GetDeviceData(_KV_DEVICE& device) override = 0;
  CString GetChangerText() override;
  DWORD ChangerSlot12() override;
  DWORD ChangerSlot13() override;
  bool IsChangerPresent() override;
  CStatus EnableChanger() override;
  CStatus DisableChanger() override;
  BYTE GetChangerStateByte() override;
  bool IsFailed() override;
  CResourceAffinity GetChangerAffinity() override;
  CStatus ChangerSlot23() override;
  bool ChangerSlot24() override;
  CStatus ChangerSlot25() override;
  CStatus ChangerSlot27() override;
  CStatus ChangerSlot28() override;
  // Runs the service's inventory check of this endpoint unless one is running already, in which
  // case it answers success at once: the running check will find what this one would.
  CStatus CheckChangerInventory() override;
  CStatus ChangerSlot30() override;
  // Deallocates the drive's allocation in the changer's resource group (with no drive: the
  // group chooses).
  CStatus DeallocateDrive(CDrive* drive, BYTE flag) override;
  CStatus Initialise() override = 0;
  CStatus Shutdown() override = 0;
  CStatus InventoryMedia() override = 0;
  CStatus ChangerSlot36() override;
  CStatus ChangerSlot37() override;

  CString GetUITypeName() const override = 0;

  // The account's metadata container as a medium, and its volume; none until the back-end sets
  // them. The system owns both.
  CMedium* GetMetadataMedium() const { return m_pMetadataMedium; }
  void SetMetadataMedium(CMedium* medium) { m_pMetadataMedium = medium; }
  CVolume* GetMetadataVolume() const { return m_pMetadataVolume; }
  void SetMetadataVolume(CVolume* volume) { m_pMetadataVolume = volume; }

  // The file-system type whose volumes the endpoint's media hold, for a host that makes volumes
  // on any endpoint. Empty: the name the endpoint's changer factory is registered under, which
  // is the type where one factory serves one type; a factory whose endpoints are of several
  // types answers per endpoint.
  virtual CString GetFileSystemTypeName() { return CString(); }

 protected:
  // The changer's device record as every cloud endpoint shows it: the vendor and product given,
  // the store's own name for the endpoint or account as serial (none: "<system identity>-<changer
  // number>"), the changer's state and whether it has failed. A serial too long for its field
  // leaves the field empty and the rest of the record stands, so the changer still shows.
  void FillDeviceData(_KV_DEVICE& device, const CString& strVendor, const CString& strProduct,
                      const CString& strSerial);

 private:
  CMedium* m_pMetadataMedium = nullptr;
  CVolume* m_pMetadataVolume = nullptr;
  CSingleEx m_inventoryGuard;
};
