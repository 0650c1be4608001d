// The archive file system of a cloud volume, whatever the object store: a volume whose media are
// cloud containers mounted through cloud connections. Every back-end derives its file system
// from CCloudFileSystem, fills the pure operations, reads its settings into the members and
// formats containers.
//
// The operation slots are those of CArchiveFileSystem. The data and namespace operations
// (recognition, archive, write stream, restore, read stream, verify, operation lookup, rename,
// delete, security and directory operations, sync, fragment properties) override their slots in
// this class as they are written; until then they keep the base's answer, 0xC00003ED.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>

#include "BlockSizing.h"
#include "CloudContexts.h"
#include "CloudFrameworkApi.h"
#include "CloudFragment.h"
#include "KVService/BlockBuffer.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "Win/Sync.h"

class CCloudContainer;
class CCloudFileSystem;
class CChanger;

// The operation object of every cloud file-system operation.
class CCloudFileSystemOperation : public CArchiveFileSystemOperation {
 public:
  CCloudFileSystemOperation(CPriority priority, CResourceAffinity affinity, CVolume* volume,
                            refcnt_ptr<CCachedRequestOperation> cachedRequest);
  ~CCloudFileSystemOperation() override;

  // Kinds that have no notification of their own pass the update on; a restore hands it to its
  // size handler first; any other kind is refused with 0xC00007D7 and the kind.
  CStatus AsyncNotification(refcnt_ptr<_KV_ASYNC_UPDATE> update) override;
  // An internal listing that ends without its listing having ended it (no container, no
  // connection, a listing refused before it started) leaves its failure in the listing context,
  // so that nobody waits on the context for good. A recognition drops the catalogue copy it
  // still holds (DiscardCatalogueCopy).
  void CompletionCallback(const CStatus& status) override;

  // The restore's size handler (the restore's own, written with the restore).
  CStatus RestoreSizeHandler(const _KV_ASYNC_UPDATE& update);
  // Recognition: deletes the staging file of a catalogue copy the operation still holds and
  // clears its buffer (at the end of the operation and, for one never run, in the destructor).
  void DiscardCatalogueCopy();

  // Status of the last awaited sub-operation, kept by the file system's error handler.
  CStatus m_statusStep;

  // --- fields each kind uses alone
  // recognition
  CCloudListObjectsContext* m_pListContext = nullptr;  // owned by the operation for kinds 1 and 2
  bool m_fRecognised = false;
  bool m_fCatalogueCopyPossible = false;
  bool m_fDeallocationLocked = false;
  DWORD m_cbAnswer = 0;  // also the sync's answer length
  // operation lookup: the container's last written block, kept between the two states
  ULONGLONG m_nLookupWord = 0;
  // rename and delete: superseded versions to keep
  DWORD m_dwKeepCount = 0;
  // internal fragment check: the request the connection answers into m_pAnswer
  _KV_FRAGMENT_CHECK_REQUEST m_fragmentCheck;
  // archive: the buffer the fragment is staged in (it lives as long as the operation, so a write
  // that fails still finds it) and the fragment information the archive made.
  std::unique_ptr<CBlockBuffer> m_pArchiveBuffer;
  _KV_FRAGMENT_INFO m_archiveInfo;
  // restore
  _KV_HANDLE_RW_INFO m_handleInfo;
  // The restore's and the read stream's buffer; it lives as long as the operation, which every
  // read it issued keeps alive.
  std::unique_ptr<CBlockBuffer> m_pReadBuffer;
  CUserGeneration* m_pTarget = nullptr;
  ULONGLONG m_nIssued = 0;
  ULONGLONG m_nFragmentStart = 0;
  ULONGLONG m_nFragmentFileSize = 0;
  DWORD m_dwOutstandingReads = 0;
  DWORD m_dwDispatchLimit = 0;
  std::atomic<LONG> m_nInFlightRequests{0};
  bool m_fSizeKnown = false;
  bool m_fReadsRegistered = false;
  bool m_fReadsRunning = false;
  // A restore of a whole fragment outside background mode: its one read ends it.
  bool m_fEndedByRead = false;

