// What appending a record does to the rest of the catalogue: directory nodes so that the name
// index forms a tree, marks on the entries that a rename or delete makes stale, and the running
// statistics of the header. TableStore calls these hooks inside its append, on the appending
// thread, with the list's lock held, so they may search the list and append nodes to it.
#include <functional>
#include <set>
#include <utility>

#include "CatalogueHeader.h"
#include "CatalogueRecords.h"

using namespace CatalogueType;

class CCatalogueInsert {
 public:
  static void UpdateTree(CFileListInternal& list, const std::u16string& path, ULONGLONG time,
                         const CFileListIterator& position, bool asDirectory);
  static CFileListIterator PathPosition(CFileListInternal& list, const std::u16string& path);
  static void MarkFileEntries(CCatalogueItem& self, CFileListInternal& list, const std::u16string& path,
                              DWORD generation, bool deleted);
  static void MarkDirectoryNode(CFileListInternal& list, const std::u16string& path, bool deleted);
  static void CountSuperseded(CCatalogueItem& self, CFileListInternal& list, const CFileListPointer& entry);
  static void Count(CCatalogueItem& self, CFileListInternal& list,
                    const std::function<void(CCatalogueHeader&)>& change) {
    self.UpdateHeader(list, change);
  }

 private:
  static CFileListPointer Resolve(CFileListInternal& list, const CFileListPointer& entry);
  static bool Counted(CFileListInternal& list, const CFileListPointer& archive);
};

namespace {

CCatalogueItem* ItemOf(const CFileListPointer& p) { return p.As<CCatalogueItem>(); }

// A key for the entries of one path in the name index; keys left all ones match anything.
CCatSearch PathKey(const char16_t* path, DWORD generation = CPathCmp::NoKey,
                   DWORD version = CPathCmp::NoKey, DWORD fragment = CPathCmp::NoKey) {
  return CCatSearch(path, 1, generation, version, fragment, CPathCmp::WholePath, 0);
}

// The directory a file lies in; a name without '/' stands for itself.
std::u16string ParentOf(std::u16string_view path) {
  const auto slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(0, slash));
}

bool IsFileKind(BYTE kind) { return kind == Archive || kind == Rename || kind == Extent; }

// Writes a new type byte over a stored entry. A byte the record refuses leaves it as it is; the
// walk that asked goes on.
void Retype(CFileListInternal& list, const CFileListPointer& entry, BYTE type) {
  if (ItemOf(entry)->GetTypeByte() != type) list.SetObjectType(entry, type);
}

void Append(CFileListInternal& list, CCatalogueItem& record) {
  if (const DWORD error = list.Append(record)) throw DWORD(error);
}

void AddChange(CCatalogueHeader& h) { h.SetChangeCount(h.GetChangeCount() + 1); }

}  // namespace

// --- header --------------------------------------------------------------------------------------

bool CCatalogueItem::UpdateHeader(CFileListInternal& list,
                                  const std::function<void(CCatalogueHeader&)>& change) {
  CSingleLock lock(&m_lock, TRUE);
  CCatalogueHeader header;
  if (list.GetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size)) != 0) return false;
  change(header);
  return list.SetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size)) == 0;
}

// --- the directory tree --------------------------------------------------------------------------

void CCatalogueInsert::UpdateTree(CFileListInternal& list, const std::u16string& path, ULONGLONG time,
                                  const CFileListIterator& position, bool asDirectory) {
  const std::u16string parent = asDirectory ? path : ParentOf(path);

  // The entry just before the new one tells which directories already exist: everything on its
  // own path does, and the name index keeps each subtree directly behind its directory.
  std::u16string neighbour;
  if (!(position == list.begin(1))) {
    CFileListIterator before = position;
    --before;
    CFileListPointer entry = *before;
    const CCatalogueItem* item = ItemOf(entry);
    neighbour = item->GetIndexName();
    if (IsFileKind(item->GetKind())) neighbour = ParentOf(neighbour);
  }

  if (parent != neighbour) {
    std::size_t level = 0;
    while (level < parent.size() && level < neighbour.size() && parent[level] == neighbour[level]) ++level;
    while (level < parent.size()) {
      ++level;
      while (level < parent.size() && parent[level] != u'/') ++level;
      CCatDirectory node(parent.substr(0, level).c_str(), time);
      Append(list, node);
    }
    return;
  }

  // The new entry sits directly behind its own directory: a directory that was renamed away or
  // deleted has come back.
  CCatSearch key = PathKey(parent.c_str());
  CFileListIterator it = list.find(1, key);
  if (it.IsEnd()) return;
  CFileListPointer node = *it;
  const BYTE type = ItemOf(node)->GetTypeByte();
  if (KindOf(type) == Directory && (type & (DirectoryRenamed | DirectoryDeleted)))
    Retype(list, node, BYTE(type & ~(DirectoryRenamed | DirectoryDeleted)));
}

CFileListIterator CCatalogueInsert::PathPosition(CFileListInternal& list, const std::u16string& path) {
  CCatSearch key = PathKey(path.c_str());
  return list.upper_bound(1, key);
}

// --- superseded versions -------------------------------------------------------------------------

