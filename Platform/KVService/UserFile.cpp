/*
 * Maps catalogue names to local files and moves fragment data in and out of them. A kernel
 * interface turns a name into a path below its folder, and a user file uses that path or a local
 * file handed to it. Fragments open the file on first use and translate their own offsets into
 * file offsets; generations add the restore side, recording which ranges were written. Fragment
 * state sits behind a mutex that is released before file I/O. The service's own system files go by
 * name and type instead, and read from an attached file list handle once one is set.
 */
#include "KVService/UserFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "KVService/Coding.h"
#include "KVService/System.h"
#include "LocalFile.h"
#include "TableStore/FileList.h"
#include "Win/Time.h"

namespace kvs {

// Shifts the epoch and scales to 100-ns units, dropping the nanoseconds below one unit. Unix time
// 0 with 250 ns gives 11644473600 * 10000000 + 2 = 116444736000000002.
ULONGLONG FileTimeFromUnix(long long seconds, long nanoseconds) {
  // 369 years of 100-ns units lie between 1601 and 1970; times before 1601 read as 0.
  constexpr long long epochShift = 11644473600LL;
  // Tested before the sum is cast to unsigned, where a negative value would turn into a huge time.
  if (seconds < -epochShift) return 0;
  return ULONGLONG(seconds + epochShift) * 10000000ULL + ULONGLONG(nanoseconds / 100);
}

// Accepts one element of 1 to 255 characters without separators or control characters. Two dots in
// a row are refused anywhere, so "a..b" fails as well as "..". The caller's file and line go into
// the error.
CStatus CheckFileNameElement(const CString& text, const char* file, int line) {
  bool ok = !text.IsEmpty() && text.GetLength() <= 255 && text.Find(u"..") < 0;
  for (int i = 0; ok && i < text.GetLength(); ++i) {
    const char16_t c = text[i];
    if (c < 0x20 || c == u'/' || c == u'\\') ok = false;
  }
  if (!ok) return CErrorNumber::OsError(file, line, ERROR_INVALID_NAME);
  return {};
}

}  // namespace kvs

namespace {

CStatus Invalid(int line, DWORD code) { return CErrorNumber::OsError(__FILE__, line, code); }

// Splits a name at '\' and '/'; false for an empty, "." or ".." element or a control character,
// so that a name can never climb out of the folder it is resolved in.
bool SplitName(const CString& name, std::vector<CString>& elements) {
  elements.clear();
  CString current;
  auto finish = [&]() {
    // An empty current covers a leading, doubled or trailing separator: "\a", "a\\b" and "a\" all
    // fail, and so does an empty name.
    if (current.IsEmpty() || current == u"." || current == u"..") return false;
    elements.push_back(current);
    current.Empty();
    return true;
  };
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name[i];
    if (c == u'\\' || c == u'/') {
      if (!finish()) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      current += c;
    }
  }
  // The last element has no separator after it, so it is checked and stored here.
  return finish();
}

