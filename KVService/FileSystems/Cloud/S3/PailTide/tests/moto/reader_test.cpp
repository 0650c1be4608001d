// Passes of the log reader over CloudTrail logs in moto: gzip logs laid out as CloudTrail writes
// them, objects they name in a data bucket, the reader's registry in a throw-away file and its
// event log caught on a socket of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "PailTide.h"
#include "PailWire/PailWire.h"
#include "Win/Registry.h"
#include "Win/Syslog.h"
#include "../log_fixture.h"
#include "moto_fixture.h"

namespace fs = std::filesystem;
using namespace pailtide_test;

namespace {

using pwtest::MotoHost;

CAWSEndpointConfig MotoConfig() {
  CAWSEndpointConfig c = pwtest::MotoConfig();
  c.maxAttempts = 2;  // a failure the test provokes needs no long back-off
  return c;
}

const std::string kRegion = "eu-west-1";
const std::string kPrefix = "AWSLogs/111122223333/CloudTrail/" + kRegion + "/";

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    std::string dir = (fs::temp_directory_path() / "pailtide-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    kv::RegistrySetPath(folder + "/registry.db");
    ASSERT_EQ(logs.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide\\Logs"), 0);
    // The event log goes to a socket of this test.
    syslogFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder + "/log.sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(syslogFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    kv::SetSyslogSocketPath(path);
    // A datagram socket queues only a few messages: the writer would wait for the test.
    collector = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = recv(syslogFd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (n == 4 && std::memcmp(buf, "stop", 4) == 0) return;
        std::lock_guard<std::mutex> g(eventsLock);
        events.emplace_back(buf, std::size_t(n));
      }
    });

    endpoint = std::make_unique<CAWSEndpoint>(MotoConfig());
    logBucket = pwtest::UniqueBucketName("logs");
    dataBucket = pwtest::UniqueBucketName("data");
    ASSERT_TRUE(CreateBucket(logBucket));
    ASSERT_TRUE(CreateBucket(dataBucket));
    main = std::make_unique<CS3Client>(MotoConfig());
  }
  void TearDown() override {
    if (collector.joinable()) {
      SendToCollector("stop");
      collector.join();
    }
    kv::SetSyslogSocketPath("");
    if (syslogFd >= 0) close(syslogFd);
    logs.Close();
    kv::RegistryReset();
    kv::RegistrySetPath("");
    if (!folder.empty()) fs::remove_all(folder);
  }

  bool CreateBucket(const std::string& name) { return pwtest::BucketHandle(*endpoint, name)->Create().ok(); }
  void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    refcnt_ptr<CAWSEndpoint::CBucket> b = pwtest::BucketHandle(*endpoint, bucket);
    refcnt_ptr<CAWSEndpoint::CObject> o;
    b->OpenObject(o, CString::FromUtf8(key));
    const CS3Result r = o->Write(data.data(), std::uint32_t(data.size()));
    ASSERT_TRUE(r.ok()) << r.Message();
  }
  void PutLog(const std::string& day, const std::string& name, const std::vector<std::string>& records) {
    Put(logBucket, LogKey(kRegion, day, name), Gzip(Log(records)));
  }

  std::unique_ptr<CPailTide> NewReader(std::time_t now = 1730073600 /* 2024-10-28 */) {
    auto reader = std::make_unique<CPailTide>(logBucket, kPrefix);
    CAWSEndpointConfig regional = MotoConfig();
    regional.region = kRegion;
    EXPECT_TRUE(reader->Open(logs, regional).Succeeded());
    reader->SetClock([now] { return now; });
    return reader;
  }
  // One pass to its end.
  void Pass(CPailTide& reader, std::shared_ptr<const std::set<std::string>> buckets = nullptr) {
    reader.StartPass(*main, std::move(buckets));
    ASSERT_TRUE(reader.IdleEvent().Lock(60000));
  }
  // What the queue holds, front first, as "kind key", leaving it empty as a drain does.
  std::vector<std::string> Drain(CPailTide& reader, bool noteHandedOver = true) {
    std::vector<std::string> out;
    while (!reader.QueueEmpty()) {
      const CPailTide::CChange c = reader.FrontChange();
      out.push_back(c.kind + " " + c.key);
      if (noteHandedOver) {
        EXPECT_TRUE(reader.NoteHandedOver(c).Succeeded());
      }
      reader.Erase(c.eventTime, c.sequence);
    }
    return out;
  }
  static void SendToCollector(const char* word) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kv::SyslogSocketPath().c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(fd, word, std::strlen(word), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
  }
  // The events written since the last call (each is sent before the pass that writes it ends).
  std::vector<std::string> Events() {
    // A marker sent now arrives after everything sent before it.
    SendToCollector("mark");
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> g(eventsLock);
        if (!events.empty() && events.back() == "mark") {
          events.pop_back();
          std::vector<std::string> out;
          out.swap(events);
          return out;
        }
      }
      usleep(1000);
    }
    ADD_FAILURE() << "the event collector did not answer";
    return {};
  }
  static int Count(const std::vector<std::string>& events, const std::string& what) {
    int n = 0;
    for (const std::string& e : events) n += e.find(what) != std::string::npos;
    return n;
  }

  std::string folder;
  CRegKey logs;
  int syslogFd = -1;
  std::thread collector;
  std::mutex eventsLock;
  std::vector<std::string> events;
  std::unique_ptr<CAWSEndpoint> endpoint;
  std::unique_ptr<CS3Client> main;
  std::string logBucket, dataBucket;
};

