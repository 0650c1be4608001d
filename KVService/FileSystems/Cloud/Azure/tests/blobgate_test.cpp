// BlobGate without a storage service: the facade frame, the registry walk that makes the
// providers, account initialisation up to the client, the retry policy and the local rules of
// containers and blobs (metadata, listing names, security-descriptor items, tiers, block numbers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "BlobImpl.h"
#include "Lists.h"
#include "RegistrySecret.h"
#include "RetryPolicy.h"
#include "Win/Registry.h"
#include "Win/Ascii.h"

using namespace blobgate;

namespace {

std::string U8(const CString& s) { return s.ToUtf8(); }

// Reads the reference count behind a facade by following its representation pointer. The pointer
// is dereferenced unchecked, so the facade must hold a representation; a moved-from facade has
// none and can't be passed here.
template <class Facade>
std::int32_t Count(Facade& facade) {
  return (*Implementation<Facade, Representation>::RepPointer(facade))->m_count.load();
}

// An account with its protected members reachable.
class CTestAccount : public CStorageAccountImpl {
 public:
  using CStorageAccountImpl::CStorageAccountImpl;
  using CStorageAccountImpl::InitialiseCommon;
  using CStorageAccountImpl::Settings;
};

SettingsMap Settings(std::initializer_list<std::pair<const char16_t*, const char16_t*>> items) {
  SettingsMap map;
  for (const auto& [name, value] : items) SetSetting(map, name, value);
  return map;
}

// Encodes the raw bytes as a block identifier in Base64. The tests give the bytes lowest first, so
// {1, 0, 0, 0, 0, 0, 0, 0} reads back as block number 1.
std::string BlockId(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> b;
  for (int x : bytes) b.push_back(std::uint8_t(x));
  return kv::Base64Encode(b);
}

}  // namespace

// --- the frame --------------------------------------------------------------------------------------

TEST(Frame, ChildrenKeepTheirAccountAlive) {
  auto account = MakeHandle<CStorageAccount, CTestAccount>(CString(u"acct"), SettingsMap());
  ASSERT_TRUE(account);
  EXPECT_EQ(account.use_count(), 1);
  EXPECT_EQ(Count<CStorageAccount>(*account), 1);
  auto container = account->CreateBlobContainer();
  auto blob = container->CreateBlockBlob();
  EXPECT_EQ(Count<CStorageAccount>(*account), 3);  // the account, its container and the blob's container part
  // Dropping the account and container handles takes the count from 3 to 1. What remains is the
  // reference held by the blob's own container part, and through it the account's name can still
  // be read.
  account = refcnt_ptr<CStorageAccount>();
  container = refcnt_ptr<CStorageAccount::CBlobContainer>();
  auto& impl = dynamic_cast<CBlockBlobImpl&>(*blob);
  EXPECT_EQ(U8(impl.GetAccountName()), "acct");
  EXPECT_EQ(Count<CStorageAccount>(impl), 1);
}

TEST(Frame, CopiesShareAndAssignmentsRelease) {
  // A default-constructed facade already has a counted representation, so Count reads 1 here. It
  // has no implementation yet, and its operations throw.
  CStorageAccount::CBlockBlob a, b;
  EXPECT_EQ(Count(a), 1);
  // Self-assignment with a count of 1 is the delicate case: releasing the old reference before
  // taking the new one would bring the count to zero and destroy what is about to be assigned.
  a = a;
  EXPECT_EQ(Count(a), 1);
  CStorageAccount::CBlockBlob c(a);
  EXPECT_EQ(Count(a), 2);
  c = b;  // a loses one, b gains one
  EXPECT_EQ(Count(a), 1);
  EXPECT_EQ(Count(b), 2);
  CStorageAccount::CBlockBlob moved;
  // A move hands over the reference without counting it again, so b stays at 2, now held by b and
  // moved. The source is left with a null representation, which is why the check below looks at
  // the pointer and not at Count.
  moved = std::move(c);
  EXPECT_EQ(Count(b), 2);
  using BlobFrame = Implementation<CStorageAccount::CBlockBlob, Representation>;
  EXPECT_EQ(*BlobFrame::RepPointer(c), nullptr);
}

