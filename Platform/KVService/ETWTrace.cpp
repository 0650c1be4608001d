// One process-wide table of registrations, shared by every system's event-tracing object, so that
// a writer (which knows no system) reaches all of them with one lock. Callbacks run outside the
// lock: they trace, and a trace hook may write further events or register again.
#include "KVService/ETWTrace.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/Sync.h"
#include "Win/Time.h"

namespace {

struct Registration {
  CETWTrace* owner;
  CSystem* system;
  GUID provider;
  BYTE level;
  ULONGLONG matchAny;
  ULONGLONG matchAll;
  CETWTrace::Callback callback;

  bool Takes(const GUID& p, BYTE eventLevel, ULONGLONG keyword) const {
    if (!(provider == p)) return false;
    if (level != 0 && eventLevel != 0 && eventLevel > level) return false;
    if (keyword == 0) return true;
    return (matchAny == 0 || (keyword & matchAny) != 0) && (keyword & matchAll) == matchAll;
  }
};

struct Table {
  std::mutex lock;
  std::condition_variable idle;
  std::vector<Registration> registrations;
  std::map<const CETWTrace*, int> delivering;  // deliveries in progress per object
  std::atomic<std::size_t> count{0};            // registrations, read without the lock
};

Table& TheTable() {
  // Never destroyed: libraries may still write while the process's static objects go.
  static Table* table = new Table;
  return *table;
}

}  // namespace

CETWTrace::CETWTrace(CSystem* system) : m_pSystem(system) {}

CETWTrace::~CETWTrace() {
  Table& t = TheTable();
  std::unique_lock<std::mutex> lock(t.lock);
  std::erase_if(t.registrations, [this](const Registration& r) { return r.owner == this; });
  t.count.store(t.registrations.size());
  // A callback still running on another thread holds the system pointer it was given.
  t.idle.wait(lock, [&] { return t.delivering.find(this) == t.delivering.end(); });
}

CStatus CETWTrace::RegisterUserModeTrace(const GUID& provider, BYTE level, ULONGLONG matchAnyKeyword,
                                         ULONGLONG matchAllKeyword, Callback callback) {
  if (!callback) return CErrorGenMessage(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (Registration& r : t.registrations) {
    if (r.owner == this && r.provider == provider && r.callback == callback) {
      r.level = level;
      r.matchAny = matchAnyKeyword;
      r.matchAll = matchAllKeyword;
      return CStatus();
    }
  }
  t.registrations.push_back({this, m_pSystem, provider, level, matchAnyKeyword, matchAllKeyword, callback});
  t.count.store(t.registrations.size());
  return CStatus();
}

std::size_t CETWTrace::CountRegistrations() const {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  std::size_t n = 0;
  for (const Registration& r : t.registrations) n += r.owner == this;
  return n;
}

bool CETWTrace::IsEnabled(const GUID& provider, BYTE level, ULONGLONG keyword) {
  Table& t = TheTable();
  if (t.count.load() == 0) return false;
  std::lock_guard<std::mutex> lock(t.lock);
  for (const Registration& r : t.registrations)
    if (r.Takes(provider, level, keyword)) return true;
  return false;
}

void CETWTrace::WriteEvent(const GUID& provider, BYTE level, ULONGLONG keyword, std::u16string_view text) {
  Table& t = TheTable();
  if (t.count.load() == 0) return;
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    for (const Registration& r : t.registrations) {
      if (!r.Takes(provider, level, keyword)) continue;
      targets.push_back(r);
      ++t.delivering[r.owner];
    }
  }
  if (targets.empty()) return;

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  CEventRecord event;
  event.ProviderId = provider;
  event.Level = level;
  event.Keyword = keyword;
  event.ThreadId = GetCurrentThreadId();
  event.TimeStamp = FileTimeToU64(now);
  event.UserDataLength = ULONG(text.size() * sizeof(char16_t));
  event.UserData = text.data();
  for (const Registration& r : targets) {
    try {
      r.callback(r.system, &event);
    } catch (...) {
      // The writer is a storage library's thread: a failing consumer must not end it.
    }
  }

  std::lock_guard<std::mutex> lock(t.lock);
  for (const Registration& r : targets) {
    auto it = t.delivering.find(r.owner);
    if (--it->second == 0) t.delivering.erase(it);
  }
  t.idle.notify_all();
}
