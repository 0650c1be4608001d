// A service process that takes a fatal signal: the dump program runs with the agreed command
// line, event 0xC0000067 describes the fault, and the process still dies of its signal.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LibService/CrashHandler.h"
#include "LibService/LoggerSettings.h"
#include "logger_util.h"

extern char** environ;

namespace {

using loggertest::SyslogReceiver;
using loggertest::TempDir;
using loggertest::TestRegistry;

void SetLogDirectory(const CString& display, const std::string& folder) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, svc::ServiceSettingsKey(display)), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"Log file directory", CString(folder)), ERROR_SUCCESS);
}

// A service installed in a folder of its own: the program, its "Evt" and "Trc" catalogues and,
// unless told otherwise, the dump program beside it. Answers the program's path.
std::string Install(const std::string& folder, const std::string& service, bool withDumpProgram) {
  namespace fs = std::filesystem;
  const fs::path fixture(LOGGER_CRASH_FIXTURE);
  const std::string program = folder + "/service";
  fs::copy_file(fixture, program);
  if (withDumpProgram) fs::copy_file(KVMINIDUMP_PROGRAM, folder + "/KvMiniDump");
  std::ofstream(folder + "/Evtservice.msg") << "# no texts: events show their id and inserts\n";
  std::ofstream(folder + "/Trc" + service + ".msg") << "0x40010000 Started\n";
  return program;
}

// Runs the fixture to its end; answers its wait status.
int RunFixture(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::vector<std::filesystem::path> FilesIn(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) files.push_back(e.path());
  return files;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CrashCase {
  const char* kind;
  int signo;
  const char* code;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.kind; }

class CrashOfAService : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashOfAService, WritesTheDumpLogsTheFaultAndDiesOfTheSignal) {
  const CrashCase c = GetParam();
  TestRegistry registry;
  SyslogReceiver syslog;
  TempDir place;
  const std::string folder = place.Path() + "/dumps";  // made by the dump program
  SetLogDirectory(CString(u"Korvane BlobTide"), folder);
  const std::string program = Install(place.Path(), "KVBlobTide", true);

  const int status = RunFixture(program, {"KVBlobTide", "Korvane BlobTide", c.kind});
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signo);

  // The dump: service name, 14 digits of local time, the code in hex, ".dmp".
  auto files = FilesIn(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(std::string("KVBlobTide[0-9]{14}") + c.code + "\\.dmp"))) << name;
  const std::string dump = ReadFile(files[0]);
  EXPECT_EQ(dump.rfind("KvMiniDump 1\n", 0), 0u);
  // The crash record was read out of the crashed process, and its memory map with it.
  EXPECT_NE(dump.find(std::string("code 0x") + c.code + "\n"), std::string::npos) << dump.substr(0, 400);
  EXPECT_NE(dump.find("== maps\n"), std::string::npos);
  EXPECT_NE(dump.find(program), std::string::npos);

  // The event of the display name's source (syslog puts "_" for its space): 0xC0000067 with
  // the fault as its text.
  const std::string event = syslog.ReceiveContaining("C0000067");
  ASSERT_FALSE(event.empty());
  EXPECT_NE(event.find(" Korvane_BlobTide "), std::string::npos) << event;
  EXPECT_NE(event.find(std::string("0x") + c.code + "@0x"), std::string::npos) << event;
  EXPECT_NE(event.find("RIP: 0x"), std::string::npos) << event;
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashOfAService,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "C0000005"},
                                           CrashCase{"abort", SIGABRT, "40000015"},
                                           CrashCase{"fpe", SIGFPE, "C0000094"}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST(CrashOfAService, WithoutTheDumpProgramStillLogsAndDies) {
  TestRegistry registry;
  SyslogReceiver syslog;
  TempDir place;
  const std::string program = Install(place.Path(), "KVLonely", false);
  SetLogDirectory(CString(u"Korvane Lonely"), place.Path() + "/dumps");

  const int status = RunFixture(program, {"KVLonely", "Korvane Lonely", "segv"});
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(std::filesystem::exists(place.Path() + "/dumps"));
  const std::string event = syslog.ReceiveContaining("0xC0000005@0x");
  EXPECT_NE(event.find(" Korvane_Lonely "), std::string::npos) << event;
}

