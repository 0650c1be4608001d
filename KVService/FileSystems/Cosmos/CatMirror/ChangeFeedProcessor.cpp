// The feed is read on one thread, document by document. Statistics of the store's request charge
// go to the trace: after each idle spell and once per log interval.
#include "ChangeFeedProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "LibService/ArchiveServiceWait.h"
#include "LibService/EventLog.h"
#include "LibService/ServiceLogger.h"
#include "NameRecord.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace catmirror {

namespace {

using svc::CStatus;
using Clock = std::chrono::steady_clock;

// The first wait after a failed read, in microseconds; it doubles after every failed retry until
// it reaches one hour, and stays there.
constexpr DWORD kFirstDelay = 3'515'625;
constexpr DWORD kLongestDelay = 3'600'000'000;
constexpr DWORD kVolumeInformationSize = 336;
// Devices of this type hold media whose volumes a rescan may bring to light.
constexpr LONG kRescannableDevice = 17;
// A record that the archive service could not take because the service itself was away is tried
// again, waiting 100 ms at first and twice as long each time up to 20 s, until the service is
// back or the processor stops.
constexpr DWORD kFirstRetryMs = 100;
constexpr DWORD kLongestRetryMs = 20'000;

DWORD Seconds(Clock::duration d) { return DWORD(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }
ULONGLONG Whole(double charge) { return charge > 0 ? ULONGLONG(std::llround(charge)) : 0; }

// A failure as the event log words it, for an insert of another message.
CString Reason(const CStatus& status) {
  const svc::CError* e = status.GetError();
  if (!e) return CString();
  std::vector<CString> inserts;
  for (DWORD i = 0; i < e->GetParameterCount(); ++i) inserts.push_back(e->GetParameter(i));
  CString text;
  if (svc::CEventLog::FormatMessageText(e->GetMessageId(), inserts, &text)) return text;
  return e->GetText();
}

}  // namespace

struct CChangeFeedProcessor::CCounters {
  DWORD sinceIdle = 0;    // records handled since the last idle report
  DWORD sincePeriod = 0;  // records handled since the last periodic report
};

CChangeFeedProcessor::CChangeFeedProcessor(CartridgeLookup lookup, ISystem* system, DWORD pollInterval,
                                           DWORD logInterval)
    : m_lookup(std::move(lookup)), m_system(system), m_pollInterval(pollInterval), m_logInterval(logInterval) {
  if (m_system) m_system->AddRef();
}

CChangeFeedProcessor::~CChangeFeedProcessor() {
  if (m_system) m_system->Release();
}

CStatus CChangeFeedProcessor::Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput,
                                      LONG batchSize) {
  m_systemId = systemId;
  CStatus s = m_cosmos.Connect(CString(u"Records"), kv::Format(u"%8.8X", systemId), endpoint, key, batchSize);
  if (s.Succeeded()) s = m_cosmos.CreateCollection(throughput);
  // A feed that could not be made shows as failing reads, which the processor retries.
  if (s.Succeeded()) (void)m_cosmos.CreateChangeFeed();
  return s;
}

CStatus CChangeFeedProcessor::ReadChangeFeed(BSTR& record) { return m_cosmos.GetChangeFeedRecord(record); }

DWORD CChangeFeedProcessor::WaitForStop(HANDLE stopEvent, DWORD milliseconds) {
  return WaitForSingleObject(stopEvent, milliseconds);
}

