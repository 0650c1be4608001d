// The paged file list.
//
// How it is built, and why:
//
// * One file per list, an array of 4096-byte slots (Format.h). Records live once, in heap pages,
//   as type byte + path + fixed part, with the extra paths a record allocates in the same page's
//   path table. Each partition is a B+tree of record ids (heap page << 32 | entry offset), so a
//   record in two partitions is one record: a type byte rewritten in place shows in both.
// * The order of a partition is whatever the records' Compare made of it when they were placed.
//   Compare is not a strict weak order (path collation has ties and odd cases), so the order
//   cannot be re-derived by sorting and no SQL index could carry it: it is kept as the tree
//   itself, and a record is placed by a binary search with its own Compare (after every record
//   it does not sort before). Searches and inserts are O(log n) compares.
// * Pages have logical numbers; a page map (a small radix tree of map pages) says which slot holds
//   each logical page. A commit never overwrites a slot that the last commit uses: changed pages
//   go to free slots, then the map pages that changed, then (after a sync) the meta record into
//   the meta slot the last commit did not use, then a sync. A crash at any byte leaves the last
//   commit whole: a commit cut off before its meta record was whole leaves that record torn or
//   unwritten, and the older one is used. Slots freed by a commit are reused from the commit after next, and
//   only when no reader pins a generation that still uses them, so space stays bounded by the
//   live pages plus roughly two commits' worth of changes.
// * Commits are grouped: appends become durable at Commit, at Close, and automatically after
//   4096 appends or one second (SetCommitPolicy). A crash loses at most the uncommitted appends.
// * Opening reads the meta and the page map (some seventy pages for a million records) and
//   nothing else: records are loaded on demand. Reads go through a read-only shared mapping of
//   the file, so clean pages sit in the system's page cache rather than in ours; each slot's
//   checksum is checked when it is first read, once per content written to it, and a page that
//   fails is an error of that read (ERROR_FILE_CORRUPT, with the damage named) (Integrity.cpp).
// * One writer per file (an open-file-description lock; a second open for writing gets 32).
//   Readers (Attach) take no writer lock: they read the newest meta, pin its generation with a
//   shared lock byte the writer consults before reusing slots, and check that the meta is still
//   the newest, so what they read stays that commit for as long as they hold it.
// * Everything read from the file is outside input: every page's checksum, kind, logical number
//   and generation, every length against its container. A bad record is an error for that
//   record (ERROR_INVALID_DATA), a bad meta or map an error for the open, never an overrun.
//
// This file holds the public classes. Format.h is the file format, Coding.h the field coding,
// Records.cpp the heap pages, Tree.cpp the partitions' order, Store.cpp the file, its commits and
// readers' snapshots, ListState.h the state they share, FileListEnv.cpp the file system.
#include "TableStore/FileList.h"
#include "TableStore/ListState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TableStore/Format.h"
#include "Win/ErrorCodes.h"
#include "Win/Utf.h"

using tablestore::Fail;
using tablestore::ListState;
using tablestore::PageAccess;
using tablestore::PageImpl;

// --- CFileListFile ---------------------------------------------------------------------------------

CFileListFile::CFileListFile(const char16_t* path) : m_path(path ? path : u"") {}
CFileListFile::CFileListFile(std::u16string path) : m_path(std::move(path)) {}
CFileListFile::CFileListFile(const CFileListFile& other) : CFileListPointee(other), m_path(other.m_path) {}
CFileListFile& CFileListFile::operator=(const CFileListFile& other) {
  m_path = other.m_path;
  return *this;
}
CFileListFile::~CFileListFile() = default;

DWORD CFileListFile::ReservedQuery1() { return 0; }
DWORD CFileListFile::ReservedQuery2() { return 0; }

