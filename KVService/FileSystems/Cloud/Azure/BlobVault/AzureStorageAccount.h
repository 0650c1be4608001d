// Storage accounts as changers. Every account BlobGate knows (from all its providers) is one
// changer: its media are the account's blob containers, its drives the connections to the
// account. The account set is the changer factory the service asks how many accounts there are
// and has make each one.
//
// The set's state (which account numbers belong to which provider, the total, and the accounts
// made so far) is one per loaded library, shared by every set object and guarded by one lock,
// which the file system also takes to find the account of a new container. An account leaves
// the list when it is destroyed, so the list never reaches an account that is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "BlobGate.h"
#include "CloudEndpoint.h"
#include "KVService/Changer.h"
#include "Win/Sync.h"
#include "refcnt_ptr.h"

class CAzureFileSystem;
class CBlobLink;

class CAzureStorageAccount;

class CAzureStorageAccountSet : public CChangerFactory {
 public:
  static constexpr DWORD ProviderFailed = 0xC00032C8;
  static constexpr DWORD InvalidAccountEvent = 0xC00032D5;
  // A provider without accounts is entered under this first number, which no account reaches.
  static constexpr std::uint64_t NoAccounts = ~0ull;

  explicit CAzureStorageAccountSet(CSystem* system);
  ~CAzureStorageAccountSet() override;

  // Reads the providers, rebuilds the index of first account numbers and the total, and logs
  // one event per configured account that cannot be used.
  CStatus Initialise() override;
  ULONGLONG Count() override;
  // The account of number `index` over all providers; null when memory runs out or no provider
  // holds that number.
  CChanger* New(CSystem* system, DWORD index, BYTE changerNumber) override;

  // --- the library-wide list, for the file system
  // Runs `visit` on each account made and not yet destroyed, in the order made, under the
  // account-list lock, until it answers true; answers that account (null when none did). The
  // lock is held until `use` returns, so the account cannot be destroyed under it.
  template <class Visit, class Use>
  static auto WithAccount(Visit visit, Use use) {
    CSingleLock lock(&ListLock(), TRUE);
    CAzureStorageAccount* found = nullptr;
    for (CAzureStorageAccount* account : Accounts())
      if (visit(account)) {
        found = account;
        break;
      }
    return use(found);
  }
  static CCriticalSection& ListLock();
  static std::vector<CAzureStorageAccount*>& Accounts();
  // The account's destructor calls it.
  static void RemoveAccount(CAzureStorageAccount* account);
  // Rebuilds the index of first account numbers and the total from the providers' counts,
  // replacing what an earlier reading left. A provider without accounts takes no numbers.
  static void BuildIndex(std::uint64_t providers, const std::function<std::uint64_t(std::uint64_t)>& countAccounts);
  // The provider and number within it of account number `index`; false when none holds it.
  static bool MapAccountNumber(std::uint64_t index, std::uint64_t& provider, std::uint64_t& number);
};

class CAzureStorageAccount : public CCloudEndpoint {
 public:
  static constexpr const char16_t* UITypeName = u"AzureAccount";
  static constexpr const char16_t* DefaultMetadataContainer = u"korvane-metadata";
  static constexpr DWORD DefaultConnections = 4;

  static constexpr DWORD InitialiseFailed = 0xC00032C8;
  static constexpr DWORD StorageCallFailed = 0xC00032C9;  // inserts: what was asked, the account
  static constexpr DWORD DuplicateName = 0xC00007D0;       // insert: "blob container names"

  CAzureStorageAccount(CSystem* system, BYTE changerNumber, const refcnt_ptr<CStorageAccount>& account);
  ~CAzureStorageAccount() override;
  CAzureStorageAccount(const CAzureStorageAccount&) = delete;
  CAzureStorageAccount& operator=(const CAzureStorageAccount&) = delete;

  CStatus GetDeviceData(_KV_DEVICE& device) override;
  // The connections, then the file system, volume and medium of the metadata container.
  CStatus Initialise() override;
  CStatus Shutdown() override;
  // One medium per listed container (the metadata container aside); a container listed before
  // keeps its slot, one that disappeared is exported.
  CStatus InventoryMedia() override;
  CString GetUITypeName() const override { return CString(UITypeName); }

  // Forget, FindSlot and IdentifyMedium (kind 5, at most 63 characters) are the cloud
  // endpoint's; its names lock is the account lock over the media set, the container names and
  // the slot counter.

  // The medium of a new container named name, in the next slot. The medium is handed back
  // whatever the result; the system owns it. The container is created in the store when the
  // volume is formatted.
  CStatus CreateContainerMedium(const CString& name, CMedium*& medium);

  const refcnt_ptr<CStorageAccount>& GetAccountHandle() const { return m_pAccount; }
  // The account name as BlobGate gives it; empty when it has none.
  CString GetAccountName() const;
  const CString& GetMetadataContainerName() const { return m_strMetadataContainer; }

 private:
  // The file system, volume and medium of the metadata container. On a failure the file system
  // is destroyed and neither the volume nor the medium is left holding it.
  CStatus InitialiseMetadata();

  refcnt_ptr<CStorageAccount> m_pAccount;
  CString m_strMetadataContainer;
  // The account owns its connections and its metadata file system; the system owns the media
  // and the metadata volume.
  std::vector<std::unique_ptr<CBlobLink>> m_links;
  std::unique_ptr<CAzureFileSystem> m_pMetadataFileSystem;
};
