// DocTool run as a process against both store back-ends, its volumes filled through the sync
// service's own record members (and, for documents no writer makes, put into the store
// directly). Expected rows are written out by hand from the tool's row layouts.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Clr/CosmosDB/CosmosDB.h"
#include "CosmosDB.h"
#include "DocStore/DocStore.h"
#include "PgTestDatabase.h"
#include "RegistrySecret.h"
#include "Win/Registry.h"
#include "Win/Ascii.h"

namespace {

// Six random bytes become twelve hex digits, so 0x0A 0xFF begins the name "0aff". Each snprintf
// may write three characters, two digits and a null that the next round overwrites; the last null
// takes the thirteenth place of the buffer.
std::string RandomName() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "fixed";
  char text[13];
  for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// The two ids share their first group, which is also the system id given to Connect, and differ in
// the last digit alone. A command that matched on less than the whole id would touch both volumes.
const std::string kV1 = "1234ABCD-00000001-00000002";
const std::string kV2 = "1234ABCD-00000001-00000003";
constexpr const char16_t* kAccounts = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";
// 2024-10-28 12:34:56 UTC as a FILETIME.
constexpr ULONGLONG kTime = 133745924960000000ull;

// The code stays -1 when the pipes could not be made or the tool ended by a signal, so it equals
// no exit code a test expects.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// The process's environment for the tool: its own registry and key store, UTC.
struct Scene {
  // Run reads these paths at each call, so a test may change one between runs to point the tool
  // elsewhere. This process's own registry path and KORVANE_KEYSTORE are set once, in the
  // constructor, and do not follow such a change.
  std::string folder, registry, keystore;
  Scene() {
    folder = (std::filesystem::temp_directory_path() / ("doctool-" + RandomName())).string();
    std::filesystem::create_directories(folder + "/keys");
    registry = folder + "/registry.db";
    keystore = folder + "/keys";
    // Sends this process's registry writes to the file that Run names in KORVANE_REGISTRY. The
    // static setters below depend on it, so a Scene must exist before they are used.
    kv::RegistrySetPath(registry);
    setenv("KORVANE_KEYSTORE", keystore.c_str(), 1);
    // The type gives up on an unreachable store at once.
    SetDword(std::u16string(cosmosdb::kSettingsKey), u"Max Retry Delay", 0);
  }
  ~Scene() { std::filesystem::remove_all(folder); }

  static void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  static void SetValue(const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(kAccounts) + u"\\acct";
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
    RegCloseKey(key);
  }
  static void SetText(const char16_t* name, const std::string& utf8) {
    std::u16string text = CString::FromUtf8(utf8).GetString();
    // The range runs one unit past size() to take in the terminating null, which REG_SZ data
    // carries. The text "ab" is thus stored as six bytes.
    std::vector<BYTE> data(reinterpret_cast<const BYTE*>(text.c_str()),
                           reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
    SetValue(name, REG_SZ, data);
  }
  static void Account(const std::string& endpoint, const std::string& key) {
    SetText(u"Endpoint", endpoint);
    // An empty key writes no value at all and does not remove one written earlier. A test that
    // wants an account without a key has to call DropAccounts first.
    if (!key.empty()) SetText(u"AuthorizationKey", key);
  }
  // A value protected with the machine key of the key store in the environment (made there).
  static void Protected(const char16_t* name, const std::string& utf8) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(kAccounts) + u"\\acct";
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    {
      // The inner scope destroys the secret object before the registry key it was given is closed.
      CRegistrySecret secret(key);
      const std::u16string text = CString::FromUtf8(utf8).GetString();
      ASSERT_EQ(secret.SetSecret(name, text.c_str(), DWORD(text.size())), 0u);
    }
    RegCloseKey(key);
  }
  // A protected value that this machine's key cannot decrypt: the key exists (a value was
  // protected with it), the stored bytes are not its work.
  static void Undecryptable(const char16_t* name) {
    // Both calls write the same value name, so their order matters: the second replaces the
    // protected bytes, while the machine key made by the first stays in the key store.
    Protected(name, "c2VjcmV0");
    SetValue(name, REG_BINARY, std::vector<BYTE>(48, 0x5A));
  }
  static void DropAccounts() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAccounts);
  }

  // Runs the tool with the arguments; stdin holds `input`. With a terminal width, all three
  // standard streams are one pseudo-terminal of that width (out then holds everything).
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "", int width = 0,
              const std::string& shellPipe = "") const {
    // The tool gets these variables and nothing else from the environment of the test, so a
    // developer's own settings cannot change the rows. PATH is there for the shell and the
    // programs behind a pipe.
    std::vector<std::string> env = {"KORVANE_REGISTRY=" + registry, "KORVANE_KEYSTORE=" + keystore, "TZ=UTC",
                                    "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (const char* pg = std::getenv("KV_PG_DSN")) env.push_back(std::string("KV_PG_DSN=") + pg);
    std::vector<std::string> argv = {DOCTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!shellPipe.empty()) {
      std::string line;
      // Each argument is put in single quotes as it is, so arguments that contain a single quote
      // cannot be used together with shellPipe. The exit code of such a run is that of the last
      // command in the pipe, not the tool's; a failed tool shows there by its missing output.
      for (const auto& a : argv) line += "'" + a + "' ";
      argv = {"/bin/sh", "-c", line + "| " + shellPipe};
    }
    std::vector<char*> cargv, cenv;
    // The pointers refer into the strings of argv and env, so neither vector may change from here
    // until execve has run.
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    Outcome o;
    if (width) {
      int master = -1;
      struct winsize ws {};
      ws.ws_col = static_cast<unsigned short>(width);
      ws.ws_row = 40;
      // The child's three standard streams are the terminal, which is what makes the tool see a
      // width and a user to ask. Standard error is mixed into out, and err stays empty.
      pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
      if (pid == 0) {
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve failed. _exit ends the child without running the test program's
        // exit handlers or flushing its buffers a second time; 127 is the shell's code for a
        // command that cannot be run.
        _exit(127);
      }
      if (!input.empty()) {
        usleep(300000);  // the question is asked once the store answered
        (void)!write(master, input.data(), input.size());
      }
      char buf[4096];
      // On Linux a read from the master fails with EIO once the last user of the terminal has
      // closed it, so an error ends the loop just as zero does. Reading comes before waitpid
      // because a child blocked on a full terminal buffer would never exit.
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) o.out.append(buf, std::size_t(n));
      close(master);
      int status = 0;
      waitpid(pid, &status, 0);
      o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return o;
    }
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return o;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
      // The child closes the original descriptors after duplicating them. If it kept in[1], its
      // own standard input would never reach the end, because a writer would still be open.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    // The parent gives up the child's ends for the same reason: with out[1] or err[1] still open
    // here, the read loops below would wait for ever.
    close(in[0]), close(out[1]), close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the tool an end of file after the input, or at once when the
    // input is empty.
    close(in[1]);
    // Small outputs: stderr after stdout does not dead-lock within a pipe's buffer.
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) o.out.append(buf, std::size_t(n));
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) o.err.append(buf, std::size_t(n));
    close(out[0]), close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }
};

