// Cases every back-end passes: documents and etags, bad input, queries, the change feed (also over
// racing writer processes, a paused writer and a killed reader), leased locks, and rows planted
// behind the store's back.
#pragma once

#include "Conformance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace docstore::test {

// Six random bytes as twelve hex digits, added to names so that runs sharing one store do not meet
// each other's containers. When getrandom gives fewer bytes the result is the constant "fixed",
// and such names then repeat from run to run.
inline std::string RandomSuffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "fixed";
  // Twelve digits and the terminator. Each snprintf below writes two digits and a zero byte, and
  // the next call overwrites that zero, so only the last one stays.
  char text[13];
  for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

namespace {

using nlohmann::json;

// Child processes started together (each waits for the parent's word), each writing lines to the
// parent. A child never uses the parent's store: it opens its own, as another program would.
class Processes {
 public:
  using Body = std::function<void(int index, FILE* out)>;

  // Forks the children, each with an output pipe of its own and all sharing one "go" pipe they
  // block on. Go must be called before anything waits for their output or their end. An assertion
  // that fails here only leaves this method; the calling test runs on.
  void Start(int count, const Body& body) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    for (int i = 0; i < count; ++i) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A pipe reports its end only when every copy of its write end is closed. Were the child
        // to keep this copy, its own read below would never return.
        close(go[1]);
        close(out[0]);
        char c;
        // The parent never writes a byte: read returns 0 once Go closes the last write end, and
        // that end of file is the starting signal for all children at once.
        while (read(go[0], &c, 1) > 0) {
        }
        FILE* stream = fdopen(out[1], "w");
        // A stream on a pipe is fully buffered by default. Line buffering hands each line over
        // when it ends, which the kill test needs, since it reads from a child that never exits by
        // itself.
        setvbuf(stream, nullptr, _IOLBF, 0);
        body(i, stream);
        fflush(stream);
        // _exit runs no exit handlers or static destructors and does not flush stdio buffers
        // copied from the parent, so the child cannot repeat the parent's work or output. It also
        // keeps the child from returning into the test. Its own stream therefore has to be flushed
        // just before.
        _exit(0);
      }
      // Without this the parent would hold a write end itself and ReadLine would never see the
      // child's end. Closing it before the next fork also keeps later children from inheriting it.
      close(out[1]);
      m_children.push_back({pid, out[0]});
    }
    close(go[0]);
    m_go = go[1];
  }
  // Releases the children by closing the write end. The -1 makes a second call do nothing, which
  // the destructor relies on.
  void Go() {
    if (m_go >= 0) close(m_go);
    m_go = -1;
  }
  // Reads one line of child i (empty at its end).
  std::string ReadLine(int i) {
    // Reads a byte at a time so that nothing past the newline is taken and lost to the next call.
    // It blocks until the child writes or ends; a last line without a newline is returned as it
    // is.
    std::string line;
    char c;
    while (read(m_children[i].out, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // An empty line counts as the end, so a child must not print blank lines in the middle of its
  // output. A child whose pipe fills up while another is being read just waits for its turn.
  std::vector<std::string> ReadAll(int i) {
    std::vector<std::string> lines;
    for (std::string line = ReadLine(i); !line.empty(); line = ReadLine(i)) lines.push_back(line);
    return lines;
  }
  // Only sends the signal. The child stays in the list, so Wait still has to collect it, and Wait
  // then returns false because the child did not exit normally.
  void Kill(int i) { kill(m_children[i].pid, SIGKILL); }
  // Waits for every child; true when each ended normally with status 0.
  bool Wait() {
    bool clean = true;
    for (Child& child : m_children) {
      int status = 0;
      waitpid(child.pid, &status, 0);
      // The result is combined after waitpid, so one failed child does not stop the others from
      // being collected and their pipes closed.
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      close(child.out);
    }
    // With the list empty, the destructor finds nothing left to kill or wait for after a test has
    // called Wait itself.
    m_children.clear();
    return clean;
  }
  ~Processes() {
    // A test that leaves early on a failed assertion may have children still blocked or paused.
    // The kill comes before Wait so that waiting for them cannot hang.
    Go();
    for (Child& child : m_children) kill(child.pid, SIGKILL);
    Wait();
  }

 private:
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> m_children;
  // Write end of the shared go pipe, or -1 when there is none to close.
  int m_go = -1;
};

// Assertions made in a forked child never reach the parent's test result, so a failed open is
// written as a line instead and turns up where the parent reads that child's output. Callers test
// the returned pointer before using it.
std::unique_ptr<Store> OpenInChild(const std::string& endpoint, const std::string& key, FILE* out,
                                   const Options& options = {}) {
  std::unique_ptr<Store> store;
  Result result = Open(endpoint, key, store, options);
  if (!result) std::fprintf(out, "open failed %s\n", result.Describe().c_str());
  return store;
}

// Reads a feed until `count` records came or it runs dry `dryLimit` times in a row.
std::vector<FeedRecord> Drain(FeedReader& feed, std::size_t count, int dryLimit = 1) {
  std::vector<FeedRecord> records;
  int dry = 0;
  while (records.size() < count && dry < dryLimit) {
    std::optional<FeedRecord> record;
    Result result = feed.Next(record);
    // An EXPECT, as the ASSERT macros need a function returning void. The break below does the
    // stopping, and the records read so far are still returned.
    EXPECT_TRUE(result.Ok()) << result.Describe();
    if (!result) break;
    if (record) {
      records.push_back(std::move(*record));
      dry = 0;
    } else {
      ++dry;
      // No sleep after the last dry answer: with the default limit of 1, the first empty answer
      // ends the reading at once.
      if (dry < dryLimit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return records;
}

// The id given here replaces an "id" among the fields. The fields are taken by value, so the
// caller's object is left alone. A list such as {{"n", 1}} becomes the object {"n": 1}.
json Doc(const std::string& id, json fields = json::object()) {
  fields["id"] = id;
  return fields;
}

}  // namespace

TYPED_TEST_P(DocStoreConformance, DocumentsCarryEtagsAndRefuseStaleWrites) {
  Store& s = *this->store;
  const std::string& c = this->container;
  Document first;
  // The body brings an "_etag" of its own, and the check on the returned body below shows that the
  // store's etag takes its place.
  ASSERT_EQ(s.Create(c, Doc("a", {{"n", 1}, {"_etag", "forged"}}), &first).code, Code::Ok);
  EXPECT_FALSE(first.etag.empty());
  EXPECT_LE(first.etag.size(), 64u);
  EXPECT_EQ(first.body["_etag"], first.etag);
  EXPECT_GT(first.lsn, 0);
  EXPECT_GT(first.ts, 1600000000);

  Document read;
  ASSERT_EQ(s.Read(c, "a", "a", read).code, Code::Ok);
  EXPECT_EQ(read.etag, first.etag);
  EXPECT_EQ(read.body["n"], 1);
  EXPECT_EQ(read.body["_lsn"], first.lsn);

  EXPECT_EQ(s.Create(c, Doc("a", {{"n", 2}})).code, Code::Conflict);
  Document second;
  ASSERT_EQ(s.Replace(c, Doc("a", {{"n", 2}}), first.etag, &second).code, Code::Ok);
  EXPECT_NE(second.etag, first.etag);
  EXPECT_GT(second.lsn, first.lsn);
  // The first etag went stale with the replace above, so a replace and a delete carrying it must
  // both be refused and leave n at 2.
  EXPECT_EQ(s.Replace(c, Doc("a", {{"n", 3}}), first.etag).code, Code::Conflict);
  EXPECT_EQ(s.Delete(c, "a", "a", first.etag).code, Code::Conflict);
  ASSERT_EQ(s.Read(c, "a", "a", read).code, Code::Ok);
  EXPECT_EQ(read.body["n"], 2) << "a refused write changed nothing";

  // Replace needs an existing document even when no etag is given, while Upsert makes "b" when
  // absent and overwrites it when present.
  EXPECT_EQ(s.Replace(c, Doc("b")).code, Code::NotFound);
  Document upserted;
  ASSERT_EQ(s.Upsert(c, Doc("b", {{"v", "x"}}), &upserted).code, Code::Ok);
  ASSERT_EQ(s.Upsert(c, Doc("b", {{"v", "y"}})).code, Code::Ok);
  ASSERT_EQ(s.Read(c, "b", "b", read).code, Code::Ok);
  EXPECT_EQ(read.body["v"], "y");
  EXPECT_NE(read.etag, upserted.etag);

  ASSERT_EQ(s.Delete(c, "a", "a", second.etag).code, Code::Ok);
  EXPECT_EQ(s.Read(c, "a", "a", read).code, Code::NotFound);
  EXPECT_EQ(s.Delete(c, "a", "a").code, Code::NotFound);
  EXPECT_EQ(s.Read("missing" + RandomSuffix(), "a", "a", read).code, Code::NotFound);
}

TYPED_TEST_P(DocStoreConformance, ContainersAreMadeOnceWithTheirPartitionKeyPath) {
  Store& s = *this->store;
  // Making a container again with the same path is fine; only another path is refused, since the
  // path of an existing container is fixed.
  EXPECT_EQ(s.CreateContainer(this->container, "/id").code, Code::Ok);
  EXPECT_EQ(s.CreateContainer(this->container, "/VolumeId").code, Code::PreconditionFailed);
  EXPECT_EQ(s.CreateContainer("bad name", "/id").code, Code::StoreError);

  // A container keyed by another field: the key is that field's value, strings or integers.
  std::string records = "r" + RandomSuffix();
  ASSERT_EQ(s.CreateContainer(records, "/Volume/Id").code, Code::Ok);
  std::string path;
  ASSERT_EQ(s.GetPartitionKeyPath(records, path).code, Code::Ok);
  EXPECT_EQ(path, "/Volume/Id");
  // The integer key 42 is addressed as the text "42" when reading. The two documents share the id
  // "x" and are told apart by their partition, "42" or "v2".
  ASSERT_EQ(s.Create(records, Doc("x", {{"Volume", {{"Id", 42}}}})).code, Code::Ok);
  ASSERT_EQ(s.Create(records, Doc("x", {{"Volume", {{"Id", "v2"}}}})).code, Code::Ok) << "same id, other partition";
  Document read;
  EXPECT_EQ(s.Read(records, "x", "42", read).code, Code::Ok);
  EXPECT_EQ(s.Read(records, "x", "v2", read).code, Code::Ok);
  EXPECT_EQ(s.Read(records, "x", "v3", read).code, Code::NotFound);

  // Racing processes make one container.
  Processes procs;
  std::string raced = "race" + RandomSuffix();
  std::string endpoint = this->endpoint;
  // Capturing by reference works across fork because the child has its own copy of the parent's
  // memory. Processes that find the container already made must get "ok" too, not a conflict.
  procs.Start(4, [&](int, FILE* out) {
    auto store = OpenInChild(endpoint, TypeParam::Key(), out);
    if (store) std::fprintf(out, "%s\n", CodeName(store->CreateContainer(raced, "/id").code));
  });
  procs.Go();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(procs.ReadLine(i), "ok");
  EXPECT_TRUE(procs.Wait());
}

TYPED_TEST_P(DocStoreConformance, BadInputIsRefusedNamingDocumentAndFieldAndWritesNothing) {
  Store& s = *this->store;
  const std::string& c = this->container;
  std::unique_ptr<FeedReader> feed;
  // Opened before any of the bad writes, so that whatever slipped through would show in the drain
  // at the end of the test.
  ASSERT_EQ(s.OpenFeed(c, "watcher", 16, feed).code, Code::Ok);

  // One refused body and what the result must name. An empty document means the document is not
  // checked, as in cases where the body gives no usable id.
  struct Case {
    const char* what;
    json body;
    const char* document;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array({1, 2}), "", "body"},
      {"no id", json{{"n", 1}}, "", "id"},
      {"id a number", json{{"id", 7}}, "", "id"},
      {"empty id", Doc(""), "", "id"},
      {"256-character id", Doc(std::string(256, 'x')), "", "id"},
      {"id with /", Doc("a/b"), "a/b", "id"},
      {"id with \\", Doc("a\\b"), "a\\b", "id"},
      {"id with ?", Doc("a?b"), "a?b", "id"},
      {"id with #", Doc("a#b"), "a#b", "id"},
      {"text not UTF-8", Doc("u", {{"t", std::string("\xff\xfe")}}), "u", "body"},
      {"over the size limit", Doc("big", {{"t", std::string(2u << 20, 'x')}}), "big", "body"},
  };
  for (const Case& k : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      // The three write calls must refuse alike. None of these documents exists, so a Replace that
      // answers BadDocument and not NotFound shows that the body is checked first.
      Result result = kind == 0 ? s.Create(c, k.body) : kind == 1 ? s.Upsert(c, k.body) : s.Replace(c, k.body);
      EXPECT_EQ(result.code, Code::BadDocument) << k.what;
      EXPECT_EQ(result.field, k.field) << k.what;
      if (*k.document) {
        EXPECT_EQ(result.document, k.document) << k.what;
      }
    }
  }
  // 255 characters (not bytes) is the longest id.
  std::string longest;
  // Each round adds one character of two bytes in UTF-8, so the id has 255 characters in 510
  // bytes. It is accepted, and one more "x" makes 256 characters and is refused.
  for (int i = 0; i < 255; ++i) longest += "\xc3\xa9";
  EXPECT_EQ(s.Create(c, Doc(longest)).code, Code::Ok);
  EXPECT_EQ(s.Create(c, Doc(longest + "x")).code, Code::BadDocument);

  // A container keyed by another field refuses documents without a usable value there.
  std::string keyed = "k" + RandomSuffix();
  ASSERT_EQ(s.CreateContainer(keyed, "/Site").code, Code::Ok);
  // In turn: no value, a boolean, a fraction and an empty string. The result names the partition
  // key path as the field, not "id".
  for (const json& body : {Doc("p"), Doc("p", {{"Site", true}}), Doc("p", {{"Site", 1.5}}), Doc("p", {{"Site", ""}})}) {
    Result result = s.Upsert(keyed, body);
    EXPECT_EQ(result.code, Code::BadDocument) << body.dump();
    EXPECT_EQ(result.field, "/Site");
    EXPECT_EQ(result.document, "p");
  }

  // Asks for more than the one expected record, so that a second one would be seen.
  std::vector<FeedRecord> records = Drain(*feed, 10);
  ASSERT_EQ(records.size(), 1u) << "only the one good write reached the feed";
  EXPECT_EQ(records[0].id, longest);
}

TYPED_TEST_P(DocStoreConformance, QueriesMatchConditionsAndPageByKey) {
  Store& s = *this->store;
  const std::string& c = this->container;
  for (int i = 0; i < 25; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%02d", i);
    // Documents f00 to f24: odd numbers are "odd", and Live is false for 0, 5, 10, 15 and 20. The
    // cases below count on these values.
    json body = Doc(id, {{"Kind", i % 2 ? "odd" : "even"}, {"Size", i}, {"Name", std::string("dir/") + id},
                         {"Live", i % 5 != 0}});
    ASSERT_EQ(s.Create(c, body).code, Code::Ok);
  }
  // A value that would be SQL if spliced is only ever a value.
  ASSERT_EQ(s.Create(c, Doc("quote", {{"Kind", "x' OR '1'='1"}, {"Size", -1}})).code, Code::Ok);

  // Runs a query to its end and gives the ids in the order received. The query is taken by copy,
  // so the continuation set between pages does not leak into the caller's. The limit of 100 pages
  // ends the loop should a continuation never become empty.
  auto ids = [&](Query q) {
    std::vector<std::string> out;
    for (int pages = 0; pages < 100; ++pages) {
      QueryPage page;
      Result result = s.RunQuery(c, q, page);
      EXPECT_TRUE(result.Ok()) << result.Describe();
      EXPECT_LE(page.documents.size(), q.pageSize);
      for (const Document& d : page.documents) out.push_back(d.id);
      if (page.continuation.empty() || !result) break;
      q.continuation = page.continuation;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Condition> all;
    std::vector<std::string> expect;
  };
  // Both ends of a range count: odd sizes from 10 to 15 are 11, 13 and 15. Live false up to 12
  // gives 0, 5 and 10; "quote" has size -1 but no Live field, so it stays out.
  const std::vector<Case> cases = {
      {"equal string and range", {Condition::Equal("/Kind", "odd"), Condition::Range("/Size", 10, 15)},
       {"f11", "f13", "f15"}},
      {"prefix", {Condition::Prefix("/Name", "dir/f2")}, {"f20", "f21", "f22", "f23", "f24"}},
      {"equal number", {Condition::Equal("/Size", 7)}, {"f07"}},
      {"equal boolean", {Condition::Equal("/Live", false), Condition::Range("/Size", std::nullopt, 12)},
       {"f00", "f05", "f10"}},
      {"spliced text is a value", {Condition::Equal("/Kind", "x' OR '1'='1")}, {"quote"}},
      {"no such field", {Condition::Equal("/Nothing", 1)}, {}},
      {"string is not a number", {Condition::Range("/Kind", 0, 100)}, {}},
  };
  for (const Case& k : cases) {
    Query q;
    q.all = k.all;
    // Small enough that the longer results cross pages: the five prefix matches need at least
    // three, so conditions and continuations are tried together.
    q.pageSize = 2;
    EXPECT_EQ(ids(q), k.expect) << k.what;
  }
  Query all;
  all.pageSize = 4;
  std::vector<std::string> everything = ids(all);
  // The 25 numbered documents and "quote".
  EXPECT_EQ(everything.size(), 26u);
  EXPECT_TRUE(std::is_sorted(everything.begin(), everything.end()));
  EXPECT_EQ(std::set<std::string>(everything.begin(), everything.end()).size(), 26u) << "no page repeats one";

  Query huge;
  // The largest value there is: adding even one to it wraps round to 0.
  huge.pageSize = std::numeric_limits<std::size_t>::max();
  QueryPage whole;
  ASSERT_EQ(s.RunQuery(c, huge, whole).code, Code::Ok);
  EXPECT_EQ(whole.documents.size(), 26u) << "a page size past any limit is cut, not wrapped";

  Query one;
  // This container is keyed by /id, so a partition key names a single document.
  one.partitionKey = "f03";
  EXPECT_EQ(ids(one), std::vector<std::string>{"f03"});

  QueryPage page;
  Query bad;
  bad.continuation = "not mine";
  EXPECT_EQ(s.RunQuery(c, bad, page).code, Code::BadDocument);
  // Starts from a fresh query, so that the refusal below comes from the quote in the path and not
  // from the bad continuation left over.
  bad = Query{};
  bad.all = {Condition::Equal("/a\"b", 1)};
  EXPECT_EQ(s.RunQuery(c, bad, page).code, Code::BadDocument);
}

TYPED_TEST_P(DocStoreConformance, FeedGivesEveryWriteOnceInOrderAndKeepsItsPlace) {
  Store& s = *this->store;
  const std::string& c = this->container;
  ASSERT_EQ(s.Create(c, Doc("before")).code, Code::Ok);
  std::unique_ptr<FeedReader> feed;
  // A page size of 3 makes the ten records below span several pages, so order and completeness are
  // checked across page borders.
  ASSERT_EQ(s.OpenFeed(c, "site-1", 3, feed).code, Code::Ok);
  EXPECT_TRUE(Drain(*feed, 1).empty()) << "a new reader starts at the end";

  Document d;
  ASSERT_EQ(s.Create(c, Doc("x", {{"v", 1}}), &d).code, Code::Ok);
  ASSERT_EQ(s.Upsert(c, Doc("x", {{"v", 2}})).code, Code::Ok);
  ASSERT_EQ(s.Delete(c, "x", "x").code, Code::Ok);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(s.Upsert(c, Doc("y", {{"v", i}})).code, Code::Ok);

  std::vector<FeedRecord> records = Drain(*feed, 100);
  // One create, one upsert, one delete and seven upserts of "y". A feed that kept only the latest
  // state of each document would give fewer.
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0].body["v"], 1);
  EXPECT_EQ(records[0].lsn, d.lsn);
  EXPECT_EQ(records[1].body["v"], 2);
  // A deletion is a record of its own, and its body still carries the id.
  EXPECT_TRUE(records[2].deleted);
  EXPECT_EQ(records[2].id, "x");
  EXPECT_EQ(records[2].body["id"], "x");
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].lsn, records[i - 1].lsn);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(records[3 + i].body["v"], i);

  // A clean restart repeats nothing and misses nothing.
  ASSERT_EQ(s.Upsert(c, Doc("z", {{"v", 0}})).code, Code::Ok);
  ASSERT_EQ(s.Upsert(c, Doc("z", {{"v", 1}})).code, Code::Ok);
  // Takes only one of the two records waiting. Close must then save the place right after it, even
  // in the middle of a page, as the reopened reader gives just the second one.
  records = Drain(*feed, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body["v"], 0);
  ASSERT_EQ(feed->Close().code, Code::Ok);
  feed.reset();
  ASSERT_EQ(s.OpenFeed(c, "site-1", 3, feed).code, Code::Ok);
  records = Drain(*feed, 100);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body["v"], 1);

  // Another reader identity keeps its own place.
  std::unique_ptr<FeedReader> other;
  // A name opened for the first time starts at the end, so "site-2" sees none of the earlier
  // writes. Each of the two readers then gets "w" once, and neither takes it from the other.
  ASSERT_EQ(s.OpenFeed(c, "site-2", 3, other).code, Code::Ok);
  ASSERT_EQ(s.Upsert(c, Doc("w")).code, Code::Ok);
  EXPECT_EQ(Drain(*other, 100).size(), 1u);
  EXPECT_EQ(Drain(*feed, 100).size(), 1u);
  EXPECT_EQ(s.OpenFeed(c, "", 3, other).code, Code::BadDocument);
  EXPECT_EQ(s.OpenFeed(c, "site-3", 0, other).code, Code::BadDocument);
}