// Joins the elements from up to but not including to; an empty range gives an empty text.
CString Join(const std::vector<CString>& elements, std::size_t from, std::size_t to, char16_t separator) {
  CString out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += separator;
    out += elements[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kernel interfaces and user files

CKernelInterface::CKernelInterface(const CString& identity, DWORD number, std::string folder)
    : m_identity(identity), m_number(number), m_folder(std::move(folder)), m_passthrough(MakePassthroughTable()) {
  while (m_folder.size() > 1 && m_folder.back() == '/') m_folder.pop_back();
}
CKernelInterface::~CKernelInterface() = default;

// Holds what is known of generations, by name and generation, and of fragments, by name,
// generation and version. It has a mutex of its own, so lookups do not depend on the lock of any
// file object.
struct CKernelInterface::CGenerationTable {
  std::mutex mutex;
  std::map<std::pair<CString, DWORD>, _KV_GENERATION_INFO> entries;
  std::map<std::tuple<CString, DWORD, DWORD>, _KV_FRAGMENT_INFO> fragments;
};

// Brings the spellings of a name to one key. With namespace number 3, "3/a/b" and "3\a\b" both
// become "a\b". A name that RelativeName refuses keeps its text with only the slashes turned, so a
// bare "a/b" reaches the same entry.
CString CKernelInterface::GenerationKey(const CString& name) const {
  CString key;
  if (RelativeName(name, key).Succeeded()) return key;
  key = name;
  key.Replace(u'/', u'\\');
  return key;
}

void CKernelInterface::SetGenerationInfo(const CString& name, DWORD generation, const _KV_GENERATION_INFO& info) {
  if (!m_generations) m_generations = std::make_shared<CGenerationTable>();
  std::lock_guard<std::mutex> lock(m_generations->mutex);
  m_generations->entries[{GenerationKey(name), generation}] = info;
}

// On a miss it returns false and leaves info untouched; GetGenerationInfo relies on this to keep
// the values it already filled in.
bool CKernelInterface::FindGenerationInfo(const CString& name, DWORD generation, _KV_GENERATION_INFO& info) const {
  if (!m_generations) return false;
  std::lock_guard<std::mutex> lock(m_generations->mutex);
  auto it = m_generations->entries.find({GenerationKey(name), generation});
  if (it == m_generations->entries.end()) return false;
  info = it->second;
  return true;
}

void CKernelInterface::SetFragmentInfo(const CString& name, DWORD generation, DWORD version,
                                       const _KV_FRAGMENT_INFO& info) {
  if (!m_generations) m_generations = std::make_shared<CGenerationTable>();
  std::lock_guard<std::mutex> lock(m_generations->mutex);
  m_generations->fragments[{GenerationKey(name), generation, version}] = info;
}

bool CKernelInterface::FindFragmentInfo(const CString& name, DWORD generation, DWORD version,
                                        _KV_FRAGMENT_INFO& info) const {
  if (!m_generations) return false;
  std::lock_guard<std::mutex> lock(m_generations->mutex);
  auto it = m_generations->fragments.find({GenerationKey(name), generation, version});
  if (it == m_generations->fragments.end()) return false;
  info = it->second;
  return true;
}

// Strips the namespace number after checking it is this interface's. For number 3, "3\docs\a.txt"
// gives "docs\a.txt", while "4\docs\a.txt", "03\docs\a.txt" and a lone "3" are refused, since the
// first element is compared as text with the plain decimal number.
CStatus CKernelInterface::RelativeName(const CString& name, CString& relative) const {
  std::vector<CString> elements;
  // A catalogue name is the namespace number and at least one element below it.
  if (!SplitName(name, elements) || elements.size() < 2 || elements[0] != kv::Format(u"%u", m_number))
    return Invalid(__LINE__, ERROR_INVALID_NAME);
  relative = Join(elements, 1, elements.size(), u'\\');
  return {};
}

CStatus CKernelInterface::ResolvePath(const CString& name, std::string& path) const {
  // An interface without a folder can still check names and keep generation information, but has
  // no paths to give.
  if (m_folder.empty()) return Invalid(__LINE__, ERROR_INVALID_HANDLE);
  CString relative;
  CStatus s = RelativeName(name, relative);
  if (s.Failed()) return s;
  std::vector<CString> elements;
  // The result needs no check: relative was joined from elements that SplitName has just accepted.
  SplitName(relative, elements);
  path = m_folder + "/" + Join(elements, 0, elements.size(), u'/').ToUtf8();
  return {};
}

// A bad name does not fail the construction. The outcome is kept in m_nameValid, and GetLocalPath
// reports it when a path is first needed.
CUserFile::CUserFile(CKernelInterface* kernel, const CString& name) : m_pKernel(kernel), m_name(name) {
  if (m_pKernel) {
    CStatus s = m_pKernel->RelativeName(name, m_relative);
    m_nameValid = s.Succeeded();
    s.Discard();
  }
}
CUserFile::~CUserFile() = default;

// Rebuilds the name from its checked parts, so separators come out as '\' whatever the caller
// used. Without a kernel interface, or with a refused name, the original text is returned.
CString CUserFile::GetCatalogueFileName() const {
  if (!m_pKernel || !m_nameValid) return m_name;
  return kv::Format(u"%u\\", m_pKernel->GetNumber()) + m_relative;
}

// Prefers the text that came with a given local file, then the resolved path, and falls back to
// the catalogue name, so it has an answer even when the name cannot be resolved.
CString CUserFile::GetDisplayName() const {
  if (m_given) return CString::FromUtf8(m_shown);
  std::string path;
  CStatus s = GetLocalPath(path);
  if (s.Failed()) {
    s.Discard();
    return m_name;
  }
  return CString::FromUtf8(path);
}

// Drops the last element and stops at the namespace. With a kernel interface "3\a\b" gives "3\a"
// and "3\a" gives an empty parent; without one "a\b" gives "a" and "a" gives an empty parent. The
// parent generation is 0 in every successful answer.
CStatus CUserFile::GetAncestor(DWORD, CString& parentName, DWORD& parentGeneration) const {
  std::vector<CString> elements;
  const CString name = GetCatalogueFileName();
  if (!SplitName(name, elements)) return Invalid(__LINE__, ERROR_INVALID_NAME);
  parentGeneration = 0;
  // Without a kernel interface the name has no namespace element to keep.
  const std::size_t keep = m_pKernel ? 2 : 1;
  parentName = elements.size() > keep ? Join(elements, 0, elements.size() - 1, u'\\') : CString();
  return {};
}

CStatus CUserFile::GetLocalPath(std::string& path) const {
  if (!m_pKernel) return Invalid(__LINE__, ERROR_INVALID_HANDLE);
  if (!m_nameValid) return Invalid(__LINE__, ERROR_INVALID_NAME);
  return m_pKernel->ResolvePath(m_name, path);
}

// Makes the file work on an open descriptor instead of a resolved path; OpenLocal and
// GetDisplayName look for it first. The members change only after success, so a failure leaves an
// earlier given file in place.
CStatus CUserFile::SetLocalFile(int fd, std::string shown) {
  std::shared_ptr<kvs::CLocalFile> file;
  CStatus s = kvs::CLocalFile::FromDescriptor(fd, file);
  if (s.Failed()) return s;
  m_given = std::move(file);
  m_shown = std::move(shown);
  return {};
}

CStatus CUserFile::SetLocalFile(int fd, std::string shown, ULONGLONG size, std::function<CStatus()> atEnd) {
  std::shared_ptr<kvs::CLocalFile> file;
  CStatus s = kvs::CLocalFile::FromReadDescriptor(fd, file);
  if (s.Failed()) return s;
  // The size and the end check are set before the file is stored in m_given, so no reader can get
  // it without them.
  file->CheckAtEnd(size, std::move(atEnd));
  m_given = std::move(file);
  m_shown = std::move(shown);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Fragments

CUserFragment::~CUserFragment() = default;

// With versions, appends fragment, generation and version in upper-case hexadecimal: fragment 10,
// generation 2, version 1 adds "-A-2-1".
CFileName CUserFragment::GetArchiveFileName(bool withVersions) const {
  const CString name = GetCatalogueFileName();
  if (!withVersions) return CFileName(name);
  return CFileName(name + kv::Format(u"-%X-%X-%X", m_fragment, m_generation, m_version));
}

// An explicitly set count wins, and without a kernel interface the stored count is all there is.
// Otherwise OpenLocal derives the count from the file. The inner block ends first because
// OpenLocal takes m_mutex itself.
CStatus CUserFragment::ComputeFragmentFileSize(ULONGLONG& size) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bytesSet || !GetKernelInterface()) {
      size = m_bytes;
      return {};
    }
  }
  // A fragment of a local file is as long as the part of the file it covers.
  CStatus s = OpenLocal(false);
  if (s.Failed()) return s;
  size = GetByteCount();
  return {};
}

