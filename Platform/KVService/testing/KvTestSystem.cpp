#include "KvTestSystem.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "KVService/Coding.h"
#include "Win/Registry.h"

KvTestRecord::KvTestRecord(const char16_t* path, ULONGLONG block) : CFileListFile(path) {
  kvs::PutU64(m_fixed, block);
}

ULONGLONG KvTestRecord::GetBlock() const { return kvs::GetU64(m_fixed); }

INT KvTestRecord::Compare(const CFileListFile& other, bool, int partition) {
  const auto& o = static_cast<const KvTestRecord&>(other);
  if (partition == 0) return GetBlock() < o.GetBlock() ? -1 : GetBlock() > o.GetBlock() ? 1 : 0;
  const int c = GetPathString().compare(o.GetPathString());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

BYTE KvTestRecord::GetType(bool) { return 1; }

CFileListFile* KvTestRecord::Allocator(BYTE type) {
  if (type != 1) throw FileListError(ERROR_INVALID_DATA);
  return new KvTestRecord();
}

ULONGLONG KvTestRecord::BlockNumberOf(CFileListFile& record) {
  return static_cast<KvTestRecord&>(record).GetBlock();
}

CCatalogueTraits KvTestRecord::Traits() {
  CCatalogueTraits t;
  t.maker = &KvTestRecord::Allocator;
  t.blockNumberOf = &KvTestRecord::BlockNumberOf;
  return t;
}

KvTestSystem::KvTestSystem(const Options& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_folder = tmpl;
  kv::RegistrySetPath(m_folder + "/registry.db");
  if (options.manualClock) m_clock = std::make_unique<CManualPollClock>(1000);
  CSystem::Options o;
  o.id = CSystemID(SystemId);
  o.dataDirectory = DataDirectory();
  o.pollClock = m_clock.get();
  o.workers = options.workers;
  m_system = std::make_unique<CSystem>(o);
}

KvTestSystem::~KvTestSystem() {
  m_system.reset();
  m_clock.reset();
  kv::RegistrySetPath("");
  std::error_code ec;
  std::filesystem::remove_all(m_folder, ec);
}

CVolume* KvTestSystem::MakeVolume(const CString& name, DWORD setNumber, DWORD volumeNumber,
                                  const CCatalogueTraits& traits, bool openCatalogue) {
  CVolume* v = nullptr;
  CStatus s = m_system->CreateVolume(CVolumeSetID(m_system->GetSystemID(), setNumber), volumeNumber, name, v);
  if (s.Failed()) throw std::runtime_error("CreateVolume: " + s.Describe().ToUtf8());
  v->SetCatalogueTraits(traits);
  if (openCatalogue) {
    s = v->OpenCatalogue(true, false);
    if (s.Failed()) throw std::runtime_error("OpenCatalogue: " + s.Describe().ToUtf8());
  }
  return v;
}

CObjectStore* KvTestSystem::MakeMedium(const CString& name, const CString& typeName, DWORD typeCode) {
  auto* m = new CObjectStore(m_system.get(), CMediumType(typeName, typeCode));
  m->SetIdentity(CIdentity(CIdentity::ByName, name));
  m_system->AdoptMedium(m);
  return m;
}

CKernelInterface* KvTestSystem::MakeKernelInterface(DWORD number) {
  CKernelInterface* k = m_system->AddKernelInterface(number, kv::Format(u"Namespace%u", number),
                                                     m_folder + "/files-" + std::to_string(number));
  if (!k) throw std::runtime_error("namespace number taken");
  return k;
}
