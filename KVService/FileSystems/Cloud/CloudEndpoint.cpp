/*
 * Keeps a cloud account's containers, connections and metadata volume registered with the
 * service's media sets, drive sets and trace. An inventory runs as BeginInventory, then
 * PlaceListedMedium for each listed container, then ExportVanishedMedia; the name map carries
 * slots from one run to the next and shows at the end which media are gone. The placing helpers
 * take no lock themselves, while FindSlot and Forget do. Connections and the metadata attachment
 * are undone step by step on failure, because other objects hold raw pointers to them.
 */
#include "CloudEndpoint.h"

#include <iterator>

#include "CloudFileSystem.h"
#include "DeviceRecords.h"
#include "KVService/Drive.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/Volume.h"

namespace {
// File and line come from the caller, so the error points at the refused operation and not at this
// helper.
CStatus NotSupported(const char* file, int line) { return CErrorGenMessage(file, line, kvcode::NotSupported); }
}  // namespace

CCloudEndpoint::CCloudEndpoint(CSystem* system, BYTE changerNumber)
    : CChanger(system, changerNumber), CUIObject(system, GetSetCookie()) {}

CCloudEndpoint::~CCloudEndpoint() {
  m_pMetadataMedium = nullptr;
  m_pMetadataVolume = nullptr;
}

CString CCloudEndpoint::GetChangerText() { return CString(); }
DWORD CCloudEndpoint::ChangerSlot12() { return 0; }
DWORD CCloudEndpoint::ChangerSlot13() { return 0; }
bool CCloudEndpoint::IsChangerPresent() { return true; }
CStatus CCloudEndpoint::EnableChanger() { return GetResourceGroup().Enable(); }
CStatus CCloudEndpoint::DisableChanger() { return GetResourceGroup().Disable(); }
BYTE CCloudEndpoint::GetChangerStateByte() { return CChanger::GetChangerStateByte(); }
// FillDeviceData copies this answer into the device record, so an endpoint shows as failed only if
// a back-end overrides it.
bool CCloudEndpoint::IsFailed() { return false; }
CResourceAffinity CCloudEndpoint::GetChangerAffinity() { return CResourceAffinity(); }
CStatus CCloudEndpoint::ChangerSlot23() { return NotSupported(__FILE__, __LINE__); }
bool CCloudEndpoint::ChangerSlot24() { return false; }
CStatus CCloudEndpoint::ChangerSlot25() { return {}; }
CStatus CCloudEndpoint::ChangerSlot27() { return NotSupported(__FILE__, __LINE__); }
CStatus CCloudEndpoint::ChangerSlot28() { return NotSupported(__FILE__, __LINE__); }
CStatus CCloudEndpoint::ChangerSlot30() { return NotSupported(__FILE__, __LINE__); }
CStatus CCloudEndpoint::ChangerSlot36() { return {}; }
CStatus CCloudEndpoint::ChangerSlot37() { return NotSupported(__FILE__, __LINE__); }

CStatus CCloudEndpoint::CheckChangerInventory() {
  if (!m_inventoryGuard.Lock()) return {};
  CStatus status = GetSystem()->CheckInventory(false, false, false, this);
  m_inventoryGuard.Unlock();
  return status;
}

CStatus CCloudEndpoint::DeallocateDrive(CDrive* drive, BYTE flag) {
  CResourceGroupMember* member = drive ? static_cast<CResourceGroupMember*>(drive) : nullptr;
  return GetResourceGroup().Deallocate(member, nullptr, flag);
}

void CCloudEndpoint::FillDeviceData(_KV_DEVICE& device, const CString& strVendor, const CString& strProduct,
                                    const CString& strSerial) {
  cloud::CDeviceIdentity identity;
  identity.strVendor = strVendor;
  identity.strProduct = strProduct;
  identity.nCookie = GetUICookie();
  identity.strSerial =
      strSerial.IsEmpty() ? cloud::DefaultDeviceSerial(GetSystem()->GetSystemID(), GetChangerNumber()) : strSerial;
  cloud::CEndpointState state;
  state.nChangerState = GetChangerStateByte();
  state.bFailed = IsFailed();
  // The write's status ends here: the method returns nothing, so callers get no failure from it.
  cloud::WriteEndpointRecord(device, identity, state).NotPropagated();
}

// ---------------------------------------------------------------------------------------------
// Container media and their slots

bool CCloudEndpoint::FindSlot(const CString& name, DWORD& slot) {
  CSingleLock lock(&m_csNames, TRUE);
  auto it = m_mapNames.find(name);
  if (it == m_mapNames.end()) return false;
  slot = it->second;
  return true;
}

CStatus CCloudEndpoint::Forget(CMedium* medium) {
  CSingleLock lock(&m_csNames, TRUE);
  CStatus s = CChanger::Forget(medium);
  // The name goes only once the base has let go of the medium; after a failure the container can
  // still be found by name.
  if (s.Succeeded()) {
    const CString name = medium->GetIdentity().GetText();
    for (auto it = m_mapNames.begin(); it != m_mapNames.end();) it = it->first == name ? m_mapNames.erase(it) : std::next(it);
  }
  return s;
}

