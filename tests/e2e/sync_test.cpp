// Sync of a volume through the real S3 plug-in in the archive host, against moto: the catalogue
// gets its sync record, the endpoint's metadata bucket a copy of the catalogue's committed bytes
// under a name that begins with the volume id, and the volume's bucket the attributes that say it
// is finalised and where it ends. A copy the store refused leaves the bucket unfinalised: another
// host would otherwise take it for a volume whose catalogue is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The factory header first: it declares the service classes with their export marker.
#include "KVService/Factory.h"

#include "ArchiveHost.h"
#include "CatalogueItem.h"
#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "CloudContainer.h"
#include "CloudEndpoint.h"
#include "CloudFileSystem.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "S3Bucket.h"
#include "Win/Registry.h"
#include "moto_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kBlock = 5u << 20;
constexpr DWORD kSyncing = 6;
constexpr DWORD kFinalised = 7;
constexpr ULONGLONG kNoBlock = ~0ull;

class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pwtest::MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    std::string t = (fs::temp_directory_path() / "sync-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    folder = t;
    kv::RegistrySetPath(folder + "/registry.db");
  }
  void TearDown() override {
    host.reset();
    proxy.Stop();
    for (const auto& b : buckets) {
      refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(b);
      std::vector<CString> names;
      for (const auto& [name, size] : List(b)) names.push_back(CString::FromUtf8(name));
      std::vector<std::pair<CString, std::string>> failed;
      if (!names.empty()) h->DeleteObjects(names, failed);
      h->Delete();
    }
    kv::RegistrySetPath("");
    if (!folder.empty()) fs::remove_all(folder);
  }

  // The host over one endpoint (through the fault proxy when asked), one volume with two
  // archived files, its catalogue open and its bucket dismounted as an archive leaves it.
  void StartWithVolume(bool proxied = false) {
    std::string where = pwtest::MotoHost();
    if (proxied) {
      ASSERT_TRUE(proxy.Start());
      where = proxy.Host();
    }
    pwtest::WriteProviderEndpoint(u"SYNC", u"Loopback", u"Core S3", where, "SYNC-E2E");
    ArchiveHostOptions options;
    options.dataDirectory = folder + "/host";
    options.pluginDirectory = KV_E2E_PLUGIN_DIR;
    host = std::make_unique<CArchiveHost>(options);
    CStatus s = host->Start();
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    ArchiveHostVolumeOptions vo;
    vo.typeName = "Core S3";
    vo.writeStrategy = 2;
    vo.blockSize = kBlock;
    s = host->CreateVolume("synced", vo, described);
    if (!described.bucket.empty()) buckets.push_back(described.bucket);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    const fs::path files = fs::path(folder) / "files";
    fs::create_directories(files);
    std::ofstream(files / "a.txt") << "first file";
    std::ofstream(files / "b.txt") << std::string(3000, 'b');
    ArchiveHostSummary summary;
    s = host->Archive("synced", files.string(), summary);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();

    volume = host->GetSystem()->GetVolumeSet().FindIf(
        [&](CVolume* v) { return v->GetIDAsString().ToUtf8() == described.id; });
    ASSERT_NE(volume, nullptr);
    fileSystem = dynamic_cast<CCloudFileSystem*>(volume->GetFileSystem());
    ASSERT_NE(fileSystem, nullptr);
    container = dynamic_cast<CCloudContainer*>(volume->GetReplica(0));
    ASSERT_NE(container, nullptr);
    auto* endpoint = dynamic_cast<CCloudEndpoint*>(container->GetLocation().pChanger);
    ASSERT_NE(endpoint, nullptr);
    ASSERT_NE(endpoint->GetMetadataMedium(), nullptr);
    metadataBucket = endpoint->GetMetadataMedium()->GetName().ToUtf8();
    buckets.push_back(metadataBucket);
  }

  struct Request {
    DWORD command = 0;
    bool copyOnly = false;
    ULONGLONG block = kNoBlock;
  };
  CStatus Sync(const Request& r) {
    CArchiveFileSystemOperation* op =
        fileSystem->NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kvkind::Sync);
    op->SetReplica(0);
    op->m_nSyncCommand = r.command;
    op->m_bCopyOnly = r.copyOnly;
    op->m_nBlockNumber = r.block;
    CStatus result;
    EXPECT_TRUE(host->GetSystem()->GetScheduler().Process(op).AwaitCompletion(60000, result)) << "sync never ended";
    return result;
  }

  refcnt_ptr<CAWSEndpoint::CBucket> Handle(const std::string& bucket) { return pwtest::BucketHandle(direct, bucket); }
  std::vector<std::pair<std::string, std::uint64_t>> List(const std::string& bucket) {
    CS3Client client(pwtest::MotoConfig());
    std::vector<std::pair<std::string, std::uint64_t>> out;
    CS3ListPage page;
    if (client.ListObjectsV2(bucket, "", "", "", 1000, page))
      for (const auto& o : page.objects) out.emplace_back(o.key, o.size);
    return out;
  }
  // The copies of this volume in the metadata bucket, found as recognition finds them.
  std::vector<std::string> Copies() {
    std::vector<std::string> names;
    for (const auto& [name, size] : List(metadataBucket))
      if (name.rfind(described.id, 0) == 0) names.push_back(name);
    return names;
  }
  std::string Read(const std::string& bucket, const std::string& key) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    Handle(bucket)->OpenObject(o, CString::FromUtf8(key));
    std::string body;
    EXPECT_TRUE(bool(o->ReadAll(body))) << key;
    return body;
  }
  // The volume bucket's attributes as a handle that never saw them reads them.
  CString StoredAttribute(const char16_t* name) {
    std::unique_ptr<CMedium> m(CFactory<CMedium>::Factory->Create(CString(u"Core S3"), host->GetSystem()));
    auto* fresh = dynamic_cast<CS3Bucket*>(m.get());
    EXPECT_NE(fresh, nullptr);
    if (!fresh) return CString();
    fresh->Attach(Handle(described.bucket));
    CStatus s = fresh->DownloadAttributes();
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    return fresh->GetAttribute(CString(name));
  }
  std::string CommittedCatalogue() {
    CFileListHandle handle = volume->GetCatalogue()->Handle();
    std::string bytes(handle.GetSize(), '\0');
    DWORD read = 0;
    EXPECT_EQ(handle.Read(0, bytes.data(), DWORD(bytes.size()), &read), 0u);
    EXPECT_EQ(read, bytes.size());
    return bytes;
  }
  CCatalogueItem* LastRecord() {
    auto last = volume->GetCatalogue()->end(0);
    --last;
    lastPointer = *last;
    return lastPointer.As<CCatalogueItem>();
  }
  std::size_t RecordCount() { return volume->GetCatalogue()->GetCount(0); }
  // Records of files archived elsewhere until the committed catalogue is over a block long.
  void GrowCatalogueBeyondABlock() {
    const std::u16string stem = u"grown/" + std::u16string(200, u'n') + u"-";
    ULONGLONG block = 1u << 20;
    for (int i = 0; volume->GetCatalogue()->Handle().GetSize() <= kBlock; ++i) {
      for (int j = 0; j < 1000; ++j, ++block) {
        const std::u16string path = stem + CString::FromUtf8(std::to_string(block)).GetString();
        CCatArchive record(block, path.c_str(), 1, 1, 1, 0, 0, 0, 0, 1);
        ASSERT_TRUE(volume->AppendCatalogue(record).Succeeded());
      }
      ASSERT_LT(i, 200) << "the catalogue does not grow";
    }
  }
  DWORD SyncState() { return fileSystem->GetSyncState(); }

  std::string folder, metadataBucket;
  pwtest::FaultProxy proxy;
  std::unique_ptr<CArchiveHost> host;
  ArchiveHostVolume described;
  CVolume* volume = nullptr;
  CCloudFileSystem* fileSystem = nullptr;
  CCloudContainer* container = nullptr;
  CFileListPointer lastPointer;
  CAWSEndpoint direct{pwtest::MotoConfig()};
  std::vector<std::string> buckets;
};

