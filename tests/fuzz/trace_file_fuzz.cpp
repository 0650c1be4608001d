// A trace file handed to `kvhost trace`: whatever the bytes, the reader says whether it read them
// whole and where it stopped, without reading or allocating past what they hold. A file it takes
// for whole must read the same, line for line, by the tests' independent reader of the layout;
// and the lines it shows of a file that stopped are those of its bytes before the stop, which on
// their own read whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "LibService/TraceFileReader.h"
#include "LibService/TraceFileText.h"
#include "LibService/tests/trace_kvt_reader.h"

namespace {

using State = svc::CTraceFileContents::State;

bool SameLines(const std::vector<svc::CTraceFileLine>& a, const std::vector<svc::CTraceFileLine>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].number != b[i].number || a[i].time != b[i].time || a[i].messageId != b[i].messageId ||
        a[i].sourceIndex != b[i].sourceIndex || a[i].args != b[i].args)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const svc::CTraceFileContents c = svc::ReadTraceFile(data, size);
  KV_FUZZ_CHECK((c.state == State::Whole) == c.problem.empty(), "a problem told of a whole file, or none of another");
  KV_FUZZ_CHECK(c.stoppedAt <= size, "stopped past the end");
  KV_FUZZ_CHECK(c.state != State::Whole || c.blocks > 0, "a file without blocks taken for whole");
  const std::string at = " at byte " + std::to_string(c.stoppedAt) + " of " + std::to_string(size);
  KV_FUZZ_CHECK(c.state == State::Whole || c.Refusal().find(at) != std::string::npos,
                "a refusal that does not name the byte where reading stopped: " + c.Refusal());

  // Handed to a sink block by block, the lines are the same, and none is kept.
  std::vector<svc::CTraceFileLine> sunk;
  const svc::CTraceFileContents streamed =
      svc::ReadTraceFile(data, size, [&](const svc::CTraceFileContents&, const std::vector<svc::CTraceFileLine>& lines) {
        sunk.insert(sunk.end(), lines.begin(), lines.end());
      });
  KV_FUZZ_CHECK(streamed.lines.empty() && SameLines(sunk, c.lines), "a sink took other lines");
  KV_FUZZ_CHECK(streamed.state == c.state && streamed.stoppedAt == c.stoppedAt && streamed.problem == c.problem,
                "a sink changed where reading stopped");
  KV_FUZZ_CHECK(streamed.lineCount == c.lines.size() && c.lineCount == c.lines.size(), "lines miscounted");

  // Every line has words, whatever its values.
  svc::CTraceLineTexts texts(nullptr);
  for (const svc::CTraceFileLine& line : c.lines) {
    KV_FUZZ_CHECK(!svc::TraceTimeText(line.time).empty(), "a time without text");
    KV_FUZZ_CHECK(texts.Text(line).rfind("event 0x", 0) == 0, "a line without its event");
  }

  if (c.state == State::Whole) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto oracle = kvt::ParseFile(bytes);
    KV_FUZZ_CHECK(oracle.has_value(), "a file read whole that the layout's reader refuses");
    KV_FUZZ_CHECK(oracle->lines.size() == c.lines.size(), "lines: " + std::to_string(c.lines.size()) + " against " +
                                                              std::to_string(oracle->lines.size()));
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const kvt::Line& o = oracle->lines[i];
      const svc::CTraceFileLine& l = c.lines[i];
      KV_FUZZ_CHECK(o.number == l.number && o.time == l.time && o.messageId == l.messageId &&
                        o.sourceIndex == l.sourceIndex && o.args == l.args,
                    "line " + std::to_string(i) + " differs from the layout's reader");
    }
    KV_FUZZ_CHECK(oracle->properties == c.properties, "the header's properties differ");
    return 0;
  }
  // What was shown of a file that stopped after whole blocks is what its bytes before the stop hold.
  if (c.state != State::NotATrace && c.blocks > 0) {
    const svc::CTraceFileContents before = svc::ReadTraceFile(data, c.stoppedAt);
    KV_FUZZ_CHECK(before.state == State::Whole, "the bytes before the stop do not read whole: " + before.problem);
    KV_FUZZ_CHECK(SameLines(before.lines, c.lines), "the lines shown are not those before the stop");
  }
  return 0;
}
