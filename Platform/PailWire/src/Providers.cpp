// The provider registries, read from the registry.
#include <algorithm>

#include "Internal.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"

using namespace pailwire;

namespace {

// Loads provider settings from the machine's registry, or takes them from the caller, and makes
// endpoints from them. Either way each provider is checked by Refusal, and Store then splits them
// into usable ones and refused ones with their reasons. The lists are replaced as a whole under
// the lock, and the counting, creating and reporting methods take the same lock to read them.
// Indices count only within their own list and hold until the next load.
struct Registry {
  std::mutex lock;
  std::vector<CAWSProviderConfig> providers;
  std::vector<CString> invalid;
  std::vector<CString> refusals;  // why each of invalid was refused
};

// Each N has its own registry, made on first use. It is never deleted, so it can still be used
// while static objects are being destroyed at exit.
template <int N>
Registry& Instance() {
  static Registry* r = new Registry();
  return *r;
}

const char16_t* KeyPath(int n) {
  return n == 0 ? u"Software\\Korvane\\Tessaline\\PailWire\\Providers"
                : u"Software\\Korvane\\Tessaline\\PailWire\\Bucket Providers";
}

// Gathers the names before any subkey is opened. A key name has at most 255 characters, so the
// buffer holds it with its terminator.
std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Each call replaces len with the length of the name found, so it is set anew every time.
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

// A value that is absent, of another type or longer than the buffer returns false and leaves out
// unchanged, so callers see the default or an empty text.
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

// The field keeps its default when the value is absent, but a stored 0 is taken as it is.
void ReadNumber(CRegKey& key, const char16_t* name, std::uint32_t& value) {
  DWORD v = 0;
  if (key.QueryDWORDValue(name, v) == ERROR_SUCCESS) value = v;
}

// Why a provider is refused whole, in words that name each value it lacks; empty when it lacks
// nothing. Every request needs a type name (the file system of the provider's plug-in), a host,
// a region and the credentials. key is the provider's registry key and endpointKeys its
// endpoints' subkeys, in the order of its endpoints; both are empty for providers that were set
// without the registry.
std::string Refusal(const CAWSProviderConfig& p, const std::string& key, const std::vector<std::string>& endpointKeys) {
  const auto where = [](const std::string& path) {
    return path.empty() ? std::string() : " (registry key HKLM\\" + path + ")";
  };
  if (p.endpoints.empty()) return (key.empty() ? "no endpoint" : "no endpoint: the key has no subkey") + where(key);
  std::string said;
  const auto say = [&](const std::string& text) { said += (said.empty() ? "" : "; ") + text; };
  // This is said once for the provider, because the type name is read from its key and copied to
  // every endpoint.
  if (std::any_of(p.endpoints.begin(), p.endpoints.end(), [](const auto& e) { return e.typeName.empty(); }))
    say("no \"Type Name\" value" + where(key));
  for (std::size_t i = 0; i < p.endpoints.size(); ++i) {
    const CAWSEndpointConfig& e = p.endpoints[i];
    std::string missing;
    const std::pair<const std::string*, const char*> needed[] = {
        {&e.host, "Host"}, {&e.region, "Region"}, {&e.accessKeyId, "Access Key Id"},
        {&e.secretAccessKey, "Secret Access Key"}};
    // For an endpoint "1" without host and region this builds: endpoint 1: no "Host" value, no
    // "Region" value, followed by the path of its key. Only names of values are put in, never
    // their contents.
    for (const auto& [value, name] : needed)
      if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + "no \"" + name + "\" value";
    if (missing.empty()) continue;
    if (key.empty())
      say("endpoint " + std::to_string(i) + ": " + missing);
    else
      say("endpoint " + endpointKeys[i] + ": " + missing + where(key + "\\" + endpointKeys[i]));
  }
  return said;
}

// refusals runs parallel to providers, and an empty text means accepted. Three providers of which
// the second is refused become providers 0 and 1 and invalid entry 0.
template <int N>
void Store(const std::vector<CAWSProviderConfig>& providers, const std::vector<std::string>& refusals) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  r.providers.clear();
  r.invalid.clear();
  r.refusals.clear();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (refusals[i].empty()) {
      r.providers.push_back(providers[i]);
    } else {
      r.invalid.push_back(Wide(providers[i].name));
      r.refusals.push_back(Wide(refusals[i]));
    }
  }
}

}  // namespace

