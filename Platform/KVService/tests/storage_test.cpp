/*
 * Tests volumes with their catalogues, media, system files, polls, watches and the drive set, each
 * on a fresh KvTestSystem with its own data directory. Volumes append records to a catalogue file
 * and derive the next free block and the used cloud space from it. Polls follow a clock that the
 * test advances by hand, while watches run in real time. Failed statuses are discarded once their
 * code has been checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "KVService/Coding.h"
#include "KVService/Poll.h"
#include "KVService/UserFile.h"
#include "KvTestSystem.h"

namespace {

TEST(Volume, CatalogueAppendsLastBlockAndUsedSpaceOverTableStore) {
  KvTestSystem t;
  CVolume* v = t.MakeVolume(CString(u"Vol"));
  ASSERT_TRUE(v->IsCatalogueOpen());
  // Starts at a value no catalogue here gives, so the 0 below must have been written by the call.
  ULONGLONG last = 99;
  ASSERT_TRUE(v->GetCatalogueLastBlock(last).Succeeded());
  EXPECT_EQ(last, 0u);  // empty catalogue
  // The numbers are appended out of order. The next block follows the record at 9: 9 + 1 = 10 by
  // default, and 9 + 3 = 12 when the callback reports three blocks for a record.
  for (ULONGLONG b : {5ull, 2ull, 9ull}) {
    KvTestRecord r(u"0/file", b);
    ASSERT_TRUE(v->AppendCatalogue(r).Succeeded());
  }
  // The block after the last record: one block each unless the file system counts them.
  ASSERT_TRUE(v->GetCatalogueLastBlock(last).Succeeded());
  EXPECT_EQ(last, 10u);
  ASSERT_TRUE(v->GetCatalogueLastBlock(last, [](CFileListFile&) -> ULONGLONG { return 3; }).Succeeded());
  EXPECT_EQ(last, 12u);

  // Used space: bytes archived @2072 minus bytes superseded @2080 of the header.
  std::vector<BYTE> header(2096, 0);
  // The used space is taken from the catalogue's user header when UpdateCloudSpace runs, so the
  // header has to be set first. Here it is 1000 - 300 = 700.
  kvs::PutU64(&header[2072], 1000);
  kvs::PutU64(&header[2080], 300);
  ASSERT_EQ(v->GetCatalogue()->SetUserHeader(header.data(), 2096), 0u);
  ASSERT_TRUE(v->UpdateCloudSpace().Succeeded());
  EXPECT_EQ(v->GetCatalogueUsedSpace(), 700u);
  // More superseded than archived, 2000 against 1000, must give 0 and not wrap around to a huge
  // unsigned number.
  kvs::PutU64(&header[2080], 2000);
  ASSERT_EQ(v->GetCatalogue()->SetUserHeader(header.data(), 2096), 0u);
  ASSERT_TRUE(v->UpdateCloudSpace().Succeeded());
  EXPECT_EQ(v->GetCatalogueUsedSpace(), 0u);

  // The file is named by the volume-id text in the catalogue folder; reopening finds the records.
  ASSERT_TRUE(v->CloseCatalogue().Succeeded());
  EXPECT_TRUE(std::filesystem::exists(t.DataDirectory() + "/Catalogues/1234ABCD-00000001-00000000.cat"));
  ASSERT_TRUE(v->OpenCatalogue(false, false).Succeeded());
  // The same answer as before closing shows that the records were read back from the file.
  ASSERT_TRUE(v->GetCatalogueLastBlock(last).Succeeded());
  EXPECT_EQ(last, 10u);
}

TEST(Volume, RecordsThatShareTheLastBlockNumberAllCountForTheLastBlock) {
  // An empty file takes no block and carries the number of the block the next file starts at;
  // whichever of the two records the list keeps last, the next block is after the one that took
  // blocks, or the next archive would be handed blocks already given out.
  struct Record {
    // number is the block at which the file starts and blocks is how many it takes, so a record
    // ends before number + blocks. In the first case "0/big" gives 2 + 4 = 6 and "0/empty" gives 2
    // + 0 = 2, and 6 must win. In the last case the empty file starts at 6 and adds nothing.
    const char16_t* path;
    ULONGLONG number, blocks;
  };
  const std::vector<std::vector<Record>> cases = {
      {{u"0/a", 1, 1}, {u"0/empty", 2, 0}, {u"0/big", 2, 4}},
      {{u"0/a", 1, 1}, {u"0/big", 2, 4}, {u"0/empty", 2, 0}},
      {{u"0/a", 1, 1}, {u"0/big", 2, 4}, {u"0/empty", 6, 0}},
  };
  DWORD number = 0;
  for (const auto& records : cases) {
    KvTestSystem t;
    CVolume* v = t.MakeVolume(CString(u"Vol"), 1, ++number);
    // KvTestRecord is given only a path and a block number, so the callback looks up the block
    // count by path.
    std::map<std::u16string, ULONGLONG> blocks;
    for (const Record& r : records) {
      KvTestRecord record(r.path, r.number);
      blocks[r.path] = r.blocks;
      ASSERT_TRUE(v->AppendCatalogue(record).Succeeded());
    }
    ULONGLONG last = 0;
    ASSERT_TRUE(v->GetCatalogueLastBlock(last, [&](CFileListFile& r) { return blocks[r.GetPathString()]; })
                    .Succeeded());
    EXPECT_EQ(last, 6u) << number;
  }
}

TEST(Volume, CatalogueFailuresAreOsErrorsOrNoCatalogue) {
  KvTestSystem t;
  CVolume* v = t.MakeVolume(CString(u"Vol"), 1, 1, KvTestRecord::Traits(), false);
  // The volume was made without opening its catalogue and no file exists yet, so the failure is a
  // plain OS error.
  CStatus s = v->OpenCatalogue(false, false);
  EXPECT_EQ(s.GetErrorCode(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(s.GetError()->GetKind(), CError::Kind::OsError);
  s.Discard();
  KvTestRecord r(u"x", 1);
  // Appending needs an open catalogue. The error names the volume in its first insert.
  s = v->AppendCatalogue(r);
  EXPECT_EQ(s.GetErrorCode(), kvcode::NoCatalogue);
  EXPECT_EQ(s.GetFirstInsert(), CString(u"Vol"));
  s.Discard();

  // With default traits the volume has no catalogue object at all, so opening it reports
  // NoCatalogue and not a missing file.
  CVolume* bare = t.MakeVolume(CString(u"Bare"), 1, 2, CCatalogueTraits(), false);
  EXPECT_EQ(bare->GetCatalogue(), nullptr);
  s = bare->OpenCatalogue(true, false);
  EXPECT_EQ(s.GetErrorCode(), kvcode::NoCatalogue);
  s.Discard();

  // A second writer of the same catalogue is refused with the list's sharing violation.
  CVolume* w = t.MakeVolume(CString(u"W"), 2, 0);
  // Opens the same file as w, by the same folder and volume-id text, while w still has it open.
  CFileListInternal other(u"", 2096, 2, &KvTestRecord::Allocator);
  other.SetRootPath(w->GetCatalogueFolder());
  EXPECT_EQ(other.Open(w->GetIDAsString(), false), DWORD(ERROR_SHARING_VIOLATION));
}

TEST(Medium, CountersPerPartitionAndReplicasOfAVolume) {
  KvTestSystem t;
  CObjectStore* m = t.MakeMedium(CString(u"bucket-1"));
  EXPECT_EQ(m->GetTypeCode(), 17u);
  EXPECT_EQ(m->GetName(), CString(u"bucket-1"));
  // All ones means that nothing has been written. Partition 2 still answers this after partition 1
  // was set, because each partition has its own counter.
  EXPECT_EQ(m->GetLastWrittenBlock(1), ~0ull);  // none written
  ASSERT_TRUE(m->SetLastWrittenBlock(1, 12).Succeeded());
  EXPECT_EQ(m->GetLastWrittenBlock(1), 12u);
  EXPECT_EQ(m->GetLastWrittenBlock(2), ~0ull);
  m->IncrementWrittenBytes(1, 100);
  // Taking 250 from 100 stops at 0, since the counter is unsigned and would otherwise wrap.
  m->DecrementWrittenBytes(1, 250);
  EXPECT_EQ(m->GetWrittenBytes(1), 0u);
  m->ConsumeRemainingCapacity(1, 10);  // 0: not tracked, stays 0
  EXPECT_EQ(m->GetRemainingCapacity(1), 0u);
  // The capacity figure takes effect on the remaining capacity through the reset: 1000 is loaded,
  // 300 consumed leaves 700, and consuming 5000 more stops at 0.
  m->SetCapacityFigure(1, 1000);
  m->ResetRemainingCapacity(1);
  m->ConsumeRemainingCapacity(1, 300);
  EXPECT_EQ(m->GetRemainingCapacity(1), 700u);
  m->ConsumeRemainingCapacity(1, 5000);
  EXPECT_EQ(m->GetRemainingCapacity(1), 0u);
  EXPECT_EQ(m->GetFormatMarker(0), 0);
  m->MarkFormatted();
  EXPECT_EQ(m->GetFormatMarker(0), 1);
  EXPECT_EQ(m->GetFormatMarker(1), 0);
  m->SetAlertStatus(CErrorGenMessage(__FILE__, __LINE__, kvcode::CatalogueBehindMedium, m->GetName()));
  EXPECT_EQ(m->GetAlertStatus().GetErrorCode(), kvcode::CatalogueBehindMedium);

  CVolume* v = t.MakeVolume(CString(u"V"), 1, 0, KvTestRecord::Traits(), false);
  CObjectStore* m2 = t.MakeMedium(CString(u"bucket-2"));
  // Index 0 is the primary replica. Adding a medium also links it back to its volume, and an index
  // without a replica gives null.
  v->AddReplica(m, 0);
  v->AddReplica(m2, 1);
  EXPECT_EQ(v->GetPrimaryReplica(), m);
  EXPECT_EQ(v->GetReplica(1), m2);
  EXPECT_EQ(v->GetReplica(2), nullptr);
  EXPECT_EQ(m2->GetVolume(), v);
  EXPECT_EQ(t.System().GetVolumeSet().Find(v->GetID()), v);
  CVolume* dup = nullptr;
  // The new name does not help: set id and number are already taken by v, and that pair is what
  // must be unique.
  CStatus s = t.System().CreateVolume(v->GetID().GetVolumeSetID(), 0, CString(u"again"), dup);
  EXPECT_EQ(s.GetErrorCode(), kvcode::DuplicateEntry);
  s.Discard();
}

TEST(SystemFile, LivesInTheDataDirectory) {
  KvTestSystem t;
  CSystemFile f(&t.System(), CString(u"1234ABCD-00000001-00000000"), CString(u"KVB"));
  bool created = false;
  ASSERT_TRUE(f.Create(&created).Succeeded());
  EXPECT_TRUE(created);
  // Creating a file that already exists succeeds too. Only the flag tells the two cases apart.
  ASSERT_TRUE(f.Create(&created).Succeeded());
  EXPECT_FALSE(created);
  ASSERT_TRUE(f.SetFileSize(4096).Succeeded());
  ULONGLONG size = 0;
  ASSERT_TRUE(f.GetFileSize(size).Succeeded());
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(f.GetPath(), t.DataDirectory() + "/1234ABCD-00000001-00000000.KVB");
  ASSERT_TRUE(f.Delete().Succeeded());
  CStatus s = f.GetFileSize(size);
  EXPECT_EQ(s.GetOsError(), DWORD(ERROR_FILE_NOT_FOUND));
  s.Discard();
}

// A poll target that counts its runs and can queue itself again, with an event that lets the test
// wait for each run.
class CountingPollable : public CPollable {
 public:
  using CPollable::CPollable;
  // PreDestruct has to be called here, while the members used by Poll still exist. By the time a
  // base destructor runs they are gone.
  ~CountingPollable() override { PreDestruct(); }
  // The event is set last, so a test that wakes up finds the count raised and the next poll
  // already queued. Otherwise it could advance the clock before the new poll was armed.
  CStatus Poll(const std::atomic<bool>*) override {
    ++polls;
    if (rearm) AddPoll(1000, CString(u"again"));
    done.SetEvent();
    return {};
  }
  std::atomic<int> polls{0};
  bool rearm = false;
  // Auto-reset and initially unset: each successful wait consumes the signal, so the second wait
  // needs a second run.
  CEvent done{FALSE, FALSE};
};

TEST(Poll, PollsRunWhenTheManualClockReachesThemAndReArmThemselves) {
  KvTestSystem t;
  CountingPollable p(&t.System());
  p.rearm = true;
  ASSERT_TRUE(p.AddPoll(5000, CString(u"GenericS3Reconnect")).Succeeded());
  EXPECT_EQ(t.System().GetPollEngine().CountPending(CString(u"GenericS3Reconnect")), 1u);
  // One millisecond short of the 5000 asked for. The wait is in real time and gives a premature
  // poll the chance to show itself.
  t.Clock()->Advance(4999);
  EXPECT_EQ(WaitForSingleObject(p.done, 100), WAIT_TIMEOUT);
  EXPECT_EQ(p.polls.load(), 0);
  t.Clock()->Advance(1);
  ASSERT_EQ(WaitForSingleObject(p.done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(p.polls.load(), 1);
  t.Clock()->Advance(1000);
  ASSERT_EQ(WaitForSingleObject(p.done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(p.polls.load(), 2);
  // The second run has queued a third poll, and PreDestruct removes it. The destructor calls it
  // again, so a repeated call must be harmless.
  p.PreDestruct();
  EXPECT_EQ(t.System().GetPollEngine().CountPending(), 0u);
}

TEST(Watch, AWaitLongerThanTheLimitIsTracedOnceUnderItsCode) {
  KvTestSystem t;
  t.System().SetWatchLimit(20);
  {
    CSystemWatch w(&t.System(), 0x80001916);
    // Waits in steps of 10 ms, for about five seconds at most, until the watch has been traced, so
    // a slow machine does not fail the test.
    for (int i = 0; i < 500 && !t.System().GetTrace().Contains(0x80001916); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto hits = t.System().GetTrace().Find(0x80001916);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].source, CString(u"Watch"));
  { CSystemWatch quick(&t.System(), 0x80001917); }
  t.System().SetWatchLimit(60000);
  EXPECT_FALSE(t.System().GetTrace().Contains(0x80001917));
}

TEST(System, DriveSetRefusesThe128thDrive) {
  KvTestSystem t;
  // Single bytes stand in for drives, as only their addresses matter to the set. They must never
  // be used as real CDrive objects.
  std::vector<std::unique_ptr<BYTE>> fake;
  for (std::size_t i = 0; i < CSystem::MaxDrives; ++i) {
    fake.emplace_back(new BYTE(0));
    ASSERT_TRUE(t.System().AddDrive(reinterpret_cast<CDrive*>(fake.back().get())).Succeeded());
  }
  BYTE one = 0;
  CStatus s = t.System().AddDrive(reinterpret_cast<CDrive*>(&one));
  EXPECT_EQ(s.GetErrorCode(), kvcode::TooManyDrives);
  s.Discard();
  // The set still holds pointers to the bytes, and fake is destroyed before t, so it is emptied
  // here while they are still valid.
  t.System().GetDriveSet().Clear();
}

}  // namespace