CStatus CUserFragment::PropagateFragmentInfo(const _KV_FRAGMENT_INFO& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_info = info;
  return {};
}
CStatus CUserFragment::PropagateArchiveNotification() { return {}; }

_KV_FRAGMENT_INFO CUserFragment::GetPropagatedInfo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_info;
}

ULONGLONG CUserFragment::GetByteCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}
// Marks the count as explicit, which stops OpenLocal from replacing it with one derived from the
// file's size.
void CUserFragment::SetByteCount(ULONGLONG bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytes = bytes;
  m_bytesSet = true;
}
ULONGLONG CUserFragment::GetCreationTime() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_creationTime;
}
void CUserFragment::SetCreationTime(ULONGLONG t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_creationTime = t;
  m_creationTimeSet = true;
}
ULONGLONG CUserFragment::GetFragmentSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fragmentSize;
}
void CUserFragment::SetFragmentSize(ULONGLONG size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fragmentSize = size;
}

// The offset is fragment number times fragment size, so fragment 2 of size 100 starts at 200. A
// fragment size of 0 means the file is not divided, and the offset is 0. The division tests for
// overflow before the product is formed.
CStatus CUserFragment::GetFragmentOffset(ULONGLONG& offset) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_fragmentSize && m_fragment > ~0ULL / m_fragmentSize) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  offset = ULONGLONG(m_fragment) * m_fragmentSize;
  return {};
}

