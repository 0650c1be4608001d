// The trace file reader (what `kvhost trace` prints): files the logger really wrote read back to
// what was traced; files built here byte by byte from the documented layouts (TraceFile.h,
// HuffmanCoder.h, TraceLogger.h), so that the reader is held to the layout and not to the
// writer's code; files cut short at every kind of place; and files that are no trace at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LibService/HuffmanCoder.h"
#include "LibService/ServiceLogger.h"
#include "LibService/TraceFileReader.h"
#include "LibService/TraceFileText.h"
#include "LibService/TraceLogger.h"
#include "Win/MessageCatalogue.h"
#include "trace_kvt_reader.h"

namespace fs = std::filesystem;
using svc::CTraceFileContents;
using svc::CTraceFileLine;
using svc::CTracePackedItem;
using State = svc::CTraceFileContents::State;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr DWORD kStarting = 0x00010000;  // "The service is starting."
constexpr DWORD kAdded = 0x000203E8;     // "File %s1 added: generation %u2, version %u3, fragment %u4."
constexpr DWORD kFailed = 0xC0010001;    // "Failed %s1 code %d2 after %f3 s, %I64u4 bytes."
constexpr DWORD kNoText = 0x00010006;

const char kCatalogue[] =
    "0x00010000 The service is starting.\n"
    "0x000203E8 File %s1 added: generation %u2, version %u3, fragment %u4.\n"
    "0xC0010001 Failed %s1 code %d2 after %f3 s, %I64u4 bytes.\n";

std::shared_ptr<const kv::CMessageCatalogue> Catalogue() {
  DWORD error = 0;
  auto catalogue = kv::CMessageCatalogue::Parse(kCatalogue, &error);
  EXPECT_TRUE(catalogue) << error;
  return catalogue;
}

class CatalogueTexts : public svc::CTraceMessageSource {
 public:
  bool GetMessageText(DWORD id, CString& text) const override {
    const CString* found = m_catalogue->Find(id);
    if (found) text = *found;
    return found != nullptr;
  }

 private:
  std::shared_ptr<const kv::CMessageCatalogue> m_catalogue = Catalogue();
};

// A logger whose clock the test sets, so that every time delta width can be written.
class ClockedLogger : public svc::CTraceLogger {
 public:
  ULONGLONG now = 0;

 protected:
  ULONGLONG Now() const override { return now; }
};

using Source = svc::CServiceLogger::CLoggedObject;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CTraceFileContents Read(const Bytes& bytes) { return svc::ReadTraceFile(bytes.data(), bytes.size()); }

// --- the documented layouts, written out by hand ---------------------------------------------------

// A bit stream least significant bit first, bits filling each byte from bit 0 to bit 7.
class BitWriter {
 public:
  void Put(std::uint64_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      if (m_bit == 0) m_bytes.push_back(0);
      if ((value >> i) & 1u) m_bytes.back() = std::uint8_t(m_bytes.back() | (1u << m_bit));
      m_bit = (m_bit + 1) % 8;
    }
  }
  const Bytes& Data() const { return m_bytes; }

 private:
  Bytes m_bytes;
  unsigned m_bit = 0;
};

// A coded block in the plainest code the layout allows: every byte value has the 8-bit code
// equal to itself (L = 4, the bits that write the length 8), so the data follows the table byte
// for byte.
Bytes PlainCoded(const Bytes& block) {
  BitWriter bits;
  bits.Put(4, 8);
  for (unsigned value = 0; value < 256; ++value) {
    bits.Put(8, 4);
    bits.Put(value, 8);
  }
  bits.Put(block.size(), 32);
  for (std::uint8_t b : block) bits.Put(b, 8);
  return bits.Data();
}

// A line record: message index, source index, time delta in timeBytes bytes, packed arguments.
struct Record {
  std::uint8_t index;
  std::uint8_t source;
  unsigned timeBytes;
  std::uint64_t delta;
  Bytes args;
};

// A block: u16 end of the records, the records, then one u32 message id per index.
Bytes Block(const std::vector<Record>& records, const std::vector<std::uint32_t>& ids) {
  Bytes b(2);
  for (const Record& r : records) {
    b.push_back(r.index);
    b.push_back(r.source);
    const unsigned lengths = unsigned(r.args.size()) | ((r.timeBytes - 1) << 13);
    b.push_back(std::uint8_t(lengths));
    b.push_back(std::uint8_t(lengths >> 8));
    for (unsigned i = 0; i < r.timeBytes; ++i) b.push_back(std::uint8_t(r.delta >> (8 * i)));
    b.insert(b.end(), r.args.begin(), r.args.end());
  }
  b[0] = std::uint8_t(b.size());
  b[1] = std::uint8_t(b.size() >> 8);
  for (std::uint32_t id : ids)
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(id >> (8 * i)));
  return b;
}

