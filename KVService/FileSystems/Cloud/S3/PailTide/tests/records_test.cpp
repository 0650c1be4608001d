// Decoding log objects and mapping their records, without S3.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "LogRecords.h"
#include "PailTide.h"
#include "log_fixture.h"

using namespace pailtide;
using namespace pailtide_test;

namespace {

struct Seen {
  std::vector<std::string> keys;
  std::vector<std::string> names;
};

DecodeResult DecodeAll(CLogDecoder& d, const std::string& object, Seen* seen = nullptr) {
  return d.Decode(object, [&](const CLogRecord& r) {
    if (seen) {
      seen->keys.emplace_back(r.key);
      seen->names.emplace_back(r.eventName);
    }
  });
}

}  // namespace

TEST(LogDecoder, BadObjectsAreRefusedWithoutOfferingAnyRecord) {
  const std::string good = Log({Record("PutObject", "2024-10-28T12:00:00Z", "data", "a.txt")});
  const std::string gz = Gzip(good);
  std::string bomb = Gzip(std::string(4 << 20, ' '));  // 4 MiB of spaces in a few KiB
  std::string flipped = gz;
  flipped[flipped.size() - 6] ^= 0x55;  // the CRC no longer matches
  struct Case {
    const char* name;
    std::string object;
    DecodeResult want;
  } cases[] = {
      {"not gzip", good, DecodeResult::DataError},
      {"truncated", gz.substr(0, gz.size() - 10), DecodeResult::BufError},
      {"header only", gz.substr(0, 10), DecodeResult::BufError},
      {"bad checksum", flipped, DecodeResult::DataError},
      {"bomb", bomb, DecodeResult::InflatedTooLarge},
      {"not JSON", Gzip("Records: a, b"), DecodeResult::NotJson},
      {"JSON cut short", Gzip(good.substr(0, good.size() - 3)), DecodeResult::NotJson},
      {"no Records", Gzip("{\"records\":[]}"), DecodeResult::NoRecords},
      {"Records not an array", Gzip("{\"Records\":{}}"), DecodeResult::NoRecords},
      {"top level an array", Gzip("[1,2]"), DecodeResult::NotJson},
      // A syntax error in a member the reader has no use for still spoils the whole object.
      {"bad array in an unread member", Gzip(Log({Record("DeleteObject", "2024-10-28T12:00:00Z", "d", "k", ",\"x\":[1,,2]")})),
       DecodeResult::NotJson},
      {"bad literal in an unread member", Gzip(Log({Record("DeleteObject", "2024-10-28T12:00:00Z", "d", "k", ",\"x\":nul")})),
       DecodeResult::NotJson},
      {"bad number in an unread member", Gzip(Log({Record("DeleteObject", "2024-10-28T12:00:00Z", "d", "k", ",\"x\":01")})),
       DecodeResult::NotJson},
      {"bad escape in an unread member", Gzip(Log({Record("DeleteObject", "2024-10-28T12:00:00Z", "d", "k", ",\"x\":\"\\q\"")})),
       DecodeResult::NotJson},
      {"bad member beside the records", Gzip(Log({Record("DeleteObject", "2024-10-28T12:00:00Z", "d", "k")}).insert(1, "\"a\":{\"b\":[}},")),
       DecodeResult::NotJson},
      {"text after the object", Gzip(good + " {}"), DecodeResult::NotJson},
  };
  // Held whole, and read in windows of a few records.
  CLogDecoder decoder(CLogLimits{1 << 20, 1 << 20}), windows(CLogLimits{1 << 20, 1 << 20, 64, 128});
  for (const Case& c : cases) {
    Seen seen;
    EXPECT_EQ(DecodeAll(decoder, c.object, &seen), c.want) << c.name;
    EXPECT_EQ(DecodeAll(windows, c.object, &seen), c.want) << c.name;
    EXPECT_TRUE(seen.keys.empty()) << c.name;
  }
  // The same decoder reads a sound object after all of them.
  Seen seen;
  ASSERT_EQ(DecodeAll(decoder, gz, &seen), DecodeResult::Ok);
  EXPECT_EQ(seen.keys, std::vector<std::string>{"a.txt"});
  // Over the stored-size bound nothing is inflated.
  CLogDecoder small(CLogLimits{gz.size() - 1, 1 << 20});
  EXPECT_EQ(DecodeAll(small, gz), DecodeResult::ObjectTooLarge);
}

