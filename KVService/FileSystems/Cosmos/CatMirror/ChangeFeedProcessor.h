// The live half of the download side: reads the records collection's change feed document by
// document on the service's "ChangeFeedWorker" thread, skips what this site wrote, applies name
// changes of volume sets, volumes and cartridges, and hands every catalogue record of a local
// volume to the service's record handler (the volume's request serialiser).
//
// One bad document must not stop the mirroring of every volume: a document that cannot be read,
// a name change or a record that the archive service refuses is written to the event log
// (MSG_DOCUMENT_PASSED_OVER, MSG_NAME_PASSED_OVER) and the feed goes on. The refused record's
// volume then expects that block still, so its later records wait in the serialiser behind it.
// A failing read of the feed itself, the store out of reach, is tried again with a doubling
// delay for as long as the service runs, also before the first read succeeded: a store that is
// down when the service starts must not leave the site without live mirroring until someone
// restarts the service.
#pragma once

#include <functional>
#include <set>

#include "CatalogueRecordProcessor.h"
#include "CatalogueWorker.h"
#include "Win/Sync.h"

namespace catmirror {

// A new reference to the cartridge of an identifier text, or null.
using CartridgeLookup = std::function<ICartridge*(const CString& identifier)>;
// Hands a catalogue record to its volume: (record, volume, volume identifier, trace target, area).
using RecordHandler =
    std::function<svc::CStatus(const CRecord&, IVolume*, ULONGLONG, const svc::CTraceLoggable*, WORD)>;

// Event messages of the processor; inserts in brackets.
constexpr DWORD MSG_FEED_READ_AGAIN = 400;                 // the feed is read again after failures
constexpr DWORD MSG_FEED_RETRY_HOURLY = 0x80000190;        // (seconds between tries)
constexpr DWORD MSG_FEED_STOPPED = 0xC0000190;             // (reason)
constexpr DWORD MSG_VOLUME_NOT_HERE = 0x8000012D;          // (volume id)
constexpr DWORD MSG_DOCUMENT_PASSED_OVER = 0xC0000191;     // (volume id, block, reason)
constexpr DWORD MSG_NAME_PASSED_OVER = 0xC0000192;         // (kind, id, reason)

// Trace messages (area 8).
constexpr DWORD TRACE_FEED_STARTED = 0x8012C;
constexpr DWORD TRACE_FEED_IDLE = 0x8012D;
constexpr DWORD TRACE_FEED_PERIOD = 0x8012E;
constexpr DWORD TRACE_FEED_READ_AGAIN = 0x8012F;
constexpr DWORD TRACE_FEED_FIRST_WAIT = 0x8008012F;
constexpr DWORD TRACE_FEED_LATER_WAIT = 0x80080130;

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

 protected:
  // The two places where the processor meets time and the store, so that tests can give the
  // back-off a clock and a failing store of their own.
  virtual svc::CStatus ReadChangeFeed(BSTR& record);
  // WAIT_OBJECT_0 when the stop event is set within the time, else WAIT_TIMEOUT (or WAIT_FAILED).
  virtual DWORD WaitForStop(HANDLE stopEvent, DWORD milliseconds);

 private:
  struct CCounters;
  // The next document; on failure, the back-off until a read succeeds or the stop event is set.
  svc::CStatus ReadWithBackOff(BSTR& record, DWORD& delay, HANDLE stopEvent);
  void HandleDocument(const CRecord& record, const RecordHandler& handler, CCounters& counters);
  void HandleCatalogueRecord(const CRecord& record, const RecordHandler& handler, CCounters& counters);
  // One attempt at a catalogue record: success, or why it failed. `reached` tells whether the
  // record went to the handler.
  svc::CStatus ApplyCatalogueRecord(const CRecord& record, const RecordHandler& handler, bool& reached);
  // The volume of an id text, looking again after a rescan of the media the first time an id is
  // not found. Null (S_OK) when it is not here.
  HRESULT FindVolume(const CString& volumeId, IVolume** volume);

  HANDLE m_stopEvent = nullptr;  // Process's, for the waits of a record's retries
  std::set<CString> m_reported;
  CartridgeLookup m_lookup;
  ISystem* m_system;
  DWORD m_systemId = 0;
  DWORD m_pollInterval;
  DWORD m_logInterval;
  CCosmosDB m_cosmos;
};

}  // namespace catmirror
