// The host's archive-service socket "Korvane.KVService" (in $KORVANE_RUN_DIR, default
// /run/korvane): the request and reply records that the services' archive-service client sends,
// served from a CArchiveHost.
//
//   618892   a catalogue request: the record is checked field by field and appended to the
//            catalogue of the volume it names; then every connection subscribed to the volume's
//            identifier gets a catalogue notification (type 1, 56 bytes), and the requester its
//            reply. Administrators only (the code's access bit 0x4000).
//   0x93134  the list of notification ids of this connection (replaces the last one); a
//            connection's list ends with it.
//   0x931C0  a call of the services' COM objects (ComWire.h, HostComServer.h); the reply
//   0x971C0  carries its HRESULT and result. The second, the calls that change what the host
//            keeps, is an administrator's. A connection that advises a source (Advise) gets its
//            events (messages tagged KV_COM_EVENT_TAG) until it takes the advice back or ends;
//            the events of a call go out before its reply.
//   602384   a mirror attaches to a volume's catalogue, 8-byte volume identifier; 602388 detaches
//   602388   (a connection's attachments end with it). Administrators only, as the mirror that
//            sends them also sends catalogue requests.
//   0x931C4  the catalogue file of a volume: input the 8-byte volume identifier, output its path
//            (UTF-16LE, no terminator), so that a reader opens it beside the host's writer.
//   0x971C8  the host forgets a volume (CArchiveHost::ForgetVolume), as an archive does with a
//            volume that is deleted: input the 8-byte volume identifier. Its subscribers are told
//            that it went (type 3, state 4), and the sources advised on its set (and on the
//            system, when the set went with it) fire. Administrators only.
//
// A volume whose catalogue another process of the data folder writes (one that held it when the
// host started) is read beside that writer: what the writer commits is told to the volume's
// subscribers as the catalogue requests' records are (type 1), found by a look at such
// catalogues a few times a second. A volume the host writes itself changes only through its
// requests.
//
// Reply statuses: 0; 0xC0000022 a code that needs an administrator from a client that is none
// (uid 0 or a member of the group KORVANE_ADMIN_GROUP names); 0xC000000D a malformed request or record, or an unknown
// code; 0xC0000225 no volume has the identifier; otherwise the host's status code (a synced
// volume, a store that cannot be reached, ...). A refused request leaves the connection open.
//
// A subscriber whose queue is full when a notification is due loses its connection rather than
// the notification, and rather than holding up the requester: its client connects again, renews
// its subscriptions and resynchronises.
//
// Catalogue notification record: u32 size 56, u32 type 1, u64 volume identifier, u64 block of the
// new record, u32 the request's record type (0 for a record of a kind no request makes), then
// zeros to byte 56. Volume notification record: u32 size 32, u32 type 3, u64 volume identifier,
// u32 state (4: the volume went), then zeros to byte 32.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveHost.h"
#include "HostComServer.h"
#include "Win/Pipe.h"

// The request that makes the host forget a volume.
constexpr DWORD KV_REQUEST_FORGET_VOLUME = 0x971C8;

class CHostService {
 public:
  explicit CHostService(CArchiveHost& host);
  ~CHostService();
  CHostService(const CHostService&) = delete;
  CHostService& operator=(const CHostService&) = delete;

  // Makes the socket; a socket left by a host that ended is replaced, one that answers is not.
  CStatus Open();
  const std::string& GetPath() const { return m_path; }
  // Serves until Stop; ends every connection before it returns.
  CStatus Serve();
  // From any thread.
  void Stop();

 private:
  struct Connection;
  void RunConnection(std::shared_ptr<Connection> connection);
  // Answers one request; notifications it causes are sent before the reply.
  void Answer(Connection& connection, const BYTE* message, std::size_t size);
  LONG Catalogue(const BYTE* record, DWORD length);
  LONG Subscribe(Connection& connection, const BYTE* block, DWORD length);
  LONG ComCall(Connection& connection, DWORD code, const BYTE* input, DWORD length, std::vector<BYTE>& result);
  LONG Mirror(Connection& connection, bool attach, const BYTE* input, DWORD length);
  LONG CatalogueFile(const BYTE* input, DWORD length, std::vector<BYTE>& result);
  LONG Forget(const BYTE* input, DWORD length);
  void Notify(ULONGLONG identifier, ULONGLONG block, DWORD type);
  void NotifyGone(ULONGLONG identifier);
  // Sends a notification record to the connections subscribed to the identifier.
  void Tell(ULONGLONG identifier, const BYTE* record, DWORD size);
  // Tells the subscribers of the volumes written elsewhere what their writers committed, until
  // the service stops.
  void WatchOtherWriters();
  void TellOtherWritersCommits();
  void Fire(const std::vector<HostComEvent>& events);
  // Sends a message to a connection without waiting: one that cannot take it loses its
  // connection, whose client connects again.
  static void Push(Connection& connection, const std::vector<BYTE>& message);

  CArchiveHost& m_host;
  std::mutex m_hostLock;  // the host takes one call at a time
  CHostComState m_state;
  kv::CPipeServer m_server;
  std::string m_path;
  HANDLE m_stopEvent;
  std::mutex m_lock;  // connections and their subscriptions
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::atomic<bool> m_stopping{false};
  // The highest block told of each volume written elsewhere; the watcher's own.
  std::map<ULONGLONG, ULONGLONG> m_told;
};
