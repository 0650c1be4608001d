// The embedded back-end: one SQLite file that several processes of one host share.
//
// Every write runs in BEGIN IMMEDIATE, which takes the file's one write lock before reading
// anything: the check of an etag or an id and the write that follows cannot be split by another
// process, and the per-container counter that numbers feed records is bumped under that same
// lock, so feed numbers follow commit order with no gaps and no write can overtake one still
// inside its transaction. WAL lets readers go on while a writer works; synchronous=FULL makes a
// commit durable before the call returns, which a lock claim that other processes believe needs.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "DocStore/Endpoint.h"
#include "DocStore/Rules.h"

namespace docstore {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kKeyIterations = 10000;
// A page or feed batch larger than this is cut to it: one call never holds more in memory.
constexpr std::size_t kMaxPage = 100000;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS containers(name TEXT PRIMARY KEY, pk_path TEXT NOT NULL,
  last_lsn INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS documents(container TEXT NOT NULL, pk TEXT NOT NULL, id TEXT NOT NULL,
  body TEXT NOT NULL, etag TEXT NOT NULL, lsn INTEGER NOT NULL, ts INTEGER NOT NULL,
  PRIMARY KEY(container, pk, id));
CREATE TABLE IF NOT EXISTS feed(container TEXT NOT NULL, lsn INTEGER NOT NULL, pk TEXT NOT NULL,
  id TEXT NOT NULL, deleted INTEGER NOT NULL, body TEXT, etag TEXT NOT NULL, ts INTEGER NOT NULL,
  PRIMARY KEY(container, lsn));
CREATE TABLE IF NOT EXISTS feed_readers(container TEXT NOT NULL, reader TEXT NOT NULL,
  lsn INTEGER NOT NULL, PRIMARY KEY(container, reader)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS locks(container TEXT NOT NULL, id TEXT NOT NULL, holder TEXT NOT NULL,
  etag TEXT NOT NULL, data TEXT NOT NULL, expires_ms INTEGER NOT NULL,
  PRIMARY KEY(container, id)) WITHOUT ROWID;
)sql";

// The code of the last failure this thread met: opening tells a lock it may wait out from a fault.
thread_local int t_lastFailure = SQLITE_OK;

Result Failed(sqlite3* db, const std::string& what) {
  int code = sqlite3_extended_errcode(db);
  t_lastFailure = code;
  std::string text = what + ": " + sqlite3_errmsg(db);
  if ((code & 0xFF) == SQLITE_BUSY) text += " (another process held the store past the busy timeout)";
  return Result::Make(Code::StoreError, text);
}

// A prepared statement from the store's cache, reset for the next use when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (m_stmt) {
      sqlite3_reset(m_stmt);
      sqlite3_clear_bindings(m_stmt);
    }
  }
  bool Valid() const { return m_stmt != nullptr; }
  Stmt& Text(const std::string& value) {
    sqlite3_bind_text(m_stmt, ++m_next, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(std::int64_t value) {
    sqlite3_bind_int64(m_stmt, ++m_next, value);
    return *this;
  }
  Stmt& Real(double value) {
    sqlite3_bind_double(m_stmt, ++m_next, value);
    return *this;
  }
  Stmt& Null() {
    sqlite3_bind_null(m_stmt, ++m_next);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(m_stmt); }
  std::string ColText(int i) const {
    const unsigned char* p = sqlite3_column_text(m_stmt, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
             : std::string();
  }
  std::int64_t ColInt(int i) const { return sqlite3_column_int64(m_stmt, i); }
  bool ColNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
  int m_next = 0;
};

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class SqliteStore;

class SqliteFeedReader final : public FeedReader {
 public:
  SqliteFeedReader(SqliteStore& store, std::string container, std::string reader, std::size_t batch,
                   std::int64_t position, std::string pkPath)
      : m_store(store), m_container(std::move(container)), m_reader(std::move(reader)), m_batch(batch),
        m_saved(position), m_taken(position), m_pkPath(std::move(pkPath)) {}
  ~SqliteFeedReader() override { Close(); }
  Result Next(std::optional<FeedRecord>& record) override;
  Result Close() override;

 private:
  friend class SqliteStore;
  SqliteStore& m_store;
  std::string m_container;
  std::string m_reader;
  std::size_t m_batch;
  std::int64_t m_saved;                  // position kept in the store
  std::int64_t m_taken;                  // last record the reader has asked past
  std::optional<std::int64_t> m_handed;  // last record handed out, not yet taken
  // The fetched page without its bodies: each body is read when its record is handed out. A page
  // of large records would otherwise be held whole, in fresh memory, twice over.
  std::deque<FeedRow> m_pending;
  std::string m_pkPath;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, const Options& options) : Store(options), m_db(db) {}
  ~SqliteStore() override {
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(m_db);
  }

  Result Initialise(const std::string& key);
  Result SetUp(const std::string& key);
  Result ReadSetUp(int& version, std::string& salt, std::string& digest);
  static Result DigestKey(const std::string& key, const std::string& salt, std::string& digest);
  static Result CheckKey(const std::string& key, const std::string& salt, const std::string& digest);

  Result CreateContainer(const std::string& container, const std::string& partitionKeyPath) override;
  Result GetPartitionKeyPath(const std::string& container, std::string& path) override;
  Result Create(const std::string& container, const nlohmann::json& body, Document* stored) override {
    return Write(WriteKind::Create, container, body, {}, stored);
  }
  Result Upsert(const std::string& container, const nlohmann::json& body, Document* stored) override {
    return Write(WriteKind::Upsert, container, body, {}, stored);
  }
  Result Replace(const std::string& container, const nlohmann::json& body, const std::string& ifMatch,
                 Document* stored) override {
    return Write(WriteKind::Replace, container, body, ifMatch, stored);
  }
  Result Delete(const std::string& container, const std::string& id, const std::string& partitionKey,
                const std::string& ifMatch) override;
  Result CreateAll(const std::string& container, const std::vector<nlohmann::json>& bodies) override;
  Result DeleteAll(const std::string& container, const std::string& partitionKey,
                   const std::vector<Deletion>& deletions) override;
  Result Read(const std::string& container, const std::string& id, const std::string& partitionKey,
              Document& document) override;
  Result RunQuery(const std::string& container, const Query& query, QueryPage& page) override;
  Result OpenFeed(const std::string& container, const std::string& reader, std::size_t batchSize,
                  std::unique_ptr<FeedReader>& feed) override;
  Result ClaimLock(const std::string& container, const std::string& lock, const std::string& identity,
                   const nlohmann::json& data, LockHolding& holding) override;
  Result ReleaseLock(const std::string& container, const std::string& lock, const std::string& etag) override;
  Result RenewLocks(const std::string& container, const std::string& identity) override;
  Result ReadLock(const std::string& container, const std::string& lock, LockHolding& holding) override;

  // Feed reader calls, under the store's lock.
  Result FetchFeed(SqliteFeedReader& reader, std::int64_t save);
  Result FeedBody(SqliteFeedReader& reader, FeedRow& row);
  Result SaveFeed(SqliteFeedReader& reader, std::int64_t save);
  Result SaveAlone(SqliteFeedReader& reader, std::int64_t save) {
    Transaction txn(*this);
    Result result = txn.Begin(true);
    if (!result || !(result = SaveFeed(reader, save))) return result;
    return txn.Commit();
  }
  std::mutex& Mutex() { return m_mutex; }

 private:
  enum class WriteKind { Create, Upsert, Replace };

  // Rolls back unless committed; the rollback also ends a transaction a failed step left open.
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : m_store(store) {}
    ~Transaction() {
      if (m_open) sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Result Begin(bool write) {
      if (sqlite3_exec(m_store.m_db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Failed(m_store.m_db, "cannot begin a transaction");
      }
      m_open = true;
      return Result::Success();
    }
    Result Commit() {
      if (sqlite3_exec(m_store.m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Failed(m_store.m_db, "cannot commit");
      }
      m_open = false;
      return Result::Success();
    }

   private:
    SqliteStore& m_store;
    bool m_open = false;
  };

  Stmt Prepare(const std::string& sql) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return Stmt(m_db, it->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return Stmt(m_db, nullptr);
    }
    m_statements.emplace(sql, stmt);
    return Stmt(m_db, stmt);
  }
  Result Exec(Stmt& stmt, const char* what) {
    if (!stmt.Valid()) return Failed(m_db, what);
    int rc = stmt.Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Failed(m_db, what);
    return Result::Success();
  }
  Result PathOf(const std::string& container, std::string& path);
  Result NextLsn(const std::string& container, std::int64_t& lsn);
  Result AppendFeed(const std::string& container, std::int64_t lsn, const std::string& pk, const std::string& id,
                    const std::string* body, const std::string& etag, std::int64_t ts);
  Result Write(WriteKind kind, const std::string& container, const nlohmann::json& body, const std::string& ifMatch,
               Document* stored);
  Result CurrentEtag(const std::string& container, const std::string& pk, const std::string& id, bool& exists,
                     std::string& etag);

  sqlite3* m_db;
  std::mutex m_mutex;
  std::unordered_map<std::string, sqlite3_stmt*> m_statements;
  std::unordered_map<std::string, std::string> m_paths;  // container -> partition-key path, fixed once made
  std::string m_secureDelete = "PRAGMA secure_delete=0";  // restores the connection's own setting
};

// Several processes may open a new file at once. Turning it to WAL takes the file's exclusive
// lock after reading it, and two openers that have both read it cannot wait for each other:
// SQLite gives one of them "database is locked" at once, not through the busy timeout. So the
// whole set-up is tried again, within the busy timeout, until it runs through; it is idempotent,
// and its writes (tables, the key's digest) happen under BEGIN IMMEDIATE, so the file is set up
// once whoever wins.
Result SqliteStore::Initialise(const std::string& key) {
  if (sqlite3_busy_timeout(m_db, m_options.busyTimeoutMs) != SQLITE_OK) return Failed(m_db, "cannot set up the store");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.busyTimeoutMs);
  for (int pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 50)) {
    t_lastFailure = SQLITE_OK;
    Result result = SetUp(key);
    int code = t_lastFailure & 0xFF;
    if (result || (code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    // Openers that collided would collide again in step: a random share of the pause parts them.
    unsigned char jitter = 0;
    if (getrandom(&jitter, 1, 0) != 1) jitter = 0;
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMs * 500 + jitter * pauseMs * 4));
  }
}

