// The SQLite back-end: the conformance suite, and what only a file on this host has (its mode,
// the key it remembers, the endpoint texts that name it).
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "DocStore/Endpoint.h"
#include "SqliteTool.h"
#include "conformance/Cases.h"

extern char** environ;

namespace docstore::test {
namespace {

// One folder per test program, removed at its end (children leave with _exit and never remove it).
class Folder {
 public:
  Folder() {
    std::string t = (std::filesystem::temp_directory_path() / "docstore-XXXXXX").string();
    m_path = mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

const std::string& TestFolder() {
  static Folder folder;
  return folder.Path();
}

std::string FileOf(const std::string& endpoint) { return endpoint.substr(7); }

std::int64_t Count(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

std::string IntegrityCheck(const std::string& file) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

}  // namespace

struct SqliteBackend {
  static std::string Skip() { return {}; }
  static std::string NewEndpoint() { return "sqlite:" + TestFolder() + "/store-" + RandomSuffix() + ".db"; }
  static std::string Key() { return "sqlite-test-key"; }
  static bool Plant(const std::string& endpoint, const std::string& container, const std::string& pk,
                    const std::string& id, const std::string& body, const std::string& etag) {
    return RunSqlite3(FileOf(endpoint), "INSERT INTO documents(container, pk, id, body, etag, lsn, ts) VALUES (" +
                                            Quote(container) + ", " + Quote(pk) + ", " + Quote(id) + ", " +
                                            Quote(body) + ", " + Quote(etag) + ", 0, 0)");
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, DocStoreConformance, SqliteBackend);

namespace {

TEST(DocStoreEndpoint, TextsNameTheirStore) {
  setenv("KORVANE_DOCSTORE", "/srv/docs", 1);
  struct Case {
    std::string text;
    bool ok;
    Endpoint::Kind kind;
    std::string path;
    bool loopback;
    std::string sslmode;
  };
  using K = Endpoint::Kind;
  const std::vector<Case> cases = {
      {"sqlite:/var/x.db", true, K::Sqlite, "/var/x.db", false, ""},
      {"sqlite:rel/x.db", true, K::Sqlite, "rel/x.db", false, ""},
      {"https://Acct.Documents.Example.com:443/", true, K::Sqlite, "/srv/docs/acct.documents.example.com.db", false, ""},
      {"http://site-1:80", true, K::Sqlite, "/srv/docs/site-1.db", false, ""},
      {"postgresql://kv@db.example.net:5432/files", true, K::Postgres, "", false, "verify-full"},
      {"postgresql://kv@db.example.net/files?sslmode=require", true, K::Postgres, "", false, ""},
      {"postgres://kv@127.0.0.1:5433/files", true, K::Postgres, "", true, ""},
      {"postgresql://kv@localhost/files", true, K::Postgres, "", true, ""},
      {"postgresql://kv@[::1]:5432/files", true, K::Postgres, "", true, ""},
      {"postgresql:///files?host=%2Frun%2Fpostgresql", true, K::Postgres, "", true, ""},
      {"postgresql://kv@localhost/files?host=db.example.net", true, K::Postgres, "", false, "verify-full"},
      {"postgresql://kv@127.0.0.1,db.example.net/files", true, K::Postgres, "", false, "verify-full"},
      {"postgresql://kv:secret@localhost/files", false, K::Sqlite, "", false, ""},
      {"postgresql://kv@localhost/files?password=secret", false, K::Sqlite, "", false, ""},
      {"sqlite:", false, K::Sqlite, "", false, ""},
      {"https://../etc/passwd", false, K::Sqlite, "", false, ""},
      {"https://a/b", true, K::Sqlite, "/srv/docs/a.db", false, ""},
      {"https://", false, K::Sqlite, "", false, ""},
      {"ftp://host", false, K::Sqlite, "", false, ""},
      {"mongodb://user:pw@host", false, K::Sqlite, "", false, ""},
      {"", false, K::Sqlite, "", false, ""},
  };
  for (const Case& k : cases) {
    Endpoint e;
    Result result = ParseEndpoint(k.text, e);
    EXPECT_EQ(result.Ok(), k.ok) << k.text << ": " << result.Describe();
    EXPECT_EQ(result.text.find("secret"), std::string::npos) << k.text;
    EXPECT_EQ(result.text.find(":pw"), std::string::npos) << k.text;
    if (!result || !k.ok) continue;
    EXPECT_EQ(e.kind, k.kind) << k.text;
    EXPECT_EQ(e.path, k.path) << k.text;
    if (k.kind == K::Postgres) {
      EXPECT_EQ(e.uri, k.text);
      EXPECT_EQ(e.loopback, k.loopback) << k.text;
      EXPECT_EQ(e.sslmode, k.sslmode) << k.text;
    }
  }
  unsetenv("KORVANE_DOCSTORE");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DocStoreSqlite, FileIsPrivateAndRemembersOnlyADigestOfItsFirstKey) {
  std::string folder = TestFolder() + "/hosted-" + RandomSuffix();
  setenv("KORVANE_DOCSTORE", folder.c_str(), 1);
  const std::string key = "first-key-0123456789";
  std::unique_ptr<Store> store;
  ASSERT_EQ(Open("https://Site-A.example:443", key, store).code, Code::Ok);
  unsetenv("KORVANE_DOCSTORE");
  std::string file = folder + "/site-a.example.db";
  ASSERT_EQ(store->CreateContainer("Files", "/id").code, Code::Ok);
  ASSERT_EQ(store->Upsert("Files", {{"id", "k"}, {"t", "x"}}).code, Code::Ok);

  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::unique_ptr<Store> other;
  Result refused = Open("sqlite:" + file, "second-key", other);
  EXPECT_EQ(refused.code, Code::StoreError);
  EXPECT_FALSE(other);
  EXPECT_EQ(refused.text.find("second-key"), std::string::npos);
  EXPECT_EQ(Open("sqlite:" + file, "", other).code, Code::StoreError);
  ASSERT_EQ(Open("sqlite:" + file, key, other).code, Code::Ok);
  Document d;
  EXPECT_EQ(other->Read("Files", "k", "k", d).code, Code::Ok);
  store.reset();
  other.reset();
  EXPECT_EQ(ReadFile(file).find(key), std::string::npos) << "the key itself is never stored";
  EXPECT_EQ(IntegrityCheck(file), "ok");
}

// Processes opening a new file at once: one sets it up (one salt, one digest), all use it. The
// race in turning a new file to WAL is narrow here; the test after this one makes it certain.
TEST(DocStoreSqlite, ProcessesOpeningANewFileTogetherShareIt) {
  constexpr int kRounds = 3, kOpeners = 8;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string file = TestFolder() + "/together-" + RandomSuffix() + ".db";
    Processes procs;
    procs.Start(kOpeners, [&](int index, FILE* out) {
      auto store = OpenInChild("sqlite:" + file, "shared-key", out);
      if (!store) return;
      Result made = store->CreateContainer("Files", "/id");
      Result written = store->Create("Files", {{"id", "p" + std::to_string(index)}});
      std::fprintf(out, "%s %s\n", CodeName(made.code), CodeName(written.code));
    });
    procs.Go();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(procs.ReadLine(i), "ok ok") << "opener " << i;
    ASSERT_TRUE(procs.Wait());
    EXPECT_EQ(Count(file, "SELECT count(*) FROM documents"), kOpeners);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM meta WHERE name IN ('key_salt', 'key_digest')"), 2);
    EXPECT_EQ(IntegrityCheck(file), "ok");
  }
}

// Turning a new file to WAL takes its exclusive lock after reading it. Two openers that have both
// read it cannot wait for each other, so SQLite fails one of them at once with "database is
// locked" instead of through the busy timeout; the store must open anyway. A file layer between
// SQLite and the system's makes that certain: it holds each of two connections to the file, at
// its first step from the shared lock to a write lock, until both hold the shared lock.
class RendezvousFiles {
 public:
  RendezvousFiles() {
    s_real = sqlite3_vfs_find(nullptr);
    s_vfs = *s_real;
    s_vfs.zName = "rendezvous";
    s_vfs.szOsFile = static_cast<int>(sizeof(File)) + s_real->szOsFile;
    s_vfs.xOpen = Open;
    s_arrived = 0;
    sqlite3_vfs_register(&s_vfs, 1);
  }
  ~RendezvousFiles() {
    sqlite3_vfs_unregister(&s_vfs);
    sqlite3_vfs_register(s_real, 1);
  }
  static int Held() { return s_held; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    int lock;
    bool armed;
  };
  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = Of(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->lock = SQLITE_LOCK_NONE;
    f->armed = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    int rc = s_real->xOpen(s_real, name, f->real, flags, outFlags);
    if (f->real->pMethods) {
      // The system layer gives every file the same methods: filled once, before any thread uses them.
      static std::once_flag filled;
      std::call_once(filled, [f] {
        s_methods = *f->real->pMethods;
        s_methods.xClose = [](sqlite3_file* x) { return Real(x)->pMethods->xClose(Real(x)); };
        s_methods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
          return Real(x)->pMethods->xRead(Real(x), b, n, o);
        };
        s_methods.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
          return Real(x)->pMethods->xWrite(Real(x), b, n, o);
        };
        s_methods.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) { return Real(x)->pMethods->xTruncate(Real(x), n); };
        s_methods.xSync = [](sqlite3_file* x, int how) { return Real(x)->pMethods->xSync(Real(x), how); };
        s_methods.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
          return Real(x)->pMethods->xFileSize(Real(x), n);
        };
        s_methods.xLock = Lock;
        s_methods.xUnlock = [](sqlite3_file* x, int lock) {
          int rc = Real(x)->pMethods->xUnlock(Real(x), lock);
          if (rc == SQLITE_OK) Of(x)->lock = lock;
          return rc;
        };
        s_methods.xCheckReservedLock = [](sqlite3_file* x, int* out) {
          return Real(x)->pMethods->xCheckReservedLock(Real(x), out);
        };
        s_methods.xFileControl = [](sqlite3_file* x, int op, void* arg) {
          return Real(x)->pMethods->xFileControl(Real(x), op, arg);
        };
        s_methods.xSectorSize = [](sqlite3_file* x) { return Real(x)->pMethods->xSectorSize(Real(x)); };
        s_methods.xDeviceCharacteristics = [](sqlite3_file* x) {
          return Real(x)->pMethods->xDeviceCharacteristics(Real(x));
        };
        s_methods.xShmMap = [](sqlite3_file* x, int pg, int sz, int extend, void volatile** p) {
          return Real(x)->pMethods->xShmMap(Real(x), pg, sz, extend, p);
        };
        s_methods.xShmLock = [](sqlite3_file* x, int offset, int n, int flags) {
          return Real(x)->pMethods->xShmLock(Real(x), offset, n, flags);
        };
        s_methods.xShmBarrier = [](sqlite3_file* x) { Real(x)->pMethods->xShmBarrier(Real(x)); };
        s_methods.xShmUnmap = [](sqlite3_file* x, int del) { return Real(x)->pMethods->xShmUnmap(Real(x), del); };
        s_methods.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) {
          return Real(x)->pMethods->xFetch(Real(x), o, n, p);
        };
        s_methods.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
          return Real(x)->pMethods->xUnfetch(Real(x), o, p);
        };
      });
      file->pMethods = &s_methods;
    } else {
      file->pMethods = nullptr;
    }
    return rc;
  }

  static int Lock(sqlite3_file* x, int lock) {
    File* f = Of(x);
    if (f->armed && f->lock == SQLITE_LOCK_SHARED && lock > SQLITE_LOCK_SHARED) {
      f->armed = false;
      std::unique_lock<std::mutex> guard(s_mutex);
      ++s_arrived;
      s_cv.notify_all();
      // Never for ever: an opener that does not come (or comes another way) must not hang the test.
      if (s_cv.wait_for(guard, std::chrono::seconds(5), [] { return s_arrived >= 2; })) ++s_held;
    }
    int rc = f->real->pMethods->xLock(f->real, lock);
    if (rc == SQLITE_OK) f->lock = lock;
    return rc;
  }

  static inline sqlite3_vfs* s_real = nullptr;
  static inline sqlite3_vfs s_vfs{};
  static inline sqlite3_io_methods s_methods{};
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_cv;
  static inline int s_arrived = 0;
  static inline int s_held = 0;
};

