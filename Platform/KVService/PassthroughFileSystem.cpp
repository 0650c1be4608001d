/*
 * Gives the fixed answers of a file system that holds no volume data (zero limits, unsupported
 * features, a NotSupported failure) and looks up the medium an operation works on.
 */
#include "KVService/PassthroughFileSystem.h"

#include "KVService/Volume.h"

CPassthroughFileSystem::CPassthroughFileSystem(CSystem* system, const CTraceSource& traceSource)
    : CArchiveFileSystem(system, traceSource) {}
CPassthroughFileSystem::~CPassthroughFileSystem() = default;

ULONGLONG CPassthroughFileSystem::GetMaxFragmentSize() { return 0; }
DWORD CPassthroughFileSystem::GetMaxObjectCount(CVolume*) { return 0; }
bool CPassthroughFileSystem::SetSecuritySupported() { return false; }
bool CPassthroughFileSystem::CreateDirectorySupported() { return false; }
DWORD CPassthroughFileSystem::CheckValidName(const CFileName&, bool) { return 0; }

CStatus CPassthroughFileSystem::GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG, BYTE*) {
  return CErrorGenMessage(__FILE__, __LINE__, NotSupported);
}

// An operation without a volume gives null as well, so callers have to test the result before
// using it.
CMedium* CPassthroughFileSystem::OperationMedium(CArchiveFileSystemOperation& op) {
  CVolume* volume = op.GetVolume();
  return volume ? volume->GetReplica(op.GetReplica()) : nullptr;
}
