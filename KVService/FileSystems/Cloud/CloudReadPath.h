// The record of one block read of a cloud connection.
//
// The read hands it to the object's reader as the reader's context, so every range and the end
// of the series come back with it. It is counted: the drive operation holds one count while it
// runs, the reader one from the first request it is given until its finish callback has run, and
// every range one until its callback is through. Whatever it keeps must stay valid until all are
// gone.
//
// A reader that has failed calls its finish callback as soon as nothing of its own is in flight,
// which can be while the drive operation is still handing it ranges. So the end of the read (the
// read entry removed, the failure reported, a restore completed) waits for the last of three: the
// finish callback, the end of the dispatch, and the return of the read's last range.
#pragma once

#include <atomic>

#include "CloudConnection.h"
#include "KVService/Operation.h"
#include "TraceClock.h"
#include "Win/CString.h"

class CCloudFileSystemOperation;
class CSystem;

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
  // The version text the object's answers must hold (empty: none is checked) and the object's
  // name, for the failure of an answer of another version. Set before the first range goes out.
  CString m_strVersion;
  CString m_strObjectName;
  CTraceClock::time_point m_tStart = 0;
  CSystem* m_pSystem = nullptr;  // whose watch times the writes of bytes taken in place
  // The reader holds a count (its finish callback is still to come).
  bool m_bReaderHolds = false;
  // The read ended with a failure that its drive operation returned itself: a finish callback
  // that still arrives only lets the record go. Guarded by the connection's map lock.
  bool m_bAbandoned = false;
  // What the end of the read waits for, and whether it has run; guarded by the map lock.
  bool m_bDispatching = true;    // the drive operation may still hand out ranges
  bool m_bFinished = false;      // the reader's finish callback has come
  DWORD m_nRangesOut = 0;        // ranges handed to the reader whose callback is not through
  bool m_bEnded = false;
  // True once, for the caller that saw the last of the three; under the map lock.
  bool TakeEnd() {
    if (m_bEnded || m_bDispatching || !m_bFinished || m_nRangesOut != 0) return false;
    m_bEnded = true;
    return true;
  }

 private:
  std::atomic<LONG> m_nRefs{1};
};
