// Fixed parts of the record kinds: offsets, value constructors and the empty records that the
// allocator makes before TableStore loads them.
#include "CatalogueRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "LeCoding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

using namespace catcoding;
using namespace CatalogueType;

namespace {

// All ones stands for "none" here: the 64-bit form marks the block number of an empty sync record,
// the 32-bit form a new-path index that has not been given yet.
constexpr ULONGLONG AllOnes64 = ~0ull;
constexpr DWORD AllOnes32 = 0xFFFFFFFFu;

// An empty record starts with every numeric field all ones, so that a field TableStore did not
// fill reads as "none" rather than as a plausible 0.
template <std::size_t N>
void FillAllOnes(BYTE (&fixed)[N]) {
  // N is deduced from the array itself, so the fill covers the whole fixed part whatever its size;
  // a pointer in its place would not compile.
  std::memset(fixed, 0xFF, N);
}

// The framework hands new paths over rooted; the catalogue keeps them relative to the kernel
// interface like the old path. Only one '/' is dropped, as always.
std::u16string WithoutLeadingSlash(const char16_t* path) {
  // A null path gives an empty string. "/a/b" becomes "a/b", "//a" becomes "/a", and an empty path
  // is copied as it is because its first character is the terminator.
  if (!path) return {};
  return path[0] == u'/' ? std::u16string(path + 1) : std::u16string(path);
}

// Takes the new path of a rename kind out of the page's path table.
bool LoadNewPath(CFileListPage& page, DWORD index, std::u16string& newPath) {
  // The page hands out a heap string that has to be released with std::free, so its text is copied
  // into newPath first. When the page returns null, newPath keeps its former value and the caller
  // fails its load.
  char16_t* stored = page.GetPath(index);
  if (!stored) return false;  // an index the page does not have: the entry is damaged
  newPath.assign(stored);
  std::free(stored);
  return true;
}

}  // namespace

// --- CCatArchive ---------------------------------------------------------------------------------

CCatArchive::CCatArchive(ULONGLONG blockNumber, const char16_t* path, ULONGLONG fileSize,
                         ULONGLONG fragmentSize, ULONGLONG fallbackSize, ULONGLONG creationTime,
                         BYTE /*ignored*/, DWORD fragment, DWORD generation, DWORD version)
    : CCatalogueItem(creationTime ? ArchiveCreationTime : 0, path) {
  // Clears the time slots too: the creation time is written below only when it is non-zero, and
  // this constructor sets neither a modification time nor its flag. GetFixedSize therefore gives
  // 36 or 44 for a record made here.
  std::memset(m_fixed, 0, sizeof m_fixed);
  ULONGLONG storedFileSize = 0, storedFragmentSize = 0;
  // A file size equal to the fragment size is stored as 0, which FragmentFileSize reads as "the
  // fragment is the whole file": 1000 and 1000 are stored as 0 and 1000 and give 1000 again. 2500
  // and 1000 are stored unchanged.
  if (fileSize) {
    storedFragmentSize = fragmentSize;
    storedFileSize = fileSize == fragmentSize ? 0 : fileSize;
  } else if (fallbackSize) {
    // Taken when fileSize is 0; equal sizes are kept as they are in this branch. If fallbackSize
    // is 0 as well, neither branch runs, fragmentSize is dropped and both stored sizes stay 0.
    storedFileSize = fallbackSize;
    storedFragmentSize = fragmentSize;
  }
  // These offsets are the stored layout that the getters below rely on, so a change here must be
  // matched there and would misread records already written. The fields every archive has end at
  // byte 36, where the optional times begin.
  PutU64(m_fixed + 0, blockNumber);
  PutU64(m_fixed + 8, storedFileSize);
  PutU64(m_fixed + 16, storedFragmentSize);
  PutU32(m_fixed + 24, fragment);
  PutU32(m_fixed + 28, generation);
  PutU32(m_fixed + 32, version);
  // Must test the same condition as the flag in the initializer list, because the getters trust
  // the flag and not the bytes.
  if (creationTime) PutU64(m_fixed + 36, creationTime);
}

