// Recognition of buckets against moto, through the plug-ins as the service loads them: a host
// that has never seen a bucket finds its volume id (or gives it one of the foreign volumes),
// checks a known replica's id, and fetches the catalogue copy of a finalised volume from the
// endpoint's metadata bucket; the maker's own service recognises only buckets that name the
// file-system type they belong to.
#include "plugin_support.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "CloudFileSystem.h"
#include "KVService/Persistence.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "S3Endpoint.h"
#include "event_capture.h"
#include "moto_fixture.h"

using namespace plugtest;

namespace {

constexpr DWORD kNotANumber = 0xC0000898;
constexpr DWORD kWrongState = 0xC00007D7;
constexpr DWORD kForeignVolume = 0xC00032CD;
constexpr DWORD kRemoteTypeNotRegistered = 0xC0003335;
constexpr DWORD kTraceMedium = 0x8025C;
constexpr DWORD kTraceReplica = 0x8025E;

// The catalogue's user header: 2096 bytes; replica r's medium name at 8 + 128 * r, 64 UTF-16LE
// code units.
constexpr std::size_t kHeaderSize = 2096;
std::vector<BYTE> HeaderNaming(const std::vector<std::u16string>& names) {
  std::vector<BYTE> header(kHeaderSize, 0);
  for (std::size_t r = 0; r < names.size(); ++r)
    for (std::size_t i = 0; i < names[r].size() && i < 64; ++i) {
      header[8 + 128 * r + 2 * i] = BYTE(names[r][i] & 0xFF);
      header[8 + 128 * r + 2 * i + 1] = BYTE(names[r][i] >> 8);
    }
  return header;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a catalogue of the volume id into folder and answers its bytes.
std::vector<std::uint8_t> WriteCatalogue(const std::string& folder, const CString& idText,
                                         const std::vector<std::u16string>& names) {
  std::filesystem::create_directories(folder);
  const CCatalogueTraits traits = CloudCatalogueTraits();
  CFileListInternal list(CString::FromUtf8(folder).GetString(), traits.headerSize, traits.partitions, traits.maker);
  EXPECT_EQ(list.Open(idText.GetString(), true), 0u);
  std::vector<BYTE> header = HeaderNaming(names);
  EXPECT_EQ(list.SetUserHeader(header.data(), DWORD(header.size())), 0u);
  EXPECT_EQ(list.Close(), 0u);
  return ReadFile(std::filesystem::path(folder) / (idText.ToUtf8() + ".cat"));
}

std::vector<std::string> Inserts(const CStatus& s) {
  std::vector<std::string> out;
  if (s.GetError())
    for (const auto& i : s.GetError()->GetInserts()) out.push_back(i.ToUtf8());
  return out;
}

// One archive system with one S3 endpoint of a plug-in's type, a bucket medium of the fixture's
// bucket on it, and a volume whose replica 0 is that medium.
struct Host {
  Host(const char16_t* typeName, const std::string& motoHost, const std::string& suffix, const std::string& bucket) {
    t.Config().SetValue(CString(u"PailCore"), CString(u"Connections Per Endpoint"), DWORD(2));
    CAWSEndpointConfig config = pwtest::MotoConfig(motoHost);
    config.typeName = CString(typeName).ToUtf8();
    config.nameSuffix = suffix;
    // A request that fails stays failed: what a fault proxy does to it is what the caller sees.
    if (motoHost != pwtest::MotoHost()) config.maxAttempts = 1;
    endpoint = std::make_unique<CS3Endpoint>(&t.System(), 3, refcnt_ptr<CAWSEndpoint>(new CAWSEndpoint(config)));
    EXPECT_TRUE(endpoint->Initialise().Succeeded());
    EXPECT_TRUE(endpoint->CreateBucket(CString::FromUtf8(bucket), medium).Succeeded());
    fs = MakeFileSystem(&t.System(), typeName);
    volume = t.MakeVolume(CString(u"V"), 1, 0, CloudCatalogueTraits(), false);
    volume->AddReplica(medium, 0);
    EXPECT_TRUE(fs->SetVolume(volume).Succeeded());
  }
  ~Host() {
    t.System().GetScheduler().WaitIdle(10000);
    fs.reset();
  }

  COperationStatus Start(DWORD kind, BYTE parameter = 0) {
    CArchiveFileSystemOperation* op =
        fs->NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kind);
    op->SetReplica(0);
    op->m_bParameter = parameter;
    return t.System().GetScheduler().Process(op);
  }
  CStatus Recognise(DWORD kind, BYTE parameter = 0) {
    CStatus result;
    EXPECT_TRUE(Start(kind, parameter).AwaitCompletion(60000, result)) << "recognition never ended";
    return result;
  }
  std::string CatalogueFolder() { return volume->GetCatalogueFolder().ToUtf8(); }
  std::filesystem::path CatalogueFile() { return CatalogueFolder() + "/" + volume->GetIDAsString().ToUtf8() + ".cat"; }
  std::filesystem::path StagingFile() { return t.DataDirectory() + "/" + volume->GetIDAsString().ToUtf8() + ".KVB"; }
  std::vector<CTraceRecord> Traces(DWORD id) { return t.System().GetTrace().Find(id); }
  CString MetadataBucket() { return endpoint->GetMetadataMedium()->GetIdentity().GetText(); }

  KvTestSystem t;
  std::unique_ptr<CS3Endpoint> endpoint;
  CMedium* medium = nullptr;
  std::unique_ptr<CS3FileSystem> fs;
  CVolume* volume = nullptr;
};

class Recognition : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LoadAll();
    static std::atomic<int> counter{0};
    suffix = "rc" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  }
  void TearDown() override {
    hosts.clear();
    for (const auto& [name, objects] : metadataBuckets) {
      refcnt_ptr<CAWSEndpoint::CBucket> b = Handle(name);
      std::vector<std::pair<CString, std::string>> failed;
      b->DeleteObjects(objects, failed);
      b->Delete();
    }
    proxy.Stop();
    pwtest::MotoTest::TearDown();
  }

  Host& NewHost(const char16_t* typeName = u"Core S3", const std::string& host = pwtest::MotoHost()) {
    hosts.push_back(std::make_unique<Host>(typeName, host, suffix, bucketName));
    return *hosts.back();
  }
  refcnt_ptr<CAWSEndpoint::CBucket> Handle(const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CBucket> b;
    endpoint->NewBucket(b);
    b->Bind(CString::FromUtf8(name), CString());
    return b;
  }
  void Tag(std::initializer_list<std::pair<const char16_t*, const char16_t*>> attributes) {
    for (const auto& [key, value] : attributes) bucket->SetAttribute(CString(key), CString(value));
    ASSERT_TRUE(bool(bucket->UploadTagging()));
  }
  // The host's metadata bucket, made in the store, holding the objects given.
  void PutCopies(Host& host, const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& objects) {
    const std::string name = host.MetadataBucket().ToUtf8();
    refcnt_ptr<CAWSEndpoint::CBucket> b = Handle(name);
    ASSERT_TRUE(bool(b->Create()));
    std::vector<CString>& names = metadataBuckets[name];
    for (const auto& [key, data] : objects) {
      refcnt_ptr<CAWSEndpoint::CObject> o;
      b->OpenObject(o, CString::FromUtf8(key));
      ASSERT_TRUE(bool(o->Write(data.data(), std::uint32_t(data.size()))));
      names.push_back(CString::FromUtf8(key));
    }
  }

  std::string suffix;
  std::vector<std::unique_ptr<Host>> hosts;
  // Metadata buckets made and the objects put into them.
  std::map<std::string, std::vector<CString>> metadataBuckets;
  pwtest::FaultProxy proxy;
};

