// Two real kvhost processes in their `share` mode, each with its own registry, data folder and
// system id, on one document store: first the embedded SQLite file that the account's built
// endpoint names, then one PostgreSQL server. What one host writes, deletes and locks the other
// sees; a killed holder's lock is refused until its lease lapses, then granted; writes of one
// name from both hosts leave one whole version; a third process calling the store's type through
// the hosted-runtime host sees the same files and locks; and the key never shows in a trace, a
// log or a process's arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Clr/CosmosDB/CosmosDB.h"
#include "DocStore/DocStore.h"
#include "LibService/CLRHost.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"
#include "postgres/PgTestDatabase.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char16_t* kAccounts = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";
constexpr const char* kAccount = "e2eshare";
constexpr DWORD kLeaseMs = 3000;
constexpr DWORD kPollMs = 50;
constexpr auto kAnswerWait = std::chrono::seconds(60);

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g());
  return s;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The answers of a host's conversation and the changes it prints, read on a thread of their own.
class ShareHost {
 public:
  ShareHost(std::string name, std::string folder, std::string id, std::map<std::string, std::string> env)
      : m_name(std::move(name)), m_folder(std::move(folder)), m_id(std::move(id)), m_env(std::move(env)) {}
  ~ShareHost() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Reap();
    }
    if (m_in >= 0) ::close(m_in);
    if (m_reader.joinable()) m_reader.join();
  }

  const std::string& Id() const { return m_id; }
  pid_t Pid() const { return m_pid; }
  const std::string& Folder() const { return m_folder; }

  // Starts the host and waits for its "ready" line, which it hands back ("" when it ended
  // first).
  std::string Start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return "";
    fs::create_directories(m_folder);
    const std::string err = m_folder + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(e, 2);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& [k, v] : m_env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> argv = {KV_E2E_KVHOST, "--plugins", KV_E2E_PLUGIN_DIR, "--data", m_folder + "/data",
                                       "--system-id", m_id, "share"};
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_pid = pid;
    m_in = in[1];
    if (m_reader.joinable()) m_reader.join();
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_answers.clear();
      m_ended = false;
    }
    m_reader = std::thread([this, fd = out[0]] { Read(fd); });
    return Next();
  }

  // Sends a command and answers its one line.
  std::string Ask(const std::string& command) {
    Send(command);
    return Next();
  }
  // ls: the file lines, then "ok ls N" as the last element.
  std::vector<std::string> List() {
    Send("ls");
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(Next());
      if (!StartsWith(lines.back(), "file ")) return lines;
    }
  }
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(m_in, line.data(), line.size()), ssize_t(line.size())) << m_name << " is gone";
  }
  // The next answer that is not a change; "" when the host ended or said nothing in time.
  std::string Next() {
    std::unique_lock<std::mutex> l(m_mutex);
    if (!m_cv.wait_for(l, kAnswerWait, [&] { return !m_answers.empty() || m_ended; })) return "";
    if (m_answers.empty()) return "";
    std::string a = m_answers.front();
    m_answers.pop_front();
    return a;
  }
  // Waits until a change line equal to `line` came, or the limit passed.
  bool WaitChange(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cv.wait_for(l, limit, [&] { return m_changes.count(line) != 0; });
  }
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_all;
  }

  // Sends the signal and answers the exit status.
  int Signal(int signal) {
    ::kill(m_pid, signal);
    return Reap();
  }
  void Kill9() { Signal(SIGKILL); }
  // quit, then the exit status.
  int Quit() {
    EXPECT_EQ(Ask("quit"), "ok quit");
    ::close(m_in);
    m_in = -1;
    return Reap();
  }
  std::string Stderr() const { return Slurp(m_folder + "/stderr"); }

 private:
  void Read(int fd) {
    FILE* f = ::fdopen(fd, "r");
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = ::getline(&buffer, &size, f)) > 0) {
      std::string line(buffer, std::size_t(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard<std::mutex> l(m_mutex);
      if (StartsWith(line, "change ")) {
        m_changes.insert(line);
        m_all.push_back(line);
      } else {
        m_answers.push_back(line);
      }
      m_cv.notify_all();
    }
    std::free(buffer);
    ::fclose(f);
    std::lock_guard<std::mutex> l(m_mutex);
    m_ended = true;
    m_cv.notify_all();
  }
  int Reap() {
    int status = 0;
    if (m_pid > 0) ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (m_reader.joinable()) m_reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string m_name, m_folder, m_id;
  std::map<std::string, std::string> m_env;
  pid_t m_pid = -1;
  int m_in = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_answers;
  std::multiset<std::string> m_changes;
  std::vector<std::string> m_all;
  bool m_ended = false;
};

enum class StoreKind { Sqlite, Postgres };
// The store names the cases (the discovered tests end in /Sqlite and /Postgres).
void PrintTo(StoreKind k, std::ostream* os) { *os << (k == StoreKind::Sqlite ? "Sqlite" : "Postgres"); }

// The event log of both hosts, on a socket of the test's own.
class EventCollector {
 public:
  explicit EventCollector(std::string path) : m_path(std::move(path)) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~EventCollector() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  std::string All() {
    char datagram[8192];
    for (;;) {
      const ssize_t n = ::recv(m_fd, datagram, sizeof datagram, MSG_DONTWAIT);
      if (n <= 0) break;
      m_text.append(datagram, std::size_t(n)).push_back('\n');
    }
    return m_text;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::string m_text;
};

class SharedFiles : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (GetParam() == StoreKind::Postgres) {
      if (docstore::test::PgTestDatabase::Dsn().empty()) GTEST_SKIP() << "KV_PG_DSN is not set";
      pg = std::make_unique<docstore::test::PgTestDatabase>();
    }
    char name[] = "/tmp/kvshare.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder = name;
    std::random_device rd;
    key = "e2e-key-" + std::to_string(rd()) + "-" + std::to_string(rd());
    docstoreFolder = folder + "/docstore";
    fs::create_directories(docstoreFolder);
    events = std::make_unique<EventCollector>(folder + "/events.sock");
    // The store's type in this process (the hosted-runtime caller, the checks) reads its own
    // settings from a registry of its own.
    ::setenv("KORVANE_DOCSTORE", docstoreFolder.c_str(), 1);
    Configure(folder + "/test-registry.db");
  }
  void TearDown() override {
    a.reset();
    b.reset();
    events.reset();
    kv::RegistrySetPath("");
    pg.reset();
    if (!folder.empty() && !HasFailure()) fs::remove_all(folder);
  }

  // The endpoint the account names: none for SQLite (the built one, the embedded file of the
  // account's host name under $KORVANE_DOCSTORE), the server otherwise.
  std::string Endpoint() const {
    return GetParam() == StoreKind::Postgres ? pg->Endpoint()
                                             : std::string("https://") + kAccount + ".documents.azure.com:443";
  }

  // One account in the registry at path, with a short lease and a quick poll.
  void Configure(const std::string& path) {
    kv::RegistrySetPath(path);
    HKEY k = nullptr;
    const std::u16string account = std::u16string(kAccounts) + u"\\" + CString::FromUtf8(kAccount).GetString();
    ASSERT_EQ(kv::RegCreatePath(HKEY_LOCAL_MACHINE, account, KEY_ALL_ACCESS, &k, nullptr), 0);
    auto text = [&](const char16_t* name, const std::string& value) {
      const std::u16string v = CString::FromUtf8(value).GetString();
      ASSERT_EQ(kv::RegSetValueBytes(k, name, REG_SZ, v.c_str(), DWORD((v.size() + 1) * 2)), 0);
    };
    text(u"AuthorizationKey", key);
    if (GetParam() == StoreKind::Postgres) text(u"Endpoint", Endpoint());
    ASSERT_EQ(kv::RegSetValueBytes(k, u"Poll Interval", REG_DWORD, &kPollMs, 4), 0);
    RegCloseKey(k);
    ASSERT_EQ(kv::RegCreatePath(HKEY_LOCAL_MACHINE, cosmosdb::kSettingsKey, KEY_ALL_ACCESS, &k, nullptr), 0);
    ASSERT_EQ(kv::RegSetValueBytes(k, u"Lock Lease", REG_DWORD, &kLeaseMs, 4), 0);
    RegCloseKey(k);
  }

  // A host with its own registry and data folder.
  std::unique_ptr<ShareHost> Host(const std::string& name, const std::string& id) {
    const std::string home = folder + "/" + name;
    fs::create_directories(home);
    Configure(home + "/registry.db");
    kv::RegistrySetPath(folder + "/test-registry.db");
    return std::make_unique<ShareHost>(name, home, id,
                                       std::map<std::string, std::string>{
                                           {"KORVANE_REGISTRY", home + "/registry.db"},
                                           {"KORVANE_DOCSTORE", docstoreFolder},
                                           {"KORVANE_LOG_DIR", home + "/log"},
                                           {"KORVANE_RUN_DIR", home + "/run"},
                                           {"KORVANE_SYSLOG_SOCKET", folder + "/events.sock"},
                                       });
  }
  void StartBoth() {
    a = Host("a", "0000000A");
    b = Host("b", "0000000B");
    ASSERT_EQ(a->Start(), "ready 0000000A files 0") << a->Stderr();
    ASSERT_EQ(b->Start(), "ready 0000000B files 0") << b->Stderr();
    // Each host is new: the note that says so comes before the conversation, as it starts.
    for (ShareHost* h : {a.get(), b.get()})
      EXPECT_EQ(h->Stderr(), "kvhost: note: made a new host in " + h->Folder() + "/data (system id " + h->Id() + ")\n");
  }

  // The key shows in no argument list or environment of a live host, in no file of the test's
  // folder other than the registries that hold it (the hosts' traces, their data folders, logs),
  // and in nothing the hosts logged; neither as UTF-8 nor as the registry's UTF-16.
  void ExpectKeyNowhere() {
    std::string utf16;
    for (char c : key) utf16 += {c, '\0'};
    auto holds = [&](const std::string& text) {
      return text.find(key) != std::string::npos || text.find(utf16) != std::string::npos;
    };
    for (ShareHost* h : {a.get(), b.get()}) {
      if (!h || h->Pid() <= 0) continue;
      const std::string proc = "/proc/" + std::to_string(h->Pid());
      EXPECT_FALSE(holds(Slurp(proc + "/cmdline")));
      EXPECT_FALSE(holds(Slurp(proc + "/environ")));
      // The trace is there to look into: the provider reported its connection.
      EXPECT_NE(Slurp(h->Folder() + "/data/share-trace.log").find("0x00040192"), std::string::npos) << h->Id();
    }
    // The search does see the key where it is.
    EXPECT_TRUE(holds(Slurp(folder + "/a/registry.db")));
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string file = e.path().filename().string();
      if (!e.is_regular_file() || StartsWith(file, "registry.db") || StartsWith(file, "test-registry.db")) continue;
      EXPECT_FALSE(holds(Slurp(e.path()))) << e.path();
    }
    EXPECT_FALSE(holds(events->All()));
  }

  // Every file document of the store, checked: a JSON object whose "Data" decodes to exactly
  // "FileSize" bytes (the store itself skipping no row as faulty). name -> content of the live
  // ones.
  std::map<std::string, std::string> StoredFiles() {
    std::unique_ptr<docstore::Store> store;
    docstore::Result r = docstore::Open(Endpoint(), key, store);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    std::map<std::string, std::string> files;
    if (!r.Ok()) return files;
    docstore::Query q;
    q.all.push_back(docstore::Condition::Equal("/RecordType", "File"));
    do {
      docstore::QueryPage page;
      r = store->RunQuery("Files", q, page);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      if (!r.Ok()) break;
      EXPECT_TRUE(page.faults.empty()) << page.faults.front().Describe();
      for (const docstore::Document& d : page.documents) {
        const nlohmann::json& body = d.body;
        if (body.value("DeleteFlag", false)) continue;
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(kv::Base64Decode(body.value("Data", std::string()), bytes)) << d.id;
        EXPECT_EQ(bytes.size(), body.value("FileSize", std::uint64_t(0))) << "torn document " << d.id;
        files[body.value("FileName", std::string())] = std::string(bytes.begin(), bytes.end());
      }
      q.continuation = page.continuation;
    } while (!q.continuation.empty());
    if (GetParam() == StoreKind::Sqlite) {
      sqlite3* db = nullptr;
      const std::string file = docstoreFolder + "/" + kAccount + ".documents.azure.com.db";
      EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    return files;
  }

  std::unique_ptr<docstore::test::PgTestDatabase> pg;
  std::string folder, docstoreFolder, key;
  std::unique_ptr<EventCollector> events;
  std::unique_ptr<ShareHost> a, b;
};

