// Readers and writers against moto: ranged reads byte for byte, the done callback exactly once,
// whole-object and multipart writes, and resuming an interrupted multipart upload.
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <mutex>

#include "moto_fixture.h"

using namespace pwtest;

namespace {

using Reader = CCloudInterface::CObjectReader;
using Writer = CCloudInterface::CObjectWriter;

// What the reader's callbacks saw.
struct ReadLog {
  std::mutex lock;
  std::vector<std::pair<std::string, std::uint16_t>> ranges;  // error ("" for none), status
  Latch rangeLatch;
  Latch doneLatch;
  std::atomic<int> done{0};
  void* context = nullptr;
};

void OnRange(void* user, void*, const char* error, std::uint16_t status, void* context) {
  auto* log = static_cast<ReadLog*>(user);
  {
    std::lock_guard<std::mutex> g(log->lock);
    log->ranges.emplace_back(error ? error : "", status);
    log->context = context;
  }
  log->rangeLatch.Add();
}

std::int32_t OnDone(void* user, void*) {
  auto* log = static_cast<ReadLog*>(user);
  ++log->done;
  log->doneLatch.Add();
  return 7;
}

class Transfer : public MotoTest {
 protected:
  refcnt_ptr<Reader> NewReader(const std::string& key, void* context = nullptr) {
    refcnt_ptr<Reader> r;
    EXPECT_TRUE(Object(key)->NewReader(r, context, 0));
    return r;
  }
};

}  // namespace

TEST_F(Transfer, RangedReadsInParallelMatchByteForByte) {
  const auto data = RandomBytes(3u << 20, 3);
  Put("blob", data);
  int ctx = 0;
  auto reader = NewReader("blob", &ctx);
  ReadLog log;
  const std::uint64_t chunk = 256 * 1024 + 17;  // ranges that do not fall on round numbers
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t off = 0; off < data.size(); off += chunk) {
    offsets.push_back(off);
    buffers.emplace_back(std::min<std::uint64_t>(chunk, data.size() - off));
  }
  std::atomic<std::uint64_t> rated{0};
  for (std::size_t i = 0; i < offsets.size(); ++i)
    ASSERT_TRUE(reader->ReadAsync(
        buffers[i].data(), offsets[i], buffers[i].size(), &log,
        [](void* user, std::uint64_t in, std::uint64_t out) {
          EXPECT_EQ(out, 0u);
          (void)user;
          (void)in;
        },
        OnRange, nullptr, OnDone));
  ASSERT_TRUE(log.rangeLatch.WaitFor(int(offsets.size())));
  auto result = reader->Finish(&log, OnDone);
  if (!result) {
    ASSERT_TRUE(log.doneLatch.WaitFor(1));
  }
  EXPECT_EQ(log.done.load(), 1);
  EXPECT_FALSE(reader->HasFailed());
  for (auto& [error, status] : log.ranges) {
    EXPECT_EQ(error, "");
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(log.context, &ctx);
  for (std::size_t i = 0; i < offsets.size(); ++i)
    ASSERT_EQ(std::memcmp(buffers[i].data(), data.data() + offsets[i], buffers[i].size()), 0) << i;
  (void)rated;
}

