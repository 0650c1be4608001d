// The PostgreSQL back-end where it differs from the embedded one: several connections and
// processes at one server, the feed's commit order under concurrent and paused writers, readers
// that LISTEN instead of asking, and rows planted behind the store's back.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "DocStore/DocStore.h"
#include "PgTestDatabase.h"

namespace docstore {
namespace {

using nlohmann::json;
using test::PgTestDatabase;

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PgTestDatabase::Dsn().empty()) GTEST_SKIP() << "no PostgreSQL cluster (KV_PG_DSN); run through scripts/test";
    m_db = std::make_unique<PgTestDatabase>();
    m_store = OpenStore();
    ASSERT_TRUE(m_store);
    ASSERT_TRUE(m_store->CreateContainer("Files", "/id").Ok());
  }

  std::unique_ptr<Store> OpenStore(const Options& options = {}) {
    std::unique_ptr<Store> store;
    Result r = Open(m_db->Endpoint(), "test-key", store, options);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return store;
  }

  // Reads until `count` records came or nothing more is waiting.
  static std::vector<FeedRecord> Drain(FeedReader& feed, std::size_t count = SIZE_MAX) {
    std::vector<FeedRecord> out;
    while (out.size() < count) {
      std::optional<FeedRecord> rec;
      Result r = feed.Next(rec);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      if (!r || !rec) break;
      out.push_back(std::move(*rec));
    }
    return out;
  }

  std::unique_ptr<PgTestDatabase> m_db;
  std::unique_ptr<Store> m_store;
};

TEST_F(PgStore, WritesAndTheirStatuses) {
  Document a;
  ASSERT_TRUE(m_store->Create("Files", json{{"id", "a"}, {"n", 1}}, &a).Ok());
  EXPECT_EQ(32u, a.etag.size());
  Document read;
  ASSERT_TRUE(m_store->Read("Files", "a", "a", read).Ok());
  EXPECT_EQ(a.etag, read.etag);
  EXPECT_EQ(a.lsn, read.lsn);
  EXPECT_EQ(1, read.body["n"]);
  EXPECT_EQ(a.etag, read.body["_etag"]);

  Document b;
  struct Case {
    const char* what;
    Result result;
    Code want;
  } cases[] = {
      {"create of an id that exists", m_store->Create("Files", json{{"id", "a"}}), Code::Conflict},
      {"replace with a stale etag", m_store->Replace("Files", json{{"id", "a"}}, "0123"), Code::Conflict},
      {"replace of an absent id", m_store->Replace("Files", json{{"id", "zz"}}), Code::NotFound},
      {"delete with a stale etag", m_store->Delete("Files", "a", "a", "0123"), Code::Conflict},
      {"delete of an absent id", m_store->Delete("Files", "zz", "zz"), Code::NotFound},
      {"read in another partition", m_store->Read("Files", "a", "b", read), Code::NotFound},
      {"write to a missing container", m_store->Upsert("Nope", json{{"id", "a"}}), Code::NotFound},
      {"body that is no object", m_store->Upsert("Files", json::array({1})), Code::BadDocument},
      {"id with a slash", m_store->Upsert("Files", json{{"id", "a/b"}}), Code::BadDocument},
      {"string the server cannot keep", m_store->Upsert("Files", json{{"id", "nul"}, {"t", std::string("a\0b", 3)}}),
       Code::BadDocument},
      {"container made again with another key path", m_store->CreateContainer("Files", "/pk"),
       Code::PreconditionFailed},
      {"replace with the current etag", m_store->Replace("Files", json{{"id", "a"}, {"n", 2}}, a.etag, &b), Code::Ok},
      {"delete with the current etag", m_store->Delete("Files", "a", "a", b.etag), Code::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.result.code) << c.what << ": " << c.result.Describe();
  EXPECT_EQ(Code::NotFound, m_store->Read("Files", "a", "a", read).code);
  EXPECT_EQ(Code::NotFound, m_store->Read("Files", "nul", "nul", read).code) << "a refused write wrote nothing";
  EXPECT_GT(b.lsn, a.lsn);

  // A batch goes to the server in one call; the body the server refuses is still the one named,
  // and the batch writes nothing.
  const Result batch =
      m_store->CreateAll("Files", {json{{"id", "fine"}}, json{{"id", "nul2"}, {"t", std::string("a\0b", 3)}}});
  EXPECT_EQ(Code::BadDocument, batch.code) << batch.Describe();
  EXPECT_EQ("nul2", batch.document);
  EXPECT_EQ(Code::NotFound, m_store->Read("Files", "fine", "fine", read).code);
}

TEST_F(PgStore, QueriesFilterAndPageInKeyOrder) {
  ASSERT_TRUE(m_store->CreateContainer("Rec", "/vol").Ok());
  for (int i = 0; i < 25; ++i) {
    json body{{"id", "r" + std::to_string(100 + i)}, {"vol", i % 2 ? "B" : "A"}, {"block", i},
              {"path", i % 3 ? "docs/" + std::to_string(i) : "img/" + std::to_string(i)}};
    ASSERT_TRUE(m_store->Upsert("Rec", body).Ok());
  }
  // A field of another type matches no condition and breaks none.
  ASSERT_TRUE(m_store->Upsert("Rec", json{{"id", "odd"}, {"vol", "A"}, {"block", "7"}, {"path", 7}}).Ok());

  auto all = [&](Query q) {
    std::vector<std::string> ids;
    for (int pages = 0; pages < 100; ++pages) {
      QueryPage page;
      Result r = m_store->RunQuery("Rec", q, page);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      for (const Document& d : page.documents) ids.push_back(d.partitionKey + ":" + d.id);
      if (page.continuation.empty()) break;
      q.continuation = page.continuation;
    }
    return ids;
  };
  Query q;
  q.pageSize = 4;
  std::vector<std::string> every = all(q);
  ASSERT_EQ(26u, every.size());
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end())) << "pages come in (partition key, id) order";
  EXPECT_EQ(every.size(), std::set<std::string>(every.begin(), every.end()).size()) << "no document twice";

  q.all = {Condition::Range("/block", 5, 12), Condition::Prefix("/path", "docs/")};
  EXPECT_EQ((std::vector<std::string>{"A:r108", "A:r110", "B:r105", "B:r107", "B:r111"}), all(q));
  q.partitionKey = "B";
  q.all = {Condition::Equal("/block", 7)};
  EXPECT_EQ((std::vector<std::string>{"B:r107"}), all(q));
}

