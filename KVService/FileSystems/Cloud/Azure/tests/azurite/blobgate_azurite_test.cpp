// The facades against azurite: accounts (a wrong key, a protected key, listings over pages),
// containers, block and append blobs, copies, tiers, block lists, asynchronous listings and
// deletions. Every test works in containers of its own, named with a random suffix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BlobImpl.h"
#include "RegistrySecret.h"
#include "Win/Registry.h"

using namespace blobgate;

namespace {

// azurite's documented development account.
constexpr const char16_t* kAccount = u"devstoreaccount1";
constexpr const char16_t* kKey =
    u"Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::string U8(const CString& s) { return s.ToUtf8(); }

// Lower-case letters and digits only, since container names allow no capitals. The generator is
// seeded once per process, so runs against the same server get different names.
std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[random() % 36];
  return s;
}

// Gathers what asynchronous callbacks report and lets the test wait for the last one.
struct Calls {
  struct Call {
    std::string name;  // "<null>" for the final call
    std::string error;
    std::uint64_t remaining = 0;
    std::uint32_t echo = 0;
    std::string attribute;
  };
  // Guards calls, which callbacks may extend from other threads while the test waits.
  std::mutex lock;
  std::condition_variable done;
  std::vector<Call> calls;
  bool stopFirst = false;
  std::vector<std::pair<std::u16string, std::u16string>> toSet;  // the listing's setter, then uploader
  CCloudInterface::CompletionCallback uploaded = nullptr;
  std::size_t expected = 1;

  void Add(Call call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(call));
    done.notify_all();
  }
  // Answers a copy of all calls so far, possibly more than count. After 30 seconds it records a
  // failure but still returns, so a caller must check the size before it indexes the result.
  std::vector<Call> Wait(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(done.wait_for(guard, std::chrono::seconds(30), [&] { return calls.size() >= count; }));
    return calls;
  }
  // Looks only at the newest call: a null name or an error ends the wait. It therefore suits a
  // record fed by one listing; where other completions land in the same record, Wait with a count
  // is the one to use.
  std::vector<Call> WaitFinal() {
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(done.wait_for(guard, std::chrono::seconds(30), [&] {
      return !calls.empty() && (calls.back().name == "<null>" || !calls.back().error.empty());
    }));
    return calls;
  }
};

// Keeps a null name, which marks a listing's final call, apart from an empty one.
std::string Text(const char16_t* s) { return s ? U8(s) : "<null>"; }

// Records one listing call. The tests pass the same Calls as user and as context, so the context
// can be checked against it. The final call has no item, hence the getters run only when there is
// one.
bool OnListed(void* user, void* context, const char16_t* word, const char16_t* name, const char* error,
              std::uint32_t, std::uint64_t remaining, CCloudInterface::TimesGetter times,
              CCloudInterface::MetadataGetter get, CCloudInterface::MetadataSetter set,
              CCloudInterface::MetadataUploader upload, void* item) {
  auto* calls = static_cast<Calls*>(user);
  EXPECT_EQ(context, calls);
  EXPECT_EQ(U8(word), "list blobs");
  Calls::Call call{Text(name), error ? error : "", remaining, 0, ""};
  if (item) {
    std::uint64_t size = 0, modified = 0;
    times(item, &size, &modified);
    EXPECT_NE(modified, 0u);
    // The metadata value and the size are joined, so a three-byte blob with colour blue gives
    // "blue/3". It is read before the setter below runs and so shows the stored value.
    call.attribute = U8(get(item, u"colour")) + "/" + std::to_string(size);
    if (!calls->toSet.empty()) {
      for (const auto& [k, v] : calls->toSet) set(item, k.c_str(), v.c_str());
      // The upload starts before this entry is added, so its completion may be recorded ahead of
      // the entry itself.
      upload(calls, calls, item, calls->uploaded);
    }
  }
  calls->Add(call);
  // True asks the listing to stop; the test with stopFirst expects one entry and then the final
  // call.
  return calls->stopFirst;
}

