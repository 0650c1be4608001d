// The account, read from the catalogue sync service's registry key, and its one drive.
#include "KVService/Factory.h"
#include "CosmosDBAccount.h"

#include <array>
#include <new>

#include "CosmosDBContainer.h"
#include "KVService/Configuration.h"
#include "KVService/System.h"
#include "LibService/EncryptedSecret.h"
#include "RegistrySecret.h"
#include "Win/Crypto.h"

namespace {

// Turns one registry subkey into a document-store account that acts as a changer with a single
// medium and a single drive. Initialise opens the accounts key, ReadAccount takes the first subkey
// and passes its values to ApplyValue, which fills the account's fields. Only when an endpoint and
// an authorization key result does AddMediumAndDrive create the container and its connection. The
// container later fetches endpoint, key and tuning numbers through the account's getters when it
// connects.
constexpr REGSAM AccountsAccess = 0x20019;
constexpr REGSAM AccountAccess = 0x2001F;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The account

CCosmosDBAccount::CCosmosDBAccount(CSystem* system, BYTE changerNumber) : CCloudEndpoint(system, changerNumber) {}

// The body runs while m_links still exists, so the connections go through RemoveConnections before
// the vector that owns them is destroyed.
CCosmosDBAccount::~CCosmosDBAccount() { RemoveConnections(m_links); }

CString CCosmosDBAccount::GetSystemIDText() const { return GetSystem()->GetSystemID().ToString(); }
CString CCosmosDBAccount::GetFileSystemTypeName() { return CString(CCosmosDBContainer::TypeName); }

CStatus CCosmosDBAccount::GetDeviceData(_KV_DEVICE& device) {
  FillDeviceData(device, CString(u"CosmosDB"), CString(u"CosmosDB Account"), m_strAccountName);
  return {};
}

// Takes the lock under which AddMediumAndDrive adds to the media set, so forgetting and adding
// cannot overlap.
CStatus CCosmosDBAccount::Forget(CMedium* medium) {
  CSingleLock lock(&m_lock, TRUE);
  return CCloudEndpoint::Forget(medium);
}

CStatus CCosmosDBAccount::Shutdown() { return {}; }
CStatus CCosmosDBAccount::InventoryMedia() { return {}; }
// Success is reported twice: to the operation through Complete and to the caller through the
// return value.
CStatus CCosmosDBAccount::OpBuildMediaMap(COperation& op) {
  op.Complete(CStatus());
  return {};
}

// One unwrapping for every reader of protected keys: the services read the same form.
bool CCosmosDBAccount::UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length) {
  return svc::UnwrapAuthorizationKey(text, buffer, length);
}

bool CCosmosDBAccount::WrapAuthorizationKey(const CString& key, CString& wrapped) {
  return svc::WrapAuthorizationKey(key, wrapped);
}

// Names are compared without regard to case, and an unknown name or type is passed over with
// success, so extra values in the key do not stop the account from loading. A REG_BINARY value
// goes to the protected-key reader whatever its name.
CStatus CCosmosDBAccount::ApplyValue(HKEY subkey, const CString& name, DWORD type, const std::vector<BYTE>& data,
                                     DWORD maxData) {
  if (type == REG_BINARY) return ReadProtectedAuthorizationKey(subkey, name.GetString(), maxData, m_strAuthorizationKey);
  if (type == REG_SZ) {
    const CString text(kv::RegDataText(data));
    if (name.CompareNoCase(CString(u"AccountName")) == 0) m_strAccountName = text;
    else if (name.CompareNoCase(CString(u"AuthorizationKey")) == 0) m_strAuthorizationKey = text;
    else if (name.CompareNoCase(CString(u"Endpoint")) == 0) m_strEndpoint = text;
    else if (name.CompareNoCase(CString(u"DefaultEndpointsProtocol")) == 0) {
      // A known protocol brings its usual port along, http 80 and https 443; any other text leaves
      // m_port as it stands.
      m_protocol = text;
      if (text.CompareNoCase(CString(u"http")) == 0) m_port = CString(u"80");
      else if (text.CompareNoCase(CString(u"https")) == 0) m_port = CString(u"443");
    } else if (name.CompareNoCase(CString(u"EndpointSuffix")) == 0) m_suffix = text;
    else if (name.CompareNoCase(CString(u"Port")) == 0) m_port = text;
    return {};
  }
  if (type == REG_DWORD && data.size() >= 4) {
    // Puts the value together low byte first: the bytes 90 01 00 00 give 0x190, which is 400. The
    // size test above keeps this from reading past a short value.
    const DWORD value = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
    if (name.CompareNoCase(CString(u"Download Batch Size")) == 0) m_nBatchSize = value;
    else if (name.CompareNoCase(CString(u"Throughput")) == 0) m_nThroughput = value;
    else if (name.CompareNoCase(CString(u"Poll Interval")) == 0) m_nPollInterval = value;
  }
  return {};
}

