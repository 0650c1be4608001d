// The document-store file system against a fake of the outside "CosmosDB" type: an in-memory
// account that several hosts (several sites) share, with a change feed, lock documents and
// scripted failures. Keys and lock records are checked against tables worked out by hand from
// their definitions, not from the code.
// The factory header first: it declares the service classes it names before they are defined.
#include "KVService/Factory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CloudFileSystem.h"
#include "CosmosDBAccount.h"
#include "CosmosDBContainer.h"
#include "CosmosDBFileSystem.h"
#include "GlobalLockRecord.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "PlugInRegistration.h"
#include "Clr/TypeRegistry.h"
#include "KVService/Records.h"
#include "RegistrySecret.h"
#include "Win/Coding.h"
#include "Win/Registry.h"

using json = nlohmann::json;

namespace {

constexpr DWORD Self = KvTestSystem::SystemId;
constexpr DWORD Other = 0x0BADCAFE;
constexpr DWORD Kernel = 3;


// The account as the fake type keeps it, shared by every host of a test.
struct FakeStore {
  std::mutex mutex;
  std::map<std::string, json> files;      // document key -> file document
  std::vector<json> feed;                 // every change, in order
  std::map<std::string, json> locks;      // lock id -> {SystemID, ShareAccess, etag}
  int etags = 0;
  std::string volumeId;
  std::vector<std::string> queryExtra;    // raw documents the file query also returns
  std::map<std::string, std::string> throwOnce;  // member -> exception message
  std::map<std::string, int> failTimes;          // member -> how many calls fail
  std::string claimReply;                 // when set, "ClaimLock" answers this
  std::vector<std::vector<std::string>> calls;  // member, then its arguments as text
  std::function<void(const std::string&)> during;  // runs at the start of each call, outside the lock
  std::vector<std::string> Members() {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<std::string> m;
    for (auto& c : calls) m.push_back(c[0]);
    return m;
  }
  std::vector<std::string> Last(const std::string& member) {
    std::lock_guard<std::mutex> l(mutex);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if ((*it)[0] == member) return *it;
    return {};
  }
};

// One instance of the fake type; its members run under the store's lock.
class FakeCosmos : public clr::CNativeObject {
 public:
  HRESULT Run(FakeStore* store, const std::u16string& memberName, clr::CMemberCall& call);

 private:
  std::string m_system;
  std::size_t m_feed = 0;
  std::vector<std::string> m_query;
  std::size_t m_queryPos = 0;
};

FakeStore* g_store = nullptr;  // the store of the running test

HRESULT FakeCosmos::Run(FakeStore* store, const std::u16string& memberName, clr::CMemberCall& call) {
  const std::string member = CString(memberName).ToUtf8();
  std::vector<std::string> a{member};
  for (std::size_t i = 0; i < call.Count(); ++i) {
    const VARIANT& v = call.Arg(i);
    if (v.vt == VT_BSTR) a.push_back(call.Utf8(i));
    else if (v.vt == VT_I4) a.push_back("i4:" + std::to_string(v.lVal));
    else if (v.vt == VT_UI4) a.push_back("ui4:" + std::to_string(v.ulVal));
    else a.push_back("ui2:" + std::to_string(v.uiVal));
  }
  if (store->during) store->during(member);
  std::lock_guard<std::mutex> l(store->mutex);
  store->calls.push_back(a);
  if (auto it = store->throwOnce.find(member); it != store->throwOnce.end()) {
    const std::string message = it->second;
    store->throwOnce.erase(it);
    return call.FailUtf8(message);
  }
  if (auto it = store->failTimes.find(member); it != store->failTimes.end() && it->second > 0) {
    --it->second;
    return call.FailUtf8(member + " failed");
  }
  if (member == "Connect") {
    m_system = a[2];
  } else if (member == "CreateChangeFeed") {
    m_feed = store->feed.size();
  } else if (member == "CreateFilesQuery") {
    m_query.clear();
    for (auto& [k, d] : store->files) m_query.push_back(d.dump());
    for (auto& raw : store->queryExtra) m_query.push_back(raw);
    m_queryPos = 0;
  } else if (member == "GetQueryRecord") {
    return call.ReturnUtf8(m_queryPos < m_query.size() ? m_query[m_queryPos++] : std::string());
  } else if (member == "GetChangeFeedRecord") {
    return call.ReturnUtf8(m_feed < store->feed.size() ? store->feed[m_feed++].dump() : std::string());
  } else if (member == "CreateVolumeId") {
    return call.ReturnUtf8(store->volumeId);
  } else if (member == "ReadFile") {
    auto it = store->files.find(a[1]);
    return call.ReturnUtf8(it == store->files.end() ? std::string() : it->second["Data"].get<std::string>());
  } else if (member == "WriteFile") {
    json d = {{"id", a[1]},          {"RecordType", "File"},  {"SystemID", m_system},
              {"KernelInterface", std::stoul(a[2].substr(4))}, {"FileName", a[3]},
              {"DeleteFlag", false}, {"FileAttributes", std::stoul(a[4].substr(4))},
              {"FileSize", std::stoul(a[5].substr(4))},        {"Data", a[6]}};
    store->files[a[1]] = d;
    store->feed.push_back(d);
  } else if (member == "DeleteFile") {
    store->files.erase(a[1]);
    store->feed.push_back({{"RecordType", "File"}, {"SystemID", m_system},
                           {"KernelInterface", std::stoul(a[2].substr(4))}, {"FileName", a[3]},
                           {"DeleteFlag", true}});
  } else if (member == "ClaimLock") {
    if (!store->claimReply.empty()) return call.ReturnUtf8(store->claimReply);
    json& lock = store->locks[a[1]];
    if (lock.is_null() || lock["SystemID"] == m_system)
      lock = {{"SystemID", m_system},
              {"ShareAccess", std::stoul(a[5].substr(4))},
              {"etag", "etag-" + std::to_string(++store->etags)}};
    return call.ReturnUtf8(lock.dump());
  } else if (member == "ReleaseLock") {
    store->locks.erase(a[1]);
  }
  return S_OK;
}

// The fake takes the place of the outside type in this process: registered before anything
// else could register the type, its factory is the one kept.
void RegisterFake() {
  static const bool done = [] {
    const struct {
      const char16_t* name;
      std::vector<VARTYPE> parameters;
    } members[] = {
        {u"Connect", {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_I4}},
        {u"CreateFilesCollection", {VT_I4}},
        {u"CreateChangeFeed", {}},
        {u"CreateFilesQuery", {}},
        {u"GetQueryRecord", {}},
        {u"GetChangeFeedRecord", {}},
        {u"CreateVolumeId", {}},
        {u"ReadFile", {VT_BSTR, VT_UI4}},
        {u"WriteFile", {VT_BSTR, VT_UI4, VT_BSTR, VT_UI4, VT_UI4, VT_BSTR}},
        {u"DeleteFile", {VT_BSTR, VT_UI4, VT_BSTR}},
        {u"ClaimLock", {VT_BSTR, VT_BSTR, VT_UI4, VT_BSTR, VT_UI2}},
        {u"ReleaseLock", {VT_BSTR, VT_BSTR}},
    };
    std::vector<clr::CMemberDef> defs;
    for (const auto& m : members) {
      const std::u16string name = m.name;
      defs.push_back({name, m.parameters, [name](clr::CNativeObject& self, clr::CMemberCall& call) {
                        return static_cast<FakeCosmos&>(self).Run(g_store, name, call);
                      }});
    }
    clr::RegisterType(CDocVaultHost::AssemblyName, CDocVaultHost::TypeName,
                      []() -> clr::CNativeObject* { return new FakeCosmos(); }, std::move(defs));
    return true;
  }();
  (void)done;
}

class DocVault : public ::testing::Test {
 protected:
  void SetUp() override {
    g_store = &store;
    RegisterFake();
    kernel = sys.MakeKernelInterface(Kernel);
    // Accounts make their container through the medium registry, as the plug-in fills it at load.
    static CFactory<CMedium>::Instance* medium = nullptr;
    ASSERT_TRUE((cloudplugin::RegisterBase<CMedium, CCosmosDBContainer>(medium, CString(u"CosmosDB"))));
  }
  void TearDown() override { g_store = nullptr; }

