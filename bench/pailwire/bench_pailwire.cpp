// Uploads COUNT objects of SIZE MiB as multipart objects (parts of PART MiB, all parts of an object
// in flight at once) and reads them back with READS ranged reads per object in parallel (equal
// ranges in 64 KiB steps; by default one per part), then prints wall time and CPU seconds of each
// phase. The run script compares the figures with rclone, reading with as many ranges per object
// as rclone used, so that both sides ask the server for the same work.
//
//   pailwire_bench HOST:PORT BUCKET [COUNT=10] [SIZE=100] [PART=16] [OBJECTS_IN_FLIGHT=2] [PHASES=updown] [READS]
//
// PHASES "up" or "down" runs one phase alone, for a profiler; "down" reads what an earlier run with
// the same COUNT and SIZE stored (the data is the same in every run).
//
// Only the transfers are measured: the process's CPU (all threads, user and system) and the wall
// clock are read right before the first request of a phase and right after its last completion.
// Making the data, and the caller's buffers the reads land in, happens before; comparing what came
// back with what went up happens after. rclone's figures, taken by the run script, leave out its
// check of the downloaded files in the same way.
//
// Besides the text for people, each phase prints one line "RESULT pailwire PHASE GIB WALL CPU"
// for the run script's table.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_timing.h"
#include "PailWire/PailWire.h"

namespace {

using bench::Done;
using bench::Finished;
using bench::Range;
using bench::ReadDone;
using bench::Start;
using Writer = CCloudInterface::CObjectWriter;
using Reader = CCloudInterface::CObjectReader;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s HOST:PORT BUCKET [COUNT] [SIZE_MIB] [PART_MIB] [OBJECTS_IN_FLIGHT] [PHASES] [READS]\n",
                 argv[0]);
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::uint64_t size = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100) << 20;
  const std::uint64_t part = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 16) << 20;
  const int inFlight = argc > 6 ? std::atoi(argv[6]) : 2;
  const std::string phases = argc > 7 ? argv[7] : "updown";
  const std::uint64_t parts = (size + part - 1) / part;
  const std::uint64_t reads = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : parts;
  const bool doUp = phases.find("up") != std::string::npos;
  const bool doDown = phases.find("down") != std::string::npos;
  if (count <= 0 || size == 0 || part == 0 || inFlight <= 0 || reads == 0) {
    std::fprintf(stderr, "count, sizes, objects in flight and reads must be positive\n");
    return 2;
  }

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
  const double gib = double(size) * count / double(1ull << 30);
  bool failed = false;

  // Upload.
  bench::Meter up("pailwire", "PAILWIRE_BENCH_PERF_CTL");
  std::atomic<int> next{0};
  std::vector<std::string> upErrors(count);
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
      upErrors[i] = done.error;
    }
  };
  std::vector<std::thread> threads;
  if (doUp) {
    up.Start();
    for (int t = 0; t < inFlight; ++t) threads.emplace_back(uploader);
    for (auto& t : threads) t.join();
    up.Stop();
    threads.clear();
    for (int i = 0; i < count; ++i)
      if (!upErrors[i].empty()) {
        std::fprintf(stderr, "upload of object %d: %s\n", i, upErrors[i].c_str());
        failed = true;
      }
    up.Print("upload", gib);
  }
  if (!doDown) return failed ? 1 : 0;

  // Download: every object into its own buffer, so that the check can wait until the clock has
  // stopped. The buffers are the caller's memory; they are touched beforehand so that first-touch
  // page faults are not counted as the transfer's work, and filled with a byte the random data
  // does not hold at every position, so a range never written shows up in the check.
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers(count);
  for (auto& b : buffers) {
    b.reset(new std::uint8_t[size]);
    std::memset(b.get(), 0xA5, size);
  }
  std::vector<std::string> downErrors(count);
  constexpr std::uint64_t kStep = 64 << 10;
  const std::uint64_t range = ((size + reads - 1) / reads + kStep - 1) / kStep * kStep;
  bench::Meter down("pailwire", "PAILWIRE_BENCH_PERF_CTL");
  next = 0;
  auto downloader = [&] {
    for (int i; (i = next++) < count;) {
      refcnt_ptr<CAWSEndpoint::CObject> o;
      bucket->OpenObject(o, CString::FromUtf8("bench/object-" + std::to_string(i)));
      refcnt_ptr<Reader> r;
      o->NewReader(r, nullptr, 0);
      Done done;
      std::uint8_t* buffer = buffers[i].get();
      int issued = 0;
      for (std::uint64_t at = 0; at < size; at += range, ++issued) {
        const std::uint64_t len = std::min(range, size - at);
        r->ReadAsync(buffer + at, at, len, &done, nullptr, Range, nullptr, ReadDone);
      }
      done.Wait(issued);
      r->Finish(nullptr, ReadDone);
      downErrors[i] = done.error;
    }
  };
  down.Start();
  for (int t = 0; t < inFlight; ++t) threads.emplace_back(downloader);
  for (auto& t : threads) t.join();
  down.Stop();
  for (int i = 0; i < count; ++i) {
    if (!downErrors[i].empty()) {
      std::fprintf(stderr, "download of object %d: %s\n", i, downErrors[i].c_str());
      failed = true;
    } else if (std::memcmp(buffers[i].get(), data.data(), size) != 0) {
      std::fprintf(stderr, "download of object %d: content differs\n", i);
      failed = true;
    }
  }

  down.Print("download", gib);
  return failed ? 1 : 0;
}
