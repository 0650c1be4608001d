#include "KVService/BlockBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "KVService/Coding.h"
#include "Win/ErrorCodes.h"
#include "KVService/UserFile.h"
#include "LocalFile.h"

namespace {

DWORD CapacityOf(DWORD blockSize, DWORD bufferSize) {
  if (!blockSize) return 0;
  const ULONGLONG n = (ULONGLONG(bufferSize) + blockSize - 1) / blockSize;
  return n ? DWORD(n) : 1;
}

CStatus Fail(int line, DWORD code) { return CErrorNumber::OsError(__FILE__, line, code); }

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the code logical-block protection uses.
std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

// Fills length bytes from a source that may answer in pieces; the end of the source before
// that is ERROR_HANDLE_EOF, since the byte count promised more.
template <class Read>
CStatus ReadWhole(BYTE* data, DWORD length, Read read) {
  DWORD done = 0;
  while (done < length) {
    DWORD n = 0;
    CStatus s = read(done, data + done, length - done, n);
    if (s.Failed()) return s;
    if (n == 0 || n > length - done) return Fail(__LINE__, ERROR_HANDLE_EOF);
    done += n;
  }
  return {};
}

using BlockMemory = CBlockBuffer::BlockMemory;

constexpr std::size_t kHugePage = 2u << 20;

// Block memory that buffers gave back, kept for the next buffer of the same block size. An
// archive makes a buffer for every file; memory fresh from the system costs a page fault and a
// page cleared by the kernel for every 4 KiB of it, over and over for a volume of small files. A
// large file has a few blocks in flight, so the pool keeps room for a few of those for the next
// files; what does not fit goes back to the system. (A restore into a file takes its data in place
// and needs no block memory.)
class CBlockPool {
 public:
  static CBlockPool& Instance() {
    // Never destroyed: buffers that outlive static destruction may still give memory back.
    static auto* pool = new CBlockPool;
    return *pool;
  }
  BlockMemory Take(std::size_t size) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_free.find(size);
    if (it == m_free.end() || it->second.empty()) return nullptr;
    BlockMemory p = std::move(it->second.back());
    it->second.pop_back();
    m_bytes -= size;
    return p;
  }
  void Give(BlockMemory p, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    // Freed at once, so that a block used after its buffer let it go is still caught.
    return;
#endif
    if (!p) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (size > kPoolBytes - m_bytes) return;  // p goes back to the system
    try {
      m_free[size].push_back(std::move(p));
      m_bytes += size;
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  static constexpr std::size_t kPoolBytes = 256u << 20;
  std::mutex m_lock;
  std::map<std::size_t, std::vector<BlockMemory>> m_free;
  std::size_t m_bytes = 0;
};

}  // namespace

DWORD CBlockBuffer::ComputeProtectionCode(const BYTE* data, DWORD length) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (DWORD i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------------------------
// Streams

CBlockBuffer::CStream::~CStream() = default;

CStatus CBlockBuffer::CStream::OpenFile(bool forWrite) {
  // Called with m_mutex held.
  if (m_file && (m_file->IsWritable() || !forWrite)) return {};
  return kvs::CLocalFile::Open(m_path, forWrite, forWrite, m_file);
}

CStatus CBlockBuffer::CStream::ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read) {
  read = 0;
  if (!buffer && length) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  if (offset >= m_length) return {};
  if (m_length - offset < length) length = DWORD(m_length - offset);
  std::shared_ptr<kvs::CLocalFile> file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    CStatus s = OpenFile(false);
    if (s.Failed()) return s;
    file = m_file;
  }
  return file->ReadAt(offset, buffer, length, read);
}

CStatus CBlockBuffer::CStream::WriteData(ULONGLONG offset, const BYTE* data, DWORD length) {
  if ((!data && length) || offset > m_length || m_length - offset < length)
    return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  std::shared_ptr<kvs::CLocalFile> file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    CStatus s = OpenFile(true);
    if (s.Failed()) return s;
    file = m_file;
  }
  return file->WriteAt(offset, data, length);
}

