// The account's one medium: the "Files" collection of the document store. It keeps the
// pass-through files of every site as one document each (keyed by a hash of the upper-cased
// name), claims and releases the files' global locks, and as a pollable object loads all files
// once and then follows the collection's change feed into the local kernel file systems.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <nlohmann/json_fwd.hpp>

#include "CloudContainer.h"
#include "DocVaultHost.h"
#include "Win/Crypto.h"

class CCosmosDBAccount;
class CKernelInterface;

class CCosmosDBContainer : public CCloudContainer {
 public:
  static constexpr const char16_t* TypeName = u"CosmosDB";
  static constexpr DWORD MediumTypeNumber = 17;
  static constexpr const char16_t* CollectionName = u"Files";
  static constexpr const char16_t* PollName = u"DocVaultChangeFeed";
  static constexpr DWORD DefaultPollInterval = 250;

  static constexpr DWORD NotSupported = 0xC00003ED;
  static constexpr DWORD UnexpectedState = 0xC00007D7;  // insert: "0x%X" of the state, or "etag length"
  static constexpr DWORD NoKernelInterface = 0xC00007F0;  // insert: "%d" of the identity
  // A document of the change feed or the file query without a field the poll reads, or with one
  // of another type: traced under this id and skipped.
  static constexpr DWORD TraceSkippedDocument = 0x80260;
  // "RecordType" of what the store hands over in place of a stored document that breaks its
  // rules; traced under TraceSkippedDocument with the field it names.
  static constexpr const char16_t* BadDocumentRecordType = u"BadDocument";
  // The re-arm of the change-feed poll failed: traced under this id.
  static constexpr DWORD TraceRearmFailed = 0xC0040193;

  explicit CCosmosDBContainer(CSystem* system);
  ~CCosmosDBContainer() override;

  // --- the cloud container: a collection holds no objects
  bool IsMetadataContainer() const override;
  CStatus CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) override;
  CStatus DownloadAttributes() override;
  CStatus UploadAttributes() override;
  CString GetAttribute(const CString& strKey) const override;
  bool SetAttribute(const CString& strKey, const CString& strValue) override;
  void ThrottleUploads(DWORD) override {}
  void ThrottleUploadBytes(DWORD, ULONGLONG) override {}
  void ThrottleDownloads(DWORD) override {}
  void ThrottleDownloadBytes(DWORD, ULONGLONG) override {}
  void ThrottleOperations(DWORD) override {}
  CStatus ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata, DWORD dwNameFormat,
                           void* pUser, CCloudInterface::ListCallback pfnCallback, void* pContext) override;
  CStatus DeleteObjectSync(const CString& strName) override;
  CStatus DeleteObjectAsync(const CString& strName, void* pUser, CCloudInterface::CompletionCallback pfnCallback,
                            void* pContext) override;

  // --- the change feed
  CStatus Poll(const std::atomic<bool>* stop) override;
  CStatus LoadFiles();

  // --- the store
  CStatus ConnectAccount(const CString& systemId, const CString& endpoint, const CString& authorizationKey,
                         DWORD batchSize, DWORD throughput, DWORD pollInterval);
  // The account: the changer of the container's location; null when it has none.
  CCosmosDBAccount* GetAccount() const;
  CStatus ConnectToAccount();
  CStatus GetDocumentKey(const CString& name, CString& key);
  CStatus WriteObject(DWORD kernelInterface, const CString& name, DWORD attributes, DWORD length,
                      const BYTE* content);
  // reply: on success a new reply (20-byte header and the data) that the caller frees with
  // FreeReadReply; untouched on failure.
  CStatus ReadObject(DWORD kernelInterface, const CString& name, ULONGLONG context, ULONGLONG offset,
                     DWORD wanted, BYTE*& reply);
  CStatus DeleteObject(DWORD kernelInterface, const CString& name);
  CStatus LockFile(DWORD kernelInterface, const CString& name, bool release, WORD* shareAccess, DWORD* holder,
                   ULONGLONG* elapsed);

  // The read reply: bytes 8..15 the request's context, 16..19 the data's length, the data from
  // byte 20. Bytes 0..7 are the service's.
  static constexpr DWORD ReplyHeaderSize = 20;
  static void FreeReadReply(BYTE* reply);

  CDocVaultHost& GetHost() { return m_host; }
  CString GetVolumeIdText() const;
  void SetVolumeIdText(const CString& text);
  DWORD GetPollInterval() const { return m_nPollInterval.load(); }
  bool IsFirstLoadDone() const { return m_bFirstLoad.load(); }

 private:
  CStatus OpenHashProvider();
  // The poll's handling of one change record; a record it does not act on is skipped.
  CStatus ApplyChange(const CString& text);
  CStatus ApplyQueryRecord(const CString& text);
  bool SkipBadDocument(const nlohmann::json& document, const CString& text);
  static const char* DataLength(const nlohmann::json& document, bool needData, DWORD& size);

  CDocVaultHost m_host;
  std::atomic<bool> m_bFirstLoad{false};
  std::atomic<DWORD> m_nPollInterval{DefaultPollInterval};
  mutable std::mutex m_mutex;
  CString m_strVolumeId;  // guarded by m_mutex
  // The hash provider, opened once on first use.
  std::once_flag m_hashOnce;
  CStatus m_hashStatus;
  BCRYPT_ALG_HANDLE m_hAlgorithm = nullptr;
  DWORD m_cbHashObject = 0;
  DWORD m_cbHash = 0;
  // One site's lock requests for one file run one at a time: the record read, the claim and the
  // record written form one step, which two interleaved requests would tear.
  std::mutex m_locksMutex;
  std::map<CString, std::shared_ptr<std::mutex>> m_fileLocks;  // guarded by m_locksMutex

  // This site's own writes and deletes that the feed has not given back yet, by kernel interface
  // and document key. The feed gives every commit in the store's order, this site's own included:
  // another site's change that comes before the own one is older than what this site's list
  // already shows, and is passed over; its latest is kept in case the own write fails after all.
  struct COwnChanges {
    int inFlight = 0;
    CString passedOver;  // the latest change of another site passed over meanwhile
  };
  void BeginOwnChange(DWORD kernelInterface, const CString& key);
  void OwnChangeFailed(DWORD kernelInterface, const CString& key);
  void OwnChangeSeen(DWORD kernelInterface, const CString& key);
  bool PassOverOlder(DWORD kernelInterface, const CString& key, const CString& text);
  std::mutex m_ownMutex;
  std::map<std::pair<DWORD, CString>, COwnChanges> m_own;  // guarded by m_ownMutex
};
