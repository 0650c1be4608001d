// Reading ".KVT" trace files back into their lines, for the people who must know what a service
// did (kvhost trace) rather than for the service itself, which only ever writes them.
//
// A trace file carries no mark that names it one (TraceFile.h has the layout): what makes a file a
// trace is that it reads whole by that layout. So the reader holds the file to everything the
// writer guarantees (header texts that are UTF-8; a complete prefix code, its lengths written in
// the fewest bits, that decodes to the count of bytes it names with zero padding; a block with
// lines, whose records end where its first field says, whose message ids are traceable, each
// listed once and indexed in the order lines first use them, whose sources exist and whose times
// are written in their fewest bytes and lie within what a clock counts; packed arguments that fill
// their record exactly; at most eight blocks, in line order, no further apart than one file's
// buffers hold), and stops at the first thing that does not hold, telling the byte where it
// stopped: the header text, or the start of the block. Every block read whole before that point is
// kept: a file cut short by a full disk or a copy that stopped still shows the lines it has. The
// layout keeps no count of blocks, so a file cut exactly between two blocks cannot be told from a
// shorter one; nor has it any check on the bytes of a time or of a value, so a changed byte there
// that keeps the record's shape reads as it now stands.
//
// The file is outside input: every count is bounded by the bytes behind it, and nothing is
// allocated that the file's size does not justify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LibService/TraceLogger.h"
#include "Win/WinTypes.h"

namespace svc {

// Far above the largest file the writer can make (a header of 255 texts of 255 bytes and eight
// blocks of 16 KB, coded at worst in 32-bit codes: about 600 KB); a larger file is not read at all.
constexpr std::size_t kMaxTraceFileBytes = 4 * 1024 * 1024;

// One traced line as the file keeps it.
struct CTraceFileLine {
  ULONGLONG number = 0;      // the line's number in the service's logger
  ULONGLONG time = 0;        // milliseconds since 1970-01-01 UTC
  DWORD messageId = 0;
  BYTE sourceIndex = 0;      // index into the file's header entries
  std::vector<BYTE> args;    // the packed arguments (TraceLogger.h)
  std::vector<CTracePackedItem> items;  // the same, decoded
};

struct CTraceFileContents {
  enum class State {
    Whole,      // every byte read and consistent
    NotATrace,  // its header does not hold or names no service (refused at byte 0), or it is too large
    CutShort,   // a trace file whose bytes end inside a field
    Damaged,    // a trace file with bytes that do not hold
  };

  // The header's texts in order: the sources by index, then the properties as "key::value".
  std::vector<std::string> entries;
  std::map<std::string, std::string> properties;
  // The lines of the blocks read whole, in file order (none kept when a sink takes them).
  std::vector<CTraceFileLine> lines;
  std::size_t lineCount = 0;  // lines of the blocks read whole
  std::size_t blocks = 0;     // blocks read whole

  State state = State::Whole;
  std::size_t size = 0;       // bytes of the file
  std::size_t stoppedAt = 0;  // where reading stopped: the byte of the field that did not hold
  std::string problem;        // what did not hold, in words (empty when whole)

  // The name of a source index ("" for a line traced without source, or an index without entry).
  const std::string& SourceName(BYTE index) const;
  // The "ServiceName" property: the service whose logger wrote the file ("" when none).
  std::string ServiceName() const;
  // Why the file was not read whole, in words, always with the byte where reading stopped:
  // "damaged at byte 120 of 400, after 0 lines: ...", "it is not a trace file: its header names
  // no service (reading stopped at byte 0 of 12)" ("" for a whole file).
  std::string Refusal() const;
};

// Takes the lines of each block once the whole block has read, with the file's header (its
// entries and properties) read before them. A reader that hands its lines to a sink keeps none:
// it holds one block's lines at a time, whatever the file's size.
using CTraceLineSink = std::function<void(const CTraceFileContents& header, const std::vector<CTraceFileLine>& lines)>;

// Reads the bytes of a trace file; its lines go to the sink when one is given.
CTraceFileContents ReadTraceFile(const BYTE* data, std::size_t size, const CTraceLineSink& sink = nullptr);

// Reads the file at path; false, with the system's reason in error, when it cannot be opened or
// read. A file larger than kMaxTraceFileBytes is taken for no trace without being parsed.
bool ReadTraceFile(const std::string& path, CTraceFileContents& contents, std::string& error,
                   const CTraceLineSink& sink = nullptr);

}  // namespace svc
