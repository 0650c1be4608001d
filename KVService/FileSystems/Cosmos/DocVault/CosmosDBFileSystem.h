// The pass-through file system over the document store: small shared files kept as documents,
// the service's global lock provider, and a private volume whose only medium is the account's
// container.
#pragma once

#include <functional>
#include <memory>

#include "KVService/PassthroughFileSystem.h"

class CCosmosDBContainer;
class CCosmosDBAccount;

class CCosmosDBFileSystem : public CPassthroughFileSystem {
 public:
  static constexpr const char16_t* TypeName = u"CosmosDB";
  static constexpr const char16_t* DisplayName = u"CosmosDB";
  static constexpr const char16_t* TraceName = u"DocVault";
  static constexpr DWORD MediumTypeNumber = 17;
  static constexpr DWORD DescriptorFlags = 0xE04;
  static constexpr BYTE GlobalLockChanger = 255;

  static constexpr DWORD MsgConnecting = 0x40190;
  static constexpr DWORD MsgConnectFailed = 0xC0040191;
  static constexpr DWORD MsgConnected = 0x40192;
  static constexpr DWORD MsgFoundForeign = 0x8025C;
  static constexpr DWORD MsgFound = 0x8025E;
  static constexpr DWORD VolumeIdDiffers = 0xC00032CD;
  // Lock-provider steps before a successful InitialiseGlobalLockProvider.
  static constexpr DWORD NoProvider = 0xC00007D7;

  explicit CCosmosDBFileSystem(CSystem* system);
  ~CCosmosDBFileSystem() override;

  CString GetRegisteredTypeName() override;
  CMediumType GetMediumType() override;
  CStatus GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) override;
  CStatus AllocateMedium(const CVolumeID& id, const CString& name, DWORD replica, DWORD replicas,
                         CMedium*& medium) override;
  CStatus InitialiseGlobalLockProvider(CMedium*& medium) override;
  CStatus ConnectGlobalLockProvider() override;
  CStatus StartGlobalLockProvider() override;
  CStatus ReleaseGlobalLock(CKernelInterface* kernel, const CFileName& name) override;
  CStatus RecogniseMedium(CArchiveFileSystemOperation& op) override;
  CStatus RecogniseForeignMedium(CArchiveFileSystemOperation& op) override;
  CStatus PassthroughWrite(CArchiveFileSystemOperation& op) override;
  CStatus PassthroughRead(CArchiveFileSystemOperation& op) override;
  CStatus PassthroughDelete(CArchiveFileSystemOperation& op) override;
  CStatus GlobalLock(CArchiveFileSystemOperation& op) override;

  // The container of the private volume; null before InitialiseGlobalLockProvider handed one out.
  CCosmosDBContainer* GetLockContainer() const;

 private:
  // The container of the operation's replica, or a failure status for a missing one or a
  // state that is not 0 (the operation then stays uncompleted).
  CStatus OperationContainer(CArchiveFileSystemOperation& op, CCosmosDBContainer*& container);
  // The frame of the single-step operations: the container, the work, the operation completed
  // with the work's status.
  CStatus RunOnContainer(CArchiveFileSystemOperation& op, const std::function<CStatus(CCosmosDBContainer*)>& work);
  // The replica is recognised (given the volume identity id when there is one), marked
  // formatted and prepared for use.
  CStatus UseRecognised(CArchiveFileSystemOperation& op, CCosmosDBContainer* container, const CVolumeID* id);
  void Report(DWORD message, const CString& text = CString());

  // The lock provider's private volume and its account, which stays as the container's changer
  // for as long as the file system lives. The system owns the container.
  std::unique_ptr<CVolume> m_pLockVolume;
  std::unique_ptr<CCosmosDBAccount> m_pLockAccount;
};