CStatus CChangeFeedProcessor::ReadWithBackOff(BSTR& record, DWORD& delay, HANDLE stopEvent) {
  CStatus status = ReadChangeFeed(record);
  if (status.Succeeded()) {
    delay = kFirstDelay;
    return status;
  }
  if (delay == 0) delay = kFirstDelay;
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  bool first = true;
  while (status.Failed() && delay != 0) {
    if (delay < kLongestDelay) svc::CEventLog::LogStatus(status);
    trace.Trace(this, first ? TRACE_FEED_FIRST_WAIT : TRACE_FEED_LATER_WAIT, delay / 1'000'000);
    first = false;
    const DWORD waited = WaitForStop(stopEvent, delay / 1000);
    if (waited == WAIT_OBJECT_0) {
      delay = 0;  // stopping: the failure stands
    } else if (waited == WAIT_TIMEOUT) {
      status = ReadChangeFeed(record);
      if (status.Succeeded()) {
        trace.Trace(this, TRACE_FEED_READ_AGAIN);
        svc::CEventLog::LogMessage(nullptr, MSG_FEED_READ_AGAIN);
        delay = kFirstDelay;
      } else if (delay < kLongestDelay) {
        delay *= 2;
        if (delay >= kLongestDelay)
          svc::CEventLog::LogMessage(nullptr, MSG_FEED_RETRY_HOURLY, kv::Format(u"%d", int(delay / 1'000'000)));
      }
    } else {
      status = SVC_OS_ERROR(GetLastError());
      delay = 0;
    }
  }
  return status;
}

CStatus CChangeFeedProcessor::Process(KeepRunning keepRunning, RecordHandler handler, HANDLE stopEvent) {
  m_stopEvent = stopEvent;
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  Clock::time_point periodStart = Clock::now(), idleStart = periodStart;
  Clock::time_point nextReport = periodStart + std::chrono::seconds(m_logInterval);
  trace.Trace(this, TRACE_FEED_STARTED);
  DWORD delay = 0;
  CCounters counters;
  double chargeSum = 0;
  CStatus status;
  while (status.Succeeded() && keepRunning()) {
    BSTR text = nullptr;
    status = ReadWithBackOff(text, delay, stopEvent);
    const UINT length = text ? SysStringLen(text) : 0;
    if (status.Succeeded() && length == 0) {
      double charge = 0;
      // A failed drain leaves the charge out of the statistics; the feed itself is what fails.
      (void)m_cosmos.AwaitCompletion(charge);
      if (counters.sinceIdle) {
        const DWORD seconds = Seconds(Clock::now() - idleStart);
        trace.Trace(this, TRACE_FEED_IDLE, counters.sinceIdle, Whole(charge), seconds,
                    Whole(seconds ? charge / seconds : charge));
        counters.sinceIdle = 0;
      }
      Sleep(m_pollInterval);
      idleStart = Clock::now();
      chargeSum += charge;
    } else if (status.Succeeded()) {
      HandleDocument(CRecord(CString(std::u16string(text, length))), handler, counters);
    }
    SysFreeString(text);
    if (status.Succeeded() && Clock::now() >= nextReport) {
      const DWORD seconds = Seconds(Clock::now() - periodStart);
      trace.Trace(this, TRACE_FEED_PERIOD, seconds, counters.sincePeriod, Whole(chargeSum),
                  Whole(seconds ? chargeSum / seconds : chargeSum));
      counters.sincePeriod = 0;
      chargeSum = 0;
      periodStart = Clock::now();
      nextReport = periodStart + std::chrono::seconds(m_logInterval);
    }
  }
  if (status.Failed()) svc::CEventLog::LogMessage(nullptr, MSG_FEED_STOPPED, Reason(status));
  return status;
}

void CChangeFeedProcessor::HandleDocument(const CRecord& record, const RecordHandler& handler,
                                          CCounters& counters) {
  if (WrittenBySite(record, m_systemId)) return;
  const CString kind = record.GetText(u"RecordType");
  NameKind nameKind{};
  if (!IsNameRecord(kind, nameKind)) return HandleCatalogueRecord(record, handler, counters);

  const CartridgeFinder cartridges = [this](const CString& identifier, ICartridge** cartridge) {
    *cartridge = m_lookup ? m_lookup(identifier) : nullptr;
    return S_OK;
  };
  bool changed = false;
  const CStatus s = ApplyNameRecord(nameKind, record, m_system, cartridges, changed);
  if (s.Failed()) {
    svc::CEventLog::LogMessage(nullptr, MSG_NAME_PASSED_OVER, kind, record.GetText(u"id"), Reason(s));
    return;
  }
  ++counters.sinceIdle;
  ++counters.sincePeriod;
}