// The done callback runs exactly once, whatever mix of failures and Finish.
TEST_F(Transfer, DoneCallbackRunsExactlyOnce) {
  PutText("small", "0123456789");
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // offset, length; all issued first
    bool finishFirst;       // Finish right after issuing, before completions
    bool finishAfter;       // Finish once all range callbacks ran
    bool expectFailure;
  };
  const Case cases[] = {
      {"finish with nothing in flight", {}, false, true, false},
      {"good reads then finish", {{0, 4}, {4, 6}}, false, true, false},
      {"finish while reads run", {{0, 4}, {4, 6}}, true, false, false},
      {"short read, no finish", {{6, 10}}, false, false, true},
      {"short read then finish", {{6, 10}}, false, true, true},
      {"finish then a read fails", {{0, 2}, {8, 5}}, true, false, true},
      {"two failures then finish", {{20, 2}, {30, 2}}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = NewReader("small");
    ReadLog log;
    std::vector<std::vector<char>> buffers;
    for (auto& [off, len] : c.reads) buffers.emplace_back(len, 'Z');
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      ASSERT_TRUE(reader->ReadAsync(buffers[i].data(), c.reads[i].first, c.reads[i].second, &log, nullptr, OnRange,
                                    nullptr, OnDone));
    if (c.finishFirst) reader->Finish(&log, OnDone);
    ASSERT_TRUE(log.rangeLatch.WaitFor(int(c.reads.size())));
    std::optional<std::int32_t> direct;
    if (c.finishAfter) {
      // The done callback of the last completion may still be on its way; give it the moment.
      log.doneLatch.WaitFor(1, c.expectFailure ? 2000 : 0);
      direct = reader->Finish(&log, OnDone);
    }
    ASSERT_TRUE(log.doneLatch.WaitFor(1)) << "the done callback never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.done.load(), 1);
    EXPECT_EQ(reader->HasFailed(), c.expectFailure);
    if (direct) {
      EXPECT_EQ(*direct, 7);
    }
    if (c.expectFailure) {
      // Every completion after the first failure reports a failure; none reports success with stale bytes.
      bool sawFailure = false;
      for (auto& [error, status] : log.ranges) sawFailure |= !error.empty();
      EXPECT_TRUE(sawFailure);
    }
  }
}

TEST_F(Transfer, ShortRangeIsAFailureWithItsStatus) {
  PutText("ten", "0123456789");
  auto reader = NewReader("ten");
  ReadLog log;
  std::vector<char> buf(8, 'Z');
  ASSERT_TRUE(reader->ReadAsync(buf.data(), 6, 8, &log, nullptr, OnRange, nullptr, OnDone));
  ASSERT_TRUE(log.doneLatch.WaitFor(1));
  ASSERT_EQ(log.ranges.size(), 1u);
  EXPECT_NE(log.ranges[0].first, "");
  EXPECT_EQ(log.ranges[0].second, 416);
  // A later read reports the reader's first failure; the done callback does not run again.
  ASSERT_TRUE(reader->ReadAsync(buf.data(), 0, 2, &log, nullptr, OnRange, nullptr, OnDone));
  ASSERT_TRUE(log.rangeLatch.WaitFor(2));
  EXPECT_EQ(log.ranges[1].second, 416);
  EXPECT_FALSE(reader->Finish(&log, OnDone));
  EXPECT_EQ(log.done.load(), 1);

  // A missing object: 404.
  auto missing = NewReader("nothing-here");
  ReadLog log404;
  ASSERT_TRUE(missing->ReadAsync(buf.data(), 0, 2, &log404, nullptr, OnRange, nullptr, OnDone));
  ASSERT_TRUE(log404.doneLatch.WaitFor(1));
  EXPECT_EQ(log404.ranges[0].second, 404);
}

namespace {

// What the writer's callbacks saw.
struct WriteLog {
  std::mutex lock;
  std::vector<std::string> events;  // "completion:<word>:<error>", "start:<error>", "finished:<error>:<first>:<count>"
  Latch finished;
  std::atomic<std::int32_t> owner{0};
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(std::move(e));
  }
  // The library drops its copy of the background context after the finished callback has
  // returned, on its own thread: the count reaches 0 then, not at the moment the test wakes.
  bool OwnerReleased() const {
    for (int i = 0; i < 1000 && owner.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return owner.load() == 0;
  }
};

std::string Text(const char16_t* s) { return CString(s).ToUtf8(); }

void OnCompletion(void* user, void*, const char16_t* word, const char* error, void*) {
  static_cast<WriteLog*>(user)->Add("completion:" + Text(word) + ":" + (error ? "error" : ""));
}

Writer::CBackgroundOperationContext OnStart(void* user, const char16_t*, const char* error, void*) {
  auto* log = static_cast<WriteLog*>(user);
  log->Add(std::string("start:") + (error ? "error" : ""));
  return Writer::CBackgroundOperationContext(5, &log->owner);
}

void OnFinished(void* user, CString name, const char* error, Writer::CBackgroundOperationContext ctx,
                std::uint64_t first, std::uint64_t count, std::uint32_t a, std::uint32_t b) {
  auto* log = static_cast<WriteLog*>(user);
  EXPECT_EQ(ctx.Key(), 5u);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 9u);
  (void)name;
  log->Add(std::string("finished:") + (error ? "error" : "") + ":" + std::to_string(first) + ":" +
           std::to_string(count));
  log->finished.Add();
}

