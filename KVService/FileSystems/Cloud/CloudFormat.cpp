// Formatting one replica of a new volume as a cloud container: the container is created in the
// store when it is missing, the medium and the file system start afresh, and the container
// receives the attributes by which recognition later knows it as that replica. The states are
// entered by the service's scheduler; states 0 and 1 each end by starting a cartridge operation
// on the connection that holds the container. Every back-end formats this way and differs only
// in the codes, the object-limit setting and the container class it hands the limit to.
#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "OperationErrors.h"

namespace {

constexpr DWORD kFlagOne = 1;
constexpr DWORD kCountOne = 1;
constexpr DWORD kDefaultBlockSize = 0x6400000;

COperationStatus StartCartridgeOperation(CArchiveFileSystemOperation& op, CVolume* volume, DWORD opcode) {
  return volume->CartridgeOperationOperation(op, opcode, op.GetReplica(), kFlagOne, kCountOne, nullptr, nullptr);
}

}  // namespace

CStatus CCloudFileSystem::FormatReplica(CArchiveFileSystemOperation& op, const CFormatRules& rules) {
  CVolume* volume = op.GetVolume();
  CMedium* medium = volume ? volume->GetReplica(op.GetReplica()) : nullptr;
  switch (op.GetState()) {
    case 0: {
      if (m_pSystem) m_pSystem->GetTrace().Write(&GetTraceSource(), FormatTrace);
      if (!volume || volume->GetFileSystem() != this)
        return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"FileSystem"));
      if (!medium)
        return CErrorGenFileSystem(__FILE__, __LINE__, kvcode::NoReplicaMedium, GetVolumeID().ToString(),
                                   kv::Format(u"%d", op.GetReplica()));
      if (volume->IsWriteProtected())
        return CErrorGenMessage(__FILE__, __LINE__, rules.dwWriteProtected,
                                rules.bWriteProtectedNamesVolumeSet ? volume->GetID().GetVolumeSetID().ToString()
                                                                    : volume->GetIDAsString());
      CStatus s = medium->DeallocationLock(op);
      if (s.Failed()) return s;
      return op.NextState(StartCartridgeOperation(op, volume, FormatOpcodeCreateContainer), 1);
    }
    case 1: {
      if (!medium) return cloud::NoReplicaMedium(__FILE__, __LINE__, op);
      SetPrimaryWrittenBytes(0);
      medium->SetWriteProtect(false);
      CStatus s = medium->SetLastWrittenBlock(1, 0);
      const CConfiguration& config = m_pSystem->GetConfiguration();
      DWORD v = 0;
      if (s.Succeeded()) s = config.GetValue(m_strSectionName, CString(u"Default Block Size"), v, kDefaultBlockSize);
      if (s.Succeeded()) m_dwBlockSize = v;
      if (s.Succeeded()) {
        medium->SetPhysicalBlockSize(0);
        s = LoadConfigurationParameters();
      }
      if (s.Succeeded())
        s = config.GetValue(m_strSectionName, CString(rules.pszObjectCountSetting), v, rules.dwDefaultObjectCount);
      if (s.Succeeded() && rules.pfnSetObjectCount) rules.pfnSetObjectCount(medium, v);
      if (s.Succeeded()) s = PrepareForUse(medium, true, volume);
      if (s.Failed()) return s;

      const CString replica = kv::Format(u"%d", op.GetReplica());
      const CString strategy = kv::Format(u"%u", m_dwWriteStrategy);
      const CString blockSize = kv::Format(u"%u", m_dwBlockSize);
      SetSyncState(SyncIdle);
      CString anchor;
      s = GetRegistryValue(medium->GetLocation().pChanger, CString(u"Anchor Point"), anchor);
      if (s.Failed()) return s;
      SetAnchorPoint(CFileName(anchor));

      auto* container = dynamic_cast<CCloudContainer*>(medium);
      if (!container) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, medium->GetName());
      container->SetAttribute(CString(u"Korvane_VolumeID"), volume->GetIDAsString());
      container->SetAttribute(CString(u"Korvane_Replica"), replica);
      container->SetAttribute(CString(u"Korvane_WriteStrategy"), strategy);
      container->SetAttribute(CString(u"Korvane_BlockSize"), blockSize);
      container->SetAttribute(CString(u"Korvane_Finalised"), CString(u"0"));
      const CString anchorText = GetAnchorPoint().GetName();
      if (!anchorText.IsEmpty()) container->SetAttribute(CString(u"Korvane_AnchorPoint"), anchorText);
      // Stored now, not with some later upload: a container whose identity stayed in the handle's
      // cache would never be recognised if the service stopped before anything else was written.
      s = container->UploadAttributes();
      if (s.Failed()) return s;
      return op.NextState(StartCartridgeOperation(op, volume, FormatOpcodeWriteLabel), 2);
    }
    case 2:
      if (medium) {
        medium->ResetRemainingCapacity(1);
        medium->MarkFormatted();
      }
      op.Complete(CStatus());
      return {};
    default:
      return cloud::WrongState(__FILE__, __LINE__, op.GetState());
  }
}
