// The PostgreSQL back-end: one database shared by several hosts. The rules of a document are
// checked here, on the client, by the same code the SQLite back-end uses (Rules.h); the server
// keeps what makes several writers safe: the unique keys, the If-Match checks, the order of the
// change feed and the lock leases (PostgresSchema.h).
//
// A libpq connection serves one call at a time, so the store keeps a small pool: a call takes an
// idle connection (or opens one) and gives it back when done; concurrent callers get their own.
// One more connection only LISTENs for the feed's notifications, so that a reader that found
// nothing new asks the server again only after a write was committed.
//
// The authorization key is the password: it goes to libpq as a parameter of its own, never inside
// a connection string that could end up in a trace or an error text.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "DocStore/Endpoint.h"
#include "DocStore/PostgresSchema.h"
#include "DocStore/Rules.h"

namespace docstore {
namespace {

// Idle connections kept beyond this many are closed when given back.
constexpr std::size_t kMaxIdle = 8;
// Rows of one answer (libpq counts them in an int): larger page sizes are cut to this.
constexpr std::size_t kMaxPage = 1u << 30;

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A bound parameter: text, or SQL NULL.
using Param = std::optional<std::string>;

std::string Decimal(std::int64_t n) { return std::to_string(n); }

std::int64_t Int64(const PGresult* r, int row, int col) {
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}
std::string Text(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// A field path "/a/b" as a text[] literal, bound as one parameter: {"a","b"}.
std::string PathArray(const std::string& path) {
  std::string out = "{";
  std::size_t start = 1;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!first) out += ',';
    first = false;
    out += '"';
    for (std::size_t i = start; i < end; ++i) {
      if (path[i] == '"' || path[i] == '\\') out += '\\';
      out += path[i];
    }
    out += '"';
    start = end + 1;
  }
  return out + "}";
}

// Field paths follow the rule both back-ends share (no quote or backslash in a name).
Result CheckFieldPath(const std::string& path) {
  std::string unused;
  return JsonPathOf(path, unused);
}

// Writes committed by any store of this process, per endpoint and container. A notification
// takes a moment to travel through the server to the listener; a reader of this process must
// still see at once what this process wrote, so its own writes count here without that trip.
class LocalWrites {
 public:
  static void Count(const std::string& uri, const std::string& container) {
    std::lock_guard<std::mutex> g(Lock());
    ++Counts()[uri + '\n' + container];
  }
  static std::uint64_t Get(const std::string& uri, const std::string& container) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Counts().find(uri + '\n' + container);
    return it == Counts().end() ? 0 : it->second;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::map<std::string, std::uint64_t>& Counts() {
    static std::map<std::string, std::uint64_t> counts;
    return counts;
  }
};

std::string DoubleText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class PostgresStore;

class PostgresFeed final : public FeedReader {
 public:
  PostgresFeed(PostgresStore& store, std::string container, std::string reader, std::size_t batch,
               std::int64_t position)
      : m_store(store), m_container(std::move(container)), m_reader(std::move(reader)), m_batch(batch),
        m_saved(position), m_taken(position) {}
  ~PostgresFeed() override { Close(); }

  Result Next(std::optional<FeedRecord>& record) override;
  Result Close() override;

 private:
  PostgresStore& m_store;
  std::string m_container;
  std::string m_reader;
  std::size_t m_batch;
  std::int64_t m_saved;  // the position the store holds for this reader
  std::int64_t m_taken;  // the last record counted as taken
  std::optional<std::int64_t> m_handed;  // the record handed out last, taken at the next ask
  std::deque<FeedRecord> m_page;
  // The listener's count of notifications for this container when the feed last ran dry; while it
  // is unchanged, nothing new was committed and an ask costs no query.
  std::optional<std::uint64_t> m_dryAt;
  bool m_closed = false;
};

class PostgresStore final : public Store {
 public:
  PostgresStore(const Endpoint& endpoint, const std::string& key, const Options& options)
      : Store(options), m_uri(endpoint.uri), m_sslmode(endpoint.sslmode), m_key(key) {}
  ~PostgresStore() override = default;

  Result Start() {
    PgConn conn;
    Result r = Connect(conn);
    if (!r) return r;
    r = MakeSchema(conn.get());
    if (r) GiveBack(std::move(conn));
    return r;
  }