// Splits at line feeds; a final line feed adds no empty line, so "a\n" is one line and an empty
// text is none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A terminal turns "\n" into "\r\n" on output, so the carriage return is dropped to let piped
    // and terminal runs be compared alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

const std::string kHeader =
    "index blockNumber    fileSize    fragSize flg frg gen ver       creation time            mod time name";

// ---------------------------------------------------------------------------------------------
// Back-ends

struct SqliteBackend {
  // The two back-ends share no base class; the fixture and tests rely on both having the same
  // member names. Skip is static so that it can be asked before an object is made.
  static std::string Skip() { return ""; }
  std::string folder = (std::filesystem::temp_directory_path() / ("doctool-store-" + RandomName())).string();
  SqliteBackend() { std::filesystem::create_directories(folder); }
  ~SqliteBackend() { std::filesystem::remove_all(folder); }
  std::string Endpoint() const { return "sqlite:" + folder + "/records.db"; }
  std::string Key() const { return "sqlite-key-7Hq2-secret"; }
  // A folder that cannot be made: a plain file stands in its path.
  std::string UnreachableEndpoint() const {
    // Creates an empty plain file where the endpoint needs a folder, so the path below it can be
    // neither opened nor made.
    std::FILE* f = std::fopen((folder + "/plain").c_str(), "w");
    if (f) std::fclose(f);
    return "sqlite:" + folder + "/plain/records.db";
  }
  // A mistyped endpoint: neither the file nor its folder is there.
  std::string MissingEndpoint() const { return "sqlite:" + folder + "/typo/records.db"; }
  std::string MissingSaid() const {
    return "no document store at " + folder + "/typo/records.db: CatMirror or a DocVault host makes it";
  }
  bool MadeNothing() const { return !std::filesystem::exists(folder + "/typo"); }
};

// A password login of its own (the cluster's one role that is not trusted), in a schema of its own.
struct PostgresBackend {
  static std::string Skip() {
    return docstore::test::PgTestDatabase::Dsn().empty() ? "no PostgreSQL cluster (KV_PG_DSN); run through scripts/test"
                                                          : "";
  }
  std::unique_ptr<docstore::test::PgTestDatabase> db;
  PostgresBackend() {
    // Without a cluster db stays null, and Endpoint and the members built on it dereference db.
    // They may be called only when Skip returned an empty text, which SetUp checks before it makes
    // the back-end.
    if (!Skip().empty()) return;
    db = std::make_unique<docstore::test::PgTestDatabase>();
    // A role belongs to the whole cluster and outlives a test's schema, so it is created only when
    // absent. The grant that follows is needed each time, since it names this object's schema.
    db->Exec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kv_pw') THEN "
             "CREATE ROLE kv_pw LOGIN PASSWORD 'pg-key-7Hq2-secret'; END IF; END $$");
    db->Exec("GRANT ALL ON SCHEMA " + db->Schema() + " TO kv_pw");
  }
  std::string Endpoint() const {
    std::string e = db->Endpoint();
    return e.replace(e.find("://") + 3, e.find('@') - e.find("://") - 3, "kv_pw");
  }
  std::string Key() const { return "pg-key-7Hq2-secret"; }
  std::string UnreachableEndpoint() const {
    // A port nobody listens on: one just bound and closed again.
    return "postgresql://kv_pw@127.0.0.1:9/postgres";
  }
  // A database that is not there: the server refuses the login, in its own words.
  std::string MissingEndpoint() const {
    std::string e = Endpoint();
    // The search for the slash starts behind "://", or it would stop at the scheme's own slashes.
    // The part up to "?" is replaced and the parameters are kept; with no "?" the count runs past
    // the end, and replace cuts it there.
    const std::size_t slash = e.find('/', e.find("://") + 3), query = e.find('?');
    return e.replace(slash + 1, query - slash - 1, "kv_no_such_db");
  }
  std::string MissingSaid() const { return "database \"kv_no_such_db\" does not exist"; }
  bool MadeNothing() const { return db->Exec("SELECT count(*) FROM pg_database WHERE datname = 'kv_no_such_db'") == "0"; }
};

