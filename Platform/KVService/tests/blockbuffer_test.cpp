// The block buffer over real local files: staging a file towards a store through a pool smaller
// than the file, and filling a file from blocks that arrive out of order on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "KVService/BlockBuffer.h"
#include "KVService/UserFile.h"
#include "KvTestSystem.h"

namespace {

// The tests write their sizes as multiples of this, so a pool of 3 * kBlock means three blocks and
// any remainder becomes a short last block. The catalogue copy test uses blocks of 1024 instead.
constexpr DWORD kBlock = 4096;

// A linear congruential sequence modulo 2^32: the same size and seed give the same bytes again, so
// a test can keep the vector and compare it with what came through the buffer.
std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> v(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low byte of such a sequence repeats every 256 values.
    // Every block of 4096 would then be alike, and a block delivered at the wrong offset would go
    // unnoticed.
    b = BYTE(x >> 24);
  }
  return v;
}

void WriteFile(const std::string& path, const std::vector<BYTE>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A file that cannot be opened comes back as an empty vector, so a comparison with non-empty data
// fails rather than stopping the test here.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Used for calls that are expected to fail. The code has to be read first, since the status is
// discarded before the function returns.
DWORD OsError(CStatus s) {
  const DWORD e = s.GetOsError();
  s.Discard();
  return e;
}

// A restore target that notes the order in which the buffer writes to it.
class RecordingTarget : public CUserGeneration {
 public:
  using CUserGeneration::CUserGeneration;
  // The offset is noted before the base class writes, so the list shows the order in which writes
  // were started, including one that then fails. The lock covers only the list and is not held
  // during the file write.
  CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length) override {
    {
      std::lock_guard<std::mutex> lock(m_log);
      writes.push_back(offset);
    }
    return CUserGeneration::WriteData(offset, data, length);
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // write.
  std::vector<ULONGLONG> Writes() {
    std::lock_guard<std::mutex> lock(m_log);
    return writes;
  }

 private:
  std::mutex m_log;
  std::vector<ULONGLONG> writes;
};

// Each test gets its own system and folder. Member order matters: k is initialised by a call on t,
// so t must be declared before it.
class BlockBufferTest : public ::testing::Test {
 protected:
  KvTestSystem t;
  // The namespace number 3 is why the paths in these tests begin with "3\\": a file written to
  // this folder as big.bin is opened as 3\big.bin.
  CKernelInterface* k = t.MakeKernelInterface(3);

  // A source file of size bytes under the namespace, and its fragment.
  std::vector<BYTE> MakeSource(const char* name, std::size_t size, unsigned seed = 1) {
    std::vector<BYTE> data = Pattern(size, seed);
    WriteFile(k->GetFolder() + "/" + name, data);
    return data;
  }
};

// ---------------------------------------------------------------------------------------------
// Write side

TEST_F(BlockBufferTest, StagesAFileLargerThanThePoolWhileBlocksAreReleasedElsewhere) {
  // 41083 bytes, which makes ten full blocks and an eleventh of 123 bytes.
  const std::size_t size = 10 * kBlock + 123;
  const std::vector<BYTE> source = MakeSource("big.bin", size);
  CUserFragment fragment(k, u"3\\big.bin", 0, 1, 1);
  // Opened by hand here; the other write tests pass Append a fragment they have not opened.
  ASSERT_TRUE(fragment.Open(0, true, CUserFragment::OpenOverlappedRandom).Succeeded());

  CBlockBuffer buffer(&t.System(), kBlock, 0, 3 * kBlock, nullptr);
  ASSERT_EQ(buffer.GetBlockCapacity(), 3u);
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, false).Succeeded());
  EXPECT_EQ(buffer.GetByteCount(), size);

  // Uploads end out of order on another thread: it gives blocks back two at a time, the later
  // one first.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<ULONGLONG, DWORD>> inFlight;
  bool done = false;
  std::thread releaser([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      // Waiting for a pair cannot stall the main loop: at most one block is kept back here, which
      // leaves two of the three in the pool free. Once done is set a single leftover is let
      // through, and an empty queue ends the thread.
      cv.wait(lock, [&] { return inFlight.size() >= 2 || (done && !inFlight.empty()) || (done && inFlight.empty()); });
      if (inFlight.empty()) return;
      auto batch = inFlight;
      inFlight.clear();
      // The queue is unlocked during the releases so that the main thread can go on adding blocks
      // meanwhile.
      lock.unlock();
      std::reverse(batch.begin(), batch.end());
      for (auto& [offset, length] : batch) EXPECT_TRUE(buffer.ReleaseData(offset, length).Succeeded());
      lock.lock();
    }
  });

  std::vector<BYTE> uploaded(size);
  std::vector<DWORD> lengths;
  for (ULONGLONG offset = 0; offset < size;) {
    BYTE* data = nullptr;
    DWORD length = 0;
    CSystemWatch watch(&t.System(), 0x80001916);
    CStatus s = buffer.GetWriteBuffer(offset, CBlockBuffer::AnyNode, data, length);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    // The bytes must be copied before the block is queued. From then on the releaser may give it
    // back, and its memory can be filled with another part of the file.
    std::copy(data, data + length, uploaded.begin() + std::ptrdiff_t(offset));
    lengths.push_back(length);
    {
      std::lock_guard<std::mutex> lock(m);
      inFlight.emplace_back(offset, length);
    }
    cv.notify_all();
    // Advancing by the length handed out, not by kBlock, lets the short last block bring offset
    // exactly to size and end the loop.
    offset += length;
  }
  {
    // Set under the lock, so the releaser cannot test its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  // The join has to come before the checks: only then has each block been released and the held
  // count settled at 0.
  releaser.join();

  EXPECT_EQ(uploaded, source);
  ASSERT_EQ(lengths.size(), 11u);
  EXPECT_EQ(lengths.back(), 123u);
  EXPECT_LE(buffer.GetPeakHeldBlocks(), 3u);
  EXPECT_EQ(buffer.GetHeldBlocks(), 0u);
}

