// The S3 plug-ins in the archive host, with moto behind the endpoints configured in a registry of
// the test's own: the endpoint's buckets become media (metadata buckets kept apart), a new volume's
// bucket carries its attributes as soon as it is formatted, files of every size relative to a
// block come back byte for byte with either write strategy, and an endpoint whose server goes
// away is polled until it answers again, its volumes still there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveHost.h"
#include "KVService/EventLog.h"
#include "KVService/Factory.h"
#include "KVService/Medium.h"
#include "S3Bucket.h"
#include "Win/Registry.h"
#include "moto_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kBlock = 5u << 20;  // small, and still no smaller than the parts moto accepts
constexpr const char* kType = "Core S3";

struct File {
  std::string path;
  std::size_t size;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The service's event log, received on a socket of the test's own in place of the system log.
class EventSink {
 public:
  explicit EventSink(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    CEventLog::SetSocketPath(m_path);
  }
  ~EventSink() {
    CEventLog::SetSocketPath("");
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  // Messages received so far that hold needle.
  int Count(const std::string& needle) {
    char datagram[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, datagram, sizeof datagram, MSG_DONTWAIT);
      if (n <= 0) break;
      m_messages.emplace_back(datagram, std::size_t(n));
    }
    return int(std::count_if(m_messages.begin(), m_messages.end(),
                             [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::vector<std::string> m_messages;
};

std::string Describe(const CStatus& s) { return s.Failed() ? s.Describe().ToUtf8() : "success"; }

class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    moto = pwtest::MotoHost();
    if (moto.empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    char name[] = "/tmp/kve2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    kv::RegistrySetPath(folder + "/registry.db");
    events = std::make_unique<EventSink>(folder + "/events.sock");
  }
  void TearDown() override {
    host.reset();
    events.reset();
    for (const auto& b : buckets) {
      refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(b);
      h->Delete();
    }
    kv::RegistrySetPath("");
    if (!folder.empty()) fs::remove_all(folder);
  }

  // One provider of the type with one endpoint at host:port.
  void AddEndpoint(const std::string& where, const std::string& serial) {
    pwtest::WriteProviderEndpoint(u"E2E", u"Loopback", CString::FromUtf8(kType).GetString(), where, serial);
  }
  void Start() {
    ArchiveHostOptions options;
    options.dataDirectory = folder + "/host";
    options.pluginDirectory = KV_E2E_PLUGIN_DIR;
    host = std::make_unique<CArchiveHost>(options);
    CStatus s = host->Start();
    ASSERT_TRUE(s.Succeeded()) << Describe(s);
  }
  ArchiveHostVolume CreateVolume(const std::string& name, DWORD writeStrategy) {
    ArchiveHostVolume v;
    ArchiveHostVolumeOptions options;
    options.typeName = kType;
    options.writeStrategy = writeStrategy;
    options.blockSize = kBlock;
    CStatus s = host->CreateVolume(name, options, v);
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    if (!v.bucket.empty()) buckets.push_back(v.bucket);
    return v;
  }
  // A PailWire handle of a bucket on moto, past the host and its plug-ins.
  refcnt_ptr<CAWSEndpoint::CBucket> Handle(const std::string& bucket) {
    if (!direct) direct = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
    refcnt_ptr<CAWSEndpoint::CBucket> h;
    direct->NewBucket(h);
    h->Bind(CString::FromUtf8(bucket), CString());
    return h;
  }
  std::string WriteFiles(const std::string& name, const std::vector<File>& files) {
    const fs::path root = fs::path(folder) / name;
    std::uint32_t seed = 1;
    for (const File& f : files) {
      fs::create_directories((root / f.path).parent_path());
      const auto bytes = pwtest::RandomBytes(f.size, seed++);
      std::ofstream(root / f.path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return root.string();
  }
  void ExpectSameFiles(const std::string& from, const std::string& to, const std::vector<File>& files) {
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(to)) count += e.is_regular_file();
    EXPECT_EQ(count, files.size());
    for (const File& f : files) {
      const std::string back = Slurp(fs::path(to) / f.path);
      EXPECT_EQ(back.size(), f.size) << f.path;
      EXPECT_TRUE(back == Slurp(fs::path(from) / f.path)) << f.path << " differs";
    }
  }
  std::vector<ArchiveHostMedium> Media() {
    std::vector<ArchiveHostMedium> media;
    EXPECT_TRUE(host->ListMedia(media).Succeeded());
    return media;
  }
  ArchiveHostEndpoint OnlyEndpoint() {
    std::vector<ArchiveHostEndpoint> endpoints;
    EXPECT_TRUE(host->ListEndpoints(endpoints).Succeeded());
    EXPECT_EQ(endpoints.size(), 1u);
    return endpoints.empty() ? ArchiveHostEndpoint() : endpoints[0];
  }

  std::string moto, folder;
  std::unique_ptr<EventSink> events;
  std::unique_ptr<CArchiveHost> host;
  std::shared_ptr<CAWSEndpoint> direct;
  std::vector<std::string> buckets;  // removed from moto afterwards
};

const ArchiveHostMedium* FindMedium(const std::vector<ArchiveHostMedium>& media, const std::string& bucket) {
  auto it = std::find_if(media.begin(), media.end(), [&](const ArchiveHostMedium& m) { return m.bucket == bucket; });
  return it == media.end() ? nullptr : &*it;
}

TEST_F(HostE2E, BucketsOfTheEndpointAreMediaAndMetadataBucketsAreNot) {
  // A data bucket and another system's metadata bucket exist before the host starts.
  const std::string data = pwtest::UniqueBucketName("e2e-media");
  char meta[64];
  std::snprintf(meta, sizeof meta, "korvane-meta-e2e%08x-us-east-1", unsigned(getpid()));
  for (const std::string& b : {data, std::string(meta)}) {
    ASSERT_TRUE(Handle(b)->Create()) << b;
    buckets.push_back(b);
  }
  AddEndpoint(moto, "E2E-MEDIA");
  ASSERT_NO_FATAL_FAILURE(Start());

  const ArchiveHostEndpoint endpoint = OnlyEndpoint();
  EXPECT_EQ(endpoint.typeName, kType);
  EXPECT_EQ(endpoint.serial, "E2E-MEDIA");
  EXPECT_TRUE(endpoint.online) << Describe(endpoint.status);
  std::vector<ArchiveHostMedium> media = Media();
  EXPECT_EQ(endpoint.media, media.size());
  ASSERT_NE(FindMedium(media, data), nullptr);
  EXPECT_EQ(FindMedium(media, data)->serial, "E2E-MEDIA");
  EXPECT_EQ(FindMedium(media, data)->volume, "");
  // Its own metadata bucket (named with the endpoint's region, its name suffix) is no medium;
  // those of endpoints named otherwise, which other tests of the shared store make, are.
  const std::string own = "-us-east-1";
  for (const auto& m : media)
    EXPECT_FALSE(m.bucket.rfind("korvane-meta-", 0) == 0 && m.bucket.size() > own.size() &&
                 m.bucket.compare(m.bucket.size() - own.size(), own.size(), own) == 0)
        << m.bucket << " is a metadata bucket";

  // A new volume's bucket joins the media, named by its volume.
  const ArchiveHostVolume v = CreateVolume("listed", 2);
  ASSERT_FALSE(v.bucket.empty());
  media = Media();
  ASSERT_NE(FindMedium(media, v.bucket), nullptr);
  EXPECT_EQ(FindMedium(media, v.bucket)->volume, "listed");
  EXPECT_NE(FindMedium(media, data), nullptr);
}

TEST_F(HostE2E, AFormattedBucketCarriesItsAttributesForAFreshHandle) {
  AddEndpoint(moto, "E2E-FORMAT");
  ASSERT_NO_FATAL_FAILURE(Start());
  const ArchiveHostVolume v = CreateVolume("formatted", 2);
  ASSERT_FALSE(v.bucket.empty());
  bool exists = false;
  ASSERT_TRUE(Handle(v.bucket)->Exists(exists));
  EXPECT_TRUE(exists);

  // A bucket medium of the plug-in's own class over a new handle: nothing cached, all read from
  // the store.
  std::unique_ptr<CMedium> medium(CFactory<CMedium>::Factory->Create(CString::FromUtf8(kType), host->GetSystem()));
  auto* fresh = dynamic_cast<CS3Bucket*>(medium.get());
  ASSERT_NE(fresh, nullptr);
  fresh->Attach(Handle(v.bucket));
  CStatus s = fresh->DownloadAttributes();
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  const struct {
    const char16_t* name;
    std::string value;
  } expected[] = {
      {u"Korvane_Replica", "0"},
      {u"Korvane_WriteStrategy", "2"},
      {u"Korvane_BlockSize", std::to_string(kBlock)},
      {u"Korvane_Finalised", "0"},
  };
  for (const auto& e : expected)
    EXPECT_EQ(fresh->GetAttribute(CString(e.name)).ToUtf8(), e.value) << CString(e.name).ToUtf8();
  EXPECT_FALSE(fresh->GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
}

// Empty, under a block, exactly a block, and over two blocks, in nested folders.
const std::vector<File> kSizes = {
    {"empty.txt", 0},
    {"docs/under.bin", 1000},
    {"docs/deep/er/small.txt", 37},
    {"blocks/at.bin", kBlock},
    {"blocks/over.bin", 2 * std::size_t(kBlock) + 777},
};

class HostRoundTrip : public HostE2E, public ::testing::WithParamInterface<DWORD> {};

TEST_P(HostRoundTrip, FilesOfEverySizeComeBackByteForByte) {
  const DWORD strategy = GetParam();
  AddEndpoint(moto, "E2E-FILES");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string source = WriteFiles("source", kSizes);
  ULONGLONG total = 0;
  for (const File& f : kSizes) total += f.size;

  const std::string name = "ws" + std::to_string(strategy);
  const ArchiveHostVolume v = CreateVolume(name, strategy);
  ASSERT_FALSE(v.bucket.empty());
  ArchiveHostVolume shown;
  ASSERT_TRUE(host->GetVolume(name, shown).Succeeded());
  EXPECT_EQ(shown.writeStrategy, strategy);
  EXPECT_EQ(shown.blockSize, kBlock);

  ArchiveHostSummary archived;
  CStatus s = host->Archive(name, source, archived);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(archived.files, kSizes.size());
  EXPECT_EQ(archived.bytes, total);
  EXPECT_EQ(archived.failed, 0u);

  std::vector<ArchiveHostEntry> entries;
  ASSERT_TRUE(host->Catalogue(name, entries).Succeeded());
  ASSERT_EQ(entries.size(), kSizes.size());
  for (const File& f : kSizes) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ArchiveHostEntry& e) { return e.path == f.path; });
    ASSERT_NE(it, entries.end()) << f.path;
    EXPECT_EQ(it->size, f.size) << f.path;
    EXPECT_EQ(it->version, 1u) << f.path;
  }

  const std::string back = folder + "/back";
  ArchiveHostSummary restored;
  s = host->Restore(name, back, "", restored);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(restored.files, kSizes.size());
  EXPECT_EQ(restored.bytes, total);
  ExpectSameFiles(source, back, kSizes);

  // A prefix restores only what lies under it.
  const std::string part = folder + "/part";
  s = host->Restore(name, part, "blocks/", restored);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  ExpectSameFiles(source, part, {kSizes[3], kSizes[4]});
}

INSTANTIATE_TEST_SUITE_P(WriteStrategy, HostRoundTrip, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "Strategy" + std::to_string(info.param); });

TEST_F(HostE2E, AnEndpointWhoseServerGoesAwayIsPolledUntilItAnswersAndKeepsItsVolumes) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(moto));
  AddEndpoint(proxy.Host(), "E2E-FLAKY");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(OnlyEndpoint().online);

