// The vendor-unique operation libraries of the two cloud drive types, as the host loads and calls
// them: their tables against the layout the service expects, and every entry through
// `kvhost unique` on a bucket of moto and a blob container of azurite, written once and run
// against both stores.
#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "AzureStorage/AzureStorage.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

// The storage emulator's documented development account.
constexpr const char* kAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// A default block size no store would choose by itself.
constexpr DWORD kDefaultBlock = 7u << 20;

std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 8; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

std::string Library(const std::string& type) { return std::string(KVHOST_PLUGINS) + "/lib" + type + ".so"; }

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The tables, byte by byte. Written from the service's description of its two tables, not from
// the libraries' code.

// Drive table: 392 bytes; its own virtual-table pointer at 0, a 32-bit 0 at 8, 47 entry pointers
// from 16 of which exactly these are filled.
const std::set<std::size_t> kDriveEntries = {64, 96, 152, 184, 256, 304, 312, 336, 344};
// SCSI table: 112 bytes; the pointer at 0, 13 entry pointers from 8; only 8 is filled.
const std::set<std::size_t> kScsiEntries = {8};

std::uint64_t Word(const unsigned char* bytes, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

// The size nm gives the symbol at the library's address `at` (its link-time address).
std::size_t SymbolSize(const std::string& library, std::uintptr_t at) {
  const std::string out = Shell("nm -S --defined-only " + library);
  for (const std::string& line : Lines(out)) {
    unsigned long long address = 0, size = 0;
    char kind = 0;
    if (std::sscanf(line.c_str(), "%llx %llx %c", &address, &size, &kind) == 3 && address == at) return size;
  }
  return 0;
}

class LinkTables : public ::testing::TestWithParam<const char*> {};

TEST_P(LinkTables, ExportTwoTablesLaidOutAsTheServiceReadsThem) {
  const std::string path = Library(GetParam());
  // Exactly the two entries, and nothing else of the library, are visible to the service.
  std::set<std::string> exported;
  for (const std::string& line : Lines(Shell("nm -D --defined-only " + path))) {
    const auto space = line.rfind(' ');
    if (space != std::string::npos) exported.insert(line.substr(space + 1));
  }
  EXPECT_EQ(exported, (std::set<std::string>{"GetDriveOps0728", "GetSCSIOps0728"}));

  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto getDrive = reinterpret_cast<void* (*)()>(::dlsym(handle, "GetDriveOps0728"));
  auto getScsi = reinterpret_cast<void* (*)()>(::dlsym(handle, "GetSCSIOps0728"));
  ASSERT_TRUE(getDrive && getScsi);

  struct Table {
    const char* name;
    void* object;
    std::size_t size, first;
    const std::set<std::size_t>& filled;
  };
  const Table tables[] = {{"drive", getDrive(), 392, 16, kDriveEntries}, {"scsi", getScsi(), 112, 8, kScsiEntries}};
  std::set<std::uint64_t> entries;
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    ASSERT_NE(t.object, nullptr);
    Dl_info info{};
    ASSERT_NE(::dladdr(t.object, &info), 0);
    EXPECT_EQ(SymbolSize(path, reinterpret_cast<std::uintptr_t>(t.object) - reinterpret_cast<std::uintptr_t>(info.dli_fbase)),
              t.size);
    std::vector<unsigned char> bytes(t.size);
    std::memcpy(bytes.data(), t.object, t.size);
    EXPECT_NE(Word(bytes.data(), 0), 0u) << "virtual-table pointer";
    if (t.first == 16) {
      EXPECT_EQ(Word(bytes.data(), 8) & 0xFFFFFFFFu, 0u) << "the word at 8";
    }
    for (std::size_t at = t.first; at < t.size; at += 8) {
      const std::uint64_t entry = Word(bytes.data(), at);
      if (!t.filled.count(at)) {
        EXPECT_EQ(entry, 0u) << "offset " << at;
        continue;
      }
      EXPECT_NE(entry, 0u) << "offset " << at;
      // Each filled entry is a function of this library, and no two share one.
      Dl_info where{};
      ASSERT_NE(::dladdr(reinterpret_cast<void*>(entry), &where), 0) << "offset " << at;
      EXPECT_EQ(where.dli_fbase, info.dli_fbase) << "offset " << at;
      EXPECT_TRUE(entries.insert(entry).second) << "offset " << at;
    }
  }
  // Never closed: the library's tables live as long as the process, as in the service.
}

