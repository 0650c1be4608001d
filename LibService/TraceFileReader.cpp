// The reader of ".KVT" trace files. See TraceFileReader.h; the layouts are in TraceFile.h (file,
// block and line record), HuffmanCoder.h (coded block) and TraceLogger.h (packed arguments).
#include "LibService/TraceFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "LibService/TraceFile.h"
#include "Win/Coding.h"
#include "Win/Utf.h"

namespace svc {

namespace {

using State = CTraceFileContents::State;

// Why reading stops: where, and whether the bytes ran out or did not hold.
struct CStop {
  bool cut = false;
  std::size_t at = 0;
  std::string problem;
};

// Bits least significant first, filling each byte from bit 0 to bit 7 (HuffmanCoder.h).
class CBitReader {
 public:
  CBitReader(const BYTE* data, std::size_t size) : m_data(data), m_bits(std::uint64_t(size) * 8) {}

  // False when the bytes end first. A value with a bit set beyond the 32 a field can mean (a
  // length read in up to 255 bits) reads as 0xFFFFFFFF, which no field allows.
  bool Read(unsigned count, std::uint32_t& value) {
    value = 0;
    if (m_bits - m_at < count) return false;
    bool beyond = false;
    for (unsigned i = 0; i < count; ++i, ++m_at) {
      if (!((m_data[m_at / 8] >> (m_at % 8)) & 1u)) continue;
      if (i < 32)
        value |= std::uint32_t(1) << i;
      else
        beyond = true;
    }
    if (beyond) value = 0xFFFFFFFF;
    return true;
  }
  bool ReadBit(unsigned& bit) {
    if (m_at == m_bits) return false;
    bit = (m_data[m_at / 8] >> (m_at % 8)) & 1u;
    ++m_at;
    return true;
  }
  // The bits left in the last byte begun, which the writer pads with zeros.
  bool PaddingIsZero() const {
    if (m_at % 8 == 0) return true;
    return (m_data[m_at / 8] >> (m_at % 8)) == 0;
  }
  std::size_t BytesUsed() const { return std::size_t((m_at + 7) / 8); }
  std::uint64_t BitsLeft() const { return m_bits - m_at; }

 private:
  const BYTE* m_data;
  std::uint64_t m_bits;
  std::uint64_t m_at = 0;
};

// The code table of a block as a binary tree: a leaf per byte value that has a code. The writer's
// codes come from splitting a sorted list, so they form a prefix code; a table that is not one
// names no bytes.
class CCodeTree {
 public:
  CCodeTree() { m_nodes.push_back(Node{}); }

  bool Add(std::uint32_t code, unsigned length, BYTE value) {
    int at = 0;
    for (unsigned depth = 0; depth < length; ++depth) {
      if (m_nodes[std::size_t(at)].value >= 0) return false;  // a shorter code is a prefix of this one
      const unsigned bit = (code >> depth) & 1u;
      int next = m_nodes[std::size_t(at)].child[bit];
      if (next == 0) {
        next = int(m_nodes.size());
        m_nodes[std::size_t(at)].child[bit] = next;
        m_nodes.push_back(Node{});
      }
      at = next;
    }
    Node& leaf = m_nodes[std::size_t(at)];
    if (leaf.value >= 0 || leaf.child[0] != 0 || leaf.child[1] != 0) return false;
    leaf.value = value;
    return true;
  }
  bool Empty() const { return m_nodes.size() == 1; }
  // True when every branch leads to a code. The writer's codes split a sorted list in two at every
  // level, so its trees have no branch without code; a table with one has lost or changed a code.
  bool Complete() const {
    for (const Node& node : m_nodes)
      if (node.value < 0 && (node.child[0] == 0 || node.child[1] == 0)) return false;
    return true;
  }

  // 1: a byte decoded; 0: the bits ended; -1: the bits take a branch no code has.
  int Decode(CBitReader& bits, BYTE& value) const {
    int at = 0;
    while (m_nodes[std::size_t(at)].value < 0) {
      unsigned bit = 0;
      if (!bits.ReadBit(bit)) return 0;
      at = m_nodes[std::size_t(at)].child[bit];
      if (at == 0) return -1;
    }
    value = BYTE(m_nodes[std::size_t(at)].value);
    return 1;
  }