CStatus CCosmosDBAccount::ReadAccount(HKEY accounts) {
  DWORD maxSubkey = 0;
  LSTATUS rc = RegQueryInfoKeyW(accounts, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  // The longest subkey name has length 0 only when there is no subkey: no account is configured,
  // which is not an error.
  if (maxSubkey == 0) return {};

  // Defaults go in before the values are read, so that a value can replace them. The endpoint is
  // emptied so that the test further down can tell whether the registry supplied one.
  m_protocol = CString(u"https");
  m_port = CString(u"443");
  m_suffix = CString(DefaultEndpointSuffix);
  m_strEndpoint.Empty();
  // The reported maximum leaves out the terminating null, while RegEnumKeyExW needs room for it;
  // hence the one extra character, dropped again by the resize.
  std::u16string name(std::size_t(maxSubkey) + 1, u'\0');
  DWORD nameLength = DWORD(name.size());
  rc = RegEnumKeyExW(accounts, 0, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  name.resize(nameLength);
  // The subkey's name serves as the account name unless an "AccountName" value replaces it.
  m_strAccountName = CString(name);
  HKEY subkey = nullptr;
  rc = RegOpenKeyExW(accounts, name.c_str(), 0, AccountAccess, &subkey);
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  CStatus s;
  rc = kv::RegForEachValue(subkey, [&](const kv::RegValue& v) {
    s = ApplyValue(subkey, CString(v.name), v.type, std::vector<BYTE>(v.data.begin(), v.data.end()), v.longestData);
    return s.Succeeded();
  });
  if (rc != 0) s = CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  // Closed before the status is looked at, so a failed value does not leak the handle.
  RegCloseKey(subkey);
  if (s.Failed()) return s;
  if (m_strEndpoint.IsEmpty())
    m_strEndpoint = m_protocol + u"://" + m_strAccountName + u"." + m_suffix + u":" + m_port;
  if (m_strEndpoint.IsEmpty() || m_strAuthorizationKey.IsEmpty()) return {};
  return AddMediumAndDrive();
}

CStatus CCosmosDBAccount::AddMediumAndDrive() {
  CSystem* system = GetSystem();
  CFactory<CMedium>* media = CFactory<CMedium>::Factory;
  CFactory<CMedium>::Instance* instance = media ? media->Find(CString(CCosmosDBContainer::TypeName)) : nullptr;
  // A missing factory, an unregistered type name and a failed creation all leave made null and end
  // in the same memory error.
  CMedium* made = instance ? instance->Create(system) : nullptr;
  if (!made) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCosmosDBContainer));
  CMedium* medium = system->AdoptMedium(made);
  // The container's GetAccount finds this account through the location; without it
  // ConnectToAccount would fail with UnexpectedState.
  medium->SetLocation(CMedium::CLocation(this, 0));
  CStatus s = IdentifyMedium(medium, CString(CCosmosDBContainer::TypeName));
  if (s.Failed()) return s;
  {
    CSingleLock lock(&m_lock, TRUE);
    GetMediaSet().Add(medium);
  }
  return AddConnections(1, m_links, [system](BYTE number) {
    return new (std::nothrow) CCosmosDBConnection(system, number);
  });
}

CStatus CCosmosDBAccount::Initialise() {
  HKEY accounts = nullptr;
  // An accounts key that cannot be opened counts as no account, so the system starts without one.
  if (kv::RegOpenPath(HKEY_LOCAL_MACHINE, AccountsKey, AccountsAccess, &accounts) != 0) return {};
  CStatus s = ReadAccount(accounts);
  RegCloseKey(accounts);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The account set

CCosmosDBAccountSet::CCosmosDBAccountSet(CSystem* system) : CChangerFactory(system) {}
CCosmosDBAccountSet::~CCosmosDBAccountSet() = default;
CStatus CCosmosDBAccountSet::Initialise() { return {}; }
ULONGLONG CCosmosDBAccountSet::Count() { return 1; }
// The index is ignored because Count is 1; the result is null when memory runs out.
CChanger* CCosmosDBAccountSet::New(CSystem* system, DWORD, BYTE changerNumber) {
  return new (std::nothrow) CCosmosDBAccount(system, changerNumber);
}

// ---------------------------------------------------------------------------------------------
// The connection

CCosmosDBConnection::CCosmosDBConnection(CSystem* system, BYTE deviceNumber) : CCloudConnection(system, deviceNumber) {}
CCosmosDBConnection::~CCosmosDBConnection() = default;
CString CCosmosDBConnection::GetTypeName() { return CString(TypeName); }
CStatus CCosmosDBConnection::GetDefaultBlockSize(DWORD& size) {
  size = 0;
  return {};
}
CStatus CCosmosDBConnection::GetDefaultBlockSize(CMedium*, DWORD& size) { return GetDefaultBlockSize(size); }
bool CCosmosDBConnection::LBPEnabledByDefault() { return false; }
CStatus CCosmosDBConnection::InitialiseDeviceIdentity() { return FillDeviceIdentity(); }
CString CCosmosDBConnection::GetTraceName() const { return CString(TraceName); }
