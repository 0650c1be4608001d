// Every program the system ships answers --help and --version as an operator expects of any
// command: on standard output, with exit status 0, and the version line "NAME VERSION" of one
// project version. A command line a program does not understand exits with 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int exit = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "kvprograms-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    m_dir = t;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  // Runs the program with a registry, key store, socket and unit folder of the test's own, which
  // none of these runs may make, and no syslog: what it logs is told on standard error.
  Outcome Run(const std::vector<std::string>& argv) { return Finish(Spawn(argv)); }

  // Outputs go to the files out and err, or <tag>.out and <tag>.err for one of several programs
  // running at once.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& tag = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("KORVANE_", 0) != 0 && v.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(v);
    }
    for (const char* name : {"REGISTRY", "KEYSTORE", "RUN_DIR", "UNIT_DIR", "LOG_DIR", "HOST_DATA", "SYSLOG_SOCKET"})
      env.push_back(std::string("KORVANE_") + name + "=" + m_dir + "/" + name);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, m_stdin.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Output(tag, "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, Output(tag, "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::string Output(const std::string& tag, const char* stream) const {
    return m_dir + "/" + (tag.empty() ? std::string(stream) : tag + "." + stream);
  }

  // Waits up to 20 s for the file to hold the text; true when it does.
  bool Await(const std::string& path, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (ReadAll(path).find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

  // Waits for the program's end; one that has not ended in 20 s is killed (exit -1).
  Outcome Finish(pid_t pid, const std::string& tag = "") {
    Outcome o;
    for (int waited = 0; pid > 0; waited += 10) {
      int status = 0;
      if (::waitpid(pid, &status, waited < 20000 ? WNOHANG : 0) == pid) {
        o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (waited >= 20000 - 10) ::kill(pid, SIGKILL);
      ::usleep(10000);
    }
    o.out = ReadAll(Output(tag, "out"));
    o.err = ReadAll(Output(tag, "err"));
    return o;
  }

  // The registry as kvreg sets it, one value per argument list; none: no registry at all.
  void Settings(const std::vector<std::vector<std::string>>& values) {
    for (const char* file : {"REGISTRY", "REGISTRY-wal", "REGISTRY-shm"}) std::filesystem::remove(m_dir + "/" + file);
    for (const auto& v : values) {
      std::vector<std::string> argv{KV_KVREG, "set"};
      argv.insert(argv.end(), v.begin(), v.end());
      const Outcome o = Run(argv);
      ASSERT_EQ(o.exit, 0) << o.err;
    }
  }

  // What the runs left in the test's folder besides their output.
  std::vector<std::string> Made() {
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      if (name != "out" && name != "err") made.push_back(name);
    }
    return made;
  }

  std::string m_dir;
  std::string m_stdin = "/dev/null";  // the programs' standard input
};

struct Program {
  const char* name;
  const char* path;
  const char* help;  // the help text holds it
};

const Program kPrograms[] = {
    {"kvhost", KV_KVHOST, "Usage: kvhost [global options] <command>"},
    {"kvreg", KV_KVREG, "usage: kvreg get KEY [NAME]"},
    {"DocTool", KV_DOCTOOL, "DocTool dump <VolumeID>"},
    {"KvMiniDump", KV_KVMINIDUMP, "Usage: KvMiniDump -p PID -t TID"},
    {"BlobTide", KV_BLOBTIDE, "Usage: BlobTide [-install | -remove | -debug | -help | -version]"},
    {"PailTide", KV_PAILTIDE, "Usage: PailTide [-install | -remove | -debug | -help | -version]"},
    {"CatMirror", KV_CATMIRROR, "Usage: CatMirror [-install | -remove | -debug | -help | -version]"},
};

TEST_F(ProgramsCli, HelpAndVersionGoToStandardOutputWithExitStatus0) {
  std::string version;
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Outcome o = Run({p.path, "--help"});
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(o.out.find(p.help), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");

    o = Run({p.path, "--version"});
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, std::regex(std::string("^") + p.name + " ([0-9]+\\.[0-9]+\\.[0-9]+)\n$")))
        << o.out;
    if (version.empty()) version = m[1];
    EXPECT_EQ(m[1], version) << "one version for every program";
  }
  EXPECT_EQ(Made(), std::vector<std::string>{});
}

