// What the uploader and the downloader of one volume share: the volume's archive-service objects,
// a client of the archive service, a connection of its own to the records collection bound to the
// volume, and the two tuning values of its queue. Connect identifies the volume to the archive
// service and to the records collection once, before the first pass.
#pragma once

#include <functional>

#include "ComApi.h"
#include "CosmosDB.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/Status.h"
#include "LibService/TraceLogger.h"

namespace catmirror {

// Consulted between records: false once the service is stopping.
using KeepRunning = std::function<bool()>;

class CCatalogueWorker : public svc::CTraceLoggable {
 public:
  // Copies the client and takes a reference on both objects.
  CCatalogueWorker(const svc::CKVServiceInterface& client, ISystem* system, IVolume* volume, DWORD batchSize,
                   DWORD retryCount);
  ~CCatalogueWorker() override;
  CCatalogueWorker(const CCatalogueWorker&) = delete;
  CCatalogueWorker& operator=(const CCatalogueWorker&) = delete;

  virtual svc::CStatus Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput);

  IVolume* GetVolume() const { return m_volume; }
  ULONGLONG GetVolumeIdentifier() const { return m_volumeIdentifier; }

 protected:
  // The shared routines of both workers.
  // Connects the records client to "Records" as the site of systemId, one batch at a time.
  svc::CStatus ConnectRecords(DWORD systemId, const CString& endpoint, const CString& key);
  // The highest block the records collection holds for the volume, and the charge of asking.
  svc::CStatus GetHighestBlock(ULONGLONG& highest, double& charge);
  svc::CStatus ReadVolumeIdText(CString& text);
  svc::CStatus ReadBusy(bool& busy);
  static CString BstrText(BSTR text);

  svc::CKVServiceInterface m_client;
  CCosmosDB m_cosmos;
  ULONGLONG m_volumeIdentifier = 0;
  ISystem* m_system;
  IVolume* m_volume;
  DWORD m_batchSize;
  DWORD m_retryCount;
};

}  // namespace catmirror
