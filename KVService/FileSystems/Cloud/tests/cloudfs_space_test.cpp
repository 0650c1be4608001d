// Preparing a medium for use, the next-block counter, space, replication and media size.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "CatalogueHeader.h"
#include "Catalogue.h"
#include "CloudFragment.h"
#include "cloudfs_backend.h"

namespace {

// Stands for a block number that is not known: a medium with no last written block or a file
// system not yet prepared. The replication limit returns the same value.
constexpr ULONGLONG None = ~0ull;
constexpr DWORD Own = KvTestSystem::SystemId;

// Builds rigs of volume, medium and file system in which the end of the catalogue and the end of
// the medium are chosen separately, since most rules tested here turn on which of the two is
// ahead.
struct Space : ::testing::Test {
  KvTestSystem t;
  // Counts the rigs made in a test, so that each gets its own volume name, volume number and
  // bucket name.
  DWORD volumes = 0;

  // A volume with its catalogue open whose last block is `catalogueLast` (empty for 0): its last
  // record, one block long, sits just before it,
  // a primary medium whose last written block is `mediumLast`, and a file system for it whose
  // volume belongs to system `owner`.
  struct Rig {
    CVolume* volume;
    CObjectStore* medium;
    // Only the file system is owned by the rig. The volume and the medium come from the test
    // system and are not deleted here.
    std::unique_ptr<CTestCloudFileSystem> fs;
  };
  Rig Make(ULONGLONG catalogueLast, ULONGLONG mediumLast, DWORD owner = Own) {
    ++volumes;
    Rig r;
    r.volume = t.MakeVolume(kv::Format(u"V%u", volumes), 1, volumes);
    if (catalogueLast) {
      // With catalogueLast 10 the records sit at blocks 1 and 9. The last one is one block long,
      // so the catalogue ends at 10.
      KvTestRecord first(u"a", 1), last(u"b", catalogueLast - 1);
      EXPECT_TRUE(r.volume->AppendCatalogue(first).Succeeded());
      EXPECT_TRUE(r.volume->AppendCatalogue(last).Succeeded());
    }
    r.medium = t.MakeMedium(kv::Format(u"bucket-%u", volumes));
    // With None the medium is left untouched, so it counts as never written, which is not the same
    // setup as a last block of 0.
    if (mediumLast != None) {
      EXPECT_TRUE(r.medium->SetLastWrittenBlock(1, mediumLast).Succeeded());
    }
    r.volume->AddReplica(r.medium, 0);
    r.fs = std::make_unique<CTestCloudFileSystem>(&t.System());
    EXPECT_TRUE(r.fs->SetVolume(r.volume).Succeeded());
    // Changes only the id held by the file system. The volume keeps its own id and its catalogue.
    if (owner != Own) r.fs->SetVolumeID(CVolumeID(CVolumeSetID(CSystemID(owner), 1), volumes));
    return r;
  }
};

// The next block is normally the catalogue's end, or the primary's end if the catalogue is empty.
// A primary beyond the catalogue, 15 against 10, is refused if this system should have been the
// writer: always for its own volume, with bit 0x1 for another system's, and with bit 0x2 for owner
// 0.
TEST_F(Space, PrepareForUseCases) {
  struct Case {
    const char* what;
    ULONGLONG catalogueLast, mediumLast;
    DWORD owner, writable, state;
    bool primary;
    DWORD code;
    ULONGLONG next;
  } cases[] = {
      {"first use: empty catalogue, unwritten medium", 0, None, Own, 0, 0, true, 0, 1},
      {"empty catalogue: the primary's end", 0, 7, Own, 0, 0, true, 0, 7},
      {"empty catalogue, not the primary", 0, 7, Own, 0, 0, false, 0, 1},
      {"catalogue and medium agree", 10, 10, Own, 0, 0, true, 0, 10},
      {"medium behind the catalogue", 10, 4, Own, 0, 0, true, 0, 10},
      {"medium never written", 10, None, Own, 0, 0, true, 0, 10},
      {"medium ahead of our own catalogue", 10, 15, Own, 0, 0, true, kvcode::CatalogueBehindMedium, None},
      {"ahead, volume in state 5", 10, 15, Own, 0, 5, true, 0, 1},
      {"another system's volume, not writable", 10, 15, 0x77, 0, 0, true, 0, 10},
      {"another system's volume, bit 0x1", 10, 15, 0x77, 0x1, 0, true, kvcode::CatalogueBehindMedium, None},
      {"another system's volume, bit 0x2 only", 10, 15, 0x77, 0x2, 0, true, 0, 10},
      {"default owner, bit 0x2", 10, 15, 0, 0x2, 0, true, kvcode::CatalogueBehindMedium, None},
      {"default owner, bit 0x1 only", 10, 15, 0, 0x1, 0, true, 0, 10},
  };
  for (const Case& c : cases) {
    Rig r = Make(c.catalogueLast, c.mediumLast, c.owner);
    r.fs->m_dwWritableBuckets = c.writable;
    ASSERT_TRUE(r.volume->ConditionallyUpdateState(c.state, false).Succeeded());
    CStatus s = r.fs->PrepareForUse(r.medium, c.primary, r.volume);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.what;
    // After a refusal the next block stays unknown, so no blocks can be handed out on top of data
    // already in the store.
    EXPECT_EQ(r.fs->GetNextBlock(), c.next) << c.what;
    // The refusal raises an alert on the volume and leaves its code on the medium. In the other
    // cases the volume has no alert and the medium's code is 0.
    const bool alert = c.code == kvcode::CatalogueBehindMedium;
    EXPECT_EQ(r.volume->GetAlert(), alert) << c.what;
    EXPECT_EQ(r.medium->GetAlertStatus().GetErrorCode(), c.code) << c.what;
    if (alert) {
      EXPECT_EQ(s.GetFirstInsert(), r.medium->GetName()) << c.what;
    }
  }
}

TEST_F(Space, PrepareForUseInStateFiveKeepsAKnownNextBlock) {
  Rig r = Make(10, 10);
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  ASSERT_EQ(r.fs->GetNextBlock(), 10u);
  // Moves the medium ahead of the catalogue after a good preparation. In state 5 this gives
  // neither an alert nor a new value: the known 10 is kept, whereas an unknown next block becomes
  // 1, as in the table above.
  ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, 15).Succeeded());
  ASSERT_TRUE(r.volume->ConditionallyUpdateState(5, false).Succeeded());
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  EXPECT_EQ(r.fs->GetNextBlock(), 10u);
  EXPECT_FALSE(r.volume->GetAlert());
}

