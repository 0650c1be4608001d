// CatMirror set up at two sites as administrators set it up, and used as users use the sites.
// Each site is a `kvhost serve` with its own registry, data folder, socket folder and system
// identifier, and a CatMirror process beside it; both sites name one records store (the
// PostgreSQL cluster of scripts/test, or one SQLite file). Site A writes a volume into moto; site
// B makes a replica of it by recognising its container. What A's users do to the volume (kvhost
// verbs) must reach B's replica record for record, at the same block numbers, each once.
// A third site that runs no service stands for any other writer of the store: it writes its
// documents straight into the store, out of order or malformed.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "DocStore/DocStore.h"
#include "LibService/CatalogueRequest.h"
#include "com_objects.h"
#include "postgres/PgTestDatabase.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hosttest::Result;
using nlohmann::json;

constexpr LPCWSTR kApiPipe = u"\\\\.\\pipe\\Korvane.KVSyncService";
constexpr char kAccount[] = "e2emirror";
constexpr char kSecretName[] = "Korvane Sync Service\\CosmosDB Accounts\\e2emirror\\AuthorizationKey";
constexpr char kRecords[] = "Records";

enum class StoreKind { Postgres, Sqlite };

bool HasProgram() { return CATMIRROR_BINARY[0] != '\0' && fs::exists(CATMIRROR_BINARY); }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  for (std::size_t s = 0;;) {
    const std::size_t tab = line.find('\t', s);
    fields.push_back(line.substr(s, tab - s));
    if (tab == std::string::npos) return fields;
    s = tab + 1;
  }
}

// The 20-digit id of a block's document, as every writer of the store names it.
std::string BlockId(std::uint64_t block) {
  char text[24];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(block));
  return text;
}

// One site: a kvhost data folder and registry of its own (the fixture of the single-site service
// tests, one instance per site), its kvhost serve and its CatMirror. The environment the
// children inherit is the site's while it acts: socket folder, key store, trace folder.
class Site : public hosttest::ServiceTest {
 public:
  Site(std::string systemId, std::string storeFolder) : id(std::move(systemId)), store(std::move(storeFolder)) {}
  ~Site() override { Close(); }
  void TestBody() override {}

  using hosttest::ServiceTest::CountEvents;
  using hosttest::ServiceTest::Diagnostics;
  using hosttest::ServiceTest::Events;
  using hosttest::ServiceTest::EventsWith;
  using hosttest::ServiceTest::ExpectInstalledUnit;
  using hosttest::ServiceTest::KillService;
  using hosttest::ServiceTest::ReachedServe;
  using hosttest::ServiceTest::Running;
  using hosttest::ServiceTest::WaitsForServe;
  using hosttest::ServiceTest::StopService;
  using hosttest::KvhostTest::Spawn;
  using hosttest::KvhostTest::KillServe;
  using hosttest::KvhostTest::StopServe;
  using hosttest::KvhostTest::WriteFile;
  using hosttest::KvhostTest::data;
  using hosttest::KvhostTest::folder;
  using hosttest::KvhostTest::server;
  using hosttest::ServiceTest::service;

  // The site's folders, its S3 endpoint, the service's settings (imported as an administrator
  // imports them) and the records store's key, given to kvhost as a secret.
  void Open(const std::string& s3Host, const std::string& endpoint, const std::string& key,
            const std::string& tuning) {
    SetUp();
    opened = true;
    PrepareServe();
    // kvhost and CatMirror run as one user; CatMirror sends catalogue requests and asks for the
    // key.
    if (::geteuid() == 0) ::setenv("KORVANE_ADMIN_GROUP", std::to_string(hosttest::kNobody).c_str(), 1);
    WriteEndpoint(s3Host, "moto-1");
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts\\" +
                      std::string(kAccount) + "]\r\n";
    if (!endpoint.empty()) reg += "\"Endpoint\"=\"" + endpoint + "\"\r\n";
    reg += "\"Poll Interval\"=dword:00000032\r\n" + tuning;
    WriteFile("catmirror.reg", reg);
    Enter();
    const Result imported = Run({KVREG_BINARY, "import", folder + "/catmirror.reg"});
    ASSERT_EQ(imported.exit, 0) << imported.err;
    WriteFile(".secret", key + "\n");
    const Result set = Run({"/bin/sh", "-c", "exec \"$0\" secret set \"$1\" < \"$2\"", KVHOST_BINARY, kSecretName,
                            folder + "/.secret"});
    fs::remove(folder + "/.secret");
    ASSERT_EQ(set.exit, 0) << set.err;
  }
  void Close() {
    if (!opened) return;
    opened = false;
    Enter();
    TearDown();
  }

  // What a child started now inherits.
  void Enter() {
    ::setenv("KORVANE_RUN_DIR", run.c_str(), 1);
    ::setenv("KORVANE_KEYSTORE", (folder + "/keys").c_str(), 1);
    ::setenv("KORVANE_LOG_DIR", (folder + "/log").c_str(), 1);
    ::setenv("KORVANE_DOCSTORE", store.c_str(), 1);
  }
  // The site's host is made with its system identifier by whichever command makes it first.
  Result Do(std::vector<std::string> args) {
    Enter();
    args.insert(args.begin(), {"--system-id", id});
    return Kvhost(args);
  }
  void Serve(std::chrono::seconds wait = std::chrono::seconds(30)) {
    Enter();
    StartServe(wait, {"--system-id", id});
  }
  void Mirror() {
    ASSERT_TRUE(HasProgram());
    Enter();
    StartService(CATMIRROR_BINARY, kApiPipe);
  }