void CUserFragment::SetArchiveProgress(ULONGLONG done, ULONGLONG total) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_progressDone = done;
  m_progressTotal = total;
}
void CUserFragment::GetArchiveProgress(ULONGLONG& done, ULONGLONG& total) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  done = m_progressDone;
  total = m_progressTotal;
}

// Opens the file, or upgrades one opened for reading when a write needs it, and fills in the byte
// count and creation time unless they were set explicitly. Path and start offset are worked out
// before locking, because GetFragmentOffset takes the same non-recursive mutex.
CStatus CUserFragment::OpenLocal(bool forWrite) {
  std::shared_ptr<kvs::CLocalFile> file = GivenLocalFile();
  std::string path;
  CStatus s;
  if (!file) s = GetLocalPath(path);
  if (s.Failed()) return s;
  ULONGLONG start = 0;
  s = GetFragmentOffset(start);
  if (s.Failed()) return s;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A file open for writing also serves reads, so only the change from reading to writing goes on.
  if (m_file && (m_writable || !forWrite)) return {};
  if (!file) {
    // Asking for write access also asks for the file to be created if it is missing; a read does
    // not.
    s = kvs::CLocalFile::Open(path, forWrite, forWrite, file);
    if (s.Failed()) return s;
  } else if (forWrite && !file->IsWritable()) {
    return Invalid(__LINE__, ERROR_ACCESS_DENIED);
  }
  struct timespec modified {};
  if (!m_creationTimeSet && file->GetModificationTime(modified))
    m_creationTime = kvs::FileTimeFromUnix(modified.tv_sec, modified.tv_nsec);
  if (!m_bytesSet) {
    ULONGLONG size = 0;
    s = file->GetSize(size);
    if (s.Failed()) return s;
    // With fragment size 100 and a file of 250 bytes, fragment 0 has rest 250 and gets 100 bytes,
    // fragment 2 has rest 50 and gets 50, and fragment 3 starts past the end and gets 0. With
    // fragment size 0 the one fragment takes the whole file.
    const ULONGLONG rest = size > start ? size - start : 0;
    m_bytes = m_fragmentSize && rest > m_fragmentSize ? m_fragmentSize : rest;
  }
  m_file = std::move(file);
  m_writable = forWrite;
  return {};
}

CStatus CUserFragment::Open(DWORD, bool, DWORD) { return OpenLocal(false); }

bool CUserFragment::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file != nullptr;
}

std::shared_ptr<kvs::CLocalFile> CUserFragment::GetLocalFile() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file;
}

void CUserFragment::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_file.reset();
  m_writable = false;
}

// Cuts length to what the fragment holds and turns the offset into a file position. For fragment 2
// of size 100 with 100 bytes, offset 90 and length 20 give length 10 at position 290. An offset at
// or past the end gives length 0, not an error.
CStatus CUserFragment::LocalRange(ULONGLONG offset, DWORD& length, ULONGLONG& at) const {
  // Called with m_mutex held.
  if (offset >= m_bytes) {
    length = 0;
  } else if (m_bytes - offset < length) {
    length = DWORD(m_bytes - offset);
  }
  const ULONGLONG start = ULONGLONG(m_fragment) * m_fragmentSize;
  if (m_fragmentSize && m_fragment > ~0ULL / m_fragmentSize) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  if (offset > ~0ULL - start) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  at = start + offset;
  return {};
}

