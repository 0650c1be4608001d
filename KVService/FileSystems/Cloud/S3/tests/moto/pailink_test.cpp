// The S3 connection against moto: mounting a bucket (there or not yet there), the cartridge
// opcodes that probe, create and finalise a bucket and write its identifying attributes, and the
// vendor-unique operations on the mounted bucket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Catalogue.h"
#include "KVService/BlockBuffer.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/Changer.h"
#include "KVService/ReadBlocksOperation.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "cloudfs_backend.h"
#include "PailLink.h"
#include "Win/Coding.h"
#include "s3_moto_support.h"

using namespace s3test;

namespace {

constexpr DWORD kWrongLength = 0xC00003EE;

// The connection with a look at its uploads in flight.
class CObservedLink : public CPailLink {
 public:
  using CPailLink::CPailLink;
  std::size_t ActiveUploads() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapActiveUploads.size();
  }
};

// A vendor bucket that limits its transfers: it notes the rates and byte counts its connection
// hands to the hooks, which the library calls on its own threads.
class CThrottledBucket : public CS3Bucket {
 public:
  using CS3Bucket::CS3Bucket;
  struct Call {
    DWORD rate;
    ULONGLONG bytes;
  };
  void ThrottleUploadBytes(DWORD rate, ULONGLONG bytes) override { Note(uploads, rate, bytes); }
  void ThrottleDownloadBytes(DWORD rate, ULONGLONG bytes) override { Note(downloads, rate, bytes); }
  std::vector<Call> Uploads() { return Copy(uploads); }
  std::vector<Call> Downloads() { return Copy(downloads); }

 private:
  void Note(std::vector<Call>& calls, DWORD rate, ULONGLONG bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    calls.push_back({rate, bytes});
  }
  std::vector<Call> Copy(const std::vector<Call>& calls) {
    std::lock_guard<std::mutex> g(m_lock);
    return calls;
  }
  std::mutex m_lock;
  std::vector<Call> uploads, downloads;
};

class PailLinkMoto : public pwtest::MotoTest {
 protected:
  void Configure(CAWSEndpointConfig& config) override { config.typeName = "Generic S3"; }
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    link = std::make_unique<CObservedLink>(&system.System(), 0, refcnt_ptr<CAWSEndpoint>::unowned(endpoint.get()));
    ASSERT_TRUE(system.System().AddDrive(link.get()).Succeeded());
    medium = NewMedium(bucketName);
  }
  void TearDown() override {
    link.reset();
    pwtest::MotoTest::TearDown();
  }

  template <class Bucket = CS3Bucket>
  Bucket* NewMedium(const std::string& name) {
    auto* m = new Bucket(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    m->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(name)));
    system.System().AdoptMedium(m);
    return m;
  }
  CStatus Run(CDriveOperation* op) {
    CStatus result;
    EXPECT_TRUE(system.System().GetScheduler().Process(op).AwaitCompletion(30000, result)) << "operation never ended";
    return result;
  }
  CStatus Mount(CMedium* m) { return Run(new CDriveOperation(link.get(), CDriveOperation::Mount, m)); }
  CStatus Cartridge(DWORD opcode, void* request = nullptr, DWORD length = 0, DWORD partition = 1) {
    return Run(new CCartridgeOperation(link.get(), link->GetMountedMedium(), opcode, request, partition, length));
  }
  std::unique_ptr<CS3Bucket> Remount() {
    refcnt_ptr<CAWSEndpoint::CBucket> handle;
    endpoint->NewBucket(handle);
    handle->Bind(CString::FromUtf8(bucketName), CString());
    auto m = std::make_unique<CS3Bucket>(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    m->Attach(handle);
    EXPECT_TRUE(m->DownloadAttributes().Succeeded());
    return m;
  }
  std::vector<CTraceRecord> Traces(DWORD id) { return system.System().GetTrace().Find(id); }

  KvTestSystem system;
  std::unique_ptr<CObservedLink> link;
  CS3Bucket* medium = nullptr;
};

