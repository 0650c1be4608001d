/*
 * Carries the drive operations that are alike for every cloud back-end and receives the storage
 * library's transfer callbacks. A drive operation takes the operation lock, announces itself and
 * works on the medium it names, while the static callbacks arrive on library threads and forward
 * to the per-operation record or, where none is handed over, to the connection itself. The two
 * sides meet in the maps of active transfers, guarded by m_csMaps, and in a count of readers that
 * still hold a record. Demount waits for those maps to empty, and destruction waits for that count
 * to reach 0.
 */
#include "CloudConnection.h"

#include "CloudContainer.h"
#include "DeviceRecords.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/System.h"

namespace {

// These run on the storage library's threads: whatever goes wrong in a hook is reported here and
// goes no further, since an exception would unwind into the library's worker.
template <class F>
void Guarded(F&& f) noexcept {
  // The lambda runs before this call returns, so callers may capture their locals and parameters
  // by reference.
  CStatus status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    f();
    return {};
  });
  if (status.Failed()) {
    // Logging can throw too, and an exception leaving a noexcept function ends the process, so a
    // failure to log is dropped.
    try {
      CEventLog::LogStatus(status);
    } catch (...) {
    }
  }
}

// A cast from void* adjusts no address: the pointer must have been a CCloudTransferContext* when
// it became void*, or the hooks would be called through a wrong address.
CCloudTransferContext* Record(void* pContext) { return static_cast<CCloudTransferContext*>(pContext); }
CCloudConnection* Connection(void* pUser) { return static_cast<CCloudConnection*>(pUser); }

// Trace ids of reading the last written block.
constexpr DWORD kTraceReadLastWrittenBlock = 0x40068;
constexpr DWORD kTraceLastWrittenBlock = 0x40069;
constexpr DWORD kTraceNoBlockWritten = 0x40032;
constexpr DWORD kTraceReadLastWrittenBlockFailed = 0xC0040069;

}  // namespace

// A block number as the container attribute holds it ("%I64u"): white space, then decimal digits
// up to the first character that cannot continue the number. A sign, or more digits than 64 bits
// hold, is refused: the scanner would wrap either round to a block number nobody wrote, and the
// medium would go on from there.
bool CCloudConnection::ScanBlockNumber(const CString& strText, ULONGLONG& nValue) {
  const int nLength = strText.GetLength();
  int i = 0;
  while (i < nLength && kv::IsSpaceChar(strText[i])) ++i;
  // Demanding a digit here refuses empty text, blanks alone, "-5" and "+5". After the first digit,
  // other characters merely end the number, so " 12ab" gives 12.
  if (i == nLength || strText[i] < u'0' || strText[i] > u'9') return false;
  ULONGLONG n = 0;
  for (; i < nLength && strText[i] >= u'0' && strText[i] <= u'9'; ++i) {
    const ULONGLONG nDigit = ULONGLONG(strText[i] - u'0');
    // Tests before multiplying, as the product itself could wrap. With n = 1844674407370955161,
    // digit 5 gives exactly the 64-bit maximum and passes; for digit 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (n > (~0ull - nDigit) / 10) return false;
    n = n * 10 + nDigit;
  }
  // Written only on success, so a refused text leaves the caller's value untouched.
  nValue = n;
  return true;
}

CCloudTransferContext::~CCloudTransferContext() = default;

// The hooks do nothing by default, so a record for a read need not override those of the write
// path, nor the reverse.
void CCloudTransferContext::ByteRangeDownloaded(CCloudConnection*, void*, const char*, std::uint16_t) {}

std::int32_t CCloudTransferContext::ObjectDownloaded(CCloudConnection*) { return 0; }

void CCloudTransferContext::BlockUploaded(CCloudConnection*, void*, const char16_t*, const char*) {}

CCloudTransferContext::CBackgroundOperationContext CCloudTransferContext::BackgroundUploadStarted(
    CCloudConnection*, const char16_t*, const char*) {
  return {};
}

CCloudConnection::CCloudConnection(CSystem* system, BYTE deviceNumber) : CObjectConnection(system, deviceNumber) {}

// The derived part is already destroyed when this body runs. A derived connection whose members a
// late callback may use must therefore call AwaitReaders in its own destructor; this second wait
// then returns at once.
CCloudConnection::~CCloudConnection() { AwaitReaders(); }

void CCloudConnection::AwaitReaders() {
  std::unique_lock<std::mutex> g(m_readerLock);
  m_readerGone.wait(g, [this] { return m_nReaderHolds == 0; });
}

