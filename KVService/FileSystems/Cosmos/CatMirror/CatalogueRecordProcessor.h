// Applies one catalogue record that another site made to the local replica of its volume: the
// record's document, as the records collection hands it out, becomes one catalogue request to the
// archive service (svc::CCatalogueRequest), so that the replica gets the entry the writing site's
// catalogue has, at the same block. The processor applies exactly the record it is given; when a
// record may be applied is the request serialiser's affair (RequestSerialiser.h).
//
// The kinds and the members read of each ("RecordType" compared exactly, case included):
//   "Archive"            BlockNumber Fragment Generation Version FileSize FragmentFileSize
//                        FragmentSize CreationTime ModificationTime FileName
//   "Rename"             BlockNumber KernelInterface OldGeneration OldVersion NewGeneration
//                        NewVersion OldName NewName
//   "Delete"             BlockNumber KernelInterface Generation Version FileName
//   "SecurityDescriptor" SecurityInformation ("%d") and SecurityDescriptor (SDDL) first, then
//                        BlockNumber KernelInterface Generation DirectoryFlag Version ObjectName
//   "Sync"               BlockNumber FileSystemFlag NoCatalogueFlag Bytes Generation
//   "CreateDirectory"    BlockNumber KernelInterface CreationTime DirectoryName
//   "RenameDirectory"    BlockNumber KernelInterface OldName NewName
//   "DeleteDirectory"    BlockNumber KernelInterface DirectoryName
// A member that is missing or malformed is the reader's status (JSONParser.h) and nothing is
// sent; so is a name member that is empty, as no catalogue entry is without its name.
#pragma once

#include "JSONParser.h"
#include "LibService/KVServiceInterface.h"
#include "LibService/Status.h"
#include "LibService/TraceLogger.h"
#include "Win/CString.h"

namespace catmirror {

using CRecord = CJSONParser<CString>;

// Whether the document's "SystemID" names the site of systemId, read as the writer formatted it
// ("%8.8X"). A site's own records are in its catalogue already: applied again, they would be
// given blocks of their own.
bool WrittenBySite(const CRecord& record, DWORD systemId);

// The archive service refused the request: inserts the Win32 error, its text and the record's
// first name.
constexpr DWORD MSG_REQUEST_FAILED = 0xC000006A;
// Trace of an applied record: area * 0x10000 + TRACE_APPLIED + the kind's index (Archive 0,
// Rename 1, Delete 2, SecurityDescriptor 3, Sync 4, CreateDirectory 5, RenameDirectory 6,
// DeleteDirectory 7).
constexpr DWORD TRACE_APPLIED = 0x400;
// Trace areas of the two roads by which records arrive.
constexpr WORD TRACE_AREA_DOWNLOAD = 4;
constexpr WORD TRACE_AREA_CHANGE_FEED = 8;

class CCatalogueRecordProcessor {
 public:
  // The processor keeps a copy of the client (copies share the connection).
  explicit CCatalogueRecordProcessor(const svc::CKVServiceInterface& client);
  virtual ~CCatalogueRecordProcessor();
  CCatalogueRecordProcessor(const CCatalogueRecordProcessor&) = delete;
  CCatalogueRecordProcessor& operator=(const CCatalogueRecordProcessor&) = delete;

  // Sends the record to the volume (its identifier goes into the request) and traces it in
  // target's name under the area given. A kind that is none of the eight is ERROR_INTERNAL_ERROR
  // (the kind's text as a further insert).
  svc::CStatus Apply(const CRecord& record, ULONGLONG volumeIdentifier, const svc::CTraceLoggable* target,
                     WORD area);

 protected:
  svc::CKVServiceInterface m_client;
};

}  // namespace catmirror
