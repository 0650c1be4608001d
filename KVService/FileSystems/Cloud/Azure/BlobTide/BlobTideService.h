// The BlobTide service: for every storage account that has a change feed, a reader (CBlobTide)
// whose events are applied, pass after pass, to the archive volume that maps the event's
// container. Creations and deletions become catalogue requests (CChangeFeed); tier changes
// become a fragment-property request to the catalogue entry.
//
// Which volume maps a container: an ordinary archive volume named as the container in upper case
// takes tier changes only; otherwise the volume of the change-feed volume set whose medium bears
// the container's name exactly takes every change. A container that neither names is not archived
// and its events are passed over.
//
// Accounts: each account is looked at (does it have a change feed?) by a task of its own, so that
// an account whose store does not answer holds back neither the start nor the passes of the
// others. An account that is away is looked at again, after a back-off, until it answers; then its
// reader joins the others at the next pass. A key the store refuses is not tried again (the
// account needs a new key and a new start). The service ends with the failure only when no
// account's feed could be followed: with one account, as soon as that account has failed.
//
// Failures: an event is left for the next pass only when its application failed for a reason
// outside the event (the archive service or the storage account is away); then that reader's pass
// ends and the other readers go on. An event whose own content cannot be applied (a subject that
// names no blob, a time that is no time, an object name or version text of the wrong form, an
// unknown write strategy, a catalogue entry that does not exist) is reported and passed over, so
// that one bad event does not hold the feed back for good.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "BlobTide.h"
#include "ChangeFeed.h"
#include "ComApi.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/ServiceApp.h"

namespace blobtide {

// Event-log messages of the service.
constexpr DWORD MSG_INVALID_ACCOUNT = 0xC00003E8;    // %1 account name
constexpr DWORD MSG_BAD_SUBJECT = 0xC00003EA;        // %1 subject
constexpr DWORD MSG_BAD_VERSION = 0xC00003EB;        // %1 "Korvane_Version" value
constexpr DWORD MSG_BAD_OBJECT_NAME = 0xC00003EC;    // %1 object name
constexpr DWORD MSG_ACCOUNT_EXCEPTION = 0xC0000067;  // %1 exception text
constexpr DWORD MSG_KEY_REFUSED = 0xC00003EF;        // %1 account name, %2 the store's words
constexpr DWORD MSG_ACCOUNT_UNREACHABLE = 0xC00003F0;  // %1 account name, %2 the failure
constexpr DWORD MSG_ACCOUNT_AWAY = 0xC00003F1;         // %1 account name, %2 the failure

// Trace messages of the service.
constexpr DWORD TRC_POLL_INTERVAL = 0x10032;        // %d1 milliseconds
constexpr DWORD TRC_REQUESTS_PER_CONNECTION = 0x10033;  // %d1
constexpr DWORD TRC_EVENT_NOT_HANDLED = 0x10064;    // %s1 eventTime, %s2 eventType, %s3 subject
constexpr DWORD TRC_TIER_REQUEST = 0x203EC;         // %s1 path, %s2 tier
constexpr DWORD TRC_TIER_BLOB_GONE = 0x203ED;       // %s1 path, %s2 tier
constexpr DWORD TRC_TIER_ETAG_DIFFERS = 0x203EE;    // %s1 path, %s2 tier

constexpr DWORD kTierRequestCode = 614772;  // 0x96174
constexpr std::size_t kTierTextOffset = 350;

}  // namespace blobtide

template <class T>
class CBlobTideApp : public svc::CServiceApp<T> {
 public:
  using svc::CServiceApp<T>::CServiceApp;
};

class CBlobTideService : public CBlobTideApp<CBlobTideService>, public CChangeFeed {
 public:
  CBlobTideService();
  ~CBlobTideService() override;

  std::string GetTraceName() const override { return "BlobTide"; }
  svc::CStatus Run() override;
  // Also ends at once the waits for a store that has not answered yet.
  void Stop() override;

  // The parts of a run, also for tests: the COM root of the archive service, a reader, and one
  // pass over all readers.
  svc::CStatus CreateRoot();
  void AddReader(std::unique_ptr<CBlobTide> reader);
  void Pass();

  // The events a reader's refresh found, applied in order until one fails for a reason outside
  // the event, which is answered (the event stays first for the next pass).
  svc::CStatus ReadFeed(CBlobTide& reader);
  svc::CStatus DispatchEvent(const refcnt_ptr<CStorageAccount>& account, const CBlobTide::CFeedEvent& event);
  svc::CStatus ChangeTier(IVolume* volume, IMedium* medium, const refcnt_ptr<CStorageAccount>& account,
                          const CString& path, const CString& etag, const CString& tier);

  // The container and blob path of an event subject
  // "/blobServices/default/containers/<container>/blobs/<path>". A path with an empty, "." or
  // ".." element is refused as no subject: applied to a volume it would name something outside
  // the container's tree. A final "/" (a directory blob) is kept.
  static svc::CStatus ParseSubject(const CString& subject, CString* container, CString* path);
  // Write strategy 1: "<catalogue path>-<fragment>-<generation>-<version>", hexadecimal.
  static svc::CStatus ParseObjectName(const CString& path, CString* cataloguePath, DWORD* fragment,
                                      DWORD* generation, DWORD* version);
  // The fragment-property request that sets a fragment's storage tier.
  static std::vector<BYTE> TierRequest(const CString& tier, DWORD fragment, DWORD generation, DWORD version);
  // True when a dispatch failed because of what the event itself says.
  static bool IsEventFault(const svc::CStatus& status);

 private:
  // An account whose change feed is not followed yet, and what its task's latest look found.
  struct CAccountStart {
    refcnt_ptr<CStorageAccount> account;
    refcnt_ptr<CStorageAccount::CBlobContainer> container;
    // Under m_startLock: written by the task, taken by the service thread.
    bool looked = false;     // a look ended that the service thread has not taken yet
    bool lookedOnce = false;
    bool has = false;
    svc::CStatus status;
  };

  svc::CStatus Setup();
  // The task of one account: looks until the account answers or the service ends.
  svc::CStatus LookAtAccount(CAccountStart* start);
  // The looks that ended since the last call, in account order: an account with a feed gets its
  // reader; the failures are added to `failures` for the caller to tell.
  svc::CStatus TakeLooks(std::vector<svc::CStatus>* failures);
  bool AllLookedAtOnce();
  // Whether the account has a change feed. Only a store that answered says no: one that refused
  // the key, or did not answer within the account's own retries, is an error naming the account.
  svc::CStatus HasFeed(CStorageAccount& account, CStorageAccount::CBlobContainer& container, bool* has);
  svc::CStatus ChangeFeedVolume(const CString& container, IVolume** volume, IMedium** medium);
  void TraceNotHandled(const CBlobTide::CFeedEvent& event);

  CRegKey m_settings;
  CRegKey m_segments;
  std::set<std::unique_ptr<CBlobTide>> m_readers;
  std::vector<std::unique_ptr<CAccountStart>> m_starts;
  CCriticalSection m_startLock;
  CEvent m_looked{FALSE, FALSE};  // auto-reset: a task's look has ended
  IVolumeSet* m_volumeSet = nullptr;
  ISystem* m_system = nullptr;
  svc::CKVServiceInterface m_client;
  DWORD m_pollInterval = 60000;
  DWORD m_requestsPerConnection = 8;
  std::atomic<bool> m_stopping{false};
};
