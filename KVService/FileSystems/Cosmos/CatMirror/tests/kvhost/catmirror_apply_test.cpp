// Records of another site reach the replica of its volume: site A (a data folder of its own)
// writes a volume into moto, this host's kvhost serve (site B) recognises the container as a
// replica, and the records, read back from a document store as the records client gives them
// out, are applied through the request serialiser. What landed is read back with
// `kvhost catalogue --records` beside the serving process.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "CatalogueRecordProcessor.h"
#include "CatalogueUploader.h"
#include "CosmosDB.h"
#include "LibService/EventLog.h"
#include "NameRecord.h"
#include "RequestSerialiser.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/Security.h"
#include "com_objects.h"
#include "kvhost_fixture.h"
#include "serve_fixture.h"

namespace {

using namespace hosttest;
using catmirror::CRecord;
using catmirror::CRequestSerialiser;
using svc::CStatus;

// A BSTR result as UTF-8, the BSTR freed.
std::string TakeUtf8(BSTR b) { return CString(Take(b)).ToUtf8(); }

std::string Text(const CStatus& s) { return s.Failed() ? s.GetError()->GetText().ToUtf8() : "success"; }

// A failure as the event log writes it: its message's text with the error's inserts.
std::string EventText(const CStatus& s) {
  if (s.Succeeded()) return "success";
  const svc::CError* e = s.GetError();
  std::vector<CString> inserts;
  for (DWORD i = 0; i < e->GetParameterCount(); ++i) inserts.push_back(e->GetParameter(i));
  CString text;
  if (!svc::CEventLog::FormatMessageText(e->GetMessageId(), inserts, &text)) return "no text for the message";
  return text.ToUtf8();
}

// A document as the records client hands it out: indented, one member per line, CR LF. Values are
// given as they stand in the JSON text (quoted or bare).
CRecord Document(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{\r\n";
  for (std::size_t i = 0; i < members.size(); ++i)
    text += "  \"" + members[i].first + "\": " + members[i].second + (i + 1 < members.size() ? "," : "") + "\r\n";
  return CRecord(CString::FromUtf8(text + "}"));
}

class Target : public svc::CTraceLoggable {
 public:
  std::string GetTraceName() const override { return "Apply"; }
};

class ReplicaOnKvhost : public ServeOverMoto {
 protected:
  void SetUp() override {
    ServeOverMoto::SetUp();
    if (IsSkipped()) return;
    // Site A writes the volume; its container is named by the volume's id.
    volumeIdText = VolumeOfAnotherSite("a1");
    ASSERT_FALSE(volumeIdText.empty());

    ASSERT_NO_FATAL_FAILURE(StartServe());
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    replica.p = RescanAndFindReplica(system.get(), volumeIdText);
    ASSERT_NE(replica.p, nullptr);
    replicaId = GetVolumeIdentifier(replica.get());
    ASSERT_NE(replicaId, 0u);
    BSTR name = nullptr;
    ASSERT_EQ(replica->GetName(&name), S_OK);
    replicaName = TakeUtf8(name);
  }
  void TearDown() override {
    if (replica.p) replica.p->Release(), replica.p = nullptr;
    if (system.p) system.p->Release(), system.p = nullptr;
    KvhostTest::TearDown();
  }

  // The replica's catalogue, one record a line: block, kind, path(s).
  std::vector<std::string> Records() {
    const Result r = Kvhost({"catalogue", replicaName, "--records"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Lines(r.out);
  }

  // Site A's records of the volume as the store gives them back, in block order: written with
  // the records client's Add members into an SQLite store, then queried from block 0.
  template <class Add>
  std::vector<CRecord> FromStore(Add add) {
    kv::RegistrySetPath(folder + "/registry.db");
    catmirror::CCosmosDB site;
    const CString endpoint = CString::FromUtf8("sqlite:" + folder + "/records.db");
    EXPECT_EQ(Text(site.Connect(u"Records", u"0000000A", endpoint, u"test-key", 256)), "success");
    EXPECT_EQ(Text(site.CreateCollection(400)), "success");
    EXPECT_EQ(Text(site.SetVolumeId(CString::FromUtf8(volumeIdText))), "success");
    add(site);
    double charge = 0;
    EXPECT_EQ(Text(site.AwaitCompletion(charge)), "success");
    EXPECT_EQ(Text(site.CreateQueryFromBlockNumber(0)), "success");
    std::vector<CRecord> out;
    for (;;) {
      BSTR text = nullptr;
      const CStatus s = site.GetQueryRecord(text);
      EXPECT_EQ(Text(s), "success");
      const UINT length = text ? SysStringLen(text) : 0;
      if (length) out.emplace_back(CString(std::u16string(text, length)));
      SysFreeString(text);
      if (s.Failed() || !length) return out;
    }
  }

  Ref<ISystem> system;
  Ref<IVolume> replica;
  std::string volumeIdText, replicaName;
  ULONGLONG replicaId = 0;
  Target target;
};

// Eight records of every kind, one block each.
void AddEveryKind(catmirror::CCosmosDB& site) {
  constexpr ULONGLONG kTime = 133745888965000000ULL;
  EXPECT_EQ(Text(site.AddArchiveRecord(1, u"0/docs/a.txt", 5, 5, 5, kTime, kTime, 0, 1, 1)), "success");
  EXPECT_EQ(Text(site.AddArchiveRecord(2, u"0/docs/b.txt", 7, 7, 7, 0, kTime, 0, 1, 1)), "success");
  EXPECT_EQ(Text(site.AddRenameRecord(3, 0, u"docs/b.txt", u"docs/c.txt", 1, 1, 1, 1)), "success");
  EXPECT_EQ(Text(site.AddDeleteRecord(4, 0, u"docs/a.txt", 1, 1)), "success");
  EXPECT_EQ(Text(site.AddSecurityDescriptorRecord(5, 0, u"docs/c.txt", false, 1, 1, 7, u"O:BAG:SYD:(A;;FA;;;BA)")),
            "success");
  EXPECT_EQ(Text(site.AddCreateDirectoryRecord(6, 0, u"made", kTime)), "success");
  EXPECT_EQ(Text(site.AddRenameDirectoryRecord(7, 0, u"made", u"moved")), "success");
  EXPECT_EQ(Text(site.AddDeleteDirectoryRecord(8, 0, u"moved")), "success");
  EXPECT_EQ(Text(site.AddSyncRecord(9, false, false, 12, 1)), "success");
}

const std::vector<std::string> kEveryKindListed = {
    "1\tarchive\tdocs/a.txt",  "2\tarchive\tdocs/b.txt", "3\trename\tdocs/b.txt\tdocs/c.txt",
    "4\tdelete\tdocs/a.txt",   "5\tsecurity\tdocs/c.txt", "6\tmkdir\tmade",
    "7\tmvdir\tmade\tmoved",   "8\trmdir\tmoved",         "9\tsync\t"};

// Submitted last block first, every record waits until the first one comes; then the same call
// applies them all, in block order. Any record submitted again afterwards, by either road, is
// behind the catalogue and changes nothing.
TEST_F(ReplicaOnKvhost, RecordsSubmittedOutOfOrderWaitForTheGapAndLandOnceInBlockOrder) {
  const std::vector<CRecord> docs = FromStore(AddEveryKind);
  ASSERT_EQ(docs.size(), 9u);
  CRequestSerialiser serialiser(svc::CKVServiceInterface(), replica.get(), replicaId);
  ULONGLONG next = 0;
  ASSERT_EQ(Text(serialiser.GetNextBlock(next)), "success");
  EXPECT_EQ(next, 1u) << "an empty replica starts at its first block";

  for (std::size_t i = docs.size(); i-- > 1;) {
    EXPECT_EQ(Text(serialiser.Submit(docs[i], true, &target, catmirror::TRACE_AREA_CHANGE_FEED)), "success");
    EXPECT_EQ(serialiser.KeptCount(), docs.size() - i);
  }
  EXPECT_TRUE(Records().empty()) << "nothing is applied before the gap fills";
  EXPECT_EQ(Text(serialiser.Submit(docs[0], true, &target, catmirror::TRACE_AREA_CHANGE_FEED)), "success");
  EXPECT_EQ(serialiser.KeptCount(), 0u);
  EXPECT_EQ(Records(), kEveryKindListed);

  // Again, from the feed and as the downloader's catch-up: all behind, all dropped.
  for (const CRecord& doc : docs) {
    EXPECT_EQ(Text(serialiser.Submit(doc, true, &target, catmirror::TRACE_AREA_CHANGE_FEED)), "success");
    EXPECT_EQ(Text(serialiser.Submit(doc, false, &target, catmirror::TRACE_AREA_DOWNLOAD)), "success");
  }
  EXPECT_EQ(serialiser.KeptCount(), 0u);
  EXPECT_EQ(Records(), kEveryKindListed);
  ASSERT_EQ(serialiser.GetNextBlock(next).Failed(), false);
  EXPECT_EQ(next, 10u);
}

// A record the feed keeps may reach the catalogue by the downloader's road first. The kept copy,
// now behind the catalogue, is dropped: records after it still land, and nothing lands twice.
TEST_F(ReplicaOnKvhost, AKeptRecordTheOtherRoadAppliedIsDroppedAndDoesNotBlockLaterOnes) {
  const std::vector<CRecord> docs = FromStore([](catmirror::CCosmosDB& site) {
    for (ULONGLONG block : {1, 3, 4, 5})
      EXPECT_EQ(Text(site.AddCreateDirectoryRecord(block, 0, CString::FromUtf8("d" + std::to_string(block)), 0)),
                "success");
  });
  ASSERT_EQ(docs.size(), 4u);
  const CRecord &d1 = docs[0], &d3 = docs[1], &d4 = docs[2], &d5 = docs[3];
  CRequestSerialiser serialiser(svc::CKVServiceInterface(), replica.get(), replicaId);
  const WORD feed = catmirror::TRACE_AREA_CHANGE_FEED, download = catmirror::TRACE_AREA_DOWNLOAD;

  EXPECT_EQ(Text(serialiser.Submit(d3, true, &target, feed)), "success");
  EXPECT_EQ(serialiser.KeptCount(), 1u);
  // The downloader's pass applies 1 and 3 at once (they were in the store when it began).
  EXPECT_EQ(Text(serialiser.Submit(d1, false, &target, download)), "success");
  EXPECT_EQ(Text(serialiser.Submit(d3, false, &target, download)), "success");
  EXPECT_EQ(Text(serialiser.Submit(d5, true, &target, feed)), "success");
  EXPECT_EQ(serialiser.KeptCount(), 1u) << "the kept 3 is behind the catalogue now";
  EXPECT_EQ(Text(serialiser.Submit(d4, true, &target, feed)), "success");
  EXPECT_EQ(serialiser.KeptCount(), 0u);
  EXPECT_EQ(Records(), (std::vector<std::string>{"1\tmkdir\td1", "3\tmkdir\td3", "4\tmkdir\td4", "5\tmkdir\td5"}));
}

// Archive records as the uploader writes their sizes into documents: applied here, each holds the
// file size it held where it was written, and shows the bytes of its fragment. A change-feed
// service's record has no fragment size: its file size is all it tells of the file.
TEST_F(ReplicaOnKvhost, ArchiveRecordsKeepTheSizesOfTheSiteThatWroteThem) {
  const struct {
    const char* name;
    ULONGLONG S, F;  // the record's file and fragment size at the writing site
    DWORD n;
    ULONGLONG bytes;  // of the fragment
  } cases[] = {
      {"0/no-fragment-size.bin", 1000, 0, 0, 1000},
      {"0/one-fragment.bin", 0, 700, 0, 700},
      {"0/first-of-three.bin", 2500, 1000, 0, 1000},
      {"0/last-of-three.bin", 2500, 1000, 2, 500},
  };
  const std::vector<CRecord> docs = FromStore([&](catmirror::CCosmosDB& site) {
    constexpr ULONGLONG kTime = 133745888965000000ULL;
    ULONGLONG block = 0;
    for (const auto& c : cases)
      EXPECT_EQ(Text(site.AddArchiveRecord(++block, CString::FromUtf8(c.name),
                                           catmirror::ArchiveTotalSize(c.S, c.F, c.n), c.F,
                                           catmirror::ArchiveFragmentSize(c.S, c.F, c.n), kTime, kTime, c.n, 1, 1)),
                "success");
  });
  ASSERT_EQ(docs.size(), std::size(cases));
  catmirror::CCatalogueRecordProcessor processor{svc::CKVServiceInterface()};
  for (const CRecord& doc : docs)
    EXPECT_EQ(Text(processor.Apply(doc, replicaId, &target, catmirror::TRACE_AREA_DOWNLOAD)), "success");

  const Result records = Kvhost({"records", replicaName});
  ASSERT_EQ(records.exit, 0) << records.err;
  const Result files = Kvhost({"catalogue", replicaName});
  ASSERT_EQ(files.exit, 0) << files.err;
  const std::vector<std::string> lines = Lines(records.out), listed = Lines(files.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << records.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // block, kind, path, generation, version, file size, time
    std::vector<std::string> f;
    for (std::size_t at = 0, tab;; at = tab + 1) {
      tab = lines[i].find('\t', at);
      f.push_back(lines[i].substr(at, tab - at));
      if (tab == std::string::npos) break;
    }
    ASSERT_GE(f.size(), 6u) << lines[i];
    EXPECT_EQ(f[2], c.name);
    EXPECT_EQ(f[5], std::to_string(c.S));
    const std::string plain = std::string(c.name).substr(2);
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        plain + "\t" + std::to_string(c.bytes) + "\t1\t" + std::to_string(i + 1)),
              listed.end())
        << files.out;
  }
}

// Documents that cannot be applied: each gives a status that names what is wrong, sends nothing,
// and the catalogue takes the next good record as if nothing had happened.
TEST_F(ReplicaOnKvhost, MalformedDocumentsGiveClearErrorsAndSendNothing) {
  svc::CEventLog::SetProgramPath(CATMIRROR_PROGRAM);
  const std::pair<std::string, std::string> archive = {"RecordType", "\"Archive\""};
  const std::vector<std::pair<std::string, std::string>> good = {
      {"BlockNumber", "1"},      {"Fragment", "0"},     {"Generation", "1"},
      {"Version", "1"},          {"FileSize", "5"},     {"FragmentFileSize", "5"},
      {"FragmentSize", "5"},     {"CreationTime", "\"2024-10-28T11:34:56.5\""},
      {"ModificationTime", "\"2024-10-28T11:34:56\""}, {"FileName", "\"0/f.txt\""}};
  // The good archive record with one member changed (an empty value: the member left out).
  auto archiveWith = [&](const std::string& name, const std::string& value) {
    std::vector<std::pair<std::string, std::string>> members = {archive};
    for (auto m : good) {
      if (m.first == name) m.second = value;
      if (!m.second.empty()) members.push_back(m);
    }
    return Document(members);
  };
  auto security = [](const std::string& information, const std::string& sddl) {
    return Document({{"RecordType", "\"SecurityDescriptor\""}, {"BlockNumber", "1"}, {"KernelInterface", "0"},
                     {"Generation", "1"}, {"Version", "1"}, {"ObjectName", "\"f.txt\""},
                     {"DirectoryFlag", "false"}, {"SecurityInformation", information},
                     {"SecurityDescriptor", sddl}});
  };
  const CRecord sync = Document({{"RecordType", "\"Sync\""}, {"BlockNumber", "1"}, {"FileSystemFlag", "TRUE"},
                                 {"NoCatalogueFlag", "False"}, {"Bytes", "1"}, {"Generation", "1"}});
  const struct {
    const char* what;
    CRecord doc;
    ULONGLONG volume;  // 0: the replica
    DWORD message, code;
    const char* text;  // a part of the status's text
  } cases[] = {
      {"kind in lower case", Document({{"RecordType", "\"archive\""}, {"BlockNumber", "1"}}), 0, 0xC0000064,
       ERROR_INTERNAL_ERROR, "archive"},
      {"no kind", Document({{"BlockNumber", "1"}}), 0, 0xC0000064, ERROR_INTERNAL_ERROR, "System error 1359: "},
      {"a name document", Document({{"RecordType", "\"Volume\""}, {"id", "\"x\""}}), 0, 0xC0000064,
       ERROR_INTERNAL_ERROR, "Volume"},
      {"block with a letter", archiveWith("BlockNumber", "12a"), 0, 0xC00000C9, 0, "\"BlockNumber\" is not an unsigned number that fits its width: \"12a\""},
      {"block of 20 digits", archiveWith("BlockNumber", "18446744073709551616"), 0, 0xC00000C9, 0,
       "\"18446744073709551616\""},
      {"generation past 32 bits", archiveWith("Generation", "4294967296"), 0, 0xC00000C9, 0, "\"Generation\""},
      {"no fragment", archiveWith("Fragment", ""), 0, 0xC00000C8, 0, "\"Fragment\" is missing"},
      {"time with a zone letter", archiveWith("ModificationTime", "\"2024-10-28T11:34:56Z\""), 0, 0xC00000CA, 0,
       "\"ModificationTime\""},
      {"flag yes", Document({{"RecordType", "\"Sync\""}, {"BlockNumber", "1"}, {"FileSystemFlag", "\"yes\""}}), 0,
       0xC00000CB, 0, "\"FileSystemFlag\" is neither true nor false: \"yes\""},
      {"security information not a number", security("\"seven\"", "\"O:BAG:SY\""), 0, 0xC00000CA, 0,
       "\"SecurityInformation\""},
      {"descriptor not SDDL", security("7", "\"D:(Q;;FA;;;BA)\""), 0, 0xC0000064, ERROR_INVALID_ACL, "System error 1336: "},
      {"a 0 inside the name", archiveWith("FileName", "\"0/a\\u0000b\""), 0, 0xC000006A, ERROR_INVALID_PARAMETER,
       "0/a"},
      {"a volume kvhost does not have", archiveWith("FileName", "\"0/f.txt\""), 0xFEED, 0xC000006A,
       ERROR_NOT_FOUND, "The catalogue record of 0/f.txt was refused by the archive service: error 1168"},
      {"a sync mark for a volume kvhost does not have", sync, 0xFEED, 0xC0000064, ERROR_NOT_FOUND, "System error 1168: "},
  };
  catmirror::CCatalogueRecordProcessor processor{svc::CKVServiceInterface()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CStatus s = processor.Apply(c.doc, c.volume ? c.volume : replicaId, &target, catmirror::TRACE_AREA_DOWNLOAD);
    ASSERT_TRUE(s.Failed());
    EXPECT_EQ(s.GetError()->GetMessageId(), c.message);
    EXPECT_EQ(s.GetErrorCode(), c.code);
    EXPECT_NE(EventText(s).find(c.text), std::string::npos) << EventText(s);
  }
  EXPECT_TRUE(Records().empty());
  // The flags of a sync mark compare without regard to case; a good record goes in.
  EXPECT_EQ(Text(processor.Apply(sync, replicaId, &target, catmirror::TRACE_AREA_DOWNLOAD)), "success");
  EXPECT_EQ(Text(processor.Apply(archiveWith("BlockNumber", "2"), replicaId, &target, 4)), "success");
  EXPECT_EQ(Records(), (std::vector<std::string>{"1\tsync\t", "2\tarchive\tf.txt"}));
  svc::CEventLog::SetProgramPath("");
}

// Name documents: a name given by another site is taken; one whose name member is missing or
// empty leaves the object's own name, whatever kind of object it names.
TEST_F(ReplicaOnKvhost, ANameDocumentWithoutItsNameLeavesTheLocalNameAlone) {
  Ref<IVolumeSet> set;
  ASSERT_EQ(replica->GetVolumeSet(&set), S_OK);
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(replica->GetCartridges(&array), S_OK);
  std::vector<ICartridge*> cartridges = Elements<ICartridge>(array, IID_ICartridge);
  ASSERT_EQ(cartridges.size(), 1u);
  Ref<ICartridge> cartridge;
  cartridge.p = cartridges[0];
  BSTR text = nullptr;
  ASSERT_EQ(set->GetIdentifier(&text), S_OK);
  const std::string setId = TakeUtf8(text);
  ASSERT_EQ(cartridge->GetIdentifier(&text), S_OK);
  const std::string cartridgeId = TakeUtf8(text);
  const catmirror::CartridgeFinder lookup = [&](const CString& id, ICartridge** found) {
    *found = nullptr;
    if (id.ToUtf8() == cartridgeId) {
      cartridge->AddRef();
      *found = cartridge.get();
    }
    return S_OK;
  };
  auto nameOf = [&](catmirror::NameKind kind) {
    BSTR name = nullptr;
    if (kind == catmirror::NameKind::VolumeSet) set->GetName(&name);
    if (kind == catmirror::NameKind::Volume) replica->GetName(&name);
    if (kind == catmirror::NameKind::Cartridge) cartridge->GetName(&name);
    return TakeUtf8(name);
  };
  const struct {
    const char* type;
    std::string id;
    const char* member;
  } kinds[] = {{"VolumeSet", setId, "VolumeSetName"},
               {"volume", volumeIdText, "VolumeName"},
               {"CARTRIDGE", cartridgeId, "CartridgeName"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    catmirror::NameKind kind{};
    ASSERT_TRUE(catmirror::IsNameRecord(CString::FromUtf8(k.type), kind));
    const std::string before = nameOf(kind);
    bool changed = true;
    const std::string id = "\"" + k.id + "\"";
    for (const CRecord& nameless : {Document({{"RecordType", std::string("\"") + k.type + "\""}, {"id", id}}),
                                    Document({{"RecordType", std::string("\"") + k.type + "\""}, {"id", id},
                                              {k.member, "\"\""}})}) {
      EXPECT_EQ(Text(catmirror::ApplyNameRecord(kind, nameless, system.get(), lookup, changed)), "success");
      EXPECT_FALSE(changed);
      EXPECT_EQ(nameOf(kind), before);
    }
    const CRecord named = Document({{"RecordType", std::string("\"") + k.type + "\""}, {"id", id},
                                    {k.member, "\"Renamed " + std::string(k.type) + "\""}});
    EXPECT_EQ(Text(catmirror::ApplyNameRecord(kind, named, system.get(), lookup, changed)), "success");
    EXPECT_TRUE(changed);
    EXPECT_EQ(nameOf(kind), "Renamed " + std::string(k.type));
    // The same name again sets nothing; an object that is not there is left alone.
    EXPECT_EQ(Text(catmirror::ApplyNameRecord(kind, named, system.get(), lookup, changed)), "success");
    EXPECT_FALSE(changed);
    const CRecord elsewhere = Document({{"RecordType", std::string("\"") + k.type + "\""}, {"id", "\"00000099-00000001\""},
                                        {k.member, "\"Other\""}});
    EXPECT_EQ(Text(catmirror::ApplyNameRecord(kind, elsewhere, system.get(), lookup, changed)), "success");
    EXPECT_FALSE(changed);
  }
  catmirror::NameKind kind{};
  EXPECT_FALSE(catmirror::IsNameRecord(u"Archive", kind));
  EXPECT_FALSE(catmirror::IsNameRecord(u"VolumeCatalogue", kind));
}

}  // namespace