// Gives each test a registry and a back-end of its own, with the account already registered. Fill
// writes through the sync service's members, Store, Ids and Plant work on the store directly, and
// scene.Run starts the tool, so what the tool did is checked without its help.
template <class Backend>
class DocToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so the body may take backend as
    // set.
    if (std::string why = Backend::Skip(); !why.empty()) GTEST_SKIP() << why;
    backend = std::make_unique<Backend>();
    Scene::Account(backend->Endpoint(), backend->Key());
  }

  // Records of both volumes and a name, through the sync service's members.
  void Fill(const std::string& volume, const std::string& prefix = "0/") {
    // Leaves eight records with block numbers 1 to 8, a "VolumeCatalogue" record in the volume's
    // partition, and the volume's name in the partition "Volume". A failed ASSERT returns from
    // Fill alone, and the calling test goes on.
    catmirror::CCosmosDB host;
    ASSERT_FALSE(host.Connect(CString(u"Records"), CString(u"1234ABCD"), CString::FromUtf8(backend->Endpoint()),
                              CString::FromUtf8(backend->Key()), 512)
                     .Failed());
    ASSERT_FALSE(host.CreateCollection(400).Failed());
    ASSERT_FALSE(host.SetVolumeId(CString::FromUtf8(volume)).Failed());
    auto N = [&](const char* name) { return CString::FromUtf8(prefix + name); };
    ASSERT_FALSE(host.AddArchiveRecord(1, N("file.dat"), 1000, 1000, 500, kTime, kTime, 0, 1, 2).Failed());
    ASSERT_FALSE(host.AddRenameRecord(2, 7, N("a"), N("b"), 1, 2, 3, 4).Failed());
    ASSERT_FALSE(host.AddDeleteRecord(3, 7, N("dir/x"), 5, 6).Failed());
    ASSERT_FALSE(host.AddSecurityDescriptorRecord(4, 7, N("dir"), true, 1, 1, 4, CString(u"D:P(A;;FA;;;WD)")).Failed());
    ASSERT_FALSE(host.AddSyncRecord(5, true, false, 0, 0).Failed());
    ASSERT_FALSE(host.AddSyncRecord(6, false, false, 0, 0).Failed());
    ASSERT_FALSE(host.AddCreateDirectoryRecord(7, 7, N("dir/new"), kTime).Failed());
    ASSERT_FALSE(host.AddArchiveRecord(8, N("dir/y"), 10, 10, 10, kTime, kTime, 1, 2, 3).Failed());
    double charge = 0;
    // The added records are awaited before the catalogue record is updated with block 8, the last
    // of them.
    ASSERT_FALSE(host.AwaitCompletion(charge).Failed());
    VARIANT result;
    VariantInit(&result);
    ASSERT_FALSE(host.UpdateVolumeCatalogueRecord(8, result).Failed());
    VariantClear(&result);
    ASSERT_FALSE(host.UpdateVolumeRecord(CString::FromUtf8(volume), CString(u"a volume")).Failed());
  }

  // Opens the store on first use and keeps it for the test. Opening can itself make a store, so
  // tests about a missing one must not call this. EXPECT is used because ASSERT needs a function
  // that returns void.
  docstore::Store& Store() {
    if (!store) {
      docstore::Result r = docstore::Open(backend->Endpoint(), backend->Key(), store);
      EXPECT_TRUE(r.Ok()) << r.Describe();
    }
    return *store;
  }

  // The ids of a partition, in order.
  std::vector<std::string> Ids(const std::string& partition) {
    std::vector<std::string> ids;
    docstore::Query q;
    q.partitionKey = partition;
    // The first round runs with an empty continuation, which asks for the start; an empty one
    // coming back means the end. The loop tests the continuation and not the documents, so a page
    // without documents does not end it early.
    do {
      docstore::QueryPage page;
      docstore::Result r = Store().RunQuery("Records", q, page);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      for (auto& d : page.documents) ids.push_back(d.id);
      q.continuation = page.continuation;
    } while (!q.continuation.empty());
    return ids;
  }

  // Writes the body as it is, past the sync service's members, so a test can store kinds and
  // values those members would not produce. The body has to bring its own "id" and "Partition".
  void Plant(nlohmann::json body) {
    docstore::Result r = Store().Upsert("Records", body);
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }

  // The order of these members matters. The scene is built first, so the registry path is set
  // before SetUp writes the account; destruction runs backwards, so the store is closed before the
  // back-end removes what it lives in.
  Scene scene;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<docstore::Store> store;
};

