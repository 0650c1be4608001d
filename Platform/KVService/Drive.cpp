/*
 * Gives the base drive a refusing answer for nearly every slot and routes scheduled operations to
 * those slots, then supplies the few that an object store connection needs. ThreadProc receives an
 * operation, picks the slot from its kind and returns that slot's status, so a derived class
 * changes behaviour by overriding slots and leaves the routing alone. The connection's handlers
 * work under the drive's operation lock, clear the activity and then complete the operation.
 * Activity and the mounted medium are atomics that can be read without that lock, while the kept
 * failure and its medium share a mutex of their own.
 */
#include "KVService/Drive.h"

#include "KVService/CartridgeOperation.h"
#include "KVService/Medium.h"

namespace {
// The line recorded in the error is that of this helper, not of the slot that refused, so the
// status alone does not tell which slot was called.
CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
}  // namespace

CDriveOperation::CDriveOperation(CDrive* drive, Kind kind, CMedium* medium, DWORD partition, CPriority priority,
                                 CResourceAffinity affinity)
    : COperation(priority, affinity), m_pDrive(drive), m_kind(kind), m_pMedium(medium), m_partition(partition) {
  // Slot 0 ties the operation to its drive. The drive and medium pointers are merely stored: the
  // destructor frees neither, so both must outlive the operation.
  SetResource(0, drive);
}
CDriveOperation::~CDriveOperation() = default;

CDrive::CDrive(CSystem* system, BYTE deviceNumber) : m_pSystem(system), m_deviceNumber(deviceNumber) {}
CDrive::~CDrive() = default;

// The slots are virtual, so the call lands in the most derived override. Failures found here are
// returned without completing the operation.
CStatus CDrive::ThreadProc(COperation& op) {
  auto* driveOp = dynamic_cast<CDriveOperation*>(&op);
  if (!driveOp) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"drive operation"));
  // There is no default case: a new Kind needs its own line here, or it falls through to the error
  // below.
  switch (driveOp->GetKind()) {
    case CDriveOperation::CheckStatus: return OpCheckStatus(op);
    case CDriveOperation::Mount: return OpMount(op);
    case CDriveOperation::Demount: return OpDemount(op);
    case CDriveOperation::GetBlockSize: return OpGetBlockSize(op);
    case CDriveOperation::ReadLastWrittenBlock: return OpReadLastWrittenBlock(op);
    case CDriveOperation::ReadMark: return OpReadMark(op);
    case CDriveOperation::WriteMark: return OpWriteMark(op);
    case CDriveOperation::SpaceMarks: return OpSpaceMarks(op);
    case CDriveOperation::ReadBlocks: return OpReadBlocks(op);
    case CDriveOperation::VerifyBlocks: return OpVerifyBlocks(op);
    case CDriveOperation::WriteBlocks: return OpWriteBlocks(op);
    case CDriveOperation::FlushCache: return OpFlushCache(op);
    case CDriveOperation::VerifyMedium: return OpVerifyMedium(op);
    case CDriveOperation::MediumOperation: return OpMediumOperation(op);
    case CDriveOperation::CartridgeOperation: return OpCartridgeOperation(op);
    case CDriveOperation::SetPartitionCount: return OpSetPartitionCount(op);
    case CDriveOperation::ReformatMedium: return OpReformatMedium(op);
    case CDriveOperation::PropertyOperation: return OpPropertyOperation(op);
    case CDriveOperation::Shutdown: return OpShutdown(op);
  }
  // The text is the kind in decimal. CheckStatus is 0 and Shutdown 18, so a stray value of 19
  // gives "19".
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%u", DWORD(driveOp->GetKind())));
}

// In the slots below that ask a question, such as IsPresent or IsLoaded, the failure means the
// drive cannot answer. It must not be read as "no".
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
bool CDrive::MarkProtectedTransfer(_KV_TRANSFER_RECORD&) { return false; }
CStatus CDrive::SaveTypeSpecificData() { return NotSupported(); }
CStatus CDrive::GetDefaultBlockSize(DWORD&) { return NotSupported(); }
CStatus CDrive::GetDefaultBlockSize(CMedium*, DWORD&) { return NotSupported(); }
CStatus CDrive::IsLocal() { return NotSupported(); }
CStatus CDrive::IsLoaded() { return NotSupported(); }
CStatus CDrive::GetDriveSystemID() { return NotSupported(); }
// The method alone decides and the length plays no part: SetLBPParameters(1, 4) makes this true,
// SetLBPParameters(0, 4) makes it false.
bool CDrive::LBPEnabled() { return GetLBPMethod() != 0; }
bool CDrive::LBPEnabledByDefault() { return false; }
CStatus CDrive::EnableLogicalBlockProtection() { return NotSupported(); }
// Null while the drive is empty.
CMedium* CDrive::GetDataMedium() { return GetMedium(); }
CStatus CDrive::Unload() { return NotSupported(); }
bool CDrive::ReportNoCapability() { return true; }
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
CStatus CDrive::GetMediumParameters(CMedium*) { return NotSupported(); }
CStatus CDrive::GetMediumAttributes() { return NotSupported(); }

