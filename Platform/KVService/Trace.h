// The trace facility of the system object: numbered trace messages with text inserts, written by
// a named source. The archive service keeps the texts of the messages; here a message is kept as
// its number, its source and its inserts, in a bounded ring that tests and diagnostics read back,
// and handed to an optional hook (a host may print or forward them).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "KVService/KVServiceApi.h"
#include "Win/CString.h"

// A named writer of trace messages: a file system, a connection, an endpoint.
class KVSERVICE_API CTraceSource {
 public:
  explicit CTraceSource(CString name = CString()) : m_name(std::move(name)) {}
  virtual ~CTraceSource();
  const CString& GetSourceName() const { return m_name; }
  void SetSourceName(CString name) { m_name = std::move(name); }

 private:
  CString m_name;
};

// An object that traces under a name it decides itself (a connection names itself after its
// endpoint). The name is its first virtual operation.
class KVSERVICE_API CTraceLoggable {
 public:
  virtual CString GetTraceName() const = 0;
  virtual ~CTraceLoggable();
};

// The trace name of a class, for sources that are named after their type.
template <class T>
struct CTraceName {
  static CString Name() { return CString(T::TraceName); }
};

struct KVSERVICE_API CTraceRecord {
  ULONGLONG sequence = 0;  // 1, 2, ... in the order the trace received the messages
  DWORD id = 0;
  CString source;
  std::vector<CString> inserts;
  DWORD thread = 0;
};

namespace kvs {
// Typed inserts become text the way the service's message texts format them: 32-bit unsigned
// numbers "%u", signed "%d", 64-bit "%I64u" / "%I64d", texts as they are.
inline CString TraceInsert(const CString& s) { return s; }
inline CString TraceInsert(const char16_t* s) { return CString(s); }
inline CString TraceInsert(const char* s) { return CString(s); }
inline CString TraceInsert(const std::u16string& s) { return CString(s); }
template <class T, class = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
CString TraceInsert(T v) {
  if constexpr (std::is_enum_v<T>) {
    return TraceInsert(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (sizeof(T) > 4) {
    return std::is_signed_v<T> ? kv::Format(u"%I64d", v) : kv::Format(u"%I64u", v);
  } else {
    return std::is_signed_v<T> ? kv::Format(u"%d", v) : kv::Format(u"%u", v);
  }
}
}  // namespace kvs

class KVSERVICE_API CTrace {
 public:
  using Hook = std::function<void(const CTraceRecord&)>;

  explicit CTrace(std::size_t capacity = 4096);
  ~CTrace();
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  template <class... A>
  void Write(const CTraceSource* source, DWORD id, const A&... inserts) {
    WriteV(source ? source->GetSourceName() : CString(), id, {kvs::TraceInsert(inserts)...});
  }
  template <class... A>
  void Write(const CTraceLoggable* source, DWORD id, const A&... inserts) {
    WriteV(source ? source->GetTraceName() : CString(), id, {kvs::TraceInsert(inserts)...});
  }
  void WriteV(const CString& source, DWORD id, std::vector<CString> inserts);

  // The messages still in the ring, oldest first.
  std::vector<CTraceRecord> Snapshot() const;
  // Those with this message id.
  std::vector<CTraceRecord> Find(DWORD id) const;
  bool Contains(DWORD id) const { return !Find(id).empty(); }
  void Clear();
  std::size_t GetCapacity() const { return m_capacity; }
  // Called on the writing thread for every message, outside the trace's lock.
  void SetHook(Hook hook);

  // The set of trace-loggable objects of the system (connections, file systems): a source is
  // added once; adding it again is refused with 0xC00007D0 by the caller's set, here false.
  bool AddLoggable(CTraceLoggable* object);
  void RemoveLoggable(CTraceLoggable* object);
  std::size_t CountLoggables() const;

  // The trace of the process, for code that has no system object at hand.
  static CTrace& Process();

 private:
  mutable std::mutex m_mutex;
  std::size_t m_capacity;
  std::deque<CTraceRecord> m_ring;
  ULONGLONG m_sequence = 0;
  std::shared_ptr<Hook> m_hook;
  std::set<CTraceLoggable*> m_loggables;
};
