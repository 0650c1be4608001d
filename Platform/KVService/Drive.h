// Drives and connections. The virtual operations are declared in the order of the service's
// drive table, so that connections that append their own operations (and the vendor-unique
// tables that call them by position) line up. Slot names that occur twice in the table carry a
// number here unless the two are overloads.
//
// What the drive model really does here:
//   * a drive operation (CDriveOperation) is scheduled with the drive as its first resource; the
//     drive's ThreadProc enters the Op* slot of the operation's kind;
//   * every drive operation takes the drive's operation lock first and announces itself with
//     NotifyOperation (refused while the drive is disabled) and ends with NotifyIdle;
//   * an object connection mounts a medium by taking it into the drive and demounts by letting
//     it go (the medium is told it was dismounted); both idle the drive and complete their
//     operation, so a connection that prepares a mount or demount ends by calling them;
//   * the drive keeps its cached operations, its logical-block-protection parameters and the
//     last failure it was asked to keep.
// The tape-only slots answer 0xC00003ED.
#pragma once

#include <atomic>
#include <mutex>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/PropertySet.h"
#include "KVService/Records.h"
#include "KVService/Resource.h"
#include "KVService/SCSIDevice.h"
#include "KVService/Status.h"
#include "KVService/Trace.h"
#include "KVService/UIObject.h"
#include "KVService/UserFile.h"
#include "Win/Sync.h"

class CSystem;
class CMedium;
class CDrive;

// The record of one block transfer that the drive hands to its protection hook.
struct KVSERVICE_API _KV_TRANSFER_RECORD {
  // Set in Flags when the transfer carries logical-block-protection codes.
  static constexpr DWORD Protected = 0x80000000;
  DWORD Flags = 0;
};

// One operation of the service on a drive: its kind (which Op* slot runs it), the medium it
// concerns and the 1-based partition of that medium.
class KVSERVICE_API CDriveOperation : public COperation {
 public:
  enum Kind : DWORD {
    CheckStatus,
    Mount,
    Demount,
    GetBlockSize,
    ReadLastWrittenBlock,
    ReadMark,
    WriteMark,
    SpaceMarks,
    ReadBlocks,
    VerifyBlocks,
    WriteBlocks,
    FlushCache,
    VerifyMedium,
    MediumOperation,
    CartridgeOperation,
    SetPartitionCount,
    ReformatMedium,
    PropertyOperation,
    Shutdown,
  };

  CDriveOperation(CDrive* drive, Kind kind, CMedium* medium, DWORD partition = 1,
                  CPriority priority = CPriority(), CResourceAffinity affinity = CResourceAffinity());
  ~CDriveOperation() override;

  CDrive* GetDrive() const { return m_pDrive; }
  Kind GetKind() const { return m_kind; }
  CMedium* GetMedium() const { return m_pMedium; }
  DWORD GetPartition() const { return m_partition; }

 private:
  CDrive* m_pDrive;
  Kind m_kind;
  CMedium* m_pMedium;
  DWORD m_partition;
};

class KVSERVICE_API CDrive : public CResource, public CResourceGroupMember, public CSCSIDevice {
 public:
  // The vendor-unique drive operations of a drive type (UniqueOps.h).
  class CDriveUniqueOps;

  // What NotifyOperation answers while the drive is idle.
  static constexpr DWORD Idle = 0;

  CDrive(CSystem* system, BYTE deviceNumber);
  ~CDrive() override;
  // Enters the Op* slot of a drive operation's kind; anything else is 0xC00007D7.
  CStatus ThreadProc(COperation& op) override;

