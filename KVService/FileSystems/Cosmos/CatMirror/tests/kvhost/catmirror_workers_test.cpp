// The volume workers against a real kvhost serve and a records store in an SQLite file: the
// uploader sends the catalogue of a volume of this site, the downloader brings a replica of
// another site's volume up to date. kvhost writes no file itself while it serves, so the files
// still being written are the test's own objects, found through a system object whose FindFile
// answers them; everything else is kvhost's.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CatalogueDownloader.h"
#include "CatalogueRecordProcessor.h"
#include "CatalogueUploader.h"
#include "CosmosDB.h"
#include "DocStore/DocStore.h"
#include "com_objects.h"
#include "kvhost_fixture.h"
#include "serve_fixture.h"

namespace {

using namespace hosttest;
using catmirror::CRecord;
using svc::CStatus;

std::string Text(const CStatus& s) { return s.Failed() ? s.GetError()->GetText().ToUtf8() : "success"; }

constexpr const char* kKey = "workers-test-key";

// ---- files still being written -------------------------------------------------------------

// One event interface of a test object: it keeps the sink advised, and Fire calls it as the
// archive service would.
struct Point final : IConnectionPoint {
  explicit Point(const IID& events) : events(events) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  HRESULT Advise(IUnknown* s, DWORD* cookie) override {
    std::lock_guard<std::mutex> lock(m);
    IDispatchEvents* d = nullptr;
    if (!s || s->QueryInterface(events, reinterpret_cast<void**>(&d)) != S_OK) return CONNECT_E_CANNOTCONNECT;
    sink = d;
    *cookie = 7;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    std::lock_guard<std::mutex> lock(m);
    if (cookie != 7 || !sink) return CONNECT_E_NOCONNECTION;
    sink->Release();
    sink = nullptr;
    return S_OK;
  }
  HRESULT EnumConnections(void**) override { return E_NOTIMPL; }
  void Fire() {
    std::lock_guard<std::mutex> lock(m);
    if (sink) sink->Invoke(KV_DISPID_CHANGED, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  bool Advised() {
    std::lock_guard<std::mutex> lock(m);
    return sink != nullptr;
  }
  const IID events;
  std::mutex m;
  IDispatchEvents* sink = nullptr;
};

struct Container final : IConnectionPointContainer {
  explicit Container(Point& p) : point(p) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT EnumConnectionPoints(void**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** p) override {
    if (iid != point.events) return CONNECT_E_NOCONNECTION;
    *p = &point;
    return S_OK;
  }
  Point& point;
};

// Answers its own interface, IDispatch and IUnknown, and the connection-point container.
template <class I>
struct Source : I {
  Source(const IID& own, const IID& events) : own(own), point(events), container(point) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == own || iid == IID_IDispatch || iid == IID_IUnknown) {
      *object = static_cast<I*>(this);
      return S_OK;
    }
    if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(&container);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  const IID own;
  Point point;
  Container container;
};

// A fragment incomplete until the test says otherwise, of a file active until then.
struct WrittenFile {
  struct Fragment final : Source<IFragment> {
    Fragment() : Source(IID_IFragmentSelf, DIID__IFragmentEvents) {}
    HRESULT GetComplete(VARIANT_BOOL* c) override {
      *c = complete ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    std::atomic<bool> complete{false};
    static constexpr IID IID_IFragmentSelf{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  } fragment;
  struct Active final : Source<IActiveFile> {
    Active() : Source(IID_IActiveFile, DIID__IActiveFileEvents) {}
    HRESULT GetActive(VARIANT_BOOL* a) override {
      *a = active ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    std::atomic<bool> active{true};
  } active;
  struct File final : IFile {
    explicit File(WrittenFile& f) : f(f) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (iid == IID_IActiveFile) return f.active.QueryInterface(iid, object);
      if (iid == IID_IDispatch || iid == IID_IUnknown) {
        *object = static_cast<IFile*>(this);
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetFragment(ULONG, ULONG, ULONG, IFragment** object) override {
      *object = &f.fragment;
      return S_OK;
    }
    WrittenFile& f;
  } file{*this};
};

// The system object as far as the uploader asks it: FindFile answers the test's file for one
// path, a complete file for every other path of the catalogue, nothing for a path missing, and
// the failure of a service that went away for the path away.
struct Files final : ISystem {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetIdentity(ISystemIdentity**) override { return E_NOTIMPL; }
  HRESULT GetVolumeSets(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT GetDevices(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT GetVolumeSetById(BSTR, IVolumeSet**) override { return E_NOTIMPL; }
  HRESULT FindVolumeSets(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT GetVolumeByName(BSTR, IVolume**) override { return E_NOTIMPL; }
  HRESULT FindVolumes(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT FindFile(BSTR path, ULONG, IFile** file) override {
    const std::u16string p(path, SysStringLen(path));
    if (p == missing) return KV_E_NO_ENTRY;
    if (p == away) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    auto it = writing.find(p);
    *file = it != writing.end() ? &it->second->file : &done.file;
    return S_OK;
  }
  std::map<std::u16string, WrittenFile*> writing;
  std::u16string missing;
  std::u16string away;  // the service cannot be asked about it for now
  WrittenFile done;
  Files() { done.fragment.complete = true, done.active.active = false; }
};

// A cartridge that answers the catalogue-state command with a status of the test's choosing and
// counts the commands it got.
struct Cartridge final : ICartridge, ICommandInterface {
  Cartridge(ULONGLONG id, DWORD status) : id(id), status(status) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_ICommandInterface) {
      *object = static_cast<ICommandInterface*>(this);
      return S_OK;
    }
    if (iid == IID_ICartridge || iid == IID_IDispatch || iid == IID_IUnknown) {
      *object = static_cast<ICartridge*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetName(BSTR*) override { return E_NOTIMPL; }
  HRESULT SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT GetIdentifier(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetInformation(BYTE* information, DWORD length) override {
    if (length < KV_CARTRIDGE_INFORMATION_SIZE) return E_INVALIDARG;
    for (int i = 0; i < 8; ++i) information[i] = BYTE(id >> (8 * i));
    return S_OK;
  }
  HRESULT ExecuteCommand(DWORD command, const BYTE* input, DWORD inputLength, BYTE* output,
                         DWORD outputLength) override {
    ++commands;
    ULONGLONG sent = 0;
    for (int i = 0; i < 8; ++i) sent |= ULONGLONG(input[i]) << (8 * i);
    if (command != KV_COMMAND_CATALOGUE_STATE || inputLength != 16 || outputLength != 12 || sent != id ||
        input[8] != 11 || input[12] != 0 || input[13] != 4)
      return E_INVALIDARG;
    for (int i = 0; i < 4; ++i) output[4 + i] = BYTE(status >> (8 * i));
    return S_OK;
  }
  ULONGLONG id;
  DWORD status;
  int commands = 0;
};

// The real volume, whose busy flag is read through a hook.
struct WatchedVolume final : IVolume {
  explicit WatchedVolume(IVolume* v) : real(v) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IVolume || iid == IID_IDispatch || iid == IID_IUnknown) {
      *object = static_cast<IVolume*>(this);
      return S_OK;
    }
    return real->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetName(BSTR* n) override { return real->GetName(n); }
  HRESULT SetName(BSTR n) override { return real->SetName(n); }
  HRESULT GetIdentifier(BSTR* i) override { return real->GetIdentifier(i); }
  HRESULT GetBusy(VARIANT_BOOL* b) override {
    if (onBusy) onBusy();
    return real->GetBusy(b);
  }
  HRESULT SetBusy(VARIANT_BOOL b) override { return real->SetBusy(b); }
  HRESULT GetEnabled(VARIANT_BOOL* e) override { return real->GetEnabled(e); }
  HRESULT GetProperties(IDispatch** p) override { return real->GetProperties(p); }
  HRESULT GetCartridges(SAFEARRAY** c) override {
    if (cartridges.empty()) return real->GetCartridges(c);
    *c = SafeArrayCreateVector(VT_DISPATCH, 0, ULONG(cartridges.size()));
    for (LONG i = 0; i < LONG(cartridges.size()); ++i) {
      IDispatch* d = static_cast<ICartridge*>(cartridges[std::size_t(i)]);
      SafeArrayPutElement(*c, &i, d);
    }
    return S_OK;
  }
  HRESULT GetCatalogue(ICatalogue** c) override { return real->GetCatalogue(c); }
  HRESULT GetVolumeSet(IVolumeSet** s) override { return real->GetVolumeSet(s); }
  HRESULT GetMedium(IMedium** m) override { return real->GetMedium(m); }
  IVolume* real;
  std::function<void()> onBusy;
  std::vector<Cartridge*> cartridges;  // none: the volume's own
};

// ---- the fixture -----------------------------------------------------------------------------

// One document of the store as the tables below compare it: block, kind and the members named.
using Doc = std::map<std::string, std::string>;

class WorkersOnKvhost : public ServeOverMoto {
 protected:
  void SetUp() override {
    ServeOverMoto::SetUp();
    if (IsSkipped()) return;
    store = "sqlite:" + folder + "/records.db";
  }
  void TearDown() override {
    if (volume.p) volume.p->Release(), volume.p = nullptr;
    if (system.p) system.p->Release(), system.p = nullptr;
    KvhostTest::TearDown();
  }

  // Starts kvhost serve and finds the volume of that name.
  void Serve(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(StartServe());
    kv::RegistrySetPath(folder + "/registry.db");
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    ASSERT_EQ(system->GetVolumeByName(CComBSTR(CString::FromUtf8(name).Str()), &volume.p), S_OK);
    BSTR id = nullptr;
    ASSERT_EQ(volume->GetIdentifier(&id), S_OK);
    volumeId = CString(Take(id)).ToUtf8();
  }

  // Volume v1 of one archive of the files named (each holding its name), served.
  void ServeVolumeOf(std::initializer_list<const char*> names) {
    for (const char* f : names) WriteFile(std::string("in/") + f + ".txt", f);
    ASSERT_NO_FATAL_FAILURE(Steps({{"create-volume", "v1", "--type", "Core S3"}, {"archive", "v1", folder + "/in"}}));
    ASSERT_NO_FATAL_FAILURE(Serve("v1"));
  }

  void Steps(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
      const Result r = Kvhost(c);
      ASSERT_EQ(r.exit, 0) << c[0] << ": " << r.err;
    }
  }

  template <class Worker>
  void Connect(Worker& worker) {
    kv::RegistrySetPath(folder + "/registry.db");
    EXPECT_EQ(Text(worker.Connect(0x2A, CString::FromUtf8(store), CString::FromUtf8(kKey), 400)), "success");
  }

  // A client of the store bound to the volume, as another site's.
  std::unique_ptr<catmirror::CCosmosDB> Site(const std::string& id, const char16_t* system = u"00000063") {
    kv::RegistrySetPath(folder + "/registry.db");
    auto site = std::make_unique<catmirror::CCosmosDB>();
    EXPECT_EQ(Text(site->Connect(u"Records", system, CString::FromUtf8(store), CString::FromUtf8(kKey), 256)),
              "success");
    EXPECT_EQ(Text(site->CreateCollection(400)), "success");
    EXPECT_EQ(Text(site->SetVolumeId(CString::FromUtf8(id))), "success");
    return site;
  }

  // Every document of the volume from block 0, each with the members asked for (all when none).
  std::vector<Doc> Documents(const std::vector<std::string>& members = {}) {
    auto site = Site(volumeId);
    EXPECT_EQ(Text(site->CreateQueryFromBlockNumber(0)), "success");
    std::vector<Doc> out;
    for (;;) {
      BSTR text = nullptr;
      if (site->GetQueryRecord(text).Failed() || !text || !SysStringLen(text)) {
        SysFreeString(text);
        return out;
      }
      const CRecord record(CString(Take(text)));
      Doc doc;
      for (const std::string& m : members)
        if (record.HasMember(CString::FromUtf8(m))) doc[m] = record.GetText(CString::FromUtf8(m)).ToUtf8();
      out.push_back(doc);
    }
  }

  ULONGLONG Mark() {
    ULONGLONG highest = 0;
    EXPECT_EQ(Text(Site(volumeId)->GetHighestBlockNumber(highest)), "success");
    return highest;
  }

  std::string store;
  Ref<ISystem> system;
  Ref<IVolume> volume;
  std::string volumeId;
};

// ---- uploads ---------------------------------------------------------------------------------

const std::vector<std::string> kMembers = {
    "BlockNumber", "RecordType",    "FileName",         "OldName",        "NewName",      "ObjectName",
    "DirectoryName", "KernelInterface", "FileSize",     "FragmentFileSize", "FragmentSize", "Fragment",
    "Generation",  "Version",       "OldGeneration",    "OldVersion",     "NewGeneration", "NewVersion",
    "DirectoryFlag", "SecurityInformation", "SecurityDescriptor", "FileSystemFlag", "NoCatalogueFlag",
    "Bytes"};

// A volume with a record of every kind that the catalogue keeps, uploaded in batches of two: the
// documents are the records as the catalogue tells them, once each, in block order; directory
// nodes are not among them; the mark stands at the last block. A second pass sends nothing.
TEST_F(WorkersOnKvhost, AnUploadPassSendsEveryKindOfRecordOnce) {
  // One archive each, so that a.txt takes block 1 whatever order a folder lists them in.
  WriteFile("in1/docs/a.txt", "alpha");
  WriteFile("in2/docs/b.txt", "bravo!!");
  ASSERT_NO_FATAL_FAILURE(Steps({{"create-volume", "v1", "--type", "Core S3"},
                                 {"archive", "v1", folder + "/in1"},
                                 {"archive", "v1", folder + "/in2"},
                                 {"rename", "v1", "docs/b.txt", "docs/c.txt"},
                                 {"delete", "v1", "docs/a.txt"},
                                 {"security", "v1", "docs/c.txt", "O:BAG:SYD:(A;;FA;;;BA)"},
                                 {"mkdir", "v1", "made"},
                                 {"mvdir", "v1", "made", "moved"},
                                 {"rmdir", "v1", "moved"},
                                 {"sync", "v1"}}));
  ASSERT_NO_FATAL_FAILURE(Serve("v1"));
  // Block 4 is in the store already, as another uploader of the volume left it.
  auto other = Site(volumeId);
  double charge = 0;
  EXPECT_EQ(Text(other->AddDeleteRecord(4, 1, u"docs/a.txt", 1, 1)), "success");
  EXPECT_EQ(Text(other->AwaitCompletion(charge)), "success");
  auto reader = Site(volumeId);
  EXPECT_EQ(Text(reader->CreateChangeFeed()), "success");
  {
    catmirror::CCatalogueUploader uploader(svc::CKVServiceInterface(), system.get(), volume.get(), 2, 3);
    Connect(uploader);
    EXPECT_EQ(Text(uploader.Upload([] { return true; })), "success");
    EXPECT_FALSE(uploader.IsDeferred());
    EXPECT_EQ(Text(uploader.Upload([] { return true; })), "success") << "a second pass";
  }
  // The commits in order: two new documents, then the mark, and so on; block 4 is passed over
  // without counting, and the second pass wrote nothing.
  std::vector<std::string> commits;
  for (;;) {
    BSTR text = nullptr;
    if (reader->GetChangeFeedRecord(text).Failed() || !text || !SysStringLen(text)) {
      SysFreeString(text);
      break;
    }
    const CRecord record(CString(Take(text)));
    commits.push_back(record.GetText(u"RecordType").ToUtf8() + " " + record.GetText(u"BlockNumber").ToUtf8());
  }
  EXPECT_EQ(commits, (std::vector<std::string>{"Archive 1", "Archive 2", "VolumeCatalogue 2", "Rename 3",
                                               "SecurityDescriptor 5", "VolumeCatalogue 5", "CreateDirectory 6",
                                               "RenameDirectory 7", "VolumeCatalogue 7", "DeleteDirectory 8", "Sync 9",
                                               "VolumeCatalogue 9"}));

  // Each record as its document must carry it. A file of one fragment keeps only the fragment
  // size in its record, which is then the file's size, the fragment size and this fragment's.
  // Names of the kinds that keep the namespace apart go without it.
  const std::vector<Doc> expected = {
      {{"BlockNumber", "1"}, {"RecordType", "Archive"}, {"FileName", "1/docs/a.txt"}, {"FileSize", "5"},
       {"FragmentFileSize", "5"}, {"FragmentSize", "5"}, {"Fragment", "0"}, {"Generation", "1"}, {"Version", "1"}},
      {{"BlockNumber", "2"}, {"RecordType", "Archive"}, {"FileName", "1/docs/b.txt"}, {"FileSize", "7"},
       {"FragmentFileSize", "7"}, {"FragmentSize", "7"}, {"Fragment", "0"}, {"Generation", "1"}, {"Version", "1"}},
      {{"BlockNumber", "3"}, {"RecordType", "Rename"}, {"KernelInterface", "1"}, {"OldName", "docs/b.txt"},
       {"NewName", "docs/c.txt"}, {"OldGeneration", "1"}, {"OldVersion", "1"}, {"NewGeneration", "1"},
       {"NewVersion", "1"}},
      {{"BlockNumber", "4"}, {"RecordType", "Delete"}, {"KernelInterface", "1"}, {"FileName", "docs/a.txt"},
       {"Generation", "1"}, {"Version", "1"}},
      {{"BlockNumber", "5"}, {"RecordType", "SecurityDescriptor"}, {"KernelInterface", "1"}, {"ObjectName", "docs/c.txt"},
       {"DirectoryFlag", "false"}, {"Generation", "1"}, {"Version", "1"}, {"SecurityInformation", "7"},
       {"SecurityDescriptor", "O:BAG:SYD:(A;;FA;;;BA)"}},
      {{"BlockNumber", "6"}, {"RecordType", "CreateDirectory"}, {"KernelInterface", "1"}, {"DirectoryName", "made"}},
      {{"BlockNumber", "7"}, {"RecordType", "RenameDirectory"}, {"KernelInterface", "1"}, {"OldName", "made"},
       {"NewName", "moved"}},
      {{"BlockNumber", "8"}, {"RecordType", "DeleteDirectory"}, {"KernelInterface", "1"}, {"DirectoryName", "moved"}},
      {{"BlockNumber", "9"}, {"RecordType", "Sync"}, {"FileSystemFlag", "false"}, {"NoCatalogueFlag", "false"},
       {"Bytes", "0"}, {"Generation", "0"}},
  };
  EXPECT_EQ(Documents(kMembers), expected);

  // Times: the catalogue's own FILETIMEs (kvhost records, seventh column).
  std::map<std::string, ULONGLONG> times;
  for (const std::string& line : Lines(Kvhost({"records", "v1"}).out)) {
    std::vector<std::string> f;
    for (std::size_t at = 0, tab;; at = tab + 1) {
      tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
      if (tab == std::string::npos) break;
    }
    if (f.size() >= 7 && f[6] != "0") times[f[0]] = std::stoull(f[6]);
  }
  ASSERT_EQ(times.size(), 3u);
  auto site = Site(volumeId);
  EXPECT_EQ(Text(site->CreateQueryFromBlockNumber(0)), "success");
  for (std::size_t seen = 0; seen < 9; ++seen) {
    BSTR text = nullptr;
    ASSERT_EQ(Text(site->GetQueryRecord(text)), "success");
    const CRecord record(CString(Take(text)));
    const std::string block = record.GetText(u"BlockNumber").ToUtf8();
    if (!times.count(block)) continue;
    ULONGLONG created = 0;
    EXPECT_EQ(Text(record.GetDateTime(u"CreationTime", created)), "success");
    // A date of this era resolves 0.6 µs, and the text keeps whole microseconds: a time of whole
    // microseconds comes back as it was (the records client's own tests), any other within one.
    const ULONGLONG t = times[block];
    EXPECT_LT(created > t ? created - t : t - created, 10u) << "block " << block << ": " << created << " for " << t;
  }
}

// Files still being written, on a volume of four files whose second and third are: while the
// volume is busy the batch stops in front of the second, the volume deferred (already when the
// busy flag is read); a stop during the wait for an active file ends the pass at once; once the
// volume is not busy the second goes when its fragment completes, and the third, no longer
// written but incomplete, goes too.
TEST_F(WorkersOnKvhost, FilesStillBeingWrittenWaitDeferOrStop) {
  ASSERT_NO_FATAL_FAILURE(ServeVolumeOf({"a", "b", "c", "d"}));
  Files files;
  WrittenFile b, c;
  // b and c stand for the files of blocks 2 and 3, whichever the archive took second and third.
  std::map<std::string, std::string> paths;
  for (const std::string& line : Lines(Kvhost({"records", "v1"}).out)) {
    const std::size_t a = line.find('\t'), k = line.find('\t', a + 1), e = line.find('\t', k + 1);
    paths[line.substr(0, a)] = line.substr(k + 1, e - k - 1);
  }
  ASSERT_EQ(paths.size(), 4u);
  files.writing = {{CString::FromUtf8(paths["2"]).Str(), &b}, {CString::FromUtf8(paths["3"]).Str(), &c}};
  WatchedVolume watched(volume.get());
  catmirror::CCatalogueUploader uploader(svc::CKVServiceInterface(), &files, &watched, 256, 3);
  Connect(uploader);
  // Whether the volume was deferred at every read of its busy flag, and how many reads there were.
  bool deferredWhenRead = true;
  int reads = 0;
  watched.onBusy = [&] { deferredWhenRead = deferredWhenRead && uploader.IsDeferred(), ++reads; };
  auto blocks = [&] {
    std::vector<std::string> out;
    for (const Doc& d : Documents({"BlockNumber", "RecordType"}))
      if (d.at("RecordType") != "VolumeCatalogue") out.push_back(d.at("BlockNumber"));
    return out;
  };

  ASSERT_EQ(volume->SetBusy(VARIANT_TRUE), S_OK);
  b.active.active = false;
  EXPECT_EQ(Text(uploader.Upload([] { return true; })), "success");
  EXPECT_TRUE(uploader.IsDeferred());
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(deferredWhenRead) << "a volume event between the busy read and the batch's end must find it deferred";
  EXPECT_EQ(blocks(), std::vector<std::string>{"1"});
  EXPECT_EQ(Mark(), 1u);

  // The queue clears the flag; the file is written again and the service stops meanwhile.
  uploader.SetDeferred(false);
  b.active.active = true;
  std::atomic<bool> running{true};
  std::thread stopper([&] {
    while (!b.active.point.Advised()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running = false;
  });
  EXPECT_EQ(Text(uploader.Upload([&] { return running.load(); })), "success");
  stopper.join();
  EXPECT_FALSE(uploader.IsDeferred());
  EXPECT_FALSE(b.active.point.Advised() || b.fragment.point.Advised()) << "the sinks are unadvised after the wait";
  EXPECT_EQ(blocks(), std::vector<std::string>{"1"});

  ASSERT_EQ(volume->SetBusy(VARIANT_FALSE), S_OK);
  c.active.active = false;
  std::thread writer([&] {
    while (!b.fragment.point.Advised()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.active.point.Fire();  // still active: the wait goes on
    b.fragment.complete = true;
    b.fragment.point.Fire();
  });
  EXPECT_EQ(Text(uploader.Upload([] { return true; })), "success");
  writer.join();
  EXPECT_FALSE(uploader.IsDeferred());
  EXPECT_EQ(blocks(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(Mark(), 4u);
}

// Only the service's answer that no volume holds a file passes its record over for good: a
// service that cannot answer for now (restarting) fails the pass, which runs again and sends the
// record once the service answers.
TEST_F(WorkersOnKvhost, AFileTheServiceCannotLookUpForNowIsSentOnceItCan) {
  ASSERT_NO_FATAL_FAILURE(ServeVolumeOf({"a", "b", "c"}));
  std::map<std::string, std::string> paths;
  for (const std::string& line : Lines(Kvhost({"records", "v1"}).out)) {
    const std::size_t a = line.find('\t'), k = line.find('\t', a + 1), e = line.find('\t', k + 1);
    paths[line.substr(0, a)] = line.substr(k + 1, e - k - 1);
  }
  ASSERT_EQ(paths.size(), 3u);
  Files files;
  files.away = CString::FromUtf8(paths["2"]).Str();
  WatchedVolume watched(volume.get());
  catmirror::CCatalogueUploader uploader(svc::CKVServiceInterface(), &files, &watched, 256, 3);
  Connect(uploader);
  auto blocks = [&] {
    std::vector<std::string> out;
    for (const Doc& d : Documents({"BlockNumber", "RecordType"}))
      if (d.at("RecordType") != "VolumeCatalogue") out.push_back(d.at("BlockNumber"));
    return out;
  };
  EXPECT_NE(Text(uploader.Upload([] { return true; })), "success");
  for (const std::string& b : blocks()) EXPECT_EQ(b, "1") << "nothing at or past the file the service could not find";

  files.away.clear();
  files.missing = CString::FromUtf8(paths["3"]).Str();
  EXPECT_EQ(Text(uploader.Upload([] { return true; })), "success");
  EXPECT_EQ(blocks(), (std::vector<std::string>{"1", "2"})) << "the missing file's record alone is passed over";
}

// A batch whose documents the store refuses, because another writer put a different document at
// one of its blocks meanwhile, runs again: what the store holds is read first, so the block the
// other writer took is skipped and every other block goes once.
TEST_F(WorkersOnKvhost, AFailedBatchRunsAgainWithoutSendingAnythingTwice) {
  ASSERT_NO_FATAL_FAILURE(ServeVolumeOf({"a", "b", "c"}));
  catmirror::CCatalogueUploader uploader(svc::CKVServiceInterface(), system.get(), volume.get(), 256, 3);
  Connect(uploader);
  auto other = Site(volumeId);
  int calls = 0;
  EXPECT_EQ(Text(uploader.Upload([&] {
              // Before the batch's second record: the other writer's document lands at block 2.
              if (++calls == 3) {
                double charge = 0;
                EXPECT_EQ(Text(other->AddDeleteRecord(2, 0, u"elsewhere.txt", 1, 1)), "success");
                EXPECT_EQ(Text(other->AwaitCompletion(charge)), "success");
              }
              return true;
            })),
            "success");
  EXPECT_GT(calls, 3);
  // The archive's order of the three files is the folder's.
  const std::vector<Doc> expected = {{{"BlockNumber", "1"}, {"RecordType", "Archive"}},
                                     {{"BlockNumber", "2"}, {"RecordType", "Delete"}, {"FileName", "elsewhere.txt"}},
                                     {{"BlockNumber", "3"}, {"RecordType", "Archive"}}};
  std::vector<Doc> docs = Documents({"BlockNumber", "RecordType", "FileName"});
  for (Doc& d : docs)
    if (d["RecordType"] == "Archive") d.erase("FileName");
  EXPECT_EQ(docs, expected);
}

// The store stops taking anything in the middle of a batch (its table of documents goes away):
// before the batch runs again the uploader drains and reads the store over and over, waiting
// longer each time, for as long as the service runs, and gives the pass up once it stops.
TEST_F(WorkersOnKvhost, AStoreThatKeepsFailingHoldsThePassOnlyUntilTheServiceStops) {
  ASSERT_NO_FATAL_FAILURE(ServeVolumeOf({"a", "b", "c"}));
  catmirror::CCatalogueUploader uploader(svc::CKVServiceInterface(), system.get(), volume.get(), 256, 3);
  Connect(uploader);
  int calls = 0;
  std::atomic<bool> running{true};
  std::thread stop;
  const CStatus s = uploader.Upload([&] {
    if (++calls == 3) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open((folder + "/records.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE documents RENAME TO documents_gone", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      stop = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        running = false;
      });
    }
    return running.load();
  });
  stop.join();
  EXPECT_TRUE(s.Failed());
  EXPECT_GT(calls, 5) << "the service was asked while the pass waited";
}

// ---- downloads -------------------------------------------------------------------------------

// A replica of another site's volume, whose store holds more blocks than the records give.
class DownloadOnKvhost : public WorkersOnKvhost {
 protected:
  void SetUp() override {
    WorkersOnKvhost::SetUp();
    if (IsSkipped()) return;
    volumeId = VolumeOfAnotherSite("a1");
    ASSERT_FALSE(volumeId.empty());
    for (int i = 0; i < 6; ++i) WriteFile("a/f" + std::to_string(i) + ".txt", "x");
    const std::string here = data;
    data = folder + "/site-a1";
    const Result r = Kvhost({"archive", "a1", folder + "/a"});
    data = here;
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(StartServe());
    kv::RegistrySetPath(folder + "/registry.db");
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    volume.p = RescanAndFindReplica(system.get(), volumeId);
    ASSERT_NE(volume.p, nullptr);
    BSTR name = nullptr;
    ASSERT_EQ(volume->GetName(&name), S_OK);
    replicaName = CString(Take(name)).ToUtf8();
    // Site A's uploader writes the documents under the volume's id text as the COM API gives it.
    BSTR id = nullptr;
    ASSERT_EQ(volume->GetIdentifier(&id), S_OK);
    volumeId = CString(Take(id)).ToUtf8();
  }
  std::vector<std::string> Records() {
    const Result r = Kvhost({"catalogue", replicaName, "--records"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Lines(r.out);
  }
  // The volume's mark in the store: the highest block a pass applies without waiting its turn.
  static void Mark(catmirror::CCosmosDB& site, ULONGLONG block) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Text(site.UpdateVolumeCatalogueRecord(block, result)), "success");
    VariantClear(&result);
  }
  bool Busy() {
    VARIANT_BOOL busy = VARIANT_FALSE;
    EXPECT_EQ(volume->GetBusy(&busy), S_OK);
    return busy != VARIANT_FALSE;
  }
  std::string replicaName;
};

// The records of the store reach the replica through the serialiser: those up to the mark at
// once, one past a gap kept for its turn; the mark's own document is neither counted nor
// applied. The cartridges are asked about the catalogue only after a pass that handled records
// while the volume is busy, and the answer that the catalogue lies behind ends the busy state.
TEST_F(DownloadOnKvhost, APassAppliesTheStoresRecordsAndAsksTheCartridgesOnlyAfterRecords) {
  auto serialiser =
      std::make_shared<catmirror::CRequestSerialiser>(svc::CKVServiceInterface(), volume.get(),
                                                      GetVolumeIdentifier(volume.get()));
  ASSERT_EQ(volume->SetBusy(VARIANT_TRUE), S_OK);
  {
    catmirror::CCatalogueDownloader downloader(svc::CKVServiceInterface(), system.get(), volume.get(), serialiser,
                                               256, 3);
    Connect(downloader);
    EXPECT_EQ(Text(downloader.Download([] { return true; })), "success");
    EXPECT_TRUE(Busy()) << "no record handled: no cartridge is asked";
    EXPECT_TRUE(Records().empty());

    auto site = Site(volumeId);
    double charge = 0;
    EXPECT_EQ(Text(site->AddCreateDirectoryRecord(1, 0, u"d1", 0)), "success");
    EXPECT_EQ(Text(site->AddCreateDirectoryRecord(2, 0, u"d2", 0)), "success");
    EXPECT_EQ(Text(site->AddCreateDirectoryRecord(3, 0, u"d3", 0)), "success");
    EXPECT_EQ(Text(site->AwaitCompletion(charge)), "success");
    Mark(*site, 3);
    EXPECT_EQ(Text(site->AddCreateDirectoryRecord(5, 0, u"d5", 0)), "success");
    EXPECT_EQ(Text(site->AwaitCompletion(charge)), "success");
    // A third party's document that calls itself the volume's mark, in the middle of the range.
    std::unique_ptr<docstore::Store> raw;
    ASSERT_TRUE(docstore::Open(store, kKey, raw).Ok());
    ASSERT_TRUE(raw->Create("Records", {{"id", "mark-copy"}, {"Partition", volumeId}, {"RecordType", "VolumeCatalogue"},
                                        {"VolumeId", volumeId}, {"BlockNumber", 2}})
                    .Ok());

    EXPECT_EQ(Text(downloader.Download([] { return true; })), "success");
    EXPECT_EQ(Records(), (std::vector<std::string>{"1\tmkdir\td1", "2\tmkdir\td2", "3\tmkdir\td3"}));
    EXPECT_EQ(serialiser->KeptCount(), 1u) << "block 5 waits for block 4";
    EXPECT_FALSE(Busy());
  }

  // The walk over the cartridges ends at the first that answers 0xC0000807; a volume that is not
  // busy has none asked.
  WatchedVolume watched(volume.get());
  Cartridge first(0x1111, 0), second(0x2222, KV_STATUS_CATALOGUE_BEHIND), third(0x3333, KV_STATUS_CATALOGUE_BEHIND);
  watched.cartridges = {&first, &second, &third};
  auto site = Site(volumeId);
  double charge = 0;
  catmirror::CCatalogueDownloader downloader(svc::CKVServiceInterface(), system.get(), &watched, serialiser, 256, 3);
  Connect(downloader);
  EXPECT_EQ(Text(site->AddCreateDirectoryRecord(4, 0, u"d4", 0)), "success");
  EXPECT_EQ(Text(site->AwaitCompletion(charge)), "success");
  EXPECT_EQ(Text(downloader.Download([] { return true; })), "success");
  EXPECT_EQ(first.commands + second.commands + third.commands, 0);
  EXPECT_EQ(Records().size(), 5u);
  EXPECT_EQ(serialiser->KeptCount(), 0u);

  ASSERT_EQ(volume->SetBusy(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Text(site->AddCreateDirectoryRecord(6, 0, u"d6", 0)), "success");
  EXPECT_EQ(Text(site->AwaitCompletion(charge)), "success");
  EXPECT_EQ(Text(downloader.Download([] { return true; })), "success");
  EXPECT_EQ(first.commands, 1);
  EXPECT_EQ(second.commands, 1);
  EXPECT_EQ(third.commands, 0);
  EXPECT_FALSE(Busy());
}

// A document this site wrote (its "SystemID" is the worker's) is in the site's catalogue already:
// a pass that finds it, having read where the catalogue ends just before the site wrote there,
// does not apply it again at a block of its own. Another site's document beside it is applied.
TEST_F(DownloadOnKvhost, ThisSitesOwnDocumentsAreNotAppliedAgain) {
  auto serialiser =
      std::make_shared<catmirror::CRequestSerialiser>(svc::CKVServiceInterface(), volume.get(),
                                                      GetVolumeIdentifier(volume.get()));
  catmirror::CCatalogueDownloader downloader(svc::CKVServiceInterface(), system.get(), volume.get(), serialiser, 256,
                                             3);
  Connect(downloader);
  double charge = 0;
  auto own = Site(volumeId, u"0000002A");
  EXPECT_EQ(Text(own->AddCreateDirectoryRecord(1, 0, u"mine", 0)), "success");
  EXPECT_EQ(Text(own->AwaitCompletion(charge)), "success");
  auto other = Site(volumeId);
  EXPECT_EQ(Text(other->AddCreateDirectoryRecord(2, 0, u"theirs", 0)), "success");
  EXPECT_EQ(Text(other->AwaitCompletion(charge)), "success");
  // The mark at block 2: both documents lie in the range a pass applies at once.
  Mark(*other, 2);
  EXPECT_EQ(Text(downloader.Download([] { return true; })), "success");
  EXPECT_EQ(Records(), (std::vector<std::string>{"2\tmkdir\ttheirs"}));
}

}  // namespace
