// Routing of drive operations to the drive that holds a medium, with mounts on demand: which
// drive is chosen, what a routed operation leaves in the medium, and what happens when no
// connection is free or several routings race for the same free connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "KVService/CartridgeOperation.h"
#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/Medium.h"
#include "KVService/Volume.h"
#include "KVService/WriteBlocksOperation.h"
#include "KvTestSystem.h"

namespace {

constexpr DWORD kDriveDefault = 4096;

// A connection whose mount can be held back, counts what it is asked and answers the last
// written block it is given.
class CStandInLink : public CObjectConnection {
 public:
  CStandInLink(CSystem* system, BYTE number) : CObjectConnection(system, number) {}
  CString GetTypeName() override { return CString(u"StandInLink"); }
  CString GetTraceName() const override { return CString(u"StandInLink"); }
  CStatus GetDefaultBlockSize(DWORD& size) override {
    size = kDriveDefault;
    return {};
  }
  CStatus GetDefaultBlockSize(CMedium*, DWORD& size) override { return GetDefaultBlockSize(size); }

  CStatus OpMount(COperation& op) override {
    ++mounts;
    {
      std::unique_lock<std::mutex> lock(gateMutex);
      gateCv.wait(lock, [&] { return !holdMounts; });
    }
    if (failMount) return CErrorGenMessage(__FILE__, __LINE__, kvcode::DeviceNotReady);
    return CObjectConnection::OpMount(op);
  }
  CStatus OpReadLastWrittenBlock(COperation& op) override {
    auto& driveOp = dynamic_cast<CDriveOperation&>(op);
    CStatus s = driveOp.GetMedium()->SetLastWrittenBlock(driveOp.GetPartition(), lastWritten);
    op.Complete(s);
    return {};
  }
  CStatus OpCartridgeOperation(COperation& op) override {
    lastOpcode = dynamic_cast<CCartridgeOperation&>(op).GetOpcode();
    op.Complete({});
    return {};
  }
  CStatus OpWriteBlocks(COperation& op) override {
    auto& write = dynamic_cast<CWriteBlocksOperation&>(op);
    lastWrite = {write.GetMedium(), write.GetPartition(), write.GetFirstBlock()};
    op.Complete({});
    return {};
  }
  CStatus MediumBlockSize(DWORD& size) override {
    if (ownSetting) {
      size = ownSetting;
      return {};
    }
    return CObjectConnection::MediumBlockSize(size);
  }

  void Release() {
    std::lock_guard<std::mutex> lock(gateMutex);
    holdMounts = false;
    gateCv.notify_all();
  }

  std::atomic<int> mounts{0};
  bool failMount = false;
  bool holdMounts = false;
  DWORD ownSetting = 0;
  ULONGLONG lastWritten = 0;
  std::atomic<DWORD> lastOpcode{0};
  struct {
    CMedium* medium;
    DWORD partition;
    ULONGLONG firstBlock;
  } lastWrite{};
  std::mutex gateMutex;
  std::condition_variable gateCv;
};

// A store type with a default block size of its own.
class CStandInStore : public CObjectStore {
 public:
  CStandInStore(CSystem* system, DWORD defaultBlockSize)
      : CObjectStore(system, CMediumType(CString(u"Test"), CMediumType::Cloud)), m_default(defaultBlockSize) {}
  DWORD GetDefaultBlockSize() override { return m_default; }

 private:
  DWORD m_default;
};

// One changer with `drives` connections and a volume "V1" whose replica 0 lives in the changer.
class Routing : public ::testing::Test {
 protected:
  void Build(int drives, CObjectStore* replica = nullptr) {
    for (int i = 0; i < drives; ++i) {
      links.push_back(std::make_unique<CStandInLink>(&t.System(), BYTE(i)));
      ASSERT_TRUE(t.System().AddDrive(links.back().get()).Succeeded());
      changer.GetDriveGroup().Add(links.back().get());
    }
    volume = t.MakeVolume(u"V1");
    medium = replica ? replica : t.MakeMedium(u"bucket-1");
    if (replica) t.System().AdoptMedium(replica);
    Place(medium);
    volume->AddReplica(medium, 0);
  }
  void Place(CMedium* m) {
    m->SetLocation(CMedium::CLocation(&changer, 0));
    changer.GetMediaSet().Add(m);
  }
  CStatus Mount(CStandInLink& link, CMedium* m) {
    return t.System().GetScheduler().Process(new CDriveOperation(&link, CDriveOperation::Mount, m)).AwaitCompletion();
  }
  CStatus MediumOperation(CMedium* m, DWORD code = 0) {
    _KV_MEDIUM_OPERATION request;
    request.Code = code;
    return m->MediumOperationOperation(request, CPriority(), CResourceAffinity(), t.System().GetScheduler())
        .AwaitCompletion();
  }
  void TearDown() override {
    for (auto& l : links) l->Release();
    changer.GetDriveGroup().DismountAll(nullptr).Ignored();
    t.System().GetScheduler().WaitIdle(10000);
  }

