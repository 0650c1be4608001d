// The service's trace logger: the trace library's logger with the service's settings (see
// LoggerSettings.h) and a registry of named trace sources, whose cookies the API socket turns
// back into names. Its start also arms the crash handling (CrashHandler.h).
//
// Every loggable that traces through the service logger is entered by its name: all loggables
// of one name share one source object, and the address of that object is the cookie the API
// socket hands out. Sources are never removed while the logger lives, so a cookie stays valid.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <span>
#include <string>

#include "LibService/Status.h"
#include "LibService/TraceLogger.h"
#include "Win/CString.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

namespace svc {

class CServiceLogger : public CTraceLogger {
 public:
  // A trace source of the service logger: just a name.
  class CLoggedObject : public CTraceLoggable {
   public:
    explicit CLoggedObject(std::string name) : m_name(std::move(name)) {}
    std::string GetTraceName() const override { return m_name; }

   private:
    std::string m_name;
  };

  CServiceLogger();
  ~CServiceLogger() override;

  // The one service logger of the process (made on first use, lives to the process's end).
  static CServiceLogger& Get();

  // Once per process, before the service starts: loads the trace catalogue "Trc" + service name
  // beside the program (a failure is an OS error with the load's code and ends here), applies
  // the settings of HKLM "Software\Korvane\" + display name, arms the crash handling, and then
  // names the logger and its folder and makes it what the API socket serves.
  CStatus Initialise(const CString& serviceName, const CString& displayName);
  // True once Initialise has loaded the trace catalogue in this process.
  bool HasCatalogue() const { return m_catalogueLoaded.load(); }

  // Traces on behalf of any loggable, under the registered source of the loggable's name.
  template <class... A>
  void Trace(const CTraceLoggable* source, DWORD messageId, const A&... values) {
    const std::array<kv::FormatArg, sizeof...(A)> v{{kv::MakeFormatArg(values)...}};
    TraceV(source, messageId, v);
  }
  void TraceV(const CTraceLoggable* source, DWORD messageId, std::span<const kv::FormatArg> values) override;
  void TraceNoFlushV(const CTraceLoggable* source, DWORD messageId,
                     std::span<const kv::FormatArg> values) override;

  // The registered source of a name (made on first use).
  const CLoggedObject* RegisterSource(const std::string& name);
  // The name of the source a cookie stands for; false when no source has that cookie.
  bool FindSource(ULONGLONG cookie, std::string* name);
  static ULONGLONG CookieOf(const CTraceLoggable* source) {
    return static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(source));
  }
  // Guards the two source maps only; never held while a line is traced.
  CCriticalSection& SourceLock() { return m_sourceLock; }

 private:
  std::atomic<bool> m_catalogueLoaded{false};
  CCriticalSection m_sourceLock;
  std::map<ULONGLONG, CLoggedObject*> m_sourcesByCookie;
  std::map<std::string, CLoggedObject> m_sourcesByName;
};

}  // namespace svc
