// The service logger: trace sources by name and cookie, and its start in a real service process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LibService/LoggerSettings.h"
#include "LibService/ServiceLogger.h"
#include "logger_util.h"

// Checks the service logger at two levels. The first test uses a logger object in this process and
// follows traced lines back to their source through cookies. The second copies a fixture program
// into a temporary folder, runs it as a child with this process's environment, and judges it by
// exit status and one line of output. Its runs share that folder and registry, so their order
// matters: each step adds one thing the previous run lacked.
extern char** environ;

namespace {

using loggertest::Named;

// A success message of area 1: traced by the default level, never saved.
constexpr DWORD kInfoLine = 0x00010000;

TEST(ServiceLogger, LoggablesOfOneNameShareOneSourceAndCookie) {
  svc::CServiceLogger logger;
  Named a("BlobTide"), b("BlobTide"), c("Reader");
  logger.Trace(&a, kInfoLine);
  logger.Trace(&b, kInfoLine, 5);
  logger.Trace(&c, kInfoLine);
  logger.Trace(nullptr, kInfoLine);
  ASSERT_EQ(logger.GetLineCount(), 4u);

  const svc::CTraceLoggable* s0 = logger.ReadLine(0).GetSource();
  const svc::CTraceLoggable* s2 = logger.ReadLine(2).GetSource();
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(logger.ReadLine(1).GetSource(), s0);  // not the loggable itself: its registered name
  EXPECT_NE(s0, &a);
  EXPECT_NE(s2, s0);
  EXPECT_EQ(logger.ReadLine(3).GetSource(), nullptr);

  std::string name;
  EXPECT_TRUE(logger.FindSource(svc::CServiceLogger::CookieOf(s0), &name));
  EXPECT_EQ(name, "BlobTide");
  EXPECT_TRUE(logger.FindSource(svc::CServiceLogger::CookieOf(s2), &name));
  EXPECT_EQ(name, "Reader");
  // A cookie is found only for a registered source; the loggable's own address was never
  // registered, and zero belongs to no source.
  EXPECT_FALSE(logger.FindSource(svc::CServiceLogger::CookieOf(&a), &name));
  EXPECT_FALSE(logger.FindSource(0, &name));
  // Names are compared with their letter case.
  EXPECT_NE(logger.RegisterSource("reader"), logger.RegisterSource("Reader"));
}

// The status is the raw waitpid value, to be taken apart with WIFEXITED and WEXITSTATUS; the text
// is the first output line without its newline.
struct ServiceRun {
  int status = -1;
  std::string out;
};

// Runs the installed service program with `mode`; answers its wait status and standard output.
ServiceRun RunService(const std::string& program, const std::string& service, const std::string& display,
               const std::string& mode, const std::string& folder) {
  const std::string outFile = folder + "/stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters because runs reuse the file: a run that prints nothing must not leave the
  // previous line to be read.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{program, service, display, mode};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ServiceRun run;
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(outFile);
  std::getline(in, run.out);
  return run;
}

TEST(ServiceLogger, StartTakesTheRegistrySettingsAndNeedsItsTraceCatalogue) {
  loggertest::TestRegistry registry;
  loggertest::TempDir place;
  const std::string program = place.Path() + "/service";
  std::filesystem::copy_file(LOGGER_CRASH_FIXTURE, program);
  // The event catalogue is named after the program file, the trace catalogue after the service.
  std::ofstream(place.Path() + "/Evtservice.msg") << "\n";

  // No "Trc" catalogue: the start fails.
  ServiceRun run = RunService(program, "KVPailTide", "Korvane PailTide", "report", place.Path());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 4);

  std::ofstream(place.Path() + "/TrcKVPailTide.msg") << "0x40010000 Started\n";
  run = RunService(program, "KVPailTide", "Korvane PailTide", "report", place.Path());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // No settings are stored yet, so these are the defaults, level in hex and size in decimal.
  EXPECT_EQ(run.out, "name=KVPailTide directory=" + svc::DefaultLogDirectory().ToUtf8() +
                         " level=F000FF0F size=10000 api=served");

  CRegKey key;
  // The key carries the display name, not the service name.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"Log file directory", u"/srv/pail", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"Log level", 0x1234FFFF), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"Log size", 77), ERROR_SUCCESS);
  run = RunService(program, "KVPailTide", "Korvane PailTide", "report", place.Path());
  EXPECT_EQ(run.out, "name=KVPailTide directory=/srv/pail level=1234FFFF size=77 api=served");
}

}  // namespace
