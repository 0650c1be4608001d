/*
 * Holds what a volume worker needs before and during its passes: counted references to the system
 * and the volume, and a connection to the records collection. Connect runs first, reading the
 * volume's identifiers, attaching to the archive service with the numeric one and then preparing
 * the collection with the textual one. The remaining methods serve the passes, turning COM results
 * into a status.
 */
#include "CatalogueWorker.h"

#include "Win/Coding.h"
#include "Win/LastError.h"

namespace catmirror {

CCatalogueWorker::CCatalogueWorker(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume,
                                   DWORD batchSize, DWORD retryCount)
    : m_client(client), m_system(system), m_volume(volume), m_batchSize(batchSize), m_retryCount(retryCount) {
  if (m_system) m_system->AddRef();
  if (m_volume) m_volume->AddRef();
}

CCatalogueWorker::~CCatalogueWorker() {
  if (m_volume) m_volume->Release();
  if (m_system) m_system->Release();
}

svc::CStatus CCatalogueWorker::Connect(DWORD systemId, const CString& endpoint, const CString& key,
                                       LONG throughput) {
  if (!m_volume) return SVC_HRESULT_ERROR(E_POINTER);
  // The identifier the archive service knows the volume by is the first word of its information
  // block; the requests about the volume carry it.
  ICommandInterface* command = nullptr;
  HRESULT hr = m_volume->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  BYTE information[KV_VOLUME_INFORMATION_SIZE] = {};
  hr = command->GetInformation(information, sizeof information);
  // Released before the result is checked, so a failed GetInformation leaks no reference.
  command->Release();
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  m_volumeIdentifier = kv::GetU64(information);

  BSTR idText = nullptr;
  hr = m_volume->GetIdentifier(&idText);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  // SysStringLen takes the length stored with the BSTR, so embedded nulls survive; a null BSTR
  // gives an empty string.
  const CString volumeId = idText ? CString(std::u16string(idText, SysStringLen(idText))) : CString();
  SysFreeString(idText);

  BYTE input[8];
  kv::PutU64(input, m_volumeIdentifier);
  if (!m_client.Request(0, KV_REQUEST_MIRROR_ATTACH, input, sizeof input, nullptr, 0, nullptr))
    return SVC_OS_ERROR(GetLastError());

  // Each step runs only if the one before succeeded, and the first failure is what the caller
  // gets.
  svc::CStatus s = ConnectRecords(systemId, endpoint, key);
  if (s.Succeeded()) s = m_cosmos.CreateCollection(throughput);
  if (s.Succeeded()) s = m_cosmos.SetVolumeId(volumeId);
  return s;
}

svc::CStatus CCatalogueWorker::ConnectRecords(DWORD systemId, const CString& endpoint, const CString& key) {
  // The system id becomes eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B".
  return m_cosmos.Connect(CString(u"Records"), kv::Format(u"%8.8X", systemId), endpoint, key, LONG(m_batchSize));
}

svc::CStatus CCatalogueWorker::GetHighestBlock(ULONGLONG& highest, double& charge) {
  svc::CStatus s = m_cosmos.GetHighestBlockNumber(highest);
  // Success needs both the request and its completion, so use the results only then.
  if (s.Succeeded()) s = m_cosmos.AwaitCompletion(charge);
  return s;
}

CString CCatalogueWorker::BstrText(BSTR text) {
  return text ? CString(std::u16string(text, SysStringLen(text))) : CString();
}

svc::CStatus CCatalogueWorker::ReadVolumeIdText(CString& text) {
  BSTR id = nullptr;
  // A missing volume fails with E_POINTER, leaving text unchanged.
  const HRESULT hr = m_volume ? m_volume->GetIdentifier(&id) : E_POINTER;
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  text = BstrText(id);
  SysFreeString(id);
  return {};
}

svc::CStatus CCatalogueWorker::ReadBusy(bool& busy) {
  VARIANT_BOOL flag = VARIANT_FALSE;
  const HRESULT hr = m_volume ? m_volume->GetBusy(&flag) : E_POINTER;
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  // VARIANT_TRUE is -1, hence the comparison with VARIANT_FALSE; on failure busy keeps the
  // caller's value.
  busy = flag != VARIANT_FALSE;
  return {};
}

}  // namespace catmirror
