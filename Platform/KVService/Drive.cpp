#include "KVService/Drive.h"

namespace {
CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
}  // namespace

CDrive::CDrive(CSystem* system, BYTE deviceNumber) : m_pSystem(system), m_deviceNumber(deviceNumber) {}
CDrive::~CDrive() = default;
CStatus CDrive::GetObjectInfo() { return NotSupported(); }
CStatus CDrive::AddConnection() { return NotSupported(); }
CStatus CDrive::Available() { return NotSupported(); }
CStatus CDrive::IsPresent() { return NotSupported(); }
CStatus CDrive::Supported() { return NotSupported(); }
CStatus CDrive::LogSense() { return NotSupported(); }
CStatus CDrive::IsLogParameterPresent() { return NotSupported(); }
CStatus CDrive::GetLogParameter() { return NotSupported(); }
CStatus CDrive::GetLogParameter2() { return NotSupported(); }
CStatus CDrive::GetLogParameter3() { return NotSupported(); }
CStatus CDrive::CheckTapeAlerts() { return NotSupported(); }
CStatus CDrive::TapeAlert() { return NotSupported(); }
CStatus CDrive::RejectDeviceCommand() { return NotSupported(); }
CStatus CDrive::HandleCleaningRequest() { return NotSupported(); }
CStatus CDrive::HandleSense() { return NotSupported(); }
CStatus CDrive::GetName() { return NotSupported(); }
CStatus CDrive::HandleStateChange() { return NotSupported(); }
CStatus CDrive::GetDeviceData() { return NotSupported(); }
CStatus CDrive::SetFeatures() { return NotSupported(); }
CStatus CDrive::GetDevice() { return NotSupported(); }
CStatus CDrive::Enable() { return NotSupported(); }
CStatus CDrive::Disable() { return NotSupported(); }
CStatus CDrive::IsEnabled() { return NotSupported(); }
CStatus CDrive::CheckAlerts() { return NotSupported(); }
CStatus CDrive::TranslateSenseData() { return NotSupported(); }
CStatus CDrive::GetFirmwareRevision() { return NotSupported(); }
CStatus CDrive::CheckFirmwareRevision() { return NotSupported(); }
CStatus CDrive::CheckFirmwareRevision2() { return NotSupported(); }
CStatus CDrive::CheckFirmwareRevision3() { return NotSupported(); }
CStatus CDrive::GetDriverVersion() { return NotSupported(); }
CStatus CDrive::CheckDriverVersion() { return NotSupported(); }
CStatus CDrive::CheckDriverVersion2() { return NotSupported(); }
CStatus CDrive::CheckDriverVersion3() { return NotSupported(); }
CStatus CDrive::DeviceInit() { return NotSupported(); }
CStatus CDrive::GetSerialNumber() { return NotSupported(); }
CStatus CDrive::SetDeviceParameters() { return NotSupported(); }
CStatus CDrive::InterpretSense() { return NotSupported(); }
CStatus CDrive::HandleBusReset() { return NotSupported(); }
CStatus CDrive::CleaningCartridgeDetected() { return NotSupported(); }
CStatus CDrive::FreeUniqueOps() { return NotSupported(); }
CStatus CDrive::WarnOnNoDLL() { return NotSupported(); }
CStatus CDrive::NewDriveOperation() { return NotSupported(); }
CStatus CDrive::HandleCleaningRequest2() { return NotSupported(); }
CStatus CDrive::MarkProtectedTransfer() { return NotSupported(); }
CStatus CDrive::SaveTypeSpecificData() { return NotSupported(); }
CStatus CDrive::GetDefaultBlockSize() { return NotSupported(); }
CStatus CDrive::GetDefaultBlockSize2() { return NotSupported(); }
CStatus CDrive::IsLocal() { return NotSupported(); }
CStatus CDrive::IsLoaded() { return NotSupported(); }
CStatus CDrive::GetDriveSystemID() { return NotSupported(); }
CStatus CDrive::LBPEnabled() { return NotSupported(); }
CStatus CDrive::LBPEnabledByDefault() { return NotSupported(); }
CStatus CDrive::EnableLogicalBlockProtection() { return NotSupported(); }
CStatus CDrive::GetDataMedium() { return NotSupported(); }
CStatus CDrive::Unload() { return NotSupported(); }
CStatus CDrive::ReportNoCapability() { return NotSupported(); }
CStatus CDrive::GetWorkload() { return NotSupported(); }
CStatus CDrive::OpCheckStatus(COperation&) { return NotSupported(); }
CStatus CDrive::OpMount(COperation&) { return NotSupported(); }
CStatus CDrive::OpDemount(COperation&) { return NotSupported(); }
CStatus CDrive::OpGetBlockSize(COperation&) { return NotSupported(); }
CStatus CDrive::OpReadLastWrittenBlock(COperation&) { return NotSupported(); }
CStatus CDrive::OpReadMark(COperation&) { return NotSupported(); }
CStatus CDrive::OpWriteMark(COperation&) { return NotSupported(); }
CStatus CDrive::OpSpaceMarks(COperation&) { return NotSupported(); }
CStatus CDrive::OpReadBlocks(COperation&) { return NotSupported(); }
CStatus CDrive::OpVerifyBlocks(COperation&) { return NotSupported(); }
CStatus CDrive::OpWriteBlocks(COperation&) { return NotSupported(); }
CStatus CDrive::OpFlushCache(COperation&) { return NotSupported(); }
CStatus CDrive::OpVerifyMedium(COperation&) { return NotSupported(); }
CStatus CDrive::OpMediumOperation(COperation&) { return NotSupported(); }
CStatus CDrive::OpCartridgeOperation(COperation&) { return NotSupported(); }
CStatus CDrive::OpSetPartitionCount(COperation&) { return NotSupported(); }
CStatus CDrive::OpReformatMedium(COperation&) { return NotSupported(); }
CStatus CDrive::OpPropertyOperation(COperation&) { return NotSupported(); }
CStatus CDrive::OpShutdown(COperation&) { return NotSupported(); }
CStatus CDrive::Mount() { return NotSupported(); }
CStatus CDrive::Demount() { return NotSupported(); }
CStatus CDrive::InitialiseDeviceIdentity() { return NotSupported(); }
CStatus CDrive::GetMediumParameters() { return NotSupported(); }
CStatus CDrive::GetMediumAttributes() { return NotSupported(); }
CStatus CDrive::ThrottleUploadRate() { return NotSupported(); }
CStatus CDrive::ThrottleDownloadRate() { return NotSupported(); }

CStatus CDrive::NotifyOperation(DWORD) { return {}; }
void CDrive::NotifyIdle() {}

CObjectConnection::CObjectConnection(CSystem* system, BYTE deviceNumber)
    : CDrive(system, deviceNumber), CUIObject(system) {}
CObjectConnection::~CObjectConnection() = default;
CStatus CObjectConnection::Open() {
  m_open.store(true);
  return {};
}
