// The PailTide service: CloudTrail logs of the S3 buckets that change-feed volumes mirror become
// catalogue changes of those volumes.
//
// The log bucket holds "AWSLogs/<account>/CloudTrail/<region>/"; each such region folder has a
// reader (CPailTide). Every poll the service looks for region folders again (a trail delivers its
// first logs some time after it is made, and accounts and regions are added later), takes the
// medium names of the change-feed volume set, lets every reader run its pass at once, then hands
// the changes over one reader at a time and commits each reader whose changes all went through.
//
// A change is dropped only when it can never apply: its bucket is an ordinary archive volume, no
// change-feed volume mirrors it, or the volume set does not exist (0x80070490). Any other failure
// of the archive service keeps the change and ends that reader's drain; the next poll offers it
// again. A change that went through is noted before it leaves the queue, so that a restart, or a
// pass after a failed drain, does not apply it twice.
//
// A stop request is answered between two hand-overs: the first drain after a long pause may hold
// many thousand changes, and the service manager does not wait that long.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ChangeFeed.h"
#include "ComApi.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/ServiceApp.h"
#include "PailTide.h"
#include "PailWire/PailWire.h"

namespace pailtide {

// Event-log messages of the service (the reader's are in CPailTide).
constexpr DWORD MSG_NO_BUCKET_LOCATION = 0xC00007D0;  // (log bucket, S3 message)
constexpr DWORD MSG_NOT_A_REGION = 0x800005DF;        // (log bucket, folder)
constexpr DWORD MSG_REQUESTS_DEFAULTED = 0x800005E0;  // (value used)

// Trace messages of the service.
constexpr DWORD TRC_POLL_INTERVAL = 0x10032;            // %d1 milliseconds
constexpr DWORD TRC_REQUESTS_PER_CONNECTION = 0x10033;  // %d1
constexpr DWORD TRC_CHANGE_NOT_HANDLED = 0x10064;       // %s1 kind, %s2 bucket, %s3 key

constexpr DWORD kDefaultPollInterval = 60000;
constexpr DWORD kDefaultRequestsPerConnection = 25;

// True for a region name of the form AWS documents ("us-east-1", "eu-central-2", "us-gov-west-1",
// "cn-northwest-1"): two letters, one or two words of lower-case letters, a number, joined by "-".
// A folder of another name is no region: it must not become a host name or a signing scope.
bool IsRegionName(std::string_view name);

}  // namespace pailtide

template <class T>
class CPailTideApp : public svc::CServiceApp<T> {
 public:
  using svc::CServiceApp<T>::CServiceApp;
};

class CPailTideService : public CPailTideApp<CPailTideService>, public CChangeFeed {
 public:
  CPailTideService();
  ~CPailTideService() override;

  std::string GetTraceName() const override { return "PailTide"; }
  svc::CStatus Run() override;

  // Applies one change to the volume that mirrors its bucket. Fails, keeping the change, when the
  // archive service could not say or do what was asked.
  svc::CStatus HandOver(const CPailTide::CChange& change);

 private:
  // Steps of a run: the archive service's root, the keys, the settings and the log bucket's client.
  // Success with no client when a setting is missing.
  svc::CStatus Setup();
  svc::CStatus ReadBucketSettings(CAWSEndpointConfig& config);
  // Opens a reader for each region folder not read yet. Listing failures are reported.
  svc::CStatus Discover();
  // The medium names of the change-feed volume set, with the set kept for the hand-overs.
  svc::CStatus TakeFeedBuckets(std::shared_ptr<const std::set<std::string>>& names);
  // One poll over every reader: it ends once every pass it started is idle. Fails only when a new
  // reader cannot be opened.
  svc::CStatus Poll();
  svc::CStatus Drain(CPailTide& reader);
  bool StopRequested() const;

  CRegKey m_serviceKey;
  CRegKey m_logsKey;
  IVolumeSet* m_volumeSet = nullptr;
  ISystem* m_system = nullptr;
  svc::CKVServiceInterface m_client;
  DWORD m_pollInterval = pailtide::kDefaultPollInterval;
  DWORD m_requestsPerConnection = pailtide::kDefaultRequestsPerConnection;
  CAWSEndpointConfig m_config;
  // Declared in the order they must be built: the readers go first, the executor that runs
  // their completions last.
  std::shared_ptr<CS3Executor> m_executor;
  std::unique_ptr<CS3Client> m_main;
  std::map<std::string, std::unique_ptr<CPailTide>> m_readers;  // by region prefix
  std::set<std::string> m_notRegions;                           // folders reported already
};
