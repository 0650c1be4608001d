// The outside type "Korvane.Implementation.CosmosDB" of the assembly "CosmosDB", written natively
// over the shared document store (Platform/DocStore). Its members are called by name through the
// hosted-runtime host; this header only names what the callers and tests need.
//
// Members (arguments in order; results are texts):
//   Connect(collection, system identity, endpoint, key, I4 batch size)
//   ConnectExisting(the same)                     Connect to a store that must be there already:
//                                                 an embedded store file is never made by it
//   CreateFilesCollection(I4 throughput)          the collection, partition key "/id"
//   CreateChangeFeed()                            starts reading the collection's feed
//   GetChangeFeedRecord() -> JSON | ""            the next committed write, once, in commit order
//   CreateFilesQuery()                            starts a query over the "File" documents
//   GetQueryRecord() -> JSON | ""                 the next of them
//     A stored document that breaks the store's rules (put there behind its back) comes from
//     either member as {"RecordType":"BadDocument","id":...,"Field":...,"Error":...}: readers pass it
//     over and may say so.
//   CreateVolumeId() -> "SSSSSSSS-NNNNNNNN-00000001"  one per collection, the first caller's
//   ReadFile(key, UI4 kernel) -> Base64           not-found for a missing or deleted file; a
//                                                 bad document for Data that is not Base64 of
//                                                 "FileSize" bytes
//   WriteFile(key, UI4 kernel, name, UI4 attributes, UI4 length, Base64)
//   DeleteFile(key, UI4 kernel, name)
//   ClaimLock(lock id, etag, UI4 kernel, name, UI2 share) -> {"SystemID","ShareAccess","etag"}
//   ReleaseLock(lock id, etag)
//   Exception() -> the message of this instance's last failure on the calling thread
//
// Catalogue records of the sync service (collection made by CreateCollection, partition key
// "/Partition"; texts in the line form of RecordText.h):
//   CreateCollection(I4 throughput)
//   SetVolumeId(volume id)                        the volume of the members below
//   Add<Kind>Record(UI8 block, ...)               collects one record document
//   AwaitCompletion() -> R8 charge                writes the collected records in one
//                                                 transaction; a record already there the same
//                                                 changes nothing, a different one refuses the batch
//   UpdateVolumeCatalogueRecord(UI8 block, BOOL)  moves the volume's mark forward, never back
//   GetHighestBlockNumber() -> UI8                the mark; 0 when there is none
//   CreateQueryFromBlockNumber(UI8 block)         then GetQueryRecord: the volume's records of
//                                                 that block and later, in block order
//   CountRecords(query) -> UI8                    the volume's documents the query selects
//   DeleteRecords(query) -> UI8                   deletes them in one transaction; the number
//                                                 (query dialect: RecordQuery.h)
//   GetObjectName(kind, id) -> name | ""          "VolumeSetName", "VolumeName", "CartridgeName"
//   UpdateVolumeSetRecord / UpdateVolumeRecord / UpdateCartridgeRecord(id, name)
//   Calls that find the store unreachable are tried again, each wait twice the last (from 200 ms)
//   while it stays within the setting "Max Retry Delay" (REG_DWORD, milliseconds, default 12800).
//
// Any thread may call any member; calls on one instance are served one at a time, as its one
// store connection serves them. While an instance lives it renews the leases of the locks its
// system holds, so a lock outlives its holder only by one lease.
#pragma once

#include <string_view>

namespace cosmosdb {

inline constexpr std::u16string_view kAssembly = u"CosmosDB";
inline constexpr std::u16string_view kTypeName = u"Korvane.Implementation.CosmosDB";
// "RecordType" of the record that stands in for a stored document breaking the store's rules.
inline constexpr char kBadDocumentRecordType[] = "BadDocument";
// Registry key (below HKLM) of the type's own settings: "Lock Lease" (REG_DWORD, milliseconds,
// default 30000) and "Max Document Size" (REG_DWORD, bytes, default 2 MiB).
inline constexpr std::u16string_view kSettingsKey = u"Software\\Korvane\\CosmosDB";

// Registers the type; the library that carries the type does so when it loads. Calling it again
// changes nothing.
void RegisterCosmosDBType();

}  // namespace cosmosdb
