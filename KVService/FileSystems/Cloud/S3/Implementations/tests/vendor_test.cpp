// What sets the six plug-ins apart, checked through the objects their registered names make:
// volume sets, regions, security support, the descriptor and its flags, the Amazon properties and
// the Wasabi name rule. Expected values are written from the vendors' definitions, not read back
// from the code.
#include "plugin_support.h"

#include <array>
#include <cstdint>

#include "KVService/Records.h"
#include "KvTestSystem.h"

using namespace plugtest;

namespace {

class PlugInFixture : public ::testing::Test {
 protected:
  void SetUp() override { LoadAll(); }
  std::unique_ptr<CS3FileSystem> Make(const char16_t* typeName) {
    auto fs = MakeFileSystem(&t.System(), typeName);
    EXPECT_TRUE(fs) << CString(typeName).ToUtf8();
    return fs;
  }
  KvTestSystem t;
};

// Little-endian reads of the descriptor, independent of the code that writes it.
std::uint32_t U32(const std::vector<BYTE>& d, std::size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}
std::uint64_t U64(const std::vector<BYTE>& d, std::size_t at) {
  return std::uint64_t(U32(d, at)) | std::uint64_t(U32(d, at + 4)) << 32;
}
// A text field of `units` UTF-16 units: the text, then zeros to the field's end.
void ExpectText(const std::vector<BYTE>& d, std::size_t at, std::size_t units, std::u16string_view text) {
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t expected = i < text.size() ? text[i] : 0;
    EXPECT_EQ(char16_t(d[at + 2 * i] | d[at + 2 * i + 1] << 8), expected) << "unit " << i << " at " << at;
  }
}

struct VendorValues {
  const char16_t* typeName;
  const char16_t* displayName;
  DWORD volumeSetNumber;  // 0: taken from the bucket
  std::size_t regions;
  bool security;
  DWORD flagsWithoutVolume;  // besides the enabled bits
};

const VendorValues kVendors[] = {
    {u"Bucket", u"S3 Bucket", 0, 0, false, 0x244},
    {u"Amazon", u"Amazon S3", 4, 24, true, 0x24C},
    {u"Wasabi", u"Wasabi", 5, 13, false, 0x24C},
    {u"Lyve", u"Lyve Cloud", 10, 2, true, 0x24C},
    {u"Core S3", u"Generic S3", 8, 0, false, 0x24C},
    {u"Korvane", u"Korvane (S3)", 8, 0, false, 0x240},
};

constexpr std::size_t kDescriptorSize = 404;

std::vector<BYTE> Descriptor(CS3FileSystem& fs, CVolume* volume) {
  std::vector<BYTE> d(kDescriptorSize, 0xEE);
  CStatus status;
  CStatus s = fs.GetFileSystemInfo(status, volume, d.data());
  EXPECT_FALSE(s.Failed());
  EXPECT_FALSE(status.Failed());
  return d;
}

}  // namespace

TEST_F(PlugInFixture, VolumeSetsRegionCountsAndSecuritySupportPerVendor) {
  for (const VendorValues& v : kVendors) {
    SCOPED_TRACE(CString(v.typeName).ToUtf8());
    auto fs = Make(v.typeName);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->SetSecuritySupported(), v.security);
    EXPECT_EQ(fs->GetRegionMap().size(), v.regions);
    if (v.volumeSetNumber != 0) {
      EXPECT_EQ(fs->GetDefaultVolumeSetID(nullptr), CVolumeSetID(CSystemID(), v.volumeSetNumber));
    }
    // The regions are the file system's properties on top of those of every cloud file system.
    auto plain = Make(u"Core S3");
    DWORD count = 0, base = 0;
    ASSERT_FALSE(fs->CountProperties(count).Failed());
    ASSERT_FALSE(plain->CountProperties(base).Failed());
    EXPECT_EQ(count, base + v.regions);
  }
}

