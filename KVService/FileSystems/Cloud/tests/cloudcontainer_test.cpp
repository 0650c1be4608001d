// The container's block-upload bookkeeping (the last written block moves only over a stored run
// of blocks, never backwards; the first failure raises the alert), its mapping of per-object
// property requests, the busy rule and its attributes shown as medium properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "CloudContainer.h"
#include "KVService/Volume.h"
#include "cloudfs_backend.h"

namespace {

const CString kLastWritten(u"Korvane_LastWrittenBlock");
constexpr ULONGLONG kNone = CMedium::NoBlock;

class Container : public ::testing::Test {
 protected:
  Container() : container(new CTestContainer(&t.System())) { t.System().AdoptMedium(container); }

  KvTestSystem t;
  CTestContainer* container;
};

CStatus Failure(DWORD code = 0xC00032C9) { return CErrorGenMessage(__FILE__, __LINE__, code, CString(u"broken")); }

TEST_F(Container, TheLastWrittenBlockMovesOnlyOverAStoredRunAndTheAttributesAreStoredWhenNoneIsLeft) {
  for (ULONGLONG b : {10, 11, 12}) ASSERT_TRUE(container->BeginBlockUpload(b).Succeeded());

  ASSERT_TRUE(container->EndBlockUpload(11).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), kNone);
  EXPECT_TRUE(container->GetAttribute(kLastWritten).IsEmpty());
  EXPECT_TRUE(container->IsBlockUploadInFlight(11)) << "11 waits for 10";

  ASSERT_TRUE(container->EndBlockUpload(10).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 12u);
  EXPECT_EQ(container->GetAttribute(kLastWritten), CString(u"12"));
  EXPECT_FALSE(container->IsBlockUploadInFlight(10));
  EXPECT_FALSE(container->IsBlockUploadInFlight(11));
  EXPECT_EQ(container->uploads, 0) << "12 is still in flight";

  ASSERT_TRUE(container->EndBlockUpload(12).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 13u);
  EXPECT_EQ(container->uploads, 1);
  EXPECT_EQ(container->Stored(kLastWritten), CString(u"13"));
}

TEST_F(Container, EndingABlockNeverBegunChangesNothing) {
  ASSERT_TRUE(container->BeginBlockUpload(5).Succeeded());
  EXPECT_TRUE(container->EndBlockUpload(4).Succeeded());
  EXPECT_TRUE(container->IsBlockUploadInFlight(5));
  EXPECT_EQ(container->GetLastWrittenBlock(1), kNone);
  EXPECT_EQ(container->uploads, 0);
}

TEST_F(Container, ABlockBegunTwiceIsRefusedAndTheFirstEntryStays) {
  ASSERT_TRUE(container->BeginBlockUpload(7).Succeeded());
  CStatus again = container->BeginBlockUpload(7);
  EXPECT_EQ(again.GetErrorCode(), 0xC00007D0u);
  EXPECT_EQ(StatusInserts(again), std::vector<std::string>{"Block Uploads"});
  ASSERT_TRUE(container->EndBlockUpload(7).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 8u);
}

TEST_F(Container, TheLastWrittenBlockNeverMovesBackwards) {
  ASSERT_TRUE(container->SetLastWrittenBlock(1, 50).Succeeded());
  for (ULONGLONG b : {49, 50}) ASSERT_TRUE(container->BeginBlockUpload(b).Succeeded());
  ASSERT_TRUE(container->EndBlockUpload(49).Succeeded());  // next would be 50: not past 50
  EXPECT_EQ(container->GetLastWrittenBlock(1), 50u);
  EXPECT_TRUE(container->GetAttribute(kLastWritten).IsEmpty());
  ASSERT_TRUE(container->EndBlockUpload(50).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 51u);
  EXPECT_EQ(container->Stored(kLastWritten), CString(u"51"));
}

TEST_F(Container, AMediumInAlertRecordsBlocksOnlyUnderTheOverride) {
  container->SetAlertStatus(Failure());
  ASSERT_TRUE(container->BeginBlockUpload(3).Succeeded());
  EXPECT_FALSE(container->IsBlockUploadInFlight(3));
  EXPECT_TRUE(container->EndBlockUpload(3).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), kNone);

  container->SetAlertOverride(true);
  ASSERT_TRUE(container->BeginBlockUpload(3).Succeeded());
  EXPECT_TRUE(container->IsBlockUploadInFlight(3));
  ASSERT_TRUE(container->EndBlockUpload(3).Succeeded());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 4u);
}

