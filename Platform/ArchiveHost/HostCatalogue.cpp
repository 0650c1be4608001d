// The catalogue as the host shows it.

#include "HostInternal.h"
#include "RestoreTarget.h"

using namespace hostinternal;

namespace {

// Whether a file that holds the bytes of one version may pass for the other by its size and
// modification time. A restore takes a file in place for a version when its time lies within
// its file system's precision of the version's (FAT's two seconds at most; coarser keeps no time
// it trusts), and a file restored from the other version lies within that precision of the
// other's time: times closer than twice the coarsest precision do not tell the two apart on
// every file system, whichever came first.
bool Confusable(ULONGLONG size, ULONGLONG modified, ULONGLONG otherSize, ULONGLONG otherModified) {
  constexpr ULONGLONG kApart = ULONGLONG(2 * restoretarget::kCoarsestTimePrecision / 100);  // in 100 ns
  return size == otherSize && (modified > otherModified ? modified - otherModified : otherModified - modified) < kApart;
}

}  // namespace

// The catalogue's event log is replayed in block order: archives make versions, renames move a
// file (or every file under a directory) to its new path, deletes remove it. What is left is the
// newest version of every file as it stands now, and the directories that were made. Files are
// kept by the name their objects have: the records of file renames and deletes name the objects,
// and a directory rename moves the names that the catalogue shows, not the objects.
CStatus CArchiveHost::ReadCatalogue(Volume& v, std::vector<ArchiveHostEntry>& entries,
                                    std::vector<std::string>* directories, CatalogueExtras* extras) {
  entries.clear();
  if (directories) directories->clear();
  if (extras) *extras = CatalogueExtras();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    CFileListInternal* list = v.volume->GetCatalogue();
    if (!list || !v.volume->IsCatalogueOpen()) return v.CatalogueClosed();
    std::map<std::string, ArchiveHostEntry> files;
    // The size and time of every version of each file, by the name of its objects: a version
    // whose size and time another version shares, to a file system's precision, is not told
    // apart from it by them.
    struct Seen {
      DWORD generation, version;
      ULONGLONG size, modified;
    };
    std::map<std::string, std::vector<Seen>> seen;
    std::map<std::string, int> folderModes;
    std::set<std::string> made;
    auto under = [](const std::string& path, const std::string& folder) {
      return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    };
    for (auto it = list->begin(0), end = list->end(0); !(it == end); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      const std::string path = PlainPath(CString(item->GetDisplayName()));
      switch (item->GetKind()) {
        case CatalogueType::Archive: {
          auto* record = static_cast<CCatArchive*>(item);
          const DWORD g = record->GetGeneration(), ver = record->GetVersion();
          const ULONGLONG size = record->FragmentFileSize();
          const ULONGLONG modified =
              record->GetCreationTime() ? record->GetCreationTime() : record->GetModificationTime();
          seen[path].push_back({g, ver, size, modified});
          auto found = files.find(path);
          if (found != files.end() &&
              (found->second.generation != g ? found->second.generation > g : found->second.version > ver))
            break;
          ArchiveHostEntry& e = files[path];
          e.path = e.stored = path;
          e.size = size;
          e.version = ver;
          e.generation = g;
          e.block = record->GetBlockNumber();
          e.modified = modified;
          // A file kept as one fragment records no file size of its own (0).
          e.whole = record->GetFragment() == 0 &&
                    (record->GetFileSize() == 0 || record->FragmentFileSize() == record->GetFileSize());
          break;
        }
        case CatalogueType::Rename: {
          // A rename's keys are the file's generation and version under its new name.
          auto found = files.find(path);
          if (found == files.end()) break;
          ArchiveHostEntry moved = found->second;
          files.erase(found);
          moved.path = moved.stored = NewPathOf(CString(item->GetNewPath()));
          moved.generation = item->GetGenerationKey();
          moved.version = item->GetVersionKey();
          files[moved.stored] = moved;
          if (auto history = seen.find(path); history != seen.end()) {
            std::vector<Seen> versions = std::move(history->second);
            seen.erase(history);
            seen[moved.stored] = std::move(versions);
          }
          break;
        }
        case CatalogueType::SecurityDescriptor: {
          // A file's descriptor holds for its later versions of the generation as well, and
          // follows its renames.
          auto* record = static_cast<CCatSecurityDescriptor*>(item);
          if (record->IsDirectory()) {
            const int mode =
                hostpermissions::ModeOfDescriptor(std::span<const BYTE>(record->GetDescriptor(), record->GetDescriptorSize()));
            if (mode >= 0)
              folderModes[path] = mode;
            else
              folderModes.erase(path);
            break;
          }
          auto found = files.find(path);
          if (found == files.end() || found->second.generation != record->GetGeneration()) break;
          found->second.mode = hostpermissions::ModeOfDescriptor(
              std::span<const BYTE>(record->GetDescriptor(), record->GetDescriptorSize()), &found->second.modeOnly);
          break;
        }
        case CatalogueType::Delete:
          files.erase(path);
          seen.erase(path);
          break;
        case CatalogueType::CreateDirectory:
          made.insert(path);
          break;
        case CatalogueType::RenameDirectory: {
          const std::string target = NewPathOf(CString(item->GetNewPath()));
          for (auto& [stored, e] : files)
            if (under(e.path, path)) e.path = target + e.path.substr(path.size());
          std::set<std::string> dirs;
          for (const std::string& d : made)
            dirs.insert(d == path ? target : under(d, path) ? target + d.substr(path.size()) : d);
          made = std::move(dirs);
          std::map<std::string, int> modes;
          for (const auto& [d, mode] : folderModes)
            modes[d == path ? target : under(d, path) ? target + d.substr(path.size()) : d] = mode;
          folderModes = std::move(modes);
          break;
        }
        case CatalogueType::DeleteDirectory:
          made.erase(path);
          for (auto m = folderModes.begin(); m != folderModes.end();)
            m = m->first == path || under(m->first, path) ? folderModes.erase(m) : std::next(m);
          break;
        default:
          break;
      }
    }
    for (auto& [stored, e] : files) {
      const std::vector<Seen>& versions = seen[stored];
      e.ambiguous = std::any_of(versions.begin(), versions.end(), [&](const Seen& o) {
        return (o.generation != e.generation || o.version != e.version) &&
               Confusable(e.size, e.modified, o.size, o.modified);
      });
      if (extras && e.stored != e.path) extras->movedAway[e.stored] = e.path;
      entries.push_back(e);
    }
    // The newest of a path first among those a directory rename showed there beside a later
    // version of it: a file edited after its folder was renamed has its new versions under the
    // new name and its old ones under the old. The path has one file, the newest; the bits of
    // the older stand for it when it records none, as they did when it was archived.
    auto newer = [](const ArchiveHostEntry& a, const ArchiveHostEntry& b) {
      if (a.generation != b.generation) return a.generation > b.generation;
      if (a.version != b.version) return a.version > b.version;
      return a.block > b.block;
    };
    std::sort(entries.begin(), entries.end(), [&](const ArchiveHostEntry& a, const ArchiveHostEntry& b) {
      return a.path != b.path ? a.path < b.path : newer(a, b);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kept > 0 && entries[kept - 1].path == entries[i].path) {
        ArchiveHostEntry& newest = entries[kept - 1];
        const ArchiveHostEntry& older = entries[i];
        if (newest.mode < 0 && older.generation == newest.generation) {
          newest.mode = older.mode;
          newest.modeOnly = older.modeOnly;
        }
        if (Confusable(newest.size, newest.modified, older.size, older.modified)) newest.ambiguous = true;
        continue;
      }
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.resize(kept);
    if (directories) directories->assign(made.begin(), made.end());
    if (extras) extras->folderModes = std::move(folderModes);
    return {};
  });
}

