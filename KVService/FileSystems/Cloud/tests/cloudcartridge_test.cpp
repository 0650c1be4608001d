// Cartridge operations of a cloud connection on the stand-in's scheduler threads: the namespace
// opcodes reach the container with the request's values and wait for busy names, the object scan
// turns a listing that answers on its own thread into fragments and directories, and every other
// opcode is the object connection's.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "CloudContexts.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/FileSystem.h"
#include "KVService/Volume.h"
#include "cloudfs_backend.h"

namespace {

using Metadata = std::map<CString, CString>;

// A listed object as the library hands it to the callback.
struct CListed {
  CString name;
  Metadata metadata;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

const char16_t* GetMetadata(void* item, const char16_t* key) {
  const Metadata& m = static_cast<CListed*>(item)->metadata;
  auto it = m.find(CString(key));
  return it == m.end() ? u"" : it->second.GetString();
}
void GetTimes(void* item, std::uint64_t* size, std::uint64_t* modified) {
  *size = static_cast<CListed*>(item)->size;
  *modified = static_cast<CListed*>(item)->modified;
}

bool List(CCloudListObjectsContext& ctx, CListed& item, std::uint64_t continuation = 0) {
  return CCloudConnection::OnObjectListed(nullptr, &ctx, u"list fragments", item.name.GetString(), nullptr, 1,
                                          continuation, GetTimes, GetMetadata, nullptr, nullptr, &item);
}
bool ListEnd(CCloudListObjectsContext& ctx) {
  return CCloudConnection::OnObjectListed(nullptr, &ctx, u"list fragments", nullptr, nullptr, 1, 0, GetTimes,
                                          GetMetadata, nullptr, nullptr, nullptr);
}

// An object of the store: its size, its metadata and its one provider property.
struct CStored {
  ULONGLONG size = 0;
  Metadata metadata;
  CString property;
};

class CStoredObject : public CTestObject {
 public:
  CStoredObject(const CString& name, std::map<CString, CStored>& store) : CTestObject(name), m_store(store) {
    getProperty = [this](const CString&, VARIANT& value) {
      value.vt = VT_LPWSTR;
      value.pwszVal = const_cast<char16_t*>(Found().property.GetString());
      return CStatus();
    };
    setProperty = [this](const CString&, const _KV_PROPERTY_VALUE* value) {
      m_store[GetName()].property = value->TextValue;
      return CStatus();
    };
  }
  CStatus Exists(bool& exists) override {
    exists = m_store.count(GetName()) != 0;
    return {};
  }
  CStatus DownloadAttributes(ULONGLONG& size) override {
    size = Found().size;
    return {};
  }
  CStatus GetAttribute(const CString& key, CString& value) override {
    auto it = Found().metadata.find(key);
    value = it == Found().metadata.end() ? CString() : it->second;
    return {};
  }

 private:
  CStored& Found() { return m_store[GetName()]; }
  std::map<CString, CStored>& m_store;
};

// A container whose namespace operations record what they were asked, whose listing answers the
// objects of `listed` on a thread of its own, and whose objects are those of `stored`.
class CCartridgeContainer : public CTestContainer {
 public:
  using CTestContainer::CTestContainer;
  ~CCartridgeContainer() override {
    if (lister.joinable()) lister.join();
  }

  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    ++objectsMade;
    object = refcnt_ptr<CCloudObject>(new CStoredObject(name, stored));
    return {};
  }
  std::map<CString, CStored> stored;
  int objectsMade = 0;