// Every committed write once, in commit order, while two writers race: the per-writer order of
// the feed must be each writer's own, and the numbers follow one another without a hole.
TEST_F(PgStore, FeedHasEveryWriteOnceInCommitOrder) {
  std::unique_ptr<FeedReader> feed;
  ASSERT_TRUE(m_store->OpenFeed("Files", "reader-1", 16, feed).Ok());
  constexpr int kWrites = 150;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([this, w, &finished] {
      std::unique_ptr<Store> store = OpenStore();
      for (int i = 0; i < kWrites; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 10);
        Result r = i % 7 == 6 ? store->Delete("Files", id, id) : store->Upsert("Files", json{{"id", id}, {"seq", i}});
        // A delete of an id not written yet writes nothing.
        EXPECT_TRUE(r.Ok() || r.code == Code::NotFound) << r.Describe();
      }
      ++finished;
    });
  }
  std::vector<FeedRecord> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool last = finished == 2;
    auto got = Drain(*feed);
    seen.insert(seen.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (last && got.empty()) break;
  }
  for (auto& t : writers) t.join();
  ASSERT_FALSE(seen.empty());
  std::map<std::string, int> lastSeq;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) {
      EXPECT_EQ(seen[i - 1].lsn + 1, seen[i].lsn) << "no hole, no overtaking";
    }
    const FeedRecord& r = seen[i];
    ASSERT_TRUE(r.fault.Ok()) << r.fault.Describe();
    if (r.deleted) continue;
    std::string writer = r.id.substr(0, 2);
    int seq = r.body["seq"];
    EXPECT_LT(lastSeq.count(writer) ? lastSeq[writer] : -1, seq) << writer << " in its own order";
    lastSeq[writer] = seq;
  }
  EXPECT_EQ(kWrites - 1, lastSeq["w0"]);
  EXPECT_EQ(lastSeq["w0"], lastSeq["w1"]);
}

