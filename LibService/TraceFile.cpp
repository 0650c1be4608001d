// Trace buffers (one 16 KB block of line records each) and the trace files that group them and
// write them to disk as ".KVT" files.
//
// A save replaces the file's previous copy: a file is saved again in whole whenever new lines
// of it are marked. It is written under a temporary name and renamed over the old copy only
// once complete, so a crash or a full disk in the middle of a save leaves the copy of the save
// before intact rather than a truncated file where it stood.
#include "LibService/TraceFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LibService/HuffmanCoder.h"
#include "LibService/TraceLogger.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"

namespace svc {

// --- buffers --------------------------------------------------------------------------------

class CTraceFile::CRep {
 public:
  // One marked buffer as it goes into the file.
  struct CPart {
    ULONGLONG first;
    // Points into the buffer's own block rather than a copy, so the buffer must not take appends
    // between Prepare and Write.
    const BYTE* data;
    DWORD length;
    CHuffmanCoder coder;
    // Size in bytes of the coded block, as returned by the coder's Prepare; Write uses it to step
    // to the next part.
    DWORD coded;
  };

  ~CRep();

  const CTraceLoggable* Source(BYTE index) const {
    return index < m_sources.size() ? m_sources[index] : nullptr;
  }
  // Closes and measures the marked buffers; returns the file's size.
  std::size_t Prepare(std::vector<BYTE>& header, std::vector<CPart>& parts);
  // `out` must have room for the size Prepare returned, and `header` and `parts` must come from
  // that same call.
  static void Write(BYTE* out, const std::vector<BYTE>& header, std::vector<CPart>& parts);
  DWORD Save();

  CTraceLogger* m_logger = nullptr;
  std::map<ULONGLONG, CTraceBuffer> m_buffers;
  std::map<std::string, std::string> m_properties;
  // Gives each source the index its line records store. The same index selects its entry in
  // m_names and m_sources, so the three grow together.
  std::map<const CTraceLoggable*, BYTE> m_indexOf;
  std::vector<std::string> m_names;
  std::vector<const CTraceLoggable*> m_sources;
  // Line number the file was created for; the buffers are looked up by their own first lines
  // instead.
  ULONGLONG m_firstLine = 0;
  DWORD m_fileIndex = 0;
  // Set by MarkLines and cleared only by a save that succeeded, so a failed save can be tried
  // again.
  bool m_save = false;
};


// State shared by all copies of a CTraceBuffer. Records carry no line number: a line is found by
// counting records from m_firstLine, so lines must be appended with consecutive numbers.
class CTraceBuffer::CRep {
 public:
  struct CReadPosition {
    ULONGLONG line;
    std::size_t position;  // start of the line's record
    ULONGLONG time;        // time of the line before it
  };

  ULONGLONG m_firstLine = 0;
  CTraceFile::CRep* m_file = nullptr;  // cleared when the file goes before the buffer
  std::unique_ptr<BYTE[]> m_block;
  // Offset where the next record goes. It starts at 2, behind the u16 that holds the records' end,
  // and a save does not move it.
  std::size_t m_write = 0;
  DWORD m_lines = 0;
  ULONGLONG m_previousTime = 0;
  // m_indexOf finds the index of a message id and m_ids the id of an index; both must be extended
  // together.
  std::map<DWORD, BYTE> m_indexOf;
  std::vector<DWORD> m_ids;
  // The marked lines are one range from m_markLow up to but not including m_markHigh. These start
  // values make it empty and let Mark widen it with plain min and max.
  ULONGLONG m_markLow = ~ULONGLONG(0);
  ULONGLONG m_markHigh = 0;
  // Guards m_readPositions alone, which the const ReadLine changes; the records themselves are
  // read outside it.
  mutable std::mutex m_readLock;
  mutable std::vector<CReadPosition> m_readPositions;  // most recently used first