  virtual CString GetTypeName() = 0;
  virtual CStatus GetObjectInfo();
  virtual CStatus AddConnection();
  virtual CStatus Available();
  virtual CStatus IsPresent();
  virtual CStatus Supported();
  virtual CStatus LogSense();
  virtual CStatus IsLogParameterPresent();
  virtual CStatus GetLogParameter();
  virtual CStatus GetLogParameter2();
  virtual CStatus GetLogParameter3();
  virtual CStatus CheckTapeAlerts();
  virtual CStatus TapeAlert();
  virtual CStatus RejectDeviceCommand();
  virtual CStatus HandleCleaningRequest();
  virtual CStatus HandleSense();
  virtual CStatus GetName();
  virtual CStatus HandleStateChange();
  virtual CStatus GetDeviceData();
  virtual CStatus SetFeatures();
  virtual CStatus GetDevice();
  virtual CStatus Enable();
  virtual CStatus Disable();
  virtual CStatus IsEnabled();
  virtual CStatus CheckAlerts();
  virtual CStatus TranslateSenseData();
  virtual CStatus GetFirmwareRevision();
  virtual CStatus CheckFirmwareRevision();
  virtual CStatus CheckFirmwareRevision2();
  virtual CStatus CheckFirmwareRevision3();
  virtual CStatus GetDriverVersion();
  virtual CStatus CheckDriverVersion();
  virtual CStatus CheckDriverVersion2();
  virtual CStatus CheckDriverVersion3();
  virtual CStatus DeviceInit();
  virtual CStatus GetSerialNumber();
  virtual CStatus SetDeviceParameters();
  virtual CStatus InterpretSense();
  virtual CStatus HandleBusReset();
  virtual CStatus CleaningCartridgeDetected();
  virtual CStatus FreeUniqueOps();
  virtual CStatus WarnOnNoDLL();
  virtual CStatus NewDriveOperation();
  virtual CStatus HandleCleaningRequest2();
  // The base marks nothing: false.
  virtual bool MarkProtectedTransfer(_KV_TRANSFER_RECORD& record);
  virtual CStatus SaveTypeSpecificData();
  virtual CStatus GetDefaultBlockSize(DWORD& size);
  virtual CStatus GetDefaultBlockSize(CMedium* medium, DWORD& size);
  virtual CStatus IsLocal();
  virtual CStatus IsLoaded();
  virtual CStatus GetDriveSystemID();
  // True once a protection method has been set (SetLBPParameters with a method other than 0).
  virtual bool LBPEnabled();
  virtual bool LBPEnabledByDefault();
  virtual CStatus EnableLogicalBlockProtection();
  // The medium that holds data: the base answers the medium in the drive.
  virtual CMedium* GetDataMedium();
  virtual CStatus Unload();
  virtual bool ReportNoCapability();
  virtual CStatus GetWorkload();
  virtual CStatus OpCheckStatus(COperation& op);
  virtual CStatus OpMount(COperation& op);
  virtual CStatus OpDemount(COperation& op);
  virtual CStatus OpGetBlockSize(COperation& op);
  virtual CStatus OpReadLastWrittenBlock(COperation& op);
  virtual CStatus OpReadMark(COperation& op);
  virtual CStatus OpWriteMark(COperation& op);
  virtual CStatus OpSpaceMarks(COperation& op);
  virtual CStatus OpReadBlocks(COperation& op);
  virtual CStatus OpVerifyBlocks(COperation& op);
  virtual CStatus OpWriteBlocks(COperation& op);
  virtual CStatus OpFlushCache(COperation& op);
  virtual CStatus OpVerifyMedium(COperation& op);
  virtual CStatus OpMediumOperation(COperation& op);
  virtual CStatus OpCartridgeOperation(COperation& op);
  virtual CStatus OpSetPartitionCount(COperation& op);
  virtual CStatus OpReformatMedium(COperation& op);
  virtual CStatus OpPropertyOperation(COperation& op);
  virtual CStatus OpShutdown(COperation& op);
  virtual CStatus Mount();
  virtual CStatus Demount();
  virtual CStatus InitialiseDeviceIdentity();
  // The drive's parameters for a medium it has taken in.
  virtual CStatus GetMediumParameters(CMedium* medium);
  virtual CStatus GetMediumAttributes();

  CSystem* GetSystem() const { return m_pSystem; }
  BYTE GetDeviceNumber() const { return m_deviceNumber; }
  // Serialises the drive's operations: each takes it first and holds it for its whole run.
  CCriticalSection& GetOperationLock() { return m_csOperation; }
  CMedium* GetMedium() const { return m_pMedium.load(); }
  // The drive's identity as the service shows it; InitialiseDeviceIdentity fills it.
  _KV_DEVICE& GetDeviceIdentity() { return m_device; }
  void SetMedium(CMedium* medium) { m_pMedium.store(medium); }
  void SetChangerDriveNumber(DWORD n) { m_changerDriveNumber.store(n); }
  DWORD GetChangerDriveNumber() const { return m_changerDriveNumber.load(); }
  void SetLBPParameters(BYTE method, DWORD length) {
    m_lbpMethod.store(method);
    m_lbpLength.store(length);
  }
  BYTE GetLBPMethod() const { return m_lbpMethod.load(); }
  DWORD GetLBPLength() const { return m_lbpLength.load(); }