CStatus CArchiveHost::Catalogue(const std::string& volume, std::vector<ArchiveHostEntry>& entries) {
  Volume* v = FindVolume(volume);
  if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
  return CatalogueDamaged(volume, ReadCatalogue(*v, entries));
}

CStatus CArchiveHost::CatalogueRecords(const std::string& volume, std::vector<ArchiveHostRecordLine>& records) {
  records.clear();
  Volume* v = FindVolume(volume);
  if (!v) return NoSuchVolume(__FILE__, __LINE__, volume);
  return CatalogueDamaged(volume, Guard(__FILE__, __LINE__, [&]() -> CStatus {
    CFileListInternal* list = v->volume->GetCatalogue();
    if (!list || !v->volume->IsCatalogueOpen()) return v->CatalogueClosed();
    static const char* const kKinds[] = {"archive", "rename", "delete", "security", "sync",
                                         "directory", "mkdir", "mvdir", "rmdir", "extent"};
    for (auto it = list->begin(0), end = list->end(0); !(it == end); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      ArchiveHostRecordLine line;
      line.block = item->GetBlockNumber();
      const BYTE kind = item->GetKind();
      line.kind = kind < std::size(kKinds) ? kKinds[kind] : std::to_string(kind);
      if (kind != CatalogueType::Sync) line.path = PlainPath(CString(item->GetDisplayName()));
      if (LPCWSTR target = item->GetNewPath()) line.newPath = NewPathOf(CString(target));
      if (kind != CatalogueType::Sync) line.recorded = U(CString(item->GetDisplayName()));
      if (item->GetGenerationKey() != CPathCmp::NoKey && kind != CatalogueType::Sync) {
        line.generation = item->GetGenerationKey();
        line.version = item->GetVersionKey();
      }
      if (kind == CatalogueType::Archive) {
        auto* archive = static_cast<CCatArchive*>(item);
        line.size = archive->GetFileSize();
        line.time = archive->GetCreationTime();
      } else if (kind == CatalogueType::CreateDirectory) {
        line.time = static_cast<CCatCreateDirectory*>(item)->GetCreationTime();
      }
      records.push_back(std::move(line));
    }
    return CStatus();
  }));
}

CStatus CArchiveHost::FindVolume(ULONGLONG identifier, std::string& name) {
  for (auto& v : m_volumes) {
    if (identifier != 0 && VolumeIdentifierOf(v->volume->GetID(), GetSystemNumber()) == identifier) {
      name = v->name;
      return {};
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%016llX", (unsigned long long)identifier);
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoSuchVolume, W(text));
}