bool CFileListFile::Save(BYTE* dest, DWORD capacity) {
  DWORD n = GetFixedSize();
  if (capacity < n) return false;
  if (n == 0) return true;
  const BYTE* src = GetFixedData();
  if (!src || !dest) return false;
  std::memcpy(dest, src, n);
  return true;
}

bool CFileListFile::Load(const BYTE* src, DWORD length) {
  DWORD n = GetFixedSize();
  if (length < n) return false;
  if (n == 0) return true;
  BYTE* dst = GetFixedData();
  if (!dst || !src) return false;
  std::memcpy(dst, src, n);
  return true;
}

LONG CFileListFile::Release() {
  LONG n = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

LONG CFileListFile::References() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CFileListFile::SetType(BYTE) { return false; }
bool CFileListFile::Allocate(const FileListPathStore&) { return true; }
void CFileListFile::SetCompressedSaveDataSize(DWORD size) { m_compressedSize = size; }
bool CFileListFile::QueryInsert(int) { return true; }
void CFileListFile::PreInsert(CFileListInternal&, int) {}
void CFileListFile::PostInsert(CFileListInternal&, CFileListPointer, const CFileListIterator&, int) {}

bool CFileListFile::LoadCompressed(CFileListPage& page, BYTE* data) {
  PageImpl& impl = PageAccess::Impl(page);
  tablestore::HeapRef h = impl.cur;
  if (!impl.loading) {
    std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
    try {
      h = impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical);
    } catch (FileListError) {
      return false;
    }
  }
  using namespace tablestore;
  if (!h.base || !data || data < h.base || data >= h.base + h.size) return false;
  std::uint32_t used = Get32(h.base + 4);
  std::uint32_t off = std::uint32_t(data - h.base);
  if (used > h.size || off < kHeapHeader || off >= used) return false;
  Reader r(data, used - off);
  r.U8();
  std::uint8_t flags = r.U8();
  r.U16();
  std::uint32_t n = r.U32();
  std::uint32_t fixedLen = r.U32();
  bool narrow = (flags & kEntryNarrowPath) != 0;
  const std::uint8_t* units = r.Bytes(narrow ? std::size_t(n) : 2 * std::size_t(n));
  const std::uint8_t* fixed = r.Bytes(fixedLen);
  if (!r.Ok()) return false;
  std::u16string path(n, u'\0');
  DecodeUnits(units, n, narrow, path.data());
  PageAccess::SetLoadedPath(*this, std::move(path));
  SetCompressedSaveDataSize(fixedLen);
  return Load(fixed, fixedLen);
}

bool CFileListFile::SetObjectType(BYTE type, BYTE* data) {
  if (!data) return false;
  if (!SetType(type)) return false;
  data[0] = type;
  return true;
}

// --- CFileListPage ---------------------------------------------------------------------------------

CFileListPage::~CFileListPage() { PageAccess::DeleteImpl(*this); }

LONG CFileListPage::References() noexcept { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
LONG CFileListPage::Release() noexcept {
  LONG n = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

BYTE* CFileListPage::GetData(DWORD offset, bool forWrite) {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    ListState& st = *impl.st;
    tablestore::View v = st.ViewOf(impl.view);
    if (forWrite) {
      if (!v.live || st.readOnly || st.failed) return nullptr;
      std::uint32_t size = 0;
      BYTE* b = st.MutableHeap(impl.logical, &size);
      impl.cur = tablestore::HeapRef{b, size, nullptr};
      return offset < size ? b + offset : nullptr;
    }
    if (!impl.loading) impl.cur = st.HeapAt(v, impl.logical);
    return offset < impl.cur.size ? const_cast<BYTE*>(impl.cur.base) + offset : nullptr;
  } catch (...) {
    return nullptr;
  }
}

DWORD CFileListPage::GetSize() const noexcept {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    if (impl.loading) return impl.cur.size;
    return impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical).size;
  } catch (...) {
    return 0;
  }
}

