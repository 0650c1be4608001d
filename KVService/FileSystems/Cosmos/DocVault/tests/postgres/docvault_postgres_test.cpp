// The document-store file system over a PostgreSQL store: each test a schema of its own in the
// test cluster; documents are planted with libpq straight into the tables.
#include "KVService/Factory.h"

#include <memory>
#include <mutex>
#include <vector>

#include "BadDocuments.h"
#include "PgTestDatabase.h"

namespace docvault_test {
namespace {

using docstore::test::PgTestDatabase;

std::vector<std::unique_ptr<PgTestDatabase>>& Databases() {
  static std::vector<std::unique_ptr<PgTestDatabase>> databases;
  return databases;
}

PgTestDatabase* DatabaseOf(const std::string& endpoint) {
  for (const auto& db : Databases())
    if (db->Endpoint() == endpoint) return db.get();
  return nullptr;
}

struct PostgresFiles {
  static std::string Skip() {
    return PgTestDatabase::Dsn().empty() ? "no PostgreSQL cluster (KV_PG_DSN); run through scripts/test" : "";
  }
  static std::string NewEndpoint(const std::string&) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    Databases().push_back(std::make_unique<PgTestDatabase>());
    return Databases().back()->Endpoint();
  }
  // A document and its feed record numbered by the container's counter, as a write leaves them.
  // A body that is not JSON at all cannot be kept in the jsonb column.
  static bool Plant(const std::string& endpoint, const std::string& pk, const std::string& id,
                    const std::string& body) {
    PgTestDatabase* db = DatabaseOf(endpoint);
    return db && db->ExecParams(
                     "WITH c AS (UPDATE docstore_containers SET lsn = lsn + 1 WHERE name = 'Files' RETURNING lsn),"
                     " f AS (INSERT INTO docstore_feed SELECT 'Files', c.lsn, $2, $1, 'e1', 0, $3::jsonb FROM c"
                     " RETURNING lsn)"
                     " INSERT INTO docstore_documents SELECT 'Files', $1, $2, 'e1', f.lsn, 0 FROM f"
                     " ON CONFLICT (container, pk, id) DO UPDATE SET etag = excluded.etag, lsn = excluded.lsn",
                     {pk, id, body});
  }
  static long long FeedRecords(const std::string& endpoint) {
    PgTestDatabase* db = DatabaseOf(endpoint);
    return db ? std::stoll("0" + db->Exec("SELECT count(*) FROM docstore_feed")) : -1;
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, DocVaultBadDocuments, PostgresFiles);

}  // namespace docvault_test