Result SqliteStore::SetUp(const std::string& key) {
  {
    Stmt stmt = Prepare("PRAGMA journal_mode=WAL");
    if (!stmt.Valid() || stmt.Step() != SQLITE_ROW) return Failed(m_db, "cannot set up the store");
    if (stmt.ColText(0) != "wal") {
      return Result::Make(Code::StoreError, "the store's file cannot use a write-ahead log (journal mode " +
                                                stmt.ColText(0) + ")");
    }
  }
  if (sqlite3_exec(m_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed(m_db, "cannot set up the store");
  }
  {
    Stmt stmt = Prepare("PRAGMA secure_delete");
    if (!stmt.Valid() || stmt.Step() != SQLITE_ROW) return Failed(m_db, "cannot set up the store");
    m_secureDelete = "PRAGMA secure_delete=" + std::to_string(stmt.ColInt(0));
  }
  // A file set up already needs no write lock: its version and key are only read.
  int version = 0;
  std::string salt, digest;
  Result result = ReadSetUp(version, salt, digest);
  if (!result) return result;
  if (version == kSchemaVersion && !salt.empty() && !digest.empty()) return CheckKey(key, salt, digest);

  // A new file. The salt and digest are made before the write lock is taken: the key derivation
  // is slow on purpose, and openers queued on the lock behind it would sleep far longer than it.
  std::string mySalt, myDigest;
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Result::Make(Code::StoreError, "no random bytes for the key's salt");
  }
  mySalt = Hex(bytes, sizeof bytes);
  if (!(result = DigestKey(key, mySalt, myDigest))) return result;
  Transaction txn(*this);
  if (!(result = txn.Begin(true)) || !(result = ReadSetUp(version, salt, digest))) return result;
  if (version < kSchemaVersion &&
      (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_exec(m_db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), nullptr, nullptr,
                    nullptr) != SQLITE_OK)) {
    return Failed(m_db, "cannot make the store's tables");
  }
  // The file remembers a salted digest of the first key; a store opened with another key would
  // otherwise let a misconfigured site write into another's file set unnoticed. Another opener
  // may have set it up since the look above: then its key is the first.
  if (salt.empty() || digest.empty()) {
    Stmt stmt = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES ('key_salt', ?), ('key_digest', ?)");
    stmt.Text(mySalt).Text(myDigest);
    if (!(result = Exec(stmt, "cannot keep the store's key"))) return result;
    return txn.Commit();
  }
  if (!(result = txn.Commit())) return result;
  return CheckKey(key, salt, digest);
}

