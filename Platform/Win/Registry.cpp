// The registry store: HKEY_LOCAL_MACHINE in one SQLite file that every process of the system
// opens at once. Each call is one transaction; writers take the write lock up front (BEGIN
// IMMEDIATE) so that two processes never both read, then both fail to upgrade.
#include "Win/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "Win/Ascii.h"
#include "Win/CString.h"
#include "Win/Coding.h"
#include "Win/Crypto.h"
#include "Win/Utf.h"

namespace {

constexpr const char* kDefaultPath = "/var/lib/korvane/registry.db";
constexpr std::int64_t kRootId = 1;
constexpr int kBusyTimeoutMs = 10000;
constexpr REGSAM kRightDelete = 0x00010000;
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// The predefined roots sit at the top of the address space; no allocated handle gets there.
constexpr std::uintptr_t kPredefinedBase = 0xFFFFFFFF80000000ull;

// ---------------------------------------------------------------------------------------------
// Names compare as Windows compares them: each UTF-16 unit folded to upper case, one for one,
// so that lengths and surrogates are untouched (kv::FoldNameUnit, which is kept in the file).

// The folded name is kept big-endian so that SQLite's byte comparison orders it by UTF-16 unit,
// which is the order enumeration promises.
std::string FoldKey(std::u16string_view name) {
  std::string out(name.size() * 2, '\0');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t f = kv::FoldNameUnit(name[i]);
    out[2 * i] = char(f >> 8);
    out[2 * i + 1] = char(f & 0xFF);
  }
  return out;
}

std::int64_t NowFileTime() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100 + 116444736000000000LL;
}

