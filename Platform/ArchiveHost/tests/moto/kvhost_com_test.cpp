// The COM API of kvhost serve as the catalogue mirror meets it: the objects over the archive
// service's socket (one proxy per archive object), their answers and errors, the sinks and their
// events (also across a restart of kvhost), the mirror's requests, and a reader of a catalogue
// that serve writes, found through the services' client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "Catalogue.h"
#include "ComApi.h"
#include "HostService.h"
#include "LibService/CatalogueRequest.h"
#include "LibService/KVServiceInterface.h"
#include "Win/Coding.h"
#include "Win/LastError.h"
#include "com_objects.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;
using svc::CatalogueRecordType;
using svc::CCatalogueRequest;
using svc::CKVServiceInterface;

constexpr auto kPatience = std::chrono::seconds(30);

// How many elements the array holds (released with it).
template <class T>
std::size_t Count(SAFEARRAY* array, REFIID iid) {
  std::vector<T*> all = Elements<T>(array, iid);
  for (T* t : all) t->Release();
  return all.size();
}

// An event sink that keeps what it was told: the DISPID and the argument of each event.
class CSink : public IDispatchEvents {
 public:
  explicit CSink(const IID& events) : m_events(events) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == m_events) {
      *object = static_cast<IDispatchEvents*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++m_count); }
  ULONG Release() override { return ULONG(--m_count); }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, void*, UINT*) override {
    std::lock_guard<std::mutex> g(m_lock);
    const bool object = p && p->cArgs == 1 && p->rgvarg[0].vt == VT_DISPATCH;
    m_got.push_back({id, object ? p->rgvarg[0].pdispVal : nullptr});
    return S_OK;
  }
  struct Got {
    DISPID id;
    IDispatch* argument;
  };
  std::vector<Got> WaitFor(std::size_t n, std::chrono::milliseconds patience = kPatience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_got.size() >= n || std::chrono::steady_clock::now() > end) return m_got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_got.size();
  }
  long References() const { return m_count; }

 private:
  IID m_events;
  std::atomic<long> m_count{0};
  std::mutex m_lock;
  std::vector<Got> m_got;
};

// Advises sink on source's connection point of iid: the cookie, or 0 with a failure.
DWORD Advise(IUnknown* source, REFIID iid, IUnknown* sink, HRESULT* result = nullptr) {
  Ref<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  Ref<IConnectionPoint> point;
  if (hr == S_OK) hr = container->FindConnectionPoint(iid, &point);
  DWORD cookie = 0;
  if (hr == S_OK) hr = point->Advise(sink, &cookie);
  if (result) *result = hr;
  return hr == S_OK ? cookie : 0;
}

HRESULT Unadvise(IUnknown* source, REFIID iid, DWORD cookie) {
  Ref<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  Ref<IConnectionPoint> point;
  if (hr == S_OK) hr = container->FindConnectionPoint(iid, &point);
  return hr == S_OK ? point->Unadvise(cookie) : hr;
}

struct Property {
  VARTYPE vt = VT_EMPTY;
  ULONGLONG value = 0;
};

class KvhostCom : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    PrepareServe();
    const Result created = Kvhost({"create-volume", "v1", "--type", "Core S3"});
    ASSERT_EQ(created.exit, 0) << created.err;
    ASSERT_NO_FATAL_FAILURE(StartServe());
    ASSERT_EQ(CreateSystem(&system), S_OK);
    ASSERT_EQ(system->GetVolumeByName(CComBSTR(u"v1"), &volume.p), S_OK);
    identifier = GetVolumeIdentifier(volume.get());
    ASSERT_NE(identifier, 0u);
  }
  void TearDown() override {
    // A sink is the COM API's until it is taken back: every one the test left advised is.
    for (auto& [source, iid, cookie] : advised) {
      Unadvise(source, iid, cookie);
      source->Release();
    }
    advised.clear();
    if (volume.p) volume.p->Release(), volume.p = nullptr;
    if (system) system->Release(), system = nullptr;
    KvhostTest::TearDown();
  }

  // Advise, the advice taken back at the end of the test.
  DWORD Advised(IUnknown* source, REFIID iid, IUnknown* sink, HRESULT* result = nullptr) {
    const DWORD cookie = Advise(source, iid, sink, result);
    if (cookie) {
      source->AddRef();
      advised.emplace_back(source, iid, cookie);
    }
    return cookie;
  }

  Property Named(IVolume* v, const char16_t* name, HRESULT* result = nullptr) {
    Ref<IDispatch> properties;
    Property p;
    HRESULT hr = v->GetProperties(&properties);
    Ref<INamedProperties> named;
    if (hr == S_OK) hr = properties->QueryInterface(IID_INamedProperties, reinterpret_cast<void**>(&named));
    VARIANT value;
    VariantInit(&value);
    if (hr == S_OK) hr = named->GetNamedProperty(CComBSTR(name), &value);
    if (result) *result = hr;
    p.vt = value.vt;
    if (value.vt == VT_UI8) p.value = value.ullVal;
    if (value.vt == VT_UI4) p.value = value.ulVal;
    VariantClear(&value);
    return p;
  }

  // Sends one catalogue request for the volume; the block the host gave it (from the
  // notification), 0 when it was refused (error in GetLastError).
  CCatalogueRequest Record(CatalogueRecordType type, const char16_t* name, ULONGLONG target = 0) {
    CCatalogueRequest r;
    r.Type = type;
    r.VolumeIdentifier = target ? target : identifier;
    r.Name = name;
    return r;
  }

  DWORD SystemNumberOnDisk(const std::string& folder) {
    std::ifstream in(folder + "/host.id");
    std::string text;
    in >> text;
    return DWORD(std::stoul(text, nullptr, 16));
  }

  // Sinks outlive the objects they are advised on (released in TearDown, which lets them go).
  CSink volumeSink{DIID__IVolumeEvents}, setSink{DIID__IVolumeSetEvents}, cartridgeSink{DIID__ICartridgeEvents},
      systemSink{DIID__ISystemEvents};
  ISystem* system = nullptr;
  Ref<IVolume> volume;
  ULONGLONG identifier = 0;
  std::vector<std::tuple<IUnknown*, IID, DWORD>> advised;
};

