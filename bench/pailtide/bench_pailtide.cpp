// The reader's decode-and-map on one thread over many CloudTrail log objects: each file is read
// into memory first (as a finished download hands it over; not counted), then inflated, parsed and
// mapped as a pass does, without S3. Prints "RESULT pailtide MATCHES SECONDS" for bench/pailtide/run,
// where MATCHES counts the records that would become changes or HeadObject requests.
//
// Usage: bench_pailtide LOG_BUCKET FILE...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LogRecords.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pailtide LOG_BUCKET FILE...\n");
    return 2;
  }
  const std::string logBucket = argv[1];
  std::vector<std::string> objects;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    objects.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  using pailtide::RecordAction;
  pailtide::CLogDecoder decoder;
  std::size_t matches = 0, records = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& object : objects) {
    const auto r = decoder.Decode(object, [&](const pailtide::CLogRecord& record) {
      ++records;
      switch (pailtide::MapRecord(record, logBucket)) {
        case RecordAction::HeadThenCreate:
        case RecordAction::StorageClass:
        case RecordAction::RestoreObject:
        case RecordAction::DeleteObject:
        case RecordAction::DeleteObjects:
          ++matches;
          break;
        default:
          break;
      }
    });
    if (r != pailtide::DecodeResult::Ok) {
      std::fprintf(stderr, "decode failed: %s\n", pailtide::DecodeResultText(r));
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RESULT pailtide %zu %.3f %zu\n", matches, seconds, records);
  return 0;
}