// The file size is put back to 0 after the fill so that FragmentFileSize returns the all-ones
// fragment size, still "none". With all ones in every field its arithmetic would wrap and yield
// 4294967294, which looks like a real size.
CCatArchive::CCatArchive(BYTE type) : CCatalogueItem(type, u"") {
  FillAllOnes(m_fixed);
  PutU64(m_fixed + 8, 0);
  // Only the times the flags announce are part of the record; the others read as 0 anyway.
}

// The length follows from the type byte: 36 bytes without times, 44 with one, 52 with both. The
// type must therefore be right before the record is loaded, and SetType refuses to change the time
// flags of an archive.
DWORD CCatArchive::GetFixedSize() {
  const BYTE flags = GetFlags();
  return 36 + ((flags & ArchiveCreationTime) ? 8 : 0) + ((flags & ArchiveModificationTime) ? 8 : 0);
}

ULONGLONG CCatArchive::GetBlockNumber() const { return GetU64(m_fixed + 0); }
// Compare orders partition 0 by this number, so set it before the record takes its place in the
// list. The cached names do not depend on it and need no reset.
void CCatArchive::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
ULONGLONG CCatArchive::GetFileSize() const { return GetU64(m_fixed + 8); }
ULONGLONG CCatArchive::GetFragmentSize() const { return GetU64(m_fixed + 16); }
DWORD CCatArchive::GetFragment() const { return GetU32(m_fixed + 24); }
DWORD CCatArchive::GetGeneration() const { return GetU32(m_fixed + 28); }
DWORD CCatArchive::GetVersion() const { return GetU32(m_fixed + 32); }

// The flag decides, not the bytes: in an empty record the slot holds all ones, which must not pass
// for a time. 0 means the record has no creation time.
ULONGLONG CCatArchive::GetCreationTime() const {
  return (GetFlags() & ArchiveCreationTime) ? GetU64(m_fixed + 36) : 0;
}

ULONGLONG CCatArchive::GetModificationTime() const {
  const BYTE flags = GetFlags();
  if (!(flags & ArchiveModificationTime)) return 0;
  // The times are packed without a gap: the modification time follows the creation time at 44, or
  // moves up to 36 when it is the only one.
  return GetU64(m_fixed + ((flags & ArchiveCreationTime) ? 44 : 36));
}

// Size of one fragment, the last one being the remainder. For a 2500-byte file in fragments of
// 1000, fragments 0 and 1 give 1000 and fragment 2 gives 500; fragment 3 would start at 3000, past
// the end, and gives the whole 2500. A zero in either size makes the other one the answer, and the
// first test also covers both being 0.
ULONGLONG CCatArchive::FragmentFileSize(ULONGLONG fileSize, ULONGLONG fragmentSize, DWORD fragment) {
  if (fragmentSize == 0) return fileSize;
  if (fileSize == 0) return fragmentSize;
  const ULONGLONG start = fragmentSize * fragment;
  if (start < fileSize) return std::min(fragmentSize, fileSize - start);
  return fileSize;
}

ULONGLONG CCatArchive::FragmentFileSize() const {
  return FragmentFileSize(GetFileSize(), GetFragmentSize(), GetFragment());
}

// Prefers the creation time; 0 comes back only when the modification time is absent or 0 too.
ULONGLONG CCatArchive::GetRecordTime() const {
  if (ULONGLONG t = GetCreationTime()) return t;
  return GetModificationTime();
}

// --- CCatRename ----------------------------------------------------------------------------------

CCatRename::CCatRename(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* oldPath,
                       const char16_t* newPath, DWORD oldGeneration, DWORD oldVersion,
                       DWORD newGeneration, DWORD newVersion)
    : CCatalogueItem(Rename, oldPath), m_newPath(WithoutLeadingSlash(newPath)) {
  // The base class holds the old path and m_newPath the new one; the fixed part carries just an
  // index for the latter, at offset 12.
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, kernelInterface);
  PutU32(m_fixed + 12, AllOnes32);  // given when the record is written into a page
  PutU32(m_fixed + 16, oldGeneration);
  PutU32(m_fixed + 20, oldVersion);
  PutU32(m_fixed + 24, newGeneration);
  PutU32(m_fixed + 28, newVersion);
}

