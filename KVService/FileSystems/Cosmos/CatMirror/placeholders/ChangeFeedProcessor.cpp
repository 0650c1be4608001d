// Stands in for the change-feed processor until its own source is in the tree: it reads no feed
// and waits for the stop.
#include "ChangeFeedProcessor.h"

namespace catmirror {

CChangeFeedProcessor::CChangeFeedProcessor(CartridgeLookup lookup, ISystem* system, DWORD pollInterval,
                                           DWORD logInterval)
    : m_lookup(std::move(lookup)), m_system(system), m_pollInterval(pollInterval), m_logInterval(logInterval) {
  if (m_system) m_system->AddRef();
}
CChangeFeedProcessor::~CChangeFeedProcessor() {
  if (m_system) m_system->Release();
}
svc::CStatus CChangeFeedProcessor::Connect(DWORD systemId, const CString&, const CString&, LONG, LONG) {
  m_systemId = systemId;
  return {};
}
svc::CStatus CChangeFeedProcessor::Process(KeepRunning keepRunning, RecordHandler, HANDLE stopEvent) {
  while (keepRunning()) WaitForSingleObject(stopEvent, m_pollInterval);
  return {};
}

}  // namespace catmirror
