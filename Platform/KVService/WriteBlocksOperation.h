// A drive operation that writes a run of blocks staged in a block buffer to the medium in the
// drive.
#pragma once

#include "KVService/Drive.h"

class KVSERVICE_API CWriteBlocksOperation : public CDriveOperation {
 public:
  // firstBlock: the run's first block number, 0 for data without block numbers (system files);
  // resumeCount: not 0 when the write repeats an earlier attempt at the same blocks.
  CWriteBlocksOperation(CDrive* drive, CMedium* medium, DWORD partition, ULONGLONG firstBlock, ULONGLONG resumeCount,
                       CBlockBuffer* buffer, refcnt_ptr<CCachedOperation> cachedWrite = {});
  ~CWriteBlocksOperation() override;

  ULONGLONG GetFirstBlock() const { return m_firstBlock; }
  ULONGLONG GetResumeCount() const { return m_resumeCount; }
  CBlockBuffer* GetBlockBuffer() const { return m_pBuffer; }
  // May hold no object.
  const refcnt_ptr<CCachedOperation>& GetCachedWrite() const { return m_cachedWrite; }
  // Unique among the operations of the process; identifies the write in every callback.
  ULONGLONG GetOperationKey() const { return m_key; }

 private:
  ULONGLONG m_firstBlock;
  ULONGLONG m_resumeCount;
  CBlockBuffer* m_pBuffer;
  refcnt_ptr<CCachedOperation> m_cachedWrite;
  ULONGLONG m_key;
};
