// The container's namespace operations end to end over an in-memory store whose listings, copies,
// deletes and metadata uploads answer on threads of their own, as a storage library does: which
// objects a rename copies and a delete removes, which ones get security items, and that every
// failure is returned, raises the alert and leaves the catalogue event's block uncompleted.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "KVService/FileSystem.h"
#include "KVService/Volume.h"
#include "ListingFilter.h"
#include "cloudfs_backend.h"
#include "sddl_descriptor.h"

namespace {

using Metadata = std::map<CString, CString>;
constexpr ULONGLONG kNone = CMedium::NoBlock;

class CMemoryContainer;

// What a listing or a copy hands to its callback as the item: the object's name and metadata.
struct CListedItem {
  CString name;
  Metadata metadata;
};

const char16_t* GetListedMetadata(void* item, const char16_t* key) {
  const Metadata& m = static_cast<CListedItem*>(item)->metadata;
  auto it = m.find(CString(key));
  return it == m.end() ? u"" : it->second.GetString();
}
void SetListedMetadata(void* item, const char16_t* key, const char16_t* value) {
  Metadata& m = static_cast<CListedItem*>(item)->metadata;
  if (*value) m[CString(key)] = CString(value);
  else m.erase(CString(key));
}
void ListedTimes(void*, std::uint64_t* a, std::uint64_t* b) { *a = *b = 0; }

CStatus Refused(const char* word, const CString& name) {
  return CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"refused"), CString::FromUtf8(word), name);
}

// A store in memory. Asynchronous requests answer on a thread of their own; the container joins
// them before it goes.
class CMemoryContainer : public CTestContainer {
 public:
  explicit CMemoryContainer(CSystem* system) : CTestContainer(system) {}
  ~CMemoryContainer() override { JoinAll(); }

  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override;
  CStatus ListObjectsAsync(const CString& prefix, DWORD groups, bool metadata, DWORD format, void* user,
                           CCloudInterface::ListCallback callback, void* context) override {
    std::vector<CListedItem> items;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [name, meta] : objects)
        if (cloud::PassesNameFilter(name, prefix, groups, format)) items.push_back({name, metadata ? meta : Metadata()});
    }
    Spawn([=, this]() mutable {
      int delivered = 0;
      for (CListedItem& item : items) {
        if (delivered++ == failListingAfter) {
          callback(user, context, u"list fragments", u"bucket", "listing broke", format, 0, ListedTimes,
                   GetListedMetadata, SetListedMetadata, UploadMetadata, nullptr);
          return;
        }
        callback(user, context, u"list fragments", item.name.GetString(), nullptr, format, 0, ListedTimes,
                 GetListedMetadata, SetListedMetadata, UploadMetadata, &item);
      }
      callback(user, context, u"list fragments", nullptr, nullptr, format, 0, ListedTimes, GetListedMetadata,
               SetListedMetadata, UploadMetadata, nullptr);
    });
    return {};
  }
  CStatus DeleteObjectSync(const CString& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (failDeletes.count(name)) return Refused("delete object", name);
    objects.erase(name);
    return {};
  }
  CStatus DeleteObjectAsync(const CString& name, void* user, CCloudInterface::CompletionCallback callback,
                            void* context) override {
    Spawn([=, this] {
      const bool fail = DeleteObjectSync(name).Failed();
      callback(user, context, u"delete object", name.GetString(), fail ? "delete refused" : nullptr);
    });
    return {};
  }

  static void UploadMetadata(void* user, void* context, void* item, CCloudInterface::CompletionCallback completion) {
    auto* self = static_cast<CMemoryContainer*>(user);
    CListedItem copy = *static_cast<CListedItem*>(item);
    ++self->metadataUploads;
    self->Spawn([=] {
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->objects[copy.name] = copy.metadata;
      }
      completion(user, context, u"put object tagging", copy.name.GetString(), nullptr);
    });
  }

  void Spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.emplace_back(std::move(work));
  }
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> lock(threadsMutex);
        batch.swap(threads);
      }
      if (batch.empty()) return;
      for (std::thread& t : batch) t.join();
    }
  }

  bool Has(const CString& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.count(name) != 0;
  }
  Metadata MetadataOf(const CString& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.at(name);
  }
  std::set<CString> Names() {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<CString> names;
    for (const auto& entry : objects) names.insert(entry.first);
    return names;
  }

  std::mutex mutex;
  std::map<CString, Metadata> objects;
  std::set<CString> failDeletes;
  std::set<CString> failCopies;
  int failListingAfter = -1;
  bool copyPending = false;
  std::atomic<int> metadataUploads{0};
  std::atomic<int> copies{0};

 private:
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};

