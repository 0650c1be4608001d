#include "CloudObject.h"

#include <exception>
#include <utility>

#include "CloudConnection.h"
#include "KVService/BlockBuffer.h"
#include "KVService/Coding.h"
#include "KVService/Records.h"
#include "KVService/UserFile.h"
#include "StorageStatus.h"

namespace {

using CObjectReader = CCloudInterface::CObjectReader;
using CObjectWriter = CCloudInterface::CObjectWriter;

// The fragment size in the fixed 56 bytes of a generation's information. The field is read where
// it lies rather than through the record's decoder, which turns down a record whose linked name
// does not fit in the 56 bytes, and the name is of no interest here.
constexpr std::size_t kGenerationFragmentSizeAt = 40;

// The name for an error message; an object that cannot even say its name still gets its error.
CString NameForError(CCloudObject& object) noexcept {
  try {
    return object.GetName();
  } catch (...) {
    return CString();
  }
}

// Runs one call into the storage library. Whatever it throws becomes 0xC00032C9 with the
// library's text, the operation word and the object's name: the callers are the archive
// service's operation threads and must get a status back, never an unwinding stack.
template <class F>
CStatus StorageCall(CCloudObject& object, const CString& strOperation, F&& call) noexcept {
  try {
    try {
      return call();
    } catch (const std::exception& e) {
      return cloud::StorageCallFailed(__FILE__, __LINE__, e, strOperation, NameForError(object));
    } catch (...) {
      return cloud::StorageCallFailed(__FILE__, __LINE__, CString(u"unknown exception"), strOperation,
                                      NameForError(object));
    }
  } catch (...) {
    // Not even the error could be made: memory is gone.
    return CErrorGenMemory(__FILE__, __LINE__, 0);
  }
}

// A request the library turned down at once: no callback runs for it and the reason is the
// library's last recorded failure.
template <class T>
CStatus Refused(CCloudObject& object, T& library, const CString& strOperation) {
  return cloud::StorageCallFailed(__FILE__, __LINE__, CString::FromUtf8(library.ErrorText()), strOperation,
                                  NameForError(object));
}

}  // namespace

// Members go in reverse order of declaration, which lets the writer go and then the reader;
// the reader stays declared first for that reason.
CCloudObject::~CCloudObject() = default;

CCloudInterface::ProgressReporter CCloudObject::MakeProgressReporter(CCloudTransferContext* pContext,
                                                                    ULONGLONG nBlockIndex) {
  CBlockBuffer* pBuffer = pContext ? pContext->GetBlockBuffer() : nullptr;
  if (!pBuffer) return {};
  // Only a fragment of a user file has an archive progress; system files and streams do not.
  CFragmentFile* pFile = pBuffer->GetFragmentFile();
  if (!pFile) return {};

  // The service shows the progress of the whole file, not of this object: the object starts
  // nBlockIndex blocks into its fragment, and the fragment fragment-index fragments into the file.
  ULONGLONG nFragmentBase = 0;
  const DWORD nFragment = pFile->GetFragmentIndex();
  if (nFragment != 0) {
    auto* pGeneration = dynamic_cast<CUserGeneration*>(pFile);
    if (!pGeneration) return {};
    BYTE info[_KV_GENERATION_INFO::Size] = {};
    CStatus status = pGeneration->GetGenerationInfo(info, DWORD(sizeof info));
    if (status.Failed()) {
      // Wrong figures would be worse than none; the upload itself does not depend on them.
      status.Discard();
      return {};
    }
    nFragmentBase = ULONGLONG(nFragment) * kvs::GetU64(info + kGenerationFragmentSizeAt);
  }
  const ULONGLONG nBase = nFragmentBase + nBlockIndex * pBuffer->GetBlockSize();
  // The storage libraries report the bytes of this transfer reported before a call and the bytes
  // of the call, not a done/total pair: passed on as they come, the first report after the
  // first one would claim more bytes done than there are. The total is the file up to the end
  // of this fragment.
  const ULONGLONG nTotal = nFragmentBase + pBuffer->GetByteCount();

  return [pBuffer, nBase, nTotal](std::uint64_t nBefore, std::uint64_t nThisCall) {
    // Runs on the library's threads; progress is only shown, so a refusal changes nothing.
    try {
      const ULONGLONG nDone = nBase + nBefore + nThisCall;
      pBuffer->UpdateArchiveProgress(nDone < nTotal ? nDone : nTotal, nTotal).Discard();
    } catch (...) {
    }
  };
}

