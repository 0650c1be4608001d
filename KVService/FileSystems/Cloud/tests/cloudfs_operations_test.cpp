// The operation object, the fragment-written check, the error handler and notifications, run
// through the stand-in's scheduler where the scheduler is what the behaviour depends on.
#include <gtest/gtest.h>

#include "CatalogueRecords.h"
#include "cloudfs_backend.h"

namespace {

// Gives each test a file system bound to one volume whose replica 0 is a bucket. Replica 1 is
// never added, and the fragment-written test relies on that gap. The volume and the medium are
// plain pointers obtained from the test system, so no test deletes them.
struct Operations : ::testing::Test {
  KvTestSystem t;
  // Must stay declared after t, whose system it points to: members are destroyed in reverse order,
  // so the file system goes first.
  CTestCloudFileSystem fs{&t.System()};
  CVolume* volume = nullptr;
  CObjectStore* medium = nullptr;

  void SetUp() override {
    volume = t.MakeVolume(u"V1");
    medium = t.MakeMedium(u"bucket");
    volume->AddReplica(medium, 0);
    ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
  }
  // Goes through NewOperation so that the resources are filled in as in real use, then sets the
  // kind. The caller has to Release the result unless it hands the operation to the scheduler. The
  // static_cast depends on NewOperation returning the cloud type, which the next test checks with
  // a dynamic_cast.
  CCloudFileSystemOperation* New(DWORD kind) {
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>()));
    op->SetKind(kind);
    return op;
  }
};

TEST_F(Operations, NewOperationRecordsTheFileSystemAndTheVolume) {
  refcnt_ptr<CCachedRequestOperation> cached(new CCachedRequestOperation);
  CArchiveFileSystemOperation* made =
      fs.NewOperation(CPriority(12), CResourceAffinity::Drive(3), volume, cached);
  auto* op = dynamic_cast<CCloudFileSystemOperation*>(made);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetResource(0), static_cast<CResource*>(&fs));
  EXPECT_EQ(op->GetResource(1), static_cast<CResource*>(volume));
  EXPECT_EQ(op->GetPriority().GetValue(), 12u);
  EXPECT_TRUE(op->GetAffinity().Allows(3));
  EXPECT_FALSE(op->GetAffinity().Allows(4));
  EXPECT_EQ(op->GetCachedRequest().get(), cached.get());
  // One reference is the local variable's and one is the operation's. The count falling back to 1
  // after Release shows that the operation gave its reference up.
  EXPECT_EQ(cached.use_count(), 2);
  EXPECT_TRUE(op->m_statusStep.Succeeded());
  EXPECT_EQ(op->m_pListContext, nullptr);
  EXPECT_TRUE(op->m_mapPendingRanges.empty());
  EXPECT_TRUE(op->m_listStatuses.empty());
  op->Release();
  EXPECT_EQ(cached.use_count(), 1);
}

// Counts its own destruction in an integer outside itself, so a test can still ask about it once
// the context is gone. The integer must outlive the context.
class CountedListContext : public CCloudListObjectsContext {
 public:
  explicit CountedListContext(int* deleted) : m_deleted(deleted) {}
  ~CountedListContext() override { ++*m_deleted; }

 private:
  int* m_deleted;
};

// Releasing an operation of kind 1 or 2 deletes the listing context it points to. Kinds 11 and 20
// only borrow theirs, so there the test deletes it.
TEST_F(Operations, OnlyRecognitionOwnsItsListingContext) {
  int deleted = 0;
  for (DWORD kind : {1u, 2u, 11u, 20u}) {
    CCloudFileSystemOperation* op = New(kind);
    op->m_pListContext = new CountedListContext(&deleted);
    // Keeps the pointer, because op may not be read after Release.
    CCloudListObjectsContext* context = op->m_pListContext;
    op->m_statusStep = CErrorGenMessage(__FILE__, __LINE__, 0xC0000001u);
    // Compared as a difference because the deletes in the else branch count too: the total is 2
    // after kinds 1 and 2, and the test's own delete makes it 3 before kind 20 is tried.
    const int before = deleted;
    op->Release();
    if (kind == 1 || kind == 2) {
      EXPECT_EQ(deleted, before + 1) << kind;
    } else {
      EXPECT_EQ(deleted, before) << kind;
      delete context;
    }
  }
}

