// The host's side of the vendor-unique operation libraries of drive types: finding a type's
// library and calling the entries of its tables by position, as the service does.
#pragma once

#include <string>

#include "ArchiveHost.h"
#include "KVService/UniqueOps.h"

struct HostUniqueTables {
  CDrive::CDriveUniqueOps* drive = nullptr;
  CSCSIDevice::CSCSIUniqueOps* scsi = nullptr;
};

// lib<typeName>.so of the folder, opened (once per process) and asked for its two tables.
CStatus LoadUniqueTables(const std::string& folder, const std::string& typeName, HostUniqueTables& tables);

// Calls one entry with the drive (and, for the medium-deleting entry, medium). An entry that is
// null answers 0xC00003ED; an offset whose arguments the host does not know, 0xC000000D.
void CallUniqueEntry(const HostUniqueTables& tables, CDrive* drive, CMedium* medium, const ArchiveHostUniqueCall& call,
                     ArchiveHostUniqueOutcome& outcome);
