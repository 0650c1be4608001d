// The live half of the download side: reads the records collection's change feed document by
// document on the service's "ChangeFeedWorker" thread, skips what this site wrote, applies name
// changes of volume sets, volumes and cartridges, and hands every catalogue record of a local
// volume to the service's record handler (the volume's request serialiser).
#pragma once

#include <functional>
#include <set>

#include "CatalogueRecordProcessor.h"
#include "CatalogueWorker.h"

namespace catmirror {

// A new reference to the cartridge of an identifier text, or null.
using CartridgeLookup = std::function<ICartridge*(const CString& identifier)>;
// Hands a catalogue record to its volume: (record, volume, volume identifier, trace target, area).
using RecordHandler =
    std::function<svc::CStatus(const CRecord&, IVolume*, ULONGLONG, const svc::CTraceLoggable*, WORD)>;

class CChangeFeedProcessor : public svc::CTraceLoggable {
 public:
  // Takes a reference on the system object.
  CChangeFeedProcessor(CartridgeLookup lookup, ISystem* system, DWORD pollInterval, DWORD logInterval);
  ~CChangeFeedProcessor() override;
  CChangeFeedProcessor(const CChangeFeedProcessor&) = delete;
  CChangeFeedProcessor& operator=(const CChangeFeedProcessor&) = delete;

  std::string GetTraceName() const override { return "ChangeFeed"; }

  svc::CStatus Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput, LONG batchSize);
  // Runs until keepRunning answers false or the stop event is set during a back-off.
  svc::CStatus Process(KeepRunning keepRunning, RecordHandler handler, HANDLE stopEvent);

 private:
  std::set<CString> m_reported;
  CartridgeLookup m_lookup;
  ISystem* m_system;
  DWORD m_systemId = 0;
  DWORD m_pollInterval;
  DWORD m_logInterval;
  CCosmosDB m_cosmos;
};

}  // namespace catmirror
