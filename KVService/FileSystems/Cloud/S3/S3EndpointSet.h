// The changer factory of S3 endpoints: each set serves one provider of the access library's
// provider registry and makes one endpoint per endpoint of that provider. The process-wide map
// of the endpoints by type name is how a file system finds the endpoint that must hold a new
// bucket; an endpoint leaves it when it is destroyed.
#pragma once

#include <map>
#include <new>

#include "KVService/Changer.h"
#include "PailCoreApi.h"
#include "PailWire/PailWire.h"
#include "Win/Sync.h"

class CS3Endpoint;
class CS3EndpointDirectory;

class PAILCORE_API CS3EndpointSet : public CChangerFactory {
 public:
  static constexpr DWORD InvalidProviderEvent = 0xC0003334;
  static constexpr ULONGLONG NoProvider = ~0ull;

  explicit CS3EndpointSet(CSystem* system);
  CS3EndpointSet(const CS3EndpointSet& other) = default;
  CS3EndpointSet& operator=(const CS3EndpointSet& other) = default;
  ~CS3EndpointSet() override;

  // Takes the next provider of the process; the first set also reads the providers.
  CStatus Initialise() override;
  // The endpoints of this set's provider; 0 before Initialise or without such a provider.
  ULONGLONG Count() override;
  CChanger* New(CSystem* system, DWORD index, BYTE changerNumber) override;

  ULONGLONG GetProviderIndex() const { return m_nProvider; }

  // The first endpoint of the type when serial is empty, else the one whose device-record
  // serial equals serial ignoring case and surrounding blanks; null when there is none.
  static CS3Endpoint* GetEndpoint(const CString& typeName, const CString& serial);
  // Logs one event for each provider the function names, until it answers null.
  // invalidReason, when given, answers why the provider of the same index was refused: the
  // event's second insert.
  static void ReportInvalidProviders(const char16_t* (*invalidProvider)(std::uint64_t),
                                     const char16_t* (*invalidReason)(std::uint64_t) = nullptr);
  // A new medium of the class a plug-in registered under exactly typeName; null when none is.
  static CMedium* CreateMediumOfType(CSystem* system, const CString& typeName);
  // Records an endpoint made elsewhere (a derived set), after those already of its type.
  static void AddEndpoint(const CString& typeName, CS3Endpoint* endpoint);
  // Takes an endpoint out of the map; its destructor calls it.
  static void RemoveEndpoint(CS3Endpoint* endpoint);
  // What the S3 file systems use of the endpoints, over this map.
  static CS3EndpointDirectory& Directory();

  static ULONGLONG m_nProviders;
  static std::multimap<CString, CS3Endpoint*> m_mapS3Endpoints;
  static CCriticalSection m_csEndpoints;

 protected:
  // A set that serves another provider registry numbers its providers itself.
  void SetProviderIndex(ULONGLONG provider) { m_nProvider = provider; }
  // A new endpoint of class E over the handle, recorded under the handle's type name; null when
  // there is no handle or no memory. The caller holds m_csEndpoints.
  template <class E>
  static CChanger* RecordNewEndpoint(CSystem* system, BYTE changerNumber, const refcnt_ptr<CAWSEndpoint>& handle) {
    if (!handle) return nullptr;
    auto* endpoint = new (std::nothrow) E(system, changerNumber, handle);
    if (!endpoint) return nullptr;
    CString typeName;
    handle->GetTypeName(typeName);
    AddEndpoint(typeName, endpoint);
    return endpoint;
  }

 private:
  ULONGLONG m_nProvider = NoProvider;
};