TEST_F(ReaderTest, PassQueuesChangesInTimeOrderAndCommitKeepsItsPlaceAcrossRestarts) {
  Put(dataBucket, "new.txt", "hello");
  Put(dataBucket, "copy.txt", "hello again");
  // Two logs of one day, a later day and an earlier year; events out of order across them.
  PutLog("2024/10/27", "b", {Record("DeleteObject", "2024-10-27T10:00:03Z", dataBucket, "gone.txt"),
                             Record("PutObject", "2024-10-27T10:00:01Z", dataBucket, "new.txt"),
                             Record("PutObject", "2024-10-27T10:00:04Z", logBucket, "AWSLogs/y"),
                             Record("PutObject", "2024-10-27T10:00:05Z", logBucket, "AWSLogs/z")});
  PutLog("2024/10/27", "a", {Record("CopyObject", "2024-10-27T10:00:02Z", dataBucket, "copy.txt",
                                    ",\"x-amz-copy-source\":\"" + dataBucket + "/new.txt\""),
                             Record("CopyObject", "2024-10-27T10:00:02Z", dataBucket, "new.txt",
                                    ",\"x-amz-copy-source\":\"" + dataBucket +
                                        "/new.txt\",\"x-amz-storage-class\":\"GLACIER\""),
                             Record("PutObject", "2024-10-27T10:00:00Z", dataBucket, "vanished.txt")});
  PutLog("2024/10/28", "c", {Record("DeleteObjects", "2024-10-28T09:00:00Z", dataBucket, "",
                                    ",\"delete\":{\"Object\":[{\"Key\":\"x\"}]}"),
                             Record("RestoreObject", "2024-10-28T08:00:00Z", dataBucket, "cold.txt"),
                             Record("PutObject", "2024-10-28T07:00:00Z", logBucket, "AWSLogs/x")});
  PutLog("2023/12/31", "d", {Record("DeleteObject", "2023-12-31T23:59:59Z", dataBucket, "old.txt")});

  auto reader = NewReader();
  Pass(*reader);
  ASSERT_TRUE(reader->FirstError().Succeeded()) << reader->FirstError().GetError()->GetText().ToUtf8();
  const CPailTide::CChange front = reader->FrontChange();
  EXPECT_EQ(front.kind, "DeleteObject");
  const std::vector<std::string> want = {
      "DeleteObject old.txt",     "CreateObject new.txt",  "CreateObject copy.txt", "StorageClass new.txt",
      "DeleteObject gone.txt",    "RestoreObject cold.txt", "DeleteObjects {\"Object\":[{\"Key\":\"x\"}]}"};
  // The two changes of 10:00:02 keep no order of their own: the copy waits for its HeadObject.
  std::vector<std::string> got = Drain(*reader);
  ASSERT_EQ(got.size(), want.size());
  if (got[2] != want[2]) std::swap(got[2], got[3]);
  EXPECT_EQ(got, want);
  // Three records about the log bucket in two logs: reported once for the pass.
  const std::vector<std::string> events = Events();
  EXPECT_EQ(Count(events, "800005DC"), 1);
  ASSERT_TRUE(reader->Commit().Succeeded());

  // "Restart" is the day before the commit, stored with its NUL.
  CRegKey key;
  ASSERT_EQ(key.Open(logs, u"AWSLogs_111122223333_CloudTrail_eu-west-1"), 0);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(kv::RegQueryValueBytes(key, u"Restart", &type, &data), 0);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(data.size(), 22u);
  EXPECT_EQ(reader->StartKey(), kPrefix + "2024/10/27");
  // Processed keys of days before it are dropped.
  for (const std::string& k : reader->ProcessedKeys()) EXPECT_GE(k, reader->StartKey());
  EXPECT_EQ(reader->ProcessedKeys().size(), 3u);

  // Nothing new: the next pass and a restarted reader queue nothing.
  Pass(*reader);
  EXPECT_TRUE(reader->QueueEmpty());
  reader.reset();
  auto restarted = NewReader();
  EXPECT_EQ(restarted->StartKey(), kPrefix + "2024/10/27");
  Pass(*restarted);
  EXPECT_TRUE(restarted->QueueEmpty());
  // A late log in a day already read, and one of a later day, are read once.
  PutLog("2024/10/27", "0late", {Record("DeleteObject", "2024-10-27T09:00:00Z", dataBucket, "late.txt")});
  PutLog("2025/01/01", "e", {Record("DeleteObject", "2025-01-01T00:00:00Z", dataBucket, "next-year.txt"),
                             Record("PutObject", "2025-01-01T00:00:01Z", logBucket, "AWSLogs/w")});
  Pass(*restarted);
  EXPECT_EQ(Drain(*restarted), (std::vector<std::string>{"DeleteObject late.txt", "DeleteObject next-year.txt"}));
  // A later pass that meets the log bucket again says so again, once.
  EXPECT_EQ(Count(Events(), "800005DC"), 1);
}