  CStatus RenameObjects(CKernelInterface* kernel, CArchiveFileSystemOperation& op, DWORD strategy) override {
    return Record(kv::Format(u"rename %s>%s s%u k%u", op.AnchoredFileName().GetString(),
                             op.AnchoredTargetName().GetString(), strategy, kernel ? 1u : 0u),
                  renameStatus);
  }
  CStatus DeleteObjects(ULONGLONG block, const CString& name, DWORD strategy, DWORD generation, DWORD keep) override {
    return Record(kv::Format(u"delete b%I64u %s s%u g%u k%u", block, name.GetString(), strategy, generation, keep));
  }
  CStatus SetObjectSecurity(ULONGLONG block, const CString& name, DWORD strategy, DWORD generation, DWORD,
                            DWORD information, std::span<const BYTE> descriptor) override {
    return Record(kv::Format(u"security b%I64u %s s%u g%u i%u n%u", block, name.GetString(), strategy, generation,
                             information, DWORD(descriptor.size())));
  }
  CStatus RenameDirectoryObjects(ULONGLONG block, const CString& from, const CString& to) override {
    return Record(kv::Format(u"rendir b%I64u %s>%s", block, from.GetString(), to.GetString()));
  }
  CStatus DeleteDirectoryObjects(ULONGLONG block, const CString& name) override {
    return Record(kv::Format(u"deldir b%I64u %s", block, name.GetString()));
  }
  CStatus SetDirectorySecurity(ULONGLONG block, const CString& name, DWORD information,
                               std::span<const BYTE> descriptor) override {
    return Record(
        kv::Format(u"secdir b%I64u %s i%u n%u", block, name.GetString(), information, DWORD(descriptor.size())));
  }
  CStatus ListObjectsAsync(const CString& prefix, DWORD, bool metadata, DWORD, void* user,
                           CCloudInterface::ListCallback callback, void* context) override {
    if (listStartFailure.Failed()) return listStartFailure;
    listedPrefix = prefix;
    listedWithMetadata = metadata;
    lister = std::thread([=, this] {
      for (CListed& item : listed)
        if (callback(user, context, u"list fragments", item.name.GetString(), nullptr, 1, 0, GetTimes, GetMetadata,
                     nullptr, nullptr, &item))
          break;
      callback(user, context, u"list fragments", nullptr, nullptr, 1, 0, GetTimes, GetMetadata, nullptr, nullptr,
               nullptr);
    });
    return {};
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  CStatus renameStatus;
  CStatus listStartFailure;
  std::vector<CListed> listed;
  CString listedPrefix;
  bool listedWithMetadata = false;

 private:
  CStatus Record(const CString& call, const CStatus& result = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call.ToUtf8());
    return result;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::thread lister;
};

// A connection whose busy names the tests can count.
class CCartridgeConnection : public CTestCloudConnection {
 public:
  using CTestCloudConnection::CTestCloudConnection;
  std::size_t BusyNames() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapBusyNames.size();
  }
};

class Cartridge : public ::testing::Test {
 protected:
  Cartridge() {
    t.System().AdoptMedium(container);
    volume->SetFileSystem(&fs);
    volume->AddReplica(container, 0);
    connection.SetMedium(container);
    fs.SetWriteStrategy(2);
  }

  COperationStatus Start(DWORD opcode, void* request) {
    return t.System().GetScheduler().Process(new CCartridgeOperation(&connection, container, opcode, request));
  }
  CStatus Run(DWORD opcode, void* request) {
    CStatus result;
    EXPECT_TRUE(Start(opcode, request).AwaitCompletion(10000, result)) << "opcode " << opcode << " never ended";
    return result;
  }
  // A namespace request on "3/dir/f" of kernel interface 3.
  std::unique_ptr<CArchiveFileSystemOperation> Request() {
    auto op = std::make_unique<CArchiveFileSystemOperation>(CPriority(), CResourceAffinity(), volume,
                                                            refcnt_ptr<CCachedRequestOperation>());
    op->m_nKernelInterface = 3;
    op->m_strAnchoredFileName = u"3/dir/f";
    op->m_strAnchoredTargetName = u"3/dir/g";
    op->m_nBlockNumber = 12;
    op->m_nGeneration = 4;
    op->m_nKeepCount = 2;
    op->m_nSecurityInformation = 5;
    op->m_pDescriptor = descriptor;
    op->m_cbDescriptor = sizeof(descriptor);
    return op;
  }
  std::vector<std::string> Inserts(DWORD id) {
    auto found = t.System().GetTrace().Find(id);
    std::vector<std::string> out;
    if (!found.empty())
      for (const CString& insert : found.back().inserts) out.push_back(insert.ToUtf8());
    return out;
  }

