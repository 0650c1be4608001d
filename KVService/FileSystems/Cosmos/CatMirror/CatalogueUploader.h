// Copies the catalogue records of one local volume into the records collection, one document per
// record, from the highest block the collection holds for the volume, in bounded batches.
#pragma once

#include <atomic>

#include "CatalogueWorker.h"

namespace catmirror {

class CCatalogueUploader : public CCatalogueWorker {
 public:
  CCatalogueUploader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume, DWORD batchSize,
                     DWORD retryCount);
  ~CCatalogueUploader() override;

  std::string GetTraceName() const override { return "Upload"; }

  // One pass; keepRunning is consulted before every record.
  svc::CStatus Upload(KeepRunning keepRunning);

  // Set when a batch stopped at a file still being written while the volume was busy; the upload
  // queue clears it and queues the volume again once the volume reads not busy.
  bool IsDeferred() const { return m_deferred.load(); }
  void SetDeferred(bool deferred) { m_deferred.store(deferred); }

 private:
  std::atomic<bool> m_deferred{false};
};

}  // namespace catmirror
