// Two sites of the document-store file system against the real CosmosDB type over one SQLite
// store file: what one site writes, deletes and locks, the other sees through its change feed
// and its lock claims.
#include "KVService/Factory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BadDocuments.h"
#include "CosmosDBAccount.h"
#include "CosmosDBFileSystem.h"
#include "DocStore/tests/SqliteTool.h"
#include "GlobalLockRecord.h"
#include "KVService/EventLog.h"
#include "KVService/Volume.h"
#include "PlugInRegistration.h"
#include "StoreSite.h"
#include "tests/event_capture.h"
#include "Win/Coding.h"
#include "Win/Registry.h"

namespace {

using docvault_test::Kernel;
using docvault_test::Site;

class DocVaultStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("docvault-store-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath((folder / "registry.db").string());
    a = std::make_unique<Site>((folder / "a").string(), 0x0000000A);
    b = std::make_unique<Site>((folder / "b").string(), 0x0000000B);
    const std::string store = (folder / "files.db").string();
    ASSERT_TRUE(a->Connect("sqlite:" + store).Succeeded());
    ASSERT_TRUE(b->Connect("sqlite:" + store).Succeeded());
  }
  void TearDown() override {
    a.reset();
    b.reset();
    kv::RegistrySetPath("");
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::unique_ptr<Site> a, b;
};

TEST_F(DocVaultStore, FilesOfOneSiteAppearAtTheOther) {
  const BYTE before[] = {1, 2, 3, 4};
  ASSERT_TRUE(a->container->WriteObject(Kernel, CString(u"dir/early.txt"), 0x20, 4, before).Succeeded());
  // B's first pass loads what is there already.
  ASSERT_TRUE(b->Pass().Succeeded());
  CKernelInterface::CPassthroughFile f;
  ASSERT_TRUE(b->kernel->FindPassthroughFile(CString(u"dir/early.txt"), f));
  EXPECT_EQ(f.size, 4u);
  EXPECT_EQ(f.writer, 0x0Au);

  const BYTE later[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  ASSERT_TRUE(a->container->WriteObject(Kernel, CString(u"later.txt"), 0x1, 7, later).Succeeded());
  ASSERT_TRUE(b->Pass().Succeeded());
  ASSERT_TRUE(b->kernel->FindPassthroughFile(CString(u"LATER.TXT"), f));
  EXPECT_EQ(f.size, 7u);
  EXPECT_EQ(f.attributes, 0x1u);

  // B reads A's file through the store, names differing only in case meeting one document.
  BYTE* reply = nullptr;
  ASSERT_TRUE(b->container->ReadObject(Kernel, CString(u"Later.Txt"), 9, 2, 3, reply).Succeeded());
  EXPECT_EQ(kv::GetU32(reply + 16), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 20), 3), "cde");
  CCosmosDBContainer::FreeReadReply(reply);

  // A's own changes do not come back to A; its deletion reaches B.
  ASSERT_TRUE(a->Pass().Succeeded());
  ASSERT_TRUE(a->container->DeleteObject(Kernel, CString(u"later.txt")).Succeeded());
  ASSERT_TRUE(a->Pass().Succeeded());
  ASSERT_TRUE(b->Pass().Succeeded());
  EXPECT_FALSE(b->kernel->FindPassthroughFile(CString(u"later.txt"), f));
  EXPECT_TRUE(b->kernel->FindPassthroughFile(CString(u"dir/early.txt"), f));
}

