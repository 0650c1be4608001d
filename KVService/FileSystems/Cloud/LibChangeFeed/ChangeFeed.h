// One change of a cloud object, seen by a change-feed service, applied to the archive volume that
// maps the object's container: the volume's catalogue is read through the archive service's COM
// API to number the change, and one catalogue request goes to the archive service through its
// client. The catalogue itself is never written here.
//
// Paths are relative to the container; one that ends with "/" names a directory. What is sent:
//   add a file        type 3, name "0/" + path, generation and version from the catalogue: a
//                     path it does not know (or knows as deleted, then one generation further)
//                     starts at version 1 (0 when empty); a known file gets the next version of
//                     its generation; an unchanged one (same size, same time) sends nothing
//   add a directory   type 17, name the path without its "/", the given time; no lookup
//   delete a file     type 14, name the path, the entry's generation and latest version; nothing
//                     for a path the catalogue does not know or knows as deleted already (a feed
//                     that offers a deletion again must not delete twice)
//   delete a directory type 19, name the path without its "/"; no lookup
// The volume identifier in each request is GetVolumeIdentifier (ComApi.h) of the volume, 0 when it
// cannot be had.
//
// Both operations run on the thread that owns the COM interfaces, hold no locks and keep nothing
// between calls. Errors name the source "LibChangeFeed": CErrorHRESULT for a failing COM call,
// CErrorNumber for a record that cannot be built (its Win32 code) and, for a request the client
// could not deliver, message 0xC000006A with GetLastError's code and the path as insert.
//
//   class CBlobTideService : public CServiceApp<...>, public CChangeFeed { ... };
//   svc::CStatus s = AddObject(this, m_client, volume, u"dir/a.txt", size, fileTime);
#pragma once

#include "ComApi.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/Status.h"
#include "LibService/TraceLogger.h"
#include "Win/CString.h"

class CChangeFeed {
 public:
  // Trace messages: file added (path, generation, version, fragment), file deleted (path),
  // directory added and directory deleted (the directory's name).
  static constexpr DWORD TRACE_ADD_FILE = 0x203E8;
  static constexpr DWORD TRACE_DELETE_FILE = 0x203E9;
  static constexpr DWORD TRACE_ADD_DIRECTORY = 0x203EA;
  static constexpr DWORD TRACE_DELETE_DIRECTORY = 0x203EB;

  // size in bytes; time a FILETIME (100 ns since 1601-01-01 UTC). Empty when the request was
  // sent or nothing had to be sent, else the first error.
  svc::CStatus AddObject(const svc::CTraceLoggable* trace, svc::CKVServiceInterface& client, IVolume* volume,
                         CString path, ULONGLONG size, ULONGLONG time);
  svc::CStatus DeleteObject(const svc::CTraceLoggable* trace, svc::CKVServiceInterface& client, IVolume* volume,
                            CString path);
};