  KvTestSystem t;
  CKernelInterface* kernel = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1");
  CTestCloudFileSystem fs{&t.System()};
  CCartridgeContainer* container = new CCartridgeContainer(&t.System());
  CCartridgeConnection connection{&t.System(), 0};
  BYTE descriptor[20] = {1};
};

TEST_F(Cartridge, NamespaceOpcodesReachTheContainerWithTheRequestsValues) {
  struct Case {
    DWORD opcode;
    std::vector<std::string> calls;
    DWORD startTrace, endTrace;
  };
  const Case cases[] = {
      {104, {"rename 3/dir/f>3/dir/g s2 k1", "delete b12 3/dir/f s2 g4 k2"}, 0x400AD, 0x400AE},
      {105, {"delete b12 3/dir/f s2 g4 k2"}, 0x400AF, 0x400B0},
      {106, {"security b12 3/dir/f s2 g4 i5 n20"}, 0x400B1, 0x400B2},
      {107, {"rendir b12 3/dir/f>3/dir/g"}, 0x400AD, 0x400AE},
      {108, {"deldir b12 3/dir/f"}, 0x400AF, 0x400B0},
      {109, {"secdir b12 3/dir/f i5 n20"}, 0x400B1, 0x400B2},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    t.System().GetTrace().Clear();
    auto request = Request();
    EXPECT_TRUE(Run(c.opcode, request.get()).Succeeded()) << c.opcode;
    const auto calls = container->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.end()), c.calls) << c.opcode;
    before = calls.size();
    EXPECT_TRUE(t.System().GetTrace().Contains(c.startTrace)) << c.opcode;
    EXPECT_TRUE(t.System().GetTrace().Contains(c.endTrace)) << c.opcode;
    EXPECT_EQ(connection.BusyNames(), 0u) << c.opcode;
  }
}

TEST_F(Cartridge, FileRenameTracesKernelNamesAndStopsBeforeTheDeleteWhenTheCopyFails) {
  container->renameStatus = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"no"), CString(u"copy object"),
                                             CString(u"x"));
  auto request = Request();
  EXPECT_EQ(Run(104, request.get()).GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(container->Calls(), std::vector<std::string>{"rename 3/dir/f>3/dir/g s2 k1"});
  EXPECT_EQ(Inserts(0x400AD), (std::vector<std::string>{"3\\dir\\f", "3\\dir\\g"}));
  EXPECT_TRUE(t.System().GetTrace().Contains(0xC00400AE));
  EXPECT_FALSE(t.System().GetTrace().Contains(0x400AE));
  EXPECT_EQ(connection.BusyNames(), 0u);
}

TEST_F(Cartridge, FileOperationsWaitForABusySourceTargetOrAncestorAndRunWhenItIsLetGo) {
  struct Case {
    DWORD opcode;
    const char16_t* busy;
  };
  const Case cases[] = {{104, u"3\\dir\\f"}, {104, u"3\\dir\\g"}, {105, u"3\\dir"}, {106, u"3\\dir\\f"}};
  for (const Case& c : cases) {
    const std::size_t before = container->Calls().size();
    connection.AddBusyName(CString(c.busy));
    auto request = Request();
    COperationStatus running = Start(c.opcode, request.get());
    CStatus result;
    EXPECT_FALSE(running.AwaitCompletion(200, result)) << c.opcode;
    EXPECT_EQ(container->Calls().size(), before) << c.opcode;
    connection.ReleaseBusyName(CString(c.busy));
    ASSERT_TRUE(running.AwaitCompletion(10000, result)) << c.opcode;
    EXPECT_TRUE(result.Succeeded());
    EXPECT_GT(container->Calls().size(), before) << c.opcode;
    EXPECT_EQ(connection.BusyNames(), 0u);
  }
}