// Puts the operation's word before the name, as in "delete blob two", so that completions of
// different kinds can share one record.
void OnCompleted(void* user, void* context, const char16_t* word, const char16_t* name, const char* error) {
  auto* calls = static_cast<Calls*>(user);
  EXPECT_EQ(context, calls);
  calls->Add({U8(word) + " " + Text(name), error ? error : "", 0, 0, ""});
}

// Also keeps the echo number given to StartCopy, which tells apart copies that finish in either
// order.
void OnCopied(void* user, void* context, const char16_t* word, const char16_t* source, const char* error,
              std::uint32_t echo, CCloudInterface::MetadataGetter get, void* item) {
  auto* calls = static_cast<Calls*>(user);
  EXPECT_EQ(context, calls);
  calls->Add({U8(word) + " " + Text(source), error ? error : "", 0, echo, U8(get(item, u"colour"))});
}

// Gives each test its own account facade and a freshly made container, and deletes at the end
// every container the test named through NewContainer.
class Azurite : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
    // The skip leaves SetUp at once. TearDown still runs, but made_ is empty by then and nothing
    // is contacted.
    if (!endpoint) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    endpoint_ = endpoint;
    account_ = NewAccount(kKey);
    container_ = NewContainer("bg" + Suffix());
    // True means newly made, so a name left over from another run would fail here.
    ASSERT_TRUE(container_->CreateIfNotExists());
  }
  void TearDown() override {
    // The try is per container: one that was never made, or is already gone, must not keep the
    // rest from being deleted.
    for (auto& c : made_) try {
        c->DeleteContainer();
      } catch (const std::exception&) {
      }
  }

  SettingsMap Settings(const CString& key) {
    SettingsMap settings;
    SetSetting(settings, u"AccountName", kAccount);
    SetSetting(settings, u"AccountKey", key);
    SetSetting(settings, u"BlobEndpoint", CString(endpoint_ + "/devstoreaccount1"));
    // Two entries a page make even short listings cross page borders.
    SetSetting(settings, u"ListPageSize", u"2");
    SetSetting(settings, u"RetryMaxAttempts", u"0");
    return settings;
  }
  refcnt_ptr<CStorageAccount> NewAccount(const CString& key) {
    auto account = MakeHandle<CStorageAccount, CConnectionStringStorageAccountImpl>(CString(kAccount), Settings(key));
    account->Initialise();
    return account;
  }
  // Only names the container and notes it for TearDown; nothing is made at the service until
  // CreateIfNotExists. Tests of missing containers rely on that.
  refcnt_ptr<CStorageAccount::CBlobContainer> NewContainer(const std::string& name) {
    auto container = account_->CreateBlobContainer();
    container->Initialise(CString(name));
    made_.push_back(container);
    return container;
  }
  // Without data this is just a new facade with nothing cached, which tests use to see what the
  // service really holds. With data the blob is written too.
  refcnt_ptr<CStorageAccount::CBlockBlob> Blob(const char16_t* name, const std::string& data = {}) {
    auto blob = container_->CreateBlockBlob();
    blob->Initialise(name);
    if (!data.empty()) blob->Write(data.data(), std::uint32_t(data.size()));
    return blob;
  }
  // The service client beneath the facade, for steps the tests take directly, such as appending or
  // staging blocks. A facade of another class would make the cast throw.
  azstore::BlobClient& Client() { return dynamic_cast<CStorageAccountImpl&>(*account_).Client(); }
  std::string Name() { return U8(dynamic_cast<CBlobContainerImpl&>(*container_).Container().name); }

  std::string endpoint_;
  refcnt_ptr<CStorageAccount> account_;
  refcnt_ptr<CStorageAccount::CBlobContainer> container_;
  std::vector<refcnt_ptr<CStorageAccount::CBlobContainer>> made_;
};

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// --- accounts ---------------------------------------------------------------------------------------

