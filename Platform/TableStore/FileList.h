// INTERFACE READY
// The paged file list: record lists kept in one file per catalogue, each record stored once and
// placed in up to N partitions, each partition kept in the order that the records' own Compare
// gives, with a fixed-size user header and a path table per page.
//
// Errors: functions that return DWORD answer 0 or a Win32 error code. Failures during a walk
// (searches, iterator steps, dereferencing, including a stored record the maker or its load
// refuses) are thrown as a plain DWORD (FileListError) holding the Win32 code. Exceptions that a
// record's hooks throw pass through Append unchanged.
//
// Threads: one CFileListInternal may be used from several threads; every operation takes the
// list's recursive lock, so appends are serialised and hooks may search and append on the
// appending thread. BeginQuery/EndQuery hold that lock across a walk and must be called on one
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "TableStore/FileListEnv.h"
#include "Win/WinTypes.h"

#ifndef TABLESTORE_API
#define TABLESTORE_API __attribute__((visibility("default")))
#endif

namespace tablestore {
struct ListState;
struct Snapshot;
struct HandleState;
struct PageAccess;
}  // namespace tablestore

namespace svc {
class CKVServiceInterface;
}  // namespace svc

class CFileListInternal;
class CFileListPage;
class CFileListFile;
class CFileListPointer;
class CFileListIterator;

// What is thrown on a failure inside a walk: the Win32 error code.
using FileListError = DWORD;

// All ones: "no index" from a path-table function, "no page" from a record never stored.
constexpr DWORD FILELIST_NO_INDEX = 0xFFFFFFFFu;

// Stores a zero-terminated path in the path table of the page the record is being written into;
// answers its index there, or FILELIST_NO_INDEX when it does not fit.
using FileListPathStore = std::function<DWORD(const char16_t* path)>;

// Makes an empty record for a stored type byte. May return null (no memory: the load fails
// with ERROR_NOT_ENOUGH_MEMORY) or throw a DWORD code, which becomes the failure.
using FileListRecordMaker = CFileListFile* (*)(BYTE type);

// Type byte of a record that was removed from the list. Iterators pass over such records; a
// search that has to compare against one fails with ERROR_DELETE_PENDING.
constexpr BYTE FILELIST_DELETED_TYPE = 0xFF;

// The count that keeps a record loaded while someone holds it. A record made on the stack has
// count 0 and is never released.
class TABLESTORE_API CFileListPointee {
 public:
  CFileListPointee() noexcept = default;
  // A copy is a new object: it shares nobody's references.
  CFileListPointee(const CFileListPointee&) noexcept {}
  CFileListPointee& operator=(const CFileListPointee&) noexcept { return *this; }
  LONG GetReferenceCount() const noexcept { return m_references.load(std::memory_order_acquire); }

 protected:
  ~CFileListPointee() = default;
  std::atomic<LONG> m_references{0};
};

// The base of every stored record. The library stores a record as its type byte
// (GetType(true)), its path, and GetFixedSize() bytes at GetFixedData(); paths the record hands
// to the path-table function in Allocate are stored in the same page. Virtual operations are
// declared in the order the record classes rely on.
class TABLESTORE_API CFileListFile : public CFileListPointee {
 public:
  explicit CFileListFile(const char16_t* path = u"");
  explicit CFileListFile(std::u16string path);
  CFileListFile(const CFileListFile& other);
  CFileListFile& operator=(const CFileListFile& other);

