// The host's own files in its data folder, and the statuses of what goes wrong with them.
#pragma once

#include <string>

#include "KVService/Status.h"

namespace hostfiles {
// An OS error of a local file as a status: the Win32 code of the errno, with what was done and
// the system's text as inserts.
CStatus Errno(const char* file, int line, int err, const std::string& what);
// Writes text to path through a temporary file and a rename, so that a crash leaves the old
// file or the new one, never a part of either; the rename is made durable with the folder.
CStatus WriteAtomically(const std::string& path, const std::string& text);
// Makes the names made, renamed and removed in a folder durable. A folder that cannot be opened
// or flushed is left as it is: the files themselves are whole either way.
void SyncFolder(const std::string& folder);
CStatus ReadFile(const std::string& path, std::string& text);
}  // namespace hostfiles