TEST_F(Azurite, AccountsListContainersOverPagesAndRefuseAWrongKey) {
  // The account is shared with other tests and runs, so only names with this prefix are compared.
  const std::string prefix = "bgl" + Suffix();
  std::set<std::string> mine;
  for (int i = 0; i < 5; ++i) {
    auto c = NewContainer(prefix + "-" + std::to_string(i));
    ASSERT_TRUE(c->CreateIfNotExists());
    mine.insert(prefix + "-" + std::to_string(i));
  }
  auto list = account_->ListContainers();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (auto it = list->begin(); it != list->end(); ++it, ++total)
    if (U8(*it).rfind(prefix, 0) == 0) seen.insert(U8(*it));
  EXPECT_EQ(seen, mine);
  // Five containers made here and the one from SetUp make six, which at two a page needs at least
  // three pages.
  EXPECT_GE(total, 6u) << "more than one page of two";
  EXPECT_EQ(account_->GetLogName(), "http");

  auto wrong = NewAccount(u"d3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbg==");
  try {
    // The call itself must throw: no iterator is touched, so the refusal has to come from fetching
    // the first page.
    wrong->ListContainers();
    FAIL() << "a wrong key was accepted";
  } catch (const azstore::StorageError& e) {
    EXPECT_EQ(e.Status(), 403);
  }
}

// Stores an account in the registry with its key as a protected secret, then reaches it through
// the provider list, as opposed to handing over settings directly.
TEST_F(Azurite, AccountFromAProtectedValue) {
  char tmpl[] = "/tmp/blobgate-azurite-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The key store and the registry are both pointed into the temporary folder before anything is
  // written, so the test leaves the machine's own alone.
  setenv("KORVANE_KEYSTORE", (dir + "/keys").c_str(), 1);
  kv::RegistrySetPath(dir + "/registry.db");
  {
    const std::u16string name = u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + std::u16string(kAccount);
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, name.c_str()), ERROR_SUCCESS);
    const std::u16string endpoint = CString(endpoint_ + "/devstoreaccount1").Str();
    // The registry counts bytes including the terminator: a text of 4 characters is (4 + 1) * 2 =
    // 10. SetSecret below is given characters without a terminator instead.
    ASSERT_EQ(key.SetValue(u"BlobEndpoint", REG_SZ, endpoint.c_str(), ULONG((endpoint.size() + 1) * 2)), 0);
    CRegistrySecret secret(key.m_hKey);
    const std::u16string k = kKey;
    ASSERT_EQ(secret.SetSecret(u"AccountKey", k.data(), DWORD(k.size())), 0u);
  }
  // Providers are numbered from 0, so the count before the call is the index of the one it adds.
  const std::uint64_t before = CStorageAccount::CountProviders();
  ASSERT_EQ(CStorageAccount::InitialiseProviders(), 0);
  ASSERT_EQ(CStorageAccount::CountProviders(), before + 1);
  ASSERT_EQ(CStorageAccount::CountAccounts(before), 1u);
  auto account = CStorageAccount::NewAccount(before, 0);
  account->Initialise();
  // Finding the container SetUp made shows that the stored key came back usable and that the
  // endpoint was read as well.
  bool found = false;
  auto list = account->ListContainers();
  for (auto it = list->begin(); it != list->end(); ++it) found |= U8(*it) == Name();
  EXPECT_TRUE(found);
  // The registry is taken off the temporary path before the folder under it is deleted.
  kv::RegistryReset();
  kv::RegistrySetPath("");
  std::filesystem::remove_all(dir);
}

// --- containers ---------------------------------------------------------------------------------------

