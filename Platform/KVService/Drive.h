// Drives and connections. The virtual operations are declared in the order of the service's
// drive table, so that connections that append their own operations (and the vendor-unique
// tables that call them by position) line up.
//
// Not yet used by this stand-in's callers: no drive runs operations yet. Every slot answers
// 0xC00003ED; the members the connections keep (device number, current medium, operation lock,
// LBP parameters) are real. Slot names that occur twice in the table carry a number here.
#pragma once

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/PropertySet.h"
#include "KVService/Resource.h"
#include "KVService/Status.h"
#include "KVService/Trace.h"
#include "KVService/UIObject.h"
#include "Win/Sync.h"

class CSystem;
class CMedium;

class KVSERVICE_API CDrive : public CResource, public CResourceGroupMember {
 public:
  CDrive(CSystem* system, BYTE deviceNumber);
  ~CDrive() override;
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
  virtual CStatus MarkProtectedTransfer();
  virtual CStatus SaveTypeSpecificData();
  virtual CStatus GetDefaultBlockSize();
  virtual CStatus GetDefaultBlockSize2();
  virtual CStatus IsLocal();
  virtual CStatus IsLoaded();
  virtual CStatus GetDriveSystemID();
  virtual CStatus LBPEnabled();
  virtual CStatus LBPEnabledByDefault();
  virtual CStatus EnableLogicalBlockProtection();
  virtual CStatus GetDataMedium();
  virtual CStatus Unload();
  virtual CStatus ReportNoCapability();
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
  virtual CStatus GetMediumParameters();
  virtual CStatus GetMediumAttributes();
  virtual CStatus ThrottleUploadRate();
  virtual CStatus ThrottleDownloadRate();

  CSystem* GetSystem() const { return m_pSystem; }
  BYTE GetDeviceNumber() const { return m_deviceNumber; }
  CCriticalSection& GetOperationLock() { return m_csOperation; }
  CMedium* GetMedium() const { return m_pMedium.load(); }
  void SetMedium(CMedium* medium) { m_pMedium.store(medium); }
  void SetChangerDriveNumber(DWORD n) { m_changerDriveNumber.store(n); }
  DWORD GetChangerDriveNumber() const { return m_changerDriveNumber.load(); }
  void SetLBPParameters(BYTE method, DWORD length) {
    m_lbpMethod.store(method);
    m_lbpLength.store(length);
  }
  BYTE GetLBPMethod() const { return m_lbpMethod.load(); }
  DWORD GetLBPLength() const { return m_lbpLength.load(); }
  CStatus NotifyOperation(DWORD kind);
  void NotifyIdle();

 private:
  CSystem* m_pSystem;
  BYTE m_deviceNumber;
  CCriticalSection m_csOperation;
  std::atomic<CMedium*> m_pMedium{nullptr};
  std::atomic<DWORD> m_changerDriveNumber{0};
  std::atomic<BYTE> m_lbpMethod{0};
  std::atomic<DWORD> m_lbpLength{0};
};

// The drive of an object store.
class KVSERVICE_API CObjectConnection : public CDrive, public CUIObject, public CPropertySet {
 public:
  CObjectConnection(CSystem* system, BYTE deviceNumber);
  ~CObjectConnection() override;
  CStatus Open();
  bool IsOpen() const { return m_open.load(); }

 private:
  std::atomic<bool> m_open{false};
};
