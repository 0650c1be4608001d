#include "KVService/Changer.h"

namespace {
CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
}  // namespace

CChanger::~CChanger() = default;
CStatus CChanger::PostAllocationOperation() { return NotSupported(); }
CStatus CChanger::AllocateOperation() { return NotSupported(); }
CStatus CChanger::PreDeallocateOperation() { return NotSupported(); }
CStatus CChanger::GetDeviceData() { return NotSupported(); }
CStatus CChanger::GetChangerText() { return NotSupported(); }
CStatus CChanger::GetChangerCounts() { return NotSupported(); }
CStatus CChanger::IsChangerPresent() { return NotSupported(); }
CStatus CChanger::EnableChanger() { return NotSupported(); }
CStatus CChanger::DisableChanger() { return NotSupported(); }
CStatus CChanger::GetChangerStateByte() { return NotSupported(); }
CStatus CChanger::IsFailed() { return NotSupported(); }
CStatus CChanger::IsCheckingInventory() { return NotSupported(); }
CStatus CChanger::CountEmptyDrives() { return NotSupported(); }
CStatus CChanger::GetEmptyDriveWear() { return NotSupported(); }
CStatus CChanger::GetChangerAffinity() { return NotSupported(); }
CStatus CChanger::ChangerSlot21() { return NotSupported(); }
CStatus CChanger::ChangerSlot22() { return NotSupported(); }
CStatus CChanger::ChangerSlot23() { return NotSupported(); }
CStatus CChanger::Forget() { return NotSupported(); }
CStatus CChanger::ChangerSlot25() { return NotSupported(); }
CStatus CChanger::ChangerSlot26() { return NotSupported(); }
CStatus CChanger::CheckChangerInventory() { return NotSupported(); }
CStatus CChanger::ChangerSlot28() { return NotSupported(); }
CStatus CChanger::DeallocateDrive() { return NotSupported(); }
CStatus CChanger::DeduceMediumAttributes() { return NotSupported(); }
CStatus CChanger::Initialise() { return NotSupported(); }
CStatus CChanger::Shutdown() { return NotSupported(); }
CStatus CChanger::InventoryMedia() { return NotSupported(); }
CStatus CChanger::ChangerSlot34() { return NotSupported(); }
CStatus CChanger::ChangerSlot35() { return NotSupported(); }
CStatus CChanger::OpInitialise(COperation&) { return NotSupported(); }
CStatus CChanger::OpAllocate(COperation&) { return NotSupported(); }
CStatus CChanger::OpPreDeallocate(COperation&) { return NotSupported(); }
CStatus CChanger::OpBuildMediaMap(COperation&) { return NotSupported(); }
CStatus CChanger::OpShutdown(COperation&) { return NotSupported(); }

CChangerFactory::~CChangerFactory() = default;
