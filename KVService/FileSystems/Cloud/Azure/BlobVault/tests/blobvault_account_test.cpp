// The blob file system and the storage accounts: the file system's answers (name rule, foreign
// volume numbers, properties, descriptor, persistence), the containers it allocates for new
// volumes, and the account set and accounts made from a temporary registry against azurite:
// account numbers, invalid accounts, connections, the metadata volume, inventories and the
// container-name index. Each test runs in a process of its own (CTest), so the storage
// interface reads the registry afresh for each; every container made here has a random suffix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../../../tests/event_capture.h"
#include "AzureBlobContainer.h"
#include "AzureFileSystem.h"
#include "AzureStorage/AzureStorage.h"
#include "AzureStorageAccount.h"
#include "KVService/Coding.h"
#include "KVService/Drive.h"
#include "KVService/ETWTrace.h"
#include "KVService/Operation.h"
#include "KVService/Persistence.h"
#include "KVService/Records.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "Win/Guid.h"
#include "Win/Registry.h"
#include "blobvault_azurite_support.h"

namespace {

const CString kSection(u"BLOBVAULT");
using bvtest::BlobEndpoint;
using bvtest::Inserts;
using bvtest::kAccountKey;
using bvtest::kAccountName;
using bvtest::Suffix;

DWORD Code(const CStatus& s) { return s.Failed() ? s.GetErrorCode() : 0; }

azstore::BlobClient& Client() { return bvtest::Account::Client(); }

class AzureFileSystemTest : public ::testing::Test {
 protected:
  KvTestSystem t;
};

// ---------------------------------------------------------------------------------------------
// The file system without a store

TEST_F(AzureFileSystemTest, NameRuleLeavesRoomForTheLongestVersionSuffixAndChecksStreamNames) {
  struct Row {
    std::u16string name;
    bool flag;
    DWORD strategy;
    DWORD expected;
  };
  auto letters = [](std::size_t n) { return std::u16string(n, u'a'); };
  const std::vector<Row> rows = {
      // Strategy 1 appends "-%X-%X-%X", up to 27 characters, to the blob of each version.
      {letters(996), false, 1, 0},
      {letters(997), false, 1, CAzureFileSystem::NameTooLong},
      {letters(1017), false, 1, CAzureFileSystem::NameTooLong},
      {letters(1017), true, 1, 0},
      // Without a suffix: 1024 escaped bytes, one fewer with the flag.
      {letters(1024), false, 2, 0},
      {letters(1025), false, 2, CAzureFileSystem::NameTooLong},
      {letters(1024), true, 2, CAzureFileSystem::NameTooLong},
      // A blank escapes to three bytes.
      {std::u16string(341, u' '), true, 2, 0},
      {std::u16string(342, u' '), false, 2, CAzureFileSystem::NameTooLong},
      {std::u16string(342, u' '), true, 1, CAzureFileSystem::NameTooLong},
      // Backslashes count as the slashes they become; '%' and '~' are kept as they are.
      {std::u16string(1000, u'\\') + u"%~", false, 2, 0},
      {std::u16string(1023, u'\\') + u"%~", false, 2, CAzureFileSystem::NameTooLong},
      // Characters are examined only from the first colon on.
      {u"a\u0007b", false, 2, 0},
      {u"a:b\u0007", false, 2, CAzureFileSystem::NameControlCharacter},
      {u"a:b\u007F", false, 2, CAzureFileSystem::NameDeleteCharacter},
      {u"a:\u0081", false, 2, CAzureFileSystem::NameC1Character},
      {u"a:\u009D", false, 2, CAzureFileSystem::NameC1Character},
      {u"a:\u0080\u00A0", false, 2, 0},
      {u"a:\uFDD0", false, 2, CAzureFileSystem::NameNonCharacter},
      {u"a:\uFDEF", false, 2, CAzureFileSystem::NameNonCharacter},
      {u"a:\uFDF0", false, 2, 0},
      {u"\u0001:\u007F\u0007", false, 2, CAzureFileSystem::NameDeleteCharacter},
  };
  CAzureFileSystem fs(&t.System());
  for (const Row& r : rows) {
    fs.SetWriteStrategy(r.strategy);
    EXPECT_EQ(fs.CheckValidName(CFileName(CString(r.name.c_str())), r.flag), r.expected)
        << "length " << r.name.size() << " flag " << r.flag << " strategy " << r.strategy;
  }
}

TEST_F(AzureFileSystemTest, ForeignVolumeIdIsTheLastModificationInUnixSeconds) {
  constexpr ULONGLONG epoch = 116444736000000000ull;
  const std::vector<std::pair<ULONGLONG, DWORD>> rows = {
      {0, 0},
      {epoch, 0},
      {epoch + 1700000000ull * 10000000ull + 9999999, 1700000000u},
      {epoch + (0x100000000ull + 5) * 10000000ull, 5u},  // cut to 32 bits
  };
  for (const auto& [time, id] : rows) EXPECT_EQ(CAzureFileSystem::FileTimeToForeignVolumeID(time), id) << time;
  // A container whose properties were never read has no time.
  CAzureFileSystem fs(&t.System());
  CAzureBlobContainer container(&t.System(), false);
  EXPECT_EQ(fs.GetForeignVolumeID(&container), 0u);
}

TEST_F(AzureFileSystemTest, PropertiesShowTheTiersAndTheReadSettings) {
  t.Config().SetValue(kSection, CString(u"Read Dispatch Count"), DWORD(5));
  CAzureFileSystem fs(&t.System());
  ASSERT_TRUE(fs.LoadConfigurationParameters().Succeeded());
  auto get = [&](const char16_t* name, DWORD type) {
    _KV_PROPERTY p;
    p.ObjectType = _KV_PROPERTY::FileSystemProperty;
    p.ValueType = type;
    p.Name = CString(name);
    _KV_PROPERTY_VALUE v;
    v.Kind = _KV_PROPERTY_VALUE::Number64;
    v.Number = 77;
    v.TextValue = CString(u"stale");
    EXPECT_TRUE(fs.GetProperty(p, v).Succeeded()) << CString(name).ToUtf8();
    return v;
  };
  EXPECT_EQ(get(u"availabletiers", 8).TextValue, CString(u"hot;cool;archive"));
  EXPECT_EQ(get(u"AVAILABLETIERS", 8).TextValue, CString(u"hot;cool;archive"));
  EXPECT_EQ(get(u"OfflineTierRules", 8).TextValue,
            CString(u"{\"OfflineTiers\": [{\"Name\": \"archive\",\"RehydrationTiers\": [\"hot\", \"cool\"],"
                    u"\"Priority\": [\"standard\", \"high\"]}]}"));
  // An unknown text property answers an empty value, not an error.
  const _KV_PROPERTY_VALUE unknown = get(u"NoSuchThing", 8);
  EXPECT_EQ(unknown.Kind, DWORD(_KV_PROPERTY_VALUE::None));
  EXPECT_EQ(unknown.Number, 0u);
  EXPECT_TRUE(unknown.TextValue.IsEmpty());
  EXPECT_TRUE(unknown.Head.Name.IsEmpty());

  EXPECT_EQ(get(u"ReadTransferSize", 0).Number, 0x2000000u);
  EXPECT_EQ(get(u"ReadDispatchCount", 0).Number, 5u);
  EXPECT_EQ(get(u"WriteStrategy", 0).Number, 2u);
}

TEST_F(AzureFileSystemTest, SettingsPersistenceAndDescriptor) {
  t.Config().SetValue(kSection, CString(u"Maximum Blocks Per Blob"), DWORD(10));
  CAzureFileSystem fs(&t.System());
  EXPECT_EQ(fs.GetWriteStrategy(), 2u);
  EXPECT_EQ(fs.GetMaxFragmentSize(), 0u) << "only strategy 1 has a fragment limit";
  fs.SetFileSystemBlockSize(0x100000);

  // A node saved before the strategy was kept loads as strategy 1.
  CPersistanceEngine::CNode node;
  ASSERT_TRUE(fs.Save(&t.System(), node).Succeeded());
  node.RemoveValue(CString(u"WriteStrategy"));
  CAzureFileSystem loaded(&t.System());
  ASSERT_TRUE(loaded.Load(&t.System(), node).Succeeded());
  EXPECT_EQ(loaded.GetWriteStrategy(), 1u);
  EXPECT_EQ(loaded.GetFileSystemBlockSize(), 0x100000u);
  EXPECT_EQ(loaded.GetMaxFragmentSize(), 10ull * 0x100000u);
  EXPECT_EQ(loaded.GetReadTransferSize(), 0x2000000u) << "Load reads the read settings";

  // Descriptor: type and display name "Azure", medium type 17, enabled | 0x240 | writable (no
  // volume named) | 0x20 under strategy 1, the object limit, and "0".
  std::vector<BYTE> d(CCloudFileSystem::FileSystemDescriptorSize, 0xEE);
  CStatus status;
  ASSERT_TRUE(loaded.GetFileSystemInfo(status, nullptr, d.data()).Succeeded());
  auto text = [&](std::size_t offset) { return CString(std::u16string(kvs::GetText16(d.data() + offset, 64)).c_str()); };
  EXPECT_EQ(text(8), CString(u"Azure"));
  EXPECT_EQ(text(136), CString(u"Azure"));
  EXPECT_EQ(kvs::GetU32(d.data() + 264), 17u);
  EXPECT_EQ(kvs::GetU32(d.data() + 268), 0x26Du);
  EXPECT_EQ(kvs::GetU32(d.data() + 272), 0x100000u);
  EXPECT_EQ(text(276), CString(u"0"));
  fs.SetWriteStrategy(2);
  ASSERT_TRUE(fs.GetFileSystemInfo(status, nullptr, d.data()).Succeeded());
  EXPECT_EQ(kvs::GetU32(d.data() + 268), 0x24Du);
}

TEST_F(AzureFileSystemTest, ClientEventsAreTracedOnceHoweverManyFileSystemsRegister) {
  CAzureFileSystem a(&t.System());
  CAzureFileSystem b(&t.System());
  EXPECT_EQ(t.System().GetETWTrace().CountRegistrations(), 1u);
  GUID provider{};
  ASSERT_TRUE(kv::GuidFromString(std::u16string_view(CAzureFileSystem::EventProvider), &provider));
  EXPECT_TRUE(CETWTrace::IsEnabled(provider, CETWTrace::LevelVerbose, 0x1));

  // The event's text, as UTF-16 without its terminator, under the file system's trace name.
  CETWTrace::WriteEvent(provider, CETWTrace::LevelInformation, 0x1, u"GET container \u00e9");
  const auto traced = t.System().GetTrace().Find(CAzureFileSystem::TraceClientEvent);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].source, CString(u"BlobVault"));
  EXPECT_EQ(traced[0].inserts, std::vector<CString>{CString(u"GET container \u00e9")});
}