TYPED_TEST_P(DocStoreConformance, BatchCreatesAllOrNoneAndARepeatChangesNothing) {
  Store& s = *this->store;
  const std::string& c = this->container;
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(s.OpenFeed(c, "site-1", 10, feed).code, Code::Ok);
  const std::vector<json> batch{Doc("b1", {{"n", 1}, {"t", "x"}}), Doc("b2", {{"n", 2}}), Doc("b3", {{"n", 3}})};
  ASSERT_EQ(s.CreateAll(c, batch).code, Code::Ok);
  std::vector<FeedRecord> records = Drain(*feed, 100);
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].body["n"], i + 1);

  // Sent again (an answer lost on the way back): nothing changes, nothing new on the feed, the
  // member order of a body does not matter.
  Document before;
  ASSERT_EQ(s.Read(c, "b1", "b1", before).code, Code::Ok);
  // The second and third bodies are unchanged and the first has its members swapped, so the whole
  // batch counts as a repeat.
  ASSERT_EQ(s.CreateAll(c, {Doc("b1", {{"t", "x"}, {"n", 1}}), batch[1], batch[2]}).code, Code::Ok);
  EXPECT_TRUE(Drain(*feed, 100).empty());
  Document after;
  ASSERT_EQ(s.Read(c, "b1", "b1", after).code, Code::Ok);
  EXPECT_EQ(after.etag, before.etag);

  // One document that differs from the stored one refuses the whole batch, new ones included.
  Result r = s.CreateAll(c, {Doc("b4"), Doc("b2", {{"n", 20}})});
  EXPECT_EQ(r.code, Code::Conflict);
  // The conflict text has to name the document that caused it, as the batch holds others that are
  // fine.
  EXPECT_NE(r.text.find("b2"), std::string::npos) << r.text;
  Document d;
  EXPECT_EQ(s.Read(c, "b4", "b4", d).code, Code::NotFound);
  ASSERT_EQ(s.Read(c, "b2", "b2", d).code, Code::Ok);
  EXPECT_EQ(d.body["n"], 2);
  // Bad input writes nothing either.
  EXPECT_EQ(s.CreateAll(c, {Doc("b5"), json{{"id", 7}}}).code, Code::BadDocument);
  EXPECT_EQ(s.Read(c, "b5", "b5", d).code, Code::NotFound);
  // The same new id twice in one batch: the same body once, another refused.
  EXPECT_EQ(s.CreateAll(c, {Doc("b6"), Doc("b6")}).code, Code::Ok);
  EXPECT_EQ(s.CreateAll(c, {Doc("b7", {{"n", 1}}), Doc("b7", {{"n", 2}})}).code, Code::Conflict);
  EXPECT_EQ(s.Read(c, "b7", "b7", d).code, Code::NotFound);
  // Everything since the first batch is drained here: b4, b5 and b7 left nothing behind, and the
  // doubled b6 made a single record.
  records = Drain(*feed, 100);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "b6");
  EXPECT_EQ(s.CreateAll(c, {}).code, Code::Ok);
}

