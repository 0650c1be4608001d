#include "KVService/Volume.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "KVService/Coding.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/DriveRouting.h"
#include "KVService/Medium.h"
#include "KVService/ReadBlocksOperation.h"
#include "KVService/System.h"
#include "KVService/WriteBlocksOperation.h"

namespace {
std::mutex g_defaultTraitsMutex;
CCatalogueTraits g_defaultTraits;
std::atomic<CStatus (*)(CFileListFile&, CArchiveFileSystemOperation&)> g_operationOf{nullptr};

void NoteOperationOf(const CCatalogueTraits& traits) {
  if (traits.operationOf) g_operationOf.store(traits.operationOf);
}
}  // namespace

CStatus (*CCatalogueTraits::CurrentOperationOf())(CFileListFile&, CArchiveFileSystemOperation&) {
  return g_operationOf.load();
}

ULONGLONG CCatalogueTraits::DefaultUsedSpace(const BYTE* header, DWORD size) {
  if (!header || size < BytesSupersededOffset + 8) return 0;
  const ULONGLONG archived = kvs::GetU64(header + BytesArchivedOffset);
  const ULONGLONG superseded = kvs::GetU64(header + BytesSupersededOffset);
  return archived > superseded ? archived - superseded : 0;
}

CVolumeSet::~CVolumeSet() = default;

CStatus CVolumeSet::CountProperties(DWORD& count) {
  std::lock_guard<std::mutex> l(m_propertiesMutex);
  count = DWORD(m_properties.size());
  return {};
}

CStatus CVolumeSet::EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) {
  std::lock_guard<std::mutex> l(m_propertiesMutex);
  for (const _KV_PROPERTY_VALUE& p : m_properties) {
    _KV_PROPERTY t = templ;
    t.ValueType = p.Head.ValueType;
    if (!AppendProperty(t, templ.ObjectType, 0, p.Head.Name, remaining, cursor)) break;
  }
  return {};
}

CStatus CVolumeSet::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) {
  std::lock_guard<std::mutex> l(m_propertiesMutex);
  for (const _KV_PROPERTY_VALUE& p : m_properties) {
    if (p.Head.Name.CompareNoCase(property.Name) != 0) continue;
    value.Kind = p.Kind;
    value.Number = p.Number;
    value.TextValue = p.TextValue;
    return {};
  }
  return CPropertySet::GetProperty(property, value);
}

CStatus CVolumeSet::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool) {
  if (value.Head.Name.IsEmpty() || value.Kind == _KV_PROPERTY_VALUE::None)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, value.Head.Name);
  std::lock_guard<std::mutex> l(m_propertiesMutex);
  for (_KV_PROPERTY_VALUE& p : m_properties) {
    if (p.Head.Name.CompareNoCase(value.Head.Name) != 0) continue;
    const CString name = p.Head.Name;  // the name keeps the spelling it was first set with
    p = value;
    p.Head.Name = name;
    return {};
  }
  m_properties.push_back(value);
  return {};
}

CVolume::CVolume(CSystem* system, CVolumeSet* set, const CVolumeID& id, const CString& name)
    : m_pSystem(system), m_pSet(set), m_id(id), m_name(name) {
  std::lock_guard<std::mutex> lock(g_defaultTraitsMutex);
  m_traits = g_defaultTraits;
}

CVolume::~CVolume() {
  if (m_catalogue) m_catalogue->Close();
}

CVolumeID CVolume::GetID() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_id;
}
void CVolume::SetID(const CVolumeID& id) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_id = id;
}
CString CVolume::GetName() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_name;
}
void CVolume::SetName(const CString& name) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_name = name;
}

void CVolume::AddReplica(CMedium* medium, DWORD replica) {
  if (!medium) return;
  medium->SetReplicaNumber(replica);
  medium->SetVolume(this);
  m_media.Add(medium);
}

CMedium* CVolume::GetReplica(DWORD replica) const {
  return m_media.FindIf([&](CMedium* m) { return m->GetReplicaNumber() == replica; });
}

DWORD CVolume::GetState() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_state;
}
CStatus CVolume::ConditionallyUpdateState(DWORD state, bool) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_state = state;
  return {};
}
bool CVolume::GetAlert() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_alert;
}
void CVolume::SetAlert(bool on) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_alert = on;
}
bool CVolume::IsWriteProtected() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_writeProtected;
}
void CVolume::SetWriteProtected(bool on) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_writeProtected = on;
}
CArchiveFileSystem* CVolume::GetFileSystem() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_pFileSystem;
}
void CVolume::SetFileSystem(CArchiveFileSystem* fs) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_pFileSystem = fs;
}

