// A plug-in as small as a plug-in can be: one file-system type registered under its name, done
// the way the system's plug-ins do it (make the registry when it is missing, fill its four
// members by hand).
#include "KVService/Factory.h"
#include "KVService/FileSystem.h"

namespace {

class CTestFileSystem : public CArchiveFileSystem {
 public:
  explicit CTestFileSystem(CSystem* system) : CArchiveFileSystem(system, CTraceSource(CString(KV_TEST_PLUGIN_NAME))) {}
  CString GetRegisteredTypeName() override { return CString(KV_TEST_PLUGIN_NAME); }
  CMediumType GetMediumType() override { return CMediumType(CString(KV_TEST_PLUGIN_NAME), 17); }
  ULONGLONG GetMaxFragmentSize() override { return 0; }
  DWORD GetMaxObjectCount(CVolume*) override { return 0; }
  bool SetSecuritySupported() override { return false; }
  bool CreateDirectorySupported() override { return false; }
  DWORD CheckValidName(const CFileName&, bool) override { return 0; }
  CStatus GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG, BYTE*) override { return {}; }
  CStatus GetFileSystemInfo(CStatus&, CVolume*, BYTE*) override { return {}; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD RegisterFactory0728() {
  try {
    if (!CFactory<CArchiveFileSystem>::Factory) CFactory<CArchiveFileSystem>::Factory = new CFactory<CArchiveFileSystem>;
    CFactory<CArchiveFileSystem>& f = *CFactory<CArchiveFileSystem>::Factory;
    auto* instance = new CInstance<CArchiveFileSystem, CTestFileSystem>(CString(KV_TEST_PLUGIN_NAME));
    const CString name(KV_TEST_PLUGIN_NAME);
    f.m_instances.push_back(instance);
    f.m_names.push_back(name);
    f.m_byIdentity.emplace(instance->m_pSelf, instance);
    f.m_byName.emplace(name, instance);
    return 0;
  } catch (...) {
    return 14;
  }
}
