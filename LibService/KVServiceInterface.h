// The client through which the services talk to the running archive service: numbered control
// requests, each answered by one reply, and notifications pushed by the archive service to the
// ids a service subscribed to.
//
// The transport is the archive service's socket "Korvane.KVService" (a SOCK_SEQPACKET socket in
// $KORVANE_RUN_DIR, default /run/korvane), carrying the request and reply records the service
// API socket uses. There is no kernel file system to fall back to here: when the socket cannot
// be reached a request fails with ERROR_NOT_READY.
//
// Every copy of a client shares one connection, opened by the first request. One reader thread
// per connection routes replies to the threads waiting in Request and hands notifications to a
// dispatcher thread, which calls the registered callbacks one record at a time. When the
// connection breaks, pending requests fail with ERROR_BROKEN_PIPE, the callbacks receive the
// connection-lost record (type 9999) and the next request connects again. While callbacks are
// registered the client also reconnects by itself, sends its subscription list again and then
// delivers the resynchronise record (type 0), so that a subscriber learns that it may have missed
// notifications and that they flow again.
//
//   svc::CKVServiceInterface client;
//   if (!client.Request(0, svc::KV_CATALOGUE_REQUEST, record, length, nullptr, 0, nullptr))
//     report(GetLastError());
#pragma once

#include "Win/WinTypes.h"

namespace svc {

// Control codes of the archive service that the framework itself sends.
constexpr DWORD KV_CATALOGUE_REQUEST = 618892;  // 0x9718C: one catalogue entry
constexpr DWORD KV_SUBSCRIBE = 0x93134;         // the list of notification ids

// Notification record header (little-endian): u32 size (header included), u32 type, u64 id.
constexpr DWORD KV_NOTIFICATION_HEADER = 16;
// Types the client makes itself.
constexpr DWORD KV_NOTIFY_RESYNCHRONISE = 0;      // subscriptions renewed: rescan what you follow
constexpr DWORD KV_NOTIFY_CONNECTION_LOST = 9999;  // the connection broke

// Called on the dispatcher thread with the id the callback was registered for (also written into
// the record's id field), its context, the record's type and size, and the record (valid only
// during the call). A callback may register and unregister callbacks.
using KVNotificationCallback = void (*)(ULONGLONG id, void* context, DWORD type, DWORD size, BYTE* record);

class CKVServiceInterfaceImpl;

class CKVServiceInterface {
 public:
  CKVServiceInterface();
  CKVServiceInterface(const CKVServiceInterface& other);
  CKVServiceInterface& operator=(const CKVServiceInterface& other);
  virtual ~CKVServiceInterface();

  // The socket is open.
  virtual BOOL IsConnected();
  // FALSE, always.
  virtual BOOL ReservedQuery();
  // Sends one request and waits, without time-out, for its reply. TRUE on status 0, with the
  // reply data copied to output and its length stored through returned (when given). FALSE with
  // the cause in GetLastError: ERROR_NOT_READY (no archive service), ERROR_BROKEN_PIPE (the
  // connection broke), ERROR_INVALID_DATA (a reply too short, or whose data passes its message or
  // the output length), the Win32 translation of a negative (NT) reply status, a positive reply
  // status itself; with the last error unchanged when this thread already has a request pending.
  // flags travel in the request and mean nothing to the client.
  virtual BOOL Request(DWORD flags, DWORD code, const void* input, DWORD inputLength, void* output,
                       DWORD outputLength, DWORD* returned);
  // Ends the wait of the thread (its GetCurrentThreadId) blocked in Request on this connection:
  // that Request fails with the translation of STATUS_CANCELLED. TRUE, always.
  virtual BOOL CancelWait(DWORD threadId);

  // Calls function for every notification addressed to id (or to 0, which addresses every
  // subscriber). Registrations of one id are called in registration order; registering the same
  // pair twice calls it twice. Keeps the archive service's list of ids up to date: the result is
  // that of sending the list when the set of distinct ids changed, else TRUE.
  BOOL RegisterCallback(ULONGLONG id, void* context, KVNotificationCallback function);
  // Removes the first registration of {context, function} for id, and one registration of the
  // context: a dispatch not yet begun skips the context's callbacks while it has none left.
  BOOL UnregisterCallback(ULONGLONG id, void* context, KVNotificationCallback function);

 private:
  CKVServiceInterfaceImpl* m_impl;
};

}  // namespace svc
