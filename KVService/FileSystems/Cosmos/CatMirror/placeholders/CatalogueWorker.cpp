// Stands in for the worker base until its own source is in the tree: identifies the volume and
// connects nothing.
#include "CatalogueWorker.h"

namespace catmirror {

CCatalogueWorker::CCatalogueWorker(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                   DWORD batchSize, DWORD retryCount)
    : m_client(client), m_system(system), m_volume(volume), m_batchSize(batchSize), m_retryCount(retryCount) {
  if (m_system) m_system->AddRef();
  if (m_volume) m_volume->AddRef();
  m_volumeIdentifier = m_volume ? ::GetVolumeIdentifier(m_volume) : 0;
}

CCatalogueWorker::~CCatalogueWorker() {
  if (m_volume) m_volume->Release();
  if (m_system) m_system->Release();
}

svc::CStatus CCatalogueWorker::Connect(DWORD, const CString&, const CString&, LONG) { return {}; }

}  // namespace catmirror