TYPED_TEST_P(DocStoreConformance, FeedAfterKillGivesOnlyTheUnsavedTailAgain) {
  const std::string& c = this->container;
  std::string endpoint = this->endpoint;
  {
    // Opening and closing once saves a place for "killed" before the ten writes. Otherwise the
    // child's open would be the first under this name and start after them.
    std::unique_ptr<FeedReader> start;
    ASSERT_EQ(this->store->OpenFeed(c, "killed", 3, start).code, Code::Ok);
    ASSERT_EQ(start->Close().code, Code::Ok);
  }
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(this->store->Upsert(c, Doc("d", {{"n", i}})).code, Code::Ok);

  // The reader takes seven records in pages of three and is killed holding the seventh: pages
  // were saved when the fourth and the seventh were fetched, so 1-6 are taken and 7 is not.
  Processes procs;
  procs.Start(1, [&](int, FILE* out) {
    auto store = OpenInChild(endpoint, TypeParam::Key(), out);
    std::unique_ptr<FeedReader> feed;
    if (!store || !store->OpenFeed(c, "killed", 3, feed)) return;
    // Only real records count towards the seven; an empty answer just asks again.
    for (int got = 0; got < 7;) {
      std::optional<FeedRecord> record;
      if (!feed->Next(record)) return;
      if (record) ++got, std::fprintf(out, "%d\n", record->body["n"].get<int>());
    }
    // Keeps the child holding its seventh record until SIGKILL, so that neither Close nor a
    // destructor gets to save its place.
    for (;;) pause();
  });
  procs.Go();
  // The seventh line is printed only after Next returned record 7, so once it is read here the
  // child has surely fetched its third page and may be killed.
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(procs.ReadLine(0), std::to_string(i));
  procs.Kill(0);
  // The result is ignored, since a killed child always makes it false.
  procs.Wait();

  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(this->store->OpenFeed(c, "killed", 3, feed).code, Code::Ok);
  std::vector<int> again;
  for (const FeedRecord& r : Drain(*feed, 100)) again.push_back(r.body["n"].get<int>());
  EXPECT_EQ(again, (std::vector<int>{7, 8, 9, 10}));
}