CCatRename::CCatRename(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

// Stores the old path through the base class, then the new one, and keeps the index it was given
// in the fixed part. This has to happen before the fixed part is copied out, or the entry would
// carry the all-ones placeholder. If the store gives no index, the field is left as it was.
bool CCatRename::Allocate(const FileListPathStore& store) {
  if (!CCatalogueItem::Allocate(store)) return false;
  const DWORD index = store(m_newPath.c_str());
  if (index == FILELIST_NO_INDEX) return false;
  PutU32(m_fixed + 12, index);
  return true;
}

// The base load comes first because the index of the new path is read from the fixed part. The
// names are forgotten after m_newPath changes, since an index name built earlier would still show
// the former path.
bool CCatRename::LoadCompressed(CFileListPage& page, BYTE* data) {
  if (!CCatalogueItem::LoadCompressed(page, data)) return false;
  if (!LoadNewPath(page, GetNewNameIndex(), m_newPath)) return false;
  ForgetNames();
  return true;
}

ULONGLONG CCatRename::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatRename::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
// BuildNames prints this as a signed number, so the all ones of an empty record would show as the
// prefix "-1/".
DWORD CCatRename::GetKernelInterface() const { return GetU32(m_fixed + 8); }
DWORD CCatRename::GetNewNameIndex() const { return GetU32(m_fixed + 12); }
DWORD CCatRename::GetOldGeneration() const { return GetU32(m_fixed + 16); }
DWORD CCatRename::GetOldVersion() const { return GetU32(m_fixed + 20); }
DWORD CCatRename::GetNewGeneration() const { return GetU32(m_fixed + 24); }
DWORD CCatRename::GetNewVersion() const { return GetU32(m_fixed + 28); }

// --- CCatDelete ----------------------------------------------------------------------------------

CCatDelete::CCatDelete(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path,
                       DWORD generation, DWORD version)
    : CCatalogueItem(Delete, path) {
  // Generation and version describe the deleted file; there is no second path, so the fields end
  // at byte 20.
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, kernelInterface);
  PutU32(m_fixed + 12, generation);
  PutU32(m_fixed + 16, version);
}