TEST(Frame, FacadeWithoutImplementationRefusesEveryOperation) {
  CStorageAccount account;
  EXPECT_THROW(account.Initialise(), std::logic_error);
  EXPECT_THROW(account.CreateBlobContainer(), std::logic_error);
  CStorageAccount::CBlockBlob blob;
  EXPECT_THROW(blob.GetSize(), std::logic_error);
  CStorageAccount::CBlockBlob::CCopyState state;
  EXPECT_THROW(state.Status(), std::logic_error);
  CStorageAccount::CBlockBlob::CBlockListItem item;
  EXPECT_THROW(item.BlockNumber(), std::logic_error);
}

TEST(Frame, BlockListIteratorsSharePositionAndDecodeItems) {
  CTestAccount account(u"acct", SettingsMap());
  // The first two identifiers decode to eight bytes, the size of a block number. The third decodes
  // to four and must be refused when it is dereferenced, not when the list is made.
  std::vector<azstore::BlockItem> blocks = {{BlockId({1, 0, 0, 0, 0, 0, 0, 0}), 10},
                                            {BlockId({0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}), 20},
                                            {BlockId({1, 2, 3, 4}), 30}};
  auto list = NewBlockList(account, blocks);
  auto it = list->begin();
  ASSERT_NE(it, list->end());
  auto* first = &*it;
  EXPECT_EQ(first->BlockNumber(), 1u);
  EXPECT_EQ(first->BlockSize(), 10u);
  CStorageAccount::CBlockBlob::CBlockListItem kept(*first);  // outlives the next dereference
  // Dereferencing again yields a new item object at another address, so from here on the test
  // reads the first item through its copy and no longer through the pointer.
  EXPECT_NE(&*it, first);
  EXPECT_EQ(kept.BlockNumber(), 1u);

  CCloudList<CStorageAccount::CBlockBlob::CBlockListItem>::iterator other;
  // An assigned iterator shares its position with the source, so advancing either one moves both.
  // Code that needs two independent positions can't get them by copying an iterator.
  other = it;
  ++other;  // moves `it` too
  auto* second = &*it;
  // The bytes 10 32 54 76 98 BA DC FE are taken lowest first, which gives 0xFEDCBA9876543210.
  // Reading them in the opposite order would give 0x1032547698BADCFE.
  EXPECT_EQ(second->BlockNumber(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(second->BlockSize(), 20u);
  ++it;
  try {
    *it;
    FAIL() << "a four-byte identifier was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid block number");
  }
  // The identifier is decoded before the current item is replaced, so a failed dereference leaves
  // the previous item readable. The position isn't disturbed either: the next increment steps over
  // the bad block and reaches the end.
  EXPECT_EQ(second->BlockNumber(), 0xFEDCBA9876543210ull) << "the previous item stays current";
  ++it;
  EXPECT_EQ(it, list->end());

  auto empty = NewBlockList(account, {});
  EXPECT_EQ(empty->begin(), empty->end());
}

// --- the registry walk -------------------------------------------------------------------------------

class Providers : public ::testing::Test {
 protected:
  // Gives each test its own folder for the registry file and the key store. Providers and invalid
  // accounts pile up for the whole process, so their present numbers are kept as a baseline, and
  // the helpers below look just at what was added after it.
  void SetUp() override {
    char tmpl[] = "/tmp/blobgate-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KORVANE_KEYSTORE", (dir_ + "/keys").c_str(), 1);
    unsetenv("KORVANE_REGISTRY_READONLY");
    kv::RegistrySetPath(dir_ + "/registry.db");
    providers_ = CStorageAccount::CountProviders();
    while (CStorageAccount::InvalidAccount(invalid_)) ++invalid_;
  }
  void TearDown() override {
    // The registry is reset and its path cleared before the folder holding its file is deleted.
    kv::RegistryReset();
    kv::RegistrySetPath("");
    std::filesystem::remove_all(dir_);
  }

  CRegKey Account(const std::u16string& name) {
    CRegKey key;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the key.
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\" + name).c_str()),
              ERROR_SUCCESS);
    return key;
  }
  // REG_SZ data with its terminating zero, or without it as some writers store text.
  static void Text(CRegKey& key, const char16_t* name, const std::u16string& value, bool terminated = true) {
    // The size is in bytes, two for each UTF-16 unit, and the flag adds one unit for the zero.
    // "a2V5" is stored as 10 bytes when terminated and as 8 when not.
    ASSERT_EQ(key.SetValue(name, REG_SZ, value.c_str(), ULONG((value.size() + terminated) * 2)), ERROR_SUCCESS);
  }
  std::vector<std::string> NewInvalid() {
    std::vector<std::string> names;
    // Starts at the baseline and goes on until a null name marks the end of the list.
    for (std::uint64_t i = invalid_; CStorageAccount::InvalidAccount(i); ++i)
      names.push_back(U8(CStorageAccount::InvalidAccount(i)));
    return names;
  }
  // The accounts of the providers added by the last walk: name and remaining settings.
  std::vector<std::pair<std::string, std::string>> NewAccounts() {
    std::vector<std::pair<std::string, std::string>> out;
    // Each configured account becomes a provider of its own with exactly one account, so index 0
    // is the one to ask for. The cast to the implementation gives access to the settings, which
    // are compared as one connection string.
    for (std::uint64_t p = providers_; p < CStorageAccount::CountProviders(); ++p) {
      EXPECT_EQ(CStorageAccount::CountAccounts(p), 1u);
      auto account = CStorageAccount::NewAccount(p, 0);
      auto& impl = dynamic_cast<CStorageAccountImpl&>(*account);
      out.emplace_back(U8(account->GetAccountName()), ConnectionString(impl.Account().settings));
    }
    return out;
  }

  std::string dir_;
  std::uint64_t providers_ = 0;
  std::uint64_t invalid_ = 0;
};