TEST_F(Container, AFailedAttributeUploadRaisesTheAlertOnceAndForgetsEveryBlockInFlight) {
  CVolume* volume = t.MakeVolume(u"V1");
  volume->AddReplica(container, 0);
  container->SetAlertOverride(true);
  container->uploadFailure = Failure(0xC0000185);
  for (ULONGLONG b : {1, 2}) ASSERT_TRUE(container->BeginBlockUpload(b).Succeeded());

  ASSERT_TRUE(container->EndBlockUpload(2).Succeeded());
  CStatus failed = container->EndBlockUpload(1);
  EXPECT_EQ(failed.GetErrorCode(), 0xC0000185u);
  EXPECT_EQ(container->GetAlertStatus().GetErrorCode(), 0xC0000185u);
  EXPECT_TRUE(volume->GetAlert());
  EXPECT_FALSE(container->GetAlertOverride());
  EXPECT_EQ(container->GetLastWrittenBlock(1), 3u) << "the blocks stored before the failure count";
  EXPECT_EQ(container->uploads, 2) << "the end's upload, then the failure's attempt to keep what was reached";

  // A later failure only empties the map: the first alert stays and nothing more is uploaded.
  container->SetAlertOverride(true);
  ASSERT_TRUE(container->BeginBlockUpload(9).Succeeded());
  container->FailUploads(Failure(0xC00032FF));
  EXPECT_FALSE(container->IsBlockUploadInFlight(9));
  EXPECT_EQ(container->GetAlertStatus().GetErrorCode(), 0xC0000185u);
  EXPECT_EQ(container->uploads, 2);
}

TEST_F(Container, BlocksEndedOnManyThreadsInAnyOrderLeaveTheHighestStoredBlock) {
  constexpr ULONGLONG kBlocks = 2000;
  for (ULONGLONG b = 1; b <= kBlocks; ++b) ASSERT_TRUE(container->BeginBlockUpload(b).Succeeded());
  std::vector<ULONGLONG> order;
  for (ULONGLONG b = 1; b <= kBlocks; ++b) order.push_back(b);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (std::size_t k = i; k < order.size(); k += 4) EXPECT_TRUE(container->EndBlockUpload(order[k]).Succeeded());
    });
  for (auto& th : threads) th.join();

  EXPECT_EQ(container->GetLastWrittenBlock(1), kBlocks + 1);
  EXPECT_EQ(container->Stored(kLastWritten), kv::Format(u"%I64u", kBlocks + 1));
  for (ULONGLONG b : {ULONGLONG(1), kBlocks / 2, kBlocks}) EXPECT_FALSE(container->IsBlockUploadInFlight(b));
}

TEST_F(Container, ABackgroundOperationKeepsTheContainerCountedWhileItsContextLives) {
  using Context = CCloudInterface::CObjectWriter::CBackgroundOperationContext;
  {
    Context context(42, container->GetBackgroundOperationCounter());
    Context copy(context);
    EXPECT_EQ(container->GetBackgroundOperationCount(), 2);
  }
  EXPECT_EQ(container->GetBackgroundOperationCount(), 0);
}

// --- per-object properties

_KV_PROPERTY_VALUE Request(const char16_t* name) {
  _KV_PROPERTY_VALUE v;
  v.Head.Name = CString(name);
  return v;
}

class Properties : public Container {
 protected:
  Properties() {
    container->propertyTypes = {{CString(u"StorageTier"), CCloudContainer::Object},
                                {CString(u"Quota"), CCloudContainer::Container}};
    EXPECT_TRUE(container->CreateObject(CString(u"0/f-0-1-1"), handle).Succeeded());
    object = static_cast<CTestObject*>(handle.get());
  }
  refcnt_ptr<CCloudObject> handle;
  CTestObject* object = nullptr;
};

