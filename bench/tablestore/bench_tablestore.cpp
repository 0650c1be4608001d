// The catalogue file list against SQLite on the work a volume catalogue does: append archive
// records (sequential block numbers, realistic paths in random order, a 40-byte fixed part),
// find records by path and by block number at random, open the finished catalogue.
//
// SQLite does the same work the way one would keep a catalogue in it: WAL journal, synchronous
// FULL (a commit is durable, as the list's is), one index per partition key, the same number of
// appends per transaction, prepared statements.
//
// Usage: bench_tablestore [records] [finds] [appends per commit] [folder] [list]
#include <sqlite3.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TableStore/FileList.h"
#include "Win/Utf.h"

namespace {

using Clock = std::chrono::steady_clock;
// Turns the span from a to b into fractional seconds. The clock is steady, so a change of the
// system time during a run does not bend a figure.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// An archive record as the catalogue stores it: block number, sizes, fragment, generation,
// version, packed little-endian, 40 bytes; partition 0 by block, partition 1 by path.
class ArchiveRecord : public CFileListFile {
 public:
  // The fields fill bytes 0 to 35 of the fixed part. Both arguments have defaults so that Make can
  // build an empty record, and a search key can be given just the field its partition compares.
  explicit ArchiveRecord(std::u16string path = u"", std::uint64_t block = 0) : CFileListFile(std::move(path)) {
    Put64(0, block);
    Put64(8, 0);
    Put64(16, 65536);
    Put32(24, 0);
    Put32(28, 1);
    Put32(32, 1);
  }
  std::uint64_t Block() const { return Get64(0); }
  // The cast is unchecked, so a list using this class may hold nothing but ArchiveRecord. Blocks
  // are compared rather than subtracted because a 64-bit difference does not fit an INT. Paths are
  // ordered by UTF-16 code unit, so case matters.
  INT Compare(const CFileListFile& other, bool, int partition) override {
    const auto& o = static_cast<const ArchiveRecord&>(other);
    if (partition == 0) return Block() < o.Block() ? -1 : Block() > o.Block() ? 1 : 0;
    const std::u16string& a = GetPathString();
    const std::u16string& b = o.GetPathString();
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  BYTE GetType(bool) override { return 0x40; }
  bool SetType(BYTE t) override { return t == 0x40; }
  // Hands out the record's own buffer, not a copy: whatever is written through the pointer is what
  // Block() reads afterwards.
  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  // The record comes from new, and the caller has to take ownership of it. The type is ignored
  // since SetType accepts just one.
  static CFileListFile* Make(BYTE) { return new ArchiveRecord(); }

 private:
  void Put32(int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_fixed[at + i] = BYTE(v >> (8 * i));
  }
  // Shifting byte by byte gives the same little-endian layout on any host: block 258 is stored as
  // 2, 1 and six zeros.
  void Put64(int at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_fixed[at + i] = BYTE(v >> (8 * i));
  }
  // Reverses Put64 by starting at the highest byte: for 2, 1, 0... v becomes 1 at i = 1, then 1 *
  // 256 + 2 = 258 at i = 0.
  std::uint64_t Get64(int at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m_fixed[at + i];
    return v;
  }
  // Zeroed so that bytes 36 to 39, which the constructor does not set, are the same in every
  // record.
  BYTE m_fixed[40] = {};
};

struct Header {
  std::uint8_t bytes[2096];
};
using Catalogue = CFileList<ArchiveRecord, Header, CSequentialAllocator, 2, SinglePartition, CSequentialAllocator,
                            &ArchiveRecord::Make>;

// The number n in the file name keeps paths unique even when the random parts repeat, and the find
// by path needs that to expect exactly one block. The compiler may evaluate the rng() arguments in
// any order, so one seed can give different paths on another compiler; both stores still receive
// the same ones.
std::string PathOf(std::uint64_t n, std::mt19937_64& rng) {
  static const char* kinds[] = {"reports", "invoices", "scans", "mail", "drawings"};
  static const char* exts[] = {"pdf", "docx", "xlsx", "tif", "msg"};
  char buf[160];
  std::snprintf(buf, sizeof buf, "3/Projects/%u/client%03u/%s/file_%07" PRIu64 ".%s", unsigned(2015 + rng() % 10),
                unsigned(rng() % 1000), kinds[rng() % 5], n, exts[rng() % 5]);
  return buf;
}

// Times are in seconds and size is in bytes; main turns the times into rates. The zero defaults
// stand in for SQLite's figures when it is left out.
struct Figures {
  double append = 0, findPath = 0, findBlock = 0, open = 0;
  std::uint64_t size = 0;
};

// Unlike assert, this stays active in release builds, so calls that do the real work can sit in
// its argument. A failure ends the process at once and leaves the bench folder on disk.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

Figures RunList(const std::string& folder, const std::vector<std::string>& paths,
                const std::vector<std::uint32_t>& pathProbe, const std::vector<std::uint32_t>& blockProbe,
                std::uint32_t group) {
  Figures f;
  std::u16string root = kv::Utf8ToUtf16(folder);
  std::vector<std::u16string> wide;
  wide.reserve(paths.size());
  // Converted before the clock starts, so that the list is not charged for UTF-8 to UTF-16 work
  // that SQLite does not have.
  for (const auto& p : paths) wide.push_back(kv::Utf8ToUtf16(p));
  {
    Catalogue list(root.c_str());
    Check(list.Open(u"bench", true) == 0, "open list");
    list.SetCommitPolicy(group, 0);
    list.SetCacheLimits(65536, 131072);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < wide.size(); ++i) {
      // Record i gets block i + 1. The probes below rely on this to know the right answer.
      ArchiveRecord r(wide[i], i + 1);
      Check(list.Append(r) == 0, "append");
    }
    // Timed along with the appends, so that a last, partly filled group counts too: 25,000 records
    // in groups of 10,000 leave 5,000 for this commit.
    Check(list.Commit() == 0, "commit");
    f.append = Seconds(t0, Clock::now());
    Check(list.Close() == 0, "close");
  }
  f.size = std::filesystem::file_size(folder + "/bench.cat");
  {
    auto t0 = Clock::now();
    Catalogue list(root.c_str());
    Check(list.Open(u"bench", false) == 0, "reopen list");
    ArchiveRecord first(u"", 1);
    Check(list.find(0, first)->Block() == 1, "first find");
    f.open = Seconds(t0, Clock::now());

    t0 = Clock::now();
    for (std::uint32_t i : pathProbe) {
      // Only the path is set, as partition 1 compares nothing else. Building the key is part of
      // the measured find.
      ArchiveRecord key(wide[i]);
      auto it = list.find(1, key);
      Check(it != list.end(1) && it->Block() == i + 1, "find by path");
    }
    f.findPath = Seconds(t0, Clock::now());
    t0 = Clock::now();
    for (std::uint32_t i : blockProbe) {
      ArchiveRecord key(u"", i + 1);
      auto it = list.find(0, key);
      // Reading the path's length makes the find deliver the record. The generated paths are
      // ASCII, so this length equals the byte count checked on the SQLite side.
      Check(it != list.end(0) && it->GetPathString().size() == wide[i].size(), "find by block");
    }
    f.findBlock = Seconds(t0, Clock::now());
  }
  return f;
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

Figures RunSqlite(const std::string& folder, const std::vector<std::string>& paths,
                  const std::vector<std::uint32_t>& pathProbe, const std::vector<std::uint32_t>& blockProbe,
                  std::uint32_t group) {
  Figures f;
  std::string file = folder + "/bench.db";
  unsigned char fixed[40] = {};
  {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "sqlite open");
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    // A negative value is in KiB, so this is 32 MiB. It holds for this connection only and is set
    // again after the reopen, whereas WAL mode stays with the file.
    Exec(db, "PRAGMA cache_size=-32768");
    Exec(db, "CREATE TABLE records(block INTEGER NOT NULL, type INTEGER NOT NULL, path TEXT NOT NULL, fixed BLOB)");
    // Both indexes exist before the first insert, so their upkeep is part of the append time.
    Exec(db, "CREATE INDEX by_block ON records(block)");
    Exec(db, "CREATE INDEX by_path ON records(path)");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO records VALUES(?,?,?,?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    auto t0 = Clock::now();
    // Without an open transaction each insert would commit, and sync, on its own.
    Exec(db, "BEGIN");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      sqlite3_bind_int64(ins, 1, sqlite3_int64(i + 1));
      sqlite3_bind_int(ins, 2, 0x40);
      // SQLITE_STATIC means SQLite keeps the pointer without copying, so the string must stay
      // unchanged until the step has run.
      sqlite3_bind_text(ins, 3, paths[i].c_str(), int(paths[i].size()), SQLITE_STATIC);
      std::memcpy(fixed, &i, sizeof i);
      sqlite3_bind_blob(ins, 4, fixed, sizeof fixed, SQLITE_STATIC);
      Check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      sqlite3_reset(ins);
      // With a group of 10,000 the first commit follows i = 9999. A new transaction is opened each
      // time, so the COMMIT after the loop has one to close, even an empty one.
      if ((i + 1) % group == 0) {
        Exec(db, "COMMIT");
        Exec(db, "BEGIN");
      }
    }
    Exec(db, "COMMIT");
    f.append = Seconds(t0, Clock::now());
    // The statement must be finalized first, or sqlite3_close refuses with SQLITE_BUSY. Closing
    // the last connection normally moves the WAL into the database file, which is why the size is
    // read after it.
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  f.size = std::filesystem::file_size(file);
  {
    auto t0 = Clock::now();
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "sqlite reopen");
    Exec(db, "PRAGMA cache_size=-32768");
    sqlite3_stmt* byPath = nullptr;
    sqlite3_stmt* byBlock = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT block, type, fixed FROM records WHERE path=?", -1, &byPath, nullptr) ==
              SQLITE_OK,
          "prepare path");
    Check(sqlite3_prepare_v2(db, "SELECT path, type, fixed FROM records WHERE block=?", -1, &byBlock, nullptr) ==
              SQLITE_OK,
          "prepare block");
    // Block 1 is the first find on the list's side as well. Preparing both statements counts as
    // part of opening.
    sqlite3_bind_int64(byBlock, 1, 1);
    Check(sqlite3_step(byBlock) == SQLITE_ROW, "first find");
    sqlite3_reset(byBlock);
    f.open = Seconds(t0, Clock::now());