CStatus CCloudEndpoint::IdentifyMedium(CMedium* medium, const CString& name) {
  // One unit of the field is kept back: a name of 63 characters passes, one of 64 is refused
  // before the identity is touched.
  if (name.GetLength() > CIdentity::TextUnits - 1)
    return CErrorGenMessage(__FILE__, __LINE__, ContainerNameTooLong, name);
  medium->SetIdentity(CIdentity(CIdentity::ByName, name));
  return {};
}

CStatus CCloudEndpoint::PlaceNewMedium(CMedium* medium, const CString& name, const CString& namesInsert) {
  // The number is used up even if the name turns out to be a duplicate, which leaves a gap but
  // never gives a slot out twice.
  const DWORD slot = m_nNextSlot++;
  medium->SetLocation(CMedium::CLocation(this, slot));
  GetMediaSet().Add(medium);
  if (!m_mapNames.emplace(name, slot).second) {
    GetMediaSet().Remove(medium);
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::DuplicateEntry, namesInsert);
  }
  return IdentifyMedium(medium, name);
}

void CCloudEndpoint::BeginInventory(CSet<CMedium>& previous, std::map<CString, DWORD>& oldNames) {
  previous.Add(GetMediaSet());
  GetMediaSet().Clear();
  oldNames.clear();
  // The swap leaves the live map empty, so a duplicate found later means that the same name came
  // twice in this listing. The slot counter is not reset, or new containers could collide with
  // kept slots.
  oldNames.swap(m_mapNames);
}

CStatus CCloudEndpoint::PlaceListedMedium(CMedium* medium, const CString& name,
                                          const std::map<CString, DWORD>& oldNames, const CString& namesInsert) {
  auto old = oldNames.find(name);
  // With old names a=0 and b=1 and the counter at 2, a listing of b and c gives b slot 1 and c
  // slot 2; slot 0 is not handed out again.
  const DWORD slot = old != oldNames.end() ? old->second : m_nNextSlot++;
  medium->SetLocation(CMedium::CLocation(this, slot));
  if (!m_mapNames.emplace(name, slot).second)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::DuplicateEntry, namesInsert);
  CStatus s = IdentifyMedium(medium, name);
  if (s.Succeeded()) GetMediaSet().Add(medium);
  return s;
}

CStatus CCloudEndpoint::ExportVanishedMedia(CSet<CMedium>& previous) {
  CStatus s;
  for (std::size_t i = 0; s.Succeeded() && i < previous.Count(); ++i) {
    CMedium* medium = previous.Get(i);
    // Survival is judged by the name map alone, so every listed container must be entered before
    // this runs, or its medium would be exported as vanished.
    if (m_mapNames.count(medium->GetIdentity().GetText())) continue;
    s = GetResourceGroup().RemoveAllocation(medium);
    if (s.Succeeded()) s = medium->Export(false);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Connections

CStatus CCloudEndpoint::AddConnection(CObjectConnection* link, DWORD number) {
  CSystem* system = GetSystem();
  // Opened before anything is registered, so a failure here has nothing to undo.
  CStatus s = link->Open();
  if (s.Failed()) return s;
  system->GetTrace().AddLoggable(link);
  s = system->AddDrive(link);
  if (s.Failed()) {
    // AddConnections destroys the link when this fails, so the trace must not keep a pointer to
    // it.
    system->GetTrace().RemoveLoggable(link);
    return s;
  }
  GetDriveGroup().Add(link);
  // This number counts from 0 within one AddConnections call, unlike the system-wide drive number:
  // with 3 drives present, two new links become drives 3 and 4 but changer drives 0 and 1.
  link->SetChangerDriveNumber(number);
  return s;
}

void CCloudEndpoint::RemoveConnection(CObjectConnection* link) {
  CSystem* system = GetSystem();
  // Must run while the link is still alive; RemoveConnections destroys the links only after the
  // last one has been taken out.
  system->GetDriveSet().Remove(link);
  system->GetTrace().RemoveLoggable(link);
  GetDriveGroup().Remove(link);
}

// ---------------------------------------------------------------------------------------------
// The metadata volume

CStatus CCloudEndpoint::AttachMetadata(CCloudFileSystem* fs, CVolume* volume, CMedium* medium) {
  volume->SetFileSystem(fs);
  CStatus s = fs->SetVolume(volume);
  if (s.Succeeded()) {
    // As its replica 0: the write path finds the file system through the medium's volume, and a
    // read of the metadata volume finds the medium by that number.
    volume->AddReplica(medium, 0);
    // Passing false for primary keeps PrepareForUse from recording the medium's written bytes or
    // taking the next block from it.
    s = fs->PrepareForUse(medium, false, volume);
  }
  if (s.Failed()) {
    volume->GetMediaSet().Remove(medium);
    medium->SetVolume(nullptr);
    // Compared first, so that a different file system set on the volume is left in place.
    if (volume->GetFileSystem() == fs) volume->SetFileSystem(nullptr);
    if (m_pMetadataMedium == medium) m_pMetadataMedium = nullptr;
  }
  return s;
}

void CCloudEndpoint::DetachMetadata(CCloudFileSystem* fs) {
  // Does nothing after a failed attach, since the volume's file system was already cleared there.
  if (m_pMetadataVolume && fs && m_pMetadataVolume->GetFileSystem() == fs) m_pMetadataVolume->SetFileSystem(nullptr);
}