// The schema version and, once there are tables, the key's salt and digest (empty when unset).
Result SqliteStore::ReadSetUp(int& version, std::string& salt, std::string& digest) {
  salt.clear();
  digest.clear();
  {
    Stmt stmt = Prepare("PRAGMA user_version");
    if (!stmt.Valid() || stmt.Step() != SQLITE_ROW) return Failed(m_db, "cannot read the store's version");
    version = static_cast<int>(stmt.ColInt(0));
  }
  if (version > kSchemaVersion) {
    return Result::Make(Code::StoreError, "the store was made by a newer program (version " +
                                              std::to_string(version) + ")");
  }
  if (version == 0) return Result::Success();
  Stmt stmt = Prepare("SELECT name, value FROM meta WHERE name IN ('key_salt', 'key_digest')");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the store's key");
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    (stmt.ColText(0) == "key_salt" ? salt : digest) = stmt.ColText(1);
  }
  if (rc != SQLITE_DONE) return Failed(m_db, "cannot read the store's key");
  return Result::Success();
}

Result SqliteStore::DigestKey(const std::string& key, const std::string& salt, std::string& digest) {
  unsigned char derived[32];
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kKeyIterations, EVP_sha256(), sizeof derived, derived) != 1) {
    return Result::Make(Code::StoreError, "cannot digest the authorization key");
  }
  digest = Hex(derived, sizeof derived);
  OPENSSL_cleanse(derived, sizeof derived);
  return Result::Success();
}

Result SqliteStore::CheckKey(const std::string& key, const std::string& salt, const std::string& digest) {
  std::string mine;
  Result result = DigestKey(key, salt, mine);
  if (!result) return result;
  if (digest.size() != mine.size() || CRYPTO_memcmp(digest.data(), mine.data(), mine.size()) != 0) {
    return Result::Make(Code::StoreError, "the authorization key is not the one this store was made with");
  }
  return result;
}

Result SqliteStore::PathOf(const std::string& container, std::string& path) {
  auto it = m_paths.find(container);
  if (it != m_paths.end()) {
    path = it->second;
    return Result::Success();
  }
  Stmt stmt = Prepare("SELECT pk_path FROM containers WHERE name = ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the container");
  stmt.Text(container);
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return Result::Make(Code::NotFound, "no container \"" + container + "\"");
  if (rc != SQLITE_ROW) return Failed(m_db, "cannot read the container");
  path = stmt.ColText(0);
  m_paths[container] = path;
  return Result::Success();
}

