// The provider registries, read from the registry.
#include "Internal.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"

using namespace pailwire;

namespace {

struct Registry {
  std::mutex lock;
  std::vector<CAWSProviderConfig> providers;
  std::vector<CString> invalid;
};

template <int N>
Registry& Instance() {
  static Registry* r = new Registry();
  return *r;
}

const char16_t* KeyPath(int n) {
  return n == 0 ? u"Software\\Korvane\\Tessaline\\PailWire\\Providers"
                : u"Software\\Korvane\\Tessaline\\PailWire\\Bucket Providers";
}

std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

bool ReadText(CRegKey& key, const char16_t* name, std::string& out) {
  char16_t buf[2048];
  ULONG chars = 2048;
  if (key.QueryStringValue(name, buf, &chars) != ERROR_SUCCESS) return false;
  out = Utf8(CString(buf));
  return true;
}

bool ReadFlag(CRegKey& key, const char16_t* name, bool fallback) {
  DWORD v = 0;
  return key.QueryDWORDValue(name, v) == ERROR_SUCCESS ? v != 0 : fallback;
}

void ReadNumber(CRegKey& key, const char16_t* name, std::uint32_t& value) {
  DWORD v = 0;
  if (key.QueryDWORDValue(name, v) == ERROR_SUCCESS) value = v;
}

// A provider is refused whole when one of its endpoints lacks what every request needs.
bool Valid(const CAWSProviderConfig& p) {
  if (p.endpoints.empty()) return false;
  for (const auto& e : p.endpoints)
    if (e.host.empty() || e.accessKeyId.empty() || e.secretAccessKey.empty() || e.region.empty()) return false;
  return true;
}

template <int N>
void Store(const std::vector<CAWSProviderConfig>& providers) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  r.providers.clear();
  r.invalid.clear();
  for (const auto& p : providers) {
    if (Valid(p))
      r.providers.push_back(p);
    else
      r.invalid.push_back(Wide(p.name));
  }
}

}  // namespace

template <int N>
std::uint32_t CAWSProviders<N>::InitialiseProviders() {
  CRegKey root;
  const LONG rc = root.Open(HKEY_LOCAL_MACHINE, KeyPath(N), KEY_READ);
  if (rc == ERROR_FILE_NOT_FOUND) {
    Store<N>({});
    return 0;
  }
  if (rc != ERROR_SUCCESS) return static_cast<std::uint32_t>(rc);
  std::vector<CAWSProviderConfig> providers;
  for (const auto& providerName : SubKeys(root)) {
    CRegKey pk;
    if (pk.Open(root, providerName.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
    CAWSProviderConfig p;
    p.name = Utf8(CString(providerName));
    std::string typeName;
    ReadText(pk, u"Type Name", typeName);
    for (const auto& endpointName : SubKeys(pk)) {
      CRegKey ek;
      if (ek.Open(pk, endpointName.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
      CAWSEndpointConfig e;
      e.typeName = typeName;
      ReadText(ek, u"Host", e.host);
      ReadText(ek, u"Region", e.region);
      ReadText(ek, u"Serial", e.serial);
      std::string addressing;
      ReadText(ek, u"Addressing", addressing);
      e.virtualHosted = NormaliseName(addressing) == "virtual";
      ReadText(ek, u"Access Key Id", e.accessKeyId);
      ReadText(ek, u"Secret Access Key", e.secretAccessKey);
      ReadText(ek, u"Session Token", e.sessionToken);
      e.useTls = ReadFlag(ek, u"Use TLS", true);
      e.verifyTls = ReadFlag(ek, u"Verify TLS", true);
      ReadText(ek, u"CA File", e.caFile);
      ReadText(ek, u"Bucket", e.bucketName);
      ReadText(ek, u"Name Suffix", e.nameSuffix);
      ReadNumber(ek, u"Max Attempts", e.maxAttempts);
      ReadNumber(ek, u"Retry First Delay", e.retryBaseMs);
      ReadNumber(ek, u"Retry Delay Cap", e.retryCapMs);
      ReadNumber(ek, u"Retry Time Limit", e.retryTotalMs);
      p.endpoints.push_back(std::move(e));
    }
    providers.push_back(std::move(p));
  }
  Store<N>(providers);
  for (auto& p : providers)
    for (auto& e : p.endpoints) kv::crypto::Wipe(e.secretAccessKey.data(), e.secretAccessKey.size());
  return 0;
}

template <int N>
void CAWSProviders<N>::SetProviders(const std::vector<CAWSProviderConfig>& providers) {
  Store<N>(providers);
}

template <int N>
std::uint64_t CAWSProviders<N>::CountProviders() {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  return r.providers.size();
}

template <int N>
std::uint64_t CAWSProviders<N>::CountEndpoints(std::uint64_t provider) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  return provider < r.providers.size() ? r.providers[provider].endpoints.size() : 0;
}

template <int N>
refcnt_ptr<CAWSEndpoint> CAWSProviders<N>::NewEndpoint(std::uint64_t provider, std::uint64_t endpoint) {
  CAWSEndpointConfig config;
  {
    Registry& r = Instance<N>();
    std::lock_guard<std::mutex> g(r.lock);
    if (provider >= r.providers.size() || endpoint >= r.providers[provider].endpoints.size())
      return refcnt_ptr<CAWSEndpoint>();
    config = r.providers[provider].endpoints[endpoint];
  }
  auto* e = new (std::nothrow) CAWSEndpoint(config);
  kv::crypto::Wipe(config.secretAccessKey.data(), config.secretAccessKey.size());
  return e ? refcnt_ptr<CAWSEndpoint>(e) : refcnt_ptr<CAWSEndpoint>();
}

template <int N>
const char16_t* CAWSProviders<N>::InvalidProvider(std::uint64_t index) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  return index < r.invalid.size() ? r.invalid[index].GetString() : nullptr;
}

template class CAWSProviders<0>;
template class CAWSProviders<1>;
