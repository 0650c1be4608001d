// The record of one block read of a cloud connection.
//
// The read hands it to the object's reader as the reader's context, so every range and the end
// of the series come back with it. It is counted: the drive operation holds one count while it
// runs, and the reader one from the first request it is given until its finish callback has run.
// Whatever it keeps must stay valid until both are gone.
#pragma once

#include <atomic>

#include "CloudConnection.h"
#include "KVService/Operation.h"
#include "TraceClock.h"
#include "Win/CString.h"

class CCloudFileSystemOperation;

class CCloudReadContext : public CCloudTransferContext {
 public:
  CCloudReadContext(COperation& op, CBlockBuffer* pBuffer, ULONGLONG nStart, ULONGLONG nCount, DWORD dwMode,
                    bool bSystemFile, const CString& strDisplayName, COperationStatus served,
                    CCloudFileSystemOperation* pRestore);
  ~CCloudReadContext() override;

  void AddRef() { m_nRefs.fetch_add(1); }
  void Release() {
    if (m_nRefs.fetch_sub(1) == 1) delete this;
  }

  void ByteRangeDownloaded(CCloudConnection* pConnection, void* pRange, const char* pszError,
                           std::uint16_t nHttpStatus) override;
  std::int32_t ObjectDownloaded(CCloudConnection* pConnection) override;

  COperation* const m_pOperation;        // the read's key in the connection's maps
  const COperationStatus m_operation;    // keeps the drive operation alive while the record is
  const ULONGLONG m_nStart;
  const ULONGLONG m_nCount;
  const DWORD m_dwMode;
  const bool m_bSystemFile;
  const CString m_strDisplayName;        // of the buffer's file, for download errors
  const COperationStatus m_served;       // keeps the served operation alive
  CCloudFileSystemOperation* const m_pRestore;  // the served restore, or none
  CTraceClock::time_point m_tStart = 0;
  // The reader holds a count (its finish callback is still to come).
  bool m_bReaderHolds = false;
  // The read ended with a failure that its drive operation returned itself: a finish callback
  // that still arrives only lets the record go. Guarded by the connection's map lock.
  bool m_bAbandoned = false;

 private:
  std::atomic<LONG> m_nRefs{1};
};
