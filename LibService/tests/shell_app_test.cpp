// The application template in this process: tasks counted from their hand-over, a task or body
// that throws, the exit code of each kind of end, and the control handler's states.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "LibService/ServiceApp.h"
#include "shell_util.h"

namespace {

class CTestApp : public svc::CServiceApp<CTestApp> {
 public:
  CTestApp() : svc::CServiceApp<CTestApp>(u"KVShellApp", u"Korvane Shell App") {}
  ~CTestApp() override {
    // The body is this class's: end it before this part of the object goes.
    Stop();
    WaitForExit(INFINITE);
  }
  std::string GetTraceName() const override { return "ShellApp"; }
  svc::CStatus Run() override { return m_body(*this); }

  // A task of the body's own.
  svc::CStatus Task(int* ran, bool fail) {
    ++*ran;
    if (fail) throw std::runtime_error("task threw");
    WaitForSingleObject(GetStopEvent(), INFINITE);
    ++*ran;
    return svc::CStatus();
  }

  std::function<svc::CStatus(CTestApp&)> m_body;
};

class ShellAppTest : public ::testing::Test {
 protected:
  shelltest::TestFolders m_folders;
  shelltest::SyslogCollector m_syslog;
};

TEST_F(ShellAppTest, TheExitCodeTellsEachKindOfEnd) {
  struct Case {
    const char* what;
    std::function<svc::CStatus(CTestApp&)> body;
    DWORD exitCode;
    int processExit;
  } cases[] = {
      {"success", [](CTestApp&) { return svc::CStatus(); }, 0, 0},
      {"os error", [](CTestApp&) { return SVC_OS_ERROR(ERROR_ACCESS_DENIED); }, 5, 1},
      // A message error carries no code; its message id stands in, never 0.
      {"message", [](CTestApp&) { return SVC_MESSAGE_ERROR(0xC00A0002u, "x"); }, 0xC00A0002u,
       1},
      {"throws", [](CTestApp&) -> svc::CStatus { throw std::runtime_error("body threw"); },
       svc::MSG_TASK_EXCEPTION, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTestApp app;
    app.m_body = c.body;
    ASSERT_TRUE(app.Start().Succeeded());
    // The body's end stops the service by itself: no Stop is called here.
    EXPECT_EQ(app.WaitForExit(10000), c.exitCode);
    EXPECT_EQ(app.GetActiveCount(), 0);
    EXPECT_EQ(app.GetExitStatus().GetExitCode(), c.processExit);
    EXPECT_EQ(WaitForSingleObject(app.GetStopEvent(), 0), WAIT_OBJECT_0);
  }
}

TEST_F(ShellAppTest, TasksAreCountedFromTheirHandOverUntilTheyEnd) {
  CTestApp app;
  int waiting = 0, throwing = 0;
  CEvent bodyStarted(FALSE, TRUE);
  app.m_body = [&](CTestApp& self) {
    svc::CStatus s = self.StartThread("Waiter", &CTestApp::Task, &waiting, false);
    // Counted at once: the body, the API server and this task, whether or not they run yet.
    EXPECT_GE(self.GetActiveCount(), 3);
    if (s.Succeeded()) s = self.StartThread("Thrower", &CTestApp::Task, &throwing, true);
    bodyStarted.SetEvent();
    WaitForSingleObject(self.GetStopEvent(), INFINITE);
    return s;
  };
  ASSERT_TRUE(app.Start().Succeeded());
  ASSERT_EQ(WaitForSingleObject(bodyStarted, 10000), WAIT_OBJECT_0);
  // Nothing is done while tasks run; the throwing task is no longer counted.
  EXPECT_EQ(app.WaitForExit(50), 0u);
  EXPECT_NE(WaitForSingleObject(app.GetAllDoneEvent(), 0), WAIT_OBJECT_0);
  app.Stop();
  EXPECT_EQ(app.WaitForExit(10000), 0u);
  EXPECT_EQ(WaitForSingleObject(app.GetAllDoneEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(waiting, 2);  // it saw the stop and ended before all-done
  EXPECT_EQ(throwing, 1);
  EXPECT_EQ(app.GetActiveCount(), 0);
  EXPECT_NE(m_syslog.Find("task threw"), "");
}

TEST_F(ShellAppTest, TheControlHandlerReportsStates) {
  CTestApp app;
  app.m_body = [](CTestApp& self) {
    WaitForSingleObject(self.GetStopEvent(), INFINITE);
    return svc::CStatus();
  };
  EXPECT_EQ(app.HandlerEx(2, 0, nullptr), DWORD(ERROR_CALL_NOT_IMPLEMENTED));  // pause
  EXPECT_EQ(app.HandlerEx(svc::SERVICE_CONTROL_DEVICEEVENT, 0, nullptr), 0u);
  ASSERT_TRUE(app.Start().Succeeded());

  // Interrogated while running: checkpoint 0, stop and shutdown accepted.
  auto report = [&](DWORD state) {
    struct Access : CTestApp {
      using CWinService::ReportStatus;
    };
    (app.*(&Access::ReportStatus))(state, 0, 0, 0, 0);
  };
  report(svc::SERVICE_RUNNING);
  EXPECT_EQ(app.HandlerEx(svc::SERVICE_CONTROL_INTERROGATE, 0, nullptr), 0u);
  EXPECT_EQ(app.GetStatus().dwCheckPoint, 0u);
  EXPECT_EQ(app.GetStatus().dwControlsAccepted,
            svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);

  // Stop: stop pending at once, and each interrogation while pending moves the checkpoint on.
  EXPECT_EQ(app.HandlerEx(svc::SERVICE_CONTROL_STOP, 0, nullptr), 0u);
  EXPECT_EQ(app.GetStatus().dwCurrentState, svc::SERVICE_STOP_PENDING);
  DWORD first = app.GetStatus().dwCheckPoint;
  app.HandlerEx(svc::SERVICE_CONTROL_INTERROGATE, 0, nullptr);
  DWORD second = app.GetStatus().dwCheckPoint;
  EXPECT_GT(second, first);
  EXPECT_EQ(app.GetStatus().dwControlsAccepted, 0u);
  EXPECT_EQ(app.WaitForExit(10000), 0u);
}

}  // namespace
