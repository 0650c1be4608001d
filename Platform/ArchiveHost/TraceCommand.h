// `kvhost trace FILE...`: the services' ".KVT" trace files as text, one line per traced line,
// tab separated:
//
//   2026-12-15T17:50:48.944Z	BlobTide	The service is starting.
//
// the line's time (UTC, to the millisecond the file keeps), its source ("-" for none) and its
// message with its values, in the words of the service's trace message catalogue ("Trc" + the
// service name the file names + ".msg", beside kvhost, as the services keep it beside them). With
// more than one file, each file's lines follow a line "==> FILE <==", as head and tail have it.
//
// A file that is not a trace, or is cut short or damaged, has the lines it holds whole printed and
// is then reported on standard error with where reading stopped; the others go on.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The help of the command, as `kvhost trace --help` shows it.
extern const char* const kTraceUsage;

// messages: a catalogue to take the texts from in place of each file's own ("" for those).
// quiet: no notes (a file without texts). Returns the exit status: 0 when every file read whole,
// 1 otherwise.
int RunTraceCommand(const std::vector<std::string>& files, const std::string& messages, bool quiet, std::FILE* out);
