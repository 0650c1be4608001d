// Uploads COUNT block blobs of SIZE MiB through the block blob writer (blocks of BLOCK MiB, up to
// BLOCKS_IN_FLIGHT blocks of the container in flight, OBJECTS_IN_FLIGHT blobs at a time) and
// reads them back through the reader in ranges of BLOCK MiB under the same bound, then prints
// wall time and CPU seconds of each phase.
//
//   blobgate_bench ENDPOINT CONTAINER [COUNT=8] [SIZE_MIB=128] [BLOCK_MIB=8] [OBJECTS_IN_FLIGHT=2]
//                  [BLOCKS_IN_FLIGHT=16] [PHASES=updown]
//
// ENDPOINT is the blob endpoint of azurite's development account (http://host:port). Only the
// transfers are measured: the process's CPU (all threads, user and system) and the wall clock are
// read right before the first request of a phase and right after its last completion. Making the
// data and touching the read buffers happen before, comparing the bytes after.
//
// Each phase also prints one line "RESULT blobgate PHASE GIB WALL CPU" for the run script.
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
#include "BlockTransfer.h"

namespace {

using bench::Done;
using bench::Finished;
using bench::Range;
using bench::ReadDone;
using bench::Start;
using Writer = CCloudInterface::CObjectWriter;
using Reader = CCloudInterface::CObjectReader;

// The emulator's documented development account.
constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s ENDPOINT CONTAINER [COUNT] [SIZE_MIB] [BLOCK_MIB] [OBJECTS_IN_FLIGHT] [BLOCKS_IN_FLIGHT] "
                 "[PHASES]\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const std::string container = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::uint64_t size = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 128) << 20;
  const std::uint64_t block = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 8) << 20;
  const int objectsInFlight = argc > 6 ? std::atoi(argv[6]) : 2;
  const std::uint64_t blocksInFlight = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 16;
  const std::string phases = argc > 8 ? argv[8] : "updown";
  if (count <= 0 || size == 0 || block == 0 || objectsInFlight <= 0 || blocksInFlight == 0) {
    std::fprintf(stderr, "count, sizes and the bounds must be positive\n");
    return 2;
  }
  const std::uint64_t blocks = (size + block - 1) / block;

  std::shared_ptr<azstore::BlobClient> client;
  try {
    client = std::make_shared<azstore::BlobClient>(
        azstore::AccountInfo::Parse(std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount +
                                    ";AccountKey=" + kKey + ";BlobEndpoint=" + endpoint + "/" + kAccount + ";"),
        azstore::ClientOptions{});
    client->CreateContainer(container);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot make the container: %s\n", e.what());
    return 1;
  }
  blobgate::CTransferCounts counts;  // the container's
  auto target = [&](int i) {
    blobgate::CBlobTarget t;
    t.client = client;
    t.container = container;
    t.blob = "bench/object-" + std::to_string(i);
    t.counts = &counts;
    t.metadata = [] { return azstore::Metadata{{"kvbench", "1"}}; };
    return t;
  };

  std::vector<std::uint8_t> data(size);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const double gib = double(size) * count / double(1ull << 30);
  bool failed = false;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(count);
  auto run = [&](auto&& one) {
    next = 0;
    for (int t = 0; t < objectsInFlight; ++t)
      threads.emplace_back([&] {
        for (int i; (i = next++) < count;) errors[i] = one(i);
      });
    for (auto& t : threads) t.join();
    threads.clear();
  };

  if (phases.find("up") != std::string::npos) {
    bench::Meter up("blobgate");
    up.Start();
    run([&](int i) {
      auto w = blobgate::NewBlockBlobWriter(target(i));
      Done done;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        counts.ThrottleUploads(blocksInFlight);
        const std::uint64_t len = std::min(block, size - b * block);
        if (!w->WriteBlockAsync(1 + b, 1, blocks, data.data() + b * block, len, nullptr, &done, nullptr, {}, nullptr,
                                nullptr, Start, Finished, 0, 0))
          return w->ErrorText();
      }
      if (!w->CommitAsync(1, blocks, &done, Start, Finished, 0, 0)) return w->ErrorText();
      done.Wait(1);
      return done.error;
    });
    up.Stop();
    for (int i = 0; i < count; ++i)
      if (!errors[i].empty()) {
        std::fprintf(stderr, "upload of blob %d: %s\n", i, errors[i].c_str());
        failed = true;
      }
    up.Print("upload", gib);
  }

  if (phases.find("down") != std::string::npos) {
    // Every blob into its own buffer, touched beforehand (first-touch page faults are not the
    // transfer's work) and filled with a byte the data does not hold everywhere.
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers(count);
    for (auto& b : buffers) {
      b.reset(new std::uint8_t[size]);
      std::memset(b.get(), 0xA5, size);
    }
    bench::Meter down("blobgate");
    down.Start();
    run([&](int i) {
      auto r = blobgate::NewBlockBlobReader(target(i));
      Done done;
      int issued = 0;
      for (std::uint64_t at = 0; at < size; at += block, ++issued) {
        counts.ThrottleDownloads(blocksInFlight);
        r->ReadAsync(buffers[i].get() + at, at, std::min(block, size - at), &done, nullptr, Range, nullptr, ReadDone);
      }
      done.Wait(issued);
      r->Finish(nullptr, ReadDone);
      return done.error;
    });
    down.Stop();
    for (int i = 0; i < count; ++i) {
      if (!errors[i].empty()) {
        std::fprintf(stderr, "download of blob %d: %s\n", i, errors[i].c_str());
        failed = true;
      } else if (std::memcmp(buffers[i].get(), data.data(), size) != 0) {
        std::fprintf(stderr, "download of blob %d: content differs\n", i);
        failed = true;
      }
    }
    down.Print("download", gib);
  }
  return failed ? 1 : 0;
}
