#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Win/Syslog.h"
#include "syslog_receiver.h"

namespace {

std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

kv::SyslogMessage Sample() {
  kv::SyslogMessage m;
  m.facility = kv::kSyslogFacilityDaemon;
  m.severity = kv::kSyslogWarning;
  m.timestamp = "2026-01-02T03:04:05.000001Z";
  m.appName = "BlobTide";
  m.procId = "77";
  m.msgId = "C0000068";
  m.sdId = "kv@53795";
  m.params = {{"i1", "say \"hi\" ] \\ now"}, {"n", "2"}};
  m.text = "Task failed";
  return m;
}

// Layouts written from RFC 5424: PRI = facility * 8 + severity, VERSION 1, then TIMESTAMP,
// HOSTNAME, APP-NAME, PROCID, MSGID, STRUCTURED-DATA and MSG separated by single spaces; inside
// PARAM-VALUE '"', '\' and ']' are escaped with '\'; a missing field or element is "-".
TEST(SyslogWriter, DatagramFollowsTheRfcLayout) {
  EXPECT_EQ(kv::FormatSyslog(Sample()), "<28>1 2026-01-02T03:04:05.000001Z " + Host() +
                                            " BlobTide 77 C0000068 [kv@53795 i1=\"say \\\"hi\\\" \\] \\\\ now\" "
                                            "n=\"2\"] Task failed");

  kv::SyslogMessage bare = Sample();
  bare.severity = kv::kSyslogError;
  bare.facility = 1;
  bare.appName = "Blob Tide\xC3\xA9" + std::string(60, 'x');  // space, non-ASCII, too long
  bare.msgId.clear();
  bare.sdId.clear();
  bare.text.clear();
  EXPECT_EQ(kv::FormatSyslog(bare), "<11>1 2026-01-02T03:04:05.000001Z " + Host() + " Blob_Tide__" +
                                        std::string(37, 'x') + " 77 - -");
}

TEST(SyslogWriter, SeverityFollowsTheTopTwoBitsOfACode) {
  EXPECT_EQ(kv::SyslogSeverityOfCode(0xC0000064), kv::kSyslogError);
  EXPECT_EQ(kv::SyslogSeverityOfCode(0x8000006B), kv::kSyslogWarning);
  EXPECT_EQ(kv::SyslogSeverityOfCode(0x40000001), kv::kSyslogInformational);
  EXPECT_EQ(kv::SyslogSeverityOfCode(1), kv::kSyslogNotice);
}

TEST(SyslogWriter, MessageReachesTheSocketWhole) {
  kvtest::SyslogReceiver rx;
  kv::SyslogMessage m = Sample();
  m.text = std::string(3000, 'a') + "\xE2\x82\xAC";  // long UTF-8 text
  EXPECT_TRUE(kv::WriteSyslog(m));
  EXPECT_EQ(rx.Receive(), kv::FormatSyslog(m));
}

TEST(SyslogWriter, WithoutASocketTheLineGoesToStandardError) {
  char dir[] = "/tmp/kvsyslogerrXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string capture = std::string(dir) + "/stderr";
  kv::SetSyslogSocketPath(std::string(dir) + "/nobody-listens");
  const int saved = dup(2);
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  const bool sent = kv::WriteSyslog(Sample());
  dup2(saved, 2);
  close(saved);
  close(fd);
  kv::SetSyslogSocketPath("");
  EXPECT_FALSE(sent);
  std::ifstream in(capture);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), kv::FormatSyslog(Sample()) + "\n");
  unlink(capture.c_str());
  rmdir(dir);
}

TEST(SyslogWriter, SocketPathComesFromTheProcessThenTheEnvironment) {
  unsetenv("KORVANE_SYSLOG_SOCKET");
  EXPECT_EQ(kv::SyslogSocketPath(), "/dev/log");
  setenv("KORVANE_SYSLOG_SOCKET", "/tmp/from-env", 1);
  EXPECT_EQ(kv::SyslogSocketPath(), "/tmp/from-env");
  kv::SetSyslogSocketPath("/tmp/from-process");
  EXPECT_EQ(kv::SyslogSocketPath(), "/tmp/from-process");
  kv::SetSyslogSocketPath("");
  unsetenv("KORVANE_SYSLOG_SOCKET");
}

}  // namespace