  // Answers 0.
  virtual DWORD ReservedQuery1();
  // Writes the GetFixedSize() bytes at GetFixedData() to dest; false when capacity is smaller.
  virtual bool Save(BYTE* dest, DWORD capacity);
  // Reads GetFixedSize() bytes from src into GetFixedData(); false (nothing read) when the stored
  // part, length bytes, is shorter. A longer stored part is read as far as GetFixedSize() goes,
  // so a record can load a head, size its buffer from it and load again.
  virtual bool Load(const BYTE* src, DWORD length);
  // Drops one reference; the last one deletes the record. Answers the count left.
  virtual LONG Release();
  // Adds one reference. Answers the new count.
  virtual LONG References();
  virtual ~CFileListFile();
  // Whether the record accepts type as its new type byte (and takes its flags). Base: false.
  virtual bool SetType(BYTE type);
  // Order of this record against a stored one in a partition; only the sign is used. The library
  // always calls it on the record being placed or on the search key, with caseFlag true.
  virtual INT Compare(const CFileListFile& other, bool caseFlag, int partition) = 0;
  // withFlags false: the kind; true: the whole type byte that is stored.
  virtual BYTE GetType(bool withFlags) = 0;
  // Called while the record is being written into a page; store any extra paths through store
  // and keep their indexes in the fixed part. May be called more than once for one write (when
  // the record moves to a fresh page); the last call counts. False refuses the write.
  virtual bool Allocate(const FileListPathStore& store);
  virtual BYTE* GetFixedData() = 0;
  virtual DWORD GetFixedSize() = 0;
  // The library tells a loaded record how many bytes its stored fixed part has.
  virtual void SetCompressedSaveDataSize(DWORD size);
  // Answers 0.
  virtual DWORD ReservedQuery2();
  // Loads the record from its entry at data in page: path, then Load() of the stored fixed part.
  // Overrides call the base and then read more (GetPath of the page, a second Load). False when
  // the entry does not fit the page or the stored part does not fit the record.
  virtual bool LoadCompressed(CFileListPage& page, BYTE* data);
  // Whether the record belongs in partition. Base: true.
  virtual bool QueryInsert(int partition);
  // Called for every partition before the record is placed (also where QueryInsert says no).
  virtual void PreInsert(CFileListInternal& list, int partition);
  // Called for every partition the record was placed in, after it was placed in all of them.
  // stored is the stored copy (the loaded record, not this object); position is where it stands
  // in partition. Both stay valid while the hook appends to the list.
  virtual void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                          int partition);

  // Asks SetType(type) and, when accepted, rewrites the stored type byte at data (the record's
  // entry, from CFileListPage::GetData with forWrite true). Call it under the page's DataLock and
  // call CFileListPage::Written afterwards (CFileListInternal::SetObjectType does all three).
  bool SetObjectType(BYTE type, BYTE* data);

  // The record path, zero-terminated.
  const char16_t* GetPath() const noexcept { return m_path.c_str(); }
  const std::u16string& GetPathString() const noexcept { return m_path; }
  DWORD GetPathLength() const noexcept { return DWORD(m_path.size()); }

  // Where a loaded record is stored: its page (CFileListInternal::GetPage) and the offset of its
  // entry there (CFileListPage::GetData). FILELIST_NO_INDEX for a record never stored.
  DWORD GetPageIndex() const noexcept { return m_pageIndex; }
  DWORD GetDataOffset() const noexcept { return m_dataOffset; }

 protected:
  void SetPath(std::u16string path) { m_path = std::move(path); }

 private:
  friend struct tablestore::PageAccess;
  std::u16string m_path;
  DWORD m_pageIndex = FILELIST_NO_INDEX;
  DWORD m_dataOffset = 0;
  DWORD m_compressedSize = 0;
};

// A counted reference to a loaded record; the record stays loaded while one exists.
class CFileListPointer {
 public:
  CFileListPointer() noexcept = default;
  // Takes a new reference on record (null allowed).
  explicit CFileListPointer(CFileListFile* record) noexcept : m_record(record) {
    if (m_record) m_record->References();
  }
  CFileListPointer(const CFileListPointer& o) noexcept : CFileListPointer(o.m_record) {}
  CFileListPointer(CFileListPointer&& o) noexcept : m_record(o.m_record) { o.m_record = nullptr; }
  CFileListPointer& operator=(CFileListPointer o) noexcept {
    std::swap(m_record, o.m_record);
    return *this;
  }
  ~CFileListPointer() { Reset(); }

  void Reset() noexcept {
    if (m_record) m_record->Release();
    m_record = nullptr;
  }
  CFileListFile* get() const noexcept { return m_record; }
  CFileListFile* operator->() const noexcept { return m_record; }
  CFileListFile& operator*() const noexcept { return *m_record; }
  explicit operator bool() const noexcept { return m_record != nullptr; }
  // The record as its own class (every record of one list is of the list's record class).
  template <class T>
  T* As() const noexcept {
    return static_cast<T*>(m_record);
  }
  friend bool operator==(const CFileListPointer& a, const CFileListPointer& b) noexcept {
    return a.m_record == b.m_record;
  }