TEST_F(PlugInFixture, TheSingleBucketVolumeSetComesFromTheBucketIdentityWhateverItsCase) {
  auto fs = Make(u"Bucket");
  ASSERT_TRUE(fs);
  CObjectStore* upper = t.MakeMedium(CString(u"ARCHIVE-01"), CString(u"Bucket"));
  CObjectStore* mixed = t.MakeMedium(CString(u"Archive-01"), CString(u"Bucket"));
  const CVolumeSetID a = fs->GetDefaultVolumeSetID(upper);
  EXPECT_EQ(a, fs->GetDefaultVolumeSetID(mixed));
  EXPECT_EQ(a.GetSystemID(), CSystemID());
  // Bit 31 set and bits 24 to 30 clear: never one of the other plug-ins' small numbers. The
  // numbers are 64-bit FNV-1a over the UTF-16LE identity, lower case for the volume set and upper
  // case for the foreign volume (worked out apart from this code).
  EXPECT_EQ(a.GetNumber(), 0x80C6F28Bu);
  std::unique_ptr<CMedium> bucket(CFactory<CMedium>::Factory->Create(CString(u"Bucket"), &t.System()));
  auto* container = dynamic_cast<CS3Bucket*>(bucket.get());
  ASSERT_NE(container, nullptr);
  container->SetIdentity(CIdentity(CIdentity::ByName, CString(u"archive-01")));
  EXPECT_EQ(fs->GetForeignVolumeID(container), 0xB3E0052Bu);
  EXPECT_EQ(fs->GetDefaultVolumeSetID(container), a);

  // More identities, the numbers again worked out apart from this code (FNV-1a of the upper- and
  // lower-case UTF-16LE text): the shortest name, dots, and the longest identity text.
  const struct {
    const char16_t* identity;
    DWORD foreign, set;
  } table[] = {
      {u"a", 0xB5A15704u, 0x8044F1E4u},
      {u"My.Bucket.Name", 0x191DAE50u, 0x80166410u},
      {u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0x5F43E3C5u, 0x805F3BE5u},
  };
  for (const auto& row : table) {
    container->SetIdentity(CIdentity(CIdentity::ByName, CString(row.identity)));
    EXPECT_EQ(fs->GetForeignVolumeID(container), row.foreign) << CString(row.identity).ToUtf8();
    EXPECT_EQ(fs->GetDefaultVolumeSetID(container).GetNumber(), row.set) << CString(row.identity).ToUtf8();
  }
}

