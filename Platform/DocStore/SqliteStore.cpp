#include "DocStore/Endpoint.h"

namespace docstore {

Result OpenSqlite(const Endpoint&, const std::string&, const Options&, std::unique_ptr<Store>&) {
  return Result::Make(Code::StoreError, "not yet");
}

}  // namespace docstore