TEST_F(Cartridge, ObjectScanFillsTheContextFromAListingOnAnotherThread) {
  container->listed = {
      {u"dir/", {}, 0, 55},
      {u"dir/f-0-2-3", {{u"Korvane_BlockNumber", u"7"}, {u"Korvane_CreationTime", u"9"}}, 100, 66},
  };
  CCloudListObjectsContext ctx;
  ctx.m_strPrefix = u"dir/";
  EXPECT_TRUE(Run(110, &ctx).Succeeded());
  EXPECT_EQ(container->listedPrefix, CString(u"dir/"));
  EXPECT_TRUE(container->listedWithMetadata);
  EXPECT_TRUE(ctx.m_bDone);
  EXPECT_TRUE(t.System().GetTrace().Contains(0x80272));
  ASSERT_EQ(ctx.m_listDirectories.size(), 1u);
  EXPECT_EQ(ctx.m_listDirectories.front()->m_strName, CString(u"dir"));
  EXPECT_EQ(ctx.m_listDirectories.front()->m_nTime, 55u);
  ASSERT_EQ(ctx.m_listFragments.size(), 1u);
  const CCloudFragment& f = *ctx.m_listFragments.front();
  EXPECT_EQ(f.GetName(), CString(u"dir/f"));
  EXPECT_EQ(f.m_generation, 2u);
  EXPECT_EQ(f.m_version, 3u);
  EXPECT_EQ(f.m_nBlockNumber, 7u);
  EXPECT_EQ(f.m_nCreationTime, 9u);
  EXPECT_EQ(f.m_nSize, 100u);
  EXPECT_EQ(f.m_nModifiedTime, 66u);
}

TEST_F(Cartridge, AScanWhoseListingDoesNotStartFailsAtOnceAndOtherOpcodesAreTheBases) {
  container->listStartFailure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, CString(u"down"),
                                                 CString(u"list fragments"), CString(u"bucket"));
  CCloudListObjectsContext ctx;
  EXPECT_EQ(Run(110, &ctx).GetErrorCode(), 0xC00032C9u);
  EXPECT_FALSE(ctx.m_bDone);

  int dummy = 0;
  EXPECT_EQ(Run(50, &dummy).GetErrorCode(), kvcode::NotSupported);
  EXPECT_TRUE(container->Calls().empty());
}

// A version of "3\\dir\\f" of kernel interface 3, with its generation information.
std::unique_ptr<CUserGeneration> Version(CKernelInterface* kernel, DWORD generation, DWORD version, DWORD flags,
                                         DWORD lastVersion, ULONGLONG bytes = 0) {
  auto file = std::make_unique<CUserGeneration>(kernel, CString(u"3\\dir\\f"), 0, generation, version);
  _KV_GENERATION_INFO info;
  info.Flags = flags;
  info.LastVersion = lastVersion;
  file->SetGenerationInfo(info);
  file->SetByteCount(bytes);
  return file;
}

TEST_F(Cartridge, FragmentCheckAnswersFromTheGenerationOrFromTheStoredObjectsSize) {
  struct Case {
    const char* what;
    DWORD flags, version, lastVersion;
    int storedSize;  // -1: no object
    bool result;
    bool storeAsked;
  };
  const Case cases[] = {
      {"written", 1, 3, 3, -1, true, false},
      {"current", 2, 3, 3, -1, true, false},
      {"not the last version of its generation", 0, 2, 3, -1, true, false},
      {"object of the fragment's size", 0, 3, 3, 100, true, true},
      {"object of another size", 0, 3, 3, 99, false, true},
      {"no object", 0, 3, 3, -1, false, true},
  };
  for (const Case& c : cases) {
    auto file = Version(kernel, 4, c.version, c.flags, c.lastVersion, 100);
    container->stored.clear();
    const CString name = fs.GetArchiveObjectName(*file).GetName();
    if (c.storedSize >= 0) container->stored[name].size = ULONGLONG(c.storedSize);
    const int before = container->objectsMade;
    bool result = !c.result;
    _KV_FRAGMENT_CHECK_REQUEST request{file.get(), 0, &result};
    EXPECT_TRUE(Run(103, &request).Succeeded()) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(container->objectsMade > before, c.storeAsked) << c.what;
  }
}