  // Restore reads in flight: (target, offset) -> length.
  std::map<std::pair<CUserGeneration*, ULONGLONG>, ULONGLONG> m_mapPendingRanges;
  // Used by operation lookup.
  std::map<CString, ULONGLONG> m_mapLookup;
  // Restore reads in flight, oldest first.
  std::list<COperationStatus> m_listStatuses;
  // Guards the pending byte ranges and the restore's read state.
  CCriticalSection m_cs;
  // The restore's dispatch event.
  CEvent m_evDispatch{FALSE, FALSE};
};

class CLOUDFRAMEWORK_API CCloudFileSystem : public CArchiveFileSystem {
 public:
  static constexpr DWORD ReadTransferUnitDefault = 0x40000;
  static constexpr ULONGLONG NoBlock = ~0ull;
  // The lookup through which a listing hands an object's metadata to CollectSecurityMetadata.
  using SecurityLookup = std::function<CString(ULONGLONG context, const CString& key)>;

  // --- primary operations: those of CArchiveFileSystem, then the file system's own
  ~CCloudFileSystem() override;
  CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
  CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
  CArchiveFileSystemOperation* NewOperation(CPriority priority, CResourceAffinity affinity, CVolume* volume,
                                            refcnt_ptr<CCachedRequestOperation> cachedRequest) override;
  CStatus CopyMediaAttributes(CArchiveFileSystem* other) override;
  ULONGLONG ArchiveAllocationBytes(CVolume* volume, DWORD replica, ULONGLONG bytes) override;
  ULONGLONG CreateDirectoryAllocationBytes(CVolume* volume, DWORD replica, ULONGLONG bytes) override;
  CStatus Reserve(ULONGLONG bytes) override;
  CStatus Release(CVolume* volume, ULONGLONG bytes) override;
  void IncrementPendingReservations() override;
  void DecrementPendingReservations(CVolume* volume) override;
  ULONGLONG ReservedBytes() override;
  ULONGLONG FreeSpace(CVolume* volume) override;
  ULONGLONG CloudSpaceUsed(CVolume* volume) override;
  ULONGLONG ObjectCount(CVolume* volume) override;
  CGetOperationContext* NewGetOperationContext(CVolume* volume, CMedium* medium) override;
  CReplicationContext* NewReplicationContext(CMedium* medium) override;
  CStatus PrepareForUse(CMedium* medium, bool primary, CVolume* volume) override;
  bool GetReplicationRequired(CVolume* volume, CMedium* medium) override;
  ULONGLONG GetReplicationCost(CMedium* medium, CReplicationContext* context) override;
  ULONGLONG GetReplicationLimit(CVolume* volume) override;
  ULONGLONG GetLastWrittenBlock(CMedium* medium) override;
  CStatus SetLastWrittenBlock(CMedium* medium, ULONGLONG block) override;
  int GetMostUpToDateReplica(CMedium* a, CMedium* b) override;
  bool Contains(CMedium* medium, CFragmentFile* file, const _KV_FRAGMENT_INFO& info) override;
  bool MoreRecent(ULONGLONG a, ULONGLONG b) override;
  CStatus GetMediaSize(CMedium* medium, CArchiveFileSystemOperation& op, ULONGLONG& blocks, ULONGLONG& bytes,
                       bool& flag) override;
  DWORD GetTransferBufferSize(DWORD kind) override;
  bool DeferredWriteEnabled() override;
  DWORD IncompatibleMedium(CMedium* medium) override;
  CStatus CheckFragmentWritten(CFileListFile* record, CUserFragment* fragment, CVolume* volume, DWORD replica,
                               bool& answer) override;
  CStatus Format(CArchiveFileSystemOperation& op) override = 0;
  // Archive and write stream (CloudArchiveOperations.cpp).
  CStatus Archive(CArchiveFileSystemOperation& op) override;
  CStatus WriteStream(CArchiveFileSystemOperation& op) override;
  // Restore, read stream and verify (CloudRestoreOperations.cpp).
  CStatus Restore(CArchiveFileSystemOperation& op) override;
  CStatus ReadStream(CArchiveFileSystemOperation& op) override;
  CStatus Verify(CArchiveFileSystemOperation& op) override;
  // Recognition of a container (CloudRecognition.cpp).
  CStatus RecogniseReplica(CArchiveFileSystemOperation& op) override;
  CStatus RecogniseMedium(CArchiveFileSystemOperation& op) override;
  // Runs the current state of either recognition; identify: the container is new to the
  // service (RecogniseMedium), else it is a known replica of the operation's volume.
  CStatus RecogniseContainer(CCloudFileSystemOperation& op, bool identify);
  // An anchor point read from a container is a relative path of plain elements; anything that
  // could lead out of the anchor (a leading separator, an empty element, "." or "..") is
  // refused with 0xC0000898 (the text, "anchor point"). Empty means no anchor.
  static CStatus CheckAnchorPoint(const CString& anchor);