CCatDelete::CCatDelete(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

ULONGLONG CCatDelete::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatDelete::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
DWORD CCatDelete::GetKernelInterface() const { return GetU32(m_fixed + 8); }
DWORD CCatDelete::GetGeneration() const { return GetU32(m_fixed + 12); }
DWORD CCatDelete::GetVersion() const { return GetU32(m_fixed + 16); }

// --- CCatSecurityDescriptor ----------------------------------------------------------------------

CCatSecurityDescriptor::CCatSecurityDescriptor(BYTE flags, ULONGLONG blockNumber, DWORD kernelInterface,
                                               const char16_t* path, DWORD generation, DWORD version,
                                               DWORD securityInformation, DWORD length,
                                               const BYTE* descriptor)
    : CCatalogueItem(BYTE(SecurityDescriptor | (flags & DirectoryFlag)), path) {
  // The buffer must have its full size before any field is put into it. The sum is made in 64
  // bits: the head fields take 28 bytes, and a length of 0xFFFFFFF0 plus 28 would wrap to 12 in 32
  // bits.
  Resize(ULONGLONG(HeadSize) + length);
  PutU64(m_buffer.data() + 0, blockNumber);
  PutU32(m_buffer.data() + 8, kernelInterface);
  PutU32(m_buffer.data() + 12, generation);
  PutU32(m_buffer.data() + 16, version);
  PutU32(m_buffer.data() + 20, securityInformation);
  PutU32(m_buffer.data() + 24, length);
  // Without a descriptor the announced length still stands and the bytes after the head stay as
  // Resize left them.
  if (length && descriptor) std::memcpy(m_buffer.data() + HeadSize, descriptor, length);
}

// Length is the exception to the all-ones fill: it must agree with a buffer that holds just the
// head, and all ones would announce a descriptor of nearly 4 GB.
CCatSecurityDescriptor::CCatSecurityDescriptor(BYTE type) : CCatalogueItem(type, u"") {
  Resize(HeadSize);
  std::memset(m_buffer.data(), 0xFF, HeadSize);
  PutU32(m_buffer.data() + 24, 0);
}

// Turns both ways a resize can fail, no memory and a size beyond what the container allows, into
// the one DWORD error that callers of the catalogue catch. The last error is set to the same
// value.
void CCatSecurityDescriptor::Resize(ULONGLONG size) {
  try {
    m_buffer.resize(std::size_t(size));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::length_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
  }
}

void CCatSecurityDescriptor::SetCompressedSaveDataSize(DWORD size) {
  CCatalogueItem::SetCompressedSaveDataSize(size);
  // Kept as the upper bound for the Length that LoadCompressed finds in the entry, so it must be
  // known by the time that check runs.
  m_storedSize = size;
}

bool CCatSecurityDescriptor::LoadCompressed(CFileListPage& page, BYTE* data) {
  // The first load reads as much as the buffer holds, the head at least; the Length found there
  // tells how large the whole fixed part is.
  if (!CCatalogueItem::LoadCompressed(page, data)) return false;
  // A successful load leaves the buffer at exactly the head plus Length. An empty record starts
  // with 28 bytes; if the entry says Length 100, wanted is 128, so the buffer grows and the entry
  // is read again, provided at least 128 bytes are stored.
  const ULONGLONG wanted = ULONGLONG(HeadSize) + GetLength();
  if (wanted == m_buffer.size()) return true;
  if (wanted < m_buffer.size()) {
    // Happens when the object held a longer descriptor before. The first load already brought in
    // all the bytes that remain, so cutting the tail is enough.
    m_buffer.resize(std::size_t(wanted));
    return true;
  }
  // The catalogue may be a copy fetched from the cloud: a Length beyond what the entry really
  // holds is damage, and must neither size a buffer nor be read as a descriptor.
  if (wanted > m_storedSize) return false;
  Resize(wanted);
  // Reads the entry again from its start, this time with room for the descriptor; the head is
  // simply loaded twice.
  return CCatalogueItem::LoadCompressed(page, data);
}

ULONGLONG CCatSecurityDescriptor::GetBlockNumber() const { return GetU64(m_buffer.data() + 0); }
void CCatSecurityDescriptor::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_buffer.data() + 0, blockNumber); }
DWORD CCatSecurityDescriptor::GetKernelInterface() const { return GetU32(m_buffer.data() + 8); }
DWORD CCatSecurityDescriptor::GetGeneration() const { return GetU32(m_buffer.data() + 12); }
DWORD CCatSecurityDescriptor::GetVersion() const { return GetU32(m_buffer.data() + 16); }
DWORD CCatSecurityDescriptor::GetSecurityInformation() const { return GetU32(m_buffer.data() + 20); }
DWORD CCatSecurityDescriptor::GetLength() const { return GetU32(m_buffer.data() + 24); }

// --- CCatSync ------------------------------------------------------------------------------------

CCatSync::CCatSync(BYTE flags, ULONGLONG blockNumber, ULONGLONG bytes, DWORD generation)
    : CCatalogueItem(BYTE(Sync | (flags & (SyncCounts | FileSystemFlag | NoCatalogueFlag)) |
                          ((bytes || generation) ? SyncCounts : 0)),
                     u"Sync") {
  // A non-zero count switches SyncCounts on even if the caller left it out, so a count is not
  // lost; a caller may also pass the flag with two zeros to have them stored. Other bits in flags
  // are masked off.
  std::memset(m_fixed, 0, sizeof m_fixed);
  PutU64(m_fixed + 0, blockNumber);
  PutU64(m_fixed + 8, bytes);
  PutU32(m_fixed + 16, generation);
}

