// What kvhost tells a person when something fails: the code, what the code means in words and,
// where a store answered, its HTTP status and its own error code; a store that gave no answer
// says why (timed out, connection refused). Events of the service come as lines in words, never
// as syslog frames, whether or not a syslog takes them too.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>

#include "Win/ErrorCodes.h"
#include "Win/MessageCatalogue.h"
#include "in_process_host.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

// A volume with one archived file, then a store that fails in one way: the restore tells how.
class KvhostMessages : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    ASSERT_TRUE(proxy.Start());
    WriteEndpoint(proxy.Host(), "moto-1");
    // A store that goes on failing is given up on after three attempts a few milliseconds apart.
    CRegKey e;
    ASSERT_EQ(e.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\P\\E1"), 0);
    e.SetDWORDValue(u"Max Attempts", 3);
  }
  void TearDown() override {
    proxy.Stop();
    KvhostTest::TearDown();
  }

  pwtest::FaultProxy proxy;
};

TEST_F(KvhostMessages, EveryFailureSaysWhatItsCodeMeansAndWhatTheStoreAnswered) {
  WriteFile("src/f30.bin", Bytes(3000, 30));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const Result archived = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(archived.exit, 0) << archived.err;
  // A store that takes the connection and never answers is given up on after two seconds.
  {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline"), 0);
    k.SetDWORDValue(u"Store Answer Timeout", 2000);
  }
  const std::string silent = "0xC00000A3 the store did not answer: timed out: the store did not answer within 2 s: v1";

  // The bucket list ("GET /") is the first request of every run: a store that fails it leaves
  // the endpoint offline and its volume with it, for the reason the store gave.
  struct Case {
    const char* mode;                  // of the fault proxy
    std::vector<std::string> command;  // run while it fails
    std::vector<std::string> told;     // each on standard error (or output)
  } cases[] = {
      {"pass", {"archive", "nothing", folder + "/src"},
       {"kvhost: archive into volume \"nothing\" failed: 0xC00007D2 No such entry: there is no volume \"nothing\" on "
        "this host (kvhost volumes lists them)\n"}},
      {"deny /", {"restore", "v1", folder + "/back"},
       {"kvhost: restore from volume \"v1\" failed: 0xC00000A3 the store refused the request (HTTP 403 AccessDenied): v1"}},
      {"fail503 1000", {"restore", "v1", folder + "/back"},
       {"kvhost: restore from volume \"v1\" failed: 0xC00000A3 the store is busy (HTTP 503 SlowDown): v1"}},
      // A file's object refused: the file is named as the person knows it, where it goes.
      {"deny f30", {"restore", "v1", folder + "/back"},
       {"kvhost: restore of \"f30.bin\" failed: 0xC0003300 the store refused the request (HTTP 403): AccessDenied: ",
        "/f30.bin); download; " + folder + "/back/f30.bin\n"}},
      {"deny /", {"endpoints"},
       {"kvhost: endpoint moto-1 (Core S3) is offline: 0xC00032C9 the store refused the request (HTTP 403 "
        "AccessDenied): AccessDenied: Access Denied"}},
      // Connections taken, nothing ever answered: the volume's store timed out, and every command
      // gives that reason.
      {"hold /", {"archive", "v1", folder + "/src"}, {"kvhost: archive into volume \"v1\" failed: " + silent}},
      {"hold /", {"restore", "v1", folder + "/back"}, {"kvhost: restore from volume \"v1\" failed: " + silent}},
      {"hold /", {"volumes"},
       {"v1\tCore S3\tmoto-1\t", "\toffline\n",
        "kvhost: volume v1 is offline: 0xC0000102 The operation did not end in time: timed out: the store did not "
        "answer within 2 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (" " + c.command[0]));
    proxy.Mode(c.mode);
    const Result r = Kvhost(c.command);
    EXPECT_EQ(r.exit, 1) << r.err;
    for (const std::string& line : c.told) EXPECT_NE((r.err + r.out).find(line), std::string::npos) << r.err;
    EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  }

  // No store at all: nothing listens where the endpoint points. A restore asks again with waits
  // (the store may be restarting); the commands that list or make tell the refusal at once,
  // without asking again, and a volume on it is offline, not open.
  proxy.Stop();
  const std::string refused = "the store did not answer: connection refused at " + proxy.Host();
  const std::string notAgain = "; not asked again: nothing takes connections there (is the store running?)\n";
  struct Refusal {
    std::vector<std::string> command;
    std::string out;   // the whole of standard output (volumes: from the state on)
    std::string told;  // on standard error
    bool once;         // the store was asked once only, and that is said
  } refusals[] = {
      {{"restore", "v1", folder + "/back"}, "", "kvhost: restore from volume \"v1\" failed: 0xC00000A3 " + refused + ": v1",
       false},
      {{"volumes"}, "\toffline\n", "kvhost: volume v1 is offline: 0xC00032C9 " + refused, true},
      {{"media"}, "", "kvhost: endpoint moto-1 (Core S3) is offline: 0xC00032C9 " + refused, true},
      {{"endpoints"}, "", "kvhost: endpoint moto-1 (Core S3) is offline: 0xC00032C9 " + refused, true},
      {{"create-volume", "v2", "--type", "Core S3"}, "", "kvhost: create-volume \"v2\" failed: 0xC00032C9 " + refused,
       true},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.command[0]);
    const Result r = Kvhost(c.command);
    EXPECT_EQ(r.exit, 1);
    if (c.command[0] == "volumes") {
      EXPECT_EQ(r.out.substr(r.out.rfind('\t')), c.out) << r.out;
    } else if (c.command[0] != "endpoints") {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(notAgain) != std::string::npos, c.once) << r.err;
    EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  }
}

// What is wrong, with which value or file, and what to do: the whole of what kvhost says for each
// mistake a person makes in its input, and its exit status. The cases run in order on one host,
// each arranging its mistake (and the case after it putting right what it needs).
TEST_F(KvhostMessages, EachMistakeNamesWhatIsWrongAndWhatToDo) {
  WriteFile("src/f30.bin", Bytes(3000, 30));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  const std::string hostId = ReadAll(data + "/host.id");
  const std::string file = folder + "/src/f30.bin";  // where a folder is wanted
  const std::string start = "kvhost: start (data " + data + ", plug-ins " + Staged(KVHOST_PLUGINS) + ") failed: ";
  const std::string endpointKey = "Software\\Korvane\\Tessaline\\PailWire\\Providers\\P\\E1";
  const std::string accountKey = "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a1";
  const std::string badKey = "storage account a1 (registry key " + accountKey +
                             "): AccountKey is not Base64: character 4 is '!', which is not one of A-Z, a-z, 0-9, "
                             "'+', '/' and the '=' padding; copy the account's access key again";
  const std::string noV2 = " failed: 0xC00007D2 No such entry: there is no volume \"V2\" on this host (kvhost "
                           "volumes lists them)\n";
  auto setHost = [&](const std::string& host) {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey e;
    ASSERT_EQ(e.Create(HKEY_LOCAL_MACHINE, CString::FromUtf8(endpointKey).GetString()), 0);
    e.SetStringValue(u"Host", CString::FromUtf8(host).GetString());
  };
  // A second provider beside the endpoint's, refused for what it lacks: the working store is
  // listed still, the refused one is named with the value and its key, and the status is 1.
  const std::string providers = "Software\\Korvane\\Tessaline\\PailWire\\Providers";
  const std::string refused = "kvhost: 0xC0003334 The provider is not configured correctly: Demo; ";
  auto noDemoProvider = [&] {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, CString::FromUtf8(providers).GetString(), KEY_ALL_ACCESS), 0);
    k.RecurseDeleteKey(u"Demo");
  };
  auto demoProvider = [&](bool typeName, bool complete) {
    noDemoProvider();
    CRegKey p, e;
    ASSERT_EQ(p.Create(HKEY_LOCAL_MACHINE, CString::FromUtf8(providers + "\\Demo").GetString()), 0);
    if (typeName) p.SetStringValue(u"Type Name", u"Core S3");
    ASSERT_EQ(e.Create(p, u"E9"), 0);
    e.SetStringValue(u"Host", CString::FromUtf8(proxy.Host()).GetString());
    e.SetStringValue(u"Serial", u"demo-9");
    if (!complete) return;
    e.SetStringValue(u"Access Key Id", u"testing");
    e.SetStringValue(u"Secret Access Key", u"testing");
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> command;
    int exit;
    std::string err;  // the whole of standard error but its progress lines
  } cases[] = {
      {"a provider without its type name", [&] { demoProvider(false, true); }, {"endpoints"}, 1,
       refused + "no \"Type Name\" value (registry key HKLM\\" + providers + "\\Demo)\n"},
      {"an endpoint without its keys", [&] { demoProvider(true, false); }, {"media"}, 1,
       refused + "endpoint E9: no \"Access Key Id\" value, no \"Secret Access Key\" value (registry key HKLM\\" +
           providers + "\\Demo\\E9)\n"},
      {"unknown volume", noDemoProvider, {"archive", "V2", folder + "/src"}, 1, "kvhost: archive into volume \"V2\"" + noV2},
      {"unknown volume", [] {}, {"restore", "V2", folder + "/back"}, 1, "kvhost: restore from volume \"V2\"" + noV2},
      {"unknown volume", [] {}, {"catalogue", "V2"}, 1, "kvhost: catalogue of \"V2\"" + noV2},
      {"a directory moved into itself",
       [&] { ASSERT_EQ(Kvhost({"mkdir", "v1", "moved"}).exit, 0); },
       {"mvdir", "v1", "moved", "moved/sub"},
       2,
       "kvhost: mvdir of \"moved\" in \"v1\" failed: 0xC000000D An invalid parameter was passed to a service or "
       "function: moved/sub is under moved: a directory cannot move into itself; volume v1; see kvhost help mvdir\n"},
      {"a path that climbs out of the volume", [] {}, {"restore", "v1", folder + "/new/back", "--prefix", "../etc"}, 2,
       "kvhost: restore from volume \"v1\" failed: 0xC000000D An invalid parameter was passed to a service or "
       "function: path \"../etc\" is not a path inside the volume: names separated by '/', none of them empty, . or "
       ".., and no '\\' or control character; see kvhost help restore\n"},
      {"folder where a restored file goes",
       [&] { std::filesystem::create_directories(folder + "/back/f30.bin/inside"); },
       {"restore", "v1", folder + "/back"},
       1,
       "kvhost: restore of \"f30.bin\" failed: 0xC0000035 Object Name already exists: " + folder +
           "/back/f30.bin is a folder where the restored file goes; move it away or restore into another folder\n"},
      {"a file as the folder to archive", [] {}, {"archive", "v1", file}, 1,
       "kvhost: archive into volume \"v1\" failed: 0x0000010B The directory name is invalid: " + file +
           " is a file, not a folder\n"},
      {"a file above the folder to restore into", [] {}, {"restore", "v1", file + "/back"}, 1,
       "kvhost: restore from volume \"v1\" failed: 0x0000010B The directory name is invalid: " + file + "/back: " +
           file + " is a file, not a folder\n"},
      {"a file as the data folder", [] {}, {"volumes", "--data", file}, 1,
       "kvhost: the data folder " + file + " is a file, not a folder (is --data or KORVANE_HOST_DATA right?)\n"},
      {"a file above a new data folder", [] {},
       {"create-volume", "v2", "--type", "Core S3", "--data", file + "/host"}, 1,
       "kvhost: start (data " + file + "/host, plug-ins " + Staged(KVHOST_PLUGINS) +
           ") failed: 0x0000010B The directory name is invalid: data folder " + file + "/host: " + file +
           " is a file, not a folder\n"},
      {"a file as the plug-in folder", [] {}, {"volumes", "--plugins", file}, 1,
       "kvhost: start (data " + data + ", plug-ins " + file +
           ") failed: 0x0000010B The directory name is invalid: plug-in folder " + file + " is a file, not a folder\n"},
      {"a path the volume does not hold", [] {}, {"restore", "v1", folder + "/new/back", "--prefix", "nothing"}, 1,
       "kvhost: restore from volume \"v1\" failed: 0xC000000F The file does not exist: nothing; volume v1 holds no "
       "file or directory at that path or under it\n"},
      {"garbage host.id",
       [&] {
         std::ofstream(data + "/host.id", std::ios::trunc) << "not an id\n";
       },
       {"volumes"},
       1,
       start + "0xC0000034 A file of the host's data folder cannot be used: the host id file " + data +
           "/host.id is damaged: it does not hold a system id (eight hex digits); write the host's id into it, or "
           "remove it and give the id with --system-id\n"},
      {"a scheme in Host",
       [&] {
         std::ofstream(data + "/host.id", std::ios::trunc) << hostId;
         setHost("http://" + proxy.Host());
       },
       {"endpoints"},
       1,
       "kvhost: endpoint moto-1 (Core S3) is offline: 0xC0003334 The provider is not configured correctly: \"Host\" "
       "of endpoint moto-1 is \"http://" + proxy.Host() +
           "\": it takes name[:port] without a scheme (\"Use TLS\" chooses https or http)\n"},
      {"a scheme in Host", [] {}, {"create-volume", "v2", "--type", "Core S3"}, 1,
       "kvhost: create-volume \"v2\" failed: 0xC0003334 The provider is not configured correctly: \"Host\" of "
       "endpoint moto-1 is \"http://" + proxy.Host() +
           "\": it takes name[:port] without a scheme (\"Use TLS\" chooses https or http)\n"},
      {"AccountKey not Base64",
       [&] {
         setHost(proxy.Host());
         WriteAzureAccount("a1", "http://" + proxy.Host() + "/a1", "kv", "a1", "abc!defg");
       },
       {"endpoints"},
       1,
       "kvhost: endpoint a1 (Azure) is offline: 0xC00032C8 The store could not be set up: " + badKey + "\n"},
      {"AccountKey not Base64", [] {}, {"create-volume", "v2", "--type", "Azure"}, 1,
       "kvhost: create-volume \"v2\" failed: 0xC00032C8 The store could not be set up: " + badKey + "\n"},
      {"store not running",
       [&] {
         kv::RegistrySetPath(folder + "/registry.db");
         CRegKey k;
         k.Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT", KEY_ALL_ACCESS);
         k.RecurseDeleteKey(u"Storage Accounts");
         proxy.Stop();
       },
       {"create-volume", "v2", "--type", "Core S3"},
       1,
       // The store's inventory found it away when the host started: its reason, at once.
       "kvhost: create-volume \"v2\" failed: 0xC00032C9 the store did not answer: connection refused at " +
           proxy.Host() + ": transport failure: connection refused (Failed to connect to 127.0.0.1 port " +
           std::to_string(proxy.Port()) + " after 0 ms: Couldn't connect to server) (GET /); list buckets; moto-1; " +
           "not asked again: nothing takes connections there (is the store running?)\n"},
      {"store not running, a new data folder", [] {},
       {"create-volume", "v2", "--type", "Core S3", "--data", folder + "/fresh/host"}, 1,
       "kvhost: create-volume \"v2\" failed: 0xC00032C9 the store did not answer: connection refused at " +
           proxy.Host() + ": transport failure: connection refused (Failed to connect to 127.0.0.1 port " +
           std::to_string(proxy.Port()) + " after 0 ms: Couldn't connect to server) (GET /); list buckets; moto-1; " +
           "not asked again: nothing takes connections there (is the store running?)\n"},
      {"a type no plug-in offers", [] {}, {"create-volume", "v2", "--type", "Nope"}, 2,
       "kvhost: create-volume \"v2\" failed: 0xC0000BC8 No plug-in offers that volume type: Nope; kvhost endpoints "
       "shows each store's type first on its line (see kvhost help create-volume)\n"},
      {"garbage registry",
       [&] {
         kv::RegistrySetPath("");
         for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(folder + "/registry.db" + end);
         std::ofstream(folder + "/registry.db") << std::string(4096, 'x');
       },
       {"volumes"},
       1,
       "kvhost: the registry file " + folder +
           "/registry.db is not a registry (file is not a database): is KORVANE_REGISTRY right? kvreg import makes "
           "a registry from an export\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.command[0]);
    c.arrange();
    Result r = Kvhost(c.command);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    std::string told;
    for (const std::string& line : Lines(r.err))
      if (line.compare(0, 9, "restore: ") != 0) told += line + "\n";
    // The transport's own words time a refused connection: a loaded machine takes a millisecond.
    r.err = std::regex_replace(told, std::regex(" after [0-9]+ ms: "), " after 0 ms: ");
    EXPECT_EQ(r.err, c.err);
  }
  // The commands that failed left none of the folders they made, nor a host.
  for (const char* made : {"/new", "/fresh"}) EXPECT_FALSE(std::filesystem::exists(folder + made)) << made;
}