// A writer holding the container's counter (paused inside its transaction) is not overtaken: a
// second writer waits, the reader sees neither, and after the commit both in that order.
TEST_F(PgStore, PausedWriterIsNotOvertaken) {
  std::unique_ptr<FeedReader> feed;
  ASSERT_TRUE(m_store->OpenFeed("Files", "reader-1", 8, feed).Ok());
  PGconn* paused = PQconnectdb(PgTestDatabase::Dsn().c_str());
  ASSERT_EQ(CONNECTION_OK, PQstatus(paused));
  const std::string schema = m_db->Schema();
  PGresult* res = PQexec(paused, ("SET search_path = " + schema + "; BEGIN;"
                                  " SELECT * FROM docstore_write('Files', 'upsert', 'first', 'first',"
                                  " '{\"id\":\"first\"}', NULL, 'etag-first')").c_str());
  ASSERT_EQ(PGRES_TUPLES_OK, PQresultStatus(res)) << PQresultErrorMessage(res);
  PQclear(res);

  std::atomic<bool> written{false};
  std::thread second([&] {
    std::unique_ptr<Store> store = OpenStore();
    EXPECT_TRUE(store->Upsert("Files", json{{"id", "second"}}).Ok());
    written = true;
  });
  // The second writer is queued behind the counter row: wait until the server shows it waiting.
  for (int i = 0; i < 500 && m_db->Exec("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(Drain(*feed).empty()) << "nothing committed yet";

  res = PQexec(paused, "COMMIT");
  PQclear(res);
  PQfinish(paused);
  second.join();
  std::vector<FeedRecord> got;
  for (int i = 0; i < 500 && got.size() < 2; ++i) {
    auto more = Drain(*feed);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("first", got[0].id);
  EXPECT_EQ("second", got[1].id);

  // A batch queued the same way: its rows were written before the counter moved under it, and
  // still point at their own versions once it commits after the paused writer.
  paused = PQconnectdb(PgTestDatabase::Dsn().c_str());
  ASSERT_EQ(CONNECTION_OK, PQstatus(paused));
  res = PQexec(paused, ("SET search_path = " + schema + "; BEGIN;"
                        " SELECT * FROM docstore_write('Files', 'upsert', 'fourth', 'fourth',"
                        " '{\"id\":\"fourth\"}', NULL, 'etag-fourth')").c_str());
  ASSERT_EQ(PGRES_TUPLES_OK, PQresultStatus(res)) << PQresultErrorMessage(res);
  PQclear(res);
  std::thread batch([&] {
    std::unique_ptr<Store> store = OpenStore();
    EXPECT_TRUE(store->CreateAll("Files", {json{{"id", "b1"}, {"n", 1}}, json{{"id", "b2"}, {"n", 2}}}).Ok());
  });
  for (int i = 0; i < 500 && m_db->Exec("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  res = PQexec(paused, "COMMIT");
  PQclear(res);
  PQfinish(paused);
  batch.join();
  got.clear();
  for (int i = 0; i < 500 && got.size() < 3; ++i) {
    auto more = Drain(*feed);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("fourth", got[0].id);
  for (int n = 1; n <= 2; ++n) {
    Document d;
    ASSERT_TRUE(m_store->Read("Files", "b" + std::to_string(n), "b" + std::to_string(n), d).Ok());
    EXPECT_EQ(n, d.body["n"]);
    EXPECT_EQ(got[std::size_t(n)].lsn, d.lsn);
  }
}

// The position lives in the server: a reader closed cleanly goes on where it stopped; one that
// dies without closing gets the unsaved tail of its page again, in order, and nothing older.
TEST_F(PgStore, ReaderRestartsCleanlyAndAfterACrash) {
  {
    std::unique_ptr<FeedReader> feed;
    ASSERT_TRUE(m_store->OpenFeed("Files", "site-a", 3, feed).Ok());  // starts at the end
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "d" + std::to_string(i)}}).Ok());
  auto ids = [](const std::vector<FeedRecord>& recs) {
    std::string out;
    for (const FeedRecord& r : recs) out += r.id + " ";
    return out;
  };
  {
    std::unique_ptr<FeedReader> feed;
    ASSERT_TRUE(m_store->OpenFeed("Files", "site-a", 3, feed).Ok());
    EXPECT_EQ("d0 d1 ", ids(Drain(*feed, 2)));
    ASSERT_TRUE(feed->Close().Ok());
  }
  // A process reads d2..d6 (pages of 3: d2-d4 saved when d5 is fetched, d5 and d6 handed out) and
  // is killed.
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    std::unique_ptr<Store> store;
    std::unique_ptr<FeedReader> feed;
    bool ok = Open(m_db->Endpoint(), "test-key", store).Ok() && store->OpenFeed("Files", "site-a", 3, feed).Ok() &&
              Drain(*feed, 5).size() == 5;
    kill(getpid(), SIGKILL);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::unique_ptr<FeedReader> feed;
  ASSERT_TRUE(m_store->OpenFeed("Files", "site-a", 3, feed).Ok());
  EXPECT_EQ("d5 d6 d7 d8 d9 ", ids(Drain(*feed)));
}

// The feed keeps what some known reader has still to read and the versions documents live in,
// and nothing more: a save drops what the reader was the last to pass, a write the version it
// supersedes once everyone has passed it.
TEST_F(PgStore, FeedDropsWhatEveryReaderHasPassedButKeepsLiveVersions) {
  std::unique_ptr<FeedReader> ahead, behind;
  ASSERT_TRUE(m_store->OpenFeed("Files", "ahead", 4, ahead).Ok());
  ASSERT_TRUE(m_store->OpenFeed("Files", "behind", 4, behind).Ok());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "d" + std::to_string(i)}}).Ok());
  for (int v = 2; v <= 4; ++v) ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "d1"}, {"v", v}}).Ok());
  ASSERT_TRUE(m_store->Delete("Files", "d2", "d2").Ok());  // numbers 1-5 the creates, 6-8 d1, 9 d2's tombstone
  auto rows = [this] { return m_db->Exec("SELECT string_agg(lsn::text, ' ' ORDER BY lsn) FROM docstore_feed"); };
  auto lsns = [](const std::vector<FeedRecord>& recs) {
    std::string out;
    for (const FeedRecord& r : recs) out += std::to_string(r.lsn) + " ";
    return out;
  };

  EXPECT_EQ("1 2 3 4 5 6 7 8 9 ", lsns(Drain(*ahead)));
  ASSERT_TRUE(ahead->Close().Ok());
  EXPECT_EQ("1 2 3 4 5 6 7 8 9", rows()) << "the reader behind still needs them all";
  EXPECT_EQ("1 2 3 4 5 ", lsns(Drain(*behind, 5)));
  ASSERT_TRUE(behind->Close().Ok());
  EXPECT_EQ("3 4 5 6 7 8 9", rows()) << "d1's first version and d2's last went; d3-d5 live in theirs";

  behind.reset();
  ASSERT_TRUE(m_store->OpenFeed("Files", "behind", 4, behind).Ok());
  std::vector<FeedRecord> rest = Drain(*behind);
  EXPECT_EQ("6 7 8 9 ", lsns(rest));
  ASSERT_EQ(4u, rest.size());
  EXPECT_EQ(4, rest[2].body["v"]);
  EXPECT_TRUE(rest[3].deleted);
  ASSERT_TRUE(behind->Close().Ok());
  EXPECT_EQ("3 4 5 8", rows()) << "one version per live document";

  // Everyone has passed d3's version: the write that supersedes it drops it. A reader that
  // arrives now starts at the end and keeps the new versions until it passes them.
  std::unique_ptr<FeedReader> late;
  ASSERT_TRUE(m_store->OpenFeed("Files", "late", 4, late).Ok());
  ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "d3"}, {"v", 2}}).Ok());
  ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "d3"}, {"v", 3}}).Ok());
  EXPECT_EQ("4 5 8 10 11", rows());
  for (const char* id : {"d1", "d3", "d4", "d5"}) {
    Document d;
    EXPECT_TRUE(m_store->Read("Files", id, id, d).Ok()) << id;
  }
  QueryPage page;
  ASSERT_TRUE(m_store->RunQuery("Files", Query{}, page).Ok());
  EXPECT_EQ(4u, page.documents.size());
  EXPECT_TRUE(page.faults.empty());
  EXPECT_EQ("10 11 ", lsns(Drain(*late)));
}

