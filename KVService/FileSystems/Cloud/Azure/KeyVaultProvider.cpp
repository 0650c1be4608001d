// Key-vault providers and their accounts. A provider connects on first use: it learns where the
// vault's tokens come from and lists the vault's signature secrets, which become its accounts.
// An account reads its secret when it is initialised and again, through its authenticator,
// whenever a request finds the value near its expiry.
#include "KeyVaultProvider.h"

#include <new>

namespace blobgate {

// Every public storage account's blob endpoint lives under this suffix.
const char* const kPublicEndpointSuffix = "core.windows.net";

namespace {

const char16_t* const kSasContentType = u"application/vnd.ms-sastoken-storage";

bool HasValue(const SettingsMap& settings, const char16_t* name) {
  auto it = settings.find(CString(name));
  return it != settings.end() && !it->second.IsEmpty();
}

}  // namespace

CKeyVaultProvider::CKeyVaultProvider(CString name, SettingsMap settings, VaultEnvironment environment)
    : m_name(std::move(name)), m_settings(std::move(settings)), m_environment(std::move(environment)) {}

void CKeyVaultProvider::Connect() {
  if (m_vault) return;
  CString missing;
  for (const char16_t* name : {u"ApplicationID", u"ApplicationKey", u"KeyVaultEndpoint"})
    if (!HasValue(m_settings, name)) missing += (missing.IsEmpty() ? u"no " : u", no ") + CString(name) + u" value";
  if (!missing.IsEmpty()) {
    AppendInvalidAccount(m_name, missing + u" (registry key HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Key Vaults\\" +
                                     m_name + u")");
    return;
  }
  auto vault = CAzureKeyVault::Create(m_environment);
  vault->Initialise(m_settings);
  std::vector<CString> names = vault->ListSecrets(kSasContentType);
  m_secretNames.insert(m_secretNames.end(), names.begin(), names.end());
  m_vault = std::move(vault);
}

std::uint64_t CKeyVaultProvider::CountAccounts() {
  Connect();
  return m_secretNames.size();
}

CStorageAccount* CKeyVaultProvider::NewAccount(std::uint64_t index) {
  Connect();
  if (!m_vault || index >= m_secretNames.size()) return nullptr;
  const CString& secretName = m_secretNames[std::size_t(index)];
  const int dash = secretName.Find(u'-');
  const CString accountName = dash < 0 ? secretName : secretName.Left(dash);
  try {
    return new CKeyVaultStorageAccountImpl(accountName, m_settings, m_vault->NewSecret(secretName));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CStorageAccountRep::CProvider* NewKeyVaultProvider(const CString& name, const SettingsMap& settings) {
  return new (std::nothrow) CKeyVaultProvider(name, settings);
}

}  // namespace blobgate

CKeyVaultStorageAccountImpl::CKeyVaultStorageAccountImpl(const CString& name, const blobgate::SettingsMap& settings,
                                                         std::shared_ptr<CSecret> secret)
    : CStorageAccountImpl(name, settings) {
  Account().secret = std::move(secret);
}

void CKeyVaultStorageAccountImpl::Initialise() {
  using blobgate::TakeSetting;
  azstore::ClientOptions options;
  InitialiseCommon(options);
  // The vault's own settings never reach the connection string.
  TakeSetting(Settings(), u"ApplicationID");
  TakeSetting(Settings(), u"ApplicationKey");
  TakeSetting(Settings(), u"KeyVaultEndpoint");
  options.caFile = TakeSetting(Settings(), u"CAFile").ToUtf8();

  std::string endpoint = TakeSetting(Settings(), u"BlobEndpoint").ToUtf8();
  std::string protocol = TakeSetting(Settings(), u"DefaultEndpointsProtocol").ToUtf8();
  std::string suffix = TakeSetting(Settings(), u"EndpointSuffix").ToUtf8();
  if (endpoint.empty()) {
    if (protocol.empty()) protocol = "https";
    if (suffix.empty()) suffix = blobgate::kPublicEndpointSuffix;
    endpoint = protocol + "://" + Account().name.ToUtf8() + ".blob." + suffix;
  }

  auto secret = std::static_pointer_cast<CSecret>(Account().secret);
  // The signature goes in as the vault holds it: the blob client encodes each of its values
  // itself, so a signature holding '+' or '%' is sent as meant.
  std::string connection = "BlobEndpoint=" + endpoint + ";SharedAccessSignature=" + secret->GetValue().ToUtf8();
  const std::string rest = blobgate::ConnectionString(Settings());
  if (!rest.empty()) connection += ";" + rest;

  options.sasSource = CAuthenticator(secret);
  SetClient(std::make_shared<azstore::BlobClient>(azstore::AccountInfo::Parse(connection), std::move(options)));
}
