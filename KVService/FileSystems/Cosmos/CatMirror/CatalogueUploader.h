// Copies the catalogue records of one local volume into the records collection, one document per
// record, from the highest block the collection holds for the volume, in bounded batches.
#pragma once

#include <atomic>
#include <set>

#include "CatalogueWorker.h"
#include "Win/Sync.h"

class CCatalogueItem;
class CFileListInternal;

namespace catmirror {

// The sizes an archive record's document carries, from the record's file size S, fragment size F
// and fragment number n: the bytes of this fragment, and the file's total size (0 where the record
// does not tell it). The document's "FileSize" is the total, "FragmentFileSize" is F itself and
// "FragmentSize" the bytes of this fragment.
ULONGLONG ArchiveFragmentSize(ULONGLONG S, ULONGLONG F, DWORD n);
ULONGLONG ArchiveTotalSize(ULONGLONG S, ULONGLONG F, DWORD n);
// The path an archive record's file is looked up by: the anchor point put behind the name's
// namespace ("0/dir/f" with "A": "0/A/dir/f"); the name itself without an anchor point or a
// namespace.
CString AnchoredName(const CString& name, const CString& anchorPoint);

class CCatalogueUploader : public CCatalogueWorker {
 public:
  CCatalogueUploader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume, DWORD batchSize,
                     DWORD retryCount);
  ~CCatalogueUploader() override;

  std::string GetTraceName() const override { return "Upload"; }

  // One pass; keepRunning is consulted before every record and while a file still being written
  // is waited for.
  svc::CStatus Upload(KeepRunning keepRunning);

  // Set when a batch stopped at a file still being written while the volume was busy; the upload
  // queue clears it and queues the volume again once the volume reads not busy.
  bool IsDeferred() const { return m_deferred.load(); }
  void SetDeferred(bool deferred) { m_deferred.store(deferred); }

 private:
  class CWaitSink;
  struct CBatch {
    double charge = 0;
    DWORD count = 0;
  };

  // Refills the uploaded-block set from the documents the collection holds from block `from` on.
  svc::CStatus LoadUploadedBlocks(ULONGLONG from);
  // One batch over the records after block `from`; `to` becomes the last block it handled.
  svc::CStatus UploadRecords(ULONGLONG from, ULONGLONG& to, CBatch& batch);
  // Sends one record to the collection; stopped: the service stopped while the record's file was
  // still being written, and nothing was sent.
  svc::CStatus UploadRecord(CCatalogueItem& item, bool& stopped);
  // Waits while the file of an archive record is still being written; stopped as above.
  svc::CStatus WaitForFile(const CString& name, DWORD fragment, DWORD generation, DWORD version, bool& stopped);
  // Before a failed batch runs again: what the records client still has in flight is drained and
  // the uploaded-block set is read again, waiting longer after each failure while the service
  // runs. Fails with the last failure once the service stops.
  svc::CStatus DrainAndReload(ULONGLONG from, double& total);
  svc::CStatus ReadAnchorPoint();
  bool KeepRunningNow() const { return !m_keepRunning || m_keepRunning(); }
  // Waits for one of the two events up to `milliseconds` (INFINITE: no bound), looking at the
  // keep-running predicate in between: WAIT_OBJECT_0 + index, WAIT_TIMEOUT, WAIT_FAILED, or
  // kStopped.
  DWORD WaitForEvents(DWORD milliseconds);
  // Sleeps up to `milliseconds`; false when the service stopped meanwhile.
  bool Pause(DWORD milliseconds) const;

  std::atomic<bool> m_deferred{false};
  CEvent m_fragmentEvent{FALSE, FALSE};
  CWaitSink* m_fragmentSink = nullptr;
  CEvent m_activeEvent{FALSE, FALSE};
  CWaitSink* m_activeSink = nullptr;
  // What one pass keeps.
  KeepRunning m_keepRunning;
  std::set<ULONGLONG> m_uploaded;
  CFileListInternal* m_list = nullptr;
  CString m_volumeIdText;
  CString m_anchorPoint;
};

}  // namespace catmirror