TEST_P(SharedFiles, AFileWrittenAtOneHostIsReadAndDeletedAtTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string content = RandomBytes(100000, 7);
  const std::string local = folder + "/in.bin";
  std::ofstream(local, std::ios::binary) << content;

  EXPECT_EQ(a->Ask("put docs/report.bin " + local), "ok put docs/report.bin 100000");
  EXPECT_EQ(a->Ask("write \"notes/to do.txt\" buy milk"), "ok write \"notes/to do.txt\" 8");
  ASSERT_TRUE(b->WaitChange("change put docs/report.bin 100000 0000000A"));
  ASSERT_TRUE(b->WaitChange("change put \"notes/to do.txt\" 8 0000000A"));
  EXPECT_EQ(b->List(), (std::vector<std::string>{"file docs/report.bin 100000 0000000A",
                                                 "file \"notes/to do.txt\" 8 0000000A", "ok ls 2"}));
  // Byte for byte at the other host, whatever the case of the name asked for.
  EXPECT_EQ(b->Ask("get DOCS/Report.bin " + folder + "/back.bin"), "ok get DOCS/Report.bin 100000");
  EXPECT_TRUE(Slurp(folder + "/back.bin") == content);
  EXPECT_EQ(b->Ask("cat \"notes/to do.txt\""), "ok cat \"notes/to do.txt\" 8 \"buy milk\"");
  // Text from the other host is shown as it is only when it is UTF-8; an overlong form or an
  // encoded surrogate, which a UTF-8 reader would take for other text or refuse, comes back as
  // escapes, byte by byte.
  const std::pair<std::string, std::string> texts[] = {
      {R"(\xC3\xA9)", "\xC3\xA9"}, {R"(\xC0\xAF)", R"(\xC0\xAF)"}, {R"(\xED\xA0\x80)", R"(\xED\xA0\x80)"}};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto& [written, shown] = texts[i];
    SCOPED_TRACE(written);
    const std::string name = "odd" + std::to_string(i) + ".txt";
    const std::string size = std::to_string(written.size() / 4);
    EXPECT_EQ(a->Ask("write " + name + " \"" + written + "\""), "ok write " + name + " " + size);
    ASSERT_TRUE(b->WaitChange("change put " + name + " " + size + " 0000000A"));
    EXPECT_EQ(b->Ask("cat " + name), "ok cat " + name + " " + size + " \"" + shown + "\"");
    EXPECT_EQ(a->Ask("rm " + name), "ok rm " + name);
    ASSERT_TRUE(b->WaitChange("change rm " + name));
  }

  // A file another host wrote is deleted here whether or not this host has heard of it yet.
  EXPECT_EQ(a->Ask("write fresh.txt new"), "ok write fresh.txt 3");
  EXPECT_EQ(b->Ask("rm fresh.txt"), "ok rm fresh.txt");
  ASSERT_TRUE(a->WaitChange("change rm fresh.txt"));

  // A third host joining later finds both.
  auto c = Host("c", "0000000C");
  EXPECT_EQ(c->Start(), "ready 0000000C files 2") << c->Stderr();

  // B deletes: gone at A and C, and no host reads it as an empty file.
  EXPECT_EQ(b->Ask("rm docs/report.bin"), "ok rm docs/report.bin");
  ASSERT_TRUE(a->WaitChange("change rm docs/report.bin"));
  ASSERT_TRUE(c->WaitChange("change rm docs/report.bin"));
  // A file that is not there is named as it was asked for (not by the store's key), and no
  // command on it is answered ok.
  const auto missing = [](const std::string& verb, const std::string& name, const std::string& shown) {
    return "error " + verb + " " + shown + ": 0xC0000034 there is no shared file \"" + name + "\" (ls lists them)";
  };
  for (ShareHost* h : {a.get(), b.get(), c.get()}) {
    SCOPED_TRACE(h->Id());
    EXPECT_EQ(h->Ask("cat docs/report.bin"), missing("cat", "docs/report.bin", "docs/report.bin"));
    EXPECT_EQ(h->Ask("rm docs/report.bin"), missing("rm", "docs/report.bin", "docs/report.bin"));
    EXPECT_EQ(h->Ask("get \"never there\" " + folder + "/never"), missing("get", "never there", "\"never there\""));
    EXPECT_FALSE(fs::exists(folder + "/never"));
    EXPECT_EQ(h->List(), (std::vector<std::string>{"file \"notes/to do.txt\" 8 0000000A", "ok ls 1"}));
  }
  EXPECT_EQ(c->Quit(), 0);
  // Told once, as it joined: nothing more after its last answer.
  EXPECT_EQ(c->Stderr(), "kvhost: note: made a new host in " + c->Folder() + "/data (system id 0000000C)\n");
  EXPECT_EQ(StoredFiles(), (std::map<std::string, std::string>{{"notes/to do.txt", "buy milk"}}));
  ExpectKeyNowhere();
  EXPECT_EQ(a->Quit(), 0);
  EXPECT_EQ(b->Quit(), 0);
}