TYPED_TEST_P(DocStoreConformance, FeedOverTwoWriterProcessesHasEveryCommitOnceInOrder) {
  const std::string& c = this->container;
  std::string endpoint = this->endpoint;
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(this->store->OpenFeed(c, "reader", 16, feed).code, Code::Ok);

  constexpr int kWrites = 60;
  Processes procs;
  procs.Start(2, [&](int index, FILE* out) {
    auto store = OpenInChild(endpoint, TypeParam::Key(), out);
    if (!store) return;
    for (int i = 0; i < kWrites; ++i) {
      Document d;
      // Five ids for each writer, so each is written twelve times. Overwrites of one document must
      // all appear in the feed, not just the last.
      std::string id = "w" + std::to_string(index) + "-" + std::to_string(i % 5);
      Result r = store->Upsert(c, Doc(id, {{"writer", index}, {"i", i}}), &d);
      if (!r) {
        std::fprintf(out, "failed %s\n", r.Describe().c_str());
        return;
      }
      // The parent compares the feed with these numbers, so each one is printed only after its
      // write succeeded.
      std::fprintf(out, "%lld\n", static_cast<long long>(d.lsn));
    }
  });
  procs.Go();
  std::vector<std::vector<long long>> logs(2);
  for (int w = 0; w < 2; ++w) {
    for (const std::string& line : procs.ReadAll(w)) logs[w].push_back(std::stoll(line));
  }
  ASSERT_TRUE(procs.Wait());
  ASSERT_EQ(logs[0].size(), std::size_t(kWrites));
  ASSERT_EQ(logs[1].size(), std::size_t(kWrites));

  // Asks for one more than the 120 expected, so that a repeated record would show.
  std::vector<FeedRecord> records = Drain(*feed, 2 * kWrites + 1);
  ASSERT_EQ(records.size(), std::size_t(2 * kWrites));
  std::set<long long> logged(logs[0].begin(), logs[0].end());
  logged.insert(logs[1].begin(), logs[1].end());
  std::vector<int> next(2, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) {
      EXPECT_GT(records[i].lsn, records[i - 1].lsn);
    }
    // There are 120 records with strictly rising numbers and at most 120 logged ones. If each
    // record's number is among those logged, the two sets are the same and no commit is missing.
    EXPECT_TRUE(logged.count(records[i].lsn)) << records[i].lsn;
    int w = records[i].body["writer"].get<int>();
    EXPECT_EQ(records[i].body["i"], next[w]++) << "each writer's writes in its own order";
  }
}

