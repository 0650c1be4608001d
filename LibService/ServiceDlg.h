// What a service program shows when a user starts it from a terminal.
//
// The activity display (CServiceDlg) follows the service's trace live: it reads the newest lines
// over the service's API socket (trace read 0x930C4, source names 0x930C8) and prints each as
// text made from the service's "Trc" message catalogue. It serves a plain start (watching the
// installed service) and debug mode (watching the service running in the same process). "q",
// "Q" or Ctrl-C closes it, as does the stop event it is given (a signal; in debug mode also the
// service's own end) and the end of a terminal or pipe it reads; in debug mode the shell then
// stops the service. It runs in the background and without a terminal too: a background job
// leaves the terminal's mode alone and reads no keys until it is brought to the foreground, and
// input that is neither a terminal nor a pipe (/dev/null, a file) gives what keys it holds and
// no more. When the service is not (yet) there, the display says so, with how to start it, and
// keeps trying. When it goes, the display says how, as far as the service told it: the framework
// traces its stop, its end by itself or its failure before the API socket closes; a service that
// was killed leaves only a lost connection.
//
// The invalid-parameter notice (CInvalidParameterDlg) tells the user which switch was refused
// and which are allowed, on standard error; the program then ends with exit code 2. -help and
// -version are answered on standard output with exit code 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Win/CString.h"
#include "Win/Pipe.h"
#include "Win/Sync.h"
#include "Win/WinTypes.h"

namespace svc {

// --- invalid parameter -------------------------------------------------------------------------

// The notice with the refused parameter in its quotes. The parameter is an argument, never a
// format: "%d" in it is shown as it is.
CString InvalidParameterText(const CString& parameter);

// The exit code of a program that refused its command line.
constexpr int kInvalidParameterExitCode = 2;

class CInvalidParameterDlg {
 public:
  CString m_parameter;  // the refused switch, without its prefix; may be empty

  // Writes the notice (UTF-8, ending in a new line) to err and answers kInvalidParameterExitCode.
  int DoModal(std::FILE* err = stderr) const;
};

// --- help and version ----------------------------------------------------------------------------

// What -help shows: the program's switches in a few lines. program is how it was started
// (argv[0]'s last part), service and display the service's names.
std::string ServiceHelpText(const std::string& program, const CString& service, const CString& display);
// "PROGRAM VERSION", the project's version.
std::string ServiceVersionText(const std::string& program);

// --- the service's API socket, as the display reads it -------------------------------------------

constexpr DWORD kApiTraceRead = 0x930C4;
constexpr DWORD kApiTraceSourceName = 0x930C8;

// One trace line as a trace read returns it.
struct CTraceRecord {
  std::uint64_t line = 0;
  std::uint64_t time = 0;           // milliseconds since 1970-01-01 UTC
  DWORD messageId = 0xFFFFFFFF;     // 0xFFFFFFFF: the line carries no message
  std::uint64_t cookie = 0;         // the trace source; 0 for none
  std::vector<BYTE> args;           // packed arguments
};

// Parses the data of a trace-read reply: the next line number, then records back to back
// (line u64, time u64, message id u32, zero u32, cookie u64, length n u32, zero u32, n bytes).
// false when the data is shorter than 8 bytes or a record runs past its end.
bool ParseTraceReadReply(const BYTE* data, std::size_t length, std::uint64_t* nextLine,
                         std::vector<CTraceRecord>* records);

// A client of a service's API socket ("\\.\pipe\Korvane." + service name). Results are Win32
// codes, or the reply's status when the service refused the request.
class CServiceApiClient {
 public:
  DWORD Connect(const CString& serviceName);
  void Close() { m_pipe.Close(); }
  bool IsConnected() const { return m_pipe.IsOpen(); }

  // Lines from firstLine on, waiting up to waitMs for one when none is there yet.
  DWORD ReadTrace(std::uint64_t firstLine, DWORD waitMs, DWORD outputLength, std::uint64_t* nextLine,
                  std::vector<CTraceRecord>* records);
  // The name of a trace source (its first 16 characters).
  DWORD ReadSourceName(std::uint64_t cookie, std::string* name);

 private:
  DWORD Exchange(DWORD code, const std::vector<BYTE>& input, DWORD outputLength, std::vector<BYTE>* data);

  kv::CPipe m_pipe;
  std::uint64_t m_tag = 0;
  std::vector<BYTE> m_reply;
};

// --- the activity display ------------------------------------------------------------------------

// What the display adds to "Waiting for the service NAME...": that it shows a running service's
// activity, and the commands that start one (program: how to name this program in them).
std::string ServiceWaitingText(const std::string& program, const CString& service);
// The line that tells the service's end. endMessageId: the framework's last trace line of how it
// ended (asked to stop, ended by itself, failed), 0 when the connection was lost without one.
std::string ServiceGoneText(const CString& service, DWORD endMessageId);

// Turns a line's message id and packed arguments into its text.
using CTraceTextRenderer = std::function<CString(DWORD messageId, const BYTE* args, std::size_t length)>;

class CServiceDlg {
 public:
  explicit CServiceDlg(const CString& serviceName);

  // The text of each line. By default the trace library's rendering with the catalogue "Trc" +
  // service name beside the program.
  void SetRenderer(CTraceTextRenderer renderer) { m_renderer = std::move(renderer); }
  // A manual-reset event that closes the display when set (the service stopping by itself).
  void SetStopEvent(HANDLE stopEvent) { m_stopEvent = stopEvent; }
  // The service runs in this process (debug mode): its end sets the stop event, so a lost
  // connection waits for that rather than telling the service gone and looking for another.
  void SetInProcess(bool inProcess) { m_inProcess = inProcess; }

  // Shows the display on standard output, with keys from standard input, until it is closed; a
  // terminal is put into single-key mode while the display is its foreground job, and restored.
  // Answers 1 (OK).
  int DoModal();
  // The same with keys read from inFd and lines written to outFd (tests, a pty).
  int Run(int inFd, int outFd);

  // One line of the display: local time "hh:mm:ss.mmm", the source name, the text.
  std::string FormatLine(const CTraceRecord& record, const std::string& source) const;

 private:
  const std::string& SourceName(std::uint64_t cookie);
  bool ShowNewLines(int outFd);

  CString m_serviceName;
  CTraceTextRenderer m_renderer;
  HANDLE m_stopEvent = nullptr;
  bool m_inProcess = false;
  CServiceApiClient m_client;
  std::uint64_t m_nextLine = 0;
  std::map<std::uint64_t, std::string> m_sources;
  DWORD m_endMessageId = 0;  // how the service said it ends, if it did
};

}  // namespace svc