class CMemoryObject : public CCloudObject {
 public:
  CMemoryObject(CMemoryContainer* container, CString name) : m_pContainer(container), m_name(std::move(name)) {}

  CString GetName() override { return m_name; }
  CStatus Exists(bool& exists) override {
    exists = m_pContainer->Has(m_name);
    return {};
  }
  CStatus DownloadAttributes(ULONGLONG& size) override {
    size = 0;
    std::lock_guard<std::mutex> lock(m_pContainer->mutex);
    auto it = m_pContainer->objects.find(m_name);
    if (it == m_pContainer->objects.end()) return Refused("head object", m_name);
    m_local = it->second;
    return {};
  }
  CStatus GetAttribute(const CString& key, CString& value) override {
    auto it = m_local.find(key);
    value = it == m_local.end() ? CString() : it->second;
    return {};
  }
  CStatus SetAttribute(const CString& key, const CString& value) override {
    m_local[key] = value;
    return {};
  }
  CStatus UploadAttributes() override {
    std::lock_guard<std::mutex> lock(m_pContainer->mutex);
    if (!m_pContainer->objects.count(m_name)) return Refused("put object tagging", m_name);
    m_pContainer->objects[m_name] = m_local;
    return {};
  }
  CStatus Write(const void*, DWORD) override {
    std::lock_guard<std::mutex> lock(m_pContainer->mutex);
    m_pContainer->objects[m_name] = m_local;
    return {};
  }
  CStatus Delete() override { return {}; }
  CStatus ListBlocks(ULONGLONG, ULONGLONG, std::map<ULONGLONG, ULONGLONG>&) override { return {}; }
  bool BlockMatches(ULONGLONG, ULONGLONG, DWORD, const void*) override { return false; }
  // A copy takes this handle's metadata, as a copy that replaces the metadata does.
  CStatus StartCopy(const CString& source, DWORD echo, void* user, CCloudInterface::CopyCallback callback,
                    void* context) override {
    ++m_pContainer->copies;
    CListedItem target{m_name, m_local};
    m_pContainer->Spawn([=, this]() mutable {
      bool ok;
      {
        std::lock_guard<std::mutex> lock(m_pContainer->mutex);
        ok = m_pContainer->objects.count(source) && !m_pContainer->failCopies.count(source);
        if (ok) m_pContainer->objects[target.name] = target.metadata;
      }
      callback(user, context, u"copy object", source.GetString(), ok ? nullptr : "copy refused", echo,
               GetListedMetadata, &target);
    });
    return {};
  }
  CStatus GetCopyStatus(const CString& source, const CString& target) override {
    if (!m_pContainer->copyPending) return {};
    return CErrorGenMessage(__FILE__, __LINE__, 0xC00032CE, source, target, CString(u"pending"));
  }
  CStatus GetPropertyValue(const CString&, VARIANT&) override { return Refused("get property value", m_name); }
  CStatus SetPropertyValue(const CString&, const _KV_PROPERTY_VALUE*) override {
    return Refused("set property value", m_name);
  }
  CStatus CreateObjectReader(CCloudTransferContext*, DWORD) override { return Refused("reader", m_name); }
  CStatus CreateObjectWriter(CCloudTransferContext*, DWORD) override { return Refused("writer", m_name); }

 private:
  CMemoryContainer* m_pContainer;
  CString m_name;
  Metadata m_local;
};

CStatus CMemoryContainer::CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) {
  object = refcnt_ptr<CCloudObject>(new CMemoryObject(this, name));
  return {};
}

const CString kOwner(u"Korvane_Owner");
const CString kDacl(u"Korvane_Dacl");
const CString kVersion(u"Korvane_Version");
const CString kBlockNumber(u"Korvane_BlockNumber");

