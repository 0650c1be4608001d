// The change-feed reader: the feed's metadata, the segment listing and the hand-out of events.
// Segments and chunks are in FeedSegment.cpp and FeedChunk.cpp.
#include "BlobTide.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "Lib/ISOTime.h"
#include "LibService/EventLog.h"

using svc::CEventLog;
using svc::CStatus;

namespace {

constexpr const char16_t* kMetadataBlob = u"meta/segments.json";
// FILETIME of 1970-01-01, in 100-ns units.
constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;

}  // namespace

// The header declares m_segments ahead of m_current, and members are built in that order, so the
// map exists when its end() is taken. Swapping the two declarations would break this.
CBlobTide::CBlobTide(const refcnt_ptr<CStorageAccount>& account, const CString& containerName,
                     const refcnt_ptr<CStorageAccount::CBlobContainer>& container, DWORD requestLimit)
    : m_current(m_segments.end()),
      m_account(account),
      m_containerName(containerName),
      m_container(container),
      m_metaBlob(container->CreateBlockBlob()),
      m_requestLimit(requestLimit) {
  m_metaBlob->Initialise(kMetadataBlob);
}

// Defined here because the map's unique_ptr needs the complete CSegment to delete one; in the
// class body it is only declared.
CBlobTide::~CBlobTide() = default;

// A missing value, or one that is not REG_SZ, is no error: m_segmentPath stays empty,
// ListingPrefix then answers "idx/", and the feed is followed from its oldest listed segment.
CStatus CBlobTide::RestoreCursor(HKEY segments, const CString& accountName) {
  CRegKey key;
  const LONG created = key.Create(segments, accountName, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (created != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(created));
  // The key stays open in the member because the segments are handed its raw handle.
  m_cursorKey.Attach(key.Detach());

  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = kv::RegQueryValueBytes(m_cursorKey, u"Segment", &type, &data);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  if (type != REG_SZ) return {};
  CSingleLock lock(&m_feedLock, TRUE);
  m_segmentPath = CString(kv::RegDataText(data));
  return {};
}

// Minutes and seconds fall away: any time from 14:00 up to 15:00 on 2024-05-03 UTC gives
// "idx/segments/2024/05/03/1400/meta.json". On failure the name is left empty.
CStatus CBlobTide::SegmentName(ULONGLONG fileTime, CString* name) {
  name->Empty();
  // The subtraction below is unsigned and would wrap for a time before 1970.
  if (fileTime < kUnixEpoch) return SVC_HRESULT_ERROR(E_INVALIDARG);
  const time_t seconds = time_t((fileTime - kUnixEpoch) / 10000000ull);
  struct tm utc {};
  if (!gmtime_r(&seconds, &utc)) return SVC_HRESULT_ERROR(E_INVALIDARG);
  char text[129];
  const std::size_t n = strftime(text, sizeof text, "idx/segments/%Y/%m/%d/%H00/meta.json", &utc);
  if (n != 0) *name = CString(std::string_view(text, n));
  return {};
}

// The answer is the deepest directory that covers both hours and so all those between them. With
// 2024/05/03/1400 and a current 2024/05/03/1200 it is "idx/segments/2024/05/03"; with
// 2024/01/01/0000 and 2023/12/31/2300 it is "idx/segments". Earlier segments that the prefix also
// takes in are dropped by OnSegmentListed.
CString CBlobTide::ListingPrefix(const CString& hourManifest, const CString& segmentPath) {
  if (segmentPath.IsEmpty()) return u"idx/";
  const std::u16string_view hour = hourManifest.View();
  const std::size_t slash = hour.rfind(u'/');
  const std::u16string_view hourDir = hour.substr(0, slash == std::u16string_view::npos ? 0 : slash);
  const std::u16string_view current = segmentPath.View();
  if (current.substr(0, hourDir.size()) == hourDir) return CString(hourDir);
  std::size_t common = 0;
  while (common < hourDir.size() && common < current.size() && hourDir[common] == current[common]) ++common;
  // The common text may end inside a name, as "/1" does for 1200 and 1400, so it is cut back to
  // the last separator.
  const std::size_t last = hourDir.substr(0, common).rfind(u'/');
  return CString(hourDir.substr(0, last == std::u16string_view::npos ? 0 : last));
}

CStatus CBlobTide::Refresh() {
  try {
    m_container->ThrottleOperations(m_requestLimit);
    const std::vector<std::uint8_t> bytes = m_metaBlob->Read();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
      return SVC_OS_ERROR(DWORD(e.id));
    }
    // A missing key or a value that is no string throws here, and the outer handler reports it as
    // a storage failure.
    const CString lastConsumable(doc.at("lastConsumable").get<std::string>());
    ULONGLONG fileTime = 0;
    CStatus status = svc::ISOStringToFileTime(lastConsumable, false, &fileTime);
    if (status.Failed()) return status;
    CString hour;
    status = SegmentName(fileTime, &hour);
    if (status.Failed()) return status;

    CSingleLock lock(&m_feedLock, TRUE);
    m_lastConsumable = lastConsumable;
    // No newer hour is due, so a listing would find nothing new; only the manifest is read again,
    // for chunks or data added since. The listing-done event is not reset on this path, so the
    // wait in ReadFeed passes.
    if (!m_segments.empty() && hour == m_segmentPath) {
      if (m_current == m_segments.end()) return {};
      return m_current->second->ReadManifest();
    }
    const CString prefix = ListingPrefix(hour, m_segmentPath);
    // Reset before the listing starts: afterwards it could wipe out the signal of a listing that
    // had already ended.
    m_listingDone.ResetEvent();
    // OnSegmentListed takes this lock on another thread, so it is not held while the listing is
    // started.
    lock.Unlock();
    m_container->ThrottleOperations(m_requestLimit);
    try {
      m_container->ListBlobsAsync(prefix, 0, false, 0, this, &CBlobTide::OnSegmentListed, this);
    } catch (...) {
      // A listing that did not start makes no closing call, and a wait on the event would not end.
      m_listingDone.SetEvent();
      throw;
    }
    return {};
  } catch (const std::exception& e) {
    return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"read metadata blob", m_containerName);
  }
}

