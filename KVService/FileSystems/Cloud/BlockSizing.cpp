#include "BlockSizing.h"

#include <algorithm>

namespace cloud {

namespace {

// Saturates rather than wrapping: a size that cannot be rounded within 64 bits is above the
// 32-bit cap anyway.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) {
  const std::uint64_t q = CeilDiv(v, unit);
  return q > ~std::uint64_t(0) / unit ? ~std::uint64_t(0) : q * unit;
}

std::uint32_t Cap32(std::uint64_t v) { return v > 0xFFFFFFFEull ? 0xFFFFFFFFu : std::uint32_t(v); }

}  // namespace

std::uint32_t ObjectBlockSize(std::uint64_t bytes, const BlockSizing& s) {
  if (bytes < s.uploadThreshold) return bytes == 0 ? kMiB : Cap32(RoundUp(bytes, kMiB));

  // An unformatted volume has no block size yet: such an object is one block of its content.
  std::uint64_t size = s.blockSize != 0 ? s.blockSize : RoundUp(bytes == 0 ? 1 : bytes, kMiB);
  // Reaching the limit already switches to the count-derived size: it is a whole MiB, which a
  // block size set to an odd value is not.
  if (s.maxBlocks != 0 && CeilDiv(bytes, size) >= s.maxBlocks) {
    // The smallest whole-MiB size that fits the object into maxBlocks blocks: rounding
    // bytes / maxBlocks up (not down) before rounding to MiB is what keeps the count in bounds.
    size = RoundUp(CeilDiv(bytes, s.maxBlocks), kMiB);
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
  // c is at most 0xFFFFFFFF, so rounding up stays within 64 bits; past 32 bits it is held to
  // the largest multiple of the unit that a 32-bit size can carry.
  return std::uint32_t(std::min<std::uint64_t>((c + unit - 1) & mask, 0xFFFFFFFFull & mask));
}

}  // namespace cloud
