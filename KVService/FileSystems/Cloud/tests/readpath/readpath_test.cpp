// The block read path of a cloud connection over the S3 library against moto: a byte range of a
// stored object read through real drive operations on the scheduler's threads into a real block
// buffer and the restore target's local file, compared byte for byte; the version check and the
// version link walk; the restore's dispatch limit and in-order progress of asynchronous reads;
// failures of the store and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "readpath_fixture.h"

namespace {

using namespace readtest;

TEST_F(ReadPath, SynchronousReadsBringTheRangeBackByteForByte) {
  struct Case {
    ULONGLONG start, count;
  } cases[] = {
      {0, kObjectSize},                      // the whole object, its last block short
      {3 * kBlock, 4 * kBlock + 0x321},      // ends inside a block
      {kBlock, 1},                           // a single byte
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    CUserGeneration file(kernel, CString(kv::Format(u"3\\dir\\sync%d.bin", n++)), 0, 1, 0x2A);
    StoreFor(file, "1-2A");
    CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
    ASSERT_TRUE(Attach(buffer, file).Succeeded());
    const int throttlesBefore = container->throttles.load();

    CStatus status = Run(NewRead(buffer, c.start, c.count));
    ASSERT_TRUE(status.Succeeded()) << status.GetErrorCode();

    std::vector<std::uint8_t> local = ReadLocal(file);
    ASSERT_GE(local.size(), c.start + c.count);
    EXPECT_TRUE(std::equal(data.begin() + c.start, data.begin() + c.start + c.count, local.begin() + c.start));
    EXPECT_EQ(buffer.GetFlushedBytes(), c.count);
    // One request per buffer block, each through the connection's throttle.
    EXPECT_EQ(ULONGLONG(container->throttles.load() - throttlesBefore), (c.count + kBlock - 1) / kBlock);
    EXPECT_EQ(container->lastLimit.load(), 7u);
    EXPECT_EQ(connection.RangesInFlight(), 0u);
    EXPECT_EQ(connection.ReadsInFlight(), 0u);
    ULONGLONG bytes = 1;
    EXPECT_EQ(connection.GetOperationParams(bytes), nullptr);
    EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
  }
}

TEST_F(ReadPath, VersionItemMustMatchUnlessStrategyOne) {
  CUserGeneration file(kernel, CString(u"3\\dir\\versioned.bin"), 0, 1, 0x2A);
  const std::string name = StoreFor(file, "5-6");
  {
    CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
    ASSERT_TRUE(Attach(buffer, file).Succeeded());
    CStatus status = Run(NewRead(buffer, 0, kBlock));
    EXPECT_EQ(status.GetErrorCode(), 0xC00032D3u);
    EXPECT_EQ(StatusInserts(status), (std::vector<std::string>{"1", "2A", name}));
    EXPECT_EQ(buffer.GetFlushedBytes(), 0u);
    // The failure is reported on the version being restored.
    auto reports = file.GetProgressReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().osStatus, 0u);
  }
  fs.SetWriteStrategy(1);
  CUserGeneration again(kernel, CString(u"3\\dir\\versioned.bin"), 0, 1, 0x2A);
  StoreFor(again, "5-6");
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(buffer, again).Succeeded());
  EXPECT_TRUE(Run(NewRead(buffer, 0, kBlock)).Succeeded());
  EXPECT_EQ(buffer.GetFlushedBytes(), ULONGLONG(kBlock));
}