// What a subscriber saw of each notification, and whether a reader of the catalogue beside the
// host found the notified record in it when the notification came.
struct Watcher {
  CCatalogueFileList* reader = nullptr;
  std::mutex lock;
  std::vector<std::pair<ULONGLONG, bool>> seen;  // block, found in the catalogue
  static void Take(ULONGLONG, void* context, DWORD type, DWORD size, BYTE* record) {
    auto* w = static_cast<Watcher*>(context);
    if (type != 1 || size < 56) return;
    const ULONGLONG block = kv::GetU64(record + 16);
    bool found = false;
    try {
      CCatSearch key(u"", 1, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::NoKey, block);
      w->reader->Refresh();
      auto it = w->reader->lower_bound(0, key);
      found = it != w->reader->end(0) && (*it)->GetBlockNumber() == block;
    } catch (DWORD) {
    }
    std::lock_guard<std::mutex> g(w->lock);
    w->seen.emplace_back(block, found);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return seen.size();
  }
};

TEST_F(KvhostCom, EachObjectIsOneProxyWhileHeldAndAnswersWhatTheHostKeeps) {
  // The system's identity is the host's system number.
  Ref<ISystemIdentity> identity;
  ASSERT_EQ(system->GetIdentity(&identity), S_OK);
  LONG id = 0;
  EXPECT_EQ(identity->GetSystemID(&id), S_OK);
  EXPECT_EQ(DWORD(id), SystemNumberOnDisk(data));

  // The volume reached four ways is one object; its set two ways too.
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->GetVolumeSets(&array), S_OK);
  std::vector<IVolumeSet*> sets = Elements<IVolumeSet>(array, IID_IVolumeSet);
  ASSERT_EQ(sets.size(), 1u);
  Ref<IVolumeSet> set(sets[0]);
  Ref<IVolumeSet> setOfVolume;
  ASSERT_EQ(volume->GetVolumeSet(&setOfVolume), S_OK);
  EXPECT_EQ(setOfVolume.get(), set.get());
  ASSERT_EQ(set->GetVolumes(&array), S_OK);
  std::vector<IVolume*> members = Elements<IVolume>(array, IID_IVolume);
  ASSERT_EQ(members.size(), 1u);
  Ref<IVolume> member(members[0]);
  EXPECT_EQ(member.get(), volume.get());
  BSTR text = nullptr;
  ASSERT_EQ(volume->GetIdentifier(&text), S_OK);
  const std::u16string volumeId = Take(text);
  ASSERT_EQ(system->FindVolumes(CComBSTR(volumeId), &array), S_OK);
  std::vector<IVolume*> found = Elements<IVolume>(array, IID_IVolume);
  ASSERT_EQ(found.size(), 1u);
  Ref<IVolume> byId(found[0]);
  EXPECT_EQ(byId.get(), volume.get());
  ASSERT_EQ(set->GetIdentifier(&text), S_OK);
  const std::u16string setId = Take(text);
  EXPECT_EQ(setId, volumeId.substr(0, 17));
  ASSERT_EQ(system->FindVolumeSets(CComBSTR(setId), &array), S_OK);
  EXPECT_EQ(Count<IVolumeSet>(array, IID_IVolumeSet), 1u);
  for (const char16_t* unknown : {u"00000000-00000000-00000000", u""}) {
    ASSERT_EQ(system->FindVolumes(CComBSTR(unknown), &array), S_OK);
    EXPECT_EQ(Count<IVolume>(array, IID_IVolume), 0u);
    ASSERT_EQ(system->FindVolumeSets(CComBSTR(unknown), &array), S_OK);
    EXPECT_EQ(Count<IVolumeSet>(array, IID_IVolumeSet), 0u);
  }
  Ref<IVolumeSet> none;
  EXPECT_EQ(system->GetVolumeSetById(CComBSTR(u"12345678-00000009"), &none), KV_E_NOT_FOUND);

  // Flags, busy, enabled and the store's kind of a volume this host writes.
  VARIANT_BOOL flag = VARIANT_FALSE;
  EXPECT_EQ(volume->GetEnabled(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(volume->GetBusy(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  Ref<IDispatch> properties;
  ASSERT_EQ(volume->GetProperties(&properties), S_OK);
  Ref<IDevice> device;
  ASSERT_EQ(properties->QueryInterface(IID_IDevice, reinterpret_cast<void**>(&device)), S_OK);
  LONG type = 0;
  EXPECT_EQ(device->GetTypeCode(&type), S_OK);
  EXPECT_EQ(type, KV_TYPE_OBJECT_STORAGE);
  EXPECT_EQ(device->GetFlagA(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(device->GetFlagB(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(device->RescanMedia(0), E_NOTIMPL);

  // The devices: the endpoints (moto's, and any other the test run set up), of object storage; a
  // rescan that finds nothing new is no error.
  ASSERT_EQ(system->GetDevices(&array), S_OK);
  std::vector<IDevice*> devices = Elements<IDevice>(array, IID_IDevice);
  ASSERT_GE(devices.size(), 1u);
  for (IDevice* endpoint : devices) {
    EXPECT_EQ(endpoint->GetTypeCode(&type), S_OK);
    EXPECT_EQ(type, KV_TYPE_OBJECT_STORAGE);
    EXPECT_EQ(endpoint->RescanMedia(0), S_OK);
    endpoint->Release();
  }

  // Named properties of an empty catalogue, then of one with records.
  struct Case {
    const char16_t* name;
    HRESULT result;
    VARTYPE vt;
    ULONGLONG value;
  };
  const Case empty[] = {
      {u"LastBlockInCatalogue", S_OK, VT_EMPTY, 0},    {u"FirstBlockInCatalogue", S_OK, VT_UI8, 1},
      {u"AnchorPoint", S_OK, VT_EMPTY, 0},             {u"ImportMetadataRestartRecord", S_OK, VT_EMPTY, 0},
      {u"lastblockincatalogue", S_OK, VT_EMPTY, 0},    {u"NoSuchProperty", DISP_E_UNKNOWNNAME, VT_EMPTY, 0},
  };
  for (const Case& c : empty) {
    HRESULT hr = E_FAIL;
    const Property p = Named(volume.get(), c.name, &hr);
    EXPECT_EQ(hr, c.result) << CString(c.name).ToUtf8();
    EXPECT_EQ(p.vt, c.vt) << CString(c.name).ToUtf8();
    EXPECT_EQ(p.value, c.value) << CString(c.name).ToUtf8();
  }
  CKVServiceInterface client;
  Watcher watcher;
  CCatalogueFileList reader;
  ASSERT_EQ(reader.Attach(client, identifier), 0u);
  watcher.reader = &reader;
  ASSERT_TRUE(client.RegisterCallback(identifier, &watcher, &Watcher::Take)) << GetLastError();
  CCatalogueRequest a = Record(CatalogueRecordType::Archive, u"0/docs/a.txt");
  a.FileSize = a.FragmentFileSize = 5;
  a.Generation = 1;
  a.Version = 2;
  ASSERT_TRUE(a.Send(client)) << GetLastError();
  ASSERT_TRUE(Record(CatalogueRecordType::CreateDirectory, u"made").Send(client)) << GetLastError();
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (watcher.Count() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(watcher.Count(), 2u);
  const ULONGLONG first = watcher.seen[0].first, last = watcher.seen[1].first;
  EXPECT_EQ(Named(volume.get(), u"FirstBlockInCatalogue").value, first);
  const Property next = Named(volume.get(), u"LastBlockInCatalogue");
  EXPECT_EQ(next.vt, VT_UI8);
  EXPECT_EQ(next.value, last + 1);

  // The file of the archive record: complete, not being written; its versions and no others.
  Ref<IFile> file;
  ASSERT_EQ(system->FindFile(CComBSTR(u"0/docs/a.txt"), 0, &file), S_OK);
  Ref<IFragment> fragment;
  ASSERT_EQ(file->GetFragment(1, 2, 0, &fragment), S_OK);
  EXPECT_EQ(fragment->GetComplete(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  Ref<IFragment> missing;
  EXPECT_EQ(file->GetFragment(1, 3, 0, &missing), KV_E_NO_ENTRY);
  EXPECT_EQ(file->GetFragment(2, 1, 0, &missing), KV_E_NO_ENTRY);
  Ref<IActiveFile> active;
  ASSERT_EQ(file->QueryInterface(IID_IActiveFile, reinterpret_cast<void**>(&active)), S_OK);
  flag = VARIANT_TRUE;
  EXPECT_EQ(active->GetActive(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  Ref<IFile> nothing;
  EXPECT_EQ(system->FindFile(CComBSTR(u"0/docs/none.txt"), 0, &nothing), KV_E_NO_ENTRY);
  EXPECT_EQ(system->FindFile(CComBSTR(u"docs/a.txt"), 0, &nothing), KV_E_NO_ENTRY);

  // The cartridge: its information block names the volume; the catalogue-state command answers
  // a catalogue that is up to date with the store, and refuses what is not that command.
  ASSERT_EQ(volume->GetCartridges(&array), S_OK);
  std::vector<ICartridge*> cartridges = Elements<ICartridge>(array, IID_ICartridge);
  ASSERT_EQ(cartridges.size(), 1u);
  Ref<ICartridge> cartridge(cartridges[0]);
  Ref<ICommandInterface> command;
  ASSERT_EQ(cartridge->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command)), S_OK);
  BYTE information[KV_CARTRIDGE_INFORMATION_SIZE];
  EXPECT_EQ(command->GetInformation(information, 100), E_INVALIDARG);
  ASSERT_EQ(command->GetInformation(information, sizeof information), S_OK);
  EXPECT_EQ(kv::GetU64(information), identifier);
  BYTE request[16], reply[12];
  auto ask = [&](ULONGLONG who, DWORD a11, DWORD a1024, DWORD code = KV_COMMAND_CATALOGUE_STATE,
                 DWORD replyLength = 12) {
    kv::PutU64(request, who);
    kv::PutU32(request + 8, a11);
    kv::PutU32(request + 12, a1024);
    std::fill(std::begin(reply), std::end(reply), BYTE(0xEE));
    return command->ExecuteCommand(code, request, sizeof request, reply, replyLength);
  };
  EXPECT_EQ(ask(identifier, 11, 1024), S_OK);
  EXPECT_EQ(kv::GetU32(reply + 4), 0u);
  EXPECT_EQ(ask(identifier + 1, 11, 1024), E_INVALIDARG);
  EXPECT_EQ(ask(identifier, 12, 1024), E_INVALIDARG);
  EXPECT_EQ(ask(identifier, 11, 1024, KV_COMMAND_CATALOGUE_STATE, 8), E_INVALIDARG);
  EXPECT_EQ(ask(identifier, 11, 1024, 602341), E_NOTIMPL);

  // Names: the volume's is the host's; a taken or unusable one is refused; the set's and the
  // cartridge's are kept by the host and outlive it.
  EXPECT_EQ(volume->SetName(CComBSTR(u"")), E_INVALIDARG);
  EXPECT_EQ(volume->SetName(CComBSTR(u"a/b")), E_INVALIDARG);
  EXPECT_EQ(volume->SetName(CComBSTR(u".")), E_INVALIDARG);
  EXPECT_EQ(volume->SetName(CComBSTR(u"..")), E_INVALIDARG);
  EXPECT_EQ(volume->SetName(CComBSTR(u"renamed")), S_OK);
  ASSERT_EQ(volume->GetName(&text), S_OK);
  EXPECT_EQ(Take(text), u"renamed");
  EXPECT_EQ(set->SetName(CComBSTR(u"Photos set")), S_OK);
  EXPECT_EQ(set->SetName(CComBSTR(u"tab\there")), E_INVALIDARG);
  EXPECT_EQ(cartridge->SetName(CComBSTR(u"Tape 7")), S_OK);
  ASSERT_EQ(StopServe(), 0);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_EQ(set->GetName(&text), S_OK);
  EXPECT_EQ(Take(text), u"Photos set");
  ASSERT_EQ(cartridge->GetName(&text), S_OK);
  EXPECT_EQ(Take(text), u"Tape 7");
  ASSERT_EQ(volume->GetName(&text), S_OK);
  EXPECT_EQ(Take(text), u"renamed");
  client.UnregisterCallback(identifier, &watcher, &Watcher::Take);
}

TEST_F(KvhostCom, EventsReachTheirSinksInOrderUntilTakenBackAlsoAcrossARestart) {
  Ref<IVolumeSet> set;
  ASSERT_EQ(volume->GetVolumeSet(&set), S_OK);
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(volume->GetCartridges(&array), S_OK);
  std::vector<ICartridge*> cartridges = Elements<ICartridge>(array, IID_ICartridge);
  ASSERT_EQ(cartridges.size(), 1u);
  Ref<ICartridge> cartridge(cartridges[0]);

  // A sink that does not answer the event interface, and an interface the source does not fire.
  CSink& wrong = systemSink;
  HRESULT hr = S_OK;
  EXPECT_EQ(Advise(volume.get(), DIID__IVolumeEvents, &wrong, &hr), 0u);
  EXPECT_EQ(hr, CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(Advise(volume.get(), DIID__ICartridgeEvents, &volumeSink, &hr), 0u);
  EXPECT_EQ(hr, CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Unadvise(volume.get(), DIID__IVolumeEvents, 12345), CONNECT_E_NOCONNECTION);

  const DWORD cookie = Advise(volume.get(), DIID__IVolumeEvents, &volumeSink, &hr);
  ASSERT_NE(cookie, 0u) << std::hex << hr;
  ASSERT_NE(Advised(set.get(), DIID__IVolumeSetEvents, &setSink), 0u);
  ASSERT_NE(Advised(cartridge.get(), DIID__ICartridgeEvents, &cartridgeSink), 0u);

  // Each change tells its own source's sinks, in the order made; a call that changes nothing
  // tells nobody.
  EXPECT_EQ(volume->SetBusy(VARIANT_TRUE), S_OK);
  EXPECT_EQ(volume->SetBusy(VARIANT_TRUE), S_OK);
  EXPECT_EQ(volume->SetName(CComBSTR(u"v2")), S_OK);
  EXPECT_EQ(volume->SetBusy(VARIANT_FALSE), S_OK);
  EXPECT_EQ(set->SetName(CComBSTR(u"Set A")), S_OK);
  EXPECT_EQ(cartridge->SetName(CComBSTR(u"Tape A")), S_OK);
  std::vector<CSink::Got> got = volumeSink.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_EQ(g.id, KV_DISPID_CHANGED);
    EXPECT_EQ(g.argument, static_cast<IDispatch*>(volume.get()));
  }
  ASSERT_EQ(setSink.WaitFor(1).size(), 1u);
  EXPECT_EQ(setSink.WaitFor(1)[0].argument, static_cast<IDispatch*>(set.get()));
  ASSERT_EQ(cartridgeSink.WaitFor(1).size(), 1u);
  EXPECT_EQ(cartridgeSink.WaitFor(1)[0].argument, static_cast<IDispatch*>(cartridge.get()));

  // The host goes and comes back: the sink is advised again by itself and hears the next change.
  ASSERT_EQ(StopServe(), 0);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const auto end = std::chrono::steady_clock::now() + kPatience;
  bool busy = true;
  while (volumeSink.Count() == 3 && std::chrono::steady_clock::now() < end) {
    // Until the sink is advised again a change goes unheard: the test changes the flag on.
    EXPECT_EQ(volume->SetBusy(busy ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    busy = !busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(volumeSink.Count(), 3u);

  // Taken back: no further events, and the sink is let go.
  EXPECT_EQ(Unadvise(volume.get(), DIID__IVolumeEvents, cookie), S_OK);
  EXPECT_EQ(Unadvise(volume.get(), DIID__IVolumeEvents, cookie), CONNECT_E_NOCONNECTION);
  const std::size_t before = volumeSink.Count();
  EXPECT_EQ(volume->SetName(CComBSTR(u"v3")), S_OK);
  EXPECT_EQ(set->SetName(CComBSTR(u"Set B")), S_OK);
  ASSERT_EQ(setSink.WaitFor(2).size(), 2u);  // the set's event, made after the volume's, came
  EXPECT_EQ(volumeSink.Count(), before);
  EXPECT_EQ(volumeSink.References(), 0);
}

TEST_F(KvhostCom, AContainerOfAnotherSiteBecomesAReplicaThatKeepsThatSitesBlocks) {
  ASSERT_NE(Advised(system, DIID__ISystemEvents, &systemSink), 0u);

  const std::string container = VolumeOfAnotherSite("a1");
  ASSERT_FALSE(container.empty());
  const std::u16string replicaName = CString::FromUtf8(container).GetString();

  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->GetVolumeSets(&array), S_OK);
  const std::size_t setsBefore = Count<IVolumeSet>(array, IID_IVolumeSet);
  ASSERT_EQ(system->GetDevices(&array), S_OK);
  for (IDevice* endpoint : Elements<IDevice>(array, IID_IDevice)) {
    EXPECT_EQ(endpoint->RescanMedia(0), S_OK);
    endpoint->Release();
  }
  std::vector<CSink::Got> got = systemSink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, KV_DISPID_VOLUME_SETS);
  EXPECT_EQ(got[0].argument, static_cast<IDispatch*>(system));
  ASSERT_EQ(system->GetVolumeSets(&array), S_OK);
  EXPECT_GT(Count<IVolumeSet>(array, IID_IVolumeSet), setsBefore);
  ASSERT_EQ(system->FindVolumes(CComBSTR(replicaName), &array), S_OK);
  std::vector<IVolume*> replicas = Elements<IVolume>(array, IID_IVolume);
  ASSERT_EQ(replicas.size(), 1u);
  Ref<IVolume> replica(replicas[0]);
  // Both volumes are number 1 of set 8 of their systems: they are told apart all the same.
  EXPECT_NE(GetVolumeIdentifier(replica.get()), identifier);

  // The replica: not this site's to write; its catalogue expects the first block.
  const ULONGLONG replicaId = GetVolumeIdentifier(replica.get());
  Ref<IDispatch> properties;
  ASSERT_EQ(replica->GetProperties(&properties), S_OK);
  Ref<IDevice> kind;
  ASSERT_EQ(properties->QueryInterface(IID_IDevice, reinterpret_cast<void**>(&kind)), S_OK);
  VARIANT_BOOL flag = VARIANT_TRUE;
  EXPECT_EQ(kind->GetFlagA(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(kind->GetFlagB(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(Named(replica.get(), u"LastBlockInCatalogue").vt, VT_EMPTY);
  EXPECT_EQ(Named(replica.get(), u"FirstBlockInCatalogue").value, 1u);

  // Records mirrored in keep the blocks they were made at; one at a block the catalogue already
  // passed is refused and changes nothing.
  CKVServiceInterface client;
  Watcher watcher;
  CCatalogueFileList reader;
  ASSERT_EQ(reader.Attach(client, replicaId), 0u);
  watcher.reader = &reader;
  ASSERT_TRUE(client.RegisterCallback(replicaId, &watcher, &Watcher::Take));
  CCatalogueRequest one = Record(CatalogueRecordType::CreateDirectory, u"d1", replicaId);
  one.BlockNumber = 1;
  ASSERT_TRUE(one.Send(client)) << GetLastError();
  CCatalogueRequest five = Record(CatalogueRecordType::CreateDirectory, u"d5", replicaId);
  five.BlockNumber = 5;
  ASSERT_TRUE(five.Send(client)) << GetLastError();
  CCatalogueRequest again = Record(CatalogueRecordType::CreateDirectory, u"d3", replicaId);
  again.BlockNumber = 3;
  EXPECT_FALSE(again.Send(client));
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (watcher.Count() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(watcher.Count(), 2u);
  EXPECT_EQ(watcher.seen[0], std::make_pair(ULONGLONG(1), true));
  EXPECT_EQ(watcher.seen[1], std::make_pair(ULONGLONG(5), true));
  EXPECT_EQ(Named(replica.get(), u"LastBlockInCatalogue").value, 6u);
  EXPECT_EQ(Named(replica.get(), u"FirstBlockInCatalogue").value, 1u);
  client.UnregisterCallback(replicaId, &watcher, &Watcher::Take);
}

TEST_F(KvhostCom, EveryNotifiedRecordIsAlreadyInTheCatalogueAReaderAttachedTo) {
  CKVServiceInterface client;
  Watcher watcher;
  CCatalogueFileList reader;
  // No such volume; then the volume's catalogue, found through the client.
  EXPECT_EQ(reader.Attach(client, identifier ^ 0x5555), ERROR_NOT_FOUND);
  ASSERT_EQ(reader.Attach(client, identifier), 0u);
  EXPECT_TRUE(reader.IsReadOnly());
  watcher.reader = &reader;
  ASSERT_TRUE(client.RegisterCallback(identifier, &watcher, &Watcher::Take));
  constexpr int kRecords = 40;
  std::thread sender([&] {
    CKVServiceInterface own;
    for (int i = 0; i < kRecords; ++i) {
      const std::u16string name = u"dir" + std::u16string(CString::FromUtf8(std::to_string(i)).GetString());
      EXPECT_TRUE(Record(CatalogueRecordType::CreateDirectory, name.c_str()).Send(own)) << GetLastError();
    }
  });
  sender.join();
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (watcher.Count() < kRecords && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(watcher.Count(), std::size_t(kRecords));
  for (const auto& [block, found] : watcher.seen) EXPECT_TRUE(found) << "block " << block;
  client.UnregisterCallback(identifier, &watcher, &Watcher::Take);
  EXPECT_EQ(reader.GetCount(0), ULONGLONG(kRecords));
}

// Notifications of one kind, as a subscriber of the services' client receives them.
struct Told {
  DWORD type = 0;
  std::mutex lock;
  std::vector<std::vector<BYTE>> records;
  static void Take(ULONGLONG, void* context, DWORD type, DWORD size, BYTE* record) {
    auto* told = static_cast<Told*>(context);
    if (type != told->type) return;
    std::lock_guard<std::mutex> g(told->lock);
    told->records.emplace_back(record, record + size);
  }
  std::vector<std::vector<BYTE>> WaitFor(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (records.size() >= n || std::chrono::steady_clock::now() > end) return records;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// The block the catalogue says it expects next is the one the next record gets, also after a
// record of a file of several blocks.
TEST_F(KvhostCom, TheBlockTheCatalogueExpectsNextIsTheNextRecordsBlock) {
  CKVServiceInterface client;
  Told told;
  told.type = 1;
  ASSERT_TRUE(client.RegisterCallback(identifier, &told, &Told::Take));
  struct Case {
    const char* what;
    ULONGLONG fileSize, fragmentSize;
  } cases[] = {
      {"a change-feed service's record: no fragment size", 7, 0},
      {"one fragment of several blocks", 23ull << 20, 23ull << 20},
      {"the second of two fragments", 40ull << 20, 24ull << 20},
      {"an empty file", 0, 0},
  };
  // An empty catalogue expects its first record where the first record lands.
  const Property firstExpected = Named(volume.get(), u"FirstBlockInCatalogue");
  EXPECT_EQ(Named(volume.get(), u"LastBlockInCatalogue").vt, VT_EMPTY);
  std::size_t sent = 0;
  for (const Case& c : cases) {
    CCatalogueRequest big = Record(CatalogueRecordType::Archive, u"0/big.bin");
    big.FileSize = big.FragmentFileSize = c.fileSize;
    big.FragmentSize = c.fragmentSize;
    big.Fragment = c.fragmentSize && c.fileSize > c.fragmentSize ? 1 : 0;
    ASSERT_TRUE(big.Send(client)) << c.what << ": " << GetLastError();
    const Property expected = Named(volume.get(), u"LastBlockInCatalogue");
    ASSERT_TRUE(Record(CatalogueRecordType::CreateDirectory, u"after").Send(client)) << GetLastError();
    sent += 2;
    const auto got = told.WaitFor(sent);
    ASSERT_EQ(got.size(), sent);
    EXPECT_EQ(expected.vt, VT_UI8) << c.what;
    EXPECT_EQ(expected.value, kv::GetU64(got.back().data() + 16)) << c.what;
    if (sent == 2) {
      EXPECT_EQ(firstExpected.value, kv::GetU64(got[0].data() + 16));
      EXPECT_EQ(Named(volume.get(), u"FirstBlockInCatalogue").value, kv::GetU64(got[0].data() + 16));
    }
  }
  client.UnregisterCallback(identifier, &told, &Told::Take);
}

// A volume that goes while the host serves: its subscribers are told (type 3, state 4), the
// sources of its set and of the system fire, and the COM API knows it no more. Its bucket stays,
// and a rescan finds the volume in it again.
TEST_F(KvhostCom, AForgottenVolumeIsToldGoneAndItsBucketIsFoundAgain) {
  if (::geteuid() == 0) {
    // The command runs as nobody: an administrator of the host through its group.
    ASSERT_EQ(StopServe(), 0);
    ::setenv("KORVANE_ADMIN_GROUP", std::to_string(kNobody).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartServe());
  }
  Ref<IVolumeSet> set;
  ASSERT_EQ(volume->GetVolumeSet(&set), S_OK);
  ASSERT_NE(Advised(set.get(), DIID__IVolumeSetEvents, &setSink), 0u);
  ASSERT_NE(Advised(system, DIID__ISystemEvents, &systemSink), 0u);
  CKVServiceInterface client;
  Told gone;
  gone.type = 3;
  ASSERT_TRUE(client.RegisterCallback(identifier, &gone, &Told::Take));
  BYTE input[8];
  kv::PutU64(input, identifier);
  EXPECT_FALSE(client.Request(0, KV_REQUEST_FORGET_VOLUME, input, 7, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // v1's bucket, as the host lists it.
  std::string bucket;
  for (const std::string& line : Lines(Kvhost({"volumes"}).out)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      fields.push_back(line.substr(at, tab - at));
    if (fields.size() > 3 && fields[0] == "v1") bucket = fields[3];
  }
  ASSERT_FALSE(bucket.empty());
  // The command finds the volume written by serve, and asks serve to forget it.
  const Result forgot = Kvhost({"forget", "v1"});
  ASSERT_EQ(forgot.exit, 0) << forgot.err;

  const auto got = gone.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_GE(got[0].size(), 32u);
  EXPECT_EQ(kv::GetU32(got[0].data()), 32u);
  EXPECT_EQ(kv::GetU32(got[0].data() + 4), 3u);
  EXPECT_EQ(kv::GetU64(got[0].data() + 8), identifier);
  EXPECT_EQ(kv::GetU32(got[0].data() + 16), 4u);
  ASSERT_EQ(systemSink.WaitFor(1).size(), 1u);
  EXPECT_EQ(systemSink.WaitFor(1)[0].id, KV_DISPID_VOLUME_SETS);
  ASSERT_EQ(setSink.WaitFor(1).size(), 1u);
  EXPECT_EQ(setSink.WaitFor(1)[0].id, KV_DISPID_CHANGED);
  Ref<IVolume> none;
  EXPECT_EQ(system->GetVolumeByName(CComBSTR(u"v1"), &none), KV_E_NOT_FOUND);
  EXPECT_FALSE(client.Request(0, KV_REQUEST_FORGET_VOLUME, input, 8, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_EQ(Kvhost({"forget", "v1"}).exit, 1);
  EXPECT_FALSE(Record(CatalogueRecordType::CreateDirectory, u"late").Send(client));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_TRUE(std::filesystem::is_empty(data + "/volumes"));

  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->GetDevices(&array), S_OK);
  for (IDevice* endpoint : Elements<IDevice>(array, IID_IDevice)) {
    EXPECT_EQ(endpoint->RescanMedia(0), S_OK);
    endpoint->Release();
  }
  // Found again, named after its bucket.
  const Result listed = Kvhost({"volumes"});
  EXPECT_NE(listed.out.find(bucket + "\tCore S3\tmoto-1\t" + bucket + "\t"), std::string::npos) << listed.out;
  client.UnregisterCallback(identifier, &gone, &Told::Take);
  // With no host serving, the command forgets it itself.
  ASSERT_EQ(StopServe(), 0);
  const Result again = Kvhost({"forget", bucket});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(Kvhost({"volumes"}).out.find("\t" + bucket + "\t"), std::string::npos);
}

// Volumes that other processes made while the host serves (one created, one recognised from a
// bucket of another site) are the host's after a rescan, under the names they were given.
TEST_F(KvhostCom, VolumesOtherProcessesMadeMeanwhileComeWithARescan) {
  const std::string container = VolumeOfAnotherSite("a1");
  ASSERT_FALSE(container.empty());
  Result r = Kvhost({"create-volume", "v2", "--type", "Core S3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"recognise", "--bucket", container});
  ASSERT_EQ(r.exit, 0) << r.err;
  Ref<IVolume> v2;
  EXPECT_EQ(system->GetVolumeByName(CComBSTR(u"v2"), &v2), KV_E_NOT_FOUND);
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->GetDevices(&array), S_OK);
  for (IDevice* endpoint : Elements<IDevice>(array, IID_IDevice)) {
    EXPECT_EQ(endpoint->RescanMedia(0), S_OK);
    endpoint->Release();
  }
  ASSERT_EQ(system->GetVolumeByName(CComBSTR(u"v2"), &v2), S_OK);
  ASSERT_EQ(system->FindVolumes(CComBSTR(CString::FromUtf8(container).GetString()), &array), S_OK);
  EXPECT_EQ(Count<IVolume>(array, IID_IVolume), 1u);
  // The host writes what it loaded: a catalogue request for the new volume lands.
  CKVServiceInterface client;
  EXPECT_TRUE(Record(CatalogueRecordType::CreateDirectory, u"d", GetVolumeIdentifier(v2.get())).Send(client))
      << GetLastError();
  // Each volume once, under its own state file.
  r = Kvhost({"volumes"});
  std::size_t v2Lines = 0, containerLines = 0;
  for (const std::string& line : Lines(r.out)) {
    v2Lines += line.rfind("v2\t", 0) == 0;
    containerLines += line.find("\t" + container + "\t") != std::string::npos;
  }
  EXPECT_EQ(v2Lines, 1u) << r.out;
  EXPECT_EQ(containerLines, 1u) << r.out;
}

TEST_F(KvhostCom, AMirrorAttachesToVolumesTheHostHas) {
  CKVServiceInterface client;
  BYTE input[8];
  struct Case {
    DWORD code;
    ULONGLONG volume;
    bool ok;
    DWORD error;
  };
  const Case cases[] = {
      {KV_REQUEST_MIRROR_DETACH, identifier, false, ERROR_NOT_FOUND},  // not attached
      {KV_REQUEST_MIRROR_ATTACH, identifier ^ 1, false, ERROR_NOT_FOUND},
      {KV_REQUEST_MIRROR_ATTACH, identifier, true, 0},
      {KV_REQUEST_MIRROR_ATTACH, identifier, true, 0},
      {KV_REQUEST_MIRROR_DETACH, identifier, true, 0},
      {KV_REQUEST_MIRROR_DETACH, identifier, true, 0},
      {KV_REQUEST_MIRROR_DETACH, identifier, false, ERROR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    kv::PutU64(input, c.volume);
    SetLastError(0);
    const BOOL ok = client.Request(0, c.code, input, sizeof input, nullptr, 0, nullptr);
    EXPECT_EQ(bool(ok), c.ok) << c.code << " " << c.volume;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.code;
    }
  }
  // Seven bytes are no volume identifier.
  EXPECT_FALSE(client.Request(0, KV_REQUEST_MIRROR_ATTACH, input, 7, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