CStatus CCloudObject::CreateObjectReaderOnce(CCloudTransferContext* pContext, const CString& strOperation,
                                             const ReaderMaker& make) {
  // The reader's context is handed back to every callback of every read already started; a
  // later caller's context must not replace it under them.
  if (m_pObjectReader) return {};
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    refcnt_ptr<CObjectReader> reader;
    CStatus status = make(reader);
    if (status.Failed()) return status;
    if (!reader) return CErrorGenMemory(__FILE__, __LINE__, 0);
    reader->SetContext(pContext);
    if (!m_strRequiredKey.IsEmpty()) reader->RequireMetadata(m_strRequiredKey.ToUtf8(), m_strRequiredValue.ToUtf8());
    m_pObjectReader = std::move(reader);
    return {};
  });
}

void CCloudObject::RequireAttribute(const CString& strKey, const CString& strValue) {
  m_strRequiredKey = strKey;
  m_strRequiredValue = strValue;
  if (m_pObjectReader) m_pObjectReader->RequireMetadata(strKey.ToUtf8(), strValue.ToUtf8());
}

CString CCloudObject::ReaderOtherAttribute() noexcept {
  try {
    return m_pObjectReader ? CString::FromUtf8(m_pObjectReader->OtherMetadata()) : CString();
  } catch (...) {
    return CString();
  }
}

std::string CCloudObject::ReaderTransportReason() noexcept {
  try {
    return m_pObjectReader ? m_pObjectReader->TransportReason() : std::string();
  } catch (...) {
    return std::string();
  }
}

CStatus CCloudObject::CreateObjectWriterOnce(CCloudTransferContext* pContext, const CString& strOperation,
                                             const WriterMaker& make) {
  if (m_pObjectWriter) return {};
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    refcnt_ptr<CObjectWriter> writer;
    CStatus status = make(writer);
    if (status.Failed()) return status;
    if (!writer) return CErrorGenMemory(__FILE__, __LINE__, 0);
    writer->SetContext(pContext);
    m_pObjectWriter = std::move(writer);
    return {};
  });
}

CStatus CCloudObject::Download(CCloudTransferContext* pContext, void* pBuffer, ULONGLONG nOffset, ULONGLONG nLength,
                               CCloudConnection* pConnection, void* pRange) {
  return StartRead(pContext, [&](CCloudInterface::CObjectReader& reader) {
    return reader.ReadAsync(pBuffer, nOffset, nLength, pConnection, &CCloudConnection::ThrottleTransfer,
                            &CCloudConnection::OnByteRangeDownloaded, pRange, &CCloudConnection::OnObjectDownloaded);
  });
}

CStatus CCloudObject::DownloadTo(CCloudTransferContext* pContext, const CCloudInterface::CReadSink& sink,
                                 ULONGLONG nOffset, ULONGLONG nLength, CCloudConnection* pConnection, void* pRange) {
  return StartRead(pContext, [&](CCloudInterface::CObjectReader& reader) {
    return reader.ReadAsyncTo(sink, nOffset, nLength, pConnection, &CCloudConnection::ThrottleTransfer,
                              &CCloudConnection::OnByteRangeDownloaded, pRange, &CCloudConnection::OnObjectDownloaded);
  });
}

CStatus CCloudObject::StartRead(CCloudTransferContext* pContext, const std::function<bool(CCloudInterface::CObjectReader&)>& read) {
  const CString strOperation(u"download");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectReader(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectReader) return CErrorGenMemory(__FILE__, __LINE__, 0);
    if (!read(*m_pObjectReader)) return Refused(*this, *m_pObjectReader, strOperation);
    return {};
  });
}

