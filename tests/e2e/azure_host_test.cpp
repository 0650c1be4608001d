// The blob plug-in in the archive host, with azurite behind the storage accounts configured in a
// registry of the test's own: every usable account is an endpoint and its containers are media
// (its metadata container kept apart), an unusable one is reported; a new volume's container
// carries its attributes as soon as it is formatted, so that a host that never saw it recognises
// it; files of every size relative to a block come back byte for byte with either write
// strategy, small files several at once with one request each; and blob tiers are read and set
// through the host, a file rewritten over its archive-tier blob coming back as written.

// The factory header first: it declares the service classes with their export marker.
#include "KVService/Factory.h"

#include "KVService/Changer.h"
#include "KVService/FileSystem.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "azurite_fixture.h"

namespace {

using namespace hoste2e;

// The trace message that carries a line of the blob client.
constexpr DWORD CAzureClientEvent = 0x100CD;

// The serial of a changer's device record, as the host shows it.
std::string SerialOf(CChanger* changer) {
  _KV_DEVICE record{};
  if (!changer || changer->GetDeviceData(record).Failed()) return {};
  const char* field = reinterpret_cast<const char*>(record.Bytes + 48);
  std::string serial(field, strnlen(field, 64));
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  return serial;
}

TEST_F(AzureE2E, AccountsAreChangersAndTheirContainersMedia) {
  // In the listing's order, the container that goes comes before the one that stays and the new
  // one after both: numbering the listing afresh would move the one that stays.
  const std::string gone = prefix + "a-gone", kept = prefix + "b-kept", added = prefix + "c-added";
  // Named in capitals, as an administrator may write it; the service names containers in lower
  // case.
  ASSERT_NO_FATAL_FAILURE(SetMetadataContainer(metadata, true));
  for (const std::string& c : {kept, gone, metadata}) ASSERT_NO_FATAL_FAILURE(MakeContainer(c));
  AddAccount("E2E-ONE");
  AddAccount("E2E-TWO");
  AddInvalidAccount("E2E-BAD");
  ASSERT_NO_FATAL_FAILURE(Start());

  // The two usable accounts, numbered in the order they are configured; the other is reported.
  std::vector<ArchiveHostEndpoint> endpoints = Endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    EXPECT_EQ(endpoints[i].typeName, kAzureType);
    EXPECT_EQ(endpoints[i].serial, i == 0 ? "E2E-ONE" : "E2E-TWO");
    EXPECT_TRUE(endpoints[i].online) << Describe(endpoints[i].status);
  }
  EXPECT_EQ(events->Count("0xC00032D5: E2E-BAD"), 1);

  // Both accounts are the same store: each lists the test's containers, never its metadata one.
  std::map<CChanger*, DWORD> keptSlots;
  std::vector<CMedium*> goneMedia;
  for (const char* serial : {"E2E-ONE", "E2E-TWO"}) {
    SCOPED_TRACE(serial);
    std::vector<ArchiveHostMedium> media;
    ASSERT_TRUE(host->ListMedia(media, serial).Succeeded());
    EXPECT_NE(FindMedium(media, kept), nullptr);
    EXPECT_NE(FindMedium(media, gone), nullptr);
    for (const auto& m : media) EXPECT_NE(kv::AsciiLower(m.bucket), metadata) << "the metadata container is a medium";
  }
  for (CMedium* m : host->GetSystem()->GetMediaSet().Snapshot()) {
    const std::string name = m->GetIdentity().GetText().ToUtf8();
    if (m->IsExported()) continue;
    if (name == kept) keptSlots[m->GetLocation().pChanger] = m->GetLocation().nSlot;
    if (name == gone) goneMedia.push_back(m);
  }
  ASSERT_EQ(keptSlots.size(), 2u);
  ASSERT_EQ(goneMedia.size(), 2u);