TEST_F(BlockBufferTest, GetWriteBufferWaitsUntilABlockIsFreeAndStaged) {
  const std::vector<BYTE> source = MakeSource("two.bin", 2 * kBlock);
  CUserFragment fragment(k, u"3\\two.bin", 0, 1, 1);
  // A pool smaller than one block still holds one block.
  CBlockBuffer buffer(&t.System(), kBlock, 0, 100, nullptr);
  ASSERT_EQ(buffer.GetBlockCapacity(), 1u);
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, false).Succeeded());

  // This pointer is used until ReleaseData(0) below, so block 0 stays held and keeps the only
  // place in the pool.
  BYTE* first = nullptr;
  DWORD length = 0;
  ASSERT_TRUE(buffer.GetWriteBuffer(0, CBlockBuffer::AnyNode, first, length).Succeeded());

  std::atomic<bool> returned{false};
  std::vector<BYTE> second;
  // The waiter fills second and then sets returned. The main thread looks at second only after the
  // join, so the vector needs no lock.
  std::thread waiter([&] {
    BYTE* data = nullptr;
    DWORD n = 0;
    CSystemWatch watch(&t.System(), 0x80001916);
    EXPECT_TRUE(buffer.GetWriteBuffer(kBlock, CBlockBuffer::AnyNode, data, n).Succeeded());
    second.assign(data, data + n);
    returned = true;
  });
  // The only block is held: the second cannot be staged until it comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A slow start of the waiter cannot make this fail; it fails only if the call returned while
  // block 0 was still held.
  EXPECT_FALSE(returned.load());
  // Compared before the release, because the pointer is good only as long as the block is held. It
  // also shows that the waiting request did not overwrite the block.
  EXPECT_TRUE(std::equal(first, first + kBlock, source.begin()));
  ASSERT_TRUE(buffer.ReleaseData(0, kBlock).Succeeded());
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), source.begin() + kBlock));
  EXPECT_EQ(second.size(), size_t(kBlock));
}