TEST_P(SharedFiles, ALockIsRefusedToTheOtherHostUntilReleasedOrItsHoldersLeaseLapses) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  EXPECT_EQ(a->Ask("lock shared.txt 1"), "ok lock shared.txt share 1");
  // A live holder keeps renewing its lease: B's claims are refused past the first lease's end.
  const auto held = Clock::now();
  int refusals = 0;
  while (Clock::now() - held < std::chrono::milliseconds(kLeaseMs * 6 / 5)) {
    ASSERT_EQ(b->Ask("lock shared.txt 3"), "refused lock shared.txt holder 0000000A share 1");
    ++refusals;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(refusals, 1);
  EXPECT_EQ(a->Ask("lock shared.txt 1"), "ok lock shared.txt share 1");  // its own: renewed
  // A release of a lock this host does not hold is refused, and releases nothing.
  const auto notHeld = [](const std::string& name) {
    return "error unlock " + name + ": 0xC000002A this host holds no lock of \"" + name + "\"";
  };
  EXPECT_EQ(b->Ask("unlock shared.txt"), notHeld("shared.txt"));
  EXPECT_EQ(b->Ask("lock shared.txt 3"), "refused lock shared.txt holder 0000000A share 1");
  EXPECT_EQ(a->Ask("unlock nosuch"), notHeld("nosuch"));
  EXPECT_EQ(a->Ask("unlock shared.txt"), "ok unlock shared.txt");
  EXPECT_EQ(a->Ask("unlock shared.txt"), notHeld("shared.txt"));
  EXPECT_EQ(b->Ask("lock shared.txt 3"), "ok lock shared.txt share 3");
  EXPECT_EQ(a->Ask("lock shared.txt 1"), "refused lock shared.txt holder 0000000B share 3");

  // The holder dies without a word: its lease keeps the lock until it lapses, then A gets it.
  // The holder renewed it every third of a lease, so the first claims fall well inside it.
  ExpectKeyNowhere();
  b->Kill9();
  EXPECT_EQ(a->Ask("lock shared.txt 1"), "refused lock shared.txt holder 0000000B share 3");
  const auto killed = Clock::now();
  std::string answer;
  while (Clock::now() - killed < std::chrono::milliseconds(10 * kLeaseMs)) {
    answer = a->Ask("lock shared.txt 1");
    if (answer != "refused lock shared.txt holder 0000000B share 3") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, "ok lock shared.txt share 1");

  // B comes back on its data folder: its record says it held the lock, the store says A does.
  EXPECT_EQ(b->Start(), "ready 0000000B files 0") << b->Stderr();
  EXPECT_EQ(b->Ask("lock shared.txt 3"), "refused lock shared.txt holder 0000000A share 1");
  // A's quit releases what it holds.
  EXPECT_EQ(a->Quit(), 0);
  EXPECT_EQ(b->Ask("lock shared.txt 3"), "ok lock shared.txt share 3");
  EXPECT_TRUE(StoredFiles().empty());
  // Stopped by a signal, B ends as quit ends: its lock is free at once, not a lease later.
  EXPECT_EQ(b->Signal(SIGTERM), 0);
  auto c = Host("c", "0000000C");
  EXPECT_EQ(c->Start(), "ready 0000000C files 0") << c->Stderr();
  EXPECT_EQ(c->Ask("lock shared.txt"), "ok lock shared.txt share 0");
  EXPECT_EQ(c->Quit(), 0);

  // The identity 00000000 claims no lock: a host does not take it.
  auto zero = Host("zero", "00000000");
  EXPECT_EQ(zero->Start(), "");
  EXPECT_NE(zero->Stderr().find("not all zero"), std::string::npos) << zero->Stderr();
}

