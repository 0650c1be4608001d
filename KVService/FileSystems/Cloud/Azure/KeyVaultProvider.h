// Storage accounts from a key vault: every secret of the vault whose content type marks it as a
// storage shared access signature is one account, named by the secret's name up to its first "-".
// The account's requests are signed with the secret's current value, which the secret re-reads
// from the vault before it expires.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AccountImpl.h"
#include "KeyVault.h"

namespace blobgate {

class CKeyVaultProvider : public CStorageAccountRep::CProvider {
 public:
  CKeyVaultProvider(CString name, SettingsMap settings, VaultEnvironment environment = {});

  // Both connect first: a vault that lacks a setting puts its name on the invalid list (again on
  // every call) and has no accounts; a vault that cannot be reached throws, and the next call
  // tries anew.
  std::uint64_t CountAccounts() override;
  CStorageAccount* NewAccount(std::uint64_t index) override;

 private:
  void Connect();

  CString m_name;
  SettingsMap m_settings;
  std::vector<CString> m_secretNames;
  std::shared_ptr<CAzureKeyVault> m_vault;
  VaultEnvironment m_environment;
};

}  // namespace blobgate

class CKeyVaultStorageAccountImpl : public CStorageAccountImpl {
 public:
  using CSecret = blobgate::CAzureKeyVault::CSecret;

  // Gives every request of the account the secret's current value as its signature.
  class CAuthenticator {
   public:
    explicit CAuthenticator(std::shared_ptr<CSecret> secret) : m_secret(std::move(secret)) {}
    std::string operator()() const { return m_secret->GetValue().ToUtf8(); }

   private:
    std::shared_ptr<CSecret> m_secret;
  };

  CKeyVaultStorageAccountImpl(const CString& name, const blobgate::SettingsMap& settings,
                              std::shared_ptr<CSecret> secret);
  void Initialise() override;
};
