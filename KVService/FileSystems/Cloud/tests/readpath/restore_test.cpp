// The restore, read-stream and verify operations of the cloud file system, run by the scheduler
// against objects in moto: the request widened to whole read sizes, the direct and the streaming
// read, the whole fragment, reading ahead of a user's handle in background mode, the size
// handler's checks, and the operations and states cloud volumes do not have. Through a proxy that
// delays or holds the object's requests: whole fragments that share the drive while their data
// travel, a demount that waits for them, and the ranges of one fragment in flight at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "readpath_fixture.h"

namespace {

using namespace readtest;

class Restore : public ReadPath {
 protected:
  void SetUp() override {
    ReadPath::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs.SetReadTransferUnitSize(0x10000).Succeeded());
    ASSERT_TRUE(fs.SetReadTransferSize(0x40000).Succeeded());
    fs.SetStreamingReadThreshold(0x10000);
    fs.SetReadDispatchCount(3);
    // Reads of a whole fragment are dispatched in blocks of the volume's block size.
    fs.SetFileSystemBlockSize(0x20000);
  }

  CCloudFileSystemOperation* NewOp(DWORD kind) {
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>()));
    op->SetKind(kind);
    return op;
  }
  CCloudFileSystemOperation* NewRestore(CUserGeneration& target, ULONGLONG offset, ULONGLONG length) {
    target.SetByteCount(kObjectSize);
    CCloudFileSystemOperation* op = NewOp(kvkind::Restore);
    op->m_pFragmentFile = &target;
    op->m_nOffset = offset;
    op->m_nLength = length;
    op->m_hHandle = &target;  // the user's handle: any pointer the target knows
    return op;
  }
  CStatus Run(COperation* op) {
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(30000, result)) << "operation never ended";
    return result;
  }
};

TEST_F(Restore, RequestsAreWidenedToWholeReadSizes) {
  struct Case {
    const char16_t* name;
    ULONGLONG offset, length;
    DWORD handleFlags;
    ULONGLONG readFrom, readTo;  // what reaches the target
  } cases[] = {
      // Below the streaming threshold: a direct read of one transfer unit around the request.
      {u"3\\r\\direct.bin", 0x14000, 0x1000, 0, 0x10000, 0x20000},
      // Opened for random access: direct whatever the length, in whole multiples of the length
      // rounded up to the unit (0x20000) that cover the request.
      {u"3\\r\\random.bin", 0x24000, 0x20000, _KV_HANDLE_RW_INFO::RandomAccess, 0x20000, 0x60000},
      // Streaming: widened to whole read transfer sizes from the aligned offset.
      {u"3\\r\\stream.bin", 0x14000, 0x50000, 0, 0, 0x80000},
      // A length reaching past 2^64 streams to the end of the fragment.
      {u"3\\r\\toend.bin", 0x14000, ~0ULL, 0, 0, kObjectSize},
      // Length 0: the whole fragment in one read.
      {u"3\\r\\whole.bin", 0x14000, 0, 0, 0, kObjectSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CString(c.name).ToUtf8());
    CUserGeneration target(kernel, CString(c.name), 0, 1, 0x2A);
    StoreFor(target, "1-2A");
    _KV_HANDLE_RW_INFO handle;
    handle.OpenFlags = c.handleFlags;
    target.SetHandleRWInfo(&target, handle);
    CCloudFileSystemOperation* op = NewRestore(target, c.offset, c.length);
    COperationStatus status(op);
    CStatus result = Run(op);
    ASSERT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
    EXPECT_EQ(op->m_nOffset, c.readFrom);
    EXPECT_EQ(op->m_pTarget, &target);
    EXPECT_EQ(op->m_pFragmentFile, nullptr);
    std::vector<std::uint8_t> local = ReadLocal(target);
    ASSERT_EQ(local.size(), c.readTo);
    EXPECT_TRUE(std::equal(data.begin() + c.readFrom, data.begin() + c.readTo, local.begin() + c.readFrom));
    EXPECT_EQ(op->m_nInFlightRequests.load(), 0);
    EXPECT_TRUE(op->m_mapPendingRanges.empty());
  }
}

