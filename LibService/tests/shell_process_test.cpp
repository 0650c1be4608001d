// The service program run as systemd runs it: a real process with a notification socket,
// stopped by SIGTERM and not by SIGHUP, its API socket answered meanwhile; failing bodies; install
// and remove through its command line, and their failures told in words; debug mode from a
// script and as a terminal's background job; a refused switch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>

#include <regex>

#include "Win/ServiceControl.h"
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
// Nobody asked it to stop, and its log does not say so: it tells the error, or that the service
// ended by itself.
TEST_F(ShellProcessTest, TheBodysEndIsTheServicesEnd) {
  struct Case {
    const char* body;
    int exitCode;
    const char* status;  // the last STATUS= line
    const char* logged;  // in syslog; nullptr: nothing asked
  } cases[] = {
      {"return", 0, "STATUS=Stopped: ended by itself: it had nothing more to do",
       "The service Korvane KVFixture has ended by itself: it had nothing more to do."},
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
  EXPECT_EQ(m_syslog.Find("was asked to stop", 500), "");
}

// A registry that is not there (KORVANE_REGISTRY mistyped) is refused before the service runs and
// is not made: the process ends with 1 and systemd's status line names the file.
TEST_F(ShellProcessTest, AMissingRegistryIsRefusedAndNotMade) {
  FixtureService service;
  const std::string registry = kv::RegistryPath();
  const std::string mistyped = service.Root() + "/registry-mistyped.db";
  setenv("KORVANE_REGISTRY", mistyped.c_str(), 1);
  service.Start("run");
  setenv("KORVANE_REGISTRY", registry.c_str(), 1);
  EXPECT_EQ(service.WaitForExit(), 1) << service.Stderr();
  EXPECT_TRUE(service.WaitForNote("STATUS=Failed: 0x00000002 The registry " + mistyped + " does not exist", 2000))
      << (service.Notes().empty() ? std::string("no note") : service.Notes().back());
  EXPECT_FALSE(fs::exists(mistyped));
  EXPECT_FALSE(service.WaitForNote("READY=1", 0));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// systemd's checker on a unit; what it said when it found fault, empty when none.
std::string VerifyUnit(const std::string& unit) {
  std::string said;
  FILE* p = popen(("systemd-analyze verify '" + unit + "' 2>&1").c_str(), "r");
  char buf[512];
  while (fgets(buf, sizeof buf, p)) said += buf;
  return pclose(p) == 0 ? std::string() : said + "(failed)";
}

TEST_F(ShellProcessTest, InstallAndRemoveThroughTheCommandLine) {
  FixtureService program;
  std::string unit = m_folders.Units() + "/KVFixture.service";
  // The unit it needs, as kvhost install-service writes it.
  ASSERT_EQ(kv::InstallServiceUnit(kv::StandardServiceUnit("KVService", "Korvane archive host", {"/bin/true"})),
            ERROR_SUCCESS);
  // Either prefix and any letter case.
  for (const char* install : {"-install", "/INSTALL"}) {
    program.Start("run", {install}, false);
    ASSERT_EQ(program.WaitForExit(), 0) << program.Stderr();
    ASSERT_TRUE(fs::exists(unit)) << install;
    // Where the unit went and how to start it; systemd does not read a test's unit folder.
    const std::string said = program.Stdout();
    EXPECT_NE(said.find("Installed KVFixture: " + unit + " (started at boot, after KVService.service)\n"),
              std::string::npos) << said;
    EXPECT_NE(said.find("systemctl daemon-reload"), std::string::npos) << said;
    EXPECT_NE(said.find("Start it with: systemctl start KVFixture\n"), std::string::npos) << said;
    EXPECT_EQ(program.Stderr(), "");
  }
  EXPECT_EQ(VerifyUnit(unit), "");
  const std::string text = ReadFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + program.Program() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Korvane KVFixture\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Requires=KVService.service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  // The registry the test's install saw is the one the service will use.
  EXPECT_NE(text.find("Environment=\"KORVANE_REGISTRY=" + kv::RegistryPath() + "\"\n"), std::string::npos) << text;

  // The running service is stopped by remove, which then deletes the unit.
  FixtureService running;
  running.Start("run");
  ASSERT_TRUE(running.WaitForNote("READY=1"));
  program.Start("run", {"/Remove"}, false);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
  EXPECT_EQ(running.WaitForExit(100), 0);  // it had ended when remove returned
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_NE(program.Stdout().find("Removed KVFixture: " + unit + "\nStopped the running service (process "),
            std::string::npos) << program.Stdout();
  // After a removal systemd is to forget the unit: nothing is to be copied or done first.
  const std::string removed = program.Stdout();
  EXPECT_NE(removed.find("systemctl daemon-reload"), std::string::npos) << removed;
  EXPECT_EQ(removed.find("first"), std::string::npos) << removed;
  EXPECT_EQ(removed.find("copy the unit"), std::string::npos) << removed;
}

// What install and remove could not do is told on the terminal in words that name the unit or
// the folder, although a syslog socket takes the event too.
TEST_F(ShellProcessTest, InstallAndRemoveErrorsNameWhatFailedOnTheTerminal) {
  FixtureService program;
  const std::string units = m_folders.Units();
  struct Case {
    const char* what;
    std::string unitFolder;
    const char* command;
    std::string said;   // on standard error
    std::string event;  // in syslog
  } cases[] = {
      {"remove of a service not installed", units, "-remove",
       "KVFixture is not installed: there is no unit " + units + "/KVFixture.service",
       "KVFixture is not installed"},
      {"install into a folder that is not there", units + "/missing", "-install",
       "The unit folder " + units + "/missing does not exist: make it, or set KORVANE_UNIT_DIR to the folder "
       "systemd reads its units from",
       "The unit folder " + units + "/missing does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("KORVANE_UNIT_DIR", c.unitFolder.c_str(), 1);
    program.Start("run", {c.command}, false);
    EXPECT_EQ(program.WaitForExit(), 1);
    EXPECT_EQ(program.Stderr(), "shell_fixture_service: " + c.said + "\n");
    EXPECT_EQ(program.Stdout(), "");
    EXPECT_NE(m_syslog.Find(c.event), "");
  }
  setenv("KORVANE_UNIT_DIR", units.c_str(), 1);
}

// SIGHUP asks a daemon to read its settings again. The service reads them only when it starts:
// it goes on, says so in its log, and still stops on SIGTERM.
TEST_F(ShellProcessTest, AServiceGoesOnAfterSighup) {
  FixtureService service;
  service.Start("run");
  ASSERT_TRUE(service.WaitForNote("READY=1"));
  service.Signal(SIGHUP);
  EXPECT_NE(m_syslog.Find("was sent SIGHUP and goes on"), "");
  kv::CPipe client;
  EXPECT_EQ(service.ConnectApi(client), ERROR_SUCCESS) << "the service ended on SIGHUP";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitForExit(), 0) << service.Stderr();
  EXPECT_TRUE(service.WaitForNote("STATUS=Stopped"));
}

// "debug" runs the service in the program while the activity display shows it; nothing is told
// to systemd. From a script (standard input /dev/null, no terminal) it runs until it is stopped,
// not until the end of its input; a service that ends by itself ends the display and the
// program, and says why on the terminal; SIGHUP, the end of the terminal it ran at, stops it as
// SIGTERM does.
TEST_F(ShellProcessTest, DebugRunsUntilStoppedOrUntilTheServiceEnds) {
  const std::string fifo = m_folders.Units() + "/../keys";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so the display's input never ends.
  const int keys = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keys, 0);
  struct Case {
    const char* what;
    const char* body;
    std::string input;
    int stopSignal;  // 0: the service ends by itself
    int exitCode;
    const char* said;  // on standard error, in words; nullptr: nothing
  } cases[] = {
      {"from a script, stopped by SIGTERM", "run", "/dev/null", SIGTERM, 0, nullptr},
      {"from a script, stopped by SIGHUP", "run", "/dev/null", SIGHUP, 0, nullptr},
      {"a body that ends", "return", fifo, 0, 0,
       "shell_fixture_service: warning: The service Korvane KVFixture has ended by itself: it had nothing more to do.\n"},
      {"a body that fails", "fail", fifo, 0, 1, "shell_fixture_service: The fixture body failed: on purpose.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureService service;
    service.SetInput(c.input);
    service.Start(c.body, {"/DEBUG"}, false);
    if (c.stopSignal) {
      // The display shows the service's line: it is still there after its input ended.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (service.Stdout().find("The fixture is running.") == std::string::npos &&
             std::chrono::steady_clock::now() < end)
        usleep(20000);
      ASSERT_NE(service.Stdout().find("The fixture is running."), std::string::npos) << service.Stdout();
      ASSERT_EQ(waitpid(service.Pid(), nullptr, WNOHANG), 0) << "the debug run ended by itself";
      service.Signal(c.stopSignal);
    }
    EXPECT_EQ(service.WaitForExit(), c.exitCode) << service.Stderr();
    EXPECT_TRUE(service.Notes().empty());
    EXPECT_FALSE(fs::exists(service.SocketPath()));
    if (c.said) {
      EXPECT_NE(service.Stderr().find(c.said), std::string::npos) << service.Stderr();
    }
  }
  close(keys);
  EXPECT_NE(m_syslog.Find("The fixture body failed"), "");
}

// "debug &" at an interactive shell: a job in the background of the terminal it was started at.
// It must neither change the terminal's mode nor read from it (either would stop the job: "Stopped
// (tty output)"); it shows the service on the terminal and stops on SIGTERM.
TEST_F(ShellProcessTest, DebugRunsAsABackgroundJobOfATerminal) {
  FixtureService service;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int peek = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(peek, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(peek, &before), 0);

  // Everything the children need is made before the fork: after it, only calls that are safe in
  // the child of a process with threads.
  std::vector<std::string> env = service.Environment("run");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = service.Program(), debug = "-debug";
  char* argv[] = {program.data(), debug.data(), nullptr};
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  sigset_t none;
  sigemptyset(&none);

  const pid_t shell = fork();
  if (shell == 0) {
    // The shell: a session of its own on the terminal, its own group in the foreground.
    if (setsid() < 0) _exit(120);
    const int tty = open(terminal.c_str(), O_RDWR);
    if (tty < 0 || tcsetpgrp(tty, getpgrp()) != 0) _exit(121);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // a group of its own, which is not the foreground one
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    setpgid(job, job);
    if (write(report[1], &job, sizeof job) != sizeof job) _exit(122);
    int status = 0;
    waitpid(job, &status, WUNTRACED);  // it ends, or the terminal stops it
    if (write(report[1], &status, sizeof status) != sizeof status) _exit(123);
    _exit(0);
  }
  close(report[1]);
  pid_t job = 0;
  ASSERT_EQ(read(report[0], &job, sizeof job), ssize_t(sizeof job));

  // The terminal shows the service's line while the job goes on.
  std::string screen;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (screen.find("The fixture is running.") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[1].revents) {
      ended = true;
      break;
    }
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) screen.append(buf, std::size_t(n));
  }
  EXPECT_FALSE(ended) << "the job was stopped or ended: " << screen;
  EXPECT_NE(screen.find("The fixture is running."), std::string::npos) << screen;

  kill(job, SIGTERM);
  int status = 0;
  for (auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < stop;) {
    pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[4096];
      (void)!read(master, buf, sizeof buf);
    }
    if (p[1].revents) {
      EXPECT_EQ(read(report[0], &status, sizeof status), ssize_t(sizeof status));
      break;
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSTOPPED(status) ? "stopped by signal " + std::to_string(WSTOPSIG(status)) : std::to_string(status));
  if (!WIFEXITED(status)) kill(job, SIGKILL);
  waitpid(shell, nullptr, 0);
  termios after{};
  ASSERT_EQ(tcgetattr(peek, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(report[0]);
  close(peek);
  close(master);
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
      {{"-bogus", "/other"}, false, "'-bogus'", "other"},
      {{"--bogus"}, false, "'--bogus'", nullptr},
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
    EXPECT_EQ(err.rfind("You have supplied an invalid command line parameter " + std::string(c.named) + ".\n", 0), 0u)
        << err;
    EXPECT_NE(err.find("\n  -help (to see what each does)\n"), std::string::npos) << err;
    if (c.notNamed) {
      EXPECT_EQ(err.find(c.notNamed), std::string::npos) << err;
    }
    EXPECT_TRUE(service.Notes().empty());
    EXPECT_FALSE(fs::exists(service.SocketPath()));
  }
}

