/*
 * Supplies the base behaviour of an archive file system and of the operation object that carries
 * one request to it. An operation is made from a catalogue record, from a file fragment or by
 * NewOperation, and ThreadProc then picks the method to run from the operation's kind. The storage
 * operations themselves are refused here, while hooks and queries give neutral answers, so a
 * concrete file system supplies what it can really do. Volume ID, sync state, anchor and
 * recognised replicas are guarded by m_csBase; the volume pointer and the write count are changed
 * atomically.
 */
#include "KVService/FileSystem.h"

#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/Volume.h"

namespace {
// The status carries the file and line of this helper, so its place in a log does not tell which
// method refused.
CStatus NotSupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// CArchiveFileSystemOperation

CArchiveFileSystemOperation::CArchiveFileSystemOperation(CPriority priority, CResourceAffinity affinity,
                                                         CVolume* volume,
                                                         refcnt_ptr<CCachedRequestOperation> cachedRequest)
    : COperation(priority, affinity), m_pVolume(volume), m_cachedRequest(std::move(cachedRequest)) {}

CArchiveFileSystemOperation::~CArchiveFileSystemOperation() = default;

// Puts the request fields back to their neutral values; priority, affinity, volume and cached
// request are left alone. A new parameter field needs its reset here, or an operation used again
// would carry the previous request's value. No close or free call is made for the handle and the
// pointers.
void CArchiveFileSystemOperation::ClearParameters() {
  m_pFragment = nullptr;
  m_nFileSize = m_nFragmentSize = m_nLength = 0;
  // This block number and m_nBlockNumber go back to Unassigned, not to zero like the sizes and
  // offsets.
  m_nRequestedBlock = Unassigned;
  m_bReserved = m_bNoAccounting = m_bNotify = m_bDeferred = false;
  m_hHandle = nullptr;
  m_pFragmentFile = nullptr;
  m_nFirstBlock = m_nOffset = 0;
  m_bBackground = m_bReadFlag = false;
  m_nKernelInterface = 0;
  m_nBlockNumber = Unassigned;
  m_strAnchoredFileName.Empty();
  m_strAnchoredTargetName.Empty();
  m_strTargetName.Empty();
  m_nOldGeneration = m_nOldVersion = m_nNewGeneration = m_nNewVersion = 0;
  m_nGeneration = m_nVersion = 0;
  m_nFragmentNumber = 0;
  m_nCreationTime = m_nModifiedTime = 0;
  m_bCatalogued = false;
  m_nSecurityInformation = 0;
  m_cbDescriptor = 0;
  m_pDescriptor = nullptr;
  m_strDescriptor.Empty();
  m_nSyncCommand = 0;
  m_bCopyOnly = m_bUI = false;
  m_nBlock = m_nSize = 0;
  m_bParameter = 0;
  m_nData = 0;
  m_nWord = 0;
  m_pAnswer = nullptr;
  m_pPropertyParameters = nullptr;
}

// The installed catalogue traits supply a function that fills the operation from the record; with
// none installed the answer is NotSupported. On success the caller takes over the new operation,
// and on a failure after the first check *op is null.
CStatus CArchiveFileSystemOperation::CreateFromCatalogueItem(CSystem*, CFileListFile& record, DWORD,
                                                             CLocalFragmentFile* file,
                                                             CArchiveFileSystemOperation** op) {
  if (!op) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"operation"));
  *op = nullptr;
  const auto operationOf = CCatalogueTraits::CurrentOperationOf();
  if (!operationOf) return NotSupported();
  auto* made = new (std::nothrow) CArchiveFileSystemOperation(CPriority(), CResourceAffinity(), nullptr, {});
  if (!made) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CArchiveFileSystemOperation));
  // Set before the record is translated, so the translating function finds the file in place and
  // may replace it.
  made->m_pFragmentFile = file;
  const CStatus s = KvCatchAll(__FILE__, __LINE__, [&] { return operationOf(record, *made); });
  if (s.Failed()) {
    // The operation is reference counted, so it is released and not deleted. *op is still null
    // here, and the caller never sees a half-filled operation.
    made->Release();
    return s;
  }
  *op = made;
  return {};
}

