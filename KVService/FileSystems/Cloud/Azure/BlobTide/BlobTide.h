// The reader of one storage account's blob change feed (container "$blobchangefeed").
//
// The storage service publishes the feed in hourly segments. "meta/segments.json" says up to which
// time ("lastConsumable") segments are complete; each segment's manifest
// ("idx/segments/YYYY/MM/DD/hh00/meta.json") names chunk directories, and each chunk below them is
// an append blob of Avro change events. A pass (Refresh) reads the feed's metadata and lists the
// segments that are due; the listings run on BlobGate's worker threads and call back
// OnSegmentListed and CSegment::OnChunkListed. The service thread then takes the events one by one
// (NextEvent) in segment, chunk and record order, and saves after each event it applied how many
// events of that chunk are done, so that a restarted service goes on where it stopped.
//
// Cursor, in the registry key "Segments\<account name>" of the service:
//   "Segment"                      REG_SZ     manifest name of the segment in progress
//   chunk path, "/" made "_"       REG_DWORD  events of that chunk already applied
//
// Only the current segment is read: its manifest and chunks are fetched when it becomes current,
// so a first start over a long feed holds one segment in memory, not the whole feed. A segment is
// left only when all of it was read: when a chunk listing, a count restore or a download failed,
// the reader stops at the end of what it has and reads the segment again in the next pass.
//
// Locks: the feed lock guards the segment map, the current segment and the buffered event; a
// segment's lock guards its chunk map, current chunk and the chunks' records. The feed lock is
// always taken first. Both are re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "AvroChunk.h"
#include "BlobGate.h"
#include "FeedEvent.h"
#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/Registry.h"
#include "Win/Sync.h"

namespace blobtide {

// Event-log messages of the reader.
constexpr DWORD MSG_STORAGE_FAILED = 0xC0000078;      // %1 text, %2 operation, %3 object
constexpr DWORD MSG_CHUNK_COUNT_MISSING = 0xC00003E9;  // %1 chunk path
constexpr DWORD MSG_NO_CHUNK = 0x800003ED;            // %1 directory, %2 manifest
constexpr DWORD MSG_FEED_HELD = 0x800003EE;           // %1 chunk path

}  // namespace blobtide

class CBlobTide {
 public:
  using CFeedEvent = ::CFeedEvent;
  class CChunk;
  class CSegment;

  CBlobTide(const refcnt_ptr<CStorageAccount>& account, const CString& containerName,
            const refcnt_ptr<CStorageAccount::CBlobContainer>& container, DWORD requestLimit);
  ~CBlobTide();
  CBlobTide(const CBlobTide&) = delete;
  CBlobTide& operator=(const CBlobTide&) = delete;

  // Opens (creating it when missing) the account's cursor key below `segments` and reads the
  // segment in progress.
  svc::CStatus RestoreCursor(HKEY segments, const CString& accountName);
  // The start of a pass: reads the feed's metadata and starts the segment listing, or reads the
  // current segment's manifest again when the feed is still inside it. The listing-done event is
  // set when the listing has ended.
  svc::CStatus Refresh();
  // True when an event is buffered (the caller looks at it with Event and lets it go with
  // DropEvent once it is done with it; until then the same event is answered again). False when
  // the feed has nothing more for this pass; *status then tells why when it was a failure (a chunk
  // that does not decode, a cut-short chunk of a finished segment).
  bool NextEvent(svc::CStatus* status);
  const CFeedEvent& Event() const { return m_event; }
  void DropEvent();
  // Saves the count of the chunk the last event came from (feed lock, then segment lock).
  svc::CStatus SaveCount();

  const refcnt_ptr<CStorageAccount>& GetAccount() const { return m_account; }
  CEvent& ListingDone() { return m_listingDone; }
  CCriticalSection& FeedLock() { return m_feedLock; }
  CSegment* CurrentSegment();
  const CString& CurrentSegmentPath() const { return m_segmentPath; }
  const CString& LastConsumable() const { return m_lastConsumable; }
  std::size_t KnownSegments();
  CSegment* FindSegment(const CString& manifestName);

  static bool OnSegmentListed(void* user, void* context, const char16_t* operationWord, const char16_t* name,
                              const char* error, std::uint32_t, std::uint64_t, CCloudInterface::TimesGetter,
                              CCloudInterface::MetadataGetter, CCloudInterface::MetadataSetter,
                              CCloudInterface::MetadataUploader, void*);

  // The manifest name of the hour that holds `fileTime` ("idx/segments/%Y/%m/%d/%H00/meta.json").
  static svc::CStatus SegmentName(ULONGLONG fileTime, CString* name);
  // Where the segment listing starts, given the manifest of "lastConsumable"'s hour and the
  // current segment path.
  static CString ListingPrefix(const CString& hourManifest, const CString& segmentPath);

 private:
  using SegmentMap = std::map<std::u16string, std::unique_ptr<CSegment>>;

  void NextSegment();
  void Hold(const CString& chunk);
  void MakeCurrent(SegmentMap::iterator it);

  CFeedEvent m_event;
  CChunk* m_eventChunk = nullptr;  // where the buffered or last event came from
  CString m_heldAt;                // the chunk the feed waits at, once told
  CString m_segmentPath;
  SegmentMap m_segments;
  SegmentMap::iterator m_current;
  CString m_lastConsumable;
  refcnt_ptr<CStorageAccount> m_account;
  CString m_containerName;
  refcnt_ptr<CStorageAccount::CBlobContainer> m_container;
  refcnt_ptr<CStorageAccount::CBlockBlob> m_metaBlob;
  CRegKey m_cursorKey;
  DWORD m_requestLimit;
  CEvent m_listingDone{FALSE, TRUE};
  CCriticalSection m_feedLock;
};