TEST_F(Azurite, ContainerPropertiesMetadataAndLife) {
  EXPECT_FALSE(container_->CreateIfNotExists()) << "made by SetUp";
  // Creating does not fill in the properties; the time stays 0 until attributes are downloaded.
  EXPECT_EQ(container_->LastModified(), 0u);
  // Underscores at the start, middle and end, digits, and a value holding a semicolon and a colon
  // must all come back unchanged.
  const std::vector<std::pair<const char16_t*, const char16_t*>> items = {
      {u"Korvane_Dacl", u"00000004;D:P"}, {u"a1_b2", u"x"}, {u"_lead", u"y"}, {u"trail_", u"z"}, {u"n9", u"w"}};
  for (const auto& [k, v] : items) EXPECT_TRUE(container_->SetAttribute(k, v));
  container_->UploadMetadata();

  // A second facade has nothing cached, so whatever it answers has come from the service.
  auto again = account_->CreateBlobContainer();
  again->Initialise(CString(Name()));
  again->DownloadAttributes();
  EXPECT_NE(again->LastModified(), 0u);
  EXPECT_EQ(again->ListAttributes().size(), items.size());
  for (const auto& [k, v] : items) EXPECT_EQ(U8(again->GetAttribute(k)), U8(v)) << U8(k);
  EXPECT_EQ(U8(again->GetAttribute(u"absent")), "");

  // Deleting forgets what was cached: the container can be made again through the same facade.
  EXPECT_TRUE(again->Exists());
  again->DeleteContainer();
  EXPECT_FALSE(again->Exists());
  EXPECT_TRUE(again->CreateIfNotExists());
  EXPECT_TRUE(container_->Exists());

  auto missing = NewContainer("bgm" + Suffix());
  // A missing container is an ordinary false for Exists but an error for DownloadAttributes.
  EXPECT_FALSE(missing->Exists());
  EXPECT_THROW(missing->DownloadAttributes(), azstore::StorageError);
}

TEST_F(Azurite, ListBlobsAsyncAppliesTheNameRuleOverPages) {
  // With prefix F and a count of 2, a name is kept when F is followed by exactly two dashes, each
  // with hex digits of either case or nothing after it. F-1A has one dash, F-1A-2-3 three, F-1G-2
  // a non-hex letter, and F1A-2 no dash right after the prefix.
  for (const char16_t* name : {u"F-1A-b", u"F--", u"F-1A", u"F-1A-2-3", u"F1A-2", u"F-1G-2", u"F-0-ff", u"G-1-1"})
    Blob(name, "data");
  Calls calls;
  container_->ListBlobsAsync(u"F", 2, false, 1, &calls, &OnListed, &calls);
  auto result = calls.WaitFinal();
  std::vector<std::string> names;
  for (const auto& c : result) {
    EXPECT_EQ(c.error, "");
    names.push_back(c.name);
  }
  // Store order; pages of two: F--, F-0-ff | F-1A, F-1A-2-3 | F-1A-b, F-1G-2 | F1A-2.
  EXPECT_EQ(names, (std::vector<std::string>{"F--", "F-0-ff", "F-1A-b", "<null>"}));
  ASSERT_EQ(result.size(), 4u);
  // The number counts down within a page: 1 then 0 for the first two names. F-1A-b still has 1
  // because F-1G-2 follows it on its page.
  EXPECT_EQ(result[0].remaining, 1u);
  EXPECT_EQ(result[1].remaining, 0u);
  EXPECT_EQ(result[2].remaining, 1u) << "skipped entries are not subtracted";
  // No colour is set, so nothing stands before the slash; 4 is the length of "data".
  EXPECT_EQ(result[0].attribute, "/4");
  // A limit of 1 waits until no operation of this container is in flight, which may be later than
  // the final callback.
  container_->ThrottleOperations(1);

  Calls all;
  // A count of 0 turns the name rule off, and the empty prefix takes in G-1-1 too.
  container_->ListBlobsAsync(u"", 0, false, 1, &all, &OnListed, &all);
  EXPECT_EQ(all.WaitFinal().size(), 9u) << "every blob, then the final call";

  Calls none;
  container_->ListBlobsAsync(u"nothing", 1, false, 0, &none, &OnListed, &none);
  auto empty = none.WaitFinal();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].name, "<null>");

  Calls stop;
  stop.stopFirst = true;
  container_->ListBlobsAsync(u"F", 0, false, 0, &stop, &OnListed, &stop);
  auto stopped = stop.WaitFinal();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].name, "<null>");
}