Result SqliteStore::CreateContainer(const std::string& container, const std::string& partitionKeyPath) {
  Result result = CheckContainerName(container);
  if (!result || !(result = CheckPartitionKeyPath(partitionKeyPath))) return result;
  std::lock_guard<std::mutex> lock(m_mutex);
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  std::string path;
  result = PathOf(container, path);
  if (result.code == Code::NotFound) {
    Stmt stmt = Prepare("INSERT INTO containers(name, pk_path) VALUES (?, ?)");
    stmt.Text(container).Text(partitionKeyPath);
    if (!(result = Exec(stmt, "cannot make the container"))) return result;
    if (!(result = txn.Commit())) return result;
    m_paths[container] = partitionKeyPath;
    return result;
  }
  if (!result) return result;
  if (path != partitionKeyPath) {
    return Result::Make(Code::PreconditionFailed, "container \"" + container + "\" exists with partition-key path " +
                                                      path + ", not " + partitionKeyPath);
  }
  return txn.Commit();
}

Result SqliteStore::GetPartitionKeyPath(const std::string& container, std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return PathOf(container, path);
}

Result SqliteStore::NextLsn(const std::string& container, std::int64_t& lsn) {
  Stmt stmt = Prepare("UPDATE containers SET last_lsn = last_lsn + 1 WHERE name = ? RETURNING last_lsn");
  if (!stmt.Valid()) return Failed(m_db, "cannot number the write");
  stmt.Text(container);
  if (stmt.Step() != SQLITE_ROW) return Failed(m_db, "cannot number the write");
  lsn = stmt.ColInt(0);
  return Result::Success();
}

Result SqliteStore::AppendFeed(const std::string& container, std::int64_t lsn, const std::string& pk,
                               const std::string& id, const std::string* body, const std::string& etag,
                               std::int64_t ts) {
  Stmt stmt = Prepare("INSERT INTO feed(container, lsn, pk, id, deleted, body, etag, ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.Text(container).Int(lsn).Text(pk).Text(id).Int(body ? 0 : 1);
  if (body) {
    stmt.Text(*body);
  } else {
    stmt.Null();
  }
  stmt.Text(etag).Int(ts);
  return Exec(stmt, "cannot append to the change feed");
}

Result SqliteStore::CurrentEtag(const std::string& container, const std::string& pk, const std::string& id,
                                bool& exists, std::string& etag) {
  Stmt stmt = Prepare("SELECT etag FROM documents WHERE container = ? AND pk = ? AND id = ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the document");
  stmt.Text(container).Text(pk).Text(id);
  int rc = stmt.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failed(m_db, "cannot read the document");
  exists = rc == SQLITE_ROW;
  etag = exists ? stmt.ColText(0) : std::string();
  return Result::Success();
}

Result SqliteStore::Write(WriteKind kind, const std::string& container, const nlohmann::json& body,
                          const std::string& ifMatch, Document* stored) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  CheckedBody checked;
  if (!(result = CheckBody(body, path, m_options.maxDocumentBytes, checked))) return result;

  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  bool exists = false;
  std::string etag;
  if (!(result = CurrentEtag(container, checked.partitionKey, checked.id, exists, etag))) return result;
  if (kind == WriteKind::Create && exists) {
    return Result::Make(Code::Conflict, "document \"" + checked.id + "\" exists already");
  }
  if (kind == WriteKind::Replace && !exists) {
    return Result::Make(Code::NotFound, "no document \"" + checked.id + "\"");
  }
  if (kind == WriteKind::Replace && !ifMatch.empty() && ifMatch != etag) {
    return Result::Make(Code::Conflict, "document \"" + checked.id + "\" was changed since etag " + ifMatch);
  }
  std::int64_t lsn = 0;
  if (!(result = NextLsn(container, lsn))) return result;
  std::string newEtag = NewEtag();
  std::int64_t ts = NowMs() / 1000;
  {
    Stmt stmt = Prepare(
        "INSERT INTO documents(container, pk, id, body, etag, lsn, ts) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(container, pk, id) DO UPDATE SET body = excluded.body, etag = excluded.etag, "
        "lsn = excluded.lsn, ts = excluded.ts");
    stmt.Text(container).Text(checked.partitionKey).Text(checked.id).Text(checked.text).Text(newEtag).Int(lsn).Int(ts);
    if (!(result = Exec(stmt, "cannot write the document"))) return result;
  }
  if (!(result = AppendFeed(container, lsn, checked.partitionKey, checked.id, &checked.text, newEtag, ts))) {
    return result;
  }
  if (m_options.beforeCommit) m_options.beforeCommit();
  if (!(result = txn.Commit())) return result;
  if (stored) {
    return LoadStored(checked.id, checked.partitionKey, checked.text, path, newEtag, lsn, ts, *stored);
  }
  return result;
}

Result SqliteStore::CreateAll(const std::string& container, const std::vector<nlohmann::json>& bodies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  std::vector<CheckedBody> checked(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!(result = CheckBody(bodies[i], path, m_options.maxDocumentBytes, checked[i]))) return result;
  }
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  const std::int64_t ts = NowMs() / 1000;
  for (const CheckedBody& body : checked) {
    Stmt read = Prepare("SELECT body FROM documents WHERE container = ? AND pk = ? AND id = ?");
    if (!read.Valid()) return Failed(m_db, "cannot read the document");
    read.Text(container).Text(body.partitionKey).Text(body.id);
    int rc = read.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failed(m_db, "cannot read the document");
    if (rc == SQLITE_ROW) {
      if (!SameBody(read.ColText(0), body.text)) {
        return Result::Make(Code::Conflict, "document \"" + body.id + "\" exists already with another body");
      }
      continue;
    }
    std::int64_t lsn = 0;
    if (!(result = NextLsn(container, lsn))) return result;
    std::string etag = NewEtag();
    Stmt stmt = Prepare("INSERT INTO documents(container, pk, id, body, etag, lsn, ts) VALUES (?, ?, ?, ?, ?, ?, ?)");
    stmt.Text(container).Text(body.partitionKey).Text(body.id).Text(body.text).Text(etag).Int(lsn).Int(ts);
    if (!(result = Exec(stmt, "cannot write the document"))) return result;
    if (!(result = AppendFeed(container, lsn, body.partitionKey, body.id, &body.text, etag, ts))) return result;
  }
  if (m_options.beforeCommit) m_options.beforeCommit();
  return txn.Commit();
}