TEST_F(Cartridge, AStoredRunCountsAsUploadedAndMovesTheLastWrittenBlock) {
  const ULONGLONG size = 3ull * 0x100000 + 5;
  auto file = Version(kernel, 4, 3, 0, 3, size);
  container->stored[fs.GetArchiveObjectName(*file).GetName()].size = size;
  bool result = false;
  _KV_FRAGMENT_CHECK_REQUEST request{file.get(), 20, &result};
  ASSERT_TRUE(Run(103, &request).Succeeded());
  EXPECT_TRUE(result);
  const DWORD blockSize = fs.GetBlockSize(size);
  ASSERT_NE(blockSize, 0u);
  EXPECT_EQ(container->GetLastWrittenBlock(1), 20 + (size + blockSize - 1) / blockSize);
  EXPECT_FALSE(container->IsBlockUploadInFlight(20));
}

class ObjectProperty : public Cartridge {
 protected:
  ObjectProperty() {
    container->propertyTypes = {{u"Tier", CCloudContainer::Object}};
    request.Property.Head.ObjectType = 7;
    request.Property.Head.Value = 0x1122334455ull;
    request.Property.Head.Flag = 1;
    request.Property.Head.Name = u"Tier[0]";
    request.ResultSize = &resultSize;
    request.Value = &value;
  }
  CStatus Ask(DWORD id, CUserGeneration* file) {
    request.PropertyId = id;
    request.File = file;
    return Run(111, &request);
  }
  CString StoredName(CUserGeneration& file) {
    CFileName name;
    EXPECT_TRUE(fs.GetStoredObjectName(file, name).Succeeded());
    return name.GetName();
  }

  _KV_OBJECT_PROPERTY_REQUEST request;
  _KV_PROPERTY_VALUE value;
  DWORD resultSize = 0;
};

TEST_F(ObjectProperty, AnObjectHoldingTheVersionIsReadAndWrittenAndOneHoldingAnotherReadsEmpty) {
  auto file = Version(kernel, 4, 2, 0, 2);
  const CString name = StoredName(*file);
  container->stored[name] = {0, {{u"Korvane_Version", u"4-2"}}, u"cool"};

  ASSERT_TRUE(Ask(0x93198, file.get()).Succeeded());
  EXPECT_EQ(value.TextValue, CString(u"cool"));
  EXPECT_EQ(resultSize, 1200u);
  EXPECT_EQ(value.Head.ObjectType, 7u);
  EXPECT_EQ(value.Head.Value, 0x1122334455ull);
  EXPECT_EQ(value.Head.ValueType, 7u) << "an empty value type takes the object type";
  EXPECT_EQ(value.Head.Flag, 1);
  EXPECT_EQ(value.Head.Name, CString(u"Tier[0]"));

  request.Property.TextValue = u"archive";
  request.Property.Kind = _KV_PROPERTY_VALUE::Text;
  ASSERT_TRUE(Ask(0x9719C, file.get()).Succeeded());
  EXPECT_EQ(container->stored[name].property, CString(u"archive"));

  container->stored[name].metadata[u"Korvane_Version"] = u"4-3";
  request.Property.Head.ValueType = 9;
  value = _KV_PROPERTY_VALUE();
  ASSERT_TRUE(Ask(0x93198, file.get()).Succeeded());
  EXPECT_TRUE(value.TextValue.IsEmpty());
  EXPECT_EQ(value.Head.ValueType, 9u);
  const CStatus refused = Ask(0x9719C, file.get());
  EXPECT_EQ(refused.GetErrorCode(), 0xC00032D3u);
  EXPECT_EQ(StatusInserts(refused), (std::vector<std::string>{"4", "2", name.ToUtf8()}));
  EXPECT_EQ(container->stored[name].property, CString(u"archive"));

  EXPECT_EQ(Ask(0x93199, file.get()).GetErrorCode(), 0xC00003EEu);
}