// Once the feed ran dry, asking again costs no query until a write is committed: the table is
// locked away from every reader, and the ask must still come back at once.
TEST_F(PgStore, IdleReaderAsksTheServerNothing) {
  Options quick;
  quick.busyTimeoutMs = 300;  // a query on the locked table would fail after this
  std::unique_ptr<Store> store = OpenStore(quick);
  std::unique_ptr<FeedReader> feed;
  ASSERT_TRUE(store->OpenFeed("Files", "idle", 8, feed).Ok());
  EXPECT_TRUE(Drain(*feed).empty());

  PGconn* locker = PQconnectdb(PgTestDatabase::Dsn().c_str());
  PGresult* res = PQexec(locker, ("SET search_path = " + m_db->Schema() +
                                  "; BEGIN; LOCK TABLE docstore_feed, docstore_readers IN ACCESS EXCLUSIVE MODE").c_str());
  ASSERT_EQ(PGRES_COMMAND_OK, PQresultStatus(res)) << PQresultErrorMessage(res);
  PQclear(res);
  for (int i = 0; i < 20; ++i) {
    std::optional<FeedRecord> rec;
    Result r = feed->Next(rec);
    ASSERT_TRUE(r.Ok()) << "an idle ask went to the server: " << r.Describe();
    EXPECT_FALSE(rec);
  }
  res = PQexec(locker, "COMMIT");
  PQclear(res);
  PQfinish(locker);

  ASSERT_TRUE(m_store->Upsert("Files", json{{"id", "new"}}).Ok());
  std::vector<FeedRecord> got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    got = Drain(*feed);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(1u, got.size()) << "the notification woke the reader";
  EXPECT_EQ("new", got[0].id);
}

