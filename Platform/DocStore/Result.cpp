/*
 * Turns codes and results into readable text, for example: bad document "a" field "id": an id has
 * 1-255 characters. It also defines the defaulted destructors of the feed reader and the store.
 */
#include "DocStore/DocStore.h"

namespace docstore {

const char* CodeName(Code code) {
  switch (code) {
    case Code::Ok: return "ok";
    case Code::NotFound: return "not found";
    case Code::Conflict: return "conflict";
    case Code::PreconditionFailed: return "precondition failed";
    case Code::BadDocument: return "bad document";
    case Code::StoreError: return "store error";
  }
  // Reached when the value matches none of the cases above.
  return "unknown";
}

std::string Result::Describe() const {
  std::string out = CodeName(code);
  if (code == Code::BadDocument) {
    out += " \"" + document + "\" field \"" + field + "\"";
  }
  if (!text.empty()) out += ": " + text;
  return out;
}

FeedReader::~FeedReader() = default;
Store::~Store() = default;

}  // namespace docstore