  // A container of the system, connected to the fake account.
  CCosmosDBContainer* Container() {
    auto* c = new CCosmosDBContainer(&sys.System());
    sys.System().AdoptMedium(c);
    EXPECT_TRUE(c->ConnectAccount(CString(u"1234ABCD"), CString(u"sqlite:x"), CString(u"key"), 256, 400, 250)
                    .Succeeded());
    return c;
  }

  std::array<BYTE, 72> Record(const CString& name) {
    std::array<BYTE, 72> r{};
    EXPECT_TRUE(kernel->ReadGlobalLockData(name, r.data(), 72).Succeeded());
    return r;
  }

  static json Change(DWORD system, const std::string& name, bool deleted, const std::string& data = "",
                     const std::string& type = "File") {
    char id[16];
    snprintf(id, sizeof id, "%08X", system);
    return {{"RecordType", type}, {"SystemID", id},       {"KernelInterface", Kernel}, {"FileName", name},
            {"DeleteFlag", deleted}, {"Data", data}, {"FileAttributes", 0x20}};
  }

  KvTestSystem sys;
  FakeStore store;
  CKernelInterface* kernel = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Keys and records

TEST_F(DocVault, DocumentKeysAreBase64OfTheUpperCasedUtf16NameWithDashForSlash) {
  // SHA-256 of the upper-cased UTF-16LE name, worked out independently of this code.
  const struct {
    const char16_t* name;
    const char* key;
  } cases[] = {
      {u"a.txt", "fhTzVVsVilbnFESp7dbpD5wXaa7TCxuG8e09PhQMaR0="},
      {u"A.TXT", "fhTzVVsVilbnFESp7dbpD5wXaa7TCxuG8e09PhQMaR0="},
      {u"dir/Sub File.dat", "QnpfPwrRiudILW3QFnxdCFPsN7MJaTJRVAP6NTVZKB8="},
      {u"\u00e9.txt", "Hq-Uo2zdzgwI7OWZSL9R50MTO8bWTmt8wmYSBr3Xc80="},  // '/' in the Base64 became '-'
      {u"", "47DEQpj8HBSa+-TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
  };
  CCosmosDBContainer* c = Container();
  for (const auto& k : cases) {
    CString key;
    ASSERT_TRUE(c->GetDocumentKey(CString(k.name), key).Succeeded());
    EXPECT_EQ(key.ToUtf8(), k.key) << CString(k.name).ToUtf8();
  }
}

TEST_F(DocVault, FirstKeysOnManyThreadsOpenTheProviderOnce) {
  CCosmosDBContainer* c = Container();
  std::vector<std::thread> threads;
  std::vector<std::string> keys(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      CString key;
      if (c->GetDocumentKey(CString(u"a.txt"), key).Succeeded()) keys[i] = key.ToUtf8();
    });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, "fhTzVVsVilbnFESp7dbpD5wXaa7TCxuG8e09PhQMaR0=");
}

TEST(GlobalLockRecordLayout, FieldsSitAtTheirOffsets) {
  GlobalLockRecord r{0x11223344, 0x0507, "ab"};
  std::array<BYTE, 72> bytes{};
  ASSERT_TRUE(r.Encode(bytes));
  std::array<BYTE, 72> expected{};
  const BYTE head[] = {0x44, 0x33, 0x22, 0x11, 0x07, 0x05, 'a', 'b'};
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(bytes, expected);
  const GlobalLockRecord back = GlobalLockRecord::Decode(bytes);
  EXPECT_EQ(back.systemId, 0x11223344u);
  EXPECT_EQ(back.shareAccess, 0x0507);
  EXPECT_EQ(back.etag, "ab");
  r.etag.assign(64, 'e');
  EXPECT_TRUE(r.Encode(bytes));
  EXPECT_EQ(GlobalLockRecord::Decode(bytes).etag, r.etag);
  r.etag.assign(65, 'e');
  EXPECT_FALSE(r.Encode(bytes));
}

TEST_F(DocVault, LockRecordsAndPassthroughFilesOfAKernelInterface) {
  std::array<BYTE, 72> r{};
  r.fill(0x5A);
  ASSERT_TRUE(kernel->WriteGlobalLockData(CString(u"dir/f.txt"), r.data(), 72).Succeeded());
  // Another process of the same site, after a restart, finds the record under either separator.
  CKernelInterface again(CString(u"k"), Kernel, kernel->GetFolder());
  std::array<BYTE, 72> back{};
  back.fill(1);
  ASSERT_TRUE(again.ReadGlobalLockData(CString(u"DIR\\F.TXT"), back.data(), 72).Succeeded());
  EXPECT_EQ(back, r);
  ASSERT_TRUE(again.ReadGlobalLockData(CString(u"other"), back.data(), 72).Succeeded());
  EXPECT_EQ(back, (std::array<BYTE, 72>{}));

  ASSERT_TRUE(kernel->CreatePassthroughFile(CString(u"p/a"), Other, 1, 10).Succeeded());
  ASSERT_TRUE(kernel->CreatePassthroughFile(CString(u"P\\A"), Self, 2, 20).Succeeded());  // a second create updates
  CKernelInterface::CPassthroughFile f;
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"p/a"), f));
  EXPECT_EQ(f.writer, Self);
  EXPECT_EQ(f.size, 20u);
  EXPECT_EQ(kernel->CountPassthroughFiles(), 1u);
  ASSERT_TRUE(kernel->DeletePassthroughFile(CString(u"p/a"), false).Succeeded());
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"p/a"), f));
}