using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
// Each TYPED_TEST below runs once for each back-end. The tests write this-> because the fixture is
// a template base, whose members are not found by plain name.
TYPED_TEST_SUITE(DocToolTest, Backends);

// Pads to twenty digits, enough for the largest unsigned 64-bit number, so ids sorted as text are
// in numeric order: 9 comes before 20, which is "00000000000000000020".
std::string Block(int n) {
  char t[24];
  std::snprintf(t, sizeof t, "%020d", n);
  return t;
}

TYPED_TEST(DocToolTest, DumpPrintsEachKindsRow) {
  this->Fill(kV1);
  this->Fill(kV2, "1/");
  // What no writer of the type makes: kinds in another case, times that are not times, a member
  // missing.
  auto doc = [&](int block, const char* type) {
    return nlohmann::json{{"id", Block(block)}, {"Partition", kV1}, {"RecordType", type},
                          {"VolumeId", kV1},   {"SystemID", "1234ABCD"}, {"BlockNumber", block}};
  };
  auto archive = doc(20, "archive");
  // Neither a word nor a thirteenth month is a time, so both columns are expected to read
  // "unknown". The fragment size is a floating-point 2.0 and is expected as a plain 2.
  archive.update({{"FileName", "0/odd"}, {"FileSize", 1}, {"FragmentSize", 2.0}, {"CreationTime", "yesterday"},
                  {"ModificationTime", "2024-13-01T00:00:00"}, {"Fragment", 0}, {"Generation", 0}, {"Version", 0}});
  this->Plant(archive);
  // Only the common members are set, as the row should stop at the kind: the expected rows accept
  // "archive" and "VOLUMECATALOGUE" in another case, but report "rename" as unknown.
  auto rename = doc(21, "rename");
  this->Plant(rename);
  auto missing = doc(22, "Delete");
  // A text where a number belongs is expected as "?" in its column and as a message on standard
  // error, while the rest of the row is still printed and the exit code stays 0.
  missing.update({{"FileName", "0/gone"}, {"KernelInterface", 7}, {"Generation", "five"}, {"Version", 1}});
  this->Plant(missing);
  auto times = doc(24, "Archive");
  // The fraction is expected to be cut and not rounded: 23:59:59.9 stays in 1999.
  times.update({{"FileName", "0/times"}, {"FileSize", 3}, {"FragmentSize", 4}, {"CreationTime", "1999-12-31T23:59:59.9"},
                {"ModificationTime", "2024-02-29T01:02:03"}, {"Fragment", 1}, {"Generation", 1}, {"Version", 1}});
  this->Plant(times);
  auto volumeCatalogue = doc(23, "VOLUMECATALOGUE");
  volumeCatalogue["Deleted"] = true;
  this->Plant(volumeCatalogue);

  // The index counts records, not lines. Blocks 7 and 21 use up indexes 6 and 9 although their
  // lines show none, and the descriptor's second line has no index. Rows follow the block number,
  // so block 23 precedes 24 although it was stored later.
  const std::vector<std::string> expected = {
      kHeader,
      "    0           1        1000         500 0xC   0   1   2 2024-10-28 12:34:56 2024-10-28 12:34:56 0/file.dat",
      "    1           2  rename                 0x0       1   2                                         7/0/a -->    3   4 7/0/b",
      "    2           3  delete                 0x0       5   6                                         7/0/dir/x",
      "    3           4  set security           0x8       1   1                                         7/0/dir",
      "                   4           D:P(A;;FA;;;WD)",
      "    4           5  sync record            0x4       0     0 bytes",
      "    5           6  sync record            0x0       0     0 bytes",
      "Unknown record type CreateDirectory",
      "    7           8          10          10 0xC   1   2   3 2024-10-28 12:34:56 2024-10-28 12:34:56 0/dir/y",
      "    8          20           1           2 0x0   0   0   0             unknown             unknown 0/odd",
      "Unknown record type rename",
      "   10          22  delete                 0x0       ?   1                                         7/0/gone",
      "   11          23  volume catalogue (deleted)",
      "   12          24           3           4 0xC   1   1   1 1999-12-31 23:59:59 2024-02-29 01:02:03 0/times",
  };
  // The id in lower case names the same volume.
  const std::string lower = kv::AsciiLower(kV1);
  for (const std::string& id : {kV1, lower}) {
    Outcome o = this->scene.Run({"dump", id});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(Lines(o.out), expected);
    EXPECT_NE(o.err.find("record 10: member \"Generation\""), std::string::npos) << o.err;
  }
  // Commands in any case; the other volume has its own rows.
  Outcome o = this->scene.Run({"DuMp", kV2});
  EXPECT_EQ(o.code, 0) << o.err;
  // Ten lines are the header, eight records and the second line of the security record.
  ASSERT_EQ(Lines(o.out).size(), 10u);
  EXPECT_EQ(Lines(o.out)[9],
            "    7           8          10          10 0xC   1   2   3 2024-10-28 12:34:56 2024-10-28 12:34:56 1/dir/y");
}

