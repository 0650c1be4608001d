// The live road of mirrored records: other sites write into the records store (SQLite here), the
// change-feed processor of this site reads its feed and hands each catalogue record to the
// volume's request serialiser, as the service does, and the replica that this host's kvhost serve
// keeps of the volume takes it. Name documents rename this site's objects. Documents that a third
// party put into the store malformed are logged one by one while everything else goes on.
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChangeFeedProcessor.h"
#include "CosmosDB.h"
#include "DocStore/DocStore.h"
#include "LibService/EventLog.h"
#include "RequestSerialiser.h"
#include "com_objects.h"
#include "event_collector.h"
#include "serve_fixture.h"

namespace {

using namespace hosttest;
using catmirror::CRecord;
using catmirror::CRequestSerialiser;
using svc::CStatus;
using json = nlohmann::json;

std::string Text(const CStatus& s) { return s.Failed() ? s.GetError()->GetText().ToUtf8() : "success"; }
std::string TakeUtf8(BSTR b) { return CString(Take(b)).ToUtf8(); }

constexpr DWORD kHere = 42;  // this site's system identifier, "0000002A" in documents

// The processor over the real store, with texts of the test's own served before the store's, and
// reading until the store has had nothing new twice in a row.
class Feed : public catmirror::CChangeFeedProcessor {
 public:
  using CChangeFeedProcessor::CChangeFeedProcessor;
  CStatus ReadChangeFeed(BSTR& record) override {
    if (!served.empty()) {
      const CString text = CString::FromUtf8(served.front());
      served.erase(served.begin());
      record = SysAllocStringLen(text.GetString(), UINT(text.GetLength()));
      return {};
    }
    const CStatus s = CChangeFeedProcessor::ReadChangeFeed(record);
    idle = s.Succeeded() && (!record || SysStringLen(record) == 0) ? idle + 1 : 0;
    return s;
  }
  std::vector<std::string> served;
  int idle = 0;
};

class FeedOnKvhost : public ServeOverMoto {
 protected:
  void SetUp() override {
    ServeOverMoto::SetUp();
    if (IsSkipped()) return;
    volume = VolumeOfAnotherSite("a1");
    other = VolumeOfAnotherSite("b1");
    ASSERT_FALSE(volume.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_NO_FATAL_FAILURE(StartServe());
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    svc::CEventLog::SetProgramPath(CATMIRROR_PROGRAM);
    kv::RegistrySetPath(folder + "/registry.db");
    endpoint = "sqlite:" + folder + "/records.db";
    feed = std::make_unique<Feed>(nullptr, system.get(), 10, 3600);
    ASSERT_EQ(Text(feed->Connect(kHere, CString::FromUtf8(endpoint), u"test-key", 400, 16)), "success");
  }
  void TearDown() override {
    serialisers.clear();
    feed.reset();
    if (system.p) system.p->Release(), system.p = nullptr;
    svc::CEventLog::SetProgramPath("");
    KvhostTest::TearDown();
  }

  // Writes records of a volume as the site of that identifier text does.
  template <class Add>
  void Write(const char16_t* site, const std::string& volumeId, Add add) {
    kv::RegistrySetPath(folder + "/registry.db");
    catmirror::CCosmosDB writer;
    ASSERT_EQ(Text(writer.Connect(u"Records", site, CString::FromUtf8(endpoint), u"test-key", 256)), "success");
    ASSERT_EQ(Text(writer.SetVolumeId(CString::FromUtf8(volumeId))), "success");
    add(writer);
    double charge = 0;
    ASSERT_EQ(Text(writer.AwaitCompletion(charge)), "success");
  }
  // Documents as a third party puts them into the store, whatever they hold.
  void Put(const std::vector<json>& documents) {
    std::unique_ptr<docstore::Store> store;
    ASSERT_TRUE(docstore::Open(endpoint, "test-key", store).Ok());
    for (const json& d : documents) ASSERT_TRUE(store->Upsert("Records", d).Ok()) << d.dump();
  }

  // Reads the feed to its end, handing catalogue records to one serialiser per volume.
  void Drain(HANDLE stop = nullptr) {
    kv::RegistrySetPath(folder + "/registry.db");
    feed->idle = 0;
    CStatus s;
    log.During([&] { s = feed->Process(
        [this] { return feed->idle < 2; },
        [this](const CRecord& r, IVolume* v, ULONGLONG id, const svc::CTraceLoggable* t, WORD area) {
          std::unique_ptr<CRequestSerialiser>& s = serialisers[id];
          if (!s) s = std::make_unique<CRequestSerialiser>(svc::CKVServiceInterface(), v, id);
          return s->Submit(r, true, t, area);
        },
        stop); });
    EXPECT_EQ(Text(s), "success");
  }

  // A volume's catalogue, one record a line: block, kind, path(s).
  std::vector<std::string> Records(const std::string& volumeId) {
    kv::RegistrySetPath("");
    Ref<IVolume> v;
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(system->FindVolumes(CComBSTR(CString::FromUtf8(volumeId).Str()), &array), S_OK);
    std::vector<IVolume*> found = Elements<IVolume>(array, IID_IVolume);
    if (found.size() != 1) return {"no such volume"};
    v.p = found[0];
    BSTR name = nullptr;
    EXPECT_EQ(v->GetName(&name), S_OK);
    const Result r = Kvhost({"catalogue", TakeUtf8(name), "--records"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Lines(r.out);
  }

  std::string volume, other, endpoint;
  Ref<ISystem> system;
  std::unique_ptr<Feed> feed;
  std::map<ULONGLONG, std::unique_ptr<CRequestSerialiser>> serialisers;
  catmirrortest::CEventCollector log;
};

// Another site's records reach the replica in block order, even when written out of order; this
// site's own document for the volume is passed by. Records of a volume this archive service does
// not have are reported once, however many arrive.
TEST_F(FeedOnKvhost, AnotherSitesRecordsReachTheReplicaAndOwnDocumentsAreSkipped) {
  Write(u"0000000A", volume, [](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(2, 0, u"d2", 0)), "success");
    EXPECT_EQ(Text(w.AddArchiveRecord(1, u"0/docs/a.txt", 5, 5, 5, 0, 0, 0, 1, 1)), "success");
  });
  Write(u"0000002A", volume, [](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(3, 0, u"own", 0)), "success");
  });
  Write(u"0000000A", "00000099-00000001", [](catmirror::CCosmosDB& w) {
    for (ULONGLONG block = 1; block <= 5; ++block)
      EXPECT_EQ(Text(w.AddCreateDirectoryRecord(block, 0, u"x", 0)), "success");
  });
  Drain();
  EXPECT_EQ(Records(volume), (std::vector<std::string>{"1\tarchive\tdocs/a.txt", "2\tmkdir\td2"}));
  std::vector<std::string> events;
  for (const std::string& m : log.Take())
    events.push_back(kvtest::SyslogParamValue(m, "id") + " " + kvtest::SyslogParamValue(m, "i1"));
  EXPECT_EQ(events, (std::vector<std::string>{"0x8000012D 00000099-00000001"}));
}

