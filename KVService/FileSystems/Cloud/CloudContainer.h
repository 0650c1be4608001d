// A bucket or blob container seen as a medium of the archive service.
//
// Only what the file system already asks of a container is here: the blocks whose upload is in
// flight and the lock that guards them. The store access, the block-upload bookkeeping that
// advances the last written block, the namespace operations and the object properties join this
// class as they are written; until then a container is an object store with an empty in-flight
// map.
#pragma once

#include <map>

#include "KVService/Medium.h"
#include "Win/Sync.h"

class CCloudContainer : public CObjectStore {
 public:
  CCloudContainer(CSystem* system, const CMediumType& type) : CObjectStore(system, type) {}
  ~CCloudContainer() override = default;

  // True when the upload of `block` has begun and the block has not yet left the in-flight map.
  // A block stays in the map until every lower block has been stored too, so a block found here
  // is on its way even though the last written block does not yet cover it.
  bool IsBlockUploadInFlight(ULONGLONG block) {
    CSingleLock lock(&m_csBlockUploads, TRUE);
    return m_mapBlockUploads.count(block) != 0;
  }

 protected:
  // While set, block uploads are recorded even when the medium is in alert.
  bool m_bAlertOverride = false;
  // "Block Uploads": block number -> done, ascending by block number.
  std::map<ULONGLONG, bool> m_mapBlockUploads;
  CCriticalSection m_csBlockUploads;
  // Serialises the uploads of the container's attributes.
  CCriticalSection m_csAttributes;
};
