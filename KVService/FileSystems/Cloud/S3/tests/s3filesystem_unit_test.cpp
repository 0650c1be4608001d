// The S3 file system without a server: its settings and their defaults, persistence, the object
// name rule, the buckets it allocates for new volumes, the per-endpoint values, its properties
// with one per region, the metadata file system's descriptor, and the checks formatting makes
// before it touches a bucket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KVService/Coding.h"
#include "KVService/Factory.h"
#include "KvTestSystem.h"
#include "s3fs_support.h"

using namespace s3fstest;

namespace {

// The configuration section that holds the file system's own settings; the service's settings sit
// under an empty section name.
const CString kSection(u"PailCore");

// googletest builds a new fixture for each test, so each one starts with its own KvTestSystem.
class S3FileSystemUnit : public ::testing::Test {
 protected:
  KvTestSystem t;
};

// The configured values are written before the second file system is built, so the test covers
// what a new object picks up, not how a living one reacts to a change.
TEST_F(S3FileSystemUnit, SettingsTakeTheirDefaultsOrTheConfiguredValues) {
  {
    CTestS3FileSystem fs(&t.System());
    EXPECT_EQ(fs.GetWriteStrategy(), 2u);
    EXPECT_EQ(fs.GetWritableBuckets(), 0u);
    EXPECT_EQ(fs.GetMaxBlocksPerObject(), 10000u);
    // 0x140000000 is 5 GiB, which is beyond 32 bits, so the block size has to stay a 64-bit value.
    EXPECT_EQ(fs.GetMaxBlockSize(), 0x140000000ull);
    EXPECT_EQ(fs.GetMaxFragmentSize(), 0u) << "only strategy 1 limits a fragment";
    EXPECT_EQ(fs.GetMaxObjectCount(nullptr), 0x100000u);
  }
  t.Config().SetValue(kSection, CString(u"Write Strategy"), DWORD(1));
  t.Config().SetValue(kSection, CString(u"Writable Buckets"), DWORD(3));
  t.Config().SetValue(kSection, CString(u"Maximum Blocks Per Object"), DWORD(20));
  t.Config().SetValue(kSection, CString(u"Maximum Block Size"), ULONGLONG(0x200000000ull));
  t.Config().SetValue(kSection, CString(u"Bucket Object Count"), DWORD(77));
  CTestS3FileSystem fs(&t.System());
  EXPECT_EQ(fs.GetWriteStrategy(), 1u);
  EXPECT_EQ(fs.GetWritableBuckets(), 3u);
  EXPECT_EQ(fs.GetMaxBlocksPerObject(), 20u);
  EXPECT_EQ(fs.GetMaxBlockSize(), 0x200000000ull);
  // With 20 blocks of 8 GiB each, the limit is 160 GiB, or 171798691840 bytes.
  EXPECT_EQ(fs.GetMaxFragmentSize(), 20ull * 0x200000000ull);
  EXPECT_EQ(fs.GetMaxObjectCount(nullptr), 77u);
}

// Text is stored where a number is expected. Each setting falls back on its own default, and one
// bad value does not keep the object from being built.
TEST_F(S3FileSystemUnit, AnUnreadableSettingKeepsItsDefaultAndConstructionCompletes) {
  t.Config().SetValue(kSection, CString(u"Write Strategy"), CString(u"one"));
  t.Config().SetValue(kSection, CString(u"Bucket Object Count"), CString(u"many"));
  CTestS3FileSystem fs(&t.System());
  EXPECT_EQ(fs.GetWriteStrategy(), 2u);
  EXPECT_EQ(fs.GetMaxObjectCount(nullptr), 0x100000u);
}

TEST_F(S3FileSystemUnit, LibraryLogLinesAreTracedWhileAnS3FileSystemLives) {
  {
    CTestS3FileSystem fs(&t.System());
    CS3MetadataFileSystem other(&t.System());
    // Two file systems are alive here, yet they share one registration, so a library line is
    // traced once and not once per file system.
    EXPECT_EQ(t.System().GetTrace().CountLoggables(), 1u) << "one trace name for every S3 file system";
    CAWSLogger::Log("GET /bucket 200");
    const auto records = t.System().GetTrace().Find(0x100CD);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, CString(u"PailCore"));
    EXPECT_EQ(records[0].inserts, std::vector<CString>{CString(u"GET /bucket 200")});
  }
  // With the last file system gone the library must not trace into a system that may be gone.
  CAWSLogger::Log("GET /bucket 404");
  // The count is still the 1 from the inner scope: the second line was logged after both file
  // systems were destroyed and left no record.
  EXPECT_EQ(t.System().GetTrace().Find(0x100CD).size(), 1u);
}