TEST_F(AzureFileSystemTest, AllocationWithoutAccountsFails) {
  CAzureFileSystem fs(&t.System());
  CMedium* medium = nullptr;
  const CVolumeID id(CVolumeSetID(t.System().GetSystemID(), 1), 0);
  EXPECT_EQ(Code(fs.AllocateMedium(id, CString(), 0, 2, medium)), CAzureFileSystem::ReplicasNeedAccount);
  EXPECT_EQ(Code(fs.AllocateMedium(id, CString(), 0, 1, medium)), CAzureFileSystem::NoAccount);
  CStatus s = fs.AllocateMedium(id, CString(u"Acct"), 1, 2, medium);
  EXPECT_EQ(Code(s), CAzureFileSystem::NamedAccountMissing);
  EXPECT_EQ(Inserts(s), std::vector<std::string>{"Acct"});
  EXPECT_EQ(CAzureFileSystem::ContainerName(CString(u"Arc"), CString(u"ABC"), 1, 2), CString(u"arcabc-01"));
  EXPECT_EQ(CAzureFileSystem::ContainerName(CString(), CString(u"ABC"), 3, 1), CString(u"abc"));
}

// The index of first account numbers, rebuilt by each reading of the providers.
TEST(AzureAccountIndex, NumbersMapToProvidersAfterEveryReading) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  static constexpr std::uint64_t none = ~std::uint64_t(0);
  auto map = [](std::uint64_t a) {
    std::uint64_t p = 99, n = 99;
    return CAzureStorageAccountSet::MapAccountNumber(a, p, n) ? P(p, n) : P(none, none);
  };
  CAzureStorageAccountSet::BuildIndex(2, [](std::uint64_t p) { return p == 0 ? 2u : 3u; });
  EXPECT_EQ(CAzureStorageAccountSet(nullptr).Count(), 5u);
  EXPECT_EQ((std::vector<P>{map(0), map(1), map(2), map(3), map(4), map(5)}),
            (std::vector<P>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {none, none}}));

  // Read again with other counts (a provider that failed before now answers): providers
  // without accounts take no numbers, and nothing of the first reading is left.
  CAzureStorageAccountSet::BuildIndex(4, [](std::uint64_t p) { return std::uint64_t(p == 1 ? 3 : p == 3 ? 2 : 0); });
  EXPECT_EQ(CAzureStorageAccountSet(nullptr).Count(), 5u);
  EXPECT_EQ((std::vector<P>{map(0), map(1), map(2), map(3), map(4), map(5)}),
            (std::vector<P>{{1, 0}, {1, 1}, {1, 2}, {3, 0}, {3, 1}, {none, none}}));
}