TEST_F(DocVaultStore, OneSiteHoldsALockUntilItReleasesIt) {
  const CString name(u"shared/lock.txt");
  WORD share = 1;
  DWORD holder = 0;
  ULONGLONG elapsed = 0;
  ASSERT_TRUE(a->container->LockFile(Kernel, name, false, &share, &holder, &elapsed).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  std::array<BYTE, 72> bytes{};
  ASSERT_TRUE(a->kernel->ReadGlobalLockData(name, bytes.data(), 72).Succeeded());
  const GlobalLockRecord held = GlobalLockRecord::Decode(bytes);
  EXPECT_EQ(held.systemId, 0x0Au);
  EXPECT_FALSE(held.etag.empty());

  // B is told who holds it and keeps no record.
  share = 3;
  ASSERT_TRUE(b->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  EXPECT_EQ(share, 1);
  ASSERT_TRUE(b->kernel->ReadGlobalLockData(name, bytes.data(), 72).Succeeded());
  EXPECT_EQ(bytes, (std::array<BYTE, 72>{}));

  // A claims again with its etag and keeps the lock; then releases it, and B gets it.
  ASSERT_TRUE(a->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  ASSERT_TRUE(a->container->LockFile(Kernel, name, true, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0u);
  share = 3;
  ASSERT_TRUE(b->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Bu);
  EXPECT_EQ(share, 3);
}

// The authorization key is the store's password: whatever the plug-in does with it, and however
// connecting fails, neither the trace (every message is kept: it has no levels to leave any out)
// nor the event log nor a status text shows it.
TEST_F(DocVaultStore, TheAuthorizationKeyIsNeitherTracedNorLogged) {
  static CFactory<CMedium>::Instance* medium = nullptr;
  ASSERT_TRUE((cloudplugin::RegisterBase<CMedium, CCosmosDBContainer>(medium, CString(u"CosmosDB"))));
  CEventCapture events;
  std::mutex lock;
  std::vector<std::string> seen;  // trace messages, status texts
  a->system->GetTrace().SetHook([&](const CTraceRecord& r) {
    std::string line = r.source.ToUtf8();
    for (const CString& insert : r.inserts) line += " " + insert.ToUtf8();
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(line);
  });
  const std::string secret = "c2VjcmV0LWtleS1vZi10aGUtdGVzdA==";
  const struct {
    std::string endpoint;
    bool connects;
  } cases[] = {
      {"sqlite:" + (folder / "fresh.db").string(), true},
      {"sqlite:" + (folder / "files.db").string(), false},  // made with another key: refused
      {"postgresql://kv@127.0.0.1:1/files", false},          // nobody listens there
      {"postgresql://kv@127.0.0.1:1/files?sslmode=bogus", false},
      {"ftp://files.example", false},
  };
  for (const auto& k : cases) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, CCosmosDBAccount::AccountsKey);
    HKEY key = nullptr;
    ASSERT_EQ(kv::RegCreatePath(HKEY_LOCAL_MACHINE, std::u16string(CCosmosDBAccount::AccountsKey) + u"\\acct",
                                KEY_ALL_ACCESS, &key, nullptr),
              0);
    for (auto [name, value] : {std::pair{u"Endpoint", CString::FromUtf8(k.endpoint)},
                               std::pair{u"AuthorizationKey", CString::FromUtf8(secret)}})
      ASSERT_EQ(kv::RegSetValueBytes(key, name, REG_SZ, value.GetString(), DWORD((value.GetLength() + 1) * 2)), 0);
    RegCloseKey(key);

    CCosmosDBFileSystem fs(a->system.get());
    CMedium* container = nullptr;
    ASSERT_TRUE(fs.InitialiseGlobalLockProvider(container).Succeeded());
    ASSERT_NE(container, nullptr);
    std::vector<CStatus> statuses;
    statuses.push_back(fs.ConnectGlobalLockProvider());
    EXPECT_EQ(statuses.back().Succeeded(), k.connects) << k.endpoint << ": " << statuses.back().Describe().ToUtf8();
    CArchiveFileSystemOperation recognise(CPriority(), CResourceAffinity(), fs.GetVolume(), {});
    statuses.push_back(fs.RecogniseMedium(recognise));
    if (k.connects) statuses.push_back(a->container->LockFile(Kernel, CString(u"f"), false, nullptr, nullptr, nullptr));
    for (CStatus& s : statuses) {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(s.Describe().ToUtf8());
      // As the service reports a failed start.
      CEventLog::LogStatus(s);
    }
  }
  a->system->GetTrace().SetHook(nullptr);
  const std::vector<std::string>& logged = events.All();
  EXPECT_FALSE(logged.empty());
  for (const std::vector<std::string>* lines : {&std::as_const(seen), &logged})
    for (const std::string& line : *lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The store file changed by hand with the sqlite3 tool, as an administrator (or an older
// program) might.
struct SqliteFiles {
  static std::string Skip() { return {}; }
  static std::string NewEndpoint(const std::string& folder) { return "sqlite:" + folder + "/files.db"; }
  static bool Plant(const std::string& endpoint, const std::string& pk, const std::string& id,
                    const std::string& body) {
    using docstore::test::Quote;
    const std::string key = Quote(pk) + ", " + Quote(id) + ", ";
    return docstore::test::RunSqlite3(endpoint.substr(7),
                   "BEGIN IMMEDIATE; UPDATE containers SET last_lsn = last_lsn + 1 WHERE name = 'Files'; "
                   "INSERT INTO feed(container, lsn, pk, id, deleted, body, etag, ts) SELECT 'Files', last_lsn, " +
                       key + "0, " + Quote(body) + ", 'e1', 0 FROM containers WHERE name = 'Files'; "
                       "INSERT OR REPLACE INTO documents(container, lsn, pk, id, body, etag, ts) SELECT 'Files', "
                       "last_lsn, " + key + Quote(body) + ", 'e1', 0 FROM containers WHERE name = 'Files'; COMMIT;");
  }
  static long long FeedRecords(const std::string& endpoint) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(endpoint.substr(7).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM feed", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
  }
};

}  // namespace

namespace docvault_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, DocVaultBadDocuments, SqliteFiles);
}  // namespace docvault_test
