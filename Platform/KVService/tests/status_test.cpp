/*
 * Exercises the error status, the trace and the event log through what callers see. A status made
 * from an error code, an OS error, an HRESULT or an exception holds an error object that its
 * copies share. When such an error is dropped without being handled or discarded, it ends up in
 * the process-wide trace, so the tests discard the failures they have finished checking. The event
 * log sends its messages to a Unix datagram socket, whose path and source name are process-wide
 * settings as well.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include "KVService/EventLog.h"
#include "KVService/Status.h"
#include "KVService/Trace.h"

namespace {

TEST(Status, EmptyIsSuccessAndMakersCarryCodeInsertsAndOrigin) {
  CStatus ok;
  EXPECT_TRUE(ok.Succeeded());
  EXPECT_EQ(ok.GetErrorCode(), 0u);

  // The inserts keep the order of the arguments, so the first is "text" and index 2 is "bucket".
  // File and line are those passed in, not the place of the call.
  CStatus s = CErrorGenMessage("file.cpp", 42, 0xC00032C9, CString(u"text"), CString(u"upload block"),
                               CString(u"bucket"));
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  ASSERT_EQ(s.GetError()->GetInserts().size(), 3u);
  EXPECT_EQ(s.GetFirstInsert(), CString(u"text"));
  EXPECT_EQ(s.GetError()->GetInserts()[2], CString(u"bucket"));
  EXPECT_STREQ(s.GetError()->GetFile(), "file.cpp");
  EXPECT_EQ(s.GetError()->GetLine(), 42);
  s.Discard();
}

TEST(Status, OsErrorsAndServiceCodesMapToWin32) {
  // code is what the status reports as its own number, and os is the Win32 number derived from it.
  // The two agree for plain OS errors and differ for service codes: HRESULT 0x80070005 keeps its
  // full value as code and yields 5 as os.
  struct Case {
    CStatus status;
    DWORD code, os;
  } cases[] = {
      {CErrorNumber::OsError(__FILE__, __LINE__, 1223), 1223, 1223},
      {CErrorNumber::OsError(__FILE__, __LINE__, 32), 32, 32},
      {CErrorGenMessage(__FILE__, __LINE__, 0xC00003F6), 0xC00003F6, 1223},  // read cancelled
      {CErrorGenMessage(__FILE__, __LINE__, 0xC0000022), 0xC0000022, 5},     // access denied
      {CErrorGenMemory(__FILE__, __LINE__, 64), 0xC0000017, 8},
      {CErrorHRESULT(__FILE__, __LINE__, HRESULT(0x80070005u)), 0x80070005u, 5},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.status.GetErrorCode(), c.code);
    EXPECT_EQ(c.status.GetOsError(), c.os) << std::hex << c.code;
    c.status.Discard();
  }
}

TEST(Status, ExceptionTextIsKeptAndCopiesShareHandling) {
  CStatus s = CErrorGenException(__FILE__, __LINE__, std::runtime_error("socket closed"), 0xC00032C9,
                                 {CString(u"download")});
  EXPECT_EQ(s.GetError()->GetExceptionText(), CString(u"socket closed"));
  // Copying shares the error object, so marking the copy handled also shows through s.
  CStatus copy = s;
  copy.MarkHandled();
  EXPECT_TRUE(s.GetError()->IsHandled());
}

TEST(Status, AnErrorDroppedUnhandledLeavesATraceAndADiscardedOneDoesNot) {
  // Starts from an empty process trace, so the single hit counted below can only come from the
  // first block.
  CTrace::Process().Clear();
  { CStatus s = CErrorGenMessage(__FILE__, __LINE__, 0xC0DE0001); }
  {
    CStatus s = CErrorGenMessage(__FILE__, __LINE__, 0xC0DE0002);
    s.Discard();
  }
  // The lookup comes after both blocks have closed, because the record is written when the last
  // status holding the error goes away.
  EXPECT_EQ(CTrace::Process().Find(0xC0DE0001).size(), 1u);
  EXPECT_TRUE(CTrace::Process().Find(0xC0DE0002).empty());
  EXPECT_EQ(CTrace::Process().Find(0xC0DE0001)[0].source, CString(u"Unpropagated"));
}

TEST(Status, CatchAllTurnsThrownThingsIntoStatuses) {
  // A thrown DWORD is taken as an OS error number, so 32 comes back from GetOsError.
  CStatus a = KvCatchAll(__FILE__, __LINE__, []() -> CStatus { throw DWORD(32); });
  EXPECT_EQ(a.GetOsError(), 32u);
  CStatus b = KvCatchAll(__FILE__, __LINE__, []() -> CStatus { throw std::logic_error("x"); });
  EXPECT_EQ(b.GetError()->GetExceptionText(), CString(u"x"));
  // A double is neither an error number nor a std::exception. It must still come back as a failed
  // status and not escape the call.
  CStatus c = KvCatchAll(__FILE__, __LINE__, []() -> CStatus { throw 3.5; });
  EXPECT_TRUE(c.Failed());
  a.Discard();
  b.Discard();
  c.Discard();
}

// A datagram socket of the test's own that plays syslog.
class SyslogReceiver {
 public:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  // The socket is bound before the log is given its path, so the first message already finds a
  // receiver.
  SyslogReceiver() {
    char tmpl[] = "/tmp/kvsyslog-XXXXXX";
    m_dir = mkdtemp(tmpl);
    m_path = m_dir + "/log";
    m_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Limits each receive to five seconds, so a message that never arrives fails the test instead
    // of hanging it.
    timeval tv{5, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    CEventLog::SetSocketPath(m_path);
  }
  // Closing a Unix socket leaves its name in the file system, and rmdir only removes an empty
  // directory, so the unlink has to come between them.
  ~SyslogReceiver() {
    CEventLog::SetSocketPath("");
    close(m_fd);
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  // One recv takes one whole datagram, so each call returns one log message. A timeout or an error
  // gives an empty string.
  std::string Receive() {
    char buf[8192];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }

 private:
  std::string m_dir, m_path;
  int m_fd = -1;
};

TEST(EventLog, MessagesReachTheSyslogSocketInRfc5424Form) {
  SyslogReceiver rx;
  CEventLog::SetSource(CString(u"PailTest"));
  // The insert holds a quote, a closing bracket and a backslash, the three characters RFC 5424
  // requires to be escaped in a parameter value.
  CEventLog::LogMessage(0xC0003334, CString(u"Provider \"x\" ]\\"));
  const std::string m = rx.Receive();
  // <facility daemon * 8 + severity error> then version 1.
  EXPECT_EQ(m.rfind("<27>1 ", 0), 0u) << m;
  EXPECT_NE(m.find(" PailTest "), std::string::npos) << m;
  EXPECT_NE(m.find(" C0003334 [kv@53795 code=\"0xC0003334\" i1=\"Provider \\\"x\\\" \\]\\\\\"]"), std::string::npos) << m;

  // The top two bits of the code choose the severity: 01 is information, 6 in syslog, so the
  // priority is 3 * 8 + 6 = 30. In the same way 11 gives error, 27, and 10 gives warning, 28.
  CEventLog::LogMessage(0x40003303, CString(u"serial-1"));
  EXPECT_EQ(rx.Receive().rfind("<30>1 ", 0), 0u);  // information

  CStatus s = CErrorGenMessage(__FILE__, __LINE__, 0x80000FAA, CString(u"a.txt"));
  // Logging a status also marks its error as handled, so it needs no Discard afterwards.
  CEventLog::LogStatus(s);
  const std::string w = rx.Receive();
  EXPECT_EQ(w.rfind("<28>1 ", 0), 0u) << w;  // warning
  EXPECT_NE(w.find("a.txt"), std::string::npos);
  EXPECT_TRUE(s.GetError()->IsHandled());
}

TEST(Trace, RingKeepsTheNewestAndTheHookSeesEveryMessage) {
  // The ring has room for three records and four are written, so the first one is displaced. The
  // hook runs on every write and therefore still counts four.
  CTrace trace(3);
  CTraceSource src(CString(u"PailCore"));
  std::vector<DWORD> hooked;
  trace.SetHook([&](const CTraceRecord& r) { hooked.push_back(r.id); });
  trace.Write(&src, 0x40080258, ULONGLONG(5000000000ull));
  trace.Write(&src, 0x80260, CString(u"0/a.txt"));
  // Numeric inserts are stored as decimal text, so 0 and 7 become "0" and "7".
  trace.Write(&src, 0x80283, CString(u"f"), ULONGLONG(0), DWORD(7));
  trace.Write(&src, 0x4008025A, -1);
  // The snapshot runs from the oldest record kept to the newest.
  const auto all = trace.Snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 0x80260u);
  EXPECT_EQ(all[1].inserts, (std::vector<CString>{CString(u"f"), CString(u"0"), CString(u"7")}));
  EXPECT_EQ(all[2].inserts[0], CString(u"-1"));
  EXPECT_EQ(all[2].source, CString(u"PailCore"));
  EXPECT_EQ(hooked.size(), 4u);
  EXPECT_EQ(trace.Find(0x40080258).size(), 0u);  // pushed out of the ring
}

}  // namespace
