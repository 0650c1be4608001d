// A file's permission bits as the security descriptor a catalogue keeps for it, and back.
//
// The descriptor is the one that file servers sharing Unix folders with Windows clients show:
// the owner "S-1-22-1-<uid>", the group "S-1-22-2-<gid>", and a DACL of three allow entries, for
// the owner, the group and Everyone (S-1-1-0), each with the file's generic read, write and
// execute rights as the bits give them. A folder's sticky and set-group-ID bits travel in one
// more entry that grants nothing, of the SID S-1-5-88-3-<mode> that file servers and clients
// sharing Unix files use to carry a whole mode; a descriptor without those bits is the three
// entries alone, as before. A file's set-user-ID and set-group-ID bits do not travel: a restore
// does not bring back its owner, so it would not give them back either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <vector>

#include "Win/WinTypes.h"

namespace hostpermissions {

// The security information the descriptor carries: owner, group and DACL.
constexpr DWORD kInformation = 0x7;

// The bits of a file or folder (a whole st_mode) that its descriptor records: 0777, and a
// folder's sticky and set-group-ID bits.
inline int RecordedBits(mode_t mode) { return int(mode & (S_ISDIR(mode) ? 03777 : 0777)); }

// The self-relative descriptor for the bits of mode (RecordedBits of it).
std::vector<BYTE> DescriptorOfMode(mode_t mode, uid_t owner, gid_t group);

// What a descriptor says of the bits, from the allow entries of its DACL for its owner, its group
// and Everyone (deny entries and other accounts say nothing): -1 when none of those is there,
// the descriptor is not valid, or its DACL is absent or null. exact (optional) tells whether the
// DACL holds just such entries, one per class at most, as DescriptorOfMode makes them; in any
// other descriptor Everyone's rights count for the owner and the group as well. A folder's sticky
// and set-group-ID bits come from the entry of the mode's SID, when there is one.
int ModeOfDescriptor(std::span<const BYTE> descriptor, bool* exact = nullptr);

// What a new file gets under the process's umask: 0666 & ~umask.
mode_t DefaultFileMode();
// The process's umask.
mode_t Umask();

// The bits most files have (rw-r--r--). A file with these and no descriptor yet takes none: a
// catalogue of ordinary files does not carry a second record for each, and such a file comes back
// with these bits (less the restoring user's umask unless it is root).
constexpr int kUsualMode = 0644;

// The bits most folders have (rwxr-xr-x): a folder with these and no descriptor takes none.
constexpr int kUsualFolderMode = 0755;

// Whether an archive records the bits `mode` of a file whose newest descriptor gives `recorded`
// (-1: it has none).
inline bool RecordsMode(int recorded, int mode) { return recorded < 0 ? mode != kUsualMode : recorded != mode; }
// The same for a folder.
inline bool RecordsFolderMode(int recorded, int mode) {
  return recorded < 0 ? mode != kUsualFolderMode : recorded != mode;
}

}  // namespace hostpermissions