INSTANTIATE_TEST_SUITE_P(Libraries, LinkTables, ::testing::Values("PailLink", "BlobLink"));

// ---------------------------------------------------------------------------------------------
// The entries through kvhost, on both stores.

enum class Peer { S3, Azure };

// One line of `kvhost unique`: the call, "ok" or the status code, then the values.
struct Outcome {
  std::string call, result;
  std::vector<std::string> values;
};

std::vector<Outcome> Outcomes(const std::string& out) {
  std::vector<Outcome> list;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Outcome o;
    o.call = fields[0];
    o.result = fields.size() > 1 ? fields[1] : "";
    o.values.assign(fields.begin() + std::min<std::size_t>(2, fields.size()), fields.end());
    list.push_back(o);
  }
  return list;
}

class LinkEntries : public KvhostTest, public ::testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam() == Peer::S3) {
      if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
      serial = "links-" + Suffix();
      s3 = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
    } else {
      const char* endpoint = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
      if (!endpoint || !*endpoint) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set";
      azurite = endpoint;
      while (!azurite.empty() && azurite.back() == '/') azurite.pop_back();
      serial = "acct-" + Suffix();
      azure = std::make_unique<azstore::BlobClient>(
          azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=" +
                                      std::string(kAzureKey) + ";BlobEndpoint=" + azurite + "/devstoreaccount1"),
                                      azstore::ClientOptions());
    }
    prefix = "kvl" + Suffix() + "-";
  }

  void TearDown() override {
    for (const std::string& name : made) {
      if (s3) {
        auto handle = pwtest::BucketHandle(*s3, name);
        pwtest::RemoveBucket(*s3, *handle, name);
      } else if (azure) {
        try {
          azure->DeleteContainer(name);
        } catch (const std::exception&) {
          // gone already: a test deleted it
        }
      }
    }
    proxy.Stop();
    KvhostTest::TearDown();
  }

  // The store in the registry, reached directly or through the fault proxy.
  void Configure(bool viaProxy = false) {
    std::string host = GetParam() == Peer::S3 ? MotoHost() : azurite.substr(azurite.find("//") + 2);
    if (viaProxy) {
      ASSERT_TRUE(proxy.Start(host)) << "the fault proxy did not start";
      host = proxy.Host();
    }
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey settings;
    if (GetParam() == Peer::S3) {
      WriteEndpoint(host, serial);
      ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailCore"), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(serial, "http://" + host + "/devstoreaccount1", prefix));
      ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT"), 0);
    }
    settings.SetDWORDValue(u"Default Block Size", kDefaultBlock);
  }

  // A new bucket or container, made past the plug-ins, with these attributes.
  std::string Container(const std::map<std::string, std::string>& attributes = {}) {
    const std::string name = prefix + std::to_string(made.size());
    made.push_back(name);
    if (s3) {
      auto handle = pwtest::BucketHandle(*s3, name);
      EXPECT_TRUE(handle->Create());
      for (const auto& [k, v] : attributes) handle->SetAttribute(CString::FromUtf8(k), CString::FromUtf8(v));
      if (!attributes.empty()) {
        EXPECT_TRUE(handle->UploadTagging());
      }
    } else {
      azure->CreateContainer(name);
      if (!attributes.empty()) azure->SetContainerMetadata(name, attributes);
    }
    return name;
  }

  bool Exists(const std::string& name) {
    if (s3) {
      bool exists = false;
      EXPECT_TRUE(pwtest::BucketHandle(*s3, name)->Exists(exists));
      return exists;
    }
    return azure->GetContainerProperties(name, nullptr, nullptr);
  }

  // `kvhost unique` on the store; bucket empty: a drive with no medium.
  Result Unique(const std::string& bucket, const std::vector<std::string>& calls, const std::string& dataFolder = {},
                const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"--data", dataFolder.empty() ? data : dataFolder, "--plugins", KVHOST_PLUGINS,
                                     "unique", "--endpoint", serial};
    if (!bucket.empty()) args.insert(args.end(), {"--bucket", bucket});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), calls.begin(), calls.end());
    return Kvhost(args, false);
  }

  // The one value a call answered, after checking that it succeeded.
  std::string Value(const Result& r, std::size_t index = 0) {
    const auto list = Outcomes(r.out);
    if (index >= list.size()) {
      ADD_FAILURE() << "no outcome " << index << ": " << r.out << r.err;
      return {};
    }
    EXPECT_EQ(list[index].result, "ok") << r.out;
    return list[index].values.empty() ? std::string() : list[index].values[0];
  }

  // The S3 plug-in's file-system type, as its endpoints are configured (WriteEndpoint).
  std::string FileSystemName() const { return GetParam() == Peer::S3 ? "Core S3" : "BlobVault"; }
  std::string OtherLibrary() const { return GetParam() == Peer::S3 ? "BlobLink" : "PailLink"; }

  std::string serial, prefix, azurite;
  std::shared_ptr<CAWSEndpoint> s3;
  std::unique_ptr<azstore::BlobClient> azure;
  pwtest::FaultProxy proxy;
  std::vector<std::string> made;
};