 private:
  CFileListFile* m_record = nullptr;
};

// One page of stored records with its path table, as the records see it. Pages are counted;
// hold them through CFileListPageRef, and release them before the list is closed. Addresses from
// GetData stay valid until the list's next append, commit or close.
class TABLESTORE_API CFileListPage {
 public:
  CFileListPage(const CFileListPage&) = delete;
  CFileListPage& operator=(const CFileListPage&) = delete;

  // Address of the byte at offset in the page's data, or null when offset is outside it.
  // forWrite: the caller will change bytes there (null on a read-only list).
  BYTE* GetData(DWORD offset, bool forWrite);
  // Bytes of data in the page.
  DWORD GetSize() const noexcept;
  // The page's logical index (CFileListInternal::GetPage).
  DWORD GetIndex() const noexcept;
  // Held while a stored byte is changed in place. It is the list's own (recursive) lock, so
  // take and release it on one thread.
  void DataLock();
  void DataUnlock();
  // The page was changed in place: it is written at the next commit.
  void Written();
  // A separately allocated, zero-terminated copy of path index of the page's path table, which
  // the caller frees with free(); null when there is no such path.
  char16_t* GetPath(DWORD index);

  LONG References() noexcept;
  LONG Release() noexcept;

 private:
  friend struct tablestore::PageAccess;
  CFileListPage() = default;
  ~CFileListPage();
  void* m_impl = nullptr;  // the library's page
  std::atomic<LONG> m_references{0};
};

// A counted reference to a page.
class CFileListPageRef {
 public:
  CFileListPageRef() noexcept = default;
  explicit CFileListPageRef(CFileListPage* page) noexcept : m_page(page) {
    if (m_page) m_page->References();
  }
  CFileListPageRef(const CFileListPageRef& o) noexcept : CFileListPageRef(o.m_page) {}
  CFileListPageRef(CFileListPageRef&& o) noexcept : m_page(o.m_page) { o.m_page = nullptr; }
  CFileListPageRef& operator=(CFileListPageRef o) noexcept {
    std::swap(m_page, o.m_page);
    return *this;
  }
  ~CFileListPageRef() {
    if (m_page) m_page->Release();
  }
  CFileListPage* get() const noexcept { return m_page; }
  CFileListPage* operator->() const noexcept { return m_page; }
  CFileListPage& operator*() const noexcept { return *m_page; }
  explicit operator bool() const noexcept { return m_page != nullptr; }

 private:
  CFileListPage* m_page = nullptr;
};

// A position in one partition. Steps forward and back, compares, dereferences to a counted
// reference of the record. Stays valid while records are appended to the list (it follows its
// record), and in a reader it keeps the committed state it was made from.
class TABLESTORE_API CFileListIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = CFileListPointer;
  using difference_type = std::ptrdiff_t;
  using pointer = CFileListFile*;
  using reference = CFileListPointer;

  CFileListIterator() = default;
  CFileListIterator(const CFileListIterator&);
  CFileListIterator(CFileListIterator&&) noexcept;
  CFileListIterator& operator=(const CFileListIterator&);
  CFileListIterator& operator=(CFileListIterator&&) noexcept;
  ~CFileListIterator();

  CFileListPointer operator*() const;
  CFileListFile* operator->() const;
  CFileListIterator& operator++();
  CFileListIterator operator++(int);
  CFileListIterator& operator--();
  CFileListIterator operator--(int);
  // Same list, partition and record (all end positions of a partition are equal).
  bool operator==(const CFileListIterator& o) const noexcept;

  bool IsEnd() const noexcept { return m_record == kEnd; }
  int GetPartition() const noexcept { return m_partition; }

 private:
  friend struct tablestore::PageAccess;
  static constexpr ULONGLONG kEnd = ~0ull;
  CFileListInternal* m_list = nullptr;
  std::shared_ptr<const tablestore::Snapshot> m_view;
  int m_partition = 0;
  DWORD m_leaf = 0;
  DWORD m_slot = 0;
  ULONGLONG m_record = kEnd;
  mutable CFileListPointer m_current;
};

