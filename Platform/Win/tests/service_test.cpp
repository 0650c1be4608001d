// Service control over systemd: the unit written by install (checked by systemd's own verifier),
// remove stopping the process that serves the service's pipe, and the signal thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/Pipe.h"
#include "Win/ServiceControl.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Before main and so before any thread: every thread of this test program keeps SIGTERM and
// SIGINT blocked, so a signal sent to the process can only be taken by the signal thread.
const bool g_blocked = [] {
  kv::BlockStopSignals();
  return true;
}();

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvservice.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    fs::create_directories(Units());
    setenv("KORVANE_UNIT_DIR", Units().c_str(), 1);
    setenv("KORVANE_RUN_DIR", (m_dir + "/run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string Units() const { return m_dir + "/units"; }

  // systemd's verifier on one unit file: its exit code, and what it said in `out`.
  int Verify(const std::string& unit, std::string* out) {
    std::string cmd = "systemd-analyze verify '" + unit + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) *out += buf;
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A stand-in for the running service: a child process that serves the service's pipe and
  // then waits; with `ignoreTerm` it will not stop.
  pid_t StartServing(const std::u16string& serviceName, bool ignoreTerm) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
      kv::CPipeServer server;
      std::u16string name = u"\\\\.\\pipe\\Korvane." + serviceName;
      char ok = server.Listen(name.c_str()) == ERROR_SUCCESS ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok) {
      close(ready[0]);
      return -1;
    }
    close(ready[0]);
    return child;
  }

  std::string m_dir;
};

// The lines of a unit that start with `key=`, in order.
std::vector<std::string> Lines(const std::string& text, const std::string& key) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + "=") == 0) found.push_back(line.substr(key.size() + 1));
  return found;
}

bool HasSystemdAnalyze() { return std::system("command -v systemd-analyze >/dev/null 2>&1") == 0; }

