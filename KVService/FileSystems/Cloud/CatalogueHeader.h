// The 2096-byte user header of a volume catalogue: the media that hold the volume's replicas and
// the running statistics of the catalogue. Bytes that no field below names are carried as they
// were read, since older and newer builds keep their own values there.
#pragma once

#include <array>
#include <string>

#include "Win/WinTypes.h"

class CCatalogueHeader {
 public:
  static constexpr std::size_t Size = 2096;
  static constexpr unsigned ReplicaCount = 16;
  static constexpr unsigned ReplicaNameUnits = 64;

  // Offsets of the fields, as every catalogue file has them.
  static constexpr std::size_t ReplicaNameOffset = 8;  // + 128 * replica
  static constexpr std::size_t ChangeCountOffset = 2056;
  static constexpr std::size_t VersionsArchivedOffset = 2060;
  static constexpr std::size_t VersionsSupersededOffset = 2064;
  static constexpr std::size_t BytesArchivedOffset = 2072;
  static constexpr std::size_t BytesSupersededOffset = 2080;
  static constexpr std::size_t DirectoriesCreatedOffset = 2088;
  static constexpr std::size_t DirectoriesDeletedOffset = 2092;

  CCatalogueHeader() { m_bytes.fill(0); }

  BYTE* Data() { return m_bytes.data(); }
  const BYTE* Data() const { return m_bytes.data(); }

  // Name of the medium holding replica r (0..15); empty for a replica out of range. A name of
  // 64 code units fills its slot without a terminator; a longer one is cut to 64.
  std::u16string GetReplicaName(unsigned replica) const;
  void SetReplicaName(unsigned replica, std::u16string_view name);

  DWORD GetChangeCount() const { return U32(ChangeCountOffset); }
  DWORD GetVersionsArchived() const { return U32(VersionsArchivedOffset); }
  DWORD GetVersionsSuperseded() const { return U32(VersionsSupersededOffset); }
  ULONGLONG GetBytesArchived() const { return U64(BytesArchivedOffset); }
  ULONGLONG GetBytesSuperseded() const { return U64(BytesSupersededOffset); }
  DWORD GetDirectoriesCreated() const { return U32(DirectoriesCreatedOffset); }
  DWORD GetDirectoriesDeleted() const { return U32(DirectoriesDeletedOffset); }

  void SetChangeCount(DWORD v) { PutU32(ChangeCountOffset, v); }
  void SetVersionsArchived(DWORD v) { PutU32(VersionsArchivedOffset, v); }
  void SetVersionsSuperseded(DWORD v) { PutU32(VersionsSupersededOffset, v); }
  void SetBytesArchived(ULONGLONG v) { PutU64(BytesArchivedOffset, v); }
  void SetBytesSuperseded(ULONGLONG v) { PutU64(BytesSupersededOffset, v); }
  void SetDirectoriesCreated(DWORD v) { PutU32(DirectoriesCreatedOffset, v); }
  void SetDirectoriesDeleted(DWORD v) { PutU32(DirectoriesDeletedOffset, v); }

  // Versions still live on the volume. A catalogue whose counters were damaged or reset can
  // show more superseded than archived; that is no live version, not a huge count.
  DWORD GetLiveVersions() const {
    const DWORD archived = GetVersionsArchived(), superseded = GetVersionsSuperseded();
    return archived > superseded ? archived - superseded : 0;
  }

 private:
  DWORD U32(std::size_t offset) const;
  ULONGLONG U64(std::size_t offset) const;
  void PutU32(std::size_t offset, DWORD v);
  void PutU64(std::size_t offset, ULONGLONG v);

  std::array<BYTE, Size> m_bytes;
};

static_assert(sizeof(CCatalogueHeader) == CCatalogueHeader::Size,
              "TableStore keeps the header as exactly this many bytes");