// An archive is counted as superseded once, whichever way it is reached: through its own entry
// (a newer version of its fragment, a delete of its path), through the renames that carried it
// to other paths, or through an extent of its version. These events reach the same archive in
// any order and any number of times, and nothing in the archive's own bytes can say that it was
// counted (its flags tell only the last rename or delete), so the catalogue keeps that beside
// the stored record, as a mark of the file list, committed together with the header it changed.
constexpr WORD CountedMark = 0x0001;

// Catalogues written before the mark existed counted every archive they flagged as deleted.
bool CCatalogueInsert::Counted(CFileListInternal& list, const CFileListPointer& archive) {
  return (list.GetObjectMarks(archive) & CountedMark) || (ItemOf(archive)->GetFlags() & ArchiveDeleted);
}

void CCatalogueInsert::CountSuperseded(CCatalogueItem& self, CFileListInternal& list,
                                       const CFileListPointer& entry) {
  CFileListPointer archive = Resolve(list, entry);
  if (!archive) return;
  const ULONGLONG bytes = archive.As<CCatArchive>()->FragmentFileSize();
  const bool counted = self.UpdateHeader(list, [bytes](CCatalogueHeader& h) {
    AddChange(h);
    h.SetVersionsSuperseded(h.GetVersionsSuperseded() + 1);
    h.SetBytesSuperseded(h.GetBytesSuperseded() + bytes);
  });
  // A count the header never took leaves the archive to be counted by a later event.
  if (counted) list.SetObjectMarks(archive, WORD(list.GetObjectMarks(archive) | CountedMark));
}

// The archive record an entry of the name index stands for, when it has not been counted yet:
// an archive itself; for a rename, the archive behind its old path (following renames back);
// for an extent, an archive of the extent's version. In the walks an archive already counted is
// passed over: a file renamed after several versions stands for the version that was still
// current, which comes after the versions its newer ones superseded. A rename's walk stops at the
// version it renamed: versions archived at the old path after the rename are other files.
CFileListPointer CCatalogueInsert::Resolve(CFileListInternal& list, const CFileListPointer& entry) {
  CCatalogueItem* item = ItemOf(entry);
  switch (item->GetKind()) {
    case Archive:
      return Counted(list, entry) ? CFileListPointer() : entry;
    case Rename:
    case Extent:
      break;
    default:
      return {};
  }

  std::u16string name;
  DWORD generation, version = CPathCmp::NoKey, newest = CPathCmp::NoKey;
  if (item->GetKind() == Rename) {
    auto* rename = static_cast<CCatRename*>(item);
    name = rename->GetDisplayName();
    generation = rename->GetOldGeneration();
    newest = rename->GetOldVersion();
  } else {
    auto* extent = static_cast<CCatExtent*>(item);
    name = extent->GetIndexName();
    generation = extent->GetGeneration();
    version = extent->GetVersion();
  }

  // Renames can be chained back and forth; a chain that comes round to an entry already seen
  // ends the walk instead of looping.
  std::set<std::pair<DWORD, DWORD>> seen;
  CCatSearch firstKey = PathKey(name.c_str(), generation, version);
  CFileListIterator it = list.find(1, firstKey);
  while (!it.IsEnd()) {
    CFileListPointer candidate = *it;
    CCatalogueItem* c = ItemOf(candidate);
    if (name != c->GetIndexName() || c->GetGenerationKey() != generation) return {};
    if (version != CPathCmp::NoKey && c->GetVersionKey() != version) return {};
    if (newest != CPathCmp::NoKey && c->GetVersionKey() > newest) return {};
    if (!seen.emplace(c->GetPageIndex(), c->GetDataOffset()).second) return {};
    if (c->GetKind() == Archive) {
      if (!Counted(list, candidate)) return candidate;
    } else if (c->GetKind() == Rename && item->GetKind() == Rename) {
      auto* rename = static_cast<CCatRename*>(c);
      name = rename->GetDisplayName();
      generation = rename->GetOldGeneration();
      newest = rename->GetOldVersion();
      CCatSearch key = PathKey(name.c_str(), generation);
      it = list.find(1, key);
      continue;
    }
    ++it;
  }
  return {};
}

// --- marks on stale entries ----------------------------------------------------------------------

void CCatalogueInsert::MarkFileEntries(CCatalogueItem& self, CFileListInternal& list,
                                       const std::u16string& path, DWORD generation, bool deleted) {
  CCatSearch key = PathKey(path.c_str(), generation);
  for (CFileListIterator it = list.find(1, key); !it.IsEnd(); ++it) {
    CFileListPointer entry = *it;
    CCatalogueItem* item = ItemOf(entry);
    if (path != item->GetIndexName() || item->GetGenerationKey() != generation) break;
    const BYTE type = item->GetTypeByte();
    BYTE newType;
    if (item->GetKind() == Archive) {
      newType = deleted ? BYTE((type & ~ArchiveRenamed) | ArchiveDeleted)
                        : BYTE((type & ~ArchiveDeleted) | ArchiveRenamed);
    } else if (item->GetKind() == Rename) {
      newType = BYTE((type & ~(RenameRenamed | RenameDeleted)) | (deleted ? RenameDeleted : RenameRenamed));
    } else {
      continue;
    }
    if (deleted)
      CountSuperseded(self, list, entry);
    else
      Count(self, list, AddChange);
    Retype(list, entry, newType);
  }
}

