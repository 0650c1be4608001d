// KvMiniDump: writes what can be learnt of a crashed service process into a text dump file.
// A service's crash watcher runs it while the faulting thread waits, so the process is still
// there, stopped at its fault:
//
//   KvMiniDump -p <pid, hex> -t <faulting thread id, hex> -e 0x<crash record address> -f <dump file>
//
// The dump holds the crash record (read from the process's memory; 0 means there is none), the
// process's status and memory map, each thread's state and kernel stack where the kernel shows
// them, and the first 64 KiB of the faulting thread's stack from its stack pointer. Sections begin
// with a line "== name". A part that cannot be read is noted and skipped: a partial dump beats
// none. Exit code 0 when the file was written, 1 when it could not be, 2 for a bad command line.
// --help and --version answer on standard output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LibService/CrashRecord.h"
#include "Win/ProgramVersion.h"

namespace {

bool ParseHex(const char* text, std::uint64_t* value) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 16);
  if (errno != 0 || *end != 0) return false;
  *value = v;
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MakeFolders(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string folder = file.substr(0, slash);
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') {
      std::string part = folder.substr(0, i);
      if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Reads memory of the crashed process; answers the number of bytes read (0 when none could be).
std::size_t ReadMemory(int mem, std::uint64_t address, void* buffer, std::size_t size) {
  if (mem < 0) return 0;
  ssize_t n = pread(mem, buffer, size, static_cast<off_t>(address));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Section(std::FILE* out, const std::string& name, const std::string& body) {
  std::fprintf(out, "== %s\n", name.c_str());
  if (body.empty()) {
    std::fprintf(out, "(not readable)\n");
  } else {
    std::fwrite(body.data(), 1, body.size(), out);
    if (body.back() != '\n') std::fputc('\n', out);
  }
}

void WriteRecord(std::FILE* out, int mem, std::uint64_t address) {
  namespace r = svc::crashrecord;
  std::fprintf(out, "== crash record at 0x%016" PRIX64 "\n", address);
  std::uint64_t words[r::kWords] = {};
  if (address == 0) {
    std::fprintf(out, "(none)\n");
    return;
  }
  if (ReadMemory(mem, address, words, sizeof words) != sizeof words || words[r::kMagic] != r::kMagicValue) {
    std::fprintf(out, "(not readable)\n");
    return;
  }
  std::fprintf(out, "code 0x%" PRIX64 "\naddress 0x%016" PRIX64 "\nsignal %" PRIu64 " (si_code %" PRId64 ")\n",
               words[r::kCode], words[r::kAddress], words[r::kSignal], static_cast<std::int64_t>(words[r::kSigCode]));
  std::fprintf(out, "thread %" PRIu64 "\nstack pointer 0x%016" PRIX64 "\nframe pointer 0x%016" PRIX64 "\n",
               words[r::kThread], words[r::kStack], words[r::kFrame]);
  for (std::uint64_t i = 0; i < words[r::kParamCount] && i < 2; ++i) {
    std::fprintf(out, "parameter %" PRIu64 " 0x%" PRIX64 "\n", i, words[r::kParam0 + i]);
  }
}

void WriteStack(std::FILE* out, int mem, std::uint64_t record) {
  namespace r = svc::crashrecord;
  std::uint64_t words[r::kWords] = {};
  if (record == 0 || ReadMemory(mem, record, words, sizeof words) != sizeof words ||
      words[r::kMagic] != r::kMagicValue) {
    return;
  }
  std::uint64_t sp = words[r::kStack];
  std::fprintf(out, "== stack of thread %" PRIu64 " from 0x%016" PRIX64 "\n", words[r::kThread], sp);
  std::vector<std::uint8_t> bytes(64 * 1024);
  // The stack ends somewhere above sp; read page by page until the map runs out.
  std::size_t got = 0;
  while (got < bytes.size()) {
    std::size_t n = ReadMemory(mem, sp + got, bytes.data() + got, std::min<std::size_t>(4096, bytes.size() - got));
    if (n == 0) break;
    got += n;
  }
  for (std::size_t i = 0; i + 8 <= got; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + i, 8);
    std::fprintf(out, "%016" PRIX64 " %016" PRIX64 "\n", sp + i, v);
  }
  if (got == 0) std::fprintf(out, "(not readable)\n");
}

const char kHelp[] =
    "Usage: KvMiniDump -p PID -t TID -e 0xRECORD -f FILE\n"
    "\n"
    "Writes what can be read of a stopped process into a text dump: its crash record, status,\n"
    "memory map, threads and the faulting thread's stack. A service's crash watcher runs it.\n"
    "  -p PID      the process (hexadecimal)\n"
    "  -t TID      the faulting thread (hexadecimal)\n"
    "  -e RECORD   the address of the crash record in the process (0x...; 0: none)\n"
    "  -f FILE     the dump file to write (its folders are made)\n"
    "  -h, --help  this help; --version the program's version\n"
    "Exit status: 0 written, 1 the file could not be written, 2 a bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t pid = 0, tid = 0, record = 0;
  std::string file;
  bool havePid = false;
  for (int i = 1; i < argc; ++i) {
    if (kv::IsHelpSwitch(argv[i])) return kv::PrintHelp(kHelp);
    if (kv::IsVersionSwitch(argv[i])) return kv::PrintVersion("KvMiniDump");
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a != "-p" && a != "-t" && a != "-e" && a != "-f") {
      std::fprintf(stderr, "KvMiniDump: unknown argument %s (KvMiniDump --help lists them)\n", a.c_str());
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "KvMiniDump: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "-p") ok = havePid = ParseHex(v, &pid);
    else if (a == "-t") ok = ParseHex(v, &tid);
    else if (a == "-e") ok = ParseHex(v, &record);
    else if (a == "-f") file = v;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "KvMiniDump: bad argument %s %s\n", a.c_str(), v);
      return 2;
    }
  }
  if (!havePid || file.empty()) {
    std::fprintf(stderr, "KvMiniDump: -p PID and -f FILE are needed\n\n%s", kHelp);
    return 2;
  }

  if (!MakeFolders(file)) {
    std::fprintf(stderr, "KvMiniDump: cannot make the folder of %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "KvMiniDump: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);

  std::fprintf(out, "KvMiniDump 1\nprocess %" PRIu64 "\nthread %" PRIu64 "\n", pid, tid);
  WriteRecord(out, mem, record);
  Section(out, "status", ReadWhole(proc + "/status"));
  Section(out, "command line", [&] {
    std::string s = ReadWhole(proc + "/cmdline");
    for (char& c : s) if (c == 0) c = ' ';
    return s;
  }());
  Section(out, "maps", ReadWhole(proc + "/maps"));

  if (DIR* tasks = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = proc + "/task/" + e->d_name;
      std::string body = "comm " + ReadWhole(task + "/comm");
      body += "stat " + ReadWhole(task + "/stat");
      body += "wchan " + ReadWhole(task + "/wchan") + "\n";
      body += "syscall " + ReadWhole(task + "/syscall");
      std::string kernel = ReadWhole(task + "/stack");
      if (!kernel.empty()) body += "kernel stack\n" + kernel;
      Section(out, std::string("thread ") + e->d_name, body);
    }
    closedir(tasks);
  }
  WriteStack(out, mem, record);
  if (mem >= 0) close(mem);

  bool written = std::fflush(out) == 0 && !std::ferror(out);
  written = std::fclose(out) == 0 && written;
  return written ? 0 : 1;
}
