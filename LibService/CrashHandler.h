// What happens when a service process takes a fatal signal (a fault, an abort).
//
// The signal handler does only what is safe inside a handler: it notes the fault in the crash
// record, wakes the crash watcher through a pipe and waits for it. The watcher, an ordinary
// thread started once per process, runs the crash-dump program KvMiniDump (found beside the
// running program) with the dump request as its argument vector, writes event 0xC0000067 with
// the fault's description, and lets the handler go on; the handler then puts back the default
// action and raises the signal again, so the process ends by that very signal and a parent
// (systemd, a test) sees why it died. Running the dump program on the watcher keeps the faulting
// thread's stack, which may be the broken thing, out of it.
//
// A fault ends the process: there is no going on after one, and there is no C runtime hook for
// invalid parameters here.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "LibService/CrashRecord.h"
#include "Win/CString.h"
#include "Win/WinTypes.h"

namespace svc {

// An error text carried as an exception; the thread set logs what() as 0xC0000068.
class CCException : public std::exception {
 public:
  explicit CCException(const CString& text);
  ~CCException() override;

  // Copies the text into buffer, cut to maxChars - 1 characters and terminated. FALSE when
  // there is no buffer or it has no room; helpContext, when given, becomes 0.
  virtual BOOL GetErrorMessage(LPWSTR buffer, UINT maxChars, UINT* helpContext = nullptr) const;
  const char* what() const noexcept override;
  const CString& GetText() const noexcept { return m_text; }

 private:
  CString m_text;
  std::string m_utf8;
};

// Event id written when a process ends by a fault.
constexpr DWORD kCrashEventId = 0xC0000067;

// File name of the crash-dump program, looked for in the folder of the running program.
inline constexpr char kCrashDumpProgramName[] = "KvMiniDump";

// The exception code that stands for a fatal signal (signal number and its si_code):
// SIGSEGV and SIGBUS 0xC0000005 (access violation), SIGILL 0xC000001D, SIGFPE 0xC0000094 for an
// integer division by zero, 0xC0000095 for an integer overflow and 0xC0000090 for other
// floating-point faults, SIGTRAP 0x80000003, SIGABRT 0x40000015 (fatal application exit), SIGSYS
// 0xC000001C; any other signal 0xC0000001.
DWORD CrashCodeOfSignal(int signo, int code) noexcept;

// One dump request, as the watcher hands it to the dump program.
struct CCrashDumpRequest {
  std::string program;       // full path of KvMiniDump
  std::string folder;        // dump folder
  std::string service;       // service name
  DWORD processId = 0;
  DWORD threadId = 0;        // faulting thread
  std::uint64_t record = 0;  // address of the crash record in the crashed process; 0 for none
  DWORD code = 0;            // exception code; ignored when invalidParameter
  bool invalidParameter = false;
  std::string timeText;      // local time, "%Y%m%d%H%M%S"
};

// The dump file: folder + "/" + service + time text + code ("%X", or "InvalidParameter") +
// ".dmp".
std::string CrashDumpFileName(const CCrashDumpRequest& request);
// The argument vector of the dump program:
//   program -p <pid %X> -t <tid %X> -e 0x<record, 16 hex digits> -f <dump file>
std::vector<std::string> CrashDumpArguments(const CCrashDumpRequest& request);
// Local time as "%Y%m%d%H%M%S" (14 digits).
std::string CrashTimeText(std::int64_t unixSeconds);

// The description of a fault logged with event 0xC0000067 (at most 1023 characters):
//   "0x<code %X>@0x<address, 16 hex digits> (" parameters as "0x%llX" joined by ", " ")\n"
//   "RIP: 0x<ip %llX>\n" then one "0x<frame %llX> 0x<return %llX>\n" per frame (at most 10).
struct CCrashFrame {
  std::uint64_t frame = 0;
  std::uint64_t returnAddress = 0;
};
std::string CrashReportText(DWORD code, std::uint64_t address, const std::vector<std::uint64_t>& params,
                            std::uint64_t ip, const std::vector<CCrashFrame>& frames);
// Walks the frame-pointer chain of this process from fp: each frame holds the next frame
// pointer and the return address. Stops at a null link, at a link that does not lie above the
// frame it came from, at memory that cannot be read, or after 10 frames.
std::vector<CCrashFrame> WalkFramesOfThisProcess(std::uint64_t fp);

// Arms crash handling for this process: remembers the service name and the dump folder, finds
// KvMiniDump beside the running program, starts the crash watcher if none runs yet and installs
// the fatal-signal handlers. Later calls update the name and folder. The crash event goes to the
// event source the program registered (CEventLog::Register with its display name). Returns 0 or
// the Win32 code of what failed.
DWORD ArmCrashHandling(const CString& serviceName, const CString& dumpFolder);
// Gives the calling thread its own signal stack, so that a fault by stack overflow still
// reaches the handler. The main thread gets one from ArmCrashHandling; the thread set calls
// this on each of its threads. Harmless when repeated.
void InstallCrashStackForThisThread();

// The path KvMiniDump is looked for at (empty before ArmCrashHandling).
std::string CrashDumpProgramPath();

}  // namespace svc