  // A new volume of this site; its container's name.
  std::string CreateVolume(const std::string& name) {
    const Result made = Do({"create-volume", name, "--type", "Core S3"});
    EXPECT_EQ(made.exit, 0) << made.err;
    for (const std::string& line : hosttest::Lines(Do({"volumes"}).out)) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() >= 4 && f[0] == name) return f[3];
    }
    ADD_FAILURE() << "no volume " << name;
    return "";
  }
  // Makes a replica of another site's volume from its container; the volume's id text, which
  // the records of the volume carry.
  void Recognise(const std::string& container, std::string* volumeId = nullptr) {
    const Result r = Do({"recognise", "--bucket", container});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> f = Fields(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(f.size(), 4u) << r.out;
    ASSERT_EQ(f[1], "recognised") << r.out;
    if (volumeId) *volumeId = f[3];
  }
  // The name of the volume in the container, as this site calls it now.
  std::string NameOf(const std::string& container) {
    for (const std::string& line : hosttest::Lines(Do({"volumes"}).out)) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() >= 4 && f[3] == container) return f[0];
    }
    return "";
  }
  // Every catalogue record of the volume in the container, with its block number.
  std::vector<std::string> Records(const std::string& container) {
    const Result r = Do({"records", NameOf(container)});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string& line : hosttest::Lines(r.out))
      if (line.rfind("tier\t", 0) != 0) out.push_back(line);
    return out;
  }

  std::string id, store;
  bool opened = false;
};

// Documents written into the store as another site's service writes them, one commit per call.
class StoreWriter {
 public:
  StoreWriter(const std::string& endpoint, const std::string& key, std::string systemId)
      : m_system(std::move(systemId)) {
    const docstore::Result opened = docstore::Open(endpoint, key, m_store);
    EXPECT_TRUE(opened) << opened.Describe();
    if (m_store) {
      EXPECT_TRUE(m_store->CreateContainer(kRecords, "/Partition"));
    }
  }
  // A record document of the volume; `fields` are its kind's members.
  json Record(const std::string& volume, std::uint64_t block, const std::string& kind, const json& fields) const {
    json body = {{"id", BlockId(block)}, {"Partition", volume}, {"RecordType", kind},
                 {"SystemID", m_system}, {"VolumeId", volume},  {"BlockNumber", block}};
    for (const auto& [k, v] : fields.items()) body[k] = v;
    return body;
  }
  json Directory(const std::string& volume, std::uint64_t block, const std::string& name) const {
    return Record(volume, block, "CreateDirectory",
                  {{"KernelInterface", 0}, {"DirectoryName", name}, {"CreationTime", "2026-12-01T10:00:00"}});
  }
  // The documents in one transaction, and the volume's mark moved on as the uploader moves it:
  // over the blocks that follow it without a gap (the uploader marks a batch only once every
  // record before it is in the store, and a catch-up pass applies what lies below the mark
  // without waiting).
  void Commit(const std::vector<json>& documents) {
    ASSERT_TRUE(m_store);
    const docstore::Result r = m_store->CreateAll(kRecords, documents);
    ASSERT_TRUE(r) << r.Describe();
    json mark = documents.back();
    for (const char* k : {"KernelInterface", "DirectoryName", "CreationTime"}) mark.erase(k);
    mark["id"] = "VolumeCatalogue";
    mark["RecordType"] = "VolumeCatalogue";
    std::set<std::uint64_t> blocks;
    for (const json& d : documents)
      if (d.contains("BlockNumber") && d["BlockNumber"].is_number_unsigned())
        blocks.insert(d["BlockNumber"].get<std::uint64_t>());
    docstore::Document current;
    std::uint64_t at = 0;
    if (m_store->Read(kRecords, "VolumeCatalogue", mark["Partition"].get<std::string>(), current))
      at = current.body.value("BlockNumber", std::uint64_t(0));
    const std::uint64_t was = at;
    while (blocks.count(at + 1)) ++at;
    if (at == was) return;
    mark["BlockNumber"] = at;
    ASSERT_TRUE(m_store->Upsert(kRecords, mark));
  }

 private:
  std::unique_ptr<docstore::Store> m_store;
  std::string m_system;
};

