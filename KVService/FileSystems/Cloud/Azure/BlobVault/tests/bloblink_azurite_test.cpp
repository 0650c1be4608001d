// The blob connection against azurite: mounting a container (there or not yet there), the
// cartridge opcodes that probe, create, label and finalise it, the block size and object limit it
// reads from the container's attributes, the operations of the vendor-unique table and the
// drive's identity. Every test works in a container of its own, named with a random suffix.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AzureBlobContainer.h"
#include "BlobLink.h"
#include "KVService/CartridgeOperation.h"
#include "StorageStatus.h"
#include "KvTestSystem.h"
#include "Win/Coding.h"
#include "blobvault_azurite_support.h"

namespace {

using namespace bvtest;

// The expected codes stand here as plain numbers, so a code that changes in the service fails
// these tests instead of changing along with them.
constexpr DWORD kWrongLength = 0xC00003EE;
constexpr DWORD kNotANumber = 0xC0000898;
constexpr DWORD kWrongState = 0xC00007D7;

// Each test gets a fresh system, one connection registered in it as a drive, and one medium with a
// name of its own. The medium's container is not in the store until a test calls Create or runs
// opcode 101. Operations go through the system's scheduler as the service's would, while Create
// and Stored use a separate client, so the tests can compare what the connection reports with what
// the store holds.
class BlobLinkAzurite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_AZURITE_BLOB_ENDPOINT")) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    ASSERT_TRUE(Account::Get()) << "the configured account was not made";
    system = std::make_unique<KvTestSystem>();
    // The drive count is taken before AddDrive, so the connection's number does not count the
    // connection itself.
    link = std::make_unique<CBlobLink>(&system->System(), BYTE(system->System().GetDriveSet().Count()),
                                       Account::Get());
    ASSERT_TRUE(system->System().AddDrive(link.get()).Succeeded());
    name = "bl" + Suffix();
    medium = NewMedium(name);
  }
  void TearDown() override {
    // The connection goes first because it was built on the system and registered there by raw
    // pointer. The containers follow, and the system goes last.
    link.reset();
    // The try sits inside the loop, so one failed deletion does not keep the other containers from
    // being removed. Failures are expected: the list also holds names the store refuses, names
    // entered twice and containers a test has already deleted. After a skipped SetUp the list is
    // empty and the client is not touched.
    for (const std::string& n : made) try {
        Account::Client().DeleteContainer(n);
      } catch (const std::exception&) {
      }
    system.reset();
  }

  // Makes only the medium object, not a container in the store. The system adopts it, so no test
  // deletes it. The name is noted for TearDown even if its container is never created.
  CAzureBlobContainer* NewMedium(const std::string& n) {
    auto* m = new CAzureBlobContainer(&system->System(), false);
    m->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(n)));
    system->System().AdoptMedium(m);
    made.push_back(n);
    return m;
  }
  // Writes through the client, past the connection, so a later mount has to find these values in
  // the store. A failed ASSERT here leaves only this helper; the calling test runs on.
  void Create(const std::string& n, const azstore::Metadata& metadata = {}) {
    ASSERT_TRUE(Account::Client().CreateContainer(n));
    if (!metadata.empty()) Account::Client().SetContainerMetadata(n, metadata);
  }
  CStatus Run(CDriveOperation* op) {
    CStatus result;
    // A timeout after 30 seconds is recorded with EXPECT because ASSERT cannot be used in a
    // function that returns a value. The test then fails even if the untouched result looks like
    // success.
    EXPECT_TRUE(system->System().GetScheduler().Process(op).AwaitCompletion(30000, result)) << "operation never ended";
    return result;
  }
  CStatus Mount(CMedium* m) { return Run(new CDriveOperation(link.get(), CDriveOperation::Mount, m)); }
  // Works on whatever is mounted at the time of the call, so a Mount has to come first. Length
  // comes before partition here, while the operation's constructor takes them the other way round.
  CStatus Cartridge(DWORD opcode, void* request = nullptr, DWORD length = 0, DWORD partition = 1) {
    return Run(new CCartridgeOperation(link.get(), link->GetMountedMedium(), opcode, request, partition, length));
  }
  // The container's attributes as a new handle finds them in the store.
  std::string Stored(const std::string& n, const char* key) {
    // The result of the call is not looked at, so a missing container, a missing key and an empty
    // value all come back as an empty string.
    azstore::Metadata metadata;
    Account::Client().GetContainerProperties(n, nullptr, &metadata);
    auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
  }
  std::vector<CTraceRecord> Traces(DWORD id) { return system->System().GetTrace().Find(id); }
  void SetAttribute(const char16_t* key, const char16_t* value) { medium->SetAttribute(CString(key), CString(value)); }

  // Declared before the connection, so that member destruction alone would also destroy the
  // connection first.
  std::unique_ptr<KvTestSystem> system;
  std::unique_ptr<CBlobLink> link;
  std::string name;
  CAzureBlobContainer* medium = nullptr;
  std::vector<std::string> made;
};

