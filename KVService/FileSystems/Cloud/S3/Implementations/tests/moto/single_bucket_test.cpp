// The single-bucket plug-in against moto, over a bucket that exists before the plug-in sees it:
// endpoint sets take the second provider registry's providers in turn, an endpoint offers its
// configured bucket as its one medium over one connection and creates no bucket, the bucket
// exists when it can be reached and keeps no attributes of the volume's, and a new volume set
// remembers the endpoint that holds its bucket.
#include "plugin_support.h"

#include <algorithm>
#include <filesystem>

#include "KVService/Changer.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "S3Endpoint.h"
#include "S3EndpointSet.h"
#include "Win/Registry.h"
#include "moto_fixture.h"

using namespace plugtest;
namespace fs = std::filesystem;

namespace {

const char16_t* const kType = u"Bucket";

// A volume set that keeps what is set on it.
class CRecordingVolumeSet : public CVolumeSet {
 public:
  using CVolumeSet::CVolumeSet;
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override {
    updates.push_back(value);
    flags.push_back(flag);
    return {};
  }
  std::vector<_KV_PROPERTY_VALUE> updates;
  std::vector<bool> flags;
};

class SingleBucket : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LoadAll();
    std::string dir = (fs::temp_directory_path() / "solo-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    kv::RegistrySetPath(folder + "/registry.db");
    pwtest::WriteProviderEndpoint(u"Solo", u"E1", kType, pwtest::MotoHost(), "SOLO-1", u"Bucket Providers");
    CRegKey e;
    ASSERT_EQ(e.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailWire\\Bucket Providers\\Solo\\E1"), 0);
    e.SetStringValue(u"Bucket", CString::FromUtf8(bucketName).GetString());
  }
  void TearDown() override {
    kv::RegistrySetPath("");
    if (!folder.empty()) fs::remove_all(folder);
    pwtest::MotoTest::TearDown();
  }
  std::unique_ptr<CS3EndpointSet> NewSet() {
    std::unique_ptr<CChangerFactory> f(CFactory<CChangerFactory>::Factory->Create(CString(kType), &t.System()));
    auto* set = dynamic_cast<CS3EndpointSet*>(f.get());
    EXPECT_NE(set, nullptr);
    if (set) f.release();
    return std::unique_ptr<CS3EndpointSet>(set);
  }

  std::string folder;
  KvTestSystem t;
};

TEST_F(SingleBucket, AnEndpointOffersItsConfiguredBucketAndCreatesNone) {
  // The first set reads the providers and serves the first; the next serves the second, which
  // does not exist here.
  std::unique_ptr<CS3EndpointSet> first = NewSet(), second = NewSet();
  ASSERT_TRUE(first && second);
  CStatus s = first->Initialise();
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  ASSERT_TRUE(second->Initialise().Succeeded());
  EXPECT_EQ(first->GetProviderIndex(), 0u);
  EXPECT_EQ(second->GetProviderIndex(), 1u);
  EXPECT_EQ(first->Count(), 1u);
  EXPECT_EQ(second->Count(), 0u);

  std::unique_ptr<CChanger> changer(first->New(&t.System(), 0, 7));
  auto* endpoint = dynamic_cast<CS3Endpoint*>(changer.get());
  ASSERT_NE(endpoint, nullptr);
  s = endpoint->Initialise();
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(endpoint->GetUITypeName(), CString(u"S3Bucket"));
  // No "Connections Per Endpoint": one connection, and no metadata bucket.
  EXPECT_EQ(endpoint->GetDriveGroup().Count(), 1u);
  EXPECT_EQ(endpoint->GetMetadataMedium(), nullptr);
  EXPECT_EQ(endpoint->GetMetadataVolume(), nullptr);
  ASSERT_EQ(endpoint->GetMediaSet().Count(), 1u);
  CMedium* medium = endpoint->GetMediaSet().Get(0);
  EXPECT_EQ(medium->GetName().ToUtf8(), bucketName);
  EXPECT_EQ(medium->GetTypeName(), CString(kType));
  // The inventory leaves the one medium as it is.
  EXPECT_TRUE(endpoint->InventoryMedia().Succeeded());
  ASSERT_EQ(endpoint->GetMediaSet().Count(), 1u);
  EXPECT_EQ(endpoint->GetMediaSet().Get(0), medium);
  EXPECT_FALSE(endpoint->IsMetadataBucket(CString(u"korvane-meta-00000001-us-east-1")));

  // A new bucket is refused, named by at most 17 upper-case characters of the name asked for.
  const struct {
    const char16_t* name;
    const char* insert;
  } refusals[] = {{u"vol-2f6a0c1e-00000001-0000", "VOL-2F6A0C1E-0000"}, {u"short", "SHORT"}};
  for (const auto& r : refusals) {
    CMedium* made = reinterpret_cast<CMedium*>(1);
    s = endpoint->CreateBucket(CString(r.name), made);
    EXPECT_EQ(s.GetErrorCode(), 0xC0003333u);
    EXPECT_EQ(s.GetFirstInsert().ToUtf8(), r.insert);
    EXPECT_EQ(made, nullptr);
  }
  CMedium* made = nullptr;
  EXPECT_EQ(endpoint->CreateBucket(CString(u"vol"), 1, made).GetErrorCode(), 0xC0003333u);
  EXPECT_EQ(endpoint->GetMediaSet().Count(), 1u);

  // The endpoint's own values sit beside its bucket's configuration.
  auto fileSystem = MakeFileSystem(&t.System(), kType);
  ASSERT_TRUE(fileSystem);
  ASSERT_TRUE(t.Config()
                  .SetValue(CString(u"PailCore\\Buckets\\Bucket\\SOLO-1"), CString(u"Anchor Point"),
                            CString(u"archive/here"))
                  .Succeeded());
  CString anchor(u"default");
  ASSERT_TRUE(fileSystem->GetRegistryValue(endpoint, CString(u"Anchor Point"), anchor).Succeeded());
  EXPECT_EQ(anchor, CString(u"archive/here"));

  // A volume set made for a volume on the bucket remembers the endpoint by its serial.
  CRecordingVolumeSet set(CVolumeSetID(CSystemID(), 0x80000001u));
  CVolume volume(&t.System(), &set, CVolumeID(set.GetID(), 0), CString(u"V"));
  volume.AddReplica(medium, 0);
  s = fileSystem->InitialiseNewVolumeSet(&set, &volume);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  ASSERT_EQ(set.updates.size(), 1u);
  EXPECT_EQ(set.updates[0].Head.Name, CString(u"ReplicaLocation0"));
  EXPECT_EQ(set.updates[0].Head.ValueType, 8u);
  EXPECT_EQ(set.updates[0].TextValue, CString(u"SOLO-1"));
  EXPECT_EQ(set.flags[0], false);
  volume.GetMediaSet().Remove(medium);
}

// The bucket is there when it can be reached, whoever made it; the volume's attributes are never
// written into the administrator's bucket.
TEST_F(SingleBucket, TheBucketExistsWhenReachableAndKeepsNoAttributes) {
  std::unique_ptr<CMedium> m(CFactory<CMedium>::Factory->Create(CString(kType), &t.System()));
  auto* medium = dynamic_cast<CS3Bucket*>(m.get());
  ASSERT_NE(medium, nullptr);
  medium->Attach(bucket);
  bool exists = false;
  CStatus s = medium->Exists(exists);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(exists);

  medium->SetAttribute(CString(u"Korvane_Finalised"), CString(u"1"));
  EXPECT_TRUE(medium->UploadAttributes().Succeeded());
  EXPECT_TRUE(medium->DownloadAttributes().Succeeded());
  ASSERT_TRUE(bool(bucket->DownloadTagging()));
  CString stored;
  bucket->GetAttribute(stored, CString(u"Korvane_Finalised"));
  EXPECT_TRUE(stored.IsEmpty());

  medium->Attach(pwtest::BucketHandle(*endpoint, pwtest::UniqueBucketName("solo-missing")));
  exists = true;
  s = medium->Exists(exists);
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  ASSERT_NE(s.GetError(), nullptr);
  const auto& inserts = s.GetError()->GetInserts();
  EXPECT_NE(std::find(inserts.begin(), inserts.end(), CString(u"exists")), inserts.end());
  EXPECT_FALSE(exists);
}

}  // namespace