  // A drive operation of this kind starts (kinds: 2 mount, 3 demount, 5 read, 8 write). A
  // disabled drive takes none: 0xC00000A3.
  CStatus NotifyOperation(DWORD kind);
  void NotifyIdle();
  // The kind of the operation running now (Idle when none) and of the latest one announced.
  DWORD GetActivity() const { return m_activity.load(); }
  DWORD GetLastActivity() const { return m_lastActivity.load(); }
  // What the service shows of the transfer running now: its operation (none when idle), its byte
  // count and how far it got.
  void SetOperationParams(COperation* op, ULONGLONG bytes) {
    m_paramsOp.store(op);
    m_paramsBytes.store(bytes);
    m_progress.store(0);
  }
  void SetOperationProgress(ULONGLONG bytes) { m_progress.store(bytes); }
  COperation* GetOperationParams(ULONGLONG& bytes) const {
    bytes = m_paramsBytes.load();
    return m_paramsOp.load();
  }
  ULONGLONG GetOperationProgress() const { return m_progress.load(); }

  CCachedOperations& GetCachedOperations() { return m_cached; }
  // Gives a write buffer the drive's protection: with a protection method set, every staged
  // block carries its protection code just behind its data.
  void SetLogicalBlockProtection(CBlockBuffer* buffer);
  // Keeps a failure of the drive with the medium it concerns, for the service to show; success
  // is not kept.
  void ConditionallySaveStatus(const CStatus& status, CMedium* medium);
  CStatus GetSavedStatus() const;
  CMedium* GetSavedStatusMedium() const;

 private:
  CSystem* m_pSystem;
  BYTE m_deviceNumber;
  CCriticalSection m_csOperation;
  std::atomic<CMedium*> m_pMedium{nullptr};
  std::atomic<DWORD> m_changerDriveNumber{0};
  std::atomic<BYTE> m_lbpMethod{0};
  std::atomic<DWORD> m_lbpLength{0};
  std::atomic<DWORD> m_activity{Idle};
  std::atomic<DWORD> m_lastActivity{Idle};
  std::atomic<COperation*> m_paramsOp{nullptr};
  std::atomic<ULONGLONG> m_paramsBytes{0};
  std::atomic<ULONGLONG> m_progress{0};
  CCachedOperations m_cached;
  _KV_DEVICE m_device;
  mutable std::mutex m_savedMutex;
  CStatus m_savedStatus;
  CMedium* m_pSavedMedium = nullptr;
};

// The drive of an object store. Its trace name is its CTraceLoggable part's, which the derived
// connection gives.
class KVSERVICE_API CObjectConnection : public CDrive,
                                        public CUIObject,
                                        public CPropertySet,
                                        public CTraceLoggable {
 public:
  CObjectConnection(CSystem* system, BYTE deviceNumber);
  ~CObjectConnection() override;
  // Takes the operation's medium into the drive, idles the drive and completes the operation.
  CStatus OpMount(COperation& op) override;
  // Lets the medium go (it is told it was dismounted), idles the drive and completes the
  // operation.
  CStatus OpDemount(COperation& op) override;
  // Opcode 6 ends here once the connection has updated the medium's attributes: the drive
  // idles and the operation completes. Other opcodes are not offered (0xC00003ED).
  CStatus OpCartridgeOperation(COperation& op) override;
  // Sets the operation's medium's block size to MediumBlockSize's answer, idles the drive and
  // completes the operation. The medium must be the one in this drive.
  CStatus OpGetBlockSize(COperation& op) override;
  // An object store needs nothing set up for a medium: success.
  CStatus GetMediumParameters(CMedium* medium) override;
  // The block size of the mounted medium as the operations of this drive type know it. A
  // connection that reads the container's own setting answers that and falls back on this: the
  // store's default block size when it has one (CObjectStore::GetDefaultBlockSize), else the
  // drive's default for the medium.
  virtual CStatus MediumBlockSize(DWORD& size);

  CStatus Open();
  bool IsOpen() const { return m_open.load(); }

 private:
  std::atomic<bool> m_open{false};
};