TEST_F(BlockBufferTest, ABlockAskedForAgainIsReadAgainWhileThePoolIsFullOfReadAhead) {
  const std::vector<BYTE> source = MakeSource("six.bin", 6 * kBlock);
  CUserFragment fragment(k, u"3\\six.bin", 0, 1, 1);
  CBlockBuffer buffer(&t.System(), kBlock, 0, 2 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, false).Succeeded());
  BYTE* data = nullptr;
  DWORD length = 0;
  // Blocks 0 and 1 are taken and given back, which frees both places for blocks further on, such
  // as 2 and 3. Asking for offset 0 again then needs one of those places back and a second read of
  // the file.
  for (ULONGLONG offset : {ULONGLONG(0), ULONGLONG(kBlock)}) {
    ASSERT_TRUE(buffer.GetWriteBuffer(offset, CBlockBuffer::AnyNode, data, length).Succeeded());
    ASSERT_TRUE(buffer.ReleaseData(offset, length).Succeeded());
  }
  // A write that starts over (a retried upload) asks for the first block once more.
  ASSERT_TRUE(buffer.GetWriteBuffer(0, CBlockBuffer::AnyNode, data, length).Succeeded());
  EXPECT_TRUE(std::equal(data, data + length, source.begin()));
  // Block 0 has not been released, so block 1 has to fit into the one remaining place; the pool is
  // then held completely.
  ASSERT_TRUE(buffer.GetWriteBuffer(kBlock, CBlockBuffer::AnyNode, data, length).Succeeded());
  EXPECT_TRUE(std::equal(data, data + length, source.begin() + kBlock));
  EXPECT_LE(buffer.GetPeakHeldBlocks(), 2u);
}

TEST_F(BlockBufferTest, ProtectionCodeSitsBehindEachBlock) {
  // The standard CRC-32C check value.
  const BYTE check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CBlockBuffer::ComputeProtectionCode(check, 9), 0xE3069283u);

  // Ten bytes over a block, so the second pass of the loop checks a code behind a short block.
  const std::vector<BYTE> source = MakeSource("lbp.bin", kBlock + 10);
  CUserFragment fragment(k, u"3\\lbp.bin", 0, 1, 1);
  CBlockBuffer buffer(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
  buffer.SetLogicalBlockProtection(true);
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, false).Succeeded());
  for (ULONGLONG offset : {ULONGLONG(0), ULONGLONG(kBlock)}) {
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(buffer.GetWriteBuffer(offset, CBlockBuffer::AnyNode, data, length).Succeeded());
    const DWORD code = CBlockBuffer::ComputeProtectionCode(source.data() + offset, length);
    // The code follows the data actually in the block, not the full block size: for the second
    // block it starts at data + 10.
    const BYTE* p = data + length;
    // The code is stored lowest byte first, so 0xE3069283 would lie in memory as 83 92 06 E3. The
    // top byte is widened to DWORD before the shift because 0x80 or more shifted by 24 does not
    // fit a signed int.
    EXPECT_EQ(DWORD(p[0] | p[1] << 8 | p[2] << 16 | DWORD(p[3]) << 24), code) << offset;
  }
}

