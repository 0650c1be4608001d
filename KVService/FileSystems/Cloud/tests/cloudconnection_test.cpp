// The cloud connection as a drive: drive operations scheduled on real worker threads, the
// demount that waits for reads and uploads still in flight (released from another thread as a
// storage library would), reading the last written block from the container, and the small
// drive overrides.
#include <gtest/gtest.h>

#include <vector>

#include "CloudConnection.h"
#include "KVService/Drive.h"
#include "cloudfs_backend.h"

namespace {

constexpr ULONGLONG kNone = CMedium::NoBlock;

class CTestConnection : public CTestCloudConnection {
 public:
  using CTestCloudConnection::CTestCloudConnection;

  struct Throttled {
    bool upload;
    ULONGLONG a, b;
    void* user;
  };
  std::vector<Throttled> throttled;

  // What a storage thread's completion does to the maps, as the read and write paths will.
  void StartRead(COperation* op) {
    CSingleLock lock(&m_csMaps, TRUE);
    m_mapActiveReads[op] = CActiveRead();
  }
  void StartUpload(ULONGLONG key) {
    CSingleLock lock(&m_csMaps, TRUE);
    m_mapActiveUploads[key].nTotalBytes = 1;
  }
  void EndRead(COperation* op) {
    {
      CSingleLock lock(&m_csMaps, TRUE);
      m_mapActiveReads.erase(op);
    }
    m_evtChanged.SetEvent();
  }
  void EndUpload(ULONGLONG key) {
    {
      CSingleLock lock(&m_csMaps, TRUE);
      m_mapActiveUploads.erase(key);
    }
    m_evtChanged.SetEvent();
  }

 protected:
  void ThrottleUploadRate(ULONGLONG a, ULONGLONG b, void* user) override { throttled.push_back({true, a, b, user}); }
  void ThrottleDownloadRate(ULONGLONG a, ULONGLONG b, void* user) override { throttled.push_back({false, a, b, user}); }
};

class Connection : public ::testing::Test {
 protected:
  Connection() {
    t.System().AdoptMedium(container);
    t.System().AdoptMedium(metadata);
  }

  // Schedules one drive operation on the connection; the caller awaits it.
  COperationStatus Run(CDriveOperation::Kind kind, CMedium* medium, DWORD partition = 1) {
    return t.System().GetScheduler().Process(new CDriveOperation(&connection, kind, medium, partition));
  }
  CStatus RunAndWait(CDriveOperation::Kind kind, CMedium* medium, DWORD partition = 1) {
    CStatus result;
    EXPECT_TRUE(Run(kind, medium, partition).AwaitCompletion(10000, result)) << "operation never ended";
    return result;
  }
  std::vector<CTraceRecord> Traces(DWORD id) { return t.System().GetTrace().Find(id); }

  KvTestSystem t;
  CTestConnection connection{&t.System(), 0};
  CTestContainer* container = new CTestContainer(&t.System());
  CTestContainer* metadata = new CTestContainer(&t.System(), true);
};

TEST_F(Connection, TheLastWrittenBlockIsReadFromTheContainerAttribute) {
  struct Case {
    const char16_t* stored;  // null: the attribute is absent
    ULONGLONG expected;
    DWORD trace;
  } cases[] = {
      {nullptr, kNone, 0x40032}, {u"", kNone, 0x40032},   {u"12", 12, 0x40069},
      {u"12 and more", 12, 0x40069}, {u"  7", 7, 0x40069}, {u"18446744073709551615", kNone, 0x40032},
  };
  for (const Case& c : cases) {
    CTestContainer* m = new CTestContainer(&t.System());
    t.System().AdoptMedium(m);
    if (c.stored) m->Store(CString(u"Korvane_LastWrittenBlock"), CString(c.stored));
    ASSERT_TRUE(m->SetLastWrittenBlock(2, 99).Succeeded());
    t.System().GetTrace().Clear();

    // Partition 2 of the operation is the one set; partition 1 is left alone.
    ASSERT_TRUE(RunAndWait(CDriveOperation::ReadLastWrittenBlock, m, 2).Succeeded());
    EXPECT_EQ(m->GetLastWrittenBlock(2), c.expected);
    EXPECT_EQ(m->GetLastWrittenBlock(1), kNone);
    EXPECT_EQ(m->downloads, 1);
    EXPECT_TRUE(t.System().GetTrace().Contains(0x40068));
    auto found = Traces(c.trace);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source, CString(u"TestLink-000"));
    ASSERT_EQ(found[0].inserts.size(), 1u);
    EXPECT_EQ(found[0].inserts[0], kv::Format(u"%I64u", c.expected));
  }
  EXPECT_EQ(connection.GetLastActivity(), 5u);
  EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
}

