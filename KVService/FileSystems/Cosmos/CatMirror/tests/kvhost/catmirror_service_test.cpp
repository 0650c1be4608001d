// The sync service against a real kvhost serve (volumes in moto, records in an SQLite store):
// registration takes the names other sites gave, a local rename reaches the records through the
// volume's event, the archive service's notifications forget volumes, and the program itself
// installs, starts and stops as a service beside kvhost serve.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CatMirrorService.h"
#include "CosmosDB.h"
#include "LabelHandler.h"
#include "com_objects.h"
#include "service_fixture.h"

namespace {

using namespace hosttest;
using svc::CStatus;

// A failure with its inserts (the test has no message catalogue to format them with).
std::string Text(const CStatus& s) {
  if (s.Succeeded()) return "success";
  std::string text = s.GetError()->GetText().ToUtf8();
  for (DWORD i = 0; i < s.GetError()->GetParameterCount(); ++i) text += " | " + s.GetError()->GetParameter(i).ToUtf8();
  return text;
}
std::string Utf8(const std::u16string& s) { return CString(s).ToUtf8(); }

// The store is made with the account's key: every client of it must give the same one.
constexpr char16_t kKey[] = u"not-a-real-key-7f3a";
constexpr char16_t kAccounts[] = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts\\site";

class SyncOnKvhost : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    records = CString::FromUtf8("sqlite:" + folder + "/records.db");
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey account;
    ASSERT_EQ(account.Create(HKEY_LOCAL_MACHINE, kAccounts), ERROR_SUCCESS);
    account.SetStringValue(u"Endpoint", records.GetString());
    account.SetStringValue(u"AuthorizationKey", kKey);
    PrepareServe();
    SpawnedAreAdministrators();
  }

  // What another site (system 0000000A) wrote into the records collection.
  void StoreName(const CString& kind, const std::u16string& identifier, const CString& name) {
    catmirror::CCosmosDB other;
    ASSERT_EQ(Text(other.Connect(u"Records", u"0000000A", records, kKey, 16)), "success");
    ASSERT_EQ(Text(other.CreateCollection(400)), "success");
    const CString id(identifier);
    const CStatus s = kind == u"VolumeName"      ? other.UpdateVolumeRecord(id, name)
                      : kind == u"VolumeSetName" ? other.UpdateVolumeSetRecord(id, name)
                                                 : other.UpdateCartridgeRecord(id, name);
    ASSERT_EQ(Text(s), "success");
  }
  std::string StoredName(const CString& kind, const std::u16string& identifier) {
    catmirror::CLabelHandler labels;
    EXPECT_EQ(Text(labels.Connect(0x0B, records, kKey, 400)), "success");
    BSTR name = nullptr;
    EXPECT_EQ(Text(labels.GetObjectName(kind, CString(identifier), name)), "success");
    return Utf8(Take(name));
  }

  void TearDown() override {
    ::unsetenv("KORVANE_KEYSTORE");
    ServiceTest::TearDown();
  }

  // The account's key taken out of its plain value and kept, with a key store of the test's, by
  // `program` run as `shell` gives it ($0 the program, $1 `name`, $2 a file holding the key).
  void KeepKey(const std::string& program, const std::string& shell, const std::string& name) {
    ::setenv("KORVANE_KEYSTORE", (folder + "/keys").c_str(), 1);
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey account;
    ASSERT_EQ(account.Open(HKEY_LOCAL_MACHINE, kAccounts), ERROR_SUCCESS);
    ASSERT_EQ(account.DeleteValue(u"AuthorizationKey"), ERROR_SUCCESS);
    WriteFile(".key", Utf8(kKey) + "\n");
    const Result kept = Run({"/bin/sh", "-c", shell, program, name, folder + "/.key"});
    std::filesystem::remove(folder + "/.key");
    ASSERT_EQ(kept.exit, 0) << kept.err;
  }

  // Starts the program as systemd would and does not wait for it to say it runs.
  void SpawnService() {
    notify = Datagrams(folder + "/notify");
    syslog = Datagrams(folder + "/syslog");
    ::setenv("NOTIFY_SOCKET", (folder + "/notify").c_str(), 1);
    syslogSocket = folder + "/syslog";
    service = Spawn({CATMIRROR_BINARY}, folder + "/.service.out", folder + "/.service.err");
    syslogSocket.clear();
    ::unsetenv("NOTIFY_SOCKET");
  }

  CString records;
};