  const std::vector<File> first = {{"first.bin", 100000}};
  const std::vector<File> second = {{"second.bin", 200000}};
  const std::string one = WriteFiles("one", first);
  const std::string two = WriteFiles("two", second);
  const ArchiveHostVolume v = CreateVolume("kept", 2);
  ASSERT_FALSE(v.bucket.empty());
  ArchiveHostSummary summary;
  ASSERT_TRUE(host->Archive("kept", one, summary).Succeeded());

  // The server goes away: the archive fails, nothing of it is listed, the endpoint is offline.
  proxy.Mode("drop");
  CStatus s = host->Archive("kept", two, summary);
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(summary.files, 0u);
  std::vector<ArchiveHostEntry> entries;
  ASSERT_TRUE(host->Catalogue("kept", entries).Succeeded());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "first.bin");
  EXPECT_FALSE(OnlyEndpoint().online);

  // The reconnect poll lists the buckets while the server is still away (within a second of the
  // failure, then the listing's retries); that failed listing is reported and must not cost the
  // endpoint its media. Watched through the next poll as well.
  WaitUntil([&] { return events->Count("list buckets") > 0; }, 8000);
  for (int i = 0; i < 30; ++i) {
    ASSERT_NE(FindMedium(Media(), v.bucket), nullptr) << "the volume's bucket left the endpoint while it was away";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(events->Count("list buckets"), 0) << "the failed listing was not reported";
  EXPECT_FALSE(OnlyEndpoint().online);

  // Back again: a later poll finds it, and the inventory that follows lists the volume's bucket.
  proxy.Mode("pass");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto media = Media();
        const ArchiveHostMedium* m = FindMedium(media, v.bucket);
        return OnlyEndpoint().online && m && m->volume == "kept";
      },
      90000))
      << "the endpoint did not come back with the volume's bucket";
  ArchiveHostVolume shown;
  ASSERT_TRUE(host->GetVolume("kept", shown).Succeeded());
  EXPECT_TRUE(shown.online);

  s = host->Archive("kept", two, summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  const std::string back = folder + "/back";
  s = host->Restore("kept", back, "", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(summary.files, 2u);
  EXPECT_TRUE(Slurp(fs::path(back) / "first.bin") == Slurp(fs::path(one) / "first.bin"));
  EXPECT_TRUE(Slurp(fs::path(back) / "second.bin") == Slurp(fs::path(two) / "second.bin"));
}

}  // namespace
