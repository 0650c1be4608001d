// Two sites of the document-store file system against the real CosmosDB type over one SQLite
// store file: what one site writes, deletes and locks, the other sees through its change feed
// and its lock claims.
#include "KVService/Factory.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>

#include "CosmosDBContainer.h"
#include "GlobalLockRecord.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "Win/Coding.h"
#include "Win/Registry.h"

namespace {

constexpr DWORD Kernel = 3;

struct Site {
  Site(const std::string& folder, DWORD id) {
    CSystem::Options o;
    o.id = CSystemID(id);
    o.dataDirectory = folder;
    o.pollClock = &clock;
    system = std::make_unique<CSystem>(o);
    kernel = system->AddKernelInterface(Kernel, CString(u"k"));
    container = new CCosmosDBContainer(system.get());
    system->AdoptMedium(container);
  }
  ~Site() { container->PreDestruct(); }
  CStatus Connect(const std::string& store) {
    return container->ConnectAccount(system->GetSystemID().ToString(), CString::FromUtf8("sqlite:" + store),
                                     CString(u"key"), 256, 400, 250);
  }
  CStatus Pass() {
    std::atomic<bool> stop{false};
    return container->Poll(&stop);
  }

  CManualPollClock clock;
  std::unique_ptr<CSystem> system;
  CKernelInterface* kernel = nullptr;
  CCosmosDBContainer* container = nullptr;
};

class DocVaultStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("docvault-store-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath((folder / "registry.db").string());
    a = std::make_unique<Site>((folder / "a").string(), 0x0000000A);
    b = std::make_unique<Site>((folder / "b").string(), 0x0000000B);
    const std::string store = (folder / "files.db").string();
    ASSERT_TRUE(a->Connect(store).Succeeded());
    ASSERT_TRUE(b->Connect(store).Succeeded());
  }
  void TearDown() override {
    a.reset();
    b.reset();
    kv::RegistrySetPath("");
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::unique_ptr<Site> a, b;
};

TEST_F(DocVaultStore, FilesOfOneSiteAppearAtTheOther) {
  const BYTE before[] = {1, 2, 3, 4};
  ASSERT_TRUE(a->container->WriteObject(Kernel, CString(u"dir/early.txt"), 0x20, 4, before).Succeeded());
  // B's first pass loads what is there already.
  ASSERT_TRUE(b->Pass().Succeeded());
  CKernelInterface::CPassthroughFile f;
  ASSERT_TRUE(b->kernel->FindPassthroughFile(CString(u"dir/early.txt"), f));
  EXPECT_EQ(f.size, 4u);
  EXPECT_EQ(f.writer, 0x0Au);

  const BYTE later[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  ASSERT_TRUE(a->container->WriteObject(Kernel, CString(u"later.txt"), 0x1, 7, later).Succeeded());
  ASSERT_TRUE(b->Pass().Succeeded());
  ASSERT_TRUE(b->kernel->FindPassthroughFile(CString(u"LATER.TXT"), f));
  EXPECT_EQ(f.size, 7u);
  EXPECT_EQ(f.attributes, 0x1u);

  // B reads A's file through the store, names differing only in case meeting one document.
  BYTE* reply = nullptr;
  ASSERT_TRUE(b->container->ReadObject(Kernel, CString(u"Later.Txt"), 9, 2, 3, reply).Succeeded());
  EXPECT_EQ(kv::GetU32(reply + 16), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 20), 3), "cde");
  CCosmosDBContainer::FreeReadReply(reply);

  // A's own changes do not come back to A; its deletion reaches B.
  ASSERT_TRUE(a->Pass().Succeeded());
  ASSERT_TRUE(a->container->DeleteObject(Kernel, CString(u"later.txt")).Succeeded());
  ASSERT_TRUE(a->Pass().Succeeded());
  ASSERT_TRUE(b->Pass().Succeeded());
  EXPECT_FALSE(b->kernel->FindPassthroughFile(CString(u"later.txt"), f));
  EXPECT_TRUE(b->kernel->FindPassthroughFile(CString(u"dir/early.txt"), f));
}

TEST_F(DocVaultStore, OneSiteHoldsALockUntilItReleasesIt) {
  const CString name(u"shared/lock.txt");
  WORD share = 1;
  DWORD holder = 0;
  ULONGLONG elapsed = 0;
  ASSERT_TRUE(a->container->LockFile(Kernel, name, false, &share, &holder, &elapsed).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  std::array<BYTE, 72> bytes{};
  ASSERT_TRUE(a->kernel->ReadGlobalLockData(name, bytes.data(), 72).Succeeded());
  const GlobalLockRecord held = GlobalLockRecord::Decode(bytes);
  EXPECT_EQ(held.systemId, 0x0Au);
  EXPECT_FALSE(held.etag.empty());

  // B is told who holds it and keeps no record.
  share = 3;
  ASSERT_TRUE(b->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  EXPECT_EQ(share, 1);
  ASSERT_TRUE(b->kernel->ReadGlobalLockData(name, bytes.data(), 72).Succeeded());
  EXPECT_EQ(bytes, (std::array<BYTE, 72>{}));

  // A claims again with its etag and keeps the lock; then releases it, and B gets it.
  ASSERT_TRUE(a->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Au);
  ASSERT_TRUE(a->container->LockFile(Kernel, name, true, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0u);
  share = 3;
  ASSERT_TRUE(b->container->LockFile(Kernel, name, false, &share, &holder, nullptr).Succeeded());
  EXPECT_EQ(holder, 0x0Bu);
  EXPECT_EQ(share, 3);
}

}  // namespace