TEST_F(Operations, AsyncNotificationByKind) {
  struct Case {
    DWORD kind;
    DWORD code;
  } cases[] = {
      {0, 0}, {1, 0}, {4, 0}, {5, 0}, {8, 0}, {10, 0}, {13, 0}, {15, 0}, {20, 0}, {22, 0}, {100, 0}, {101, 0},
      {6, kvcode::WrongState}, {9, kvcode::WrongState}, {14, kvcode::WrongState}, {21, kvcode::WrongState},
      {23, kvcode::WrongState}, {102, kvcode::WrongState},
  };
  for (const Case& c : cases) {
    CCloudFileSystemOperation* op = New(c.kind);
    refcnt_ptr<_KV_ASYNC_UPDATE> update(new _KV_ASYNC_UPDATE);
    // The update is passed with one local reference held here. Whatever the outcome, no other
    // reference may remain afterwards, or the update would stay alive with the operation.
    CStatus s = op->AsyncNotification(update);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.kind;
    if (s.Failed()) {
      // The refusal names the kind in decimal, for example 102.
      EXPECT_EQ(s.GetFirstInsert(), kv::Format(u"%d", c.kind));
    }
    EXPECT_EQ(update.use_count(), 1) << c.kind;  // released in every case
    s.Discard();
    op->Release();
  }
}

// CheckFragmentWritten builds an operation of kind 101, runs it and returns only when it has
// ended. The fragmentCheck hook stands in for the check itself and records what the operation
// carried.
TEST_F(Operations, CheckFragmentWrittenRunsTheInternalCheckAndWaits) {
  // The operation must take its affinity from the medium of the replica asked about, so drive 2 is
  // allowed and drive 1 is not.
  medium->SetDriveAffinity(CResourceAffinity::Drive(2));
  CUserFragment fragment(u"3\\f", 0, 1, 1);
  CCatArchive record(42, u"3\\f", 100, 0, 0, 0, 0, 0, 1, 1);
  // Starts at 9 so that the expected replica 0 cannot be a leftover starting value.
  DWORD seenKind = 0, seenReplica = 9;
  ULONGLONG seenBlock = 0;
  CUserFragment* seenFragment = nullptr;
  bool sawAffinity = false, sawResources = false;
  // Capturing locals by reference works only because the call below waits for the operation before
  // it returns.
  fs.fragmentCheck = [&](CCloudFileSystemOperation& op) {
    seenKind = op.GetKind();
    seenReplica = op.GetReplica();
    seenBlock = op.m_nFirstBlock;
    seenFragment = op.m_pFragment;
    sawAffinity = op.GetAffinity().Allows(2) && !op.GetAffinity().Allows(1);
    sawResources = op.GetResource(0) == static_cast<CResource*>(&fs) && op.GetResource(1) == volume;
    *static_cast<bool*>(op.m_pAnswer) = true;
    // The answer is written through m_pAnswer before this, since the waiting caller may read it as
    // soon as the operation is complete.
    op.Complete(CStatus());
    return CStatus();
  };
  bool answer = false;
  ASSERT_TRUE(fs.CheckFragmentWritten(&record, &fragment, volume, 0, answer).Succeeded());
  EXPECT_TRUE(answer);
  EXPECT_EQ(seenKind, 101u);
  EXPECT_EQ(seenReplica, 0u);
  EXPECT_EQ(seenBlock, 42u);
  EXPECT_EQ(seenFragment, &fragment);
  EXPECT_TRUE(sawAffinity);
  EXPECT_TRUE(sawResources);

  // The check's own failure is the result.
  fs.fragmentCheck = [](CCloudFileSystemOperation&) { return CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9u); };
  // This hook returns a failure without calling Complete, and the wait must still end and deliver
  // that code.
  CStatus s = fs.CheckFragmentWritten(&record, &fragment, volume, 0, answer);
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  s.Discard();

  // A replica without a medium has nothing to ask.
  s = fs.CheckFragmentWritten(&record, &fragment, volume, 1, answer);
  // The error names the volume and the replica number, so both inserts are checked.
  EXPECT_EQ(s.GetErrorCode(), kvcode::NoReplicaMedium);
  ASSERT_EQ(s.GetError()->GetInserts().size(), 2u);
  EXPECT_EQ(s.GetError()->GetInserts()[0], volume->GetIDAsString());
  EXPECT_EQ(s.GetError()->GetInserts()[1], CString(u"1"));
  s.Discard();
}

TEST_F(Operations, ThreadProcLeavesUnwrittenOperationsToTheBase) {
  // The pass-through kinds and the global lock are no cloud volume's.
  for (DWORD kind : {6u, 9u, 14u, 21u}) {
    CCloudFileSystemOperation* op = New(kind);
    // The qualified call runs CCloudFileSystem's own ThreadProc and bypasses any override in the
    // test class.
    CStatus s = fs.CCloudFileSystem::ThreadProc(*op);
    EXPECT_EQ(s.GetErrorCode(), kvcode::NotSupported) << kind;
    s.Discard();
    op->Release();
  }
}

