// Volumes that outlive their host, through the plug-ins and the archive host against moto: a synced
// volume is closed, and a second host with the first one's system id finds it with its catalogue
// and restores it; a bucket that names no
// volume gets its id from the search; a lost catalogue is rebuilt from the objects (and a rebuild
// that fails keeps the catalogue there was; a rebuild of many objects asks for several at once); and
// each namespace change leaves its catalogue record and the objects it should.
#include <mutex>

#include "CatalogueItem.h"
#include "CatalogueTypes.h"
#include "KVService/Ids.h"
#include "TableStore/FileList.h"
#include "host_fixture.h"

namespace {

using namespace hoste2e;

struct Record {
  BYTE kind = 0, flags = 0;
  std::string path;  // as the record shows it: "<namespace>/<path>"
};

// The records of a catalogue file in block order, read beside whoever has it open.
std::vector<Record> CatalogueRecords(const std::string& data, const std::string& id) {
  std::vector<Record> records;
  CFileListInternal list(u"", 2096, 2, &CCatalogueItem::Allocator);
  const CString path = CString::FromUtf8(data + "/Catalogues/" + id + ".cat");
  if (list.AttachPath(path.GetString()) != 0) {
    ADD_FAILURE() << "no catalogue " << path.ToUtf8();
    return records;
  }
  for (auto it = list.begin(0), end = list.end(0); !(it == end); ++it) {
    CFileListPointer p = *it;
    if (auto* item = p.As<CCatalogueItem>()) {
      CString shown(item->GetDisplayName());
      shown.Replace(u'\\', u'/');
      records.push_back({item->GetKind(), item->GetFlags(), shown.ToUtf8()});
    }
  }
  list.Close();
  return records;
}

std::size_t Count(const std::vector<Record>& records, BYTE kind, BYTE flags, const std::string& path) {
  return std::size_t(std::count_if(records.begin(), records.end(), [&](const Record& r) {
    return r.kind == kind && r.flags == flags && r.path == path;
  }));
}

// Records of a path in whatever namespace they name it.
std::size_t CountAnyNamespace(const std::vector<Record>& records, BYTE kind, BYTE flags, const std::string& path) {
  return std::size_t(std::count_if(records.begin(), records.end(), [&](const Record& r) {
    const auto slash = r.path.find('/');
    return r.kind == kind && r.flags == flags && slash != std::string::npos && r.path.substr(slash + 1) == path;
  }));
}

struct Listed {
  pwtest::Latch done;
  std::mutex lock;
  std::vector<std::string> names;
  std::string error;
};

bool OnListed(void* user, void*, const char16_t*, const char16_t* name, const char* error, std::uint32_t,
              std::uint64_t, CCloudInterface::TimesGetter, CCloudInterface::MetadataGetter,
              CCloudInterface::MetadataSetter, CCloudInterface::MetadataUploader, void*) {
  auto* l = static_cast<Listed*>(user);
  if (error || !name) {
    {
      std::lock_guard<std::mutex> g(l->lock);
      if (error) l->error = error;
    }
    l->done.Add();
    return false;
  }
  std::lock_guard<std::mutex> g(l->lock);
  l->names.push_back(CString(name).ToUtf8());
  return false;
}

std::vector<ArchiveHostEntry> Entries(CArchiveHost& host, const std::string& volume) {
  std::vector<ArchiveHostEntry> entries;
  CStatus s = host.Catalogue(volume, entries);
  EXPECT_TRUE(s.Succeeded()) << Describe(s);
  return entries;
}

std::vector<std::string> Paths(const std::vector<ArchiveHostEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

class VolumesE2E : public HostE2E {
 protected:
  // Every object name of a bucket that begins with prefix, in the store's order.
  std::vector<std::string> Objects(const std::string& bucket, const std::string& prefix = {}) {
    Listed l;
    CS3Result r = Handle(bucket)->ListObjectsAsync(CString::FromUtf8(prefix), 0, false, 1, &l, OnListed, &l);
    EXPECT_TRUE(r) << r.Message();
    if (!r || !l.done.WaitFor(1, 60000)) return {};
    EXPECT_EQ(l.error, "");
    return l.names;
  }
  bool HasObject(const std::string& bucket, const std::string& name) {
    const auto names = Objects(bucket, name);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // A security item of an object: the S3 library keeps them as the object's tags.
  std::string SecurityItem(const std::string& bucket, const std::string& name, const char16_t* key) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    Handle(bucket)->OpenObject(o, CString::FromUtf8(name));
    CS3Result r = o->GetTagging();
    EXPECT_TRUE(r) << name << ": " << r.Message();
    CString value;
    o->GetTag(value, CString(key));
    return value.ToUtf8();
  }
  void PutObject(const std::string& bucket, const std::string& name, const std::string& body) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    Handle(bucket)->OpenObject(o, CString::FromUtf8(name));
    CS3Result r = o->Write(body.data(), std::uint32_t(body.size()));
    ASSERT_TRUE(r) << r.Message();
  }
  // The bucket's attributes as a fresh bucket medium of the plug-in reads them from the store.
  std::unique_ptr<CMedium> Attributes(const std::string& bucket) {
    std::unique_ptr<CMedium> medium(CFactory<CMedium>::Factory->Create(CString::FromUtf8(kType), host->GetSystem()));
    auto* fresh = dynamic_cast<CS3Bucket*>(medium.get());
    EXPECT_NE(fresh, nullptr);
    if (!fresh) return nullptr;
    fresh->Attach(Handle(bucket));
    CStatus s = fresh->DownloadAttributes();
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    return medium;
  }
  std::string Attribute(CMedium* medium, const char16_t* name) {
    auto* bucket = dynamic_cast<CS3Bucket*>(medium);
    return bucket ? bucket->GetAttribute(CString(name)).ToUtf8() : std::string();
  }
  // A host on the endpoint, and a new volume holding the files archived from source.
  ArchiveHostVolume Archived(const std::string& serial, const std::string& name, const std::vector<File>& files,
                             std::string& source) {
    AddEndpoint(moto, serial);
    Start();
    source = WriteFiles("source", files);
    ArchiveHostVolume v = CreateVolume(name, 2);
    ArchiveHostSummary summary;
    CStatus s = host->Archive(name, source, summary);
    EXPECT_TRUE(s.Succeeded()) << Describe(s);
    return v;
  }
  std::string SystemId() {
    std::string id = Slurp(fs::path(folder) / "host" / "host.id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }
};

const std::vector<File> kFiles = {
    {"a.txt", 1000},
    {"docs/b.bin", 70000},
    {"docs/deep/c.txt", 37},
    {"empty", 0},
};

TEST_F(VolumesE2E, ASyncedVolumeIsFoundByAHostThatLostItsDataFolderAndRestoresByteForByte) {
  std::string source;
  const ArchiveHostVolume v = Archived("E2E-SYNC", "closed", kFiles, source);
  ASSERT_FALSE(HasFailure());
  ArchiveHostSummary summary;
  CStatus s = host->Sync("closed");
  ASSERT_TRUE(s.Succeeded()) << Describe(s);

  // What the sync leaves in the catalogue and the buckets is the sync's own test; here the host
  // keeps the volume closed, and another host finds it through what the sync left.
  ArchiveHostVolume shown;
  ASSERT_TRUE(host->GetVolume("closed", shown).Succeeded());
  EXPECT_TRUE(shown.synced);

  // Closed: an archive is refused and leaves the catalogue as it was.
  s = host->Archive("closed", source, summary);
  EXPECT_EQ(s.GetErrorCode(), kvhostcode::VolumeClosed) << Describe(s);
  EXPECT_EQ(Entries(*host, "closed").size(), kFiles.size());

  const std::string systemId = SystemId();
  CString metadataBucket;
  Direct().GetMetadataBucketName(metadataBucket, CString::FromUtf8(systemId));
  buckets.push_back(metadataBucket.ToUtf8());
  host.reset();

  // A host that lost its data folder keeps its system id: it finds the volume with its catalogue.
  const std::string second = folder + "/second-host";
  Run r = Kvhost({"--data", second, "--system-id", systemId, "recognise", "--bucket", v.bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(v.bucket + "\tsynced\t" + v.bucket + "\t" + v.id + "\n"), std::string::npos) << r.out;
  r = Kvhost({"--data", second, "restore", v.bucket, folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSameFiles(source, folder + "/back", kFiles);
  // Still closed there; a second recognition leaves the volume alone.
  r = Kvhost({"--data", second, "archive", v.bucket, source});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("0xC00000A2 The disk cannot be written to because it is write-protected: " + v.bucket), std::string::npos) << r.err;
  r = Kvhost({"--data", second, "recognise", "--bucket", v.bucket});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "") << "a bucket of a volume of the host is not offered again";
}

TEST_F(VolumesE2E, ABucketThatNamesNoVolumeGetsItsIdFromTheSearch) {
  // Objects and attributes of an archive, but no volume id.
  const std::string bucket = pwtest::UniqueBucketName("e2e-foreign");
  ASSERT_TRUE(Handle(bucket)->Create());
  buckets.push_back(bucket);
  ASSERT_NO_FATAL_FAILURE(PutObject(bucket, "loose.txt", "left behind"));
  AddEndpoint(moto, "E2E-FOREIGN");
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto attributes = Attributes(bucket);
    auto* b = dynamic_cast<CS3Bucket*>(attributes.get());
    ASSERT_NE(b, nullptr);
    b->SetAttribute(CString(u"Korvane_WriteStrategy"), CString(u"2"));
    b->SetAttribute(CString(u"Korvane_BlockSize"), CString::FromUtf8(std::to_string(kBlock)));
    CStatus s = b->UploadAttributes();
    ASSERT_TRUE(s.Succeeded()) << Describe(s);
  }
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  ASSERT_TRUE(Direct().ListBucketNames(listed));
  auto created = std::find_if(listed.begin(), listed.end(), [&](const auto& b) { return b.first == bucket; });
  ASSERT_NE(created, listed.end());
  // The bucket's creation time in Unix seconds; no catalogue of that id names another bucket.
  const DWORD expected = DWORD(created->second / 10000000ull - 11644473600ull);

  std::vector<ArchiveHostRecognition> results;
  CStatus s = host->Recognise("E2E-FOREIGN", results, bucket);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  auto found = std::find_if(results.begin(), results.end(),
                            [&](const ArchiveHostRecognition& r) { return r.bucket == bucket; });
  ASSERT_NE(found, results.end());
  ASSERT_TRUE(found->recognised) << Describe(found->status);
  EXPECT_FALSE(found->synced);
  CVolumeID id;
  ASSERT_TRUE(id.FromString(CString::FromUtf8(found->id)).Succeeded()) << found->id;
  EXPECT_EQ(id.GetNumber(), expected);
  ArchiveHostVolume volume;
  ASSERT_TRUE(host->GetVolume(found->volume, volume).Succeeded());
  EXPECT_EQ(volume.bucket, bucket);
  EXPECT_EQ(volume.id, found->id);
  EXPECT_EQ(volume.files, 0u) << "no catalogue until it is rebuilt";
}

TEST_F(VolumesE2E, ALostCatalogueIsRebuiltFromTheObjectsAndAFailedRebuildKeepsTheOldOne) {
  std::string source;
  const ArchiveHostVolume v = Archived("E2E-REBUILD", "lost", kFiles, source);
  ASSERT_FALSE(HasFailure());
  ArchiveHostSummary summary;
  CStatus s = host->SetSecurity("lost", "a.txt", "O:BAG:SYD:(A;;FA;;;BA)", false);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  s = host->CreateDirectory("lost", "hollow");
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  s = host->SetSecurity("lost", "hollow", "O:BA", true);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  const std::vector<ArchiveHostEntry> before = Entries(*host, "lost");
  ASSERT_EQ(before.size(), kFiles.size());

  std::string listed;
  for (const auto& e : before)
    listed += e.path + "\t" + std::to_string(e.size) + "\t" + std::to_string(e.version) + "\t" +
              std::to_string(e.block) + "\n";

  // The data folder goes; a host with the same id finds the bucket, with no catalogue.
  const std::string systemId = SystemId();
  host.reset();
  const std::string data = folder + "/host";
  fs::remove_all(data);
  Run r = Kvhost({"--data", data, "--system-id", systemId, "recognise", "--bucket", v.bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(r.out, v.bucket + "\trecognised\t" + v.bucket + "\t" + v.id + "\n");
  r = Kvhost({"--data", data, "catalogue", v.bucket});
  EXPECT_EQ(r.out, "");

  r = Kvhost({"--data", data, "rebuild", v.bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("files 4, directories 1, security 2, catalogue files 4"), std::string::npos) << r.out;
  r = Kvhost({"--data", data, "catalogue", v.bucket});
  EXPECT_EQ(r.out, listed);
  // The security kept on the objects, and the directory that only its object keeps, are recorded
  // again: one record per descriptor as it was set (the file's owner, group and DACL, kept on its
  // objects as an item each, together; the directory's owner).
  const std::vector<Record> records = CatalogueRecords(data, v.id);
  EXPECT_EQ(CountAnyNamespace(records, CatalogueType::SecurityDescriptor, 0, "a.txt"), 1u);
  EXPECT_EQ(CountAnyNamespace(records, CatalogueType::CreateDirectory, 0, "hollow"), 1u);
  EXPECT_EQ(CountAnyNamespace(records, CatalogueType::SecurityDescriptor, CatalogueType::DirectoryFlag, "hollow"), 1u);
  r = Kvhost({"--data", data, "restore", v.bucket, folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectSameFiles(source, folder + "/back", kFiles);

  // An object whose name climbs out of the volume fails the rebuild, and the catalogue there was
  // comes back whole.
  ASSERT_NO_FATAL_FAILURE(PutObject(v.bucket, "docs\\..\\..\\escape.txt", "out"));
  r = Kvhost({"--data", data, "rebuild", v.bucket});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("0xC00007EF"), std::string::npos) << r.err;
  r = Kvhost({"--data", data, "catalogue", v.bucket});
  EXPECT_EQ(r.out, listed);
  EXPECT_FALSE(fs::exists(fs::path(folder) / "escape.txt"));
}

// A rebuild of a bucket of many small objects asks for several objects at once, each object's head
// and tags once, and makes the catalogue the archive made, record for record. An object the store
// will not show fails the rebuild, which keeps the catalogue there was.
TEST_F(VolumesE2E, ARebuildAsksForSeveralObjectsAtOnceAndMakesTheSameCatalogue) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  AddEndpoint(proxy.Host(), "E2E-MANY");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<File> files;
  for (int i = 0; i < 48; ++i)
    files.push_back({"d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin", 100 + 37 * std::size_t(i)});
  const std::string source = WriteFiles("source", files);
  const ArchiveHostVolume v = CreateVolume("many", 2);
  ASSERT_FALSE(v.bucket.empty());
  ArchiveHostSummary summary;
  CStatus s = host->Archive("many", source, summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  // Security on the objects of a file and of a folder, which only their tags keep.
  s = host->SetSecurity("many", "d1/f5.bin", "O:BAG:SYD:(A;;FA;;;BA)", false);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  s = host->SetSecurity("many", "d2", "O:BA", true);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);

  auto listing = [&] {
    std::string text;
    for (const auto& e : Entries(*host, "many"))
      text += e.path + "\t" + std::to_string(e.size) + "\t" + std::to_string(e.version) + "\t" +
              std::to_string(e.block) + "\t" + e.stored + "\n";
    return text;
  };
  auto records = [&] {
    std::vector<std::string> text;
    for (const Record& r : CatalogueRecords(folder + "/host", v.id))
      text.push_back(std::to_string(r.kind) + " " + std::to_string(r.flags) + " " + r.path);
    return text;
  };
  // The archive records, in block order.
  auto archives = [](std::vector<std::string> v) {
    std::erase_if(v, [](const std::string& r) { return r.rfind("0 ", 0) != 0; });
    return v;
  };
  const std::string listed = listing();
  const std::vector<std::string> recorded = records();
  ASSERT_FALSE(HasFailure());

  // Every request waits a while at the proxy: requests that can overlap do.
  proxy.Mode("delay 50");
  ArchiveHostRebuild counts;
  s = host->Rebuild("many", counts);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(counts.archives, files.size());
  EXPECT_EQ(counts.files, files.size());
  // The same files at the same blocks, and the same archive records in the same order (the
  // security is recorded item by item, at its object's block).
  EXPECT_EQ(listing(), listed);
  const std::vector<std::string> rebuilt = records();
  EXPECT_EQ(archives(rebuilt), archives(recorded));
  // More than one object's requests at once, not only one object's head beside its tags.
  EXPECT_GT(MostInFlight(proxy), 2);
  const auto objects = RequestsByObject(proxy, "/" + v.bucket + "/");
  EXPECT_GE(objects.size(), files.size());
  for (auto [object, methods] : objects) {
    std::sort(methods.begin(), methods.end());
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "HEAD"})) << object;
  }

  // However the answers came in, a rebuild makes the same records in the same order.
  proxy.Mode("pass");
  s = host->Rebuild("many", counts);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(records(), rebuilt);

  // The store refuses one object: the rebuild fails with the store's answer, and the catalogue
  // there was stays, whole.
  proxy.Mode("deny f17.bin");
  s = host->Rebuild("many", counts);
  EXPECT_TRUE(s.Failed());
  EXPECT_NE(Describe(s).find("403"), std::string::npos) << Describe(s);
  proxy.Mode("pass");
  EXPECT_EQ(listing(), listed);
  EXPECT_EQ(records(), rebuilt);
}

TEST_F(VolumesE2E, EachNamespaceChangeLeavesItsRecordAndTheObjectsItShould) {
  // The objects of a file are named by its path with the service's '\\' separators.
  const std::vector<File> files = {{"docs/a.txt", 300}, {"docs/b.txt", 400}, {"top.txt", 500}, {"gone.txt", 600}};
  std::string source;
  const ArchiveHostVolume v = Archived("E2E-NAMES", "names", files, source);
  ASSERT_FALSE(HasFailure());
  ArchiveHostSummary summary;
  CStatus s;
  const std::string data = folder + "/host";
  const std::string sddl = "O:BAG:SYD:(A;;FA;;;BA)";

  struct Step {
    const char* what;
    std::function<CStatus()> run;
    BYTE kind, flags;
    std::string recorded;                      // the record's path
    std::vector<std::string> present, absent;  // objects afterwards
  };
  const Step steps[] = {
      {"rename", [&] { return host->Rename("names", "top.txt", "moved.txt"); }, CatalogueType::Rename, 0, "1/top.txt",
       {"moved.txt"}, {"top.txt"}},
      {"delete", [&] { return host->Delete("names", "gone.txt"); }, CatalogueType::Delete, 0, "1/gone.txt", {}, {"gone.txt"}},
      {"security", [&] { return host->SetSecurity("names", "moved.txt", sddl, false); },
       CatalogueType::SecurityDescriptor, 0, "1/moved.txt", {"moved.txt"}, {}},
      {"mkdir", [&] { return host->CreateDirectory("names", "empty"); }, CatalogueType::CreateDirectory, 0, "1/empty",
       {"empty/"}, {}},
      {"directory security", [&] { return host->SetSecurity("names", "empty", "O:BA", true); },
       CatalogueType::SecurityDescriptor, CatalogueType::DirectoryFlag, "1/empty", {"empty/"}, {}},
      {"mvdir", [&] { return host->RenameDirectory("names", "empty", "hollow"); }, CatalogueType::RenameDirectory, 0,
       "1/empty", {"hollow/"}, {"empty/"}},
      {"rmdir", [&] { return host->DeleteDirectory("names", "hollow"); }, CatalogueType::DeleteDirectory, 0, "1/hollow",
       {}, {"hollow/"}},
      {"mvdir with files", [&] { return host->RenameDirectory("names", "docs", "papers"); },
       CatalogueType::RenameDirectory, 0, "1/docs", {"docs\\a.txt", "docs\\b.txt"}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    s = step.run();
    ASSERT_TRUE(s.Succeeded()) << Describe(s);
    EXPECT_EQ(Count(CatalogueRecords(data, v.id), step.kind, step.flags, step.recorded), 1u);
    for (const std::string& o : step.present) EXPECT_TRUE(HasObject(v.bucket, o)) << o;
    for (const std::string& o : step.absent) EXPECT_FALSE(HasObject(v.bucket, o)) << o;
  }
  EXPECT_EQ(SecurityItem(v.bucket, "moved.txt", u"Korvane_Owner"), "00000001;O:BA");
  EXPECT_EQ(SecurityItem(v.bucket, "moved.txt", u"Korvane_Dacl"), "00000004;D:(A;;FA;;;BA)");

  // The catalogue shows what the changes left, and a restore brings it back under those names.
  EXPECT_EQ(Paths(Entries(*host, "names")),
            (std::vector<std::string>{"moved.txt", "papers/a.txt", "papers/b.txt"}));
  s = host->Restore("names", folder + "/back", "", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_TRUE(Slurp(fs::path(folder) / "back/moved.txt") == Slurp(fs::path(source) / "top.txt"));
  EXPECT_TRUE(Slurp(fs::path(folder) / "back/papers/a.txt") == Slurp(fs::path(source) / "docs/a.txt"));
  EXPECT_TRUE(Slurp(fs::path(folder) / "back/papers/b.txt") == Slurp(fs::path(source) / "docs/b.txt"));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "back/docs"));
  // The moved files' objects keep their old names: a new file archived there would write over
  // them, so that file is refused and the others go on.
  const std::string again = WriteFiles("again", {{"docs/a.txt", 10}, {"docs/new.txt", 20}});
  s = host->Archive("names", again, summary);
  EXPECT_EQ(s.GetErrorCode(), kvhostcode::FileExists) << Describe(s);
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].path, "docs/a.txt");
  EXPECT_EQ(summary.files, 1u);
  s = host->Restore("names", folder + "/back2", "papers/", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_TRUE(Slurp(fs::path(folder) / "back2/papers/a.txt") == Slurp(fs::path(source) / "docs/a.txt"));

  // The storage tier of the newest version's object.
  std::string tier;
  s = host->GetStorageTier("names", "moved.txt", tier);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(tier, "STANDARD");
  ASSERT_TRUE(host->SetStorageTier("names", "papers/a.txt", "STANDARD_IA").Succeeded());
  ASSERT_TRUE(host->GetStorageTier("names", "papers/a.txt", tier).Succeeded());
  EXPECT_EQ(tier, "STANDARD_IA");

  // What cannot be done is refused and changes nothing.
  const std::size_t records = CatalogueRecords(data, v.id).size();
  const struct {
    std::function<CStatus()> run;
    DWORD code;
  } refused[] = {
      {[&] { return host->Rename("names", "nothing.txt", "x.txt"); }, kvhostcode::NoSuchFile},
      {[&] { return host->Rename("names", "moved.txt", "papers/a.txt"); }, kvhostcode::FileExists},
      {[&] { return host->Rename("names", "moved.txt", "../x.txt"); }, kvhostcode::InvalidParameter},
      {[&] { return host->Delete("names", "papers"); }, kvhostcode::NoSuchFile},
      {[&] { return host->DeleteDirectory("names", "papers"); }, kvhostcode::DirectoryNotEmpty},
      {[&] { return host->RenameDirectory("names", "nowhere", "x"); }, kvhostcode::NoSuchFile},
      {[&] { return host->SetSecurity("names", "moved.txt", "no parts", false); }, kvhostcode::InvalidParameter},
      {[&] { return host->GetStorageTier("names", "nothing.txt", tier); }, kvhostcode::NoSuchFile},
  };
  for (const auto& r : refused) {
    s = r.run();
    EXPECT_EQ(s.GetErrorCode(), r.code) << Describe(s);
  }
  EXPECT_EQ(CatalogueRecords(data, v.id).size(), records);
}

}  // namespace
