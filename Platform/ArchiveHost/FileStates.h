// What an archive knew of each file when it last held the file's newest version: the inode, the
// device and the change time the file had, and a digest of the bytes that version holds.
//
// A file's size and modification time are what a person can put back: an editor that keeps the
// old time, `cp -p`, `touch -r`. The change time (ctime) and the inode are not: any write, any
// new bits, any rename over the file moves one of them. So an archive that finds them as it
// left them knows the file is the version it sent; one that finds them moved does not know
// whether the bytes changed or only the bits or the owner did (a chmod moves the change time as
// well), and reads the file once to compare its digest with the version's: the same bytes are
// the same version, and only the new change time is kept.
//
// One file per volume, beside the volume's pending writes:
//   <pending folder>/files.state
// replaced whole (WriteAtomically) after a run's catalogue commit, never before: a record names
// a version the committed catalogue holds. Each record names its version by its first block,
// generation and version, so a record of an old version never vouches for a newer one. The file
// ends with a SHA-256 of what comes before it: a file cut short or damaged is read as no file.
// A version whose record is lost so (or with the whole file) vouches for a file only where
// nothing touched the file after its bytes were written (see Judge in HostArchive.cpp); the rest
// are read or sent again, and take a record again. Losing it costs sends and hashing, never a run
// and never a change.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "KVService/Status.h"

struct FileState {
  ULONGLONG block = 0;  // the first block of the version the record is of
  DWORD generation = 1;
  DWORD version = 0;
  // Whether the change time below vouches for the bytes: not when the read that saw them began
  // within two seconds of it, as a change in the same step of a coarse clock would keep it.
  bool timed = false;
  std::int64_t changedSeconds = 0;
  std::uint32_t changedNanoseconds = 0;
  ULONGLONG inode = 0;
  ULONGLONG device = 0;
  // SHA-256 of the bytes of the version (32 bytes); empty when they were never read here (a
  // version an older host or another site archived).
  std::string digest;

  bool Of(ULONGLONG b, DWORD g, DWORD v) const { return block == b && generation == g && version == v; }
  // The file is the one the record saw, untouched since: same inode, device and change time.
  bool Untouched(const struct stat& st) const {
    return timed && inode == ULONGLONG(st.st_ino) && device == ULONGLONG(st.st_dev) &&
           changedSeconds == std::int64_t(st.st_ctim.tv_sec) && changedNanoseconds == std::uint32_t(st.st_ctim.tv_nsec);
  }
  bool operator==(const FileState&) const = default;
};

class CFileStates {
 public:
  CFileStates(std::string path, std::string volumeId) : m_path(std::move(path)), m_volume(std::move(volumeId)) {}

  const std::string& Path() const { return m_path; }

  // The records by path ('/' separated, as archived). A missing file holds none; one that cannot
  // be read whole, or is another volume's, holds none either and says why (kvhostcode::
  // BadStateFile), for the log only. `whole`: the file was there and read whole.
  CStatus Load(std::map<std::string, FileState>& states, bool* whole = nullptr) const;
  // Replaces the file with these records, durably.
  CStatus Save(const std::map<std::string, FileState>& states) const;
  // Makes the file with no records where there is none, and leaves one that is there alone. A
  // host that took the volume from its bucket never knew its files: the records it keeps start
  // there, and a file missing afterwards is one it lost.
  CStatus Start() const;

 private:
  std::string m_path;
  std::string m_volume;
};

// The SHA-256 (32 bytes) of the bytes of the file open as fd, read from its start through to its
// end (the descriptor's position is left as it is); `shown` names the file in a failure.
CStatus HashFile(int fd, const std::string& shown, std::string& digest);
