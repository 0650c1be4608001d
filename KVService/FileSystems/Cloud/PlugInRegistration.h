// How a cloud plug-in registers its classes with the service's factory registries, shared by
// every plug-in library. A plug-in keeps one pointer per base for its registered instance and
// calls RegisterBase for each: the pointer makes a repeated registration a no-op, and a failure
// leaves it empty so that a later call tries again.
//
// Everything here is compiled into each plug-in: the pointers a plug-in passes are its own, so a
// plug-in loaded next to others registers its own instances once, whatever the others did.
#pragma once

#include <new>

#include "KVService/Factory.h"

#define CLOUDPLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace cloudplugin {

constexpr DWORD ErrorOutOfMemory = 14;  // ERROR_OUTOFMEMORY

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

}  // namespace cloudplugin
