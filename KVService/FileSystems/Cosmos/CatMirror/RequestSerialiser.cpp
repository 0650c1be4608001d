// The serialiser holds its lock for a whole submission, so that both roads' requests reach the
// archive service one at a time per volume, and GetNextBlock, which takes the same recursive
// lock, can be called from inside.
#include "RequestSerialiser.h"

namespace catmirror {

namespace {

using svc::CStatus;

// Reads a named property of the volume's property object into value (VT_EMPTY when unset).
HRESULT ReadProperty(INamedProperties* properties, const char16_t* name, VARIANT& value) {
  BSTR text = SysAllocString(name);
  if (!text) return E_OUTOFMEMORY;
  const HRESULT hr = properties->GetNamedProperty(text, &value);
  SysFreeString(text);
  return hr;
}

}  // namespace

CRequestSerialiser::CRequestSerialiser(const svc::CKVServiceInterface& client, IVolume* volume,
                                       ULONGLONG volumeIdentifier)
    : CCatalogueRecordProcessor(client), m_volume(volume), m_volumeIdentifier(volumeIdentifier) {
  if (m_volume) m_volume->AddRef();
}

CRequestSerialiser::~CRequestSerialiser() {
  if (m_volume) m_volume->Release();
}

CStatus CRequestSerialiser::GetNextBlock(ULONGLONG& next) {
  CSingleLock lock(&m_lock, TRUE);
  if (m_nextBlock != kUnset) {
    next = m_nextBlock;
    return {};
  }
  // The volume's properties are reached through its property object, which answers the
  // named-property interface.
  if (!m_volume) return SVC_HRESULT_ERROR(E_POINTER);
  IDispatch* object = nullptr;
  HRESULT hr = m_volume->GetProperties(&object);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!object) return SVC_HRESULT_ERROR(E_POINTER);
  INamedProperties* properties = nullptr;
  hr = object->QueryInterface(IID_INamedProperties, reinterpret_cast<void**>(&properties));
  object->Release();
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);

  VARIANT value;
  VariantInit(&value);
  ULONGLONG block = kUnset;
  if (m_restartPending) {
    hr = ReadProperty(properties, u"ImportMetadataRestartRecord", value);
    if (SUCCEEDED(hr) && value.vt != VT_EMPTY) {
      hr = VariantChangeType(&value, &value, 0, VT_UI8);
      if (SUCCEEDED(hr)) block = value.ullVal;
    }
    VariantClear(&value);
    if (SUCCEEDED(hr)) m_restartPending = 0;
  }
  if (SUCCEEDED(hr) && block == kUnset) {
    hr = ReadProperty(properties, u"LastBlockInCatalogue", value);
    if (SUCCEEDED(hr) && value.vt == VT_EMPTY) hr = ReadProperty(properties, u"FirstBlockInCatalogue", value);
    // An empty value converts to 0: a catalogue that knows neither starts at the beginning.
    if (SUCCEEDED(hr)) hr = VariantChangeType(&value, &value, 0, VT_UI8);
    if (SUCCEEDED(hr)) block = value.ullVal;
    VariantClear(&value);
  }
  properties->Release();
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  m_nextBlock = block;
  next = block;
  return {};
}

CStatus CRequestSerialiser::ApplyInTurn(const CRecord& record, const svc::CTraceLoggable* target, WORD area) {
  CStatus s = Apply(record, m_volumeIdentifier, target, area);
  if (s.Succeeded()) m_nextBlock = kUnset;
  return s;
}

CStatus CRequestSerialiser::Submit(const CRecord& record, bool ordered, const svc::CTraceLoggable* target,
                                   WORD area) {
  CSingleLock lock(&m_lock, TRUE);
  ULONGLONG next = 0, block = 0;
  CStatus s = GetNextBlock(next);
  if (s.Failed()) return s;
  s = record.GetULongLong(u"BlockNumber", block);
  if (s.Failed()) return s;

  if (block < next) return {};  // the catalogue has it already
  if (!ordered || block == next)
    s = ApplyInTurn(record, target, area);
  else
    m_kept.emplace(block, record);  // a second record of the same block is ignored

  while (s.Succeeded() && !m_kept.empty()) {
    s = GetNextBlock(next);
    if (s.Failed()) break;
    auto lowest = m_kept.begin();
    if (lowest->first > next) break;
    // A kept record that the catalogue passed meanwhile came by the other road: it is dropped,
    // or it would stand in front of every later one.
    if (lowest->first == next) s = ApplyInTurn(lowest->second, target, area);
    m_kept.erase(lowest);
  }
  return s;
}

std::size_t CRequestSerialiser::KeptCount() {
  CSingleLock lock(&m_lock, TRUE);
  return m_kept.size();
}

}  // namespace catmirror