TEST_F(Space, PrepareForUseWithoutAnOpenCatalogueGoesByThePrimary) {
  Rig r = Make(10, 12);
  // With the catalogue closed there is no end to compare with, so only the medium can say where
  // writing stopped.
  ASSERT_TRUE(r.volume->CloseCatalogue().Succeeded());
  r.medium->SetWrittenBytes(1, 5000);
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, false, r.volume).Succeeded());
  // A medium that is not the primary says nothing about the volume's end, so the next block is 1
  // and no written bytes are taken over.
  EXPECT_EQ(r.fs->GetNextBlock(), 1u);
  EXPECT_EQ(r.fs->GetPrimaryWrittenBytes(), 0u);
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  // Preparing the primary afterwards still raises the next block from 1 to 12, so the order of the
  // two calls does no harm.
  EXPECT_EQ(r.fs->GetNextBlock(), 12u);
  EXPECT_EQ(r.fs->GetPrimaryWrittenBytes(), 5000u);
}

TEST_F(Space, TheNextBlockFollowsTheBlocksOfTheCataloguesLastRecord) {
  // An archive of 250 MiB at block 5 in 100 MiB blocks takes blocks 5, 6 and 7.
  // The next archive must start after them.
  constexpr ULONGLONG k100MiB = 0x6400000;
  // Uses the real cloud catalogue traits, because the length of the last record in blocks is the
  // point here.
  CVolume* volume = t.MakeVolume(u"Real", 1, 900, CloudCatalogueTraits());
  CObjectStore* medium = t.MakeMedium(u"bucket-real");
  volume->AddReplica(medium, 0);
  CTestCloudFileSystem fs(&t.System());
  ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
  fs.m_dwBlockSize = fs.m_dwBlockUploadThreshold = k100MiB;
  fs.m_dwMaxBlocksPerObject = 10000;
  // PrepareForUse reads the threshold from this setting again, so it is given here as well as in
  // the field.
  ASSERT_TRUE(t.Config().SetValue(u"TestCloud", u"Block Upload Threshold", DWORD(k100MiB)).Succeeded());

  CCatArchive archive(5, u"3/dir/big.bin", 250 * 0x100000, 250 * 0x100000, 0, 0, 0, 0, 0, 1);
  ASSERT_TRUE(volume->AppendCatalogue(archive).Succeeded());
  ASSERT_TRUE(fs.PrepareForUse(medium, true, volume).Succeeded());
  // 250 MiB is two and a half blocks of 100 MiB, rounded up to 3, and 5 + 3 = 8.
  EXPECT_EQ(fs.GetNextBlock(), 8u);
}

TEST_F(Space, PrepareForUseReadsTheUploadThresholdOfItsSection) {
  Rig r = Make(0, None);
  r.fs->m_dwBlockSize = 0x6400000;
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  EXPECT_EQ(r.fs->GetBlockUploadThreshold(), 0x6400000u);  // the block size when unset

  ASSERT_TRUE(t.Config().SetValue(u"TestCloud", u"Block Upload Threshold", DWORD(0x800000)).Succeeded());
  // The setting is read at each preparation, so a change takes effect without a new file system.
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  EXPECT_EQ(r.fs->GetBlockUploadThreshold(), 0x800000u);

  // A value of the wrong type ends the call before the next block is touched.
  Rig q = Make(10, 10);
  ASSERT_TRUE(t.Config().SetValue(u"TestCloud", u"Block Upload Threshold", CString(u"8 MiB")).Succeeded());
  CStatus s = q.fs->PrepareForUse(q.medium, true, q.volume);
  EXPECT_TRUE(s.Failed());
  s.Discard();
  // Still unknown, where a completed preparation would have given 10.
  EXPECT_EQ(q.fs->GetNextBlock(), None);
}

