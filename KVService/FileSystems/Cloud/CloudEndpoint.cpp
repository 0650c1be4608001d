#include "CloudEndpoint.h"

#include "DeviceRecords.h"
#include "KVService/Drive.h"
#include "KVService/System.h"

namespace {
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
  cloud::WriteEndpointRecord(device, identity, state).NotPropagated();
}
