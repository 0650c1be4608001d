// The reader and writer contract every storage library keeps, written once: ranged reads byte for
// byte and in parallel, the done callback exactly once whatever mix of failures and Finish, a
// range the object ends inside failing with the store's status, a metadata item the reads require
// checked in every answer, whole objects with and without a digest, an interrupted series of
// blocks resumed with AddBlock, and a failed block ending the series.
//
// A back-end joins the suite by instantiating it with a type that provides a fresh, empty
// container per test:
//
//   struct Backend {
//     static constexpr const char16_t* kWholeObjectWord;  // completion word of a whole-object upload
//     static constexpr std::size_t kBlockSize;            // a block that is not the last of its object
//     bool Available(std::string& why);   // false: the test is skipped (no server)
//     void SetUp();                       // makes the container (gtest assertions allowed)
//     void TearDown();
//     void Put(const std::string& name, const std::vector<std::uint8_t>& data);
//     bool Get(const std::string& name, std::string& body);       // false: no such object
//     std::string Metadata(const std::string& name, const std::string& key);
//     refcnt_ptr<CCloudInterface::CObjectReader> NewReader(const std::string& name, void* context);
//     // A writer of an object whose local metadata is `metadata`.
//     refcnt_ptr<CCloudInterface::CObjectWriter> NewWriter(const std::string& name, const Meta& metadata);
//     // The writer that continues an interrupted series of blocks, as the write path makes it: the
//     // back-end finds out what it must know of the blocks `stored` (each `size` bytes) and checks
//     // what it found; the case enters them with AddBlock. `metadata` is what the write path sets
//     // on the object again; a store that keeps it with the interrupted upload need not use it.
//     refcnt_ptr<CCloudInterface::CObjectWriter> ResumeWriter(const std::string& name, std::uint64_t first,
//         const std::vector<std::uint64_t>& stored, std::size_t size, const Meta& metadata);
//     // The resumption ran: the back-end checks that only the missing block was sent.
//     void ResumeEnded();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, TransferConformance, ::testing::Types<Backend>);
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CloudInterface.h"
#include "conformance_support.h"
#include "refcnt_ptr.h"

namespace transfertest {

using Reader = CCloudInterface::CObjectReader;
using Writer = CCloudInterface::CObjectWriter;
using Meta = std::map<std::string, std::string>;
using conformance::Latch;
using conformance::RandomBytes;

// What the reader's callbacks saw.
struct ReadLog {
  std::mutex lock;
  std::vector<std::pair<std::string, std::uint16_t>> ranges;  // error ("" for none), status
  Latch rangeLatch;
  Latch doneLatch;
  std::atomic<int> done{0};
  void* context = nullptr;

  static void OnRange(void* user, void*, const char* error, std::uint16_t status, void* context) {
    auto* log = static_cast<ReadLog*>(user);
    {
      std::lock_guard<std::mutex> g(log->lock);
      log->ranges.emplace_back(error ? error : "", status);
      log->context = context;
    }
    log->rangeLatch.Add();
  }
  static std::int32_t OnDone(void* user, void*) {
    auto* log = static_cast<ReadLog*>(user);
    ++log->done;
    log->doneLatch.Add();
    return 7;
  }
};

// What the writer's callbacks saw.
struct WriteLog {
  std::mutex lock;
  std::vector<std::string> events;  // "completion:<word>:<error>", "start:<error>", "finished:<error>:<first>:<count>"
  Latch eventLatch;
  Latch finished;
  std::atomic<std::int32_t> owner{0};
  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(std::move(e));
    }
    eventLatch.Add();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
  // The library drops its copy of the background context after the finished callback has
  // returned, on its own thread: the count reaches 0 then, not at the moment the test wakes.
  bool OwnerReleased() const {
    for (int i = 0; i < 1000 && owner.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return owner.load() == 0;
  }

  static void OnCompletion(void* user, void*, const char16_t* word, const char* error, void*) {
    static_cast<WriteLog*>(user)->Add("completion:" + CString(word).ToUtf8() + ":" + (error ? "error" : ""));
  }
  static Writer::CBackgroundOperationContext OnStart(void* user, const char16_t*, const char* error, void*) {
    auto* log = static_cast<WriteLog*>(user);
    log->Add(std::string("start:") + (error ? "error" : ""));
    return Writer::CBackgroundOperationContext(5, &log->owner);
  }
  static void OnFinished(void* user, CString, const char* error, Writer::CBackgroundOperationContext ctx,
                         std::uint64_t first, std::uint64_t count, std::uint32_t a, std::uint32_t b) {
    auto* log = static_cast<WriteLog*>(user);
    EXPECT_EQ(ctx.Key(), 5u);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 9u);
    log->Add(std::string("finished:") + (error ? "error" : "") + ":" + std::to_string(first) + ":" +
             std::to_string(count));
    log->finished.Add();
  }
};