TEST_F(S3FileSystemUnit, FragmentLimitUnderStrategyOneIsBlocksTimesBlockSize) {
  t.Config().SetValue(kSection, CString(u"Write Strategy"), DWORD(1));
  CTestS3FileSystem fs(&t.System());
  // The defaults give 10000 blocks of 5368709120 bytes. The product needs 64-bit arithmetic; in 32
  // bits it would wrap.
  EXPECT_EQ(fs.GetMaxFragmentSize(), 53687091200000ull);
}

// The file system is loaded three times in a row, so each step also shows which values an earlier
// load left behind.
TEST_F(S3FileSystemUnit, ReadSettingsComeFromTheServiceAndTheSection) {
  CTestS3FileSystem fs(&t.System());
  ASSERT_TRUE(fs.LoadConfigurationParameters().Succeeded());
  EXPECT_EQ(fs.GetReadTransferUnitSize(), 0x40000u);
  EXPECT_EQ(fs.GetStreamingReadThreshold(), 0x40000u) << "defaults to the transfer unit";
  EXPECT_EQ(fs.GetReadTransferSize(), 0x2000000u);
  EXPECT_EQ(fs.GetReadDispatchCount(), 8u);
  EXPECT_EQ(fs.GetReadDispatchSizeSetting(), 0u);
  EXPECT_EQ(fs.GetKeepOldFileVersions(), 0u);

  // The transfer unit is the service's own value; the same name in the section is not read.
  t.Config().SetValue(CString(), CString(u"Read Transfer Unit Size"), DWORD(0x10000));
  // This differs on purpose from the 0x10000 set for the service: if the section were consulted,
  // the transfer unit below would come out as 0x80000.
  t.Config().SetValue(kSection, CString(u"Read Transfer Unit Size"), DWORD(0x80000));
  t.Config().SetValue(kSection, CString(u"Keep Old File Versions"), DWORD(3));
  t.Config().SetValue(kSection, CString(u"Read Dispatch Count"), DWORD(2));
  ASSERT_TRUE(fs.LoadConfigurationParameters().Succeeded());
  EXPECT_EQ(fs.GetReadTransferUnitSize(), 0x10000u);
  // The threshold was never configured, so it follows the transfer unit from 0x40000 down to
  // 0x10000 on the second load.
  EXPECT_EQ(fs.GetStreamingReadThreshold(), 0x10000u);
  EXPECT_EQ(fs.GetKeepOldFileVersions(), 3u);
  EXPECT_EQ(fs.GetReadDispatchCount(), 2u);

  // The first failure ends the reading: what follows it keeps its value.
  t.Config().SetValue(kSection, CString(u"Read Transfer Size"), CString(u"big"));
  t.Config().SetValue(kSection, CString(u"Read Dispatch Count"), DWORD(5));
  EXPECT_TRUE(fs.LoadConfigurationParameters().Failed());
  // The new count of 5 is never reached, because the transfer size is read earlier and fails. The
  // 2 from the previous load stays, so a failed load can leave a mixture of new and old values.
  EXPECT_EQ(fs.GetReadDispatchCount(), 2u);
}

