// The document-store file system as a plug-in of the service: the medium type is registered
// when the library is loaded, the file system and the account set when the service calls
// RegisterFactory0728, all three under "CosmosDB". The library exports nothing else.
#include "PlugInRegistration.h"

#include "CosmosDBAccount.h"
#include "CosmosDBContainer.h"
#include "CosmosDBFileSystem.h"

namespace {

const CString& TypeName() {
  static const CString* name = new CString(CCosmosDBFileSystem::TypeName);
  return *name;
}

CFactory<CArchiveFileSystem>::Instance* g_pFileSystem = nullptr;
CFactory<CMedium>::Instance* g_pMedium = nullptr;
CFactory<CChangerFactory>::Instance* g_pChangerFactory = nullptr;

bool RegisterMedium() { return cloudplugin::RegisterBase<CMedium, CCosmosDBContainer>(g_pMedium, TypeName()); }

const bool g_bMediumAtLoad = RegisterMedium();

}  // namespace

CLOUDPLUGIN_EXPORT DWORD RegisterFactory0728() {
  (void)g_bMediumAtLoad;
  if (!cloudplugin::RegisterBase<CArchiveFileSystem, CCosmosDBFileSystem>(g_pFileSystem, TypeName()))
    return cloudplugin::ErrorOutOfMemory;
  if (!cloudplugin::RegisterBase<CChangerFactory, CCosmosDBAccountSet>(g_pChangerFactory, TypeName()))
    return cloudplugin::ErrorOutOfMemory;
  if (!RegisterMedium()) return cloudplugin::ErrorOutOfMemory;
  return 0;
}
