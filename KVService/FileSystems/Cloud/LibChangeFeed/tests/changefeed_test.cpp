// Change application as a change-feed service runs it: a container made in azurite past the
// archive host, found by kvhost as a foreign volume, `kvhost serve` as a real process, and the
// service's side in this process: the COM objects that ask kvhost over its socket, the
// archive-service client, and CChangeFeed between them. What reached the catalogue is read back
// with `kvhost records`, a second process beside the serving one.
#include <grp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "ChangeFeed.h"
#include "ComWire.h"
#include "Lib/ISOTime.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/ServiceLogger.h"
#include "Win/Ascii.h"
#include "Win/Coding.h"
#include "Win/LastError.h"
#include "azurite_account.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

BSTR Text(const std::string& s) {
  const CString wide = CString::FromUtf8(s);
  return SysAllocStringLen(wide.GetString(), UINT(wide.GetLength()));
}

std::string Utf8(BSTR s) { return CString(s, int(SysStringLen(s))).ToUtf8(); }

// Releases a COM reference at the end of a scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

struct TraceSource : svc::CTraceLoggable {
  std::string GetTraceName() const override { return "ChangeFeedTest"; }
};

// The message ids this test's source traced since the last call.
std::vector<DWORD> NewTraces() {
  static ULONGLONG seen = 0;
  svc::CServiceLogger& logger = svc::CServiceLogger::Get();
  const ULONGLONG first = logger.GetFirstLine(), end = first + logger.GetLineCount();
  std::vector<DWORD> ids;
  for (ULONGLONG line = std::max(seen, first); line < end; ++line) {
    const svc::CTraceLine traced = logger.ReadLine(line);
    if (traced.GetSource() && traced.GetSource()->GetTraceName() == "ChangeFeedTest")
      ids.push_back(traced.GetRecordedMessageId());
  }
  seen = end;
  return ids;
}

// A volume that gives no command interface, and so no volume identifier.
class CVolumeWithoutCommands : public IVolume {
 public:
  explicit CVolumeWithoutCommands(IVolume* inner) : m_inner(inner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IVolume) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IVolume*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetName(BSTR* name) override { return m_inner->GetName(name); }
  HRESULT GetIdentifier(BSTR* identifier) override { return m_inner->GetIdentifier(identifier); }
  HRESULT GetProperties(IDispatch** properties) override { return m_inner->GetProperties(properties); }
  HRESULT GetCatalogue(ICatalogue** catalogue) override { return m_inner->GetCatalogue(catalogue); }
  HRESULT GetMedium(IMedium** medium) override { return m_inner->GetMedium(medium); }
  HRESULT SetName(BSTR name) override { return m_inner->SetName(name); }
  HRESULT GetBusy(VARIANT_BOOL* busy) override { return m_inner->GetBusy(busy); }
  HRESULT SetBusy(VARIANT_BOOL busy) override { return m_inner->SetBusy(busy); }
  HRESULT GetEnabled(VARIANT_BOOL* enabled) override { return m_inner->GetEnabled(enabled); }
  HRESULT GetCartridges(SAFEARRAY** cartridges) override { return m_inner->GetCartridges(cartridges); }
  HRESULT GetVolumeSet(IVolumeSet** set) override { return m_inner->GetVolumeSet(set); }

 private:
  IVolume* m_inner;
};

