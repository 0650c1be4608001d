// The one gate per volume through which mirrored records reach the local replica, strictly in
// block order, although they come by two roads: the catch-up download and the live change feed.
// Both roads submit to the same serialiser (the service keeps one per volume identifier). It asks
// the volume which block its catalogue expects next, applies a record of exactly that block,
// keeps one that is ahead until its turn comes, and drops one that is behind.
//
// "Behind" covers what the other road applied meanwhile: a kept record whose block the catalogue
// has passed is dropped when the kept records are drained, and an unordered record (the
// downloader's catch-up, applied at once) is dropped too when its block lies below the expected
// one. Applying either would put a record into the catalogue twice, or, when the archive service
// refuses a block it holds already, leave a kept record in front of every later one for good.
//
// The block expected next comes from the volume's named properties: "ImportMetadataRestartRecord"
// until one read of it succeeded (an interrupted import resumes there), else
// "LastBlockInCatalogue", else "FirstBlockInCatalogue" (neither: 0). It is read again after every
// applied record.
#pragma once

#include <map>

#include "CatalogueRecordProcessor.h"
#include "ComApi.h"
#include "Win/Sync.h"

namespace catmirror {

class CRequestSerialiser : public CCatalogueRecordProcessor {
 public:
  static constexpr ULONGLONG kUnset = ~0ULL;

  // Takes a reference on the volume; the identifier goes into every request.
  CRequestSerialiser(const svc::CKVServiceInterface& client, IVolume* volume, ULONGLONG volumeIdentifier);
  ~CRequestSerialiser() override;

  // The block the volume's catalogue expects next. A failed property read is its HRESULT, and the
  // next call asks again.
  svc::CStatus GetNextBlock(ULONGLONG& next);
  // ordered = false applies the record at once unless its block lies behind the expected one;
  // ordered = true applies it in its turn. Either way the kept records that have become due are
  // applied afterwards. The result is the first failure: of reading the record's "BlockNumber",
  // of the properties, or of an apply (a record that failed is not kept).
  svc::CStatus Submit(const CRecord& record, bool ordered, const svc::CTraceLoggable* target, WORD area);

  // How many records wait for their turn.
  std::size_t KeptCount();

 private:
  // Applies a record under the lock; on success the expected block is read again next time.
  svc::CStatus ApplyInTurn(const CRecord& record, const svc::CTraceLoggable* target, WORD area);

  std::map<ULONGLONG, CRecord> m_kept;
  IVolume* m_volume;
  ULONGLONG m_volumeIdentifier;
  BYTE m_restartPending = 1;
  ULONGLONG m_nextBlock = kUnset;
  CCriticalSection m_lock;
};

}  // namespace catmirror
