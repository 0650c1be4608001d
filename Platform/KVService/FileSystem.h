// The archive file system: the base of every file system a plug-in registers, and its operation
// object.
//
// CArchiveFileSystem has three sets of virtual operations: its own (below, in the order of the
// service's table; the file system's own follow in the derived class), those of CResource and
// those of CPropertySet. Operation kinds 1 to 22 are numbered in the order of the operation slots
// RecogniseReplica .. FragmentPropertyOp, and the base ThreadProc dispatches an operation to the
// slot of its kind; kind 0 and unknown kinds fail with 0xC00007D7 and the kind "%d". Kinds 100 and
// 101 are the file system's own and never reach the base. RecogniseForeignMedium is placed after
// FragmentPropertyOp: it has no kind, so it does not shift the numbering.
//
// Base behaviour: Save/Load keep the volume id text as "VolumeID"; NewOperation makes a plain
// CArchiveFileSystemOperation; UpdateReplication appends the record to the volume's catalogue;
// the property set has no properties of its own; the operation slots answer 0xC00003ED; every
// other slot answers the neutral value given at its declaration.
#pragma once

#include <atomic>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/Persistence.h"
#include "KVService/PropertySet.h"
#include "KVService/Resource.h"
#include "KVService/Status.h"
#include "KVService/Trace.h"
#include "KVService/UIObject.h"
#include "KVService/UserFile.h"
#include "Win/Sync.h"

class CSystem;
class CVolume;
class CVolumeSet;
class CMedium;
class CFileListFile;

namespace kvkind {
enum : DWORD {
  None = 0,
  RecogniseReplica = 1,
  RecogniseMedium = 2,
  Format = 3,
  Archive = 4,
  WriteStream = 5,
  PassthroughWrite = 6,
  Restore = 7,
  ReadStream = 8,
  PassthroughRead = 9,
  Verify = 10,
  GetOperation = 11,
  Rename = 12,
  Delete = 13,
  PassthroughDelete = 14,
  SetSecurity = 15,
  CreateDirectory = 16,
  RenameDirectory = 17,
  DeleteDirectory = 18,
  SetDirectorySecurity = 19,
  Sync = 20,
  GlobalLock = 21,
  FragmentPropertyOp = 22,
  InternalListing = 100,
  InternalFragmentCheck = 101,
};
}  // namespace kvkind

// The request a file-system operation carries. Fields are plain members, named as the file
// systems name them, with accessors for the ones every operation uses.
class KVSERVICE_API CArchiveFileSystemOperation : public COperation, public CPersistable {
 public:
  static constexpr ULONGLONG Unassigned = ~0ull;

  CArchiveFileSystemOperation(CPriority priority, CResourceAffinity affinity, CVolume* volume,
                              refcnt_ptr<CCachedRequestOperation> cachedRequest);
  ~CArchiveFileSystemOperation() override;

  DWORD GetKind() const { return m_nKind; }
  void SetKind(DWORD kind) { m_nKind = kind; }
  CVolume* GetVolume() const { return m_pVolume; }
  DWORD GetReplica() const { return m_nReplica; }
  void SetReplica(DWORD replica) { m_nReplica = replica; }
  refcnt_ptr<CCachedRequestOperation>& GetCachedRequest() { return m_cachedRequest; }

  // Zeroes the request's parameters (names, sizes, flags) and keeps kind, volume and replica.
  void ClearParameters();
  CString AnchoredFileName() const { return m_strAnchoredFileName; }
  CString AnchoredTargetName() const { return m_strAnchoredTargetName; }

  // A new operation, of no file system and no volume, whose kind and parameters are those the
  // catalogue record stands for, as the catalogue traits' operationOf fills them (an archive:
  // lengths, block number, name, generation and version; a sync: its bytes; the namespace kinds:
  // their kind); the fragment file becomes m_pFragmentFile. 0xC00003ED when no traits given to
  // a volume had the conversion. The caller owns the operation and gives it back with Release().
  static CStatus CreateFromCatalogueItem(CSystem* system, CFileListFile& record, DWORD flags,
                                         CLocalFragmentFile* file, CArchiveFileSystemOperation** op);
  // A new archive operation of fs (made with its NewOperation, for its volume) that describes the
  // listed fragment, enough to write the catalogue record of the archived file: the kernel
  // interface and anchored name from the fragment's "<kernel interface>/<name>" archive name
  // (0xC000000D for any other form), block number, size as length, file size and fragment size,
  // fragment number, generation, version and times. The caller gives it back with Release().
  static CStatus CreateFromArchiveFileFragment(CSystem* system, CArchiveFileFragment& fragment,
                                               class CArchiveFileSystem* fs, CArchiveFileSystemOperation** op);

