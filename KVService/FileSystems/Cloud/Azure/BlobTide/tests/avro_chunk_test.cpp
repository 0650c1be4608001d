// The chunk reader against chunks written by python3-avro: the event fields, chunks that grow in
// pieces split anywhere, cut-off and corrupt chunks, datums that are no events, and restoring a
// count.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AvroChunk.h"
#include "AvroInputStream.h"
#include "avro_chunks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using avrotest::ChunkBytes;  // the chunks of avro_chunks.json

// A chunk that notes what it passed over.
class CTestChunk : public CAvroChunk {
 public:
  std::vector<std::string> passed;

 protected:
  void OnPassedOver(const std::string& reason) override { passed.push_back(reason); }
};

// Every event the bytes held yield now.
std::vector<CFeedEvent> Drain(CAvroChunk& chunk) {
  std::vector<CFeedEvent> events;
  for (CFeedEvent e = chunk.TakeEvent(); !e.IsEmpty(); e = chunk.TakeEvent()) events.push_back(std::move(e));
  return events;
}

std::vector<std::string> Times(const std::vector<CFeedEvent>& events) {
  std::vector<std::string> times;
  for (const CFeedEvent& e : events) times.push_back(e.eventTime);
  return times;
}

std::vector<CFeedEvent> ReadWhole(const Bytes& bytes) {
  CAvroChunk chunk;
  chunk.Append(bytes);
  return Drain(chunk);
}

// Where the chunk's sync marker (its last 16 bytes) stands: after the header, then after each block.
std::vector<std::size_t> SyncEnds(const Bytes& b) {
  std::vector<std::size_t> ends;
  const auto sync = b.end() - 16;
  for (auto at = b.begin(); (at = std::search(at, b.end(), sync, b.end())) != b.end(); at += 16)
    ends.push_back(std::size_t(at - b.begin()) + 16);
  return ends;
}

std::size_t Find(const Bytes& b, const std::string& text, std::size_t from = 0) {
  const auto at = std::search(b.begin() + from, b.end(), text.begin(), text.end());
  return at == b.end() ? std::string::npos : std::size_t(at - b.begin());
}

Bytes Varint(std::int64_t value) {
  std::uint64_t v = (std::uint64_t(value) << 1) ^ std::uint64_t(value >> 63);
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(std::uint8_t(v | 0x80));
  out.push_back(std::uint8_t(v));
  return out;
}

