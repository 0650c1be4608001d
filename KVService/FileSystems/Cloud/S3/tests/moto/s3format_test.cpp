// Formatting a bucket as a volume replica against moto: the scheduler runs the file system's
// format states, the volume routes the cartridge operations to the connection holding the
// bucket, and the bucket ends up in the store with the attributes that identify the replica,
// readable by a handle that has never seen them.
#include <gtest/gtest.h>

#include <atomic>

#include "KVService/CartridgeOperation.h"
#include "KVService/Drive.h"
#include "KVService/Volume.h"
#include "s3_moto_support.h"
#include "s3fs_support.h"

using namespace s3fstest;

namespace {

// The connection's side of formatting, as far as the file system relies on it: opcode 101
// creates the bucket when it is missing; opcode 6 adds the object limit and the last written
// block to the bucket's cache and stores nothing.
class CFormatLink : public CObjectConnection {
 public:
  CFormatLink(CSystem* system, BYTE number) : CObjectConnection(system, number) {}
  CString GetTypeName() override { return CString(u"FormatLink"); }
  CString GetTraceName() const override { return CString(u"FormatLink-000"); }

  CStatus OpCartridgeOperation(COperation& op) override {
    CSingleLock lock(&GetOperationLock(), TRUE);
    auto* cartridge = dynamic_cast<CCartridgeOperation*>(&op);
    auto* bucket = dynamic_cast<CS3Bucket*>(GetMedium());
    CStatus s;
    if (!cartridge || !bucket) {
      s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState);
    } else if (cartridge->GetOpcode() == failOpcode) {
      s = CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed, CString(u"injected"));
    } else if (cartridge->GetOpcode() == CS3FileSystem::OpcodeCreateBucket) {
      bool exists = false;
      s = bucket->Exists(exists);
      if (s.Succeeded() && !exists) {
        ++created;
        s = bucket->CreateBucket();
      }
    } else if (cartridge->GetOpcode() == CS3FileSystem::OpcodeWriteLabel) {
      bucket->SetAttribute(CString(u"Korvane_MaxObjectCount"), kv::Format(u"%u", bucket->GetMaxObjectCount()));
      bucket->SetAttribute(CString(u"Korvane_LastWrittenBlock"), kv::Format(u"%I64u", bucket->GetLastWrittenBlock(1)));
    } else {
      s = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState);
    }
    ++cartridgeOperations;
    op.Complete(s);
    return {};
  }

  DWORD failOpcode = 0;
  std::atomic<int> created{0};
  std::atomic<int> cartridgeOperations{0};
};

class S3FormatMoto : public s3test::S3MotoTest {
 protected:
  void SetUp() override {
    s3test::S3MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs = std::make_unique<CTestS3FileSystem>(&system.System());
    endpoints = std::make_unique<CTestEndpointDirectory>(&system.System());
    endpointObject = endpoints->Add("moto-1");
    volume = system.MakeVolume(u"V1", 1, 0);
    volume->SetFileSystem(fs.get());
    ASSERT_TRUE(fs->SetVolume(volume).Succeeded());
    ASSERT_TRUE(system.System().AddDrive(&link).Succeeded());
  }
  void TearDown() override {
    if (newBucket) newBucket->DeleteBucket().Ignored();
    if (volume) volume->SetFileSystem(nullptr);
    link.SetMedium(nullptr);
    endpoints.reset();
    fs.reset();
    s3test::S3MotoTest::TearDown();
  }

  // A bucket medium over a handle of a bucket name that moto does not know yet.
  CS3Bucket* MissingBucket() {
    newName = pwtest::UniqueBucketName("fmt");
    refcnt_ptr<CAWSEndpoint::CBucket> handle;
    endpoint->NewBucket(handle);
    handle->Bind(CString::FromUtf8(newName), CString());
    auto* b = new CS3Bucket(&system.System(), CMediumType(CString(CTestS3FileSystem::TypeName), CMediumType::Cloud));
    b->Attach(handle);
    newBucket = b;
    return static_cast<CS3Bucket*>(system.System().AdoptMedium(b));
  }
  // A medium over a new handle of the named bucket: nothing cached.
  std::unique_ptr<CS3Bucket> Fresh(const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CBucket> handle;
    endpoint->NewBucket(handle);
    handle->Bind(CString::FromUtf8(name), CString());
    auto m = std::make_unique<CS3Bucket>(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    m->Attach(handle);
    return m;
  }
  CStatus Format(CS3Bucket* medium, DWORD replica = 0) {
    medium->SetLocation(CMedium::CLocation(endpointObject, 0));
    volume->AddReplica(medium, replica);
    link.SetMedium(medium);
    auto* op = fs->NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kvkind::Format);
    op->SetReplica(replica);
    CStatus result;
    EXPECT_TRUE(system.System().GetScheduler().Process(op).AwaitCompletion(60000, result)) << "format never ended";
    return result;
  }