TEST_F(Restore, BackgroundRestoreReadsAheadOfTheHandleAndEndsWithItsLastRead) {
  CUserGeneration target(kernel, CString(u"3\\r\\background.bin"), 0, 1, 0x2A);
  StoreFor(target, "1-2A");
  // The user has read the start of the first window: a sequential reader.
  _KV_HANDLE_RW_INFO handle;
  handle.OpenFlags = _KV_HANDLE_RW_INFO::SequentialScan;
  handle.LastReadOffset = 0;
  handle.LastReadLength = 0x10000;
  target.SetHandleRWInfo(&target, handle);
  CCloudFileSystemOperation* op = NewRestore(target, 0, 0x40000);
  op->m_bBackground = true;
  COperationStatus status(op);
  CStatus result = Run(op);
  ASSERT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();

  // The first window and the read-ahead windows behind it reached the target, in order.
  std::vector<std::uint8_t> local = ReadLocal(target);
  ASSERT_GE(local.size(), 0x80000u);
  EXPECT_TRUE(std::equal(local.begin(), local.end(), data.begin()));
  std::vector<CUserGeneration::CRangeReport> ranges = target.GetRangeReports();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].pending);
  EXPECT_EQ(ranges[0].offset, 0u);
  EXPECT_EQ(ranges[1].offset, 0x40000u);
  EXPECT_TRUE(op->m_fReadsRegistered);
  EXPECT_EQ(op->m_dwOutstandingReads, 0u);
  EXPECT_FALSE(op->m_fReadsRunning);
}

TEST_F(Restore, ReadStreamFillsTheStreamFromTheFragmentsObject) {
  CKorvaneFragmentImpl fragment(CString(u"3\\s\\stream.bin"), 0, 1, 0x2A);
  auto o = Object("s\\stream.bin");
  o->SetMetadata(CString(u"Korvane_Version"), CString(u"1-2A"));
  ASSERT_TRUE(o->Write(data.data(), std::uint32_t(data.size())));
  const std::string path = t.Folder() + "/stream.out";
  CBlockBuffer::CStream stream(path, kObjectSize);
  stream.SetFragment(&fragment);
  CCloudFileSystemOperation* op = NewOp(kvkind::ReadStream);
  op->m_hHandle = &stream;
  CStatus result = Run(op);
  ASSERT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), data);
}

TEST_F(Restore, SizeRecordsAreCheckedAndUnofferedOperationsRefused) {
  CUserGeneration target(kernel, CString(u"3\\r\\size.bin"), 0, 1, 0x2A);
  CCloudFileSystemOperation* op = NewRestore(target, 0, 0);
  COperationStatus keep(op);
  op->Release();
  op->m_pTarget = &target;
  refcnt_ptr<_KV_ASYNC_UPDATE> update(new _KV_ASYNC_UPDATE);
  update->RecordSize = 24;
  update->Kind = _KV_ASYNC_UPDATE::SizeUpdate;
  update->SubKind = 1;
  CStatus s = op->AsyncNotification(update);
  EXPECT_EQ(s.GetErrorCode(), kvcode::WrongState);
  EXPECT_EQ(StatusInserts(s), std::vector<std::string>{"Object size"});
  update->Kind = 3;
  EXPECT_TRUE(op->AsyncNotification(update).Succeeded());
  EXPECT_FALSE(op->m_fSizeKnown);
  update->RecordSize = 32;
  update->Kind = _KV_ASYNC_UPDATE::SizeUpdate;
  EXPECT_TRUE(op->AsyncNotification(update).Succeeded());
  EXPECT_TRUE(op->m_fSizeKnown);

  EXPECT_EQ(Run(NewOp(kvkind::Verify)).GetErrorCode(), kvcode::NotSupported);
  CBlockBuffer::CStream stream(t.Folder() + "/stream.bin", 0x1000);
  CCloudFileSystemOperation* read = NewOp(kvkind::ReadStream);
  read->SetReplica(5);
  read->m_hHandle = &stream;
  CStatus missing = Run(read);
  EXPECT_EQ(missing.GetErrorCode(), kvcode::NoReplicaMedium);
  EXPECT_EQ(StatusInserts(missing), (std::vector<std::string>{volume->GetIDAsString().ToUtf8(), "5"}));
}

