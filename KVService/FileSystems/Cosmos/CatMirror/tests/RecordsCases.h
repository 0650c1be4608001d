// The records members of the "CosmosDB" type, called through the service's host class, run
// against each document-store back-end alike. A back-end takes part with a small type:
//
//   struct Backend {
//     static std::string Skip();         // non-empty: why it cannot run here
//     static std::string NewEndpoint();  // a fresh, empty store
//     static std::string Key();
//     // Breaks every connection the store holds to its server; false when it has none.
//     static bool DropConnections(const std::string& endpoint);
//   };
//
// and instantiates the suite: INSTANTIATE_TYPED_TEST_SUITE_P(Name, RecordsMembers, Backend).
#pragma once

#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Clr/CosmosDB/CosmosDB.h"
#include "CosmosDB.h"
#include "JSONParser.h"
#include "Win/Registry.h"
#include "Win/Utf.h"

namespace catmirror::test {

inline std::string RandomName() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "fixed";
  char text[13];
  for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// A registry of the program's own, where the type's retry bound is short.
inline void UseOwnRegistry() {
  static bool done = [] {
    std::string folder = (std::filesystem::temp_directory_path() / ("catmirror-" + RandomName())).string();
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath(folder + "/registry.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(cosmosdb::kSettingsKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &key, nullptr);
    DWORD ms = 1600;
    RegSetValueExW(key, u"Max Retry Delay", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
    RegCloseKey(key);
    return true;
  }();
  (void)done;
}

inline CString W(const std::string& s) { return CString::FromUtf8(s); }

inline std::string Utf8(BSTR b) { return b ? kv::Utf16ToUtf8({b, SysStringLen(b)}) : std::string(); }

#define EXPECT_OK(call)                                                                              \
  do {                                                                                               \
    svc::CStatus _s = (call);                                                                        \
    EXPECT_FALSE(_s.Failed()) << #call << ": " << (_s.Failed() ? _s.GetError()->GetText().ToUtf8() : ""); \
  } while (0)

template <typename Backend>
class RecordsMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = Backend::Skip();
    if (!why.empty()) GTEST_SKIP() << why;
    UseOwnRegistry();
    endpoint = Backend::NewEndpoint();
    collection = "Records" + RandomName();
  }

  // A client of one site, connected as the service's workers connect, for one volume or none.
  std::unique_ptr<CCosmosDB> Site(unsigned system, const std::string& volume = {}) {
    auto host = std::make_unique<CCosmosDB>();
    char id[9];
    std::snprintf(id, sizeof id, "%8.8X", system);
    EXPECT_OK(host->Connect(W(collection), W(id), W(endpoint), W(Backend::Key()), 256));
    EXPECT_OK(host->CreateCollection(400));
    if (!volume.empty()) EXPECT_OK(host->SetVolumeId(W(volume)));
    return host;
  }

  // The documents a query from `from` gives, parsed.
  std::vector<CJSONParser<CString>> Query(CCosmosDB& host, ULONGLONG from) {
    std::vector<CJSONParser<CString>> out;
    EXPECT_OK(host.CreateQueryFromBlockNumber(from));
    for (;;) {
      CComBSTR text;
      svc::CStatus s = host.GetQueryRecord(text.m_str);
      EXPECT_FALSE(s.Failed());
      if (s.Failed() || text.Length() == 0) break;
      out.emplace_back(CString(text.View()));
    }
    return out;
  }

  std::string endpoint;
  std::string collection;
};

TYPED_TEST_SUITE_P(RecordsMembers);

// What a feed has pending now, parsed.
inline std::vector<CJSONParser<CString>> DrainFeed(CCosmosDB& host) {
  std::vector<CJSONParser<CString>> out;
  for (;;) {
    CComBSTR text;
    svc::CStatus s = host.GetChangeFeedRecord(text.m_str);
    EXPECT_FALSE(s.Failed());
    if (s.Failed() || Utf8(text).empty()) return out;
    out.emplace_back(CString(text.View()));
  }
}

inline ULONGLONG Block(const CJSONParser<CString>& p) {
  ULONGLONG block = 0;
  EXPECT_FALSE(p.GetULongLong(W("BlockNumber"), block).Failed());
  return block;
}

// 28 October 2024 11:34:56.5 UTC.
constexpr ULONGLONG kTime = 133745888965000000ULL;

TYPED_TEST_P(RecordsMembers, RecordsOfEveryKindReadBackInBlockOrder) {
  auto site = this->Site(0x2A, "0000002A-00000001-00000007");
  ULONGLONG highest = 99;
  EXPECT_OK(site->GetHighestBlockNumber(highest));
  EXPECT_EQ(highest, 0u) << "no mark yet";

  // Added out of block order; the query gives block order.
  EXPECT_OK(site->AddRenameRecord(12, 5, W("0/old"), W("0/new"), 1, 2, 3, 4));
  EXPECT_OK(site->AddArchiveRecord(10, W("0/dir/caf\u00e9\n\"x\".txt"), 5000, 4096, 904, 0, kTime, 1, 2, 3));
  EXPECT_OK(site->AddDeleteRecord(13, 6, W("0/gone"), 7, 8));
  EXPECT_OK(site->AddSecurityDescriptorRecord(14, 9, W("0/dir"), true, 1, 2, 7, W("O:BAG:BAD:(A;;FA;;;WD)")));
  EXPECT_OK(site->AddSyncRecord(15, true, false, 18446744073709551615ULL, 4294967295UL));
  EXPECT_OK(site->AddCreateDirectoryRecord(16, 10, W("0/newdir"), kTime));
  EXPECT_OK(site->AddRenameDirectoryRecord(17, 11, W("0/a"), W("0/b")));
  EXPECT_OK(site->AddDeleteDirectoryRecord(18, 12, W("0/b")));
  EXPECT_OK(site->AddArchiveRecord(9, W("0/early"), 1, 0, 1, kTime, kTime, 0, 0, 0));
  double charge = 0;
  EXPECT_OK(site->AwaitCompletion(charge));
  EXPECT_GT(charge, 0);
  // Another volume's records stay out of this volume's answers.
  auto other = this->Site(0x2A, "0000002A-00000001-00000008");
  EXPECT_OK(other->AddDeleteRecord(11, 1, W("0/other"), 1, 1));
  EXPECT_OK(other->AwaitCompletion(charge));

  std::vector<CJSONParser<CString>> docs = this->Query(*site, 10);
  ASSERT_EQ(docs.size(), 8u);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(Block(docs[i]), std::vector<ULONGLONG>({10, 12, 13, 14, 15, 16, 17, 18})[i]);
    EXPECT_EQ(docs[i].GetText(W("VolumeId")), W("0000002A-00000001-00000007"));
    EXPECT_EQ(docs[i].GetText(W("SystemID")), W("0000002A"));
  }
  // Each kind's members as the record processor reads them.
  const CJSONParser<CString>& archive = docs[0];
  EXPECT_EQ(archive.GetText(W("RecordType")), W("Archive"));
  EXPECT_EQ(archive.GetText(W("FileName")), W("0/dir/caf\u00e9\n\"x\".txt"));
  ULONGLONG u64 = 0;
  ULONG u32 = 0;
  BYTE flag = 9;
  EXPECT_OK(archive.GetULongLong(W("FileSize"), u64));
  EXPECT_EQ(u64, 5000u);
  EXPECT_OK(archive.GetULongLong(W("FragmentFileSize"), u64));
  EXPECT_EQ(u64, 4096u);
  EXPECT_OK(archive.GetULongLong(W("FragmentSize"), u64));
  EXPECT_EQ(u64, 904u);
  EXPECT_OK(archive.GetDateTime(W("CreationTime"), u64));
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(archive.GetText(W("CreationTime")), W("1601-01-01T00:00:00")) << "no time is the first day, no zone letter";
  EXPECT_OK(archive.GetDateTime(W("ModificationTime"), u64));
  EXPECT_EQ(u64, kTime);
  for (auto [name, value] : {std::pair{"Fragment", 1u}, {"Generation", 2u}, {"Version", 3u}}) {
    EXPECT_OK(archive.GetULong(W(name), u32));
    EXPECT_EQ(u32, value) << name;
  }
  const CJSONParser<CString>& rename = docs[1];
  EXPECT_EQ(rename.GetText(W("RecordType")), W("Rename"));
  EXPECT_EQ(rename.GetText(W("OldName")), W("0/old"));
  EXPECT_EQ(rename.GetText(W("NewName")), W("0/new"));
  for (auto [name, value] : {std::pair{"KernelInterface", 5u}, {"OldGeneration", 1u}, {"OldVersion", 2u},
                             {"NewGeneration", 3u}, {"NewVersion", 4u}}) {
    EXPECT_OK(rename.GetULong(W(name), u32));
    EXPECT_EQ(u32, value) << name;
  }
  const CJSONParser<CString>& del = docs[2];
  EXPECT_EQ(del.GetText(W("FileName")), W("0/gone"));
  EXPECT_OK(del.GetULong(W("Version"), u32));
  EXPECT_EQ(u32, 8u);
  const CJSONParser<CString>& sd = docs[3];
  EXPECT_EQ(sd.GetText(W("ObjectName")), W("0/dir"));
  EXPECT_OK(sd.GetBoolean(W("DirectoryFlag"), flag));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(sd.GetText(W("SecurityInformation")), W("7"));
  EXPECT_EQ(sd.GetText(W("SecurityDescriptor")), W("O:BAG:BAD:(A;;FA;;;WD)"));
  const CJSONParser<CString>& sync = docs[4];
  EXPECT_OK(sync.GetBoolean(W("FileSystemFlag"), flag));
  EXPECT_EQ(flag, 1);
  EXPECT_OK(sync.GetBoolean(W("NoCatalogueFlag"), flag));
  EXPECT_EQ(flag, 0);
  EXPECT_OK(sync.GetULongLong(W("Bytes"), u64));
  EXPECT_EQ(u64, 18446744073709551615ULL);
  EXPECT_OK(sync.GetULong(W("Generation"), u32));
  EXPECT_EQ(u32, 4294967295UL);
  EXPECT_EQ(docs[5].GetText(W("DirectoryName")), W("0/newdir"));
  EXPECT_OK(docs[5].GetDateTime(W("CreationTime"), u64));
  EXPECT_EQ(u64, kTime);
  EXPECT_EQ(docs[6].GetText(W("RecordType")), W("RenameDirectory"));
  EXPECT_EQ(docs[6].GetText(W("NewName")), W("0/b"));
  EXPECT_EQ(docs[7].GetText(W("DirectoryName")), W("0/b"));
  EXPECT_EQ(this->Query(*site, 19).size(), 0u);
  EXPECT_EQ(this->Query(*site, 0).size(), 9u);