// A file: u8 count and the length-prefixed texts, then per block its u64 first line and its coded
// form.
Bytes File(const std::vector<std::string>& texts, const std::vector<std::pair<std::uint64_t, Bytes>>& blocks) {
  Bytes f{std::uint8_t(texts.size())};
  for (const std::string& t : texts) {
    f.push_back(std::uint8_t(t.size()));
    f.insert(f.end(), t.begin(), t.end());
  }
  for (const auto& [first, coded] : blocks) {
    for (int i = 0; i < 8; ++i) f.push_back(std::uint8_t(first >> (8 * i)));
    f.insert(f.end(), coded.begin(), coded.end());
  }
  return f;
}

const std::vector<std::string> kHeader = {"Main", "", "ServiceName::KVTest"};

// The items as "i:-1 u:5 s:text d:0.5 -" for comparing lines in one expression.
std::string ItemsText(const std::vector<CTracePackedItem>& items) {
  std::string out;
  for (const CTracePackedItem& item : items) {
    if (!out.empty()) out += ' ';
    switch (item.type) {
      case CTracePackedItem::Type::None: out += "-"; break;
      case CTracePackedItem::Type::Int: out += "i:" + std::to_string(item.i); break;
      case CTracePackedItem::Type::UInt: out += "u:" + std::to_string(item.u); break;
      case CTracePackedItem::Type::Double: out += "d:" + std::to_string(item.d); break;
      case CTracePackedItem::Type::String8: out += "s8:" + CString(item.text).ToUtf8(); break;
      case CTracePackedItem::Type::String16: out += "s16:" + CString(item.text).ToUtf8(); break;
    }
  }
  return out;
}

class TraceReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trace_reader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    svc::SetTraceMessageSource(std::make_shared<CatalogueTexts>());
  }
  void TearDown() override {
    svc::SetTraceMessageSource(nullptr);
    fs::remove_all(dir_);
  }

  std::unique_ptr<ClockedLogger> MakeLogger() {
    auto logger = std::make_unique<ClockedLogger>();
    logger->SetName(CString(u"KVTest"));
    logger->SetDirectory(CString(dir_));
    return logger;
  }
  // The files in the folder, in name order (the order of their indexes).
  std::vector<std::string> Files() const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(dir_)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::string dir_;
};

}  // namespace

// --- files the logger wrote -----------------------------------------------------------------------

TEST_F(TraceReaderTest, ReadsBackWhatTheLoggerTraced) {
  Source main("Main"), worker("Worker\tTwo");
  const ULONGLONG start = 1797356448944ull;  // 2026-12-15T17:40:48.944Z
  {
    auto logger = MakeLogger();
    // Deltas of one, two, five and eight bytes after the first line's whole time: the last one is
    // the clock set back by two seconds, which the delta takes modulo 2^64.
    const ULONGLONG times[] = {start, start + 7, start + 7 + 300, start + 7 + 300 + (1ull << 33),
                               start + 7 + 300 + (1ull << 33) - 2000};
    logger->now = times[0];
    logger->Trace(&main, kStarting);
    logger->now = times[1];
    logger->Trace(&worker, kAdded, u"2026/\x00e9t\x00e9.jpg", 0u, 1u, 4000000000u);
    logger->now = times[2];
    logger->Trace(nullptr, kNoText, 5, u"not kept");
    logger->now = times[3];
    logger->Trace(&worker, kAdded, u"\x65e5\x672c/line\nbreak", 7u);
    logger->now = times[4];
    logger->Trace(&main, kFailed, "disk", -70000, 0.25, 1ull << 40);  // an error: the file is saved
  }
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  CTraceFileContents c;
  std::string error;
  ASSERT_TRUE(svc::ReadTraceFile(files[0], c, error)) << error;
  EXPECT_EQ(c.state, State::Whole) << c.problem;
  EXPECT_EQ(c.ServiceName(), "KVTest");
  EXPECT_EQ(c.blocks, 1u);

  struct Expected {
    ULONGLONG time;
    DWORD id;
    std::string source;
    std::string items;
    std::string text;
  };
  const Expected expected[] = {
      {start, kStarting, "Main", "", "The service is starting."},
      {start + 7, kAdded, "Worker\tTwo", "s8:2026/\xc3\xa9t\xc3\xa9.jpg i:0 u:1 u:4000000000",
       "File 2026/\xc3\xa9t\xc3\xa9.jpg added: generation 0, version 1, fragment 4000000000."},
      // A message without text keeps no values.
      {start + 307, kNoText, "", "", "event 0x00010006"},
      // Values the call did not pass are stored without value.
      {start + 307 + (1ull << 33), kAdded, "Worker\tTwo", "s16:\xe6\x97\xa5\xe6\x9c\xac/line\nbreak u:7 - -",
       "File \xe6\x97\xa5\xe6\x9c\xac/line break added: generation 7, version , fragment ."},
      {start + 307 + (1ull << 33) - 2000, kFailed, "Main", "s8:disk i:-70000 d:0.250000 u:1099511627776",
       "Failed disk code -70000 after 0.250000 s, 1099511627776 bytes."},
  };
  ASSERT_EQ(c.lines.size(), std::size(expected));
  svc::CTraceLineTexts texts(Catalogue());
  for (std::size_t n = 0; n < c.lines.size(); ++n) {
    SCOPED_TRACE(n);
    const CTraceFileLine& line = c.lines[n];
    EXPECT_EQ(line.number, n);
    EXPECT_EQ(line.time, expected[n].time);
    EXPECT_EQ(line.messageId, expected[n].id);
    EXPECT_EQ(c.SourceName(line.sourceIndex), expected[n].source);
    EXPECT_EQ(ItemsText(line.items), expected[n].items);
    EXPECT_EQ(texts.Text(line), expected[n].text);
  }
  EXPECT_EQ(svc::TraceTimeText(c.lines[0].time), "2026-12-15T17:40:48.944Z");
  EXPECT_EQ(svc::PrintableTraceText(c.SourceName(c.lines[1].sourceIndex)), "Worker\\x09Two");
}

