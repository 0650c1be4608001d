// What the vendor-unique operation libraries of the two cloud drive types call on a drive and on
// the medium mounted in it. The libraries link against the service's core library only: they
// never see the connection or container classes, and reach them through these interfaces, which
// the S3 connection and bucket and the Azure connection and container implement.
//
// Header only, and visible by default: the libraries find the interfaces in a drive by their
// type information, which every library that uses them carries and compares by name. The order of
// the operations is the contract; new operations go at the end.
#pragma once

#include "KVService/Status.h"
#include "Win/CString.h"

class CMedium;

#define LINKCONTRACT_API __attribute__((visibility("default")))

// The medium side: a bucket or blob container with its cached attributes.
class LINKCONTRACT_API ILinkMedium {
 public:
  // Whether the bucket or container is there now.
  virtual CStatus Exists(bool& bExists) = 0;
  // A value of the cached attributes, empty when unset.
  virtual CString GetAttribute(const CString& strKey) const = 0;
  // Changes the cached value only; true when it differed.
  virtual bool SetAttribute(const CString& strKey, const CString& strValue) = 0;
  // Fetches the attributes into the cache, and stores the cache.
  virtual CStatus DownloadAttributes() = 0;
  virtual CStatus UploadAttributes() = 0;

 protected:
  ~ILinkMedium() = default;
};

// The operations the S3 connection adds for its library, in this order.
class LINKCONTRACT_API IPailLinkDrive {
 public:
  // The mounted bucket's block size: its attribute, else the default.
  virtual CStatus GetMediumBlockSize(DWORD& size) = 0;
  // capacity, and remaining when it is not null.
  virtual CStatus GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) = 0;
  // The type name of the file system the drive's endpoint belongs to.
  virtual CString GetFileSystemTypeName() = 0;
  // Code 8 deletes the bucket.
  virtual CStatus MediumOperation(CMedium* medium, DWORD code) = 0;
  // The medium in the drive; null when none is mounted.
  virtual CMedium* GetMountedMedium() = 0;

 protected:
  ~IPailLinkDrive() = default;
};

// The operations the Azure connection adds for its library, in this order: one fewer, since
// every blob container belongs to the one blob file system.
class LINKCONTRACT_API IBlobLinkDrive {
 public:
  virtual CStatus GetMediumBlockSize(DWORD& size) = 0;
  virtual CStatus GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) = 0;
  // Code 8 deletes the container.
  virtual CStatus MediumOperation(CMedium* medium, DWORD code) = 0;
  virtual CMedium* GetMountedMedium() = 0;

 protected:
  ~IBlobLinkDrive() = default;
};

// The codes the drives answer that the libraries name.
namespace linkcontract {
constexpr DWORD DeleteMedium = 8;
}  // namespace linkcontract
