// kvhost run as a user runs it: a child process with its own data folder, a registry file with
// the endpoints, and the test plug-in folder. Under root the child drops to "nobody", so that the
// permission bits of the files it is given mean for it what they mean for a user.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Win/CString.h"
#include "moto_fixture.h"
#include "Win/Pipe.h"
#include "Win/Registry.h"

namespace hosttest {

constexpr uid_t kNobody = 65534;

// The build's own path of a program, library or plug-in folder as the test's child reaches it.
// A child that runs as "nobody" cannot pass through a folder only its owner may enter (a clone in
// root's home, a mktemp folder); scripts/test then copies the build's programs, libraries and
// plug-ins once per run into a folder of the run's own that every user may read, and names it in
// KV_TEST_STAGE. The copy keeps the build's layout, and the programs find their libraries
// relative to themselves.
inline std::string Staged(const std::string& path) {
  const char* stage = std::getenv("KV_TEST_STAGE");
  const std::string root = KV_BUILD_ROOT "/";
  if (stage == nullptr || *stage == '\0' || path.compare(0, root.size(), root) != 0) return path;
  return std::string(stage) + "/" + path.substr(root.size());
}

// Whether "nobody" may run the program: the answer of a child that became that user.
inline bool NobodyCanRun(const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    _exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Empty when the programs can run as the fixture runs them; else why not, for a skipped test.
inline std::string ProgramsUnreachable() {
  if (::geteuid() != 0) return {};
  static const bool reachable = NobodyCanRun(Staged(KVHOST_BINARY));
  if (reachable) return {};
  return "the unprivileged user these tests run programs as cannot reach " + Staged(KVHOST_BINARY) +
         ": run them through scripts/test, which stages the build where that user can reach it";
}

struct Result {
  int exit = -1;
  std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using pwtest::MotoHost;

// One command of a table and what it must answer: its exit status, its whole standard output and
// a part of its standard error (empty: nothing on standard error).
struct Step {
  std::vector<std::string> args;
  int exit;
  std::string out, err;
};

class KvhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "kvhost-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    folder = t;
    ::chmod(folder.c_str(), 0755);
    data = folder + "/data";
    const std::string unreachable = ProgramsUnreachable();
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  }
  void TearDown() override {
    if (server > 0) StopServe();
    kv::RegistrySetPath("");
    // Folders the test locked are opened again first, so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != decltype(it)(); ++it)
      if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // A registry of the test's own with no store in it: kvhost refuses one that is not there.
  void MakeRegistry() {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane"), 0);
  }

  // One endpoint of provider "P" of type "Core S3" in the registry.
  void WriteEndpoint(const std::string& host, const std::string& serial) {
    kv::RegistrySetPath(folder + "/registry.db");
    pwtest::WriteProviderEndpoint(u"P", u"E1", u"Core S3", host, serial);
  }

  // A value of the S3 core's settings, e.g. of the endpoint's section "Providers\Core S3\<serial>".
  void WriteSetting(const std::u16string& section, const char16_t* name, const std::u16string& value) {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\PailCore" + section).c_str()), 0);
    k.SetStringValue(name, value.c_str());
  }
  void WriteSetting(const std::u16string& section, const char16_t* name, DWORD value) {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\PailCore" + section).c_str()), 0);
    k.SetDWORDValue(name, value);
  }

  // Runs kvhost with the fixture's data, plug-ins and registry before args.
  Result Kvhost(const std::vector<std::string>& args, bool withGlobals = true) {
    std::vector<std::string> argv = {KVHOST_BINARY};
    if (withGlobals) argv.insert(argv.end(), {"--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines"});
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  // Runs the steps in order, each with the fixture's globals.
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string line;
      for (const std::string& a : step.args) line += (line.empty() ? "" : " ") + a;
      SCOPED_TRACE(line);
      const Result r = Kvhost(step.args);
      EXPECT_EQ(r.exit, step.exit) << r.err;
      EXPECT_EQ(r.out, step.out);
      if (step.err.empty())
        EXPECT_EQ(r.err, "");
      else
        EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
  }

  Result Run(const std::vector<std::string>& argv) {
    const std::string out = folder + "/.out", err = folder + "/.err";
    const pid_t pid = Spawn(argv, out, err);
    Result r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  // Starts kvhost as Run does, with its output in the files given, and does not wait for it. Its
  // input is `in` (a terminal's end, say) or else nothing: never the terminal a test binary was
  // started from, where a command that asks would wait for an answer nobody gives.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err, int in = -1) {
    kv::RegistrySetPath("");
    const bool drop = ::geteuid() == 0 && !asRoot;
    if (drop) GiveAway(folder);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(in >= 0 ? in : ::open("/dev/null", O_RDONLY), 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (beforeExec && !beforeExec()) _exit(125);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(126);
      ::setenv("KORVANE_REGISTRY", (folder + "/registry.db").c_str(), 1);
      // Events of the service go to standard error when there is no syslog to take them: a
      // run that went well has none.
      ::setenv("KORVANE_SYSLOG_SOCKET", (syslogSocket.empty() ? folder + "/no-syslog" : syslogSocket).c_str(), 1);
      ::unsetenv("KORVANE_HOST_DATA");
      ::unsetenv("KORVANE_PLUGINS");
      std::vector<std::string> staged;
      for (const auto& s : argv) staged.push_back(Staged(s));
      std::vector<char*> a;
      for (const auto& s : staged) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      _exit(127);
    }
    return pid;
  }

  // Runs kvhost with the fixture's globals and `args` while the proxy holds the requests whose
  // path holds `held`; once one is held the proxy goes, as a store that went away: nothing listens
  // at its port any more. Its exit status is -1 when it did not end within a minute (it was killed).
  Result RunAsTheStoreGoes(pwtest::FaultProxy& proxy, const std::string& held, const std::vector<std::string>& args);

  // A file of several blocks (src/a-big.bin) and one of a single request (src/b-small.bin) are
  // archived into `volume`; then the next archive runs with the first's upload held in the proxy
  // while both are rewritten in place (the same sizes, other bytes), a file after them to send.
  // Checks what every store shares (both fail as changed, the run goes on) and restores the volume
  // into back/, which must give the versions the catalogue lists. The volume's store takes one
  // connection (the caller's setting), so the small file waits on the big one; `block` is its
  // block size.
  void ExpectRewrittenWhileSentKeepsTheListedVersions(pwtest::FaultProxy& proxy, const std::string& volume,
                                                      std::size_t block);

  static void GiveAway(const std::string& path) {
    // A file given away already is left alone: a chown changes its change time, and an archive
    // running meanwhile would rightly take the file for one changed while it was read.
    struct stat owner {};
    const bool given = ::lstat(path.c_str(), &owner) == 0 && owner.st_uid == kNobody && owner.st_gid == kNobody;
    if (!given && ::lchown(path.c_str(), kNobody, kNobody) != 0) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec) || std::filesystem::is_symlink(path, ec)) return;
    struct stat st {};
    // A folder the test locked stays locked, and so does what is in it.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0700) == 0) return;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) GiveAway(e.path().string());
  }

