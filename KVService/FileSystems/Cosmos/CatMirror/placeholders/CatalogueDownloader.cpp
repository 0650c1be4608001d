// Stands in for the downloader until its own source is in the tree: a pass does nothing.
#include "CatalogueDownloader.h"

namespace catmirror {

CCatalogueDownloader::CCatalogueDownloader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                           std::shared_ptr<CRequestSerialiser> serialiser, DWORD batchSize,
                                           DWORD retryCount)
    : CCatalogueWorker(client, system, volume, batchSize, retryCount), m_serialiser(std::move(serialiser)) {}
CCatalogueDownloader::~CCatalogueDownloader() = default;
svc::CStatus CCatalogueDownloader::Download(KeepRunning) { return {}; }

}  // namespace catmirror