// The regions of each vendor, in the vendors' own terms: property "Region:" + display name,
// value code ";" host. Amazon's hosts are empty (the code selects the endpoint); the others name
// the service's endpoint host.
TEST_F(PlugInFixture, RegionsCarryTheirCodesAndComeInNameOrder) {
  struct Row {
    const char16_t* name;
    const char16_t* code;
  };
  const std::vector<Row> amazon = {
      {u"US West 1 (N. California)", u"us-west-1"},
      {u"US West 2 (Oregon)", u"us-west-2"},
      {u"US East 1 (N. Virginia)", u"us-east-1"},
      {u"US East 2 (Ohio)", u"us-east-2"},
      {u"Canada (Central)", u"ca-central-1"},
      {u"South America East 1 (S\u00e3o Paulo)", u"sa-east-1"},
      {u"Africa South 1 (Cape Town)", u"af-south-1"},
      {u"EU North 1 (Stockholm)", u"eu-north-1"},
      {u"EU West 1 (Ireland)", u"eu-west-1"},
      {u"EU West 2 (London)", u"eu-west-2"},
      {u"EU West 3 (Paris)", u"eu-west-3"},
      {u"EU Central 1 (Frankfurt)", u"eu-central-1"},
      {u"Europe South 1 (Milan)", u"eu-south-1"},
      {u"Middle East South 1 (Bahrain)", u"me-south-1"},
      {u"China North 1 (Beijing)", u"cn-north-1"},
      {u"China Northwest 1 (Ningxia)", u"cn-northwest-1"},
      {u"Asia Pacific Northeast 1 (Tokyo)", u"ap-northeast-1"},
      {u"Asia Pacific Northeast 2 (Seoul)", u"ap-northeast-2"},
      {u"Asia Pacific Northeast 3 (Osaka)", u"ap-northeast-3"},
      {u"Asia Pacific Southeast 1 (Singapore)", u"ap-southeast-1"},
      {u"Asia Pacific Southeast 2 (Sydney)", u"ap-southeast-2"},
      {u"Asia Pacific Southeast 3 (Jakarta)", u"ap-southeast-3"},
      {u"Asia Pacific South 1 (Mumbai)", u"ap-south-1"},
      {u"Asia Pacific East 1 (Hong Kong)", u"ap-east-1"},
  };
  const std::vector<Row> wasabi = {
      {u"US East 1 (Ashburn, VA)", u"us-east-1"},     {u"US East 2 (Manassas, VA)", u"us-east-2"},
      {u"US Central 1 (`Plano, TX)", u"us-central-1"}, {u"US West 1 (Hillsboro, OR)", u"us-west-1"},
      {u"CA Central 1 (Toronto)", u"ca-central-1"},    {u"EU West 1 (London)", u"eu-west-1"},
      {u"EU West 2 (Paris)", u"eu-west-2"},            {u"EU Central 1 (Amsterdam)", u"eu-central-1"},
      {u"EU Central 2 (Frankfurt)", u"eu-central-2"},  {u"AP Northeast 1 (Tokyo)", u"ap-northeast-1"},
      {u"AP Northeast 2 (Osaka)", u"ap-northeast-2"},  {u"AP Southeast-1 (Singapore)", u"ap-southeast-1"},
      {u"AP Southeast 2 (Sydney)", u"ap-southeast-2"},
  };
  const std::vector<Row> lyve = {{u"US West 1 (N. California)", u"us-west-1"}, {u"US East 1 (Virginia)", u"us-east-1"}};
  const struct {
    const char16_t* typeName;
    const std::vector<Row>* rows;
    bool hosts;
  } vendors[] = {{u"Amazon", &amazon, false}, {u"Wasabi", &wasabi, true}, {u"Lyve", &lyve, true}};

  for (const auto& v : vendors) {
    SCOPED_TRACE(CString(v.typeName).ToUtf8());
    auto fs = Make(v.typeName);
    ASSERT_TRUE(fs);
    const CS3FileSystem::CRegionMap map = fs->GetRegionMap();
    ASSERT_EQ(map.size(), v.rows->size());
    for (const Row& r : *v.rows) {
      const CString property = CString(u"Region:") + r.name;
      auto it = map.find(property);
      ASSERT_NE(it, map.end()) << property.ToUtf8();
      const CString value = it->second.GetValue();
      const CString prefix = CString(r.code) + u";";
      EXPECT_EQ(value.Left(prefix.GetLength()), prefix) << value.ToUtf8();
      EXPECT_EQ(value.GetLength() > prefix.GetLength(), v.hosts) << value.ToUtf8();

      // The core answers the region property with the same value.
      _KV_PROPERTY p;
      p.ObjectType = _KV_PROPERTY::FileSystemProperty;
      p.Name = property;
      _KV_PROPERTY_VALUE answer;
      answer.Head = p;
      ASSERT_FALSE(fs->GetProperty(p, answer).Failed()) << property.ToUtf8();
      EXPECT_EQ(answer.Kind, _KV_PROPERTY_VALUE::Text);
      EXPECT_EQ(answer.TextValue, value);
    }
    // The property enumeration lists the regions after the cloud file system's own, ordered by
    // name without regard to case.
    DWORD count = 0;
    ASSERT_FALSE(fs->CountProperties(count).Failed());
    std::vector<BYTE> buffer(count * _KV_PROPERTY::Size);
    DWORD remaining = DWORD(buffer.size());
    BYTE* cursor = buffer.data();
    ASSERT_FALSE(fs->EnumerateProperties(_KV_PROPERTY(), remaining, cursor).Failed());
    EXPECT_EQ(remaining, 0u);
    std::vector<CString> listed;
    for (DWORD i = count - DWORD(v.rows->size()); i < count; ++i) {
      _KV_PROPERTY r;
      ASSERT_TRUE(r.Decode(buffer.data() + i * _KV_PROPERTY::Size, _KV_PROPERTY::Size));
      listed.push_back(r.Name);
    }
    for (std::size_t i = 1; i < listed.size(); ++i)
      EXPECT_LT(listed[i - 1].CompareNoCase(listed[i]), 0) << listed[i - 1].ToUtf8() << " / " << listed[i].ToUtf8();
  }
  // The Wasabi main endpoint serves its first region.
  auto wasabiFs = Make(u"Wasabi");
  EXPECT_EQ(wasabiFs->GetRegionMap().at(CString(u"Region:US East 1 (Ashburn, VA)")).GetValue(),
            CString(u"us-east-1;s3.wasabisys.com"));
}

