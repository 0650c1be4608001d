// The host's own files in its data folder, and the statuses of what goes wrong with them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KVService/Status.h"

namespace hostfiles {
// An OS error of a local file as a status: the Win32 code of the errno, with what was done and
// the system's text as inserts. A file where a folder is wanted (ENOTDIR) is told in words that
// name the file: "WHAT is a file, not a folder", or "WHAT: FILE is a file, not a folder" when the
// file is a folder above; `path` is the path to look along, when `what` is more than the path.
CStatus Errno(const char* file, int line, int err, const std::string& what, const std::string& path = {});
// The first part of path, from its start, that is there and is no folder (a link to a folder
// counts as one): what stands where a folder is wanted. Empty when there is none.
std::string FileInTheWay(const std::string& path);
// The folders from folder up that are not there, by their absolute names, the deepest first:
// those that making folder makes.
std::vector<std::string> MissingFolders(const std::string& folder);
// Writes text to path through a temporary file and a rename, so that a crash leaves the old
// file or the new one, never a part of either; the rename is made durable with the folder.
CStatus WriteAtomically(const std::string& path, const std::string& text);
// Makes the names made, renamed and removed in a folder durable. A folder that cannot be opened
// or flushed is left as it is: the files themselves are whole either way.
void SyncFolder(const std::string& folder);
CStatus ReadFile(const std::string& path, std::string& text);
// A relative name split at its last "/": the folder ("" at the top) and the name within it.
std::string Parent(const std::string& relative);
std::string Base(const std::string& relative);

// A host is made by the first command that finds no host.id in its data folder, and a first run
// that fails takes away what it made (a host without a volume). Two first runs at once would take
// each other's files for their own: one would remove the host.id the other just made, or go on
// with one the other is about to remove. So a command that may make a host holds the data folder
// locked from before it looks for host.id until it has kept or taken away what it made; one that
// finds a host there lets go at once, as it removes nothing. The lock is flock on the folder
// itself, which the system drops with the process however it ends.
class CDataFolderLock {
 public:
  // Makes the folder when missing and waits for the lock; `waiting` is called once when another
  // holds it. Without a lock when the folder cannot be made, opened or locked: the host's start
  // then says why.
  CDataFolderLock(const std::string& folder, const std::function<void()>& waiting);
  ~CDataFolderLock() { Release(); }
  CDataFolderLock(const CDataFolderLock&) = delete;
  CDataFolderLock& operator=(const CDataFolderLock&) = delete;
  void Release();
  // The folders that were missing before the folder was made for the lock (MissingFolders).
  const std::vector<std::string>& Missing() const { return m_missing; }

 private:
  int m_fd = -1;
  std::vector<std::string> m_missing;
};

// `kvhost serve` marks each catalogue it writes for as long as it runs, so that a command refused
// the catalogue can say who holds it: a lock on one byte of the file, far below the table store's
// own locks and far beyond any data, which the system drops with the process however it ends
// (no note is left behind by a serve that was killed). The descriptor that holds the mark, -1
// when it could not be set; closing it drops the mark.
int MarkServing(const std::string& catalogue);
// A serving host holds the mark on the catalogue.
bool MarkedServing(const std::string& catalogue);
}  // namespace hostfiles