TEST_F(Space, AllocateBlocksHandsOutRunsFromTheNextBlock) {
  Rig r = Make(0, None);
  ULONGLONG first = 0;
  // No PrepareForUse was called: the first allocation does it because the next block is unknown.
  // An empty catalogue and an unwritten medium give 1, so the run is 1 to 3 and the next block is
  // 4.
  ASSERT_TRUE(r.fs->AllocateBlocks(r.volume, r.medium, 3, first).Succeeded());
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(r.fs->GetNextBlock(), 4u);
  ASSERT_TRUE(r.fs->AllocateBlocks(r.volume, r.medium, 2, first).Succeeded());
  EXPECT_EQ(first, 4u);
  // An empty archive gets an empty run at the present next block.
  ASSERT_TRUE(r.fs->AllocateBlocks(r.volume, r.medium, 0, first).Succeeded());
  EXPECT_EQ(first, 6u);
  EXPECT_EQ(r.fs->GetNextBlock(), 6u);
}

TEST_F(Space, AllocateBlocksReturnsAFailedPreparationAndHandsOutNothing) {
  Rig r = Make(10, 15);
  ULONGLONG first = 0;
  // The allocation prepares the volume first, finds the medium at 15 and the catalogue at 10, and
  // passes that failure on.
  CStatus s = r.fs->AllocateBlocks(r.volume, r.medium, 3, first);
  EXPECT_EQ(s.GetErrorCode(), kvcode::CatalogueBehindMedium);
  EXPECT_EQ(r.fs->GetNextBlock(), None);
}

TEST_F(Space, ConcurrentAllocationsNeverOverlap) {
  // The rig is fresh, so the threads also compete for the first preparation, not only for the
  // counter.
  Rig r = Make(0, None);
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start. Each thread appends only to its own entry, so collecting the
  // results needs no lock.
  std::vector<std::vector<std::pair<ULONGLONG, ULONGLONG>>> runs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Gives run lengths from 1 to 5 in a different order for each thread; thread 1 at step 3
        // gets 1 + 10 % 5 = 1.
        const ULONGLONG count = 1 + (i * 7 + j) % 5;
        ULONGLONG first = 0;
        ASSERT_TRUE(r.fs->AllocateBlocks(r.volume, r.medium, count, first).Succeeded());
        runs[i].emplace_back(first, count);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<ULONGLONG, ULONGLONG>> all;
  for (auto& v : runs) all.insert(all.end(), v.begin(), v.end());
  // Sorted by first block, each run must begin exactly where the one before ended. This finds gaps
  // as well as overlaps.
  std::sort(all.begin(), all.end());
  ULONGLONG expected = 1;
  for (auto& [first, count] : all) {
    ASSERT_EQ(first, expected);
    expected += count;
  }
  EXPECT_EQ(r.fs->GetNextBlock(), expected);
}

TEST_F(Space, SetLastWrittenBlockRaisesTheNextBlockOnly) {
  Rig r = Make(0, None);
  // Sets the medium's last block, but an unknown next block stays unknown. Taking 20 over directly
  // would skip the checks that preparation makes.
  ASSERT_TRUE(r.fs->SetLastWrittenBlock(r.medium, 20).Succeeded());
  EXPECT_EQ(r.medium->GetLastWrittenBlock(1), 20u);
  EXPECT_EQ(r.fs->GetNextBlock(), None);  // not yet known: prepared on first use
  ULONGLONG first = 0;
  ASSERT_TRUE(r.fs->AllocateBlocks(r.volume, r.medium, 1, first).Succeeded());
  // The allocation prepares on demand. The catalogue is empty, so the primary's 20 becomes the
  // first block.
  EXPECT_EQ(first, 20u);
  ASSERT_TRUE(r.fs->SetLastWrittenBlock(r.medium, 30).Succeeded());
  EXPECT_EQ(r.fs->GetNextBlock(), 30u);
  ASSERT_TRUE(r.fs->SetLastWrittenBlock(r.medium, 25).Succeeded());
  EXPECT_EQ(r.fs->GetNextBlock(), 30u);
  // The medium takes the lower number as given, while the next block stays at 30 so that no block
  // is handed out twice.
  EXPECT_EQ(r.medium->GetLastWrittenBlock(1), 25u);
}

TEST_F(Space, ReservationsAndFreeSpace) {
  Rig r = Make(0, None);
  t.System().GetTrace().Clear();
  ASSERT_TRUE(r.fs->Reserve(30).Succeeded());
  ASSERT_TRUE(r.fs->Reserve(20).Succeeded());
  ASSERT_TRUE(r.fs->Release(r.volume, 20).Succeeded());
  // 30 + 20 - 20 leaves 30 reserved, and the free space figures below count on that.
  EXPECT_EQ(r.fs->ReservedBytes(), 30u);
  auto reserved = t.System().GetTrace().Find(0x40080258);
  // Each reservation leaves one trace entry with the amount as decimal text, under the name of the
  // file system's section.
  ASSERT_EQ(reserved.size(), 2u);
  EXPECT_EQ(reserved[0].inserts.at(0), CString(u"30"));
  EXPECT_EQ(reserved[0].source, CString(u"TestCloud"));
  EXPECT_EQ(t.System().GetTrace().Find(0x40080259).at(0).inserts.at(0), CString(u"20"));

  r.fs->IncrementPendingReservations();
  r.fs->IncrementPendingReservations();
  r.fs->DecrementPendingReservations(r.volume);
  EXPECT_EQ(r.fs->GetPendingReservations(), 1u);

  struct Case {
    // Free space is the capacity less the 30 reserved bytes and less what the primary was known to
    // hold but the medium does not show yet. For 100, 50 and 40 that is 100 - 30 - 10 = 60. The
    // result stops at 0: in the fifth case 80 bytes are missing and only 70 are left.
    ULONGLONG capacity, primary, written, expected;
  } cases[] = {
      {100, 50, 40, 60},   // 10 bytes the primary no longer shows
      {100, 50, 50, 70},
      {100, 50, 60, 70},
      {100, 0, 0, 70},
      {100, 120, 40, 0},   // more missing than free
      {30, 0, 0, 0},       // all of it reserved
      {20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    r.medium->SetRemainingCapacity(1, c.capacity);
    r.fs->SetPrimaryWrittenBytes(c.primary);
    r.medium->SetWrittenBytes(1, c.written);
    // Cleared for each case, so that exactly one entry from this query is found.
    t.System().GetTrace().Clear();
    EXPECT_EQ(r.fs->FreeSpace(r.volume), c.expected) << c.capacity << " " << c.primary << " " << c.written;
    auto traced = t.System().GetTrace().Find(0x4008025A);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].inserts.at(0), kv::Format(u"%I64u", c.expected));
  }

  // More released than reserved leaves nothing reserved.
  ASSERT_TRUE(r.fs->Release(r.volume, 1000).Succeeded());
  EXPECT_EQ(r.fs->ReservedBytes(), 0u);

  CVolume* bare = t.MakeVolume(u"no replica", 9, 9);
  // Without a replica there is no medium to ask for its capacity, and the answer is 0.
  EXPECT_EQ(r.fs->FreeSpace(bare), 0u);
}