// Help and the version go to standard output with exit code 0 and run nothing else: not the
// service under systemd, not the debug run or the install beside them. A switch not understood
// beside them is refused as ever.
TEST_F(ShellProcessTest, HelpAndVersionAreToldOnStandardOutputAndRunNothing) {
  const std::regex help("^Usage: shell_fixture_service \\[-install \\| -remove \\| -debug \\| -help \\| -version\\]\n"
                        "[\\s\\S]*-install +write and enable its systemd unit KVFixture\\.service\n[\\s\\S]*");
  const std::regex version("^shell_fixture_service [0-9]+\\.[0-9]+\\.[0-9]+\n$");
  struct Case {
    std::vector<std::string> args;
    bool underSystemd;
    const std::regex& out;
  } cases[] = {
      {{"--help"}, false, help},       {{"-help"}, true, help},       {{"/?"}, false, help},
      {{"-H"}, false, help},           {{"-debug", "-help"}, false, help},
      {{"-install", "--help"}, false, help},
      {{"--version"}, false, version}, {{"/VERSION"}, true, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    FixtureService service;
    service.Start("run", c.args, c.underSystemd);
    EXPECT_EQ(service.WaitForExit(), 0);
    const std::string out = service.Stdout();
    EXPECT_TRUE(std::regex_match(out, c.out)) << out;
    EXPECT_EQ(service.Stderr(), "");
    EXPECT_TRUE(service.Notes().empty());
    EXPECT_FALSE(fs::exists(service.SocketPath()));
    EXPECT_TRUE(fs::is_empty(m_folders.Units()));
  }
  FixtureService refused;
  refused.Start("run", {"--help", "-bogus"}, false);
  EXPECT_EQ(refused.WaitForExit(), 2);
  EXPECT_EQ(refused.Stdout(), "");
  EXPECT_NE(refused.Stderr().find("invalid command line parameter '-bogus'"), std::string::npos) << refused.Stderr();
}

}  // namespace
