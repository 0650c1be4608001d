// Times the document store's own work on one back-end:
//   bench_docstore ENDPOINT KEY write WRITERS SIZE COUNT   documents written per second
//   bench_docstore ENDPOINT KEY feed SIZE COUNT            feed records read per second
// Each writer is a store of its own (its own connection or file handle), as separate processes
// would be. Prints one number, so that bench/docstore/run can put it beside the raw engine's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DocStore/DocStore.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<docstore::Store> OpenOrDie(const std::string& endpoint, const std::string& key) {
  std::unique_ptr<docstore::Store> store;
  docstore::Result r = docstore::Open(endpoint, key, store);
  if (!r) {
    std::fprintf(stderr, "bench_docstore: %s\n", r.Describe().c_str());
    std::exit(1);
  }
  r = store->CreateContainer("bench", "/id");
  if (!r) {
    std::fprintf(stderr, "bench_docstore: %s\n", r.Describe().c_str());
    std::exit(1);
  }
  return store;
}

nlohmann::json Body(const std::string& id, std::size_t size) {
  return nlohmann::json{{"id", id}, {"data", std::string(size, 'x')}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_docstore ENDPOINT KEY write WRITERS SIZE COUNT | feed SIZE COUNT\n");
    return 2;
  }
  std::string endpoint = argv[1], key = argv[2], mode = argv[3];
  if (mode == "write" && argc == 7) {
    int writers = std::atoi(argv[4]);
    std::size_t size = std::strtoul(argv[5], nullptr, 10);
    int count = std::atoi(argv[6]);
    std::vector<std::unique_ptr<docstore::Store>> stores;
    for (int w = 0; w < writers; ++w) stores.push_back(OpenOrDie(endpoint, key));
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = w; i < count; i += writers) {
          docstore::Result r = stores[w]->Upsert("bench", Body("w" + std::to_string(i), size));
          if (!r) {
            std::fprintf(stderr, "bench_docstore: %s\n", r.Describe().c_str());
            std::exit(1);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", count / seconds);
    return 0;
  }
  if (mode == "feed" && argc == 6) {
    std::size_t size = std::strtoul(argv[4], nullptr, 10);
    int count = std::atoi(argv[5]);
    auto store = OpenOrDie(endpoint, key);
    std::unique_ptr<docstore::FeedReader> feed;
    std::string reader = "bench-" + std::to_string(Clock::now().time_since_epoch().count());
    if (!store->OpenFeed("bench", reader, 256, feed)) return 1;
    for (int i = 0; i < count; ++i) {
      if (!store->Upsert("bench", Body("f" + std::to_string(i), size))) return 1;
    }
    auto start = Clock::now();
    int got = 0;
    while (got < count) {
      std::optional<docstore::FeedRecord> rec;
      docstore::Result r = feed->Next(rec);
      if (!r || !rec) {
        std::fprintf(stderr, "bench_docstore: the feed ended after %d of %d records\n", got, count);
        return 1;
      }
      ++got;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", count / seconds);
    return 0;
  }
  std::fprintf(stderr, "bench_docstore: unknown mode or arguments\n");
  return 2;
}
