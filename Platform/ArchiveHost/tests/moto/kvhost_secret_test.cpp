// Secrets kept by kvhost for the services, as a service meets them: stored with `kvhost secret
// set` (the value on standard input), asked for over the archive-service socket by the services'
// secret reader, refused to a client that is no administrator, and in no output of kvhost. Also
// the foreign volumes of the Amazon type, which the CloudTrail service finds in the set
// "FFFFFFFF-00000004".
#include <grp.h>

#include <set>

#include "ArchiveHost.h"
#include "ComApi.h"
#include "LibService/EncryptedSecret.h"
#include "Win/Registry.h"
#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

const char kSecretName[] = "Korvane PailTide\\Bucket\\SecretKey";
const char kSecretValue[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY";

class KvhostSecret : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    PrepareServe();
    registry = folder + "/registry.db";
    ::setenv("KORVANE_REGISTRY", registry.c_str(), 1);
    ::setenv("KORVANE_KEYSTORE", (folder + "/keys").c_str(), 1);
  }
  void TearDown() override {
    KvhostTest::TearDown();
    ::unsetenv("KORVANE_KEYSTORE");
  }
  // `kvhost secret set NAME` with the value on its standard input.
  Result SetSecret(const std::string& name, const std::string& value) {
    WriteFile(".value", value);
    const Result r = Run({"/bin/sh", "-c", std::string("exec \"$0\" secret set \"$1\" < \"$2\""), KVHOST_BINARY, name,
                          folder + "/.value"});
    std::filesystem::remove(folder + "/.value");
    return r;
  }
  svc::CStatus Ask(const std::string& name, CString& text) {
    kv::RegistrySetPath(registry);
    return svc::GetEncryptedSecret(CString::FromUtf8(name), text);
  }
  std::string registry;
};

TEST_F(KvhostSecret, AServiceGetsTheSecretKvhostKeeps) {
  const Result set = SetSecret(kSecretName, std::string(kSecretValue) + "\n");
  ASSERT_EQ(set.exit, 0) << set.err;
  // The first secret makes the registry and the machine key, which is said; the secret itself is
  // never echoed.
  EXPECT_EQ(set.out + set.err, "kvhost: note: made the registry " + registry +
                                   "\nkvhost: note: made the machine key \"Korvane Service\" in the key store " +
                                   folder + "/keys: values protected with another key store open only with that one\n");
  // The registry holds it protected: not one byte of it in clear, in either encoding.
  const std::string stored = ReadAll(registry);
  EXPECT_EQ(stored.find(kSecretValue), std::string::npos);
  std::string wide;
  for (const char c : std::string(kSecretValue)) wide += std::string{c, '\0'};
  EXPECT_EQ(stored.find(wide), std::string::npos);
  CString wrapped;
  ASSERT_TRUE(svc::WrapAuthorizationKey(CString(u"c2VjcmV0IGtleSBieXRlcw=="), wrapped));
  ASSERT_EQ(SetSecret("wrapped", wrapped.ToUtf8()).exit, 0);
  ASSERT_NO_FATAL_FAILURE(StartServe());

  struct Case {
    std::string name;
    std::string expected;  // "keep": the caller's text stays
  } cases[] = {
      {kSecretName, kSecretValue},
      // Kept protected once more: the service gets the inner value.
      {"wrapped", "c2VjcmV0IGtleSBieXRlcw=="},
      // Not kept: success with the caller's text unchanged.
      {"Korvane PailTide\\Bucket\\Other", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CString text(u"keep");
    svc::CStatus s = Ask(c.name, text);
    ASSERT_TRUE(s.Succeeded()) << std::hex << s.GetError()->GetHRESULT() << " " << s.GetError()->GetText().ToUtf8() << ReadAll(folder + "/.serve.err");
    EXPECT_EQ(text.ToUtf8(), c.expected);
  }

  // Both sides read the reply key from the same setting: a site's own key works end to end.
  {
    CRegKey k;
    kv::RegistrySetPath(registry);
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, svc::SecretKeysPath), 0);
    k.SetStringValue(svc::ReplyKeySetting, u"00112233445566778899aabbccddeeff");
  }
  CString text;
  ASSERT_TRUE(Ask(kSecretName, text).Succeeded());
  EXPECT_EQ(text.ToUtf8(), kSecretValue);

  StopServe();
  EXPECT_EQ(ReadAll(folder + "/.serve.out").find(kSecretValue), std::string::npos);
  EXPECT_EQ(ReadAll(folder + "/.serve.err").find(kSecretValue), std::string::npos);
}