const char16_t* const kVolumeId = u"1234ABCD-00000001-00000007";

// A finalised bucket seen by a host that has no catalogue of it: the copy in the metadata bucket
// becomes the volume's catalogue, byte for byte, where the volume opens it.
TEST_F(Recognition, AFinalisedBucketBringsItsCatalogueCopy) {
  Tag({{u"Korvane_VolumeID", kVolumeId}, {u"Korvane_Replica", u"0"}, {u"Korvane_WriteStrategy", u"2"},
       {u"Korvane_Finalised", u"1"}});
  Host& host = NewHost();
  const std::vector<std::uint8_t> catalogue =
      WriteCatalogue(host.t.Folder() + "/elsewhere", CString(kVolumeId), {CString::FromUtf8(bucketName).GetString()});
  PutCopies(host, {{CString(kVolumeId).ToUtf8() + ".KVB", catalogue}});

  const CStatus result = host.Recognise(kvkind::RecogniseMedium);
  ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
  EXPECT_FALSE(host.volume->GetAlert()) << host.medium->GetAlertStatus().Describe().ToUtf8();
  EXPECT_EQ(host.volume->GetIDAsString(), CString(kVolumeId));
  EXPECT_TRUE(host.fs->IsRecognised(0));
  EXPECT_EQ(host.fs->GetWriteStrategy(), 2u);
  EXPECT_EQ(host.fs->GetSyncState(), DWORD(CArchiveFileSystem::SyncFinalised));
  EXPECT_EQ(ReadFile(host.CatalogueFile()), catalogue);
  EXPECT_FALSE(std::filesystem::exists(host.StagingFile()));
  const auto traces = host.Traces(kTraceMedium);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].inserts[0], CString(u"found file system ") + kVolumeId + u" and read catalog");

  ASSERT_TRUE(host.volume->OpenCatalogue(false, false).Succeeded());
  std::vector<BYTE> header(kHeaderSize);
  ASSERT_EQ(host.volume->GetCatalogue()->GetUserHeader(header.data(), DWORD(header.size())), 0u);
  EXPECT_EQ(header, HeaderNaming({CString::FromUtf8(bucketName).GetString()}));
}

