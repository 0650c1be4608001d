/*
 * Holds the registry pointers of the three factory bases and loads the plug-in libraries that fill
 * them. Load and Open share one map from canonical path to library handle, guarded by the loader's
 * mutex; Load also calls the library's registration entry, and GetEntry looks up exports through
 * the stored handle. Handles stay in the map for the life of the process.
 */
#include "KVService/Factory.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "Win/ErrorCodes.h"

template <class T>
CFactory<T>* CFactory<T>::Factory = nullptr;

// A further base type needs its own line here, because the definition of the static Factory
// pointer is visible in this file alone.
template class CFactory<CArchiveFileSystem>;
template class CFactory<CMedium>;
template class CFactory<CChangerFactory>;

namespace {

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

std::mutex g_loaderMutex;
std::map<std::string, void*>& Loaded() {
  static auto* loaded = new std::map<std::string, void*>();
  return *loaded;
}

std::string CanonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  // Two spellings of one file, such as a symbolic link and its target, become one key. A name that
  // does not resolve, such as a bare library name, is its own key.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Opens the library unless it is open already (handle stays null then); the loader's lock is held.
CStatus OpenLocked(const std::string& path, const std::string& key, void*& handle) {
  handle = nullptr;
  if (Loaded().count(key)) return {};
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps one
  // plug-in's RegisterFactory0728 out of another's symbol lookup.
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle) return {};
  const char* e = dlerror();
  return kvs::MakeError(CError::Kind::OsError, ERROR_MOD_NOT_FOUND, __FILE__, __LINE__,
                        {CString(e ? e : "dlopen failed")});
}

}  // namespace

CStatus CPlugInLoader::Load(const std::string& path) {
  // The service loads plug-ins one after another; the lock only keeps two hosts' threads from
  // registering one library twice.
  std::lock_guard<std::mutex> lock(g_loaderMutex);
  const std::string key = CanonicalPath(path);
  void* handle = nullptr;
  CStatus opened = OpenLocked(path, key, handle);
  if (opened.Failed() || !handle) return opened;
  using Entry = DWORD (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "RegisterFactory0728"));
  if (!entry) {
    // Never closed, even now: a library whose static initialisers registered something must
    // keep its code mapped.
    Loaded()[key] = handle;
    return kvs::MakeError(CError::Kind::OsError, ERROR_PROC_NOT_FOUND, __FILE__, __LINE__,
                          {CString(u"RegisterFactory0728")});
  }
  Loaded()[key] = handle;
  DWORD rc = 0;
  try {
    // Runs with the loader's mutex held, and that mutex is not recursive: a registration entry
    // must not call back into CPlugInLoader.
    rc = entry();
  } catch (const std::bad_alloc&) {
    return CErrorGenMemory(__FILE__, __LINE__, 0);
  } catch (const std::exception& e) {
    return CErrorGenException(__FILE__, __LINE__, e, 0xC00000E5, {CString(path)});
  } catch (...) {
    return kvs::MakeError(CError::Kind::Message, 0xC00000E5, __FILE__, __LINE__, {CString(path)});
  }
  if (rc == ERROR_OUTOFMEMORY) return CErrorGenMemory(__FILE__, __LINE__, 0);
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  return {};
}

CStatus CPlugInLoader::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_loaderMutex);
  const std::string key = CanonicalPath(path);
  void* handle = nullptr;
  CStatus opened = OpenLocked(path, key, handle);
  if (handle) Loaded()[key] = handle;
  return opened;
}

void* CPlugInLoader::GetEntry(const std::string& path, const char* name) {
  std::lock_guard<std::mutex> lock(g_loaderMutex);
  auto it = Loaded().find(CanonicalPath(path));
  return it == Loaded().end() ? nullptr : dlsym(it->second, name);
}

std::size_t CPlugInLoader::LoadedCount() {
  std::lock_guard<std::mutex> lock(g_loaderMutex);
  return Loaded().size();
}