DWORD CFileListPage::GetIndex() const noexcept { return PageAccess::Impl(*this).logical; }
void CFileListPage::DataLock() { PageAccess::Impl(*this).st->mu.lock(); }
void CFileListPage::DataUnlock() { PageAccess::Impl(*this).st->mu.unlock(); }

void CFileListPage::Written() {
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    ListState& st = *impl.st;
    if (!st.ViewOf(impl.view).live || st.readOnly) return;
    std::uint32_t size = 0;
    st.MutableHeap(impl.logical, &size);
  } catch (...) {
  }
}

char16_t* CFileListPage::GetPath(DWORD index) {
  using namespace tablestore;
  PageImpl& impl = PageAccess::Impl(*this);
  std::lock_guard<std::recursive_mutex> lock(impl.st->mu);
  try {
    HeapRef h = impl.loading ? impl.cur : impl.st->HeapAt(impl.st->ViewOf(impl.view), impl.logical);
    std::uint32_t used = Get32(h.base + 4), paths = Get32(h.base + 8);
    if (used > h.size || index >= paths || 4ull * paths > h.size - used) return nullptr;
    std::uint32_t blob = Get32(h.base + h.size - 4 * (index + 1));
    if (blob < kHeapHeader || blob >= used) return nullptr;
    Reader r(h.base + blob, used - blob);
    std::uint32_t head = r.U32();
    std::uint32_t n = head & ~kBlobNarrow;
    bool narrow = (head & kBlobNarrow) != 0;
    const std::uint8_t* units = r.Bytes(narrow ? std::size_t(n) : 2 * std::size_t(n));
    if (!r.Ok()) return nullptr;
    auto* out = static_cast<char16_t*>(std::malloc((std::size_t(n) + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    DecodeUnits(units, n, narrow, out);
    out[n] = 0;
    return out;
  } catch (...) {
    return nullptr;
  }
}

// --- CFileListIterator -----------------------------------------------------------------------------

CFileListIterator::CFileListIterator(const CFileListIterator&) = default;
CFileListIterator::CFileListIterator(CFileListIterator&&) noexcept = default;
CFileListIterator& CFileListIterator::operator=(const CFileListIterator&) = default;
CFileListIterator& CFileListIterator::operator=(CFileListIterator&&) noexcept = default;
CFileListIterator::~CFileListIterator() = default;

CFileListPointer CFileListIterator::operator*() const {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  if (IsEnd()) Fail(ERROR_NO_MORE_ITEMS);
  return CFileListPointer(st.Record(v, m_record));
}

CFileListFile* CFileListIterator::operator->() const {
  m_current = **this;
  return m_current.get();
}

CFileListIterator& CFileListIterator::operator++() {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  if (IsEnd()) return *this;
  tablestore::Pos pos = st.Relocate(v, m_partition, tablestore::Pos{m_leaf, m_slot}, m_record);
  std::uint64_t rid = 0;
  if (st.Forward(v, m_partition, &pos, &rid, false))
    PageAccess::Move(*this, pos, rid);
  else
    PageAccess::SetEnd(*this);
  return *this;
}

CFileListIterator CFileListIterator::operator++(int) {
  CFileListIterator t(*this);
  ++*this;
  return t;
}

CFileListIterator& CFileListIterator::operator--() {
  if (!m_list) Fail(ERROR_INVALID_HANDLE);
  ListState& st = PageAccess::State(*m_list);
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.ViewOf(m_view);
  std::uint64_t rid = 0;
  tablestore::Pos pos;
  bool found;
  if (IsEnd()) {
    if (v.meta->part[m_partition].root == tablestore::kNone) Fail(ERROR_NO_MORE_ITEMS);
    pos.leaf = st.EdgeLeaf(v, m_partition, true);
    pos.slot = tablestore::kLeafCapacity;
    found = st.Backward(v, m_partition, &pos, &rid, true);
  } else {
    pos = st.Relocate(v, m_partition, tablestore::Pos{m_leaf, m_slot}, m_record);
    found = st.Backward(v, m_partition, &pos, &rid, false);
  }
  if (!found) Fail(ERROR_NO_MORE_ITEMS);
  PageAccess::Move(*this, pos, rid);
  return *this;
}

CFileListIterator CFileListIterator::operator--(int) {
  CFileListIterator t(*this);
  --*this;
  return t;
}

bool CFileListIterator::operator==(const CFileListIterator& o) const noexcept {
  return m_list == o.m_list && m_partition == o.m_partition && m_record == o.m_record;
}

// --- CFileListHandle -------------------------------------------------------------------------------

ULONGLONG CFileListHandle::GetSize() const noexcept { return m_state ? m_state->size : 0; }

DWORD CFileListHandle::Read(ULONGLONG offset, void* buffer, DWORD length, DWORD* read) const {
  using namespace tablestore;
  if (read) *read = 0;
  if (!m_state) return ERROR_INVALID_HANDLE;
  const HandleState& s = *m_state;
  auto* out = static_cast<std::uint8_t*>(buffer);
  DWORD total = 0;
  while (total < length && offset < s.size) {
    std::uint64_t slot = offset / kSlotSize;
    std::uint64_t within = offset % kSlotSize;
    std::uint64_t n = std::min<std::uint64_t>(length - total, s.size - offset);
    if (slot < kFirstPageSlot) {
      // The meta slots come from the handle's own commit: the file's may already say later ones.
      n = std::min<std::uint64_t>(n, kSlotSize - within);
      if (slot == s.metaIndex)
        std::memcpy(out + total, s.metaSlot.data() + within, n);
      else
        std::memset(out + total, 0, n);
    } else if (within != 0 || n < kSlotSize) {
      // Part of a page: the whole page is read, so that it can be checked.
      n = std::min<std::uint64_t>(n, kSlotSize - within);
      std::uint8_t page[kSlotSize];
      std::size_t done = 0;
      DWORD e = s.file->ReadAt(slot * kSlotSize, page, kSlotSize, &done);
      if (e) return e;
      if (done != kSlotSize) return ERROR_HANDLE_EOF;
      if ((e = CheckCopiedSlot(s, std::uint32_t(slot), page))) return e;
      std::memcpy(out + total, page + within, n);
    } else {
      n -= n % kSlotSize;
      std::size_t done = 0;
      DWORD e = s.file->ReadAt(offset, out + total, n, &done);
      if (e) return e;
      if (done != n) return ERROR_HANDLE_EOF;
      for (std::uint64_t i = 0; i < n / kSlotSize; ++i)
        if ((e = CheckCopiedSlot(s, std::uint32_t(slot + i), out + total + i * kSlotSize))) return e;
    }
    total += DWORD(n);
    offset += n;
  }
  if (read) *read = total;
  return 0;
}

DWORD CFileListHandle::CopyTo(const char16_t* path) const {
  if (!m_state) return ERROR_INVALID_HANDLE;
  if (!path) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<tablestore::File> out;
  DWORD e = m_state->env->Open(kv::Utf16ToUtf8(path), true, true, &out);
  if (e) return e;
  if ((e = out->Truncate(0))) return e;
  std::vector<std::uint8_t> buf(1 << 20);
  for (ULONGLONG off = 0; off < m_state->size;) {
    DWORD got = 0;
    if ((e = Read(off, buf.data(), DWORD(buf.size()), &got))) return e;
    if (got == 0) break;
    if ((e = out->WriteAt(off, buf.data(), got))) return e;
    off += got;
  }
  return out->Sync();
}

// --- CFileListInternal -----------------------------------------------------------------------------

namespace {

// A volume-id text becomes a file name: nothing that could leave the root directory or name
// something other than one plain file.
bool PlainFileName(const char16_t* name) {
  if (!name || !*name) return false;
  std::u16string s(name);
  if (s.size() > 200 || s == u"." || s.find(u"..") != std::u16string::npos) return false;
  for (char16_t c : s)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u':') return false;
  return true;
}

}  // namespace

CFileListInternal::CFileListInternal(const char16_t* rootPath, DWORD userHeaderSize, int partitions,
                                     FileListRecordMaker maker)
    : m_state(std::make_unique<ListState>()) {
  m_state->owner = this;
  m_state->root = rootPath ? rootPath : u"";
  m_state->headerSize = userHeaderSize;
  m_state->partitions = partitions;
  m_state->maker = maker;
  m_state->env = tablestore::Env::Default();
}

CFileListInternal::~CFileListInternal() { Close(); }

void CFileListInternal::SetRootPath(const char16_t* rootPath) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->root = rootPath ? rootPath : u"";
}

std::u16string CFileListInternal::GetRootPath() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->root;
}