// ---------------------------------------------------------------------------------------------
// Accounts from a temporary registry, against azurite

class AzureAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_AZURITE_BLOB_ENDPOINT")) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    suffix = Suffix();
    t.Config().SetValue(kSection, CString(u"Connections Per Endpoint"), DWORD(0));
  }
  void TearDown() override {
    accounts.clear();
    for (const auto& name : containers) try {
        Client().DeleteContainer(name);
      } catch (const std::exception&) {
      }
  }

  // A directly configured account on azurite's development account, under key name.
  void Configure(const std::string& name, bool valid = true) {
    CRegKey k;
    const CString path = CString(u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\") + CString::FromUtf8(name);
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, path.GetString()), 0);
    k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
    k.SetStringValue(u"AccountName", CString::FromUtf8(kAccountName).GetString());
    if (valid) k.SetStringValue(u"AccountKey", CString::FromUtf8(kAccountKey).GetString());
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(BlobEndpoint()).GetString());
    k.SetStringValue(u"RetryMaxAttempts", u"0");
  }
  CAzureStorageAccount* New(DWORD index, BYTE changer) {
    auto* account = static_cast<CAzureStorageAccount*>(set.New(&t.System(), index, changer));
    if (account) accounts.emplace_back(account);
    return account;
  }
  // The account configured under name. The storage interface keeps the providers of every
  // reading of the process, so the account is looked for rather than taken by number.
  CAzureStorageAccount* Named(const std::string& name, BYTE changer) {
    for (DWORD i = 0; i < set.Count(); ++i) {
      std::unique_ptr<CAzureStorageAccount> account(static_cast<CAzureStorageAccount*>(set.New(&t.System(), i, changer)));
      if (account && account->GetAccountName() == CString::FromUtf8(name)) {
        accounts.push_back(std::move(account));
        return accounts.back().get();
      }
    }
    return nullptr;
  }
  // One account, initialised, with the metadata container name given.
  CAzureStorageAccount* Initialised(const std::string& metadata = "") {
    Configure("acct-" + suffix);
    if (!metadata.empty()) t.Config().SetValue(kSection, CString(u"Metadata Container"), CString::FromUtf8(metadata));
    EXPECT_TRUE(set.Initialise().Succeeded());
    CAzureStorageAccount* account = Named("acct-" + suffix, 1);
    if (!account) return nullptr;
    CStatus s = account->Initialise();
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return account;
  }
  std::string Container(const std::string& tag) {
    std::string name = "bva" + tag + suffix;
    Client().CreateContainer(name);
    containers.push_back(name);
    return name;
  }
  static CMedium* Find(CAzureStorageAccount* account, const std::string& name) {
    for (std::size_t i = 0; i < account->GetMediaSet().Count(); ++i)
      if (account->GetMediaSet().Get(i)->GetIdentity().GetText() == CString::FromUtf8(name))
        return account->GetMediaSet().Get(i);
    return nullptr;
  }

  KvTestSystem t;
  CAzureStorageAccountSet set{&t.System()};
  std::string suffix;
  std::vector<std::string> containers;
  std::vector<std::unique_ptr<CAzureStorageAccount>> accounts;
};