TEST_F(Space, ObjectCountAndUsedSpaceComeFromTheCatalogueHeader) {
  Rig r = Make(0, None);
  CCatalogueHeader h;
  h.SetVersionsArchived(7);
  h.SetVersionsSuperseded(3);
  h.SetBytesArchived(1000);
  h.SetBytesSuperseded(400);
  CFileListInternal* list = r.volume->GetCatalogue();
  ASSERT_EQ(list->SetUserHeader(h.Data(), DWORD(CCatalogueHeader::Size)), 0u);
  // Called after the header is written and before the used space is read. The object count needs
  // no such call, as the second header below shows.
  ASSERT_TRUE(r.volume->UpdateCloudSpace().Succeeded());
  // Live versions are those archived less those superseded, 7 - 3 = 4. The bytes follow the same
  // rule, 1000 - 400 = 600.
  EXPECT_EQ(r.fs->ObjectCount(r.volume), 4u);
  EXPECT_EQ(r.fs->CloudSpaceUsed(r.volume), 600u);

  h.SetVersionsSuperseded(9);  // damaged counters: no live version, not a wrapped count
  ASSERT_EQ(list->SetUserHeader(h.Data(), DWORD(CCatalogueHeader::Size)), 0u);
  EXPECT_EQ(r.fs->ObjectCount(r.volume), 0u);

  ASSERT_TRUE(r.volume->CloseCatalogue().Succeeded());
  // A closed catalogue gives a count of 0, not an error.
  EXPECT_EQ(r.fs->ObjectCount(r.volume), 0u);
}

TEST_F(Space, ReplicationQueries) {
  Rig r = Make(10, 10);
  CObjectStore* replica = t.MakeMedium(u"replica");
  r.volume->AddReplica(replica, 1);

  struct Case {
    // The catalogue ends at 10, so a replica needs work while its last block is below 10. A
    // replica that was never written counts as behind, although None is the largest number.
    ULONGLONG last;
    bool required;
  } required[] = {{5, true}, {9, true}, {10, false}, {11, false}, {0, true}, {None, true}};
  for (const Case& c : required) {
    ASSERT_TRUE(replica->SetLastWrittenBlock(1, c.last).Succeeded());
    EXPECT_EQ(r.fs->GetReplicationRequired(r.volume, replica), c.required) << c.last;
  }
  Rig closed = Make(10, 10);
  ASSERT_TRUE(closed.volume->CloseCatalogue().Succeeded());
  // Without an open catalogue there is no end to compare the medium with, so no replication is
  // asked for.
  EXPECT_FALSE(closed.fs->GetReplicationRequired(closed.volume, closed.medium));

  // Cost: what the primary holds beyond the replica.
  r.medium->SetWrittenBytes(1, 1000);
  // Loads the primary's written bytes, 1000, into the file system. The costs below are measured
  // against that figure.
  ASSERT_TRUE(r.fs->PrepareForUse(r.medium, true, r.volume).Succeeded());
  replica->SetWrittenBytes(1, 400);
  ASSERT_TRUE(replica->SetLastWrittenBlock(1, 6).Succeeded());
  // The context notes the replica's state at this moment, 400 bytes and block 6. The caller owns
  // it.
  std::unique_ptr<CReplicationContext> context(r.fs->NewReplicationContext(replica));
  auto* cloud = dynamic_cast<CCloudReplicationContext*>(context.get());
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->m_nWrittenBytes, 400u);
  EXPECT_EQ(cloud->m_nLastWrittenBlock, 6u);
  replica->SetWrittenBytes(1, 700);
  // With a context the cost uses the noted 400 bytes, 1000 - 400 = 600, although the replica now
  // holds 700. Without one it uses the present figure, 1000 - 700 = 300.
  EXPECT_EQ(r.fs->GetReplicationCost(replica, context.get()), 600u);
  EXPECT_EQ(r.fs->GetReplicationCost(replica, nullptr), 300u);
  replica->SetWrittenBytes(1, 1500);
  // A replica that holds more than the primary costs nothing; the difference must not wrap.
  EXPECT_EQ(r.fs->GetReplicationCost(replica, nullptr), 0u);
  EXPECT_EQ(r.fs->GetReplicationLimit(r.volume), None);
}