// A key store without the machine key that sealed the secret (serve started with a mistyped
// KORVANE_KEYSTORE, or by sudo without -E) refuses the service, and serve says which secret and
// why: it is neither a secret that is not kept nor a file that ended early. Reading makes no key
// store.
TEST_F(KvhostSecret, ASecretTheKeyStoreCannotUnsealIsRefusedWithWhy) {
  ASSERT_EQ(SetSecret(kSecretName, kSecretValue).exit, 0);
  const std::string typo = folder + "/keys-typo";
  ::setenv("KORVANE_KEYSTORE", typo.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  CString text(u"keep");
  // The service's own status says it too: the secret it asked for and the key store it would be
  // in, not only the key store's number.
  const svc::CStatus s = Ask(kSecretName, text);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetError()->GetMessageId(), svc::MSG_SECRET_NOT_UNSEALED);
  EXPECT_EQ(s.GetError()->GetParameter(0).ToUtf8(), kSecretName);
  EXPECT_EQ(s.GetError()->GetParameter(1).ToUtf8(), "0x80090016");
  EXPECT_EQ(s.GetError()->GetParameter(2).ToUtf8().rfind(
                "there is no machine key \"Korvane Service\" in the key store " + typo + " (", 0),
            0u)
      << s.GetError()->GetParameter(2).ToUtf8();
  EXPECT_EQ(text, CString(u"keep"));
  StopServe();
  const std::string err = ReadAll(folder + "/.serve.err");
  EXPECT_NE(err.find("kvhost: the secret \"" + std::string(kSecretName) +
                     "\" could not be answered: 0x80090016: the protected value " + kSecretName +
                     " cannot be unsealed: there is no machine key \"Korvane Service\" in the key store " + typo),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(kSecretValue), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(typo));
}

TEST_F(KvhostSecret, RefusedToAClientThatIsNoAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(SetSecret(kSecretName, kSecretValue).exit, 0);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(10);
    CString text(u"keep");
    svc::CStatus s = Ask(kSecretName, text);
    if (s.Succeeded()) _exit(11);
    if (s.GetError()->GetHRESULT() != E_ACCESSDENIED) _exit(12);
    _exit(text == CString(u"keep") ? 0 : 13);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 answered, 12 another error, 13 text changed";
}

TEST_F(KvhostSecret, BadNamesAndValuesAreRefused) {
  // Names that do not fit the request fail before anything is sent: no server runs here.
  CString text(u"keep");
  svc::CStatus s = Ask(std::string(260, 'n'), text);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), ERROR_INSUFFICIENT_BUFFER);
  // 259 characters fit, and reach the (absent) archive service.
  s = Ask(std::string(259, 'n'), text);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetError()->GetHRESULT(), HRESULT_FROM_WIN32(ERROR_NOT_READY));
  EXPECT_EQ(text, CString(u"keep"));

  struct Case {
    std::string name, value;
  } refused[] = {{"empty", "\n"},
                 {std::string(260, 'n'), "v"},
                 {"long", std::string(129, 'v')},
                 {"empty\\\\part", "v"},
                 {"trailing\\", "v"}};
  for (const auto& c : refused) {
    const Result r = SetSecret(c.name, c.value);
    EXPECT_EQ(r.exit, 2) << c.name;
    EXPECT_NE(r.err.find("0xC000000D"), std::string::npos) << r.err;
  }
  EXPECT_EQ(SetSecret("longest", std::string(128, 'v')).exit, 0);
  EXPECT_EQ(Kvhost({"secret", "delete", "longest"}).exit, 0);
  EXPECT_EQ(Kvhost({"secret", "delete", "longest"}).exit, 1);
  EXPECT_EQ(Kvhost({"secret", "show", "x"}).exit, 2);
}

