// The "CosmosDB" type over the SQLite back-end, called by member name as the plug-in calls it:
// what each member stores and answers, its refusals, the feed between two systems, the volume
// identity under racing callers, and leased locks that live exactly as long as their holder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Clr/Clr.h"
#include "Clr/CosmosDB/CosmosDB.h"
#include "LoadedType.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"
#include "Win/Utf.h"

namespace {

using nlohmann::json;

std::u16string U(const std::string& s) { return kv::Utf8ToUtf16(s); }

// A folder and a registry of its own for the whole program.
struct Environment {
  std::string folder;
  Environment() {
    std::string t = (std::filesystem::temp_directory_path() / "cosmosdb-XXXXXX").string();
    folder = mkdtemp(t.data());
    kv::RegistrySetPath(folder + "/registry.db");
  }
  ~Environment() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};
Environment& Env() {
  static Environment env;
  return env;
}

void SetLease(DWORD ms) {
  Env();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(cosmosdb::kSettingsKey).c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, u"Lock Lease", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
  RegCloseKey(key);
}

// One instance of the type, called the way the host calls it.
class Instance {
 public:
  Instance() : m_loaded(std::u16string(cosmosdb::kAssembly), std::u16string(cosmosdb::kTypeName)) {}

  // Invokes; a failure leaves the instance's exception text in `text`.
  HRESULT Call(const char16_t* member, std::vector<CComVariant> args, std::string* text = nullptr) {
    CComVariant result;
    HRESULT hr = m_loaded.Invoke(member, args, &result);
    if (hr == COR_E_TARGETINVOCATION) m_loaded.Invoke(u"Exception", {}, &result);
    if (text)
      *text = result.vt == VT_BSTR ? kv::Utf16ToUtf8({result.bstrVal, SysStringLen(result.bstrVal)})
                                   : std::string();
    return hr;
  }
  std::string Text(const char16_t* member, std::vector<CComVariant> args = {}) {
    std::string text;
    EXPECT_EQ(Call(member, std::move(args), &text), S_OK) << kv::Utf16ToUtf8(member) << ": " << text;
    return text;
  }

  HRESULT Connect(const std::string& db, const char16_t* identity, std::int32_t batch = 256) {
    std::string text;
    HRESULT hr = Call(u"Connect", {CComVariant(u"Files"), CComVariant(identity),
                                   CComVariant(U("sqlite:" + Env().folder + "/" + db).c_str()),
                                   CComVariant(u"secret key"), CComVariant(batch)},
                      &text);
    if (SUCCEEDED(hr)) hr = Call(u"CreateFilesCollection", {CComVariant(std::int32_t(400))}, &text);
    EXPECT_EQ(hr, S_OK) << text;
    return hr;
  }

  HRESULT Write(const char16_t* key, const char16_t* name, std::uint32_t length, const char16_t* base64,
                std::string* text = nullptr) {
    return Call(u"WriteFile", {CComVariant(key), CComVariant(std::uint32_t(3)), CComVariant(name),
                               CComVariant(std::uint32_t(0x20)), CComVariant(length), CComVariant(base64)},
                text);
  }

  std::vector<json> Query() {
    std::vector<json> docs;
    Text(u"CreateFilesQuery");
    for (std::string t; !(t = Text(u"GetQueryRecord")).empty();) docs.push_back(json::parse(t));
    return docs;
  }

  json Claim(const char16_t* lock, std::uint16_t share, HRESULT expect = S_OK) {
    std::string text;
    EXPECT_EQ(Call(u"ClaimLock", {CComVariant(lock), CComVariant(u""), CComVariant(std::uint32_t(3)),
                                  CComVariant(u"shared/file.txt"), CComVariant(share)},
                   &text),
              expect)
        << text;
    return SUCCEEDED(expect) ? json::parse(text) : json(text);
  }

