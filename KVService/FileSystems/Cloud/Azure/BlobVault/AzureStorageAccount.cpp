// The factory header first: it declares the service classes it names before they are defined.
#include "KVService/Factory.h"
#include "AzureStorageAccount.h"

#include <exception>
#include <iterator>
#include <new>

#include "AzureBlobContainer.h"
#include "AzureStorage/AzureStorage.h"
#include "AzureFileSystem.h"
#include "BlobLink.h"
#include "KVService/Configuration.h"
#include "KVService/Drive.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/Records.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "StorageStatus.h"

namespace {

const char16_t* const ContainerNamesInsert = u"blob container names";

// The set's state, one for the library: first account number -> provider, the total, and the
// accounts made and not yet destroyed, in the order made.
struct AccountSetState {
  CCriticalSection lock;
  std::multimap<std::uint64_t, std::uint64_t> index;  // guarded by lock
  std::uint64_t total = 0;                            // guarded by lock
  std::vector<CAzureStorageAccount*> accounts;        // guarded by lock
};

AccountSetState& State() {
  // Never destroyed: an account the service destroys late still takes itself off the list.
  static AccountSetState* state = new AccountSetState();
  return *state;
}

// The provider's account count; a provider that throws is logged and counts as empty.
std::uint64_t CountProviderAccounts(std::uint64_t provider) {
  try {
    return CStorageAccount::CountAccounts(provider);
  } catch (const std::exception& e) {
    CEventLog::LogStatus(CErrorGenMessage(__FILE__, __LINE__, CAzureStorageAccountSet::ProviderFailed,
                                          CString::FromUtf8(e.what())));
  } catch (...) {
    CEventLog::LogStatus(CErrorGenMessage(__FILE__, __LINE__, CAzureStorageAccountSet::ProviderFailed));
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The account set

CAzureStorageAccountSet::CAzureStorageAccountSet(CSystem* system) : CChangerFactory(system) {}
CAzureStorageAccountSet::~CAzureStorageAccountSet() = default;

CCriticalSection& CAzureStorageAccountSet::ListLock() { return State().lock; }
std::vector<CAzureStorageAccount*>& CAzureStorageAccountSet::Accounts() { return State().accounts; }

void CAzureStorageAccountSet::RemoveAccount(CAzureStorageAccount* account) {
  CSingleLock lock(&ListLock(), TRUE);
  auto& accounts = Accounts();
  for (auto it = accounts.begin(); it != accounts.end();)
    it = *it == account ? accounts.erase(it) : std::next(it);
}

void CAzureStorageAccountSet::BuildIndex(std::uint64_t providers,
                                         const std::function<std::uint64_t(std::uint64_t)>& countAccounts) {
  // Built aside and swapped in whole: entries of an earlier reading, whose counts may have been
  // different, would otherwise map numbers to the wrong provider.
  std::multimap<std::uint64_t, std::uint64_t> index;
  std::uint64_t total = 0;
  for (std::uint64_t p = 0; p < providers; ++p) {
    const std::uint64_t n = countAccounts(p);
    index.emplace(n > 0 ? total : NoAccounts, p);
    total += n;
  }
  AccountSetState& state = State();
  CSingleLock lock(&state.lock, TRUE);
  state.index.swap(index);
  state.total = total;
}

bool CAzureStorageAccountSet::MapAccountNumber(std::uint64_t index, std::uint64_t& provider, std::uint64_t& number) {
  AccountSetState& state = State();
  CSingleLock lock(&state.lock, TRUE);
  if (index >= state.total) return false;
  auto it = state.index.upper_bound(index);
  if (it == state.index.begin()) return false;
  --it;
  provider = it->second;
  number = index - it->first;
  return true;
}

CStatus CAzureStorageAccountSet::Initialise() {
  CStorageAccount::ProviderFailure failure;
  const long rc = CStorageAccount::InitialiseProviders(&failure);
  if (rc != 0 && failure.code) {
    // An NCrypt status keeps its own code, so that it is not read as the Win32 error of its low bits.
    CStatus s = failure.code & 0x80000000u ? CErrorHRESULT(__FILE__, __LINE__, HRESULT(failure.code))
                                           : CErrorNumber::OsError(__FILE__, __LINE__, failure.code);
    s.GetError()->AddInsert(failure.text);
    return s;
  }
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  BuildIndex(CStorageAccount::CountProviders(), &CountProviderAccounts);
  for (std::uint64_t k = 0;; ++k) {
    const char16_t* name = CStorageAccount::InvalidAccount(k);
    if (!name) break;
    // With the value that is wrong: the name alone leaves a person guessing.
    const char16_t* reason = CStorageAccount::InvalidAccountReason(k);
    if (reason)
      CEventLog::LogMessage(InvalidAccountEvent, CString(name), CString(reason));
    else
      CEventLog::LogMessage(InvalidAccountEvent, CString(name));
  }
  return {};
}

ULONGLONG CAzureStorageAccountSet::Count() {
  CSingleLock lock(&ListLock(), TRUE);
  return State().total;
}

CChanger* CAzureStorageAccountSet::New(CSystem* system, DWORD index, BYTE changerNumber) {
  std::uint64_t provider = 0, number = 0;
  if (!MapAccountNumber(index, provider, number)) return nullptr;
  refcnt_ptr<CStorageAccount> handle;
  try {
    handle = CStorageAccount::NewAccount(provider, number);
  } catch (...) {
    return nullptr;
  }
  if (!handle) return nullptr;
  CSingleLock lock(&ListLock(), TRUE);
  try {
    Accounts().reserve(Accounts().size() + 1);
  } catch (...) {
    return nullptr;
  }
  auto* account = new (std::nothrow) CAzureStorageAccount(system, changerNumber, handle);
  if (account) Accounts().push_back(account);
  return account;
}

// ---------------------------------------------------------------------------------------------
// The account

CAzureStorageAccount::CAzureStorageAccount(CSystem* system, BYTE changerNumber,
                                           const refcnt_ptr<CStorageAccount>& account)
    : CCloudEndpoint(system, changerNumber), m_pAccount(account) {}

CAzureStorageAccount::~CAzureStorageAccount() {
  // The file system finds accounts through the list on other threads: the account leaves it
  // before anything of it goes.
  CAzureStorageAccountSet::RemoveAccount(this);
  RemoveConnections(m_links);
  DetachMetadata(m_pMetadataFileSystem.get());
}

CString CAzureStorageAccount::GetAccountName() const {
  try {
    return m_pAccount ? m_pAccount->GetAccountName() : CString();
  } catch (...) {
    return CString();
  }
}

CStatus CAzureStorageAccount::GetDeviceData(_KV_DEVICE& device) {
  FillDeviceData(device, CString(u"Azure"), CString(u"Azure Account"), GetAccountName());
  return {};
}

CStatus CAzureStorageAccount::Shutdown() { return {}; }

CStatus CAzureStorageAccount::Initialise() {
  try {
    m_pAccount->Initialise();
  } catch (const std::exception& e) {
    // What is wrong with the account's settings, which the account's own text names.
    return CErrorGenMessage(__FILE__, __LINE__, InitialiseFailed, CString::FromUtf8(e.what()));
  } catch (...) {
    return CErrorGenMessage(__FILE__, __LINE__, InitialiseFailed);
  }
  CSystem* system = GetSystem();
  CConfiguration& config = system->GetConfiguration();
  const CString section(CAzureFileSystem::SectionName);
  DWORD connections = DefaultConnections;
  CStatus s = config.GetValue(section, CString(u"Connections Per Endpoint"), connections, DefaultConnections);
  if (s.Failed()) return s;

  s = AddConnections(connections, m_links, [&](BYTE number) {
    return new (std::nothrow) CBlobLink(system, number, m_pAccount);
  });
  if (s.Failed()) return s;

  m_strMetadataContainer = CString(DefaultMetadataContainer);
  if (config.ValueExists(section, CString(u"Metadata Container"))) {
    s = config.GetValue(section, CString(u"Metadata Container"), m_strMetadataContainer);
    if (s.Failed()) return s;
    // The store takes container names in lower case only, and the inventory already matches
    // this name without case: a name configured in capitals names the same container.
    m_strMetadataContainer.MakeLower();
  }
  return InitialiseMetadata();
}

CStatus CAzureStorageAccount::InitialiseMetadata() {
  CSystem* system = GetSystem();
  std::unique_ptr<CAzureFileSystem> fs(new (std::nothrow) CAzureFileSystem(system));
  if (!fs) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAzureFileSystem));

  // One metadata volume per account: the changer number tells the accounts' volumes apart in
  // the one volume set of metadata volumes, where the service's volume container would refuse a
  // second volume 0.
  CVolume* volume = GetMetadataVolume();
  if (!volume) {
    CStatus s = system->CreateVolume(CVolumeSetID(CSystemID(), CAzureFileSystem::VolumeSetNumber),
                                     GetChangerNumber(), m_strMetadataContainer, volume);
    if (s.Failed()) return s;
    SetMetadataVolume(volume);
  }

  auto* container = new (std::nothrow) CAzureBlobContainer(system, true);
  if (!container) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAzureBlobContainer));
  CMedium* medium = system->AdoptMedium(container);
  SetMetadataMedium(medium);
  medium->SetReplicaNumber(0);
  {
    CSingleLock lock(&GetNamesLock(), TRUE);
    medium->SetLocation(CMedium::CLocation(this, TakeNextSlot()));
  }
  CStatus s = IdentifyMedium(medium, m_strMetadataContainer);
  // On a failure the file system goes with this call: the volume lets go of it first.
  if (s.Succeeded()) s = AttachMetadata(fs.get(), volume, medium);
  if (s.Failed()) {
    SetMetadataMedium(nullptr);
    return s;
  }
  m_pMetadataFileSystem = std::move(fs);
  return s;
}

