// `kvhost trace`. See TraceCommand.h.
#include "TraceCommand.h"

#include <iostream>
#include <map>
#include <memory>

#include "LibService/TraceFileReader.h"
#include "LibService/TraceFileText.h"
#include "Win/MessageCatalogue.h"

// Turns trace files into tab-separated text on a stream the caller gives, and sends failures and
// notes to stderr. RunTraceCommand reads the files in order; the reader hands each block of lines
// to a callback, which picks the message texts on its first call for that file and then writes the
// lines. A catalogue named by the caller serves every file; otherwise ServiceTexts finds one by
// the service name in the file's header, through a map shared by the whole run. One file's failure
// sets the exit status to 1 but does not stop the others.
const char* const kTraceUsage =
    "Usage: kvhost trace [--messages FILE] FILE...\n"
    "\n"
    "Prints the lines of the services' trace files (\".KVT\", in the services' log folder:\n"
    "$KORVANE_LOG_DIR, else /var/log/korvane, or their \"Log file directory\" setting), one line\n"
    "per traced line, tab separated: time (UTC, ISO 8601 to the millisecond), source (\"-\" for\n"
    "none) and the message with its values, in the words of the service's trace message catalogue\n"
    "(\"Trc\" + service name + \".msg\" beside kvhost). A message the catalogue has no text for\n"
    "shows its number and its values: event 0x000203E8: \"a.txt\", 0, 1, 0. With more than one\n"
    "FILE, each file's lines follow a line \"==> FILE <==\".\n"
    "\n"
    "A file that is not a trace file, or is cut short or damaged, has the lines it holds whole\n"
    "printed, and is then reported on stderr with the byte where reading stopped; the exit\n"
    "status is then 1.\n"
    "\n"
    "  --messages FILE   the trace message catalogue to take the texts from (a service's\n"
    "                    Trc*.msg) in place of the one each file's service has beside kvhost\n";

namespace {

// The texts of a service, loaded once per run; nullptr (after a note) when it has none here.
std::shared_ptr<const kv::CMessageCatalogue> ServiceTexts(
    const std::string& service, const std::string& file, bool quiet,
    std::map<std::string, std::shared_ptr<const kv::CMessageCatalogue>>& loaded) {
  // A null entry counts as found too, so a service whose catalogue failed to load is neither tried
  // nor noted again: with three files of such a service, only the first gives the note.
  if (const auto found = loaded.find(service); found != loaded.end()) return found->second;
  std::shared_ptr<const kv::CMessageCatalogue> catalogue;
  std::string why;
  if (service.empty()) {
    why = "it names no service";
  } else {
    const std::string name = "Trc" + service + ".msg";
    DWORD error = 0;
    catalogue = kv::CMessageCatalogue::Load(kv::CMessageCatalogue::PathInProgramFolder(name), &error);
    if (!catalogue) why = name + " beside kvhost: " + kv::SystemMessageText(error).ToUtf8();
  }
  if (!catalogue && !quiet)
    std::cerr << "kvhost: note: no texts for the messages of \"" << file << "\" (" << why
              << "); they are shown by number (--messages FILE names a catalogue)\n";
  // Stored even when null, which is what keeps the note to one per service.
  loaded.emplace(service, catalogue);
  return catalogue;
}

}  // namespace

int RunTraceCommand(const std::vector<std::string>& files, const std::string& messages, bool quiet, std::FILE* out) {
  std::map<std::string, std::shared_ptr<const kv::CMessageCatalogue>> loaded;
  std::shared_ptr<const kv::CMessageCatalogue> given;
  // Loaded before any file is opened, so a bad --messages file ends the command with nothing
  // printed to out.
  if (!messages.empty()) {
    DWORD error = 0;
    given = kv::CMessageCatalogue::Load(messages, &error);
    if (!given) {
      std::cerr << "kvhost: trace failed: the message catalogue \"" << messages
                << "\" cannot be read: " << kv::SystemMessageText(error).ToUtf8() << "\n";
      return 1;
    }
  }

  int rc = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string& file = files[f];
    // The blank line goes before every heading but the first: two files give "==> a <==", a's
    // lines, an empty line, "==> b <==".
    if (files.size() > 1) std::fprintf(out, "%s==> %s <==\n", f == 0 ? "" : "\n", file.c_str());
    // Lines are printed block by block as each block reads whole, so that a file of any size
    // costs one block's lines.
    std::unique_ptr<svc::CTraceLineTexts> texts;
    const auto print = [&](const svc::CTraceFileContents& header, const std::vector<svc::CTraceFileLine>& lines) {
      // Chosen here because the service name is known only once the header has been read. With a
      // given catalogue ServiceTexts is not called, so no note appears.
      if (!texts)
        texts = std::make_unique<svc::CTraceLineTexts>(given ? given
                                                             : ServiceTexts(header.ServiceName(), file, quiet, loaded));
      for (const svc::CTraceFileLine& line : lines) {
        const std::string& source = header.SourceName(line.sourceIndex);
        const std::string text = svc::TraceTimeText(line.time) + "\t" +
                                 (source.empty() ? std::string("-") : svc::PrintableTraceText(source)) + "\t" +
                                 texts->Text(line) + "\n";
        std::fputs(text.c_str(), out);
      }
    };
    svc::CTraceFileContents contents;
    std::string error;
    if (!svc::ReadTraceFile(file, contents, error, print)) {
      // out is buffered and stderr is not: without the flush, the error could appear ahead of
      // lines printed before it when both go to one terminal.
      std::fflush(out);
      std::cerr << "kvhost: trace of \"" << file << "\" failed: it cannot be read: " << error << "\n";
      rc = 1;
      continue;
    }
    // The lines read before the stop have already gone through print, so only the refusal is left
    // to tell.
    if (contents.state != svc::CTraceFileContents::State::Whole) {
      std::fflush(out);
      std::cerr << "kvhost: trace of \"" << file << "\" failed: " << contents.Refusal() << "\n";
      rc = 1;
    }
  }
  std::fflush(out);
  return rc;
}