// A local volume (written here, object storage) with names another site gave it, its set and
// its cartridge; the service registers them as its set-up does.
class RegisteredVolume : public SyncOnKvhost {
 protected:
  void SetUp() override {
    SyncOnKvhost::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    const Result made = Kvhost({"create-volume", "photos", "--type", "Core S3"});
    ASSERT_EQ(made.exit, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(StartServe());
    ASSERT_EQ(CreateSystem(&system.p), S_OK);
    ASSERT_EQ(system->GetVolumeByName(CComBSTR(u"photos"), &volume.p), S_OK);
    volumeId = GetVolumeIdentifier(volume.get());
    BSTR text = nullptr;
    ASSERT_EQ(volume->GetIdentifier(&text), S_OK);
    volumeText = Take(text);
    ASSERT_EQ(volume->GetVolumeSet(&set.p), S_OK);
    ASSERT_EQ(set->GetIdentifier(&text), S_OK);
    setText = Take(text);
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(volume->GetCartridges(&array), S_OK);
    std::vector<ICartridge*> cartridges = Elements<ICartridge>(array, IID_ICartridge);
    ASSERT_FALSE(cartridges.empty());
    cartridge.p = cartridges[0];
    for (std::size_t i = 1; i < cartridges.size(); ++i) cartridges[i]->Release();
    ASSERT_EQ(cartridge->GetIdentifier(&text), S_OK);
    cartridgeText = Take(text);

    StoreName(u"VolumeName", volumeText, u"Photos of site A");
    // A set renamed here fires its event, whose handler registers the set's volumes on a thread
    // of its own: only the test that looks at the set's name has it.
    if (NameTheSet()) StoreName(u"VolumeSetName", setText, u"Set of site A");
    StoreName(u"CartridgeName", cartridgeText, u"Cartridge of site A");

    // Starting a child points this process's registry elsewhere: back to the test's.
    kv::RegistrySetPath(folder + "/registry.db");
    app = std::make_unique<CCatMirrorService>();
    ASSERT_EQ(Text(app->ReadConfiguration()), "success");
    ASSERT_EQ(Text(app->ConnectLabelHandler()), "success");
    // The volume first: the set's rename fires its event, whose handler registers the set's
    // volumes for upload only, on a thread of its own.
    ASSERT_EQ(Text(app->RegisterVolume(volume.get(), true)), "success");
    ASSERT_EQ(Text(app->RegisterVolumeSet(set.get())), "success");
  }
  void TearDown() override {
    app.reset();
    Drop(cartridge);
    Drop(set);
    Drop(volume);
    Drop(system);
    ServiceTest::TearDown();
  }
  virtual bool NameTheSet() const { return false; }
  template <class I>
  static void Drop(Ref<I>& r) {
    if (r.p) r.p->Release();
    r.p = nullptr;
  }
  template <class I>
  std::string NameOf(I* object) {
    BSTR name = nullptr;
    EXPECT_EQ(object->GetName(&name), S_OK);
    return Utf8(Take(name));
  }
  // A notification record as the archive service sends it.
  static std::vector<BYTE> Notification(DWORD type, ULONGLONG id, DWORD state, DWORD size) {
    std::vector<BYTE> record(size, 0);
    std::memcpy(record.data(), &size, 4);
    std::memcpy(record.data() + 4, &type, 4);
    std::memcpy(record.data() + 8, &id, 8);
    if (size >= 20) std::memcpy(record.data() + 16, &state, 4);
    return record;
  }

  Ref<ISystem> system;
  Ref<IVolume> volume;
  Ref<IVolumeSet> set;
  Ref<ICartridge> cartridge;
  ULONGLONG volumeId = 0;
  std::u16string volumeText, setText, cartridgeText;
  std::unique_ptr<CCatMirrorService> app;
};

class RegisteredVolumeAndSet : public RegisteredVolume {
 protected:
  bool NameTheSet() const override { return true; }
};

TEST_F(RegisteredVolumeAndSet, NamesOtherSitesGaveReplaceTheLocalOnesAndTheVolumeIsQueuedBothWays) {
  EXPECT_EQ(NameOf(volume.get()), "Photos of site A");
  EXPECT_EQ(NameOf(set.get()), "Set of site A");
  EXPECT_EQ(NameOf(cartridge.get()), "Cartridge of site A");
  EXPECT_EQ(app->TableVolumeName(volumeId).ToUtf8(), "Photos of site A");
  EXPECT_TRUE(app->GetUploadQueue().IsRegistered(volumeId)) << "a volume this site writes is uploaded";
  EXPECT_TRUE(app->GetDownloadQueue().IsRegistered(volumeId)) << "found at set-up, on object storage";
  EXPECT_EQ(app->GetUploadQueue().PendingCount(), 1u) << "every registration starts with one pass";

  Ref<ICartridge> found(app->FindCartridge(CString(cartridgeText)));
  EXPECT_EQ(found.get(), cartridge.get());
  EXPECT_EQ(app->FindCartridge(u"00000000-00000000-00000000-9"), nullptr);

  // Registered again (a later volume-set event): nothing changes, nothing is queued twice.
  ASSERT_EQ(Text(app->RegisterVolume(volume.get(), false)), "success");
  EXPECT_EQ(app->GetUploadQueue().PendingCount(), 1u);
}

TEST_F(RegisteredVolume, ALocalRenameReachesTheRecordsThroughTheVolumesEvent) {
  ASSERT_EQ(volume->SetName(CComBSTR(u"Photos renamed here")), S_OK);
  ASSERT_EQ(cartridge->SetName(CComBSTR(u"Cartridge renamed here")), S_OK);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((StoredName(u"VolumeName", volumeText) != "Photos renamed here" ||
          StoredName(u"CartridgeName", cartridgeText) != "Cartridge renamed here") &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(StoredName(u"VolumeName", volumeText), "Photos renamed here");
  EXPECT_EQ(StoredName(u"CartridgeName", cartridgeText), "Cartridge renamed here");
  EXPECT_EQ(app->TableVolumeName(volumeId).ToUtf8(), "Photos renamed here");
}

TEST_F(RegisteredVolume, EventsWithoutTheirObject) {
  DISPPARAMS none;
  EXPECT_EQ(app->OnVolumeSetEvent(KV_DISPID_CHANGED, &none), E_INVALIDARG);
  EXPECT_EQ(app->OnSystemEvent(KV_DISPID_VOLUME_SETS, &none), E_INVALIDARG);
  EXPECT_EQ(app->OnVolumeEvent(KV_DISPID_CHANGED, &none), S_OK);
  EXPECT_EQ(app->OnCartridgeEvent(KV_DISPID_CHANGED, &none), S_OK);
}

TEST_F(RegisteredVolume, TheSystemEventRegistersNewSetsAndForgetsGoneOnes) {
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_DISPATCH;
  argument.pdispVal = system.get();
  DISPPARAMS parameters;
  parameters.rgvarg = &argument;
  parameters.cArgs = 1;
  EXPECT_EQ(app->OnSystemEvent(KV_DISPID_VOLUME_SETS, &parameters), S_OK);
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(system->GetVolumeSets(&array), S_OK);
  const std::vector<IVolumeSet*> sets = Elements<IVolumeSet>(array, IID_IVolumeSet);
  EXPECT_EQ(app->VolumeSetCount(), sets.size());
  for (IVolumeSet* s : sets) s->Release();
}

TEST_F(RegisteredVolume, OnlyAGoneNotificationOfAKnownVolumeForgetsIt) {
  struct Case {
    const char* what;
    DWORD type;
    ULONGLONG id;
    DWORD state, size;
    bool forgotten;
  } const cases[] = {
      {"state 3", 3, volumeId, 3, 32, false},
      {"gone, record too short", 3, volumeId, 4, 31, false},
      {"gone, another volume", 3, volumeId + 1, 4, 32, false},
      {"connection lost", svc::KV_NOTIFY_CONNECTION_LOST, volumeId, 4, 32, false},
      {"gone", 3, volumeId, 4, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> record = Notification(c.type, c.id, c.state, c.size);
    app->OnNotification(c.id, c.type, c.size, record.data());
    EXPECT_EQ(app->GetUploadQueue().IsRegistered(volumeId), !c.forgotten);
    EXPECT_EQ(app->GetDownloadQueue().IsRegistered(volumeId), !c.forgotten);
    EXPECT_EQ(app->TableVolumeName(volumeId).IsEmpty(), c.forgotten);
  }
  // Seen again (a volume-set event), it is registered for upload only, with a new worker.
  ASSERT_EQ(Text(app->RegisterVolume(volume.get(), false)), "success");
  EXPECT_TRUE(app->GetUploadQueue().IsRegistered(volumeId));
  EXPECT_FALSE(app->GetDownloadQueue().IsRegistered(volumeId));
}

// The program as systemd runs it, beside kvhost serve and an SQLite records store, with a volume
// this site writes (so an upload and a download pass run at start): its unit passes systemd's
// checker, it starts, says it is ready, and a SIGTERM stops it cleanly, every task waited for,
// with no error logged and the key in no log.
TEST_F(SyncOnKvhost, TheProgramInstallsStartsAndStopsCleanly) {
  if (std::system("command -v systemd-analyze >/dev/null") == 0)
    ExpectInstalledUnit(CATMIRROR_BINARY, "KVSyncService", "CAP_DAC_READ_SEARCH");
  if (!MotoHost().empty()) {
    WriteEndpoint(MotoHost(), "moto-1");
    const Result made = Kvhost({"create-volume", "photos", "--type", "Core S3"});
    ASSERT_EQ(made.exit, 0) << made.err;
  }
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(StartService(CATMIRROR_BINARY, u"\\\\.\\pipe\\Korvane.KVSyncService"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Running()) << Diagnostics();
  ::kill(service, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(service, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the stop does not end: " << Diagnostics();
    Events();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Diagnostics();
  const std::string said = Diagnostics();
  EXPECT_EQ(said.find("not-a-real-key-7f3a"), std::string::npos) << said;
  EXPECT_TRUE(EventsWith("type=\"error\"").empty()) << said;
}

// A key protected with `kvreg protect` (as DocTool reads it, and as the README offers it) is the
// account's key: the service opens the records store with it and runs.
TEST_F(SyncOnKvhost, AKeyProtectedWithKvregIsTheKey) {
  ASSERT_NO_FATAL_FAILURE(KeepKey(KVREG_BINARY, "exec \"$0\" protect \"$1\" AuthorizationKey < \"$2\"",
                                  "HKLM\\" + Utf8(kAccounts)));
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(StartService(CATMIRROR_BINARY, u"\\\\.\\pipe\\Korvane.KVSyncService"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Running()) << Diagnostics();
  EXPECT_TRUE(EventsWith("type=\"error\"").empty()) << Diagnostics();
  // The store was made with that key: it opens with it.
  catmirror::CCosmosDB other;
  EXPECT_EQ(Text(other.Connect(u"Records", u"0000000A", records, kKey, 16)), "success");
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// The key kept by kvhost serve, which cannot unseal it (it runs with another key store): the
// service ends with an error that names the secret and the key store, not a bare number.
TEST_F(SyncOnKvhost, AKeyKvhostCannotUnsealIsNamed) {
  const std::string secret = "Korvane Sync Service\\CosmosDB Accounts\\site\\AuthorizationKey";
  ASSERT_NO_FATAL_FAILURE(KeepKey(KVHOST_BINARY, "exec \"$0\" secret set \"$1\" < \"$2\"", secret));
  const std::string typo = folder + "/keys-typo";
  ::setenv("KORVANE_KEYSTORE", typo.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(StartService(CATMIRROR_BINARY, u"\\\\.\\pipe\\Korvane.KVSyncService"));
  EXPECT_EQ(WaitForEnd(), 1) << Diagnostics();
  EXPECT_TRUE(WaitForEvents("The archive service cannot unseal the secret \"" + secret +
                            "\" (0x80090016): there is no machine key \"Korvane Service\" in the key store " + typo))
      << Diagnostics();
}

TEST_F(SyncOnKvhost, WithoutAnAccountTheProgramSaysSoAndEnds) {
  kv::RegistrySetPath(folder + "/registry.db");
  CRegKey accounts;
  ASSERT_EQ(accounts.Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane Sync Service"), ERROR_SUCCESS);
  ASSERT_EQ(accounts.RecurseDeleteKey(u"CosmosDB Accounts"), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  SpawnService();
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(service, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
    Events();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_TRUE(WaitForEvents("No records account is configured for Korvane Sync Service")) << Diagnostics();
}

}  // namespace