TEST_F(PailLinkMoto, MountingABucketReadsItsUploadsAttributesAndTheSettings) {
  bucket->SetAttribute(CString(u"Korvane_BlockSize"), CString(u"1048576"));
  ASSERT_TRUE(bool(bucket->UploadTagging()));
  system.Config().SetValue(CString(u"PailCore"), CString(u"Requests Per Connection"), DWORD(7));
  system.Config().SetValue(CString(u"PailCore"), CString(u"Upload Bytes Per Second"), DWORD(1000));

  RequestLog log;
  ASSERT_TRUE(Mount(medium).Succeeded());
  EXPECT_EQ(link->GetMountedMedium(), medium);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
  EXPECT_EQ(link->GetRequestsPerConnection(), 7u);
  EXPECT_EQ(link->GetUploadRate(), 1000u);
  EXPECT_EQ(link->GetDownloadRate(), 0u);
  EXPECT_EQ(log.Count("/" + bucketName + "?uploads"), 1);
  EXPECT_EQ(log.Count("GET /" + bucketName + "?tagging"), 1);
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_BlockSize")), CString(u"1048576"));

  DWORD size = 0;
  ASSERT_TRUE(link->GetMediumBlockSize(size).Succeeded());
  EXPECT_EQ(size, 1048576u);
  bool exists = false;
  ASSERT_TRUE(medium->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);
}

TEST_F(PailLinkMoto, ABucketNotThereYetIsMountedAndCreatedByOpcode101) {
  const std::string name = pwtest::UniqueBucketName("pl-new");
  CS3Bucket* fresh = NewMedium(name);
  RequestLog log;
  ASSERT_TRUE(Mount(fresh).Succeeded());
  EXPECT_EQ(link->GetMountedMedium(), fresh);
  EXPECT_EQ(log.Count("?uploads"), 0);
  EXPECT_EQ(log.Count("?tagging"), 0);

  std::uint8_t answer = 0xFF;
  ASSERT_TRUE(Cartridge(100, &answer, 1).Succeeded());
  EXPECT_EQ(answer, 0);

  ASSERT_TRUE(Cartridge(101).Succeeded());
  ASSERT_EQ(Traces(0x400A8).size(), 1u);
  EXPECT_EQ(Traces(0x400A8)[0].inserts.at(0), fresh->GetName());
  EXPECT_EQ(Traces(0x400A9).size(), 1u);
  EXPECT_TRUE(Traces(0xC00400A9).empty());
  ASSERT_TRUE(Cartridge(100, &answer, 1).Succeeded());
  EXPECT_EQ(answer, 1);

  // There now: opcode 101 leaves it alone and says nothing.
  ASSERT_TRUE(Cartridge(101).Succeeded());
  EXPECT_EQ(Traces(0x400A8).size(), 1u);
  EXPECT_EQ(Traces(0x400A9).size(), 1u);

  // Code 8 of the vendor-unique table deletes the bucket.
  ASSERT_TRUE(link->MediumOperation(fresh, 8).Succeeded());
  bool exists = true;
  ASSERT_TRUE(fresh->Exists(exists).Succeeded());
  EXPECT_FALSE(exists);
}

TEST_F(PailLinkMoto, ARefusedCreationIsTracedAndEndsTheOperation) {
  // Too short for a bucket name: the store refuses to create it.
  CS3Bucket* refused = NewMedium("ab");
  ASSERT_TRUE(Mount(refused).Succeeded());
  const CStatus status = Cartridge(101);
  EXPECT_TRUE(status.Failed());
  EXPECT_EQ(Traces(0x400A8).size(), 1u);
  EXPECT_EQ(Traces(0xC00400A9).size(), 1u);
  EXPECT_TRUE(Traces(0x400A9).empty());
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
}

TEST_F(PailLinkMoto, FinalisingStoresTheLastBlockAndTheFinishedFlag) {
  ASSERT_TRUE(Mount(medium).Succeeded());
  // As the volume's format and finalisation start it: the volume finds the drive of its replica.
  CVolume* volume = system.MakeVolume(u"V1");
  volume->AddReplica(medium, 0);
  std::uint8_t value[8];
  kv::PutU64(value, 5);
  DWORD length = 8;
  COperation caller;
  CStatus finalised;
  ASSERT_TRUE(volume->CartridgeOperationOperation(caller, 102, 0, 1, 1, value, &length).AwaitCompletion(30000, finalised));
  ASSERT_TRUE(finalised.Succeeded()) << finalised.Describe().ToUtf8();
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
  auto back = Remount();
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_LastWrittenBlock")), CString(u"5"));
  EXPECT_EQ(back->GetAttribute(CString(u"Korvane_Finalised")), CString(u"1"));

  // Parameter buffers of another size are refused and the operation ends with that.
  for (DWORD opcode : {100u, 102u}) {
    std::uint8_t big[16] = {};
    const CStatus status = Cartridge(opcode, big, opcode == 100 ? 2 : 4);
    EXPECT_EQ(status.GetErrorCode(), kWrongLength) << opcode;
  }
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
}