TEST_F(BlockBufferTest, WriteSideRefusesWhatItCannotServe) {
  // 4097 bytes make two blocks, so 0 and 4096 are the only offsets that can be asked for.
  MakeSource("small.bin", kBlock + 1);
  BYTE* data = nullptr;
  DWORD length = 0;

  CUserFragment fragment(k, u"3\\small.bin", 0, 1, 1);
  CBlockBuffer buffer(&t.System(), kBlock, 0, 2 * kBlock, nullptr);
  // Nothing has been appended yet, so the buffer has no source to read from.
  EXPECT_EQ(OsError(buffer.GetWriteBuffer(0, 0, data, length)), DWORD(ERROR_NOT_READY));
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, false).Succeeded());
  EXPECT_EQ(OsError(buffer.Append(&fragment, nullptr, false)), DWORD(ERROR_ALREADY_EXISTS));
  // Offset 1 lies inside the file but is not the start of a block; 2 * kBlock is a block start but
  // lies past the end.
  EXPECT_EQ(OsError(buffer.GetWriteBuffer(1, 0, data, length)), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OsError(buffer.GetWriteBuffer(2 * kBlock, 0, data, length)), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OsError(buffer.ReleaseData(7 * kBlock, kBlock)), DWORD(ERROR_NOT_FOUND));
  ASSERT_TRUE(buffer.GetWriteBuffer(0, 0, data, length).Succeeded());
  // After a fragment to read from has been appended, the buffer serves only the write side. The
  // call before left data pointing at block 0, so the null check shows that a refused call clears
  // the pointer.
  EXPECT_EQ(OsError(buffer.GetReadBuffer(0, 0, data, length)), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(data, nullptr);

  // The file promised more than it holds: the block that runs past its end fails, and the
  // buffer goes on serving the others.
  CUserFragment shortFile(k, u"3\\small.bin", 0, 1, 1);
  // Claims 12288 bytes where the file has 4097. The block at 4096 finds a single byte and fails
  // with end of file, while block 0 is complete and is still served afterwards.
  shortFile.SetByteCount(3 * kBlock);
  CBlockBuffer shortBuffer(&t.System(), kBlock, 0, 2 * kBlock, nullptr);
  ASSERT_TRUE(shortBuffer.Append(&shortFile, nullptr, false).Succeeded());
  EXPECT_EQ(OsError(shortBuffer.GetWriteBuffer(kBlock, 0, data, length)), DWORD(ERROR_HANDLE_EOF));
  EXPECT_TRUE(shortBuffer.GetWriteBuffer(0, 0, data, length).Succeeded());

  CUserFragment missing(k, u"3\\missing.bin", 0, 1, 1);
  CBlockBuffer other(&t.System(), kBlock, 0, kBlock, nullptr);
  // The missing file is reported by Append itself, not by the first request for a block.
  EXPECT_EQ(OsError(other.Append(&missing, nullptr, false)), DWORD(ERROR_FILE_NOT_FOUND));

  // The constructor has no way to return a status, so a block size of 0 is refused only when a
  // source is appended.
  CBlockBuffer zero(&t.System(), 0, 0, kBlock, nullptr);
  EXPECT_EQ(OsError(zero.Append(&fragment, nullptr, false)), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(BlockBufferTest, ClearWakesAWaiterAndForgetsTheSource) {
  MakeSource("clear.bin", 2 * kBlock);
  CUserFragment fragment(k, u"3\\clear.bin", 0, 1, 1);
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&fragment, nullptr, true).Succeeded());
  BYTE* data = nullptr;
  DWORD length = 0;
  // Block 0 is held in a pool of one and never released, so the waiter's request cannot succeed;
  // only Clear can end it.
  ASSERT_TRUE(buffer.GetWriteBuffer(0, 0, data, length).Succeeded());
  DWORD error = 0;
  std::thread waiter([&] {
    BYTE* d = nullptr;
    DWORD n = 0;
    // The result is stored in a plain variable, which is fine because the main thread reads it
    // only after the join.
    error = OsError(buffer.GetWriteBuffer(kBlock, 0, d, n));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.Clear();
  waiter.join();
  // Either the waiter was woken by Clear, or it had not begun to wait and found no source.
  EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_NOT_READY) << error;
  EXPECT_EQ(buffer.GetByteCount(), 0u);
  EXPECT_EQ(buffer.GetFragmentFile(), nullptr);
  EXPECT_FALSE(buffer.GetFlag());
}

// ---------------------------------------------------------------------------------------------
// Read side

TEST_F(BlockBufferTest, BlocksArrivingOutOfOrderOnSeveralThreadsReachTheFileInOrder) {
  // 38912 bytes: nine full blocks and a tenth of 2048 bytes.
  const std::size_t size = 9 * kBlock + kBlock / 2;  // ends inside a block
  const std::vector<BYTE> source = Pattern(size, 7);
  RecordingTarget target(k, u"3\\out\\restored.bin", 0, 1, 1);
  // The file does not exist yet, so its size has to be set before Append; the buffer needs it to
  // know which offsets are valid and where the last block ends.
  target.SetByteCount(size);
  // Four places for ten blocks, so GetReadBuffer in the loop below has to wait until the workers
  // have brought blocks to the file.
  CBlockBuffer buffer(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&target, nullptr, false).Succeeded());
  EXPECT_EQ(buffer.GetFragmentFile(), &target);

  // Three "storage threads" take the newest request first, so later blocks tend to land before
  // earlier ones.
  struct Request {
    ULONGLONG offset;
    BYTE* data;
    DWORD length;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Request> pending;
  bool done = false;
  auto worker = [&] {
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done || !pending.empty(); });
        // Tests the queue, not done, so requests still queued when done is set are served before
        // the workers leave.
        if (pending.empty()) return;
        // Taking the newest first cannot starve the lowest block for ever: at most four requests
        // are out at a time, and a worker whose block must wait for a lower one is not kept in
        // FlushBlocks, so it comes back for the rest.
        r = pending.back();
        pending.pop_back();
      }
      std::copy(source.begin() + std::ptrdiff_t(r.offset), source.begin() + std::ptrdiff_t(r.offset + r.length), r.data);
      // The order of the three calls matters: ReleaseReadBuffer says how many bytes arrived,
      // FlushBlocks clears the block for writing, and ReleaseData gives it up. A block given up
      // without the flush counts as failed and is not written.
      EXPECT_TRUE(buffer.ReleaseReadBuffer(r.offset, r.length).Succeeded());
      {
        CSystemWatch watch(&t.System(), 0x80001917);
        EXPECT_TRUE(buffer.FlushBlocks(r.offset).Succeeded());
      }
      EXPECT_TRUE(buffer.ReleaseData(r.offset, r.length).Succeeded());
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(worker);

  for (ULONGLONG offset = 0; offset < size; offset += kBlock) {
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(buffer.GetReadBuffer(offset, CBlockBuffer::AnyNode, data, length).Succeeded());
    // A full block is handed out even for the last offset, where only 2048 bytes belong to the
    // file.
    ASSERT_EQ(length, kBlock);
    // The last block is cut to the bytes still to read and its surplus zeroed, as the read path
    // does.
    if (length > size - offset) {
      // For the last block offset is 36864, so the upper 2048 bytes are zeroed and the request is
      // cut to 2048.
      std::fill(data + (size - offset), data + length, BYTE(0));
      length = DWORD(size - offset);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      pending.push_back({offset, data, length});
    }
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  for (auto& w : workers) w.join();

  std::string path;
  ASSERT_TRUE(target.GetLocalPath(path).Succeeded());
  EXPECT_EQ(ReadFile(path), source);
  const std::vector<ULONGLONG> writes = target.Writes();
  EXPECT_EQ(writes.size(), 10u);
  // The workers finish in any order, so sorted offsets show that the buffer itself holds back a
  // block until those below it are written.
  EXPECT_TRUE(std::is_sorted(writes.begin(), writes.end()));
  // Counts the bytes that arrived, 38912, and not ten whole blocks, which would be 40960.
  EXPECT_EQ(buffer.GetFlushedBytes(), size);
  EXPECT_LE(buffer.GetPeakHeldBlocks(), 4u);
  EXPECT_EQ(buffer.GetHeldBlocks(), 0u);
  _KV_RANGE_INFO present;
  ASSERT_TRUE(target.QueryRange(0, size, present).Succeeded());
  EXPECT_EQ(present.PresentBytes, size);
}