TEST_F(AzureAccountTest, SetCountsTheConfiguredAccountsAndReportsTheInvalidOne) {
  Configure("acct-a-" + suffix);
  Configure("acct-b-" + suffix);
  Configure("acct-bad-" + suffix, false);
  CEventCapture events;
  ASSERT_TRUE(set.Initialise().Succeeded());
  // A directly configured account is a provider of one account.
  EXPECT_EQ(set.Count(), 2u);
  const auto invalid = events.With("C00032D5");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].find("acct-bad-" + suffix), std::string::npos) << invalid[0];

  CAzureStorageAccount* a = New(0, 1);
  CAzureStorageAccount* b = New(1, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetAccountName(), CString::FromUtf8("acct-a-" + suffix));
  EXPECT_EQ(b->GetAccountName(), CString::FromUtf8("acct-b-" + suffix));
  EXPECT_EQ(New(2, 3), nullptr) << "no provider holds number 2";

  // The device record: vendor, product, revision and the account name as serial.
  _KV_DEVICE device{};
  ASSERT_TRUE(b->GetDeviceData(device).Succeeded());
  const BYTE* record = device.Bytes;
  EXPECT_EQ(record[4], 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 5), 8), "Azure   ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 13), 16), "Azure Account   ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 29), 4), "7.28");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 48)), "acct-b-" + suffix);
  EXPECT_EQ(record[112], 1);
}