TEST_F(SyncE2E, ASyncRecordsItselfStoresTheCatalogueAndFinalisesTheBucket) {
  ASSERT_NO_FATAL_FAILURE(StartWithVolume());
  const ULONGLONG next = fileSystem->GetNextBlock();
  ASSERT_NE(next, kNoBlock);
  const std::size_t records = RecordCount();

  CStatus s = Sync({});
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(SyncState(), 4u);
  EXPECT_EQ(volume->GetState(), kFinalised);

  // The sync record took the next block from the counter.
  ASSERT_EQ(RecordCount(), records + 1);
  CCatalogueItem* record = LastRecord();
  EXPECT_EQ(record->GetKind(), CatalogueType::Sync);
  EXPECT_EQ(record->GetBlockNumber(), next);

  // One copy, named from the volume id, holding exactly the catalogue as committed.
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies, std::vector<std::string>{described.id + ".KVB"});
  EXPECT_TRUE(Read(metadataBucket, copies[0]) == CommittedCatalogue()) << "the copy is not the catalogue";
  EXPECT_EQ(StoredAttribute(u"Korvane_Finalised"), CString(u"1"));
  EXPECT_EQ(StoredAttribute(u"Korvane_LastWrittenBlock"), kv::Format(u"%I64u", next));

  // A finalised volume has nothing left to do: no record, and the copy stays the one written.
  const std::string copy = Read(metadataBucket, copies[0]);
  s = Sync({});
  EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(RecordCount(), records + 1);
  EXPECT_TRUE(Read(metadataBucket, copies[0]) == copy);
}