TEST_F(Connection, AFailedReadOfTheLastWrittenBlockFailsTheDrivesCachedOperations) {
  struct Case {
    const char* what;
    bool downloadFails;
    bool cached;
    DWORD code;
    std::vector<std::string> inserts;
  } cases[] = {
      {"not a number, cached writes", false, true, 0xC0000898, {"x12", "last written block"}},
      {"not a number, nothing cached", false, false, 0xC0000898, {"x12", "last written block"}},
      {"download failed", true, true, 0xC00032C9, {"down"}},
  };
  // Texts the scanner would wrap round to a block number nobody wrote are not numbers either.
  for (const char16_t* wrapped : {u"-5", u"+5", u"18446744073709551616"}) {
    CTestContainer* m = new CTestContainer(&t.System());
    t.System().AdoptMedium(m);
    m->Store(CString(u"Korvane_LastWrittenBlock"), CString(wrapped));
    CStatus s = RunAndWait(CDriveOperation::ReadLastWrittenBlock, m);
    EXPECT_EQ(s.GetErrorCode(), 0xC0000898u) << CString(wrapped).ToUtf8();
    EXPECT_EQ(StatusInserts(s), (std::vector<std::string>{CString(wrapped).ToUtf8(), "last written block"}));
    EXPECT_EQ(m->GetLastWrittenBlock(1), kNone);
  }
  for (const Case& c : cases) {
    CTestConnection drive(&t.System(), 1);
    CTestContainer* m = new CTestContainer(&t.System());
    t.System().AdoptMedium(m);
    m->Store(CString(u"Korvane_LastWrittenBlock"), CString(u"x12"));
    if (c.downloadFails) m->downloadFailure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"down"));
    refcnt_ptr<CCachedOperation> cachedWrite(new CCachedOperation());
    if (c.cached) drive.GetCachedOperations().Add(cachedWrite);
    t.System().GetTrace().Clear();

    CStatus result;
    auto* op = new CDriveOperation(&drive, CDriveOperation::ReadLastWrittenBlock, m);
    ASSERT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(10000, result));
    EXPECT_EQ(result.GetErrorCode(), c.code) << c.what;
    EXPECT_EQ(StatusInserts(result), c.inserts) << c.what;
    EXPECT_EQ(m->GetLastWrittenBlock(1), kNone) << c.what;
    EXPECT_TRUE(t.System().GetTrace().Contains(0xC0040069)) << c.what;
    EXPECT_FALSE(t.System().GetTrace().Contains(0x40069)) << c.what;
    EXPECT_EQ(drive.GetCachedOperations().Count(), 0u) << c.what;
    EXPECT_EQ(cachedWrite->GetFailure().GetErrorCode(), c.cached ? c.code : 0u) << c.what;
    // The drive keeps the failure only when it failed cached operations with it.
    EXPECT_EQ(drive.GetSavedStatus().GetErrorCode(), c.cached ? c.code : 0u) << c.what;
    EXPECT_EQ(drive.GetSavedStatusMedium(), c.cached ? m : nullptr) << c.what;
    EXPECT_EQ(drive.GetActivity(), CDrive::Idle) << c.what;
  }
}

TEST_F(Connection, ADisabledDriveRefusesItsOperations) {
  static_cast<CResourceGroupMember&>(connection).SetEnabled(false);
  container->Store(CString(u"Korvane_LastWrittenBlock"), CString(u"4"));
  EXPECT_EQ(RunAndWait(CDriveOperation::ReadLastWrittenBlock, container).GetErrorCode(), 0xC00000A3u);
  EXPECT_EQ(container->GetLastWrittenBlock(1), kNone);
  connection.SetMedium(container);
  EXPECT_EQ(RunAndWait(CDriveOperation::Demount, container).GetErrorCode(), 0xC00000A3u);
  EXPECT_EQ(connection.GetMedium(), container);
}

