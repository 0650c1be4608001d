// The configured accounts: the registry keys below BLOBVAULT become providers (one per key
// vault, one per directly configured account) and a list of the names that cannot be used.
// Both lists live for the whole process; the callers serialise these calls.
#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "AccountImpl.h"
#include "RegistrySecret.h"
#include "Win/Registry.h"

namespace {

using blobgate::SettingsMap;
using Provider = CStorageAccountRep::CProvider;

// As a person finds the settings with kvreg.
constexpr const char16_t* kBlobVaultPath = u"HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT";

// Never freed, as the providers in it are not: they live until the process ends, and no exit
// handler may pull them from under a thread that still uses an account.
std::vector<Provider*>& g_providers = *new std::vector<Provider*>();
// A deque: the texts handed out by InvalidAccount stay where they are as names are added.
std::deque<CString>& g_invalid = *new std::deque<CString>();
// Why each name of g_invalid cannot be used, at the same place.
std::deque<CString>& g_invalidReasons = *new std::deque<CString>();
// Where the latest reading of the registry begins in each list. A reading starts the lists
// afresh (a second service start in one process must not see every account twice), yet what
// an earlier reading made stays where it is: its accounts may still be in use, and an invalid
// name handed out earlier may still be read.
std::size_t g_firstProvider = 0;
std::size_t g_firstInvalid = 0;

class CConnectionStringProvider : public Provider {
 public:
  CConnectionStringProvider(const CString& name, const SettingsMap& settings) : m_name(name), m_settings(settings) {}
  std::uint64_t CountAccounts() override { return 1; }
  CStorageAccount* NewAccount(std::uint64_t) override {
    try {
      return new CConnectionStringStorageAccountImpl(m_name, m_settings);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  CString m_name;
  SettingsMap m_settings;
};

// One "Storage Accounts" subkey.
LONG AddStorageAccount(const CString& name, SettingsMap& settings) {
  // The file system reads these two itself; they are no part of the connection string.
  blobgate::TakeSetting(settings, u"Anchor Point");
  blobgate::TakeSetting(settings, u"New Container Prefix");
  if (settings.empty()) return ERROR_SUCCESS;

  // An account key, even an empty one, is the credential when it is configured at all.
  const bool hasKey = settings.count(u"AccountKey") != 0;
  const bool hasSas = settings.count(u"SharedAccessSignature") != 0;
  const CString credential = hasKey ? settings[u"AccountKey"] : hasSas ? settings[u"SharedAccessSignature"] : CString();
  if (credential.IsEmpty()) {
    const CString what = hasKey ? CString(u"AccountKey is empty")
                         : hasSas ? CString(u"SharedAccessSignature is empty")
                                  : CString(u"no AccountKey or SharedAccessSignature value");
    blobgate::AppendInvalidAccount(name, what + u" (registry key " + blobgate::StorageAccountKeyPath(name) + u")");
    return ERROR_SUCCESS;
  }
  if (!hasSas && !settings.count(u"AccountName")) blobgate::SetSetting(settings, u"AccountName", name);
  if (!settings.count(u"BlobEndpoint") && !settings.count(u"DefaultEndpointsProtocol"))
    blobgate::SetSetting(settings, u"DefaultEndpointsProtocol", u"https");

  Provider* provider = new (std::nothrow) CConnectionStringProvider(name, settings);
  if (!provider) return ERROR_NOT_ENOUGH_MEMORY;
  g_providers.push_back(provider);
  return ERROR_SUCCESS;
}

LONG AddKeyVault(const CString& name, SettingsMap& settings) {
  if (Provider* provider = blobgate::NewKeyVaultProvider(name, settings)) g_providers.push_back(provider);
  return ERROR_SUCCESS;
}

// The values of one subkey into `settings`. A protected value that cannot be unsealed fails the
// whole configuration, and `failure` says which value and why: read as empty, it would make an
// account that quietly does not work.
LONG ReadSettings(HKEY key, const CString& where, SettingsMap& settings, CStatus& failure) {
  LONG failed = ERROR_SUCCESS;
  const LONG rc = kv::RegForEachValue(key, [&](const kv::RegValue& v) {
    const CString valueName(v.name);
    const DWORD dataLength = DWORD(v.data.size());
    CString text;
    switch (v.type) {
      case REG_SZ:
        text = CString(kv::RegDataText(v.data));
        break;
      case REG_DWORD: {
        DWORD number = 0;
        std::memcpy(&number, v.data.data(), std::min<DWORD>(dataLength, sizeof(number)));
        text = kv::Format(u"%u", number);
        break;
      }
      case REG_BINARY: {
        // Protected: decrypted through the subkey, which the secret object leaves open.
        CRegistrySecret secret(key);
        std::vector<char16_t> buffer(v.longestData / 2 + 1);
        DWORD length = v.longestData / 2;
        failure = secret.ReadSecret(valueName, buffer.data(), &length, valueName + u" of " + where);
        if (failure.Failed()) {
          failed = LONG(failure.GetOsError() ? failure.GetOsError() : ERROR_INVALID_DATA);
          return false;
        }
        text = CString(buffer.data(), int(length));
        break;
      }
      default:
        failed = ERROR_INVALID_PARAMETER;
        return false;
    }
    blobgate::SetSetting(settings, valueName, text);
    return true;
  });
  return rc != ERROR_SUCCESS ? rc : failed;
}

// Every subkey of `parent` (whose path is `where`), each handed with its settings to `handle`.
LONG ReadSubkeys(HKEY parent, const CString& where, LONG (*handle)(const CString&, SettingsMap&), CStatus& failure) {
  DWORD maxSubkey = 0;
  LONG rc = RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<char16_t> name(maxSubkey + 1);
  SettingsMap settings;
  for (DWORD index = 0;; ++index) {
    DWORD length = DWORD(name.size());
    rc = RegEnumKeyExW(parent, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const CString subkeyName(name.data(), int(length));
    CRegKey subkey;
    rc = subkey.Open(parent, subkeyName);
    if (rc != ERROR_SUCCESS) return rc;
    settings.clear();
    rc = ReadSettings(subkey, where + u"\\" + subkeyName, settings, failure);
    if (rc != ERROR_SUCCESS) return rc;
    rc = handle(subkeyName, settings);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

}  // namespace

CString blobgate::StorageAccountKeyPath(const CString& name) {
  return CString(kBlobVaultPath) + u"\\Storage Accounts\\" + name;
}

namespace blobgate {

void AppendInvalidAccount(const CString& name, const CString& reason) {
  g_invalid.push_back(name);
  g_invalidReasons.push_back(reason);
}

}  // namespace blobgate

long CStorageAccount::InitialiseProviders(ProviderFailure* failure) {
  CStatus why;
  g_firstProvider = g_providers.size();
  g_firstInvalid = g_invalid.size();
  CRegKey root, blobVault;
  LONG rc = root.Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline");
  if (rc == ERROR_SUCCESS) rc = blobVault.Open(root, u"BLOBVAULT");
  if (rc == ERROR_SUCCESS) {
    CRegKey vaults;
    rc = vaults.Open(blobVault, u"Key Vaults");
    if (rc == ERROR_SUCCESS) rc = ReadSubkeys(vaults, CString(kBlobVaultPath) + u"\\Key Vaults", &AddKeyVault, why);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
      CRegKey accounts;
      rc = accounts.Open(blobVault, u"Storage Accounts");
      if (rc == ERROR_SUCCESS)
        rc = ReadSubkeys(accounts, CString(kBlobVaultPath) + u"\\Storage Accounts", &AddStorageAccount, why);
    }
  }
  if (failure) {
    *failure = ProviderFailure();
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && why.Failed()) {
      failure->code = why.GetErrorCode();
      for (const CString& insert : why.GetError()->GetInserts()) failure->text += insert;
    }
  }
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

std::uint64_t CStorageAccount::CountProviders() { return g_providers.size() - g_firstProvider; }

std::uint64_t CStorageAccount::CountAccounts(std::uint64_t provider) {
  return g_providers[g_firstProvider + provider]->CountAccounts();
}

const char16_t* CStorageAccount::InvalidAccount(std::uint64_t index) {
  return index < g_invalid.size() - g_firstInvalid ? g_invalid[g_firstInvalid + index].GetString() : nullptr;
}

const char16_t* CStorageAccount::InvalidAccountReason(std::uint64_t index) {
  return index < g_invalidReasons.size() - g_firstInvalid ? g_invalidReasons[g_firstInvalid + index].GetString()
                                                          : nullptr;
}

refcnt_ptr<CStorageAccount> CStorageAccount::NewAccount(std::uint64_t provider, std::uint64_t index) {
  CStorageAccount* account = g_providers[g_firstProvider + provider]->NewAccount(index);
  return account ? refcnt_ptr<CStorageAccount>(account) : refcnt_ptr<CStorageAccount>();
}
