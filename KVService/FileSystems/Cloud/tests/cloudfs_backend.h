// A cloud back-end with no store behind it: the pure operations filled with the least that lets
// the framework's own behaviour run through the archive service's stand-in.
#pragma once

#include <functional>

#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "KvTestSystem.h"

class CTestCloudFileSystem : public CCloudFileSystem {
 public:
  static constexpr const char16_t* Section = u"TestCloud";

  explicit CTestCloudFileSystem(CSystem* system) : CCloudFileSystem(system, CString(Section), CString(u"TestCloudFS")) {}

  CString GetRegisteredTypeName() override { return CString(u"TestCloudFS"); }
  CMediumType GetMediumType() override { return CMediumType(CString(u"Test"), CMediumType::Cloud); }
  ULONGLONG GetMaxFragmentSize() override { return 0; }
  DWORD GetMaxObjectCount(CVolume*) override { return 0x100000; }
  bool SetSecuritySupported() override { return true; }
  bool CreateDirectorySupported() override { return false; }
  DWORD CheckValidName(const CFileName&, bool) override { return 0; }
  CStatus GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG, BYTE*) override { return {}; }
  CStatus GetFileSystemInfo(CStatus&, CVolume*, BYTE*) override { return {}; }
  CStatus Format(CArchiveFileSystemOperation&) override {
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  }
  CString GetProviderName() override { return CString(Section); }
  DWORD GetForeignVolumeID(CCloudContainer*) override { return 0; }
  CVolumeSetID GetDefaultVolumeSetID(CMedium*) override { return CVolumeSetID(CSystemID(), 8); }
  CStatus LoadConfigurationParameters() override { return {}; }
  CStatus GetRegistryValue(CChanger*, const CString&, CString&) override { return {}; }

  // Stands in for the connection's side of the fragment-written check, so that the file
  // system's side (the operation it makes, schedules and waits for) runs for real.
  std::function<CStatus(CCloudFileSystemOperation&)> fragmentCheck;
  // A recognition of two states: the first names a sub-operation that fails with failingStep,
  // the second notes what the error handler kept for it and ends with success.
  CStatus failingStep;
  DWORD keptStepCode = 0;

  CStatus ThreadProc(COperation& operation) override {
    auto* op = dynamic_cast<CCloudFileSystemOperation*>(&operation);
    if (op && op->GetKind() == kvkind::InternalFragmentCheck && fragmentCheck) return fragmentCheck(*op);
    return CCloudFileSystem::ThreadProc(operation);
  }
  CStatus RecogniseMedium(CArchiveFileSystemOperation& operation) override {
    auto& op = static_cast<CCloudFileSystemOperation&>(operation);
    if (op.GetState() == 0) return op.NextState(COperationStatus::Finished(failingStep), 1);
    keptStepCode = op.m_statusStep.GetErrorCode();
    op.Complete(CStatus());
    return {};
  }

  using CCloudFileSystem::m_dwBlockSize;
  using CCloudFileSystem::m_dwBlockUploadThreshold;
  using CCloudFileSystem::m_dwMaxBlocksPerObject;
  using CCloudFileSystem::m_dwReadDispatchCount;
  using CCloudFileSystem::m_dwReadDispatchSize;
  using CCloudFileSystem::m_dwReadTransferSize;
  using CCloudFileSystem::m_dwReadTransferUnitSize;
  using CCloudFileSystem::m_dwWritableBuckets;
  using CCloudFileSystem::m_dwWriteStrategy;
};

// A container whose in-flight block map a test can fill.
class CTestContainer : public CCloudContainer {
 public:
  explicit CTestContainer(CSystem* system) : CCloudContainer(system, CMediumType(CString(u"Test"), CMediumType::Cloud)) {}
  void BeginUpload(ULONGLONG block) {
    CSingleLock lock(&m_csBlockUploads, TRUE);
    m_mapBlockUploads.emplace(block, false);
  }
};
