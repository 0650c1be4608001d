// The archive host with the real plug-ins from <build>/plugins and a store behind the endpoints
// configured in a registry of the test's own: what the end-to-end tests share. HostFixture is the
// part that does not depend on the store; HostE2E puts moto behind the S3 plug-ins, and
// azurite_fixture.h azurite behind the blob plug-in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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

namespace hoste2e {

namespace fs = std::filesystem;

constexpr DWORD kBlock = 5u << 20;  // small, and still no smaller than the parts moto accepts
constexpr const char* kType = "Core S3";

struct File {
  std::string path;
  std::size_t size;
};

// Empty, under a block, exactly a block, and over two blocks, in nested folders.
inline const std::vector<File> kSizes = {
    {"empty.txt", 0},
    {"docs/under.bin", 1000},
    {"docs/deep/er/small.txt", 37},
    {"blocks/at.bin", kBlock},
    {"blocks/over.bin", 2 * std::size_t(kBlock) + 777},
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WaitUntil(const std::function<bool()>& done, int ms) {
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

inline std::string Describe(const CStatus& s) { return s.Failed() ? s.Describe().ToUtf8() : "success"; }

// What a fault proxy saw since its last mode change of the objects under `container` (the path
// that leads to them, "/bucket/"): each object's requests by method, in order. Requests of the
// container itself (a listing, its properties) are not the objects'.
inline std::map<std::string, std::vector<std::string>> RequestsByObject(pwtest::FaultProxy& proxy,
                                                                        const std::string& container) {
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream log(proxy.Control("/__log"));
  for (std::string line; std::getline(log, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string path = line.substr(space + 1, line.find('?') - space - 1);
    if (path.size() <= container.size() || path.compare(0, container.size(), container) != 0) continue;
    seen[path.substr(container.size())].push_back(line.substr(0, space));
  }
  return seen;
}

// The most requests the proxy had in flight at once since its last mode change.
inline int MostInFlight(pwtest::FaultProxy& proxy) {
  std::istringstream stats(proxy.Control("/__stats"));
  int requests = 0, most = 0;
  stats >> requests >> most;
  return most;
}

// The one object whose name holds `part`; empty when none or several do.
inline std::string ObjectNamed(const std::map<std::string, std::vector<std::string>>& objects,
                               const std::string& part) {
  std::string found;
  for (const auto& [name, methods] : objects)
    if (name.find(part) != std::string::npos) {
      if (!found.empty()) return {};
      found = name;
    }
  return found;
}

// A test's own folder, registry and event log, and a host over the plug-ins that makes volumes of
// one file-system type with one block size.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture(const char* typeName, DWORD blockSize) : type(typeName), block(blockSize) {}
  // Skips the test when the store is not there; a derived SetUp calls it first.
  void SetUp() override {
    char name[] = "/tmp/kve2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    kv::RegistrySetPath(folder + "/registry.db");
    events = std::make_unique<EventSink>(folder + "/events.sock");
  }
  void TearDown() override {
    host.reset();
    events.reset();
    kv::RegistrySetPath("");
    if (!folder.empty()) fs::remove_all(folder);
  }

  void Start() { ASSERT_NO_FATAL_FAILURE(host = StartHost(folder + "/host")); }
  struct Run {
    int exit = -1;
    std::string out, err;
  };
  // kvhost as a user runs it, over the test's registry and plug-ins, in a process of its own.
  // Started, it is waited for; `started` (when given) is called with its pid first, and may end
  // it.
  Run Kvhost(const std::vector<std::string>& args, const std::function<void(pid_t)>& started = {}) {
    std::vector<std::string> argv = {KV_E2E_KVHOST, "--plugins", KV_E2E_PLUGIN_DIR, "--progress", "none"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = folder + "/kvhost.out", err = folder + "/kvhost.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("KORVANE_REGISTRY", (folder + "/registry.db").c_str(), 1);
      ::setenv("KORVANE_SYSLOG_SOCKET", (folder + "/no-syslog").c_str(), 1);
      std::vector<char*> a;
      for (auto& arg : argv) a.push_back(arg.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      _exit(127);
    }
    if (started) started(pid);
    Run r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  // A host over a data folder of its own; systemId: the id a new data folder takes.
  std::unique_ptr<CArchiveHost> StartHost(const std::string& data, const std::string& systemId = {}) {
    ArchiveHostOptions options;
    options.dataDirectory = data;
    options.pluginDirectory = KV_E2E_PLUGIN_DIR;
    options.systemId = systemId;
    auto made = std::make_unique<CArchiveHost>(options);
    CStatus s = made->Start();
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    return made;
  }
  // A new volume of the fixture's type; serial: the endpoint, empty for the first of the type.
  ArchiveHostVolume CreateVolume(const std::string& name, DWORD writeStrategy, const std::string& serial = {}) {
    ArchiveHostVolume v;
    ArchiveHostVolumeOptions options;
    options.typeName = type;
    options.serial = serial;
    options.writeStrategy = writeStrategy;
    options.blockSize = block;
    CStatus s = host->CreateVolume(name, options, v);
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    if (!v.bucket.empty()) buckets.push_back(v.bucket);
    return v;
  }
  std::string WriteFiles(const std::string& name, const std::vector<File>& files) {
    const fs::path root = fs::path(folder) / name;
    std::uint32_t seed = 1;
    for (const File& f : files) {
      fs::create_directories((root / f.path).parent_path());
      const auto bytes = conformance::RandomBytes(f.size, seed++);
      std::ofstream(root / f.path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      Age((root / f.path).string());
    }
    return root.string();
  }
  // Moves a file's modification time ten seconds back. An archive trusts a version's size and
  // time only when its read began two seconds or more after the file's modification: a test whose
  // later run must find a file unchanged archives it older than that.
  static void Age(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 10, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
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
  // The storage endpoints. The document-store plug-in always makes its one account a changer,
  // configured or not; these tests are about the object stores, so it is left out.
  std::vector<ArchiveHostEndpoint> Endpoints() {
    std::vector<ArchiveHostEndpoint> endpoints;
    EXPECT_TRUE(host->ListEndpoints(endpoints).Succeeded());
    std::erase_if(endpoints, [](const ArchiveHostEndpoint& e) { return e.typeName == "CosmosDB"; });
    return endpoints;
  }
  ArchiveHostEndpoint OnlyEndpoint() {
    const std::vector<ArchiveHostEndpoint> endpoints = Endpoints();
    EXPECT_EQ(endpoints.size(), 1u);
    return endpoints.empty() ? ArchiveHostEndpoint() : endpoints[0];
  }
  // `files` archived into a new volume `name`, then restored into `back` while every request waits
  // a while at `proxy` (requests that can overlap do): the files come back whole, and the requests
  // of each file's object are returned. `objects` is the path before an object's name in a request
  // ("/bucket/").
  std::map<std::string, std::vector<std::string>> ArchiveThenRestoreDelayed(
      pwtest::FaultProxy& proxy, const std::function<std::string(const ArchiveHostVolume&)>& objects,
      const std::string& name, const std::vector<File>& files, const std::string& back, std::string& source,
      ArchiveHostVolume& v) {
    source = WriteFiles(name, files);
    v = CreateVolume(name, 2);
    EXPECT_FALSE(v.bucket.empty());
    ArchiveHostSummary summary;
    CStatus s = host->Archive(name, source, summary);
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    proxy.Mode("delay 100");
    s = host->Restore(name, back, "", summary);
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    ExpectSameFiles(source, back, files);
    return RequestsByObject(proxy, objects(v));
  }
  // A restore of many small files through `proxy`, which stands before the store the test's host
  // was started over: several of them are in flight at once through the volume's one connection,
  // and each asks the store once, with its GET, since its version is read from that answer. Then
  // `changeVersion` makes the object of one file hold another version in its metadata (given the
  // volume, the object and the file's bytes): that file alone fails its read, with nothing written.
  // `objects` is the path before an object's name in a request ("/bucket/").
  void ExpectSmallFilesRestoredWithOneRequestEach(
      pwtest::FaultProxy& proxy, const std::function<std::string(const ArchiveHostVolume&)>& objects,
      const std::function<void(const ArchiveHostVolume&, const std::string&, const std::string&)>& changeVersion) {
    std::vector<File> files = {{"small/first.bin", 900}};
    for (int i = 0; i < 23; ++i) files.push_back({"small/f" + std::to_string(i) + ".bin", 1000 + 300 * std::size_t(i)});
    std::string source;
    ArchiveHostVolume v;
    const auto requests = ArchiveThenRestoreDelayed(proxy, objects, "counted", files, folder + "/back", source, v);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(requests.size(), files.size());
    for (const auto& [object, methods] : requests) EXPECT_EQ(methods, std::vector<std::string>{"GET"}) << object;
    EXPECT_GT(MostInFlight(proxy), 1);

    const std::string first = ObjectNamed(requests, "first.bin");
    ASSERT_FALSE(first.empty());
    ASSERT_NO_FATAL_FAILURE(changeVersion(v, first, Slurp(fs::path(source) / "small/first.bin")));

    proxy.Mode("pass");
    ArchiveHostSummary summary;
    CStatus s = host->Restore("counted", folder + "/again", "", summary);
    EXPECT_TRUE(s.Failed());
    EXPECT_EQ(summary.files, files.size() - 1);
    ASSERT_EQ(summary.failures.size(), 1u);
    EXPECT_EQ(summary.failures[0].path, "small/first.bin");
    EXPECT_EQ(summary.failures[0].status.GetErrorCode(), 0xC00032D3u) << Describe(summary.failures[0].status);
    EXPECT_FALSE(fs::exists(folder + "/again/small/first.bin"));
    EXPECT_EQ(Slurp(fs::path(folder) / "again/small/f0.bin"), Slurp(fs::path(source) / "small/f0.bin"));
    EXPECT_EQ(RequestsByObject(proxy, objects(v))[first], std::vector<std::string>{"GET"});
  }
  // One range of a file in flight at a time: "Read Dispatch Count" 1 in the plug-in's settings
  // section, set before the host starts.
  static void OneRangeOfAFileAtATime(const std::u16string& section) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\Tessaline\\" + section).c_str()), 0);
    key.SetDWORDValue(u"Read Dispatch Count", 1);
  }
  // A restore of files of four ranges each (a file below the read transfer size goes as ranges of
  // the 256 KiB transfer unit) with one range of a file in flight at a time
  // (OneRangeOfAFileAtATime): a file that waits for its own range leaves the drive to the other
  // files, so several of them are in flight at once through the volume's one connection.
  void ExpectFilesOfSeveralRangesRestoredSideBySide(
      pwtest::FaultProxy& proxy, const std::function<std::string(const ArchiveHostVolume&)>& objects) {
    std::vector<File> files;
    for (int i = 0; i < 4; ++i)
      files.push_back({"ranged/r" + std::to_string(i) + ".bin", (std::size_t(1) << 20) - 1000 * std::size_t(i)});
    std::string source;
    ArchiveHostVolume v;
    const auto requests =
        ArchiveThenRestoreDelayed(proxy, objects, "ranged", files, folder + "/ranged-back", source, v);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(requests.size(), files.size());
    for (const auto& [object, methods] : requests) EXPECT_EQ(methods, std::vector<std::string>(4, "GET")) << object;
    // One file at a time would have two in flight at most: its last range, and the next file's first.
    EXPECT_GT(MostInFlight(proxy), 2);
  }
  // The system id of the host's data folder.
  std::string SystemId(const std::string& data) {
    std::string id = Slurp(fs::path(data) / "host.id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }

  const std::string type;
  const DWORD block;
  std::string folder;
  std::unique_ptr<EventSink> events;
  std::unique_ptr<CArchiveHost> host;
  std::vector<std::string> buckets;  // the stores' containers the test made, removed afterwards
};

class HostE2E : public HostFixture {
 protected:
  HostE2E() : HostFixture(kType, kBlock) {}
  void SetUp() override {
    moto = pwtest::MotoHost();
    if (moto.empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    HostFixture::SetUp();
  }
  void TearDown() override {
    host.reset();
    for (const auto& b : buckets) {
      refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(b);
      h->Delete();
    }
    HostFixture::TearDown();
  }

  // One provider of the type with one endpoint at host:port.
  void AddEndpoint(const std::string& where, const std::string& serial) {
    pwtest::WriteProviderEndpoint(u"E2E", u"Loopback", CString::FromUtf8(kType).GetString(), where, serial);
  }
  // PailWire's endpoint of moto, past the host and its plug-ins.
  CAWSEndpoint& Direct() {
    if (!direct) direct = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
    return *direct;
  }
  // A PailWire handle of a bucket on moto, past the host and its plug-ins.
  refcnt_ptr<CAWSEndpoint::CBucket> Handle(const std::string& bucket) {
    refcnt_ptr<CAWSEndpoint::CBucket> h;
    Direct().NewBucket(h);
    h->Bind(CString::FromUtf8(bucket), CString());
    return h;
  }

  std::string moto;
  std::shared_ptr<CAWSEndpoint> direct;
};

inline const ArchiveHostMedium* FindMedium(const std::vector<ArchiveHostMedium>& media, const std::string& bucket) {
  auto it = std::find_if(media.begin(), media.end(), [&](const ArchiveHostMedium& m) { return m.bucket == bucket; });
  return it == media.end() ? nullptr : &*it;
}

}  // namespace hoste2e