// An unset time (FILETIME 0) is "-" in the table, and --json shows it as the writers store it,
// the first moment of 1601, which the sync service reads back as unset; a set time is its date in
// both, also before 1970.
TYPED_TEST(DocToolTest, AnUnsetTimeIsADashInTheTableAndStoredAs1601) {
  // A FILETIME counts steps of 100 nanoseconds, ten million to a second. There are 11644473600
  // seconds from 1601 to 1970; taking off 14182940, which is 164 days, 3 hours, 42 minutes and 20
  // seconds, gives 1969-07-20 20:17:40.
  constexpr ULONGLONG kSecond = 10000000ull;
  struct Case {
    ULONGLONG time;
    const char* table;
    const char* json;
  } cases[] = {
      {0, "-", "1601-01-01T00:00:00"},
      {(11644473600ull - 14182940ull) * kSecond, "1969-07-20 20:17:40", "1969-07-20T20:17:40"},
      {kTime, "2024-10-28 12:34:56", "2024-10-28T12:34:56"},
  };
  {
    // The inner block destroys the writing host before the tool is run on the same store.
    catmirror::CCosmosDB host;
    ASSERT_FALSE(host.Connect(CString(u"Records"), CString(u"1234ABCD"), CString::FromUtf8(this->backend->Endpoint()),
                              CString::FromUtf8(this->backend->Key()), 512)
                     .Failed());
    ASSERT_FALSE(host.CreateCollection(400).Failed());
    ASSERT_FALSE(host.SetVolumeId(CString::FromUtf8(kV1)).Failed());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Blocks start at 1 while the table's index starts at 0, so case i is expected as index i
      // with block i + 1.
      const ULONGLONG block = i + 1;
      ASSERT_FALSE(host.AddArchiveRecord(block, CString::FromUtf8("0/t" + std::to_string(block)), 1, 1, 1,
                                         cases[i].time, cases[i].time, 0, 1, 1)
                       .Failed());
    }
    double charge = 0;
    ASSERT_FALSE(host.AwaitCompletion(charge).Failed());
  }
  const Outcome table = this->scene.Run({"dump", kV1});
  ASSERT_EQ(table.code, 0) << table.err;
  // The filter prints both times of a document on one line with a space between them. JSON output
  // has no header, so times[i] belongs to case i, but rows[i + 1] does.
  const Outcome json = this->scene.Run({"dump", "--json", kV1}, "", 0, "jq -r '[.CreationTime, .ModificationTime] | join(\" \")'");
  ASSERT_EQ(json.code, 0) << json.err;
  const std::vector<std::string> rows = Lines(table.out), times = Lines(json.out);
  ASSERT_EQ(rows.size(), std::size(cases) + 1) << table.out;
  ASSERT_EQ(times.size(), std::size(cases)) << json.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].json);
    char row[160];
    // Both time columns are 19 wide and right-aligned, so the dash of an unset time stands after
    // 18 spaces.
    std::snprintf(row, sizeof row, "%5zu%12zu           1           1 0xC   0   1   1 %19s %19s 0/t%zu", i, i + 1,
                  cases[i].table, cases[i].table, i + 1);
    EXPECT_EQ(rows[i + 1], row);
    EXPECT_EQ(times[i], std::string(cases[i].json) + " " + cases[i].json);
  }
}

// The second volume was never written. That is no error: the exit code is 0, and the comparison is
// with the whole output, so a notice on either stream would fail the test.
TYPED_TEST(DocToolTest, EmptyVolumeIsTheHeaderAlone) {
  this->Fill(kV1);
  Outcome o = this->scene.Run({"dump", kV2});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kHeader + "\n");
  EXPECT_EQ(o.err, "");
}

TYPED_TEST(DocToolTest, JsonIsOneDocumentALine) {
  this->Fill(kV1);
  // jq reads the lines as separate documents. CreateDirectory appears here although the table
  // calls it unknown, and the "VolumeCatalogue" record that Fill wrote is in neither form of the
  // dump.
  Outcome o = this->scene.Run({"dump", "--json", kV1}, "", 0, "jq -c '[.RecordType, .BlockNumber]'");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Lines(o.out), (std::vector<std::string>{"[\"Archive\",1]", "[\"Rename\",2]", "[\"Delete\",3]",
                                                    "[\"SecurityDescriptor\",4]", "[\"Sync\",5]", "[\"Sync\",6]",
                                                    "[\"CreateDirectory\",7]", "[\"Archive\",8]"}));
}

