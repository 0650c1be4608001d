// The callbacks through which the storage libraries report transfers back to the connection.
//
// A cloud object's transfer helpers hand these static functions to the object reader and writer,
// always the same way, so every transfer of every provider comes back through one place. The
// library calls them on its own threads with the connection as the user pointer and the
// per-operation record (a CCloudTransferContext) as the reader's or writer's context.
//
// What the connection does with a finished byte range, a finished read, a stored block or a
// background upload belongs to the read and write paths, which are not here yet. Until they are,
// the callbacks only route: those that carry the per-operation record call its hooks, the two
// that do not (the rate callback and the background completion, which only know the connection)
// call the connection's. The read and write paths complete the class by filling these hooks or
// by giving the callbacks their own bodies; the helpers and the libraries need not change.
#pragma once

#include <cstdint>

#include "CloudInterface.h"
#include "KVService/Status.h"
#include "Win/CString.h"

class CBlockBuffer;
class CCloudConnection;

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

class CCloudConnection {
 public:
  using CBackgroundOperationContext = CCloudInterface::CObjectWriter::CBackgroundOperationContext;

  CCloudConnection() = default;
  virtual ~CCloudConnection();
  CCloudConnection(const CCloudConnection&) = delete;
  CCloudConnection& operator=(const CCloudConnection&) = delete;

  // The rate callback of every transfer: (connection, bytes downloaded, bytes uploaded).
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

 protected:
  // The derived connection limits its transfer rates through its container.
  virtual void ThrottleUploadRate(std::uint64_t nBytes, std::uint64_t nBytesAgain) = 0;
  virtual void ThrottleDownloadRate(std::uint64_t nDownloaded, std::uint64_t nUploaded) = 0;
  // Hook of the write path: the background part of an upload has ended. The record of the write
  // is not handed back here, only the context its start returned.
  virtual void BackgroundUploadCompleted(const CString& strObjectName, const char* pszError,
                                         CBackgroundOperationContext context, std::uint64_t nFirstBlock,
                                         std::uint64_t nBlockCount, std::uint32_t dwWriteStrategy,
                                         std::uint32_t dwKeepCount);
};