TEST_F(Azurite, ListBlobsAsyncFailureAndMetadataThroughTheListing) {
  auto missing = NewContainer("bgm" + Suffix());
  Calls failed;
  missing->ListBlobsAsync(u"", 0, false, 0, &failed, &OnListed, &failed);
  auto result = failed.WaitFinal();
  ASSERT_EQ(result.size(), 1u);
  // A failed listing reports the container's name with the error, not a null name, so WaitFinal
  // ends here on the error.
  EXPECT_EQ(result[0].name, U8(dynamic_cast<CBlobContainerImpl&>(*missing).Container().name));
  EXPECT_NE(result[0].error, "");

  auto blob = Blob(u"meta");
  blob->SetAttribute(u"colour", u"blue");
  // 0000000D is 1 + 4 + 8: owner, DACL and SACL in one item. With three bits set it counts as a
  // whole descriptor, so the fixup must split it into items 00000001, 00000004 and 00000008, as
  // checked at the end of the test.
  blob->SetAttribute(u"Korvane_Dacl", u"0000000D;O:BAD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)");
  blob->Write("abc", 3);

  Calls listed;
  listed.toSet = {{u"colour", u"red"}};
  listed.uploaded = &OnCompleted;
  // The uploader reports to the listing's user; both land in `listed`.
  container_->ListBlobsAsync(u"meta", 0, true, 0, &listed, &OnListed, &listed);
  // Three calls are due: the entry, the final call and the upload's completion. WaitFinal could
  // return on the final call with the upload still running.
  auto calls = listed.Wait(3);
  std::set<std::string> seen;
  for (const auto& c : calls) {
    seen.insert(c.name);
    EXPECT_EQ(c.error, "") << c.name;
  }
  // Compared as a set, because the upload may complete before or after the listing ends.
  EXPECT_TRUE(seen.count("meta") && seen.count("<null>") && seen.count("upload metadata meta"));
  for (const auto& c : calls) {
    if (c.name == "meta") {
      EXPECT_EQ(c.attribute, "blue/3");
    }
  }

  // Exists fetches the blob's state again; without it the facade would still answer the colour
  // blue that it was given above.
  ASSERT_TRUE(blob->Exists());
  EXPECT_EQ(U8(blob->GetAttribute(u"colour")), "red");
  EXPECT_EQ(U8(blob->GetAttribute(u"Korvane_Owner")), "00000001;O:BA");
  EXPECT_EQ(U8(blob->GetAttribute(u"Korvane_Dacl")), "00000004;D:(A;;FA;;;WD)");
  EXPECT_EQ(U8(blob->GetAttribute(u"Korvane_Sacl")), "00000008;S:(AU;SA;FA;;;WD)");
}

TEST_F(Azurite, DeleteBlobs) {
  Blob(u"one", "1");
  Blob(u"two", "2");
  container_->DeleteBlobSync(u"one");
  container_->DeleteBlobSync(u"one");  // missing: no error
  Calls calls;
  container_->DeleteBlobAsync(u"two", &calls, &OnCompleted, &calls);
  // Deleting a blob that is not there must complete without an error here too, as the synchronous
  // form does.
  container_->DeleteBlobAsync(u"never", &calls, &OnCompleted, &calls);
  auto result = calls.Wait(2);
  std::set<std::string> names;
  for (const auto& c : result) {
    names.insert(c.name);
    EXPECT_EQ(c.error, "");
  }
  // The two deletions run side by side, so their order is not fixed.
  EXPECT_EQ(names, (std::set<std::string>{"delete blob two", "delete blob never"}));
  container_->ThrottleOperations(1);
  EXPECT_FALSE(Blob(u"two")->Exists());
}

// --- blobs -------------------------------------------------------------------------------------------

