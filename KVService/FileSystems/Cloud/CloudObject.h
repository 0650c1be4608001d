// One object (a blob or an S3 object) of a cloud container, whatever the store.
//
// A container makes the handle; it names the object and fetches nothing until an operation asks.
// Each back-end derives its own object from CCloudObject and fills the sixteen operations; the
// framework's read path, write path, background uploads, cartridge and namespace operations use
// objects only through them and through the six transfer helpers below, which wrap the storage
// library's asynchronous reader and writer so that the connection's callbacks are always wired the
// same way and nothing a library throws gets past the object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "CloudInterface.h"
#include "KVService/Status.h"
#include "Win/CString.h"
#include "Win/Variant.h"
#include "refcnt_ptr.h"

class CBlockBuffer;
class CCloudConnection;
class CCloudTransferContext;
struct _KV_PROPERTY_VALUE;

class CCloudObject {
 public:
  // A constructed object has no reader and no writer: both handles are empty (a count of their
  // own, no object) until the first transfer creates them.
  CCloudObject() = default;
  CCloudObject(const CCloudObject&) = delete;
  CCloudObject& operator=(const CCloudObject&) = delete;

  // Releases the writer before the reader.
  virtual ~CCloudObject();

  // Every operation but GetName and BlockMatches answers a status. A provider reports a failed
  // library call as 0xC00032C9 with its own operation word and the object's name, and lets no
  // exception out.
  virtual CStatus Exists(bool& bExists) = 0;
  virtual CString GetName() = 0;
  // Fetches the properties and metadata once per handle; the object's size in bytes.
  virtual CStatus DownloadAttributes(ULONGLONG& nSize) = 0;
  // An item that is not set reads as empty text; a key the store cannot hold is 0xC00007D7.
  virtual CStatus GetAttribute(const CString& strKey, CString& strValue) = 0;
  // Changes the handle's own copy only; UploadAttributes or a write stores it.
  virtual CStatus SetAttribute(const CString& strKey, const CString& strValue) = 0;
  // An item for the handle's next write, which stores the object whole: nothing is fetched for
  // it, and items the handle never read are not kept by that write.
  virtual CStatus SetWriteAttribute(const CString& strKey, const CString& strValue) {
    return SetAttribute(strKey, strValue);
  }
  virtual CStatus UploadAttributes() = 0;
  // The whole object from memory with the handle's metadata; no data and length 0 is an empty
  // object (directory objects).
  virtual CStatus Write(const void* pData, DWORD cbData) = 0;
  // Prepares an existing object for being written again.
  virtual CStatus Delete() = 0;
  // Blocks of an interrupted multi-part upload already stored: block number -> stored size.
  virtual CStatus ListBlocks(ULONGLONG nFirstBlock, ULONGLONG nBlockCount, std::map<ULONGLONG, ULONGLONG>& mapParts) = 0;
  // True when the stored part may stand for the block, so that it is not sent again.
  virtual bool BlockMatches(ULONGLONG nBlock, ULONGLONG nPartSize, DWORD cbLength, const void* pProtection) = 0;
  virtual CStatus StartCopy(const CString& strSource, DWORD dwEcho, void* pUser, CCloudInterface::CopyCallback pfnCallback,
                            void* pContext) = 0;
  // Succeeds only once the copy into this object has completed (0xC00032CE otherwise).
  virtual CStatus GetCopyStatus(const CString& strSourceName, const CString& strTargetName) = 0;
  virtual CStatus GetPropertyValue(const CString& strName, VARIANT& value) = 0;
  virtual CStatus SetPropertyValue(const CString& strName, const _KV_PROPERTY_VALUE* pValue) = 0;
  // Make the reader or the writer once: a handle that has one keeps it and the context it was
  // given first. The S3 library takes a second value with the context; the helpers pass 0.
  virtual CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD dwFlags = 0) = 0;
  virtual CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD dwFlags = 0) = 0;

  // The item of the object's metadata that every answer to the reads of this handle must hold
  // with this value (CObjectReader::RequireMetadata): the reader gets it when it is made, so set
  // it before the first read. ReaderOtherAttribute answers the value an answer held instead (a
  // read of another version of the object), empty while none did.
  void RequireAttribute(const CString& strKey, const CString& strValue);
  CString ReaderOtherAttribute() noexcept;
  // Why the reader's failed read got no answer from the store (CObjectReader::TransportReason).
  std::string ReaderTransportReason() noexcept;

  // Whether the reader has been made, and whether it has reported a failed read (a read path
  // stops asking for ranges then). Without a reader nothing has failed.
  bool HasReader() const { return bool(m_pObjectReader); }
  bool ReaderHasFailed() noexcept {
    try {
      return m_pObjectReader && m_pObjectReader->HasFailed();
    } catch (...) {
      return true;
    }
  }

  // Transfer helpers. Each takes the caller's record first and passes the other arguments on in
  // their order to the reader or writer operation it stands for, adding the connection's
  // callbacks. The transfers return at once; their outcome arrives through those callbacks. A
  // failure to make the reader or writer is returned as it is and starts nothing; a library
  // exception, or a request the library refuses at once, is 0xC00032C9 with the library's text,
  // the helper's operation word and the object's name, and no callback runs for it.

  // One byte range of the object into pBuffer ("download").
  CStatus Download(CCloudTransferContext* pContext, void* pBuffer, ULONGLONG nOffset, ULONGLONG nLength,
                   CCloudConnection* pConnection, void* pRange);
  // The same, the bytes handed to the sink as they arrive ("download").
  CStatus DownloadTo(CCloudTransferContext* pContext, const CCloudInterface::CReadSink& sink, ULONGLONG nOffset,
                     ULONGLONG nLength, CCloudConnection* pConnection, void* pRange);
  // Ends the series of byte-range reads of the object ("download byte range").
  CStatus DownloadByteRange(CCloudTransferContext* pContext, CCloudConnection* pConnection);
  // The whole object in one request ("upload object").
  CStatus UploadObject(CCloudTransferContext* pContext, ULONGLONG nFirstBlock, const void* pData, ULONGLONG cbData,
                       const BYTE* pDigest, CCloudConnection* pConnection, void* pUpload, DWORD dwWriteStrategy,
                       DWORD dwKeepCount);
  // One block of an object made of blocks ("upload block").
  CStatus UploadBlock(CCloudTransferContext* pContext, ULONGLONG nBlock, ULONGLONG nFirstBlock, ULONGLONG nBlockCount,
                      const void* pData, ULONGLONG cbData, const BYTE* pDigest, CCloudConnection* pConnection,
                      void* pUpload, DWORD dwWriteStrategy, DWORD dwKeepCount);
  // Enters a block already stored in the writer's block list ("write block").
  CStatus AddUploadedBlock(CCloudTransferContext* pContext, ULONGLONG nBlock);
  // Commits the block list with the object's metadata ("write block").
  CStatus CommitBlocks(CCloudTransferContext* pContext, ULONGLONG nFirstBlock, ULONGLONG nBlockCount,
                       CCloudConnection* pConnection, DWORD dwWriteStrategy, DWORD dwKeepCount);

 protected:
  using ReaderMaker = std::function<CStatus(refcnt_ptr<CCloudInterface::CObjectReader>&)>;
  using WriterMaker = std::function<CStatus(refcnt_ptr<CCloudInterface::CObjectWriter>&)>;

  // What every provider's CreateObjectReader and CreateObjectWriter do around its library's call:
  // keep a reader or writer already made (and so its first context), else ask the library through
  // make, refuse an empty answer as a memory error and give the new one the context. An exception
  // from make is 0xC00032C9 with strOperation and the object's name.
  CStatus CreateObjectReaderOnce(CCloudTransferContext* pContext, const CString& strOperation, const ReaderMaker& make);
  CStatus CreateObjectWriterOnce(CCloudTransferContext* pContext, const CString& strOperation, const WriterMaker& make);

  // Declared reader first: members go in reverse order, so the writer is released first.
  refcnt_ptr<CCloudInterface::CObjectReader> m_pObjectReader;
  refcnt_ptr<CCloudInterface::CObjectWriter> m_pObjectWriter;
  // What RequireAttribute asked of the reader's answers; no key: nothing.
  CString m_strRequiredKey;
  CString m_strRequiredValue;

 private:
  // Makes the reader when needed and starts one read of it ("download").
  CStatus StartRead(CCloudTransferContext* pContext,
                    const std::function<bool(CCloudInterface::CObjectReader&)>& read);
  // The archive's progress as an upload of this object moves on, or an empty reporter when the
  // buffer does not carry a fragment of a user file (nothing to report to) or its fragment's
  // place in the file cannot be read.
  static CCloudInterface::ProgressReporter MakeProgressReporter(CCloudTransferContext* pContext,
                                                                ULONGLONG nBlockIndex);
};
