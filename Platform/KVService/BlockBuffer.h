// Block staging of a transfer between a local file and a store.
//
// A block buffer carries the data of one source or target: a user fragment (archive: read from
// its local file; restore: written to it), a system file (catalogue copies, both ways) or a
// stream (read stream: written to it). It never holds more than its buffer size rounded up to
// whole blocks (at least one block), however large the file: blocks come and go by offset.
//
// Write side (store <- file). GetWriteBuffer(offset) hands out the block at offset (a multiple of
// the block size; the last block may be shorter) and blocks until a staging thread of the buffer
// has read it from the source. The thread reads ahead in offset order while blocks are free, so
// the file is read while earlier blocks are in flight. ReleaseData(offset, length) gives a block
// back; it may come from any thread, in any order. A block asked for that is not staged and
// cannot be (every block held) displaces the highest block staged ahead and not yet handed out,
// so a caller that asks again for a block it released never waits on blocks nobody will release.
//
// Read side (store -> file). GetReadBuffer(offset) lends a block for data that will arrive
// (waiting while every block is held); ReleaseReadBuffer(offset, length) says that length bytes
// arrived; FlushBlocks(offset) vouches for them and writes every vouched block to the target,
// lowest offset first, never past a lower block still on its way; ReleaseData(offset, length)
// gives the block back once it is written. A block given back without being vouched for (its
// read failed) is dropped unwritten. The three may run on any threads at once; writes to the
// target stay in offset order.
//
// The protection code of a block, when the drive asks for logical-block protection, is the
// CRC-32C of its data in four little-endian bytes just behind the data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class CSystem;
class CMedium;
class CUserFragment;
class CFragmentFile;
class CSystemFile;
class CKorvaneFragmentImpl;

namespace kvs {
class CLocalFile;
}

class KVSERVICE_API CBlockBuffer {
 public:
  static constexpr DWORD AnyNode = 0xFFFFFFFFu;
  static constexpr DWORD ProtectionBytes = 4;

  // The memory of one block; a large one lies on huge pages (BlockBuffer.cpp).
  struct BlockMemoryFree {
    void operator()(BYTE* p) const noexcept;
  };
  using BlockMemory = std::unique_ptr<BYTE[], BlockMemoryFree>;

