// The block coder of ".KVT" files. The model and the split are kept exactly as files were
// always written: a decoder of old files reads the code table from the block itself, but a
// change in how ties or splits fall would make today's files differ from the ones tools and
// tests compare against.
#include "LibService/HuffmanCoder.h"

#include <algorithm>
#include <cstring>

namespace svc {

CHuffmanBase::~CHuffmanBase() = default;

// --- bit writer ----------------------------------------------------------------------------

CHuffmanBase::CBitBuffer::CBitBuffer() = default;

CHuffmanBase::CBitBuffer::CBitBuffer(BYTE* area, std::size_t size) : m_area(area), m_areaSize(size) {}

void CHuffmanBase::CBitBuffer::PutByte(BYTE b) {
  if (m_area) {
    if (m_bytes < m_areaSize) m_area[m_bytes] = b;
  } else {
    const std::size_t block = m_bytes / kChainBlock;
    if (block == m_chain.size()) m_chain.push_back(std::make_unique<BYTE[]>(kChainBlock));
    m_chain[block][m_bytes % kChainBlock] = b;
  }
  ++m_bytes;
}

void CHuffmanBase::CBitBuffer::Write(std::uint32_t value, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    if (i < 32 && ((value >> i) & 1u)) m_current = BYTE(m_current | (1u << m_bitIndex));
    ++m_bits;
    if (++m_bitIndex == 8) {
      PutByte(m_current);
      m_current = 0;
      m_bitIndex = 0;
    }
  }
}

void CHuffmanBase::CBitBuffer::Flush() {
  if (m_bitIndex == 0) return;
  PutByte(m_current);
  m_current = 0;
  m_bitIndex = 0;
}

std::vector<BYTE> CHuffmanBase::CBitBuffer::ChainBytes() const {
  std::vector<BYTE> out;
  if (m_area) return out;
  out.reserve(m_bytes);
  for (std::size_t i = 0; i < m_bytes; ++i) out.push_back(m_chain[i / kChainBlock][i % kChainBlock]);
  return out;
}

// --- coder ---------------------------------------------------------------------------------

class CHuffmanCoder::CRep {
 public:
  static constexpr int kPositions = 258;

  // Frequency model: positions 1..256 hold the byte values sorted by frequency, highest first.
  // F[0] is 0 so that the search for the front of a group of equal counts stops at position 1.
  DWORD F[kPositions];
  DWORD C[kPositions];  // C[i]: sum of F over the positions above i
  int positionOf[256];
  int valueAt[kPositions];
  int max = 0;

  DWORD length[256];
  DWORD code[256];
  DWORD L = 0;
  DWORD codedSize = 0;

  void StartModel() {
    F[0] = 0;
    for (int i = 1; i < kPositions; ++i) F[i] = 1;
    for (int i = 0; i < kPositions; ++i) C[i] = DWORD(257 - i);
    for (int v = 0; v < 256; ++v) {
      positionOf[v] = v + 1;
      valueAt[v + 1] = v;
    }
    valueAt[0] = -1;
    valueAt[257] = -1;
    max = 0;
  }

  void Update(BYTE v) {
    int p = positionOf[v];
    if (F[p - 1] == F[p]) {
      int i = p - 1;
      while (F[i - 1] == F[p]) --i;
      const int other = valueAt[i];
      valueAt[i] = v;
      valueAt[p] = other;
      positionOf[v] = i;
      positionOf[other] = p;
      p = i;
    }
    max = std::max(max, p);
    ++F[p];
    for (int j = 0; j < p; ++j) ++C[j];
  }

  // Codes are 32-bit; only blocks far larger than a trace block could grow a deeper tree.
  static DWORD Bit(DWORD depth) { return depth < 32 ? (1u << depth) : 0; }

  void Build(int lo, int hi, DWORD depth, DWORD c) {
    if (lo == hi) {
      length[valueAt[lo]] = depth;
      code[valueAt[lo]] = c;
      return;
    }
    if (hi == lo + 1) {
      length[valueAt[lo]] = depth + 1;
      code[valueAt[lo]] = c;
      length[valueAt[hi]] = depth + 1;
      code[valueAt[hi]] = c | Bit(depth);
      return;
    }
    const DWORD target = C[hi] + (C[lo] - C[hi]) / 2;
    int f = lo, g = hi, mid = lo + (hi - lo) / 2;
    for (;;) {
      if (C[mid] > target) {
        f = mid;
      } else if (C[mid] < target) {
        g = mid;
      } else {
        break;
      }
      mid = f + (g - f) / 2;
      if (g - f <= 1) break;
    }
    Build(lo, mid, depth + 1, c);
    Build(mid + 1, hi, depth + 1, c | Bit(depth));
  }
};

CHuffmanCoder::CHuffmanCoder() : m_rep(std::make_shared<CRep>()) {
  std::memset(m_rep->length, 0, sizeof m_rep->length);
  std::memset(m_rep->code, 0, sizeof m_rep->code);
}
CHuffmanCoder::~CHuffmanCoder() = default;
CHuffmanCoder::CHuffmanCoder(const CHuffmanCoder&) = default;
CHuffmanCoder& CHuffmanCoder::operator=(const CHuffmanCoder&) = default;

DWORD CHuffmanCoder::Prepare(const BYTE* data, DWORD length) {
  CRep& r = *m_rep;
  r.StartModel();
  for (DWORD i = 0; i < length; ++i) r.Update(data[i]);

  std::memset(r.length, 0, sizeof r.length);
  std::memset(r.code, 0, sizeof r.code);
  if (r.max >= 1) r.Build(1, r.max, 0, 0);

  std::uint64_t codeBits = 0, dataBits = 0;
  DWORD longest = 0;
  for (int v = 0; v < 256; ++v) {
    const DWORD n = r.length[v];
    const DWORD occurrences = r.F[r.positionOf[v]] - 1;
    codeBits += n;
    dataBits += std::uint64_t(n) * occurrences;
    longest = std::max(longest, n);
  }
  r.L = 0;
  while (longest >> r.L) ++r.L;
  r.codedSize = DWORD((8 + 256ull * r.L + codeBits + 32 + dataBits + 7) / 8);
  return r.codedSize;
}

void CHuffmanCoder::Encode(const BYTE* data, DWORD length, BYTE* output) {
  const CRep& r = *m_rep;
  CBitBuffer bits(output, r.codedSize);
  bits.Write(r.L, 8);
  for (int v = 0; v < 256; ++v) {
    bits.Write(r.length[v], unsigned(r.L));
    bits.Write(r.code[v], unsigned(r.length[v]));
  }
  bits.Write(length, 32);
  for (DWORD i = 0; i < length; ++i) bits.Write(r.code[data[i]], unsigned(r.length[data[i]]));
  bits.Flush();
}

DWORD CHuffmanCoder::GetCodeLength(BYTE value) const { return m_rep->length[value]; }
DWORD CHuffmanCoder::GetCode(BYTE value) const { return m_rep->code[value]; }
DWORD CHuffmanCoder::GetLengthBits() const { return m_rep->L; }
DWORD CHuffmanCoder::GetCodedSize() const { return m_rep->codedSize; }

}  // namespace svc