CStatus CUserFragment::ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read) {
  read = 0;
  if (!buffer && length) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  CStatus s = OpenLocal(false);
  if (s.Failed()) return s;
  std::shared_ptr<kvs::CLocalFile> file;
  ULONGLONG at = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    s = LocalRange(offset, length, at);
    if (s.Failed()) return s;
    // The copied pointer keeps the file object alive during the read, which runs outside the lock,
    // even if Close drops m_file meanwhile.
    file = m_file;
  }
  // Reading at or past the fragment's end succeeds with read left at 0.
  if (!length) return {};
  return file->ReadAt(at, buffer, length, read);
}

CStatus CUserFragment::WriteData(ULONGLONG offset, const BYTE* data, DWORD length) {
  if (!data && length) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  CStatus s = OpenLocal(true);
  if (s.Failed()) return s;
  std::shared_ptr<kvs::CLocalFile> file;
  ULONGLONG at = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Restored bytes belong to this fragment only: never past its end into the next one.
    DWORD fits = length;
    s = LocalRange(offset, fits, at);
    if (s.Failed()) return s;
    // A write that does not fit is refused whole, not shortened: with 100 bytes in the fragment,
    // offset 90 and length 20 write nothing. A new file has a count of 0, so the count must be
    // set, as ReserveSpace does, before data arrives.
    if (fits != length) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
    file = m_file;
  }
  if (!length) return {};
  return file->WriteAt(at, data, length);
}

CFragmentFile::~CFragmentFile() = default;

void CFragmentFile::SetFragmentInfo(const _KV_FRAGMENT_INFO& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  info.Encode(m_record);
  m_recordSet = true;
}

void CFragmentFile::GetFragmentInfoRecord(BYTE (&record)[_KV_FRAGMENT_INFO::Size]) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memcpy(record, m_record, sizeof record);
}

// A record set on this object, or the lack of a kernel interface, makes the stored bytes the
// answer. Otherwise the kernel interface's table is asked, and an unknown fragment yields a
// default record with success.
CStatus CFragmentFile::GetFragmentInfo(_KV_FRAGMENT_INFO& info) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_recordSet || !GetKernelInterface()) {
      if (!info.Decode(m_record, sizeof m_record)) return Invalid(__LINE__, ERROR_INVALID_DATA);
      return {};
    }
  }
  if (!GetKernelInterface()->FindFragmentInfo(GetCatalogueFileName(), GetGeneration(), GetVersion(), info))
    info = _KV_FRAGMENT_INFO();
  return {};
}

CStatus CFragmentFile::GetDataMover(DWORD& id) {
  id = 0xFFFFFFFFu;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Generations: the restore target

CUserGeneration::~CUserGeneration() = default;

// Only notes the report for GetRangeReports. A range reported with an error is kept too, and the
// call still succeeds.
CStatus CUserGeneration::RangeComplete(DWORD error, ULONGLONG offset, ULONGLONG length, ULONGLONG, bool pending) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ranges.push_back(CRangeReport{error, offset, length, pending});
  return {};
}

std::vector<CUserGeneration::CRangeReport> CUserGeneration::GetRangeReports() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ranges;
}

// Adds up the bytes of the asked range that WriteData has recorded. With [0, 100) and [200, 300)
// present, offset 50 and length 200 give 50 + 50 = 100 present bytes, the first at 50.
CStatus CUserGeneration::QueryRange(ULONGLONG offset, ULONGLONG length, _KV_RANGE_INFO& answer) {
  answer = _KV_RANGE_INFO();
  if (length > ~0ULL - offset) return Invalid(__LINE__, ERROR_INVALID_PARAMETER);
  const ULONGLONG end = offset + length;
  std::lock_guard<std::mutex> lock(m_mutex);
  // upper_bound finds the first range starting after offset; the one before it may still reach
  // into the query, so the search steps back once. If that range ends too early, the a >= b test
  // skips it.
  auto it = m_present.upper_bound(offset);
  if (it != m_present.begin()) --it;
  for (; it != m_present.end() && it->first < end; ++it) {
    const ULONGLONG a = it->first > offset ? it->first : offset;
    const ULONGLONG b = it->second < end ? it->second : end;
    if (a >= b) continue;
    if (!answer.PresentBytes) answer.FirstPresent = a;
    answer.PresentBytes += b - a;
  }
  return {};
}