// ---------------------------------------------------------------------------------------------
// The buffer and its source

CBlockBuffer::CBlockBuffer(CSystem* system, DWORD blockSize, DWORD, DWORD bufferSize, void*)
    : m_pSystem(system), m_blockSize(blockSize), m_bufferSize(bufferSize), m_capacity(CapacityOf(blockSize, bufferSize)) {}

CBlockBuffer::~CBlockBuffer() { Clear(); }

void CBlockBuffer::StopStaging(Lock& lock) {
  if (!m_stager.joinable()) return;
  m_stop = true;
  m_stageCv.notify_all();
  lock.unlock();
  m_stager.join();
  lock.lock();
  m_stop = false;
}

void CBlockBuffer::Clear() {
  // The flush lock first: a flush in progress writes from a block that is about to go; and no
  // write in place may be under way while the target goes.
  std::lock_guard<std::mutex> flushing(m_flushMutex);
  std::unique_lock<std::shared_mutex> inPlace(m_inPlaceMutex);
  Lock lock(m_mutex);
  StopStaging(lock);
  ++m_epoch;
  m_readyCv.notify_all();
  // The memory goes to the pool for the next buffer; nobody uses the blocks any more.
  CBlockPool& pool = CBlockPool::Instance();
  for (auto& [offset, block] : m_blocks) pool.Give(std::move(block.data), MemorySize());
  for (auto& spare : m_spare) pool.Give(std::move(spare), MemorySize());
  m_blocks.clear();
  m_spare.clear();
  m_wanted.clear();
  m_side = Side::None;
  m_bytes = 0;
  m_pFragment = nullptr;
  m_pStream = nullptr;
  std::unique_ptr<CSystemFile> owned = std::move(m_systemFile);
  m_pMedium = nullptr;
  m_flag = false;
  m_stageNext = 0;
  m_stageError = CStatus();
  m_flushError = CStatus();
  m_flushed = 0;
  m_restorePosition = 0;
  m_archiveDone = m_archiveTotal = 0;
  lock.unlock();
  owned.reset();
}

CStatus CBlockBuffer::AppendSource(Lock&) {
  if (!m_blockSize) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  // One buffer carries one file: a second source would mix two files' offsets.
  if (m_pFragment || m_pStream || m_systemFile) return Fail(__LINE__, ERROR_ALREADY_EXISTS);
  return {};
}

CStatus CBlockBuffer::Append(CUserFragment* fragment, CMedium* medium, bool flag) {
  if (!fragment) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  ULONGLONG size = 0;
  CStatus s = fragment->ComputeFragmentFileSize(size);
  if (s.Failed()) return s;
  Lock lock(m_mutex);
  s = AppendSource(lock);
  if (s.Failed()) return s;
  m_pFragment = fragment;
  m_pMedium = medium;
  m_flag = flag;
  m_bytes = size;
  return {};
}

CStatus CBlockBuffer::Append(CStream* stream) {
  if (!stream) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  Lock lock(m_mutex);
  CStatus s = AppendSource(lock);
  if (s.Failed()) return s;
  m_pStream = stream;
  m_bytes = stream->GetLength();
  return {};
}

CStatus CBlockBuffer::Append(CSystemFile* file, CMedium* medium) {
  if (!file) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  ULONGLONG size = 0;
  CStatus s = file->GetFileSize(size);
  if (s.Failed()) return s;
  Lock lock(m_mutex);
  s = AppendSource(lock);
  if (s.Failed()) return s;
  m_systemFile.reset(file);
  m_pMedium = medium;
  m_bytes = size;
  return {};
}