TEST_F(TraceReaderTest, ReadsEveryBlockAndFileOfALongTrace) {
  // Lines of about 3 KB: five to a block, forty to a file; every line says its own number.
  const std::u16string padding(3000, u'p');
  constexpr int kLines = 130;
  {
    auto logger = MakeLogger();
    logger->now = 1797356448944ull;
    Source main("Main");
    for (int n = 0; n < kLines; ++n) {
      logger->now += 1000;
      logger->TraceNoFlush(&main, kAdded, CString::FromUtf8(std::to_string(n)) + CString(padding), unsigned(n));
    }
    logger->Flush(kLines);
  }
  const std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 3u);
  ULONGLONG next = 0;
  std::size_t blocks = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    CTraceFileContents c;
    std::string error;
    ASSERT_TRUE(svc::ReadTraceFile(file, c, error)) << error;
    ASSERT_EQ(c.state, State::Whole) << c.problem;
    blocks += c.blocks;
    for (const CTraceFileLine& line : c.lines) {
      ASSERT_EQ(line.number, next);
      ASSERT_EQ(line.items.size(), 4u);
      EXPECT_EQ(line.items[1].u, next);
      EXPECT_EQ(CString(line.items[0].text).ToUtf8().substr(0, std::to_string(next).size()), std::to_string(next));
      EXPECT_EQ(line.time, 1797356448944ull + 1000 * (next + 1));
      ++next;
    }
  }
  EXPECT_EQ(next, ULONGLONG(kLines));
  EXPECT_GT(blocks, files.size());
}

// Only the marked buffers of a file are written: its blocks then skip the lines between them.
TEST_F(TraceReaderTest, BlocksMayLeaveOutTheLinesOfUnmarkedBuffers) {
  const std::u16string padding(3000, u'p');
  {
    auto logger = MakeLogger();
    logger->now = 1797356448944ull;
    Source main("Main");
    for (int n = 0; n < 20; ++n) {
      logger->TraceNoFlush(&main, kAdded, padding, unsigned(n));
      if (n == 2) logger->Flush(1);
    }
    logger->Flush(1);
  }
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  CTraceFileContents c;
  std::string error;
  ASSERT_TRUE(svc::ReadTraceFile(files[0], c, error)) << error;
  ASSERT_EQ(c.state, State::Whole) << c.problem;
  ASSERT_EQ(c.blocks, 2u);
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines.front().number, 0u);
  EXPECT_EQ(c.lines.back().number, 19u);
  EXPECT_LT(c.lines.size(), 20u);
  for (const CTraceFileLine& line : c.lines) EXPECT_EQ(line.items[1].u, line.number);
}

// --- the layout ---------------------------------------------------------------------------------------