// An error or a null name ends the listing, and either one sets the event; every other call brings
// one blob name.
bool CBlobTide::OnSegmentListed(void* user, void*, const char16_t* operationWord, const char16_t* name,
                                const char* error, std::uint32_t, std::uint64_t, CCloudInterface::TimesGetter,
                                CCloudInterface::MetadataGetter, CCloudInterface::MetadataSetter,
                                CCloudInterface::MetadataUploader, void*) {
  auto* self = static_cast<CBlobTide*>(user);
  if (error) {
    CEventLog::LogStatus(SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, error, operationWord, self->m_containerName));
    self->m_listingDone.SetEvent();
    return false;
  }
  if (!name) {
    self->m_listingDone.SetEvent();
    return false;
  }
  const CString segmentName(name);
  CString lastConsumable;
  {
    CSingleLock lock(&self->m_feedLock, TRUE);
    // The date fields have fixed widths with leading zeros, so text order is time order:
    // ".../0900/..." sorts before ".../1000/...". The current segment itself is equal, not less,
    // and passes.
    if (segmentName < self->m_segmentPath) return false;
    lastConsumable = self->m_lastConsumable;
  }
  // idx/segments/YYYY/MM/DD/hhmm/meta.json: the segment is due when its hour is not later than
  // "lastConsumable". A name of another shape is nothing the feed publishes.
  std::vector<std::u16string_view> parts;
  for (std::u16string_view rest = segmentName.View();;) {
    const std::size_t slash = rest.find(u'/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::u16string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // These widths also keep the cuts into parts[5] below within range.
  if (parts.size() < 6 || parts[2].size() != 4 || parts[3].size() != 2 || parts[4].size() != 2 || parts[5].size() != 4)
    return false;
  std::u16string hourText;
  hourText.append(parts[2]).append(u"-").append(parts[3]).append(u"-").append(parts[4]).append(u"T");
  hourText.append(parts[5].substr(0, 2)).append(u":").append(parts[5].substr(2, 2)).append(u":00.000Z");
  // Compared as text: with "2024-05-03T14:00:00.000Z" as the limit, the 14:00 segment is taken and
  // the 15:00 one is not.
  if (CString(hourText) > lastConsumable) return false;

  // Nothing may escape into the storage library's worker.
  try {
    auto segment = std::make_unique<CSegment>(self->m_containerName, self->m_container, segmentName,
                                              self->m_cursorKey.m_hKey, self->m_requestLimit);
    CSingleLock lock(&self->m_feedLock, TRUE);
    const bool wasEmpty = self->m_segments.empty();
    // For a name already in the map the existing segment stays, with its chunks and reading
    // position, and the new object is discarded.
    auto it = self->m_segments.try_emplace(segmentName.Str(), std::move(segment)).first;
    // This also moves m_segmentPath, so smaller names arriving later are dropped above: the oldest
    // due segment has to be listed first.
    if (wasEmpty) self->MakeCurrent(self->m_segments.begin());
    // Only the current segment is fetched; the others wait until the feed reaches them.
    if (it == self->m_current) {
      const CStatus status = it->second->ReadManifest();
      if (status.Failed()) CEventLog::LogStatus(status);
    }
  } catch (const std::exception& e) {
    CEventLog::LogStatus(SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"read blob", segmentName));
  }
  return false;
}

// At the end of the map m_segmentPath keeps its old value, which the next Refresh needs to know
// where to list from.
void CBlobTide::MakeCurrent(SegmentMap::iterator it) {
  m_current = it;
  if (it != m_segments.end()) m_segmentPath = CString(it->first);
}