    t0 = Clock::now();
    for (std::uint32_t i : pathProbe) {
      sqlite3_bind_text(byPath, 1, paths[i].c_str(), int(paths[i].size()), SQLITE_STATIC);
      Check(sqlite3_step(byPath) == SQLITE_ROW && std::uint64_t(sqlite3_column_int64(byPath, 0)) == i + 1,
            "sqlite find by path");
      // A statement that has returned a row must be reset before it can be bound again.
      sqlite3_reset(byPath);
    }
    f.findPath = Seconds(t0, Clock::now());
    t0 = Clock::now();
    for (std::uint32_t i : blockProbe) {
      sqlite3_bind_int64(byBlock, 1, sqlite3_int64(i + 1));
      Check(sqlite3_step(byBlock) == SQLITE_ROW && std::size_t(sqlite3_column_bytes(byBlock, 0)) == paths[i].size(),
            "sqlite find by block");
      sqlite3_reset(byBlock);
    }
    f.findBlock = Seconds(t0, Clock::now());
    sqlite3_finalize(byPath);
    sqlite3_finalize(byBlock);
    sqlite3_close(db);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::size_t finds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  std::uint32_t group = argc > 3 ? std::uint32_t(std::strtoul(argv[3], nullptr, 10)) : 10000;
  std::string folder = argc > 4 ? argv[4] : (std::filesystem::temp_directory_path() / "bench_tablestore").string();
  // The folder is emptied here and deleted at the end, so a folder passed as an argument must hold
  // nothing worth keeping.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  // The fixed seed repeats the same order and probes on each run of one build.
  std::mt19937_64 rng(2024);
  // Unique paths over many folders, appended in random order (the name partition takes them all
  // over its range), block numbers in order (the log partition appends at its end).
  std::vector<std::uint64_t> order(records);
  for (std::size_t i = 0; i < records; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::string> paths;
  paths.reserve(records);
  for (std::size_t i = 0; i < records; ++i) paths.push_back(PathOf(order[i], rng));
  std::vector<std::uint32_t> pathProbe(finds), blockProbe(finds);
  // Probes may repeat and may miss some records. They are drawn once, so both stores answer the
  // same questions.
  for (auto& v : pathProbe) v = std::uint32_t(rng() % records);
  for (auto& v : blockProbe) v = std::uint32_t(rng() % records);

  std::printf("records %zu, finds %zu, appends per commit %u, folder %s\n", records, finds, group, folder.c_str());
  Figures list = RunList(folder, paths, pathProbe, blockProbe, group);
  // "list" as a fifth argument leaves SQLite out (for profiling the list alone).
  bool listOnly = argc > 5 && std::strcmp(argv[5], "list") == 0;
  Figures sql = listOnly ? Figures{} : RunSqlite(folder, paths, pathProbe, blockProbe, group);

  auto rate = [](std::size_t n, double s) { return s > 0 ? double(n) / s : 0.0; };
  std::printf("%-22s %14s %14s %10s\n", "", "file list", "sqlite", "ratio");
  // The ratio is the list's rate over SQLite's, so above 1 the list is faster. It prints 0 when
  // SQLite was not run.
  auto row = [&](const char* name, double a, double b) { std::printf("%-22s %14.0f %14.0f %9.2fx\n", name, a, b, b > 0 ? a / b : 0); };
  row("appends/s", rate(records, list.append), rate(records, sql.append));
  row("finds by path/s", rate(finds, list.findPath), rate(finds, sql.findPath));
  row("finds by block/s", rate(finds, list.findBlock), rate(finds, sql.findBlock));
  // These are seconds, where less is better, so the division is turned round: 0.002 against 0.004
  // prints 2.00x, again in the list's favour.
  std::printf("%-22s %14.4f %14.4f %9.2fx\n", "open + first find (s)", list.open, sql.open,
              list.open > 0 ? sql.open / list.open : 0);
  std::printf("%-22s %14.1f %14.1f\n", "file size (MB)", double(list.size) / 1e6, double(sql.size) / 1e6);
  std::filesystem::remove_all(folder);
  return 0;
}
