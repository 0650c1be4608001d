#include "KVService/Trace.h"

#include "Win/Sync.h"

CTraceSource::~CTraceSource() = default;
CTraceLoggable::~CTraceLoggable() = default;

CTrace::CTrace(std::size_t capacity) : m_capacity(capacity ? capacity : 1) {}
CTrace::~CTrace() = default;

void CTrace::WriteV(const CString& source, DWORD id, std::vector<CString> inserts) {
  CTraceRecord r;
  r.id = id;
  r.source = source;
  r.inserts = std::move(inserts);
  r.thread = GetCurrentThreadId();
  std::shared_ptr<Hook> hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    r.sequence = ++m_sequence;
    if (m_ring.size() >= m_capacity) m_ring.pop_front();
    m_ring.push_back(r);
    hook = m_hook;
  }
  // The hook runs outside the lock: it may trace again or block on the host's own output.
  if (hook && *hook) {
    try {
      (*hook)(r);
    } catch (...) {
      // A failing hook must not take the writer (often a storage callback thread) with it.
    }
  }
}

std::vector<CTraceRecord> CTrace::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_ring.begin(), m_ring.end()};
}

std::vector<CTraceRecord> CTrace::Find(DWORD id) const {
  std::vector<CTraceRecord> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const CTraceRecord& r : m_ring)
    if (r.id == id) out.push_back(r);
  return out;
}

void CTrace::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ring.clear();
}

void CTrace::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hook = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
}

bool CTrace::AddLoggable(CTraceLoggable* object) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return object && m_loggables.insert(object).second;
}

void CTrace::RemoveLoggable(CTraceLoggable* object) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_loggables.erase(object);
}

std::size_t CTrace::CountLoggables() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loggables.size();
}

CTrace& CTrace::Process() {
  // Never destroyed: errors are released from static destructors of other libraries too.
  static CTrace* trace = new CTrace(4096);
  return *trace;
}
