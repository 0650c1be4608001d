#include "CloudConnection.h"

#include "KVService/EventLog.h"

namespace {

// These run on the storage library's threads: whatever goes wrong in a hook is reported here and
// goes no further, since an exception would unwind into the library's worker.
template <class F>
void Guarded(F&& f) noexcept {
  CStatus status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    f();
    return {};
  });
  if (status.Failed()) {
    try {
      CEventLog::LogStatus(status);
    } catch (...) {
    }
  }
}

CCloudTransferContext* Record(void* pContext) { return static_cast<CCloudTransferContext*>(pContext); }
CCloudConnection* Connection(void* pUser) { return static_cast<CCloudConnection*>(pUser); }

}  // namespace

CCloudTransferContext::~CCloudTransferContext() = default;

void CCloudTransferContext::ByteRangeDownloaded(CCloudConnection*, void*, const char*, std::uint16_t) {}

std::int32_t CCloudTransferContext::ObjectDownloaded(CCloudConnection*) { return 0; }

void CCloudTransferContext::BlockUploaded(CCloudConnection*, void*, const char16_t*, const char*) {}

CCloudTransferContext::CBackgroundOperationContext CCloudTransferContext::BackgroundUploadStarted(
    CCloudConnection*, const char16_t*, const char*) {
  return {};
}

CCloudConnection::~CCloudConnection() = default;

void CCloudConnection::BackgroundUploadCompleted(const CString&, const char*, CBackgroundOperationContext,
                                                 std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t) {}

void CCloudConnection::ThrottleTransfer(void* pUser, std::uint64_t nDownloaded, std::uint64_t nUploaded) {
  CCloudConnection* pConnection = Connection(pUser);
  if (!pConnection) return;
  Guarded([&] {
    // One of the two counts is 0: a transfer is either a download or an upload.
    if (nDownloaded)
      pConnection->ThrottleDownloadRate(nDownloaded, nUploaded);
    else if (nUploaded)
      pConnection->ThrottleUploadRate(nUploaded, nUploaded);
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
    pConnection->BackgroundUploadCompleted(strObjectName, pszError, std::move(context), nFirstBlock, nBlockCount,
                                           dwWriteStrategy, dwKeepCount);
  });
}