TEST_F(Properties, AnObjectPropertyIsAskedOfTheObjectByItsNameWithoutTheIndex) {
  static char16_t constText[] = u"Cool";
  struct Case {
    const char* what;
    VARTYPE vt;
    CStatus objectStatus;
    DWORD code;
    std::vector<std::string> inserts;
    const char16_t* text;
  } cases[] = {
      {"BSTR", VT_BSTR, {}, 0, {}, u"Hot"},
      {"provider's text", VT_LPWSTR, {}, 0, {}, u"Cool"},
      {"number", VT_I4, {}, 0xC00007D7, {"0x3"}, nullptr},
      {"object failed", VT_EMPTY, Failure(0xC00032C9), 0xC00032C9, {"broken"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<CString> asked;
    object->getProperty = [&](const CString& name, VARIANT& value) {
      asked.push_back(name);
      if (c.objectStatus.Failed()) return c.objectStatus;
      value.vt = c.vt;
      if (c.vt == VT_BSTR) value.bstrVal = SysAllocString(u"Hot");
      if (c.vt == VT_LPWSTR) value.pwszVal = constText;
      if (c.vt == VT_I4) value.lVal = 5;
      return CStatus();
    };
    _KV_PROPERTY_VALUE result;
    CStatus s = container->GetObjectProperty(handle, Request(u"storagetier[2]"), result);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.what;
    EXPECT_EQ(StatusInserts(s), c.inserts) << c.what;
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0], CString(u"storagetier")) << c.what;
    if (c.text) {
      EXPECT_EQ(result.Kind, DWORD(_KV_PROPERTY_VALUE::Text)) << c.what;
      EXPECT_EQ(result.TextValue, CString(c.text)) << c.what;
    }
  }
  EXPECT_EQ(CString(constText), CString(u"Cool")) << "the provider's text stays the provider's";
}

TEST_F(Properties, NamesThatAreNoObjectPropertyAreZeroedOnGetAndRefusedOnSet) {
  bool objectCalled = false;
  object->getProperty = [&](const CString&, VARIANT&) {
    objectCalled = true;
    return CStatus();
  };
  object->setProperty = [&](const CString&, const _KV_PROPERTY_VALUE*) {
    objectCalled = true;
    return CStatus();
  };
  struct Case {
    const char16_t* name;
    DWORD getCode, setCode;
    std::string insert;
  } cases[] = {
      {u"StorageTier", 0, 0xC00013C6, "StorageTier"},  // no index: no property
      {u"Colour[0]", 0, 0xC00013C6, "Colour[0]"},
      {u"Quota[0]", 0xC00007D7, 0xC00007D7, "type::Container"},
  };
  for (const Case& c : cases) {
    _KV_PROPERTY_VALUE result;
    result.Head.Name = CString(u"left over");
    result.Kind = _KV_PROPERTY_VALUE::Number32;
    result.Number = 99;
    CStatus got = container->GetObjectProperty(handle, Request(c.name), result);
    EXPECT_EQ(got.GetErrorCode(), c.getCode) << CString(c.name).ToUtf8();
    if (got.Succeeded()) {
      EXPECT_TRUE(result.Head.Name.IsEmpty());
      EXPECT_EQ(result.Kind, DWORD(_KV_PROPERTY_VALUE::None));
      EXPECT_EQ(result.Number, 0u);
    } else {
      EXPECT_EQ(StatusInserts(got), std::vector<std::string>{c.insert});
    }
    CStatus set = container->SetObjectProperty(handle, Request(c.name));
    EXPECT_EQ(set.GetErrorCode(), c.setCode) << CString(c.name).ToUtf8();
    EXPECT_EQ(StatusInserts(set), std::vector<std::string>{c.insert});
  }
  EXPECT_FALSE(objectCalled);
}

TEST_F(Properties, SettingAnObjectPropertyHandsTheObjectTheNameAndTheRecord) {
  CString name;
  const _KV_PROPERTY_VALUE* given = nullptr;
  object->setProperty = [&](const CString& n, const _KV_PROPERTY_VALUE* v) {
    name = n;
    given = v;
    return Failure(0xC00032C9);
  };
  _KV_PROPERTY_VALUE value = Request(u"StorageTier[0]");
  CStatus s = container->SetObjectProperty(handle, value);
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(name, CString(u"StorageTier"));
  EXPECT_EQ(given, &value);
}