CStatus CArchiveFileSystemOperation::CreateFromArchiveFileFragment(CSystem*, CArchiveFileFragment& fragment,
                                                                   CArchiveFileSystem* fs,
                                                                   CArchiveFileSystemOperation** op) {
  if (!op) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"operation"));
  *op = nullptr;
  if (!fs) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"file system"));
  DWORD kernelInterface = 0;
  CString anchored;
  // Parsed before the operation is made, so that a malformed name fails with nothing to release.
  CStatus s = CArchiveFileSystem::ParseWholePath(fragment.GetArchiveName().GetName(), kernelInterface, anchored);
  if (s.Failed()) return s;
  // Made through the file system, which also links itself and its volume to the operation as
  // resources.
  CArchiveFileSystemOperation* made = fs->NewOperation(CPriority(), CResourceAffinity(), fs->GetVolume(), {});
  if (!made) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CArchiveFileSystemOperation));
  made->SetKind(kvkind::Archive);
  made->m_nKernelInterface = kernelInterface;
  made->m_strAnchoredFileName = anchored;
  made->m_nBlockNumber = fragment.GetBlockNumber();
  // One size fills all three fields: a fragment of 4096 bytes gives a length, a file size and a
  // fragment size of 4096.
  made->m_nLength = made->m_nFileSize = made->m_nFragmentSize = fragment.GetSize();
  made->m_nFragmentNumber = fragment.m_fragment;
  made->m_nGeneration = fragment.m_generation;
  made->m_nVersion = fragment.m_version;
  made->m_nCreationTime = fragment.GetCreationTime();
  made->m_nModifiedTime = fragment.GetModifiedTime();
  *op = made;
  return {};
}

// ---------------------------------------------------------------------------------------------
// CArchiveFileSystem

CArchiveFileSystem::CArchiveFileSystem(CSystem* system, const CTraceSource& traceSource)
    : CUIObject(system), m_pSystem(system), m_traceSource(traceSource.GetSourceName()) {}

CArchiveFileSystem::~CArchiveFileSystem() = default;

CString CArchiveFileSystem::GetTypeName() { return CString(u"CArchiveFileSystem"); }

CStatus CArchiveFileSystem::Save(CSystem*, CPersistanceEngine::CNode& node) {
  return node.WriteValue(CString(u"VolumeID"), GetVolumeID().ToString());
}

CStatus CArchiveFileSystem::Load(CSystem*, CPersistanceEngine::CNode& node) {
  // A node without the value is no error: the volume ID simply stays as it was.
  if (!node.HasValue(CString(u"VolumeID"))) return {};
  CString text;
  CStatus s = node.ReadValue(CString(u"VolumeID"), text);
  if (s.Failed()) return s;
  CVolumeID id;
  // Parsed into a local, so that text which is no volume ID leaves the current one untouched.
  s = id.FromString(text);
  if (s.Failed()) return s;
  SetVolumeID(id);
  return {};
}

void CArchiveFileSystem::Default() {}

CArchiveFileSystemOperation* CArchiveFileSystem::NewOperation(CPriority priority, CResourceAffinity affinity,
                                                              CVolume* volume,
                                                              refcnt_ptr<CCachedRequestOperation> cachedRequest) {
  auto* op = new (std::nothrow) CArchiveFileSystemOperation(priority, affinity, volume, std::move(cachedRequest));
  if (!op) return nullptr;
  // Slot 0 is the file system and slot 1 the volume. The volume may be null, as when a fragment's
  // operation is made before a volume is set.
  op->SetResource(0, this);
  op->SetResource(1, volume);
  return op;
}

// Links both ways: this object remembers the volume, and the volume is told its file system. Null
// clears only the pointer, and the last volume ID stays.
CStatus CArchiveFileSystem::SetVolume(CVolume* volume) {
  LendVolume(volume);
  if (volume) volume->SetFileSystem(this);
  return {};
}

// The one-way half of SetVolume: the volume is not told, so whatever file system it already names
// stays in place.
void CArchiveFileSystem::LendVolume(CVolume* volume) {
  m_pVolume.store(volume);
  if (volume) SetVolumeID(volume->GetID());
}

