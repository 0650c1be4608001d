// BlobTide as it runs beside the archive service: azurite with a change feed that the test writes
// for blobs it really changed, `kvhost serve` with a container it recognised as a foreign volume,
// and the BlobTide program as a process under a notification socket of the test's own. What
// reached the volume is read back with `kvhost records`.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "../../KVService/FileSystems/Cloud/Azure/BlobTide/tests/azurite/feed_fixture.h"
#include "Lib/ISOTime.h"
#include "Win/Coding.h"
#include "moto_fixture.h"
#include "service_fixture.h"

namespace {

using feedtest::ChangeFeed;
using feedtest::Event;

std::string Time(const Event& e) {
  ULONGLONG t = 0;
  EXPECT_TRUE(svc::ISOStringToFileTime(CString(e.eventTime), false, &t).Succeeded());
  return std::to_string(t);
}

class BlobTideE2E : public hosttest::ServiceTest {
 protected:
  static constexpr LPCWSTR kApiPipe = u"\\\\.\\pipe\\Korvane.KVBlobTide";
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    if (feed.Endpoint().empty()) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    suffix = feedtest::Suffix();
    account = "tide" + suffix;
    ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, BlobEndpoint(), "tide" + suffix + "-"));
    // The service reads its feed often, and keeps its trace files in the test's folder.
    CRegKey settings;
    ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane BlobTide"), 0);
    settings.SetDWORDValue(u"Poll Interval", 100);
    settings.SetStringValue(u"Log file directory", CString(folder + "/log"));
    PrepareServe();
    // kvhost and BlobTide run as the same user; it sends catalogue requests.
    if (::geteuid() == 0) ::setenv("KORVANE_ADMIN_GROUP", std::to_string(hosttest::kNobody).c_str(), 1);

    feed.Reset();
    container = "tide" + suffix;
    feed.Client().CreateContainer(container);
    ASSERT_NO_FATAL_FAILURE(Recognise(container, account, &volumeName));
    ASSERT_NO_FATAL_FAILURE(StartServe());
  }
  // Where the account of the service's feed is reached.
  virtual std::string BlobEndpoint() { return feed.AccountEndpoint(); }
  // `kvhost recognise` makes the account's container a foreign volume: its name.
  void Recognise(const std::string& in, const std::string& ofAccount, std::string* volume) {
    const hosttest::Result r = Kvhost({"recognise", "--container", in, "--account", ofAccount});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    std::vector<std::string> fields;
    for (std::size_t s = 0;;) {
      const std::size_t tab = first.find('\t', s);
      fields.push_back(first.substr(s, tab - s));
      if (tab == std::string::npos) break;
      s = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << r.out;
    *volume = fields[2];
  }
  void TearDown() override {
    if (!container.empty()) others.push_back(container);
    for (const std::string& c : others) try {
        feed.Client().DeleteContainer(c);
      } catch (const std::exception&) {
      }
    // The second account's containers, its feed among them.
    if (second)
      for (const std::string& c : secondContainers) try {
          second->Client().DeleteContainer(c);
        } catch (const std::exception&) {
        }
    ServiceTest::TearDown();
  }

  void StartTide() { ASSERT_NO_FATAL_FAILURE(StartService(BLOBTIDE_BINARY, kApiPipe)); }
  int StopTide() { return StopService(); }
  // Stopped as systemd stops it (unless it is gone already) and started again.
  void RestartTide() {
    if (service > 0) {
      ASSERT_EQ(StopTide(), 0) << Diagnostics();
    }
    ASSERT_NO_FATAL_FAILURE(StartTide());
  }

  // The string inserts of each trace line with message `id` that the service holds, read over its
  // API socket as an administrator's client reads them: trace reads (control 0x930C4) from the
  // oldest line on, records laid out as the reply's table gives them.
  std::vector<std::vector<std::string>> TracedStrings(DWORD id) {
    kv::CPipe api;
    const DWORD connected = api.Connect(kApiPipe, 5000);
    EXPECT_EQ(connected, DWORD(ERROR_SUCCESS)) << Diagnostics();
    std::vector<std::vector<std::string>> found;
    if (connected != ERROR_SUCCESS) return found;
    std::uint64_t line = 0;
    for (std::uint64_t tag = 1;; ++tag) {
      // Length, 20, tag, flags, 0, code, input length, output length; the input holds the first
      // line wanted at 8 and a wait of 0 at 16; then 140 zero bytes.
      std::vector<BYTE> request(176 + 20, 0);
      kv::PutU32(&request[0], DWORD(request.size()));
      kv::PutU32(&request[4], 20);
      kv::PutU64(&request[8], tag);
      kv::PutU32(&request[24], 0x930C4);
      kv::PutU32(&request[28], 20);
      kv::PutU32(&request[32], 32768);
      kv::PutU64(&request[36 + 8], line);
      EXPECT_EQ(api.WriteMessage(request.data(), request.size()), DWORD(ERROR_SUCCESS));
      std::vector<BYTE> reply;
      EXPECT_EQ(api.ReadMessage(reply, nullptr, 5000), DWORD(ERROR_SUCCESS));
      // Tag, status, data length, data (next line number, then records), 8 zero bytes.
      if (reply.size() < 24 + 8 || kv::GetU64(&reply[0]) != tag || kv::GetU32(&reply[8]) != 0 ||
          reply.size() != 24 + std::size_t(kv::GetU32(&reply[12]))) {
        ADD_FAILURE() << "trace read reply of " << reply.size() << " bytes";
        return found;
      }
      const std::size_t end = reply.size() - 8;
      std::size_t at = 16 + 8;
      if (at == end) return found;  // no line past `line`
      while (at + 40 <= end) {
        // Line, time, message id, 0, source cookie, packed length n, 0, packed arguments.
        const std::uint64_t number = kv::GetU64(&reply[at]);
        const DWORD message = kv::GetU32(&reply[at + 16]), n = kv::GetU32(&reply[at + 32]);
        if (at + 40 + n > end) break;
        if (message == id) {
          // Each insert: type 1 (8-bit) or 2 (UTF-16) string, a big-endian 16-bit length, text.
          std::vector<std::string> inserts;
          for (std::size_t p = at + 40; p + 3 <= at + 40 + n;) {
            const BYTE type = reply[p];
            const std::size_t chars = std::size_t(reply[p + 1]) << 8 | reply[p + 2];
            const std::size_t width = type == 2 ? 2 : 1;
            if ((type != 1 && type != 2) || p + 3 + chars * width > at + 40 + n) break;
            std::string text;
            for (std::size_t c = 0; c < chars; ++c) text += char(reply[p + 3 + c * width]);
            inserts.push_back(text);
            p += 3 + chars * width;
          }
          found.push_back(inserts);
        }
        line = number + 1;
        at += 40 + n;
      }
      EXPECT_EQ(at, end) << "records fill the reply's data";
    }
  }
  // The volume's records (block number left out), then its fragments' tiers.
  using ServiceTest::Records;
  std::vector<std::string> Records() { return Records(volumeName); }
  // A tier set in azurite, and its event with the blob's ETag as it is now.
  Event TierSet(const std::string& blob, const std::string& tier) { return TierSet(container, blob, tier); }
  Event TierSet(const std::string& in, const std::string& blob, const std::string& tier) {
    feed.Client().SetTier(in, blob, tier);
    azstore::Properties p;
    feed.Client().GetBlobProperties(in, blob, &p, nullptr);
    return Event{"BlobTierChanged", feedtest::Subject(in, blob), feedtest::IsoTime(p.lastModified),
                 ChangeFeed::Unquoted(p.etag), p.contentLength, tier, "SetBlobTier"};
  }
  using ServiceTest::ExpectRecords;
  void ExpectRecords(const std::vector<std::string>& expected) { ExpectRecords(volumeName, expected); }
  // Azurite's second storage account as the service's account "tide2<suffix>", reached at
  // `endpoint` (its own by default), with a container of its own recognised as a foreign volume.
  // False when azurite has no second account.
  bool AddSecondAccount(std::string* account2, std::string* container2, std::string* volume2,
                        const std::string& endpoint = "") {
    const char* name = std::getenv("KV_AZURITE_SECOND_ACCOUNT");
    const char* key = std::getenv("KV_AZURITE_SECOND_KEY");
    if (!name || !key) return false;
    second = std::make_unique<ChangeFeed>(name, key);
    second->Reset();
    secondContainers.push_back(feedtest::kFeed);
    *account2 = *container2 = "tide2" + suffix;
    // A foreign volume's number is its container's creation second: the second container is made
    // in a later second than the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    second->Client().CreateContainer(*container2);
    secondContainers.push_back(*container2);
    EXPECT_EQ(StopServe(), 0);
    WriteAzureAccount(*account2, endpoint.empty() ? second->AccountEndpoint() : endpoint, "tide2" + suffix + "-", name,
                      key);
    Recognise(*container2, *account2, volume2);
    StartServe();
    return true;
  }
  DWORD Cursor(const std::string& chunk, CString* segment) {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Korvane BlobTide\\Segments\\" + CString(account).Str()).c_str()),
              0);
    wchar_t text[512];
    ULONG chars = 512;
    if (k.QueryStringValue(u"Segment", reinterpret_cast<LPWSTR>(text), &chars) == 0)
      *segment = CString(reinterpret_cast<const char16_t*>(text));
    std::string name = chunk;
    for (char& c : name)
      if (c == '/') c = '_';
    DWORD count = 0;
    k.QueryDWORDValue(CString(name), count);
    kv::RegistrySetPath("");
    return count;
  }

  ChangeFeed feed;
  std::string suffix, account, container, volumeName;
  std::unique_ptr<ChangeFeed> second;        // azurite's second account, when a test uses it
  std::vector<std::string> secondContainers;  // removed after the test
  std::vector<std::string> others;  // further containers of the test
};

}  // namespace