// What every entry answers where it cannot act: one row per call, the status code it must
// answer ("ok" when it succeeds) and the values it must give.
struct Row {
  std::string call, result;
  std::vector<std::string> values;
};

void ExpectRows(const Result& r, const std::vector<Row>& rows) {
  const auto list = Outcomes(r.out);
  ASSERT_EQ(list.size(), rows.size()) << r.out << r.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].call);
    EXPECT_EQ(list[i].call, rows[i].call);
    // A failure shows its code first, then its inserts.
    EXPECT_EQ(list[i].result.substr(0, rows[i].result.size()), rows[i].result) << list[i].result;
    EXPECT_EQ(list[i].values, rows[i].values);
  }
}

TEST_P(LinkEntries, AnswerTheirStatusesWhereTheyCannotAct) {
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string bucket = Container();
  const std::string name = FileSystemName();

  // No medium in the drive: what needs one says so; the rest answers; the label stays untouched.
  Result r = Unique("", {"GetBlockSize", "GetTextLabel", "ReadAttributes", "WriteAttributes", "SetTextLabel=x",
                         "GetCapacity", "GetFileSystemName", "EnableLBP", "SetFeatures"});
  EXPECT_EQ(r.exit, 1);
  ExpectRows(r, {{"GetBlockSize", "0xC00007D7", {}},
                 {"GetTextLabel", "0xC00007D7", {}},
                 {"ReadAttributes", "0xC00007D7", {}},
                 {"WriteAttributes", "0xC00007D7", {}},
                 {"SetTextLabel=x", "ok", {"untouched"}},
                 {"GetCapacity", "ok", {"0", "0"}},
                 {"GetFileSystemName", "ok", {name}},
                 {"EnableLBP", "ok", {"0x80", "16"}},
                 {"SetFeatures", "ok", {"0"}}});

  // Null out pointers, the remaining capacity aside; the label's flag is one of them.
  r = Unique(bucket, {"GetBlockSize:null", "GetCapacity:null", "GetCapacity:noremaining", "GetFileSystemName:null",
                      "GetTextLabel:null", "SetTextLabel:null=x"});
  ExpectRows(r, {{"GetBlockSize:null", "0xC000000D", {}},
                 {"GetCapacity:null", "0xC000000D", {}},
                 {"GetCapacity:noremaining", "ok", {"0", "-"}},
                 {"GetFileSystemName:null", "0xC000000D", {}},
                 {"GetTextLabel:null", "0xC000000D", {}},
                 {"SetTextLabel:null=x", "0xC000000D", {}}});

  // The other drive type's library refuses this drive in every entry that needs the drive's
  // operations, and calls none of them; SetFeatures asks only what every device has.
  r = Unique(bucket, {"GetBlockSize", "EnableLBP", "DeleteMedium", "GetCapacity", "GetFileSystemName", "GetTextLabel",
                      "SetTextLabel=x", "ReadAttributes", "WriteAttributes", "SetFeatures"},
             {}, {"--library", OtherLibrary()});
  std::vector<Row> wrong;
  for (const char* call : {"GetBlockSize", "EnableLBP", "DeleteMedium", "GetCapacity", "GetFileSystemName",
                           "GetTextLabel", "SetTextLabel=x", "ReadAttributes", "WriteAttributes"})
    wrong.push_back({call, "0xC00007D7", {}});
  wrong.push_back({"SetFeatures", "ok", {"0"}});
  ExpectRows(r, wrong);
  EXPECT_NE(r.out.find("drive type"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(bucket)) << "a refused drive deleted the container";

  // Every other position of both tables is empty: the host answers 0xC00003ED without a call.
  std::vector<std::string> calls;
  std::vector<Row> empty;
  for (std::size_t at = 16; at < 392; at += 8)
    if (!kDriveEntries.count(at)) calls.push_back("drive@" + std::to_string(at));
  for (std::size_t at = 16; at < 112; at += 8) calls.push_back("scsi@" + std::to_string(at));
  for (const std::string& c : calls) empty.push_back({c, "0xC00003ED", {}});
  ExpectRows(Unique(bucket, calls), empty);
}

TEST_P(LinkEntries, AnswerBlockSizeCapacityAndFileSystemName) {
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string sized = Container({{"Korvane_BlockSize", "6291456"}});
  const std::string plain = Container();
  const std::string bad = Container({{"Korvane_BlockSize", "abc"}});

  Result r = Unique(sized, {"GetBlockSize", "GetCapacity", "GetFileSystemName", "EnableLBP", "SetFeatures"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  ExpectRows(r, {{"GetBlockSize", "ok", {"6291456"}},
                 {"GetCapacity", "ok", {"0", "0"}},
                 {"GetFileSystemName", "ok", {FileSystemName()}},
                 {"EnableLBP", "ok", {"0x80", "16"}},
                 {"SetFeatures", "ok", {"0"}}});
  EXPECT_EQ(Value(Unique(plain, {"GetBlockSize"})), std::to_string(kDefaultBlock));
  r = Unique(bad, {"GetBlockSize"});
  EXPECT_EQ(r.exit, 1);
  ExpectRows(r, {{"GetBlockSize", "0xC0000898 The text is not a number: abc; block size", {}}});
}

TEST_P(LinkEntries, StoreTheTextLabelOnceAndAnotherHostReadsIt) {
  ASSERT_NO_FATAL_FAILURE(Configure(true));
  const std::string bucket = Container({{"Korvane_BlockSize", "6291456"}});

  Result r = Unique(bucket, {"GetTextLabel", "SetTextLabel=links", "GetTextLabel"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  ExpectRows(r, {{"GetTextLabel", "ok", {""}}, {"SetTextLabel=links", "ok", {"changed"}}, {"GetTextLabel", "ok", {"links"}}});

  // A second host finds the label, and the other attributes are kept beside it.
  const std::string second = folder + "/second";
  r = Unique(bucket, {"GetTextLabel", "GetBlockSize"}, second);
  ExpectRows(r, {{"GetTextLabel", "ok", {"links"}}, {"GetBlockSize", "ok", {"6291456"}}});

  // The label already stored: nothing changes and nothing is uploaded.
  proxy.Mode("pass");
  r = Unique(bucket, {"SetTextLabel=links"}, second);
  ExpectRows(r, {{"SetTextLabel=links", "ok", {"unchanged"}}});
  for (const std::string& line : Lines(proxy.Control("/__log")))
    EXPECT_FALSE(line.rfind("PUT ", 0) == 0 && line.find(bucket) != std::string::npos) << line;
}

// A refused upload must not leave the new label in the container's cache: a second try would
// find it unchanged there, upload nothing and still answer success.
TEST_P(LinkEntries, RetryAfterARefusedLabelUploadStoresTheLabel) {
  ASSERT_NO_FATAL_FAILURE(Configure(true));
  const std::string bucket = Container();
  ASSERT_EQ(Unique(bucket, {"SetTextLabel=old"}).exit, 0);

  proxy.Mode("failputonce " + bucket);
  Result r = Unique(bucket, {"SetTextLabel=new", "GetTextLabel", "SetTextLabel=new", "GetTextLabel"});
  ASSERT_EQ(Outcomes(r.out).size(), 4u) << r.out << r.err;
  EXPECT_EQ(Outcomes(r.out)[0].result.substr(0, 10), "0xC00032C9") << r.out;
  ExpectRows(r, {{"SetTextLabel=new", Outcomes(r.out)[0].result, {}},
                 {"GetTextLabel", "ok", {"old"}},
                 {"SetTextLabel=new", "ok", {"changed"}},
                 {"GetTextLabel", "ok", {"new"}}});
  EXPECT_EQ(Value(Unique(bucket, {"GetTextLabel"}, folder + "/second")), "new");
}

TEST_P(LinkEntries, LeaveTheLabelFlagWhenTheContainerIsGone) {
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string bucket = Container();
  Result r = Unique(bucket, {"DeleteMedium", "SetTextLabel=x", "ReadAttributes", "WriteAttributes"});
  const auto list = Outcomes(r.out);
  ASSERT_EQ(list.size(), 4u) << r.out << r.err;
  EXPECT_EQ(list[0].result, "ok") << r.out;
  EXPECT_EQ(list[1].result, "ok") << r.out;
  EXPECT_EQ(list[1].values, std::vector<std::string>{"untouched"});
  // The attribute entries go to the store, which no longer has the container.
  EXPECT_EQ(list[2].result.substr(0, 10), "0xC00032C9") << r.out;
  EXPECT_EQ(list[3].result.substr(0, 10), "0xC00032C9") << r.out;
  EXPECT_FALSE(Exists(bucket));
}

TEST_P(LinkEntries, RoundTripOrRefuseUnusualLabels) {
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string bucket = Container();
  const std::string second = folder + "/second";
  struct Case {
    std::string label, shown;
  };
  const std::vector<Case> cases = {
      {"two\nlines", "two\\nlines"},
      {"Zürich – 東京", "Zürich – 東京"},
      {"tab\there, back\\slash", "tab\\there, back\\\\slash"},
      {std::string(300, 'L'), std::string(300, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    Result r = Unique(bucket, {"SetTextLabel=" + c.label});
    const auto list = Outcomes(r.out);
    ASSERT_EQ(list.size(), 1u) << r.out << r.err;
    if (list[0].result == "ok") {
      // Stored: another host reads it back exactly.
      EXPECT_EQ(Value(Unique(bucket, {"GetTextLabel"}, second)), c.shown);
    } else {
      // Refused: a status that says why, and the label stored before is still there.
      EXPECT_EQ(list[0].result.substr(0, 2), "0x") << list[0].result;
      EXPECT_GT(list[0].result.size(), 11u) << "no text with the status";
    }
  }
  // A label far beyond what a store keeps is refused with a status, never cut short.
  const std::string huge(20000, 'H');
  Result r = Unique(bucket, {"SetTextLabel=" + huge, "GetTextLabel"});
  const auto list = Outcomes(r.out);
  ASSERT_EQ(list.size(), 2u) << r.out << r.err;
  EXPECT_NE(list[0].result, "ok");
  EXPECT_NE(Value(Unique(bucket, {"GetTextLabel"}, second)), huge);
}

TEST_P(LinkEntries, DeleteMediumRemovesTheContainerOfItsOwnKindOnly) {
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string gone = Container();
  Result r = Unique(gone, {"DeleteMedium"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  ExpectRows(r, {{"DeleteMedium", "ok", {}}});
  EXPECT_FALSE(Exists(gone));

  if (GetParam() == Peer::S3) {
    // S3 keeps a bucket that still holds objects.
    const std::string full = Container();
    auto handle = pwtest::BucketHandle(*s3, full);
    refcnt_ptr<CAWSEndpoint::CObject> object;
    handle->OpenObject(object, u"kept");
    ASSERT_TRUE(object->Write(reinterpret_cast<const std::uint8_t*>("x"), 1));
    r = Unique(full, {"DeleteMedium"});
    EXPECT_EQ(r.exit, 1);
    ExpectRows(r, {{"DeleteMedium", "0xC00032C9", {}}});
    EXPECT_TRUE(Exists(full));
  }
}

// A drive deletes only a container of its own kind: another kind's, handed to it, is refused and
// kept, and no operation of the wrong class is called on it.
TEST_P(LinkEntries, DeleteMediumRefusesAContainerOfTheOtherKind) {
  const char* blob = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
  if (MotoHost().empty() || !blob || !*blob) GTEST_SKIP() << "needs both moto and azurite";
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::string own = Container();
  // The other store, configured beside this one, with a container of its own.
  const std::string account = "acct-" + Suffix(), endpoint = "links-" + Suffix();
  std::string other = prefix + "other";
  std::string azuriteBase = blob;
  while (!azuriteBase.empty() && azuriteBase.back() == '/') azuriteBase.pop_back();
  azstore::BlobClient otherAzure(
      azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=" +
                                  std::string(kAzureKey) + ";BlobEndpoint=" + azuriteBase + "/devstoreaccount1"),
      azstore::ClientOptions());
  auto otherS3 = std::make_shared<CAWSEndpoint>(pwtest::MotoConfig());
  std::string otherSerial;
  if (GetParam() == Peer::S3) {
    ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, azuriteBase + "/devstoreaccount1", prefix));
    otherAzure.CreateContainer(other);
    otherSerial = account;
  } else {
    kv::RegistrySetPath(folder + "/registry.db");
    pwtest::WriteProviderEndpoint(u"P", u"E1", u"Core S3", MotoHost(), endpoint);
    ASSERT_TRUE(pwtest::BucketHandle(*otherS3, other)->Create());
    otherSerial = endpoint;
  }
  Result r = Unique(own, {"DeleteMedium=" + otherSerial + "/" + other});
  ExpectRows(r, {{"DeleteMedium=" + otherSerial + "/" + other, "0xC00007D7", {}}});
  EXPECT_TRUE(Exists(own));
  if (GetParam() == Peer::S3) {
    EXPECT_TRUE(otherAzure.GetContainerProperties(other, nullptr, nullptr));
    otherAzure.DeleteContainer(other);
  } else {
    bool exists = false;
    auto handle = pwtest::BucketHandle(*otherS3, other);
    EXPECT_TRUE(handle->Exists(exists));
    EXPECT_TRUE(exists);
    pwtest::RemoveBucket(*otherS3, *handle, other);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LinkEntries, ::testing::Values(Peer::S3, Peer::Azure),
                         [](const auto& info) { return info.param == Peer::S3 ? "Moto" : "Azurite"; });

}  // namespace
