// Sizing of object blocks and of dispatched reads. Pure arithmetic on the file system's settings,
// kept apart so that every back-end sizes its objects the same way.
#pragma once

#include <cstdint>

namespace cloud {

constexpr std::uint32_t kMiB = 0x100000;

// ⌈a / b⌉ for b > 0. Written without a + b − 1, which wraps for object sizes near 2^64 and
// turns a huge count into 0; every block count of the cloud file system goes through here.
constexpr std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Settings the write side sizes blocks with.
struct BlockSizing {
  std::uint32_t uploadThreshold = 0;  // objects below this are sized to their content
  std::uint32_t blockSize = 0;        // the volume's block size
  std::uint32_t maxBlocks = 0;        // most blocks one object may have; 0 = no limit
};

// Block size of an object of `bytes` bytes. No object gets more than `maxBlocks` blocks: S3 and
// Azure refuse the part or block after their limit, so a file sized one block over could never
// be archived. The result is capped at 0xFFFFFFFF, the widest a 32-bit block size can be; only
// objects larger than maxBlocks × 0xFFFFFFFF bytes (far above any fragment the file systems
// accept) would still need more blocks than that.
std::uint32_t ObjectBlockSize(std::uint64_t bytes, const BlockSizing& s);

// Settings the read side dispatches with.
struct ReadDispatch {
  std::uint32_t transferUnit = 0x40000;  // granularity of reads; a power of two
  std::uint32_t transferSize = 0;        // size of one restore read
  std::uint32_t dispatchSize = 0;        // size of one dispatched read, 0 = derived
  std::uint32_t dispatchCount = 0;       // reads one transfer is split into, 0 = none
  std::uint32_t blockSize = 0;
};

// Size of one dispatched read of a transfer of `length` bytes out of an object of `total` bytes:
// always a multiple of the transfer unit, so a setting near 0xFFFFFFFF gives the largest
// multiple that fits 32 bits (0xFFFC0000 for a 256 KiB unit), not 0xFFFFFFFF.
std::uint32_t ReadDispatchSize(std::uint64_t total, std::uint64_t length, const ReadDispatch& s);

// The read settings divide by and mask with these values, so they are refused when set rather
// than discovered as a division by zero in the middle of a restore.
inline bool IsValidTransferUnit(std::uint32_t unit) { return unit != 0 && (unit & (unit - 1)) == 0; }
inline bool IsValidTransferSize(std::uint32_t size) { return size != 0; }

}  // namespace cloud