CStatus CUserGeneration::WriteData(ULONGLONG offset, const BYTE* data, DWORD length) {
  CStatus s = CFragmentFile::WriteData(offset, data, length);
  // Only bytes that were really written count as present, and an empty write must not leave an
  // empty range in the map.
  if (s.Failed() || !length) return s;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The sum cannot overflow: the base write has already refused anything beyond the fragment's
  // byte count.
  ULONGLONG a = offset, b = offset + length;
  // Merge with every range that touches [a, b) so the map stays disjoint.
  auto it = m_present.upper_bound(a);
  // Ranges that merely meet are merged too. With [0, 100) and [200, 300) present, writing 100
  // bytes at 100 joins both into [0, 300).
  if (it != m_present.begin() && std::prev(it)->second >= a) --it;
  while (it != m_present.end() && it->first <= b) {
    if (it->first < a) a = it->first;
    if (it->second > b) b = it->second;
    it = m_present.erase(it);
  }
  m_present[a] = b;
  return {};
}

CStatus CUserGeneration::OpenForRestore(bool create, DWORD, DWORD) {
  // A given file exists already and may have no path, so the existence check below does not apply
  // to it.
  if (create || GivenLocalFile()) return OpenLocal(true);
  // Without create the file must be there already: open it for reading first to find out.
  std::string path;
  CStatus s = GetLocalPath(path);
  if (s.Failed()) return s;
  // The check has to come first, because OpenLocal for writing would create the missing file.
  if (::access(path.c_str(), F_OK) != 0) return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  return OpenLocal(true);
}

CStatus CUserGeneration::BeginRestore() { return {}; }

CStatus CUserGeneration::ReserveSpace(ULONGLONG fragmentFileSize) {
  // The fragment's bytes are those the restore brings; writes beyond them are refused.
  SetByteCount(fragmentFileSize);
  return {};
}

// Opens for writing first, since the resize needs a writable file. The lock is dropped before
// GetLocalFile, which takes it again. The noted size is what GetGenerationInfo reports.
CStatus CUserGeneration::SetFileSize(ULONGLONG size) {
  CStatus s = OpenLocal(true);
  if (s.Failed()) return s;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileSize = size;
    m_fileSizeSet = true;
  }
  return GetLocalFile()->SetSize(size);
}

CStatus CUserGeneration::UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count, ULONGLONG position) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_progress.push_back(CProgressReport{osStatus, start, count, position});
  return {};
}

std::vector<CUserGeneration::CProgressReport> CUserGeneration::GetProgressReports() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_progress;
}

// Starts from the information set on this object, or else from the kernel interface's table, then
// overwrites the fields this object knows itself. A file size in the stored information is
// therefore not passed on: it is 0 until SetFileSize was called. The locks are short because the
// getters below lock m_mutex themselves.
CStatus CUserGeneration::GetGenerationInfo(_KV_GENERATION_INFO& info) {
  bool own = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    info = m_genInfo;
    own = m_genInfoSet;
  }
  if (!own && GetKernelInterface()) GetKernelInterface()->FindGenerationInfo(GetCatalogueFileName(), GetGeneration(), info);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    info.FileSize = m_fileSizeSet ? m_fileSize : 0;
  }
  info.Generation = GetGeneration();
  info.Version = GetVersion();
  info.CreationTime = GetCreationTime();
  info.FragmentSize = GetFragmentSize();
  return {};
}