void CFileListInternal::SetEnv(tablestore::Env* env) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->env = env ? env : tablestore::Env::Default();
}

static std::u16string ListFilePath(const std::u16string& root, const char16_t* volumeIdText) {
  std::u16string p = root;
  if (!p.empty() && p.back() != u'/') p += u'/';
  p += volumeIdText;
  p += u".cat";
  return p;
}

static DWORD CheckShape(const ListState& st) {
  if (!st.maker || st.partitions < 1 || st.partitions > tablestore::kMaxPartitions ||
      st.headerSize > tablestore::kMaxUserHeader)
    return ERROR_INVALID_PARAMETER;
  return 0;
}

DWORD CFileListInternal::Open(const char16_t* volumeIdText, bool create) {
  if (!PlainFileName(volumeIdText)) return ERROR_INVALID_NAME;
  return OpenPath(ListFilePath(GetRootPath(), volumeIdText).c_str(), create);
}

namespace {

// Opening as the writer and attaching as a reader share their checks and their clean-up: a
// failed open leaves the list closed, with nothing of the half-opened file kept.
template <class OpenFn>
DWORD OpenState(ListState& st, const char16_t* filePath, OpenFn&& open) {
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (st.isOpen) return ERROR_INVALID_FUNCTION;
  if (!filePath || !*filePath) return ERROR_INVALID_NAME;
  if (DWORD e = CheckShape(st)) return e;
  DWORD e;
  try {
    e = open();
  } catch (FileListError code) {
    e = code;
  } catch (const std::bad_alloc&) {
    e = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (e) st.Reset();
  return e;
}

}  // namespace

DWORD CFileListInternal::OpenPath(const char16_t* filePath, bool create) {
  ListState& st = *m_state;
  return OpenState(st, filePath, [&] { return st.OpenWriter(filePath, create); });
}

DWORD CFileListInternal::Attach(const char16_t* volumeIdText) {
  if (!PlainFileName(volumeIdText)) return ERROR_INVALID_NAME;
  return AttachPath(ListFilePath(GetRootPath(), volumeIdText).c_str());
}

DWORD CFileListInternal::AttachPath(const char16_t* filePath) {
  ListState& st = *m_state;
  return OpenState(st, filePath, [&] { return st.OpenReader(filePath); });
}

DWORD CFileListInternal::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Close();
}

