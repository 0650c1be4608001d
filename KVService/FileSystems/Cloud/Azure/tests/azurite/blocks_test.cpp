// The block blob reader and writer against azurite: ranges that arrive whole, short or not at
// all, the reader's first failure and its single done callback, the digest check of a whole
// upload, blocks resumed and committed in order, commits that wait for blocks in flight, and
// the container's in-flight counts, which every test leaves at 0.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BlockTransfer.h"
#include "Win/Crypto.h"

namespace {

using blobgate::BlockId;
using Writer = CCloudInterface::CObjectWriter;
using Reader = CCloudInterface::CObjectReader;
using namespace std::chrono_literals;

// The emulator's documented development account.
constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The tests compare this text exactly, in both the completion and the finish callback, so a change
// to the writer's wording for a refused digest has to be made here too.
constexpr const char* kMismatch = "the blob's computed content_md5 does not agree with the supplied value";

// The i / 251 term keeps the bytes from repeating with period 256, which i * 31 alone would do.
// With seed 3, v[0] is 3 and v[256] is 4 (7936 + 3 + 1, cut to a byte), so data read from an
// offset wrong by 256 does not compare equal.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return v;
}

std::vector<std::uint8_t> Md5(const std::vector<std::uint8_t>& data) {
  // EVP_Digest writes into the caller's buffer, so it must already have the 16 bytes of an MD5
  // digest.
  std::vector<std::uint8_t> d(16);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr), 1);
  return d;
}

// Reverses BlockId: base64 to eight bytes, lowest byte first, so "AQAAAAAAAAA=" gives 01 00 00 00
// 00 00 00 00 and thus 1.
std::uint64_t BlockNumber(const std::string& id) {
  std::vector<std::uint8_t> b;
  EXPECT_TRUE(kv::Base64Decode(id, b));
  EXPECT_EQ(b.size(), 8u);
  std::uint64_t n = 0;
  // EXPECT_EQ does not leave the function, so the loop has its own limit of 8: a longer id would
  // otherwise shift by 64 bits or more, which is undefined.
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) n |= std::uint64_t(b[i]) << (8 * i);
  return n;
}

// A gate the rate callback of a transfer waits at: the transfer stays in flight until it opens.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts the caller as waiting before it blocks, so that WaitForWaiters can tell that a transfer
  // has arrived. There is no time limit: a test that gates a transfer has to call Open. Once open,
  // the gate stays open and later calls return at once.
  void Pass() {
    std::unique_lock<std::mutex> g(lock);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  // The count never goes down, so it is the number of arrivals. While the gate is shut each
  // arrival is still blocked, so n = 2 means two calls are held at the same moment.
  void WaitForWaiters(int n) {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return waiting >= n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    // More than one transfer may be held, as in CommitWaitsForBlocksInFlight, so all of them are
    // woken.
    cv.notify_all();
  }
};

// Everything the callbacks of one test report, and waits for it.
struct Events {
  // Guards the lists and counters below against the threads that run the callbacks. The strings
  // are copied into the entries, so a test can read them after the callback has returned.
  std::mutex lock;
  std::condition_variable cv;
  struct Range {
    void* rangeUser;
    std::optional<std::string> error;
    std::uint16_t status;
  };
  std::vector<Range> ranges;
  int done = 0;
  struct Completion {
    void* completionUser;
    std::u16string word;
    std::optional<std::string> error;
    // Sampled inside the completion callback, because the count drops soon after it returns and
    // the test would look too late.
    LONG uploadsDuringCallback;
  };
  std::vector<Completion> completions;
  int started = 0;
  struct Background {
    std::string name;
    std::optional<std::string> error;
    std::uint64_t first, count;
    std::uint32_t v1, v2;
  };
  std::vector<Background> finished;
  // OnCompletion dereferences this, so a test that uses a writer must set it first. The reader's
  // callbacks do not touch it, and the reader tests leave it null.
  blobgate::CTransferCounts* counts = nullptr;
  // The gate has its own mutex. A transfer held there does not hold the lock above, so other
  // transfers can still report their results.
  Gate gate;  // held by transfers started with OnGatedRate