TEST_F(ObjectProperty, OneObjectPerVersionIsJudgedByTheFieldsOfItsName) {
  fs.SetWriteStrategy(1);
  auto file = Version(kernel, 4, 2, 0, 2);
  _KV_FRAGMENT_INFO written;
  written.StartBlock = 5;
  file->SetFragmentInfo(written);
  const CString name = StoredName(*file);
  container->stored[name].property = u"hot";
  ASSERT_TRUE(Ask(0x93198, file.get()).Succeeded());
  EXPECT_EQ(value.TextValue, CString(u"hot"));

  auto unwritten = Version(kernel, 4, 2, 0, 2);  // its name has no version fields
  const CStatus status = Ask(0x93198, unwritten.get());
  EXPECT_EQ(status.GetErrorCode(), 0xC00007EFu);
  EXPECT_EQ(StatusInserts(status), std::vector<std::string>{StoredName(*unwritten).ToUtf8()});
}

TEST_F(ObjectProperty, OneObjectPerFileHoldsAnOlderVersionUntilALaterVersionTakesItsFragment) {
  // Version 4.2 of a file whose newest version is 5.1; generation 4 ends with version 3.
  auto file = Version(kernel, 4, 2, 0, 3);
  file->SetNewestVersion(5, 1);
  _KV_FRAGMENT_INFO own;
  own.FragmentIdentifier = 77;
  file->SetFragmentInfo(own);
  _KV_GENERATION_INFO newest;
  newest.LastVersion = 1;
  kernel->SetGenerationInfo(u"3\\dir\\f", 5, newest);
  _KV_FRAGMENT_INFO other;
  other.FragmentIdentifier = 78;
  kernel->SetFragmentInfo(u"3\\dir\\f", 4, 3, other);
  container->stored[StoredName(*file)].property = u"cold";

  struct Case {
    DWORD newestFragment;
    const char16_t* expected;
  };
  for (const Case& c : {Case{79, u"cold"}, Case{77, u""}}) {
    _KV_FRAGMENT_INFO last;
    last.FragmentIdentifier = c.newestFragment;
    kernel->SetFragmentInfo(u"3\\dir\\f", 5, 1, last);
    value = _KV_PROPERTY_VALUE();
    ASSERT_TRUE(Ask(0x93198, file.get()).Succeeded());
    EXPECT_EQ(value.TextValue, CString(c.expected)) << c.newestFragment;
  }

  file->SetNewestVersion(4, 2);  // the newest version holds its object whatever came before
  ASSERT_TRUE(Ask(0x93198, file.get()).Succeeded());
  EXPECT_EQ(value.TextValue, CString(u"cold"));
}

