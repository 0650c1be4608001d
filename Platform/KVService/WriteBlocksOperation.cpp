#include "KVService/WriteBlocksOperation.h"

#include <atomic>

namespace {
std::atomic<ULONGLONG> g_nextOperationKey{1};
}  // namespace

CWriteBlocksOperation::CWriteBlocksOperation(CDrive* drive, CMedium* medium, DWORD partition, ULONGLONG firstBlock,
                                           ULONGLONG resumeCount, CBlockBuffer* buffer,
                                           refcnt_ptr<CCachedOperation> cachedWrite)
    : CDriveOperation(drive, WriteBlocks, medium, partition),
      m_firstBlock(firstBlock),
      m_resumeCount(resumeCount),
      m_pBuffer(buffer),
      m_cachedWrite(std::move(cachedWrite)),
      m_key(g_nextOperationKey.fetch_add(1)) {}

CWriteBlocksOperation::~CWriteBlocksOperation() = default;

void CDrive::SetLogicalBlockProtection(CBlockBuffer* buffer) {
  if (buffer) buffer->SetLogicalBlockProtection(GetLBPMethod() != 0);
}

void CCachedOperation::NotifyProgress(CMedium*, DWORD, ULONGLONG length) { m_progress.fetch_add(length); }

void CCachedOperation::GetCachedRun(ULONGLONG& first, ULONGLONG& count) const {
  std::lock_guard<std::mutex> lock(m_runMutex);
  first = m_first;
  count = m_count;
}

void CCachedOperations::CachedWrite(const refcnt_ptr<CCachedOperation>& operation, ULONGLONG first, ULONGLONG count,
                                    DWORD, ULONGLONG) {
  if (!operation) return;
  {
    std::lock_guard<std::mutex> lock(operation->m_runMutex);
    operation->m_first = first;
    operation->m_count = count;
  }
  Add(operation);
}

void CCachedOperations::CacheFlushed(ULONGLONG first, ULONGLONG count) {
  std::vector<refcnt_ptr<CCachedOperation>> flushed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_operations.begin(); it != m_operations.end();) {
      ULONGLONG f = 0, n = 0;
      if (*it) (*it)->GetCachedRun(f, n);
      if (*it && f >= first && f + n <= first + count) {
        flushed.push_back(*it);
        it = m_operations.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& operation : flushed) operation->m_flushed.store(true);
}
