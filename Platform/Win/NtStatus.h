// NT status codes (NTSTATUS) with the values Windows gives them, and their translation into
// Win32 error codes.
//
// Every STATUS_ constant of the library is defined here (STATUS_SUCCESS comes from ErrorCodes.h);
// a header that needs some includes this one rather than defining its own, since two
// definitions of one name cannot meet in a translation unit.
#pragma once

#include "Win/ErrorCodes.h"
#include "Win/WinTypes.h"

constexpr NTSTATUS STATUS_PENDING = NTSTATUS(0x00000103u);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NTSTATUS(0x80000005u);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NTSTATUS(0x8000001Au);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NTSTATUS(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NTSTATUS(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NTSTATUS(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NTSTATUS(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = NTSTATUS(0xC000000Fu);
constexpr NTSTATUS STATUS_END_OF_FILE = NTSTATUS(0xC0000011u);
constexpr NTSTATUS STATUS_NO_MEMORY = NTSTATUS(0xC0000017u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NTSTATUS(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NTSTATUS(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NTSTATUS(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NTSTATUS(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NTSTATUS(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NTSTATUS(0xC000003Au);
constexpr NTSTATUS STATUS_DATA_ERROR = NTSTATUS(0xC000003Eu);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NTSTATUS(0xC0000043u);
constexpr NTSTATUS STATUS_DELETE_PENDING = NTSTATUS(0xC0000056u);
constexpr NTSTATUS STATUS_DISK_FULL = NTSTATUS(0xC000007Fu);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NTSTATUS(0xC000009Au);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NTSTATUS(0xC00000A3u);
constexpr NTSTATUS STATUS_IO_TIMEOUT = NTSTATUS(0xC00000B5u);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTSTATUS(0xC00000BBu);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = NTSTATUS(0xC00000E5u);
constexpr NTSTATUS STATUS_CANCELLED = NTSTATUS(0xC0000120u);
constexpr NTSTATUS STATUS_PIPE_BROKEN = NTSTATUS(0xC000014Bu);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = NTSTATUS(0xC0000206u);
constexpr NTSTATUS STATUS_NOT_FOUND = NTSTATUS(0xC0000225u);
constexpr NTSTATUS STATUS_AUTH_TAG_MISMATCH = NTSTATUS(0xC000A002u);

// What RtlNtStatusToDosError answers for a status without a Win32 counterpart.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Success and informational codes count as success, warnings and errors do not.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
constexpr bool NT_INFORMATION(NTSTATUS status) { return (DWORD(status) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS status) { return (DWORD(status) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS status) { return (DWORD(status) >> 30) == 3; }
constexpr HRESULT HRESULT_FROM_NT(NTSTATUS status) { return HRESULT(DWORD(status) | 0x10000000u); }

// The Win32 error that Windows reports for a status: the codes above by Windows' table, a Win32
// error carried in an NT status (0xC007xxxx) as its own code xxxx, STATUS_SUCCESS as 0, and
// anything else as ERROR_MR_MID_NOT_FOUND.
KVWIN_API ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace kv {

// "STATUS_ACCESS_DENIED" and so on for the codes above, nullptr for others; for messages.
KVWIN_API const char* NtStatusName(NTSTATUS status);

}  // namespace kv