// Buckets the Amazon type finds but did not write are the foreign volumes of its set 4, which the
// COM API names "FFFFFFFF-00000004" (the host keeps them as "00000000-00000004-...").
TEST_F(KvhostSecret, ForeignAmazonBucketsAreTheVolumesOfTheirSet) {
  if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
  kv::RegistrySetPath(registry);
  pwtest::WriteProviderEndpoint(u"A", u"E1", u"Amazon", MotoHost(), "amazon-1");
  CAWSEndpoint endpoint(pwtest::MotoConfig());
  const std::string bucket = pwtest::UniqueBucketName("foreign");
  auto handle = pwtest::BucketHandle(endpoint, bucket);
  ASSERT_TRUE(handle->Create());
  const Result r = Kvhost({"recognise", "--bucket", bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\t00000000-00000004-"), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(StartServe());

  ISystem* system = nullptr;
  ASSERT_EQ(CreateSystem(&system), S_OK);
  IVolumeSet* set = nullptr;
  BSTR id = SysAllocString(KV_FOREIGN_S3_VOLUME_SET);
  EXPECT_EQ(system->GetVolumeSetById(id, &set), S_OK);
  SysFreeString(id);
  std::vector<std::string> media;
  if (set) {
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(set->GetVolumes(&array), S_OK);
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
    for (LONG i = low; i <= high; ++i) {
      IDispatch* element = nullptr;
      ASSERT_EQ(SafeArrayGetElement(array, &i, &element), S_OK);
      IVolume* volume = nullptr;
      ASSERT_EQ(element->QueryInterface(IID_IVolume, reinterpret_cast<void**>(&volume)), S_OK);
      element->Release();
      IMedium* medium = nullptr;
      BSTR name = nullptr;
      ASSERT_EQ(volume->GetMedium(&medium), S_OK);
      ASSERT_EQ(medium->GetName(&name), S_OK);
      media.push_back(CString(std::u16string(name, SysStringLen(name))).ToUtf8());
      SysFreeString(name);
      medium->Release();
      volume->Release();
    }
    SafeArrayDestroy(array);
    set->Release();
  }
  // The Azure set is another set.
  BSTR azure = SysAllocString(KV_FOREIGN_VOLUME_SET);
  IVolumeSet* other = nullptr;
  EXPECT_EQ(system->GetVolumeSetById(azure, &other), KV_E_NOT_FOUND);
  SysFreeString(azure);
  system->Release();
  EXPECT_EQ(media, std::vector<std::string>{bucket});
  pwtest::RemoveBucket(endpoint, *handle, bucket);
}

// Buckets made within one second are known by one number at first: each still becomes a
// volume of its own, recognised by one process after another.
TEST_F(KvhostSecret, ForeignBucketsMadeWithinOneSecondBecomeVolumesOfTheirOwn) {
  if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
  kv::RegistrySetPath(registry);
  pwtest::WriteProviderEndpoint(u"A", u"E1", u"Amazon", MotoHost(), "amazon-1");
  CAWSEndpoint endpoint(pwtest::MotoConfig());
  std::vector<std::pair<std::string, refcnt_ptr<CAWSEndpoint::CBucket>>> buckets;
  for (int i = 0; i < 3; ++i) {
    const std::string name = pwtest::UniqueBucketName("second");
    buckets.emplace_back(name, pwtest::BucketHandle(endpoint, name));
    ASSERT_TRUE(buckets.back().second->Create());
  }
  std::set<std::string> ids;
  for (const auto& [name, handle] : buckets) {
    const Result r = Kvhost({"recognise", "--bucket", name});
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::size_t at = r.out.find("\t00000000-00000004-");
    ASSERT_NE(at, std::string::npos) << r.out;
    ids.insert(Lines(r.out.substr(at + 1)).at(0));
  }
  EXPECT_EQ(ids.size(), buckets.size());
  const Result listed = Kvhost({"volumes"});
  EXPECT_EQ(Lines(listed.out).size(), buckets.size()) << listed.out;
  for (auto& [name, handle] : buckets) pwtest::RemoveBucket(endpoint, *handle, name);
}

}  // namespace
