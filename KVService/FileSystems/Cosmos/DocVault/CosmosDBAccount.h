// The one document-store account of the plug-in, as a changer: read from the catalogue sync
// service's registry key, so that the file system, the sync service and the catalogue tool use
// one account. A usable account (endpoint and authorization key) gets one medium, its container,
// and one drive, its connection.
#pragma once

#include <memory>
#include <vector>

#include "CloudConnection.h"
#include "CloudEndpoint.h"
#include "KVService/Changer.h"
#include "LibService/EncryptedSecret.h"
#include "Win/Registry.h"
#include "Win/Sync.h"

class CCosmosDBConnection;

class CCosmosDBAccount : public CCloudEndpoint {
 public:
  static constexpr const char16_t* UITypeName = u"CosmosDBAccount";
  // HKLM, below "Software\Korvane\".
  static constexpr const char16_t* AccountsKey = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";
  static constexpr const char16_t* DefaultEndpointSuffix = u"documents.azure.com";
  // The setting (service key, REG_SZ of 32 hexadecimal digits) that replaces the built-in key
  // with which protected authorization keys were wrapped.
  static constexpr const char16_t* WrapKeySetting = svc::WrapKeySetting;
  static constexpr DWORD DefaultBatchSize = 256;
  static constexpr DWORD DefaultThroughput = 400;
  static constexpr DWORD DefaultPollInterval = 250;

  CCosmosDBAccount(CSystem* system, BYTE changerNumber);
  ~CCosmosDBAccount() override;
  CCosmosDBAccount(const CCosmosDBAccount&) = delete;
  CCosmosDBAccount& operator=(const CCosmosDBAccount&) = delete;

  CStatus GetDeviceData(_KV_DEVICE& device) override;
  CStatus Forget(CMedium* medium) override;
  // Reads the registry; a usable account gets its container and connection.
  CStatus Initialise() override;
  CStatus Shutdown() override;
  CStatus InventoryMedia() override;
  // The account's one medium is known from its registry values: there is no map to build.
  CStatus OpBuildMediaMap(COperation& op) override;
  CString GetUITypeName() const override { return CString(UITypeName); }
  CString GetFileSystemTypeName() override;

  CString GetSystemIDText() const;
  CString GetAccountName() const { return m_strAccountName; }
  CString GetEndpoint() const { return m_strEndpoint; }
  CString GetAuthorizationKey() const { return m_strAuthorizationKey; }
  DWORD GetDownloadBatchSize() const { return m_nBatchSize; }
  DWORD GetThroughput() const { return m_nThroughput; }
  DWORD GetPollInterval() const { return m_nPollInterval; }
  CCosmosDBConnection* GetConnection() const { return m_links.empty() ? nullptr : m_links.front().get(); }

  // A protected key's decrypted text is Base64 of the key encrypted once more (AES-128-CBC, zero IV,
  // block padding, under the wrap key); the key itself is Base64 of the plain bytes. False when
  // the text is not of that form or the result does not fit length characters; length comes out
  // as the characters written.
  static bool UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length);
  // The inverse, for tools and tests that write protected keys.
  static bool WrapAuthorizationKey(const CString& key, CString& wrapped);

 private:
  CStatus ReadAccount(HKEY accounts);
  CStatus ApplyValue(HKEY subkey, const CString& name, DWORD type, const std::vector<BYTE>& data, DWORD maxData);
  CStatus AddMediumAndDrive();

  CString m_strAccountName;
  CString m_strEndpoint;
  CString m_strAuthorizationKey;
  DWORD m_nBatchSize = DefaultBatchSize;
  DWORD m_nThroughput = DefaultThroughput;
  DWORD m_nPollInterval = DefaultPollInterval;
  // What a built endpoint is made of, while the values are read.
  CString m_protocol, m_port, m_suffix;
  CCriticalSection m_lock;
  std::vector<std::unique_ptr<CCosmosDBConnection>> m_links;
};

class CCosmosDBAccountSet : public CChangerFactory {
 public:
  explicit CCosmosDBAccountSet(CSystem* system);
  ~CCosmosDBAccountSet() override;
  CStatus Initialise() override;  // nothing to do
  ULONGLONG Count() override;     // 1
  CChanger* New(CSystem* system, DWORD index, BYTE changerNumber) override;
};

// The account's one drive: the plug-in talks to the store through the container's host, so
// the connection only stands in the drive set.
class CCosmosDBConnection : public CCloudConnection {
 public:
  static constexpr const char16_t* TypeName = u"CosmosConnection";
  static constexpr const char16_t* TraceName = u"DocVault";

  CCosmosDBConnection(CSystem* system, BYTE deviceNumber);
  ~CCosmosDBConnection() override;

  CString GetTypeName() override;
  CStatus GetDefaultBlockSize(DWORD& size) override;                   // 0
  CStatus GetDefaultBlockSize(CMedium* medium, DWORD& size) override;  // 0
  bool LBPEnabledByDefault() override;                                 // false
  CStatus InitialiseDeviceIdentity() override;
  CString GetTraceName() const override;

 protected:
  void ThrottleUploadRate(ULONGLONG, ULONGLONG, void*) override {}
  void ThrottleDownloadRate(ULONGLONG, ULONGLONG, void*) override {}
};