// A chunk of one block written by hand: the schema, then the block's record count and payload.
Bytes HandChunk(const std::string& schema, std::int64_t count, const Bytes& payload) {
  Bytes b = {'O', 'b', 'j', 1};
  const auto add = [&b](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
  const auto text = [&](const std::string& t) {
    add(Varint(std::int64_t(t.size())));
    b.insert(b.end(), t.begin(), t.end());
  };
  b.push_back(2);  // one metadata entry
  text("avro.schema");
  text(schema);
  b.push_back(0);
  const Bytes sync(16, 0xA5);
  add(sync);
  add(Varint(count));
  add(Varint(std::int64_t(payload.size())));
  add(payload);
  add(sync);
  return b;
}

struct Expected {
  const char* eventTime;
  const char* eventType;
  const char* etag;
  const char* blobTier;
  const char16_t* subject;
  std::uint64_t contentLength;
};

TEST(AvroChunk, EventFieldsInBothCodecs) {
  const Expected expected[] = {
      {"2026-12-15T14:00:00.0000000Z", "BlobCreated", "0x8DC1", "Hot",
       u"/blobServices/default/containers/box/blobs/a/b.txt", 0},
      {"2026-12-15T14:00:01Z", "BlobPropertiesUpdated/SetBlobMetadata", "0x8DC2", "", u"/s1", 12},
      {"2026-12-15T14:00:02Z", "BlobPropertiesUpdated", "0x8DC3", "", u"/s2", 13},
      {"2026-12-15T14:00:03Z", "BlobTierChanged", "0x8DC4", "Archive", u"/s3", 5000000000ull},
      {"2026-12-15T14:00:04Z", "BlobCreated", "\"0x8DC5\"", "",
       u"/blobServices/default/containers/box/blobs/\u00e9/\u65e5\u672c.txt", 14},
      {"2026-12-15T14:00:05Z", "BlobDeleted", "0x8DC6", "Cool", u"/s5", 15},
  };
  for (const char* name : {"fields-null.avro", "fields-deflate.avro"}) {
    SCOPED_TRACE(name);
    CAvroChunk chunk;
    chunk.Append(ChunkBytes(name));
    for (const Expected& x : expected) {
      SCOPED_TRACE(x.eventTime);
      const CFeedEvent e = chunk.TakeEvent();
      EXPECT_EQ(e.eventTime, x.eventTime);
      EXPECT_EQ(e.GetEventType(), CString(x.eventType));
      EXPECT_EQ(e.GetEtag(), CString(x.etag));
      EXPECT_EQ(e.GetBlobTier(), CString(x.blobTier));
      EXPECT_EQ(e.GetSubject(), CString(x.subject));
      EXPECT_EQ(e.contentLength, x.contentLength);
    }
    EXPECT_TRUE(chunk.TakeEvent().IsEmpty());
    EXPECT_EQ(chunk.GetCount(), 6u);
    EXPECT_EQ(chunk.GetPendingBytes(), 0u);
  }
}

TEST(AvroChunk, SchemaWithoutOptionalFields) {
  // Neither "api" nor "blobTier" in the writer's schema: the type stays, the tier is empty.
  const std::vector<CFeedEvent> events = ReadWhole(ChunkBytes("bare.avro"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, "BlobPropertiesUpdated");
  EXPECT_EQ(events[0].blobTier, "");
  EXPECT_EQ(events[0].etag, "0x1");
  EXPECT_EQ(events[0].contentLength, 7u);
}

TEST(AvroChunk, MissingRequiredFieldFailsByName) {
  CAvroChunk chunk;
  chunk.Append(ChunkBytes("no-etag.avro"));
  try {
    chunk.TakeEvent();
    FAIL() << "no failure";
  } catch (const CAvroError& e) {
    EXPECT_STREQ(e.what(), "Invalid field name: etag");
  }
}

TEST(AvroChunk, BufferedRecordIsCountedOnce) {
  CAvroChunk chunk;
  chunk.Append(ChunkBytes("split-null.avro"));
  ASSERT_TRUE(chunk.ReadAhead());
  ASSERT_TRUE(chunk.ReadAhead());  // the buffered record stays
  EXPECT_EQ(chunk.GetCount(), 0u);
  const std::string first = chunk.NextRecord().eventTime;
  EXPECT_EQ(chunk.GetCount(), 1u);
  EXPECT_EQ(first, ReadWhole(ChunkBytes("split-null.avro"))[0].eventTime);
  EXPECT_EQ(Drain(chunk).size(), 5u);
  EXPECT_FALSE(chunk.ReadAhead());
  EXPECT_FALSE(chunk.HasRecord());
  EXPECT_FALSE(chunk.NextRecord().IsEvent());
  EXPECT_EQ(chunk.GetCount(), 6u);
}

// The chunk grows in two appends, with everything readable read in between: each event comes once
// and in order, whether the split falls in the header, a block's counts, its records or its sync
// marker. Splits fall on every byte near the end of the header and of each block (where the
// framing is), on every 7th byte elsewhere.
TEST(AvroChunk, GrowingChunkSplitAnywhere) {
  for (const char* name : {"split-null.avro", "split-deflate.avro"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = ChunkBytes(name);
    const std::vector<std::string> whole = Times(ReadWhole(bytes));
    ASSERT_EQ(whole.size(), 6u);
    const std::vector<std::size_t> ends = SyncEnds(bytes);
    auto nearEnd = [&](std::size_t at) {
      return std::any_of(ends.begin(), ends.end(), [at](std::size_t e) { return at + 24 >= e && at <= e + 24; });
    };
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      if (!nearEnd(split) && split % 7 != 0) continue;
      CAvroChunk chunk;
      chunk.Append(bytes.data(), split);
      std::vector<std::string> read = Times(Drain(chunk));
      ASSERT_LE(chunk.GetPendingBytes(), split) << split;
      chunk.Append(bytes.data() + split, bytes.size() - split);
      for (const std::string& t : Times(Drain(chunk))) read.push_back(t);
      ASSERT_EQ(read, whole) << "split at " << split;
      ASSERT_EQ(chunk.GetCount(), 6u);
      ASSERT_EQ(chunk.GetPendingBytes(), 0u);
    }
    // And one byte at a time, taking at most one event after each, so that bytes also arrive
    // while a block is half read.
    CAvroChunk chunk;
    std::vector<std::string> read;
    for (std::uint8_t b : bytes) {
      chunk.Append(&b, 1);
      if (CFeedEvent e = chunk.TakeEvent(); !e.IsEmpty()) read.push_back(e.eventTime);
    }
    EXPECT_EQ(chunk.GetSize(), bytes.size());
    for (const std::string& t : Times(Drain(chunk))) read.push_back(t);
    EXPECT_EQ(read, whole);
    EXPECT_EQ(chunk.GetPendingBytes(), 0u);
  }
}

// A longer chunk in pieces that end anywhere, read as they come: sometimes all that is held,
// sometimes one event only, so that pieces arrive while a block is half read and what was read is
// dropped as the chunk grows. Nothing is lost, repeated or reordered, and the size counts every
// byte received.
TEST(AvroChunk, LongChunkInPieces) {
  for (const char* name : {"large-null.avro", "large-deflate.avro"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = ChunkBytes(name);
    const std::vector<std::string> whole = Times(ReadWhole(bytes));
    ASSERT_EQ(whole.size(), 1000u);
    CAvroChunk chunk;
    std::vector<std::string> read;
    std::size_t at = 0;
    for (int piece = 0; at < bytes.size(); ++piece) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 37 * 1024 + piece * 101);
      chunk.Append(bytes.data() + at, n);
      at += n;
      ASSERT_EQ(chunk.GetSize(), at);
      if (piece % 3 == 0) {
        for (const std::string& t : Times(Drain(chunk))) read.push_back(t);
      } else if (CFeedEvent e = chunk.TakeEvent(); !e.IsEmpty()) {
        read.push_back(e.eventTime);
      }
      EXPECT_LT(chunk.GetPendingBytes(), 3 * 37 * 1024u);
    }
    for (const std::string& t : Times(Drain(chunk))) read.push_back(t);
    EXPECT_EQ(read, whole);
    EXPECT_EQ(chunk.GetCount(), 1000u);
    EXPECT_EQ(chunk.GetPendingBytes(), 0u);
  }
}

TEST(AvroChunk, HeaderAloneThenBlocks) {
  CAvroChunk chunk;
  chunk.Append(ChunkBytes("header-only.avro"));
  EXPECT_TRUE(chunk.TakeEvent().IsEmpty());
  EXPECT_EQ(chunk.GetPendingBytes(), 0u);  // a whole header, no block begun
  EXPECT_EQ(chunk.GetCount(), 0u);
}

// A chunk cut short (as a finalized chunk that lost its tail would be): the whole blocks are read,
// the rest is held as pending bytes, not decoded and not an error.
TEST(AvroChunk, CutShortChunkKeepsItsTailPending) {
  const Bytes bytes = ChunkBytes("split-deflate.avro");
  const std::vector<std::size_t> syncs = SyncEnds(bytes);
  ASSERT_EQ(syncs.size(), 4u);  // header and three blocks
  struct {
    std::size_t keep;
    std::size_t events;
  } cases[] = {{20, 0}, {syncs[0] - 1, 0}, {syncs[1] + 1, 2}, {syncs[3] - 10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    CAvroChunk chunk;
    chunk.Append(bytes.data(), c.keep);
    EXPECT_EQ(Drain(chunk).size(), c.events);
    EXPECT_GT(chunk.GetPendingBytes(), 0u);
    EXPECT_EQ(chunk.GetSize(), c.keep);
  }
}

// Corruptions of a chunk of three blocks: the events of the blocks before the damage, then a
// decoding failure, the same one again on every later read.
TEST(AvroChunk, CorruptChunksFail) {
  const Bytes null = ChunkBytes("split-null.avro");
  const Bytes deflate = ChunkBytes("split-deflate.avro");
  const std::vector<std::size_t> ns = SyncEnds(null), ds = SyncEnds(deflate);
  auto blockHeader = [](const Bytes& b, std::size_t headerEnd, std::int64_t count, std::int64_t size) {
    Bytes out(b.begin(), b.begin() + std::ptrdiff_t(headerEnd));
    for (auto v : {count, size}) {
      const Bytes x = Varint(v);
      out.insert(out.end(), x.begin(), x.end());
    }
    out.resize(out.size() + 64);
    return out;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t events;
    const char* text;  // the start of the failure's text
  };
  std::vector<Case> cases;
  {
    Bytes b = null;
    b[0] = 'X';
    cases.push_back({"not an Avro container", b, 0, "Invalid header"});
  }
  {
    Bytes b = deflate;
    const std::size_t at = Find(b, "deflate");
    ASSERT_NE(at, std::string::npos);
    b[at + 6] = 'x';
    cases.push_back({"unknown codec", b, 0, "Unsupported codec: deflatx"});
  }
  {
    Bytes b = null;
    b[ns[2] - 3] ^= 0xFF;
    cases.push_back({"sync marker after the second block", b, 2, "Invalid sync marker"});
  }
  {
    Bytes b = deflate;
    for (std::size_t i = ds[1] + 8; i < ds[1] + 24; ++i) b[i] = 0xFF;
    cases.push_back({"deflated data", b, 2, ""});
  }
  {
    // The length of a text in the second block claims 32 TiB.
    Bytes b = null;
    const std::size_t at = Find(b, "/subscriptions", ns[1]);
    ASSERT_NE(at, std::string::npos);
    const std::uint8_t huge[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};
    std::memcpy(&b[at - 2], huge, sizeof huge);
    cases.push_back({"text length", b, 2, "Cannot decode record"});
  }
  {
    Bytes b = null;
    // The second block says one record and holds two: its one record is not trusted either.
    b[ns[1]] = 0x02;
    cases.push_back({"record count too small", b, 2, "Block holds more bytes than its records"});
  }
  {
    Bytes b = null;
    b[ns[1]] = 0x06;  // says three, holds two
    cases.push_back({"record count too large", b, 4, "Cannot decode record"});
  }
  cases.push_back({"block larger than any chunk's", blockHeader(null, ns[0], 1, std::int64_t(1) << 40), 0,
                   "Invalid block header"});
  cases.push_back({"negative record count", blockHeader(null, ns[0], -1, 10), 0, "Invalid block header"});
  {
    // 2^50 records in ten bytes, the block whole with its sync marker: no record takes less than
    // a byte here.
    Bytes b = blockHeader(null, ns[0], std::int64_t(1) << 50, 10);
    b.resize(b.size() - 64 + 10);
    b.insert(b.end(), null.end() - 16, null.end());
    cases.push_back({"record count beyond the block's bytes", b, 0, "Invalid block header"});
  }
  {
    // A text in the second block claims more bytes than the block holds.
    Bytes b = null;
    const std::size_t at = Find(b, "/subscriptions", ns[1]);
    ASSERT_NE(at, std::string::npos);
    const Bytes claim = Varint(8000);
    ASSERT_EQ(claim.size(), 2u);
    std::memcpy(&b[at - 2], claim.data(), claim.size());
    cases.push_back({"text longer than its block", b, 2, "Cannot decode record"});
  }
  {
    // The header's metadata map says INT64_MIN entries.
    Bytes b(null.begin(), null.begin() + 4);
    const Bytes count = Varint(INT64_MIN);
    b.insert(b.end(), count.begin(), count.end());
    b.resize(b.size() + 64);
    cases.push_back({"metadata count", b, 0, "Invalid header"});
  }
  // A schema whose datums take no bytes, and a block of 2^50 of them.
  cases.push_back({"datums of no bytes",
                   HandChunk(R"({"type":"record","name":"e","fields":[{"name":"a","type":"null"}]})", std::int64_t(1) << 50, {}),
                   0, "Unsupported schema"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAvroChunk chunk;
    chunk.Append(c.bytes);
    std::size_t events = 0;
    std::string failure;
    try {
      events = Drain(chunk).size();
    } catch (const CAvroError& e) {
      failure = e.what();
      events = chunk.GetCount();
    }
    EXPECT_EQ(events, c.events);
    ASSERT_FALSE(failure.empty()) << "no failure";
    EXPECT_EQ(failure.rfind(c.text, 0), 0u) << failure;
    try {
      chunk.TakeEvent();
      ADD_FAILURE() << "read on after the failure";
    } catch (const CAvroError& e) {
      EXPECT_EQ(failure, e.what());
    }
  }
}

// A datum that claims more than its block holds fails before anything is allocated for it: read
// again and again, it keeps no memory.
TEST(AvroChunk, AFailedReadKeepsNoMemory) {
  if (kvtest::AddressSanitized())
    GTEST_SKIP() << "the address sanitizer's allocator counts otherwise; its leak check at exit stands in";
  // The record's one text claims 1000 bytes; the block holds 3 more.
  Bytes payload = Varint(1000);
  payload.insert(payload.end(), {'a', 'b', 'c'});
  const Bytes b = HandChunk(R"({"type":"record","name":"e","fields":[{"name":"subject","type":"string"}]})", 1, payload);
  const auto read = [&b] {
    CAvroChunk chunk;
    chunk.Append(b);
    try {
      Drain(chunk);
    } catch (const CAvroError&) {
      return true;
    }
    return false;
  };
  ASSERT_TRUE(read());
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(read());
  EXPECT_LT(mallinfo2().uordblks - before, std::size_t(1) << 20) << "bytes kept by 2000 failed reads";
}

// Datums that are no events (a text where records are expected, a record without an eventTime)
// are passed over, uncounted, without ending the chunk; a restore that takes a saved count of
// events lands on the same event as the first reading did.
TEST(AvroChunk, DatumsThatAreNoEventsArePassedOver) {
  const Bytes bytes = ChunkBytes("mixed.avro");
  CTestChunk chunk;
  chunk.Append(bytes);
  const std::vector<std::string> times = Times(Drain(chunk));
  EXPECT_EQ(times, (std::vector<std::string>{"2026-12-15T16:00:00Z", "2026-12-15T16:00:01Z"}));
  EXPECT_EQ(chunk.GetCount(), 2u);
  EXPECT_EQ(chunk.GetPassedOver(), 3u);
  EXPECT_EQ(chunk.passed, (std::vector<std::string>{"datum is not a record", "record has no eventTime",
                                                    "datum is not a record"}));
  for (std::uint32_t saved = 0; saved <= 2; ++saved) {
    SCOPED_TRACE(saved);
    CAvroChunk restored;
    restored.Append(bytes);
    while (restored.GetCount() < saved) ASSERT_FALSE(restored.TakeEvent().IsEmpty());
    const CFeedEvent next = restored.TakeEvent();
    EXPECT_EQ(next.eventTime, saved < 2 ? times[saved] : "");
    EXPECT_EQ(restored.GetCount(), std::min<std::uint32_t>(saved + 1, 2));
  }
}

TEST(AvroInputStream, MovesStayInsideTheBytesHeld) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  std::uint64_t position = 0;
  CAvroInputStream stream(bytes, position);
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(stream.Next(&data, &size));
  EXPECT_EQ(data, bytes.data());
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(stream.ByteCount(), 5u);
  EXPECT_FALSE(stream.Next(&data, &size));  // at the end

  stream.BackUp(2);
  EXPECT_EQ(position, 3u);  // the chunk's own position moves
  ASSERT_TRUE(stream.Next(&data, &size));
  EXPECT_EQ(*data, 4);
  EXPECT_EQ(size, 2u);

  enum Move { Skip, BackUp, Seek };
  struct {
    Move move;
    std::uint64_t from;
    std::int64_t by;
    std::uint64_t to;
  } cases[] = {
      {Skip, 1, 3, 4}, {Skip, 1, 9, 5}, {BackUp, 3, 2, 1}, {BackUp, 3, 7, 0},
      {Seek, 0, 2, 2}, {Seek, 0, 6, 5}, {Seek, 3, -1, 0},
  };
  for (const auto& c : cases) {
    position = c.from;
    if (c.move == Skip) stream.Skip(std::size_t(c.by));
    else if (c.move == BackUp) stream.BackUp(std::size_t(c.by));
    else stream.Seek(c.by);
    EXPECT_EQ(stream.ByteCount(), c.to) << "move " << c.move << " by " << c.by << " from " << c.from;
  }
}

}  // namespace
