// The Azure connection: the drive through which the archive service mounts a blob container of
// one storage account and reads and writes its blobs. The cloud connection underneath does the
// reading and writing; this class attaches a fresh container handle at every mount, keeps the
// drive's settings, answers the cartridge opcodes that write the volume attributes, probe,
// create and finalise a container, and fills the drive's identity.
//
// Each storage account makes its connections when it initialises and keeps them as long as it
// lives; a connection holds a reference on the account's handle.
//
// The vendor-unique operation library of drives of this type reaches the drive through
// IBlobLinkDrive, the operations this class adds for it.
#pragma once

#include <atomic>

#include "BlobGate.h"
#include "CloudConnection.h"
#include "LinkContract.h"
#include "refcnt_ptr.h"

class CAzureBlobContainer;

class CBlobLink : public CCloudConnection, public IBlobLinkDrive {
 public:
  static constexpr const char16_t* TypeName = u"BlobLink";
  static constexpr DWORD DefaultRequestsPerConnection = 32;
  // Cartridge opcodes of this connection (the rest are the framework's).
  static constexpr DWORD OpcodeWriteLabel = 6;
  static constexpr DWORD OpcodeContainerExists = 100;
  static constexpr DWORD OpcodeCreateContainer = 101;
  static constexpr DWORD OpcodeFinalise = 102;
  // The one medium operation offered: delete the container.
  static constexpr DWORD MediumDeleteContainer = 8;

  // deviceNumber: the number of drives the system had when the connection was made.
  CBlobLink(CSystem* pSystem, BYTE deviceNumber, const refcnt_ptr<CStorageAccount>& pAccount);
  ~CBlobLink() override;

  CString GetTypeName() override;
  // "Default Block Size" of "BLOBVAULT", the same for every medium.
  CStatus GetDefaultBlockSize(DWORD& size) override;
  CStatus GetDefaultBlockSize(CMedium* medium, DWORD& size) override;
  bool LBPEnabledByDefault() override;
  CStatus OpMount(COperation& op) override;
  CStatus OpCartridgeOperation(COperation& op) override;
  CStatus InitialiseDeviceIdentity() override;
  // Sets the container's object limit from its "Korvane_MaxObjectCount" attribute or, when it
  // has none, from "Container Object Count".
  CStatus GetMediumParameters(CMedium* medium) override;
  // What the drive's block-size operation sets on the container: GetMediumBlockSize.
  CStatus MediumBlockSize(DWORD& size) override;
  // The account's log name.
  CString GetTraceName() const override;

  // --- the operations of the vendor-unique table
  // The mounted container's "Korvane_BlockSize"; when it has none, the default block size.
  CStatus GetMediumBlockSize(DWORD& size) override;
  // A container has no fixed size: 0 and 0.
  CStatus GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) override;
  // Code 8 deletes the container; nothing else is offered.
  CStatus MediumOperation(CMedium* medium, DWORD code) override;
  CMedium* GetMountedMedium() override;

  DWORD GetUploadRate() const { return m_dwUploadRate.load(); }
  DWORD GetDownloadRate() const { return m_dwDownloadRate.load(); }

 protected:
  void ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG nBytesAgain, void* pUser) override;
  void ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG nUploaded, void* pUser) override;

 private:
  // Read at every mount (0 until the first); the throttles read them on the library's threads.
  std::atomic<DWORD> m_dwUploadRate{0};
  std::atomic<DWORD> m_dwDownloadRate{0};
  refcnt_ptr<CStorageAccount> m_pAccount;
};
