// The S3 connection: the drive through which the archive service mounts an S3 bucket and reads
// and writes its objects. The cloud connection underneath does the reading and writing; this
// class binds a fresh bucket handle of the S3 access library to the bucket at every mount, keeps
// the S3 settings of the drive, answers the cartridge opcodes that create, probe and finalise a
// bucket, and fills the drive's identity.
//
// Each S3 endpoint makes its connections when it initialises and keeps them as long as it lives;
// a connection holds a reference on the endpoint's library handle, which it asks for bucket
// handles, its trace name and the file-system type of the plug-in it belongs to.
//
// The vendor-unique operation library of drives of this type reaches the drive through
// IPailLinkDrive, the operations this class adds for it.
#pragma once

#include <atomic>

#include "CloudConnection.h"
#include "LinkContract.h"
#include "PailWire/PailWire.h"
#include "refcnt_ptr.h"

class CS3Bucket;

class CPailLink : public CCloudConnection, public IPailLinkDrive {
 public:
  static constexpr const char16_t* TypeName = u"PailLink";

  // deviceNumber: the number of drives the system had when the connection was made.
  CPailLink(CSystem* pSystem, BYTE deviceNumber, const refcnt_ptr<CAWSEndpoint>& pEndpoint);
  ~CPailLink() override;

  CString GetTypeName() override;
  // "Default Block Size" of the S3 settings, the same for every medium.
  CStatus GetDefaultBlockSize(DWORD& size) override;
  CStatus GetDefaultBlockSize(CMedium* medium, DWORD& size) override;
  // Logical block protection is on for S3 drives unless it is switched off.
  bool LBPEnabledByDefault() override;
  CStatus OpMount(COperation& op) override;
  CStatus OpCartridgeOperation(COperation& op) override;
  CStatus InitialiseDeviceIdentity() override;
  // Sets the bucket's object limit from its "Korvane_MaxObjectCount" attribute or, when the
  // bucket has none, from "Bucket Object Count".
  CStatus GetMediumParameters(CMedium* medium) override;

  // What the drive's block-size operation sets on the bucket: GetMediumBlockSize.
  CStatus MediumBlockSize(DWORD& size) override;

  // The trace name of every connection of the endpoint, as the library gives it.
  CString GetTraceName() const override;

  // --- the operations of the vendor-unique table
  // The mounted bucket's "Korvane_BlockSize"; when it has none, the bucket type's own default
  // block size, else the drive's default block size.
  CStatus GetMediumBlockSize(DWORD& size) override;
  // A bucket has no fixed size: 0 and 0.
  CStatus GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) override;
  // The file-system type of the plug-in the endpoint belongs to.
  CString GetFileSystemTypeName() override;
  // Code 8 deletes the bucket; nothing else is offered.
  CStatus MediumOperation(CMedium* medium, DWORD code) override;
  CMedium* GetMountedMedium() override;

  DWORD GetUploadRate() const { return m_dwUploadRate.load(); }
  DWORD GetDownloadRate() const { return m_dwDownloadRate.load(); }

 protected:
  void ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG nBytesAgain, void* pUser) override;
  void ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG nUploaded, void* pUser) override;

 private:
  // Binds a new library handle to the bucket and reads what a mounted bucket needs.
  CStatus PrepareMount(CS3Bucket& bucket);

  // Read at every mount (0 until the first); the throttles read them on the library's threads.
  std::atomic<DWORD> m_dwUploadRate{0};
  std::atomic<DWORD> m_dwDownloadRate{0};
  refcnt_ptr<CAWSEndpoint> m_pEndpoint;
};