ULONGLONG CBlockBuffer::GetByteCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}
CSystemFile* CBlockBuffer::GetSystemFile() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_systemFile.get();
}
CFragmentFile* CBlockBuffer::GetFragmentFile() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return dynamic_cast<CFragmentFile*>(m_pFragment);
}
CUserFragment* CBlockBuffer::GetUserFragment() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pFragment;
}
CBlockBuffer::CStream* CBlockBuffer::GetStream() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pStream;
}
CMedium* CBlockBuffer::GetMedium() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pMedium;
}
bool CBlockBuffer::GetFlag() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_flag;
}
ULONGLONG CBlockBuffer::GetFlushedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_flushed;
}
DWORD CBlockBuffer::GetHeldBlocks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return DWORD(m_blocks.size());
}
DWORD CBlockBuffer::GetPeakHeldBlocks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_peak;
}
ULONGLONG CBlockBuffer::GetRestorePosition() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_restorePosition;
}
void CBlockBuffer::GetArchiveProgress(ULONGLONG& done, ULONGLONG& total) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  done = m_archiveDone;
  total = m_archiveTotal;
}

CStatus CBlockBuffer::CheckUsable(Side side, Lock&, int line) {
  if (!m_blockSize) return Fail(line, ERROR_INVALID_PARAMETER);
  if (!m_pFragment && !m_pStream && !m_systemFile) return Fail(line, ERROR_NOT_READY);
  // Blocks of the two sides mean different things; a buffer serves one direction until cleared.
  if (m_side != Side::None && m_side != side) return Fail(line, ERROR_INVALID_FUNCTION);
  m_side = side;
  return {};
}

BlockMemory CBlockBuffer::TakeMemory() {
  // Called with m_mutex held and a block free, so spare plus held never passes the capacity.
  if (!m_spare.empty()) {
    BlockMemory p = std::move(m_spare.back());
    m_spare.pop_back();
    return p;
  }
  if (BlockMemory p = CBlockPool::Instance().Take(MemorySize())) return p;
  // Not cleared: every byte of a block is written before it is read. A block of megabytes goes
  // on huge pages: touched for the first time, 4 KiB pages cost a fault each, thousands per block.
  const std::size_t size = MemorySize();
  if (size < kHugePage) return BlockMemory(static_cast<BYTE*>(std::malloc(size)));
  const std::size_t whole = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, whole);
  if (p) ::madvise(p, whole, MADV_HUGEPAGE);
  return BlockMemory(static_cast<BYTE*>(p));
}

void CBlockBuffer::BlockMemoryFree::operator()(BYTE* p) const noexcept { std::free(p); }

void CBlockBuffer::Drop(std::map<ULONGLONG, Block>::iterator it) {
  if (it->second.data) m_spare.push_back(std::move(it->second.data));
  m_blocks.erase(it);
  m_readyCv.notify_all();
  m_stageCv.notify_all();
}

CStatus CBlockBuffer::ReadSource(ULONGLONG offset, BYTE* data, DWORD length) {
  // The source pointers change only in Clear, which waits for the staging thread first.
  if (m_pFragment)
    return ReadWhole(data, length, [&](DWORD at, BYTE* p, DWORD n, DWORD& got) {
      return m_pFragment->ReadData(offset + at, p, n, got);
    });
  if (m_systemFile)
    return ReadWhole(data, length, [&](DWORD at, BYTE* p, DWORD n, DWORD& got) {
      return m_systemFile->ReadData(offset + at, p, n, got);
    });
  if (m_pStream)
    return ReadWhole(data, length, [&](DWORD at, BYTE* p, DWORD n, DWORD& got) {
      return m_pStream->ReadData(offset + at, p, n, got);
    });
  return Fail(__LINE__, ERROR_NOT_READY);
}

CStatus CBlockBuffer::WriteTarget(ULONGLONG offset, const BYTE* data, DWORD length) {
  // Called under m_flushMutex, which Clear takes before it lets go of the target.
  if (m_pFragment) return m_pFragment->WriteData(offset, data, length);
  if (m_systemFile) return m_systemFile->WriteData(offset, data, length);
  if (m_pStream) return m_pStream->WriteData(offset, data, length);
  return Fail(__LINE__, ERROR_NOT_READY);
}

// ---------------------------------------------------------------------------------------------
// Write side

