// A multi-block upload cut by killing the host, archived again by the next host from the same
// data folder, against both stores: a fault proxy in front of the store holds the request that
// commits the object, either before the store sees it or after the store did the work, and the
// host is killed while it waits. The next host repeats the write as the same version at the same
// blocks (it recorded the run once its blocks were handed to the store, before the commit), and
// the connection sends only the blocks the store cannot show it holds; a file changed since is
// written anew, past the cut run. Either way the file comes back byte for byte.
//
// The same against a write killed half-way through its blocks: the run is recorded before its
// first block goes, the next host sends only the blocks the store lacks (the parts of the open
// upload, the blob's staged blocks), and no upload stays open afterwards: one that no write takes
// up (a changed file's, a failed file's) is aborted. The host after that finds the file whole in
// the volume and sends none of it.
#include <map>
#include <regex>

// The factory header first: it declares the service classes with their export marker.
#include "KVService/Factory.h"
#include "azurite_fixture.h"

namespace {

using namespace hoste2e;

struct Cut {
  const char* what;
  // The proxy's mode while the first host runs: "hold" keeps the commit from the store,
  // "holdafter" lets the store do it and keeps the answer from the host.
  const char* mode;
  bool changed;  // the file is changed before the next host archives it
  // Blocks the next host sends. A blob's blocks are listed, staged or committed. A multi-part
  // upload's parts are listed while the upload is open, and a completed one has none left to list.
  std::size_t azureResent, s3Resent;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

constexpr std::size_t kBlocks = 3;

const Cut kCuts[] = {
    {"BeforeTheCommit", "hold", false, 0, 0},
    {"AfterTheCommit", "holdafter", false, 0, kBlocks},
    {"FileChangedAfterTheCut", "holdafter", true, kBlocks, kBlocks},
};

std::string CutName(const ::testing::TestParamInfo<Cut>& info) { return info.param.what; }

// What differs between the stores.
struct Store {
  const char* type;
  DWORD block;
  std::string commit;  // held by the proxy: the request that commits a multi-block object
  std::regex sent;     // one block upload among the proxy's log lines
  std::function<void(const std::string& proxy)> addStore;
  std::function<std::size_t(const std::string& container, const std::string& object)> committed;
  // Blocks the store holds of the object's unfinished write (parts of its open uploads, staged
  // blocks of the blob), and the unfinished writes the container holds (a store that cannot list
  // them shows none).
  std::function<std::size_t(const std::string& container, const std::string& object)> staged;
  std::function<std::size_t(const std::string& container)> open;
};

std::size_t Count(const std::string& log, const std::regex& line) {
  return std::size_t(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// The tab-separated fields of the first line of a command's output.
std::vector<std::string> Fields(const std::string& out) {
  const std::string line = out.substr(0, out.find('\n'));
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    fields.push_back(line.substr(at, tab - at));
  fields.push_back(line.substr(at));
  return fields;
}

std::size_t PendingRecords(const std::string& data) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data + "/pending", ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".write";
  return n;
}

// The case, on the fixture of a store.
template <class Fixture>
class CutUploadOn : public Fixture, public ::testing::WithParamInterface<Cut> {
 protected:
  void CutAndRepeat(const Store& store, pwtest::FaultProxy& proxy) {
    const Cut& cut = this->GetParam();
    auto& t = *this;
    store.addStore(proxy.Host());
    const std::string data = t.folder + "/host";
    auto r = t.Kvhost({"--data", data, "create-volume", "cut", "--type", store.type, "--write-strategy", "2",
                       "--block-size", std::to_string(store.block)});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = t.Kvhost({"--data", data, "volumes"});
    const std::vector<std::string> volume = Fields(r.out);
    ASSERT_GE(volume.size(), 4u) << r.out;
    const std::string container = volume[3];
    t.buckets.push_back(container);
    // A file archived first: the next host finds a catalogue that ends before the cut run, and a
    // medium whose last written block lies past that end.
    r = t.Kvhost({"--data", data, "archive", "cut", t.WriteFiles("early", {{"a.txt", 1000}})});
    ASSERT_EQ(r.exit, 0) << r.err;

    const std::vector<File> files = {{"big.bin", (kBlocks - 1) * std::size_t(store.block) + 123}};
    const std::string source = t.WriteFiles("source", files);

    // The host is killed while the request that commits the object waits in the proxy.
    const bool after = std::string(cut.mode) == "holdafter";
    proxy.Mode(std::string(cut.mode) + " " + store.commit);
    bool seen = false;
    r = t.Kvhost({"--data", data, "archive", "cut", source}, [&](pid_t pid) {
      seen = WaitUntil([&] { return proxy.Control("/__log").find(store.commit) != std::string::npos; }, 60000);
      // Past the commit: killed only once the store shows the object, whose answer is held.
      if (seen && after) seen = WaitUntil([&] { return store.committed(container, "big.bin") == kBlocks; }, 60000);
      // The record was made before the first block went.
      if (seen) seen = PendingRecords(data) == 1;
      ::kill(pid, SIGKILL);
    });
    ASSERT_TRUE(seen) << "the upload never reached its commit";
    EXPECT_EQ(r.exit, 128 + SIGKILL);
    EXPECT_EQ(Count(proxy.Control("/__log"), store.sent), kBlocks);
    EXPECT_EQ(store.committed(container, "big.bin"), after ? kBlocks : 0u);
    // The write was recorded, and nothing ended it.
    EXPECT_EQ(PendingRecords(data), 1u);

    std::vector<File> now = files;
    if (cut.changed) {
      // Another content of another size: the run recorded is not this file's.
      now[0].size += 1000;
      fs::remove_all(source);
      ASSERT_EQ(t.WriteFiles("source", {{"big.bin", now[0].size}}), source);
      // The random content of WriteFiles repeats for one seed: make it differ.
      std::fstream(source + "/big.bin", std::ios::in | std::ios::out | std::ios::binary).write("changed", 7);
      t.Age(source + "/big.bin");
    }

    // The next host archives the folder again; what it sends is counted.
    proxy.Mode("pass");
    r = t.Kvhost({"--data", data, "archive", "cut", source});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::size_t resent = Count(proxy.Control("/__log"), store.sent);
    const bool azure = std::string(store.type) == kAzureType;
    EXPECT_EQ(resent, azure ? cut.azureResent : cut.s3Resent) << "blocks sent again after a cut " << cut.what;
    EXPECT_EQ(store.committed(container, "big.bin"), kBlocks);
    EXPECT_EQ(PendingRecords(data), 0u);

    // One version, at the blocks of the cut run unless the file changed: then past them.
    r = t.Kvhost({"--data", data, "catalogue", "cut"});
    ASSERT_EQ(r.out.rfind("a.txt\t1000\t1\t1\n", 0), 0u) << r.out;
    const std::vector<std::string> entry = Fields(r.out.substr(r.out.find('\n') + 1));
    ASSERT_EQ(entry.size(), 4u) << r.out;
    EXPECT_EQ(entry[0], "big.bin");
    EXPECT_EQ(entry[1], std::to_string(now[0].size));
    EXPECT_EQ(entry[2], "1");
    const ULONGLONG cutRun = 2;  // the block after a.txt's
    EXPECT_EQ(std::stoull(entry[3]), cut.changed ? cutRun + kBlocks : cutRun) << r.out;

    r = t.Kvhost({"--data", data, "restore", "cut", t.folder + "/back", "--prefix", "big.bin"});
    ASSERT_EQ(r.exit, 0) << r.err;
    t.ExpectSameFiles(source, t.folder + "/back", now);
  }
};

// A write killed half-way through its blocks, repeated by the next host: the file unchanged (its
// write is taken up) or changed (the cut write is given up).
struct Midway {
  const char* what;
  bool changed;
};

void PrintTo(const Midway& c, std::ostream* os) { *os << c.what; }

const Midway kMidways[] = {{"TakenUp", false}, {"FileChanged", true}};

std::string MidwayName(const ::testing::TestParamInfo<Midway>& info) { return info.param.what; }

constexpr std::size_t kMidwayBlocks = 10;

template <class Fixture>
class MidwayOn : public Fixture, public ::testing::WithParamInterface<Midway> {
 protected:
  // A volume on the store behind the proxy: its data folder and container.
  void MakeVolume(const Store& store, pwtest::FaultProxy& proxy, std::string& data, std::string& container) {
    auto& t = *this;
    store.addStore(proxy.Host());
    data = t.folder + "/host";
    auto r = t.Kvhost({"--data", data, "create-volume", "cut", "--type", store.type, "--write-strategy", "2",
                       "--block-size", std::to_string(store.block)});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = t.Kvhost({"--data", data, "volumes"});
    const std::vector<std::string> volume = Fields(r.out);
    ASSERT_GE(volume.size(), 4u) << r.out;
    container = volume[3];
    t.buckets.push_back(container);
  }

  // Archives the folder through the slowed proxy and kills the host once a few blocks of
  // big.bin have gone out; the blocks the store then holds of its unfinished write.
  std::size_t KillMidway(const Store& store, pwtest::FaultProxy& proxy, const std::string& data,
                         const std::string& container, const std::string& source) {
    auto& t = *this;
    proxy.Mode("delay 300");
    bool seen = false;
    auto r = t.Kvhost({"--data", data, "archive", "cut", source}, [&](pid_t pid) {
      seen = WaitUntil([&] { return Count(proxy.Control("/__log"), store.sent) >= 4; }, 120000);
      ::kill(pid, SIGKILL);
    });
    EXPECT_TRUE(seen) << "the upload never got going";
    EXPECT_EQ(r.exit, 128 + SIGKILL);
    // The requests the proxy took in still reach the store: wait until what it holds stays put.
    std::size_t staged = 0;
    for (std::size_t last = ~std::size_t(0); staged != last;) {
      last = staged;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      staged = store.staged(container, "big.bin");
    }
    return staged;
  }

  void KillMidwayAndRepeat(const Store& store, pwtest::FaultProxy& proxy) {
    const Midway& cut = this->GetParam();
    auto& t = *this;
    std::string data, container;
    ASSERT_NO_FATAL_FAILURE(MakeVolume(store, proxy, data, container));
    const std::vector<File> files = {{"big.bin", (kMidwayBlocks - 1) * std::size_t(store.block) + 4321}};
    const std::string source = t.WriteFiles("source", files);

    // Slowed down, the host is killed once a few blocks have gone out.
    const std::size_t staged = KillMidway(store, proxy, data, container, source);
    ASSERT_GT(staged, 0u);
    ASSERT_LT(staged, kMidwayBlocks);
    EXPECT_EQ(store.committed(container, "big.bin"), 0u);
    // The write was recorded before its first block went.
    EXPECT_EQ(PendingRecords(data), 1u);

    std::vector<File> now = files;
    if (cut.changed) {
      now[0].size += 1000;
      fs::remove_all(source);
      ASSERT_EQ(t.WriteFiles("source", {{"big.bin", now[0].size}}), source);
      std::fstream(source + "/big.bin", std::ios::in | std::ios::out | std::ios::binary).write("changed", 7);
      t.Age(source + "/big.bin");
    }

    proxy.Mode("pass");
    auto r = t.Kvhost({"--data", data, "archive", "cut", source});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Only the blocks the store lacked went, or every block of a changed file.
    EXPECT_EQ(Count(proxy.Control("/__log"), store.sent), cut.changed ? kMidwayBlocks : kMidwayBlocks - staged);
    EXPECT_EQ(store.committed(container, "big.bin"), kMidwayBlocks);
    EXPECT_EQ(store.staged(container, "big.bin"), 0u);
    EXPECT_EQ(store.open(container), 0u) << "an upload was left behind";
    EXPECT_EQ(PendingRecords(data), 0u);

    // The write taken up (or made anew) holds the file: the run after sends nothing of it.
    proxy.Mode("pass");
    r = t.Kvhost({"--data", data, "archive", "cut", source});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(proxy.Control("/__log").find("PUT "), std::string::npos) << proxy.Control("/__log");
    const std::string summary = r.out.substr(std::min(r.out.rfind("Summary: "), r.out.size()));
    EXPECT_EQ(summary.rfind("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 1, ", 0), 0u) << r.out;

    r = t.Kvhost({"--data", data, "restore", "cut", t.folder + "/back"});
    ASSERT_EQ(r.exit, 0) << r.err;
    t.ExpectSameFiles(source, t.folder + "/back", now);
  }
};

// What a tree holds as a user sees it: each regular file's bytes by its path, and each folder
// as its path with a slash and no bytes. Symbolic links are not followed.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) continue;
    if (e.is_directory())
      tree[rel + "/"];
    else if (e.is_regular_file())
      tree[rel] = Slurp(e.path());
  }
  return tree;
}

// Everything at once, as a user's folder is: odd names (255 bytes, a path of 3,800 characters,
// NFC and NFD twins, case twins, quotes and spaces, a hard link), empty folders, an old
// modification time, a symbolic link, a multi-block file whose archive is killed half-way, and a
// file that changes while the next run reads it. The next run sends only the blocks the store
// lacks and leaves no unfinished write; the restore gives back every file that held still, byte
// for byte with its time, and the folders, and nothing of the changed file.
template <class Fixture>
class OddTreeOn : public MidwayOn<Fixture> {
 protected:
  void KillAndRepeat(const Store& store, pwtest::FaultProxy& proxy) {
    auto& t = *this;
    std::string data, container;
    ASSERT_NO_FATAL_FAILURE(this->MakeVolume(store, proxy, data, container));
    std::string deep;
    for (char c = 'a'; c < 'a' + 15; ++c) deep += std::string(250, c) + "/";
    const std::vector<File> files = {
        {"big.bin", (kMidwayBlocks - 1) * std::size_t(store.block) + 4321},
        {std::string(255, 'n'), 300},
        {deep + std::string(100, 'f'), 400},
        {"caf\xC3\xA9.txt", 10},   // NFC
        {"cafe\xCC\x81.txt", 11},  // NFD
        {"Case.txt", 12},
        {"case.txt", 13},
        {" -spaced 'quoted' & \"double\".txt", 14},
        {"docs/old.txt", 15},
        {"zz-grows.txt", 2000},
    };
    const std::string source = t.WriteFiles("source", files);
    fs::create_directories(source + "/empty-dir/inner-empty");
    ASSERT_EQ(::link((source + "/docs/old.txt").c_str(), (source + "/docs/hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink("docs/old.txt", (source + "/link").c_str()), 0);
    const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/docs/old.txt").c_str(), old, 0), 0);

    const std::size_t staged = this->KillMidway(store, proxy, data, container, source);
    ASSERT_GT(staged, 0u);
    ASSERT_LT(staged, kMidwayBlocks);
    const auto expected = TreeOf(source);

    // The walk is behind the run once its first upload reaches the store, and every upload waits
    // in the proxy longer than the change takes to follow it.
    proxy.Mode("delay 400");
    bool grown = false;
    auto r = t.Kvhost({"--data", data, "archive", "cut", source}, [&](pid_t) {
      grown = WaitUntil([&] { return proxy.Control("/__log").find("PUT ") != std::string::npos; }, 120000);
      std::ofstream(source + "/zz-grows.txt", std::ios::binary | std::ios::app) << std::string(500, 'g');
    });
    ASSERT_TRUE(grown);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("kvhost: archive of \"zz-grows.txt\" failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("changed as it was read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kvhost: skipped \"link\": symbolic link"), std::string::npos) << r.err;
    // What the killed run recorded (its catalogue commits as the run goes) is held unchanged, and
    // the rest is archived.
    const std::string summary = r.out.substr(r.out.rfind("Summary: "));
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(summary, counts,
                                  std::regex("^Summary: files (\\d+), bytes \\d+, failed 1, skipped 1, unchanged (\\d+), ")))
        << r.out;
    EXPECT_EQ(std::stoull(counts[1]) + std::stoull(counts[2]), files.size()) << r.out;
    EXPECT_EQ(Count(proxy.Control("/__log"), store.sent), kMidwayBlocks - staged);
    EXPECT_EQ(store.committed(container, "big.bin"), kMidwayBlocks);
    EXPECT_EQ(store.staged(container, "big.bin"), 0u);
    EXPECT_EQ(store.open(container), 0u) << "an upload was left behind";
    EXPECT_EQ(PendingRecords(data), 0u);

    proxy.Mode("pass");
    const std::string back = t.folder + "/back";
    r = t.Kvhost({"--data", data, "restore", "cut", back});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto want = expected;
    want.erase("zz-grows.txt");
    const auto got = TreeOf(back);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, bytes] : want) {
      const auto it = got.find(path);
      EXPECT_TRUE(it != got.end() && it->second == bytes) << path.substr(0, 300) << (it == got.end() ? " missing" : " differs");
    }
    struct stat st {};
    ASSERT_EQ(::stat((back + "/docs/old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  }
};

// The stores, each on its fixture.
class AzureStoreE2E : public AzureE2E {
 protected:
  Store MakeStore() {
    return Store{kAzureType,
                 kAzureBlock,
                 "?comp=blocklist",  // the commit, not a read of the block list
                 std::regex("^PUT [^\\n]*[?&]comp=block(&|$)", std::regex::multiline),
                 [this](const std::string& at) { AddAccount("E2E-CUT", at); },
                 [this](const std::string& container, const std::string& blob) { return Blocks(container, blob, false); },
                 [this](const std::string& container, const std::string& blob) {
                   return Blocks(container, blob, true) - Blocks(container, blob, false);
                 },
                 // Staged blocks expire by themselves: the service lists no unfinished writes.
                 [](const std::string&) -> std::size_t { return 0; }};
  }
  std::size_t Blocks(const std::string& container, const std::string& blob, bool staged) {
    try {
      return Client().GetBlockList(container, blob, staged).size();
    } catch (const azstore::StorageError& e) {
      EXPECT_EQ(e.Status(), 404) << e.what();
      return 0;
    }
  }
  void StartProxy(pwtest::FaultProxy& proxy) { ASSERT_TRUE(proxy.Start(azurite.substr(azurite.find("//") + 2))); }
};

class S3StoreE2E : public HostE2E {
 protected:
  Store MakeStore() {
    return Store{kType,
                 kBlock,
                 "?uploadId=",
                 std::regex("^PUT [^\\n]*[?&]partNumber=", std::regex::multiline),
                 [this](const std::string& at) { AddEndpoint(at, "cut-1"); },
                 [](const std::string& bucket, const std::string& key) -> std::size_t {
                   // The parts of the completed upload, as the object's entity tag counts them.
                   CS3Client direct(pwtest::MotoConfig());
                   CS3HeadInfo info;
                   if (!direct.HeadObject(bucket, key, info)) return 0;
                   std::string tag = info.etag;
                   tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
                   const std::size_t dash = tag.rfind('-');
                   return dash == std::string::npos ? 1 : std::stoul(tag.substr(dash + 1));
                 },
                 [this](const std::string& bucket, const std::string& key) { return Parts(bucket, key); },
                 [this](const std::string& bucket) { return Uploads(bucket).size(); }};
  }
  // The parts of the key's open upload.
  std::size_t Parts(const std::string& bucket, const std::string& key) {
    refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(bucket);
    EXPECT_TRUE(h->ListMultipartUploads());
    refcnt_ptr<CAWSEndpoint::CObject> o;
    h->OpenObject(o, CString::FromUtf8(key));
    refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> parts;
    EXPECT_TRUE(o && o->ListParts(parts));
    std::size_t n = 0;
    if (parts)
      for (auto it = parts->begin(); it != parts->end(); ++it) ++n;
    return n;
  }
  // The keys with open uploads.
  std::map<std::string, std::string> Uploads(const std::string& bucket) {
    refcnt_ptr<CAWSEndpoint::CBucket> h = Handle(bucket);
    EXPECT_TRUE(h->ListMultipartUploads());
    return h->MultipartUploads();
  }
  void StartProxy(pwtest::FaultProxy& proxy) { ASSERT_TRUE(proxy.Start()); }
};

class AzureCutUpload : public CutUploadOn<AzureStoreE2E> {};

TEST_P(AzureCutUpload, IsWrittenAgainByteForByteByTheNextHost) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  CutAndRepeat(MakeStore(), proxy);
}

INSTANTIATE_TEST_SUITE_P(AzureCut, AzureCutUpload, ::testing::ValuesIn(kCuts), CutName);

class CutUpload : public CutUploadOn<S3StoreE2E> {};

TEST_P(CutUpload, IsWrittenAgainByteForByteByTheNextHost) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  CutAndRepeat(MakeStore(), proxy);
}

INSTANTIATE_TEST_SUITE_P(Cut, CutUpload, ::testing::ValuesIn(kCuts), CutName);

class AzureMidwayUpload : public MidwayOn<AzureStoreE2E> {};

TEST_P(AzureMidwayUpload, SendsOnlyWhatTheStoreLacksAndLeavesNothingOpen) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  KillMidwayAndRepeat(MakeStore(), proxy);
}

INSTANTIATE_TEST_SUITE_P(AzureMidway, AzureMidwayUpload, ::testing::ValuesIn(kMidways), MidwayName);

class MidwayUpload : public MidwayOn<S3StoreE2E> {};

TEST_P(MidwayUpload, SendsOnlyWhatTheStoreLacksAndLeavesNothingOpen) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  KillMidwayAndRepeat(MakeStore(), proxy);
}