// A volume whose bucket was deleted in the store: archive and restore say that it is gone, which
// bucket from which store, and what to do; volumes shows it missing and media says so. A store
// that refuses its listing says nothing of the bucket: that is told as before.
TEST_F(KvhostMessages, AVolumeWhoseBucketIsGoneFromTheStoreSaysSoAndWhatToDo) {
  for (unsigned i = 1; i <= 4; ++i) WriteFile("src/f" + std::to_string(i) + ".bin", Bytes(100 * i, i));
  const Result created = Kvhost({"create-volume", "v1", "--type", "Core S3"});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string bucket = created.out.substr(3, created.out.size() - 4);  // "v1\tBUCKET\n"
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  const std::string gone = "0xC0000178 No store that answered holds a container of that name: its bucket " + bucket +
                           " is gone from the store moto-1; kvhost forget v1 drops the volume, or kvhost recognise "
                           "finds the bucket where it moved\n";
  {
    // A host that listed the bucket before it went, as a serving host has: every file is
    // unchanged, so the run would send nothing, and the store is asked once all the same.
    CArchiveHost host(InProcessHostOptions(folder, data));
    ASSERT_TRUE(host.Start().Succeeded());
    ArchiveHostVolume listed;
    ASSERT_TRUE(host.GetVolume("v1", listed).Succeeded());
    ASSERT_TRUE(listed.online);
    CAWSEndpoint moto(pwtest::MotoConfig());
    auto handle = pwtest::BucketHandle(moto, bucket);
    pwtest::RemoveBucket(moto, *handle, bucket);
    bool there = true;
    ASSERT_TRUE(handle->Exists(there));
    ASSERT_FALSE(there);
    ArchiveHostSummary summary;
    CStatus s = host.Archive("v1", folder + "/src", summary);
    EXPECT_EQ(s.GetErrorCode(), kvhostcode::NoSuchContainer);
    s.Discard();
    s = host.Restore("v1", folder + "/back", "", summary);
    EXPECT_EQ(s.GetErrorCode(), kvhostcode::NoSuchContainer);
    s.Discard();
    EXPECT_FALSE(std::filesystem::exists(folder + "/back"));
  }

  // A host that starts now lists the store's buckets without it.
  const std::string archived = "kvhost: archive into volume \"v1\" failed: ";
  const std::string restored = "kvhost: restore from volume \"v1\" failed: ";
  const Result listed = Kvhost({"volumes"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  ASSERT_EQ(listed.out.substr(listed.out.rfind('\t')), "\tmissing\n");
  struct Case {
    const char* mode;  // of the fault proxy
    std::vector<std::string> command;
    int exit;
    std::string out;  // what the line of v1 ends with, for volumes
    std::string err;  // the whole of standard error (deny: its beginning)
  } cases[] = {
      {"pass", {"archive", "v1", folder + "/src"}, 1, "", archived + gone},
      {"pass", {"restore", "v1", folder + "/back"}, 1, "", restored + gone},
      {"pass", {"media", "--endpoint", "moto-1"}, 0, "", "kvhost: volume v1: " + gone.substr(gone.find("its bucket"))},
      // The store refused to list its buckets: nothing is known of the bucket, and the volume is
      // offline for the store's reason.
      {"deny /", {"volumes"}, 1, "\toffline\n",
       "kvhost: volume v1 is offline: 0xC00032C9 the store refused the request (HTTP 403 AccessDenied)"},
      {"deny /", {"archive", "v1", folder + "/src"}, 1, "",
       archived + "0xC00000A3 the store refused the request (HTTP 403 AccessDenied): v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (" " + c.command[0]));
    proxy.Mode(c.mode);
    const Result r = Kvhost(c.command);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out.substr(r.out.rfind('\t')), c.out) << r.out;
    }
    if (std::string(c.mode) == "pass")
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  proxy.Mode("pass");
  ASSERT_EQ(Kvhost({"forget", "v1"}).exit, 0);
  EXPECT_EQ(Kvhost({"volumes"}).out, "");
}

// A command that needs no store may end while the stores are still asked for their containers:
// the requests it leaves behind are ended, not lost, and nothing is told of them.
TEST_F(KvhostMessages, ACommandThatNeedsNoStoreTellsNothingOfTheRequestsItEnds) {
  WriteFile("src/f.bin", Bytes(300, 1));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  proxy.Mode("hold /");
  const Result r = Kvhost({"catalogue", "v1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "f.bin\t300\t1\t1\n");
  EXPECT_EQ(r.err, "");
}

// A file that cannot be read and a name the volume refuses fail with the system's texts, a file
// that changed while it was read with the host's own; the other files are archived.
TEST_F(KvhostMessages, FilesThatFailSayWhyInTheSystemsWords) {
  WriteFile("src/ok.txt", "fine");
  WriteFile("src/secret.txt", "not for you");
  WriteFile("src/back\\slash.txt", "ambiguous");
  ASSERT_EQ(::chmod((folder + "/src/secret.txt").c_str(), 0), 0);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const Result r = Kvhost({"archive", "v1", folder + "/src"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: archive of \"secret.txt\" failed: 0x00000005 Access is denied"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kvhost: archive of \"back\\slash.txt\" failed: 0xC000000D An invalid parameter was passed to "
                       "a service or function"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;

  // A file whose upload the store refuses names its object once: the store's answer names the
  // request, and that holds the object's name.
  WriteFile("refusing/sub/refused.txt", "not taken");
  proxy.Mode("failput refused");
  const Result refused = Kvhost({"archive", "v1", folder + "/refusing"});
  proxy.Mode("pass");
  EXPECT_EQ(refused.exit, 1) << refused.err;
  const std::string failed = "kvhost: archive of \"sub/refused.txt\" failed: ";
  const std::size_t at = refused.err.find(failed);
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string why = refused.err.substr(at + failed.size(), refused.err.find('\n', at) - at - failed.size());
  EXPECT_NE(why.find("InvalidArgument"), std::string::npos) << why;
  std::size_t named = 0;
  for (std::size_t i = why.find("refused.txt"); i != std::string::npos; i = why.find("refused.txt", i + 1)) ++named;
  EXPECT_EQ(named, 1u) << why;

  // The file grows after the walk saw it, before its upload has read it: one file at a time, and
  // the one before it held in the proxy meanwhile.
  WriteFile("growing/a-held.txt", "held");
  WriteFile("growing/grows.txt", "before");
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
  proxy.Mode("hold a-held");
  const std::string out = folder + "/.grows-out", err = folder + "/.grows-err";
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "archive", "v1", folder + "/growing"},
                          out, err);
  const bool held = ProxyLogged(proxy, "a-held", 1);
  std::ofstream(folder + "/growing/grows.txt", std::ios::binary | std::ios::app) << "after";
  proxy.Mode("pass");
  const int status = WaitBounded(pid, std::chrono::seconds(60));
  const std::string told = ReadAll(err);
  EXPECT_TRUE(held) << told;
  EXPECT_EQ(status, 1) << told;
  EXPECT_NE(told.find("kvhost: archive of \"grows.txt\" failed: 0xC0000467 The file changed while it was read: grows.txt; "
                      "file changed as it was read (size 6 became 11): not archived\n"),
            std::string::npos)
      << told;
}

// With a syslog to take them, the service's events go there as frames, and the person is told
// the errors among them in words.
TEST_F(KvhostMessages, EventsGoToSyslogAndThePersonIsToldInWords) {
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const std::string path = folder + "/syslog";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0777);
  syslogSocket = path;

  // A storage account without its key is an event of the service, which names the value; the
  // store listing is not whole without the account.
  WriteAzureAccount("a1", "http://" + proxy.Host() + "/a1", "kv", "a1", "");
  const Result r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  std::string frames;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) frames.append(buffer, std::size_t(n)) += '\n';
  ::close(fd);
  EXPECT_NE(frames.find("<27>1 "), std::string::npos) << frames;
  EXPECT_NE(frames.find("[kv@53795 code=\"0xC00032D5\" i1=\"a1\" i2=\"AccountKey is empty (registry key "),
            std::string::npos)
      << frames;
  EXPECT_NE(r.err.find("kvhost: 0xC00032D5 The storage account is not configured correctly: a1; AccountKey is empty "
                       "(registry key HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a1)\n"),
            std::string::npos)
      << r.err;
}

// At a terminal the progress bar is redrawn in place on standard error's last line. A message
// told during the run (here the store's going away) clears that line first, so that it starts a
// line of its own rather than running on from the bar's text, and the bar is drawn again below.
TEST_F(KvhostMessages, AMessageDuringARunAtATerminalTakesALineOfItsOwnAndTheBarFollows) {
  for (int i = 0; i < 12; ++i) WriteFile("src/f" + std::to_string(i) + ".bin", Bytes(2000, unsigned(i)));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // Held open here too, so that the terminal never hangs up while the test reads it.
  const int held = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  // What kvhost draws on the terminal, read as it comes (a terminal that is not read blocks its
  // writer).
  std::mutex lock;
  std::string shown;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char chunk[4096];
    while (!done.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock);
      shown.append(chunk, std::size_t(n));
    }
  });
  auto seen = [&](const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    return shown.find(text) != std::string::npos;
  };
  // Each request waits a while, so the bar is drawn before the store goes away mid-run.
  proxy.Mode("delay 300");
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "archive", "v1", folder + "/src"},
                          folder + "/.tty-out", terminal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen("archive [") && ::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  proxy.Mode("drop");
  while (!seen("0xC0003303") && ::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The bar is drawn again after the message: then the run has nothing more to show here.
  while (seen("0xC0003303") && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (shown.find("archive [", shown.find("0xC0003303")) != std::string::npos) break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  proxy.Mode("pass");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done.store(true);
  reader.join();
  ::close(held);
  ::close(master);

  // Every message begins a line, or follows the erasure of the bar's line: no bar's text comes
  // before it on the line where it shows.
  const std::string erase = "\r\033[K";
  const std::string lost = "kvhost: 0xC0003303 Contact with the store was lost: moto-1";
  ASSERT_NE(shown.find(lost), std::string::npos) << shown;
  ASSERT_NE(shown.find("archive ["), std::string::npos) << shown;
  for (std::size_t at = shown.find("kvhost:"); at != std::string::npos; at = shown.find("kvhost:", at + 1)) {
    const bool ownLine =
        at == 0 || shown[at - 1] == '\n' ||
        (at >= erase.size() && shown.compare(at - erase.size(), erase.size(), erase) == 0);
    EXPECT_TRUE(ownLine) << "on the bar's line: " << shown.substr(shown.rfind('\n', at) + 1, at + 60 - shown.rfind('\n', at));
  }
  // The bar comes back on the line after the message.
  const std::size_t told = shown.find(lost);
  const std::size_t next = shown.find('\n', told);
  ASSERT_NE(next, std::string::npos);
  EXPECT_NE(shown.find("archive [", next), std::string::npos) << shown.substr(told);
}

// A store that goes away while a restore fetches a file gave no answer: the failed file says so
// in the words the commands that list the stores use, never as an answer the store gave.
TEST_F(KvhostMessages, AStoreThatGoesAwayDuringARestoreIsToldAsNoAnswer) {
  WriteFile("src/gone.bin", Bytes(3000, 7));
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  // The file's fetch waits in the proxy, which then goes: that connection ends unanswered, and
  // the attempts after it are refused.
  proxy.Mode("hold gone.bin");
  const std::string out = folder + "/.gone-out", err = folder + "/.gone-err";
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "none", "restore",
                           "v1", folder + "/back"},
                          out, err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto fetching = [&] {
    for (const std::string& line : Lines(proxy.Control("/__log")))
      if (line.rfind("GET ", 0) == 0 && line.find("gone.bin") != std::string::npos) return true;
    return false;
  };
  while (!fetching() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  proxy.Stop();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string told = ReadAll(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << told;
  EXPECT_NE(told.find("kvhost: restore of \"gone.bin\" failed: 0xC00032FF the store did not answer: connection refused "
                      "at " + proxy.Host() + ": transport failure: connection refused"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("HTTP 200"), std::string::npos) << told;
  EXPECT_EQ(told.find("could not be used"), std::string::npos) << told;
}

// A run with --all that was stopped leaves files that a plain run would count as unchanged (the
// archive's are stored, the restore's in place): the words name the run that does them.
TEST_F(KvhostMessages, AStoppedRunWithAllSaysThatTheNextRunWithAllDoesTheRest) {
  WriteSetting(u"", u"Connections Per Endpoint", DWORD(1));
  for (int i = 0; i < 6; ++i) WriteFile("src/f" + std::to_string(i) + ".bin", Bytes(2000, unsigned(i)));
  Age("src");
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  ASSERT_EQ(Kvhost({"restore", "v1", folder + "/back"}).exit, 0);
  struct Case {
    std::vector<std::string> command;
    const char* request;  // the method of the file's request, held until the stop
    std::string told;
  } cases[] = {
      {{"archive", "v1", folder + "/src", "--all"}, "PUT ", "not started; the next archive --all of the folder does "},
      {{"restore", "v1", folder + "/back", "--all"}, "GET ", "not started; the next restore --all into the folder does "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    std::vector<std::string> argv = {KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "none"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    proxy.Mode("hold .bin");
    const std::string out = folder + "/.all-out", err = folder + "/.all-err";
    const pid_t pid = Spawn(argv, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto waiting = [&] {
      for (const std::string& line : Lines(proxy.Control("/__log")))
        if (line.rfind(c.request, 0) == 0 && line.find(".bin") != std::string::npos) return true;
      return false;
    };
    while (!waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    proxy.Mode("pass");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string told = ReadAll(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << told;
    EXPECT_NE(told.find(c.told), std::string::npos) << told;
  }
}

// A volume recognised without a catalogue copy (never synced) lists no files until a rebuild
// makes its catalogue from the container's objects: recognise and volumes say so, and stop
// saying it once the rebuild has run. A volume whose container holds no file gets no such note.
TEST_F(KvhostMessages, AVolumeRecognisedWithoutItsCatalogueSaysThatARebuildBringsItsFilesBack) {
  WriteFile("src/kept.txt", "kept");
  const Result made = Kvhost({"create-volume", "v1", "--type", "Core S3"});
  ASSERT_EQ(made.exit, 0) << made.err;
  const std::string bucket = made.out.substr(3, made.out.size() - 4);  // "v1\tBUCKET\n"
  const Result empty = Kvhost({"create-volume", "v2", "--type", "Core S3"});
  ASSERT_EQ(empty.exit, 0) << empty.err;
  const std::string emptyBucket = empty.out.substr(3, empty.out.size() - 4);
  ASSERT_EQ(Kvhost({"archive", "v1", folder + "/src"}).exit, 0);
  ASSERT_EQ(Kvhost({"forget", "v1"}).exit, 0);
  ASSERT_EQ(Kvhost({"forget", "v2"}).exit, 0);

  const std::string note = "kvhost: note: volume " + bucket + " lists no files yet: kvhost rebuild " + bucket +
                           " brings its files back from the container\n";
  // The store is shared with other tests: only this test's buckets are asked for.
  Result r = Kvhost({"recognise", "--bucket", bucket});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind(bucket + "\trecognised\t" + bucket + "\t", 0), 0u) << r.out;
  EXPECT_EQ(r.err, note);
  r = Kvhost({"recognise", "--bucket", emptyBucket});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind(emptyBucket + "\trecognised\t" + emptyBucket + "\t", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = Kvhost({"volumes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, note);
  r = Kvhost({"rebuild", bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"volumes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Kvhost({"catalogue", bucket}).out, "kept.txt\t4\t1\t1\n");
}

// Every code the host raises of its own, and the system's codes it raises, reads as words:
// none is told as "error without a known text". kvhost tells a code with its catalogue beside the
// program, else the system's text.
TEST(KvhostCodeTexts, EveryCodeTheHostRaisesHasItsText) {
  const auto catalogue =
      kv::CMessageCatalogue::Load(kv::CMessageCatalogue::PathBesideProgram("Evt", KVHOST_BINARY), nullptr);
  ASSERT_TRUE(catalogue);
  const DWORD codes[] = {
      // The host's own.
      kvhostcode::InvalidParameter, kvhostcode::NoSuchVolume, kvhostcode::VolumeExists, kvhostcode::NoFileSystemType,
      kvhostcode::NoPlugins, kvhostcode::VolumeOffline, kvhostcode::NoFreeConnection, kvhostcode::Timeout,
      kvhostcode::BadStateFile, kvhostcode::NoSuchFile, kvhostcode::FileExists, kvhostcode::DirectoryNotEmpty,
      kvhostcode::VolumeClosed, kvhostcode::NotFinalised, kvhostcode::BlockTaken, kvhostcode::FileChanged,
      kvhostcode::NoSuchStore, kvhostcode::NoSuchContainer,
      // The service's, as the host raises them.
      kvcode::WrongState, kvcode::NotSupported, kvcode::DuplicateEntry, kvcode::MissingRead, kvcode::NoCatalogue,
      kvcode::NoReplicaMedium, kvcode::StorageCallFailed, 0xC00007EF,
      // NT statuses of the shares, the service's answers and the state files.
      0xC0000225, 0xC0000001, 0xC0000023, 0xC0000095, 0xC000002A, 0xC00000E5,
      // Win32 errors: of local files (each errno the host maps), of a catalogue file that does not
      // read back whole, of the registry, the services and the drive calls.
      ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY, 31 /* ERROR_GEN_FAILURE */, ERROR_DISK_FULL, ERROR_FILE_EXISTS, ERROR_INVALID_NAME,
      ERROR_INVALID_PARAMETER, ERROR_ALREADY_EXISTS, 206 /* ERROR_FILENAME_EXCED_RANGE */, ERROR_DIRECTORY,
      ERROR_FILE_CORRUPT, ERROR_INVALID_DATA, ERROR_NOT_READY, ERROR_REGISTRY_CORRUPT, ERROR_MORE_DATA,
      ERROR_OPERATION_ABORTED, 127 /* ERROR_PROC_NOT_FOUND */, 1060 /* ERROR_SERVICE_DOES_NOT_EXIST */,
  };
  for (const DWORD code : codes) {
    const CString* listed = catalogue->Find(code);
    const CString text = listed ? *listed : kv::StatusMessageText(code);
    EXPECT_FALSE(text.IsEmpty()) << std::hex << code;
  }
}

}  // namespace