TEST_F(BlobLinkAzurite, MountingAttachesAHandleWithTheAttributesLoadedAndReadsTheSettings) {
  Create(name, {{"Korvane_VolumeID", "42"}, {"Korvane_BlockSize", "1048576"}});
  // These must be set before the mount, since the mount is what reads them. The upload rate is
  // left unset and is expected to read as 0.
  system->Config().SetValue(CString(u"BLOBVAULT"), CString(u"Requests Per Connection"), DWORD(7));
  system->Config().SetValue(CString(u"BLOBVAULT"), CString(u"Download Bytes Per Second"), DWORD(2000));
  EXPECT_FALSE(medium->IsAttached());

  ASSERT_TRUE(Mount(medium).Succeeded());
  EXPECT_EQ(link->GetMountedMedium(), medium);
  EXPECT_TRUE(medium->IsAttached());
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
  EXPECT_EQ(link->GetRequestsPerConnection(), 7u);
  EXPECT_EQ(link->GetUploadRate(), 0u);
  EXPECT_EQ(link->GetDownloadRate(), 2000u);
  // Recognition reads them right after the mount, with nothing downloaded in between.
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"42"));
  DWORD size = 0;
  ASSERT_TRUE(link->MediumBlockSize(size).Succeeded());
  EXPECT_EQ(size, 1048576u);
}

TEST_F(BlobLinkAzurite, AFailedMountLeavesTheDriveIdleAndEmpty) {
  // A medium that is not a blob container is refused with the wrong-state code.
  CObjectStore* other = system->MakeMedium(u"elsewhere");
  EXPECT_EQ(Mount(other).GetErrorCode(), kWrongState);
  EXPECT_EQ(link->GetMountedMedium(), nullptr);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);

  // A container name the store refuses: asking whether it exists fails the mount.
  CAzureBlobContainer* refused = NewMedium("Bad_Name");
  // Capitals and underscores are not allowed in container names. Only the failure is checked here,
  // not its code.
  const CStatus status = Mount(refused);
  EXPECT_TRUE(status.Failed());
  EXPECT_EQ(link->GetMountedMedium(), nullptr);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
}

TEST_F(BlobLinkAzurite, AMissingContainerIsMountedAndCreatedOnceWithItsTraces) {
  ASSERT_TRUE(Mount(medium).Succeeded());
  // Starts at 0xFF so that the expected 0 can only have been written by the opcode.
  std::uint8_t answer = 0xFF;
  ASSERT_TRUE(Cartridge(100, &answer, 1).Succeeded());
  EXPECT_EQ(answer, 0);

  ASSERT_TRUE(Cartridge(101).Succeeded());
  ASSERT_EQ(Traces(0x400A8).size(), 1u);
  EXPECT_EQ(Traces(0x400A8)[0].inserts, std::vector<CString>{medium->GetName()});
  ASSERT_EQ(Traces(0x400A9).size(), 1u);
  EXPECT_EQ(Traces(0x400A9)[0].inserts.size(), 1u) << "the milliseconds it took";
  EXPECT_TRUE(Traces(0xC00400A9).empty());
  EXPECT_TRUE(Account::Client().GetContainerProperties(name, nullptr, nullptr));
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);

  // There now, and on a fresh mount: opcode 101 makes nothing and says nothing.
  ASSERT_TRUE(Mount(NewMedium(name)).Succeeded());
  ASSERT_TRUE(Cartridge(100, &answer, 1).Succeeded());
  EXPECT_EQ(answer, 1);
  ASSERT_TRUE(Cartridge(101).Succeeded());
  // The trace keeps records for the whole test, so a count still at 1 means the second opcode 101
  // added none.
  EXPECT_EQ(Traces(0x400A8).size(), 1u);
  EXPECT_EQ(Traces(0x400A9).size(), 1u);
}