// The pointer is good only until NextSegment leaves that segment and destroys it.
CBlobTide::CSegment* CBlobTide::CurrentSegment() {
  CSingleLock lock(&m_feedLock, TRUE);
  return m_current == m_segments.end() ? nullptr : m_current->second.get();
}

std::size_t CBlobTide::KnownSegments() {
  CSingleLock lock(&m_feedLock, TRUE);
  return m_segments.size();
}

CBlobTide::CSegment* CBlobTide::FindSegment(const CString& manifestName) {
  CSingleLock lock(&m_feedLock, TRUE);
  auto it = m_segments.find(manifestName.Str());
  return it == m_segments.end() ? nullptr : it->second.get();
}

bool CBlobTide::NextEvent(CStatus* status) {
  *status = CStatus();
  CSingleLock feed(&m_feedLock, TRUE);
  // An event not yet dropped is answered again, so one whose application failed is tried again in
  // the next pass.
  if (!m_event.IsEmpty()) return true;
  for (;;) {
    if (m_current == m_segments.end()) return false;
    CSegment& segment = *m_current->second;
    // The chunk map is complete only when all listings of the latest manifest reading have ended;
    // reading sooner could pass over a chunk.
    segment.m_listingsDone.Lock();
    {
      CSingleLock lock(&segment.m_segmentLock, TRUE);
      CChunk* holding = nullptr;
      CChunk* chunk = segment.ChunkWithRecord(status, &holding);
      if (holding) Hold(holding->GetPath());
      if (status->Failed()) return false;
      if (chunk) {
        try {
          m_event = chunk->TakeEvent();
        } catch (const std::exception& e) {
          *status = chunk->DecodeFailure(e);
          // The fault keeps HasFaults true, so the segment cannot be left with this chunk unread.
          segment.m_faults.fetch_add(1);
          Hold(chunk->GetPath());
          return false;
        }
        // The chunk reads again, so a later stop at it is told anew.
        if (m_heldAt == chunk->GetPath()) m_heldAt = CString();
        m_eventChunk = chunk;
        return true;
      }
      // Nothing more to read for now. A segment still being written may grow; one whose reading
      // met a failure, or whose chunk ends inside a block, is read again in the next pass rather
      // than left with events unread.
      if (!segment.IsFinalized() || segment.HasFaults()) return false;
      for (auto& [path, c] : segment.m_chunks)
        if (c->GetPendingBytes() != 0) {
          segment.m_faults.fetch_add(1);
          *status = SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, "the chunk ends inside a block", u"read blob",
                                      c->GetPath());
          Hold(c->GetPath());
          return false;
        }
    }
    // Reached only for a finalized segment without faults or pending bytes. The segment lock is
    // released by now, as it must be: NextSegment destroys the segment that owns it.
    NextSegment();
  }
}

// Tells once that the feed waits at a chunk: the failure itself is logged at every pass, what it
// holds back only when the feed first stops there.
void CBlobTide::Hold(const CString& chunk) {
  if (m_heldAt == chunk) return;
  m_heldAt = chunk;
  CEventLog::LogMessage(nullptr, blobtide::MSG_FEED_HELD, chunk);
}

// m_eventChunk is kept, because ReadFeed calls SaveCount after the drop and the count belongs to
// that chunk.
void CBlobTide::DropEvent() {
  CSingleLock lock(&m_feedLock, TRUE);
  m_event = CFeedEvent();
}

// Until this has succeeded the registry does not count the event, so a restart in between applies
// it a second time.
CStatus CBlobTide::SaveCount() {
  CSingleLock feed(&m_feedLock, TRUE);
  if (!m_eventChunk || m_current == m_segments.end()) return {};
  CSingleLock lock(&m_current->second->m_segmentLock, TRUE);
  return m_eventChunk->SaveCount();
}

void CBlobTide::NextSegment() {
  CSingleLock lock(&m_feedLock, TRUE);
  if (m_current == m_segments.end()) return;
  // Taken out of the map before the erase, since its chunks are still needed to delete their
  // counts.
  std::unique_ptr<CSegment> left = std::move(m_current->second);
  auto next = m_segments.erase(m_current);
  m_eventChunk = nullptr;
  MakeCurrent(next);
  // m_segmentPath still names the finished segment, so the next listing can bring it back; its
  // kept counts then stop its events from being applied again.
  if (next == m_segments.end()) return;  // the registry keeps the old segment until one follows
  CStatus status = next->second->SaveSegment();
  // Counts go only after the new cursor is saved. In the other order, a stop in between would
  // leave the old segment named without counts, and all its events would be applied again.
  if (status.Succeeded()) status = left->DeleteCounts();
  if (status.Failed()) CEventLog::LogStatus(status);
  status = next->second->ReadManifest();
  if (status.Failed()) CEventLog::LogStatus(status);
}
