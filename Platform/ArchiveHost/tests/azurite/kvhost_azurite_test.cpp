// kvhost against azurite, through the blob plug-in: a storage account of the registry is a store
// like an S3 endpoint, its blob containers are volumes that are archived into, restored, synced
// and found again by a host that lost its data folder, and the tier of a file's blob is read and
// changed with the property command.
#include <map>
#include <random>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

constexpr std::size_t kBlock = 5u << 20;
// The storage emulator's documented development account.
constexpr const char* kAccountName = "devstoreaccount1";

std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 8; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

class KvhostAzurite : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    const char* endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
    if (!endpoint || !*endpoint) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set";
    // The account's name is its serial. Other tests share the emulator: this test's containers
    // carry a prefix of their own.
    const std::string suffix = Suffix();
    account = "acct-" + suffix;
    prefix = "kvh" + suffix + "-";
    blobEndpoint = endpoint;
    while (!blobEndpoint.empty() && blobEndpoint.back() == '/') blobEndpoint.pop_back();
    ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, blobEndpoint + "/" + kAccountName, prefix));
    CRegKey settings;
    ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT"), 0);
    // Small blocks: a file of a few MiB already needs several of them.
    settings.SetDWORDValue(u"Default Block Size", DWORD(kBlock));
  }

  // kvhost with another data folder, as a second host.
  Result KvhostAt(const std::string& dataFolder, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--data", dataFolder, "--plugins", KVHOST_PLUGINS, "--progress", "lines"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Kvhost(argv, false);
  }

  // The container of a new volume, as create-volume prints it.
  std::string CreateVolume(const std::string& volume, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"create-volume", volume, "--type", "Azure", "--account", account};
    args.insert(args.end(), more.begin(), more.end());
    const Result r = Kvhost(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto tab = r.out.find('\t');
    if (tab == std::string::npos || r.out.back() != '\n') return {};
    EXPECT_EQ(r.out.substr(0, tab), volume);
    return r.out.substr(tab + 1, r.out.size() - tab - 2);
  }

  // A value of the account's own settings (its retries, say).
  void SetAccountValue(const char16_t* name, DWORD value) {
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" +
                                            CString::FromUtf8(account).Str())
                                               .c_str()),
              0);
    k.SetDWORDValue(name, value);
  }

  // The service's own setting: how long an inventory waits for a store's first answer.
  void SetStoreAnswerTimeout(DWORD milliseconds) {
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline"), 0);
    k.SetDWORDValue(u"Store Answer Timeout", milliseconds);
  }

  std::string account, prefix, blobEndpoint;
};

// The line of a listing that starts with `start`; empty when there is none.
std::string LineStarting(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return line;
  return {};
}