CStatus CArchiveFileSystem::NotifyOperation(COperation&) { return {}; }
CStatus CArchiveFileSystem::CopyMediaAttributes(CArchiveFileSystem*) { return {}; }
CStatus CArchiveFileSystem::CheckUpdateable() { return {}; }
ULONGLONG CArchiveFileSystem::ArchiveAllocationBytes(CVolume*, DWORD, ULONGLONG bytes) { return bytes; }
ULONGLONG CArchiveFileSystem::CreateDirectoryAllocationBytes(CVolume*, DWORD, ULONGLONG) { return 0; }
// Reserve and Release succeed without recording anything, which is why ReservedBytes can answer 0.
// A file system that keeps real reservations must replace them together.
CStatus CArchiveFileSystem::Reserve(ULONGLONG) { return {}; }
CStatus CArchiveFileSystem::Release(CVolume*, ULONGLONG) { return {}; }
void CArchiveFileSystem::IncrementPendingReservations() {}
void CArchiveFileSystem::DecrementPendingReservations(CVolume*) {}
ULONGLONG CArchiveFileSystem::ReservedBytes() { return 0; }
ULONGLONG CArchiveFileSystem::FreeSpace(CVolume*) { return 0; }
ULONGLONG CArchiveFileSystem::CloudSpaceUsed(CVolume* volume) {
  return volume ? volume->GetCatalogueUsedSpace() : 0;
}
ULONGLONG CArchiveFileSystem::ObjectCount(CVolume*) { return 0; }
CGetOperationContext* CArchiveFileSystem::NewGetOperationContext(CVolume*, CMedium*) { return nullptr; }
CReplicationContext* CArchiveFileSystem::NewReplicationContext(CMedium*) { return nullptr; }
CStatus CArchiveFileSystem::PrepareForUse(CMedium*, bool, CVolume*) { return {}; }
bool CArchiveFileSystem::GetReplicationRequired(CVolume*, CMedium*) { return false; }
ULONGLONG CArchiveFileSystem::GetReplicationCost(CMedium*, CReplicationContext*) { return 0; }
// The largest 64-bit value, so the default cost of 0 can never exceed the limit.
ULONGLONG CArchiveFileSystem::GetReplicationLimit(CVolume*) { return ~0ull; }
ULONGLONG CArchiveFileSystem::GetLastWrittenBlock(CMedium* medium) {
  // A missing medium reads as NoBlock here, whereas SetLastWrittenBlock refuses it with BadRecord.
  return medium ? medium->GetLastWrittenBlock(1) : CMedium::NoBlock;
}
CStatus CArchiveFileSystem::SetLastWrittenBlock(CMedium* medium, ULONGLONG block) {
  if (!medium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  return medium->SetLastWrittenBlock(1, block);
}
int CArchiveFileSystem::GetMostUpToDateReplica(CMedium* a, CMedium* b) {
  // A missing medium counts as block 0. With a at 120 and b at 95 the answer is 1; with a null and
  // b at 95 it is -1; with both null it is 0.
  const ULONGLONG la = a ? a->GetLastWrittenBlock(1) : 0, lb = b ? b->GetLastWrittenBlock(1) : 0;
  return la > lb ? 1 : la == lb ? 0 : -1;
}
bool CArchiveFileSystem::Contains(CMedium*, CFragmentFile*, const _KV_FRAGMENT_INFO&) { return false; }
bool CArchiveFileSystem::MoreRecent(ULONGLONG a, ULONGLONG b) { return a > b; }
CStatus CArchiveFileSystem::GetMediaSize(CMedium*, CArchiveFileSystemOperation&, ULONGLONG& blocks, ULONGLONG& bytes,
                                         bool& flag) {
  // The outputs are cleared although the call is refused, so a caller never reads stale values
  // from them.
  blocks = bytes = 0;
  flag = false;
  return NotSupported();
}
DWORD CArchiveFileSystem::GetTransferBufferSize(DWORD) {
  // Multiplied in 64 bits: 2048 sectors, the count used without a system, give 1048576 bytes.
  // 8388608 sectors would give 4294967296, which wraps to 0 in a DWORD, so the next line caps it.
  const ULONGLONG b = ULONGLONG(m_pSystem ? m_pSystem->GetTransferBufferSectorCount() : 2048) * 512;
  return b > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(b);
}
bool CArchiveFileSystem::DeferredWriteEnabled() { return false; }
DWORD CArchiveFileSystem::IncompatibleMedium(CMedium* medium) {
  // Zero means the medium can be used. A null medium takes the error branch, as the null test is
  // part of the condition.
  return medium && medium->GetTypeCode() == GetMediumType().GetCode() ? 0 : kvcode::IncompatibleMedium;
}
CStatus CArchiveFileSystem::InitialiseNewVolumeSet(CVolumeSet*, CVolume*) { return {}; }
CStatus CArchiveFileSystem::CountPathProperties(_KV_COUNT_PROPERTIES& count) {
  count.Count = 0;
  return {};
}
// Succeeds without touching the count or the buffer, so the caller must initialise both. This
// agrees with CountPathProperties, which reports none.
CStatus CArchiveFileSystem::EnumeratePathProperties(const _KV_PROPERTY&, DWORD&, BYTE*&) { return {}; }
CStatus CArchiveFileSystem::GetPathProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE&) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::PropertyNotFound, property.Name);
}
CStatus CArchiveFileSystem::GetMAMAttribute(DWORD, BYTE*, DWORD) { return NotSupported(); }
CStatus CArchiveFileSystem::CheckFragmentWritten(CFileListFile*, CUserFragment*, CVolume*, DWORD, bool& answer) {
  answer = false;
  return NotSupported();
}
CStatus CArchiveFileSystem::AllocateMedium(const CVolumeID&, const CString&, DWORD, DWORD, CMedium*& medium) {
  medium = nullptr;
  return NotSupported();
}
CStatus CArchiveFileSystem::InitialiseGlobalLockProvider(CMedium*& medium) {
  medium = nullptr;
  return NotSupported();
}
CStatus CArchiveFileSystem::ConnectGlobalLockProvider() { return NotSupported(); }
CStatus CArchiveFileSystem::StartGlobalLockProvider() { return NotSupported(); }
// Succeeds although taking a lock is refused: nothing was locked, so a caller's clean-up has
// nothing to undo.
CStatus CArchiveFileSystem::ReleaseGlobalLock(CKernelInterface*, const CFileName&) { return {}; }