  // A stream of a known length over a local file: what a read stream fills.
  class KVSERVICE_API CStream {
   public:
    CStream(std::string path, ULONGLONG length) : m_path(std::move(path)), m_length(length) {}
    virtual ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;
    ULONGLONG GetLength() const { return m_length; }
    const std::string& GetPath() const { return m_path; }
    // The archived fragment the stream is read from, when it is one (the read side names its
    // object after it); the stream does not own it.
    void SetFragment(CKorvaneFragmentImpl* fragment) { m_pFragment = fragment; }
    CKorvaneFragmentImpl* GetFragment() const { return m_pFragment; }
    // Reads from the local file, which must exist.
    virtual CStatus ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read);
    // Writes within the stream's length, creating the local file when missing.
    virtual CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length);

   private:
    CStatus OpenFile(bool forWrite);
    std::string m_path;
    ULONGLONG m_length;
    CKorvaneFragmentImpl* m_pFragment = nullptr;
    std::mutex m_mutex;
    std::shared_ptr<kvs::CLocalFile> m_file;
  };

  // blockSize and bufferSize in bytes; reserved 0; callback none. A block size of 0 makes a
  // buffer whose every call fails with ERROR_INVALID_PARAMETER.
  CBlockBuffer(CSystem* system, DWORD blockSize, DWORD reserved, DWORD bufferSize, void* callback);
  virtual ~CBlockBuffer();
  CBlockBuffer(const CBlockBuffer&) = delete;
  CBlockBuffer& operator=(const CBlockBuffer&) = delete;

  // The data of a fragment: its byte count is the buffer's. medium and flag are the archive's
  // (none and false for a restore target or a deferred archive) and are kept for the drive.
  CStatus Append(CUserFragment* fragment, CMedium* medium, bool flag);
  CStatus Append(CStream* stream);
  // On success the buffer owns the file (Clear and the destructor delete it); on failure the
  // caller still does.
  CStatus Append(CSystemFile* file, CMedium* medium);
  // Stops staging, forgets every block and the source (deleting an owned system file). Blocks
  // handed out before are gone: call it once nobody uses them.
  void Clear();

  DWORD GetBlockSize() const { return m_blockSize; }
  DWORD GetBufferSize() const { return m_bufferSize; }
  // Blocks the buffer holds at most.
  DWORD GetBlockCapacity() const { return m_capacity; }
  ULONGLONG GetByteCount() const;
  CSystemFile* GetSystemFile() const;
  // The appended fragment when it is a fragment file, else none.
  CFragmentFile* GetFragmentFile() const;
  CUserFragment* GetUserFragment() const;
  CStream* GetStream() const;
  CMedium* GetMedium() const;
  bool GetFlag() const;

  // Protection codes are made for blocks staged from now on.
  void SetLogicalBlockProtection(bool on) { m_protection.store(on); }
  bool GetLogicalBlockProtection() const { return m_protection.load(); }
  static DWORD ComputeProtectionCode(const BYTE* data, DWORD length);

  // Write side. data and length describe the block at offset; node is accepted for the callers'
  // sake (AnyNode). ERROR_INVALID_PARAMETER for an offset that is not a block boundary or not
  // below the byte count; the source's error when the block could not be read;
  // ERROR_OPERATION_ABORTED when the buffer was cleared meanwhile.
  CStatus GetWriteBuffer(ULONGLONG offset, DWORD node, BYTE*& data, DWORD& length);

  // Read side. length is one whole block, also for the last one (the caller zeroes what lies
  // beyond the byte count). ERROR_ALREADY_EXISTS when the block is lent already.
  CStatus GetReadBuffer(ULONGLONG offset, DWORD node, BYTE*& data, DWORD& length);
  CStatus ReleaseReadBuffer(ULONGLONG offset, DWORD length);
  // Read side, in place: a fragment target takes the data of a block straight from the transfer
  // (WriteInPlace, any piece at any time, pieces of several blocks at once), so the block needs no
  // memory of the buffer's and its flush writes nothing. GetReadRange lends such a block, with the
  // bookkeeping of GetReadBuffer (room, order, release); ERROR_NOT_SUPPORTED for another target.
  // A failed write is the result of the next FlushBlocks, as a failed flush is.
  bool TakesDataInPlace() const;
  CStatus GetReadRange(ULONGLONG offset, DWORD& length);
  CStatus WriteInPlace(ULONGLONG offset, const BYTE* data, DWORD length);
  // The first failed write of the target, if any.
  CStatus GetTargetError();
  // Vouches for the block received at offset and writes what can be written in order. The
  // first failed write of the target is returned by this and every later flush.
  CStatus FlushBlocks(ULONGLONG offset);

  // Both sides: gives back every block that starts in [offset, offset + length).
  // ERROR_NOT_FOUND when none does.
  CStatus ReleaseData(ULONGLONG offset, ULONGLONG length);

  // Progress of a restore into the target: OS status (0 = success), the read's start offset and
  // byte count, and how far it got (without a position: the end of the read on success, its
  // start otherwise). Handed on to a generation target. ERROR_INVALID_PARAMETER for a position
  // outside the read.
  CStatus UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count);
  CStatus UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count, ULONGLONG position);
  // Progress of an archive of the whole file (done of total); handed on to the fragment.
  CStatus UpdateArchiveProgress(ULONGLONG done, ULONGLONG total);

  // For the host and tests: bytes written to the target, blocks held now and at most so far, the
  // last restore progress (position) and archive progress.
  ULONGLONG GetFlushedBytes() const;
  DWORD GetHeldBlocks() const;
  DWORD GetPeakHeldBlocks() const;
  ULONGLONG GetRestorePosition() const;
  void GetArchiveProgress(ULONGLONG& done, ULONGLONG& total) const;

 private:
  enum class Side { None, Write, Read };
  enum class State { Staging, Staged, Handed, Failed, Lent, Received, Vouched, Flushing, Flushed };
  struct Block {
    BlockMemory data;
    DWORD length = 0;
    State state = State::Staging;
    bool released = false;
    bool inPlace = false;  // its data went to the target as they arrived
    CStatus error;
  };
  using Lock = std::unique_lock<std::mutex>;

  CStatus CheckUsable(Side side, Lock& lock, int line);
  CStatus AppendSource(Lock& lock);
  // Memory of one block: new, from the buffer's spare blocks, or from the blocks earlier buffers
  // of the same block size gave back (Clear and the destructor give theirs).
  BlockMemory TakeMemory();
  std::size_t MemorySize() const { return std::size_t(m_blockSize) + ProtectionBytes; }
  void Drop(std::map<ULONGLONG, Block>::iterator it);
  void StageThread();
  bool ChooseStageOffset(ULONGLONG& offset);
  bool DisplaceStagedBlock(ULONGLONG beyond);
  CStatus ReadSource(ULONGLONG offset, BYTE* data, DWORD length);
  CStatus WriteTarget(ULONGLONG offset, const BYTE* data, DWORD length);
  CStatus LendReadBlock(ULONGLONG offset, bool inPlace, BYTE*& data, DWORD& length);
  CStatus FlushInOrder();
  void StopStaging(Lock& lock);

  CSystem* m_pSystem;
  const DWORD m_blockSize;
  const DWORD m_bufferSize;
  const DWORD m_capacity;
  std::atomic<bool> m_protection{false};

  mutable std::mutex m_mutex;
  std::condition_variable m_stageCv;  // the staging thread waits here
  std::condition_variable m_readyCv;  // callers wait here for a block or for room
  Side m_side = Side::None;
  ULONGLONG m_epoch = 0;  // moves on with every Clear: waiters from before give up
  ULONGLONG m_bytes = 0;
  CUserFragment* m_pFragment = nullptr;
  CStream* m_pStream = nullptr;
  std::unique_ptr<CSystemFile> m_systemFile;
  CMedium* m_pMedium = nullptr;
  bool m_flag = false;

  std::map<ULONGLONG, Block> m_blocks;
  std::vector<BlockMemory> m_spare;
  DWORD m_peak = 0;
  std::multiset<ULONGLONG> m_wanted;  // offsets callers wait for that are not staged
  ULONGLONG m_stageNext = 0;
  CStatus m_stageError;  // the staging thread could not go on (no memory)
  bool m_stop = false;
  std::thread m_stager;

  std::mutex m_flushMutex;  // one writer of the target at a time, so writes keep their order
  std::shared_mutex m_inPlaceMutex;  // writes in place share it; Clear takes it alone
  CStatus m_flushError;
  ULONGLONG m_flushed = 0;
  ULONGLONG m_restorePosition = 0;
  ULONGLONG m_archiveDone = 0;
  ULONGLONG m_archiveTotal = 0;
};
