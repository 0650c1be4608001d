// What the write path and the background uploads share inside the framework: the record a write
// hands to its object's writer, the record of one upload request, and the helpers that work on
// the connection's maps.
#pragma once

#include <memory>

#include "CloudConnection.h"
#include "KVService/Operation.h"

class CCloudContainer;
class CWriteBlocksOperation;

// Metadata keys written with every object; container recognition reads them back.
namespace cloud {
constexpr const char16_t* BlockNumberKey = u"Korvane_BlockNumber";
constexpr const char16_t* CreationTimeKey = u"Korvane_CreationTime";
constexpr const char16_t* VersionKey = u"Korvane_Version";
}  // namespace cloud

// The writer's context of one write: the write operation (kept alive while the writer may call
// back), its key and its container.
class CCloudWriteRecord : public CCloudTransferContext {
 public:
  CCloudWriteRecord(CWriteBlocksOperation& op, CCloudContainer* pContainer);
  ~CCloudWriteRecord() override;

  void BlockUploaded(CCloudConnection* pConnection, void* pUpload, const char16_t* pszOperation,
                     const char* pszError) override;
  CBackgroundOperationContext BackgroundUploadStarted(CCloudConnection* pConnection, const char16_t* pszObjectName,
                                                      const char* pszError) override;

  COperation& GetOperation() const { return *m_operation.GetOperation(); }
  ULONGLONG GetKey() const { return m_nKey; }
  CCloudContainer* GetContainer() const { return m_pContainer; }
  DWORD GetPartition() const { return m_nPartition; }

 private:
  COperationStatus m_operation;
  ULONGLONG m_nKey;
  CCloudContainer* m_pContainer;
  DWORD m_nPartition;
};

// One upload request in flight: handed to the library with the request, back to the block
// completion, which frees it.
struct CCloudUploadRecord {
  CBlockBuffer* pBuffer = nullptr;
  ULONGLONG nOffset = 0;
  DWORD nLength = 0;
  CMedium* pMedium = nullptr;
  ULONGLONG nBlock = 0;
};

class CCloudWritePath {
 public:
  static CStatus WriteBlocks(CCloudConnection& connection, COperation& op);
  static void BlockUploaded(CCloudConnection& connection, CCloudWriteRecord& record, CCloudUploadRecord* pUpload,
                            const char16_t* pszOperation, const char* pszError);
  static CCloudConnection::CBackgroundOperationContext BackgroundUploadStarted(CCloudConnection& connection,
                                                                               CCloudWriteRecord& record,
                                                                               const char16_t* pszObjectName,
                                                                               const char* pszError);
  // Starts removing the versions older than the one just uploaded beyond the keep count.
  static CStatus RemoveSupersededVersions(CCloudConnection& connection, CCloudContainer* pContainer,
                                          const CString& strObjectName,
                                          const CCloudConnection::CBackgroundOperationContext& context,
                                          DWORD dwKeepCount);

  // (generation, version) from the last two "-" fields of an object name; false when the name
  // has no such fields (0xC00007EF in status when a field is there but is not a number).
  static bool ParseVersionSuffix(const CString& strName, DWORD& dwGeneration, DWORD& dwVersion,
                                 CString* pPrefix, CStatus& status);
};
