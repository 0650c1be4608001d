// What a user meets on the less travelled roads of the read path: a volume's catalogue copy (a
// system file) read back from the store, and a restore target on a disk so slow that writing the
// arrived data outlasts the system's watch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>

#include "KVService/ReadBlocksOperation.h"
#include "StorageStatus.h"
#include "event_capture.h"
#include "writepath_store.h"

namespace {

constexpr DWORD kBlock = 4096;

std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = BYTE((i * 29 + seed * 3) ^ (i >> 9));
  return data;
}

std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CReadConnection : public CWriteConnection {
 public:
  using CWriteConnection::CWriteConnection;
  std::size_t ReadsInFlight() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapActiveReads.size();
  }
  std::size_t RangesInFlight() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapByteRangeDownloads.size();
  }
};

// A restore target on a slow disk: writing the block at one offset waits until the test lets it.
class CSlowTarget : public CUserGeneration {
 public:
  using CUserGeneration::CUserGeneration;
  ULONGLONG slowOffset = ~0ull;
  CStatus failure;  // what the slow write ends with; none: it writes

  CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length) override {
    if (offset == slowOffset) {
      std::unique_lock<std::mutex> l(m_mutex);
      m_cv.wait(l, [&] { return m_released; });
      if (failure.Failed()) return failure;
    }
    return CUserGeneration::WriteData(offset, data, length);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_released = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_released = false;
};

class ReadPathBranches : public ::testing::Test {
 protected:
  ReadPathBranches() {
    t.System().AdoptMedium(container);
    volume->SetFileSystem(&fs);
    volume->AddReplica(container, 0);
    connection.SetMedium(container);
    fs.SetWriteStrategy(2);
  }
  ~ReadPathBranches() override {
    store.SetGate(true);
    store.JoinAll();
  }

  CReadBlocksOperation* NewRead(CBlockBuffer& buffer, ULONGLONG start, ULONGLONG count) {
    return new CReadBlocksOperation(&connection, container, &buffer, start, count, CReadBlocksOperation::Synchronous,
                                    false);
  }
  CStatus Run(CReadBlocksOperation* op) {
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(10000, result)) << "read never ended";
    return result;
  }
  void Put(const CString& name, const std::vector<BYTE>& data, const char16_t* version = nullptr) {
    std::lock_guard<std::mutex> l(store.mutex);
    store.objects[name] = {data, {}};
    if (version) store.objects[name].metadata[CString(u"Korvane_Version")] = CString(version);
  }
  bool Traced(DWORD id) { return t.System().GetTrace().Contains(id); }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1");
  CTestCloudFileSystem fs{&t.System()};
  CMemoryStore store;
  CMemoryContainer* container = new CMemoryContainer(&t.System(), &store);
  CReadConnection connection{&t.System(), 0, kBlock};
};

// A system file is read from the object of its own archive name, whatever the write strategy:
// no version text is formed and no version item is looked at, the traces are the system file's,
// and there is no file version to report progress or failure to.
TEST_F(ReadPathBranches, ACatalogueCopyIsReadUnderItsOwnNameWithoutAVersionCheck) {
  const std::vector<BYTE> data = Pattern(3 * kBlock + 11, 1);
  // A version item that would fail any version check.
  Put(CString(u"V1.KVB"), data, u"junk");
  CSystemFile* copy = new CSystemFile(&t.System(), CString(u"V1"), CString(u"KVB"));
  ASSERT_TRUE(copy->Create().Succeeded());
  ASSERT_TRUE(copy->SetFileSize(data.size()).Succeeded());
  CBlockBuffer buffer(&t.System(), kBlock, 0, 2 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(copy, container).Succeeded());

  CStatus status = Run(NewRead(buffer, 0, data.size()));
  ASSERT_TRUE(status.Succeeded()) << status.GetErrorCode();
  EXPECT_EQ(ReadFile(copy->GetPath()), data);
  EXPECT_EQ(buffer.GetFlushedBytes(), data.size());

  const auto started = t.System().GetTrace().Find(0x80272);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].inserts.empty());
  const auto done = t.System().GetTrace().Find(0x80279);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].inserts.size(), 3u);
  EXPECT_EQ(done[0].inserts[0], CString(u"1"));
  EXPECT_FALSE(Traced(0x40093));
  EXPECT_FALSE(Traced(0x4006B));
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
  EXPECT_EQ(connection.RangesInFlight(), 0u);
  EXPECT_EQ(connection.GetActivity(), CDrive::Idle);

  // A copy that is not in the store: the download's failure names the copy, and the trace is the
  // system file's failure, not a user read's.
  CSystemFile* lost = new CSystemFile(&t.System(), CString(u"V2"), CString(u"KVB"));
  ASSERT_TRUE(lost->Create().Succeeded());
  ASSERT_TRUE(lost->SetFileSize(2 * kBlock).Succeeded());
  CBlockBuffer other(&t.System(), kBlock, 0, 2 * kBlock, nullptr);
  ASSERT_TRUE(other.Append(lost, container).Succeeded());
  status = Run(NewRead(other, 0, 2 * kBlock));
  EXPECT_EQ(status.GetErrorCode(), cloud::kHttpNotFound);
  ASSERT_EQ(StatusInserts(status).size(), 3u);
  EXPECT_EQ(StatusInserts(status)[1], "download");
  EXPECT_EQ(StatusInserts(status)[2], "V2.KVB");
  EXPECT_TRUE(Traced(0xC0080272));
  EXPECT_FALSE(Traced(cloud::kTraceReadFailed));
  EXPECT_EQ(other.GetFlushedBytes(), 0u);
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
  EXPECT_EQ(connection.RangesInFlight(), 0u);
}

