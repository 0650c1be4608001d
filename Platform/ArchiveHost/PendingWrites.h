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
//
// The same folder holds a mark for each version whose read began less than two seconds after its
// file's last modification ("racy"): a file system that keeps whole seconds (or two) may show a
// save within that span with the size and modification time the version has, so the version's
// size and time do not tell that the file is still what was read. One small file per version,
//   <folder>/<first block, 16 hex digits>.racy
// a persistence document with the volume id, the path, the generation, the version and the
// SHA-256 of the bytes sent (read before they were): the name alone is the mark, as a file's
// version that has bytes has its first block to itself (blocks are handed out once; a write taken
// up repeats its own version at them; an empty file's version takes none and is never marked). A
// mark is made durable before the version goes into the catalogue and goes once a later version
// of the file is committed there, or a read of the file outside the racy span found its bytes
// those sent. A damaged mark still marks its version; without its digest, the file is sent again.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KVService/Persistence.h"
#include "KVService/Status.h"

struct PendingWrite {
  std::string path;  // relative to the folder archived, '/' separated
  DWORD generation = 1;
  DWORD version = 0;
  ULONGLONG size = 0;
  ULONGLONG modified = 0;  // FILETIME ticks of the last change of the file's data
  ULONGLONG first = 0;     // the run: [first, first + count)
  ULONGLONG count = 0;
  // FILETIME ticks of when the record was made (its file's modification time), as loaded; not
  // part of the record. A write taken up had its first bytes read after that moment.
  ULONGLONG recorded = 0;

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

  // The mark of a racy version starting at `block`, with the SHA-256 of its bytes (32 bytes;
  // empty: not known); durable when it succeeds, and only then may the version go into the
  // catalogue.
  CStatus AddRacy(ULONGLONG block, const std::string& path, DWORD generation, DWORD version,
                  const std::string& digest = {});
  // The SHA-256 the mark of the version at `block` keeps; empty when it keeps none that can be
  // read (an older mark, a damaged one).
  std::string RacyDigest(ULONGLONG block) const;
  // Not made durable: a mark that comes back names a version the catalogue has a later one of,
  // or costs one more send of its file.
  void RemoveRacy(ULONGLONG block);
  // The first blocks of the marked versions. A missing folder holds no mark.
  CStatus LoadRacy(std::set<ULONGLONG>& blocks);

 private:
  CStatus Read(const std::string& path, PendingWrite& write);
  // <folder>/<block, 16 hex digits><ext>
  std::string Named(ULONGLONG block, const char* ext) const;
  // Writes durably a document that names a version of a file of the volume, with the values
  // `more` adds.
  CStatus Write(const std::string& file, const std::string& path, DWORD generation, DWORD version,
                const std::function<CStatus(CPersistanceEngine::CNode&)>& more);
  // The files of the folder whose name ends in ext, temporary files of records and marks that
  // were never made removed on the way.
  CStatus List(const std::string& ext, std::vector<std::string>& paths);

  std::string m_folder;
  std::string m_volume;
};