TEST_F(BlockBufferTest, ABlockAheadWaitsForTheBlocksBelowItAndAFailedBlockIsNeverWritten) {
  const std::vector<BYTE> source = Pattern(5 * kBlock, 3);
  CUserGeneration target(k, u"3\\gaps.bin", 0, 1, 1);
  target.SetByteCount(source.size());
  // Room for all five blocks at once, so each can be handed out before the first arrives and the
  // test alone decides the order of arrival.
  CBlockBuffer buffer(&t.System(), kBlock, 0, 5 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&target, nullptr, false).Succeeded());
  BYTE* data[5] = {};
  DWORD length = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(buffer.GetReadBuffer(ULONGLONG(i) * kBlock, 0, data[i], length).Succeeded());
    std::copy(source.begin() + i * kBlock, source.begin() + (i + 1) * kBlock, data[i]);
  }
  // A block that is still out cannot be handed out twice. The source bytes are already in place
  // and arrive works by offset, so losing data[0] here would do no harm.
  EXPECT_EQ(OsError(buffer.GetReadBuffer(0, 0, data[0], length)), DWORD(ERROR_ALREADY_EXISTS));
  // Plays the end of one storage read. With good false the flush is left out, and that is the only
  // sign the buffer gets that the read failed.
  auto arrive = [&](int i, bool good) {
    const ULONGLONG offset = ULONGLONG(i) * kBlock;
    EXPECT_TRUE(buffer.ReleaseReadBuffer(offset, kBlock).Succeeded());
    if (good) {
      EXPECT_TRUE(buffer.FlushBlocks(offset).Succeeded());
    }
    EXPECT_TRUE(buffer.ReleaseData(offset, kBlock).Succeeded());
  };
  _KV_RANGE_INFO present;

  arrive(2, true);
  arrive(1, true);
  ASSERT_TRUE(target.QueryRange(0, source.size(), present).Succeeded());
  EXPECT_EQ(present.PresentBytes, 0u);  // both wait for block 0
  // Blocks 1 and 2 have been through ReleaseData but still count as held, since their bytes must
  // stay in memory until block 0 is written.
  EXPECT_EQ(buffer.GetHeldBlocks(), 5u);

  arrive(0, true);  // 0, 1 and 2 go in one step
  ASSERT_TRUE(target.QueryRange(0, source.size(), present).Succeeded());
  EXPECT_EQ(present.FirstPresent, 0u);
  EXPECT_EQ(present.PresentBytes, 3u * kBlock);

  arrive(4, true);
  arrive(3, false);  // its read failed: dropped unwritten, and block 4 no longer waits for it
  ASSERT_TRUE(target.QueryRange(3 * kBlock, 2 * kBlock, present).Succeeded());
  // FirstPresent is an offset in the file, 16384, not a distance from the start of the range asked
  // about, 12288.
  EXPECT_EQ(present.FirstPresent, 4u * kBlock);
  EXPECT_EQ(present.PresentBytes, ULONGLONG(kBlock));
  EXPECT_EQ(buffer.GetHeldBlocks(), 0u);
  // Four of the five blocks, 16384 bytes; the dropped block 3 is not counted.
  EXPECT_EQ(buffer.GetFlushedBytes(), 4u * kBlock);

  EXPECT_EQ(OsError(buffer.ReleaseReadBuffer(0, kBlock)), DWORD(ERROR_NOT_FOUND));
  // The offset equals the size of the file, so it is the first one that is no longer valid.
  EXPECT_EQ(OsError(buffer.GetReadBuffer(5 * kBlock, 0, data[0], length)), DWORD(ERROR_INVALID_PARAMETER));
  // Block 0 was written and has left the buffer, so it can be asked for again.
  ASSERT_TRUE(buffer.GetReadBuffer(0, 0, data[0], length).Succeeded());
  // The length must be from 1 to the size of the block. A refused length leaves the block out, or
  // the next call would report ERROR_NOT_FOUND instead.
  EXPECT_EQ(OsError(buffer.ReleaseReadBuffer(0, kBlock + 1)), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OsError(buffer.ReleaseReadBuffer(0, 0)), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(BlockBufferTest, ProgressReportsReachTheTarget) {
  CUserGeneration target(k, u"3\\p.bin", 0, 1, 1);
  target.SetByteCount(8 * kBlock);
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&target, nullptr, false).Succeeded());

  // The arguments are status, start, count and position. An explicit position inside the range,
  // here 3 * kBlock, is taken as it is.
  EXPECT_TRUE(buffer.UpdateRestoreProgress(0, kBlock, 4 * kBlock, 3 * kBlock).Succeeded());
  EXPECT_EQ(buffer.GetRestorePosition(), 3u * kBlock);
  // Without a position a successful report stands at the end of its range: kBlock + 4 * kBlock = 5
  // * kBlock.
  EXPECT_TRUE(buffer.UpdateRestoreProgress(0, kBlock, 4 * kBlock).Succeeded());
  EXPECT_EQ(buffer.GetRestorePosition(), 5u * kBlock);
  // With a non-zero status and no position, the position stays at the start of the range, kBlock.
  EXPECT_TRUE(buffer.UpdateRestoreProgress(1223, kBlock, 4 * kBlock).Succeeded());
  EXPECT_EQ(buffer.GetRestorePosition(), ULONGLONG(kBlock));
  const auto reports = target.GetProgressReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].osStatus, 1223u);
  EXPECT_EQ(reports[1].position, 5u * kBlock);

  // The range of the first two runs from 4096 to 8192; one position lies below it and the other,
  // 12288, above. In the third, start plus count wraps around 64 bits to 1.
  struct Bad {
    ULONGLONG start, count, position;
  } bad[] = {{kBlock, kBlock, 0}, {kBlock, kBlock, 3 * kBlock}, {~0ull, 2, ~0ull}};
  for (const Bad& b : bad)
    EXPECT_EQ(OsError(buffer.UpdateRestoreProgress(0, b.start, b.count, b.position)), DWORD(ERROR_INVALID_PARAMETER));
  // Refused reports do not reach the target, so it still has the three from above.
  EXPECT_EQ(target.GetProgressReports().size(), 3u);

  EXPECT_TRUE(buffer.UpdateArchiveProgress(10, 100).Succeeded());
  ULONGLONG done = 0, total = 0;
  target.GetArchiveProgress(done, total);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(total, 100u);
  // More done than there is in total is refused.
  EXPECT_EQ(OsError(buffer.UpdateArchiveProgress(101, 100)), DWORD(ERROR_INVALID_PARAMETER));
}

