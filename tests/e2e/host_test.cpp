// The S3 plug-ins in the archive host, with moto behind the endpoints configured in a registry of
// the test's own: the endpoint's buckets become media (metadata buckets kept apart), a new volume's
// bucket carries its attributes as soon as it is formatted, files of every size relative to a
// block come back byte for byte with either write strategy, small files restore several at once
// with one request each, and an endpoint whose server goes away is polled until it answers again,
// its volumes still there.
#include <sys/stat.h>

#include <set>

#include "host_fixture.h"

namespace {

using namespace hoste2e;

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

// A restore of many small files keeps several of them in flight through the volume's one
// connection, and asks the store once per file: the file's version is read from the answer to its
// GET, never asked for first. A file whose object came to hold another version still fails, alone.
TEST_F(HostE2E, SmallFilesRestoreSeveralAtOnceWithOneRequestEach) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  AddEndpoint(proxy.Host(), "E2E-COUNTED");
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSmallFilesRestoredWithOneRequestEach(
      proxy, [](const ArchiveHostVolume& v) { return "/" + v.bucket + "/"; },
      [&](const ArchiveHostVolume& v, const std::string& name, const std::string& bytes) {
        // The object is written again with another version in its metadata.
        refcnt_ptr<CAWSEndpoint::CObject> object;
        Handle(v.bucket)->OpenObject(object, CString::FromUtf8(name));
        ASSERT_TRUE(object && object->Head());
        object->SetMetadata(CString(u"Korvane_Version"), CString(u"9-9"));
        ASSERT_TRUE(object->Write(bytes.data(), std::uint32_t(bytes.size())));
      });
}

// Files of several ranges each restore side by side, though each has one range in flight at a time.
TEST_F(HostE2E, FilesOfSeveralRangesRestoreSideBySide) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  AddEndpoint(proxy.Host(), "E2E-RANGED");
  ASSERT_NO_FATAL_FAILURE(OneRangeOfAFileAtATime(u"PailCore"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectFilesOfSeveralRangesRestoredSideBySide(proxy, [](const ArchiveHostVolume& v) { return "/" + v.bucket + "/"; });
}

// A file written while it is archived would be stored as a copy it never was (old bytes beside
// new ones, or the first part of a file that grew): it is not catalogued, it counts as failed
// and says why, and the next archive takes it whole.
TEST_F(HostE2E, AFileChangedWhileItIsReadIsNotArchivedUntilItHoldsStill) {
  AddEndpoint(moto, "E2E-CHANGED");
  ASSERT_NO_FATAL_FAILURE(Start());
  // More files than connections: the last ones are not read yet when the first is done.
  std::vector<File> files;
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(100 + i), 1000});
  files.push_back({"grows", 3000});
  files.push_back({"rewritten", 3000});
  const std::string source = WriteFiles("source", files);
  CreateVolume("changing", 2);

  bool changed = false;
  ArchiveHostSummary summary;
  CStatus s = host->Archive("changing", source, summary, [&](const ArchiveHostProgress& p) {
    if (changed || p.filesDone + p.filesFailed == 0) return;
    changed = true;
    std::ofstream(source + "/grows", std::ios::binary | std::ios::app) << std::string(500, 'g');
    std::fstream f(source + "/rewritten", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0);
    f << std::string(100, 'r');
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(summary.files, 40u);
  EXPECT_EQ(summary.failed, 2u);
  std::set<std::string> failed;
  for (const auto& f : summary.failures) {
    failed.insert(f.path);
    EXPECT_EQ(f.status.GetErrorCode(), kvhostcode::FileChanged) << Describe(f.status);
    EXPECT_NE(Describe(f.status).find("changed as it was read"), std::string::npos) << Describe(f.status);
  }
  EXPECT_EQ(failed, (std::set<std::string>{"grows", "rewritten"}));
  std::vector<ArchiveHostEntry> entries;
  ASSERT_TRUE(host->Catalogue("changing", entries).Succeeded());
  EXPECT_EQ(entries.size(), 40u);

  // Held still, they are archived whole.
  s = host->Archive("changing", source, summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  const std::string back = folder + "/back";
  s = host->Restore("changing", back, "", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(Slurp(fs::path(back) / "grows"), Slurp(fs::path(source) / "grows"));
  EXPECT_EQ(Slurp(fs::path(back) / "grows").size(), 3500u);
  EXPECT_EQ(Slurp(fs::path(back) / "rewritten"), Slurp(fs::path(source) / "rewritten"));
}

// What a restore gives back besides the bytes: the folders the archive held, empty ones too,
// and each file's modification time; a prefix that matches nothing says so.
TEST_F(HostE2E, EmptyFoldersAndModificationTimesComeBack) {
  AddEndpoint(moto, "E2E-TREE");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string source = WriteFiles("source", {{"docs/old.txt", 10}, {"new.txt", 20}});
  fs::create_directories(source + "/empty-dir/inner-empty");
  fs::create_directories(source + "/docs/empty");
  // 2000-01-01T00:00:00Z, to the nanosecond the file system keeps.
  const struct timespec old[2] = {{946684800, 123456700}, {946684800, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/docs/old.txt").c_str(), old, 0), 0);
  CreateVolume("tree", 2);
  ArchiveHostSummary summary;
  CStatus s = host->Archive("tree", source, summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);

  for (const bool again : {false, true}) {
    // A second restore into the same folder replaces what is there.
    const std::string back = folder + "/back";
    s = host->Restore("tree", back, "", summary);
    ASSERT_TRUE(s.Succeeded()) << Describe(s) << " again " << again;
    for (const char* d : {"empty-dir", "empty-dir/inner-empty", "docs/empty"})
      EXPECT_TRUE(fs::is_directory(back + "/" + d)) << d;
    struct stat st {};
    ASSERT_EQ(::stat((back + "/docs/old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(back)) entries += !e.is_directory();
    EXPECT_EQ(entries, 2u) << "only the files, no temporary ones";
  }
  s = host->Restore("tree", folder + "/part", "empty-dir/", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_TRUE(fs::is_directory(folder + "/part/empty-dir/inner-empty"));
  s = host->Restore("tree", folder + "/none", "nothing/", summary);
  EXPECT_EQ(s.GetErrorCode(), kvhostcode::NoSuchFile) << Describe(s);
  EXPECT_NE(Describe(s).find("nothing/"), std::string::npos) << Describe(s);
}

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