TEST_F(BlobLinkAzurite, ParameterBlocksOfTheWrongSizeAreRefused) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  std::uint8_t block[16] = {};
  // The lengths must match exactly: 1 byte for opcode 100 and 8 for opcode 102, with longer blocks
  // refused as well as shorter ones. All rows share one mount, so a refused operation must leave
  // the drive usable for the next.
  const struct {
    DWORD opcode;
    DWORD length;
    bool good;
  } rows[] = {{100, 1, true}, {100, 0, false}, {100, 2, false}, {102, 8, true}, {102, 4, false}, {102, 16, false}};
  for (const auto& row : rows) {
    const CStatus status = Cartridge(row.opcode, block, row.length);
    if (row.good)
      EXPECT_TRUE(status.Succeeded()) << row.opcode << "/" << row.length;
    else
      EXPECT_EQ(status.GetErrorCode(), kWrongLength) << row.opcode << "/" << row.length;
    EXPECT_EQ(link->GetActivity(), CDrive::Idle) << row.opcode << "/" << row.length;
  }
}

TEST_F(BlobLinkAzurite, FinalisingStoresTheLastBlockAndTheFinishedFlag) {
  Create(name, {{"Korvane_Finalised", "0"}});
  ASSERT_TRUE(Mount(medium).Succeeded());
  std::uint8_t value[8];
  // The value is 4294967296 + 5 and needs more than 32 bits; cut to a DWORD it would be stored as
  // 5.
  kv::PutU64(value, 0x100000005ull);
  ASSERT_TRUE(Cartridge(102, value, 8).Succeeded());
  EXPECT_EQ(Stored(name, "Korvane_LastWrittenBlock"), "4294967301");
  EXPECT_EQ(Stored(name, "Korvane_Finalised"), "1");
}

// A volume formatted and not yet written: its identity, set by the format, and the two values
// of the container itself are in the store once opcode 6 has run, so a new handle after a
// restart finds them.
TEST_F(BlobLinkAzurite, Opcode6StoresTheAttributesTheFormatSet) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  SetAttribute(u"Korvane_VolumeID", u"{0A}");
  SetAttribute(u"Korvane_BlockSize", u"2097152");
  // The object limit and the last block are set through the container's own methods, not as
  // attributes, so opcode 6 has to turn them into the texts "4321" and "77".
  medium->SetMaxObjectCount(4321);
  ASSERT_TRUE(medium->SetLastWrittenBlock(2, 77).Succeeded());
  ASSERT_TRUE(Cartridge(6, nullptr, 0, 2).Succeeded());
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);

  // The first medium would show these values even if nothing had been stored. A second medium with
  // a handle of its own has to fetch them; the handle gets its name before it is attached and
  // used.
  CAzureBlobContainer* again = NewMedium(name);
  auto handle = Account::Get()->CreateBlobContainer();
  handle->Initialise(CString::FromUtf8(name));
  again->Attach(handle);
  ASSERT_TRUE(again->DownloadAttributes().Succeeded());
  EXPECT_EQ(again->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"{0A}"));
  EXPECT_EQ(again->GetAttribute(CString(u"Korvane_BlockSize")), CString(u"2097152"));
  EXPECT_EQ(again->GetAttribute(CString(u"Korvane_MaxObjectCount")), CString(u"4321"));
  EXPECT_EQ(again->GetAttribute(CString(u"Korvane_LastWrittenBlock")), CString(u"77"));
}

TEST_F(BlobLinkAzurite, Opcode6ThatCannotStoreFailsAndEndsTheOperation) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  // The container vanishes after the mount, so the handle is still attached and the failure comes
  // from the store call itself, not from a missing mount.
  Account::Client().DeleteContainer(name);
  const CStatus status = Cartridge(6);
  EXPECT_EQ(status.GetErrorCode(), cloud::kStorageCallFailed);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
}

TEST_F(BlobLinkAzurite, TheBlockSizeIsTheContainersOrTheDefault) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  // The rows build on each other, because a setting of 0 leaves the previous one in place. In the
  // third row the attribute's 1048576 wins over the setting's 2097152. In the last, "abc" is an
  // error although 0x200000 is still configured: a bad attribute does not fall back to the
  // default.
  const struct {
    const char16_t* attribute;  // none: absent
    DWORD setting;              // "Default Block Size"; 0: not set
    DWORD code;
    DWORD size;
    std::vector<std::string> inserts;
  } rows[] = {
      {nullptr, 0, 0, 0x6400000, {}},
      {nullptr, 0x200000, 0, 0x200000, {}},
      {u"1048576", 0x200000, 0, 1048576, {}},
      {u"abc", 0, kNotANumber, 0, {"abc", "block size"}},
  };
  for (const auto& row : rows) {
    // An empty value stands in for a missing attribute and must lead to the default size.
    SetAttribute(u"Korvane_BlockSize", row.attribute ? row.attribute : u"");
    if (row.setting) system->Config().SetValue(CString(u"BLOBVAULT"), CString(u"Default Block Size"), row.setting);
    DWORD size = 0;
    const CStatus status = link->GetMediumBlockSize(size);
    const std::string what = row.attribute ? CString(row.attribute).ToUtf8() : "absent";
    EXPECT_EQ(status.GetErrorCode(), row.code) << what;
    EXPECT_EQ(Inserts(status), row.inserts) << what;
    if (!row.code) {
      EXPECT_EQ(size, row.size) << what;
    }
  }
}