// The same, with moto behind a fault proxy.
class ProxiedRestore : public Restore {
 protected:
  void Configure(CAWSEndpointConfig& config) override {
    proxyStarted = proxy.Start();
    config.host = proxy.Host();
  }
  void SetUp() override {
    Restore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(proxyStarted);
  }
  void TearDown() override {
    proxy.Mode("pass");
    Restore::TearDown();
  }
  // Waits until the proxy has seen a request whose line holds `part`.
  bool Seen(const std::string& part) {
    for (int i = 0; i < 1000; ++i) {
      if (proxy.Control("/__log").find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pwtest::FaultProxy proxy;
  bool proxyStarted = false;
};

// A restore of a whole fragment holds the drive only while it sends its ranges: while the data of
// one are held at the store, the restore of another file goes through the same connection and
// ends. A demount waits for the held read, and ends only once its data are in place.
TEST_F(ProxiedRestore, WholeFragmentsShareTheDriveAndADemountWaitsForTheirData) {
  // Every range of the held file goes out at once. Its version is checked in their answers, not
  // asked for first: the object's requests are its ranges alone.
  fs.SetReadDispatchCount(16);
  CUserGeneration held(kernel, CString(u"3\\r\\held.bin"), 0, 1, 0x2A);
  StoreFor(held, "1-2A");
  CUserGeneration quick(kernel, CString(u"3\\r\\quick.bin"), 0, 1, 0x2A);
  StoreFor(quick, "1-2A");
  ASSERT_EQ(proxy.Mode("hold held.bin"), "ok");

  CCloudFileSystemOperation* heldOp = NewRestore(held, 0, 0);
  COperationStatus heldRestore = t.System().GetScheduler().Process(heldOp);
  ASSERT_TRUE(Seen("held.bin"));
  CStatus result = Run(NewRestore(quick, 0, 0));
  ASSERT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
  EXPECT_EQ(ReadLocal(quick), data);
  EXPECT_FALSE(heldRestore.IsComplete());

  COperationStatus demount =
      t.System().GetScheduler().Process(new CDriveOperation(&connection, CDriveOperation::Demount, container));
  EXPECT_FALSE(demount.AwaitCompletion(500, result)) << "the demount did not wait for the read in flight";
  EXPECT_FALSE(heldRestore.IsComplete());
  proxy.Mode("pass");
  ASSERT_TRUE(demount.AwaitCompletion(30000, result));
  EXPECT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
  EXPECT_EQ(heldOp->m_pReadBuffer->GetFlushedBytes(), ULONGLONG(kObjectSize));
  EXPECT_EQ(connection.ReadsInFlight(), 0u);
  ASSERT_TRUE(heldRestore.AwaitCompletion(30000, result));
  EXPECT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
  EXPECT_EQ(ReadLocal(held), data);
}

// The buffer of a whole fragment holds the ranges the dispatch count lets be in flight: with a
// transfer buffer of one range, the fragment still goes out that many ranges at a time.
TEST_F(ProxiedRestore, AWholeFragmentHasTheDispatchCountsRangesInFlight) {
  t.System().SetTransferBufferSectorCount(kBlock / 512);
  CUserGeneration target(kernel, CString(u"3\\r\\ranges.bin"), 0, 1, 0x2A);
  StoreFor(target, "1-2A");
  ASSERT_EQ(proxy.Mode("delay 100"), "ok");
  CStatus result = Run(NewRestore(target, 0, 0));
  ASSERT_TRUE(result.Succeeded()) << std::hex << result.GetErrorCode();
  EXPECT_EQ(ReadLocal(target), data);
  // Ten ranges of one block each, three at a time.
  EXPECT_EQ(proxy.Control("/__stats"), "10 3");
}

}  // namespace