void CCloudConnection::ReaderHolds() {
  std::lock_guard<std::mutex> g(m_readerLock);
  ++m_nReaderHolds;
}

void CCloudConnection::ReaderLetGo() {
  std::lock_guard<std::mutex> g(m_readerLock);
  // The test for 0 keeps an unmatched release from wrapping the unsigned count, which would make
  // AwaitReaders wait forever. Notifying under the lock keeps the waiter, and with it the
  // destruction of the condition variable, back until notify_all has returned.
  if (m_nReaderHolds && --m_nReaderHolds == 0) m_readerGone.notify_all();
}

CStatus CCloudConnection::RejectDeviceCommand() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }

bool CCloudConnection::MarkProtectedTransfer(_KV_TRANSFER_RECORD& record) {
  const bool bEnabled = LBPEnabled();
  // Only ever sets the flag: a record that arrives with it set keeps it even while protection is
  // off.
  if (bEnabled) record.Flags |= _KV_TRANSFER_RECORD::Protected;
  return bEnabled;
}

CMedium* CCloudConnection::GetDataMedium() {
  CMedium* pMedium = GetMedium();
  // The cast gives null for an empty drive or a medium of another kind, and both are then returned
  // as they are.
  auto* pContainer = dynamic_cast<CCloudContainer*>(pMedium);
  if (pContainer && pContainer->IsMetadataContainer()) return nullptr;
  return pMedium;
}

bool CCloudConnection::ReportNoCapability() { return false; }

CCloudContainer* CCloudConnection::ContainerOf(COperation& op) {
  auto* pDriveOp = dynamic_cast<CDriveOperation*>(&op);
  return pDriveOp ? dynamic_cast<CCloudContainer*>(pDriveOp->GetMedium()) : nullptr;
}

CStatus CCloudConnection::OpDemount(COperation& op) {
  CSingleLock lock(&GetOperationLock(), TRUE);
  CStatus status = NotifyOperation(NotifyDemount);
  if (status.Failed()) return status;

  // Background completions still refer to the mounted container and to this connection. They
  // never take the operation lock, so holding it here lets them finish while no new drive
  // operation can start.
  CSingleLock maps(&m_csMaps, TRUE);
  // One wake proves little, since the event is also set when a single range or block ends, so both
  // maps are looked at again under their lock.
  while (!m_mapActiveReads.empty() || !m_mapActiveUploads.empty()) {
    // The callbacks need m_csMaps to remove their entries, so waiting with it held would never
    // end. A change that falls between this unlock and the wait is not lost: the event stays set
    // until a waiter takes it.
    maps.Unlock();
    m_evtChanged.Lock(INFINITE);
    maps.Lock();
  }
  maps.Unlock();

  return CObjectConnection::OpDemount(op);
}

CStatus CCloudConnection::OpReadLastWrittenBlock(COperation& op) {
  CTrace& trace = GetSystem()->GetTrace();
  const CTraceLoggable* pSource = this;
  trace.Write(pSource, kTraceReadLastWrittenBlock);

  auto* pDriveOp = dynamic_cast<CDriveOperation*>(&op);
  CMedium* pMedium = pDriveOp ? pDriveOp->GetMedium() : nullptr;
  // The fallback partition never reaches a medium: without a drive operation ContainerOf finds no
  // container and the operation fails first.
  const DWORD nPartition = pDriveOp ? pDriveOp->GetPartition() : 1;

  CStatus status;
  {
    CSingleLock lock(&GetOperationLock(), TRUE);
    status = NotifyOperation(NotifyRead);
    if (status.Succeeded()) {
      // A container found here means pMedium is not null either, as both come from the same
      // operation. The uses of pMedium below rest on that.
      CCloudContainer* pContainer = ContainerOf(op);
      if (!pContainer)
        status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"medium"));
      else
        status = pContainer->DownloadAttributes();
      if (status.Succeeded()) {
        // Read only after the attributes were downloaded, so the answer comes from the store. An
        // empty value counts as nothing written yet, not as an error; "1234" sets block 1234.
        const CString strValue = pContainer->GetAttribute(CString(CCloudContainer::LastWrittenBlockAttribute));
        if (strValue.IsEmpty()) {
          status = pMedium->SetLastWrittenBlock(nPartition, CMedium::NoBlock);
        } else {
          ULONGLONG nBlock = 0;
          if (ScanBlockNumber(strValue, nBlock))
            status = pMedium->SetLastWrittenBlock(nPartition, nBlock);
          else
            status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NotANumber, strValue,
                                      CString(u"last written block"));
        }
      }
    }
    // Reached on success and on every failure above, so the drive does not stay announced as
    // reading.
    NotifyIdle();
  }

  if (status.Failed()) {
    trace.Write(pSource, kTraceReadLastWrittenBlockFailed);
    // On failure the operation is not completed here; the status goes back to the caller.
    if (GetCachedOperations().FailAllCachedOperations(status)) ConditionallySaveStatus(status, pMedium);
    return status;
  }

  const ULONGLONG nLast = pMedium->GetLastWrittenBlock(nPartition);
  trace.Write(pSource, nLast == CMedium::NoBlock ? kTraceNoBlockWritten : kTraceLastWrittenBlock, nLast);
  op.Complete(status);
  return status;
}