TEST_F(ServiceTest, InstallWritesAUnitThatSystemdAccepts) {
  // A program path with a space, a percent sign and a dollar sign: each must reach systemd as
  // written, which the verifier proves by finding the program.
  std::string dir = m_dir + "/Program Files";
  fs::create_directories(dir);
  std::string program = dir + "/Blob%Tide$1";
  fs::copy_file("/bin/true", program);
  chmod(program.c_str(), 0755);
  // The environment of the install, a relative path among it, and a variable that means
  // nothing to a running service (the unit folder).
  std::vector<std::string> others;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("KORVANE_", 0) == 0 && entry.rfind("KORVANE_UNIT_DIR=", 0) != 0 &&
        entry.rfind("KORVANE_RUN_DIR=", 0) != 0)
      others.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : others) unsetenv(name.c_str());
  const std::string cwd = fs::current_path();
  fs::current_path(m_dir);
  setenv("KORVANE_REGISTRY", "reg/registry.db", 1);
  setenv("KORVANE_KEYSTORE", (m_dir + "/keys").c_str(), 1);
  setenv("KORVANE_ADMIN_GROUP", "kvadmins", 1);

  kv::ServiceUnit archiveHost = kv::StandardServiceUnit("KVService", "Korvane archive host", {"/bin/true", "serve"});
  kv::ServiceUnit unit = kv::StandardServiceUnit("KVBlobTide", "Korvane BlobTide", {program, "-x", "$HOME 100%"});
  fs::current_path(cwd);
  unit.needs.push_back(kv::kArchiveHostUnit);
  unit.writable.push_back(m_dir + "/log");
  unit.capabilities = {"CAP_DAC_READ_SEARCH"};
  kv::ServiceInstallReport report;
  ASSERT_EQ(kv::InstallServiceUnit(archiveHost), ERROR_SUCCESS);
  ASSERT_EQ(kv::InstallServiceUnit(unit, &report), ERROR_SUCCESS) << report.failedPath;
  const std::string path = Units() + "/KVBlobTide.service";
  EXPECT_EQ(report.unitPath, path);
  const std::string text = ReadAll(path);

  EXPECT_EQ(Lines(text, "Description"), std::vector<std::string>{"Korvane BlobTide"});
  EXPECT_EQ(Lines(text, "Type"), std::vector<std::string>{"notify"});
  EXPECT_EQ(Lines(text, "ExecStart"),
            std::vector<std::string>{"\"" + m_dir + "/Program Files/Blob%%Tide$1\" \"-x\" \"$$HOME 100%%\""});
  EXPECT_EQ(Lines(text, "Requires"), std::vector<std::string>{"KVService.service"});
  EXPECT_EQ(Lines(text, "After"), std::vector<std::string>{"KVService.service network-online.target"});
  EXPECT_EQ(Lines(text, "Restart"), std::vector<std::string>{"on-failure"});
  EXPECT_EQ(Lines(text, "RestartSec"), std::vector<std::string>{"5s"});
  EXPECT_EQ(Lines(text, "Environment"),
            (std::vector<std::string>{"\"KORVANE_ADMIN_GROUP=kvadmins\"", "\"KORVANE_KEYSTORE=" + m_dir + "/keys\"",
                                      "\"KORVANE_REGISTRY=" + m_dir + "/reg/registry.db\"",
                                      "\"KORVANE_RUN_DIR=" + m_dir + "/run\""}));
  // What it writes: the registry's folder, the key store, the socket folder and its log folder,
  // made when missing; nothing else.
  EXPECT_EQ(Lines(text, "ReadWritePaths"),
            (std::vector<std::string>{"\"" + m_dir + "/keys\"", "\"" + m_dir + "/log\"", "\"" + m_dir + "/reg\"",
                                      "\"" + m_dir + "/run\""}));
  for (const char* made : {"/keys", "/log", "/reg", "/run"}) EXPECT_TRUE(fs::is_directory(m_dir + made)) << made;
  EXPECT_EQ(fs::status(m_dir + "/keys").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Lines(text, "ProtectSystem"), std::vector<std::string>{"strict"});
  EXPECT_EQ(Lines(text, "NoNewPrivileges"), std::vector<std::string>{"yes"});
  // Root, but with only the capabilities named for it: none unless the service names some.
  EXPECT_EQ(Lines(text, "CapabilityBoundingSet"), std::vector<std::string>{"CAP_DAC_READ_SEARCH"});
  EXPECT_EQ(Lines(ReadAll(Units() + "/KVService.service"), "CapabilityBoundingSet"), std::vector<std::string>{""});
  EXPECT_EQ(Lines(text, "RestrictAddressFamilies"), std::vector<std::string>{"AF_UNIX AF_INET AF_INET6"});
  EXPECT_EQ(Lines(text, "UMask"), std::vector<std::string>{"0077"});
  EXPECT_EQ(Lines(text, "SystemCallFilter"), std::vector<std::string>{"@system-service"});
  EXPECT_EQ(Lines(text, "LockPersonality"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Lines(text, "MemoryDenyWriteExecute"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Lines(text, "ProtectHome"), std::vector<std::string>{"yes"});
  // Its files are in /tmp here: a private /tmp would hide them.
  EXPECT_TRUE(Lines(text, "PrivateTmp").empty());
  EXPECT_EQ(Lines(text, "WantedBy"), std::vector<std::string>{"multi-user.target"});
  std::string link = Units() + "/multi-user.target.wants/KVBlobTide.service";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), path);

  if (HasSystemdAnalyze()) {
    for (const std::string& checked : {path, Units() + "/KVService.service"}) {
      std::string said;
      EXPECT_EQ(Verify(checked, &said), 0) << said << ReadAll(checked);
    }
  }

  // Installing again replaces both.
  unit.description = "Korvane BlobTide 2";
  ASSERT_EQ(kv::InstallServiceUnit(unit), ERROR_SUCCESS);
  EXPECT_EQ(Lines(ReadAll(path), "Description"), std::vector<std::string>{"Korvane BlobTide 2"});

  // A failure names what could not be written.
  unit.name = "bad/name";
  EXPECT_EQ(kv::InstallServiceUnit(unit), ERROR_INVALID_NAME);
  unit.name = "KVBlobTide";
  // A folder that cannot be made is told, and the service starts without it.
  std::ofstream(m_dir + "/file") << "x";
  unit.writable.push_back(m_dir + "/file/logs");
  ASSERT_EQ(kv::InstallServiceUnit(unit, &report), ERROR_SUCCESS);
  ASSERT_EQ(report.absentFolders.size(), 1u);
  EXPECT_EQ(report.absentFolders[0].first, m_dir + "/file/logs");
  EXPECT_NE(ReadAll(path).find("ReadWritePaths=\"-" + m_dir + "/file/logs\"\n"), std::string::npos);
  unit.writable.pop_back();
  setenv("KORVANE_UNIT_DIR", (m_dir + "/missing").c_str(), 1);
  EXPECT_EQ(kv::InstallServiceUnit(unit, &report), ERROR_PATH_NOT_FOUND);
  // The unit folder is what is missing: nothing is made for the unit.
  EXPECT_EQ(report.failedPath, m_dir + "/missing");
  unsetenv("KORVANE_REGISTRY");
  unsetenv("KORVANE_KEYSTORE");
  unsetenv("KORVANE_ADMIN_GROUP");
}