  Result CreateContainer(const std::string& container, const std::string& partitionKeyPath) override {
    Result r = CheckContainerName(container);
    if (!r) return r;
    r = CheckPartitionKeyPath(partitionKeyPath);
    if (!r) return r;
    // The insert either makes the row or waits for a racing maker and then does nothing; a second
    // look then sees the row whoever made it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      PgResult res;
      r = Exec("WITH made AS (INSERT INTO docstore_containers (name, pk_path) VALUES ($1, $2)"
               " ON CONFLICT (name) DO NOTHING RETURNING pk_path)"
               " SELECT pk_path FROM made UNION ALL SELECT pk_path FROM docstore_containers WHERE name = $1",
               {container, partitionKeyPath}, res);
      if (!r) return r;
      if (PQntuples(res.get()) == 0) continue;
      std::string path = Text(res.get(), 0, 0);
      if (path != partitionKeyPath) {
        return Result::Make(Code::PreconditionFailed, "container \"" + container + "\" exists with partition key path \"" +
                                                          path + "\", not \"" + partitionKeyPath + "\"");
      }
      Remember(container, path);
      return Result::Success();
    }
    return Result::Make(Code::StoreError, "container \"" + container + "\" could not be made or found");
  }

  Result GetPartitionKeyPath(const std::string& container, std::string& path) override {
    {
      std::lock_guard<std::mutex> g(m_pathsLock);
      auto it = m_paths.find(container);
      if (it != m_paths.end()) {
        path = it->second;
        return Result::Success();
      }
    }
    PgResult res;
    Result r = Exec("SELECT pk_path FROM docstore_containers WHERE name = $1", {container}, res);
    if (!r) return r;
    if (PQntuples(res.get()) == 0) return Result::Make(Code::NotFound, "no container \"" + container + "\"");
    path = Text(res.get(), 0, 0);
    Remember(container, path);
    return Result::Success();
  }

  Result Create(const std::string& container, const nlohmann::json& body, Document* stored) override {
    return Write(container, "create", body, {}, stored);
  }
  Result Upsert(const std::string& container, const nlohmann::json& body, Document* stored) override {
    return Write(container, "upsert", body, {}, stored);
  }
  Result Replace(const std::string& container, const nlohmann::json& body, const std::string& ifMatch,
                 Document* stored) override {
    return Write(container, "replace", body, ifMatch, stored);
  }

