// The change-feed processor's reading of the feed: which documents are its own site's, and how a
// feed that fails is waited for. The store and the clock are the processor's seams here: a script
// of documents and failures, and a wait that only writes down how long it was asked to last.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChangeFeedProcessor.h"
#include "LibService/EventLog.h"
#include "Win/ErrorCodes.h"
#include "Win/Registry.h"
#include "event_collector.h"

namespace {

using catmirror::CChangeFeedProcessor;
using svc::CStatus;

// One document of the line form, with the members given (values quoted).
std::string Document(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{\r\n";
  for (std::size_t i = 0; i < members.size(); ++i)
    text += "  \"" + members[i].first + "\": \"" + members[i].second + "\"" + (i + 1 < members.size() ? "," : "") +
            "\r\n";
  return text + "}";
}

// The Win32 error of a connection the peer refused, as a store out of reach gives it.
constexpr DWORD kRefused = 1225;

const std::string kOwn = Document({{"RecordType", "Archive"}, {"SystemID", "0000002A"}, {"VolumeId", "v"}});

class ScriptedFeed : public CChangeFeedProcessor {
 public:
  // nullopt: the read fails as a store out of reach does.
  using Script = std::vector<std::optional<std::string>>;
  // Connected to a store of its own (which the script stands in front of) for the identifier.
  explicit ScriptedFeed(Script script, DWORD systemId = 42)
      : CChangeFeedProcessor(nullptr, nullptr, 1, 3600), script(std::move(script)) {
    EXPECT_TRUE(Connect(systemId, CString::FromUtf8("sqlite:" + Folder() + "/records.db"), u"key", 400, 1).Succeeded());
  }
  static std::string& Folder() {
    static std::string folder;
    return folder;
  }

  CStatus Run(catmirrortest::CEventCollector& log, HANDLE stop = nullptr) {
    CStatus result;
    log.During([&] { result = RunNow(stop); });
    return result;
  }
  CStatus RunNow(HANDLE stop) {
    return Process([this] { return reads < script.size(); },
                   [](const catmirror::CRecord&, IVolume*, ULONGLONG, const svc::CTraceLoggable*, WORD) {
                     return CStatus();
                   },
                   stop);
  }

  CStatus ReadChangeFeed(BSTR& record) override {
    const std::optional<std::string> next = reads < script.size() ? script[reads] : std::nullopt;
    ++reads;
    if (!next) return SVC_OS_ERROR(kRefused);
    const CString text = CString::FromUtf8(*next);
    record = SysAllocStringLen(text.GetString(), UINT(text.GetLength()));
    return {};
  }
  DWORD WaitForStop(HANDLE stop, DWORD milliseconds) override {
    waits.push_back(milliseconds);
    if (realWait) return CChangeFeedProcessor::WaitForStop(stop, milliseconds);
    return stopAtWait && waits.size() == stopAtWait ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  Script script;
  std::size_t reads = 0;
  std::vector<DWORD> waits;
  std::size_t stopAtWait = 0;  // the wait (counted from 1) that sees the stop event set
  bool realWait = false;
};

class FeedBackOff : public ::testing::Test {
 protected:
  void SetUp() override {
    svc::CEventLog::SetProgramPath(CATMIRROR_PROGRAM);
    std::string t = (std::filesystem::temp_directory_path() / "feedXXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    ScriptedFeed::Folder() = t;
    kv::RegistrySetPath(t + "/registry.db");
  }
  void TearDown() override {
    svc::CEventLog::SetProgramPath("");
    kv::RegistrySetPath("");
    std::filesystem::remove_all(ScriptedFeed::Folder());
  }

  // The message ids of the events logged since the last call, in order.
  std::vector<std::string> Events() {
    std::vector<std::string> ids;
    for (const std::string& m : log.Take()) ids.push_back(kvtest::SyslogParamValue(m, "id") + Insert(m));
    return ids;
  }
  static std::string Insert(const std::string& m) {
    const std::string i1 = kvtest::SyslogParamValue(m, "i1");
    return i1 == "<none>" ? "" : " " + i1;
  }

  catmirrortest::CEventCollector log;
};

std::vector<std::string> Repeat(const std::string& s, std::size_t n) { return std::vector<std::string>(n, s); }

// After working, the feed fails twelve times: the waits double from 3.515625 s to exactly one
// hour (the eleventh) and stay there; each failure is reported while the wait is shorter than an
// hour, the hourly retry is announced once, and the read that works again is announced.
TEST_F(FeedBackOff, WaitsDoubleToAnHourAndTheRecoveryIsLogged) {
  ScriptedFeed::Script script = {kOwn};
  script.insert(script.end(), 12, std::nullopt);
  script.push_back(kOwn);
  ScriptedFeed feed(script);
  EXPECT_TRUE(feed.Run(log).Succeeded());
  EXPECT_EQ(feed.waits, (std::vector<DWORD>{3515, 7031, 14062, 28125, 56250, 112500, 225000, 450000, 900000, 1800000,
                                            3600000, 3600000}));
  std::vector<std::string> expected = Repeat("0xC0000064 1225", 10);
  expected.push_back("0x80000190 3600");
  expected.push_back("0x00000190");
  EXPECT_EQ(Events(), expected);
}

// A store out of reach when the service starts is waited for as well, rather than ending live
// mirroring until someone restarts the service.
TEST_F(FeedBackOff, AFeedThatFailsFromTheStartIsRetried) {
  ScriptedFeed feed({std::nullopt, std::nullopt, kOwn});
  EXPECT_TRUE(feed.Run(log).Succeeded());
  EXPECT_EQ(feed.waits, (std::vector<DWORD>{3515, 7031}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"0xC0000064 1225", "0xC0000064 1225", "0x00000190"}));
}

// Stopping during a wait ends the reading with the failure that was waited on: no further read.
TEST_F(FeedBackOff, AStopDuringTheWaitEndsTheReading) {
  {
    ScriptedFeed feed({kOwn, std::nullopt, std::nullopt, std::nullopt, kOwn});
    feed.stopAtWait = 2;
    const CStatus s = feed.Run(log);
    ASSERT_TRUE(s.Failed());
    EXPECT_EQ(s.GetErrorCode(), DWORD(kRefused));
    EXPECT_EQ(feed.reads, 3u);
    const std::vector<std::string> events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().substr(0, 10), "0xC0000190");
  }
  // The same with the service's own stop event, already set when the feed fails.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ScriptedFeed feed({kOwn, std::nullopt, kOwn});
  feed.realWait = true;
  EXPECT_TRUE(feed.Run(log, stop).Failed());
  EXPECT_EQ(feed.reads, 2u);
  EXPECT_EQ(feed.waits, (std::vector<DWORD>{3515}));
  CloseHandle(stop);
}

// "SystemID" is the writing site's identifier in hexadecimal: a document of this site is passed
// by without a word, one of another site (or of none) is taken up, here logged because the
// processor has no archive service to find its volume in.
TEST_F(FeedBackOff, OnlyTheOwnSitesDocumentsAreSkipped) {
  const struct {
    DWORD site;
    const char* systemId;  // nullptr: no such member
    bool skipped;
  } cases[] = {
      {42, "0000002A", true},         {42, "0000002a", true},   {0x8000002A, "8000002A", true},
      {0xFFFFFFFF, "FFFFFFFF", true}, {42, "8000002A", false},  {42, "0000012A", false},
      {42, nullptr, false},           {42, "2A", true},          {0, "not hex", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.systemId ? c.systemId : "(none)") + " at " + std::to_string(c.site));
    std::vector<std::pair<std::string, std::string>> members = {{"RecordType", "Archive"}, {"VolumeId", "v"}};
    if (c.systemId) members.push_back({"SystemID", c.systemId});
    ScriptedFeed feed({Document(members)}, c.site);
    EXPECT_TRUE(feed.Run(log).Succeeded());
    EXPECT_EQ(Events().size(), c.skipped ? 0u : 1u);
  }
}

}  // namespace