TEST(TraceReaderLayout, ReadsRecordsAsTheLayoutDescribesThem) {
  const Bytes args = {
      3,                                          // integer 0
      4, 0xFF,                                    // signed, one byte: -1
      5, 0x00, 0x80,                              // signed, two bytes: -32768
      6, 0x00, 0x00, 0x80,                        // signed, three bytes, sign-extended
      12, 0xFF,                                   // unsigned, one byte
      19, 1, 2, 3, 4, 5, 6, 7, 0x80,              // unsigned, eight bytes
      20, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,           // double 1.5
      1, 0, 3, 'a', 0xE9, 'c',                    // 8-bit text: each byte its character
      2, 0, 3, 0x2C, 0x67, 0x3D, 0xD8, 0x00, 0xDE,  // UTF-16 text, length in characters, big-endian
      0,                                          // no value
  };
  const Bytes first = Block(
      {
          {0, 0, 6, 1797356448944ull, {}},
          {1, 1, 1, 5, args},
          {0, 2, 8, ~0ull - 999, {}},  // the clock set back by a second
          {1, 0, 2, 0x1234, {4, 0x80}},
      },
      {0x00010000, 0xC0010001});
  const Bytes second = Block({{0, 1, 6, 1797356448944ull + 1, {}}}, {0x80010005});
  const Bytes file = File({"Main", "Other", "", "Key::Value", "ServiceName::KVX"},
                          {{10, PlainCoded(first)}, {40, PlainCoded(second)}});

  const CTraceFileContents c = Read(file);
  ASSERT_EQ(c.state, State::Whole) << c.problem;
  EXPECT_EQ(c.entries.size(), 5u);
  EXPECT_EQ(c.properties, (std::map<std::string, std::string>{{"Key", "Value"}, {"ServiceName", "KVX"}}));
  EXPECT_EQ(c.ServiceName(), "KVX");
  EXPECT_EQ(c.blocks, 2u);

  struct Expected {
    ULONGLONG number;
    ULONGLONG time;
    DWORD id;
    std::string source;
    std::string items;
  };
  const ULONGLONG t0 = 1797356448944ull;
  const Expected expected[] = {
      {10, t0, 0x00010000, "Main", ""},
      {11, t0 + 5, 0xC0010001, "Other",
       "i:0 i:-1 i:-32768 i:-8388608 u:255 u:9225348980303659521 d:1.500000 s8:a\xc3\xa9" "c s16:\xe6\x9c\xac\xf0\x9f\x98\x80 -"},
      {12, t0 + 5 - 1000, 0x00010000, "", ""},
      {13, t0 + 5 - 1000 + 0x1234, 0xC0010001, "Main", "i:-128"},
      // Each block's first time is whole again, not a delta from the block before.
      {40, t0 + 1, 0x80010005, "Other", ""},
  };
  ASSERT_EQ(c.lines.size(), std::size(expected));
  for (std::size_t n = 0; n < c.lines.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(c.lines[n].number, expected[n].number);
    EXPECT_EQ(c.lines[n].time, expected[n].time);
    EXPECT_EQ(c.lines[n].messageId, expected[n].id);
    EXPECT_EQ(c.SourceName(c.lines[n].sourceIndex), expected[n].source);
    EXPECT_EQ(ItemsText(c.lines[n].items), expected[n].items);
  }
  // Without a catalogue the values are shown as the file keeps them.
  svc::CTraceLineTexts texts(nullptr);
  EXPECT_EQ(texts.Text(c.lines[1]),
            "event 0xC0010001: 0, -1, -32768, -8388608, 255, 9225348980303659521, 1.5, \"a\xc3\xa9" "c\", "
            "\"\xe6\x9c\xac\xf0\x9f\x98\x80\", -");
  EXPECT_EQ(texts.Text(c.lines[0]), "event 0x00010000");
}

// Whatever complete prefix code a block's table describes is read, not only the plain one.
TEST(TraceReaderLayout, AnyPrefixCodeTheTableDescribes) {
  const Bytes block = Block({{0, 0, 6, 1797356448944ull, {12, 7}}}, {0x000203E8});
  // A hand-made code: the values of the block and a few more, to fill the 16 branches, get 4-bit
  // codes, every other value none.
  std::map<std::uint8_t, unsigned> codes;
  std::vector<std::uint8_t> values(block.begin(), block.end());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  ASSERT_LE(values.size(), 16u);
  for (unsigned filler = 0xF0; values.size() < 16; ++filler)
    if (std::find(values.begin(), values.end(), filler) == values.end()) values.push_back(std::uint8_t(filler));
  for (std::size_t i = 0; i < values.size(); ++i) codes[values[i]] = unsigned(i);
  BitWriter bits;
  bits.Put(3, 8);  // the length 4 takes three bits
  for (unsigned v = 0; v < 256; ++v) {
    const auto found = codes.find(std::uint8_t(v));
    bits.Put(found == codes.end() ? 0 : 4, 3);
    if (found != codes.end()) bits.Put(found->second, 4);
  }
  bits.Put(block.size(), 32);
  for (std::uint8_t b : block) bits.Put(codes[b], 4);
  const CTraceFileContents c = Read(File(kHeader, {{0, bits.Data()}}));
  ASSERT_EQ(c.state, State::Whole) << c.problem;
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].messageId, 0x000203E8u);
  EXPECT_EQ(ItemsText(c.lines[0].items), "u:7");
}

// --- files that are not whole --------------------------------------------------------------------------