CStatus CUserGeneration::GetGenerationInfo(BYTE* buffer, DWORD size) {
  if (!buffer || size < _KV_GENERATION_INFO::Size) return Invalid(__LINE__, ERROR_INSUFFICIENT_BUFFER);
  _KV_GENERATION_INFO info;
  CStatus s = GetGenerationInfo(info);
  if (s.Failed()) return s;
  info.Encode(buffer, size);
  return {};
}

void CUserGeneration::SetGenerationInfo(const _KV_GENERATION_INFO& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_genInfo = info;
  m_genInfoSet = true;
}

// An unknown handle is not an error; it gets default information.
CStatus CUserGeneration::GetHandleRWInfo(const void* handle, _KV_HANDLE_RW_INFO& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_handles.find(handle);
  info = it == m_handles.end() ? _KV_HANDLE_RW_INFO() : it->second;
  return {};
}

void CUserGeneration::SetHandleRWInfo(const void* handle, const _KV_HANDLE_RW_INFO& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handles[handle] = info;
}

// Reports this object's own generation and version until SetNewestVersion names another pair.
CStatus CUserGeneration::GetFileInfo(DWORD& generation, DWORD& version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  generation = m_newestSet ? m_newestGeneration : GetGeneration();
  version = m_newestSet ? m_newestVersion : GetVersion();
  return {};
}

void CUserGeneration::SetNewestVersion(DWORD generation, DWORD version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_newestSet = true;
  m_newestGeneration = generation;
  m_newestVersion = version;
}

CUserVersion::~CUserVersion() = default;

// Takes the size from the first source there is: an explicit size, a given file, then the file at
// the resolved path. With an explicit size the creation time keeps its default; the other two use
// the file's modification time.
CStatus CUserVersion::GetVersionInfo(_KV_VERSION_INFO& info) {
  info = _KV_VERSION_INFO();
  info.Generation = m_generation;
  info.Version = m_version;
  if (m_sizeSet) {
    info.Size = m_size;
    return {};
  }
  if (const auto& given = GivenLocalFile()) {
    struct timespec modified {};
    CStatus s = given->GetSize(info.Size);
    if (s.Failed()) return s;
    if (given->GetModificationTime(modified))
      info.CreationTime = kvs::FileTimeFromUnix(modified.tv_sec, modified.tv_nsec);
    return {};
  }
  std::string path;
  CStatus s = GetLocalPath(path);
  if (s.Failed()) return s;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A version not restored yet has no bytes here.
    if (errno == ENOENT) return {};
    return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  }
  info.Size = ULONGLONG(st.st_size);
  info.CreationTime = kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return {};
}

CLocalFragmentFile::~CLocalFragmentFile() = default;

CKorvaneFragmentImpl::~CKorvaneFragmentImpl() = default;
// Uses the same fragment, generation and version suffix as CUserFragment, and always appends it.
CFileName CKorvaneFragmentImpl::GetArchiveFileName() const {
  return CFileName(m_name + kv::Format(u"-%X-%X-%X", m_fragment, m_generation, m_version));
}

CArchiveFileFragment::~CArchiveFileFragment() = default;
CGetOperationContext::~CGetOperationContext() = default;
CReplicationContext::~CReplicationContext() = default;
CCachedRequestOperation::~CCachedRequestOperation() = default;
CCachedOperation::~CCachedOperation() = default;

void CCachedOperations::Add(const refcnt_ptr<CCachedOperation>& operation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_operations.push_back(operation);
}

std::size_t CCachedOperations::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_operations.size();
}

// Takes the whole list under the lock and reports the failures after releasing it, so an
// operation's Failed may call Add without a deadlock. Anything added meanwhile goes to the new
// list and is not failed in this round. Returns whether the list held entries.
bool CCachedOperations::FailAllCachedOperations(const CStatus& status) {
  std::vector<refcnt_ptr<CCachedOperation>> failed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    failed.swap(m_operations);
  }
  for (auto& operation : failed)
    if (operation) operation->Failed(status);
  return !failed.empty();
}

// ---------------------------------------------------------------------------------------------
// System files