 protected:
  // How a step of recognition leaves the operation.
  enum class RecognitionEnd : DWORD { Continue = 0, Recognised = 1, NotRecognised = 2 };
  // The steps of recognition, for a back-end whose recognition is a cut-down one: it runs them
  // in its own states and ends through EndRecognition, so the two never drift apart.
  // State 0: clears the recognised flag, takes the container's deallocation lock and, when
  // identifying, checks the medium's type and starts the block-size step.
  RecognitionEnd BeginRecognition(CCloudFileSystemOperation& op, bool identify, bool resetPhysicalBlockSize,
                                  CStatus& result);
  // State 1: adopts the block size (identify), resets the physical block size when asked,
  // loads the settings and starts the last-written-block step.
  RecognitionEnd RecogniseBlockSize(CCloudFileSystemOperation& op, bool identify, bool resetPhysicalBlockSize,
                                    CStatus& result);
  // State 2, the anchor point: the endpoint's "Anchor Point", else the container's own.
  CStatus RecogniseAnchorPoint(CCloudFileSystemOperation& op);
  // State 2, a container with a volume id: id, replica number, write strategy, format markers,
  // catalogue check and PrepareForUse. False (nothing done) when the container has no id.
  bool RecogniseVolumeID(CCloudFileSystemOperation& op, bool identify, CStatus& result);
  // Every ending: the trace line, the alert of volume and medium on failure, completion.
  CStatus EndRecognition(CCloudFileSystemOperation& op, bool identify, RecognitionEnd end, CStatus result,
                         CString message = CString());
  static CCloudContainer* RecognitionContainer(CCloudFileSystemOperation& op);

 public:

  // Operation lookup, rebuild and fragment properties (CloudLookup.cpp).
  // Each call hands back, as the context's current operation, the next operation that the
  // container's objects imply; when they are all handed out it reconciles the catalogue with the
  // container's last written block.
  CStatus GetOperation(CArchiveFileSystemOperation& op) override;
  // op.m_pPropertyParameters is the _KV_OBJECT_PROPERTY_REQUEST the connection serves.
  CStatus FragmentPropertyOp(CArchiveFileSystemOperation& op) override;
  // Starts the background listing of the caller's container (the caller's volume and replica)
  // into `listing`, with the caller's priority and affinity. The listing ends with the context's
  // done flag or its status, and both its events set, whatever way it ends.
  COperationStatus StartInternalListing(CArchiveFileSystemOperation& caller, CCloudListObjectsContext* listing);