TEST_F(Connection, ADemountWithNothingInFlightLetsTheMediumGo) {
  ASSERT_TRUE(RunAndWait(CDriveOperation::Mount, container).Succeeded());
  EXPECT_EQ(connection.GetMedium(), container);
  ASSERT_TRUE(RunAndWait(CDriveOperation::Demount, container).Succeeded());
  EXPECT_EQ(connection.GetMedium(), nullptr);
  EXPECT_EQ(container->dismounts, 1);
  EXPECT_EQ(connection.GetLastActivity(), 3u);
  EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
}

TEST_F(Connection, ADemountWaitsForEveryReadAndUploadAndKeepsOtherDriveOperationsOut) {
  ASSERT_TRUE(RunAndWait(CDriveOperation::Mount, container).Succeeded());
  COperation reading;  // the read operation the entry belongs to
  connection.StartRead(&reading);
  connection.StartUpload(77);
  container->Store(CString(u"Korvane_LastWrittenBlock"), CString(u"5"));

  COperationStatus demount = Run(CDriveOperation::Demount, container);
  CStatus result;
  EXPECT_FALSE(demount.AwaitCompletion(100, result));
  // Queued behind the drain: it needs the drive's operation lock.
  COperationStatus read = Run(CDriveOperation::ReadLastWrittenBlock, container);

  connection.EndUpload(77);  // the background upload's completion
  EXPECT_FALSE(demount.AwaitCompletion(100, result)) << "a read is still in flight";
  EXPECT_EQ(connection.GetMedium(), container);
  EXPECT_EQ(container->GetLastWrittenBlock(1), kNone) << "no drive operation runs during the drain";

  connection.EndRead(&reading);
  ASSERT_TRUE(demount.AwaitCompletion(10000, result));
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(connection.GetMedium(), nullptr);
  EXPECT_EQ(container->dismounts, 1);
  ASSERT_TRUE(read.AwaitCompletion(10000, result));
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 5u);
}

TEST_F(Connection, NoDataMediumIsReportedForAMountedMetadataContainer) {
  EXPECT_EQ(connection.GetDataMedium(), nullptr);
  ASSERT_TRUE(RunAndWait(CDriveOperation::Mount, container).Succeeded());
  EXPECT_EQ(connection.GetDataMedium(), container);
  ASSERT_TRUE(RunAndWait(CDriveOperation::Demount, container).Succeeded());
  ASSERT_TRUE(RunAndWait(CDriveOperation::Mount, metadata).Succeeded());
  EXPECT_EQ(connection.GetMedium(), metadata);
  EXPECT_EQ(connection.GetDataMedium(), nullptr);
}

TEST_F(Connection, ATransferIsMarkedProtectedOnlyWhileLogicalBlockProtectionIsOn) {
  _KV_TRANSFER_RECORD record;
  record.Flags = 0x11;
  EXPECT_FALSE(connection.MarkProtectedTransfer(record));
  EXPECT_EQ(record.Flags, 0x11u);
  connection.SetLBPParameters(0x80, 16);
  EXPECT_TRUE(connection.MarkProtectedTransfer(record));
  EXPECT_EQ(record.Flags, 0x80000011u);

  EXPECT_EQ(connection.RejectDeviceCommand().GetErrorCode(), 0xC00003EDu);
  EXPECT_FALSE(connection.ReportNoCapability());
}

TEST_F(Connection, TheRateCallbackThrottlesTheDirectionThatMoved) {
  CCloudConnection::ThrottleTransfer(&connection, 10, 0);
  CCloudConnection::ThrottleTransfer(&connection, 0, 20);
  CCloudConnection::ThrottleTransfer(&connection, 0, 0);
  CCloudConnection::ThrottleTransfer(nullptr, 5, 0);
  ASSERT_EQ(connection.throttled.size(), 2u);
  EXPECT_FALSE(connection.throttled[0].upload);
  EXPECT_EQ(connection.throttled[0].a, 10u);
  EXPECT_EQ(connection.throttled[0].b, 0u);
  EXPECT_EQ(connection.throttled[0].user, &connection);
  EXPECT_TRUE(connection.throttled[1].upload);
  EXPECT_EQ(connection.throttled[1].a, 20u);
  EXPECT_EQ(connection.throttled[1].b, 20u);
  EXPECT_EQ(connection.throttled[1].user, &connection);
}

}  // namespace
