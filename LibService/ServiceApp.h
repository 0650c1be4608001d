// The framework half of a service program: its tasks, its stop and its exit code.
//
// Each program supplies one service class T, derived (through a wrapper of its own) from
// CServiceApp<T>, whose Run is the service body. CServiceApp<T> runs the body as the task
// "MainThread" and the API socket as "APIServer" with one "APIConnection" per client, all on the
// thread set; the body starts tasks of its own with StartThread.
//
// Stop: the stop event (manual reset) is the only stop signal; every task waits on it. The
// service has stopped when the count of framework tasks reaches zero (the all-done event).
// A task is counted from the moment it is handed to the thread set, not from when it begins to
// run, so a stop never sees zero while a task that was handed over has yet to start; and the
// body's end, successful or not, sets the stop event, so the API tasks end with it and the
// service never reports stopped while they still serve. A body that throws is a failed body.
//
// Stop is the stop control, and only it logs "was asked to stop": a body that ends by itself
// has its error logged, or, ended with success while no stop was asked, the reason it gave with
// SetEndReason. The operator then reads why the service is over, not that someone stopped it.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "LibService/EventLog.h"
#include "LibService/ServiceAPIConnection.h"
#include "LibService/Status.h"
#include "LibService/ThreadSet.h"
#include "LibService/WinService.h"
#include "Win/Sync.h"

namespace svc {

// Trace messages of the framework (texts in the "Trc" catalogue).
constexpr DWORD TRC_SERVICE_STARTING = 0x10000;
constexpr DWORD TRC_SERVICE_RUNNING = 0x10001;
constexpr DWORD TRC_SERVICE_START_FAILED = 0xC0010001;
constexpr DWORD TRC_SERVICE_STOPPING = 0xC0010002;
// How the body ended when no stop was asked, traced before the API socket closes, so that a
// display watching from another process can say how the service went: "%s1" the reason it
// ended by itself, or its error.
constexpr DWORD TRC_SERVICE_ENDED_BY_ITSELF = 0x10002;
constexpr DWORD TRC_SERVICE_FAILED = 0xC0010003;

template <class T>
class CServiceApp : public CWinService {
 public:
  CServiceApp(const CString& serviceName, const CString& displayName,
              const std::vector<CString>& privileges = {})
      : CWinService(serviceName, displayName, privileges), m_threads(privileges) {}

  // Stops what still runs, so no task outlives the object it works for.
  ~CServiceApp() override {
    if (m_nActive.load() > 0) {
      m_evStop.SetEvent();
      WaitForSingleObject(m_evAllDone, INFINITE);
    }
  }

  // Listens on the API socket once; the task "APIServer" serves it, or reports why it could not
  // be opened.
  void OpenApi() override {
    if (m_apiServer.IsListening()) return;
    m_apiStatus = CServiceAPIConnection::ListenPipe(GetServiceName(), &m_apiServer);
  }

  CStatus Start() override {
    OpenApi();
    TraceMessage(TRC_SERVICE_STARTING);
    CEventLog::LogMessage(nullptr, MSG_SERVICE_STARTED, GetDisplayName());
    TaskHandedOver();
    CStatus status = m_threads.Start(&CServiceApp::MainThread, this, "MainThread");
    if (status.Failed()) {
      TraceMessage(TRC_SERVICE_START_FAILED);
      m_apiServer.Close();  // no task will serve it
      SetExit(status);
      EndTasks();
      TaskDone();
    }
    return status;
  }

  void Stop() override {
    m_bStopAsked = true;
    CEventLog::LogMessage(nullptr, MSG_SERVICE_STOP_REQUESTED, GetDisplayName());
    EndTasks();
  }

  DWORD WaitForExit(DWORD milliseconds) override {
    WaitForSingleObject(m_evAllDone, milliseconds);
    CSingleLock lock(&m_exitLock, TRUE);
    return m_dwExitCode;
  }

  CStatus GetExitStatus() override {
    CSingleLock lock(&m_exitLock, TRUE);
    return m_exitStatus;
  }

  CString GetEndReason() override {
    CSingleLock lock(&m_exitLock, TRUE);
    return m_endReason;
  }

  CStatus NewConnection(kv::CPipe&& client) override {
    auto* connection = new (std::nothrow) CServiceAPIConnection(GetApiTraceSource(),
                                                                 std::move(client));
    if (!connection) {
      return SVC_MESSAGE_ERROR(MSG_OUT_OF_MEMORY, DWORD(sizeof(CServiceAPIConnection)));
    }
    CStatus status = StartThread("APIConnection", &CServiceApp::ServeConnection, connection);
    if (status.Failed()) delete connection;
    return status;
  }

  // The service body.
  virtual CStatus Run() = 0;

  // Why the body is about to end with success although it was not asked to stop ("no storage
  // account has a change feed: nothing to follow"), in words; told when it ends so. A body that
  // ends so without giving a reason is told as having nothing more to do.
  void SetEndReason(const CString& reason) {
    CSingleLock lock(&m_exitLock, TRUE);
    m_givenEndReason = reason;
  }