// Changes made in azurite and told by the feed reach the foreign volume with the numbers the
// catalogue gives them; the service stops after its pass on SIGTERM, and its cursor says how far
// it got.
TEST_F(BlobTideE2E, BlobChangesReachTheirVolume) {
  const Event created = feed.Created(container, "docs/a.txt", "hello");
  const Event rewritten = feed.Created(container, "docs/a.txt", "hello!!");
  const Event empty = feed.Created(container, "empty", "");
  const Event directory = feed.Created(container, "dir/sub/", "");
  const Event deleted = feed.Deleted(container, "docs/a.txt");
  const Event recreated = feed.Created(container, "docs/a.txt", "123456789");
  const Event later = feed.Created(container, "later.txt", "later");
  const std::string first = "log/00/2026/12/15/1000/00000.avro", second = "log/00/2026/12/15/1100/00000.avro";
  feed.PutChunk(first, {created, rewritten, empty, directory, deleted, recreated}, "deflate");
  feed.PutChunk(second, {later});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");

  ASSERT_NO_FATAL_FAILURE(StartTide());
  ExpectRecords({
      "archive\t0/docs/a.txt\t0\t1\t5\t" + Time(created),
      "archive\t0/docs/a.txt\t0\t2\t7\t" + Time(rewritten),
      "archive\t0/empty\t0\t0\t0\t" + Time(empty),
      "mkdir\t0/dir/sub\t0\t0\t0\t" + Time(directory),
      "delete\t0/docs/a.txt\t0\t2\t0\t0",
      "archive\t0/docs/a.txt\t1\t1\t9\t" + Time(recreated),
      "archive\t0/later.txt\t0\t1\t5\t" + Time(later),
  });
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
  EXPECT_TRUE(WaitForNote("STOPPING=1"));
  // The cursor names the last segment, whose event is counted; the counts of the first went.
  CString segment;
  EXPECT_EQ(Cursor(second, &segment), 1u);
  EXPECT_EQ(segment, CString(ChangeFeed::Manifest("2026/12/15/1100")));
  EXPECT_EQ(Cursor(first, &segment), 0u);
}