// Copies the endpoint cannot hand over whole leave nothing that could pass for a catalogue.
TEST_F(Recognition, ACopyThatCannotBeFetchedLeavesNoCatalogue) {
  Tag({{u"Korvane_VolumeID", kVolumeId}, {u"Korvane_Finalised", u"1"}});
  {
    // Two copies: which one is the catalogue is anyone's guess.
    Host& host = NewHost();
    PutCopies(host, {{CString(kVolumeId).ToUtf8() + ".KVB", {1, 2, 3}},
                     {CString(kVolumeId).ToUtf8() + ".KVB.old", {4, 5, 6}}});
    const CStatus result = host.Recognise(kvkind::RecogniseMedium);
    EXPECT_EQ(result.GetErrorCode(), kWrongState);
    EXPECT_EQ(Inserts(result), std::vector<std::string>{"2"});
    EXPECT_FALSE(std::filesystem::exists(host.CatalogueFile()));
    EXPECT_TRUE(host.volume->GetAlert());
  }
  {
    // A read that breaks off: the endpoint goes away while the copy is on its way. A known
    // replica asked to handle a finalised bucket never gets past the failed read, so whatever
    // the read had begun to write must go with the operation.
    ASSERT_TRUE(proxy.Start());
    hosts.clear();
    suffix += "b";  // a metadata bucket of its own
    Host& host = NewHost(u"Core S3", proxy.Host());
    CVolumeID id;
    ASSERT_TRUE(id.FromString(CString(kVolumeId)).Succeeded());
    host.volume->SetID(id);
    const std::vector<std::uint8_t> catalogue =
        WriteCatalogue(host.t.Folder() + "/elsewhere", CString(kVolumeId), {u"other"});
    PutCopies(host, {{CString(kVolumeId).ToUtf8() + ".KVB", catalogue}});
    // Every request waits a while at the proxy, so the read is still on its way when the
    // staging file appears.
    proxy.Mode("delay 300");
    CStatus result;
    COperationStatus running = host.Start(kvkind::RecogniseReplica, 1);
    for (int i = 0; i < 6000 && !std::filesystem::exists(host.StagingFile()) && !running.IsComplete(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(host.StagingFile()));
    proxy.Stop();
    ASSERT_TRUE(running.AwaitCompletion(60000, result));
    // Still held here, as the read's own callbacks may hold it a while longer: the staging file
    // must be gone once the operation has ended, not only once the last holder lets it go.
    EXPECT_TRUE(result.Failed());
    EXPECT_FALSE(std::filesystem::exists(host.CatalogueFile()));
    EXPECT_FALSE(std::filesystem::exists(host.StagingFile()));
    host.t.System().GetScheduler().WaitIdle(10000);
    EXPECT_FALSE(std::filesystem::exists(host.StagingFile()));
    EXPECT_FALSE(host.volume->OpenCatalogue(false, false).Succeeded());
  }
}

// A bucket without a volume id is a foreign volume: it takes the number it is known by, unless
// that number's catalogue names only other media.
TEST_F(Recognition, AForeignBucketGetsTheFirstFreeNumber) {
  Host& first = NewHost();
  ASSERT_TRUE(first.Recognise(kvkind::RecogniseMedium).Succeeded());
  auto* container = dynamic_cast<CCloudContainer*>(first.medium);
  const CVolumeSetID set = first.fs->GetDefaultVolumeSetID(first.medium);
  const DWORD n = first.fs->GetForeignVolumeID(container);
  EXPECT_EQ(first.volume->GetID(), CVolumeID(set, n));
  EXPECT_TRUE(first.fs->IsRecognised(0));
  EXPECT_EQ(first.fs->GetWriteStrategy(), 0u);
  const std::u16string self(CString::FromUtf8(bucketName).GetString());

  struct Case {
    const char* what;
    std::vector<std::u16string> names;  // in the catalogue of number n
    DWORD expected;
  } cases[] = {
      {"names only other media", std::vector<std::u16string>(16, u"other"), n + 1},
      {"names this medium among others", {u"a", u"b", u"c", self}, n},
  };
  for (const Case& c : cases) {
    hosts.clear();
    Host& host = NewHost();
    WriteCatalogue(host.CatalogueFolder(), CVolumeID(set, n).ToString(), c.names);
    ASSERT_TRUE(host.Recognise(kvkind::RecogniseMedium).Succeeded()) << c.what;
    EXPECT_EQ(host.volume->GetID(), CVolumeID(set, c.expected)) << c.what;
    EXPECT_FALSE(host.volume->GetAlert()) << c.what;
  }
}

// What a bucket says about itself must parse, and a known replica must carry its volume's id.
TEST_F(Recognition, AttributesThatDoNotFitAreRefused) {
  struct Case {
    const char16_t* replica;
    const char16_t* strategy;
    const char16_t* anchor;
    std::vector<std::string> inserts;
  } cases[] = {
      {u"x", u"2", u"", {"x", "replica number"}},
      {u"16", u"2", u"", {"16", "replica number"}},
      {u"0", u"x", u"", {"x", "write strategy"}},
      {u"0", u"2", u"..", {"..", "anchor point"}},
      {u"0", u"2", u"/x", {"/x", "anchor point"}},
      {u"0", u"2", u"a//b", {"a//b", "anchor point"}},
  };
  for (const Case& c : cases) {
    Tag({{u"Korvane_VolumeID", kVolumeId}, {u"Korvane_Replica", c.replica}, {u"Korvane_WriteStrategy", c.strategy},
         {u"Korvane_AnchorPoint", c.anchor}});
    hosts.clear();
    Host& host = NewHost();
    const CStatus result = host.Recognise(kvkind::RecogniseMedium);
    EXPECT_EQ(result.GetErrorCode(), kNotANumber) << c.inserts[0];
    EXPECT_EQ(Inserts(result), c.inserts);
    EXPECT_TRUE(host.volume->GetAlert()) << c.inserts[0];
    EXPECT_EQ(host.medium->GetAlertStatus().GetErrorCode(), kNotANumber) << c.inserts[0];
  }

  // A plain relative anchor is taken.
  Tag({{u"Korvane_VolumeID", kVolumeId}, {u"Korvane_Replica", u"3"}, {u"Korvane_WriteStrategy", u"1"},
       {u"Korvane_AnchorPoint", u"a/b"}});
  hosts.clear();
  Host& host = NewHost();
  const CStatus taken = host.Recognise(kvkind::RecogniseMedium);
  ASSERT_TRUE(taken.Succeeded()) << taken.Describe().ToUtf8();
  EXPECT_FALSE(host.volume->GetAlert()) << host.medium->GetAlertStatus().Describe().ToUtf8();
  EXPECT_EQ(host.fs->GetAnchorPoint().GetName(), CString(u"a/b"));
  EXPECT_EQ(host.medium->GetReplicaNumber(), 3u);
  EXPECT_TRUE(host.fs->IsRecognised(3));
  EXPECT_FALSE(host.fs->IsRecognised(0));
}

TEST_F(Recognition, AKnownReplicaMustCarryItsVolumesID) {
  Tag({{u"Korvane_VolumeID", u"1234ABCD-00000001-00000009"}, {u"Korvane_Replica", u"5"}});
  Host& host = NewHost();
  const CStatus result = host.Recognise(kvkind::RecogniseReplica);
  EXPECT_EQ(result.GetErrorCode(), kForeignVolume);
  ASSERT_FALSE(Inserts(result).empty());
  EXPECT_EQ(Inserts(result).back(), "1234ABCD-00000001-00000009");
  EXPECT_FALSE(host.fs->IsRecognised(5));
  EXPECT_FALSE(host.fs->IsRecognised(0));
  EXPECT_EQ(host.medium->GetReplicaNumber(), 0u);
  EXPECT_TRUE(host.volume->GetAlert());

  // Its own id, or none at all (taken as replica 0): recognised without a look at the catalogue.
  const CString own = host.volume->GetIDAsString();
  for (const CString& id : {own, CString()}) {
    Tag({{u"Korvane_VolumeID", id.GetString()}, {u"Korvane_Replica", u"0"}});
    hosts.clear();
    Host& again = NewHost();
    ASSERT_TRUE(again.Recognise(kvkind::RecogniseReplica).Succeeded()) << id.ToUtf8();
    EXPECT_TRUE(again.fs->IsRecognised(0));
    EXPECT_EQ(again.volume->GetIDAsString(), own);
    EXPECT_FALSE(again.volume->GetAlert());
    ASSERT_EQ(again.Traces(kTraceReplica).size(), 1u);
  }
}

// An anchor point from a bucket may only lead further down: a relative path of plain elements,
// with either separator.
TEST(AnchorPoint, OnlyRelativePathsOfPlainElementsAreTaken) {
  for (const char16_t* good : {u"", u"a", u"a/b", u"a\\b c", u"x..y/.z"})
    EXPECT_TRUE(CCloudFileSystem::CheckAnchorPoint(CString(good)).Succeeded()) << CString(good).ToUtf8();
  for (const char16_t* bad : {u".", u"..", u"a/..", u"a\\..\\b", u"a/./b", u"/x", u"\\x", u"a//b", u"a/", u"C:x"}) {
    const CStatus s = CCloudFileSystem::CheckAnchorPoint(CString(bad));
    EXPECT_EQ(s.GetErrorCode(), kNotANumber) << CString(bad).ToUtf8();
    EXPECT_EQ(Inserts(s), (std::vector<std::string>{CString(bad).ToUtf8(), "anchor point"}));
  }
}

// --- the maker's own service

TEST_F(Recognition, KorvaneBucketsNameTheirRemoteType) {
  CEventCapture events;
  {
    // No remote type: not recognised, and the administrator learns which bucket.
    Tag({{u"Korvane_VolumeID", kVolumeId}});
    Host& host = NewHost(u"Korvane");
    ASSERT_TRUE(host.Recognise(kvkind::RecogniseMedium).Succeeded());
    EXPECT_FALSE(host.fs->IsRecognised(0));
    EXPECT_TRUE(host.Traces(kTraceMedium).empty());
    const auto logged = events.With("C0003336");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(bucketName), std::string::npos);
  }
  {
    // No volume id: never recognised, not even as replica 0.
    Tag({{u"Korvane_VolumeID", u""}, {u"Korvane_RemoteFileSystem", u"Core S3"}});
    for (DWORD kind : {kvkind::RecogniseMedium, kvkind::RecogniseReplica}) {
      hosts.clear();
      Host& host = NewHost(u"Korvane");
      ASSERT_TRUE(host.Recognise(kind).Succeeded()) << kind;
      EXPECT_FALSE(host.fs->IsRecognised(0)) << kind;
      EXPECT_FALSE(host.volume->GetAlert()) << kind;
    }
  }
  // With both: recognised, finalised or not, without any catalogue step; the bucket's block
  // size is the service's 512 bytes; the remote type survives a save and a load.
  Tag({{u"Korvane_VolumeID", kVolumeId}, {u"Korvane_RemoteFileSystem", u"Core S3"}, {u"Korvane_Finalised", u"1"}});
  hosts.clear();
  Host& host = NewHost(u"Korvane");
  ASSERT_TRUE(host.Recognise(kvkind::RecogniseMedium).Succeeded());
  EXPECT_TRUE(host.fs->IsRecognised(0));
  EXPECT_EQ(host.fs->GetSyncState(), DWORD(CArchiveFileSystem::SyncIdle));
  EXPECT_EQ(host.fs->GetFileSystemBlockSize(), 512u);
  EXPECT_FALSE(std::filesystem::exists(host.CatalogueFile()));

  CPersistanceEngine::CNode node;
  ASSERT_TRUE(host.fs->Save(&host.t.System(), node).Succeeded());
  CString saved;
  ASSERT_TRUE(node.ReadValue(CString(u"RemoteFileSystem"), saved).Succeeded());
  EXPECT_EQ(saved, CString(u"Core S3"));
  std::unique_ptr<CS3FileSystem> loaded = MakeFileSystem(&host.t.System(), u"Korvane");
  ASSERT_TRUE(loaded->Load(&host.t.System(), node).Succeeded());
  CPersistanceEngine::CNode again;
  ASSERT_TRUE(loaded->Save(&host.t.System(), again).Succeeded());
  EXPECT_EQ(again.SaveDocument(), node.SaveDocument());
}