// The tier request of a tier change, laid out from the request's table: code, value type, the
// property name, fragment, generation, version, the text's length word, the copy of bytes 8 to
// 159, the second value type, the sender's address of the text, and the text at 350.
std::vector<BYTE> TierRequest(const std::u16string& tier, DWORD fragment, DWORD generation, DWORD version) {
  std::vector<BYTE> b(872 + 2 * tier.size(), 0);
  kv::PutU32(b.data(), 614772);
  kv::PutU32(b.data() + 24, 8);
  const std::u16string name = u"StorageTier[0]";
  for (std::size_t i = 0; i < name.size(); ++i) kv::PutU16(b.data() + 30 + 2 * i, name[i]);
  kv::PutU32(b.data() + 160, fragment);
  kv::PutU32(b.data() + 164, generation);
  kv::PutU32(b.data() + 168, version);
  kv::PutU16(b.data() + 172, std::uint16_t(176 + 2 * tier.size()));
  std::memcpy(b.data() + 174, b.data() + 8, 152);
  kv::PutU16(b.data() + 326, 8);
  kv::PutU64(b.data() + 334, ULONGLONG(reinterpret_cast<std::uintptr_t>(b.data() + 350)));
  for (std::size_t i = 0; i < tier.size(); ++i) kv::PutU16(b.data() + 350 + 2 * i, tier[i]);
  return b;
}

class ChangeFeedHost : public KvhostTest, public CChangeFeed {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (azuritetest::AzuriteEndpoint().empty()) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set";
    const std::string suffix = Suffix();
    account = "acct-" + suffix;
    ASSERT_NO_FATAL_FAILURE(WriteAzureAccount(account, azuritetest::BlobEndpoint(), "cf" + suffix + "-"));
    // Catalogue and tier requests are an administrator's.
    PrepareServe();

    // A container that the archive never wrote: the host finds it as a foreign volume.
    container = "cfeed" + suffix;
    azuritetest::Client().CreateContainer(container);
    const Result r = Kvhost({"recognise", "--container", container});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> fields = Split(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(fields.size(), 4u) << r.out;
    volumeName = fields[2];
    volumeId = fields[3];
    ASSERT_EQ(volumeId.substr(0, 18), "00000000-00000003-") << r.out;
    ASSERT_NO_FATAL_FAILURE(StartServe());
    ASSERT_EQ(CreateSystem(&system), S_OK);
    ASSERT_NO_FATAL_FAILURE(FindFeedVolume());
  }
  void TearDown() override {
    if (volume) volume->Release();
    if (system) system->Release();
    if (server > 0) StopServe();
    for (const std::string& made : {container, ordinary})
      if (!made.empty()) try {
          azuritetest::Client().DeleteContainer(made);
        } catch (const std::exception&) {
        }
    KvhostTest::TearDown();
  }

  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) return out;
      start = tab + 1;
    }
  }

  // The volume of the change-feed set whose medium is the container, as the service finds it.
  void FindFeedVolume() {
    Ref<IVolumeSet> set;
    BSTR id = SysAllocString(KV_FOREIGN_VOLUME_SET);
    ASSERT_EQ(system->GetVolumeSetById(id, &set), S_OK);
    SysFreeString(id);
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(set->GetVolumes(&array), S_OK);
    VARTYPE type = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(array, &type), S_OK);
    EXPECT_EQ(type, VT_DISPATCH);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
    for (LONG i = low; i <= high && !volume; ++i) {
      IDispatch* element = nullptr;
      ASSERT_EQ(SafeArrayGetElement(array, &i, &element), S_OK);
      IVolume* candidate = nullptr;
      ASSERT_EQ(element->QueryInterface(IID_IVolume, reinterpret_cast<void**>(&candidate)), S_OK);
      element->Release();
      Ref<IMedium> medium;
      BSTR name = nullptr;
      ASSERT_EQ(candidate->GetMedium(&medium), S_OK);
      ASSERT_EQ(medium->GetName(&name), S_OK);
      if (Utf8(name) == container)
        volume = candidate;
      else
        candidate->Release();
      SysFreeString(name);
    }
    SafeArrayDestroy(array);
    ASSERT_NE(volume, nullptr) << "no volume of the set has the container as its medium";
  }

  // The records of the volume's catalogue: kind, path as recorded, generation, version, size,
  // time, then the tier lines. Blocks do not go back; a record that takes no block of its own
  // (no fragment) leaves its number to the next one, which after a restart of the host is the
  // next record's.
  std::vector<std::string> Records() {
    const Result r = Kvhost({"records", volumeName});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> out;
    ULONGLONG last = 0;
    for (const std::string& line : Lines(r.out)) {
      if (line.rfind("tier\t", 0) == 0) {
        out.push_back(line);
        continue;
      }
      const auto tab = line.find('\t');
      const ULONGLONG block = std::stoull(line.substr(0, tab));
      EXPECT_GE(block, last) << r.out;
      last = block;
      out.push_back(line.substr(tab + 1));
    }
    return out;
  }

  HRESULT Entry(const std::string& path, ICatalogueEntry** entry) {
    Ref<ICatalogue> root;
    HRESULT hr = volume->GetCatalogue(&root);
    if (hr != S_OK) return hr;
    BSTR name = Text(path);
    hr = root->FindEntry(name, entry);
    SysFreeString(name);
    return hr;
  }

  std::string account, container, volumeName, volumeId;
  std::string ordinary;  // the container of an ordinary volume, when a test makes one
  ISystem* system = nullptr;
  IVolume* volume = nullptr;
  svc::CKVServiceInterface kvservice;
  TraceSource trace;
};

