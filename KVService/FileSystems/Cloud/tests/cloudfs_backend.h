// A cloud back-end with no store behind it: the pure operations filled with the least that lets
// the framework's own behaviour run through the archive service's stand-in.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudFileSystem.h"
#include "CloudObject.h"
#include "KvTestSystem.h"

// The inserts of a status as UTF-8 texts, for comparing with what a test expects.
inline std::vector<std::string> StatusInserts(const CStatus& status) {
  std::vector<std::string> out;
  if (status.GetError())
    for (const CString& insert : status.GetError()->GetInserts()) out.push_back(insert.ToUtf8());
  return out;
}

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

// An object with no store behind it: it answers its name and the property values a test gives
// it; every other operation is not supported.
class CTestObject : public CCloudObject {
 public:
  explicit CTestObject(CString name) : m_name(std::move(name)) {}

  std::function<CStatus(const CString&, VARIANT&)> getProperty;
  std::function<CStatus(const CString&, const _KV_PROPERTY_VALUE*)> setProperty;

  CString GetName() override { return m_name; }
  CStatus GetPropertyValue(const CString& name, VARIANT& value) override {
    return getProperty ? getProperty(name, value) : Unsupported();
  }
  CStatus SetPropertyValue(const CString& name, const _KV_PROPERTY_VALUE* value) override {
    return setProperty ? setProperty(name, value) : Unsupported();
  }
  CStatus Exists(bool&) override { return Unsupported(); }
  CStatus DownloadAttributes(ULONGLONG&) override { return Unsupported(); }
  CStatus GetAttribute(const CString&, CString&) override { return Unsupported(); }
  CStatus SetAttribute(const CString&, const CString&) override { return Unsupported(); }
  CStatus UploadAttributes() override { return Unsupported(); }
  CStatus Write(const void*, DWORD) override { return Unsupported(); }
  CStatus Delete() override { return Unsupported(); }
  CStatus ListBlocks(ULONGLONG, ULONGLONG, std::map<ULONGLONG, ULONGLONG>&) override { return Unsupported(); }
  bool BlockMatches(ULONGLONG, ULONGLONG, DWORD, const void*) override { return false; }
  CStatus StartCopy(const CString&, DWORD, void*, CCloudInterface::CopyCallback, void*) override { return Unsupported(); }
  CStatus GetCopyStatus(const CString&, const CString&) override { return Unsupported(); }
  CStatus CreateObjectReader(CCloudTransferContext*, DWORD) override { return Unsupported(); }
  CStatus CreateObjectWriter(CCloudTransferContext*, DWORD) override { return Unsupported(); }

 private:
  static CStatus Unsupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
  CString m_name;
};

// A container whose metadata live in memory. The "store" is a second map that UploadAttributes
// copies the local copy into and DownloadAttributes copies back from; either can be made to fail.
// Objects are CTestObjects; names given in propertyTypes (compared without case) are properties.
class CTestContainer : public CCloudContainer {
 public:
  explicit CTestContainer(CSystem* system, bool metadata = false)
      : CCloudContainer(system, CMediumType(CString(u"Test"), CMediumType::Cloud)), m_bMetadata(metadata) {}

  bool IsMetadataContainer() const override { return m_bMetadata; }
  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    object = refcnt_ptr<CCloudObject>(new CTestObject(name));
    return {};
  }
  CStatus DownloadAttributes() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++downloads;
    if (downloadFailure.Failed()) return downloadFailure;
    m_local = m_stored;
    return {};
  }
  CStatus UploadAttributes() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++uploads;
    if (uploadFailure.Failed()) return uploadFailure;
    m_stored = m_local;
    return {};
  }
  CString GetAttribute(const CString& key) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_local.find(key);
    return it == m_local.end() ? CString() : it->second;
  }
  bool SetAttribute(const CString& key, const CString& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local[key] = value;
    return true;
  }
  void ThrottleUploads(DWORD) override {}
  void ThrottleUploadBytes(DWORD, ULONGLONG) override {}
  void ThrottleDownloads(DWORD) override {}
  void ThrottleDownloadBytes(DWORD, ULONGLONG) override {}
  void ThrottleOperations(DWORD) override {}
  CStatus ListObjectsAsync(const CString&, DWORD, bool, DWORD, void*, CCloudInterface::ListCallback, void*) override {
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  }
  CStatus DeleteObjectSync(const CString&) override { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
  CStatus DeleteObjectAsync(const CString&, void*, CCloudInterface::CompletionCallback, void*) override {
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
  }
  void Dismounted() override {
    CCloudContainer::Dismounted();
    ++dismounts;
  }
  ePropertyType GetObjectPropertyType(const CString& name) const override {
    for (const auto& [known, type] : propertyTypes)
      if (known.CompareNoCase(name) == 0) return type;
    return None;
  }

  // What the store holds, and what a test puts there for DownloadAttributes to find.
  CString Stored(const CString& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_stored.find(key);
    return it == m_stored.end() ? CString() : it->second;
  }
  void Store(const CString& key, const CString& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stored[key] = value;
  }

  std::vector<std::pair<CString, ePropertyType>> propertyTypes;
  CStatus downloadFailure;
  CStatus uploadFailure;
  std::atomic<int> downloads{0};
  std::atomic<int> uploads{0};
  std::atomic<int> dismounts{0};

 private:
  bool m_bMetadata;
  mutable std::mutex m_mutex;
  std::map<CString, CString> m_local;
  std::map<CString, CString> m_stored;
};

// A connection of the test back-end: the type name, trace name, block size and identity every
// connection must give; rate throttles that do nothing.
class CTestCloudConnection : public CCloudConnection {
 public:
  using CCloudConnection::CCloudConnection;
  CString GetTypeName() override { return CString(u"TestLink"); }
  CString GetTraceName() const override { return CString(u"TestLink-000"); }
  CStatus GetDefaultBlockSize(DWORD& size) override {
    size = 0x100000;
    return {};
  }
  CStatus GetDefaultBlockSize(CMedium*, DWORD& size) override { return GetDefaultBlockSize(size); }
  CStatus InitialiseDeviceIdentity() override { return {}; }

 protected:
  void ThrottleUploadRate(ULONGLONG, ULONGLONG, void*) override {}
  void ThrottleDownloadRate(ULONGLONG, ULONGLONG, void*) override {}
};