class Namespace : public ::testing::Test {
 protected:
  Namespace() : store(new CMemoryContainer(&t.System())) { t.System().AdoptMedium(store); }

  void Put(const CString& name, Metadata metadata = {}) { store->objects[name] = std::move(metadata); }
  bool InAlert() { return store->GetAlertStatus().Failed(); }

  CStatus Rename(DWORD strategy, DWORD oldGeneration, const CString& target, DWORD newGeneration,
                 DWORD newVersion) {
    CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), nullptr, {});
    op.m_strAnchoredFileName = u"dir/f";
    op.m_strAnchoredTargetName = target;
    op.m_strTargetName = CString(u"1/") + target;
    op.m_nOldGeneration = oldGeneration;
    op.m_nNewGeneration = newGeneration;
    op.m_nNewVersion = newVersion;
    return store->RenameObjects(&kernel, op, strategy);
  }

  KvTestSystem t;
  CMemoryContainer* store;
  CKernelInterface kernel{CString(u"k"), 1};
};

TEST_F(Namespace, RenameCopiesTheNewestVersionOfEachFragmentOfTheSourceGenerationAndTheDeleteRemovesTheSources) {
  Put(u"dir/f-0-5-1", {{kOwner, u"00000001;O:BA"}, {kBlockNumber, u"3"}});
  Put(u"dir/f-0-5-2", {{kOwner, u"00000001;O:SY"}, {kBlockNumber, u"8"}, {u"Korvane_CreationTime", u"77"}});
  Put(u"dir/f-1-5-1", {{kBlockNumber, u"9"}});
  Put(u"dir/f-0-4-1", {{kBlockNumber, u"1"}});
  Put(u"dir/f.old-0-5-1");

  ASSERT_TRUE(Rename(1, 5, u"dir/g", 7, 1).Succeeded());
  EXPECT_EQ(store->MetadataOf(u"dir/g-0-7-1"),
            (Metadata{{kOwner, u"00000001;O:SY"}, {kBlockNumber, u"8"}, {u"Korvane_CreationTime", u"77"}}));
  EXPECT_EQ(store->MetadataOf(u"dir/g-1-7-1"), (Metadata{{kBlockNumber, u"9"}, {u"Korvane_CreationTime", u""}}));
  EXPECT_EQ(store->copies.load(), 2);
  EXPECT_EQ(store->GetLastWrittenBlock(1), kNone) << "the copy phase registers no block";

  ASSERT_TRUE(store->DeleteObjects(20, u"dir/f", 1, 5, 0).Succeeded());
  EXPECT_EQ(store->Names(), (std::set<CString>{u"dir/f.old-0-5-1", u"dir/g-0-7-1", u"dir/g-1-7-1"}));
  EXPECT_EQ(store->GetLastWrittenBlock(1), 21u);
  EXPECT_FALSE(InAlert());
}

TEST_F(Namespace, RenameFollowsATargetThatWasRenamedAgainAndVersionsByMetadata) {
  Put(u"dir/f", {{kVersion, u"5-2"}, {kBlockNumber, u"4"}});
  _KV_GENERATION_INFO again;
  again.Flags = _KV_GENERATION_INFO::Current;
  again.LinkName = u"1\\dir\\h";
  again.LinkGeneration = 9;
  kernel.SetGenerationInfo(u"1/dir/g", 7, again);

  ASSERT_TRUE(Rename(2, 5, u"dir/g", 7, 3).Succeeded());
  EXPECT_FALSE(store->Has(u"dir/g")) << "the copy goes to the current name";
  EXPECT_EQ(store->MetadataOf(u"dir/h"),
            (Metadata{{kVersion, u"9-1"}, {kBlockNumber, u"4"}, {u"Korvane_CreationTime", u""}}));
}

