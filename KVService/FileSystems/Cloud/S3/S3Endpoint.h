// One S3 account endpoint as the archive service's changer: its media are the endpoint's
// buckets, its drives the S3 connections that mount them.
//
// The endpoint makes its connections and the file system of its own metadata bucket when it
// initialises, makes one bucket medium per bucket at every inventory (a bucket keeps its slot
// number from one inventory to the next), and makes the medium of a new volume's bucket on
// request; the bucket itself is created when the volume is formatted. When the store cannot be
// reached, the endpoint counts as failed and polls, at doubling intervals, until a listing
// succeeds again. A failed listing changes nothing of what the endpoint holds: a network blip
// must not take its volumes offline; nor does a bucket whose check fails while the listing
// succeeds: its medium stays as it was.
//
// The endpoint set's map finds endpoints from other threads; the endpoint leaves it first thing
// in its destructor. A derived endpoint calls CS3EndpointSet::RemoveEndpoint(this) first in its
// own destructor, since a lookup between that destructor and the base's would find an object
// half destroyed.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "CloudEndpoint.h"
#include "KVService/Poll.h"
#include "PailCoreApi.h"
#include "PailWire/PailWire.h"
#include "Win/Sync.h"
#include "refcnt_ptr.h"

class CPailLink;
class CS3MetadataFileSystem;

class PAILCORE_API CS3Endpoint : public CCloudEndpoint, public CPollable {
 public:
  static constexpr const char16_t* UITypeName = u"S3Endpoint";
  static constexpr const char16_t* ReconnectPollName = u"GenericS3Reconnect";
  static constexpr DWORD FirstReconnectInterval = 937;
  static constexpr DWORD MaxReconnectInterval = 60000;
  static constexpr DWORD DefaultConnections = 4;

  // Codes of the endpoint's own reports.
  static constexpr DWORD NoMediumOfType = 0xC0000BC8;
  static constexpr DWORD TooManyDrives = 0xC0000C38;
  static constexpr DWORD BucketNameTooLong = 0xC00032CF;
  static constexpr DWORD BucketFailed = 0xC0003332;      // event: bucket name, library text
  static constexpr DWORD BadSetting = 0xC0003334;        // a setting that cannot be used; insert: which, why
  static constexpr DWORD ContactLost = 0xC0003303;       // event: serial
  static constexpr DWORD ContactRegained = 0x40003303;   // event: serial
  static constexpr DWORD UIUpdateCode = 0x97098;

  CS3Endpoint(CSystem* system, BYTE changerNumber, const refcnt_ptr<CAWSEndpoint>& endpoint);
  ~CS3Endpoint() override;
  CS3Endpoint(const CS3Endpoint&) = delete;
  CS3Endpoint& operator=(const CS3Endpoint&) = delete;

  CStatus GetDeviceData(_KV_DEVICE& device) override;
  // Failed from the first network error or failed listing until a listing succeeds.
  bool IsFailed() override;
  CStatus Initialise() override;
  CStatus Shutdown() override;
  CStatus InventoryMedia() override;
  CString GetUITypeName() const override { return CString(UITypeName); }
  // The provider's type (e.g. "Core S3"): one factory makes the endpoints of every S3 type.
  CString GetFileSystemTypeName() override;

  // The medium of a new bucket: name + "-NN" (two digits at least) for replica `replica`.
  virtual CStatus CreateBucket(const CString& name, DWORD replica, CMedium*& medium);
  // The medium of a new bucket named name, in the next free slot. The medium is handed back
  // whatever the result; the system owns it.
  virtual CStatus CreateBucket(const CString& name, CMedium*& medium);
  // Whether name is the metadata bucket of some archive system on this endpoint: it matches
  // this system's metadata bucket name part by part, ignoring case, except in the part that
  // names the system.
  virtual bool IsMetadataBucket(const CString& name);
  // Makes the file system, volume and medium of the endpoint's metadata bucket.
  virtual CStatus Initialise2();

  // A reconnect poll: runs the inventory check and reports regained contact.
  CStatus Poll(const std::atomic<bool>* stop) override;

  // The buckets of the endpoint, or an empty handle when they cannot be listed (a reconnect
  // poll is then armed).
  // An empty list when the buckets cannot be listed; `answer` then says what the store answered.
  refcnt_ptr<CCloudList<CAWSEndpoint::CBucket>> ListBuckets(CS3Result& answer);
  // Called by the access library when a request meets a network error.
  void HandleNetworkError();

  const refcnt_ptr<CAWSEndpoint>& GetEndpointHandle() const { return m_pEndpoint; }
  DWORD GetConnectionCount() const { return m_nConnections; }
  // The milliseconds of the next reconnect poll; 0 while the endpoint is reachable.
  DWORD GetReconnectInterval();

 protected:
  // What the device data names the endpoint's product.
  virtual CString GetProductName() { return CString(u"S3 Endpoint"); }
  // Before Initialise: the connections made when the configuration names no number.
  void SetConnectionCount(DWORD count) { m_nConnections = count; }

 private:
  CString GetSerial();

  refcnt_ptr<CAWSEndpoint> m_pEndpoint;
  DWORD m_nConnections = DefaultConnections;
  DWORD m_dwReconnectInterval = 0;
  bool m_bAnswered = false;  // the store answered a bucket list once: a failure after it is lost contact
  bool m_bLostTold = false;  // the lost contact was told, so its return is told too
  bool m_bPollFailureTold = false;  // a failed reconnect poll of this absence was told
  DWORD m_dwFirstInterval = FirstReconnectInterval;
  CCriticalSection m_csInterval;
  // The endpoint owns its connections and its metadata file system; the system owns the media
  // and the metadata volume.
  std::vector<std::unique_ptr<CPailLink>> m_links;
  std::unique_ptr<CS3MetadataFileSystem> m_pMetadataFileSystem;
};