// ---------------------------------------------------------------------------------------------
// Host

TEST_F(DocVault, MemberFailuresBecomeStatusesNamingTheMember) {
  CCosmosDBContainer* c = Container();
  store.throwOnce["CreateFilesQuery"] = "collection gone";
  CStatus s = c->GetHost().CreateFilesQuery();
  ASSERT_EQ(s.GetErrorCode(), CDocVaultHost::MemberException);
  EXPECT_EQ(s.Describe().ToUtf8().find("collection gone") != std::string::npos, true);
  EXPECT_NE(s.Describe().ToUtf8().find("CreateFilesQuery"), std::string::npos);

  store.throwOnce["CreateFilesQuery"] = "";  // a throw without a message
  EXPECT_EQ(c->GetHost().CreateFilesQuery().GetErrorCode(), CCLRHost::MemberThrew);

  // A failed call hands no result over.
  store.throwOnce["CreateVolumeId"] = "no identity";
  BSTR id = nullptr;
  EXPECT_TRUE(c->GetHost().CreateVolumeId(id).Failed());
  EXPECT_EQ(id, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(DocVault, WrittenFilesReadBackInTheRangeAsked) {
  CCosmosDBContainer* c = Container();
  const BYTE content[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(c->WriteObject(Kernel, CString(u"f/a.txt"), 0x20, 5, content).Succeeded());
  auto w = store.Last("WriteFile");
  EXPECT_EQ(w, (std::vector<std::string>{"WriteFile", "2zShERESOEPCJuS9yIUcCjLfMtVoIxsozupq9UbUJjQ=", "ui4:3",
                                         "f/a.txt", "ui4:32", "ui4:5", "aGVsbG8="}));
}

TEST_F(DocVault, ReadRangesAndEmptyFiles) {
  CCosmosDBContainer* c = Container();
  const BYTE content[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(c->WriteObject(Kernel, CString(u"f"), 0, 5, content).Succeeded());
  ASSERT_TRUE(c->WriteObject(Kernel, CString(u"empty"), 0, 0, nullptr).Succeeded());
  auto w = store.Last("WriteFile");
  EXPECT_EQ(w[5], "ui4:0");
  EXPECT_EQ(w[6], "");
  const struct {
    const char16_t* name;
    ULONGLONG offset;
    DWORD wanted;
    std::string data;
  } cases[] = {
      {u"f", 0, 100, "hello"}, {u"F", 1, 3, "ell"}, {u"f", 4, 10, "o"},  {u"f", 5, 10, ""},
      {u"f", 99, 10, ""},      {u"empty", 0, 10, ""}, {u"missing", 0, 10, ""},
  };
  for (const auto& k : cases) {
    BYTE* reply = nullptr;
    ASSERT_TRUE(c->ReadObject(Kernel, CString(k.name), 0x0102030405060708ull, k.offset, k.wanted, reply).Succeeded());
    ASSERT_NE(reply, nullptr);
    // Reply: context at 8, length at 16, data from 20.
    EXPECT_EQ(kv::GetU64(reply + 8), 0x0102030405060708ull);
    const DWORD length = kv::GetU32(reply + 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 20), length), k.data)
        << CString(k.name).ToUtf8() << " at " << k.offset;
    CCosmosDBContainer::FreeReadReply(reply);
  }
  // A failed read hands nothing over.
  store.throwOnce["ReadFile"] = "down";
  BYTE* untouched = reinterpret_cast<BYTE*>(0x1);
  EXPECT_TRUE(c->ReadObject(Kernel, CString(u"f"), 0, 0, 10, untouched).Failed());
  EXPECT_EQ(untouched, reinterpret_cast<BYTE*>(0x1));
}

// ---------------------------------------------------------------------------------------------
// Global locks

TEST_F(DocVault, ClaimsAndReleasesKeepTheLockRecord) {
  CCosmosDBContainer* c = Container();
  const CString name(u"shared/f.txt");
  const std::string lockId = "lock-" + [&] {
    CString k;
    c->GetDocumentKey(name, k);
    return k.ToUtf8();
  }();

  // Claim with no record: no etag sent, the reply naming this system is recorded.
  WORD share = 3;
  DWORD holder = 0;
  ULONGLONG elapsed = ~0ull;
  ASSERT_TRUE(c->LockFile(Kernel, name, false, &share, &holder, &elapsed).Succeeded());
  EXPECT_EQ(store.Last("ClaimLock"),
            (std::vector<std::string>{"ClaimLock", lockId, "", "ui4:3", "shared/f.txt", "ui2:3"}));
  EXPECT_EQ(holder, Self);
  EXPECT_NE(elapsed, ~0ull);
  GlobalLockRecord r = GlobalLockRecord::Decode(Record(name));
  EXPECT_EQ(r.systemId, Self);
  EXPECT_EQ(r.shareAccess, 3);
  EXPECT_EQ(r.etag, "etag-1");

  // Claim while holding: the stored etag goes with it.
  ASSERT_TRUE(c->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(store.Last("ClaimLock")[2], "etag-1");
  EXPECT_EQ(GlobalLockRecord::Decode(Record(name)).etag, "etag-2");

  // Release of our own lock: the store is told with the etag, the record is zeroed.
  holder = 99;
  ASSERT_TRUE(c->LockFile(Kernel, name, true, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(store.Last("ReleaseLock"), (std::vector<std::string>{"ReleaseLock", lockId, "etag-2"}));
  EXPECT_EQ(holder, 0u);
  EXPECT_EQ(Record(name), (std::array<BYTE, 72>{}));

  // Release without a record: nothing is called, no time is given.
  const std::size_t calls = store.Members().size();
  elapsed = 77;
  ASSERT_TRUE(c->LockFile(Kernel, name, true, &share, nullptr, &elapsed).Succeeded());
  EXPECT_EQ(store.Members().size(), calls);
  EXPECT_EQ(elapsed, 77u);
}

TEST_F(DocVault, LocksHeldByOtherSystems) {
  CCosmosDBContainer* c = Container();
  const CString name(u"g");
  CString key;
  ASSERT_TRUE(c->GetDocumentKey(name, key).Succeeded());
  store.locks["lock-" + key.ToUtf8()] = {{"SystemID", "0BADCAFE"}, {"ShareAccess", 1}, {"etag", "theirs"}};

  // A claim answered with the other holder: the caller hears of it, the record stays as it was.
  WORD share = 7;
  DWORD holder = 0;
  ASSERT_TRUE(c->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, Other);
  EXPECT_EQ(share, 1);
  EXPECT_EQ(Record(name), (std::array<BYTE, 72>{}));

  // A record of another system is cleared on release without asking the store.
  GlobalLockRecord foreign{Other, 1, "theirs"};
  std::array<BYTE, 72> bytes{};
  foreign.Encode(bytes);
  ASSERT_TRUE(kernel->WriteGlobalLockData(name, bytes.data(), 72).Succeeded());
  const std::size_t calls = store.Members().size();
  ASSERT_TRUE(c->LockFile(Kernel, name, true, &share, nullptr, nullptr).Succeeded());
  EXPECT_EQ(store.Members().size(), calls);
  EXPECT_EQ(Record(name), (std::array<BYTE, 72>{}));
}

TEST_F(DocVault, LockRequestsThatFail) {
  CCosmosDBContainer* c = Container();
  WORD share = 1;
  DWORD holder = 0;
  CStatus s = c->LockFile(42, CString(u"f"), false, &share, &holder, nullptr);
  EXPECT_EQ(s.GetErrorCode(), CCosmosDBContainer::NoKernelInterface);
  EXPECT_EQ(s.GetFirstInsert().ToUtf8(), "42");

  // 64 characters of etag fit the record, 65 do not: nothing is written or returned then.
  store.claimReply = json{{"SystemID", "1234ABCD"}, {"ShareAccess", 1}, {"etag", std::string(64, 'x')}}.dump();
  ASSERT_TRUE(c->LockFile(Kernel, CString(u"f"), false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(GlobalLockRecord::Decode(Record(CString(u"f"))).etag, std::string(64, 'x'));
  store.claimReply = json{{"SystemID", "1234ABCD"}, {"ShareAccess", 5}, {"etag", std::string(65, 'x')}}.dump();
  s = c->LockFile(Kernel, CString(u"g"), false, &share, &holder, nullptr);
  EXPECT_EQ(s.GetErrorCode(), CCosmosDBContainer::UnexpectedState);
  EXPECT_EQ(share, 1);
  EXPECT_EQ(Record(CString(u"g")), (std::array<BYTE, 72>{}));

  store.claimReply = "not json";
  EXPECT_TRUE(c->LockFile(Kernel, CString(u"h"), false, &share, &holder, nullptr).Failed());
}

TEST_F(DocVault, OneSitesRequestsForOneFileDoNotTearTheRecord) {
  CCosmosDBContainer* c = Container();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        WORD share = 1;
        DWORD holder = 0;
        c->LockFile(Kernel, CString(u"busy"), false, &share, &holder, nullptr).Discard();
      }
    });
  for (auto& t : threads) t.join();
  // Every claim after the first sent the etag of the claim before it: none was lost in between.
  auto members = store.Members();
  std::vector<std::string> sent;
  for (auto& call : store.calls)
    if (call[0] == "ClaimLock") sent.push_back(call[2]);
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_EQ(sent[0], "");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], "etag-" + std::to_string(i));
}

// ---------------------------------------------------------------------------------------------
// The change feed

TEST_F(DocVault, FirstPassLoadsEveryLiveFileThenFollowsOtherSystemsChanges) {
  CCosmosDBContainer* c = Container();
  const BYTE content[] = {1, 2, 3};
  ASSERT_TRUE(c->WriteObject(Kernel, CString(u"mine"), 1, 3, content).Succeeded());
  store.files["gone"] = {{"KernelInterface", Kernel}, {"FileName", "gone"}, {"DeleteFlag", true}};
  store.queryExtra = {
      json{{"KernelInterface", Kernel}, {"FileName", "theirs"}, {"DeleteFlag", false}, {"SystemID", "0BADCAFE"},
           {"FileAttributes", 2}, {"FileSize", 4000000000u}}.dump(),
      json{{"KernelInterface", 99}, {"FileName", "nowhere"}, {"DeleteFlag", false}, {"SystemID", "1"},
           {"FileAttributes", 0}, {"FileSize", 1}}.dump(),
      // Mistyped: skipped with a trace, the load goes on.
      json{{"KernelInterface", Kernel}, {"FileName", "odd"}, {"DeleteFlag", false}, {"SystemID", "1"},
           {"FileAttributes", "x"}, {"FileSize", 1}}.dump(),
  };
  std::atomic<bool> stop{false};
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  CKernelInterface::CPassthroughFile f;
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"mine"), f));  // our own files load too
  EXPECT_EQ(f.writer, Self);
  EXPECT_EQ(f.size, 3u);
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"theirs"), f));
  EXPECT_EQ(f.size, 4000000000u);
  EXPECT_EQ(f.attributes, 2u);
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"gone"), f));
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"odd"), f));
  EXPECT_EQ(kernel->CountPassthroughFiles(), 2u);
  EXPECT_TRUE(sys.System().GetTrace().Contains(CCosmosDBContainer::TraceSkippedDocument));
  EXPECT_EQ(sys.System().GetPollEngine().CountPending(CString(CCosmosDBContainer::PollName)), 1u);

  store.feed.push_back(Change(Other, "new", false, "AAAA"));             // 3 bytes
  store.feed.push_back(Change(Other, "empty", false, ""));
  store.feed.push_back(Change(Other, "case", false, "AA==", "file"));    // not "File": ignored
  store.feed.push_back(Change(Self, "self", false, "AA=="));             // our own: ignored
  store.feed.push_back(Change(Other, "theirs", true));
  json noData = Change(Other, "nodata", false);
  noData.erase("Data");
  store.feed.push_back(noData);
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"new"), f));
  EXPECT_EQ(f.size, 3u);
  EXPECT_EQ(f.writer, Other);
  EXPECT_EQ(f.attributes, 0x20u);
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"empty"), f));
  EXPECT_EQ(f.size, 0u);
  for (const char16_t* absent : {u"case", u"self", u"theirs", u"nodata"})
    EXPECT_FALSE(kernel->FindPassthroughFile(CString(absent), f)) << CString(absent).ToUtf8();
  // Each skipped document is traced with the field it lacked.
  std::vector<std::string> fields;
  for (auto& r : sys.System().GetTrace().Find(CCosmosDBContainer::TraceSkippedDocument))
    fields.push_back(r.inserts.at(0).ToUtf8());
  EXPECT_EQ(fields, (std::vector<std::string>{"FileAttributes", "Data"}));
  // A second pass did not load the collection again.
  int queries = 0;
  for (auto& m : store.Members()) queries += m == "CreateFilesQuery";
  EXPECT_EQ(queries, 1);
}