  // Between two inventories one container goes and another comes: the one that stays keeps its
  // slot, the one that went is exported.
  Client().DeleteContainer(gone);
  ASSERT_NO_FATAL_FAILURE(MakeContainer(added));
  for (const auto& [changer, slot] : keptSlots) {
    SCOPED_TRACE(SerialOf(changer));
    CStatus s = host->GetSystem()->CheckInventory(false, false, false, changer);
    ASSERT_TRUE(s.Succeeded()) << Describe(s);
    std::vector<ArchiveHostMedium> media;
    ASSERT_TRUE(host->ListMedia(media, SerialOf(changer)).Succeeded());
    EXPECT_NE(FindMedium(media, kept), nullptr);
    EXPECT_NE(FindMedium(media, added), nullptr);
    EXPECT_EQ(FindMedium(media, gone), nullptr);
    for (CMedium* m : changer->GetMediaSet().Snapshot()) {
      if (m->GetIdentity().GetText().ToUtf8() == kept) {
        EXPECT_EQ(m->GetLocation().nSlot, slot);
      }
    }
  }
  for (CMedium* m : goneMedia) EXPECT_TRUE(m->IsExported());
}

// A host started again in the same process: the accounts of the first were destroyed with it, and
// a new volume must find a live one (the sanitized run sees any read of a destroyed one); the
// configured accounts are read again, each to be seen once and an unusable one reported once more.
TEST_F(AzureE2E, AHostStartedAgainInTheSameProcessHasEachAccountOnce) {
  AddAccount("E2E-AGAIN");
  AddInvalidAccount("E2E-BAD");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Endpoints().size(), 1u);
  ASSERT_FALSE(CreateVolume("first", 2).bucket.empty());
  host.reset();

  ASSERT_NO_FATAL_FAILURE(Start());
  ArchiveHostVolume shown;
  ASSERT_TRUE(host->GetVolume("first", shown).Succeeded());
  EXPECT_TRUE(shown.online);
  ASSERT_FALSE(CreateVolume("second", 2).bucket.empty());
  const std::vector<ArchiveHostEndpoint> endpoints = Endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].serial, "E2E-AGAIN");
  EXPECT_EQ(events->Count("0xC00032D5: E2E-BAD"), 2);
}

