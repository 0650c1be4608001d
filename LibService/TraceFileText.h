// Lines read from trace files (TraceFileReader.h) in words: their times as ISO 8601 text and their
// messages made from the service's trace message catalogue, as the activity display makes them.
// Every text comes out as one line of UTF-8, since one traced line must stay one line of output
// whatever a value held (a file name with a line break in it).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "LibService/TraceFileReader.h"
#include "LibService/TraceLogger.h"
#include "Win/MessageCatalogue.h"

namespace svc {

// "2026-12-15T17:50:48.944Z": UTC, to the millisecond, which is what a trace file keeps.
std::string TraceTimeText(ULONGLONG milliseconds);

// A text of the trace (a source name, a message) on one line: control characters as "\xNN", and
// bytes that are not UTF-8 as U+FFFD.
std::string PrintableTraceText(std::string_view utf8);

// The messages of one service's lines.
class CTraceLineTexts {
 public:
  // catalogue: the service's "Trc" catalogue; nullptr when there is none.
  explicit CTraceLineTexts(std::shared_ptr<const kv::CMessageCatalogue> catalogue);

  // The line's message with its values in it (line breaks as spaces, as the activity display
  // shows them); when the catalogue has no text for it, the message
  // id and the values as the file keeps them: event 0x000203E8: "a.txt", 0, 1, -2, 0.5, -
  // (a string quoted, "-" for an argument stored without value).
  std::string Text(const CTraceFileLine& line);

 private:
  std::shared_ptr<const kv::CMessageCatalogue> m_catalogue;
  std::map<DWORD, std::shared_ptr<const CTraceLine::CArgs>> m_parsed;
};

}  // namespace svc