TEST_F(Container, BusyWhileABackgroundOperationCountsEvenAfterADismount) {
  using Context = CCloudInterface::CObjectWriter::CBackgroundOperationContext;
  EXPECT_FALSE(container->IsBusy());
  {
    Context context(1, container->GetBackgroundOperationCounter());
    EXPECT_TRUE(container->IsBusy());
    container->Dismounted();
    EXPECT_TRUE(container->IsBusy());
  }
  EXPECT_FALSE(container->IsBusy());
}

// --- the container's attributes as medium properties

// A container that shows its attributes as the medium's properties, as the buckets and blob
// containers do. `attached` stands for the store handle; an unchanged value is no change, as
// the stores' own attribute copies report it.
class CAttributedContainer : public CTestContainer {
 public:
  using CTestContainer::CTestContainer;

  bool SetAttribute(const CString& key, const CString& value) override {
    if (GetAttribute(key) == value) return false;
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
    return CTestContainer::SetAttribute(key, value);
  }
  CStatus CountProperties(DWORD& count) override { return CountAttributeProperties(count); }
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override {
    return EnumerateAttributeProperties(templ, remaining, cursor);
  }
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override {
    return GetAttributeProperty(property, value);
  }
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override {
    return UpdateAttributeProperty(value, flag);
  }

  // The next upload runs beforeUpload first, then fails with failNext when that is set.
  CStatus UploadAttributes() override {
    std::function<void()> hook;
    CStatus failure;
    {
      std::lock_guard<std::mutex> lock(m_hookMutex);
      hook.swap(beforeUpload);
      failure = failNext;
      failNext = CStatus();
    }
    if (hook) hook();
    if (failure.Failed()) return failure;
    return CTestContainer::UploadAttributes();
  }

  bool attached = true;
  std::vector<CString> names;
  std::function<void()> beforeUpload;
  CStatus failNext;

 protected:
  bool IsAttached() const override { return attached; }
  std::vector<CString> ListAttributeNames() const override { return names; }

 private:
  std::mutex m_hookMutex;
};

class Attributes : public ::testing::Test {
 protected:
  Attributes() : container(new CAttributedContainer(&t.System())) {
    t.System().AdoptMedium(container);
    container->SetAttribute(CString(u"Korvane_VolumeID"), CString(u"77"));
    container->SetAttribute(CString(u"Korvane_Replica"), CString(u"1"));
  }

  static _KV_PROPERTY_VALUE Text(const char16_t* name, const char16_t* text) {
    _KV_PROPERTY_VALUE value;
    value.Head.Name = CString(name);
    value.Kind = _KV_PROPERTY_VALUE::Text;
    value.TextValue = CString(text);
    return value;
  }
  CString Get(const char16_t* name) {
    _KV_PROPERTY property;
    property.Name = CString(name);
    _KV_PROPERTY_VALUE value;
    EXPECT_TRUE(container->GetProperty(property, value).Succeeded());
    EXPECT_EQ(value.Kind, _KV_PROPERTY_VALUE::Text);
    return value.TextValue;
  }

  KvTestSystem t;
  CAttributedContainer* container;
};

TEST_F(Attributes, EachAttributeIsAPropertyRecordAsFarAsTheBufferHolds) {
  DWORD count = 7;
  ASSERT_TRUE(container->CountProperties(count).Succeeded());
  EXPECT_EQ(count, 2u);  // the medium's own (none) and the two attributes

  _KV_PROPERTY templ;
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 8;
  std::vector<BYTE> buffer(_KV_PROPERTY::Size + 100, 0xEE);
  BYTE* cursor = buffer.data();
  DWORD remaining = DWORD(buffer.size());
  ASSERT_TRUE(container->EnumerateProperties(templ, remaining, cursor).Succeeded());
  EXPECT_EQ(cursor, buffer.data() + _KV_PROPERTY::Size);
  EXPECT_EQ(remaining, 100u);
  // The record as the service lays it out; every byte not named is 0.
  std::vector<BYTE> expected(_KV_PROPERTY::Size, 0);
  expected[0] = 5;                                                   // @0 object type: medium attribute
  const BYTE templValue[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::copy(std::begin(templValue), std::end(templValue), expected.begin() + 8);  // @8 from the template
  expected[16] = 8;                                                  // @16 from the template
  expected[20] = 1;                                                  // @20 flag
  const std::string name = "Korvane_VolumeID";                       // @22 UTF-16, terminated
  for (std::size_t i = 0; i < name.size(); ++i) expected[22 + 2 * i] = BYTE(name[i]);
  EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + _KV_PROPERTY::Size), expected);
  EXPECT_EQ(buffer[_KV_PROPERTY::Size], 0xEE);

  EXPECT_EQ(Get(u"Korvane_VolumeID"), CString(u"77"));
  EXPECT_EQ(Get(u"Korvane_Absent"), CString());
}

