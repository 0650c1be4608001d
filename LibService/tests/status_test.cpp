/*
 * Checks how statuses own and share their error objects, which codes and texts each kind of error
 * reports, and how events travel from a status or a direct call to syslog. An error is wrapped in
 * a status, LogStatus looks its text up in the catalogue beside the program path, and the finished
 * line is read back from the test's own receiver. The program path and registry path are set
 * through static or free functions, so the fixture sets them before each of its tests and clears
 * them afterwards. The tests of plain statuses need none of this and run without the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "LibService/EventLog.h"
#include "LibService/Status.h"
#include "Platform/Win/tests/syslog_receiver.h"
#include "Win/Registry.h"

namespace {

using svc::CErrorGenMessage;
using svc::CErrorHRESULT;
using svc::CErrorNumber;
using svc::CEventLog;
using svc::CStatus;

// The "Evt" catalogue of a program BlobTide in a folder of the test's own, a registry store of
// its own and a syslog socket of its own.
class EventLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kvsvcstatusXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    kv::RegistrySetPath(m_dir + "/registry.db");
    WriteCatalogue(
        "1 The service %1 has started.\n"
        "0x40000001 Note %1.\n"
        "0x8000006B The privilege %1 could not be enabled.\n"
        "0xC0000064 System error %1: %2 %3\n"
        "0xC0000068 A task ended by an exception: %1 (%3)\n");
    CEventLog::SetProgramPath(m_dir + "/BlobTide");
  }
  // Runs even when SetUp stopped early. m_dir is then empty and rm gets no folder to remove. Both
  // paths are cleared before the folder they point into goes away.
  void TearDown() override {
    CEventLog::SetProgramPath("");
    kv::RegistrySetPath("");
    std::system(("rm -rf " + m_dir).c_str());
  }
  void WriteCatalogue(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the path is set again.
    std::ofstream(m_dir + "/EvtBlobTide.msg") << text;
    CEventLog::SetProgramPath(m_dir + "/BlobTide");  // forget what was read
  }
  static std::string Param(const std::string& m, const std::string& name) {
    const std::size_t at = m.find(" " + name + "=\"");
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + name.size() + 3;
    return m.substr(from, m.find('"', from) - from);
  }
  std::string m_dir;
  kvtest::SyslogReceiver m_rx;
};

// --- statuses ------------------------------------------------------------------------------

class CountedError : public svc::CError {
 public:
  // The counter belongs to the test and must outlive each status that holds this error, because
  // the destructor writes to it.
  explicit CountedError(int* deleted) : CError("x.cpp", 1), m_deleted(deleted) {}
  ~CountedError() override { ++*m_deleted; }
  DWORD GetErrorCode() const override { return 5; }
  DWORD GetMessageId() const override { return 0xC0000064; }
  DWORD GetParameterCount() const override { return 0; }
  CString GetParameter(DWORD) const override { return CString(); }
  CString GetText() const override { return CString(); }
  const char* GetKind() const override { return "Test"; }

 private:
  int* m_deleted;
};

TEST(Status, CopiesShareOneErrorAndTheLastReleaseDeletesIt) {
  int deleted = 0;
  {
    // The status takes ownership of the raw pointer; the test itself deletes nothing.
    CStatus a(new CountedError(&deleted));
    CStatus b = a;
    EXPECT_EQ(a.ShareCount(), 2);
    EXPECT_EQ(b.GetError(), a.GetError());
    // A move hands the share over instead of adding one: a and c now hold the error, and b is left
    // as a success.
    CStatus c = std::move(b);
    EXPECT_TRUE(b.Succeeded());
    EXPECT_EQ(c.ShareCount(), 2);

    // A shared representation is left to the other copies.
    c.InternalAssign(new CountedError(&deleted));
    EXPECT_EQ(a.ShareCount(), 1);
    EXPECT_NE(a.GetError(), c.GetError());
    EXPECT_EQ(deleted, 0);

    // A sole owner reuses its representation, also to hold nothing.
    c.InternalAssign(nullptr);
    // The error deleted here is the second one, which only c held. The first still lives in a.
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(c.Succeeded());
    EXPECT_EQ(c.ShareCount(), 1);
    EXPECT_EQ(c.GetExitCode(), 0);
    // Self-assignment must not release the only share, or the error would be deleted while a still
    // uses it.
    a = a;
    EXPECT_EQ(a.ShareCount(), 1);
  }
  // The second error went with the assignment of nullptr, the first when a left the scope.
  EXPECT_EQ(deleted, 2);
}

TEST(Status, ErrorKindsReportCodesHresultsAndInserts) {
  // A Win32 code becomes an HRESULT by putting 0x8007 above its low word: 5 gives 0x80070005, and
  // 231 (0xE7) gives 0x800700E7. An NTSTATUS such as 0xC0000022 stays as it is, and its insert
  // shows it as a signed number, -1073741790.
  const CStatus os = CErrorNumber::OsError("f.cpp", 3, ERROR_ACCESS_DENIED);
  const CStatus nt = CErrorNumber::OsError("f.cpp", 4, 0xC0000022);
  const CStatus pipe(new CErrorNumber("f.cpp", 5, svc::MSG_PIPE_FAILED, ERROR_PIPE_BUSY, CString(u"Korvane.BlobTide")));
  const CStatus hr(new CErrorHRESULT("f.cpp", 6, HRESULT(0x80070005)));
  const CStatus hrPlain(new CErrorHRESULT("f.cpp", 7, HRESULT(0x80004005)));
  struct Case {
    // Only a reference, so the statuses above must live as long as the table.
    const CStatus& s;
    const char* kind;
    DWORD code, messageId;
    HRESULT hresult;
    std::vector<CString> params;
  } cases[] = {
      {os, "System", 5, 0xC0000064, HRESULT(0x80070005), {CString(u"5"), CString(u"Access is denied.")}},
      {nt, "System", 0xC0000022, 0xC0000064, HRESULT(0xC0000022),
       {CString(u"-1073741790"), CString(u"Error message -1073741790")}},
      {pipe, "System", 231, 0xC000006A, HRESULT(0x800700E7),
       {CString(u"231"), CString(u"All pipe instances are busy."), CString(u"Korvane.BlobTide")}},
      {hr, "HRESULT", 5, 0xC0000064, HRESULT(0x80070005), {CString(u"0x80070005"), CString(u"Access is denied.")}},
      {hrPlain, "HRESULT", 0x4005, 0xC0000064, HRESULT(0x80004005),
       {CString(u"0x80004005"), CString(u"HRESULT 0x80004005.")}},
  };
  for (const Case& c : cases) {
    const svc::CError* e = c.s.GetError();
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->GetKind(), c.kind);
    EXPECT_EQ(e->GetErrorCode(), c.code) << c.code;
    EXPECT_EQ(e->GetMessageId(), c.messageId) << c.code;
    EXPECT_EQ(e->GetHRESULT(), c.hresult) << c.code;
    ASSERT_EQ(e->GetParameterCount(), c.params.size()) << c.code;
    for (DWORD i = 0; i < c.params.size(); ++i) EXPECT_EQ(e->GetParameter(i), c.params[i]) << c.code;
    // Index 9 lies past the inserts of each case; reading there must give an empty string.
    EXPECT_EQ(e->GetParameter(9), CString());
    EXPECT_EQ(e->GetText(), c.params[1]);
    EXPECT_EQ(c.s.GetExitCode(), 1);
    EXPECT_EQ(e->GetFile(), "f.cpp");
  }
}

// A message error carries no code; its status still fails the program (exit 1) and reports its
// message id.
TEST_F(EventLogFixture, MessageErrorsFailWithANonZeroExitAndTakeTheirTextsInserts) {
  const CStatus s = CErrorGenMessage("m.cpp", 9)(svc::MSG_TASK_EXCEPTION, CString(u"boom"));
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), 0u);
  EXPECT_EQ(s.GetError()->GetHRESULT(), 0);
  EXPECT_STREQ(s.GetError()->GetKind(), "Message");
  EXPECT_EQ(s.GetExitCode(), 1);
  // With an error code of 0 the report code falls back to the message id.
  EXPECT_EQ(s.GetReportCode(), 0xC0000068u);
  // The text uses %1 and %3: three inserts, the ones not given empty.
  EXPECT_EQ(s.GetError()->GetParameterCount(), 3u);
  EXPECT_EQ(s.GetError()->GetParameter(2), CString());
  EXPECT_EQ(s.GetError()->GetText(), CString(u"A task ended by an exception: boom ()"));

  const CStatus many = CErrorGenMessage("m.cpp", 10)(0x40000001, "a", u"b", std::string("c"), 42);
  // The text decides the count: Note uses %1 alone, so three of the four inserts are dropped.
  EXPECT_EQ(many.GetError()->GetParameterCount(), 1u);
  EXPECT_EQ(many.GetError()->GetText(), CString(u"Note a."));

  // Without a text the given inserts are kept for the log, and the text says the number.
  const CStatus unknown = CErrorGenMessage("m.cpp", 11)(0xC0000123, static_cast<const char16_t*>(nullptr), 42);
  // A null string pointer still takes its place as an empty insert, so 42 stays the second one.
  ASSERT_EQ(unknown.GetError()->GetParameterCount(), 2u);
  EXPECT_EQ(unknown.GetError()->GetParameter(0), CString());
  EXPECT_EQ(unknown.GetError()->GetParameter(1), CString(u"42"));
  EXPECT_EQ(unknown.GetError()->GetText(), CString(u"Error message -1073741533"));

  // The highest insert number counts, not how many are used: %1 and %3 make 3.
  EXPECT_EQ(CEventLog::CountInserts(svc::MSG_TASK_EXCEPTION), 3u);
  EXPECT_EQ(CEventLog::CountInserts(0xC0000123), 0u);
}

// --- the event log -------------------------------------------------------------------------

TEST_F(EventLogFixture, EventsReachSyslogWithTypeInsertsAndSource) {
  const CStatus s = CErrorGenMessage("/src/LibService/Worker.cpp", 77)(svc::MSG_TASK_EXCEPTION,
                                                                       CString(u"disk full.\r\n"), CString(u"x"),
                                                                       CString(u"a\nb."));
  CEventLog::LogStatus(s);
  const std::string e = m_rx.Receive();
  // The number in front is facility * 8 + severity: daemon is 3, so an error gives 3 * 8 + 3 = 27.
  // The events below get 28 for a warning, 29 for a success id and 30 for an informational one.
  EXPECT_EQ(e.rfind("<27>1 ", 0), 0u) << e;  // daemon, error
  EXPECT_NE(e.find(" C0000068 [kv@53795 "), std::string::npos) << e;
  EXPECT_EQ(Param(e, "type"), "error");
  EXPECT_EQ(Param(e, "uid"), std::to_string(geteuid()));
  EXPECT_EQ(Param(e, "i1"), "disk full");  // no line breaks, no final full stop
  EXPECT_EQ(Param(e, "i3"), "ab");
  EXPECT_EQ(Param(e, "src"), "Worker.cpp 77");
  EXPECT_NE(e.find("] A task ended by an exception: disk full (ab)"), std::string::npos) << e;

  // A given user id replaces the process's own in the uid parameter.
  const uid_t other = 4321;
  EXPECT_TRUE(CEventLog::LogMessage(&other, svc::MSG_PRIVILEGE_NOT_ENABLED, u"SeBackupPrivilege", u"extra"));
  const std::string w = m_rx.Receive();
  EXPECT_EQ(w.rfind("<28>1 ", 0), 0u) << w;
  EXPECT_EQ(Param(w, "uid"), "4321");
  EXPECT_EQ(Param(w, "i1"), "SeBackupPrivilege");
  EXPECT_EQ(Param(w, "i2"), "<none>");  // the text takes one insert
  EXPECT_EQ(Param(w, "src"), "<none>");

  EXPECT_TRUE(CEventLog::LogMessage(nullptr, svc::MSG_SERVICE_STARTED));
  const std::string ok = m_rx.Receive();
  EXPECT_EQ(ok.rfind("<29>1 ", 0), 0u) << ok;
  EXPECT_EQ(Param(ok, "i1"), "");  // used by the text, not given: no value
  EXPECT_NE(ok.find("] The service  has started."), std::string::npos) << ok;

  EXPECT_TRUE(CEventLog::LogMessage(nullptr, 0x40000099, 7));
  const std::string info = m_rx.Receive();
  EXPECT_EQ(info.rfind("<30>1 ", 0), 0u) << info;
  // The catalogue has no entry for this id, so the message is the id in hex followed by the
  // inserts.
  EXPECT_NE(info.find("] 0x40000099: 7"), std::string::npos) << info;

  // A status without an error must write nothing; the drain would show any stray event.
  CEventLog::LogStatus(CStatus());
  EXPECT_TRUE(m_rx.Drain().empty());
}

TEST_F(EventLogFixture, RegisterDescribesTheSourceBesideTheProgram) {
  ASSERT_TRUE(CEventLog::Register(CString(u"Blob Tide Service")).Succeeded());
  // The name appears twice, once for the log and once for the source within it.
  const CString key = CString(svc::kEventLogKey) + u"Blob Tide Service\\Blob Tide Service";
  char16_t file[600] = {};
  // The size is in bytes and each read overwrites it with the length found, so it is set again
  // before the next read.
  DWORD size = sizeof file, type = 0;
  // RRF_NOEXPAND returns the value as stored; without it an expandable string would be reported as
  // REG_SZ.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", RRF_RT_ANY | RRF_NOEXPAND, &type, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(CString(file), CString::FromUtf8(m_dir + "/EvtBlobTide.msg"));
  DWORD types = 0;
  size = sizeof types;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"TypesSupported", RRF_RT_ANY, &type, &types, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(types, 31u);

  // Values of the wrong type or value are written again.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  const char16_t stale[] = u"/old/EvtBlobTide.dll";
  // The type is wrong here as well as the path, so Register has to repair both.
  RegSetValueExW(h, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(stale), sizeof stale);
  RegSetValueExW(h, u"TypesSupported", 0, REG_SZ, reinterpret_cast<const BYTE*>(stale), sizeof stale);
  RegCloseKey(h);
  ASSERT_TRUE(CEventLog::Register(CString(u"Blob Tide Service")).Succeeded());
  size = sizeof file;
  RegGetValueW(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", RRF_RT_ANY | RRF_NOEXPAND, &type, file, &size);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(CString(file), CString::FromUtf8(m_dir + "/EvtBlobTide.msg"));
  size = sizeof types;
  RegGetValueW(HKEY_LOCAL_MACHINE, key, u"TypesSupported", RRF_RT_ANY, &type, &types, &size);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(types, 31u);

  // Events now carry the registered name.
  CEventLog::LogMessage(nullptr, 0x40000001, u"x");
  const std::string m = m_rx.Receive();
  // A space would end the name field in the syslog header, so the spaces of the name arrive as
  // underscores.
  EXPECT_NE(m.find(" Blob_Tide_Service "), std::string::npos) << m;
}

TEST_F(EventLogFixture, RegisterWithoutItsCatalogueFails) {
  unlink((m_dir + "/EvtBlobTide.msg").c_str());
  const CStatus s = CEventLog::Register(CString(u"BlobTide"));
  ASSERT_TRUE(s.Failed());
  EXPECT_STREQ(s.GetError()->GetKind(), "System");
  EXPECT_EQ(s.GetErrorCode(), DWORD(ERROR_FILE_NOT_FOUND));

  // One good line is not enough: a line without a leading id makes the whole catalogue invalid,
  // which is reported differently from a missing file.
  WriteCatalogue("1 fine\nnot an entry\n");
  EXPECT_EQ(CEventLog::Register(CString(u"BlobTide")).GetErrorCode(), DWORD(ERROR_INVALID_DATA));
}

}  // namespace