// The strategy and the block size travel in the saved node, while the dispatch count of 4 matches
// the configuration. The node is saved by one object and loaded into another, so nothing can
// survive merely by staying in memory.
TEST_F(S3FileSystemUnit, LoadRestoresTheStrategyAndRereadsTheReadSettings) {
  t.Config().SetValue(kSection, CString(u"Read Dispatch Count"), DWORD(4));
  CTestS3FileSystem fs(&t.System());
  fs.SetFileSystemBlockSize(4096);
  CPersistanceEngine::CNode node;
  ASSERT_TRUE(fs.Save(&t.System(), node).Succeeded());
  DWORD saved = 0;
  ASSERT_TRUE(node.ReadValue(CString(u"WriteStrategy"), saved).Succeeded());
  EXPECT_EQ(saved, 2u);

  node.RemoveValue(CString(u"WriteStrategy"));  // saved before the strategy was kept
  CTestS3FileSystem other(&t.System());
  ASSERT_TRUE(other.Load(&t.System(), node).Succeeded());
  // A node without the value means strategy 1, not the default of 2 that a new object starts with.
  // Changing this fallback would switch the strategy of file systems saved without one.
  EXPECT_EQ(other.GetWriteStrategy(), 1u);
  EXPECT_EQ(other.GetFileSystemBlockSize(), 4096u);
  EXPECT_EQ(other.GetReadDispatchCount(), 4u);
}

// Names as the store counts them: unreserved bytes one each, every other UTF-8 byte three.
TEST_F(S3FileSystemUnit, NameLengthIsCountedEscapedAndLeavesRoomForTheLongestVersion) {
  // The lengths sit on either side of the limits: 1024 is the longest escaped name, and 997 is
  // 1024 less the 27 characters strategy 1 may append, which are three dashes and three numbers of
  // up to eight hex digits.
  const std::u16string letters1024(1024, u'a');
  const std::u16string letters997(997, u'a');
  const std::u16string letters998(998, u'a');
  struct Case {
    std::u16string name;
    DWORD strategy;
    bool flag;
    DWORD expected;
  } cases[] = {
      {u"", 2, false, 0},
      {letters1024, 2, false, 0},
      {letters1024, 2, true, 0xC000332D},                        // 1023 with the flag
      {letters1024.substr(1), 2, true, 0},
      {letters1024 + u"a", 2, false, 0xC000332D},
      // Strategy 1 appends "-%X-%X-%X": up to 27 more characters.
      {letters997, 1, false, 0},
      {letters998, 1, false, 0xC000332D},
      {letters998, 1, true, 0},                                  // the flag checks the plain limit
      {letters1024.substr(3) + u" ", 2, false, 0},               // a space counts "%20"
      {letters1024.substr(2) + u" ", 2, false, 0xC000332D},
      {letters1024.substr(6) + u"\u00e9", 2, false, 0},          // é is %c3%a9: six
      {letters1024.substr(5) + u"\u00e9", 2, false, 0xC000332D},
      {u"dir\\sub\\file.txt", 1, false, 0},
  };
  CTestS3FileSystem fs(&t.System());
  for (const Case& c : cases) {
    // The strategy is set directly on the object, so one file system serves all the cases without
    // being configured and built again.
    fs.m_dwWriteStrategy = c.strategy;
    // The result is 0 or an error code. Two cases traced: 1021 letters and a space count 1021 + 3
    // = 1024 and pass, while 1022 letters and a space count 1025 and fail.
    EXPECT_EQ(fs.CheckValidName(CFileName(CString(c.name)), c.flag), c.expected)
        << "length " << c.name.size() << " strategy " << c.strategy << " flag " << c.flag;
  }
}

// Backslashes are separators and stay one character; the store would escape a backslash.
TEST_F(S3FileSystemUnit, BackslashesCountAsSlashes) {
  CTestS3FileSystem fs(&t.System());
  // The 1020 letters plus four more characters make exactly 1024. If each backslash counted as
  // three, the name would reach 1028 and be refused.
  std::u16string name(1020, u'a');
  name += u"\\b\\c";
  EXPECT_EQ(fs.CheckValidName(CFileName(CString(name)), false), 0u);
}