class CatMirrorE2E : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (hosttest::MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set (scripts/test starts moto)";
    if (!HasProgram()) GTEST_SKIP() << "the CatMirror program is not part of this build";
    if (const std::string why = hosttest::ProgramsUnreachable(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() == StoreKind::Postgres) {
      if (docstore::test::PgTestDatabase::Dsn().empty()) GTEST_SKIP() << "KV_PG_DSN is not set";
      pg = std::make_unique<docstore::test::PgTestDatabase>();
    }
    std::string t = (fs::temp_directory_path() / "catmirror-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    shared = t;
    ::chmod(shared.c_str(), 0755);
    storeFolder = shared + "/docstore";
    fs::create_directories(storeFolder);
    if (::geteuid() == 0) {
      ::chown(storeFolder.c_str(), hosttest::kNobody, hosttest::kNobody);
      // The SQLite store's file belongs to the services' user from the start: were this process
      // (root) to make it first, as it writes its documents, the services could not open it. The
      // journal files root makes beside it take the file's owner.
      const std::string db = storeFolder + "/" + kAccount + ".documents.azure.com.db";
      std::ofstream(db).close();
      ::chown(db.c_str(), hosttest::kNobody, hosttest::kNobody);
    }
    std::random_device rd;
    key = "Mirror+Key/" + std::to_string(rd()) + "-" + std::to_string(rd());
    // This process writes into the SQLite store as the third site.
    ::setenv("KORVANE_DOCSTORE", storeFolder.c_str(), 1);
    s3 = std::make_unique<CAWSEndpoint>(pwtest::MotoConfig());
    // Site A reaches S3 through a proxy, so that a test may slow its writes down.
    proxy = std::make_unique<pwtest::FaultProxy>();
    ASSERT_TRUE(proxy->Start());
    // System ids of this case's own: the sites' buckets in moto are named by them, so cases run
    // side by side without taking each other's buckets.
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%06X", unsigned(rd() & 0xFFFFFFu));
    a = std::make_unique<Site>(prefix + std::string("0A"), storeFolder);
    b = std::make_unique<Site>(prefix + std::string("0B"), storeFolder);
    c = std::make_unique<Site>(prefix + std::string("0C"), storeFolder);
  }
  void TearDown() override {
    for (Site* s : {a.get(), b.get(), c.get()})
      if (s && s->service > 0 && HasFailure()) std::cerr << "site " << s->id << ":\n" << s->Diagnostics();
    a.reset();
    b.reset();
    c.reset();
    if (s3)
      for (const std::string& container : containers) {
        auto handle = pwtest::BucketHandle(*s3, container);
        pwtest::RemoveBucket(*s3, *handle, container);
      }
    proxy.reset();
    pg.reset();
    for (const char* v : {"KORVANE_RUN_DIR", "KORVANE_KEYSTORE", "KORVANE_LOG_DIR", "KORVANE_DOCSTORE"}) ::unsetenv(v);
    if (!shared.empty()) fs::remove_all(shared);
  }

  // The records store as the account names it: the cluster's schema of this test, or (no
  // "Endpoint" value) the endpoint built from the account's name, an SQLite file under
  // $KORVANE_DOCSTORE.
  std::string Endpoint() const { return GetParam() == StoreKind::Postgres ? pg->Endpoint() : std::string(); }
  std::string StoreEndpoint() const {
    return GetParam() == StoreKind::Postgres ? pg->Endpoint()
                                             : "https://" + std::string(kAccount) + ".documents.azure.com:443";
  }

  // Both sites opened with the tuning values (lines of the .reg file), site A's volume "a1"
  // made and recognised at B, and the third site's volumes (names given) made and recognised at
  // B. Nothing runs yet.
  void Prepare(const std::string& tuningA = "", const std::string& tuningB = "",
               const std::vector<std::string>& thirdSite = {}) {
    ASSERT_NO_FATAL_FAILURE(a->Open(proxy->Host(), Endpoint(), key, tuningA));
    ASSERT_NO_FATAL_FAILURE(b->Open(hosttest::MotoHost(), Endpoint(), key, tuningB));
    volume = a->CreateVolume("a1");
    ASSERT_FALSE(volume.empty());
    containers.push_back(volume);
    ASSERT_NO_FATAL_FAILURE(b->Recognise(volume));
    if (!thirdSite.empty()) {
      ASSERT_NO_FATAL_FAILURE(c->Open(hosttest::MotoHost(), Endpoint(), key, ""));
      for (const std::string& name : thirdSite) {
        thirdContainers.push_back(c->CreateVolume(name));
        ASSERT_FALSE(thirdContainers.back().empty());
        containers.push_back(thirdContainers.back());
        thirdIds.emplace_back();
        ASSERT_NO_FATAL_FAILURE(b->Recognise(thirdContainers.back(), &thirdIds.back()));
      }
    }
  }
  // Both kvhost serves, then both services.
  void StartAll() {
    ASSERT_NO_FATAL_FAILURE(a->Serve());
    ASSERT_NO_FATAL_FAILURE(b->Serve());
    ASSERT_NO_FATAL_FAILURE(a->Mirror());
    ASSERT_NO_FATAL_FAILURE(b->Mirror());
  }
  // What the store's files hold now belongs to the services' user again (the test wrote as
  // root).
  void GiveBackStore() {
    if (::geteuid() != 0) return;
    for (const auto& f : fs::recursive_directory_iterator(storeFolder))
      ::chown(f.path().c_str(), hosttest::kNobody, hosttest::kNobody);
  }

  // Waits until B's replica of the container holds what `expected` gives (re-read at each look),
  // then both must be equal.
  // Records are the same when every field is, but for the creation time, which the store carries
  // as a date of floating-point days: it comes back within a microsecond (10 ticks).
  static bool Same(const std::string& got, const std::string& want) {
    const std::vector<std::string> g = Fields(got), w = Fields(want);
    if (g.size() != w.size()) return false;
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (g[i] == w[i]) continue;
      if (i != 6) return false;
      const long long d = std::strtoll(g[i].c_str(), nullptr, 10) - std::strtoll(w[i].c_str(), nullptr, 10);
      if (d < -10 || d > 10) return false;
    }
    return true;
  }
  static bool Same(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!Same(got[i], want[i])) return false;
    return true;
  }
  void ExpectMirrored(const std::string& container, const std::function<std::vector<std::string>()>& expected,
                      int seconds = 60, int pollMs = 100) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::string> want = expected(), got = b->Records(container);
    while (!Same(got, want) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
      a->Events();
      b->Events();
      want = expected();
      got = b->Records(container);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(Same(got, want)) << Mismatch(got, want) << "\nsite A:\n" << a->Diagnostics() << "\nsite B:\n"
                             << b->Diagnostics();
  }
  void ExpectMirrored(int seconds = 60, int pollMs = 100) {
    ExpectMirrored(volume, [&] { return a->Records(volume); }, seconds, pollMs);
  }
  static std::string Mismatch(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    // First what the replica lacks and what it holds more than once or without cause, named, so
    // that a gap reads as one (the lines below it may all differ). Lines are matched without their
    // block number, which a gap may shift, and their creation time, which may differ by a tick.
    auto key = [](const std::string& line) {
      std::vector<std::string> f = Fields(line);
      f[0].clear();
      if (f.size() > 6) f[6].clear();
      std::string k;
      for (const std::string& x : f) k += x + '\t';
      return k;
    };
    std::map<std::string, long> balance;  // at site A, less at the replica
    for (const std::string& w : want) ++balance[key(w)];
    for (const std::string& g : got) --balance[key(g)];
    std::string text, missing, extra;
    std::size_t missed = 0, extras = 0;
    for (const std::string& w : want)
      if (balance[key(w)] > 0 && ++missed <= 20) missing += " \"" + w + "\"";
    for (const std::string& g : got)
      if (balance[key(g)] < 0 && ++extras <= 20) extra += " \"" + g + "\"";
    if (missed) text += std::to_string(missed) + " of site A's records missing at the replica:" + missing + "\n";
    if (extras) text += std::to_string(extras) + " records at the replica twice or not at site A:" + extra + "\n";
    for (std::size_t i = 0; i < std::max(got.size(), want.size()) && text.size() < 4000; ++i) {
      const std::string g = i < got.size() ? got[i] : "(none)", w = i < want.size() ? want[i] : "(none)";
      if (!Same(g, w)) text += "at " + std::to_string(i) + ": replica \"" + g + "\", site A \"" + w + "\"\n";
    }
    return text;
  }
  // Waits until B's replica of the container (A's volume unless named) holds at least n
  // records; how many it holds.
  std::size_t WaitForReplica(std::size_t n, std::string container = {}, int seconds = 60) {
    if (container.empty()) container = volume;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::size_t got = b->Records(container).size();
    while (got < n && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      b->Events();
      got = b->Records(container).size();
    }
    return got;
  }

  // The volume's identifier at site A, from the archive service's COM API.
  ULONGLONG IdentifierAtA() {
    a->Enter();
    hosttest::Ref<ISystem> system;
    EXPECT_EQ(CreateSystem(&system.p), S_OK);
    hosttest::Ref<IVolume> v;
    EXPECT_EQ(system->GetVolumeByName(CComBSTR(CString::FromUtf8(a->NameOf(volume)).Str()), &v.p), S_OK);
    return v.p ? GetVolumeIdentifier(v.get()) : 0;
  }
  // Directories d<first>..d<first+count-1> made in A's volume by catalogue requests to its
  // kvhost serve, as a service makes them, from a few threads at once.
  void MakeDirectories(ULONGLONG identifier, std::size_t first, std::size_t count, unsigned threads = 4) {
    a->Enter();
    svc::CKVServiceInterface client;
    std::atomic<std::size_t> next{first};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < first + count;) {
          svc::CCatalogueRequest r;
          r.Type = svc::CatalogueRecordType::CreateDirectory;
          r.VolumeIdentifier = identifier;
          r.CreationTime = 134000000000000000ULL + i;
          char name[24];
          std::snprintf(name, sizeof name, "d%08zu", i);
          r.Name = CString::FromUtf8(name);
          if (!r.Send(client)) ++failed;
        }
      });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failed.load(), 0u) << "catalogue requests refused";
  }

  // The key must show nowhere: not in a service's arguments or environment, its event log, any
  // file of either site (registry, traces, outputs), the store's own files.
  // Trace files are written out when a service stops: only then are they asked for.
  void ExpectKeyNowhere(bool stopped) {
    for (Site* s : {a.get(), b.get()}) {
      if (s->service > 0) {
        for (const char* what : {"cmdline", "environ"})
          EXPECT_EQ(hosttest::ReadAll("/proc/" + std::to_string(s->service) + "/" + what).find(key), std::string::npos)
              << what;
      }
      for (const std::string& e : s->Events()) EXPECT_EQ(e.find(key), std::string::npos) << e;
    }
    std::size_t traces = 0;
    for (const std::string& root : {a->folder, b->folder, storeFolder})
      for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (!f.is_regular_file()) continue;
        traces += f.path().string().find("/log/") != std::string::npos;
        EXPECT_EQ(hosttest::ReadAll(f.path().string()).find(key), std::string::npos) << f.path();
      }
    if (stopped) {
      EXPECT_GT(traces, 0u) << "the services wrote no trace files";
    }
  }

  std::unique_ptr<docstore::test::PgTestDatabase> pg;
  std::string shared, storeFolder, key, volume;
  // The third site's volumes: their containers, and their id texts that their records carry.
  std::vector<std::string> containers, thirdContainers, thirdIds;
  std::unique_ptr<CAWSEndpoint> s3;
  std::unique_ptr<pwtest::FaultProxy> proxy;
  std::unique_ptr<Site> a, b, c;
};