TEST_F(AzureE2E, AFormattedContainerCarriesItsAttributesAndIsRecognisedBeforeItIsWritten) {
  AddAccount("E2E-FORMAT");
  ASSERT_NO_FATAL_FAILURE(Start());
  const ArchiveHostVolume v = CreateVolume("formatted", 2);
  ASSERT_FALSE(v.bucket.empty());
  // The account's prefix and the volume id, in lower case: a name the service takes.
  EXPECT_EQ(v.bucket, prefix + kv::AsciiLower(v.id));
  const std::vector<ArchiveHostMedium> media = Media();
  ASSERT_NE(FindMedium(media, v.bucket), nullptr);
  EXPECT_EQ(FindMedium(media, v.bucket)->volume, "formatted");

  // Read from the store, past the plug-in.
  const azstore::Metadata stored = StoredAttributes(v.bucket);
  const struct {
    const char* name;
    std::string value;
  } expected[] = {
      {"Korvane_VolumeID", v.id},
      {"Korvane_Replica", "0"},
      {"Korvane_WriteStrategy", "2"},
      {"Korvane_BlockSize", std::to_string(kAzureBlock)},
      {"Korvane_Finalised", "0"},
      {"Korvane_MaxObjectCount", "1048576"},
      {"Korvane_LastWrittenBlock", "0"},
  };
  for (const auto& e : expected) EXPECT_EQ(Value(stored, e.name), e.value) << e.name;

  // Formatted and not written: a host with the same system id and none of this one's state
  // recognises it from those attributes alone.
  const std::string systemId = SystemId(folder + "/host");
  host.reset();
  const Run r = Kvhost({"--data", folder + "/second", "--system-id", systemId, "recognise", "--bucket", v.bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, v.bucket + "\trecognised\t" + v.bucket + "\t" + v.id + "\n");
}

class AzureRoundTrip : public AzureE2E, public ::testing::WithParamInterface<DWORD> {};

TEST_P(AzureRoundTrip, FilesOfEverySizeComeBackByteForByte) {
  const DWORD strategy = GetParam();
  AddAccount("E2E-FILES");
  {
    // The blob client tells of every request.
    CRegKey k;
    ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, (std::u16string(kAccounts) + u"E2E-FILES").c_str()), 0);
    k.SetStringValue(u"LogLevel", u"Verbose");
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string source = WriteFiles("source", kSizes);
  ULONGLONG total = 0;
  for (const File& f : kSizes) total += f.size;
  const ArchiveHostVolume v = CreateVolume("files", strategy);
  ASSERT_FALSE(v.bucket.empty());

  ArchiveHostSummary summary;
  CStatus s = host->Archive("files", source, summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(summary.files, kSizes.size());
  EXPECT_EQ(summary.bytes, total);
  // Its events reach the system's trace, and never with the account's key or a signature.
  const std::vector<CTraceRecord> client = host->GetSystem()->GetTrace().Find(CAzureClientEvent);
  EXPECT_FALSE(client.empty());
  for (const CTraceRecord& r : client)
    for (const CString& insert : r.inserts) {
      const std::string text = insert.ToUtf8();
      EXPECT_EQ(text.find(std::string(kAzuriteKey).substr(0, 16)), std::string::npos) << text;
      EXPECT_EQ(text.find("SharedKey"), std::string::npos) << text;
    }

  s = host->Restore("files", folder + "/back", "", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(summary.files, kSizes.size());
  EXPECT_EQ(summary.bytes, total);
  ExpectSameFiles(source, folder + "/back", kSizes);
}

INSTANTIATE_TEST_SUITE_P(AzureWriteStrategy, AzureRoundTrip, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "Strategy" + std::to_string(info.param); });

// A restore of many small files keeps several of them in flight through the volume's one
// connection, and asks the service once per file: the file's version is read from the answer to
// its GET, never asked for first. A file whose blob came to hold another version still fails, alone.
TEST_F(AzureE2E, SmallFilesRestoreSeveralAtOnceWithOneRequestEach) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(azurite.substr(azurite.find("//") + 2)));
  AddAccount("E2E-COUNTED", proxy.Host());
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSmallFilesRestoredWithOneRequestEach(
      proxy, [](const ArchiveHostVolume& v) { return "/" + std::string(kAzuriteAccount) + "/" + v.bucket + "/"; },
      [&](const ArchiveHostVolume& v, const std::string& blob, const std::string&) {
        // The blob's metadata come to hold another version.
        azstore::Metadata metadata;
        ASSERT_TRUE(Client().GetBlobProperties(v.bucket, blob, nullptr, &metadata));
        ASSERT_EQ(metadata.count("Korvane_Version"), 1u);
        metadata["Korvane_Version"] = "9-9";
        Client().SetBlobMetadata(v.bucket, blob, metadata);
      });
}