TEST_F(PailLinkMoto, Opcode6PutsTheObjectLimitAndLastBlockIntoTheAttributeCache) {
  ASSERT_TRUE(Mount(medium).Succeeded());
  medium->SetMaxObjectCount(4321);
  ASSERT_TRUE(medium->SetLastWrittenBlock(2, 77).Succeeded());
  ASSERT_TRUE(Cartridge(6, nullptr, 0, 2).Succeeded());
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_MaxObjectCount")), CString(u"4321"));
  EXPECT_EQ(medium->GetAttribute(CString(u"Korvane_LastWrittenBlock")), CString(u"77"));
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
}

TEST_F(PailLinkMoto, BlockSizeAndObjectLimitComeFromTheAttributesOrTheSettings) {
  ASSERT_TRUE(Mount(medium).Succeeded());
  DWORD size = 0;
  ASSERT_TRUE(link->GetMediumBlockSize(size).Succeeded());
  EXPECT_EQ(size, 104857600u);
  ASSERT_TRUE(link->GetMediumParameters(medium).Succeeded());
  EXPECT_EQ(medium->GetMaxObjectCount(), 0x100000u);
  system.Config().SetValue(CString(u"PailCore"), CString(u"Bucket Object Count"), DWORD(900));
  ASSERT_TRUE(link->GetMediumParameters(medium).Succeeded());
  EXPECT_EQ(medium->GetMaxObjectCount(), 900u);
  medium->SetAttribute(CString(u"Korvane_MaxObjectCount"), CString(u"500"));
  ASSERT_TRUE(link->GetMediumParameters(medium).Succeeded());
  EXPECT_EQ(medium->GetMaxObjectCount(), 500u);

  // Attributes that are not numbers: refused with the text and what it was to be; the limit
  // stays as it was.
  medium->SetAttribute(CString(u"Korvane_MaxObjectCount"), CString(u"abc"));
  CStatus status = link->GetMediumParameters(medium);
  EXPECT_EQ(status.GetErrorCode(), 0xC0000898u);
  EXPECT_EQ(Inserts(status), (std::vector<std::string>{"abc", "max objects"}));
  EXPECT_EQ(medium->GetMaxObjectCount(), 500u);
  medium->SetAttribute(CString(u"Korvane_BlockSize"), CString(u"big"));
  status = link->GetMediumBlockSize(size);
  EXPECT_EQ(status.GetErrorCode(), 0xC0000898u);
  EXPECT_EQ(Inserts(status), (std::vector<std::string>{"big", "block size"}));
}

// The volume's block-size and last-block operations on a bucket no drive holds: the bucket is
// mounted on the endpoint's free connection, and both figures come from the bucket's attributes
// as the connection reads them.
TEST_F(PailLinkMoto, VolumeRoutingMountsTheBucketAndReadsItsBlockSizeAndLastBlock) {
  bucket->SetAttribute(CString(u"Korvane_BlockSize"), CString(u"1048576"));
  bucket->SetAttribute(CString(u"Korvane_LastWrittenBlock"), CString(u"41"));
  ASSERT_TRUE(bool(bucket->UploadTagging()));
  CChanger endpointChanger(&system.System(), 0);
  endpointChanger.GetDriveGroup().Add(link.get());
  medium->SetLocation(CMedium::CLocation(&endpointChanger, 0));
  CVolume* volume = system.MakeVolume(u"V1");
  volume->AddReplica(medium, 0);

  COperation caller;
  CStatus status;
  ASSERT_TRUE(volume->GetBlockSizeOperation(caller, 0, 1).AwaitCompletion(30000, status));
  ASSERT_TRUE(status.Succeeded()) << status.Describe().ToUtf8();
  EXPECT_EQ(link->GetMountedMedium(), medium);
  EXPECT_EQ(medium->GetBlockSize(), 1048576u);
  ASSERT_TRUE(volume->FindLastWrittenBlockOperation(caller, 0, 1).AwaitCompletion(30000, status));
  ASSERT_TRUE(status.Succeeded()) << status.Describe().ToUtf8();
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 41u);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);
  ASSERT_TRUE(endpointChanger.GetDriveGroup().DismountAll(medium).Succeeded());
  EXPECT_EQ(link->GetMountedMedium(), nullptr);
}