  // The text itself: indented, CR LF, numbers and booleans bare.
  EXPECT_OK(site->CreateQueryFromBlockNumber(15));
  CComBSTR text;
  EXPECT_OK(site->GetQueryRecord(text.m_str));
  const std::string sync15 = Utf8(text);
  EXPECT_NE(sync15.find("{\r\n  \""), std::string::npos) << sync15;
  EXPECT_EQ(sync15.find("\n", sync15.find("\r\n") + 2), sync15.find("\r\n", sync15.find("\r\n") + 2) + 1);
  EXPECT_NE(sync15.find("\"Bytes\": 18446744073709551615"), std::string::npos) << sync15;
  EXPECT_NE(sync15.find("\"FileSystemFlag\": true"), std::string::npos) << sync15;
}

TYPED_TEST_P(RecordsMembers, MarkOnlyMovesForward) {
  auto site = this->Site(1, "00000001-00000001-00000001");
  auto second = this->Site(2, "00000001-00000001-00000001");
  for (auto [block, expected] : {std::pair{5ull, 5ull}, {3ull, 5ull}, {9ull, 9ull}, {9ull, 9ull}}) {
    CComVariant charge;
    EXPECT_OK(site->UpdateVolumeCatalogueRecord(block, charge));
    EXPECT_EQ(VariantChangeType(&charge, &charge, 0, VT_R8), S_OK);
    ULONGLONG highest = 0;
    EXPECT_OK(second->GetHighestBlockNumber(highest));
    EXPECT_EQ(highest, expected) << "after marking " << block;
  }
  // The mark is no catalogue record.
  EXPECT_EQ(this->Query(*site, 0).size(), 0u);
  // Members of a volume need the volume.
  auto none = this->Site(1);
  ULONGLONG highest = 0;
  EXPECT_TRUE(none->GetHighestBlockNumber(highest).Failed());
}

