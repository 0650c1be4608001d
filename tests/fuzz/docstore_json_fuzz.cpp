// Stored document text, which another site or a hand edit of the database may have written: the
// store's own reader must take and refuse what the general parser does (up to its nesting bound)
// and build the same value, a value it took must survive writing out and reading again, and the
// checks a write runs must end on any value, however deep, without running off the stack.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DocStore/Rules.h"
#include "Fuzz.h"

namespace {

using json = nlohmann::json;

// How deeply the text's arrays and objects nest, counted over the text (strings skipped) up to
// a NUL byte, where both readers end the text, so that a value nested too deeply for recursive
// code is never walked.
std::size_t TextDepth(const std::uint8_t* data, std::size_t size) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    if (!inString && c == 0) break;
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  json ours;
  const bool read = docstore::ParseJson(text, size, ours);
  const json general = json::parse(text, text + size, nullptr, false);
  const std::size_t depth = TextDepth(data, size);

  if (!read) {
    KV_FUZZ_CHECK(ours.is_null(), "a refused text left a value");
    KV_FUZZ_CHECK(general.is_discarded() || depth > docstore::kMaxJsonDepth,
                  "a text the general parser takes was refused");
  } else {
    KV_FUZZ_CHECK(depth <= docstore::kMaxJsonDepth, "a text nested beyond the bound was taken");
    KV_FUZZ_CHECK(!general.is_discarded(), "a text the general parser refuses was taken");
    KV_FUZZ_CHECK(ours == general, "another value than the general parser's: " + ours.dump() + " against " +
                                       general.dump());
    // Written out and read again: the same value, and the two texts are the same body.
    const std::string written = ours.dump();
    json again;
    KV_FUZZ_CHECK(docstore::ParseJson(written.data(), written.size(), again), "its own text refused: " + written);
    KV_FUZZ_CHECK(again == ours, "a value changed by writing out and reading again: " + written);
    KV_FUZZ_CHECK(docstore::SameBody(written, std::string(text, size)), "a body differs from its own text");
  }

  // The checks of a write, on whatever value the general parser made of the text (of any depth):
  // a body they pass is stored, and reads back as the same document.
  if (!general.is_discarded()) {
    docstore::CheckedBody checked;
    const docstore::Result result = docstore::CheckBody(general, "/pk", 2u << 20, checked);
    if (depth > docstore::kMaxJsonDepth) KV_FUZZ_CHECK(!result, "a body nested beyond the bound passed");
    if (result) {
      docstore::Document document;
      const docstore::Result loaded =
          docstore::LoadStored(checked.id, checked.partitionKey, checked.text, "/pk", "etag", 1, 2, document);
      KV_FUZZ_CHECK(static_cast<bool>(loaded), "a body that passed does not load back: " + loaded.Describe());
      document.body.erase("_etag");
      document.body.erase("_lsn");
      document.body.erase("_ts");
      json sent = general;
      for (const char* system : {"_etag", "_lsn", "_ts", "_rid", "_self"}) sent.erase(system);
      KV_FUZZ_CHECK(document.body == sent, "a stored body reads back as another value");
    }
  }
  return 0;
}
