// An independent reader of ".KVT" trace files for the tests, written from the file, block and
// code layouts alone (bit order, field widths, record layout) and sharing no code with the
// library, so that a mistake made twice in the library's writer and reader cannot hide.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvt {

// --- coded block ----------------------------------------------------------------------------

struct CodedBlock {
  unsigned L = 0;
  std::uint32_t length[256] = {};
  std::uint32_t code[256] = {};
  std::vector<std::uint8_t> data;
  std::size_t bytesUsed = 0;  // whole bytes the block took, padding included
};

class BitReader {
 public:
  BitReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
  bool Read(unsigned bits, std::uint32_t& value) {
    value = 0;
    for (unsigned i = 0; i < bits; ++i) {
      const std::size_t byte = m_bit / 8;
      if (byte >= m_n) return false;
      const std::uint32_t b = (m_p[byte] >> (m_bit % 8)) & 1u;
      if (i < 32) value |= b << i;
      ++m_bit;
    }
    return true;
  }
  std::size_t BytesUsed() const { return (m_bit + 7) / 8; }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
  std::size_t m_bit = 0;
};

// Decodes one coded block at p[0..n); nullopt when it is truncated or a code matches nothing.
inline std::optional<CodedBlock> DecodeBlock(const std::uint8_t* p, std::size_t n) {
  CodedBlock b;
  BitReader r(p, n);
  std::uint32_t v;
  if (!r.Read(8, v)) return std::nullopt;
  b.L = v;
  for (int value = 0; value < 256; ++value) {
    if (!r.Read(b.L, b.length[value])) return std::nullopt;
    if (!r.Read(b.length[value], b.code[value])) return std::nullopt;
  }
  std::uint32_t count;
  if (!r.Read(32, count)) return std::nullopt;
  // A table with no code at all names no byte: only the block of one repeated value has one,
  // and the reader cannot tell which value that was.
  bool anyCode = false;
  for (int value = 0; value < 256; ++value) anyCode |= b.length[value] != 0;
  if (count > 0 && !anyCode) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t code = 0;
    int found = -1;
    for (unsigned depth = 1; depth <= 32 && found < 0; ++depth) {
      std::uint32_t bit;
      if (!r.Read(1, bit)) return std::nullopt;
      code |= bit << (depth - 1);
      for (int value = 0; value < 256; ++value)
        if (b.length[value] == depth && b.code[value] == code) {
          found = value;
          break;
        }
    }
    if (found < 0) return std::nullopt;
    b.data.push_back(std::uint8_t(found));
  }
  b.bytesUsed = r.BytesUsed();
  return b;
}

// --- trace block ----------------------------------------------------------------------------

struct Line {
  std::uint64_t number = 0;
  std::uint32_t messageId = 0;
  std::uint8_t sourceIndex = 0;
  std::uint64_t time = 0;  // milliseconds since 1970
  unsigned timeBytes = 0;
  std::vector<std::uint8_t> args;
};

inline std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The lines of one decoded block, numbered from first; false when the block is inconsistent.
inline bool ReadBlock(const std::vector<std::uint8_t>& block, std::uint64_t first, std::vector<Line>& lines) {
  if (block.size() < 2) return false;
  const std::size_t end = std::size_t(block[0]) | std::size_t(block[1]) << 8;
  if (end < 2 || end > block.size() || (block.size() - end) % 4 != 0) return false;
  std::vector<std::uint32_t> ids;
  for (std::size_t p = end; p < block.size(); p += 4) ids.push_back(U32(&block[p]));
  std::size_t pos = 2;
  std::uint64_t time = 0;
  for (std::uint64_t number = first; pos < end; ++number) {
    if (pos + 4 > end) return false;
    Line line;
    line.number = number;
    const std::uint8_t index = block[pos];
    if (index >= ids.size()) return false;
    line.messageId = ids[index];
    line.sourceIndex = block[pos + 1];
    const unsigned lengths = unsigned(block[pos + 2]) | unsigned(block[pos + 3]) << 8;
    const std::size_t argLength = lengths & 0x1FFF;
    line.timeBytes = (lengths >> 13) + 1;
    if (pos + 4 + line.timeBytes + argLength > end) return false;
    std::uint64_t delta = 0;
    for (unsigned i = 0; i < line.timeBytes; ++i) delta |= std::uint64_t(block[pos + 4 + i]) << (8 * i);
    time += delta;
    line.time = time;
    line.args.assign(block.begin() + std::ptrdiff_t(pos + 4 + line.timeBytes),
                     block.begin() + std::ptrdiff_t(pos + 4 + line.timeBytes + argLength));
    pos += 4 + line.timeBytes + argLength;
    lines.push_back(std::move(line));
  }
  return true;
}

// --- file -----------------------------------------------------------------------------------

struct File {
  std::vector<std::string> sources;
  std::map<std::string, std::string> properties;
  std::vector<std::uint64_t> bufferFirstLines;
  std::vector<Line> lines;
};

// Entries at the end of the header that hold "::" are the properties; the sources come first.
inline std::optional<File> ParseFile(const std::vector<std::uint8_t>& bytes) {
  File f;
  std::size_t pos = 0;
  if (bytes.empty()) return std::nullopt;
  const std::size_t count = bytes[pos++];
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::size_t n = bytes[pos++];
    if (pos + n > bytes.size()) return std::nullopt;
    entries.emplace_back(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + n));
    pos += n;
  }
  std::size_t split = entries.size();
  while (split > 0 && entries[split - 1].find("::") != std::string::npos) --split;
  f.sources.assign(entries.begin(), entries.begin() + std::ptrdiff_t(split));
  for (std::size_t i = split; i < entries.size(); ++i) {
    const std::size_t sep = entries[i].find("::");
    f.properties[entries[i].substr(0, sep)] = entries[i].substr(sep + 2);
  }
  while (pos < bytes.size()) {
    if (pos + 8 > bytes.size()) return std::nullopt;
    std::uint64_t first = U32(&bytes[pos]) | std::uint64_t(U32(&bytes[pos + 4])) << 32;
    pos += 8;
    auto block = DecodeBlock(bytes.data() + pos, bytes.size() - pos);
    if (!block) return std::nullopt;
    pos += block->bytesUsed;
    f.bufferFirstLines.push_back(first);
    if (!ReadBlock(block->data, first, f.lines)) return std::nullopt;
  }
  return f;
}

inline std::optional<File> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseFile(bytes);
}

}  // namespace kvt