TEST_F(Operations, RecognitionTakesOverAFailedStep) {
  // The failed sub-operation does not end the recognition: its next state runs and sees it.
  fs.failingStep = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9u);
  CCloudFileSystemOperation* op = New(kvkind::RecogniseMedium);
  op->m_fDeallocationLocked = true;
  // The operation goes to the scheduler here, so this test neither touches nor releases it
  // afterwards.
  COperationStatus status = t.System().GetScheduler().Process(op);
  // The whole recognition succeeds although a step failed. The next line shows that the step's
  // code still reached the following state.
  EXPECT_TRUE(status.AwaitCompletion().Succeeded());
  EXPECT_EQ(fs.keptStepCode, 0xC00032C9u);
}

TEST_F(Operations, FailedRestoreReadsAreReportedToTheTarget) {
  CUserGeneration target(u"3\\f", 0, 1, 1), other(u"3\\g", 0, 1, 1);
  const CStatus failure = CErrorNumber::OsError(__FILE__, __LINE__, 1223);
  CCloudFileSystemOperation* op = New(kvkind::Restore);
  op->m_pTarget = &target;
  // Pending reads are keyed by fragment and offset, with the length as value. The target has two
  // adjoining ranges, 0 to 0x40000 and 0x40000 to 0x41000, and the other fragment has one.
  op->m_mapPendingRanges[{&target, 0}] = 0x40000;
  op->m_mapPendingRanges[{&target, 0x40000}] = 0x1000;
  op->m_mapPendingRanges[{&other, 0}] = 10;

  // Nothing was announced to the target yet: nothing to take back.
  EXPECT_FALSE(fs.ErrorHandler(*op, failure));
  EXPECT_TRUE(target.GetRangeReports().empty());
  EXPECT_EQ(op->m_mapPendingRanges.size(), 3u);

  // This flag separates the two calls: while it is false the handler must leave both the target
  // and the map alone.
  op->m_fReadsRegistered = true;
  // The handler returns false even when it has reported the ranges, so the return value does not
  // tell whether it did anything.
  EXPECT_FALSE(fs.ErrorHandler(*op, failure));
  auto reports = target.GetRangeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].error, 1223u);
  EXPECT_EQ(reports[0].offset, 0u);
  EXPECT_EQ(reports[0].length, 0x40000u);
  EXPECT_FALSE(reports[0].pending);
  EXPECT_EQ(reports[1].offset, 0x40000u);
  EXPECT_EQ(reports[1].length, 0x1000u);
  // Only ranges of m_pTarget are reported and removed. The other fragment's entry stays, and that
  // fragment hears nothing.
  ASSERT_EQ(op->m_mapPendingRanges.size(), 1u);
  EXPECT_EQ(op->m_mapPendingRanges.begin()->first.first, &other);
  EXPECT_TRUE(other.GetRangeReports().empty());
  op->Release();
}

TEST_F(Operations, FailedLookupCancelsItsListing) {
  CCloudGetOperationContext context(volume, medium);
  CCloudFileSystemOperation* op = New(kvkind::GetOperation);
  // The context lives on this test's stack and the operation only points to it, so the operation
  // is released before the context goes out of scope.
  op->m_pGetOperationContext = &context;
  const CStatus failure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9u);
  EXPECT_FALSE(fs.ErrorHandler(*op, failure));
  EXPECT_TRUE(context.m_listing.m_bStop.load());
  op->Release();
}

TEST_F(Operations, FailedSyncReopensAPostponedOrRunningSync) {
  struct Case {
    DWORD command;
    bool copyOnly;
    // Starting from state 3, a failed sync with command 0 or 1 puts the state back to 0. Command 2
    // leaves it at 3, and so does command 1 when it is copy-only.
    DWORD state;
  } cases[] = {{0, false, 0}, {1, false, 0}, {2, false, 3}, {1, true, 3}};
  const CStatus failure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9u);
  for (const Case& c : cases) {
    // Set again for each case, because the cases before may have left the state at 0.
    fs.SetSyncState(3);
    CCloudFileSystemOperation* op = New(kvkind::Sync);
    op->m_nSyncCommand = c.command;
    op->m_bCopyOnly = c.copyOnly;
    EXPECT_FALSE(fs.ErrorHandler(*op, failure));
    EXPECT_EQ(fs.GetSyncState(), c.state) << c.command << " " << c.copyOnly;
    op->Release();
  }
  // An operation of another kind passes through the same handler, and here only its return value
  // is checked.
  CCloudFileSystemOperation* op = New(kvkind::Archive);
  EXPECT_FALSE(fs.ErrorHandler(*op, failure));
  op->Release();
}

}  // namespace