  // Null means success and becomes nullopt, which keeps it distinct from an error whose text is
  // empty.
  static std::optional<std::string> Text(const char* e) { return e ? std::optional<std::string>(e) : std::nullopt; }
  // The user pointer given to a transfer must be the test's Events object, and that object must
  // live until the last callback has run.
  static Events& Of(void* user) { return *static_cast<Events*>(user); }

  static void OnGatedRate(void* user, std::uint64_t, std::uint64_t) { Of(user).gate.Pass(); }
  static void OnRange(void* user, void* rangeUser, const char* error, std::uint16_t status, void*) {
    Events& ev = Of(user);
    std::lock_guard<std::mutex> g(ev.lock);
    ev.ranges.push_back({rangeUser, Text(error), status});
    // Notifying under the lock matters: a waiter cannot see the new entry until the lock is
    // released, so the test cannot end and destroy the condition variable while it is being
    // notified.
    ev.cv.notify_all();
  }
  static std::int32_t OnDone(void* user, void*) {
    Events& ev = Of(user);
    std::lock_guard<std::mutex> g(ev.lock);
    ++ev.done;
    ev.cv.notify_all();
    // An arbitrary value that can be recognised when Finish hands back the result of the callback
    // it ran.
    return 7;
  }
  static void OnCompletion(void* user, void* completionUser, const char16_t* word, const char* error, void*) {
    Events& ev = Of(user);
    std::lock_guard<std::mutex> g(ev.lock);
    ev.completions.push_back({completionUser, word, Text(error), ev.counts->uploads.Count()});
    ev.cv.notify_all();
  }
  static Writer::CBackgroundOperationContext OnStart(void* user, const char16_t*, const char*, void*) {
    Events& ev = Of(user);
    std::lock_guard<std::mutex> g(ev.lock);
    // No notification here, since no test waits for a start; tests look at the number after
    // another event or while the uploads are held.
    ++ev.started;
    return {};
  }
  static void OnFinished(void* user, CString name, const char* error, Writer::CBackgroundOperationContext,
                         std::uint64_t first, std::uint64_t count, std::uint32_t v1, std::uint32_t v2) {
    Events& ev = Of(user);
    std::lock_guard<std::mutex> g(ev.lock);
    ev.finished.push_back({name.ToUtf8(), Text(error), first, count, v1, v2});
    ev.cv.notify_all();
  }

  // The predicate runs with the lock held, so it must not call anything that takes the lock again.
  // Returns false if the condition is still unmet after 60 seconds.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, 60s, [&] { return pred(*this); });
  }
};

// Gives each test its own container and in-flight counts. Targets keep a pointer to the counts,
// which is why TearDown waits for both to reach 0 before the fixture goes away.
class BlockTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
    if (!endpoint) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set (scripts/test starts azurite)";
    // The emulator takes the account name as the first part of the path, not of the host name, so
    // it is appended to the endpoint.
    auto info = azstore::AccountInfo::Parse(std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount +
                                            ";AccountKey=" + kKey + ";BlobEndpoint=" + endpoint + "/" + kAccount + ";");
    m_client = std::make_shared<azstore::BlobClient>(info, azstore::ClientOptions{});
    std::random_device rd;
    // Random numbers keep repeated runs against the same emulator apart. The name has at most 28
    // characters, within the service's limit of 63.
    m_container = "blocks-" + std::to_string(rd()) + "-" + std::to_string(rd());
    ASSERT_TRUE(m_client->CreateContainer(m_container));
  }
  void TearDown() override {
    // googletest runs TearDown after a skipped SetUp as well, and then there is no client.
    if (!m_client) return;
    // A transfer's count goes down right after the caller's callback, which the test may have
    // seen already.
    EXPECT_TRUE(Drained(m_counts.uploads));
    EXPECT_TRUE(Drained(m_counts.downloads));
    m_client->DeleteContainer(m_container);
  }

  // Polls every millisecond for up to 30 seconds. The last look after the loop catches a count
  // that reached 0 during the final sleep.
  static bool Drained(const blobgate::CInFlightCount& count) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (count.Count() == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return count.Count() == 0;
  }
  // An empty container name stands for the test's own container;
  // FailedBlockEndsTheSeriesAndRefusesMore passes another one to make the service refuse.
  blobgate::CBlobTarget Target(const std::string& blob, const std::string& container = {}) {
    blobgate::CBlobTarget t;
    t.client = m_client;
    t.container = container.empty() ? m_container : container;
    t.blob = blob;
    t.counts = &m_counts;
    t.metadata = [] { return azstore::Metadata{{"kvorigin", "blocks_test"}}; };
    return t;
  }
  // Stores the blob straight through the client, so that the reader tests do not depend on the
  // writer.
  void Put(const std::string& blob, const std::vector<std::uint8_t>& data) {
    azstore::Upload up;
    up.data = data.data();
    up.size = data.size();
    m_client->PutBlob(m_container, blob, up, {});
  }
  bool Exists(const std::string& blob) { return m_client->GetBlobProperties(m_container, blob, nullptr, nullptr); }
  std::vector<std::uint64_t> Committed(const std::string& blob) {
    std::vector<std::uint64_t> numbers;
    for (const auto& b : m_client->GetBlockList(m_container, blob)) numbers.push_back(BlockNumber(b.id));
    return numbers;
  }

  std::shared_ptr<azstore::BlobClient> m_client;
  std::string m_container;
  blobgate::CTransferCounts m_counts;
};

