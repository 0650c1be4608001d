// A download pass asks the records collection for every document of the volume from the block
// the local catalogue expects next and hands each record to the volume's request serialiser, the
// same gate the change feed uses. Records up to the highest block the collection held when the
// pass began are applied at once; later ones may also come through the feed, and wait for their
// turn there.
#include "CatalogueDownloader.h"

#include <chrono>

#include "CatalogueRecordProcessor.h"
#include "LibService/ServiceLogger.h"
#include "Win/Coding.h"
#include "Win/LastError.h"

namespace catmirror {

namespace {

using svc::CStatus;

constexpr DWORD TRC_PASS_START = 0x400C8;       // volume id
constexpr DWORD TRC_PASS_END = 0x400C9;         // count, volume id, charge, seconds, charge per second
constexpr DWORD TRC_PASS_FAILED = 0xC00400C9;   // volume id
constexpr DWORD TRC_NOT_BUSY = 0x400CA;         // volume id
constexpr DWORD TRC_NOT_BUSY_FAILED = 0x800400CA;

// The reply status sits at bytes 4 to 7 of the cartridge's answer.
constexpr DWORD kCommandInputSize = 16, kCommandReplySize = 12;

}  // namespace

CCatalogueDownloader::CCatalogueDownloader(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                           std::shared_ptr<CRequestSerialiser> serialiser, DWORD batchSize,
                                           DWORD retryCount)
    : CCatalogueWorker(client, system, volume, batchSize, retryCount), m_serialiser(std::move(serialiser)) {}

CCatalogueDownloader::~CCatalogueDownloader() {
  if (m_volumeIdentifier != 0) {
    BYTE input[8];
    kv::PutU64(input, m_volumeIdentifier);
    // The archive service stops counting this mirror of the volume; nothing to do when it cannot.
    m_client.Request(0, KV_REQUEST_MIRROR_DETACH, input, sizeof input, nullptr, 0, nullptr);
  }
}

CStatus CCatalogueDownloader::Connect(DWORD systemId, const CString& endpoint, const CString& key,
                                      LONG throughput) {
  m_systemId = systemId;
  return CCatalogueWorker::Connect(systemId, endpoint, key, throughput);
}

CStatus CCatalogueDownloader::Download(KeepRunning keepRunning) {
  const KeepRunning running = std::move(keepRunning);
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  const auto began = std::chrono::steady_clock::now();
  CString volumeId;
  CStatus s = ReadVolumeIdText(volumeId);
  if (s.Failed()) return s;
  trace.Trace(this, TRC_PASS_START, volumeId);
  if (!m_serialiser) return SVC_HRESULT_ERROR(E_POINTER);

  ULONGLONG highest = 0, next = 0;
  double charge1 = 0, charge2 = 0;
  DWORD count = 0;
  s = GetHighestBlock(highest, charge1);
  if (s.Succeeded()) s = m_serialiser->GetNextBlock(next);
  if (s.Succeeded()) s = m_cosmos.CreateQueryFromBlockNumber(next);
  BSTR text = nullptr;
  while (s.Succeeded() && (!running || running())) {
    s = m_cosmos.GetQueryRecord(text);
    if (s.Failed() || !text || SysStringLen(text) == 0) break;
    const CRecord record(BstrText(text));
    // The volume's mark in the collection is no catalogue record; this site's own records are in
    // its catalogue (a pass that read where the catalogue ends just before this site wrote there
    // and uploaded it would otherwise find them).
    if (record.GetText(u"RecordType").View() == u"VolumeCatalogue" || WrittenBySite(record, m_systemId)) continue;
    ++count;
    ULONGLONG block = 0;
    s = record.GetULongLong(u"BlockNumber", block);
    if (s.Succeeded()) s = m_serialiser->Submit(record, block > highest, this, TRACE_AREA_DOWNLOAD);
  }
  SysFreeString(text);
  if (s.Failed()) {
    trace.Trace(this, TRC_PASS_FAILED, volumeId);
    return s;
  }
  s = m_cosmos.AwaitCompletion(charge2);
  if (s.Failed()) return s;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double charge = charge1 + charge2;
  trace.Trace(this, TRC_PASS_END, count, volumeId, charge, seconds, seconds > 0 ? charge / seconds : 0.0);

  if (count == 0) return s;
  bool busy = false;
  s = ReadBusy(busy);
  if (s.Failed() || !busy) return s;
  // The records just applied may be what the volume's catalogue lacked: its cartridges are asked
  // about the catalogue's state, and the first that answers 0xC0000807 ends the volume's busy
  // state and the walk.
  SAFEARRAY* cartridges = nullptr;
  HRESULT hr = m_volume->GetCartridges(&cartridges);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  LONG low = 0, high = -1;
  if (cartridges) {
    hr = SafeArrayGetLBound(cartridges, 1, &low);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(cartridges, 1, &high);
  }
  for (LONG i = low; SUCCEEDED(hr) && i <= high; ++i) {
    IUnknown* element = nullptr;
    hr = SafeArrayGetElement(cartridges, &i, &element);
    if (FAILED(hr)) break;
    if (!element) continue;
    ICommandInterface* command = nullptr;
    hr = element->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
    element->Release();
    if (FAILED(hr)) break;
    BYTE information[KV_CARTRIDGE_INFORMATION_SIZE] = {};
    hr = command->GetInformation(information, sizeof information);
    BYTE input[kCommandInputSize];
    kv::PutU64(input, kv::GetU64(information));
    kv::PutU32(input + 8, 11);
    kv::PutU32(input + 12, 1024);
    BYTE reply[kCommandReplySize] = {};
    if (SUCCEEDED(hr)) hr = command->ExecuteCommand(KV_COMMAND_CATALOGUE_STATE, input, sizeof input, reply, sizeof reply);
    command->Release();
    if (FAILED(hr)) break;
    if (kv::GetU32(reply + 4) == KV_STATUS_CATALOGUE_BEHIND) {
      const HRESULT set = m_volume->SetBusy(VARIANT_FALSE);
      trace.Trace(this, SUCCEEDED(set) ? TRC_NOT_BUSY : TRC_NOT_BUSY_FAILED, volumeId);
      break;
    }
  }
  if (cartridges) SafeArrayDestroy(cartridges);
  return FAILED(hr) ? SVC_HRESULT_ERROR(hr) : s;
}

}  // namespace catmirror