// The write path lives in CloudWritePath.cpp, the read path in CloudReadPath.cpp and the cartridge
// operations in CloudCartridgeOperations.cpp.

void CCloudConnection::ThrottleTransfer(void* pUser, std::uint64_t nDownloaded, std::uint64_t nUploaded) {
  CCloudConnection* pConnection = Connection(pUser);
  if (!pConnection) return;
  Guarded([&] {
    // One of the two counts is 0: a transfer is either a download or an upload.
    if (nDownloaded)
      pConnection->ThrottleDownloadRate(nDownloaded, nUploaded, pUser);
    else if (nUploaded)
      pConnection->ThrottleUploadRate(nUploaded, nUploaded, pUser);
  });
}

void CCloudConnection::OnByteRangeDownloaded(void* pUser, void* pRange, const char* pszError,
                                             std::uint16_t nHttpStatus, void* pContext) {
  CCloudTransferContext* pRecord = Record(pContext);
  if (!pRecord) return;
  Guarded([&] { pRecord->ByteRangeDownloaded(Connection(pUser), pRange, pszError, nHttpStatus); });
}

std::int32_t CCloudConnection::OnObjectDownloaded(void* pUser, void* pContext) {
  CCloudTransferContext* pRecord = Record(pContext);
  // Stays 0 when there is no record or the hook throws, the same answer as the default hook's.
  std::int32_t result = 0;
  if (pRecord) Guarded([&] { result = pRecord->ObjectDownloaded(Connection(pUser)); });
  return result;
}

void CCloudConnection::OnBlockUploaded(void* pUser, void* pUpload, const char16_t* pszOperation,
                                       const char* pszError, void* pContext) {
  CCloudTransferContext* pRecord = Record(pContext);
  if (!pRecord) return;
  Guarded([&] { pRecord->BlockUploaded(Connection(pUser), pUpload, pszOperation, pszError); });
}

CCloudConnection::CBackgroundOperationContext CCloudConnection::OnBackgroundUploadStarted(void* pUser,
                                                                                         const char16_t* pszObjectName,
                                                                                         const char* pszError,
                                                                                         void* pContext) {
  CCloudTransferContext* pRecord = Record(pContext);
  // Handed back empty when there is no record or the hook throws.
  CBackgroundOperationContext context;
  if (pRecord)
    Guarded([&] { context = pRecord->BackgroundUploadStarted(Connection(pUser), pszObjectName, pszError); });
  return context;
}

void CCloudConnection::OnBackgroundUploadCompleted(void* pUser, CString strObjectName, const char* pszError,
                                                   CBackgroundOperationContext context, std::uint64_t nFirstBlock,
                                                   std::uint64_t nBlockCount, std::uint32_t dwWriteStrategy,
                                                   std::uint32_t dwKeepCount) {
  CCloudConnection* pConnection = Connection(pUser);
  if (!pConnection) return;
  Guarded([&] {
    // The context is moved on, so whatever it owns passes to the completion and is not kept here.
    pConnection->BackgroundUploadCompleted(strObjectName, pszError, std::move(context), nFirstBlock, nBlockCount,
                                           dwWriteStrategy, dwKeepCount);
  });
}

CStatus CCloudConnection::FillDeviceIdentity() {
  cloud::CDeviceIdentity identity;
  identity.strVendor = CString(u"Korvane");
  // A virtual call, pure in this class, so the identity can be filled only once the derived
  // connection is being constructed, not from this class's constructor.
  identity.strProduct = GetTypeName();
  identity.nCookie = GetUICookie();
  identity.strSerial = cloud::DefaultDeviceSerial(GetSystem()->GetSystemID(), GetDeviceNumber());
  return cloud::WriteDeviceRecord(GetDeviceIdentity(), identity);
}
