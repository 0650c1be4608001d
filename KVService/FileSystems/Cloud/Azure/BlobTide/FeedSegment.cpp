// One segment of the change feed: its manifest, the listings of its chunk directories and the
// chunks they find.
#include <nlohmann/json.hpp>

#include "BlobTide.h"
#include "LibService/EventLog.h"

using svc::CEventLog;
using svc::CStatus;

CBlobTide::CSegment::CSegment(const CString& containerName,
                              const refcnt_ptr<CStorageAccount::CBlobContainer>& container,
                              const CString& manifestName, HKEY cursorKey, DWORD requestLimit)
    : m_current(m_chunks.end()),
      m_containerName(containerName),
      m_container(container),
      m_manifestName(manifestName),
      m_manifestBlob(container->CreateBlockBlob()),
      m_cursorKey(cursorKey),
      m_requestLimit(requestLimit) {
  m_manifestBlob->Initialise(manifestName);
}

CBlobTide::CSegment::~CSegment() = default;

CStatus CBlobTide::CSegment::ReadManifest() {
  if (IsFinalized() && !HasFaults()) return {};
  m_listingsDone.ResetEvent();
  m_faults.store(0);
  {
    CSingleLock lock(&m_segmentLock, TRUE);
    m_readFrom.clear();
  }
  std::vector<CString> directories;
  CString status;
  try {
    m_container->ThrottleOperations(m_requestLimit);
    const std::vector<std::uint8_t> bytes = m_manifestBlob->Read();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
      m_faults.fetch_add(1);
      m_listingsDone.SetEvent();
      return SVC_OS_ERROR(DWORD(e.id));
    }
    status = CString(doc.at("status").get<std::string>());
    // Every path is checked before the status counts: a finished segment whose chunk list could
    // not be taken whole must not be left as if it had been read.
    const std::u16string lead = m_containerName.Str() + u"/";
    for (const auto& path : doc.at("chunkFilePaths")) {
      const CString text(path.get<std::string>());
      if (text.View().substr(0, lead.size()) != lead)
        throw std::runtime_error("expected container name at start of chunk file path");
      directories.push_back(text.Mid(int(lead.size())));
    }
  } catch (const std::exception& e) {
    m_faults.fetch_add(1);
    m_listingsDone.SetEvent();
    return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"read blob", m_manifestName);
  }
  m_status = status;
  // A listing of an earlier reading may still run and hold its entry: those go only once none
  // runs (a deque keeps the entries in place as it grows).
  const bool idle = m_outstanding.load() == 0;
  if (idle) m_listings.clear();
  const std::size_t first = m_listings.size();
  for (const CString& directory : directories) m_listings.emplace_back(this, directory);
  // All listings are counted before the first starts: a quick first listing must not find the
  // count at zero while the others are still to come.
  m_outstanding.store(directories.size());
  if (directories.empty()) {
    m_listingsDone.SetEvent();
    return {};
  }
  for (std::size_t i = 0; i < directories.size(); ++i) {
    try {
      m_container->ThrottleOperations(m_requestLimit);
      m_container->ListBlobsAsync(directories[i], 0, false, 0, this, &CSegment::OnChunkListed,
                                  &m_listings[first + i]);
    } catch (const std::exception& e) {
      m_faults.fetch_add(1);
      const std::uint64_t notStarted = directories.size() - i;
      if (m_outstanding.fetch_sub(notStarted) == notStarted) m_listingsDone.SetEvent();
      return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"list blobs", directories[i]);
    }
  }
  return {};
}

void CBlobTide::CSegment::ChunkListingEnded() {
  if (m_outstanding.fetch_sub(1) == 1) m_listingsDone.SetEvent();
}

void CBlobTide::CSegment::Fault(const CStatus& status) {
  m_faults.fetch_add(1);
  CEventLog::LogStatus(status);
}

bool CBlobTide::CSegment::OnChunkListed(void* user, void* context, const char16_t* operationWord, const char16_t* name,
                                        const char* error, std::uint32_t, std::uint64_t, CCloudInterface::TimesGetter,
                                        CCloudInterface::MetadataGetter, CCloudInterface::MetadataSetter,
                                        CCloudInterface::MetadataUploader, void*) {
  auto* self = static_cast<CSegment*>(user);
  if (error) {
    self->Fault(SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, error, operationWord, self->m_containerName));
    self->ChunkListingEnded();
    return false;
  }
  auto* listing = static_cast<CListing*>(context);
  if (!name) {
    // A finished segment names the directories its chunks were written to: one that holds none
    // may have lost its events, which an administrator should hear of; the segment is read all
    // the same. A segment still written may not have started every chunk yet.
    if (!listing->found.load() && self->IsFinalized())
      CEventLog::LogMessage(nullptr, blobtide::MSG_NO_CHUNK, listing->directory, self->m_manifestName);
    self->ChunkListingEnded();
    return false;
  }
  listing->found.store(true);
  // Nothing may escape into the storage library's worker.
  try {
    self->AddChunk(CString(name));
  } catch (const std::exception& e) {
    self->Fault(SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"read blob", CString(name)));
  }
  return false;
}

