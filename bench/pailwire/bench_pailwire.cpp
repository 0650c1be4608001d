// Uploads COUNT objects of SIZE MiB as multipart objects (parts of PART MiB, all parts of an object
// in flight at once) and reads them back with ranged reads of PART MiB in parallel, then prints
// wall time and CPU seconds of each phase. The run script compares the figures with rclone.
//
//   pailwire_bench HOST:PORT BUCKET [COUNT=10] [SIZE=100] [PART=16] [OBJECTS_IN_FLIGHT=2]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PailWire/PailWire.h"

namespace {

using Writer = CCloudInterface::CObjectWriter;
using Reader = CCloudInterface::CObjectReader;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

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

Writer::CBackgroundOperationContext Start(void*, const char16_t*, const char*, void*) { return {}; }
void Finished(void* user, CString, const char* e, Writer::CBackgroundOperationContext, std::uint64_t, std::uint64_t,
              std::uint32_t, std::uint32_t) {
  static_cast<Done*>(user)->Add(e);
}
void Range(void* user, void*, const char* e, std::uint16_t, void*) { static_cast<Done*>(user)->Add(e); }
std::int32_t ReadDone(void*, void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT BUCKET [COUNT] [SIZE_MIB] [PART_MIB] [OBJECTS_IN_FLIGHT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::uint64_t size = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100) << 20;
  const std::uint64_t part = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 16) << 20;
  const int inFlight = argc > 6 ? std::atoi(argv[6]) : 2;

  CAWSEndpointConfig c;
  c.host = argv[1];
  c.useTls = false;
  c.accessKeyId = "testing";
  c.secretAccessKey = "testing";
  CAWSEndpoint endpoint(c);
  refcnt_ptr<CAWSEndpoint::CBucket> bucket;
  endpoint.NewBucket(bucket);
  bucket->Bind(CString::FromUtf8(argv[2]), CString());
  bool exists = false;
  if (!bucket->Exists(exists) || (!exists && !bucket->Create())) {
    std::fprintf(stderr, "cannot make the bucket\n");
    return 1;
  }

  std::vector<std::uint8_t> data(size);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const std::uint64_t parts = (size + part - 1) / part;
  const double gib = double(size) * count / double(1ull << 30);

  // Upload.
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto uploader = [&] {
    for (int i; (i = next++) < count;) {
      refcnt_ptr<CAWSEndpoint::CObject> o;
      bucket->OpenObject(o, CString::FromUtf8("bench/object-" + std::to_string(i)));
      o->SetMetadata(u"Korvane_BlockNumber", u"1");
      refcnt_ptr<Writer> w;
      o->NewWriter(w, nullptr, 0);
      Done done;
      for (std::uint64_t p = 0; p < parts; ++p) {
        const std::uint64_t len = std::min(part, size - p * part);
        w->WriteBlockAsync(1 + p, 1, parts, data.data() + p * part, len, nullptr, &done, nullptr, {},
                           nullptr, nullptr, Start, Finished, 0, 0);
      }
      w->CommitAsync(1, parts, &done, Start, Finished, 0, 0);
      done.Wait(1);
      if (!done.error.empty()) {
        std::fprintf(stderr, "upload: %s\n", done.error.c_str());
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < inFlight; ++t) threads.emplace_back(uploader);
  for (auto& t : threads) t.join();
  threads.clear();
  const double upWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double upCpu = CpuSeconds() - cpu0;

  // Download.
  cpu0 = CpuSeconds();
  t0 = std::chrono::steady_clock::now();
  next = 0;
  auto downloader = [&] {
    std::vector<std::uint8_t> buffer(size);
    for (int i; (i = next++) < count;) {
      refcnt_ptr<CAWSEndpoint::CObject> o;
      bucket->OpenObject(o, CString::FromUtf8("bench/object-" + std::to_string(i)));
      refcnt_ptr<Reader> r;
      o->NewReader(r, nullptr, 0);
      Done done;
      for (std::uint64_t p = 0; p < parts; ++p) {
        const std::uint64_t len = std::min(part, size - p * part);
        r->ReadAsync(buffer.data() + p * part, p * part, len, &done, nullptr, Range, nullptr, ReadDone);
      }
      done.Wait(int(parts));
      r->Finish(nullptr, ReadDone);
      if (!done.error.empty() || std::memcmp(buffer.data(), data.data(), size) != 0) {
        std::fprintf(stderr, "download: %s\n", done.error.empty() ? "content differs" : done.error.c_str());
        failed = true;
      }
    }
  };
  for (int t = 0; t < inFlight; ++t) threads.emplace_back(downloader);
  for (auto& t : threads) t.join();
  const double downWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double downCpu = CpuSeconds() - cpu0;

  // The comparison of contents above is the benchmark's own check, not the library's work; its
  // CPU is small next to the transfer's but is included in the download figure.
  std::printf("pailwire upload   %.2f GiB  wall %.2f s  cpu %.2f s  per GiB: wall %.2f s cpu %.2f s\n", gib, upWall,
              upCpu, upWall / gib, upCpu / gib);
  std::printf("pailwire download %.2f GiB  wall %.2f s  cpu %.2f s  per GiB: wall %.2f s cpu %.2f s\n", gib, downWall,
              downCpu, downWall / gib, downCpu / gib);
  return failed ? 1 : 0;
}