TEST_F(Space, LastWrittenBlocksAndReplicaRanking) {
  Rig r = Make(0, 0);
  CObjectStore* b = t.MakeMedium(u"b");
  EXPECT_EQ(r.fs->GetLastWrittenBlock(r.medium), 1u);  // 0 counts as 1
  ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, 7).Succeeded());
  EXPECT_EQ(r.fs->GetLastWrittenBlock(r.medium), 7u);

  // The result is 1 if the first medium is further on, -1 if the second is, and 0 if they are
  // level. A medium never written ranks as 0, so None against 0 is level and 4 beats None.
  struct Case {
    ULONGLONG a, b;
    int expected;
  } cases[] = {{5, 3, 1}, {3, 3, 0}, {3, 5, -1}, {None, 3, -1}, {None, 0, 0}, {4, None, 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, c.a).Succeeded());
    ASSERT_TRUE(b->SetLastWrittenBlock(1, c.b).Succeeded());
    EXPECT_EQ(r.fs->GetMostUpToDateReplica(r.medium, b), c.expected) << c.a << " " << c.b;
  }
  EXPECT_TRUE(r.fs->MoreRecent(5, 4));
  // Equal block numbers are not more recent.
  EXPECT_FALSE(r.fs->MoreRecent(4, 4));
}

// Fails to compute its size, which is how Contains comes to a fragment whose block count it cannot
// know.
class FailingSizeFile : public CFragmentFile {
 public:
  using CFragmentFile::CFragmentFile;
  CStatus ComputeFragmentFileSize(ULONGLONG&) override { return CErrorNumber::OsError(__FILE__, __LINE__, 5); }
};

// Contains works out the fragment's last block from its start and size. It answers true once that
// block lies before the medium's last written block, or while a container has it in flight.
TEST_F(Space, Contains) {
  Rig r = Make(0, None);
  r.fs->m_dwBlockSize = 0x100000;
  r.fs->m_dwMaxBlocksPerObject = 10000;
  auto* container = new CTestContainer(&t.System());
  // The raw pointer is handed to the system and not deleted here.
  t.System().AdoptMedium(container);
  CFragmentFile file(u"3\\f", 0, 1, 1);
  file.SetByteCount(0x300000);  // three blocks: 10, 11, 12
  _KV_FRAGMENT_INFO info;

  info.StartBlock = 0;
  // With a start block of 0 there is no run to compare, and the flags decide: 0x04 counts as
  // contained, 0x03 does not.
  info.Flags = 0x04;
  EXPECT_TRUE(r.fs->Contains(container, &file, info));
  info.Flags = 0x03;
  EXPECT_FALSE(r.fs->Contains(container, &file, info));

  info.StartBlock = 10;
  struct Case {
    // The last written block is one past the data, so blocks 10 to 12 need 13. At 12 the
    // fragment's last block is still missing, unless it is being uploaded.
    ULONGLONG last;
    bool inFlight;
    bool expected;
  } cases[] = {{13, false, true}, {12, false, false}, {12, true, true}, {None, false, false}, {None, true, true}};
  for (const Case& c : cases) {
    // A new container for each case, so that no last block or upload in flight carries over.
    CTestContainer* m = new CTestContainer(&t.System());
    t.System().AdoptMedium(m);
    if (c.last != None) {
      ASSERT_TRUE(m->SetLastWrittenBlock(1, c.last).Succeeded());
    }
    if (c.inFlight) {
      // Only block 12, the fragment's last, is marked. That is enough for a true answer even on a
      // medium with no last written block.
      ASSERT_TRUE(m->BeginBlockUpload(12).Succeeded());
    }
    EXPECT_EQ(r.fs->Contains(m, &file, info), c.expected) << c.last << " " << c.inFlight;
  }
  // A plain object store has no in-flight map to ask.
  ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, 13).Succeeded());
  EXPECT_TRUE(r.fs->Contains(r.medium, &file, info));

  FailingSizeFile broken(u"3\\g", 0, 1, 1);
  // The size failure comes back as not contained, since the caller gets no status.
  EXPECT_FALSE(r.fs->Contains(r.medium, &broken, info));

  // A fragment near 2^64 bytes: 0xFFFFFFFF-byte blocks, 2^32 + 1 of them, the last at
  // 10 + 2^32. Its block count must not wrap to 0 and make it look written.
  CFragmentFile huge(u"3\\h", 0, 1, 1);
  huge.SetByteCount(~0ull);
  // 11 is what a count cut to 32 bits would ask for, because 2^32 + 1 becomes 1. The second value
  // is one short of the real end, 11 + 2^32, which is accepted below.
  for (const ULONGLONG written : {ULONGLONG(11), ULONGLONG(10 + 0x100000000ull)}) {
    ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, written).Succeeded());
    EXPECT_FALSE(r.fs->Contains(r.medium, &huge, info)) << written;
  }
  ASSERT_TRUE(r.medium->SetLastWrittenBlock(1, 11 + 0x100000000ull).Succeeded());
  EXPECT_TRUE(r.fs->Contains(r.medium, &huge, info));
}