void CVolume::SetCatalogueTraits(const CCatalogueTraits& traits) {
  NoteOperationOf(traits);
  std::lock_guard<std::mutex> l(m_mutex);
  m_traits = traits;
}

void CVolume::SetDefaultCatalogueTraits(const CCatalogueTraits& traits) {
  NoteOperationOf(traits);
  std::lock_guard<std::mutex> lock(g_defaultTraitsMutex);
  g_defaultTraits = traits;
}

CString CVolume::GetCatalogueFolder() const {
  CString dir = m_pSystem ? m_pSystem->GetDataDirectory() : CString();
  if (!dir.IsEmpty() && dir[dir.GetLength() - 1] != u'/') dir += u"/";
  return dir + u"Catalogues";
}

CFileListInternal* CVolume::GetCatalogue() {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_catalogue) {
    if (!m_traits.IsUsable()) return nullptr;
    m_catalogue = std::make_unique<CFileListInternal>(u"", m_traits.headerSize, m_traits.partitions, m_traits.maker);
    // The framework may set another root; this is where the service keeps catalogues.
    const CString dir = GetCatalogueFolder();
    m_catalogue->SetRootPath(dir);
  }
  return m_catalogue.get();
}

CStatus CVolume::OpenCatalogue(bool create, bool readOnly) {
  CFileListInternal* list = GetCatalogue();
  if (!list) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, GetName());
  if (list->IsOpen()) return {};
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(CString(list->GetRootPath()).ToUtf8()), ec);
  const CString idText = GetIDAsString();
  const DWORD rc = readOnly ? list->Attach(idText) : list->Open(idText, create);
  if (rc) return CatalogueFailure(rc);
  return UpdateCloudSpace();
}

CStatus CVolume::CatalogueFailure(DWORD rc) {
  // Said with the file's name, so that a person knows which file and what is wrong with it.
  CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, rc);
  CFileListInternal* list = GetCatalogue();
  if (!list) return s;
  CString file = list->GetRootPath();
  if (!file.IsEmpty() && file[file.GetLength() - 1] != u'/') file += u"/";
  file += GetIDAsString() + u".cat";
  const FileListDamage damage = list->GetDamage();
  CString what;
  if (damage.kind != FileListDamage::None)
    what = CString::FromUtf8(damage.Describe());
  else if (rc == ERROR_FILE_NOT_FOUND)
    what = u"is missing";
  else if (rc == ERROR_INVALID_DATA)
    what = u"is not a catalogue of this volume's kind";
  if (!what.IsEmpty() && s.GetError()) s.GetError()->AddInsert(u"the catalogue file " + file + u" " + what);
  return s;
}

CStatus CVolume::CloseCatalogue() {
  CFileListInternal* list;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    list = m_catalogue.get();
  }
  if (!list || !list->IsOpen()) return {};
  const DWORD rc = list->Close();
  return rc ? CErrorNumber::OsError(__FILE__, __LINE__, rc) : CStatus();
}

bool CVolume::IsCatalogueOpen() {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_catalogue && m_catalogue->IsOpen();
}

CStatus CVolume::AppendCatalogue(CFileListFile& record) {
  CFileListInternal* list = GetCatalogue();
  if (!list || !list->IsOpen()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, GetName());
  DWORD rc = 0;
  try {
    rc = list->Append(record);
  } catch (DWORD code) {
    rc = code ? code : ERROR_INVALID_DATA;
  } catch (const std::bad_alloc&) {
    return CErrorGenMemory(__FILE__, __LINE__, sizeof(record));
  } catch (const std::exception& e) {
    return CErrorGenException(__FILE__, __LINE__, e, 0xC00000E5, {GetIDAsString()});
  }
  if (rc) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  return UpdateCloudSpace();
}

CStatus CVolume::GetCatalogueLastBlock(ULONGLONG& block,
                                       const std::function<ULONGLONG(CFileListFile&)>& blocksOf) {
  CFileListInternal* list = GetCatalogue();
  if (!list || !list->IsOpen()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, GetName());
  CCatalogueTraits traits;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    traits = m_traits;
  }
  DWORD rc = list->BeginQuery();
  if (rc) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  try {
    CFileListIterator first = list->begin(0);
    CFileListIterator it = list->end(0);
    ULONGLONG b = 0;
    // Records that took no block (an empty file) carry the number of the next block, the one the
    // record after them starts at: whichever of the records of the last number comes last, the
    // end is the furthest any of them reaches, or the next archive would be given blocks already
    // handed out.
    bool haveLast = false;
    ULONGLONG lastNumber = 0;
    while (!(first == it)) {
      --it;
      CFileListPointer p = *it;
      if (!p) break;
      const ULONGLONG number = traits.blockNumberOf(*p);
      if (haveLast && number != lastNumber) break;
      haveLast = true;
      lastNumber = number;
      b = std::max(b, number + (blocksOf ? blocksOf(*p) : 1));
    }
    rc = 0;
    list->EndQuery();
    block = b;
    return {};
  } catch (DWORD code) {
    rc = code ? code : ERROR_INVALID_DATA;
  } catch (...) {
    rc = ERROR_INVALID_DATA;
  }
  list->EndQuery();
  return CErrorNumber::OsError(__FILE__, __LINE__, rc);
}