// The path is the same fixed word as in the other constructor. Counts start at 0 here, and just
// the block number at all ones.
CCatSync::CCatSync(BYTE type) : CCatalogueItem(type, u"Sync") {
  std::memset(m_fixed, 0, sizeof m_fixed);
  PutU64(m_fixed + 0, AllOnes64);
}

// A sync record without counts stores its block number alone, 8 bytes; the counts add 8 and 4 to
// make 20.
DWORD CCatSync::GetFixedSize() { return HasCounts() ? 20 : 8; }
ULONGLONG CCatSync::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatSync::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
ULONGLONG CCatSync::GetBytes() const { return HasCounts() ? GetU64(m_fixed + 8) : 0; }
DWORD CCatSync::GetGeneration() const { return HasCounts() ? GetU32(m_fixed + 16) : 0; }

// --- CCatDirectory -------------------------------------------------------------------------------

CCatDirectory::CCatDirectory(const char16_t* path, ULONGLONG time) : CCatalogueItem(Directory, path) {
  // The time is the whole fixed part: this kind stores no block number. Where a record has no time
  // of its own, CurrentTime supplies one.
  PutU64(m_fixed, time);
}

// Starts at 0 rather than all ones, unlike most of the other empty records.
CCatDirectory::CCatDirectory(BYTE type) : CCatalogueItem(type, u"") { PutU64(m_fixed, 0); }

ULONGLONG CCatDirectory::GetTime() const { return GetU64(m_fixed); }

// --- CCatCreateDirectory -------------------------------------------------------------------------

CCatCreateDirectory::CCatCreateDirectory(ULONGLONG blockNumber, DWORD kernelInterface,
                                         const char16_t* path, ULONGLONG creationTime)
    : CCatalogueItem(CreateDirectory, path) {
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, kernelInterface);
  // Filler that puts the 64-bit creation time on an 8-byte boundary at 16; it is written as 0 so
  // that the stored bytes are defined.
  PutU32(m_fixed + 12, 0);
  PutU64(m_fixed + 16, creationTime);
}

CCatCreateDirectory::CCatCreateDirectory(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

ULONGLONG CCatCreateDirectory::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatCreateDirectory::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
DWORD CCatCreateDirectory::GetKernelInterface() const { return GetU32(m_fixed + 8); }
ULONGLONG CCatCreateDirectory::GetCreationTime() const { return GetU64(m_fixed + 16); }

// --- CCatRenameDirectory -------------------------------------------------------------------------

CCatRenameDirectory::CCatRenameDirectory(ULONGLONG blockNumber, DWORD kernelInterface,
                                         const char16_t* oldPath, const char16_t* newPath)
    : CCatalogueItem(RenameDirectory, oldPath), m_newPath(WithoutLeadingSlash(newPath)) {
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, kernelInterface);
  // Placeholder until Allocate has stored the new path. Unlike a file rename, this kind carries no
  // generations or versions, so the index is its last field.
  PutU32(m_fixed + 12, AllOnes32);
}

CCatRenameDirectory::CCatRenameDirectory(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

// Same order as for a file rename: old path, new path, then the index into the fixed part. A false
// return means one of the paths could not be stored.
bool CCatRenameDirectory::Allocate(const FileListPathStore& store) {
  if (!CCatalogueItem::Allocate(store)) return false;
  const DWORD index = store(m_newPath.c_str());
  if (index == FILELIST_NO_INDEX) return false;
  PutU32(m_fixed + 12, index);
  return true;
}

// As for a file rename, the index is valid only after the base load, and the cached names must go
// once the new path is in.
bool CCatRenameDirectory::LoadCompressed(CFileListPage& page, BYTE* data) {
  if (!CCatalogueItem::LoadCompressed(page, data)) return false;
  if (!LoadNewPath(page, GetNewNameIndex(), m_newPath)) return false;
  ForgetNames();
  return true;
}

ULONGLONG CCatRenameDirectory::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatRenameDirectory::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
DWORD CCatRenameDirectory::GetKernelInterface() const { return GetU32(m_fixed + 8); }
DWORD CCatRenameDirectory::GetNewNameIndex() const { return GetU32(m_fixed + 12); }

// --- CCatDeleteDirectory -------------------------------------------------------------------------

CCatDeleteDirectory::CCatDeleteDirectory(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path)
    : CCatalogueItem(DeleteDirectory, path) {
  // The block number and kernel interface are all this kind stores besides its path, 12 bytes.
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, kernelInterface);
}