// The descriptor's layout: @0 u64 factory instance, @8 type name (64 units), @136 display name
// (64 units), @264 u32 medium type 17, @268 u32 flags, @272 u32 object limit, @276 third text
// "0" (64 units); 404 bytes in all.
TEST_F(PlugInFixture, TheDescriptorOfEveryPlugInWithoutAVolume) {
  const DWORD enabled = CArchiveFileSystem::FilesysEnabled(true);
  for (const VendorValues& v : kVendors) {
    SCOPED_TRACE(CString(v.typeName).ToUtf8());
    auto fs = Make(v.typeName);
    ASSERT_TRUE(fs);
    const std::vector<BYTE> d = Descriptor(*fs, nullptr);
    EXPECT_EQ(U64(d, 0), std::uint64_t(reinterpret_cast<std::uintptr_t>(
                             CFactory<CArchiveFileSystem>::Factory->Find(CString(v.typeName)))));
    EXPECT_NE(U64(d, 0), 0u);
    ExpectText(d, 8, 64, v.typeName);
    ExpectText(d, 136, 64, v.displayName);
    EXPECT_EQ(U32(d, 264), 17u);
    EXPECT_EQ(U32(d, 268), v.flagsWithoutVolume | enabled);
    EXPECT_EQ(U32(d, 272), std::u16string_view(v.typeName) == u"Bucket" ? 0u : 0x100000u);
    ExpectText(d, 276, 64, u"0");

    // Write strategy 1 adds 0x20 in every plug-in.
    fs->SetWriteStrategy(1);
    EXPECT_EQ(U32(Descriptor(*fs, nullptr), 268), v.flagsWithoutVolume | enabled | 0x20);
  }
}

// With a volume, 0x0C says this system writes the file system's volumes: it owns them, or the
// "Writable Buckets" bits let it write another system's (0x1) or no system's (0x2).
TEST_F(PlugInFixture, WritableBucketsDecideTheWritableFlagsAgainstTheOwningIdentity) {
  const DWORD enabled = CArchiveFileSystem::FilesysEnabled(true);
  CVolume* volume = t.MakeVolume(CString(u"V1"));
  const CSystemID self(KvTestSystem::SystemId), other(0x55), none;
  const struct {
    CSystemID owner;
    DWORD writable;
    bool flagged;
  } cases[] = {
      {self, 0, true},  {self, 1, true},   {self, 2, true},  {other, 0, false}, {other, 1, true},
      {other, 2, false}, {none, 0, false}, {none, 1, false}, {none, 2, true},
  };
  for (const char16_t* typeName : {u"Core S3", u"Amazon", u"Wasabi", u"Lyve"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(CString(typeName).ToUtf8() + " owner " + std::to_string(c.owner.GetValue()) + " writable " +
                   std::to_string(c.writable));
      auto fs = Make(typeName);
      fs->SetVolumeID(CVolumeID(CVolumeSetID(c.owner, 1), 0));
      fs->SetWritableBuckets(c.writable);
      EXPECT_EQ(U32(Descriptor(*fs, volume), 268), 0x240 | enabled | (c.flagged ? 0xC : 0));
    }
  }
  // The single-bucket and the maker's own plug-ins never claim 0x0C, even for their own volumes.
  for (const auto& [typeName, flags] : {std::pair{u"Bucket", 0x244u}, std::pair{u"Korvane", 0x240u}}) {
    auto fs = Make(typeName);
    fs->SetVolumeID(CVolumeID(CVolumeSetID(self, 1), 0));
    EXPECT_EQ(U32(Descriptor(*fs, volume), 268), flags | enabled);
  }
}