// The archive service is away while the service reads its feed: the passes fail at the first
// event, which stays first; once the archive service is back, every event arrives, none lost.
// The wait is told once, naming the socket, not at every pass, and so is its end.
TEST_F(BlobTideE2E, NothingIsLostWhileTheArchiveServiceIsAway) {
  const Event a = feed.Created(container, "a.txt", "a"), b = feed.Created(container, "b.txt", "bb"),
              c = feed.Created(container, "c.txt", "ccc");
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", {a, b, c});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
  feed.SetLastConsumable("2026-12-15T10:59:00.000Z");
  ASSERT_EQ(StopServe(), 0);

  ASSERT_NO_FATAL_FAILURE(StartTide());
  // Passes meet the archive service away (the poll interval is a tenth of a second): the first
  // tells it, as a warning.
  ASSERT_TRUE(WaitForEvents(WaitsForServe())) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::vector<std::string> waits = EventsWith(WaitsForServe());
  ASSERT_EQ(waits.size(), 1u) << Diagnostics();
  EXPECT_EQ(waits[0].rfind("<28>1 ", 0), 0u) << waits[0];
  EXPECT_EQ(CountEvents("0x80070015"), 0u) << Diagnostics();

  ASSERT_NO_FATAL_FAILURE(StartServe());
  ExpectRecords({"archive\t0/a.txt\t0\t1\t1\t" + Time(a), "archive\t0/b.txt\t0\t1\t2\t" + Time(b),
                 "archive\t0/c.txt\t0\t1\t3\t" + Time(c)});
  EXPECT_EQ(CountEvents(ReachedServe()), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents(WaitsForServe()), 1u) << Diagnostics();
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// A tier set in azurite reaches the fragment of the blob's entry; a tier change for a blob that
// has changed since, or that is gone, changes nothing.
TEST_F(BlobTideE2E, TierChangesReachTheFragmentOfTheBlobThatIsStillThere) {
  const Event a = feed.Created(container, "a.txt", "a"), b = feed.Created(container, "b.txt", "bb"),
              c = feed.Created(container, "c.txt", "ccc");
  const Event tierA = TierSet("a.txt", "Cool"), tierB = TierSet("b.txt", "Cool"), tierC = TierSet("c.txt", "Cool");
  const Event b2 = feed.Created(container, "b.txt", "bbb");
  const Event goneC = feed.Deleted(container, "c.txt");
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", {a, b, c, tierA, tierB, tierC, b2, goneC}, "deflate");
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
  feed.SetLastConsumable("2026-12-15T10:59:00.000Z");

  ASSERT_NO_FATAL_FAILURE(StartTide());
  ExpectRecords({"archive\t0/a.txt\t0\t1\t1\t" + Time(a), "archive\t0/b.txt\t0\t1\t2\t" + Time(b),
                 "archive\t0/c.txt\t0\t1\t3\t" + Time(c), "archive\t0/b.txt\t0\t2\t3\t" + Time(b2),
                 "delete\t0/c.txt\t0\t1\t0\t0", "tier\ta.txt\t0\t0\t1\tCool"});
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// An ordinary volume keeps the numbers of a file's blob in the blob's name (one blob per file
// version) or in the blob's metadata (one blob per file): a tier set in azurite reaches the
// fragment those numbers name. A blob someone else created in such a container is no file of the
// volume and changes nothing.
TEST_F(BlobTideE2E, TierChangesReachOrdinaryVolumesOfEitherWriteStrategy) {
  ASSERT_EQ(StopServe(), 0);
  WriteFile("src/a.txt", "a");
  std::vector<Event> events;
  std::vector<std::vector<std::string>> expected;
  for (const std::string strategy : {"1", "2"}) {
    SCOPED_TRACE("write strategy " + strategy);
    const std::string volume = "ord" + strategy;
    hosttest::Result r = Kvhost({"create-volume", volume, "--type", "Azure", "--account", account,
                                 "--write-strategy", strategy});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string ordinary = r.out.substr(r.out.find('\t') + 1, r.out.size() - r.out.find('\t') - 2);
    others.push_back(ordinary);
    r = Kvhost({"archive", volume, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The file's one blob, beside the volume's own.
    std::string blob;
    for (const azstore::BlobItem& b : feed.Client().ListBlobs(ordinary, "a.txt", "", false).blobs) blob = b.name;
    ASSERT_FALSE(blob.empty()) << ordinary;
    expected.push_back(Records(volume));
    // The archive record's generation and version are those the fragment is known by.
    std::vector<std::string> fields;
    for (const std::string& line : expected.back())
      if (line.rfind("archive\t", 0) == 0) {
        fields.clear();
        for (std::size_t s = 0;;) {
          const std::size_t tab = line.find('\t', s);
          fields.push_back(line.substr(s, tab - s));
          if (tab == std::string::npos) break;
          s = tab + 1;
        }
      }
    ASSERT_GE(fields.size(), 4u) << expected.back().size();
    expected.back().push_back("tier\ta.txt\t0\t" + fields[2] + "\t" + fields[3] + "\tCool");
    events.push_back(feed.Created(ordinary, "stranger.txt", "not archived"));
    events.push_back(TierSet(ordinary, blob, "Cool"));
  }
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", events);
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
  feed.SetLastConsumable("2026-12-15T10:59:00.000Z");
  ASSERT_NO_FATAL_FAILURE(StartServe());

  ASSERT_NO_FATAL_FAILURE(StartTide());
  ExpectRecords("ord1", expected[0]);
  ExpectRecords("ord2", expected[1]);
  EXPECT_EQ(Records(), std::vector<std::string>{});
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// Killed in the middle of a feed (a segment left, the next one half read, inside a chunk that is
// still being written), and started again once the feed has grown: every change reaches the
// volume once, in feed order.
TEST_F(BlobTideE2E, AKilledServiceGoesOnFromItsCursor) {
  std::vector<std::string> expected;
  auto events = [&](const std::string& stem) {
    std::vector<Event> chunk;
    for (int i = 0; i < 2; ++i) {
      const std::string name = stem + "-" + std::to_string(i) + ".txt";
      chunk.push_back(feed.Created(container, name, std::string(std::size_t(i + 1), 'x')));
      expected.push_back("archive\t0/" + name + "\t0\t1\t" + std::to_string(i + 1) + "\t" + Time(chunk.back()));
    }
    return chunk;
  };
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", events("10-0"));
  feed.PutChunk("log/01/2026/12/15/1000/00000.avro", events("10-1"), "deflate");
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/", "log/01/2026/12/15/1000/"});
  // The next segment is still being written: its one chunk holds its first block so far.
  const std::string growing = "log/00/2026/12/15/1100/00000.avro";
  const std::vector<std::uint8_t> bytes = ChangeFeed::Encode(events("11-0"), "deflate", 1);
  const std::vector<std::uint8_t> sync(bytes.end() - 16, bytes.end());
  auto header = std::search(bytes.begin(), bytes.end(), sync.begin(), sync.end());
  auto firstBlock = std::search(header + 16, bytes.end(), sync.begin(), sync.end());
  ASSERT_NE(firstBlock, bytes.end() - 16) << "two blocks";
  const std::size_t cut = std::size_t(firstBlock - bytes.begin()) + 16;
  feed.Append(growing, bytes, 0, cut);
  feed.PutManifest("2026/12/15/1100", "Written", {"log/00/2026/12/15/1100/"});
  feed.SetLastConsumable("2026-12-15T11:30:00.000Z");

  ASSERT_NO_FATAL_FAILURE(StartTide());
  ExpectRecords(std::vector<std::string>(expected.begin(), expected.begin() + 5));
  KillService();

  feed.Append(growing, bytes, cut);
  feed.PutChunk("log/01/2026/12/15/1100/00000.avro", events("11-1"));
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/", "log/01/2026/12/15/1100/"});
  ASSERT_NO_FATAL_FAILURE(RestartTide());
  ExpectRecords(expected);
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
  CString segment;
  EXPECT_EQ(Cursor("log/01/2026/12/15/1100/00000.avro", &segment), 2u);
  EXPECT_EQ(segment, CString(ChangeFeed::Manifest("2026/12/15/1100")));
}

// What the feed holds that cannot be read or applied is told where an administrator looks, and
// holds back nothing readable: an event type the service does not handle is passed over and
// traced where the service's API socket shows it, a chunk
// directory of a finished segment that holds no chunk is a warning, and a manifest whose chunk
// path lacks the feed's container name fails its passes (the service stays up) until it is mended.
TEST_F(BlobTideE2E, FeedFaultsAreToldAndNothingReadableIsSkipped) {
  const Event a = feed.Created(container, "a.txt", "a");
  Event snapshot = a;
  snapshot.eventType = "BlobSnapshotCreated";
  snapshot.api = "SnapshotBlob";
  const Event b = feed.Created(container, "b.txt", "bb");
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", {a, snapshot, b});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/", "log/01/2026/12/15/1000/"});
  const Event c = feed.Created(container, "c.txt", "ccc");
  feed.PutChunk("log/00/2026/12/15/1100/00000.avro", {c});
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"}, false);
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");

  ASSERT_NO_FATAL_FAILURE(StartTide());
  const std::vector<std::string> first = {"archive\t0/a.txt\t0\t1\t1\t" + Time(a),
                                          "archive\t0/b.txt\t0\t1\t2\t" + Time(b)};
  ExpectRecords(first);
  // The event type it does not handle is traced with the event's time, type and subject.
  EXPECT_EQ(TracedStrings(0x10064),
            (std::vector<std::vector<std::string>>{{snapshot.eventTime, snapshot.eventType, snapshot.subject}}));
  ASSERT_TRUE(WaitForEvents("expected container name at start of chunk file path", 2)) << Diagnostics();
  std::size_t warnings = 0;
  for (const std::string& e : Events()) {
    if (e.find("holds no chunk") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(e.rfind("<28>1 ", 0), 0u) << e;
    EXPECT_NE(e.find("The change-feed directory log/01/2026/12/15/1000/ of segment "
                     "idx/segments/2026/12/15/1000/meta.json holds no chunk"),
              std::string::npos)
        << e;
  }
  EXPECT_EQ(warnings, 1u) << Diagnostics();
  int status = 0;
  EXPECT_EQ(::waitpid(service, &status, WNOHANG), 0) << Diagnostics();
  EXPECT_EQ(Records(), first);

  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"});
  std::vector<std::string> all = first;
  all.push_back("archive\t0/c.txt\t0\t1\t3\t" + Time(c));
  ExpectRecords(all);
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// Two accounts, each with a change feed whose second segment starts with a chunk that does not
// decode. Each account's reading stops at its own bad chunk, which is reported, and the other
// account's events still arrive, whichever account the service reads first. Once the chunks are
// mended, the service started again goes on at them: nothing behind them was skipped, nothing
// before them applied twice.
TEST_F(BlobTideE2E, ACorruptChunkHoldsBackOnlyItsOwnAccount) {
  std::string account2, container2, volume2;
  if (!AddSecondAccount(&account2, &container2, &volume2))
    GTEST_SKIP() << "azurite has no second account (scripts/test gives it one)";
  ASSERT_FALSE(HasFatalFailure());

  // Per account: a finished segment that reads, then one whose first chunk has its block's sync
  // marker spoilt. The shards differ between the accounts so that the reports tell them apart.
  struct Account {
    ChangeFeed& feed;
    std::string container, volume, shard, nextShard;
    std::vector<Event> events;
    std::string bad;
  };
  std::vector<Account> accounts{{feed, container, volumeName, "00", "01", {}, {}},
                                {*second, container2, volume2, "02", "03", {}, {}}};
  for (Account& a : accounts) {
    for (int i = 0; i < 3; ++i)
      a.events.push_back(a.feed.Created(a.container, "f" + std::to_string(i) + ".txt", std::string(i + 1u, 'x')));
    a.feed.PutChunk("log/" + a.shard + "/2026/12/15/1000/00000.avro", {a.events[0]});
    a.feed.PutManifest("2026/12/15/1000", "Finalized", {"log/" + a.shard + "/2026/12/15/1000/"});
    a.bad = "log/" + a.shard + "/2026/12/15/1100/00000.avro";
    std::vector<std::uint8_t> spoilt = ChangeFeed::Encode({a.events[1]}, "deflate");
    spoilt.back() ^= 0xFF;
    a.feed.Append(a.bad, spoilt);
    a.feed.PutChunk("log/" + a.nextShard + "/2026/12/15/1100/00000.avro", {a.events[2]});
    a.feed.PutManifest("2026/12/15/1100", "Finalized",
                       {"log/" + a.shard + "/2026/12/15/1100/", "log/" + a.nextShard + "/2026/12/15/1100/"});
    a.feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  }
  auto record = [](const Event& e, int i) {
    return "archive\t0/f" + std::to_string(i) + ".txt\t0\t1\t" + std::to_string(i + 1) + "\t" + Time(e);
  };

  ASSERT_NO_FATAL_FAILURE(StartTide());
  for (Account& a : accounts) {
    SCOPED_TRACE(a.container);
    ExpectRecords(a.volume, {record(a.events[0], 0)});
    // Reported in every pass, as an error naming the chunk; the service stays up.
    ASSERT_TRUE(WaitForEvents("while trying to read blob " + a.bad, 3)) << Diagnostics();
    for (const std::string& e : EventsWith("while trying to read blob " + a.bad)) {
      EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;
      EXPECT_NE(e.find("Storage error \"Invalid sync marker\""), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(Running()) << Diagnostics();
  for (Account& a : accounts) EXPECT_EQ(Records(a.volume), std::vector<std::string>{record(a.events[0], 0)});

  // Mended while the service is stopped: a chunk written again is for a moment no chunk at all,
  // and a shard directory without a chunk lets the segment's other shards go on.
  ASSERT_EQ(StopTide(), 0) << Diagnostics();
  for (Account& a : accounts) {
    a.feed.Client().DeleteBlob(feedtest::kFeed, a.bad);
    a.feed.PutChunk(a.bad, {a.events[1]}, "deflate");
  }
  ASSERT_NO_FATAL_FAILURE(StartTide());
  for (Account& a : accounts)
    ExpectRecords(a.volume, {record(a.events[0], 0), record(a.events[1], 1), record(a.events[2], 2)});
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// Three accounts at start: one that answers, one whose store does not (a proxy in front of it drops
// every connection), and one whose key is refused. The first account's changes arrive meanwhile,
// the other two are told as errors that name them, and the service stays up. Once the store
// answers again, the account that was away starts as the first did: its changes arrive, in the
// same process. The refused key is told once: it is not tried again.
TEST_F(BlobTideE2E, AnAccountAwayAtStartHoldsBackOnlyItsOwnFeed) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(feed.Endpoint().substr(feed.Endpoint().find("//") + 2)));
  std::string account2, container2, volume2;
  const char* secondName = std::getenv("KV_AZURITE_SECOND_ACCOUNT");
  if (!AddSecondAccount(&account2, &container2, &volume2,
                        "http://" + proxy.Host() + "/" + (secondName ? secondName : "")))
    GTEST_SKIP() << "azurite has no second account (scripts/test gives it one)";
  ASSERT_FALSE(HasFatalFailure());
  {
    // Each look at the away account gives up after a second, so that the test sees it told soon.
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    const std::u16string key = u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + CString(account2).Str();
    ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, key.c_str()), 0);
    k.SetDWORDValue(u"RetryTimeLimitMs", 1000);
  }
  const std::string refused = "tide3" + suffix;
  std::string wrongKey = feedtest::kKey;
  wrongKey[0] = wrongKey[0] == 'F' ? 'G' : 'F';
  ASSERT_NO_FATAL_FAILURE(
      WriteAzureAccount(refused, feed.AccountEndpoint(), refused + "-", feedtest::kAccount, wrongKey));

  const Event a = feed.Created(container, "a.txt", "a");
  const Event b = second->Created(container2, "b.txt", "bb");
  for (ChangeFeed* f : {&feed, second.get()}) {
    f->PutChunk("log/00/2026/12/15/1000/00000.avro", {f == &feed ? a : b});
    f->PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
    f->SetLastConsumable("2026-12-15T10:59:00.000Z");
  }
  proxy.Mode("drop");

  ASSERT_NO_FATAL_FAILURE(StartTide());
  const pid_t pid = service;
  ExpectRecords({"archive\t0/a.txt\t0\t1\t1\t" + Time(a)});
  const std::string away = "The storage account " + account2 + " cannot be read: ";
  const std::string keyRefused = "The storage account " + refused + " cannot be read: the key was refused";
  ASSERT_TRUE(WaitForEvents(away, 2)) << Diagnostics();
  ASSERT_TRUE(WaitForEvents(keyRefused)) << Diagnostics();
  for (const std::string& e : EventsWith(away)) {
    EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;
    EXPECT_NE(e.find("The other accounts go on; this one is tried again"), std::string::npos) << e;
  }
  for (const std::string& e : EventsWith(keyRefused)) EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;
  EXPECT_TRUE(Running()) << Diagnostics();
  EXPECT_EQ(Records(volume2), std::vector<std::string>{});

  proxy.Mode("pass");
  ExpectRecords(volume2, {"archive\t0/b.txt\t0\t1\t2\t" + Time(b)});
  EXPECT_TRUE(Running()) << Diagnostics();
  EXPECT_EQ(service, pid) << "the service was not started again";
  EXPECT_EQ(CountEvents("has started"), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents(keyRefused), 1u) << Diagnostics();
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// A chunk with one record that does not decode (its "api" union names a branch the schema does
// not have): the events before that record are applied, the error naming the chunk is logged at
// every pass, and the record's later events, the segment's later chunk and the next segment are
// held back. Once the chunk is written again whole under the same name, the same process goes on
// by itself: every event reaches the volume once. The chunk deletes and creates a file again
// before the damage, so that an event applied twice would add a record.
TEST_F(BlobTideE2E, ADamagedChunkMendedInTheStoreIsReadOnWithoutARestart) {
  const Event a = feed.Created(container, "a.txt", "a"), goneA = feed.Deleted(container, "a.txt"),
              a2 = feed.Created(container, "a.txt", "aa"), b = feed.Created(container, "b.txt", "bbb"),
              goneA2 = feed.Deleted(container, "a.txt"), c = feed.Created(container, "c.txt", "cccc"),
              d = feed.Created(container, "d.txt", "ddddd");
  // Blocks of two events: the damaged record is the second block's second one.
  const std::string damaged = "log/00/2026/12/15/1000/00000.avro";
  const std::vector<std::uint8_t> whole = ChangeFeed::Encode({a, goneA, a2, b, goneA2}, "null", 2);
  std::vector<std::uint8_t> spoilt = whole;
  // The record's "id" (write_chunks.py numbers them in the chunk) comes right before its "data",
  // which starts with the union branch of "api": 1 (zig-zag 2) made 3.
  const std::string id = "00000003-0000-0000-0000-000000000000";
  auto at = std::search(spoilt.begin(), spoilt.end(), id.begin(), id.end());
  ASSERT_NE(at, spoilt.end());
  at += std::ptrdiff_t(id.size());
  ASSERT_EQ(*at, 2);
  *at = 6;
  feed.Append(damaged, spoilt);
  feed.PutChunk("log/01/2026/12/15/1000/00000.avro", {c});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/", "log/01/2026/12/15/1000/"});
  feed.PutChunk("log/00/2026/12/15/1100/00000.avro", {d});
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  const std::vector<std::string> before = {"archive\t0/a.txt\t0\t1\t1\t" + Time(a), "delete\t0/a.txt\t0\t1\t0\t0",
                                           "archive\t0/a.txt\t1\t1\t2\t" + Time(a2)};

  ASSERT_NO_FATAL_FAILURE(StartTide());
  const pid_t pid = service;
  ExpectRecords(before);
  // Told at every pass, as an error naming the chunk; nothing behind it arrives meanwhile.
  const std::string failure = "while trying to read blob " + damaged;
  ASSERT_TRUE(WaitForEvents(failure, 3)) << Diagnostics();
  for (const std::string& e : EventsWith(failure)) {
    EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;
    EXPECT_NE(e.find("Storage error \"Cannot decode record: Invalid union discriminant value 3\""), std::string::npos)
        << e;
  }
  ASSERT_EQ(Records(), before) << Diagnostics();
  // What waits behind the chunk is told once, not at every pass.
  EXPECT_EQ(CountEvents("The change feed waits at chunk " + damaged + ": its later events"), 1u) << Diagnostics();

  feed.Append(damaged, whole);  // written again from its first byte, whole
  std::vector<std::string> all = before;
  all.insert(all.end(), {"archive\t0/b.txt\t0\t1\t3\t" + Time(b), "delete\t0/a.txt\t1\t1\t0\t0",
                         "archive\t0/c.txt\t0\t1\t4\t" + Time(c), "archive\t0/d.txt\t0\t1\t5\t" + Time(d)});
  ExpectRecords(all);
  EXPECT_TRUE(Running()) << Diagnostics();
  EXPECT_EQ(service, pid) << "the service was not started again";
  EXPECT_EQ(CountEvents("has started"), 1u) << Diagnostics();
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
  // Nothing was applied again after the last record arrived, and the cursor stands past it all.
  EXPECT_EQ(Records(), all);
  CString segment;
  EXPECT_EQ(Cursor("log/00/2026/12/15/1100/00000.avro", &segment), 1u);
  EXPECT_EQ(segment, CString(ChangeFeed::Manifest("2026/12/15/1100")));
}

// The service's account reached through a proxy that can hold back the requests for one blob
// while the test changes azurite behind it, or that shows which requests the service sent.
class BlobTideThroughProxy : public BlobTideE2E {
 protected:
  void SetUp() override {
    if (feed.Endpoint().empty()) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    ASSERT_TRUE(proxy.Start(feed.Endpoint().substr(feed.Endpoint().find("//") + 2)));
    BlobTideE2E::SetUp();
    if (IsSkipped()) return;
  }
  std::string BlobEndpoint() override { return "http://" + proxy.Host() + "/" + feedtest::kAccount; }
  // Reads of the chunk's bytes the proxy passed on since its mode was last set.
  std::size_t ChunkReads(const std::string& path) {
    std::size_t n = 0;
    const std::string read = std::string("GET /") + feedtest::kAccount + "/" + feedtest::kFeed + "/" + path;
    for (const std::string& line : hosttest::Lines(proxy.Control("/__log"))) n += line == read;
    return n;
  }
  bool WaitForChunkReads(const std::string& path, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ChunkReads(path) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  pwtest::FaultProxy proxy;
};

// A chunk listed and then removed before the service could fetch it: the failure names the chunk,
// the service stays up, and the events of the other chunks of its segment and of the segment after
// it all arrive.
TEST_F(BlobTideThroughProxy, AChunkRemovedOnceListed) {
  const Event a = feed.Created(container, "a.txt", "a"), b = feed.Created(container, "b.txt", "bb"),
              c = feed.Created(container, "c.txt", "ccc");
  const std::string gone = "log/01/2026/12/15/1000/00000.avro";
  feed.PutChunk("log/00/2026/12/15/1000/00000.avro", {a});
  feed.PutChunk(gone, {b});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/", "log/01/2026/12/15/1000/"});
  feed.PutChunk("log/00/2026/12/15/1100/00000.avro", {c});
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");

  // The listing of the chunk's directory goes through; the first request for the chunk itself
  // waits in the proxy until the chunk is gone.
  proxy.Mode("hold " + gone);
  ASSERT_NO_FATAL_FAILURE(StartTide());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proxy.Control("/__log").find(gone) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(proxy.Control("/__log").find(gone), std::string::npos) << Diagnostics();
  feed.Client().DeleteBlob(feedtest::kFeed, gone);
  proxy.Mode("pass");

  ExpectRecords({"archive\t0/a.txt\t0\t1\t1\t" + Time(a), "archive\t0/c.txt\t0\t1\t3\t" + Time(c)});
  ASSERT_TRUE(WaitForEvents("while trying to read blob " + gone)) << Diagnostics();
  for (const std::string& e : EventsWith("while trying to read blob " + gone)) EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;
  EXPECT_TRUE(Running()) << Diagnostics();
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// A chunk of a segment still being written, appended to while the service reads it: first its
// header alone, then a block in two appends, the second of which also begins the next block.
// Each piece is fetched before the next is appended; every event arrives once, in order, and the
// feed moves on once the segment is finished.
TEST_F(BlobTideThroughProxy, AChunkAppendedWhileItIsRead) {
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i)
    events.push_back(feed.Created(container, "g" + std::to_string(i) + ".txt", std::string(i + 1u, 'g')));
  const Event later = feed.Created(container, "later.txt", "later");
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i)
    expected.push_back("archive\t0/g" + std::to_string(i) + ".txt\t0\t1\t" + std::to_string(i + 1) + "\t" +
                       Time(events[std::size_t(i)]));

  // One block per event; the header and every block end with the file's sync marker.
  const std::string growing = "log/00/2026/12/15/1000/00000.avro";
  const std::vector<std::uint8_t> bytes = ChangeFeed::Encode(events, "deflate", 1);
  const std::vector<std::uint8_t> sync(bytes.end() - 16, bytes.end());
  std::vector<std::size_t> ends;
  for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), sync.begin(), sync.end())) != bytes.end();)
    ends.push_back(std::size_t((at += 16) - bytes.begin()));
  ASSERT_EQ(ends.size(), 4u) << "a header and three blocks";
  const std::size_t header = ends[0], inFirst = (ends[0] + ends[1]) / 2, inSecond = (ends[1] + ends[2]) / 2;

  feed.Append(growing, bytes, 0, header);
  feed.PutManifest("2026/12/15/1000", "Written", {"log/00/2026/12/15/1000/"});
  feed.SetLastConsumable("2026-12-15T10:30:00.000Z");
  ASSERT_NO_FATAL_FAILURE(StartTide());
  ASSERT_TRUE(WaitForChunkReads(growing, 1)) << Diagnostics();
  feed.Append(growing, bytes, header, inFirst);
  ASSERT_TRUE(WaitForChunkReads(growing, 2)) << Diagnostics();
  EXPECT_EQ(Records(), std::vector<std::string>{});
  feed.Append(growing, bytes, inFirst, inSecond);
  ASSERT_TRUE(WaitForChunkReads(growing, 3)) << Diagnostics();
  ExpectRecords({expected[0]});
  feed.Append(growing, bytes, inSecond);
  ExpectRecords(expected);
  EXPECT_EQ(ChunkReads(growing), 4u) << "each piece fetched once, from where the last one ended";

  feed.PutChunk("log/00/2026/12/15/1100/00000.avro", {later});
  feed.PutManifest("2026/12/15/1100", "Finalized", {"log/00/2026/12/15/1100/"});
  feed.PutManifest("2026/12/15/1000", "Finalized", {"log/00/2026/12/15/1000/"});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  expected.push_back("archive\t0/later.txt\t0\t1\t5\t" + Time(later));
  ExpectRecords(expected);
  EXPECT_EQ(StopTide(), 0) << Diagnostics();
}

// No account has a change feed: the service has nothing to read and ends, with success.
TEST_F(BlobTideE2E, WithoutAChangeFeedTheServiceEnds) {
  feed.Client().DeleteContainer(feedtest::kFeed);
  ASSERT_NO_FATAL_FAILURE(StartTide());
  EXPECT_EQ(WaitForEnd(), 0) << Diagnostics();
}

// A key the account refuses is no account without a change feed: the service ends at once with an
// error that names the account (systemd's Restart=on-failure then starts it again), though the
// account has its feed.
TEST_F(BlobTideE2E, AKeyTheAccountRefusesEndsTheServiceWithAnError) {
  std::string wrongKey = feedtest::kKey;
  wrongKey[0] = wrongKey[0] == 'F' ? 'G' : 'F';
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, BlobEndpoint(), "tide" + suffix + "-", feedtest::kAccount, wrongKey));
  ASSERT_NO_FATAL_FAILURE(StartTide());
  EXPECT_EQ(WaitForEnd(), 1) << Diagnostics();
  EXPECT_TRUE(WaitForEvents("The storage account " + account + " cannot be read: the key was refused")) << Diagnostics();
  EXPECT_TRUE(EventsWith("has ended by itself").empty()) << Diagnostics();
}

// What `BlobTide -install` writes is a unit systemd takes: systemd's own checker finds nothing in
// it, and it starts the program it was written by.
using BlobTideUnit = hosttest::ServiceTest;
TEST_F(BlobTideUnit, InstallWritesAUnitSystemdAccepts) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  ExpectInstalledUnit(BLOBTIDE_BINARY, "KVBlobTide");
}