TEST_F(Azurite, BlockBlobReadWriteAndProperties) {
  auto blob = Blob(u"dir/blob");
  EXPECT_FALSE(blob->Exists());
  // Set before the write, so the metadata goes up with the content and no separate upload is
  // needed.
  blob->SetAttribute(u"colour", u"green");
  const std::string data(5000, 'q');
  blob->Write(data.data(), std::uint32_t(data.size()));
  EXPECT_EQ(blob->GetSize(), 5000u);

  auto fresh = Blob(u"dir/blob");
  EXPECT_EQ(fresh->GetSize(), 0u) << "nothing fetched yet";
  ASSERT_TRUE(fresh->Exists());
  EXPECT_EQ(fresh->GetSize(), 5000u);
  EXPECT_EQ(U8(fresh->GetName()), "dir/blob");
  const std::string etag = U8(fresh->GetEtag());
  // The service's quotation marks are part of the ETag and must be kept.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(U8(fresh->GetAttribute(u"colour")), "green");
  EXPECT_EQ(fresh->Read(), Bytes(data));

  // The answer tells whether the value changed: green over green is false, while an empty text
  // over green is true.
  EXPECT_FALSE(fresh->SetAttribute(u"colour", u"green"));
  EXPECT_TRUE(fresh->SetAttribute(u"colour", u""));
  EXPECT_TRUE(fresh->SetAttribute(u"size", u"large"));
  fresh->UploadMetadata();
  // This facade still holds green from its own write and has to fetch before it can see the other
  // one's changes.
  blob->DownloadAttributes();
  EXPECT_EQ(U8(blob->GetAttribute(u"colour")), "");
  EXPECT_EQ(U8(blob->GetAttribute(u"size")), "large");

  blob->Delete();
  blob->Delete();  // missing: no error
  EXPECT_FALSE(fresh->Exists());
  EXPECT_THROW(fresh->DownloadAttributes(), azstore::StorageError);
}

TEST_F(Azurite, AppendBlobSizeAndRanges) {
  auto blob = container_->CreateAppendBlob();
  blob->Initialise(u"log");
  // The facade is only named above; the blob itself is made through the client, and so are the
  // appends.
  Client().CreateAppendBlob(Name(), "log", {});
  const std::string first = "0123456789", second = "abcdef";
  for (const std::string* s : {&first, &second}) {
    azstore::Upload body;
    body.data = reinterpret_cast<const std::uint8_t*>(s->data());
    body.size = s->size();
    Client().AppendBlock(Name(), "log", body);
  }
  // 10 + 6 bytes, found without a call to Exists first.
  EXPECT_EQ(blob->GetSize(), 16u);
  // The arguments are offset and length. Offset 12 lies two bytes into the second block, so the
  // read starts at c.
  EXPECT_EQ(blob->Read(12, 0), Bytes("cdef")) << "length 0 reads to the end";
  EXPECT_EQ(blob->Read(2, 3), Bytes("234"));
  EXPECT_EQ(blob->Read(0, 0), Bytes(first + second));
  Client().AppendBlock(Name(), "log", azstore::Upload{reinterpret_cast<const std::uint8_t*>("!"), 1});
  EXPECT_EQ(blob->GetSize(), 17u) << "always asks the service";
}

TEST_F(Azurite, CopiesAndTheirState) {
  auto source = Blob(u"source", "copied bytes");
  auto target = Blob(u"target");
  EXPECT_EQ(target->CreateCopyState()->Status(), 0) << "no copy known";
  target->SetAttribute(u"colour", u"copper");
  Calls calls;
  // The number 77 comes back as the echo and picks the right expectations below, since either copy
  // may finish first.
  target->StartCopy(u"source", 77, &calls, &OnCopied, &calls);
  // A facade is used by one copy at a time: the refused copy goes to a blob of its own.
  Blob(u"other target")->StartCopy(u"no such source", 78, &calls, &OnCopied, &calls);
  auto result = calls.Wait(2);
  for (const auto& c : result) {
    if (c.echo == 77) {
      EXPECT_EQ(c.name, "start copy source");
      EXPECT_EQ(c.error, "");
      // The metadata is the target's own, set before the copy began; the source has none.
      EXPECT_EQ(c.attribute, "copper");
    } else {
      EXPECT_EQ(c.echo, 78u);
      EXPECT_EQ(c.name, "start copy no such source");
      EXPECT_NE(c.error, "");
    }
  }
  container_->ThrottleOperations(1);
  auto state = target->CreateCopyState();
  // Status 1 is a copy still under way. The loop is bounded, so a copy that never ends fails the
  // check below and does not hang the test.
  for (int i = 0; i < 100 && state->Status() == 1; ++i) state->Refresh();
  EXPECT_EQ(state->Status(), 2);
  EXPECT_EQ(target->Read(), Bytes("copied bytes"));
  EXPECT_EQ(U8(target->GetAttribute(u"colour")), "copper");
}

