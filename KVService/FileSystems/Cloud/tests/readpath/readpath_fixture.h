// A cloud connection with a container over a moto bucket, a volume on it, a cloud file system
// and a namespace of user files: what the read path and the restore need to move real data
// through real drive operations on the scheduler's threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CloudConnection.h"
#include "CloudReadPath.h"
#include "KVService/BlockBuffer.h"
#include "KVService/ReadBlocksOperation.h"
#include "KVService/UserFile.h"
#include "S3Object.h"
#include "StorageStatus.h"
#include "cloudfs_backend.h"
#include "moto_fixture.h"

namespace readtest {

// A container whose objects live in a moto bucket. The download throttle notes how many requests
// of the restore it watches are in flight each time a request is about to go out.
class CS3ReadContainer : public CTestContainer {
 public:
  CS3ReadContainer(CSystem* system, refcnt_ptr<CAWSEndpoint::CBucket> bucket)
      : CTestContainer(system), m_bucket(std::move(bucket)) {}
  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    m_bucket->OpenObject(o, name);
    if (!o) return CErrorGenMemory(__FILE__, __LINE__, 0);
    object = refcnt_ptr<CCloudObject>(new CS3Object(o));
    created.push_back(name.ToUtf8());
    return {};
  }
  void ThrottleDownloads(DWORD limit) override {
    const int n = ++throttles;
    lastLimit = limit;
    if (beforeRequest) beforeRequest(n);
    if (watched) {
      LONG now = watched->m_nInFlightRequests.load();
      LONG seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
    }
  }

  std::vector<std::string> created;
  std::atomic<int> throttles{0};
  // Called with the request's number (from 1) just before it goes out.
  std::function<void(int)> beforeRequest;
  std::atomic<DWORD> lastLimit{0};
  CCloudFileSystemOperation* watched = nullptr;
  std::atomic<LONG> maxInFlight{0};

 private:
  refcnt_ptr<CAWSEndpoint::CBucket> m_bucket;
};

class CReadConnection : public CTestCloudConnection {
 public:
  using CTestCloudConnection::CTestCloudConnection;
  void SetRequestsPerConnection(DWORD n) { m_nRequestsPerConnection = n; }
  size_t RangesInFlight() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapByteRangeDownloads.size();
  }
  size_t ReadsInFlight() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapActiveReads.size();
  }
};

constexpr DWORD kBlock = 0x10000;           // one buffer block, one ranged request
constexpr DWORD kBufferSize = 4 * kBlock;   // the buffer holds four blocks at a time
constexpr size_t kObjectSize = 9 * kBlock + 0x1234;

inline std::vector<std::uint8_t> ReadLocal(CUserFile& file) {
  std::string path;
  EXPECT_TRUE(file.GetLocalPath(path).Succeeded());
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReadPath : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    MotoTest::SetUp();
    if (IsSkipped()) return;
    kernel = t.MakeKernelInterface(3);
    volume = t.MakeVolume(u"V1");
    container = new CS3ReadContainer(&t.System(), bucket);
    t.System().AdoptMedium(container);
    ASSERT_TRUE(t.System().AddDrive(&connection).Succeeded());
    volume->AddReplica(container, 0);
    ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
    fs.SetWriteStrategy(2);
    connection.SetRequestsPerConnection(7);
    CStatus mounted;
    ASSERT_TRUE(t.System()
                    .GetScheduler()
                    .Process(new CDriveOperation(&connection, CDriveOperation::Mount, container))
                    .AwaitCompletion(10000, mounted));
    ASSERT_TRUE(mounted.Succeeded());
    data = pwtest::RandomBytes(kObjectSize, 7);
  }

  // Stores the data under the name the read path will look for, with a version item.
  std::string StoreFor(CUserGeneration& file, const std::string& version) {
    CFileName name;
    EXPECT_TRUE(fs.GetStoredObjectName(file, name).Succeeded());
    auto o = Object(name.GetName().ToUtf8());
    if (!version.empty()) o->SetMetadata(CString(u"Korvane_Version"), CString::FromUtf8(version));
    EXPECT_TRUE(o->Write(data.data(), std::uint32_t(data.size())));
    return name.GetName().ToUtf8();
  }

  // The restore target is as long as the fragment it gets back.
  CStatus Attach(CBlockBuffer& buffer, CUserGeneration& target) {
    target.SetByteCount(kObjectSize);
    return buffer.Append(&target, nullptr, false);
  }

  CReadBlocksOperation* NewRead(CBlockBuffer& buffer, ULONGLONG start, ULONGLONG count, DWORD mode = 0,
                                bool cancelCheck = false, COperationStatus served = {}) {
    return new CReadBlocksOperation(&connection, container, &buffer, start, count, mode, cancelCheck,
                                    std::move(served));
  }
  CStatus Run(CReadBlocksOperation* op) {
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(30000, result)) << "read never ended";
    return result;
  }
  // A restore operation for reads to serve; never scheduled, so the read path's completion of it
  // is what ends it.
  CCloudFileSystemOperation* NewRestore(DWORD limit, DWORD outstanding) {
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>()));
    op->SetKind(kvkind::Restore);
    op->m_dwDispatchLimit = limit;
    op->m_dwOutstandingReads = outstanding;
    op->m_fReadsRunning = true;
    return op;
  }

  KvTestSystem t;
  CTestCloudFileSystem fs{&t.System()};
  CReadConnection connection{&t.System(), 0};
  CKernelInterface* kernel = nullptr;
  CVolume* volume = nullptr;
  CS3ReadContainer* container = nullptr;
  std::vector<std::uint8_t> data;
};

}  // namespace readtest