TEST_F(TraceReaderTest, AFileCutShortShowsTheBlocksBeforeTheCut) {
  const std::u16string padding(3000, u'p');
  {
    auto logger = MakeLogger();
    logger->now = 1797356448944ull;
    Source main("Main");
    for (int n = 0; n < 12; ++n) logger->TraceNoFlush(&main, kAdded, padding, unsigned(n));
    logger->Flush(12);
  }
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const Bytes whole = ReadAll(files[0]);
  const CTraceFileContents all = Read(whole);
  ASSERT_EQ(all.state, State::Whole) << all.problem;
  ASSERT_EQ(all.blocks, 3u);
  const std::size_t header = 1 + (1 + 4) + (1 + std::string("ServiceName::KVTest").size());

  // Every cut inside the header, around it, and at a stride through the blocks.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n <= header + 12; ++n) cuts.push_back(n);
  for (std::size_t n = header + 13; n < whole.size(); n += 37) cuts.push_back(n);
  cuts.push_back(whole.size() - 1);
  std::size_t shownBefore = 0;
  for (const std::size_t n : cuts) {
    SCOPED_TRACE(n);
    const CTraceFileContents c = Read(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
    // Whatever is shown is a run of whole blocks from the start.
    ASSERT_LE(c.lines.size(), all.lines.size());
    for (std::size_t k = 0; k < c.lines.size(); ++k) ASSERT_EQ(c.lines[k].number, all.lines[k].number);
    // Five lines to a block: the blocks hold lines 0-4, 5-9 and 10-11.
    EXPECT_TRUE(c.lines.size() % 5 == 0 || c.lines.size() == 12) << c.lines.size();
    EXPECT_GE(c.lines.size(), shownBefore);
    shownBefore = c.lines.size();
    if (n < header) {
      EXPECT_EQ(c.state, State::NotATrace) << c.problem;
    } else if (c.state == State::Whole) {
      // A cut exactly between two blocks leaves a shorter file that is whole: the layout has no
      // count of blocks to tell it by.
      EXPECT_GT(c.blocks, 0u);
    } else {
      EXPECT_EQ(c.state, State::CutShort) << c.problem;
      EXPECT_LE(c.stoppedAt, n);
      EXPECT_GE(c.stoppedAt, header);
      EXPECT_FALSE(c.problem.empty());
      if (n == header) {
        EXPECT_EQ(c.problem, "it ends after its header, before any block of lines");
      }
    }
  }
}

TEST(TraceReaderLayout, FilesThatDoNotHold) {
  const Bytes one = Block({{0, 0, 6, 1797356448944ull, {12, 7}}}, {0x000203E8});
  const Bytes coded = PlainCoded(one);
  auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
  };
  // The plain code puts the block's bytes after 389 bytes of table and count.
  constexpr std::size_t kData = 389;
  // A table whose byte value 0 has a 1-bit code, which is a prefix of the 8-bit codes of others.
  BitWriter prefixed;
  prefixed.Put(4, 8);
  for (unsigned v = 0; v < 256; ++v) {
    prefixed.Put(v == 0 ? 1 : 8, 4);
    prefixed.Put(v, v == 0 ? 1 : 8);
  }
  prefixed.Put(0, 32);
  Bytes padded = coded;
  padded.push_back(0);
  BitWriter longCode;
  longCode.Put(6, 8);
  longCode.Put(33, 6);

  struct Case {
    const char* what;
    Bytes bytes;
    State state;
    const char* problem;  // in the problem told
    std::size_t lines;
  };
  const Case cases[] = {
      {"empty", {}, State::NotATrace, "it is empty", 0},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, State::NotATrace,
       "its header ends inside text 1 of 104", 0},
      {"a header and nothing more, no service named", File({"Main"}, {}), State::NotATrace,
       "its header names no service", 0},
      // Refused at its header, before its blocks are read: whole ones included.
      {"a whole block after a header that names no service", File({"Main"}, {{0, coded}}), State::NotATrace,
       "its header names no service", 0},
      {"a message index past the id table", File({"Main"}, {{0, PlainCoded(with(one, 2, 1))}}), State::NotATrace,
       "its header names no service", 0},
      {"the same in a file that names its service", File(kHeader, {{0, PlainCoded(with(one, 2, 1))}}),
       State::Damaged, "message index 1 of 1", 0},
      {"a source past the header", File(kHeader, {{0, PlainCoded(with(one, 3, 3))}}), State::Damaged,
       "with source 3 of the header's 3", 0},
      {"records that end past the block", File(kHeader, {{0, PlainCoded(with(one, 0, 200))}}), State::Damaged,
       "says its records end at byte 200 of its 18", 0},
      {"arguments that do not fill their record", File(kHeader, {{0, PlainCoded(with(one, 12, 13))}}),
       State::Damaged, "with arguments that do not read", 0},
      {"a block before the end of the one before", File(kHeader, {{5, coded}, {5, coded}}), State::Damaged,
       "a block starts at line 5, before the end of the one before it (line 6)", 1},
      {"a second block cut short", File(kHeader, {{0, coded}, {1, Bytes(coded.begin(), coded.end() - 3)}}),
       State::CutShort, "it ends inside the coded bytes of a block", 1},
      {"a block that claims more than a block holds", File(kHeader, {{0, with(coded, kData - 3, 0x40)}}),
       State::Damaged, "a block claims 16402 bytes (at most 16384)", 0},
      {"a code table that is no prefix code", File(kHeader, {{0, prefixed.Data()}}), State::Damaged,
       "is not a prefix code (byte value 2)", 0},
      {"a code longer than 32 bits", File(kHeader, {{0, longCode.Data()}}), State::Damaged,
       "the code of byte value 0 is 33 bits long", 0},
      {"a first line number cut short", [&] {
         Bytes f = File(kHeader, {{0, coded}});
         f.insert(f.end(), {1, 2, 3});
         return f;
       }(),
       State::CutShort, "it ends inside the first line number of a block", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CTraceFileContents read = Read(c.bytes);
    EXPECT_EQ(read.state, c.state) << read.problem;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
    EXPECT_EQ(read.lines.size(), c.lines);
    // What is no trace is refused as a whole, at its start.
    if (c.state == State::NotATrace) {
      EXPECT_EQ(read.stoppedAt, 0u);
    }
  }
}