TYPED_TEST(DocToolTest, TerminalWidthShortensNamesPipedKeepsThem) {
  this->Fill(kV1);
  // The hex escape in this literal ends before "name" because n is no hex digit; a letter from a
  // to f there would be taken into it. The tool prints the control character as the four
  // characters \x01, so with the leading "7/" the name takes 136 columns, too many beside the
  // other columns at width 140.
  const std::string longName = "0/" + std::string(120, 'n') + "/end\x01name";
  catmirror::CCosmosDB host;
  ASSERT_FALSE(host.Connect(CString(u"Records"), CString(u"1234ABCD"), CString::FromUtf8(this->backend->Endpoint()),
                            CString::FromUtf8(this->backend->Key()), 512)
                   .Failed());
  ASSERT_FALSE(host.SetVolumeId(CString::FromUtf8(kV1)).Failed());
  ASSERT_FALSE(host.AddDeleteRecord(30, 7, CString::FromUtf8(longName), 1, 1).Failed());
  double charge = 0;
  ASSERT_FALSE(host.AwaitCompletion(charge).Failed());

  Outcome piped = this->scene.Run({"dump", kV1});
  ASSERT_EQ(piped.code, 0) << piped.err;
  const std::string escaped = "0/" + std::string(120, 'n') + "/end\\x01name";
  EXPECT_NE(piped.out.find("7/" + escaped + "\n"), std::string::npos);

  Outcome tty = this->scene.Run({"dump", kV1}, "", 140);
  ASSERT_EQ(tty.code, 0) << tty.out;
  bool seen = false;
  for (const std::string& line : Lines(tty.out)) {
    // Fill's records have indexes 0 to 7, so block 30 is index 8. rfind with position 0 tests
    // whether the line begins with this text.
    if (line.rfind("    8          30", 0) == 0) {
      seen = true;
      // The row must fill the width exactly and keep the end of the name. The tail is compared in
      // its escaped form, which shows that escaping comes before shortening.
      EXPECT_EQ(line.size(), 140u) << line;
      EXPECT_NE(line.find("..."), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - 7), "x01name") << line;
    }
  }
  EXPECT_TRUE(seen) << tty.out;
}

// The usage's three sample queries, on the volume given: each removes exactly its records.
TYPED_TEST(DocToolTest, DeleteRemovesExactlyWhatTheSampleQueriesSelect) {
  this->Fill(kV1);
  // Both volumes hold the same file names, so a delete that looked at the name but not at the
  // volume would change the second one's ids.
  this->Fill(kV2);
  const auto v2 = this->Ids(kV2);
  const auto names = this->Ids("Volume");
  ASSERT_EQ(names.size(), 2u);

  struct Case {
    std::string query;
    std::vector<std::string> left;  // ids of V1 afterwards
    std::string said;
  };
  // The cases run in this order on one store, and each list is what all deletes so far have left.
  // The first takes block 1, the second blocks 3 and 8; the third then finds blocks 2, 4, 5, 6 and
  // 7 and the catalogue record, which makes six.
  const std::vector<Case> cases = {
      {"SELECT r.id FROM Record r WHERE r.VolumeId = '" + kV1 + "' AND r.FileName = '0/file.dat'",
       {Block(2), Block(3), Block(4), Block(5), Block(6), Block(7), Block(8), "VolumeCatalogue"},
       "deleted 1 record(s)"},
      {"SELECT r.id FROM Record r WHERE r.VolumeId = '" + kV1 + "' AND STARTSWITH(r.FileName, '0/dir/')",
       {Block(2), Block(4), Block(5), Block(6), Block(7), "VolumeCatalogue"},
       "deleted 2 record(s)"},
      // Every record of the volume, its mark too; another volume's and the names stay, although
      // the query itself does not name the volume.
      {"SELECT r.id FROM Record r", {}, "deleted 6 record(s)"},
  };
  for (const Case& c : cases) {
    Outcome o = this->scene.Run({"delete", "--yes", kV1, c.query});
    EXPECT_EQ(o.code, 0) << c.query << "\n" << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.query << "\n" << o.err;
    EXPECT_EQ(this->Ids(kV1), c.left) << c.query;
    EXPECT_EQ(this->Ids(kV2), v2);
    EXPECT_EQ(this->Ids("Volume"), names);
  }
}

TYPED_TEST(DocToolTest, DeleteAsksOnATerminalAndIsRefusedWithoutOne) {
  this->Fill(kV1);
  const auto before = this->Ids(kV1);
  const std::string query = "SELECT r.id FROM Record r WHERE r.RecordType = 'Sync'";

  // The answer "y" is waiting on standard input, yet without a terminal it must not count: the
  // tool is to exit with 2 and name the option that is needed.
  Outcome piped = this->scene.Run({"delete", kV1, query}, "y\n");
  EXPECT_EQ(piped.code, 2);
  EXPECT_NE(piped.err.find("--yes"), std::string::npos) << piped.err;
  EXPECT_EQ(this->Ids(kV1), before);

  // A declined question exits with 1, apart from the 2 of a refused command line. The count in the
  // question is 2 because Fill writes two Sync records, blocks 5 and 6.
  Outcome no = this->scene.Run({"delete", kV1, query}, "n\n", 100);
  EXPECT_EQ(no.code, 1) << no.out;
  EXPECT_NE(no.out.find("delete 2 record(s) of volume " + kV1 + "? [y/N]"), std::string::npos) << no.out;
  EXPECT_EQ(this->Ids(kV1), before);

  Outcome yes = this->scene.Run({"delete", kV1, query}, "y\n", 100);
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_NE(yes.out.find("deleted 2 record(s)"), std::string::npos) << yes.out;
  EXPECT_EQ(this->Ids(kV1).size(), before.size() - 2);
}