CStatus CCloudObject::DownloadByteRange(CCloudTransferContext* pContext, CCloudConnection* pConnection) {
  const CString strOperation(u"download byte range");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectReader(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectReader) return CErrorGenMemory(__FILE__, __LINE__, 0);
    // When the done callback runs inside Finish its work is already done; its result is the
    // callback's own business, not this call's.
    (void)m_pObjectReader->Finish(pConnection, &CCloudConnection::OnObjectDownloaded);
    return {};
  });
}

CStatus CCloudObject::UploadObject(CCloudTransferContext* pContext, ULONGLONG nFirstBlock, const void* pData,
                                   ULONGLONG cbData, const BYTE* pDigest, CCloudConnection* pConnection, void* pUpload,
                                   DWORD dwWriteStrategy, DWORD dwKeepCount) {
  const CString strOperation(u"upload object");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectWriter(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectWriter) return CErrorGenMemory(__FILE__, __LINE__, 0);
    if (!m_pObjectWriter->WriteAsync(nFirstBlock, pData, cbData, pDigest, pConnection,
                                     &CCloudConnection::ThrottleTransfer, MakeProgressReporter(pContext, 0),
                                     &CCloudConnection::OnBlockUploaded, pUpload,
                                     &CCloudConnection::OnBackgroundUploadStarted,
                                     &CCloudConnection::OnBackgroundUploadCompleted, dwWriteStrategy, dwKeepCount))
      return Refused(*this, *m_pObjectWriter, strOperation);
    return {};
  });
}

CStatus CCloudObject::UploadBlock(CCloudTransferContext* pContext, ULONGLONG nBlock, ULONGLONG nFirstBlock,
                                  ULONGLONG nBlockCount, const void* pData, ULONGLONG cbData, const BYTE* pDigest,
                                  CCloudConnection* pConnection, void* pUpload, DWORD dwWriteStrategy,
                                  DWORD dwKeepCount) {
  const CString strOperation(u"upload block");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectWriter(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectWriter) return CErrorGenMemory(__FILE__, __LINE__, 0);
    if (!m_pObjectWriter->WriteBlockAsync(nBlock, nFirstBlock, nBlockCount, pData, cbData, pDigest, pConnection,
                                          &CCloudConnection::ThrottleTransfer,
                                          MakeProgressReporter(pContext, nBlock - nFirstBlock),
                                          &CCloudConnection::OnBlockUploaded, pUpload,
                                          &CCloudConnection::OnBackgroundUploadStarted,
                                          &CCloudConnection::OnBackgroundUploadCompleted, dwWriteStrategy,
                                          dwKeepCount))
      return Refused(*this, *m_pObjectWriter, strOperation);
    return {};
  });
}

CStatus CCloudObject::AddUploadedBlock(CCloudTransferContext* pContext, ULONGLONG nBlock) {
  const CString strOperation(u"write block");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectWriter(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectWriter) return CErrorGenMemory(__FILE__, __LINE__, 0);
    // A block the writer cannot enter is recorded by the writer and refuses the commit.
    m_pObjectWriter->AddBlock(nBlock);
    return {};
  });
}

CStatus CCloudObject::CommitBlocks(CCloudTransferContext* pContext, ULONGLONG nFirstBlock, ULONGLONG nBlockCount,
                                   CCloudConnection* pConnection, DWORD dwWriteStrategy, DWORD dwKeepCount) {
  const CString strOperation(u"write block");
  CStatus status = StorageCall(*this, strOperation, [&] { return CreateObjectWriter(pContext, 0); });
  if (status.Failed()) return status;
  return StorageCall(*this, strOperation, [&]() -> CStatus {
    if (!m_pObjectWriter) return CErrorGenMemory(__FILE__, __LINE__, 0);
    if (!m_pObjectWriter->CommitAsync(nFirstBlock, nBlockCount, pConnection,
                                      &CCloudConnection::OnBackgroundUploadStarted,
                                      &CCloudConnection::OnBackgroundUploadCompleted, dwWriteStrategy, dwKeepCount))
      return Refused(*this, *m_pObjectWriter, strOperation);
    return {};
  });
}
