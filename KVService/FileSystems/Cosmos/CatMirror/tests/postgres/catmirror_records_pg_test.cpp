// The records members over PostgreSQL: a schema of its own per test in the test cluster. Each
// store's connections carry the schema as their application name, so that a test can break
// exactly its own.
#include <mutex>

#include "PgTestDatabase.h"
#include "RecordsCases.h"

namespace catmirror::test {
namespace {

std::vector<std::unique_ptr<docstore::test::PgTestDatabase>>& Databases() {
  static std::vector<std::unique_ptr<docstore::test::PgTestDatabase>> databases;
  return databases;
}

}  // namespace

struct PostgresBackend {
  static std::string Skip() {
    return docstore::test::PgTestDatabase::Dsn().empty() ? "no PostgreSQL cluster (KV_PG_DSN); run through scripts/test"
                                                         : "";
  }
  static std::string NewEndpoint() {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    Databases().push_back(std::make_unique<docstore::test::PgTestDatabase>());
    return Databases().back()->Endpoint() + "&application_name=" + Databases().back()->Schema();
  }
  static std::string Key() { return "postgres-test-key-Zq7"; }
  static bool DropConnections(const std::string& endpoint) {
    for (const auto& db : Databases()) {
      if (endpoint.find(db->Schema()) == std::string::npos) continue;
      db->Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
               db->Schema() + "'");
      return true;
    }
    return false;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RecordsMembers, PostgresBackend);

}  // namespace catmirror::test