// Bytes of the committed file, for upload. The handle keeps the commit it was made at: its bytes
// stay that file while the list goes on appending and committing, and opened elsewhere they are
// a catalogue with exactly the records of that commit.
class TABLESTORE_API CFileListHandle {
 public:
  CFileListHandle() = default;
  bool IsValid() const noexcept { return m_state != nullptr; }
  ULONGLONG GetSize() const noexcept;
  // Reads up to length bytes at offset; *read is what was read (0 at the end). Every page of the
  // commit that the bytes touch is checked as it is read (checksum and place), so a copy never
  // carries damage away as a whole catalogue: ERROR_FILE_CORRUPT for a page that fails.
  DWORD Read(ULONGLONG offset, void* buffer, DWORD length, DWORD* read) const;
  // Writes the whole file to path (created or replaced); fails as Read does.
  DWORD CopyTo(const char16_t* path) const;

 private:
  friend struct tablestore::PageAccess;
  std::shared_ptr<tablestore::HandleState> m_state;
};

// What Open, Attach or a reader's move to a newer commit found when it refused a file that does
// not read back whole (ERROR_FILE_CORRUPT), and what a walk found when a page it read was
// damaged. Offsets are bytes of the file.
struct TABLESTORE_API FileListDamage {
  enum Kind : BYTE {
    None = 0,
    // No commit was ever completed in the file (it is empty, or its first commit was cut off),
    // and the caller asked for an existing list.
    NoCommit,
    // The file ends before the end its last commit wrote: offset is the file's size, expected
    // the size that commit left (0 when not even the commit records are there to tell).
    CutShort,
    // A page of the list whose checksum fails: offset is the page's first byte.
    Checksum,
    // A page whose checksum holds but which is not the page the list's map says is there.
    PageHeader,
    // A commit record with bytes that no write of one (whole or torn) leaves: offset is the
    // first such byte.
    CommitRecord,
  };
  Kind kind = None;
  ULONGLONG offset = 0;
  ULONGLONG expected = 0;

  // What is wrong, in words, to follow "the file ...": "is cut short: it has 6144 bytes of the
  // 12288 its last commit wrote", "is damaged at byte 40960 (checksum)". Empty for None.
  std::string Describe() const;
};

// One catalogue file list.
class TABLESTORE_API CFileListInternal {
 public:
  // rootPath: the directory of the list files (may be empty and set later). userHeaderSize: bytes
  // of the user header. partitions: 1..8. maker: turns a stored type byte into an empty record.
  CFileListInternal(const char16_t* rootPath, DWORD userHeaderSize, int partitions, FileListRecordMaker maker);
  // Commits and closes.
  virtual ~CFileListInternal();
  CFileListInternal(const CFileListInternal&) = delete;
  CFileListInternal& operator=(const CFileListInternal&) = delete;

  void SetRootPath(const char16_t* rootPath);
  std::u16string GetRootPath() const;
  // The file system underneath; null = the real one. Set before Open/Attach.
  void SetEnv(tablestore::Env* env);

