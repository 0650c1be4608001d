// A reader of a catalogue that the archive service writes, found through the service's client:
// the file may lie wherever the service keeps its data, and only the service knows where.
#include "TableStore/FileList.h"

#include <string>
#include <vector>

#include "LibService/KVServiceInterface.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {
// The request that answers a volume's catalogue file, and the longest path it may answer.
constexpr DWORD kCatalogueFile = 0x931C4;
constexpr DWORD kMaxPathBytes = 2 * 4096;
}  // namespace

DWORD CFileListInternal::Attach(svc::CKVServiceInterface& client, ULONGLONG volumeIdentifier) {
  BYTE input[8];
  kv::PutU64(input, volumeIdentifier);
  std::vector<BYTE> output(kMaxPathBytes);
  DWORD returned = 0;
  if (!client.Request(0, kCatalogueFile, input, sizeof input, output.data(), DWORD(output.size()), &returned)) {
    const DWORD error = GetLastError();
    return error ? error : ERROR_NOT_READY;
  }
  if (returned == 0 || returned % 2 || returned > output.size()) return ERROR_INVALID_DATA;
  std::u16string path(returned / 2, u'\0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    path[i] = char16_t(kv::GetU16(output.data() + 2 * i));
    if (path[i] == 0) return ERROR_INVALID_DATA;
  }
  return AttachPath(path.c_str());
}