TYPED_TEST_P(DocStoreConformance, WriterPausedInItsTransactionIsNotOvertaken) {
  const std::string& c = this->container;
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  Options paused;
  // Called inside the slow store's write: it reports that it is there, then holds the transaction
  // open until the test sets release. The wait gives up the mutex meanwhile, so the test can take
  // it.
  paused.beforeCommit = [&] {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // Two stores besides the fixture's own, which reads the feed. Calls on one store are served one
  // at a time, so a second write on the same store would wait anyway and prove nothing about
  // transactions.
  auto slow = this->OpenStore(paused);
  auto fast = this->OpenStore();
  ASSERT_TRUE(slow && fast);
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(this->store->OpenFeed(c, "watcher", 8, feed).code, Code::Ok);

  Document first, second;
  Result firstResult, secondResult;
  std::thread a([&] { firstResult = slow->Upsert(c, Doc("first"), &first); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The second writer starts only once the first is inside its transaction, which fixes the
    // order the test expects.
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> secondDone{false};
  std::thread b([&] {
    secondResult = fast->Upsert(c, Doc("second"), &second);
    secondDone = true;
  });
  // While the first writer sits inside its transaction, nothing after it may commit or show.
  for (int i = 0; i < 20; ++i) {
    // Checked 20 times over at least 100 ms. These are EXPECTs because leaving the test here would
    // destroy threads not yet joined, which ends the whole program.
    EXPECT_FALSE(secondDone.load());
    EXPECT_TRUE(Drain(*feed, 1).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_EQ(firstResult.code, Code::Ok) << firstResult.Describe();
  ASSERT_EQ(secondResult.code, Code::Ok) << secondResult.Describe();
  // The writer that was paused first still has the lower number, although the second one was
  // started while it waited.
  EXPECT_LT(first.lsn, second.lsn);
  std::vector<FeedRecord> records = Drain(*feed, 3);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "first");
  EXPECT_EQ(records[1].id, "second");
}

// Any thread may call one store; its calls are served one at a time.
TYPED_TEST_P(DocStoreConformance, ThreadsShareOneStore) {
  Store& s = *this->store;
  const std::string& c = this->container;
  std::unique_ptr<FeedReader> feed;
  ASSERT_EQ(s.OpenFeed(c, "threads", 7, feed).code, Code::Ok);
  constexpr int kThreads = 4, kWrites = 25;
  std::atomic<int> failures{0};
  std::vector<FeedRecord> seen;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    // Only this thread touches the list of seen records until it is joined, so it needs no lock.
    // The loop ends once writing is over and all 100 records came, or on the empty answer
    // described below.
    while (writing || seen.size() < std::size_t(kThreads * kWrites)) {
      // Looked at before the feed is asked: an empty answer ends the reading only when it was
      // asked after the last write, not when the writers ended while it was being given.
      const bool written = !writing;
      std::optional<FeedRecord> record;
      if (!feed->Next(record)) {
        ++failures;
        return;
      }
      if (record) {
        seen.push_back(std::move(*record));
      } else if (written) {
        return;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy, since the loop changes it while the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        Document d;
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!s.Upsert(c, Doc(id), &d) || !s.Read(c, id, id, d)) ++failures;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Cleared only after every writer was joined, so a reader that finds it false knows that all
  // writes have returned.
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(seen.size(), std::size_t(kThreads * kWrites));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].lsn, seen[i - 1].lsn);
  }
}

TYPED_TEST_P(DocStoreConformance, RacingProcessesHaveOneWinnerPerRound) {
  Store& s = *this->store;
  const std::string& c = this->container;
  std::string endpoint = this->endpoint;
  constexpr int kRounds = 15, kProcs = 3;
  std::vector<std::string> etags;
  for (int r = 0; r < kRounds; ++r) {
    Document d;
    ASSERT_EQ(s.Create(c, Doc("doc" + std::to_string(r)), &d).code, Code::Ok);
    // Collected before the fork, so each child has its own copy and all of them try to replace
    // with the same etag.
    etags.push_back(d.etag);
  }
  // Each process, round by round: replace with the one etag, create one id, claim one free lock.
  Processes procs;
  procs.Start(kProcs, [&](int index, FILE* out) {
    auto store = OpenInChild(endpoint, TypeParam::Key(), out);
    if (!store) return;
    std::string me = "0000000" + std::to_string(index + 1);
    for (int r = 0; r < kRounds; ++r) {
      std::string n = std::to_string(r);
      Result replaced = store->Replace(c, Doc("doc" + n, {{"by", index}}), etags[r]);
      Result created = store->Create(c, Doc("new" + n, {{"by", index}}));
      LockHolding holding;
      Result claimed = store->ClaimLock(c, "lock" + n, me, {{"by", index}}, holding);
      // One line a round: the three result codes as numbers, then the holder the claim reported.
      // The parent splits it at the spaces, so a refused claim must name a holder too.
      std::fprintf(out, "%d %d %d %s\n", int(replaced.code), int(created.code), int(claimed.code),
                   holding.holder.c_str());
    }
  });
  procs.Go();
  std::vector<std::vector<std::string>> lines(kProcs);
  for (int i = 0; i < kProcs; ++i) lines[i] = procs.ReadAll(i);
  ASSERT_TRUE(procs.Wait());
  for (int r = 0; r < kRounds; ++r) {
    int wins[3] = {0, 0, 0};
    std::string lockWinner;
    std::set<std::string> holders;
    for (int i = 0; i < kProcs; ++i) {
      // A child that could not open the store wrote a single "open failed" line, which is shown
      // here as the reason for the wrong count.
      ASSERT_EQ(lines[i].size(), std::size_t(kRounds)) << (lines[i].empty() ? "" : lines[i][0]);
      std::istringstream in(lines[i][r]);
      int codes[3];
      std::string holder;
      in >> codes[0] >> codes[1] >> codes[2] >> holder;
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(codes[k] == int(Code::Ok) || codes[k] == int(Code::Conflict)) << lines[i][r];
        wins[k] += codes[k] == int(Code::Ok);
      }
      // Builds the same text that the child of this index claimed with.
      if (codes[2] == int(Code::Ok)) lockWinner = "0000000" + std::to_string(i + 1);
      holders.insert(holder);
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(wins[k], 1) << "round " << r << " kind " << k;
    // The set has one element only if every process, winner or refused, was told the same holder.
    EXPECT_EQ(holders, std::set<std::string>{lockWinner}) << "every reply names the one holder";
    Document d;
    ASSERT_EQ(s.Read(c, "doc" + std::to_string(r), "doc" + std::to_string(r), d).code, Code::Ok);
    EXPECT_NE(d.etag, etags[r]);
  }
}

TYPED_TEST_P(DocStoreConformance, LocksHaveOneLiveHolderOnALease) {
  Options shortLease;
  // A short lease lets the test see one lapse without a long wait, but it also means that a slow
  // machine can lose it between two steps, which the loop below allows for.
  shortLease.lockLeaseMs = 200;
  auto s = this->OpenStore(shortLease);
  ASSERT_TRUE(s);
  const std::string& c = this->container;

  LockHolding mine, again, theirs;
  ASSERT_EQ(s->ClaimLock(c, "lock-a", "0000000A", {{"ShareAccess", 3}}, mine).code, Code::Ok);
  EXPECT_EQ(mine.holder, "0000000A");
  EXPECT_FALSE(mine.etag.empty());
  EXPECT_LE(mine.etag.size(), 64u);
  ASSERT_EQ(s->ClaimLock(c, "lock-a", "0000000A", {{"ShareAccess", 1}}, again).code, Code::Ok);
  EXPECT_EQ(again.etag, mine.etag) << "the holder's own claim keeps the etag";
  // Claiming again as the holder does not replace the data: ShareAccess stays 3 although 1 was
  // sent. Only the expiry may move on.
  EXPECT_EQ(again.data["ShareAccess"], 3);
  EXPECT_GE(again.expiresMs, mine.expiresMs);

  Result refused = s->ClaimLock(c, "lock-a", "0000000B", {{"ShareAccess", 1}}, theirs);
  EXPECT_EQ(refused.code, Code::Conflict);
  // A refused claim still fills in the holding, with the present holder and its data.
  EXPECT_EQ(theirs.holder, "0000000A");
  EXPECT_EQ(theirs.data["ShareAccess"], 3);
  EXPECT_NE(refused.text.find("0000000A"), std::string::npos);

  EXPECT_EQ(s->ClaimLock(c, "lock-z", "00000000", {}, theirs).code, Code::BadDocument);
  EXPECT_EQ(s->ClaimLock(c, "lock-z", "", {}, theirs).code, Code::BadDocument);
  EXPECT_EQ(s->ClaimLock(c, "lock/z", "0000000B", {}, theirs).code, Code::BadDocument);

  // Releasing answers Ok whether or not it removed anything, so a caller must read the lock to
  // learn its state. Releasing twice, as below, is Ok as well.
  EXPECT_EQ(s->ReleaseLock(c, "lock-a", "not-the-etag").code, Code::Ok);
  LockHolding held;
  ASSERT_EQ(s->ReadLock(c, "lock-a", held).code, Code::Ok);
  EXPECT_EQ(held.etag, mine.etag) << "a release with another etag changes nothing";
  ASSERT_EQ(s->ReleaseLock(c, "lock-a", mine.etag).code, Code::Ok);
  EXPECT_EQ(s->ReadLock(c, "lock-a", held).code, Code::NotFound);
  EXPECT_EQ(s->ReleaseLock(c, "lock-a", mine.etag).code, Code::Ok);

  // A holder that renews keeps its lock past several leases; one that stops (killed, say) loses
  // it when the lease lapses.
  LockHolding kept;
  auto renewed = std::chrono::steady_clock::now();  // the lease runs from no earlier than this
  ASSERT_EQ(s->ClaimLock(c, "lock-k", "0000000A", {}, kept).code, Code::Ok);
  auto start = std::chrono::steady_clock::now();
  // Last moment for the wait on the lapsing lock further down, so that a lease that never lapses
  // fails the test and does not hang it.
  auto until = start + std::chrono::seconds(10);
  Result claim;
  const auto lease = std::chrono::milliseconds(shortLease.lockLeaseMs);
  while (std::chrono::steady_clock::now() < start + 3 * lease) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A machine so busy that a whole lease passes between two renewals (or the claim and the
    // first renewal) lets the lease lapse rightly; the case can only be judged where it did not.
    const auto before = std::chrono::steady_clock::now();
    if (before - renewed >= lease) break;
    ASSERT_EQ(s->RenewLocks(c, "0000000A").code, Code::Ok);
    // Uses the time taken before the call. The renewed lease began no earlier than that, so the
    // elapsed time is never judged too short.
    renewed = before;
    claim = s->ClaimLock(c, "lock-k", "0000000B", {}, theirs);
    // Checked again after the claim and before its result is judged: if a whole lease went by
    // meanwhile, the other holder may rightly have got the lock.
    if (std::chrono::steady_clock::now() - renewed >= lease) break;
    ASSERT_EQ(claim.code, Code::Conflict) << "renewed leases do not lapse";
  }

  LockHolding lapsed;
  ASSERT_EQ(s->ClaimLock(c, "lock-l", "0000000A", {}, lapsed).code, Code::Ok);
  // Nobody renews this lock, so the other holder tries every 20 ms and is refused until the lease
  // lapses.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    claim = s->ClaimLock(c, "lock-l", "0000000B", {}, theirs);
  } while (claim.code == Code::Conflict && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(claim.code, Code::Ok);
  EXPECT_EQ(theirs.holder, "0000000B");
  // The new etag is what makes the old holder's late release miss: it answers Ok but leaves the
  // new holder's lock in place.
  EXPECT_NE(theirs.etag, lapsed.etag);
  EXPECT_EQ(s->ReleaseLock(c, "lock-l", lapsed.etag).code, Code::Ok);
  ASSERT_EQ(s->ReadLock(c, "lock-l", held).code, Code::Ok);
  EXPECT_EQ(held.holder, "0000000B") << "the old holder's release no longer touches the lock";
}

TYPED_TEST_P(DocStoreConformance, PlantedBadRowsAreReportedAndSkipped) {
  Store& s = *this->store;
  const std::string& c = this->container;
  // These two sort on either side of the planted good2 to good6, so a query must get past the bad
  // rows to reach the second one.
  ASSERT_EQ(s.Create(c, Doc("good1")).code, Code::Ok);
  ASSERT_EQ(s.Create(c, Doc("good9")).code, Code::Ok);
  struct Case {
    const char* id;
    const char* body;
    const char* etag;
    const char* field;
  };
  // Each row is wrong in one respect: a body that is an array, JSON cut short, an id unlike the
  // row's key, an empty etag, an etag longer than 64 characters, and an id with a slash.
  const std::vector<Case> cases = {
      {"good2", "[1,2]", "e1", "body"},
      {"good3", "{\"id\":\"good3\"", "e1", "body"},
      {"good4", "{\"id\":\"other\"}", "e1", "id"},
      {"good5", "{\"id\":\"good5\"}", "", "_etag"},
      {"good6", "{\"id\":\"good6\"}", "0123456789012345678901234567890123456789012345678901234567890123456789", "_etag"},
      {"bad/7", "{\"id\":\"bad/7\"}", "e1", "id"},
  };
  std::vector<const Case*> planted;
  for (const Case& k : cases) {
    // A row that Plant returns false for is left out of the checks below. The pointers stay good
    // because the vector of cases never changes.
    if (TypeParam::Plant(this->endpoint, c, k.id, k.id, k.body, k.etag)) planted.push_back(&k);
  }
  for (const Case* k : planted) {
    Document d;
    Result result = s.Read(c, k->id, k->id, d);
    EXPECT_EQ(result.code, Code::BadDocument) << k->id;
    EXPECT_EQ(result.document, k->id);
    EXPECT_EQ(result.field, k->field) << k->id;
  }
  Query q;
  // Smaller than the number of rows, so bad rows also fall on page borders, and a page with few or
  // no good documents must still lead on to the next.
  q.pageSize = 3;
  std::vector<std::string> good, faulty;
  for (int pages = 0; pages < 10; ++pages) {
    QueryPage page;
    ASSERT_EQ(s.RunQuery(c, q, page).code, Code::Ok);
    for (const Document& d : page.documents) good.push_back(d.id);
    for (const Result& f : page.faults) faulty.push_back(f.document);
    if (page.continuation.empty()) break;
    q.continuation = page.continuation;
  }
  EXPECT_EQ(good, (std::vector<std::string>{"good1", "good9"}));
  // Faults are gathered over all pages. The count matches only if paging neither drops a bad row
  // nor reports one twice.
  EXPECT_EQ(faulty.size(), planted.size());
  q = Query{};
  q.all = {Condition::Prefix("/id", "good")};
  QueryPage page;
  ASSERT_EQ(s.RunQuery(c, q, page).code, Code::Ok) << "a planted row does not break a query";
  // Rows planted under a correct key are found again by the store and can be overwritten.
  EXPECT_EQ(s.Upsert(c, Doc("good2")).code, Code::Ok);
  Document d;
  EXPECT_EQ(s.Read(c, "good2", "good2", d).code, Code::Ok);
}

// Every test above has to be listed here by name. The list is what a back-end gets when it
// instantiates the suite, and googletest reports a test that is defined but not listed.
REGISTER_TYPED_TEST_SUITE_P(DocStoreConformance, DocumentsCarryEtagsAndRefuseStaleWrites,
                            ContainersAreMadeOnceWithTheirPartitionKeyPath,
                            BadInputIsRefusedNamingDocumentAndFieldAndWritesNothing,
                            QueriesMatchConditionsAndPageByKey, FeedGivesEveryWriteOnceInOrderAndKeepsItsPlace,
                            BatchCreatesAllOrNoneAndARepeatChangesNothing,
                            FeedAfterKillGivesOnlyTheUnsavedTailAgain,
                            FeedOverTwoWriterProcessesHasEveryCommitOnceInOrder,
                            WriterPausedInItsTransactionIsNotOvertaken, ThreadsShareOneStore, RacingProcessesHaveOneWinnerPerRound,
                            LocksHaveOneLiveHolderOnALease, PlantedBadRowsAreReportedAndSkipped);

}  // namespace docstore::test