TEST_P(SharedFiles, WritesOfOneNameFromBothHostsLeaveOneWholeVersion) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::set<std::string> written;
  for (int round = 0; round < 20; ++round) {
    // Both writes in flight at once; each host answers its own.
    const std::string fromA = RandomBytes(3000 + round, 100 + round), fromB = RandomBytes(5000 + round, 200 + round);
    std::ofstream(folder + "/a.bin", std::ios::binary | std::ios::trunc) << fromA;
    std::ofstream(folder + "/b.bin", std::ios::binary | std::ios::trunc) << fromB;
    written.insert(fromA);
    written.insert(fromB);
    a->Send("put contested.bin " + folder + "/a.bin");
    b->Send("put contested.bin " + folder + "/b.bin");
    ASSERT_EQ(a->Next(), "ok put contested.bin " + std::to_string(fromA.size()));
    ASSERT_EQ(b->Next(), "ok put contested.bin " + std::to_string(fromB.size()));
    EXPECT_EQ(a->Ask("get contested.bin " + folder + "/a.back"), b->Ask("get contested.bin " + folder + "/b.back")) << round;
    const std::string atA = Slurp(folder + "/a.back");
    EXPECT_TRUE(atA == Slurp(folder + "/b.back")) << "the hosts disagree in round " << round;
    EXPECT_TRUE(atA == fromA || atA == fromB) << "not a version of round " << round;
  }

  // A writer killed in the middle of a stream of writes leaves a whole version too.
  for (int i = 0; i < 50; ++i) {
    const std::string v = RandomBytes(20000 + i, 300 + i);
    written.insert(v);
    std::ofstream(folder + "/k" + std::to_string(i), std::ios::binary) << v;
  }
  for (int i = 0; i < 50; ++i) b->Send("put contested.bin " + folder + "/k" + std::to_string(i));
  ASSERT_TRUE(StartsWith(b->Next(), "ok put contested.bin "));
  b->Kill9();
  // A reads first: a commit the killed writer had sent may land just after its death.
  EXPECT_EQ(a->List().size(), 2u);
  ASSERT_TRUE(StartsWith(a->Ask("get contested.bin " + folder + "/a.back"), "ok get contested.bin "));
  const std::map<std::string, std::string> stored = StoredFiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(written.count(stored.begin()->second)) << "the stored version was never written";
  EXPECT_TRUE(Slurp(folder + "/a.back") == stored.begin()->second);
  ExpectKeyNowhere();
  EXPECT_EQ(a->Quit(), 0);
}