bool CFileListInternal::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->isOpen;
}

bool CFileListInternal::IsReadOnly() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->readOnly;
}

std::u16string CFileListInternal::GetFilePath() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->path;
}

FileListDamage CFileListInternal::GetDamage() const {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->damage;
}

CFileListHandle CFileListInternal::Handle() {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return CFileListHandle();
  try {
    auto hs = std::make_shared<HandleState>();
    hs->env = st.env;
    Meta m;
    if (st.readOnly) {
      m = st.current->meta;
      hs->file = st.file;
      hs->pin = st.current->pin;
      hs->expect = ListState::ExpectedSlots(m, *st.current->map, *st.current->levels);
    } else {
      if (st.Commit()) return CFileListHandle();
      m = st.meta;
      hs->expect = ListState::ExpectedSlots(m, st.lmap, st.levels);
      // Its own open of the file, so that the writer sees the handle's pin like any reader's.
      std::unique_ptr<File> f;
      if (st.env->Open(kv::Utf16ToUtf8(st.path), false, false, &f)) return CFileListHandle();
      hs->file = std::shared_ptr<File>(std::move(f));
      auto table = std::make_shared<PinTable>(hs->file);
      if (table->Acquire(m.gen)) return CFileListHandle();
      hs->pin = std::make_shared<Pin>(table, m.gen);
    }
    hs->metaSlot.resize(kSlotSize);
    EncodeMeta(m, hs->metaSlot.data());
    hs->metaIndex = std::uint32_t(m.gen % 2);
    hs->size = std::uint64_t(m.fileEnd) * kSlotSize;
    return PageAccess::MakeHandle(std::move(hs));
  } catch (...) {
    return CFileListHandle();
  }
}