 private:
  CLoadedType m_loaded;
};

TEST(CosmosDBType, ConnectRefusesWhatItCannotUseAndMembersNeedAConnection) {
  Instance db;
  std::string text;
  EXPECT_EQ(db.Call(u"WriteFile", {CComVariant(u"k"), CComVariant(std::uint32_t(1)), CComVariant(u"n"),
                                   CComVariant(std::uint32_t(0)), CComVariant(std::uint32_t(0)),
                                   CComVariant(u"")},
                    &text),
            COR_E_TARGETINVOCATION);
  EXPECT_NE(text.find("not connected"), std::string::npos) << text;

  const std::string good = "sqlite:" + Env().folder + "/refusals.db";
  struct Case {
    const char16_t* collection;
    const char16_t* identity;
    std::string endpoint;
    std::int32_t batch;
    const char* says;
  } cases[] = {
      {u"Files", u"0000ABCD", good, 0, "batch size 0"},
      {u"Files", u"0000ABCD", good, -5, "batch size -5"},
      {u"Files", u"XYZ", good, 10, "system identity \"XYZ\""},
      {u"Files", u"123456789", good, 10, "system identity"},
      {u"", u"0000ABCD", good, 10, "collection"},
      {u"Files", u"0000ABCD", "ftp://somewhere", 10, "Connect: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db.Call(u"Connect", {CComVariant(c.collection), CComVariant(c.identity),
                                   CComVariant(U(c.endpoint).c_str()), CComVariant(u"s3cr3t-k3y"),
                                   CComVariant(c.batch)},
                      &text),
              COR_E_TARGETINVOCATION);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
  // A failed Connect leaves the instance unconnected.
  EXPECT_EQ(db.Call(u"CreateFilesQuery", {}, &text), COR_E_TARGETINVOCATION);
}

TEST(CosmosDBType, FilesAreWrittenReadAndDeletedAsWholeDocuments) {
  Instance db;
  ASSERT_EQ(db.Connect("files.db", u"abcd"), S_OK);
  ASSERT_EQ(db.Write(u"key-1", u"dir/one.txt", 5, u"aGVsbG8="), S_OK);
  ASSERT_EQ(db.Write(u"key-empty", u"empty.txt", 0, u""), S_OK);
  EXPECT_EQ(db.Text(u"ReadFile", {CComVariant(u"key-1"), CComVariant(std::uint32_t(3))}), "aGVsbG8=");
  EXPECT_EQ(db.Text(u"ReadFile", {CComVariant(u"key-empty"), CComVariant(std::uint32_t(3))}), "");

  // Data that does not hold the length, or is no Base64, writes nothing.
  std::string text;
  EXPECT_EQ(db.Write(u"key-1", u"dir/one.txt", 6, u"aGVsbG8=", &text), COR_E_TARGETINVOCATION);
  EXPECT_NE(text.find("5 bytes for a length of 6"), std::string::npos) << text;
  EXPECT_EQ(db.Write(u"key-1", u"dir/one.txt", 3, u"a$b=", &text), COR_E_TARGETINVOCATION);
  EXPECT_NE(text.find("Base64"), std::string::npos) << text;
  EXPECT_EQ(db.Text(u"ReadFile", {CComVariant(u"key-1"), CComVariant(std::uint32_t(3))}), "aGVsbG8=");

  std::vector<json> docs = db.Query();
  ASSERT_EQ(docs.size(), 2u);
  const json& one = docs[0]["id"] == "key-1" ? docs[0] : docs[1];
  EXPECT_EQ(one["RecordType"], "File");
  EXPECT_EQ(one["SystemID"], "0000ABCD");
  EXPECT_EQ(one["KernelInterface"], 3);
  EXPECT_EQ(one["FileName"], "dir/one.txt");
  EXPECT_EQ(one["FileAttributes"], 0x20);
  EXPECT_EQ(one["FileSize"], 5);
  EXPECT_EQ(one["DeleteFlag"], false);
  EXPECT_EQ(one["Data"], "aGVsbG8=");

  ASSERT_EQ(db.Call(u"DeleteFile", {CComVariant(u"key-1"), CComVariant(std::uint32_t(3)),
                                    CComVariant(u"dir/one.txt")}),
            S_OK);
  for (const char16_t* key : {u"key-1", u"never-written"}) {
    EXPECT_EQ(db.Call(u"ReadFile", {CComVariant(key), CComVariant(std::uint32_t(3))}, &text),
              COR_E_TARGETINVOCATION);
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
  }
  docs = db.Query();
  ASSERT_EQ(docs.size(), 2u);
  const json& gone = docs[0]["id"] == "key-1" ? docs[0] : docs[1];
  EXPECT_EQ(gone["DeleteFlag"], true);
  EXPECT_EQ(gone["Data"], "");
}