// The zero padding of a coded block's last byte is checked.
TEST(TraceReaderLayout, PaddingBitsMustBeZero) {
  const Bytes block = Block({{0, 0, 6, 1797356448944ull, {12, 7}}}, {0x00010000});
  ASSERT_EQ(block.size(), 18u);
  // 8-bit codes for every value leave no padding. A 7-bit code in place of the two 8-bit codes it
  // begins (those of 0x00 and 0x80), the one of 0xEE given to 0x80 and 0xEE left without code,
  // shorten the table by one bit and leave one bit of the last byte unused.
  ASSERT_EQ(std::count(block.begin(), block.end(), 0xEE), 0);
  auto length = [](unsigned v) { return v == 0xEE ? 0u : v == 0 ? 7u : 8u; };
  auto code = [](unsigned v) { return v == 0x80 ? 0xEEu : v; };
  BitWriter seven;
  seven.Put(4, 8);
  for (unsigned v = 0; v < 256; ++v) {
    seven.Put(length(v), 4);
    seven.Put(code(v), length(v));
  }
  seven.Put(block.size(), 32);
  for (std::uint8_t b : block) seven.Put(code(b), length(b));
  Bytes clean = seven.Data();
  ASSERT_EQ(Read(File(kHeader, {{0, clean}})).state, State::Whole);
  Bytes dirty = clean;
  dirty.back() = std::uint8_t(dirty.back() | 0x80);
  const CTraceFileContents read = Read(File(kHeader, {{0, dirty}}));
  EXPECT_EQ(read.state, State::Damaged);
  EXPECT_EQ(read.problem, "a block's last byte is not padded with zero bits");
}

