// Failures that the file system's data operations share.
#pragma once

#include "KVService/FileSystem.h"
#include "KVService/Status.h"
#include "KVService/Volume.h"

namespace cloud {

// The operation was entered in a state it does not have: 0xC00007D7 with the state "0x%X".
inline CStatus WrongState(const char* file, int line, DWORD state) {
  return CErrorGenMessage(file, line, kvcode::WrongState, kv::Format(u"0x%X", state));
}

// The volume has no medium for the operation's replica: 0xC0000FA2 with the volume id text and
// the replica number.
inline CStatus NoReplicaMedium(const char* file, int line, CArchiveFileSystemOperation& op) {
  CVolume* volume = op.GetVolume();
  return CErrorGenMessage(file, line, kvcode::NoReplicaMedium, volume ? volume->GetIDAsString() : CString(),
                          kv::Format(u"%d", op.GetReplica()));
}

}  // namespace cloud