 private:
  struct Node {
    int child[2] = {0, 0};  // 0: none (the root is never a child)
    int value = -1;
  };
  std::vector<Node> m_nodes;
};

// The last millisecond since 1970 that a FILETIME (100 ns since 1601, 64 bits) counts: no line's
// time can lie past it, whatever the clock was set to.
constexpr ULONGLONG kLastClockMillisecond = (~ULONGLONG(0) - 116444736000000000ull) / 10000;

// The fewest bytes a line record takes (its header and a one-byte time), so the most lines one
// block can hold beside its one message id; a file's blocks come from at most kMaxBuffers
// consecutive buffers, so its line numbers span no more than kMaxBuffers times that.
constexpr ULONGLONG kMaxLinesPerBlock = (CTraceBuffer::kBlockSize - 2 - 4) / 5;
constexpr ULONGLONG kMaxLinesPerFile = CTraceFile::kMaxBuffers * kMaxLinesPerBlock;

std::string HexText(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// True when text is UTF-8, or would be but for a character cut at its end: the writer cuts a
// header text longer than 255 bytes where the 255th byte falls.
bool IsHeaderText(std::string_view text) {
  const std::u16string wide = kv::Utf8ToUtf16(text);
  if (kv::Utf16ToUtf8(wide) == text) return true;
  if (text.size() != CTraceFile::kMaxHeaderText) return false;
  // Drop the continuation bytes at the end and the lead byte before them.
  std::size_t keep = text.size();
  while (keep > 0 && (BYTE(text[keep - 1]) & 0xC0) == 0x80 && text.size() - keep < 3) --keep;
  if (keep == 0 || BYTE(text[keep - 1]) < 0xC0) return false;
  const std::string_view whole = text.substr(0, keep - 1);
  return kv::Utf16ToUtf8(kv::Utf8ToUtf16(whole)) == whole;
}

// Codes are 32-bit (HuffmanCoder.h): a longer one cannot have been written.
constexpr unsigned kLongestCode = 32;

// Decodes the coded block at data[0..size) into block; false with stop's cut and problem set when
// it does not read whole.
bool DecodeBlock(const BYTE* data, std::size_t size, std::vector<BYTE>& block, std::size_t& used, CStop& stop) {
  CBitReader bits(data, size);
  auto cut = [&](const char* what) {
    stop.cut = true;
    stop.problem = std::string("it ends inside ") + what;
    return false;
  };
  auto bad = [&](std::string what) {
    stop.problem = std::move(what);
    return false;
  };

  std::uint32_t lengthBits = 0;
  if (!bits.Read(8, lengthBits)) return cut("the code table of a block");
  CCodeTree tree;
  std::uint32_t longest = 0;
  for (unsigned value = 0; value < 256; ++value) {
    std::uint32_t length = 0, code = 0;
    if (!bits.Read(lengthBits, length)) return cut("the code table of a block");
    if (length > kLongestCode)
      return bad("the code of byte value " + std::to_string(value) + " is " + std::to_string(length) +
                 " bits long (at most 32)");
    if (!bits.Read(length, code)) return cut("the code table of a block");
    if (length > 0 && !tree.Add(code, length, BYTE(value)))
      return bad("the code table of a block is not a prefix code (byte value " + std::to_string(value) + ")");
    longest = std::max(longest, length);
  }
  // The lengths are written in as many bits as the longest one needs, not more.
  if (lengthBits != unsigned(std::bit_width(longest)))
    return bad("the code table of a block writes its lengths in " + std::to_string(lengthBits) +
               " bits where its longest code needs " + std::to_string(std::bit_width(longest)));
  if (!tree.Empty() && !tree.Complete()) return bad("the code table of a block leaves branches without code");
  std::uint32_t count = 0;
  if (!bits.Read(32, count)) return cut("the byte count of a block");
  if (count > CTraceBuffer::kBlockSize)
    return bad("a block claims " + std::to_string(count) + " bytes (at most " +
               std::to_string(CTraceBuffer::kBlockSize) + ")");
  if (count > 0 && tree.Empty()) return bad("a block of " + std::to_string(count) + " bytes has no codes");
  // Every byte takes one bit at least: a count the bits left cannot hold is checked as it is read.
  block.clear();
  block.reserve(std::size_t(std::min<std::uint64_t>(count, bits.BitsLeft())));
  for (std::uint32_t i = 0; i < count; ++i) {
    BYTE value = 0;
    const int decoded = tree.Decode(bits, value);
    if (decoded == 0) return cut("the coded bytes of a block");
    if (decoded < 0) return bad("a block's bits follow no code of its table");
    block.push_back(value);
  }
  if (!bits.PaddingIsZero()) return bad("a block's last byte is not padded with zero bits");
  used = bits.BytesUsed();
  return true;
}

// The lines of one decoded block (TraceFile.h), numbered from `first`, into lines when the whole
// block reads; false with stop's problem set otherwise.
bool ReadBlock(const std::vector<BYTE>& block, ULONGLONG first, std::size_t entries, std::vector<CTraceFileLine>& lines,
               CStop& stop) {
  auto bad = [&](std::string what) {
    stop.problem = "its block of lines from line " + std::to_string(first) + " " + std::move(what);
    return false;
  };
  if (block.size() < 2) return bad("has no room for its first field");
  const std::size_t end = kv::GetU16(block.data());
  if (end < 2 || end > block.size())
    return bad("says its records end at byte " + std::to_string(end) + " of its " + std::to_string(block.size()));
  if ((block.size() - end) % 4 != 0) return bad("has a message-id table that is not whole");
  const std::size_t ids = (block.size() - end) / 4;
  if (ids > CTraceBuffer::kMaxMessages) return bad("has " + std::to_string(ids) + " message ids (at most 255)");
  // A buffer is saved only once it holds a line, so a block has one line and one message id at
  // least.
  if (end == 2) return bad("holds no lines");
  // The table holds each message id once (a buffer looks an id up before giving it an index), and
  // only ids that can be traced: an id without area bits shares no bit with any level mask.
  std::vector<DWORD> table;
  for (std::size_t i = 0; i < ids; ++i) {
    const DWORD id = kv::GetU32(block.data() + end + 4 * i);
    if (CTraceLogger::Selector(id) == 0)
      return bad("has message id " + HexText(id) + ", which no level traces (it has no area bits)");
    if (std::find(table.begin(), table.end(), id) != table.end())
      return bad("has message id " + HexText(id) + " twice in its table");
    table.push_back(id);
  }

  std::vector<CTraceFileLine> read;
  ULONGLONG time = 0;
  std::size_t indexesUsed = 0;
  for (std::size_t pos = 2; pos < end;) {
    const ULONGLONG number = first + read.size();
    auto badLine = [&](const std::string& what) { return bad("has line " + std::to_string(number) + " " + what); };
    if (end - pos < 4) return badLine("cut short by the end of the records");
    const BYTE index = block[pos];
    const BYTE source = block[pos + 1];
    const WORD lengths = kv::GetU16(block.data() + pos + 2);
    const unsigned timeBytes = (lengths >> 13) + 1u;
    const std::size_t argLength = lengths & 0x1FFF;
    if (end - pos - 4 < timeBytes + argLength) return badLine("running past the end of the records");
    if (index >= ids) return badLine("with message index " + std::to_string(index) + " of " + std::to_string(ids));
    // Indexes are given in the order the lines first use them.
    if (index > indexesUsed)
      return badLine("with message index " + std::to_string(index) + " before index " + std::to_string(indexesUsed));
    if (index == indexesUsed) ++indexesUsed;
    if (source >= entries)
      return badLine("with source " + std::to_string(source) + " of the header's " + std::to_string(entries));
    ULONGLONG delta = 0;
    for (unsigned i = 0; i < timeBytes; ++i) delta |= ULONGLONG(block[pos + 4 + i]) << (8 * i);
    if (timeBytes > 1 && block[pos + 4 + timeBytes - 1] == 0)
      return badLine("with its time in " + std::to_string(timeBytes) + " bytes where fewer hold it");
    // The delta is taken modulo 2^64, which is how a clock set back is written: a line may be
    // earlier than the one before it. What no clock gives is a time past the last millisecond a
    // FILETIME counts.
    time += delta;
    if (time > kLastClockMillisecond)
      return badLine("with a time past any the clock can give (" + std::to_string(time) + " ms)");

    CTraceFileLine line;
    line.number = number;
    line.time = time;
    line.messageId = kv::GetU32(block.data() + end + 4 * std::size_t(index));
    line.sourceIndex = source;
    const BYTE* args = block.data() + pos + 4 + timeBytes;
    line.args.assign(args, args + argLength);
    for (std::size_t used = 0; used < argLength;) {
      CTracePackedItem item;
      if (!ReadPackedItem(args + used, argLength - used, item))
        return badLine("with arguments that do not read (byte " + std::to_string(used) + " of " +
                       std::to_string(argLength) + ")");
      used += item.size;
      line.items.push_back(std::move(item));
    }
    read.push_back(std::move(line));
    pos += 4 + timeBytes + argLength;
  }
  if (indexesUsed < ids) return bad("has " + std::to_string(ids - indexesUsed) + " message ids that no line uses");
  lines = std::move(read);
  return true;
}

}  // namespace

const std::string& CTraceFileContents::SourceName(BYTE index) const {
  static const std::string none;
  return index < entries.size() ? entries[index] : none;
}

std::string CTraceFileContents::ServiceName() const {
  const auto found = properties.find("ServiceName");
  return found == properties.end() ? std::string() : found->second;
}

std::string CTraceFileContents::Refusal() const {
  if (state == State::Whole) return std::string();
  const std::string at = " at byte " + std::to_string(stoppedAt) + " of " + std::to_string(size);
  if (state == State::NotATrace) return "it is not a trace file: " + problem + " (reading stopped" + at + ")";
  return std::string(state == State::CutShort ? "cut short" : "damaged") + at + ", after " +
         std::to_string(lineCount) + (lineCount == 1 ? " line: " : " lines: ") + problem;
}

CTraceFileContents ReadTraceFile(const BYTE* data, std::size_t size, const CTraceLineSink& sink) {
  CTraceFileContents c;
  c.size = size;
  CStop stop;
  bool stopped = false;
  bool recognised = false;
  auto cut = [&](std::size_t at, std::string what) {
    stop = CStop{true, at, std::move(what)};
    stopped = true;
  };

  std::size_t pos = 0;
  std::vector<std::size_t> textAt;  // where each header text starts (its length byte)
  if (size == 0) {
    cut(0, "it is empty");
  } else {
    const std::size_t count = data[pos++];
    for (std::size_t i = 0; i < count && !stopped; ++i) {
      if (pos >= size || size - pos - 1 < data[pos]) {
        cut(pos, "its header ends inside text " + std::to_string(i + 1) + " of " + std::to_string(count));
        break;
      }
      const std::size_t n = data[pos];
      textAt.push_back(pos);
      c.entries.emplace_back(reinterpret_cast<const char*>(data + pos + 1), n);
      pos += 1 + n;
    }
    if (!stopped) {
      // The properties follow the sources, each "key::value".
      for (std::size_t i = c.entries.size(); i > 0 && c.entries[i - 1].find("::") != std::string::npos; --i) {
        const std::string& entry = c.entries[i - 1];
        const std::size_t separator = entry.find("::");
        c.properties.emplace(entry.substr(0, separator), entry.substr(separator + 2));
      }
      // Source names and properties are text: a byte that makes one no text has been changed.
      for (std::size_t i = 0; i < c.entries.size() && !stopped; ++i) {
        if (IsHeaderText(c.entries[i])) continue;
        stop = CStop{false, textAt[i], "text " + std::to_string(i + 1) + " of its header is not UTF-8 text"};
        stopped = true;
      }
      // Every service's logger names its service in the header: a file whose header does not
      // is refused there, before bytes of any other kind are taken for its blocks.
      if (!stopped && c.ServiceName().empty()) cut(0, "its header names no service");
      recognised = !stopped;
    }
  }
  // What is not a trace file is refused as a whole, at its start.
  if (!recognised) stop.at = 0;

  ULONGLONG nextFirst = 0;
  ULONGLONG fileFirst = 0;
  std::vector<BYTE> block;
  std::vector<CTraceFileLine> blockLines;
  while (!stopped && pos < size) {
    const std::size_t start = pos;
    if (size - pos < 8) {
      cut(pos, "it ends inside the first line number of a block");
      break;
    }
    const ULONGLONG first = kv::GetU64(data + pos);
    if (c.blocks > 0 && first < nextFirst) {
      stop = CStop{false, pos,
                   "a block starts at line " + std::to_string(first) + ", before the end of the one before it (line " +
                       std::to_string(nextFirst) + ")"};
      stopped = true;
      break;
    }
    if (c.blocks == CTraceFile::kMaxBuffers) {
      stop = CStop{false, pos, "it has more than " + std::to_string(CTraceFile::kMaxBuffers) + " blocks"};
      stopped = true;
      break;
    }
    if (c.blocks == 0) fileFirst = first;
    pos += 8;
    std::size_t used = 0;
    blockLines.clear();
    // A block that does not read is told at its start: its decoded bytes have no offsets in the
    // file, and everything before that start was read whole.
    if (!DecodeBlock(data + pos, size - pos, block, used, stop) ||
        !ReadBlock(block, first, c.entries.size(), blockLines, stop)) {
      stop.at = start;
      stopped = true;
      break;
    }
    // The buffers of one file follow each other, so its lines lie close together.
    if (first - fileFirst > kMaxLinesPerFile || blockLines.size() > kMaxLinesPerFile - (first - fileFirst)) {
      stop = CStop{false, start,
                   "its block of lines from line " + std::to_string(first) + " lies past the lines one file holds (" +
                       std::to_string(kMaxLinesPerFile) + " from line " + std::to_string(fileFirst) + ")"};
      stopped = true;
      break;
    }
    pos += used;
    ++c.blocks;
    c.lineCount += blockLines.size();
    nextFirst = first + blockLines.size();
    if (sink) {
      sink(c, blockLines);
    } else {
      for (CTraceFileLine& line : blockLines) c.lines.push_back(std::move(line));
    }
  }
  if (!stopped && c.blocks == 0) cut(pos, "it ends after its header, before any block of lines");

  if (!stopped) return c;
  c.state = !recognised ? State::NotATrace : stop.cut ? State::CutShort : State::Damaged;
  c.stoppedAt = stop.at;
  c.problem = std::move(stop.problem);
  return c;
}

bool ReadTraceFile(const std::string& path, CTraceFileContents& contents, std::string& error,
                   const CTraceLineSink& sink) {
  contents = CTraceFileContents();
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return false;
  }
  // Read up to one byte past the bound, whatever the file's size says: a pipe or a file still
  // growing has none to trust.
  std::vector<BYTE> bytes;
  std::size_t have = 0;
  for (;;) {
    if (bytes.size() - have < 65536) bytes.resize(std::min(kMaxTraceFileBytes + 1, have + 2 * 65536));
    if (have == bytes.size()) break;
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  ::close(fd);
  if (have > kMaxTraceFileBytes) {
    // Only the bound and one byte more were read: the size is the file's own, when it has one.
    contents.size = S_ISREG(st.st_mode) && std::size_t(st.st_size) > have ? std::size_t(st.st_size) : have;
    contents.stoppedAt = kMaxTraceFileBytes;
    contents.state = CTraceFileContents::State::NotATrace;
    contents.problem = "it is larger than any trace file (more than " + std::to_string(kMaxTraceFileBytes) + " bytes)";
    return true;
  }
  contents = ReadTraceFile(bytes.data(), have, sink);
  return true;
}

}  // namespace svc