TEST_F(TraceReaderTest, FilesThatCannotBeReadOrAreTooLarge) {
  CTraceFileContents c;
  std::string error;
  EXPECT_FALSE(svc::ReadTraceFile(dir_ + "/missing.KVT", c, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(svc::ReadTraceFile(dir_, c, error));
  EXPECT_EQ(error, "Is a directory");

  const std::string large = dir_ + "/large.KVT";
  {
    std::ofstream out(large, std::ios::binary);
    const std::string chunk(1 << 20, '\0');
    for (std::size_t n = 0; n <= svc::kMaxTraceFileBytes >> 20; ++n) out << chunk;
  }
  ASSERT_TRUE(svc::ReadTraceFile(large, c, error)) << error;
  EXPECT_EQ(c.state, State::NotATrace);
  EXPECT_EQ(c.Refusal(), "it is not a trace file: it is larger than any trace file (more than " +
                            std::to_string(svc::kMaxTraceFileBytes) + " bytes) (reading stopped at byte " +
                            std::to_string(svc::kMaxTraceFileBytes) + " of " + std::to_string(fs::file_size(large)) +
                            ")");
  EXPECT_TRUE(c.lines.empty());
}

TEST(TraceText, TimesAreUtcToTheMillisecond) {
  EXPECT_EQ(svc::TraceTimeText(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(svc::TraceTimeText(1797356448944ull), "2026-12-15T17:40:48.944Z");
  EXPECT_EQ(svc::TraceTimeText(253402300799999ull), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(svc::TraceTimeText(253402300800000ull), "253402300800000 ms");
}

// --- damaged files -------------------------------------------------------------------------------------

namespace {

// A file split into its header bytes and its blocks (first line, decoded bytes), and joined again
// by the writer's own coder: a field changed in between gives a file whose code is sound and whose
// block says something else, as a changed byte of the block would before it was coded.
struct SplitFile {
  Bytes header;
  std::vector<std::size_t> blockAt;  // where each block starts in the file
  std::vector<std::pair<std::uint64_t, Bytes>> blocks;
};

SplitFile Split(const Bytes& file) {
  SplitFile s;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < file.at(0); ++i) pos += 1 + file.at(pos);
  s.header.assign(file.begin(), file.begin() + std::ptrdiff_t(pos));
  while (pos < file.size()) {
    s.blockAt.push_back(pos);
    std::uint64_t first = 0;
    for (int i = 0; i < 8; ++i) first |= std::uint64_t(file.at(pos + i)) << (8 * i);
    const auto coded = kvt::DecodeBlock(file.data() + pos + 8, file.size() - pos - 8);
    if (!coded) break;
    s.blocks.emplace_back(first, coded->data);
    pos += 8 + coded->bytesUsed;
  }
  return s;
}

Bytes Join(const SplitFile& s) {
  Bytes f = s.header;
  for (const auto& [first, block] : s.blocks) {
    for (int i = 0; i < 8; ++i) f.push_back(std::uint8_t(first >> (8 * i)));
    svc::CHuffmanCoder coder;
    const DWORD size = coder.Prepare(block.data(), DWORD(block.size()));
    const std::size_t at = f.size();
    f.resize(at + size);
    coder.Encode(block.data(), DWORD(block.size()), f.data() + at);
  }
  return f;
}

// Where line record k of a decoded block starts.
std::size_t RecordAt(const Bytes& block, std::size_t k) {
  std::size_t pos = 2;
  for (; k > 0; --k) {
    const unsigned lengths = unsigned(block.at(pos + 2)) | unsigned(block.at(pos + 3)) << 8;
    pos += 4 + ((lengths >> 13) + 1) + (lengths & 0x1FFF);
  }
  return pos;
}

// The lines a reader shows, with what `kvhost trace` prints of them (their time, source, message
// and values), to compare with the undamaged file's.
std::vector<std::string> Shown(const CTraceFileContents& c) {
  std::vector<std::string> out;
  for (const CTraceFileLine& line : c.lines)
    out.push_back(svc::TraceTimeText(line.time) + "\t" + c.SourceName(line.sourceIndex) + "\t" +
                  std::to_string(line.messageId) + " " + ItemsText(line.items));
  return out;
}

}  // namespace

// A trace as the logger writes it: lines from two sources and none, two messages in each block,
// and, when asked, the clock set back once (an eight-byte delta).
class TraceDamageTest : public TraceReaderTest {
 protected:
  Bytes Written(int lines, std::size_t padding, bool setBack) {
    {
      auto logger = MakeLogger();
      logger->now = 1797356448944ull;
      Source tide("PailTide"), sync("Sync");
      const std::u16string pad(padding, u'p');
      for (int n = 0; n < lines; ++n) {
        logger->now += 1000 + 37 * ULONGLONG(n);
        if (setBack && n == 7) logger->now -= 5000;
        const svc::CTraceLoggable* source = n % 3 == 0 ? &tide : n % 3 == 1 ? &sync : nullptr;
        if (n % 2 == 0)
          logger->TraceNoFlush(source, kAdded, CString::FromUtf8("2026/file" + std::to_string(n) + ".jpg") +
                                                   CString(pad), 0u, unsigned(n), 70000u);
        else
          logger->TraceNoFlush(source, kFailed, "disk", -n, 0.25, ULONGLONG(n) << 20);
      }
      logger->Flush(DWORD(lines));
    }
    const std::vector<std::string> files = Files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? Bytes() : ReadAll(files[0]);
  }
};

// Every way the layout can tell a changed or missing byte: the file is refused, the refusal names
// the byte where reading stopped, and only the whole blocks before it are shown, as they were.
TEST_F(TraceDamageTest, DamageTheLayoutCanTellIsRefusedAtItsByte) {
  const Bytes whole = Written(24, 3000, true);
  const CTraceFileContents all = Read(whole);
  ASSERT_EQ(all.state, State::Whole) << all.problem;
  const SplitFile split = Split(whole);
  ASSERT_EQ(split.blocks.size(), 3u);
  ASSERT_EQ(Join(split), whole) << "the writer's coder does not give back the file it wrote";
  const std::size_t header = split.header.size();
  const std::size_t second = split.blockAt[1];
  // Lines of the blocks before block k.
  auto before = [&](std::size_t k) {
    return std::size_t(std::count_if(all.lines.begin(), all.lines.end(),
                                     [&](const CTraceFileLine& l) { return l.number < split.blocks[k].first; }));
  };
  const std::size_t inFirst = before(1);
  const Bytes& b0 = split.blocks[0].second;
  // The record whose time is the clock set back (its delta takes eight bytes).
  std::size_t setBack = 0;
  for (std::size_t k = 0; RecordAt(b0, k) < b0.size() && !setBack; ++k)
    if (b0.at(RecordAt(b0, k) + 3) >> 5 == 7) setBack = RecordAt(b0, k);
  ASSERT_NE(setBack, 0u) << "no eight-byte time in the first block";

  auto flip = [&](std::size_t at, std::uint8_t with) {
    Bytes b = whole;
    b.at(at) ^= with;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)); };
  // A byte of block `k` changed before it was coded.
  auto field = [&](std::size_t k, std::size_t at, std::uint8_t value) {
    SplitFile s = split;
    s.blocks.at(k).second.at(at) = value;
    return Join(s);
  };
  auto blocks = [&](std::function<void(SplitFile&)> change) {
    SplitFile s = split;
    change(s);
    return Join(s);
  };
  const std::size_t r1 = RecordAt(b0, 1);
  const std::size_t end0 = std::size_t(b0[0]) | std::size_t(b0[1]) << 8;

  struct Case {
    const char* what;
    Bytes bytes;
    const char* problem;  // in the refusal
    std::size_t lines;    // whole lines shown before it
  };
  const Case cases[] = {
      {"cut inside the header", cut(4), "its header ends inside text 1 of", 0},
      {"cut after the header", cut(header), "it ends after its header", 0},
      {"cut inside the first block's code table", cut(header + 8 + 40), "it ends inside the code table of a block", 0},
      {"cut inside the second block's first line number", cut(second + 3), "inside the first line number", inFirst},
      {"cut one byte short", cut(whole.size() - 1), "it ends inside the coded bytes of a block", before(2)},
      {"the text count one more", flip(0, 0x01), "", 0},
      {"the text count one less", [&] {
         Bytes b = whole;
         --b[0];
         return b;
       }(), "", 0},
      {"a text's length one more", [&] {
         Bytes b = whole;
         ++b[1];
         return b;
       }(), "", 0},
      {"a source name's byte no longer text", flip(3, 0x80), "text 1 of its header is not UTF-8 text", 0},
      {"a bit of the first code table", flip(header + 8 + 30, 0x10), "code table of a block", 0},
      {"a bit of the second code table", flip(second + 8 + 30, 0x04), "code table of a block", inFirst},
      {"the records' end of a block", field(0, 0, std::uint8_t(b0[0] + 4)), "its block of lines from line 0", 0},
      {"a record's argument length", field(0, r1 + 2, std::uint8_t(b0[r1 + 2] ^ 0x01)), "from line 0 has line", 0},
      {"a record's count of time bytes", field(0, r1 + 3, std::uint8_t(b0[r1 + 3] ^ 0x20)), "has line 1", 0},
      {"a message index ahead of its turn", field(0, 2, 1), "has line 0 with message index 1 before index 0", 0},
      {"a source index past the header", field(0, r1 + 1, 200), "has line 1 with source 200", 0},
      {"a message id without area bits", field(0, end0 + 2, 0), "which no level traces", 0},
      {"a message id twice in the table", [&] {
         SplitFile s = split;
         Bytes& b = s.blocks[0].second;
         std::copy(b.begin() + std::ptrdiff_t(end0), b.begin() + std::ptrdiff_t(end0 + 4), b.begin() + std::ptrdiff_t(end0 + 4));
         return Join(s);
       }(), "twice in its table", 0},
      {"the top byte of the first time cleared", field(0, 2 + 4 + 5, 0), "has line 0 with its time in 6 bytes where fewer hold it", 0},
      {"the top byte of the clock set back changed", field(0, setBack + 4 + 7, 0x7F), "with a time past any the clock can give", 0},
      {"the second block's first line before the first block's end", flip(second, std::uint8_t(whole[second] ^ 1)),
       "before the end of the one before it", inFirst},
      {"the second block's first line far past the first", flip(second + 3, 0x01), "lies past the lines one file holds",
       inFirst},
      {"a ninth block", blocks([](SplitFile& s) {
         for (int i = 0; i < 6; ++i) {
           auto next = s.blocks.back();
           next.first += 100;
           s.blocks.push_back(next);
         }
       }), "it has more than 8 blocks", all.lines.size() + 5 * (all.lines.size() - before(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CTraceFileContents read = Read(c.bytes);
    ASSERT_NE(read.state, State::Whole) << "read whole";
    const std::string refusal = read.Refusal();
    EXPECT_NE(refusal.find(" at byte " + std::to_string(read.stoppedAt) + " of " + std::to_string(c.bytes.size())),
              std::string::npos)
        << refusal;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << refusal;
    // What is shown is the lines of the whole blocks before the damage, as they were written.
    const std::vector<std::string> shown = Shown(read), written = Shown(all);
    EXPECT_EQ(shown.size(), c.lines) << refusal;
    const std::size_t same = std::min(shown.size(), written.size());
    EXPECT_TRUE(std::equal(shown.begin(), shown.begin() + std::ptrdiff_t(same), written.begin())) << refusal;
  }
}

// Cuts and flips at random places of a short trace, like the one a service writes as it starts and
// stops: every refusal names the byte where reading stopped, and a refused file shows only lines as
// they were written. A flip the layout cannot tell (inside a value, a time, a name that stays text)
// reads as it now stands; the figures say how many there were.
TEST_F(TraceDamageTest, EveryRefusalOfRandomDamageNamesItsByte) {
  const Bytes whole = Written(12, 0, false);
  const CTraceFileContents all = Read(whole);
  ASSERT_EQ(all.state, State::Whole) << all.problem;
  const std::vector<std::string> written = Shown(all);
  std::mt19937 random(20261217);
  int refused = 0, printedSame = 0, printedChanged = 0;
  for (int i = 0; i < 200; ++i) {
    Bytes b = whole;
    const std::size_t at = random() % whole.size();
    const bool isCut = i % 2 == 0;
    if (isCut)
      b.resize(at);
    else
      b[at] ^= std::uint8_t(1 + random() % 255);
    SCOPED_TRACE((isCut ? "cut at " : "flip at ") + std::to_string(at));
    const CTraceFileContents read = Read(b);
    const std::vector<std::string> shown = Shown(read);
    const bool same = read.entries == all.entries && shown.size() <= written.size() &&
                      std::equal(shown.begin(), shown.end(), written.begin());
    if (read.state == State::Whole) {
      // A cut that reads whole ends between two blocks, which the layout cannot tell.
      EXPECT_TRUE(!isCut || same);
      ++(same ? printedSame : printedChanged);
      continue;
    }
    ++refused;
    EXPECT_NE(read.Refusal().find(" at byte " + std::to_string(read.stoppedAt) + " of " + std::to_string(b.size())),
              std::string::npos)
        << read.Refusal();
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), written.begin())) << read.Refusal();
  }
  std::printf("of 200 cut or flipped: %d refused, each at its byte; %d printed as written; %d printed changed\n",
              refused, printedSame, printedChanged);
}
