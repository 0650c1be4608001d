#include <gtest/gtest.h>
#include <sys/capability.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LibService/EventLog.h"
#include "LibService/ThreadSet.h"
#include "Win/LastError.h"
#include "Platform/Win/tests/syslog_receiver.h"

namespace {

using svc::CThreadSet;

// A task as the pool takes it: one function and one context pointer.
struct Task {
  std::function<void()> body;
  static void Run(void* p) { static_cast<Task*>(p)->body(); }
  // For a task that the test does not keep: it frees itself.
  static void RunOnce(void* p) { std::unique_ptr<Task>(static_cast<Task*>(p))->body(); }
};

// Runs the body on a pool thread and waits for it to end; answers the thread's id.
DWORD RunAndWait(CThreadSet& set, const char* name, std::function<void()> body = [] {}) {
  auto done = std::make_shared<std::promise<DWORD>>();
  std::future<DWORD> ended = done->get_future();
  auto* task = new Task{[done, body] {
    body();
    done->set_value(GetCurrentThreadId());
  }};
  EXPECT_TRUE(set.Start(&Task::RunOnce, task, name).Succeeded());
  return ended.get();
}

void WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) Sleep(5);
  ASSERT_TRUE(condition());
}

std::string Param(const std::string& m, const std::string& name) {
  const std::size_t at = m.find(" " + name + "=\"");
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + name.size() + 3;
  return m.substr(from, m.find('"', from) - from);
}

bool Has(cap_value_t cap, cap_flag_t flag) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t v = CAP_CLEAR;
  cap_get_flag(caps, cap, flag, &v);
  cap_free(caps);
  return v == CAP_SET;
}

void Drop(cap_value_t cap, cap_flag_t flag) {
  cap_t caps = cap_get_proc();
  cap_set_flag(caps, flag, 1, &cap, CAP_CLEAR);
  if (flag == CAP_PERMITTED) cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap, CAP_CLEAR);
  ASSERT_EQ(cap_set_proc(caps), 0);
  cap_free(caps);
}

TEST(ThreadSet, IdleThreadsAreReusedUntilTheirIdleTimeEnds) {
  CThreadSet set({}, 300);
  std::string nameInTask;
  const DWORD first = RunAndWait(set, "APIServer", [&] { nameInTask = svc::GetThreadName(); });
  EXPECT_EQ(nameInTask, "APIServer");
  WaitUntil([&] { return set.GetIdleCount() == 1; });
  EXPECT_EQ(svc::GetThreadName(first), "None");
  EXPECT_EQ(RunAndWait(set, "MainThread"), first);
  EXPECT_EQ(set.GetThreadCount(), 1);

  // Past the idle time the thread has ended and the next task gets a new one.
  WaitUntil([&] { return set.GetThreadCount() == 0; });
  EXPECT_EQ(set.GetIdleCount(), 0u);
  EXPECT_NE(RunAndWait(set, "MainThread"), first);
  EXPECT_EQ(set.GetThreadCount(), 1);
}

TEST(ThreadSet, BusyThreadsAreNotSharedAndTheMostRecentlyIdledGoesFirst) {
  CThreadSet set;
  constexpr int kTasks = 6;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<DWORD> tids(kTasks);
  std::vector<Task> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(Task{[&, i] {
      tids[i] = GetCurrentThreadId();
      ++started;
      released.wait();
    }});
    ASSERT_TRUE(set.Start(&Task::Run, &tasks[i], "UploadWorker").Succeeded());
  }
  WaitUntil([&] { return started == kTasks; });
  EXPECT_EQ(set.GetThreadCount(), kTasks);
  EXPECT_EQ(std::set<DWORD>(tids.begin(), tids.end()).size(), size_t(kTasks));
  {
    CSingleLock lock(&set.GetLock(), TRUE);
    EXPECT_EQ(set.GetCurrentThreadRecord(), nullptr);  // this thread is not a pool thread
  }
  release.set_value();
  WaitUntil([&] { return set.GetIdleCount() == kTasks; });

  // A running task finds its own record.
  bool ownRecord = false;
  const DWORD ran = RunAndWait(set, "MainThread", [&] {
    CSingleLock lock(&set.GetLock(), TRUE);
    const CThreadSet::CThread* me = set.GetCurrentThreadRecord();
    ownRecord = me && std::string(me->m_pszName) == "MainThread";
  });
  EXPECT_TRUE(ownRecord);
  WaitUntil([&] { return set.GetIdleCount() == kTasks; });
  const DWORD again = RunAndWait(set, "MainThread");
  EXPECT_EQ(again, ran);  // it went idle last, so it is taken first
  EXPECT_EQ(set.GetThreadCount(), kTasks);
}