TEST(CosmosDBType, QueriesPageThroughFileDocumentsOnly) {
  Instance db;
  ASSERT_EQ(db.Connect("query.db", u"1", 2), S_OK);
  db.Text(u"CreateVolumeId");  // a document of another kind in the same collection
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(db.Write(U("k" + std::to_string(i)).c_str(), u"f", 1, u"QQ=="), S_OK);
  std::vector<json> docs = db.Query();
  ASSERT_EQ(docs.size(), 5u);
  for (const json& d : docs) EXPECT_EQ(d["RecordType"], "File");
  EXPECT_EQ(db.Text(u"GetQueryRecord"), "");  // and stays at the end
}

TEST(CosmosDBType, ChangeFeedGivesAnotherSystemsWritesOnceInOrder) {
  Instance a, b;
  ASSERT_EQ(a.Connect("feed.db", u"0A", 2), S_OK);
  ASSERT_EQ(b.Connect("feed.db", u"0B", 2), S_OK);
  a.Text(u"CreateChangeFeed");
  EXPECT_EQ(a.Text(u"GetChangeFeedRecord"), "");

  ASSERT_EQ(b.Write(u"k1", u"one", 1, u"QQ=="), S_OK);
  ASSERT_EQ(b.Write(u"k2", u"two", 2, u"QUI="), S_OK);
  ASSERT_EQ(b.Call(u"DeleteFile", {CComVariant(u"k1"), CComVariant(std::uint32_t(3)), CComVariant(u"one")}), S_OK);
  ASSERT_EQ(b.Write(u"k1", u"one", 3, u"QUJD"), S_OK);

  struct Expect {
    const char* name;
    bool deleted;
    const char* data;
  } expected[] = {{"one", false, "QQ=="}, {"two", false, "QUI="}, {"one", true, ""}, {"one", false, "QUJD"}};
  for (const Expect& e : expected) {
    json r = json::parse(a.Text(u"GetChangeFeedRecord"));
    EXPECT_EQ(r["RecordType"], "File");
    EXPECT_EQ(r["SystemID"], "0000000B");
    EXPECT_EQ(r["FileName"], e.name);
    EXPECT_EQ(r["DeleteFlag"], e.deleted);
    EXPECT_EQ(r["Data"], e.data);
  }
  EXPECT_EQ(a.Text(u"GetChangeFeedRecord"), "");
}