Result SqliteStore::Delete(const std::string& container, const std::string& id, const std::string& partitionKey,
                           const std::string& ifMatch) {
  Result result = CheckId(id, id);
  if (!result) return result;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  if (!(result = PathOf(container, path))) return result;
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  bool exists = false;
  std::string etag;
  if (!(result = CurrentEtag(container, partitionKey, id, exists, etag))) return result;
  if (!exists) return Result::Make(Code::NotFound, "no document \"" + id + "\"");
  if (!ifMatch.empty() && ifMatch != etag) {
    return Result::Make(Code::Conflict, "document \"" + id + "\" was changed since etag " + ifMatch);
  }
  std::int64_t lsn = 0;
  if (!(result = NextLsn(container, lsn))) return result;
  {
    Stmt stmt = Prepare("DELETE FROM documents WHERE container = ? AND pk = ? AND id = ?");
    stmt.Text(container).Text(partitionKey).Text(id);
    if (!(result = Exec(stmt, "cannot delete the document"))) return result;
  }
  if (!(result = AppendFeed(container, lsn, partitionKey, id, nullptr, NewEtag(), NowMs() / 1000))) return result;
  if (m_options.beforeCommit) m_options.beforeCommit();
  return txn.Commit();
}

Result SqliteStore::DeleteAll(const std::string& container, const std::string& partitionKey,
                              const std::vector<Deletion>& deletions) {
  Result result;
  for (const Deletion& d : deletions)
    if (!(result = CheckId(d.id, d.id))) return result;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  if (!(result = PathOf(container, path))) return result;
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  const std::int64_t ts = NowMs() / 1000;
  for (const Deletion& d : deletions) {
    bool exists = false;
    std::string etag;
    if (!(result = CurrentEtag(container, partitionKey, d.id, exists, etag))) return result;
    if (!exists) return Result::Make(Code::NotFound, "no document \"" + d.id + "\"");
    if (!d.etag.empty() && d.etag != etag)
      return Result::Make(Code::Conflict, "document \"" + d.id + "\" was changed since etag " + d.etag);
    std::int64_t lsn = 0;
    if (!(result = NextLsn(container, lsn))) return result;
    Stmt stmt = Prepare("DELETE FROM documents WHERE container = ? AND pk = ? AND id = ?");
    stmt.Text(container).Text(partitionKey).Text(d.id);
    if (!(result = Exec(stmt, "cannot delete the document"))) return result;
    if (!(result = AppendFeed(container, lsn, partitionKey, d.id, nullptr, NewEtag(), ts))) return result;
  }
  if (m_options.beforeCommit) m_options.beforeCommit();
  return txn.Commit();
}

Result SqliteStore::Read(const std::string& container, const std::string& id, const std::string& partitionKey,
                         Document& document) {
  Result result = CheckId(id, id);
  if (!result) return result;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  if (!(result = PathOf(container, path))) return result;
  Stmt stmt = Prepare("SELECT body, etag, lsn, ts FROM documents WHERE container = ? AND pk = ? AND id = ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the document");
  stmt.Text(container).Text(partitionKey).Text(id);
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return Result::Make(Code::NotFound, "no document \"" + id + "\"");
  if (rc != SQLITE_ROW) return Failed(m_db, "cannot read the document");
  return LoadStored(id, partitionKey, stmt.ColText(0), path, stmt.ColText(1), stmt.ColInt(2), stmt.ColInt(3), document);
}

// A condition becomes SQL over the body with every value, path included, bound as a parameter.
// A stored body that is not valid JSON matches no condition (json_extract would fail the whole
// query on it); with no conditions it is listed and reported as a fault.
struct QueryBuilder {
  std::string sql;
  std::vector<nlohmann::json> binds;  // strings, integers, reals, in order