TYPED_TEST_P(RecordsMembers, RepeatedBatchChangesNothingAndADifferentRecordIsRefused) {
  auto site = this->Site(1, "00000001-00000001-00000002");
  auto reader = this->Site(2);
  EXPECT_OK(reader->CreateChangeFeed());
  double charge = 0;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_OK(site->AddDeleteRecord(1, 1, W("0/a"), 1, 1));
    EXPECT_OK(site->AddDeleteRecord(2, 1, W("0/b"), 1, 1));
    EXPECT_OK(site->AwaitCompletion(charge));
  }
  // A different record where one stands is refused, with the batch it came in.
  EXPECT_OK(site->AddDeleteRecord(3, 1, W("0/c"), 1, 1));
  EXPECT_OK(site->AddDeleteRecord(2, 1, W("0/CHANGED"), 1, 1));
  svc::CStatus refused = site->AwaitCompletion(charge);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetError()->GetMessageId(), CCosmosDB::MemberException);
  EXPECT_NE(refused.GetError()->GetParameter(0).ToUtf8().find("another body"), std::string::npos);
  EXPECT_EQ(refused.GetError()->GetParameter(1), W("AwaitCompletion"));
  EXPECT_EQ(refused.GetError()->GetText().ToUtf8().find(TypeParam::Key()), std::string::npos);
  // The refused batch is gone: the next wait has nothing outstanding.
  EXPECT_OK(site->AwaitCompletion(charge));
  EXPECT_EQ(charge, 0.0);

  std::vector<std::string> names;
  for (const auto& doc : DrainFeed(*reader)) names.push_back(doc.GetText(W("FileName")).ToUtf8());
  EXPECT_EQ(names, (std::vector<std::string>{"0/a", "0/b"})) << "each commit once, nothing of the refused batch";
  std::vector<CJSONParser<CString>> docs = this->Query(*site, 0);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].GetText(W("FileName")), W("0/b"));
}