bool CBlockBuffer::ChooseStageOffset(ULONGLONG& offset) {
  // A block somebody waits for comes first; then the next block in order, read ahead.
  for (ULONGLONG w : m_wanted) {
    if (!m_blocks.count(w)) {
      offset = w;
      return true;
    }
  }
  ULONGLONG n = m_stageNext;
  while (n < m_bytes && m_blocks.count(n)) n += m_blockSize;
  if (n >= m_bytes) return false;
  offset = n;
  return true;
}

bool CBlockBuffer::DisplaceStagedBlock(ULONGLONG wanted) {
  for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it) {
    if (it->second.state != State::Staged || it->first <= wanted) continue;
    const ULONGLONG offset = it->first;
    Drop(std::next(it).base());
    if (offset < m_stageNext) m_stageNext = offset;
    return true;
  }
  return false;
}

void CBlockBuffer::StageThread() {
  Lock lock(m_mutex);
  while (!m_stop) {
    ULONGLONG offset = 0;
    if (m_stageError.Failed() || !ChooseStageOffset(offset)) {
      m_stageCv.wait(lock);
      continue;
    }
    if (m_blocks.size() >= m_capacity && !(m_wanted.count(offset) && DisplaceStagedBlock(offset))) {
      m_stageCv.wait(lock);
      continue;
    }
    const DWORD length = DWORD(std::min<ULONGLONG>(m_blockSize, m_bytes - offset));
    BlockMemory memory = TakeMemory();
    Block* block = nullptr;
    if (memory) {
      try {
        block = &m_blocks[offset];
      } catch (const std::bad_alloc&) {
      }
    }
    if (!block) {
      m_stageError = CErrorGenMemory(__FILE__, __LINE__, ULONGLONG(m_blockSize) + ProtectionBytes);
      if (memory) m_spare.push_back(std::move(memory));
      m_readyCv.notify_all();
      continue;
    }
    block->data = std::move(memory);
    block->length = length;
    block->state = State::Staging;
    m_peak = std::max<DWORD>(m_peak, DWORD(m_blocks.size()));
    m_stageNext = offset + length;
    BYTE* data = block->data.get();
    const bool protect = m_protection.load();
    lock.unlock();
    CStatus s = ReadSource(offset, data, length);
    if (s.Succeeded() && protect) kvs::PutU32(data + length, ComputeProtectionCode(data, length));
    lock.lock();
    // Still there: Clear waits for this thread and a release of a block being staged only
    // marks it.
    auto it = m_blocks.find(offset);
    it->second.state = s.Failed() ? State::Failed : State::Staged;
    it->second.error = s;
    if (it->second.released) Drop(it);
    m_readyCv.notify_all();
  }
}

CStatus CBlockBuffer::GetWriteBuffer(ULONGLONG offset, DWORD, BYTE*& data, DWORD& length) {
  data = nullptr;
  length = 0;
  return KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    Lock lock(m_mutex);
    CStatus s = CheckUsable(Side::Write, lock, __LINE__);
    if (s.Failed()) return s;
    if (offset % m_blockSize != 0 || offset >= m_bytes) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
    if (!m_stager.joinable()) m_stager = std::thread(&CBlockBuffer::StageThread, this);
    const ULONGLONG epoch = m_epoch;
    auto ready = [&] {
      auto it = m_blocks.find(offset);
      return it != m_blocks.end() &&
             (it->second.state == State::Staged || it->second.state == State::Handed || it->second.state == State::Failed);
    };
    if (!ready()) {
      m_wanted.insert(offset);
      m_stageCv.notify_all();
      m_readyCv.wait(lock, [&] { return m_epoch != epoch || m_stageError.Failed() || ready(); });
      if (m_epoch != epoch) return Fail(__LINE__, ERROR_OPERATION_ABORTED);
      m_wanted.erase(m_wanted.find(offset));
      if (!ready()) return m_stageError;
    }
    auto it = m_blocks.find(offset);
    if (it->second.state == State::Failed) {
      // Dropped, so that asking again reads the file again.
      CStatus failure = it->second.error;
      Drop(it);
      return failure;
    }
    it->second.state = State::Handed;
    data = it->second.data.get();
    length = it->second.length;
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Read side

CStatus CBlockBuffer::GetReadBuffer(ULONGLONG offset, DWORD, BYTE*& data, DWORD& length) {
  return LendReadBlock(offset, false, data, length);
}

CStatus CBlockBuffer::GetReadRange(ULONGLONG offset, DWORD& length) {
  BYTE* none = nullptr;
  return LendReadBlock(offset, true, none, length);
}

bool CBlockBuffer::TakesDataInPlace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pFragment != nullptr && m_side != Side::Write;
}