INSTANTIATE_TEST_SUITE_P(Midway, MidwayUpload, ::testing::ValuesIn(kMidways), MidwayName);

// A write the store fails: its upload is aborted at once and its record goes with it, and the
// next run writes the file whole.
class FailedUpload : public MidwayOn<S3StoreE2E> {};

TEST_F(FailedUpload, IsAbortedAtOnce) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  const Store store = MakeStore();
  std::string data, bucket;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(store, proxy, data, bucket));
  const std::vector<File> files = {{"big.bin", 3 * std::size_t(store.block) + 10}};
  const std::string source = WriteFiles("source", files);

  proxy.Mode("failpart 2");
  auto r = Kvhost({"--data", data, "archive", "cut", source});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(Uploads(bucket).size(), 0u) << "the failed file's upload was left open";
  EXPECT_EQ(PendingRecords(data), 0u);

  proxy.Mode("pass");
  r = Kvhost({"--data", data, "archive", "cut", source});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Count(proxy.Control("/__log"), store.sent), 4u);
  EXPECT_EQ(Uploads(bucket).size(), 0u);
  r = Kvhost({"--data", data, "restore", "cut", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSameFiles(source, folder + "/back", files);
}

// A path as the proxy's log shows it, its %XX escapes undone.
std::string Unescaped(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The store goes while several files are in flight and Ctrl-C follows, as when the store shared
// the terminal. Each file's blocks are stored and the request that commits its object waits in the
// proxy, which then stops: the uploads fail after their write operations ended, one after the
// other, and the first puts the bucket in alert. Each failed file is still told on one line of its
// own, which names its own object and no other file's.
template <class Fixture>
class StoreGoneOn : public MidwayOn<Fixture> {
 protected:
  void GoMidArchive(const Store& store, pwtest::FaultProxy& proxy) {
    auto& t = *this;
    store.addStore(proxy.Host());
    const std::string data = t.folder + "/host";
    auto r = t.Kvhost({"--data", data, "create-volume", "gone", "--type", store.type, "--block-size",
                       std::to_string(store.block)});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> volume = Fields(t.Kvhost({"--data", data, "volumes"}).out);
    ASSERT_GE(volume.size(), 4u);
    const std::string container = volume[3];
    t.buckets.push_back(container);
    // Fewer files than the store has connections (four by default): all are in flight at once.
    const std::size_t size = std::size_t(store.block) + 100;
    const std::vector<File> files = {{"data/big.bin", size}, {"docs/notes/tuesday.txt", size}, {"docs/plan.txt", size}};
    const std::string source = t.WriteFiles("source", files);

    ASSERT_EQ(proxy.Mode("hold " + store.commit), "ok");
    // A blob's path starts with the account.
    const std::string objects =
        (std::string(store.type) == kAzureType ? "/" + std::string(kAzuriteAccount) : "") + "/" + container + "/";
    std::map<std::string, std::string> objectOf;  // file -> its object, as the store names it
    r = t.Kvhost({"--data", data, "archive", "gone", source}, [&](pid_t pid) {
      // Each file's commit waits in the proxy.
      WaitUntil([&] {
        std::size_t commits = 0;
        std::istringstream log(proxy.Control("/__log"));
        for (std::string line; std::getline(log, line);) commits += line.find(store.commit) != std::string::npos;
        return commits >= files.size();
      }, 60000);
      const auto seen = RequestsByObject(proxy, objects);
      for (const File& f : files) objectOf[f.path] = Unescaped(ObjectNamed(seen, f.path.substr(f.path.rfind('/') + 1)));
      proxy.Stop();
      ::kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exit, 130) << r.err;
    for (const File& f : files) {
      SCOPED_TRACE(f.path);
      const std::string object = objectOf[f.path];
      ASSERT_FALSE(object.empty()) << "no request of the file reached the store";
      // The object is named with \ between the file's folders: a line that names either is
      // about the file.
      std::vector<std::string> told;
      std::istringstream err(r.err);
      for (std::string line; std::getline(err, line);)
        if (line.find(f.path) != std::string::npos || line.find(object) != std::string::npos) told.push_back(line);
      ASSERT_EQ(told.size(), 1u) << r.err;
      EXPECT_EQ(told[0].rfind("kvhost: archive of \"" + f.path + "\" failed: ", 0), 0u) << told[0];
      EXPECT_NE(told[0].find(object), std::string::npos) << told[0];
      for (const auto& [other, otherObject] : objectOf) {
        if (other != f.path) {
          EXPECT_EQ(told[0].find(otherObject), std::string::npos) << told[0];
        }
      }
    }
    const std::string summary = r.out.substr(std::min(r.out.rfind("Summary: "), r.out.size()));
    EXPECT_EQ(summary.rfind("Summary: files 0, bytes 0, failed 3, ", 0), 0u) << r.out;
  }
};

class AzureStoreGone : public StoreGoneOn<AzureStoreE2E> {};

TEST_F(AzureStoreGone, EachFailedFileIsToldOnceWithItsOwnObject) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  GoMidArchive(MakeStore(), proxy);
}

class StoreGone : public StoreGoneOn<S3StoreE2E> {};

TEST_F(StoreGone, EachFailedFileIsToldOnceWithItsOwnObject) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  GoMidArchive(MakeStore(), proxy);
}

class AzureOddTree : public OddTreeOn<AzureStoreE2E> {};

TEST_F(AzureOddTree, KilledMidArchiveComesBackWhole) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  KillAndRepeat(MakeStore(), proxy);
}

class OddTree : public OddTreeOn<S3StoreE2E> {};

TEST_F(OddTree, KilledMidArchiveComesBackWhole) {
  pwtest::FaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
  KillAndRepeat(MakeStore(), proxy);
}

}  // namespace