DWORD CFileListInternal::GetUserHeader(void* buffer, DWORD size) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (size != st.headerSize || (size && !buffer)) return ERROR_INVALID_PARAMETER;
  try {
    if (st.readOnly && st.queryDepth == 0) st.Refresh();
    View v = st.CurrentView();
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0, done = 0; done < size; ++i) {
      std::uint32_t n = std::min(kPayload, size - done);
      std::memcpy(out + done, st.Payload(v, v.meta->headerFirst + i, kUserHeader), n);
      done += n;
    }
    return 0;
  } catch (FileListError e) {
    return e;
  }
}

DWORD CFileListInternal::SetUserHeader(const void* buffer, DWORD size) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (st.readOnly) return ERROR_ACCESS_DENIED;
  if (st.failed) return st.failed;
  if (size != st.headerSize || (size && !buffer)) return ERROR_INVALID_PARAMETER;
  try {
    View v = st.CurrentView();
    auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0, done = 0; done < size; ++i) {
      std::uint32_t n = std::min(kPayload, size - done);
      std::uint32_t logical = st.meta.headerFirst + i;
      // An unchanged page stays out of the next commit.
      if (std::memcmp(st.Payload(v, logical, kUserHeader), in + done, n) != 0)
        std::memcpy(st.Mutable(logical, kUserHeader), in + done, n);
      done += n;
    }
    return 0;
  } catch (FileListError e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CFileListInternal::GetUserHeaderSize() const { return m_state->headerSize; }
int CFileListInternal::GetPartitionCount() const { return m_state->partitions; }
FileListRecordMaker CFileListInternal::GetRecordMaker() const { return m_state->maker; }

DWORD CFileListInternal::Append(CFileListFile& record) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) return ERROR_INVALID_HANDLE;
  if (st.readOnly) return ERROR_ACCESS_DENIED;
  if (st.failed) return st.failed;

  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(st.appendDepth);

  const int parts = st.partitions;
  for (int p = 0; p < parts; ++p) record.PreInsert(*this, p);
  bool want[kMaxPartitions] = {};
  bool any = false;
  for (int p = 0; p < parts; ++p) any |= (want[p] = record.QueryInsert(p));
  if (!any) return 0;

  std::uint64_t rid = 0;
  CFileListPointer storedRef;
  Pos placed[kMaxPartitions];
  try {
    ListState::HeapUndo undo;
    if (DWORD e = st.HeapWrite(record, &rid, &undo)) return e;
    std::vector<PathStep> paths[kMaxPartitions];
    Pos pos[kMaxPartitions];
    try {
      View v = st.CurrentView();
      // Read back what was stored before placing it anywhere: a record that cannot be loaded
      // again must not reach the order, where every later search would trip over it.
      // Held from here on: the searches below load other records and could push it out of
      // the cache before the hooks get it.
      storedRef = CFileListPointer(st.Record(v, rid));
      for (int p = 0; p < parts; ++p)
        if (want[p] && st.meta.part[p].root != kNone && !st.PlaceAtEnd(v, p, record, &paths[p], &pos[p]))
          pos[p] = st.Descend(v, p, record, Bound::Upper, &paths[p]);
    } catch (...) {
      st.UndoHeap(undo, rid);
      throw;
    }
    for (int p = 0; p < parts; ++p) {
      if (!want[p]) continue;
      placed[p] = st.Insert(p, paths[p], pos[p], rid);
      st.meta.part[p].count += 1;
    }
  } catch (FileListError e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (st.appendsSinceCommit++ == 0) st.firstUncommittedMs = st.env->NowMilliseconds();

  for (int p = 0; p < parts; ++p) {
    if (!want[p]) continue;
    record.PostInsert(*this, storedRef, PageAccess::MakeIterator(this, st.current, p, placed[p], rid), p);
  }
  if (st.appendDepth == 1) return st.MaybeCommit();
  return 0;
}