  std::unique_ptr<CTestS3FileSystem> fs;
  std::unique_ptr<CTestEndpointDirectory> endpoints;
  CTestEndpoint* endpointObject = nullptr;
  CVolume* volume = nullptr;
  CFormatLink link{&system.System(), 0};
  std::string newName;
  CS3Bucket* newBucket = nullptr;
};

TEST_F(S3FormatMoto, AFormattedBucketExistsAndCarriesItsIdentityInTheStore) {
  CS3Bucket* medium = MissingBucket();
  medium->SetWriteProtect(true);
  medium->SetCapacityFigure(1, 5000);
  CStatus s = Format(medium);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(link.created.load(), 1);
  EXPECT_EQ(link.cartridgeOperations.load(), 2);

  // Read back through a handle that never saw the cache of the formatting one: a stop right
  // after formatting must leave a bucket that recognition knows.
  auto fresh = Fresh(newName);
  ASSERT_TRUE(fresh->DownloadAttributes().Succeeded());
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_VolumeID")), volume->GetIDAsString());
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_Replica")), CString(u"0"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_WriteStrategy")), CString(u"2"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_BlockSize")), CString(u"104857600"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_Finalised")), CString(u"0"));
  EXPECT_TRUE(fresh->GetAttribute(CString(u"Korvane_AnchorPoint")).IsEmpty()) << "no anchor point configured";

  // The medium and the file system start afresh.
  EXPECT_FALSE(medium->IsWriteProtected());
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 0u);
  EXPECT_EQ(medium->GetRemainingCapacity(1), 5000u);
  EXPECT_EQ(medium->GetFormatMarker(0), 1);
  EXPECT_EQ(medium->GetFormatMarker(1), 0);
  EXPECT_EQ(medium->GetMaxObjectCount(), 0x100000u);
  EXPECT_EQ(fs->GetFileSystemBlockSize(), 0x6400000u);
  EXPECT_EQ(fs->GetPrimaryWrittenBytes(), 0u);
  EXPECT_EQ(medium->GetDeallocationLockCount(), 0) << "the medium is let go when the format ends";
}

TEST_F(S3FormatMoto, SettingsAndTheEndpointsAnchorPointShapeTheAttributes) {
  const CString section(u"PailCore");
  system.Config().SetValue(section, CString(u"Default Block Size"), DWORD(0x500000));
  system.Config().SetValue(section, CString(u"Bucket Object Count"), DWORD(4096));
  system.Config().SetValue(CString(u"PailCore\\Providers\\Core S3\\moto-1"), CString(u"Anchor Point"),
                           CString(u"\\Archive\\A"));
  fs->m_dwWriteStrategy = 1;
  ASSERT_TRUE(Format(medium.get(), 2).Succeeded());
  EXPECT_EQ(link.created.load(), 0) << "the bucket was there already";

  auto fresh = Fresh(bucketName);
  ASSERT_TRUE(fresh->DownloadAttributes().Succeeded());
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_Replica")), CString(u"2"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_WriteStrategy")), CString(u"1"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_BlockSize")), CString(u"5242880"));
  EXPECT_EQ(fresh->GetAttribute(CString(u"Korvane_AnchorPoint")), CString(u"\\Archive\\A"));
  EXPECT_EQ(medium->GetMaxObjectCount(), 4096u);
  EXPECT_EQ(fs->GetAnchorPoint().GetName(), CString(u"\\Archive\\A"));
}

TEST_F(S3FormatMoto, AWriteProtectedVolumeStartsNoCartridgeOperation) {
  volume->SetWriteProtected(true);
  EXPECT_EQ(Format(medium.get()).GetErrorCode(), 0xC0003330u);
  EXPECT_EQ(link.cartridgeOperations.load(), 0);
  auto fresh = Fresh(bucketName);
  ASSERT_TRUE(fresh->DownloadAttributes().Succeeded());
  EXPECT_TRUE(fresh->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
}

TEST_F(S3FormatMoto, AFailedBucketCreationEndsTheFormatBeforeAnyAttributeIsSet) {
  link.failOpcode = CS3FileSystem::OpcodeCreateBucket;
  EXPECT_EQ(Format(medium.get()).GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(link.cartridgeOperations.load(), 1);
  EXPECT_TRUE(medium->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
  EXPECT_EQ(medium->GetDeallocationLockCount(), 0);
}

TEST_F(S3FormatMoto, TheForeignVolumeNumberIsTheBucketsCreationInUnixSeconds) {
  refcnt_ptr<CAWSEndpoint::CBucket> handle;
  endpoint->NewBucket(handle);
  handle->Bind(CString::FromUtf8(bucketName), CString());
  // FILETIME ticks of 1700000000.9999999 seconds after 1970: the fraction is cut.
  handle->SetCreationTime((1700000000ull + 11644473600ull) * 10000000ull + 9999999ull);
  medium->Attach(handle);
  EXPECT_EQ(fs->GetForeignVolumeID(medium.get()), 1700000000u);
  CS3Bucket unmounted(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
  EXPECT_EQ(fs->GetForeignVolumeID(&unmounted), 0u) << "no creation time";
}

}  // namespace