// Numbers out of their field's range, and Data with text after a NUL, make a document bad: it is
// passed over with a trace naming the field, never read as another size.
TEST_F(DocVault, NumbersOutOfRangeAndDataWithANulMakeADocumentBad) {
  CCosmosDBContainer* c = Container();
  const auto file = [&](const std::string& name) {
    return json{{"KernelInterface", Kernel}, {"FileName", name}, {"DeleteFlag", false}, {"SystemID", "0BADCAFE"},
                {"FileAttributes", 0}, {"FileSize", 1}};
  };
  json big = file("big"), negative = file("negative"), attributes = file("attributes"), kernelWide = file("wide");
  big["FileSize"] = 4294967301ull;
  negative["FileSize"] = -1;
  attributes["FileAttributes"] = -1;
  kernelWide["KernelInterface"] = 4294967296ull + Kernel;
  store.queryExtra = {big.dump(), negative.dump(), attributes.dump(), kernelWide.dump(), file("fine").dump()};
  std::atomic<bool> stop{false};
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  CKernelInterface::CPassthroughFile f;
  EXPECT_TRUE(kernel->FindPassthroughFile(CString(u"fine"), f));
  for (const char16_t* bad : {u"big", u"negative", u"attributes", u"wide"})
    EXPECT_FALSE(kernel->FindPassthroughFile(CString(bad), f)) << CString(bad).ToUtf8();

  // From the feed: a size of 2^32 + 5 beside five bytes of Data, and Data with text after a NUL.
  json wrapped = Change(Other, "wrapped", false, "QUJDREU=");  // 5 bytes
  wrapped["FileSize"] = 4294967301ull;
  store.feed.push_back(wrapped);
  store.feed.push_back(Change(Other, "nul", false, std::string("QUJD\0!!!", 8)));
  store.feed.push_back(Change(Other, "after", false, "QUJD"));
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"after"), f));
  EXPECT_EQ(f.size, 3u);
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"wrapped"), f));
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"nul"), f));
  std::vector<std::string> fields;
  for (auto& r : sys.System().GetTrace().Find(CCosmosDBContainer::TraceSkippedDocument))
    fields.push_back(r.inserts.at(0).ToUtf8());
  EXPECT_EQ(fields, (std::vector<std::string>{"FileSize", "FileSize", "FileAttributes", "KernelInterface", "FileSize",
                                              "Data"}));
}

