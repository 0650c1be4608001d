// The provider-neutral "drive" of the cloud back-ends, and the callbacks through which the storage
// libraries report transfers back to it.
//
// The archive service mounts a container on a connection and drives reads, writes, demounts and
// cartridge operations through its drive operations, as it drives a tape drive. The connection
// turns them into operations on cloud objects and keeps the bookkeeping that lets transfers go
// on in the background: the maps of reads, byte-range downloads and uploads in flight, the busy
// names, one event and one lock. Each provider derives its own connection and supplies the type
// name, the default block size, the device identity and the two rate throttles.
//
// Locks: a drive operation holds the drive's operation lock for its whole run; the storage
// libraries' callbacks take only m_csMaps and never the operation lock, so an operation that
// holds the operation lock can wait for them. When both are held, the operation lock comes
// first.
//
// A cloud object's transfer helpers hand the static callbacks below to the object reader and
// writer, always the same way, so every transfer of every provider comes back through one place.
// The library calls them on its own threads with the connection as the user pointer and the
// per-operation record (a CCloudTransferContext) as the reader's or writer's context. Those that
// carry the record call its hooks; the rate callback and the background completion, which only
// know the connection, call the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "CloudFrameworkApi.h"
#include "CloudInterface.h"
#include "CloudObject.h"
#include "KVService/Drive.h"
#include "KVService/Operation.h"
#include "KVService/Status.h"
#include "TraceClock.h"
#include "Win/CString.h"
#include "Win/Sync.h"
#include "refcnt_ptr.h"

// The cartridge opcodes the cloud file system issues. The first three are served by the
// back-end's connection (its container's existence, creation and finalisation), the others by
// every cloud connection itself.
namespace cloudop {
enum : DWORD {
  ContainerExists = 100,
  CreateContainer = 101,
  Finalise = 102,
  FragmentCheck = 103,
  FileRename = 104,
  FileDelete = 105,
  FileSecurity = 106,
  DirectoryRename = 107,
  DirectoryDelete = 108,
  DirectorySecurity = 109,
  ObjectScan = 110,
  ObjectProperty = 111,
};
}  // namespace cloudop

class CBlockBuffer;
class CCloudConnection;
class CCloudContainer;
class CCloudReadContext;
class CUserGeneration;

// The per-operation record a read or write hands to the cloud object's transfer helpers. It is the
// context value of the object's reader or writer and comes back with every callback, so it must
// outlive the transfers started with it. The pointer the library holds is exactly this record:
// a class that derives from it among other bases must pass this base, not another one.
class CCloudTransferContext {
 public:
  using CBackgroundOperationContext = CCloudInterface::CObjectWriter::CBackgroundOperationContext;

  explicit CCloudTransferContext(CBlockBuffer* pBlockBuffer = nullptr) : m_pBlockBuffer(pBlockBuffer) {}
  virtual ~CCloudTransferContext();
  CCloudTransferContext(const CCloudTransferContext&) = delete;
  CCloudTransferContext& operator=(const CCloudTransferContext&) = delete;

  // The buffer the transfer moves data through; an upload reports the archive's progress to it.
  CBlockBuffer* GetBlockBuffer() const { return m_pBlockBuffer; }
  void SetBlockBuffer(CBlockBuffer* pBlockBuffer) { m_pBlockBuffer = pBlockBuffer; }

  // Hooks of the read path: one byte range has ended (HTTP status 200 when no error was recorded),
  // and the whole series of ranges has ended (the result goes back through the reader's Finish).
  virtual void ByteRangeDownloaded(CCloudConnection* pConnection, void* pRange, const char* pszError,
                                   std::uint16_t nHttpStatus);
  virtual std::int32_t ObjectDownloaded(CCloudConnection* pConnection);
  // Hooks of the write path: one request of an upload has ended, and the background part of an
  // upload (the last request of the object) has begun.
  virtual void BlockUploaded(CCloudConnection* pConnection, void* pUpload, const char16_t* pszOperation,
                             const char* pszError);
  virtual CBackgroundOperationContext BackgroundUploadStarted(CCloudConnection* pConnection,
                                                              const char16_t* pszObjectName, const char* pszError);

 private:
  CBlockBuffer* m_pBlockBuffer;
};

class CLOUDFRAMEWORK_API CCloudConnection : public CObjectConnection {
 public:
  using CBackgroundOperationContext = CCloudInterface::CObjectWriter::CBackgroundOperationContext;

  // The kinds a drive operation announces itself with (CDrive::NotifyOperation).
  static constexpr DWORD NotifyDemount = 3;
  static constexpr DWORD NotifyRead = 5;
  static constexpr DWORD NotifyWrite = 8;

