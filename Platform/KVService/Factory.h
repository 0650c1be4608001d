// The process-wide factories through which the service makes file systems, media and changer
// factories by type name, and the loader of the plug-ins that fill them.
//
// One registry per base class for the whole process (CFactory<T>::Factory), whichever plug-in
// creates it: the first plug-in to register under a base finds the pointer null, makes the
// registry with `new CFactory<T>` and stores it there; later ones add to it. The registry's four
// members are public and in this order, since plug-ins fill them directly:
//   1. the registered instances, in registration order;
//   2. the registered names, in the same order;
//   3. instance identity (the instance's self pointer) -> instance;
//   4. type name (compared case-sensitively) -> instance; the first registered under a name wins.
// Registration runs on the loading thread with no lock: the service loads its plug-ins one after
// another before it makes any object. Registries and instances live until the process ends.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class KVSERVICE_API CSystem;
class KVSERVICE_API CArchiveFileSystem;
class KVSERVICE_API CMedium;
class KVSERVICE_API CChangerFactory;

template <class T>
class KVSERVICE_API CFactory {
 public:
  // One registered type: makes an object of it for a system.
  class Instance {
   public:
    Instance() : m_pSelf(this) {}
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    virtual ~Instance() = default;
    // The new object, or null when it cannot be made.
    virtual T* Create(CSystem* system) = 0;

    Instance* m_pSelf;  // identity key of the instance in the registry
  };

  CFactory() = default;
  CFactory(const CFactory&) = delete;
  CFactory& operator=(const CFactory&) = delete;
  virtual ~CFactory() = default;

  std::vector<Instance*> m_instances;
  std::vector<CString> m_names;
  std::map<const Instance*, Instance*> m_byIdentity;
  std::map<CString, Instance*> m_byName;

  // Does what a plug-in does by hand: appends to both lists and inserts into both maps unless
  // the key is there. False when the name was already registered (the first one stays).
  bool Register(const CString& name, Instance* instance) {
    m_instances.push_back(instance);
    m_names.push_back(name);
    m_byIdentity.emplace(instance->m_pSelf, instance);
    return m_byName.emplace(name, instance).second;
  }
  Instance* Find(const CString& name) const {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
  }
  // Makes an object of a registered type; null when the name is not registered or the
  // instance cannot make it (an exception thrown by a plug-in's constructor counts as that).
  T* Create(const CString& name, CSystem* system) const {
    Instance* i = Find(name);
    if (!i) return nullptr;
    try {
      return i->Create(system);
    } catch (...) {
      return nullptr;
    }
  }

  // The registry of base T for the process; null until a plug-in registers under T.
  static CFactory* Factory;

  // The registry, made when missing (the loader's and the tests' way of registering).
  static CFactory& Get() {
    if (!Factory) Factory = new CFactory;
    return *Factory;
  }
};

extern template class CFactory<CArchiveFileSystem>;
extern template class CFactory<CMedium>;
extern template class CFactory<CChangerFactory>;

// The instance a plug-in links into a registry for each of its types: a type name and the
// constructor D(CSystem*).
template <class T, class D>
class CInstance : public CFactory<T>::Instance {
 public:
  explicit CInstance(CString name) : m_name(std::move(name)) {}
  T* Create(CSystem* system) override { return new D(system); }
  const CString& GetName() const { return m_name; }

 private:
  CString m_name;
};

// The plug-in loader. A plug-in is a shared library exporting
//   extern "C" DWORD RegisterFactory0728(void)   0 = registered, 14 = out of memory
// Libraries are opened with dlopen and never closed: the objects they registered and made live
// as long as the process. A library already loaded is not registered again.
class KVSERVICE_API CPlugInLoader {
 public:
  // Loads the library at path and calls its registration. A library that cannot be opened fails
  // with ERROR_MOD_NOT_FOUND (126), one without the export with ERROR_PROC_NOT_FOUND (127) and
  // the dlerror text as insert; a registration that answers a code fails with that code (14 as
  // an out-of-memory status); anything thrown by the entry becomes a status.
  static CStatus Load(const std::string& path);
  // Opens a library that registers nothing, such as a drive type's vendor-unique operation
  // library, and keeps it open like the plug-ins. A library already loaded is not opened again.
  static CStatus Open(const std::string& path);
  // An export of a loaded library (GetDriveOps0728, GetSCSIOps0728), null when it has none or
  // the library is not loaded.
  static void* GetEntry(const std::string& path, const char* name);
  static std::size_t LoadedCount();
};