DWORD CFileListInternal::Commit() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Commit();
}

void CFileListInternal::SetCommitPolicy(DWORD appends, DWORD milliseconds) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->commitAppends = appends;
  m_state->commitMillis = milliseconds;
}

void CFileListInternal::SetCacheLimits(DWORD pages, DWORD records) {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  m_state->pageLimit = std::max<DWORD>(pages, 64);
  m_state->records.SetLimit(records);
}

ULONGLONG CFileListInternal::GetCount(int partition) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen || partition < 0 || partition >= st.partitions) return 0;
  if (st.readOnly && st.queryDepth == 0) st.Refresh();
  return st.readOnly ? st.current->meta.part[partition].count : st.meta.part[partition].count;
}

DWORD CFileListInternal::BeginQuery() {
  m_state->mu.lock();
  ++m_state->queryDepth;
  if (m_state->isOpen && m_state->readOnly && m_state->queryDepth == 1) {
    DWORD e = m_state->Refresh();
    if (e) {
      --m_state->queryDepth;
      m_state->mu.unlock();
      return e;
    }
  }
  return 0;
}

DWORD CFileListInternal::EndQuery() {
  if (m_state->queryDepth <= 0) return ERROR_INVALID_FUNCTION;
  --m_state->queryDepth;
  m_state->mu.unlock();
  return 0;
}

DWORD CFileListInternal::Refresh() {
  std::lock_guard<std::recursive_mutex> lock(m_state->mu);
  return m_state->Refresh();
}

namespace {

// A reader outside a BeginQuery bracket moves to the newest commit at every search, so a reader
// that keeps the list attached still sees what the writer committed since.
tablestore::View SearchView(ListState& st, int partition) {
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (partition < 0 || partition >= st.partitions) Fail(ERROR_INVALID_PARAMETER);
  if (st.readOnly && st.queryDepth == 0) st.Refresh();
  return st.CurrentView();
}

}  // namespace

CFileListIterator CFileListInternal::begin(int partition) {
  using namespace tablestore;
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  View v = SearchView(st, partition);
  CFileListIterator it = PageAccess::MakeIterator(this, v.snap, partition, Pos{0, 0}, ~0ull);
  if (v.meta->part[partition].root == kNone) return it;
  Pos pos{st.EdgeLeaf(v, partition, false), 0};
  std::uint64_t rid = 0;
  if (st.Forward(v, partition, &pos, &rid, true)) PageAccess::Move(it, pos, rid);
  return it;
}

CFileListIterator CFileListInternal::end(int partition) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (partition < 0 || partition >= st.partitions) Fail(ERROR_INVALID_PARAMETER);
  return PageAccess::MakeIterator(this, st.current, partition, tablestore::Pos{0, 0}, ~0ull);
}