class CBlobTide::CSegment {
 public:
  CSegment(const CString& containerName, const refcnt_ptr<CStorageAccount::CBlobContainer>& container,
           const CString& manifestName, HKEY cursorKey, DWORD requestLimit);
  ~CSegment();
  CSegment(const CSegment&) = delete;
  CSegment& operator=(const CSegment&) = delete;

  // Reads the manifest and lists its chunk directories (nothing when the segment was read whole
  // already). The listings-done event is set when every listing has ended, or at once when none
  // was started or the manifest could not be read.
  svc::CStatus ReadManifest();
  // Writes "Segment" and every chunk's count.
  svc::CStatus SaveSegment();
  // Deletes every chunk's count.
  svc::CStatus DeleteCounts();

  static bool OnChunkListed(void* user, void* context, const char16_t* operationWord, const char16_t* name,
                            const char* error, std::uint32_t, std::uint64_t, CCloudInterface::TimesGetter,
                            CCloudInterface::MetadataGetter, CCloudInterface::MetadataSetter,
                            CCloudInterface::MetadataUploader, void*);

  const CString& GetName() const { return m_manifestName; }
  const CString& GetStatus() const { return m_status; }
  bool IsFinalized() const { return m_status == u"Finalized"; }
  // True when something of the segment could not be fetched in its latest reading.
  bool HasFaults() const { return m_faults.load() != 0; }
  CEvent& ListingsDone() { return m_listingsDone; }
  CCriticalSection& SegmentLock() { return m_segmentLock; }
  CChunk* CurrentChunk();
  std::size_t KnownChunks();

 private:
  friend class CBlobTide;
  using ChunkMap = std::map<std::u16string, std::unique_ptr<CChunk>>;

  // One chunk directory's listing while it runs: whether it found a chunk.
  struct CListing {
    CSegment* segment;
    CString directory;
    std::atomic<bool> found{false};
    CListing(CSegment* s, const CString& d) : segment(s), directory(d) {}
  };

  void ChunkListingEnded();
  void Fault(const svc::CStatus& status);
  // Registers a listed chunk (restoring its count when it is new) and fetches what is new of it.
  void AddChunk(const CString& path);
  // The chunk to read next, made current; null when none has a record (under the segment lock).
  // A chunk that failed or was read again only in part holds the feed at itself: it is `holding`.
  CChunk* ChunkWithRecord(svc::CStatus* status, CChunk** holding);

  CString m_status;
  ChunkMap m_chunks;
  ChunkMap::iterator m_current;
  std::u16string m_readFrom;  // in a finished segment, the chunks before it were read whole
  CString m_containerName;
  refcnt_ptr<CStorageAccount::CBlobContainer> m_container;
  CString m_manifestName;
  refcnt_ptr<CStorageAccount::CBlockBlob> m_manifestBlob;
  HKEY m_cursorKey;
  DWORD m_requestLimit;
  std::deque<CListing> m_listings;  // of the latest reading of the manifest
  std::atomic<std::uint64_t> m_outstanding{0};
  std::atomic<std::uint64_t> m_faults{0};
  CEvent m_listingsDone{FALSE, TRUE};
  CCriticalSection m_segmentLock;
};

class CBlobTide::CChunk : public CAvroChunk {
 public:
  // The chunk `name` of the container, with an append-blob reference for it.
  static std::unique_ptr<CChunk> Create(const refcnt_ptr<CStorageAccount::CBlobContainer>& container,
                                        const CString& name, HKEY cursorKey, DWORD requestLimit);
  ~CChunk() override;

  // Skips the events that the registry says were applied (downloading the chunk for that).
  svc::CStatus RestoreCount();
  // Fetches what the append blob holds beyond the bytes held.
  svc::CStatus Download();
  // After a decoding failure: reads the whole chunk again from the store and skips the events
  // already handed out. The store may hold readable bytes by now (a damaged chunk replaced).
  svc::CStatus Reread();
  // Whether a reading again stopped short of the events handed out before (the store held fewer
  // of them at that moment, or the chunk could not be fetched): what the chunk holds now was
  // applied already, so it is neither read on from there nor passed, but read again.
  bool IsBehind() const { return GetCount() < m_handedOut; }
  svc::CStatus SaveCount();
  svc::CStatus DeleteCount();

  const CString& GetPath() const { return m_path; }
  // The registry value name of the chunk's count.
  CString ValueName() const;
  // A failure to decode, as the reader reports it.
  svc::CStatus DecodeFailure(const std::exception& e) const;

 private:
  CChunk(const refcnt_ptr<CStorageAccount::CBlobContainer>& container, const CString& name, HKEY cursorKey,
         DWORD requestLimit);
  // Downloads the whole chunk and skips its first `count` events.
  svc::CStatus ReadSkipping(std::uint32_t count);

  refcnt_ptr<CStorageAccount::CBlobContainer> m_container;
  CString m_path;
  refcnt_ptr<CStorageAccount::CAppendBlob> m_blob;
  HKEY m_cursorKey;
  DWORD m_requestLimit;
  std::uint32_t m_handedOut = 0;  // events handed out before the chunk was last read again
};