CComVariant Text(const std::string& text) { return CComVariant(CString::FromUtf8(text).GetString()); }

// A member call of the store's type through the services' hosted-runtime host.
std::string Call(svc::CCLRHost& host, const char16_t* member, std::vector<CComVariant> args, HRESULT* failed = nullptr) {
  std::shared_ptr<svc::CHostBase::CCall> call;
  EXPECT_TRUE(host.CreateCall(call).Succeeded());
  if (!call) return "";
  for (CComVariant& v : args) EXPECT_TRUE(call->AddArgument(v).Succeeded());
  CComVariant result;
  const HRESULT hr = call->Invoke(SysAllocString(member), &result);
  if (failed) *failed = hr;
  else EXPECT_EQ(hr, S_OK) << CString(member).ToUtf8();
  if (FAILED(hr) || result.vt != VT_BSTR) return "";
  return CString(result.bstrVal).ToUtf8();
}

TEST_P(SharedFiles, ACallerOfTheStoresTypeSeesTheSameFilesAndLocks) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  EXPECT_EQ(a->Ask("write plan.txt step one"), "ok write plan.txt 8");
  EXPECT_EQ(a->Ask("lock plan.txt 1"), "ok lock plan.txt share 1");

  svc::CCLRHost host(u"v4.0.30319", std::u16string(cosmosdb::kAssembly).c_str(),
                     std::u16string(cosmosdb::kTypeName).c_str());
  Call(host, u"Connect", {CComVariant(u"Files"), CComVariant(u"0000000D"), Text(Endpoint()),
                          Text(key), CComVariant(std::int32_t(16))});
  // The file as a query finds it, its content, and its lock named by the same key.
  Call(host, u"CreateFilesQuery", {});
  nlohmann::json found;
  for (std::string doc; !(doc = Call(host, u"GetQueryRecord", {})).empty();) {
    nlohmann::json j = nlohmann::json::parse(doc);
    if (j.value("FileName", "") == "plan.txt") found = j;
  }
  ASSERT_TRUE(found.is_object());
  const std::string id = found["id"];
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(kv::Base64Decode(Call(host, u"ReadFile", {Text(id), CComVariant(std::uint32_t(2))}), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "step one");
  const std::string reply = Call(host, u"ClaimLock", {Text("lock-" + id), CComVariant(u""),
                                                      CComVariant(std::uint32_t(2)), CComVariant(u"plan.txt"),
                                                      CComVariant(std::uint16_t(0))});
  EXPECT_EQ(nlohmann::json::parse(reply).value("SystemID", ""), "0000000A");

  // What it writes reaches both hosts, under its own identity.
  const std::string next = "step two!";
  const std::string base64 = kv::Base64Encode({reinterpret_cast<const std::uint8_t*>(next.data()), next.size()});
  Call(host, u"WriteFile", {Text(id), CComVariant(std::uint32_t(2)), CComVariant(u"plan.txt"),
                            CComVariant(std::uint32_t(0x80)), CComVariant(std::uint32_t(next.size())), Text(base64)});
  ASSERT_TRUE(a->WaitChange("change put plan.txt 9 0000000D"));
  ASSERT_TRUE(b->WaitChange("change put plan.txt 9 0000000D"));
  EXPECT_EQ(b->Ask("cat plan.txt"), "ok cat plan.txt 9 \"step two!\"");
  // A's release frees the lock for it.
  EXPECT_EQ(a->Ask("unlock plan.txt"), "ok unlock plan.txt");
  const std::string taken = Call(host, u"ClaimLock", {Text("lock-" + id), CComVariant(u""),
                                                      CComVariant(std::uint32_t(2)), CComVariant(u"plan.txt"),
                                                      CComVariant(std::uint16_t(0))});
  EXPECT_EQ(nlohmann::json::parse(taken).value("SystemID", ""), "0000000D");
  EXPECT_EQ(b->Ask("lock plan.txt"), "refused lock plan.txt holder 0000000D share 0");
  ExpectKeyNowhere();
  EXPECT_EQ(a->Quit(), 0);
  EXPECT_EQ(b->Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, SharedFiles, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres));

}  // namespace