inline std::array<std::uint8_t, 16> Md5(const std::vector<std::uint8_t>& data) {
  return conformance::Md5(data.data(), data.size());
}

template <class Backend>
class TransferConformance : public conformance::BackendTest<Backend> {
 protected:
  void PutText(const std::string& name, const std::string& text) {
    this->backend.Put(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  static std::string WholeWord() { return CString(Backend::kWholeObjectWord).ToUtf8(); }
};

TYPED_TEST_SUITE_P(TransferConformance);

TYPED_TEST_P(TransferConformance, RangedReadsInParallelMatchByteForByte) {
  const auto data = RandomBytes(3u << 20, 3);
  this->backend.Put("blob", data);
  int ctx = 0;
  auto reader = this->backend.NewReader("blob", &ctx);
  ASSERT_TRUE(reader);
  ReadLog log;
  const std::uint64_t chunk = 256 * 1024 + 17;  // ranges that do not fall on round numbers
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t off = 0; off < data.size(); off += chunk) {
    offsets.push_back(off);
    buffers.emplace_back(std::min<std::uint64_t>(chunk, data.size() - off));
  }
  for (std::size_t i = 0; i < offsets.size(); ++i)
    ASSERT_TRUE(reader->ReadAsync(
        buffers[i].data(), offsets[i], buffers[i].size(), &log,
        [](void*, std::uint64_t, std::uint64_t out) { EXPECT_EQ(out, 0u); }, ReadLog::OnRange, nullptr,
        ReadLog::OnDone));
  ASSERT_TRUE(log.rangeLatch.WaitFor(int(offsets.size())));
  auto result = reader->Finish(&log, ReadLog::OnDone);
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
}

// The done callback runs exactly once, whatever mix of failures and Finish.
TYPED_TEST_P(TransferConformance, DoneCallbackRunsExactlyOnce) {
  this->PutText("small", "0123456789");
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
    auto reader = this->backend.NewReader("small", nullptr);
    ASSERT_TRUE(reader);
    ReadLog log;
    std::vector<std::vector<char>> buffers;
    for (auto& [off, len] : c.reads) buffers.emplace_back(len, 'Z');
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      ASSERT_TRUE(reader->ReadAsync(buffers[i].data(), c.reads[i].first, c.reads[i].second, &log, nullptr,
                                    ReadLog::OnRange, nullptr, ReadLog::OnDone));
    if (c.finishFirst) reader->Finish(&log, ReadLog::OnDone);
    ASSERT_TRUE(log.rangeLatch.WaitFor(int(c.reads.size())));
    std::optional<std::int32_t> direct;
    if (c.finishAfter) {
      // The done callback of the last completion may still be on its way; give it the moment.
      log.doneLatch.WaitFor(1, c.expectFailure ? 2000 : 0);
      direct = reader->Finish(&log, ReadLog::OnDone);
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

// A range the object ends inside fails with 416, whether the store refuses the range or answers
// the bytes it has: a short buffer must never pass for a whole one.
TYPED_TEST_P(TransferConformance, ShortRangeIsAFailureWithItsStatus) {
  this->PutText("ten", "0123456789");
  auto reader = this->backend.NewReader("ten", nullptr);
  ASSERT_TRUE(reader);
  ReadLog log;
  std::vector<char> buf(8, 'Z');
  ASSERT_TRUE(reader->ReadAsync(buf.data(), 6, 8, &log, nullptr, ReadLog::OnRange, nullptr, ReadLog::OnDone));
  ASSERT_TRUE(log.doneLatch.WaitFor(1));
  ASSERT_EQ(log.ranges.size(), 1u);
  EXPECT_NE(log.ranges[0].first, "");
  EXPECT_EQ(log.ranges[0].second, 416);
  // A later read reports the reader's first failure; the done callback does not run again.
  ASSERT_TRUE(reader->ReadAsync(buf.data(), 0, 2, &log, nullptr, ReadLog::OnRange, nullptr, ReadLog::OnDone));
  ASSERT_TRUE(log.rangeLatch.WaitFor(2));
  EXPECT_EQ(log.ranges[1].second, 416);
  EXPECT_FALSE(reader->Finish(&log, ReadLog::OnDone));
  EXPECT_EQ(log.done.load(), 1);

  // A missing object: 404.
  auto missing = this->backend.NewReader("nothing-here", nullptr);
  ASSERT_TRUE(missing);
  ReadLog log404;
  ASSERT_TRUE(missing->ReadAsync(buf.data(), 0, 2, &log404, nullptr, ReadLog::OnRange, nullptr, ReadLog::OnDone));
  ASSERT_TRUE(log404.doneLatch.WaitFor(1));
  EXPECT_EQ(log404.ranges[0].second, 404);
}

TYPED_TEST_P(TransferConformance, WholeObjectWithDigest) {
  const auto data = RandomBytes(100000, 5);
  auto w = this->backend.NewWriter("whole", {{"Korvane_BlockNumber", "12"}});
  ASSERT_TRUE(w);
  WriteLog log;
  std::atomic<std::uint64_t> progressed{0};
  auto md5 = Md5(data);
  ASSERT_TRUE(w->WriteAsync(12, data.data(), data.size(), md5.data(), &log, nullptr,
                            [&](std::uint64_t before, std::uint64_t n) {
                              EXPECT_EQ(before, progressed.load());
                              progressed += n;
                            },
                            WriteLog::OnCompletion, nullptr, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  ASSERT_TRUE(log.finished.WaitFor(1));
  const std::string word = this->WholeWord();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"completion:" + word + ":", "start:", "finished::12:1"}));
  EXPECT_EQ(progressed.load(), data.size());
  EXPECT_TRUE(log.OwnerReleased()) << log.owner.load();
  std::string body;
  ASSERT_TRUE(this->backend.Get("whole", body));
  EXPECT_EQ(body, std::string(data.begin(), data.end()));
  EXPECT_EQ(this->backend.Metadata("whole", "Korvane_BlockNumber"), "12");

  // A digest that does not match: the upload fails and nothing is kept.
  auto bad = md5;
  bad[0] ^= 1;
  auto w2 = this->backend.NewWriter("whole-bad", {});
  ASSERT_TRUE(w2);
  WriteLog log2;
  ASSERT_TRUE(w2->WriteAsync(1, data.data(), data.size(), bad.data(), &log2, nullptr, {}, WriteLog::OnCompletion,
                             nullptr, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  ASSERT_TRUE(log2.finished.WaitFor(1));
  EXPECT_EQ(log2.Events(),
            (std::vector<std::string>{"completion:" + word + ":error", "start:error", "finished:error:1:1"}));
  EXPECT_FALSE(this->backend.Get("whole-bad", body));
}

TYPED_TEST_P(TransferConformance, BlocksInterruptedAfterTwoResumeWithTheMissingBlock) {
  // Three blocks: two of the size a block that is not the last may have, and a short last one.
  const std::size_t block = TypeParam::kBlockSize;
  const auto data = RandomBytes(2 * block + 123457, 9);
  const std::uint8_t* p = data.data();
  const std::uint64_t first = 40;
  const Meta metadata{{"Korvane_BlockNumber", "40"}};

  {
    auto w = this->backend.NewWriter("multi", metadata);
    ASSERT_TRUE(w);
    WriteLog log;
    auto md5 = Md5(std::vector<std::uint8_t>(p, p + block));
    ASSERT_TRUE(w->WriteBlockAsync(40, first, 3, p, block, md5.data(), &log, nullptr, {}, WriteLog::OnCompletion,
                                   nullptr, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
    ASSERT_TRUE(w->WriteBlockAsync(41, first, 3, p + block, block, nullptr, &log, nullptr, {},
                                   WriteLog::OnCompletion, nullptr, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
    // Interrupted here: no third block, no commit.
    EXPECT_TRUE(log.eventLatch.WaitFor(2));
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"completion:upload block:", "completion:upload block:"}));
  }

  // A new writer, as the write path makes it after finding the stored blocks, enters them.
  auto w = this->backend.ResumeWriter("multi", first, {40, 41}, block, metadata);
  ASSERT_TRUE(w);
  WriteLog log;
  w->AddBlock(40);
  w->AddBlock(41);
  ASSERT_TRUE(w->WriteBlockAsync(42, first, 3, p + 2 * block, data.size() - 2 * block, nullptr, &log, nullptr, {},
                                 WriteLog::OnCompletion, nullptr, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  // Commit asked while the block is still in flight: the block's completion commits.
  ASSERT_TRUE(w->CommitAsync(first, 3, &log, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  ASSERT_TRUE(log.finished.WaitFor(1, 60000));
  this->backend.ResumeEnded();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"completion:upload block:", "start:", "finished::40:3"}));
  EXPECT_TRUE(log.OwnerReleased()) << log.owner.load();

  std::string body;
  ASSERT_TRUE(this->backend.Get("multi", body));
  ASSERT_EQ(body.size(), data.size());
  EXPECT_EQ(std::memcmp(body.data(), data.data(), data.size()), 0);
  EXPECT_EQ(this->backend.Metadata("multi", "Korvane_BlockNumber"), "40");
}

// A block the store refuses (a wrong digest), with nothing else in flight and no commit asked:
// the background completion runs at once with the error, and the writer refuses to go on.
TYPED_TEST_P(TransferConformance, FailedBlockEndsTheSeriesAndRefusesMore) {
  auto w = this->backend.NewWriter("refused", {});
  ASSERT_TRUE(w);
  WriteLog log;
  char byte = 'x';
  std::array<std::uint8_t, 16> wrong{};
  ASSERT_TRUE(w->WriteBlockAsync(1, 1, 2, &byte, 1, wrong.data(), &log, nullptr, {}, WriteLog::OnCompletion, nullptr,
                                 WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  ASSERT_TRUE(log.finished.WaitFor(1));
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"completion:upload block:error", "start:error", "finished:error:1:2"}));
  EXPECT_FALSE(w->CommitAsync(1, 2, &log, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  EXPECT_FALSE(w->ErrorText().empty());
  EXPECT_FALSE(w->WriteBlockAsync(2, 1, 2, &byte, 1, nullptr, &log, nullptr, {}, WriteLog::OnCompletion, nullptr,
                                  WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  EXPECT_TRUE(log.OwnerReleased()) << log.owner.load();
  EXPECT_EQ(log.Events().size(), 3u) << "a refused request ran a callback";
  std::string body;
  EXPECT_FALSE(this->backend.Get("refused", body));
}

// A metadata item the reads require is looked for in the answers themselves: an object that
// holds another value fails the read with 412 and says what it holds, one without the item or with
// the value passes, and a reader that requires nothing reads any of them.
TYPED_TEST_P(TransferConformance, RequiredMetadataIsCheckedInEveryAnswer) {
  const auto data = RandomBytes(70000, 11);
  {
    auto w = this->backend.NewWriter("versioned", {{"Korvane_Version", "1-2A"}});
    ASSERT_TRUE(w);
    WriteLog log;
    ASSERT_TRUE(w->WriteAsync(1, data.data(), data.size(), nullptr, &log, nullptr, {}, WriteLog::OnCompletion, nullptr,
                              WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
    ASSERT_TRUE(log.finished.WaitFor(1));
  }
  this->backend.Put("plain", data);
  const struct {
    const char* object;
    const char* required;  // nullptr: nothing required
    const char* other;     // what the failure says the object holds; nullptr: no failure
  } cases[] = {
      {"versioned", "1-2A", nullptr},
      {"versioned", "5-6", "1-2A"},
      {"versioned", nullptr, nullptr},
      {"plain", "5-6", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + (c.required ? c.required : "-"));
    auto reader = this->backend.NewReader(c.object, nullptr);
    ASSERT_TRUE(reader);
    if (c.required) reader->RequireMetadata("Korvane_Version", c.required);
    ReadLog log;
    // Two ranges: the first answer of the object is checked, and so is every later one.
    std::vector<std::uint8_t> buffer(data.size());
    const std::uint64_t half = data.size() / 2;
    ASSERT_TRUE(reader->ReadAsync(buffer.data(), 0, half, &log, nullptr, ReadLog::OnRange, nullptr, ReadLog::OnDone));
    ASSERT_TRUE(reader->ReadAsync(buffer.data() + half, half, data.size() - half, &log, nullptr, ReadLog::OnRange,
                                  nullptr, ReadLog::OnDone));
    ASSERT_TRUE(log.rangeLatch.WaitFor(2));
    reader->Finish(&log, ReadLog::OnDone);
    ASSERT_TRUE(log.doneLatch.WaitFor(1));
    EXPECT_EQ(reader->HasFailed(), c.other != nullptr);
    EXPECT_EQ(reader->OtherMetadata(), c.other ? c.other : "");
    for (auto& [error, status] : log.ranges) {
      EXPECT_EQ(error.empty(), c.other == nullptr) << error;
      EXPECT_EQ(status, c.other ? 412 : 200);
    }
    if (!c.other) {
      EXPECT_TRUE(buffer == data);
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(TransferConformance, RangedReadsInParallelMatchByteForByte, DoneCallbackRunsExactlyOnce,
                            ShortRangeIsAFailureWithItsStatus, WholeObjectWithDigest,
                            BlocksInterruptedAfterTwoResumeWithTheMissingBlock,
                            FailedBlockEndsTheSeriesAndRefusesMore, RequiredMetadataIsCheckedInEveryAnswer);

}  // namespace transfertest
