// The reader's decode-and-map on one thread over many CloudTrail log objects: each file is read
// into memory first (as a finished download hands it over; not counted), then inflated, parsed and
// mapped as a pass does, without S3. Prints "RESULT pailtide MATCHES SECONDS" for bench/pailtide/run,
// where MATCHES counts the records that would become changes or HeadObject requests.
//
// With --moto, one pass of the reader over a log bucket in moto instead: listing, downloading,
// decoding and mapping every log object under PREFIX on the reader's threads, as the service's
// first pass runs it. No bucket is mirrored, so no HeadObject is sent and nothing is handed over.
// Prints "RESULT moto - SECONDS OBJECTS".
//
// Usage: bench_pailtide LOG_BUCKET FILE...
//        bench_pailtide --moto HOST LOG_BUCKET PREFIX REGISTRY_FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LogRecords.h"
#include "PailTide.h"

namespace {

int MotoPass(const std::string& host, const std::string& logBucket, const std::string& prefix,
             const std::string& registry) {
  kv::RegistrySetPath(registry);
  CRegKey logs;
  if (logs.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Bench\\Logs", nullptr, REG_OPTION_NON_VOLATILE,
                  KEY_ALL_ACCESS) != ERROR_SUCCESS) {
    std::fprintf(stderr, "the registry file %s cannot be written\n", registry.c_str());
    return 1;
  }
  CAWSEndpointConfig config = CS3Client::DefaultConfig("us-east-1");
  config.host = host;
  config.useTls = false;
  config.virtualHosted = false;
  config.accessKeyId = config.secretAccessKey = "testing";
  // As the service runs with its default of 25 requests per connection.
  config.requestLimit = 25;
  auto executor = std::make_shared<CS3Executor>(2 * config.requestLimit);
  CS3Client main(config, executor);
  CPailTide reader(logBucket, prefix);
  // Every day of the bench's logs is read, however old.
  reader.SetClock([] { return std::time_t(0); });
  if (reader.Open(logs, config, executor).Failed()) {
    std::fprintf(stderr, "the reader cannot open its key\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  reader.StartPass(main, std::make_shared<const std::set<std::string>>());
  reader.IdleEvent().Lock();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const svc::CStatus failed = reader.FirstError(); failed.Failed()) {
    std::fprintf(stderr, "the pass failed: %s\n", failed.GetError()->GetText().ToUtf8().c_str());
    return 1;
  }
  // Commit counts the pass's keys among the processed ones.
  reader.Commit();
  std::printf("RESULT moto - %.3f %zu\n", seconds, reader.ProcessedKeys().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--moto") return MotoPass(argv[2], argv[3], argv[4], argv[5]);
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
