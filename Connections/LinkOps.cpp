// The vendor-unique operations of a cloud drive type, built once per type: as PailLink for S3
// connections and as BlobLink for Azure connections (the build names the type, see
// CMakeLists.txt). The service loads the library named after the drive's type, asks it for its
// two tables and calls their entries by position; each entry hands the call on to one operation
// of the drive or of the medium mounted in it and answers that operation's status.
//
// The drive arrives as the service's drive object. An entry first makes sure that it is a drive
// of this library's type, and the medium a container of a cloud store, so that a table asked
// for by the wrong drive answers a status instead of calling through another class's operations.
#include <cstring>

#include "KVService/Medium.h"
#include "KVService/UniqueOps.h"
#include "LinkContract.h"

#if defined(KV_LINK_PAIL)
#define LINK_OPS CPailLinkOps
#define LINK_SCSI_OPS CPailLinkSCSIOps
using ILinkDrive = IPailLinkDrive;
#define LINK_TYPE u"PailLink"
#elif defined(KV_LINK_BLOB)
#define LINK_OPS CBlobLinkOps
#define LINK_SCSI_OPS CBlobLinkSCSIOps
using ILinkDrive = IBlobLinkDrive;
#define LINK_TYPE u"BlobLink"
#else
#error "the build names the drive type: KV_LINK_PAIL or KV_LINK_BLOB"
#endif

namespace {

const CString kTextLabel(u"Korvane_TextLabel");

CStatus NullArgument(const char* file, int line, const char16_t* what) {
  return CErrorGenMessage(file, line, kvcode::InvalidParameter, CString(what));
}

// The drive as this library's type knows it; a failure when it is another type's drive.
CStatus LinkDrive(CDrive* drive, ILinkDrive*& link) {
  link = nullptr;
  if (!drive) return NullArgument(__FILE__, __LINE__, u"drive");
  link = dynamic_cast<ILinkDrive*>(drive);
  if (!link)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"drive type"), drive->GetTypeName(),
                            CString(LINK_TYPE));
  return {};
}

// The bucket or container mounted in the drive; a failure when none is, or when the drive holds
// something that is not a cloud container.
CStatus MountedMedium(ILinkDrive& drive, ILinkMedium*& medium) {
  medium = nullptr;
  CMedium* mounted = drive.GetMountedMedium();
  if (!mounted) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"no medium mounted"));
  medium = dynamic_cast<ILinkMedium*>(mounted);
  if (!medium)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"medium kind"),
                            mounted->GetIdentity().GetText());
  return {};
}

CStatus MediumOf(CDrive* drive, ILinkMedium*& medium) {
  ILinkDrive* link = nullptr;
  CStatus status = LinkDrive(drive, link);
  if (status.Succeeded()) status = MountedMedium(*link, medium);
  return status;
}

}  // namespace

class LINK_OPS final : public CDrive::CDriveUniqueOps {
 public:
  LINK_OPS() {
    SetEntry(GetBlockSizeAt, &GetBlockSize);
    SetEntry(EnableLBPAt, &EnableLBP);
    SetEntry(DeleteMediumAt, &DeleteMedium);
    SetEntry(GetCapacityAt, &GetCapacity);
    SetEntry(GetFileSystemNameAt, &GetFileSystemName);
    SetEntry(GetTextLabelAt, &GetTextLabel);
    SetEntry(SetTextLabelAt, &SetTextLabel);
    SetEntry(ReadAttributesAt, &ReadAttributes);
    SetEntry(WriteAttributesAt, &WriteAttributes);
  }