TEST_F(AzureAccountTest, AllocationNamesTheContainerInTheChosenAccount) {
  Configure("acct-a-" + suffix);
  Configure("acct-b-" + suffix);
  ASSERT_TRUE(set.Initialise().Succeeded());
  CAzureStorageAccount* a = Named("acct-a-" + suffix, 1);
  CAzureStorageAccount* b = Named("acct-b-" + suffix, 2);
  ASSERT_TRUE(a && b);
  t.Config().SetValue(CAzureFileSystem::AccountSection(CString::FromUtf8("acct-b-" + suffix)),
                      CString(u"New Container Prefix"), CString(u"Arc"));
  CAzureFileSystem fs(&t.System());
  const CVolumeID id(CVolumeSetID(t.System().GetSystemID(), 1), 0);
  CString idText = id.ToString();
  idText.MakeLower();

  // No name: the first account made, no suffix.
  CMedium* medium = nullptr;
  ASSERT_TRUE(fs.AllocateMedium(id, CString(), 0, 1, medium).Succeeded());
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->GetIdentity().GetText(), idText);
  EXPECT_EQ(medium->GetLocation().pChanger, a);
  // A name (any case): that account, its prefix, the replica's suffix.
  ASSERT_TRUE(fs.AllocateMedium(id, CString::FromUtf8("ACCT-B-" + suffix), 1, 2, medium).Succeeded());
  EXPECT_EQ(medium->GetIdentity().GetText(), CString(u"arc") + idText + u"-01");
  EXPECT_EQ(medium->GetLocation().pChanger, b);
  EXPECT_EQ(b->GetMediaSet().Count(), 1u);
  // The same name again is refused by the account.
  EXPECT_EQ(Code(fs.AllocateMedium(id, CString::FromUtf8("acct-b-" + suffix), 1, 2, medium)),
            CAzureStorageAccount::DuplicateName);
  EXPECT_EQ(b->GetMediaSet().Count(), 1u);

  // A destroyed account leaves the list: allocation no longer reaches it.
  accounts.pop_back();
  CStatus s = fs.AllocateMedium(id, CString::FromUtf8("acct-b-" + suffix), 0, 2, medium);
  EXPECT_EQ(Code(s), CAzureFileSystem::NamedAccountMissing);
  accounts.clear();
  EXPECT_EQ(Code(fs.AllocateMedium(id, CString(), 0, 1, medium)), CAzureFileSystem::NoAccount);
}

