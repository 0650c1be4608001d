// The conformance suite against the PostgreSQL back-end: every store a schema of its own in the
// test cluster; rows are planted with libpq straight into the tables.
#include <mutex>
#include <vector>

#include "PgTestDatabase.h"
#include "conformance/Cases.h"

namespace docstore::test {
namespace {

// The schemas of this program, dropped when it ends (forked children leave with _exit).
std::vector<std::unique_ptr<PgTestDatabase>>& Databases() {
  static std::vector<std::unique_ptr<PgTestDatabase>> databases;
  return databases;
}

}  // namespace

struct PostgresBackend {
  static std::string Skip() {
    return PgTestDatabase::Dsn().empty() ? "no PostgreSQL cluster (KV_PG_DSN); run through scripts/test" : "";
  }
  static std::string NewEndpoint() {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    Databases().push_back(std::make_unique<PgTestDatabase>());
    return Databases().back()->Endpoint();
  }
  static std::string Key() { return "postgres-test-key"; }
  // A document row and its version, numbered by the container's counter like a write; a body
  // that is not JSON at all cannot be kept in the jsonb column.
  static bool Plant(const std::string& endpoint, const std::string& container, const std::string& pk,
                    const std::string& id, const std::string& body, const std::string& etag) {
    for (const auto& db : Databases()) {
      if (db->Endpoint() != endpoint) continue;
      return db->ExecParams(
          "WITH c AS (UPDATE docstore_containers SET lsn = lsn + 1 WHERE name = $1 RETURNING lsn),"
          " f AS (INSERT INTO docstore_feed SELECT $1, c.lsn, $3, $2, $5, 0, $4::jsonb FROM c RETURNING lsn)"
          " INSERT INTO docstore_documents SELECT $1, $2, $3, $5, f.lsn, 0 FROM f"
          " ON CONFLICT (container, pk, id) DO UPDATE SET etag = excluded.etag, lsn = excluded.lsn",
          {container, pk, id, body, etag});
    }
    return false;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, DocStoreConformance, PostgresBackend);

}  // namespace docstore::test