void CCatalogueInsert::MarkDirectoryNode(CFileListInternal& list, const std::u16string& path, bool deleted) {
  CCatSearch key = PathKey(path.c_str());
  for (CFileListIterator it = list.find(1, key); !it.IsEnd(); ++it) {
    CFileListPointer entry = *it;
    CCatalogueItem* item = ItemOf(entry);
    if (path != item->GetIndexName()) break;
    if (item->GetKind() != Directory) continue;
    const BYTE type = item->GetTypeByte();
    // Nodes below the directory keep their state: a node is only ever judged by its own path.
    Retype(list, entry,
           BYTE((type & ~(DirectoryRenamed | DirectoryDeleted)) | (deleted ? DirectoryDeleted : DirectoryRenamed)));
  }
}

// --- the hooks of each kind ----------------------------------------------------------------------

void CCatArchive::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator& position,
                             int partition) {
  if (partition != 1) return;
  if (GetVersion() > 1) {
    CCatSearch key = PathKey(GetPath(), GetGeneration(), GetVersion() - 1, GetFragment());
    CFileListIterator previous = list.find(1, key);
    if (!previous.IsEnd()) CCatalogueInsert::CountSuperseded(*this, list, *previous);
  }
  const ULONGLONG bytes = FragmentFileSize();
  CCatalogueInsert::Count(*this, list, [bytes](CCatalogueHeader& h) {
    AddChange(h);
    h.SetVersionsArchived(h.GetVersionsArchived() + 1);
    h.SetBytesArchived(h.GetBytesArchived() + bytes);
  });
  ULONGLONG time = GetRecordTime();
  if (!time) time = CurrentTime();
  CCatalogueInsert::UpdateTree(list, GetPath(), time, position, false);
}

void CCatRename::PreInsert(CFileListInternal& list, int partition) {
  if (partition != 1) return;
  CCatalogueInsert::MarkFileEntries(*this, list, GetDisplayName(), GetOldGeneration(), false);
}

void CCatRename::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator& position,
                            int partition) {
  if (partition != 1) return;
  CCatalogueInsert::Count(*this, list, AddChange);
  CCatalogueInsert::UpdateTree(list, GetIndexName(), CurrentTime(), position, false);
}

void CCatDelete::PreInsert(CFileListInternal& list, int partition) {
  if (partition != 1) return;
  CCatalogueInsert::MarkFileEntries(*this, list, GetDisplayName(), GetGeneration(), true);
}

void CCatSecurityDescriptor::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator&,
                                        int partition) {
  if (partition != 0) return;
  const std::u16string path = GetDisplayName();
  CCatalogueInsert::UpdateTree(list, path, CurrentTime(), CCatalogueInsert::PathPosition(list, path),
                               IsDirectory());
}

void CCatSync::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator&, int partition) {
  if (partition != 0) return;
  CCatalogueInsert::Count(*this, list, AddChange);
}

void CCatCreateDirectory::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator&,
                                     int partition) {
  if (partition != 0) return;
  CCatalogueInsert::Count(*this, list, [](CCatalogueHeader& h) {
    AddChange(h);
    h.SetDirectoriesCreated(h.GetDirectoriesCreated() + 1);
  });
  const std::u16string path = GetDisplayName();
  const ULONGLONG time = GetCreationTime() ? GetCreationTime() : CurrentTime();
  CCatalogueInsert::UpdateTree(list, path, time, CCatalogueInsert::PathPosition(list, path), true);
}

void CCatRenameDirectory::PreInsert(CFileListInternal& list, int partition) {
  if (partition != 1) return;
  CCatalogueInsert::MarkDirectoryNode(list, GetDisplayName(), false);
}

void CCatRenameDirectory::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator&,
                                     int partition) {
  if (partition != 0) return;
  CCatalogueInsert::Count(*this, list, AddChange);
  const std::u16string path = GetIndexName();
  CCatalogueInsert::UpdateTree(list, path, CurrentTime(), CCatalogueInsert::PathPosition(list, path), true);
}

void CCatDeleteDirectory::PreInsert(CFileListInternal& list, int partition) {
  if (partition != 1) return;
  CCatalogueInsert::MarkDirectoryNode(list, GetDisplayName(), true);
}

void CCatDeleteDirectory::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator&,
                                     int partition) {
  if (partition != 0) return;
  CCatalogueInsert::Count(*this, list, [](CCatalogueHeader& h) {
    AddChange(h);
    h.SetDirectoriesDeleted(h.GetDirectoriesDeleted() + 1);
  });
}

void CCatExtent::PostInsert(CFileListInternal& list, CFileListPointer, const CFileListIterator& position,
                            int partition) {
  if (partition != 1) return;
  CCatalogueInsert::Count(*this, list, AddChange);
  CCatalogueInsert::UpdateTree(list, GetPath(), CurrentTime(), position, false);
}
