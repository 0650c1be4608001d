#include "KVService/WriteBlocksOperation.h"

#include <atomic>
#include <chrono>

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

void CCachedOperation::Failed(const CStatus& status) {
  status.MarkHandled();
  {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_failure = status;
  }
  m_outcomeCv.notify_all();
}

CStatus CCachedOperation::GetFailure() const {
  std::lock_guard<std::mutex> lock(m_outcomeMutex);
  return m_failure;
}

void CCachedOperation::MarkFlushed() {
  {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_flushed.store(true);
  }
  m_outcomeCv.notify_all();
}

bool CCachedOperation::AwaitOutcome(DWORD milliseconds, CStatus& failure) const {
  std::unique_lock<std::mutex> lock(m_outcomeMutex);
  const bool ended = m_outcomeCv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                          [this] { return m_flushed.load() || m_failure.Failed(); });
  failure = m_failure;
  return ended;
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
  for (auto& operation : flushed) operation->MarkFlushed();
}
