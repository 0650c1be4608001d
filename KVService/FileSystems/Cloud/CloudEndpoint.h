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

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "CloudFrameworkApi.h"
#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/Resource.h"
#include "KVService/System.h"
#include "KVService/UIObject.h"
#include "Win/Sync.h"

class CCloudFileSystem;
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

  // Takes the medium out of the media set and its name out of the container names.
  CStatus Forget(CMedium* medium) override;
  // The slot of a container medium by name, false when there is none.
  bool FindSlot(const CString& name, DWORD& slot);
  // Kind 5 and the container name, which must fit the 63 characters of the identity field
  // (0xC00032CF with the name otherwise).
  CStatus IdentifyMedium(CMedium* medium, const CString& name);
  static constexpr DWORD ContainerNameTooLong = 0xC00032CF;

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
  // --- the container media and their slots, for the back-end's inventory and new containers.
  // The names lock guards the media set, the container names and the slot counter; the helpers
  // below expect the caller to hold it. A container keeps its slot from one inventory to the
  // next; slot numbers only grow.
  CCriticalSection& GetNamesLock() { return m_csNames; }
  // The next slot number (names lock held).
  DWORD TakeNextSlot() { return m_nNextSlot++; }
  // A new container's medium: the next slot, the media set and the name entered. A name there
  // already takes the medium out of the media set again and fails with 0xC00007D0 (insert: what
  // the names are called); otherwise the medium is identified by the name.
  CStatus PlaceNewMedium(CMedium* medium, const CString& name, const CString& namesInsert);
  // The start of an inventory: the media so far into `previous`, the media set emptied, and the
  // container names taken away into `oldNames`.
  void BeginInventory(CSet<CMedium>& previous, std::map<CString, DWORD>& oldNames);
  // A listed container's medium: the slot it had in `oldNames` or the next one, its name
  // entered (a duplicate fails with 0xC00007D0 and namesInsert), identified and added to the
  // media set.
  CStatus PlaceListedMedium(CMedium* medium, const CString& name, const std::map<CString, DWORD>& oldNames,
                            const CString& namesInsert);
  // Whether a container name is entered (names lock held).
  bool HasContainerName(const CString& name) const { return m_mapNames.count(name) != 0; }
  // Enters a name in the slot it had before (names lock held); false when it is entered already.
  bool KeepContainerName(const CString& name, DWORD slot) { return m_mapNames.emplace(name, slot).second; }
  // The end of an inventory: every medium of `previous` whose name is no longer entered leaves
  // the resource group and is exported. Stops at the first failure.
  CStatus ExportVanishedMedia(CSet<CMedium>& previous);

  // --- connections: `count` new connections, made by make(drive number) as the system's next
  // drives, each opened, traced, added to the system and to the changer's drive group and given
  // its number within the changer. Connections made before a failure stay; a 128th drive fails
  // with 0xC0000C38.
  static constexpr DWORD TooManyDrives = 0xC0000C38;
  template <class Link, class Make>
  CStatus AddConnections(DWORD count, std::vector<std::unique_ptr<Link>>& links, Make make) {
    CSystem* system = GetSystem();
    // Drive numbers are the count of drives so far: nobody else may add one in between.
    CSingleLock lock(&system->GetLock(), TRUE);
    CStatus s;
    for (DWORD i = 0; i < count && s.Succeeded(); ++i) {
      if (system->GetDriveSet().Count() >= CSystem::MaxDrives) return CErrorGenMessage(__FILE__, __LINE__, TooManyDrives);
      std::unique_ptr<Link> link(make(BYTE(system->GetDriveSet().Count())));
      if (!link) return CErrorGenMemory(__FILE__, __LINE__, sizeof(Link));
      s = AddConnection(link.get(), i);
      if (s.Succeeded()) links.push_back(std::move(link));
    }
    return s;
  }
  // Takes the endpoint's connections out of the system, the trace and the drive group.
  template <class Link>
  void RemoveConnections(std::vector<std::unique_ptr<Link>>& links) {
    for (auto& link : links) RemoveConnection(link.get());
    links.clear();
  }

  // --- the metadata volume: gives the volume the file system and the medium as replica 0 and
  // prepares the medium. On a failure the volume keeps neither, so that the caller may destroy
  // the file system; the metadata medium pointer is then cleared.
  CStatus AttachMetadata(CCloudFileSystem* fs, CVolume* volume, CMedium* medium);
  // The destructor's side: the volume lets go of the endpoint's file system.
  void DetachMetadata(CCloudFileSystem* fs);

  // The changer's device record as every cloud endpoint shows it: the vendor and product given,
  // the store's own name for the endpoint or account as serial (none: "<system identity>-<changer
  // number>"), the changer's state and whether it has failed. A serial too long for its field
  // leaves the field empty and the rest of the record stands, so the changer still shows.
  void FillDeviceData(_KV_DEVICE& device, const CString& strVendor, const CString& strProduct,
                      const CString& strSerial);

 private:
  CStatus AddConnection(CObjectConnection* link, DWORD number);
  void RemoveConnection(CObjectConnection* link);

  std::map<CString, DWORD> m_mapNames;  // guarded by m_csNames
  DWORD m_nNextSlot = 0;                // guarded by m_csNames
  CCriticalSection m_csNames;
  CMedium* m_pMetadataMedium = nullptr;
  CVolume* m_pMetadataVolume = nullptr;
  CSingleEx m_inventoryGuard;
};