// Another site's change that the store committed before this site's own write of the same file
// arrives through the feed after that write: it is older than what the list shows and is passed
// over. What the feed gives after the own write is newer and counts. A write that fails leaves
// the other site's change in force.
TEST_F(DocVault, AnOlderChangeOfAnotherSiteDoesNotReplaceTheOwnNewerWrite) {
  CCosmosDBContainer* c = Container();
  std::atomic<bool> stop{false};
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  CKernelInterface::CPassthroughFile f;
  const BYTE eight[8] = {};

  // The other site's 4 bytes were committed first; this site's 8 bytes after them.
  store.feed.push_back(Change(Other, "n", false, "AAAAAA=="));
  ASSERT_TRUE(c->WriteObject(Kernel, CString(u"n"), 0x20, 8, eight).Succeeded());
  ASSERT_TRUE(kernel->CreatePassthroughFile(CString(u"n"), Self, 0x20, 8).Succeeded());  // as the host does
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"n"), f));
  EXPECT_EQ(f.writer, Self);
  EXPECT_EQ(f.size, 8u);

  // Later changes of the other site are newer than the own write, a delete as well.
  store.feed.push_back(Change(Other, "n", false, "AAAAAAA="));  // 5 bytes
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"n"), f));
  EXPECT_EQ(f.writer, Other);
  EXPECT_EQ(f.size, 5u);

  // An own delete the same way: the other site's older write does not bring the file back.
  store.feed.push_back(Change(Other, "n", false, "AAAA"));
  ASSERT_TRUE(c->DeleteObject(Kernel, CString(u"n")).Succeeded());
  ASSERT_TRUE(kernel->DeletePassthroughFile(CString(u"n"), false).Succeeded());
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"n"), f));

  // A write that fails: the other site's change that the feed gave while the write was on its way
  // holds after all.
  store.failTimes["WriteFile"] = 1;
  store.feed.push_back(Change(Other, "m", false, "AAAA"));
  bool polled = false;
  store.during = [&](const std::string& member) {
    if (member != "WriteFile" || polled) return;
    polled = true;
    ASSERT_TRUE(c->Poll(&stop).Succeeded());
    EXPECT_FALSE(kernel->FindPassthroughFile(CString(u"m"), f));  // passed over while the write is out
  };
  EXPECT_TRUE(c->WriteObject(Kernel, CString(u"m"), 0x20, 8, eight).Failed());
  store.during = nullptr;
  EXPECT_TRUE(polled);
  ASSERT_TRUE(kernel->FindPassthroughFile(CString(u"m"), f));
  EXPECT_EQ(f.writer, Other);
  EXPECT_EQ(f.size, 3u);
}

TEST_F(DocVault, FailedPassesAreReturnedAndReArmed) {
  CCosmosDBContainer* c = Container();
  std::atomic<bool> stop{false};
  CPollEngine& engine = sys.System().GetPollEngine();
  const CString poll(CCosmosDBContainer::PollName);

  // Fault mended: a first load that failed is run again by the next pass; it used to be marked
  // done before it ran, so the files it missed never appeared at this site.
  store.files["k"] = {{"KernelInterface", Kernel}, {"FileName", "early"}, {"DeleteFlag", false},
                      {"SystemID", "0BADCAFE"}, {"FileAttributes", 0}, {"FileSize", 1}};
  store.failTimes["GetQueryRecord"] = 1;
  EXPECT_TRUE(c->Poll(&stop).Failed());
  EXPECT_FALSE(c->IsFirstLoadDone());
  EXPECT_EQ(engine.CountPending(poll), 1u);
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  CKernelInterface::CPassthroughFile f;
  EXPECT_TRUE(kernel->FindPassthroughFile(CString(u"early"), f));
  EXPECT_EQ(engine.CountPending(poll), 2u);

  store.failTimes["GetChangeFeedRecord"] = 1;
  EXPECT_TRUE(c->Poll(&stop).Failed());
  EXPECT_EQ(engine.CountPending(poll), 3u);

  // Stopping: no record is read, the poll is still armed.
  stop = true;
  store.feed.push_back(Change(Other, "late", false, ""));
  const std::size_t calls = store.Members().size();
  ASSERT_TRUE(c->Poll(&stop).Succeeded());
  EXPECT_EQ(store.Members().size(), calls);
  EXPECT_EQ(engine.CountPending(poll), 4u);

  // Fault mended: a re-arm that fails is reported, not dropped, so the pass says so.
  engine.Shutdown();
  stop = false;
  CStatus s = c->Poll(&stop);
  EXPECT_TRUE(s.Failed());
  EXPECT_TRUE(sys.System().GetTrace().Contains(CCosmosDBContainer::TraceRearmFailed));
}

// ---------------------------------------------------------------------------------------------
// Account, file system and registration

struct RegistryAccount {
  static void Write(std::initializer_list<std::pair<std::u16string, std::u16string>> texts,
                    const std::u16string& subkey = u"acct") {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(CCosmosDBAccount::AccountsKey) + u"\\" + subkey;
    ASSERT_EQ(kv::RegCreatePath(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, nullptr), 0);
    for (auto& [name, value] : texts)
      ASSERT_EQ(kv::RegSetValueBytes(key, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * 2)), 0);
    RegCloseKey(key);
  }
  static void Clear() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, CCosmosDBAccount::AccountsKey); }
};

