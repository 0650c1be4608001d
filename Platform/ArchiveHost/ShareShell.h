// `kvhost share`: the host joins the shared file set of the document store and takes commands,
// one a line, from `in` until "quit" or the end of input, answering each with one line on `out`;
// changes made by other hosts are printed as they arrive. Every line starts with a word that says
// what it is, so a program can read the conversation as easily as a person:
//
//   ready ID files N             the host is in (its system id, the files it found)
//   ok VERB NAME ...             a command done (cat adds the size and the content, quoted)
//   file NAME SIZE WRITER        one line per file of ls, then "ok ls N"
//   refused lock NAME holder ID share S   another host holds the lock
//   error VERB [NAME]: TEXT      a command failed; TEXT has the status code and what the store said
//   change put NAME SIZE WRITER  another host wrote a file
//   change rm NAME               another host deleted one
//   # ...                        help text
//
// Names (and the text of write) are single words, or double-quoted with C escapes (\" \\ \n \t
// \xHH); names and content are printed the same way.
#pragma once

#include <cstdio>
#include <functional>

class CArchiveHost;

// The help of the commands, as `kvhost share --help` shows it.
extern const char* const kShareUsage;

// Runs the conversation on a started host, reading the file descriptor `in`. SIGINT and SIGTERM
// end it as quit does (the locks taken are released). `joined`, when given, is called once the
// shared file set is joined, before "ready" is said (the caller's notes then come first). Returns
// the exit status: 0 after quit, the end of input or one of those signals, 1 when the shared file
// set could not be joined.
int RunShareShell(CArchiveHost& host, int in, std::FILE* out, const std::function<void()>& joined = {});
