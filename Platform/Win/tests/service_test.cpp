// Service control over systemd: the unit written by install (checked by systemd's own verifier),
// remove stopping the process that serves the service's pipe, and the signal thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Win/ErrorCodes.h"
#include "Win/Pipe.h"
#include "Win/ServiceControl.h"

namespace fs = std::filesystem;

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

TEST_F(ServiceTest, InstallWritesAUnitThatSystemdAccepts) {
  // A program path with a space, a percent sign and a dollar sign: each must reach systemd as
  // written, which the verifier proves by finding the program.
  std::string dir = m_dir + "/Program Files";
  fs::create_directories(dir);
  std::string program = dir + "/Blob%Tide$1";
  fs::copy_file("/bin/true", program);
  chmod(program.c_str(), 0755);

  ASSERT_EQ(kv::InstallServiceUnit(u"KVBlobTide", u"Korvane BlobTide", program), ERROR_SUCCESS);
  std::string unit = Units() + "/KVBlobTide.service";
  const std::string expected =
      "[Unit]\n"
      "Description=Korvane BlobTide\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"" + m_dir + "/Program Files/Blob%%Tide$1\"\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(ReadAll(unit), expected);
  std::string link = Units() + "/multi-user.target.wants/KVBlobTide.service";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), unit);

  std::string said;
  EXPECT_EQ(Verify(unit, &said), 0) << said;

  // Installing again replaces both.
  ASSERT_EQ(kv::InstallServiceUnit(u"KVBlobTide", u"Korvane BlobTide 2", program), ERROR_SUCCESS);
  EXPECT_NE(ReadAll(unit).find("Description=Korvane BlobTide 2\n"), std::string::npos);

  EXPECT_EQ(kv::InstallServiceUnit(u"bad/name", u"x", program), ERROR_INVALID_NAME);
  setenv("KORVANE_UNIT_DIR", (m_dir + "/missing").c_str(), 1);
  EXPECT_EQ(kv::InstallServiceUnit(u"KVBlobTide", u"x", program), ERROR_PATH_NOT_FOUND);
}

TEST_F(ServiceTest, RemoveStopsTheServingProcessAndDeletesTheUnit) {
  ASSERT_EQ(kv::InstallServiceUnit(u"KVTest", u"Korvane Test", "/bin/true"), ERROR_SUCCESS);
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

  EXPECT_EQ(kv::RemoveServiceUnit(u"KVTest"), kv::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, RemoveDeletesAServiceThatDoesNotStop) {
  ASSERT_EQ(kv::InstallServiceUnit(u"KVStubborn", u"Korvane Stubborn", "/bin/true"),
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
  ASSERT_EQ(kv::InstallServiceUnit(u"KVIdle", u"Korvane Idle", "/bin/true"), ERROR_SUCCESS);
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
  for (int sig : {SIGTERM, SIGINT}) {
    int before = calls;
    kill(getpid(), sig);  // to the process: only the signal thread takes it
    while (calls == before) std::this_thread::yield();
    EXPECT_EQ(last, sig);
  }
  EXPECT_TRUE(onSignalThread);
  signals.End();
  EXPECT_EQ(calls, 2);
}

TEST_F(ServiceTest, NotificationsGoToTheManagersSocketOnly) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(kv::RunningUnderServiceManager());
  EXPECT_EQ(kv::NotifyServiceManager("READY=1"), 0);
}

}  // namespace