  // Opens the list of a volume for appending: <root>/<volumeIdText>.cat. Answers 0,
  // ERROR_FILE_NOT_FOUND (2) when it does not exist and create is false,
  // ERROR_SHARING_VIOLATION (32) when another open writes it, ERROR_INVALID_NAME (123) for a
  // volume-id text that is not a plain file name, ERROR_INVALID_DATA (13) for a file that is not
  // a list of this shape (header size, partitions), ERROR_FILE_CORRUPT (1392) for a list that
  // does not read back whole (GetDamage says how), or another Win32 code.
  //
  // A list opens at its last commit: a file cut short of it, a commit record damaged otherwise
  // than a crash can leave it, or a damaged page of its map is refused, never opened at an earlier
  // commit. What a crash leaves (pages of a commit whose record was never written or was torn) is
  // passed over and the commit before it opens. A file with no commit at all starts again when
  // create is true; else it is refused. The open reads the commit records and the map only: any
  // other page is checked when it is first read, and a damaged one fails that read (a search,
  // a step, an append, GetUserHeader) with ERROR_FILE_CORRUPT and GetDamage naming it. A writer
  // that met one takes no more changes (Append and Commit answer ERROR_FILE_CORRUPT).
  DWORD Open(const char16_t* volumeIdText, bool create);
  // The same with a full file path.
  DWORD OpenPath(const char16_t* filePath, bool create);
  // Opens the list of a volume read-only beside a writer (another process or another object),
  // never blocking it. A reader sees whole commits only: outside a BeginQuery/EndQuery bracket
  // every search, header read and count moves to the newest commit; inside one they all see the
  // commit BeginQuery moved to. An iterator keeps the commit it was made in, and while it lives
  // the writer does not reuse that commit's pages: hold a reader's iterators for a walk, not
  // for good.
  // A reader checks each commit it moves to as the writer checks one at its open, refuses the
  // same files, and checks a page when it first reads it, as the writer does.
  DWORD Attach(const char16_t* volumeIdText);
  DWORD AttachPath(const char16_t* filePath);
  // The same for the catalogue of the volume of volumeIdentifier that the archive service behind
  // client writes: the service tells where the file is (request 0x931C4), and the list attaches
  // to it there. Answers 0 or a Win32 code: the client's failure (ERROR_NOT_READY with no
  // archive service, ERROR_NOT_FOUND for a volume it does not have), ERROR_INVALID_DATA for an
  // answer that names no file, or Attach's own.
  DWORD Attach(svc::CKVServiceInterface& client, ULONGLONG volumeIdentifier);
  // Commits (a writer) and closes. Answers the commit's result.
  DWORD Close();
  bool IsOpen() const;
  bool IsReadOnly() const;
  // The file's bytes as of the last commit (a writer commits first).
  CFileListHandle Handle();
  // The path of the open file (empty when closed).
  std::u16string GetFilePath() const;
  // Why the last open, attach or move to a newer commit refused the file, or the damaged page
  // that the last walk met (kind None when neither happened since the list was last opened).
  FileListDamage GetDamage() const;

  // The whole user header: size must be GetUserHeaderSize() (ERROR_INVALID_PARAMETER otherwise).
  DWORD GetUserHeader(void* buffer, DWORD size);
  DWORD SetUserHeader(const void* buffer, DWORD size);
  DWORD GetUserHeaderSize() const;
  int GetPartitionCount() const;

  // Stores a copy of record: PreInsert for every partition, the copy placed in every partition
  // whose QueryInsert is true (after the records that do not compare above it), then PostInsert
  // for each of those. Answers 0 or a Win32 code (ERROR_ACCESS_DENIED on a read-only list,
  // ERROR_INVALID_DATA when the record cannot be read back as stored); nothing is stored when
  // it fails. Commits automatically at the end of an outermost Append by the commit policy.
  DWORD Append(CFileListFile& record);
  // Makes every append so far durable and visible to readers. Flush is the same.
  DWORD Commit();
  DWORD Flush() { return Commit(); }
  // Automatic commit after `appends` stored records, or when an append comes `milliseconds` or
  // more after the first uncommitted one; 0 turns a rule off. Default: 4096 appends, 1000 ms.
  // Also commits when the changed pages pass a memory bound. Close always commits.
  void SetCommitPolicy(DWORD appends, DWORD milliseconds);
  // Bounds of the list's own page memory (pages of 4 KiB: pages changed since the last commit
  // beyond this bound trigger a commit; pages of large records assembled for reading) and of the
  // loaded-record cache (records). Unchanged pages are read through the system's page cache.
  // Default: 8192 pages, 131072 records.
  void SetCacheLimits(DWORD pages, DWORD records);
  // Records in partition.
  ULONGLONG GetCount(int partition);

  // Bracket a walk: hold the list's lock so no append from another thread interleaves; a reader
  // moves to the last commit first. Answers 0 or a Win32 code.
  DWORD BeginQuery();
  DWORD EndQuery();
  // A reader moves to the last commit (iterators made before keep theirs).
  DWORD Refresh();

  // Searches call key.Compare(stored, true, partition). lower_bound: the first record the key
  // does not sort after; upper_bound: the first record the key sorts before; find: lower_bound
  // when that record compares equal, else end. O(log n).
  CFileListIterator begin(int partition);
  CFileListIterator end(int partition);
  CFileListIterator find(int partition, CFileListFile& key);
  CFileListIterator lower_bound(int partition, CFileListFile& key);
  CFileListIterator upper_bound(int partition, CFileListFile& key);

