#include "CatalogueItem.h"

#include <string>

#include "Win/Time.h"

CCatalogueItem::CCatalogueItem(BYTE type, const char16_t* path)
    : CFileListFile(path ? path : u""), m_type(type) {}

CCatalogueItem::~CCatalogueItem() = default;

bool CCatalogueItem::SetType(BYTE type) {
  const BYTE current = GetTypeByte();
  if (CatalogueType::KindOf(type) != CatalogueType::KindOf(current) ||
      !CatalogueType::IsRewritable(type))
    return false;
  // The times an archive carries decide the length of its stored fixed part, which a new type
  // byte written in place cannot change: the record would no longer read back.
  constexpr BYTE times = CatalogueType::ArchiveCreationTime | CatalogueType::ArchiveModificationTime;
  if (CatalogueType::KindOf(type) == CatalogueType::Archive && (type & times) != (current & times))
    return false;
  SetTypeByte(type);
  return true;
}

INT CCatalogueItem::Compare(const CFileListFile& other, bool caseFlag, int partition) {
  // Every record of a catalogue list is a catalogue item.
  const auto& item = static_cast<const CCatalogueItem&>(other);
  if (partition == 0) {
    const ULONGLONG mine = GetBlockNumber(), theirs = item.GetBlockNumber();
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
  }
  return ComparePath(item, GetIndexName(), item.GetIndexName(), caseFlag);
}

BYTE CCatalogueItem::GetType(bool withFlags) {
  return withFlags ? GetTypeByte() : GetKind();
}

bool CCatalogueItem::Load(const BYTE* src, DWORD length) {
  // The path was loaded just before, and the kernel interface comes with the fixed part.
  const bool loaded = CFileListFile::Load(src, length);
  ForgetNames();
  return loaded;
}

bool CCatalogueItem::QueryInsert(int partition) {
  return partition >= 0 && CatalogueType::InPartition(GetKind(), DWORD(partition));
}

LPCWSTR CCatalogueItem::GetDisplayName() const {
  if (!KeepsKernelInterfaceApart()) return GetPath();
  BuildNames();
  return m_displayName.c_str();
}

LPCWSTR CCatalogueItem::GetIndexName() const {
  if (!GetNewPath()) return GetPath();
  BuildNames();
  return m_indexName.c_str();
}

void CCatalogueItem::BuildNames() const {
  if (m_namesBuilt.load(std::memory_order_acquire)) return;
  CSingleLock lock(&m_lock, TRUE);
  if (m_namesBuilt.load(std::memory_order_relaxed)) return;
  // "%d/%s": the kernel interface is printed signed, as catalogues have always shown it.
  const std::string number = std::to_string(LONG(GetKernelInterface()));
  std::u16string prefix(number.begin(), number.end());
  prefix.push_back(u'/');
  m_displayName = prefix + GetPath();
  if (LPCWSTR newPath = GetNewPath()) m_indexName = prefix + newPath;
  m_namesBuilt.store(true, std::memory_order_release);
}

ULONGLONG CCatalogueItem::CurrentTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeToU64(now);
}