TEST_F(ReaderTest, FailedDrainIsNotQueuedTwiceAndHandedOverEventsAreSkippedAfterARestart) {
  PutLog("2024/10/28", "a", {Record("DeleteObject", "2024-10-28T01:00:00Z", dataBucket, "one"),
                             Record("DeleteObject", "2024-10-28T02:00:00Z", dataBucket, "two"),
                             Record("DeleteObject", "2024-10-28T03:00:00Z", dataBucket, "three")});
  auto reader = NewReader();
  Pass(*reader);
  ASSERT_EQ(reader->QueueSize(), 3u);
  // The first change goes through, the second fails: the drain stops and nothing is committed.
  const CPailTide::CChange first = reader->FrontChange();
  ASSERT_TRUE(reader->NoteHandedOver(first).Succeeded());
  reader->Erase(first.eventTime, first.sequence);
  // The next pass starts empty and skips what went through.
  Pass(*reader);
  EXPECT_EQ(Drain(*reader, false), (std::vector<std::string>{"DeleteObject two", "DeleteObject three"}));
  // So does a restart before any commit.
  reader.reset();
  auto restarted = NewReader();
  Pass(*restarted);
  EXPECT_EQ(Drain(*restarted), (std::vector<std::string>{"DeleteObject two", "DeleteObject three"}));
  ASSERT_TRUE(restarted->Commit().Succeeded());
  // A commit forgets the handed-over events, and their keys count as read.
  restarted.reset();
  auto again = NewReader();
  Pass(*again);
  EXPECT_TRUE(again->QueueEmpty());
}

