#include "KVService/Changer.h"

#include "KVService/Drive.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/DriveRouting.h"
#include "KVService/System.h"
#include "KVService/WriteBlocksOperation.h"

namespace {
CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }

ULONGLONG NextSetCookie() {
  static std::atomic<ULONGLONG> next{0x10000};
  return next.fetch_add(1);
}
}  // namespace

CChanger::CChanger(CSystem* system, BYTE changerNumber)
    : m_pSystem(system), m_changerNumber(changerNumber), m_setCookie(NextSetCookie()) {}
CChanger::~CChanger() = default;
CStatus CChanger::PostAllocationOperation() { return NotSupported(); }
CStatus CChanger::AllocateOperation() { return NotSupported(); }
CStatus CChanger::PreDeallocateOperation() { return NotSupported(); }
CStatus CChanger::GetDeviceData(_KV_DEVICE&) { return NotSupported(); }
CString CChanger::GetChangerText() { return CString(); }
DWORD CChanger::ChangerSlot12() { return 0; }
DWORD CChanger::ChangerSlot13() { return 0; }
bool CChanger::IsChangerPresent() { return false; }
CStatus CChanger::EnableChanger() { return NotSupported(); }
CStatus CChanger::DisableChanger() { return NotSupported(); }
BYTE CChanger::GetChangerStateByte() { return m_stateByte.load(); }
bool CChanger::IsFailed() { return false; }
bool CChanger::IsCheckingInventory() { return false; }
DWORD CChanger::CountEmptyDrives() {
  DWORD n = 0;
  for (CDrive* d : m_drives.Snapshot())
    if (!d->GetMedium()) ++n;
  return n;
}
DWORD CChanger::GetEmptyDriveWear() { return 0; }
CResourceAffinity CChanger::GetChangerAffinity() { return CResourceAffinity::None(); }
CStatus CChanger::ChangerSlot23() { return NotSupported(); }
bool CChanger::ChangerSlot24() { return false; }
CStatus CChanger::ChangerSlot25() { return NotSupported(); }
CStatus CChanger::Forget(CMedium* medium) {
  if (!m_media.Remove(medium)) return CErrorGenMessage(__FILE__, __LINE__, kvcode::MissingEntry, CString(u"media"));
  return {};
}
CStatus CChanger::ChangerSlot27() { return NotSupported(); }
CStatus CChanger::ChangerSlot28() { return NotSupported(); }
CStatus CChanger::CheckChangerInventory() { return NotSupported(); }
CStatus CChanger::ChangerSlot30() { return NotSupported(); }
CStatus CChanger::DeallocateDrive(CDrive*, BYTE) { return NotSupported(); }
CStatus CChanger::DeduceMediumAttributes() { return NotSupported(); }
CStatus CChanger::Initialise() { return NotSupported(); }
CStatus CChanger::Shutdown() { return NotSupported(); }
CStatus CChanger::InventoryMedia() { return {}; }
CStatus CChanger::ChangerSlot36() { return NotSupported(); }
CStatus CChanger::ChangerSlot37() { return NotSupported(); }
CStatus CChanger::OpInitialise(COperation&) { return NotSupported(); }
CStatus CChanger::OpAllocate(COperation&) { return NotSupported(); }
CStatus CChanger::OpPreDeallocate(COperation&) { return NotSupported(); }
CStatus CChanger::OpBuildMediaMap(COperation&) { return NotSupported(); }
CStatus CChanger::OpShutdown(COperation&) { return NotSupported(); }

CChangerFactory::~CChangerFactory() = default;

CStatus CDriveGroup::DismountAll(CMedium* medium) {
  std::vector<COperationStatus> demounts;
  for (CDrive* d : Snapshot()) {
    CMedium* held = d->GetMedium();
    if (!held || (medium && held != medium)) continue;
    demounts.push_back(d->GetSystem()->GetScheduler().Process(new CDriveOperation(d, CDriveOperation::Demount, held)));
  }
  CStatus result;
  for (const COperationStatus& s : demounts) {
    const CStatus one = s.AwaitCompletion();
    if (one.Failed() && result.Succeeded()) result = one;
  }
  return result;
}

COperationStatus CDriveGroup::CartridgeOperationOperation(COperation&, CMedium* medium, DWORD opcode, DWORD, DWORD,
                                                          void* buffer, DWORD* length) {
  CDrive* drive = nullptr;
  const CStatus mounted = kvs::MountedDrive(medium, this, drive);
  if (mounted.Failed()) return COperationStatus::Finished(mounted);
  return drive->GetSystem()->GetScheduler().Process(
      new CCartridgeOperation(drive, medium, opcode, buffer, 1, length ? *length : 0));
}

COperationStatus CDriveGroup::WriteBlocksOperation(COperation&, ULONGLONG, CMedium* medium, bool, DWORD partition,
                                                   DWORD, ULONGLONG firstBlock, ULONGLONG resumeCount,
                                                   CBlockBuffer* buffer, refcnt_ptr<CCachedOperation> cached) {
  CDrive* drive = nullptr;
  const CStatus mounted = kvs::MountedDrive(medium, this, drive);
  if (mounted.Failed()) return COperationStatus::Finished(mounted);
  return drive->GetSystem()->GetScheduler().Process(
      new CWriteBlocksOperation(drive, medium, partition, firstBlock, resumeCount, buffer, std::move(cached)));
}
