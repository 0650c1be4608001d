// Stands in for the uploader until its own source is in the tree: a pass does nothing.
#include "CatalogueUploader.h"

namespace catmirror {

CCatalogueUploader::CCatalogueUploader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                       DWORD batchSize, DWORD retryCount)
    : CCatalogueWorker(client, system, volume, batchSize, retryCount) {}
CCatalogueUploader::~CCatalogueUploader() = default;
svc::CStatus CCatalogueUploader::Upload(KeepRunning) { return {}; }

}  // namespace catmirror