// The operation's kind decides what it takes on the medium: nothing, one block without bytes, or a
// number worked out from its length or size. Kinds with no media size give NotSupported.
TEST_F(Space, MediaSizeByOperationKind) {
  Rig r = Make(0, None);
  r.fs->m_dwBlockUploadThreshold = 0x6400000;
  r.fs->m_dwBlockSize = 0x6400000;
  r.fs->m_dwMaxBlocksPerObject = 10000;
  auto* op = static_cast<CCloudFileSystemOperation*>(
      r.fs->NewOperation(CPriority(), CResourceAffinity(), r.volume, refcnt_ptr<CCachedRequestOperation>()));

  struct Case {
    DWORD kind;
    // Archives, kind 4, are measured by length and syncs, kind 20, by size. The archive count is
    // rounded up, so two blocks and one byte take 3. The sync count is rounded down, so five
    // blocks and 7 bytes give 5, with no bytes reported.
    ULONGLONG length, size;
    DWORD code;
    ULONGLONG blocks, bytes;
  } cases[] = {
      {0, 5, 5, 0, 0, 0},
      {3, 0, 0, 0, 1, 0},
      {12, 0, 0, 0, 1, 0},
      {13, 0, 0, 0, 1, 0},
      {15, 0, 0, 0, 1, 0},
      {19, 0, 0, 0, 1, 0},
      {4, 0, 0, 0, 0, 0},                               // an empty archive takes no block
      {4, 0x6400000, 0, 0, 1, 0x6400000},
      {4, 0x6400000 * 2 + 1, 0, 0, 3, 0x6400000 * 2 + 1},
      {4, 0x100001, 0, 0, 1, 0x100001},                 // below the threshold: one block
      {4, ~0ull, 0, 0, 0x100000001, ~0ull},             // 0xFFFFFFFF-byte blocks, no wrap
      {20, 0, 0x6400000 * 5 + 7, 0, 5, 0},
      {1, 0, 0, kvcode::NotSupported, 0, 0},
      {7, 0, 0, kvcode::NotSupported, 0, 0},
      {21, 0, 0, kvcode::NotSupported, 0, 0},
  };
  for (const Case& c : cases) {
    op->SetKind(c.kind);
    op->m_nLength = c.length;
    op->m_nSize = c.size;
    // The starting values differ from the expected results, so each output must really be written
    // on success, the flag included.
    ULONGLONG blocks = 99, bytes = 99;
    bool flag = true;
    CStatus s = r.fs->GetMediaSize(r.medium, *op, blocks, bytes, flag);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.kind;
    if (s.Succeeded()) {
      EXPECT_EQ(blocks, c.blocks) << c.kind << " " << c.length;
      EXPECT_EQ(bytes, c.bytes) << c.kind;
      EXPECT_FALSE(flag);
    }
    s.Discard();
  }

  // Sync counts in the medium's block size when the volume's is not known, and in nothing
  // when neither is.
  r.fs->m_dwBlockSize = 0;
  op->SetKind(20);
  op->m_nSize = 0x300000;
  ULONGLONG blocks = 99, bytes = 0;
  bool flag = false;
  r.medium->SetBlockSize(0x100000);
  ASSERT_TRUE(r.fs->GetMediaSize(r.medium, *op, blocks, bytes, flag).Succeeded());
  EXPECT_EQ(blocks, 3u);
  // With both sizes 0 the count must be 0; dividing by the block size here would end the process.
  r.medium->SetBlockSize(0);
  ASSERT_TRUE(r.fs->GetMediaSize(r.medium, *op, blocks, bytes, flag).Succeeded());
  EXPECT_EQ(blocks, 0u);
  op->Release();
}

TEST_F(Space, MediumTypeAndTransferBuffers) {
  CTestCloudFileSystem fs(&t.System());
  // 0 means that the medium is accepted. The refusal for the other type comes back as an error
  // code, not as a status object.
  EXPECT_EQ(fs.IncompatibleMedium(t.MakeMedium(u"cloud", u"Other", 17)), 0u);
  EXPECT_EQ(fs.IncompatibleMedium(t.MakeMedium(u"tape", u"Test", 8)), 0xC0001B73u);
  fs.m_dwReadTransferSize = 0x2000000;
  t.System().SetTransferBufferSectorCount(4096);
  // Only kind 8 among those tried uses the read transfer size. The others get the system's buffer,
  // 4096 sectors of 512 bytes, which is 2 MiB.
  EXPECT_EQ(fs.GetTransferBufferSize(8), 0x2000000u);
  EXPECT_EQ(fs.GetTransferBufferSize(7), 4096u * 512);
  EXPECT_EQ(fs.GetTransferBufferSize(4), 4096u * 512);
  EXPECT_TRUE(fs.DeferredWriteEnabled());
  // An archive reserves the bytes it is given, while creating a directory reserves none.
  EXPECT_EQ(fs.ArchiveAllocationBytes(nullptr, 0, 1234), 1234u);
  EXPECT_EQ(fs.CreateDirectoryAllocationBytes(nullptr, 0, 1234), 0u);
}