  // The back-end's side of the container opcodes: its container, whether that exists in the
  // store, how a missing one is made and the object limit it keeps.
  class CContainerControl {
   public:
    virtual ~CContainerControl() = default;
    virtual CCloudContainer& Container() = 0;
    virtual CStatus Exists(bool& bExists) = 0;
    virtual CStatus Create() = 0;
    virtual DWORD GetMaxObjectCount() const = 0;
  };

  // deviceNumber: the connection's number among the system's drives, given by the endpoint that
  // makes it.
  CCloudConnection(CSystem* system, BYTE deviceNumber);
  // Waits for the readers that still hold a read's record: a reader's finish callback may come
  // after the read operation has ended, and it uses the connection's maps.
  ~CCloudConnection() override;
  // The same wait, for a derived connection to call first in its own destructor.
  void AwaitReaders();

  // --- drive operations, in the order of the drive's table
  CString GetTypeName() override = 0;
  // A connection takes no device commands: 0xC00003ED.
  CStatus RejectDeviceCommand() override;
  // Marks a transfer as carrying protection codes while logical block protection is on; answers
  // whether it is.
  bool MarkProtectedTransfer(_KV_TRANSFER_RECORD& record) override;
  CStatus GetDefaultBlockSize(DWORD& size) override = 0;
  CStatus GetDefaultBlockSize(CMedium* medium, DWORD& size) override = 0;
  // The mounted container, unless it holds a file system's metadata rather than a volume's data.
  CMedium* GetDataMedium() override;
  bool ReportNoCapability() override;
  // Waits until no read and no upload is in flight, then demounts.
  CStatus OpDemount(COperation& op) override;
  // Sets the medium's last written block of the operation's partition from the container
  // attribute "Korvane_LastWrittenBlock".
  CStatus OpReadLastWrittenBlock(COperation& op) override;
  CStatus OpReadBlocks(COperation& op) override;
  CStatus OpWriteBlocks(COperation& op) override;
  CStatus OpCartridgeOperation(COperation& op) override;
  CStatus InitialiseDeviceIdentity() override = 0;

  // The rate callback of every transfer: (connection, bytes downloaded, bytes uploaded). The
  // connection is handed on to the throttle as it came.
  static void ThrottleTransfer(void* pUser, std::uint64_t nDownloaded, std::uint64_t nUploaded);
  // The reader's range completion: (connection, range record, error or none, HTTP status, record).
  static void OnByteRangeDownloaded(void* pUser, void* pRange, const char* pszError, std::uint16_t nHttpStatus,
                                    void* pContext);
  // The reader's done callback: (connection, record).
  static std::int32_t OnObjectDownloaded(void* pUser, void* pContext);
  // The writer's completion: (connection, upload record, operation word, error or none, record).
  static void OnBlockUploaded(void* pUser, void* pUpload, const char16_t* pszOperation, const char* pszError,
                              void* pContext);
  // The writer's background start: (connection, object name, error or none, record).
  static CBackgroundOperationContext OnBackgroundUploadStarted(void* pUser, const char16_t* pszObjectName,
                                                               const char* pszError, void* pContext);
  // The writer's background completion: (connection, object name, error or none, the context the
  // start returned, first block, block count, write strategy, keep count).
  static void OnBackgroundUploadCompleted(void* pUser, CString strObjectName, const char* pszError,
                                          CBackgroundOperationContext context, std::uint64_t nFirstBlock,
                                          std::uint64_t nBlockCount, std::uint32_t dwWriteStrategy,
                                          std::uint32_t dwKeepCount);

  DWORD GetRequestsPerConnection() const { return m_nRequestsPerConnection; }

  // The listing callback of the object scan (cartridge opcode 110): turns each listed object into
  // a fragment or directory entry of the listing context (a CCloudListObjectsContext) and answers
  // the context's stop flag.
  static bool OnObjectListed(void* pUser, void* pContext, const char16_t* pszOperation, const char16_t* pszObjectName,
                             const char* pszError, std::uint32_t dwNameFormat, std::uint64_t nValue,
                             CCloudInterface::TimesGetter pfnTimes, CCloudInterface::MetadataGetter pfnGetMetadata,
                             CCloudInterface::MetadataSetter pfnSetMetadata,
                             CCloudInterface::MetadataUploader pfnUploadMetadata, void* pItem);
  // Whether the object of a file version is already stored; when it is and the version has a
  // run of blocks (nFirstBlock not 0), the run passes through the container's block-upload
  // bookkeeping as if it had just been uploaded.
  void CheckFragmentObject(CStatus& status, CMedium* pMedium, CUserGeneration* pFile, ULONGLONG nFirstBlock,
                           bool* pbResult);
  // A block number as the store keeps it in metadata ("%I64u"); false when the text is none.
  static bool ScanBlockNumber(const CString& strText, ULONGLONG& nValue);