// ---------------------------------------------------------------------------------------------
// Catalogue copies and read streams

TEST_F(BlockBufferTest, CatalogueCopyRoundTripsThroughSystemFiles) {
  CVolume* volume = t.MakeVolume(CString(u"V"));
  for (int i = 0; i < 200; ++i) {
    KvTestRecord r(kv::Format(u"file-%d", i).GetString(), ULONGLONG(i));
    ASSERT_TRUE(volume->AppendCatalogue(r).Succeeded());
  }
  const CString id = volume->GetID().ToString();
  CFileListHandle handle = volume->GetCatalogue()->Handle();
  ASSERT_TRUE(handle.IsValid());
  // The size is taken after all 200 records are appended, so the vector covers the whole catalogue
  // and can serve as the reference for both directions.
  std::vector<BYTE> catalogue(std::size_t(handle.GetSize()));
  DWORD got = 0;
  ASSERT_EQ(handle.Read(0, catalogue.data(), DWORD(catalogue.size()), &got), 0u);
  ASSERT_EQ(got, catalogue.size());

  // Upload side: the system file reads the catalogue's committed bytes.
  std::vector<BYTE> uploaded;
  {
    auto* copy = new CSystemFile(&t.System(), id, CString(u"KVB"));
    ASSERT_TRUE(copy->Attach(handle).Succeeded());
    EXPECT_NE(copy->GetModificationTime(), 0u);
    // Two blocks of 1024, so each block is released inside the loop to make room for those that
    // follow.
    CBlockBuffer buffer(&t.System(), 1024, 0, 2048, nullptr);
    ASSERT_TRUE(buffer.Append(copy, nullptr).Succeeded());
    EXPECT_EQ(buffer.GetSystemFile(), copy);
    EXPECT_EQ(buffer.GetFragmentFile(), nullptr);
    ASSERT_EQ(buffer.GetByteCount(), catalogue.size());
    for (ULONGLONG offset = 0; offset < buffer.GetByteCount();) {
      BYTE* data = nullptr;
      DWORD length = 0;
      ASSERT_TRUE(buffer.GetWriteBuffer(offset, 0, data, length).Succeeded());
      uploaded.insert(uploaded.end(), data, data + length);
      ASSERT_TRUE(buffer.ReleaseData(offset, length).Succeeded());
      offset += length;
    }
  }  // the buffer deletes the system file it owns
  EXPECT_EQ(uploaded, catalogue);

  // Download side: a new local copy in the data directory, filled block by block.
  auto* local = new CSystemFile(&t.System(), id, CString(u"KVB"));
  bool created = false;
  ASSERT_TRUE(local->Create(created).Succeeded());
  ASSERT_TRUE(created);
  // The size is set before Append, so the buffer knows how many bytes the new, empty file is to
  // receive.
  ASSERT_TRUE(local->SetFileSize(uploaded.size()).Succeeded());
  // The path is copied now because the buffer deletes local when its scope ends, and the file is
  // read only after that.
  const std::string path = local->GetPath();
  {
    CBlockBuffer buffer(&t.System(), 1024, 0, 4096, nullptr);
    ASSERT_TRUE(buffer.Append(local, nullptr).Succeeded());
    for (ULONGLONG offset = 0; offset < uploaded.size(); offset += 1024) {
      BYTE* data = nullptr;
      DWORD length = 0;
      ASSERT_TRUE(buffer.GetReadBuffer(offset, 0, data, length).Succeeded());
      // Only the length is cut for the last block. The rest of the block needs no zeroing, since
      // no more than the length reported to ReleaseReadBuffer goes to the file.
      length = DWORD(std::min<ULONGLONG>(length, uploaded.size() - offset));
      std::copy(uploaded.begin() + std::ptrdiff_t(offset), uploaded.begin() + std::ptrdiff_t(offset + length), data);
      ASSERT_TRUE(buffer.ReleaseReadBuffer(offset, length).Succeeded());
      ASSERT_TRUE(buffer.FlushBlocks(offset).Succeeded());
      ASSERT_TRUE(buffer.ReleaseData(offset, length).Succeeded());
    }
  }
  EXPECT_EQ(ReadFile(path), catalogue);
}