  void Path(const std::string& jsonPath) { binds.emplace_back(jsonPath); }
  Result Add(const Condition& c) {
    std::string jsonPath;
    Result result = JsonPathOf(c.path, jsonPath);
    if (!result) return result;
    const char* body = "CASE WHEN json_valid(body) THEN body END";
    std::string type = std::string("json_type(") + body + ", ?)";
    std::string value = std::string("json_extract(") + body + ", ?)";
    switch (c.kind) {
      case Condition::Kind::Equal:
        if (c.value.is_string()) {
          sql += " AND " + type + " = 'text' AND " + value + " = ?";
          Path(jsonPath), Path(jsonPath), binds.push_back(c.value);
        } else if (c.value.is_boolean()) {
          sql += " AND " + type + " = ?";
          Path(jsonPath), binds.emplace_back(c.value.get<bool>() ? "true" : "false");
        } else if (c.value.is_number()) {
          sql += " AND " + type + " IN ('integer', 'real') AND " + value + " = ?";
          Path(jsonPath), Path(jsonPath), binds.push_back(c.value);
        } else {
          return Result::Make(Code::BadDocument, "equality compares a string, number or boolean");
        }
        break;
      case Condition::Kind::Prefix: {
        if (!c.value.is_string()) return Result::Make(Code::BadDocument, "a prefix is a string");
        std::string prefix = c.value.get<std::string>();
        std::int64_t characters = 0;
        for (unsigned char ch : prefix) characters += (ch & 0xC0) != 0x80;
        sql += " AND " + type + " = 'text' AND substr(" + value + ", 1, ?) = ?";
        Path(jsonPath), Path(jsonPath), binds.emplace_back(characters), binds.emplace_back(prefix);
        break;
      }
      case Condition::Kind::Range:
        sql += " AND " + type + " IN ('integer', 'real')";
        Path(jsonPath);
        if (c.low) sql += " AND " + value + " >= ?", Path(jsonPath), binds.emplace_back(*c.low);
        if (c.high) sql += " AND " + value + " <= ?", Path(jsonPath), binds.emplace_back(*c.high);
        break;
    }
    return Result::Success();
  }
};

Result SqliteStore::RunQuery(const std::string& container, const Query& query, QueryPage& page) {
  page = QueryPage{};
  if (query.pageSize < 1) return Result::Make(Code::BadDocument, "a page holds at least one document");
  QueryBuilder builder;
  builder.sql = "SELECT pk, id, body, etag, lsn, ts FROM documents WHERE container = ?";
  builder.binds.emplace_back(container);
  if (query.partitionKey) builder.sql += " AND pk = ?", builder.binds.emplace_back(*query.partitionKey);
  if (!query.continuation.empty()) {
    std::string pk, id;
    Result result = DecodeContinuation(query.continuation, pk, id);
    if (!result) return result;
    builder.sql += " AND (pk, id) > (?, ?)";
    builder.binds.emplace_back(pk), builder.binds.emplace_back(id);
  }
  for (const Condition& c : query.all) {
    Result result = builder.Add(c);
    if (!result) return result;
  }
  // One more than a page tells whether another page follows.
  builder.sql += " ORDER BY pk, id LIMIT ?";
  builder.binds.emplace_back(static_cast<std::int64_t>(std::min(query.pageSize, kMaxPage)) + 1);

  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  Stmt stmt = Prepare(builder.sql);
  if (!stmt.Valid()) return Failed(m_db, "cannot run the query");
  for (const nlohmann::json& value : builder.binds) {
    if (value.is_string()) {
      stmt.Text(value.get<std::string>());
    } else if (value.is_number_integer()) {
      stmt.Int(value.get<std::int64_t>());
    } else {
      stmt.Real(value.get<double>());
    }
  }
  std::size_t rows = 0;
  std::string lastPk, lastId;
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    if (++rows > std::min(query.pageSize, kMaxPage)) {
      page.continuation = EncodeContinuation(lastPk, lastId);
      break;
    }
    lastPk = stmt.ColText(0);
    lastId = stmt.ColText(1);
    Document document;
    Result loaded = LoadStored(lastId, lastPk, stmt.ColText(2), path, stmt.ColText(3), stmt.ColInt(4),
                               stmt.ColInt(5), document);
    if (loaded) {
      page.documents.push_back(std::move(document));
    } else {
      page.faults.push_back(std::move(loaded));
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    page = QueryPage{};
    return Failed(m_db, "cannot run the query");
  }
  return Result::Success();
}