// Values never become SQL: each query is refused as not understood, or its text is matched as a
// text; either way nothing but what it selects is deleted.
TYPED_TEST(DocToolTest, InjectionIsRefusedOrMatchedAsText) {
  this->Fill(kV1);
  this->Fill(kV2);
  const auto v1 = this->Ids(kV1), v2 = this->Ids(kV2), names = this->Ids("Volume");
  const std::string head = "SELECT r.id FROM Record r WHERE r.FileName = ";
  struct Case {
    std::string query;
    int code;
  };
  // Code 2 is a query refused with the position of the trouble, code 0 one that ran and matched
  // nothing. A backslash escapes a quote, so 'x\' OR r.FileName != \'y' is one long text; a
  // doubled quote does not, so 'x'' ends after x and what follows is refused.
  const std::vector<Case> cases = {
      {head + "'' OR '1'='1'", 2},
      {head + "'x' OR '1'='1'", 2},
      {head + "'x'; DROP TABLE documents; --", 2},
      {head + "'x' -- comment", 2},
      {head + "'x' /* comment */", 2},
      {head + "'x\\' OR r.FileName != \\'y'", 0},
      {head + "'x'' OR ''1''=''1'", 2},
      {head + "\"0/a\\\\b\"", 0},
      {head + "LOWER('0/FILE.DAT')", 2},
      {"SELECT r.id FROM Record r WHERE r.id IN (SELECT c.id FROM c)", 2},
      {"SELECT * FROM Record r", 2},
      {"SELECT r.id FROM Record r WHERE r.FileName = '0/file.dat' UNION SELECT r.id FROM Record r", 2},
      {"SELECT r.id FROM Record r WHERE r['FileName'] = '0/file.dat'", 2},
      {"SELECT r.id FROM Record r WHERE r.FileName = '''; DELETE FROM documents; --'", 2},
      {"SELECT r.id FROM Record r WHERE r.FileName = '\\'; DELETE FROM documents; --'", 0},
      {"SELECT r.id FROM Record r WHERE 1 = 1", 2},
  };
  for (const Case& c : cases) {
    Outcome o = this->scene.Run({"delete", "--yes", kV1, c.query});
    EXPECT_EQ(o.code, c.code) << c.query << "\n" << o.err;
    if (c.code == 2) { EXPECT_NE(o.err.find("at character "), std::string::npos) << c.query << "\n" << o.err; }
    if (c.code == 0) { EXPECT_NE(o.err.find("deleted 0 record(s)"), std::string::npos) << c.query << "\n" << o.err; }
    EXPECT_EQ(this->Ids(kV1), v1) << c.query;
    EXPECT_EQ(this->Ids(kV2), v2) << c.query;
    EXPECT_EQ(this->Ids("Volume"), names) << c.query;
  }
}