// The archive service goes away (killed) while another site's records wait to be applied, and
// comes back a moment later: the records that met its absence wait for it and land, in block
// order, once it is back; none is passed over, and no restart of the processor is needed.
TEST_F(FeedOnKvhost, RecordsWaitForAnArchiveServiceThatWentAwayAndLandOnceItIsBack) {
  std::vector<std::string> expected;
  Write(u"0000000A", volume, [&](catmirror::CCosmosDB& w) {
    for (ULONGLONG block = 1; block <= 20; ++block) {
      const std::string name = "d" + std::to_string(block);
      EXPECT_EQ(Text(w.AddCreateDirectoryRecord(block, 0, CString::FromUtf8(name), 0)), "success");
      expected.push_back(std::to_string(block) + "\tmkdir\t" + name);
    }
  });
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  server = 0;
  std::thread restart([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    StartServe();
  });
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Drain(stop);
  restart.join();
  CloseHandle(stop);
  EXPECT_EQ(Records(volume), expected);
  for (const std::string& m : log.Take())
    EXPECT_NE(kvtest::SyslogParamValue(m, "id"), "0xC0000191") << "passed over: " << m;
}

// Names given at another site are taken, whatever case the kind is written in; a name document
// without its name, or with an empty one, leaves this site's name as it is.
TEST_F(FeedOnKvhost, NamesAreTakenButNoEmptyOne) {
  // This site learns of the volume when a record of it comes.
  Write(u"0000000A", volume, [](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(1, 0, u"d1", 0)), "success");
  });
  Drain();
  Ref<IVolume> replica;
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->FindVolumes(CComBSTR(CString::FromUtf8(volume).Str()), &array), S_OK);
  std::vector<IVolume*> found = Elements<IVolume>(array, IID_IVolume);
  ASSERT_EQ(found.size(), 1u);
  replica.p = found[0];
  Ref<IVolumeSet> set;
  ASSERT_EQ(replica->GetVolumeSet(&set), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(set->GetIdentifier(&text), S_OK);
  const std::string setId = TakeUtf8(text);
  auto names = [&] {
    BSTR a = nullptr, b = nullptr;
    set->GetName(&a);
    replica->GetName(&b);
    return TakeUtf8(a) + " / " + TakeUtf8(b);
  };

  // Named in the store's own way first, then blanked by third parties in every way.
  Write(u"0000000A", volume, [&](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.UpdateVolumeSetRecord(CString::FromUtf8(setId), u"Set at A")), "success");
  });
  Put({{{"Partition", "volume"}, {"RecordType", "vOLUME"}, {"SystemID", "0000000A"}, {"id", volume},
        {"VolumeName", "Volume at A"}}});
  Drain();
  EXPECT_EQ(names(), "Set at A / Volume at A");
  Put({{{"id", setId}, {"Partition", "VOLUMESET"}, {"RecordType", "VOLUMESET"}, {"SystemID", "0000000A"}},
       {{"id", volume}, {"Partition", "Volume"}, {"RecordType", "volume"}, {"SystemID", "0000000A"},
        {"VolumeName", ""}}});
  Drain();
  EXPECT_EQ(names(), "Set at A / Volume at A");
  EXPECT_TRUE(log.Take().empty());
}