  // --- the request
  DWORD m_nKind = kvkind::None;
  CVolume* m_pVolume;
  DWORD m_nReplica = 0;
  CUserFragment* m_pFragment = nullptr;
  ULONGLONG m_nFileSize = 0;
  ULONGLONG m_nFragmentSize = 0;
  ULONGLONG m_nLength = 0;
  ULONGLONG m_nRequestedBlock = Unassigned;
  bool m_bReserved = false;
  bool m_bNoAccounting = false;
  bool m_bNotify = false;
  bool m_bDeferred = false;
  refcnt_ptr<CCachedRequestOperation> m_cachedRequest;
  CBlockBuffer* m_pBlockBuffer = nullptr;
  // restore and read stream
  void* m_hHandle = nullptr;
  CUserGeneration* m_pFragmentFile = nullptr;
  ULONGLONG m_nFirstBlock = 0;
  ULONGLONG m_nOffset = 0;
  bool m_bBackground = false;
  bool m_bReadFlag = false;
  // namespace operations
  DWORD m_nKernelInterface = 0;
  ULONGLONG m_nBlockNumber = Unassigned;
  CString m_strAnchoredFileName;
  CString m_strAnchoredTargetName;
  CString m_strTargetName;
  DWORD m_nOldGeneration = 0, m_nOldVersion = 0, m_nNewGeneration = 0, m_nNewVersion = 0;
  DWORD m_nGeneration = 0, m_nVersion = 0;
  // The archived fragment's number and times (FILETIME), for an operation that describes one.
  DWORD m_nFragmentNumber = 0;
  ULONGLONG m_nCreationTime = 0, m_nModifiedTime = 0;
  // How many of the greatest object names of each fragment a delete keeps.
  DWORD m_nKeepCount = 0;
  bool m_bCatalogued = false;
  // security
  DWORD m_nSecurityInformation = 0;
  DWORD m_cbDescriptor = 0;
  const BYTE* m_pDescriptor = nullptr;
  CString m_strDescriptor;
  // sync
  DWORD m_nSyncCommand = 0;
  bool m_bCopyOnly = false;
  bool m_bUI = false;
  ULONGLONG m_nBlock = 0;
  refcnt_ptr<CCachedOperation> m_cachedOperation;
  ULONGLONG m_nSize = 0;
  // per-kind parameter byte (recognition: finalised)
  BYTE m_bParameter = 0;
  // operation lookup and internal operations
  CGetOperationContext* m_pGetOperationContext = nullptr;
  ULONGLONG m_nData = 0;
  DWORD m_nWord = 0;
  void* m_pAnswer = nullptr;
  void* m_pPropertyParameters = nullptr;
  // pass-through and global locks
  CString m_strKernelIdentity;
  DWORD m_nAttributes = 0;
  const BYTE* m_pContent = nullptr;
  ULONGLONG m_nContext = 0;
  void* m_pReply = nullptr;
  bool m_bRelease = false;
  void* m_pShareAccess = nullptr;
  void* m_pHolder = nullptr;
  void* m_pElapsed = nullptr;
};

// The file system is also an object of the service's user interface: a changed file-system
// property is announced with UpdateUI (0x9719C).
class KVSERVICE_API CArchiveFileSystem : public CPersistable, public CResource, public CPropertySet, public CUIObject {
 public:
  // The file system's sync state word and its values.
  enum SyncState : DWORD { SyncIdle = 0, SyncPostponed = 1, SyncRunning = 3, SyncFinalised = 4 };

  CArchiveFileSystem(CSystem* system, const CTraceSource& traceSource);