// 2026-03-01 12:00:00 UTC and later times, as FILETIMEs.
constexpr ULONGLONG kT1 = 134167536000000000ull;
constexpr ULONGLONG kT2 = kT1 + 600000000ull;
constexpr ULONGLONG kT3 = kT2 + 600000000ull;

TEST_F(ChangeFeedHost, EachChangeReachesTheCatalogueNumberedFromIt) {
  const std::string t1 = std::to_string(kT1), t2 = std::to_string(kT2), t3 = std::to_string(kT3);
  enum Op { Add, Delete };
  const struct {
    const char* what;
    Op op;
    std::u16string path;
    ULONGLONG size, time;
    const char* record;  // nullptr: nothing is sent
    std::vector<DWORD> traces;
  } steps[] = {
      {"creation", Add, u"docs/a.txt", 5, kT1, "archive\t0/docs/a.txt\t0\t1\t5\t", {TRACE_ADD_FILE}},
      {"the same again", Add, u"docs/a.txt", 5, kT1, nullptr, {}},
      // Times compare as OLE dates, which do not hold every 100 ns.
      {"a tick later", Add, u"docs/a.txt", 5, kT1 + 1, nullptr, {}},
      {"rewrite", Add, u"docs/a.txt", 7, kT2, "archive\t0/docs/a.txt\t0\t2\t7\t", {TRACE_ADD_FILE}},
      {"same size, new time", Add, u"docs/a.txt", 7, kT3, "archive\t0/docs/a.txt\t0\t3\t7\t", {TRACE_ADD_FILE}},
      {"empty blob", Add, u"empty", 0, kT1, "archive\t0/empty\t0\t0\t0\t", {TRACE_ADD_FILE}},
      {"empty blob again", Add, u"empty", 0, kT1, nullptr, {}},
      {"directory blob", Add, u"dir/sub/", 0, kT2, "mkdir\t0/dir/sub\t0\t0\t0\t", {TRACE_ADD_DIRECTORY}},
      {"deletion", Delete, u"docs/a.txt", 0, 0, "delete\t0/docs/a.txt\t0\t3\t0\t0", {TRACE_DELETE_FILE}},
      {"deletion offered again", Delete, u"docs/a.txt", 0, 0, nullptr, {TRACE_DELETE_FILE}},
      {"deletion of what was never there", Delete, u"never/there.txt", 0, 0, nullptr, {TRACE_DELETE_FILE}},
      {"re-creation", Add, u"docs/a.txt", 9, kT3, "archive\t0/docs/a.txt\t1\t1\t9\t", {TRACE_ADD_FILE}},
      {"re-creation, empty", Add, u"empty", 0, kT2, "archive\t0/empty\t0\t1\t0\t", {TRACE_ADD_FILE}},
      {"directory deletion", Delete, u"dir/sub/", 0, 0, "rmdir\t0/dir/sub\t0\t0\t0\t0", {TRACE_DELETE_DIRECTORY}},
  };
  NewTraces();
  const std::map<ULONGLONG, std::string> times = {{kT1, t1}, {kT2, t2}, {kT3, t3}};
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const svc::CStatus status = s.op == Add ? AddObject(&trace, kvservice, volume, s.path.c_str(), s.size, s.time)
                                            : DeleteObject(&trace, kvservice, volume, s.path.c_str());
    EXPECT_TRUE(status.Succeeded()) << (status.Failed() ? status.GetError()->GetText().ToUtf8() : "");
    EXPECT_EQ(NewTraces(), s.traces);
    if (!s.record) continue;
    std::string record = s.record;
    if (record.back() == '\t') record += times.at(s.time);
    expected.push_back(record);
    EXPECT_EQ(Records(), expected);
  }
  EXPECT_EQ(Records(), expected);
}