TEST(ThreadSet, ATaskEndingByAnExceptionIsLoggedAndTheThreadCarriesOn) {
  kvtest::SyslogReceiver rx;
  CThreadSet set;
  const DWORD tid = RunAndWait(set, "Worker", [] {});
  WaitUntil([&] { return set.GetIdleCount() == 1; });
  Task bad{[] { throw std::runtime_error("volume \"V1\" is gone"); }};
  ASSERT_TRUE(set.Start(&Task::Run, &bad, "Worker").Succeeded());
  const std::string e = rx.Receive();
  EXPECT_NE(e.find(" C0000068 "), std::string::npos) << e;
  EXPECT_NE(e.find(" i1=\"volume \\\"V1\\\" is gone\""), std::string::npos) << e;

  Task odd{[] { throw 42; }};
  WaitUntil([&] { return set.GetIdleCount() == 1; });
  ASSERT_TRUE(set.Start(&Task::Run, &odd, "Worker").Succeeded());
  EXPECT_NE(rx.Receive().find("unknown exception"), std::string::npos);

  Task longText{[] { throw std::runtime_error(std::string(3000, 'x')); }};
  WaitUntil([&] { return set.GetIdleCount() == 1; });
  ASSERT_TRUE(set.Start(&Task::Run, &longText, "Worker").Succeeded());
  EXPECT_EQ(Param(rx.Receive(), "i1"), std::string(1024, 'x'));

  WaitUntil([&] { return set.GetIdleCount() == 1; });
  EXPECT_EQ(RunAndWait(set, "Worker"), tid);
  EXPECT_EQ(set.GetThreadCount(), 1);
}

// The framework destroys its set once its tasks have signalled their end, which is a moment
// before their threads leave them: a thread coming back from its task then must not touch the
// set, and ends.
TEST(ThreadSet, ASetDestroyedWhileATaskFinishesLetsItsThreadEnd) {
  std::promise<void> release;
  std::promise<DWORD> running;
  Task task{[&] {
    running.set_value(GetCurrentThreadId());
    release.get_future().wait();
  }};
  DWORD tid;
  {
    CThreadSet set;
    ASSERT_TRUE(set.Start(&Task::Run, &task, "Worker").Succeeded());
    tid = running.get_future().get();
  }
  release.set_value();
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  WaitUntil([&] { return access(dir.c_str(), F_OK) != 0; });
}

// A privilege the account lacks is reported once per process, however many pool threads (of
// however many sets) try it; with no privileges listed nothing is reported. The sets are made on
// a thread whose permitted capabilities lack CAP_SYS_TIME, which its pool threads inherit.
TEST(ThreadSet, AMissingPrivilegeIsReportedOncePerProcess) {
  kvtest::SyslogReceiver rx;
  std::thread creator([] {
    Drop(CAP_SYS_TIME, CAP_PERMITTED);
    for (int round = 0; round < 2; ++round) {
      CThreadSet set({CString(u"SeSystemtimePrivilege"), CString(u"SeChangeNotifyPrivilege"),
                      CString(u"SeNoSuchPrivilege")});
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<int> started{0};
      std::vector<Task> tasks(3, Task{[&] {
                                ++started;
                                released.wait();
                              }});
      for (Task& t : tasks) ASSERT_TRUE(set.Start(&Task::Run, &t, "Worker").Succeeded());
      WaitUntil([&] { return started == 3; });
      release.set_value();
      WaitUntil([&] { return set.GetIdleCount() == 3; });
    }
    CThreadSet none;
    RunAndWait(none, "Worker");
  });
  creator.join();
  std::vector<std::string> events = rx.Drain();
  ASSERT_EQ(events.size(), 2u);
  std::set<std::string> named;
  for (const std::string& e : events) {
    EXPECT_NE(e.find(" 8000006B "), std::string::npos) << e;
    named.insert(Param(e, "i1"));
  }
  EXPECT_EQ(named, (std::set<std::string>{"SeSystemtimePrivilege", "SeNoSuchPrivilege"}));
}

TEST(EnablePrivilege, RaisesAndLowersTheCallingThreadsCapabilityOnly) {
  std::thread t([] {
    if (!Has(CAP_DAC_READ_SEARCH, CAP_PERMITTED)) GTEST_SKIP() << "CAP_DAC_READ_SEARCH is not permitted here";
    Drop(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE);
    ASSERT_FALSE(Has(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE));
    bool otherThread = true;
    std::thread([&] {
      ASSERT_TRUE(svc::EnablePrivilege(u"SeBackupPrivilege", TRUE));
      EXPECT_TRUE(Has(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE));
      otherThread = false;
    }).join();
    EXPECT_FALSE(otherThread);
    EXPECT_FALSE(Has(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE));  // the other thread's change stays there
    EXPECT_TRUE(svc::EnablePrivilege(u"sebackupprivilege", TRUE));
    EXPECT_TRUE(Has(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE));
    EXPECT_TRUE(svc::EnablePrivilege(u"SeBackupPrivilege", FALSE));
    EXPECT_FALSE(Has(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE));

    Drop(CAP_DAC_READ_SEARCH, CAP_PERMITTED);
    EXPECT_FALSE(svc::EnablePrivilege(u"SeBackupPrivilege", TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ALL_ASSIGNED));
  });
  t.join();
  EXPECT_FALSE(svc::EnablePrivilege(u"SeNoSuchPrivilege", TRUE));
  EXPECT_EQ(GetLastError(), svc::ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_TRUE(svc::EnablePrivilege(u"SeChangeNotifyPrivilege", TRUE));
}

}  // namespace