CStatus CBlockBuffer::LendReadBlock(ULONGLONG offset, bool inPlace, BYTE*& data, DWORD& length) {
  data = nullptr;
  length = 0;
  return KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    Lock lock(m_mutex);
    CStatus s = CheckUsable(Side::Read, lock, __LINE__);
    if (s.Failed()) return s;
    if (inPlace && !m_pFragment) return Fail(__LINE__, ERROR_NOT_SUPPORTED);
    if (offset >= m_bytes) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
    // Asked before waiting for room: a lent block may be the very one that would make room.
    if (m_blocks.count(offset)) return Fail(__LINE__, ERROR_ALREADY_EXISTS);
    const ULONGLONG epoch = m_epoch;
    m_readyCv.wait(lock, [&] { return m_epoch != epoch || m_blocks.size() < m_capacity; });
    if (m_epoch != epoch) return Fail(__LINE__, ERROR_OPERATION_ABORTED);
    if (m_blocks.count(offset)) return Fail(__LINE__, ERROR_ALREADY_EXISTS);
    BlockMemory memory;
    if (!inPlace) {
      memory = TakeMemory();
      if (!memory) return CErrorGenMemory(__FILE__, __LINE__, ULONGLONG(m_blockSize) + ProtectionBytes);
    }
    Block& block = m_blocks[offset];
    block.data = std::move(memory);
    block.length = m_blockSize;
    block.state = State::Lent;
    block.inPlace = inPlace;
    m_peak = std::max<DWORD>(m_peak, DWORD(m_blocks.size()));
    data = block.data.get();
    length = m_blockSize;
    return {};
  });
}

CStatus CBlockBuffer::WriteInPlace(ULONGLONG offset, const BYTE* data, DWORD length) {
  // Writes of several blocks go on at once, each at its own offsets; Clear waits for them before
  // it lets the target go.
  std::shared_lock<std::shared_mutex> inPlace(m_inPlaceMutex);
  CUserFragment* fragment;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing more reaches the target after a failed write.
    if (m_flushError.Failed()) return m_flushError;
    if (m_side != Side::Read) return Fail(__LINE__, ERROR_INVALID_FUNCTION);
    fragment = m_pFragment;
  }
  if (!fragment) return Fail(__LINE__, ERROR_NOT_SUPPORTED);
  CStatus s = KvCatchAll(__FILE__, __LINE__, [&] { return fragment->WriteData(offset, data, length); });
  if (s.Failed()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flushError.Succeeded()) m_flushError = s;
  }
  return s;
}

CStatus CBlockBuffer::GetTargetError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_flushError;
}

CStatus CBlockBuffer::ReleaseReadBuffer(ULONGLONG offset, DWORD length) {
  Lock lock(m_mutex);
  if (m_side != Side::Read) return Fail(__LINE__, ERROR_INVALID_FUNCTION);
  auto it = m_blocks.find(offset);
  if (it == m_blocks.end()) return Fail(__LINE__, ERROR_NOT_FOUND);
  if (it->second.state != State::Lent || length == 0 || length > it->second.length)
    return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  it->second.length = length;
  it->second.state = State::Received;
  return {};
}

CStatus CBlockBuffer::FlushBlocks(ULONGLONG offset) {
  {
    Lock lock(m_mutex);
    if (m_side != Side::Read) return Fail(__LINE__, ERROR_INVALID_FUNCTION);
    auto it = m_blocks.find(offset);
    if (it != m_blocks.end() && it->second.state == State::Received) it->second.state = State::Vouched;
  }
  return KvCatchAll(__FILE__, __LINE__, [&] { return FlushInOrder(); });
}