TEST_F(AzureAccountTest, InventoryKeepsSlotsExportsVanishedContainersAndLeavesTheMetadataContainerOut) {
  const std::string metadata = Container("meta");
  // Configured in upper case: the store lists it in lower case.
  CString configured = CString::FromUtf8(metadata);
  configured.MakeUpper();
  CAzureStorageAccount* account = Initialised(configured.ToUtf8());
  ASSERT_TRUE(account);
  // No connections asked for: none made, the metadata container all the same.
  EXPECT_EQ(t.System().GetDriveSet().Count(), 0u);
  ASSERT_TRUE(account->GetMetadataMedium());
  EXPECT_EQ(account->GetMetadataContainerName(), CString::FromUtf8(metadata)) << "the store holds the name in lower case";

  const std::string a = Container("a"), b = Container("b");
  ASSERT_TRUE(account->InventoryMedia().Succeeded());
  CMedium* mediumA = Find(account, a);
  CMedium* mediumB = Find(account, b);
  ASSERT_TRUE(mediumA && mediumB);
  EXPECT_EQ(Find(account, metadata), nullptr);
  EXPECT_EQ(mediumA->GetLocation().pChanger, account);
  DWORD slotA = 0, slotB = 0;
  ASSERT_TRUE(account->FindSlot(CString::FromUtf8(a), slotA));
  ASSERT_TRUE(account->FindSlot(CString::FromUtf8(b), slotB));
  EXPECT_NE(slotA, slotB);
  EXPECT_EQ(mediumA->GetLocation().nSlot, slotA);

  Client().DeleteContainer(b);
  const std::string c = Container("c");
  ASSERT_TRUE(account->InventoryMedia().Succeeded());
  CMedium* againA = Find(account, a);
  ASSERT_TRUE(againA);
  EXPECT_NE(againA, mediumA) << "every inventory makes new media";
  EXPECT_EQ(againA->GetLocation().nSlot, slotA);
  EXPECT_EQ(Find(account, b), nullptr);
  EXPECT_TRUE(mediumB->IsExported());
  EXPECT_FALSE(account->FindSlot(CString::FromUtf8(b), slotB));
  DWORD slotC = 0;
  ASSERT_TRUE(account->FindSlot(CString::FromUtf8(c), slotC));
  EXPECT_GT(slotC, std::max(slotA, slotB)) << "slot numbers only grow";

  // A medium for a listed name is refused; a forgotten one frees its name.
  CMedium* medium = nullptr;
  EXPECT_EQ(Code(account->CreateContainerMedium(CString::FromUtf8(c), medium)), CAzureStorageAccount::DuplicateName);
  ASSERT_TRUE(medium);
  EXPECT_EQ(Find(account, c)->GetLocation().nSlot, slotC);
  ASSERT_TRUE(account->Forget(Find(account, c)).Succeeded());
  EXPECT_FALSE(account->FindSlot(CString::FromUtf8(c), slotC));
  EXPECT_TRUE(account->CreateContainerMedium(CString::FromUtf8(c), medium).Succeeded());
}