CCatDeleteDirectory::CCatDeleteDirectory(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

ULONGLONG CCatDeleteDirectory::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatDeleteDirectory::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
DWORD CCatDeleteDirectory::GetKernelInterface() const { return GetU32(m_fixed + 8); }

// --- CCatExtent ----------------------------------------------------------------------------------

CCatExtent::CCatExtent(ULONGLONG blockNumber, const char16_t* path, ULONGLONG value64, DWORD value32,
                       DWORD fragment, DWORD generation, DWORD version)
    : CCatalogueItem(Extent, path) {
  // There is no kernel interface field here; the layout runs without gaps to byte 32.
  PutU64(m_fixed + 0, blockNumber);
  PutU64(m_fixed + 8, value64);
  PutU32(m_fixed + 16, value32);
  PutU32(m_fixed + 20, fragment);
  PutU32(m_fixed + 24, generation);
  PutU32(m_fixed + 28, version);
}

CCatExtent::CCatExtent(BYTE type) : CCatalogueItem(type, u"") { FillAllOnes(m_fixed); }

ULONGLONG CCatExtent::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatExtent::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
ULONGLONG CCatExtent::GetValue64() const { return GetU64(m_fixed + 8); }
DWORD CCatExtent::GetValue32() const { return GetU32(m_fixed + 16); }
DWORD CCatExtent::GetFragment() const { return GetU32(m_fixed + 20); }
DWORD CCatExtent::GetGeneration() const { return GetU32(m_fixed + 24); }
DWORD CCatExtent::GetVersion() const { return GetU32(m_fixed + 28); }

// --- CCatSearch ----------------------------------------------------------------------------------

CCatSearch::CCatSearch(const char16_t* path, DWORD exactCase, DWORD generation, DWORD version,
                       DWORD fragment, ULONGLONG compareLength, ULONGLONG blockNumber)
    : CCatalogueItem(Search, path) {
  // The block number matters for a search in partition 0, where Compare looks at nothing else; in
  // partition 1 it is ignored and the path decides.
  PutU64(m_fixed + 0, blockNumber);
  PutU32(m_fixed + 8, fragment);
  PutU32(m_fixed + 12, generation);
  PutU32(m_fixed + 16, version);
  // Four bytes between the keys and the compare length keep the 64-bit field on its natural
  // boundary, which is why a key is 33 bytes and not 29.
  PutU32(m_fixed + 20, 0);
  PutU64(m_fixed + 24, compareLength);
  // Any non-zero exactCase is stored as 1, so the byte has one form for "true".
  PutU8(m_fixed + 32, exactCase ? 1 : 0);
}

ULONGLONG CCatSearch::GetBlockNumber() const { return GetU64(m_fixed + 0); }
void CCatSearch::SetBlockNumber(ULONGLONG blockNumber) { PutU64(m_fixed + 0, blockNumber); }
DWORD CCatSearch::GetFragmentKey() const { return GetU32(m_fixed + 8); }
DWORD CCatSearch::GetGenerationKey() const { return GetU32(m_fixed + 12); }
DWORD CCatSearch::GetVersionKey() const { return GetU32(m_fixed + 16); }
ULONGLONG CCatSearch::GetCompareLength() const { return GetU64(m_fixed + 24); }
bool CCatSearch::IsExactCase() const { return GetU8(m_fixed + 32) != 0; }
