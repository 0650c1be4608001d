// kvhost serve as the services meet it: a real kvhost process on the archive-service socket, a
// volume in moto, and the services' client sending catalogue requests and following the volume's
// notifications; the volume identifier comes from the COM API that the host serves in-process.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ArchiveHost.h"
#include "HostComApi.h"
#include "in_process_host.h"
#include "LibService/CatalogueRequest.h"
#include "LibService/KVServiceInterface.h"
#include "Win/Coding.h"
#include "Win/LastError.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;
using svc::CatalogueRecordType;
using svc::CCatalogueRequest;
using svc::CKVServiceInterface;

constexpr auto kPatience = std::chrono::seconds(30);

// What a subscriber received: type, id, size and the record's block and kind words.
struct Received {
  DWORD type, size;
  ULONGLONG id, block;
  DWORD kind;
};

struct Inbox {
  std::mutex lock;
  std::vector<Received> records;
  static void Take(ULONGLONG id, void* context, DWORD type, DWORD size, BYTE* record) {
    auto* inbox = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> g(inbox->lock);
    inbox->records.push_back({type, size, id, size >= 28 ? kv::GetU64(record + 16) : 0,
                              size >= 28 ? kv::GetU32(record + 24) : 0});
  }
  // The records once the test holds (or the patience ran out).
  template <class Done>
  std::vector<Received> Wait(Done done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (done(records) || std::chrono::steady_clock::now() > end) return records;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<Received> WaitFor(std::size_t n) {
    return Wait([n](const std::vector<Received>& r) { return r.size() >= n; });
  }
  // Until the last record is of that type.
  std::vector<Received> WaitUntil(DWORD type) {
    return Wait([type](const std::vector<Received>& r) { return !r.empty() && r.back().type == type; });
  }
};

class KvhostServe : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    // Catalogue requests are an administrator's.
    PrepareServe();
    const Result created = Kvhost({"create-volume", "v1", "--type", "Core S3"});
    ASSERT_EQ(created.exit, 0) << created.err;
    identifier = IdentifierThroughComApi("v1");
    ASSERT_NE(identifier, 0u);
  }
  // The volume identifier as a service reads it: the system object, the volume by name, the first
  // word of its information block.
  ULONGLONG IdentifierThroughComApi(const std::string& name) {
    CArchiveHost host(InProcessHostOptions(folder, data));
    EXPECT_TRUE(host.Start().Succeeded());
    ISystem* system = nullptr;
    RegisterHostSystem(&host);
    EXPECT_EQ(CreateSystem(&system), S_OK);
    if (!system) return 0;
    IVolume* volume = nullptr;
    BSTR unknown = SysAllocString(u"no such volume");
    EXPECT_EQ(system->GetVolumeByName(unknown, &volume), KV_E_NOT_FOUND);
    SysFreeString(unknown);
    const CString wide = CString::FromUtf8(name);
    BSTR text = SysAllocString(wide.GetString());
    EXPECT_EQ(system->GetVolumeByName(text, &volume), S_OK);
    SysFreeString(text);
    ULONGLONG id = 0;
    if (volume) {
      BSTR got = nullptr;
      EXPECT_EQ(volume->GetName(&got), S_OK);
      EXPECT_EQ(std::u16string(got, SysStringLen(got)), std::u16string(wide.GetString()));
      SysFreeString(got);
      id = GetVolumeIdentifier(volume);
      volume->Release();
    }
    system->Release();
    RegisterHostSystem(nullptr);
    kv::RegistrySetPath("");
    return id;
  }

  CCatalogueRequest Record(CatalogueRecordType type, const char16_t* name, const char16_t* newName = u"") {
    CCatalogueRequest r;
    r.Type = type;
    r.VolumeIdentifier = identifier;
    r.Name = name;
    r.NewName = newName;
    return r;
  }

  ULONGLONG identifier = 0;
};