TEST_F(Namespace, AFailedCopyIsReturnedAndRaisesTheAlertWithoutHangingTheRename) {
  Put(u"dir/f-0-5-1");
  Put(u"dir/f-1-5-1");
  store->failCopies.insert(u"dir/f-1-5-1");
  CStatus status = Rename(1, 5, u"dir/g", 6, 1);
  EXPECT_EQ(status.GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(StatusInserts(status), (std::vector<std::string>{"copy refused", "copy object", "dir/f-1-5-1"}));
  EXPECT_TRUE(InAlert());
  EXPECT_TRUE(store->Has(u"dir/g-0-6-1")) << "the copy that worked stays";
}

TEST_F(Namespace, ACopyThatIsNotFinishedFailsTheRenameWithTheFileNames) {
  Put(u"dir/f-0-5-1");
  store->copyPending = true;
  CStatus status = Rename(1, 5, u"dir/g", 6, 1);
  EXPECT_EQ(status.GetErrorCode(), 0xC00032CEu);
  EXPECT_EQ(StatusInserts(status), (std::vector<std::string>{"dir/f", "dir/g", "pending"}));
}

TEST_F(Namespace, DeleteKeepsTheGreatestNamesOfEachFragmentAmongTheRequestedGenerationAndOlder) {
  struct Case {
    DWORD strategy;
    DWORD keep;
    std::vector<std::pair<CString, Metadata>> objects;
    std::set<CString> left;
  } cases[] = {
      {1, 1, {{u"dir/f-0-5-1", {}}, {u"dir/f-0-5-2", {}}, {u"dir/f-0-6-1", {}}, {u"dir/f-1-4-1", {}}},
       {u"dir/f-0-5-2", u"dir/f-0-6-1", u"dir/f-1-4-1"}},
      {1, 0, {{u"dir/f-0-5-1", {}}, {u"dir/f-0-5-2", {}}, {u"dir/f-0-6-1", {}}}, {u"dir/f-0-6-1"}},
      {2, 0, {{u"dir/f", {{kVersion, u"5-3"}}}}, {}},
      {2, 0, {{u"dir/f", {{kVersion, u"6-1"}}}}, {u"dir/f"}},
  };
  ULONGLONG block = 30;
  for (const Case& c : cases) {
    store->objects.clear();
    for (const auto& [name, meta] : c.objects) Put(name, meta);
    ASSERT_TRUE(store->DeleteObjects(block, u"dir/f", c.strategy, 5, c.keep).Succeeded());
    EXPECT_EQ(store->Names(), c.left) << "strategy " << c.strategy << " keep " << c.keep;
    EXPECT_EQ(store->GetLastWrittenBlock(1), ++block);
  }
}

TEST_F(Namespace, DeleteFailuresAreReturnedAfterTheOtherObjectsAreHandledAndLeaveTheBlockBehind) {
  struct Case {
    int failListingAfter;
    CString failDelete;
    std::string firstInsert;
    std::set<CString> left;
  } cases[] = {
      // The listing breaks after one object: that object's delete still completes.
      {1, {}, "listing broke", {u"dir/f-0-5-2", u"dir/f-0-5-3"}},
      // One delete is refused: the others still go.
      {-1, u"dir/f-0-5-2", "delete refused", {u"dir/f-0-5-2"}},
  };
  for (const Case& c : cases) {
    store->objects.clear();
    store->ClearAlertStatus();
    for (const char16_t* name : {u"dir/f-0-5-1", u"dir/f-0-5-2", u"dir/f-0-5-3"}) Put(name);
    store->failListingAfter = c.failListingAfter;
    store->failDeletes = {};
    if (!c.failDelete.IsEmpty()) store->failDeletes.insert(c.failDelete);

    CStatus status = store->DeleteObjects(40, u"dir/f", 1, 5, 0);
    EXPECT_EQ(status.GetErrorCode(), 0xC00032C9u);
    EXPECT_EQ(StatusInserts(status).at(0), c.firstInsert);
    store->JoinAll();
    EXPECT_EQ(store->Names(), c.left);
    EXPECT_TRUE(InAlert());
    EXPECT_EQ(store->GetLastWrittenBlock(1), kNone);
    EXPECT_FALSE(store->IsBlockUploadInFlight(40));
  }
}

TEST_F(Namespace, SecurityGoesToTheRequestedGenerationAndNewerAndEqualItemsAreNotSentAgain) {
  Put(u"dir/f-0-4-1", {{kDacl, u"00000004;D:(A;;FA;;;SY)"}});
  Put(u"dir/f-0-5-1", {{kDacl, u"00000004;D:(A;;FA;;;SY)"}});
  Put(u"dir/f-0-6-1");
  const std::vector<BYTE> sd = DescriptorFromSddl(u"O:BAG:SYD:");  // an empty DACL clears the item

  ASSERT_TRUE(store->SetObjectSecurity(50, u"dir/f", 1, 5, 0, 0x5, sd).Succeeded());
  const Metadata expected{{kOwner, u"00000001;O:BA"}};
  EXPECT_EQ(store->MetadataOf(u"dir/f-0-5-1"), expected);
  EXPECT_EQ(store->MetadataOf(u"dir/f-0-6-1"), expected);
  EXPECT_EQ(store->MetadataOf(u"dir/f-0-4-1"), (Metadata{{kDacl, u"00000004;D:(A;;FA;;;SY)"}}));
  EXPECT_EQ(store->metadataUploads.load(), 2);
  EXPECT_EQ(store->GetLastWrittenBlock(1), 51u);

  ASSERT_TRUE(store->SetObjectSecurity(51, u"dir/f", 1, 5, 0, 0x5, sd).Succeeded());
  EXPECT_EQ(store->metadataUploads.load(), 2) << "nothing differs";
  EXPECT_EQ(store->GetLastWrittenBlock(1), 52u);
}

TEST_F(Namespace, SecurityWithADescriptorThatDoesNotSplitFailsBeforeTouchingAnObject) {
  Put(u"dir/f-0-5-1");
  const std::vector<BYTE> garbage(8, 0xFF);
  CStatus status = store->SetObjectSecurity(60, u"dir/f", 1, 5, 0, 0x5, garbage);
  EXPECT_TRUE(status.Failed());
  EXPECT_EQ(status.GetError()->GetKind(), CError::Kind::OsError);
  EXPECT_TRUE(InAlert());
  EXPECT_EQ(store->MetadataOf(u"dir/f-0-5-1"), Metadata());
}

TEST_F(Namespace, DirectoryRenameMovesTheObjectWithItsSecurityUnlessTheNewOneExists) {
  Put(u"a/", {{kOwner, u"00000001;O:BA"}, {kBlockNumber, u"2"}});
  ASSERT_TRUE(store->RenameDirectoryObjects(70, u"a", u"b").Succeeded());
  EXPECT_EQ(store->Names(), std::set<CString>{u"b/"});
  EXPECT_EQ(store->MetadataOf(u"b/"), (Metadata{{kOwner, u"00000001;O:BA"}}));
  EXPECT_EQ(store->GetLastWrittenBlock(1), 71u);

  Put(u"c/");
  ASSERT_TRUE(store->RenameDirectoryObjects(71, u"c", u"b").Succeeded());
  EXPECT_EQ(store->Names(), (std::set<CString>{u"b/", u"c/"})) << "the old object is left";
  EXPECT_EQ(store->GetLastWrittenBlock(1), 72u);

  ASSERT_TRUE(store->DeleteDirectoryObjects(72, u"c").Succeeded());
  ASSERT_TRUE(store->DeleteDirectoryObjects(73, u"missing").Succeeded());
  EXPECT_EQ(store->Names(), std::set<CString>{u"b/"});
  EXPECT_EQ(store->GetLastWrittenBlock(1), 74u);

  store->failDeletes.insert(u"b/");
  CStatus status = store->DeleteDirectoryObjects(74, u"b");
  EXPECT_EQ(status.GetErrorCode(), 0xC00032C9u);
  EXPECT_TRUE(InAlert());
  EXPECT_EQ(store->GetLastWrittenBlock(1), 74u);
}

TEST_F(Namespace, DirectorySecurityCreatesAMissingObjectAndKeepsTheDigitsOfAnEmptyPart) {
  ASSERT_TRUE(store->SetDirectorySecurity(80, u"d", 0x5, DescriptorFromSddl(u"O:BAG:SYD:")).Succeeded());
  EXPECT_EQ(store->MetadataOf(u"d/"),
            (Metadata{{kBlockNumber, u"80"}, {kOwner, u"00000001;O:BA"}, {kDacl, u"00000004;"}}));
  EXPECT_EQ(store->GetLastWrittenBlock(1), 81u);
}

}  // namespace