  KvTestSystem t;
  CChanger changer{&t.System(), 0};
  std::vector<std::unique_ptr<CStandInLink>> links;
  CVolume* volume = nullptr;
  CMedium* medium = nullptr;
  COperation caller;
};

TEST_F(Routing, MountsOnTheFreeConnectionOnceAndRoutesLaterOperationsToIt) {
  Build(2);
  CObjectStore* other = t.MakeMedium(u"bucket-2");
  Place(other);
  ASSERT_TRUE(Mount(*links[0], other).Succeeded());
  links[1]->lastWritten = 77;

  ASSERT_TRUE(volume->GetBlockSizeOperation(caller, 0, 1).AwaitCompletion().Succeeded());
  EXPECT_EQ(links[1]->GetMedium(), medium);
  EXPECT_EQ(links[0]->GetMedium(), other);
  EXPECT_EQ(medium->GetBlockSize(), kDriveDefault);

  ASSERT_TRUE(volume->FindLastWrittenBlockOperation(caller, 0, 1).AwaitCompletion().Succeeded());
  EXPECT_EQ(medium->GetLastWrittenBlock(1), 77u);
  ASSERT_TRUE(MediumOperation(medium).Succeeded());
  EXPECT_EQ(links[1]->mounts.load(), 1);

  const CStatus otherCode = MediumOperation(medium, 1);
  EXPECT_EQ(otherCode.GetErrorCode(), kvcode::NotSupported);

  // Done with the volume: its medium leaves its drive, the other medium stays.
  ASSERT_TRUE(changer.GetDriveGroup().DismountAll(medium).Succeeded());
  EXPECT_EQ(links[1]->GetMedium(), nullptr);
  EXPECT_EQ(links[0]->GetMedium(), other);
}

TEST_F(Routing, BlockSizeIsTheContainersSettingElseTheStoresDefaultElseTheDrives) {
  struct Case {
    DWORD ownSetting, storeDefault, expected;
  } cases[] = {{0, 0, kDriveDefault}, {0, 512, 512}, {65536, 512, 65536}};
  Build(1, new CStandInStore(&t.System(), 0));
  DWORD replica = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ownSetting << "/" << c.storeDefault);
    auto* store = new CStandInStore(&t.System(), c.storeDefault);
    t.System().AdoptMedium(store);
    Place(store);
    volume->AddReplica(store, ++replica);
    links[0]->ownSetting = c.ownSetting;
    ASSERT_TRUE(changer.GetDriveGroup().DismountAll(nullptr).Succeeded());
    ASSERT_TRUE(volume->GetBlockSizeOperation(caller, replica, 1).AwaitCompletion().Succeeded());
    EXPECT_EQ(store->GetBlockSize(), c.expected);
  }
}

TEST_F(Routing, NoFreeConnectionAFailedMountAndAMissingReplicaEndTheRoutedOperation) {
  Build(1);
  CObjectStore* other = t.MakeMedium(u"bucket-2");
  Place(other);
  ASSERT_TRUE(Mount(*links[0], other).Succeeded());
  CStatus s = volume->FindLastWrittenBlockOperation(caller, 0, 1).AwaitCompletion();
  EXPECT_EQ(s.GetErrorCode(), kvcode::TooManyDrives);
  EXPECT_EQ(s.GetFirstInsert(), CString(u"changer 0"));
  EXPECT_EQ(MediumOperation(medium).GetErrorCode(), kvcode::TooManyDrives);

  ASSERT_TRUE(changer.GetDriveGroup().DismountAll(other).Succeeded());
  links[0]->failMount = true;
  s = volume->GetBlockSizeOperation(caller, 0, 1).AwaitCompletion();
  EXPECT_EQ(s.GetErrorCode(), kvcode::DeviceNotReady);
  EXPECT_EQ(links[0]->GetMedium(), nullptr);
  // The failed mount is not remembered as the medium's place: the next routing mounts again.
  links[0]->failMount = false;
  EXPECT_TRUE(volume->GetBlockSizeOperation(caller, 0, 1).AwaitCompletion().Succeeded());
  EXPECT_EQ(links[0]->GetMedium(), medium);

  s = volume->GetBlockSizeOperation(caller, 5, 1).AwaitCompletion();
  EXPECT_EQ(s.GetErrorCode(), kvcode::WrongState);
}