TEST_F(Azurite, BlockListsAndTiers) {
  auto missing = Blob(u"missing");
  // A blob that does not exist gives an empty list, not an exception.
  auto none = missing->DownloadBlockList();
  EXPECT_EQ(none->begin(), none->end());

  // Writes the number as eight bytes, lowest first, then as Base64: 7 becomes 07 and seven zero
  // bytes. The fixed width also keeps the ids of a blob equally long, as the service requires.
  auto id = [](std::uint64_t n) {
    std::vector<std::uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[std::size_t(i)] = std::uint8_t(n >> (8 * i));
    return kv::Base64Encode(b);
  };
  const std::string a = "aaaa", b = "bbbbbbb";
  Client().PutBlock(Name(), "blocks", id(7), azstore::Upload{reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
  // Eight different bytes, so a reader that took them in the wrong order would get another number.
  Client().PutBlock(Name(), "blocks", id(0x0102030405060708), azstore::Upload{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  // Committed in the reverse of the staging order: the list must follow the commit, giving the
  // 7-byte block first and then the 4-byte one.
  Client().PutBlockList(Name(), "blocks", {id(0x0102030405060708), id(7)}, {});
  auto blob = Blob(u"blocks");
  auto list = blob->DownloadBlockList();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  for (auto it = list->begin(); it != list->end(); ++it) blocks.emplace_back(it->BlockNumber(), it->BlockSize());
  EXPECT_EQ(blocks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x0102030405060708, 7}, {7, 4}}));
  // A block staged afterwards and not committed follows the committed ones; so do the blocks of
  // a blob that was never committed.
  const std::string c = "cc";
  Client().PutBlock(Name(), "blocks", id(9), azstore::Upload{reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
  Client().PutBlock(Name(), "staged", id(3), azstore::Upload{reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
  for (const auto& [name, want] : std::vector<std::pair<const char16_t*, std::vector<std::pair<std::uint64_t, std::uint64_t>>>>{
           {u"blocks", {{0x0102030405060708, 7}, {7, 4}, {9, 2}}}, {u"staged", {{3, 2}}}}) {
    auto listed = Blob(name)->DownloadBlockList();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (auto it = listed->begin(); it != listed->end(); ++it) got.emplace_back(it->BlockNumber(), it->BlockSize());
    EXPECT_EQ(got, want) << CString(name).ToUtf8();
  }

  // The tier is known only after a fetch of the blob's state; reading the block list does not
  // supply it.
  EXPECT_EQ(U8(blob->GetProperty(u"StorageTier").pwszVal), "unknown");
  CComVariant cool(u"Cool");
  blob->SetProperty(u"StorageTier", cool);
  ASSERT_TRUE(blob->Exists());
  // Property names are matched without regard to case, and the tier comes back in lower case
  // although it was set as Cool.
  EXPECT_EQ(U8(blob->GetProperty(u"storagetier").pwszVal), "cool");
  CComVariant archive(u"archive,High");
  blob->SetProperty(u"StorageTier", archive);
  ASSERT_TRUE(blob->Exists());
  // Only the tier before the comma is answered.
  EXPECT_EQ(U8(blob->GetProperty(u"StorageTier").pwszVal), "archive");
}