CStatus CAzureStorageAccount::InventoryMedia() {
  refcnt_ptr<CCloudList<CString>> list;
  try {
    list = m_pAccount->ListContainers();
  } catch (const std::exception& e) {
    return cloud::StorageCallFailed(__FILE__, __LINE__, e, CString(u"list containers"), GetAccountName());
  } catch (...) {
    return cloud::StorageCallFailed(__FILE__, __LINE__, CString(u"unknown exception"), CString(u"list containers"),
                                    GetAccountName());
  }
  if (!list) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCloudList<CString>));

  CSystem* system = GetSystem();
  CSingleLock lock(&GetNamesLock(), TRUE);
  CSet<CMedium> previous;
  std::map<CString, DWORD> oldNames;
  BeginInventory(previous, oldNames);

  CStatus s;
  for (auto it = list->begin(); s.Succeeded() && it != list->end(); ++it) {
    const CString& name = *it;
    if (name.CompareNoCase(m_strMetadataContainer) == 0) continue;
    auto* container = new (std::nothrow) CAzureBlobContainer(system, false);
    if (!container) {
      s = CErrorGenMemory(__FILE__, __LINE__, sizeof(CAzureBlobContainer));
      break;
    }
    s = PlaceListedMedium(system->AdoptMedium(container), name, oldNames, CString(ContainerNamesInsert));
  }
  // A container that is no longer listed is gone from the store.
  if (s.Succeeded()) s = ExportVanishedMedia(previous);
  return s;
}

CStatus CAzureStorageAccount::CreateContainerMedium(const CString& name, CMedium*& medium) {
  medium = nullptr;
  auto* container = new (std::nothrow) CAzureBlobContainer(GetSystem(), false);
  if (!container) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAzureBlobContainer));
  medium = GetSystem()->AdoptMedium(container);
  CSingleLock lock(&GetNamesLock(), TRUE);
  return PlaceNewMedium(medium, name, CString(ContainerNamesInsert));
}