  static CStatus GetBlockSize(CDrive* drive, DWORD* size) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded() && !size) status = NullArgument(__FILE__, __LINE__, u"block size");
    if (status.Succeeded()) status = link->GetMediumBlockSize(*size);
    return status;
  }

  static CStatus EnableLBP(CDrive* drive) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded()) drive->SetLBPParameters(0x80, 16);
    return status;
  }

  static CStatus DeleteMedium(CDrive* drive, CMedium* medium) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded()) status = link->MediumOperation(medium, linkcontract::DeleteMedium);
    return status;
  }

  static CStatus GetCapacity(CDrive* drive, DWORD, ULONGLONG* capacity, ULONGLONG* remaining) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded() && !capacity) status = NullArgument(__FILE__, __LINE__, u"capacity");
    if (status.Succeeded()) status = link->GetMediumCapacity(*capacity, remaining);
    return status;
  }

  static CStatus GetFileSystemName(CDrive* drive, CString* name) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded() && !name) status = NullArgument(__FILE__, __LINE__, u"file-system name");
    if (status.Failed()) return status;
#if defined(KV_LINK_PAIL)
    *name = link->GetFileSystemTypeName();
#else
    // Every container of an Azure drive belongs to the one blob file system.
    *name = CString(u"BlobVault");
#endif
    return status;
  }

  static CStatus GetTextLabel(CDrive* drive, CString* label) {
    ILinkMedium* medium = nullptr;
    CStatus status = MediumOf(drive, medium);
    if (status.Succeeded() && !label) status = NullArgument(__FILE__, __LINE__, u"text label");
    if (status.Succeeded()) *label = medium->GetAttribute(kTextLabel);
    return status;
  }

  // A drive with no medium, or whose bucket or container is gone, has no label to change:
  // success, and the changed flag keeps what the caller put there.
  static CStatus SetTextLabel(CDrive* drive, CString label, BYTE* changed) {
    ILinkDrive* link = nullptr;
    CStatus status = LinkDrive(drive, link);
    if (status.Succeeded() && !changed) status = NullArgument(__FILE__, __LINE__, u"changed flag");
    if (status.Failed()) return status;
    CMedium* mounted = link->GetMountedMedium();
    if (!mounted) return status;
    ILinkMedium* medium = nullptr;
    status = MountedMedium(*link, medium);
    bool bExists = false;
    if (status.Succeeded()) status = medium->Exists(bExists);
    if (status.Failed() || !bExists) return status;
    const CString previous = medium->GetAttribute(kTextLabel);
    const bool bChanged = medium->SetAttribute(kTextLabel, label);
    *changed = bChanged ? 1 : 0;
    if (!bChanged) return status;
    status = medium->UploadAttributes();
    // The cache must keep what the store holds: with the new label left in it, a second try
    // would find nothing changed and store nothing, yet answer success.
    if (status.Failed()) medium->SetAttribute(kTextLabel, previous);
    return status;
  }

  static CStatus ReadAttributes(CDrive* drive) {
    ILinkMedium* medium = nullptr;
    CStatus status = MediumOf(drive, medium);
    if (status.Succeeded()) status = medium->DownloadAttributes();
    return status;
  }

  static CStatus WriteAttributes(CDrive* drive) {
    ILinkMedium* medium = nullptr;
    CStatus status = MediumOf(drive, medium);
    if (status.Succeeded()) status = medium->UploadAttributes();
    return status;
  }
};

class LINK_SCSI_OPS final : public CSCSIDevice::CSCSIUniqueOps {
 public:
  LINK_SCSI_OPS() { SetEntry(SetFeaturesAt, &SetFeatures); }

  // A cloud connection uses none of the SCSI command features.
  static CStatus SetFeatures(CSCSIDevice* device) {
    if (!device) return NullArgument(__FILE__, __LINE__, u"device");
    return device->SetFeatures(0);
  }
};

namespace {
// Made when the library is loaded, gone when it is unloaded.
LINK_OPS g_driveOps;
LINK_SCSI_OPS g_scsiOps;
}  // namespace

extern "C" __attribute__((visibility("default"))) CDrive::CDriveUniqueOps* GetDriveOps0728() { return &g_driveOps; }
extern "C" __attribute__((visibility("default"))) CSCSIDevice::CSCSIUniqueOps* GetSCSIOps0728() { return &g_scsiOps; }