  // The read path's ends (CloudReadPath.cpp): one byte range of a read has ended (the reader's
  // range callback, with the read's record), the read's series has ended (the finish callback),
  // and the wait of a read's caller until no range of its buffer is in flight, which removes the
  // read's entry and answers its status.
  void ByteRangeDownloaded(CCloudReadContext& read, void* pRange, const char* pszError, std::uint16_t nHttpStatus);
  std::int32_t ObjectDownloaded(CCloudReadContext& read);
  CStatus AwaitByteRangeDownloads(COperation& op);
  // The end of an asynchronous read, run once by whoever sees the last of its finish callback,
  // its dispatch and its ranges: the read entry goes, the outcome is reported and a restore that
  // waits for it is completed.
  void EndOfRead(CCloudReadContext& read);

  // --- busy names: an upload of a file and the namespace operations on it wait for each other
  // One more holder of the name.
  void AddBusyName(const CString& strName);
  // True when the name is held: the operation is parked on it and its caller returns without
  // completing it.
  bool ParkIfBusy(const CString& strName, COperation& op);
  // One holder lets the name go; when none is left, the operations parked on it run again.
  void ReleaseBusyName(const CString& strName);
  // The failure of the last write of the file whose anchored name this is, when its upload failed
  // after the write operation ended (the last request runs in the background), taken once; a
  // success when it did not fail. Whoever waits for the name to be let go reads here how the
  // file's own upload ended: the container's alert keeps only the first failure of all files.
  CStatus TakeUploadFailure(const CString& strName);
  // ParkIfBusy for the name and, through the volume's kernel interface, each of its ancestors.
  bool ParkIfBusyOrAncestorBusy(CKernelInterface* pKernel, const CString& strName, DWORD dwGeneration,
                                COperation& op);

  // The listing callback of the removal of superseded object versions, and the completion of one
  // delete it starts.
  static bool OnVersionListed(void* pUser, void* pContext, const char16_t* pszOperation, const char16_t* pszObjectName,
                              const char* pszError, std::uint32_t dwNameFormat, std::uint64_t nValue,
                              CCloudInterface::TimesGetter pfnTimes, CCloudInterface::MetadataGetter pfnGetMetadata,
                              CCloudInterface::MetadataSetter pfnSetMetadata,
                              CCloudInterface::MetadataUploader pfnUploadMetadata, void* pItem);
  static void OnVersionDeleted(void* pUser, void* pContext, const char16_t* pszOperation, const char16_t* pszObjectName,
                               const char* pszError);

 protected:
  // The drive's identity as every cloud connection shows it: vendor "Korvane", the connection's
  // type name as product, serial "<system identity>-<drive number>". Fails with the copy's
  // error when the serial does not fit its field.
  CStatus FillDeviceIdentity();

  // One read operation in flight.
  struct CActiveRead {
    CStatus status;                       // the read's result so far
    CTraceClock::time_point tStart = 0;   // for the transfer-rate traces
    COperationStatus servedOperation;     // the operation the drive operation serves
    COperationStatus driveOperation;      // the drive operation itself
    refcnt_ptr<CCloudObject> pObject;     // keeps the object being read alive
  };
  // One write operation whose upload is still running.
  struct CActiveUpload {
    ULONGLONG nTotalBytes = 0;
    CString strBusyName;                  // the file's anchored name; empty for system files
    CTraceClock::time_point tStart = 0;
    DWORD nPendingUploads = 0;            // block uploads not yet ended
    refcnt_ptr<CCloudObject> pObject;     // keeps the object being written alive
    // The writer's context record of the write; see m_mapRetiredRecords.
    std::shared_ptr<CCloudTransferContext> pRecord;
  };
  // A byte-range download: (block buffer, byte offset) -> (done, length).
  using CByteRangeKey = std::pair<CBlockBuffer*, ULONGLONG>;
  struct CByteRange {
    bool bDone = false;
    DWORD nLength = 0;
  };
  // Operations parked on a busy name, in the operations' own order.
  struct COperationOrder {
    bool operator()(const COperation* a, const COperation* b) const { return *a < *b; }
  };
  using CParkedOperations = std::set<COperation*, COperationOrder>;

