/*
 * Keeps the process's trace logger and a registry that turns cookies back into source names. Each
 * traced line swaps the caller's loggable for the registered object of the same name, then goes to
 * the base logger. The API socket's name lookups call back into the same registry, whose two maps
 * share one lock.
 */
#include "LibService/ServiceLogger.h"

#include "LibService/CrashHandler.h"
#include "LibService/LoggerSettings.h"
#include "LibService/ServiceAPIConnection.h"

namespace svc {

CServiceLogger::CServiceLogger() = default;

CServiceLogger::~CServiceLogger() = default;

CServiceLogger& CServiceLogger::Get() {
  static CServiceLogger logger;
  return logger;
}

CStatus CServiceLogger::Initialise(const CString& serviceName, const CString& displayName) {
  const DWORD loaded = LoadTraceMessageLibrary(CString(u"Trc") + serviceName);
  if (loaded != 0) return SVC_OS_ERROR(loaded);
  m_catalogueLoaded.store(true);

  const CLoggerSettings settings = ReadLoggerSettings(displayName);
  if (settings.hasLevel) SetLevel(settings.level);
  if (settings.hasSize) SetSize(settings.size);

  // When this fails, the level and size set above stay applied, but the logger gets no name or
  // folder and is not handed to the API socket.
  const DWORD armed = ArmCrashHandling(serviceName, settings.directory);
  if (armed != 0) return SVC_OS_ERROR(armed);
  SetName(serviceName);
  SetDirectory(settings.directory);

  // From now on the API socket serves this logger's lines and source names.
  CApiTraceSource source;
  source.logger = this;
  source.sourceName = [this](std::uint64_t cookie, std::string* name) { return FindSource(cookie, name); };
  SetProcessApiTraceSource(source);
  return CStatus();
}

const CServiceLogger::CLoggedObject* CServiceLogger::RegisterSource(const std::string& name) {
  CSingleLock hold(&m_sourceLock, TRUE);
  auto found = m_sourcesByName.find(name);
  if (found == m_sourcesByName.end()) {
    found = m_sourcesByName.emplace(name, CLoggedObject(name)).first;
    // The cookie is the address of the object inside the map, not of the temporary: std::map does
    // not move its nodes, so later insertions leave it valid.
    m_sourcesByCookie.emplace(CookieOf(&found->second), &found->second);
  }
  return &found->second;
}

bool CServiceLogger::FindSource(ULONGLONG cookie, std::string* name) {
  CSingleLock hold(&m_sourceLock, TRUE);
  auto found = m_sourcesByCookie.find(cookie);
  if (found == m_sourcesByCookie.end()) return false;
  *name = found->second->GetTraceName();
  return true;
}

// A line without a source stays without one (cookie 0).
void CServiceLogger::TraceV(const CTraceLoggable* source, DWORD messageId, std::span<const kv::FormatArg> values) {
  // RegisterSource has released its lock before the line is traced. Two loggables both named
  // "Pipe" arrive here as one source.
  CTraceLogger::TraceV(source ? RegisterSource(source->GetTraceName()) : nullptr, messageId, values);
}

void CServiceLogger::TraceNoFlushV(const CTraceLoggable* source, DWORD messageId,
                                   std::span<const kv::FormatArg> values) {
  CTraceLogger::TraceNoFlushV(source ? RegisterSource(source->GetTraceName()) : nullptr, messageId, values);
}

}  // namespace svc