// Exit code and text of each way the tool cannot do its work; the key shows in none of them.
TYPED_TEST(DocToolTest, FailuresHaveTheirExitCodesAndNeverShowTheKey) {
  this->Fill(kV1);
  const std::string key = this->backend->Key();
  struct Case {
    const char* what;
    // Runs just before the tool to put the registry into the state of the case. The lambdas hold
    // references to locals of the test, which outlive the loop that calls them.
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::string endpoint = this->backend->Endpoint(), unreachable = this->backend->UnreachableEndpoint();
  // The order matters: the first four cases arrange nothing and use the account from SetUp. From
  // "no account" on it is gone, and each case builds the account it needs after dropping the
  // previous one.
  const std::vector<Case> cases = {
      {"bad id", [] {}, {"dump", "1234ABCD-0001"}, 2, "is not a volume id"},
      {"bad id characters", [] {}, {"dump", "1234ABCD-00000001-0000000G"}, 2, "is not a volume id"},
      {"unknown command", [] {}, {"list", kV1}, 2, "DocTool: unknown command \"list\"\nTo dump contents"},
      {"query not understood", [] {}, {"delete", "--yes", kV1, "DELETE FROM Record"}, 2, "at character 1"},
      {"no account", [] { Scene::DropAccounts(); }, {"dump", kV1}, 3, "no document-store account"},
      {"account without a key",
       [&] {
         Scene::DropAccounts();
         Scene::Account(endpoint, "");
       },
       {"dump", kV1}, 3, "no authorization key"},
      {"store unreachable",
       [&] {
         Scene::DropAccounts();
         Scene::Account(unreachable, key);
       },
       {"dump", kV1}, 3, "DocTool: could not connect to the document store at " + unreachable + ": "},
      {"wrong key",
       [&] {
         Scene::DropAccounts();
         Scene::Account(endpoint, key + "-wrong");
       },
       {"dump", kV1}, 4, "DocTool: could not connect to the document store at " + endpoint + ": "},
      {"protected key that does not decrypt",
       [&] {
         Scene::DropAccounts();
         Scene::SetText(u"Endpoint", endpoint);
         Scene::Undecryptable(u"AuthorizationKey");
       },
       {"dump", kV1}, 4, "the protected value \"AuthorizationKey\" of HKLM"},
      {"protected key under a key store without the machine key",
       [&] {
         Scene::DropAccounts();
         Scene::SetText(u"Endpoint", endpoint);
         Scene::Protected(u"AuthorizationKey", key);
         // Changed only after the key was protected, so the machine key exists in the first folder
         // while the tool is told to look in another.
         this->scene.keystore = this->scene.folder + "/keys-typo";
       },
       {"dump", kV1}, 4,
       "cannot be unsealed: there is no machine key \"Korvane Service\" in the key store " + this->scene.folder +
           "/keys-typo"},
  };
  const std::string keystore = this->scene.keystore;
  for (const Case& c : cases) {
    c.arrange();
    Outcome o = this->scene.Run(c.args);
    // Puts the path back after the run, whatever the case did, so the change in one case cannot
    // reach the next.
    this->scene.keystore = keystore;
    EXPECT_EQ(o.code, c.code) << c.what << "\n" << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << "\n" << o.err;
    // The unknown command is left out because its message is followed by the usage, which has many
    // lines and no error code.
    if (c.args[0] != "list") {
      // One line of words: the store's reason with its line breaks joined, no escapes of them,
      // and none of the type's member names.
      EXPECT_NE(o.err.find("(0x"), std::string::npos) << c.what;
      EXPECT_EQ(Lines(o.err).size(), 1u) << c.what << "\n" << o.err;
      EXPECT_EQ(o.err.find("\\x"), std::string::npos) << c.what << "\n" << o.err;
      for (const char* member : {"ConnectExisting", "SetVolumeId", "CreateQueryFromBlockNumber", "GetQueryRecord"})
        EXPECT_EQ(o.err.find(member), std::string::npos) << c.what << "\n" << o.err;
    }
    // The wrong key is the right one with a suffix, so searching for the right one would find
    // either of them in the output.
    EXPECT_EQ(o.out.find(key), std::string::npos) << c.what;
    EXPECT_EQ(o.err.find(key), std::string::npos) << c.what;
  }
}

// A mistyped endpoint is refused by name, and no store is made for it (nor its folder): the tool
// never makes a store, and a dump prints nothing, not even its header.
TYPED_TEST(DocToolTest, AStoreThatIsNotThereIsRefusedAndNotMade) {
  // Replaces the account made by SetUp. Store is not called in this test, as the check is that
  // nothing came into being at the mistyped place.
  Scene::DropAccounts();
  Scene::Account(this->backend->MissingEndpoint(), this->backend->Key());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", kV1}, {"delete", "--yes", kV1, "SELECT r.id FROM Record r"}}) {
    Outcome o = this->scene.Run(args);
    EXPECT_EQ(o.code, 3) << args[0] << "\n" << o.err;
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find(this->backend->MissingSaid()), std::string::npos) << args[0] << "\n" << o.err;
    // Checked after each command, so a store made by the dump is not put down to the delete.
    EXPECT_TRUE(this->backend->MadeNothing()) << args[0];
  }
}

// A store its owners made before they made the records collection in it: the tool says what it
// could not read, in words, with the store's reason, and prints no table's header first.
TYPED_TEST(DocToolTest, AStoreWithoutTheRecordsCollectionSaysWhatItCouldNotRead) {
  this->Store();  // made, for SQLite; the records collection is made by the sync service alone
  Outcome o = this->scene.Run({"dump", kV1});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(o.out, "") << "no table's header before the failure";
  ASSERT_EQ(Lines(o.err).size(), 1u) << o.err;
  // Position 0 makes rfind a test of how the message begins; the store's own wording may go on
  // after "no container".
  EXPECT_EQ(o.err.rfind("DocTool: could not read the records of volume " + kV1 + ": not found: no container", 0), 0u)
      << o.err;
}

// Usage needs no store, so this is a plain test with a scene of its own, run once. Help that was
// asked for goes to standard output with code 0; a run without arguments gets the usage on
// standard error with code 2, leaving standard output empty.
TEST(DocToolUsage, HelpGoesToStdoutWithTheProgramsName) {
  Scene scene;
  Outcome o = scene.Run({"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(Lines(o.out)[1], "DocTool dump <VolumeID>");
  EXPECT_EQ(Lines(o.out)[7],
            "DocTool delete 12345678-00000000-87654321 \"SELECT r.id FROM Record r WHERE "
            "r.VolumeId='12345678-00000000-87654321'\"");
  Outcome none = scene.Run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("To delete entries from a CosmosDB volume catalog:"), std::string::npos);
}

}  // namespace