TEST_F(S3FileSystemUnit, NewBucketsAreNamedFromPrefixAndVolumeInLowerCase) {
  // The directory registers itself with CS3FileSystem when built and withdraws when destroyed, so
  // it must be alive during every allocation.
  CTestEndpointDirectory endpoints(&t.System());
  CTestEndpoint* first = endpoints.Add("SER-1");
  CTestEndpoint* second = endpoints.Add("SER-2");
  // The prefix belongs to SER-2 alone and has a capital letter: the first bucket must come out
  // without it, and the others show that the prefix is lowered along with the volume's name.
  t.Config().SetValue(CString(u"PailCore\\Providers\\Core S3\\SER-2"), CString(u"New Bucket Prefix"), CString(u"Pre-"));
  CTestS3FileSystem fs(&t.System());
  const CVolumeID id(CVolumeSetID(CSystemID(0xABCD0001), 2), 3);
  const std::string volume = [&] {
    CString s = id.ToString();
    s.MakeLower();
    return s.ToUtf8();
  }();

  CMedium* medium = nullptr;
  ASSERT_TRUE(fs.AllocateMedium(id, CString(), 0, 1, medium).Succeeded());
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(medium->GetLocation().pChanger, first) << "no serial: the first endpoint of the type";
  // The serial is given in another case than the endpoint's own, and the endpoint is found all the
  // same, together with the prefix stored under "SER-2".
  ASSERT_TRUE(fs.AllocateMedium(id, CString(u"ser-2"), 0, 1, medium).Succeeded());
  EXPECT_EQ(medium->GetLocation().pChanger, second);
  ASSERT_TRUE(fs.AllocateMedium(id, CString(u"SER-2"), 1, 2, medium).Succeeded());
  // The directory records the names as it was asked for them. Replica 0 uses the plain name, while
  // replica 1 goes through the overload that appends "-%2.2d", hence "-01".
  EXPECT_EQ(endpoints.created, (std::vector<std::string>{volume, "pre-" + volume, "pre-" + volume + "-01"}));
}

// The three refusals have codes of their own: an argument pair that is not accepted, no endpoint
// of the type, and a serial that no endpoint has. The order of the steps matters, since the
// endpoint is added only after the second.
TEST_F(S3FileSystemUnit, AllocationFailsWithoutAnEndpoint) {
  CTestEndpointDirectory endpoints(&t.System());
  CTestS3FileSystem fs(&t.System());
  const CVolumeID id(CVolumeSetID(CSystemID(1), 1), 1);
  CMedium* medium = nullptr;
  CStatus s = fs.AllocateMedium(id, CString(), 0, 2, medium);
  EXPECT_EQ(s.GetErrorCode(), 0xC000332Fu);
  EXPECT_EQ(endpoints.lookups, 0) << "refused before any endpoint is looked for";
  s = fs.AllocateMedium(id, CString(), 0, 1, medium);
  EXPECT_EQ(s.GetErrorCode(), 0xC000332Eu);
  endpoints.Add("A");
  s = fs.AllocateMedium(id, CString(u"B"), 0, 1, medium);
  EXPECT_EQ(s.GetErrorCode(), 0xC0003331u);
  ASSERT_NE(s.GetError(), nullptr);
  // The error carries the requested serial, so the message can name the endpoint that was not
  // found.
  EXPECT_EQ(s.GetError()->GetInserts(), std::vector<CString>{CString(u"B")});
  EXPECT_TRUE(endpoints.created.empty());
}