  // The derived connection limits its transfer rates through the mounted container's byte-rate
  // hooks: (bytes downloaded, bytes uploaded, the connection as the library passed it), and for
  // uploads (bytes uploaded, bytes uploaded, the connection).
  virtual void ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG nBytesAgain, void* pUser) = 0;
  virtual void ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG nUploaded, void* pUser) = 0;
  // Hook of the write path until the background uploads give the completion its own body: the
  // background part of an upload has ended. The record of the write is not handed back here,
  // only the context its start returned.
  virtual void BackgroundUploadCompleted(const CString& strObjectName, const char* pszError,
                                         CBackgroundOperationContext context, std::uint64_t nFirstBlock,
                                         std::uint64_t nBlockCount, std::uint32_t dwWriteStrategy,
                                         std::uint32_t dwKeepCount);

  // The write path and the background uploads keep their helpers out of this header.
  friend class CCloudWritePath;

  // The container a drive operation names, or none when it names no cloud container.
  static CCloudContainer* ContainerOf(COperation& op);

  // --- what every back-end's connection does alike for its own container (ContainerOpcodes.cpp)

  // The opcodes a back-end's connection serves itself: 6 (write the volume's attributes) and
  // ContainerExists, CreateContainer and Finalise.
  static bool IsContainerOpcode(COperation& op);
  // Serves one of them under the operation lock; pControl is none when the operation's medium
  // is not the back-end's container (pszWhat names what was asked). With bStoreLabel opcode 6
  // stores the container's attributes before the medium's label is written, so that a volume
  // formatted and not yet written is found again after a restart.
  CStatus ServeContainerOpcode(COperation& op, CContainerControl* pControl, bool bStoreLabel, const char16_t* pszWhat);
  // A count kept in a container attribute ("%u"); a text that is not one number fails with
  // 0xC0000898 naming the text and pszWhat.
  static CStatus ScanAttributeCount(const char* file, int line, const CString& strText, const char16_t* pszWhat,
                                    DWORD& nValue);
  // A back-end's mount, under the operation lock: the drive is announced, prepare readies the
  // operation's medium (none when it is no cloud container: prepare fails), then the settings of
  // strSection are read: "Requests Per Connection" (32 unless set) and the two byte rates, each
  // keeping its current value unless set. A failure leaves the drive idle; on success the
  // object connection's mount takes the medium.
  CStatus MountContainer(COperation& op, const std::function<CStatus(CCloudContainer*)>& prepare,
                         const CString& strSection, std::atomic<DWORD>& dwUploadRate,
                         std::atomic<DWORD>& dwDownloadRate);
  // A container's object limit: its "Korvane_MaxObjectCount" or, when it has none, strKey of
  // strSection with nCount as default.
  CStatus ReadMaxObjectCount(const CCloudContainer& container, const CString& strSection, const CString& strKey,
                             DWORD& nCount);
  // The mounted container's "Korvane_BlockSize"; bSet is false when it has none.
  CStatus ReadMountedBlockSize(DWORD& size, bool& bSet);
  // A container has no fixed size: 0 and, when asked, 0 left.
  static CStatus NoCapacity(ULONGLONG& capacity, ULONGLONG* remaining);
  // The mounted container's byte-rate hooks with the connection's rates.
  void ThrottleMountedUploads(DWORD dwRate, ULONGLONG nBytes);
  void ThrottleMountedDownloads(DWORD dwRate, ULONGLONG nBytes);

  // Request limit handed to the container's throttling hooks before every batch of requests.
  DWORD m_nRequestsPerConnection = 0;
  // "Byte Range Downloads"
  std::map<CByteRangeKey, CByteRange> m_mapByteRangeDownloads;
  // "Active Objects" / "Active Downloads": one entry per read operation in flight.
  std::map<COperation*, CActiveRead> m_mapActiveReads;
  // "Active Objects": one entry per write whose upload is still running, by operation key.
  std::map<ULONGLONG, CActiveUpload> m_mapActiveUploads;
  // Names an upload or a namespace operation is using; one entry per holder.
  std::multimap<CString, CParkedOperations> m_mapBusyNames;
  // Set whenever byte ranges or an upload leave their map, an upload's pending count drops or a
  // read's finish callback ends. Auto-reset: every waiter looks again after each wake.
  CEvent m_evtChanged;
  // Records of failed writes whose writer may still call back: a writer that has taken a request
  // reports its end through the background callbacks even after the write gave up, and it hands
  // them the record. Freed by that background completion, or with the connection.
  std::map<ULONGLONG, std::shared_ptr<CCloudTransferContext>> m_mapRetiredRecords;
  // Failures of uploads that ended in the background, by the file's anchored name: the first of
  // the write (a block's, before the completion's), until TakeUploadFailure or the file's next
  // write. Failures of system files (no busy name) are not kept: nobody waits for them.
  std::map<CString, CStatus> m_mapUploadFailures;
  // Keeps the upload's failure for the name unless one is kept already; true when kept (the
  // name is a file's), so that the failure is told with its file, not as an event beside it.
  bool KeepUploadFailure(const CString& strName, const CStatus& status);
  // Guards the maps above and their entries; never held while waiting.
  CCriticalSection m_csMaps;

  // Readers that hold a read's record until their finish callback has run. The count drops as
  // the last thing such a callback does with the connection, under m_readerLock, so that a
  // destructor that has seen it reach 0 is past every use.
  void ReaderHolds();
  void ReaderLetGo();
  std::mutex m_readerLock;
  std::condition_variable m_readerGone;
  std::size_t m_nReaderHolds = 0;
};
