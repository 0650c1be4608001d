// The service program run as systemd runs it: a real process with a notification socket,
// stopped by SIGTERM, its API socket answered meanwhile; failing bodies; install and remove
// through its command line; a refused switch.
#include <gtest/gtest.h>

#include "shell_util.h"

namespace {

using shelltest::FixtureService;
namespace fs = std::filesystem;

class ShellProcessTest : public ::testing::Test {
 protected:
  shelltest::TestFolders m_folders;
  loggertest::TestRegistry m_registry;
  shelltest::SyslogCollector m_syslog;
};

TEST_F(ShellProcessTest, RunsUnderSystemdAnswersItsSocketAndStopsOnSigterm) {
  FixtureService service;
  service.Start("run");
  ASSERT_TRUE(service.WaitForNote("READY=1"));
  kv::CPipe client;
  ASSERT_EQ(service.ConnectApi(client), ERROR_SUCCESS);
  // The body traced a line (after the framework's own): the trace read returns it with its
  // source, whose name the second request resolves.
  std::uint64_t cookie = 0;
  for (int attempt = 0; attempt < 100 && !cookie; ++attempt) {
    auto read = shelltest::Exchange(client, shelltest::TraceReadRequest(7, 0, 1000, 4096));
    ASSERT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.tag, 7u);
    EXPECT_EQ(read.status, 0);
    ASSERT_GE(read.data.size(), 8u);
    for (size_t at = 8; at + 40 <= read.data.size(); at += 40 + kv::GetU32(&read.data[at + 32])) {
      if (kv::GetU32(&read.data[at + 16]) == 0x000A0001u) cookie = kv::GetU64(&read.data[at + 24]);
    }
  }
  ASSERT_NE(cookie, 0u) << "the body's line never came";
  auto name = shelltest::Exchange(client, shelltest::SourceNameRequest(8, cookie));
  ASSERT_EQ(name.result, ERROR_SUCCESS);
  EXPECT_EQ(name.status, 0);
  ASSERT_EQ(name.data.size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&name.data[8])), "FixtureService");

  service.Signal(SIGTERM);
  EXPECT_TRUE(service.WaitForNote("STOPPING=1"));
  EXPECT_EQ(service.WaitForExit(), 0) << service.Stderr();
  EXPECT_TRUE(service.WaitForNote("STATUS=Stopped"));
  EXPECT_FALSE(fs::exists(service.SocketPath()));
  // The connected client sees the end rather than hanging.
  std::vector<BYTE> m;
  EXPECT_EQ(client.ReadMessage(m, nullptr, 5000), ERROR_BROKEN_PIPE);
  // The stop was logged, and so was the start.
  EXPECT_NE(m_syslog.Find("was asked to stop").find("Korvane KVFixture"),
            std::string::npos);
}

// A body that ends by itself ends the service: its API socket closes with it, and the process
// ends with 0 after success and with 1 after any failure, a message error included, whose code
// systemd is told (and the event log gets) although a message error carries no code of its own.
TEST_F(ShellProcessTest, TheBodysEndIsTheServicesEnd) {
  struct Case {
    const char* body;
    int exitCode;
    const char* status;  // the last STATUS= line
    const char* logged;  // in syslog; nullptr: nothing asked
  } cases[] = {
      {"return", 0, "STATUS=Stopped", nullptr},
      {"fail", 1, "STATUS=Failed: 0xC00A0001 The fixture body failed: on purpose.",
       "The fixture body failed: on purpose."},
      {"oserror", 1, "STATUS=Failed: 0x00000005", "System error 5"},
      {"throw", 1, "STATUS=Failed: 0xC0000068", "fixture body threw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FixtureService service;
    service.Start(c.body);
    EXPECT_EQ(service.WaitForExit(), c.exitCode) << service.Stderr();
    EXPECT_TRUE(service.WaitForNote("READY=1"));
    EXPECT_TRUE(service.WaitForNote(c.status, 2000));
    EXPECT_FALSE(fs::exists(service.SocketPath()));
    if (c.logged) {
      EXPECT_NE(m_syslog.Find(c.logged), "");
    }
  }
}

TEST_F(ShellProcessTest, InstallAndRemoveThroughTheCommandLine) {
  FixtureService program;
  std::string unit = m_folders.Units() + "/KVFixture.service";
  // Either prefix and any letter case.
  for (const char* install : {"-install", "/INSTALL"}) {
    program.Start("run", {install}, false);
    ASSERT_EQ(program.WaitForExit(), 0) << program.Stderr();
    ASSERT_TRUE(fs::exists(unit)) << install;
  }
  std::string said;
  {
    FILE* p = popen(("systemd-analyze verify '" + unit + "' 2>&1").c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof buf, p)) said += buf;
    EXPECT_EQ(pclose(p), 0) << said;
  }
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("ExecStart=\"" + program.Program() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Korvane KVFixture\n"), std::string::npos) << text;

  // The running service is stopped by remove, which then deletes the unit.
  FixtureService running;
  running.Start("run");
  ASSERT_TRUE(running.WaitForNote("READY=1"));
  program.Start("run", {"/Remove"}, false);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  EXPECT_EQ(running.WaitForExit(100), 0);  // it had ended when remove returned
  EXPECT_FALSE(fs::exists(unit));
}

// From a terminal, "debug" runs the service in the program while the activity display is open;
// the display's end (here the end of its input) stops it. Nothing is told to systemd.
TEST_F(ShellProcessTest, DebugRunsTheServiceWhileTheDisplayIsOpen) {
  struct Case {
    const char* body;
    int exitCode;
  } cases[] = {{"run", 0}, {"fail", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FixtureService service;
    service.Start(c.body, {"/DEBUG"}, false);
    EXPECT_EQ(service.WaitForExit(), c.exitCode) << service.Stderr();
    EXPECT_TRUE(service.Notes().empty());
    EXPECT_FALSE(fs::exists(service.SocketPath()));
  }
  EXPECT_NE(m_syslog.Find("The fixture body failed"), "");
}

// The first argument not understood is named, and nothing runs: not the display, not the service
// of a "-debug" beside it. A switch typed without its "-" is one of them.
TEST_F(ShellProcessTest, AnUnknownArgumentIsRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    bool underSystemd;
    const char* named;
    const char* notNamed;
  } cases[] = {
      {{"-bogus", "/other"}, false, "'bogus'", "other"},
      {{"debug"}, false, "'debug'", nullptr},
      {{"-debug", "extra"}, false, "'extra'", nullptr},
      {{"install"}, true, "'install'", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    FixtureService service;
    service.Start("run", c.args, c.underSystemd);
    EXPECT_EQ(service.WaitForExit(), 2);
    const std::string err = service.Stderr();
    EXPECT_NE(err.find("invalid command line parameter " + std::string(c.named)), std::string::npos) << err;
    if (c.notNamed) {
      EXPECT_EQ(err.find(c.notNamed), std::string::npos) << err;
    }
    EXPECT_TRUE(service.Notes().empty());
    EXPECT_FALSE(fs::exists(service.SocketPath()));
  }
}

}  // namespace