std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Postgres ? "Postgres" : "Sqlite";
}

// What users do at site A with kvhost's verbs reaches B: archives (files in folders, and one of
// several blocks whose writes are slowed down), renames, deletes, security of files and
// directories, directories made, renamed and deleted. kvhost takes these verbs while no
// `kvhost serve` holds the volume: an administrator stops it, works, and starts it again, and
// CatMirror, which runs on, picks the changes up when the archive service is back. B's catalogue
// equals A's block for block after each round, so that nothing lands twice; a file still being
// written lands whole, once. A volume renamed at A is renamed at B. The key shows nowhere.
TEST_P(CatMirrorE2E, WhatUsersDoAtOneSiteReachesTheOther) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The first files are archived before anything runs: the services' first passes bring them.
  a->WriteFile("src/docs/a.txt", "alpha");
  a->WriteFile("src/docs/b.txt", std::string(3000, 'b'));
  a->WriteFile("src/top.txt", "top");
  const Result archived = a->Do({"archive", "a1", a->folder + "/src"});
  ASSERT_EQ(archived.exit, 0) << archived.err;
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ExpectMirrored();
  EXPECT_EQ(b->Records(volume).size(), 3u);

  auto verbs = [&](const std::vector<std::vector<std::string>>& steps) {
    ASSERT_EQ(a->StopServe(), 0);
    for (const auto& step : steps) {
      const Result r = a->Do(step);
      EXPECT_EQ(r.exit, 0) << step[0] << ": " << r.err;
    }
    ASSERT_NO_FATAL_FAILURE(a->Serve());
  };
  ASSERT_NO_FATAL_FAILURE(verbs({
      {"rename", "a1", "docs/a.txt", "docs/renamed.txt"},
      {"delete", "a1", "top.txt"},
      {"security", "a1", "docs/b.txt", "O:BAG:SYD:(A;;FA;;;BA)"},
      {"mkdir", "a1", "made"},
      {"security", "a1", "made", "O:BAG:SYD:(A;;FA;;;SY)", "--directory"},
      {"mvdir", "a1", "made", "moved"},
      {"mkdir", "a1", "moved/inner"},
      {"rmdir", "a1", "moved/inner"},
  }));
  ExpectMirrored();

  // An archive as the change-feed services record one, with no fragment size: the replica shows
  // the file size A holds, not 0.
  {
    const ULONGLONG identifier = IdentifierAtA();
    ASSERT_NE(identifier, 0u);
    svc::CKVServiceInterface client;
    svc::CCatalogueRequest r;
    r.Type = svc::CatalogueRecordType::Archive;
    r.VolumeIdentifier = identifier;
    r.FileSize = r.FragmentFileSize = 4321;
    r.Version = 1;
    r.Name = u"0/fed/blob.bin";
    ASSERT_TRUE(r.Send(client));
  }
  ExpectMirrored();
  EXPECT_EQ(Fields(b->Records(volume).back()).at(5), "4321");

  // Three blocks of 5 MB, each request to S3 held back a while: while the archive writes it the
  // replica shows nothing but the records of its fragments that are complete (each is committed,
  // and so uploaded, once its blocks are stored); at the end it has landed whole.
  const std::size_t before = b->Records(volume).size();
  a->WriteFile("big/large.bin", hosttest::Bytes(12u << 20, 7));
  ASSERT_EQ(a->StopServe(), 0);
  proxy->Mode("delay 700");
  a->Enter();
  const pid_t archiving = a->Spawn({KVHOST_BINARY, "--data", a->data, "--plugins", KVHOST_PLUGINS, "archive", "a1",
                                    a->folder + "/big"},
                                   a->folder + "/.big.out", a->folder + "/.big.err");
  // kvhost serve started while the archive holds the volume reads beside that writer and tells
  // what it commits. Its own start goes through the slowed store too, so on a busy machine it
  // may come up only once the archive ended; then there is nothing to watch while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(a->Serve(std::chrono::seconds(300)));
  int status = 0;
  std::size_t looks = 0;
  for (; ::waitpid(archiving, &status, WNOHANG) == 0; ++looks) {
    const std::vector<std::string> now = b->Records(volume);
    for (std::size_t i = before; i < now.size(); ++i) {
      const std::vector<std::string> f = Fields(now[i]);
      EXPECT_TRUE(f.size() >= 6 && f[1] == "archive" && f[2].find("large.bin") != std::string::npos)
          << "the replica shows something else while the file is written: " << now[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  proxy->Mode("pass");
  if (looks <= 3) std::cout << "the archive ended before kvhost serve was up: nothing seen while it ran\n";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hosttest::ReadAll(a->folder + "/.big.err");
  ExpectMirrored();
  std::size_t large = 0;
  for (const std::string& line : b->Records(volume)) large += line.find("large.bin") != std::string::npos;
  EXPECT_GE(large, 1u);

  // The volume renamed at A by the archive service's API, as an administrator's tool renames it.
  {
    a->Enter();
    hosttest::Ref<ISystem> system;
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    hosttest::Ref<IVolume> v;
    ASSERT_EQ(system->GetVolumeByName(CComBSTR(u"a1"), &v.p), S_OK);
    ASSERT_EQ(v->SetName(CComBSTR(u"a1-renamed")), S_OK);
  }
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (b->NameOf(volume) != "a1-renamed" && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b->NameOf(volume), "a1-renamed") << b->Diagnostics();
  // Work goes on under the new name.
  ASSERT_NO_FATAL_FAILURE(verbs({{"mkdir", "a1-renamed", "after"}}));
  ExpectMirrored();

  EXPECT_TRUE(a->Running()) << a->Diagnostics();
  EXPECT_TRUE(b->Running()) << b->Diagnostics();
  ExpectKeyNowhere(false);
  EXPECT_EQ(a->StopService(), 0) << a->Diagnostics();
  EXPECT_EQ(b->StopService(), 0) << b->Diagnostics();
  ExpectKeyNowhere(true);
}

// The archive service (kvhost serve) of either site killed (-9) twice while A's records flow, and
// started again on its data folder and socket: neither CatMirror is restarted, and B's replica
// comes to hold A's records, each once. At A an upload pass that met the service away is run
// again; at B the records the change feed brought meanwhile wait for it and land in order.
TEST_P(CatMirrorE2E, ArchiveServiceKilledAtEitherSiteTheMirrorHealsByItself) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const pid_t mirrorA = a->service, mirrorB = b->service;
  const ULONGLONG identifier = IdentifierAtA();
  ASSERT_NE(identifier, 0u);
  constexpr std::size_t kBatch = 150;
  std::size_t made = 0;
  for (Site* killed : {a.get(), b.get()}) {
    SCOPED_TRACE(killed == a.get() ? "the source site's kvhost serve killed" : "the replica site's kvhost serve killed");
    for (int round = 0; round < 2; ++round) {
      MakeDirectories(identifier, made, kBatch);
      made += kBatch;
      // The batch is on its way (A's upload passes have begun it, B's feed is to bring it) when
      // the service goes, and stays away long enough for passes and polls to meet its absence.
      killed->KillServe();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      ASSERT_NO_FATAL_FAILURE(killed->Serve());
    }
    ExpectMirrored(120);
    EXPECT_EQ(a->Records(volume).size(), made) << "site A's own catalogue lost records";
    EXPECT_EQ(b->Records(volume).size(), made);
  }
  EXPECT_EQ(a->service, mirrorA);
  EXPECT_EQ(b->service, mirrorB);
  EXPECT_TRUE(a->Running()) << "site A's CatMirror ended:\n" << a->Diagnostics();
  EXPECT_TRUE(b->Running()) << "site B's CatMirror ended:\n" << b->Diagnostics();

  // Started while its archive service is away (an init system starts both at once): it waits for
  // the service, saying so once with the socket it waits at, and mirrors once it is there, saying
  // that too.
  SCOPED_TRACE("CatMirror started before its kvhost serve");
  b->KillService();
  b->KillServe();
  b->Enter();
  const std::string waits = b->WaitsForServe(), reached = b->ReachedServe();
  const std::size_t waitsBefore = b->CountEvents(waits), reachedBefore = b->CountEvents(reached);
  ASSERT_NO_FATAL_FAILURE(b->Mirror());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(b->Running()) << "site B's CatMirror ended without its archive service:\n" << b->Diagnostics();
  EXPECT_EQ(b->CountEvents(waits), waitsBefore + 1) << b->Diagnostics();
  ASSERT_NO_FATAL_FAILURE(b->Serve());
  MakeDirectories(identifier, made, kBatch);
  made += kBatch;
  ExpectMirrored(120);
  EXPECT_EQ(b->Records(volume).size(), made);
  EXPECT_TRUE(b->Running()) << "site B's CatMirror ended:\n" << b->Diagnostics();
  EXPECT_EQ(b->CountEvents(waits), waitsBefore + 1) << b->Diagnostics();
  EXPECT_EQ(b->CountEvents(reached), reachedBefore + 1) << b->Diagnostics();
}

// Another site's records committed out of order: B holds the records past a gap until it fills,
// then applies all four in block order, each once; both when the replica already holds the first
// record and when the gap comes before any record of an empty replica.
TEST_P(CatMirrorE2E, RecordsFedOutOfOrderWaitForTheGap) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> commits;  // the last but one leaves the gap open
    bool beforeStart;  // the first commit is in the store when the services start (B's first pass)
  };
  const std::vector<Case> cases = {
      {"gap after the first record", {{1}, {3, 4}, {2}}, false},
      {"gap before the first record", {{3, 4}, {1}, {2}}, false},
      {"gap before the first record, there at the start", {{3, 4}, {1}, {2}}, true},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare("", "", {"c1", "c2", "c3"}));
  const char* names[] = {"", "one", "two", "three", "four"};
  std::vector<json> documents;
  auto commit = [&](StoreWriter& writer, std::size_t c, std::size_t i) {
    documents.clear();
    for (std::uint64_t block : cases[c].commits[i])
      documents.push_back(writer.Directory(thirdIds[c], block, names[block]));
    writer.Commit(documents);
    GiveBackStore();
  };
  {
    StoreWriter early(StoreEndpoint(), key, c->id);
    for (std::size_t c = 0; c < cases.size(); ++c)
      if (cases[c].beforeStart) commit(early, c, 0);
  }
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StoreWriter writer(StoreEndpoint(), key, c->id);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    const std::string container = thirdContainers[c];
    std::size_t contiguous = 0;  // records before the gap
    for (std::size_t i = 0; i < cases[c].commits.size(); ++i) {
      if (i > 0 || !cases[c].beforeStart) commit(writer, c, i);
      if (i + 1 < cases[c].commits.size()) {
        if (cases[c].commits[i].front() == contiguous + 1) contiguous = cases[c].commits[i].back();
        WaitForReplica(contiguous, container);
        // Many polls of B's feed: nothing past the gap may land.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(b->Records(container).size(), contiguous) << ::testing::PrintToString(b->Records(container));
      }
    }
    WaitForReplica(4, container);
    const std::vector<std::string> got = b->Records(container);
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < 4; ++i) {
      const std::vector<std::string> f = Fields(got[i]);
      ASSERT_GE(f.size(), 3u) << got[i];
      EXPECT_EQ(f[0], std::to_string(i + 1));
      EXPECT_EQ(f[1], "mkdir");
      EXPECT_NE(f[2].find(names[i + 1]), std::string::npos) << got[i];
    }
  }
  EXPECT_TRUE(b->Running()) << b->Diagnostics();
}

