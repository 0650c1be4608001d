// The throttled buffer: what each path copies, what it tells the rate callback and the progress
// reporter, and how it refuses bytes beyond the caller's region.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ThrottledBuffer.h"

namespace {

using blobgate::CThrottledBuffer;
using blobgate::RunningProgress;
using Dir = CThrottledBuffer::Direction;
using Rate = std::tuple<void*, std::uint64_t, std::uint64_t>;

// Records every rate call of one buffer.
struct Fixture {
  std::vector<Rate> rates;
  std::vector<std::uint64_t> progress;
  // Each buffer the fixture makes gets the address of this string and `this` as the user pointer,
  // so a Fixture must stay in place and outlive its buffers.
  std::string overflow;
  std::vector<std::uint8_t> region;

  // Numbering the bytes 1, 2, 3 and so on makes each one distinct up to 255 bytes, so a byte
  // copied to or from the wrong place shows in a comparison.
  explicit Fixture(std::size_t size) : region(size) { std::iota(region.begin(), region.end(), std::uint8_t(1)); }
  static void OnRate(void* user, std::uint64_t in, std::uint64_t out) {
    // Keeping the user pointer in the tuple lets a comparison against &f also prove that the
    // buffer handed it through unchanged.
    static_cast<Fixture*>(user)->rates.emplace_back(user, in, out);
  }
  CThrottledBuffer Upload() {
    return CThrottledBuffer(region.data(), region.size(), CThrottledBuffer::kRead, OnRate,
                            [this](std::uint64_t n) { progress.push_back(n); }, this, &overflow);
  }
  CThrottledBuffer Download() {
    // The empty reporter means a download never adds to `progress`; only buffers from Upload() do.
    return CThrottledBuffer(region.data(), region.size(), CThrottledBuffer::kWrite, OnRate, {}, this, &overflow);
  }
  std::uint64_t OutTotal() const {
    std::uint64_t t = 0;
    for (const auto& r : rates) t += std::get<2>(r);
    return t;
  }
};

TEST(ThrottledBuffer, DownloadInPiecesCountsEachPiece) {
  Fixture f(100);
  CThrottledBuffer buffer = f.Download();
  std::vector<std::uint8_t> reply(100);
  // The reply holds 101 to 200 and the region starts as 1 to 100, so the two are equal only once
  // each byte has been overwritten.
  std::iota(reply.begin(), reply.end(), std::uint8_t(101));
  std::size_t at = 0;
  for (std::size_t piece : {40u, 40u, 20u}) {
    // The transport's own callback, as libcurl calls it.
    EXPECT_EQ(CThrottledBuffer::WriteCallback(reinterpret_cast<char*>(reply.data() + at), 1, piece, &buffer), piece);
    at += piece;
  }
  EXPECT_EQ(f.rates, (std::vector<Rate>{{&f, 40, 0}, {&f, 40, 0}, {&f, 20, 0}}));
  EXPECT_EQ(f.region, reply);
  EXPECT_TRUE(f.overflow.empty());
  EXPECT_EQ(buffer.Position(Dir::Write), 100);
}

TEST(ThrottledBuffer, InPlaceWritesCountWhatIsCommitted) {
  Fixture f(10);
  CThrottledBuffer buffer = f.Download();
  // Alloc must hand out the region itself, not a scratch copy, and report nothing: the first rate
  // entry below is the 6 bytes of Commit.
  std::uint8_t* at = buffer.Alloc(6);
  ASSERT_EQ(at, f.region.data());
  at[0] = 0xEE;
  buffer.Commit(6);
  EXPECT_EQ(buffer.PutByte(0x7F), 0x7F);
  EXPECT_EQ(f.region[0], 0xEE);
  EXPECT_EQ(f.region[6], 0x7F);
  EXPECT_EQ(f.rates, (std::vector<Rate>{{&f, 6, 0}, {&f, 1, 0}}));
  EXPECT_EQ(buffer.Alloc(4), nullptr);  // 3 left
  // 6 + 1 of 10 bytes are used, so 3 is an exact fit, and the refused request for 4 must not have
  // closed the buffer.
  EXPECT_NE(buffer.Alloc(3), nullptr);
}

TEST(ThrottledBuffer, EveryWritePathRefusesBytesPastTheEnd) {
  // 8 of 10 bytes are in; the next 3 do not fit, whichever path brings them.
  struct Case {
    const char* path;
    std::function<void(CThrottledBuffer&)> write;
  };
  const std::vector<Case> cases = {
      {"write", [](CThrottledBuffer& b) {
         std::uint8_t bytes[3] = {};
         // libcurl takes any count other than the one it passed as a write error and aborts the
         // transfer, so the refusal is told through the overflow text instead.
         EXPECT_EQ(b.Write(bytes, 3), 3u);  // answered in full, so the transport goes on
       }},
      {"commit", [](CThrottledBuffer& b) {
         EXPECT_EQ(b.Alloc(3), nullptr);
         try {
           b.Commit(3);
           ADD_FAILURE() << "commit past the end accepted";
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "Writing past the end of the buffer");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f(10);
    const std::vector<std::uint8_t> before = f.region;
    CThrottledBuffer buffer = f.Download();
    ASSERT_EQ(buffer.SeekTo(8, Dir::Write), 8);
    c.write(buffer);
    EXPECT_EQ(f.overflow, "Writing past the end of the buffer");
    EXPECT_EQ(f.region, before);
    EXPECT_TRUE(f.rates.empty());
    // Two of the three bytes would have fitted; an unchanged position and region show that a
    // refused write is not copied in part.
    EXPECT_EQ(buffer.Position(Dir::Write), 8);
    // Nothing after the refused bytes may land where they should have gone.
    std::uint8_t two[2] = {0xAA, 0xBB};
    // These two would fit exactly into the space left, so only a remembered refusal keeps them
    // out.
    buffer.Write(two, 2);
    EXPECT_EQ(buffer.PutByte(0xCC), CThrottledBuffer::kEof);
    EXPECT_EQ(f.region, before);
  }
  // A single byte at the very end is refused without an overflow: the transport asked, nothing
  // was lost.
  Fixture f(2);
  CThrottledBuffer buffer = f.Download();
  EXPECT_EQ(buffer.PutByte(1), 1);
  EXPECT_EQ(buffer.PutByte(2), 2);
  EXPECT_EQ(buffer.PutByte(3), CThrottledBuffer::kEof);
}

TEST(ThrottledBuffer, ReleasesInPlaceReportRunningProgress) {
  Fixture f(100);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
  // Built by hand because the reporter of Upload() sees only sizes, while RunningProgress also
  // passes the total reported before: 0 for the first 30 bytes, 30 for the next 70.
  CThrottledBuffer buffer(f.region.data(), 100, CThrottledBuffer::kRead, Fixture::OnRate,
                          RunningProgress([&](std::uint64_t before, std::uint64_t n) { reported.emplace_back(before, n); }),
                          &f, &f.overflow);
  std::size_t count = 0;
  EXPECT_EQ(buffer.Acquire(count), f.region.data());
  EXPECT_EQ(count, 100u);
  buffer.Release(30);
  buffer.Release(70);
  EXPECT_EQ(reported, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 30}, {30, 70}}));
  EXPECT_EQ(f.rates, (std::vector<Rate>{{&f, 0, 30}, {&f, 0, 70}}));
  EXPECT_EQ(buffer.Acquire(count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(ThrottledBuffer, ProgressSeesEachByteOnceWhicheverPathTakesIt) {
  Fixture f(64);
  CThrottledBuffer buffer = f.Upload();
  std::vector<std::uint8_t> sent;
  auto take = [&](std::size_t n) {
    std::vector<char> chunk(n);
    const std::size_t got = CThrottledBuffer::ReadCallback(chunk.data(), 1, n, &buffer);
    sent.insert(sent.end(), chunk.begin(), chunk.begin() + got);
    return got;
  };
  EXPECT_EQ(take(10), 10u);
  std::uint8_t peeked[4];
  EXPECT_EQ(buffer.Peek(peeked, 4), 4u);  // looked at, not taken: counted when read
  EXPECT_EQ(buffer.PeekByte(), f.region[10]);
  EXPECT_EQ(buffer.GetByte(), f.region[10]);
  std::size_t count = 0;
  const std::uint8_t* at = buffer.Acquire(count);
  // 64 less the 10 read and the 1 from GetByte; had either peek moved the position, fewer would be
  // left.
  ASSERT_EQ(count, 53u);
  sent.insert(sent.end(), at, at + 5);
  // The byte from GetByte went out before the five just appended, so it is put back at index 10 to
  // keep `sent` in region order.
  sent.insert(sent.begin() + 10, f.region[10]);
  // Only 5 of the 53 acquired bytes are given up, which leaves the position at 16.
  buffer.Release(5);
  // A resent request rewinds the body through the transport's seek and sends a part again.
  EXPECT_EQ(CThrottledBuffer::SeekCallback(&buffer, 65, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
  ASSERT_EQ(CThrottledBuffer::SeekCallback(&buffer, 10, SEEK_SET), CURL_SEEKFUNC_OK);
  // Bytes 10 to 15 are sent again after the rewind, so their first copies are dropped; the loop
  // then takes 16, 16, 16 and 6.
  sent.resize(10);
  while (take(16) != 0) {
  }
  EXPECT_EQ(sent, f.region);
  EXPECT_EQ(buffer.GetByte(), CThrottledBuffer::kEof);
  const std::uint64_t progressed = std::accumulate(f.progress.begin(), f.progress.end(), std::uint64_t(0));
  EXPECT_EQ(progressed, 64u) << "progress must count each byte of the region once";
  // 16 bytes left before the rewind and 54 after it, 70 in all, while progress stays at 64.
  EXPECT_EQ(f.OutTotal(), 64u + 6u) << "the rate paces every byte sent, again on a retry";
}

TEST(ThrottledBuffer, SeeksAndPositions) {
  Fixture f(10);
  CThrottledBuffer upload = f.Upload();
  struct Case {
    std::int64_t offset;
    int origin;
    std::int64_t expect;  // -1: refused, position stays
  };
  // The cases share one buffer and run in order, each starting where the last accepted seek ended:
  // 4, then 4 + 3 = 7, then 10 - 2 = 8, then 10. From there -11 would land at -1, 7 is no known
  // origin, and INT64_MAX from the end would overflow a signed 64-bit sum.
  const Case cases[] = {
      {4, SEEK_SET, 4},  {3, SEEK_CUR, 7},   {-2, SEEK_END, 8}, {0, SEEK_END, 10}, {11, SEEK_SET, -1},
      {1, SEEK_END, -1}, {-11, SEEK_CUR, -1}, {-1, SEEK_SET, -1}, {0, 7, -1},
      {INT64_MAX, SEEK_END, -1},
  };
  std::int64_t position = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(upload.Seek(c.offset, c.origin, Dir::Read), c.expect) << c.offset << " from " << c.origin;
    if (c.expect >= 0) position = c.expect;
    EXPECT_EQ(upload.Position(Dir::Read), position);
  }
  EXPECT_EQ(upload.Available(), 0u);
  EXPECT_EQ(upload.Position(Dir::Write), -1);
  EXPECT_EQ(upload.SeekTo(0, Dir::Write), -1);

  // A download may seek past its end; the next write is then refused whatever its length.
  CThrottledBuffer download = f.Download();
  EXPECT_EQ(download.Position(Dir::Read), -1);
  EXPECT_EQ(download.SeekTo(11, Dir::Write), 11);
  // The position is one past the size here, so a plain unsigned 10 - 11 would wrap to a huge
  // count.
  EXPECT_EQ(download.Available(), 0u);
  std::uint8_t one = 0;
  EXPECT_EQ(download.Write(&one, 1), 1u);
  EXPECT_EQ(f.overflow, "Writing past the end of the buffer");
}

TEST(ThrottledBuffer, EachBufferOpensOnlyTheDirectionItsModeGives) {
  Fixture f(8);
  CThrottledBuffer upload = f.Upload();
  EXPECT_TRUE(upload.CanRead());
  EXPECT_FALSE(upload.CanWrite());
  std::uint8_t byte = 9;
  // A write in the wrong direction takes 0 bytes, unlike one past the end, which is answered in
  // full.
  EXPECT_EQ(upload.Write(&byte, 1), 0u);
  EXPECT_EQ(upload.Alloc(1), nullptr);
  EXPECT_THROW(upload.Commit(1), std::runtime_error);

  CThrottledBuffer download = f.Download();
  EXPECT_FALSE(download.CanRead());
  // Starts at 1 so that the zero below proves Acquire sets the count even when it returns null.
  std::size_t count = 1;
  EXPECT_EQ(download.Acquire(count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(download.Read(&byte, 1), 0u);
  EXPECT_EQ(download.GetByte(), CThrottledBuffer::kEof);
  // Releasing on a write-only buffer must do nothing; the empty rate list covers this and the
  // refused calls on the upload.
  download.Release(1);
  EXPECT_TRUE(f.rates.empty());
  EXPECT_TRUE(f.progress.empty());
  EXPECT_EQ(download.Size(), 8u);
}

}  // namespace