TYPED_TEST_P(RecordsMembers, NamesAreSharedAndEveryValueIsData) {
  auto a = this->Site(1), b = this->Site(2);
  // Identifiers and names that would break a statement they were pasted into.
  const std::string id = "x'); DROP TABLE docstore_documents; --";
  const std::string name = "Tape \"A\" '; DELETE FROM docstore_feed; --";
  CComBSTR got;
  EXPECT_OK(b->GetObjectName(W("VolumeName"), W(id), got.m_str));
  EXPECT_EQ(Utf8(got), "") << "no site has named it";
  EXPECT_OK(a->UpdateVolumeRecord(W(id), W(name)));
  EXPECT_OK(a->UpdateVolumeSetRecord(W(id), W("Set 1")));
  EXPECT_OK(a->UpdateCartridgeRecord(W(id), W("Cartridge 1")));
  EXPECT_OK(b->GetObjectName(W("VolumeName"), W(id), got.m_str));
  EXPECT_EQ(Utf8(got), name);
  EXPECT_OK(b->GetObjectName(W("VolumeSetName"), W(id), got.m_str));
  EXPECT_EQ(Utf8(got), "Set 1");
  EXPECT_OK(b->GetObjectName(W("CartridgeName"), W(id), got.m_str));
  EXPECT_EQ(Utf8(got), "Cartridge 1");
  EXPECT_OK(a->UpdateVolumeRecord(W(id), W("Renamed")));
  EXPECT_OK(b->GetObjectName(W("VolumeName"), W(id), got.m_str));
  EXPECT_EQ(Utf8(got), "Renamed");
  EXPECT_TRUE(b->GetObjectName(W("DriveName"), W(id), got.m_str).Failed());
  // The store still works, its tables whole.
  auto site = this->Site(1, id);
  double charge = 0;
  EXPECT_OK(site->AddDeleteDirectoryRecord(1, 1, W(name)));
  EXPECT_OK(site->AwaitCompletion(charge));
  std::vector<CJSONParser<CString>> docs = this->Query(*site, 1);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].GetText(W("DirectoryName")), W(name));
}

