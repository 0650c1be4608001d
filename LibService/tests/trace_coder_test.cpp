// The block coder of trace files, bit for bit: hand-made streams for small blocks, and every
// other block read back by the independent reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LibService/HuffmanCoder.h"
#include "trace_kvt_reader.h"

using svc::CHuffmanBase;
using svc::CHuffmanCoder;

namespace {

std::vector<BYTE> Encode(CHuffmanCoder& coder, const std::vector<BYTE>& data) {
  const DWORD size = coder.Prepare(data.data(), DWORD(data.size()));
  // One guard byte past the coded size catches a writer that runs over.
  std::vector<BYTE> out(size + 1, 0xA5);
  coder.Encode(data.data(), DWORD(data.size()), out.data());
  EXPECT_EQ(out.back(), 0xA5) << "the coder wrote past its coded size";
  out.pop_back();
  return out;
}

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// Builds a bit stream as the coded-block table lays it out: values least significant bit
// first, bits filling each byte from bit 0.
struct Bits {
  std::vector<BYTE> bytes;
  std::size_t bit = 0;
  void Put(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++bit) {
      if (bit / 8 == bytes.size()) bytes.push_back(0);
      if ((value >> i) & 1u) bytes[bit / 8] |= BYTE(1u << (bit % 8));
    }
  }
};

}  // namespace

TEST(TraceCoder, SmallBlockIsCodedBitForBit) {
  // aaaaabbbc: a is the 1-bit code 0; b the 2-bit code whose first bit is 1 and second 0;
  // c the 2-bit code 1, 1; L = 2; 570 bits in 72 bytes.
  CHuffmanCoder coder;
  const auto coded = Encode(coder, Bytes("aaaaabbbc"));
  EXPECT_EQ(coder.GetLengthBits(), 2u);

  Bits expected;
  expected.Put(2, 8);
  for (int v = 0; v < 256; ++v) {
    if (v == 'a') {
      expected.Put(1, 2);
      expected.Put(0b0, 1);
    } else if (v == 'b') {
      expected.Put(2, 2);
      expected.Put(0b01, 2);  // first bit (depth 0) 1, second 0
    } else if (v == 'c') {
      expected.Put(2, 2);
      expected.Put(0b11, 2);
    } else {
      expected.Put(0, 2);
    }
  }
  expected.Put(9, 32);
  for (char c : std::string("aaaaabbbc")) {
    if (c == 'a') expected.Put(0b0, 1);
    if (c == 'b') expected.Put(0b01, 2);
    if (c == 'c') expected.Put(0b11, 2);
  }
  ASSERT_EQ(expected.bit, 570u);
  EXPECT_EQ(coded.size(), 72u);
  EXPECT_EQ(coded, expected.bytes);
}

TEST(TraceCoder, EdgeBlocks) {
  // Each byte value once: a balanced tree of 8-bit codes.
  std::vector<BYTE> all(256);
  for (int i = 0; i < 256; ++i) all[i] = BYTE(i);
  CHuffmanCoder coder;
  auto coded = Encode(coder, all);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(coder.GetCodeLength(BYTE(v)), 8u) << v;
  EXPECT_EQ(coder.GetLengthBits(), 4u);
  EXPECT_EQ(coded.size(), (8 + 256 * 4 + 256 * 8 + 32 + 256 * 8 + 7) / 8u);
  auto decoded = kvt::DecodeBlock(coded.data(), coded.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, all);

  // One value repeated: length 0, so its bytes take no bits: L, 256 empty lengths of 0 bits,
  // the count, nothing else.
  coded = Encode(coder, std::vector<BYTE>(1000, 'x'));
  EXPECT_EQ(coder.GetCodeLength('x'), 0u);
  EXPECT_EQ(coder.GetLengthBits(), 0u);
  Bits expected;
  expected.Put(0, 8);
  expected.Put(1000, 32);
  EXPECT_EQ(coded, expected.bytes);

  // An empty block: the table and a count of 0.
  coded = Encode(coder, {});
  EXPECT_EQ(coded, std::vector<BYTE>(5, 0));

  // Values that never occur get length 0 and no code bits; the count is a full 32 bits even for
  // a two-byte block.
  coded = Encode(coder, {7, 9});
  for (int v = 0; v < 256; ++v) EXPECT_EQ(coder.GetCodeLength(BYTE(v)), (v == 7 || v == 9) ? 1u : 0u) << v;
  expected = Bits();
  expected.Put(1, 8);
  for (int v = 0; v < 256; ++v) {
    expected.Put(v == 7 || v == 9 ? 1 : 0, 1);
    // 7 took position 1 (code 0); 9 came next, to the front of the values seen once (code 1).
    if (v == 7 || v == 9) expected.Put(v == 9 ? 1 : 0, 1);
  }
  expected.Put(2, 32);
  expected.Put(0, 1);
  expected.Put(1, 1);
  EXPECT_EQ(coded, expected.bytes);
}

TEST(TraceCoder, BlocksDecodeAndRepeat) {
  std::mt19937 random(14);
  std::vector<std::vector<BYTE>> blocks;
  blocks.push_back(Bytes("The service KVBlobTide started; 12 volumes, 3 accounts, poll 60 s."));
  std::vector<BYTE> noise(16384);
  for (auto& b : noise) b = BYTE(random());
  blocks.push_back(noise);
  // Skewed counts give long codes.
  std::vector<BYTE> skewed;
  for (int v = 0; v < 20; ++v)
    for (int k = 0; k < (1 << (v % 12)); ++k) skewed.push_back(BYTE(v * 13));
  std::shuffle(skewed.begin(), skewed.end(), random);
  blocks.push_back(skewed);
  blocks.push_back({0, 1});

  for (const auto& block : blocks) {
    CHuffmanCoder first, second;
    const auto coded = Encode(first, block);
    EXPECT_EQ(Encode(second, block), coded) << "the same bytes must code the same";
    auto decoded = kvt::DecodeBlock(coded.data(), coded.size());
    ASSERT_TRUE(decoded) << block.size();
    EXPECT_EQ(decoded->data, block);
    EXPECT_EQ(decoded->bytesUsed, coded.size());
  }
}

TEST(TraceCoder, BitBufferChainMatchesArea) {
  CHuffmanBase::CBitBuffer chain;
  std::vector<BYTE> area(3 * CHuffmanBase::CBitBuffer::kChainBlock);
  CHuffmanBase::CBitBuffer direct(area.data(), area.size());
  std::mt19937 random(7);
  while (chain.BitCount() < 8 * (2 * CHuffmanBase::CBitBuffer::kChainBlock + 100)) {
    const unsigned n = random() % 33;
    const std::uint32_t v = std::uint32_t(random());
    chain.Write(v, n);
    direct.Write(v, n);
  }
  chain.Flush();
  direct.Flush();
  const auto bytes = chain.ChainBytes();
  ASSERT_EQ(bytes.size(), direct.ByteCount());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), area.begin()));
}
