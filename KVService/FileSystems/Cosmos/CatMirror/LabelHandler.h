// The service's small second client of the records collection: it asks for the name that the
// sites have given a volume set, volume or cartridge. It has a connection of its own, so that name
// look-ups from the event threads never wait behind a worker's batch.
#pragma once

#include "CosmosDB.h"

namespace catmirror {

class CLabelHandler {
 public:
  CLabelHandler() = default;
  virtual ~CLabelHandler() = default;
  CLabelHandler(const CLabelHandler&) = delete;
  CLabelHandler& operator=(const CLabelHandler&) = delete;

  // Connects to the "Records" collection as the site of systemId, one document per batch.
  svc::CStatus Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput);
  // kind: "VolumeSetName", "VolumeName" or "CartridgeName". name replaces the caller's text; it
  // is empty when no site has named the object.
  svc::CStatus GetObjectName(const CString& kind, const CString& identifier, BSTR& name);
  // The connection itself, for the name writes of the service's event handlers.
  CCosmosDB& GetRecords() { return m_cosmos; }

 private:
  CCosmosDB m_cosmos;
};

}  // namespace catmirror