  // An Azure storage account `account` of the blob plug-in: azurite's development account at its
  // path-style blob endpoint, new containers named with the prefix.
  // The storage account is azurite's development account unless storageAccount and key name another.
  void WriteAzureAccount(const std::string& account, const std::string& blobEndpoint, const std::string& prefix,
                         const std::string& storageAccount = "devstoreaccount1",
                         const std::string& key =
                             "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==") {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE,
                       (u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + CString::FromUtf8(account).Str())
                           .c_str()),
              0);
    k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
    k.SetStringValue(u"AccountName", CString::FromUtf8(storageAccount).GetString());
    k.SetStringValue(u"AccountKey", CString::FromUtf8(key).GetString());
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(blobEndpoint).GetString());
    k.SetStringValue(u"New Container Prefix", CString::FromUtf8(prefix).GetString());
  }

  // Another site (a data folder of its own, so a system of its own) writes a volume of that name
  // into the store. Its container's name, which is the volume's id text; empty when it failed.
  std::string VolumeOfAnotherSite(const std::string& name) {
    const std::string here = data;
    data = folder + "/site-" + name;
    const Result made = Kvhost({"create-volume", name, "--type", "Core S3"});
    const Result listed = Kvhost({"volumes"});
    data = here;
    EXPECT_EQ(made.exit, 0) << made.err;
    // name, type, endpoint, container
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = listed.out.find('\t', at)) != std::string::npos; at = tab + 1)
      fields.push_back(listed.out.substr(at, tab - at));
    EXPECT_GE(fields.size(), 4u) << listed.out;
    return made.exit == 0 && fields.size() >= 4 ? fields[3] : std::string();
  }

  // A socket folder of the test's own for `kvhost serve`, and this process an administrator of
  // it (root, or a member of the test's own group), as the services that send catalogue requests
  // are.
  void PrepareServe() {
    run = folder + "/run";
    std::filesystem::create_directories(run);
    ::setenv("KORVANE_RUN_DIR", run.c_str(), 1);
    if (::geteuid() == 0)
      ::unsetenv("KORVANE_ADMIN_GROUP");
    else
      ::setenv("KORVANE_ADMIN_GROUP", std::to_string(::getgid()).c_str(), 1);
  }

  // After PrepareServe: the processes this fixture spawns become administrators of its kvhost
  // serve too (its group), as a service that follows volume catalogues is: the mirror requests
  // are for administrators only.
  void SpawnedAreAdministrators() {
    ::setenv("KORVANE_ADMIN_GROUP", std::to_string(::geteuid() == 0 ? gid_t(kNobody) : ::getgid()).c_str(), 1);
  }

  // Starts `kvhost serve` with the fixture's data and plug-ins, and waits until its socket (in
  // $KORVANE_RUN_DIR) takes a connection, `wait` at most.
  // globals: more of kvhost's global options (--system-id ID for a host serve makes).
  void StartServe(std::chrono::seconds wait = std::chrono::seconds(30), const std::vector<std::string>& globals = {}) {
    std::vector<std::string> command = {KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS};
    command.insert(command.end(), globals.begin(), globals.end());
    command.push_back("serve");
    server = Spawn(command, folder + "/.serve.out", folder + "/.serve.err");
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      kv::CPipe probe;
      if (probe.Connect(u"\\\\.\\pipe\\Korvane.KVService") == ERROR_SUCCESS) return;
      int status = 0;
      if (::waitpid(server, &status, WNOHANG) == server) {
        server = 0;
        FAIL() << "kvhost serve ended: " << ReadAll(folder + "/.serve.err");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "kvhost serve did not open its socket: " << ReadAll(folder + "/.serve.err");
  }
  // Stops kvhost serve with SIGTERM; its exit status.
  int StopServe() {
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    server = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ends kvhost serve with SIGKILL, as a crash ends it: nothing of its own stop runs. StartServe
  // then starts it again on the same data folder and socket.
  void KillServe() {
    if (server <= 0) return;
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    server = 0;
  }

  void WriteFile(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path p = std::filesystem::path(folder) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }

  // Each path under the folder (relative to the test's) has the permission bits given.
  void ExpectModes(const std::string& relative, const std::map<std::string, mode_t>& bits) {
    for (const auto& [path, mode] : bits) {
      struct stat st {};
      ASSERT_EQ(::lstat((folder + "/" + relative + "/" + path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  }

  // Moves the modification time of every file under the folder (relative to the test's) ten
  // seconds back. An archive trusts a version's size and time only when its read began two
  // seconds or more after the file's modification: a test whose later run must find files
  // unchanged archives files older than that.
  void Age(const std::string& relative) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(folder) / relative)) {
      struct stat st {};
      if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
      const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 10, st.st_mtim.tv_nsec}};
      EXPECT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0) << e.path();
    }
  }

  std::string folder;
  std::string data;
  std::string run;   // the socket folder of PrepareServe
  pid_t server = 0;  // kvhost serve, while it runs
  std::string syslogSocket;  // set: the syslog socket of the next child, in place of none
  // Under root: the children stay root, as an administrator runs kvhost, and the test's files
  // keep their owners (nothing is given to "nobody").
  bool asRoot = false;
  // Set: run in each child after the fork, before it drops to "nobody" and starts the program (a
  // mount namespace of its own, say). The child of a process with threads: system calls only.
  // False ends the child with status 125.
  std::function<bool()> beforeExec;
};