bool EnvReadOnly() {
  const char* v = std::getenv("KORVANE_REGISTRY_READONLY");
  if (!v) return false;
  const std::string s = kv::AsciiLower(v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// ---------------------------------------------------------------------------------------------
// The store: one connection per process and file, used by one thread at a time.

struct SqlFail {
  int rc;
};

LSTATUS MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

class Store {
 public:
  Store(std::string path, bool envReadOnly) : path_(std::move(path)), envReadOnly_(envReadOnly) {}
  ~Store() { CloseDb(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::mutex mu;

  // Opens the file on first use; a stand-in opened because the file was missing is replaced as
  // soon as the file can be opened.
  LSTATUS EnsureOpen();
  // Closes the connection (mu held); the next call opens the file again.
  void Close() {
    CloseDb();
    standIn_ = false;
  }
  bool ReadOnly() const { return readOnly_; }
  sqlite3* Db() const { return db_; }
  sqlite3_stmt* Prepared(const char* sql);
  void Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqlFail{rc};
  }

 private:
  enum class Opened { Ok, Absent, Failed };
  Opened OpenFile(LSTATUS* err);
  void OpenStandIn();
  void CreateSchema();
  void NarrowSidecars();
  void CloseDb();

  std::string path_;
  bool envReadOnly_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  bool standIn_ = false;
  std::unordered_map<const void*, sqlite3_stmt*> stmts_;
};

void Store::CloseDb() {
  for (auto& [k, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Store::Prepared(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) throw SqlFail{rc};
  stmts_.emplace(sql, st);
  return st;
}

// Keys: the root (HKEY_LOCAL_MACHINE) is row 1. Row ids are never reused (AUTOINCREMENT), so
// a handle to a deleted key can never land on a newer key. Names are kept as written by the
// first creator; lookups and order go by the folded name.
// Values: the row id is the order of first writing; an overwrite updates the row in place.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " mtime INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, mtime) VALUES(1, 0, 'HKEY_LOCAL_MACHINE', x'', 0);"
    "PRAGMA user_version=1;";

int SchemaVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  if (rc != SQLITE_OK) throw SqlFail{rc};
  rc = sqlite3_step(st);
  int v = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw SqlFail{rc};
  return v;
}

void Store::CreateSchema() {
  if (SchemaVersion(db_) >= 1) return;
  Exec("BEGIN IMMEDIATE");
  try {
    // Another process may have won the race while this one waited for the lock.
    if (SchemaVersion(db_) < 1) Exec(kSchema);
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// SQLite gives the -wal and -shm files the store's own permissions; should anything have made
// them wider, they are narrowed, since they hold the same secrets.
void Store::NarrowSidecars() {
  struct stat db {};
  if (stat(path_.c_str(), &db) != 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string p = path_ + suffix;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) continue;
    mode_t want = st.st_mode & db.st_mode & 0777;
    if ((st.st_mode & 0777) != want && st.st_uid == geteuid()) chmod(p.c_str(), want);
  }
}

bool MakeParents(const std::string& file) {
  auto slash = file.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string dir = file.substr(0, slash);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeParents(dir)) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

Store::Opened Store::OpenFile(LSTATUS* err) {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    if (envReadOnly_) return Opened::Absent;
    if (!MakeParents(path_)) return Opened::Absent;
    // The file is made here rather than by SQLite so that it is never, even for a moment,
    // readable by others.
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Opened::Absent;
    if (fd >= 0) close(fd);
  }
  int flags = envReadOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *err = MapSqlite(rc);
    CloseDb();
    return Opened::Failed;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // SQLite opens a file it may not write read-only even when asked for read-write.
  readOnly_ = envReadOnly_ || sqlite3_db_readonly(db_, "main") == 1;
  try {
    if (!readOnly_) {
      // Names are UTF-16 on both sides; only an empty file takes the encoding.
      Exec("PRAGMA encoding='UTF-16le'");
      // Switching to WAL needs the file to itself, and SQLite answers "busy" at once rather
      // than wait when another process is opening the same new file; so this waits here.
      for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);;) {
        int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) throw SqlFail{rc};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Exec("PRAGMA synchronous=NORMAL");
      CreateSchema();
      NarrowSidecars();
    } else if (SchemaVersion(db_) < 1) {
      CloseDb();
      return Opened::Absent;
    }
  } catch (const SqlFail& f) {
    *err = MapSqlite(f.rc);
    CloseDb();
    return Opened::Failed;
  }
  return Opened::Ok;
}

// A store whose file does not exist (and may not be made) reads as an empty registry and
// refuses writes, so that a read-only tool on a machine without a registry behaves sanely.
void Store::OpenStandIn() {
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    CloseDb();
    throw SqlFail{SQLITE_CANTOPEN};
  }
  Exec(kSchema);
  readOnly_ = true;
  standIn_ = true;
}

LSTATUS Store::EnsureOpen() {
  if (db_ && !standIn_) return ERROR_SUCCESS;
  if (db_ && standIn_) {
    struct stat st {};
    if (envReadOnly_ && stat(path_.c_str(), &st) != 0) return ERROR_SUCCESS;
    CloseDb();
    standIn_ = false;
  }
  LSTATUS err = ERROR_REGISTRY_IO_FAILED;
  switch (OpenFile(&err)) {
    case Opened::Ok:
      return ERROR_SUCCESS;
    case Opened::Absent:
      try {
        OpenStandIn();
      } catch (const SqlFail& f) {
        return MapSqlite(f.rc);
      }
      return ERROR_SUCCESS;
    case Opened::Failed:
      break;
  }
  return err;
}

// One prepared statement in use: bindings and state are cleared when it goes out of scope, so
// the cached statement is clean for the next user.
class Stmt {
 public:
  Stmt(Store& s, const char* sql) : st_(s.Prepared(sql)) {}
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, std::int64_t v) {
    Check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& Blob(int i, const void* p, std::size_t n) {
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    if (n == 0) Check(sqlite3_bind_zeroblob(st_, i, 0));
    else Check(sqlite3_bind_blob64(st_, i, p, n, SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Blob(int i, const std::string& b) { return Blob(i, b.data(), b.size()); }
  Stmt& Text(int i, std::u16string_view t) {
    static const char16_t kEmpty[1] = {0};
    Check(sqlite3_bind_text16(st_, i, t.empty() ? kEmpty : t.data(), int(t.size() * 2), SQLITE_TRANSIENT));
    return *this;
  }
  bool Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlFail{rc};
  }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }
  std::u16string ColText(int i) {
    auto* p = static_cast<const char16_t*>(sqlite3_column_text16(st_, i));
    std::size_t n = std::size_t(sqlite3_column_bytes16(st_, i)) / 2;
    return p ? std::u16string(p, n) : std::u16string();
  }
  const BYTE* ColBlob(int i, std::size_t* n) {
    auto* p = static_cast<const BYTE*>(sqlite3_column_blob(st_, i));
    *n = std::size_t(sqlite3_column_bytes(st_, i));
    return p;
  }

 private:
  static void Check(int rc) {
    if (rc != SQLITE_OK) throw SqlFail{rc};
  }
  sqlite3_stmt* st_;
};

// Runs one call as one transaction on the store.
template <class F>
LSTATUS Run(Store& s, bool write, F&& body) {
  std::lock_guard<std::mutex> lock(s.mu);
  try {
    LSTATUS rc = s.EnsureOpen();
    if (rc != ERROR_SUCCESS) return rc;
    if (write && s.ReadOnly()) return ERROR_ACCESS_DENIED;
    s.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      rc = body(s);
      s.Exec(rc == ERROR_SUCCESS || !write ? "COMMIT" : "ROLLBACK");
    } catch (...) {
      sqlite3_exec(s.Db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return rc;
  } catch (const SqlFail& f) {
    return MapSqlite(f.rc);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// ---------------------------------------------------------------------------------------------
// Handles: small numbers looked up in a process table, so a stale or forged handle is an error
// code rather than a wild pointer.

struct Handle {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  REGSAM access = 0;
};

struct Globals {
  std::mutex mu;
  std::string setPath;
  std::shared_ptr<Store> current;
  std::unordered_map<std::uintptr_t, Handle> handles;
  std::uintptr_t next = 0x1000;
  pid_t pid = getpid();
};

void CloseStoresAtExit();

// Never destroyed: keys held by static objects may be closed after this file's statics die.
Globals& G() {
  static Globals* g = [] {
    auto* made = new Globals;
    std::atexit(CloseStoresAtExit);
    return made;
  }();
  return *g;
}

// The write-ahead log is folded into the file only when its last connection closes; a process
// that ended with its connection open would leave the settings it wrote in registry.db-wal, and a
// plain copy of registry.db would lack them. So every store is closed when the process ends. A
// thread still running then (a detached one) waits for the call in progress to end first, and a
// later call of its own opens the file afresh: no thread ever meets a closed connection. A forked
// child leaves its parent's connections alone.
void CloseStoresAtExit() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.pid != getpid()) return;
    if (g.current) stores.push_back(g.current);
    for (const auto& [v, h] : g.handles) {
      if (std::find(stores.begin(), stores.end(), h.store) == stores.end()) stores.push_back(h.store);
    }
  }
  for (const auto& store : stores) {
    std::lock_guard<std::mutex> lock(store->mu);
    store->Close();
  }
}

// A child of fork() must not touch its parent's SQLite connection: it is left alone (never
// closed, which would disturb the parent's locks) and the child starts over.
void ForgetParentLocked(Globals& g) {
  if (g.pid == getpid()) return;
  static auto* abandoned = new std::vector<std::shared_ptr<Store>>;
  for (auto& [v, h] : g.handles) abandoned->push_back(std::move(h.store));
  g.handles.clear();
  if (g.current) abandoned->push_back(std::move(g.current));
  g.pid = getpid();
}

std::string PathLocked(const Globals& g) {
  if (!g.setPath.empty()) return g.setPath;
  const char* env = std::getenv("KORVANE_REGISTRY");
  return env && *env ? std::string(env) : std::string(kDefaultPath);
}

REGSAM NormaliseAccess(REGSAM sam) {
  REGSAM r = sam & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (r & (kGenericAll | kMaximumAllowed)) r |= KEY_ALL_ACCESS;
  if (r & (kGenericRead | kGenericExecute)) r |= KEY_READ;
  if (r & kGenericWrite) r |= KEY_WRITE;
  return r & ~(kGenericAll | kMaximumAllowed | kGenericRead | kGenericExecute | kGenericWrite);
}

LSTATUS Resolve(HKEY h, Handle* out) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (!h) return ERROR_INVALID_HANDLE;
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  ForgetParentLocked(g);
  if (h == HKEY_LOCAL_MACHINE) {
    if (!g.current) g.current = std::make_shared<Store>(PathLocked(g), EnvReadOnly());
    out->store = g.current;
    out->id = kRootId;
    out->access = ~REGSAM(0);
    return ERROR_SUCCESS;
  }
  if (v >= kPredefinedBase) return ERROR_INVALID_HANDLE;
  auto it = g.handles.find(v);
  if (it == g.handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(std::shared_ptr<Store> store, std::int64_t id, REGSAM access) {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  std::uintptr_t v = g.next;
  g.next += 4;
  g.handles.emplace(v, Handle{std::move(store), id, access});
  return reinterpret_cast<HKEY>(v);
}

// ---------------------------------------------------------------------------------------------
// Names and paths.

LSTATUS CheckValueName(std::u16string_view name) {
  if (name.size() > KV_REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  if (name.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Key paths split on backslash only: "/" and ".." are ordinary characters of a name.
LSTATUS SplitPath(std::u16string_view p, std::vector<std::u16string_view>* parts) {
  parts->clear();
  if (p.empty()) return ERROR_SUCCESS;
  if (p.front() == u'\\') return ERROR_INVALID_PARAMETER;
  // Windows overlooks one trailing separator ("Software\\X\\"), and callers build paths that way.
  if (p.back() == u'\\') p.remove_suffix(1);
  while (true) {
    auto cut = p.find(u'\\');
    auto part = p.substr(0, cut);
    if (part.empty() || part.size() > KV_REG_MAX_KEY_NAME || part.find(u'\0') != std::u16string_view::npos)
      return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (cut == std::u16string_view::npos) break;
    p.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(s, kv::WcsLen(s)) : std::u16string_view(); }

// ---------------------------------------------------------------------------------------------
// Queries used inside a transaction.

bool KeyAlive(Store& s, std::int64_t id) {
  Stmt st(s, "SELECT 1 FROM keys WHERE id=?1");
  st.Int(1, id);
  return st.Step();
}

std::int64_t FindChild(Store& s, std::int64_t parent, std::u16string_view name) {
  Stmt st(s, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  st.Int(1, parent).Blob(2, FoldKey(name));
  return st.Step() ? st.ColInt(0) : 0;
}

LSTATUS Walk(Store& s, std::int64_t from, const std::vector<std::u16string_view>& parts, std::int64_t* id) {
  std::int64_t cur = from;
  for (auto part : parts) {
    cur = FindChild(s, cur, part);
    if (!cur) return ERROR_FILE_NOT_FOUND;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

void Touch(Store& s, std::int64_t id) {
  Stmt st(s, "UPDATE keys SET mtime=?2 WHERE id=?1");
  st.Int(1, id).Int(2, NowFileTime());
  st.Step();
}

bool HasSubkeys(Store& s, std::int64_t id) {
  Stmt st(s, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  st.Int(1, id);
  return st.Step();
}

std::int64_t ParentOf(Store& s, std::int64_t id) {
  Stmt st(s, "SELECT parent FROM keys WHERE id=?1");
  st.Int(1, id);
  return st.Step() ? st.ColInt(0) : 0;
}

// Every key below id, children after their parents.
std::vector<std::int64_t> Descendants(Store& s, std::int64_t id) {
  Stmt st(s,
          "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1"
          " UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) SELECT id FROM sub");
  st.Int(1, id);
  std::vector<std::int64_t> out;
  while (st.Step()) out.push_back(st.ColInt(0));
  return out;
}

void DropKey(Store& s, std::int64_t id, bool keepKey) {
  {
    Stmt st(s, "DELETE FROM vals WHERE key=?1");
    st.Int(1, id);
    st.Step();
  }
  if (!keepKey) {
    Stmt st(s, "DELETE FROM keys WHERE id=?1");
    st.Int(1, id);
    st.Step();
  }
}

std::size_t CopyName(const std::u16string& name, LPWSTR buf) {
  std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
  buf[name.size()] = 0;
  return name.size();
}

FILETIME ToFileTime(std::int64_t v) { return U64ToFileTime(ULONGLONG(v)); }

// REG_EXPAND_SZ text with %NAME% replaced from the environment; unknown names stay as written.
std::u16string ExpandEnvironment(std::u16string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    auto close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    auto name = text.substr(open + 1, close - open - 1);
    const char* v = name.empty() ? nullptr : std::getenv(kv::Utf16ToUtf8(name).c_str());
    if (v) {
      out += kv::Utf8ToUtf16(v);
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// How far a path below a key was found: the key it starts from, its names, and the key it
// names once found.
struct PathWalk {
  Handle from;
  std::vector<std::u16string_view> parts;
  std::int64_t id = 0;
};

// The start of opening or creating a key by path: the result cleared, the handle resolved, the
// path split and walked. Opening an existing key is a read, so it works on a read-only store and
// does not queue behind writers; ERROR_FILE_NOT_FOUND leaves `walk` ready for a create to go on.
LSTATUS WalkPath(HKEY hKey, std::u16string_view path, PHKEY phkResult, PathWalk* walk) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  LSTATUS rc = Resolve(hKey, &walk->from);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SplitPath(path, &walk->parts);
  if (rc != ERROR_SUCCESS) return rc;
  const Handle& h = walk->from;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    return Walk(s, h.id, walk->parts, &walk->id);
  });
}

}  // namespace

// =============================================================================================
// The Win32 calls.

namespace kv {

void RegistrySetPath(const std::string& path) {
  std::shared_ptr<Store> old;
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  ForgetParentLocked(g);
  g.setPath = path;
  old = std::move(g.current);
}

void RegistryReset() { RegistrySetPath(std::string()); }

std::string RegistryPath() {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  return PathLocked(g);
}

bool RegistryExists() {
  struct stat st {};
  return ::stat(RegistryPath().c_str(), &st) == 0;
}

std::string RegistryMissingText() {
  return "the registry " + RegistryPath() +
         " does not exist (is KORVANE_REGISTRY right? kvreg import or kvreg set make it)";
}

std::string RegistryUnusableText() {
  const std::string path = RegistryPath();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    try {
      SchemaVersion(db);
    } catch (const SqlFail& f) {
      rc = f.rc;
    }
  }
  sqlite3_close(db);
  const int primary = rc & 0xFF;
  if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) return {};
  return "the registry file " + path + " is not a registry (" + sqlite3_errstr(rc) +
         "): is KORVANE_REGISTRY right? kvreg import makes a registry from an export";
}

LSTATUS RegOpenPath(HKEY hKey, std::u16string_view path, REGSAM samDesired, PHKEY phkResult) {
  PathWalk walk;
  const LSTATUS rc = WalkPath(hKey, path, phkResult, &walk);
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(std::move(walk.from.store), walk.id, NormaliseAccess(samDesired));
  return ERROR_SUCCESS;
}

LSTATUS RegCreatePath(HKEY hKey, std::u16string_view path, REGSAM samDesired, PHKEY phkResult,
                      LPDWORD lpdwDisposition) {
  PathWalk walk;
  LSTATUS rc = WalkPath(hKey, path, phkResult, &walk);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  // Only a missing key takes the write lock.
  if (rc == ERROR_FILE_NOT_FOUND) {
    const Handle& h = walk.from;
    if (!(h.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    rc = Run(*h.store, true, [&](Store& s) -> LSTATUS {
      if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
      std::int64_t cur = h.id;
      for (auto part : walk.parts) {
        std::int64_t next = FindChild(s, cur, part);
        if (!next) {
          Stmt st(s, "INSERT INTO keys(parent, name, fold, mtime) VALUES(?1, ?2, ?3, ?4)");
          st.Int(1, cur).Text(2, part).Blob(3, FoldKey(part)).Int(4, NowFileTime());
          st.Step();
          next = sqlite3_last_insert_rowid(s.Db());
          Touch(s, cur);
          disposition = REG_CREATED_NEW_KEY;
        }
        cur = next;
      }
      walk.id = cur;
      return ERROR_SUCCESS;
    });
  }
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(std::move(walk.from.store), walk.id, NormaliseAccess(samDesired));
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueBytes(HKEY hKey, std::u16string_view name, DWORD type, const void* data, DWORD size) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (CheckValueName(name) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  switch (type) {
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (size != 4) return ERROR_INVALID_PARAMETER;
      break;
    case REG_QWORD:
      if (size != 8) return ERROR_INVALID_PARAMETER;
      break;
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
    case REG_LINK:
      if (size % 2) return ERROR_INVALID_PARAMETER;  // UTF-16 text has no half characters
      break;
    default:
      break;
  }
  if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, true, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s,
            "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    st.Int(1, h.id).Text(2, name).Blob(3, FoldKey(name)).Int(4, type).Blob(5, data, size);
    st.Step();
    Touch(s, h.id);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueBytes(HKEY hKey, std::u16string_view name, DWORD* type, std::vector<BYTE>* data) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (!data || CheckValueName(name) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    st.Int(1, h.id).Blob(2, FoldKey(name));
    if (!st.Step()) return ERROR_FILE_NOT_FOUND;
    std::size_t n = 0;
    const BYTE* p = st.ColBlob(1, &n);
    if (type) *type = DWORD(st.ColInt(0));
    data->assign(p, p + n);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegForEachValue(HKEY hKey, const std::function<bool(const RegValue&)>& each) {
  std::vector<char16_t> name;
  std::vector<BYTE> data;
  // Values may be secrets: their bytes do not outlive the loop, however it ends.
  struct WipeOnExit {
    std::vector<BYTE>& bytes;
    ~WipeOnExit() { crypto::Wipe(bytes.data(), bytes.size()); }
  } wipe{data};
  DWORD longestName = 0, longestData = 0;
  for (DWORD index = 0;;) {
    if (name.empty()) {
      const LSTATUS rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          &longestName, &longestData, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      name.assign(std::size_t(longestName) + 1, u'\0');
      crypto::Wipe(data.data(), data.size());
      // Two spare bytes: a REG_SZ written without its terminator still reads as text.
      data.assign(std::size_t(longestData) + 2, 0);
    }
    DWORD chars = DWORD(name.size()), type = 0, size = DWORD(data.size());
    const LSTATUS rc = RegEnumValueW(hKey, index, name.data(), &chars, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) {
      name.clear();
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    if (!each(RegValue{std::u16string_view(name.data(), chars), type, std::span<const BYTE>(data.data(), size),
                       longestData}))
      return ERROR_SUCCESS;
    ++index;
  }
}

std::u16string RegDataUnits(std::span<const BYTE> data) {
  std::u16string units(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = char16_t(GetU16(&data[2 * i]));
  return units;
}

std::u16string RegDataText(std::span<const BYTE> data) {
  std::u16string text = RegDataUnits(data);
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

LSTATUS RegQueryKeyPath(HKEY hKey, std::u16string* path) {
  if (!path) return ERROR_INVALID_PARAMETER;
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    std::vector<std::u16string> names;
    for (std::int64_t cur = h.id; cur != kRootId && cur != 0;) {
      Stmt st(s, "SELECT parent, name FROM keys WHERE id=?1");
      st.Int(1, cur);
      if (!st.Step()) return ERROR_KEY_DELETED;
      names.push_back(st.ColText(1));
      cur = st.ColInt(0);
    }
    path->clear();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path->empty()) path->push_back(u'\\');
      path->append(*it);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace kv

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return kv::RegOpenPath(hKey, View(lpSubKey), samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD, REGSAM samDesired,
                        const void*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!lpSubKey || Reserved) {
    if (phkResult) *phkResult = nullptr;
    return ERROR_INVALID_PARAMETER;
  }
  return kv::RegCreatePath(hKey, View(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return kv::RegOpenPath(hKey, View(lpSubKey), KEY_ALL_ACCESS, phkResult);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return kv::RegCreatePath(hKey, View(lpSubKey), KEY_ALL_ACCESS, phkResult, nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
  auto v = reinterpret_cast<std::uintptr_t>(hKey);
  if (!hKey) return ERROR_INVALID_HANDLE;
  if (v >= kPredefinedBase) return ERROR_SUCCESS;
  Handle gone;  // released outside the table lock: the last handle of a store closes its file
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  ForgetParentLocked(g);
  auto it = g.handles.find(v);
  if (it == g.handles.end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  g.handles.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every call commits before it returns; there is nothing left to flush.
  Handle h;
  return Resolve(hKey, &h);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  auto name = View(lpValueName);
  if (lpReserved || (lpData && !lpcbData) || CheckValueName(name) != ERROR_SUCCESS)
    return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    st.Int(1, h.id).Blob(2, FoldKey(name));
    if (!st.Step()) return ERROR_FILE_NOT_FOUND;
    std::size_t n = 0;
    const BYTE* p = st.ColBlob(1, &n);
    if (lpType) *lpType = DWORD(st.ColInt(0));
    if (lpData) {
      if (*lpcbData < n) {
        *lpcbData = DWORD(n);
        return ERROR_MORE_DATA;
      }
      if (n) std::memcpy(lpData, p, n);
    }
    if (lpcbData) *lpcbData = DWORD(n);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if (Reserved) return ERROR_INVALID_PARAMETER;
  return kv::RegSetValueBytes(hKey, View(lpValueName), dwType, lpData, cbData);
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, void* pvData,
                     LPDWORD pcbData) {
  if ((pvData && !pcbData) || (dwFlags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
  DWORD capacity = pvData ? *pcbData : 0;
  auto fail = [&](LSTATUS rc) {
    if ((dwFlags & RRF_ZEROONFAILURE) && pvData && capacity) std::memset(pvData, 0, capacity);
    return rc;
  };
  HKEY key = hkey;
  HKEY opened = nullptr;
  if (lpSubKey && *lpSubKey) {
    LSTATUS rc = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &opened);
    if (rc != ERROR_SUCCESS) return fail(rc);
    key = opened;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS rc = kv::RegQueryValueBytes(key, View(lpValue), &type, &data);
  if (opened) RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return fail(rc);

  auto store = [&](const std::u16string& t) {
    data.resize(t.size() * 2);
    for (std::size_t i = 0; i < t.size(); ++i) {
      data[2 * i] = BYTE(t[i] & 0xFF);
      data[2 * i + 1] = BYTE(t[i] >> 8);
    }
  };
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    std::u16string t = kv::RegDataUnits(data);
    while (!t.empty() && t.back() == 0) t.pop_back();
    store(ExpandEnvironment(t) + u'\0');
    type = REG_SZ;
  } else if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Text comes back terminated however it was stored.
    std::u16string t = kv::RegDataUnits(data);
    if (t.empty() || t.back() != 0) t.push_back(0);
    if (type == REG_MULTI_SZ && (t.size() < 2 || t[t.size() - 2] != 0)) t.push_back(0);
    store(t);
  }
  DWORD want = 0;
  switch (type) {
    case REG_NONE: want = RRF_RT_REG_NONE; break;
    case REG_SZ: want = RRF_RT_REG_SZ; break;
    case REG_EXPAND_SZ: want = RRF_RT_REG_EXPAND_SZ; break;
    case REG_BINARY: want = RRF_RT_REG_BINARY; break;
    case REG_DWORD: want = RRF_RT_REG_DWORD; break;
    case REG_MULTI_SZ: want = RRF_RT_REG_MULTI_SZ; break;
    case REG_QWORD: want = RRF_RT_REG_QWORD; break;
    default: want = RRF_RT_ANY; break;
  }
  if ((dwFlags & RRF_RT_ANY) != RRF_RT_ANY && !(dwFlags & want)) return fail(ERROR_UNSUPPORTED_TYPE);
  if (pdwType) *pdwType = type;
  if (pvData) {
    if (capacity < data.size()) {
      *pcbData = DWORD(data.size());
      return fail(ERROR_MORE_DATA);
    }
    if (!data.empty()) std::memcpy(pvData, data.data(), data.size());
  }
  if (pcbData) *pcbData = DWORD(data.size());
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  auto name = View(lpValueName);
  if (CheckValueName(name) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, true, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    st.Int(1, h.id).Blob(2, FoldKey(name));
    st.Step();
    if (sqlite3_changes(s.Db()) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(s, h.id);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string_view> parts;
  rc = SplitPath(View(lpSubKey), &parts);
  if (rc != ERROR_SUCCESS) return rc;
  if (parts.empty() && (!(h.access & kRightDelete) || h.id == kRootId)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, true, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    std::int64_t target = 0;
    LSTATUS r = Walk(s, h.id, parts, &target);
    if (r != ERROR_SUCCESS) return r;
    // Windows refuses to delete a key that still has subkeys; callers rely on that to
    // avoid removing more than they meant.
    if (HasSubkeys(s, target)) return ERROR_ACCESS_DENIED;
    std::int64_t parent = ParentOf(s, target);
    DropKey(s, target, false);
    Touch(s, parent);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD Reserved) {
  if (Reserved) return ERROR_INVALID_PARAMETER;
  return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string_view> parts;
  rc = SplitPath(View(lpSubKey), &parts);
  if (rc != ERROR_SUCCESS) return rc;
  constexpr REGSAM kTreeRights = kRightDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
  if (parts.empty() && (h.access & kTreeRights) != kTreeRights) return ERROR_ACCESS_DENIED;
  return Run(*h.store, true, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    std::int64_t target = 0;
    LSTATUS r = Walk(s, h.id, parts, &target);
    if (r != ERROR_SUCCESS) return r;
    for (std::int64_t id : Descendants(s, target)) DropKey(s, id, false);
    bool keep = parts.empty();
    std::int64_t parent = keep ? target : ParentOf(s, target);
    DropKey(s, target, keep);
    Touch(s, parent);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s, "SELECT name, mtime FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    st.Int(1, h.id).Int(2, dwIndex);
    if (!st.Step()) return ERROR_NO_MORE_ITEMS;
    std::u16string name = st.ColText(0);
    if (*lpcchName <= name.size()) {
      *lpcchName = DWORD(name.size() + 1);
      return ERROR_MORE_DATA;
    }
    *lpcchName = DWORD(CopyName(name, lpName));
    if (lpcchClass) {
      if (lpClass && *lpcchClass) lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = ToFileTime(st.ColInt(1));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    if (!KeyAlive(s, h.id)) return ERROR_KEY_DELETED;
    Stmt st(s, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    st.Int(1, h.id).Int(2, dwIndex);
    if (!st.Step()) return ERROR_NO_MORE_ITEMS;
    std::u16string name = st.ColText(0);
    std::size_t n = 0;
    const BYTE* p = st.ColBlob(2, &n);
    if (*lpcchValueName <= name.size()) {
      *lpcchValueName = DWORD(name.size() + 1);
      if (lpcbData) *lpcbData = DWORD(n);
      return ERROR_MORE_DATA;
    }
    if (lpData && *lpcbData < n) {
      // The name count is left as the caller gave it, so the retry with a larger data
      // buffer needs nothing else changed.
      *lpcbData = DWORD(n);
      return ERROR_MORE_DATA;
    }
    *lpcchValueName = DWORD(CopyName(name, lpValueName));
    if (lpType) *lpType = DWORD(st.ColInt(1));
    if (lpData && n) std::memcpy(lpData, p, n);
    if (lpcbData) *lpcbData = DWORD(n);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  Handle h;
  LSTATUS rc = Resolve(hKey, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  if (!(h.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return Run(*h.store, false, [&](Store& s) -> LSTATUS {
    std::int64_t mtime = 0;
    {
      Stmt st(s, "SELECT mtime FROM keys WHERE id=?1");
      st.Int(1, h.id);
      if (!st.Step()) return ERROR_KEY_DELETED;
      mtime = st.ColInt(0);
    }
    // Lengths are in UTF-16 units (the folded name has as many as the name) without the
    // terminator; data lengths in bytes.
    Stmt keys(s, "SELECT count(*), coalesce(max(length(fold)), 0) / 2 FROM keys WHERE parent=?1");
    keys.Int(1, h.id);
    keys.Step();
    Stmt vals(s,
              "SELECT count(*), coalesce(max(length(fold)), 0) / 2, coalesce(max(length(data)), 0)"
              " FROM vals WHERE key=?1");
    vals.Int(1, h.id);
    vals.Step();
    if (lpcchClass) {
      if (lpClass && *lpcchClass) lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpcSubKeys) *lpcSubKeys = DWORD(keys.ColInt(0));
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = DWORD(keys.ColInt(1));
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = DWORD(vals.ColInt(0));
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = DWORD(vals.ColInt(1));
    if (lpcbMaxValueLen) *lpcbMaxValueLen = DWORD(vals.ColInt(2));
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = ToFileTime(mtime);
    return ERROR_SUCCESS;
  });
}