// The media size is the remote type's to tell; a type the service does not know has none.
TEST_F(Recognition, KorvaneMediaSizeComesFromTheRemoteType) {
  Host& host = NewHost(u"Korvane");
  CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), host.volume, refcnt_ptr<CCachedRequestOperation>());
  ULONGLONG blocks = 9, bytes = 9;
  bool flag = true;
  // An operation of no kind needs no remote type.
  ASSERT_TRUE(host.fs->GetMediaSize(host.medium, op, blocks, bytes, flag).Succeeded());
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(flag);

  op.SetKind(kvkind::Sync);
  op.m_nSize = 1;
  for (const char16_t* remote : {u"", u"No Such Type", u"core s3"}) {
    CPersistanceEngine::CNode node;
    ASSERT_TRUE(host.fs->Save(&host.t.System(), node).Succeeded());
    ASSERT_TRUE(node.WriteValue(CString(u"RemoteFileSystem"), CString(remote)).Succeeded());
    ASSERT_TRUE(host.fs->Load(&host.t.System(), node).Succeeded());
    const CStatus s = host.fs->GetMediaSize(host.medium, op, blocks, bytes, flag);
    EXPECT_EQ(s.GetErrorCode(), kRemoteTypeNotRegistered);
    EXPECT_EQ(Inserts(s), (std::vector<std::string>{bucketName, CString(remote).ToUtf8()}));
  }

  // A registered type answers, and the volume stays this file system's.
  CPersistanceEngine::CNode node;
  ASSERT_TRUE(host.fs->Save(&host.t.System(), node).Succeeded());
  ASSERT_TRUE(node.WriteValue(CString(u"RemoteFileSystem"), CString(u"Core S3")).Succeeded());
  ASSERT_TRUE(host.fs->Load(&host.t.System(), node).Succeeded());
  const CStatus s = host.fs->GetMediaSize(host.medium, op, blocks, bytes, flag);
  EXPECT_NE(s.GetErrorCode(), kRemoteTypeNotRegistered) << s.Describe().ToUtf8();
  EXPECT_EQ(host.volume->GetFileSystem(), host.fs.get());
}

}  // namespace