// Needs no emulator, hence no fixture. All ids come from eight bytes and so have 12 characters;
// the service demands ids of equal length within one blob. For 1 << 63 the last byte is 0x80,
// which shows as the "IA=" at the end.
TEST(BlockIds, AreBase64OfTheLittleEndianNumber) {
  EXPECT_EQ(BlockId(1), "AQAAAAAAAAA=");
  EXPECT_EQ(BlockId(std::uint64_t(1) << 63), "AAAAAAAAAIA=");
  EXPECT_EQ(BlockId(0), "AAAAAAAAAAA=");
}

TEST_F(BlockTransfer, ReadsRangesWholeOrFailsThem) {
  const auto data = Pattern(1000, 3);
  Put("ranges", data);
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  // The second to last runs past the end (the service answers a shorter range); the last
  // starts past it (the service refuses the range).
  const Case cases[] = {{0, 1000, true}, {100, 200, true}, {999, 1, true}, {0, 0, true}, {900, 200, false}, {1000, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    Events ev;
    // A failure sticks to its reader, so each case needs a new one.
    auto reader = blobgate::NewBlockBlobReader(Target("ranges"));
    // The 16 extra bytes of 0xAB are a guard area checked below. They also give the case of length
    // 0 a real buffer to point at.
    std::vector<std::uint8_t> buffer(c.length + 16, 0xAB);
    ASSERT_TRUE(reader->ReadAsync(buffer.data(), c.offset, c.length, &ev, nullptr, Events::OnRange, &buffer,
                                  Events::OnDone));
    // The result is ignored because it depends on timing: if the read has already ended, it has
    // run the done callback itself and Finish has nothing to return.
    reader->Finish(&ev, Events::OnDone);
    ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.done == 1; }));
    ASSERT_EQ(ev.ranges.size(), 1u);
    EXPECT_EQ(ev.ranges[0].rangeUser, &buffer);
    EXPECT_EQ(reader->HasFailed(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(ev.ranges[0].error, std::nullopt);
      // The reader reports 200 for a good range even when it is a part of the blob, for which
      // HTTP's own status is 206.
      EXPECT_EQ(ev.ranges[0].status, 200);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.length, data.begin() + c.offset));
    } else {
      ASSERT_TRUE(ev.ranges[0].error.has_value());
      EXPECT_EQ(*ev.ranges[0].error, reader->ErrorText());
      EXPECT_NE(ev.ranges[0].status, 200);
    }
    // Nothing is written past the range, whatever the service sent.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.end() - 16, buffer.end()), std::vector<std::uint8_t>(16, 0xAB));
    // The done callback has run, so a further Finish returns no value and does not run it again.
    EXPECT_FALSE(reader->Finish(&ev, Events::OnDone).has_value());
    EXPECT_EQ(ev.done, 1);
  }
}

