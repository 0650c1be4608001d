// The blob file system as a plug-in of the service: the medium type is registered when the
// library is loaded, the file system and the account set when the service calls
// RegisterFactory0728, all three under "Azure". The library carries its own copy of the cloud
// framework and exports nothing but that function.
#include "PlugInRegistration.h"

#include "AzureBlobContainer.h"
#include "AzureFileSystem.h"
#include "AzureStorageAccount.h"

namespace {

// What the service makes through the medium registry is an ordinary container; the accounts
// make the metadata containers themselves.
class CRegisteredBlobContainer : public CAzureBlobContainer {
 public:
  explicit CRegisteredBlobContainer(CSystem* system) : CAzureBlobContainer(system, false) {}
};

const CString& TypeName() {
  static const CString* name = new CString(CAzureFileSystem::TypeName);
  return *name;
}

// The library's registered instances, one per base, null until registered.
CFactory<CArchiveFileSystem>::Instance* g_pFileSystem = nullptr;
CFactory<CMedium>::Instance* g_pMedium = nullptr;
CFactory<CChangerFactory>::Instance* g_pChangerFactory = nullptr;

bool RegisterMedium() {
  return cloudplugin::RegisterBase<CMedium, CRegisteredBlobContainer>(g_pMedium, TypeName());
}

// The medium type is known as soon as the library is loaded: media the service already holds
// can be made before it asks for the factories.
const bool g_bMediumAtLoad = RegisterMedium();

}  // namespace

CLOUDPLUGIN_EXPORT DWORD RegisterFactory0728() {
  (void)g_bMediumAtLoad;
  if (!cloudplugin::RegisterBase<CArchiveFileSystem, CAzureFileSystem>(g_pFileSystem, TypeName()))
    return cloudplugin::ErrorOutOfMemory;
  if (!cloudplugin::RegisterBase<CChangerFactory, CAzureStorageAccountSet>(g_pChangerFactory, TypeName()))
    return cloudplugin::ErrorOutOfMemory;
  // A medium registration that ran out of memory at load is tried again.
  if (!RegisterMedium()) return cloudplugin::ErrorOutOfMemory;
  return 0;
}
