// The SQLite back-end: the conformance suite, and what only a file on this host has (its mode,
// the key it remembers, the endpoint texts that name it).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DocStore/Endpoint.h"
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

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Runs the sqlite3 tool on a store file, as an administrator would.
bool RunSqlite3(const std::string& file, const std::string& sql) {
  std::vector<std::string> args = {"sqlite3", "-bail", "-cmd", ".timeout 10000", file, sql};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FileOf(const std::string& endpoint) { return endpoint.substr(7); }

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
  EXPECT_TRUE(RunSqlite3(file, "PRAGMA integrity_check"));
}

TEST(DocStoreSqlite, FileOfANewerProgramIsRefused) {
  std::string file = TestFolder() + "/newer-" + RandomSuffix() + ".db";
  ASSERT_TRUE(RunSqlite3(file, "PRAGMA user_version=9"));
  std::unique_ptr<Store> store;
  Result result = Open("sqlite:" + file, "k", store);
  EXPECT_EQ(result.code, Code::StoreError);
  EXPECT_NE(result.text.find("newer"), std::string::npos);
}

}  // namespace
}  // namespace docstore::test