  // Runs (object->*member)(args...) as a framework task named `name` (a literal), where object
  // is this application as T. The arguments are copied.
  template <class C, class... P, class... A>
  CStatus StartThread(const char* name, CStatus (C::*member)(P...), A&&... args) {
    static_assert(std::is_base_of_v<C, T>, "the member must belong to the service class");
    using Record = CTaskRecord<C, std::tuple<std::decay_t<A>...>, P...>;
    auto* record = new (std::nothrow)
        Record{this, member, std::tuple<std::decay_t<A>...>(std::forward<A>(args)...)};
    if (!record) return SVC_MESSAGE_ERROR(MSG_OUT_OF_MEMORY, DWORD(sizeof(Record)));
    TaskHandedOver();
    CStatus status = m_threads.Start(&CServiceApp::ThreadTrampoline<Record>, record, name);
    if (status.Failed()) {
      delete record;
      TaskDone();
    }
    return status;
  }

  HANDLE GetStopEvent() const { return m_evStop; }
  HANDLE GetAllDoneEvent() const { return m_evAllDone; }
  LONG GetActiveCount() const { return m_nActive.load(); }
  CThreadSet& GetThreadSet() { return m_threads; }

 protected:
  // Where the API socket's trace reads come from; the process's service logger unless a
  // program says otherwise.
  virtual CApiTraceSource GetApiTraceSource() { return DefaultApiTraceSource(); }

  // Traces one of the framework's messages for this application's source.
  virtual void TraceMessage(DWORD messageId) { TraceFrameworkMessage(this, messageId); }
  virtual void TraceMessage(DWORD messageId, const CString& text) {
    TraceFrameworkMessage(this, messageId, text);
  }

 private:
  template <class C, class Args, class... P>
  struct CTaskRecord {
    CServiceApp* app;
    CStatus (C::*member)(P...);
    Args args;
  };

  // The task "MainThread": the API socket, then the body.
  static void MainThread(void* context) {
    auto* app = static_cast<CServiceApp*>(context);
    CStatus status = app->StartThread("APIServer", &CServiceApp::ServeApi);
    if (status.Succeeded()) {
      app->TraceMessage(TRC_SERVICE_RUNNING);
      try {
        status = app->Run();
      } catch (const std::exception& e) {
        status = SVC_MESSAGE_ERROR(MSG_TASK_EXCEPTION, e.what());
      } catch (...) {
        status = SVC_MESSAGE_ERROR(MSG_TASK_EXCEPTION, "unknown exception");
      }
    }
    if (status.Failed()) {
      CEventLog::LogFailure(status);
      app->TraceMessage(TRC_SERVICE_FAILED, CEventLog::Describe(status.GetError()));
    } else if (!app->m_bStopAsked) {
      const CString reason = app->EndedByItself();
      CEventLog::LogMessage(nullptr, MSG_SERVICE_ENDED_BY_ITSELF, app->GetDisplayName(), reason);
      app->TraceMessage(TRC_SERVICE_ENDED_BY_ITSELF, reason);
    }
    app->SetExit(status);
    // The body's end is the service's end: the API tasks must not serve on.
    app->EndTasks(false);
    app->TaskDone();  // the last use of app: the all-done event may free it
  }

  // The reason the body gave for ending with success unasked, or the general one; kept for the
  // STATUS= line.
  CString EndedByItself() {
    CSingleLock lock(&m_exitLock, TRUE);
    m_endReason = m_givenEndReason.IsEmpty() ? CString(u"it had nothing more to do") : m_givenEndReason;
    return m_endReason;
  }

  // Sets the stop event every task waits on; `traced` puts the stopping line in the trace, as
  // a stop control and a failure do.
  void EndTasks(bool traced = true) {
    if (traced) TraceMessage(TRC_SERVICE_STOPPING);
    m_evStop.SetEvent();
  }

  template <class Record>
  static void ThreadTrampoline(void* context) {
    auto* record = static_cast<Record*>(context);
    CServiceApp* app = record->app;
    // Counted down however the member ends (an exception goes on to the thread set, which
    // logs it), so a stop never waits for a task that is gone.
    struct Done {
      CServiceApp* app;
      Record* record;
      ~Done() {
        delete record;
        app->TaskDone();
      }
    } done{app, record};
    CStatus status = std::apply(
        [&](auto&... a) { return (static_cast<T*>(app)->*(record->member))(a...); },
        record->args);
    if (status.Failed()) CEventLog::LogStatus(status);
  }

  CStatus ServeApi() {
    if (m_apiStatus.Failed()) return m_apiStatus;
    return CServiceAPIConnection::ServePipe(
        m_evStop, m_apiServer, GetServiceName(), [this](kv::CPipe&& client) {
          return NewConnection(std::move(client));
        });
  }

  CStatus ServeConnection(CServiceAPIConnection* connection) {
    CStatus status = connection->Run(m_evStop);
    delete connection;
    return status;
  }

  void TaskHandedOver() { ++m_nActive; }
  void TaskDone() {
    if (--m_nActive == 0) m_evAllDone.SetEvent();
  }
  void SetExit(const CStatus& status) {
    CSingleLock lock(&m_exitLock, TRUE);
    m_exitStatus = status;
    m_dwExitCode = status.GetReportCode();
  }

  std::atomic<LONG> m_nActive{0};
  CEvent m_evStop{FALSE, TRUE};
  CEvent m_evAllDone{FALSE, TRUE};
  CCriticalSection m_exitLock;
  DWORD m_dwExitCode = 0;
  CStatus m_exitStatus;
  CString m_givenEndReason;      // SetEndReason's
  CString m_endReason;           // told: the body ended with success unasked
  std::atomic<bool> m_bStopAsked{false};
  CThreadSet m_threads;
  kv::CPipeServer m_apiServer;
  CStatus m_apiStatus;  // why the API socket could not be opened
};

}  // namespace svc
