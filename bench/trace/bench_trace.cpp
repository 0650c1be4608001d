// The trace library under load: lines traced per second (one logger lock for every thread, as
// the services have it), the block coder's speed on a 16 KB block, and what one
// save of a full file costs.
//
// Usage: bench_trace [lines per thread] [threads]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibService/HuffmanCoder.h"
#include "LibService/ServiceLogger.h"
#include "LibService/TraceLogger.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr DWORD kCopied = 0x00010001;  // "Copied %s1 of %I64u2 bytes in %u3 ms"
constexpr DWORD kFailed = 0xC0010002;  // "Failed %s1: %x2"

class Texts : public svc::CTraceMessageSource {
 public:
  bool GetMessageText(DWORD id, CString& text) const override {
    if (id == kCopied) text = CString(u"Copied %s1 of %I64u2 bytes in %u3 ms");
    else if (id == kFailed) text = CString(u"Failed %s1: %x2");
    else return false;
    return true;
  }
};

// A trace source that is just a name.
using Source = svc::CServiceLogger::CLoggedObject;

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  svc::SetTraceMessageSource(std::make_shared<Texts>());
  char pattern[] = "/tmp/bench_trace_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;

  for (int n : {1, threads}) {
    svc::CTraceLogger logger;
    logger.SetName(CString(u"KVBench"));
    logger.SetDirectory(CString(dir));
    std::vector<std::unique_ptr<Source>> sources;
    for (int t = 0; t < n; ++t) sources.push_back(std::make_unique<Source>("Worker" + std::to_string(t)));
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i)
          logger.TraceNoFlush(sources[t].get(), kCopied, u"/archive/volume/folder/file.dat",
                              std::uint64_t(i) * 4096, unsigned(i % 1000));
      });
    for (auto& th : pool) th.join();
    const double s = Seconds(start, Clock::now());
    std::printf("trace: %d thread(s), %d lines each: %.0f lines/s, %.2f us per line\n", n, lines,
                n * double(lines) / s, s * 1e6 / (n * double(lines)));
  }

  {
    // One full file (8 blocks) marked and saved; then the coder alone on its blocks.
    svc::CTraceLogger logger;
    logger.SetName(CString(u"KVBench"));
    logger.SetDirectory(CString(dir));
    Source source("Main");
    ULONGLONG n = 0;
    while (logger.GetFileCount() < 2) {
      logger.TraceNoFlush(&source, kCopied, u"/archive/volume/folder/file.dat", n * 4096, unsigned(n % 1000));
      ++n;
    }
    logger.Flush(DWORD(n));
    const auto start = Clock::now();
    const DWORD error = logger.SaveFiles();
    const double s = Seconds(start, Clock::now());
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) size += entry.file_size();
    std::printf("save: %llu lines in %.2f ms (error %u), %ju bytes on disk for %zu bytes of blocks (%.1f%%)\n",
                static_cast<unsigned long long>(n), s * 1e3, error, size, 8 * std::size_t(16384),
                100.0 * double(size) / (8 * 16384.0));

    std::vector<BYTE> block(16384);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = BYTE("Copied /archive/volume/file.dat"[i % 31] ^ (i % 7));
    svc::CHuffmanCoder coder;
    std::vector<BYTE> out(2 * block.size() + 1024);
    constexpr int kRounds = 2000;
    const auto c0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      coder.Prepare(block.data(), DWORD(block.size()));
      coder.Encode(block.data(), DWORD(block.size()), out.data());
    }
    const double cs = Seconds(c0, Clock::now());
    std::printf("coder: %.0f MB/s on 16 KB blocks\n", kRounds * 16384.0 / cs / 1e6);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
