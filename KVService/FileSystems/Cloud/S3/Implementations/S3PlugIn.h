// What the six S3 vendor plug-ins have in common: their registration with the service's three
// factory registries (through the registration every cloud plug-in shares), and the file-system
// descriptor each one fills. A plug-in names its constants and its three classes in one traits
// struct and exports
//
//   extern "C" DWORD RegisterFactory0728() { return s3plugin::Register<Traits>(); }
//
// The module pointers below are per library, like the rest of this header.
#pragma once

#include <new>

#include "KVService/Factory.h"
#include "KVService/FileSystem.h"
#include "PlugInRegistration.h"
#include "S3Bucket.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"

#define S3PLUGIN_EXPORT CLOUDPLUGIN_EXPORT

namespace s3plugin {

using cloudplugin::CInstance;
using cloudplugin::ErrorOutOfMemory;
using cloudplugin::RegisterBase;
constexpr DWORD FlagsBase = 0x240;

// The plug-in's pointers to its registered instances, one per base, null until registered.
template <class Traits>
struct Module {
  static inline CFactory<CArchiveFileSystem>::Instance* FileSystem = nullptr;
  static inline CFactory<CMedium>::Instance* Medium = nullptr;
  static inline CFactory<CChangerFactory>::Instance* ChangerFactory = nullptr;
};

// The whole of RegisterFactory0728: the file system, the medium and the changer factory, in this
// order, each under Traits::TypeName(). 0 when all three are registered, 14 as soon as one cannot
// be (those before it stay registered).
template <class Traits>
DWORD Register() {
  const CString& name = Traits::TypeName();
  using M = Module<Traits>;
  if (!RegisterBase<CArchiveFileSystem, typename Traits::FileSystem>(M::FileSystem, name)) return ErrorOutOfMemory;
  if (!RegisterBase<CMedium, typename Traits::Bucket>(M::Medium, name)) return ErrorOutOfMemory;
  if (!RegisterBase<CChangerFactory, typename Traits::ChangerFactory>(M::ChangerFactory, name))
    return ErrorOutOfMemory;
  return 0;
}

// Fills the descriptor of a plug-in's file system and returns the status it set.
inline CStatus FillDescriptor(CS3FileSystem& fs, CStatus& status, CVolume* volume, BYTE* descriptor,
                              const CString& typeName, const CString& displayName, DWORD baseFlags,
                              bool writableRule) {
  status = CS3FileSystem::FillFileSystemDescriptor(descriptor, typeName, displayName,
                                                   fs.GetDescriptorFlags(volume, baseFlags, writableRule),
                                                   fs.GetMaxObjectCount(volume));
  return status;
}

// A region table row: display name, region code and the service's endpoint host.
struct RegionRow {
  const char16_t* Name;
  const char16_t* Code;
  const char16_t* Host;
};

// The region map of a table: property name -> region, in table order, the first of a name kept.
template <std::size_t N>
CS3FileSystem::CRegionMap RegionMap(const RegionRow (&rows)[N]) {
  CS3FileSystem::CRegionMap map;
  for (const RegionRow& r : rows) {
    CS3FileSystem::CS3Region region(CString(r.Name), CString(r.Code), CString(r.Host));
    map.emplace(region.GetName(), region);
  }
  return map;
}

}  // namespace s3plugin

namespace s3plugin {

// The file system every plug-in builds on. Traits gives:
//   static const CString& TypeName(), DisplayName();
//   static constexpr DWORD VolumeSetNumber, BaseFlags;
//   static constexpr bool WritableRule, SecuritySupported;
//   static CS3FileSystem::CRegionMap Regions();
template <class Traits>
class CVendorFileSystem : public CS3FileSystem {
 public:
  explicit CVendorFileSystem(CSystem* system) : CS3FileSystem(system, Traits::TypeName()) {}

  CString GetRegisteredTypeName() override { return Traits::TypeName(); }
  CString GetProviderName() override { return Traits::TypeName(); }
  CStatus GetFileSystemInfo(CStatus& status, CVolume* volume, BYTE* descriptor) override {
    return FillDescriptor(*this, status, volume, descriptor, Traits::TypeName(), Traits::DisplayName(),
                          Traits::BaseFlags, Traits::WritableRule);
  }
  // Containers without a volume id belong to the plug-in's fixed volume set of no system.
  CVolumeSetID GetDefaultVolumeSetID(CMedium*) override { return CVolumeSetID(CSystemID(), Traits::VolumeSetNumber); }
  CRegionMap GetRegionMap() override { return Traits::Regions(); }
  bool SetSecuritySupported() override { return Traits::SecuritySupported; }
};

// The bucket every plug-in builds on: a cloud medium of the plug-in's type.
template <class Traits>
class CVendorBucket : public CS3Bucket {
 public:
  explicit CVendorBucket(CSystem* system) : CS3Bucket(system, CMediumType(Traits::TypeName(), CMediumType::Cloud)) {}
};

}  // namespace s3plugin