TEST(CosmosDBType, RacingCallersAgreeOnOneVolumeIdentity) {
  // Each caller its own instance, so its own connection; they connect first and then all ask at
  // once.
  constexpr int kCallers = 4;
  std::vector<std::unique_ptr<Instance>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Instance>());
    ASSERT_EQ(callers.back()->Connect("volume.db", U(std::to_string(i + 1)).c_str()), S_OK);
  }
  std::vector<std::string> ids(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      ids[i] = callers[i]->Text(u"CreateVolumeId");
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("0000000[1-4]-[0-9A-F]{8}-00000001"))) << ids[0];
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(CosmosDBType, OneInstanceServesManyThreads) {
  Instance db;
  ASSERT_EQ(db.Connect("threads.db", u"7"), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::u16string key = U("t" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_EQ(db.Write(key.c_str(), u"f", 2, u"QUI="), S_OK);
        EXPECT_EQ(db.Text(u"ReadFile", {CComVariant(key.c_str()), CComVariant(std::uint32_t(3))}), "QUI=");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db.Query().size(), 40u);
}

TEST(CosmosDBType, LocksHaveOneHolderWhoseLeaseLastsAsLongAsItsInstance) {
  SetLease(900);
  auto b = std::make_unique<Instance>();
  auto a = std::make_unique<Instance>();
  ASSERT_EQ(a->Connect("locks.db", u"A"), S_OK);
  ASSERT_EQ(b->Connect("locks.db", u"B"), S_OK);

  json held = a->Claim(u"lock-x", 3);
  EXPECT_EQ(held["SystemID"], "0000000A");
  EXPECT_EQ(held["ShareAccess"], 3);
  ASSERT_TRUE(held["etag"].is_string());
  EXPECT_FALSE(held["etag"].get<std::string>().empty());
  // Claiming one's own lock again keeps its etag.
  EXPECT_EQ(a->Claim(u"lock-x", 3)["etag"], held["etag"]);
  // Another system is answered with the holder, which is no failure.
  json refused = b->Claim(u"lock-x", 1);
  EXPECT_EQ(refused["SystemID"], "0000000A");
  EXPECT_EQ(refused["ShareAccess"], 3);

  // A release with another etag changes nothing.
  ASSERT_EQ(a->Call(u"ReleaseLock", {CComVariant(u"lock-x"), CComVariant(u"not-the-etag")}), S_OK);
  EXPECT_EQ(b->Claim(u"lock-x", 1)["SystemID"], "0000000A");

  // The holder's instance keeps renewing its lease, also across a new Connect (the plug-in
  // connects again on every recognition): after more than two leases it still holds.
  ASSERT_EQ(a->Connect("locks.db", u"A"), S_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(b->Claim(u"lock-x", 1)["SystemID"], "0000000A");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Released with its etag, the lock is free for the other system.
  const std::u16string etag = U(held["etag"].get<std::string>());
  ASSERT_EQ(a->Call(u"ReleaseLock", {CComVariant(u"lock-x"), CComVariant(etag.c_str())}), S_OK);
  EXPECT_EQ(b->Claim(u"lock-x", 1)["SystemID"], "0000000B");

  // Once its holder's instance is gone, a lock lapses after one lease.
  ASSERT_EQ(a->Claim(u"lock-y", 1)["SystemID"], "0000000A");
  a.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string holder;
  while ((holder = b->Claim(u"lock-y", 1)["SystemID"]) != "0000000B" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(holder, "0000000B");

  // The null identity cannot claim.
  Instance nobody;
  ASSERT_EQ(nobody.Connect("locks.db", u"0"), S_OK);
  nobody.Claim(u"lock-z", 1, COR_E_TARGETINVOCATION);
  SetLease(30000);
}

}  // namespace

namespace {

// Base64 of `count` copies of one byte.
std::u16string Repeated(char byte, std::size_t count) {
  std::vector<std::uint8_t> bytes(count, std::uint8_t(byte));
  return U(kv::Base64Encode(bytes));
}

// Two processes on one file: both write one file many times over and one whole version stays;
// the other process holds a lock, is killed, and the lock is refused until its lease lapses.
TEST(CosmosDBType, AKilledHolderLosesItsLockOneLeaseLaterAndWritesStayWhole) {
  // Long enough that the child's renewals, which contend with both writers for the file, keep
  // its lock alive on a loaded machine until it is killed.
  SetLease(4000);
  constexpr int kRounds = 40;
  constexpr std::size_t kSize = 3000;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // No other thread runs here yet, so the child may go on with this program's code.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int code = 1;
    {
      Instance db;
      if (db.Connect("kill.db", u"C") == S_OK && db.Claim(u"lock-k", 5)["SystemID"] == "0000000C") {
        char go = 1;
        code = write(ready[1], &go, 1) == 1 ? 0 : 1;
        const std::u16string data = Repeated('c', kSize);
        for (int i = 0; i < kRounds && code == 0; ++i)
          if (db.Write(u"shared", u"shared.bin", kSize, data.c_str()) != S_OK) code = 1;
      }
      if (code == 0) raise(SIGKILL);  // holding the lock, renewing nothing from now on
    }
    _exit(code);
  }
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);

  Instance db;
  ASSERT_EQ(db.Connect("kill.db", u"D"), S_OK);
  EXPECT_EQ(db.Claim(u"lock-k", 1)["SystemID"], "0000000C");
  const std::u16string data = Repeated('d', kSize);
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(db.Write(u"shared", u"shared.bin", kSize, data.c_str()), S_OK);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(db.Claim(u"lock-k", 1)["SystemID"], "0000000C");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string holder;
  while ((holder = db.Claim(u"lock-k", 1)["SystemID"]) != "0000000D" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(holder, "0000000D");

  std::vector<std::uint8_t> content;
  ASSERT_TRUE(kv::Base64Decode(db.Text(u"ReadFile", {CComVariant(u"shared"), CComVariant(std::uint32_t(3))}), content));
  ASSERT_EQ(content.size(), kSize);
  EXPECT_TRUE(content.front() == 'c' || content.front() == 'd');
  EXPECT_EQ(std::count(content.begin(), content.end(), content.front()), std::ptrdiff_t(kSize));
  SetLease(30000);
}

}  // namespace