TEST_F(S3FileSystemUnit, PerEndpointValuesComeFromTheProviderKeyOfTheEndpointsSerial) {
  CTestEndpointDirectory endpoints(&t.System());
  CTestEndpoint* e = endpoints.Add("host-007");
  t.Config().SetValue(CString(u"PailCore\\Providers\\Core S3\\host-007"), CString(u"Anchor Point"), CString(u"\\A"));
  CTestS3FileSystem fs(&t.System());
  // The text is set beforehand, so an overwritten value can be told from one left alone. A missing
  // entry counts as success; callers must put their default into the variable before the call.
  CString value(u"kept");
  ASSERT_TRUE(fs.GetRegistryValue(e, CString(u"Anchor Point"), value).Succeeded());
  EXPECT_EQ(value, CString(u"\\A"));
  value = CString(u"kept");
  ASSERT_TRUE(fs.GetRegistryValue(e, CString(u"New Bucket Prefix"), value).Succeeded());
  EXPECT_EQ(value, CString(u"kept")) << "an absent value leaves the caller's text";
}

TEST_F(S3FileSystemUnit, RegionsAreNamedByDisplayNameAndValuedByCodeAndHost) {
  CS3FileSystem::CS3Region r(CString(u"North"), CString(u"n-1"), CString(u"h"));
  EXPECT_EQ(r.GetName(), CString(u"Region:North"));
  EXPECT_EQ(r.GetValue(), CString(u"n-1;h"));
  // The copy must carry both texts, since a region map holds copies of the regions it is filled
  // from.
  CS3FileSystem::CS3Region copy(r);
  EXPECT_EQ(copy.GetName(), r.GetName());
  EXPECT_EQ(copy.GetValue(), r.GetValue());
}

TEST_F(S3FileSystemUnit, EveryRegionIsAPropertyAfterThoseOfTheCloudFileSystem) {
  CTestS3FileSystem fs(&t.System());
  DWORD count = 0;
  ASSERT_TRUE(fs.CountProperties(count).Succeeded());
  // Three properties of the file system and the two regions of the test vendor.
  EXPECT_EQ(count, 5u);

  // There is room for six records while five are written, so exactly one record's size must
  // remain.
  std::vector<BYTE> buffer(6 * _KV_PROPERTY::Size);
  BYTE* cursor = buffer.data();
  DWORD remaining = DWORD(buffer.size());
  _KV_PROPERTY templ;
  // The template's value and type are not interpreted here: they must reappear in every record, at
  // offsets 8 and 16, next to the property's own name at offset 22.
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 9;
  ASSERT_TRUE(fs.EnumerateProperties(templ, remaining, cursor).Succeeded());
  ASSERT_EQ(remaining, DWORD(_KV_PROPERTY::Size));
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    const BYTE* p = buffer.data() + i * _KV_PROPERTY::Size;
    EXPECT_EQ(kvs::GetU32(p), 2u);
    EXPECT_EQ(kvs::GetU64(p + 8), 0x1122334455667788ull);
    EXPECT_EQ(kvs::GetU32(p + 16), 9u);
    EXPECT_EQ(p[20], 0);
    names.push_back(CString(kvs::GetText16(p + 22, 64)).ToUtf8());
  }
  // The regions come in the order of their names and not of the vendor's list, which has North
  // before East.
  EXPECT_EQ(names, (std::vector<std::string>{"ReadTransferSize", "ReadDispatchCount", "WriteStrategy", "Region:East",
                                             "Region:North"}));

  _KV_PROPERTY property;
  // Properties are found without regard to case, for regions as well as for the fixed names.
  property.Name = CString(u"region:north");
  _KV_PROPERTY_VALUE value;
  ASSERT_TRUE(fs.GetProperty(property, value).Succeeded());
  EXPECT_EQ(value.TextValue, CString(u"n-1;h"));
  property.Name = CString(u"writestrategy");
  ASSERT_TRUE(fs.GetProperty(property, value).Succeeded());
  EXPECT_EQ(value.Kind, _KV_PROPERTY_VALUE::Number32);
  // Counting, enumerating and the lookups above all used the regions, yet the vendor was asked
  // once.
  EXPECT_EQ(fs.regionRequests, 1) << "the region map is kept once filled";
}