#define KV_UNSUPPORTED_OP(name) \
  CStatus CArchiveFileSystem::name(CArchiveFileSystemOperation&) { return NotSupported(); }
// The first 22 names stand in the order of ThreadProc's table. RecogniseForeignMedium has no slot
// there, so no operation kind leads to it.
KV_UNSUPPORTED_OP(RecogniseReplica)
KV_UNSUPPORTED_OP(RecogniseMedium)
KV_UNSUPPORTED_OP(Format)
KV_UNSUPPORTED_OP(Archive)
KV_UNSUPPORTED_OP(WriteStream)
KV_UNSUPPORTED_OP(PassthroughWrite)
KV_UNSUPPORTED_OP(Restore)
KV_UNSUPPORTED_OP(ReadStream)
KV_UNSUPPORTED_OP(PassthroughRead)
KV_UNSUPPORTED_OP(Verify)
KV_UNSUPPORTED_OP(GetOperation)
KV_UNSUPPORTED_OP(Rename)
KV_UNSUPPORTED_OP(Delete)
KV_UNSUPPORTED_OP(PassthroughDelete)
KV_UNSUPPORTED_OP(SetSecurity)
KV_UNSUPPORTED_OP(CreateDirectory)
KV_UNSUPPORTED_OP(RenameDirectory)
KV_UNSUPPORTED_OP(DeleteDirectory)
KV_UNSUPPORTED_OP(SetDirectorySecurity)
KV_UNSUPPORTED_OP(Sync)
KV_UNSUPPORTED_OP(GlobalLock)
KV_UNSUPPORTED_OP(FragmentPropertyOp)
KV_UNSUPPORTED_OP(RecogniseForeignMedium)
#undef KV_UNSUPPORTED_OP

COperation* CArchiveFileSystem::NewOperation(CPriority, CResourceAffinity) { return nullptr; }

CStatus CArchiveFileSystem::ThreadProc(COperation& op) {
  // The pointer form of the cast gives null for an operation of another class, which becomes a
  // status instead of an exception.
  auto* fsop = dynamic_cast<CArchiveFileSystemOperation*>(&op);
  if (!fsop) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"FileSystem"));
  using Slot = CStatus (CArchiveFileSystem::*)(CArchiveFileSystemOperation&);
  // Kinds 1..22 in the order of the operation slots.
  static constexpr Slot slots[] = {
      &CArchiveFileSystem::RecogniseReplica, &CArchiveFileSystem::RecogniseMedium,
      &CArchiveFileSystem::Format,           &CArchiveFileSystem::Archive,
      &CArchiveFileSystem::WriteStream,      &CArchiveFileSystem::PassthroughWrite,
      &CArchiveFileSystem::Restore,          &CArchiveFileSystem::ReadStream,
      &CArchiveFileSystem::PassthroughRead,  &CArchiveFileSystem::Verify,
      &CArchiveFileSystem::GetOperation,     &CArchiveFileSystem::Rename,
      &CArchiveFileSystem::Delete,           &CArchiveFileSystem::PassthroughDelete,
      &CArchiveFileSystem::SetSecurity,      &CArchiveFileSystem::CreateDirectory,
      &CArchiveFileSystem::RenameDirectory,  &CArchiveFileSystem::DeleteDirectory,
      &CArchiveFileSystem::SetDirectorySecurity, &CArchiveFileSystem::Sync,
      &CArchiveFileSystem::GlobalLock,       &CArchiveFileSystem::FragmentPropertyOp,
  };
  const DWORD kind = fsop->GetKind();
  // Kinds start at 1 and the table at 0: kind 4 runs slots[3], Archive, while 0 and 23 are
  // refused. The upper bound follows the table's size.
  if (kind < 1 || kind > sizeof(slots) / sizeof(slots[0]))
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", kind));
  // A call through a member pointer still dispatches virtually, so where a slot is virtual the
  // derived class's version runs.
  return (this->*slots[kind - 1])(*fsop);
}

