// The prefix code that trace buffers are stored in (".KVT" files).
//
// Each block is coded on its own, with its code table in front of the coded bytes, so that any
// block of a file can be decoded without state from the blocks before it. The code is not an
// optimal Huffman code: an adaptive frequency model keeps the byte values sorted by frequency,
// and the code tree comes from splitting that sorted list where the cumulative count halves.
// The coded form is a stored format: files written years ago must still decode, so the model,
// the split and the bit order below may not change.
//
// Coded block, a bit stream written least significant bit first, bits filling each byte from
// bit 0 to bit 7, the last byte padded with 0 bits:
//   L (8 bits): bits needed to write the longest code length;
//   for each byte value 0..255: its code length n (L bits), then its code (n bits; bit i of the
//   code is the branch taken at depth i);
//   the number of data bytes (32 bits);
//   the code of each data byte in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Win/WinTypes.h"

namespace svc {

class CHuffmanBase {
 public:
  virtual ~CHuffmanBase();

  // A bit writer. It writes into an area that the caller supplies (the coder writes straight
  // into a mapped file) or, without one, into a chain of 4096-byte blocks it allocates as they
  // fill.
  class CBitBuffer {
   public:
    static constexpr std::size_t kChainBlock = 4096;

    CBitBuffer();
    // Writes into [area, area + size); bits beyond the area are counted but not stored, so a
    // caller that sized the area wrongly sees it in BitCount() rather than in a corrupted heap.
    CBitBuffer(BYTE* area, std::size_t size);
    CBitBuffer(const CBitBuffer&) = delete;
    CBitBuffer& operator=(const CBitBuffer&) = delete;

    // Writes the low `bits` bits of value, least significant first (0 bits beyond bit 31).
    void Write(std::uint32_t value, unsigned bits);
    // Writes the current partial byte, padded with 0 bits.
    void Flush();

    std::uint64_t BitCount() const { return m_bits; }
    // Whole bytes written so far (a partial byte counts once Flush has run).
    std::size_t ByteCount() const { return m_bytes; }
    // The bytes written into the chain (empty when writing into a caller's area).
    std::vector<BYTE> ChainBytes() const;

   private:
    void PutByte(BYTE b);

    BYTE* m_area = nullptr;
    std::size_t m_areaSize = 0;
    std::vector<std::unique_ptr<BYTE[]>> m_chain;
    std::size_t m_bytes = 0;
    std::uint64_t m_bits = 0;
    BYTE m_current = 0;
    unsigned m_bitIndex = 0;
  };
};

class CHuffmanCoder : public CHuffmanBase {
 public:
  class CRep;

  CHuffmanCoder();
  ~CHuffmanCoder() override;
  // Copies share one representation (one model, one table).
  CHuffmanCoder(const CHuffmanCoder&);
  CHuffmanCoder& operator=(const CHuffmanCoder&);

  // Builds the model and the code table for this block; returns (and keeps) its coded size in
  // bytes.
  DWORD Prepare(const BYTE* data, DWORD length);
  // Writes the coded block of the last prepared table into output, which holds at least the
  // coded size that Prepare returned for these same bytes.
  void Encode(const BYTE* data, DWORD length, BYTE* output);

  // The table of the last Prepare, for tests and tools: code length and code per byte value,
  // and L.
  DWORD GetCodeLength(BYTE value) const;
  DWORD GetCode(BYTE value) const;
  DWORD GetLengthBits() const;
  DWORD GetCodedSize() const;

 private:
  std::shared_ptr<CRep> m_rep;
};

}  // namespace svc