TEST_F(Routing, RoutingsThatRaceMountEachMediumOnceAndNeverShareAConnection) {
  Build(2);
  CObjectStore* second = t.MakeMedium(u"bucket-2");
  Place(second);
  for (auto& l : links) l->holdMounts = true;

  // Both mounts are under way and held: asking again for the same medium joins its mount, and
  // the other medium takes the other connection.
  _KV_MEDIUM_OPERATION request;
  auto ask = [&](CMedium* m) {
    return m->MediumOperationOperation(request, CPriority(), CResourceAffinity(), t.System().GetScheduler());
  };
  COperationStatus first = ask(medium);
  COperationStatus again = ask(medium);
  COperationStatus other = ask(second);
  EXPECT_EQ(first.GetOperation(), again.GetOperation());
  EXPECT_NE(first.GetOperation(), other.GetOperation());
  EXPECT_FALSE(first.IsComplete());
  // With both connections spoken for, a third medium finds none free.
  CObjectStore* third = t.MakeMedium(u"bucket-3");
  Place(third);
  EXPECT_EQ(ask(third).AwaitCompletion().GetErrorCode(), kvcode::TooManyDrives);

  for (auto& l : links) l->Release();
  ASSERT_TRUE(first.AwaitCompletion().Succeeded());
  ASSERT_TRUE(again.AwaitCompletion().Succeeded());
  ASSERT_TRUE(other.AwaitCompletion().Succeeded());
  EXPECT_EQ(links[0]->mounts.load() + links[1]->mounts.load(), 2);
  EXPECT_NE(links[0]->GetMedium(), links[1]->GetMedium());
  EXPECT_TRUE(links[0]->GetMedium() == medium || links[1]->GetMedium() == medium);
  EXPECT_TRUE(links[0]->GetMedium() == second || links[1]->GetMedium() == second);
}

// An endpoint's metadata container belongs to no routed volume: its operations go through the
// endpoint's drive group, which mounts it on a free connection of the group like any routing.
TEST_F(Routing, DriveGroupOperationsRunOnTheGroupsDriveThatHoldsTheMedium) {
  Build(2);
  CObjectStore* metadata = t.MakeMedium(u"metadata");
  Place(metadata);
  CDriveGroup& group = changer.GetDriveGroup();
  ASSERT_TRUE(group.CartridgeOperationOperation(caller, metadata, 101, 1, 1, nullptr, nullptr).AwaitCompletion().Succeeded());
  CStandInLink* holder = links[0]->GetMedium() == metadata ? links[0].get() : links[1].get();
  ASSERT_EQ(holder->GetMedium(), metadata);
  EXPECT_EQ(holder->lastOpcode.load(), 101u);
  ASSERT_TRUE(group.WriteBlocksOperation(caller, 0, metadata, true, 1, 1, 0, 0, nullptr, {}).AwaitCompletion().Succeeded());
  EXPECT_EQ(holder->lastWrite.medium, metadata);
  EXPECT_EQ(holder->lastWrite.partition, 1u);
  EXPECT_EQ(holder->mounts.load(), 1);

  // The volume's medium takes the other connection; a third medium finds the group full.
  ASSERT_TRUE(MediumOperation(medium).Succeeded());
  CObjectStore* third = t.MakeMedium(u"bucket-3");
  Place(third);
  const CStatus s = group.CartridgeOperationOperation(caller, third, 100, 1, 1, nullptr, nullptr).AwaitCompletion();
  EXPECT_EQ(s.GetErrorCode(), kvcode::TooManyDrives);
}

}  // namespace
