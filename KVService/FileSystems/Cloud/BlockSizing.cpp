#include "BlockSizing.h"

namespace cloud {

namespace {

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

std::uint32_t Cap32(std::uint64_t v) { return v > 0xFFFFFFFEull ? 0xFFFFFFFFu : std::uint32_t(v); }

}  // namespace

std::uint32_t ObjectBlockSize(std::uint64_t bytes, const BlockSizing& s) {
  if (bytes < s.uploadThreshold) return bytes == 0 ? kMiB : Cap32(RoundUp(bytes, kMiB));

  // An unformatted volume has no block size yet: such an object is one block of its content.
  std::uint64_t size = s.blockSize != 0 ? s.blockSize : RoundUp(bytes == 0 ? 1 : bytes, kMiB);
  if (s.maxBlocks != 0 && (bytes + size - 1) / size > s.maxBlocks) {
    // The smallest whole-MiB size that fits the object into maxBlocks blocks: rounding
    // bytes / maxBlocks up (not down) before rounding to MiB is what keeps the count in bounds.
    size = RoundUp((bytes + s.maxBlocks - 1) / s.maxBlocks, kMiB);
  }
  return Cap32(size);
}

std::uint32_t ReadDispatchSize(std::uint64_t total, std::uint64_t length, const ReadDispatch& s) {
  // Invalid units are refused where they are set; this guard only keeps a bad value from
  // turning into a division by zero or a mask of garbage.
  const std::uint64_t unit = IsValidTransferUnit(s.transferUnit) ? s.transferUnit : 1;
  const std::uint64_t mask = ~(unit - 1);

  const std::uint64_t t = (s.transferSize != 0 && length != total) ? s.transferSize : s.blockSize;
  if (length < s.transferSize) return Cap32((unit - 1 + unit) & mask);

  std::uint64_t c;
  if (s.dispatchSize != 0)
    c = s.dispatchSize;
  else if (s.dispatchCount != 0)
    c = t / s.dispatchCount;
  else
    c = t;
  return Cap32((c + unit - 1) & mask);
}

}  // namespace cloud