// An entry of "Records" that is not an object is offered as such, to be passed over with a
// warning; the records around it still count.
TEST(LogDecoder, EntriesThatAreNotObjectsArePassedOverAndTheOthersCount) {
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(Record("DeleteObject", "2024-10-28T12:00:00Z", "data", "k" + std::to_string(i)));
  const std::vector<std::string> odd = {"\"text\"", "null", "7", "[1,2]", "true"};
  for (const std::string& entry : odd) {
    std::vector<std::string> withOdd = entries;
    withOdd[7] = entry;
    CLogDecoder decoder;
    std::vector<RecordAction> actions;
    std::vector<std::string> keys;
    ASSERT_EQ(decoder.Decode(Gzip(Log(withOdd)),
                             [&](const CLogRecord& r) {
                               actions.push_back(MapRecord(r, "logs"));
                               keys.emplace_back(r.key);
                             }),
              DecodeResult::Ok)
        << entry;
    ASSERT_EQ(actions.size(), 20u) << entry;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i], i == 7 ? RecordAction::NotARecord : RecordAction::DeleteObject) << entry << " " << i;
      EXPECT_EQ(keys[i], i == 7 ? "" : "k" + std::to_string(i)) << entry;
    }
  }
}

// What a log holds in memory does not grow with its text: a text longer than a record's bound is
// read in windows of whole records. A crafted object of millions of empty records ("{}" is all
// structure, the costliest text to index) is read within a few MiB, up to the bound on records;
// one more record refuses the log before anything is offered.
TEST(LogDecoder, MemoryDoesNotGrowWithTheText) {
  const std::size_t bound = CLogLimits{}.maxRecords;
  const auto empties = [](std::size_t n) {
    std::string text = "{\"Records\":[";
    text.reserve(n * 3 + 16);
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return Gzip(text + "]}");
  };
  const std::string object = empties(bound);  // 12 MiB of text in about 12 KiB of gzip
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  CLogDecoder decoder;
  std::size_t offered = 0;
  ASSERT_EQ(decoder.Decode(object, [&](const CLogRecord&) { ++offered; }), DecodeResult::Ok);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(offered, bound);
  EXPECT_TRUE(decoder.ReadInWindows());
  // Held whole with its index, this text takes about 70 MiB; in windows, the 8 MiB of text a log
  // may hold at once and the index of one window. The address sanitizer's allocator keeps what is
  // freed: there resident size says nothing.
  if (!kvtest::AddressSanitized()) {
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 40L * 1024) << "kB";
  }
  offered = 0;
  EXPECT_EQ(decoder.Decode(empties(bound + 1), [&](const CLogRecord&) { ++offered; }), DecodeResult::TooManyRecords);
  EXPECT_EQ(offered, 0u);
}