TEST_F(PlugInFixture, TheSingleBucketFileSystemWritesEveryBucketWhateverTheSetting) {
  t.Config().SetValue(CString(u"PailCore"), CString(u"Writable Buckets"), DWORD(0));
  auto plain = Make(u"Core S3");
  EXPECT_EQ(plain->GetWritableBuckets(), 0u);
  auto fs = Make(u"Bucket");
  EXPECT_EQ(fs->GetWritableBuckets(), 2u);
  EXPECT_EQ(fs->GetMaxObjectCount(nullptr), 0u);
}

// --- Amazon S3 properties

namespace {

_KV_PROPERTY PathRequest(const char16_t* name) {
  _KV_PROPERTY p;
  p.ObjectType = _KV_PROPERTY::FileSystemProperty;
  p.Value = 0x1122334455667788ull;
  p.ValueType = 8;
  p.Name = CString(name);
  return p;
}

}  // namespace

TEST_F(PlugInFixture, AmazonAnswersItsTierPathProperties) {
  auto fs = Make(u"Amazon");
  ASSERT_TRUE(fs);
  const CString tiers(u"Standard;Standard-IA;One Zone-IA;Intelligent-Tiering;Glacier;Glacier Deep Archive");
  const CString rules(
      u"{\"OfflineTiers\": [{\"Name\": \"Glacier\",\"RehydrationTiers\": [\"Restore\"],\"Priority\": "
      u"[\"Standard\",\"Bulk\",\"Expedited\"],\"RestoreDuration\": \"1\"},{\"Name\": \"Glacier Deep "
      u"Archive\",\"RehydrationTiers\": [\"Restore\"],\"Priority\": [\"Standard\",\"Bulk\"],\"RestoreDuration\": "
      u"\"1\"},{\"Name\": \"Intelligent-Tier Archive\",\"RehydrationTiers\": [\"Restore\"],\"Priority\": "
      u"[\"Standard\",\"Bulk\",\"Expedited\"]},{\"Name\": \"Intelligent-Tier Deep Archive\",\"RehydrationTiers\": "
      u"[\"Restore\"],\"Priority\": [\"Standard\",\"Bulk\"]}]}");
  const struct {
    const char16_t* name;
    const CString* text;
  } cases[] = {{u"AvailableTiers", &tiers}, {u"availabletiers", &tiers}, {u"OFFLINETIERRULES", &rules}};
  for (const auto& c : cases) {
    _KV_PROPERTY_VALUE value;
    value.Head = PathRequest(c.name);
    ASSERT_FALSE(fs->GetProperty(PathRequest(c.name), value).Failed()) << CString(c.name).ToUtf8();
    EXPECT_EQ(value.Kind, _KV_PROPERTY_VALUE::Text);
    EXPECT_EQ(value.TextValue, *c.text);
  }
  // The tier of a file, and any other name asked as a path property, is an empty record.
  for (const char16_t* name : {u"StorageTier[0]", u"Region:US West 2 (Oregon)", u"Nonsense"}) {
    _KV_PROPERTY_VALUE value;
    value.Head = PathRequest(name);
    value.Kind = _KV_PROPERTY_VALUE::Text;
    value.TextValue = CString(u"left over");
    ASSERT_FALSE(fs->GetProperty(PathRequest(name), value).Failed());
    std::vector<BYTE> bytes(_KV_PROPERTY_VALUE::Size, 0xEE);
    value.Encode(bytes.data());
    EXPECT_EQ(bytes, std::vector<BYTE>(_KV_PROPERTY_VALUE::Size, 0)) << CString(name).ToUtf8();
  }
  // Asked as a file-system property, a region is the core's: its code and an empty host.
  _KV_PROPERTY region = PathRequest(u"Region:US West 2 (Oregon)");
  region.ValueType = 0;
  _KV_PROPERTY_VALUE value;
  value.Head = region;
  ASSERT_FALSE(fs->GetProperty(region, value).Failed());
  EXPECT_EQ(value.TextValue, CString(u"us-west-2;"));
}

