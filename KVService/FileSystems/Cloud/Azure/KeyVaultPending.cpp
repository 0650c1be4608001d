// Key-vault providers until the vault's own code is in: a vault holds no accounts yet.
#include "AccountImpl.h"

namespace {

class CNoAccountsProvider : public CStorageAccountRep::CProvider {
 public:
  std::uint64_t CountAccounts() override { return 0; }
  CStorageAccount* NewAccount(std::uint64_t) override { return nullptr; }
};

}  // namespace

namespace blobgate {

CStorageAccountRep::CProvider* NewKeyVaultProvider(const CString&, const SettingsMap&) {
  return new (std::nothrow) CNoAccountsProvider();
}

}  // namespace blobgate
