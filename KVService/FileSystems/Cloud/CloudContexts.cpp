/*
 * Keeps block positions in plain fields or asks the medium for them, while cancellation and
 * progress go through the listing state shared with the callback's threads.
 */
#include "CloudContexts.h"

#include "KVService/FileSystem.h"
#include "KVService/Medium.h"

CCloudListObjectsContext::CCloudListObjectsContext() = default;
CCloudListObjectsContext::~CCloudListObjectsContext() = default;

CCloudGetOperationContext::~CCloudGetOperationContext() {
  if (m_pCurrentOperation) m_pCurrentOperation->Release();
}

ULONGLONG CCloudGetOperationContext::GetCurrentBlock() { return m_nCurrentBlock; }

void CCloudGetOperationContext::SetCurrentBlock(ULONGLONG block) {
  m_nCurrentBlock = block;
  // Moving back leaves the total alone: block 7 and then 3 gives current 3, total 7.
  if (block > m_nBlockTotal) m_nBlockTotal = block;
}

ULONGLONG CCloudGetOperationContext::GetLastWrittenBlock(ULONGLONG, ULONGLONG) {
  return m_pMedium ? m_pMedium->GetLastWrittenBlock(1) : CMedium::NoBlock;
}

void CCloudGetOperationContext::GetBlockTotal(ULONGLONG& total) { total = m_nBlockTotal; }

void CCloudGetOperationContext::GetWrittenBlock(ULONGLONG& out, ULONGLONG a, ULONGLONG b) {
  const ULONGLONG last = GetLastWrittenBlock(a, b);
  // A context without a medium also arrives here as NoBlock and yields 0.
  out = last == CMedium::NoBlock ? 0 : last;
}

void CCloudGetOperationContext::Cancel() {
  // Set before the wait, which would otherwise last until the whole listing had run.
  m_listing.m_bStop.store(true);
  if (m_bNoCancelWait || !m_bListingStarted.load()) return;
  m_listing.m_evFinished.Lock(INFINITE);
}

ULONGLONG CCloudGetOperationContext::GetProgress() {
  // One lock across all four reads keeps the sum consistent while entries come and go.
  CSingleLock lock(&m_listing.m_cs, TRUE);
  return m_listing.m_nContinuation + m_listing.m_listFragments.size() + m_listing.m_listDirectories.size() +
         m_listing.m_mapPendingItems.size();
}

CCloudReplicationContext::~CCloudReplicationContext() = default;