void CBlobTide::CSegment::AddChunk(const CString& path) {
  CChunk* chunk = nullptr;
  {
    CSingleLock lock(&m_segmentLock, TRUE);
    auto it = m_chunks.find(path.Str());
    if (it != m_chunks.end()) chunk = it->second.get();
  }
  CStatus status;
  if (!chunk) {
    // A chunk seen for the first time skips what an earlier run applied of it.
    std::unique_ptr<CChunk> made = CChunk::Create(m_container, path, m_cursorKey, m_requestLimit);
    status = made->RestoreCount();
    if (status.Succeeded()) {
      CSingleLock lock(&m_segmentLock, TRUE);
      const bool wasEmpty = m_chunks.empty();
      chunk = m_chunks.try_emplace(path.Str(), std::move(made)).first->second.get();
      if (wasEmpty) m_current = m_chunks.begin();
    }
  }
  // A chunk that failed to decode is not read on from where it failed: its bytes in the store may
  // have been mended, so it is read again whole, and so again while that reading falls short.
  if (status.Succeeded()) status = chunk->HasFailed() || chunk->IsBehind() ? chunk->Reread() : chunk->Download();
  if (status.Failed()) Fault(status);
}

CBlobTide::CChunk* CBlobTide::CSegment::ChunkWithRecord(CStatus* status, CChunk** holding) {
  *holding = nullptr;
  auto hasRecord = [&](CChunk& chunk) {
    // A chunk read again only in part (its failure was reported when it was fetched) holds the
    // feed at itself: the chunks after it wait, and the segment is listed again next pass.
    if (chunk.IsBehind()) {
      *holding = &chunk;
      m_faults.fetch_add(1);
      return false;
    }
    try {
      return chunk.ReadAhead();
    } catch (const std::exception& e) {
      *status = chunk.DecodeFailure(e);
      *holding = &chunk;
      // The segment is listed again next pass, and the chunk then read again from the store.
      m_faults.fetch_add(1);
      return false;
    }
  };
  // A segment still being written may grow in its current chunk: the others wait until it is
  // finished.
  if (!IsFinalized()) {
    if (m_current == m_chunks.end()) return nullptr;
    return hasRecord(*m_current->second) ? m_current->second.get() : nullptr;
  }
  // A finished segment is read chunk by chunk in path order, whatever order the listings
  // registered them in; chunks before m_readFrom were read to their end.
  for (auto it = m_chunks.lower_bound(m_readFrom); it != m_chunks.end(); ++it) {
    m_current = it;
    m_readFrom = it->first;
    if (hasRecord(*it->second)) return it->second.get();
    if (*holding) return nullptr;
  }
  return nullptr;
}

CBlobTide::CChunk* CBlobTide::CSegment::CurrentChunk() {
  CSingleLock lock(&m_segmentLock, TRUE);
  return m_current == m_chunks.end() ? nullptr : m_current->second.get();
}

std::size_t CBlobTide::CSegment::KnownChunks() {
  CSingleLock lock(&m_segmentLock, TRUE);
  return m_chunks.size();
}

CStatus CBlobTide::CSegment::SaveSegment() {
  const std::u16string& name = m_manifestName.Str();
  const LONG rc = RegSetValueExW(m_cursorKey, u"Segment", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                 DWORD((name.size() + 1) * sizeof(char16_t)));
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  CSingleLock lock(&m_segmentLock, TRUE);
  for (auto& [path, chunk] : m_chunks) {
    CStatus status = chunk->SaveCount();
    if (status.Failed()) return status;
  }
  return {};
}

CStatus CBlobTide::CSegment::DeleteCounts() {
  CSingleLock lock(&m_segmentLock, TRUE);
  for (auto& [path, chunk] : m_chunks) {
    CStatus status = chunk->DeleteCount();
    if (status.Failed()) return status;
  }
  return {};
}