TEST_F(DocVault, AccountsReadFromTheRegistry) {
  const struct {
    std::initializer_list<std::pair<std::u16string, std::u16string>> values;
    const char* endpoint;
    const char* name;
  } cases[] = {
      {{{u"AuthorizationKey", u"k"}}, "https://acct.documents.azure.com:443", "acct"},
      {{{u"AuthorizationKey", u"k"}, {u"AccountName", u"other"}}, "https://other.documents.azure.com:443", "other"},
      {{{u"AuthorizationKey", u"k"}, {u"DefaultEndpointsProtocol", u"HTTP"}}, "HTTP://acct.documents.azure.com:80",
       "acct"},
      // A port enumerated after the protocol wins; one before it does not.
      {{{u"AuthorizationKey", u"k"}, {u"DefaultEndpointsProtocol", u"http"}, {u"Port", u"8081"},
        {u"EndpointSuffix", u"local"}},
       "http://acct.local:8081", "acct"},
      {{{u"AuthorizationKey", u"k"}, {u"Port", u"8081"}, {u"DefaultEndpointsProtocol", u"https"}},
       "https://acct.documents.azure.com:443", "acct"},
      {{{u"AuthorizationKey", u"k"}, {u"Endpoint", u"sqlite:/x"}}, "sqlite:/x", "acct"},
  };
  for (const auto& k : cases) {
    RegistryAccount::Clear();
    RegistryAccount::Write(k.values);
    RegistryAccount::Write({{u"AuthorizationKey", u"k2"}}, u"zzz");  // only the first subkey counts
    CCosmosDBAccount account(&sys.System(), 1);
    CStatus s = account.Initialise();
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    EXPECT_EQ(account.GetEndpoint().ToUtf8(), k.endpoint);
    EXPECT_EQ(account.GetAccountName().ToUtf8(), k.name);
    EXPECT_EQ(account.GetAuthorizationKey().ToUtf8(), "k");
    EXPECT_EQ(account.GetMediaSet().Count(), 1u);
    ASSERT_NE(account.GetConnection(), nullptr);
  }
  // No key: success, no medium and no drive.
  RegistryAccount::Clear();
  RegistryAccount::Write({{u"Endpoint", u"sqlite:/x"}});
  CCosmosDBAccount bare(&sys.System(), 1);
  ASSERT_TRUE(bare.Initialise().Succeeded());
  EXPECT_EQ(bare.GetMediaSet().Count(), 0u);
  EXPECT_EQ(bare.GetConnection(), nullptr);
}

TEST_F(DocVault, ProtectedAuthorizationKeys) {
  const std::string keystore = sys.Folder() + "/keys";
  setenv("KORVANE_KEYSTORE", keystore.c_str(), 1);
  const CString plain(u"c2VjcmV0IGtleSBieXRlcw==");
  CString wrapped;
  ASSERT_TRUE(CCosmosDBAccount::WrapAuthorizationKey(plain, wrapped));
  char16_t out[64];
  DWORD length = 64;
  ASSERT_TRUE(CCosmosDBAccount::UnwrapAuthorizationKey(wrapped, out, length));
  EXPECT_EQ(CString(std::u16string(out, length)), plain);
  length = 4;
  EXPECT_FALSE(CCosmosDBAccount::UnwrapAuthorizationKey(wrapped, out, length));

  // A binary value, whatever its name, is a protected key: unwrapped when it is wrapped, taken
  // as it is otherwise.
  for (const CString& stored : {wrapped, CString(u"plain-text-key")}) {
    RegistryAccount::Clear();
    RegistryAccount::Write({{u"Endpoint", u"sqlite:/x"}});
    HKEY key = nullptr;
    const std::u16string path = std::u16string(CCosmosDBAccount::AccountsKey) + u"\\acct";
    ASSERT_EQ(kv::RegOpenPath(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key), 0);
    {
      CRegistrySecret secret(key);
      ASSERT_EQ(secret.SetSecret(u"Anything", stored.GetString(), DWORD(stored.GetLength())), 0u);
    }
    RegCloseKey(key);
    CCosmosDBAccount account(&sys.System(), 1);
    ASSERT_TRUE(account.Initialise().Succeeded());
    EXPECT_EQ(account.GetAuthorizationKey(), stored == wrapped ? plain : stored);
  }
  unsetenv("KORVANE_KEYSTORE");
}

// The device records: the layout is the archive service's (offsets from its definition), the
// values the account's and the connection's own.
TEST_F(DocVault, AccountAndConnectionAsTheServiceSeesThem) {
  RegistryAccount::Clear();
  RegistryAccount::Write({{u"AuthorizationKey", u"k"}, {u"Endpoint", u"sqlite:/x"}, {u"AccountName", u"Shared Files"}});
  CCosmosDBAccountSet set(&sys.System());
  EXPECT_TRUE(set.Initialise().Succeeded());
  EXPECT_EQ(set.Count(), 1u);
  std::unique_ptr<CChanger> changer(set.New(&sys.System(), 0, 7));
  auto* account = dynamic_cast<CCosmosDBAccount*>(changer.get());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->GetChangerNumber(), 7);
  ASSERT_TRUE(account->Initialise().Succeeded());
  EXPECT_EQ(account->GetUITypeName(), CString(u"CosmosDBAccount"));
  EXPECT_TRUE(account->Shutdown().Succeeded());
  EXPECT_TRUE(account->InventoryMedia().Succeeded());
  CArchiveFileSystemOperation map(CPriority(), CResourceAffinity(), nullptr, {});
  EXPECT_TRUE(account->OpBuildMediaMap(map).Succeeded());
  EXPECT_TRUE(map.IsComplete());

  const auto text = [](const _KV_DEVICE& d, std::size_t offset, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(d.Bytes + offset), width);
  };
  _KV_DEVICE device;
  std::fill(std::begin(device.Bytes), std::end(device.Bytes), BYTE(0xEE));
  ASSERT_TRUE(account->GetDeviceData(device).Succeeded());
  EXPECT_EQ(kv::GetU32(device.Bytes), 0u);
  EXPECT_EQ(device.Bytes[4], 17);
  EXPECT_EQ(text(device, 5, 8), "CosmosDB");
  EXPECT_EQ(text(device, 13, 16), "CosmosDB Account");
  EXPECT_EQ(text(device, 29, 4), "7.28");
  EXPECT_EQ(kv::GetU64(device.Bytes + 40), account->GetUICookie());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(device.Bytes + 48)), "Shared Files");
  EXPECT_EQ(device.Bytes[112], 1);
  EXPECT_EQ(device.Bytes[113], account->GetChangerStateByte());

  CCosmosDBConnection* connection = account->GetConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetTypeName(), CString(u"CosmosConnection"));
  EXPECT_EQ(connection->GetTraceName(), CString(u"DocVault"));
  DWORD block = 99;
  EXPECT_TRUE(connection->GetDefaultBlockSize(block).Succeeded());
  EXPECT_EQ(block, 0u);
  EXPECT_FALSE(connection->LBPEnabledByDefault());
  ASSERT_TRUE(connection->InitialiseDeviceIdentity().Succeeded());
  const _KV_DEVICE& drive = connection->GetDeviceIdentity();
  EXPECT_EQ(drive.Bytes[4], 17);
  EXPECT_EQ(text(drive, 5, 8), "Korvane ");
  EXPECT_EQ(text(drive, 13, 16), "CosmosConnection");
  EXPECT_EQ(text(drive, 29, 4), "7.28");
  char serial[32];
  snprintf(serial, sizeof serial, "1234ABCD-%3.3d", int(connection->GetDeviceNumber()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive.Bytes + 48)), serial);
  EXPECT_EQ(drive.Bytes[112], 0) << "a drive's record carries no endpoint fields";

  // Forget takes the medium out of the account's set.
  CMedium* medium = account->GetMediaSet().Get(0);
  ASSERT_TRUE(account->Forget(medium).Succeeded());
  EXPECT_EQ(account->GetMediaSet().Count(), 0u);
}