HRESULT CChangeFeedProcessor::FindVolume(const CString& volumeId, IVolume** volume) {
  *volume = nullptr;
  std::vector<IVolume*> found;
  HRESULT hr = FindVolumesById(m_system, volumeId, found);
  if (SUCCEEDED(hr) && found.empty() && !m_reported.count(volumeId)) {
    // A volume that another site made may be on media this site has not looked at since.
    std::vector<IDevice*> devices;
    hr = ListDevices(m_system, devices);
    for (IDevice* device : devices) {
      LONG type = 255;
      if (SUCCEEDED(hr)) hr = device->GetTypeCode(&type);
      if (SUCCEEDED(hr) && type == kRescannableDevice) hr = device->RescanMedia(0);
      device->Release();
    }
    if (SUCCEEDED(hr)) hr = FindVolumesById(m_system, volumeId, found);
    if (SUCCEEDED(hr) && found.empty()) {
      svc::CEventLog::LogMessage(nullptr, MSG_VOLUME_NOT_HERE, volumeId);
      m_reported.insert(volumeId);
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i == 0 && SUCCEEDED(hr))
      *volume = found[i];
    else
      found[i]->Release();
  }
  return hr;
}

void CChangeFeedProcessor::HandleCatalogueRecord(const CRecord& record, const RecordHandler& handler,
                                                 CCounters& counters) {
  bool reached = false;
  CStatus s = ApplyCatalogueRecord(record, handler, reached);
  // While the archive service is away the record waits for it, and the records behind it wait
  // too: passing it over would leave a gap in the replica that nothing fills.
  DWORD delay = kFirstRetryMs;
  while (s.Failed() && svc::WaitingForArchiveService(s) && m_stopEvent) {
    if (WaitForStop(m_stopEvent, delay) != WAIT_TIMEOUT) break;
    delay = std::min(delay * 2, kLongestRetryMs);
    bool again = false;
    s = ApplyCatalogueRecord(record, handler, again);
    reached = reached || again;
  }
  if (!svc::IsArchiveServiceAway(s)) svc::ArchiveServiceReached();
  if (reached) {
    ++counters.sinceIdle;
    ++counters.sincePeriod;
  }
  if (s.Failed())
    svc::CEventLog::LogMessage(nullptr, MSG_DOCUMENT_PASSED_OVER, record.GetText(u"VolumeId"),
                               record.GetText(u"BlockNumber"), Reason(s));
}

CStatus CChangeFeedProcessor::ApplyCatalogueRecord(const CRecord& record, const RecordHandler& handler,
                                                   bool& reached) {
  reached = false;
  const CString volumeId = record.GetText(u"VolumeId");
  // Without its volume a document cannot be placed anywhere; text that is no document at all
  // lands here too.
  if (volumeId.IsEmpty()) return SVC_MESSAGE_ERROR(MSG_JSON_MEMBER_MISSING, CString(u"VolumeId"));

  IVolume* volume = nullptr;
  HRESULT hr = FindVolume(volumeId, &volume);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!volume) return {};  // not here: dropped uncounted

  ULONGLONG identifier = 0;
  IVolume* typed = nullptr;
  ICommandInterface* command = nullptr;
  hr = volume->QueryInterface(IID_IVolume, reinterpret_cast<void**>(&typed));
  if (SUCCEEDED(hr)) hr = volume->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
  if (SUCCEEDED(hr)) {
    BYTE information[kVolumeInformationSize] = {};
    hr = command->GetInformation(information, sizeof information);
    if (SUCCEEDED(hr)) identifier = kv::GetU64(information);
  }
  if (command) command->Release();
  volume->Release();
  if (FAILED(hr)) {
    if (typed) typed->Release();
    return SVC_HRESULT_ERROR(hr);
  }

  // The volume's own mark of how far its catalogue went up is no record to apply.
  CStatus s;
  if (record.GetText(u"RecordType").View() != std::u16string_view(u"VolumeCatalogue")) {
    reached = true;
    s = handler ? handler(record, typed, identifier, this, TRACE_AREA_CHANGE_FEED) : SVC_HRESULT_ERROR(E_POINTER);
  }
  typed->Release();
  return s;
}

}  // namespace catmirror
