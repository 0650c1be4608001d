/*
 * Makes the S3 file system concrete with constant answers, one type name serving both registration
 * and the descriptor.
 */
#include "S3FileSystem.h"

CS3MetadataFileSystem::CS3MetadataFileSystem(CSystem* system) : CS3FileSystem(system, CString(TypeName)) {}

CString CS3MetadataFileSystem::GetRegisteredTypeName() { return CString(TypeName); }

CStatus CS3MetadataFileSystem::GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) {
  const CString name(TypeName);
  status = FillFileSystemDescriptor(descriptor, name, name, FilesysEnabled(true) | DescriptorFlags,
                                    GetMaxObjectCount(volume));
  // The same result reaches the caller twice, through the reference and as the return value.
  return status;
}

CString CS3MetadataFileSystem::GetProviderName() { return CString(SectionName); }

CVolumeSetID CS3MetadataFileSystem::GetDefaultVolumeSetID(CMedium*) {
  return CVolumeSetID(CSystemID(), DefaultVolumeSetNumber);
}

// With no entries, LoadRegions asks again each time and CountProperties adds zero.
CS3FileSystem::CRegionMap CS3MetadataFileSystem::GetRegionMap() { return {}; }
