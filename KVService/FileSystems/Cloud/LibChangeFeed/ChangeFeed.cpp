// Change application: numbering a change from the volume's catalogue and sending it as one
// catalogue request.
#include "ChangeFeed.h"

#include "InterfaceRef.h"

#include <utility>

#include "Lib/ISOTime.h"
#include "LibService/CatalogueRequest.h"
#include "LibService/ServiceLogger.h"
#include "Win/LastError.h"

namespace {

using svc::CatalogueRecordType;
using svc::CCatalogueRequest;
using svc::CStatus;

// Errors name the library rather than a source file: the services report them as theirs.
constexpr const char* kSource = "LibChangeFeed";

CStatus HResultError(unsigned line, HRESULT hr) { return CStatus(new svc::CErrorHRESULT(kSource, line, hr)); }

template <class... A>
void Trace(const svc::CTraceLoggable* trace, DWORD message, const A&... values) {
  svc::CServiceLogger::Get().Trace(trace, message, values...);
}

bool IsDirectory(const CString& path) { return !path.IsEmpty() && path[path.GetLength() - 1] == u'/'; }

CString WithoutSlash(const CString& path) { return path.Left(path.GetLength() - 1); }

// The record sent: its build, then the request. path is the insert of a request that failed.
CStatus Send(svc::CKVServiceInterface& client, const CCatalogueRequest& record, const CString& path) {
  std::vector<BYTE> buffer;
  DWORD length = 0;
  if (!record.Build(buffer, length)) return svc::CErrorNumber::OsError(kSource, __LINE__, GetLastError());
  if (!client.Request(0, svc::KV_CATALOGUE_REQUEST, buffer.data(), length, nullptr, 0, nullptr))
    return CStatus(new svc::CErrorNumber(kSource, __LINE__, svc::MSG_PIPE_FAILED, GetLastError(), path));
  return {};
}

// A directory is changed by request, without a lookup, under its name without the final "/".
CStatus SendDirectory(const svc::CTraceLoggable* trace, svc::CKVServiceInterface& client, CCatalogueRequest& record,
                      CatalogueRecordType type, DWORD message, const CString& path) {
  const CString directory = WithoutSlash(path);
  Trace(trace, message, directory);
  record.Type = type;
  record.Name = directory;
  return Send(client, record, path);
}

// The volume's entry of a path: S_OK with the entry, KV_E_NO_ENTRY without, else the failure.
HRESULT FindEntry(IVolume* volume, const CString& path, CInterfaceRef<ICatalogueEntry>& entry, unsigned& line) {
  CInterfaceRef<ICatalogue> root;
  HRESULT hr = volume ? volume->GetCatalogue(&root) : E_POINTER;
  line = __LINE__;
  // Any answer but S_OK is a failure here, a positive one too: the caller reports it as it came.
  if (hr != S_OK) return hr;
  if (!root) return E_POINTER;
  BSTR name = SysAllocStringLen(path.GetString(), UINT(path.GetLength()));
  if (!name) return E_OUTOFMEMORY;
  hr = root->FindEntry(name, &entry);
  SysFreeString(name);
  line = __LINE__;
  if (hr == KV_E_NO_ENTRY || FAILED(hr)) return hr;
  return entry ? S_OK : E_POINTER;
}

}  // namespace

CStatus CChangeFeed::AddObject(const svc::CTraceLoggable* trace, svc::CKVServiceInterface& client, IVolume* volume,
                               CString path, ULONGLONG size, ULONGLONG time) {
  CCatalogueRequest record;
  record.VolumeIdentifier = GetVolumeIdentifier(volume);
  if (IsDirectory(path)) {
    record.CreationTime = time;
    return SendDirectory(trace, client, record, CatalogueRecordType::CreateDirectory, TRACE_ADD_DIRECTORY, path);
  }

  DWORD generation = 0;
  DWORD version = size ? 1 : 0;
  {
    CInterfaceRef<ICatalogueEntry> entry;
    unsigned line = 0;
    HRESULT hr = FindEntry(volume, path, entry, line);
    if (hr != KV_E_NO_ENTRY) {
      if (hr != S_OK) return HResultError(line, hr);
      VARIANT_BOOL deleted = VARIANT_FALSE;
      ULONG current = 0;
      if ((hr = entry->GetDeleted(&deleted)) != S_OK) return HResultError(__LINE__, hr);
      if ((hr = entry->GetGeneration(&current)) != S_OK) return HResultError(__LINE__, hr);
      if (deleted) {
        generation = current + 1;
      } else {
        ULONGLONG storedSize = 0;
        DATE storedTime = 0;
        if ((hr = entry->GetSize(&storedSize)) != S_OK) return HResultError(__LINE__, hr);
        if ((hr = entry->GetTime(&storedTime)) != S_OK) return HResultError(__LINE__, hr);
        // The catalogue keeps the time as an OLE date: the object is unchanged only when the
        // same conversion of its time gives exactly the same date.
        if (storedSize == size && storedTime == svc::FileTimeToOleDate(time)) return {};
        ULONG latest = 0;
        if ((hr = entry->GetVersion(current, &latest)) != S_OK) return HResultError(__LINE__, hr);
        generation = current;
        version = latest + 1;
      }
    }
  }
  Trace(trace, TRACE_ADD_FILE, path, generation, version, DWORD(0));
  record.Type = CatalogueRecordType::Archive;
  record.Generation = generation;
  record.Version = version;
  record.FileSize = record.FragmentFileSize = size;
  record.CreationTime = time;
  record.Name = CString(u"0/") + path;
  return Send(client, record, path);
}

CStatus CChangeFeed::DeleteObject(const svc::CTraceLoggable* trace, svc::CKVServiceInterface& client, IVolume* volume,
                                  CString path) {
  CCatalogueRequest record;
  record.VolumeIdentifier = GetVolumeIdentifier(volume);
  if (IsDirectory(path))
    return SendDirectory(trace, client, record, CatalogueRecordType::DeleteDirectory, TRACE_DELETE_DIRECTORY, path);

  Trace(trace, TRACE_DELETE_FILE, path);
  CInterfaceRef<ICatalogueEntry> entry;
  unsigned line = 0;
  HRESULT hr = FindEntry(volume, path, entry, line);
  if (hr == KV_E_NO_ENTRY) return {};
  if (hr != S_OK) return HResultError(line, hr);
  // A feed offers a deletion again after a restart: the entry it deleted then is deleted now,
  // and a second delete record would delete whatever the catalogue makes of it a second time.
  VARIANT_BOOL deleted = VARIANT_FALSE;
  if ((hr = entry->GetDeleted(&deleted)) != S_OK) return HResultError(__LINE__, hr);
  if (deleted) return {};
  ULONG generation = 0, version = 0;
  if ((hr = entry->GetGeneration(&generation)) != S_OK) return HResultError(__LINE__, hr);
  if ((hr = entry->GetVersion(generation, &version)) != S_OK) return HResultError(__LINE__, hr);
  record.Type = CatalogueRecordType::Delete;
  record.Generation = generation;
  record.Version = version;
  record.Name = path;
  return Send(client, record, path);
}