// The dump program's command line is what other tools are told to expect.
TEST(CrashDumpRequest, CommandLineAndFileName) {
  svc::CCrashDumpRequest r;
  r.program = "/opt/korvane/KvMiniDump";
  r.folder = "/var/log/korvane";
  r.service = "KVBlobTide";
  r.processId = 0x1A2B;
  r.threadId = 0x3C;
  r.record = 0x7FFF0000ABCDull;
  r.code = 0xC0000005;
  r.timeText = "20261215110000";
  EXPECT_EQ(svc::CrashDumpArguments(r),
            (std::vector<std::string>{"/opt/korvane/KvMiniDump", "-p", "1A2B", "-t", "3C", "-e",
                                      "0x00007FFF0000ABCD", "-f",
                                      "/var/log/korvane/KVBlobTide20261215110000C0000005.dmp"}));
  r.invalidParameter = true;
  EXPECT_EQ(svc::CrashDumpArguments(r)[6], "0x0000000000000000");
  EXPECT_EQ(svc::CrashDumpFileName(r), "/var/log/korvane/KVBlobTide20261215110000InvalidParameter.dmp");
  EXPECT_EQ(svc::CrashTimeText(0).size(), 14u);
}

TEST(CrashReport, TextOfAFaultAndItsFrames) {
  EXPECT_EQ(svc::CrashReportText(0xC0000005, 0x401000, {1, 0x10}, 0x401000, {{0x7ff0, 0x401234}, {0x7ff8, 0x405678}}),
            "0xC0000005@0x0000000000401000 (0x1, 0x10)\n"
            "RIP: 0x401000\n"
            "0x7FF0 0x401234\n"
            "0x7FF8 0x405678\n");
  std::vector<svc::CCrashFrame> many(40, svc::CCrashFrame{0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull});
  const std::string t = svc::CrashReportText(0x40000015, 0, {}, 0, many);
  EXPECT_EQ(t.rfind("0x40000015@0x0000000000000000 ()\n", 0), 0u);
  EXPECT_LE(t.size(), 1023u);
  EXPECT_LE(std::count(t.begin(), t.end(), '\n'), 12);  // two lines and at most 10 frames
}

// A broken frame chain ends the walk instead of faulting the process that walks it.
TEST(CrashReport, FrameWalkStopsAtUnreadableOrDescendingLinks) {
  EXPECT_TRUE(svc::WalkFramesOfThisProcess(0).empty());
  EXPECT_TRUE(svc::WalkFramesOfThisProcess(8).empty());  // the zero page is never mapped
  // Three frames chained upwards, the last pointing back down.
  std::uint64_t stack[6];
  stack[0] = reinterpret_cast<std::uintptr_t>(&stack[2]);
  stack[1] = 0x111;
  stack[2] = reinterpret_cast<std::uintptr_t>(&stack[4]);
  stack[3] = 0x222;
  stack[4] = reinterpret_cast<std::uintptr_t>(&stack[0]);
  stack[5] = 0x333;
  auto frames = svc::WalkFramesOfThisProcess(reinterpret_cast<std::uintptr_t>(&stack[0]));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].returnAddress, 0x111u);
  EXPECT_EQ(frames[2].returnAddress, 0x333u);
}

TEST(CCException, MessageIsCutToTheBuffer) {
  svc::CCException e(CString(u"\"invalid system call parameter\""));
  EXPECT_STREQ(e.what(), "\"invalid system call parameter\"");
  char16_t buf[8];
  UINT help = 7;
  EXPECT_TRUE(e.GetErrorMessage(buf, 8, &help));
  EXPECT_EQ(std::u16string(buf), u"\"invali");  // seven characters and the terminator
  EXPECT_EQ(help, 0u);
  EXPECT_FALSE(e.GetErrorMessage(nullptr, 8));
  EXPECT_FALSE(e.GetErrorMessage(buf, 0));
}

}  // namespace
