// Stands in for the PostgreSQL back-end in builds without it.
#include "DocStore/Endpoint.h"

namespace docstore {

Result OpenPostgres(const Endpoint&, const std::string&, const Options&, std::unique_ptr<Store>&) {
  return Result::Make(Code::StoreError, "this build has no PostgreSQL back-end");
}

}  // namespace docstore