TEST_F(Space, CatalogueRecordBlocksIsAWholeCeilingUpToTheLargestSizes) {
  CTestCloudFileSystem fs(&t.System());
  fs.m_dwBlockSize = 0x100000;
  fs.m_dwMaxBlocksPerObject = 10000;
  for (const ULONGLONG length : {0ull, 1ull, 0x100000ull, 0x100001ull, 0xFFFFFFFFFFFFFull, ~0ull - 0x100000,
                                 ~0ull - 1, ~0ull}) {
    SCOPED_TRACE(length);
    CCatArchive record(1, u"0/f", length, length, 0, 0, 0, 0, 1, 1);
    ASSERT_EQ(record.GetFragmentSize(), length);
    // 128-bit arithmetic, because for lengths near 2^64 the product of blocks and block size would
    // overflow 64 bits and hide a wrong count.
    const unsigned __int128 b = fs.GetBlockSize(length);
    ASSERT_NE(b, 0u);
    const unsigned __int128 blocks = fs.CatalogueRecordBlocks(record);
    // The fewest blocks of b bytes that hold length bytes.
    EXPECT_GE(blocks * b, length);
    // Skipped for length 0, where a count of 0 less 1 would wrap.
    if (length) {
      EXPECT_LT((blocks - 1) * b, length);
    }
  }
}

// A rebuild walks the catalogue by turning records back into operations and asking their media
// size: every record of the event log must come back as the kind it stands for and count the
// very blocks the catalogue's own end counts for it.
TEST_F(Space, CatalogueRecordsBecomeOperationsThatCountTheirBlocksAsTheCatalogueDoes) {
  t.MakeVolume(u"Cloud", 1, 99, CloudCatalogueTraits());
  CTestCloudFileSystem fs(&t.System());
  // Blocks of 1 MiB from a threshold of 1 MiB make the 0x100001-byte fragment take two blocks, so
  // an archive does not simply count as one.
  fs.m_dwBlockUploadThreshold = 0x100000;
  fs.m_dwBlockSize = 0x100000;
  fs.m_dwMaxBlocksPerObject = 10000;
  CObjectStore* medium = t.MakeMedium(u"bucket");

  CCatArchive oneFragment(40, u"3/dir/file", 0x100001, 0x100001, 0, 0x1234, 0, 0, 5, 6);
  CCatArchive secondFragment(43, u"0/big", 0x500000, 0x400000, 0, 0, 0, 1, 1, 1);
  CCatArchive empty(47, u"0/empty", 0, 0, 0, 0, 0, 0, 1, 1);
  CCatSync sync(0, 50, 0x300000, 7);
  CCatRename rename(51, 2, u"old", u"/new", 1, 1, 1, 2);
  CCatDelete deleted(52, 2, u"x", 1, 1);
  // File and directory security share one record type. This one carries 0 and real generation and
  // version numbers, the next one 0x80 and ~0u, and they must come back as two different kinds.
  CCatSecurityDescriptor fileSecurity(0, 53, 2, u"f", 1, 1, 4, 0, nullptr);
  CCatSecurityDescriptor directorySecurity(0x80, 54, 2, u"d", ~0u, ~0u, 4, 0, nullptr);
  CCatCreateDirectory mkdir(55, 2, u"d", 0);
  CCatRenameDirectory mvdir(56, 2, u"d", u"/e");
  CCatDeleteDirectory rmdir(57, 2, u"e");
  struct Case {
    CCatalogueItem* record;
    DWORD kind;
  } cases[] = {{&oneFragment, kvkind::Archive},       {&secondFragment, kvkind::Archive},
               {&empty, kvkind::Archive},             {&sync, kvkind::Sync},
               {&rename, kvkind::Rename},             {&deleted, kvkind::Delete},
               {&fileSecurity, kvkind::SetSecurity},  {&directorySecurity, kvkind::SetDirectorySecurity},
               {&mkdir, kvkind::CreateDirectory},     {&mvdir, kvkind::RenameDirectory},
               {&rmdir, kvkind::DeleteDirectory}};
  for (const Case& c : cases) {
    // Each record has its own block number, so it is enough to name the one that failed.
    SCOPED_TRACE(c.record->GetBlockNumber());
    CArchiveFileSystemOperation* op = nullptr;
    ASSERT_TRUE(CArchiveFileSystemOperation::CreateFromCatalogueItem(&t.System(), *c.record, 0, nullptr, &op).Succeeded());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->GetKind(), c.kind);
    EXPECT_EQ(op->m_nBlockNumber, c.record->GetBlockNumber());
    ULONGLONG blocks = 99, bytes = 0;
    bool flag = false;
    ASSERT_TRUE(fs.GetMediaSize(medium, *op, blocks, bytes, flag).Succeeded());
    // One count comes from the operation and the other straight from the record. If they differed,
    // a rebuild would expect the following record at the wrong block.
    EXPECT_EQ(blocks, fs.CatalogueRecordBlocks(*c.record));
    op->Release();
  }

  CArchiveFileSystemOperation* op = nullptr;
  ASSERT_TRUE(CArchiveFileSystemOperation::CreateFromCatalogueItem(&t.System(), oneFragment, 0, nullptr, &op).Succeeded());
  // The number before the first slash of 3/dir/file becomes the kernel interface, and the rest is
  // the file name.
  EXPECT_EQ(op->m_nKernelInterface, 3u);
  EXPECT_EQ(op->AnchoredFileName(), CString(u"dir/file"));
  EXPECT_EQ(op->m_nFileSize, 0x100001u);  // one fragment: the file is as long as it
  EXPECT_EQ(op->m_nFragmentSize, 0x100001u);
  EXPECT_EQ(op->m_nGeneration, 5u);
  EXPECT_EQ(op->m_nVersion, 6u);
  EXPECT_EQ(op->m_nCreationTime, 0x1234u);
  op->Release();
  ASSERT_TRUE(CArchiveFileSystemOperation::CreateFromCatalogueItem(&t.System(), rename, 0, nullptr, &op).Succeeded());
  EXPECT_EQ(op->m_nKernelInterface, 2u);
  EXPECT_EQ(op->AnchoredFileName(), CString(u"old"));
  EXPECT_EQ(op->AnchoredTargetName(), CString(rename.GetNewPath()));
  op->Release();

  // A directory node of the name index is no operation of the log.
  CCatDirectory node(u"2/d", 0);
  // op still holds the address of the operation released just above, so the failing call has to
  // set it to null for the caller not to use it.
  const CStatus s = CArchiveFileSystemOperation::CreateFromCatalogueItem(&t.System(), node, 0, nullptr, &op);
  EXPECT_EQ(s.GetErrorCode(), kvcode::BadRecord);
  EXPECT_EQ(op, nullptr);
}

