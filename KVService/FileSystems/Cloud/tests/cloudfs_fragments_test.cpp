// Listed fragments and directories, and the contexts of a container listing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloudfs_backend.h"

namespace {

constexpr DWORD Unknown = 0xFFFFFFFFu;

TEST(CloudFragment, InitialiseTakesTheVersionsOffTheName) {
  struct Case {
    const char16_t* object;
    ULONGLONG block;
    DWORD code;
    const char16_t* name;
    DWORD fragment, generation, version;
  } cases[] = {
      {u"report.doc-0-1A-3", 5, 0, u"report.doc", 0, 0x1A, 3},
      {u"a-b-c-d", 5, 0, u"a", 0xB, 0xC, 0xD},
      {u"x-1-2-3z", 5, 0, u"x", 1, 2, 3},
      {u"dir/my-file-0-FFFFFFFF-10", 1, 0, u"dir/my-file", 0, 0xFFFFFFFF, 0x10},
      // Fewer than three fields: the version was read before the name ran out of fields.
      {u"report-2.doc", 5, kvcode::NoVersionSuffix, u"report-2.doc", Unknown, Unknown, 2},
      {u"a-b-c-zz", 5, kvcode::NoVersionSuffix, u"a-b-c-zz", Unknown, Unknown, Unknown},
      {u"plain", 5, kvcode::NoVersionSuffix, u"plain", Unknown, Unknown, Unknown},
      // The one object of a file carries no block number: fragment 0, version 1.
      {u"report.doc-0-1A-3", 0, 0, u"report.doc-0-1A-3", 0, Unknown, 1},
      {u"plain", 0, 0, u"plain", 0, Unknown, 1},
  };
  for (const Case& c : cases) {
    CCloudFragment f(c.object);
    CStatus s = f.Initialise(c.block, 1000, 111, 222);
    const std::string what = CString(c.object).ToUtf8() + " @" + std::to_string(c.block);
    EXPECT_EQ(s.GetErrorCode(), c.code) << what;
    if (s.Failed()) {
      EXPECT_EQ(s.GetFirstInsert(), CString(c.object)) << what;
    }
    s.Discard();
    EXPECT_EQ(f.GetName(), CString(c.name)) << what;
    EXPECT_EQ(f.m_fragment, c.fragment) << what;
    EXPECT_EQ(f.m_generation, c.generation) << what;
    EXPECT_EQ(f.m_version, c.version) << what;
    EXPECT_EQ(f.GetBlockNumber(), c.block) << what;
    EXPECT_EQ(f.GetSize(), 1000u);
    EXPECT_EQ(f.GetCreationTime(), 111u);
    EXPECT_EQ(f.GetModifiedTime(), 222u);
  }
}

TEST(CloudFragment, ArchiveNameIsUnderKernelInterfaceZero) {
  CCloudFragment f(u"x-0-1-2");
  ASSERT_TRUE(f.Initialise(9, 0, 0, 0).Succeeded());
  const CArchiveFileFragment& base = f;
  EXPECT_EQ(base.GetArchiveName().GetName(), CString(u"0/x"));
  EXPECT_FALSE(base.IsDirectory());
  EXPECT_EQ(base.GetAttributes(), 0u);
  EXPECT_FALSE(base.IsDeleted());
}

TEST(CloudDirectory, NameAndTime) {
  CCloudDirectory d(u"dir/sub/", 7, 0, 555);
  EXPECT_EQ(d.m_strName, CString(u"dir/sub"));
  EXPECT_EQ(d.m_nBlockNumber, 7u);
  EXPECT_EQ(d.m_nTime, 555u);  // no creation time: the last-modified time
  CCloudDirectory e(u"dir", 0, 444, 555);
  EXPECT_EQ(e.m_strName, CString(u"dir"));
  EXPECT_EQ(e.m_nTime, 444u);
}

struct GetOperationContext : ::testing::Test {
  KvTestSystem t;
  CVolume* volume = t.MakeVolume(u"V1");
  CObjectStore* medium = t.MakeMedium(u"bucket");
  CCloudGetOperationContext context{volume, medium};
};

TEST_F(GetOperationContext, BlocksAndProgress) {
  EXPECT_EQ(context.GetCurrentBlock(), 0u);
  context.SetCurrentBlock(12);
  context.SetCurrentBlock(7);
  ULONGLONG total = 0;
  context.GetBlockTotal(total);
  EXPECT_EQ(context.GetCurrentBlock(), 7u);
  EXPECT_EQ(total, 12u);

  ULONGLONG written = 99;
  EXPECT_EQ(context.GetLastWrittenBlock(1, 2), ~0ull);
  context.GetWrittenBlock(written, 1, 2);
  EXPECT_EQ(written, 0u);  // none written
  ASSERT_TRUE(medium->SetLastWrittenBlock(1, 40).Succeeded());
  EXPECT_EQ(context.GetLastWrittenBlock(0, 0), 40u);
  context.GetWrittenBlock(written, 0, 0);
  EXPECT_EQ(written, 40u);

  EXPECT_TRUE(context.IsSequential());
  EXPECT_FALSE(context.IsFinished());
  context.m_bFinished = true;
  EXPECT_TRUE(context.IsFinished());

  {
    CSingleLock lock(&context.m_listing.m_cs, TRUE);
    context.m_listing.m_nContinuation = 100;
    context.m_listing.m_listFragments.push_back(std::make_unique<CCloudFragment>(u"a"));
    context.m_listing.m_listFragments.push_back(std::make_unique<CCloudFragment>(u"b"));
    context.m_listing.m_listDirectories.push_back(std::make_unique<CCloudDirectory>(u"d/", 0, 0, 0));
    context.m_listing.m_mapPendingItems[CString(u"Korvane_Owner")] = CString(u"x");
  }
  EXPECT_EQ(context.GetProgress(), 104u);
}

TEST_F(GetOperationContext, CancelOfAListingThatNeverStartedDoesNotWait) {
  auto cancelled = std::async(std::launch::async, [&] { context.Cancel(); });
  const bool returned = cancelled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) context.m_listing.m_evFinished.SetEvent();  // let the stuck cancel go
  EXPECT_TRUE(returned);
  EXPECT_TRUE(context.m_listing.m_bStop.load());
}

TEST_F(GetOperationContext, CancelWaitsForAStartedListingToFinish) {
  context.m_bListingStarted = true;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    context.Cancel();
    done = true;
  });
  // Wait until the cancel is blocked on the finished event, then let the listing end.
  while (kv::WaiterCount(context.m_listing.m_evFinished.m_hObject) == 0) std::this_thread::yield();
  EXPECT_TRUE(context.m_listing.m_bStop.load());
  EXPECT_FALSE(done.load());
  context.m_listing.m_evFinished.SetEvent();
  canceller.join();
  EXPECT_TRUE(done.load());
}

TEST_F(GetOperationContext, CancelDoesNotWaitWhenTheServiceSaysSo) {
  context.m_bListingStarted = true;
  context.m_bNoCancelWait = 1;
  auto cancelled = std::async(std::launch::async, [&] { context.Cancel(); });
  const bool returned = cancelled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) context.m_listing.m_evFinished.SetEvent();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(context.m_listing.m_bStop.load());
}

}  // namespace