TEST_F(BlockTransfer, FinishWithNothingInFlightRunsDoneAtOnce) {
  Events ev;
  auto reader = blobgate::NewBlockBlobReader(Target("none"));
  // Done runs inside the call, so its 7 comes back directly and the next check needs no wait.
  EXPECT_EQ(reader->Finish(&ev, Events::OnDone), std::optional<std::int32_t>(7));
  EXPECT_EQ(ev.done, 1);
  EXPECT_FALSE(reader->Finish(&ev, Events::OnDone).has_value());
  EXPECT_EQ(ev.done, 1);
}

TEST_F(BlockTransfer, FirstFailureIsReportedByEveryLaterReadAndDoneRunsOnce) {
  Put("two", Pattern(1 << 20, 5));
  Events ev;
  auto reader = blobgate::NewBlockBlobReader(Target("two"));
  std::vector<std::uint8_t> good(1 << 20), bad(10);
  int goodTag = 0, badTag = 0;
  // The good read waits at its first bytes until the bad one has been reported.
  ASSERT_TRUE(reader->ReadAsync(good.data(), 0, good.size(), &ev, Events::OnGatedRate, Events::OnRange, &goodTag,
                                Events::OnDone));
  // Makes certain that the good read is under way and held. Its report then has to come second,
  // and the bad read cannot be the last one in flight.
  ev.gate.WaitForWaiters(1);
  // The blob has 1 << 20 bytes, so offset 2 << 20 lies far past its end and the service refuses
  // the range.
  ASSERT_TRUE(reader->ReadAsync(bad.data(), 2 << 20, bad.size(), &ev, nullptr, Events::OnRange, &badTag,
                                Events::OnDone));
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.ranges.size() == 1; }));
  EXPECT_EQ(ev.ranges[0].rangeUser, &badTag);
  EXPECT_EQ(ev.done, 0);  // a read is still in flight
  ev.gate.Open();
  // The last read ends the series without Finish.
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.done == 1; }));
  ASSERT_EQ(ev.ranges.size(), 2u);
  EXPECT_EQ(ev.ranges[1].rangeUser, &goodTag);
  // The good read had no trouble of its own; it is reported with the error and status of the read
  // that failed before it.
  EXPECT_EQ(ev.ranges[1].error, ev.ranges[0].error);
  EXPECT_EQ(ev.ranges[1].status, ev.ranges[0].status);
  EXPECT_FALSE(reader->Finish(&ev, Events::OnDone).has_value());
  EXPECT_EQ(ev.done, 1);
}

TEST_F(BlockTransfer, WholeUploadChecksTheDigestOnlyWhenGiven) {
  const auto data = Pattern(300000, 9);
  const auto right = Md5(data);
  auto wrong = right;
  // One flipped bit is enough for the service to refuse the upload.
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* digest;
    bool kept;
  };
  const Case cases[] = {{"no-digest", nullptr, true}, {"right-digest", &right, true}, {"wrong-digest", &wrong, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    ev.counts = &m_counts;
    auto writer = blobgate::NewBlockBlobWriter(Target(c.name));
    std::uint64_t reported = 0;
    bool inOrder = true;
    // Checks that the progress calls join up without gap or overlap: each must start at the sum of
    // those before it. For example, a first call (0, 1000) has to be followed by one that starts
    // at 1000.
    auto progress = [&](std::uint64_t before, std::uint64_t n) {
      inOrder = inOrder && before == reported;
      reported += n;
    };
    int tag = 0;
    ASSERT_TRUE(writer->WriteAsync(4, data.data(), data.size(), c.digest ? c.digest->data() : nullptr, &ev, nullptr,
                                   progress, Events::OnCompletion, &tag, Events::OnStart, Events::OnFinished, 11, 12));
    // The finish callback comes after the completion, so waiting for it is enough for the check of
    // completions that follows.
    ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.finished.size() == 1; }));
    ASSERT_EQ(ev.completions.size(), 1u);
    // Refers into the vector, which may move its entries when another completion is added. Do not
    // use it after the extra block upload below.
    const auto& done = ev.completions[0];
    EXPECT_EQ(done.word, u"upload from stream");
    EXPECT_EQ(done.completionUser, &tag);
    // The caller hears of its upload before a throttle wait lets the next one start.
    EXPECT_EQ(done.uploadsDuringCallback, 1);
    const auto& bg = ev.finished[0];
    EXPECT_EQ(bg.name, c.name);
    EXPECT_EQ(ev.started, 1);
    EXPECT_EQ(bg.first, 4u);
    EXPECT_EQ(bg.count, 1u);
    EXPECT_EQ(bg.v1, 11u);
    EXPECT_EQ(bg.v2, 12u);
    // Holds for the wrong digest too: the service can judge the digest only after it has received
    // all the bytes.
    EXPECT_EQ(reported, data.size());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(Exists(c.name), c.kept);
    if (c.kept) {
      EXPECT_EQ(done.error, std::nullopt);
      // Offset 0 with length 0 reads the whole blob here.
      EXPECT_EQ(m_client->Read(m_container, c.name, 0, 0), data);
    } else {
      EXPECT_EQ(done.error, std::optional<std::string>(kMismatch));
      EXPECT_EQ(bg.error, std::optional<std::string>(kMismatch));
      // Only that upload failed: the writer still takes blocks.
      EXPECT_EQ(writer->ErrorText(), "");
      EXPECT_TRUE(writer->WriteBlockAsync(1, 1, 1, data.data(), 10, nullptr, &ev, nullptr, {}, Events::OnCompletion,
                                          &tag, Events::OnStart, Events::OnFinished, 0, 0));
      // Waits for the completion and not for a finish, as no commit is asked for this block.
      ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.completions.size() == 2; }));
      EXPECT_EQ(ev.completions[1].error, std::nullopt);
    }
  }
}