  // --- primary operations, in the service's order
  ~CArchiveFileSystem() override;
  CString GetTypeName() override;
  CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
  CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
  void Default() override;
  virtual CArchiveFileSystemOperation* NewOperation(CPriority priority, CResourceAffinity affinity, CVolume* volume,
                                                    refcnt_ptr<CCachedRequestOperation> cachedRequest);
  virtual CString GetRegisteredTypeName() = 0;
  virtual CMediumType GetMediumType() = 0;
  // The file system's volume; the volume takes this file system as its own (CVolume::SetFileSystem).
  virtual CStatus SetVolume(CVolume* volume);
  virtual CStatus NotifyOperation(COperation& op);  // success
  virtual ULONGLONG GetMaxFragmentSize() = 0;
  virtual DWORD GetMaxObjectCount(CVolume* volume) = 0;
  virtual CStatus CopyMediaAttributes(CArchiveFileSystem* other);  // success
  virtual CStatus CheckUpdateable();                               // success
  virtual ULONGLONG ArchiveAllocationBytes(CVolume* volume, DWORD replica, ULONGLONG bytes);  // bytes
  virtual ULONGLONG CreateDirectoryAllocationBytes(CVolume* volume, DWORD replica, ULONGLONG bytes);  // 0
  virtual bool SetSecuritySupported() = 0;
  virtual bool CreateDirectorySupported() = 0;
  virtual CStatus Reserve(ULONGLONG bytes);  // success
  virtual CStatus Release(CVolume* volume, ULONGLONG bytes);  // success
  virtual void IncrementPendingReservations();
  virtual void DecrementPendingReservations(CVolume* volume);
  virtual ULONGLONG ReservedBytes();  // 0
  virtual ULONGLONG FreeSpace(CVolume* volume);  // 0
  virtual ULONGLONG CloudSpaceUsed(CVolume* volume);  // the catalogue's used-space figure
  virtual ULONGLONG ObjectCount(CVolume* volume);  // 0
  virtual CGetOperationContext* NewGetOperationContext(CVolume* volume, CMedium* medium);  // none
  virtual CReplicationContext* NewReplicationContext(CMedium* medium);  // none
  virtual CStatus PrepareForUse(CMedium* medium, bool primary, CVolume* volume);  // success
  virtual bool GetReplicationRequired(CVolume* volume, CMedium* medium);  // false
  virtual ULONGLONG GetReplicationCost(CMedium* medium, CReplicationContext* context);  // 0
  virtual ULONGLONG GetReplicationLimit(CVolume* volume);  // all ones
  virtual ULONGLONG GetLastWrittenBlock(CMedium* medium);  // the medium's
  virtual CStatus SetLastWrittenBlock(CMedium* medium, ULONGLONG block);  // the medium's, partition 1
  virtual int GetMostUpToDateReplica(CMedium* a, CMedium* b);  // by last written block
  virtual bool Contains(CMedium* medium, CFragmentFile* file, const _KV_FRAGMENT_INFO& info);  // false
  virtual bool MoreRecent(ULONGLONG a, ULONGLONG b);  // a > b
  virtual CStatus GetMediaSize(CMedium* medium, CArchiveFileSystemOperation& op, ULONGLONG& blocks,
                               ULONGLONG& bytes, bool& flag);  // 0xC00003ED
  virtual DWORD GetTransferBufferSize(DWORD kind);  // system's sector count × 512
  virtual bool DeferredWriteEnabled();  // false
  virtual DWORD CheckValidName(const CFileName& name, bool flag) = 0;
  virtual CStatus GetLBPParameters(CVolume* volume, CUserFragment* fragment, ULONGLONG length, BYTE* record) = 0;
  virtual DWORD IncompatibleMedium(CMedium* medium);  // 0 for the file system's medium type code
  virtual CStatus GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) = 0;
  virtual CStatus InitialiseNewVolumeSet(CVolumeSet* set, CVolume* volume);  // success
  virtual CStatus CountPathProperties(_KV_COUNT_PROPERTIES& count);  // 0
  virtual CStatus EnumeratePathProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor);  // none
  virtual CStatus GetPathProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value);  // not found
  virtual CStatus GetMAMAttribute(DWORD id, BYTE* buffer, DWORD length);  // 0xC00003ED
  virtual CStatus CheckFragmentWritten(CFileListFile* record, CUserFragment* fragment, CVolume* volume, DWORD replica,
                                       bool& answer);  // 0xC00003ED
  virtual CStatus AllocateMedium(const CVolumeID& id, const CString& name, DWORD replica, DWORD replicas,
                                 CMedium*& medium);  // 0xC00003ED
  virtual CStatus InitialiseGlobalLockProvider(CMedium*& medium);  // 0xC00003ED
  virtual CStatus ConnectGlobalLockProvider();  // 0xC00003ED
  virtual CStatus StartGlobalLockProvider();  // 0xC00003ED
  virtual CStatus ReleaseGlobalLock(CKernelInterface* kernel, const CFileName& name);  // success
  virtual CStatus RecogniseReplica(CArchiveFileSystemOperation& op);
  virtual CStatus RecogniseMedium(CArchiveFileSystemOperation& op);
  virtual CStatus Format(CArchiveFileSystemOperation& op);
  virtual CStatus Archive(CArchiveFileSystemOperation& op);
  virtual CStatus WriteStream(CArchiveFileSystemOperation& op);
  virtual CStatus PassthroughWrite(CArchiveFileSystemOperation& op);
  virtual CStatus Restore(CArchiveFileSystemOperation& op);
  virtual CStatus ReadStream(CArchiveFileSystemOperation& op);
  virtual CStatus PassthroughRead(CArchiveFileSystemOperation& op);
  virtual CStatus Verify(CArchiveFileSystemOperation& op);
  virtual CStatus GetOperation(CArchiveFileSystemOperation& op);
  virtual CStatus Rename(CArchiveFileSystemOperation& op);
  virtual CStatus Delete(CArchiveFileSystemOperation& op);
  virtual CStatus PassthroughDelete(CArchiveFileSystemOperation& op);
  virtual CStatus SetSecurity(CArchiveFileSystemOperation& op);
  virtual CStatus CreateDirectory(CArchiveFileSystemOperation& op);
  virtual CStatus RenameDirectory(CArchiveFileSystemOperation& op);
  virtual CStatus DeleteDirectory(CArchiveFileSystemOperation& op);
  virtual CStatus SetDirectorySecurity(CArchiveFileSystemOperation& op);
  virtual CStatus Sync(CArchiveFileSystemOperation& op);
  virtual CStatus GlobalLock(CArchiveFileSystemOperation& op);
  virtual CStatus FragmentPropertyOp(CArchiveFileSystemOperation& op);
  virtual CStatus RecogniseForeignMedium(CArchiveFileSystemOperation& op);

  // --- CResource: the base runs an operation's state in the slot of its kind
  COperation* NewOperation(CPriority priority, CResourceAffinity affinity) override;  // none
  CStatus ThreadProc(COperation& op) override;

  // --- members and helpers of the base
  CSystem* GetSystem() const { return m_pSystem; }
  const CTraceSource& GetTraceSource() const { return m_traceSource; }
  CTraceSource& GetTraceSource() { return m_traceSource; }
  CVolumeID GetVolumeID() const;
  void SetVolumeID(const CVolumeID& id);
  CVolume* GetVolume() const { return m_pVolume.load(); }
  // Lets a short-lived file system work on a volume that keeps its own file system: the same as
  // SetVolume, except that the volume is not pointed at this one, so nothing refers to it once it
  // is destroyed.
  void LendVolume(CVolume* volume);

  // The sync state word, guarded by the base lock. The base lock is never held together with a
  // derived file system's own lock.
  DWORD GetSyncState();
  void SetSyncState(DWORD state);
  CCriticalSection& GetBaseLock() { return m_csBase; }

  void SetAnchorPoint(const CFileName& anchor);
  CFileName GetAnchorPoint();
  void SetRecognised(DWORD replica, bool recognised);
  bool IsRecognised(DWORD replica);

  // Appends the record to the volume's catalogue. deferred: the data is written later.
  CStatus UpdateReplication(CVolume* volume, bool deferred, CFileListFile& record);
  void WriteOperationComplete(CVolume* volume, COperation& op);
  DWORD CountWriteRequests() const { return m_writeRequests.load(); }
  void AddWriteRequest() { m_writeRequests.fetch_add(1); }
  // Splits "<kernel interface>/<anchored name>" ('\' or '/'); 0xC000000D for a name without a
  // number before the first separator.
  static CStatus ParseWholePath(const CString& whole, DWORD& kernelInterface, CString& anchored);
  // Flag bits a file system ORs into its descriptor's flags when it is enabled.
  static DWORD FilesysEnabled(bool enabled) { return enabled ? 0x1 : 0; }

 private:
  CSystem* m_pSystem;
  CTraceSource m_traceSource;
  std::atomic<CVolume*> m_pVolume{nullptr};
  CCriticalSection m_csBase;
  DWORD m_dwSyncState = SyncIdle;  // guarded by m_csBase
  CVolumeID m_volumeId;            // guarded by m_csBase
  CFileName m_anchor;              // guarded by m_csBase
  ULONGLONG m_recognised[4] = {0, 0, 0, 0};  // one bit per replica 0..255, guarded by m_csBase
  std::atomic<DWORD> m_writeRequests{0};
};