// Racing processes at one server (one connection each): the schema and a container are made once
// for all; one etag replaces once; one id is created once; a free lock goes to one claimant.
TEST_F(PgStore, RacesHaveOneWinner) {
  constexpr int kRacers = 4;
  PgTestDatabase fresh;  // tables not made yet: every racer's Open makes them
  std::vector<std::unique_ptr<Store>> stores(kRacers);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kRacers; ++i) {
      ts.emplace_back([&, i] {
        Result r = Open(fresh.Endpoint(), "k", stores[i]);
        EXPECT_TRUE(r.Ok()) << r.Describe();
        if (r) r = stores[i]->CreateContainer("Files", "/id");
        EXPECT_TRUE(r.Ok()) << r.Describe();
      });
    }
    for (auto& t : ts) t.join();
  }
  for (auto& s : stores) ASSERT_TRUE(s);
  EXPECT_EQ("1", fresh.Exec("SELECT count(*) FROM docstore_containers"));

  Document doc;
  ASSERT_TRUE(stores[0]->Create("Files", json{{"id", "shared"}, {"round", -1}}, &doc).Ok());
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> won{0}, lost{0}, created{0}, granted{0};
    std::vector<std::string> holders(kRacers);
    std::vector<std::thread> ts;
    for (int i = 0; i < kRacers; ++i) {
      ts.emplace_back([&, i] {
        Result r = stores[i]->Replace("Files", json{{"id", "shared"}, {"round", round}, {"by", i}}, doc.etag);
        (r.Ok() ? won : lost) += 1;
        EXPECT_TRUE(r.Ok() || r.code == Code::Conflict) << r.Describe();
        if (stores[i]->Create("Files", json{{"id", "c" + std::to_string(round)}, {"by", i}}).Ok()) ++created;
        LockHolding h;
        r = stores[i]->ClaimLock("Files", "lock-" + std::to_string(round), "0000000" + std::to_string(i + 1),
                                 json{{"share", 7}}, h);
        if (r.Ok()) ++granted;
        EXPECT_TRUE(r.Ok() || r.code == Code::Conflict) << r.Describe();
        holders[i] = h.holder;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(1, won);
    EXPECT_EQ(kRacers - 1, lost);
    EXPECT_EQ(1, created);
    EXPECT_EQ(1, granted);
    EXPECT_EQ(1u, std::set<std::string>(holders.begin(), holders.end()).size()) << "every reply names the one holder";
    ASSERT_TRUE(stores[0]->Read("Files", "shared", "shared", doc).Ok());
    EXPECT_EQ(round, doc.body["round"]);
  }
}

// Leases run on the server's clock: a holder that stops renewing loses the lock when the lease
// lapses, not before; renewal and a second claim keep the etag; a stale release changes nothing.
TEST_F(PgStore, LocksLeaseOnTheServersClock) {
  Options shortLease;
  shortLease.lockLeaseMs = 400;
  std::unique_ptr<Store> a = OpenStore(shortLease), b = OpenStore(shortLease);
  LockHolding ha, hb;
  ASSERT_TRUE(a->ClaimLock("Files", "lock-x", "0000000A", json{{"share", 1}}, ha).Ok());
  LockHolding again;
  ASSERT_TRUE(a->ClaimLock("Files", "lock-x", "0000000A", json{{"share", 3}}, again).Ok());
  EXPECT_EQ(ha.etag, again.etag);
  EXPECT_EQ(1, again.data["share"]) << "a renewal keeps the holding's data";
  EXPECT_EQ(Code::Conflict, b->ClaimLock("Files", "lock-x", "0000000B", json::object(), hb).code);
  EXPECT_EQ("0000000A", hb.holder);
  EXPECT_FALSE(b->ClaimLock("Files", "lock-y", "00000000", json::object(), hb).Ok()) << "identity 00000000 cannot claim";
  ASSERT_TRUE(b->ReleaseLock("Files", "lock-x", "not-the-etag").Ok());
  LockHolding now;
  ASSERT_TRUE(b->ReadLock("Files", "lock-x", now).Ok());
  EXPECT_EQ("0000000A", now.holder);

  // A stops renewing; B is refused until the lease lapses, then granted with a new etag.
  auto start = std::chrono::steady_clock::now();
  Result r;
  while ((r = b->ClaimLock("Files", "lock-x", "0000000B", json::object(), hb)).code == Code::Conflict &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r.Ok()) << r.Describe();
  EXPECT_GE(hb.expiresMs - now.expiresMs, 0);
  EXPECT_NE(ha.etag, hb.etag);
  ASSERT_TRUE(b->RenewLocks("Files", "0000000B").Ok());
  ASSERT_TRUE(b->ReleaseLock("Files", "lock-x", hb.etag).Ok());
  EXPECT_EQ(Code::NotFound, b->ReadLock("Files", "lock-x", now).code);
}

// Rows written behind the store's back (psql) that break the document rules: a read names the
// document and field, a query skips them into its faults, the feed hands them over marked and
// goes on with the next record.
TEST_F(PgStore, PlantedRowsAreFaultsNotCrashes) {
  std::unique_ptr<FeedReader> feed;
  ASSERT_TRUE(m_store->OpenFeed("Files", "r", 8, feed).Ok());
  for (const char* id : {"array", "other-id", "number-id", "good"}) {
    ASSERT_TRUE(m_store->Upsert("Files", json{{"id", id}}).Ok());
  }
  m_db->Exec("UPDATE docstore_feed SET body = '[1]' WHERE id = 'array';"
             "UPDATE docstore_feed SET body = '{\"id\":\"someone-else\"}' WHERE id = 'other-id';"
             "UPDATE docstore_feed SET body = '{\"id\":5}' WHERE id = 'number-id';");
  struct Case {
    const char* id;
    const char* field;
  } cases[] = {{"array", "body"}, {"other-id", "id"}, {"number-id", "id"}};
  for (const Case& c : cases) {
    Document d;
    Result r = m_store->Read("Files", c.id, c.id, d);
    EXPECT_EQ(Code::BadDocument, r.code) << c.id;
    EXPECT_EQ(c.id, r.document);
    EXPECT_EQ(c.field, r.field) << c.id;
  }
  QueryPage page;
  ASSERT_TRUE(m_store->RunQuery("Files", Query{}, page).Ok());
  ASSERT_EQ(1u, page.documents.size());
  EXPECT_EQ("good", page.documents[0].id);
  EXPECT_EQ(3u, page.faults.size());
  std::vector<FeedRecord> recs = Drain(*feed);
  ASSERT_EQ(4u, recs.size());
  EXPECT_FALSE(recs[0].fault.Ok());
  EXPECT_EQ("[1]", recs[0].text);
  EXPECT_TRUE(recs[3].fault.Ok());
  EXPECT_EQ("good", recs[3].body["id"]);
}

// Failing opens say why, and never show the key.
TEST_F(PgStore, OpenFailuresAreClearAndKeepTheKeySecret) {
  const std::string key = "the-secret-key-9f8e";
  std::string missingSchema = m_db->Endpoint();
  missingSchema.replace(missingSchema.find(m_db->Schema()), m_db->Schema().size(), "no_such_schema");
  std::string closedPort = "postgresql://kv@127.0.0.1:1/postgres";
  struct Case {
    std::string endpoint;
    const char* says;
  } cases[] = {{missingSchema, "schema"}, {closedPort, "connect"}};
  for (const Case& c : cases) {
    std::unique_ptr<Store> store;
    Result r = Open(c.endpoint, key, store);
    EXPECT_EQ(Code::StoreError, r.code) << c.endpoint;
    EXPECT_NE(std::string::npos, r.text.find(c.says)) << r.text;
    EXPECT_EQ(std::string::npos, r.Describe().find(key)) << r.Describe();
    EXPECT_FALSE(store);
  }
}

}  // namespace
}  // namespace docstore