// A path-property record: @0 u32 2, @8 u64 and @16 u32 from the template, @20 u8 flag (1 for the
// third record only), @22 the name in 64 UTF-16 units; 152 bytes.
TEST_F(PlugInFixture, AmazonEnumeratesThreePathPropertiesAsFarAsTheBufferHolds) {
  auto fs = Make(u"Amazon");
  ASSERT_TRUE(fs);
  _KV_COUNT_PROPERTIES count;
  ASSERT_FALSE(fs->CountPathProperties(count).Failed());
  EXPECT_EQ(count.Count, 3u);
  // Other plug-ins show no path properties.
  _KV_COUNT_PROPERTIES none;
  none.Count = 7;
  ASSERT_FALSE(Make(u"Core S3")->CountPathProperties(none).Failed());
  EXPECT_EQ(none.Count, 0u);

  const std::array<const char16_t*, 3> names = {u"AvailableTiers", u"OfflineTierRules", u"StorageTier[0]"};
  _KV_PROPERTY templ = PathRequest(u"ignored");
  templ.ObjectType = 9;
  templ.Flag = 7;
  const struct {
    DWORD bytes;
    std::size_t records;
    DWORD left;
  } cases[] = {{456, 3, 0}, {500, 3, 44}, {304, 2, 0}, {303, 1, 151}, {151, 0, 151}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<BYTE> buffer(c.bytes + 8, 0xEE);
    DWORD remaining = c.bytes;
    BYTE* cursor = buffer.data();
    ASSERT_FALSE(fs->EnumeratePathProperties(templ, remaining, cursor).Failed());
    EXPECT_EQ(remaining, c.left);
    EXPECT_EQ(cursor, buffer.data() + c.records * 152);
    for (std::size_t i = 0; i < c.records; ++i) {
      const std::vector<BYTE> r(buffer.begin() + i * 152, buffer.begin() + (i + 1) * 152);
      EXPECT_EQ(U32(r, 0), 2u);
      EXPECT_EQ(U64(r, 8), 0x1122334455667788ull);
      EXPECT_EQ(U32(r, 16), 8u);
      EXPECT_EQ(r[20], i == 2 ? 1 : 0);
      ExpectText(r, 22, 64, names[i]);
    }
    // Nothing is written past the records.
    EXPECT_EQ(buffer[c.records * 152], 0xEE);
  }
}

// --- Wasabi names

TEST_F(PlugInFixture, WasabiRefusesNamesWithSurrogatesAndLeavesTheRestToTheCore) {
  auto wasabi = Make(u"Wasabi");
  auto plain = Make(u"Core S3");
  ASSERT_TRUE(wasabi && plain);
  constexpr DWORD refused = 0xC0003337, tooLong = 0xC000332D;
  const std::u16string longName(2000, u'a');
  const struct {
    std::u16string name;
    DWORD wasabi;
    DWORD core;
  } cases[] = {
      {u"dir/file.txt", 0, 0},
      {u"", 0, 0},
      {std::u16string(u"a") + char16_t(0xDC00) + u"b", refused, 0},       // lone low surrogate
      {std::u16string(u"a") + char16_t(0xDBFF), refused, 0},             // lone high surrogate at the end
      {std::u16string(1, char16_t(0xD800)) + longName, refused, tooLong},  // first unit: refused at once
      {std::u16string(u"x") + char16_t(0xD83D) + char16_t(0xDE00), refused, 0},  // a whole pair too
      {longName, tooLong, tooLong},  // without surrogates the core's rules decide
  };
  for (const auto& c : cases) {
    const CFileName name{CString(c.name.c_str(), int(c.name.size()))};
    EXPECT_EQ(wasabi->CheckValidName(name, false), c.wasabi) << c.name.size();
    EXPECT_EQ(plain->CheckValidName(name, false), c.core) << c.name.size();
  }
}