TEST_F(ReadPath, VersionLinkLeadsToTheObjectThatHoldsTheData) {
  // Version 1-3 was never stored: it shares the data of version 1-2 of another name.
  CUserGeneration linkedTo(kernel, CString(u"3\\dir\\original.bin"), 0, 1, 2);
  const std::string linkedName = StoreFor(linkedTo, "1-2");
  CUserGeneration file(kernel, CString(u"3\\dir\\renamed.bin"), 0, 1, 3);
  _KV_GENERATION_INFO info;
  info.Flags = _KV_GENERATION_INFO::VersionLink;
  info.LinkName = CString(u"3\\dir\\original.bin");
  info.LinkGeneration = 1;
  info.LinkVersion = 2;
  file.SetGenerationInfo(info);

  CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(buffer, file).Succeeded());
  ASSERT_TRUE(Run(NewRead(buffer, 0, kObjectSize)).Succeeded());
  EXPECT_EQ(ReadLocal(file), data);
  EXPECT_EQ(container->created.back(), linkedName);

  // A link to a version that no object holds either: the version asked for, in decimal.
  CUserGeneration lost(kernel, CString(u"3\\dir\\lost.bin"), 0, 11, 12);
  info.LinkName = CString(u"3\\dir\\nowhere.bin");
  lost.SetGenerationInfo(info);
  CFileName lostName;
  ASSERT_TRUE(fs.GetStoredObjectName(lost, lostName).Succeeded());
  CBlockBuffer other(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(other, lost).Succeeded());
  CStatus status = Run(NewRead(other, 0, kBlock));
  EXPECT_EQ(status.GetErrorCode(), 0xC00032D3u);
  EXPECT_EQ(StatusInserts(status), (std::vector<std::string>{"11", "12", lostName.GetName().ToUtf8()}));
}

TEST_F(ReadPath, AsynchronousReadsKeepTheRestoreDispatchLimitAndCompleteTheRestore) {
  CUserGeneration file(kernel, CString(u"3\\dir\\async.bin"), 0, 1, 0x2A);
  StoreFor(file, "1-2A");
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(buffer, file).Succeeded());

  // Two reads of one restore, each of its own half, sharing a dispatch limit of 2.
  CCloudFileSystemOperation* restore = NewRestore(2, 2);
  COperationStatus restoreStatus(restore);
  restore->Release();  // the status handle keeps it
  container->watched = restore;
  const ULONGLONG half = 5 * kBlock;
  restore->m_mapPendingRanges[{&file, 0}] = half;
  restore->m_mapPendingRanges[{&file, half}] = kObjectSize - half;

  COperationStatus first =
      t.System().GetScheduler().Process(NewRead(buffer, 0, half, CReadBlocksOperation::CompleteServed, false, restoreStatus));
  COperationStatus second = t.System().GetScheduler().Process(
      NewRead(buffer, half, kObjectSize - half, CReadBlocksOperation::CompleteServed, false, restoreStatus));
  CStatus result;
  ASSERT_TRUE(first.AwaitCompletion(30000, result));
  EXPECT_TRUE(result.Succeeded());
  ASSERT_TRUE(second.AwaitCompletion(30000, result));
  EXPECT_TRUE(result.Succeeded());
  // The restore ends with its last read.
  ASSERT_TRUE(restoreStatus.AwaitCompletion(30000, result));
  EXPECT_TRUE(result.Succeeded()) << result.GetErrorCode();

  EXPECT_EQ(ReadLocal(file), data);
  EXPECT_LE(container->maxInFlight.load(), 2);
  EXPECT_GE(container->maxInFlight.load(), 1);
  EXPECT_EQ(restore->m_nInFlightRequests.load(), 0);
  EXPECT_EQ(restore->m_dwOutstandingReads, 0u);
  EXPECT_TRUE(restore->m_mapPendingRanges.empty());

  // Progress of each read only moves forward, over contiguous data, within its own range; the
  // read that ends last reports all of its range. (A read that ends while lower ranges of the
  // shared buffer are still in flight leaves its last ranges to be retired by the other read,
  // which reports only its own range, so which read reaches its end depends on the timing.)
  std::map<ULONGLONG, ULONGLONG> lastOf;
  ULONGLONG lastStart = 0;
  for (const auto& r : file.GetProgressReports()) {
    EXPECT_EQ(r.osStatus, 0u);
    EXPECT_GE(r.position, lastOf[r.start]);
    EXPECT_LE(r.position, r.start + r.count);
    lastOf[r.start] = r.position;
    lastStart = r.start;
  }
  ASSERT_TRUE(lastStart == 0 || lastStart == half);
  EXPECT_EQ(lastOf[lastStart], lastStart == 0 ? half : ULONGLONG(kObjectSize));
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
}