// Two writer processes commit batches of their volumes at once, blocks in opposite orders; a
// reader that made its feed before them gets every commit once, each writer's in its commit
// order, and nothing written before its feed.
TYPED_TEST_P(RecordsMembers, FeedHasEveryCommitOfTwoWriterProcessesOnce) {
  // The writers are forked before this process has any thread (a site renews its leases on one),
  // so that no lock a thread held at the fork stays taken in the child; they start writing when
  // the feed has been made.
  constexpr int kBatches = 30, kPerBatch = 4;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own, as another site's service would be.
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) _exit(2);
      bool ok = true;
      {
        auto site = this->Site(unsigned(w + 1), "0000000" + std::to_string(w + 1) + "-00000001-00000001");
        for (int b = 0; b < kBatches && ok; ++b) {
          for (int r = 0; r < kPerBatch; ++r) {
            const int n = b * kPerBatch + r;
            const ULONGLONG block = w == 0 ? ULONGLONG(n + 1) : ULONGLONG(kBatches * kPerBatch - n);
            ok = !site->AddDeleteRecord(block, 1, W("0/f" + std::to_string(n)), 1, 1).Failed();
          }
          double c = 0;
          ok = ok && !site->AwaitCompletion(c).Failed();
        }
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  auto early = this->Site(3, "00000003-00000001-00000001");
  double charge = 0;
  EXPECT_OK(early->AddDeleteRecord(1000, 1, W("0/before"), 1, 1));
  EXPECT_OK(early->AwaitCompletion(charge));
  auto reader = this->Site(9);
  EXPECT_OK(reader->CreateChangeFeed());
  EXPECT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);

  std::map<std::string, std::vector<ULONGLONG>> seen;
  auto drain = [&] {
    for (const auto& doc : DrainFeed(*reader)) seen[doc.GetText(W("VolumeId")).ToUtf8()].push_back(Block(doc));
  };
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      drain();
      usleep(2000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Another process's commit reaches a reader once the store has been told of it (for PostgreSQL
  // a notification through the server, late under load): the last batches may come a moment
  // after their writers have ended.
  const std::vector<ULONGLONG>& up = seen["00000001-00000001-00000001"];
  const std::vector<ULONGLONG>& down = seen["00000002-00000001-00000001"];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((up.size() < kBatches * kPerBatch || down.size() < kBatches * kPerBatch) &&
         std::chrono::steady_clock::now() < deadline) {
    drain();
    usleep(2000);
  }
  drain();  // a record beyond the count shows too
  EXPECT_EQ(seen.count("00000003-00000001-00000001"), 0u) << "written before the feed was made";
  ASSERT_EQ(up.size(), std::size_t(kBatches * kPerBatch));
  ASSERT_EQ(down.size(), std::size_t(kBatches * kPerBatch));
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_EQ(up[i], i + 1);
    EXPECT_EQ(down[i], kBatches * kPerBatch - i);
  }
}