TEST_F(AzureAccountTest, ContainerNamesFitTheIdentityField) {
  Configure("acct-" + suffix);
  ASSERT_TRUE(set.Initialise().Succeeded());
  CAzureStorageAccount* account = Named("acct-" + suffix, 1);
  ASSERT_TRUE(account);
  CAzureBlobContainer medium(&t.System(), false);
  EXPECT_TRUE(account->IdentifyMedium(&medium, CString(std::u16string(63, u'n').c_str())).Succeeded());
  EXPECT_EQ(medium.GetIdentity().GetText().GetLength(), 63);
  CStatus s = account->IdentifyMedium(&medium, CString(std::u16string(64, u'm').c_str()));
  EXPECT_EQ(Code(s), CAzureStorageAccount::ContainerNameTooLong);
  EXPECT_EQ(Inserts(s), std::vector<std::string>{std::string(64, 'm')});
}

TEST_F(AzureAccountTest, ConnectionsJoinTheSystemAndLeaveWithTheAccount) {
  t.Config().SetValue(kSection, CString(u"Connections Per Endpoint"), DWORD(2));
  CAzureStorageAccount* account = Initialised();
  ASSERT_TRUE(account);
  EXPECT_EQ(t.System().GetDriveSet().Count(), 2u);
  EXPECT_EQ(account->GetDriveGroup().Count(), 2u);
  // The metadata volume has this account's file system and the metadata container as replica 0.
  CVolume* volume = account->GetMetadataVolume();
  ASSERT_TRUE(volume);
  EXPECT_TRUE(dynamic_cast<CAzureFileSystem*>(volume->GetFileSystem()));
  EXPECT_EQ(volume->GetReplica(0), account->GetMetadataMedium());
  EXPECT_EQ(account->GetMetadataMedium()->GetIdentity().GetText(), CString(CAzureStorageAccount::DefaultMetadataContainer));
  EXPECT_TRUE(static_cast<CAzureBlobContainer*>(account->GetMetadataMedium())->IsMetadataContainer());

  accounts.clear();
  EXPECT_EQ(t.System().GetDriveSet().Count(), 0u);
  EXPECT_EQ(volume->GetFileSystem(), nullptr) << "the volume outlives the account's file system";
}

