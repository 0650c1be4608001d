// The shared state of an object listing, the context in which the archive service rebuilds a
// volume's history from a container, and a replica's state when a replication is planned.
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include "CloudFragment.h"
#include "KVService/Status.h"
#include "KVService/UserFile.h"
#include "Win/Sync.h"

// One asynchronous object listing. The listing callback appends entries and sets the status,
// the flags and the events on the storage library's threads; consumers take the same lock to
// read and remove entries.
class CCloudListObjectsContext {
 public:
  CCloudListObjectsContext();
  virtual ~CCloudListObjectsContext();
  CCloudListObjectsContext(const CCloudListObjectsContext&) = delete;
  CCloudListObjectsContext& operator=(const CCloudListObjectsContext&) = delete;

  CString m_strPrefix;
  // Security items of the object being turned into an operation.
  CCloudSecurityItems m_mapPendingItems;
  std::list<std::unique_ptr<CCloudDirectory>> m_listDirectories;
  std::list<std::unique_ptr<CCloudFragment>> m_listFragments;
  CStatus m_status;  // the first listing error
  bool m_bDone = false;
  // The consumer sets it to end the listing early and reads nothing under the lock to do so;
  // the listing callback reads it on another thread, hence atomic.
  std::atomic<bool> m_bStop{false};
  ULONGLONG m_nContinuation = 0;
  CEvent m_evItem{FALSE, TRUE};      // set on every entry, error and at the end
  CEvent m_evFinished{FALSE, TRUE};  // set when the listing has ended
  CCriticalSection m_cs;             // guards everything above but the stop flag
};

class CCloudGetOperationContext : public CGetOperationContext {
 public:
  CCloudGetOperationContext(CVolume* volume, CMedium* medium) : CGetOperationContext(volume, medium) {}
  // The context holds one reference on its current operation (the base's m_pCurrentOperation),
  // which the file system makes and replaces; a caller that keeps one beyond the next call
  // takes a reference of its own.
  ~CCloudGetOperationContext() override;

  ULONGLONG GetCurrentBlock() override;
  // Also raises the block total to the block.
  void SetCurrentBlock(ULONGLONG block) override;
  // The medium's last written block; the arguments are not used.
  ULONGLONG GetLastWrittenBlock(ULONGLONG a, ULONGLONG b) override;
  void GetBlockTotal(ULONGLONG& total) override;
  // The last written block, or 0 for a medium with none written.
  void GetWrittenBlock(ULONGLONG& out, ULONGLONG a, ULONGLONG b) override;
  bool IsSequential() override { return true; }
  bool IsFinished() override { return m_bFinished; }
  // Stops the listing and waits until it has ended, so that nothing the listing writes into
  // goes away under it. A listing that was never started has nothing to wait for: waiting on
  // its finished event would block for good. Whoever starts the listing sets m_bListingStarted
  // before it hands the listing operation to the scheduler.
  void Cancel() override;
  // Listing progress: the continuation value plus every entry still queued.
  ULONGLONG GetProgress() override;

  CCloudListObjectsContext m_listing;
  DWORD m_dwObjectKind = 0;  // 4 file, 16 directory
  CString m_strName;
  DWORD m_dwGeneration = 0;
  DWORD m_dwVersion = 0;
  DWORD m_dwKernelInterface = 0;
  DWORD m_cbDescriptor = 0;  // capacity of the descriptor buffer
  std::unique_ptr<BYTE[]> m_pDescriptor;
  // Read by Cancel on the thread of a failed sub-operation's error handler.
  std::atomic<bool> m_bListingStarted{false};
  bool m_bFinished = false;
  ULONGLONG m_nCurrentBlock = 0;
  ULONGLONG m_nBlockTotal = 0;
};

// A replica's written bytes and last written block as they were when the replication was planned.
class CCloudReplicationContext : public CReplicationContext {
 public:
  CCloudReplicationContext(ULONGLONG writtenBytes, ULONGLONG lastWrittenBlock)
      : m_nWrittenBytes(writtenBytes), m_nLastWrittenBlock(lastWrittenBlock) {}
  ~CCloudReplicationContext() override;

  ULONGLONG m_nWrittenBytes;
  ULONGLONG m_nLastWrittenBlock;
};