CStatus CBlockBuffer::FlushInOrder() {
  std::lock_guard<std::mutex> flushing(m_flushMutex);
  Lock lock(m_mutex);
  for (;;) {
    if (m_flushError.Failed()) {
      // Nothing more reaches the target after a failed write; the blocks waiting for it go
      // when they are given back, so that a reader waiting for room is not stranded.
      for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        auto next = std::next(it);
        if (it->second.state == State::Vouched) {
          it->second.state = State::Flushed;
          if (it->second.released) Drop(it);
        }
        it = next;
      }
      return m_flushError;
    }
    auto it = m_blocks.begin();
    while (it != m_blocks.end() && it->second.state == State::Flushed) ++it;
    if (it == m_blocks.end() || it->second.state != State::Vouched) return {};
    if (it->second.inPlace) {
      // Its data are in the target already.
      it->second.state = State::Flushed;
      m_flushed += it->second.length;
      if (it->second.released) Drop(it);
      continue;
    }
    const ULONGLONG offset = it->first;
    const DWORD length = it->second.length;
    const BYTE* data = it->second.data.get();
    it->second.state = State::Flushing;
    lock.unlock();
    CStatus s = WriteTarget(offset, data, length);
    lock.lock();
    // Still there: a release of a block being written only marks it.
    it = m_blocks.find(offset);
    it->second.state = State::Flushed;
    if (s.Failed())
      m_flushError = s;
    else
      m_flushed += length;
    if (it->second.released) Drop(it);
  }
}

// ---------------------------------------------------------------------------------------------
// Both sides

CStatus CBlockBuffer::ReleaseData(ULONGLONG offset, ULONGLONG length) {
  if (length == 0) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  const ULONGLONG end = length > ~0ULL - offset ? ~0ULL : offset + length;
  bool holeGone = false;
  {
    Lock lock(m_mutex);
    bool found = false;
    for (auto it = m_blocks.lower_bound(offset); it != m_blocks.end() && it->first < end;) {
      auto next = std::next(it);
      found = true;
      Block& b = it->second;
      switch (b.state) {
        case State::Staging:
        case State::Flushing:
        case State::Vouched:
          // Goes once it is read or written.
          b.released = true;
          break;
        case State::Lent:
        case State::Received:
          // Its data never came or was not vouched for: it is dropped unwritten, and the blocks
          // above it no longer wait for it.
          holeGone = true;
          Drop(it);
          break;
        default:
          Drop(it);
          break;
      }
      it = next;
    }
    if (!found) return Fail(__LINE__, ERROR_NOT_FOUND);
  }
  if (holeGone) {
    // A failed write is kept for the next FlushBlocks, which reports it.
    CStatus s = KvCatchAll(__FILE__, __LINE__, [&] { return FlushInOrder(); });
    s.Discard();
  }
  return {};
}

CStatus CBlockBuffer::UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count) {
  if (count > ~0ULL - start) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  return UpdateRestoreProgress(osStatus, start, count, osStatus == 0 ? start + count : start);
}

CStatus CBlockBuffer::UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count, ULONGLONG position) {
  if (count > ~0ULL - start || position < start || position - start > count)
    return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  CUserFragment* fragment;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restorePosition = position;
    fragment = m_pFragment;
  }
  if (auto* generation = dynamic_cast<CUserGeneration*>(fragment))
    return generation->UpdateRestoreProgress(osStatus, start, count, position);
  return {};
}

CStatus CBlockBuffer::UpdateArchiveProgress(ULONGLONG done, ULONGLONG total) {
  if (done > total) return Fail(__LINE__, ERROR_INVALID_PARAMETER);
  CUserFragment* fragment;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_archiveDone = done;
    m_archiveTotal = total;
    fragment = m_pFragment;
  }
  if (fragment) fragment->SetArchiveProgress(done, total);
  return {};
}
