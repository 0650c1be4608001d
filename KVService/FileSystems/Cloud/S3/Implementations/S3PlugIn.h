// What the six S3 vendor plug-ins have in common: their registration with the service's three
// factory registries, the create functions behind it, and the file-system descriptor each one
// fills. A plug-in names its constants and its three classes in one traits struct and exports
//
//   extern "C" DWORD RegisterFactory0728() { return s3plugin::Register<Traits>(); }
//
// Everything here is compiled into each plug-in: the module pointers below are per library, so a
// plug-in loaded next to others registers its own instances once, whatever the others did.
#pragma once

#include <new>

#include "KVService/Factory.h"
#include "KVService/FileSystem.h"
#include "S3Bucket.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"

#define S3PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace s3plugin {

constexpr DWORD ErrorOutOfMemory = 14;  // ERROR_OUTOFMEMORY
constexpr DWORD FlagsBase = 0x240;
constexpr DWORD FlagsWritable = 0x0C;
constexpr DWORD FlagsWriteStrategy1 = 0x20;

// The registration instance of plug-in class D under base T. Its identity in the registry is its
// self pointer. A create function answers null rather than throw: the service treats null as
// "cannot be made", while an exception would cross the library boundary.
template <class T, class D>
class CInstance : public CFactory<T>::Instance {
 public:
  T* Create(CSystem* system) override {
    try {
      return new (std::nothrow) D(system);
    } catch (...) {
      return nullptr;
    }
  }
};

// Registers one base. `module` is the plug-in's pointer for the base: once set, the base is
// done and a later call leaves the registry alone. False when memory runs out; nothing is then
// stored in `module`, so a later call tries again.
template <class T, class D>
bool RegisterBase(typename CFactory<T>::Instance*& module, const CString& typeName) {
  if (module) return true;
  auto* instance = new (std::nothrow) CInstance<T, D>();
  if (!instance) return false;
  // The registry is stored only once it exists whole: a pointer left set to nothing usable would
  // break every plug-in that loads after this one.
  if (!CFactory<T>::Factory) {
    auto* registry = new (std::nothrow) CFactory<T>();
    if (!registry) {
      delete instance;
      return false;
    }
    CFactory<T>::Factory = registry;
  }
  CFactory<T>& registry = *CFactory<T>::Factory;
  try {
    registry.m_instances.reserve(registry.m_instances.size() + 1);
    registry.m_names.reserve(registry.m_names.size() + 1);
  } catch (...) {
    delete instance;
    return false;
  }
  instance->m_pSelf = instance;
  try {
    registry.m_instances.push_back(instance);
    registry.m_names.push_back(typeName);
    registry.m_byIdentity.emplace(instance->m_pSelf, instance);
    // The first registration of a name stays; a later one is only listed.
    registry.m_byName.emplace(typeName, instance);
  } catch (...) {
    // Already listed: the instance must outlive the registry, so it is kept.
    return false;
  }
  module = instance;
  return true;
}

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

// The descriptor flags of a plug-in's file system: enabled, the plug-in's base flags, 0x0C for a
// plug-in with the writable rule when no volume is named or this system writes the file
// system's volumes, and 0x20 under write strategy 1.
inline DWORD DescriptorFlags(CS3FileSystem& fs, CVolume* volume, DWORD baseFlags, bool writableRule) {
  DWORD flags = CArchiveFileSystem::FilesysEnabled(true) | baseFlags;
  if (writableRule && (!volume || fs.IsWritableHere())) flags |= FlagsWritable;
  if (fs.GetWriteStrategy() == 1) flags |= FlagsWriteStrategy1;
  return flags;
}

// Fills the descriptor of a plug-in's file system and returns the status it set.
inline CStatus FillDescriptor(CS3FileSystem& fs, CStatus& status, CVolume* volume, BYTE* descriptor,
                              const CString& typeName, const CString& displayName, DWORD baseFlags,
                              bool writableRule) {
  status = CS3FileSystem::FillFileSystemDescriptor(descriptor, typeName, displayName,
                                                   DescriptorFlags(fs, volume, baseFlags, writableRule),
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