TEST_F(Providers, NoConfigurationIsNoProvider) {
  EXPECT_EQ(CStorageAccount::InitialiseProviders(), 0);
  CRegKey root;
  // The second walk finds the product key without a "Storage Accounts" key below it. That counts
  // as no configuration too, not as an error.
  ASSERT_EQ(root.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT"), ERROR_SUCCESS);
  EXPECT_EQ(CStorageAccount::InitialiseProviders(), 0);
  EXPECT_EQ(CStorageAccount::CountProviders(), providers_);
  EXPECT_TRUE(NewInvalid().empty());
}

TEST_F(Providers, AccountsBecomeConnectionStrings) {
  { auto k = Account(u"Empty"); }
  {
    // A key holding nothing but these two values, like the empty key above, is no account at all.
    // It turns up neither among the providers nor among the invalid names.
    auto k = Account(u"Anchors");
    Text(k, u"Anchor Point", u"x");
    Text(k, u"New Container Prefix", u"p");
  }
  {
    // An AccountKey that is present but empty makes the account invalid, even though a shared
    // access signature stands beside it.
    auto k = Account(u"EmptyKey");
    Text(k, u"AccountKey", u"");
    Text(k, u"SharedAccessSignature", u"sv=1&sig=2");
  }
  {
    // Without an AccountName the name of the registry key is used, and https is added as the
    // protocol. The anchor point doesn't reach the settings, and the DWORD 7 becomes the text "7".
    auto k = Account(u"keyed");
    Text(k, u"AccountKey", u"a2V5");
    Text(k, u"Anchor Point", u"x");
    const DWORD attempts = 7;
    ASSERT_EQ(k.SetValue(u"RetryMaxAttempts", REG_DWORD, &attempts, 4), ERROR_SUCCESS);
  }
  {
    auto k = Account(u"Named");
    Text(k, u"AccountName", u"other");
    // The key is stored as a secret instead of plain text, yet must come out as an ordinary
    // AccountKey setting. The explicit AccountName "other" goes into the connection string, while
    // the account itself keeps the registry key's name, "Named".
    CRegistrySecret secret(k.m_hKey);
    const std::u16string key = u"c2VjcmV0IGtleQ==";
    ASSERT_EQ(secret.SetSecret(u"AccountKey", key.data(), DWORD(key.size())), 0u);
  }
  {
    // With a signature and an endpoint, neither AccountName nor DefaultEndpointsProtocol is filled
    // in, unlike for the accounts that have a key.
    auto k = Account(u"Sas");
    Text(k, u"SharedAccessSignature", u"sv=1&sig=2");
    Text(k, u"BlobEndpoint", u"http://127.0.0.1:1/x");
  }
  { auto k = Account(u"NoCredential"); Text(k, u"AccountName", u"n"); }
  {
    // Text stored without its terminator keeps its last character.
    auto k = Account(u"Unterminated");
    Text(k, u"AccountKey", u"a2V5", false);
    Text(k, u"EndpointSuffix", u"example.net", false);
  }

  ASSERT_EQ(CStorageAccount::InitialiseProviders(), 0);
  EXPECT_EQ(NewInvalid(), (std::vector<std::string>{"EmptyKey", "NoCredential"}));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(NewAccounts(),
            (std::vector<P>{
                {"keyed", "AccountKey=a2V5;AccountName=keyed;DefaultEndpointsProtocol=https;RetryMaxAttempts=7"},
                {"Named", "AccountKey=c2VjcmV0IGtleQ==;AccountName=other;DefaultEndpointsProtocol=https"},
                {"Sas", "BlobEndpoint=http://127.0.0.1:1/x;SharedAccessSignature=sv=1&sig=2"},
                {"Unterminated",
                 "AccountKey=a2V5;AccountName=Unterminated;DefaultEndpointsProtocol=https;EndpointSuffix=example.net"}}));
}

TEST_F(Providers, UnsupportedValueTypesFailTheWalk) {
  // One value of an unsupported type fails the whole walk with an error, rather than putting its
  // account on the invalid list. The value is deleted after each pass, so the next type meets an
  // empty key.
  for (DWORD type : {REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD}) {
    SCOPED_TRACE(type);
    auto k = Account(u"Odd");
    const BYTE data[8] = {'a', 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(k.SetValue(u"Value", type, data, sizeof data), ERROR_SUCCESS);
    EXPECT_EQ(CStorageAccount::InitialiseProviders(), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegDeleteValueW(k, u"Value"), ERROR_SUCCESS);
  }
}

// --- initialising an account ---------------------------------------------------------------------------

TEST(Initialise, TakesItsSettingsAndSetsTheOptions) {
  CTestAccount account(u"a", Settings({{u"RetryScaleFactor", u" 2"}, {u"RetryMaxAttempts", u"0"},
                                       {u"loglevel", u"verbose"}, {u"ListPageSize", u"2"}, {u"AccountName", u"a"},
                                       {u"RetryFirstDelayMs", u"25"}, {u"RetryDelayCapMs", u"400"},
                                       {u"RetryTimeLimitMs", u"3000"}, {u"StallTimeout", u"1"}}));
  azstore::ClientOptions options;
  account.InitialiseCommon(options);
  // InitialiseCommon takes out the settings it understands, so what is left for the connection
  // string is the account name alone. Names match without regard to case ("loglevel"), and the
  // leading blank in " 2" is accepted.
  EXPECT_EQ(ConnectionString(account.Settings()), "AccountName=a");
  EXPECT_EQ(options.userAgent, "APN/1.0 Korvane/1.0 Tessaline/7.28");
  EXPECT_EQ(options.logLevel, 4);
  EXPECT_EQ(options.listPageSize, 2u);
  // The setting counts retries while the option counts attempts, the first one included: 0 retries
  // make 1 attempt.
  EXPECT_EQ(options.maxAttempts, 1u);
  EXPECT_EQ(options.retryFirstDelayMs, 25u);
  EXPECT_EQ(options.retryDelayCapMs, 400u);
  EXPECT_EQ(options.retryTimeLimitMs, 3000u);
  EXPECT_EQ(options.stallTimeoutSeconds, 1u);
  http::Response unavailable;
  unavailable.status = 503;
  http::Attempt first;
  first.transportOk = true;
  EXPECT_FALSE(options.retryPolicy(http::Request(), unavailable, first).retry) << "no retries allowed";

  CTestAccount other(u"b", Settings({{u"LogLevel", u"Loud"}}));
  // The options of the first account are used again on purpose. The level must survive an unknown
  // text, but the retry policy left by the first call must be cleared and the numbers set back to
  // the shared defaults.
  options.logLevel = 2;
  other.InitialiseCommon(options);
  EXPECT_EQ(options.logLevel, 2) << "an unknown level leaves the level as it was";
  // Without the basic policy's values the account takes the back-off every store shares.
  EXPECT_FALSE(options.retryPolicy);
  EXPECT_EQ(options.maxAttempts, 10u);
  EXPECT_EQ(options.retryFirstDelayMs, 100u);
  EXPECT_EQ(options.retryDelayCapMs, 20000u);
  EXPECT_EQ(options.retryTimeLimitMs, 120000u);
  EXPECT_EQ(options.stallTimeoutSeconds, 60u);

  CTestAccount basic(u"c", Settings({{u"RetryMinDelay", u"1"}}));
  basic.InitialiseCommon(options);
  EXPECT_TRUE(options.retryPolicy) << "one of its values selects the basic policy";
  // Four attempts are the first try plus three retries, the basic policy's default when
  // RetryMaxAttempts isn't given.
  EXPECT_EQ(options.maxAttempts, 4u);
}

TEST(Initialise, ConversionErrorsCarryTheStandardTexts) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
    const char* text;
  } cases[] = {{u"RetryScaleFactor", u"abc", "invalid stoi argument"},
               {u"RetryMaxDelay", u"4294967295", "stoi argument out of range"},
               {u"RetryTimeLimitMs", u"-1", "RetryTimeLimitMs may not be negative"}};
  for (const auto& c : cases) {
    CTestAccount account(u"a", Settings({{c.name, c.value}}));
    azstore::ClientOptions options;
    try {
      account.InitialiseCommon(options);
      ADD_FAILURE() << "no exception for " << U8(c.value);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(Initialise, ConnectionStringSkipsEmptyValuesAndCutsAtZero) {
  SettingsMap settings = Settings({{u"b", u"2"}, {u"A", u"1"}, {u"Empty", u""}});
  // The explicit length 6 keeps the embedded zero and the text after it inside the value: '3',
  // zero and "junk". Only the part before the zero may reach the connection string, giving "c=3".
  SetSetting(settings, u"c", CString(std::u16string(u"3\0junk", 6)));
  EXPECT_EQ(ConnectionString(settings), "A=1;b=2;c=3");
}

// --- the retry policy -----------------------------------------------------------------------------------

TEST(RetryPolicy, IntervalsGrowWithJitterUpToTheMaximum) {
  BasicRetryPolicy policy(3, 3000, 120000, 3);
  struct Case {
    std::uint32_t retries;
    std::int64_t low, high;
  } cases[] = {{0, 3000, 3000}, {1, 5400, 6600}, {2, 10200, 13800}, {3, 19800, 28200}, {8, 120000, 120000},
               {2000, 120000, 120000}};
  for (const auto& c : cases) {
    const std::int64_t interval = policy.Interval(c.retries, 0);
    EXPECT_GE(interval, c.low) << c.retries;
    EXPECT_LE(interval, c.high) << c.retries;
    // A newly made policy has to arrive at the same interval, so the jitter can't depend on how
    // often an object was asked before.
    EXPECT_EQ(BasicRetryPolicy(3, 3000, 120000, 3).Interval(c.retries, 0), interval) << "each request draws afresh";
  }
  // The second argument is in seconds and the result in milliseconds: 2 takes off 2000. Time spent
  // beyond the interval gives 0, not a negative wait.
  EXPECT_EQ(policy.Interval(1, 2), policy.Interval(1, 0) - 2000) << "time already spent comes off";
  EXPECT_EQ(policy.Interval(1, 100), 0);
  EXPECT_EQ(policy.Interval(0, 100), 3000) << "nothing is spent before the first retry";
}

TEST(RetryPolicy, RetriesWhatTheClientRetriesWithinTheLimit) {
  BasicRetryPolicy policy(3, 3000, 120000, 2);
  http::Response response;
  http::Attempt attempt;
  attempt.transportOk = true;
  struct Case {
    long status;
    std::uint32_t number;
    bool retry;
  } cases[] = {{503, 1, true}, {500, 2, true}, {503, 3, false}, {404, 1, false}, {403, 1, false}};
  for (const auto& c : cases) {
    response.status = c.status;
    attempt.number = c.number;
    const http::Verdict verdict = policy.Evaluate(http::Request(), response, attempt);
    EXPECT_EQ(verdict.retry, c.retry) << c.status << " attempt " << c.number;
    if (verdict.retry) {
      // Attempt n has n - 1 retries behind it, so the wait after the first attempt is the plain
      // minimum of 3000.
      EXPECT_EQ(verdict.waitMs, policy.Interval(c.number - 1, 0));
    }
  }
}

// --- local rules of containers and blobs ---------------------------------------------------------------------

TEST(Metadata, SetAttributeRule) {
  azstore::Metadata metadata;
  struct Case {
    const char16_t* name;
    const char16_t* value;
    bool changed;
  } cases[] = {{u"a", u"", false}, {u"a", u"1", true}, {u"a", u"1", false}, {u"a", u"2", true},
               {u"A", u"2", true}, {u"a", u"", true},  {u"a", u"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(SetMetadataItem(metadata, c.name, c.value), c.changed) << U8(c.name) << "=" << U8(c.value);
  EXPECT_EQ(U8(MetadataItem(metadata, u"A")), "2");
  EXPECT_EQ(U8(MetadataItem(metadata, u"a")), "");
}

TEST(Listing, NameRule) {
  // With two groups and format 1, exactly two dashes are needed, the first directly after the
  // prefix, and the text between them must be hexadecimal in either case or empty. "F-1A" has one
  // dash too few, "F-1A-2-3" one too many, and "F-1G-2" fails on the G.
  struct Case {
    const char16_t* name;
    std::uint32_t groups, format;
    bool delivered;
  } cases[] = {
      {u"F-1A-b", 2, 1, true}, {u"F--", 2, 1, true},     {u"F-1A", 2, 1, false},  {u"F-1A-2-3", 2, 1, false},
      {u"F1A-2", 2, 1, false}, {u"F-1G-2", 2, 1, false}, {u"F-aF09-", 2, 1, true}, {u"F", 2, 1, false},
      {u"V", 1, 0, true},      {u"V-1", 1, 0, false},    {u"V-1", 1, 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameMatchesGroups(c.name, 1, c.groups, c.format), c.delivered) << U8(c.name);
  EXPECT_FALSE(NameMatchesGroups(u"F", 2, 1, 1)) << "shorter than the prefix";
}

namespace {

// Lookup callback for the fix-up; the context must point to a map of exactly this type. The
// returned text belongs to the map, or is an empty literal when the name is missing, so it is
// valid as long as the map isn't changed.
const char16_t* FromMap(void* context, const char16_t* name) {
  auto* map = static_cast<std::map<std::u16string, std::u16string>*>(context);
  auto it = map->find(name);
  return it == map->end() ? u"" : it->second.c_str();
}

}  // namespace

TEST(Metadata, SecurityDescriptorFixup) {
  using Items = std::map<std::string, std::string>;
  // Each stored item is eight hexadecimal digits of flags, a semicolon and SDDL text. The flags 1,
  // 2, 4 and 8 stand for owner, group, DACL and SACL, so 0000000D (1 + 4 + 8) is split into three
  // items with one part each. In the third case each key keeps its own part: the owner comes from
  // the owner item and the group from the group item, never the SY from the other one.
  struct Case {
    const char* what;
    std::map<std::u16string, std::u16string> stored;
    Items written;
  } cases[] = {
      {"whole descriptor in one item",
       {{u"Korvane_Dacl", u"0000000D;O:BAD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)"}},
       {{"Korvane_Dacl", "00000004;D:(A;;FA;;;WD)"},
        {"Korvane_Owner", "00000001;O:BA"},
        {"Korvane_Sacl", "00000008;S:(AU;SA;FA;;;WD)"}}},
      {"per-part items already", {{u"Korvane_Owner", u"00000001;O:BA"}, {u"Korvane_Dacl", u"80000004;D:P"}}, {}},
      {"an item made from another key stays, the key's own is replaced",
       {{u"Korvane_Owner", u"00000003;O:BAG:SY"}, {u"Korvane_Group", u"00000003;O:SYG:BA"}},
       {{"Korvane_Owner", "00000001;O:BA"}, {"Korvane_Group", "00000002;G:BA"}}},
      {"not hexadecimal or not SDDL", {{u"Korvane_Dacl", u"xyz;D:"}, {u"Korvane_Sacl", u"0000000C;nonsense"}}, {}},
  };
  for (auto& c : cases) {
    Items written;
    for (const auto& [k, v] : FixupExistingSecurityDescriptors(&c.stored, &FromMap)) written[U8(k)] = U8(v);
    EXPECT_EQ(written, c.written) << c.what;
  }
}

TEST(Tier, StorageTierTexts) {
  // A pending rehydration takes precedence over the access tier: a blob still reported as
  // "Archive" shows "rehydrating to hot". Without either value the text is "unknown".
  struct Case {
    const char* archiveStatus;
    const char* tier;
    const char* text;
  } cases[] = {{"rehydrate-pending-to-hot", "Archive", "rehydrating to hot"},
               {"rehydrate-pending-to-cool", "", "rehydrating to cool"},
               {"", "Hot", "hot"},
               {"", "Cool", "cool"},
               {"", "Archive", "archive"},
               {"", "", "unknown"}};
  for (const auto& c : cases) {
    azstore::Properties properties;
    properties.archiveStatus = c.archiveStatus;
    properties.accessTier = c.tier;
    EXPECT_EQ(U8(StorageTierText(properties)), c.text);
  }
}

TEST(Tier, SetPropertyTexts) {
  // A null tier marks a text that must be refused. The text is a comma-separated list in which
  // case doesn't matter and empty parts are skipped: "HOT,,Standard,x" gives Hot and Standard, and
  // the x is passed over. A list without a known tier throws.
  struct Case {
    const char16_t* text;
    const char* tier;
    const char* priority;
  } cases[] = {{u"Cool", "Cool", ""}, {u"archive,High", "Archive", "High"}, {u",hot", "Hot", ""},
               {u"HOT,,Standard,x", "Hot", "Standard"}, {u"warm", nullptr, nullptr}, {u"", nullptr, nullptr}};
  for (const auto& c : cases) {
    std::string tier, priority;
    if (!c.tier) {
      try {
        ParseStorageTier(c.text, tier, priority);
        ADD_FAILURE() << U8(c.text) << " was taken";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid property value");
      }
      continue;
    }
    ParseStorageTier(c.text, tier, priority);
    EXPECT_EQ(tier, c.tier) << U8(c.text);
    EXPECT_EQ(priority, c.priority) << U8(c.text);
  }

  // The property's name and value type are checked before anything is sent.
  CTestAccount account(u"a", SettingsMap());
  auto container = account.CreateBlobContainer();
  auto blob = container->CreateBlockBlob();
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  // Returns the exception's text, or an empty string when nothing is thrown, so a call that
  // wrongly succeeds fails the comparison.
  auto message = [&](auto call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // Both the name and the value type are wrong here, and the name is reported, so it is checked
  // first. The next call has an accepted name in another case and gets as far as the type.
  EXPECT_EQ(message([&] { blob->SetProperty(u"Tier", number); }), "invalid property name");
  EXPECT_EQ(message([&] { blob->SetProperty(u"storagetier", number); }), "invalid property value");
  EXPECT_EQ(message([&] { blob->GetProperty(u"Tier"); }), "invalid property name");
  VARIANT tier = blob->GetProperty(u"storagetier");
  EXPECT_EQ(tier.vt, VT_LPWSTR);
  EXPECT_EQ(U8(tier.pwszVal), "unknown");
}

// --- what a tier change sends -----------------------------------------------------------------------

namespace {

// A loopback HTTP peer that answers every request with an empty 200 and keeps the request heads.
class CRecordingPeer {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back after
  // the bind. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  CRecordingPeer() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(m_listener, 8), 0);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes the thread from accept, which then fails and ends Serve. The
  // join must come before the members go, since the thread uses them. The tests declare the peer
  // before the account, container and blob, so it is destroyed after them.
  ~CRecordingPeer() {
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
  }
  int Port() const { return m_port; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heads;
  }

 private:
  // Serves one connection at a time and as many requests on it as the client sends. The buffer
  // lives as long as the connection because a head may arrive in several pieces, or together with
  // the start of the next one.
  void Serve() {
    for (;;) {
      const int connection = accept(m_listener, nullptr, nullptr);
      if (connection < 0) return;
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          {
            std::lock_guard<std::mutex> lock(m_lock);
            // The head is stored before the reply is sent, so once a client call has returned, its
            // request is visible in Heads.
            m_heads.push_back(buffer.substr(0, end));
          }
          buffer.erase(0, end + 4);  // none of these requests has a body
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"0x1\"\r\n\r\n";
          // The array's terminating zero isn't sent. MSG_NOSIGNAL turns a connection closed by the
          // client into an error return instead of a signal that would end the test process.
          if (send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) break;
          continue;
        }
        const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, std::size_t(n));
      }
      close(connection);
    }
  }

  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<std::string> m_heads;
};

// Whether a request head carries the header line, names and values compared without case.
bool HasLine(const std::string& head, const std::string& line) {
  return kv::AsciiLower(head).find("\r\n" + line) != std::string::npos;
}

}  // namespace

TEST(Tier, RehydratePriorityGoesWithItsTierRequestOnly) {
  CRecordingPeer peer;
  SettingsMap settings = Settings({{u"AccountName", u"devstoreaccount1"}, {u"AccountKey", u"a2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IA=="}});
  SetSetting(settings, u"BlobEndpoint", CString("http://127.0.0.1:" + std::to_string(peer.Port()) + "/devstoreaccount1"));
  auto account = MakeHandle<CStorageAccount, CConnectionStringStorageAccountImpl>(CString(u"a"), settings);
  account->Initialise();
  auto container = account->CreateBlobContainer();
  container->Initialise(u"c");
  auto blob = container->CreateBlockBlob();
  blob->Initialise(u"b");

  CComVariant archive(u"archive,High");
  blob->SetProperty(u"StorageTier", archive);
  // A request of another kind between the two tier changes shows that the priority doesn't stay
  // behind in the client and travel with whatever is sent next.
  blob->Exists();
  CComVariant cool(u"Cool");
  blob->SetProperty(u"StorageTier", cool);

  const auto heads = peer.Heads();
  // Three requests for three calls also proves that initialising the account, container and blob
  // sends nothing. It is an ASSERT because the heads are indexed below.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(HasLine(heads[0], "x-ms-rehydrate-priority: high")) << heads[0];
  EXPECT_TRUE(HasLine(heads[0], "x-ms-access-tier: archive")) << heads[0];
  EXPECT_FALSE(HasLine(heads[1], "x-ms-rehydrate-priority")) << heads[1];
  EXPECT_FALSE(HasLine(heads[2], "x-ms-rehydrate-priority")) << heads[2];
  EXPECT_TRUE(HasLine(heads[2], "x-ms-access-tier: cool")) << heads[2];
  for (const auto& head : heads) EXPECT_TRUE(HasLine(head, "user-agent: apn/1.0 korvane/1.0 tessaline/7.28")) << head;
}

TEST(Initialise, LogLevelSendsTheClientsLinesToTheSink) {
  CRecordingPeer peer;
  std::mutex lock;
  std::vector<std::pair<int, std::string>> lines;
  SetLogSink([&](int level, const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(level, line);
  });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/devstoreaccount1";
  // "Off" has to come first: the lines collect over both passes, and the list must still be empty
  // when it is checked.
  for (const char16_t* level : {u"Off", u"verbose"}) {
    SettingsMap settings = Settings({{u"AccountName", u"devstoreaccount1"}, {u"AccountKey", u"a2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IA=="},
                                     {u"LogLevel", level}});
    SetSetting(settings, u"BlobEndpoint", CString(endpoint));
    auto account = MakeHandle<CStorageAccount, CConnectionStringStorageAccountImpl>(CString(u"a"), settings);
    EXPECT_EQ(account->GetLogName(), "");
    account->Initialise();
    EXPECT_EQ(account->GetLogName(), "http");
    auto container = account->CreateBlobContainer();
    container->Initialise(u"c");
    container->CreateIfNotExists();
    // The lock is taken after the client call and released at the end of the pass. Holding it
    // across a call that logs would block the sink, which takes the same mutex.
    std::lock_guard<std::mutex> guard(lock);
    if (level[0] == u'O') {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(lines.empty());
    }
  }
  // The sink refers to the local mutex and list, so it is removed before they go out of scope.
  // After that the lines are read without the lock.
  SetLogSink(nullptr);
  for (const auto& [level, line] : lines) {
    EXPECT_GE(level, 1);
    EXPECT_LE(level, 4);
    // Even at the most talkative level the account key must not show up in a log line.
    EXPECT_EQ(line.find("a2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IGtleSBrZXkga2V5IA=="), std::string::npos) << line;
  }
}