TEST_F(BlockTransfer, ResumedBlocksAreCommittedInTheOrderAdded) {
  // Blocks 5 and 6 were stored by a writer that did not get to commit.
  const auto b5 = Pattern(1000, 5), b6 = Pattern(2000, 6), b7 = Pattern(3000, 7);
  // Puts the blocks through the client without committing them, which leaves them as an
  // interrupted writer would.
  for (auto [n, data] : {std::pair{5u, &b5}, std::pair{6u, &b6}}) {
    azstore::Upload up;
    up.data = data->data();
    up.size = data->size();
    m_client->PutBlock(m_container, "resumed", BlockId(n), up);
  }
  Events ev;
  ev.counts = &m_counts;
  auto writer = blobgate::NewBlockBlobWriter(Target("resumed"));
  // Adds the numbers of stored blocks to the writer's list without sending data. The order of
  // these calls matters, since the commit keeps it.
  writer->AddBlock(5);
  writer->AddBlock(6);
  std::uint64_t reported = 0;
  const auto digest = Md5(b7);
  // The arguments 7, 5, 3 mean block 7 of a series that starts at 5 and has 3 blocks: 5, 6 and 7.
  ASSERT_TRUE(writer->WriteBlockAsync(7, 5, 3, b7.data(), b7.size(), digest.data(), &ev, nullptr,
                                      [&](std::uint64_t, std::uint64_t n) { reported += n; }, Events::OnCompletion,
                                      nullptr, Events::OnStart, Events::OnFinished, 1, 2));
  // Block 7 may still be in flight or already stored at this point; the test accepts both, as one
  // finish event follows either way.
  ASSERT_TRUE(writer->CommitAsync(5, 3, &ev, Events::OnStart, Events::OnFinished, 1, 2));
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.finished.size() == 1; }));
  EXPECT_EQ(ev.finished[0].error, std::nullopt);
  EXPECT_EQ(ev.completions.at(0).word, u"upload block");
  EXPECT_EQ(reported, b7.size());
  EXPECT_EQ(Committed("resumed"), (std::vector<std::uint64_t>{5, 6, 7}));
  std::vector<std::uint8_t> whole(b5);
  whole.insert(whole.end(), b6.begin(), b6.end());
  whole.insert(whole.end(), b7.begin(), b7.end());
  EXPECT_EQ(m_client->Read(m_container, "resumed", 0, 0), whole);
  azstore::Metadata metadata;
  ASSERT_TRUE(m_client->GetBlobProperties(m_container, "resumed", nullptr, &metadata));
  // The blocks were put without metadata, so it came from the target's callback when the list was
  // committed.
  EXPECT_EQ(metadata["kvorigin"], "blocks_test");
}