  std::size_t RecordsEnd() const {
    // A closed block gives its end at offset 0; a zero there means it is still open and m_write is
    // the end. The block must already be allocated.
    const std::size_t closed = kv::GetU16(m_block.get());
    return closed ? closed : m_write;
  }
};

namespace {

// Returns the fewest bytes that hold delta, and 1 for zero: 255 takes 1 byte, 256 takes 2. The
// limit of 8 also keeps the shift below the 64 bits of the type.
unsigned TimeBytes(ULONGLONG delta) {
  unsigned n = 1;
  while (n < 8 && (delta >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

CTraceBuffer::CTraceBuffer() = default;

CTraceBuffer::CTraceBuffer(ULONGLONG firstLine, CTraceFile::CRep* file) : m_rep(std::make_shared<CRep>()) {
  m_rep->m_firstLine = firstLine;
  m_rep->m_file = file;
}

// Writes the record's header and time and returns where the caller must put exactly `length` bytes
// of arguments. The line is counted at once, before those bytes are there. On nullptr, no line or
// message id has been added.
BYTE* CTraceBuffer::Append(DWORD messageId, BYTE sourceIndex, ULONGLONG time, DWORD length) {
  CRep& r = *m_rep;
  if (length > kMaxPackedArgs) return nullptr;
  const auto known = r.m_indexOf.find(messageId);
  const bool isNew = known == r.m_indexOf.end();
  if (isNew && r.m_ids.size() >= kMaxMessages) return nullptr;
  const std::size_t ids = r.m_ids.size() + (isNew ? 1 : 0);

  // Unsigned arithmetic lets a clock that was set back survive: 990 after 1000 gives 2^64 - 10,
  // stored in 8 bytes, and adding it to 1000 when reading wraps round to 990 again.
  const ULONGLONG delta = time - r.m_previousTime;
  const unsigned timeBytes = TimeBytes(delta);

  // Room is kept for the whole message-id table, including this line's id if it is new, because
  // GetData writes the table into the same block behind the records. With at most 255 ids the
  // reserve is at most 1026 bytes, so the subtraction below cannot wrap.
  const std::size_t reserve = 4 * ids + 6;
  if (kBlockSize - reserve < length) return nullptr;
  if (!r.m_block) {
    r.m_block = std::make_unique<BYTE[]>(kBlockSize);
    std::memset(r.m_block.get(), 0, kBlockSize);
    r.m_write = 2;
  }
  // Reopen a block that a save closed: its message-id table will be written again behind the
  // records at the next save.
  kv::PutU16(r.m_block.get(), 0);
  const std::size_t free = kBlockSize - r.m_write;
  if (!(free > reserve + length && free >= 4 + timeBytes + length + 4 * ids)) return nullptr;

  BYTE index;
  if (isNew) {
    index = BYTE(r.m_ids.size());
    r.m_indexOf.emplace(messageId, index);
    r.m_ids.push_back(messageId);
  } else {
    index = known->second;
  }
  BYTE* p = r.m_block.get() + r.m_write;
  kv::PutU8(p, index);
  kv::PutU8(p + 1, sourceIndex);
  // The length takes the low 13 bits and the time byte count less one the top 3. For 100 argument
  // bytes and a 6-byte time this is 100 + (5 << 13) = 41060, and the record takes 4 + 6 + 100 =
  // 110 bytes.
  kv::PutU16(p + 2, WORD(length | ((timeBytes - 1) << 13)));
  for (unsigned i = 0; i < timeBytes; ++i) p[4 + i] = BYTE(delta >> (8 * i));
  r.m_previousTime = time;
  r.m_write += 4 + timeBytes + length;
  ++r.m_lines;
  return p + 4 + timeBytes;
}

// Finds the line by walking the records, since their lengths vary and each time is relative to the
// line before. An empty CTraceLine comes back when the buffer does not hold the line.
CTraceLine CTraceBuffer::ReadLine(CTraceLogger* logger, ULONGLONG line) const {
  const CRep& r = *m_rep;
  if (!r.m_block || line < r.m_firstLine || line >= r.m_firstLine + r.m_lines) return CTraceLine();
  const BYTE* block = r.m_block.get();
  const std::size_t end = r.RecordsEnd();

  std::size_t pos = 2;
  ULONGLONG at = r.m_firstLine;
  ULONGLONG time = 0;
  {
    std::lock_guard<std::mutex> lock(r.m_readLock);
    auto best = r.m_readPositions.end();
    // Picks the remembered position closest at or before the wanted line; later ones are useless,
    // as records can only be walked forwards.
    for (auto it = r.m_readPositions.begin(); it != r.m_readPositions.end(); ++it)
      if (it->line <= line && (best == r.m_readPositions.end() || it->line > best->line)) best = it;
    if (best != r.m_readPositions.end()) {
      // Moves the position used to the front and shifts the more recent ones back by one, so that
      // the last entry is the one to drop.
      std::rotate(r.m_readPositions.begin(), best, best + 1);
      pos = r.m_readPositions.front().position;
      at = r.m_readPositions.front().line;
      time = r.m_readPositions.front().time;
    }
  }

  // The records were written by this buffer; the bounds checks keep a reader from running off
  // the block all the same.
  ULONGLONG walked = 0;
  for (;;) {
    if (pos + 4 > end) return CTraceLine();
    const WORD lengths = kv::GetU16(block + pos + 2);
    const unsigned timeBytes = (lengths >> 13) + 1u;
    const std::size_t argLength = lengths & 0x1FFF;
    if (pos + 4 + timeBytes + argLength > end) return CTraceLine();
    // Stops before this line's own delta is added, so `time` is still that of the line before,
    // which is what CReadPosition stores.
    if (at == line) break;
    ULONGLONG delta = 0;
    for (unsigned i = 0; i < timeBytes; ++i) delta |= ULONGLONG(block[pos + 4 + i]) << (8 * i);
    time += delta;
    pos += 4 + timeBytes + argLength;
    ++at;
    ++walked;
  }

  // Only a long walk is worth remembering. With 800 lines, reaching the 401st from the start
  // passes 400 records, more than 100, and is kept; reading the next line then passes just one and
  // adds nothing.
  if (walked > r.m_lines / 8) {
    std::lock_guard<std::mutex> lock(r.m_readLock);
    if (r.m_readPositions.size() >= kReadPositions) r.m_readPositions.pop_back();
    r.m_readPositions.insert(r.m_readPositions.begin(), CRep::CReadPosition{line, pos, time});
  }

  const BYTE index = block[pos];
  const BYTE sourceIndex = block[pos + 1];
  const WORD lengths = kv::GetU16(block + pos + 2);
  const unsigned timeBytes = (lengths >> 13) + 1u;
  ULONGLONG delta = 0;
  for (unsigned i = 0; i < timeBytes; ++i) delta |= ULONGLONG(block[pos + 4 + i]) << (8 * i);

  DWORD messageId = 0xFFFFFFFF;
  // In a closed block the id comes from the table behind the records, in an open one from m_ids.
  // If neither has the index, the id stays 0xFFFFFFFF.
  if (kv::GetU16(block) != 0) {
    if (end + 4 * (std::size_t(index) + 1) <= kBlockSize) messageId = kv::GetU32(block + end + 4 * index);
  } else if (index < r.m_ids.size()) {
    messageId = r.m_ids[index];
  }

  auto rep = std::make_shared<CTraceLine::CRep>();
  rep->m_sourceIndex = sourceIndex;
  rep->m_source = r.m_file ? r.m_file->Source(sourceIndex) : nullptr;
  rep->m_time = time + delta;
  rep->m_recordedId = messageId;
  rep->m_args = CTraceLine::ParseFormat(messageId);
  rep->m_logger = logger;
  // m_data points into the block, so the line holds on to the buffer that owns it.
  rep->m_buffer = *this;
  rep->m_data = block + pos + 4 + timeBytes;
  rep->m_length = DWORD(lengths & 0x1FFF);
  return CTraceLine(std::move(rep));
}

ULONGLONG CTraceBuffer::GetFirstLine() const { return m_rep->m_firstLine; }
DWORD CTraceBuffer::GetLineCount() const { return m_rep->m_lines; }

void CTraceBuffer::Mark(ULONGLONG first, ULONGLONG count) {
  CRep& r = *m_rep;
  const ULONGLONG low = std::max(first, r.m_firstLine);
  const ULONGLONG high = std::min(first + count, r.m_firstLine + r.m_lines);
  if (low >= high) return;
  r.m_markLow = std::min(r.m_markLow, low);
  r.m_markHigh = std::max(r.m_markHigh, high);
}

bool CTraceBuffer::IsMarked() const { return m_rep->m_markLow < m_rep->m_markHigh; }

const BYTE* CTraceBuffer::GetData() {
  CRep& r = *m_rep;
  if (!r.m_block) {
    r.m_block = std::make_unique<BYTE[]>(kBlockSize);
    std::memset(r.m_block.get(), 0, kBlockSize);
    r.m_write = 2;
  }
  BYTE* block = r.m_block.get();
  kv::PutU16(block, WORD(r.m_write));
  // The table goes into the space Append kept free. m_write stays where it is, so the next line
  // appended overwrites the table, and the next call writes it again behind the new records.
  for (std::size_t i = 0; i < r.m_ids.size(); ++i) kv::PutU32(block + r.m_write + 4 * i, r.m_ids[i]);
  return block;
}

DWORD CTraceBuffer::GetDataLength() const { return DWORD(m_rep->m_write + 4 * m_rep->m_ids.size()); }

// --- files ----------------------------------------------------------------------------------

namespace {

void PutText(std::vector<BYTE>& out, const std::string& text) {
  // The length is stored in one byte, so longer text is cut at 255 bytes, even in the middle of a
  // UTF-8 character; the reader accepts such a cut.
  const std::size_t n = std::min(text.size(), CTraceFile::kMaxHeaderText);
  out.push_back(BYTE(n));
  out.insert(out.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
}

DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return 19;          // ERROR_WRITE_PROTECT
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTDIR: return ERROR_DIRECTORY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return 29;             // ERROR_WRITE_FAULT
  }
}

}  // namespace

CTraceFile::CRep::~CRep() {
  // The last holder has let the file go: write it if it was marked, as nobody else will.
  if (m_save && m_logger) Save();
  // Buffers are shared and may outlive the file, for instance through a line that was read.
  // Clearing the pointer makes ReadLine give a null source instead of following it.
  for (auto& [first, buffer] : m_buffers) buffer.m_rep->m_file = nullptr;
}

std::size_t CTraceFile::CRep::Prepare(std::vector<BYTE>& header, std::vector<CPart>& parts) {
  header.clear();
  // One byte is enough for the count because CTraceFile::Append refuses a new source once sources
  // and properties reach 255.
  header.push_back(BYTE(m_names.size() + m_properties.size()));
  for (const std::string& name : m_names) PutText(header, name);
  for (const auto& [key, value] : m_properties) PutText(header, key + "::" + value);
  std::size_t size = header.size();
  parts.clear();
  for (auto& [first, buffer] : m_buffers) {
    // Unmarked buffers are left out, but a marked one is written whole, including its lines
    // outside the marked range.
    if (!buffer.IsMarked()) continue;
    CPart part{first, buffer.GetData(), buffer.GetDataLength(), CHuffmanCoder(), 0};
    part.coded = part.coder.Prepare(part.data, part.length);
    // The 8 bytes are the block's first line number, which Write puts before the coded bytes.
    size += 8 + part.coded;
    parts.push_back(std::move(part));
  }
  return size;
}

void CTraceFile::CRep::Write(BYTE* out, const std::vector<BYTE>& header, std::vector<CPart>& parts) {
  std::memcpy(out, header.data(), header.size());
  std::size_t at = header.size();
  for (CPart& part : parts) {
    kv::PutU64(out + at, part.first);
    part.coder.Encode(part.data, part.length, out + at + 8);
    at += 8 + part.coded;
  }
}

DWORD CTraceFile::CRep::Save() {
  if (!m_save) return 0;
  std::vector<BYTE> header;
  std::vector<CPart> parts;
  const std::size_t size = Prepare(header, parts);

  const std::string path = m_logger->FilePath(m_fileIndex).ToUtf8();
  const std::string temporary = path + ".tmp";
  // O_TRUNC discards what an interrupted save may have left under this name. Read access is needed
  // as well, because a shared writable mapping requires it.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0 && errno == ENOENT) {
    // The directory is made at the first save; only its last level, as a missing parent is a
    // configuration mistake worth failing on.
    const std::string directory = m_logger->FolderPath().ToUtf8();
    // The result is not checked: if the directory still cannot be used, the second open fails and
    // supplies the error code.
    if (!directory.empty()) ::mkdir(directory.c_str(), 0750);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  }
  if (fd < 0) return Win32FromErrno(errno);

  // The file's blocks are reserved before the mapping is written, so that a full disk is a
  // failed save rather than a fault on a mapped page.
  DWORD result = 0;
  // posix_fallocate returns its error instead of setting errno. The size is at least 1, the
  // header's count byte, so neither this call nor mmap is given a length of zero.
  const int reserved = ::posix_fallocate(fd, 0, off_t(size));
  if (reserved != 0) {
    result = Win32FromErrno(reserved);
  } else {
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      result = Win32FromErrno(errno);
    } else {
      Write(static_cast<BYTE*>(view), header, parts);
      if (::msync(view, size, MS_SYNC) != 0) result = Win32FromErrno(errno);
      ::munmap(view, size);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file. From here on each step keeps an earlier error, and close runs in either case.
  if (result == 0 && ::fsync(fd) != 0) result = Win32FromErrno(errno);
  if (::close(fd) != 0 && result == 0) result = Win32FromErrno(errno);
  if (result == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) result = Win32FromErrno(errno);
  if (result != 0) {
    ::unlink(temporary.c_str());
    return result;
  }
  m_save = false;
  return 0;
}

CTraceFile::CTraceFile() = default;

CTraceFile::CTraceFile(CTraceLogger* logger, ULONGLONG firstLine, DWORD fileIndex)
    : m_rep(std::make_shared<CRep>()) {
  m_rep->m_logger = logger;
  m_rep->m_firstLine = firstLine;
  m_rep->m_fileIndex = fileIndex;
  const std::string name = logger ? logger->GetName().ToUtf8() : std::string();
  // The reader refuses a file whose header has no ServiceName, so this property is what makes a
  // saved file recognisable.
  if (!name.empty()) m_rep->m_properties["ServiceName"] = name;
}

BYTE* CTraceFile::Append(DWORD messageId, const CTraceLoggable* source, ULONGLONG time, DWORD length,
                         ULONGLONG line, CTraceBuffer* buffer) {
  CRep& r = *m_rep;
  BYTE sourceIndex;
  const auto known = r.m_indexOf.find(source);
  const bool newSource = known == r.m_indexOf.end();
  if (newSource) {
    // Checked before any buffer is touched. A source already known is still accepted when the
    // header is full.
    if (r.m_names.size() + r.m_properties.size() >= kMaxHeaderEntries) return nullptr;
    sourceIndex = BYTE(r.m_names.size());
  } else {
    sourceIndex = known->second;
  }

  BYTE* space = nullptr;
  CTraceBuffer target;
  // Only the newest buffer is tried; earlier ones are never filled up, which keeps the line
  // numbers within each buffer consecutive.
  if (!r.m_buffers.empty()) {
    target = r.m_buffers.rbegin()->second;
    space = target.Append(messageId, sourceIndex, time, length);
  }
  if (!space && r.m_buffers.size() < kMaxBuffers &&
      (r.m_buffers.empty() || r.m_buffers.rbegin()->second.GetLineCount() > 0)) {
    CTraceBuffer fresh(line, m_rep.get());
    space = fresh.Append(messageId, sourceIndex, time, length);
    // A buffer that cannot take even the first line is not kept.
    if (space) {
      r.m_buffers.emplace(line, fresh);
      target = fresh;
    }
  }
  if (!space) return nullptr;
  // The source is registered only once the line has its space, so a refused line uses up no index.
  // A null source is allowed and gets an empty name.
  if (newSource) {
    r.m_indexOf.emplace(source, sourceIndex);
    r.m_names.push_back(source ? source->GetTraceName() : std::string());
    r.m_sources.push_back(source);
  }
  if (buffer) *buffer = target;
  return space;
}

CTraceLine CTraceFile::ReadLine(CTraceLogger* logger, ULONGLONG line) const {
  const auto& buffers = m_rep->m_buffers;
  auto it = buffers.upper_bound(line);
  if (it == buffers.begin()) return CTraceLine();
  return std::prev(it)->second.ReadLine(logger, line);
}

ULONGLONG CTraceFile::GetFirstLine() const { return m_rep->m_firstLine; }
DWORD CTraceFile::GetFileIndex() const { return m_rep->m_fileIndex; }

ULONGLONG CTraceFile::GetLineCount() const {
  ULONGLONG n = 0;
  for (const auto& [first, buffer] : m_rep->m_buffers) n += buffer.GetLineCount();
  return n;
}

void CTraceFile::MarkLines(ULONGLONG first, ULONGLONG count) {
  m_rep->m_save = true;
  for (auto& [start, buffer] : m_rep->m_buffers) buffer.Mark(first, count);
}

bool CTraceFile::IsSaveFlagSet() const { return m_rep->m_save; }

DWORD CTraceFile::Save() { return m_rep->Save(); }

// Works whether or not the save flag is set and leaves it unchanged, but like Save it takes in
// only marked buffers and closes their blocks.
std::vector<BYTE> CTraceFile::Serialise() {
  std::vector<BYTE> header;
  std::vector<CRep::CPart> parts;
  std::vector<BYTE> out(m_rep->Prepare(header, parts));
  CRep::Write(out.data(), header, parts);
  return out;
}

}  // namespace svc