// Data that arrived are written to the restore target on the storage library's thread; a write
// that outlasts the system's watch is reported under the flush code. When the write then succeeds
// the read ends with every byte in place; when it fails (the disk is full) the read fails with
// that error, which the file version being restored is told of, and no range is left in flight.
TEST_F(ReadPathBranches, AFlushBeyondTheWatchIsReported) {
  struct Case {
    const char16_t* file;
    CStatus writeFailure;
  } cases[] = {
      {u"3\\dir\\slow.bin", CStatus()},
      {u"3\\dir\\full.bin", CErrorNumber::OsError(__FILE__, __LINE__, 112)},  // the disk is full
  };
  t.System().SetWatchLimit(100);
  for (Case& c : cases) {
    SCOPED_TRACE(CString(c.file).ToUtf8());
    CEventCapture events;
    t.System().GetTrace().Clear();
    const std::vector<BYTE> data = Pattern(4 * kBlock + 5, 2);
    CSlowTarget target(k, CString(c.file), 0, 1, 0x2A);
    target.slowOffset = 2 * kBlock;
    target.failure = c.writeFailure;
    CFileName name;
    ASSERT_TRUE(fs.GetStoredObjectName(target, name).Succeeded());
    Put(name.GetName(), data, u"1-2A");
    target.SetByteCount(data.size());
    CBlockBuffer buffer(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
    ASSERT_TRUE(buffer.Append(&target, nullptr, false).Succeeded());

    COperationStatus op = t.System().GetScheduler().Process(NewRead(buffer, 0, data.size()));
    for (int i = 0; i < 2000 && !Traced(0x80001917); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(op.IsComplete());
    target.Release();
    CStatus result;
    ASSERT_TRUE(op.AwaitCompletion(10000, result));

    const auto reports = t.System().GetTrace().Find(0x80001917);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].source, CString(u"Watch"));
    ASSERT_EQ(reports[0].inserts.size(), 1u);
    EXPECT_GE(std::stoull(reports[0].inserts[0].ToUtf8()), 100u);
    EXPECT_FALSE(events.With("80001917").empty());

    if (c.writeFailure.Succeeded()) {
      EXPECT_TRUE(result.Succeeded()) << result.GetErrorCode();
      std::string path;
      ASSERT_TRUE(target.GetLocalPath(path).Succeeded());
      EXPECT_EQ(ReadFile(path), data);
      EXPECT_TRUE(Traced(0x4006B));
    } else {
      EXPECT_EQ(result.GetOsError(), 112u);
      result.Discard();
      EXPECT_EQ(buffer.GetFlushedBytes(), 2 * ULONGLONG(kBlock));
      const auto progress = target.GetProgressReports();
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().osStatus, 112u);
      EXPECT_TRUE(Traced(cloud::kTraceReadFailed));
    }
    EXPECT_EQ(connection.ReadsInFlight(), 0u);
    EXPECT_EQ(connection.RangesInFlight(), 0u);
    EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
    c.writeFailure.Discard();
  }
}

}  // namespace