TEST_F(BlockTransfer, CommitWaitsForBlocksInFlight) {
  Events ev;
  ev.counts = &m_counts;
  auto writer = blobgate::NewBlockBlobWriter(Target("waits"));
  const auto b1 = Pattern(70000, 1), b2 = Pattern(50000, 2);
  ASSERT_TRUE(writer->WriteBlockAsync(1, 1, 2, b1.data(), b1.size(), nullptr, &ev, Events::OnGatedRate, {},
                                      Events::OnCompletion, nullptr, Events::OnStart, Events::OnFinished, 3, 4));
  ASSERT_TRUE(writer->WriteBlockAsync(2, 1, 2, b2.data(), b2.size(), nullptr, &ev, Events::OnGatedRate, {},
                                      Events::OnCompletion, nullptr, Events::OnStart, Events::OnFinished, 3, 4));
  // With both uploads held, the commit below is sure to find blocks in flight.
  ev.gate.WaitForWaiters(2);
  // Its own arguments give way to those of the block upload that commits.
  ASSERT_TRUE(writer->CommitAsync(99, 99, &ev, Events::OnStart, Events::OnFinished, 98, 98));
  EXPECT_EQ(ev.started, 0);
  EXPECT_FALSE(Exists("waits"));
  EXPECT_EQ(m_counts.uploads.Count(), 2);
  ev.gate.Open();
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.finished.size() == 1; }));
  EXPECT_EQ(ev.completions.size(), 2u);
  // Two blocks and one commit make a single background operation, started once.
  EXPECT_EQ(ev.started, 1);
  const auto& bg = ev.finished[0];
  EXPECT_EQ(bg.error, std::nullopt);
  // The values 1, 2, 3 and 4 come from the WriteBlockAsync calls. The 99 and 98 given to
  // CommitAsync would show up here if its own arguments were used.
  EXPECT_EQ(bg.first, 1u);
  EXPECT_EQ(bg.count, 2u);
  EXPECT_EQ(bg.v1, 3u);
  EXPECT_EQ(bg.v2, 4u);
  EXPECT_EQ(Committed("waits"), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(BlockTransfer, FailedBlockEndsTheSeriesAndRefusesMore) {
  Events ev;
  ev.counts = &m_counts;
  // A container that does not exist: the service refuses the block.
  auto writer = blobgate::NewBlockBlobWriter(Target("lost", m_container + "-missing"));
  const auto data = Pattern(100, 1);
  ASSERT_TRUE(writer->WriteBlockAsync(1, 1, 4, data.data(), data.size(), nullptr, &ev, nullptr, {},
                                      Events::OnCompletion, nullptr, Events::OnStart, Events::OnFinished, 5, 6));
  // No commit was asked for: the failure ends the series at once.
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.finished.size() == 1; }));
  ASSERT_TRUE(ev.finished[0].error.has_value());
  EXPECT_EQ(ev.completions.at(0).error, ev.finished[0].error);
  EXPECT_EQ(ev.finished[0].first, 1u);
  // The series is reported as it was announced, 4 blocks from 1, though a single block was sent.
  EXPECT_EQ(ev.finished[0].count, 4u);
  // Unlike a failed whole upload, which leaves ErrorText empty, a failed block stays with the
  // writer and makes it refuse the commit and further blocks.
  EXPECT_EQ(writer->ErrorText(), *ev.finished[0].error);
  EXPECT_FALSE(writer->CommitAsync(1, 4, &ev, Events::OnStart, Events::OnFinished, 5, 6));
  EXPECT_FALSE(writer->WriteBlockAsync(2, 1, 4, data.data(), data.size(), nullptr, &ev, nullptr, {},
                                       Events::OnCompletion, nullptr, Events::OnStart, Events::OnFinished, 5, 6));
  EXPECT_EQ(writer->ErrorText(), *ev.finished[0].error);
  // The refused calls return false without running a callback, so both numbers stay at 1.
  EXPECT_EQ(ev.started, 1);
  EXPECT_EQ(ev.completions.size(), 1u);
}

}  // namespace