  // Renames, deletes, security and directories (CloudNamespaceOperations.cpp).
  CStatus Rename(CArchiveFileSystemOperation& op) override;
  CStatus Delete(CArchiveFileSystemOperation& op) override;
  CStatus SetSecurity(CArchiveFileSystemOperation& op) override;
  CStatus CreateDirectory(CArchiveFileSystemOperation& op) override;
  CStatus RenameDirectory(CArchiveFileSystemOperation& op) override;
  CStatus DeleteDirectory(CArchiveFileSystemOperation& op) override;
  CStatus SetDirectorySecurity(CArchiveFileSystemOperation& op) override;

  // Sync of the catalogue into the store (CloudSync.cpp).
  CStatus Sync(CArchiveFileSystemOperation& op) override;
  // A sync that failed leaves the sync state as an idle file system has it (commands 0 and 1,
  // unless only the copy was asked for), so that a later sync runs again.
  void SyncFailed(CArchiveFileSystemOperation& op);


  // Turns the next listed item of a get-operation context into the context's current operation:
  // pending security items first, then a listed directory, then a listed fragment. True when
  // it produced one (status tells whether building it succeeded).
  virtual bool RebuildOperation(CArchiveFileSystemOperation& op, CStatus& status);
  // The provider name that selects the back-end's registry subkey.
  virtual CString GetProviderName() = 0;
  // A number derived from a container that has no volume id.
  virtual DWORD GetForeignVolumeID(CCloudContainer* container) = 0;
  // The default volume set of containers without a volume id.
  virtual CVolumeSetID GetDefaultVolumeSetID(CMedium* medium) = 0;
  // Reads the read settings.
  virtual CStatus LoadConfigurationParameters() = 0;
  virtual DWORD GetBlockSize(ULONGLONG bytes);
  virtual DWORD GetReadDispatchSize(ULONGLONG total, ULONGLONG length);
  // A per-endpoint registry text; `value` keeps what the caller put in it when there is none.
  virtual CStatus GetRegistryValue(CChanger* changer, const CString& name, CString& value) = 0;

  // --- CResource
  bool ErrorHandler(COperation& op, const CStatus& status) override;
  CStatus ThreadProc(COperation& op) override;

  // --- CPropertySet
  CStatus CountProperties(DWORD& count) override;
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override;
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override;

  // --- block runs, object names and metadata
  // Hands out `count` block numbers from the next-block counter: [first, first + count).
  CStatus AllocateBlocks(CVolume* volume, CMedium* medium, ULONGLONG count, ULONGLONG& first);
  CFileName GetArchiveObjectName(const CUserFragment& fragment);
  CFileName GetArchiveObjectName(const CKorvaneFragmentImpl& fragment);
  // The name a fragment's object has in the store: versioned names only for fragments written.
  CStatus GetStoredObjectName(CFragmentFile& file, CFileName& name);
  // The object's security items, in key order, those with a value only.
  static CCloudSecurityItems& CollectSecurityMetadata(CCloudSecurityItems& items, ULONGLONG context,
                                                      const SecurityLookup& lookup);
  CString GetContainerName(CMedium* medium);

  // True when this system writes the file system's volume: it owns it, or the writable-bucket
  // bits let it write a volume of another system (0x1) or of the default system identity (0x2).
  // How many blocks a catalogue record took when it was written, as the media size of its
  // operation counts them: an archive its fragment's blocks, a sync its bytes in whole blocks,
  // every other record one. The catalogue's last block is the block after its last record.
  ULONGLONG CatalogueRecordBlocks(CFileListFile& record);
  bool IsWritableHere();