TEST_F(BlobLinkAzurite, TheObjectLimitIsTheContainersOrTheSetting) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  // Order matters here too. The first row gives the built-in limit of 1048576, the second the
  // setting, the third the attribute. The last expects the 500 left by the third, not the 900
  // still configured.
  const struct {
    const char16_t* attribute;
    DWORD setting;  // "Container Object Count"; 0: not set
    DWORD code;
    DWORD limit;    // afterwards: a refused value leaves the one before
  } rows[] = {
      {u"", 0, 0, 0x100000}, {u"", 900, 0, 900}, {u"500", 900, 0, 500}, {u"garbage", 0, kNotANumber, 500},
  };
  for (const auto& row : rows) {
    SetAttribute(u"Korvane_MaxObjectCount", row.attribute);
    if (row.setting) system->Config().SetValue(CString(u"BLOBVAULT"), CString(u"Container Object Count"), row.setting);
    const CStatus status = link->GetMediumParameters(medium);
    const std::string what = CString(row.attribute).ToUtf8();
    EXPECT_EQ(status.GetErrorCode(), row.code) << what;
    if (row.code) {
      EXPECT_EQ(Inserts(status), (std::vector<std::string>{what, "max objects"}));
    }
    EXPECT_EQ(medium->GetMaxObjectCount(), row.limit) << what;
  }
}

TEST_F(BlobLinkAzurite, TheVendorUniqueOperations) {
  Create(name);
  ASSERT_TRUE(Mount(medium).Succeeded());
  // Both start at 7 so that the zeros must have been written by the call. The second call passes
  // null because the remaining size is optional.
  ULONGLONG capacity = 7, remaining = 7;
  ASSERT_TRUE(link->GetMediumCapacity(capacity, &remaining).Succeeded());
  EXPECT_EQ(capacity, 0u);
  EXPECT_EQ(remaining, 0u);
  capacity = 7;
  ASSERT_TRUE(link->GetMediumCapacity(capacity, nullptr).Succeeded());
  EXPECT_EQ(capacity, 0u);

  // An operation that is not offered names its code in the status and must leave the container in
  // the store.
  const CStatus refused = link->MediumOperation(medium, 7);
  EXPECT_EQ(refused.GetErrorCode(), kWrongState);
  EXPECT_EQ(Inserts(refused), std::vector<std::string>{"7"});
  EXPECT_TRUE(Account::Client().GetContainerProperties(name, nullptr, nullptr));

  ASSERT_TRUE(link->MediumOperation(medium, 8).Succeeded());
  EXPECT_FALSE(Account::Client().GetContainerProperties(name, nullptr, nullptr));
}

TEST_F(BlobLinkAzurite, TheDriveIdentityAndNames) {
  EXPECT_EQ(link->GetTypeName(), CString(u"BlobLink"));
  EXPECT_TRUE(link->LBPEnabledByDefault());
  EXPECT_EQ(link->GetTraceName(), CString::FromUtf8(Account::Get()->GetLogName()));
  // Never added to the system: the identity takes its number from the constructor, and 3 appears
  // in the serial as "003".
  CBlobLink third(&system->System(), 3, Account::Get());
  ASSERT_TRUE(third.InitialiseDeviceIdentity().Succeeded());

  // What is the connection's own in the service's device record (the framework fills the rest):
  // the type, the product and the serial with the drive's number.
  const _KV_DEVICE& record = third.GetDeviceIdentity();
  auto field = [&](std::size_t at, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(record.Bytes) + at, length);
  };
  EXPECT_EQ(record.Bytes[4], 17);
  EXPECT_EQ(field(5, 8), "Korvane ");
  EXPECT_EQ(field(13, 16), "BlobLink        ");
  // The text has 12 characters, so the thirteenth compared is the literal's terminating zero: the
  // serial must end right after the drive number.
  EXPECT_EQ(field(48, 13), std::string("1234ABCD-003", 13));
}

}  // namespace