TEST_F(BlockBufferTest, ReadStreamFillsItsFileAndNoMore) {
  const std::string path = t.Folder() + "/stream.bin";
  const std::vector<BYTE> source = Pattern(2 * kBlock + 5, 9);
  // 8197 bytes, two full blocks and five bytes. The stream is a local variable declared before the
  // buffer, so it outlives it.
  CBlockBuffer::CStream stream(path, source.size());
  CBlockBuffer buffer(&t.System(), kBlock, 0, 8 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&stream).Succeeded());
  EXPECT_EQ(buffer.GetStream(), &stream);
  EXPECT_EQ(buffer.GetByteCount(), source.size());
  for (ULONGLONG offset = 0; offset < source.size(); offset += kBlock) {
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(buffer.GetReadBuffer(offset, 0, data, length).Succeeded());
    length = DWORD(std::min<ULONGLONG>(length, source.size() - offset));
    std::copy(source.begin() + std::ptrdiff_t(offset), source.begin() + std::ptrdiff_t(offset + length), data);
    // The blocks are only marked as arrived here; nothing may reach the file until they are
    // flushed below.
    ASSERT_TRUE(buffer.ReleaseReadBuffer(offset, length).Succeeded());
  }
  // One flush writes all three, lowest first.
  ASSERT_TRUE(buffer.FlushBlocks(2 * kBlock).Succeeded());
  // Flushing the highest block alone writes nothing, because blocks 0 and 1 have arrived but are
  // not flushed. Only the flush of block 0 lets all three go out.
  EXPECT_EQ(buffer.GetFlushedBytes(), 0u) << "not vouched for yet";
  ASSERT_TRUE(buffer.FlushBlocks(kBlock).Succeeded());
  ASSERT_TRUE(buffer.FlushBlocks(0).Succeeded());
  EXPECT_EQ(ReadFile(path), source);
  // Two bytes from offset 8196 would end at 8198, one past the size given to the stream, so the
  // write is refused as a whole.
  EXPECT_EQ(OsError(stream.WriteData(source.size() - 1, source.data(), 2)), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