// Documents of other writers that cannot be applied, each in a volume of its own and followed by
// a good record: each is told in the event log with what is wrong with it, the records behind it
// wait, and the service and the other volumes go on.
TEST_P(CatMirrorE2E, MalformedDocumentsAreToldAndTheRestGoesOn) {
  struct Bad {
    const char* name;
    std::function<json(const StoreWriter&, const std::string&)> document;
    const char* told;  // what the event must say
  };
  const std::vector<Bad> bad = {
      {"unknown kind",
       [](const StoreWriter& w, const std::string& v) { return w.Record(v, 1, "Bogus", {{"DirectoryName", "x"}}); },
       "Bogus"},
      {"block number not a number",
       [](const StoreWriter& w, const std::string& v) {
         json d = w.Directory(v, 1, "x");
         d["BlockNumber"] = "12a";
         return d;
       },
       "12a"},
      {"name missing",
       [](const StoreWriter& w, const std::string& v) {
         json d = w.Directory(v, 1, "x");
         d.erase("DirectoryName");
         return d;
       },
       "DirectoryName"},
      {"time unreadable",
       [](const StoreWriter& w, const std::string& v) {
         json d = w.Directory(v, 1, "x");
         d["CreationTime"] = "yesterday";
         return d;
       },
       "yesterday"},
      {"flag neither true nor false",
       [](const StoreWriter& w, const std::string& v) {
         return w.Record(v, 1, "SecurityDescriptor",
                         {{"KernelInterface", 0}, {"ObjectName", "x"}, {"DirectoryFlag", "maybe"}, {"Generation", 1},
                          {"Version", 1}, {"SecurityInformation", 7}, {"SecurityDescriptor", "O:BAG:SY"}});
       },
       "maybe"},
  };
  std::vector<std::string> names = {"good"};
  for (std::size_t i = 0; i < bad.size(); ++i) names.push_back("bad" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(Prepare("", "", names));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StoreWriter writer(StoreEndpoint(), key, c->id);
  const std::string good = thirdContainers[0], goodId = thirdIds[0];
  writer.Commit({writer.Directory(goodId, 1, "g1")});
  GiveBackStore();
  // Once B has a record by either road its change feed is open (the service opens the feed
  // before its catch-up passes start), so every bad document below comes to it by the feed: one
  // whose block is no number has no place in a catch-up query.
  ASSERT_EQ(WaitForReplica(1, good), 1u) << b->Diagnostics();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string v = thirdIds[i + 1];
    writer.Commit({bad[i].document(writer, v)});
    writer.Commit({writer.Directory(v, 2, "behind")});
  }
  writer.Commit({writer.Directory(goodId, 2, "g2")});
  GiveBackStore();
  EXPECT_EQ(WaitForReplica(2, good), 2u) << b->Diagnostics();
  // A few polls more: every bad document was seen.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].name);
    EXPECT_FALSE(b->EventsWith(bad[i].told).empty()) << b->Diagnostics();
    EXPECT_TRUE(b->Records(thirdContainers[i + 1]).empty());
  }
  EXPECT_TRUE(b->Running()) << b->Diagnostics();
  // Live mirroring of the good volume and of A's goes on.
  writer.Commit({writer.Directory(goodId, 3, "g3")});
  GiveBackStore();
  EXPECT_EQ(WaitForReplica(3, good), 3u) << b->Diagnostics();
  const ULONGLONG identifier = IdentifierAtA();
  ASSERT_NE(identifier, 0u);
  MakeDirectories(identifier, 0, 1);
  ExpectMirrored();
  EXPECT_EQ(b->Records(volume).size(), 1u);
  EXPECT_EQ(b->StopService(), 0) << b->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Stores, CatMirrorE2E, ::testing::Values(StoreKind::Postgres, StoreKind::Sqlite), StoreName);