TEST_F(Space, AListedFragmentBecomesAnArchiveOperationOfTheFileSystemsVolume) {
  Rig r = Make(0, None);
  // The last three parts are read from the end, so the dash inside my-file stays in the name. They
  // are fragment 1, generation 1A in hexadecimal, which is 26, and version 3.
  CCloudFragment fragment(u"dir/my-file-1-1A-3");
  ASSERT_TRUE(fragment.Initialise(77, 0x2345, 111, 222).Succeeded());
  CArchiveFileSystemOperation* op = nullptr;
  // The file system is passed in so that it makes the operation. That is why the result has the
  // cloud type and already carries the volume.
  ASSERT_TRUE(CArchiveFileSystemOperation::CreateFromArchiveFileFragment(&t.System(), fragment, r.fs.get(), &op).Succeeded());
  ASSERT_NE(op, nullptr);
  EXPECT_NE(dynamic_cast<CCloudFileSystemOperation*>(op), nullptr);
  EXPECT_EQ(op->GetKind(), kvkind::Archive);
  EXPECT_EQ(op->GetVolume(), r.volume);
  EXPECT_EQ(op->GetResource(0), r.fs.get());
  EXPECT_EQ(op->m_nKernelInterface, 0u);
  EXPECT_EQ(op->AnchoredFileName(), CString(u"dir/my-file"));
  EXPECT_EQ(op->m_nBlockNumber, 77u);
  EXPECT_EQ(op->m_nLength, 0x2345u);
  EXPECT_EQ(op->m_nFileSize, 0x2345u);
  EXPECT_EQ(op->m_nFragmentSize, 0x2345u);
  EXPECT_EQ(op->m_nFragmentNumber, 1u);
  EXPECT_EQ(op->m_nGeneration, 0x1Au);
  EXPECT_EQ(op->m_nVersion, 3u);
  EXPECT_EQ(op->m_nCreationTime, 111u);
  EXPECT_EQ(op->m_nModifiedTime, 222u);
  op->Release();

  // An archive name that does not begin with a kernel interface number is refused.
  struct CLooseFragment : CArchiveFileFragment {
    CLooseFragment() : CArchiveFileFragment(0, 1, 1) {}
    CFileName GetArchiveName() const override { return CFileName(u"no-number/x"); }
    ULONGLONG GetBlockNumber() const override { return 1; }
    ULONGLONG GetSize() const override { return 1; }
    ULONGLONG GetCreationTime() const override { return 0; }
    ULONGLONG GetModifiedTime() const override { return 0; }
  } loose;
  // op again holds the address of a released operation and must be null after the failure.
  const CStatus s = CArchiveFileSystemOperation::CreateFromArchiveFileFragment(&t.System(), loose, r.fs.get(), &op);
  EXPECT_EQ(s.GetErrorCode(), kvcode::BadRecord);
  EXPECT_EQ(op, nullptr);
}

// A file system of another type asked for a media size works on the volume for that call only:
// the volume keeps its own file system before, during and after.
TEST_F(Space, ALentVolumeKeepsItsOwnFileSystem) {
  Rig r = Make(0, None);
  r.medium->SetBlockSize(0x100000);
  {
    CTestCloudFileSystem temporary(&t.System());
    // Sets the volume and its id in the temporary file system only. SetVolume is not used here, as
    // the volume's link must keep pointing to r.fs.
    temporary.LendVolume(r.volume);
    EXPECT_EQ(temporary.GetVolume(), r.volume);
    EXPECT_EQ(temporary.GetVolumeID(), r.volume->GetID());
    EXPECT_EQ(r.volume->GetFileSystem(), r.fs.get());
    auto* op = temporary.NewOperation(CPriority(), CResourceAffinity(), r.volume, {});
    op->SetKind(kvkind::Sync);
    op->m_nSize = 0x300000;
    ULONGLONG blocks = 0, bytes = 0;
    bool flag = false;
    ASSERT_TRUE(temporary.GetMediaSize(r.medium, *op, blocks, bytes, flag).Succeeded());
    // The temporary file system was given no block size, so the medium's 0x100000 is used and
    // 0x300000 gives 3.
    EXPECT_EQ(blocks, 3u);
    // Released inside the block, because the operation refers to the temporary file system, which
    // ends with it.
    op->Release();
  }
  // Checked after the temporary file system is destroyed, since its destructor must not clear the
  // volume's link either.
  EXPECT_EQ(r.volume->GetFileSystem(), r.fs.get());
}

}  // namespace