Result SqliteStore::OpenFeed(const std::string& container, const std::string& reader, std::size_t batchSize,
                             std::unique_ptr<FeedReader>& feed) {
  feed.reset();
  if (batchSize < 1) return Result::Make(Code::BadDocument, "a feed page holds at least one record");
  if (reader.empty() || reader.size() > 255) {
    return Result::Make(Code::BadDocument, "a feed reader's identity has 1-255 characters");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  // A reader seen for the first time starts at the end, and that start is kept at once: a reader
  // that dies before its first save must not come back later to a newer end and miss writes.
  Stmt insert = Prepare(
      "INSERT INTO feed_readers(container, reader, lsn) SELECT name, ?, last_lsn FROM containers WHERE name = ? "
      "ON CONFLICT(container, reader) DO NOTHING");
  insert.Text(reader).Text(container);
  if (!(result = Exec(insert, "cannot start the feed reader"))) return result;
  Stmt select = Prepare("SELECT lsn FROM feed_readers WHERE container = ? AND reader = ?");
  if (!select.Valid()) return Failed(m_db, "cannot read the feed position");
  select.Text(container).Text(reader);
  if (select.Step() != SQLITE_ROW) return Failed(m_db, "cannot read the feed position");
  std::int64_t position = select.ColInt(0);
  if (!(result = txn.Commit())) return result;
  feed = std::make_unique<SqliteFeedReader>(*this, container, reader, batchSize, position, path);
  return result;
}

// Runs inside the caller's write transaction. Records every known reader has passed are dropped
// with the save: a reader seen for the first time starts at the end, so nobody can ask for them
// again, and the feed would otherwise keep every version of every document for good.
Result SqliteStore::SaveFeed(SqliteFeedReader& reader, std::int64_t save) {
  Stmt stmt = Prepare("UPDATE feed_readers SET lsn = ? WHERE container = ? AND reader = ? AND lsn < ?");
  stmt.Int(save).Text(reader.m_container).Text(reader.m_reader).Int(save);
  Result result = Exec(stmt, "cannot save the feed position");
  if (!result) return result;
  // Dropped feed records are not overwritten page by page (where SQLite is built to do so): that
  // would write every byte of every passed record once more, through the log and into the file,
  // on the reader's time. Their content also lives in the document rows until those change.
  if (sqlite3_exec(m_db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed(m_db, "cannot trim the change feed");
  }
  Stmt trim = Prepare(
      "DELETE FROM feed WHERE container = ? AND lsn <= (SELECT min(lsn) FROM feed_readers WHERE container = ?)");
  trim.Text(reader.m_container).Text(reader.m_container);
  result = Exec(trim, "cannot trim the change feed");
  sqlite3_exec(m_db, m_secureDelete.c_str(), nullptr, nullptr, nullptr);
  return result;
}

Result SqliteStore::FetchFeed(SqliteFeedReader& reader, std::int64_t save) {
  // The save and the fetch commit together: a failure leaves both the stored position and the
  // reader where they were.
  bool saving = save > reader.m_saved;
  Transaction txn(*this);
  Result result = txn.Begin(saving);
  if (!result) return result;
  if (saving && !(result = SaveFeed(reader, save))) return result;
  Stmt stmt = Prepare(
      "SELECT lsn, pk, id, deleted, etag, ts FROM feed WHERE container = ? AND lsn > ? ORDER BY lsn LIMIT ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the change feed");
  stmt.Text(reader.m_container).Int(save).Int(static_cast<std::int64_t>(std::min(reader.m_batch, kMaxPage)));
  std::deque<FeedRow>& page = reader.m_pending;
  page.clear();
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    FeedRow& row = page.emplace_back();
    row.lsn = stmt.ColInt(0);
    row.partitionKey = stmt.ColText(1);
    row.id = stmt.ColText(2);
    row.deleted = stmt.ColInt(3) != 0;
    row.etag = stmt.ColText(4);
    row.ts = stmt.ColInt(5);
  }
  if (rc != SQLITE_DONE) {
    page.clear();
    return Failed(m_db, "cannot read the change feed");
  }
  if (!(result = txn.Commit())) page.clear();
  return result;
}

// Feed records past the reader's saved position are kept for it, so the row is there unless a
// second reader of the same identity went past it; that reader took the record, and this one
// gets it marked.
Result SqliteStore::FeedBody(SqliteFeedReader& reader, FeedRow& row) {
  Stmt stmt = Prepare("SELECT body FROM feed WHERE container = ? AND lsn = ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the change feed");
  stmt.Text(reader.m_container).Int(row.lsn);
  int rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    row.text = stmt.ColText(0);
    return Result::Success();
  }
  if (rc != SQLITE_DONE) return Failed(m_db, "cannot read the change feed");
  row.text.clear();
  return Result::Success();
}

Result SqliteFeedReader::Next(std::optional<FeedRecord>& record) {
  record.reset();
  std::lock_guard<std::mutex> lock(m_store.Mutex());
  // Asking again takes the record handed out last.
  std::int64_t taken = m_handed ? *m_handed : m_taken;
  if (m_pending.empty()) {
    Result result = m_store.FetchFeed(*this, taken);
    if (!result) return result;
    m_saved = std::max(m_saved, taken);
    m_taken = taken;
    m_handed.reset();
  }
  // A body that cannot be read leaves the record to be handed out by the next call.
  if (!m_pending.empty() && !m_pending.front().deleted) {
    Result result = m_store.FeedBody(*this, m_pending.front());
    if (!result) return result;
  }
  m_taken = taken;
  m_handed.reset();
  if (m_pending.empty()) return Result::Success();
  LoadFeedRecord(std::move(m_pending.front()), m_pkPath, record.emplace());
  m_pending.pop_front();
  m_handed = record->lsn;
  return Result::Success();
}

Result SqliteFeedReader::Close() {
  std::lock_guard<std::mutex> lock(m_store.Mutex());
  std::int64_t taken = m_handed ? *m_handed : m_taken;
  if (taken <= m_saved) return Result::Success();
  Result result = m_store.SaveAlone(*this, taken);
  if (!result) return result;
  m_saved = m_taken = taken;
  m_handed.reset();
  // Records fetched but not handed out stay unsaved and come again to the next reader.
  m_pending.clear();
  return result;
}

