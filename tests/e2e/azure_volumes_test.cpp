// Blob volumes that outlive their host, through the blob plug-in against azurite: a synced volume
// is finalised in its container and its catalogue copied into the account's metadata container,
// from which a host that lost its data folder finds it and restores it. (A host killed in the
// middle of an upload: cut_upload_test.cpp.)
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

}  // namespace