// A text read in windows offers exactly what the same text read whole offers: entries of every
// kind, white space between them, a record as long as the bound, and "Records" named twice (the
// last counts). Bad texts are refused alike, before any record is offered.
TEST(LogDecoder, TextsReadInWindowsOfferWhatWholeTextsOffer) {
  std::vector<std::string> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(Record(i % 2 ? "DeleteObject" : "PutObject", "2024-10-28T12:00:00Z", "data",
                             "k" + std::to_string(i) + (i == 7 ? std::string(1800, 'x') : ""),
                             i % 3 ? "" : ",\"delete\":{\"Object\":[{\"Key\":\"a\"}]}"));
    if (i % 50 == 9) entries.push_back(i % 100 == 9 ? "  [1, {\"a\" : 2}] \n" : "\"text\"");
  }
  std::string text = Log(entries);
  text.insert(1, "\"Records\":[{\"eventName\":\"PutObject\"}], \"x\" : {\"Records\":[1]},");
  text.insert(text.size() - 1, ",\"tail\":[[],{}]");
  const CLogLimits small{1 << 20, 1 << 20, 4096, 128};
  struct Offer {
    std::vector<std::string> keys, names, deletes;
    std::vector<bool> notRecords;
    bool operator==(const Offer&) const = default;
  };
  const auto read = [](CLogDecoder& d, const std::string& object, Offer& o) {
    return d.Decode(object, [&](const CLogRecord& r) {
      o.keys.emplace_back(r.key);
      o.names.emplace_back(r.eventName);
      o.deletes.emplace_back(r.deleteText);
      o.notRecords.push_back(r.notARecord);
    });
  };
  CLogDecoder whole, windows(small);
  Offer a, b;
  ASSERT_EQ(read(whole, Gzip(text), a), DecodeResult::Ok);
  EXPECT_FALSE(whole.ReadInWindows());
  ASSERT_EQ(read(windows, Gzip(text), b), DecodeResult::Ok);
  EXPECT_TRUE(windows.ReadInWindows());
  EXPECT_EQ(a.keys.size(), 306u);
  EXPECT_TRUE(a == b);

  // A record over the bound refuses the log whole; one of the last "Records" only.
  std::vector<std::string> overBound = entries;
  overBound[200] = Record("PutObject", "2024-10-28T12:00:00Z", "data", std::string(5000, 'y'));
  Offer none;
  EXPECT_EQ(read(windows, Gzip(Log(overBound)), none), DecodeResult::RecordTooLarge);
  EXPECT_TRUE(none.keys.empty());
  std::string earlier = Log(entries);
  earlier.insert(1, "\"Records\":[" + overBound[200] + "],");
  Offer later;
  EXPECT_EQ(read(windows, Gzip(earlier), later), DecodeResult::Ok);
  EXPECT_EQ(later.keys.size(), 306u);
  // Damage after the first windows: nothing offered.
  EXPECT_EQ(read(windows, Gzip(text.substr(0, text.size() - 2) + "]]}"), none), DecodeResult::NotJson);
  EXPECT_EQ(read(windows, Gzip(text.substr(0, text.size() - 40)), none), DecodeResult::NotJson);
  EXPECT_TRUE(none.keys.empty());
}

// Nesting past a fixed depth is refused without recursion: valid JSON nested a million deep in
// 2 KB of gzip, a record nested 1,100 deep. The same decoder reads a sound log afterwards.
TEST(LogDecoder, DeepNestingIsRefusedAndTheNextLogRead) {
  // The top-level object, "Records" and the record count three levels; `levels` more inside it.
  const auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string text = "{\"Records\":[" + Record("DeleteObject", "2024-10-28T12:00:00Z", "data", "a") + ",";
    text += "{\"eventName\":\"PutObject\",\"x\":";
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text + "}]}";
  };
  const std::string million = Gzip(nested(1000000, "[", "]"));
  EXPECT_LT(million.size(), 4096u);
  struct Case {
    const char* name;
    std::string object;
    DecodeResult want;
  } cases[] = {
      {"a million arrays deep", million, DecodeResult::TooDeep},
      {"1,100 arrays deep", Gzip(nested(1100, "[", "]")), DecodeResult::TooDeep},
      {"1,100 objects deep", Gzip(nested(1100, "{\"a\":", "}")), DecodeResult::TooDeep},
      {"one past the bound", Gzip(nested(126, "[", "]")), DecodeResult::TooDeep},
      {"at the bound", Gzip(nested(125, "[", "]")), DecodeResult::Ok},
  };
  for (const CLogLimits& limits : {CLogLimits{}, CLogLimits{1 << 20, 64 << 20, 1024, 128}}) {
    CLogDecoder decoder(limits);
    for (const Case& c : cases) {
      Seen seen;
      EXPECT_EQ(DecodeAll(decoder, c.object, &seen), c.want) << c.name;
      EXPECT_EQ(seen.keys.size(), c.want == DecodeResult::Ok ? 2u : 0u) << c.name;
    }
    Seen seen;
    ASSERT_EQ(DecodeAll(decoder, Gzip(Log({Record("PutObject", "2024-10-28T12:00:00Z", "data", "b")})), &seen),
              DecodeResult::Ok);
    EXPECT_EQ(seen.keys, std::vector<std::string>{"b"});
  }
}

