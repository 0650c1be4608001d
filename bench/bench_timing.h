// What the transfer benchmarks share: the wall clock and the process's own usage of one phase,
// from the first request to the last completion, and the callbacks that count completions.
// Each phase prints a line for people and one "RESULT NAME PHASE GIB WALL CPU" for the run
// scripts' tables.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "CloudInterface.h"

namespace bench {

struct Usage {
  double cpu = 0;     // user and system seconds of all threads
  long faults = 0;    // minor page faults: fresh memory the transfer touched
  long switches = 0;  // voluntary and involuntary context switches
};

inline Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6,
          u.ru_minflt, u.ru_nvcsw + u.ru_nivcsw};
}

// Wall and usage of one phase. With the environment variable perfControl naming the control FIFO
// of `perf record --control fifo:... -D -1`, the profiler samples the measured phase only.
class Meter {
 public:
  explicit Meter(const char* name, const char* perfControl = nullptr) : m_name(name), m_perfControl(perfControl) {}
  void Start() {
    Profiler("enable\n");
    m_start = Now();
    m_t0 = std::chrono::steady_clock::now();
  }
  void Stop() {
    Profiler("disable\n");
    m_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
    const Usage end = Now();
    m_cpu = end.cpu - m_start.cpu;
    m_faults = end.faults - m_start.faults;
    m_switches = end.switches - m_start.switches;
  }
  void Print(const char* phase, double gib) const {
    std::printf("%s %-9s%.2f GiB  wall %.2f s  cpu %.2f s  per GiB: wall %.2f s cpu %.2f s"
                "  (page faults %ld, context switches %ld)\n",
                m_name, phase, gib, m_wall, m_cpu, m_wall / gib, m_cpu / gib, m_faults, m_switches);
    std::printf("RESULT %s %s %.4f %.3f %.3f\n", m_name, phase, gib, m_wall, m_cpu);
  }

 private:
  void Profiler(const char* command) const {
    const char* fifo = m_perfControl ? std::getenv(m_perfControl) : nullptr;
    if (!fifo || !*fifo) return;
    if (FILE* f = std::fopen(fifo, "w")) {
      std::fputs(command, f);
      std::fclose(f);
    }
  }

  const char* m_name;
  const char* m_perfControl;
  Usage m_start;
  std::chrono::steady_clock::time_point m_t0;
  double m_wall = 0;
  double m_cpu = 0;
  long m_faults = 0;
  long m_switches = 0;
};

// Completions counted, the first error kept.
struct Done {
  std::mutex lock;
  std::condition_variable cv;
  int count = 0;
  std::string error;
  void Add(const char* e) {
    std::lock_guard<std::mutex> g(lock);
    if (e && error.empty()) error = e;
    ++count;
    cv.notify_all();
  }
  void Wait(int n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return count >= n; });
  }
};

// Callbacks of the library's writer and reader that report to a Done.
using Writer = CCloudInterface::CObjectWriter;
using Reader = CCloudInterface::CObjectReader;
inline Writer::CBackgroundOperationContext Start(void*, const char16_t*, const char*, void*) { return {}; }
inline void Finished(void* user, CString, const char* e, Writer::CBackgroundOperationContext, std::uint64_t,
                     std::uint64_t, std::uint32_t, std::uint32_t) {
  static_cast<Done*>(user)->Add(e);
}
inline void Range(void* user, void*, const char* e, std::uint16_t, void*) { static_cast<Done*>(user)->Add(e); }
inline std::int32_t ReadDone(void*, void*) { return 0; }

}  // namespace bench