TEST_F(KvhostServe, EachRecordKindLandsInTheCatalogueAndItsSubscribersAreTold) {
  StartServe();
  CKVServiceInterface subscriber, sender;
  Inbox inbox;
  ASSERT_TRUE(subscriber.RegisterCallback(identifier, &inbox, &Inbox::Take)) << GetLastError();

  std::vector<CCatalogueRequest> records;
  CCatalogueRequest a = Record(CatalogueRecordType::Archive, u"0/docs/a.txt");
  a.FileSize = a.FragmentFileSize = 5;
  a.Version = 1;
  a.CreationTime = 0x01D9000000000000ull;
  records.push_back(a);
  CCatalogueRequest b = Record(CatalogueRecordType::Archive, u"0/docs/b.txt");
  b.FileSize = b.FragmentFileSize = 7;
  b.Version = 1;
  records.push_back(b);
  CCatalogueRequest rename = Record(CatalogueRecordType::Rename, u"docs/b.txt", u"docs/c.txt");
  rename.OldVersion = rename.NewVersion = 1;
  records.push_back(rename);
  CCatalogueRequest del = Record(CatalogueRecordType::Delete, u"docs/a.txt");
  del.Version = 1;
  records.push_back(del);
  CCatalogueRequest security = Record(CatalogueRecordType::SecurityDescriptor, u"docs/c.txt");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG sdSize = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAG:SYD:(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                                   &sdSize));
  security.SecurityDescriptor.assign(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + sdSize);
  LocalFree(sd);
  security.SecurityInformation = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  records.push_back(security);
  records.push_back(Record(CatalogueRecordType::CreateDirectory, u"made"));
  records.push_back(Record(CatalogueRecordType::RenameDirectory, u"made", u"moved"));
  records.push_back(Record(CatalogueRecordType::DeleteDirectory, u"moved"));
  CCatalogueRequest sync = Record(CatalogueRecordType::Sync, u"");
  sync.Bytes = 12;
  sync.Generation = 1;
  records.push_back(sync);
  for (const CCatalogueRequest& r : records) EXPECT_TRUE(r.Send(sender)) << int(r.Type) << ": " << GetLastError();

  // Each one notified, in order, to the volume's subscriber.
  const std::vector<Received> got = inbox.WaitFor(records.size());
  ASSERT_EQ(got.size(), records.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, 1u);
    EXPECT_EQ(got[i].size, 56u);
    EXPECT_EQ(got[i].id, identifier);
    EXPECT_EQ(got[i].kind, DWORD(records[i].Type));
    if (i) {
      EXPECT_GT(got[i].block, got[i - 1].block);
    }
  }

  // Read by a second process beside the serving one.
  const Result listed = Kvhost({"catalogue", "v1", "--records"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  std::vector<std::string> kinds;
  for (const std::string& line : Lines(listed.out)) {
    const auto t1 = line.find('\t');
    kinds.push_back(line.substr(t1 + 1));
  }
  const std::vector<std::string> expected = {
      "archive\tdocs/a.txt", "archive\tdocs/b.txt", "rename\tdocs/b.txt\tdocs/c.txt", "delete\tdocs/a.txt",
      "security\tdocs/c.txt", "mkdir\tmade",         "mvdir\tmade\tmoved",            "rmdir\tmoved",
      "sync\t"};
  EXPECT_EQ(kinds, expected) << listed.out;
  const Result files = Kvhost({"catalogue", "v1"});
  EXPECT_EQ(files.exit, 0) << files.err;
  EXPECT_EQ(files.out, "docs/c.txt\t7\t1\t" + std::to_string(got[1].block) + "\n");
  EXPECT_EQ(StopServe(), 0);
}

// A volume another process writes (it held the catalogue when the host started; here this test's
// own host, mirroring records in): what that writer commits reaches the volume's subscribers as
// the host's own records do, each record once, with its block and kind; what it had committed
// before is no news.
TEST_F(KvhostServe, WhatAnotherProcessCommitsToAVolumeIsToldToItsSubscribers) {
  // The volume: another site's, known here by its bucket (its records keep that site's blocks).
  const std::string container = VolumeOfAnotherSite("a1");
  ASSERT_FALSE(container.empty());
  const Result recognised = Kvhost({"recognise", "--bucket", container});
  ASSERT_EQ(recognised.exit, 0) << recognised.err;
  identifier = IdentifierThroughComApi(container);
  ASSERT_NE(identifier, 0u);
  kv::RegistrySetPath(folder + "/registry.db");
  ArchiveHostOptions options;
  options.dataDirectory = data;
  options.pluginDirectory = KVHOST_PLUGINS;
  auto writer = std::make_unique<CArchiveHost>(options);
  ASSERT_TRUE(writer->Start().Succeeded());
  ULONGLONG origin = 0;
  auto append = [&](DWORD kind, const char16_t* path, const char16_t* newPath = u"") {
    ArchiveHostCatalogueRecord r;
    r.kind = kind;
    r.path = path;
    r.newPath = newPath;
    r.fileSize = 9;
    r.version = 1;
    r.originBlock = ++origin;
    ULONGLONG block = 0;
    const CStatus s = writer->AppendCatalogueRecord(identifier, r, block);
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return block;
  };
  using K = ArchiveHostCatalogueRecord;
  append(K::CreateDirectory, u"before");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  kv::RegistrySetPath(folder + "/registry.db");
  CKVServiceInterface subscriber;
  Inbox inbox;
  ASSERT_TRUE(subscriber.RegisterCallback(identifier, &inbox, &Inbox::Take)) << GetLastError();
  // The host writes nothing into it meanwhile.
  CKVServiceInterface sender;
  EXPECT_FALSE(Record(CatalogueRecordType::CreateDirectory, u"refused").Send(sender));

  const std::vector<std::pair<ULONGLONG, DWORD>> made = {
      {append(K::Archive, u"0/a.txt"), K::Archive},
      {append(K::CreateDirectory, u"d"), K::CreateDirectory},
      {append(K::RenameDirectory, u"d", u"e"), K::RenameDirectory},
  };
  std::vector<Received> got = inbox.WaitFor(made.size());
  ASSERT_EQ(got.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(got[i].type, 1u);
    EXPECT_EQ(got[i].size, 56u);
    EXPECT_EQ(got[i].id, identifier);
    EXPECT_EQ(got[i].block, made[i].first);
    EXPECT_EQ(got[i].kind, made[i].second);
  }
  const ULONGLONG last = append(K::DeleteDirectory, u"e");
  got = inbox.WaitFor(made.size() + 1);
  ASSERT_EQ(got.size(), made.size() + 1);
  EXPECT_EQ(got.back().block, last);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(inbox.WaitFor(0).size(), made.size() + 1);
  writer.reset();
  EXPECT_EQ(StopServe(), 0);
}

// A mirrored record sent again because its answer was lost (the service ended after keeping it)
// is taken as kept; any other record at a block the replica holds is refused.
TEST_F(KvhostServe, AMirroredRecordSentAgainIsKeptOnceAndAnotherAtItsBlockIsRefused) {
  const std::string container = VolumeOfAnotherSite("a2");
  ASSERT_FALSE(container.empty());
  ASSERT_EQ(Kvhost({"recognise", "--bucket", container}).exit, 0);
  identifier = IdentifierThroughComApi(container);
  ASSERT_NE(identifier, 0u);
  CArchiveHost host(InProcessHostOptions(folder, data));
  ASSERT_TRUE(host.Start().Succeeded());
  using K = ArchiveHostCatalogueRecord;
  auto append = [&](DWORD kind, const char16_t* path, ULONGLONG origin, const char16_t* newPath = u"") {
    ArchiveHostCatalogueRecord r;
    r.kind = kind;
    r.path = path;
    r.newPath = newPath;
    r.fileSize = 9;
    r.version = 1;
    r.originBlock = origin;
    ULONGLONG block = 0;
    const CStatus s = host.AppendCatalogueRecord(identifier, r, block);
    return std::make_pair(s.GetErrorCode(), block);
  };
  using Outcome = std::pair<DWORD, ULONGLONG>;
  EXPECT_EQ(append(K::Archive, u"0/a.txt", 1), Outcome(0, 1));
  EXPECT_EQ(append(K::Rename, u"0/a.txt", 2, u"b.txt"), Outcome(0, 2));
  EXPECT_EQ(append(K::Rename, u"0/a.txt", 2, u"b.txt"), Outcome(0, 2)) << "the same record again";
  EXPECT_EQ(append(K::Rename, u"0/a.txt", 2, u"c.txt").first, kvhostcode::BlockTaken);
  EXPECT_EQ(append(K::Archive, u"0/a.txt", 1).first, kvhostcode::BlockTaken) << "not the last record";
  EXPECT_EQ(append(K::Archive, u"0/d.txt", 3), Outcome(0, 3));
  EXPECT_EQ(append(K::Archive, u"0/d.txt", 3), Outcome(0, 3));
  std::string name;
  ASSERT_TRUE(host.FindVolume(identifier, name).Succeeded());
  std::vector<ArchiveHostRecordLine> lines;
  ASSERT_TRUE(host.CatalogueRecords(name, lines).Succeeded());
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(KvhostServe, MalformedOrMisaddressedRequestsGetAClearStatusAndTheHostServesOn) {
  StartServe();
  CKVServiceInterface client;
  CCatalogueRequest good = Record(CatalogueRecordType::Archive, u"0/fine.txt");
  good.FileSize = good.FragmentFileSize = 3;
  std::vector<BYTE> valid;
  DWORD length = 0;
  ASSERT_TRUE(good.Build(valid, length));
  valid.resize(length);
  auto edit = [&](std::function<void(std::vector<BYTE>&)> change) {
    std::vector<BYTE> r = valid;
    change(r);
    return r;
  };
  std::vector<BYTE> sync(88, 0);
  kv::PutU32(sync.data(), 1);
  kv::PutU64(sync.data() + 8, identifier);
  // Names: an archive's carries the namespace ("0/"), the other kinds' stand in the namespace that
  // KernelInterface gives (0 here).
  std::vector<BYTE> rename;
  {
    CCatalogueRequest r = Record(CatalogueRecordType::Rename, u"a", u"b");
    ASSERT_TRUE(r.Build(rename, length));
    rename.resize(length);
  }
  const struct {
    const char* what;
    DWORD code;
    std::vector<BYTE> input;
    DWORD error;
  } cases[] = {
      {"unknown record type", 618892, edit([](auto& r) { kv::PutU32(r.data(), 2); }), ERROR_INVALID_PARAMETER},
      {"a byte short", 618892, edit([](auto& r) { r.pop_back(); }), ERROR_INVALID_PARAMETER},
      {"a byte more", 618892, edit([](auto& r) { r.push_back(0); }), ERROR_INVALID_PARAMETER},
      {"odd name length", 618892, edit([](auto& r) { kv::PutU32(r.data() + 80, 19); r.pop_back(); }),
       ERROR_INVALID_PARAMETER},
      {"name length past the record", 618892, edit([](auto& r) { kv::PutU32(r.data() + 80, 0xFFFFFFF0u); }),
       ERROR_INVALID_PARAMETER},
      {"a 0 inside the name", 618892, edit([](auto& r) { r[84 + 4] = 0; }), ERROR_INVALID_PARAMETER},
      {"reserved bytes set", 618892, edit([](auto& r) { r[5] = 1; }), ERROR_INVALID_PARAMETER},
      {"sync flag 2", 618892, [&] { auto r = sync; r[24] = 2; return r; }(), ERROR_INVALID_PARAMETER},
      {"rename without the first terminator", 618892, [&] { auto r = rename; r[52 + 2] = 'x'; return r; }(),
       ERROR_INVALID_PARAMETER},
      {"shorter than a header", 618892, std::vector<BYTE>(20, 0), ERROR_INVALID_PARAMETER},
      {"unknown volume", 618892, edit([](auto& r) { kv::PutU64(r.data() + 8, 0xFEEDull); }), ERROR_NOT_FOUND},
      {"unknown code", 0x93138, valid, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(client.Request(0, c.code, c.input.data(), DWORD(c.input.size()), nullptr, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(good.Send(client)) << GetLastError();
  const Result listed = Kvhost({"catalogue", "v1", "--records"});
  EXPECT_EQ(Lines(listed.out).size(), 1u) << listed.out;
  EXPECT_NE(listed.out.find("\tarchive\tfine.txt"), std::string::npos) << listed.out;
  EXPECT_EQ(StopServe(), 0);
}

// While serve writes a volume, a command that would change it is refused naming serve as the
// writer; once serve is gone, killed even, the volume takes archives again.
TEST_F(KvhostServe, ACommandRefusedAVolumeServeWritesNamesServe) {
  WriteFile("src/a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const std::string held = "0x00000020 The process cannot access the file because it is being used by another "
                           "process: volume v1 is being written by kvhost serve, which holds it as long as it runs; "
                           "stop kvhost serve, then try again\n";
  RunSteps({
      {{"archive", "v1", folder + "/src"}, 1, "", "kvhost: archive into volume \"v1\" failed: " + held},
      {{"mkdir", "v1", "d"}, 1, "", "kvhost: mkdir of \"d\" in \"v1\" failed: " + held},
      {{"sync", "v1"}, 1, "", "kvhost: sync of \"v1\" failed: " + held},
  });
  KillServe();
  const Result r = Kvhost({"archive", "v1", folder + "/src"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

TEST_F(KvhostServe, ARestartedHostGetsTheSubscriptionsBackWithoutTheSubscribersAsking) {
  StartServe();
  CKVServiceInterface subscriber;
  Inbox inbox;
  ASSERT_TRUE(subscriber.RegisterCallback(identifier, &inbox, &Inbox::Take));
  ASSERT_EQ(StopServe(), 0);
  EXPECT_EQ(inbox.WaitFor(1).back().type, svc::KV_NOTIFY_CONNECTION_LOST);
  StartServe();
  // The client reconnects by itself and renews the list; then it tells its callbacks so. (A
  // connection that met the host while it went may have been lost once more before.)
  std::vector<Received> got = inbox.WaitUntil(svc::KV_NOTIFY_RESYNCHRONISE);
  ASSERT_EQ(got.back().type, svc::KV_NOTIFY_RESYNCHRONISE);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].type, svc::KV_NOTIFY_CONNECTION_LOST);
  CKVServiceInterface sender;
  CCatalogueRequest r = Record(CatalogueRecordType::CreateDirectory, u"after");
  EXPECT_TRUE(r.Send(sender)) << GetLastError();
  got = inbox.WaitUntil(1);
  ASSERT_EQ(got.back().type, 1u);
  EXPECT_EQ(got.back().kind, 17u);
}

// The change-feed services' archive records carry no fragment size: the file system counts no
// block for them, the host gives each a block of its own. Whatever starts after such a record, a
// restarted serve taking the next request, an archive, a change or a sync of a new process, goes on
// past its block, never from it: each block names one record to the replicas and the store.
TEST_F(KvhostServe, RecordsWithoutFragmentSizeKeepTheirBlocksWhenTheHostStartsAgain) {
  auto send = [&](std::initializer_list<const char16_t*> names) {
    ASSERT_NO_FATAL_FAILURE(StartServe());
    {
      CKVServiceInterface sender;
      for (const char16_t* name : names) {
        CCatalogueRequest r = Record(CatalogueRecordType::Archive, name);
        r.FileSize = r.FragmentFileSize = 5;
        r.Version = 1;
        EXPECT_TRUE(r.Send(sender)) << CString(name).ToUtf8() << ": " << GetLastError();
      }
    }
    ASSERT_EQ(StopServe(), 0);
  };
  ASSERT_NO_FATAL_FAILURE(send({u"0/a.txt", u"0/b.txt"}));
  ASSERT_NO_FATAL_FAILURE(send({u"0/c.txt"}));
  WriteFile("src/d.txt", "dddd");
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(send({u"0/e.txt"}));
  r = Kvhost({"mkdir", "v1", "f"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(send({u"0/g.txt"}));
  r = Kvhost({"delete", "v1", "a.txt"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(send({u"0/h.txt"}));
  r = Kvhost({"sync", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;

  r = Kvhost({"catalogue", "v1", "--records"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> names;
  std::vector<ULONGLONG> blocks;
  for (const std::string& line : Lines(r.out)) {
    const auto tab = line.find('\t');
    blocks.push_back(std::stoull(line.substr(0, tab)));
    names.push_back(line.substr(line.rfind('\t') + 1));
  }
  const std::vector<std::string> expected = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt",
                                              "f",     "g.txt", "a.txt", "h.txt", ""};
  EXPECT_EQ(names, expected) << r.out;
  for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_GT(blocks[i], blocks[i - 1]) << r.out;
}

TEST_F(KvhostServe, AClientOfAnotherUserIsRefusedCatalogueChangesButMaySubscribe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  StartServe();
  const pid_t child = ::fork();
  if (child == 0) {
    // Neither root nor the user kvhost runs as.
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(10);
    CKVServiceInterface client;
    CCatalogueRequest r;
    r.Type = CatalogueRecordType::CreateDirectory;
    r.VolumeIdentifier = identifier;
    r.Name = u"intruder";
    if (r.Send(client)) _exit(11);
    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(12);
    Inbox inbox;
    if (!client.RegisterCallback(identifier, &inbox, &Inbox::Take)) _exit(13);
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 accepted, 12 another error, 13 subscription refused";
  const Result listed = Kvhost({"catalogue", "v1", "--records"});
  EXPECT_EQ(listed.out, "");
}

// 64 services sending catalogue requests for ten seconds: every accepted record is in the
// catalogue afterwards. The latencies are printed, not judged.
TEST_F(KvhostServe, LoadOf64ClientsLosesNothing) {
  StartServe();
  constexpr int kClients = 64;
  // KV_LOAD_SECONDS makes a longer run (bench/sockets); the test run keeps ten seconds.
  const char* seconds = std::getenv("KV_LOAD_SECONDS");
  const int runSeconds = seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 10;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
  std::atomic<long> accepted{0}, refused{0};
  std::mutex lock;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      CKVServiceInterface client;
      std::vector<double> mine;
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        CCatalogueRequest r;
        r.Type = CatalogueRecordType::Archive;
        r.VolumeIdentifier = identifier;
        r.FileSize = r.FragmentFileSize = std::uint64_t(i);
        r.Name = CString::FromUtf8("0/load/" + std::to_string(t) + "/" + std::to_string(i));
        const auto start = std::chrono::steady_clock::now();
        const BOOL ok = r.Send(client);
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        (ok ? accepted : refused)++;
      }
      std::lock_guard<std::mutex> g(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  ASSERT_GT(accepted, 0);
  std::sort(latencies.begin(), latencies.end());
  std::printf("catalogue requests: %ld in %d s from %d clients, p50 %.2f ms, p99 %.2f ms\n", long(accepted), runSeconds, kClients,
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  EXPECT_EQ(StopServe(), 0);
  const Result files = Kvhost({"catalogue", "v1"});
  EXPECT_EQ(files.exit, 0) << files.err;
  EXPECT_EQ(Lines(files.out).size(), std::size_t(accepted));
}

}  // namespace