// One malformed document at a time: each is logged with its volume, block and reason and passed
// over. The reading goes on, the other volume's records land, and the records of the volume
// after a passed-over block wait until a good record of that block comes.
TEST_F(FeedOnKvhost, MalformedDocumentsAreLoggedAndTheFeedGoesOn) {
  Write(u"0000000A", volume, [](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(1, 0, u"a1", 0)), "success");
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(3, 0, u"a3", 0)), "success");
  });
  const json good = {{"Partition", volume},  {"RecordType", "Archive"}, {"SystemID", "0000000B"},
                     {"VolumeId", volume},   {"BlockNumber", 2},        {"Fragment", 0},
                     {"Generation", 1},      {"Version", 1},            {"FileSize", 5},
                     {"FragmentFileSize", 5}, {"FragmentSize", 5},       {"CreationTime", "2024-10-28T11:34:56"},
                     {"ModificationTime", "2024-10-28T11:34:56"},       {"FileName", "0/f.txt"}};
  const struct {
    const char* what;
    const char* member;  // changed in the good document
    json value;          // null: left out
    const char* block;   // as logged
    const char* reason;  // a part of the logged reason
  } cases[] = {
      {"unknown kind", "RecordType", "Archiv", "2", "1359"},
      {"block with a letter", "BlockNumber", "12a", "12a", "\"12a\""},
      {"block of 20 digits", "BlockNumber", "18446744073709551616", "18446744073709551616", "BlockNumber"},
      {"no block", "BlockNumber", nullptr, "", "BlockNumber"},
      {"no fragment", "Fragment", nullptr, "2", "Fragment"},
      {"a name kvhost refuses", "FileName", std::string("0/a\0b", 5), "2", "refused"},
      {"no volume", "VolumeId", nullptr, "2", "VolumeId"},
  };
  std::vector<json> bad;
  for (const auto& c : cases) {
    json d = good;
    d["id"] = std::string("bad-") + c.what;
    if (c.value.is_null())
      d.erase(c.member);
    else
      d[c.member] = c.value;
    bad.push_back(d);
  }
  Put(bad);
  feed->served = {"this is not JSON"};
  Write(u"0000000A", other, [](catmirror::CCosmosDB& w) {
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(1, 0, u"b1", 0)), "success");
    EXPECT_EQ(Text(w.AddCreateDirectoryRecord(2, 0, u"b2", 0)), "success");
  });
  Drain();
  EXPECT_EQ(Records(volume), (std::vector<std::string>{"1\tmkdir\ta1"}));
  EXPECT_EQ(Records(other), (std::vector<std::string>{"1\tmkdir\tb1", "2\tmkdir\tb2"}));

  std::vector<std::string> logged = log.Take();
  ASSERT_EQ(logged.size(), std::size(cases) + 1);
  EXPECT_EQ(kvtest::SyslogParamValue(logged[0], "id"), "0xC0000191") << logged[0];
  EXPECT_EQ(kvtest::SyslogParamValue(logged[0], "i1"), "") << "text that is no document has no volume";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& m = logged[i + 1];
    EXPECT_EQ(kvtest::SyslogParamValue(m, "id"), "0xC0000191") << m;
    EXPECT_EQ(kvtest::SyslogParamValue(m, "i1"), std::string(cases[i].member) == "VolumeId" ? "" : volume);
    EXPECT_EQ(kvtest::SyslogParamValue(m, "i2"), cases[i].block);
    EXPECT_NE(m.find(cases[i].reason), std::string::npos) << m;
  }

  // The good record of block 2 comes at last; 3 follows it from where it waited.
  Put({[&] {
    json d = good;
    d["id"] = "good-2";
    return d;
  }()});
  Drain();
  EXPECT_EQ(Records(volume), (std::vector<std::string>{"1\tmkdir\ta1", "2\tarchive\tf.txt", "3\tmkdir\ta3"}));
}

}  // namespace