  // --- what every back-end answers alike
  // The escaped length of an object name as the stores count it: every byte of its UTF-8 form
  // outside the unreserved set (letters, digits and ! % ' ( ) * - . / : _ ~) counts three ("%"
  // and two hex digits).
  static int EscapedNameLength(const CString& name);
  // Fills the file-system descriptor the service asks for (GetFileSystemInfo): the factory
  // instance registered under typeName, the two names (64 UTF-16 units each), medium type 17,
  // flags, object limit and the version text "0". A name that does not fit fails as an
  // operating-system error and leaves the descriptor as far as it got.
  static CStatus FillFileSystemDescriptor(BYTE* descriptor, const CString& typeName, const CString& displayName,
                                          DWORD flags, DWORD objectLimit);
  static constexpr std::size_t FileSystemDescriptorSize = 404;
  static constexpr DWORD DescriptorFlagsWritable = 0x0C;
  static constexpr DWORD DescriptorFlagsWriteStrategy1 = 0x20;
  // The descriptor flags: enabled, the back-end's base flags, 0x0C under the writable rule when
  // no volume is named or this system writes the file system's volume, and 0x20 under write
  // strategy 1.
  DWORD GetDescriptorFlags(CVolume* volume, DWORD baseFlags, bool writableRule);
  // The logical-block-protection record: flags 0, the block size of `length` (GetBlockSize),
  // then 0.
  CStatus GetLBPParameters(CVolume* volume, CUserFragment* fragment, ULONGLONG length, BYTE* record) override;

  // --- settings, for the back-end's constructor and configuration reader
  DWORD GetWriteStrategy() const { return m_dwWriteStrategy; }
  void SetWriteStrategy(DWORD v) { m_dwWriteStrategy = v; }
  DWORD GetWritableBuckets() const { return m_dwWritableBuckets; }
  void SetWritableBuckets(DWORD v) { m_dwWritableBuckets = v; }
  DWORD GetFileSystemBlockSize() const { return m_dwBlockSize; }
  void SetFileSystemBlockSize(DWORD v) { m_dwBlockSize = v; }
  DWORD GetMaxBlocksPerObject() const { return m_dwMaxBlocksPerObject; }
  void SetMaxBlocksPerObject(DWORD v) { m_dwMaxBlocksPerObject = v; }
  DWORD GetBlockUploadThreshold() const { return m_dwBlockUploadThreshold; }
  DWORD GetReadTransferUnitSize() const { return m_dwReadTransferUnitSize; }
  // Refused (0xC00013C9 with the setting's name, the value unchanged) unless a power of two:
  // reads are rounded to it with a mask.
  CStatus SetReadTransferUnitSize(DWORD v);
  DWORD GetStreamingReadThreshold() const { return m_dwStreamingReadThreshold; }
  void SetStreamingReadThreshold(DWORD v) { m_dwStreamingReadThreshold = v; }
  DWORD GetReadTransferSize() const { return m_dwReadTransferSize; }
  // Refused (0xC00013C9 with the setting's name, the value unchanged) when 0: reads are split
  // and counted in units of it.
  CStatus SetReadTransferSize(DWORD v);
  DWORD GetReadDispatchSizeSetting() const { return m_dwReadDispatchSize; }
  void SetReadDispatchSizeSetting(DWORD v) { m_dwReadDispatchSize = v; }
  DWORD GetReadDispatchCount() const { return m_dwReadDispatchCount; }
  void SetReadDispatchCount(DWORD v) { m_dwReadDispatchCount = v; }
  DWORD GetKeepOldFileVersions() const { return m_dwKeepOldFileVersions; }
  void SetKeepOldFileVersions(DWORD v) { m_dwKeepOldFileVersions = v; }
  ULONGLONG GetNextBlock();
  ULONGLONG GetPrimaryWrittenBytes();
  void SetPrimaryWrittenBytes(ULONGLONG v);
  DWORD GetPendingReservations();
  bool GetAlertOverride() const { return m_bAlertOverride; }
  void SetAlertOverride(bool v) { m_bAlertOverride = v; }
  const CString& GetSectionName() const { return m_strSectionName; }
  const CString& GetFileSystemTypeName() const { return m_strTypeName; }