// An empty map does not count as filled. A vendor that learns its regions late is thus still
// picked up: the count goes from 3 to 4 with no new file system.
TEST_F(S3FileSystemUnit, AVendorWithoutRegionsIsAskedAgainAtEveryUse) {
  CTestS3FileSystem fs(&t.System());
  fs.regions.clear();
  DWORD count = 0;
  ASSERT_TRUE(fs.CountProperties(count).Succeeded());
  EXPECT_EQ(count, 3u);
  fs.regions.emplace_back(CString(u"West"), CString(u"w"), CString(u"w.example"));
  count = 0;
  ASSERT_TRUE(fs.CountProperties(count).Succeeded());
  EXPECT_EQ(count, 4u);
}

TEST_F(S3FileSystemUnit, LbpParametersCarryTheBlockSizeOfTheLength) {
  CTestS3FileSystem fs(&t.System());
  fs.SetFileSystemBlockSize(0x100000);
  // The filler marks bytes that were not written: the zeros expected at offsets 8 and 16 must have
  // been stored, and byte 0 must still be 0xEE.
  std::vector<BYTE> record(20, 0xEE);
  ASSERT_TRUE(fs.GetLBPParameters(nullptr, nullptr, 5000, record.data()).Succeeded());
  EXPECT_EQ(kvs::GetU32(record.data() + 8), 0u);
  // The expected value comes from GetBlockSize for the same length, so the test ties the record to
  // that method and not to a fixed number.
  EXPECT_EQ(kvs::GetU32(record.data() + 12), fs.GetBlockSize(5000));
  EXPECT_EQ(kvs::GetU32(record.data() + 16), 0u);
  EXPECT_EQ(record[0], 0xEE) << "the service's own fields are left alone";
}

// The descriptor as the service reads it: offsets and widths from the service's layout.
TEST_F(S3FileSystemUnit, MetadataFileSystemDescribesItselfAsS3Metadata) {
  CS3MetadataFileSystem fs(&t.System());
  EXPECT_EQ(fs.GetRegisteredTypeName(), CString(u"S3 Metadata"));
  EXPECT_EQ(fs.GetProviderName(), CString(u"PailCore"));
  EXPECT_EQ(fs.GetDefaultVolumeSetID(nullptr), CVolumeSetID(CSystemID(), 8));
  EXPECT_EQ(fs.GetMediumType(), CMediumType(CString(u"S3 Metadata"), 17));
  DWORD count = 0;
  ASSERT_TRUE(fs.CountProperties(count).Succeeded());
  EXPECT_EQ(count, 3u) << "no regions";

  // Filling with 0xEE keeps an unwritten field from passing as zero, which matters for the first
  // eight bytes.
  std::vector<BYTE> d(CS3FileSystem::FileSystemDescriptorSize, 0xEE);
  CStatus status;
  ASSERT_TRUE(fs.GetFileSystemInfo(status, nullptr, d.data()).Succeeded());
  EXPECT_EQ(kvs::GetU64(d.data()), 0u) << "no factory registered under the name";
  EXPECT_EQ(CString(kvs::GetText16(d.data() + 8, 64)), CString(u"S3 Metadata"));
  // Each name field has 64 units of two bytes, so the first runs from 8 to 136 and the second from
  // 136 to 264, where the numbers begin.
  EXPECT_EQ(CString(kvs::GetText16(d.data() + 136, 64)), CString(u"S3 Metadata"));
  EXPECT_EQ(kvs::GetU32(d.data() + 264), 17u);
  EXPECT_EQ(kvs::GetU32(d.data() + 268), 0x205u);
  EXPECT_EQ(kvs::GetU32(d.data() + 272), 0x100000u);
  EXPECT_EQ(CString(kvs::GetText16(d.data() + 276, 64)), CString(u"0"));
}

