// Where a drive operation for a medium runs: on the drive that holds the medium, which is
// mounted on a free connection of its changer first when no drive holds it. Callers ask for the
// operation they want and need not know whether the medium was in a drive.
//
// A mount that is on its way counts both as the medium's place and as the drive's occupant, so
// two routings at once never pick the same free drive nor mount one medium twice. Media mounted
// here stay mounted: whoever is done with a volume dismounts them (CDriveGroup::DismountAll).
#pragma once

#include "KVService/Changer.h"
#include "KVService/Drive.h"
#include "KVService/Medium.h"

namespace kvs {

// The status of the medium's mount and, in drive, where the medium is or goes. group: the drives
// to look in and mount on; none = any drive of the system that holds the medium, else a free one
// of the medium's changer. Already held: an ended status of success. A mount under way: its
// status. Else a new mount on a free drive of the group; none free (or no changer):
// 0xC0000C38 with the changer's name.
COperationStatus StartMount(CMedium* medium, CDriveGroup* group, CDrive*& drive);

// The same, waiting for the mount to end: the drive that holds the medium, or the failure.
CStatus MountedDrive(CMedium* medium, CDriveGroup* group, CDrive*& drive);

}  // namespace kvs