 protected:
  // What formatting a container as a volume replica differs in from one store to another.
  struct CFormatRules {
    DWORD dwWriteProtected;                // the volume is write-protected
    bool bWriteProtectedNamesVolumeSet;     // its insert: the volume set's text, else the volume's
    const char16_t* pszObjectCountSetting;  // the section's object limit of a new container
    DWORD dwDefaultObjectCount;
    void (*pfnSetObjectCount)(CMedium* medium, DWORD count);  // hands the limit to the container
  };
  static constexpr DWORD FormatTrace = 0x8025F;
  // Cartridge operations formatting starts on the connection that holds the container.
  static constexpr DWORD FormatOpcodeCreateContainer = 101;
  static constexpr DWORD FormatOpcodeWriteLabel = 6;
  // The three states of Format (CloudFormat.cpp): opcode 101 creates the container when it is
  // missing; the medium and the file system then start afresh, the container gets and stores
  // the attributes that identify the replica, and opcode 6 lets the connection add its own;
  // last the medium is marked formatted.
  CStatus FormatReplica(CArchiveFileSystemOperation& op, const CFormatRules& rules);
  // Reads a setting of the back-end's section at construction; a setting that cannot be read is
  // logged and the member keeps its value.
  void ReadConstructionSetting(const char16_t* name, DWORD& member, DWORD defaultValue);
  // The read settings, in this order: the service's "Read Transfer Unit Size" (default 0x40000),
  // then from the back-end's section "Streaming Read Threshold" (default: that unit), "Keep Old
  // File Versions", "Read Transfer Size" (default 0x2000000), "Read Dispatch Size" and "Read
  // Dispatch Count" (default 8). The first failure is returned and the later values are not read.
  CStatus LoadReadSettings();
  // The object limit of a container without one of its own: the back-end section's setting
  // `name`; a setting that cannot be read gives the default.
  DWORD ReadObjectCountSetting(const char16_t* name, DWORD defaultValue);
  static constexpr DWORD DefaultReadTransferSize = 0x2000000;
  static constexpr DWORD DefaultReadDispatchCount = 8;

  // The back-end's constructor builds this part with its configuration section and the type
  // name it was registered under. The trace source is named after the section until the
  // back-end names it otherwise.
  CCloudFileSystem(CSystem* system, const CString& sectionName, const CString& typeName);

  DWORD m_dwWriteStrategy = 0;
  DWORD m_dwWritableBuckets = 0;
  DWORD m_dwBlockSize = 0;
  DWORD m_dwMaxBlocksPerObject = 0;
  DWORD m_dwBlockUploadThreshold = 0;
  DWORD m_dwReadTransferUnitSize = ReadTransferUnitDefault;
  DWORD m_dwStreamingReadThreshold = 0;
  DWORD m_dwReadTransferSize = 0;
  DWORD m_dwReadDispatchSize = 0;
  DWORD m_dwReadDispatchCount = 0;
  DWORD m_dwKeepOldFileVersions = 0;
  ULONGLONG m_nNextBlock = NoBlock;         // guarded by m_cs
  ULONGLONG m_nPrimaryWrittenBytes = 0;     // guarded by m_cs
  ULONGLONG m_nReservedBytes = 0;           // guarded by m_cs
  DWORD m_dwPendingReservations = 0;        // guarded by m_cs
  bool m_bAlertOverride = false;
  CSystem* m_pSystem;
  CString m_strSectionName;
  CString m_strTypeName;
  // Never held together with the base lock of CArchiveFileSystem.
  CCriticalSection m_cs;

 private:
  // The two internal operations (the container listing and the fragment-written check), run
  // by ThreadProc (CloudLookup.cpp).
  CStatus InternalListing(CCloudFileSystemOperation& op);
  CStatus InternalFragmentCheck(CCloudFileSystemOperation& op);
  CStatus SetReadSetting(DWORD& member, DWORD value, bool valid, const CString& name);
};