// A folder of the test's own outside the test's folder (whose files the fixture gives to kvhost's
// user before each run), rwxr-xr-x, removed with what it holds when the object goes. Empty path:
// it could not be made.
struct ScratchFolder {
  explicit ScratchFolder(const std::string& prefix) {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) && ::chmod(t.c_str(), 0755) == 0) path = t;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string path;
};

inline std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Whether the text holds a syslog frame ("<27>1 2026-..."): what a person reads never does.
inline bool HasSyslogFrame(const std::string& text) {
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    std::size_t i = at + 1;
    while (i < text.size() && i - at <= 3 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i > at + 1 && text.compare(i, 3, ">1 ") == 0) return true;
  }
  return false;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Waits for a kvhost started with Spawn, `bound` at most: a run still going then hangs, and is
// killed. Its exit status, -1 for one that hung.
inline int WaitBounded(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until the proxy's log since its last mode change has `count` lines that hold `text`.
inline bool ProxyLogged(pwtest::FaultProxy& proxy, const std::string& text, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int seen = 0;
    for (const std::string& line : Lines(proxy.Control("/__log"))) seen += line.find(text) != std::string::npos;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline Result KvhostTest::RunAsTheStoreGoes(pwtest::FaultProxy& proxy, const std::string& held,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines"};
  argv.insert(argv.end(), args.begin(), args.end());
  proxy.Mode("hold " + held);
  const std::string out = folder + "/.gone-out", err = folder + "/.gone-err";
  const pid_t pid = Spawn(argv, out, err);
  EXPECT_TRUE(ProxyLogged(proxy, held, 1)) << "no request held";
  proxy.Stop();
  Result r;
  r.exit = WaitBounded(pid, std::chrono::seconds(60));
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

inline void KvhostTest::ExpectRewrittenWhileSentKeepsTheListedVersions(pwtest::FaultProxy& proxy,
                                                                       const std::string& volume, std::size_t block) {
  const std::size_t big = 2 * block + 4096, small = 64u << 10;
  WriteFile("src/a-big.bin", Bytes(big, 1));
  WriteFile("src/b-small.bin", Bytes(small, 1));
  Age("src");
  Result r = Kvhost({"archive", volume, folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  // The next versions, for the next run to send.
  WriteFile("src/a-big.bin", Bytes(big, 2));
  WriteFile("src/b-small.bin", Bytes(small, 2));
  Age("src");
  WriteFile("src/c-after.txt", "archived after them");
  proxy.Mode("hold a-big.bin");
  const std::string out = folder + "/.archive-out", err = folder + "/.archive-err";
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "lines", "archive",
                           volume, folder + "/src"},
                          out, err);
  const bool held = ProxyLogged(proxy, "a-big.bin", 1);
  // Rewritten in place: the same files, the same sizes, other bytes.
  for (const auto& [name, size] : {std::pair<const char*, std::size_t>{"a-big.bin", big}, {"b-small.bin", small}}) {
    const std::string bytes = Bytes(size, 3);
    std::fstream(folder + "/src/" + name, std::ios::in | std::ios::out | std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
  }
  proxy.Mode("pass");
  const int exit = WaitBounded(pid, std::chrono::seconds(120));
  ASSERT_TRUE(held) << ReadAll(err);
  const std::string said = ReadAll(err);
  const std::vector<std::string> lines = Lines(ReadAll(out));
  EXPECT_EQ(exit, 1) << said;
  for (const char* name : {"a-big.bin", "b-small.bin"})
    EXPECT_NE(said.find("kvhost: archive of \"" + std::string(name) + "\" failed: 0xC0000467 The file changed while it "
                        "was read: " + name + "; file changed as it was read (modified): not archived\n"),
              std::string::npos)
        << said;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Summary: files 1, bytes 19, failed 2, skipped 0, unchanged 0, ", 0), 0u)
      << lines.back();
  // path, size, version, block
  const std::vector<std::string> catalogue = Lines(Kvhost({"catalogue", volume}).out);
  for (const auto& [name, size] : {std::pair<std::string, std::size_t>{"a-big.bin", big}, {"b-small.bin", small}}) {
    const std::string listed = name + "\t" + std::to_string(size) + "\t1\t";
    EXPECT_EQ(std::count_if(catalogue.begin(), catalogue.end(),
                            [&](const std::string& line) { return line.rfind(listed, 0) == 0; }),
              1)
        << name << " is not listed at its first version";
  }

  r = Kvhost({"restore", volume, folder + "/back"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(ReadAll(folder + "/back/a-big.bin") == Bytes(big, 1)) << "a-big.bin is not the version listed";
  EXPECT_TRUE(ReadAll(folder + "/back/b-small.bin") == Bytes(small, 1)) << "b-small.bin is not the version listed";
  EXPECT_EQ(ReadAll(folder + "/back/c-after.txt"), "archived after them");
}

// What a run whose store stopped answering mid-run told on standard error: that the store did
// not answer, once and as it happened (before the run ended, when the failed files are told),
// each failed file once, never also as an event of its own, and progress short of 100%.
inline void ExpectStoreGoneTold(const std::string& said, const std::string& command) {
  const std::string note = "kvhost: warning: the store did not answer: ";
  const std::size_t told = said.find(note);
  EXPECT_NE(told, std::string::npos) << said;
  EXPECT_EQ(said.find(note, told + 1), std::string::npos) << "told twice\n" << said;
  const std::size_t failed = said.find("kvhost: " + command + " of \"");
  EXPECT_NE(failed, std::string::npos) << said;
  EXPECT_LT(told, failed) << "told after the run\n" << said;
  for (const std::string& line : Lines(said)) {
    // The run ends short of its list: its progress never shows it whole, files in flight or not.
    if (line.rfind(command + ": ", 0) == 0) {
      EXPECT_LT(std::atoi(line.c_str() + command.size() + 2), 100) << line;
    }
    const std::size_t at = line.find(" failed: 0x");
    if (line.rfind("kvhost: " + command + " of \"", 0) == 0 && at != std::string::npos) {
      EXPECT_EQ(said.find("kvhost: " + line.substr(at + 9)), std::string::npos) << "a failure told twice\n" << said;
    }
  }
}

// A file system of whole seconds (an 8 MiB ext4 image with 128-byte inodes) loop-mounted at
// `mount`, empty, for as long as the object lives. Mounting takes root and e2fsprogs: where it
// cannot be had, Unavailable() says why, for the test to skip.
class WholeSecondsMount {
 public:
  WholeSecondsMount(const std::string& image, const std::string& mount) : m_mount(mount) {
    if (::geteuid() != 0) {
      m_why = "mounting a file system of whole seconds takes root";
      return;
    }
    if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) {
      m_why = "mkfs.ext4 (e2fsprogs) is missing";
      return;
    }
    std::filesystem::create_directories(mount);
    std::ofstream(image).close();
    std::error_code ec;
    std::filesystem::resize_file(image, 8u << 20, ec);
    if (ec || std::system(("mkfs.ext4 -q -F -I 128 '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
      m_why = "mkfs.ext4 could not make the image";
      return;
    }
    if (std::system(("mount -o loop '" + image + "' '" + mount + "' >/dev/null 2>&1").c_str()) != 0) {
      m_why = "the image could not be loop-mounted here";
      return;
    }
    m_mounted = true;
    std::filesystem::remove(mount + "/lost+found", ec);
  }
  ~WholeSecondsMount() {
    if (m_mounted &&
        std::system(("umount '" + m_mount + "' 2>/dev/null || umount -l '" + m_mount + "'").c_str()) != 0)
      ADD_FAILURE() << "could not unmount " << m_mount;
  }
  WholeSecondsMount(const WholeSecondsMount&) = delete;
  WholeSecondsMount& operator=(const WholeSecondsMount&) = delete;
  const std::string& Unavailable() const { return m_why; }

 private:
  std::string m_mount;
  std::string m_why;
  bool m_mounted = false;
};

}  // namespace hosttest