template <int N>
std::uint32_t CAWSProviders<N>::InitialiseProviders() {
  CRegKey root;
  const LONG rc = root.Open(HKEY_LOCAL_MACHINE, KeyPath(N), KEY_READ);
  // A missing root key means that no providers are configured, so the lists are emptied. Any other
  // error returns its code and leaves the earlier lists in force.
  if (rc == ERROR_FILE_NOT_FOUND) {
    Store<N>({}, {});
    return 0;
  }
  if (rc != ERROR_SUCCESS) return static_cast<std::uint32_t>(rc);
  std::vector<CAWSProviderConfig> providers;
  std::vector<std::string> refusals;
  const std::string rootPath = Utf8(CString(KeyPath(N)));
  for (const auto& providerName : SubKeys(root)) {
    CRegKey pk;
    if (pk.Open(root, providerName.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
    CAWSProviderConfig p;
    p.name = Utf8(CString(providerName));
    std::string typeName;
    ReadText(pk, u"Type Name", typeName);
    std::vector<std::string> endpointKeys;
    for (const auto& endpointName : SubKeys(pk)) {
      CRegKey ek;
      if (ek.Open(pk, endpointName.c_str(), KEY_READ) != ERROR_SUCCESS) continue;
      // Added only once the key is open, so that endpointKeys and p.endpoints keep the same
      // indices, on which Refusal relies.
      endpointKeys.push_back(Utf8(CString(endpointName)));
      CAWSEndpointConfig e;
      e.typeName = typeName;
      ReadText(ek, u"Host", e.host);
      ReadText(ek, u"Region", e.region);
      ReadText(ek, u"Serial", e.serial);
      std::string addressing;
      ReadText(ek, u"Addressing", addressing);
      // Anything but "virtual", including a missing value, turns virtual hosting off.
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
    refusals.push_back(Refusal(p, rootPath + "\\" + p.name, endpointKeys));
    providers.push_back(std::move(p));
  }
  Store<N>(providers, refusals);
  // Store has put its own copies into the registry, so the keys in these working copies are
  // overwritten before they are freed.
  for (auto& p : providers)
    for (auto& e : p.endpoints) kv::crypto::Wipe(e.secretAccessKey.data(), e.secretAccessKey.size());
  return 0;
}

template <int N>
void CAWSProviders<N>::SetProviders(const std::vector<CAWSProviderConfig>& providers) {
  std::vector<std::string> refusals;
  for (const auto& p : providers) refusals.push_back(Refusal(p, {}, {}));
  Store<N>(providers, refusals);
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

// The settings are copied under the lock and the endpoint is built after its release. An index out
// of range or a lack of memory gives a null pointer, and the local secret is wiped in both
// outcomes of the allocation.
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

// The text belongs to the registry and is valid only until the providers are loaded or set again.
// Null marks the end of the list, and the same index gives the reason in InvalidProviderReason.
template <int N>
const char16_t* CAWSProviders<N>::InvalidProvider(std::uint64_t index) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  return index < r.invalid.size() ? r.invalid[index].GetString() : nullptr;
}

template <int N>
const char16_t* CAWSProviders<N>::InvalidProviderReason(std::uint64_t index) {
  Registry& r = Instance<N>();
  std::lock_guard<std::mutex> g(r.lock);
  return index < r.refusals.size() ? r.refusals[index].GetString() : nullptr;
}

// The members are defined in this source file, so both variants must be instantiated here for
// other files to link with them.
template class CAWSProviders<0>;
template class CAWSProviders<1>;
