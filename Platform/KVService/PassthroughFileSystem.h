// The base of file systems that keep no volume data of their own but small pass-through files
// and global locks for the kernel file systems (a shared document store, say). It answers the
// archive file system's data questions with "nothing here"; a derived file system gives the
// pass-through and lock operations.
#pragma once

#include "KVService/FileSystem.h"

class KVSERVICE_API CPassthroughFileSystem : public CArchiveFileSystem {
 public:
  static constexpr DWORD NotSupported = 0xC00003ED;

  CPassthroughFileSystem(CSystem* system, const CTraceSource& traceSource);
  ~CPassthroughFileSystem() override;

  ULONGLONG GetMaxFragmentSize() override;                 // 0
  DWORD GetMaxObjectCount(CVolume* volume) override;       // 0
  bool SetSecuritySupported() override;                    // false
  bool CreateDirectorySupported() override;                // false
  DWORD CheckValidName(const CFileName& name, bool flag) override;  // 0: the kernel checked it
  CStatus GetLBPParameters(CVolume* volume, CUserFragment* fragment, ULONGLONG length, BYTE* record) override;  // NotSupported

  // The medium a pass-through or lock operation works on: the replica of the operation's volume
  // at its replica index. Null when the volume has none there.
  static CMedium* OperationMedium(CArchiveFileSystemOperation& op);
};
