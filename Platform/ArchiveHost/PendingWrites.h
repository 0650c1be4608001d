// Writes the host started and has not seen end. The store holds a write only once its last
// request landed, and a host killed before that (or a write that failed) leaves blocks in the
// store that nothing lists. The archive service repeats such a write at the same blocks, so that
// the connection can find what the store holds already and send only the rest: for that the
// run of a write is recorded as soon as it is known (when its blocks have been handed to the
// store, before the commit), and the record goes once the catalogue holds the file.
//
// One small file per write, in a folder of the volume's own:
//   <folder>/<first block, 16 hex digits>.write
// a persistence document (see CPersistanceEngine::CNode) with the volume id, the path, the
// version, the file's size and modification time, and the run. A record is made durable
// (written to a temporary file, synced, renamed, the folder synced) before Add returns.
// Removing one is not made durable: a record that outlives its write names a version the
// catalogue already holds, and is dropped as done when read again.
#pragma once

#include <string>
#include <vector>

#include "KVService/Status.h"

struct PendingWrite {
  std::string path;  // relative to the folder archived, '/' separated
  DWORD generation = 1;
  DWORD version = 0;
  ULONGLONG size = 0;
  ULONGLONG modified = 0;  // FILETIME ticks of the last change of the file's data
  ULONGLONG first = 0;     // the run: [first, first + count)
  ULONGLONG count = 0;

  // The same file as when the write started: a changed file is another version.
  bool SameFile(const std::string& p, ULONGLONG s, ULONGLONG m) const { return path == p && size == s && modified == m; }
};

class CPendingWrites {
 public:
  CPendingWrites(std::string folder, std::string volumeId)
      : m_folder(std::move(folder)), m_volume(std::move(volumeId)) {}

  const std::string& Folder() const { return m_folder; }

  // Durable when it succeeds: only then may the write start. A write of no block has nothing to
  // resume and takes no record.
  CStatus Add(const PendingWrite& write);
  void Remove(const PendingWrite& write);
  // Every record of the folder, in block order. A record that cannot be read (or is another
  // volume's) is renamed to "<name>.bad", kept for whoever looks into it but never read again,
  // and reported in `setAside` with the reason; it costs nothing but the resume: its file is
  // written anew at new blocks. A missing folder holds no record.
  CStatus Load(std::vector<PendingWrite>& writes, std::vector<CStatus>& setAside);

  std::string FileOf(const PendingWrite& write) const;

 private:
  CStatus Read(const std::string& path, PendingWrite& write);

  std::string m_folder;
  std::string m_volume;
};