TEST_F(ChangeFeedHost, TheObjectsOfTheServiceOutliveARestartOfTheHost) {
  ASSERT_TRUE(AddObject(&trace, kvservice, volume, u"before.txt", 3, kT1).Succeeded());
  ASSERT_EQ(StopServe(), 0);

  // Away: a lookup says the archive service is not there; a directory, which needs none, fails
  // in the request with the client's code and the path.
  Ref<ICatalogueEntry> none;
  EXPECT_EQ(Entry("before.txt", &none), HRESULT_FROM_WIN32(ERROR_NOT_READY));
  svc::CStatus s = AddObject(&trace, kvservice, volume, u"later.txt", 3, kT1);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetError()->GetHRESULT(), HRESULT_FROM_WIN32(ERROR_NOT_READY));
  s = AddObject(&trace, kvservice, volume, u"made/", 0, kT1);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetError()->GetMessageId(), 0xC000006Au);
  EXPECT_EQ(s.GetErrorCode(), DWORD(ERROR_NOT_READY));
  EXPECT_EQ(s.GetError()->GetParameter(2).ToUtf8(), "made/");

  // Back: the same objects carry on.
  ASSERT_NO_FATAL_FAILURE(StartServe());
  s = AddObject(&trace, kvservice, volume, u"before.txt", 4, kT2);
  EXPECT_TRUE(s.Succeeded()) << (s.Failed() ? s.GetError()->GetText().ToUtf8() : "");
  const std::vector<std::string> expected = {"archive\t0/before.txt\t0\t1\t3\t" + std::to_string(kT1),
                                             "archive\t0/before.txt\t0\t2\t4\t" + std::to_string(kT2)};
  EXPECT_EQ(Records(), expected);
}

