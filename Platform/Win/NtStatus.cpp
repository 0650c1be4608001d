#include "Win/NtStatus.h"

namespace {

struct Entry {
  NTSTATUS status;
  DWORD error;
  const char* name;
};

#define KV_STATUS(name, error) {name, error, #name}

// Win32 codes by number: a few are not in ErrorCodes.h and only matter here.
constexpr Entry kTable[] = {
    KV_STATUS(STATUS_SUCCESS, 0),
    KV_STATUS(STATUS_PENDING, 997),                // ERROR_IO_PENDING
    KV_STATUS(STATUS_BUFFER_OVERFLOW, 234),        // ERROR_MORE_DATA
    KV_STATUS(STATUS_NO_MORE_ENTRIES, 259),        // ERROR_NO_MORE_ITEMS
    KV_STATUS(STATUS_UNSUCCESSFUL, 31),            // ERROR_GEN_FAILURE
    KV_STATUS(STATUS_NOT_IMPLEMENTED, 1),          // ERROR_INVALID_FUNCTION
    KV_STATUS(STATUS_INVALID_HANDLE, 6),           // ERROR_INVALID_HANDLE
    KV_STATUS(STATUS_INVALID_PARAMETER, 87),       // ERROR_INVALID_PARAMETER
    KV_STATUS(STATUS_NO_SUCH_FILE, 2),             // ERROR_FILE_NOT_FOUND
    KV_STATUS(STATUS_END_OF_FILE, 38),             // ERROR_HANDLE_EOF
    KV_STATUS(STATUS_NO_MEMORY, 8),                // ERROR_NOT_ENOUGH_MEMORY
    KV_STATUS(STATUS_ACCESS_DENIED, 5),            // ERROR_ACCESS_DENIED
    KV_STATUS(STATUS_BUFFER_TOO_SMALL, 122),       // ERROR_INSUFFICIENT_BUFFER
    KV_STATUS(STATUS_OBJECT_NAME_INVALID, 123),    // ERROR_INVALID_NAME
    KV_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, 2),    // ERROR_FILE_NOT_FOUND
    KV_STATUS(STATUS_OBJECT_NAME_COLLISION, 183),  // ERROR_ALREADY_EXISTS
    KV_STATUS(STATUS_OBJECT_PATH_NOT_FOUND, 3),    // ERROR_PATH_NOT_FOUND
    KV_STATUS(STATUS_DATA_ERROR, 23),              // ERROR_CRC
    KV_STATUS(STATUS_SHARING_VIOLATION, 32),       // ERROR_SHARING_VIOLATION
    // A file whose deletion is pending refuses every new open as Windows does it: access denied.
    KV_STATUS(STATUS_DELETE_PENDING, 5),
    KV_STATUS(STATUS_DISK_FULL, 112),              // ERROR_DISK_FULL
    KV_STATUS(STATUS_INSUFFICIENT_RESOURCES, 1450),  // ERROR_NO_SYSTEM_RESOURCES
    KV_STATUS(STATUS_DEVICE_NOT_READY, 21),        // ERROR_NOT_READY
    KV_STATUS(STATUS_IO_TIMEOUT, 121),             // ERROR_SEM_TIMEOUT
    KV_STATUS(STATUS_NOT_SUPPORTED, 50),           // ERROR_NOT_SUPPORTED
    KV_STATUS(STATUS_INTERNAL_ERROR, 1359),        // ERROR_INTERNAL_ERROR
    KV_STATUS(STATUS_CANCELLED, 995),              // ERROR_OPERATION_ABORTED
    KV_STATUS(STATUS_PIPE_BROKEN, 109),            // ERROR_BROKEN_PIPE
    KV_STATUS(STATUS_INVALID_BUFFER_SIZE, 1784),   // ERROR_INVALID_USER_BUFFER
    KV_STATUS(STATUS_NOT_FOUND, 1168),             // ERROR_NOT_FOUND
    // A failed authentication tag means the data is not what was written: a data error.
    KV_STATUS(STATUS_AUTH_TAG_MISMATCH, 23),       // ERROR_CRC
};

#undef KV_STATUS

const Entry* Find(NTSTATUS status) {
  for (const Entry& e : kTable)
    if (e.status == status) return &e;
  return nullptr;
}

}  // namespace

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  if (const Entry* e = Find(status)) return e->error;
  // A Win32 error that travelled inside an NT status keeps its own number.
  if ((DWORD(status) & 0xFFFF0000u) == 0xC0070000u) return DWORD(status) & 0xFFFFu;
  return ERROR_MR_MID_NOT_FOUND;
}

namespace kv {

const char* NtStatusName(NTSTATUS status) {
  const Entry* e = Find(status);
  return e ? e->name : nullptr;
}

}  // namespace kv