// The programs' folder is the one a user puts on PATH: it holds the programs and their message
// catalogues, and none of the tests' own programs.
TEST(ProgramsFolder, HoldsTheProgramsAndTheirCataloguesOnly) {
  const std::filesystem::path folder = std::filesystem::path(KV_KVHOST).parent_path();
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool program = std::any_of(std::begin(kPrograms), std::end(kPrograms),
                                     [&](const Program& p) { return name == p.name && entry.path() == p.path; });
    if (!program && entry.path().extension() != ".msg") others.push_back(name);
  }
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, std::vector<std::string>{}) << folder;
}

TEST_F(ProgramsCli, ACommandLineNotUnderstoodExitsWith2) {
  const struct {
    std::vector<std::string> argv;
    const char* says;  // on standard error
  } cases[] = {
      {{KV_KVHOST}, "kvhost: no command given"},
      {{KV_KVHOST, "--system-id", "xyz", "volumes"}, "--system-id is eight hex digits"},
      {{KV_KVREG}, "kvreg: no command given"},
      {{KV_KVREG, "frobnicate"}, "kvreg: unknown command frobnicate"},
      {{KV_KVREG, "get"}, "get takes KEY [NAME]"},
      {{KV_DOCTOOL, "list", "x"}, "DocTool: unknown command \"list\"\nTo dump contents"},
      {{KV_DOCTOOL, "dmp"}, "DocTool: unknown command \"dmp\"\nTo dump contents"},
      {{KV_KVMINIDUMP}, "KvMiniDump: -p PID and -f FILE are needed"},
      {{KV_KVMINIDUMP, "-x", "1"}, "KvMiniDump: unknown argument -x"},
      {{KV_KVMINIDUMP, "-p"}, "KvMiniDump: -p needs a value"},
      {{KV_BLOBTIDE, "-bogus"}, "invalid command line parameter '-bogus'"},
      {{KV_PAILTIDE, "--install"}, "invalid command line parameter '--install'"},
      {{KV_CATMIRROR, "debug"}, "invalid command line parameter 'debug'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Outcome o = Run(c.argv);
    EXPECT_EQ(o.exit, 2) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Made(), std::vector<std::string>{});
}

// A service that ends by itself says why in words and ends with a status that tells an error
// (not 0, so that systemd's Restart=on-failure acts) from a run with nothing to do (0). Only a
// stop that came (SIGTERM) is told as "was asked to stop".
TEST_F(ProgramsCli, AServiceThatEndsByItselfSaysWhy) {
  // A well-formed account key (Base64 of 64 bytes) that no store is asked to take.
  const std::string someKey = std::string(86, 'A') + "==";
  const std::string pail = "HKLM\\Software\\Korvane\\Korvane PailTide";
  const std::string account = "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a1";
  const std::vector<std::string> someSetting{"HKLM\\Software\\Korvane\\Korvane Sync Service", "Upload Threads",
                                             "REG_DWORD", "1"};
  const struct {
    const char* what;
    const char* program;
    std::vector<std::vector<std::string>> settings;  // none: no registry
    int exit;
    const char* says;  // on standard error
  } cases[] = {
      {"BlobTide without a registry", KV_BLOBTIDE, {}, 1, "does not exist (is KORVANE_REGISTRY right?"},
      {"BlobTide without an account that has a change feed", KV_BLOBTIDE, {someSetting}, 0,
       "The service Korvane BlobTide has ended by itself: no storage account has a change feed: nothing to follow"},
      {"BlobTide with an AccountKey the key store does not open", KV_BLOBTIDE,
       {{account, "AccountName", "REG_SZ", "a1"}, {account, "AccountKey", "REG_BINARY", "010203"}},
       1,
       "A storage account could not be set up: the protected value AccountKey of "
       "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a1 cannot be unsealed: there is no machine key"},
      // A store that does not answer is no store without a change feed: the service ends with an
      // error once the account's retries are spent, so that systemd starts it again.
      {"BlobTide with an account whose endpoint does not answer", KV_BLOBTIDE,
       {{account, "AccountName", "REG_SZ", "a1"},
        {account, "AccountKey", "REG_SZ", someKey},
        {account, "BlobEndpoint", "REG_SZ", "http://127.0.0.1:1/a1"},
        {account, "RetryTimeLimitMs", "REG_DWORD", "1000"}},
       1,
       "The storage account a1 cannot be read: connection refused"},
      // With several accounts the service goes on while one of them answers; when none does, it
      // ends with the first one's error as with one account.
      {"BlobTide with two accounts whose endpoints do not answer", KV_BLOBTIDE,
       {{account, "AccountName", "REG_SZ", "a1"},
        {account, "AccountKey", "REG_SZ", someKey},
        {account, "BlobEndpoint", "REG_SZ", "http://127.0.0.1:1/a1"},
        {account, "RetryTimeLimitMs", "REG_DWORD", "1000"},
        {account + "2", "AccountName", "REG_SZ", "a2"},
        {account + "2", "AccountKey", "REG_SZ", someKey},
        {account + "2", "BlobEndpoint", "REG_SZ", "http://127.0.0.1:1/a2"},
        {account + "2", "RetryTimeLimitMs", "REG_DWORD", "1000"}},
       1,
       "The storage account a1 cannot be read: connection refused"},
      {"PailTide without its key Bucket", KV_PAILTIDE, {someSetting}, 1,
       "Korvane PailTide\\Bucket (the log bucket: values Bucket, AccessKeyID, SecretKey) is missing"},
      {"PailTide without the value Bucket", KV_PAILTIDE,
       {{pail + "\\Bucket", "AccessKeyID", "REG_SZ", "id"}, {pail + "\\Bucket", "SecretKey", "REG_SZ", "secret"}}, 0,
       "The service Korvane PailTide has ended by itself: the setting key "
       "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane PailTide\\Bucket lacks Bucket: no log bucket to follow."},
      {"CatMirror without an account", KV_CATMIRROR, {someSetting}, 1,
       "No records account is configured for Korvane Sync Service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.settings);
    const Outcome o = Run({c.program, "-debug"});
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("was asked to stop"), std::string::npos) << o.err;
  }

  // PailTide waits for the archive service that keeps its secret, and BlobTide for a store that
  // does not answer (its account's retries, up to 45 s here), until SIGTERM stops them at once.
  const struct {
    const char* program;
    const char* name;
    std::vector<std::vector<std::string>> settings;
  } waiting[] = {
      {KV_PAILTIDE, "Korvane PailTide",
       {{pail + "\\Bucket", "AccessKeyID", "REG_SZ", "id"},
        {pail + "\\Bucket", "Bucket", "REG_SZ", "logs"},
        {pail + "\\Bucket", "SecretKey", "REG_BINARY", "01"}}},
      {KV_BLOBTIDE, "Korvane BlobTide",
       {{account, "AccountName", "REG_SZ", "a1"},
        {account, "AccountKey", "REG_SZ", someKey},
        {account, "BlobEndpoint", "REG_SZ", "http://127.0.0.1:1/a1"}}},
  };
  for (const auto& w : waiting) {
    SCOPED_TRACE(w.name);
    Settings(w.settings);
    const pid_t pid = Spawn({w.program, "-debug"});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1000 && ReadAll(m_dir + "/err").find("has started") == std::string::npos; ++i) ::usleep(10000);
    // Into the waits between attempts.
    ::usleep(1500000);
    ::kill(pid, SIGTERM);
    const Outcome o = Finish(pid);
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(o.err.find(std::string("The service ") + w.name + " was asked to stop."), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("ended by itself"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("cannot be read"), std::string::npos) << o.err;
  }
}

// What a user meets when a program has nothing to work with, or when a service program's
// display finds no service or sees it go: each text says what is the matter and what to do, with
// registry keys written as a person writes them.
TEST_F(ProgramsCli, WhatAUserMeetsSaysWhatToDo) {
  const std::string someKey = std::string(86, 'A') + "==";
  const std::string account = "HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a1";
  const std::string syncAccounts = "HKLM\\Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";
  const std::vector<std::vector<std::string>> someSetting{
      {"HKLM\\Software\\Korvane\\Korvane Sync Service", "Upload Threads", "REG_DWORD", "1"}};
  // A BlobTide whose store does not answer: it runs until it is stopped, or fails once its
  // account's retries are spent.
  const auto blobTide = [&](const char* retryMs) {
    return std::vector<std::vector<std::string>>{{account, "AccountName", "REG_SZ", "a1"},
                                                 {account, "AccountKey", "REG_SZ", someKey},
                                                 {account, "BlobEndpoint", "REG_SZ", "http://127.0.0.1:1/a1"},
                                                 {account, "RetryTimeLimitMs", "REG_DWORD", retryMs}};
  };
  const auto run = [&](std::vector<std::string> argv) { return [this, argv] { return Run(argv); }; };
  // The display of a BlobTide that runs with -debug beside it, until that service has gone: sent
  // the signal, or (0) by itself.
  const auto watch = [&](int signal) {
    return [this, signal] {
      const pid_t service = Spawn({KV_BLOBTIDE, "-debug"}, "service");
      EXPECT_TRUE(Await(Output("service", "err"), "has started"));
      const pid_t display = Spawn({KV_BLOBTIDE}, "display");
      EXPECT_TRUE(Await(Output("display", "out"), "The service is running."));
      if (signal) ::kill(service, signal);
      Finish(service, "service");
      EXPECT_TRUE(Await(Output("display", "out"), "has gone"));
      ::kill(display, SIGTERM);
      return Finish(display, "display");
    };
  };
  const std::string program = KV_BLOBTIDE;
  // PailTide -debug started before kvhost serve, whose socket it waits at; then kvhost serve,
  // which answers (it keeps no secret for it: the service ends by itself, without a log bucket).
  const std::string socket = m_dir + "/RUN_DIR/Korvane.KVService";
  const auto beforeServe = [this, socket] {
    const pid_t tide = Spawn({KV_PAILTIDE, "-debug"}, "tide");
    EXPECT_TRUE(Await(Output("tide", "err"), "at its socket " + socket));
    // Into the retries, which must not repeat it.
    ::usleep(1000000);
    const pid_t serve = Spawn({KV_KVHOST, "serve"}, "serve");
    const Outcome o = Finish(tide, "tide");
    ::kill(serve, SIGTERM);
    Finish(serve, "serve");
    return o;
  };
  const std::string pail = "HKLM\\Software\\Korvane\\Korvane PailTide\\Bucket";
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> settings;
    std::function<Outcome()> run;
    int exit;
    std::vector<std::string> says;  // on standard output or error
    std::vector<std::string> never;
  } cases[] = {
      {"BlobTide without a switch while no service runs", someSetting,
       [&] {
         const pid_t display = Spawn({KV_BLOBTIDE});
         EXPECT_TRUE(Await(Output("", "out"), "q closes it"));
         ::kill(display, SIGTERM);
         return Finish(display);
       },
       0,
       {"Waiting for the service KVBlobTide...\n"
        "This display shows the activity of the running service KVBlobTide, and none is running.\n"
        "Start it in a terminal of its own, where it shows its activity too:\n"
        "    " + program + " -debug\n"
        "or under systemd, as root (sudo -E keeps the KORVANE_* settings):\n"
        "    sudo -E " + program + " -install\n"
        "    sudo systemctl start KVBlobTide\n"
        "This display follows it once it runs; q closes it.\n"},
       {"has gone"}},
      {"the display of a service asked to stop", blobTide("60000"), watch(SIGTERM), 0,
       {"The service KVBlobTide has gone: it was asked to stop.\n"}, {"without a word"}},
      {"the display of a service that failed", blobTide("3000"), watch(0), 0,
       {"The service has failed: The storage account a1 cannot be read: connection refused",
        "The service KVBlobTide has gone: it failed, with exit status 1 (the line before says why).\n"},
       {"without a word"}},
      {"the display of a service that was killed", blobTide("60000"), watch(SIGKILL), 0,
       {"The service KVBlobTide has gone: the connection was lost without a word from it, as when it is "
        "killed or crashes.\n"},
       {"asked to stop"}},
      {"PailTide -debug before kvhost serve",
       {{pail, "AccessKeyID", "REG_SZ", "id"}, {pail, "Bucket", "REG_SZ", "logs"}, {pail, "SecretKey", "REG_BINARY", "01"}},
       beforeServe, 0,
       {"PailTide: warning: Waiting for the archive service (kvhost serve) at its socket " + socket +
            ": nothing answers there yet. If kvhost serve is not running, start it with the same KORVANE_RUN_DIR. The "
            "service goes on by itself once it answers.\n"
            "PailTide: The archive service (kvhost serve) answers at its socket " + socket + ": the service goes on.\n"},
       {"0x80070015", "The device is not ready"}},
      // The service fails at its start, its socket closed while its display shows its lines:
      // those it shows still name it as their source.
      {"PailTide -debug without its log bucket", someSetting, run({KV_PAILTIDE, "-debug"}), 1,
       {"PailTide: The setting key HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane PailTide\\Bucket (the log "
        "bucket: values Bucket, AccessKeyID, SecretKey) is missing"},
       {"  -  "}},
      {"CatMirror without an account", someSetting, run({KV_CATMIRROR, "-debug"}), 1,
       {"CatMirror: No records account is configured for Korvane Sync Service: the key " + syncAccounts +
            " has no subkey, so the service has nothing to mirror to; add the account as a subkey of it, with the "
            "values \"Endpoint\" and \"AuthorizationKey\" (kvreg import FILE.reg, or kvreg set '" + syncAccounts +
            "\\NAME' Endpoint REG_SZ ENDPOINT), and start the service again.\n"},
       // The service ran in this process: its display neither looks for another nor calls it gone.
       {"warning", "has gone", "Waiting for the service"}},
      {"DocTool without the accounts key", someSetting, run({KV_DOCTOOL, "dump", "00000001-00000002-00000003"}), 3,
       {"DocTool: no document-store account: there is no key " + syncAccounts +
        "; add the account as a subkey of it, with the values \"Endpoint\" and \"AuthorizationKey\": kvreg import "
        "FILE.reg, the file holding the key [HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane Sync Service\\CosmosDB "
        "Accounts\\NAME], or kvreg set '" + syncAccounts + "\\NAME' Endpoint REG_SZ ENDPOINT (0x00000002)\n"},
       {"\\\\"}},
      {"DocTool with an empty accounts key", {{syncAccounts, "Note", "REG_SZ", "none yet"}},
       run({KV_DOCTOOL, "dump", "00000001-00000002-00000003"}), 3,
       {"DocTool: no document-store account: " + syncAccounts + " has no subkey; add the account as a subkey of it",
        "kvreg set '" + syncAccounts + "\\NAME' Endpoint REG_SZ ENDPOINT (0x00000103)\n"},
       {"\\\\"}},
      {"DocTool with an account without its key", {{syncAccounts + "\\a1", "Endpoint", "REG_SZ", "sqlite:/nowhere"}},
       run({KV_DOCTOOL, "dump", "00000001-00000002-00000003"}), 3,
       {"DocTool: no authorization key: " + syncAccounts + "\\a1 has no value \"AuthorizationKey\" (0x00000002)\n"},
       {"\\\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.settings);
    const Outcome o = c.run();
    EXPECT_EQ(o.exit, c.exit) << o.err;
    const std::string seen = o.out + o.err;
    for (const std::string& text : c.says) EXPECT_NE(seen.find(text), std::string::npos) << text << "\n--\n" << seen;
    for (const std::string& text : c.never) EXPECT_EQ(seen.find(text), std::string::npos) << text << "\n--\n" << seen;
  }
}

// A program that reads its settings refuses a registry that is not there, as kvhost and kvreg do:
// a mistyped KORVANE_REGISTRY must neither read as "nothing configured" nor leave an empty
// registry behind.
TEST_F(ProgramsCli, AMissingRegistryIsRefusedAndNotMade) {
  const struct {
    std::vector<std::string> argv;
    int exit;
  } cases[] = {
      {{KV_BLOBTIDE, "-debug"}, 1},
      {{KV_PAILTIDE, "-debug"}, 1},
      {{KV_CATMIRROR, "-debug"}, 1},
      {{KV_DOCTOOL, "dump", "00000001-00000002-00000003"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const Outcome o = Run(c.argv);
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_NE(o.err.find("egistry " + m_dir + "/REGISTRY does not exist (is KORVANE_REGISTRY right?"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/REGISTRY"));
  }
}

// Once the programs that wrote the registry have ended, the file holds everything they wrote: a
// plain copy of it alone, without the write-ahead log beside it, reads as the whole registry.
TEST_F(ProgramsCli, ACopyOfTheRegistryFileAloneHoldsWhatTheProgramsWrote) {
  Settings({{"Software\\Copy", "Name", "REG_SZ", "kept"}});
  {
    std::ofstream(m_dir + "/secret") << "s3cret-of-the-copy\n";
    m_stdin = m_dir + "/secret";
    const Outcome o = Run({KV_KVHOST, "secret", "set", "Copy\\Secret"});
    m_stdin = "/dev/null";
    ASSERT_EQ(o.exit, 0) << o.err;
  }
  // The copy takes the registry's place: nothing else of the old one is left beside it.
  std::filesystem::copy_file(m_dir + "/REGISTRY", m_dir + "/copy");
  for (const char* file : {"REGISTRY", "REGISTRY-wal", "REGISTRY-shm"}) std::filesystem::remove(m_dir + "/" + file);
  std::filesystem::rename(m_dir + "/copy", m_dir + "/REGISTRY");
  Outcome o = Run({KV_KVREG, "get", "Software\\Copy", "Name"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "kept\n");
  o = Run({KV_KVREG, "get", "Software\\Korvane\\Tessaline\\Secrets\\Copy"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("\"Secret\"=hex:"), std::string::npos) << o.out;
}

}  // namespace