TEST_F(ChangeFeedHost, TheComApiAnswersWithItsCodes) {
  // An ordinary volume beside the foreign one, made while the host is away (the objects made
  // before keep working when it is back).
  ASSERT_EQ(StopServe(), 0);
  const Result made = Kvhost({"create-volume", "ordinary", "--type", "Azure", "--account", account});
  ASSERT_EQ(made.exit, 0) << made.err;
  ordinary = made.out.substr(made.out.find('\t') + 1);
  ordinary.pop_back();
  ASSERT_NO_FATAL_FAILURE(StartServe());

  // Names: an ordinary volume answers to its name and to its container's in upper case; the
  // foreign volume is known by its id only (its container's name in upper case would make it an
  // ordinary volume, which takes tier changes only).
  const struct {
    std::string name, shown;
    HRESULT hr;
  } names[] = {{kv::AsciiUpper(container), "", KV_E_NOT_FOUND},
               {volumeName, "", KV_E_NOT_FOUND},
               {volumeId, volumeId, S_OK},
               {"", "", KV_E_NOT_FOUND},
               {"ordinary", "ordinary", S_OK},
               {kv::AsciiUpper(ordinary), "ordinary", S_OK},
               {ordinary, "", KV_E_NOT_FOUND}};
  for (const auto& n : names) {
    Ref<IVolume> found;
    BSTR name = Text(n.name);
    EXPECT_EQ(system->GetVolumeByName(name, &found), n.hr) << n.name;
    SysFreeString(name);
    if (!found.p) continue;
    BSTR shown = nullptr;
    EXPECT_EQ(found->GetName(&shown), S_OK);
    EXPECT_EQ(Utf8(shown), n.shown);
    SysFreeString(shown);
  }
  Ref<IVolumeSet> set;
  BSTR other = SysAllocString(u"FFFFFFFF-00000009");
  EXPECT_EQ(system->GetVolumeSetById(other, &set), KV_E_NOT_FOUND);
  SysFreeString(other);

  BSTR text = nullptr;
  ASSERT_EQ(volume->GetName(&text), S_OK);
  EXPECT_EQ(Utf8(text), volumeId);
  SysFreeString(text);
  Ref<IDispatch> properties;
  Ref<INamedProperties> named;
  ASSERT_EQ(volume->GetProperties(&properties), S_OK);
  ASSERT_EQ(properties->QueryInterface(IID_INamedProperties, reinterpret_cast<void**>(&named)), S_OK);
  VARIANT value;
  VariantInit(&value);
  BSTR property = SysAllocString(u"WriteStrategy");
  EXPECT_EQ(named->GetNamedProperty(property, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 0u);
  SysFreeString(property);
  property = SysAllocString(u"NoSuchProperty");
  EXPECT_EQ(named->GetNamedProperty(property, &value), DISP_E_UNKNOWNNAME);
  SysFreeString(property);
  EXPECT_NE(GetVolumeIdentifier(volume), 0u);
  // Without a command interface a volume has identifier 0, and its requests still go out: the
  // host knows no volume 0.
  CVolumeWithoutCommands anonymous(volume);
  EXPECT_EQ(GetVolumeIdentifier(&anonymous), 0u);
  svc::CStatus refused = AddObject(&trace, kvservice, &anonymous, u"somewhere/", 0, kT1);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetError()->GetMessageId(), 0xC000006Au);
  EXPECT_EQ(refused.GetErrorCode(), DWORD(ERROR_NOT_FOUND));
  EXPECT_EQ(refused.GetError()->GetFile(), "LibChangeFeed");

  // Entries: none yet; then the file with its numbers and an OLE date of its time.
  {
    Ref<ICatalogueEntry> entry;
    EXPECT_EQ(Entry("a.txt", &entry), KV_E_NO_ENTRY);
  }
  ASSERT_TRUE(AddObject(&trace, kvservice, volume, u"a.txt", 10, kT1).Succeeded());
  Ref<ICatalogueEntry> entry;
  ASSERT_EQ(Entry("a.txt", &entry), S_OK);
  VARIANT_BOOL deleted = VARIANT_TRUE;
  ULONGLONG size = 0;
  DATE time = 0;
  ULONG generation = 9, version = 0;
  EXPECT_EQ(entry->GetDeleted(&deleted), S_OK);
  EXPECT_EQ(deleted, VARIANT_FALSE);
  EXPECT_EQ(entry->GetSize(&size), S_OK);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(entry->GetTime(&time), S_OK);
  EXPECT_EQ(time, svc::FileTimeToOleDate(kT1));
  EXPECT_EQ(entry->GetGeneration(&generation), S_OK);
  EXPECT_EQ(generation, 0u);
  EXPECT_EQ(entry->GetVersion(0, &version), S_OK);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(entry->GetVersion(1, &version), KV_E_NO_ENTRY);

  // The tier request: kept on the fragment it names; a block that does not hold together is
  // refused and changes nothing, whatever its address field says.
  Ref<IEntryControl> control;
  ASSERT_EQ(entry->QueryInterface(IID_IEntryControl, reinterpret_cast<void**>(&control)), S_OK);
  std::vector<BYTE> good = TierRequest(u"Cool", 0, 0, 1);
  auto edited = [&](auto change) {
    std::vector<BYTE> b = good;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    DWORD code;
    std::vector<BYTE> block;
    HRESULT hr;
  } requests[] = {
      {"a byte short", KV_CONTROL_FRAGMENT_PROPERTY, edited([](auto& b) { b.pop_back(); }), E_INVALIDARG},
      {"text length past the block", KV_CONTROL_FRAGMENT_PROPERTY,
       edited([](auto& b) { kv::PutU16(b.data() + 172, 0xFFFE); }), E_INVALIDARG},
      {"shorter than the text's offset", KV_CONTROL_FRAGMENT_PROPERTY, std::vector<BYTE>(300, 0), E_INVALIDARG},
      {"another property", KV_CONTROL_FRAGMENT_PROPERTY, edited([](auto& b) { b[30] = 'X'; }), E_INVALIDARG},
      {"a control character in the tier", KV_CONTROL_FRAGMENT_PROPERTY,
       edited([](auto& b) { kv::PutU16(b.data() + 352, '\n'); }), E_INVALIDARG},
      {"another code", 0x92174, good, E_NOTIMPL},
      {"an address that leads nowhere", KV_CONTROL_FRAGMENT_PROPERTY,
       edited([](auto& b) { kv::PutU64(b.data() + 334, 0xDEADBEEFull); }), S_OK},
  };
  for (const auto& r : requests)
    EXPECT_EQ(control->Control(r.code, r.block.data(), DWORD(r.block.size()), nullptr, 0, nullptr), r.hr) << r.what;
  const std::vector<BYTE> archive = TierRequest(u"Archive", 2, 0, 1);
  EXPECT_EQ(control->Control(KV_CONTROL_FRAGMENT_PROPERTY, archive.data(), DWORD(archive.size()), nullptr, 0, nullptr),
            S_OK);
  const std::vector<std::string> records = Records();
  const std::vector<std::string> expected = {"archive\t0/a.txt\t0\t1\t10\t" + std::to_string(kT1),
                                             "tier\ta.txt\t0\t0\t1\tCool", "tier\ta.txt\t2\t0\t1\tArchive"};
  EXPECT_EQ(records, expected);

  // A call that does not read as one is refused, and the host serves on.
  const std::vector<BYTE> garbage = {4, 0, 0, 0, 1, 2};  // a lookup cut short
  SetLastError(0);
  EXPECT_FALSE(kvservice.Request(0, kvcom::KV_COM_QUERY, garbage.data(), DWORD(garbage.size()), nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  kvcom::CWireWriter control5;
  control5.U32(5).U64(GetVolumeIdentifier(volume)).Text(u"a.txt").U32(KV_CONTROL_FRAGMENT_PROPERTY).Bytes(good.data(),
                                                                                                       DWORD(good.size()));
  EXPECT_FALSE(kvservice.Request(0, kvcom::KV_COM_QUERY, control5.Data().data(), DWORD(control5.Data().size()), nullptr,
                                 0, nullptr))
      << "a control under the code of the reads";
  Ref<ICatalogueEntry> again;
  EXPECT_EQ(Entry("a.txt", &again), S_OK);

  // Tier requests are an administrator's; reads are anyone's.
  if (::geteuid() != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(10);
    ISystem* other = nullptr;
    IVolume* found = nullptr;
    ICatalogue* root = nullptr;
    ICatalogueEntry* seen = nullptr;
    IEntryControl* refused = nullptr;
    BSTR id = Text(volumeId), path = Text("a.txt");
    if (CreateSystem(&other) != S_OK || other->GetVolumeByName(id, &found) != S_OK || found->GetCatalogue(&root) != S_OK ||
        root->FindEntry(path, &seen) != S_OK)
      _exit(11);
    if (seen->QueryInterface(IID_IEntryControl, reinterpret_cast<void**>(&refused)) != S_OK) _exit(12);
    _exit(refused->Control(KV_CONTROL_FRAGMENT_PROPERTY, good.data(), DWORD(good.size()), nullptr, 0, nullptr) ==
                  E_ACCESSDENIED
              ? 0
              : 13);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 a read refused, 12 no control interface, 13 not refused";
}

}  // namespace