TEST_F(S3FileSystemUnit, DescriptorNamesTheFactoryInstanceOfTheType) {
  // Create is never meant to produce anything here; only the address of the instance matters to
  // the descriptor.
  struct Instance : CFactory<CArchiveFileSystem>::Instance {
    CArchiveFileSystem* Create(CSystem*) override { return nullptr; }
  };
  // The factory is global and keeps the pointer after the test has ended, so the instance must be
  // static.
  static Instance instance;
  // The factory is created only if there is none yet; replacing an existing one would lose what
  // others registered.
  if (!CFactory<CArchiveFileSystem>::Factory) CFactory<CArchiveFileSystem>::Factory = new CFactory<CArchiveFileSystem>;
  CFactory<CArchiveFileSystem>::Factory->Register(CString(u"Descriptor Test"), &instance);
  std::vector<BYTE> d(CS3FileSystem::FileSystemDescriptorSize);
  ASSERT_TRUE(CS3FileSystem::FillFileSystemDescriptor(d.data(), CString(u"Descriptor Test"), CString(u"x"), 0, 0)
                  .Succeeded());
  // The descriptor holds the instance's address widened to 64 bits, so it means something only
  // within this process.
  EXPECT_EQ(kvs::GetU64(d.data()), ULONGLONG(reinterpret_cast<std::uintptr_t>(&instance)));
  EXPECT_TRUE(CS3FileSystem::FillFileSystemDescriptor(d.data(), CString(std::u16string(64, u'n')), CString(u"x"), 0, 0)
                  .Failed())
      << "a name of 64 units leaves no room for its terminator";
}

// ---------------------------------------------------------------------------------------------
// Formatting's checks: each fails in the first state and starts no cartridge operation.

class S3FormatUnit : public S3FileSystemUnit {
 protected:
  // Runs one format operation to its end and returns its status. Kind and replica are set before
  // Process, since the scheduler may start the operation at once. If the wait runs out, the
  // expectation fails and the result is still a default status.
  CStatus RunFormat(DWORD replica = 0) {
    auto* op = fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kvkind::Format);
    op->SetReplica(replica);
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(30000, result));
    return result;
  }

  // The system that this needs is a member of the base fixture, so it is built before the file
  // system and destroyed after it.
  CTestS3FileSystem fs{&t.System()};
  CVolume* volume = t.MakeVolume(u"V1");
};

TEST_F(S3FormatUnit, ChecksFailBeforeTheBucketIsTouched) {
  CObjectStore* medium = t.MakeMedium(u"bucket-1");
  // Only replica 0 gets a medium, which is why asking for replica 1 below must fail.
  volume->AddReplica(medium, 0);

  // A volume of another file system.
  CStatus s = RunFormat();
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);
  ASSERT_NE(s.GetError(), nullptr);
  // The insert names what did not fit; here the volume has not been given this file system yet.
  EXPECT_EQ(s.GetError()->GetInserts(), std::vector<CString>{CString(u"FileSystem")});

  volume->SetFileSystem(&fs);
  // The link is needed in both directions: the volume has to name the file system, and the file
  // system has to accept the volume.
  ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
  s = RunFormat(1);
  EXPECT_EQ(s.GetErrorCode(), 0xC0000FA2u) << "no medium for replica 1";

  volume->SetWriteProtected(true);
  // Replica 0 has its medium and the file system now matches, so write protection is the one
  // obstacle left.
  s = RunFormat();
  EXPECT_EQ(s.GetErrorCode(), 0xC0003330u);
  ASSERT_NE(s.GetError(), nullptr);
  // The message names the volume set and not the single volume.
  EXPECT_EQ(s.GetError()->GetInserts(), std::vector<CString>{volume->GetID().GetVolumeSetID().ToString()});
  // None of the refused runs may leave the medium locked against deallocation.
  EXPECT_EQ(medium->GetDeallocationLockCount(), 0);
  // The file system is destroyed before the system that made the volume, so the volume must not
  // keep pointing to it.
  volume->SetFileSystem(nullptr);
}

}  // namespace