TEST_F(KvhostAzurite, AnAccountTakesVolumesThatAreArchivedRestoredSyncedAndFoundAgain) {
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small.txt", "hello"},
      {"one-block.bin", Bytes(kBlock, 1)},
      {"deep/er/big.bin", Bytes(2 * kBlock + 77, 2)},
  };
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);

  Result r = Kvhost({"endpoints"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Azure\t" + account + "\tonline\t", 0), 0u) << r.out;

  // One blob per file version, and one blob per file.
  std::map<std::string, std::string> containers;
  for (const std::string strategy : {"1", "2"}) {
    SCOPED_TRACE("write strategy " + strategy);
    const std::string volume = "az" + strategy;
    const std::string container = containers[volume] = CreateVolume(volume, {"--write-strategy", strategy});
    ASSERT_EQ(container.rfind(prefix, 0), 0u) << container;
    r = Kvhost({"archive", volume, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Progress and nothing else: no event was logged.
    for (const std::string& line : Lines(r.err)) EXPECT_EQ(line.rfind("archive: ", 0), 0u) << line;
    EXPECT_NE(r.out.find("Summary: files 4, bytes " + std::to_string(3 * kBlock + 82) + ", failed 0, "),
              std::string::npos)
        << r.out;
    const std::string out = folder + "/out" + strategy;
    r = Kvhost({"restore", volume, out});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(out + "/" + name) == bytes) << name;
  }
  r = Kvhost({"volumes"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("az1\tAzure\t" + account + "\t" + containers["az1"] + "\t1\t" + std::to_string(kBlock) + "\t4\t"),
            std::string::npos)
      << r.out;
  r = Kvhost({"media", "--account", account});
  EXPECT_NE(r.out.find(account + "\t" + containers["az2"] + "\taz2\n"), std::string::npos) << r.out;

  // Closed, the volume's catalogue lives on in the account: a host with an empty data folder and
  // the same system id finds the container synced and restores from it.
  r = Kvhost({"sync", "az2"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string id = Lines(ReadAll(data + "/host.id")).at(0);
  const std::string second = folder + "/second";
  r = KvhostAt(second, {"--system-id", id, "recognise", "--container", containers["az2"]});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto fields = Lines(r.out);
  ASSERT_EQ(fields.size(), 1u) << r.out;
  EXPECT_EQ(fields[0].rfind(containers["az2"] + "\tsynced\t" + containers["az2"] + "\t", 0), 0u) << r.out;
  r = KvhostAt(second, {"restore", containers["az2"], folder + "/again"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(folder + "/again/" + name) == bytes) << name;
}

// A file's bits go on its blob with its content, whether one request stores it or a list of
// blocks; a catalogue rebuilt from the container gives them back.
TEST_F(KvhostAzurite, TheBitsAFileIsStoredWithComeBackFromARebuiltCatalogue) {
  struct File {
    std::string name, bytes;
    mode_t mode;
  };
  const std::vector<File> files = {
      {"private.txt", "secret", 0600}, {"big.bin", Bytes(2 * kBlock + 5, 3), 0640}, {"plain.txt", "plain", 0644}};
  for (const File& f : files) {
    WriteFile("src/" + f.name, f.bytes);
    ASSERT_EQ(::chmod((folder + "/src/" + f.name).c_str(), f.mode), 0) << f.name;
  }
  CreateVolume("bits");
  Result r = Kvhost({"archive", "bits", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"rebuild", "bits"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "bits", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const File& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/back/" + f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
    EXPECT_TRUE(ReadAll(folder + "/back/" + f.name) == f.bytes) << f.name;
  }
}

TEST_F(KvhostAzurite, TheTierOfAFilesBlobIsReadAndChanged) {
  WriteFile("src/a.txt", "a");
  CreateVolume("t1");
  ASSERT_EQ(Kvhost({"archive", "t1", folder + "/src"}).exit, 0);
  RunSteps({
      {{"property", "t1", "a.txt"}, 0, "a.txt\thot\n", ""},
      {{"property", "t1", "a.txt", "--set", "cool"}, 0, "a.txt\tcool\n", ""},
      {{"property", "t1", "a.txt"}, 0, "a.txt\tcool\n", ""},
      {{"property", "t1", "a.txt", "--set", "archive"}, 0, "a.txt\tarchive\n", ""},
      {{"property", "t1", "a.txt"}, 0, "a.txt\tarchive\n", ""},
      // The host checks the priority; the store checks the tier.
      {{"property", "t1", "a.txt", "--set", "hot", "--priority", "soon"}, 2, "",
       "kvhost: property of \"a.txt\" in \"t1\" failed: 0xC000000D An invalid parameter was passed to a service or function: rehydration priority \"soon\""},
      {{"property", "t1", "a.txt", "--set", "lukewarm"}, 1, "", "kvhost: property of \"a.txt\" in \"t1\" failed: 0x"},
      {{"property", "t1", "a.txt", "--set", "hot", "--priority", "high"}, 0, "a.txt\thot\n", ""},
  });
  // Out of the archive tier a blob comes back in its own time: until then it says where it goes.
  const Result r = Kvhost({"property", "t1", "a.txt"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out == "a.txt\trehydrating to hot\n" || r.out == "a.txt\thot\n") << r.out;
}

// A rebuild brings back from the blobs what it brings back from an S3 bucket: the bits of every
// file, those in folders as those at the top (a private file comes back private), and the
// folders made inside a folder that was renamed, under the new name.
TEST_F(KvhostAzurite, ARebuiltCatalogueKeepsTheBitsOfFilesInFoldersAndTheFoldersOfARenamedOne) {
  const std::map<std::string, mode_t> bits = {{"top", 0600}, {"a/b/exe", 0755}, {"a/p", 0600}, {"a/b/c/d/deep", 0640}};
  for (const auto& [path, mode] : bits) {
    WriteFile("src/" + path, "bytes of " + path);
    ASSERT_EQ(::chmod((folder + "/src/" + path).c_str(), mode), 0) << path;
  }
  CreateVolume("bits");
  Result r = Kvhost({"archive", "bits", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  RunSteps({{{"mkdir", "bits", "made"}, 0, "", ""},
            {{"mkdir", "bits", "made/inner"}, 0, "", ""},
            {{"mvdir", "bits", "made", "moved"}, 0, "", ""}});
  r = Kvhost({"rebuild", "bits"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("security " + std::to_string(bits.size()) + ","), std::string::npos) << r.out;
  r = Kvhost({"restore", "bits", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectModes("back", bits);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/back/moved/inner"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/back/made"));
}

// A store that takes connections and never answers costs a command of a volume on another store
// nothing (its inventory runs beside the others, and the command does not wait for it); listed,
// it is offline because it timed out.
// A volume whose container was deleted in the account: archive (with every file unchanged) and
// restore say that it is gone and what to do, volumes shows it missing and media says so.
TEST_F(KvhostAzurite, AVolumeWhoseContainerIsGoneFromTheAccountSaysSo) {
  WriteFile("src/a.txt", "a");
  WriteFile("src/b.txt", "b");
  const std::string container = CreateVolume("az");
  ASSERT_FALSE(container.empty());
  Result r = Kvhost({"archive", "az", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"unique", "--account", account, "--container", container, "DeleteMedium"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  const std::string gone = "its container " + container + " is gone from the store " + account +
                           "; kvhost forget az drops the volume, or kvhost recognise finds the container where it "
                           "moved\n";
  const std::string failed = " volume \"az\" failed: 0xC0000178 No store that answered holds a container of that "
                             "name: " + gone;
  r = Kvhost({"archive", "az", folder + "/src"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "kvhost: archive into" + failed);
  r = Kvhost({"restore", "az", folder + "/back"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "kvhost: restore from" + failed);
  r = Kvhost({"volumes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\t')), "\tmissing\n") << r.out;
  r = Kvhost({"media", "--account", account});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find(container), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "kvhost: volume az: " + gone);
}

// A forgotten volume's container stays in the account, named after the volume's id: the volumes
// made after it take numbers of their own, and each one is made and takes files as any other.
TEST_F(KvhostAzurite, VolumesMadeAfterAForgottenOneGetContainersOfTheirOwn) {
  WriteFile("src/a.txt", "kept apart");
  const std::string forgotten = CreateVolume("FA");
  ASSERT_FALSE(forgotten.empty());
  ASSERT_EQ(Kvhost({"forget", "FA"}).exit, 0);
  for (const std::string name : {"FB", "FC"}) {
    SCOPED_TRACE(name);
    const std::string container = CreateVolume(name);
    ASSERT_FALSE(container.empty());
    EXPECT_NE(container, forgotten);
    Result r = Kvhost({"archive", name, folder + "/src"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = Kvhost({"restore", name, folder + "/back-" + name});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(folder + "/back-" + name + "/a.txt"), "kept apart");
  }
  const Result r = Kvhost({"media", "--account", account});
  EXPECT_NE(r.out.find(account + "\t" + forgotten + "\t-\n"), std::string::npos) << r.out;
}

TEST_F(KvhostAzurite, AStalledEndpointHoldsUpNoCommandOfAnotherStore) {
  SetStoreAnswerTimeout(2000);
  WriteFile("src/a.txt", "held up by nothing");
  CreateVolume("quick");
  ASSERT_EQ(Kvhost({"archive", "quick", folder + "/src"}).exit, 0);

  pwtest::FaultProxy proxy;
  // Held requests never reach the proxy's target: none is needed.
  ASSERT_TRUE(proxy.Start("127.0.0.1:1"));
  ASSERT_EQ(proxy.Mode("hold /"), "ok");
  WriteEndpoint(proxy.Host(), "stalled");

  const auto started = std::chrono::steady_clock::now();
  Result r = Kvhost({"restore", "quick", folder + "/out"});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(folder + "/out/a.txt"), "held up by nothing");
  // Not a measure of speed: one attempt of the S3 library at the stalled store alone would take a
  // minute.
  EXPECT_LT(seconds.count(), 30) << r.err;

  r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(LineStarting(r.out, "Core S3\t"), "Core S3\tstalled\toffline\t0") << r.out;
  EXPECT_EQ(LineStarting(r.out, "Azure\t").rfind("Azure\t" + account + "\tonline\t", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("kvhost: endpoint stalled (Core S3) is offline: 0xC0000102 The operation did not end in "
                       "time: timed out: the store did not answer within 2 s"),
            std::string::npos)
      << r.err;
}

// An account is online only when its containers can be listed; offline, it says why in the
// store's own words.
TEST_F(KvhostAzurite, AnAccountIsOnlineOnlyWhenItsContainersCanBeListed) {
  SetStoreAnswerTimeout(2000);
  // A key of the right form that is not the account's.
  std::string wrongKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  wrongKey[0] = 'F';
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount("wrong-key", blobEndpoint + "/" + kAccountName, prefix, kAccountName, wrongKey));
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(
      "refused", "http://127.0.0.1:" + std::to_string(pwtest::FreePort()) + "/" + kAccountName, prefix));

  const Result r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 1);
  const struct {
    std::string serial;
    bool online;
    std::vector<std::string> why;  // one of them in its line on stderr
  } cases[] = {
      {account, true, {}},
      // The service says AuthenticationFailed; the emulator says AuthorizationFailure.
      {"wrong-key",
       false,
       {"the store refused the request (HTTP 403 AuthenticationFailed): ",
        "the store refused the request (HTTP 403 AuthorizationFailure): "}},
      {"refused", false, {"connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::string listed = LineStarting(r.out, "Azure\t" + c.serial + "\t");
    EXPECT_EQ(listed.rfind("Azure\t" + c.serial + (c.online ? "\tonline\t" : "\toffline\t"), 0), 0u) << r.out;
    const std::string said = LineStarting(r.err, "kvhost: endpoint " + c.serial + " (Azure) is offline: ");
    if (c.online) {
      EXPECT_EQ(said, "") << r.err;
      continue;
    }
    EXPECT_TRUE(std::any_of(c.why.begin(), c.why.end(),
                            [&](const std::string& w) { return said.find(w) != std::string::npos; }))
        << r.err;
  }
}

// A blob store that refuses the account's key or stops answering leaves the account offline,
// and a restore from its volume tells the store's own refusal (HTTP status and error code) or
// that it timed out, in words; the service's events come as lines, never as syslog frames.
TEST_F(KvhostAzurite, AStoreThatRefusesOrStallsIsToldInWords) {
  const std::string endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(endpoint.substr(endpoint.find("//") + 2)));
  const std::string through = "http://" + proxy.Host() + "/" + kAccountName;
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, through, prefix));
  WriteFile("src/f30.bin", Bytes(3000, 30));
  CreateVolume("az1");
  Result r = Kvhost({"archive", "az1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  // Another key than the account's: every request is refused.
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(
      account, through, prefix, kAccountName,
      "d3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbg=="));
  r = Kvhost({"restore", "az1", folder + "/back"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: restore from volume \"az1\" failed: 0xC00000A3 the store refused the request (HTTP "
                       "403 AuthorizationFailure): az1"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;

  // The account's key cut short in the copying: never sent, the restore names it.
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, through, prefix, kAccountName,
                                            "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6"));
  r = Kvhost({"restore", "az1", folder + "/back"});
  EXPECT_EQ(r.exit, 1);
  const std::string key = "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + account;
  EXPECT_EQ(r.err, "kvhost: restore from volume \"az1\" failed: 0xC00032C8 The store could not be set up: storage "
                   "account " + account + " (registry key " + key + "): AccountKey is too short: its 44 characters "
                   "hold 33 bytes, and an account's access key has 64 (88 characters); copy it again\n");

  // The right key, and a store that takes the container listing and never answers it: each
  // attempt stalls for a second, and the request gives up within three.
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, through, prefix));
  SetAccountValue(u"StallTimeout", 1);
  SetAccountValue(u"RetryTimeLimitMs", 2500);
  proxy.Mode("hold comp=list");
  r = Kvhost({"restore", "az1", folder + "/back"});
  proxy.Mode("pass");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: restore from volume \"az1\" failed: 0xC00000A3 the store did not answer: timed out: az1"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  proxy.Stop();
}

// An archive whose blob store goes away ends once a file failed because the store did not answer,
// as on any store: the account keeps no state of a lost contact, the files' failures tell. The
// files in flight end as failed, the rest are not started, and the exit status is 1.
TEST_F(KvhostAzurite, AStoreGoneForGoodEndsTheArchiveWithTheFilesNotStarted) {
  const std::string endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(endpoint.substr(endpoint.find("//") + 2)));
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, "http://" + proxy.Host() + "/" + kAccountName, prefix));
  // Retries of a second at most: each file in flight then fails within seconds of the store's going.
  SetAccountValue(u"RetryFirstDelayMs", 5);
  SetAccountValue(u"RetryDelayCapMs", 50);
  SetAccountValue(u"RetryTimeLimitMs", 1000);
  constexpr int kFiles = 40;
  for (int i = 10; i < 10 + kFiles; ++i) WriteFile("src/f-" + std::to_string(i) + ".txt", Bytes(100, unsigned(i)));
  CreateVolume("az1");

  const Result r = RunAsTheStoreGoes(proxy, "f-20.", {"archive", "az1", folder + "/src"});
  ASSERT_NE(r.exit, -1) << "the archive did not end within 60 s of its store's going\n" << r.err;
  EXPECT_EQ(r.exit, 1) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  const std::string summary = lines.back();
  // Files before f-20 are stored; those in flight with it (one per connection) fail.
  unsigned long long files = 0, failed = 0, notStarted = 0;
  ASSERT_EQ(std::sscanf(summary.c_str(), "Summary: files %llu, bytes %*u, failed %llu, skipped 0, unchanged 0, ", &files,
                        &failed),
            2)
      << summary;
  const std::size_t at = summary.rfind(", not started ");
  ASSERT_NE(at, std::string::npos) << summary;
  notStarted = std::stoull(summary.substr(at + 14));
  EXPECT_GT(files, 0u) << summary;
  EXPECT_GE(failed, 1u) << summary;
  EXPECT_GT(notStarted, 0u) << summary;
  EXPECT_EQ(files + failed + notStarted, unsigned(kFiles)) << summary;
  ExpectStoreGoneTold(r.err, "archive");
}

// A file rewritten while its next version is sent fails before its blob is replaced: neither the
// block list of a file of several blocks (its first block held in the proxy while the file is
// rewritten) nor the one request of a small file (rewritten while the run's one connection waits on
// the first) is committed, so the blob holds the version the catalogue lists, and a restore brings
// it back. A file after them is archived.
TEST_F(KvhostAzurite, AFileRewrittenWhileItIsSentKeepsTheVersionTheCatalogueLists) {
  const std::string endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(endpoint.substr(endpoint.find("//") + 2)));
  ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, "http://" + proxy.Host() + "/" + kAccountName, prefix));
  CRegKey settings;
  ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT"), 0);
  settings.SetDWORDValue(u"Connections Per Endpoint", 1);
  CreateVolume("az1");
  ExpectRewrittenWhileSentKeepsTheListedVersions(proxy, "az1", kBlock);
  proxy.Stop();
}

// An account key kept protected opens only with the key store it was protected with. A key store
// without that machine key (KORVANE_KEYSTORE mistyped, sudo without -E) is told as such, naming
// the value and the folder, and is never taken for a configuration without the account nor for a
// drive that is not ready; a key store whose machine key is another one is told apart from it.
// Reading makes no key store.
TEST_F(KvhostAzurite, AProtectedKeyThatCannotBeUnsealedIsToldByNameAndKeyStore) {
  const char* before = std::getenv("KORVANE_KEYSTORE");
  const std::string saved = before ? before : "";
  const std::string keys = folder + "/keys", missing = folder + "/keys-typo", other = folder + "/other-keys";
  auto protect = [&](const std::string& keyStore, const std::string& key, const std::string& name,
                     const std::string& text) {
    ::setenv("KORVANE_KEYSTORE", keyStore.c_str(), 1);
    WriteFile(".value", text + "\n");
    const Result r = Run({"/bin/sh", "-c", "exec \"$0\" protect \"$1\" \"$2\" < \"$3\"", KVREG_BINARY, key, name,
                          folder + "/.value"});
    std::filesystem::remove(folder + "/.value");
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.err;
  };
  const std::string accountKey = "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + account;
  protect(keys, accountKey, "AccountKey",
          "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==");
  // Another key store gets a machine key of its own, which is said; none is ever replaced.
  EXPECT_EQ(protect(other, "HKLM\\Software\\Korvane\\Elsewhere", "Other", "sealed elsewhere"),
            "kvreg: note: made the machine key \"Korvane Service\" in the key store " + other +
                ": values protected with another key store open only with that one\n");
  EXPECT_EQ(protect(other, "HKLM\\Software\\Korvane\\Elsewhere", "Other", "sealed again"), "");
  ::setenv("KORVANE_KEYSTORE", keys.c_str(), 1);
  WriteFile("src/a.txt", "a");
  CreateVolume("sealed");
  Result r = Kvhost({"archive", "sealed", folder + "/src"});
  EXPECT_EQ(r.exit, 0) << r.err;

  const std::string unsealed = "the protected value AccountKey of " + accountKey + " cannot be unsealed: ";
  const std::string noKey = "0x80090016 The machine key is not in the key store: " + unsealed +
                            "there is no machine key \"Korvane Service\" in the key store " + missing;
  const std::string otherKey = "0x80090005 The machine key does not open the protected value: " + unsealed +
                               "the machine key in the key store " + other + " does not open it";
  const struct {
    std::string keyStore;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {missing, {"endpoints"}, "kvhost: the stores of plug-in Azure could not be set up: " + noKey},
      {missing, {"archive", "sealed", folder + "/src"}, "kvhost: archive into volume \"sealed\" failed: " + noKey},
      {missing, {"media", "--account", account}, "kvhost: media failed: 0xC00000CC No store has that serial: " + account},
      {other, {"endpoints"}, "kvhost: the stores of plug-in Azure could not be set up: " + otherKey},
      {other, {"archive", "sealed", folder + "/src"}, "kvhost: archive into volume \"sealed\" failed: " + otherKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyStore + ": " + c.args[0]);
    ::setenv("KORVANE_KEYSTORE", c.keyStore.c_str(), 1);
    r = Kvhost(c.args);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no store (endpoint or account) is configured"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not ready"), std::string::npos) << r.err;
  }
  // Nothing was made where no key store was, and the key that sealed the value still opens it.
  EXPECT_FALSE(std::filesystem::exists(missing));
  ::setenv("KORVANE_KEYSTORE", keys.c_str(), 1);
  r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LineStarting(r.out, "Azure\t").rfind("Azure\t" + account + "\tonline\t", 0), 0u) << r.out;
  if (saved.empty())
    ::unsetenv("KORVANE_KEYSTORE");
  else
    ::setenv("KORVANE_KEYSTORE", saved.c_str(), 1);
}

}  // namespace
