// Blob volumes that outlive their host, through the blob plug-in against azurite: a synced volume
// is finalised in its container and its catalogue copied into the account's metadata container,
// from which a host that lost its data folder finds it and restores it; and a multi-block upload
// cut by killing the host, before or after the store committed the blob, is archived again
// byte for byte by the next host.
#include <regex>

// The factory header first: it declares the service classes with their export marker.
#include "KVService/Factory.h"

#include "KVService/System.h"
#include "KVService/Volume.h"
#include "TableStore/FileList.h"
#include "azurite_fixture.h"

namespace {

using namespace hoste2e;

const std::vector<File> kFiles = {
    {"a.txt", 1000},
    {"docs/b.bin", 70000},
    {"docs/deep/c.txt", 37},
    {"empty", 0},
};

TEST_F(AzureE2E, ASyncedVolumeIsFinalisedCopiedAndFoundByAHostThatLostItsDataFolder) {
  // Configured in capitals, the metadata container is still the one lower-case container the
  // store can hold the catalogue copy in.
  ASSERT_NO_FATAL_FAILURE(SetMetadataContainer(metadata, true));
  std::string source;
  const ArchiveHostVolume v = Archived("E2E-SYNC", "closed", kFiles, source);
  ASSERT_FALSE(HasFailure());
  CStatus s = host->Sync("closed");
  ASSERT_TRUE(s.Succeeded()) << Describe(s);

  // The container says it is final, and where it ends.
  const azstore::Metadata stored = StoredAttributes(v.bucket);
  EXPECT_EQ(Value(stored, "Korvane_Finalised"), "1");
  EXPECT_NE(Value(stored, "Korvane_LastWrittenBlock"), "");
  EXPECT_NE(Value(stored, "Korvane_LastWrittenBlock"), "0");

  // One copy of the catalogue, named from the volume id, holding exactly the catalogue as
  // committed.
  CVolume* volume = host->GetSystem()->GetVolumeSet().FindIf(
      [&](CVolume* candidate) { return candidate->GetIDAsString().ToUtf8() == v.id; });
  ASSERT_NE(volume, nullptr);
  CFileListHandle handle = volume->GetCatalogue()->Handle();
  std::string committed(handle.GetSize(), '\0');
  DWORD read = 0;
  ASSERT_EQ(handle.Read(0, committed.data(), DWORD(committed.size()), &read), 0u);
  ASSERT_EQ(read, committed.size());
  const std::vector<std::string> copies = Blobs(metadata, v.id);
  ASSERT_EQ(copies, std::vector<std::string>{v.id + ".KVB"});
  EXPECT_TRUE(ReadBlob(metadata, copies[0]) == committed) << "the copy is not the catalogue";
  const std::string systemId = SystemId(folder + "/host");
  host.reset();

  // A host that lost its data folder keeps its system id: it finds the volume with its catalogue.
  const std::string second = folder + "/second";
  Run r = Kvhost({"--data", second, "--system-id", systemId, "recognise", "--bucket", v.bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, v.bucket + "\tsynced\t" + v.bucket + "\t" + v.id + "\n");
  r = Kvhost({"--data", second, "restore", v.bucket, folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSameFiles(source, folder + "/back", kFiles);
}

// Block uploads among the requests the proxy saw.
std::size_t BlocksSent(const std::string& log) {
  static const std::regex block("^PUT [^\\n]*[?&]comp=block(&|$)", std::regex::multiline);
  return std::size_t(std::distance(std::sregex_iterator(log.begin(), log.end(), block), std::sregex_iterator()));
}

struct Cut {
  const char* what;
  const char* mode;  // of the proxy while the first host runs
  bool committed;    // the blob's block list reached the store
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

class AzureCutUpload : public AzureE2E, public ::testing::WithParamInterface<Cut> {};

TEST_P(AzureCutUpload, IsWrittenAgainByteForByteByTheNextHost) {
  const Cut cut = GetParam();
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(azurite.substr(azurite.find("//") + 2)));
  AddAccount("E2E-CUT", proxy.Host());
  const std::string data = folder + "/host";
  Run r = Kvhost({"--data", data, "create-volume", "cut", "--type", kAzureType, "--write-strategy", "2",
                  "--block-size", std::to_string(kAzureBlock)});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> made = Containers(prefix);
  ASSERT_EQ(made.size(), 1u);
  const std::string container = made[0];

  const std::size_t blocks = 3;
  const std::vector<File> files = {{"big.bin", (blocks - 1) * std::size_t(kAzureBlock) + 123}};
  const std::string source = WriteFiles("source", files);

  // The host is killed while the request that commits the blob waits in the proxy.
  proxy.Mode(std::string(cut.mode) + " comp=blocklist");
  bool seen = false;
  r = Kvhost({"--data", data, "archive", "cut", source}, [&](pid_t pid) {
    seen = WaitUntil([&] { return proxy.Control("/__log").find("comp=blocklist") != std::string::npos; }, 60000);
    ::kill(pid, SIGKILL);
  });
  ASSERT_TRUE(seen) << "the upload never reached its commit";
  EXPECT_EQ(r.exit, 128 + SIGKILL);
  std::size_t committed = 0;
  try {
    committed = Client().GetBlockList(container, "big.bin").size();
  } catch (const azstore::StorageError& e) {
    EXPECT_EQ(e.Status(), 404) << e.what();
  }
  EXPECT_EQ(committed, cut.committed ? blocks : 0u);

  // The next host archives the file again; what it sends is counted.
  proxy.Mode("pass");
  r = Kvhost({"--data", data, "archive", "cut", source});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::size_t resent = BlocksSent(proxy.Control("/__log"));
  RecordProperty("blocks_sent_again", int(resent));
  // The host starts an archive anew: it keeps no record of a write that did not end, so every
  // block goes again, whether or not the store had committed them.
  EXPECT_EQ(resent, blocks) << "blocks sent again after a cut " << cut.what;
  EXPECT_EQ(Client().GetBlockList(container, "big.bin").size(), blocks);

  r = Kvhost({"--data", data, "restore", "cut", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSameFiles(source, folder + "/back", files);
  r = Kvhost({"--data", data, "catalogue", "cut"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\t')), "big.bin") << r.out;
}

INSTANTIATE_TEST_SUITE_P(AzureCut, AzureCutUpload,
                         ::testing::Values(Cut{"BeforeTheCommit", "hold", false}, Cut{"AfterTheCommit", "holdafter", true}),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.what); });

}  // namespace