// Writes still outstanding postpone the sync; a sync already running or done is not run twice.
// Neither writes anything anywhere.
TEST_F(SyncE2E, PendingWritesPostponeAndARunningSyncIsNotRunAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithVolume());
  const std::size_t records = RecordCount();
  const struct {
    const char* what;
    std::function<void()> before, after;
    DWORD state;
  } cases[] = {
      {"reserved bytes", [&] { fileSystem->Reserve(100).Ignored(); }, [&] { fileSystem->Release(volume, 100).Ignored(); },
       1},
      {"pending reservation", [&] { fileSystem->IncrementPendingReservations(); },
       [&] { fileSystem->DecrementPendingReservations(volume); }, 1},
      {"running", [&] { fileSystem->SetSyncState(3); }, [&] { fileSystem->SetSyncState(0); }, 3},
      {"write request", [&] { fileSystem->AddWriteRequest(); }, [] {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    CStatus s = Sync({});
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    EXPECT_EQ(SyncState(), c.state);
    EXPECT_NE(volume->GetState(), kFinalised);
    EXPECT_EQ(RecordCount(), records);
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(StoredAttribute(u"Korvane_Finalised"), CString(u"0"));
    c.after();
  }
}

// Only the copy: no record and no sync state, but the copy, the finalisation and the volume's
// state all happen, and the bucket is finalised at the end it has, not at "nothing written".
TEST_F(SyncE2E, CopyOnlyFinalisesAtTheBucketsCurrentEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWithVolume());
  const std::size_t records = RecordCount();
  const ULONGLONG end = container->GetLastWrittenBlock(1);
  ASSERT_NE(end, kNoBlock);
  ASSERT_NE(end, 0u);

  CStatus s = Sync({.copyOnly = true});
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(SyncState(), 0u);
  EXPECT_EQ(volume->GetState(), kFinalised);
  EXPECT_EQ(RecordCount(), records);
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(Read(metadataBucket, copies[0]) == CommittedCatalogue());
  EXPECT_EQ(StoredAttribute(u"Korvane_Finalised"), CString(u"1"));
  EXPECT_EQ(StoredAttribute(u"Korvane_LastWrittenBlock"), kv::Format(u"%I64u", end));
}

TEST_F(SyncE2E, CommandsOtherThanTheSyncItself) {
  ASSERT_NO_FATAL_FAILURE(StartWithVolume());
  const std::size_t records = RecordCount();
  for (DWORD command : {2u, 5u, 6u, 7u, 8u, 9u}) {
    CStatus s = Sync({.command = command});
    EXPECT_TRUE(s.Succeeded()) << command << ": " << s.Describe().ToUtf8();
  }
  for (DWORD command : {1u, 10u, 0xFFFFFFFFu}) {
    CStatus s = Sync({.command = command});
    EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u) << command;
    char insert[16];
    std::snprintf(insert, sizeof insert, "0x%X", unsigned(command));
    EXPECT_EQ(s.GetFirstInsert().ToUtf8(), insert);
  }
  // 3 and 4 switch the alert override of the file system and of the bucket together.
  for (const auto& [command, on] : {std::pair{3u, true}, std::pair{4u, false}, std::pair{3u, true}}) {
    CStatus s = Sync({.command = command});
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    EXPECT_EQ(fileSystem->GetAlertOverride(), on) << command;
    EXPECT_EQ(container->GetAlertOverride(), on) << command;
  }
  EXPECT_EQ(RecordCount(), records);
  EXPECT_TRUE(Copies().empty());
  EXPECT_NE(volume->GetState(), kFinalised);
}

// The store refuses the copy: the sync fails, and the bucket must not claim a complete volume. A
// copy larger than a block is a multi-part upload whose write ends before the store has the
// object: only its last request, the completion, can tell that the copy never arrived.
struct Refusal {
  const char* what;
  bool large;
  const char* proxyMode;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class RefusedCopy : public SyncE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCopy, FailsTheSyncAndLeavesTheBucketUnfinalised) {
  if (GetParam().large) {
    // Objects from one block up go in blocks, the catalogue's copy too.
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailCore"), 0);
    k.SetDWORDValue(u"Block Upload Threshold", kBlock);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithVolume(true));
  if (GetParam().large) {
    ASSERT_NO_FATAL_FAILURE(GrowCatalogueBeyondABlock());
    ASSERT_GT(volume->GetCatalogue()->Handle().GetSize() / fileSystem->GetBlockSize(kBlock), 0u);
    ASSERT_EQ(fileSystem->GetBlockUploadThreshold(), kBlock);
  }
  proxy.Mode(GetParam().proxyMode);
  CStatus s = Sync({});
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(SyncState(), 0u);
  EXPECT_NE(volume->GetState(), kFinalised);
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(StoredAttribute(u"Korvane_Finalised"), CString(u"0"));

  // Once the store takes it again, the next sync runs in full.
  proxy.Mode("pass");
  s = Sync({});
  EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(StoredAttribute(u"Korvane_Finalised"), CString(u"1"));
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(Read(metadataBucket, copies[0]) == CommittedCatalogue());
}

INSTANTIATE_TEST_SUITE_P(Copies, RefusedCopy,
                         ::testing::Values(Refusal{"WholeObject", false, "failput .KVB"},
                                           Refusal{"MultiPartObject", true, "failcomplete"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

}  // namespace
