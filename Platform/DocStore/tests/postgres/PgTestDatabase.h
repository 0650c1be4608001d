// A schema of its own in the test cluster (scripts/test exports KV_PG_DSN), so that tests and
// test binaries can run side by side in one database. The store reaches it through the
// endpoint's search path; the schema is dropped when the fixture ends.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace docstore::test {

class PgTestDatabase {
 public:
  // Empty when no cluster runs; the caller skips then.
  static std::string Dsn() {
    const char* dsn = std::getenv("KV_PG_DSN");
    return dsn ? dsn : "";
  }

  PgTestDatabase() {
    std::random_device rd;
    m_schema = "kvtest_" + std::to_string(rd()) + "_" + std::to_string(rd());
    Exec("CREATE SCHEMA " + m_schema);
  }
  ~PgTestDatabase() { Exec("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE"); }

  const std::string& Schema() const { return m_schema; }

  // postgresql://user@host:port/db?options=-csearch_path%3D<schema>, from the cluster's keyword form.
  std::string Endpoint() const {
    std::string host = "127.0.0.1", port = "5432", user, db = "postgres";
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(Dsn().c_str(), &err)) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        std::string k = o->keyword;
        if (k == "host") host = o->val;
        if (k == "port") port = o->val;
        if (k == "user") user = o->val;
        if (k == "dbname") db = o->val;
      }
      PQconninfoFree(opts);
    }
    if (err) PQfreemem(err);
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + ":" + port + "/" + db +
           "?options=-csearch_path%3D" + m_schema;
  }

  // Runs SQL in the schema (planting rows, holding locks); returns the first value or the error.
  std::string Exec(const std::string& sql) const {
    PGconn* c = PQconnectdb(Dsn().c_str());
    std::string out;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, ("SET client_min_messages = warning; SET search_path = " + m_schema + "; " + sql).c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
      if (PQresultStatus(r) == PGRES_FATAL_ERROR) out = std::string("error: ") + PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

  // Runs one statement with bound parameters in the schema; true when it succeeded.
  bool ExecParams(const std::string& sql, const std::vector<std::string>& params) const {
    PGconn* c = PQconnectdb(Dsn().c_str());
    bool ok = false;
    if (PQstatus(c) == CONNECTION_OK) {
      PQclear(PQexec(c, ("SET search_path = " + m_schema).c_str()));
      std::vector<const char*> values;
      for (const std::string& p : params) values.push_back(p.c_str());
      PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

 private:
  std::string m_schema;
};

}  // namespace docstore::test