  Result Delete(const std::string& container, const std::string& id, const std::string& partitionKey,
                const std::string& ifMatch) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    r = CheckId(id, id);
    if (!r) return r;
    PgResult res;
    r = ExecWrite("SELECT status, lsn, ts FROM docstore_write($1, 'delete', $2, $3, NULL, $4, $5)",
             {container, partitionKey, id, ifMatch.empty() ? Param() : Param(ifMatch), NewEtag()}, res);
    if (!r) return r;
    r = WriteStatus(res.get(), container, id);
    if (r) LocalWrites::Count(m_uri, container);
    return r;
  }

  // One transaction on one connection. The documents go to the server in as few calls of
  // docstore_create_all as their size allows (PostgresSchema.h), which writes them as single
  // creates would; an id already taken is compared here with what is stored. A racing writer of
  // the same id makes the insert wait for its commit, so the comparison sees its body.
  Result CreateAll(const std::string& container, const std::vector<nlohmann::json>& bodies) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    std::vector<CheckedBody> checked(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      r = CheckBody(bodies[i], pkPath, m_options.maxDocumentBytes, checked[i]);
      if (!r) return r;
    }
    PgConn conn;
    r = Take(conn);
    if (!r) return r;
    PgResult res(PQexec(conn.get(), "BEGIN"));
    r = Check(conn.get(), res.get());
    bool wrote = false;
    std::size_t badFirst = 0, badEnd = 0;  // the call the server found a body of bad
    for (std::size_t first = 0; r && first < checked.size();) {
      // One call carries documents up to this many bytes of text (at least one document), well
      // inside what one jsonb value may hold.
      constexpr std::size_t kCallBytes = 16u << 20;
      std::size_t end = first, bytes = 2;
      for (; end < checked.size() && (end == first || bytes + checked[end].text.size() < kCallBytes); ++end)
        bytes += checked[end].text.size() + checked[end].id.size() + checked[end].partitionKey.size() + 64;
      std::string docs;
      docs.reserve(bytes);
      docs += '[';
      for (std::size_t i = first; i < end; ++i) {
        const CheckedBody& body = checked[i];
        if (i > first) docs += ',';
        docs += '[';
        docs += nlohmann::json(body.partitionKey).dump();
        docs += ',';
        docs += nlohmann::json(body.id).dump();
        docs += ",\"" + NewEtag() + "\",";
        docs += body.text;
        docs += ']';
      }
      docs += ']';
      // Unprepared: a statement not yet prepared on this connection would fail and abort the
      // transaction.
      std::vector<Param> params;
      params.emplace_back(container);
      params.emplace_back(std::move(docs));
      r = ExecOn(conn.get(), "SELECT o_n, o_body FROM docstore_create_all($1, $2::jsonb)", params, res, false);
      if (!r) {
        if (r.code == Code::BadDocument) {
          badFirst = first;
          badEnd = end;
        }
        break;
      }
      const PGresult* p = res.get();
      const int taken = PQntuples(p);
      if (std::size_t(taken) < end - first) wrote = true;
      for (int row = 0; r && row < taken; ++row) {
        const std::int64_t n = Int64(p, row, 0);
        if (n < 1 || std::size_t(n) > end - first) {
          r = Result::Make(Code::StoreError, "a batch of creates gave an answer outside the batch");
          break;
        }
        const CheckedBody& body = checked[first + std::size_t(n) - 1];
        if (PQgetisnull(p, row, 1) || !SameBody(Text(p, row, 1), body.text)) {
          r = Result::Make(Code::Conflict, "document \"" + body.id + "\" in container \"" + container +
                                               "\" exists already with another body");
        }
      }
      first = end;
    }
    if (r && m_options.beforeCommit) m_options.beforeCommit();
    res.reset(PQexec(conn.get(), r ? "COMMIT" : "ROLLBACK"));
    Result ended = Check(conn.get(), res.get());
    // A body the server would not take (a text jsonb refuses) is named, as a single write names it.
    for (std::size_t i = badFirst; ended && i < badEnd; ++i) {
      Result taken = ExecOn(conn.get(), "SELECT $1::jsonb", {checked[i].text}, res, false);
      if (taken.code == Code::BadDocument) {
        r = Result::Bad(checked[i].id, "body", taken.text);
        break;
      }
    }
    GiveBack(std::move(conn));
    if (r && !ended) return ended;
    if (r && wrote) LocalWrites::Count(m_uri, container);
    return r;
  }

  // One transaction on one connection, each deletion through the server function of a single
  // delete.
  Result DeleteAll(const std::string& container, const std::string& partitionKey,
                   const std::vector<Deletion>& deletions) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    for (const Deletion& d : deletions)
      if (!(r = CheckId(d.id, d.id))) return r;
    PgConn conn;
    r = Take(conn);
    if (!r) return r;
    PgResult res(PQexec(conn.get(), "BEGIN"));
    r = Check(conn.get(), res.get());
    for (std::size_t i = 0; r && i < deletions.size(); ++i) {
      const Deletion& d = deletions[i];
      r = ExecOn(conn.get(), "SELECT status, lsn, ts FROM docstore_write($1, 'delete', $2, $3, NULL, $4, $5)",
                 {container, partitionKey, d.id, d.etag.empty() ? Param() : Param(d.etag), NewEtag()}, res, false);
      if (r) r = WriteStatus(res.get(), container, d.id);
    }
    if (r && m_options.beforeCommit) m_options.beforeCommit();
    res.reset(PQexec(conn.get(), r ? "COMMIT" : "ROLLBACK"));
    Result ended = Check(conn.get(), res.get());
    GiveBack(std::move(conn));
    if (r && !ended) return ended;
    if (r && !deletions.empty()) LocalWrites::Count(m_uri, container);
    return r;
  }

  Result Read(const std::string& container, const std::string& id, const std::string& partitionKey,
              Document& document) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    PgResult res;
    r = Exec("SELECT d.etag, d.lsn, d.ts, f.body FROM docstore_documents d"
             " JOIN docstore_feed f ON f.container = d.container AND f.lsn = d.lsn"
             " WHERE d.container = $1 AND d.pk = $2 AND d.id = $3",
             {container, partitionKey, id}, res);
    if (!r) return r;
    if (PQntuples(res.get()) == 0) {
      return Result::Make(Code::NotFound, "no document \"" + id + "\" in container \"" + container + "\"");
    }
    const PGresult* p = res.get();
    return LoadStored(id, partitionKey, Text(p, 0, 3), pkPath, Text(p, 0, 0), Int64(p, 0, 1), Int64(p, 0, 2), document);
  }

  Result RunQuery(const std::string& container, const Query& query, QueryPage& page) override {
    page = QueryPage{};
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    if (query.pageSize < 1) return Result::Make(Code::BadDocument, "a query page holds at least 1 document");
    // Only fixed fragments make up the statement; every value, path included, is a parameter.
    std::vector<Param> params{container};
    auto bind = [&params](std::string value) {
      params.emplace_back(std::move(value));
      std::string ref = "$";
      ref += std::to_string(params.size());
      return ref;
    };
    std::string sql =
        "SELECT d.pk, d.id, d.etag, d.lsn, d.ts, f.body FROM docstore_documents d"
        " JOIN docstore_feed f ON f.container = d.container AND f.lsn = d.lsn WHERE d.container = $1";
    if (query.partitionKey) sql += " AND d.pk = " + bind(*query.partitionKey);
    if (!query.continuation.empty()) {
      std::string pk, id;
      r = DecodeContinuation(query.continuation, pk, id);
      if (!r) return r;
      std::string a = bind(pk);
      sql += " AND (d.pk, d.id) > (" + a + ", " + bind(id) + ")";
    }
    for (const Condition& c : query.all) {
      r = CheckFieldPath(c.path);
      if (!r) return r;
      std::string field = "(f.body #> " + bind(PathArray(c.path)) + "::text[])";
      switch (c.kind) {
        case Condition::Kind::Equal:
          if (!(c.value.is_string() || c.value.is_number() || c.value.is_boolean())) {
            return Result::Make(Code::BadDocument, "an equality compares a string, number or boolean");
          }
          sql += " AND " + field + " = " + bind(c.value.dump()) + "::jsonb";
          break;
        case Condition::Kind::Prefix:
          if (!c.value.is_string()) return Result::Make(Code::BadDocument, "a prefix is a string");
          sql += " AND jsonb_typeof(" + field + ") = 'string' AND starts_with(" + field + " #>> '{}', " +
                 bind(c.value.get<std::string>()) + ")";
          break;
        case Condition::Kind::Range: {
          std::string number =
              "(CASE WHEN jsonb_typeof(" + field + ") = 'number' THEN (" + field + ")::float8 END)";
          sql += " AND " + number + " IS NOT NULL";
          if (c.low) sql += " AND " + number + " >= " + bind(DoubleText(*c.low)) + "::float8";
          if (c.high) sql += " AND " + number + " <= " + bind(DoubleText(*c.high)) + "::float8";
          break;
        }
      }
    }
    const std::size_t pageSize = std::min(query.pageSize, kMaxPage);
    sql += " ORDER BY d.pk, d.id LIMIT " + bind(std::to_string(pageSize + 1));
    PgResult res;
    r = Exec(sql.c_str(), params, res, false);
    if (!r) return r;
    const PGresult* p = res.get();
    int rows = PQntuples(p);
    int take = std::min<int>(rows, static_cast<int>(pageSize));
    for (int i = 0; i < take; ++i) {
      Document doc;
      Result loaded = LoadStored(Text(p, i, 1), Text(p, i, 0), Text(p, i, 5), pkPath, Text(p, i, 2), Int64(p, i, 3),
                                 Int64(p, i, 4), doc);
      if (loaded) {
        page.documents.push_back(std::move(doc));
      } else {
        page.faults.push_back(std::move(loaded));
      }
    }
    if (rows > take) page.continuation = EncodeContinuation(Text(p, take - 1, 0), Text(p, take - 1, 1));
    return Result::Success();
  }

  Result OpenFeed(const std::string& container, const std::string& reader, std::size_t batchSize,
                  std::unique_ptr<FeedReader>& feed) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    if (batchSize < 1) return Result::Make(Code::BadDocument, "a feed page holds at least 1 record");
    if (reader.empty()) return Result::Make(Code::BadDocument, "a feed reader needs an identity");
    // Listen before reading the position: a write committed after this point notifies us.
    r = Listen();
    if (!r) return r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      PgResult res;
      r = Exec("WITH made AS (INSERT INTO docstore_readers (container, reader, lsn)"
               " SELECT name, $2, lsn FROM docstore_containers WHERE name = $1"
               " ON CONFLICT (container, reader) DO NOTHING RETURNING lsn)"
               " SELECT lsn FROM made UNION ALL"
               " SELECT lsn FROM docstore_readers WHERE container = $1 AND reader = $2",
               {container, reader}, res);
      if (!r) return r;
      if (PQntuples(res.get()) == 0) continue;
      feed = std::make_unique<PostgresFeed>(*this, container, reader, batchSize, Int64(res.get(), 0, 0));
      return Result::Success();
    }
    return Result::Make(Code::StoreError, "the feed position of reader \"" + reader + "\" could not be made or found");
  }

  Result ClaimLock(const std::string& container, const std::string& lock, const std::string& identity,
                   const nlohmann::json& data, LockHolding& holding) override {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    r = CheckIdentity(identity);
    if (!r) return r;
    r = CheckId(lock, lock);
    if (!r) return r;
    PgResult res;
    r = Exec("SELECT granted, holder, etag, data, expires_ms FROM docstore_claim($1, $2, $3, $4::jsonb, $5, $6)",
             {container, lock, identity, data.dump(), NewEtag(), Decimal(m_options.lockLeaseMs)}, res);
    if (!r) return r;
    const PGresult* p = res.get();
    if (PQntuples(p) != 1) return Result::Make(Code::StoreError, "a lock claim gave no answer");
    r = Holding(p, 1, holding);
    if (!r) return r;
    if (std::string(PQgetvalue(p, 0, 0)) != "t") {
      return Result::Make(Code::Conflict, "lock \"" + lock + "\" is held by " + holding.holder);
    }
    return Result::Success();
  }

  Result ReleaseLock(const std::string& container, const std::string& lock, const std::string& etag) override {
    PgResult res;
    return Exec("DELETE FROM docstore_locks WHERE container = $1 AND id = $2 AND etag = $3", {container, lock, etag}, res);
  }

  Result RenewLocks(const std::string& container, const std::string& identity) override {
    PgResult res;
    return Exec("UPDATE docstore_locks SET expires = clock_timestamp() + $3::bigint * interval '1 millisecond'"
                " WHERE container = $1 AND holder = $2 AND expires > clock_timestamp()",
                {container, identity, Decimal(m_options.lockLeaseMs)}, res);
  }

  Result ReadLock(const std::string& container, const std::string& lock, LockHolding& holding) override {
    PgResult res;
    Result r = Exec("SELECT holder, etag, data, floor(extract(epoch FROM expires) * 1000)::bigint FROM docstore_locks"
                    " WHERE container = $1 AND id = $2 AND expires > clock_timestamp()",
                    {container, lock}, res);
    if (!r) return r;
    if (PQntuples(res.get()) == 0) return Result::Make(Code::NotFound, "lock \"" + lock + "\" is not held");
    return Holding(res.get(), 0, holding);
  }

  // The feed's calls.
  // Saves `position` as the reader's and fetches the records after it.
  Result FetchPage(const std::string& container, const std::string& reader, std::int64_t position,
                   std::int64_t saved, std::size_t batch, std::deque<FeedRecord>& page, std::uint64_t& notifiedBefore);
  Result SavePosition(const std::string& container, const std::string& reader, std::int64_t position,
                      std::int64_t saved);
  // Whether a write to the container was committed since the listener's count was `since`; also
  // true whenever the listener cannot tell.
  bool NotifiedSince(const std::string& container, std::uint64_t since);

 private:
  Result Connect(PgConn& conn) {
    // The URI goes in as "dbname" and is expanded by libpq; the parameters after it override its
    // own, so the key and the TLS rule come apart from the text that may be shown.
    std::vector<const char*> keys{"dbname", "connect_timeout", "fallback_application_name"};
    std::vector<const char*> values{m_uri.c_str(), "10", "korvane-docstore"};
    if (!m_key.empty()) {
      keys.push_back("password");
      values.push_back(m_key.c_str());
    }
    if (!m_sslmode.empty()) {
      keys.push_back("sslmode");
      values.push_back(m_sslmode.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn.reset(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!conn) return Result::Make(Code::StoreError, "out of memory connecting to PostgreSQL");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return Result::Make(Code::StoreError, "cannot connect to PostgreSQL: " + Trimmed(PQerrorMessage(conn.get())));
    }
    // The server's notices ("already exists, skipping") would go to the host program's stderr.
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    // A writer paused inside its transaction must not stall the others for ever.
    PgResult res(PQexecParams(conn.get(), "SELECT set_config('lock_timeout', $1, false)", 1, nullptr,
                              ParamArray({Decimal(m_options.busyTimeoutMs)}).data(), nullptr, nullptr, 0));
    return Check(conn.get(), res.get());
  }

  static std::vector<const char*> ParamArray(const std::vector<Param>& params) {
    std::vector<const char*> out;
    out.reserve(params.size());
    for (const Param& p : params) out.push_back(p ? p->c_str() : nullptr);
    return out;
  }

  // The server's answer as a Result. The SQLSTATE decides the code: bad JSON text is the caller's
  // input, a missing container a NotFound, the rest a StoreError with the server's words.
  static Result Check(PGconn* conn, const PGresult* res) {
    ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Result::Success();
    std::string state = res && PQresultErrorField(res, PG_DIAG_SQLSTATE) ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : "";
    std::string text = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
    if (text.empty()) text = Trimmed(PQerrorMessage(conn));
    if (state == "KV404") return Result::Make(Code::NotFound, text);
    if (state.rfind("22", 0) == 0) return Result::Make(Code::BadDocument, text);
    return Result::Make(Code::StoreError, "PostgreSQL: " + text);
  }

  // The statements of the store run as prepared statements: planning a statement anew for each
  // call costs more than the write itself once a document is a few KiB (the server folds the
  // bound body into the plan). A statement is prepared on a connection the first time that
  // connection is asked to run it. Queries, whose text varies with their conditions, are not.
  Result Exec(const char* sql, const std::vector<Param>& params, PgResult& res, bool prepare = true) {
    PgConn conn;
    Result r = Take(conn);
    if (!r) return r;
    r = ExecOn(conn.get(), sql, params, res, prepare);
    GiveBack(std::move(conn));
    return r;
  }

  Result ExecOn(PGconn* connection, const char* sql, const std::vector<Param>& params, PgResult& res,
                bool prepare = true) {
    Result r = Result::Success();
    std::vector<const char*> values = ParamArray(params);
    int n = static_cast<int>(values.size());
    if (!prepare) {
      res.reset(PQexecParams(connection, sql, n, nullptr, values.data(), nullptr, nullptr, 0));
    } else {
      std::string name = StatementName(sql);
      res.reset(PQexecPrepared(connection, name.c_str(), n, values.data(), nullptr, nullptr, 0));
      const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
      if (state && std::string(state) == "26000") {  // not prepared on this connection yet
        res.reset(PQprepare(connection, name.c_str(), sql, n, nullptr));
        r = Check(connection, res.get());
        if (r) res.reset(PQexecPrepared(connection, name.c_str(), n, values.data(), nullptr, nullptr, 0));
      }
    }
    if (r) r = Check(connection, res.get());
    return r;
  }


  // One name per statement text for the whole process, so that names never collide.
  static std::string StatementName(const char* sql) {
    static std::mutex lock;
    static std::map<std::string, std::string> names;
    std::lock_guard<std::mutex> g(lock);
    auto it = names.find(sql);
    if (it == names.end()) it = names.emplace(sql, "kv_docstore_" + std::to_string(names.size())).first;
    return it->second;
  }

  // A document write is one statement, its own transaction. With the test seam set, the same
  // statement runs inside an explicit transaction that waits in the seam before its commit.
  Result ExecWrite(const char* sql, const std::vector<Param>& params, PgResult& res) {
    if (!m_options.beforeCommit) return Exec(sql, params, res);
    PgConn conn;
    Result r = Take(conn);
    if (!r) return r;
    PgResult begin(PQexec(conn.get(), "BEGIN"));
    r = Check(conn.get(), begin.get());
    if (r) {
      std::vector<const char*> values = ParamArray(params);
      res.reset(PQexecParams(conn.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
      r = Check(conn.get(), res.get());
    }
    if (r) m_options.beforeCommit();
    PgResult end(PQexec(conn.get(), r ? "COMMIT" : "ROLLBACK"));
    Result ended = Check(conn.get(), end.get());
    GiveBack(std::move(conn));
    return r ? ended : r;
  }

  Result Take(PgConn& conn) {
    {
      std::lock_guard<std::mutex> g(m_poolLock);
      if (!m_idle.empty()) {
        conn = std::move(m_idle.back());
        m_idle.pop_back();
        return Result::Success();
      }
    }
    return Connect(conn);
  }

  // A broken connection (server restart, network) is dropped, so the next call opens a new one.
  void GiveBack(PgConn conn) {
    if (PQstatus(conn.get()) != CONNECTION_OK || PQtransactionStatus(conn.get()) != PQTRANS_IDLE) return;
    std::lock_guard<std::mutex> g(m_poolLock);
    if (m_idle.size() < kMaxIdle) m_idle.push_back(std::move(conn));
  }

  // Makes the tables and functions once per schema. CREATE ... IF NOT EXISTS alone races between
  // processes (two may both find a table missing and one fails on the catalogue's unique key), so
  // the makers queue on an advisory lock and the second finds the work done.
  Result MakeSchema(PGconn* conn) {
    PgResult res(PQexec(conn, "BEGIN"));
    Result r = Check(conn, res.get());
    if (!r) return r;
    res.reset(PQexec(conn,
                     "SELECT current_schema(), pg_advisory_xact_lock(hashtextextended("
                     "'korvane docstore ' || coalesce(current_schema(), ''), 0)),"
                     " to_regclass('docstore_meta') IS NOT NULL"));
    r = Check(conn, res.get());
    if (r && PQgetisnull(res.get(), 0, 0)) {
      r = Result::Make(Code::StoreError, "no schema on the endpoint's search path exists in the database");
    }
    if (r) {
      bool haveMeta = std::string(PQgetvalue(res.get(), 0, 2)) == "t";
      std::int64_t version = 0;
      if (haveMeta) {
        res.reset(PQexec(conn, "SELECT coalesce(max(version), 0) FROM docstore_meta"));
        r = Check(conn, res.get());
        if (r) version = Int64(res.get(), 0, 0);
      }
      if (r && version > pg::kSchemaVersion) {
        r = Result::Make(Code::StoreError, "the database holds a newer document store layout (" + Decimal(version) + ")");
      }
      if (r && version < pg::kSchemaVersion) {
        res.reset(PQexec(conn, pg::kSchemaSql));
        r = Check(conn, res.get());
        if (r) {
          res.reset(PQexec(conn, "DELETE FROM docstore_meta"));
          r = Check(conn, res.get());
        }
        if (r) {
          res.reset(PQexecParams(conn, "INSERT INTO docstore_meta VALUES ($1::integer)", 1, nullptr,
                                 ParamArray({Decimal(pg::kSchemaVersion)}).data(), nullptr, nullptr, 0));
          r = Check(conn, res.get());
        }
      }
    }
    res.reset(PQexec(conn, r ? "COMMIT" : "ROLLBACK"));
    Result end = Check(conn, res.get());
    return r ? end : r;
  }

  Result Write(const std::string& container, const char* op, const nlohmann::json& body, const std::string& ifMatch,
               Document* stored) {
    std::string pkPath;
    Result r = GetPartitionKeyPath(container, pkPath);
    if (!r) return r;
    CheckedBody checked;
    r = CheckBody(body, pkPath, m_options.maxDocumentBytes, checked);
    if (!r) return r;
    std::string etag = NewEtag();
    PgResult res;
    r = ExecWrite("SELECT status, lsn, ts FROM docstore_write($1, $2, $3, $4, $5::jsonb, $6, $7)",
                  {container, std::string(op), checked.partitionKey, checked.id, checked.text,
                   ifMatch.empty() ? Param() : Param(ifMatch), etag},
                  res);
    if (!r) {
      if (r.code == Code::BadDocument) return Result::Bad(checked.id, "body", r.text);
      return r;
    }
    r = WriteStatus(res.get(), container, checked.id);
    if (r) LocalWrites::Count(m_uri, container);
    if (!r || !stored) return r;
    return LoadStored(checked.id, checked.partitionKey, checked.text, pkPath, etag, Int64(res.get(), 0, 1),
                      Int64(res.get(), 0, 2), *stored);
  }

  static Result WriteStatus(const PGresult* res, const std::string& container, const std::string& id) {
    if (PQntuples(res) != 1) return Result::Make(Code::StoreError, "a document write gave no answer");
    switch (std::atoi(PQgetvalue(res, 0, 0))) {
      case 0:
        return Result::Success();
      case 1:
        return Result::Make(Code::NotFound, "no document \"" + id + "\" in container \"" + container + "\"");
      default:
        return Result::Make(Code::Conflict, "document \"" + id + "\" in container \"" + container +
                                                "\" exists already or has another etag");
    }
  }

  static Result Holding(const PGresult* p, int first, LockHolding& holding) {
    holding.holder = Text(p, 0, first);
    holding.etag = Text(p, 0, first + 1);
    holding.data = nlohmann::json::parse(Text(p, 0, first + 2), nullptr, false);
    if (holding.data.is_discarded()) holding.data = nullptr;
    holding.expiresMs = Int64(p, 0, first + 3);
    return Result::Success();
  }

  void Remember(const std::string& container, const std::string& path) {
    std::lock_guard<std::mutex> g(m_pathsLock);
    m_paths[container] = path;
  }

  // The listening connection: LISTEN once, then only read what arrived.
  Result Listen() {
    std::lock_guard<std::mutex> g(m_listenLock);
    if (m_listener && PQstatus(m_listener.get()) == CONNECTION_OK) return Result::Success();
    m_listener.reset();
    PgConn conn;
    Result r = Connect(conn);
    if (!r) return r;
    PgResult res(PQexec(conn.get(), "LISTEN docstore_feed"));
    r = Check(conn.get(), res.get());
    if (!r) return r;
    PgResult schema(PQexec(conn.get(), "SELECT current_schema()"));
    r = Check(conn.get(), schema.get());
    if (!r) return r;
    m_schema = Text(schema.get(), 0, 0);
    m_listener = std::move(conn);
    // Whatever was counted before may have missed notifications: every count moves on.
    ++m_generation;
    return Result::Success();
  }

  // Reads the notifications that arrived and counts them per container of this schema.
  void DrainLocked() {
    if (!m_listener) return;
    if (!PQconsumeInput(m_listener.get()) || PQstatus(m_listener.get()) != CONNECTION_OK) {
      m_listener.reset();
      ++m_generation;
      return;
    }
    while (PGnotify* n = PQnotifies(m_listener.get())) {
      std::string payload = n->extra ? n->extra : "";
      PQfreemem(n);
      std::size_t slash = payload.rfind('/');
      if (slash == std::string::npos || payload.compare(0, slash, m_schema) != 0 || slash != m_schema.size()) continue;
      ++m_notified[payload.substr(slash + 1)];
    }
  }

 public:
  // The count a reader remembers: the listener's generation and the container's notifications.
  std::uint64_t Notifications(const std::string& container) {
    std::lock_guard<std::mutex> g(m_listenLock);
    DrainLocked();
    // Without a listener nothing can be told: a new count every time, so the reader asks.
    if (!m_listener) ++m_generation;
    return (m_generation << 40) + m_notified[container] + LocalWrites::Get(m_uri, container);
  }
  bool Listening() {
    std::lock_guard<std::mutex> g(m_listenLock);
    return m_listener != nullptr;
  }
  Result Relisten() { return Listen(); }

 private:
  std::string m_uri;
  std::string m_sslmode;
  std::string m_key;

  std::mutex m_poolLock;
  std::vector<PgConn> m_idle;

  std::mutex m_pathsLock;
  std::map<std::string, std::string> m_paths;

  std::mutex m_listenLock;
  PgConn m_listener;
  std::string m_schema;
  std::uint64_t m_generation = 0;
  std::map<std::string, std::uint64_t> m_notified;

  friend class PostgresFeed;
};

// Saves a reader's position ($3, for container $1 and reader $2) and drops the feed records it
// was the last to pass: after its old position ($4), up to its new one and to every other
// reader's, unless a document row still points at them. Each record is dropped by the save that
// passes it last, or, when a document still pointed at it then, by the write that supersedes it
// (PostgresSchema.h). The sibling statements of one WITH see the same snapshot, so the others'
// positions are read apart from this reader's own.
std::string SaveAndDrop(const char* then) {
  return std::string(
             "WITH saved AS (UPDATE docstore_readers SET lsn = $3 WHERE container = $1 AND reader = $2 AND lsn <> $3"
             " RETURNING lsn),"
             " dropped AS (DELETE FROM docstore_feed AS f WHERE f.container = $1 AND f.lsn > $4::bigint"
             " AND f.lsn <= LEAST($3::bigint, (SELECT min(r.lsn) FROM docstore_readers AS r"
             " WHERE r.container = $1 AND r.reader <> $2))"
             " AND EXISTS (SELECT 1 FROM saved)"
             " AND NOT EXISTS (SELECT 1 FROM docstore_documents AS d"
             " WHERE d.container = f.container AND d.pk = f.pk AND d.id = f.id AND d.lsn = f.lsn))") +
         then;
}

Result PostgresStore::FetchPage(const std::string& container, const std::string& reader, std::int64_t position,
                                std::int64_t saved, std::size_t batch, std::deque<FeedRecord>& page,
                                std::uint64_t& notifiedBefore) {
  std::string pkPath;
  Result r = GetPartitionKeyPath(container, pkPath);
  if (!r) return r;
  if (!Listening()) Relisten();  // a failure only costs queries: the count then always moves
  // Counted before the query: a write that commits after it is certainly counted later.
  notifiedBefore = Notifications(container);
  PgResult res;
  // Saving what was taken and fetching the next page is one statement, one round trip.
  r = Exec(SaveAndDrop(" SELECT lsn, id, pk, etag, ts, body FROM docstore_feed WHERE container = $1 AND lsn > $3"
                       " ORDER BY lsn LIMIT $5").c_str(),
           {container, reader, Decimal(position), Decimal(saved), std::to_string(std::min(batch, kMaxPage))}, res);
  if (!r) return r;
  const PGresult* p = res.get();
  int rows = PQntuples(p);
  for (int i = 0; i < rows; ++i) {
    FeedRow row;
    row.lsn = Int64(p, i, 0);
    row.id = Text(p, i, 1);
    row.partitionKey = Text(p, i, 2);
    row.etag = Text(p, i, 3);
    row.ts = Int64(p, i, 4);
    row.deleted = PQgetisnull(p, i, 5);
    if (!row.deleted) row.text = Text(p, i, 5);
    LoadFeedRecord(std::move(row), pkPath, page.emplace_back());
  }
  return Result::Success();
}

Result PostgresStore::SavePosition(const std::string& container, const std::string& reader, std::int64_t position,
                                   std::int64_t saved) {
  PgResult res;
  return Exec(SaveAndDrop(" SELECT 1").c_str(), {container, reader, Decimal(position), Decimal(saved)}, res);
}

Result PostgresFeed::Next(std::optional<FeedRecord>& record) {
  record.reset();
  if (m_closed) return Result::Make(Code::StoreError, "the feed reader is closed");
  // Asking again takes the record handed out last.
  std::int64_t taken = m_handed ? *m_handed : m_taken;
  if (m_page.empty()) {
    if (m_dryAt && taken == m_saved && m_store.Notifications(m_container) == *m_dryAt) {
      m_taken = taken;
      m_handed.reset();
      return Result::Success();
    }
    std::deque<FeedRecord> page;
    std::uint64_t notified = 0;
    // What was taken is saved with this fetch (the statement's own update).
    Result r = m_store.FetchPage(m_container, m_reader, taken, m_saved, m_batch, page, notified);
    if (!r) return r;
    m_taken = taken;
    m_saved = taken;
    m_handed.reset();
    if (page.empty()) {
      m_dryAt = notified;
      return Result::Success();
    }
    m_dryAt.reset();
    m_page = std::move(page);
  } else {
    m_taken = taken;
  }
  record = std::move(m_page.front());
  m_page.pop_front();
  m_handed = record->lsn;
  return Result::Success();
}

Result PostgresFeed::Close() {
  if (m_closed) return Result::Success();
  std::int64_t taken = m_handed ? *m_handed : m_taken;
  Result r = Result::Success();
  if (taken != m_saved) r = m_store.SavePosition(m_container, m_reader, taken, m_saved);
  if (r) {
    m_saved = taken;
    m_closed = true;
  }
  return r;
}

}  // namespace

Result OpenPostgres(const Endpoint& endpoint, const std::string& key, const Options& options,
                    std::unique_ptr<Store>& store) {
  auto pg = std::make_unique<PostgresStore>(endpoint, key, options);
  Result r = pg->Start();
  if (!r) return r;
  store = std::move(pg);
  return Result::Success();
}

}  // namespace docstore
