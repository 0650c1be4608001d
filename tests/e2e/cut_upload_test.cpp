// A multi-block upload cut by killing the host, archived again by the next host from the same
// data folder, against both stores: a fault proxy in front of the store holds the request that
// commits the object, either before the store sees it or after the store did the work, and the
// host is killed while it waits. The next host repeats the write as the same version at the same
// blocks (it recorded the run once its blocks were handed to the store, before the commit), and
// the connection sends only the blocks the store cannot show it holds; a file changed since is
// written anew, past the cut run. Either way the file comes back byte for byte.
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
  // Blocks the next host sends. A blob's committed blocks are listed, not the staged ones: a
  // blob never committed shows none and every block goes again. A multi-part upload's parts are
  // listed while the upload is open, and a completed one has none left to list.
  std::size_t azureResent, s3Resent;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

constexpr std::size_t kBlocks = 3;

const Cut kCuts[] = {
    {"BeforeTheCommit", "hold", false, kBlocks, 0},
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
      // The record is made as the write hands its last block over, beside the commit.
      if (seen) seen = WaitUntil([&] { return PendingRecords(data) == 1; }, 60000);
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

class AzureCutUpload : public CutUploadOn<AzureE2E> {};

TEST_P(AzureCutUpload, IsWrittenAgainByteForByteByTheNextHost) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(azurite.substr(azurite.find("//") + 2)));
  const Store store{kAzureType,
                    kAzureBlock,
                    "comp=blocklist",
                    std::regex("^PUT [^\\n]*[?&]comp=block(&|$)", std::regex::multiline),
                    [&](const std::string& at) { AddAccount("E2E-CUT", at); },
                    [&](const std::string& container, const std::string& blob) -> std::size_t {
                      try {
                        return Client().GetBlockList(container, blob).size();
                      } catch (const azstore::StorageError& e) {
                        EXPECT_EQ(e.Status(), 404) << e.what();
                        return 0;
                      }
                    }};
  CutAndRepeat(store, proxy);
}

INSTANTIATE_TEST_SUITE_P(AzureCut, AzureCutUpload, ::testing::ValuesIn(kCuts), CutName);

class CutUpload : public CutUploadOn<HostE2E> {};

TEST_P(CutUpload, IsWrittenAgainByteForByteByTheNextHost) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  const Store store{kType,
                    kBlock,
                    "?uploadId=",
                    std::regex("^PUT [^\\n]*[?&]partNumber=", std::regex::multiline),
                    [&](const std::string& at) { AddEndpoint(at, "cut-1"); },
                    [&](const std::string& bucket, const std::string& key) -> std::size_t {
                      // The parts of the completed upload, as the object's entity tag counts them.
                      CS3Client direct(pwtest::MotoConfig());
                      CS3HeadInfo info;
                      if (!direct.HeadObject(bucket, key, info)) return 0;
                      std::string tag = info.etag;
                      tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
                      const std::size_t dash = tag.rfind('-');
                      return dash == std::string::npos ? 1 : std::stoul(tag.substr(dash + 1));
                    }};
  CutAndRepeat(store, proxy);
}

INSTANTIATE_TEST_SUITE_P(Cut, CutUpload, ::testing::ValuesIn(kCuts), CutName);

}  // namespace
