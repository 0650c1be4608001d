// Providers read from the registry: endpoints with their settings, refused providers reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "PailWire/PailWire.h"
#include "Win/Registry.h"

namespace {

// The registry counts a string in bytes with its terminating null: the seven characters of "Core
// S3" are written as 16 bytes.
void SetText(HKEY key, const char16_t* name, const std::u16string& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * sizeof(char16_t)));
}

// Missing keys along the path are created too, but without values. On failure the test is marked
// as failed and the result is null.
HKEY Create(const char16_t* path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  return k;
}

}  // namespace

TEST(Providers, ReadFromTheRegistry) {
  const auto dir = std::filesystem::temp_directory_path() / ("pailwire-reg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Set before the first key is created, so that everything below goes into a registry file of
  // this process alone.
  kv::RegistrySetPath((dir / "registry.db").string());

  HKEY p = Create(u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\Alpha");
  SetText(p, u"Type Name", u"Core S3");
  RegCloseKey(p);
  HKEY e = Create(u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\Alpha\\0");
  SetText(e, u"Host", u"s3.example.net:9000");
  SetText(e, u"Region", u"eu-central-1");
  SetText(e, u"Serial", u"ALPHA-0");
  SetText(e, u"Addressing", u"virtual");
  SetText(e, u"Access Key Id", u"AKIDALPHA");
  SetText(e, u"Secret Access Key", u"not-to-be-seen");
  DWORD zero = 0;
  RegSetValueExW(e, u"Use TLS", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
  RegCloseKey(e);
  // A provider whose endpoint has no credentials is refused whole.
  HKEY q = Create(u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\Broken\\0");
  SetText(q, u"Host", u"nowhere");
  RegCloseKey(q);

  // A refused provider is no failure of the whole: the result is still 0, and "Broken" is left out
  // of the count and listed apart.
  ASSERT_EQ(CAWSProviders<0>::InitialiseProviders(), 0u);
  ASSERT_EQ(CAWSProviders<0>::CountProviders(), 1u);
  EXPECT_EQ(CAWSProviders<0>::CountEndpoints(0), 1u);
  // An index past the last provider gives 0, and the calls for refused providers give null, so
  // callers can count up until nothing comes back.
  EXPECT_EQ(CAWSProviders<0>::CountEndpoints(1), 0u);
  ASSERT_NE(CAWSProviders<0>::InvalidProvider(0), nullptr);
  EXPECT_EQ(CString(CAWSProviders<0>::InvalidProvider(0)), CString(u"Broken"));
  // Why, naming each value it lacks and the key they go in.
  EXPECT_EQ(CString(CAWSProviders<0>::InvalidProviderReason(0)).ToUtf8(),
            "no \"Type Name\" value (registry key HKLM\\Software\\Korvane\\Tessaline\\PailWire\\Providers\\Broken); "
            "endpoint 0: no \"Access Key Id\" value, no \"Secret Access Key\" value (registry key "
            "HKLM\\Software\\Korvane\\Tessaline\\PailWire\\Providers\\Broken\\0)");
  EXPECT_EQ(CAWSProviders<0>::InvalidProvider(1), nullptr);
  EXPECT_EQ(CAWSProviders<0>::InvalidProviderReason(1), nullptr);

  auto endpoint = CAWSProviders<0>::NewEndpoint(0, 0);
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(CAWSProviders<0>::NewEndpoint(0, 1));
  const CAWSEndpointConfig& c = endpoint->Config();
  EXPECT_EQ(c.host, "s3.example.net:9000");
  EXPECT_TRUE(c.virtualHosted);
  EXPECT_FALSE(c.useTls);
  // No value was written for this setting, so it shows the default: certificates are checked
  // unless configured otherwise.
  EXPECT_TRUE(c.verifyTls);
  EXPECT_TRUE(c.secretAccessKey.empty()) << "the secret stays in the signer";
  CString text;
  endpoint->GetTypeName(text);
  EXPECT_EQ(text, CString(u"Core S3"));
  endpoint->GetSerial(text);
  EXPECT_EQ(text, CString(u"ALPHA-0"));
  endpoint->GetNameSuffix(text);
  EXPECT_EQ(text, CString(u"eu-central-1"));
  endpoint->GetMetadataBucketName(text, u"SYS_1");
  // The name given is put into the form bucket names need, "SYS_1" becoming "sys-1", and the
  // region is added as the suffix.
  EXPECT_EQ(text, CString(u"korvane-meta-sys-1-eu-central-1"));

  // The second registry is separate and empty here.
  EXPECT_EQ(CAWSProviders<1>::InitialiseProviders(), 0u);
  EXPECT_EQ(CAWSProviders<1>::CountProviders(), 0u);

  kv::RegistryReset();
  std::filesystem::remove_all(dir);
}