TEST_F(Attributes, AnUpdateStoresOnlyAChangeAndARefusedValueDoesNotStay) {
  ASSERT_TRUE(container->UpdateProperty(Text(u"Korvane_TextLabel", u"Tape 1"), false).Succeeded());
  EXPECT_EQ(container->uploads, 1);
  EXPECT_EQ(container->Stored(CString(u"Korvane_TextLabel")), CString(u"Tape 1"));

  ASSERT_TRUE(container->UpdateProperty(Text(u"Korvane_TextLabel", u"Tape 1"), false).Succeeded());
  EXPECT_EQ(container->uploads, 1);

  container->uploadFailure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"refused"));
  EXPECT_EQ(container->UpdateProperty(Text(u"Korvane_TextLabel", u"Tape 2"), false).GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(Get(u"Korvane_TextLabel"), CString(u"Tape 1"));
  EXPECT_EQ(container->Stored(CString(u"Korvane_TextLabel")), CString(u"Tape 1"));
}

TEST_F(Attributes, WithoutTheStoreEveryRequestGoesToADriveAndOnlyGetAndUpdateReportItsFailure) {
  // No drive of the test system can mount the medium, so every forwarded request fails.
  container->attached = false;
  DWORD count = 7;
  EXPECT_TRUE(container->CountProperties(count).Succeeded());
  EXPECT_EQ(count, 7u);

  BYTE buffer[_KV_PROPERTY::Size] = {};
  BYTE* cursor = buffer;
  DWORD remaining = sizeof buffer;
  EXPECT_TRUE(container->EnumerateProperties(_KV_PROPERTY(), remaining, cursor).Succeeded());
  EXPECT_EQ(cursor, buffer);
  EXPECT_EQ(remaining, sizeof buffer);

  _KV_PROPERTY property;
  property.Name = CString(u"Korvane_VolumeID");
  _KV_PROPERTY_VALUE value;
  EXPECT_TRUE(container->GetProperty(property, value).Failed());
  EXPECT_TRUE(container->UpdateProperty(Text(u"Korvane_VolumeID", u"78"), false).Failed());
  // Nothing was taken from the local copy or sent to the store.
  EXPECT_EQ(container->GetAttribute(CString(u"Korvane_VolumeID")), CString(u"77"));
  EXPECT_EQ(container->uploads, 0);
}

TEST_F(Attributes, ABlockStoredWhileAnUpdateIsRefusedNeverStoresTheRefusedValue) {
  const CString label(u"Korvane_TextLabel");
  ASSERT_TRUE(container->UpdateProperty(Text(u"Korvane_TextLabel", u"Tape 1"), false).Succeeded());
  ASSERT_TRUE(container->BeginBlockUpload(5).Succeeded());

  // While the store refuses the update, a block completes on a storage thread and stores the
  // attributes. It must wait for the update to take its value back; given the chance to run
  // first, it would store the refused value for good.
  std::thread completion;
  std::promise<void> stored;
  std::future<void> storedDone = stored.get_future();
  container->failNext = Failure();
  container->beforeUpload = [&] {
    completion = std::thread([&] {
      EXPECT_TRUE(container->EndBlockUpload(5).Succeeded());
      stored.set_value();
    });
    storedDone.wait_for(std::chrono::milliseconds(200));
  };
  EXPECT_TRUE(container->UpdateProperty(Text(u"Korvane_TextLabel", u"Tape 2"), false).Failed());
  completion.join();
  EXPECT_EQ(container->Stored(label), CString(u"Tape 1"));
  EXPECT_EQ(container->Stored(kLastWritten), CString(u"6"));
}

}  // namespace
