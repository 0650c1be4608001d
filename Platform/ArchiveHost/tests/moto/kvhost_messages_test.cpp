// What kvhost tells a person when something fails: the code, what the code means in words and,
// where a store answered, its HTTP status and its own error code; a store that gave no answer
// says why (timed out, connection refused). Events of the service come as lines in words, never
// as syslog frames, whether or not a syslog takes them too.
#include <sys/socket.h>
#include <sys/un.h>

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

  // The bucket list ("GET /") is the first request of every run: a store that fails it leaves
  // the endpoint offline and its volume with it, for the reason the store gave.
  struct Case {
    const char* mode;                  // of the fault proxy
    std::vector<std::string> command;  // run while it fails
    std::vector<std::string> told;     // each on standard error
  } cases[] = {
      {"pass", {"archive", "nothing", folder + "/src"},
       {"kvhost: archive into volume \"nothing\" failed: 0xC00007D2 No such entry: nothing\n"}},
      {"deny /", {"restore", "v1", folder + "/back"},
       {"kvhost: restore from volume \"v1\" failed: 0xC00000A3 the store refused the request (HTTP 403 AccessDenied): v1"}},
      {"fail503 1000", {"restore", "v1", folder + "/back"},
       {"kvhost: restore from volume \"v1\" failed: 0xC00000A3 the store is busy (HTTP 503 SlowDown): v1"}},
      {"deny /", {"endpoints"},
       {"kvhost: endpoint moto-1 (Core S3) is offline: 0xC00032C9 the store refused the request (HTTP 403 "
        "AccessDenied): AccessDenied: Access Denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (" " + c.command[0]));
    proxy.Mode(c.mode);
    const Result r = Kvhost(c.command);
    EXPECT_EQ(r.exit, 1) << r.err;
    for (const std::string& line : c.told) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  }

  // No store at all: nothing listens where the endpoint points.
  proxy.Stop();
  const Result r = Kvhost({"restore", "v1", folder + "/back"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: restore from volume \"v1\" failed: 0xC00000A3 the store did not answer: connection "
                       "refused: v1"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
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

// A file that cannot be read and a name the volume refuses fail with the system's texts; the
// other files are archived.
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

  // The endpoint's lost contact is an event of the service.
  proxy.Stop();
  const Result r = Kvhost({"restore", "v1", folder + "/back"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;
  std::string frames;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) frames.append(buffer, std::size_t(n)) += '\n';
  ::close(fd);
  EXPECT_NE(frames.find("<27>1 "), std::string::npos) << frames;
  EXPECT_NE(frames.find("[kv@53795 code=\"0xC0003303\" i1=\"moto-1\"]"), std::string::npos) << frames;
  EXPECT_NE(r.err.find("kvhost: 0xC0003303 Contact with the store was lost: moto-1\n"), std::string::npos) << r.err;
}

}  // namespace