TEST(LogDecoder, FieldsAreReadAsWrittenAndMistypedOnesAreEmpty) {
  const std::string text =
      "{\"Records\":[{\"eventTime\":\"2024-10-28T12:00:00Z\",\"eventName\":\"DeleteObjects\",\"readOnly\":true,"
      "\"requestParameters\":{\"bucketName\":\"data\",\"delete\":{\"Object\":[{\"Key\":\"a\"}]}},\"eventID\":\"e1\"},"
      "{\"eventTime\":5,\"eventName\":[\"PutObject\"],\"readOnly\":\"true\",\"requestParameters\":\"x\"},"
      "{\"requestParameters\":{\"bucketName\":\"d\",\"key\":\"caf\\u00e9 \\\"q\\\"\"}}]}";
  std::vector<CLogRecord> got;
  std::vector<std::string> keys, deletes;
  CLogDecoder decoder;
  ASSERT_EQ(decoder.Decode(Gzip(text),
                           [&](const CLogRecord& r) {
                             got.push_back(r);
                             keys.emplace_back(r.key);
                             deletes.emplace_back(r.deleteText);
                           }),
            DecodeResult::Ok);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(deletes[0], "{\"Object\":[{\"Key\":\"a\"}]}");
  EXPECT_TRUE(got[0].readOnly);
  EXPECT_TRUE(got[1].eventTime.empty());
  EXPECT_TRUE(got[1].eventName.empty());
  EXPECT_FALSE(got[1].readOnly);
  EXPECT_EQ(keys[2], "caf\xc3\xa9 \"q\"");
}