// The cases that need the server: a cluster stopped and started, and a large catalogue.
using CatMirrorPostgres = CatMirrorE2E;

// Either service killed (-9) while it moves batches: after its restart every record is at B
// once, at its block.
TEST_P(CatMirrorPostgres, KilledMidBatchNothingTwiceNothingLost) {
  const std::string small = "\"Upload Batch Size\"=dword:00000010\r\n\"Download Batch Size\"=dword:00000010\r\n";
  ASSERT_NO_FATAL_FAILURE(Prepare(small, small));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const ULONGLONG identifier = IdentifierAtA();
  ASSERT_NE(identifier, 0u);
  constexpr std::size_t kRecordsMade = 10000;
  MakeDirectories(identifier, 0, kRecordsMade);

  const std::size_t first = WaitForReplica(1);
  a->KillService();
  ASSERT_GE(first, 1u);
  ASSERT_NO_FATAL_FAILURE(a->Mirror());
  WaitForReplica(first + 40);
  b->KillService();
  ASSERT_NO_FATAL_FAILURE(b->Mirror());
  ExpectMirrored(120, 500);
  EXPECT_EQ(b->Records(volume).size(), kRecordsMade);
}

// The cluster stopped while records are made at A and started again: both services stay up,
// and then every record reaches B once.
TEST_P(CatMirrorPostgres, ClusterStoppedMidRunUploadsWaitThenComplete) {
  const char* control = std::getenv("KV_PG_CONTROL");
  if (!control) GTEST_SKIP() << "KV_PG_CONTROL is not set (scripts/test sets it)";
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const ULONGLONG identifier = IdentifierAtA();
  ASSERT_NE(identifier, 0u);
  MakeDirectories(identifier, 0, 200);
  ExpectMirrored();

  ASSERT_EQ(std::system((std::string(control) + " stop >/dev/null 2>&1").c_str()), 0);
  MakeDirectories(identifier, 200, 300);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const bool upA = a->Running(), upB = b->Running();
  const std::size_t during = b->Records(volume).size();
  ASSERT_EQ(std::system((std::string(control) + " start >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(upA) << a->Diagnostics();
  EXPECT_TRUE(upB) << b->Diagnostics();
  EXPECT_EQ(during, 200u);
  ExpectMirrored(120, 250);
  EXPECT_EQ(b->Records(volume).size(), 500u);
}

// A large catalogue (KV_CATMIRROR_RECORDS records, 20000 unless set: CI runs it twice, once under
// the sanitizers) made at A reaches B. The times are told, not judged: speed is the benchmark's.
// A million: KV_CATMIRROR_RECORDS=1000000 TMPDIR=/dev/shm scripts/test -L catmirror-e2e-large
// (the cluster runs without file syncs; in memory the sites' catalogues do too).
TEST_P(CatMirrorPostgres, LargeCatalogueIsMirrored) {
  const char* asked = std::getenv("KV_CATMIRROR_RECORDS");
  const std::size_t count = asked ? std::strtoull(asked, nullptr, 10) : 20000;
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const ULONGLONG identifier = IdentifierAtA();
  ASSERT_NE(identifier, 0u);
  const auto start = Clock::now();
  MakeDirectories(identifier, 0, count, 8);
  const auto made = Clock::now();
  const auto end = made + std::chrono::seconds(60 + count / 200);
  std::size_t got = 0;
  while ((got = b->Records(volume).size()) < count && Clock::now() < end && b->Running() && a->Running()) {
    a->Events();
    b->Events();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const auto mirrored = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << count << " records: made at A in " << seconds(made - start) << " s, at B " << seconds(mirrored - start)
            << " s after the first\n";
  ASSERT_EQ(got, count) << a->Diagnostics() << b->Diagnostics();
  EXPECT_TRUE(Same(b->Records(volume), a->Records(volume)));
}

INSTANTIATE_TEST_SUITE_P(Stores, CatMirrorPostgres, ::testing::Values(StoreKind::Postgres), StoreName);

// `CatMirror -install` writes a unit that systemd's own checker accepts and that starts the
// program it was written by.
TEST(CatMirrorUnit, InstallWritesAUnitSystemdAccepts) {
  if (!HasProgram()) GTEST_SKIP() << "the CatMirror program is not part of this build";
  if (const std::string why = hosttest::ProgramsUnreachable(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  Site site("0000000A", "");
  site.Open(hosttest::MotoHost(), "", "unit-key", "");
  // It enables the backup privilege, which is the right to read any file.
  site.ExpectInstalledUnit(CATMIRROR_BINARY, "KVSyncService", "CAP_DAC_READ_SEARCH");
}

}  // namespace