TEST_F(ReaderTest, BadLogsAreReportedOnceCountAsReadAndLeaveTheOthersApplied) {
  const std::string t = "2024-10-28T01:00:00Z";
  const std::string good = Log({Record("DeleteObject", "2024-10-28T02:00:00Z", dataBucket, "ok.txt")});
  const std::string gz = Gzip(good);
  struct Case {
    const char* name;
    std::string object;
    const char* event;
  } cases[] = {
      {"not-gzip", good, "C00007D6"},
      {"truncated", gz.substr(0, gz.size() - 8), "C00007D8"},
      {"bomb", Gzip(std::string(32 << 20, ' ')), "C00007D9"},
      {"not-json", Gzip("not json"), "C00007D9"},
      {"no-records", Gzip("{\"Events\":[]}"), "C00007D9"},
      // Stored size over the bound: refused on its declared length, before the body is read.
      {"too-large",
       [] {
         const std::vector<std::uint8_t> b = pwtest::RandomBytes(9 << 20, 7);
         return std::string(b.begin(), b.end());
       }(),
       "object over the size bound"},
  };
  const std::string day = "2024/10/28";
  for (const Case& c : cases) Put(logBucket, LogKey(kRegion, day, c.name), c.object);
  Put(logBucket, LogKey(kRegion, day, "empty"), "");
  // Records that cannot be applied, beside ones that can, in one log.
  const std::vector<std::string> bad = {
      "{\"eventName\":\"DeleteObject\",\"requestParameters\":{\"bucketName\":\"" + dataBucket + "\",\"key\":\"k\"}}",
      "{\"eventTime\":7,\"eventName\":\"DeleteObject\",\"requestParameters\":{\"bucketName\":\"" + dataBucket +
          "\",\"key\":\"k\"}}",
      Record("DeleteObject", t, "", "k"),
      Record("DeleteObject", t, dataBucket, ""),
      Record("DeleteObject", t, dataBucket, "a//b"),
      Record("DeleteObject", t, dataBucket, "../b"),
      Record("DeleteObject", t, dataBucket, std::string("a\0b", 3)),
      Record("PutObject", t, dataBucket, std::string(1 << 20, 'k'), "", "big"),  // longer than S3 allows
  };
  std::vector<std::string> records = bad;
  for (const std::string key : {"a b.txt", "a+b.txt", "100%.txt", "a%2Fb.txt", "dir/"})
    records.push_back(Record("DeleteObject", t, dataBucket, key));
  Put(dataBucket, "sp ace+plus%25.txt", "x");
  records.push_back(Record("PutObject", t, dataBucket, "sp ace+plus%25.txt"));
  records.push_back(Record("PutObject", t, dataBucket, "gone.txt"));  // deleted since: nothing
  PutLog(day, "mixed", records);
  Put(logBucket, LogKey(kRegion, day, "zgood"), gz);

  auto reader = NewReader();
  reader->SetLimits(pailtide::CLogLimits{8 << 20, 16 << 20});
  Pass(*reader);
  // Content failures hold nothing back.
  ASSERT_TRUE(reader->FirstError().Succeeded()) << reader->FirstError().GetError()->GetText().ToUtf8();
  const std::vector<std::string> events = Events();
  for (const Case& c : cases) EXPECT_EQ(Count(events, c.name), 1) << c.name;
  for (const Case& c : cases) EXPECT_GE(Count(events, c.event), 1) << c.name;
  EXPECT_EQ(Count(events, "C00007DA"), 1);
  EXPECT_EQ(Count(events, "800005DE"), int(bad.size()));
  EXPECT_EQ(Drain(*reader), (std::vector<std::string>{"DeleteObject a b.txt", "DeleteObject a+b.txt",
                                                     "DeleteObject 100%.txt", "DeleteObject a%2Fb.txt",
                                                     "DeleteObject dir/", "CreateObject sp ace+plus%25.txt",
                                                     "DeleteObject ok.txt"}));
  ASSERT_TRUE(reader->Commit().Succeeded());
  EXPECT_EQ(reader->ProcessedKeys().size(), std::size(cases) + 3);
  // Read once: a restarted reader reports none of them again.
  reader.reset();
  auto restarted = NewReader();
  Pass(*restarted);
  EXPECT_TRUE(restarted->QueueEmpty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(ReaderTest, RestartDayLimitsTheWalkAndPagesAreFollowed) {
  CRegKey key;
  ASSERT_EQ(key.Create(logs, u"AWSLogs_111122223333_CloudTrail_eu-west-1"), 0);
  ASSERT_EQ(key.SetStringValue(u"Restart", u"2024/10/27"), 0);
  for (const std::string day : {"2023/12/31", "2024/09/30", "2024/10/26"})
    PutLog(day, "x", {Record("DeleteObject", "2024-01-01T00:00:00Z", dataBucket, "early-" + std::string(day, 8, 2))});
  for (int i = 0; i < 5; ++i)
    PutLog("2024/10/27", "p" + std::to_string(i),
           {Record("DeleteObject", "2024-10-27T00:00:0" + std::to_string(i) + "Z", dataBucket, "p" + std::to_string(i))});
  PutLog("2025/02/01", "y", {Record("DeleteObject", "2025-02-01T00:00:00Z", dataBucket, "later")});
  auto reader = NewReader();
  reader->SetPageSize(2);
  Pass(*reader);
  EXPECT_EQ(Drain(*reader), (std::vector<std::string>{"DeleteObject p0", "DeleteObject p1", "DeleteObject p2",
                                                     "DeleteObject p3", "DeleteObject p4", "DeleteObject later"}));
}

TEST_F(ReaderTest, OtherBucketsAreDroppedBeforeAnyRequestAndFailuresHoldThePass) {
  PutLog("2024/10/28", "a", {Record("PutObject", "2024-10-28T01:00:00Z", "not-ours-" + dataBucket, "x"),
                             Record("DeleteObject", "2024-10-28T02:00:00Z", dataBucket, "mine")});
  auto reader = NewReader();
  auto wanted = std::make_shared<const std::set<std::string>>(std::set<std::string>{dataBucket});
  Pass(*reader, wanted);
  ASSERT_TRUE(reader->FirstError().Succeeded());
  EXPECT_EQ(Drain(*reader), std::vector<std::string>{"DeleteObject mine"});
  // Without the filter, the HeadObject in a bucket that does not exist is no change either.
  Pass(*reader);
  ASSERT_TRUE(reader->FirstError().Succeeded());

  // A listing that fails holds the pass, which still becomes idle.
  CPailTide missing(pwtest::UniqueBucketName("missing"), kPrefix);
  CAWSEndpointConfig regional = MotoConfig();
  ASSERT_TRUE(missing.Open(logs, regional).Succeeded());
  Pass(missing);
  ASSERT_TRUE(missing.FirstError().Failed());
  EXPECT_EQ(missing.FirstError().GetError()->GetMessageId(), CPailTide::MSG_LIST_FAILED);
}

}  // namespace