TYPED_TEST_P(RecordsMembers, LostConnectionsAreRetried) {
  auto site = this->Site(1, "00000001-00000001-00000003");
  auto reader = this->Site(2);
  EXPECT_OK(reader->CreateChangeFeed());
  double charge = 0;
  EXPECT_OK(site->AddDeleteRecord(1, 1, W("0/a"), 1, 1));
  EXPECT_OK(site->AwaitCompletion(charge));
  if (!TypeParam::DropConnections(this->endpoint)) GTEST_SKIP() << "the back-end keeps no server connections";
  // Every pooled connection is gone; each call below meets a dead one first.
  EXPECT_OK(site->AddDeleteRecord(2, 1, W("0/b"), 1, 1));
  EXPECT_OK(site->AwaitCompletion(charge));
  TypeParam::DropConnections(this->endpoint);
  ULONGLONG highest = 0;
  EXPECT_OK(site->GetHighestBlockNumber(highest));
  TypeParam::DropConnections(this->endpoint);
  EXPECT_EQ(this->Query(*site, 0).size(), 2u);
  TypeParam::DropConnections(this->endpoint);
  std::set<std::string> names;
  for (const auto& doc : DrainFeed(*reader)) names.insert(doc.GetText(W("FileName")).ToUtf8());
  EXPECT_EQ(names, (std::set<std::string>{"0/a", "0/b"}));
}

// Times go as dates and come back as text: a time of whole microseconds (what a date of this
// era can carry) reads back as it was written, on either side of the day and of 1899-12-30.
TYPED_TEST_P(RecordsMembers, TimesReadBackAsWritten) {
  auto site = this->Site(0x2A, "0000002A-00000001-00000009");
  constexpr ULONGLONG kDay = 864000000000ULL;
  const ULONGLONG times[] = {0,
                             kTime,
                             kTime + 10,                      // one microsecond past
                             kTime - 10,
                             133745888969999990ULL,           // 11:34:56.999999
                             109205ULL * kDay - 10,           // just before 1899-12-30
                             109205ULL * kDay - kDay / 4,     // 1899-12-29 18:00
                             130000000000000010ULL,
                             134999999999999990ULL,
                             150000000000123450ULL};
  ULONGLONG block = 0;
  for (ULONGLONG t : times) {
    ++block;
    EXPECT_OK(site->AddArchiveRecord(block, W("0/t" + std::to_string(block)), 1, 0, 1, t, t, 0, 1, 1));
    EXPECT_OK(site->AddCreateDirectoryRecord(100 + block, 0, W("d" + std::to_string(block)), t));
  }
  double charge = 0;
  EXPECT_OK(site->AwaitCompletion(charge));
  std::map<ULONGLONG, ULONGLONG> read;
  for (const auto& doc : this->Query(*site, 0)) {
    ULONGLONG created = 1, modified = 1;
    EXPECT_OK(doc.GetDateTime(W("CreationTime"), created));
    if (doc.HasMember(W("ModificationTime"))) {
      EXPECT_OK(doc.GetDateTime(W("ModificationTime"), modified));
      EXPECT_EQ(modified, created);
    }
    read[Block(doc)] = created;
  }
  ASSERT_EQ(read.size(), 2 * std::size(times));
  for (std::size_t i = 0; i < std::size(times); ++i) {
    EXPECT_EQ(read[i + 1], times[i]) << "archive at block " << i + 1;
    EXPECT_EQ(read[101 + i], times[i]) << "directory at block " << 101 + i;
  }
}

REGISTER_TYPED_TEST_SUITE_P(RecordsMembers, RecordsOfEveryKindReadBackInBlockOrder, MarkOnlyMovesForward,
                            RepeatedBatchChangesNothingAndADifferentRecordIsRefused,
                            NamesAreSharedAndEveryValueIsData, FeedHasEveryCommitOfTwoWriterProcessesOnce,
                            LostConnectionsAreRetried, TimesReadBackAsWritten);

}  // namespace catmirror::test