// Files of several ranges each restore side by side, though each has one range in flight at a time.
TEST_F(AzureE2E, FilesOfSeveralRangesRestoreSideBySide) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(azurite.substr(azurite.find("//") + 2)));
  AddAccount("E2E-RANGED", proxy.Host());
  ASSERT_NO_FATAL_FAILURE(OneRangeOfAFileAtATime(u"BLOBVAULT"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectFilesOfSeveralRangesRestoredSideBySide(
      proxy, [](const ArchiveHostVolume& v) { return "/" + std::string(kAzuriteAccount) + "/" + v.bucket + "/"; });
}

// A path-property request of the file system.
_KV_PROPERTY PathRequest(const char16_t* name) {
  _KV_PROPERTY p;
  p.ObjectType = _KV_PROPERTY::FileSystemProperty;
  p.ValueType = _KV_PROPERTY::TextValueType;
  p.Name = CString(name);
  return p;
}

TEST_F(AzureE2E, TiersAreReadAndSetAndAFileRewrittenOverItsArchivedBlobComesBack) {
  std::string source;
  const ArchiveHostVolume v = Archived("E2E-TIERS", "tiers", {{"cold.bin", 3000}, {"again.bin", 2000}}, source);
  ASSERT_FALSE(HasFailure());
  ArchiveHostSummary summary;
  CStatus s;

  // The tier through the host, and the blob's own as the store reports it.
  auto storedTier = [&](const std::string& blob) {
    azstore::Properties p;
    Client().GetBlobProperties(v.bucket, blob, &p, nullptr);
    return kv::AsciiLower(p.accessTier);
  };
  std::string tier;
  s = host->GetStorageTier("tiers", "cold.bin", tier);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(tier, "hot");
  for (const char* wanted : {"cool", "archive"}) {
    SCOPED_TRACE(wanted);
    s = host->SetStorageTier("tiers", "cold.bin", wanted);
    ASSERT_TRUE(s.Succeeded()) << Describe(s);
    ASSERT_TRUE(host->GetStorageTier("tiers", "cold.bin", tier).Succeeded());
    EXPECT_EQ(tier, wanted);
    EXPECT_EQ(storedTier("cold.bin"), wanted);
  }
  // Back from the archive tier with a priority: on its way, or there.
  s = host->SetStorageTier("tiers", "cold.bin", "hot", "high");
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  ASSERT_TRUE(host->GetStorageTier("tiers", "cold.bin", tier).Succeeded());
  EXPECT_TRUE(tier == "hot" || tier == "rehydrating to hot") << tier;
  EXPECT_FALSE(host->SetStorageTier("tiers", "cold.bin", "lukewarm").Succeeded());

  // The tiers the file system shows for every path.
  CVolume* volume = host->GetSystem()->GetVolumeSet().FindIf(
      [&](CVolume* candidate) { return candidate->GetIDAsString().ToUtf8() == v.id; });
  ASSERT_NE(volume, nullptr);
  CArchiveFileSystem* fileSystem = volume->GetFileSystem();
  ASSERT_NE(fileSystem, nullptr);
  _KV_COUNT_PROPERTIES count;
  ASSERT_TRUE(fileSystem->CountPathProperties(count).Succeeded());
  EXPECT_EQ(count.Count, 3u);
  const struct {
    const char16_t* name;
    const char16_t* text;
  } texts[] = {
      {u"AvailableTiers", u"hot;cool;archive"},
      {u"OfflineTierRules",
       u"{\"OfflineTiers\": [{\"Name\": \"archive\",\"RehydrationTiers\": [\"hot\", \"cool\"],\"Priority\": "
       u"[\"standard\", \"high\"]}]}"},
  };
  for (const auto& t : texts) {
    _KV_PROPERTY_VALUE value;
    value.Head = PathRequest(t.name);
    ASSERT_TRUE(fileSystem->GetProperty(PathRequest(t.name), value).Succeeded());
    EXPECT_EQ(value.TextValue, CString(t.text)) << CString(t.name).ToUtf8();
  }

  // A blob in the archive tier cannot be written over: the new version's write removes it first
  // and must then store the new content, not take the removed blob for it.
  s = host->SetStorageTier("tiers", "again.bin", "archive");
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  const std::vector<File> rewritten = {{"again.bin", 2500}};
  const fs::path newer = fs::path(folder) / "newer";
  fs::create_directories(newer);
  const auto bytes = conformance::RandomBytes(2500, 99);
  std::ofstream(newer / "again.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s = host->Archive("tiers", newer.string(), summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  EXPECT_EQ(storedTier("again.bin"), "hot");
  s = host->Restore("tiers", folder + "/back", "again.bin", summary);
  ASSERT_TRUE(s.Succeeded()) << Describe(s);
  ExpectSameFiles(newer.string(), folder + "/back", rewritten);
}

}  // namespace