Result SqliteStore::ClaimLock(const std::string& container, const std::string& lock, const std::string& identity,
                              const nlohmann::json& data, LockHolding& holding) {
  holding = LockHolding{};
  Result result = CheckIdentity(identity);
  if (!result || !(result = CheckId(lock, lock))) return result;
  std::string dataText;
  try {
    dataText = data.dump();
  } catch (const nlohmann::json::exception&) {
    return Result::Bad(lock, "data", "the lock's data holds text that is not UTF-8");
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string path;
  if (!(result = PathOf(container, path))) return result;
  Transaction txn(*this);
  if (!(result = txn.Begin(true))) return result;
  std::int64_t now = NowMs();
  Stmt select = Prepare("SELECT holder, etag, data, expires_ms FROM locks WHERE container = ? AND id = ?");
  if (!select.Valid()) return Failed(m_db, "cannot read the lock");
  select.Text(container).Text(lock);
  int rc = select.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failed(m_db, "cannot read the lock");
  bool live = rc == SQLITE_ROW && select.ColInt(3) > now;
  if (live) {
    holding.holder = select.ColText(0);
    holding.etag = select.ColText(1);
    holding.data = nlohmann::json::parse(select.ColText(2), nullptr, false);
    holding.expiresMs = select.ColInt(3);
  }
  if (live && holding.holder != identity) {
    return Result::Make(Code::Conflict, "lock \"" + lock + "\" is held by " + holding.holder);
  }
  if (live) {
    holding.expiresMs = now + m_options.lockLeaseMs;
    Stmt renew = Prepare("UPDATE locks SET expires_ms = ? WHERE container = ? AND id = ?");
    renew.Int(holding.expiresMs).Text(container).Text(lock);
    if (!(result = Exec(renew, "cannot renew the lock"))) return result;
  } else {
    holding = LockHolding{identity, NewEtag(), data, now + m_options.lockLeaseMs};
    Stmt take = Prepare("INSERT OR REPLACE INTO locks(container, id, holder, etag, data, expires_ms) VALUES (?, ?, ?, ?, ?, ?)");
    take.Text(container).Text(lock).Text(identity).Text(holding.etag).Text(dataText).Int(holding.expiresMs);
    if (!(result = Exec(take, "cannot take the lock"))) return result;
  }
  if (!(result = txn.Commit())) holding = LockHolding{};
  return result;
}

Result SqliteStore::ReleaseLock(const std::string& container, const std::string& lock, const std::string& etag) {
  Result result = CheckId(lock, lock);
  if (!result) return result;
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string path;
  if (!(result = PathOf(container, path))) return result;
  Stmt stmt = Prepare("DELETE FROM locks WHERE container = ? AND id = ? AND etag = ?");
  stmt.Text(container).Text(lock).Text(etag);
  return Exec(stmt, "cannot release the lock");
}

Result SqliteStore::RenewLocks(const std::string& container, const std::string& identity) {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  std::int64_t now = NowMs();
  Stmt stmt = Prepare("UPDATE locks SET expires_ms = ? WHERE container = ? AND holder = ? AND expires_ms > ?");
  stmt.Int(now + m_options.lockLeaseMs).Text(container).Text(identity).Int(now);
  return Exec(stmt, "cannot renew the locks");
}

Result SqliteStore::ReadLock(const std::string& container, const std::string& lock, LockHolding& holding) {
  holding = LockHolding{};
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string path;
  Result result = PathOf(container, path);
  if (!result) return result;
  Stmt stmt = Prepare("SELECT holder, etag, data, expires_ms FROM locks WHERE container = ? AND id = ? AND expires_ms > ?");
  if (!stmt.Valid()) return Failed(m_db, "cannot read the lock");
  stmt.Text(container).Text(lock).Int(NowMs());
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return Result::Make(Code::NotFound, "lock \"" + lock + "\" is free");
  if (rc != SQLITE_ROW) return Failed(m_db, "cannot read the lock");
  holding = LockHolding{stmt.ColText(0), stmt.ColText(1), nlohmann::json::parse(stmt.ColText(2), nullptr, false),
                        stmt.ColInt(3)};
  return Result::Success();
}

// Makes the folder of a store named by host (and its parents), private to the service's user.
Result MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Result::Make(Code::StoreError, "cannot make the folder " + folder + ": " + std::strerror(errno));
    }
  }
  return Result::Success();
}

}  // namespace

Result OpenSqlite(const Endpoint& endpoint, const std::string& key, const Options& options,
                  std::unique_ptr<Store>& store) {
  Result result;
  if (options.mustExist) {
    // SQLite itself is asked not to make the file either (no SQLITE_OPEN_CREATE below).
    struct stat st {};
    if (::stat(endpoint.path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return Result::Make(Code::StoreError, "cannot open " + endpoint.path + ": " + std::strerror(errno));
      }
      return Result::Make(Code::NotFound,
                          "no document store at " + endpoint.path + ": CatMirror or a DocVault host makes it");
    }
  } else if (!(result = MakeFolders(endpoint.path))) {
    return result;
  }
  // A new file is made here, private, before SQLite sees it; SQLite gives its WAL and
  // shared-memory files the mode of the database file. An existing file is never opened outside
  // SQLite: record locks belong to the process, so closing any descriptor of the file would drop
  // the locks of every store this process already has on it, and another process could then
  // checkpoint and delete the log under them. The lock keeps another thread's store from opening
  // the new file between its making and that close.
  if (!options.mustExist) {
    static std::mutex making;
    std::lock_guard<std::mutex> guard(making);
    int fd = ::open(endpoint.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Result::Make(Code::StoreError, "cannot open " + endpoint.path + ": " + std::strerror(errno));
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(endpoint.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    result = Result::Make(Code::StoreError, "cannot open " + endpoint.path + ": " +
                                                (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close_v2(db);
    return result;
  }
  sqlite3_extended_result_codes(db, 1);
  auto opened = std::make_unique<SqliteStore>(db, options);
  if (!(result = opened->Initialise(key))) return result;
  store = std::move(opened);
  return result;
}

}  // namespace docstore
