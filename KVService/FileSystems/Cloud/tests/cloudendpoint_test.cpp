// The cloud endpoint as a changer: the operations an account does not have, the resource group
// it hands enabling, disabling and deallocation to, and one inventory check at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "CloudEndpoint.h"
#include "KVService/Drive.h"
#include "cloudfs_backend.h"

namespace {

class CTestEndpoint : public CCloudEndpoint {
 public:
  using CCloudEndpoint::CCloudEndpoint;
  CStatus GetDeviceData(_KV_DEVICE&) override { return {}; }
  CStatus Initialise() override { return {}; }
  CStatus Shutdown() override { return {}; }
  CStatus InventoryMedia() override {
    ++inventories;
    return inventory ? inventory() : CStatus();
  }
  CString GetUITypeName() const override { return CString(u"TestEndpoint"); }

  std::function<CStatus()> inventory;
  std::atomic<int> inventories{0};
};

class CTestDrive : public CDrive {
 public:
  using CDrive::CDrive;
  CString GetTypeName() override { return CString(u"TestDrive"); }
};

class Endpoint : public ::testing::Test {
 protected:
  KvTestSystem t;
  CTestEndpoint endpoint{&t.System(), 3};
};

TEST_F(Endpoint, TheOperationsAnAccountDoesNotHaveAreNotSupportedWithoutInsert) {
  const std::function<CStatus()> unsupported[] = {
      [&] { return endpoint.ChangerSlot23(); }, [&] { return endpoint.ChangerSlot27(); },
      [&] { return endpoint.ChangerSlot28(); }, [&] { return endpoint.ChangerSlot30(); },
      [&] { return endpoint.ChangerSlot37(); },
  };
  for (const auto& call : unsupported) {
    CStatus s = call();
    EXPECT_EQ(s.GetErrorCode(), 0xC00003EDu);
    EXPECT_TRUE(StatusInserts(s).empty());
  }
  EXPECT_TRUE(endpoint.ChangerSlot25().Succeeded());
  EXPECT_TRUE(endpoint.ChangerSlot36().Succeeded());
}

TEST_F(Endpoint, EnablingDisablingAndDeallocationGoToTheChangersResourceGroup) {
  EXPECT_TRUE(endpoint.DisableChanger().Succeeded());
  EXPECT_FALSE(endpoint.GetResourceGroup().IsEnabled());
  EXPECT_TRUE(endpoint.EnableChanger().Succeeded());
  EXPECT_TRUE(endpoint.GetResourceGroup().IsEnabled());

  CTestDrive drive(&t.System(), 0);
  ASSERT_TRUE(endpoint.DeallocateDrive(&drive, 1).Succeeded());
  auto last = endpoint.GetResourceGroup().GetLastDeallocation();
  EXPECT_EQ(last.member, static_cast<CResourceGroupMember*>(&drive));
  EXPECT_EQ(last.resource, nullptr);
  EXPECT_EQ(last.flag, 1);

  ASSERT_TRUE(endpoint.DeallocateDrive(nullptr, 0).Succeeded());
  last = endpoint.GetResourceGroup().GetLastDeallocation();
  EXPECT_EQ(last.member, nullptr) << "without a drive no member is named";
  EXPECT_EQ(last.flag, 0);
  EXPECT_EQ(endpoint.GetResourceGroup().GetDeallocationCount(), 2u);
}

TEST_F(Endpoint, AnInventoryRequestWhileOneRunsSucceedsAtOnceWithoutASecondCheck) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  endpoint.inventory = [&] {
    entered.set_value();
    released.wait();
    return CStatus();
  };
  auto first = std::async(std::launch::async, [&] { return endpoint.CheckChangerInventory(); });
  entered.get_future().wait();

  EXPECT_TRUE(endpoint.CheckChangerInventory().Succeeded());
  EXPECT_EQ(endpoint.inventories, 1);
  EXPECT_EQ(t.System().GetInventoryChecks(), 1u);

  release.set_value();
  EXPECT_TRUE(first.get().Succeeded());

  // Once the running check has ended, the next request runs one again and gets its status.
  endpoint.inventory = [] { return CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"x")); };
  EXPECT_EQ(endpoint.CheckChangerInventory().GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(endpoint.inventories, 2);
}

TEST_F(Endpoint, TheUserInterfaceKnowsTheEndpointByItsChangersCookie) {
  EXPECT_NE(endpoint.GetSetCookie(), 0u);
  EXPECT_EQ(endpoint.GetUICookie(), endpoint.GetSetCookie());
  CTestEndpoint other(&t.System(), 4);
  EXPECT_NE(other.GetUICookie(), endpoint.GetUICookie());
}

}  // namespace