TEST_F(ReadPath, AsynchronousFailureEndsTheRestoreWithIt) {
  // The read itself was handed over; its failure arrives with the series' end and ends the
  // restore it serves. The reader reports that end as soon as the ranges it was given are back,
  // failed, which can be while the read still waits for a dispatch place for its third range: the
  // restore must still not end before that range, too, is back.
  fs.SetWriteStrategy(1);
  CUserGeneration missing(kernel, CString(u"3\\dir\\gone.bin"), 0, 1, 0x2A);
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(buffer, missing).Succeeded());
  CCloudFileSystemOperation* restore = NewRestore(2, 1);
  COperationStatus restoreStatus(restore);
  restore->Release();
  container->watched = restore;
  // With a dispatch limit of 2 the third request waits for a place; once it has one, it gives the
  // restore a while to end before it goes out.
  std::atomic<bool> endedBeforeLastRequest{false};
  container->beforeRequest = [&](int n) {
    CStatus ended;
    if (n == 3 && restoreStatus.AwaitCompletion(250, ended)) endedBeforeLastRequest = true;
  };

  EXPECT_TRUE(Run(NewRead(buffer, 0, 3 * kBlock, CReadBlocksOperation::CompleteServed, false, restoreStatus))
                  .Succeeded());
  CStatus result;
  ASSERT_TRUE(restoreStatus.AwaitCompletion(30000, result));
  EXPECT_EQ(result.GetErrorCode(), cloud::kHttpNotFound);
  EXPECT_FALSE(endedBeforeLastRequest.load());
  EXPECT_EQ(restore->m_nInFlightRequests.load(), 0);
  EXPECT_FALSE(restore->m_fReadsRunning);
  EXPECT_EQ(buffer.GetFlushedBytes(), 0u);
  auto reports = missing.GetProgressReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().osStatus, 0u);
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
  EXPECT_EQ(connection.RangesInFlight(), 0u);
}

TEST_F(ReadPath, StoreFailuresAndCancellationFailTheRead) {
  // No object under the name: the ranged requests fail with 404.
  CUserGeneration missing(kernel, CString(u"3\\dir\\missing.bin"), 0, 1, 0x2A);
  {
    fs.SetWriteStrategy(1);  // no version to check
    CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
    ASSERT_TRUE(Attach(buffer, missing).Succeeded());
    CStatus status = Run(NewRead(buffer, 0, 3 * kBlock));
    EXPECT_EQ(status.GetErrorCode(), cloud::kHttpNotFound);
    ASSERT_EQ(StatusInserts(status).size(), 3u);
    EXPECT_EQ(StatusInserts(status)[1], "download");
    EXPECT_EQ(StatusInserts(status)[2], missing.GetDisplayName().ToUtf8());
    EXPECT_EQ(buffer.GetFlushedBytes(), 0u);
    EXPECT_EQ(connection.RangesInFlight(), 0u);
    EXPECT_EQ(connection.ReadsInFlight(), 0u);
  }
  // Cancelled with the cancel check set: nothing is asked of the store.
  CUserGeneration file(kernel, CString(u"3\\dir\\cancelled.bin"), 0, 1, 0x2A);
  StoreFor(file, "");
  CBlockBuffer buffer(&t.System(), kBlock, 0, kBufferSize, nullptr);
  ASSERT_TRUE(Attach(buffer, file).Succeeded());
  CReadBlocksOperation* op = NewRead(buffer, 0, kBlock, 0, true);
  op->Cancel();
  EXPECT_EQ(Run(op).GetErrorCode(), 0xC00003F6u);
  EXPECT_EQ(buffer.GetFlushedBytes(), 0u);
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
  // Without the check the same read goes through.
  CReadBlocksOperation* unchecked = NewRead(buffer, 0, kBlock, 0, false);
  unchecked->Cancel();
  EXPECT_TRUE(Run(unchecked).Succeeded());
  EXPECT_EQ(buffer.GetFlushedBytes(), ULONGLONG(kBlock));
}

}  // namespace