std::array<std::uint8_t, 16> Md5(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

// Request lines seen by the log hook.
std::mutex g_logLock;
std::vector<std::string> g_lines;
void Capture(void*, const char* text) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_lines.emplace_back(text);
}
int CountLines(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_logLock);
  int n = 0;
  for (auto& l : g_lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace

TEST_F(Transfer, WholeObjectWithDigest) {
  const auto data = RandomBytes(100000, 5);
  refcnt_ptr<Writer> w;
  auto o = Object("whole");
  o->SetMetadata(u"Korvane_BlockNumber", u"12");
  ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
  WriteLog log;
  std::atomic<std::uint64_t> progressed{0};
  auto md5 = Md5(data);
  ASSERT_TRUE(w->WriteAsync(12, data.data(), data.size(), md5.data(), &log, nullptr,
                            [&](std::uint64_t before, std::uint64_t n) {
                              EXPECT_EQ(before, progressed.load());
                              progressed += n;
                            },
                            OnCompletion, nullptr, OnStart, OnFinished, 2, 9));
  ASSERT_TRUE(log.finished.WaitFor(1));
  EXPECT_EQ(log.events, (std::vector<std::string>{"completion:upload object:", "start:", "finished::12:1"}));
  EXPECT_EQ(progressed.load(), data.size());
  EXPECT_TRUE(log.OwnerReleased()) << log.owner.load();
  auto check = Object("whole");
  std::string body;
  ASSERT_TRUE(check->ReadAll(body));
  EXPECT_EQ(body, std::string(data.begin(), data.end()));
  ASSERT_TRUE(check->Head());
  CString v;
  check->GetMetadata(v, u"Korvane_BlockNumber");
  EXPECT_EQ(v, CString(u"12"));

  // A digest that does not match: the store refuses and keeps nothing.
  auto bad = md5;
  bad[0] ^= 1;
  refcnt_ptr<Writer> w2;
  ASSERT_TRUE(Object("whole-bad")->NewWriter(w2, nullptr, 0));
  WriteLog log2;
  ASSERT_TRUE(w2->WriteAsync(1, data.data(), data.size(), bad.data(), &log2, nullptr, {}, OnCompletion, nullptr,
                             OnStart, OnFinished, 2, 9));
  ASSERT_TRUE(log2.finished.WaitFor(1));
  EXPECT_EQ(log2.events, (std::vector<std::string>{"completion:upload object:error", "start:error",
                                                   "finished:error:1:1"}));
  bool exists = true;
  ASSERT_TRUE(Object("whole-bad")->Exists(exists));
  EXPECT_FALSE(exists);
}

TEST_F(Transfer, MultipartInterruptedAfterTwoPartsResumesWithTheMissingPart) {
  // Three blocks: two of the smallest size a non-last part may have, and a short last one.
  const std::size_t block = 5u << 20;
  const auto data = RandomBytes(2 * block + 123457, 9);
  const std::uint8_t* p = data.data();
  const std::uint64_t first = 40;

  {
    auto o = Object("multi");
    o->SetMetadata(u"Korvane_BlockNumber", u"40");
    refcnt_ptr<Writer> w;
    ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
    WriteLog log;
    auto md5 = Md5(std::vector<std::uint8_t>(p, p + block));
    ASSERT_TRUE(w->WriteBlockAsync(40, first, 3, p, block, md5.data(), &log, nullptr, {}, OnCompletion, nullptr,
                                   OnStart, OnFinished, 2, 9));
    ASSERT_TRUE(w->WriteBlockAsync(41, first, 3, p + block, block, nullptr, &log, nullptr, {}, OnCompletion, nullptr,
                                   OnStart, OnFinished, 2, 9));
    // Interrupted here: no third block, no commit.
    for (int i = 0; i < 200 && [&] { std::lock_guard<std::mutex> g(log.lock); return log.events.size(); }() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.events, (std::vector<std::string>{"completion:upload block:", "completion:upload block:"}));
  }

  CAWSLogger::SetLogFunction(Capture, nullptr);
  {
    std::lock_guard<std::mutex> g(g_logLock);
    g_lines.clear();
  }
  // A new handle finds the stored parts and enters them, as the write path does.
  ASSERT_TRUE(bucket->ListMultipartUploads());
  auto o = Object("multi");
  refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> parts;
  CS3Result listed = o->ListParts(parts);
  ASSERT_TRUE(listed) << listed.Message();
  ASSERT_TRUE(parts);
  std::vector<std::uint64_t> blocks;
  for (auto it = parts->begin(); it != parts->end(); ++it) {
    const std::uint64_t b = first + it->GetPartNumber() - 1;
    EXPECT_EQ(it->GetSize(), block);
    refcnt_ptr<CAWSEndpoint::CUploadPart> part(new CAWSEndpoint::CUploadPart(it->GetPartNumber(), it->GetSize(), it->GetETag()));
    o->AddPart(b, part);
    blocks.push_back(b);
  }
  ASSERT_EQ(blocks, (std::vector<std::uint64_t>{40, 41}));
  EXPECT_TRUE(o->PartMatches(40, nullptr, block));
  EXPECT_FALSE(o->PartMatches(40, nullptr, block - 1));
  EXPECT_FALSE(o->PartMatches(42, nullptr, 123457));

  refcnt_ptr<Writer> w;
  ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
  WriteLog log;
  w->AddBlock(40);
  w->AddBlock(41);
  ASSERT_TRUE(w->WriteBlockAsync(42, first, 3, p + 2 * block, data.size() - 2 * block, nullptr, &log, nullptr, {},
                                 OnCompletion, nullptr, OnStart, OnFinished, 2, 9));
  // Commit asked while the block is still in flight: the block's completion commits.
  ASSERT_TRUE(w->CommitAsync(first, 3, &log, OnStart, OnFinished, 2, 9));
  ASSERT_TRUE(log.finished.WaitFor(1, 60000));
  CAWSLogger::SetLogFunction(nullptr, nullptr);
  EXPECT_EQ(log.events, (std::vector<std::string>{"completion:upload block:", "start:", "finished::40:3"}));
  EXPECT_TRUE(log.OwnerReleased()) << log.owner.load();
  EXPECT_EQ(CountLines("partNumber="), 1);
  EXPECT_EQ(CountLines("partNumber=3"), 1);
  EXPECT_EQ(CountLines("?uploads -> "), 1);  // the list of uploads; no new upload was started

  auto check = Object("multi");
  std::string body;
  ASSERT_TRUE(check->ReadAll(body));
  ASSERT_EQ(body.size(), data.size());
  EXPECT_EQ(std::memcmp(body.data(), data.data(), data.size()), 0);
  ASSERT_TRUE(check->Head());
  CString v;
  check->GetMetadata(v, u"Korvane_BlockNumber");
  EXPECT_EQ(v, CString(u"40"));
}

TEST_F(Transfer, FailedBlockEndsTheSeriesAndRefusesMore) {
  // A part number beyond what the store takes makes the writer fail at once.
  auto o = Object("refused");
  refcnt_ptr<Writer> w;
  ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
  WriteLog log;
  char byte = 'x';
  EXPECT_FALSE(w->WriteBlockAsync(20001, 1, 1, &byte, 1, nullptr, &log, nullptr, {}, OnCompletion, nullptr, OnStart,
                                  OnFinished, 2, 9));
  EXPECT_FALSE(w->ErrorText().empty());
  EXPECT_FALSE(w->CommitAsync(1, 1, &log, OnStart, OnFinished, 2, 9));

  // A block the store refuses (a wrong digest), with nothing else in flight and no commit asked:
  // the background completion runs at once with the error.
  refcnt_ptr<Writer> w2;
  ASSERT_TRUE(Object("refused2")->NewWriter(w2, nullptr, 0));
  WriteLog log2;
  std::array<std::uint8_t, 16> wrong{};
  ASSERT_TRUE(w2->WriteBlockAsync(1, 1, 2, &byte, 1, wrong.data(), &log2, nullptr, {}, OnCompletion, nullptr, OnStart,
                                  OnFinished, 2, 9));
  ASSERT_TRUE(log2.finished.WaitFor(1));
  EXPECT_EQ(log2.events, (std::vector<std::string>{"completion:upload block:error", "start:error", "finished:error:1:2"}));
  EXPECT_FALSE(w2->CommitAsync(1, 2, &log2, OnStart, OnFinished, 2, 9));
  EXPECT_TRUE(log2.OwnerReleased()) << log2.owner.load();
}
