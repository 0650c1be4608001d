// User-mode event tracing. A library that reports through events writes them under its provider's
// GUID (WriteEvent); a system's event-tracing object hands each one to the callbacks registered
// for that provider whose level and keywords let it through, with the system they were registered
// on. A plug-in registers once per provider and callback: every file system object it makes asks
// again, and a second registration would trace every event twice.
//
// Events are delivered on the writer's thread (a storage library's request or completion thread),
// in the order they were written, while the writer waits. A callback must not block for long.
// A registration lasts as long as its system; the system stops delivery before it goes.
#pragma once

#include <cstddef>
#include <string_view>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"
#include "Win/WinTypes.h"

class CSystem;

class KVSERVICE_API CETWTrace {
 public:
  // The usual event levels: 0 always written, 1 critical, 2 error, 3 warning, 4 informational,
  // 5 verbose.
  enum : BYTE { LevelAlways = 0, LevelCritical = 1, LevelError = 2, LevelWarning = 3, LevelInformation = 4,
                 LevelVerbose = 5 };

  // One event as a callback sees it. The user data is the writer's text in UTF-16 without a
  // terminating zero, so that UserDataLength / 2 characters are exactly the text. Valid only
  // during the call.
  struct CEventRecord {
    GUID ProviderId;
    BYTE Level = 0;
    ULONGLONG Keyword = 0;
    DWORD ThreadId = 0;
    ULONGLONG TimeStamp = 0;  // FILETIME of the write
    ULONG UserDataLength = 0;  // bytes
    const void* UserData = nullptr;
  };
  using Callback = void (*)(CSystem* system, const CEventRecord* event);

  explicit CETWTrace(CSystem* system);
  // Waits for deliveries in progress on other threads; none starts afterwards.
  ~CETWTrace();
  CETWTrace(const CETWTrace&) = delete;
  CETWTrace& operator=(const CETWTrace&) = delete;

  // Level 0 takes events of every level, else those of level 0 up to `level`. An event with
  // keywords 0 always passes the keyword test; other events need a bit of `matchAnyKeyword` (0
  // taking any) and every bit of `matchAllKeyword`. The same provider and callback again adds no
  // registration: it only takes the new level and keywords. A null callback is refused with
  // ERROR_INVALID_PARAMETER.
  CStatus RegisterUserModeTrace(const GUID& provider, BYTE level, ULONGLONG matchAnyKeyword,
                                ULONGLONG matchAllKeyword, Callback callback);
  std::size_t CountRegistrations() const;

  // The writing side, for any library of the process. IsEnabled lets a writer skip building an
  // event that no registration of any system would take.
  static bool IsEnabled(const GUID& provider, BYTE level, ULONGLONG keyword);
  static void WriteEvent(const GUID& provider, BYTE level, ULONGLONG keyword, std::u16string_view text);

 private:
  CSystem* m_pSystem;
};