TEST(ObjectListed, EntriesAreBuiltFromNameMetadataSizeAndTimes) {
  CCloudListObjectsContext ctx;
  CListed items[] = {
      {u"d/", {{u"Korvane_BlockNumber", u"4"}, {u"Korvane_CreationTime", u"8"}, {u"Korvane_Owner", u"1;O:BA"}}, 0, 3},
      {u"d/e/", {}, 0, 21},
      {u"one", {}, 10, 11},
      {u"v", {{u"Korvane_Version", u"A-1F"}, {u"Korvane_BlockNumber", u"6"}}, 12, 13},
  };
  std::uint64_t continuation = 1;
  for (CListed& item : items) EXPECT_FALSE(List(ctx, item, continuation++));
  EXPECT_EQ(ctx.m_nContinuation, 4u);
  EXPECT_TRUE(ctx.m_status.Succeeded());

  ASSERT_EQ(ctx.m_listDirectories.size(), 2u);
  const CCloudDirectory& d = *ctx.m_listDirectories.front();
  EXPECT_EQ(d.m_strName, CString(u"d"));
  EXPECT_EQ(d.m_nBlockNumber, 4u);
  EXPECT_EQ(d.m_nTime, 8u);
  EXPECT_EQ(d.m_mapSecurityItems, (CCloudSecurityItems{{u"Korvane_Owner", u"1;O:BA"}}));
  EXPECT_EQ(ctx.m_listDirectories.back()->m_nTime, 21u);  // no creation time: the last-modified time

  ASSERT_EQ(ctx.m_listFragments.size(), 2u);
  const CCloudFragment& one = *ctx.m_listFragments.front();
  EXPECT_EQ(one.m_nBlockNumber, 0u);
  EXPECT_EQ(one.m_nCreationTime, 0u);
  EXPECT_EQ(one.m_fragment, 0u);
  EXPECT_EQ(one.m_version, 1u);
  const CCloudFragment& v = *ctx.m_listFragments.back();
  EXPECT_EQ(v.GetName(), CString(u"v"));
  EXPECT_EQ(v.m_fragment, 0u);
  EXPECT_EQ(v.m_generation, 0xAu);
  EXPECT_EQ(v.m_version, 0x1Fu);
  EXPECT_EQ(v.m_nBlockNumber, 6u);

  EXPECT_FALSE(ListEnd(ctx));
  EXPECT_TRUE(ctx.m_bDone);
  EXPECT_EQ(ctx.m_nContinuation, 0u);
  EXPECT_EQ(WaitForSingleObject(ctx.m_evFinished, 0), WAIT_OBJECT_0);
}

TEST(ObjectListed, BadMetadataKeepsTheFirstErrorAndTheListingGoesOn) {
  struct Case {
    Metadata metadata;
    const char16_t* name;
    DWORD code;
    std::vector<std::string> inserts;
  };
  const Case cases[] = {
      {{{u"Korvane_BlockNumber", u"x1"}}, u"a", 0xC0000898, {"x1", "BlockNumber"}},
      {{{u"Korvane_CreationTime", u"-5"}}, u"b", 0xC0000898, {"-5", "CreationTime"}},
      {{{u"Korvane_Version", u"7"}}, u"c", 0xC00032D0, {"7"}},
      {{{u"Korvane_BlockNumber", u"3"}}, u"no-suffix", 0xC00007EF, {"no-suffix"}},
  };
  for (const Case& c : cases) {
    CCloudListObjectsContext ctx;
    CListed bad{c.name, c.metadata, 1, 2};
    CListed good{u"later", {}, 1, 2};
    EXPECT_FALSE(List(ctx, bad, 9));
    EXPECT_EQ(ctx.m_nContinuation, 0u);
    EXPECT_FALSE(List(ctx, good, 10));
    EXPECT_EQ(ctx.m_status.GetErrorCode(), c.code) << CString(c.name).ToUtf8();
    EXPECT_EQ(StatusInserts(ctx.m_status), c.inserts) << CString(c.name).ToUtf8();
    EXPECT_EQ(ctx.m_listFragments.size(), 1u) << CString(c.name).ToUtf8();
  }
}

TEST(ObjectListed, AListingErrorEndsTheListingAndTheStopFlagIsAnswered) {
  CCloudListObjectsContext ctx;
  ctx.m_nContinuation = 5;
  EXPECT_FALSE(CCloudConnection::OnObjectListed(nullptr, &ctx, u"list fragments", u"bucket", "broken", 1, 0, nullptr,
                                                nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ctx.m_status.GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(StatusInserts(ctx.m_status), (std::vector<std::string>{"broken", "list fragments", "bucket"}));
  EXPECT_EQ(ctx.m_nContinuation, 0u);
  EXPECT_EQ(WaitForSingleObject(ctx.m_evFinished, 0), WAIT_OBJECT_0);

  CCloudListObjectsContext stopped;
  stopped.m_bStop = true;
  CListed item{u"x", {}, 0, 0};
  EXPECT_TRUE(List(stopped, item));
  EXPECT_TRUE(ListEnd(stopped));
}

}  // namespace