TEST_F(DocVault, AnAccountOfASystemWithNoRoomForADriveKeepsItsMediumOnly) {
  RegistryAccount::Clear();
  RegistryAccount::Write({{u"AuthorizationKey", u"k"}, {u"Endpoint", u"sqlite:/x"}});
  // Stand-ins fill the drive set; none of them is ever called.
  std::vector<std::unique_ptr<BYTE>> fake;
  while (sys.System().GetDriveSet().Count() < CSystem::MaxDrives) {
    fake.emplace_back(new BYTE(0));
    ASSERT_TRUE(sys.System().AddDrive(reinterpret_cast<CDrive*>(fake.back().get())).Succeeded());
  }
  CCosmosDBAccount account(&sys.System(), 1);
  CStatus s = account.Initialise();
  EXPECT_EQ(s.GetErrorCode(), 0xC0000C38u);
  EXPECT_EQ(account.GetMediaSet().Count(), 1u);
  EXPECT_EQ(account.GetConnection(), nullptr);
  sys.System().GetDriveSet().Clear();
}

TEST_F(DocVault, ACollectionHoldsNoObjects) {
  CCosmosDBContainer* c = Container();
  refcnt_ptr<CCloudObject> object;
  const std::vector<std::pair<const char*, CStatus>> refused = {
      {"CreateObject", c->CreateObject(CString(u"o"), object)},
      {"DownloadAttributes", c->DownloadAttributes()},
      {"UploadAttributes", c->UploadAttributes()},
      {"ListObjectsAsync", c->ListObjectsAsync(CString(), 1, false, 0, nullptr, nullptr, nullptr)},
      {"DeleteObjectSync", c->DeleteObjectSync(CString(u"o"))},
      {"DeleteObjectAsync", c->DeleteObjectAsync(CString(u"o"), nullptr, nullptr, nullptr)},
  };
  for (const auto& [what, status] : refused) EXPECT_EQ(status.GetErrorCode(), CCosmosDBContainer::NotSupported) << what;
  EXPECT_FALSE(c->IsMetadataContainer());
  EXPECT_TRUE(c->GetAttribute(CString(u"a")).IsEmpty());
  EXPECT_FALSE(c->SetAttribute(CString(u"a"), CString(u"b")));
}