namespace {

CFileListIterator Search(CFileListInternal* list, ListState& st, int partition, CFileListFile& key,
                         tablestore::Bound bound, bool exact) {
  using namespace tablestore;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  View v = SearchView(st, partition);
  CFileListIterator it = PageAccess::MakeIterator(list, v.snap, partition, Pos{0, 0}, ~0ull);
  if (v.meta->part[partition].root == kNone) return it;
  Pos pos = st.Descend(v, partition, key, bound, nullptr);
  std::uint64_t rid = 0;
  if (!st.Forward(v, partition, &pos, &rid, true)) return it;
  if (exact && key.Compare(*st.Record(v, rid), true, partition) != 0) return it;
  PageAccess::Move(it, pos, rid);
  return it;
}

}  // namespace

CFileListIterator CFileListInternal::find(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Lower, true);
}
CFileListIterator CFileListInternal::lower_bound(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Lower, false);
}
CFileListIterator CFileListInternal::upper_bound(int partition, CFileListFile& key) {
  return Search(this, *m_state, partition, key, tablestore::Bound::Upper, false);
}

CFileListPageRef CFileListInternal::GetPage(DWORD index) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  tablestore::View v = st.CurrentView();
  st.HeapAt(v, index);  // a heap page, or the failure is thrown
  return CFileListPageRef(PageAccess::NewPage(&st, v.snap, index));
}

namespace {
// Changes the stored bytes of one loaded record in place, under its page's data lock, and marks
// the page written when the change took: how a retype or a mark reaches the page without the
// record being stored again. end is the offset, from the record's data, just past what change
// may touch, so that the page's own bounds check covers it.
template <class Change>
bool ChangeStoredRecord(CFileListInternal& list, ListState& st, const CFileListPointer& stored, DWORD end,
                        Change change) {
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  if (st.readOnly) Fail(ERROR_ACCESS_DENIED);
  if (st.failed) Fail(st.failed);
  CFileListFile* rec = stored.get();
  if (!rec || rec->GetPageIndex() == FILELIST_NO_INDEX) Fail(ERROR_INVALID_PARAMETER);
  CFileListPageRef page = list.GetPage(rec->GetPageIndex());
  page->DataLock();
  struct Unlock {
    CFileListPage* p;
    ~Unlock() { p->DataUnlock(); }
  } unlock{page.get()};
  BYTE* last = page->GetData(rec->GetDataOffset() + end - 1, true);
  if (!last) Fail(ERROR_INVALID_DATA);
  if (!change(*rec, last - (end - 1))) return false;
  page->Written();
  return true;
}
}  // namespace

bool CFileListInternal::SetObjectType(const CFileListPointer& stored, BYTE type) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  return ChangeStoredRecord(*this, st, stored, 1,
                            [type](CFileListFile& rec, BYTE* data) { return rec.SetObjectType(type, data); });
}

WORD CFileListInternal::GetObjectMarks(const CFileListPointer& stored) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.isOpen) Fail(ERROR_INVALID_HANDLE);
  CFileListFile* rec = stored.get();
  if (!rec || rec->GetPageIndex() == FILELIST_NO_INDEX) Fail(ERROR_INVALID_PARAMETER);
  CFileListPageRef page = GetPage(rec->GetPageIndex());
  // Asking for the address of the marks' second byte checks that both lie in the page.
  const BYTE* last = page->GetData(rec->GetDataOffset() + tablestore::kEntryMarks + 1, false);
  if (!last) Fail(ERROR_INVALID_DATA);
  return WORD(tablestore::Get16(last - 1));
}

void CFileListInternal::SetObjectMarks(const CFileListPointer& stored, WORD marks) {
  ListState& st = *m_state;
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  ChangeStoredRecord(*this, st, stored, tablestore::kEntryMarks + 2, [marks](CFileListFile&, BYTE* data) {
    tablestore::Put16(data + tablestore::kEntryMarks, marks);
    return true;
  });
}