TEST(DocStoreSqlite, TwoOpenersThatBothReadANewFileShareIt) {
  std::string file = TestFolder() + "/rendezvous-" + RandomSuffix() + ".db";
  RendezvousFiles files;
  Result opened[2];
  std::unique_ptr<Store> stores[2];
  {
    std::thread a([&] { opened[0] = Open("sqlite:" + file, "shared-key", stores[0]); });
    std::thread b([&] { opened[1] = Open("sqlite:" + file, "shared-key", stores[1]); });
    a.join();
    b.join();
  }
  ASSERT_GE(RendezvousFiles::Held(), 2) << "the openers did not meet holding the shared lock";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(opened[i].code, Code::Ok) << "opener " << i << ": " << opened[i].Describe();
    EXPECT_EQ(stores[i]->CreateContainer("Files", "/id").code, Code::Ok);
    EXPECT_EQ(stores[i]->Create("Files", {{"id", "p" + std::to_string(i)}}).code, Code::Ok);
  }
  EXPECT_EQ(Count(file, "SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(IntegrityCheck(file), "ok");
}

// POSIX record locks belong to the process, not to the descriptor: closing any descriptor of the
// file drops every lock the process holds on it. A second store opened on the file in a process
// that already has one must leave the first one's locks alone, or another process's last close
// takes itself for the only user, checkpoints and deletes the log under the first store.
TEST(DocStoreSqlite, ASecondStoreInOneProcessLeavesTheFirstOnesLocks) {
  const std::string file = TestFolder() + "/twice-" + RandomSuffix() + ".db";
  std::unique_ptr<Store> first, second;
  ASSERT_EQ(Open("sqlite:" + file, "key", first).code, Code::Ok);
  ASSERT_EQ(first->CreateContainer("Files", "/id").code, Code::Ok);
  ASSERT_EQ(first->Upsert("Files", {{"id", "a"}}).code, Code::Ok);
  ASSERT_EQ(Open("sqlite:" + file, "key", second).code, Code::Ok);
  second.reset();
  ASSERT_TRUE(RunSqlite3(file, "SELECT count(*) FROM documents"));
  struct stat st {};
  EXPECT_EQ(stat((file + "-wal").c_str(), &st), 0) << "another process took itself for the file's only user";
  EXPECT_EQ(first->Upsert("Files", {{"id", "b"}}).code, Code::Ok);
  Document d;
  EXPECT_EQ(first->Read("Files", "a", "a", d).code, Code::Ok);
  first.reset();
  EXPECT_EQ(Count(file, "SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(IntegrityCheck(file), "ok");
}

TEST(DocStoreSqlite, FileOfANewerProgramIsRefused) {
  std::string file = TestFolder() + "/newer-" + RandomSuffix() + ".db";
  ASSERT_TRUE(RunSqlite3(file, "PRAGMA user_version=9"));
  std::unique_ptr<Store> store;
  Result result = Open("sqlite:" + file, "k", store);
  EXPECT_EQ(result.code, Code::StoreError);
  EXPECT_NE(result.text.find("newer"), std::string::npos);
}

// Another process holding the file's write lock makes the reader's save fail: the failed call
// must leave both the stored position and the reader where they were.
TEST(DocStoreSqlite, FeedCallThatFailsMovesNothing) {
  std::string file = TestFolder() + "/held-" + RandomSuffix() + ".db";
  Options impatient;
  impatient.busyTimeoutMs = 50;
  std::unique_ptr<Store> store;
  ASSERT_EQ(Open("sqlite:" + file, "k", store, impatient).code, Code::Ok);
  ASSERT_EQ(store->CreateContainer("Files", "/id").code, Code::Ok);
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(store->OpenFeed("Files", "r", 2, feed).code, Code::Ok);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(store->Upsert("Files", {{"id", "d"}, {"n", i}}).code, Code::Ok);
  std::optional<FeedRecord> record;
  ASSERT_EQ(feed->Next(record).code, Code::Ok);
  ASSERT_EQ(feed->Next(record).code, Code::Ok);
  ASSERT_EQ(record->body["n"], 2);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(feed->Next(record).code, Code::StoreError);
  EXPECT_FALSE(record);
  EXPECT_EQ(feed->Close().code, Code::StoreError);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT lsn FROM feed_readers WHERE reader = 'r'", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  std::int64_t saved = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  EXPECT_EQ(saved, 0) << "nothing was saved while the store was held";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  ASSERT_EQ(feed->Next(record).code, Code::Ok);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->body["n"], 3) << "the failed calls skipped nothing";
  ASSERT_EQ(feed->Next(record).code, Code::Ok);
  EXPECT_EQ(record->body["n"], 4);
}

// The feed keeps what some known reader has still to read, and no more.
TEST(DocStoreSqlite, FeedDropsWhatEveryReaderHasPassed) {
  std::string file = TestFolder() + "/trim-" + RandomSuffix() + ".db";
  std::unique_ptr<Store> store;
  ASSERT_EQ(Open("sqlite:" + file, "k", store).code, Code::Ok);
  ASSERT_EQ(store->CreateContainer("Files", "/id").code, Code::Ok);
  std::unique_ptr<FeedReader> ahead, behind;
  ASSERT_EQ(store->OpenFeed("Files", "ahead", 2, ahead).code, Code::Ok);
  ASSERT_EQ(store->OpenFeed("Files", "behind", 2, behind).code, Code::Ok);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(store->Upsert("Files", {{"id", "d"}, {"n", i}}).code, Code::Ok);
  auto read = [](FeedReader& feed, int count) {
    std::vector<int> got;
    std::optional<FeedRecord> record;
    while (int(got.size()) < count && feed.Next(record).Ok() && record) got.push_back(record->body["n"].get<int>());
    return got;
  };
  const std::string rows = "SELECT count(*) FROM feed";
  EXPECT_EQ(read(*ahead, 10).size(), 10u);
  ASSERT_EQ(ahead->Close().code, Code::Ok);
  EXPECT_EQ(Count(file, rows), 10) << "the reader behind still needs them all";
  EXPECT_EQ(read(*behind, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(behind->Close().code, Code::Ok);
  EXPECT_EQ(Count(file, rows), 5);
  behind.reset();
  ASSERT_EQ(store->OpenFeed("Files", "behind", 2, behind).code, Code::Ok);
  EXPECT_EQ(read(*behind, 10), (std::vector<int>{6, 7, 8, 9, 10}));
  ASSERT_EQ(behind->Close().code, Code::Ok);
  EXPECT_EQ(Count(file, rows), 0);
}

// Feed records planted behind the store's back come to the reader marked, in their place, and
// the reader goes on past them.
TEST(DocStoreSqlite, PlantedFeedRecordsAreMarkedAndPassed) {
  std::string file = TestFolder() + "/feed-" + RandomSuffix() + ".db";
  std::unique_ptr<Store> store;
  ASSERT_EQ(Open("sqlite:" + file, "k", store).code, Code::Ok);
  ASSERT_EQ(store->CreateContainer("Files", "/id").code, Code::Ok);
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(store->OpenFeed("Files", "r", 8, feed).code, Code::Ok);
  ASSERT_EQ(store->Upsert("Files", {{"id", "a"}}).code, Code::Ok);
  struct Planted {
    const char* id;
    const char* body;
    const char* field;
  };
  const std::vector<Planted> planted = {
      {"b", "not json", "body"}, {"c", "{\"id\":\"other\"}", "id"}, {"d/e", "{\"id\":\"d/e\"}", "id"}};
  for (const Planted& p : planted) {
    ASSERT_TRUE(RunSqlite3(file, "BEGIN IMMEDIATE; UPDATE containers SET last_lsn = last_lsn + 1 WHERE name = 'Files'; "
                                 "INSERT INTO feed(container, lsn, pk, id, deleted, body, etag, ts) SELECT 'Files', "
                                 "last_lsn, " + Quote(p.id) + ", " + Quote(p.id) + ", 0, " + Quote(p.body) +
                                 ", 'e', 0 FROM containers WHERE name = 'Files'; COMMIT;"));
  }
  ASSERT_EQ(store->Upsert("Files", {{"id", "z"}}).code, Code::Ok);
  std::vector<std::string> seen;
  std::optional<FeedRecord> record;
  for (;;) {
    ASSERT_EQ(feed->Next(record).code, Code::Ok);
    if (!record) break;
    seen.push_back(record->id + (record->fault ? "" : " " + record->fault.field));
    if (!record->fault) {
      EXPECT_EQ(record->fault.code, Code::BadDocument);
      EXPECT_EQ(record->fault.document, record->id);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b body", "c id", "d/e id", "z"}));
}

}  // namespace
}  // namespace docstore::test