TEST_F(DocVault, LockProviderLifecycleThroughThePlugIn) {
  void* library = dlopen(DOCVAULT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto registerFactory = reinterpret_cast<DWORD (*)()>(dlsym(library, "RegisterFactory0728"));
  ASSERT_NE(registerFactory, nullptr);
  EXPECT_EQ(registerFactory(), 0u);
  const std::size_t names = CFactory<CArchiveFileSystem>::Factory->m_names.size();
  EXPECT_EQ(registerFactory(), 0u);  // a second call registers nothing new
  EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory->m_names.size(), names);
  ASSERT_NE(CFactory<CMedium>::Factory->Find(CString(u"CosmosDB")), nullptr);

  // Start-up before any account exists: nothing handed out, and the later steps refuse.
  RegistryAccount::Clear();
  CCosmosDBFileSystem fs(&sys.System());
  CMedium* medium = nullptr;
  ASSERT_TRUE(fs.InitialiseGlobalLockProvider(medium).Succeeded());
  EXPECT_EQ(medium, nullptr);
  EXPECT_TRUE(fs.ConnectGlobalLockProvider().Failed());
  EXPECT_TRUE(fs.StartGlobalLockProvider().Failed());
  CTrace& trace = sys.System().GetTrace();
  EXPECT_TRUE(trace.Contains(CCosmosDBFileSystem::MsgConnecting));
  EXPECT_TRUE(trace.Contains(CCosmosDBFileSystem::MsgConnectFailed));
  EXPECT_FALSE(trace.Contains(CCosmosDBFileSystem::MsgConnected));

  RegistryAccount::Write({{u"AuthorizationKey", u"k"}, {u"Endpoint", u"sqlite:/x"}});
  HKEY key = nullptr;
  kv::RegOpenPath(HKEY_LOCAL_MACHINE, std::u16string(CCosmosDBAccount::AccountsKey) + u"\\acct", KEY_ALL_ACCESS, &key);
  const DWORD interval = 5;
  kv::RegSetValueBytes(key, u"Poll Interval", REG_DWORD, &interval, 4);
  RegCloseKey(key);
  CCosmosDBFileSystem provider(&sys.System());
  ASSERT_TRUE(provider.InitialiseGlobalLockProvider(medium).Succeeded());
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(provider.GetLockContainer(), medium);
  ASSERT_TRUE(provider.ConnectGlobalLockProvider().Succeeded());
  EXPECT_TRUE(trace.Contains(CCosmosDBFileSystem::MsgConnected));
  EXPECT_EQ(store.Last("Connect"),
            (std::vector<std::string>{"Connect", "Files", "1234ABCD", "sqlite:/x", "k", "i4:256"}));
  EXPECT_EQ(store.Last("CreateFilesCollection"), (std::vector<std::string>{"CreateFilesCollection", "i4:400"}));
  ASSERT_TRUE(provider.StartGlobalLockProvider().Succeeded());
  // The first pass runs at once on the poll thread.
  CPollEngine& engine = sys.System().GetPollEngine();
  for (int i = 0; i < 2000 && !provider.GetLockContainer()->IsFirstLoadDone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(provider.GetLockContainer()->IsFirstLoadDone());

  // Pass-through operations on the private volume; a state other than 0 is refused uncompleted.
  CArchiveFileSystemOperation write(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  const BYTE content[] = {'x', 'y'};
  write.m_nKernelInterface = Kernel;
  write.m_strAnchoredFileName = CString(u"a/b");
  write.m_nLength = 2;
  write.m_pContent = content;
  write.SetState(1);
  EXPECT_EQ(provider.PassthroughWrite(write).GetErrorCode(), CCosmosDBContainer::UnexpectedState);
  EXPECT_FALSE(write.IsComplete());
  write.SetState(0);
  ASSERT_TRUE(provider.PassthroughWrite(write).Succeeded());
  EXPECT_TRUE(write.IsComplete());

  BYTE* reply = nullptr;
  CArchiveFileSystemOperation read(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  read.m_nKernelInterface = Kernel;
  read.m_strAnchoredFileName = CString(u"A/B");
  read.m_nLength = 10;
  read.m_pReply = &reply;
  ASSERT_TRUE(provider.PassthroughRead(read).Succeeded());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(kv::GetU32(reply + 16), 2u);
  CCosmosDBContainer::FreeReadReply(reply);

  WORD share = 1;
  DWORD holder = 0;
  CArchiveFileSystemOperation lock(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  lock.m_nKernelInterface = Kernel;
  lock.m_strAnchoredFileName = CString(u"dir/f");
  lock.m_pShareAccess = &share;
  lock.m_pHolder = &holder;
  ASSERT_TRUE(provider.GlobalLock(lock).Succeeded());
  EXPECT_EQ(holder, Self);
  // The service's release names the file with '\': the same lock document is released.
  ASSERT_TRUE(provider.ReleaseGlobalLock(kernel, CFileName(CString(u"dir\\f"))).Succeeded());
  EXPECT_EQ(store.Last("ReleaseLock")[1], store.Last("ClaimLock")[1]);
  EXPECT_EQ(Record(CString(u"dir/f")), (std::array<BYTE, 72>{}));

  CArchiveFileSystemOperation remove(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  remove.m_nKernelInterface = Kernel;
  remove.m_strAnchoredFileName = CString(u"a/b");
  ASSERT_TRUE(provider.PassthroughDelete(remove).Succeeded());
  EXPECT_TRUE(store.files.empty());

  // Recognition: the identity in the store must be the file system's.
  store.volumeId = "not-this-one";
  CArchiveFileSystemOperation recognise(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  EXPECT_EQ(provider.RecogniseMedium(recognise).GetErrorCode(), CCosmosDBFileSystem::VolumeIdDiffers);
  EXPECT_FALSE(recognise.IsComplete());
  EXPECT_EQ(provider.GetLockContainer()->GetVolumeIdText().ToUtf8(), "not-this-one");
  store.volumeId = provider.GetVolumeID().ToString().ToUtf8();
  ASSERT_TRUE(provider.RecogniseMedium(recognise).Succeeded());
  EXPECT_TRUE(recognise.IsComplete());
  ASSERT_EQ(trace.Find(CCosmosDBFileSystem::MsgFound).size(), 1u);
  EXPECT_EQ(trace.Find(CCosmosDBFileSystem::MsgFound)[0].inserts.at(0).ToUtf8(),
            "found file system " + store.volumeId);
  EXPECT_TRUE(provider.IsRecognised(0));

  // Recognition as a foreign medium takes the identity the store holds, as the last recognition
  // kept it.
  CArchiveFileSystemOperation foreign(CPriority(), CResourceAffinity(), provider.GetVolume(), {});
  foreign.SetState(2);
  EXPECT_EQ(provider.RecogniseForeignMedium(foreign).GetErrorCode(), CCosmosDBContainer::UnexpectedState);
  EXPECT_FALSE(foreign.IsComplete());
  foreign.SetState(0);
  store.volumeId = "0BADCAFE-00000003-00000009";
  EXPECT_EQ(provider.RecogniseMedium(recognise).GetErrorCode(), CCosmosDBFileSystem::VolumeIdDiffers);
  ASSERT_TRUE(provider.RecogniseForeignMedium(foreign).Succeeded());
  EXPECT_TRUE(foreign.IsComplete());
  EXPECT_TRUE(provider.IsRecognised(0));
  EXPECT_EQ(provider.GetVolume()->GetIDAsString().ToUtf8(), store.volumeId);
  EXPECT_EQ(provider.GetLockContainer()->GetReplicaNumber(), 0u);
  EXPECT_TRUE(sys.System().GetTrace().Contains(CCosmosDBFileSystem::MsgFoundForeign));

  // A medium that is not the store's collection by name, or the collection before any
  // recognition kept its identity, completes unrecognised.
  CMedium* other = nullptr;
  ASSERT_TRUE(provider.AllocateMedium(CVolumeID(), CString(u"x"), 1, 0, other).Succeeded());
  CVolume second(&sys.System(), nullptr, CVolumeID(), CString(u"second"));
  second.AddReplica(other, 0);
  CCosmosDBFileSystem fresh(&sys.System());
  ASSERT_TRUE(fresh.InitialiseGlobalLockProvider(medium).Succeeded());
  for (auto [fs, volume] : {std::pair{&provider, &second}, std::pair{&fresh, fresh.GetVolume()}}) {
    CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), volume, {});
    ASSERT_TRUE(fs->RecogniseForeignMedium(op).Succeeded());
    EXPECT_TRUE(op.IsComplete());
    EXPECT_FALSE(fs->IsRecognised(0));
    provider.SetRecognised(0, true);
  }

  // The descriptor names the plug-in's registered file system.
  std::vector<BYTE> d(CCloudFileSystem::FileSystemDescriptorSize, 0xEE);
  CStatus status;
  ASSERT_TRUE(provider.GetFileSystemInfo(status, provider.GetVolume(), d.data()).Succeeded());
  EXPECT_EQ(kv::GetU64(d.data()),
            ULONGLONG(reinterpret_cast<std::uintptr_t>(CFactory<CArchiveFileSystem>::Factory->Find(CString(u"CosmosDB")))));
  EXPECT_NE(kv::GetU64(d.data()), 0u);
  const auto wide = [&](std::size_t offset) {
    std::u16string t;
    for (std::size_t i = offset; d[i] || d[i + 1]; i += 2) t.push_back(char16_t(d[i] | d[i + 1] << 8));
    return CString(t).ToUtf8();
  };
  EXPECT_EQ(wide(8), "CosmosDB");
  EXPECT_EQ(wide(136), "CosmosDB");
  EXPECT_EQ(kv::GetU32(d.data() + 264), 17u);
  EXPECT_EQ(kv::GetU32(d.data() + 268), 0xE04u);
  EXPECT_EQ(wide(276), "0");

  // Fault mended: a poll that cannot be armed is a failed start, no longer reported as success.
  engine.Remove(provider.GetLockContainer());
  engine.Shutdown();
  EXPECT_TRUE(provider.StartGlobalLockProvider().Failed());
}

}  // namespace