TEST_F(AzureAccountTest, FormatCreatesTheContainerAndStoresTheReplicaIdentity) {
  t.Config().SetValue(kSection, CString(u"Connections Per Endpoint"), DWORD(1));
  CAzureStorageAccount* account = Initialised();
  ASSERT_TRUE(account);
  const std::string prefix = "bvf" + suffix + "-";
  t.Config().SetValue(CAzureFileSystem::AccountSection(CString::FromUtf8("acct-" + suffix)),
                      CString(u"New Container Prefix"), CString::FromUtf8(prefix));
  CAzureFileSystem fs(&t.System());
  CVolume* volume = t.MakeVolume(u"V1", 1, 0);
  volume->SetFileSystem(&fs);
  ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
  CMedium* medium = nullptr;
  ASSERT_TRUE(fs.AllocateMedium(volume->GetID(), CString(), 0, 1, medium).Succeeded());
  const std::string name = medium->GetIdentity().GetText().ToUtf8();
  containers.push_back(name);
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  volume->AddReplica(medium, 0);
  medium->SetWriteProtect(true);

  auto format = [&](CAzureFileSystem& by) {
    auto* op = by.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kvkind::Format);
    op->SetReplica(0);
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(60000, result)) << "format never ended";
    return result;
  };
  CAzureFileSystem other(&t.System());
  CStatus refused = format(other);
  EXPECT_EQ(Code(refused), kvcode::WrongState);
  EXPECT_EQ(Inserts(refused), std::vector<std::string>{"FileSystem"});

  CStatus s = format(fs);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_FALSE(medium->IsWriteProtected());
  EXPECT_EQ(fs.GetFileSystemBlockSize(), 0x6400000u);
  EXPECT_EQ(static_cast<CAzureBlobContainer*>(medium)->GetMaxObjectCount(), 0x100000u);
  // Read back as a restarted service would: from the store, not from a handle's cache.
  azstore::Metadata metadata;
  ASSERT_TRUE(Client().GetContainerProperties(name, nullptr, &metadata));
  auto stored = [&](const std::string& key) {
    for (const auto& [k, v] : metadata)
      if (CString::FromUtf8(k).CompareNoCase(CString::FromUtf8(key)) == 0) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(stored("Korvane_VolumeID"), volume->GetIDAsString().ToUtf8());
  EXPECT_EQ(stored("Korvane_Replica"), "0");
  EXPECT_EQ(stored("Korvane_WriteStrategy"), "2");
  EXPECT_EQ(stored("Korvane_BlockSize"), "104857600");
  EXPECT_EQ(stored("Korvane_Finalised"), "0");
  EXPECT_EQ(stored("Korvane_AnchorPoint"), "<none>") << "no anchor point configured";

  // The container stays mounted; once its properties are read its foreign volume id is the
  // time the store last changed it.
  auto* container = static_cast<CAzureBlobContainer*>(medium);
  bool exists = false;
  ASSERT_TRUE(container->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
  const long long now = static_cast<long long>(std::time(nullptr));
  EXPECT_LE(std::llabs(static_cast<long long>(fs.GetForeignVolumeID(container)) - now), 600);
  volume->SetFileSystem(nullptr);
}

TEST_F(AzureAccountTest, AFailedMetadataSetUpLeavesNoFileSystemBehind) {
  // The metadata file system's preparation reads this as a number.
  t.Config().SetValue(kSection, CString(u"Block Upload Threshold"), CString(u"large"));
  Configure("acct-" + suffix);
  ASSERT_TRUE(set.Initialise().Succeeded());
  CAzureStorageAccount* account = Named("acct-" + suffix, 1);
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->Initialise().Failed());
  CVolume* volume = account->GetMetadataVolume();
  ASSERT_TRUE(volume) << "the volume was made before the failure";
  EXPECT_EQ(volume->GetFileSystem(), nullptr) << "the volume must not keep the destroyed file system";
  EXPECT_EQ(volume->GetReplica(0), nullptr);
  EXPECT_EQ(account->GetMetadataMedium(), nullptr);
}

TEST_F(AzureAccountTest, AnAccountThatCannotBeListedReportsTheListing) {
  Configure("acct-" + suffix);
  // Nothing listens on port 9 of the loopback.
  CRegKey k;
  const CString path = CString(u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\acct-") + CString::FromUtf8(suffix);
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, path.GetString()), 0);
  k.SetStringValue(u"BlobEndpoint", u"http://127.0.0.1:9/devstoreaccount1");
  ASSERT_TRUE(set.Initialise().Succeeded());
  CAzureStorageAccount* account = Named("acct-" + suffix, 1);
  ASSERT_TRUE(account);
  CStatus s = account->InventoryMedia();
  EXPECT_EQ(Code(s), CAzureStorageAccount::StorageCallFailed);
  const auto inserts = Inserts(s);
  EXPECT_NE(std::find(inserts.begin(), inserts.end(), "list containers"), inserts.end());
  EXPECT_NE(std::find(inserts.begin(), inserts.end(), "acct-" + suffix), inserts.end());
}

}  // namespace
