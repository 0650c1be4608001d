// Accounts inside the library: the providers the configured registry keys become, the shared
// state of an account and the implementation every kind of account derives (connection-string
// accounts here, key-vault accounts in the vault's own files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AzureStorage/AzureStorage.h"
#include "BlobGate.h"
#include "Frame.h"
#include "Settings.h"

namespace blobgate {
class CBlobContainerImpl;
}

class CStorageAccountRep : public Representation {
 public:
  // One configured source of accounts. Providers live until the process ends; none is deleted.
  class CProvider {
   public:
    virtual std::uint64_t CountAccounts() = 0;
    // A new account object for that index, not yet initialised; null when memory runs out.
    virtual CStorageAccount* NewAccount(std::uint64_t index) = 0;

   protected:
    ~CProvider() = default;
  };

  CString name;         // GetAccountName
  std::string logName;  // GetLogName: the endpoint's scheme once initialised
  // What a key-vault account keeps alive of its vault while any facade of it lives (the secret
  // its signatures come from); empty for other accounts.
  std::shared_ptr<void> secret;
  blobgate::SettingsMap settings;  // Initialise takes the values it consumes out of it
  // The options every client of the account is made with (retry policy, User-Agent, log level and
  // sink); Initialise sets them, the log level staying as it was when "LogLevel" names none.
  azstore::ClientOptions options;
  std::shared_ptr<azstore::BlobClient> client;
};

class CStorageAccountImpl : public CStorageAccount, public Implementation<CStorageAccount, CStorageAccountRep> {
 public:
  using Impl = Implementation<CStorageAccount, CStorageAccountRep>;

  CStorageAccountImpl(const CString& name, const blobgate::SettingsMap& settings);
  // Shares the account's representation (containers, blobs and listings are made this way).
  CStorageAccountImpl(const CStorageAccountImpl& other);
  CStorageAccountImpl& operator=(const CStorageAccountImpl&) = delete;
  ~CStorageAccountImpl() override;

  // The part every kind of account runs first: InitialiseCommon into the account's options.
  void Initialise() override;
  refcnt_ptr<CBlobContainer> CreateBlobContainer() override;
  refcnt_ptr<CCloudList<CString>> ListContainers() const override;
  CString GetAccountName() const override;
  std::string GetLogName() const override;

  CStorageAccountRep& Account() { return Impl::My(static_cast<CStorageAccount&>(*this)); }
  const CStorageAccountRep& Account() const { return Impl::My(static_cast<const CStorageAccount&>(*this)); }
  // The client Initialise made; std::logic_error before.
  azstore::BlobClient& Client() const;
  const std::shared_ptr<azstore::BlobClient>& ClientHandle() const;

 protected:
  blobgate::SettingsMap& Settings() { return Account().settings; }
  // Takes "RetryScaleFactor", "RetryMinDelay", "RetryMaxDelay", "RetryMaxAttempts",
  // "RetryFirstDelayMs", "RetryDelayCapMs", "RetryTimeLimitMs", "StallTimeout", "LogLevel" and
  // "ListPageSize" out of the settings and sets the retry policy (the basic policy when any of its
  // four values is set, else the shared back-off), the attempt and time bounds, the stall
  // timeout, the User-Agent, the log level and sink and the listing page size of `options`.
  // Conversion errors throw std::invalid_argument or std::out_of_range with the standard texts.
  void InitialiseCommon(azstore::ClientOptions& options);
  // Keeps the client (replacing any earlier one) and sets the log name to its endpoint's scheme.
  void SetClient(std::shared_ptr<azstore::BlobClient> client);
};

// Initialise of an account configured with a connection string's settings.
class CConnectionStringStorageAccountImpl : public CStorageAccountImpl {
 public:
  using CStorageAccountImpl::CStorageAccountImpl;
  void Initialise() override;
};

namespace blobgate {

// The settings left after InitialiseCommon as a connection string: "Name=value" in map order,
// separated by ";", entries with empty values skipped, a value cut at a zero character.
std::string ConnectionString(const SettingsMap& settings);

// Where a person finds the settings of the storage account of that name (with kvreg).
CString StorageAccountKeyPath(const CString& name);

// Adds a name to the list of configured accounts (or vaults) that cannot be used, with why in
// words that name the value that is missing and where it goes.
void AppendInvalidAccount(const CString& name, const CString& reason);

// One provider per subkey of "Key Vaults" (its name and settings). Null: no provider for it (a
// vault that lacks a setting puts its name on the invalid list itself).
CStorageAccountRep::CProvider* NewKeyVaultProvider(const CString& name, const SettingsMap& settings);

}  // namespace blobgate
