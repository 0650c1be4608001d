// The host fixture with the blob plug-in and azurite behind its storage accounts: accounts
// configured in the test's registry as an administrator configures them, and a blob client of
// the test's own that sees the containers past the host and the plug-in.
//
// Every test of the shared azurite makes its containers under a prefix of its own (the accounts'
// "New Container Prefix") and a metadata container of its own, and removes them afterwards; it
// never assumes that no other containers exist.
#pragma once

#include <signal.h>

#include <random>

#include "AzureStorage/AzureStorage.h"
#include "host_fixture.h"
#include "Win/Ascii.h"

namespace hoste2e {

// Blocks of a volume on azurite: the service takes blocks of any size, the host none under 5 MiB.
constexpr DWORD kAzureBlock = kBlock;
constexpr const char* kAzureType = "Azure";
constexpr const char16_t* kAccounts = u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\";
// The emulator's documented development account.
constexpr const char* kAzuriteAccount = "devstoreaccount1";
constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::string LowerSuffix(std::size_t n) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[random() % 36];
  return s;
}

class AzureE2E : public HostFixture {
 protected:
  AzureE2E() : HostFixture(kAzureType, kAzureBlock) {}
  void SetUp() override {
    const char* e = std::getenv("KV_AZURITE_BLOB_ENDPOINT");
    if (!e || !*e) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    if (!fs::exists(std::string(KV_E2E_PLUGIN_DIR) + "/libBlobVault.so"))
      GTEST_SKIP() << "libBlobVault.so is not built";
    azurite = e;
    while (!azurite.empty() && azurite.back() == '/') azurite.pop_back();
    HostFixture::SetUp();
    prefix = "e2e" + LowerSuffix(8) + "-";
    metadata = "e2emeta" + LowerSuffix(10);
    ASSERT_NO_FATAL_FAILURE(SetMetadataContainer(metadata, false));
  }
  void TearDown() override {
    host.reset();
    std::vector<std::string> gone = buckets;
    gone.push_back(metadata);
    // Whatever a host made under the test's prefix goes too (a volume whose creation the test
    // did not see end).
    if (!prefix.empty()) try {
        for (const std::string& c : Containers(prefix)) gone.push_back(c);
      } catch (const std::exception&) {
      }
    for (const std::string& c : gone) try {
        Client().DeleteContainer(c);
      } catch (const std::exception&) {
      }
    HostFixture::TearDown();
  }

  // The metadata container of every account; capitals: its name written in upper case.
  void SetMetadataContainer(const std::string& name, bool capitals) {
    const std::string shown = capitals ? kv::AsciiUpper(name) : name;
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT"), 0);
    k.SetStringValue(u"Metadata Container", CString::FromUtf8(shown).GetString());
  }
  // A storage account of azurite's development account under the name `name`, reached at
  // blobEndpoint (azurite itself when empty, else e.g. a proxy in front of it).
  void AddAccount(const std::string& name, const std::string& blobEndpoint = {}) {
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, (std::u16string(kAccounts) + CString::FromUtf8(name).GetString()).c_str()),
              0);
    k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
    k.SetStringValue(u"AccountName", CString::FromUtf8(kAzuriteAccount).GetString());
    k.SetStringValue(u"AccountKey", CString::FromUtf8(kAzuriteKey).GetString());
    const std::string where = (blobEndpoint.empty() ? azurite : "http://" + blobEndpoint) + "/" + kAzuriteAccount;
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(where).GetString());
    k.SetStringValue(u"New Container Prefix", CString::FromUtf8(prefix).GetString());
  }
  // An account that names no credential: the service cannot use it.
  void AddInvalidAccount(const std::string& name) {
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, (std::u16string(kAccounts) + CString::FromUtf8(name).GetString()).c_str()),
              0);
    k.SetStringValue(u"AccountName", CString::FromUtf8(kAzuriteAccount).GetString());
    k.SetStringValue(u"BlobEndpoint", CString::FromUtf8(azurite + "/" + kAzuriteAccount).GetString());
  }

  // A host over a new account, and a new volume holding the files archived from source.
  ArchiveHostVolume Archived(const std::string& account, const std::string& name, const std::vector<File>& files,
                             std::string& source) {
    AddAccount(account);
    Start();
    source = WriteFiles("source", files);
    ArchiveHostVolume v = host ? CreateVolume(name, 2) : ArchiveHostVolume();
    ArchiveHostSummary summary;
    if (!v.bucket.empty()) {
      CStatus s = host->Archive(name, source, summary);
      EXPECT_TRUE(s.Succeeded()) << Describe(s);
    }
    return v;
  }

  // The blob service of azurite, past the host and its plug-ins.
  azstore::BlobClient& Client() {
    if (!client)
      client = std::make_unique<azstore::BlobClient>(
          azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=" + std::string(kAzuriteAccount) +
                                      ";AccountKey=" + kAzuriteKey + ";BlobEndpoint=" + azurite + "/" +
                                      kAzuriteAccount),
          azstore::ClientOptions{});
    return *client;
  }
  std::vector<std::string> Containers(const std::string& namePrefix) {
    std::vector<std::string> names;
    std::string marker;
    do {
      azstore::ContainerPage page = Client().ListContainers(namePrefix, marker);
      names.insert(names.end(), page.names.begin(), page.names.end());
      marker = page.nextMarker;
    } while (!marker.empty());
    return names;
  }
  // A container made past the host, removed after the test.
  void MakeContainer(const std::string& name) {
    Client().CreateContainer(name);
    buckets.push_back(name);
  }
  // The container's metadata as the service keeps it; empty when it does not exist.
  azstore::Metadata StoredAttributes(const std::string& container) {
    azstore::Metadata metadata;
    Client().GetContainerProperties(container, nullptr, &metadata);
    return metadata;
  }
  static std::string Value(const azstore::Metadata& metadata, const std::string& key) {
    for (const auto& [k, v] : metadata)
      if (kv::AsciiEqualNoCase(k, key)) return v;
    return std::string();
  }
  std::vector<std::string> Blobs(const std::string& container, const std::string& namePrefix = {}) {
    std::vector<std::string> names;
    std::string marker;
    do {
      azstore::BlobPage page = Client().ListBlobs(container, namePrefix, marker, false);
      for (const auto& b : page.blobs) names.push_back(b.name);
      marker = page.nextMarker;
    } while (!marker.empty());
    return names;
  }
  std::string ReadBlob(const std::string& container, const std::string& blob) {
    const std::vector<std::uint8_t> bytes = Client().Read(container, blob, UINT64_MAX, 0);
    return std::string(bytes.begin(), bytes.end());
  }

  std::string azurite;   // http://host:port of the service
  std::string prefix;    // of the containers this test's volumes get
  std::string metadata;  // the accounts' metadata container
  std::unique_ptr<azstore::BlobClient> client;
};

}  // namespace hoste2e
