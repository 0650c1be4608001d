// A change-feed chunk from a container anyone with the account's key may write: the reader must
// refuse what it cannot read, quickly and without allocating what a length claims, and must read
// the same whether the chunk arrives whole or in two pieces split anywhere (the service reads
// chunks as they grow).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AvroChunk.h"
#include "Fuzz.h"

// The Avro library keeps part of a schema text it refuses (the reader parses each refused text
// once). Its allocations cannot be traced past the library, which keeps no frame pointers, so a
// leak report shows only its own frames and cannot tell the library's from a caller's: the
// library's allocations are left out of the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libavro.so\n"; }

namespace {

struct Outcome {
  std::vector<std::string> events;  // each event's fields, joined
  bool failed = false;
};

void Drain(CAvroChunk& chunk, Outcome& out) {
  try {
    for (CFeedEvent e = chunk.TakeEvent(); !e.IsEmpty(); e = chunk.TakeEvent())
      out.events.push_back(e.eventTime + '\n' + e.eventType + '\n' + e.etag + '\n' + e.blobTier + '\n' + e.subject +
                           '\n' + std::to_string(e.contentLength));
  } catch (const CAvroError&) {
    out.failed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outcome whole;
  {
    CAvroChunk chunk;
    chunk.Append(data, size);
    Drain(chunk, whole);
    KV_FUZZ_CHECK(chunk.GetSize() == size, "the size counts every byte received");
    KV_FUZZ_CHECK(chunk.GetCount() == whole.events.size(), "the count is the events handed out");
    KV_FUZZ_CHECK(chunk.GetPendingBytes() <= size, "no more pending than received");
    if (whole.failed) {
      // A failure stays: every later read repeats it.
      bool again = false;
      try {
        chunk.TakeEvent();
      } catch (const CAvroError&) {
        again = true;
      }
      KV_FUZZ_CHECK(again, "a failed chunk read on");
    }
  }

  // The same bytes in two pieces, read in between; the split is a function of the input.
  std::size_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  const std::size_t split = size ? hash % (size + 1) : 0;
  Outcome pieces;
  CAvroChunk chunk;
  chunk.Append(data, split);
  Drain(chunk, pieces);
  if (!pieces.failed) {
    chunk.Append(data + split, size - split);
    Drain(chunk, pieces);
  }
  KV_FUZZ_CHECK(pieces.failed == whole.failed, "a chunk split at " + std::to_string(split) + " fails " +
                                                   (pieces.failed ? "" : "not ") + "where the whole one does " +
                                                   (whole.failed ? "" : "not"));
  KV_FUZZ_CHECK(pieces.events == whole.events, "a chunk split at " + std::to_string(split) +
                                                   " gives other events than the whole: " +
                                                   std::to_string(pieces.events.size()) + " against " +
                                                   std::to_string(whole.events.size()));
  return 0;
}