TEST(RecordMapping, EventsBecomeActionsAndBadRecordsAreRefused) {
  const std::string t = "2024-10-28T12:34:56Z";
  struct Case {
    const char* name;
    std::string event, time, bucket, key, copySource;
    bool readOnly;
    RecordAction want;
  } cases[] = {
      {"put", "PutObject", t, "data", "a/b.txt", "", false, RecordAction::HeadThenCreate},
      {"multipart", "CompleteMultipartUpload", t, "data", "big", "", false, RecordAction::HeadThenCreate},
      {"copy elsewhere", "CopyObject", t, "data", "b", "data/a", false, RecordAction::HeadThenCreate},
      {"copy onto itself", "CopyObject", t, "data", "a", "data/a", false, RecordAction::StorageClass},
      {"copy from a longer name", "CopyObject", t, "data", "a", "data/ab", false, RecordAction::HeadThenCreate},
      {"restore", "RestoreObject", t, "data", "a", "", false, RecordAction::RestoreObject},
      {"delete", "DeleteObject", t, "data", "a", "", false, RecordAction::DeleteObject},
      {"delete many", "DeleteObjects", t, "data", "", "", false, RecordAction::DeleteObjects},
      {"log bucket", "PutObject", t, "logs", "AWSLogs/x", "", false, RecordAction::LogBucket},
      {"read-only", "GetObject", t, "data", "a", "", true, RecordAction::ReadOnly},
      {"other", "PutBucketTagging", t, "data", "", "", false, RecordAction::Ignore},
      {"event name case", "putobject", t, "data", "a", "", false, RecordAction::Ignore},
      {"fraction of a second", "DeleteObject", "2024-10-28T12:34:56.123Z", "data", "a", "", false,
       RecordAction::DeleteObject},
      {"directory", "PutObject", t, "data", "dir/", "", false, RecordAction::HeadThenCreate},
      {"space, plus, percent", "PutObject", t, "data", "a b+c%41.txt", "", false, RecordAction::HeadThenCreate},
      {"URL-encoded taken literally", "DeleteObject", t, "data", "a%2F..%2Fb", "", false, RecordAction::DeleteObject},
      {"no time", "PutObject", "", "data", "a", "", false, RecordAction::BadTime},
      {"time with offset", "PutObject", "2024-10-28T12:34:56+01:00", "data", "a", "", false, RecordAction::BadTime},
      {"date only", "DeleteObject", "2024-10-28", "data", "a", "", false, RecordAction::BadTime},
      {"month 13", "DeleteObject", "2024-13-28T12:34:56Z", "data", "a", "", false, RecordAction::BadTime},
      {"30 February", "DeleteObject", "2024-02-30T12:34:56Z", "data", "a", "", false, RecordAction::BadTime},
      {"29 February of a common year", "DeleteObject", "2023-02-29T12:34:56Z", "data", "a", "", false,
       RecordAction::BadTime},
      {"29 February of a leap year", "DeleteObject", "2024-02-29T12:34:56Z", "data", "a", "", false,
       RecordAction::DeleteObject},
      {"31 April", "DeleteObject", "2024-04-31T12:34:56Z", "data", "a", "", false, RecordAction::BadTime},
      {"leap second", "DeleteObject", "2016-12-31T23:59:60Z", "data", "a", "", false, RecordAction::BadTime},
      {"before 1601", "DeleteObject", "1600-12-31T23:59:59Z", "data", "a", "", false, RecordAction::BadTime},
      {"no bucket", "PutObject", t, "", "a", "", false, RecordAction::BadBucket},
      {"bucket with a slash", "PutObject", t, "data/x", "a", "", false, RecordAction::BadBucket},
      {"bucket as a host", "PutObject", t, "evil.com:80", "a", "", false, RecordAction::BadBucket},
      {"no key", "PutObject", t, "data", "", "", false, RecordAction::BadKey},
      {"key of a slash", "DeleteObject", t, "data", "/", "", false, RecordAction::BadKey},
      {"leading slash", "PutObject", t, "data", "/a", "", false, RecordAction::BadKey},
      {"double slash", "PutObject", t, "data", "a//b", "", false, RecordAction::BadKey},
      {"dot dot", "DeleteObject", t, "data", "a/../b", "", false, RecordAction::BadKey},
      {"dot", "PutObject", t, "data", "./a", "", false, RecordAction::BadKey},
      {"NUL", "PutObject", t, "data", std::string("a\0b", 3), "", false, RecordAction::BadKey},
      {"line break", "PutObject", t, "data", "a\nb", "", false, RecordAction::BadKey},
      {"longer than S3 allows", "PutObject", t, "data", std::string(1025, 'k'), "", false, RecordAction::BadKey},
      {"as long as S3 allows", "PutObject", t, "data", std::string(1024, 'k'), "", false,
       RecordAction::HeadThenCreate},
  };
  for (const Case& c : cases) {
    CLogRecord r;
    r.eventName = c.event;
    r.eventTime = c.time;
    r.bucketName = c.bucket;
    r.key = c.key;
    r.copySource = c.copySource;
    r.readOnly = c.readOnly;
    EXPECT_EQ(MapRecord(r, "logs"), c.want) << c.name;
  }
}

TEST(LevelFilter, FoldersFromTheRestartDayOnAreWalked) {
  const std::string p = "AWSLogs/1/CloudTrail/eu-west-1/";
  const std::string start = p + "2024/10/27";
  struct Case {
    std::string folder;
    bool walked;
  } cases[] = {
      {p + "2023/", false},      {p + "2024/", true},       {p + "2025/", true},
      {p + "2024/09/", false},   {p + "2024/10/", true},    {p + "2024/11/", true},
      {p + "2024/10/26/", false}, {p + "2024/10/27/", true}, {p + "2024/10/28/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CPailTide::WalksFolder(start, c.folder), c.walked) << c.folder;
  EXPECT_TRUE(CPailTide::WalksFolder("", p + "1999/"));
  EXPECT_EQ(CPailTide::SubkeyName(p), CString(u"AWSLogs_1_CloudTrail_eu-west-1"));
}