TEST_F(PailLinkMoto, AFailedMountLeavesTheDriveIdleAndEmpty) {
  // A medium that is no bucket cannot be mounted on an S3 connection.
  CObjectStore* other = system.MakeMedium(u"elsewhere");
  const CStatus status = Mount(other);
  EXPECT_TRUE(status.Failed());
  EXPECT_EQ(link->GetMountedMedium(), nullptr);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);

  // A disabled drive takes no mount.
  link->SetEnabled(false);
  EXPECT_TRUE(Mount(medium).Failed());
  EXPECT_EQ(link->GetMountedMedium(), nullptr);
}

TEST_F(PailLinkMoto, FilesGoIntoTheMountedBucketAndComeBackThroughIt) {
  // Parts other than the last must be 5 MiB at least: three parts, the last one short.
  constexpr DWORD kBlock = 5u << 20;
  constexpr DWORD kReadBlock = 1u << 20;
  CKernelInterface* kernel = system.MakeKernelInterface(3);
  CVolume* volume = system.MakeVolume(u"V1", 1, 0, CloudCatalogueTraits());
  CTestCloudFileSystem fs(&system.System());
  system.Config().SetValue(CString(u"PailCore"), CString(u"Upload Bytes Per Second"), DWORD(3000000));
  system.Config().SetValue(CString(u"PailCore"), CString(u"Download Bytes Per Second"), DWORD(4000000));
  auto* throttled = NewMedium<CThrottledBucket>(bucketName);
  medium = throttled;
  ASSERT_TRUE(Mount(medium).Succeeded());
  volume->AddReplica(medium, 0);
  ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
  volume->SetFileSystem(&fs);
  fs.SetFileSystemBlockSize(kBlock);
  fs.SetMaxBlocksPerObject(10000);
  fs.SetWriteStrategy(2);

  const std::vector<std::uint8_t> data = pwtest::RandomBytes(2 * kBlock + 777, 11);
  const std::string local = kernel->GetFolder() + "/large.bin";
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  {
    CUserGeneration file(kernel, CString(u"3\\large.bin"), 0, 1, 2);
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>()));
    op->SetKind(kvkind::Archive);
    op->m_pFragment = &file;
    op->m_nFileSize = op->m_nLength = data.size();
    CStatus result;
    ASSERT_TRUE(system.System().GetScheduler().Process(op).AwaitCompletion(60000, result)) << "archive never ended";
    ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
    for (int i = 0; i < 6000 && (link->ActiveUploads() || medium->GetBackgroundOperationCount()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(link->ActiveUploads(), 0u);
  }
  std::string body;
  ASSERT_TRUE(bool(Object("large.bin")->ReadAll(body)));
  EXPECT_TRUE(std::vector<std::uint8_t>(body.begin(), body.end()) == data);

  // Gone here, the file comes back from the bucket through the same drive.
  ASSERT_EQ(std::remove(local.c_str()), 0);
  CUserGeneration target(kernel, CString(u"3\\large.bin"), 0, 1, 2);
  target.SetByteCount(data.size());
  CBlockBuffer buffer(&system.System(), kReadBlock, 0, 4 * kReadBlock, nullptr);
  ASSERT_TRUE(buffer.Append(&target, nullptr, false).Succeeded());
  const CStatus read = Run(new CReadBlocksOperation(link.get(), medium, &buffer, 0, data.size(), 0, false, {}));
  ASSERT_TRUE(read.Succeeded()) << read.Describe().ToUtf8();
  std::ifstream in(local, std::ios::binary);
  const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(back == data);
  EXPECT_EQ(link->GetActivity(), CDrive::Idle);

  // Both directions went through the bucket's hooks with the rates read at the mount.
  for (const auto& [calls, rate] : {std::pair{throttled->Uploads(), 3000000u}, std::pair{throttled->Downloads(), 4000000u}}) {
    ASSERT_FALSE(calls.empty()) << rate;
    for (const auto& c : calls) {
      EXPECT_EQ(c.rate, rate);
      EXPECT_GT(c.bytes, 0u);
      EXPECT_LE(c.bytes, data.size());
    }
  }
}

}  // namespace