ULONGLONG CVolume::GetCatalogueUsedSpace() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_usedSpace;
}

CStatus CVolume::UpdateCloudSpace() {
  CFileListInternal* list = GetCatalogue();
  if (!list || !list->IsOpen()) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoCatalogue, GetName());
  const DWORD size = list->GetUserHeaderSize();
  std::vector<BYTE> header(size);
  const DWORD rc = list->GetUserHeader(header.data(), size);
  if (rc) return CErrorNumber::OsError(__FILE__, __LINE__, rc);
  std::lock_guard<std::mutex> l(m_mutex);
  m_usedSpace = m_traits.usedSpaceOf ? m_traits.usedSpaceOf(header.data(), size)
                                     : CCatalogueTraits::DefaultUsedSpace(header.data(), size);
  return {};
}

// Every routed operation runs on the drive that holds the replica's medium, which is mounted on a
// free connection of its changer first when no drive holds it (DriveRouting.h). A replica the
// volume does not have, or a mount that fails, ends the routed operation at once with that
// failure.
CStatus CVolume::RouteToDrive(DWORD replica, CMedium*& medium, CDrive*& drive) {
  drive = nullptr;
  medium = GetReplica(replica);
  if (!medium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"replica %u", replica));
  return kvs::MountedDrive(medium, nullptr, drive);
}

// A write of a run of blocks goes into the medium's partition `partition`. The service keeps no
// cached write for the request here.
COperationStatus CVolume::WriteBlocksOperation(COperation&, ULONGLONG, DWORD replica, bool, DWORD partition, DWORD,
                                               ULONGLONG firstBlock, ULONGLONG resumeCount, CBlockBuffer* buffer,
                                               void*) {
  CMedium* medium;
  CDrive* drive;
  const CStatus routed = RouteToDrive(replica, medium, drive);
  if (routed.Failed()) return COperationStatus::Finished(routed);
  return m_pSystem->GetScheduler().Process(
      new CWriteBlocksOperation(drive, medium, partition, firstBlock, resumeCount, buffer));
}
// A read serves the operation that asked for it.
COperationStatus CVolume::ReadBlocksOperation(COperation& op, ULONGLONG, DWORD replica, DWORD partition, ULONGLONG,
                                              ULONGLONG offset, ULONGLONG length, CBlockBuffer* buffer, DWORD mode,
                                              bool flag, bool, void*, void*) {
  CMedium* medium;
  CDrive* drive;
  const CStatus routed = RouteToDrive(replica, medium, drive);
  if (routed.Failed()) return COperationStatus::Finished(routed);
  return m_pSystem->GetScheduler().Process(
      new CReadBlocksOperation(drive, medium, buffer, offset, length, mode, flag, COperationStatus(&op), partition));
}
// A cartridge operation carries the caller's request record.
COperationStatus CVolume::CartridgeOperationOperation(COperation&, DWORD opcode, DWORD replica, DWORD, DWORD,
                                                      void* buffer, DWORD* length) {
  CMedium* medium;
  CDrive* drive;
  const CStatus routed = RouteToDrive(replica, medium, drive);
  if (routed.Failed()) return COperationStatus::Finished(routed);
  return m_pSystem->GetScheduler().Process(
      new CCartridgeOperation(drive, medium, opcode, buffer, 1, length ? *length : 0));
}
COperationStatus CVolume::GetBlockSizeOperation(COperation&, DWORD replica, DWORD partition) {
  CMedium* medium;
  CDrive* drive;
  const CStatus routed = RouteToDrive(replica, medium, drive);
  if (routed.Failed()) return COperationStatus::Finished(routed);
  return m_pSystem->GetScheduler().Process(new CDriveOperation(drive, CDriveOperation::GetBlockSize, medium, partition));
}
COperationStatus CVolume::FindLastWrittenBlockOperation(COperation&, DWORD replica, DWORD partition) {
  CMedium* medium;
  CDrive* drive;
  const CStatus routed = RouteToDrive(replica, medium, drive);
  if (routed.Failed()) return COperationStatus::Finished(routed);
  return m_pSystem->GetScheduler().Process(
      new CDriveOperation(drive, CDriveOperation::ReadLastWrittenBlock, medium, partition));
}