CStatus CDrive::NotifyOperation(DWORD kind) {
  // The qualified name is needed because CDrive declares its own IsEnabled slot, which hides the
  // group member's and returns a status. A refusal leaves both activity fields as they were.
  if (!CResourceGroupMember::IsEnabled()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::DeviceNotReady);
  // These numbers are not CDriveOperation::Kind values: a mount is announced as 2, while Kind
  // Mount is 1. The value is overwritten, not counted, so the operation lock has to keep
  // announcements from overlapping.
  m_activity.store(kind);
  m_lastActivity.store(kind);
  return {};
}

// The last activity stays: after a block size query the activity is 0 and the last activity still
// 5.
void CDrive::NotifyIdle() { m_activity.store(Idle); }

void CDrive::ConditionallySaveStatus(const CStatus& status, CMedium* medium) {
  // Success leaves here before anything is touched, so an earlier failure survives later successes
  // until another failure replaces it.
  if (status.Succeeded()) return;
  std::lock_guard<std::mutex> lock(m_savedMutex);
  m_savedStatus = status;
  m_pSavedMedium = medium;
}

CStatus CDrive::GetSavedStatus() const {
  std::lock_guard<std::mutex> lock(m_savedMutex);
  // The copy returned is made before the guard lets go of the mutex.
  return m_savedStatus;
}

CMedium* CDrive::GetSavedStatusMedium() const {
  std::lock_guard<std::mutex> lock(m_savedMutex);
  // Null until a failure has been kept, and also when the kept failure was given no medium.
  return m_pSavedMedium;
}

CObjectConnection::CObjectConnection(CSystem* system, BYTE deviceNumber)
    : CDrive(system, deviceNumber), CUIObject(system) {}
CObjectConnection::~CObjectConnection() = default;

namespace {
// Null for an operation of another type as well as for a drive operation that carries no medium.
CMedium* MediumOf(COperation& op) {
  auto* driveOp = dynamic_cast<CDriveOperation*>(&op);
  return driveOp ? driveOp->GetMedium() : nullptr;
}
}  // namespace

CStatus CObjectConnection::OpMount(COperation& op) {
  CSingleLock lock(&GetOperationLock(), TRUE);
  // The medium has to be in the drive before the operation completes. Routing drops its pending
  // entry when the mount ends and from then on finds the medium through GetMedium, so the other
  // order would open a gap in which it is found nowhere.
  SetMedium(MediumOf(op));
  NotifyIdle();
  op.Complete(CStatus());
  return {};
}

CStatus CObjectConnection::OpDemount(COperation& op) {
  CSingleLock lock(&GetOperationLock(), TRUE);
  // Works on the medium the drive holds, not the one named by the operation. The pointer is kept
  // because the next line clears it, and the drive is already empty when the medium is told.
  // Demounting an empty drive succeeds.
  CMedium* medium = GetMedium();
  SetMedium(nullptr);
  if (medium) medium->Dismounted();
  NotifyIdle();
  op.Complete(CStatus());
  return {};
}

CStatus CObjectConnection::OpCartridgeOperation(COperation& op) {
  auto* cartridge = dynamic_cast<CCartridgeOperation*>(&op);
  // The type is tested before the opcode is read. Anything else takes the base answer, and the
  // operation is not completed here.
  if (!cartridge || cartridge->GetOpcode() != CCartridgeOperation::WriteAttributes)
    return CDrive::OpCartridgeOperation(op);
  CSingleLock lock(&GetOperationLock(), TRUE);
  NotifyIdle();
  op.Complete(CStatus());
  return {};
}

CStatus CObjectConnection::OpGetBlockSize(COperation& op) {
  constexpr DWORD kNotifyRead = 5;
  CMedium* medium = MediumOf(op);
  CStatus status;
  {
    CSingleLock lock(&GetOperationLock(), TRUE);
    status = NotifyOperation(kNotifyRead);
    // Nothing was announced when the drive refuses, so there is no activity to clear.
    if (status.Failed()) return status;
    DWORD size = 0;
    // The null test comes first because an empty drive also answers null, and the two would
    // otherwise compare equal.
    if (!medium || medium != GetMedium())
      status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"medium"));
    else
      status = MediumBlockSize(size);
    if (status.Succeeded()) medium->SetBlockSize(size);
    // Reached on success and on failure alike, so a failed query does not leave the drive showing
    // a read.
    NotifyIdle();
  }
  // A failure goes back to the caller with the operation not completed. Success completes it after
  // the lock has been released, unlike mount and demount, which complete while holding it.
  if (status.Failed()) return status;
  op.Complete(status);
  return {};
}

CStatus CObjectConnection::GetMediumParameters(CMedium*) { return {}; }

CStatus CObjectConnection::MediumBlockSize(DWORD& size) {
  CMedium* medium = GetMedium();
  // The cast gives null for an empty drive or a medium of another type, and both go on to the
  // drive's default.
  if (auto* store = dynamic_cast<CObjectStore*>(medium)) {
    const DWORD storeDefault = store->GetDefaultBlockSize();
    // Zero means the store has no default of its own. A store default of 65536 is answered as it
    // is; with 0 the drive's default for the medium decides, which the base class refuses unless a
    // connection overrides it.
    if (storeDefault) {
      size = storeDefault;
      return {};
    }
  }
  return GetDefaultBlockSize(medium, size);
}

CStatus CObjectConnection::Open() {
  // Nothing in this class clears the flag again, so IsOpen stays true for the rest of the
  // connection's life.
  m_open.store(true);
  return {};
}