CVolumeID CArchiveFileSystem::GetVolumeID() const {
  // The copy to return is made before the lock goes, so a reader never gets half of an ID being
  // replaced. The cast is needed because the method is const and locking is not.
  CSingleLock lock(const_cast<CCriticalSection*>(&m_csBase), TRUE);
  return m_volumeId;
}
void CArchiveFileSystem::SetVolumeID(const CVolumeID& id) {
  CSingleLock lock(&m_csBase, TRUE);
  m_volumeId = id;
}
DWORD CArchiveFileSystem::GetSyncState() {
  CSingleLock lock(&m_csBase, TRUE);
  return m_dwSyncState;
}
void CArchiveFileSystem::SetSyncState(DWORD state) {
  CSingleLock lock(&m_csBase, TRUE);
  m_dwSyncState = state;
}
void CArchiveFileSystem::SetAnchorPoint(const CFileName& anchor) {
  CSingleLock lock(&m_csBase, TRUE);
  m_anchor = anchor;
}
CFileName CArchiveFileSystem::GetAnchorPoint() {
  CSingleLock lock(&m_csBase, TRUE);
  return m_anchor;
}
void CArchiveFileSystem::SetRecognised(DWORD replica, bool recognised) {
  if (replica >= 256) return;
  CSingleLock lock(&m_csBase, TRUE);
  // One bit per replica in 64-bit words: replica 70 is bit 6 of word 1. The range check above
  // keeps the word index at 3 or less.
  const ULONGLONG bit = 1ull << (replica % 64);
  // Changing a bit reads and rewrites the whole word, so without the lock two threads marking
  // replicas 64 and 70 could lose one mark.
  if (recognised) m_recognised[replica / 64] |= bit;
  else m_recognised[replica / 64] &= ~bit;
}
bool CArchiveFileSystem::IsRecognised(DWORD replica) {
  // Out of range reads as not recognised, matching SetRecognised, which ignores such numbers.
  if (replica >= 256) return false;
  CSingleLock lock(&m_csBase, TRUE);
  return (m_recognised[replica / 64] >> (replica % 64)) & 1;
}

// Here replication only means adding the record to the volume's catalogue; the flag is not looked
// at, and a null volume is refused.
CStatus CArchiveFileSystem::UpdateReplication(CVolume* volume, bool, CFileListFile& record) {
  if (!volume) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, CString());
  return volume->AppendCatalogue(record);
}

void CArchiveFileSystem::WriteOperationComplete(CVolume*, COperation&) {
  // Saturating: a completion without a counted request must not wrap the count.
  DWORD n = m_writeRequests.load();
  // A failed exchange reloads n, so the loop retries with the current count and ends once it is
  // zero or lowered by one. A count of 2 becomes 1; 0 stays 0 and does not turn into 4294967295.
  while (n && !m_writeRequests.compare_exchange_weak(n, n - 1)) {
  }
}

// Splits a whole path at its first separator: "12\dir\file" gives interface 12 and "dir\file".
// Both outputs are written only on success.
CStatus CArchiveFileSystem::ParseWholePath(const CString& whole, DWORD& kernelInterface, CString& anchored) {
  const int sep = whole.FindOneOf(u"\\/");
  // Rejects a path with no separator or with nothing before it. Ten digits are enough for the
  // largest DWORD, 4294967295.
  if (sep <= 0 || sep > 10) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, whole);
  ULONGLONG n = 0;
  for (int i = 0; i < sep; ++i) {
    const char16_t c = whole[i];
    if (c < u'0' || c > u'9') return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, whole);
    // At most ten digits arrive here, so n reaches 9999999999 at worst and cannot overflow 64 bits
    // before the DWORD range is tested below.
    n = n * 10 + (c - u'0');
  }
  if (n > 0xFFFFFFFFull) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, whole);
  kernelInterface = DWORD(n);
  // Nothing after the separator is accepted too: "12\" gives an empty name.
  anchored = whole.Mid(sep + 1);
  return {};
}
