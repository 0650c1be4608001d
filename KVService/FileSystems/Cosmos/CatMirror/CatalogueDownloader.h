// Brings one local replica's catalogue up to date with what the other sites put into the records
// collection while this site was not listening: the catch-up half of the download side.
#pragma once

#include <memory>

#include "CatalogueWorker.h"
#include "RequestSerialiser.h"

namespace catmirror {

class CCatalogueDownloader : public CCatalogueWorker {
 public:
  CCatalogueDownloader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                       std::shared_ptr<CRequestSerialiser> serialiser, DWORD batchSize, DWORD retryCount);
  ~CCatalogueDownloader() override;

  std::string GetTraceName() const override { return "Download"; }

  svc::CStatus Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput) override;
  svc::CStatus Download(KeepRunning keepRunning);

 private:
  std::shared_ptr<CRequestSerialiser> m_serialiser;
  DWORD m_systemId = 0;
};

}  // namespace catmirror
