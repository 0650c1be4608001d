#include <gtest/gtest.h>

#include "BlockSizing.h"

namespace {

using cloud::BlockSizing;
using cloud::ObjectBlockSize;
using cloud::ReadDispatch;
using cloud::ReadDispatchSize;

constexpr std::uint64_t k100MiB = 0x6400000;

TEST(ObjectBlockSize, Table) {
  const BlockSizing s{0x6400000, 0x6400000, 10000};
  struct Case {
    std::uint64_t bytes;
    std::uint32_t expected;
  } cases[] = {
      {0, 0x100000},
      {1, 0x100000},
      {0x100001, 0x200000},
      {0x63FFFFF, 0x6400000},
      {0x6400000, 0x6400000},
      {10000 * k100MiB, 0x6400000},        // exactly the maximum count of full blocks
      {2000000000000ull, 0xBF00000},       // 200000000 per block, rounded up to 191 MiB
      {10000 * k100MiB + 1, 0x6500000},    // one byte more must not make block 10001
      {42949672960000ull, 0xFFFFFFFF},     // the 32-bit cap
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectBlockSize(c.bytes, s), c.expected) << c.bytes;
}

TEST(ObjectBlockSize, LimitReachedAndSizesNear64Bits) {
  constexpr std::uint32_t kOdd = 0x6480000;  // 100.5 MiB, not a whole MiB
  constexpr std::uint64_t kMax = ~std::uint64_t(0);
  struct Case {
    BlockSizing s;
    std::uint64_t bytes;
    std::uint32_t expected;
  } cases[] = {
      // Exactly the maximum count of odd blocks reaches the limit: the whole-MiB size derived
      // from the count (10000 × 100.5 MiB / 10000 = 100.5 MiB, rounded up to 101 MiB).
      {{kOdd, kOdd, 10000}, 10000ull * kOdd, 105906176},
      {{kOdd, kOdd, 10000}, 9999ull * kOdd, kOdd},
      // ⌈a / B⌉ must not wrap to 0 and leave a huge object at the configured size.
      {{0x6400000, 0x6400000, 10000}, kMax, 0xFFFFFFFF},
      {{0x6400000, 0x6400000, 10000}, kMax - 0x6400000 + 2, 0xFFFFFFFF},
      // Rounding ⌈a / M⌉ up to a MiB must not wrap either.
      {{0, 0x100000, 1}, kMax - 0x100000 + 2, 0xFFFFFFFF},
      // Nor the size of an unformatted volume's one block (a wrap there left a block size of 0
      // to divide by).
      {{0, 0, 10000}, kMax, 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectBlockSize(c.bytes, c.s), c.expected) << c.bytes;
}

TEST(CeilDiv, NoWrapNear64Bits) {
  constexpr std::uint64_t kMax = ~std::uint64_t(0);
  EXPECT_EQ(cloud::CeilDiv(0, 7), 0u);
  EXPECT_EQ(cloud::CeilDiv(14, 7), 2u);
  EXPECT_EQ(cloud::CeilDiv(15, 7), 3u);
  EXPECT_EQ(cloud::CeilDiv(kMax, 1), kMax);
  EXPECT_EQ(cloud::CeilDiv(kMax, 0xFFFFFFFF), 0x100000001u);  // (2^32 − 1)(2^32 + 1)
  EXPECT_EQ(cloud::CeilDiv(kMax, 0x100000), 0x100000000000u);
}

TEST(ObjectBlockSize, NoObjectHasMoreThanTheMaximumBlockCount) {
  const BlockSizing s{0x6400000, 0x6400000, 10000};
  for (std::uint64_t bytes : std::initializer_list<std::uint64_t>{10000 * k100MiB - 1, 10000 * k100MiB + 1, 10000 * k100MiB + 0x100000,
                              12345678901234ull, 3000000000000ull, 9999999999999ull}) {
    const std::uint64_t b = ObjectBlockSize(bytes, s);
    EXPECT_LE(cloud::CeilDiv(bytes, b), 10000u) << bytes;
    EXPECT_EQ(b % 0x100000, 0u) << bytes;
  }
}

TEST(ObjectBlockSize, UnsetBlockSizeOrLimitIsGuarded) {
  // Unformatted volume: one block of the content; no limit: the block size alone.
  EXPECT_EQ(ObjectBlockSize(0x250000, BlockSizing{0, 0, 10000}), 0x300000u);
  EXPECT_EQ(ObjectBlockSize(50 * k100MiB, BlockSizing{0, 0x6400000, 0}), 0x6400000u);
}

TEST(ReadDispatchSize, Table) {
  const ReadDispatch s{0x40000, 0x2000000, 0, 8, 0x6400000};
  ReadDispatch fixedSize = s;
  fixedSize.dispatchSize = 1000000;
  struct Case {
    const ReadDispatch* s;
    std::uint64_t total, length;
    std::uint32_t expected;
  } cases[] = {
      {&s, k100MiB, 0x100000, 0x40000},
      {&s, k100MiB, 0x4000000, 0x400000},   // 32 MiB / 8
      {&s, k100MiB, k100MiB, 0xC80000},     // block size / 8
      {&fixedSize, k100MiB, 0x2000000, 0x100000},
      {&fixedSize, k100MiB, k100MiB, 0x100000},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDispatchSize(c.total, c.length, *c.s), c.expected) << c.length;
}

TEST(ReadDispatchSize, StaysAMultipleOfTheUnitAtThe32BitCap) {
  struct Case {
    ReadDispatch s;
    std::uint32_t expected;
  } cases[] = {
      {{0x40000, 0x2000000, 0xFFFFFFFF, 8, 0x6400000}, 0xFFFC0000},
      {{0x40000, 0x2000000, 0xFFFC0001, 8, 0x6400000}, 0xFFFC0000},
      {{0x40000, 0x2000000, 0xFFFC0000, 8, 0x6400000}, 0xFFFC0000},
      {{0x40000, 0x2000000, 0, 1, 0xFFFFFFFF}, 0xFFFC0000},   // block size / 1
      {{0x100000, 0x2000000, 0xFFFFFFFF, 8, 0x6400000}, 0xFFF00000},
      {{1, 0x2000000, 0xFFFFFFFF, 8, 0x6400000}, 0xFFFFFFFF},  // a unit of 1 divides anything
  };
  for (const auto& c : cases) {
    const std::uint32_t got = ReadDispatchSize(k100MiB, k100MiB, c.s);
    EXPECT_EQ(got, c.expected) << c.s.dispatchSize << " " << c.s.transferUnit;
    EXPECT_EQ(got % c.s.transferUnit, 0u);
  }
}

TEST(ReadDispatchSize, SettingsThatWouldDivideByZeroAreRefused) {
  EXPECT_FALSE(cloud::IsValidTransferUnit(0));
  EXPECT_FALSE(cloud::IsValidTransferUnit(0x30000));
  EXPECT_TRUE(cloud::IsValidTransferUnit(0x40000));
  EXPECT_FALSE(cloud::IsValidTransferSize(0));
}

}  // namespace
