// One chunk of a segment: its append blob, the bytes fetched of it and its count in the cursor.
#include "BlobTide.h"

#include <algorithm>

using svc::CStatus;

CBlobTide::CChunk::CChunk(const refcnt_ptr<CStorageAccount::CBlobContainer>& container, const CString& name,
                          HKEY cursorKey, DWORD requestLimit)
    : m_container(container),
      m_path(name),
      m_blob(container->CreateAppendBlob()),
      m_cursorKey(cursorKey),
      m_requestLimit(requestLimit) {
  m_blob->Initialise(name);
}

CBlobTide::CChunk::~CChunk() = default;

std::unique_ptr<CBlobTide::CChunk> CBlobTide::CChunk::Create(
    const refcnt_ptr<CStorageAccount::CBlobContainer>& container, const CString& name, HKEY cursorKey,
    DWORD requestLimit) {
  return std::unique_ptr<CChunk>(new CChunk(container, name, cursorKey, requestLimit));
}

CString CBlobTide::CChunk::ValueName() const {
  CString name = m_path;
  name.Replace(u'/', u'_');
  return name;
}

CStatus CBlobTide::CChunk::DecodeFailure(const std::exception& e) const {
  return SVC_MESSAGE_ERROR(blobtide::MSG_STORAGE_FAILED, e.what(), u"read blob", m_path);
}

CStatus CBlobTide::CChunk::RestoreCount() {
  DWORD type = 0;
  DWORD saved = 0;
  ULONG size = sizeof saved;
  const LONG rc = RegQueryValueExW(m_cursorKey, ValueName(), nullptr, &type, reinterpret_cast<BYTE*>(&saved), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  // A value of another type or size is not ours to read: the chunk starts from its beginning.
  if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof saved))) return {};
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  return ReadSkipping(saved);
}

CStatus CBlobTide::CChunk::ReadSkipping(std::uint32_t count) {
  try {
    m_container->ThrottleOperations(m_requestLimit);
    Append(m_blob->Read(0, 0));
    while (GetCount() < count) {
      if (!ReadAhead()) return SVC_MESSAGE_ERROR(blobtide::MSG_CHUNK_COUNT_MISSING, m_path);
      TakeEvent();
    }
  } catch (const std::exception& e) {
    return DecodeFailure(e);
  }
  return {};
}

CStatus CBlobTide::CChunk::Download() {
  try {
    m_container->ThrottleOperations(m_requestLimit);
    const std::uint64_t size = m_blob->GetSize();
    if (GetSize() < size) {
      m_container->ThrottleOperations(m_requestLimit);
      Append(m_blob->Read(GetSize(), 0));
    }
  } catch (const std::exception& e) {
    return DecodeFailure(e);
  }
  return {};
}

CStatus CBlobTide::CChunk::Reread() {
  // A reading again that failed midway has not counted all that was handed out before it.
  m_handedOut = std::max(m_handedOut, GetCount());
  Restart();
  return ReadSkipping(m_handedOut);
}

CStatus CBlobTide::CChunk::SaveCount() {
  // While the chunk is being read again, what was handed out before still counts.
  const DWORD count = std::max(GetCount(), m_handedOut);
  const LONG rc = RegSetValueExW(m_cursorKey, ValueName(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                                 sizeof count);
  return rc == ERROR_SUCCESS ? CStatus() : SVC_OS_ERROR(DWORD(rc));
}

CStatus CBlobTide::CChunk::DeleteCount() {
  // A chunk that never had an event applied has no count to delete.
  const LONG rc = RegDeleteValueW(m_cursorKey, ValueName());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? CStatus() : SVC_OS_ERROR(DWORD(rc));
}