CSystemFile::CSystemFile(CSystem* system, const CString& name, const CString& type) : m_name(name), m_type(type) {
  CStatus a = kvs::CheckFileNameElement(name, __FILE__, __LINE__);
  CStatus b = kvs::CheckFileNameElement(type, __FILE__, __LINE__);
  m_valid = a.Succeeded() && b.Succeeded();
  a.Discard();
  b.Discard();
  if (!m_valid) return;
  std::string dir = system ? system->GetDataDirectoryUtf8() : std::string(".");
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  m_path = dir + (name + u"." + type).ToUtf8();
}
CSystemFile::~CSystemFile() = default;

// Takes the caller's line so that the error points to the operation that was refused.
CStatus CSystemFile::CheckName(int line) const {
  if (!m_valid) return CErrorNumber::OsError(__FILE__, line, ERROR_INVALID_NAME);
  return {};
}

CStatus CSystemFile::Create(bool* created) {
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  // The exclusive open tells a new file from an existing one: it succeeds only if this call made
  // the file. The second open confirms that an existing file can be read and written, and leaves
  // its contents alone.
  int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  ::close(fd);
  if (created) *created = made;
  return {};
}

CStatus CSystemFile::SetFileSize(ULONGLONG size) {
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The size of an attached file belongs to its handle and cannot be changed through the path.
  if (m_handle) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  // off_t is signed, so a larger value would turn negative in the cast.
  if (size > ULONGLONG(INT64_MAX)) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  if (::truncate(m_path.c_str(), off_t(size)) != 0) return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  return {};
}

CStatus CSystemFile::GetFileSize(ULONGLONG& size) const {
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_handle) {
    size = m_handle->GetSize();
    return {};
  }
  struct stat st{};
  if (::stat(m_path.c_str(), &st) != 0) return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  size = ULONGLONG(st.st_size);
  return {};
}

CStatus CSystemFile::Delete() {
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Dropping the open file makes a later read or write go back to the path instead of the unlinked
  // file. A file that is already gone counts as deleted.
  m_file.reset();
  if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) return kvs::ErrnoStatus(__FILE__, __LINE__, errno);
  return {};
}

// Keeps a copy of the handle and closes the local file, so reads and size queries go to the handle
// from here on, while writes and resizing are refused. The time of attaching stands in as the
// modification time.
CStatus CSystemFile::Attach(const CFileListHandle& handle) {
  if (!handle.IsValid()) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_HANDLE);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handle = std::make_unique<CFileListHandle>(handle);
  m_file.reset();
  m_attachTime = (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return {};
}

bool CSystemFile::IsAttached() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_handle != nullptr;
}

// Returns 0 for an invalid name or a file that cannot be queried, as there is no status to carry
// the error.
ULONGLONG CSystemFile::GetModificationTime() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_handle) return m_attachTime;
  struct stat st{};
  if (!m_valid || ::stat(m_path.c_str(), &st) != 0) return 0;
  return kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

CStatus CSystemFile::ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read) {
  read = 0;
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  if (!buffer && length) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  std::shared_ptr<kvs::CLocalFile> file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handle) {
      // Reads through the handle run under the lock, unlike local reads, which use a copied
      // pointer after it is released.
      const DWORD e = m_handle->Read(offset, buffer, length, &read);
      if (e) return CErrorNumber::OsError(__FILE__, __LINE__, e);
      return {};
    }
    if (!m_file) {
      s = kvs::CLocalFile::Open(m_path, false, false, m_file);
      if (s.Failed()) return s;
    }
    file = m_file;
  }
  return file->ReadAt(offset, buffer, length, read);
}

CStatus CSystemFile::WriteData(ULONGLONG offset, const BYTE* data, DWORD length) {
  CStatus s = CheckName(__LINE__);
  if (s.Failed()) return s;
  if (!data && length) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  std::shared_ptr<kvs::CLocalFile> file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handle) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
    // A file that ReadData opened is read-only, so the first write replaces it with a writable
    // one, which later reads then share.
    if (!m_file || !m_file->IsWritable()) {
      // The file was made by Create: a write never makes one of its own.
      s = kvs::CLocalFile::Open(m_path, true, false, m_file);
      if (s.Failed()) return s;
    }
    file = m_file;
  }
  return file->WriteAt(offset, data, length);
}