// Where a service's folders lie decides how the unit names them: systemd makes those under its
// own roots itself, home folders stay visible (read-only) only when the service lives there, and
// /tmp is private only when nothing of the service is in it.
TEST_F(ServiceTest, TheUnitNamesFoldersAsSystemdKeepsThem) {
  struct Case {
    const char* what;
    std::vector<std::string> command, writable;
    std::vector<std::string> expected;  // the lines about folders, in the unit's order
  } cases[] = {
      {"the system's own places",
       {"/usr/bin/kvhost", "serve"},
       {"/var/lib/korvane", "/var/lib/korvane/host", "/var/lib/korvane/keys", "/var/log/korvane", "/run/korvane",
        "/srv/archive/"},
       {"StateDirectory=korvane", "LogsDirectory=korvane", "RuntimeDirectory=korvane",
        "RuntimeDirectoryPreserve=yes", "ReadWritePaths=\"/srv/archive\"", "ProtectHome=yes", "PrivateTmp=yes"}},
      {"a build in a home folder",
       {"/home/op/korvane/build/bin/BlobTide"},
       {"/var/lib/korvane", "/home/op/korvane/state", "/run/user/1000/korvane"},
       {"StateDirectory=korvane", "ReadWritePaths=\"/home/op/korvane/state\"",
        "ReadWritePaths=\"/run/user/1000/korvane\"", "ProtectHome=read-only", "PrivateTmp=yes"}},
      {"files in /tmp", {"/usr/bin/BlobTide"}, {"/tmp/kv/run", "/var/cache/korvane"},
       {"CacheDirectory=korvane", "ReadWritePaths=\"/tmp/kv/run\"", "ProtectHome=yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::ServiceUnit unit;
    unit.name = "KVTest";
    unit.description = "test";
    unit.command = c.command;
    unit.writable = c.writable;
    std::vector<std::string> got;
    std::istringstream in(kv::ServiceUnitText(unit));
    for (std::string line; std::getline(in, line);)
      for (const char* key : {"StateDirectory=", "LogsDirectory=", "CacheDirectory=", "RuntimeDirectory",
                              "ReadWritePaths=", "ProtectHome=", "PrivateTmp="})
        if (line.rfind(key, 0) == 0) got.push_back(line);
    EXPECT_EQ(got, c.expected);
  }
}

// systemd's own measure of what the unit leaves the service, installed outside /tmp (so with a
// private /tmp): 2.0 or less, where an unhardened root service scores 9.6. What is left is
// mostly the network and running as root.
TEST_F(ServiceTest, TheUnitScoresAsHardenedInSystemdsSecurityCheck) {
  if (!HasSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  kv::ServiceUnit unit = kv::StandardServiceUnit("KVScored", "Korvane scored", {"/bin/true"});
  unit.writable = {"/var/lib/korvane", "/var/log/korvane", "/run/korvane"};
  unit.environment.clear();
  ASSERT_EQ(kv::InstallServiceUnit(unit), ERROR_SUCCESS);
  std::string said;
  FILE* p = popen(("systemd-analyze security --offline=true --no-pager '" + Units() + "/KVScored.service' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) said += buf;
  pclose(p);
  const std::size_t at = said.find("Overall exposure level for KVScored.service: ");
  ASSERT_NE(at, std::string::npos) << said;
  const double score = std::strtod(said.c_str() + at + std::strlen("Overall exposure level for KVScored.service: "), nullptr);
  EXPECT_LE(score, 2.0) << said;
}

TEST_F(ServiceTest, RemoveStopsTheServingProcessAndDeletesTheUnit) {
  ASSERT_EQ(kv::InstallServiceUnit(kv::StandardServiceUnit("KVTest", "Korvane Test", {"/bin/true"})), ERROR_SUCCESS);
  pid_t child = StartServing(u"KVTest", false);
  ASSERT_GT(child, 0);
  pid_t stopped = 0;
  ASSERT_EQ(kv::RemoveServiceUnit(u"KVTest", 30000, &stopped), ERROR_SUCCESS);
  EXPECT_EQ(stopped, child);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WNOHANG), child);  // it had ended when remove returned
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(Units() + "/KVTest.service"));
  EXPECT_FALSE(fs::is_symlink(Units() + "/multi-user.target.wants/KVTest.service"));

  std::string missing;
  EXPECT_EQ(kv::RemoveServiceUnit(u"KVTest", 1000, nullptr, &missing), kv::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(missing, Units() + "/KVTest.service");
}

// What a remove says of systemd's reload: the unit is gone, so nothing is to be copied or done
// first; an install's unit is to be read before it starts.
TEST_F(ServiceTest, RemoveAndInstallSayWhatIsLeftToDoForSystemd) {
  const std::string removed = "Removed KVTest: " + Units() + "/KVTest.service\n";
  struct Case {
    kv::ServiceReload reload;
    std::string afterRemove;
    std::string inInstall;
  } cases[] = {
      {kv::ServiceReload::Reloaded, "systemd has read its units again (systemctl daemon-reload).\n",
       "systemd has read its units again (systemctl daemon-reload).\n"},
      {kv::ServiceReload::Failed, "systemctl daemon-reload failed: denied\nRun it again once that is mended.\n",
       "systemctl daemon-reload failed: denied\nRun it again once that is mended.\n"},
      {kv::ServiceReload::NoManager,
       "systemd does not run here; where it runs, run systemctl daemon-reload so that it forgets the unit.\n",
       "systemd does not run here; where it runs, run systemctl daemon-reload first.\n"},
      {kv::ServiceReload::OtherFolder,
       "systemd does not read units from " + Units() +
           " (KORVANE_UNIT_DIR): delete the unit from /etc/systemd/system too, then run systemctl daemon-reload.\n",
       "systemd does not read units from " + Units() +
           " (KORVANE_UNIT_DIR): copy the unit to /etc/systemd/system and run systemctl daemon-reload.\n"},
  };
  const kv::ServiceUnit unit = kv::StandardServiceUnit("KVTest", "Korvane Test", {"/bin/true"});
  kv::ServiceInstallReport report;
  report.unitPath = Units() + "/KVTest.service";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterRemove);
    EXPECT_EQ(kv::ServiceRemovedText("KVTest", 0, c.reload, "denied"), removed + c.afterRemove);
    EXPECT_NE(kv::ServiceInstalledText(unit, report, c.reload, "denied").find(c.inInstall), std::string::npos);
  }
}

TEST_F(ServiceTest, RemoveDeletesAServiceThatDoesNotStop) {
  ASSERT_EQ(kv::InstallServiceUnit(kv::StandardServiceUnit("KVStubborn", "Korvane Stubborn", {"/bin/true"})),
            ERROR_SUCCESS);
  pid_t child = StartServing(u"KVStubborn", true);
  ASSERT_GT(child, 0);
  pid_t stopped = 0;
  ASSERT_EQ(kv::RemoveServiceUnit(u"KVStubborn", 1000, &stopped), ERROR_SUCCESS);
  EXPECT_EQ(stopped, child);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still running
  EXPECT_FALSE(fs::exists(Units() + "/KVStubborn.service"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Not running at all: just deleted.
  ASSERT_EQ(kv::InstallServiceUnit(kv::StandardServiceUnit("KVIdle", "Korvane Idle", {"/bin/true"})), ERROR_SUCCESS);
  ASSERT_EQ(kv::RemoveServiceUnit(u"KVIdle", 1000, &stopped), ERROR_SUCCESS);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(fs::exists(Units() + "/KVIdle.service"));
}

TEST_F(ServiceTest, StopSignalsReachTheSignalThreadNotAHandler) {
  std::atomic<int> calls{0}, last{0};
  std::atomic<bool> onSignalThread{false};
  std::thread::id main = std::this_thread::get_id();
  kv::CStopSignalThread signals;
  signals.Start([&](int sig) {
    onSignalThread = std::this_thread::get_id() != main;
    last = sig;
    ++calls;
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int before = calls;
    kill(getpid(), sig);  // to the process: only the signal thread takes it
    while (calls == before) std::this_thread::yield();
    EXPECT_EQ(last, sig);
  }
  EXPECT_TRUE(onSignalThread);
  signals.End();
  EXPECT_EQ(calls, 3);
}

TEST_F(ServiceTest, NotificationsGoToTheManagersSocketOnly) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(kv::RunningUnderServiceManager());
  EXPECT_EQ(kv::NotifyServiceManager("READY=1"), 0);
}

}  // namespace