  // The page of stored records with logical index index (a loaded record's GetPageIndex).
  // Throws a DWORD code when there is no such page.
  CFileListPageRef GetPage(DWORD index);
  // Rewrites the stored type byte of a loaded record: SetObjectType under the page's DataLock,
  // then Written. False when the record refuses the type (nothing changes). Throws a DWORD code
  // on a read-only list or a record that is not stored in this list.
  bool SetObjectType(const CFileListPointer& stored, BYTE type);
  // Marks: 16 bits that the list keeps beside a stored record, outside the record's own bytes,
  // for its owner to remember something about the record that the record's format has no room
  // for. A new record has none. Changed in place like the type byte and committed with the
  // records, so a mark never outlives or precedes the commit it was made in. Both throw a DWORD
  // code for a record that is not stored in this list; SetObjectMarks also on a read-only list.
  WORD GetObjectMarks(const CFileListPointer& stored);
  void SetObjectMarks(const CFileListPointer& stored, WORD marks);

  FileListRecordMaker GetRecordMaker() const;

 private:
  friend struct tablestore::PageAccess;
  std::unique_ptr<tablestore::ListState> m_state;
};

// Policy tags of the typed list; the library has one page allocator and one partition scheme.
struct CSequentialAllocator {};
struct SinglePartition {};

// A counted reference typed as the list's record class.
template <class Record>
class CFileListPointerT : public CFileListPointer {
 public:
  CFileListPointerT() = default;
  explicit CFileListPointerT(CFileListPointer p) : CFileListPointer(std::move(p)) {}
  Record* get() const noexcept { return As<Record>(); }
  Record* operator->() const noexcept { return As<Record>(); }
  Record& operator*() const noexcept { return *As<Record>(); }
};

template <class Record>
class CFileListIteratorT : public CFileListIterator {
 public:
  using value_type = CFileListPointerT<Record>;
  using reference = CFileListPointerT<Record>;
  using pointer = Record*;

  CFileListIteratorT() = default;
  explicit CFileListIteratorT(CFileListIterator it) : CFileListIterator(std::move(it)) {}
  CFileListPointerT<Record> operator*() const { return CFileListPointerT<Record>(CFileListIterator::operator*()); }
  Record* operator->() const { return static_cast<Record*>(CFileListIterator::operator->()); }
  CFileListIteratorT& operator++() {
    CFileListIterator::operator++();
    return *this;
  }
  CFileListIteratorT operator++(int) {
    CFileListIteratorT t(*this);
    CFileListIterator::operator++();
    return t;
  }
  CFileListIteratorT& operator--() {
    CFileListIterator::operator--();
    return *this;
  }
  CFileListIteratorT operator--(int) {
    CFileListIteratorT t(*this);
    CFileListIterator::operator--();
    return t;
  }
};

// The typed list: a CFileListInternal over Record with a user header of sizeof(Header) bytes,
// Partitions partitions and Maker (a function from a type byte to a new Record, or null).
template <class Record, class Header, class PageAllocator, int Partitions, class PartitionPolicy,
          class PathAllocator, auto Maker>
class CFileList : public CFileListInternal {
 public:
  using iterator = CFileListIteratorT<Record>;
  using pointer = CFileListPointerT<Record>;

  explicit CFileList(const char16_t* rootPath = u"")
      : CFileListInternal(rootPath, DWORD(sizeof(Header)), Partitions, &MakeRecord) {}

  iterator begin(int partition) { return iterator(CFileListInternal::begin(partition)); }
  iterator end(int partition) { return iterator(CFileListInternal::end(partition)); }
  iterator find(int partition, CFileListFile& key) { return iterator(CFileListInternal::find(partition, key)); }
  iterator lower_bound(int partition, CFileListFile& key) {
    return iterator(CFileListInternal::lower_bound(partition, key));
  }
  iterator upper_bound(int partition, CFileListFile& key) {
    return iterator(CFileListInternal::upper_bound(partition, key));
  }

  using CFileListInternal::GetUserHeader;
  using CFileListInternal::SetUserHeader;
  DWORD GetUserHeader(Header& header) { return CFileListInternal::GetUserHeader(&header, DWORD(sizeof(Header))); }
  DWORD SetUserHeader(const Header& header) {
    return CFileListInternal::SetUserHeader(&header, DWORD(sizeof(Header)));
  }

 private:
  static CFileListFile* MakeRecord(BYTE type) { return Maker(type); }
};
