// The catalogue request: one entry for the catalogue of one archive volume, sent to the archive
// service as the input of request KV_CATALOGUE_REQUEST. The archive service records it as if the
// archive had made the change itself. Both writers of these records (the change-feed services and
// the catalogue sync service) fill a CCatalogueRequest and call Send; the byte layout lives only
// in CatalogueRequest.cpp.
//
// Only the fields of the record's type are written; the others are ignored. Names are catalogue
// paths (UTF-16, no terminator counted); Name is the record's only or first name (FileName,
// ObjectName, DirectoryName, OldName), NewName the second name of the two-name kinds.
//
//   svc::CCatalogueRequest r;
//   r.Type = svc::CatalogueRecordType::Archive;
//   r.VolumeIdentifier = id;
//   r.FileSize = r.FragmentFileSize = size;
//   r.Name = u"0/dir/file.txt";
//   if (!r.Send(client)) report(GetLastError(), r.Name);
#pragma once

#include <vector>

#include "LibService/KVServiceInterface.h"
#include "Win/CString.h"

namespace svc {

enum class CatalogueRecordType : DWORD {
  Sync = 1,
  Archive = 3,
  Rename = 13,
  Delete = 14,
  SecurityDescriptor = 16,
  CreateDirectory = 17,
  RenameDirectory = 18,
  DeleteDirectory = 19,
};

class CCatalogueRequest {
 public:
  CatalogueRecordType Type = CatalogueRecordType::Archive;
  ULONGLONG VolumeIdentifier = 0;  // first 64-bit word of the volume's information block
  ULONGLONG BlockNumber = 0;       // where the record was first made; 0: none

  // Sync
  BYTE FileSystemFlag = 0;
  BYTE NoCatalogueFlag = 0;
  ULONGLONG Bytes = 0;
  // Sync, Archive, Delete, SecurityDescriptor
  DWORD Generation = 0;
  // Archive, Delete, SecurityDescriptor
  DWORD Version = 0;
  // Archive
  DWORD Fragment = 0;
  ULONGLONG FileSize = 0;
  ULONGLONG FragmentFileSize = 0;
  ULONGLONG FragmentSize = 0;
  ULONGLONG CreationTime = 0;  // FILETIME; also CreateDirectory
  ULONGLONG ModificationTime = 0;
  // every kind but Sync and Archive
  DWORD KernelInterface = 0;
  // Rename
  DWORD OldGeneration = 0, OldVersion = 0, NewGeneration = 0, NewVersion = 0;
  // SecurityDescriptor
  DWORD SecurityInformation = 0;
  BYTE DirectoryFlag = 0;
  std::vector<BYTE> SecurityDescriptor;  // self-relative form

  CString Name;
  CString NewName;  // Rename, RenameDirectory

  // The record in a zero-filled buffer that also holds the terminator after the last name, and
  // the number of its bytes that are sent. FALSE (ERROR_INVALID_PARAMETER) for an unknown type or
  // a record whose lengths do not fit their fields.
  BOOL Build(std::vector<BYTE>& buffer, DWORD& length) const;
  // Builds the record and sends it with flags 0, no output. FALSE with the cause in
  // GetLastError: the build's, or the request's (see CKVServiceInterface::Request). A record that
  // cannot be built is not sent.
  BOOL Send(CKVServiceInterface& client) const;
  // The fixed part of the record for its type (the length sent less the names and descriptor).
  static DWORD FixedLength(CatalogueRecordType type);
};

}  // namespace svc
